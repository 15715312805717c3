// DXBC container and SM4/SM5 token program checks.  Every read is bounds
// checked against the container; the program cursor advances by each
// instruction's own length and never past the program's end.
#include "compat/d3d/dxbc-validate.h"
#include "compat/d3d/sm4-tokens.h"
#include "util/dxbc.h"

#include <string.h>

#include <algorithm>
#include <unordered_set>

namespace zuvo_d3d
{

const char *dxbc_reason_name(DxbcReason reason)
{
    switch (reason) {
#define R(x)                                                                                       \
    case DxbcReason::x:                                                                            \
        return #x;
        R(OK)
        R(TOO_SMALL)
        R(BAD_MAGIC)
        R(BAD_CHECKSUM)
        R(BAD_VERSION)
        R(BAD_TOTAL_SIZE)
        R(BAD_CHUNK_OFFSET)
        R(BAD_CHUNK)
        R(BAD_SIGNATURE)
        R(NO_PROGRAM)
        R(BAD_PROGRAM_HEADER)
        R(PROGRAM_TYPE)
        R(BAD_LENGTH)
        R(UNSUPPORTED_OPCODE)
        R(UNSUPPORTED_FEATURE)
        R(BAD_OPERAND)
        R(BAD_INDEX_DIMENSION)
        R(BAD_RELATIVE)
        R(INDEX_OUT_OF_RANGE)
        R(EMPTY_MASK)
        R(UNDECLARED)
        R(BAD_DECLARATION)
        R(CONTROL_FLOW)
        R(BAD_STREAM_OUTPUT)
        R(INVALID_SPIRV)
        R(COMPILE_FAILED)
#undef R
    }
    return "?";
}

namespace
{

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

// ---- checksum -------------------------------------------------------------

void dxbc_checksum(const uint8_t *data, size_t size, uint8_t out[16])
{
    zuvo_dxbc::checksum(data, size, out);
}

namespace
{

// ---- the token program ----------------------------------------------------

constexpr uint32_t tag(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

using namespace sm4;

constexpr uint8_t stage_bit(ShaderStage s)
{
    return uint8_t(1u << unsigned(s));
}
constexpr uint8_t PS = stage_bit(ShaderStage::pixel), VS = stage_bit(ShaderStage::vertex),
                  GS = stage_bit(ShaderStage::geometry), CS = stage_bit(ShaderStage::compute),
                  HS = stage_bit(ShaderStage::hull), DS = stage_bit(ShaderStage::domain);
constexpr uint8_t TESS = HS | DS, GRAPHICS = PS | VS | GS, ALL = GRAPHICS | CS | TESS;

// What an instruction's operands are, one letter each:
//   d  destination register           s  source register or immediate
//   r  typed view read by ld (t#)     t  typed texture sampled (t#)
//   M  multisampled texture (t#)      q  typed texture queried (t#)
//   m  sampler (s#)                   n  stream (m#)
//   u  typed UAV written (u#)         U  typed UAV read (u#)
//   a  raw source: t#, u# or g#       A  structured source: t#, u# or g#
//   w  raw destination: u# or g#      W  structured destination: u# or g#
//   x  atomic destination: u# or g#   c  32-bit immediate (case)
//   e  destination of one component   N  null destination (the compiler
//                                        has no high half of imul)
//   C  the counter of a structured UAV declared with one (u#)
// Declarations, customdata and control flow are handled by their opcode.
struct OpRow {
    uint16_t opcode;
    const char *name;
    const char *operands;
    uint8_t stages;
    uint8_t min_major; // 4 or 5
};

const OpRow op_rows[] = {
    {OP_ADD, "add", "dss", ALL, 4},
    {OP_AND, "and", "dss", ALL, 4},
    {OP_BREAK, "break", "", ALL, 4},
    {OP_BREAKC, "breakc", "s", ALL, 4},
    {OP_CASE, "case", "c", ALL, 4},
    {OP_CONTINUEC, "continuec", "s", ALL, 4},
    {OP_CUT, "cut", "", GS, 4},
    {OP_DEFAULT, "default", "", ALL, 4},
    {OP_DERIV_RTX, "deriv_rtx", "ds", PS, 4},
    {OP_DERIV_RTY, "deriv_rty", "ds", PS, 4},
    {OP_DISCARD, "discard", "s", PS, 4},
    {OP_DIV, "div", "dss", ALL, 4},
    {OP_DP2, "dp2", "dss", ALL, 4},
    {OP_DP3, "dp3", "dss", ALL, 4},
    {OP_DP4, "dp4", "dss", ALL, 4},
    {OP_ELSE, "else", "", ALL, 4},
    {OP_EMIT, "emit", "", GS, 4},
    {OP_ENDIF, "endif", "", ALL, 4},
    {OP_ENDLOOP, "endloop", "", ALL, 4},
    {OP_ENDSWITCH, "endswitch", "", ALL, 4},
    {OP_EQ, "eq", "dss", ALL, 4},
    {OP_EXP, "exp", "ds", ALL, 4},
    {OP_FRC, "frc", "ds", ALL, 4},
    {OP_FTOI, "ftoi", "ds", ALL, 4},
    {OP_FTOU, "ftou", "ds", ALL, 4},
    {OP_GE, "ge", "dss", ALL, 4},
    {OP_IADD, "iadd", "dss", ALL, 4},
    {OP_IF, "if", "s", ALL, 4},
    {OP_IEQ, "ieq", "dss", ALL, 4},
    {OP_IGE, "ige", "dss", ALL, 4},
    {OP_ILT, "ilt", "dss", ALL, 4},
    {OP_IMAD, "imad", "dsss", ALL, 4},
    {OP_IMAX, "imax", "dss", ALL, 4},
    {OP_IMIN, "imin", "dss", ALL, 4},
    {OP_IMUL, "imul", "Ndss", ALL, 4},
    {OP_INE, "ine", "dss", ALL, 4},
    {OP_INEG, "ineg", "ds", ALL, 4},
    {OP_ISHL, "ishl", "dss", ALL, 4},
    {OP_ISHR, "ishr", "dss", ALL, 4},
    {OP_ITOF, "itof", "ds", ALL, 4},
    {OP_LD, "ld", "dsr", ALL, 4},
    {OP_LD_MS, "ld_ms", "dsMs", ALL, 4},
    {OP_LOG, "log", "ds", ALL, 4},
    {OP_LOOP, "loop", "", ALL, 4},
    {OP_LT, "lt", "dss", ALL, 4},
    {OP_MAD, "mad", "dsss", ALL, 4},
    {OP_MIN, "min", "dss", ALL, 4},
    {OP_MAX, "max", "dss", ALL, 4},
    {OP_MOV, "mov", "ds", ALL, 4},
    {OP_MOVC, "movc", "dsss", ALL, 4},
    {OP_MUL, "mul", "dss", ALL, 4},
    {OP_NE, "ne", "dss", ALL, 4},
    {OP_NOP, "nop", "", ALL, 4},
    {OP_NOT, "not", "ds", ALL, 4},
    {OP_OR, "or", "dss", ALL, 4},
    {OP_RESINFO, "resinfo", "dsq", ALL, 4},
    {OP_RET, "ret", "", ALL, 4},
    {OP_ROUND_NE, "round_ne", "ds", ALL, 4},
    {OP_ROUND_NI, "round_ni", "ds", ALL, 4},
    {OP_ROUND_PI, "round_pi", "ds", ALL, 4},
    {OP_ROUND_Z, "round_z", "ds", ALL, 4},
    {OP_RSQ, "rsq", "ds", ALL, 4},
    {OP_SAMPLE, "sample", "dstm", PS, 4},
    {OP_SAMPLE_C, "sample_c", "estms", PS, 4},
    {OP_SAMPLE_C_LZ, "sample_c_lz", "estms", ALL, 4},
    {OP_SAMPLE_L, "sample_l", "dstms", ALL, 4},
    {OP_SAMPLE_D, "sample_d", "dstmss", ALL, 4},
    {OP_SAMPLE_B, "sample_b", "dstms", PS, 4},
    {OP_SQRT, "sqrt", "ds", ALL, 4},
    {OP_SWITCH, "switch", "s", ALL, 4},
    {OP_SINCOS, "sincos", "dds", ALL, 4},
    {OP_UDIV, "udiv", "ddss", ALL, 4},
    {OP_ULT, "ult", "dss", ALL, 4},
    {OP_UGE, "uge", "dss", ALL, 4},
    {OP_UMAX, "umax", "dss", ALL, 4},
    {OP_UMIN, "umin", "dss", ALL, 4},
    {OP_USHR, "ushr", "dss", ALL, 4},
    {OP_UTOF, "utof", "ds", ALL, 4},
    {OP_XOR, "xor", "dss", ALL, 4},
    {OP_EMIT_STREAM, "emit_stream", "n", GS, 5},
    {OP_CUT_STREAM, "cut_stream", "n", GS, 5},
    {OP_RCP, "rcp", "ds", ALL, 5},
    {OP_F32TOF16, "f32tof16", "ds", ALL, 5},
    {OP_F16TOF32, "f16tof32", "ds", ALL, 5},
    {OP_COUNTBITS, "countbits", "ds", ALL, 5},
    {OP_FIRSTBIT_LO, "firstbit_lo", "ds", ALL, 5},
    {OP_UBFE, "ubfe", "dsss", ALL, 5},
    {OP_IBFE, "ibfe", "dsss", ALL, 5},
    {OP_BFI, "bfi", "dssss", ALL, 5},
    {OP_BFREV, "bfrev", "ds", ALL, 5},
    {OP_LD_UAV_TYPED, "ld_uav_typed", "dsU", PS | CS, 5},
    {OP_STORE_UAV_TYPED, "store_uav_typed", "uss", PS | CS, 5},
    {OP_LD_RAW, "ld_raw", "dsa", ALL, 5},
    {OP_STORE_RAW, "store_raw", "wss", PS | CS, 5},
    {OP_LD_STRUCTURED, "ld_structured", "dssA", ALL, 5},
    {OP_STORE_STRUCTURED, "store_structured", "Wsss", PS | CS, 5},
    {OP_ATOMIC_AND, "atomic_and", "xss", PS | CS, 5},
    {170, "atomic_or", "xss", PS | CS, 5},
    {171, "atomic_xor", "xss", PS | CS, 5},
    {OP_ATOMIC_CMP_STORE, "atomic_cmp_store", "xsss", PS | CS, 5},
    {173, "atomic_iadd", "xss", PS | CS, 5},
    {174, "atomic_imax", "xss", PS | CS, 5},
    {175, "atomic_imin", "xss", PS | CS, 5},
    {176, "atomic_umax", "xss", PS | CS, 5},
    {OP_ATOMIC_UMIN, "atomic_umin", "xss", PS | CS, 5},
    {OP_IMM_ATOMIC_ALLOC, "imm_atomic_alloc", "eC", PS | CS, 5},
    {OP_IMM_ATOMIC_CONSUME, "imm_atomic_consume", "eC", PS | CS, 5},
    {OP_IMM_ATOMIC_IADD, "imm_atomic_iadd", "exss", PS | CS, 5},
    {181, "imm_atomic_and", "exss", PS | CS, 5},
    {182, "imm_atomic_or", "exss", PS | CS, 5},
    {183, "imm_atomic_xor", "exss", PS | CS, 5},
    {OP_IMM_ATOMIC_EXCH, "imm_atomic_exch", "exss", PS | CS, 5},
    {OP_IMM_ATOMIC_CMP_EXCH, "imm_atomic_cmp_exch", "exsss", PS | CS, 5},
    {186, "imm_atomic_imax", "exss", PS | CS, 5},
    {187, "imm_atomic_imin", "exss", PS | CS, 5},
    {188, "imm_atomic_umax", "exss", PS | CS, 5},
    {OP_IMM_ATOMIC_UMIN, "imm_atomic_umin", "exss", PS | CS, 5},
    {OP_SYNC, "sync", "", CS, 5},
};

// Declarations (operands parsed by their own rules).
const OpRow dcl_rows[] = {
    {OP_CUSTOMDATA, "dcl_immediateConstantBuffer", "", ALL, 4},
    {OP_DCL_RESOURCE, "dcl_resource", "", ALL, 4},
    {OP_DCL_CONSTANT_BUFFER, "dcl_constantbuffer", "", ALL, 4},
    {OP_DCL_SAMPLER, "dcl_sampler", "", ALL, 4},
    {OP_DCL_GS_OUTPUT_PRIMITIVE_TOPOLOGY, "dcl_outputtopology", "", GS, 4},
    {OP_DCL_GS_INPUT_PRIMITIVE, "dcl_inputprimitive", "", GS, 4},
    {OP_DCL_MAX_OUTPUT_VERTEX_COUNT, "dcl_maxout", "", GS, 4},
    {OP_DCL_INPUT, "dcl_input", "", ALL, 4},
    {OP_DCL_INPUT_SGV, "dcl_input_sgv", "", VS | GS, 4},
    {OP_DCL_INPUT_SIV, "dcl_input_siv", "", VS | GS | DS, 4},
    {OP_DCL_INPUT_PS, "dcl_input_ps", "", PS, 4},
    {OP_DCL_INPUT_PS_SGV, "dcl_input_ps_sgv", "", PS, 4},
    {OP_DCL_INPUT_PS_SIV, "dcl_input_ps_siv", "", PS, 4},
    {OP_DCL_OUTPUT, "dcl_output", "", GRAPHICS | TESS, 4},
    {OP_DCL_OUTPUT_SIV, "dcl_output_siv", "", VS | GS | TESS, 4},
    {OP_DCL_TEMPS, "dcl_temps", "", ALL, 4},
    {OP_DCL_INDEXABLE_TEMP, "dcl_indexableTemp", "", ALL, 4},
    {OP_DCL_GLOBAL_FLAGS, "dcl_globalFlags", "", ALL, 4},
    {OP_DCL_STREAM, "dcl_stream", "", GS, 5},
    {OP_DCL_THREAD_GROUP, "dcl_thread_group", "", CS, 5},
    {OP_DCL_UAV_TYPED, "dcl_uav_typed", "", PS | CS, 5},
    {OP_DCL_UAV_RAW, "dcl_uav_raw", "", PS | CS, 5},
    {OP_DCL_UAV_STRUCTURED, "dcl_uav_structured", "", PS | CS, 5},
    {OP_DCL_TGSM_RAW, "dcl_tgsm_raw", "", CS, 5},
    {OP_DCL_TGSM_STRUCTURED, "dcl_tgsm_structured", "", CS, 5},
    {OP_DCL_RESOURCE_RAW, "dcl_resource_raw", "", ALL, 5},
    {OP_DCL_RESOURCE_STRUCTURED, "dcl_resource_structured", "", ALL, 5},
    {OP_DCL_GS_INSTANCE_COUNT, "dcl_gsinstances", "", GS, 5},
    {OP_DCL_INDEX_RANGE, "dcl_indexrange", "", GRAPHICS | HS, 4},
    // The hull shader's phases, each with declarations of its own.
    {OP_HS_DECLS, "hs_decls", "", HS, 5},
    {OP_HS_CONTROL_POINT_PHASE, "hs_control_point_phase", "", HS, 5},
    {OP_HS_FORK_PHASE, "hs_fork_phase", "", HS, 5},
    {OP_HS_JOIN_PHASE, "hs_join_phase", "", HS, 5},
    {OP_DCL_INPUT_CONTROL_POINT_COUNT, "dcl_input_control_point_count", "", TESS, 5},
    {OP_DCL_OUTPUT_CONTROL_POINT_COUNT, "dcl_output_control_point_count", "", HS, 5},
    {OP_DCL_TESS_DOMAIN, "dcl_tessellator_domain", "", TESS, 5},
    {OP_DCL_TESS_PARTITIONING, "dcl_tessellator_partitioning", "", HS, 5},
    {OP_DCL_TESS_OUTPUT_PRIMITIVE, "dcl_tessellator_output_primitive", "", HS, 5},
    {OP_DCL_HS_MAX_TESSFACTOR, "dcl_hs_max_tessfactor", "", HS, 5},
    {OP_DCL_HS_FORK_PHASE_INSTANCE_COUNT, "dcl_hs_fork_phase_instance_count", "", HS, 5},
    {OP_DCL_HS_JOIN_PHASE_INSTANCE_COUNT, "dcl_hs_join_phase_instance_count", "", HS, 5},
};

struct OpTable {
    const OpRow *row[256] = {};
    bool dcl[256] = {};
    OpTable()
    {
        for (const OpRow &r : op_rows) {
            row[r.opcode] = &r;
        }
        for (const OpRow &r : dcl_rows) {
            row[r.opcode] = &r;
            dcl[r.opcode] = true;
        }
    }
};
const OpTable &op_table()
{
    static const OpTable t;
    return t;
}

bool saturates(uint32_t op)
{
    switch (op) {
    case OP_ADD:
    case OP_DIV:
    case OP_DP2:
    case OP_DP3:
    case OP_DP4:
    case OP_EXP:
    case OP_FRC:
    case OP_LOG:
    case OP_MAD:
    case OP_MIN:
    case OP_MAX:
    case OP_MOV:
    case OP_MOVC:
    case OP_MUL:
    case OP_ROUND_NE:
    case OP_ROUND_NI:
    case OP_ROUND_PI:
    case OP_ROUND_Z:
    case OP_RSQ:
    case OP_SQRT:
    case OP_RCP:
    case OP_DERIV_RTX:
    case OP_DERIV_RTY:
        return true;
    }
    return false;
}

struct Fail {
    DxbcReason reason;
    uint32_t at;
};

constexpr uint32_t max_temps = 4096, max_indexable = 4096;

// Where a declaration may name a system value: the stages reading it as an
// input, the stages writing it as an output, and how many components it
// has.  The compiler maps each onto a built-in variable of that shape and
// asserts (or emits invalid SPIR-V) on any other.  Clip and cull distances
// are read by no stage: the compiler loads a pixel shader's as one number
// from the built-in array (invalid SPIR-V); the stages before the
// rasterizer write them (their elements are checked with the signature).
struct SystemValueRow {
    uint8_t input_stages, output_stages, components;
};
const SystemValueRow *system_value_row(uint32_t name)
{
    static const SystemValueRow rows[] = {
        {0, 0, 0},                  // none
        {GS | PS, VS | GS | DS, 4}, // position
        {0, VS | GS | DS, 4},       // clip distance
        {0, VS | GS | DS, 4},       // cull distance
        {PS, GS, 1},                // render target array index
        {PS, GS, 1},                // viewport array index
        {VS, 0, 1},                 // vertex id
        {PS, GS, 1},                // primitive id
        {VS, 0, 1},                 // instance id
        {PS, 0, 1},                 // is front face
        {PS, 0, 1},                 // sample index
    };
    return name < sizeof rows / sizeof rows[0] ? &rows[name] : nullptr;
}

// The tessellation factors: the token numbering has one name per factor
// (11-14 the quad's edges, 15-16 its inside, 17-19 the triangle's edges,
// 20 its inside, 21 the line's detail, 22 its density); the signature one
// code per kind.  The domain (1 isoline, 2 triangle, 3 quad) each belongs
// to.  0 for a name that is no factor.
constexpr uint32_t tess_factor_first = 11, tess_factor_last = 22;
uint32_t tess_factor_signature_code(uint32_t name)
{
    static const uint8_t codes[] = {11, 11, 11, 11, 12, 12, 13, 13, 13, 14, 15, 16};
    return name >= tess_factor_first && name <= tess_factor_last ? codes[name - tess_factor_first]
                                                                 : 0;
}
// The semantic index of a factor's element: its place among the factors
// of its kind.  The compiler picks the factor's place in the tessellator's
// levels by it, except an isoline's: those go by their names, so their
// elements may be numbered either way (density first as a compiler
// numbers them, detail first as a guest's driver declares them): -1.
int tess_factor_semantic_index(uint32_t name)
{
    static const int8_t index[] = {0, 1, 2, 3, 0, 1, 0, 1, 2, 0, -1, -1};
    return name >= tess_factor_first && name <= tess_factor_last ? index[name - tess_factor_first]
                                                                 : 0;
}
// The factors of each signature code (11 to 16).
uint32_t tess_factor_count(uint32_t code)
{
    static const uint8_t count[] = {4, 2, 3, 1, 2, 2};
    return code >= 11 && code <= 16 ? count[code - 11] : 0;
}
uint32_t tess_factor_domain(uint32_t name)
{
    return name < tess_factor_first || name > tess_factor_last ? 0
           : name <= 16                                        ? 3
           : name <= 20                                        ? 2
                                                               : 1;
}

// The state of one program walk.
struct Walker {
    const uint32_t *tok;
    uint32_t end; // program length in tokens
    ShaderStage stage;
    uint32_t major;
    DxbcProgram *out;
    const std::vector<DxbcSignatureElement> *in_sig, *out_sig, *patch_sig;

    uint32_t pos = 0;
    uint32_t ins_end = 0; // end of the current instruction
    uint32_t temps = 0;
    bool temps_declared = false;
    uint32_t input_regs = 0, output_regs = 0;            // declared, bit per register
    uint8_t input_masks[32] = {}, output_masks[32] = {}; // declared components
    // Registers holding system values and plain elements, bit per register.
    uint32_t sv_regs[2] = {}, plain_regs[2] = {}; // inputs, outputs
    bool depth_out = false, prim_in = false;
    uint8_t thread_inputs = 0; // bit per (type - T_THREAD_ID)
    bool gs_instance_in = false;
    // Hull and domain shaders.  A hull shader's program is a declarations
    // phase, then at most one control-point phase, fork phases and join
    // phases, each with declarations, temps and outputs of its own; the
    // outputs of fork and join phases are the patch constants.
    enum Phase : uint8_t { PH_NONE, PH_DECLS, PH_CONTROL, PH_FORK, PH_JOIN };
    Phase phase = PH_NONE;
    uint32_t cp_in = 0, cp_out = 0; // control points of a patch; 0 undeclared
    uint32_t tess_domain = 0, partitioning = 0, out_primitive = 0;
    bool max_tess = false;
    bool cp_id_in = false, fork_id_in = false, join_id_in = false;
    uint32_t instances = 0;                // of this fork or join phase; 0 undeclared
    uint8_t domain_mask = 0;               // vDomain components declared
    uint32_t ocp_regs = 0, patch_regs = 0; // vocp, vpc declared, bit per register
    uint8_t ocp_masks[32] = {}, patch_masks[32] = {};
    uint32_t icp_regs = 0; // vicp declared
    uint8_t icp_masks[32] = {};
    uint32_t tess_factors = 0;   // bit per factor name a phase writes
    uint32_t gs_vertices = 0;    // of the input primitive
    uint32_t gs_input_array = 0; // as the input declarations give it
    bool gs_out_topology = false, gs_max_out = false;
    uint32_t cb_size[14] = {}; // in vectors; 0 = not declared
    uint32_t icb_size = 0;
    struct Indexable {
        uint32_t reg, count;
    };
    std::vector<Indexable> indexable;
    // Input and output registers a relative index may select among: the
    // layer lowers each such read or write to plain registers.
    struct IndexRange {
        uint32_t type, first, count;
        uint8_t mask;
        uint32_t at; // the declaration's offset
    };
    std::vector<IndexRange> ranges;
    // Every register of each range declared with the range's components;
    // plain ones outside a hull shader (whose ranges hold its factors).
    bool ranges_declared(Fail *f) const
    {
        for (const IndexRange &x : ranges) {
            const bool input = x.type == T_INPUT;
            const uint32_t regs = input ? input_regs : output_regs;
            const uint8_t *masks = input ? input_masks : output_masks;
            for (uint32_t r = x.first; r < x.first + x.count; r++) {
                if (!(regs >> r & 1) || (x.mask & ~masks[r]) ||
                    (stage != ShaderStage::hull && (sv_regs[!input] >> r & 1))) {
                    *f = fail(DxbcReason::BAD_DECLARATION, x.at);
                    return false;
                }
            }
        }
        return true;
    }
    const IndexRange *range_of(uint32_t type, uint32_t reg) const
    {
        for (const IndexRange &r : ranges) {
            if (r.type == type && reg >= r.first && reg - r.first < r.count) {
                return &r;
            }
        }
        return nullptr;
    }
    uint64_t tgsm = 0;
    uint8_t srv_kind[128] = {}, uav_kind[64] = {}, tgsm_kind[64] = {};
    uint8_t streams = 0;
    bool thread_group = false;
    bool body = false;       // a non-declaration came already
    uint16_t after_jump = 0; // the instruction before was a break or ret

    enum Block : uint8_t { B_IF, B_ELSE, B_LOOP, B_SWITCH, B_CASE };
    std::vector<Block> blocks;
    // Of each open switch: its labels so far.  The compiler refuses a
    // second default or a repeated case value.
    struct Switch {
        bool has_default = false;
        std::unordered_set<uint32_t> cases;
    };
    std::vector<Switch> switches;

    Fail fail(DxbcReason r, uint32_t at) const { return {r, at}; }

    bool take(uint32_t *v)
    {
        if (pos >= ins_end) {
            return false;
        }
        *v = tok[pos++];
        return true;
    }

    // The signature has an element of register REG covering MASK with the
    // system value the declaration names (0 for a plain one).
    // EXACT: the element has just the components of MASK; SEMANTIC_INDEX
    // (unless negative): the element's semantic index.
    bool sig_has(const std::vector<DxbcSignatureElement> *sig, uint32_t reg, uint32_t mask,
                 uint32_t name, bool exact = false, int semantic_index = -1) const
    {
        for (const auto &e : *sig) {
            if (e.register_index == reg && (e.mask & mask) == mask && e.system_value == name &&
                (!exact || e.mask == mask) &&
                (semantic_index < 0 || e.semantic_index == uint32_t(semantic_index))) {
                return true;
            }
        }
        return false;
    }

    const Indexable *find_indexable(uint32_t reg) const
    {
        for (const auto &x : indexable) {
            if (x.reg == reg) {
                return &x;
            }
        }
        return nullptr;
    }

    // The index dimension each operand type has in this stage; -1 when the
    // type is not one this check accepts.
    int dims_of(uint32_t type) const
    {
        switch (type) {
        case T_TEMP:
        case T_OUTPUT:
        case T_SAMPLER:
        case T_RESOURCE:
        case T_ICB:
        case T_UAV:
        case T_TGSM:
        case T_STREAM:
            return 1;
        case T_INPUT:
            return stage == ShaderStage::geometry || stage == ShaderStage::hull ? 2
                   : stage == ShaderStage::domain                               ? -1
                                                                                : 1;
        case T_INPUT_CONTROL_POINT:
        case T_OUTPUT_CONTROL_POINT:
            return stage == ShaderStage::hull || stage == ShaderStage::domain ? 2 : -1;
        case T_INPUT_PATCH_CONSTANT:
            return stage == ShaderStage::domain ? 1 : -1;
        case T_OUTPUT_CONTROL_POINT_ID:
        case T_FORK_INSTANCE_ID:
        case T_JOIN_INSTANCE_ID:
            return stage == ShaderStage::hull ? 0 : -1;
        case T_DOMAIN_POINT:
            return stage == ShaderStage::domain ? 0 : -1;
        case T_INDEXABLE_TEMP:
        case T_CB:
            return 2;
        case T_IMM32:
        case T_NULL:
        case T_PRIMITIVE_ID:
        case T_OUTPUT_DEPTH:
        case T_THREAD_ID:
        case T_GROUP_ID:
        case T_THREAD_ID_IN_GROUP:
        case T_THREAD_INDEX_IN_GROUP:
        case T_GS_INSTANCE_ID:
            return 0;
        default:
            return -1;
        }
    }

    struct Operand {
        uint32_t type = 0;
        uint32_t comps = 0; // 0, 1 or 4
        uint32_t sel = 0;   // 0 mask, 1 swizzle, 2 select one
        uint32_t mask = 0;
        uint8_t reads = 0; // the components a source names
        int dims = 0;
        uint32_t index[3] = {};
        bool relative[3] = {};
        // The relative index is the output control point's id (not r#.c).
        bool by_control_point_id[3] = {};
        uint32_t at = 0;
    };

    // A relative index: r#.c with one immediate index, nothing more; or a
    // hull shader's output control point id (*BY_ID set).
    bool relative_index(Fail *f, bool *by_id)
    {
        uint32_t at = pos, t;
        if (!take(&t)) {
            *f = fail(DxbcReason::BAD_LENGTH, at);
            return false;
        }
        uint32_t comps = t & 3, sel = (t >> 2) & 3, type = (t >> 12) & 0xff, dims = (t >> 20) & 3;
        if (type == T_OUTPUT_CONTROL_POINT_ID && stage == ShaderStage::hull && t == 0x00016001u) {
            if (!cp_id_in) {
                *f = fail(DxbcReason::UNDECLARED, at);
                return false;
            }
            *by_id = true;
            return true;
        }
        if (type != T_TEMP || comps != 2 || sel != 2 || dims != 1 || ((t >> 22) & 7) != 0 ||
            (t & 0x80000000u) || (t & 0x7fc00000u & ~(7u << 22))) {
            *f = fail(DxbcReason::BAD_RELATIVE, at);
            return false;
        }
        uint32_t reg;
        if (!take(&reg)) {
            *f = fail(DxbcReason::BAD_LENGTH, at);
            return false;
        }
        if (reg >= temps) {
            *f = fail(DxbcReason::INDEX_OUT_OF_RANGE, at);
            return false;
        }
        return true;
    }

    // Reads one operand token with its extensions, immediates and indices.
    bool operand(Operand *o, Fail *f)
    {
        o->at = pos;
        uint32_t t;
        if (!take(&t)) {
            *f = fail(DxbcReason::BAD_LENGTH, o->at);
            return false;
        }
        uint32_t nc = t & 3;
        if (nc == 3) {
            *f = fail(DxbcReason::BAD_OPERAND, o->at);
            return false;
        }
        o->comps = nc == 2 ? 4 : nc;
        o->type = (t >> 12) & 0xff;
        o->dims = int((t >> 20) & 3);
        if (o->comps == 4) {
            o->sel = (t >> 2) & 3;
            if (o->sel == 3) {
                *f = fail(DxbcReason::BAD_OPERAND, o->at);
                return false;
            }
            o->mask = o->sel == 0 ? (t >> 4) & 0xf : 0xf;
            if (o->sel == 0) {
                o->reads = uint8_t(o->mask);
            } else if (o->sel == 1) {
                for (int c = 0; c < 4; c++) {
                    o->reads |= uint8_t(1u << ((t >> (4 + 2 * c)) & 3));
                }
            } else {
                o->reads = uint8_t(1u << ((t >> 4) & 3));
            }
        } else if (nc == 1 && (t & 0xff0u)) {
            // A one-component operand has no selection: bits 4-11 must be
            // clear. Of a register with no components (vPrim, oDepth's
            // kind, null) nothing is selected at all, and drivers leave a
            // mask there (Mesa's svga driver writes vPrim as 0xb0f0): the
            // compiler reads no bit of it, so it is taken as it is.
            *f = fail(DxbcReason::BAD_OPERAND, o->at);
            return false;
        }
        // Extended operand tokens: only source modifiers (neg, abs).
        bool ext = t & 0x80000000u;
        while (ext) {
            uint32_t e, eat = pos;
            if (!take(&e)) {
                *f = fail(DxbcReason::BAD_LENGTH, eat);
                return false;
            }
            if ((e & 0x3f) != 1 || ((e >> 6) & 0xff) > 3 || (e & 0x7fffc000u)) {
                *f = fail(DxbcReason::UNSUPPORTED_FEATURE, eat);
                return false;
            }
            ext = e & 0x80000000u;
        }
        int want = dims_of(o->type);
        if (want < 0) {
            *f = fail(DxbcReason::BAD_OPERAND, o->at);
            return false;
        }
        if (o->dims != want) {
            *f = fail(DxbcReason::BAD_INDEX_DIMENSION, o->at);
            return false;
        }
        if (o->type == T_IMM32) {
            if (o->comps == 0) {
                *f = fail(DxbcReason::BAD_OPERAND, o->at);
                return false;
            }
            for (uint32_t i = 0; i < o->comps; i++) {
                uint32_t v;
                if (!take(&v)) {
                    *f = fail(DxbcReason::BAD_LENGTH, o->at);
                    return false;
                }
            }
        }
        for (int i = 0; i < o->dims; i++) {
            uint32_t rep = (t >> (22 + 3 * i)) & 7;
            if (rep == 0 || rep == 3) {
                if (!take(&o->index[i])) {
                    *f = fail(DxbcReason::BAD_LENGTH, o->at);
                    return false;
                }
            }
            if (rep == 2 || rep == 3) {
                o->relative[i] = true;
                if (!relative_index(f, &o->by_control_point_id[i])) {
                    return false;
                }
            } else if (rep != 0) {
                *f = fail(DxbcReason::BAD_RELATIVE, o->at);
                return false;
            }
        }
        for (int i = o->dims; i < 3; i++) {
            if ((t >> (22 + 3 * i)) & 7) {
                *f = fail(DxbcReason::BAD_OPERAND, o->at);
                return false;
            }
        }
        return true;
    }

    // Relative addressing is allowed only where the compiler indexes an
    // array: the element of x#[] and cb#[], and the immediate constant
    // buffer.
    bool relative_allowed(const Operand &o) const
    {
        for (int i = 0; i < o.dims; i++) {
            if (!o.relative[i]) {
                continue;
            }
            if (o.by_control_point_id[i]) {
                // A control-point phase reads the input control point of
                // the output one it makes: only where every output point
                // has an input one.
                if (i != 0 || o.index[0] != 0 || phase != PH_CONTROL || cp_out > cp_in ||
                    (o.type != T_INPUT_CONTROL_POINT && o.type != T_INPUT)) {
                    return false;
                }
                continue;
            }
            // An input or output register of a declared index range, by
            // its last index (a geometry shader's vertex stays immediate).
            bool ok = (o.type == T_INDEXABLE_TEMP && i == 1) || (o.type == T_CB && i == 1) ||
                      (o.type == T_ICB && i == 0) ||
                      ((o.type == T_INPUT || o.type == T_OUTPUT) && i == o.dims - 1 &&
                       range_of(o.type, o.index[i]));
            if (!ok) {
                return false;
            }
        }
        return true;
    }

    // Checks a register operand's indices against the declarations.
    bool declared(const Operand &o, Fail *f) const
    {
        if (!relative_allowed(o)) {
            *f = fail(DxbcReason::BAD_RELATIVE, o.at);
            return false;
        }
        auto range = [&](bool ok) {
            if (!ok) {
                *f = fail(DxbcReason::INDEX_OUT_OF_RANGE, o.at);
            }
            return ok;
        };
        auto decl = [&](bool ok) {
            if (!ok) {
                *f = fail(DxbcReason::UNDECLARED, o.at);
            }
            return ok;
        };
        switch (o.type) {
        case T_TEMP:
            return range(o.index[0] < temps);
        case T_INPUT_CONTROL_POINT:
        case T_OUTPUT_CONTROL_POINT: {
            bool in = o.type == T_INPUT_CONTROL_POINT;
            uint32_t reg = o.index[1], regs = in ? icp_regs : ocp_regs;
            const uint8_t *masks = in ? icp_masks : ocp_masks;
            if (!o.relative[0] && !range(o.index[0] < (in ? cp_in : cp_out))) {
                return false;
            }
            return range(reg < 32) && decl(regs >> reg & 1) && decl((o.reads & ~masks[reg]) == 0);
        }
        case T_INPUT_PATCH_CONSTANT:
            return range(o.index[0] < 32) && decl(patch_regs >> o.index[0] & 1) &&
                   decl((o.reads & ~patch_masks[o.index[0]]) == 0);
        case T_OUTPUT_CONTROL_POINT_ID:
            return decl(cp_id_in);
        case T_FORK_INSTANCE_ID:
            return decl(fork_id_in);
        case T_JOIN_INSTANCE_ID:
            return decl(join_id_in);
        case T_DOMAIN_POINT:
            return decl(domain_mask != 0) && decl((o.reads & ~domain_mask) == 0);
        case T_INPUT: {
            // Every component a read names must be declared: the compiler
            // has no variable behind the others.
            uint32_t reg = o.dims == 2 ? o.index[1] : o.index[0];
            if (stage == ShaderStage::hull) {
                if (!o.relative[0] && !range(o.index[0] < cp_in)) {
                    return false;
                }
                return range(reg < 32) && decl(input_regs >> reg & 1) &&
                       decl((o.reads & ~input_masks[reg]) == 0);
            }
            if (o.dims == 2 && !range(o.index[0] < gs_vertices)) {
                return false;
            }
            // By a relative index: any register of the range, so only the
            // components all of them have.
            if (o.relative[o.dims - 1]) {
                return decl((o.reads & ~range_of(T_INPUT, reg)->mask) == 0);
            }
            return range(reg < 32) && decl(input_regs >> reg & 1) &&
                   decl((o.reads & ~input_masks[reg]) == 0);
        }
        case T_OUTPUT:
            // Outputs are only written: every component written must be
            // declared.
            if (o.relative[0]) {
                return decl((o.mask & ~range_of(T_OUTPUT, o.index[0])->mask) == 0);
            }
            return range(o.index[0] < 32) && decl(output_regs >> o.index[0] & 1) &&
                   decl((o.mask & ~output_masks[o.index[0]]) == 0);
        case T_INDEXABLE_TEMP: {
            const Indexable *x = find_indexable(o.index[0]);
            return decl(x) && range(o.index[1] < x->count);
        }
        case T_CB:
            return range(o.index[0] < 14) && decl(cb_size[o.index[0]] != 0) &&
                   range(o.index[1] < cb_size[o.index[0]]);
        case T_ICB:
            return decl(icb_size != 0) && range(o.index[0] < icb_size);
        case T_SAMPLER:
            return range(o.index[0] < 16) && decl(out->samplers >> o.index[0] & 1);
        case T_RESOURCE:
            return range(o.index[0] < 128) &&
                   decl(out->resources[o.index[0] / 64] >> (o.index[0] % 64) & 1);
        case T_UAV:
            return range(o.index[0] < 64) && decl(out->uavs >> o.index[0] & 1);
        case T_TGSM:
            return range(o.index[0] < 64) && decl(tgsm >> o.index[0] & 1);
        case T_STREAM:
            return range(o.index[0] < 4) && decl(streams >> o.index[0] & 1);
        case T_PRIMITIVE_ID:
            return decl(prim_in);
        case T_OUTPUT_DEPTH:
            return decl(depth_out);
        case T_THREAD_ID:
        case T_GROUP_ID:
        case T_THREAD_ID_IN_GROUP:
        case T_THREAD_INDEX_IN_GROUP:
            return decl(thread_inputs >> (o.type - T_THREAD_ID) & 1);
        case T_GS_INSTANCE_ID:
            return decl(gs_instance_in);
        default:
            return true;
        }
    }

    // The kind a declaration gave a view: 1-10 a typed dimension, or raw
    // or structured.
    static constexpr uint8_t K_RAW = dxbc_kind_raw, K_STRUCTURED = dxbc_kind_structured;
    uint8_t kind_of(const Operand &o) const
    {
        switch (o.type) {
        case T_RESOURCE:
            return o.index[0] < 128 ? srv_kind[o.index[0]] : 0;
        case T_UAV:
            return o.index[0] < 64 ? uav_kind[o.index[0]] : 0;
        case T_TGSM:
            return o.index[0] < 64 ? tgsm_kind[o.index[0]] : 0;
        }
        return 0;
    }

    bool role(char r, const Operand &o, Fail *f) const
    {
        // A view of another kind than the instruction needs (or none: the
        // declaration check names that).
        auto unsupported = [&](const Operand &op) {
            *f = fail(kind_of(op) ? DxbcReason::BAD_OPERAND : DxbcReason::UNDECLARED, op.at);
            return false;
        };
        auto bad = [&]() {
            *f = fail(DxbcReason::BAD_OPERAND, o.at);
            return false;
        };
        switch (r) {
        case 'd':
            if (o.type == T_NULL) {
                return o.comps == 0 || bad();
            }
            if (o.type == T_OUTPUT_DEPTH) {
                return o.comps == 1 || bad();
            }
            if (o.type != T_TEMP && o.type != T_OUTPUT && o.type != T_INDEXABLE_TEMP) {
                return bad();
            }
            if (o.comps != 4 || o.sel != 0) {
                return bad();
            }
            if (o.mask == 0) {
                *f = fail(DxbcReason::EMPTY_MASK, o.at);
                return false;
            }
            return true;
        case 's':
            switch (o.type) {
            case T_TEMP:
            case T_INPUT:
            case T_INDEXABLE_TEMP:
            case T_CB:
            case T_ICB:
                if (o.comps != 4) {
                    return bad();
                }
                break;
            case T_IMM32:
                break;
            case T_PRIMITIVE_ID:
                // One component, or none: Mesa's svga driver reads vPrim
                // as a register of no components, which the compiler
                // takes as the scalar it is.
                if (o.comps > 1) {
                    return bad();
                }
                break;
            case T_THREAD_INDEX_IN_GROUP:
            case T_GS_INSTANCE_ID:
            case T_OUTPUT_CONTROL_POINT_ID:
            case T_FORK_INSTANCE_ID:
            case T_JOIN_INSTANCE_ID:
                if (o.comps != 1) {
                    return bad();
                }
                break;
            case T_INPUT_CONTROL_POINT:
            case T_OUTPUT_CONTROL_POINT:
            case T_INPUT_PATCH_CONSTANT:
            case T_DOMAIN_POINT:
                if (o.comps != 4) {
                    return bad();
                }
                break;
            case T_THREAD_ID:
            case T_GROUP_ID:
            case T_THREAD_ID_IN_GROUP:
                if (o.comps != 4) {
                    return bad();
                }
                break;
            default:
                return bad();
            }
            // Immediates carry no mask.
            if (o.type != T_IMM32 && o.comps == 4 && o.sel == 0 && o.mask == 0) {
                *f = fail(DxbcReason::EMPTY_MASK, o.at);
                return false;
            }
            return true;
        case 'c':
            return (o.type == T_IMM32 && o.comps == 1) || bad();
        case 'N':
            return (o.type == T_NULL && o.comps == 0) || bad();
        case 'e':
            if (!role('d', o, f)) {
                return false;
            }
            return o.type == T_NULL || __builtin_popcount(o.mask) == 1 || bad();
        case 'r': // ld: a typed view, not multisampled
        case 't': // sample: a typed texture, not multisampled
        case 'M': // ld_ms: a multisampled texture
        case 'q': // resinfo: a typed texture, multisampled or not
            if (o.type != T_RESOURCE || o.comps != 4 || (o.sel == 0 && o.mask == 0) ||
                o.index[0] >= 128) {
                return bad();
            }
            {
                uint8_t k = srv_kind[o.index[0]];
                bool multisampled = k == 4 || k == 9;
                bool ok = k >= 1 && k <= 10 &&
                          (r == 'M' ? multisampled : r == 'q' || !multisampled) &&
                          (r == 'r' || k != 1);
                return ok || unsupported(o);
            }
        case 'm':
            return (o.type == T_SAMPLER && o.comps == 0) || bad();
        case 'C':
            if (o.type != T_UAV || o.comps != 0 || o.index[0] >= 64) {
                return bad();
            }
            return (out->uav_counters >> o.index[0] & 1) || bad();
        case 'n':
            return (o.type == T_STREAM && o.comps == 0) || bad();
        case 'u': // a typed UAV written
        case 'U': // a typed UAV read
            if (o.type != T_UAV || o.comps != 4 || (r == 'u' && o.sel != 0) || o.index[0] >= 64) {
                return bad();
            }
            if (o.sel == 0 && o.mask == 0) {
                *f = fail(DxbcReason::EMPTY_MASK, o.at);
                return false;
            }
            return (uav_kind[o.index[0]] >= 1 && uav_kind[o.index[0]] <= 10) || unsupported(o);
        case 'a': // raw or structured reads of t#, u# or g#
        case 'A':
            if ((o.type != T_RESOURCE && o.type != T_UAV && o.type != T_TGSM) || o.comps != 4 ||
                (o.sel == 0 && o.mask == 0) || o.index[0] >= 64 + 64 * (o.type == T_RESOURCE)) {
                return bad();
            }
            return kind_of(o) == (r == 'a' ? K_RAW : K_STRUCTURED) || unsupported(o);
        case 'w': // raw or structured writes of u# or g#
        case 'W':
        case 'x': // atomics: any u# or g#
            if ((o.type != T_UAV && o.type != T_TGSM) || o.comps != 4 || o.sel != 0 ||
                o.index[0] >= 64) {
                return bad();
            }
            if (o.mask == 0) {
                *f = fail(DxbcReason::EMPTY_MASK, o.at);
                return false;
            }
            if (r == 'x') {
                uint8_t k = kind_of(o);
                return (k != 0 && k != 4 && k != 9) || unsupported(o);
            }
            return kind_of(o) == (r == 'w' ? K_RAW : K_STRUCTURED) || unsupported(o);
        }
        return bad();
    }

    bool immediate(uint32_t *v, uint32_t at, Fail *f)
    {
        if (!take(v)) {
            *f = fail(DxbcReason::BAD_LENGTH, at);
            return false;
        }
        return true;
    }

    // An input or output declaration's register and signature.
    // INTERPOLATION: the mode a pixel shader input declaration gives.
    bool io_declaration(uint32_t op, const Operand &o, uint32_t name, uint32_t interpolation,
                        uint32_t at, Fail *f)
    {
        bool input = op >= OP_DCL_INPUT && op <= OP_DCL_INPUT_PS_SIV;
        auto bad = [&]() {
            *f = fail(DxbcReason::BAD_DECLARATION, at);
            return false;
        };
        // A tessellation factor: a patch constant of a fork or join phase,
        // one component, of the declared domain, written by one
        // declaration only.  Its signature element carries the code of its
        // kind.
        uint32_t sig_name = name;
        if (tess_factor_domain(name) && input && stage == ShaderStage::domain) {
            // Read by a domain shader: tess_input checks it.
        } else if (tess_factor_domain(name)) {
            if (input || stage != ShaderStage::hull || (phase != PH_FORK && phase != PH_JOIN) ||
                o.type != T_OUTPUT || o.comps != 4 || o.sel != 0 ||
                __builtin_popcount(o.mask) != 1 || tess_factor_domain(name) != tess_domain ||
                (tess_factors >> name & 1)) {
                return bad();
            }
            tess_factors |= 1u << name;
            sig_name = tess_factor_signature_code(name);
            if (!sig_has(out_sig, o.index[0], o.mask, sig_name, true,
                         tess_factor_semantic_index(name))) {
                *f = fail(DxbcReason::BAD_SIGNATURE, at);
                return false;
            }
        } else if (name) {
            const SystemValueRow *sv = system_value_row(name);
            uint8_t stages = sv ? (input ? sv->input_stages : sv->output_stages) : 0;
            if (!(stages & stage_bit(stage)) || o.comps != 4 || o.sel != 0 ||
                __builtin_popcount(o.mask) > sv->components) {
                return bad();
            }
            // A position written has all four components: the compiler
            // stores a whole vector into the built-in.
            if (!input && name == 1 && o.mask != 0xf) {
                return bad();
            }
            // A clip or cull distance is written to the built-in array at
            // the place its element's components give: the declaration
            // covers its element exactly.
            if ((name == 2 || name == 3) && !sig_has(out_sig, o.index[0], o.mask, name, true)) {
                *f = fail(DxbcReason::BAD_SIGNATURE, at);
                return false;
            }
        }
        // A register holding a system value holds no plain element (other
        // system values may share it): the compiler gives the register the
        // built-in's type, and loads of the plain components then
        // mismatch it.
        if (o.type == T_INPUT || o.type == T_OUTPUT) {
            uint32_t reg = o.type == T_INPUT && o.dims == 2 ? o.index[1] : o.index[0];
            if (reg < 32) {
                uint32_t &mine = name ? sv_regs[!input] : plain_regs[!input];
                uint32_t &other = name ? plain_regs[!input] : sv_regs[!input];
                if (other >> reg & 1) {
                    return bad();
                }
                mine |= 1u << reg;
            }
        }
        if (input && (stage == ShaderStage::hull || stage == ShaderStage::domain)) {
            return tess_input(o, name, at, f);
        }
        if (input) {
            switch (o.type) {
            case T_INPUT:
                break;
            case T_PRIMITIVE_ID:
                if (stage == ShaderStage::vertex || stage == ShaderStage::compute) {
                    return bad();
                }
                prim_in = true;
                return true;
            case T_THREAD_ID:
            case T_GROUP_ID:
            case T_THREAD_ID_IN_GROUP:
            case T_THREAD_INDEX_IN_GROUP:
                if (stage != ShaderStage::compute) {
                    return bad();
                }
                thread_inputs |= uint8_t(1u << (o.type - T_THREAD_ID));
                return true;
            case T_GS_INSTANCE_ID:
                if (stage != ShaderStage::geometry) {
                    return bad();
                }
                gs_instance_in = true;
                return true;
            default:
                return bad();
            }
            if (o.comps != 4 || o.sel != 0 || o.mask == 0) {
                return o.comps == 4 && o.sel == 0 ? (*f = fail(DxbcReason::EMPTY_MASK, at), false)
                                                  : bad();
            }
            uint32_t reg = o.dims == 2 ? o.index[1] : o.index[0];
            if (o.dims == 2) {
                // The vertex count is checked against the input primitive
                // once every declaration is read.
                if (o.index[0] == 0 || o.index[0] > 32 ||
                    (gs_input_array && gs_input_array != o.index[0])) {
                    return bad();
                }
                gs_input_array = o.index[0];
            }
            if (reg >= 32 || !sig_has(in_sig, reg, o.mask, name)) {
                *f = fail(DxbcReason::BAD_SIGNATURE, at);
                return false;
            }
            // Integer pixel shader inputs are not interpolated: the
            // compiler decorates them as the mode says, and only the
            // constant mode (flat) is valid for them.
            if (stage == ShaderStage::pixel && name == 0 && interpolation != 1) {
                for (const auto &e : *in_sig) {
                    if (e.register_index == reg && (e.mask & o.mask) && e.system_value == 0 &&
                        (e.component_type == 1 || e.component_type == 2)) {
                        return bad();
                    }
                }
            }
            input_regs |= 1u << reg;
            input_masks[reg] |= uint8_t(o.mask);
            return true;
        }
        if (o.type == T_OUTPUT_DEPTH) {
            if (stage != ShaderStage::pixel || o.comps != 1) {
                return bad();
            }
            depth_out = true;
            return true;
        }
        if (o.type != T_OUTPUT || o.comps != 4 || o.sel != 0) {
            return bad();
        }
        if (o.mask == 0) {
            *f = fail(DxbcReason::EMPTY_MASK, at);
            return false;
        }
        if (o.index[0] >= 32 || (!sig_has(out_sig, o.index[0], o.mask, sig_name) &&
                                 !(stage == ShaderStage::hull && phase == PH_CONTROL && !name &&
                                   control_point_position(out_sig, o.index[0], o)))) {
            *f = fail(DxbcReason::BAD_SIGNATURE, at);
            return false;
        }
        output_regs |= 1u << o.index[0];
        output_masks[o.index[0]] |= uint8_t(o.mask);
        return true;
    }

    // A control point's position, declared as a plain register: the
    // compiler reads it from the position built-in of the stage before
    // (a hull shader's inputs) or passes it as a plain value (a hull
    // shader's outputs, a domain shader's inputs); all four components.
    bool control_point_position(const std::vector<DxbcSignatureElement> *sig, uint32_t reg,
                                const Operand &o) const
    {
        return o.mask == 0xf && sig_has(sig, reg, 0xf, 1, true);
    }

    // An input declaration of a hull or domain shader.
    bool tess_input(const Operand &o, uint32_t name, uint32_t at, Fail *f)
    {
        auto bad = [&]() {
            *f = fail(DxbcReason::BAD_DECLARATION, at);
            return false;
        };
        const bool hull = stage == ShaderStage::hull;
        // A tessellation factor a domain shader reads: one component of a
        // patch constant of the declared domain, declared once, as its
        // signature element gives it.  The compiler cannot load it (the
        // layer passes it as a plain patch constant instead).
        if (name && !hull && tess_factor_domain(name)) {
            if (o.type != T_INPUT_PATCH_CONSTANT || o.comps != 4 || o.sel != 0 || o.dims != 1 ||
                o.relative[0] || __builtin_popcount(o.mask) != 1 ||
                tess_factor_domain(name) != tess_domain || (tess_factors >> name & 1)) {
                return bad();
            }
            const uint32_t reg = o.index[0];
            if (reg >= 32 || !sig_has(patch_sig, reg, o.mask, tess_factor_signature_code(name),
                                      true, tess_factor_semantic_index(name))) {
                *f = fail(DxbcReason::BAD_SIGNATURE, at);
                return false;
            }
            tess_factors |= 1u << name;
            patch_regs |= 1u << reg;
            patch_masks[reg] |= uint8_t(o.mask);
            out->tess_factors_read = true;
            return true;
        }
        // System values of control points: not measured, so not taken.
        if (name) {
            *f = fail(DxbcReason::UNSUPPORTED_FEATURE, at);
            return false;
        }
        // One component; the control point and fork instance ids also
        // declared with none, as a guest's driver declares them (the
        // compiler reads them alike).
        auto one = [&](bool ok, bool *flag, bool or_none = false) {
            if (!ok || (o.comps != 1 && !(or_none && o.comps == 0)) || *flag) {
                return bad();
            }
            *flag = true;
            return true;
        };
        switch (o.type) {
        case T_PRIMITIVE_ID:
            return one(!hull || phase != PH_DECLS, &prim_in);
        case T_OUTPUT_CONTROL_POINT_ID:
            return one(phase == PH_CONTROL, &cp_id_in, true);
        case T_FORK_INSTANCE_ID:
            return one(phase == PH_FORK, &fork_id_in, true);
        case T_JOIN_INSTANCE_ID:
            return one(phase == PH_JOIN, &join_id_in);
        case T_DOMAIN_POINT: {
            // u and v, and w on a triangle (checked again when the domain
            // is declared after it, as a guest's driver may).
            uint8_t may = tess_domain == 2 || !tess_domain ? 0x7 : 0x3;
            if (hull || o.comps != 4 || o.sel != 0 || (o.mask & ~may)) {
                return bad();
            }
            if (o.mask == 0) {
                *f = fail(DxbcReason::EMPTY_MASK, at);
                return false;
            }
            domain_mask |= uint8_t(o.mask);
            return true;
        }
        case T_INPUT:
        case T_INPUT_CONTROL_POINT:
        case T_OUTPUT_CONTROL_POINT:
        case T_INPUT_PATCH_CONSTANT:
            break;
        default:
            return bad();
        }
        if (o.comps != 4 || o.sel != 0) {
            return bad();
        }
        if (o.mask == 0) {
            *f = fail(DxbcReason::EMPTY_MASK, at);
            return false;
        }
        // The arrays of control points have the declared count; v# only in
        // the control-point phase, the output points only after it.
        uint32_t reg = o.dims == 2 ? o.index[1] : o.index[0];
        const std::vector<DxbcSignatureElement> *sig = in_sig;
        uint32_t *regs = &icp_regs;
        uint8_t *masks = icp_masks;
        switch (o.type) {
        case T_INPUT:
            if (phase != PH_CONTROL || o.index[0] != cp_in) {
                return bad();
            }
            regs = &input_regs, masks = input_masks;
            break;
        case T_INPUT_CONTROL_POINT:
            if ((hull && phase == PH_DECLS) || o.index[0] != cp_in || !cp_in) {
                return bad();
            }
            break;
        case T_OUTPUT_CONTROL_POINT:
            if (!hull || (phase != PH_FORK && phase != PH_JOIN) || o.index[0] != cp_out) {
                return bad();
            }
            sig = &out->outputs, regs = &ocp_regs, masks = ocp_masks;
            break;
        default: // T_INPUT_PATCH_CONSTANT
            sig = patch_sig, regs = &patch_regs, masks = patch_masks;
            break;
        }
        if (reg >= 32 || (!sig_has(sig, reg, o.mask, 0) && !control_point_position(sig, reg, o))) {
            *f = fail(DxbcReason::BAD_SIGNATURE, at);
            return false;
        }
        *regs |= 1u << reg;
        masks[reg] |= uint8_t(o.mask);
        return true;
    }

    bool declaration(uint32_t op, uint32_t opcode_token, uint32_t at, Fail *f)
    {
        auto bad = [&]() {
            *f = fail(DxbcReason::BAD_DECLARATION, at);
            return false;
        };
        Operand o;
        uint32_t v, name = 0;
        if (stage == ShaderStage::hull) {
            // What the whole shader has belongs to the declarations phase;
            // inputs, outputs, temps and instance counts to a phase of
            // code.
            bool phase_own = (op >= OP_DCL_INPUT && op <= OP_DCL_INDEXABLE_TEMP) ||
                             op == OP_DCL_INDEX_RANGE ||
                             op == OP_DCL_HS_FORK_PHASE_INSTANCE_COUNT ||
                             op == OP_DCL_HS_JOIN_PHASE_INSTANCE_COUNT;
            if (phase_own == (phase == PH_DECLS)) {
                return bad();
            }
        }
        // The field of a tessellation declaration's opcode token: the
        // controls beyond it must be zero.
        auto field = [&](uint32_t bits) -> uint32_t {
            uint32_t controls = (opcode_token >> 11) & 0x1fff;
            return controls >> bits ? 0 : controls;
        };
        switch (op) {
        case OP_DCL_INPUT_CONTROL_POINT_COUNT:
        case OP_DCL_OUTPUT_CONTROL_POINT_COUNT: {
            uint32_t &count = op == OP_DCL_INPUT_CONTROL_POINT_COUNT ? cp_in : cp_out;
            v = field(6);
            if (v == 0 || v > 32 || count) {
                return bad();
            }
            count = v;
            return true;
        }
        case OP_DCL_TESS_DOMAIN:
            v = field(2);
            if (v == 0 || tess_domain || (v != 2 && (domain_mask & 0x4))) {
                return bad();
            }
            tess_domain = v;
            return true;
        case OP_DCL_TESS_PARTITIONING:
            v = field(3);
            if (v == 0 || v > 4 || partitioning) {
                return bad();
            }
            partitioning = v;
            return true;
        case OP_DCL_TESS_OUTPUT_PRIMITIVE:
            v = field(3);
            if (v == 0 || v > 4 || out_primitive) {
                return bad();
            }
            out_primitive = v;
            return true;
        case OP_DCL_HS_MAX_TESSFACTOR: {
            if (!immediate(&v, at, f)) {
                return false;
            }
            float factor;
            memcpy(&factor, &v, 4);
            if (((opcode_token >> 11) & 0x1fff) != 0 || max_tess ||
                !(factor >= 1.0f && factor <= 64.0f)) {
                return bad();
            }
            max_tess = true;
            return true;
        }
        case OP_DCL_HS_FORK_PHASE_INSTANCE_COUNT:
        case OP_DCL_HS_JOIN_PHASE_INSTANCE_COUNT:
            if (!immediate(&v, at, f)) {
                return false;
            }
            if (phase != (op == OP_DCL_HS_FORK_PHASE_INSTANCE_COUNT ? PH_FORK : PH_JOIN) ||
                instances || v == 0 || v > 32) {
                return bad();
            }
            instances = v;
            return true;
        case OP_DCL_INDEX_RANGE: {
            // Registers in no other range of their kind (each declared
            // with every component of the range: checked with the first
            // instruction, as declarations come in any order).
            if (!operand(&o, f)) {
                return false;
            }
            if (o.relative[0] || o.relative[1]) {
                *f = fail(DxbcReason::BAD_RELATIVE, o.at);
                return false;
            }
            if (!immediate(&v, at, f)) {
                return false;
            }
            // A hull shader's: the patch constants of a fork or join phase
            // (the tessellation factors among them) only.
            const bool input = o.type == T_INPUT, hull = stage == ShaderStage::hull;
            if ((!input && o.type != T_OUTPUT) || o.comps != 4 || o.sel != 0 || o.mask == 0 ||
                (o.dims == 2 && o.index[0] != gs_input_array) ||
                (hull && (input || (phase != PH_FORK && phase != PH_JOIN)))) {
                return bad();
            }
            const uint32_t first = o.dims == 2 ? o.index[1] : o.index[0];
            if (v == 0 || first >= 32 || v > 32 - first) {
                return bad();
            }
            for (uint32_t r = first; r < first + v; r++) {
                if (range_of(o.type, r)) {
                    return bad();
                }
            }
            ranges.push_back({o.type, first, v, uint8_t(o.mask), at});
            out->index_ranges = true;
            return true;
        }
        case OP_DCL_TEMPS:
            if (!immediate(&v, at, f)) {
                return false;
            }
            if (temps_declared || v > max_temps) {
                return bad();
            }
            temps_declared = true;
            temps = v;
            out->temps = v;
            return true;
        case OP_DCL_INDEXABLE_TEMP: {
            uint32_t reg, count, comps;
            if (!immediate(&reg, at, f) || !immediate(&count, at, f) || !immediate(&comps, at, f)) {
                return false;
            }
            if (count == 0 || count > max_indexable || comps == 0 || comps > 4 ||
                find_indexable(reg) || indexable.size() >= 32) {
                return bad();
            }
            indexable.push_back({reg, count});
            return true;
        }
        case OP_DCL_GLOBAL_FLAGS:
            // The compiler ignores every flag.  Those that only permit
            // (refactoring; double precision, whose instructions are
            // checked one by one; raw and structured buffers outside
            // compute shaders, which every stage may declare here) are
            // taken, the others change what a program does.
            return ((opcode_token >> 11) & ~0xbu & 0x1fffu) == 0 || bad();
        case OP_CUSTOMDATA:
            return true; // handled by the caller
        case OP_DCL_CONSTANT_BUFFER:
            if (!operand(&o, f)) {
                return false;
            }
            if (o.type != T_CB || o.relative[0] || o.relative[1] || o.comps != 4) {
                return bad();
            }
            if (o.index[0] >= 14 || o.index[1] == 0 || o.index[1] > 4096 || cb_size[o.index[0]]) {
                return bad();
            }
            cb_size[o.index[0]] = o.index[1];
            out->constant_buffers |= uint16_t(1u << o.index[0]);
            return true;
        case OP_DCL_SAMPLER:
            if (!operand(&o, f)) {
                return false;
            }
            if (o.type != T_SAMPLER || o.index[0] >= 16 || ((opcode_token >> 11) & 0xf) > 1 ||
                (out->samplers >> o.index[0] & 1)) {
                return bad();
            }
            out->samplers |= uint16_t(1u << o.index[0]);
            return true;
        case OP_DCL_RESOURCE:
        case OP_DCL_RESOURCE_RAW:
        case OP_DCL_RESOURCE_STRUCTURED: {
            if (!operand(&o, f)) {
                return false;
            }
            if (o.type != T_RESOURCE || o.index[0] >= 128 ||
                (out->resources[o.index[0] / 64] >> (o.index[0] % 64) & 1)) {
                return bad();
            }
            if (op == OP_DCL_RESOURCE) {
                uint32_t dim = (opcode_token >> 11) & 0x1f;
                if (dim < 1 || dim > 10 || !immediate(&v, at, f)) {
                    return dim < 1 || dim > 10 ? bad() : false;
                }
                // One return type for all four components.
                uint32_t rt = v & 0xf;
                if (rt < 1 || rt > 5 || v != rt * 0x1111u) {
                    return bad();
                }
                if (v >> 16) {
                    return bad();
                }
            } else if (op == OP_DCL_RESOURCE_STRUCTURED) {
                if (!immediate(&v, at, f)) {
                    return false;
                }
                if (v == 0 || v % 4 || v > 2048) {
                    return bad();
                }
            }
            out->resources[o.index[0] / 64] |= uint64_t(1) << (o.index[0] % 64);
            srv_kind[o.index[0]] = op == OP_DCL_RESOURCE ? uint8_t((opcode_token >> 11) & 0x1f)
                                   : op == OP_DCL_RESOURCE_RAW ? K_RAW
                                                               : K_STRUCTURED;
            out->resource_kinds[o.index[0]] = srv_kind[o.index[0]];
            return true;
        }
        case OP_DCL_UAV_TYPED:
        case OP_DCL_UAV_RAW:
        case OP_DCL_UAV_STRUCTURED: {
            if (!operand(&o, f)) {
                return false;
            }
            // No coherence flag (the compiler ignores it); a counter on
            // structured UAVs only.
            const uint32_t counter = op == OP_DCL_UAV_STRUCTURED ? 0x00800000u : 0;
            if (o.type != T_UAV || o.index[0] >= 64 || (out->uavs >> o.index[0] & 1) ||
                (opcode_token & 0x00ff0000u & ~counter)) {
                return bad();
            }
            if (opcode_token & counter) {
                out->uav_counters |= uint64_t(1) << o.index[0];
            }
            if (op == OP_DCL_UAV_TYPED) {
                uint32_t dim = (opcode_token >> 11) & 0x1f;
                if ((dim != 1 && dim != 2 && dim != 3 && dim != 5 && dim != 7 && dim != 8) ||
                    !immediate(&v, at, f)) {
                    return dim >= 1 && dim <= 8 && dim != 4 && dim != 6 ? false : bad();
                }
                // One return type for all four components.
                uint32_t rt = v & 0xf;
                if (rt < 1 || rt > 5 || v != rt * 0x1111u) {
                    return bad();
                }
                if (v >> 16) {
                    return bad();
                }
            } else if (op == OP_DCL_UAV_STRUCTURED) {
                if (!immediate(&v, at, f)) {
                    return false;
                }
                if (v == 0 || v % 4 || v > 2048) {
                    return bad();
                }
            }
            out->uavs |= uint64_t(1) << o.index[0];
            uav_kind[o.index[0]] = op == OP_DCL_UAV_TYPED ? uint8_t((opcode_token >> 11) & 0x1f)
                                   : op == OP_DCL_UAV_RAW ? K_RAW
                                                          : K_STRUCTURED;
            out->uav_kinds[o.index[0]] = uav_kind[o.index[0]];
            return true;
        }
        case OP_DCL_TGSM_RAW:
        case OP_DCL_TGSM_STRUCTURED: {
            if (!operand(&o, f)) {
                return false;
            }
            if (o.type != T_TGSM || o.index[0] >= 64 || (tgsm >> o.index[0] & 1)) {
                return bad();
            }
            uint32_t stride = 4, count;
            if (op == OP_DCL_TGSM_STRUCTURED && !immediate(&stride, at, f)) {
                return false;
            }
            if (!immediate(&count, at, f)) {
                return false;
            }
            uint64_t bytes = op == OP_DCL_TGSM_RAW ? count : uint64_t(stride) * count;
            if (stride == 0 || stride % 4 || count == 0 || bytes % 4 || bytes > 32768) {
                return bad();
            }
            tgsm |= uint64_t(1) << o.index[0];
            tgsm_kind[o.index[0]] = op == OP_DCL_TGSM_RAW ? K_RAW : K_STRUCTURED;
            return true;
        }
        case OP_DCL_INPUT:
        case OP_DCL_INPUT_SGV:
        case OP_DCL_INPUT_SIV:
        case OP_DCL_INPUT_PS:
        case OP_DCL_INPUT_PS_SGV:
        case OP_DCL_INPUT_PS_SIV:
        case OP_DCL_OUTPUT:
        case OP_DCL_OUTPUT_SGV:
        case OP_DCL_OUTPUT_SIV:
            if (!operand(&o, f)) {
                return false;
            }
            if (o.relative[0] || o.relative[1]) {
                *f = fail(DxbcReason::BAD_RELATIVE, o.at);
                return false;
            }
            if (op >= OP_DCL_INPUT_PS && op <= OP_DCL_INPUT_PS_SIV &&
                ((opcode_token >> 11) & 0xf) > 7) {
                return bad();
            }
            if (op == OP_DCL_INPUT_SGV || op == OP_DCL_INPUT_SIV || op == OP_DCL_INPUT_PS_SGV ||
                op == OP_DCL_INPUT_PS_SIV || op == OP_DCL_OUTPUT_SGV || op == OP_DCL_OUTPUT_SIV) {
                if (!immediate(&v, at, f)) {
                    return false;
                }
                const bool factors = op == OP_DCL_OUTPUT_SIV ||
                                     (op == OP_DCL_INPUT_SIV && stage == ShaderStage::domain);
                if (v == 0 || v > (factors ? tess_factor_last : 10)) {
                    return bad();
                }
                // Clip and cull distances read by a stage: the compiler
                // loads the built-in array as one number.
                if ((v == 2 || v == 3) && op != OP_DCL_OUTPUT_SIV) {
                    *f = fail(DxbcReason::UNSUPPORTED_FEATURE, at);
                    return false;
                }
                name = v;
            }
            return io_declaration(op, o, name, (opcode_token >> 11) & 0xf, at, f);
        case OP_DCL_GS_INPUT_PRIMITIVE: {
            static const uint32_t vertices[] = {0, 1, 2, 3, 0, 0, 4, 6};
            uint32_t p = (opcode_token >> 11) & 0x3f;
            if (p >= 8 || !vertices[p] || gs_vertices) {
                return bad();
            }
            gs_vertices = vertices[p];
            out->gs_input_primitive = uint8_t(p);
            return true;
        }
        case OP_DCL_GS_OUTPUT_PRIMITIVE_TOPOLOGY: {
            uint32_t p = (opcode_token >> 11) & 0x7f;
            if ((p != 1 && p != 3 && p != 5) || gs_out_topology) {
                return bad();
            }
            gs_out_topology = true;
            return true;
        }
        case OP_DCL_MAX_OUTPUT_VERTEX_COUNT:
            if (!immediate(&v, at, f)) {
                return false;
            }
            if (v == 0 || v > 1024 || gs_max_out) {
                return bad();
            }
            gs_max_out = true;
            return true;
        case OP_DCL_STREAM:
            if (!operand(&o, f)) {
                return false;
            }
            if (o.type != T_STREAM || o.index[0] >= 4 || (streams >> o.index[0] & 1)) {
                return bad();
            }
            streams |= uint8_t(1u << o.index[0]);
            out->uses_streams = true;
            return true;
        case OP_DCL_GS_INSTANCE_COUNT:
            if (!immediate(&v, at, f)) {
                return false;
            }
            return (v >= 1 && v <= 32) || bad();
        case OP_DCL_THREAD_GROUP: {
            uint32_t x, y, z;
            if (!immediate(&x, at, f) || !immediate(&y, at, f) || !immediate(&z, at, f)) {
                return false;
            }
            if (thread_group || x == 0 || y == 0 || z == 0 || x > 1024 || y > 1024 || z > 64 ||
                uint64_t(x) * y * z > 1024) {
                return bad();
            }
            thread_group = true;
            return true;
        }
        }
        *f = fail(DxbcReason::UNSUPPORTED_OPCODE, at);
        return false;
    }

    bool control_flow(uint32_t op, uint32_t at, Fail *f)
    {
        auto bad = [&]() {
            *f = fail(DxbcReason::CONTROL_FLOW, at);
            return false;
        };
        auto in_loop = [&](bool or_switch) {
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
                if (*it == B_LOOP) {
                    return true;
                }
                if (*it == B_CASE) {
                    return or_switch;
                }
            }
            return false;
        };
        if (blocks.size() > 64 && (op == OP_IF || op == OP_LOOP || op == OP_SWITCH)) {
            return bad();
        }
        switch (op) {
        case OP_IF:
            blocks.push_back(B_IF);
            return true;
        case OP_ELSE:
            if (blocks.empty() || blocks.back() != B_IF) {
                return bad();
            }
            blocks.back() = B_ELSE;
            return true;
        case OP_ENDIF:
            if (blocks.empty() || (blocks.back() != B_IF && blocks.back() != B_ELSE)) {
                return bad();
            }
            blocks.pop_back();
            return true;
        case OP_LOOP:
            blocks.push_back(B_LOOP);
            return true;
        case OP_ENDLOOP:
            if (blocks.empty() || blocks.back() != B_LOOP) {
                return bad();
            }
            blocks.pop_back();
            return true;
        case OP_SWITCH:
            blocks.push_back(B_SWITCH);
            switches.emplace_back();
            return true;
        case OP_CASE:
        case OP_DEFAULT:
            // A case label opens the switch's body; later labels follow a
            // break of the one before or fall through to it.
            if (blocks.empty() || switches.empty()) {
                return bad();
            }
            if (op == OP_DEFAULT) {
                if (switches.back().has_default) {
                    return bad();
                }
                switches.back().has_default = true;
            }
            if (blocks.back() == B_SWITCH) {
                blocks.back() = B_CASE;
                return true;
            }
            return blocks.back() == B_CASE || bad();
        case OP_ENDSWITCH:
            if (blocks.empty() || blocks.back() != B_CASE || switches.empty()) {
                return bad();
            }
            blocks.pop_back();
            switches.pop_back();
            return true;
        case OP_BREAK:
        case OP_BREAKC:
            return in_loop(true) || bad();
        case OP_CONTINUE:
        case OP_CONTINUEC:
            return in_loop(false) || bad();
        }
        // Anything else inside a switch must come after a case label.
        if (!blocks.empty() && blocks.back() == B_SWITCH) {
            return bad();
        }
        return true;
    }

    // The output control points are the input ones as they come.
    bool passes_through() const
    {
        const std::vector<DxbcSignatureElement> &in = *in_sig, &outs = out->outputs;
        if (cp_out > cp_in || in.size() != outs.size()) {
            return false;
        }
        for (size_t i = 0; i < in.size(); i++) {
            const DxbcSignatureElement &a = in[i], &b = outs[i];
            if ((a.system_value && a.system_value != 1) || a.system_value != b.system_value ||
                a.register_index != b.register_index || a.mask != b.mask ||
                a.component_type != b.component_type || a.semantic_index != b.semantic_index ||
                strcmp(a.name, b.name) != 0) {
                return false;
            }
        }
        return true;
    }

    // A hull shader's phase opcode: the phase before is complete, and the
    // new one starts with nothing declared of its own.
    bool begin_phase(uint32_t op, uint32_t t, uint32_t len, uint32_t at, Fail *f)
    {
        auto fault = [&](DxbcReason r) {
            *f = fail(r, at);
            return false;
        };
        if (len != 1 || (t & 0xfffff800u & ~(0x7fu << 24))) {
            return fault(DxbcReason::BAD_DECLARATION);
        }
        if (op == OP_HS_DECLS) {
            if (phase != PH_NONE) {
                return fault(DxbcReason::BAD_DECLARATION);
            }
            phase = PH_DECLS;
            pos = ins_end;
            return true;
        }
        if (phase == PH_NONE) {
            return fault(DxbcReason::BAD_DECLARATION);
        }
        if (phase == PH_DECLS) {
            // The patch and the tessellator are fully described: lines
            // come out of isolines only, triangles out of the others.
            if (!cp_in || !cp_out || !tess_domain || !partitioning || !out_primitive) {
                return fault(DxbcReason::UNDECLARED);
            }
            if (out_primitive != 1 && (out_primitive == 2) != (tess_domain == 1)) {
                return fault(DxbcReason::BAD_DECLARATION);
            }
            // Without a control-point phase the compiler copies each input
            // element of a point to the output one of the same register:
            // only for outputs that are the inputs, and no more output
            // points than input ones.
            if (op != OP_HS_CONTROL_POINT_PHASE && !passes_through()) {
                return fault(DxbcReason::UNSUPPORTED_FEATURE);
            }
        } else if (!blocks.empty() || after_jump != OP_RET) {
            // The compiler closes each phase's function at its return.
            return fault(DxbcReason::CONTROL_FLOW);
        }
        // Control points, then forks, then joins.
        const Phase next = op == OP_HS_CONTROL_POINT_PHASE ? PH_CONTROL
                           : op == OP_HS_FORK_PHASE        ? PH_FORK
                                                           : PH_JOIN;
        if (next < phase || (next == PH_CONTROL && phase == PH_CONTROL)) {
            return fault(DxbcReason::BAD_DECLARATION);
        }
        if (next != PH_CONTROL && out_sig != patch_sig) {
            // From here on o# are the patch constants.
            out_sig = patch_sig;
            sv_regs[1] = plain_regs[1] = 0;
        }
        phase = next;
        temps = 0;
        temps_declared = false;
        indexable.clear();
        ranges.clear();
        input_regs = icp_regs = ocp_regs = output_regs = 0;
        memset(input_masks, 0, sizeof input_masks);
        memset(icp_masks, 0, sizeof icp_masks);
        memset(ocp_masks, 0, sizeof ocp_masks);
        memset(output_masks, 0, sizeof output_masks);
        prim_in = cp_id_in = fork_id_in = join_id_in = false;
        instances = 0;
        body = false;
        after_jump = 0;
        pos = ins_end;
        return true;
    }

    // One instruction from pos.
    bool instruction(Fail *f)
    {
        uint32_t at = pos, t = tok[pos];
        uint32_t op = t & 0x7ff;
        uint32_t len;
        if (op == OP_CUSTOMDATA) {
            if (pos + 1 >= end) {
                *f = fail(DxbcReason::BAD_LENGTH, at);
                return false;
            }
            len = tok[pos + 1];
        } else {
            len = (t >> 24) & 0x7f;
        }
        if (len == 0 || (op == OP_CUSTOMDATA && len < 2) || len > end - pos) {
            *f = fail(DxbcReason::BAD_LENGTH, at);
            return false;
        }
        ins_end = pos + len;
        const OpRow *row = op < 256 ? op_table().row[op] : nullptr;
        if (!row || major < row->min_major) {
            *f = fail(DxbcReason::UNSUPPORTED_OPCODE, at);
            return false;
        }
        if (op >= OP_HS_DECLS && op <= OP_HS_JOIN_PHASE && (row->stages & stage_bit(stage))) {
            return begin_phase(op, t, len, at, f);
        }
        if (stage == ShaderStage::hull && phase == PH_NONE) {
            // The program starts with its declarations phase.
            *f = fail(DxbcReason::BAD_DECLARATION, at);
            return false;
        }
        // The compiler starts no new block after an unconditional break
        // or return: only a case label, default or endswitch may follow a
        // break, and nothing a return.
        if (after_jump == OP_RET ||
            (after_jump == OP_BREAK && op != OP_CASE && op != OP_DEFAULT && op != OP_ENDSWITCH)) {
            *f = fail(DxbcReason::CONTROL_FLOW, at);
            return false;
        }
        after_jump = op == OP_BREAK || op == OP_RET ? uint16_t(op) : 0;
        if (!(row->stages & stage_bit(stage))) {
            *f = fail(DxbcReason::UNSUPPORTED_FEATURE, at);
            return false;
        }
        bool is_dcl = op_table().dcl[op];
        if (op == OP_CUSTOMDATA) {
            // Only an immediate constant buffer: whole vectors, at most 4096.
            uint32_t words = len - 2;
            if ((t >> 11) != 3 || words == 0 || words % 4 || words / 4 > 4096 || icb_size || body) {
                *f = fail(DxbcReason::BAD_DECLARATION, at);
                return false;
            }
            icb_size = words / 4;
            pos = ins_end;
            return true;
        }
        pos++;
        // Extended opcode tokens: sample offsets, resource dimension and
        // return type.
        bool ext = t & 0x80000000u;
        while (ext) {
            uint32_t e, eat = pos;
            if (!take(&e)) {
                *f = fail(DxbcReason::BAD_LENGTH, eat);
                return false;
            }
            uint32_t kind = e & 0x3f;
            if (kind < 1 || kind > 3 || is_dcl) {
                *f = fail(DxbcReason::UNSUPPORTED_FEATURE, eat);
                return false;
            }
            ext = e & 0x80000000u;
        }
        // Saturation is for float results; the compiler has no integer
        // form of it.
        if (!is_dcl && (t & (1u << 13)) && op != OP_SYNC && !saturates(op)) {
            *f = fail(DxbcReason::UNSUPPORTED_FEATURE, at);
            return false;
        }
        if (op == OP_RESINFO && ((t >> 11) & 3) == 3) {
            *f = fail(DxbcReason::BAD_OPERAND, at);
            return false;
        }
        if (is_dcl) {
            if (body) {
                *f = fail(DxbcReason::BAD_DECLARATION, at);
                return false;
            }
            if (!declaration(op, t, at, f)) {
                return false;
            }
        } else {
            if (!body) {
                body = true;
                if (!ranges_declared(f)) {
                    return false;
                }
                if (stage == ShaderStage::geometry &&
                    (!gs_vertices || !gs_out_topology || !gs_max_out ||
                     (gs_input_array && gs_input_array != gs_vertices))) {
                    *f = fail(DxbcReason::UNDECLARED, at);
                    return false;
                }
                if (stage == ShaderStage::compute && !thread_group) {
                    *f = fail(DxbcReason::UNDECLARED, at);
                    return false;
                }
                // The declarations phase has no code; a domain shader
                // names its patch first.
                if (stage == ShaderStage::hull && phase == PH_DECLS) {
                    *f = fail(DxbcReason::BAD_DECLARATION, at);
                    return false;
                }
                if (stage == ShaderStage::domain && (!cp_in || !tess_domain)) {
                    *f = fail(DxbcReason::UNDECLARED, at);
                    return false;
                }
            }
            if (!control_flow(op, at, f)) {
                return false;
            }
            uint32_t written = 0; // the components the destination writes
            for (const char *r = row->operands; *r; r++) {
                Operand o;
                if (!operand(&o, f) || !role(*r, o, f) || !declared(o, f)) {
                    return false;
                }
                if (*r == 'd' && o.comps == 4) {
                    written = o.mask;
                }
                // A register of one component (an instance or control-point
                // id) into several: the compiler asserts on the swizzle.
                if (*r == 's' && o.comps == 1 && o.type != T_IMM32 &&
                    __builtin_popcount(written) > 1) {
                    *f = fail(DxbcReason::BAD_OPERAND, o.at);
                    return false;
                }
            }
            if (op == OP_CASE) {
                // The label's value is the last token of its immediate.
                if (!switches.back().cases.insert(tok[pos - 1]).second) {
                    *f = fail(DxbcReason::CONTROL_FLOW, at);
                    return false;
                }
            }
        }
        if (pos != ins_end) {
            *f = fail(DxbcReason::BAD_LENGTH, at);
            return false;
        }
        return true;
    }
};

// The system values a pixel shader writes to registers of their own (oDepth,
// oMask, oDepthGE, oDepthLE, oStencilRef): their output-signature elements
// carry no register number, and compilers write dxbc_no_register there.
bool register_less(uint32_t system_value)
{
    return system_value >= 65 && system_value <= 69;
}

// PIXEL_OUTPUTS: the chunk is a pixel shader's output signature, the only
// one where an element may have no register.
bool parse_signature(const uint8_t *body, uint32_t size, bool pixel_outputs,
                     std::vector<DxbcSignatureElement> *out)
{
    if (size < 8) {
        return false;
    }
    uint32_t count = rd32(body), first = rd32(body + 4);
    if (count > 32 || first < 8 || first > size || (size - first) / 24 < count) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = body + first + 24 * i;
        DxbcSignatureElement el;
        uint32_t name = rd32(e);
        if (name >= size || !memchr(body + name, 0, size - name)) {
            return false;
        }
        el.name = reinterpret_cast<const char *>(body + name);
        el.semantic_index = rd32(e + 4);
        el.system_value = rd32(e + 8);
        el.component_type = rd32(e + 12);
        el.register_index = rd32(e + 16);
        el.mask = e[20];
        el.rw_mask = e[21];
        bool no_register = pixel_outputs && el.register_index == dxbc_no_register &&
                           register_less(el.system_value);
        if ((el.register_index >= 32 && !no_register) || el.mask == 0 || el.mask > 0xf ||
            el.component_type > 3 || (el.system_value > 23 && !no_register) || el.name[0] == 0) {
            return false;
        }
        out->push_back(el);
    }
    return true;
}

} // namespace

const std::vector<DxbcOpcodeInfo> &dxbc_supported_opcodes()
{
    static const std::vector<DxbcOpcodeInfo> list = [] {
        std::vector<DxbcOpcodeInfo> v;
        for (const OpRow &r : op_rows) {
            v.push_back({r.opcode, r.name, r.operands, r.stages, r.min_major, false});
        }
        for (const OpRow &r : dcl_rows) {
            v.push_back({r.opcode, r.name, r.operands, r.stages, r.min_major, true});
        }
        std::sort(v.begin(), v.end(), [](const DxbcOpcodeInfo &a, const DxbcOpcodeInfo &b) {
            return a.opcode < b.opcode;
        });
        return v;
    }();
    return list;
}

DxbcVerdict dxbc_validate(const void *data, size_t size, ShaderStage stage, DxbcProgram *out)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    DxbcProgram local;
    DxbcProgram &prog = out ? *out : local;
    prog = DxbcProgram{};
    auto at = [](DxbcReason r, uint32_t off) { return DxbcVerdict{r, off, false}; };
    if (!p || size < 32) {
        return at(DxbcReason::TOO_SMALL, 0);
    }
    if (rd32(p) != tag('D', 'X', 'B', 'C')) {
        return at(DxbcReason::BAD_MAGIC, 0);
    }
    if (rd32(p + 24) != size || size > 16u << 20) {
        return at(DxbcReason::BAD_TOTAL_SIZE, 24);
    }
    uint8_t sum[16];
    dxbc_checksum(p, size, sum);
    if (memcmp(sum, p + 4, 16) != 0) {
        return at(DxbcReason::BAD_CHECKSUM, 4);
    }
    if (rd32(p + 20) != 1) {
        return at(DxbcReason::BAD_VERSION, 20);
    }
    uint32_t chunks = rd32(p + 28);
    if (chunks == 0 || chunks > 16 || 32 + 4 * chunks > size) {
        return at(DxbcReason::BAD_CHUNK_OFFSET, 28);
    }
    uint32_t next = 32 + 4 * chunks;
    const uint8_t *code = nullptr;
    uint32_t code_size = 0;
    bool have_in = false, have_out = false, have_pc = false;
    for (uint32_t i = 0; i < chunks; i++) {
        uint32_t off = rd32(p + 32 + 4 * i);
        if (off < next || off > size || size - off < 8) {
            return at(DxbcReason::BAD_CHUNK_OFFSET, 32 + 4 * i);
        }
        uint32_t type = rd32(p + off), csize = rd32(p + off + 4);
        if (csize > size - off - 8 || csize % 4) {
            return at(DxbcReason::BAD_CHUNK, off);
        }
        next = off + 8 + csize;
        const uint8_t *body = p + off + 8;
        std::vector<DxbcSignatureElement> *sig = nullptr;
        bool *seen = nullptr;
        if (type == tag('I', 'S', 'G', 'N')) {
            sig = &prog.inputs, seen = &have_in;
        } else if (type == tag('O', 'S', 'G', 'N')) {
            sig = &prog.outputs, seen = &have_out;
        } else if (type == tag('P', 'C', 'S', 'G')) {
            sig = &prog.patch_constants, seen = &have_pc;
        } else if (type == tag('S', 'H', 'D', 'R') || type == tag('S', 'H', 'E', 'X')) {
            if (code) {
                return at(DxbcReason::BAD_CHUNK, off);
            }
            code = body;
            code_size = csize;
            continue;
        } else {
            // Other chunks (reflection, statistics) are not read by anyone.
            continue;
        }
        bool pixel_outputs = stage == ShaderStage::pixel && sig == &prog.outputs;
        if (*seen || !parse_signature(body, csize, pixel_outputs, sig)) {
            return at(DxbcReason::BAD_SIGNATURE, off);
        }
        // A hull shader's outputs are gathered by the compiler from the
        // elements' components never written too: none, or all the
        // element does not have.  A tessellation factor is one number.
        // Clip and cull distances: the compiler sizes each built-in array
        // by the components of its kind's elements, placed by semantic
        // index (four components each): two indices at most, no component
        // twice, floats, and eight components of both kinds together (what
        // Direct3D 11 and Vulkan devices offer).
        uint32_t distances[2] = {};
        for (const DxbcSignatureElement &e : *sig) {
            if (e.system_value == 2 || e.system_value == 3) {
                uint32_t &bits = distances[e.system_value - 2];
                uint32_t mine = e.semantic_index < 2 ? uint32_t(e.mask) << 4 * e.semantic_index : 0;
                int total = __builtin_popcount(bits | mine) +
                            __builtin_popcount(distances[3 - e.system_value]);
                if (!mine || (bits & mine) || e.component_type != 3 || e.register_index >= 32 ||
                    total > 8) {
                    return at(DxbcReason::BAD_SIGNATURE, off);
                }
                bits |= mine;
            }
            if (e.system_value >= 11 && e.system_value <= 16 &&
                (__builtin_popcount(e.mask) != 1 ||
                 e.semantic_index >= tess_factor_count(e.system_value))) {
                return at(DxbcReason::BAD_SIGNATURE, off);
            }
            if (stage == ShaderStage::hull && sig != &prog.inputs && e.rw_mask != 0 &&
                e.rw_mask != (~e.mask & 0xf)) {
                return at(DxbcReason::BAD_SIGNATURE, off);
            }
            // The control points' variables take their type from the
            // element: a plain one or a position of unknown type has none
            // (the compiler asserts).
            if ((stage == ShaderStage::hull || stage == ShaderStage::domain) &&
                e.system_value <= 1 && e.component_type == 0) {
                return at(DxbcReason::BAD_SIGNATURE, off);
            }
        }
        if (sig == &prog.outputs) {
            prog.clip_distances = uint8_t(__builtin_popcount(distances[0]));
            prog.cull_distances = uint8_t(__builtin_popcount(distances[1]));
        }
        *seen = true;
    }
    if (!code) {
        return at(DxbcReason::NO_PROGRAM, 0);
    }
    if (code_size < 8) {
        return DxbcVerdict{DxbcReason::BAD_PROGRAM_HEADER, 0, true};
    }
    const uint32_t *tok = reinterpret_cast<const uint32_t *>(code);
    // The container's bytes are only 4-aligned relative to its start; copy
    // the program out if the caller's buffer is not.
    static_assert(alignof(uint32_t) == 4);
    uint32_t version = rd32(code), length = rd32(code + 4);
    uint32_t minor = version & 0xf, major = (version >> 4) & 0xf, type = version >> 16;
    if (!((major == 4 && minor <= 1) || (major == 5 && minor == 0)) || type > 5) {
        return DxbcVerdict{DxbcReason::BAD_PROGRAM_HEADER, 0, true};
    }
    if (type != uint32_t(stage)) {
        return DxbcVerdict{DxbcReason::PROGRAM_TYPE, 0, true};
    }
    if (length < 2 || length > code_size / 4) {
        return DxbcVerdict{DxbcReason::BAD_PROGRAM_HEADER, 1, true};
    }
    prog.stage = stage;
    prog.major = major;
    prog.minor = minor;
    prog.token_count = length;
    prog.tokens = tok;
    if (reinterpret_cast<uintptr_t>(code) % 4) {
        return DxbcVerdict{DxbcReason::BAD_CHUNK_OFFSET, 0, true};
    }
    Walker w{};
    w.tok = tok;
    w.end = length;
    w.stage = stage;
    w.major = major;
    w.out = &prog;
    w.in_sig = &prog.inputs;
    w.out_sig = &prog.outputs;
    w.patch_sig = &prog.patch_constants;
    w.pos = 2;
    while (w.pos < length) {
        Fail f{DxbcReason::OK, 0};
        if (!w.instruction(&f)) {
            return DxbcVerdict{f.reason, f.at, true};
        }
    }
    // The compiler closes the function at a return only: a program that
    // ends on anything else leaves its last block open.
    if (!w.blocks.empty() || w.after_jump != OP_RET) {
        return DxbcVerdict{DxbcReason::CONTROL_FLOW, length, true};
    }
    if (!w.body) {
        return DxbcVerdict{DxbcReason::NO_PROGRAM, length, true};
    }
    if (stage == ShaderStage::hull || stage == ShaderStage::domain) {
        prog.input_control_points = uint8_t(w.cp_in);
        prog.output_control_points = uint8_t(w.cp_out);
        prog.tess_domain = uint8_t(w.tess_domain);
        prog.tess_partitioning = uint8_t(w.partitioning);
        prog.tess_output_primitive = uint8_t(w.out_primitive);
    }
    return {};
}

} // namespace zuvo_d3d
