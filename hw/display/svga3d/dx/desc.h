// The Direct3D 11 view and state descriptions the DX layer builds from a
// context's object-table entries and hands to the host renderer. The view
// records are the DX layer's own (the renderer lays them out as the
// device's unions); the state records have exactly the layouts of the
// device's blend, depth-stencil, rasterizer and sampler descriptions and
// go to the device unchanged.
#pragma once

#include <cstdint>
#include <type_traits>

// ---- View descriptions (dimension numbers of the four view kinds) ----

typedef struct VMSVGA3DD3D10SRVDesc {
    uint32_t format = 0;
    // Tells which of the later fields count: a buffer view uses the element range, a texture view
    // the mip and slice fields. The rest stay zero.
    uint32_t view_dimension = 0;
    uint32_t most_detailed_mip = 0;
    uint32_t mip_levels = 0;
    uint32_t first_array_slice = 0;
    uint32_t array_size = 0;
    uint32_t first_element = 0;
    uint32_t num_elements = 0;
} VMSVGA3DD3D10SRVDesc;

typedef struct VMSVGA3DD3D11SRVDesc {
    uint32_t format = 0;
    uint32_t view_dimension = 0;
    uint32_t most_detailed_mip = 0;
    uint32_t mip_levels = 0;
    uint32_t first_array_slice = 0;
    uint32_t array_size = 0;
    uint32_t first_element = 0;
    uint32_t num_elements = 0;
    // Has a meaning for the extended buffer dimension, where Direct3D 11 uses it to ask for a raw
    // view.
    uint32_t flags = 0;
} VMSVGA3DD3D11SRVDesc;

// Also the vgpu11 render-target description.
typedef struct VMSVGA3DD3D10RTVDesc {
    uint32_t format = 0;
    uint32_t view_dimension = 0;
    uint32_t mip_slice = 0;
    uint32_t first_array_slice = 0;
    uint32_t array_size = 0;
    // The w range selects depth slices of a 3D texture, where an array texture uses the array
    // range instead.
    uint32_t first_w_slice = 0;
    uint32_t w_size = 0;
    uint32_t first_element = 0;
    uint32_t num_elements = 0;
} VMSVGA3DD3D10RTVDesc;

// Has no element range, because Direct3D offers no depth-stencil view of a buffer.
typedef struct VMSVGA3DD3D10DSVDesc {
    uint32_t format = 0;
    uint32_t view_dimension = 0;
    // Direct3D 11 uses this for read-only depth or stencil; the Direct3D 10 description has no
    // such field.
    uint32_t flags = 0;
    uint32_t mip_slice = 0;
    uint32_t first_array_slice = 0;
    uint32_t array_size = 0;
} VMSVGA3DD3D10DSVDesc;
// An alias, so both names are one type and a change to the fields reaches both generations.
typedef VMSVGA3DD3D10DSVDesc VMSVGA3DD3D11DSVDesc;

// The render-target fields in the same order, with the flags added at the end.
typedef struct VMSVGA3DD3D11UAVDesc {
    uint32_t format = 0;
    uint32_t view_dimension = 0;
    uint32_t mip_slice = 0;
    uint32_t first_array_slice = 0;
    uint32_t array_size = 0;
    uint32_t first_w_slice = 0;
    uint32_t w_size = 0;
    uint32_t first_element = 0;
    uint32_t num_elements = 0;
    // For buffer views, where Direct3D 11 tells raw, append and counter buffers apart.
    uint32_t flags = 0;
} VMSVGA3DD3D11UAVDesc;

// ---- State descriptions (the device's layouts) ----

typedef struct VMSVGA3DD3D10RTBlend {
    // The device's BOOL takes four bytes; a C++ bool here would shift the fields after it.
    uint32_t blend_enable = 0;
    uint32_t src_blend = 0;
    uint32_t dest_blend = 0;
    uint32_t blend_op = 0;
    uint32_t src_blend_alpha = 0;
    uint32_t dest_blend_alpha = 0;
    uint32_t blend_op_alpha = 0;
    // One byte followed by three of padding: 7 * 4 + 1 = 29, rounded up to 32.
    uint8_t write_mask = 0;
} VMSVGA3DD3D10RTBlend;

typedef struct VMSVGA3DD3D10BlendDesc {
    uint32_t alpha_to_coverage_enable = 0;
    // While this is zero the device applies render_target[0] to every target and ignores the other
    // entries.
    uint32_t independent_blend_enable = 0;
    // Eight targets of 32 bytes after two 4-byte flags give the 264 bytes asserted below.
    VMSVGA3DD3D10RTBlend render_target[8] = {};
} VMSVGA3DD3D10BlendDesc;

