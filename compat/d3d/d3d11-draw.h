// Direct3D 11 draws on Vulkan: the pipeline for the bound state, created on
// first use under a key of everything it is built from and kept in a
// bounded cache (least recently used out first), then the draw recorded
// with dynamic rendering into the bound targets: in the rendering the draw
// before left open when it drew into the same targets and wrote nothing
// else, so that draws in a row need no barrier between them.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/d3d/d3d11-states.h"
#include "compat/d3d/resources.h"
#include "compat/win32/d3d11.h"

namespace zuvo_d3d
{

// A topology Direct3D 11 does not have, for the Direct3D 9 draws.
constexpr uint32_t draw_topology_triangle_fan = 0x100;

struct DrawTarget {
    Texture *texture = nullptr;
    uint32_t level = 0, layer = 0;
    const FormatInfo *view = nullptr; // the view's format; null: the texture's
    // The format's swizzle only fills a component the format lacks (alpha
    // of the Direct3D 9 X formats): draws write the image as it is.
    bool write_unswizzled = false;
};

// A constant-buffer window: bytes [offset, offset + size) of the buffer.
struct ConstantBinding {
    Buffer *buffer = nullptr;
    uint32_t offset = 0, size = 0;
};

// A shader resource or UAV bound to a slot: subresources of a texture or
// bytes of a buffer, with the declaration kind it fits
// (DxbcProgram::resource_kinds).  A slot whose view does not fit what the
// shader declares there reads as unbound.
struct ViewBinding {
    Texture *texture = nullptr;
    Buffer *buffer = nullptr;
    uint8_t kind = 0;
    VkFormat format = VK_FORMAT_UNDEFINED; // buffers; textures use their own
    uint32_t texel_bytes = 0;              // buffers
    uint32_t level = 0, levels = 1, layer = 0, layers = 1;
    uint64_t offset = 0, size = 0;    // buffers, in bytes
    UavCounter *counter = nullptr;    // UAVs made with one
    const FormatInfo *view = nullptr; // textures: the view's format; null: their own
};

// What one shader stage reads: constant buffers, shader resources,
// samplers (none bound: the default sampler state) and UAVs.
struct StageBindings {
    ConstantBinding constants[14];
    ViewBinding resources[128];
    const D3D11_SAMPLER_DESC *samplers[16] = {};
    ViewBinding uavs[64];
};

struct VertexBinding {
    Buffer *buffer = nullptr;
    uint32_t stride = 0, offset = 0;
};

// Everything one draw reads.
struct DrawCall {
    const CompiledShader *vs = nullptr, *ps = nullptr, *gs = nullptr;
    // The tessellation stages: both or neither, with a patch-list topology.
    const CompiledShader *hs = nullptr, *ds = nullptr;
    const StreamOutputDesc *so = nullptr; // the geometry stage's stream output
    Buffer *so_targets[4] = {};           // writes go on where each one's counter stands
    // DrawAuto: the vertices stream output wrote to the buffer of slot 0,
    // from the slot's offset on.
    bool draw_auto = false;
    const std::vector<InputElement> *layout = nullptr;
    VertexBinding vertex[32];
    StageBindings vs_bind, ps_bind, gs_bind; // the pixel stage's UAVs from the output merger
    StageBindings hs_bind, ds_bind;
    uint32_t topology = 0;
    DrawTarget targets[8];
    DrawTarget depth; // no texture: no depth-stencil target
    bool depth_read_only = false, stencil_read_only = false;
    D3D11_DEPTH_STENCIL_DESC depth_stencil = depth_stencil_desc_of(nullptr);
    uint32_t stencil_ref = 0;
    const D3D11_VIEWPORT *viewports = nullptr;
    uint32_t viewport_count = 0;
    const D3D11_RECT *scissors = nullptr;
    uint32_t scissor_count = 0;
    D3D11_RASTERIZER_DESC1 raster = rasterizer_desc_of(nullptr);
    D3D11_BLEND_DESC1 blend = blend_desc_of(nullptr);
    float blend_factor[4] = {1, 1, 1, 1};
    // The samples a draw may write, bit per sample (bit 0 on a target of
    // one sample).
    uint32_t sample_mask = 0xffffffffu;
    uint32_t vertex_count = 0, instance_count = 1, first_vertex = 0, first_instance = 0;
    // Indexed draws: VERTEX_COUNT indices from FIRST_INDEX, each plus
    // BASE_VERTEX.
    bool indexed = false;
    Buffer *index_buffer = nullptr;
    uint32_t index_bytes = 0, index_offset = 0, first_index = 0;
    int32_t base_vertex = 0;
};

// Everything one dispatch reads.
struct DispatchCall {
    const CompiledShader *cs = nullptr;
    StageBindings bind;
    uint32_t x = 0, y = 0, z = 0;
};

// Targets whose format's swizzle only sets alpha to one (the X formats)
// are drawn as they are, and blending reads their alpha as one: the
// destination-alpha factors become ONE and ZERO for them (with one blend
// for all targets, each target gets its own copy of it first).
void fill_alpha_of_x_targets(DrawCall *c);

class PipelineCache
{
  public:
    explicit PipelineCache(VkCore *core, size_t capacity = 256) : core_(core), capacity_(capacity)
    {
    }
    ~PipelineCache();
    // Records the draw; false (logged) when the bound state cannot draw.
    bool draw(const DrawCall &call);
    bool dispatch(const DispatchCall &call);
    // Stream output to BUFFER goes on at byte OFFSET (past its end: nothing
    // more fits); false when its counter cannot be made.
    bool restart_stream_target(Buffer *buffer, uint32_t offset);
    // Sets the four bytes at the start of COUNTER to VALUE, in order with
    // the commands recorded around it.
    void fill_counter(VkBuffer counter, uint32_t value);
    size_t size() const { return entries_.size(); }
    // Pipelines created since the cache was made.
    uint64_t created() const { return created_; }

