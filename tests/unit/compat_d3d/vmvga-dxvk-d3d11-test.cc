// The renderer's Direct3D 11 side on the real layer (lavapipe): host
// resources of DX surfaces, views and state objects by (kind, context, id),
// constant buffers with their pending slot ranges, bindings and their
// cache, clears and draws. Device calls are counted in the layer's call
// log; pixels are read back and compared with plain Vulkan drawing the same
// SPIR-V (the reference renderer) or with a CPU model.
#include <string.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "vmvga-d3d11-renderer-fixture.h"
#include "dxbc-fixtures.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "util/error.h"
#include "vk-reference.h"

namespace
{

// Id that stands for no object. An ensure refuses it as a key, while binding calls take it as an
// empty entry, for instance as the depth view of a bind without depth. In trace lines printed in
// decimal it appears as 4294967295.
constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t RGBA8 = DXGI_FORMAT_R8G8B8A8_UNORM;

// Describes a buffer (resource dimension 1) that expects one block of initial data. The
// initial_subresource_count must equal the number of data entries handed to materialize, so a
// caller that passes no data has to set it back to 0, as the zero-byte case below does.
VMSVGA3DD3D10CreateDesc buffer_desc(uint32_t bytes, uint32_t bind, uint32_t misc = 0)
{
    VMSVGA3DD3D10CreateDesc d = {};
    d.valid = true;
    d.resource_dimension = 1;
    d.byte_width = bytes;
    d.bind_flags = bind;
    d.misc_flags = misc;
    d.initial_subresource_count = 1;
    return d;
}

// Describes a 2D texture (resource dimension 3) with one array layer. The initial subresource
// count stays 0, so it can be created without data; a test that uploads levels sets the count
// itself, one per mip level.
VMSVGA3DD3D10CreateDesc texture_desc(uint32_t w, uint32_t h, uint32_t format, uint32_t bind,
                                     uint32_t mips = 1, uint32_t samples = 1)
{
    VMSVGA3DD3D10CreateDesc d = {};
    d.valid = true;
    d.resource_dimension = 3;
    d.width = w;
    d.height = h;
    d.depth = 1;
    d.mip_levels = mips;
    d.array_size = 1;
    d.format = format;
    d.sample_count = samples;
    d.bind_flags = bind;
    return d;
}

// Everything but format and dimension stays zero, which selects mip 0 of the texture.
VMSVGA3DD3D10RTVDesc rtv_2d(uint32_t format = RGBA8)
{
    VMSVGA3DD3D10RTVDesc d = {};
    d.format = format;
    d.view_dimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    return d;
}

// MIPS is the number of levels the view covers from level 0. It matters for mip generation, which
// fills the levels of the view, so that test passes the full count.
VMSVGA3DD3D11SRVDesc srv_2d(uint32_t mips = 1, uint32_t format = RGBA8)
{
    VMSVGA3DD3D11SRVDesc d = {};
    d.format = format;
    d.view_dimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    d.mip_levels = mips;
    return d;
}

// Adds surface, view and readback helpers to the base fixture, which supplies dxvk, device,
// context and the surfaces list. Operations under test go through dxvk; results are fetched
// through device and context directly, so a wrong cache in the renderer cannot hide a wrong device
// state.
class VmvgaDxvkD3D11Test : public VmvgaD3D11RendererTest
{
  protected:
    // Makes a surface that has no Direct3D resource yet and records it in the fixture's list.
    // Tests call this directly when they need a surface that is not resident, or when they want to
    // materialize it with data of their own; buffer() and texture() build on it.
    VMSVGA3DDxvkSurface *surface(uint32_t sid)
    {
        VMSVGA3DDxvkSurface *s = vmsvga3d_dxvk_renderer_surface_create(dxvk, sid);
        EXPECT_NE(s, nullptr);
        surfaces.push_back(s);
        return s;
    }
    // A resident buffer surface holding BYTES.
    VMSVGA3DDxvkSurface *buffer(uint32_t sid, const std::vector<uint8_t> &bytes, uint32_t bind,
                                uint32_t misc = 0)
    {
        VMSVGA3DDxvkSurface *s = surface(sid);
        VMSVGA3DD3D10CreateDesc d = buffer_desc(uint32_t(bytes.size()), bind, misc);
        // A buffer has no rows or slices, so the row pitch is simply the whole size and the slice
        // pitch 0. The single entry matches the count of 1 that buffer_desc sets.
        VMSVGA3DDxvkSubresourceData init = {bytes.data(), uint32_t(bytes.size()), 0};
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, &init, 1));
        return s;
    }
    // Creates the texture without initial data, so its contents must be cleared or drawn before a
    // test compares pixels.
    VMSVGA3DDxvkSurface *texture(uint32_t sid, const VMSVGA3DD3D10CreateDesc &d)
    {
        VMSVGA3DDxvkSurface *s = surface(sid);
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, nullptr, 0));
        return s;
    }
    // The ensure ENSURE of view ID on SURFACE from a description of type
    // Desc read from WORDS.
    template <typename Desc, typename Ensure>
    bool ensure_from(const uint32_t *words, uint32_t id, VMSVGA3DDxvkSurface *surface,
                     Ensure ensure)
    {
        // The bytes are copied straight over the object below, which the language allows only for
        // trivially copyable types.
        static_assert(std::is_trivially_copyable_v<Desc>);
        Desc d;
        // Reads sizeof(Desc) bytes, so WORDS has to be at least that long; the caller below passes
        // ten words, 40 bytes.
        memcpy(static_cast<void *>(&d), words, sizeof(d));
        // The context is fixed at 1, the same one that the caller searches and finally destroys.
        return ensure(dxvk, 1, id, surface, &d);
    }
    // Starts counting device calls.
    static void log_calls()
    {
        // Taking the log first throws away the calls of the setup before it, so that a later look
        // counts from this point on.
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
    }
    // The logged calls of METHOD ("" for all) since the last look, each as
    // "Method arguments".
    static std::vector<std::string> calls(const std::string &method = "")
    {
        std::vector<std::string> out;
        // The take empties the whole log, whatever METHOD is. A look for one method therefore also
        // drops the entries of the others, and a following calls().empty() speaks only about what
        // came after that look.
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            // The name has to match in full: "PSSetConstantBuffers" does not pick up
            // "PSSetConstantBuffers1".
            if (method.empty() || c.method == method) {
                out.push_back(c.method + " " + c.arguments);
            }
        }
        return out;
    }
    // Subresource SUB (W x H texels of BPP bytes) of texture RESOURCE.
    std::vector<uint8_t> read(void *resource, uint32_t sub, uint32_t format, uint32_t w, uint32_t h,
                              uint32_t bpp)
    {
        // Only a staging texture can be mapped for reading here, so the level is copied into one
        // of exactly its size, with a single mip level and layer. W and H must be the size of the
        // level SUB, not of level 0.
        D3D11_TEXTURE2D_DESC td = {};
        td.Width = w;
        td.Height = h;
        td.MipLevels = 1;
        td.ArraySize = 1;
        td.Format = DXGI_FORMAT(format);
        td.SampleDesc.Count = 1;
        td.Usage = D3D11_USAGE_STAGING;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture2D *staging = nullptr;
        EXPECT_EQ(device->CreateTexture2D(&td, nullptr, &staging), S_OK);
        // Without a staging texture the result is empty, which then differs from any expected
        // image instead of crashing the test.
        if (!staging) {
            return {};
        }
        // Level SUB of the source lands in subresource 0 of the copy. The null box means the whole
        // subresource.
        context->CopySubresourceRegion(staging, 0, 0, 0, 0, static_cast<ID3D11Resource *>(resource),
                                       sub, nullptr);
        D3D11_MAPPED_SUBRESOURCE m = {};
        // A read map without the do-not-wait flag blocks until the copy, and the drawing queued
        // before it, has finished, so no separate flush is needed.
        EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
        std::vector<uint8_t> out;
        if (m.pData) {
            for (uint32_t y = 0; y < h; y++) {
                // RowPitch may be larger than W * BPP. Copying row by row drops the padding and
                // gives a tightly packed image that can be compared byte for byte with the
                // reference.
                const uint8_t *row = static_cast<uint8_t *>(m.pData) + size_t(y) * m.RowPitch;
                out.insert(out.end(), row, row + size_t(w) * bpp);
            }
            context->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }

};

// ---- Resources ----

TEST_F(VmvgaDxvkD3D11Test, AResidentSurfaceKeepsItsResourceWhateverTheNewDescription)
{
    VMSVGA3DDxvkSurface *s = texture(1, texture_desc(8, 8, RGBA8, D3D11_BIND_SHADER_RESOURCE));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_surface_resident(s));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_surface_native_format(s), RGBA8);
    // Kept to show below that the second materialize leaves the very same object in place, not an
    // equal new one.
    void *first = s->d3d11_resource;
    log_calls();
    // Differs from the first description in size, format and bind flags, so that anything taken
    // over from it would show. The surface is already resident, so materialize answers true
    // without looking at the device.
    VMSVGA3DD3D10CreateDesc other = texture_desc(32, 4, DXGI_FORMAT_R32_FLOAT, 0);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &other, nullptr, 0));
    EXPECT_EQ(s->d3d11_resource, first);
    EXPECT_EQ(s->d3d11_desc.width, 8u);
    EXPECT_TRUE(calls().empty());
    // Eviction gives the resource back and forgets the description.
    vmsvga3d_dxvk_renderer_surface_evict(s);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_resident(s));
    EXPECT_EQ(s->d3d11_resource, nullptr);
    // Without a resource the native format reads as 0, so callers can tell an evicted surface from
    // one with a format.
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_surface_native_format(s), 0u);
    EXPECT_FALSE(s->d3d11_desc.valid);
}

// The multisample count goes to the device only where the format takes it.
TEST_F(VmvgaDxvkD3D11Test, MultisampleCreationOnlyWhereTheFormatAllowsIt)
{
    uint32_t unsupported = 0;
    // The candidates are tried in order until the device refuses four samples for one. If it takes
    // them all, the assertion below fails rather than letting the test pass without having tested
    // a refusal.
    for (uint32_t f : {uint32_t(DXGI_FORMAT_R32G32B32_FLOAT), 6u, 71u, 98u}) {
        if (!vmsvga3d_dxvk_d3d11_multisample_format_supported(dxvk, f, 4)) {
            unsupported = f;
            break;
        }
    }
    ASSERT_NE(unsupported, 0u) << "every candidate format takes 4 samples";
    VMSVGA3DDxvkSurface *s = surface(2);
    // Logging starts after the search above, because the support queries made there would
    // otherwise be counted too.
    log_calls();
    VMSVGA3DD3D10CreateDesc d = texture_desc(8, 8, unsupported, 0, 1, 4);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, nullptr, 0));
    // Looks for the creation alone, since asking the device about the sample count is allowed
    // before the refusal.
    EXPECT_TRUE(calls("CreateTexture2D").empty());
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_resident(s));
    // One sample never asks; four on RGBA8 asks and creates.
    d = texture_desc(8, 8, RGBA8, D3D11_BIND_RENDER_TARGET, 1, 1);
    // The same surface is used again after the refusal: a failed attempt must leave it in a state
    // from which a good description still succeeds.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, nullptr, 0));
    EXPECT_TRUE(calls("CheckMultisampleQualityLevels").empty());
    VMSVGA3DDxvkSurface *ms = surface(3);
    // The sample count is the one field that changes from the description that was just accepted.
    d.sample_count = 4;
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, ms, &d, nullptr, 0));
    // The log was emptied by the look at the one-sample creation, so it holds the calls for the
    // four-sample surface alone and the expected count is 1.
    std::vector<std::string> log = calls();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string &c) { return c.rfind("CreateTexture2D", 0) == 0; }),
        1);
}

