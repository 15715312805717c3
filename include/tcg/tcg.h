// The code generator's shared data: the per-thread context, temporaries,
// labels, ops and their fixed definitions, the host register sets, and the
// entry points of the passes from IR to host code.
#pragma once

#include <setjmp.h>

#include "util/osdep.h"
#include "util/queue.h"
#include "exec/memop.h"
#include "exec/translation-block.h"
#include "exec/plugin-insn.h"

typedef struct CPUState CPUState;

#define TCG_MAX_TEMPS 512
#define TCG_MAX_INSNS 512
#define TCG_MAX_LABELS 65535
#define TCG_POOL_CHUNK_SIZE 32768
#define TCG_HIGHWATER 1024
#define TCG_TARGET_NB_REGS 32
#define TCG_MAX_OP_ARGS 16
#define TCG_INSN_START_WORDS 3
#define TCG_STATIC_CALL_ARGS_SIZE 128
#define TCG_TARGET_STACK_ALIGN 16

typedef uint8_t tcg_insn_unit;
typedef uint64_t TCGArg;
typedef uint32_t TCGRegSet;

typedef enum TCGType {
    TCG_TYPE_I32 = 0,
    TCG_TYPE_I64,
    TCG_TYPE_I128,
    TCG_TYPE_V64,
    TCG_TYPE_V128,
    TCG_TYPE_V256,
    TCG_TYPE_COUNT,
    TCG_TYPE_REG = TCG_TYPE_I64,
    TCG_TYPE_PTR = TCG_TYPE_I64,
} TCGType;

// Every type but I128 is held in one temporary.
static inline bool tcg_type_is_one_piece(TCGType t)
{
    return t == TCG_TYPE_I32 || t == TCG_TYPE_I64 || (t >= TCG_TYPE_V64 && t <= TCG_TYPE_V256);
}

typedef enum TCGReg : int8_t {
    TCG_REG_RAX = 0,
    TCG_REG_RCX,
    TCG_REG_RDX,
    TCG_REG_RBX,
    TCG_REG_RSP,
    TCG_REG_RBP,
    TCG_REG_RSI,
    TCG_REG_RDI,
    TCG_REG_R8,
    TCG_REG_R9,
    TCG_REG_R10,
    TCG_REG_R11,
    TCG_REG_R12,
    TCG_REG_R13,
    TCG_REG_R14,
    TCG_REG_R15,
    TCG_REG_XMM0,
    TCG_REG_XMM1,
    TCG_REG_XMM2,
    TCG_REG_XMM3,
    TCG_REG_XMM4,
    TCG_REG_XMM5,
    TCG_REG_XMM6,
    TCG_REG_XMM7,
    TCG_REG_XMM8,
    TCG_REG_XMM9,
    TCG_REG_XMM10,
    TCG_REG_XMM11,
    TCG_REG_XMM12,
    TCG_REG_XMM13,
    TCG_REG_XMM14,
    TCG_REG_XMM15,
    TCG_REG_EAX = TCG_REG_RAX,
    TCG_REG_ECX = TCG_REG_RCX,
    TCG_REG_EDX = TCG_REG_RDX,
    TCG_REG_EBX = TCG_REG_RBX,
    TCG_REG_ESP = TCG_REG_RSP,
    TCG_REG_EBP = TCG_REG_RBP,
    TCG_REG_ESI = TCG_REG_RSI,
    TCG_REG_EDI = TCG_REG_RDI,
    TCG_AREG0 = TCG_REG_RBP,
    TCG_REG_CALL_STACK = TCG_REG_RSP,
    TCG_REG_NONE = -1,
} TCGReg;

typedef enum TCGCond {
    TCG_COND_NEVER = 0,
    TCG_COND_ALWAYS = 1,
    TCG_COND_LT = 2,
    TCG_COND_GE = 3,
    TCG_COND_GT = 6,
    TCG_COND_LE = 7,
    TCG_COND_EQ = 8,
    TCG_COND_NE = 9,
    TCG_COND_LTU = 10,
    TCG_COND_GEU = 11,
    TCG_COND_TSTEQ = 12,
    TCG_COND_TSTNE = 13,
    TCG_COND_GTU = 14,
    TCG_COND_LEU = 15,
} TCGCond;

