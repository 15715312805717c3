// The interface between the emulator and its instrumentation plug-ins:
// the types a plug-in sees, its two entry symbols, and every function the
// executable exports to it.  Plug-ins are C or C++ shared objects built
// -shared -fPIC; their zuvo_plugin_* references resolve against the
// executable at load time.  This header is valid C and C++.
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The plug-in API version this header describes.
#define ZUVO_PLUGIN_VERSION 7

// Marks a plug-in's two entry symbols as visible from the library.
#define ZUVO_PLUGIN_EXPORT __attribute__((visibility("default")))

// Event registrations take this id, while translation-time registrations take a block or
// instruction handle instead. Install receives it as an argument, so a plug-in that registers,
// resets or uninstalls later must keep its own copy.
typedef uint64_t zuvo_plugin_id_t;

// What a plug-in's install function learns of the emulator; valid only
// during the call.
typedef struct zuvo_info_t {
    // Copy the text, not the pointer, if the name is needed after install returns.
    const char *target_name;
    struct {
        int min;
        int cur;
    } version;
    // Test this before reading the vCPU counts: the union below has a member for system emulation
    // and none for the other case.
    bool system_emulation;
    union {
        struct {
            int smp_vcpus;
            int max_vcpus;
        } system;
    };
} zuvo_info_t;

// Defined by the plug-in: the API version it was built for.
extern ZUVO_PLUGIN_EXPORT int zuvo_plugin_version;

// Defined by the plug-in: 0 means installed; any other value unloads it.
typedef int (*zuvo_plugin_install_func_t)(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                          char **argv);
// The signature must stay identical to zuvo_plugin_install_func_t, since calling a function
// through a pointer of another type is undefined. C linkage keeps the symbol name unmangled, so a
// C++ plug-in exports the same name as a C one.
ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv);

// ---- Enumerations -----------------------------------------------------------------------

// The register-access level of a callback.
enum zuvo_plugin_cb_flags {
    ZUVO_PLUGIN_CB_NO_REGS = 0,
    ZUVO_PLUGIN_CB_R_REGS = 1,
    ZUVO_PLUGIN_CB_RW_REGS = 2,
    // A level of its own, not a mask: 1 | 2 also gives 3, so OR-ing the read level with the
    // read-write level would silently ask for this one. Pass exactly one level.
    ZUVO_PLUGIN_CB_RW_REGS_PC = 3,
};

// A bit mask, unlike the callback levels above: RW is R | W, so (rw & ZUVO_PLUGIN_MEM_W) is
// nonzero for both W and RW.
enum zuvo_plugin_mem_rw {
    ZUVO_PLUGIN_MEM_R = 1,
    ZUVO_PLUGIN_MEM_W = 2,
    ZUVO_PLUGIN_MEM_RW = 3,
};

// The comparison a conditional registration makes between a scoreboard field and its immediate.
// Both are uint64_t, so -1 passed as the immediate becomes 2^64 - 1 and not a value below zero.
// NEVER and ALWAYS depend on neither operand.
enum zuvo_plugin_cond {
    ZUVO_PLUGIN_COND_NEVER = 0,
    ZUVO_PLUGIN_COND_ALWAYS = 1,
    ZUVO_PLUGIN_COND_EQ = 2,
    ZUVO_PLUGIN_COND_NE = 3,
    ZUVO_PLUGIN_COND_LT = 4,
    ZUVO_PLUGIN_COND_LE = 5,
    ZUVO_PLUGIN_COND_GT = 6,
    ZUVO_PLUGIN_COND_GE = 7,
};

// What an inline registration does to its scoreboard field with the immediate. With the field at 5
// and an immediate of 3, ADD leaves 8 and STORE leaves 3.
enum zuvo_plugin_op {
    ZUVO_PLUGIN_INLINE_ADD_U64 = 0,
    ZUVO_PLUGIN_INLINE_STORE_U64 = 1,
};