// Descriptions the rules refuse never reach the device; the device's own
// refusals come back as false with the creation line.
TEST_F(VmvgaDxvkD3D11Test, BadDescriptionsAreRefusedCleanly)
{
    const uint8_t bytes[16] = {};
    // The second entry has no data pointer. Passing both entries tests that each one is checked,
    // not just the first.
    VMSVGA3DDxvkSubresourceData two[2] = {{bytes, 4, 16}, {nullptr, 4, 16}};
    // COUNT is the number of entries of the array above that are passed; with 0 the pointer passed
    // is null as well.
    struct Case {
        const char *name;
        VMSVGA3DD3D10CreateDesc desc;
        uint32_t count;
    } cases[] = {
        {"count 0 where 2 expected", texture_desc(4, 4, RGBA8, 0, 2), 0},
        {"second data null", texture_desc(4, 4, RGBA8, 0, 2), 2},
        {"zero-byte buffer", buffer_desc(0, D3D11_BIND_VERTEX_BUFFER), 0},
        {"2D without height", texture_desc(4, 0, RGBA8, 0), 0},
        {"2D without samples", texture_desc(4, 4, RGBA8, 0, 1, 0), 0},
        {"dimension 5", texture_desc(4, 4, RGBA8, 0), 0},
        {"not valid", texture_desc(4, 4, RGBA8, 0), 0},
    };
    // The helpers cannot express these values, so they are patched in by position; the indices
    // have to follow the order of the table. Two mip levels of one layer make two subresources,
    // hence the 2.
    cases[0].desc.initial_subresource_count = 2;
    cases[1].desc.initial_subresource_count = 2;
    // buffer_desc asks for one block of data while this case passes none. Setting 0 removes that
    // mismatch and leaves the size of zero bytes as the reason for the refusal.
    cases[2].desc.initial_subresource_count = 0;
    cases[5].desc.resource_dimension = 5;
    cases[6].desc.valid = false;
    // One surface serves all cases. It must stay non-resident after each refusal, for a resident
    // surface would make the next materialize answer true at once.
    VMSVGA3DDxvkSurface *s = surface(4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_calls();
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &c.desc,
                                                             c.count ? two : nullptr, c.count));
        // Refused by the renderer's own checks, so not even a query reaches the device.
        EXPECT_TRUE(calls().empty());
        EXPECT_FALSE(s->d3d11_resident);
    }
    // The layer refuses a 2D texture of 32768 texels across: false, with
    // the line, and nothing stored.
    VMSVGA3DD3D10CreateDesc huge = texture_desc(32768, 4, RGBA8, 0);
    // The capture starts before the trace is switched on, and the trace is flushed before the
    // capture is read, so that the line is part of the captured text. The same order is used
    // wherever trace lines are compared below.
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &huge, nullptr, 0));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    // The comparison is exact, so a second line would fail it too. The sid is that of surface(4),
    // and 0x80070057 is E_INVALIDARG: 32768 is above Direct3D 11's limit of 16384 texels for a 2D
    // texture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-D3D11-DXVK result=FAIL operation=CREATE_RESOURCE sid=4 resource=3 "
              "size=32768x4x1 mips=1 arrays=1 bytes=0 format=28 usage=0 bind=0x00000000 "
              "cpu=0x00000000 misc=0x00000000 samples=1 quality=0 hr=0x80070057\n");
    EXPECT_FALSE(s->d3d11_resident);
    EXPECT_EQ(s->d3d11_resource, nullptr);
}

// ---- Views ----

TEST_F(VmvgaDxvkD3D11Test, ASecondEnsureKeepsTheFirstViewAndNullIsAnExistenceTest)
{
    // Both flags are needed because the same surfaces are offered to render-target and
    // shader-resource views.
    const uint32_t bind = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    VMSVGA3DDxvkSurface *a = texture(10, texture_desc(4, 4, RGBA8, bind));
    VMSVGA3DDxvkSurface *b = texture(11, texture_desc(4, 4, RGBA8, bind));
    const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
    // No view has this key yet, so the call without a description answers false; the same call
    // answers true further down, once the view exists.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, a, nullptr));
    log_calls();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, a, &rd));
    EXPECT_EQ(calls("CreateRenderTargetView").size(), 1u);
    void *first = vmsvga3d_dxvk_d3d11_view_object(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 1, 7);
    ASSERT_NE(first, nullptr);
    // The key is already taken, so surface B is ignored: the call answers true, makes nothing on
    // the device, and the view found below still belongs to A.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, b, &rd));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, b, nullptr));
    EXPECT_TRUE(calls("CreateRenderTargetView").empty());
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_view_find(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 1, 7)->surface,
              a);
    // The same id of another kind is another key.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 7, a, nullptr));
    // After a destroy the id is made again, on the new surface.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_destroy(dxvk, 1, 7));
    // The null description now shows that the destroy really removed the key, before the next call
    // makes it again.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, b, nullptr));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 7, b, &rd));
    EXPECT_EQ(calls("CreateRenderTargetView").size(), 1u);
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_view_find(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 1, 7)->surface,
              b);
    // The invalid id and a surface that is not resident are refused.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, NONE, a, &rd));
    // The surface is fresh and was never materialized, so there is no resource to make a view of.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 8, surface(12), &rd));
    EXPECT_TRUE(calls().empty());
}

// Dimensions outside each kind's enumeration fail before the device; the
// device refuses a view its resource cannot have.
TEST_F(VmvgaDxvkD3D11Test, ViewDescriptionsOutsideTheirEnumerationsAreRefused)
{
    const uint32_t bind =
        D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS;
    VMSVGA3DDxvkSurface *t = texture(13, texture_desc(4, 4, RGBA8, bind));
    log_calls();
    VMSVGA3DD3D11SRVDesc srv = srv_2d();
    // The shader-resource dimensions run from 1 to 11: 0 and 12 are the values just outside, and
    // the last one has the top bit set.
    for (uint32_t dim : {0u, 12u, 0x80000000u}) {
        srv.view_dimension = dim;
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 1, t, &srv));
    }
    VMSVGA3DD3D10RTVDesc rtv = rtv_2d();
    // Render-target dimensions run from 1 to 8, so these are the neighbours on both sides.
    for (uint32_t dim : {0u, 9u}) {
        rtv.view_dimension = dim;
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 1, t, &rtv));
    }
    VMSVGA3DD3D10DSVDesc dsv = {};
    // Depth-stencil dimensions run from 1 to 6. The texture was not made for depth, but the
    // dimension is refused before the device could object to that.
    for (uint32_t dim : {0u, 7u}) {
        dsv.format = DXGI_FORMAT_D32_FLOAT;
        dsv.view_dimension = dim;
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(dxvk, 1, 1, t, &dsv));
    }
    VMSVGA3DD3D11UAVDesc uav = {};
    uav.format = RGBA8;
    // The unordered-access enumeration has a gap: 1 to 5 and 8 are defined, 6 and 7 are not. A
    // plain upper bound would let the two in the gap through, which is why they are tried next to
    // 9.
    for (uint32_t dim : {6u, 7u, 9u}) {
        uav.view_dimension = dim;
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(dxvk, 1, 1, t, &uav));
    }
    EXPECT_TRUE(calls().empty());
    // A mip past the texture's: the device says no, nothing is stored.
    srv = srv_2d();
    // The texture has one level, so starting at level 3 is a fault that only the resource can
    // reveal. The dimension is valid and the call therefore reaches the device once.
    srv.most_detailed_mip = 3;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 1, t, &srv));
    EXPECT_EQ(calls("CreateShaderResourceView").size(), 1u);
    // Every ensure so far has failed, so the list must still be empty.
    EXPECT_EQ(dxvk->d3d11_views, nullptr);
    // Each kind's own 2D dimension works.
    srv = srv_2d();
    uav.view_dimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    rtv = rtv_2d();
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 1, t, &srv));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 1, t, &rtv));
    // All three views share context 1 and id 1; they can live side by side because the kind is
    // part of the key.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(dxvk, 1, 1, t, &uav));
}

// Callback for visiting views. OPAQUE must point to a vector of strings, to which it adds
// "kind:context:id" with the kind as its number: render-target view 1 of context 4 becomes
// "1:4:1". The eviction check also calls it directly while walking the list.
void visit(void *opaque, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t id)
{
    static_cast<std::vector<std::string> *>(opaque)->push_back(
        std::to_string(kind) + ":" + std::to_string(cid) + ":" + std::to_string(id));
}

