// The DX context's pipeline as the draw-time setup puts it together: the
// input assembler (element layouts, vertex and index buffers, topology and
// triangle fans drawn as generated lists), constant buffers copied from
// guest buffer surfaces, stream output, the shader objects bound to guest
// memory, the shader stages with their pipeline variants, and the setup
// that applies every dirty piece of state in one fixed order before a draw
// or dispatch.
#pragma once

#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/svga3d/dx/shader.h"

#include <cstdint>

// ---- Guest records ----

#pragma pack(push, 1)
typedef struct SVGA3dInputElementDesc {
    uint32_t inputSlot;
    uint32_t alignedByteOffset;
    uint32_t format;
    uint32_t inputSlotClass;
    uint32_t instanceDataStepRate;
    uint32_t inputRegister;
} SVGA3dInputElementDesc;

typedef struct SVGACOTableDXElementLayoutEntry {
    uint32_t elid;
    uint32_t numDescs;
    SVGA3dInputElementDesc descs[32];
    uint32_t pad[62];
} SVGACOTableDXElementLayoutEntry;

typedef struct SVGA3dStreamOutputDeclarationEntry {
    uint32_t outputSlot;
    uint32_t registerIndex;
    uint8_t registerMask;
    uint8_t pad0;
    uint16_t pad1;
    uint32_t stream;
} SVGA3dStreamOutputDeclarationEntry;

typedef struct SVGACOTableDXStreamOutputEntry {
    uint32_t numOutputStreamEntries;
    SVGA3dStreamOutputDeclarationEntry decl[64];
    uint32_t streamOutputStrideInBytes[4];
    uint32_t rasterizedStream;
    uint32_t numOutputStreamStrides;
    uint32_t mobid;
    uint32_t offsetInBytes;
    uint8_t usesMob;
    uint8_t pad0;
    uint16_t pad1;
    uint32_t pad2[246];
} SVGACOTableDXStreamOutputEntry;

typedef struct SVGA3dCmdDXDefineStreamOutput {
    uint32_t soid;
    uint32_t numOutputStreamEntries;
    SVGA3dStreamOutputDeclarationEntry decl[64];
    uint32_t streamOutputStrideInBytes[4];
    uint32_t rasterizedStream;
} SVGA3dCmdDXDefineStreamOutput;

typedef struct SVGA3dCmdDXDefineStreamOutputWithMob {
    uint32_t soid;
    uint32_t numOutputStreamEntries;
    uint32_t numOutputStreamStrides;
    uint32_t streamOutputStrideInBytes[4];
    uint32_t rasterizedStream;
} SVGA3dCmdDXDefineStreamOutputWithMob;

typedef struct SVGA3dSoTarget {
    uint32_t sid;
    uint32_t offset;
    uint32_t sizeInBytes;
} SVGA3dSoTarget;

typedef struct SVGACOTableDXShaderEntry {
    uint32_t type;
    uint32_t sizeInBytes;
    uint32_t offsetInBytes;
    uint32_t mobid;
    uint32_t pad[4];
} SVGACOTableDXShaderEntry;

typedef struct SVGA3dCmdDXDefineShader {
    uint32_t shaderId;
    uint32_t type;
    uint32_t sizeInBytes;
} SVGA3dCmdDXDefineShader;

typedef struct SVGA3dCmdDXBindShader {
    uint32_t cid;
    uint32_t shid;
    uint32_t mobid;
    uint32_t offsetInBytes;
} SVGA3dCmdDXBindShader;

typedef struct SVGA3dCmdDXSetConstantBufferOffset {
    uint32_t slot;
    uint32_t offsetInBytes;
} SVGA3dCmdDXSetConstantBufferOffset;
#pragma pack(pop)

static_assert(sizeof(SVGA3dInputElementDesc) == 24);
static_assert(sizeof(SVGACOTableDXElementLayoutEntry) == 1024);
static_assert(sizeof(SVGA3dStreamOutputDeclarationEntry) == 16);
static_assert(sizeof(SVGACOTableDXStreamOutputEntry) == 2048);
static_assert(sizeof(SVGACOTableDXShaderEntry) == 32);
static_assert(sizeof(SVGA3dCmdDXBindShader) == 16);
static_assert(sizeof(SVGA3dSoTarget) == 12);

