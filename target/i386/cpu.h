// The architectural state of the one 32-bit x86 processor and the CPU object
// that embeds it: registers, hidden mode flags, the x87/MMX/SSE register
// file, MSR images, SVM and SMM bookkeeping, and the model description.
// Translated code and the helpers read these fields by name and by offset, so
// the field order is part of the interface: reset clears everything before
// `end_reset_fields` and INIT keeps the stretch from `fpstt` up to
// `system_time_msr`.
#pragma once

#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "accel/tcg/cpu-neg.h"
#include "util/notify.h"
#include "fpu/softfloat-types.h"
#include "zapi/zapi-types-machine-common.h"

#include <cstddef>
#include <string_view>

// The guest word: this guest has no 64-bit mode.
typedef uint32_t target_ulong;
#define TARGET_FMT_lx "%08x"

// ---- Feature words -------------------------------------------------------

typedef enum FeatureWord {
    FEAT_1_EDX,
    FEAT_1_ECX,
    FEAT_7_0_EBX,
    FEAT_7_0_ECX,
    FEAT_7_0_EDX,
    FEAT_7_1_EAX,
    FEAT_8000_0001_EDX,
    FEAT_8000_0001_ECX,
    FEAT_8000_0007_EBX,
    FEAT_8000_0007_EDX,
    FEAT_8000_0008_EBX,
    FEAT_8000_0021_EAX,
    FEAT_8000_0021_EBX,
    FEAT_8000_0021_ECX,
    FEAT_8000_0022_EAX,
    FEAT_C000_0001_EDX,
    FEAT_KVM,
    FEAT_KVM_HINTS,
    FEAT_SVM,
    FEAT_XSAVE,
    FEAT_6_EAX,
    FEAT_XSAVE_XCR0_LO,
    FEAT_XSAVE_XCR0_HI,
    FEAT_ARCH_CAPABILITIES,
    FEAT_CORE_CAPABILITY,
    FEAT_PERF_CAPABILITIES,
    FEAT_VMX_PROCBASED_CTLS,
    FEAT_VMX_SECONDARY_CTLS,
    FEAT_VMX_PINBASED_CTLS,
    FEAT_VMX_EXIT_CTLS,
    FEAT_VMX_ENTRY_CTLS,
    FEAT_VMX_MISC,
    FEAT_VMX_EPT_VPID_CAPS,
    FEAT_VMX_BASIC,
    FEAT_VMX_VMFUNC,
    FEAT_14_0_ECX,
    FEAT_SGX_12_0_EAX,
    FEAT_SGX_12_0_EBX,
    FEAT_SGX_12_1_EAX,
    FEAT_XSAVE_XSS_LO,
    FEAT_XSAVE_XSS_HI,
    FEAT_7_1_ECX,
    FEAT_7_1_EDX,
    FEAT_7_2_EDX,
    FEAT_24_0_EBX,
    FEAT_29_0_EBX,
    FEAT_1E_1_EAX,
    FEAT_24_1_ECX,
    FEATURE_WORDS,
} FeatureWord;

typedef uint64_t FeatureWordArray[FEATURE_WORDS];

// Engine breakpoints and watchpoints that stand for DR0-DR3.
#ifndef BP_CPU
#define BP_CPU 0x20
#endif

// ---- Segments ------------------------------------------------------------

typedef enum X86Seg {
    R_ES = 0,
    R_CS = 1,
    R_SS = 2,
    R_DS = 3,
    R_FS = 4,
    R_GS = 5,
    R_LDTR = 6,
    R_TR = 7,
} X86Seg;

enum { R_EAX = 0, R_ECX = 1, R_EDX = 2, R_EBX = 3, R_ESP = 4, R_EBP = 5, R_ESI = 6, R_EDI = 7 };

#define CPU_NB_REGS 8

#define DESC_G_SHIFT 23
#define DESC_G_MASK (1 << DESC_G_SHIFT)
#define DESC_B_SHIFT 22
#define DESC_B_MASK (1 << DESC_B_SHIFT)
#define DESC_L_SHIFT 21
#define DESC_L_MASK (1 << DESC_L_SHIFT)
#define DESC_AVL_MASK (1 << 20)
#define DESC_P_MASK (1 << 15)
#define DESC_DPL_SHIFT 13
#define DESC_DPL_MASK (3 << DESC_DPL_SHIFT)
#define DESC_S_MASK (1 << 12)
#define DESC_TYPE_SHIFT 8
#define DESC_TYPE_MASK (15 << DESC_TYPE_SHIFT)
#define DESC_A_MASK (1 << 8)
#define DESC_CS_MASK (1 << 11)
#define DESC_C_MASK (1 << 10)
#define DESC_R_MASK (1 << 9)
#define DESC_E_MASK (1 << 10)
#define DESC_W_MASK (1 << 9)

typedef struct SegmentCache {
    uint32_t selector = 0;
    target_ulong base = 0;
    uint32_t limit = 0;
    uint32_t flags = 0;
} SegmentCache;

// ---- EFLAGS --------------------------------------------------------------

#define CC_C 0x0001
#define CC_P 0x0004
#define CC_A 0x0010
#define CC_Z 0x0040
#define CC_S 0x0080
#define CC_O 0x0800
// The six arithmetic flags kept lazily while translated code runs.
#define CC_MASK (CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O)

#define TF_SHIFT 8
#define IOPL_SHIFT 12
#define VM_SHIFT 17

#define TF_MASK 0x00000100
#define IF_MASK 0x00000200
#define DF_MASK 0x00000400
#define IOPL_MASK 0x00003000
#define NT_MASK 0x00004000
#define RF_MASK 0x00010000
#define VM_MASK 0x00020000
#define AC_MASK 0x00040000
#define VIF_MASK 0x00080000
#define VIP_MASK 0x00100000
#define ID_MASK 0x00200000