// Contexts 3 and 4 get the same ids for the same kinds, so that nothing but the context tells the
// objects apart. One surface carries the render-target views and the other the shader-resource
// views, which lets the eviction at the end separate them by surface.
TEST_F(VmvgaDxvkD3D11Test, DestroysTouchOnlyTheirKeyContextOrSurface)
{
    const uint32_t bind = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    VMSVGA3DDxvkSurface *shared = texture(20, texture_desc(4, 4, RGBA8, bind));
    VMSVGA3DDxvkSurface *own = texture(21, texture_desc(4, 4, RGBA8, bind));
    const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
    const VMSVGA3DD3D11SRVDesc sd = srv_2d();
    VMSVGA3DD3D10SamplerDesc sampler = {};
    sampler.filter = 0;
    sampler.address_u = sampler.address_v = sampler.address_w = 1;
    sampler.max_lod = 1000;
    for (uint32_t cid : {3u, 4u}) {
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, cid, 1, shared, &rd));
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, cid, 2, own, &sd));
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_sampler_state_define(dxvk, cid, 5, &sampler));
    }
    // Unknown keys destroy as success.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_destroy(dxvk, 3, 99));
    // Id 1 exists in context 3, but as a render-target view. Asking for another kind finds nothing
    // and counts as success.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_view_destroy(dxvk, 3, 1));
    // Likewise for states: id 5 is a sampler here, not a blend state.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_blend_state_destroy(dxvk, 3, 5));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_sampler_state_destroy(dxvk, 9, 5));
    // A missing renderer is a failure, unlike a missing key.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_view_destroy(nullptr, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 3, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_state_destroy(nullptr, VMSVGA3D_DXVK_STATE_SAMPLER, 3, 5));

    vmsvga3d_dxvk_d3d11_view_context_destroy(dxvk, 3);
    // Views and states are kept in separate lists, so each needs its own destroy for the context.
    vmsvga3d_dxvk_d3d11_state_context_destroy(dxvk, 3);
    std::vector<std::string> seen;
    vmsvga3d_dxvk_d3d11_surface_visit_views(dxvk, shared, visit, &seen);
    vmsvga3d_dxvk_d3d11_surface_visit_views(dxvk, own, visit, &seen);
    // The views of the first surface come first because it is visited first. Nothing of context 3
    // is left, while context 4 keeps its render-target view (kind 1, id 1) and its shader-resource
    // view (kind 0, id 2).
    EXPECT_EQ(seen, (std::vector<std::string>{"1:4:1", "0:4:2"}));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_SAMPLER, 3, 5), nullptr);
    EXPECT_NE(vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_SAMPLER, 4, 5), nullptr);

    // Eviction removes the views made on the surface, in any context.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 6, 1, own, &rd));
    // Takes away 0:4:2 and the view just made in context 6, both on this surface, and leaves
    // 1:4:1, which is on the other one.
    vmsvga3d_dxvk_renderer_surface_evict(own);
    seen.clear();
    // Walks the whole list instead of visiting by surface, so that a view left behind by the
    // evicted surface would be seen.
    for (VMSVGA3DDxvkView *v = dxvk->d3d11_views; v; v = v->next) {
        visit(&seen, v->kind, v->cid, v->view_id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:4:1"}));
}

// ---- State objects ----

TEST_F(VmvgaDxvkD3D11Test, StatesAreDefinedOncePerKeyWithTheirLines)
{
    VMSVGA3DD3D10BlendDesc blend = {};
    blend.render_target[0] = {1, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, 1, 2, 1, 1, 0xf};
    VMSVGA3DD3D11BlendDesc blend1 = {};
    // Logic operations and blending exclude each other in Direct3D 11.1, so blending stays off
    // here.
    blend1.render_target[0].logic_op_enable = 1;
    blend1.render_target[0].logic_op = 4; // AND
    // Factors and operations start at 1 in Direct3D 11. They are filled in although blending is
    // off, since zero would lie outside the enumerations.
    blend1.render_target[0].src_blend = blend1.render_target[0].dest_blend = 1;
    blend1.render_target[0].src_blend_alpha = blend1.render_target[0].dest_blend_alpha = 1;
    blend1.render_target[0].blend_op = blend1.render_target[0].blend_op_alpha = 1;
    blend1.render_target[0].write_mask = 0xf;
    VMSVGA3DD3D11RasterizerDesc raster1 = {};
    raster1.fill_mode = D3D11_FILL_SOLID;
    raster1.cull_mode = D3D11_CULL_NONE;
    raster1.depth_clip_enable = 1;
    // This field exists only in the 11.1 description, so reading it back below shows that the 11.1
    // description reached the device.
    raster1.forced_sample_count = 4;
    VMSVGA3DD3D10DepthStencilDesc depth = {};
    depth.depth_enable = 1;
    depth.depth_write_mask = 1;
    depth.depth_func = D3D11_COMPARISON_LESS;
    // The stencil fields hold valid values although stencil is off. The second depth state below
    // then differs from the first only in its depth function, which makes that the cause of the
    // refusal.
    depth.front_face = depth.back_face = {1, 1, 1, 8};

    log_calls();
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_blend_state_define(dxvk, 2, 1, &blend));
    // The same id as an 11.1 blend state: the first object stays.
    void *first = vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_BLEND, 2, 1)->state;
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_blend_state1_define(dxvk, 2, 1, &blend1));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_BLEND, 2, 1)->state, first);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_blend_state1_define(dxvk, 2, 2, &blend1));
    // Id 1 is also the id of a blend state and of a depth state in this context; the kinds keep
    // them apart.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_rasterizer_state1_define(dxvk, 2, 1, &raster1));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_state_define(dxvk, 2, 1, &depth));
    // A depth function of 0 is outside the enumeration: the device refuses.
    depth.depth_func = 0;
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_depth_stencil_state_define(dxvk, 2, 2, &depth));
    // The null description is refused although a rasterizer state with this id exists, and it
    // writes no line.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_rasterizer_state_define(dxvk, 2, 1, nullptr));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    // Five lines for seven defines: the repeated blend key and the null description write none.
    // The refused depth state does write one, with native=0 and E_INVALIDARG.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-DX-BLEND-REALIZE cid=2 id=1 hr=0x00000000 native=1 result=OK\n"
              "VMVGA-DX-BLEND1-REALIZE cid=2 id=2 hr=0x00000000 native=1 result=OK\n"
              "VMVGA-DX-RASTER1-REALIZE cid=2 id=1 hr=0x00000000 native=1 result=OK\n"
              "VMVGA-DX-DEPTH-REALIZE cid=2 id=1 hr=0x00000000 native=1 result=OK\n"
              "VMVGA-DX-DEPTH-REALIZE cid=2 id=2 hr=0x80070057 native=0 result=FAIL\n");
    // One creation per new key: blend (2, 1) once, its 11.1 define none.
    std::vector<std::string> log = calls();
    // Compares the whole first word of an entry, so that CreateBlendState does not also count
    // CreateBlendState1, which a test of the beginning would.
    auto count = [&log](const char *method) {
        return std::count_if(log.begin(), log.end(), [method](const std::string &c) {
            return c.substr(0, c.find(' ')) == method;
        });
    };
    EXPECT_EQ(count("CreateBlendState"), 1);
    EXPECT_EQ(count("CreateBlendState1"), 1);
    EXPECT_EQ(count("CreateRasterizerState1"), 1);
    // Two, because the refused creation was also a call to the device; only the first one left a
    // state behind.
    EXPECT_EQ(count("CreateDepthStencilState"), 2);
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, 2, 2),
              nullptr);
    // The 11.1 objects read back with what was asked.
    auto *b1 = static_cast<ID3D11BlendState1 *>(
        vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_BLEND, 2, 2)->state);
    // Reads the description from the device object itself, not from anything the renderer stored.
    D3D11_BLEND_DESC1 got = {};
    b1->GetDesc1(&got);
    EXPECT_TRUE(got.RenderTarget[0].LogicOpEnable);
    EXPECT_EQ(got.RenderTarget[0].LogicOp, 4u);
    auto *r1 = static_cast<ID3D11RasterizerState1 *>(
        vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_RASTERIZER, 2, 1)->state);
    D3D11_RASTERIZER_DESC1 rgot = {};
    r1->GetDesc1(&rgot);
    EXPECT_EQ(rgot.ForcedSampleCount, 4u);
}

// ---- Clears ----

TEST_F(VmvgaDxvkD3D11Test, ClearsNeedAViewOfTheirKind)
{
    VMSVGA3DDxvkSurface *t = texture(
        30, texture_desc(4, 4, RGBA8, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE));
    const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
    const VMSVGA3DD3D11SRVDesc sd = srv_2d();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 1, t, &rd));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 2, t, &sd));
    const float colour[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    const uint32_t values[4] = {1, 2, 3, 4};
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 1, NONE, colour));
    // Id 2 exists in this context, but as a shader-resource view, and the next call uses a context
    // that has no views.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 1, 2, colour));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 2, 1, colour));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 1, 1, nullptr));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_depth_stencil_view(dxvk, 1, 1, 1, 1.0f, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_unordered_access_view_uint(dxvk, 1, 1, values));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_unordered_access_view_float(dxvk, 1, 1, colour));
    // Mip generation works on a shader-resource view; id 1 is a render-target view.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_generate_mips(dxvk, 1, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_generate_mips(dxvk, 1, NONE));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 1, 1, colour));
    EXPECT_EQ(calls("ClearRenderTargetView").size(), 1u);
    // The cleared pixels equal plain Vulkan's clear of the same colour.
    VkReference ref;
    // The reference needs a working Vulkan device of its own; without one there is nothing to
    // compare with.
    ASSERT_TRUE(ref.ok());
    VkClearColorValue vc = {};
    memcpy(vc.float32, colour, sizeof(colour));
    // The expected pixels come from a Vulkan clear rather than from written numbers, because 0.5 *
    // 255 = 127.5 could be rounded either way.
    EXPECT_EQ(read(t->d3d11_resource, 0, RGBA8, 4, 4, 4),
              ref.clear(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, vc, 4));
    // An unordered-access clear of an R32_UINT texture writes the first
    // value into every texel.
    VMSVGA3DDxvkSurface *u =
        texture(31, texture_desc(4, 4, DXGI_FORMAT_R32_UINT, D3D11_BIND_UNORDERED_ACCESS));
    VMSVGA3DD3D11UAVDesc ud = {};
    ud.format = DXGI_FORMAT_R32_UINT;
    ud.view_dimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(dxvk, 1, 3, u, &ud));
    // The format has one channel, so the three other words must not appear anywhere in the result.
    const uint32_t word[4] = {0xdeadbeef, 1, 2, 3};
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_clear_unordered_access_view_uint(dxvk, 1, 3, word));
    // 4 x 4 texels of 4 bytes.
    std::vector<uint8_t> want(64);
    for (size_t i = 0; i < 64; i += 4) {
        memcpy(&want[i], word, 4);
    }
    EXPECT_EQ(read(u->d3d11_resource, 0, DXGI_FORMAT_R32_UINT, 4, 4, 4), want);
}