static inline TCGCond tcg_invert_cond(TCGCond c)
{
    return (TCGCond)(c ^ 1);
}
static inline TCGCond tcg_swap_cond(TCGCond c)
{
    return c & 2 ? (TCGCond)(c ^ 4) : c;
}
static inline bool is_unsigned_cond(TCGCond c)
{
    return (c & 0xa) == 0xa && c != TCG_COND_TSTEQ && c != TCG_COND_TSTNE;
}
static inline bool is_tst_cond(TCGCond c)
{
    return c == TCG_COND_TSTEQ || c == TCG_COND_TSTNE;
}
static inline TCGCond tcg_unsigned_cond(TCGCond c)
{
    return is_tst_cond(c) || (c & 2) == 0 ? c : (TCGCond)(c | 8);
}
static inline TCGCond tcg_signed_cond(TCGCond c)
{
    return is_unsigned_cond(c) ? (TCGCond)(c & ~8) : c;
}

typedef enum TCGBar {
    TCG_MO_LD_LD = 0x01,
    TCG_MO_ST_LD = 0x02,
    TCG_MO_LD_ST = 0x04,
    TCG_MO_ST_ST = 0x08,
    TCG_MO_ALL = 0x0f,
    TCG_BAR_LDAQ = 0x10,
    TCG_BAR_STRL = 0x20,
    TCG_BAR_SC = 0x30,
} TCGBar;

enum {
    TCG_BSWAP_IZ = 1,
    TCG_BSWAP_OZ = 2,
    TCG_BSWAP_OS = 4,
};

// The low element of VAL (element size VECE, 0..3) replicated over 64 bits.
uint64_t dup_const(unsigned vece, uint64_t val);

typedef enum TCGOpcode {
#define DEF(name, oargs, iargs, cargs, flags) INDEX_op_##name,
#include "tcg/tcg-opc.h"
    NB_OPS,
} TCGOpcode;
static_assert(NB_OPS == 173);

enum TCGOpFlags : uint16_t {
    TCG_OPF_BB_EXIT = 0x01,
    TCG_OPF_BB_END = 0x02,
    TCG_OPF_CALL_CLOBBER = 0x04,
    TCG_OPF_SIDE_EFFECTS = 0x08,
    TCG_OPF_INT = 0x10,
    TCG_OPF_NOT_PRESENT = 0x20,
    TCG_OPF_VECTOR = 0x40,
    TCG_OPF_COND_BRANCH = 0x80,
    TCG_OPF_CARRY_OUT = 0x100,
    TCG_OPF_CARRY_IN = 0x200,
};

typedef struct TCGOpDef {
    const char *name;
    uint8_t nb_oargs, nb_iargs, nb_cargs, nb_args;
    uint16_t flags;
} TCGOpDef;

extern const TCGOpDef tcg_op_defs[NB_OPS];
extern const TCGOpDef *const tcg_op_defs_max;

typedef enum TCGTempVal {
    TEMP_VAL_DEAD = 0,
    TEMP_VAL_REG,
    TEMP_VAL_MEM,
    TEMP_VAL_CONST,
} TCGTempVal;

typedef enum TCGTempKind {
    TEMP_EBB = 0,
    TEMP_TB,
    TEMP_GLOBAL,
    TEMP_FIXED,
    TEMP_CONST,
} TCGTempKind;

