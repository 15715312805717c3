// A tessellated scene through the Direct3D 11 layer against the same scene
// through plain Vulkan on lavapipe, in the same run: a grid of 16 x 12
// cells of two triangle patches each over 1024 x 768, cut by the hull
// stage with edge factors 7, 5 and 6 and inside factor 8, drawn 40 times
// a frame with the blend state changing every 10 draws.  Both draw the
// same SPIR-V (the fixtures' control-point vertex shader, hull, domain and
// colour pixel shaders); the layer's warm frame must equal plain Vulkan's
// byte for byte, most of it drawn, before anything is timed.  The goal: the layer within 2x
// of plain Vulkan (ratio = plain seconds / layer seconds at least 0.5).
#include <benchmark/benchmark.h>

#include <vector>

#include "d3d11-scene.h"
#include "frame-bench.h"

namespace
{

using d3d11_scene::H;
using d3d11_scene::release;
using d3d11_scene::Vertex;
using d3d11_scene::W;
using plain_vulkan::vk;
using zuvo_d3d::ShaderStage;

// With per_state at 10, the 40 draws fall into four runs of one blend state each. A draw covers
// the whole grid of 16 x 12 x 2 = 384 patches, so a frame puts 15360 patches through the hull
// stage. Both scenes read these same constants, which keeps their work equal when one of them is
// changed.
constexpr uint32_t columns = 16, rows = 12, draws = 40, per_state = 10;
// Four floats, 16 bytes: the contents of constant buffer 0 of the hull stage on both sides.
const float factors[4] = {7, 5, 6, 8};
// The patch list topologies are numbered upward from 33 for one control point, so 35 takes three.
// It has to agree with patchControlPoints in PlainTessellation and with the three vertices a patch
// gets in patches().
const D3D11_PRIMITIVE_TOPOLOGY patches_of_3 = D3D11_PRIMITIVE_TOPOLOGY(35);

// The grid's patches, three control points each, coloured by place.
std::vector<Vertex> patches()
{
    // Built without an index buffer: vertices that neighbouring patches share are repeated, so
    // every three entries in a row make one patch.
    std::vector<Vertex> v;
    for (uint32_t r = 0; r < rows; r++) {
        for (uint32_t c = 0; c < columns; c++) {
            // The grid runs from -0.98 to 0.98 in clip space, which leaves a thin border undrawn.
            // Column 0 spans -0.98 to -0.8575 and column 15 ends at 0.98. The right edge of one
            // cell comes from the same expression as the left edge of the next, so the two are
            // bit-equal and leave no gap.
            const float x0 = -0.98f + 1.96f * float(c) / columns,
                        x1 = -0.98f + 1.96f * float(c + 1) / columns,
                        y0 = -0.98f + 1.96f * float(r) / rows,
                        y1 = -0.98f + 1.96f * float(r + 1) / rows;
            // The cell's place in the grid as a fraction, from 0 for the first to 191/192 for the
            // last. It goes into every corner's colour, so a cell drawn in the wrong place changes
            // the bytes compared.
            const float k = float(r * columns + c) / (rows * columns);
            const Vertex a = {{x0, y0, 0, 1}, {k, 0.25f, 1 - k, 0.5f}},
                         b = {{x1, y0, 0, 1}, {0.3f, k, 0.1f, 0.5f}},
                         d = {{x0, y1, 0, 1}, {1 - k, 0.6f, k, 0.5f}},
                         e = {{x1, y1, 0, 1}, {0.5f, 0.5f, k, 0.5f}};
            // The cell is cut along the diagonal from b to d. Both triangles, a b d and b e d,
            // turn the same way round.
            for (const Vertex &p : {a, b, d, b, e, d}) {
                v.push_back(p);
            }
        }
    }
    // 384 patches of three, 1152 vertices in all.
    return v;
}

// The order is shared: open() in each class picks its shaders by these indices, and the stages and
// bits arrays of PlainTessellation follow the same vertex, pixel, hull, domain sequence.
// Reordering one means reordering all.
const char *const fixtures[4] = {"vs_control_point", "ps_colour", "hs_triangle", "ds_triangle"};

// The scene on the layer's side. open() makes every object once, frame() only binds and draws
// them, and pixels() reads back what the last frame left in the render target. The device, context
// and target come from the base class.
class LayerTessellation : public d3d11_scene::LayerDevice
{
  public:
    bool open()
    {
        if (!open_device()) {
            return false;
        }
        const std::vector<uint8_t> &vsc = dxbc_fixture(fixtures[0]).dxbc,
                                   &psc = dxbc_fixture(fixtures[1]).dxbc,
                                   &hsc = dxbc_fixture(fixtures[2]).dxbc,
                                   &dsc = dxbc_fixture(fixtures[3]).dxbc;
        // COLOR starts at byte 16, after the four floats of POSITION. CreateInputLayout matches
        // these names against the input signature in the vertex shader's bytecode, which is why it
        // is given vsc below.
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        // Kept as a member because frame() takes its draw count from the size.
        vertices_ = patches();
        D3D11_BUFFER_DESC bd = {UINT(vertices_.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        D3D11_SUBRESOURCE_DATA init = {vertices_.data(), 0, 0};
        // The width is the size of factors; Direct3D 11 wants constant buffers in multiples of 16
        // bytes.
        D3D11_BUFFER_DESC cd = {16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA cinit = {factors, 0, 0};
        // Zero leaves depth bias, scissor and multisampling off, but it is not a valid fill or
        // cull mode, so those two have to be set.
        D3D11_RASTERIZER_DESC rd = {};
        rd.FillMode = D3D11_FILL_MODE(3); // solid
        // Without culling, the winding the tessellator gives its triangles cannot decide whether
        // they are drawn.
        rd.CullMode = D3D11_CULL_NONE;
        rd.DepthClipEnable = TRUE;
        // The chain stops at the first call that fails. Members not reached stay null, and what
        // was made before is left for the destructor.
        return device_->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs_) == S_OK &&
               device_->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps_) == S_OK &&
               device_->CreateHullShader(hsc.data(), hsc.size(), nullptr, &hs_) == S_OK &&
               device_->CreateDomainShader(dsc.data(), dsc.size(), nullptr, &ds_) == S_OK &&
               device_->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout_) == S_OK &&
               device_->CreateBuffer(&bd, &init, &vb_) == S_OK &&
               device_->CreateBuffer(&cd, &cinit, &cb_) == S_OK &&
               device_->CreateRasterizerState(&rd, &raster_) == S_OK;
    }
    ~LayerTessellation()
    {
        // A context holds references to what is bound to it, so the bindings go before the scene's
        // own references. The base class is destroyed after this body, so its device and context
        // are still there for it.
        unbind();
        release(raster_);
        release(cb_);
        release(vb_);
        release(layout_);
        release(ds_);
        release(hs_);
        release(ps_);
        release(vs_);
    }
    // One frame, waited for.
    void frame()
    {
        UINT stride = sizeof(Vertex), offset = 0;
        context_->IASetInputLayout(layout_);
        context_->IASetVertexBuffers(0, 1, &vb_, &stride, &offset);
        // Direct3D 11 accepts only a patch list while a hull shader is bound.
        context_->IASetPrimitiveTopology(patches_of_3);
        context_->VSSetShader(vs_, nullptr, 0);
        context_->HSSetShader(hs_, nullptr, 0);
        // Only the hull stage gets the buffer, in slot 0, which the plain Vulkan scene matches
        // with set 3, binding 0.
        context_->HSSetConstantBuffers(0, 1, &cb_);
        context_->DSSetShader(ds_, nullptr, 0);
        context_->PSSetShader(ps_, nullptr, 0);
        context_->RSSetState(raster_);
        // The draw is passed as a callback, so the shared frame code can place the state changes
        // between draws. Everything bound above must already be in place, as the callback itself
        // binds nothing.
        draw_frame(draws, per_state, [&] { context_->Draw(UINT(vertices_.size()), 0); });
        wait();
    }
    // The target's bytes (W x H x 4), empty when they cannot be read.
    std::vector<uint8_t> pixels()
    {
        D3D11_TEXTURE2D_DESC td;
        // Starting from the target's own description keeps size and format equal, as CopyResource
        // requires.
        rt_->GetDesc(&td);
        td.Usage = D3D11_USAGE_STAGING;
        // A staging texture may have no bind flags, so those copied from the target must be
        // cleared.
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture2D *staging = nullptr;
        std::vector<uint8_t> out;
        D3D11_MAPPED_SUBRESOURCE m;
        // An empty result makes the ratio benchmark's check fail, since it then finds no lit
        // pixels.
        if (device_->CreateTexture2D(&td, nullptr, &staging) != S_OK) {
            return out;
        }
        context_->CopyResource(staging, rt_);
        // Map without the do-not-wait flag blocks until the copy has finished.
        if (context_->Map(staging, 0, D3D11_MAP_READ, 0, &m) == S_OK) {
            out.resize(size_t(W) * H * 4);
            for (uint32_t y = 0; y < H; y++) {
                // RowPitch may be larger than W * 4, so rows are copied one by one and their
                // padding dropped. With a pitch of 4352, row 2 would be read from byte 8704 and
                // written to byte 8192. The result is packed as tightly as the Vulkan readback, so
                // the two vectors can be compared directly.
                memcpy(&out[size_t(y) * W * 4], static_cast<uint8_t *>(m.pData) + y * m.RowPitch,
                       W * 4);
            }
            context_->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }

  private:
    std::vector<Vertex> vertices_;
    ID3D11VertexShader *vs_ = nullptr;
    ID3D11PixelShader *ps_ = nullptr;
    ID3D11HullShader *hs_ = nullptr;
    ID3D11DomainShader *ds_ = nullptr;
    ID3D11InputLayout *layout_ = nullptr;
    ID3D11Buffer *vb_ = nullptr, *cb_ = nullptr;
    ID3D11RasterizerState *raster_ = nullptr;
};

// The same through plain Vulkan: the SPIR-V the layer makes of the four
// fixtures, both pipelines built beforehand, one rendering per frame.  The
// hull stage's constant buffer 0 is set 3, binding 0, as the compiler
// places it.
class PlainTessellation
{
  public:
    // Translates the shaders, opens the device and target, fills the buffers, then builds
    // descriptors and pipelines. A failure may return from the middle; the handles stored so far
    // are members, and the destructor destroys them.
    bool open()
    {
        std::vector<uint32_t> code[4];
        const ShaderStage stages[4] = {ShaderStage::vertex, ShaderStage::pixel, ShaderStage::hull,
                                       ShaderStage::domain};
        for (int i = 0; i < 4; i++) {
            // Done before the device is opened, so a fixture that cannot be translated ends the
            // run with no Vulkan object made.
            if (!dxbc_fixture_spirv(fixtures[i], stages[i], &code[i])) {
                return false;
            }
        }
        // Four bytes a pixel in R, G, B, A order, the layout the byte comparison and the readback
        // size rely on.
        if (!gpu_.open(true) || !target_.create(gpu_, VK_FORMAT_R8G8B8A8_UNORM, W, H)) {
            return false;
        }
        VkDevice d = gpu_.device;
        const std::vector<Vertex> v = patches();
        // The vertices themselves can go when open() returns, as host_buffer copies them; only the
        // count is needed for drawing.
        vertex_count_ = uint32_t(v.size());
        // Passing no bytes for the third buffer is what makes host_buffer keep its mapping in
        // readback_bytes_.
        if (!host_buffer(v.size() * sizeof(Vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, v.data(),
                         &vb_, &vb_memory_) ||
            !host_buffer(sizeof(factors), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, factors, &cb_,
                         &cb_memory_) ||
            !host_buffer(size_t(W) * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &readback_,
                         &readback_memory_)) {
            return false;
        }

        // Sets 0 to 4, the stages' own: only the hull stage's holds a binding.
        const VkDescriptorSetLayoutBinding binding = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                                      VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                                      nullptr};
        VkDescriptorSetLayoutCreateInfo li = vk<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        // Created while li still has no bindings, then li is reused with one for the hull stage's
        // layout.
        vkCreateDescriptorSetLayout(d, &li, nullptr, &empty_);
        li.bindingCount = 1;
        li.pBindings = &binding;
        vkCreateDescriptorSetLayout(d, &li, nullptr, &hull_);
        // The array index is the set number, so the hull layout has to stand at 3; one empty
        // layout fills all the other places.
        const VkDescriptorSetLayout sets[5] = {empty_, empty_, empty_, hull_, empty_};
        VkPipelineLayoutCreateInfo pli =
            vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pli.setLayoutCount = 5;
        pli.pSetLayouts = sets;
        vkCreatePipelineLayout(d, &pli, nullptr, &layout_);
        // Room for exactly one set with one uniform buffer. A second set would need both maxSets
        // and this count raised.
        const VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
        VkDescriptorPoolCreateInfo dpi =
            vk<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &size;
        vkCreateDescriptorPool(d, &dpi, nullptr, &pool_);
        VkDescriptorSetAllocateInfo dai =
            vk<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        dai.descriptorPool = pool_;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &hull_;
        if (vkAllocateDescriptorSets(d, &dai, &set_) != VK_SUCCESS) {
            return false;
        }
        const VkDescriptorBufferInfo cbi = {cb_, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w = vk<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstSet = set_;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &cbi;
        // Written once, before any command buffer binds the set; the factors do not change between
        // frames.
        vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);

        VkShaderModule modules[4];
        VkPipelineShaderStageCreateInfo si[4];
        const VkShaderStageFlagBits bits[4] = {
            VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
            VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
        for (int i = 0; i < 4; i++) {
            VkShaderModuleCreateInfo mi =
                vk<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
            // codeSize is in bytes while the vector holds 32-bit words.
            mi.codeSize = code[i].size() * 4;
            mi.pCode = code[i].data();
            vkCreateShaderModule(d, &mi, nullptr, &modules[i]);
            si[i] = vk<VkPipelineShaderStageCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
            si[i].stage = bits[i];
            si[i].module = modules[i];
            si[i].pName = "main";
        }
        VkVertexInputBindingDescription vbind = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        // Locations 0 and 1 with offsets 0 and 16 mirror POSITION and COLOR in the layer's input
        // layout.
        VkVertexInputAttributeDescription attrs[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        VkPipelineVertexInputStateCreateInfo vis = vk<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vis.vertexBindingDescriptionCount = 1;
        vis.pVertexBindingDescriptions = &vbind;
        vis.vertexAttributeDescriptionCount = 2;
        vis.pVertexAttributeDescriptions = attrs;
        // Direct3D's domain origin, with the flipped viewport of the pair.
        VkPipelineTessellationDomainOriginStateCreateInfo origin =
            vk<VkPipelineTessellationDomainOriginStateCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO);
        // Vulkan's default is the upper-left origin. This struct is chained to tsi, so it has to
        // stay alive until the pipelines are built.
        origin.domainOrigin = VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT;
        VkPipelineTessellationStateCreateInfo tsi = vk<VkPipelineTessellationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, &origin);
        // 1152 vertices in threes give the 384 patches of a draw.
        tsi.patchControlPoints = 3;
        const bool ok =
            plain_vulkan::blend_pair(d, si, vis, layout_, VK_FORMAT_R8G8B8A8_UNORM, W, H,
                                     pipelines_, VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, &tsi);
        // Modules are needed only while pipelines are being created, so they go whether or not
        // that worked.
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(d, m, nullptr);
        }
        return ok;
    }
    ~PlainTessellation()
    {
        VkDevice d = gpu_.device;
        // With no device there is nothing to destroy, and the calls below need a valid one.
        if (!d) {
            return;
        }
        // Objects still in use by the GPU must not be destroyed. After a partly failed open() some
        // handles below are null, which Vulkan's destroy and free calls ignore.
        vkDeviceWaitIdle(d);
        for (VkPipeline p : pipelines_) {
            vkDestroyPipeline(d, p, nullptr);
        }
        vkDestroyPipelineLayout(d, layout_, nullptr);
        // Destroying the pool frees set_ with it, so the set has no call of its own.
        vkDestroyDescriptorPool(d, pool_, nullptr);
        vkDestroyDescriptorSetLayout(d, hull_, nullptr);
        vkDestroyDescriptorSetLayout(d, empty_, nullptr);
        for (auto [b, m] : {std::pair{vb_, vb_memory_}, std::pair{cb_, cb_memory_},
                            std::pair{readback_, readback_memory_}}) {
            vkDestroyBuffer(d, b, nullptr);
            // Freeing the memory also ends its mapping, which host_buffer leaves open.
            vkFreeMemory(d, m, nullptr);
        }
        target_.destroy(d);
    }
    // One frame, waited for; with READ the target is copied into host
    // memory as well.
    void frame(bool read = false)
    {
        VkCommandBuffer cb = gpu_.cb;
        plain_vulkan::begin_frame(cb, target_, W, H);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vb_, &offset);
        // First set 3, one set. It can be bound before any pipeline and stays bound across the
        // switches because both pipelines were made with layout_.
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 3, 1, &set_, 0,
                                nullptr);
        for (uint32_t i = 0; i < draws; i++) {
            // Binds at draws 0, 10, 20 and 30, giving pipelines 0, 1, 0, 1.
            if (i % per_state == 0) {
                vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipelines_[i / per_state % 2]);
            }
            vkCmdDraw(cb, vertex_count_, 1, 0, 0);
        }
        if (read) {
            // A copy from an image is not allowed inside a rendering, so the rendering has to end
            // first.
            vkCmdEndRendering(cb);
            VkImageMemoryBarrier b =
                vk<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
            // Makes the colour writes of the draws visible to the copy. The layout is the same
            // before and after, so the barrier only orders the accesses.
            b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = target_.image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
            // The zeroed row length and image height mean tightly packed rows of W pixels, which
            // pixels() relies on.
            VkBufferImageCopy copy = {};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {W, H, 1};
            vkCmdCopyImageToBuffer(cb, target_.image, VK_IMAGE_LAYOUT_GENERAL, readback_, 1, &copy);
            // end_frame ends a rendering: an empty one.
            VkRenderingInfo ri = vk<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
            ri.renderArea = {{0, 0}, {W, H}};
            // Must not be zero, even with no attachments, when no view mask is used.
            ri.layerCount = 1;
            vkCmdBeginRendering(cb, &ri);
        }
        plain_vulkan::end_frame(gpu_);
    }
    // The last frame read, W x H x 4 bytes.
    std::vector<uint8_t> pixels()
    {
        // Draws a frame of its own, so no earlier read is needed, unlike the layer's pixels(),
        // which copies what the target already holds.
        frame(true);
        const uint8_t *p = static_cast<const uint8_t *>(readback_bytes_);
        // A copy, because the next frame read overwrites the mapped memory.
        return std::vector<uint8_t>(p, p + size_t(W) * H * 4);
    }

  private:
    // A host-visible buffer of SIZE bytes for USAGE, holding BYTES when given
    // (else mapped for reading into readback_bytes_).
    bool host_buffer(size_t size, VkBufferUsageFlags usage, const void *bytes, VkBuffer *buffer,
                     VkDeviceMemory *memory)
    {
        // The buffer and memory handles go straight into the caller's members, so the destructor
        // finds them even when a later step here fails.
        VkBufferCreateInfo bc = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bc.size = size;
        bc.usage = usage;
        if (vkCreateBuffer(gpu_.device, &bc, nullptr, buffer) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(gpu_.device, *buffer, &req);
        *memory = gpu_.allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                         VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        void *p = nullptr;
        // The mapping is never closed here: the readback pointer is used for as long as the memory
        // lives.
        if (!*memory || vkBindBufferMemory(gpu_.device, *buffer, *memory, 0) != VK_SUCCESS ||
            vkMapMemory(gpu_.device, *memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
            return false;
        }
        if (bytes) {
            // The memory is host coherent, so the bytes need no flush.
            memcpy(p, bytes, size);
        } else {
            readback_bytes_ = p;
        }
        return true;
    }

    plain_vulkan::Device gpu_; // destroyed after everything made on it
    plain_vulkan::Target target_;
    uint32_t vertex_count_ = 0;
    VkBuffer vb_ = VK_NULL_HANDLE, cb_ = VK_NULL_HANDLE, readback_ = VK_NULL_HANDLE;
    VkDeviceMemory vb_memory_ = VK_NULL_HANDLE, cb_memory_ = VK_NULL_HANDLE,
                   readback_memory_ = VK_NULL_HANDLE;
    // Points into readback_memory_ and is valid until that is freed.
    void *readback_bytes_ = nullptr;
    VkDescriptorSetLayout empty_ = VK_NULL_HANDLE, hull_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    // The two blend states, which frame() alternates between.
    VkPipeline pipelines_[2] = {};
};

// The scene is local, so every run of the benchmark builds and destroys its own device. The text
// passed along is for a device that cannot run the scene.
void BM_TessellatedLayerFrame(benchmark::State &state)
{
    LayerTessellation s;
    frame_bench::warm_frames(state, s, "no Direct3D 11 device with tessellation");
}
// Wall time is reported because a frame is mostly waited for, and work done on other threads would
// not show in this thread's CPU time.
BENCHMARK(BM_TessellatedLayerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline, run through the same helper as the layer's scene so that both are timed the same
// way.
void BM_TessellatedPlainVulkanFrame(benchmark::State &state)
{
    PlainTessellation s;
    frame_bench::warm_frames(state, s, "no Vulkan device with tessellation");
}
BENCHMARK(BM_TessellatedPlainVulkanFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn, warm, once their frames are seen to be the same: the
// ratio of the layer's frame rate to plain Vulkan's (goal 0.5 or more).
void BM_TessellatedLayerToPlainVulkanRatio(benchmark::State &state)
{
    // Both scenes live through the whole run, since the comparison and the timing need them side
    // by side.
    LayerTessellation layer;
    PlainTessellation plain;
    frame_bench::frame_ratio(
        state, layer, plain, +[](LayerTessellation &a, PlainTessellation &b) {
            // The same pixels, and not just the clear colour.
            const std::vector<uint8_t> pixels = a.pixels();
            size_t lit = 0;
            for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
                // Counts a pixel once if its red, green or blue is not zero; alpha is left out, so
                // an opaque black pixel is not lit.
                lit += pixels[i] || pixels[i + 1] || pixels[i + 2];
            }
            // The size is in bytes, four a pixel, so an eighth of it is half the pixels: 3145728 /
            // 8 = 393216 of 786432. Empty pixels fail here as 0 > 0 is false, and plain Vulkan's
            // frame is then not drawn at all.
            return lit > pixels.size() / 8 && pixels == b.pixels();
        });
}
// A fixed count of three replaces the library's own choice of how many iterations to run.
BENCHMARK(BM_TessellatedLayerToPlainVulkanRatio)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
