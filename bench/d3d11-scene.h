// The scene the Direct3D 11 benchmarks draw: 100 small triangles per
// draw at 1024 x 768, through the layer's Direct3D 11 calls and through
// plain Vulkan with the same SPIR-V, on lavapipe whatever the machine has.
// The plain scene can also copy each frame into host memory (a copy into
// a host-visible buffer, the fence wait and a memcpy).
#pragma once

#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <vector>

#include "compat/d3d/shaders.h"
#include "compat/win32/d3d11.h"
#include "dxbc-fixtures.h"
#include "plain-vulkan.h"

namespace d3d11_scene
{

// Both scenes take their counts from here, so they stay comparable: a default frame is 2000 x 100
// = 200,000 triangles with 2000 / 10 = 200 state changes.
constexpr uint32_t W = 1024, H = 768, draws = 2000, triangles = 100, per_state = 10;

// Every run on lavapipe, whatever the machine has.
struct Pin {
    Pin()
    {
        // The Vulkan loader reads these when it looks for drivers, so they must be set before the
        // first instance is made. The final 1 replaces a value already in the environment. Newer
        // loaders prefer the second name, older ones know only the first.
        setenv("VK_ICD_FILENAMES", ZUVO_BENCH_LVP_ICD, 1);
        setenv("VK_DRIVER_FILES", ZUVO_BENCH_LVP_ICD, 1);
    }
};
// A namespace-scope object runs its constructor during static initialization, normally ahead of
// main(); being inline, it is one object however many sources include this header.
inline Pin pin;

// Two groups of four floats, 32 bytes with colour at offset 16. Both scenes write that 16 out by
// hand in their attribute tables, so a change of layout must be made there too.
struct Vertex {
    float pos[4];
    float colour[4];
};

// 100 triangles of about 24 x 24 pixels spread over the target.
inline std::vector<Vertex> scene()
{
    std::vector<Vertex> v;
    for (uint32_t t = 0; t < triangles; t++) {
        // The remainder picks the column and the quotient the row of a 10 x 10 grid. Triangle 57
        // is in column 7, row 5, so x = -0.95 + 1.33 = 0.38 and y = -0.95 + 0.95 = 0.
        float x = -0.95f + 1.9f * float(t % 10) / 10, y = -0.95f + 1.9f * float(t / 10) / 10;
        float c = float(t) / triangles;
        // Clip space is 2 units across, so 48 / 1024 of a unit is 24 pixels, and likewise for the
        // height. Grid steps of 0.19 are about 97 and 73 pixels, so the triangles of one draw do
        // not overlap.
        const float dx = 48.0f / W, dy = 48.0f / H;
        v.push_back({{x, y, 0, 1}, {c, 0.2f, 1 - c, 0.5f}});
        v.push_back({{x, y + dy, 0, 1}, {0.3f, c, 0.1f, 0.5f}});
        v.push_back({{x + dx, y, 0, 1}, {1 - c, 0.6f, c, 0.5f}});
    }
    return v;
}

// A zeroed Vulkan record with its type (and chain) set.
using plain_vulkan::vk;

// Takes the pointer by reference and clears it, so a null or already released member is skipped.
// The destructors rely on this after an open that stopped half way.
template <class X> inline void release(X *&x)
{
    if (x) {
        x->Release();
        x = nullptr;
    }
}

// A Direct3D 11 device with what every scene through the layer shares: the
// W x H target, the two blend states the draws alternate between (plain
// and additive) and the query a frame waits on.
class LayerDevice
{
  public:
    // A borrowed pointer: no reference is added, so a caller that keeps it beyond this object must
    // take its own.
    ID3D11Texture2D *target() const { return rt_; }

