/*
 * Validates Direct3D 11 shader bytecode and state descriptions, then wraps what passes in COM
 * objects that the pipeline code can read back. Every create function follows the same order:
 * check or compile, return E_INVALIDARG on refusal, return S_FALSE when the caller gave no output
 * pointer, and only then allocate. The objects hold their own copy of the description or compiled
 * code, so nothing points back into the caller's input structures. The accessor functions at the
 * end take a plain interface pointer, find the concrete class by dynamic_cast, and answer with
 * null or with the Direct3D defaults when there is no match.
 */
#include "compat/d3d/d3d11-states.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "compat/d3d/formats.h"
#include "compat/d3d/objects.h"

namespace zuvo_d3d
{

namespace
{

constexpr HRESULT stub_failure = E_NOTIMPL;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The unused-parameter warning is off only for these expansions; the pop after them restores it
// for the rest of the code.
ZUVO_D3D_STUBS(ID3D11VertexShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11HullShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11DomainShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11GeometryShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11PixelShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11ComputeShader, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11InputLayout, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11BlendState1, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11DepthStencilState, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11RasterizerState1, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11SamplerState, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB))
#pragma GCC diagnostic pop

// What every shader object of this layer has.
struct ShaderCore {
    CompiledShader code;
    StreamOutputDesc so;
    // Tells "created without stream output" apart from a declaration that is present, since so is
    // default-built either way.
    bool has_so = false;
};

// Two bases: the counted COM interface that callers hold, and ShaderCore, which is the same type
// for all six stages. That lets core_of reach the code without knowing the stage.
template <class Stubs> class Shader11 final : public Counted<Stubs>, public ShaderCore
{
  public:
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
};

// The shader core of an object, found by the interface's run-time type.
ShaderCore *core_of(ID3D11DeviceChild *shader)
{
    // This is a cross-cast from the interface to a sibling base, so it has to be dynamic_cast; a
    // static_cast between the two would not compile. Any device child that isn't a Shader11, such
    // as a state object, gives null.
    return shader ? dynamic_cast<ShaderCore *>(shader) : nullptr;
}

bool blend_factor_valid(D3D11_BLEND b)
{
    // D3D11_BLEND has no enumerators 12 and 13, so the range 1 to 19 has a hole there.
    return b >= 1 && b <= 19 && b != 12 && b != 13;
}
// Alpha factors may not name a colour.
bool alpha_factor_valid(D3D11_BLEND b)
{
    // The excluded values are the source, destination and second-source colour factors with their
    // inverses. For example 5 (source alpha) passes and 3 (source colour) does not.
    return blend_factor_valid(b) && b != 3 && b != 4 && b != 9 && b != 10 && b != 16 && b != 17;
}
bool blend_op_valid(D3D11_BLEND_OP op)
{
    return op >= 1 && op <= 5;
}
bool comparison_valid(D3D11_COMPARISON_FUNC f)
{
    return f >= 1 && f <= 8;
}
bool stencil_op_valid(const D3D11_DEPTH_STENCILOP_DESC &d)
{
    auto ok = [](D3D11_STENCIL_OP op) { return op >= 1 && op <= 8; };
    // All three operations and the function are checked, even those that the rest of the state
    // would make unreachable.
    return ok(d.StencilFailOp) && ok(d.StencilDepthFailOp) && ok(d.StencilPassOp) &&
           comparison_valid(d.StencilFunc);
}
bool finite(float f)
{
    return isfinite(f);
}

} // namespace

// Decides whether a blend description can become a state. Factors and operations count only for
// targets with blending on, so a disabled target may carry zeros there; the write mask is checked
// either way.
bool blend_desc_valid(const D3D11_BLEND_DESC1 &desc, bool logic_ops)
{
    // Without independent blending only target 0 is looked at, so whatever the other seven entries
    // contain cannot cause a refusal.
    unsigned n = desc.IndependentBlendEnable ? 8 : 1;
    for (unsigned i = 0; i < n; i++) {
        const D3D11_RENDER_TARGET_BLEND_DESC1 &t = desc.RenderTarget[i];
        if (t.RenderTargetWriteMask > 0xf) {
            return false;
        }
        // A logic operation is accepted only when the caller allows it, blending is off on that
        // target, the operation is 0 to 15, and independent blending is off. The last condition
        // means that one logic operation serves all targets.
        if (t.LogicOpEnable && (!logic_ops || t.BlendEnable || t.LogicOp > 15 || i > 0 ||
                                desc.IndependentBlendEnable)) {
            return false;
        }
        if (t.BlendEnable &&
            (!blend_factor_valid(t.SrcBlend) || !blend_factor_valid(t.DestBlend) ||
             !blend_op_valid(t.BlendOp) || !alpha_factor_valid(t.SrcBlendAlpha) ||
             !alpha_factor_valid(t.DestBlendAlpha) || !blend_op_valid(t.BlendOpAlpha))) {
            return false;
        }
    }
    return true;
}