// Kind of the last flag-setting operation whose inputs are in cc_dst, cc_src
// and cc_src2.  From CC_OP_MULB on the kinds come in groups of four (byte,
// word, long, quad), so the low two bits are the operand size.
typedef enum CCOp {
    CC_OP_EFLAGS = 0, // flags already computed, in cc_src
    CC_OP_ADCX = 1,
    CC_OP_ADOX = 2,
    CC_OP_ADCOX = 3,
    CC_OP_MULB = 4,
    CC_OP_MULW = 5,
    CC_OP_MULL = 6,
    CC_OP_MULQ = 7,
    CC_OP_ADDB = 8,
    CC_OP_ADDW = 9,
    CC_OP_ADDL = 10,
    CC_OP_ADDQ = 11,
    CC_OP_ADCB = 12,
    CC_OP_ADCW = 13,
    CC_OP_ADCL = 14,
    CC_OP_ADCQ = 15,
    CC_OP_SUBB = 16,
    CC_OP_SUBW = 17,
    CC_OP_SUBL = 18,
    CC_OP_SUBQ = 19,
    CC_OP_SBBB = 20,
    CC_OP_SBBW = 21,
    CC_OP_SBBL = 22,
    CC_OP_SBBQ = 23,
    CC_OP_LOGICB = 24,
    CC_OP_LOGICW = 25,
    CC_OP_LOGICL = 26,
    CC_OP_LOGICQ = 27,
    CC_OP_INCB = 28,
    CC_OP_INCW = 29,
    CC_OP_INCL = 30,
    CC_OP_INCQ = 31,
    CC_OP_DECB = 32,
    CC_OP_DECW = 33,
    CC_OP_DECL = 34,
    CC_OP_DECQ = 35,
    CC_OP_SHLB = 36,
    CC_OP_SHLW = 37,
    CC_OP_SHLL = 38,
    CC_OP_SHLQ = 39,
    CC_OP_SARB = 40,
    CC_OP_SARW = 41,
    CC_OP_SARL = 42,
    CC_OP_SARQ = 43,
    CC_OP_BMILGB = 44,
    CC_OP_BMILGW = 45,
    CC_OP_BMILGL = 46,
    CC_OP_BMILGQ = 47,
    CC_OP_BLSIB = 48,
    CC_OP_BLSIW = 49,
    CC_OP_BLSIL = 50,
    CC_OP_BLSIQ = 51,
    CC_OP_CCMPB = 52,
    CC_OP_CCMPW = 53,
    CC_OP_CCMPL = 54,
    CC_OP_CCMPQ = 55,
    CC_OP_POPCNTB__ = 56,
    CC_OP_POPCNTW__ = 57,
    CC_OP_POPCNTL__ = 58,
    CC_OP_POPCNTQ__ = 59,
    CC_OP_POPCNT = CC_OP_POPCNTL__,
    CC_OP_SBB_SELFB__ = 59,
    CC_OP_SBB_SELFW__ = 60,
    CC_OP_SBB_SELFL__ = 61,
    CC_OP_SBB_SELFQ__ = 62,
    CC_OP_SBB_SELF = CC_OP_SBB_SELFL__,
    // Translation-time marker for a kind known only at run time; never stored.
    CC_OP_DYNAMIC = 62,
} CCOp;
static_assert(CC_OP_POPCNT == 58 && CC_OP_SBB_SELF == 61 && CC_OP_SBB_SELFQ__ == CC_OP_DYNAMIC);

// ---- Hidden flags --------------------------------------------------------

#define HF_CPL_SHIFT 0
#define HF_INHIBIT_IRQ_SHIFT 3
#define HF_CS32_SHIFT 4
#define HF_SS32_SHIFT 5
#define HF_ADDSEG_SHIFT 6
#define HF_PE_SHIFT 7
#define HF_TF_SHIFT 8
#define HF_MP_SHIFT 9
#define HF_EM_SHIFT 10
#define HF_TS_SHIFT 11
#define HF_IOPL_SHIFT 12
#define HF_LMA_SHIFT 14
#define HF_CS64_SHIFT 15
#define HF_RF_SHIFT 16
#define HF_VM_SHIFT 17
#define HF_AC_SHIFT 18
#define HF_SMM_SHIFT 19
#define HF_SVME_SHIFT 20
#define HF_GUEST_SHIFT 21
#define HF_OSFXSR_SHIFT 22
#define HF_SMAP_SHIFT 23
#define HF_IOBPT_SHIFT 24
#define HF_MPX_EN_SHIFT 25
#define HF_MPX_IU_SHIFT 26
#define HF_UMIP_SHIFT 27
#define HF_AVX_EN_SHIFT 28
#define HF_APX_EN_SHIFT 29

#define HF_CPL_MASK (3 << HF_CPL_SHIFT)
#define HF_INHIBIT_IRQ_MASK (1 << HF_INHIBIT_IRQ_SHIFT)
#define HF_CS32_MASK (1 << HF_CS32_SHIFT)
#define HF_SS32_MASK (1 << HF_SS32_SHIFT)
#define HF_ADDSEG_MASK (1 << HF_ADDSEG_SHIFT)
#define HF_PE_MASK (1 << HF_PE_SHIFT)
#define HF_TF_MASK (1 << HF_TF_SHIFT)
#define HF_MP_MASK (1 << HF_MP_SHIFT)
#define HF_EM_MASK (1 << HF_EM_SHIFT)
#define HF_TS_MASK (1 << HF_TS_SHIFT)
#define HF_IOPL_MASK (3 << HF_IOPL_SHIFT)
#define HF_LMA_MASK (1 << HF_LMA_SHIFT)
#define HF_CS64_MASK (1 << HF_CS64_SHIFT)
#define HF_RF_MASK (1 << HF_RF_SHIFT)
#define HF_VM_MASK (1 << HF_VM_SHIFT)
#define HF_AC_MASK (1 << HF_AC_SHIFT)
#define HF_SMM_MASK (1 << HF_SMM_SHIFT)
#define HF_SVME_MASK (1 << HF_SVME_SHIFT)
#define HF_GUEST_MASK (1 << HF_GUEST_SHIFT)
#define HF_OSFXSR_MASK (1 << HF_OSFXSR_SHIFT)
#define HF_SMAP_MASK (1 << HF_SMAP_SHIFT)
#define HF_IOBPT_MASK (1 << HF_IOBPT_SHIFT)
#define HF_MPX_EN_MASK (1 << HF_MPX_EN_SHIFT)
#define HF_MPX_IU_MASK (1 << HF_MPX_IU_SHIFT)
#define HF_UMIP_MASK (1 << HF_UMIP_SHIFT)
#define HF_AVX_EN_MASK (1 << HF_AVX_EN_SHIFT)
#define HF_APX_EN_MASK (1 << HF_APX_EN_SHIFT)

#define HF2_GIF_SHIFT 0
#define HF2_HIF_SHIFT 1
#define HF2_NMI_SHIFT 2
#define HF2_VINTR_SHIFT 3
#define HF2_SMM_INSIDE_NMI_SHIFT 4
#define HF2_MPX_PR_SHIFT 5
#define HF2_NPT_SHIFT 6
#define HF2_IGNNE_SHIFT 7
#define HF2_VGIF_SHIFT 8

#define HF2_GIF_MASK (1 << HF2_GIF_SHIFT)
#define HF2_HIF_MASK (1 << HF2_HIF_SHIFT)
#define HF2_NMI_MASK (1 << HF2_NMI_SHIFT)
#define HF2_VINTR_MASK (1 << HF2_VINTR_SHIFT)
#define HF2_SMM_INSIDE_NMI_MASK (1 << HF2_SMM_INSIDE_NMI_SHIFT)
#define HF2_MPX_PR_MASK (1 << HF2_MPX_PR_SHIFT)
#define HF2_NPT_MASK (1 << HF2_NPT_SHIFT)
#define HF2_IGNNE_MASK (1 << HF2_IGNNE_SHIFT)
#define HF2_VGIF_MASK (1 << HF2_VGIF_SHIFT)
// Consulted by the interrupt choice; nothing in this system sets it.
#define HF2_INT_SHADOW_OVERRIDE_MASK (1 << 9)

