// The SM1-3 to SM4 up-converter (see sm3-to-sm4.h).  Direct3D 9's scalar
// instructions (rcp, rsq, exp, log, pow) read one component and replicate
// the result; rsq and log take the absolute value; macros and compound
// instructions write their result through a scratch temp, so that a
// destination that is also a source reads the old value.
#include "compat/d3d/sm3-to-sm4.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <string>

#include "compat/d3d/dxbc-validate.h"
#include "compat/d3d/sm4-tokens.h"
#include "compat/d3d/dxbc-write.h"

namespace zuvo_d3d
{

namespace
{

using Toks = std::vector<uint32_t>;

using namespace sm4;
constexpr uint32_t mod_neg = 1, mod_abs = 2;
// Temps past Direct3D 9's 32: scratch, the position, then one rep
// counter per nesting level.
constexpr uint32_t scratch0 = 32, scratch1 = 33, position_temp = 34, address_temp = 35,
                   alpha_colour_temp = position_temp, // pixel programs have no position
    first_counter = 36, predicate_temp = first_counter + sm3_max_loop_depth,
                   predicated_result = predicate_temp + 1, face_temp = predicated_result + 1,
                   // A relative read's index, then the value of each of an
                   // instruction's relative reads that is picked by comparison.
    relative_index = face_temp + 1, relative_values = relative_index + 1, relative_slots = 4,
                   temp_count = relative_values + relative_slots;
// Vertex inputs whose w reads as 1 whatever the element's format holds:
// copied into temps of their own at the start.
constexpr uint32_t unit_w_base = temp_count;
// ps_1_x has r0..r5 only, so the Direct3D 9 temps above them serve it:
// ps_1_1-1_3's t# (their coordinates, then what the texture instruction
// wrote), the texture matrices' rows, a result whose write waits for its
// co-issued partner, the instruction's result and its modified sources.
constexpr uint32_t ps1_t_base = 16, ps1_rows = 22, ps1_deferred = 23, ps1_result = 24,
                   ps1_src_base = 25;
// cb3 past the alpha test and fog: each stage's bump matrix (00, 01, 10,
// 11) at 3 + n, its luminance scale and offset at 11 + n.
constexpr uint32_t cb_bump_base = 3, cb_luminance_base = 11, cb3_bump_size = 19;
// vPos and vFace: the pixel's position and facing as the pixel stage's
// system values, read into temps of the Direct3D 9 form at the start.
constexpr uint32_t vpos_register = 28, vface_register = 29, vpos_temp = address_temp;
// The vertex stage's fog factor, for fog after a pixel program.
constexpr uint32_t fog_register = 27;
// The integer and boolean constants: cb2[0..15] are i0..i15 (x count, y
// start, z step), cb2[16 + n].x is bn (non-zero true).
constexpr uint32_t cb_int_bool = 2, cb_bool_base = 16;
// The alpha test's reference: cb3[0].x; the fog colour cb3[1], and
// (start, end, 1 / (end - start), density) cb3[2].
constexpr uint32_t cb_alpha_ref = 3;
// User clip planes: cb1[1 + n] is plane n in clip space; the distances
// travel in two registers of their own.
constexpr uint32_t clip_register = 30;
constexpr const char *clip_semantic = "CLIPPLANE";
constexpr uint32_t test_nonzero = 0x80; // if, breakc and discard controls
constexpr uint32_t rep_count_cap = 255;
constexpr uint32_t one_f = 0x3f800000;
// oDepth: one component of its own operand type; its signature register.
constexpr uint32_t depth_operand = 1u | 12u << 12, depth_register = 0xffffffff;
constexpr uint32_t xyzw = 0xe4;
// Resource dimensions of the sampler kinds.
constexpr uint8_t dim_texture2d = 3, dim_texture3d = 5, dim_texturecube = 6;

constexpr const char *usage_names[] = {
    "POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
    "BINORMAL", "TESSFACTOR",  "POSITIONT",    "COLOR",  "FOG",   "DEPTH",    "SAMPLE",
};

uint32_t replicate(uint32_t c)
{
    return c * 0x55;
}
uint32_t swizzle_component(uint32_t swz, uint32_t i)
{
    return (swz >> (2 * i)) & 3;
}

Toks dst_op(uint32_t type, uint32_t reg, uint32_t mask)
{
    return {2u | mask << 4 | type << 12 | 1u << 20, reg};
}

// A register source with swizzle SWZ and modifier bits MOD (neg, abs).
struct Src {
    Toks t;
};

Toks src_token(uint32_t type, uint32_t swz, uint32_t mod, uint32_t dims)
{
    uint32_t tok = 2u | 1u << 2 | swz << 4 | type << 12 | dims << 20;
    if (mod) {
        return {tok | 1u << 31, 1u | mod << 6};
    }
    return {tok};
}

Src reg_src(uint32_t type, uint32_t reg, uint32_t swz, uint32_t mod)
{
    Src s{src_token(type, swz, mod, 1)};
    s.t.push_back(reg);
    return s;
}

// cb SLOT [REG].
Src cb_src(uint32_t slot, uint32_t reg, uint32_t swz, uint32_t mod)
{
    Src s{src_token(T_CB, swz, mod, 2)};
    s.t.push_back(slot);
    s.t.push_back(reg);
    return s;
}

Src sel1_src(uint32_t type, uint32_t reg, uint32_t component)
{
    return {{2u | 2u << 2 | component << 4 | type << 12 | 1u << 20, reg}};
}

Src imm4(const uint32_t v[4])
{
    return {{0x00004002u, v[0], v[1], v[2], v[3]}};
}

Src imm_all(uint32_t x)
{
    uint32_t v[4] = {x, x, x, x};
    return imm4(v);
}

struct Signature {
    std::string name;
    uint32_t index, system_value, reg;
};

struct Output {
    bool used = false;
    uint32_t reg = 0;
    Signature sig;
};

class Converter
{
  public:
    Converter(std::span<const uint32_t> t, const Sm3Program &p, Sm4Conversion *out,
              const std::vector<Sm4LinkedInput> *link, uint32_t alpha_func, uint32_t clip_planes,
              uint32_t fog, bool flat_colours, uint32_t unit_w_inputs, uint32_t sampler_kinds,
              uint32_t projected)
        : t_(t), p_(p), out_(out), pixel_(p.pixel), v_(uint16_t(p.major << 8 | p.minor)),
          link_(p.pixel ? nullptr : link),
          alpha_func_(p.pixel && alpha_func >= 1 && alpha_func <= 7 ? alpha_func : 8),
          clip_planes_(clip_planes & 0x3f),
          fog_(
              p.pixel && p.major < 3 &&
                      (fog == sm4_fog_vertex || (fog > sm4_fog_table && fog <= (sm4_fog_table | 3)))
                  ? fog
                  : 0),
          flat_colours_(p.pixel && flat_colours), unit_w_(p.pixel ? 0 : unit_w_inputs & 0xffff),
          sampler_kinds_(sampler_kinds),
          projected_(p.pixel && p.major == 1 && p.minor <= 3 ? projected & 0xff : 0)
    {
    }
    bool run();
    std::vector<uint8_t> container() const;

  private:
    bool unsupported(const char *why, uint32_t at)
    {
        out_->unsupported = why;
        out_->offset = at;
        return false;
    }
    void emit(uint32_t opcode, std::initializer_list<Toks> operands, bool sat = false,
              uint32_t controls = 0);
    bool instruction(uint32_t at, uint32_t opcode, uint32_t control, const uint32_t *params,
                     uint32_t count);
    bool source(uint32_t token, uint32_t index_offset, Src *out, uint32_t at);
    Src picked(const Toks &first, uint32_t swz, uint32_t mod,
               const std::vector<std::pair<uint32_t, Toks>> &candidates);
    bool scalar_source(uint32_t token, bool absolute, Src *out, uint32_t at);
    bool component_source(uint32_t token, uint32_t i, Src *out, uint32_t at);
    bool destination(uint32_t token, Toks *out, bool *sat, uint32_t at);
    bool declare(uint32_t at, const uint32_t *params);
    bool collect_outputs();
    Output *output_of(uint32_t type, uint32_t index);
    uint32_t input_register(uint32_t type, uint32_t index) const
    {
        return pixel_ && type == SM3_REG_ADDR ? 2 + index : index;
    }
    void finish_position();
    void finish_alpha_test();
    bool walk(uint32_t pos);
    // ps_1_x
    bool ps1() const { return pixel_ && p_.major == 1; }
    bool ps1_texture_registers() const { return ps1() && p_.minor <= 3; }
    void ps1_prepass();
    // Sampler S (0..15) of the kind of the texture bound to it.
    void bind_sampler(uint32_t s)
    {
        static const uint8_t dims[4] = {dim_texture2d, dim_texturecube, dim_texture3d,
                                        dim_texture2d};
        samplers_ |= 1u << s;
        sampler_dims_[s] = dims[(sampler_kinds_ >> (2 * s)) & 3];
    }
    bool ps1_instruction(uint32_t at, uint32_t tok, const uint32_t *p, uint32_t n,
                         bool coissue_next);
    bool ps1_arithmetic(uint32_t at, uint32_t tok, const uint32_t *p, uint32_t n,
                        bool coissue_next);
    bool ps1_texture(uint32_t at, uint32_t opcode, const uint32_t *p, uint32_t n);
    bool ps1_coordinates(uint32_t token, Src *out, uint32_t at);
    void ps1_sample(uint32_t sampler, const Toks &dst, const Toks &coords);
    void ps1_depth(uint32_t reg);
    Toks ps1_coord(uint32_t n, uint32_t swz) const
    {
        return reg_src(T_INPUT, input_register(SM3_REG_ADDR, n), swz, 0).t;
    }
    Toks ps1_t(uint32_t n, uint32_t swz) const { return reg_src(T_TEMP, ps1_t_base + n, swz, 0).t; }
    bool coissued_after(uint32_t pos) const;
    uint32_t ps1_inputs_ = 0, ps1_textures_ = 0; // v# and t# read
    uint32_t ps1_rows_ = 0;                      // rows of the open texture matrix
    uint32_t ps1_row_sets_[3] = {};              // the coordinate set of each row
    bool bump_ = false;                          // cb3 holds the bump matrices
    bool deferred_ = false;                      // a result waits in ps1_deferred
    Toks deferred_dst_;
    bool inline_call(uint32_t at, uint32_t opcode, const uint32_t *p);
    bool fold_relative(uint32_t at, const uint32_t *p, uint32_t n);
    // The innermost open loop's counter (aL is its z), 0 outside loops.
    uint32_t loop_counter() const
    {
        uint32_t counter = 0;
        for (uint32_t c : loops_) {
            counter = c ? c : counter;
        }
        return counter;
    }
    Toks bool_constant(uint32_t n) const;
    Toks condition(uint32_t token);
    uint32_t condition_test(uint32_t token) const;
    Toks int_constant(uint32_t n, uint32_t c) const;
    bool srcs_compare(const uint32_t *p, uint32_t control, uint32_t at);
    void emit_compare(uint32_t control, const Toks &dst, const Src &a, const Src &b);
    uint32_t param_count(uint32_t pos) const;
    void unmask_identity_move(size_t at);

