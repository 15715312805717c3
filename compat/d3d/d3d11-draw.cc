/*
 * Turns a Direct3D 11 draw or dispatch, handed over with its whole state, into Vulkan commands.
 * draw() refuses what the device cannot do and gathers the state into a byte key, which finds a
 * pipeline in a cache or has one built; a full cache drops the pipeline unused for longest.
 * Descriptor writes are then made stage by stage, and the draw is recorded in a rendering begun
 * for it or left open by an earlier draw. What that rendering already has bound is not bound
 * again. Views made on the way are retired under the serial of the batch being recorded.
 */
#include "compat/d3d/d3d11-draw.h"

#include <stdio.h>
#include <strings.h>
#include <string.h>

#include <algorithm>

#include "compat/d3d/test-hooks.h"

namespace zuvo_d3d
{

namespace
{

// Patch lists of 1 to 32 control points.
constexpr uint32_t topology_patch_list_first = 33, topology_patch_list_last = 64;

// Direct3D topologies 1-5, 10-13 and the patch lists 33-64.
bool topology_of(uint32_t t, VkPrimitiveTopology *out)
{
    // One Vulkan topology serves the 32 patch sizes; the number of control points goes into the
    // tessellation state in pipeline_for.
    if (t >= topology_patch_list_first && t <= topology_patch_list_last) {
        *out = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
        return true;
    }
    switch (t) {
    case 1:
        *out = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        return true;
    case 2:
        *out = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
        return true;
    case 3:
        *out = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
        return true;
    case 4:
        *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        return true;
    case 5:
        *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        return true;
    case draw_topology_triangle_fan:
        *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
        return true;
    case 10:
        *out = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
        return true;
    case 11:
        *out = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY;
        return true;
    case 12:
        *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY;
        return true;
    case 13:
        *out = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY;
        return true;
    }
    // *OUT is left as it was. draw() refuses such a topology, which is why pipeline_for can ignore
    // the result.
    return false;
}

// Whether M leaves the channels in place, written either as IDENTITY or as the channel's own name.
// draw() asks this of targets and vertex formats, because Vulkan applies no swizzle when it writes
// an attachment or fetches a vertex.
bool identity(const VkComponentMapping &m)
{
    auto id = [](VkComponentSwizzle s, VkComponentSwizzle self) {
        return s == VK_COMPONENT_SWIZZLE_IDENTITY || s == self;
    };
    return id(m.r, VK_COMPONENT_SWIZZLE_R) && id(m.g, VK_COMPONENT_SWIZZLE_G) &&
           id(m.b, VK_COMPONENT_SWIZZLE_B) && id(m.a, VK_COMPONENT_SWIZZLE_A);
}

// Appends N raw bytes to a cache key. Keys are compared byte by byte, so callers pass single
// fields or arrays without padding: stray padding would make equal states look different and miss
// the cache.
void put(std::string *key, const void *p, size_t n)
{
    key->append(static_cast<const char *>(p), n);
}

// Indexed by Direct3D's number: 5, source alpha, gives VK_BLEND_FACTOR_SRC_ALPHA. The places 0, 12
// and 13 belong to no Direct3D factor and hold ZERO as fillers; a number of 20 or more gets ZERO
// as well instead of reading past the table.
VkBlendFactor blend_factor(D3D11_BLEND b)
{
    static const VkBlendFactor map[20] = {
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_ONE,
        VK_BLEND_FACTOR_SRC_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
        VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
        VK_BLEND_FACTOR_DST_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_ZERO,
        VK_BLEND_FACTOR_CONSTANT_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
        VK_BLEND_FACTOR_SRC1_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
        VK_BLEND_FACTOR_SRC1_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
    };
    return b < 20 ? map[b] : VK_BLEND_FACTOR_ZERO;
}

// ADD is Direct3D's operation 1 and also the fallback, so a zeroed description still gives a valid
// Vulkan value.
VkBlendOp blend_op(D3D11_BLEND_OP op)
{
    switch (op) {
    case 2:
        return VK_BLEND_OP_SUBTRACT;
    case 3:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 4:
        return VK_BLEND_OP_MIN;
    case 5:
        return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

// Returns false so that a caller can report and give up in one statement, "return refuse(...)".
bool refuse(const char *why)
{
    fprintf(stderr, "d3d11: draw or dispatch skipped: %s\n", why);
    return false;
}

// The bits of a sample mask that name samples of a target of SAMPLES.
uint32_t sample_bits(uint32_t samples)
{
    // 4 samples give 0xf. A count of 32 is answered apart, since shifting a 32-bit value by 32 is
    // undefined in C++.
    return samples >= 32 ? 0xffffffffu : (1u << samples) - 1;
}

// The sample count of the draw's first colour target, else of its depth
// target; 1 without either.
uint32_t samples_of(const DrawCall &c)
{
    // draw() holds the targets against this count and pipeline_for rasterizes with it, so both
    // take it from here.
    for (const DrawTarget &t : c.targets) {
        if (t.texture) {
            return t.texture->desc().samples;
        }
    }
    return c.depth.texture ? c.depth.texture->desc().samples : 1;
}

// Alpha to coverage reads the alpha the pixel shader writes to target 0;
// without one there is nothing to read.
bool coverage_from_alpha(const DrawCall &c)
{
    if (!c.blend.AlphaToCoverageEnable || !c.ps || !c.targets[0].texture) {
        return false;
    }
    // Mask bit 8 is the fourth component, alpha: an output of red, green and blue alone (mask 7)
    // does not count.
    for (const DxbcSignatureElement &o : c.ps->program.outputs) {
        if (o.register_index == 0 && o.system_value == 0 && (o.mask & 8)) {
            return true;
        }
    }
    return false;
}

// The image view type of a declared texture kind.
VkImageViewType view_type_of(uint8_t kind)
{
    // Multisampling is not part of a Vulkan view type, so kind 9 shares the view of kind 8, and
    // kind 4 ends in the plain 2D view at the bottom.
    switch (kind) {
    case 2:
        return VK_IMAGE_VIEW_TYPE_1D;
    case 5:
        return VK_IMAGE_VIEW_TYPE_3D;
    case 6:
        return VK_IMAGE_VIEW_TYPE_CUBE;
    case 7:
        return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    case 8:
    case 9:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 10:
        return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    }
    return VK_IMAGE_VIEW_TYPE_2D;
}

// Mode 3 and numbers not listed end in CLAMP_TO_EDGE. Mode 5 needs a device feature, which
// sampler_for has checked before it asks here.
VkSamplerAddressMode address_of(D3D11_TEXTURE_ADDRESS_MODE m)
{
    switch (m) {
    case 1:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 4:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 5: // mirrored once about zero, then clamped
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    }
    return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

// Direct3D's logic ops (CLEAR, SET, COPY, COPY_INVERTED, NOOP, INVERT,
// AND, NAND, OR, NOR, XOR, EQUIV, AND_REVERSE, AND_INVERTED, OR_REVERSE,
// OR_INVERTED) as Vulkan numbers them.
const VkLogicOp logic_ops[16] = {
    VK_LOGIC_OP_CLEAR,         VK_LOGIC_OP_SET,          VK_LOGIC_OP_COPY,
    VK_LOGIC_OP_COPY_INVERTED, VK_LOGIC_OP_NO_OP,        VK_LOGIC_OP_INVERT,
    VK_LOGIC_OP_AND,           VK_LOGIC_OP_NAND,         VK_LOGIC_OP_OR,
    VK_LOGIC_OP_NOR,           VK_LOGIC_OP_XOR,          VK_LOGIC_OP_EQUIVALENT,
    VK_LOGIC_OP_AND_REVERSE,   VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,
    VK_LOGIC_OP_OR_INVERTED};

// The state of a sampler slot with nothing bound.
const D3D11_SAMPLER_DESC default_sampler = {
    0x15, 3, 3, 3, 0, 1, 1, {1, 1, 1, 1}, -3.402823466e+38f, 3.402823466e+38f};

// pool_left_ counts down from this number. A count still equal to it marks a pool nothing was
// taken from yet, which is how allocate_set knows when to stop trying.
constexpr uint32_t sets_per_pool = 64;

} // namespace

// Prepares a call whose targets have colour formats without alpha: red, green and blue in place,
// alpha read as one. Vulkan draws to the stored channels without that swizzle, and the alpha
// stored there need not be one, so blend factors that would read it are replaced by constants.
// This has to run before draw(), which refuses a swizzled target that is not marked here.
void fill_alpha_of_x_targets(DrawCall *c)
{
    auto same = [](VkComponentSwizzle x, VkComponentSwizzle self) {
        return x == VK_COMPONENT_SWIZZLE_IDENTITY || x == self;
    };
    bool filled[8] = {}, any = false;
    for (uint32_t i = 0; i < 8; i++) {
        DrawTarget &t = c->targets[i];
        if (!t.texture) {
            continue;
        }
        const VkComponentMapping &m = t.texture->view_format(t.view)->swizzle;
        filled[i] = same(m.r, VK_COMPONENT_SWIZZLE_R) && same(m.g, VK_COMPONENT_SWIZZLE_G) &&
                    same(m.b, VK_COMPONENT_SWIZZLE_B) && m.a == VK_COMPONENT_SWIZZLE_ONE;
        // Lets the target pass draw()'s swizzle check.
        t.write_unswizzled |= filled[i];
        any |= filled[i];
    }
    if (!any) {
        return;
    }
    D3D11_BLEND_DESC1 &b = c->blend;
    // With one state shared by the targets, a factor changed for one would change for a neighbour
    // that has real alpha. So the first state is copied to the other seven before factors are
    // edited one target at a time.
    if (!b.IndependentBlendEnable) {
        std::fill(b.RenderTarget + 1, b.RenderTarget + 8, b.RenderTarget[0]);
        b.IndependentBlendEnable = TRUE;
    }
    for (uint32_t i = 0; i < 8; i++) {
        if (!filled[i]) {
            continue;
        }
        D3D11_RENDER_TARGET_BLEND_DESC1 &t = b.RenderTarget[i];
        // Destination alpha reads as 1, so DEST_ALPHA is 1 and INV_DEST_ALPHA is 1 - 1 = 0. Source
        // * DEST_ALPHA + target * INV_DEST_ALPHA thus becomes source * 1 + target * 0.
        for (D3D11_BLEND *f : {&t.SrcBlend, &t.DestBlend, &t.SrcBlendAlpha, &t.DestBlendAlpha}) {
            if (*f == D3D11_BLEND_DEST_ALPHA) {
                *f = D3D11_BLEND_ONE;
            } else if (*f == D3D11_BLEND_INV_DEST_ALPHA) {
                *f = D3D11_BLEND_ZERO;
            }
        }
    }
}

// destroy() waits for the device itself, but with an empty cache it does not run, so idle() is
// called once more before the pools, samplers and layouts go: a batch still running may use them.
PipelineCache::~PipelineCache()
{
    for (auto &[k, e] : entries_) {
        destroy(e);
    }
    core_->idle();
    // The descriptor sets need no freeing of their own; they go with the pool they were taken
    // from.
    if (pool_) {
        vkDestroyDescriptorPool(core_->device, pool_, nullptr);
    }
    for (const Pool &p : used_pools_) {
        vkDestroyDescriptorPool(core_->device, p.pool, nullptr);
    }
    for (const Pool &p : free_pools_) {
        vkDestroyDescriptorPool(core_->device, p.pool, nullptr);
    }
    for (auto &[k, sampler] : samplers_) {
        vkDestroySampler(core_->device, sampler, nullptr);
    }
    for (auto &[k, l] : layouts_) {
        vkDestroyPipelineLayout(core_->device, l, nullptr);
    }
    for (auto &[k, l] : set_layouts_) {
        vkDestroyDescriptorSetLayout(core_->device, l, nullptr);
    }
    if (no_target_.buffer) {
        core_->destroy_host_buffer(&no_target_);
    }
    if (stream_pool_) {
        vkDestroyQueryPool(core_->device, stream_pool_, nullptr);
    }
}

// Builds the layout of one stage's descriptor set from what the shader declares, or finds an equal
// one made before. A null shader gives an empty layout, which keeps the set numbers of the later
// stages in place. write_stage writes the same bindings with the same types, so a change to one
// needs the same change in the other.
VkDescriptorSetLayout PipelineCache::set_layout_for(const CompiledShader *shader,
                                                    VkShaderStageFlags stage)
{
    std::vector<VkDescriptorSetLayoutBinding> b;
    if (shader) {
        const DxbcProgram &p = shader->program;
        auto add = [&](uint32_t binding, VkDescriptorType type) {
            b.push_back({binding, type, 1, stage, nullptr});
        };
        for (uint32_t i = 0; i < shader_constant_buffer_slots; i++) {
            if (p.constant_buffers >> i & 1) {
                add(binding_of_constant_buffer(i), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
            }
        }
        for (uint32_t i = 0; i < shader_resource_slots; i++) {
            uint8_t k = p.resource_kinds[i];
            if (k) {
                // The declared kind decides both the binding number and the descriptor type, so a
                // buffer and an image in the same slot are different bindings.
                add(dxbc_kind_is_buffer(k) ? binding_of_buffer_resource(i) : binding_of_resource(i),
                    dxbc_kind_is_buffer(k) ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                           : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
            }
        }
        for (uint32_t i = 0; i < shader_sampler_slots; i++) {
            if (p.samplers >> i & 1) {
                add(binding_of_sampler(i), VK_DESCRIPTOR_TYPE_SAMPLER);
            }
        }
        for (uint32_t i = 0; i < shader_uav_slots; i++) {
            uint8_t k = p.uav_kinds[i];
            if (k) {
                add(dxbc_kind_is_buffer(k) ? binding_of_buffer_uav(i) : binding_of_uav(i),
                    dxbc_kind_is_buffer(k) ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                           : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
            }
            // A counter is a binding of its own beside the view it belongs to, reached by the
            // shader as a texel buffer.
            if (p.uav_counters >> i & 1) {
                add(binding_of_uav_counter(i), VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER);
            }
        }
    }
    // Stage, binding numbers and types tell layouts apart; the descriptor count is 1 throughout
    // and can be left out. Shaders that declare alike share a layout, and through it a pipeline
    // layout.
    std::string key;
    put(&key, &stage, sizeof(stage));
    for (const VkDescriptorSetLayoutBinding &x : b) {
        put(&key, &x.binding, sizeof(x.binding));
        put(&key, &x.descriptorType, sizeof(x.descriptorType));
    }
    auto it = set_layouts_.find(key);
    if (it != set_layouts_.end()) {
        return it->second;
    }
    VkDescriptorSetLayoutCreateInfo li = vk_struct<VkDescriptorSetLayoutCreateInfo>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = uint32_t(b.size());
    li.pBindings = b.data();
    VkDescriptorSetLayout l;
    if (vkCreateDescriptorSetLayout(core_->device, &li, nullptr, &l) != VK_SUCCESS) {
        // The failure is not cached, so a later draw tries again. layout_for passes the null on as
        // a failure of its own.
        return VK_NULL_HANDLE;
    }
    set_layouts_.emplace(key, l);
    return l;
}

// The key is made of the set-layout handles themselves. That works because a set layout lives
// until the destructor, so its handle cannot come to mean another layout in the meantime.
VkPipelineLayout PipelineCache::layout_for(const VkDescriptorSetLayout *sets, uint32_t n)
{
    std::string key;
    put(&key, sets, n * sizeof(*sets));
    auto it = layouts_.find(key);
    if (it != layouts_.end()) {
        return it->second;
    }
    // A null handle can wait until after the search: an array holding one is never stored, so it
    // finds nothing.
    for (uint32_t i = 0; i < n; i++) {
        if (!sets[i]) {
            return VK_NULL_HANDLE;
        }
    }
    VkPipelineLayoutCreateInfo li =
        vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    li.setLayoutCount = n;
    li.pSetLayouts = sets;
    VkPipelineLayout l;
    if (vkCreatePipelineLayout(core_->device, &li, nullptr, &l) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    layouts_.emplace(key, l);
    return l;
}

// Counts descriptors by the limit they are held against. Texel buffers are counted with the
// images: resources as sampled, writable views and their counters as storage. Two writable views,
// one of them with a counter, make a storage count of 3.
PipelineCache::DescriptorCounts PipelineCache::counts_of(const CompiledShader *shader)
{
    DescriptorCounts n;
    if (!shader) {
        return n;
    }
    const DxbcProgram &p = shader->program;
    for (uint8_t k : p.resource_kinds) {
        n.sampled += k != 0;
    }
    for (uint8_t k : p.uav_kinds) {
        n.storage += k != 0;
    }
    n.storage += __builtin_popcountll(p.uav_counters);
    n.constants = __builtin_popcount(p.constant_buffers);
    n.samplers = __builtin_popcount(p.samplers);
    return n;
}

// Holds one stage against the per-stage limits. The sum is tested too, as maxPerStageResources can
// be lower than the single limits added up.
bool PipelineCache::within_limits(const CompiledShader *shader)
{
    const DescriptorCounts n = counts_of(shader);
    const VkPhysicalDeviceLimits &l = core_->properties.limits;
    return n.constants <= l.maxPerStageDescriptorUniformBuffers &&
           n.sampled <= l.maxPerStageDescriptorSampledImages &&
           n.samplers <= l.maxPerStageDescriptorSamplers &&
           n.storage <= l.maxPerStageDescriptorStorageImages &&
           n.constants + n.sampled + n.samplers + n.storage <= l.maxPerStageResources;
}

// Vulkan's maxDescriptorSet limits count over the whole pipeline layout and not one set, so stages
// that pass within_limits one by one can still fail together here.
bool PipelineCache::within_set_limits(std::initializer_list<const CompiledShader *> shaders)
{
    DescriptorCounts t;
    for (const CompiledShader *s : shaders) {
        DescriptorCounts n = counts_of(s);
        t.constants += n.constants;
        t.sampled += n.sampled;
        t.samplers += n.samplers;
        t.storage += n.storage;
    }
    const VkPhysicalDeviceLimits &l = core_->properties.limits;
    return t.constants <= l.maxDescriptorSetUniformBuffers &&
           t.sampled <= l.maxDescriptorSetSampledImages &&
           t.samplers <= l.maxDescriptorSetSamplers && t.storage <= l.maxDescriptorSetStorageImages;
}

// Hands out one set from the current pool. Sets are not freed singly: a pool that is used up is
// put aside with a serial and reset as a whole once the batch of that serial has completed.
VkDescriptorSet PipelineCache::allocate_set(VkDescriptorSetLayout layout)
{
    if (!pool_ || pool_left_ == 0) {
        if (pool_) {
            // No more sets come from this pool, so the batch being recorded is the last that can
            // use one of them.
            used_pools_.push_back({pool_, core_->recording_serial()});
            pool_ = VK_NULL_HANDLE;
        }
        // Pools whose batches have finished are reset and used again.
        uint64_t done = core_->completed_serial();
        // The index moves on only when nothing was erased, because erase() brings the next pool to
        // position i.
        for (size_t i = 0; i < used_pools_.size();) {
            if (used_pools_[i].serial <= done) {
                // A reset makes the sets taken from the pool invalid, hence the wait for its
                // serial.
                vkResetDescriptorPool(core_->device, used_pools_[i].pool, 0);
                free_pools_.push_back(used_pools_[i]);
                used_pools_.erase(used_pools_.begin() + i);
            } else {
                i++;
            }
        }
        if (!free_pools_.empty()) {
            pool_ = free_pools_.back().pool;
            free_pools_.pop_back();
        } else {
            // Room for typical sets; a pool that runs out of one kind
            // is set aside as a full one is.
            VkDescriptorPoolSize sizes[6] = {
                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, sets_per_pool * shader_constant_buffer_slots},
                {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sets_per_pool * 16},
                {VK_DESCRIPTOR_TYPE_SAMPLER, sets_per_pool * shader_sampler_slots},
                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, sets_per_pool * 8},
                {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, sets_per_pool * 8},
                {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, sets_per_pool * 8}};
            VkDescriptorPoolCreateInfo pi = vk_struct<VkDescriptorPoolCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
            pi.maxSets = sets_per_pool;
            pi.poolSizeCount = 6;
            pi.pPoolSizes = sizes;
            if (vkCreateDescriptorPool(core_->device, &pi, nullptr, &pool_) != VK_SUCCESS) {
                pool_ = VK_NULL_HANDLE;
                return VK_NULL_HANDLE;
            }
        }
        pool_left_ = sets_per_pool;
    }
    VkDescriptorSetAllocateInfo ai =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set;
    if (vkAllocateDescriptorSets(core_->device, &ai, &set) != VK_SUCCESS) {
        // Out of room in this pool: once more from a fresh one.
        if (pool_left_ == sets_per_pool) {
            // Nothing had been taken from this pool, so a fresh one would fail in the same way and
            // the call would repeat without end.
            return VK_NULL_HANDLE;
        }
        // Zero makes the second call put this pool aside and take another, even though it has sets
        // left in number.
        pool_left_ = 0;
        return allocate_set(layout);
    }
    pool_left_--;
    return set;
}

void PipelineCache::destroy(Entry &e)
{
    // The pipeline may be in a batch still running.
    core_->idle();
    // Frees the Vulkan objects only; taking the entry out of entries_ and ages_ is left to the
    // caller. Because of the wait above, dropping a pipeline from a full cache stalls until the
    // device has caught up.
    vkDestroyPipeline(core_->device, e.pipeline, nullptr);
    for (VkShaderModule m : e.modules) {
        if (m) {
            vkDestroyShaderModule(core_->device, m, nullptr);
        }
    }
}

// A hit moves the key to the front of ages_, so the back is the key unused for longest, the one
// insert() drops. The entry remembers its place as an iterator, which has to be renewed because
// the old element is erased.
VkPipeline PipelineCache::lookup(const std::string &key)
{
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        return VK_NULL_HANDLE;
    }
    ages_.erase(it->second.age);
    ages_.push_front(key);
    it->second.age = ages_.begin();
    return it->second.pipeline;
}

// Takes over the pipeline and modules of E. KEY must not be in the cache yet; the callers have
// looked it up first. ages_ and entries_ must hold the same keys, since the entry named by
// ages_.back() is used without a test.
VkPipeline PipelineCache::insert(const std::string &key, Entry e)
{
    // Counts pipelines built, not pipelines held: one that was dropped and built again counts
    // twice.
    created_++;
    if (entries_.size() >= capacity_) {
        auto old = entries_.find(ages_.back());
        destroy(old->second);
        entries_.erase(old);
        ages_.pop_back();
    }
    ages_.push_front(key);
    e.age = ages_.begin();
    entries_.emplace(key, e);
    return e.pipeline;
}

// The records a descriptor update points to, alive until it is made, and
// the views made for it.
struct PipelineCache::StageWrites {
    // The Vulkan writes hold pointers into these arrays, so they have a fixed size: a vector that
    // grew would move its elements away from under the pointers. For the same reason a StageWrites
    // must stay in place until vkUpdateDescriptorSets has run.
    VkDescriptorBufferInfo buffers[shader_constant_buffer_slots];
    VkDescriptorImageInfo images[shader_resource_slots + shader_sampler_slots + shader_uav_slots];
    // Room for the largest case: one view for a resource slot, and for a writable slot one view
    // and one counter.
    VkBufferView texels[shader_resource_slots + 2 * shader_uav_slots];
    uint32_t image_count = 0, texel_count = 0;
    std::vector<VkWriteDescriptorSet> writes;
    // These views have no other owner until retire() is given them, after a success as after a
    // failure; otherwise they leak.
    std::vector<VkImageView> image_views;
    std::vector<VkBufferView> buffer_views;
};

// Turns the writes into records without pointers, which draw() compares with those of the sets
// bound last. The writes themselves cannot be compared, since they point into a StageWrites that
// is new for each draw.
void PipelineCache::bound_writes_of(const StageWrites &w, std::vector<BoundWrite> *out)
{
    out->resize(w.writes.size());
    for (size_t i = 0; i < w.writes.size(); i++) {
        const VkWriteDescriptorSet &x = w.writes[i];
        BoundWrite &b = (*out)[i];
        memset(&b, 0, sizeof b); // compared as bytes
        b.binding = x.dstBinding;
        b.type = uint32_t(x.descriptorType);
        if (x.pBufferInfo) {
            b.buffer = *x.pBufferInfo;
        }
        if (x.pImageInfo) {
            // Member by member, because copying the whole structure could bring along its padding
            // and spoil the comparison.
            b.image.sampler = x.pImageInfo->sampler;
            b.image.imageView = x.pImageInfo->imageView;
            b.image.imageLayout = x.pImageInfo->imageLayout;
        }
        if (x.pTexelBufferView) {
            b.texel = *x.pTexelBufferView;
        }
    }
}

// Returns a sampler that the cache keeps until the destructor, or null when the device cannot make
// it; a null DESC stands for the default state. bindings_usable calls this before anything is
// recorded, so the later call from write_stage finds the sampler already made.
VkSampler PipelineCache::sampler_for(const D3D11_SAMPLER_DESC *desc)
{
    const D3D11_SAMPLER_DESC &d = desc ? *desc : default_sampler;
    // Field by field: the description's padding is not part of the state.
    const uint32_t key_fields[] = {d.Filter,   d.AddressU,      d.AddressV,
                                   d.AddressW, d.MaxAnisotropy, d.ComparisonFunc};
    std::string key;
    put(&key, key_fields, sizeof(key_fields));
    put(&key, &d.MipLODBias, sizeof(float));
    put(&key, d.BorderColor, sizeof(d.BorderColor));
    put(&key, &d.MinLOD, sizeof(float));
    put(&key, &d.MaxLOD, sizeof(float));
    auto it = samplers_.find(key);
    if (it != samplers_.end()) {
        return it->second;
    }
    // Mirror-once addressing needs a device feature; without it such a
    // sampler is refused rather than sampled another way.
    if ((d.AddressU == 5 || d.AddressV == 5 || d.AddressW == 5) && !core_->mirror_clamp_to_edge) {
        return VK_NULL_HANDLE;
    }
    VkSamplerCreateInfo si = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    // The filter's bits: mip linear (1), magnification linear (4),
    // minification linear (0x10), anisotropic (0x40), comparison (0x80).
    si.mipmapMode = d.Filter & 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // A filter of 0x15 is 0x10 + 4 + 1: linear for minification, magnification and between mips.
    si.magFilter = d.Filter & 4 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = d.Filter & 0x10 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    if (d.Filter & 0x40) {
        // Anisotropic filtering counts as linear whatever the lower bits say. On a device without
        // the feature, plain linear filtering is what remains.
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        si.anisotropyEnable = core_->features.samplerAnisotropy;
        // Vulkan takes nothing below 1 or above the device's limit: a value of 0 becomes 1, and 16
        // on a device with a limit of 8 becomes 8.
        si.maxAnisotropy = std::clamp<float>(float(d.MaxAnisotropy), 1.0f,
                                             core_->properties.limits.maxSamplerAnisotropy);
    }
    si.compareEnable = (d.Filter & 0x80) != 0;
    // Direct3D numbers comparisons from 1 and Vulkan from 0: LESS_EQUAL is 4 there and 3 here.
    // Without the comparison bit the field may be 0, from which 1 cannot be taken, so a fixed
    // value is used.
    si.compareOp = si.compareEnable ? VkCompareOp(d.ComparisonFunc - 1) : VK_COMPARE_OP_NEVER;
    si.addressModeU = address_of(d.AddressU);
    si.addressModeV = address_of(d.AddressV);
    si.addressModeW = address_of(d.AddressW);
    si.mipLodBias = std::clamp(d.MipLODBias, -core_->properties.limits.maxSamplerLodBias,
                               core_->properties.limits.maxSamplerLodBias);
    // Vulkan wants maxLod not below minLod. The default range of -3.4e38 to 3.4e38 becomes 0 to
    // 3.4e38, and a MaxLOD of -1 is raised to minLod.
    si.minLod = std::max(d.MinLOD, 0.0f);
    si.maxLod = std::max(d.MaxLOD, si.minLod);
    // The three colours Vulkan has built in, any other as a custom colour.
    const float *c = d.BorderColor;
    VkSamplerCustomBorderColorCreateInfoEXT border =
        vk_struct<VkSamplerCustomBorderColorCreateInfoEXT>(
            VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT);
    // A grey of 0.5 with alpha 1 matches none of the three and needs the custom colour; a device
    // without it has the sampler refused.
    if (c[0] == 0 && c[1] == 0 && c[2] == 0 && (c[3] == 0 || c[3] == 1)) {
        si.borderColor = c[3] == 0 ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK
                                   : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
        si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    } else if (core_->border_without_format) {
        si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        std::copy_n(c, 4, border.customBorderColor.float32);
        // The sampler is cached without regard to the views it is used with, so no format can be
        // named here. That is what border_without_format is asked for.
        border.format = VK_FORMAT_UNDEFINED;
        // vkCreateSampler reads BORDER through this pointer, which is why it is declared outside
        // the branch.
        si.pNext = &border;
    } else {
        return VK_NULL_HANDLE;
    }
    VkSampler sampler;
    if (vkCreateSampler(core_->device, &si, nullptr, &sampler) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    samplers_.emplace(key, sampler);
    return sampler;
}

// Gives the views to the core, to be freed when the batch being recorded is done. Commands of that
// batch may go on using them, those of a later batch may not.
void PipelineCache::retire(const StageWrites &w)
{
    for (VkImageView v : w.image_views) {
        // The view alone is given up; the image stays with its texture.
        core_->retire_image(VK_NULL_HANDLE, VK_NULL_HANDLE, v, core_->recording_serial());
    }
    for (VkBufferView v : w.buffer_views) {
        core_->retire_buffer_view(v, core_->recording_serial());
    }
}

// Whether a texture view can be made as the shader's declaration asks:
// the image made for that use (sampled or storage, multisampled or not,
// cube-compatible for cube kinds) and a layer count the kind allows.
bool PipelineCache::image_fits(const ViewBinding &v, bool storage)
{
    const TextureDesc &d = v.texture->desc();
    // Kinds 4 and 9 are the multisampled ones, and the match must hold both ways: a 4-sample
    // texture does not fit kind 3, nor a single-sample one kind 4.
    const bool multisampled = v.kind == 4 || v.kind == 9;
    if (d.host || (d.samples > 1) != multisampled || (storage && d.samples > 1)) {
        return false;
    }
    VkFormatFeatureFlags f = format_features(core_, v.texture->view_vk_format(v.view));
    if (!(f &
          (storage ? VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT : VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))) {
        return false;
    }
    if (v.kind == 6 || v.kind == 10) {
        // A cube has exactly six layers and a cube array a multiple of six: 12 layers fit kind 10,
        // given the device feature, but not kind 6.
        return d.cube && v.layers % 6 == 0 && (v.kind == 10 || v.layers == 6) &&
               (v.kind == 6 || core_->features.imageCubeArray);
    }
    // The kinds without arrays view one layer.
    return v.kind == 7 || v.kind == 8 || v.kind == 9 || v.kind == 5 || v.layers == 1;
}

// Whether a texel-buffer view of V is one the device makes: a format it
// reads (or stores) in buffers, an aligned offset and an element count
// within its limit.
bool PipelineCache::buffer_fits(const ViewBinding &v, bool storage)
{
    const VkPhysicalDeviceLimits &l = core_->properties.limits;
    // The order matters: a zero texel_bytes is caught before the division. With 4-byte texels and
    // a limit of 65536 elements, a view of 262144 bytes just fits and one of 262148 does not.
    if (v.format == VK_FORMAT_UNDEFINED || v.size == 0 || v.texel_bytes == 0 ||
        v.offset + v.size > v.buffer->size() || v.offset % l.minTexelBufferOffsetAlignment ||
        v.size / v.texel_bytes > l.maxTexelBufferElements) {
        return false;
    }
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(core_->physical, v.format, &p);
    return p.bufferFeatures & (storage ? VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT
                                       : VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT);
}

// Finds out before commands are recorded what would make a stage fail. Views that do not fit are
// no reason to refuse, as they are bound as null and read zeros; Vulkan has no null sampler to do
// the same with.
bool PipelineCache::bindings_usable(const CompiledShader *shader, const StageBindings &b)
{
    if (!shader) {
        return true;
    }
    if (!within_limits(shader)) {
        return refuse("a shader declaring more views than the device binds in one stage");
    }
    const DxbcProgram &p = shader->program;
    for (uint32_t i = 0; i < shader_sampler_slots; i++) {
        if ((p.samplers >> i & 1) && !sampler_for(b.samplers[i])) {
            return refuse("a sampler with mirror-once addressing or a border colour the device "
                          "cannot take");
        }
    }
    return true;
}

// Fills W with a write for every binding set_layout_for declares for this shader, bound or not, so
// that no descriptor stays unset. SET may be null: draw() passes none and fills in dstSet later.
// When the result is false, W may already hold views, which the caller must retire.
bool PipelineCache::write_stage(VkDescriptorSet set, const CompiledShader *shader,
                                const StageBindings &b, StageWrites *w)
{
    const uint64_t serial = core_->recording_serial();
    // The reference returned is good until the next write is added, so callers set their pointer
    // through it at once.
    auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet & {
        VkWriteDescriptorSet x =
            vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        x.dstSet = set;
        x.dstBinding = binding;
        x.descriptorCount = 1;
        x.descriptorType = type;
        w->writes.push_back(x);
        return w->writes.back();
    };
    if (!shader) {
        return true;
    }
    const DxbcProgram &p = shader->program;
    for (uint32_t i = 0; i < shader_constant_buffer_slots; i++) {
        if (!(p.constant_buffers >> i & 1)) {
            continue;
        }
        const ConstantBinding &k = b.constants[i];
        // storage() is asked at the time of the draw, so the descriptor names the memory the
        // buffer has now. A null buffer must come with offset 0 and VK_WHOLE_SIZE, the one form
        // Vulkan accepts.
        w->buffers[i] = k.buffer
                            ? VkDescriptorBufferInfo{k.buffer->storage().buffer, k.offset, k.size}
                            : VkDescriptorBufferInfo{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE};
        if (k.buffer) {
            // Notes the batch being recorded as the latest user of the buffer.
            k.buffer->last_use = serial;
        }
        write(binding_of_constant_buffer(i), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo =
            &w->buffers[i];
    }
    // A view of V as the shader declares KIND there; null when it does not
    // fit (the slot reads zeros, as an unbound one does).
    auto image_view = [&](const ViewBinding &v, uint8_t kind, bool storage) -> VkImageView {
        if (!v.texture || v.kind != kind || !image_fits(v, storage)) {
            return VK_NULL_HANDLE;
        }
        VkImageViewCreateInfo vi =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = v.texture->image();
        vi.viewType = view_type_of(kind);
        vi.format = v.texture->view_vk_format(v.view);
        // Vulkan wants the identity swizzle on storage views, so the format's own swizzle goes to
        // sampled views alone.
        if (!storage) {
            vi.components = v.texture->view_format(v.view)->swizzle;
        }
        VkImageAspectFlags aspects = format_aspects(v.texture->format(), vi.format);
        // Depth formats are read through their depth.
        if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
            aspects = VK_IMAGE_ASPECT_DEPTH_BIT;
        } else if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
            aspects = VK_IMAGE_ASPECT_STENCIL_BIT;
        }
        // A 3D texture is viewed whole: its slices are not layers.
        bool is3d = v.texture->desc().kind == TextureKind::tex3d;
        vi.subresourceRange = {aspects, v.level, v.levels, is3d ? 0 : v.layer, is3d ? 1 : v.layers};
        VkImageViewUsageCreateInfo usage;
        vk_view_usage(&vi, &usage, v.texture->vk_format(),
                      storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
        VkImageView view;
        if (vkCreateImageView(core_->device, &vi, nullptr, &view) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        w->image_views.push_back(view);
        v.texture->use();
        return view;
    };
    auto buffer_view = [&](const ViewBinding &v, uint8_t kind, bool storage) -> VkBufferView {
        if (!v.buffer || v.kind != kind || !buffer_fits(v, storage)) {
            return VK_NULL_HANDLE;
        }
        VkBufferViewCreateInfo bi =
            vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
        bi.buffer = v.buffer->storage().buffer;
        bi.format = v.format;
        bi.offset = v.offset;
        bi.range = v.size;
        VkBufferView view;
        if (vkCreateBufferView(core_->device, &bi, nullptr, &view) != VK_SUCCESS) {
            return VK_NULL_HANDLE;
        }
        w->buffer_views.push_back(view);
        v.buffer->last_use = serial;
        return view;
    };
    // Serves resources and writable views alike; the two functions passed in give the binding
    // numbers, and they must be those set_layout_for used. The descriptor goes into W's arrays
    // first, then a write is made that points to it.
    auto views = [&](const ViewBinding *slots, const uint8_t *kinds, uint32_t count, bool storage,
                     uint32_t (*image_binding)(uint32_t), uint32_t (*buffer_binding)(uint32_t)) {
        for (uint32_t i = 0; i < count; i++) {
            if (!kinds[i]) {
                continue;
            }
            if (dxbc_kind_is_buffer(kinds[i])) {
                VkBufferView &t = w->texels[w->texel_count++];
                t = buffer_view(slots[i], kinds[i], storage);
                write(buffer_binding(i), storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                                 : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
                    .pTexelBufferView = &t;
            } else {
                VkDescriptorImageInfo &ii = w->images[w->image_count++];
                // begin_rendering uses the same layout for its attachments, so an image needs no
                // layout change between being drawn to and being read.
                ii = {VK_NULL_HANDLE, image_view(slots[i], kinds[i], storage),
                      VK_IMAGE_LAYOUT_GENERAL};
                write(image_binding(i),
                      storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
                    .pImageInfo = &ii;
            }
        }
    };
    views(b.resources, p.resource_kinds, shader_resource_slots, false, binding_of_resource,
          binding_of_buffer_resource);
    views(b.uavs, p.uav_kinds, shader_uav_slots, true, binding_of_uav, binding_of_buffer_uav);
    // Counters: a view without one counts in nothing.
    for (uint32_t i = 0; i < shader_uav_slots; i++) {
        if (!(p.uav_counters >> i & 1)) {
            continue;
        }
        VkBufferView &t = w->texels[w->texel_count++];
        t = VK_NULL_HANDLE;
        // A counter is used with a structured view only; with another kind the pointer is passed
        // over and the null view is written.
        if (UavCounter *c = b.uavs[i].kind == dxbc_kind_structured ? b.uavs[i].counter : nullptr) {
            VkBufferViewCreateInfo bi =
                vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
            bi.buffer = c->storage.buffer;
            bi.format = VK_FORMAT_R32_UINT;
            // The counter is a single 32-bit value.
            bi.range = 4;
            if (vkCreateBufferView(core_->device, &bi, nullptr, &t) == VK_SUCCESS) {
                w->buffer_views.push_back(t);
                c->last_use = serial;
            } else {
                t = VK_NULL_HANDLE;
            }
        }
        write(binding_of_uav_counter(i), VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER).pTexelBufferView =
            &t;
    }
    for (uint32_t i = 0; i < shader_sampler_slots; i++) {
        if (p.samplers >> i & 1) {
            VkDescriptorImageInfo &ii = w->images[w->image_count++];
            ii = {sampler_for(b.samplers[i]), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            if (!ii.sampler) {
                return false;
            }
            write(binding_of_sampler(i), VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &ii;
        }
    }
    return true;
}

namespace
{

// The graphics stages in the order of their descriptor sets: a pipeline
// without tessellation has the first three sets only.
struct GraphicsStages {
    // The index is the descriptor set number: vertex 0, pixel 1, geometry 2, hull 3, domain 4.
    // graphics_stage_bits and the modules of a cache entry follow the same order, and the compiled
    // shaders name these set numbers, so the order can change only in all of them together.
    const CompiledShader *shader[5];
    const StageBindings *bind[5];
    // An absent pixel or geometry shader keeps its set, with an empty layout. Three sets stay
    // within the four that Vulkan guarantees; five are needed with tessellation, and draw() asks
    // the device about them.
    uint32_t count;
};
constexpr VkShaderStageFlagBits graphics_stage_bits[5] = {
    VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
    VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};

GraphicsStages graphics_stages(const DrawCall &c)
{
    // The result points into C and must not outlive it.
    return {{c.vs, c.ps, c.gs, c.hs, c.ds},
            {&c.vs_bind, &c.ps_bind, &c.gs_bind, &c.hs_bind, &c.ds_bind},
            c.hs || c.ds ? 5u : 3u};
}

// The registers SIG spans (its highest register + 1; 0 when empty).
uint32_t registers_of(const std::vector<DxbcSignatureElement> &sig)
{
    // Registers 0, 1 and 4 give 5. The bound of 32 also keeps an index of UINT32_MAX from wrapping
    // to 0 when 1 is added.
    uint32_t n = 0;
    for (const DxbcSignatureElement &e : sig) {
        if (e.register_index < 32) {
            n = std::max(n, e.register_index + 1);
        }
    }
    return n;
}

// Whether domain shader D reads the patch constants hull shader H writes
// where H writes them.  Each patch constant D reads must be one of H's: the
// same register, semantic and system value, the components D reads among
// those H declares.  The compiler places a stage's patch constants after
// its control points, and the factors a domain shader reads pass past its
// highest patch-constant register: so once D reads a patch constant, both
// must span the same control-point registers, and once it reads a factor,
// the same patch-constant registers too.  Anything else would read other
// values than those written.
bool patch_constants_link(const DxbcProgram &h, const DxbcProgram &d)
{
    bool reads = false;
    for (const DxbcSignatureElement &e : d.patch_constants) {
        if (!e.rw_mask) {
            continue; // declared but never read: no value to get wrong
        }
        reads = true;
        // The last test passes when D reads no component that H leaves out. Reading mask 3 of a
        // declared 15 gives 3 & ~15 = 0 and fits; reading 15 of a declared 7 leaves 8 and does
        // not.
        const bool found = std::any_of(
            h.patch_constants.begin(), h.patch_constants.end(), [&](const DxbcSignatureElement &o) {
                return o.register_index == e.register_index &&
                       o.semantic_index == e.semantic_index && o.system_value == e.system_value &&
                       !strcasecmp(o.name, e.name) && !(e.rw_mask & ~o.mask);
            });
        if (!found) {
            return false;
        }
    }
    // When D reads no patch constant, the register spans need not agree.
    return !reads || (registers_of(h.outputs) == registers_of(d.inputs) &&
                      (!d.tess_factors_read ||
                       registers_of(h.patch_constants) == registers_of(d.patch_constants)));
}

} // namespace

// Fills the first three or five entries and leaves the rest untouched, so readers must go by the
// stage count. An entry is null when its layout could not be made.
void PipelineCache::set_layouts_for(const DrawCall &c, VkDescriptorSetLayout out[5])
{
    const GraphicsStages g = graphics_stages(c);
    for (uint32_t i = 0; i < g.count; i++) {
        out[i] = set_layout_for(g.shader[i], graphics_stage_bits[i]);
    }
}

// Finds the pipeline under KEY, or builds it from a call that draw() has checked. Whatever is read
// from C here must be in the key, directly or through a shader's id: a state left out would hand a
// later draw a pipeline built for another state. DISCARD and VIEWPORT_COUNT are in the key for the
// same reason.
VkPipeline PipelineCache::pipeline_for(const DrawCall &c, const std::string &key, bool discard,
                                       uint32_t viewport_count)
{
    if (VkPipeline known = lookup(key)) {
        return known;
    }
    const GraphicsStages g = graphics_stages(c);
    VkDescriptorSetLayout set_layouts[5];
    set_layouts_for(c, set_layouts);
    VkPipelineLayout layout = layout_for(set_layouts, g.count);
    if (!layout) {
        return VK_NULL_HANDLE;
    }
    Entry e;
    const CompiledShader *const *stages = g.shader;
    VkPipelineShaderStageCreateInfo si[5];
    uint32_t stage_count = 0;
    for (uint32_t i = 0; i < g.count; i++) {
        if (!stages[i]) {
            continue;
        }
        VkShaderModuleCreateInfo mi =
            vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        // spirv holds 32-bit words, while Vulkan counts the code in bytes.
        mi.codeSize = stages[i]->spirv.size() * 4;
        mi.pCode = stages[i]->spirv.data();
        if (vkCreateShaderModule(core_->device, &mi, nullptr, &e.modules[i]) != VK_SUCCESS) {
            destroy(e);
            return VK_NULL_HANDLE;
        }
        // SI is packed while the modules keep the stage index: with a vertex and a geometry shader
        // alone, si[0] and si[1] belong to stages 0 and 2.
        si[stage_count] = vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        si[stage_count].stage = graphics_stage_bits[i];
        si[stage_count].module = e.modules[i];
        si[stage_count].pName = "main";
        stage_count++;
    }
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputBindingDivisorDescriptionEXT> divisors;
    std::vector<VkVertexInputAttributeDescription> attributes;
    uint32_t slots_done = 0;
    for (const InputElement &el : *c.layout) {
        if (el.location == UINT32_MAX) {
            continue; // not read by the shader
        }
        // A vk_format that is set takes the place of the DXGI one. The table entry can be used
        // without a test because draw() refuses an element that has neither.
        const VkFormat vk =
            el.vk_format != VK_FORMAT_UNDEFINED ? el.vk_format : format_dxgi(el.format)->vk;
        attributes.push_back({el.location, el.slot, vk, el.offset});
        // Several elements may read one slot, but Vulkan wants a binding described once. The first
        // element's rate can speak for the slot, as draw() refuses mixed rates. slots_done has one
        // bit per slot, so slot numbers must stay below 32.
        if (!(slots_done >> el.slot & 1)) {
            slots_done |= 1u << el.slot;
            bindings.push_back(
                {el.slot, c.vertex[el.slot].stride,
                 el.per_instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
            // A step rate of N advances per-instance data every N
            // instances; 0 never advances it.
            if (el.per_instance && el.step_rate != 1) {
                // A divisor of 1 is what Vulkan does by itself. When no element needs another, the
                // divisor structure is left out of the chain.
                divisors.push_back({el.slot, el.step_rate});
            }
        }
    }
    VkPipelineVertexInputDivisorStateCreateInfoEXT div =
        vk_struct<VkPipelineVertexInputDivisorStateCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT);
    div.vertexBindingDivisorCount = uint32_t(divisors.size());
    div.pVertexBindingDivisors = divisors.data();
    VkPipelineVertexInputStateCreateInfo vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
        divisors.empty() ? nullptr : &div);
    vi.vertexBindingDescriptionCount = uint32_t(bindings.size());
    vi.pVertexBindingDescriptions = bindings.data();
    vi.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    vi.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    topology_of(c.topology, &ia.topology);
    // Patches of the topology's control points, in Direct3D's domain
    // (whose origin is the lower left corner).
    VkPipelineTessellationDomainOriginStateCreateInfo origin =
        vk_struct<VkPipelineTessellationDomainOriginStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO);
    origin.domainOrigin = VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT;
    VkPipelineTessellationStateCreateInfo ts = vk_struct<VkPipelineTessellationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, &origin);
    // Topology 35 gives 35 - 33 + 1 = 3 control points. For a topology below 33 the number has no
    // meaning, but then there is no hull shader either and the structure is not passed on.
    ts.patchControlPoints = c.topology - topology_patch_list_first + 1;
    VkPipelineViewportStateCreateInfo vp = vk_struct<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The viewports are set at the draw, but their number is fixed in the pipeline, so the number
    // is in the key and the rectangles are not.
    vp.viewportCount = viewport_count;
    vp.scissorCount = viewport_count;
    VkPipelineRasterizationStateCreateInfo rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    // Facing as Direct3D sees it on the target: the negative-height
    // viewport keeps the target's winding.
    const D3D11_RASTERIZER_DESC1 &r = c.raster;
    rs.polygonMode = r.FillMode == 2 ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    rs.cullMode = r.CullMode == 2   ? VK_CULL_MODE_FRONT_BIT
                  : r.CullMode == 3 ? VK_CULL_MODE_BACK_BIT
                                    : VK_CULL_MODE_NONE;
    rs.frontFace =
        r.FrontCounterClockwise ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Clamping depth is how Vulkan is told not to clip at the near and far planes. Without the
    // device feature primitives go on being clipped there.
    rs.depthClampEnable = !r.DepthClipEnable && core_->features.depthClamp;
    rs.depthBiasEnable = r.DepthBias != 0 || r.SlopeScaledDepthBias != 0;
    rs.depthBiasConstantFactor = float(r.DepthBias);
    rs.depthBiasClamp = r.DepthBiasClamp;
    rs.depthBiasSlopeFactor = r.SlopeScaledDepthBias;
    rs.lineWidth = 1;
    // Stream output without a rasterized stream, or with nothing to draw
    // to, rasterizes nothing.
    rs.rasterizerDiscardEnable = discard;
    VkPipelineRasterizationStateStreamCreateInfoEXT stream =
        vk_struct<VkPipelineRasterizationStateStreamCreateInfoEXT>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_STREAM_CREATE_INFO_EXT);
    // Vulkan rasterizes stream 0 unless told otherwise. For another stream, draw() has already
    // asked whether the device can select it.
    if (c.so && !discard && c.so->rasterized_stream != 0) {
        stream.rasterizationStream = c.so->rasterized_stream;
        rs.pNext = &stream;
    }
    VkPipelineMultisampleStateCreateInfo ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    // The targets' sample count (the draw checked they share one), the
    // blend state's sample mask and alpha to coverage.
    const uint32_t samples = samples_of(c);
    // Bits beyond the sample count are cut off here as in the key: with 4 samples, the masks
    // 0xffffffff and 0xf are the same state.
    const VkSampleMask sample_mask = c.sample_mask & sample_bits(samples);
    ms.rasterizationSamples = VkSampleCountFlagBits(samples);
    ms.pSampleMask = &sample_mask;
    ms.alphaToCoverageEnable = coverage_from_alpha(c);
    VkPipelineDepthStencilStateCreateInfo ds = vk_struct<VkPipelineDepthStencilStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags depth_aspects = 0;
    if (c.depth.texture) {
        // Comparison functions and stencil operations are numbered as
        // Vulkan's, one higher.
        const D3D11_DEPTH_STENCIL_DESC &d = c.depth_stencil;
        depth_format = c.depth.texture->vk_format();
        depth_aspects = format_aspects(c.depth.texture->format(), depth_format);
        // Both tests depend on what the format holds, so a stencil state on a format with depth
        // only has no effect. Vulkan writes depth only while the depth test is on, hence the write
        // flag builds on the test flag.
        ds.depthTestEnable = d.DepthEnable && (depth_aspects & VK_IMAGE_ASPECT_DEPTH_BIT);
        ds.depthWriteEnable = ds.depthTestEnable && d.DepthWriteMask && !c.depth_read_only;
        ds.depthCompareOp = VkCompareOp(d.DepthFunc - 1);
        ds.stencilTestEnable = d.StencilEnable && (depth_aspects & VK_IMAGE_ASPECT_STENCIL_BIT);
        // A read-only stencil keeps its test but gets a write mask of 0, so the operations change
        // nothing. The reference stays 0 here because it is set as dynamic state.
        auto face = [&](const D3D11_DEPTH_STENCILOP_DESC &f) {
            return VkStencilOpState{VkStencilOp(f.StencilFailOp - 1),
                                    VkStencilOp(f.StencilPassOp - 1),
                                    VkStencilOp(f.StencilDepthFailOp - 1),
                                    VkCompareOp(f.StencilFunc - 1),
                                    d.StencilReadMask,
                                    c.stencil_read_only ? 0u : d.StencilWriteMask,
                                    0};
        };
        // With stencil off the guest's fields may be 0, from which 1 cannot be taken; the faces
        // then stay as they were initialized.
        if (ds.stencilTestEnable) {
            ds.front = face(d.FrontFace);
            ds.back = face(d.BackFace);
        }
    }
    VkPipelineColorBlendAttachmentState blend[8] = {};
    VkFormat formats[8] = {};
    uint32_t targets = 0;
    // A target the pixel shader writes nothing to (or every target, without
    // a pixel shader) keeps what it holds; the device would leave it
    // undefined.
    uint32_t written = 0;
    // Outputs to targets 0 and 2 give binary 101, so target 1 gets a write mask of 0 further down.
    for (const DxbcSignatureElement &o :
         c.ps ? c.ps->program.outputs : std::vector<DxbcSignatureElement>()) {
        if (o.register_index < 8 && !strncasecmp(o.name, "SV_Target", 9)) {
            written |= 1u << o.register_index;
        }
    }
    for (uint32_t i = 0; i < 8; i++) {
        if (c.targets[i].texture) {
            // The highest bound target plus one: targets 0 and 2 make three attachments. The gap
            // keeps VK_FORMAT_UNDEFINED, which goes with the missing view that begin_rendering
            // leaves in the same place.
            targets = i + 1;
            formats[i] = c.targets[i].texture->view_vk_format(c.targets[i].view);
        }
        // Without independent blending every target takes the first's.
        const D3D11_RENDER_TARGET_BLEND_DESC1 &b =
            c.blend.RenderTarget[c.blend.IndependentBlendEnable ? i : 0];
        blend[i].blendEnable = b.BlendEnable;
        blend[i].srcColorBlendFactor = blend_factor(b.SrcBlend);
        blend[i].dstColorBlendFactor = blend_factor(b.DestBlend);
        blend[i].colorBlendOp = blend_op(b.BlendOp);
        blend[i].srcAlphaBlendFactor = blend_factor(b.SrcBlendAlpha);
        blend[i].dstAlphaBlendFactor = blend_factor(b.DestBlendAlpha);
        blend[i].alphaBlendOp = blend_op(b.BlendOpAlpha);
        blend[i].colorWriteMask = written >> i & 1 ? b.RenderTargetWriteMask & 0xf : 0;
    }
    VkPipelineColorBlendStateCreateInfo cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = targets;
    cb.pAttachments = blend;
    // One logic op for all targets (the state allows it on the first only,
    // without blending).
    if (c.blend.RenderTarget[0].LogicOpEnable) {
        cb.logicOpEnable = VK_TRUE;
        // The mask keeps the index inside the table of 16.
        cb.logicOp = logic_ops[c.blend.RenderTarget[0].LogicOp & 15];
    }
    const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                  VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                  VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dy = vk_struct<VkPipelineDynamicStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = 4;
    dy.pDynamicStates = dyn;
    // No render pass object is used, so these formats are what ties the pipeline to a rendering:
    // they must match the attachments begin_rendering opens.
    VkPipelineRenderingCreateInfo ri =
        vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    ri.colorAttachmentCount = targets;
    ri.pColorAttachmentFormats = formats;
    ri.depthAttachmentFormat =
        depth_aspects & VK_IMAGE_ASPECT_DEPTH_BIT ? depth_format : VK_FORMAT_UNDEFINED;
    ri.stencilAttachmentFormat =
        depth_aspects & VK_IMAGE_ASPECT_STENCIL_BIT ? depth_format : VK_FORMAT_UNDEFINED;
    VkGraphicsPipelineCreateInfo pi = vk_struct<VkGraphicsPipelineCreateInfo>(
        VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri);
    pi.stageCount = stage_count;
    pi.pStages = si;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pTessellationState = c.hs ? &ts : nullptr;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pDepthStencilState = &ds;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &dy;
    pi.layout = layout;
    if (vkCreateGraphicsPipelines(core_->device, VK_NULL_HANDLE, 1, &pi, nullptr, &e.pipeline) !=
        VK_SUCCESS) {
        e.pipeline = VK_NULL_HANDLE;
        // No wait is needed as in destroy(): the pipeline was not made, so no batch can be using
        // these modules.
        for (VkShaderModule m : e.modules) {
            if (m) {
                vkDestroyShaderModule(core_->device, m, nullptr);
            }
        }
        return VK_NULL_HANDLE;
    }
    return insert(key, e);
}

// Compiles the bound vertex or domain shader again with stream output added, and caches the result
// under both ids. Null means that the shader lacks an output the declaration reads, or that
// compiling failed; neither is remembered, so the next draw tries again. The pointer returned is
// good until the cache is emptied, which a later miss can do.
const CompiledShader *PipelineCache::streamed_shader(const CompiledShader *vs,
                                                     const CompiledShader *so_shader,
                                                     const StreamOutputDesc *so)
{
    const auto key = std::make_pair(vs->id, so_shader->id);
    auto it = streamed_.find(key);
    if (it != streamed_.end()) {
        return it->second.get();
    }
    // Each element streamed is an output the shader writes.
    for (const StreamOutputElement &e : so->elements) {
        if (e.semantic.empty()) {
            continue; // a gap
        }
        // Two components from component 1 on give ((1 << 2) - 1) << 1 = 6, and an output fits when
        // its mask has both of these bits.
        const uint8_t want = uint8_t(((1u << e.component_count) - 1) << e.start_component);
        bool found = false;
        for (const DxbcSignatureElement &o : vs->program.outputs) {
            found = found || (!strcasecmp(o.name, e.semantic.c_str()) &&
                              o.semantic_index == e.semantic_index && (o.mask & want) == want);
        }
        if (!found) {
            return nullptr;
        }
    }
    // The container as the guest gave it: its own size (checked when it
    // was made) inside the aligned copy.
    uint32_t size;
    memcpy(&size, reinterpret_cast<const uint8_t *>(vs->container.data()) + 24, 4);
    auto out = std::make_unique<CompiledShader>();
    if (!compile_shader(vs->container.data(), size, vs->program.stage, so, out.get()).ok()) {
        return nullptr;
    }
    if (streamed_.size() >= 64) {
        // Emptying the cache at once is possible because a streamed shader is used only within the
        // draw that asked for it, and a pipeline built from one no longer needs its code.
        streamed_.clear();
    }
    return (streamed_[key] = std::move(out)).get();
}

// Returns true when the draw was recorded or had nothing to draw, false when it was refused. Two
// special cases are first rewritten as a plainer call and passed to draw() again. The order of the
// checks matters: what pipeline_for and record_draw use without a test is tested here first.
bool PipelineCache::draw(const DrawCall &c)
{
    // A vertex shader that reads only system values (vertex and instance
    // ids) needs no input layout.
    static const std::vector<InputElement> no_elements;
    if (!c.layout && c.vs &&
        std::all_of(c.vs->program.inputs.begin(), c.vs->program.inputs.end(),
                    [](const DxbcSignatureElement &e) { return e.system_value != 0; })) {
        // C is const, so the change goes into a copy. The copy has a layout, which keeps the
        // second call from coming here again.
        auto pass = std::make_unique<DrawCall>(c);
        pass->layout = &no_elements;
        return draw(*pass);
    }
    VkPrimitiveTopology topology;
    if (!c.vs || !c.layout || !topology_of(c.topology, &topology)) {
        return refuse("no vertex shader, input layout or topology");
    }
    // A vertex or domain shader made the stream-output geometry shader:
    // the bound shader of that stage streams its own outputs, without a
    // geometry stage.
    if (c.so && c.gs &&
        (c.gs->program.stage == ShaderStage::vertex ||
         c.gs->program.stage == ShaderStage::domain)) {
        const bool domain = c.gs->program.stage == ShaderStage::domain;
        const CompiledShader *bound = domain ? c.ds : c.vs;
        const CompiledShader *streamed = bound && bound->program.stage == c.gs->program.stage
                                             ? streamed_shader(bound, c.gs, c.so)
                                             : nullptr;
        if (!streamed) {
            return refuse("a vertex or domain shader that does not write what stream output reads");
        }
        auto pass = std::make_unique<DrawCall>(c);
        (domain ? pass->ds : pass->vs) = streamed;
        // Without a geometry shader the second call passes this branch by. c.so stays set, so the
        // outputs of the new shader are captured.
        pass->gs = nullptr;
        return draw(*pass);
    }
    if (!bindings_usable(c.vs, c.vs_bind) || !bindings_usable(c.ps, c.ps_bind) ||
        !bindings_usable(c.gs, c.gs_bind) || !bindings_usable(c.hs, c.hs_bind) ||
        !bindings_usable(c.ds, c.ds_bind)) {
        return false;
    }
    // Tessellation: a hull and a domain shader of one patch, fed patches
    // of the hull shader's input control points.
    const bool patches =
        c.topology >= topology_patch_list_first && c.topology <= topology_patch_list_last;
    // One of the three is enough to enter, so that a hull shader alone, or patches with no shader
    // for them, is caught.
    if (c.hs || c.ds || patches) {
        if (!c.hs || !c.ds || !patches || c.hs->program.stage != ShaderStage::hull ||
            c.ds->program.stage != ShaderStage::domain) {
            return refuse("patches without both tessellation stages, or those stages without "
                          "patches");
        }
        // The five stages have a descriptor set each, and Vulkan guarantees only four.
        if (!core_->features.tessellationShader ||
            core_->properties.limits.maxBoundDescriptorSets < 5) {
            return refuse("tessellation without the device feature");
        }
        const DxbcProgram &h = c.hs->program, &d = c.ds->program;
        // Topology 36 feeds patches of 36 - 33 + 1 = 4 points, so the hull shader must take 4.
        // What it puts out must be the number the domain shader takes, in the same domain.
        if (h.input_control_points != c.topology - topology_patch_list_first + 1 ||
            h.output_control_points != d.input_control_points || h.tess_domain != d.tess_domain) {
            return refuse("a hull shader for other patches than the topology's or the domain "
                          "shader's");
        }
        if (!patch_constants_link(h, d)) {
            return refuse("a domain shader reading patch constants its hull shader does not "
                          "write there");
        }
    }
    if (!within_set_limits({c.vs, c.ps, c.gs, c.hs, c.ds})) {
        return refuse("shaders declaring more views together than the device binds");
    }
    // Clip and cull distances become the device's built-in arrays.
    const VkPhysicalDeviceLimits &limits = core_->properties.limits;
    for (const CompiledShader *s : {c.vs, c.gs, c.ds}) {
        // The two are tested singly and together: where the three limits are 8, 6 clip and 4 cull
        // distances pass by themselves, but their sum of 10 does not.
        const uint32_t clip = s ? s->program.clip_distances : 0,
                       cull = s ? s->program.cull_distances : 0;
        if ((clip && !core_->features.shaderClipDistance) ||
            (cull && !core_->features.shaderCullDistance) || clip > limits.maxClipDistances ||
            cull > limits.maxCullDistances ||
            clip + cull > limits.maxCombinedClipAndCullDistances) {
            return refuse("clip or cull distances beyond what the device offers");
        }
    }
    // A geometry shader takes the primitives of one family of topologies.
    if (c.gs && !core_->features.geometryShader) {
        return refuse("geometry shaders without the device feature");
    }
    if (c.so) {
        const VkPhysicalDeviceTransformFeedbackPropertiesEXT &x = core_->xfb_properties;
        // Stream 0 and no stream at all need nothing special from the device; selecting another
        // stream does.
        if (c.so->rasterized_stream != 0 &&
            c.so->rasterized_stream != D3D11_SO_NO_RASTERIZED_STREAM &&
            (!x.transformFeedbackRasterizationStreamSelect ||
             c.so->rasterized_stream >= x.maxTransformFeedbackStreams)) {
            return refuse("a rasterized stream the device cannot select");
        }
        for (const StreamOutputElement &e : c.so->elements) {
            if (e.stream >= x.maxTransformFeedbackStreams) {
                return refuse("stream output to a stream the device does not have");
            }
        }
        for (uint32_t i = 0; i < c.so->strides.size(); i++) {
            if (c.so->strides[i] > x.maxTransformFeedbackBufferDataStride) {
                return refuse("a stream-output stride above the device's limit");
            }
        }
    }
    if (c.draw_auto && !core_->xfb_properties.transformFeedbackDraw) {
        return refuse("DrawAuto without the device's byte-count draws");
    }
    if (c.gs) {
        // After tessellation, the tessellator's points, lines or triangles.
        static const uint8_t primitive_of[14] = {0, 1, 2, 2, 3, 3, 0, 0, 0, 0, 6, 6, 7, 7};
        static const uint8_t tessellated_primitive_of[5] = {0, 1, 2, 3, 3};
        // Topologies 4 and 5 both feed triangles (3), and 10 and 11 both feed lines with adjacency
        // (6). The size test comes before the lookup, as topology numbers can lie past the table.
        // A result of 0 is refused.
        const uint8_t fed = c.hs ? tessellated_primitive_of[c.hs->program.tess_output_primitive]
                            : c.topology < std::size(primitive_of) ? primitive_of[c.topology]
                                                                   : 0;
        if (!fed || fed != c.gs->program.gs_input_primitive) {
            return refuse("a geometry shader for another primitive than the topology's");
        }
    }
    // The first colour target sets the size, or the depth target when
    // there is none (a depth-only pass).
    const DrawTarget *sized = c.depth.texture ? &c.depth : nullptr;
    for (const DrawTarget &t : c.targets) {
        if (t.texture) {
            sized = &t;
            break;
        }
    }
    // A draw that streams still has work to do without a target or a rasterized stream, so it goes
    // on with rasterization off; the same draw without stream output is refused below.
    const bool discard =
        c.so && (c.so->rasterized_stream == D3D11_SO_NO_RASTERIZED_STREAM || !sized);
    if (!discard && (c.viewport_count == 0 || !sized)) {
        return refuse("no viewport, or neither a render target nor a depth target");
    }
    // DISCARD counts as 1 here. The commands that set viewports and scissors do not accept a count
    // of 0, so such a draw uses the 1 by 1 default in vp[0] and sc[0].
    const uint32_t viewport_count = std::max<uint32_t>(c.viewport_count, discard);
    uint32_t draw_count = c.vertex_count;
    if (c.indexed) {
        // Only the indices the buffer holds are drawn.
        if (!c.index_buffer || (c.index_bytes != 2 && c.index_bytes != 4) ||
            c.index_offset % c.index_bytes || c.index_offset >= c.index_buffer->size()) {
            return refuse("no index buffer, or an offset off its size or past its end");
        }
        // 100 bytes from offset 4 on, at 2 bytes an index, hold 48. A draw of 20 from index 40 is
        // cut to 8, and one starting at index 48 or later draws nothing.
        uint64_t held = (c.index_buffer->size() - c.index_offset) / c.index_bytes;
        draw_count = c.first_index >= held
                         ? 0
                         : uint32_t(std::min<uint64_t>(draw_count, held - c.first_index));
    }
    // DrawAuto learns its vertex count from the buffer's counter when it runs, so a draw_count of
    // 0 says nothing about it.
    if ((draw_count == 0 && !c.draw_auto) || c.instance_count == 0) {
        return true;
    }
    if (c.draw_auto && (!c.vertex[0].buffer || c.vertex[0].stride == 0)) {
        return true; // nothing streamed to draw from
    }
    // Without a target there is no size to take, and a streaming draw gets a render area of 1 by
    // 1.
    uint32_t width = sized ? sized->texture->width(sized->level) : 1;
    uint32_t height = sized ? sized->texture->height(sized->level) : 1;
    std::string key;
    // An absent stage puts in an id of 0, so the place of an id in the key tells its stage.
    for (const CompiledShader *shader : {c.vs, c.ps, c.gs, c.hs, c.ds}) {
        uint64_t id = shader ? shader->id : 0;
        put(&key, &id, sizeof(id));
    }
    put(&key, &c.topology, sizeof(c.topology));
    put(&key, &viewport_count, sizeof(viewport_count));
    put(&key, &discard, sizeof(discard));
    // Field by field: the descriptions' padding is not part of the state.
    const D3D11_RASTERIZER_DESC1 &r = c.raster;
    const uint32_t raster_key[] = {r.FillMode, r.CullMode, uint32_t(r.FrontCounterClockwise),
                                   uint32_t(r.DepthBias), uint32_t(r.DepthClipEnable)};
    put(&key, raster_key, sizeof(raster_key));
    put(&key, &r.DepthBiasClamp, sizeof(float));
    put(&key, &r.SlopeScaledDepthBias, sizeof(float));
    // Every target has the sample count of the one that sets the size.
    const uint32_t samples = samples_of(c);
    const uint32_t sample_key[] = {samples, c.sample_mask & sample_bits(samples),
                                   uint32_t(coverage_from_alpha(c))};
    put(&key, sample_key, sizeof(sample_key));
    if (c.depth.texture) {
        const D3D11_DEPTH_STENCIL_DESC &d = c.depth_stencil;
        const auto &f = d.FrontFace, &b = d.BackFace;
        // Depth state is in the key only when there is a depth target, as pipeline_for reads it
        // only then. Draws that differ just in unused depth state share a pipeline.
        const uint32_t depth_key[] = {uint32_t(c.depth.texture->vk_format()),
                                      uint32_t(c.depth_read_only),
                                      uint32_t(c.stencil_read_only),
                                      uint32_t(d.DepthEnable),
                                      d.DepthWriteMask,
                                      d.DepthFunc,
                                      uint32_t(d.StencilEnable),
                                      d.StencilReadMask,
                                      d.StencilWriteMask,
                                      f.StencilFailOp,
                                      f.StencilDepthFailOp,
                                      f.StencilPassOp,
                                      f.StencilFunc,
                                      b.StencilFailOp,
                                      b.StencilDepthFailOp,
                                      b.StencilPassOp,
                                      b.StencilFunc};
        put(&key, depth_key, sizeof(depth_key));
        // This has an effect when a colour target has set the size; a depth target on its own is
        // compared with itself.
        if (c.depth.texture->desc().kind != TextureKind::tex2d || c.depth.texture->desc().host ||
            c.depth.texture->desc().samples != samples ||
            c.depth.texture->width(c.depth.level) != width ||
            c.depth.texture->height(c.depth.level) != height) {
            return refuse("a depth target of another size, kind or sample count");
        }
    }
    for (uint32_t i = 0; i < 8; i++) {
        // The same choice as in pipeline_for, so that the key describes the state the pipeline is
        // really built with.
        const D3D11_RENDER_TARGET_BLEND_DESC1 &b =
            c.blend.RenderTarget[c.blend.IndependentBlendEnable ? i : 0];
        const uint32_t blend_key[] = {
            uint32_t(b.BlendEnable), b.SrcBlend,       b.DestBlend,    b.BlendOp,
            b.SrcBlendAlpha,         b.DestBlendAlpha, b.BlendOpAlpha, b.RenderTargetWriteMask};
        put(&key, blend_key, sizeof(blend_key));
    }
    if (c.blend.RenderTarget[0].LogicOpEnable) {
        if (!core_->features.logicOp) {
            return refuse("logic ops without the device feature");
        }
        const uint32_t logic_key[] = {1, c.blend.RenderTarget[0].LogicOp};
        put(&key, logic_key, sizeof(logic_key));
    }
    if (c.raster.FillMode == 2 && !core_->features.fillModeNonSolid) {
        return refuse("wireframe without the device feature");
    }
    for (const InputElement &el : *c.layout) {
        if (el.location == UINT32_MAX) {
            continue;
        }
        const FormatInfo *f = format_dxgi(el.format);
        // A format given as vk_format is checked with the device. One from the DXGI table must
        // need no swizzle, since a vertex fetch applies none.
        if (el.vk_format != VK_FORMAT_UNDEFINED) {
            VkFormatProperties p;
            vkGetPhysicalDeviceFormatProperties(core_->physical, el.vk_format, &p);
            if (!(p.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT)) {
                return refuse("a vertex format the device does not read");
            }
        } else if (!f || f->vk == VK_FORMAT_UNDEFINED || !identity(f->swizzle) ||
                   format_cpu_authoritative(f)) {
            return refuse("a vertex format Vulkan reads differently");
        }
        // Elements of one slot share its rate: a slot is one Vulkan binding.
        for (const InputElement &other : *c.layout) {
            if (other.location != UINT32_MAX && other.slot == el.slot &&
                (other.per_instance != el.per_instance || other.step_rate != el.step_rate)) {
                return refuse("elements of one slot with different step rates");
            }
        }
        // The code that binds the vertex buffers below relies on this and does not test again.
        if (!c.vertex[el.slot].buffer) {
            return refuse("an input slot without a buffer");
        }
        put(&key, &el.location, sizeof(el.location));
        put(&key, &el.format, sizeof(el.format));
        put(&key, &el.vk_format, sizeof(el.vk_format));
        put(&key, &el.slot, sizeof(el.slot));
        put(&key, &el.offset, sizeof(el.offset));
        put(&key, &el.per_instance, sizeof(el.per_instance));
        put(&key, &el.step_rate, sizeof(el.step_rate));
        // vkCmdBindVertexBuffers has no stride, so the stride is built into the pipeline and
        // another stride needs another one.
        put(&key, &c.vertex[el.slot].stride, sizeof(uint32_t));
    }
    for (const DrawTarget &t : c.targets) {
        if (!t.texture) {
            // Marks the gap, so that one format on target 0 and the same format on target 1 give
            // different keys.
            put(&key, "-", 1);
            continue;
        }
        if (t.texture->desc().kind != TextureKind::tex2d || t.texture->desc().host ||
            t.texture->desc().samples != samples ||
            (!t.write_unswizzled && !identity(t.texture->view_format(t.view)->swizzle)) ||
            t.texture->width(t.level) != width || t.texture->height(t.level) != height) {
            return refuse("targets of other sizes or sample counts, or swizzled targets");
        }
        VkFormat f = t.texture->view_vk_format(t.view);
        if (!(format_features(core_, f) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
            return refuse("a target view of a format the device does not draw to");
        }
        put(&key, &f, sizeof(f));
    }
    VkPipeline pipeline = pipeline_for(c, key, discard, viewport_count);
    if (!pipeline) {
        return refuse("pipeline creation failed");
    }

    // The bindings of all stages; an unbound slot reads zeros.
    const GraphicsStages g = graphics_stages(c);
    VkDescriptorSet sets[5];
    StageWrites w[5];
    VkDescriptorSetLayout set_layouts[5];
    // These calls find the layouts the pipeline was built with, since layouts stay cached until
    // the destructor.
    set_layouts_for(c, set_layouts);
    VkPipelineLayout layout = layout_for(set_layouts, g.count);
    // The writes first, their set once it is known whether the one bound
    // already holds them.
    for (uint32_t s = 0; s < g.count; s++) {
        if (!write_stage(VK_NULL_HANDLE, g.shader[s], *g.bind[s], &w[s])) {
            // The stage that failed is included, as it may have made views before its sampler
            // failed.
            for (uint32_t d = 0; d <= s; d++) {
                retire(w[d]);
            }
            return refuse("no descriptor set, or a sampler the device cannot make");
        }
    }

    // A draw that writes nothing but its targets goes on in the rendering
    // the last such draw to the same targets left open, unless it reads
    // one of them.  Anything else renders on its own, between barriers.
    RenderTargets targets;
    // Compared as a whole with the targets of the open rendering: image, format, level, layer and
    // size. The depth target has place 8, after the eight colour targets.
    targets.width = width;
    targets.height = height;
    for (uint32_t i = 0; i < 8; i++) {
        if (const DrawTarget &t = c.targets[i]; t.texture) {
            targets.images[i] = {t.texture->image(), t.texture->view_vk_format(t.view), t.level,
                                 t.layer};
        }
    }
    if (c.depth.texture) {
        targets.images[8] = {c.depth.texture->image(), c.depth.texture->vk_format(), c.depth.level,
                             c.depth.layer};
    }
    const bool contained = !c.so && !(c.vs->program.uavs | (c.ps ? c.ps->program.uavs : 0) |
                                      (c.gs ? c.gs->program.uavs : 0));
    // A null CB means that the draw has to begin a rendering: it is not contained, has other
    // targets, reads one of them, or the rendering remembered can no longer be had from the core.
    VkCommandBuffer cb = contained && targets == open_targets_ && !reads_targets(c)
                             ? core_->rendering(open_rendering_)
                             : VK_NULL_HANDLE;
    // Set with a rendering begun for a draw that streams.
    uint32_t measure = UINT32_MAX;
    // Being the same pipeline is not enough: what was bound holds for the rendering it was bound
    // in.
    const bool same_pipeline =
        cb && bound_rendering_ == open_rendering_ && pipeline == bound_pipeline_;
    // Zero until this draw is recorded. If a step below fails, the next draw binds everything
    // again instead of building on state that was only partly set.
    bound_rendering_ = 0;
    if (!cb && !begin_rendering(c, targets, &cb, &measure)) {
        for (uint32_t s = 0; s < g.count; s++) {
            retire(w[s]);
        }
        return refuse("no image view");
    }
    std::vector<BoundWrite> *now = pending_writes_;
    // The sets bound last are kept when pipeline, layout and set count are unchanged and the
    // writes of each stage are equal byte for byte. An empty stage is not passed to memcmp,
    // because data() of an empty vector may be null.
    bool same_sets = same_pipeline && layout == bound_layout_ && g.count == bound_sets_;
    for (uint32_t s = 0; s < g.count; s++) {
        bound_writes_of(w[s], &now[s]);
        same_sets = same_sets && now[s].size() == bound_writes_[s].size() &&
                    (now[s].empty() || !memcmp(now[s].data(), bound_writes_[s].data(),
                                               now[s].size() * sizeof(BoundWrite)));
    }
    if (!same_sets) {
        for (uint32_t s = 0; s < g.count; s++) {
            // New sets are taken instead of updating the bound ones, which commands already
            // recorded still refer to.
            sets[s] = allocate_set(set_layouts[s]);
            if (!sets[s]) {
                for (uint32_t d = 0; d < g.count; d++) {
                    retire(w[d]);
                }
                return refuse("no descriptor set, or a sampler the device cannot make");
            }
            for (VkWriteDescriptorSet &x : w[s].writes) {
                // The writes were made before there was a set, so its handle is put in now.
                x.dstSet = sets[s];
            }
            vkUpdateDescriptorSets(core_->device, uint32_t(w[s].writes.size()), w[s].writes.data(),
                                   0, nullptr);
        }
    }
    if (!same_pipeline) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    }
    if (!same_sets) {
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, g.count, sets, 0,
                                nullptr);
        for (uint32_t s = 0; s < 5; s++) {
            if (s < g.count) {
                // The swap lets both vectors keep their memory from draw to draw. What lands in
                // now[s] is old and gets overwritten before the next comparison.
                bound_writes_[s].swap(now[s]);
            } else {
                bound_writes_[s].clear();
            }
        }
        bound_layout_ = layout;
        bound_sets_ = g.count;
    }
    // Direct3D's y axis points up in clip space and down on the target:
    // a viewport of negative height maps the one onto the other.
    VkViewport vp[16] = {{0, 0, 1, 1, 0, 1}};
    VkRect2D sc[16] = {{{0, 0}, {1, 1}}};
    for (uint32_t i = 0; i < c.viewport_count; i++) {
        const D3D11_VIEWPORT &v = c.viewports[i];
        // A viewport at y 0 with height 600 becomes y 600 with height -600: clip-space y = 1 lands
        // on 600 - 300 - 300 = 0, the top row, and y = -1 on 600.
        vp[i] = {v.TopLeftX, v.TopLeftY + v.Height, v.Width, -v.Height, v.MinDepth, v.MaxDepth};
        sc[i] = {{0, 0}, {width, height}};
        // With scissoring on, each viewport's rectangle (none when unset),
        // clamped to the target.
        if (c.raster.ScissorEnable) {
            sc[i] = {{0, 0}, {0, 0}};
            if (i < c.scissor_count) {
                const D3D11_RECT &q = c.scissors[i];
                // Right and bottom are clamped from x0 and y0 up, so a width cannot go negative:
                // on a target 800 wide, left 900 and right 950 both become 800 and nothing is
                // drawn.
                int32_t x0 = std::clamp<int32_t>(q.left, 0, int32_t(width));
                int32_t y0 = std::clamp<int32_t>(q.top, 0, int32_t(height));
                int32_t x1 = std::clamp<int32_t>(q.right, x0, int32_t(width));
                int32_t y1 = std::clamp<int32_t>(q.bottom, y0, int32_t(height));
                sc[i] = {{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
            }
        }
    }
    // Starts zeroed, so that the places past viewport_count compare equal between draws.
    BoundDynamic dynamic = {};
    memcpy(dynamic.blend, c.blend_factor, sizeof dynamic.blend);
    dynamic.stencil_ref = c.stencil_ref & 0xff;
    dynamic.viewports = viewport_count;
    memcpy(dynamic.viewport, vp, viewport_count * sizeof(VkViewport));
    memcpy(dynamic.scissor, sc, viewport_count * sizeof(VkRect2D));
    // With the same pipeline in the same rendering, the values set last still hold and need to be
    // recorded only when one has changed.
    if (!same_pipeline || memcmp(&dynamic, &bound_dynamic_, sizeof dynamic)) {
        vkCmdSetBlendConstants(cb, c.blend_factor);
        vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, c.stencil_ref & 0xff);
        vkCmdSetViewport(cb, 0, viewport_count, vp);
        vkCmdSetScissor(cb, 0, viewport_count, sc);
        bound_dynamic_ = dynamic;
    }
    for (const InputElement &el : *c.layout) {
        if (el.location == UINT32_MAX) {
            continue;
        }
        const VertexBinding &b = c.vertex[el.slot];
        VkBuffer buf = b.buffer->storage().buffer;
        VkDeviceSize off = b.offset;
        // Bound for each draw at the storage the buffer has now. A slot that several elements read
        // is bound again with the same values, which does no harm.
        vkCmdBindVertexBuffers(cb, el.slot, 1, &buf, &off);
        b.buffer->last_use = core_->recording_serial();
    }
    record_draw(cb, c, draw_count, measure);
    // Set only now that the commands are recorded: from here on the next draw may skip what this
    // one bound.
    bound_pipeline_ = pipeline;
    bound_rendering_ = open_rendering_;
    if (!contained) {
        // Ends the rendering: what follows may read what this draw wrote.
        core_->barrier();
        open_rendering_ = 0;
    }
    if (measure != UINT32_MAX) {
        const uint32_t streams = std::min(core_->xfb_properties.maxTransformFeedbackStreams, 4u);
        // Measuring is done for streaming draws alone, and these have just had their rendering
        // ended by the barrier above, so the query results can be copied here. The barrier that
        // follows puts the copies before a later reset of the same queries.
        for (StreamQuery *q : core_->stream_queries) {
            q->count_draw(cb, stream_pool_, measure, streams);
        }
        core_->barrier();
    }
    for (const DrawTarget &t : c.targets) {
        if (t.texture) {
            t.texture->use();
        }
    }
    if (c.depth.texture) {
        c.depth.texture->use();
    }
    for (uint32_t s = 0; s < g.count; s++) {
        // The draw is recorded, so its views can be given up; they last until the batch is done.
        retire(w[s]);
    }
    return true;
}

// Compares textures and not levels or layers, so reading level 1 while drawing to level 0 of the
// same texture counts. A texture left bound in a slot the shader does not read is passed over and
// does not break up the rendering.
bool PipelineCache::reads_targets(const DrawCall &c) const
{
    const GraphicsStages g = graphics_stages(c);
    for (uint32_t s = 0; s < g.count; s++) {
        if (!g.shader[s]) {
            continue;
        }
        const DxbcProgram &p = g.shader[s]->program;
        for (uint32_t i = 0; i < shader_resource_slots; i++) {
            const Texture *t = g.bind[s]->resources[i].texture;
            // One bit per slot in words of 64: slot 70 is bit 6 of word 1.
            if (!(p.resources[i / 64] >> (i % 64) & 1) || !t) {
                continue;
            }
            if (t == c.depth.texture) {
                return true;
            }
            for (const DrawTarget &d : c.targets) {
                if (t == d.texture) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Makes views of the targets and opens a rendering on them, then notes both so that later draws
// can join. Contents are loaded and stored, as draws build on what the targets hold. False means
// that a colour view could not be made; no rendering has been begun then.
bool PipelineCache::begin_rendering(const DrawCall &c, const RenderTargets &targets,
                                    VkCommandBuffer *cb, uint32_t *measure)
{
    // Views of the targets, retired at once: they are freed only when the
    // batch that renders through them is done.
    VkRenderingAttachmentInfo att[8];
    uint32_t count = 0;
    auto view_of = [&](const DrawTarget &t, VkFormat format, VkImageAspectFlags aspects,
                       VkImageView *view) {
        VkImageViewCreateInfo vi =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = t.texture->image();
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {aspects, t.level, 1, t.layer, 1};
        VkImageViewUsageCreateInfo usage;
        if (aspects == VK_IMAGE_ASPECT_COLOR_BIT) {
            vk_view_usage(&vi, &usage, t.texture->vk_format(), VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        }
        if (vkCreateImageView(core_->device, &vi, nullptr, view) != VK_SUCCESS) {
            *view = VK_NULL_HANDLE;
            return false;
        }
        core_->retire_image(VK_NULL_HANDLE, VK_NULL_HANDLE, *view, core_->recording_serial());
        return true;
    };
    for (uint32_t i = 0; i < 8; i++) {
        att[i] = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        const DrawTarget &t = c.targets[i];
        if (!t.texture) {
            continue;
        }
        // A gap below the highest target keeps an attachment without a view, to which Vulkan
        // writes nothing.
        count = i + 1;
        if (!view_of(t, targets.images[i].format, VK_IMAGE_ASPECT_COLOR_BIT, &att[i].imageView)) {
            return false;
        }
        att[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        att[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        att[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    *cb = core_->commands();
    *measure = c.so && !core_->stream_queries.empty() ? next_measure(*cb) : UINT32_MAX;
    // The query reset in next_measure() cannot be recorded inside a rendering, so measuring is set
    // up before the rendering begins.
    core_->barrier();
    VkRenderingInfo ri = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {targets.width, targets.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = count;
    ri.pColorAttachments = att;
    VkRenderingAttachmentInfo datt =
        vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    // A depth target without a view renders without depth.
    if (c.depth.texture) {
        VkImageAspectFlags aspects =
            format_aspects(c.depth.texture->format(), c.depth.texture->vk_format());
        if (view_of(c.depth, c.depth.texture->vk_format(), aspects, &datt.imageView)) {
            datt.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            datt.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            datt.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // One view serves both aspects. A format without stencil leaves the stencil attachment
            // null, just as pipeline_for leaves its stencil format undefined.
            ri.pDepthAttachment = aspects & VK_IMAGE_ASPECT_DEPTH_BIT ? &datt : nullptr;
            ri.pStencilAttachment = aspects & VK_IMAGE_ASPECT_STENCIL_BIT ? &datt : nullptr;
        }
    }
    // The number returned names this rendering; draw() hands it back to the core to ask whether it
    // can go on there.
    open_rendering_ = core_->begin_rendering(ri);
    hook_rendering_begun();
    open_targets_ = targets;
    if (c.depth.texture && !datt.imageView) {
        // Not the targets another draw would find open.
        open_targets_ = {};
    }
    return true;
}

// Sets the byte position a stream-output counter holds. The first barrier lets earlier commands
// finish with the counter and ends an open rendering, in which vkCmdFillBuffer is not allowed; the
// second makes the new value visible to what follows.
void PipelineCache::fill_counter(VkBuffer counter, uint32_t value)
{
    VkCommandBuffer cb = core_->commands();
    core_->barrier();
    vkCmdFillBuffer(cb, counter, 0, 4, value);
    core_->barrier();
}

// Makes the next capture into the buffer start at OFFSET. An offset past the end is brought back
// to it: 4096 in a buffer of 1024 bytes becomes 1024, which leaves no room to capture. False means
// that the buffer has no counter.
bool PipelineCache::restart_stream_target(Buffer *buffer, uint32_t offset)
{
    VkBuffer counter = buffer->so_counter();
    if (!counter) {
        return false;
    }
    fill_counter(counter, uint32_t(std::min<uint64_t>(offset, buffer->size())));
    buffer->last_use = core_->recording_serial();
    return true;
}

// Gives out the queries of one measured draw, in turn from a ring, and resets them. The pool is
// made at the first use. UINT32_MAX means that there is no pool; the draw is then made without
// being measured.
uint32_t PipelineCache::next_measure(VkCommandBuffer cb)
{
    if (!stream_pool_) {
        VkQueryPoolCreateInfo info =
            vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        info.queryType = VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT;
        info.queryCount = measured_draws * 4;
        if (vkCreateQueryPool(core_->device, &info, nullptr, &stream_pool_) != VK_SUCCESS) {
            stream_pool_ = VK_NULL_HANDLE;
            return UINT32_MAX;
        }
    }
    // The copies of the set's last use came before, behind a barrier.
    const uint32_t first = next_measured_ * 4;
    next_measured_ = (next_measured_ + 1) % measured_draws;
    core_->barrier();
    vkCmdResetQueryPool(cb, stream_pool_, first, 4);
    return first;
}

// Records the draw inside the rendering that is open: the queries enclose the capture, and the
// capture encloses the draw command. The same buffers and counters must be named when the capture
// begins and ends, so their arrays are settled beforehand.
void PipelineCache::record_draw(VkCommandBuffer cb, const DrawCall &c, uint32_t draw_count,
                                uint32_t measure)
{
    const uint32_t measured_streams =
        measure == UINT32_MAX ? 0 : std::min(core_->xfb_properties.maxTransformFeedbackStreams, 4u);
    for (uint32_t k = 0; k < measured_streams; k++) {
        core_->xfb.begin_query(cb, stream_pool_, measure + k, 0, k);
    }
    const uint64_t serial = core_->recording_serial();
    VkBuffer counters[4] = {};
    const VkDeviceSize zero[4] = {},
                       whole[4] = {VK_WHOLE_SIZE, VK_WHOLE_SIZE, VK_WHOLE_SIZE, VK_WHOLE_SIZE};
    uint32_t streamed = 0;
    if (c.so) {
        // Slots the declaration feeds without a buffer take a buffer too
        // small for any vertex.
        uint32_t fed = 0;
        for (const StreamOutputElement &e : c.so->elements) {
            fed |= 1u << e.output_slot;
        }
        if (!no_target_.buffer &&
            !core_->create_host_buffer(4, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT,
                                       &no_target_)) {
            no_target_ = {};
        }
        VkBuffer buffers[4] = {};
        for (uint32_t i = 0; i < 4; i++) {
            // A target whose counter cannot be had is treated as an empty slot.
            if (c.so_targets[i] && (counters[i] = c.so_targets[i]->so_counter())) {
                buffers[i] = c.so_targets[i]->storage().buffer;
                c.so_targets[i]->last_use = serial;
            } else if (fed >> i & 1) {
                buffers[i] = no_target_.buffer;
            }
            if (buffers[i]) {
                streamed = i + 1;
            }
        }
        // Vulkan is given an unbroken run of buffers from slot 0: with slots 0 and 2 in use,
        // STREAMED is 3 and slot 1 takes the small buffer.
        for (uint32_t i = 0; i < streamed; i++) {
            if (!buffers[i]) {
                buffers[i] = no_target_.buffer;
            }
        }
        if (streamed &&
            std::find(buffers, buffers + streamed, VK_NULL_HANDLE) != buffers + streamed) {
            streamed = 0; // no stand-in buffer: nothing is streamed
        }
        if (streamed) {
            core_->xfb.bind_buffers(cb, 0, streamed, buffers, zero, whole);
            // The counters say where in each buffer to go on, and end() writes the new positions
            // back, so the next draw appends. A slot with a null counter starts at the beginning.
            core_->xfb.begin(cb, 0, streamed, counters, zero);
        }
    }
    if (c.draw_auto) {
        // A buffer never streamed to counts zero bytes.
        Buffer *source = c.vertex[0].buffer;
        // The device works out the vertex count from the bytes captured: a count of 960, less an
        // offset of 64, at 32 bytes a vertex makes 28. Without a counter no draw is recorded.
        if (VkBuffer counter = source->so_counter()) {
            core_->xfb.draw_byte_count(cb, c.instance_count, c.first_instance, counter, 0,
                                       c.vertex[0].offset, c.vertex[0].stride);
        }
    } else if (c.indexed) {
        // The offset goes into the binding, so first_index counts from there, as draw() assumed
        // when it worked out how many indices the buffer holds.
        vkCmdBindIndexBuffer(cb, c.index_buffer->storage().buffer, c.index_offset,
                             c.index_bytes == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        c.index_buffer->last_use = serial;
        vkCmdDrawIndexed(cb, draw_count, c.instance_count, c.first_index, c.base_vertex,
                         c.first_instance);
    } else {
        vkCmdDraw(cb, draw_count, c.instance_count, c.first_vertex, c.first_instance);
    }
    if (streamed) {
        core_->xfb.end(cb, 0, streamed, counters, zero);
    }
    for (uint32_t k = 0; k < measured_streams; k++) {
        core_->xfb.end_query(cb, stream_pool_, measure + k, k);
    }
}

// Shares the cache, and its limit, with the graphics pipelines. The keys cannot be mixed up: this
// one is "cs" and a single id, while a graphics key begins with 40 bytes of ids.
VkPipeline PipelineCache::compute_pipeline_for(const CompiledShader *cs)
{
    std::string key = "cs";
    put(&key, &cs->id, sizeof(cs->id));
    if (VkPipeline known = lookup(key)) {
        return known;
    }
    VkDescriptorSetLayout set_layout = set_layout_for(cs, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayout layout = layout_for(&set_layout, 1);
    if (!layout) {
        return VK_NULL_HANDLE;
    }
    Entry e;
    VkShaderModuleCreateInfo mi =
        vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mi.codeSize = cs->spirv.size() * 4;
    mi.pCode = cs->spirv.data();
    if (vkCreateShaderModule(core_->device, &mi, nullptr, &e.modules[0]) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    VkComputePipelineCreateInfo pi =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    pi.stage = vk_struct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pi.stage.module = e.modules[0];
    pi.stage.pName = "main";
    pi.layout = layout;
    if (vkCreateComputePipelines(core_->device, VK_NULL_HANDLE, 1, &pi, nullptr, &e.pipeline) !=
        VK_SUCCESS) {
        // The entry has not reached the cache, so nothing else would free its module.
        vkDestroyShaderModule(core_->device, e.modules[0], nullptr);
        return VK_NULL_HANDLE;
    }
    return insert(key, e);
}

// Records one compute dispatch between barriers. Unlike draw(), it allocates the set first, so
// write_stage can put it straight into the writes.
bool PipelineCache::dispatch(const DispatchCall &c)
{
    if (!c.cs) {
        return refuse("no compute shader");
    }
    if (!bindings_usable(c.cs, c.bind)) {
        return false;
    }
    // Tested after the shader and its bindings, so a call that cannot be used is refused even when
    // it would run no groups.
    if (c.x == 0 || c.y == 0 || c.z == 0) {
        return true;
    }
    VkPipeline pipeline = compute_pipeline_for(c.cs);
    if (!pipeline) {
        return refuse("pipeline creation failed");
    }
    // The pipeline exists, so its layouts do too, and both calls find them in the cache.
    VkDescriptorSetLayout set_layout = set_layout_for(c.cs, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayout layout = layout_for(&set_layout, 1);
    VkDescriptorSet set = allocate_set(set_layout);
    if (!set) {
        return refuse("no descriptor set");
    }
    StageWrites w;
    if (!write_stage(set, c.cs, c.bind, &w)) {
        // The views made so far are retired; the set is not given back singly but goes when its
        // pool is reset.
        retire(w);
        return refuse("a sampler the device cannot make");
    }
    vkUpdateDescriptorSets(core_->device, uint32_t(w.writes.size()), w.writes.data(), 0, nullptr);
    VkCommandBuffer cb = core_->commands();
    // Puts the dispatch after earlier writes and ends an open rendering, in which a dispatch is
    // not allowed. The barrier after it makes the results visible to later commands.
    core_->barrier();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, c.x, c.y, c.z);
    core_->barrier();
    retire(w);
    return true;
}

} // namespace zuvo_d3d