// The EFLAGS bits that enter a translation block's flags word beside hflags.
#define HF_TB_EFLAGS_MASK (AC_MASK | VM_MASK | RF_MASK | IOPL_MASK | TF_MASK)

// ---- Control registers and EFER -----------------------------------------

#define CR0_PE_MASK (1U << 0)
#define CR0_MP_MASK (1U << 1)
#define CR0_EM_MASK (1U << 2)
#define CR0_TS_MASK (1U << 3)
#define CR0_ET_MASK (1U << 4)
#define CR0_NE_MASK (1U << 5)
#define CR0_WP_MASK (1U << 16)
#define CR0_AM_MASK (1U << 18)
#define CR0_NW_MASK (1U << 29)
#define CR0_CD_MASK (1U << 30)
#define CR0_PG_MASK (1U << 31)

#define CR4_VME_MASK (1U << 0)
#define CR4_PVI_MASK (1U << 1)
#define CR4_TSD_MASK (1U << 2)
#define CR4_DE_MASK (1U << 3)
#define CR4_PSE_MASK (1U << 4)
#define CR4_PAE_MASK (1U << 5)
#define CR4_MCE_MASK (1U << 6)
#define CR4_PGE_MASK (1U << 7)
#define CR4_PCE_MASK (1U << 8)
#define CR4_OSFXSR_MASK (1U << 9)
#define CR4_OSXMMEXCPT_MASK (1U << 10)
#define CR4_UMIP_MASK (1U << 11)
#define CR4_LA57_MASK (1U << 12)
#define CR4_VMXE_MASK (1U << 13)
#define CR4_SMXE_MASK (1U << 14)
#define CR4_FSGSBASE_MASK (1U << 16)
#define CR4_PCIDE_MASK (1U << 17)
#define CR4_OSXSAVE_MASK (1U << 18)
#define CR4_SMEP_MASK (1U << 20)
#define CR4_SMAP_MASK (1U << 21)
#define CR4_PKE_MASK (1U << 22)
#define CR4_CET_MASK (1U << 23)
#define CR4_PKS_MASK (1U << 24)
#define CR4_LAM_SUP_MASK (1U << 28)

#define MSR_EFER_LMA (1 << 10)
#define MSR_EFER_SVME (1 << 12)

#define PG_PRESENT_MASK (1 << 0)
#define PG_PSE_MASK (1 << 7)
#define PG_GLOBAL_MASK (1 << 8)

// XCR0 components.
#define XSTATE_FP_MASK (1ULL << 0)
#define XSTATE_SSE_MASK (1ULL << 1)
#define XSTATE_YMM_MASK (1ULL << 2)
#define XSTATE_BNDREGS_MASK (1ULL << 3)
#define XSTATE_BNDCSR_MASK (1ULL << 4)
#define XSTATE_APX_MASK (1ULL << 19)

// ---- Interrupt requests (bits of the vCPU's request word) -----------------

#define CPU_INTERRUPT_HARD 0x0002
#define CPU_INTERRUPT_EXITTB 0x0004
#define CPU_INTERRUPT_POLL 0x0010
#define CPU_INTERRUPT_SMI 0x0040
#define CPU_INTERRUPT_VIRQ 0x0100
#define CPU_INTERRUPT_NMI 0x0200
#define CPU_INTERRUPT_INIT 0x0400
#define CPU_INTERRUPT_SIPI 0x0800
#define CPU_INTERRUPT_MCE 0x1000

// ---- Memory-access indexes ------------------------------------------------

#define MMU_KSMAP64_IDX 0
#define MMU_KSMAP32_IDX 1
#define MMU_USER64_IDX 2
#define MMU_USER32_IDX 3
#define MMU_KNOSMAP64_IDX 4
#define MMU_KNOSMAP32_IDX 5
#define MMU_PHYS_IDX 6
#define MMU_NESTED_IDX 7
// Every guest-translated index: all but the physical one.
#define MMU_GUEST_IDXMAP 0xbf

// ---- Machine check --------------------------------------------------------

#define MCE_BANKS_DEF 10
#define MCG_CAP_BANKS_MASK 0xff
#define MCG_CTL_P (1ULL << 8)
#define MCG_SER_P (1ULL << 24)
#define MCG_LMCE_P (1ULL << 27)
#define MCE_CAP_DEF (MCG_CTL_P | MCG_SER_P)
#define MCG_STATUS_RIPV (1ULL << 0)
#define MCG_STATUS_MCIP (1ULL << 2)
#define MCI_STATUS_VAL (1ULL << 63)
#define MCI_STATUS_OVER (1ULL << 62)
#define MCI_STATUS_UC (1ULL << 61)
#define MCI_STATUS_AR (1ULL << 55)

// ---- Register file --------------------------------------------------------

// Views of one vector register, in little-endian element order.
typedef union MMXReg {
    uint8_t _b_MMXReg[8];
    uint16_t _w_MMXReg[4];
    uint32_t _l_MMXReg[2];
    uint64_t _q_MMXReg[1];
    uint32_t _s_MMXReg[2];
    uint64_t _d_MMXReg[1];
} MMXReg;

typedef union XMMReg {
    uint64_t _q_XMMReg[2];
} XMMReg;

typedef union YMMReg {
    uint64_t _q_YMMReg[4];
    XMMReg _x_YMMReg[2];
} YMMReg;

typedef union ZMMReg {
    uint8_t _b_ZMMReg[64];
    uint16_t _w_ZMMReg[32];
    uint32_t _l_ZMMReg[16];
    uint64_t _q_ZMMReg[8];
    uint16_t _h_ZMMReg[32];
    uint32_t _s_ZMMReg[16];
    uint64_t _d_ZMMReg[8];
    XMMReg _x_ZMMReg[4];
    YMMReg _y_ZMMReg[2];
} ZMMReg;

static_assert(sizeof(MMXReg) == 8);
static_assert(sizeof(ZMMReg) == 64);

// Element accessors; the host is little-endian like the guest.
#define ZMM_B(n) _b_ZMMReg[n]
#define ZMM_W(n) _w_ZMMReg[n]
#define ZMM_L(n) _l_ZMMReg[n]
#define ZMM_Q(n) _q_ZMMReg[n]
#define ZMM_H(n) _h_ZMMReg[n]
#define ZMM_S(n) _s_ZMMReg[n]
#define ZMM_D(n) _d_ZMMReg[n]
#define ZMM_X(n) _x_ZMMReg[n]
#define ZMM_Y(n) _y_ZMMReg[n]
#define MMX_B(n) _b_MMXReg[n]
#define MMX_W(n) _w_MMXReg[n]
#define MMX_L(n) _l_MMXReg[n]
#define MMX_Q(n) _q_MMXReg[n]
#define MMX_S(n) _s_MMXReg[n]

