// The Direct3D 9 layer on lavapipe: a frame of 2,000 fixed-function draws
// of 100 small lit, textured triangles each at 1024 x 768 (two lights, one
// texture stage), the blend state and the texture factor changing every
// 10 draws, once the layer's caches are warm; the same scene through plain
// Vulkan (the layer's programs for it, pipelines built beforehand) and the
// ratio of the two frame rates in the same run.  Also: the cost of one SM2
// shader's way to SPIR-V (token check, up-conversion, compile) and of one
// fixed-function state-key miss (program generation, check, up-conversion,
// compile).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vulkan/vulkan.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/d3d/d3d9-draw.h"
#include "compat/d3d/d3d9-fixed.h"
#include "compat/d3d/dxbc-validate.h"
#include "compat/d3d/shaders.h"
#include "compat/d3d/sm3-to-sm4.h"
#include "compat/d3d/sm3-validate.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/window.h"
#include "frame-bench.h"
#include "plain-vulkan.h"

namespace
{

// One frame is 2000 * 100 = 200,000 triangles in 2000 / 10 = 200 state groups. scene() lays its
// triangles out as a 10 by 10 grid, so a triangles count above 100 would add rows past the top of
// the clip volume.
constexpr uint32_t W = 1024, H = 768, draws = 2000, triangles = 100, per_state = 10;

// Every run on lavapipe, whatever the machine has.
struct Pin {
    // Runs during static initialisation, before main and so before a benchmark creates a Vulkan
    // instance; the loader reads the variables then. Both names are set because loaders differ in
    // which one they know, and the last argument 1 replaces whatever the environment already held.
    Pin()
    {
        setenv("VK_ICD_FILENAMES", ZUVO_BENCH_LVP_ICD, 1);
        setenv("VK_DRIVER_FILES", ZUVO_BENCH_LVP_ICD, 1);
    }
};
Pin pin;

// Tightly packed, 12 + 12 + 8 = 32 bytes, in the order a flexible vertex format demands: position,
// normal, coordinates. The offsets 0, 12 and 24 are repeated in PlainScene::pipelines(), so a
// changed field must be changed there and in fvf too.
struct Vertex {
    float pos[3];
    float normal[3];
    float uv[2];
};
// Shared by both paths: the layer gets it through SetFVF, and the plain scene and the key-miss
// benchmark turn it into a vertex declaration.
constexpr DWORD fvf = 0x002 | 0x010 | 0x100; // XYZ, NORMAL, TEX1

// 100 triangles of about 24 x 24 pixels spread over the target.
std::vector<Vertex> scene()
{
    // No transform is set on either path, so Direct3D 9's identity matrices apply and these
    // positions are already clip coordinates. The normals lean towards -z while the lights shine
    // towards +z, which keeps the diffuse terms above zero.
    std::vector<Vertex> v;
    for (uint32_t t = 0; t < triangles; t++) {
        // The integer division picks the row and the remainder the column. Triangle 37 is column
        // 7, row 3: x = -0.95 + 1.9 * 0.7 = 0.38 and y = -0.95 + 1.9 * 0.3 = -0.38. Column 9
        // starts at 0.76, so the last triangle still ends inside the target.
        float x = -0.95f + 1.9f * float(t % 10) / 10, y = -0.95f + 1.9f * float(t / 10) / 10;
        // Clip space is 2 units wide, so 48 / 1024 of a unit covers 48 / 1024 * 1024 / 2 = 24
        // pixels; the height works out the same way.
        const float dx = 48.0f / W, dy = 48.0f / H;
        v.push_back({{x, y, 0.5f}, {0, 0, -1}, {0, 0}});
        v.push_back({{x, y + dy, 0.5f}, {0.3f, 0, -1}, {0, 1}});
        v.push_back({{x + dx, y, 0.5f}, {0, 0.3f, -1}, {1, 0}});
    }
    return v;
}

// The scene's 64 x 64 texture: texel (x, y) as A8R8G8B8.
uint32_t texel(uint32_t x, uint32_t y)
{
    // Coordinates stop at 63, so each channel stops at 252 and cannot spill into its neighbour.
    // texel(1, 2) is 0xff04080c: red 4, green 8, blue (1 ^ 2) * 4 = 12. In little-endian memory
    // that is B, G, R, A, the order of the plain scene's VK_FORMAT_B8G8R8A8_UNORM.
    return 0xff000000u | (x * 4) << 16 | (y * 4) << 8 | ((x ^ y) * 4);
}

// Owns the window and the COM references it creates. frame() may be called only after open() has
// returned true, since it uses device_ and done_ unchecked; a failed open() leaves the remaining
// pointers null, which the destructor allows for.
class Scene
{
  public:
    // Creates the objects first and sets the state last. The state stays on the device between
    // frames, so frame() only has to touch the two render states that vary.
    bool open()
    {
        window_ = CreateWindowExA(0, "STATIC", "bench", WS_POPUP | WS_DISABLED, 0, 0, W, H, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
        d3d9_ = Direct3DCreate9(D3D_SDK_VERSION);
        if (!window_ || !d3d9_) {
            return false;
        }
        // The zeroed fields also mean no automatic depth buffer, so the draws run without a depth
        // test and frame() clears the colour target alone.
        D3DPRESENT_PARAMETERS pp = {};
        pp.BackBufferWidth = W;
        pp.BackBufferHeight = H;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.hDeviceWindow = window_;
        pp.Windowed = TRUE;
        if (d3d9_->CreateDevice(0, D3DDEVTYPE_HAL, window_, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                &pp, &device_) != D3D_OK) {
            return false;
        }
        const std::vector<Vertex> v = scene();
        void *p = nullptr;
        // The || chain stops at the first failure, so Lock is not called on a buffer that was
        // never created. A lock of offset 0 and size 0 covers the whole buffer.
        if (device_->CreateVertexBuffer(UINT(v.size() * sizeof(Vertex)), 0, fvf, D3DPOOL_DEFAULT,
                                        &vb_, nullptr) != D3D_OK ||
            vb_->Lock(0, 0, &p, 0) != D3D_OK) {
            return false;
        }
        memcpy(p, v.data(), v.size() * sizeof(Vertex));
        vb_->Unlock();
        D3DLOCKED_RECT lr = {};
        if (device_->CreateTexture(64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture_,
                                   nullptr) != D3D_OK ||
            texture_->LockRect(0, &lr, nullptr, 0) != D3D_OK) {
            return false;
        }
        // Rows are Pitch bytes apart, which may be more than the 64 * 4 = 256 bytes of texels, so
        // each row address is computed from the pitch and only then indexed by texel.
        for (uint32_t y = 0; y < 64; y++) {
            for (uint32_t x = 0; x < 64; x++) {
                reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch)[x] =
                    texel(x, y);
            }
        }
        texture_->UnlockRect(0);
        // The event query is what lets frame() wait for the rendering itself and not just for the
        // calls to return.
        if (device_->CreateQuery(D3DQUERYTYPE_EVENT, &done_) != D3D_OK) {
            return false;
        }
        device_->SetFVF(fvf);
        device_->SetStreamSource(0, vb_, 0, sizeof(Vertex));
        device_->SetTexture(0, texture_);
        device_->SetRenderState(22, 1); // CULLMODE NONE
        D3DMATERIAL9 m = {{0.8f, 0.8f, 0.8f, 1}, {0.2f, 0.2f, 0.2f, 1}, {}, {}, 0};
        device_->SetMaterial(&m);
        // Light 0 has green 0.5 and direction (0.3, 0.2, 1), light 1 has green 0.7 and direction
        // (-0.3, 0.2, 1). scene_state() repeats these lights and the material; if the two drift
        // apart, the ratio compares different scenes.
        for (DWORD i = 0; i < 2; i++) {
            D3DLIGHT9 l = {};
            l.Type = 3; // directional
            l.Diffuse = {0.6f, 0.5f + 0.2f * float(i), 0.4f, 1};
            l.Direction = {0.3f - 0.6f * float(i), 0.2f, 1};
            device_->SetLight(i, &l);
            device_->LightEnable(i, TRUE);
        }
        // The stage's colour is texture times lit diffuse. Stage 1 keeps its default of disabled,
        // which ends the cascade after this one stage.
        device_->SetTextureStageState(0, 1, 4); // MODULATE
        device_->SetTextureStageState(0, 2, 2); // TEXTURE
        device_->SetTextureStageState(0, 3, 0); // DIFFUSE
        // The factors add source to destination, but they count only while ALPHABLENDENABLE is on,
        // so they can be set once here and switched per group in frame().
        device_->SetRenderState(19, 2);         // SRCBLEND ONE
        device_->SetRenderState(20, 2);         // DESTBLEND ONE
        return true;
    }
    // Releases in the reverse order of creation: the objects made by the device, the device, the
    // Direct3D object, then the window the device presents to. The null checks cover an open()
    // that stopped halfway.
    ~Scene()
    {
        if (done_) {
            done_->Release();
        }
        if (texture_) {
            texture_->Release();
        }
        if (vb_) {
            vb_->Release();
        }
        if (device_) {
            device_->Release();
        }
        if (d3d9_) {
            d3d9_->Release();
        }
        if (window_) {
            DestroyWindow(window_);
        }
    }
    // One frame, waited for.  False when a draw is refused.
    bool frame()
    {
        // Needed before the draws because half of the groups blend additively: without it each
        // frame would add to the one before.
        device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0);
        device_->BeginScene();
        bool ok = true;
        for (uint32_t d = 0; d < draws; d++) {
            // k runs from 0 to 199. Draw 10 gives k = 1: blending on, factor 0xff010203; draw 20
            // gives k = 2: blending off, factor 0xff020406. The largest product, 199 * 0x10203 =
            // 0xc89055, stays below the alpha byte, so the factor differs for each group. The
            // stage's colour reads only texture and diffuse, so the factor changes state but not
            // the colour.
            if (d % per_state == 0) {
                const uint32_t k = d / per_state;
                device_->SetRenderState(27, k & 1);                     // ALPHABLENDENABLE
                device_->SetRenderState(60, 0xff000000u | k * 0x10203); // TEXTUREFACTOR
            }
            // Primitive type 4 is a triangle list, so 100 primitives read 300 vertices. After one
            // refusal the && skips the remaining draws, but the scene is still ended and waited
            // for.
            ok = ok && device_->DrawPrimitive(4, 0, triangles) == D3D_OK;
        }
        device_->EndScene();
        // The event completes once the work issued before it is done. The flush flag makes sure
        // the commands are submitted, otherwise the loop could poll for work still sitting in a
        // buffer. It spins only on S_FALSE, so an error code ends the wait as well.
        done_->Issue(D3DISSUE_END);
        while (done_->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
        }
        return ok;
    }