  protected:
    // Protected and not virtual, so nobody can delete a scene through this base. It runs after the
    // derived destructor, which must release its own objects while context_ is still alive.
    ~LayerDevice()
    {
        unbind();
        release(done_);
        release(blend_[0]);
        release(blend_[1]);
        release(rtv_);
        release(rt_);
        // The context and the device go last, after the objects that were made on them.
        release(context_);
        release(device_);
    }
    // On a device of its own, or on DEVICE and CONTEXT (references taken);
    // then the target, the blend states and the query.
    bool open_device(ID3D11Device *device = nullptr, ID3D11DeviceContext *context = nullptr)
    {
        // Both must be given; if either is null, the pair is ignored and a new device is made.
        if (device && context) {
            device_ = device;
            context_ = context;
            // The destructor releases both pointers in either case, so a shared pair needs
            // references of its own here to leave the caller's count intact.
            device_->AddRef();
            context_->AddRef();
        } else {
            D3D_FEATURE_LEVEL want = D3D_FEATURE_LEVEL_11_0, got;
            if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &want, 1,
                                  D3D11_SDK_VERSION, &device_, &got, &context_) != S_OK) {
                return false;
            }
        }
        D3D11_TEXTURE2D_DESC td = {W,
                                   H,
                                   1,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET,
                                   0,
                                   0};
        D3D11_BLEND_DESC blend = {};
        // The write mask must be set by hand, as the zeroed description would write no channel at
        // all. Blending itself stays off in this first state.
        blend.RenderTarget[0].RenderTargetWriteMask = 0xf;
        const D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
        // The chain stops at the first failure; whatever was already made stays in its member and
        // is released by the destructor.
        if (device_->CreateTexture2D(&td, nullptr, &rt_) != S_OK ||
            device_->CreateRenderTargetView(rt_, nullptr, &rtv_) != S_OK ||
            device_->CreateBlendState(&blend, &blend_[0]) != S_OK ||
            device_->CreateQuery(&qd, &done_) != S_OK) {
            return false;
        }
        // Source and destination are both weighted by one and added. In the 8-bit target sums are
        // clamped at 1: an alpha of 0.5 drawn over 0.5 gives 1, and further draws leave it there.
        blend.RenderTarget[0] = {TRUE,
                                 D3D11_BLEND_ONE,
                                 D3D11_BLEND_ONE,
                                 D3D11_BLEND_OP_ADD,
                                 D3D11_BLEND_ONE,
                                 D3D11_BLEND_ONE,
                                 D3D11_BLEND_OP_ADD,
                                 0xf};
        return device_->CreateBlendState(&blend, &blend_[1]) == S_OK;
    }
    // Clears the target, binds it with a viewport over all of it and
    // draws COUNT times through DRAW, the blend state changing every
    // EVERY draws.
    template <class Draw> void draw_frame(uint32_t count, uint32_t every, Draw draw)
    {
        // The same opaque black as the plain scene's clear value, so both start each frame alike.
        const float clear[4] = {0, 0, 0, 1};
        context_->ClearRenderTargetView(rtv_, clear);
        context_->OMSetRenderTargets(1, &rtv_, nullptr);
        D3D11_VIEWPORT vp = {0, 0, float(W), float(H), 0, 1};
        context_->RSSetViewports(1, &vp);
        for (uint32_t i = 0; i < count; i++) {
            // Division and remainder go left to right: with every = 10, draws 0 to 9 use state 0,
            // 10 to 19 state 1, 20 to 29 state 0 again. The first draw always sets a state, and
            // every must not be zero.
            if (i % every == 0) {
                context_->OMSetBlendState(blend_[i / every % 2], nullptr, 0xffffffffu);
            }
            draw();
        }
    }
    // Waits until the frame's draws are done.
    void wait()
    {
        // An event query has only an End; it is finished once the device has done all the commands
        // issued before it.
        context_->End(done_);
        BOOL finished = FALSE;
        // With flags of 0 GetData also flushes the queued commands, so the loop needs no Flush of
        // its own. It spins while the answer is S_FALSE, and an error code ends it as well.
        while (context_->GetData(done_, &finished, sizeof(finished), 0) == S_FALSE) {
        }
    }
    // Lets go of every binding, before what was bound is released.
    void unbind()
    {
        // There is no context when the device could not be created, and the destructors still come
        // through here.
        if (context_) {
            context_->ClearState();
        }
    }

    // Each pointer holds one reference and is null until open_device() fills it.
    ID3D11Device *device_ = nullptr;
    ID3D11DeviceContext *context_ = nullptr;
    ID3D11Texture2D *rt_ = nullptr;
    ID3D11RenderTargetView *rtv_ = nullptr;
    ID3D11BlendState *blend_[2] = {};
    ID3D11Query *done_ = nullptr;
};