// Descriptions with arbitrary words (fixed seeds), as a hostile guest's
// COTable entries could make them after translation: every ensure and
// define returns, a refused one leaves no object behind, an accepted one
// is a view of its kind.
TEST_F(VmvgaDxvkD3D11Test, ArbitraryDescriptionsNeverLeaveHalfMadeObjects)
{
    const uint32_t bind =
        D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS;
    // The second mip level lets descriptions that name level 1 pass as well as those for level 0.
    VMSVGA3DDxvkSurface *t = texture(14, texture_desc(8, 8, RGBA8, bind, 2));
    std::vector<uint8_t> zeros(256, 0);
    VMSVGA3DDxvkSurface *b = buffer(15, zeros, D3D11_BIND_SHADER_RESOURCE);
    // A fixed seed gives the same sequence in every run, so the number printed on a failure
    // identifies the description again.
    uint32_t seed = 0x2545f491u;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so the lowest eight are
        // dropped. That leaves 24 bits: about one value in four is returned whole, the others
        // reduced below RANGE.
        const uint32_t r = seed >> 8;
        // Small values most of the time, so that some descriptions pass.
        return (r & 3) == 0 ? r : r % range;
    };
    uint32_t made = 0;
    for (uint32_t i = 0; i < 400; i++) {
        // Surface and kind both follow from i: even rounds use the buffer and odd ones the
        // texture, so kinds 0 and 2 are tried on the buffer and kinds 1 and 3 on the texture.
        VMSVGA3DDxvkSurface *on = (i & 1) ? t : b;
        uint32_t words[10];
        for (uint32_t &w : words) {
            w = next(12);
        }
        // The format is the first word of all four descriptions. Two rounds out of three get the
        // format of the texture, since an arbitrary one would make the device refuse nearly
        // everything before the other fields matter.
        words[0] = (i % 3) ? RGBA8 : next(120); // the format
        const uint32_t id = i;
        // The kinds are numbered 0 to 3, so each gets a quarter of the 400 rounds. The id is the
        // round number, which keeps every key new: a repeated key would answer true without
        // looking at the description.
        const auto kind = VMSVGA3DDxvkViewKind(i % 4);
        bool ok = false;
        switch (kind) {
        case VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE:
            ok = ensure_from<VMSVGA3DD3D11SRVDesc>(words, id, on,
                                                   vmsvga3d_dxvk_d3d11_shader_resource_view_ensure);
            break;
        case VMSVGA3D_DXVK_VIEW_RENDER_TARGET:
            ok = ensure_from<VMSVGA3DD3D10RTVDesc>(words, id, on,
                                                   vmsvga3d_dxvk_d3d11_render_target_view_ensure);
            break;
        case VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL:
            ok = ensure_from<VMSVGA3DD3D10DSVDesc>(words, id, on,
                                                   vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure);
            break;
        case VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS:
            ok = ensure_from<VMSVGA3DD3D11UAVDesc>(
                words, id, on, vmsvga3d_dxvk_d3d11_unordered_access_view_ensure);
            break;
        }
        // The answer and the list have to agree in both directions: no view after false, and one
        // after true.
        VMSVGA3DDxvkView *v = vmsvga3d_dxvk_d3d11_view_find(dxvk, kind, 1, id);
        ASSERT_EQ(ok, v != nullptr) << "description " << i;
        if (v) {
            ASSERT_NE(v->view, nullptr);
            made++;
        }
        // States from the same words: the device decides, nothing is half
        // stored.
        VMSVGA3DD3D10SamplerDesc sd;
        // 52 bytes are exactly the 13 words of the array below, so the copy neither runs past it
        // nor leaves a field unset. A changed struct stops the build here.
        static_assert(sizeof(sd) == 52);
        uint32_t state_words[13];
        for (uint32_t &w : state_words) {
            w = next(20);
        }
        // The raw bits are taken over without conversion, whatever type a field has.
        memcpy(static_cast<void *>(&sd), state_words, sizeof(sd));
        ok = vmsvga3d_dxvk_d3d11_sampler_state_define(dxvk, 1, id, &sd);
        ASSERT_EQ(ok, vmsvga3d_dxvk_d3d11_state_find(dxvk, VMSVGA3D_DXVK_STATE_SAMPLER, 1, id) !=
                          nullptr);
    }
    // If every description were refused, the loop would pass without showing anything about
    // accepted ones.
    EXPECT_GT(made, 0u);
    // Everything above was made in context 1, so these two calls have to leave both lists empty.
    vmsvga3d_dxvk_d3d11_view_context_destroy(dxvk, 1);
    vmsvga3d_dxvk_d3d11_state_context_destroy(dxvk, 1);
    EXPECT_EQ(dxvk->d3d11_views, nullptr);
    EXPECT_EQ(dxvk->d3d11_states, nullptr);
}

// ---- Constant buffers ----

TEST_F(VmvgaDxvkD3D11Test, AConstantBufferWindowCountsSixteenByteConstants)
{
    // 272 / 16 = 17 constants, the count expected for the window below.
    std::vector<uint8_t> data(272, 7);
    // The arguments are context 1, stage 1 and slot 3. The window and cache arrays are indexed by
    // stage and slot without the context, so one entry serves all contexts.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 1, 3, data.data(), 272));
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffer_first_constant[1][3], 0u);
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffer_num_constants[1][3], 17u);
    // The define also marks its slot as pending, here as a range that starts at 3 and holds one
    // slot.
    EXPECT_EQ(dxvk->d3d11_constant_buffer_start_slot[1], 3u);
    EXPECT_EQ(dxvk->d3d11_constant_buffer_num_buffers[1], 1u);
    // A second define of the key swaps the node in place and gives the
    // old buffer back.
    VMSVGA3DDxvkConstantBuffer *old =
        vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, 1, 1, 3, nullptr);
    auto *old_buffer = static_cast<ID3D11Buffer *>(old->buffer);
    // An extra reference keeps the old buffer alive across the redefine. If its Release then
    // returns 0, the renderer held no reference any more and the test had the last one.
    old_buffer->AddRef();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 1, 3, data.data(), 64));
    EXPECT_EQ(old_buffer->Release(), 0u);
    // 64 / 16 = 4: the window follows the new size.
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffer_num_constants[1][3], 4u);
    int nodes = 0;
    // Counts the nodes of the whole list, so a second node for the same key would be noticed.
    for (VMSVGA3DDxvkConstantBuffer *cb = dxvk->d3d11_constant_buffers; cb; cb = cb->next) {
        nodes++;
    }
    EXPECT_EQ(nodes, 1);
    // Out-of-range keys and sizes.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 6, 0, data.data(), 16));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 0, 16, data.data(), 16));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 0, 0, data.data(), 0));
    // The two sizes are the bytes to copy and the bytes of the buffer: 32 do not fit in 16.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_snapshot(dxvk, 1, 0, 0, data.data(), 32, 16));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_snapshot(dxvk, 1, 0, 0, nullptr, 4, 16));
    // Slot 9 has no buffer, and an update does not create one.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_update(dxvk, 1, 0, 9, data.data(), 4, 16));
    // A destroy empties the window and leaves the slot pending.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_destroy(dxvk, 1, 1, 3));
    // The second destroy finds nothing and still succeeds.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_destroy(dxvk, 1, 1, 3));
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffer_num_constants[1][3], 0u);
    EXPECT_EQ(dxvk->d3d11_constant_buffers, nullptr);
}

// The pending slots of a stage are kept as one range, start and count, not as a set. Marking a
// slot outside widens the range until it holds that slot, including the slots in between; the
// flush binds the part below 14, Direct3D's number of constant-buffer slots, and empties the
// range.
TEST_F(VmvgaDxvkD3D11Test, PendingRangesGrowToHoldEachSlotAndBindBelowFourteen)
{
    const std::vector<uint8_t> data(64, 1);
    // All 16 slots get a buffer of 64 bytes, which is four constants; the window checks at the end
    // count on that size.
    for (uint32_t slot = 0; slot < 16; slot++) {
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 1, slot, data.data(), 64));
    }
    // The defines have left a range over all 16 slots. Without this reset the marks of the first
    // case would fall inside it and change nothing.
    dxvk->d3d11_constant_buffer_num_buffers[1] = 0;
    // START and COUNT describe the range after the marks. Slots 3 and 9 give 9 - 3 + 1 = 7 in
    // either order. Slots 12 to 15 give a range of 4, of which 14 - 12 = 2 are bound; 14 and 15
    // alone give no call.
    struct Case {
        std::vector<uint32_t> marks;
        uint32_t start, count;
        const char *bind; // the PSSetConstantBuffers1 call, or "" for none
    } cases[] = {
        {{3, 9}, 3, 7, "PSSetConstantBuffers1 start=3 count=7"},
        {{9, 3}, 3, 7, "PSSetConstantBuffers1 start=3 count=7"},
        {{12, 15}, 12, 4, "PSSetConstantBuffers1 start=12 count=2"},
        {{14, 15}, 14, 2, ""},
        {{5}, 5, 1, "PSSetConstantBuffers1 start=5 count=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bind);
        for (uint32_t slot : c.marks) {
            ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(dxvk, 1, slot));
        }
        EXPECT_EQ(dxvk->d3d11_constant_buffer_start_slot[1], c.start);
        EXPECT_EQ(dxvk->d3d11_constant_buffer_num_buffers[1], c.count);
        log_calls();
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffers1_flush_all(dxvk, 1));
        std::vector<std::string> want;
        if (*c.bind) {
            want.push_back(c.bind);
        }
        EXPECT_EQ(calls("PSSetConstantBuffers1"), want);
        // The range is emptied even when no slot of it could be bound, and the next case relies on
        // starting from an empty one.
        EXPECT_EQ(dxvk->d3d11_constant_buffer_num_buffers[1], 0u);
    }
    // A window past its buffer is refused and the range stays pending.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_range_set(dxvk, 1, 2, 3, 2));
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffers1_flush(dxvk, 1, 1));
    EXPECT_TRUE(calls().empty());
    // The refused flush has made no call, so the slot has to stay marked for a later try.
    EXPECT_EQ(dxvk->d3d11_constant_buffer_num_buffers[1], 1u);
    // The buffer has four constants: a window of 2 from constant 3 would end at 5, whereas from
    // constant 2 it ends at 4 and just fits.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_range_set(dxvk, 1, 2, 2, 2));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffers1_flush(dxvk, 1, 1));
    EXPECT_EQ(dxvk->d3d11_constant_buffer_num_buffers[1], 0u);
    // Out of range marks fail.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(dxvk, 6, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(dxvk, 0, 16));
}

// Covers the direct path, which binds whole buffers at once instead of going through windows and
// pending ranges. Contexts 1 and 2 own one buffer each, at slots 0 and 1 of stage 1, so a range
// over both slots shows what happens to a slot without a buffer of the asking context.
TEST_F(VmvgaDxvkD3D11Test, DirectConstantBufferBindingsAndTheirCache)
{
    const std::vector<uint8_t> data(16, 1);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 1, 0, data.data(), 16));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 2, 1, 1, data.data(), 16));
    log_calls();
    // This path refuses stage 3, and the next call asks for slots 10 to 16, past the last slot,
    // 15.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 1, 3, 0, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 1, 1, 10, 7));
    EXPECT_TRUE(calls().empty());
    // Slot 1 has a buffer of context 2 only: null for context 1.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 1, 1, 0, 2));
    EXPECT_EQ(calls("PSSetConstantBuffers"),
              std::vector<std::string>{"PSSetConstantBuffers start=0 count=2"});
    void *buffer = vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, 1, 1, 0, nullptr)->buffer;
    EXPECT_TRUE(dxvk->d3d11_bound_constant_buffer_valid[1][0]);
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffers[1][0], buffer);
    // Valid with a null buffer means that the slot is known to be empty. That differs from an
    // invalid entry, which says nothing about what is bound.
    EXPECT_TRUE(dxvk->d3d11_bound_constant_buffer_valid[1][1]);
    EXPECT_EQ(dxvk->d3d11_bound_constant_buffers[1][1], nullptr);
    ID3D11Buffer *bound[2] = {};
    // The device is asked as well, since the cache alone could be right while the call was wrong.
    // The getter adds a reference to each buffer it returns, hence the Release below.
    context->PSGetConstantBuffers(0, 2, bound);
    EXPECT_EQ(bound[0], buffer);
    EXPECT_EQ(bound[1], nullptr);
    bound[0]->Release();
    // The cache never suppresses a call: the same bind calls again.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 1, 1, 0, 2));
    EXPECT_EQ(calls("PSSetConstantBuffers").size(), 1u);
    // The context's destroy forgets the cache entries of its buffers only.
    vmsvga3d_dxvk_d3d11_constant_buffer_context_destroy(dxvk, 1);
    EXPECT_FALSE(dxvk->d3d11_bound_constant_buffer_valid[1][0]);
    // The entry for slot 1 holds null and not a buffer of context 1, so it stays valid.
    EXPECT_TRUE(dxvk->d3d11_bound_constant_buffer_valid[1][1]);
    // Context 2's buffer at that slot is untouched by the destroy of context 1.
    EXPECT_NE(vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, 2, 1, 1, nullptr), nullptr);
    // ClearState forgets the whole cache.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_clear_state(dxvk));
    EXPECT_FALSE(dxvk->d3d11_bound_constant_buffer_valid[1][1]);
}