    std::span<const uint32_t> t_;
    const Sm3Program &p_;
    Sm4Conversion *out_;
    bool pixel_;
    uint16_t v_;
    Toks code_, input_decls_;
    bool defined_[256] = {};
    uint32_t def_values_[256][4] = {};
    bool uses_cb0_ = false;
    uint32_t misc_ = 0; // vPos (bit 0) and vFace (bit 1) declared
    void misc_inputs();
    uint32_t samplers_ = 0;         // bit per sampler declared
    uint8_t sampler_dims_[16] = {}; // its resource dimension (2D, 3D, cube)
    std::vector<Signature> inputs_;
    Output outputs_[3][16]; // RASTOUT/ATTROUT/OUTPUT in vs, COLOROUT in ps (row 0)
    bool writes_position_ = false;
    uint32_t position_reg_ = 0;
    // The pixel stage's inputs the outputs are placed at, and those of them
    // the program does not write (written as zeros).
    const std::vector<Sm4LinkedInput> *link_;
    std::vector<Signature> unwritten_;
    // Alpha test (a comparison function below ALWAYS): oC0 is written to
    // a temp, tested, then copied out.
    uint32_t alpha_func_;
    // User clip planes (bit per plane): the vertex stage writes each
    // plane's distance, the pixel stage discards where one is negative.
    uint32_t clip_planes_;
    void clip_inputs();
    // Fog after the program (below ps_3_0): its factor from the vertex
    // stage's FOG output or from the pixel's depth by a table formula.
    uint32_t fog_;
    // Flat shading: the colours are not interpolated (the first vertex's).
    bool flat_colours_;
    // Vertex inputs (bit per v#) whose w is 1, of those the program declares.
    uint32_t unit_w_;
    uint32_t declared_inputs_ = 0;
    // Sampler kinds of the bound textures, for programs that declare none.
    uint32_t sampler_kinds_;
    // ps_1_1-1_3's tex of a projected stage: the component (1 y, 2 z, 3 w)
    // that divides the coordinates, two bits per stage.
    uint32_t projected_;
    uint32_t temps() const { return unit_w_ ? unit_w_base + 16 : temp_count; }
    bool colour_redirected() const { return pixel_ && (alpha_func_ != 8 || fog_); }
    void finish_fog();
    bool uses_int_bool_ = false;
    bool any_def_ = false, relative_cb0_ = false;
    Toks params_;                // the instruction's parameters, relative tokens folded in
    uint32_t relative_slot_ = 0; // the next of relative_values to fill
    uint32_t reps_open_ = 0;
    bool predicating_ = false;
    uint32_t predicated_dst_ = 0, predicated_mask_ = 0, predicated_written_ = 0;
    // defi and defb: the shader's own integer and boolean constants.
    uint32_t int_defined_ = 0, bool_defined_ = 0;
    uint32_t int_values_[16][4] = {}, bool_values_[16] = {};
    std::map<uint32_t, uint32_t> label_starts_; // label: its body's first token
    std::vector<uint32_t> loops_;               // per open rep/loop: the loop's counter, 0 for rep
};

void Converter::emit(uint32_t opcode, std::initializer_list<Toks> operands, bool sat,
                     uint32_t controls)
{
    // What a predicated instruction wrote of its result temp.
    if (predicating_ && operands.size() && operands.begin()->size() == 2 &&
        (*operands.begin())[1] == predicated_result &&
        (((*operands.begin())[0] >> 12) & 0xff) == T_TEMP) {
        predicated_written_ |= ((*operands.begin())[0] >> 4) & 0xf;
    }
    // The compiler saturates float arithmetic only: the others write a
    // scratch temp, which a saturating mov then copies.
    if (sat &&
        (opcode == OP_AND || opcode == OP_MOVC || opcode == OP_SAMPLE || opcode == OP_SAMPLE_L ||
         opcode == OP_SAMPLE_D || opcode == OP_SAMPLE_B || opcode == OP_SINCOS)) {
        std::vector<Toks> ops(operands);
        Toks d = ops[0];
        ops[0] = dst_op(T_TEMP, scratch1, (d[0] >> 4) & 0xf);
        size_t at = code_.size();
        code_.push_back(opcode | controls << 11);
        for (const Toks &o : ops) {
            code_.insert(code_.end(), o.begin(), o.end());
        }
        code_[at] |= uint32_t(code_.size() - at) << 24;
        emit(OP_MOV, {d, reg_src(T_TEMP, scratch1, xyzw, 0).t}, true);
        return;
    }
    size_t at = code_.size();
    code_.push_back(opcode | controls << 11 | (sat ? 1u << 13 : 0));
    for (const Toks &o : operands) {
        code_.insert(code_.end(), o.begin(), o.end());
    }
    code_[at] |= uint32_t(code_.size() - at) << 24;
    if (opcode == OP_MOV) {
        unmask_identity_move(at);
    }
}

// The compiler turns a mov whose source has the identity swizzle into a
// copy of the whole register, whatever the write mask: the components the
// mask leaves out select the first written one instead, which changes
// nothing else.
void Converter::unmask_identity_move(size_t at)
{
    uint32_t mask = (code_[at + 1] >> 4) & 0xf;
    size_t src = at + 1 + 2;
    if (mask == 0xf || ((code_[src] >> 2) & 3) != 1 || ((code_[src] >> 4) & 0xff) != xyzw) {
        return;
    }
    uint32_t first = uint32_t(__builtin_ctz(mask)), swz = 0;
    for (uint32_t i = 0; i < 4; i++) {
        swz |= ((mask & (1u << i)) ? i : first) << (2 * i);
    }
    code_[src] = (code_[src] & ~0xff0u) | swz << 4;
}

Output *Converter::output_of(uint32_t type, uint32_t index)
{
    if (index >= 16) {
        return nullptr;
    }
    if (pixel_) {
        return type == SM3_REG_COLOROUT   ? &outputs_[0][index]
               : type == SM3_REG_DEPTHOUT ? &outputs_[1][0]
                                          : nullptr;
    }
    switch (type) {
    case SM3_REG_RASTOUT:
        return &outputs_[0][index];
    case SM3_REG_ATTROUT:
        return &outputs_[1][index];
    case SM3_REG_OUTPUT:
        return &outputs_[2][index];
    }
    return nullptr;
}

// Finds every output written, names it and gives it a register (the
// position first).
bool Converter::collect_outputs()
{
    // vs_3_0 names its outputs with dcl.
    struct Named {
        bool set = false;
        uint32_t usage = 0, index = 0;
    } named[16];
    uint32_t pos = 1;
    while (pos < t_.size() && t_[pos] != SM3_OP_END) {
        uint32_t tok = t_[pos];
        if ((tok & 0xffff) == SM3_OP_COMMENT) {
            pos += 1 + ((tok >> 16) & 0x7fff);
            continue;
        }
        uint32_t n = param_count(pos);
        uint32_t opcode = tok & 0xffff;
        if (opcode == SM3_OP_DEF && n == 5 && (t_[pos + 1] & 0x7ff) < 256) {
            // def applies to the whole program, wherever it stands.
            uint32_t index = t_[pos + 1] & 0x7ff;
            defined_[index] = true;
            any_def_ = true;
            memcpy(def_values_[index], &t_[pos + 2], 16);
        }
        if (opcode == SM3_OP_DEFI && n == 5 && (t_[pos + 1] & 0x7ff) < 16) {
            uint32_t index = t_[pos + 1] & 0x7ff;
            int_defined_ |= 1u << index;
            memcpy(int_values_[index], &t_[pos + 2], 16);
        }
        if (opcode == SM3_OP_DEFB && n == 2 && (t_[pos + 1] & 0x7ff) < 16) {
            uint32_t index = t_[pos + 1] & 0x7ff;
            bool_defined_ |= 1u << index;
            bool_values_[index] = t_[pos + 2] ? ~0u : 0;
        }
        if (opcode == SM3_OP_LABEL && n >= 1) {
            label_starts_[t_[pos + 1] & 0x7ff] = pos + 1 + n;
        }
        if (opcode == SM3_OP_DCL && n >= 2) {
            uint32_t d = t_[pos + 2];
            uint32_t type = ((d >> 28) & 7) | ((d >> 8) & 0x18);
            if (pixel_ && type == SM3_REG_MISC && (d & 0x7ff) <= 1) {
                misc_ |= 1u << (d & 0x7ff);
            }
            if (!pixel_ && type == SM3_REG_INPUT && (d & 0x7ff) < 16) {
                declared_inputs_ |= 1u << (d & 0x7ff);
            }
            if (!pixel_ && type == SM3_REG_OUTPUT && (d & 0x7ff) < 16) {
                named[d & 0x7ff] = {true, t_[pos + 1] & 0x1f, (t_[pos + 1] >> 16) & 0xf};
            }
        } else if (n >= 1 && opcode != SM3_OP_DEF && opcode != SM3_OP_DEFI &&
                   opcode != SM3_OP_DEFB) {
            uint32_t d = t_[pos + 1];
            uint32_t type = ((d >> 28) & 7) | ((d >> 8) & 0x18);
            if (Output *o = output_of(type, d & 0x7ff)) {
                o->used = true;
            }
        }
        pos += 1 + n;
    }
    uint32_t next = 0;
    // Linked: an output the pixel stage reads takes its input's register,
    // the others the registers it leaves free.
    uint64_t taken = clip_planes_ ? uint64_t(3) << clip_register : 0;
    std::vector<bool> matched(link_ ? link_->size() : 0);
    if (link_) {
        for (const Sm4LinkedInput &l : *link_) {
            if (l.reg >= 32) {
                return unsupported("linked input register", 0);
            }
            taken |= uint64_t(1) << l.reg;
        }
    }
    auto give = [&](Output &o, const char *name, uint32_t index, uint32_t sv) {
        o.reg = UINT32_MAX;
        for (size_t k = 0; sv == 0 && k < matched.size(); k++) {
            const Sm4LinkedInput &l = (*link_)[k];
            if (!matched[k] && !strcasecmp(l.name.c_str(), name) && l.index == index) {
                matched[k] = true;
                o.reg = l.reg;
            }
        }
        if (o.reg == UINT32_MAX) {
            while (taken >> next & 1) {
                next++;
            }
            o.reg = next++;
        }
        o.sig = {name, index, sv, o.reg};
    };
    if (pixel_) {
        for (uint32_t i = 0; i < 4; i++) {
            if (outputs_[0][i].used) {
                give(outputs_[0][i], "SV_TARGET", i, 0);
            }
        }
        // oDepth: a register of its own, outside the numbered outputs.
        if (outputs_[1][0].used) {
            outputs_[1][0].reg = depth_register;
            outputs_[1][0].sig = {"oDepth", 0, 0, depth_register};
        }
        return true;
    }
    auto is_position = [&](uint32_t type, uint32_t i) {
        return v_ < 0x300 ? type == 0 && i == 0
                          : type == 2 && named[i].set && named[i].usage == 0 && named[i].index == 0;
    };
    for (uint32_t type = 0; type < 3; type++) {
        for (uint32_t i = 0; i < 16; i++) {
            if (outputs_[type][i].used && is_position(type, i)) {
                give(outputs_[type][i], "SV_POSITION", 0, 1);
                writes_position_ = true;
                position_reg_ = outputs_[type][i].reg;
            }
        }
    }
    for (uint32_t type = 0; type < 3; type++) {
        for (uint32_t i = 0; i < 16; i++) {
            Output &o = outputs_[type][i];
            if (!o.used || is_position(type, i)) {
                continue;
            }
            if (v_ >= 0x300) {
                if (!named[i].set || named[i].usage > 13) {
                    return unsupported("output without a declaration", 0);
                }
                give(o, usage_names[named[i].usage], named[i].index, 0);
            } else if (type == 0) {
                give(o, i == 1 ? "FOG" : "PSIZE", 0, 0);
            } else {
                give(o, type == 1 ? "COLOR" : "TEXCOORD", i, 0);
            }
        }
    }
    for (size_t k = 0; k < matched.size(); k++) {
        const Sm4LinkedInput &l = (*link_)[k];
        if (!matched[k] && !(clip_planes_ && l.name == clip_semantic)) {
            unwritten_.push_back({l.name, l.index, 0, l.reg});
        }
    }
    if (clip_planes_) {
        for (uint32_t r = 0; r < 2; r++) {
            unwritten_.push_back({clip_semantic, r, 0, clip_register + r});
        }
    }
    return true;
}

// The parameters of the instruction at POS: its length field, or in
// vs_1_1 the tokens with bit 31 set (def's literals are raw words).
uint32_t Converter::param_count(uint32_t pos) const
{
    uint32_t tok = t_[pos];
    if (p_.major >= 2) {
        return (tok >> 24) & 0xf;
    }
    if ((tok & 0xffff) == SM3_OP_DEF) {
        return 5;
    }
    uint32_t n = 0;
    while (pos + 1 + n < t_.size() && (t_[pos + 1 + n] >> 31)) {
        n++;
    }
    return n;
}

bool Converter::source(uint32_t token, uint32_t index_offset, Src *out, uint32_t at)
{
    uint32_t type = ((token >> 28) & 7) | ((token >> 8) & 0x18);
    bool by_loop = (token & 0x2000) && (token & 0x400);
    uint32_t index = (token & (by_loop ? 0x3ff : 0x7ff)) + index_offset, swz = (token >> 16) & 0xff;
    uint32_t m = (token >> 24) & 0xf;
    bool relative = token & 0x2000;
    // c[a0.C + n] and c[aL + n]; ps_3_0's v[aL + n].
    const bool input_by_loop = by_loop && pixel_ && v_ >= 0x300 && type == SM3_REG_INPUT;
    if (relative && !input_by_loop && (type != SM3_REG_CONST || (pixel_ && !by_loop))) {
        return unsupported("relative addressing", at);
    }
    uint32_t mod = m == 0    ? 0
                   : m == 1  ? mod_neg
                   : m == 11 ? mod_abs
                   : m == 12 ? mod_neg | mod_abs
                             : ~0u;
    if (mod == ~0u) {
        return unsupported("source modifier", at);
    }
    switch (type) {
    case SM3_REG_TEMP:
        *out = reg_src(T_TEMP, index, swz, mod);
        return true;
    case SM3_REG_MISC:
        if (!pixel_ || index > 1 || !(misc_ >> index & 1)) {
            return unsupported("vPos or vFace without a declaration", at);
        }
        *out = reg_src(T_TEMP, index == 0 ? vpos_temp : face_temp, swz, mod);
        return true;
    case SM3_REG_INPUT:
    case SM3_REG_ADDR:
        if (input_by_loop) {
            // v[aL + n]: the declared input the index names, zero where
            // it names none.
            const uint32_t counter = loop_counter();
            if (!counter) {
                return unsupported("aL outside a loop", at);
            }
            emit(OP_IADD, {dst_op(T_TEMP, relative_index, 0x1), sel1_src(T_TEMP, counter, 2).t,
                           imm_all(index).t});
            std::vector<std::pair<uint32_t, Toks>> candidates;
            for (const Signature &in : inputs_) {
                if (in.reg < 10) {
                    candidates.push_back({in.reg, reg_src(T_INPUT, in.reg, xyzw, 0).t});
                }
            }
            *out = picked(imm_all(0).t, swz, mod, candidates);
            return true;
        }
        if (type == SM3_REG_ADDR && !pixel_) {
            return unsupported("address register", at);
        }
        if (!pixel_ && index < 16 && (unit_w_ >> index & 1)) {
            *out = reg_src(T_TEMP, unit_w_base + index, swz, mod);
            return true;
        }
        if (type == SM3_REG_ADDR && ps1_texture_registers()) {
            *out = reg_src(T_TEMP, ps1_t_base + index, swz, mod);
            return true;
        }
        *out = reg_src(T_INPUT, input_register(type, index), swz, mod);
        return true;
    case SM3_REG_CONST:
        if (index >= 256) {
            return unsupported("constant index", at);
        }
        if (relative) {
            // c[a0.C + index]: the component C was folded into bits 14-15.
            uses_cb0_ = true;
            relative_cb0_ = true;
            // aL is the innermost loop's counter.z.
            uint32_t reg = address_temp, comp = (token >> 14) & 3;
            if (by_loop) {
                reg = loop_counter();
                if (!reg) {
                    return unsupported("aL outside a loop", at);
                }
                comp = 2;
            }
            // A def'd constant is not in cb0: where the index names one,
            // its value replaces what cb0 holds there.
            Src r{src_token(T_CB, any_def_ ? xyzw : swz, any_def_ ? 0 : mod, 2)};
            r.t[0] |= 3u << 25; // index 1: immediate plus relative
            r.t.insert(r.t.end(),
                       {0, index, 2u | 2u << 2 | comp << 4 | T_TEMP << 12 | 1u << 20, reg});
            if (!any_def_) {
                *out = r;
                return true;
            }
            emit(OP_IADD, {dst_op(T_TEMP, relative_index, 0x1), sel1_src(T_TEMP, reg, comp).t,
                           imm_all(index).t});
            std::vector<std::pair<uint32_t, Toks>> candidates;
            for (uint32_t d = 0; d < 256; d++) {
                if (defined_[d]) {
                    candidates.push_back({d, imm4(def_values_[d]).t});
                }
            }
            *out = picked(r.t, swz, mod, candidates);
            return true;
        }
        if (defined_[index]) {
            uint32_t v[4];
            for (uint32_t i = 0; i < 4; i++) {
                v[i] = def_values_[index][swizzle_component(swz, i)];
                v[i] = (mod & mod_abs) ? v[i] & 0x7fffffff : v[i];
                v[i] = (mod & mod_neg) ? v[i] ^ 0x80000000 : v[i];
            }
            *out = imm4(v);
            return true;
        }
        uses_cb0_ = true;
        *out = cb_src(0, index, swz, mod);
        return true;
    default:
        return unsupported("source register type", at);
    }
}

// The value of a relative read: FIRST, replaced by each candidate whose
// number equals the index in relative_index.x; read with SWZ and MOD.
Src Converter::picked(const Toks &first, uint32_t swz, uint32_t mod,
                      const std::vector<std::pair<uint32_t, Toks>> &candidates)
{
    const uint32_t slot = relative_values + relative_slot_;
    relative_slot_ = (relative_slot_ + 1) % relative_slots;
    emit(OP_MOV, {dst_op(T_TEMP, slot, 0xf), first});
    for (const auto &[n, value] : candidates) {
        emit(OP_IEQ, {dst_op(T_TEMP, relative_index, 0x2), sel1_src(T_TEMP, relative_index, 0).t,
                      imm_all(n).t});
        emit(OP_MOVC,
             {dst_op(T_TEMP, slot, 0xf), reg_src(T_TEMP, relative_index, replicate(1), 0).t, value,
              reg_src(T_TEMP, slot, xyzw, 0).t});
    }
    return reg_src(T_TEMP, slot, swz, mod);
}

// The component a scalar instruction reads (the last selector, which is
// the replicated one in SM2+ and w for vs_1_1's plain .xyzw), replicated.
bool Converter::scalar_source(uint32_t token, bool absolute, Src *out, uint32_t at)
{
    uint32_t c = swizzle_component((token >> 16) & 0xff, 3);
    token = (token & ~0x00ff0000u) | replicate(c) << 16;
    if (absolute) {
        uint32_t m = (token >> 24) & 0xf;
        // |x| and |-x| are the same.
        if (m == 0 || m == 1 || m == 11 || m == 12) {
            token = (token & ~0x0f000000u) | 11u << 24;
        }
    }
    return source(token, 0, out, at);
}

// Component I of a source (after its swizzle), replicated.
bool Converter::component_source(uint32_t token, uint32_t i, Src *out, uint32_t at)
{
    uint32_t c = swizzle_component((token >> 16) & 0xff, i);
    return source((token & ~0x00ff0000u) | replicate(c) << 16, 0, out, at);
}

bool Converter::destination(uint32_t token, Toks *out, bool *sat, uint32_t at)
{
    uint32_t type = ((token >> 28) & 7) | ((token >> 8) & 0x18);
    uint32_t index = token & 0x7ff, mask = (token >> 16) & 0xf;
    uint32_t mods = (token >> 20) & 0xf;
    if ((token & 0x2000) || (token >> 24) & 0xf || (mods & 4)) {
        return unsupported("destination modifier", at);
    }
    *sat = mods & 1;
    if (predicating_) {
        // The result goes to a temp; the predicate then picks per component
        // between it and the old value, so only a temp can be written.
        if (type != SM3_REG_TEMP) {
            return unsupported("predicated write of an output", at);
        }
        predicated_dst_ = index;
        predicated_mask_ = mask;
        *out = dst_op(T_TEMP, predicated_result, mask);
        return true;
    }
    if (type == SM3_REG_TEMP) {
        *out = dst_op(T_TEMP, index, mask);
        return true;
    }
    Output *o = output_of(type, index);
    if (!o || !o->used) {
        return unsupported("destination register type", at);
    }
    if (!pixel_ && o->sig.system_value == 1) {
        *out = dst_op(T_TEMP, position_temp, mask);
        return true;
    }
    if (o->reg == depth_register) {
        *out = {depth_operand};
        return true;
    }
    if (colour_redirected() && o == &outputs_[0][0]) {
        *out = dst_op(T_TEMP, alpha_colour_temp, mask);
        return true;
    }
    *out = dst_op(T_OUTPUT, o->reg, mask);
    return true;
}

bool Converter::declare(uint32_t at, const uint32_t *params)
{
    uint32_t usage_token = params[0], d = params[1];
    uint32_t type = ((d >> 28) & 7) | ((d >> 8) & 0x18), index = d & 0x7ff;
    uint32_t usage = usage_token & 0x1f, usage_index = (usage_token >> 16) & 0xf;
    if (type == SM3_REG_SAMPLER) {
        // 2D, cube and volume samplers; vs_3_0 has four of its own.
        static const uint8_t dims[5] = {0, 0, dim_texture2d, dim_texturecube, dim_texture3d};
        const uint32_t kind = (usage_token >> 27) & 0xf;
        if (kind >= 5 || !dims[kind] || index >= 16 || (!pixel_ && (v_ < 0x300 || index >= 4))) {
            return unsupported("sampler kind", at);
        }
        samplers_ |= 1u << index;
        sampler_dims_[index] = dims[kind];
        return true;
    }
    if (!pixel_ && type == SM3_REG_OUTPUT) {
        return true; // named by collect_outputs
    }
    if (type == SM3_REG_MISC) {
        return pixel_ && index <= 1 ? true : unsupported("declaration", at);
    }
    if (type != SM3_REG_INPUT && !(pixel_ && type == SM3_REG_ADDR)) {
        return unsupported("declaration", at);
    }
    const char *name;
    uint32_t semantic_index;
    if (!pixel_ || v_ >= 0x300) {
        name = usage_names[usage];
        semantic_index = usage_index;
    } else {
        // ps_2_x: v# are the colours, t# the texture coordinates.
        name = type == SM3_REG_INPUT ? "COLOR" : "TEXCOORD";
        semantic_index = index;
    }
    uint32_t reg = input_register(type, index);
    inputs_.push_back({name, semantic_index, 0, reg});
    // Declared ahead of the code, wherever the dcl stood.
    Toks op = dst_op(T_INPUT, reg, 0xf);
    const uint32_t interpolation = flat_colours_ && !strcmp(name, "COLOR") ? 1 : 2;
    input_decls_.push_back(
        (pixel_ ? OP_DCL_INPUT_PS | interpolation << 11 : uint32_t(OP_DCL_INPUT)) | 3u << 24);
    input_decls_.insert(input_decls_.end(), op.begin(), op.end());
    return true;
}

bool Converter::instruction(uint32_t at, uint32_t opcode, uint32_t control, const uint32_t *p,
                            uint32_t count)
{
    Toks d;
    bool sat = false;
    Src a, b, c;
    auto dst_first = [&]() { return count >= 1 && destination(p[0], &d, &sat, at); };
    auto srcs = [&](uint32_t n) {
        return (n < 1 || source(p[1], 0, &a, at)) && (n < 2 || source(p[2], 0, &b, at)) &&
               (n < 3 || source(p[3], 0, &c, at));
    };
    uint32_t mask = count ? (p[0] >> 16) & 0xf : 0;
    Toks s0 = dst_op(T_TEMP, scratch0, 0xf);
    auto scratch = [](uint32_t swz) { return reg_src(T_TEMP, scratch0, swz, 0).t; };
    uint32_t dst_type = count ? ((p[0] >> 28) & 7) | ((p[0] >> 8) & 0x18) : ~0u;
    if (!pixel_ && dst_type == SM3_REG_ADDR && (opcode == 1 || opcode == 46)) {
        // a0 holds integers: vs_1_1's mov rounds down, mova to nearest.
        if (!srcs(1)) {
            return false;
        }
        emit(opcode == 1 ? OP_ROUND_NI : OP_ROUND_NE, {dst_op(T_TEMP, scratch0, mask), a.t});
        emit(OP_FTOI, {dst_op(T_TEMP, address_temp, mask), scratch(xyzw)});
        return true;
    }
    switch (opcode) {
    case 0: // nop
        return true;
    case 1:  // mov
    case 35: // abs
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        if (opcode == 35) {
            // mov with |src|: the modifier bits of the operand.
            uint32_t t = (p[1] & ~0x0f000000u) | 11u << 24;
            if (!source(t, 0, &a, at)) {
                return false;
            }
        }
        emit(OP_MOV, {d, a.t}, sat);
        return true;
    case 2:  // add
    case 5:  // mul
    case 8:  // dp3
    case 9:  // dp4
    case 10: // min
    case 11: // max
        if (!dst_first() || !srcs(2)) {
            return false;
        }
        emit(opcode == 2    ? OP_ADD
             : opcode == 5  ? OP_MUL
             : opcode == 8  ? OP_DP3
             : opcode == 9  ? OP_DP4
             : opcode == 10 ? OP_MIN
                            : OP_MAX,
             {d, a.t, b.t}, sat);
        return true;
    case 3: { // sub: add with the second source negated
        uint32_t m = (p[2] >> 24) & 0xf;
        uint32_t flipped = m == 0 ? 1 : m == 1 ? 0 : m == 11 ? 12 : m == 12 ? 11 : 99;
        if (flipped == 99) {
            return unsupported("source modifier", at);
        }
        if (!dst_first() || !srcs(1) || !source((p[2] & ~0x0f000000u) | flipped << 24, 0, &b, at)) {
            return false;
        }
        emit(OP_ADD, {d, a.t, b.t}, sat);
        return true;
    }
    case 4: // mad
        if (!dst_first() || !srcs(3)) {
            return false;
        }
        emit(OP_MAD, {d, a.t, b.t, c.t}, sat);
        return true;
    case 6:  // rcp
    case 7:  // rsq
    case 14: // exp
    case 15: // log
        if (!dst_first() || !scalar_source(p[1], opcode == 7 || opcode == 15, &a, at)) {
            return false;
        }
        if (opcode == 6) {
            emit(OP_DIV, {d, imm_all(one_f).t, a.t}, sat);
        } else {
            emit(opcode == 7 ? OP_RSQ : opcode == 14 ? OP_EXP : OP_LOG, {d, a.t}, sat);
        }
        return true;
    case 12: // slt
    case 13: // sge
        if (!dst_first() || !srcs(2)) {
            return false;
        }
        emit(opcode == 12 ? OP_LT : OP_GE, {s0, a.t, b.t});
        emit(OP_AND, {d, scratch(xyzw), imm_all(one_f).t}, sat);
        return true;
    case 18: // lrp: s0 * (s1 - s2) + s2
        if (!dst_first() || !srcs(3)) {
            return false;
        }
        {
            uint32_t neg = ((p[3] >> 24) & 0xf) == 0 ? 1 : 99;
            Src minus_c;
            if (neg == 99 || !source((p[3] & ~0x0f000000u) | 1u << 24, 0, &minus_c, at)) {
                return neg == 99 ? unsupported("source modifier", at) : false;
            }
            emit(OP_ADD, {s0, b.t, minus_c.t});
            emit(OP_MAD, {d, a.t, scratch(xyzw), c.t}, sat);
        }
        return true;
    case 19: // frc
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        emit(OP_FRC, {d, a.t}, sat);
        return true;
    case 20:   // m4x4
    case 21:   // m4x3
    case 22:   // m3x4
    case 23:   // m3x3
    case 24: { // m3x2
        uint32_t rows = opcode == 20 || opcode == 22 ? 4 : opcode == 24 ? 2 : 3;
        uint32_t dp = opcode <= 21 ? OP_DP4 : OP_DP3;
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        uint32_t row_mask = (1u << rows) - 1;
        for (uint32_t i = 0; i < rows; i++) {
            Src row;
            if (!source(p[2], i, &row, at)) {
                return false;
            }
            emit(dp, {dst_op(T_TEMP, scratch0, 1u << i), a.t, row.t});
        }
        if (mask & row_mask) {
            d[0] = (d[0] & ~0xf0u) | (mask & row_mask) << 4;
            emit(OP_MOV, {d, scratch(xyzw)}, sat);
        }
        return true;
    }
    case 32: // pow: |s0|^s1, one component each
        if (!dst_first() || !scalar_source(p[1], true, &a, at) ||
            !scalar_source(p[2], false, &b, at)) {
            return false;
        }
        emit(OP_LOG, {s0, a.t});
        emit(OP_MUL, {s0, scratch(xyzw), b.t});
        emit(OP_EXP, {d, scratch(xyzw)}, sat);
        return true;
    case 33: { // crs
        if (!dst_first()) {
            return false;
        }
        auto with = [&](uint32_t token, uint32_t sel, Src *out) {
            uint32_t swz = (token >> 16) & 0xff, r = 0;
            for (uint32_t i = 0; i < 4; i++) {
                r |= swizzle_component(swz, (sel >> (2 * i)) & 3) << (2 * i);
            }
            return source((token & ~0x00ff0000u) | r << 16, 0, out, at);
        };
        constexpr uint32_t yzx = 1 | 2 << 2 | 0 << 4 | 3 << 6, zxy = 2 | 0 << 2 | 1 << 4 | 3 << 6;
        Src a_zxy, b_yzx, a_yzx, b_zxy;
        if (!with(p[1], zxy, &a_zxy) || !with(p[2], yzx, &b_yzx) || !with(p[1], yzx, &a_yzx) ||
            !with(p[2], zxy, &b_zxy)) {
            return false;
        }
        emit(OP_MUL, {dst_op(T_TEMP, scratch0, 0x7), a_zxy.t, b_yzx.t});
        if (mask & 0x7) {
            d[0] = (d[0] & ~0xf0u) | (mask & 0x7) << 4;
            emit(OP_MAD, {d, a_yzx.t, b_zxy.t, reg_src(T_TEMP, scratch0, xyzw, mod_neg).t}, sat);
        }
        return true;
    }
    case 36: // nrm: src * rsq(dot3(src, src))
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        emit(OP_DP3, {dst_op(T_TEMP, scratch0, 0x1), a.t, a.t});
        emit(OP_RSQ, {dst_op(T_TEMP, scratch0, 0x1), scratch(0x00)});
        emit(OP_MUL, {d, a.t, scratch(0x00)}, sat);
        return true;
    case 65: { // texkill: any masked component below zero
        uint32_t t = (p[0] & ~0x00ff0000u) | xyzw << 16;
        if (!source(t, 0, &a, at)) {
            return false;
        }
        emit(OP_LT, {s0, a.t, imm_all(0).t});
        int first = -1;
        for (uint32_t i = 0; i < 4; i++) {
            if (!(mask & (1u << i))) {
                continue;
            }
            if (first < 0) {
                first = int(i);
                continue;
            }
            emit(OP_OR, {dst_op(T_TEMP, scratch0, 1u << first), scratch(replicate(first)),
                         scratch(replicate(i))});
        }
        emit(OP_DISCARD, {sel1_src(T_TEMP, scratch0, uint32_t(first)).t}, false, 0x80);
        return true;
    }
    case 66:   // texld, texldp (1), texldb (2)
    case 93:   // texldd
    case 95: { // texldl
        // The vertex stage has no derivatives: it samples at a given level.
        if ((!pixel_ && opcode != 95) || v_ < 0x200) {
            return unsupported("vertex texture fetch", at);
        }
        uint32_t sampler = p[2] & 0x7ff;
        // Below ps_3_0 a sampler without a declaration is of the bound
        // texture's kind.
        if (sampler < 16 && !(samplers_ & (1u << sampler)) && pixel_ && v_ < 0x300) {
            bind_sampler(sampler);
        }
        if (sampler >= 16 || !(samplers_ & (1u << sampler))) {
            return unsupported("sampler without a declaration", at);
        }
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        Toks resource = reg_src(T_RESOURCE, sampler, (p[2] >> 16) & 0xff, 0).t;
        Toks sampler_op{0x00106000u, sampler};
        Toks coords = a.t;
        if (opcode == 66 && control == 1) {
            // Projected: the coordinates divided by their w.
            Src w;
            if (!scalar_source(p[1], false, &w, at)) {
                return false;
            }
            emit(OP_DIV, {s0, a.t, w.t});
            coords = scratch(xyzw);
        }
        if (opcode == 66 && control == 2) {
            Src bias;
            if (!scalar_source(p[1], false, &bias, at)) {
                return false;
            }
            emit(OP_SAMPLE_B, {d, coords, resource, sampler_op, bias.t}, sat);
        } else if (opcode == 95) {
            Src lod;
            if (!scalar_source(p[1], false, &lod, at)) {
                return false;
            }
            emit(OP_SAMPLE_L, {d, coords, resource, sampler_op, lod.t}, sat);
        } else if (opcode == 93) {
            Src ddx, ddy;
            if (!source(p[3], 0, &ddx, at) || !source(p[4], 0, &ddy, at)) {
                return false;
            }
            emit(OP_SAMPLE_D, {d, coords, resource, sampler_op, ddx.t, ddy.t}, sat);
        } else {
            emit(OP_SAMPLE, {d, coords, resource, sampler_op}, sat);
        }
        return true;
    }
    case 91: // dsx
    case 92: // dsy
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        emit(opcode == 91 ? OP_DERIV_RTX : OP_DERIV_RTY, {d, a.t}, sat);
        return true;
    case 16: { // lit: (1, max(x, 0), x > 0 && y > 0 ? y^clamp(w) : 0, 1)
        Src x, y, w;
        if (!dst_first() || !component_source(p[1], 0, &x, at) ||
            !component_source(p[1], 1, &y, at) || !component_source(p[1], 3, &w, at)) {
            return false;
        }
        const uint32_t max_power = 0x42fffe00; // 127.9961
        Toks s1 = dst_op(T_TEMP, scratch1, 0x1);
        auto s1c = [](uint32_t c) { return reg_src(T_TEMP, scratch1, replicate(c), 0).t; };
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x9), imm_all(one_f).t});
        emit(OP_MAX, {dst_op(T_TEMP, scratch0, 0x2), x.t, imm_all(0).t});
        emit(OP_MAX, {s1, w.t, imm_all(max_power | 0x80000000u).t});
        emit(OP_MIN, {s1, s1c(0), imm_all(max_power).t});
        emit(OP_LOG, {dst_op(T_TEMP, scratch1, 0x2), y.t});
        emit(OP_MUL, {s1, s1c(0), s1c(1)});
        emit(OP_EXP, {s1, s1c(0)});
        emit(OP_LT, {dst_op(T_TEMP, scratch1, 0x4), imm_all(0).t, x.t});
        emit(OP_LT, {dst_op(T_TEMP, scratch1, 0x8), imm_all(0).t, y.t});
        emit(OP_AND, {dst_op(T_TEMP, scratch1, 0x4), s1c(2), s1c(3)});
        emit(OP_MOVC, {dst_op(T_TEMP, scratch0, 0x4), s1c(2), s1c(0), imm_all(0).t});
        emit(OP_MOV, {d, scratch(xyzw)}, sat);
        return true;
    }
    case 17: { // dst: (1, s0.y * s1.y, s0.z, s1.w)
        Src y0, y1, z0, w1;
        if (!dst_first() || !component_source(p[1], 1, &y0, at) ||
            !component_source(p[2], 1, &y1, at) || !component_source(p[1], 2, &z0, at) ||
            !component_source(p[2], 3, &w1, at)) {
            return false;
        }
        emit(OP_MUL, {dst_op(T_TEMP, scratch0, 0x2), y0.t, y1.t});
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x1), imm_all(one_f).t});
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x4), z0.t});
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x8), w1.t});
        emit(OP_MOV, {d, scratch(xyzw)}, sat);
        return true;
    }
    case 34: // sgn: -1, 0 or 1 per component
        if (!dst_first() || !srcs(1)) {
            return false;
        }
        emit(OP_LT, {s0, imm_all(0).t, a.t});
        emit(OP_LT, {dst_op(T_TEMP, scratch1, 0xf), a.t, imm_all(0).t});
        emit(OP_AND, {s0, scratch(xyzw), imm_all(one_f).t});
        emit(OP_AND, {dst_op(T_TEMP, scratch1, 0xf), reg_src(T_TEMP, scratch1, xyzw, 0).t,
                      imm_all(one_f).t});
        emit(OP_ADD, {d, scratch(xyzw), reg_src(T_TEMP, scratch1, xyzw, mod_neg).t}, sat);
        return true;
    case 78: // expp
    case 79: // logp
        if (p_.major >= 2) {
            if (!dst_first() || !scalar_source(p[1], opcode == 79, &a, at)) {
                return false;
            }
            emit(opcode == 78 ? OP_EXP : OP_LOG, {d, a.t}, sat);
            return true;
        }
        // vs_1_1: four results from the source's w.
        if (!dst_first() || !scalar_source(p[1], opcode == 79, &a, at)) {
            return false;
        }
        if (opcode == 78) {
            // (2^floor(w), w - floor(w), 2^w, 1)
            emit(OP_ROUND_NI, {dst_op(T_TEMP, scratch1, 0x1), a.t});
            emit(OP_ADD,
                 {dst_op(T_TEMP, scratch0, 0x2), a.t, reg_src(T_TEMP, scratch1, 0x00, mod_neg).t});
            emit(OP_EXP, {dst_op(T_TEMP, scratch0, 0x1), reg_src(T_TEMP, scratch1, 0x00, 0).t});
            emit(OP_EXP, {dst_op(T_TEMP, scratch0, 0x4), a.t});
        } else {
            // (floor(log2 |w|), |w| / 2^that, log2 |w|, 1)
            emit(OP_LOG, {dst_op(T_TEMP, scratch0, 0x4), a.t});
            emit(OP_ROUND_NI, {dst_op(T_TEMP, scratch0, 0x1), scratch(replicate(2))});
            emit(OP_EXP, {dst_op(T_TEMP, scratch1, 0x1), scratch(0x00)});
            Src abs_w;
            if (!scalar_source(p[1], true, &abs_w, at)) {
                return false;
            }
            emit(OP_DIV,
                 {dst_op(T_TEMP, scratch0, 0x2), abs_w.t, reg_src(T_TEMP, scratch1, 0x00, 0).t});
        }
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x8), imm_all(one_f).t});
        emit(OP_MOV, {d, scratch(xyzw)}, sat);
        return true;
    case 37: { // sincos: x = cos, y = sin of one component
        if (!dst_first() || !scalar_source(p[1], false, &a, at)) {
            return false;
        }
        emit(OP_SINCOS, {dst_op(T_TEMP, scratch0, 0x2), dst_op(T_TEMP, scratch0, 0x1), a.t});
        if (mask & 0x3) {
            d[0] = (d[0] & ~0xf0u) | (mask & 0x3) << 4;
            emit(OP_MOV, {d, scratch(xyzw)}, sat);
        }
        return true;
    }
    case 88: // cmp: s0 >= 0 ? s1 : s2
        if (!dst_first() || !srcs(3)) {
            return false;
        }
        emit(OP_GE, {s0, a.t, imm_all(0).t});
        emit(OP_MOVC, {d, scratch(xyzw), b.t, c.t}, sat);
        return true;
    case 90: // dp2add: dot2(s0, s1) + s2
        if (!dst_first() || !srcs(3)) {
            return false;
        }
        emit(OP_DP2, {dst_op(T_TEMP, scratch0, 0x1), a.t, b.t});
        emit(OP_ADD, {d, scratch(0x00), c.t}, sat);
        return true;
    }
    switch (opcode) {
    case SM3_OP_IF:
        emit(OP_IF, {condition(p[0])}, false, condition_test(p[0]));
        return true;
    case SM3_OP_BREAKP:
        emit(OP_BREAKC, {condition(p[0])}, false, condition_test(p[0]));
        return true;
    case 94: { // setp_comp p0.mask, s0, s1 (per component, as masks)
        Src x, y;
        if (!source(p[1], 0, &x, at) || !source(p[2], 0, &y, at)) {
            return false;
        }
        emit_compare(control, dst_op(T_TEMP, predicate_temp, mask), x, y);
        return true;
    }
    case SM3_OP_IFC:
    case SM3_OP_BREAKC:
        if (!srcs_compare(p, control, at)) {
            return false;
        }
        emit(opcode == SM3_OP_IFC ? OP_IF : OP_BREAKC, {sel1_src(T_TEMP, scratch0, 0).t}, false,
             test_nonzero);
        return true;
    case SM3_OP_ELSE:
        emit(OP_ELSE, {});
        return true;
    case SM3_OP_ENDIF:
        emit(OP_ENDIF, {});
        return true;
    case SM3_OP_BREAK:
        // An unconditional break may only close a case for the compiler:
        // a break on "true" is the same jump.
        emit(OP_BREAKC, {Toks{0x00004001u, ~0u}}, false, test_nonzero);
        return true;
    case SM3_OP_LOOP:
    case SM3_OP_REP: {
        // counter.x = min(i.x, 255); each pass starts with "if counter <= 0
        // break" and counts down.  loop also keeps aL in counter.z (from
        // i.y) and steps it by i.z at the end of each pass.
        uses_int_bool_ = true;
        // Loops of a subroutine nest inside the caller's.
        if (reps_open_ >= sm3_max_loop_depth) {
            return unsupported("loops nested deeper than 4 across calls", at);
        }
        uint32_t counter = first_counter + reps_open_++;
        uint32_t i_reg = (opcode == SM3_OP_LOOP ? p[1] : p[0]) & 0x7ff;
        loops_.push_back(opcode == SM3_OP_LOOP ? counter : 0);
        emit(OP_IMIN, {dst_op(T_TEMP, counter, 0x1), int_constant(i_reg, 0),
                       Toks{0x00004001u, rep_count_cap}});
        if (opcode == SM3_OP_LOOP) {
            emit(OP_MOV, {dst_op(T_TEMP, counter, 0x4), int_constant(i_reg, 1)});
            emit(OP_MOV, {dst_op(T_TEMP, counter, 0x8), int_constant(i_reg, 2)});
        }
        emit(OP_LOOP, {});
        emit(OP_IGE,
             {dst_op(T_TEMP, counter, 0x2), Toks{0x00004001u, 0}, sel1_src(T_TEMP, counter, 0).t});
        emit(OP_BREAKC, {sel1_src(T_TEMP, counter, 1).t}, false, test_nonzero);
        emit(OP_IADD, {dst_op(T_TEMP, counter, 0x1), sel1_src(T_TEMP, counter, 0).t,
                       Toks{0x00004001u, ~0u}});
        return true;
    }
    case SM3_OP_ENDLOOP:
    case SM3_OP_ENDREP: {
        uint32_t counter = first_counter + --reps_open_;
        if (opcode == SM3_OP_ENDLOOP) {
            emit(OP_IADD, {dst_op(T_TEMP, counter, 0x4), sel1_src(T_TEMP, counter, 2).t,
                           sel1_src(T_TEMP, counter, 3).t});
        }
        loops_.pop_back();
        emit(OP_ENDLOOP, {});
        return true;
    }
    }
    return unsupported("instruction", at);
}