// Single-bit kinds, so one registration can select several: INTERRUPT | EXCEPTION is 3. In C++ the
// OR yields an int and needs a cast back to the enum.
enum zuvo_plugin_discon_type {
    ZUVO_PLUGIN_DISCON_INTERRUPT = 1,
    ZUVO_PLUGIN_DISCON_EXCEPTION = 2,
    ZUVO_PLUGIN_DISCON_HOSTCALL = 4,
    // All bits set in two's complement, so a further kind with the value 8 would be covered
    // without changing this.
    ZUVO_PLUGIN_DISCON_ALL = -1,
};

// Each value is the base-2 logarithm of the size in bytes: U32 is 2 and 1 << 2 is 4 bytes, U128 is
// 4 and 1 << 4 is 16. A reordering would break that relation.
enum zuvo_plugin_mem_value_type {
    ZUVO_PLUGIN_MEM_VALUE_U8 = 0,
    ZUVO_PLUGIN_MEM_VALUE_U16 = 1,
    ZUVO_PLUGIN_MEM_VALUE_U32 = 2,
    ZUVO_PLUGIN_MEM_VALUE_U64 = 3,
    ZUVO_PLUGIN_MEM_VALUE_U128 = 4,
};

// Success is 0, so a bare "if (result)" is taken on failure, the reverse of the bool results of
// the virtual-address functions.
enum zuvo_plugin_hwaddr_operation_result {
    ZUVO_PLUGIN_HWADDR_OPERATION_OK = 0,
    ZUVO_PLUGIN_HWADDR_OPERATION_ERROR = 1,
    ZUVO_PLUGIN_HWADDR_OPERATION_DEVICE_ERROR = 2,
    ZUVO_PLUGIN_HWADDR_OPERATION_ACCESS_DENIED = 3,
    ZUVO_PLUGIN_HWADDR_OPERATION_INVALID_ADDRESS = 4,
    ZUVO_PLUGIN_HWADDR_OPERATION_INVALID_ADDRESS_SPACE = 5,
};

// ---- Records and handles ----------------------------------------------------------------

// Bits 0-4 MMU index, 5-16 the access's MemOp, bit 16 read, bit 17 write.
typedef uint32_t zuvo_plugin_meminfo_t;

// Incomplete types: a plug-in can hold and pass pointers to them but cannot allocate, copy or look
// into one, so their layout can change without breaking a built plug-in.
struct zuvo_plugin_tb;
struct zuvo_plugin_insn;
struct zuvo_plugin_scoreboard;
struct zuvo_plugin_hwaddr;
struct zuvo_plugin_register;

// One 64-bit field of every element of a scoreboard.
typedef struct zuvo_plugin_u64 {
    // Borrowed, not owned: copying the record copies just this pointer, and each copy dangles once
    // the scoreboard is freed.
    struct zuvo_plugin_scoreboard *score;
    // Byte offset inside one element, as offsetof gives it; offset + 8 must not exceed the element
    // size. For an element of two uint64_t counters (16 bytes) the second one is at offset 8.
    size_t offset;
} zuvo_plugin_u64;

typedef struct zuvo_plugin_mem_value {
    // Read this first: it says which union member holds the value.
    enum zuvo_plugin_mem_value_type type;
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        // The value is high * 2^64 + low, so low 5 with high 1 stands for 2^64 + 5.
        struct {
            uint64_t low;
            uint64_t high;
        } u128;
    } data;
} zuvo_plugin_mem_value;

typedef struct zuvo_plugin_reg_descriptor {
    struct zuvo_plugin_register *handle;
    const char *name;
    const char *feature;
    // Check this before passing the handle to zuvo_plugin_write_register.
    bool is_readonly;
} zuvo_plugin_reg_descriptor;

// ---- Callback types ---------------------------------------------------------------------

typedef void (*zuvo_plugin_udata_cb_t)(void *userdata);
// The callback learns the vCPU by index alone; zuvo_plugin_scoreboard_find turns that index into
// the vCPU's own data.
typedef void (*zuvo_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*zuvo_plugin_vcpu_discon_cb_t)(unsigned int vcpu_index,
                                             enum zuvo_plugin_discon_type type, uint64_t from_pc,
                                             uint64_t to_pc, void *userdata);