// ---- Bindings ----

TEST_F(VmvgaDxvkD3D11Test, MissingShaderResourceViewsBindNullWithOneLine)
{
    VMSVGA3DDxvkSurface *t = texture(40, texture_desc(4, 4, RGBA8, D3D11_BIND_SHADER_RESOURCE));
    const VMSVGA3DD3D11SRVDesc sd = srv_2d();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 5, t, &sd));
    // From slot 4 on, these are a view that exists, the invalid id at slot 5 and an id without a
    // view at slot 6.
    const uint32_t ids[3] = {5, NONE, 9};
    log_calls();
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_shader_resources(dxvk, 1, 1, 4, 3, ids));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    // One line for slot 6 alone: the invalid id asks for an empty slot, so its null is no surprise
    // worth a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-DX-SRV-BIND cid=1 stage=1 slot=6 srvid=9 native=0 result=NULL\n");
    EXPECT_EQ(calls("PSSetShaderResources"),
              std::vector<std::string>{"PSSetShaderResources start=4 count=3"});
    ID3D11ShaderResourceView *bound[3] = {};
    // Reads the bindings back from the device. Each non-null view returned carries a reference, so
    // the first one is released below.
    context->PSGetShaderResources(4, 3, bound);
    EXPECT_EQ(bound[0],
              vmsvga3d_dxvk_d3d11_view_object(dxvk, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, 1, 5));
    EXPECT_EQ(bound[1], nullptr);
    EXPECT_EQ(bound[2], nullptr);
    bound[0]->Release();
    // Out of range and null ids fail without a call; count 0 is no call.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_shader_resources(dxvk, 1, 1, 126, 3, ids));
    // Stages are numbered 0 to 5, so 6 is the first one outside.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_shader_resources(dxvk, 1, 6, 0, 1, ids));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_shader_resources(dxvk, 1, 1, 0, 1, nullptr));
    // With a count of 0 the null id array is never read and the call counts as a success.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_shader_resources(dxvk, 1, 1, 0, 0, nullptr));
    EXPECT_TRUE(calls().empty());
    // A sampler id without a state binds null silently, even for count 0.
    const uint32_t sampler_ids[1] = {3};
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_samplers(dxvk, 1, 5, 0, 1, sampler_ids));
    // Unlike the shader-resource path, a count of 0 still reaches the device here, which is why
    // two calls are expected below.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_samplers(dxvk, 1, 5, 0, 0, nullptr));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls("CSSetSamplers").size(), 2u);
}

// The whole range is checked before the device is called or the cache changed, so a call with one
// bad slot changes nothing at all, not even the good slots.
TEST_F(VmvgaDxvkD3D11Test, VertexAndIndexBuffersAreCheckedBeforeTheCall)
{
    const std::vector<uint8_t> bytes(64, 0);
    VMSVGA3DDxvkSurface *vb = buffer(50, bytes, D3D11_BIND_VERTEX_BUFFER);
    VMSVGA3DDxvkSurface *ib = buffer(51, bytes, D3D11_BIND_INDEX_BUFFER);
    // The null second entry is allowed and means an empty slot; the first one is what the first
    // call is refused for.
    const VMSVGA3DDxvkSurface *pair[2] = {ib, nullptr};
    const uint32_t strides[2] = {16, 16}, offsets[2] = {0, 0};
    log_calls();
    // A surface without the vertex-buffer flag fails the whole call.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 2, pair, strides, offsets));
    // Slot 0 must not be recorded as bound after the refusal.
    EXPECT_FALSE(dxvk->d3d11_bound_vertex_buffer_valid[0]);
    // An offset past the buffer, a range past slot 32.
    pair[0] = vb;
    const uint32_t far[2] = {65, 0};
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 2, pair, strides, far));
    // 31 + 2 = 33, one past the 32 vertex-buffer slots.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 31, 2, pair, strides, offsets));
    EXPECT_TRUE(calls().empty());
    // 64 is the buffer's size: an offset equal to it is still accepted, while 65 was refused.
    const uint32_t edge[2] = {64, 0};
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 30, 2, pair, strides, edge));
    EXPECT_EQ(calls("IASetVertexBuffers").size(), 1u);
    EXPECT_TRUE(dxvk->d3d11_bound_vertex_buffer_valid[30]);
    EXPECT_EQ(dxvk->d3d11_bound_vertex_buffers[30], vb->d3d11_resource);
    EXPECT_EQ(dxvk->d3d11_bound_vertex_offsets[30], 64u);
    // The null slot is recorded as known to be empty, just as in the constant-buffer cache.
    EXPECT_TRUE(dxvk->d3d11_bound_vertex_buffer_valid[31]);
    EXPECT_EQ(dxvk->d3d11_bound_vertex_buffers[31], nullptr);

    // Index formats: R16_UNORM (56) fails; R16_UINT and R32_UINT bind.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, ib, 56, 0));
    // The format is right this time, but the surface was created without the index-buffer flag.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, vb, 57, 0));
    // 66 is even, as 16-bit indices need, but lies past the 64 bytes of the buffer.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, ib, 57, 66));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, ib, 42, 8));
    EXPECT_EQ(dxvk->d3d11_bound_index_buffer, ib->d3d11_resource);
    EXPECT_EQ(dxvk->d3d11_bound_index_format, 42u);
    // A null surface unbinds with format 0 and offset 0 whatever was passed.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, nullptr, 42, 64));
    EXPECT_EQ(calls("IASetIndexBuffer"),
              (std::vector<std::string>{"IASetIndexBuffer format=42 offset=8",
                                        "IASetIndexBuffer format=0 offset=0"}));
    EXPECT_TRUE(dxvk->d3d11_bound_index_buffer_valid);
    EXPECT_EQ(dxvk->d3d11_bound_index_buffer, nullptr);
    EXPECT_EQ(dxvk->d3d11_bound_index_format, 0u);
    // The getter has to report the unbound state as well: it succeeds, with a null buffer and
    // format 0.
    VMSVGA3DDxvkD3D11IndexBinding got = {};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_get_index_buffer(dxvk, &got));
    EXPECT_EQ(got.buffer, nullptr);
    EXPECT_EQ(got.format, 0u);
}

// All four stream-output targets are set together, so one buffer without the flag has to fail the
// call even though the other is fine.
TEST_F(VmvgaDxvkD3D11Test, StreamOutputTargetsNeedTheirBindFlag)
{
    const std::vector<uint8_t> bytes(64, 0);
    VMSVGA3DDxvkSurface *so = buffer(52, bytes, D3D11_BIND_STREAM_OUTPUT);
    VMSVGA3DDxvkSurface *vb = buffer(53, bytes, D3D11_BIND_VERTEX_BUFFER);
    const VMSVGA3DDxvkSurface *targets[4] = {so, vb, nullptr, nullptr};
    const uint32_t offsets[4] = {0, 0, 0, 0};
    log_calls();
    // Slot 0 is good here; slot 1 is a vertex buffer and decides the outcome.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_stream_output_targets(dxvk, targets, offsets));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_stream_output_targets(dxvk, targets, nullptr));
    EXPECT_TRUE(calls().empty());
    targets[1] = nullptr;
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_stream_output_targets(dxvk, targets, offsets));
    EXPECT_EQ(calls("SOSetTargets").size(), 1u);
    ID3D11Buffer *bound[4] = {};
    // Read back from the device, with a reference to each buffer returned; the one in slot 0 is
    // given back at the end.
    context->SOGetTargets(4, bound);
    EXPECT_EQ(bound[0], so->d3d11_resource);
    EXPECT_EQ(bound[1], nullptr);
    if (bound[0]) {
        bound[0]->Release();
    }
}

// The renderer's reset of guest objects empties every list, clears the
// cache and the context's bindings; host surfaces keep their resources.
TEST_F(VmvgaDxvkD3D11Test, TheGuestObjectResetEmptiesEveryList)
{
    const uint32_t bind = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    VMSVGA3DDxvkSurface *t = texture(54, texture_desc(4, 4, RGBA8, bind));
    const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 2, 1, t, &rd));
    VMSVGA3DD3D10RasterizerDesc raster = {};
    raster.fill_mode = D3D11_FILL_SOLID;
    raster.cull_mode = D3D11_CULL_NONE;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_rasterizer_state_define(dxvk, 2, 1, &raster));
    const std::vector<uint8_t> data(16, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 2, 0, 0, data.data(), 16));
    // Fills the cache entry for stage 0, slot 0, so that the reset has something to forget. The
    // bound render target below does the same for the state of the context.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 2, 0, 0, 1));
    const uint32_t rt = 1;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 2, 1, &rt, NONE, 0));
    log_calls();
    vmsvga3d_dxvk_reset_guest_objects(dxvk, false);
    EXPECT_EQ(calls("ClearState").size(), 1u);
    EXPECT_EQ(dxvk->d3d11_views, nullptr);
    EXPECT_EQ(dxvk->d3d11_states, nullptr);
    EXPECT_EQ(dxvk->d3d11_constant_buffers, nullptr);
    EXPECT_FALSE(dxvk->d3d11_bound_constant_buffer_valid[0][0]);
    ID3D11RenderTargetView *bound = nullptr;
    // The getter returns what is bound now: null here means that the device let go of the view,
    // not merely that the renderer forgot it.
    context->OMGetRenderTargets(1, &bound, nullptr);
    EXPECT_EQ(bound, nullptr);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_resident(t));
}

// The buffer made here is no surface: the caller owns it, hands it to the read and releases it at
// the end. The bytes read come back in memory that the caller frees.
TEST_F(VmvgaDxvkD3D11Test, ImmutableIndexBuffersReadBackInRange)
{
    const uint16_t indices[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // Starts as a non-null value, so that the null expected after the refusal must have been
    // written by the call.
    void *buffer = reinterpret_cast<void *>(1);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_create_immutable_index_buffer(dxvk, indices, 0, &buffer));
    EXPECT_EQ(buffer, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_create_immutable_index_buffer(dxvk, indices, 16, &buffer));
    void *data = nullptr;
    uint32_t got = 0;
    // 8 + 12 = 20 exceeds the 16 bytes of the buffer. The next read starts exactly at the end,
    // where not even one byte is left.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_read_index_buffer(dxvk, buffer, 8, 12, &data, &got));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_read_index_buffer(dxvk, buffer, 16, 1, &data, &got));
    // A refused read hands out no memory, so there is nothing to free on that path.
    EXPECT_EQ(data, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_read_index_buffer(dxvk, buffer, 8, 8, &data, &got));
    EXPECT_EQ(got, 8u);
    // Byte offset 8 is index 4, because an index has two bytes.
    EXPECT_EQ(memcmp(data, indices + 4, 8), 0);
    free(data);
    vmsvga3d_dxvk_d3d11_release_index_buffer(buffer);
}