typedef struct TCGTemp {
    unsigned reg : 8;
    unsigned val_type : 8;
    unsigned base_type : 8;
    unsigned type : 8;
    unsigned kind : 3;
    unsigned indirect_reg : 1;
    unsigned indirect_base : 1;
    unsigned mem_coherent : 1;
    unsigned mem_allocated : 1;
    unsigned temp_allocated : 1;
    unsigned temp_subindex : 2;
    // Held in its own reserved host register for the whole block (a guest
    // global a self loop keeps across its back edge; see tcg_pin_loop_globals).
    unsigned loop_pinned : 1;

    int64_t val;
    struct TCGTemp *mem_base;
    intptr_t mem_offset;
    const char *name;

    // Scratch words of the passes.
    uintptr_t state;
    void *state_ptr;
} TCGTemp;

typedef struct TCGTempSet {
    uint32_t w[TCG_MAX_TEMPS / 32];
} TCGTempSet;

// The interned constants of one type in the block being built: open
// addressing over twice as many slots as a block can have temporaries, so
// a probe always ends at a free slot.  A slot is in use only while its
// stamp equals the table's, so starting a block is one increment instead
// of a walk over the slots (a hash table emptied and grown again for each
// block took about 7 % of translation).
#define TCG_CONST_TABLE_SLOTS (2 * TCG_MAX_TEMPS)
typedef struct TCGConstSlot {
    int64_t val;
    uint32_t stamp;
    uint16_t temp; // index in the context's temps
} TCGConstSlot;
typedef struct TCGConstTable {
    uint32_t stamp; // never 0: a zeroed slot is free
    TCGConstSlot slots[TCG_CONST_TABLE_SLOTS];
} TCGConstTable;

typedef struct TCGRelocation {
    struct TCGRelocation *next;
    tcg_insn_unit *ptr;
    intptr_t addend;
    int type;
} TCGRelocation;

typedef struct TCGOp TCGOp;

typedef struct TCGLabelUse {
    struct TCGLabelUse *next;
    TCGOp *op;
} TCGLabelUse;

typedef struct TCGLabel {
    bool present;
    bool has_value;
    uint16_t id;
    union {
        uintptr_t value;
        const tcg_insn_unit *value_ptr;
    } u;
    TCGLabelUse *branches;
    TCGRelocation *relocs;
    struct TCGLabel *next;
} TCGLabel;

typedef uint32_t TCGLifeData;

struct TCGOp {
    unsigned opc : 8;
    unsigned nargs : 8;
    unsigned param1 : 8;
    unsigned param2 : 8;
    TCGLifeData life;
    ZTAILQ_ENTRY(TCGOp) link;
    TCGRegSet output_pref[2];
    TCGArg args[];
};

#define TCGOP_CALLI(X) (X)->param1
#define TCGOP_CALLO(X) (X)->param2

// The helper record of a call op: its last argument, after the function.
static inline const struct TCGHelperInfo *tcg_call_info(const TCGOp *op)
{
    return (const struct TCGHelperInfo *)op->args[TCGOP_CALLO(op) + TCGOP_CALLI(op) + 1];
}
#define TCGOP_TYPE(X) (X)->param1
#define TCGOP_FLAGS(X) (X)->param2
#define TCGOP_VECE(X) (X)->param2

#define SYNC_ARG (1u << 0)
#define DEAD_ARG (1u << 4)
#define IS_DEAD_ARG(n) ((arg_life >> ((n) + 4)) & 1)
#define NEED_SYNC_ARG(n) ((arg_life >> (n)) & 1)

typedef struct TCGPool {
    struct TCGPool *next;
    int size;
    uint8_t data[] __attribute__((aligned(16)));
} TCGPool;

typedef struct TCGLabelZuvoLdst TCGLabelZuvoLdst;
typedef struct TCGLabelPoolData TCGLabelPoolData;

typedef ZTAILQ_HEAD(TCGOpHead, TCGOp) TCGOpHead;

// A changed global a guest memory access's slow path stores to env before
// it calls out: the host register that holds it and its place in env.
typedef struct TCGSlowPathStore {
    uint8_t reg;
    uint8_t type;
    uint8_t base;
    intptr_t offset;
} TCGSlowPathStore;