typedef union FPReg {
    floatx80 d;
    MMXReg mmx;
} FPReg;

typedef struct BNDReg {
    uint64_t lb = 0;
    uint64_t ub = 0;
} BNDReg;

typedef struct BNDCSReg {
    uint64_t cfgu = 0;
    uint64_t sts = 0;
} BNDCSReg;

typedef struct MTRRVar {
    uint64_t base = 0;
    uint64_t mask = 0;
} MTRRVar;

typedef struct LBRRecord {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t info = 0;
} LBRRecord;

#define MAX_FIXED_COUNTERS 3
#define MAX_GP_COUNTERS 18
#define MAX_LBR_RECORDS 32
#define HV_SINT_COUNT 16
#define HV_STIMER_COUNT 4
#define HV_CRASH_PARAMS 5
#define MAX_RTIT_ADDRS 8

typedef enum TPRAccess {
    TPR_ACCESS_READ = 0,
    TPR_ACCESS_WRITE = 1,
} TPRAccess;


typedef struct X86CPUTopoInfo {
    uint32_t dies_per_pkg = 0;
    uint32_t modules_per_die = 0;
    uint32_t cores_per_module = 0;
    uint32_t threads_per_core = 0;
} X86CPUTopoInfo;

typedef enum CacheType {
    DATA_CACHE = 0,
    INSTRUCTION_CACHE = 1,
    UNIFIED_CACHE = 2,
} CacheType;

typedef struct CPUCacheInfo {
    CacheType type = DATA_CACHE;
    uint8_t level = 0;
    uint32_t size = 0;
    uint16_t line_size = 0;
    uint8_t associativity = 0;
    uint8_t partitions = 0;
    uint32_t sets = 0;
    uint8_t lines_per_tag = 0;
    bool self_init = false;
    bool no_invd_sharing = false;
    bool inclusive = false;
    bool complex_indexing = false;
    CpuTopologyLevel share_level = CPU_TOPOLOGY_LEVEL_THREAD;
} CPUCacheInfo;

typedef struct CPUCaches {
    const CPUCacheInfo *l1d_cache = nullptr;
    const CPUCacheInfo *l1i_cache = nullptr;
    const CPUCacheInfo *l2_cache = nullptr;
    const CPUCacheInfo *l3_cache = nullptr;
} CPUCaches;

typedef struct CPUBreakpoint CPUBreakpoint;

