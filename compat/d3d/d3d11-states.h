// Direct3D 11 pipeline objects: shaders of the six stages (with stream
// output for geometry shaders), input layouts, and the blend, depth-stencil,
// rasterizer and sampler states.  Each description is checked in full
// before anything is created; a state is then a part of a pipeline key.
#pragma once

#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "compat/d3d/shaders.h"
#include "compat/win32/d3d11.h"

namespace zuvo_d3d
{

// Checks of the guest's descriptions (true when valid).
bool blend_desc_valid(const D3D11_BLEND_DESC1 &desc, bool logic_ops);
bool depth_stencil_desc_valid(const D3D11_DEPTH_STENCIL_DESC &desc);
bool rasterizer_desc_valid(const D3D11_RASTERIZER_DESC1 &desc);
bool sampler_desc_valid(const D3D11_SAMPLER_DESC &desc);

// The stream-output declaration checked against the output signature of
// PROGRAM and turned into the compiler's form.
bool stream_output_valid(const DxbcProgram &program, const D3D11_SO_DECLARATION_ENTRY *entries,
                         UINT count, const UINT *strides, UINT stride_count, UINT rasterized,
                         StreamOutputDesc *out);

// One element of an input layout, its semantic name copied.
struct InputElement {
    std::string semantic;
    UINT semantic_index;
    DXGI_FORMAT format;
    UINT slot, offset; // the offset resolved (no APPEND_ALIGNED_ELEMENT)
    bool per_instance;
    UINT step_rate;
    uint32_t location; // the vertex shader's input register
    // Direct3D 9 vertex types DXGI has no format for: read as this Vulkan
    // format instead of FORMAT (undefined: FORMAT).
    VkFormat vk_format = VK_FORMAT_UNDEFINED;
};
// Checks ELEMENTS against the vertex shader input signature in BYTECODE.
HRESULT input_layout_build(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                           const void *bytecode, SIZE_T length, std::vector<InputElement> *out);

// Object creation for the device.
HRESULT create_shader11(ShaderStage stage, const void *bytecode, SIZE_T length,
                        const StreamOutputDesc *so, const DxbcProgram *so_program, void **out);
HRESULT create_geometry_shader_with_so11(const void *bytecode, SIZE_T length,
                                         const D3D11_SO_DECLARATION_ENTRY *entries, UINT count,
                                         const UINT *strides, UINT stride_count, UINT rasterized,
                                         ID3D11GeometryShader **out);
HRESULT create_input_layout11(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                              const void *bytecode, SIZE_T length, ID3D11InputLayout **out);
HRESULT create_blend_state11(const D3D11_BLEND_DESC1 &desc, bool one, ID3D11BlendState1 **out);
HRESULT create_depth_stencil_state11(const D3D11_DEPTH_STENCIL_DESC *desc,
                                     ID3D11DepthStencilState **out);
HRESULT create_rasterizer_state11(const D3D11_RASTERIZER_DESC1 &desc, bool one,
                                  ID3D11RasterizerState1 **out);
HRESULT create_sampler_state11(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **out);

// What a created shader holds, for the pipeline (null for other objects).
const CompiledShader *shader_code_of(ID3D11DeviceChild *shader);
const StreamOutputDesc *shader_stream_output_of(ID3D11DeviceChild *shader);
const std::vector<InputElement> *input_layout_elements_of(ID3D11InputLayout *layout);
// The descriptions a bound state stands for; the Direct3D defaults for none.
D3D11_RASTERIZER_DESC1 rasterizer_desc_of(ID3D11RasterizerState *state);
D3D11_BLEND_DESC1 blend_desc_of(ID3D11BlendState *state);
D3D11_DEPTH_STENCIL_DESC depth_stencil_desc_of(ID3D11DepthStencilState *state);
// The description of a sampler state of this layer, null for none.
const D3D11_SAMPLER_DESC *sampler_desc_of(ID3D11SamplerState *state);

} // namespace zuvo_d3d
