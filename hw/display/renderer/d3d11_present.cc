// The renderer's Direct3D 11 present blit: a rectangle of one host surface
// drawn scaled into a rectangle of another by the renderer's own pipeline
// (a vertex shader that makes a quad from vertex ids, a copy and an sRGB
// encoding pixel shader, a dynamic constant buffer, samplers, rasterizer and
// blend state), and the views each surface keeps for it.
//
// Deliberate behaviour: sampling clamps to the edge, linearly for a scaled
// blit and by point for an unscaled one, so a sub-rectangle never takes in
// texels from the opposite side; the sRGB shader applies the sRGB transfer
// curve (not a plain power). The blit leaves its own bindings on the
// immediate context and forgets the binding cache: whoever draws next binds
// again.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "hw/display/include/svga3d_types.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

// Draws one blit as a four-vertex strip whose placement rests on eight floats in a constant
// buffer. The entry point checks both surfaces, derives those floats from the boxes and sizes, and
// has the shaders, buffer and state objects built on the first blit and kept in the VMSVGA3DDxvk.
// It then takes a target view of the destination and a sampled view of the source, each cached in
// its surface, and falls back to a texture copy for a source without the shader resource bind
// flag. Views and context methods are fetched before the first binding changes, so a lack of
// either leaves the context's bindings as they were. A reset drops the shared objects, and the
// next blit builds them again.
static_assert(sizeof(VMSVGA3DDxvkD3D11BlitConstants) == 32);

// The blit's vertex shader (vs_5_0). Vertex id bit 0 picks the right
// column, bit 1 the lower row; constant vector 0 is the source scale and
// offset, vector 1 the destination's.
const uint32_t vmsvga3d_dxvk_d3d11_blit_vs_tokens[] = {
    0x00010050, 102,                                   // vs_5_0, length
    0x04000059, 0x00208e46, 0,          2,             // dcl_constantbuffer cb0[2]
    0x04000060, 0x00101012, 0,          6,             // dcl_input_sgv v0.x, vertex_id
    0x04000067, 0x001020f2, 0,          1,             // dcl_output_siv o0.xyzw, position
    0x03000065, 0x00102032, 1,                         // dcl_output o1.xy
    0x03000065, 0x001020c2, 1,                         // dcl_output o1.zw
    0x02000068, 2,                                     // dcl_temps 2
    0x07000001, 0x00100012, 0,          0x0010100a, 0, // and r0.x, v0.x,
    0x00004001, 1,                                     //     l(1)
    0x07000055, 0x00100022, 0,          0x0010100a, 0, // ushr r0.y, v0.x,
    0x00004001, 1,                                     //     l(1)
    0x07000001, 0x00100022, 0,          0x0010001a, 0, // and r0.y, r0.y,
    0x00004001, 1,                                     //     l(1)
    0x05000056, 0x00100032, 0,          0x00100046, 0, // utof r0.xy, r0.xyxx
    0x0b000032, 0x00102032, 1,          0x00100046, 0, // mad o1.xy, r0.xyxx,
    0x00208046, 0,          0,          0x00208ae6, 0,          0, //     cb0[0].xyxx, cb0[0].zwzz
    0x0f000032, 0x00100032, 1,          0x00100046, 0,             // mad r1.xy, r0.xyxx,
    0x00004002, 0x40000000, 0xc0000000, 0,          0,             //     l(2, -2, 0, 0),
    0x00004002, 0xbf800000, 0x3f800000, 0,          0,             //     l(-1, 1, 0, 0)
    0x0b000032, 0x00102032, 0,          0x00100046, 1,             // mad o0.xy, r1.xyxx,
    0x00208046, 0,          1,          0x00208ae6, 0,          1, //     cb0[1].xyxx, cb0[1].zwzz
    0x08000036, 0x001020c2, 0,                                     // mov o0.zw,
    0x00004002, 0,          0,          0,          0x3f800000,    //     l(0, 0, 0, 1)
    0x08000036, 0x001020c2, 1,                                     // mov o1.zw,
    0x00004002, 0,          0,          0x3f800000, 0,             //     l(0, 0, 1, 0)
    0x0100003e,                                                    // ret
};

// The copy pixel shader (ps_5_0): the texel at TEXCOORD 0, alpha from
// TEXCOORD 1's first component (1).
const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_tokens[] = {
    0x00000050, 40,                                    // ps_5_0, length
    0x0300005a, 0x00106000, 0,                         // dcl_sampler s0, mode_default
    0x04001858, 0x00107000, 0,          0x5555,        // dcl_resource_texture2d (float) t0
    0x03001062, 0x00101032, 1,                         // dcl_input_ps linear v1.xy
    0x03001062, 0x00101042, 1,                         // dcl_input_ps linear v1.z
    0x03000065, 0x001020f2, 0,                         // dcl_output o0.xyzw
    0x02000068, 1,                                     // dcl_temps 1
    0x09000045, 0x001000f2, 0,          0x00101046, 1, // sample r0.xyzw, v1.xyxx,
    0x00107e46, 0,          0x00106000, 0,             //     t0.xyzw, s0
    0x05000036, 0x00102072, 0,          0x00100246, 0, // mov o0.xyz, r0.xyzx
    0x05000036, 0x00102082, 0,          0x0010102a, 1, // mov o0.w, v1.z
    0x0100003e,                                        // ret
};