typedef struct TCGContext {
    uintptr_t pool_cur, pool_end;
    TCGPool *pool_first, *pool_current, *pool_first_large;
    int nb_labels;
    int nb_globals;
    int nb_temps;
    int nb_indirects;
    int nb_ops;
    TCGType addr_type;
    TCGBar guest_mo;

    TCGRegSet reserved_regs;
    intptr_t current_frame_offset;
    intptr_t frame_start;
    intptr_t frame_end;
    TCGTemp *frame_temp;

    TranslationBlock *gen_tb;
    tcg_insn_unit *code_buf;
    tcg_insn_unit *code_ptr;

    void *code_gen_buffer;
    size_t code_gen_buffer_size;
    void *code_gen_ptr;
    void *data_gen_ptr;
    void *code_gen_highwater;

    CPUState *cpu;

    TCGLabelZuvoLdst *ldst_labels;
    TCGLabelPoolData *pool_labels;

    TCGLabel *exitreq_label;

    void *plugin_tb;
    void *plugin_db;
    struct zuvo_plugin_insn *plugin_insn;

    bool carry_live;

    // The code shape of this block (set from tcg_reference_shape).  True
    // stores every changed global before each guest memory access; false
    // leaves them in host registers and has the access's slow path store
    // them.
    bool reference_shape;
    // The next access site's probe slot (faster shape); it runs on across
    // blocks so that neighbouring blocks' sites use different slots.
    unsigned probe_slot_next;
    // The faster shape's shared probe (see tcg_plan_probe_sharing): per
    // integer access of the block in op order the op and its
    // TCG_PROBE_SHARE_* bits, the next one's index, and the bits of the
    // access being emitted.
    const TCGOp **probe_share_ops;
    uint8_t *probe_share_roles;
    unsigned probe_share_count;
    unsigned probe_share_next;
    uint8_t probe_share_role;
    // The runs' registers kept from the allocator now: the runs open
    // across the access being emitted.
    TCGRegSet probe_share_live;
    // Per access as above, for the first load of a probe group (see
    // tcg_plan_probe_sharing): its group's lowest address less its own,
    // and the bytes from there to the end of the group's highest access.
    int32_t *probe_group_lo;
    uint16_t *probe_group_span;
    // The block's one load group keeps its check across the passes of its
    // self loop (see plan_groups): its register is kept for the whole
    // block, zero before the loop head.
    bool probe_group_kept;
    // The block's one store keeps its check across the passes of its self
    // loop (see keep_store_across_passes): its entry and addend registers
    // are kept for the whole block, the entry register pointing at no entry
    // before the loop head.
    bool probe_store_kept;
    // The block's one load keeps its check across the passes of its self
    // loop (see keep_load_across_passes): its page and addend registers
    // are kept for the whole block, the page register on no page before
    // the loop head.
    bool probe_load_kept;
    // Set by the translator loop in the faster shape: the block has no
    // stores of can_do_io in its ops, and code generation writes the flag
    // only around what can read it (see tcg_gen_code).
    bool can_do_io_at_codegen;
    // The guest access being emitted clears can_do_io for its slow path's
    // helper and sets it again after.
    bool memop_clears_can_do_io;
    // The slow-path stores of the access being emitted, for its label.
    const TCGSlowPathStore *memop_stores;
    int nb_memop_stores;
    // The jump slot the translator chains back to the block's own start
    // (-1: none), and whether the next goto_tb is that slot.
    int self_loop_jump;
    bool self_loop_pending;
    // Set by tcg_pin_loop_globals when the block keeps globals in host
    // registers across its back edge: where the back edge enters, and the
    // registers held for the whole block.
    TCGLabel *loop_head_label;
    TCGRegSet loop_pinned_regs;
    // Set by tcg_pin_loop_vectors: the reserved host vector registers that
    // hold env's vector slots for the whole block.
    TCGRegSet loop_pinned_vec_regs;
    // The back end's float ops in a run (see tcg-target-vec.cc): what the
    // checks passed so far showed of their operands, true while the run
    // check register says every op took its host path.
    struct FpFact {
        TCGTemp *t;
        // The elements (a bit each) of the size DBL whose doubled value
        // lies in LOW .. HIGH, or is zero.
        uint64_t low, high;
        uint8_t elems;
        bool dbl;
    };
    FpFact fp_facts[8];
    int nb_fp_facts;
    // The MXCSR bits a gate passed found as every exception masked (with
    // round to nearest among them when 0x7f80).
    int fp_gate_known;
    bool fp_run_live;
    int32_t fp_run_mxcsr_ofs, fp_run_flags_ofs;
    // The op being emitted.
    const TCGOp *fp_op;
    // Where the translator placed the loop head itself (null: at the
    // block's start), after the first pass of a loop it translated twice.
    TCGLabel *loop_head_given;
    // The label right before the self slot's goto_tb that a kept loop's
    // back edge alone branches to (null: none): that branch itself is
    // then the slot (tcg_out_loop_edge_jcc), so that a pass takes one jump.
    // loop_edge_now is set while its branch is emitted, loop_edge_done once
    // it has been.
    TCGLabel *loop_edge_label;
    bool loop_edge_now;
    bool loop_edge_done;
    // Per global, whether the translator discards it in this block (null:
    // the block is no candidate).
    bool *loop_discarded;

    TCGConstTable *const_table[TCG_TYPE_COUNT];
    TCGTempSet free_temps[TCG_TYPE_COUNT];
    TCGTemp temps[TCG_MAX_TEMPS];

    TCGOpHead ops, free_ops;
    TCGLabel *labels;
    TCGLabel **labels_tail;

    TCGOp *emit_before_op;

    TCGTemp *reg_to_temp[TCG_TARGET_NB_REGS];
    // What the allocator walks at each guest access instead of every
    // temporary: the pinned temporaries (fixed for the block), and the
    // globals that were given a constant (a superset of those holding one).
    uint16_t pinned_temps[TCG_TARGET_NB_REGS];
    int nb_pinned_temps;
    uint64_t const_globals[TCG_MAX_TEMPS / 64];

    uint16_t gen_insn_end_off[TCG_MAX_INSNS];
    uint64_t *gen_insn_data;

    sigjmp_buf jmp_trans;
} TCGContext;