bool depth_stencil_desc_valid(const D3D11_DEPTH_STENCIL_DESC &d)
{
    if (d.DepthWriteMask > 1) {
        return false;
    }
    // The comparison matters only while the depth test is on; a zeroed DepthFunc passes when
    // DepthEnable is false. The stencil faces below follow the same rule through StencilEnable.
    if (d.DepthEnable && !comparison_valid(d.DepthFunc)) {
        return false;
    }
    return !d.StencilEnable || (stencil_op_valid(d.FrontFace) && stencil_op_valid(d.BackFace));
}

bool rasterizer_desc_valid(const D3D11_RASTERIZER_DESC1 &d)
{
    // The fill modes are 2 (wireframe) and 3 (solid), and the cull modes 1 (none) to 3 (back), so
    // an all-zero description is refused.
    if ((d.FillMode != 2 && d.FillMode != 3) || d.CullMode < 1 || d.CullMode > 3) {
        return false;
    }
    // Rejects both NaN and infinity in the float biases. The integer DepthBias needs no such
    // check.
    if (!finite(d.DepthBiasClamp) || !finite(d.SlopeScaledDepthBias)) {
        return false;
    }
    // Zero means that no sample count is forced. Whether a non-zero count is allowed at all
    // depends on the interface version, which create_rasterizer_state11 checks.
    UINT n = d.ForcedSampleCount;
    return n == 0 || n == 1 || n == 4 || n == 8 || n == 16;
}

bool sampler_desc_valid(const D3D11_SAMPLER_DESC &d)
{
    // Point/linear bits for mip (0x1), mag (0x4) and min (0x10), the
    // anisotropic form 0x55, and the comparison bit 0x80.
    D3D11_FILTER f = d.Filter;
    // 0xd5 is the union of the permitted bits: 0x80, 0x40, 0x10, 0x04 and 0x01. Any other bit
    // makes the filter invalid.
    if (f & ~0xd5u) {
        return false;
    }
    // Bit 0x40 is valid only together with all three linear bits. So 0x55 and 0xd5 (anisotropic
    // with comparison) pass, while 0x54 has 0x40 but lacks 0x01 and fails.
    if ((f & 0x40) && (f & 0x55) != 0x55) {
        return false;
    }
    auto address_ok = [](D3D11_TEXTURE_ADDRESS_MODE m) { return m >= 1 && m <= 5; };
    if (!address_ok(d.AddressU) || !address_ok(d.AddressV) || !address_ok(d.AddressW)) {
        return false;
    }
    // The upper limit holds for every filter, but zero is refused only for anisotropic ones,
    // because the others don't use the value.
    if (d.MaxAnisotropy > D3D11_MAX_MAXANISOTROPY || ((f & 0x40) && d.MaxAnisotropy == 0)) {
        return false;
    }
    // ComparisonFunc is ignored unless the filter has the comparison bit, so plain samplers may
    // leave it zero.
    if ((f & 0x80) && !comparison_valid(d.ComparisonFunc)) {
        return false;
    }
    for (float c : d.BorderColor) {
        if (!finite(c)) {
            return false;
        }
    }
    // Unbounded LOD limits are spelled with large finite values or
    // infinities; NaN is no limit.
    if (!finite(d.MipLODBias) || d.MipLODBias < -16.0f || d.MipLODBias > 15.99f ||
        isnan(d.MinLOD) || isnan(d.MaxLOD)) {
        return false;
    }
    return true;
}

