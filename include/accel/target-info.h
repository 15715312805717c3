// The description of the guest target: one read-only record selected at
// start-up, the queries that read it, and the guest page size.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-accelerator.h"
#include "zapi/zapi-types-common.h"

typedef struct TargetInfo {
    const char *target_name = nullptr;
    SysEmuTarget target_arch = SYS_EMU_TARGET_AARCH64;
    uint32_t long_bits = 0;
    const char *cpu_type = nullptr;
    EndianMode endianness = ENDIAN_MODE_UNSPECIFIED;
    uint32_t page_bits_init = 0;
    bool page_bits_vary = false;
} TargetInfo;

#define TYPE_TARGET_INFO "target-info"

// This program's record, and the one start-up selected.
extern const TargetInfo target_info_stub;
extern const TargetInfo *target_info_ptr;

const TargetInfo *target_info(void);
// Selects the only non-abstract "target-info" class; none or several end
// the program through error_fatal.
void target_info_zom_set_target(void);
void target_info_zom_set_target_info(const TargetInfo *ti);

const char *target_name(void);
unsigned target_long_bits(void);
SysEmuTarget target_arch(void);
const char *target_cpu_type(void);
EndianMode target_endian_mode(void);
bool target_big_endian(void);
bool target_heterogeneous(void);
bool target_base_arm(void);
bool target_arm(void);
bool target_aarch64(void);
bool target_m68k(void);
bool target_hexagon(void);
bool target_or1k(void);
bool target_base_ppc(void);
bool target_ppc(void);
bool target_ppc64(void);
bool target_s390x(void);
bool target_base_riscv(void);
bool target_riscv64(void);

// Page size: a request before the size is decided; false when it comes too
// late to be honoured.
bool set_preferred_target_page_bits(int bits);
void finalize_target_page_bits(void);
int migration_legacy_page_bits(void);