static_assert(std::is_standard_layout_v<TCGContext>);

extern TCGContext tcg_init_ctx;
// Blocks translated while this is true take the reference code shape the
// faster one is compared with: every changed global stored before each
// guest memory access, and can_do_io stored at the first and the last
// instruction of every block.  Read once per block.
extern bool tcg_reference_shape;
// The faster shape gives its short TLB probe (see prepare_host_addr) to
// the accesses of self loops only: in a boot's other code it measured
// slower than the full probe (the busybox shell loop took 3.1-3.3 s
// against 2.5-2.7 s).  True gives it to every block, for the rows that
// compare it with the reference shape outside loops.
extern bool tcg_short_probe_in_every_block;
// True makes the passes between the optimizer and the register allocator
// visit every temporary wherever they may change one, instead of only
// those that can differ there, and walk the ops once for the removal of
// unreachable code and once for the temporaries' extended basic blocks,
// instead of once for both (as the reference shape always does), for the
// rows that check both give the same host code.
extern bool tcg_liveness_sweep_all;
// True makes the register allocator walk every temporary at a guest
// access instead of the sets it keeps, for the rows that check both give
// the same host code.
extern bool tcg_regalloc_scan_all;
extern __thread TCGContext *tcg_ctx;
extern TCGContext **tcg_ctxs;
extern unsigned int tcg_cur_ctxs;
extern unsigned int tcg_max_ctxs;

// Typed handles: the byte offset of the temporary from the context start.
typedef struct TCGv_i32_d *TCGv_i32;
typedef struct TCGv_i64_d *TCGv_i64;
typedef struct TCGv_i128_d *TCGv_i128;
typedef struct TCGv_ptr_d *TCGv_ptr;
typedef struct TCGv_vec_d *TCGv_vec;
typedef TCGv_ptr TCGv_env;
typedef TCGv_i32 TCGv; // the 32-bit guest's address type