// The scene through the layer's Direct3D 11 calls.
class LayerScene : public LayerDevice
{
  public:
    // Only the number of draws varies; the triangles per draw and the state interval stay fixed.
    explicit LayerScene(uint32_t draw_count = draws) : draw_count_(draw_count) {}
    // On a device of its own, or on DEVICE and CONTEXT (references taken).
    bool open(ID3D11Device *device = nullptr, ID3D11DeviceContext *context = nullptr)
    {
        if (!open_device(device, context)) {
            return false;
        }
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
        // The semantic names must match the inputs of the vertex shader, because CreateInputLayout
        // below checks them against that shader's bytecode.
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        const std::vector<Vertex> v = scene();
        // 100 triangles of 3 vertices at 32 bytes each make 9600 bytes.
        D3D11_BUFFER_DESC bd = {UINT(v.size() * sizeof(Vertex)),
                                D3D11_USAGE_DEFAULT,
                                D3D11_BIND_VERTEX_BUFFER,
                                0,
                                0,
                                0};
        // CreateBuffer copies the initial data, so the local vector may go away when open()
        // returns.
        D3D11_SUBRESOURCE_DATA init = {v.data(), 0, 0};
        // The first failure ends the chain and makes open() return false, with the remaining
        // members still null for the destructor.
        return device_->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs_) == S_OK &&
               device_->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps_) == S_OK &&
               device_->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout_) == S_OK &&
               device_->CreateBuffer(&bd, &init, &vb_) == S_OK;
    }
    ~LayerScene()
    {
        // The base destructor would unbind too late for these four: they are released here, before
        // it runs.
        unbind();
        release(vb_);
        release(layout_);
        release(ps_);
        release(vs_);
    }
    // One frame, waited for unless WAIT is false.
    void frame(bool wait = true)
    {
        // Every binding is set again in each frame, so a frame does not depend on what else was
        // done with a shared context since the last one.
        UINT stride = sizeof(Vertex), offset = 0;
        context_->IASetInputLayout(layout_);
        context_->IASetVertexBuffers(0, 1, &vb_, &stride, &offset);
        context_->IASetPrimitiveTopology(4);
        context_->VSSetShader(vs_, nullptr, 0);
        context_->PSSetShader(ps_, nullptr, 0);
        // Each draw covers the whole buffer, 3 x 100 = 300 vertices from the first one.
        draw_frame(draw_count_, per_state, [&] { context_->Draw(3 * triangles, 0); });
        if (!wait) {
            // Without the query's wait nothing here would push the recorded commands to the
            // device, so they are flushed explicitly.
            context_->Flush();
            return;
        }
        // The qualified name is needed because the bool parameter hides the member function of the
        // same name.
        LayerDevice::wait();
    }

  private:
    uint32_t draw_count_;
    ID3D11VertexShader *vs_ = nullptr;
    ID3D11PixelShader *ps_ = nullptr;
    ID3D11InputLayout *layout_ = nullptr;
    ID3D11Buffer *vb_ = nullptr;
};