// The sRGB pixel shader (ps_5_0): as the copy, with red, green and blue
// encoded by the sRGB curve: c <= 0.0031308 ? 12.92 c : 1.055 c^(1/2.4) -
// 0.055.
const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens[] = {
    0x00000050, 99,                                    // ps_5_0, length
    0x0300005a, 0x00106000, 0,                         // dcl_sampler s0, mode_default
    0x04001858, 0x00107000, 0,          0x5555,        // dcl_resource_texture2d (float) t0
    0x03001062, 0x00101032, 1,                         // dcl_input_ps linear v1.xy
    0x03001062, 0x00101042, 1,                         // dcl_input_ps linear v1.z
    0x03000065, 0x001020f2, 0,                         // dcl_output o0.xyzw
    0x02000068, 3,                                     // dcl_temps 3
    0x09000045, 0x001000f2, 0,          0x00101046, 1, // sample r0.xyzw, v1.xyxx,
    0x00107e46, 0,          0x00106000, 0,             //     t0.xyzw, s0
    0x0500002f, 0x00100072, 1,          0x00100246, 0, // log r1.xyz, r0.xyzx
    0x0a000038, 0x00100072, 1,          0x00100246, 1, // mul r1.xyz, r1.xyzx,
    0x00004002, 0x3ed55555, 0x3ed55555, 0x3ed55555, 0, //     l(1/2.4, 1/2.4, 1/2.4, 0)
    0x05000019, 0x00100072, 1,          0x00100246, 1, // exp r1.xyz, r1.xyzx
    0x0f000032, 0x00100072, 1,          0x00100246, 1, // mad r1.xyz, r1.xyzx,
    0x00004002, 0x3f870a3d, 0x3f870a3d, 0x3f870a3d, 0, //     l(1.055, 1.055, 1.055, 0),
    0x00004002, 0xbd6147ae, 0xbd6147ae, 0xbd6147ae, 0, //     l(-0.055, -0.055, -0.055, 0)
    0x0a000038, 0x00100072, 2,          0x00100246, 0, // mul r2.xyz, r0.xyzx,
    0x00004002, 0x414eb852, 0x414eb852, 0x414eb852, 0, //     l(12.92, 12.92, 12.92, 0)
    0x0a00001d, 0x00100072, 0,                         // ge r0.xyz,
    0x00004002, 0x3b4d2e1c, 0x3b4d2e1c, 0x3b4d2e1c, 0, //     l(0.0031308, ...),
    0x00100246, 0,                                     //     r0.xyzx
    0x09000037, 0x00102072, 0,          0x00100246, 0, // movc o0.xyz, r0.xyzx,
    0x00100246, 2,          0x00100246, 1,             //     r2.xyzx, r1.xyzx
    0x05000036, 0x00102082, 0,          0x0010102a, 1, // mov o0.w, v1.z
    0x0100003e,                                        // ret
};

// The second token of each program is its own length in dwords, counting the version and length
// tokens. Adding or removing an instruction therefore means changing that token as well as the
// number here: 102, 40 and 99.
static_assert(sizeof(vmsvga3d_dxvk_d3d11_blit_vs_tokens) == 102 * 4);
static_assert(sizeof(vmsvga3d_dxvk_d3d11_blit_ps_tokens) == 40 * 4);
static_assert(sizeof(vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens) == 99 * 4);

// These counts are in dwords, which is the unit the container builder's token_count takes; the
// byte size is four times as large.
const uint32_t vmsvga3d_dxvk_d3d11_blit_vs_token_count =
    sizeof(vmsvga3d_dxvk_d3d11_blit_vs_tokens) / 4;
const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_token_count =
    sizeof(vmsvga3d_dxvk_d3d11_blit_ps_tokens) / 4;
const uint32_t vmsvga3d_dxvk_d3d11_blit_ps_srgb_token_count =
    sizeof(vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens) / 4;