extern TCGv_env tcg_env;

static inline size_t temp_idx(const TCGTemp *ts)
{
    ptrdiff_t n = ts - tcg_ctx->temps;
    assert(n >= 0 && n < tcg_ctx->nb_temps);
    return n;
}
static inline TCGArg temp_arg(TCGTemp *ts)
{
    return (uintptr_t)ts;
}
static inline TCGTemp *arg_temp(TCGArg a)
{
    return (TCGTemp *)(uintptr_t)a;
}
static inline TCGArg label_arg(TCGLabel *l)
{
    return (uintptr_t)l;
}
static inline TCGLabel *arg_label(TCGArg a)
{
    return (TCGLabel *)(uintptr_t)a;
}

static inline void *tcgv_temp_offset(TCGTemp *ts)
{
    return (void *)((uintptr_t)ts - (uintptr_t)tcg_ctx);
}
static inline TCGTemp *tcgv_offset_temp(const void *v)
{
    return (TCGTemp *)((uintptr_t)tcg_ctx + (uintptr_t)v);
}
static inline TCGTemp *tcgv_i32_temp(TCGv_i32 v)
{
    return tcgv_offset_temp(v);
}
static inline TCGTemp *tcgv_i64_temp(TCGv_i64 v)
{
    return tcgv_offset_temp(v);
}
static inline TCGTemp *tcgv_i128_temp(TCGv_i128 v)
{
    return tcgv_offset_temp(v);
}
static inline TCGTemp *tcgv_ptr_temp(TCGv_ptr v)
{
    return tcgv_offset_temp(v);
}
static inline TCGTemp *tcgv_vec_temp(TCGv_vec v)
{
    return tcgv_offset_temp(v);
}
static inline TCGArg tcgv_i32_arg(TCGv_i32 v)
{
    return temp_arg(tcgv_i32_temp(v));
}
static inline TCGArg tcgv_i64_arg(TCGv_i64 v)
{
    return temp_arg(tcgv_i64_temp(v));
}
static inline TCGArg tcgv_ptr_arg(TCGv_ptr v)
{
    return temp_arg(tcgv_ptr_temp(v));
}
static inline TCGArg tcgv_vec_arg(TCGv_vec v)
{
    return temp_arg(tcgv_vec_temp(v));
}
static inline TCGv_i32 temp_tcgv_i32(TCGTemp *t)
{
    return (TCGv_i32)tcgv_temp_offset(t);
}
static inline TCGv_i64 temp_tcgv_i64(TCGTemp *t)
{
    return (TCGv_i64)tcgv_temp_offset(t);
}
static inline TCGv_i128 temp_tcgv_i128(TCGTemp *t)
{
    return (TCGv_i128)tcgv_temp_offset(t);
}
static inline TCGv_ptr temp_tcgv_ptr(TCGTemp *t)
{
    return (TCGv_ptr)tcgv_temp_offset(t);
}
static inline TCGv_vec temp_tcgv_vec(TCGTemp *t)
{
    return (TCGv_vec)tcgv_temp_offset(t);
}

static inline bool temp_readonly(const TCGTemp *ts)
{
    return ts->kind >= TEMP_FIXED;
}

// Register sets.
static inline bool tcg_regset_test_reg(TCGRegSet s, int r)
{
    return (s >> r) & 1;
}
static inline void tcg_regset_set_reg(TCGRegSet &s, int r)
{
    s |= 1u << r;
}
static inline void tcg_regset_reset_reg(TCGRegSet &s, int r)
{
    s &= ~(1u << r);
}