typedef struct CPUX86State {
    // General registers and flags.
    target_ulong regs[CPU_NB_REGS] = {};
    target_ulong eip = 0;
    target_ulong eflags = 0;
    target_ulong cc_dst = 0;
    target_ulong cc_src = 0;
    target_ulong cc_src2 = 0;
    uint32_t cc_op = 0;
    int32_t df = 0;
    uint32_t hflags = 0;
    uint32_t hflags2 = 0;

    // Segments and descriptor tables.
    SegmentCache segs[6] = {};
    SegmentCache ldt = {};
    SegmentCache tr = {};
    SegmentCache gdt = {};
    SegmentCache idt = {};
    target_ulong cr[5] = {};
    bool pdptrs_valid = false;
    uint64_t pdptrs[4] = {};
    int32_t a20_mask = 0;

    BNDReg bnd_regs[4] = {};
    BNDCSReg bndcs_regs = {};
    uint64_t msr_bndcfgs = 0;
    uint64_t efer = 0;

    // x87, MMX and SSE: from here up to system_time_msr survives INIT.
    uint32_t fpstt = 0;
    uint16_t fpus = 0;
    uint16_t fpuc = 0;
    uint8_t fptags[8] = {};
    FPReg fpregs[8] = {};
    uint16_t fpop = 0;
    uint16_t fpcs = 0;
    uint16_t fpds = 0;
    uint64_t fpip = 0;
    uint64_t fpdp = 0;
    float_status fp_status = {};
    floatx80 ft0 = {};
    float_status mmx_status = {};
    float_status sse_status = {};
    uint32_t mxcsr = 0;
    ZMMReg xmm_regs[CPU_NB_REGS] = {};
    ZMMReg xmm_t0 = {};
    MMXReg mmx_t0 = {};
    uint64_t opmask_regs[8] = {};

    // MSR images.
    uint32_t sysenter_cs = 0;
    target_ulong sysenter_esp = 0;
    target_ulong sysenter_eip = 0;
    uint64_t star = 0;
    uint64_t vm_hsave = 0;
    uint64_t u_cet = 0;
    uint64_t s_cet = 0;
    uint64_t pl0_ssp = 0;
    uint64_t pl1_ssp = 0;
    uint64_t pl2_ssp = 0;
    uint64_t pl3_ssp = 0;
    uint64_t guest_ssp = 0;
    uint64_t tsc_adjust = 0;
    uint64_t tsc_deadline = 0;
    uint64_t tsc_aux = 0;
    uint64_t xcr0 = 0;
    uint64_t mcg_status = 0;
    uint64_t msr_ia32_misc_enable = 0;
    uint64_t msr_ia32_feature_control = 0;
    uint64_t msr_ia32_sgxlepubkeyhash[4] = {};
    uint64_t msr_fixed_ctr_ctrl = 0;
    uint64_t msr_global_ctrl = 0;
    uint64_t msr_global_status = 0;
    uint64_t msr_global_ovf_ctrl = 0;
    uint64_t msr_fixed_counters[MAX_FIXED_COUNTERS] = {};
    uint64_t msr_gp_counters[MAX_GP_COUNTERS] = {};
    uint64_t msr_gp_evtsel[MAX_GP_COUNTERS] = {};
    uint64_t pat = 0;
    uint32_t smbase = 0;
    uint64_t msr_smi_count = 0;
    uint32_t pkru = 0;
    uint32_t pkrs = 0;
    uint32_t tsx_ctrl = 0;
    uint64_t spec_ctrl = 0;
    uint64_t amd_tsc_scale_msr = 0;
    uint64_t virt_ssbd = 0;

    // Paravirtual, Hyper-V, processor-trace, XFD, LBR and HWCR images: kept
    // for the migration stream only; no instruction changes them.
    uint64_t system_time_msr = 0;
    uint64_t wall_clock_msr = 0;
    uint64_t steal_time_msr = 0;
    uint64_t async_pf_en_msr = 0;
    uint64_t async_pf_int_msr = 0;
    uint64_t pv_eoi_en_msr = 0;
    uint64_t poll_control_msr = 0;
    uint64_t msr_hv_hypercall = 0;
    uint64_t msr_hv_guest_os_id = 0;
    uint64_t msr_hv_tsc = 0;
    uint64_t msr_hv_vapic = 0;
    uint64_t msr_hv_crash_params[HV_CRASH_PARAMS] = {};
    uint64_t msr_hv_runtime = 0;
    uint64_t msr_hv_synic_control = 0;
    uint64_t msr_hv_synic_evt_page = 0;
    uint64_t msr_hv_synic_msg_page = 0;
    uint64_t msr_hv_synic_sint[HV_SINT_COUNT] = {};
    uint64_t msr_hv_stimer_config[HV_STIMER_COUNT] = {};
    uint64_t msr_hv_stimer_count[HV_STIMER_COUNT] = {};
    uint64_t msr_hv_reenlightenment_control = 0;
    uint64_t msr_hv_tsc_emulation_control = 0;
    uint64_t msr_hv_tsc_emulation_status = 0;
    uint64_t msr_rtit_ctrl = 0;
    uint64_t msr_rtit_status = 0;
    uint64_t msr_rtit_output_base = 0;
    uint64_t msr_rtit_output_mask = 0;
    uint64_t msr_rtit_cr3_match = 0;
    uint64_t msr_rtit_addrs[MAX_RTIT_ADDRS] = {};
    uint64_t msr_xfd = 0;
    uint64_t msr_xfd_err = 0;
    uint64_t msr_lbr_ctl = 0;
    uint64_t msr_lbr_depth = 0;
    LBRRecord lbr_records[MAX_LBR_RECORDS] = {};
    uint64_t msr_hwcr = 0;

    // Exception, debug and SVM bookkeeping.
    int32_t error_code = 0;
    int32_t exception_is_int = 0;
    target_ulong exception_next_eip = 0;
    target_ulong dr[8] = {};
    union {
        CPUBreakpoint *cpu_breakpoint[4] = {};
        CPUWatchpoint *cpu_watchpoint[4];
    };
    int32_t old_exception = 0;
    uint64_t vm_vmcb = 0;
    uint64_t tsc_offset = 0;
    uint64_t intercept = 0;
    uint16_t intercept_cr_read = 0;
    uint16_t intercept_cr_write = 0;
    uint16_t intercept_dr_read = 0;
    uint16_t intercept_dr_write = 0;
    uint32_t intercept_exceptions = 0;
    uint64_t nested_cr3 = 0;
    uint32_t nested_pg_mode = 0;
    uint8_t v_tpr = 0;
    uint32_t int_ctl = 0;
    uint8_t nmi_injected = 0;
    uint8_t nmi_pending = 0;
    uintptr_t retaddr = 0;
    uint64_t msr_rapl_power_unit = 0;
    uint64_t msr_pkg_energy_status = 0;

    // Reset clears every field above this marker.
    struct {
    } end_reset_fields;

    // Model description and CPUID: kept across reset.
    uint32_t cpuid_level_func7 = 0;
    uint32_t cpuid_min_level_func7 = 0;
    uint32_t cpuid_min_level = 0;
    uint32_t cpuid_min_xlevel = 0;
    uint32_t cpuid_min_xlevel2 = 0;
    uint32_t cpuid_max_level = 0;
    uint32_t cpuid_max_xlevel = 0;
    uint32_t cpuid_max_xlevel2 = 0;
    uint32_t cpuid_level = 0;
    uint32_t cpuid_xlevel = 0;
    uint32_t cpuid_xlevel2 = 0;
    uint32_t cpuid_vendor1 = 0;
    uint32_t cpuid_vendor2 = 0;
    uint32_t cpuid_vendor3 = 0;
    uint32_t cpuid_version = 0;
    FeatureWordArray features = {};
    uint8_t avx10_version = 0;
    uint8_t avx10_max_subleaf = 0;
    FeatureWordArray user_features = {};
    uint32_t cpuid_model[12] = {};
    CPUCaches cache_info = {};
    // This CPU's own copies of L1D, L1I, L2 and L3 when the machine's cache
    // topology changes their sharing level; `cache_info` then points here.
    CPUCacheInfo cache_topo_copies[4] = {};
    bool enable_legacy_cpuid2_cache = false;
    bool enable_legacy_vendor_cache = false;

    uint64_t mtrr_fixed[11] = {};
    uint64_t mtrr_deftype = 0;
    MTRRVar mtrr_var[8] = {};

    uint32_t mp_state = 0;
    int32_t exception_nr = 0;
    int32_t interrupt_injected = 0;
    uint8_t soft_interrupt = 0;
    uint8_t exception_pending = 0;
    uint8_t exception_injected = 0;
    uint8_t has_error_code = 0;
    uint8_t exception_has_payload = 0;
    uint64_t exception_payload = 0;
    uint8_t triple_fault_pending = 0;
    uint32_t ins_len = 0;
    uint32_t sipi_vector = 0;
    bool tsc_valid = false;
    int64_t tsc_khz = 0;
    int64_t user_tsc_khz = 0;
    uint64_t apic_bus_freq = 0;
    uint64_t tsc = 0;

    void *xsave_buf = nullptr;
    uint32_t xsave_buf_len = 0;

    uint64_t mcg_cap = 0;
    uint64_t mcg_ctl = 0;
    uint64_t mcg_ext_ctl = 0;
    uint64_t mce_banks[MCE_BANKS_DEF * 4] = {};
    uint64_t xstate_bv = 0;

    uint16_t fpus_vmstate = 0;
    uint16_t fptag_vmstate = 0;
    uint16_t fpregs_format_vmstate = 0;

    uint64_t xss = 0;
    uint32_t umwait = 0;

    TPRAccess tpr_access_type = TPR_ACCESS_READ;

    X86CPUTopoInfo topo_info = {};
    // Bit per CpuTopologyLevel the machine's topology uses.
    uint64_t avail_cpu_topo = 0;
} CPUX86State;

typedef CPUX86State CPUArchState;

static_assert(std::is_standard_layout_v<CPUX86State>);
// Reset clears [0, end_reset_fields); INIT keeps [fpstt, system_time_msr).
static_assert(offsetof(CPUX86State, regs) == 0);
static_assert(offsetof(CPUX86State, fpstt) < offsetof(CPUX86State, system_time_msr));
static_assert(offsetof(CPUX86State, virt_ssbd) < offsetof(CPUX86State, system_time_msr));
static_assert(offsetof(CPUX86State, msr_pkg_energy_status) <
              offsetof(CPUX86State, end_reset_fields));
static_assert(offsetof(CPUX86State, end_reset_fields) < offsetof(CPUX86State, cpuid_level_func7));

typedef struct X86CPUMwait {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
} X86CPUMwait;

typedef struct DeviceState DeviceState;