  private:
    struct Entry {
        VkPipeline pipeline = VK_NULL_HANDLE;
        VkShaderModule modules[5] = {};
        std::list<std::string>::iterator age;
    };
    VkPipeline pipeline_for(const DrawCall &call, const std::string &key, bool discard,
                            uint32_t viewport_count);
    // Records the draw itself, with stream output around it when bound,
    // measured from entry MEASURE of the stream pool on (UINT32_MAX: not).
    void record_draw(VkCommandBuffer cb, const DrawCall &c, uint32_t draw_count, uint32_t measure);
    // The first of the stream pool's entries for the next measured draw,
    // reset (outside rendering); UINT32_MAX without a pool.
    uint32_t next_measure(VkCommandBuffer cb);

    // The images a rendering draws into: the eight colour targets and the
    // depth target, each by image, view format, level and layer.
    struct RenderTargets {
        struct Image {
            VkImage image = VK_NULL_HANDLE;
            VkFormat format = VK_FORMAT_UNDEFINED;
            uint32_t level = 0, layer = 0;
            bool operator==(const Image &) const = default;
        };
        Image images[9];
        uint32_t width = 0, height = 0;
        bool operator==(const RenderTargets &) const = default;
    };
    // Whether a shader of the draw reads one of its targets.
    bool reads_targets(const DrawCall &c) const;
    // Begins rendering into the draw's TARGETS, after a barrier (and the
    // stream pool's entries for it reset when it streams and is measured:
    // MEASURE, else UINT32_MAX); false when a view cannot be made.
    bool begin_rendering(const DrawCall &c, const RenderTargets &targets, VkCommandBuffer *cb,
                         uint32_t *measure);