namespace
{

// Device and context methods are called through plain function pointers whose first argument is
// the object itself. The lookup fills a pointer given by address and size, so the compiler cannot
// compare these signatures with the interface: each must match its method exactly.
typedef HRESULT (*CreateShaderFn)(void *, const void *bytecode, SIZE_T length, void *linkage,
                                  void **shader);
typedef HRESULT (*CreateBufferFn)(void *, const D3D11_BUFFER_DESC *, const D3D11_SUBRESOURCE_DATA *,
                                  void **);
typedef HRESULT (*CreateTexture2DFn)(void *, const D3D11_TEXTURE2D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
// One type serves the sampler, rasterizer and blend creation methods, which differ just in the
// types of their description and result pointers.
typedef HRESULT (*CreateStateFn)(void *, const void *desc, void **state);
typedef HRESULT (*CreateViewFn)(void *, void *resource, const void *desc, void **view);
typedef void (*CopySubresourceRegionFn)(void *, void *dst, UINT dst_sub, UINT x, UINT y, UINT z,
                                        void *src, UINT src_sub, const D3D11_BOX *box);
typedef void (*SetRenderTargetsFn)(void *, UINT count, void *const *views, void *dsv);
// Shared by VSSetConstantBuffers, PSSetShaderResources and PSSetSamplers, which all take a start
// slot, a count and an array of objects.
typedef void (*SetArrayFn)(void *, UINT start, UINT count, void *const *objects);
typedef void (*SetObjectFn)(void *, void *object);
typedef void (*SetTopologyFn)(void *, D3D11_PRIMITIVE_TOPOLOGY topology);
// All five stages set here (vertex, hull, domain, geometry and pixel) have this signature; the
// class instances are null in this blit.
typedef void (*SetShaderFn)(void *, void *shader, void *const *instances, UINT count);
typedef void (*SetBlendStateFn)(void *, void *state, const FLOAT factor[4], UINT mask);
typedef void (*SetViewportsFn)(void *, UINT count, const D3D11_VIEWPORT *viewports);
typedef HRESULT (*MapFn)(void *, void *resource, UINT sub, D3D11_MAP type, UINT flags,
                         D3D11_MAPPED_SUBRESOURCE *mapped);
typedef void (*UnmapFn)(void *, void *resource, UINT sub);
typedef void (*DrawFn)(void *, UINT count, UINT start);

// In a strip, vertices 0, 1, 2 and 1, 2, 3 form the two triangles of the quad, so four vertices
// are enough.
constexpr uint32_t TRIANGLE_STRIP = 5;

// The system-value codes of the signature entries.
constexpr uint32_t NAME_POSITION = 1, NAME_VERTEX_ID = 6;
constexpr uint32_t TYPE_UINT = 1, TYPE_FLOAT = 3;

// Writes one signature element into two parallel arrays at the same index and then advances the
// count, so the caller must have room in both. MASK holds the register components the element
// occupies. USED differs by direction: for an output it marks the components that are not written
// (mask 0x3 goes with 0xc), for an input those the shader reads.
void add_entry(SVGA3dDXShaderSignatureEntry *entries, VMSVGA3DD3D10ShaderSemantic *semantics,
               uint32_t *count, uint32_t reg, uint32_t name, uint32_t mask, uint32_t type,
               const char *semantic, uint32_t index, uint32_t used)
{
    entries[*count] = {reg, name, mask, type, 0};
    semantics[*count] = {semantic, index, used, 0};
    ++*count;
}

// The signatures of the blit's shaders, for the container builder.
void blit_info(bool vertex, const uint32_t *tokens, uint32_t token_count,
               VMSVGA3DD3D10ShaderInfo *info)
{
    // The type set here follows VERTEX; vmsvga3d_dxvk_d3d11_blit_shader_dxbc then overwrites it
    // with the type its own caller gave.
    info->program_type = vertex ? VMSVGA3D_VS : VMSVGA3D_PS;
    info->major_version = 5;
    info->token_count = token_count;
    // The tokens are copied into the info, which therefore does not depend on the lifetime of the
    // array passed in.
    info->rewritten_bytecode.assign(tokens, tokens + token_count);
    if (vertex) {
        // The vertex id is the vertex shader's one input. That is why the blit can draw with a
        // null input layout and no vertex buffer.
        add_entry(info->input_signature, info->input_semantic, &info->input_signature_count, 0,
                  NAME_VERTEX_ID, 0x1, TYPE_UINT, "SV_VertexID", 0, 0x1);
        add_entry(info->output_signature, info->output_semantic, &info->output_signature_count, 0,
                  NAME_POSITION, 0xf, TYPE_FLOAT, "SV_POSITION", 0, 0x0);
        // Two elements share output register 1: TEXCOORD 0 in x and y (mask 0x3) and TEXCOORD 1 in
        // z and w (mask 0xc). Both are fully written, so the last argument is the complement of
        // the mask.
        add_entry(info->output_signature, info->output_semantic, &info->output_signature_count, 1,
                  0, 0x3, TYPE_FLOAT, "TEXCOORD", 0, 0xc);
        add_entry(info->output_signature, info->output_semantic, &info->output_signature_count, 1,
                  0, 0xc, TYPE_FLOAT, "TEXCOORD", 1, 0x3);
        return;
    }
    // The pixel shader's inputs repeat the vertex shader's outputs with the same semantics,
    // registers and masks, because the device links the two stages by them. A change on one side
    // needs the same change on the other.
    add_entry(info->input_signature, info->input_semantic, &info->input_signature_count, 0,
              NAME_POSITION, 0xf, TYPE_FLOAT, "SV_POSITION", 0, 0x0);
    add_entry(info->input_signature, info->input_semantic, &info->input_signature_count, 1, 0, 0x3,
              TYPE_FLOAT, "TEXCOORD", 0, 0x3);
    // The element occupies z and w, but the pixel shaders read just v1.z for alpha, hence 0x4 out
    // of mask 0xc.
    add_entry(info->input_signature, info->input_semantic, &info->input_signature_count, 1, 0, 0xc,
              TYPE_FLOAT, "TEXCOORD", 1, 0x4);
    add_entry(info->output_signature, info->output_semantic, &info->output_signature_count, 0, 0,
              0xf, TYPE_FLOAT, "SV_TARGET", 0, 0x0);
}

// Serves both the reset and a failed blitter_init, so it has to cope with a partly built set in
// which some members are still null. Clearing the flag makes the next blit build everything again.
void blitter_release(VMSVGA3DDxvk *dxvk)
{
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_constant_buffer);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_vertex_shader);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_pixel_shader);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_pixel_shader_srgb);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_sampler_state);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_point_sampler_state);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_rasterizer_state);
    vmsvga3d_dxvk_release(&dxvk->d3d11_blit_blend_state);
    dxvk->d3d11_blitter_initialized = false;
}