// The scalar an if, callnz or breakp tests: b# or one component of p0.
Toks Converter::condition(uint32_t token)
{
    uint32_t type = ((token >> 28) & 7) | ((token >> 8) & 0x18);
    if (type == SM3_REG_PREDICATE) {
        return sel1_src(T_TEMP, predicate_temp, swizzle_component((token >> 16) & 0xff, 0)).t;
    }
    uses_int_bool_ = true;
    return bool_constant(token & 0x7ff);
}

// if_nz, or if_z for !p0.
uint32_t Converter::condition_test(uint32_t token) const
{
    return ((token >> 24) & 0xf) == 13 ? 0 : test_nonzero;
}

// cb2[16 + n].x, one component.
Toks Converter::bool_constant(uint32_t n) const
{
    if (bool_defined_ & (1u << n)) {
        return {0x00004001u, bool_values_[n]};
    }
    return {2u | 2u << 2 | 0u << 4 | T_CB << 12 | 2u << 20, cb_int_bool, cb_bool_base + n};
}

// cb2[n], component C.
Toks Converter::int_constant(uint32_t n, uint32_t c) const
{
    if (int_defined_ & (1u << n)) {
        return {0x00004001u, int_values_[n][c]};
    }
    return {2u | 2u << 2 | c << 4 | T_CB << 12 | 2u << 20, cb_int_bool, n};
}