// The vCPU record is the parent until the CPU object type replaces it.
typedef struct X86CPU {
    CPUState parent_obj = {};
    // The engine's words, reached by translated code below env.
    CPUNegativeOffsetState neg = {};
    CPUX86State env = {};

    bool eflags_in_tcg = false;
    void *vmsentry = nullptr;
    uint64_t ucode_rev = 0;

    uint32_t hyperv_spinlock_attempts = 0;
    char *hyperv_vendor = nullptr;
    bool hyperv_synic_kvm_only = false;
    uint64_t hyperv_features = 0;
    bool hyperv_passthrough = false;
    int hyperv_no_nonarch_cs = 0;
    char hyperv_vendor_id[13] = {};
    char hyperv_interface_id[13] = {};
    uint32_t hyperv_limits[3] = {};
    bool hyperv_enforce_cpuid = false;
    uint32_t hyperv_ver_id_build = 0;
    uint16_t hyperv_ver_id_major = 0;
    uint16_t hyperv_ver_id_minor = 0;
    uint32_t hyperv_ver_id_sp = 0;
    uint8_t hyperv_ver_id_sb = 0;
    uint32_t hyperv_ver_id_sn = 0;

    bool check_cpuid = false;
    bool enforce_cpuid = false;
    bool force_features = false;
    bool expose_kvm = false;
    bool expose_tcg = false;
    bool migratable = false;
    bool migrate_smi_count = false;
    uint32_t apic_id = 0;
    bool vmware_cpuid_freq = false;
    bool cache_info_passthrough = false;
    X86CPUMwait mwait = {};
    FeatureWordArray filtered_features = {};
    FeatureWordArray forced_on_features = {};
    bool enable_pmu = false;
    uint64_t lbr_fmt = 0;
    bool enable_lmce = false;
    bool enable_l3_cache = false;
    bool l1_cache_per_core = false;
    bool legacy_cache = false;
    bool consistent_cache = false;
    bool legacy_multi_node = false;
    bool enable_cpuid_0xb = false;
    bool force_cpuid_0x1f = false;
    bool vendor_cpuid_only = false;
    bool vendor_cpuid_only_v2 = false;
    bool amd_topoext_features_only = false;
    bool fill_mtrr_mask = false;
    bool host_phys_bits = false;
    uint8_t host_phys_bits_limit = 0;
    bool kvm_pv_enforce_cpuid = false;
    bool arch_cap_always_on = false;
    bool pdcm_on_even_without_pmu = false;
    uint32_t phys_bits = 0;
    uint32_t guest_phys_bits = 0;
    DeviceState *apic_state = nullptr;
    MemoryRegion *cpu_as_root = nullptr;
    MemoryRegion *cpu_as_mem = nullptr;
    MemoryRegion *smram = nullptr;
    Notifier machine_done = {};
    int32_t node_id = 0;
    int32_t socket_id = 0;
    int32_t die_id = 0;
    int32_t module_id = 0;
    int32_t core_id = 0;
    int32_t thread_id = 0;
    int32_t hv_max_vps = 0;
} X86CPU;

typedef X86CPU ArchCPU;

static_assert(std::is_standard_layout_v<X86CPU>);
static_assert(offsetof(X86CPU, parent_obj) == 0);
// Translated code addresses the engine's words at negative offsets from env.
static_assert(offsetof(X86CPU, neg) + sizeof(CPUNegativeOffsetState) == offsetof(X86CPU, env));

static inline X86CPU *env_archcpu(CPUX86State *env)
{
    return container_of(env, X86CPU, env);
}

static inline const X86CPU *env_archcpu(const CPUX86State *env)
{
    return container_of(env, X86CPU, env);
}

static inline CPUState *env_cpu(CPUX86State *env)
{
    return &env_archcpu(env)->parent_obj;
}

static inline X86CPU *X86_CPU(CPUState *cs)
{
    return container_of(cs, X86CPU, parent_obj);
}

// ---- The hidden-flag rule and the EFLAGS split ------------------------------

// HF_ADDSEG_MASK for HFLAGS (whose CS32 bit is current): real mode,
// virtual-8086 mode and a 16-bit CS always add segment bases; otherwise they
// are added when DS, ES or SS has a non-zero base.
static inline uint32_t x86_addseg_hflag(const CPUX86State *env, uint32_t hflags)
{
    if (!(env->cr[0] & CR0_PE_MASK) || (env->eflags & VM_MASK) || !(hflags & HF_CS32_MASK)) {
        return HF_ADDSEG_MASK;
    }
    return (env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base) ? HF_ADDSEG_MASK
                                                                                : 0;
}

// Recomputes the derived bits of hflags from CR0, CR4, EFER, EFLAGS and the
// CS, SS, DS and ES caches; the other bits are kept.  The caches keyed on
// the bits blocks may leave out of their key are dropped as after a change
// of them (x86_hflags_key_bits_changed).
void x86_update_hflags(CPUX86State *env);
// After a write of env->hflags that was OLD_HFLAGS: a change of a bit that
// blocks may leave out of their key (TB_FLAGS_REUSE_MASK) empties the vCPU's
// jump cache, whose entries and exits' inline caches were filled under the
// old value.
void x86_hflags_key_bits_changed(CPUX86State *env, uint32_t old_hflags);

// EFLAGS as a reader outside translated code sees it: while translated code
// owns the flags, the stored bits with DF and the lazily kept arithmetic
// flags put back in.
target_ulong cpu_compute_eflags(const CPUX86State *env);
// Entering translated code: the arithmetic flags move to cc_src (kind
// CC_OP_EFLAGS) and DF to df; leaving: they are recombined into eflags.
void x86_cpu_eflags_enter_tcg(X86CPU *cpu);
void x86_cpu_eflags_leave_tcg(X86CPU *cpu);

// The arithmetic flags computed from the lazy condition-code state.
uint32_t cpu_cc_compute_all(const CPUX86State *env);

// ---- Feature-word table -----------------------------------------------------

typedef enum FeatureWordType {
    CPUID_FEATURE_WORD = 0,
    MSR_FEATURE_WORD = 1,
} FeatureWordType;

typedef struct FeatureWordCPUID {
    uint32_t eax = 0;
    bool needs_ecx = false;
    uint32_t ecx = 0;
    // Register in encoding order: R_EAX, R_ECX, R_EDX, R_EBX.
    int reg = 0;
} FeatureWordCPUID;

typedef struct FeatureWordMSR {
    uint32_t index = 0;
} FeatureWordMSR;

typedef struct FeatureWordInfo {
    FeatureWordType type = CPUID_FEATURE_WORD;
    // One name per bit; a name may stand for several bits of the word.
    const char *feat_names[64] = {};
    FeatureWordCPUID cpuid = {};
    FeatureWordMSR msr = {};
    uint64_t tcg_features = 0;
    uint64_t unmigratable_flags = 0;
    uint64_t migratable_flags = 0;
    uint64_t no_autoenable_flags = 0;
} FeatureWordInfo;

extern const FeatureWordInfo feature_word_info[FEATURE_WORDS];

// The bits of word F that NAME stands for, 0 when it names none; a constant
// expression when F and NAME are.
constexpr uint64_t feature_word_name_mask(const FeatureWordInfo &f, std::string_view name)
{
    uint64_t mask = 0;
    for (int b = 0; b < 64; b++) {
        if (f.feat_names[b] && f.feat_names[b] == name) {
            mask |= 1ULL << b;
        }
    }
    return mask;
}