// METHOD is the device's method slot, so this one helper creates samplers, rasterizer states and
// blend states. DESC must be the description type that belongs to that slot.
bool create_state(VMSVGA3DDxvk *dxvk, unsigned method, const void *desc, void **out)
{
    CreateStateFn create = nullptr;
    if (!vmsvga3d_dxvk_get_method(dxvk->d3d11_device, method, &create, sizeof(create))) {
        return false;
    }
    HRESULT hr = create(dxvk->d3d11_device, desc, out);
    // Success without an object counts as a failure, and an object that came with a failure code
    // is released, so after false the caller has nothing to free.
    if (!vmsvga3d_dxvk_succeeded(hr) || !*out) {
        vmsvga3d_dxvk_release(out);
        return false;
    }
    return true;
}

// The fields left at zero matter too: MinLOD and MaxLOD of 0 hold sampling to the first level of
// the view, which has a single level anyway.
D3D11_SAMPLER_DESC clamp_sampler(uint32_t filter)
{
    D3D11_SAMPLER_DESC d = {};
    d.Filter = filter;
    d.AddressU = d.AddressV = d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.MaxAnisotropy = 1;
    // Zero is not a member of the comparison enumeration, so a real value is set even though
    // neither filter used here compares.
    d.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
    return d;
}