// scratch0.x = the comparison CONTROL (1 gt, 2 eq, 3 ge, 4 lt, 5 ne, 6 le)
// of the first components of the two sources, as a mask.
bool Converter::srcs_compare(const uint32_t *p, uint32_t control, uint32_t at)
{
    Src a, b;
    if (!scalar_source(p[0], false, &a, at) || !scalar_source(p[1], false, &b, at)) {
        return false;
    }
    emit_compare(control, dst_op(T_TEMP, scratch0, 0x1), a, b);
    return true;
}

// DST = A compared with B by CONTROL (1 gt, 2 eq, 3 ge, 4 lt, 5 ne, 6 le),
// as masks: gt and le are lt and ge with the operands swapped.
void Converter::emit_compare(uint32_t control, const Toks &dst, const Src &a, const Src &b)
{
    bool swap = control == 1 || control == 6;
    uint32_t op = control == 2                     ? OP_EQ
                  : control == 5                   ? OP_NE
                  : (control == 3 || control == 6) ? OP_GE
                                                   : OP_LT;
    emit(op, {dst, swap ? b.t : a.t, swap ? a.t : b.t});
}

void Converter::finish_position()
{
    if (pixel_ || !writes_position_) {
        return;
    }
    // Each plane's distance from the position as the program wrote it;
    // the planes not enabled stay at the 1 written at the start.
    for (uint32_t i = 0; i < 6; i++) {
        if (clip_planes_ >> i & 1) {
            emit(OP_DP4, {dst_op(T_OUTPUT, clip_register + i / 4, 1u << (i % 4)),
                          reg_src(T_TEMP, position_temp, xyzw, 0).t, cb_src(1, 1 + i, xyzw, 0).t});
        }
    }
    // Direct3D 9 samples pixel centres at integer coordinates: the position
    // moves by the viewport's half-pixel offset, scaled by w.
    emit(OP_MAD,
         {dst_op(T_TEMP, position_temp, 0x3), reg_src(T_TEMP, position_temp, replicate(3), 0).t,
          cb_src(1, 0, 0x04, 0).t, reg_src(T_TEMP, position_temp, 0x04, 0).t});
    emit(OP_MOV, {dst_op(T_OUTPUT, position_reg_, 0xf), reg_src(T_TEMP, position_temp, xyzw, 0).t});
}