// Temporary sets.
static inline void tcg_tempset_clear(TCGTempSet *s)
{
    memset(s, 0, sizeof(*s));
}
static inline void tcg_tempset_set(TCGTempSet *s, size_t n)
{
    s->w[n / 32] |= 1u << (n % 32);
}
static inline void tcg_tempset_reset(TCGTempSet *s, size_t n)
{
    s->w[n / 32] &= ~(1u << (n % 32));
}
static inline bool tcg_tempset_test(const TCGTempSet *s, size_t n)
{
    return (s->w[n / 32] >> (n % 32)) & 1;
}
// The lowest set bit, or TCG_MAX_TEMPS.
size_t tcg_tempset_first(const TCGTempSet *s);

// Internal errors: the failed invariant, the file and the function, then abort.
[[noreturn]] void tcg_abort_internal(const char *what, const char *file, const char *func);
#define tcg_debug_assert(X)                                                                        \
    do {                                                                                           \
        if (!(X)) {                                                                                \
            tcg_abort_internal(#X, __FILE__, __func__);                                            \
        }                                                                                          \
    } while (0)
#define tcg_unreachable(WHAT) tcg_abort_internal(WHAT, __FILE__, __func__)
// The same, naming the source as WHERE.
#define tcg_assert_in(X, WHERE)                                                                    \
    do {                                                                                           \
        if (!(X)) {                                                                                \
            tcg_abort_internal(#X, WHERE, __func__);                                               \
        }                                                                                          \
    } while (0)

// Restart of code generation with code -2 (temporaries, frame, size).
[[noreturn]] void tcg_raise_tb_overflow(TCGContext *s);

// Pool.
void *tcg_malloc_internal(TCGContext *s, int size);
void tcg_pool_reset(TCGContext *s);
static inline void *tcg_malloc(int size)
{
    TCGContext *s = tcg_ctx;
    uintptr_t ptr, ptr_end;
    size = (size + 7) & ~7;
    ptr = s->pool_cur;
    ptr_end = ptr + size;
    if (__builtin_expect(ptr_end > s->pool_end || ptr == 0, 0)) {
        return tcg_malloc_internal(s, size);
    }
    s->pool_cur = ptr_end;
    return (void *)ptr;
}

void tcg_func_start(TCGContext *s);

// Temporaries.
TCGTemp *tcg_temp_new_internal(TCGType type, TCGTempKind kind);
void tcg_temp_free_internal(TCGTemp *ts);
TCGTemp *tcg_constant_internal(TCGType type, int64_t val);
TCGTemp *tcg_global_mem_new_internal(TCGv_ptr base, intptr_t offset, const char *name,
                                     TCGType type);
TCGTemp *tcg_global_reg_new_internal(TCGContext *s, TCGType type, TCGReg reg, const char *name);
void tcg_set_frame(TCGContext *s, TCGReg reg, intptr_t start, intptr_t size);

TCGv_i32 tcg_temp_new_i32(void);
TCGv_i64 tcg_temp_new_i64(void);
TCGv_ptr tcg_temp_new_ptr(void);
TCGv_i128 tcg_temp_new_i128(void);
TCGv_i32 tcg_temp_ebb_new_i32(void);
TCGv_i64 tcg_temp_ebb_new_i64(void);
TCGv_ptr tcg_temp_ebb_new_ptr(void);
TCGv_i128 tcg_temp_ebb_new_i128(void);
TCGv_vec tcg_temp_new_vec(TCGType type);
TCGv_vec tcg_temp_new_vec_matching(TCGv_vec match);
void tcg_temp_free_i32(TCGv_i32 v);
void tcg_temp_free_i64(TCGv_i64 v);
void tcg_temp_free_i128(TCGv_i128 v);
void tcg_temp_free_ptr(TCGv_ptr v);
void tcg_temp_free_vec(TCGv_vec v);

TCGv_i32 tcg_constant_i32(int32_t val);
TCGv_i64 tcg_constant_i64(int64_t val);
TCGv_i64 tcg_constant_vaddr(uint64_t val);
TCGv_ptr tcg_constant_ptr_int(intptr_t val);
TCGv_vec tcg_constant_vec(TCGType type, unsigned vece, int64_t val);
TCGv_vec tcg_constant_vec_matching(TCGv_vec match, unsigned vece, int64_t val);

TCGv_i32 tcg_global_mem_new_i32(TCGv_ptr base, intptr_t offset, const char *name);
TCGv_i64 tcg_global_mem_new_i64(TCGv_ptr base, intptr_t offset, const char *name);
TCGv_ptr tcg_global_mem_new_ptr(TCGv_ptr base, intptr_t offset, const char *name);

// Labels.
TCGLabel *gen_new_label(void);
void remove_label_use(TCGOp *op, int idx);
void move_label_uses(TCGLabel *to, TCGLabel *from);
void add_label_use(TCGLabel *l, TCGOp *op);

// Ops.
TCGOp *tcg_op_alloc(TCGOpcode opc, unsigned nargs);
TCGOp *tcg_emit_op(TCGOpcode opc, unsigned nargs);
TCGOp *tcg_op_insert_before(TCGContext *s, TCGOp *op, TCGOpcode opc, TCGType type, unsigned nargs);
TCGOp *tcg_op_insert_after(TCGContext *s, TCGOp *op, TCGOpcode opc, TCGType type, unsigned nargs);
void tcg_op_remove(TCGContext *s, TCGOp *op);
void tcg_remove_ops_after(TCGOp *op);

static inline TCGOp *tcg_last_op(void)
{
    return ZTAILQ_LAST(&tcg_ctx->ops);
}

// Initialisation and threads.
void tcg_init(size_t tb_size, int splitwx, unsigned max_threads);
void tcg_context_init(unsigned max_threads);
void tcg_prologue_init(void);
// Gives the calling thread a context of its own: one an ended thread gave
// back, else a new one.
void tcg_register_thread(void);
// Gives the calling thread's context back, for the next thread to take;
// the thread translates nothing after it.
void tcg_unregister_thread(void);

bool tcg_op_supported(TCGOpcode op, TCGType type, unsigned flags);
bool tcg_op_deposit_valid(TCGType type, unsigned ofs, unsigned len);
bool tcg_op_imm_match(TCGOpcode op, TCGType type, int64_t val);

extern TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
extern TCGRegSet tcg_target_call_clobber_regs;
extern TCGReg tcg_target_reg_alloc_order[21];
extern TCGReg indirect_reg_alloc_order[21];

// The dump of the op list.
void tcg_dump_ops(TCGContext *s, FILE *f, bool have_prefs);
const char *tcg_get_arg_str(TCGContext *s, char *buf, int buf_size, TCGTemp *ts);

// Gives every op's argument count (a call's from the op itself).
static inline void tcg_op_counts(const TCGOp *op, int *nb_oargs, int *nb_iargs)
{
    if (op->opc == INDEX_op_call) {
        *nb_oargs = TCGOP_CALLO(op);
        *nb_iargs = TCGOP_CALLI(op);
    } else {
        const TCGOpDef *def = &tcg_op_defs[op->opc];
        *nb_oargs = def->nb_oargs;
        *nb_iargs = def->nb_iargs;
    }
}

// The prologue's entry: runs translated code at TB_PTR with ENV, returning
// the last block's exit value.
typedef uintptr_t (*tcg_zuvo_tb_exec_fn)(void *env, const void *tb_ptr);
extern tcg_zuvo_tb_exec_fn tcg_zuvo_tb_exec;
// Epilogue entries: return 0, and return the value in RAX.
extern const void *tcg_code_gen_epilogue;
extern const void *tb_ret_addr;

// Chains (or unchains) jump slot N of TB: its jmp_target_addr[N] is the
// target; JMP_RX and JMP_RW are the displacement field's two views.
void tb_target_set_jmp_target(const TranslationBlock *tb, int n, uintptr_t jmp_rx,
                              uintptr_t jmp_rw);

// Generates host code for the context's op list at TB's code address: the
// code size, -1 when the region is exhausted, -2 when the block is too big.
int tcg_gen_code(TCGContext *s, TranslationBlock *tb, uint64_t pc_start);