// Called on every blit and does its work on the first. A failure leaves the flag clear, so the
// following blit tries the whole build again.
bool blitter_init(VMSVGA3DDxvk *dxvk)
{
    namespace D = zuvo_slot::ID3D11Device1;
    if (dxvk->d3d11_blitter_initialized) {
        return true;
    }
    CreateBufferFn create_buffer = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_buffer, dxvk->d3d11_device, ID3D11Device1, CreateBuffer)) {
        return false;
    }
    // The 32 bytes are the two four-float vectors the vertex shader declares as cb0[2], and a
    // constant buffer's size must be a multiple of 16. Dynamic usage with CPU write access is what
    // allows the discarding map on each blit.
    const D3D11_BUFFER_DESC cb = {
        32, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    HRESULT hr = create_buffer(dxvk->d3d11_device, &cb, nullptr, &dxvk->d3d11_blit_constant_buffer);
    // From here each step runs only if those before it succeeded, so the first failure skips the
    // remaining creations and one exit below cleans up.
    bool ok = vmsvga3d_dxvk_succeeded(hr) && dxvk->d3d11_blit_constant_buffer;
    ok = ok && vmsvga3d_dxvk_d3d11_blit_shader(
                   dxvk, VMSVGA3D_VS, vmsvga3d_dxvk_d3d11_blit_vs_tokens,
                   vmsvga3d_dxvk_d3d11_blit_vs_token_count, true, &dxvk->d3d11_blit_vertex_shader);
    ok = ok && vmsvga3d_dxvk_d3d11_blit_shader(
                   dxvk, VMSVGA3D_PS, vmsvga3d_dxvk_d3d11_blit_ps_tokens,
                   vmsvga3d_dxvk_d3d11_blit_ps_token_count, false, &dxvk->d3d11_blit_pixel_shader);
    ok = ok &&
         vmsvga3d_dxvk_d3d11_blit_shader(dxvk, VMSVGA3D_PS, vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens,
                                         vmsvga3d_dxvk_d3d11_blit_ps_srgb_token_count, false,
                                         &dxvk->d3d11_blit_pixel_shader_srgb);
    const D3D11_SAMPLER_DESC linear = clamp_sampler(D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    const D3D11_SAMPLER_DESC point = clamp_sampler(D3D11_FILTER_MIN_MAG_MIP_POINT);
    ok = ok && create_state(dxvk, D::CreateSamplerState, &linear, &dxvk->d3d11_blit_sampler_state);
    ok = ok &&
         create_state(dxvk, D::CreateSamplerState, &point, &dxvk->d3d11_blit_point_sampler_state);
    // With culling off the winding of the quad does not matter. The zeroed fields also keep the
    // scissor test off, so a scissor rectangle left on the context by earlier drawing cannot cut
    // into the blit.
    D3D11_RASTERIZER_DESC rs = {};
    rs.FillMode = D3D11_FILL_SOLID;
    rs.CullMode = D3D11_CULL_NONE;
    ok =
        ok && create_state(dxvk, D::CreateRasterizerState, &rs, &dxvk->d3d11_blit_rasterizer_state);
    D3D11_BLEND_DESC bs = {};
    // Blending is disabled in each entry, so the factors have no effect and the pixel shader's
    // result, alpha included, replaces what the target held in all four channels.
    for (D3D11_RENDER_TARGET_BLEND_DESC &t : bs.RenderTarget) {
        t = {FALSE,
             3,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_BLEND_SRC_ALPHA,
             D3D11_BLEND_ZERO,
             D3D11_BLEND_OP_ADD,
             D3D11_COLOR_WRITE_ENABLE_ALL};
    }
    ok = ok && create_state(dxvk, D::CreateBlendState, &bs, &dxvk->d3d11_blit_blend_state);
    if (!ok) {
        blitter_release(dxvk);
        return false;
    }
    // Set last, so the flag implies that each object used by the draw exists.
    dxvk->d3d11_blitter_initialized = true;
    return true;
}

// The counterpart of create_state for views: METHOD selects the render target or shader resource
// slot, and DESC must match it.
bool create_view(VMSVGA3DDxvk *dxvk, unsigned method, void *resource, const void *desc, void **out)
{
    CreateViewFn create = nullptr;
    if (!vmsvga3d_dxvk_get_method(dxvk->d3d11_device, method, &create, sizeof(create))) {
        return false;
    }
    HRESULT hr = create(dxvk->d3d11_device, resource, desc, out);
    if (!vmsvga3d_dxvk_succeeded(hr) || !*out) {
        vmsvga3d_dxvk_release(out);
        return false;
    }
    return true;
}

// Keeps one target view per surface, keyed by subresource and format. A blit that repeats both
// reuses it, while alternating between two formats rebuilds it each time. The surface owns the
// returned view, so the caller must not release it.
void *present_rtv_get(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t sub, uint32_t format)
{
    if (s->d3d11_present_rtv && s->d3d11_present_rtv_subresource == sub &&
        s->d3d11_present_rtv_format == format) {
        return s->d3d11_present_rtv;
    }
    D3D11_RENDER_TARGET_VIEW_DESC d = {};
    d.Format = DXGI_FORMAT(format);
    d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    // For the first array slice a subresource number equals its mip level, which is what this view
    // takes; a plain 2D view has no field for a slice.
    d.Texture2D.MipSlice = sub;
    void *view = nullptr;
    if (!create_view(dxvk, zuvo_slot::ID3D11Device1::CreateRenderTargetView, s->d3d11_resource, &d,
                     &view)) {
        return nullptr;
    }
    // The old view goes only after its replacement exists, so a failed creation leaves the cached
    // view and its key in agreement.
    vmsvga3d_dxvk_release(&s->d3d11_present_rtv);
    s->d3d11_present_rtv = view;
    s->d3d11_present_rtv_subresource = sub;
    s->d3d11_present_rtv_format = format;
    return view;
}

// Describes a view of a single mip level, which then acts as level 0 for sampling. The linear
// sampler therefore has no second level to blend in.
bool srv_2d(VMSVGA3DDxvk *dxvk, void *resource, uint32_t format, uint32_t mip, void **out)
{
    D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
    d.Format = DXGI_FORMAT(format);
    d.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    d.Texture2D.MostDetailedMip = mip;
    d.Texture2D.MipLevels = 1;
    return create_view(dxvk, zuvo_slot::ID3D11Device1::CreateShaderResourceView, resource, &d, out);
}

// The same one-entry cache as present_rtv_get, for a source that was created with the shader
// resource flag. It views the surface's own resource, so no texels are copied.
void *present_srv_get(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t sub, uint32_t format)
{
    if (s->d3d11_present_srv && s->d3d11_present_srv_subresource == sub &&
        s->d3d11_present_srv_format == format) {
        return s->d3d11_present_srv;
    }
    void *view = nullptr;
    if (!srv_2d(dxvk, s->d3d11_resource, format, sub, &view)) {
        return nullptr;
    }
    vmsvga3d_dxvk_release(&s->d3d11_present_srv);
    s->d3d11_present_srv = view;
    s->d3d11_present_srv_subresource = sub;
    s->d3d11_present_srv_format = format;
    return view;
}

// A source that cannot be sampled is copied into a texture that can.
void *present_copy_srv_get(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t sub,
                           uint32_t format)
{
    // Two caches are layered here: the texture is keyed by size and resource format, its view by
    // the requested view format. The texel copy at the end runs on each call, since the source may
    // have been drawn to since the last one.
    const VMSVGA3DD3D10CreateDesc &d = s->d3d11_desc;
    CreateTexture2DFn create = nullptr;
    // Looked up to learn early that the method exists; the view itself is created through srv_2d.
    // A device without it fails here, before a texture is made.
    CreateViewFn probe = nullptr;
    CopySubresourceRegionFn copy = nullptr;
    // Dimension 3 is a 2D texture. Multisampled sources are refused because a region copy cannot
    // change the sample count. The subresource limit is computed in 64 bits so that levels times
    // slices cannot wrap.
    if (!d.valid || d.resource_dimension != 3 || d.sample_count > 1 || !d.mip_levels ||
        !d.array_size || uint64_t(sub) >= uint64_t(d.mip_levels) * d.array_size ||
        !VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateTexture2D) ||
        !VMSVGA3D_DXVK_METHOD(probe, dxvk->d3d11_device, ID3D11Device1, CreateShaderResourceView) ||
        !VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d11_context, ID3D11DeviceContext1,
                              CopySubresourceRegion)) {
        return nullptr;
    }
    // Subresources are numbered level by level within each slice: with 5 levels, subresource 7 is
    // level 2 of slice 1, and a width of 1024 becomes 256.
    uint32_t mip = sub % d.mip_levels;
    // Shifting a 32-bit value by 32 or more is undefined, so such levels give 0, and the maximum
    // turns any 0 into 1. A height of 5 at level 3 is 0 after the shift and becomes 1.
    uint32_t w = std::max(1u, mip < 32 ? d.width >> mip : 0u);
    uint32_t h = std::max(1u, mip < 32 ? d.height >> mip : 0u);
    if (!s->d3d11_present_copy || s->d3d11_present_copy_width != w ||
        s->d3d11_present_copy_height != h || s->d3d11_present_copy_resource_format != d.format) {
        // The view goes together with its texture: left behind, it would keep the old texture
        // alive and be sampled in place of the new one.
        vmsvga3d_dxvk_release(&s->d3d11_present_copy_srv);
        vmsvga3d_dxvk_release(&s->d3d11_present_copy);
        // The copy takes the resource's own format, not the view's, so that the region copy moves
        // texels unchanged. The requested format is applied by the view below.
        const D3D11_TEXTURE2D_DESC td = {w,
                                         h,
                                         1,
                                         1,
                                         DXGI_FORMAT(d.format),
                                         {1, 0},
                                         D3D11_USAGE_DEFAULT,
                                         D3D11_BIND_SHADER_RESOURCE,
                                         0,
                                         0};
        void *texture = nullptr;
        HRESULT hr = create(dxvk->d3d11_device, &td, nullptr, &texture);
        if (!vmsvga3d_dxvk_succeeded(hr) || !texture) {
            vmsvga3d_dxvk_release(&texture);
            return nullptr;
        }
        s->d3d11_present_copy = texture;
        s->d3d11_present_copy_width = w;
        s->d3d11_present_copy_height = h;
        s->d3d11_present_copy_resource_format = d.format;
        // Forgets the format of the view that went with the old texture, so the next test does not
        // match it.
        s->d3d11_present_copy_view_format = 0;
    }
    if (!s->d3d11_present_copy_srv || s->d3d11_present_copy_view_format != format) {
        vmsvga3d_dxvk_release(&s->d3d11_present_copy_srv);
        void *view = nullptr;
        if (!srv_2d(dxvk, s->d3d11_present_copy, format, 0, &view)) {
            return nullptr;
        }
        s->d3d11_present_copy_srv = view;
        s->d3d11_present_copy_view_format = format;
    }
    // The null box copies the whole level into subresource 0. The copy is queued on the same
    // context as the draw that follows, so the draw samples the finished copy without any wait
    // here.
    copy(dxvk->d3d11_context, s->d3d11_present_copy, 0, 0, 0, 0, s->d3d11_resource, sub, nullptr);
    return s->d3d11_present_copy_srv;
}