// Copies the parameters into params_, each relative source's address
// token folded into it: the a0 component in bits 14-15 (vs_1_1 has no
// token and reads a0.x).  aL is not converted.
bool Converter::fold_relative(uint32_t at, const uint32_t *p, uint32_t n)
{
    params_.clear();
    for (uint32_t i = 0; i < n; i++) {
        uint32_t t = p[i];
        if ((t & 0x2000) && p_.major >= 2) {
            if (i + 1 >= n) {
                return unsupported("relative addressing", at);
            }
            uint32_t r = p[++i];
            uint32_t type = ((r >> 28) & 7) | ((r >> 8) & 0x18);
            if (type == SM3_REG_LOOP) {
                t |= 0x400; // aL: above every constant index
            } else if (type != SM3_REG_ADDR || pixel_) {
                return unsupported("relative addressing", at);
            } else {
                t |= swizzle_component((r >> 16) & 0xff, 0) << 14;
            }
        }
        params_.push_back(t);
    }
    return true;
}

// Converts from POS up to the end token or a return at the top of the
// section (which ends main or the subroutine).  Calls are inlined: the
// token check bounds their depth and the inlined size.
bool Converter::walk(uint32_t pos)
{
    while (pos < t_.size()) {
        uint32_t tok = t_[pos];
        if (tok == SM3_OP_END) {
            return true;
        }
        uint32_t opcode = tok & 0xffff;
        if (opcode == SM3_OP_COMMENT) {
            pos += 1 + ((tok >> 16) & 0x7fff);
            continue;
        }
        uint32_t n = param_count(pos);
        const uint32_t *params = &t_[pos + 1];
        bool predicated = tok & (1u << 28);
        if (opcode == SM3_OP_DEF || opcode == SM3_OP_DEFI || opcode == SM3_OP_DEFB) {
            // Read by the pre-pass.
        } else if (opcode == SM3_OP_DCL) {
            if (!declare(pos, params)) {
                return false;
            }
        } else if (opcode == SM3_OP_RET) {
            return true;
        } else if (opcode == SM3_OP_CALL || opcode == SM3_OP_CALLNZ) {
            if (!inline_call(pos, opcode, params)) {
                return false;
            }
        } else {
            if (!fold_relative(pos, params, n)) {
                return false;
            }
            // (p0.swz) or (!p0.swz): the predicate follows the destination.
            uint32_t predicate = 0;
            if (predicated) {
                if (params_.size() < 2 || opcode == 65) {
                    return unsupported("predication", pos);
                }
                predicate = params_[1];
                params_.erase(params_.begin() + 1);
                predicating_ = true;
                predicated_written_ = 0;
            }
            bool ok = ps1() ? ps1_instruction(pos, tok, params_.data(), uint32_t(params_.size()),
                                              coissued_after(pos + 1 + n))
                            : instruction(pos, opcode, (tok >> 16) & 0xff, params_.data(),
                                          uint32_t(params_.size()));
            // A co-issued pair has run: the first one's result is written.
            if (ok && deferred_ && (tok & (1u << 30))) {
                emit(OP_MOV, {deferred_dst_, reg_src(T_TEMP, ps1_deferred, xyzw, 0).t});
                deferred_ = false;
            }
            predicating_ = false;
            if (!ok) {
                return false;
            }
            if (predicated) {
                bool negate = ((predicate >> 24) & 0xf) == 13;
                Toks keep = reg_src(T_TEMP, predicated_dst_, xyzw, 0).t,
                     fresh = reg_src(T_TEMP, predicated_result, xyzw, 0).t;
                // Only the components the instruction wrote.
                uint32_t written = predicated_mask_ & predicated_written_;
                if (written) {
                    emit(OP_MOVC, {dst_op(T_TEMP, predicated_dst_, written),
                                   reg_src(T_TEMP, predicate_temp, (predicate >> 16) & 0xff, 0).t,
                                   negate ? keep : fresh, negate ? fresh : keep});
                }
            }
        }
        pos += 1 + n;
    }
    return true;
}