    void destroy(Entry &e);
    // The set layout of what SHADER (may be null) declares, seen by STAGE,
    // and the pipeline layout of N such sets; both kept for reuse.
    VkDescriptorSetLayout set_layout_for(const CompiledShader *shader, VkShaderStageFlags stage);
    // The set layouts of a draw's graphics stages, in the order of their
    // sets (five with tessellation, three without).
    void set_layouts_for(const DrawCall &c, VkDescriptorSetLayout out[5]);
    VkPipelineLayout layout_for(const VkDescriptorSetLayout *sets, uint32_t n);
    // Whether the device's per-stage limits hold what SHADER declares, and
    // its limits for all the stages of a pipeline what SHADERS declare.
    struct DescriptorCounts {
        uint32_t constants = 0, sampled = 0, samplers = 0, storage = 0;
    };
    static DescriptorCounts counts_of(const CompiledShader *shader);
    bool within_limits(const CompiledShader *shader);
    bool within_set_limits(std::initializer_list<const CompiledShader *> shaders);
    bool image_fits(const ViewBinding &v, bool storage);
    bool buffer_fits(const ViewBinding &v, bool storage);
    VkPipeline compute_pipeline_for(const CompiledShader *cs);
    // VS (a vertex or domain shader) compiled to stream its outputs as SO
    // (made for SO_SHADER, a shader of its stage given as a stream-output
    // geometry shader); null when VS does not write what SO reads.
    const CompiledShader *streamed_shader(const CompiledShader *vs, const CompiledShader *so_shader,
                                          const StreamOutputDesc *so);
    VkPipeline lookup(const std::string &key);
    VkPipeline insert(const std::string &key, Entry e);
    struct StageWrites;
    // The descriptors of SET for what SHADER declares, from B; views made
    // for them are retired with the batch.
    bool write_stage(VkDescriptorSet set, const CompiledShader *shader, const StageBindings &b,
                     StageWrites *w);
    // Whether the bound state can feed SHADER (false, logged, when not).
    bool bindings_usable(const CompiledShader *shader, const StageBindings &b);
    void retire(const StageWrites &w);
    VkSampler sampler_for(const D3D11_SAMPLER_DESC *desc);
    // A descriptor set of LAYOUT for the batch being recorded.
    VkDescriptorSet allocate_set(VkDescriptorSetLayout layout);

    VkCore *core_;
    size_t capacity_;
    // Set layouts by the bindings they hold, pipeline layouts by their
    // sets: vertex and pixel stage in sets 0 and 1, compute in set 0 (the
    // shader compiler's binding map).
    std::map<std::string, VkDescriptorSetLayout> set_layouts_;
    std::map<std::string, VkPipelineLayout> layouts_;
    struct Pool {
        VkDescriptorPool pool;
        uint64_t serial; // last batch that used it
    };
    VkDescriptorPool pool_ = VK_NULL_HANDLE; // being filled
    uint32_t pool_left_ = 0;
    std::vector<Pool> used_pools_, free_pools_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> ages_; // most recent first
    std::map<std::string, VkSampler> samplers_;
    uint64_t created_ = 0;
    // Written by stream output to a slot the declaration feeds but no
    // buffer is bound at: nothing fits in it.
    VkHostBuffer no_target_;
    // Streaming draws measured for the stream-output queries, a set of one
    // entry per stream for each, reused in turn.
    static constexpr uint32_t measured_draws = 64;
    VkQueryPool stream_pool_ = VK_NULL_HANDLE;
    // Vertex shaders compiled to stream, by the ids of the shader and of
    // the stream-output shader (at most 64, then started afresh).
    std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<CompiledShader>> streamed_;
    uint32_t next_measured_ = 0;
    // The rendering left open by the last draw, and its targets.
    uint64_t open_rendering_ = 0;
    RenderTargets open_targets_;
    // What the last draw bound, in rendering BOUND_RENDERING_ (0: none):
    // a later draw in that rendering with the same pipeline binds only
    // what differs (the device re-reads all it is given).
    struct BoundWrite {
        uint32_t binding, type;
        VkDescriptorBufferInfo buffer;
        VkDescriptorImageInfo image;
        VkBufferView texel;
    };
    struct BoundDynamic {
        float blend[4];
        uint32_t stencil_ref, viewports;
        VkViewport viewport[16];
        VkRect2D scissor[16];
    };
    static void bound_writes_of(const StageWrites &w, std::vector<BoundWrite> *out);
    uint64_t bound_rendering_ = 0;
    VkPipeline bound_pipeline_ = VK_NULL_HANDLE;
    VkPipelineLayout bound_layout_ = VK_NULL_HANDLE;
    uint32_t bound_sets_ = 0;
    std::vector<BoundWrite> bound_writes_[5], pending_writes_[5];
    BoundDynamic bound_dynamic_ = {};
};

} // namespace zuvo_d3d