// The same scene through plain Vulkan: the same SPIR-V, both pipelines
// built beforehand, one rendering pass per frame.
class PlainScene
{
  public:
    // READBACK: each frame is copied into host memory as well.
    explicit PlainScene(uint32_t draw_count = draws, bool readback = false)
        : draw_count_(draw_count), readback_(readback)
    {
    }
    bool open()
    {
        // Shaders are compiled before any Vulkan object exists, so a refusal here leaves device_
        // null and the destructor with nothing to do.
        std::vector<uint32_t> code[2];
        const char *names[2] = {"vs_passthrough", "ps_colour"};
        const zuvo_d3d::ShaderStage stages[2] = {zuvo_d3d::ShaderStage::vertex,
                                                 zuvo_d3d::ShaderStage::pixel};
        for (int i = 0; i < 2; i++) {
            const std::vector<uint8_t> &c = dxbc_fixture(names[i]).dxbc;
            zuvo_d3d::CompiledShader s;
            if (!zuvo_d3d::compile_shader(c.data(), c.size(), stages[i], nullptr, &s).ok()) {
                return false;
            }
            code[i] = s.spirv;
        }
        if (!gpu_.open()) {
            return false;
        }
        // Set only once gpu_ has opened: a non-null device_ is the destructor's sign that there
        // may be objects to destroy.
        device_ = gpu_.device;
        cb_ = gpu_.cb;

        // The target and the vertices.
        VkImageCreateInfo ic = vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ic.imageType = VK_IMAGE_TYPE_2D;
        ic.format = VK_FORMAT_R8G8B8A8_UNORM;
        ic.extent = {W, H, 1};
        ic.mipLevels = ic.arrayLayers = 1;
        ic.samples = VK_SAMPLE_COUNT_1_BIT;
        // The transfer source usage is what the copy to the readback buffer in frame() requires.
        ic.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        vkCreateImage(device_, &ic, nullptr, &image_);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device_, image_, &req);
        // No property is asked for, as the host never maps the image.
        image_memory_ = allocate(req, 0);
        vkBindImageMemory(device_, image_, image_memory_, 0);
        VkImageViewCreateInfo vi =
            vk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image_;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ic.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(device_, &vi, nullptr, &view_);
        const std::vector<Vertex> v = scene();
        VkBufferCreateInfo bc = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bc.size = v.size() * sizeof(Vertex);
        bc.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        vkCreateBuffer(device_, &bc, nullptr, &vb_);
        vkGetBufferMemoryRequirements(device_, vb_, &req);
        // Host-visible memory can be mapped, and coherent memory needs no flush after the memcpy
        // below.
        vb_memory_ = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkBindBufferMemory(device_, vb_, vb_memory_, 0);
        void *p = nullptr;
        // The mapping is never undone by hand; freeing the memory in the destructor ends it.
        vkMapMemory(device_, vb_memory_, 0, VK_WHOLE_SIZE, 0, &p);
        memcpy(p, v.data(), bc.size);
        if (readback_) {
            VkBufferCreateInfo rc = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
            // Four bytes for each pixel, 1024 x 768 x 4 = 3,145,728 in all, computed in the wide
            // type.
            rc.size = VkDeviceSize(W) * H * 4;
            rc.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            vkCreateBuffer(device_, &rc, nullptr, &readback_buffer_);
            vkGetBufferMemoryRequirements(device_, readback_buffer_, &req);
            readback_memory_ = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
            vkBindBufferMemory(device_, readback_buffer_, readback_memory_, 0);
            // Mapped once and kept, so that a frame's readback costs a memcpy and no map call.
            vkMapMemory(device_, readback_memory_, 0, VK_WHOLE_SIZE, 0, &readback_bytes_);
        }