// The one callback type that receives a block. The usual path is to loop over
// zuvo_plugin_tb_n_insns, fetch each instruction with zuvo_plugin_tb_get_insn, and register
// execution or memory callbacks on those handles.
typedef void (*zuvo_plugin_vcpu_tb_trans_cb_t)(struct zuvo_plugin_tb *tb, void *userdata);
typedef void (*zuvo_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, zuvo_plugin_meminfo_t info,
                                          uint64_t vaddr, void *userdata);
typedef void (*zuvo_plugin_vcpu_syscall_cb_t)(unsigned int vcpu_index, int64_t num, uint64_t a1,
                                              uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                              uint64_t a6, uint64_t a7, uint64_t a8,
                                              void *userdata);
typedef void (*zuvo_plugin_vcpu_syscall_ret_cb_t)(unsigned int vcpu_index, int64_t num, int64_t ret,
                                                  void *userdata);
// The one system-call callback that can answer the emulator, through its bool result and the value
// it stores in *sysret; the other two return nothing.
typedef bool (*zuvo_plugin_vcpu_syscall_filter_cb_t)(unsigned int vcpu_index, int64_t num,
                                                     uint64_t a1, uint64_t a2, uint64_t a3,
                                                     uint64_t a4, uint64_t a5, uint64_t a6,
                                                     uint64_t a7, uint64_t a8, int64_t *sysret,
                                                     void *userdata);

// ---- Plug-in life and event registration ------------------------------------------------
// Registering an empty callback removes the plug-in's callback for that event.

void zuvo_plugin_uninstall(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata);
void zuvo_plugin_reset(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata);
void zuvo_plugin_register_vcpu_init_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata);
void zuvo_plugin_register_vcpu_exit_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata);
void zuvo_plugin_register_vcpu_idle_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                       void *userdata);
void zuvo_plugin_register_vcpu_resume_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb,
                                         void *userdata);
// The starting point of instrumentation: block and instruction handles reach a plug-in through
// this callback, so without it there is nothing to attach execution or memory callbacks to.
void zuvo_plugin_register_vcpu_tb_trans_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_tb_trans_cb_t cb,
                                           void *userdata);
void zuvo_plugin_register_vcpu_discon_cb(zuvo_plugin_id_t id, enum zuvo_plugin_discon_type type,
                                         zuvo_plugin_vcpu_discon_cb_t cb, void *userdata);
void zuvo_plugin_register_vcpu_syscall_cb(zuvo_plugin_id_t id, zuvo_plugin_vcpu_syscall_cb_t cb,
                                          void *userdata);
void zuvo_plugin_register_vcpu_syscall_ret_cb(zuvo_plugin_id_t id,
                                              zuvo_plugin_vcpu_syscall_ret_cb_t cb, void *userdata);
void zuvo_plugin_register_vcpu_syscall_filter_cb(zuvo_plugin_id_t id,
                                                 zuvo_plugin_vcpu_syscall_filter_cb_t cb,
                                                 void *userdata);
void zuvo_plugin_register_flush_cb(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata);
void zuvo_plugin_register_atexit_cb(zuvo_plugin_id_t id, zuvo_plugin_udata_cb_t cb, void *userdata);
void zuvo_plugin_vcpu_for_each(zuvo_plugin_id_t id, zuvo_plugin_vcpu_udata_cb_t cb, void *userdata);

// ---- Translation-time registration and queries ------------------------------------------

void zuvo_plugin_register_vcpu_tb_exec_cb(struct zuvo_plugin_tb *tb, zuvo_plugin_vcpu_udata_cb_t cb,
                                          enum zuvo_plugin_cb_flags flags, void *userdata);
// Works well with an inline ADD on the same field: add 1 per execution, use EQ with 1000 here, and
// let the callback set the field back to 0 with zuvo_plugin_u64_set. The plug-in is then entered
// once per thousand executions instead of each time.
void zuvo_plugin_register_vcpu_tb_exec_cond_cb(struct zuvo_plugin_tb *tb,
                                               zuvo_plugin_vcpu_udata_cb_t cb,
                                               enum zuvo_plugin_cb_flags flags,
                                               enum zuvo_plugin_cond cond, zuvo_plugin_u64 entry,
                                               uint64_t imm, void *userdata);