// Turns a stream-output declaration into the compiler's form while checking it. Elements are
// appended as they pass, so after a false return OUT may be partly filled and must not be used.
bool stream_output_valid(const DxbcProgram &program, const D3D11_SO_DECLARATION_ENTRY *entries,
                         UINT count, const UINT *strides, UINT stride_count, UINT rasterized,
                         StreamOutputDesc *out)
{
    *out = StreamOutputDesc{};
    if (count == 0 || count > 512 || !entries || stride_count > D3D11_SO_BUFFER_SLOT_COUNT ||
        (stride_count && !strides)) {
        return false;
    }
    if (rasterized != D3D11_SO_NO_RASTERIZED_STREAM && rasterized >= D3D11_SO_STREAM_COUNT) {
        return false;
    }
    // Per buffer slot: the bytes written for each vertex so far, and the stream feeding it, with
    // -1 for a slot not used yet.
    uint32_t used_bytes[4] = {};
    int slot_stream[4] = {-1, -1, -1, -1};
    for (UINT i = 0; i < count; i++) {
        const D3D11_SO_DECLARATION_ENTRY &e = entries[i];
        // The stream and slot limits also protect the array indexing below. An entry without a
        // semantic name is a gap: its start component is not checked, as it reads no shader
        // output.
        if (e.Stream >= D3D11_SO_STREAM_COUNT || e.OutputSlot >= D3D11_SO_BUFFER_SLOT_COUNT ||
            e.ComponentCount == 0 || e.ComponentCount > 4 ||
            (e.SemanticName && e.StartComponent + e.ComponentCount > 4)) {
            return false;
        }
        // One buffer is fed by one stream.
        if (slot_stream[e.OutputSlot] >= 0 && slot_stream[e.OutputSlot] != int(e.Stream)) {
            return false;
        }
        slot_stream[e.OutputSlot] = int(e.Stream);
        // Streams other than 0 exist only for a program that declares them.
        if (e.Stream != 0 && !program.uses_streams) {
            return false;
        }
        StreamOutputElement el{e.Stream,         "",          e.SemanticIndex, e.StartComponent,
                               e.ComponentCount, e.OutputSlot};
        if (e.SemanticName) {
            // The scan is bounded so that an unterminated name is not read past 256 characters. A
            // length of 256 means no terminator was found, so the longest accepted name has 255
            // characters.
            size_t len = strnlen(e.SemanticName, 256);
            if (len == 0 || len == 256) {
                return false;
            }
            // One bit per component, x in bit 0. StartComponent 1 with ComponentCount 2 gives ((1
            // << 2) - 1) << 1 = 6, that is y and z. The earlier bound of 4 on the sum keeps the
            // mask within four bits.
            uint8_t want = uint8_t(((1u << e.ComponentCount) - 1) << e.StartComponent);
            bool found = false;
            // Semantic names compare without regard to case. A single signature element must cover
            // all the wanted components; the masks of several elements are not combined.
            for (const DxbcSignatureElement &o : program.outputs) {
                if (!strcasecmp(o.name, e.SemanticName) && o.semantic_index == e.SemanticIndex &&
                    (o.mask & want) == want) {
                    found = true;
                }
            }
            if (!found) {
                return false;
            }
            el.semantic.assign(e.SemanticName, len);
        }
        // Gaps count too, because they take up room in the buffer although nothing is written
        // there. With at most 512 entries of 16 bytes the sum cannot overflow.
        used_bytes[e.OutputSlot] += 4u * e.ComponentCount;
        out->elements.push_back(std::move(el));
    }
    for (UINT s = 0; s < stride_count; s++) {
        // Strides are multiples of 4 up to 2048 and must hold everything declared for the slot.
        // Entries of 3 and 2 components use 20 bytes, so a stride of 16 fails and 20 or 24 passes.
        // A zero stride is accepted only for a slot with no entries.
        if (strides[s] > 2048 || strides[s] % 4 || (strides[s] && used_bytes[s] > strides[s]) ||
            (!strides[s] && used_bytes[s])) {
            return false;
        }
        out->strides.push_back(strides[s]);
    }
    // A slot that entries write to but that has no stride given is refused.
    for (UINT s = stride_count; s < 4; s++) {
        if (used_bytes[s]) {
            return false;
        }
    }
    out->rasterized_stream = rasterized;
    return true;
}