// call l: the body of l in place; callnz l, b: the same inside if b.
bool Converter::inline_call(uint32_t at, uint32_t opcode, const uint32_t *p)
{
    uint32_t label = p[0] & 0x7ff;
    auto found = label_starts_.find(label);
    if (found == label_starts_.end()) {
        return unsupported("call to an undefined label", at);
    }
    if (opcode == SM3_OP_CALLNZ) {
        emit(OP_IF, {condition(p[1])}, false, condition_test(p[1]));
    }
    if (!walk(found->second)) {
        return false;
    }
    if (opcode == SM3_OP_CALLNZ) {
        emit(OP_ENDIF, {});
    }
    return true;
}

bool Converter::run()
{
    if (p_.major < 2 && !pixel_ && p_.minor != 1) {
        return unsupported("version", 0);
    }
    if (ps1()) {
        ps1_prepass();
    }
    if (!collect_outputs()) {
        return false;
    }
    for (const Signature &u : unwritten_) {
        const bool clip = u.reg >= clip_register && u.name == clip_semantic;
        emit(OP_MOV, {dst_op(T_OUTPUT, u.reg, 0xf), imm_all(clip ? one_f : 0).t});
    }
    clip_inputs();
    if (fog_ == sm4_fog_vertex) {
        inputs_.push_back({"FOG", 0, 0, fog_register});
        Toks op = dst_op(T_INPUT, fog_register, 0xf);
        input_decls_.push_back(OP_DCL_INPUT_PS | 2u << 11 | 3u << 24);
        input_decls_.insert(input_decls_.end(), op.begin(), op.end());
    } else if (fog_) {
        misc_ |= 1; // the depth, from the position
    }
    misc_inputs();
    unit_w_ &= declared_inputs_;
    for (uint32_t r = 0; r < 16; r++) {
        if (unit_w_ >> r & 1) {
            emit(OP_MOV, {dst_op(T_TEMP, unit_w_base + r, 0x7), reg_src(T_INPUT, r, xyzw, 0).t});
            emit(OP_MOV, {dst_op(T_TEMP, unit_w_base + r, 0x8), imm_all(one_f).t});
        }
    }
    if (ps1()) {
        // r0..r5 start at zero, so that a program reading one before
        // writing it reads the same in every pixel.
        for (uint32_t r = 0; r < 6; r++) {
            emit(OP_MOV, {dst_op(T_TEMP, r, 0xf), imm_all(0).t});
        }
        // The inputs the program reads; ps_1_1-1_3's t# start as their
        // coordinates.
        for (uint32_t r = 0; r < 8; r++) {
            const uint32_t usage = 0x80000000u;
            if (ps1_inputs_ >> r & 1) {
                const uint32_t d[2] = {usage, 0x80000000u | SM3_REG_INPUT << 28 | 0xfu << 16 | r};
                declare(0, d);
            }
            if (ps1_textures_ >> r & 1) {
                const uint32_t d[2] = {usage, 0x80000000u | SM3_REG_ADDR << 28 | 0xfu << 16 | r};
                declare(0, d);
                if (ps1_texture_registers()) {
                    emit(OP_MOV, {dst_op(T_TEMP, ps1_t_base + r, 0xf), ps1_coord(r, xyzw)});
                }
            }
        }
    }
    if (!walk(1)) {
        return false;
    }
    if (ps1()) {
        // r0 is the colour.
        Toks d;
        bool sat;
        const uint32_t oc0 = 0x80000000u | (SM3_REG_COLOROUT & 7) << 28 |
                             (SM3_REG_COLOROUT & 0x18) << 8 | 0xfu << 16;
        if (!destination(oc0, &d, &sat, 0)) {
            return false;
        }
        emit(OP_MOV, {d, reg_src(T_TEMP, 0, xyzw, 0).t});
    }
    finish_position();
    finish_fog();
    finish_alpha_test();
    emit(OP_RET, {});
    return true;
}

// vPos: the pixel's centre with Direct3D 9's integer centres (the
// position less half a pixel); vFace: 1 on front faces, -1 on back ones.
void Converter::misc_inputs()
{
    if (misc_ & 1) {
        inputs_.push_back({"SV_POSITION", 0, 1, vpos_register});
        Toks op = dst_op(T_INPUT, vpos_register, 0xf);
        input_decls_.push_back(OP_DCL_INPUT_PS_SIV | 4u << 11 | 4u << 24);
        input_decls_.insert(input_decls_.end(), op.begin(), op.end());
        input_decls_.push_back(1);
        const uint32_t minus_half[4] = {0xbf000000, 0xbf000000, 0, 0};
        emit(OP_ADD, {dst_op(T_TEMP, vpos_temp, 0xf), reg_src(T_INPUT, vpos_register, xyzw, 0).t,
                      imm4(minus_half).t});
    }
    if (misc_ & 2) {
        inputs_.push_back({"SV_ISFRONTFACE", 0, 9, vface_register});
        Toks op = dst_op(T_INPUT, vface_register, 0x1);
        input_decls_.push_back(OP_DCL_INPUT_PS_SGV | 1u << 11 | 4u << 24);
        input_decls_.insert(input_decls_.end(), op.begin(), op.end());
        input_decls_.push_back(9);
        emit(OP_MOVC, {dst_op(T_TEMP, face_temp, 0xf), sel1_src(T_INPUT, vface_register, 0).t,
                       imm_all(one_f).t, imm_all(0xbf800000).t});
    }
}

// The pixel side of the clip planes: the distances' inputs, and a discard
// where any enabled one is negative.
void Converter::clip_inputs()
{
    if (!pixel_ || !clip_planes_) {
        return;
    }
    for (uint32_t r = 0; r < 2; r++) {
        if (!(clip_planes_ >> (4 * r) & 0xf)) {
            continue;
        }
        const uint32_t reg = clip_register + r;
        inputs_.push_back({clip_semantic, r, 0, reg});
        Toks op = dst_op(T_INPUT, reg, 0xf);
        input_decls_.push_back(OP_DCL_INPUT_PS | 2u << 11 | 3u << 24);
        input_decls_.insert(input_decls_.end(), op.begin(), op.end());
        const uint32_t mask = (clip_planes_ >> (4 * r)) & 0xf;
        emit(OP_LT,
             {dst_op(T_TEMP, scratch0, mask), reg_src(T_INPUT, reg, xyzw, 0).t, imm_all(0).t});
        for (uint32_t c = 0; c < 4; c++) {
            if (mask >> c & 1) {
                emit(OP_DISCARD, {sel1_src(T_TEMP, scratch0, c).t}, false, test_nonzero);
            }
        }
    }
}

// The alpha test: round(alpha * 255) against cb3[0].x (the reference,
// 0..255) by the comparison function; what fails is discarded.
void Converter::finish_fog()
{
    if (!fog_ || !outputs_[0][0].used) {
        return;
    }
    const Toks f = dst_op(T_TEMP, scratch0, 0x1);
    const Src x = reg_src(T_TEMP, scratch0, 0, 0);
    if (fog_ == sm4_fog_vertex) {
        emit(OP_MOV, {f, sel1_src(T_INPUT, fog_register, 0).t}, true);
    } else {
        // The depth, then (end - d) / (end - start), or e^-(d density)
        // (squared in the exponent for EXP2) as a power of 2.
        const uint32_t mode = fog_ & 3, log2e = 0x3fb8aa3b;
        emit(OP_MOV, {f, reg_src(T_TEMP, vpos_temp, replicate(2), 0).t});
        if (mode == 3) {
            emit(OP_ADD, {f, cb_src(cb_alpha_ref, 2, replicate(1), 0).t,
                          reg_src(T_TEMP, scratch0, 0, mod_neg).t});
            emit(OP_MUL, {f, x.t, cb_src(cb_alpha_ref, 2, replicate(2), 0).t}, true);
        } else {
            emit(OP_MUL, {f, x.t, cb_src(cb_alpha_ref, 2, replicate(3), 0).t});
            if (mode == 2) {
                emit(OP_MUL, {f, x.t, x.t});
            }
            emit(OP_MUL, {f, x.t, imm_all(log2e).t});
            emit(OP_EXP, {f, reg_src(T_TEMP, scratch0, 0, mod_neg).t}, true);
        }
    }
    // colour = fog colour + f (colour - fog colour)
    emit(OP_ADD, {dst_op(T_TEMP, scratch1, 0x7), reg_src(T_TEMP, alpha_colour_temp, xyzw, 0).t,
                  cb_src(cb_alpha_ref, 1, xyzw, mod_neg).t});
    emit(OP_MAD, {dst_op(T_TEMP, alpha_colour_temp, 0x7), reg_src(T_TEMP, scratch1, xyzw, 0).t, x.t,
                  cb_src(cb_alpha_ref, 1, xyzw, 0).t});
}

void Converter::finish_alpha_test()
{
    if (!colour_redirected() || !outputs_[0][0].used) {
        return;
    }
    if (alpha_func_ == 8) {
        emit(OP_MOV, {dst_op(T_OUTPUT, outputs_[0][0].reg, 0xf),
                      reg_src(T_TEMP, alpha_colour_temp, xyzw, 0).t});
        return;
    }
    const uint32_t f255 = 0x437f0000, half = 0x3f000000, zero = 0;
    const Toks diff = dst_op(T_TEMP, scratch0, 0x1), pass = dst_op(T_TEMP, scratch1, 0x1);
    const Src d = reg_src(T_TEMP, scratch0, 0, 0);
    emit(OP_MAD, {diff, reg_src(T_TEMP, alpha_colour_temp, replicate(3), 0).t, imm_all(f255).t,
                  imm_all(half).t});
    emit(OP_ROUND_NI, {diff, d.t});
    emit(OP_ADD, {diff, d.t, cb_src(cb_alpha_ref, 0, 0, mod_neg).t});
    switch (alpha_func_) {
    case 1: // never
        emit(OP_MOV, {pass, imm_all(zero).t});
        break;
    case 2: // less
        emit(OP_LT, {pass, d.t, imm_all(zero).t});
        break;
    case 3: // equal
        emit(OP_EQ, {pass, d.t, imm_all(zero).t});
        break;
    case 4: // less or equal
        emit(OP_GE, {pass, imm_all(zero).t, d.t});
        break;
    case 5: // greater
        emit(OP_LT, {pass, imm_all(zero).t, d.t});
        break;
    case 6: // not equal
        emit(OP_NE, {pass, d.t, imm_all(zero).t});
        break;
    case 7: // greater or equal
        emit(OP_GE, {pass, d.t, imm_all(zero).t});
        break;
    }
    emit(OP_DISCARD, {sel1_src(T_TEMP, scratch1, 0).t}, false, 0);
    emit(OP_MOV, {dst_op(T_OUTPUT, outputs_[0][0].reg, 0xf),
                  reg_src(T_TEMP, alpha_colour_temp, xyzw, 0).t});
}

// ---- ps_1_x ----------------------------------------------------------------
//
// The 1.x programs declare nothing: the pre-pass finds the colours and
// texture coordinates they read, the samplers their texture instructions
// use (of the kind of the texture bound), whether they write the depth
// and whether they read the bump matrices.  r0 is the colour at the end.

bool ps1_texture_opcode(uint32_t opcode, bool ps14)
{
    if (ps14) {
        return opcode == 64 || opcode == 66 || opcode == 87;
    }
    return opcode == 64 || (opcode >= 66 && opcode <= 77 && opcode != 75) ||
           (opcode >= 82 && opcode <= 86);
}

// The ps_1_1-1_3 texture instructions that sample their destination's
// sampler.
bool ps1_samples(uint32_t opcode)
{
    switch (opcode) {
    case 66: // tex
    case 67: // texbem
    case 68: // texbeml
    case 69: // texreg2ar
    case 70: // texreg2gb
    case 72: // texm3x2tex
    case 74: // texm3x3tex
    case 76: // texm3x3spec
    case 77: // texm3x3vspec
    case 82: // texreg2rgb
    case 83: // texdp3tex
        return true;
    }
    return false;
}