// Takes neither callback nor userdata, so no plug-in function is involved. Each vCPU updates its
// own element, which avoids sharing one counter between them; zuvo_plugin_u64_sum gives the total.
void zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(struct zuvo_plugin_tb *tb,
                                                       enum zuvo_plugin_op op,
                                                       zuvo_plugin_u64 entry, uint64_t imm);
void zuvo_plugin_register_vcpu_insn_exec_cb(struct zuvo_plugin_insn *insn,
                                            zuvo_plugin_vcpu_udata_cb_t cb,
                                            enum zuvo_plugin_cb_flags flags, void *userdata);
void zuvo_plugin_register_vcpu_insn_exec_cond_cb(struct zuvo_plugin_insn *insn,
                                                 zuvo_plugin_vcpu_udata_cb_t cb,
                                                 enum zuvo_plugin_cb_flags flags,
                                                 enum zuvo_plugin_cond cond, zuvo_plugin_u64 entry,
                                                 uint64_t imm, void *userdata);
void zuvo_plugin_register_vcpu_insn_exec_inline_per_vcpu(struct zuvo_plugin_insn *insn,
                                                         enum zuvo_plugin_op op,
                                                         zuvo_plugin_u64 entry, uint64_t imm);
// For an instruction that both loads and stores, register with RW and tell the accesses apart in
// the callback with zuvo_plugin_mem_is_store.
void zuvo_plugin_register_vcpu_mem_cb(struct zuvo_plugin_insn *insn, zuvo_plugin_vcpu_mem_cb_t cb,
                                      enum zuvo_plugin_cb_flags flags, enum zuvo_plugin_mem_rw rw,
                                      void *userdata);
// Mind the argument order: rw comes before op. C converts between enums silently, so swapped
// arguments compile, and ZUVO_PLUGIN_MEM_R (1) in the place of op would mean STORE.
void zuvo_plugin_register_vcpu_mem_inline_per_vcpu(struct zuvo_plugin_insn *insn,
                                                   enum zuvo_plugin_mem_rw rw,
                                                   enum zuvo_plugin_op op, zuvo_plugin_u64 entry,
                                                   uint64_t imm);

// The bound for zuvo_plugin_tb_get_insn: a block of 3 instructions has the indices 0, 1 and 2.
size_t zuvo_plugin_tb_n_insns(const struct zuvo_plugin_tb *tb);
uint64_t zuvo_plugin_tb_vaddr(const struct zuvo_plugin_tb *tb);
struct zuvo_plugin_insn *zuvo_plugin_tb_get_insn(const struct zuvo_plugin_tb *tb, size_t idx);
// DEST belongs to the caller and must have room for LEN bytes; zuvo_plugin_insn_size tells how
// much a whole instruction needs.
size_t zuvo_plugin_insn_data(const struct zuvo_plugin_insn *insn, void *dest, size_t len);
size_t zuvo_plugin_insn_size(const struct zuvo_plugin_insn *insn);
uint64_t zuvo_plugin_insn_vaddr(const struct zuvo_plugin_insn *insn);
void *zuvo_plugin_insn_haddr(const struct zuvo_plugin_insn *insn);
char *zuvo_plugin_insn_disas(const struct zuvo_plugin_insn *insn);
const char *zuvo_plugin_insn_symbol(const struct zuvo_plugin_insn *insn);

// ---- Memory-access descriptions ---------------------------------------------------------

unsigned int zuvo_plugin_mem_size_shift(zuvo_plugin_meminfo_t info);
bool zuvo_plugin_mem_is_sign_extended(zuvo_plugin_meminfo_t info);
bool zuvo_plugin_mem_is_big_endian(zuvo_plugin_meminfo_t info);
bool zuvo_plugin_mem_is_store(zuvo_plugin_meminfo_t info);
// INFO has 32 bits and cannot carry a value of up to 128, so the value comes from the state of the
// access in progress. Call this in the memory callback that received INFO, not later with a saved
// copy.
zuvo_plugin_mem_value zuvo_plugin_mem_get_value(zuvo_plugin_meminfo_t info);
// Pass the INFO and address of the same access: INFO carries the MMU index, and one virtual
// address can map differently under another index.
struct zuvo_plugin_hwaddr *zuvo_plugin_get_hwaddr(zuvo_plugin_meminfo_t info, uint64_t vaddr);
bool zuvo_plugin_hwaddr_is_io(const struct zuvo_plugin_hwaddr *haddr);
uint64_t zuvo_plugin_hwaddr_phys_addr(const struct zuvo_plugin_hwaddr *haddr);
const char *zuvo_plugin_hwaddr_device_name(const struct zuvo_plugin_hwaddr *haddr);