// A render-target, depth or unordered-access id that names no view fails the whole call before the
// device sees it. This is stricter than for shader resources, where such an id becomes a null
// binding with a trace line.
TEST_F(VmvgaDxvkD3D11Test, OutputMergerAndComputeViewsResolveBeforeTheCall)
{
    const uint32_t bind =
        D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS;
    VMSVGA3DDxvkSurface *t = texture(60, texture_desc(4, 4, RGBA8, bind));
    const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
    VMSVGA3DD3D11UAVDesc ud = {};
    ud.format = RGBA8;
    ud.view_dimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 1, t, &rd));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(dxvk, 1, 2, t, &ud));
    log_calls();
    // View 1 exists and 4 does not; one unknown id is enough to refuse the list.
    const uint32_t rts[2] = {1, 4};
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 1, 2, rts, NONE, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 1, 1, rts, 3, 0));
    // Nine is more than Direct3D's eight render targets. The array has only two entries, so the
    // count must be checked before any id is read.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 1, 9, rts, NONE, 0));
    const uint32_t uavs[2] = {2, 5}, counts[2] = {0, 0};
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_render_targets_and_uavs(dxvk, 1, 0, nullptr, NONE, 1, 2,
                                                                 uavs, counts));
    // Slots 63 and 64 would be used, one past the 64 slots. In the call before, slots 1 and 2 are
    // fine and the unknown id 5 is what fails.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_render_targets_and_uavs(dxvk, 1, 0, nullptr, NONE, 63, 2,
                                                                 uavs, counts));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views(dxvk, 1, 0, 2, uavs, counts));
    EXPECT_TRUE(calls().empty());
    // The invalid id is accepted inside a list and leaves that slot empty, unlike an id that
    // merely has no view.
    const uint32_t rt_none[2] = {1, NONE};
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 1, 2, rt_none, NONE, 0));
    EXPECT_EQ(calls("OMSetRenderTargets").size(), 1u);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views(dxvk, 1, 4, 1, uavs, counts));
    // Unbinding by bitmap: start 4, count 4, bits 4 and 5 give two calls.
    zuvo_d3d_test::call_log_take();
    // 0x30 has bits 4 and 5 set, counted from slot 0 and not from the start of the range. Slots 6
    // and 7 are in the range too, but their bits are clear, so they get no call.
    const uint64_t modified[1] = {0x30};
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views(dxvk, 4, 4, modified));
    EXPECT_EQ(calls("CSSetUnorderedAccessViews"),
              (std::vector<std::string>{"CSSetUnorderedAccessViews start=4 count=1",
                                        "CSSetUnorderedAccessViews start=5 count=1"}));
    // The start slot is checked even though the count is 0.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views(dxvk, 64, 0, modified));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views(dxvk, 4, 4, nullptr));
    EXPECT_TRUE(calls().empty());
}

// Ids without a state object bind null, which Direct3D takes as its default state, and the call
// succeeds. For blend and rasterizer states the trace line still tells that the object was
// missing, with native=0.
TEST_F(VmvgaDxvkD3D11Test, StateBindingsFallBackToTheDefaults)
{
    const float factor[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    log_calls();
    testing::internal::CaptureStderr();
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_blend_state(dxvk, 1, 7, factor, 0xff));
    // Without blend factors the call is accepted for the invalid id, but refused for the ordinary
    // id 7 below.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_blend_state(dxvk, 1, NONE, nullptr, 0xffffffff));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_blend_state(dxvk, 1, 7, nullptr, 0xff));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_rasterizer_state(dxvk, 1, 3));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    // Three lines for four calls: the refused one writes none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-DX-BLEND-BIND cid=1 id=7 native=0 sampleMask=0x000000ff result=OK\n"
              "VMVGA-DX-BLEND-BIND cid=1 id=4294967295 native=0 sampleMask=0xffffffff "
              "result=OK\n"
              "VMVGA-DX-RASTER-BIND cid=1 id=3 native=0 result=OK\n");
    EXPECT_EQ(calls("OMSetBlendState"),
              (std::vector<std::string>{"OMSetBlendState (nil) mask=0xff",
                                        "OMSetBlendState (nil) mask=0xffffffff"}));
    // The reference value 9 is not passed on: without a state the device gets 0, as the logged
    // call shows.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_set_depth_stencil_state(dxvk, 1, NONE, 9));
    EXPECT_EQ(calls("OMSetDepthStencilState"),
              std::vector<std::string>{"OMSetDepthStencilState (nil) ref=0"});
    // Direct3D has 16 viewports. The pointer leads to four floats only, so the count has to be
    // refused before anything is read through it.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_viewports(dxvk, 17, factor));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_scissor_rects(dxvk, 1, nullptr));
    EXPECT_TRUE(calls().empty());
}