// Calls FN(name) for every named bit of the feature words, in word and bit
// order; a name that stands for several bits comes once per bit.
template <typename Fn> void x86_cpu_for_each_feature_name(Fn &&fn)
{
    for (const FeatureWordInfo &f : feature_word_info) {
        for (const char *name : f.feat_names) {
            if (name) {
                fn(name);
            }
        }
    }
}

typedef struct FeatureMask {
    FeatureWord index = FEAT_1_EDX;
    uint64_t mask = 0;
} FeatureMask;

typedef struct FeatureDep {
    FeatureMask from = {};
    FeatureMask to = {};
} FeatureDep;

extern const FeatureDep feature_dependencies[39];

// Feature bits named by the code.
#define CPUID_FP87 (1U << 0)
#define CPUID_VME (1U << 1)
#define CPUID_PSE (1U << 3)
#define CPUID_PAE (1U << 6)
#define CPUID_MCE (1U << 7)
#define CPUID_APIC (1U << 9)
#define CPUID_MCA (1U << 14)
#define CPUID_PSE36 (1U << 17)
#define CPUID_HT (1U << 28)
#define CPUID_SSE (1U << 25)

#define CPUID_EXT_PDCM (1U << 15)
#define CPUID_EXT_MONITOR (1U << 3)
#define CPUID_EXT_VMX (1U << 5)
#define CPUID_EXT_X2APIC (1U << 21)
#define CPUID_EXT_XSAVE (1U << 26)
#define CPUID_EXT_OSXSAVE (1U << 27)
#define CPUID_EXT_HYPERVISOR (1U << 31)

#define CPUID_7_0_EBX_SGX (1U << 2)
#define CPUID_7_0_EBX_MPX (1U << 14)
#define CPUID_7_0_EBX_SMAP (1U << 20)
#define CPUID_7_0_EBX_INTEL_PT (1U << 25)
#define CPUID_7_0_ECX_UMIP (1U << 2)
#define CPUID_7_0_ECX_PKU (1U << 3)
#define CPUID_7_0_ECX_OSPKE (1U << 4)
#define CPUID_7_0_ECX_CET_SHSTK (1U << 7)
#define CPUID_7_0_ECX_LA57 (1U << 16)
#define CPUID_7_0_ECX_SGX_LC (1U << 30)
#define CPUID_7_0_ECX_PKS (1U << 31)
#define CPUID_7_0_EDX_ARCH_LBR (1U << 19)
#define CPUID_7_0_EDX_CET_IBT (1U << 20)
#define CPUID_7_0_EDX_ARCH_CAPABILITIES (1U << 29)
#define CPUID_7_1_EAX_LAM (1U << 26)
#define CPUID_7_1_EDX_AVX10 (1U << 19)
#define CPUID_7_1_EDX_APXF (1U << 21)
#define CPUID_XSAVE_XSAVES (1U << 3)
#define CPUID_EXT2_SYSCALL (1U << 11)
#define CPUID_EXT2_LM (1U << 29)
#define CPUID_EXT3_CMP_LEG (1U << 1)
#define CPUID_EXT3_SVM (1U << 2)
#define CPUID_EXT3_TOPOEXT (1U << 22)
#define CPUID_8000_0007_EDX_INVTSC (1U << 8)

#define CPUID_VENDOR_INTEL "GenuineIntel"
#define CPUID_VENDOR_AMD "AuthenticAMD"
#define CPUID_VENDOR_VIA "CentaurHauls"
#define CPUID_VENDOR_ZHAOXIN "  Shanghai  "

// Which CPUID word, if any, a leaf, subleaf and register report.
bool is_feature_word_cpuid(uint32_t feature, uint32_t index, int reg);
// "CPUID[eax=01h].ECX", "CPUID[eax=07h,ecx=00h].EBX" or "MSR(10Ah)".
char *feature_word_description(const FeatureWordInfo *f);
void x86_cpu_vendor_words2str(char *dst, uint32_t vendor1, uint32_t vendor2, uint32_t vendor3);
void host_cpuid(uint32_t function, uint32_t count, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                uint32_t *edx);

// ---- XSAVE components ---------------------------------------------------------

typedef struct ExtSaveArea {
    FeatureMask features[2] = {};
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t ecx = 0;
} ExtSaveArea;

#define XSAVE_STATE_AREA_COUNT 20
extern ExtSaveArea x86_ext_save_areas[XSAVE_STATE_AREA_COUNT];
// The XCR0 and XSS components the JIT can save.
#define CPUID_XSTATE_XCR0_MASK 0xe02ffULL
#define CPUID_XSTATE_XSS_MASK 0x9800ULL
#define TCG_XSAVE_COMPONENTS                                                                       \
    (XSTATE_FP_MASK | XSTATE_SSE_MASK | XSTATE_YMM_MASK | XSTATE_BNDREGS_MASK |                    \
     XSTATE_BNDCSR_MASK | (1ULL << 9) | XSTATE_APX_MASK)

uint32_t xsave_area_size(uint64_t mask, bool compacted);

// ---- Models -----------------------------------------------------------------

typedef int32_t X86CPUVersion;
#define CPU_VERSION_LATEST -1
#define CPU_VERSION_AUTO -2

typedef struct PropValue {
    const char *prop = nullptr;
    const char *value = nullptr;
} PropValue;

typedef struct X86CPUVersionDefinition {
    X86CPUVersion version = 0;
    const char *alias = nullptr;
    const char *note = nullptr;
    const PropValue *props = nullptr;
    const CPUCaches *cache_info = nullptr;
} X86CPUVersionDefinition;

typedef struct X86CPUDefinition {
    const char *name = nullptr;
    uint32_t level = 0;
    uint32_t xlevel = 0;
    const char *vendor = nullptr;
    int32_t family = 0;
    int32_t model = 0;
    int32_t stepping = 0;
    uint8_t avx10_version = 0;
    bool cpuid_0x1f = false;
    FeatureWordArray features = {};
    const char *model_id = nullptr;
    const CPUCaches *cache_info = nullptr;
    const X86CPUVersionDefinition *versions = nullptr;
    const char *deprecation_note = nullptr;
} X86CPUDefinition;

typedef struct X86CPUModel {
    const X86CPUDefinition *cpudef = nullptr;
    X86CPUVersion version = 0;
    const char *note = nullptr;
    bool is_alias = false;
} X86CPUModel;

extern const X86CPUDefinition builtin_x86_defs[1];
extern const CPUCaches xp_p4_cache_info;
extern const CPUCaches legacy_intel_cache_info;
extern const CPUCaches legacy_amd_cache_info;
// The Intel set leaf 2 reports with enable_legacy_cpuid2_cache.
extern const CPUCaches legacy_intel_cpuid2_cache_info;

