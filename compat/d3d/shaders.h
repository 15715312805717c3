// Shader creation: the guest's DXBC container checked by the layer's own
// validator, then translated to SPIR-V by vkd3d-shader with the layer's
// register-to-binding map, and (when enabled) the SPIR-V checked again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "compat/d3d/dxbc-validate.h"

namespace zuvo_d3d
{

// Bindings inside a stage's descriptor set: 14 constant buffers (slots 14
// and 15 are never bound), 128 shader resources, 16 samplers, 64 UAVs.
// A resource or UAV slot the shader declares as a buffer (typed, raw or
// structured) is a texel buffer at a binding of its own, one it declares
// as a texture an image.
constexpr uint32_t shader_constant_buffer_slots = 14, shader_resource_slots = 128,
                   shader_sampler_slots = 16, shader_uav_slots = 64;
constexpr uint32_t binding_of_constant_buffer(uint32_t slot)
{
    return slot;
}
constexpr uint32_t binding_of_resource(uint32_t slot)
{
    return 16 + slot;
}
constexpr uint32_t binding_of_sampler(uint32_t slot)
{
    return 144 + slot;
}
constexpr uint32_t binding_of_uav(uint32_t slot)
{
    return 160 + slot;
}
constexpr uint32_t binding_of_buffer_resource(uint32_t slot)
{
    return 224 + slot;
}
constexpr uint32_t binding_of_buffer_uav(uint32_t slot)
{
    return 352 + slot;
}
constexpr uint32_t binding_of_uav_counter(uint32_t slot)
{
    return 416 + slot;
}
constexpr uint32_t stage_binding_count = 480;
// Whether a declared kind (DxbcProgram::resource_kinds) is a buffer.
constexpr bool dxbc_kind_is_buffer(uint8_t kind)
{
    return kind == dxbc_kind_buffer || kind == dxbc_kind_raw || kind == dxbc_kind_structured;
}
// The descriptor set of each stage (compute pipelines have only set 0).
uint32_t descriptor_set_of(ShaderStage stage);

// One stream-output element as the shader compiler takes it.
struct StreamOutputElement {
    uint32_t stream;
    std::string semantic; // empty: a gap
    uint32_t semantic_index;
    uint8_t start_component, component_count, output_slot;
};
struct StreamOutputDesc {
    std::vector<StreamOutputElement> elements;
    std::vector<uint32_t> strides;
    uint32_t rasterized_stream = 0;
};

struct CompiledShader {
    std::vector<uint32_t> container; // the guest's bytes, 4-aligned
    DxbcProgram program;             // points into `container`
    std::vector<uint32_t> spirv;
    // Never given twice in a process: pipelines made from this shader are
    // keyed by it, as a later shader may live at a released one's address.
    uint64_t id = 0;
};

// Validates and compiles.  A refusal carries its reason and offset, and a
// line is logged for it ("d3d11: shader refused: REASON at token N").
DxbcVerdict compile_shader(const void *bytecode, size_t length, ShaderStage stage,
                           const StreamOutputDesc *so, CompiledShader *out);

// SPIR-V validation of every compiled shader: on in debug builds and when
// a test asks for it.
void set_spirv_validation(bool on);
bool spirv_valid(const std::vector<uint32_t> &spirv, std::string *why);

} // namespace zuvo_d3d