        // Both pipelines.
        VkShaderModule modules[2];
        for (int i = 0; i < 2; i++) {
            VkShaderModuleCreateInfo mi =
                vk<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
            // codeSize is in bytes, while the SPIR-V is held as 32-bit words.
            mi.codeSize = code[i].size() * 4;
            mi.pCode = code[i].data();
            vkCreateShaderModule(device_, &mi, nullptr, &modules[i]);
        }
        // An empty layout: this scene gives its shaders no descriptor sets and no push constants.
        VkPipelineLayoutCreateInfo pli =
            vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        vkCreatePipelineLayout(device_, &pli, nullptr, &layout_);
        VkPipelineShaderStageCreateInfo si[2] = {};
        for (int i = 0; i < 2; i++) {
            si[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            // The order follows names[] above: index 0 is the vertex shader, index 1 the pixel
            // shader.
            si[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            si[i].module = modules[i];
            si[i].pName = "main";
        }
        VkVertexInputBindingDescription binding = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        // The locations 0 and 1 stand for position and colour, at the same offsets as in the layer
        // scene's input layout.
        VkVertexInputAttributeDescription attrs[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                      {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        VkPipelineVertexInputStateCreateInfo vis = vk<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vis.vertexBindingDescriptionCount = 1;
        vis.pVertexBindingDescriptions = &binding;
        vis.vertexAttributeDescriptionCount = 2;
        vis.pVertexAttributeDescriptions = attrs;
        // frame() records no viewport or scissor, so the size has to be given to the pipelines
        // here. The two results are used in turn, like the layer's two blend states.
        const bool ok = plain_vulkan::blend_pair(device_, si, vis, layout_,
                                                 VK_FORMAT_R8G8B8A8_UNORM, W, H, pipelines_);
        // A module is needed only while pipelines are being created, so both go now, whether or
        // not that worked.
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(device_, m, nullptr);
        }
        return ok;
    }
    ~PlainScene()
    {
        if (device_) {
            // Nothing may be destroyed while the device still uses it.
            vkDeviceWaitIdle(device_);
            for (VkPipeline p : pipelines_) {
                vkDestroyPipeline(device_, p, nullptr);
            }
            vkDestroyPipelineLayout(device_, layout_, nullptr);
            vkDestroyBuffer(device_, vb_, nullptr);
            vkFreeMemory(device_, vb_memory_, nullptr);
            // Without readback these handles are still null, which the Vulkan destroy and free
            // calls accept; the same goes for a query pool that no frame asked for.
            vkDestroyBuffer(device_, readback_buffer_, nullptr);
            vkFreeMemory(device_, readback_memory_, nullptr);
            vkDestroyImageView(device_, view_, nullptr);
            vkDestroyImage(device_, image_, nullptr);
            vkFreeMemory(device_, image_memory_, nullptr);
            vkDestroyQueryPool(device_, occlusion_, nullptr);
        }
    }
    // One frame, waited for; with readback, copied into SCANOUT (W x H x 4
    // bytes, tightly packed). With SAMPLES, the frame's draws run inside an
    // occlusion query whose count lands there, and *SUBMIT_TO_RESULT (when
    // given) gets the seconds from the submit to the count in hand.
    void frame(uint8_t *scanout = nullptr, uint64_t *samples = nullptr,
               double *submit_to_result = nullptr)
    {
        // The pool is made by the first frame that wants a count and kept for later ones; its
        // creation falls outside the submit-to-result time.
        if (samples && !occlusion_) {
            VkQueryPoolCreateInfo qi =
                vk<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
            qi.queryType = VK_QUERY_TYPE_OCCLUSION;
            qi.queryCount = 1;
            vkCreateQueryPool(device_, &qi, nullptr, &occlusion_);
        }
        VkCommandBufferBeginInfo bi =
            vk<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        // The commands are recorded afresh for each frame and submitted once, which is what this
        // flag promises.
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb_, &bi);
        VkImageMemoryBarrier b = vk<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // An undefined old layout lets the previous contents be dropped, which is fine because the
        // pass clears the image. It also makes the first frame no different from later ones.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image_;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
        if (samples) {
            // A query must be reset before it is begun again, and the reset is not allowed inside
            // a rendering pass.
            vkCmdResetQueryPool(cb_, occlusion_, 0, 1);
        }
        VkRenderingAttachmentInfo att =
            vk<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        att.imageView = view_;
        att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        att.clearValue.color = {{0, 0, 0, 1}};
        VkRenderingInfo ri = vk<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        ri.renderArea = {{0, 0}, {W, H}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &att;
        vkCmdBeginRendering(cb_, &ri);
        VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb_, 0, 1, &vb_, &offset);
        if (samples) {
            // The precise bit asks for the exact number of samples; without it any non-zero value
            // may stand for "some passed". Begin and end both lie inside the pass, around all the
            // draws.
            vkCmdBeginQuery(cb_, occlusion_, 0, VK_QUERY_CONTROL_PRECISE_BIT);
        }
        for (uint32_t i = 0; i < draw_count_; i++) {
            // The same rule as LayerDevice::draw_frame, but here a change of blend state is a
            // change of pipeline: draws 0 to 9 use the first, 10 to 19 the second.
            if (i % per_state == 0) {
                vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipelines_[i / per_state % 2]);
            }
            vkCmdDraw(cb_, 3 * triangles, 1, 0, 0);
        }
        if (samples) {
            vkCmdEndQuery(cb_, occlusion_, 0);
        }
        vkCmdEndRendering(cb_);
        if (readback_) {
            // The barrier record is used again, now to make the pass's colour writes visible to
            // the copy. The layout stays general, so only access and stages change.
            b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            b.oldLayout = b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            vkCmdPipelineBarrier(cb_, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
            // The zeroed row length and image height mean tightly packed rows, which lets the
            // final memcpy take the frame as one block.
            VkBufferImageCopy copy = {};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {W, H, 1};
            vkCmdCopyImageToBuffer(cb_, image_, VK_IMAGE_LAYOUT_GENERAL, readback_buffer_, 1,
                                   &copy);
        }
        vkEndCommandBuffer(cb_);
        VkSubmitInfo si = vk<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb_;
        // Recording is already over, so the time reported covers only submit, execution, fence
        // wait and fetching the count.
        auto submitted = std::chrono::steady_clock::now();
        vkQueueSubmit(gpu_.queue, 1, &si, gpu_.fence);
        // The one command buffer, fence and query are shared by all frames, so each frame must
        // finish before the next is recorded.
        vkWaitForFences(device_, 1, &gpu_.fence, VK_TRUE, UINT64_MAX);
        if (samples) {
            // No wait flag is needed: the fence has signalled, so the query's result is already
            // available.
            vkGetQueryPoolResults(device_, occlusion_, 0, 1, sizeof(*samples), samples,
                                  sizeof(*samples), VK_QUERY_RESULT_64_BIT);
            // The time is written only together with a count; without samples the caller's
            // variable is left untouched.
            if (submit_to_result) {
                *submit_to_result =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted)
                        .count();
            }
        }
        // A fence must be unsignalled when it is next submitted. The command buffer may be reset
        // because the wait above has shown it is no longer in use.
        vkResetFences(device_, 1, &gpu_.fence);
        vkResetCommandBuffer(cb_, 0);
        // With readback but no destination the device still copies the frame into the buffer; only
        // the host's memcpy is left out.
        if (readback_ && scanout) {
            memcpy(scanout, readback_bytes_, size_t(W) * H * 4);
        }
    }

  private:
    VkDeviceMemory allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want)
    {
        return gpu_.allocate(req, want);
    }

    uint32_t draw_count_;
    bool readback_;
    VkBuffer readback_buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory_ = VK_NULL_HANDLE;
    // Points into readback_memory_ and is valid until that memory is freed; null without readback.
    void *readback_bytes_ = nullptr;
    plain_vulkan::Device gpu_; // destroyed after everything made on it
    // Copies of gpu_'s handles, kept for short calls; gpu_ remains their owner, so the destructor
    // does not destroy them.
    VkDevice device_ = VK_NULL_HANDLE;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    VkQueryPool occlusion_ = VK_NULL_HANDLE;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory image_memory_ = VK_NULL_HANDLE, vb_memory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkBuffer vb_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipelines_[2] = {};
};

} // namespace d3d11_scene