void x86_cpu_set_default_version(X86CPUVersion version);
X86CPUVersion x86_cpu_model_resolve_version(const X86CPUModel *model);
const CPUCaches *x86_cpu_get_versioned_cache_info(const X86CPUModel *model);
// Applies the property settings of every version up to the chosen one.
void x86_cpu_apply_version_props(X86CPU *cpu, const X86CPUModel *model);

// The class record of the x86 CPU types.  The object types copy theirs
// from the model table; a CPU record made without the object model points
// at the table's entry, so the record carries the type name it stands for.
typedef struct X86CPUClass {
    CPUClass parent_class = {};
    const char *type_name = nullptr;
    const X86CPUModel *model = nullptr;
    bool max_features = false;
    bool host_cpuid_required = false;
    int32_t ordering = 0;
    bool migration_safe = false;
    bool static_model = false;
    const char *model_description = nullptr;
} X86CPUClass;

static inline const X86CPUClass *X86_CPU_GET_CLASS(const X86CPU *cpu)
{
    return container_of(cpu->parent_obj.cc, const X86CPUClass, parent_class);
}

// Model name of the type ("xp-p4-v1" for "xp-p4-v1-i386-cpu").
#define X86_CPU_TYPE_SUFFIX "-i386-cpu"
// The abstract type every x86 model derives from.
#define TYPE_X86_CPU "i386-cpu"
// Checked casts from the object model's records to the x86 ones.
static inline X86CPU *x86_cpu_of(Object *obj)
{
    return X86_CPU(CPU(obj));
}
static inline X86CPUClass *x86_cpu_class_of(ObjectClass *oc)
{
    return reinterpret_cast<X86CPUClass *>(OBJECT_CLASS_CHECK(CPUClass, oc, TYPE_X86_CPU));
}
#define X86_CPU_TYPE_NAME(name) (name X86_CPU_TYPE_SUFFIX)
X86CPUClass *x86_cpu_class_by_name(const char *cpu_model);
// The classes of the model table, which the object types are made from.
const X86CPUClass *x86_cpu_model_table(size_t *count);
// The generic vCPU hooks every x86 class has.
const CPUClass &x86_cpu_class_hooks(void);
// For an alias type, the versioned model it stands for; null otherwise.
char *x86_cpu_class_get_alias_of(const X86CPUClass *cc);
// "-cpu help": the models in listing order (by ordering, then name) and
// the recognized CPUID flag names.
void x86_cpu_list(void);
int x86_cpu_list_compare(gconstpointer a, gconstpointer b);

// ---- Properties of the feature words and the model identity -------------------

// The "+feature" and "-feature" lists that the CPU options fill.
extern GList *plus_features;
extern GList *minus_features;
// The CPU class's parse_features hook for the "-cpu" text after the model
// name, read once per process: "+name" and "-name" to the lists, the other
// items to global properties of TYPENAME_.  A bad item fails with the items
// before it registered.
void x86_cpu_parse_featurestr(const char *typename_, char *features, Error **errp);

// A boolean property per feature name (aliases included): reading is true
// when every bit of the name is set.
bool x86_cpu_get_bit_prop(X86CPU *cpu, const char *name, bool *value, Error **errp);
bool x86_cpu_set_bit_prop(X86CPU *cpu, const char *name, bool value, Error **errp);
// Applies a property given as text: a feature name or one of the identity
// and switch properties below.
bool x86_cpu_parse_prop(X86CPU *cpu, const char *name, const char *value, Error **errp);
void x86_cpu_apply_props(X86CPU *cpu, const PropValue *props);

uint64_t x86_cpuid_version_get_family(const X86CPU *cpu);
bool x86_cpuid_version_set_family(X86CPU *cpu, uint64_t value, Error **errp);
uint64_t x86_cpuid_version_get_model(const X86CPU *cpu);
bool x86_cpuid_version_set_model(X86CPU *cpu, uint64_t value, Error **errp);
uint64_t x86_cpuid_version_get_stepping(const X86CPU *cpu);
bool x86_cpuid_version_set_stepping(X86CPU *cpu, uint64_t value, Error **errp);
char *x86_cpuid_get_vendor(const X86CPU *cpu);
bool x86_cpuid_set_vendor(X86CPU *cpu, const char *value, Error **errp);
char *x86_cpuid_get_model_id(const X86CPU *cpu);
void x86_cpuid_set_model_id(X86CPU *cpu, const char *model_id);
int64_t x86_cpuid_get_tsc_freq(const X86CPU *cpu);
bool x86_cpuid_set_tsc_freq(X86CPU *cpu, int64_t value, Error **errp);
bool x86_cpu_set_avx10_version(X86CPU *cpu, uint8_t value, Error **errp);
// The names of the bits of FEATURES, word by word ("unavailable-features").
void x86_cpu_list_feature_names(const FeatureWordArray features, GSList **list);

// ---- Expansion and filtering ----------------------------------------------------

bool x86_cpu_expand_features(X86CPU *cpu, Error **errp);
bool x86_cpu_filter_features(X86CPU *cpu, bool verbose);
void mark_unavailable_features(X86CPU *cpu, FeatureWord w, uint64_t mask,
                               const char *verbose_prefix);
void mark_forced_on_features(X86CPU *cpu, FeatureWord w, uint64_t mask, const char *verbose_prefix);
uint64_t x86_cpu_get_supported_feature_word(X86CPU *cpu, FeatureWord w);
void x86_cpu_adjust_feat_level(X86CPU *cpu, FeatureWord w);
int cpu_x86_virtual_addr_width(const CPUX86State *env);

// ---- Topology -------------------------------------------------------------------

// Bits of an APIC-ID field for COUNT units: 0 for one, else bits of count-1.
unsigned apicid_bitwidth_for_count(unsigned count);
unsigned apicid_smt_width(const X86CPUTopoInfo *topo);
unsigned apicid_core_width(const X86CPUTopoInfo *topo);
unsigned apicid_module_width(const X86CPUTopoInfo *topo);
unsigned apicid_die_width(const X86CPUTopoInfo *topo);
unsigned apicid_pkg_offset(const X86CPUTopoInfo *topo);

// ---- CPUID --------------------------------------------------------------------

void cpu_x86_cpuid(CPUX86State *env, uint32_t index, uint32_t count, uint32_t *eax, uint32_t *ebx,
                   uint32_t *ecx, uint32_t *edx);
uint8_t cpuid2_cache_descriptor(const CPUCacheInfo *cache, bool *unmatched);
void encode_cache_cpuid4(const CPUCacheInfo *cache, const X86CPUTopoInfo *topo, uint32_t *eax,
                         uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
void encode_cache_cpuid8000001d(const CPUCacheInfo *cache, const X86CPUTopoInfo *topo,
                                uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
uint32_t encode_cache_cpuid80000005(const CPUCacheInfo *cache);
void encode_cache_cpuid80000006(const CPUCacheInfo *l2, const CPUCacheInfo *l3, uint32_t *ecx,
                                uint32_t *edx);