typedef struct VMSVGA3DD3D11RTBlend {
    uint32_t blend_enable = 0;
    uint32_t logic_op_enable = 0;
    uint32_t src_blend = 0;
    uint32_t dest_blend = 0;
    uint32_t blend_op = 0;
    uint32_t src_blend_alpha = 0;
    uint32_t dest_blend_alpha = 0;
    uint32_t blend_op_alpha = 0;
    uint32_t logic_op = 0;
    // Nine 4-byte fields and this byte make 37, padded to 40, so the whole blend description takes
    // 8 + 8 * 40 = 328.
    uint8_t write_mask = 0;
} VMSVGA3DD3D11RTBlend;

typedef struct VMSVGA3DD3D11BlendDesc {
    uint32_t alpha_to_coverage_enable = 0;
    uint32_t independent_blend_enable = 0;
    VMSVGA3DD3D11RTBlend render_target[8] = {};
} VMSVGA3DD3D11BlendDesc;

typedef struct VMSVGA3DD3D10StencilFace {
    uint32_t fail_op = 0;
    uint32_t depth_fail_op = 0;
    uint32_t pass_op = 0;
    uint32_t func = 0;
} VMSVGA3DD3D10StencilFace;

// Also the vgpu11 depth-stencil description.
typedef struct VMSVGA3DD3D10DepthStencilDesc {
    uint32_t depth_enable = 0;
    uint32_t depth_write_mask = 0;
    uint32_t depth_func = 0;
    uint32_t stencil_enable = 0;
    // The two one-byte masks are followed by two bytes of padding, so the faces start at offset 20
    // and the total is 20 + 2 * 16 = 52.
    uint8_t stencil_read_mask = 0;
    uint8_t stencil_write_mask = 0;
    VMSVGA3DD3D10StencilFace front_face = {};
    VMSVGA3DD3D10StencilFace back_face = {};
} VMSVGA3DD3D10DepthStencilDesc;

typedef struct VMSVGA3DD3D10RasterizerDesc {
    uint32_t fill_mode = 0;
    uint32_t cull_mode = 0;
    uint32_t front_counter_clockwise = 0;
    // Signed, since a bias may move depth either way.
    int32_t depth_bias = 0;
    float depth_bias_clamp = 0;
    float slope_scaled_depth_bias = 0;
    uint32_t depth_clip_enable = 0;
    uint32_t scissor_enable = 0;
    uint32_t multisample_enable = 0;
    uint32_t antialiased_line_enable = 0;
} VMSVGA3DD3D10RasterizerDesc;

typedef struct VMSVGA3DD3D11RasterizerDesc {
    uint32_t fill_mode = 0;
    uint32_t cull_mode = 0;
    uint32_t front_counter_clockwise = 0;
    int32_t depth_bias = 0;
    float depth_bias_clamp = 0;
    float slope_scaled_depth_bias = 0;
    uint32_t depth_clip_enable = 0;
    uint32_t scissor_enable = 0;
    uint32_t multisample_enable = 0;
    uint32_t antialiased_line_enable = 0;
    // The one field added to the Direct3D 10 form, which takes the size from 40 to 44 bytes.
    uint32_t forced_sample_count = 0;
} VMSVGA3DD3D11RasterizerDesc;

// Also the vgpu11 sampler description.
typedef struct VMSVGA3DD3D10SamplerDesc {
    uint32_t filter = 0;
    uint32_t address_u = 0;
    uint32_t address_v = 0;
    uint32_t address_w = 0;
    float mip_lod_bias = 0;
    uint32_t max_anisotropy = 0;
    uint32_t comparison_func = 0;
    // Four floats in the middle of the record: 28 bytes before them, 16 here and 8 after give 52.
    float border_color[4] = {};
    float min_lod = 0;
    float max_lod = 0;
} VMSVGA3DD3D10SamplerDesc;

// The device reads these as its own records.
static_assert(sizeof(VMSVGA3DD3D10RTBlend) == 32);
// A size check catches an added, removed or resized field but not two swapped fields of equal
// size, so the order must be kept by hand.
static_assert(sizeof(VMSVGA3DD3D10BlendDesc) == 264);
static_assert(sizeof(VMSVGA3DD3D11RTBlend) == 40);
static_assert(sizeof(VMSVGA3DD3D11BlendDesc) == 328);
static_assert(sizeof(VMSVGA3DD3D10DepthStencilDesc) == 52);
static_assert(sizeof(VMSVGA3DD3D10RasterizerDesc) == 40);
static_assert(sizeof(VMSVGA3DD3D11RasterizerDesc) == 44);
static_assert(sizeof(VMSVGA3DD3D10SamplerDesc) == 52);
// Standard layout keeps the members in declared order with none hidden in front. The default
// initialisers do not take that away.
static_assert(std::is_standard_layout_v<VMSVGA3DD3D10BlendDesc> &&
              std::is_standard_layout_v<VMSVGA3DD3D11BlendDesc> &&
              std::is_standard_layout_v<VMSVGA3DD3D10DepthStencilDesc> &&
              std::is_standard_layout_v<VMSVGA3DD3D11RasterizerDesc> &&
              std::is_standard_layout_v<VMSVGA3DD3D10SamplerDesc>);