// An indirect call reads its arguments on the device, so their whole extent has to lie inside the
// buffer: 16 bytes for an instanced draw, 20 for an indexed one and 12 for a dispatch. The buffer
// has 32 bytes, which makes the last valid offsets 16, 12 and 20.
TEST_F(VmvgaDxvkD3D11Test, IndirectArgumentsNeedABufferSurface)
{
    const std::vector<uint8_t> args(32, 0);
    VMSVGA3DDxvkSurface *a = buffer(70, args, 0, D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    VMSVGA3DDxvkSurface *t = texture(71, texture_desc(4, 4, RGBA8, D3D11_BIND_SHADER_RESOURCE));
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, nullptr, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect(dxvk, nullptr, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_dispatch_indirect(dxvk, nullptr, 0));
    // This surface is resident but a texture; the next one has no resource at all.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, t, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, surface(72), 0));
    // Arguments past the buffer's end, or unaligned.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, a, 20));
    // 16 + 20 = 36 bytes are needed where 32 exist, although the same offset is fine for a draw
    // without indices.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect(dxvk, a, 16));
    // Added in 32 bits, 0xFFFFFFFC + 12 wraps round to 8 and would look as if it were inside the
    // buffer, so the check must not overflow.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_dispatch_indirect(dxvk, a, 0xFFFFFFFC));
    // 2 + 12 is well within the buffer; the offset fails because it is not a multiple of 4.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_dispatch_indirect(dxvk, a, 2));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, a, 16));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect(dxvk, a, 12));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_dispatch_indirect(dxvk, a, 20));
    // Each of the three sits at the last offset that still fits. The arguments are all zero, so
    // the calls draw and dispatch nothing.
    EXPECT_EQ(calls().size(), 3u);
}

// Without a renderer every operation answers its failure value.
TEST_F(VmvgaDxvkD3D11Test, NoRendererNoCall)
{
    const float colour[4] = {};
    const uint32_t ids[1] = {1};
    // The log shows that a null renderer stops each operation before any device call.
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_render_target_view(nullptr, 1, 1, colour));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_set_shader_resources(nullptr, 1, 0, 0, 1, ids));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_draw(nullptr, 3, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_dispatch(nullptr, 1, 1, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(nullptr, 0, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_surface_resident(nullptr));
    EXPECT_TRUE(calls().empty());
}

// ---- Draws against plain Vulkan ----

// Scenes drawn through the renderer's operations (the shaders and input
// layout, which the renderer's shader operations will make later, are made
// on its device here) and again by the reference renderer with the SPIR-V
// the layer compiles from the same containers.
class VmvgaDxvkD3D11DrawTest : public VmvgaDxvkD3D11Test
{
  protected:
    // Width and height differ, so that an image with the two exchanged cannot match.
    static constexpr uint32_t W = 16, H = 12;
    // Puts the scene's fixed parts in place: surface 100 as the target, render-target view 1 of
    // context 1 on it, and the two shaders in both forms, as containers for the device and as
    // SPIR-V for the reference. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        VmvgaDxvkD3D11Test::SetUp();
        ASSERT_TRUE(ref.ok());
        target = texture(100, texture_desc(W, H, RGBA8, D3D11_BIND_RENDER_TARGET));
        const VMSVGA3DD3D10RTVDesc rd = rtv_2d();
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, 1, 1, target, &rd));
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
        ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs), S_OK);
        ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps), S_OK);
        ASSERT_TRUE(dxbc_fixture_spirv("vs_passthrough", zuvo_d3d::ShaderStage::vertex, &vs_code));
        ASSERT_TRUE(dxbc_fixture_spirv("ps_colour", zuvo_d3d::ShaderStage::pixel, &ps_code));
    }
    // Also runs when SetUp stopped half way, hence the null checks. ClearState comes first so that
    // the context drops its references to the layout and shaders, and the base class last because
    // these objects were made on its device.
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        if (layout) {
            layout->Release();
        }
        if (ps) {
            ps->Release();
        }
        if (vs) {
            vs->Release();
        }
        VmvgaDxvkD3D11Test::TearDown();
    }
    // Position from slot 0 and colour from slot 1, the colour per instance
    // with PER_INSTANCE; bound with the shaders, a triangle list, the
    // viewport and render-target view 1 (and depth-stencil view DSV).
    void bind(bool per_instance, uint32_t dsv = NONE)
    {
        // The input layout is checked against the input signature of the vertex shader, so its
        // container is needed again here.
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        // The two attributes come from different slots, so both have offset 0. The last field, the
        // step rate, must be 0 for data per vertex; with 1 the colour advances after each
        // instance.
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 1, 0,
             per_instance ? D3D11_INPUT_PER_INSTANCE_DATA : D3D11_INPUT_PER_VERTEX_DATA,
             per_instance ? 1u : 0u}};
        // Stored in the member that TearDown releases, so this helper is meant to be called once
        // per test.
        ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout), S_OK);
        context->IASetInputLayout(layout);
        context->VSSetShader(vs, nullptr, 0);
        context->PSSetShader(ps, nullptr, 0);
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_primitive_topology(dxvk, 4));
        const D3D11_VIEWPORT vp = {0, 0, float(W), float(H), 0, 1};
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_viewports(dxvk, 1, &vp));
        const uint32_t rt = 1;
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, 1, 1, &rt, dsv, 0));
        // Starts from the same grey that the reference puts into its target, because the pixels
        // outside the triangles are compared too.
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, 1, 1, grey));
    }
    // Both strides are 16 bytes, four floats per element, which fits the formats in the input
    // layout.
    void bind_vertex_buffers(VMSVGA3DDxvkSurface *positions, VMSVGA3DDxvkSurface *colours)
    {
        const VMSVGA3DDxvkSurface *vbs[2] = {positions, colours};
        const uint32_t strides[2] = {16, 16}, offsets[2] = {0, 0};
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 2, vbs, strides, offsets));
    }
    std::vector<uint8_t> pixels() { return read(target->d3d11_resource, 0, RGBA8, W, H, 4); }
    // VERTICES split into a position buffer (surface SID) and a colour
    // buffer (SID + 1), bound to slots 0 and 1.
    void bind_split(const std::vector<Vertex> &vertices, uint32_t sid)
    {
        std::vector<uint8_t> pos, col;
        for (const Vertex &v : vertices) {
            const std::vector<uint8_t> p = bytes_of(v.pos, 4), c = bytes_of(v.colour, 4);
            pos.insert(pos.end(), p.begin(), p.end());
            col.insert(col.end(), c.begin(), c.end());
        }
        // Uses two surface ids, so the caller has to leave SID + 1 free: a test that passes 106
        // takes its next surface from 108.
        bind_vertex_buffers(buffer(sid, pos, D3D11_BIND_VERTEX_BUFFER),
                            buffer(sid + 1, col, D3D11_BIND_VERTEX_BUFFER));
    }
    // The reference draw of VERTICES over the grey target.
    ReferenceDraw reference(const std::vector<Vertex> &vertices)
    {
        ReferenceDraw d;
        // The description points at the fixture's code vectors rather than copying them, so they
        // must outlive the draw.
        d.vs = &vs_code;
        d.ps = &ps_code;
        d.width = W;
        d.height = H;
        d.target.resize(W * H * 4);
        for (uint32_t i = 0; i < W * H * 4; i++) {
            // Adds one half and truncates, which rounds to the nearest step: 0.25 gives 64, 0.5
            // gives 128, 0.75 gives 191 and 1 gives 255. The device's clear has to arrive at the
            // same bytes.
            d.target[i] = uint8_t(grey[i % 4] * 255.0f + 0.5f);
        }
        d.vertices = bytes_of(vertices.data(), vertices.size());
        d.stride = sizeof(Vertex);
        // The reference reads position and colour interleaved from one buffer, the colour 16 bytes
        // in, while the renderer reads them from two. The picture must not depend on that.
        d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                        {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
        d.vertex_count = uint32_t(vertices.size());
        return d;
    }
    // Counts the different pixel values of an image. Tests use it on the reference picture: a
    // blank target has one value and a flat triangle on it two, so a count above 20 shows that
    // interpolated colours were really drawn.
    static size_t distinct(const std::vector<uint8_t> &image)
    {
        std::vector<uint32_t> px(image.size() / 4);
        memcpy(px.data(), image.data(), px.size() * 4);
        // std::unique removes only neighbours that are equal, so the pixels have to be sorted
        // first.
        std::sort(px.begin(), px.end());
        return size_t(std::unique(px.begin(), px.end()) - px.begin());
    }

    static constexpr float grey[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    VkReference ref;
    VMSVGA3DDxvkSurface *target = nullptr;
    // These three objects are owned by the fixture and released in TearDown.
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    std::vector<uint32_t> vs_code, ps_code;
};

// The draw uses every offset an indexed draw has, and the reference gets the same triangles
// written out as a plain list. Ignoring either offset would pick other vertices and change the
// picture.
TEST_F(VmvgaDxvkD3D11DrawTest, AnIndexedDrawFromTwoVertexBuffersMatchesTheReference)
{
    // Vertex 0 is never used: the base vertex location skips it, and the
    // first two indices are skipped by the start index location.
    const float pos[5][4] = {{9, 9, 0, 1},
                             {-0.9f, -0.8f, 0, 1},
                             {-0.6f, 0.9f, 0, 1},
                             {0.7f, -0.6f, 0, 1},
                             {0.95f, 0.8f, 0, 1}};
    const float col[5][4] = {{1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
    const uint16_t indices[8] = {3, 3, 0, 1, 2, 2, 1, 3};
    VMSVGA3DDxvkSurface *p = buffer(101, bytes_of(&pos[0][0], 20), D3D11_BIND_VERTEX_BUFFER);
    VMSVGA3DDxvkSurface *c = buffer(102, bytes_of(&col[0][0], 20), D3D11_BIND_VERTEX_BUFFER);
    VMSVGA3DDxvkSurface *ib = buffer(103, bytes_of(indices, 8), D3D11_BIND_INDEX_BUFFER);
    // An ASSERT inside a helper only leaves the helper. The wrapper makes the test stop too,
    // instead of drawing with half of the state bound.
    ASSERT_NO_FATAL_FAILURE(bind(false));
    ASSERT_NO_FATAL_FAILURE(bind_vertex_buffers(p, c));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_index_buffer(dxvk, ib, DXGI_FORMAT_R16_UINT, 0));
    // Six indices from position 2 are 0, 1, 2, 2, 1, 3. With base vertex 1 added they name
    // vertices 1, 2, 3 and 3, 2, 4: two triangles that share an edge.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw_indexed(dxvk, 6, 2, 1));
    std::vector<Vertex> expanded;
    for (uint32_t i = 2; i < 8; i++) {
        // Repeats the arithmetic of the input assembler, index plus base vertex, on the CPU.
        const uint32_t v = indices[i] + 1;
        Vertex x = {};
        memcpy(x.pos, pos[v], 16);
        memcpy(x.colour, col[v], 16);
        expanded.push_back(x);
    }
    const std::vector<uint8_t> want = ref.draw(reference(expanded));
    ASSERT_EQ(want.size(), size_t(W * H * 4));
    EXPECT_EQ(pixels(), want);
    EXPECT_GT(distinct(want), 20u);
}

// Three instances from the second, added up by a blend state: the sum
// shows that exactly instances 1 and 2 were drawn, each with its colour.
TEST_F(VmvgaDxvkD3D11DrawTest, AnInstancedDrawWithABlendStateMatchesTheReference)
{
    const float pos[3][4] = {{-0.8f, -0.9f, 0, 1}, {-0.2f, 0.9f, 0, 1}, {0.9f, -0.5f, 0, 1}};
    // Colour 0 is white and belongs to instance 0, which the draw skips. Added in by mistake it
    // would drive all channels to full. The other two add a quarter to red and to green
    // respectively and an eighth to blue each.
    const float col[3][4] = {{1, 1, 1, 1}, {0.25f, 0, 0.125f, 0}, {0, 0.25f, 0.125f, 0}};
    VMSVGA3DDxvkSurface *p = buffer(104, bytes_of(&pos[0][0], 12), D3D11_BIND_VERTEX_BUFFER);
    VMSVGA3DDxvkSurface *c = buffer(105, bytes_of(&col[0][0], 12), D3D11_BIND_VERTEX_BUFFER);
    // Source and destination both count in full and are added, so each instance stays visible in
    // the sum instead of covering the one before.
    VMSVGA3DD3D10BlendDesc add = {};
    add.render_target[0] = {
        1, D3D11_BLEND_ONE, D3D11_BLEND_ONE, 1, D3D11_BLEND_ONE, D3D11_BLEND_ONE, 1, 0xf};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_blend_state_define(dxvk, 1, 4, &add));
    ASSERT_NO_FATAL_FAILURE(bind(true));
    ASSERT_NO_FATAL_FAILURE(bind_vertex_buffers(p, c));
    const float factor[4] = {1, 1, 1, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_blend_state(dxvk, 1, 4, factor, 0xffffffff));
    // Three vertices and two instances, from vertex 0 and instance 1.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw_instanced(dxvk, 3, 2, 0, 1));

    ReferenceDraw d;
    std::vector<Vertex> unused(3);
    // Called for the shaders, size, grey target and vertex count of 3; the vertices themselves are
    // replaced just below.
    d = reference(unused);
    d.vertices = bytes_of(&pos[0][0], 12);
    d.stride = 16;
    // The start instance is expressed by where the data begins: the second colour becomes the
    // reference's instance 0, and eight floats make two instances.
    d.instances = bytes_of(&col[1][0], 8);
    d.instance_stride = 16;
    d.instance_count = 2;
    d.attributes = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                    {1, 1, VK_FORMAT_R32G32B32A32_SFLOAT, 0}};
    d.blend = {VK_TRUE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_OP_ADD,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_FACTOR_ONE,
               VK_BLEND_OP_ADD,
               0xf};
    const std::vector<uint8_t> want = ref.draw(d);
    ASSERT_EQ(want.size(), size_t(W * H * 4));
    EXPECT_EQ(pixels(), want);
    // Inside the triangle both instances' colours were added to the grey.
    const uint8_t *centre = &want[((H / 2) * W + W / 2) * 4];
    // Red starts at 64 for the grey and gains 64 from instance 1, which makes 128; green starts at
    // 128 and gains 64 from instance 2, which makes 192.
    EXPECT_EQ(centre[0], 128);
    EXPECT_EQ(centre[1], 192);
}

// The arguments of an indirect draw are written by UpdateSubresource at a
// non-zero offset of the argument buffer.
TEST_F(VmvgaDxvkD3D11DrawTest, AnIndirectDrawMatchesThePlainDraw)
{
    const std::vector<Vertex> tri = {{{-0.9f, -0.7f, 0, 1}, {1, 0, 0, 1}},
                                     {{-0.2f, 0.95f, 0, 1}, {0, 1, 0, 1}},
                                     {{0.8f, -0.3f, 0, 1}, {0, 0, 1, 1}}};
    // Created with zeros, so that reading the arguments from offset 0 would draw nothing and fail
    // the comparison.
    VMSVGA3DDxvkSurface *args =
        buffer(108, std::vector<uint8_t>(32, 0), 0, D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    // In order: vertices per instance, instances, start vertex and start instance.
    const uint32_t words[4] = {3, 1, 0, 0};
    // For a buffer the box counts bytes from left to right, here 16 to 32; the other two
    // dimensions have to be 0 to 1.
    const D3D11_BOX box = {16, 0, 0, 32, 1, 1};
    context->UpdateSubresource(static_cast<ID3D11Resource *>(args->d3d11_resource), 0, &box, words,
                               16, 16);
    ASSERT_NO_FATAL_FAILURE(bind(false));
    ASSERT_NO_FATAL_FAILURE(bind_split(tri, 106));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw_instanced_indirect(dxvk, args, 16));
    const std::vector<uint8_t> want = ref.draw(reference(tri));
    EXPECT_EQ(pixels(), want);
    EXPECT_GT(distinct(want), 20u);
}

// A depth buffer cleared to 0.5 with a LESS test: the triangle behind the
// cleared depth is rejected, the one in front drawn, as if drawn alone.
TEST_F(VmvgaDxvkD3D11DrawTest, ADepthClearAndStateKeepOnlyTheNearTriangle)
{
    // Has the same size as the colour target, since both are bound together.
    VMSVGA3DDxvkSurface *depth =
        texture(109, texture_desc(W, H, DXGI_FORMAT_D32_FLOAT, D3D11_BIND_DEPTH_STENCIL));
    VMSVGA3DD3D10DSVDesc dd = {};
    dd.format = DXGI_FORMAT_D32_FLOAT;
    dd.view_dimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(dxvk, 1, 2, depth, &dd));
    VMSVGA3DD3D10DepthStencilDesc ds = {};
    ds.depth_enable = 1;
    ds.depth_write_mask = 1;
    ds.depth_func = D3D11_COMPARISON_LESS;
    ds.front_face = ds.back_face = {1, 1, 1, 8};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_state_define(dxvk, 1, 3, &ds));
    // Reaches from -1 to 3 on both axes and so covers the whole viewport: any pixel of it that
    // passed the depth test would be seen.
    const std::vector<Vertex> far = {{{-1, -1, 0.7f, 1}, {1, 0, 0, 1}},
                                     {{-1, 3, 0.7f, 1}, {1, 0, 0, 1}},
                                     {{3, -1, 0.7f, 1}, {1, 0, 0, 1}}};
    const std::vector<Vertex> near = {{{-0.9f, -0.7f, 0.3f, 1}, {0, 1, 0, 1}},
                                      {{-0.2f, 0.95f, 0.3f, 1}, {0, 1, 0, 1}},
                                      {{0.8f, -0.3f, 0.3f, 1}, {0, 1, 0, 1}}};
    // The far triangle comes first. Its depth of 0.7 fails LESS against the cleared 0.5, while 0.3
    // of the near one passes.
    std::vector<Vertex> both = far;
    both.insert(both.end(), near.begin(), near.end());
    ASSERT_NO_FATAL_FAILURE(bind(false, 2));
    ASSERT_NO_FATAL_FAILURE(bind_split(both, 110));
    ASSERT_TRUE(
        vmsvga3d_dxvk_d3d11_clear_depth_stencil_view(dxvk, 1, 2, D3D11_CLEAR_DEPTH, 0.5f, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_depth_stencil_state(dxvk, 1, 3, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 6, 0));
    // The reference has no depth buffer and is given the near triangle alone.
    const std::vector<uint8_t> want = ref.draw(reference(near));
    EXPECT_EQ(pixels(), want);
    // With a state that turns the test off the far triangle covers all.
    ds.depth_enable = 0;
    // Needs a new id: defining id 3 again would keep the first state and leave the depth test on.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_depth_stencil_state_define(dxvk, 1, 4, &ds));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_depth_stencil_state(dxvk, 1, 4, 0));
    // The first three vertices are the far triangle.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 3, 0));
    const std::vector<uint8_t> all = pixels();
    for (size_t i = 0; i < all.size(); i += 4) {
        // Full red and no green in every pixel, so nothing of the green near triangle or the grey
        // remains.
        EXPECT_EQ(all[i], 255);
        EXPECT_EQ(all[i + 1], 0);
    }
}

