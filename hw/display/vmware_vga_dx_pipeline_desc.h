// The DX layer's pipeline descriptions that the host renderer consumes when
// it realises shaders: the pipeline key a configuration of stages is
// recognised by, the stream-output plan, and the elements of an input
// layout. The DX pipeline setup fills them; the renderer reads them and
// passes the declaration and element arrays to the device unchanged.
#pragma once

#include "hw/display/vmware_vga_dx_shader.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One configuration of the vertex, pixel, geometry, hull and domain stages
// (0xFFFFFFFF: no shader in that stage). The renderer compares keys as raw
// bytes over the whole record, so every unused byte must be zero; the
// explicit padding keeps the record free of compiler padding.
typedef struct VMSVGA3DD3D10PipelineVariantKey {
    uint32_t shader_ids[5] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t padding = 0;
    uint64_t shader_generations[5] = {};
    uint32_t vs_input_count = 0;
    VMSVGA3DD3D10InputElement vs_inputs[32] = {};
    uint32_t ps_resource_count = 0;
    VMSVGA3DD3D10ShaderResourceBinding ps_resources[128] = {};
    uint32_t ps_output_types[8] = {};
} VMSVGA3DD3D10PipelineVariantKey;
static_assert(std::has_unique_object_representations_v<VMSVGA3DD3D10PipelineVariantKey>);

// One stream-output declaration, laid out as the device's declaration
// entry; SEMANTIC_NAME points into the DX layer's static semantic table.
typedef struct VMSVGA3DD3D10StreamOutputDecl {
    uint32_t stream = 0;
    const char *semantic_name = nullptr;
    uint32_t semantic_index = 0;
    uint8_t start_component = 0;
    uint8_t component_count = 0;
    uint8_t output_slot = 0;
} VMSVGA3DD3D10StreamOutputDecl;

typedef struct VMSVGA3DD3D10StreamOutputPlan {
    uint32_t declaration_count = 0;
    VMSVGA3DD3D10StreamOutputDecl declarations[512] = {};
    uint32_t strides[4] = {};
    uint32_t stride_count = 0;
    uint32_t rasterized_stream = 0;
    bool use_explicit_strides = false;
    bool uses_mob = false;
    bool all_semantics_resolved = false;
} VMSVGA3DD3D10StreamOutputPlan;

// One element of an input layout. The renderer names every element
// "ATTRIB" with its semantic index, as the rewriter names vertex inputs.
typedef struct VMSVGA3DD3D10InputLayoutElement {
    uint32_t semantic_index = 0;
    uint32_t format = 0; // DXGI
    uint32_t input_slot = 0;
    uint32_t aligned_byte_offset = 0;
    uint32_t input_slot_class = 0;
    uint32_t instance_data_step_rate = 0;
} VMSVGA3DD3D10InputLayoutElement;