  private:
    HWND window_ = nullptr;
    IDirect3D9 *d3d9_ = nullptr;
    IDirect3DDevice9 *device_ = nullptr;
    IDirect3DVertexBuffer9 *vb_ = nullptr;
    IDirect3DTexture9 *texture_ = nullptr;
    IDirect3DQuery9 *done_ = nullptr;
};

void BM_LayerFixedFunctionFrame(benchmark::State &state)
{
    Scene s;
    // This untimed frame goes through both blend settings and all 200 texture factors, so what the
    // layer builds on first use is already built when the timing starts.
    if (!s.open() || !s.frame()) { // the caches warm
        state.SkipWithError("no Direct3D 9 device, or a refused draw");
        return;
    }
    for (auto _ : state) {
        s.frame();
    }
    // A rate counter divides the iteration count by the elapsed time, which gives frames per
    // second.
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time, because lavapipe renders on worker threads and this thread's CPU time would leave
// their work out.
BENCHMARK(BM_LayerFixedFunctionFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Direct3D 9's default state with the scene's lights, material and stage
// 0 (the texture modulated by the lit colour), as the layer sees it.
zuvo_d3d::DeviceState9 scene_state()
{
    // Must match what Scene::open() sets. The texture stage is left at Direct3D 9's defaults:
    // stage 0 modulates the texture with the current colour, and in stage 0 the current colour is
    // the diffuse one, the same result as the explicit states in open().
    zuvo_d3d::DeviceState9 s;
    zuvo_d3d::d3d9_default_state(&s, false);
    s.viewport = {0, 0, W, H, 0, 1};
    s.render_states[22] = 1; // CULLMODE NONE
    s.material = {{0.8f, 0.8f, 0.8f, 1}, {0.2f, 0.2f, 0.2f, 1}, {}, {}, 0};
    s.lights.resize(2);
    for (uint32_t i = 0; i < 2; i++) {
        D3DLIGHT9 &l = s.lights[i].light;
        l = {};
        l.Type = 3; // directional
        l.Diffuse = {0.6f, 0.5f + 0.2f * float(i), 0.4f, 1};
        l.Direction = {0.3f - 0.6f * float(i), 0.2f, 1};
        s.lights[i].set = s.lights[i].enabled = true;
    }
    return s;
}

using plain_vulkan::vk;

// The same scene through plain Vulkan: the SPIR-V of the layer's
// fixed-function programs for the scene's state, their constants written
// once, both pipelines (blending off and on) built beforehand, one
// rendering per frame and a pipeline bound every 10 draws.
class PlainScene
{
  public:
    // The order matters. programs() needs no device and yields the constants resources() uploads
    // and the shaders whose declarations shape the descriptor sets; resources() ends by making the
    // pipeline layout that pipelines() needs. device_ stays null until the device is open, which
    // tells the destructor there is nothing to destroy.
    bool open()
    {
        if (!programs() || !gpu_.open()) {
            return false;
        }
        device_ = gpu_.device;
        cb_ = gpu_.cb;
        return targets() && resources() && pipelines();
    }
    ~PlainScene()
    {
        if (device_) {
            // Nothing may be destroyed while the queue still uses it. After that the order is
            // users before what they use: views before images, and images and buffers before their
            // memory. Vulkan ignores null handles here, so an open() that stopped halfway needs no
            // extra checks, and the descriptor sets go with their pool.
            vkDeviceWaitIdle(device_);
            for (VkPipeline p : pipelines_) {
                vkDestroyPipeline(device_, p, nullptr);
            }
            vkDestroyPipelineLayout(device_, layout_, nullptr);
            for (VkDescriptorSetLayout l : set_layouts_) {
                vkDestroyDescriptorSetLayout(device_, l, nullptr);
            }
            vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
            vkDestroySampler(device_, sampler_, nullptr);
            vkDestroyImageView(device_, texture_view_, nullptr);
            vkDestroyImage(device_, texture_, nullptr);
            vkDestroyBuffer(device_, constants_, nullptr);
            vkDestroyBuffer(device_, vb_, nullptr);
            vkDestroyImageView(device_, view_, nullptr);
            vkDestroyImage(device_, image_, nullptr);
            for (VkDeviceMemory m : memory_) {
                vkFreeMemory(device_, m, nullptr);
            }
        }
    }
    // One frame, waited for.
    void frame()
    {
        VkCommandBufferBeginInfo bi =
            vk<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb_, &bi);
        VkImageMemoryBarrier b[2] = {
            vk<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER),
            vk<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER)};
        // Both images move to GENERAL, the layout that the attachment below and the texture's
        // descriptor name. UNDEFINED lets the driver discard the target's old pixels, which the
        // clear replaces anyway; the texture's entry gets another old layout below because its
        // texels must survive.
        for (VkImageMemoryBarrier &x : b) {
            x.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
            x.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            x.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            x.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            x.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        }
        b[0].image = image_;
        b[1].image = texture_;
        // The texture's texels were written by the host before the first
        // frame; later frames keep its layout.
        b[1].oldLayout = texture_ready_ ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PREINITIALIZED;
        texture_ready_ = true;
        vkCmdPipelineBarrier(cb_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 2, b);
        VkRenderingAttachmentInfo att =
            vk<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        att.imageView = view_;
        att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Clears to opaque black, the same colour as the layer's Clear with 0xff000000, so
        // additive groups start from the same picture.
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
        // Vertices and descriptor sets are bound once and stay valid across the pipeline changes,
        // because both pipelines are made with the same layout. Only sets 0 and 1 are bound; the
        // layout's third set has no bindings.
        vkCmdBindVertexBuffers(cb_, 0, 1, &vb_, &offset);
        vkCmdBindDescriptorSets(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 2, sets_, 0,
                                nullptr);
        for (uint32_t i = 0; i < draws; i++) {
            // Draws 0 to 9 use pipeline 0, draws 10 to 19 pipeline 1, draws 20 to 29 pipeline 0
            // again: the same rhythm as k & 1 in Scene::frame().
            if (i % per_state == 0) {
                vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  pipelines_[i / per_state % 2]);
            }
            vkCmdDraw(cb_, 3 * triangles, 1, 0, 0);
        }
        vkCmdEndRendering(cb_);
        vkEndCommandBuffer(cb_);
        VkSubmitInfo si = vk<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb_;
        vkQueueSubmit(gpu_.queue, 1, &si, gpu_.fence);
        // The wait comes first: a command buffer may not be reset while it is executing, and a
        // fence may not be reset while a submission uses it. Both are then ready for the next
        // frame, which is why one of each is enough.
        vkWaitForFences(device_, 1, &gpu_.fence, VK_TRUE, UINT64_MAX);
        vkResetFences(device_, 1, &gpu_.fence);
        vkResetCommandBuffer(cb_, 0);
    }

  private:
    // The layer's fixed-function programs for the scene, compiled as the
    // layer compiles them (the vertex program linked to the pixel one).
    bool programs()
    {
        // Runs from state to programs in the order the data needs: vertex declaration, generated
        // token streams with their constants in ff_, validation, then the compiled variants.
        const zuvo_d3d::DeviceState9 s = scene_state();
        std::vector<D3DVERTEXELEMENT9> decl;
        const char *why = nullptr;
        if (!zuvo_d3d::d3d9_fvf_declaration(fvf, &decl, &why)) {
            return false;
        }
        // Only whether a texture is bound, and its kind, are read.
        zuvo_d3d::D3D9BoundTexture textures[zuvo_d3d::d3d9_samplers];
        textures[0].texture = reinterpret_cast<zuvo_d3d::Texture *>(&texture_ready_);
        std::string reason;
        if (!zuvo_d3d::d3d9_fixed_function(s, decl, textures, true, true, &ff_, &reason)) {
            return false;
        }
        zuvo_d3d::Sm3Program vp, pp;
        if (!zuvo_d3d::sm3_validate(ff_.vs, &vp).ok() ||
            !zuvo_d3d::sm3_validate(ff_.ps, &pp).ok()) {
            return false;
        }
        // Kept as members because vs_ and ps_ point to variants obtained from them and are read
        // later by descriptors() and pipelines().
        vs_program_ = std::make_unique<zuvo_d3d::D3D9Program>(ff_.vs, vp);
        ps_program_ = std::make_unique<zuvo_d3d::D3D9Program>(ff_.ps, pp);
        ps_ = ps_program_->variant(nullptr);
        if (!ps_) {
            return false;
        }
        // The pixel variant has to exist first, since its inputs decide what the vertex program is
        // linked to. System values are left out, as they do not come from the vertex program's
        // ordinary outputs; the others pass on name, semantic index and register so that both
        // stages agree on the locations.
        std::vector<zuvo_d3d::Sm4LinkedInput> link;
        for (const zuvo_d3d::DxbcSignatureElement &e : ps_->program.inputs) {
            if (e.system_value == 0 && e.register_index < 32) {
                link.push_back({e.name, e.semantic_index, e.register_index});
            }
        }
        vs_ = vs_program_->variant(&link);
        return vs_ != nullptr;
    }
    // The way this class gets device memory: each block is noted in memory_, which the destructor
    // frees after the images and buffers bound to it.
    VkDeviceMemory allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want)
    {
        const VkDeviceMemory m = gpu_.allocate(req, want);
        memory_.push_back(m);
        return m;
    }
    // Coherent memory makes the host's writes visible without vkFlushMappedMemoryRanges, and
    // neither host_buffer() nor the texture upload makes that call.
    static constexpr VkMemoryPropertyFlags host =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // A host-visible buffer of USAGE holding SIZE bytes of DATA.
    VkBuffer host_buffer(VkBufferUsageFlags usage, const void *data, size_t size)
    {
        // The buffer gets a memory block of its own, bound at offset 0, so no suballocation or
        // alignment is needed. The caller keeps the handle in a member for the destructor, while
        // the memory is tracked by allocate(). DATA is copied and may go away after the call.
        VkBufferCreateInfo bc = vk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bc.size = size;
        bc.usage = usage;
        VkBuffer b = VK_NULL_HANDLE;
        vkCreateBuffer(device_, &bc, nullptr, &b);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device_, b, &req);
        VkDeviceMemory m = allocate(req, host);
        vkBindBufferMemory(device_, b, m, 0);
        void *p = nullptr;
        vkMapMemory(device_, m, 0, VK_WHOLE_SIZE, 0, &p);
        memcpy(p, data, size);
        vkUnmapMemory(device_, m);
        return b;
    }
    bool targets()
    {
        VkImageCreateInfo ic = vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ic.imageType = VK_IMAGE_TYPE_2D;
        ic.format = VK_FORMAT_B8G8R8A8_UNORM;
        ic.extent = {W, H, 1};
        ic.mipLevels = ic.arrayLayers = 1;
        ic.samples = VK_SAMPLE_COUNT_1_BIT;
        ic.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        vkCreateImage(device_, &ic, nullptr, &image_);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device_, image_, &req);
        // A property mask of 0 asks for no particular kind of memory, as the host never maps the
        // target. The memory must be bound before the view is created.
        vkBindImageMemory(device_, image_, allocate(req, 0), 0);
        VkImageViewCreateInfo vi =
            vk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image_;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ic.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return vkCreateImageView(device_, &vi, nullptr, &view_) == VK_SUCCESS;
    }
    // The vertices, the constants of both stages, the texture and its sampler.
    bool resources()
    {
        const std::vector<Vertex> v = scene();
        vb_ = host_buffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, v.data(), v.size() * sizeof(Vertex));
        // cb0 of each stage, the vertex stage's cb1 (the half-pixel offset),
        // and zeros for any other buffer a program declares.
        std::vector<uint8_t> c(4 * block, 0);
        memcpy(&c[0], ff_.vs_constants, sizeof ff_.vs_constants);
        // A pixel is 2 / W wide and 2 / H high in clip space, so 1 / 1024 and 1 / 768 are half a
        // pixel each. Direct3D 9 puts pixel centres on whole coordinates and Vulkan on halves,
        // hence the shift.
        const float offset[4] = {1.0f / float(W), -1.0f / float(H), 0, 0};
        memcpy(&c[block], offset, sizeof offset);
        memcpy(&c[2 * block], ff_.ps_constants, sizeof ff_.ps_constants);
        constants_ = host_buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, c.data(), c.size());

        VkImageCreateInfo ic = vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ic.imageType = VK_IMAGE_TYPE_2D;
        ic.format = VK_FORMAT_B8G8R8A8_UNORM;
        ic.extent = {64, 64, 1};
        ic.mipLevels = ic.arrayLayers = 1;
        ic.samples = VK_SAMPLE_COUNT_1_BIT;
        // Linear tiling gives the texels a layout the host can query and write directly, so no
        // staging buffer or copy is needed. The initial layout PREINITIALIZED is what keeps those
        // texels through the first frame's barrier.
        ic.tiling = VK_IMAGE_TILING_LINEAR;
        ic.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        ic.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        if (vkCreateImage(device_, &ic, nullptr, &texture_) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device_, texture_, &req);
        VkDeviceMemory m = allocate(req, host);
        vkBindImageMemory(device_, texture_, m, 0);
        VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout sl;
        vkGetImageSubresourceLayout(device_, texture_, &sub, &sl);
        uint8_t *p = nullptr;
        vkMapMemory(device_, m, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&p));
        // The driver chooses the start offset and the row pitch, so both come from the queried
        // layout; a row may be longer than its 256 bytes of texels.
        for (uint32_t y = 0; y < 64; y++) {
            for (uint32_t x = 0; x < 64; x++) {
                reinterpret_cast<uint32_t *>(p + sl.offset + y * sl.rowPitch)[x] = texel(x, y);
            }
        }
        vkUnmapMemory(device_, m);
        VkImageViewCreateInfo vi =
            vk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = texture_;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ic.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(device_, &vi, nullptr, &texture_view_);
        VkSamplerCreateInfo sc = vk<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        // Nearest filtering matches Direct3D 9's default point filters, which Scene leaves alone.
        // The zeroed address modes mean REPEAT, the counterpart of its default wrap.
        sc.magFilter = sc.minFilter = VK_FILTER_NEAREST;
        // descriptors() has to come last here, since it writes the sampler, the texture view and
        // the constant buffer into the sets.
        return vkCreateSampler(device_, &sc, nullptr, &sampler_) == VK_SUCCESS && descriptors();
    }
    // A set per stage with what its program declares, at the layer's
    // bindings.
    bool descriptors()
    {
        VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32},
                                         {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16},
                                         {VK_DESCRIPTOR_TYPE_SAMPLER, 16}};
        VkDescriptorPoolCreateInfo dp =
            vk<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dp.maxSets = 2;
        dp.poolSizeCount = 3;
        dp.pPoolSizes = sizes;
        vkCreateDescriptorPool(device_, &dp, nullptr, &descriptor_pool_);
        // Pass 0 is the vertex stage, pass 1 the pixel stage. Pass 2 has no shader and produces
        // only an empty set layout, so the pool needs room for just two sets.
        for (uint32_t s = 0; s < 3; s++) {
            const zuvo_d3d::CompiledShader *shader = s == 0 ? vs_ : s == 1 ? ps_ : nullptr;
            const VkShaderStageFlags stage =
                s == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
            std::vector<VkDescriptorSetLayoutBinding> b;
            std::vector<VkWriteDescriptorSet> w;
            std::vector<VkDescriptorBufferInfo> buffers;
            // The writes keep pointers to elements of this vector. The reservation stops push_back
            // from moving them, which holds up to 16 constant buffers per stage; a higher count
            // needs a larger reservation.
            buffers.reserve(16);
            const VkDescriptorImageInfo image = {VK_NULL_HANDLE, texture_view_,
                                                 VK_IMAGE_LAYOUT_GENERAL};
            const VkDescriptorImageInfo sampler = {sampler_, VK_NULL_HANDLE,
                                                   VK_IMAGE_LAYOUT_UNDEFINED};
            // Adds the layout binding and returns the matching write, so the two cannot disagree.
            // The caller fills in the buffer or image; dstSet has to wait, because the set can be
            // allocated only once its layout has all bindings.
            auto add = [&](uint32_t binding, VkDescriptorType type) {
                b.push_back({binding, type, 1, stage, nullptr});
                VkWriteDescriptorSet x =
                    vk<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
                x.dstBinding = binding;
                x.descriptorCount = 1;
                x.descriptorType = type;
                return x;
            };
            if (shader) {
                const zuvo_d3d::DxbcProgram &p = shader->program;
                for (uint32_t i = 0; i < zuvo_d3d::shader_constant_buffer_slots; i++) {
                    if (p.constant_buffers >> i & 1) {
                        // cb0 and the vertex stage's cb1 hold their data.
                        const uint32_t at = s == 0 && i < 2 ? i : s == 1 && i == 0 ? 2 : 3;
                        buffers.push_back({constants_, VkDeviceSize(at) * block, block});
                        VkWriteDescriptorSet x = add(zuvo_d3d::binding_of_constant_buffer(i),
                                                     VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
                        x.pBufferInfo = &buffers.back();
                        w.push_back(x);
                    }
                }
                for (uint32_t i = 0; i < 16; i++) {
                    // A nonzero kind means the program declares a texture in that slot. Textures
                    // and samplers are separate descriptors here, and each declared slot gets the
                    // scene's one texture or one sampler.
                    if (p.resource_kinds[i]) {
                        VkWriteDescriptorSet x =
                            add(zuvo_d3d::binding_of_resource(i), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
                        x.pImageInfo = &image;
                        w.push_back(x);
                    }
                    if (p.samplers >> i & 1) {
                        VkWriteDescriptorSet x =
                            add(zuvo_d3d::binding_of_sampler(i), VK_DESCRIPTOR_TYPE_SAMPLER);
                        x.pImageInfo = &sampler;
                        w.push_back(x);
                    }
                }
            }
            VkDescriptorSetLayoutCreateInfo li = vk<VkDescriptorSetLayoutCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
            li.bindingCount = uint32_t(b.size());
            li.pBindings = b.data();
            vkCreateDescriptorSetLayout(device_, &li, nullptr, &set_layouts_[s]);
            if (s == 2) {
                break;
            }
            VkDescriptorSetAllocateInfo sa =
                vk<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
            sa.descriptorPool = descriptor_pool_;
            sa.descriptorSetCount = 1;
            sa.pSetLayouts = &set_layouts_[s];
            if (vkAllocateDescriptorSets(device_, &sa, &sets_[s]) != VK_SUCCESS) {
                return false;
            }
            // The set exists only now, so the destination is filled in for all writes at once. The
            // update must happen within this pass, as the writes point to its local variables.
            for (VkWriteDescriptorSet &x : w) {
                x.dstSet = sets_[s];
            }
            vkUpdateDescriptorSets(device_, uint32_t(w.size()), w.data(), 0, nullptr);
        }
        VkPipelineLayoutCreateInfo pli =
            vk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pli.setLayoutCount = 3;
        pli.pSetLayouts = set_layouts_;
        return vkCreatePipelineLayout(device_, &pli, nullptr, &layout_) == VK_SUCCESS;
    }
    bool pipelines()
    {
        VkShaderModule modules[2] = {};
        const zuvo_d3d::CompiledShader *shaders[2] = {vs_, ps_};
        VkPipelineShaderStageCreateInfo si[2] = {};
        for (int i = 0; i < 2; i++) {
            VkShaderModuleCreateInfo mi =
                vk<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
            // codeSize counts bytes, while the SPIR-V is held as 32-bit words.
            mi.codeSize = shaders[i]->spirv.size() * 4;
            mi.pCode = shaders[i]->spirv.data();
            vkCreateShaderModule(device_, &mi, nullptr, &modules[i]);
            si[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            si[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            si[i].module = modules[i];
            si[i].pName = "main";
        }
        // The vertex program's inputs at their registers: the position,
        // the normal and the coordinates of the vertex.
        std::vector<VkVertexInputAttributeDescription> attrs;
        // Inputs are matched by semantic name, as the register of each is the generated program's
        // choice. The offsets 0, 12 and 24 are those of pos, normal and uv in Vertex; system
        // values take no attribute.
        for (const zuvo_d3d::DxbcSignatureElement &e : vs_->program.inputs) {
            const std::string name = e.name;
            if (name == "POSITION") {
                attrs.push_back({e.register_index, 0, VK_FORMAT_R32G32B32_SFLOAT, 0});
            } else if (name == "NORMAL") {
                attrs.push_back({e.register_index, 0, VK_FORMAT_R32G32B32_SFLOAT, 12});
            } else if (name == "TEXCOORD" && e.semantic_index == 0) {
                attrs.push_back({e.register_index, 0, VK_FORMAT_R32G32_SFLOAT, 24});
            } else if (!e.system_value) {
                return false;
            }
        }
        VkVertexInputBindingDescription binding = {0, sizeof(Vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        VkPipelineVertexInputStateCreateInfo vis = vk<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vis.vertexBindingDescriptionCount = 1;
        vis.pVertexBindingDescriptions = &binding;
        vis.vertexAttributeDescriptionCount = uint32_t(attrs.size());
        vis.pVertexAttributeDescriptions = attrs.data();
        const bool ok = plain_vulkan::blend_pair(device_, si, vis, layout_,
                                                 VK_FORMAT_B8G8R8A8_UNORM, W, H, pipelines_);
        // Modules are needed only while pipelines are being created, so they can go whether or not
        // that succeeded.
        for (VkShaderModule m : modules) {
            vkDestroyShaderModule(device_, m, nullptr);
        }
        return ok;
    }

    // 4096 bytes hold 256 four-float registers. It is also a multiple of 256, the largest offset
    // alignment Vulkan lets a device require for uniform buffers, so a block can start at any
    // multiple of it.
    static constexpr uint32_t block = 4096; // bytes per constant buffer
    // Filled by programs() and read again by resources(), which uploads the constants generated
    // together with the token streams.
    zuvo_d3d::D3D9FixedPrograms ff_;
    std::unique_ptr<zuvo_d3d::D3D9Program> vs_program_, ps_program_;
    const zuvo_d3d::CompiledShader *vs_ = nullptr, *ps_ = nullptr;
    // False until the first frame has recorded the texture's move out of PREINITIALIZED; from then
    // on the barrier starts from GENERAL.
    bool texture_ready_ = false;
    plain_vulkan::Device gpu_; // destroyed after everything made on it
    VkDevice device_ = VK_NULL_HANDLE;
    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    std::vector<VkDeviceMemory> memory_;
    VkImage image_ = VK_NULL_HANDLE, texture_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE, texture_view_ = VK_NULL_HANDLE;
    VkBuffer vb_ = VK_NULL_HANDLE, constants_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
    // One more layout than there are sets: the third is empty and exists only for the pipeline
    // layout.
    VkDescriptorSetLayout set_layouts_[3] = {};
    VkDescriptorSet sets_[2] = {};
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkPipeline pipelines_[2] = {};
};

void BM_PlainVulkanFrame(benchmark::State &state)
{
    PlainScene s;
    frame_bench::warm_frames(state, s, "no plain Vulkan scene");
}
BENCHMARK(BM_PlainVulkanFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// A layer scene whose frames are not checked: the ratio's view of Scene.
struct LayerFrames : Scene {
    // The extra frame warms the layer and turns a refused draw into a failed open(), which is why
    // the later frames can drop their result. It also gives the type the same open() and frame()
    // shape as PlainScene.
    bool open() { return Scene::open() && Scene::frame(); }
    void frame() { Scene::frame(); }
};

// Both in turn, warm: the ratio of the layer's frame rate to plain
// Vulkan's (the goal is 0.6 or more).
void BM_LayerToPlainVulkanRatio(benchmark::State &state)
{
    // Both scenes live in the same run, so the machine's speed and load bear on both sides of the
    // ratio.
    LayerFrames layer;
    PlainScene plain;
    frame_bench::frame_ratio(state, layer, plain);
}
// The iteration count is fixed at 3, so the library does not search for one by running these long
// frames repeatedly.
BENCHMARK(BM_LayerToPlainVulkanRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ps_2_0: dcl t0 / dcl_2d s0 / def c1 / texld r0, t0, s0 / mad r0, r0, c0, c1 /
// mul r0.xyz, r0, v0 / mov oC0, r0
std::vector<uint32_t> sm2_program()
{
    // A register token has bit 31 set and its type split in two: the low three bits at bit 28, the
    // upper two at bit 11. The sampler type 10 is 2 and 8, so s0 becomes 0x80000000 | 0x20000000 |
    // 0x800 = 0xa0000800.
    auto reg = [](uint32_t type, uint32_t index) {
        return 0x80000000u | (type & 7) << 28 | (type & 0x18) << 8 | index;
    };
    // The write mask sits at bit 16, one bit per component: 0xf writes xyzw, and 0x7 writes xyz
    // and leaves w as it was.
    auto dst = [&](uint32_t type, uint32_t index, uint32_t mask = 0xf) {
        return reg(type, index) | mask << 16;
    };
    // 0xe4 is the identity swizzle, two bits per component from x upwards: 0, 1, 2, 3.
    auto src = [&](uint32_t type, uint32_t index) { return reg(type, index) | 0xe4u << 16; };
    // The length at bit 24 counts the tokens after the opcode, not the opcode itself: mad has one
    // destination and three sources, so op(4, 4) is 0x04000004. A wrong count would put a parser
    // out of step with the stream.
    auto op = [](uint32_t opcode, uint32_t n) { return opcode | n << 24; };
    const uint32_t half = 0x3f000000;
    // Starts with the version token and ends with the end token 0x0000ffff. The third dcl declares
    // v0, which the mul reads. The def sets c1 to (0.5, 0.5, 0.5, 0); c0 stays an ordinary
    // constant without a value, which is enough because the program is only compiled, never run.
    return {0xffff0200u, op(31, 2),  0x80000000u,    dst(3, 0), op(31, 2), 0x80000000u | 2u << 27,
            dst(10, 0),  op(31, 2),  0x80000000u,    dst(1, 0), op(81, 5), dst(2, 1),
            half,        half,       half,           0,         op(66, 3), dst(0, 0),
            src(3, 0),   src(10, 0), op(4, 4),       dst(0, 0), src(0, 0), src(2, 0),
            src(2, 1),   op(5, 3),   dst(0, 0, 0x7), src(0, 0), src(1, 0), op(1, 2),
            dst(8, 0),   src(0, 0),  0x0000ffffu};
}

void BM_Sm2ShaderToSpirv(benchmark::State &state)
{
    const std::vector<uint32_t> tokens = sm2_program();
    for (auto _ : state) {
        // Fresh objects in each iteration, so no result carries over. The || chain runs check,
        // conversion and compile in that order, each on the output of the one before, and stops at
        // the first refusal.
        zuvo_d3d::Sm3Program p;
        zuvo_d3d::Sm4Conversion c;
        zuvo_d3d::CompiledShader cs;
        if (!zuvo_d3d::sm3_validate(tokens, &p).ok() || !zuvo_d3d::sm3_to_sm4(tokens, p, &c) ||
            !zuvo_d3d::compile_shader(c.container.data(), c.container.size(),
                                      zuvo_d3d::ShaderStage::pixel, nullptr, &cs)
                 .ok()) {
            state.SkipWithError("the program was refused");
            break;
        }
    }
}
BENCHMARK(BM_Sm2ShaderToSpirv)->Unit(benchmark::kMicrosecond);

// A state key the cache has not seen: both programs generated for two
// lights and one texture stage, then checked, up-converted and compiled.
void BM_FixedFunctionKeyMiss(benchmark::State &state)
{
    // State, lights and declaration are prepared outside the timed loop, so their cost is not
    // counted.
    zuvo_d3d::DeviceState9 s;
    zuvo_d3d::d3d9_default_state(&s, false);
    s.viewport = {0, 0, W, H, 0, 1};
    s.lights.resize(2);
    for (auto &l : s.lights) {
        l.light.Type = 3;
        l.light.Direction = {0, 0, 1};
        l.set = l.enabled = true;
    }
    std::vector<D3DVERTEXELEMENT9> decl;
    const char *why = nullptr;
    if (!zuvo_d3d::d3d9_fvf_declaration(fvf, &decl, &why)) {
        state.SkipWithError(why);
        return;
    }
    zuvo_d3d::D3D9BoundTexture textures[zuvo_d3d::d3d9_samplers];
    for (auto _ : state) {
        // Calling the generator directly with a new result object makes each iteration do the full
        // work, though the state is the same each time.
        auto ff = std::make_unique<zuvo_d3d::D3D9FixedPrograms>();
        std::string reason;
        if (!zuvo_d3d::d3d9_fixed_function(s, decl, textures, true, true, ff.get(), &reason)) {
            state.SkipWithError(reason.c_str());
            break;
        }
        for (const std::vector<uint32_t> *t : {&ff->vs, &ff->ps}) {
            zuvo_d3d::Sm3Program p;
            if (!zuvo_d3d::sm3_validate(*t, &p).ok()) {
                state.SkipWithError("a generated program was refused");
                return;
            }
            // A new program object per iteration has no variants yet, so variant() has to convert
            // and compile. The null link means the vertex program is not linked to the pixel
            // program here, unlike in PlainScene::programs().
            zuvo_d3d::D3D9Program program(*t, p);
            if (!program.variant(nullptr)) {
                state.SkipWithError("a generated program did not compile");
                return;
            }
        }
    }
}
BENCHMARK(BM_FixedFunctionKeyMiss)->Unit(benchmark::kMicrosecond);

} // namespace