// ---- Registers, pc and memory of the current vCPU ---------------------------------------

GArray *zuvo_plugin_get_registers(void);
// Without a length parameter, the register's size is learned from the array's len. The calling
// callback must be registered with at least ZUVO_PLUGIN_CB_R_REGS. Use the bytes only if the
// result is true.
bool zuvo_plugin_read_register(struct zuvo_plugin_register *handle, GByteArray *buf);
// Needs a callback registered with read-write register access.
bool zuvo_plugin_write_register(struct zuvo_plugin_register *handle, GByteArray *buf);
// Belongs in callbacks registered with ZUVO_PLUGIN_CB_RW_REGS_PC, the one level that names the pc.
void zuvo_plugin_set_pc(uint64_t vaddr);
bool zuvo_plugin_read_memory_vaddr(uint64_t addr, GByteArray *data, size_t len);
// No length parameter: the array's own len says how many bytes to write, so trim it to size first.
bool zuvo_plugin_write_memory_vaddr(uint64_t addr, GByteArray *data);
enum zuvo_plugin_hwaddr_operation_result
zuvo_plugin_read_memory_hwaddr(uint64_t addr, GByteArray *data, size_t len);
enum zuvo_plugin_hwaddr_operation_result zuvo_plugin_write_memory_hwaddr(uint64_t addr,
                                                                         GByteArray *data);
// Use *hwaddr only after a true result. It holds for the page of VADDR; a range that crosses a
// page boundary needs a translation per page, as neighbouring virtual pages need not be adjacent
// physically.
bool zuvo_plugin_translate_vaddr(uint64_t vaddr, uint64_t *hwaddr);

// ---- Scoreboards ------------------------------------------------------------------------

struct zuvo_plugin_scoreboard *zuvo_plugin_scoreboard_new(size_t element_size);
// Records passed by value to inline and conditional registrations still point to the scoreboard,
// so free it only once none of them can run.
void zuvo_plugin_scoreboard_free(struct zuvo_plugin_scoreboard *score);
// The result is untyped: cast it to the element type whose size was given to
// zuvo_plugin_scoreboard_new.
void *zuvo_plugin_scoreboard_find(struct zuvo_plugin_scoreboard *score, unsigned int vcpu_index);
void zuvo_plugin_u64_add(zuvo_plugin_u64 entry, unsigned int vcpu_index, uint64_t added);
uint64_t zuvo_plugin_u64_get(zuvo_plugin_u64 entry, unsigned int vcpu_index);
void zuvo_plugin_u64_set(zuvo_plugin_u64 entry, unsigned int vcpu_index, uint64_t val);
// Takes no vCPU index because it adds the field over the vCPUs: 10 on one and 32 on another give
// 42.
uint64_t zuvo_plugin_u64_sum(zuvo_plugin_u64 entry);

// ---- Other ------------------------------------------------------------------------------

int zuvo_plugin_num_vcpus(void);
// Takes a finished string, not a format: build numbers into it first, for example with
// g_strdup_printf.
void zuvo_plugin_outs(const char *string);
// Two separate answers: the result says whether VAL could be parsed, *ret holds the parsed value.
// A false result therefore means bad input, not an option that is switched off.
bool zuvo_plugin_bool_parse(const char *name, const char *val, bool *ret);
const char *zuvo_plugin_path_to_binary(void);
uint64_t zuvo_plugin_start_code(void);
uint64_t zuvo_plugin_end_code(void);
uint64_t zuvo_plugin_entry_code(void);
// Request the handle before the first zuvo_plugin_update_ns and keep it, since each update must
// present it.
const void *zuvo_plugin_request_time_control(void);
// TIME is in nanoseconds: 1.5 seconds is 1500000000.
void zuvo_plugin_update_ns(const void *handle, int64_t time);

#ifdef __cplusplus
}
#endif
