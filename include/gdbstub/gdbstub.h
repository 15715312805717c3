// The remote debugger stub as the rest of the system sees it: register
// features of CPU models, starting and ending the stub, and stops reported
// by the execution engine.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;
typedef struct Error Error;

// One register feature: a target-description document and its registers.
typedef struct GDBFeature {
    const char *xmlname = nullptr;
    const char *xml = nullptr;
    const char *name = nullptr;
    const char *const *regs = nullptr;
    int base_reg = 0;
    int num_regs = 0;
} GDBFeature;

typedef struct GDBFeatureBuilder {
    GDBFeature *feature = nullptr;
    GPtrArray *xml = nullptr;
    GPtrArray *regs = nullptr;
    int base_reg = 0;
} GDBFeatureBuilder;

typedef struct GDBRegDesc {
    int gdb_reg = 0;
    const char *name = nullptr;
    const char *feature_name = nullptr;
} GDBRegDesc;

// Register accessors: append the value to BUF (read) or take it from MEM
// (write); REG is relative to the feature's base.  They return the bytes
// appended or consumed, 0 for an unknown register.
typedef int (*gdb_get_reg_cb)(CPUState *cpu, GByteArray *buf, int reg);
typedef int (*gdb_set_reg_cb)(CPUState *cpu, uint8_t *buf, int reg);

extern const GDBFeature gdb_static_features[];
const GDBFeature *gdb_find_static_feature(const char *xmlname);

void gdb_init_cpu(CPUState *cpu);
void gdb_register_coprocessor(CPUState *cpu, gdb_get_reg_cb get_reg, gdb_set_reg_cb set_reg,
                              const GDBFeature *feature);
void gdb_unregister_coprocessor_all(CPUState *cpu);
int gdb_read_register(CPUState *cpu, GByteArray *buf, int reg);
int gdb_write_register(CPUState *cpu, uint8_t *mem_buf, int reg);
GArray *gdb_get_register_list(CPUState *cpu);

void gdb_feature_builder_init(GDBFeatureBuilder *builder, GDBFeature *feature, const char *name,
                              const char *xmlname, int base_reg);
void gdb_feature_builder_append_tag(const GDBFeatureBuilder *builder, const char *format, ...)
    G_GNUC_PRINTF_CHECK(2, 3);
void gdb_feature_builder_append_reg(const GDBFeatureBuilder *builder, const char *name, int bitsize,
                                    int regnum, const char *type, const char *group);
void gdb_feature_builder_end(const GDBFeatureBuilder *builder);

// Starts (or restarts) the stub on the character device named by DEVICE
// ("none" for no connection).
bool gdbserver_start(const char *device, Error **errp);
// Tells a waiting client that the process ends with CODE, then closes.
void gdb_exit(int code);
void gdb_set_stop_cpu(CPUState *cpu);
int gdb_get_cpu_index(CPUState *cpu);

// Semihosting targets; only the automatic one is used here.
typedef enum SemihostingTarget {
    SEMIHOSTING_TARGET_AUTO = 0,
    SEMIHOSTING_TARGET_NATIVE,
    SEMIHOSTING_TARGET_GDB,
} SemihostingTarget;

// System calls carried out by the client ("F" packets).
typedef void (*gdb_syscall_complete_cb)(CPUState *cpu, uint64_t ret, int err);
bool use_gdb_syscalls(void);
void gdb_do_syscall(gdb_syscall_complete_cb cb, const char *fmt, ...);
int host_to_gdb_errno(int err);