// The context methods the blit binds and draws with.
struct BlitCalls {
    // The pointers start null and blit_calls fills the whole set before the first binding. A
    // missing method thus stops the blit before it has replaced part of the context's state.
    SetRenderTargetsFn set_targets = nullptr;
    SetArrayFn vs_constant_buffers = nullptr, ps_resources = nullptr, ps_samplers = nullptr;
    SetObjectFn input_layout = nullptr, rasterizer = nullptr;
    SetTopologyFn topology = nullptr;
    SetShaderFn vs = nullptr, hs = nullptr, ds = nullptr, gs = nullptr, ps = nullptr;
    SetBlendStateFn blend = nullptr;
    SetViewportsFn viewports = nullptr;
    MapFn map = nullptr;
    UnmapFn unmap = nullptr;
    DrawFn draw = nullptr;
};

bool blit_calls(void *c, BlitCalls *b)
{
#define GET(field, name) VMSVGA3D_DXVK_METHOD(b->field, c, ID3D11DeviceContext1, name)
    // The chain stops at the first method that cannot be found; the caller must then leave the
    // structure unused.
    return GET(set_targets, OMSetRenderTargets) && GET(vs_constant_buffers, VSSetConstantBuffers) &&
           GET(input_layout, IASetInputLayout) && GET(topology, IASetPrimitiveTopology) &&
           GET(vs, VSSetShader) && GET(hs, HSSetShader) && GET(ds, DSSetShader) &&
           GET(gs, GSSetShader) && GET(ps_resources, PSSetShaderResources) &&
           GET(ps, PSSetShader) && GET(ps_samplers, PSSetSamplers) && GET(rasterizer, RSSetState) &&
           GET(blend, OMSetBlendState) && GET(viewports, RSSetViewports) && GET(map, Map) &&
           GET(unmap, Unmap) && GET(draw, Draw);
#undef GET
}