// Builds the layout in two passes: first each element is checked and its offset resolved, then the
// shader's inputs are matched to the elements to fill in their locations. OUT is meaningful only
// on S_OK; a failure can leave some elements in it. Bytecode is needed even when COUNT is zero,
// and that case succeeds only if the shader has no generic inputs.
HRESULT input_layout_build(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                           const void *bytecode, SIZE_T length, std::vector<InputElement> *out)
{
    out->clear();
    if (count > D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT || (count && !elements)) {
        return E_INVALIDARG;
    }
    CompiledShader vs;
    std::vector<uint32_t> copy;
    // The limits are 32 bytes and 16 MiB (16 << 20), tested before the copy so that a bad length
    // cannot cause a huge allocation.
    if (!bytecode || length < 32 || length > 16u << 20) {
        return E_INVALIDARG;
    }
    // Copying into 32-bit words gives the validator aligned data whatever the caller's pointer
    // was. The size rounds up: 33 bytes take 9 words, the spare bytes staying zero, and the exact
    // length is still what gets validated.
    copy.resize((length + 3) / 4);
    memcpy(copy.data(), bytecode, length);
    DxbcProgram program;
    if (!dxbc_validate(copy.data(), length, ShaderStage::vertex, &program).ok()) {
        return E_INVALIDARG;
    }
    // The end of the last element in each input slot, which is where an appended element starts.
    // Slots advance independently of each other.
    uint32_t next_offset[32] = {};
    for (UINT i = 0; i < count; i++) {
        const D3D11_INPUT_ELEMENT_DESC &e = elements[i];
        const FormatInfo *f = format_dxgi(e.Format);
        // The slot limit of 32 matches the array above. Per-vertex data must have a step rate of
        // zero, as stepping by instance has no meaning for it.
        if (!e.SemanticName || !f || e.InputSlot >= 32 || e.InputSlotClass > 1 ||
            (e.InputSlotClass == D3D11_INPUT_PER_VERTEX_DATA && e.InstanceDataStepRate != 0)) {
            return E_INVALIDARG;
        }
        size_t len = strnlen(e.SemanticName, 256);
        if (len == 0 || len == 256) {
            return E_INVALIDARG;
        }
        // An appended element starts where the previous one in its slot ended. After a 12-byte
        // element at explicit offset 16, the next appended one lands at 28.
        UINT offset = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? next_offset[e.InputSlot]
                                                                          : e.AlignedByteOffset;
        // The sum is made in 64 bits so that an explicit offset near the top of the 32-bit range
        // cannot wrap round and pass the limit.
        if (offset % 4 || uint64_t(offset) + f->block_bytes > 2048) {
            return E_INVALIDARG;
        }
        next_offset[e.InputSlot] = offset + f->block_bytes;
        // Refuses a semantic name and index pair that was already given, ignoring case. The
        // matching below relies on this: at most one element can fit a shader input.
        for (const InputElement &prev : *out) {
            if (prev.semantic_index == e.SemanticIndex &&
                !strcasecmp(prev.semantic.c_str(), e.SemanticName)) {
                return E_INVALIDARG;
            }
        }
        // The location starts as UINT32_MAX and keeps that value if no shader input uses the
        // element. Such extra elements are allowed.
        out->push_back({std::string(e.SemanticName, len), e.SemanticIndex, e.Format, e.InputSlot,
                        offset, e.InputSlotClass == D3D11_INPUT_PER_INSTANCE_DATA,
                        e.InstanceDataStepRate, UINT32_MAX});
    }
    // Every generic input of the vertex shader needs its element.
    for (const DxbcSignatureElement &s : program.inputs) {
        // System values such as the vertex index are generated by the pipeline, so no element has
        // to supply them.
        if (s.system_value) {
            continue;
        }
        bool found = false;
        for (InputElement &e : *out) {
            if (e.semantic_index == s.semantic_index && !strcasecmp(e.semantic.c_str(), s.name)) {
                e.location = s.register_index;
                found = true;
            }
        }
        if (!found) {
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

namespace
{

class InputLayout11 final : public Counted<ID3D11InputLayoutStubs>
{
  public:
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    std::vector<InputElement> elements;
};

// A state object keeping its description.
template <class Stubs, class Desc> class State11 : public Counted<Stubs>
{
  public:
    // Does no checking itself; the create functions validate the description before they construct
    // a state.
    explicit State11(const Desc &d) : desc(d) {}
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    Desc desc;
};

class BlendState11 final : public State11<ID3D11BlendState1Stubs, D3D11_BLEND_DESC1>
{
  public:
    using State11::State11;
    void GetDesc(D3D11_BLEND_DESC *out) override
    {
        if (!out) {
            return;
        }
        out->AlphaToCoverageEnable = desc.AlphaToCoverageEnable;
        out->IndependentBlendEnable = desc.IndependentBlendEnable;
        // The older structure lacks the two logic-operation fields in the middle of each target,
        // so the targets are copied field by field instead of as one block.
        for (int i = 0; i < 8; i++) {
            const D3D11_RENDER_TARGET_BLEND_DESC1 &s = desc.RenderTarget[i];
            out->RenderTarget[i] = {
                s.BlendEnable,   s.SrcBlend,       s.DestBlend,    s.BlendOp,
                s.SrcBlendAlpha, s.DestBlendAlpha, s.BlendOpAlpha, s.RenderTargetWriteMask};
        }
    }
    void GetDesc1(D3D11_BLEND_DESC1 *out) override
    {
        if (out) {
            *out = desc;
        }
    }
};

class DepthStencilState11 final
    : public State11<ID3D11DepthStencilStateStubs, D3D11_DEPTH_STENCIL_DESC>
{
  public:
    using State11::State11;
    void GetDesc(D3D11_DEPTH_STENCIL_DESC *out) override
    {
        if (out) {
            *out = desc;
        }
    }
};

class RasterizerState11 final : public State11<ID3D11RasterizerState1Stubs, D3D11_RASTERIZER_DESC1>
{
  public:
    using State11::State11;
    void GetDesc(D3D11_RASTERIZER_DESC *out) override
    {
        if (out) {
            // Copies only the leading part of the newer structure, which has the older one's
            // layout followed by ForcedSampleCount.
            memcpy(out, &desc, sizeof(*out));
        }
    }
    void GetDesc1(D3D11_RASTERIZER_DESC1 *out) override
    {
        if (out) {
            *out = desc;
        }
    }
};
// Guards the memcpy in GetDesc: the added field must begin exactly where the older structure ends.
// Equal sizes alone don't prove the same field order, so keep the two definitions in step.
static_assert(offsetof(D3D11_RASTERIZER_DESC1, ForcedSampleCount) == sizeof(D3D11_RASTERIZER_DESC));

class SamplerState11 final : public State11<ID3D11SamplerStateStubs, D3D11_SAMPLER_DESC>
{
  public:
    using State11::State11;
    void GetDesc(D3D11_SAMPLER_DESC *out) override
    {
        if (out) {
            *out = desc;
        }
    }
};

} // namespace

// The interface each stubbed class implements.
#define ZUVO_SHADER_IFACE(NAME)                                                                    \
    template <> struct ShaderIface<NAME##Stubs> {                                                  \
        using type = NAME;                                                                         \
    };
// Maps a stub class back to its COM interface. The primary template has no definition, so using
// make_shader with a stub class not listed below fails to compile.
template <class S> struct ShaderIface;
ZUVO_SHADER_IFACE(ID3D11VertexShader)
ZUVO_SHADER_IFACE(ID3D11HullShader)
ZUVO_SHADER_IFACE(ID3D11DomainShader)
ZUVO_SHADER_IFACE(ID3D11GeometryShader)
ZUVO_SHADER_IFACE(ID3D11PixelShader)
ZUVO_SHADER_IFACE(ID3D11ComputeShader)
#undef ZUVO_SHADER_IFACE

namespace
{

// Allocates a shader object and hands it out in two forms: the interface pointer in *OUT, which is
// the caller's reference, and the ShaderCore for filling in the code. When allocation fails both
// are null.
template <class Stubs> ShaderCore *make_shader(void **out)
{
    // OUT is a void pointer, so the cast to the interface has to happen before the type is lost.
    // The ShaderCore base lies at another address in the object, and returning that one to the
    // caller would break the first virtual call.
    auto *s = new (std::nothrow) Shader11<Stubs>();
    *out = s ? static_cast<typename ShaderIface<Stubs>::type *>(s) : nullptr;
    return s;
}

} // namespace

HRESULT create_shader11(ShaderStage stage, const void *bytecode, SIZE_T length,
                        const StreamOutputDesc *so, const DxbcProgram *, void **out)
{
    CompiledShader code;
    // Compiling comes before the test of OUT, so a caller passing null still learns whether the
    // bytecode is acceptable: S_FALSE if it is, E_INVALIDARG if not.
    DxbcVerdict v = compile_shader(bytecode, length, stage, so, &code);
    if (!v.ok()) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    ShaderCore *core = nullptr;
    switch (stage) {
    case ShaderStage::vertex:
        core = make_shader<ID3D11VertexShaderStubs>(out);
        break;
    case ShaderStage::hull:
        core = make_shader<ID3D11HullShaderStubs>(out);
        break;
    case ShaderStage::domain:
        core = make_shader<ID3D11DomainShaderStubs>(out);
        break;
    case ShaderStage::geometry:
        core = make_shader<ID3D11GeometryShaderStubs>(out);
        break;
    case ShaderStage::pixel:
        core = make_shader<ID3D11PixelShaderStubs>(out);
        break;
    case ShaderStage::compute:
        core = make_shader<ID3D11ComputeShaderStubs>(out);
        break;
    }
    if (!core) {
        return E_OUTOFMEMORY;
    }
    // The code was compiled before the object existed, so it is moved in now. SO belongs to the
    // caller and is copied.
    core->code = std::move(code);
    if (so) {
        core->so = *so;
        core->has_so = true;
    }
    return S_OK;
}

// Creates a geometry shader object with stream output. The bytecode may be of another stage, so
// the stored code can be a vertex or domain shader although the interface is ID3D11GeometryShader.
HRESULT create_geometry_shader_with_so11(const void *bytecode, SIZE_T length,
                                         const D3D11_SO_DECLARATION_ENTRY *entries, UINT count,
                                         const UINT *strides, UINT stride_count, UINT rasterized,
                                         ID3D11GeometryShader **out)
{
    if (!bytecode || length < 32 || length > 16u << 20) {
        return E_INVALIDARG;
    }
    std::vector<uint32_t> copy((length + 3) / 4);
    memcpy(copy.data(), bytecode, length);
    // A geometry shader, or a vertex or domain shader whose outputs go
    // straight to the buffers.
    DxbcProgram program;
    ShaderStage stage = ShaderStage::geometry;
    // Tries the stages in turn and stops at the first that validates, leaving both stage and
    // program describing it. Failure on domain, the last candidate, means that none fits.
    for (ShaderStage s : {ShaderStage::geometry, ShaderStage::vertex, ShaderStage::domain}) {
        stage = s;
        if (dxbc_validate(copy.data(), length, stage, &program).ok()) {
            break;
        }
        if (s == ShaderStage::domain) {
            return E_INVALIDARG;
        }
    }
    StreamOutputDesc so;
    if (!stream_output_valid(program, entries, count, strides, stride_count, rasterized, &so)) {
        return E_INVALIDARG;
    }
    CompiledShader code;
    // Compiles with the stage found above, not always geometry. The declaration must still be
    // intact here; it is moved into the object only afterwards.
    if (!compile_shader(bytecode, length, stage, &so, &code).ok()) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    auto *s = new (std::nothrow) Shader11<ID3D11GeometryShaderStubs>();
    if (!s) {
        return E_OUTOFMEMORY;
    }
    s->code = std::move(code);
    s->so = std::move(so);
    s->has_so = true;
    *out = s;
    return S_OK;
}

HRESULT create_input_layout11(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                              const void *bytecode, SIZE_T length, ID3D11InputLayout **out)
{
    std::vector<InputElement> els;
    // Elements are collected in a local vector, so a failed check never leaves a half-built layout
    // object.
    HRESULT hr = input_layout_build(elements, count, bytecode, length, &els);
    if (hr != S_OK) {
        return hr;
    }
    if (!out) {
        return S_FALSE;
    }
    auto *l = new (std::nothrow) InputLayout11();
    if (!l) {
        return E_OUTOFMEMORY;
    }
    l->elements = std::move(els);
    *out = l;
    return S_OK;
}

HRESULT create_blend_state11(const D3D11_BLEND_DESC1 &desc, bool one, ID3D11BlendState1 **out)
{
    // ONE is passed as the permission for logic operations, so without it a description that
    // enables one is refused.
    if (!blend_desc_valid(desc, one)) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    *out = new (std::nothrow) BlendState11(desc);
    // The nothrow allocation yields null on failure, which both clears *OUT and selects the error
    // code.
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT create_depth_stencil_state11(const D3D11_DEPTH_STENCIL_DESC *desc,
                                     ID3D11DepthStencilState **out)
{
    if (!desc || !depth_stencil_desc_valid(*desc)) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    *out = new (std::nothrow) DepthStencilState11(*desc);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT create_rasterizer_state11(const D3D11_RASTERIZER_DESC1 &desc, bool one,
                                  ID3D11RasterizerState1 **out)
{
    // A forced sample count is accepted only when ONE is set; otherwise the field must be zero.
    if (!rasterizer_desc_valid(desc) || (!one && desc.ForcedSampleCount)) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    *out = new (std::nothrow) RasterizerState11(desc);
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT create_sampler_state11(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out)
{
    if (!desc || !sampler_desc_valid(*desc)) {
        return E_INVALIDARG;
    }
    if (!out) {
        return S_FALSE;
    }
    *out = new (std::nothrow) SamplerState11(*desc);
    return *out ? S_OK : E_OUTOFMEMORY;
}

const CompiledShader *shader_code_of(ID3D11DeviceChild *shader)
{
    ShaderCore *c = core_of(shader);
    // The pointer goes into the shader object itself and is valid only as long as the object is
    // alive.
    return c ? &c->code : nullptr;
}

const StreamOutputDesc *shader_stream_output_of(ID3D11DeviceChild *shader)
{
    ShaderCore *c = core_of(shader);
    // Null has two causes here: the object is not a shader of this layer, or it was created
    // without stream output.
    return c && c->has_so ? &c->so : nullptr;
}

const std::vector<InputElement> *input_layout_elements_of(ID3D11InputLayout *layout)
{
    auto *l = layout ? dynamic_cast<InputLayout11 *>(layout) : nullptr;
    // In these elements a location of UINT32_MAX marks one that the vertex shader doesn't read.
    return l ? &l->elements : nullptr;
}

D3D11_RASTERIZER_DESC1 rasterizer_desc_of(ID3D11RasterizerState *state)
{
    auto *r = state ? dynamic_cast<RasterizerState11 *>(state) : nullptr;
    if (r) {
        return r->desc;
    }
    // The defaults when no state is bound: solid fill, back faces culled, depth clipping on. The
    // zeroed rest means no bias, no scissor test and no forced sample count.
    D3D11_RASTERIZER_DESC1 d = {};
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = D3D11_CULL_BACK;
    d.DepthClipEnable = TRUE;
    return d;
}

D3D11_BLEND_DESC1 blend_desc_of(ID3D11BlendState *state)
{
    auto *b = state ? dynamic_cast<BlendState11 *>(state) : nullptr;
    if (b) {
        return b->desc;
    }
    D3D11_BLEND_DESC1 d = {};
    // All eight targets get the default, not only the first. Blending is off, the factors one and
    // zero with add would pass the source through unchanged, and all four channels are written.
    for (auto &t : d.RenderTarget) {
        t = {FALSE,
             FALSE,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_BLEND_ONE,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_LOGIC_OP_COPY,
             D3D11_COLOR_WRITE_ENABLE_ALL};
    }
    return d;
}

const D3D11_SAMPLER_DESC *sampler_desc_of(ID3D11SamplerState *state)
{
    auto *s = state ? dynamic_cast<SamplerState11 *>(state) : nullptr;
    // Unlike the functions returning a description by value, this one has no defaults to fall back
    // on, so callers must handle null.
    return s ? &s->desc : nullptr;
}

D3D11_DEPTH_STENCIL_DESC depth_stencil_desc_of(ID3D11DepthStencilState *state)
{
    auto *d = state ? dynamic_cast<DepthStencilState11 *>(state) : nullptr;
    if (d) {
        return d->desc;
    }
    const D3D11_DEPTH_STENCILOP_DESC keep = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                             D3D11_STENCIL_OP_KEEP, D3D11_COMPARISON_ALWAYS};
    // The defaults for no bound state: depth test on with "less", depth writes on, stencil off
    // with full masks, and both faces keeping the stencil value.
    return {TRUE, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, FALSE, 0xff, 0xff, keep, keep};
}

} // namespace zuvo_d3d