void Converter::ps1_prepass()
{
    const bool ps14 = p_.minor == 4;
    uint32_t pos = 1;
    while (pos < t_.size() && t_[pos] != SM3_OP_END) {
        const uint32_t tok = t_[pos];
        if ((tok & 0xffff) == SM3_OP_COMMENT) {
            pos += 1 + ((tok >> 16) & 0x7fff);
            continue;
        }
        const uint32_t n = param_count(pos), opcode = tok & 0xffff;
        if (opcode != SM3_OP_DEF) {
            for (uint32_t i = 0; i < n && pos + 1 + i < t_.size(); i++) {
                const uint32_t r = t_[pos + 1 + i];
                const uint32_t type = ((r >> 28) & 7) | ((r >> 8) & 0x18), index = r & 0x7ff;
                if (type == SM3_REG_INPUT && index < 2) {
                    ps1_inputs_ |= 1u << index;
                }
                // A t# anywhere reads its coordinates: ps_1_4 has them as
                // sources and texkill's operand, and before, a texture
                // instruction reads its destination's.
                if (type == SM3_REG_ADDR && index < 8) {
                    ps1_textures_ |= 1u << index;
                }
            }
        }
        if (n >= 1 && ((!ps14 && ps1_samples(opcode)) || (ps14 && opcode == 66))) {
            const uint32_t s = t_[pos + 1] & 0x7ff;
            if (s < 16) {
                bind_sampler(s);
            }
        }
        if (opcode == 84 || opcode == 87) { // texm3x2depth, texdepth
            outputs_[1][0].used = true;
        }
        if (opcode == 67 || opcode == 68 || opcode == 89) { // texbem, texbeml, bem
            bump_ = true;
        }
        pos += 1 + n;
    }
    outputs_[0][0].used = true;
}

// Whether the instruction at POS (past comments) is co-issued with the
// one before it.
bool Converter::coissued_after(uint32_t pos) const
{
    while (pos < t_.size() && (t_[pos] & 0xffff) == SM3_OP_COMMENT && t_[pos] != SM3_OP_END) {
        pos += 1 + ((t_[pos] >> 16) & 0x7fff);
    }
    return pos < t_.size() && t_[pos] != SM3_OP_END && (t_[pos] & (1u << 30));
}

bool Converter::ps1_instruction(uint32_t at, uint32_t tok, const uint32_t *p, uint32_t n,
                                bool coissue_next)
{
    const uint32_t opcode = tok & 0xffff;
    if (opcode == SM3_OP_PHASE || opcode == 0) {
        // Registers keep their values across the phase.
        return true;
    }
    if (opcode == 65) { // texkill: any of x, y, z below zero
        if (n < 1) {
            return unsupported("texkill", at);
        }
        const uint32_t r = p[0], type = ((r >> 28) & 7) | ((r >> 8) & 0x18);
        Src v;
        if (type == SM3_REG_ADDR) {
            v.t = ps1_coord(r & 0x7ff, xyzw);
        } else if (!source((r & ~0x0fff0000u) | xyzw << 16, 0, &v, at)) {
            return false;
        }
        emit(OP_LT, {dst_op(T_TEMP, scratch0, 0x7), v.t, imm_all(0).t});
        emit(OP_OR, {dst_op(T_TEMP, scratch0, 0x1), reg_src(T_TEMP, scratch0, 0x00, 0).t,
                     reg_src(T_TEMP, scratch0, 0x55, 0).t});
        emit(OP_OR, {dst_op(T_TEMP, scratch0, 0x1), reg_src(T_TEMP, scratch0, 0x00, 0).t,
                     reg_src(T_TEMP, scratch0, 0xaa, 0).t});
        emit(OP_DISCARD, {sel1_src(T_TEMP, scratch0, 0).t}, false, test_nonzero);
        return true;
    }
    if (ps1_texture_opcode(opcode, p_.minor == 4)) {
        return ps1_texture(at, opcode, p, n);
    }
    return ps1_arithmetic(at, tok, p, n, coissue_next);
}

// An arithmetic instruction: its modified sources computed into temps,
// the result into a temp, then shifted, clamped to [-1, 1] (or to [0, 1]
// when saturated) and written; a result whose co-issued partner follows
// waits for it, since the partner reads the registers as they were.
bool Converter::ps1_arithmetic(uint32_t at, uint32_t tok, const uint32_t *p, uint32_t n,
                               bool coissue_next)
{
    const uint32_t opcode = tok & 0xffff;
    if (n < 2 || n > 4) {
        return unsupported("instruction", at);
    }
    uint32_t q[4];
    const uint32_t d = p[0];
    const uint32_t type = ((d >> 28) & 7) | ((d >> 8) & 0x18), index = d & 0x7ff;
    const uint32_t mask = (d >> 16) & 0xf, sat = (d >> 20) & 1, shift = (d >> 24) & 0xf;
    if ((type != SM3_REG_TEMP && !(type == SM3_REG_ADDR && ps1_texture_registers())) ||
        index >= 8 || ((d >> 20) & 0xe)) {
        return unsupported("destination", at);
    }
    q[0] = 0x80000000u | ps1_result | mask << 16;
    for (uint32_t i = 1; i < n; i++) {
        const uint32_t m = (p[i] >> 24) & 0xf;
        q[i] = p[i];
        if (m == 0) {
            continue;
        }
        Src v;
        if (m > 8 || !source(p[i] & ~0x0f000000u, 0, &v, at)) {
            return m > 8 ? unsupported("source modifier", at) : false;
        }
        const uint32_t temp = ps1_src_base + i - 1;
        const Toks t = dst_op(T_TEMP, temp, 0xf);
        const uint32_t half = 0x3f000000, two = 0x40000000, minus_one = 0xbf800000;
        Toks negated = v.t;
        if (negated[0] >> 31) {
            return unsupported("source modifier", at);
        }
        negated[0] |= 1u << 31;
        negated.insert(negated.begin() + 1, 1u | mod_neg << 6);
        switch (m) {
        case 1: // -x
            emit(OP_MOV, {t, negated});
            break;
        case 2: // _bias: x - 0.5
            emit(OP_ADD, {t, v.t, imm_all(half | 0x80000000u).t});
            break;
        case 3: // -(x - 0.5)
            emit(OP_ADD, {t, negated, imm_all(half).t});
            break;
        case 4: // _bx2: 2x - 1
            emit(OP_MAD, {t, v.t, imm_all(two).t, imm_all(minus_one).t});
            break;
        case 5: // -(2x - 1)
            emit(OP_MAD, {t, v.t, imm_all(two | 0x80000000u).t, imm_all(one_f).t});
            break;
        case 6: // 1 - x
            emit(OP_ADD, {t, negated, imm_all(one_f).t});
            break;
        case 7: // _x2
            emit(OP_MUL, {t, v.t, imm_all(two).t});
            break;
        case 8: // -2x
            emit(OP_MUL, {t, v.t, imm_all(two | 0x80000000u).t});
            break;
        }
        q[i] = 0x80000000u | temp | xyzw << 16;
    }
    const Toks result = dst_op(T_TEMP, ps1_result, mask);
    const Src r = reg_src(T_TEMP, ps1_result, xyzw, 0);
    if (opcode == 80) { // cnd: src0 > 0.5 ? src1 : src2
        Src a, b, c;
        if (n != 4 || !source(q[1], 0, &a, at) || !source(q[2], 0, &b, at) ||
            !source(q[3], 0, &c, at)) {
            return n != 4 ? unsupported("cnd", at) : false;
        }
        emit(OP_LT, {dst_op(T_TEMP, scratch0, 0xf), imm_all(0x3f000000).t, a.t});
        emit(OP_MOVC, {result, reg_src(T_TEMP, scratch0, xyzw, 0).t, b.t, c.t});
    } else if (opcode == 89) { // bem: src0.xy + the stage's bump matrix times src1.xy
        Src a, bx, by;
        if (n != 3 || !source(q[1], 0, &a, at) || !component_source(q[2], 0, &bx, at) ||
            !component_source(q[2], 1, &by, at)) {
            return n != 3 ? unsupported("bem", at) : false;
        }
        const Toks s = dst_op(T_TEMP, scratch0, 0x3);
        emit(OP_MUL, {s, bx.t, cb_src(cb_alpha_ref, cb_bump_base + index, 0x04, 0).t});
        emit(OP_MAD, {s, by.t, cb_src(cb_alpha_ref, cb_bump_base + index, 0x0e, 0).t,
                      reg_src(T_TEMP, scratch0, xyzw, 0).t});
        emit(OP_ADD,
             {dst_op(T_TEMP, ps1_result, mask & 0x3), a.t, reg_src(T_TEMP, scratch0, xyzw, 0).t});
    } else if (!instruction(at, opcode, 0, q, n)) {
        return false;
    }
    if (shift) {
        static const uint32_t factors[16] = {0, 0x40000000, 0x40800000, 0x41000000, 0, 0,
                                             0, 0,          0,          0,          0, 0,
                                             0, 0x3e000000, 0x3e800000, 0x3f000000};
        if (!factors[shift]) {
            return unsupported("destination shift", at);
        }
        emit(OP_MUL, {result, r.t, imm_all(factors[shift]).t});
    }
    if (sat) {
        emit(OP_MOV, {result, r.t}, true);
    } else {
        emit(OP_MAX, {result, r.t, imm_all(0xbf800000).t});
        emit(OP_MIN, {result, r.t, imm_all(one_f).t});
    }
    const uint32_t reg = type == SM3_REG_TEMP ? index : ps1_t_base + index;
    if (coissue_next) {
        emit(OP_MOV, {dst_op(T_TEMP, ps1_deferred, mask), r.t});
        deferred_ = true;
        deferred_dst_ = dst_op(T_TEMP, reg, mask);
    } else {
        emit(OP_MOV, {dst_op(T_TEMP, reg, mask), r.t});
    }
    return true;
}

// ps_1_4's texld and texcrd coordinates: a t# or r#, divided by its z
// (_dz) or w (_dw).
bool Converter::ps1_coordinates(uint32_t token, Src *out, uint32_t at)
{
    const uint32_t m = (token >> 24) & 0xf;
    if (m != 0 && m != 9 && m != 10) {
        return unsupported("source modifier", at);
    }
    Src plain;
    if (!source(token & ~0x0f000000u, 0, &plain, at)) {
        return false;
    }
    if (m == 0) {
        *out = plain;
        return true;
    }
    Src by;
    if (!component_source(token & ~0x0f000000u, m == 9 ? 2 : 3, &by, at)) {
        return false;
    }
    emit(OP_DIV, {dst_op(T_TEMP, scratch1, 0xf), plain.t, by.t});
    *out = reg_src(T_TEMP, scratch1, xyzw, 0);
    return true;
}

// oDepth = REG.x / REG.y within [0, 1], 1 where y is 0.
void Converter::ps1_depth(uint32_t reg)
{
    auto sc = [](uint32_t r, uint32_t swz) { return reg_src(T_TEMP, r, swz, 0).t; };
    emit(OP_DIV, {dst_op(T_TEMP, scratch0, 0x1), sc(reg, 0x00), sc(reg, 0x55)});
    emit(OP_EQ, {dst_op(T_TEMP, scratch1, 0x1), sc(reg, 0x55), imm_all(0).t});
    emit(OP_MOVC,
         {dst_op(T_TEMP, scratch0, 0x1), sc(scratch1, 0x00), imm_all(one_f).t, sc(scratch0, 0x00)});
    emit(OP_MOV, {{depth_operand}, sc(scratch0, 0x00)}, true);
}

void Converter::ps1_sample(uint32_t sampler, const Toks &dst, const Toks &coords)
{
    emit(OP_SAMPLE,
         {dst, coords, reg_src(T_RESOURCE, sampler, xyzw, 0).t, Toks{0x00106000u, sampler}});
}