// Both the residency flag and the resource are required, and a null surface simply counts as
// unusable.
bool surface_usable(const VMSVGA3DDxvkSurface *s)
{
    return s && s->d3d11_resident && s->d3d11_resource;
}

} // namespace

// Wraps a bare token program in a DXBC container, which is the form the create calls accept. No
// device is needed. VERTEX selects the signatures and PROGRAM_TYPE names the stage, so the two
// must agree.
bool vmsvga3d_dxvk_d3d11_blit_shader_dxbc(uint32_t program_type, const uint32_t *tokens,
                                          uint32_t token_count, bool vertex,
                                          std::vector<uint8_t> *dxbc)
{
    if (!tokens || !token_count || !dxbc) {
        return false;
    }
    VMSVGA3DD3D10ShaderInfo info;
    blit_info(vertex, tokens, token_count, &info);
    info.program_type = program_type;
    return vmsvga3d_d3d10_shader_create_dxbc(&info, dxbc) && !dxbc->empty();
}

bool vmsvga3d_dxvk_d3d11_blit_shader(VMSVGA3DDxvk *dxvk, uint32_t program_type,
                                     const uint32_t *tokens, uint32_t token_count, bool vertex,
                                     void **shader)
{
    std::vector<uint8_t> dxbc;
    if (!dxvk || !dxvk->d3d11_device || !shader ||
        !vmsvga3d_dxvk_d3d11_blit_shader_dxbc(program_type, tokens, token_count, vertex, &dxbc)) {
        return false;
    }
    // Both create methods share one signature, so a single pointer serves either stage. The lookup
    // follows VERTEX, as the signatures did.
    CreateShaderFn create = nullptr;
    bool found =
        vertex ? VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateVertexShader)
               : VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreatePixelShader);
    if (!found) {
        return false;
    }
    // The length is in bytes, and the null argument means that the shader uses no class linkage.
    HRESULT hr = create(dxvk->d3d11_device, dxbc.data(), dxbc.size(), nullptr, shader);
    if (!vmsvga3d_dxvk_succeeded(hr) || !*shader) {
        vmsvga3d_dxvk_release(shader);
        return false;
    }
    return true;
}

// Releases the shared pipeline objects and accepts a null renderer. The views and copies kept in
// surfaces are not touched.
void vmsvga3d_dxvk_d3d11_blitter_reset(VMSVGA3DDxvk *dxvk)
{
    if (dxvk) {
        blitter_release(dxvk);
    }
}