// Host primitive topologies the setup names.
inline constexpr uint32_t VMSVGA3D_D3D11_TOPOLOGY_TRIANGLELIST = 4;
inline constexpr uint32_t VMSVGA3D_D3D11_TOPOLOGY_TRIANGLESTRIP = 5;
// Guest primitive types the setup names.
inline constexpr uint32_t VMSVGA3D_DX_PRIMITIVE_TRIANGLEFAN = 6;
inline constexpr uint32_t VMSVGA3D_DX_PRIMITIVE_MAX = 42;

// ---- Input assembler ----

inline constexpr uint32_t VMSVGA3D_DX_MAX_ELEMENTS = 32;
// A stride above this is bound as 0.
inline constexpr uint32_t VMSVGA3D_DX_MAX_VERTEX_STRIDE = 2048;
// Fans of more vertices than this are not converted; a fan of 32-bit
// indices may have more, as long as its list (3 x count - 6 indices of 4
// bytes) stays within the 128 MiB the host promises for one resource.
inline constexpr uint32_t VMSVGA3D_DX_MAX_FAN_VERTICES = 65535;
inline constexpr uint32_t VMSVGA3D_DX_MAX_FAN_VERTICES_32 = 0x00AAAAAA;
// The most vertices a fan of index format SOURCE_FORMAT (0: no indices)
// may have.
uint32_t vmsvga3d_dx_fan_vertex_limit(uint32_t source_format);

// One element of a host input layout: the semantic is always "ATTRIB"
// with the guest's input register as its index.
typedef struct vmsvga3d_d3d10_host_input_element_s {
    uint32_t semantic_index = 0;
    uint32_t format = 0;
    uint32_t input_slot = 0;
    uint32_t aligned_byte_offset = 0;
    uint32_t input_slot_class = 0;
    uint32_t instance_data_step_rate = 0;
} VMSVGA3DD3D10HostInputElement;