// Each level made by GenerateMips from a 64 x 64 pattern equals a 2 x 2
// box filter of the level above, within one step.
TEST_F(VmvgaDxvkD3D11DrawTest, GeneratedMipsFollowABoxFilter)
{
    // 64 halves six times down to 1, which makes seven levels.
    constexpr uint32_t S = 64, LEVELS = 7;
    VMSVGA3DD3D10CreateDesc d =
        texture_desc(S, S, RGBA8, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET, LEVELS);
    // Direct3D accepts this flag only together with both the shader-resource and the render-target
    // bind flag.
    d.misc_flags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
    d.initial_subresource_count = LEVELS;
    std::vector<std::vector<uint8_t>> levels(LEVELS);
    VMSVGA3DDxvkSubresourceData init[LEVELS];
    for (uint32_t l = 0; l < LEVELS; l++) {
        const uint32_t w = S >> l;
        // The lower levels start as zeros, so a level that was not generated would differ from the
        // filter's result.
        levels[l].assign(size_t(w) * w * 4, 0);
        if (l == 0) {
            for (uint32_t y = 0; y < S; y++) {
                for (uint32_t x = 0; x < S; x++) {
                    uint8_t *t = &levels[0][(y * S + x) * 4];
                    // Red and green are smooth ramps along x and y, from 0 to 252.
                    t[0] = uint8_t(x * 4);
                    t[1] = uint8_t(y * 4);
                    // A checkerboard of single texels: each 2 x 2 block holds two zeros and two
                    // 255s, so its average of 127.5 falls between two steps. That is why the
                    // comparison needs a tolerance.
                    t[2] = ((x ^ y) & 1) ? 255 : 0;
                    t[3] = uint8_t((x * 7 + y * 13) & 0xff);
                }
            }
        }
        // The entries point into the vectors, which must stay unchanged until the surface has been
        // materialized.
        init[l] = {levels[l].data(), w * 4, w * w * 4};
    }
    VMSVGA3DDxvkSurface *t = surface(112);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, t, &d, init, LEVELS));
    // The view has to span all seven levels, because generation fills the levels that the view
    // covers.
    const VMSVGA3DD3D11SRVDesc sd = srv_2d(LEVELS);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(dxvk, 1, 9, t, &sd));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_generate_mips(dxvk, 1, 9));
    std::vector<uint8_t> above = read(t->d3d11_resource, 0, RGBA8, S, S, 4);
    // Level 0 is the source and must come through unchanged; it is also the first level the filter
    // is applied to.
    ASSERT_EQ(above, levels[0]);
    for (uint32_t l = 1; l < LEVELS; l++) {
        SCOPED_TRACE(testing::Message() << "level " << l);
        const uint32_t w = S >> l, wa = w * 2;
        // With one array layer the subresource number is the mip level.
        const std::vector<uint8_t> got = read(t->d3d11_resource, l, RGBA8, w, w, 4);
        ASSERT_EQ(got.size(), size_t(w) * w * 4);
        int worst = 0;
        for (uint32_t y = 0; y < w; y++) {
            for (uint32_t x = 0; x < w; x++) {
                for (uint32_t ch = 0; ch < 4; ch++) {
                    auto at = [&](uint32_t xx, uint32_t yy) {
                        return int(above[(yy * wa + xx) * 4 + ch]);
                    };
                    const double want = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                         at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) /
                                        4.0;
                    // Rounds the difference so that a half still goes down: 0.5 counts as 0, 1.5
                    // as 1 and 2.5 as 2. The small subtraction keeps exact halves from being
                    // rounded up. Around an average of 127.5 the values 126 to 129 therefore pass.
                    worst = std::max(worst,
                                     int(std::abs(got[(y * w + x) * 4 + ch] - want) + 0.5 - 1e-9));
                }
            }
        }
        EXPECT_LE(worst, 1);
        // The next level is compared with what the device made of this one.
        above = got;
    }
}

// The pixel shader's colour is constant 0 of its buffer 0: a whole-buffer
// binding shows the defined bytes, an update rewrites the whole buffer
// (the bytes past the copy become zero), and a window starting at
// constant 16 shows constant 16.
TEST_F(VmvgaDxvkD3D11DrawTest, ConstantBufferContentsAndWindowsReachTheShader)
{
    const std::vector<uint8_t> &psc = dxbc_fixture("ps_constant").dxbc;
    ID3D11PixelShader *constant_ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &constant_ps), S_OK);
    const std::vector<Vertex> cover = {{{-1, -1, 0, 1}, {0, 0, 0, 1}},
                                       {{-1, 3, 0, 1}, {0, 0, 0, 1}},
                                       {{3, -1, 0, 1}, {0, 0, 0, 1}}};
    ASSERT_NO_FATAL_FAILURE(bind(false));
    ASSERT_NO_FATAL_FAILURE(bind_split(cover, 113));
    // Has to come after bind(), which sets the fixture's own pixel shader.
    context->PSSetShader(constant_ps, nullptr, 0);
    // 32 constants: constant 0 red, constant 16 blue.
    float constants[32][4] = {};
    constants[0][0] = constants[0][3] = 1.0f;
    constants[16][2] = constants[16][3] = 1.0f;
    // 32 constants of 16 bytes are 512 bytes.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, 1, 1, 0, constants, 512));
    auto centre = [this]() {
        const std::vector<uint8_t> px = pixels();
        const uint8_t *q = &px[((H / 2) * W + W / 2) * 4];
        return std::vector<uint8_t>(q, q + 4);
    };
    // Binds the buffer without a window, so the shader's constant 0 is the buffer's constant 0.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_constant_buffers(dxvk, 1, 1, 0, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 3, 0));
    EXPECT_EQ(centre(), (std::vector<uint8_t>{255, 0, 0, 255}));
    // Eight bytes copied: red and green of constant 0, the rest zero.
    const float green[2] = {0.0f, 1.0f};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_update(dxvk, 1, 1, 0, green, 8, 512));
    // Nothing is bound again between the update and this draw, so the new bytes have to reach the
    // shader through the binding that is already there.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 3, 0));
    // Alpha was 1 before the update and lies past the eight bytes copied, so its 0 shows that the
    // rest of the buffer was cleared.
    EXPECT_EQ(centre(), (std::vector<uint8_t>{0, 255, 0, 0}));
    // The window from constant 16 through the pending-range flush.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_snapshot(dxvk, 1, 1, 0, constants, 512, 512));
    // Stage 1, slot 0, 16 constants from constant 16: the window ends at 32, exactly the end of
    // the buffer. Setting it also marks the slot as pending, which the flush needs.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffer_range_set(dxvk, 1, 0, 16, 16));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_constant_buffers1_flush(dxvk, 1, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 3, 0));
    EXPECT_EQ(centre(), (std::vector<uint8_t>{0, 0, 255, 255}));
    // Gives back the test's reference; the context holds its own until TearDown clears it.
    constant_ps->Release();
}

// An indirect dispatch whose group counts sit at offset 4 of the argument
// buffer, over a UAV bound by id, equals the reference's direct dispatch
// of the same groups.
TEST_F(VmvgaDxvkD3D11DrawTest, AnIndirectDispatchMatchesTheReference)
{
    std::vector<uint32_t> cs_code;
    ASSERT_TRUE(dxbc_fixture_spirv("cs_store", zuvo_d3d::ShaderStage::compute, &cs_code));
    const std::vector<uint8_t> &csc = dxbc_fixture("cs_store").dxbc;
    ID3D11ComputeShader *cs = nullptr;
    ASSERT_EQ(device->CreateComputeShader(csc.data(), csc.size(), nullptr, &cs), S_OK);
    constexpr uint32_t U = 24, V = 16;
    std::vector<uint8_t> start(U * V * 16);
    for (size_t i = 0; i < start.size(); i++) {
        // A pattern with no two neighbouring bytes alike, so that texels which the shader leaves
        // alone or reads wrongly can be told apart.
        start[i] = uint8_t(i * 7 + 3);
    }
    VMSVGA3DD3D10CreateDesc d =
        texture_desc(U, V, DXGI_FORMAT_R32G32B32A32_UINT, D3D11_BIND_UNORDERED_ACCESS);
    d.initial_subresource_count = 1;
    const VMSVGA3DDxvkSubresourceData init = {start.data(), U * 16, U * V * 16};
    VMSVGA3DDxvkSurface *store = surface(115);
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, store, &d, &init, 1));
    VMSVGA3DD3D11UAVDesc ud = {};
    ud.format = DXGI_FORMAT_R32G32B32A32_UINT;
    ud.view_dimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(dxvk, 1, 6, store, &ud));
    // The 99 lies in front of the arguments: read from offset 0 the group counts would be 99, 2
    // and 1 instead of 2, 1 and 1.
    const uint32_t args_words[4] = {99, 2, 1, 1};
    VMSVGA3DDxvkSurface *args =
        buffer(116, bytes_of(args_words, 4), 0, D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS);
    context->CSSetShader(cs, nullptr, 0);
    const uint32_t ids[1] = {6}, counts[1] = {0};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views(dxvk, 1, 0, 1, ids, counts));
    // Offset 4 plus the 12 bytes of three counts reaches exactly the end of the 16-byte buffer.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_dispatch_indirect(dxvk, args, 4));
    const std::vector<uint8_t> got =
        read(store->d3d11_resource, 0, DXGI_FORMAT_R32G32B32A32_UINT, U, V, 16);
    const uint32_t groups[3] = {2, 1, 1};
    const std::vector<uint8_t> want =
        ref.dispatch(cs_code, VK_FORMAT_R32G32B32A32_UINT, U, V, start, groups);
    EXPECT_EQ(got, want);
    // Guards against a shader that stores nothing in either renderer, where both results would
    // equal the start pattern and so each other.
    EXPECT_NE(want, start);
    cs->Release();
}

} // namespace