// The source pair maps quad corners 0..1 to texture coordinates: box x 200, w 400 in a width of
// 800 gives scale 0.5 and offset 0.25, so 0.25 to 0.75. The destination pair maps corners -1..1 to
// clip space: the same box gives scale 0.5 and offset 0, so -0.5 to 0.5.
bool vmsvga3d_dxvk_d3d11_blit_constants(const SVGA3dBox *source_box, const SVGA3dSize *source_size,
                                        const SVGA3dBox *destination_box,
                                        const SVGA3dSize *destination_size,
                                        VMSVGA3DDxvkD3D11BlitConstants *out)
{
    // The sizes are divisors, so zero is refused. A box of zero width or height passes and yields
    // a quad without area, which covers no pixel.
    if (!source_box || !source_size || !destination_box || !destination_size || !out ||
        !source_size->width || !source_size->height || !destination_size->width ||
        !destination_size->height) {
        return false;
    }
    const float sw = float(source_size->width), sh = float(source_size->height);
    const float dw = float(destination_size->width), dh = float(destination_size->height);
    out->src_scale_x = float(source_box->w) / sw;
    out->src_scale_y = float(source_box->h) / sh;
    out->src_offset_x = float(source_box->x) / sw;
    out->src_offset_y = float(source_box->y) / sh;
    out->dst_scale_x = float(destination_box->w) / dw;
    out->dst_scale_y = float(destination_box->h) / dh;
    // This is the centre of the box in clip space: its edges lie at 2x/dw - 1 and 2(x+w)/dw - 1,
    // and halfway between them is (w+2x)/dw - 1. The sum is formed in 32-bit integers before the
    // division.
    out->dst_offset_x = float(uint32_t(destination_box->w + 2 * destination_box->x)) / dw - 1.0f;
    // Clip space points up while box rows count down, hence the subtraction from 1. With y 0 and h
    // 300 in a height of 600 the offset is 0.5 and the scale 0.5, covering 0 to 1, the upper half.
    out->dst_offset_y = 1.0f - float(uint32_t(destination_box->h + 2 * destination_box->y)) / dh;
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_present_blt(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *source, uint32_t source_subresource,
    uint32_t source_format, const SVGA3dBox *source_box, const SVGA3dSize *source_size,
    bool source_srgb, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t destination_format, const SVGA3dBox *destination_box,
    const SVGA3dSize *destination_size)
{
    VMSVGA3DDxvkD3D11BlitConstants constants;
    // The order runs from cheap checks to costly work: blitter_init may create device objects, so
    // it comes after the surfaces and boxes have been accepted.
    if (!vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) || !dxvk->d3d11_device || !dxvk->d3d11_context ||
        !surface_usable(source) || !surface_usable(destination) ||
        !vmsvga3d_dxvk_d3d11_blit_constants(source_box, source_size, destination_box,
                                            destination_size, &constants) ||
        !blitter_init(dxvk)) {
        return false;
    }
    void *rtv = present_rtv_get(dxvk, destination, destination_subresource, destination_format);
    if (!rtv) {
        return false;
    }
    // The bind flags the source was created with decide the path: sampled in place if the device
    // allows it, otherwise by way of the copied texture.
    void *srv = source->d3d11_desc.bind_flags & D3D11_BIND_SHADER_RESOURCE
                    ? present_srv_get(dxvk, source, source_subresource, source_format)
                    : present_copy_srv_get(dxvk, source, source_subresource, source_format);
    BlitCalls c;
    void *ctx = dxvk->d3d11_context;
    // The last exit before the context's bindings change.
    if (!srv || !blit_calls(ctx, &c)) {
        return false;
    }
    // An unscaled blit samples texel centres exactly: point sampling keeps
    // every texel as it is.
    const bool unscaled =
        source_box->w == destination_box->w && source_box->h == destination_box->h;
    void *sampler =
        unscaled ? dxvk->d3d11_blit_point_sampler_state : dxvk->d3d11_blit_sampler_state;
    // The target is bound before the source. If the source was still bound as a target from
    // earlier drawing, this releases it; otherwise Direct3D 11 would put null in its shader slot.
    // No depth view is bound, so nothing is depth tested.
    c.set_targets(ctx, 1, &rtv, nullptr);
    c.vs_constant_buffers(ctx, 0, 1, &dxvk->d3d11_blit_constant_buffer);
    c.input_layout(ctx, nullptr);
    c.topology(ctx, TRIANGLE_STRIP);
    c.vs(ctx, dxvk->d3d11_blit_vertex_shader, nullptr, 0);
    // A hull, domain or geometry shader left by an earlier draw would take part in this one, so
    // the three stages are emptied explicitly.
    c.hs(ctx, nullptr, nullptr, 0);
    c.ds(ctx, nullptr, nullptr, 0);
    c.gs(ctx, nullptr, nullptr, 0);
    c.ps_resources(ctx, 0, 1, &srv);
    c.ps(ctx, source_srgb ? dxvk->d3d11_blit_pixel_shader_srgb : dxvk->d3d11_blit_pixel_shader,
         nullptr, 0);
    c.ps_samplers(ctx, 0, 1, &sampler);
    c.rasterizer(ctx, dxvk->d3d11_blit_rasterizer_state);
    const FLOAT factor[4] = {0, 0, 0, 0};
    // The full sample mask lets each sample be written; the factor has no effect while blending is
    // off.
    c.blend(ctx, dxvk->d3d11_blit_blend_state, factor, 0xFFFFFFFFu);
    // The viewport spans the whole destination size, not the box, because the destination
    // constants were divided by that same size. Using the box here would scale the quad twice.
    const D3D11_VIEWPORT vp = {
        0, 0, float(destination_size->width), float(destination_size->height), 0, 1};
    c.viewports(ctx, 1, &vp);
    // The context's bindings are the blit's now.
    vmsvga3d_dxvk_d3d11_binding_cache_reset(dxvk);
    D3D11_MAPPED_SUBRESOURCE m = {};
    // Discarding hands out fresh memory, so draws already queued keep the constants they were
    // issued with and the CPU need not wait for them.
    HRESULT hr = c.map(ctx, dxvk->d3d11_blit_constant_buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m);
    // A map that succeeded without a pointer still has to be undone. The bindings are already
    // replaced at this point, but the cache was reset above, so later drawing binds its own state
    // again.
    if (!vmsvga3d_dxvk_succeeded(hr) || !m.pData) {
        if (vmsvga3d_dxvk_succeeded(hr)) {
            c.unmap(ctx, dxvk->d3d11_blit_constant_buffer, 0);
        }
        return false;
    }
    memcpy(m.pData, &constants, sizeof(constants));
    c.unmap(ctx, dxvk->d3d11_blit_constant_buffer, 0);
    // Vertex ids 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1), in the order the strip
    // needs.
    c.draw(ctx, 4, 0);
    return true;
}

#endif