// The texture instructions.  In ps_1_1-1_3 t#n's instruction reads
// coordinate set n and samples sampler n; the matrices take one row
// (a dot product with t#m) per instruction.
bool Converter::ps1_texture(uint32_t at, uint32_t opcode, const uint32_t *p, uint32_t n)
{
    const uint32_t d = p[0], dn = d & 0x7ff;
    if ((d >> 20) & 0xff) {
        return unsupported("destination modifier", at);
    }
    const Toks s0 = dst_op(T_TEMP, scratch0, 0xf);
    auto sc = [](uint32_t reg, uint32_t swz) { return reg_src(T_TEMP, reg, swz, 0).t; };
    if (p_.minor == 4) {
        const uint32_t mask = (d >> 16) & 0xf;
        if (opcode == 87) { // texdepth r5: r5.x / r5.y
            ps1_depth(5);
            return true;
        }
        Src c;
        if (n < 2 || !ps1_coordinates(p[1], &c, at)) {
            return n < 2 ? unsupported("instruction", at) : false;
        }
        if (opcode == 64) { // texcrd
            emit(OP_MOV, {dst_op(T_TEMP, dn, mask), c.t});
        } else { // texld
            ps1_sample(dn, dst_op(T_TEMP, dn, mask), c.t);
        }
        return true;
    }
    const Toks t = dst_op(T_TEMP, ps1_t_base + dn, 0xf);
    const uint32_t m = n >= 2 ? p[1] & 0x7ff : 0;
    auto row = [&]() {
        emit(OP_DP3,
             {dst_op(T_TEMP, ps1_rows, 1u << ps1_rows_), ps1_coord(dn, xyzw), ps1_t(m, xyzw)});
        ps1_row_sets_[ps1_rows_++] = dn;
    };
    // The matrix's last row: the rows are complete.
    auto last_row = [&](uint32_t rows) {
        if (ps1_rows_ + 1 != rows) {
            return false;
        }
        row();
        ps1_rows_ = 0;
        return true;
    };
    if (opcode != 64 && opcode != 66 && n < 2) {
        return unsupported("instruction", at);
    }
    switch (opcode) {
    case 64: // texcoord: the coordinates as a colour, (u, v, w, 1) within [0, 1]
        emit(OP_MOV, {dst_op(T_TEMP, ps1_t_base + dn, 0x7), ps1_coord(dn, xyzw)}, true);
        emit(OP_MOV, {dst_op(T_TEMP, ps1_t_base + dn, 0x8), imm_all(one_f).t});
        return true;
    case 66: // tex
        if (const uint32_t by = dn < 4 ? (projected_ >> (2 * dn)) & 3 : 0) {
            emit(OP_DIV, {s0, ps1_coord(dn, xyzw), ps1_coord(dn, replicate(by))});
            ps1_sample(dn, t, sc(scratch0, xyzw));
            return true;
        }
        ps1_sample(dn, t, ps1_coord(dn, xyzw));
        return true;
    case 67:   // texbem
    case 68: { // texbeml: (u, v) moved by the stage's bump matrix times t#m's (r, g)
        const uint32_t row_m = cb_bump_base + dn, lum = cb_luminance_base + dn;
        emit(OP_MOV, {s0, ps1_coord(dn, xyzw)});
        emit(OP_MAD, {dst_op(T_TEMP, scratch0, 0x3), ps1_t(m, 0x00),
                      cb_src(cb_alpha_ref, row_m, 0x04, 0).t, sc(scratch0, xyzw)});
        emit(OP_MAD, {dst_op(T_TEMP, scratch0, 0x3), ps1_t(m, 0x55),
                      cb_src(cb_alpha_ref, row_m, 0x0e, 0).t, sc(scratch0, xyzw)});
        ps1_sample(dn, t, sc(scratch0, xyzw));
        if (opcode == 68) {
            // rgb times t#m.b * scale + offset
            emit(OP_MAD,
                 {dst_op(T_TEMP, scratch0, 0x1), ps1_t(m, 0xaa),
                  cb_src(cb_alpha_ref, lum, 0x00, 0).t, cb_src(cb_alpha_ref, lum, 0x55, 0).t});
            emit(OP_MUL,
                 {dst_op(T_TEMP, ps1_t_base + dn, 0x7), ps1_t(dn, xyzw), sc(scratch0, 0x00)});
        }
        return true;
    }
    case 69: // texreg2ar: t#m's (a, r)
        ps1_sample(dn, t, ps1_t(m, 0x03));
        return true;
    case 70: // texreg2gb: t#m's (g, b)
        ps1_sample(dn, t, ps1_t(m, 0x09));
        return true;
    case 82: // texreg2rgb
        ps1_sample(dn, t, ps1_t(m, 0xa4));
        return true;
    case 71: // texm3x2pad
    case 73: // texm3x3pad
        if (ps1_rows_ >= 2) {
            return unsupported("texture matrix", at);
        }
        row();
        return true;
    case 72: // texm3x2tex
    case 84: // texm3x2depth
        if (!last_row(2)) {
            return unsupported("texture matrix", at);
        }
        if (opcode == 72) {
            ps1_sample(dn, t, sc(ps1_rows, 0x54));
            return true;
        }
        // z / w of the two rows.
        ps1_depth(ps1_rows);
        return true;
    case 74: // texm3x3tex
    case 76: // texm3x3spec
    case 77: // texm3x3vspec
    case 86: // texm3x3
        if (!last_row(3)) {
            return unsupported("texture matrix", at);
        }
        if (opcode == 86) {
            emit(OP_MOV, {dst_op(T_TEMP, ps1_t_base + dn, 0x7), sc(ps1_rows, xyzw)});
            emit(OP_MOV, {dst_op(T_TEMP, ps1_t_base + dn, 0x8), imm_all(one_f).t});
            return true;
        }
        if (opcode == 74) {
            ps1_sample(dn, t, sc(ps1_rows, 0xa4));
            return true;
        }
        {
            // The eye ray E: a constant, or the rows' coordinate w; the
            // sample is along N's reflection 2 N (N.E) / (N.N) - E.
            const Toks e = dst_op(T_TEMP, scratch1, 0x7);
            if (opcode == 76) {
                Src c;
                if (n < 3 || !source(p[2], 0, &c, at)) {
                    return n < 3 ? unsupported("instruction", at) : false;
                }
                emit(OP_MOV, {e, c.t});
            } else {
                // The w of each row's coordinates.
                for (uint32_t k = 0; k < 3; k++) {
                    emit(OP_MOV,
                         {dst_op(T_TEMP, scratch1, 1u << k), ps1_coord(ps1_row_sets_[k], 0xff)});
                }
            }
            emit(OP_DP3, {dst_op(T_TEMP, scratch0, 0x1), sc(ps1_rows, xyzw), sc(scratch1, xyzw)});
            emit(OP_DP3, {dst_op(T_TEMP, scratch0, 0x2), sc(ps1_rows, xyzw), sc(ps1_rows, xyzw)});
            emit(OP_DIV, {dst_op(T_TEMP, scratch0, 0x1), sc(scratch0, 0x00), sc(scratch0, 0x55)});
            emit(OP_ADD, {dst_op(T_TEMP, scratch0, 0x1), sc(scratch0, 0x00), sc(scratch0, 0x00)});
            emit(OP_MAD, {dst_op(T_TEMP, scratch0, 0x7), sc(ps1_rows, xyzw), sc(scratch0, 0x00),
                          reg_src(T_TEMP, scratch1, xyzw, mod_neg).t});
            ps1_sample(dn, t, sc(scratch0, 0xa4));
        }
        return true;
    case 83: // texdp3tex: (t#n . t#m, 0)
        emit(OP_DP3, {dst_op(T_TEMP, scratch0, 0x1), ps1_coord(dn, xyzw), ps1_t(m, xyzw)});
        emit(OP_MOV, {dst_op(T_TEMP, scratch0, 0x2), imm_all(0).t});
        ps1_sample(dn, t, sc(scratch0, 0x54));
        return true;
    case 85: // texdp3: the dot product in every channel
        emit(OP_DP3, {t, ps1_coord(dn, xyzw), ps1_t(m, xyzw)});
        return true;
    }
    return unsupported("instruction", at);
}

} // namespace

const char *sm3_usage_name(uint32_t usage)
{
    return usage < std::size(usage_names) ? usage_names[usage] : nullptr;
}

std::vector<uint8_t> Converter::container() const
{
    // Declarations: constant buffers, samplers and textures, inputs (already
    // in code_ order at the front), outputs, temps.
    Toks head;
    auto ins = [&](uint32_t opcode, Toks ops, uint32_t controls = 0) {
        head.push_back(opcode | controls << 11 | uint32_t(ops.size() + 1) << 24);
        head.insert(head.end(), ops.begin(), ops.end());
    };
    uint32_t constants = !pixel_ ? 256 : v_ < 0x300 ? 32 : 224;
    if (uses_cb0_) {
        ins(OP_DCL_CONSTANT_BUFFER, {0x00208e46u, 0, constants},
            relative_cb0_ ? 1 : 0); // dynamic indexing
    }
    if (writes_position_) {
        ins(OP_DCL_CONSTANT_BUFFER, {0x00208e46u, 1, clip_planes_ ? 7u : 1u});
    }
    if (uses_int_bool_) {
        ins(OP_DCL_CONSTANT_BUFFER, {0x00208e46u, cb_int_bool, cb_bool_base + 16});
    }
    if (bump_) {
        ins(OP_DCL_CONSTANT_BUFFER, {0x00208e46u, cb_alpha_ref, cb3_bump_size});
    } else if (colour_redirected() && outputs_[0][0].used) {
        ins(OP_DCL_CONSTANT_BUFFER, {0x00208e46u, cb_alpha_ref, fog_ ? 3u : 1u});
    }
    for (uint32_t s = 0; s < 16; s++) {
        if (samplers_ & (1u << s)) {
            ins(OP_DCL_SAMPLER, {0x00106000u, s});
            ins(OP_DCL_RESOURCE, {0x00107000u, s, 0x5555}, sampler_dims_[s]);
        }
    }
    std::vector<Signature> outs;
    for (const auto &row : outputs_) {
        for (const Output &o : row) {
            if (o.used) {
                outs.push_back(o.sig);
            }
        }
    }
    outs.insert(outs.end(), unwritten_.begin(), unwritten_.end());
    std::sort(outs.begin(), outs.end(),
              [](const Signature &x, const Signature &y) { return x.reg < y.reg; });
    Toks outdecl;
    for (const Signature &o : outs) {
        if (o.reg == depth_register) {
            outdecl.insert(outdecl.end(), {OP_DCL_OUTPUT | 2u << 24, depth_operand});
        } else if (o.system_value) {
            outdecl.insert(outdecl.end(),
                           {OP_DCL_OUTPUT_SIV | 4u << 24,
                            2u | 0xfu << 4 | T_OUTPUT << 12 | 1u << 20, o.reg, o.system_value});
        } else {
            outdecl.insert(outdecl.end(), {OP_DCL_OUTPUT | 3u << 24,
                                           2u | 0xfu << 4 | T_OUTPUT << 12 | 1u << 20, o.reg});
        }
    }
    Toks program{pixel_ ? 0x00000040u : 0x00010040u, 0};
    program.insert(program.end(), head.begin(), head.end());
    program.insert(program.end(), input_decls_.begin(), input_decls_.end());
    program.insert(program.end(), outdecl.begin(), outdecl.end());
    program.insert(program.end(), {OP_DCL_TEMPS | 2u << 24, temps()});
    program.insert(program.end(), code_.begin(), code_.end());
    program[1] = uint32_t(program.size());

    auto elements = [](std::vector<Signature> sig, bool outputs) {
        std::sort(sig.begin(), sig.end(),
                  [](const Signature &x, const Signature &y) { return x.reg < y.reg; });
        std::vector<DxbcSignatureWrite> e;
        for (const Signature &g : sig) {
            // oDepth has its own operand type and no signature register.
            if (g.reg == depth_register) {
                continue;
            }
            // The facing is one unsigned integer; the rest are float vectors.
            const bool face = g.system_value == 9;
            e.push_back({g.name, g.index, g.system_value, face ? 1u : 3u, g.reg,
                         uint8_t(face ? 0x1 : 0xf),
                         uint8_t(outputs ? 0
                                 : face  ? 0x1
                                         : 0xf)});
        }
        return e;
    };
    return dxbc_write_container(elements(inputs_, false), elements(outs, true), program);
}

bool sm3_to_sm4(std::span<const uint32_t> tokens, const Sm3Program &program, Sm4Conversion *out,
                const std::vector<Sm4LinkedInput> *link, uint32_t alpha_func, uint32_t clip_planes,
                uint32_t fog, bool flat_colours, uint32_t unit_w_inputs, uint32_t sampler_kinds,
                uint32_t projected)
{
    *out = {};
    out->pixel = program.pixel;
    Converter c(tokens, program, out, link, alpha_func, clip_planes, fog, flat_colours,
                unit_w_inputs, sampler_kinds, projected);
    if (!c.run()) {
        return false;
    }
    out->container = c.container();
    return true;
}

} // namespace zuvo_d3d