typedef struct VMSVGA3DD3D10InputLayoutSetPlan {
    uint32_t layout_id = SVGA3D_INVALID_ID;
    bool shadow_update = false;
    bool unbind = false;
    bool create_lazily_at_draw = false;
    bool requires_vertex_shader_dxbc = false;
    bool bind_every_draw = false;
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10InputLayoutSetPlan;

typedef struct VMSVGA3DD3D10TopologySetPlan {
    uint32_t topology = 0;
    uint32_t native_topology = 0;
    bool shadow_update = false;
    bool immediate_bind = false;
} VMSVGA3DD3D10TopologySetPlan;

typedef struct VMSVGA3DD3D10VertexBufferPipelineBinding {
    uint32_t stride = 0;
    uint32_t offset = 0;
} VMSVGA3DD3D10VertexBufferPipelineBinding;

VMSVGA3DD3D10Level
vmsvga3d_d3d10_element_layout_define_entry(uint32_t layout_id, uint32_t count,
                                           const SVGA3dInputElementDesc *elements,
                                           SVGACOTableDXElementLayoutEntry *entry);
VMSVGA3DD3D10Level
vmsvga3d_d3d10_element_layout_destroy_entry(SVGACOTableDXElementLayoutEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_input_layout_set_plan(uint32_t layout_id, uint32_t entry_count,
                                                        VMSVGA3DD3D10InputLayoutSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_input_element(const SVGA3dInputElementDesc *desc,
                                                VMSVGA3DD3D10HostInputElement *out);
VMSVGA3DD3D11Level vmsvga3d_d3d11_input_element(const SVGA3dInputElementDesc *desc,
                                                VMSVGA3DD3D10HostInputElement *out);
// The host input layout of (CID, LAYOUT_ID, VS_ID) exists afterwards.
bool vmsvga3d_d3d10_input_layout_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t layout_id,
                                              uint32_t vs_id);
// A vertex shader's code changed: every host input layout of CID goes.
void vmsvga3d_d3d10_input_layout_dependency_invalidate_live(vmsvga_state_s *s, uint32_t cid);
VMSVGA3DD3D10Level vmsvga3d_d3d10_vertex_buffers_set_plan(uint32_t start_buffer, uint32_t count,
                                                          const SVGA3dVertexBuffer *buffers,
                                                          VMSVGA3DD3D10VertexBufferSetPlan *plan);
// Whether a vertex buffer of BUFFER_BYTES takes STRIDE and OFFSET (1) or
// must be bound empty (0); BINDING gets what the host binds.
VMSVGA3DD3D10Level
vmsvga3d_d3d10_vertex_buffer_pipeline_binding(bool has_buffer, uint64_t buffer_bytes,
                                              uint32_t stride, uint32_t offset,
                                              VMSVGA3DD3D10VertexBufferPipelineBinding *binding);
bool vmsvga3d_d3d10_vertex_buffer_sizes_update(VMSVGA3DDXContext *context, uint32_t start_buffer,
                                               uint32_t count, const uint64_t *sizes);
VMSVGA3DD3D10Level vmsvga3d_d3d10_index_buffer_set_plan(uint32_t sid, uint32_t format,
                                                        uint32_t offset,
                                                        VMSVGA3DD3D10IndexBufferSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_topology_set_plan(uint32_t topology,
                                                    VMSVGA3DD3D10TopologySetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_primitive_topology(uint32_t topology, uint32_t *native);
VMSVGA3DD3D11Level vmsvga3d_d3d11_primitive_topology(uint32_t topology, uint32_t *native);
void vmsvga3d_d3d10_pipeline_vertex_buffers_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_d3d10_pipeline_index_buffer_live(vmsvga_state_s *s, uint32_t cid);
// The triangle list of a fan of COUNT vertices: 3 x COUNT - 6 indices,
// (0, i, i + 1) without SOURCE, (s[0], s[i], s[i + 1]) with one of
// SOURCE_FORMAT (DXGI R16_UINT or R32_UINT, SOURCE_BYTES long). The output
// has the source's index width (without SOURCE, 32-bit for R32_UINT and
// 16-bit otherwise): OUTPUT holds OUTPUT_CAPACITY bytes. Indices are kept
// whole (a 32-bit source gives a 32-bit list).
bool vmsvga3d_d3d10_triangle_fan_generate(bool indexed, uint32_t count, uint32_t source_format,
                                          const void *source, uint32_t source_bytes, void *output,
                                          uint32_t output_capacity, uint32_t *generated);
// The indexed draw of a fan from the bound index buffer (nothing drawn on
// any failure).
bool vmsvga3d_d3d10_draw_indexed_triangle_fan_live(vmsvga_state_s *s, uint32_t index_count,
                                                   uint32_t start_index_location,
                                                   int32_t base_vertex_location);

// ---- Constant buffers ----

inline constexpr uint32_t VMSVGA3D_DX_CB_ALIGN = 256;
inline constexpr uint32_t VMSVGA3D_DX_CB_MAX_BYTES = 65536;
// Slots the host binds per stage.
inline constexpr uint32_t VMSVGA3D_DX_CB_HOST_SLOTS = 14;

typedef struct VMSVGA3DD3D11ConstantBufferOffsetPlan {
    uint32_t shader_type = 0;
    uint32_t stage_index = 0;
    uint32_t slot = 0;
    uint32_t offset_in_bytes = 0;
} VMSVGA3DD3D11ConstantBufferOffsetPlan;

// The host buffer size of a guest binding of SIZE bytes and the bytes
// copied into it.
void vmsvga3d_dx_constant_buffer_sizes(uint32_t size, uint32_t *host_size, uint32_t *copy_size);
VMSVGA3DD3D10Level vmsvga3d_d3d10_constant_buffer_plan(uint32_t slot, uint32_t shader_type,
                                                       uint32_t sid, uint32_t offset, uint32_t size,
                                                       bool has_images, uint64_t image_bytes,
                                                       bool image_has_data,
                                                       VMSVGA3DD3D10ConstantBufferPlan *plan);
VMSVGA3DD3D11Level vmsvga3d_d3d11_constant_buffer_plan(uint32_t slot, uint32_t shader_type,
                                                       uint32_t sid, uint32_t offset, uint32_t size,
                                                       bool has_images, uint64_t image_bytes,
                                                       bool image_has_data,
                                                       VMSVGA3DD3D11ConstantBufferPlan *plan);
bool vmsvga3d_d3d10_constant_buffer_live(vmsvga_state_s *s, uint32_t cid,
                                         const VMSVGA3DD3D10ConstantBufferPlan *plan,
                                         const VMSVGA3DSurface *surface);
bool vmsvga3d_d3d11_constant_buffer_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                         const VMSVGA3DD3D11ConstantBufferPlan *plan,
                                         const void *image_data, uint64_t image_bytes);
VMSVGA3DD3D11Level
vmsvga3d_d3d11_constant_buffer_offset_plan(const SVGA3dCmdDXSetConstantBufferOffset *cmd,
                                           uint32_t shader_type,
                                           VMSVGA3DD3D11ConstantBufferOffsetPlan *plan);
// The constant-buffer plan of a new offset OFFSET for the shadow's BINDING.
VMSVGA3DD3D11Level vmsvga3d_d3d11_constant_buffer_offset_snapshot_plan(
    const VMSVGA3DD3D11ConstantBufferOffsetPlan *offset, const SVGA3dConstantBufferBinding *binding,
    bool has_images, uint64_t image_bytes, bool image_has_data,
    VMSVGA3DD3D11ConstantBufferPlan *plan);
bool vmsvga3d_d3d11_constant_buffer_offset_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                const VMSVGA3DD3D11ConstantBufferOffsetPlan *offset,
                                                const SVGA3dConstantBufferBinding *binding,
                                                const void *image_data, uint64_t image_bytes,
                                                bool has_images, bool has_data);
// The whole set-offset command, for both generations.
bool vmsvga3d_d3d10_constant_buffer_offset_live(vmsvga_state_s *s, uint32_t cid,
                                                uint32_t shader_type,
                                                const SVGA3dCmdDXSetConstantBufferOffset *cmd);
uint32_t vmsvga3d_d3d11_constant_buffer_mark_pending(VMSVGA3DDXContext *context, uint32_t stage,
                                                     uint32_t slot);
bool vmsvga3d_d3d11_constant_buffers_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t shader_type, uint32_t start_slot,
                                               uint32_t count, const uint32_t *first_constants,
                                               const uint32_t *constant_counts);
// A guest write reached buffer surface SID: every host constant buffer
// copied from it is rewritten (the DX layer's entry that
// vmsvga3d_d3d10_constant_buffers_refresh_sid_live calls).
bool vmsvga3d_dx_constant_buffers_refresh_sid_live(vmsvga_state_s *s, uint32_t sid);

// ---- Stream output ----

inline constexpr uint32_t VMSVGA3D_DX_MAX_SO_INLINE_DECLS = 64;
inline constexpr uint32_t VMSVGA3D_DX_MAX_SO_DECLS = 512;
inline constexpr uint32_t VMSVGA3D_DX_MAX_SO_STRIDES = 4;

typedef struct VMSVGA3DD3D10StreamOutputDecl {
    uint32_t stream = 0;
    const char *semantic_name = nullptr;
    uint32_t semantic_index = 0;
    uint8_t start_component = 0;
    uint8_t component_count = 0;
    uint8_t output_slot = 0;
} VMSVGA3DD3D10StreamOutputDecl;

typedef struct vmsvga3d_d3d10_stream_output_plan_s {
    uint32_t declaration_count = 0;
    VMSVGA3DD3D10StreamOutputDecl declarations[VMSVGA3D_DX_MAX_SO_DECLS] = {};
    uint32_t strides[VMSVGA3D_DX_MAX_SO_STRIDES] = {};
    uint32_t stride_count = 0;
    uint32_t rasterized_stream = 0;
    bool use_explicit_strides = false;
    bool uses_mob = false;
    bool all_semantics_resolved = false;
} VMSVGA3DD3D10StreamOutputPlan;

typedef struct VMSVGA3DD3D10StreamOutputSetPlan {
    uint32_t stream_output_id = SVGA3D_INVALID_ID;
    bool shadow_update = false;
    bool backend_set_is_noop = false;
    bool affects_geometry_shader_creation = false;
} VMSVGA3DD3D10StreamOutputSetPlan;

bool vmsvga3d_dx_rasterized_stream_valid(uint32_t stream);
uint32_t vmsvga3d_d3d10_stream_output_legacy_entry(const SVGA3dCmdDXDefineStreamOutput *cmd,
                                                   SVGACOTableDXStreamOutputEntry *entry);
uint32_t vmsvga3d_d3d10_stream_output_mob_entry(const SVGA3dCmdDXDefineStreamOutputWithMob *cmd,
                                                SVGACOTableDXStreamOutputEntry *entry);
uint32_t vmsvga3d_d3d11_stream_output_mob_entry(const SVGA3dCmdDXDefineStreamOutputWithMob *cmd,
                                                SVGACOTableDXStreamOutputEntry *entry);
uint32_t vmsvga3d_d3d10_stream_output_bind_entry(SVGACOTableDXStreamOutputEntry *entry,
                                                 uint32_t mobid, uint32_t offset, uint32_t size);
uint32_t vmsvga3d_d3d11_stream_output_bind(SVGACOTableDXStreamOutputEntry *entry, uint32_t mobid,
                                           uint32_t offset, uint32_t size);
uint32_t vmsvga3d_d3d10_stream_output_destroy_entry(SVGACOTableDXStreamOutputEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_stream_output_set_plan(uint32_t id, uint32_t entry_count,
                                                         VMSVGA3DD3D10StreamOutputSetPlan *plan);
uint32_t vmsvga3d_d3d10_so_targets_plan(uint32_t count, const SVGA3dSoTarget *targets,
                                        VMSVGA3DD3D10SOTargetsPlan *plan);
uint32_t vmsvga3d_d3d10_so_targets_restore_plan(const uint32_t *targets,
                                                VMSVGA3DD3D10SOTargetsPlan *plan);
// The declaration list of ENTRY (DECLS: its declarations, inline or read
// from its MOB) against the source shader's OUTPUTS.
bool vmsvga3d_d3d10_stream_output_plan(const SVGACOTableDXStreamOutputEntry *entry,
                                       const SVGA3dStreamOutputDeclarationEntry *decls,
                                       const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                       uint32_t output_count, VMSVGA3DD3D10StreamOutputPlan *plan);
bool vmsvga3d_d3d10_stream_output_prepare_live(vmsvga_state_s *s, uint32_t soid, uint32_t cid,
                                               const VMSVGA3DD3D10ShaderInfo *source,
                                               uint32_t *soid_out,
                                               VMSVGA3DD3D10StreamOutputPlan *plan);
bool vmsvga3d_d3d10_so_targets_bind_live(vmsvga_state_s *s, uint32_t cid,
                                         const VMSVGA3DD3D10SOTargetsPlan *plan);
// SID is about to be bound as an input: the stream-output targets are
// rebound without it first (*REBOUND when that happened).
bool vmsvga3d_d3d10_deferred_so_realize_before_sid(vmsvga_state_s *s, uint32_t cid, uint32_t sid,
                                                   bool *rebound);

// ---- Shader stages and pipeline variants ----

typedef struct VMSVGA3DD3D10PipelineVariantInput {
    uint32_t input_register;
    uint32_t component_type;
} VMSVGA3DD3D10PipelineVariantInput;

typedef struct VMSVGA3DD3D10PipelineVariantResource {
    uint32_t resource_dimension;
    uint32_t return_type;
} VMSVGA3DD3D10PipelineVariantResource;

// Built zeroed (padding too), so that two keys compare as bytes.
typedef struct vmsvga3d_d3d10_pipeline_variant_key_s {
    uint32_t shader_ids[5];
    uint64_t shader_generations[5];
    uint32_t vs_input_count;
    VMSVGA3DD3D10PipelineVariantInput vs_inputs[32];
    uint32_t ps_resource_count;
    VMSVGA3DD3D10PipelineVariantResource ps_resources[128];
    uint32_t ps_output_types[8];
} VMSVGA3DD3D10PipelineVariantKey;
inline constexpr size_t vmsvga3d_dx_pipeline_variant_key_size =
    sizeof(VMSVGA3DD3D10PipelineVariantKey);

// Whether two keys select the same variant.
bool vmsvga3d_d3d10_pipeline_variant_key_equal(const VMSVGA3DD3D10PipelineVariantKey *a,
                                               const VMSVGA3DD3D10PipelineVariantKey *b);
// The key of CID's bound pipeline; false abandons it.
bool vmsvga3d_d3d10_pipeline_variant_key_build(vmsvga_state_s *s, uint32_t cid,
                                               VMSVGA3DD3D10PipelineVariantKey *key);
void vmsvga3d_d3d10_pipeline_shaders_setup_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_d3d10_bound_shader_dirty_live(vmsvga_state_s *s, uint32_t cid, uint32_t shader_id);
bool vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(vmsvga_state_s *s,
                                                                  VMSVGA3DDXContext *context,
                                                                  uint32_t cid,
                                                                  uint32_t changed_type);

// ---- Shader objects ----

typedef struct vmsvga3d_d3d10_shader_set_plan_s {
    uint32_t stage_index = 0;
    uint32_t shader_id = SVGA3D_INVALID_ID;
    bool shadow_update = false;
    bool unbind = false;
    bool create_if_missing_at_draw = false;
    bool patch_pixel_resources_on_create = false;
    bool update_vs_input_signature_on_create = false;
    bool match_signatures_on_create = false;
    bool stream_output_affects_geometry_creation = false;
    bool bind_every_draw = false;
    VMSVGA3DD3D10BindTiming bind_timing = VMSVGA3D_D3D10_BIND_IMMEDIATE;
} VMSVGA3DD3D10ShaderSetPlan;

VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_define_entry(const SVGA3dCmdDXDefineShader *cmd,
                                                      SVGACOTableDXShaderEntry *entry);
VMSVGA3DD3D11Level vmsvga3d_d3d11_shader_define_entry(const SVGA3dCmdDXDefineShader *cmd,
                                                      SVGACOTableDXShaderEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_destroy_entry(SVGACOTableDXShaderEntry *entry);
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_bind_entry(SVGACOTableDXShaderEntry *entry, uint32_t mobid,
                                                    uint32_t offset);
bool vmsvga3d_d3d10_shader_bind_live(vmsvga_state_s *s, const SVGA3dCmdDXBindShader *cmd);
// With x-dx-shader-dump set, writes the SIZE guest BYTES of shader SHID
// (TYPE) of context CID to a file of their own unless the same bytes were
// written before; nothing otherwise.
void vmsvga3d_dx_shader_dump(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type,
                             const void *bytes, uint32_t size);
// vmsvga3d_dx_shader_dump_free: in hw/display/vmware_vga.h (the adapter's unrealize).
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_set_plan(uint32_t shader_id, uint32_t shader_type,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D10ShaderSetPlan *plan);
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_stage(uint32_t shader_type, uint32_t *stage_index);
VMSVGA3DD3D11Level vmsvga3d_d3d11_shader_stage(uint32_t shader_type, uint32_t *stage_index);

// ---- Draw-time setup ----

// Brings the host pipeline of CID up to date before a draw
// (REQUIRE_GRAPHICS_OUTPUTS) or a dispatch; false skips it.
bool vmsvga3d_d3d10_pipeline_setup_live(vmsvga_state_s *s, uint32_t cid,
                                        bool require_graphics_outputs);
bool vmsvga3d_dx_pipeline_setup_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_d3d10_pipeline_resources_views_ensure_live(vmsvga_state_s *s, uint32_t cid);
bool vmsvga3d_d3d10_pipeline_output_targets_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_d3d10_pipeline_shader_resources_live(vmsvga_state_s *s, uint32_t cid);
void vmsvga3d_d3d11_pipeline_cs_uavs_live(vmsvga_state_s *s, uint32_t cid);

// ---- Helpers shared by the pipeline's files ----

// The renderer when both of its devices are usable, else null.
VMSVGA3DDxvk *vmsvga3d_dx_pipeline_renderer(vmsvga_state_s *s);
// The surface SID when it has a host surface and images, else null.
VMSVGA3DSurface *vmsvga3d_dx_pipeline_surface(vmsvga_state_s *s, uint32_t sid);
// Bytes of SURFACE's first image (0 without one).
uint64_t vmsvga3d_dx_pipeline_surface_bytes(const VMSVGA3DSurface *surface);
// The host resource of buffer SURFACE exists afterwards (made for USE from
// its shadow images when it did not).
bool vmsvga3d_dx_pipeline_buffer_materialize_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                                  VMSVGA3DD3D10ResourceUse use);
// Stages the adapter handles: 3 on vgpu10, 6 on vgpu11.
uint32_t vmsvga3d_dx_pipeline_stage_count(const vmsvga_state_s *s);
