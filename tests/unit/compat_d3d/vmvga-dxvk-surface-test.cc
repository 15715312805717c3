// Host surfaces of the real renderer on the real layer (lavapipe): the
// resource made from a plan with its creation ladder as the layer's call
// log sees it (failures injected), reuse without device calls, cube level
// addressing, eviction and the bindings it clears.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"
#include "util/perf-stat.h"

namespace
{

// Plans and records carry formats as plain uint32_t numbers, so the tests pass these to desc() and
// compare them directly with the d3d9_format that a record reports after creation.
constexpr uint32_t ARGB = 21;  // D3DFMT_A8R8G8B8
constexpr uint32_t D24S8 = 75; // D3DFMT_D24S8

// Builds one creation description. Fields without a parameter stay zero apart from depth, which is
// 1, so a buffer test must set length afterwards and a multisample test must set multisample_type.
// The types used below are 1 for a plain surface, 3 for a texture, 5 for a cube, 6 for a vertex
// buffer and 7 for an index buffer.
VMSVGA3DD3D9CreateDesc desc(uint32_t type, uint32_t w, uint32_t h, uint32_t levels, uint32_t usage,
                            uint32_t format, uint32_t pool)
{
    VMSVGA3DD3D9CreateDesc d = {};
    d.valid = true;
    d.resource_type = type;
    d.width = w;
    d.height = h;
    d.depth = 1;
    d.levels = levels;
    d.usage = usage;
    d.format = format;
    d.pool = pool;
    return d;
}

// A sampled texture held in the default pool with a system-memory twin.
VMSVGA3DD3D9ResourcePlan texture_plan(uint32_t levels = 1)
{
    // Zeroing leaves has_fallback and has_surface_fallback false. One failed CreateTexture
    // therefore fails the whole materialisation, which the failure-line test below depends on.
    VMSVGA3DD3D9ResourcePlan p = {};
    p.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
    p.primary = desc(3, 16, 16, levels, 0, ARGB, 0);
    p.bounce = desc(3, 16, 16, levels, 0, ARGB, 2);
    p.has_bounce = true;
    return p;
}

// Gives each test its own renderer and one surface record with id 7, the number that shows up as
// sid=7 in the trace lines. Tests read and write the fields of both structs directly, so they
// check the bookkeeping as well as the calls that reach the device.
class VmvgaDxvkSurfaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Hook state is global to the process, so it is reset before the renderer exists; a fault
        // left armed by an earlier test could otherwise hit device creation.
        zuvo_d3d_test::reset();
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        ASSERT_NE(dxvk, nullptr) << (err ? error_get_pretty(err) : "");
        host = vmsvga3d_dxvk_renderer_surface_create(dxvk, 7);
        ASSERT_NE(host, nullptr);
        // Logging starts only after the renderer and the record are made, so the first look at the
        // log sees the test's own calls and none from device set-up.
        zuvo_d3d_test::call_log_enable(true);
    }
    void TearDown() override
    {
        // The record goes before its renderer because the renderer keeps its records in a linked
        // list and destroying one updates that list. A test that destroys host itself has to leave
        // another live record in its place.
        vmsvga3d_dxvk_renderer_surface_destroy(host);
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::call_log_enable(false);
        zuvo_d3d_test::reset();
    }
    // The device's creation calls since the last look, by method name.
    static std::vector<std::string> creations()
    {
        // Taking the log also empties it, so two looks in a row never report the same call twice.
        // Calls on other interfaces are dropped along with it, and a test that needs those must
        // take the log itself. The rfind with position 0 is a prefix test.
        std::vector<std::string> out;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            if (c.interface == "IDirect3DDevice9" && c.method.rfind("Create", 0) == 0) {
                out.push_back(c.method);
            }
        }
        return out;
    }

    VMSVGA3DDxvk *dxvk = nullptr;
    VMSVGA3DDxvkSurface *host = nullptr;
};

TEST_F(VmvgaDxvkSurfaceTest, SecondMaterialisationWithSamePlanMakesNoCall)
{
    auto plan = texture_plan(3);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // One call is for the primary and one for the bounce. Their order cannot be told from the
    // names, since both are textures.
    EXPECT_EQ(creations(), (std::vector<std::string>{"CreateTexture", "CreateTexture"}));
    EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE);
    EXPECT_TRUE(host->d3d9_resident);
    EXPECT_TRUE(host->d3d9_has_bounce);
    EXPECT_EQ(host->d3d9_levels, 3u);
    EXPECT_EQ(host->d3d9_format, ARGB);
    void *resource = host->d3d9_resource;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // This looks at the whole log and not just at creations(), so even a harmless query to the
    // device on the reuse path would fail the test. The unchanged pointer below shows that the
    // resource was kept, not remade.
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_EQ(host->d3d9_resource, resource);
    // Another role does not fit: the texture goes and a render target with
    // its bounce takes its place.
    VMSVGA3DD3D9ResourcePlan target = {};
    // has_bounce stays false here, yet an offscreen surface is expected next to the render target:
    // for a single-sampled colour target, materialisation adds the bounce on its own.
    target.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    target.primary = desc(1, 16, 16, 1, 1, ARGB, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &target));
    EXPECT_EQ(creations(),
              (std::vector<std::string>{"CreateRenderTarget", "CreateOffscreenPlainSurface"}));
    EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE);
    EXPECT_TRUE(host->d3d9_has_bounce);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &target));
    EXPECT_TRUE(creations().empty());
}

// The texture ladder: which creations happen, and what holds the surface.
TEST_F(VmvgaDxvkSurfaceTest, TextureLadderEndsInTheSurfaceFallback)
{
    // One row is a plan shape plus a number of injected failures. The calls list includes the
    // calls that failed, because the log records a call whatever it returns.
    struct Case {
        const char *name;
        bool bounce, fallback, surface_fallback;
        unsigned failures; // CreateTexture calls failed by injection
        bool ok;
        VMSVGA3DD3D9HostResourceType type;
        std::vector<std::string> calls;
    };
    // Traced by row: with one failure the primary is refused, then the fallback and the bounce are
    // made, giving three CreateTexture calls. With two failures and a fallback, both textures are
    // refused and the bounce is never tried. Without a bounce the texture steps are skipped
    // altogether, even with no fault armed, so the plain depth surface is the first call, and with
    // no surface fallback either there is no call at all.
    const std::vector<Case> cases = {
        {"primary",
         true,
         true,
         true,
         0,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {"CreateTexture", "CreateTexture"}},
        {"fallback",
         true,
         true,
         true,
         1,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {"CreateTexture", "CreateTexture", "CreateTexture"}},
        {"bounce failed",
         true,
         false,
         true,
         2,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE,
         {"CreateTexture", "CreateTexture", "CreateDepthStencilSurface"}},
        {"both failed",
         true,
         true,
         true,
         2,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE,
         {"CreateTexture", "CreateTexture", "CreateDepthStencilSurface"}},
        {"no bounce",
         false,
         true,
         true,
         0,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE,
         {"CreateDepthStencilSurface"}},
        {"no bounce, no fallback",
         false,
         true,
         false,
         0,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_NONE,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Evicting first forces a real creation in each case; a record still holding a fitting
        // resource from the case before would be reused and log nothing. The reset then drops any
        // armed fault, and logging is switched on again for this case.
        vmsvga3d_dxvk_renderer_surface_evict(host);
        zuvo_d3d_test::reset();
        zuvo_d3d_test::call_log_enable(true);
        VMSVGA3DD3D9ResourcePlan plan = {};
        plan.use = VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET;
        plan.primary = desc(3, 32, 32, 1, 2, D24S8, 0);
        plan.bounce = desc(3, 32, 32, 1, 0, D24S8, 2);
        plan.has_bounce = c.bounce;
        plan.fallback = desc(3, 32, 32, 1, 2, D24S8, 0);
        plan.has_fallback = c.fallback;
        plan.surface_fallback = desc(1, 32, 32, 1, 2, D24S8, 0);
        plan.has_surface_fallback = c.surface_fallback;
        if (c.failures == 2 && !c.fallback) {
            // Primary made, bounce refused: both go.
            zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 2, E_OUTOFMEMORY);
        } else {
            // A fault that fires leaves the later ones' counts alone, so
            // consecutive failures are each "the next call".
            for (unsigned i = 0; i < c.failures; i++) {
                zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 1, E_OUTOFMEMORY);
            }
        }
        // The boolean result, the resident flag and the resource pointer must agree, so a failed
        // ladder cannot leave a record that claims to hold something.
        EXPECT_EQ(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan), c.ok);
        EXPECT_EQ(creations(), c.calls);
        EXPECT_EQ(host->d3d9_resource_type, c.type);
        EXPECT_EQ(host->d3d9_resident, c.ok);
        EXPECT_EQ(host->d3d9_resource != nullptr, c.ok);
        // The surface fallback stands alone: neither the flag nor the pointer of a bounce may
        // survive from the texture attempt that was given up, as in the row where the primary was
        // made and its bounce refused.
        EXPECT_FALSE(host->d3d9_has_bounce && c.type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE);
        EXPECT_EQ(host->d3d9_bounce != nullptr, c.type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE);
    }
}

// A colour target whose only creation came from a description without
// render-target usage is refused, and nothing is left behind.
TEST_F(VmvgaDxvkSurfaceTest, ColourTargetFromPlainFallbackFails)
{
    VMSVGA3DD3D9ResourcePlan plan = texture_plan();
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    plan.primary.usage = 1;
    // The fallback starts as a copy of the primary so that size and format match, and then loses
    // its render-target usage. Only the usage makes it unfit for the role.
    plan.fallback = plan.primary;
    plan.fallback.usage = 0;
    plan.fallback.pool = 1;
    plan.has_fallback = true;
    // Only the first CreateTexture is made to fail, so the ladder moves on to the fallback
    // description. The refusal that follows comes from the role check and not from a second
    // injected fault.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 1, E_OUTOFMEMORY);
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    EXPECT_FALSE(host->d3d9_resident);
    EXPECT_EQ(host->d3d9_resource, nullptr);
    EXPECT_EQ(host->d3d9_bounce, nullptr);
    EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_NONE);
}

// Differs from the single-sampled target above only in multisample_type and size, and that alone
// removes the offscreen bounce. Code that uploads or reads back has to cope with a resident colour
// target whose d3d9_bounce is null.
TEST_F(VmvgaDxvkSurfaceTest, MultisampledTargetHasNoBounce)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    plan.primary = desc(1, 64, 64, 1, 1, ARGB, 0);
    plan.primary.multisample_type = 4;
    testing::internal::CaptureStderr();
    // The trace line is printed only while this counter is non-zero. The flush has to come before
    // the captured text is read, or a line still waiting to be written would be missed, and the
    // counter goes back to 0 so that later tests stay quiet.
    vmvga_trace_debug_capture_devices.store(1);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-D3D9-MSAA sid=7 samples=4 quality=0 bounce=0\n");
    // The single call proves that the bounce was never tried, not just that it was made and
    // dropped.
    EXPECT_EQ(creations(), std::vector<std::string>{"CreateRenderTarget"});
    EXPECT_FALSE(host->d3d9_has_bounce);
    EXPECT_EQ(host->d3d9_bounce, nullptr);
}

// The same failure is run twice, first with capture off and then with it on. Since the whole of
// stderr is compared with one line, the test also proves that the first failure printed nothing.
TEST_F(VmvgaDxvkSurfaceTest, FailedCreationPrintsItsLineWhileCaptured)
{
    auto plan = texture_plan();
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 1, E_OUTOFMEMORY);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // The fault is armed again because the first one was used up by the call before. The hr field
    // in the expected line, 0x8007000e, is the E_OUTOFMEMORY injected here.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "CreateTexture", 1, E_OUTOFMEMORY);
    vmvga_trace_debug_capture_devices.store(1);
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    vmsvga_trace_flush();
    vmvga_trace_debug_capture_devices.store(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-D3D9-DXVK result=FAIL operation=CreateTexturePrimary sid=7 resource=3 "
              "size=16x16x1 levels=1 length=0 format=21 usage=0x00000000 pool=0 samples=0 "
              "quality=0 hr=0x8007000e\n");
    EXPECT_FALSE(host->d3d9_resident);
}

// Cube levels are face x levels + mip; face 6 does not exist. A plain
// surface answers level 0 only, with itself.
TEST_F(VmvgaDxvkSurfaceTest, LevelAccessIsBoundedByFaceAndLevels)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
    plan.primary = desc(5, 16, 16, 3, 0, ARGB, 0);
    plan.bounce = desc(5, 16, 16, 3, 0, ARGB, 2);
    plan.has_bounce = true;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE);
    for (bool bounce : {false, true}) {
        // With 3 levels per face the valid numbers are 0 to 17. Level 4 is 1 x 3 + 1, face 1 mip
        // 1; level 17 is 5 x 3 + 2, face 5 mip 2; level 18 would be the start of face 6. The
        // largest 32-bit value checks that the bound holds far outside the range too.
        for (uint32_t level : {0u, 4u, 17u, 18u, 19u, 0xffffffffu}) {
            SCOPED_TRACE(level);
            IDirect3DSurface9 *s = nullptr;
            bool ok = vmsvga3d_dxvk_surface_level_acquire(host, bounce, level, &s);
            EXPECT_EQ(ok, level < 18);
            EXPECT_EQ(s != nullptr, ok);
            // Face 6 is refused before the device is asked.
            unsigned asked = 0;
            for (const auto &c : zuvo_d3d_test::call_log_take()) {
                asked += c.method == "GetCubeMapSurface";
            }
            EXPECT_EQ(asked, ok ? 1u : 0u);
            // The release helper takes the address of a void pointer, hence the copy. For the
            // refused levels that copy is null. Each acquired level carries a reference that the
            // caller must give back.
            void *o = s;
            vmsvga3d_dxvk_release(&o);
        }
    }
    // Clears what the loop above left in the log, so that exactly two GetCubeMapSurface calls are
    // found below and their arguments line up with levels 4 and 17.
    zuvo_d3d_test::call_log_take();
    for (uint32_t level : {4u, 17u}) {
        IDirect3DSurface9 *s = nullptr;
        ASSERT_TRUE(vmsvga3d_dxvk_surface_level_acquire(host, false, level, &s));
        void *o = s;
        vmsvga3d_dxvk_release(&o);
    }
    std::vector<std::string> args;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        if (c.method == "GetCubeMapSurface") {
            args.push_back(c.arguments);
        }
    }
    ASSERT_EQ(args.size(), 2u);
    EXPECT_NE(args[0].find("face=1"), std::string::npos) << args[0];
    EXPECT_NE(args[0].find("level=1"), std::string::npos) << args[0];
    EXPECT_NE(args[1].find("face=5"), std::string::npos) << args[1];
    EXPECT_NE(args[1].find("level=2"), std::string::npos) << args[1];

    // The cube is replaced by a plain surface on the same record. That works only because every
    // level reference was released above and the new role does not fit the old resource.
    VMSVGA3DD3D9ResourcePlan target = {};
    target.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    target.primary = desc(1, 16, 16, 1, 1, ARGB, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &target));
    IDirect3DSurface9 *s = nullptr;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_level_acquire(host, false, 1, &s));
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_level_acquire(host, false, 0, &s));
    // Level 0 of a plain surface is the record's own resource with one more reference, not a
    // separate object. The caller releases it just like a texture level.
    EXPECT_EQ(static_cast<void *>(s), host->d3d9_resource);
    // Our reference and the record's: two releases bring it to zero.
    EXPECT_EQ(vmsvga3d_dxvk_addref(s), 3u);
    // The count of 3 is made up of the record's own reference, the acquired one and the one added
    // by the check. These two releases give back the last two, leaving 1 for the record to drop
    // when it is evicted. The copy is set again from s so the second release does not depend on
    // what the first left in it.
    void *o = s;
    vmsvga3d_dxvk_release(&o);
    o = s;
    vmsvga3d_dxvk_release(&o);
}

TEST_F(VmvgaDxvkSurfaceTest, EvictingARingBufferLowersExtraBytesNotBelowZero)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER;
    plan.primary = desc(6, 0, 0, 0, 0x208, 0, 0);
    plan.primary.length = 4096;
    // The total starts once above and once below the 61,440 bytes to be taken off: 100000 goes
    // down to 38560, while 1000 must stop at 0, because an unsigned subtraction would wrap to a
    // huge total.
    for (uint64_t before : {uint64_t(100000), uint64_t(1000)}) {
        SCOPED_TRACE(before);
        ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
        EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER);
        EXPECT_EQ(host->d3d9_length, 4096u);
        EXPECT_EQ(host->d3d9_host_length, 4096u);
        // Widened into a ring by 61,440 bytes.
        host->d3d9_host_length = 65536;
        // The ring state is written by hand, so no real buffer grows. Eviction works out the extra
        // as d3d9_host_length minus d3d9_length, here 65536 - 4096, so both lengths must still be
        // intact when the total is lowered.
        dxvk->d3d9_ring_vb_extra_bytes = before;
        vmsvga3d_dxvk_renderer_surface_evict(host);
        EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, before > 61440 ? before - 61440 : 0);
        EXPECT_FALSE(host->d3d9_resident);
        EXPECT_EQ(host->d3d9_host_length, 0u);
        EXPECT_EQ(host->d3d9_resource, nullptr);
    }
    // A buffer that was never widened changes nothing.
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // Here both lengths are 4096, so the extra is 0 and the total must keep its small value of 5.
    dxvk->d3d9_ring_vb_extra_bytes = 5;
    vmsvga3d_dxvk_renderer_surface_evict(host);
    EXPECT_EQ(dxvk->d3d9_ring_vb_extra_bytes, 5u);
}

// Eviction and destruction make the bindings forget the record's resource;
// other records' bindings stay.
TEST_F(VmvgaDxvkSurfaceTest, EvictionClearsTheBindingsOfItsResource)
{
    VMSVGA3DDxvkSurface *other = vmsvga3d_dxvk_renderer_surface_create(dxvk, 8);
    ASSERT_NE(other, nullptr);
    // New records go in at the head of the list, so the newest comes first and host, made in
    // SetUp, follows it. Destroying host below therefore tests unlinking from the tail.
    EXPECT_EQ(dxvk->surfaces, other);
    EXPECT_EQ(other->next, host);
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER;
    plan.primary = desc(6, 0, 0, 0, 0x208, 0, 0);
    plan.primary.length = 256;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, other, &plan));
    // The binding cache is filled by hand without any device call. Stream sources are remembered
    // by resource pointer, whereas render targets and the depth surface are remembered by record,
    // so clearing has to compare both kinds. The neighbouring slots hold the other record to catch
    // a clear that is too wide.
    dxvk->d3d9_bound_stream_source[2] = host->d3d9_resource;
    dxvk->d3d9_bound_stream_source_valid[2] = true;
    dxvk->d3d9_bound_stream_source[3] = other->d3d9_resource;
    dxvk->d3d9_bound_stream_source_valid[3] = true;
    dxvk->d3d9_bound_render_target[3] = host;
    dxvk->d3d9_bound_render_target_valid[3] = true;
    dxvk->d3d9_bound_render_target[4] = other;
    dxvk->d3d9_bound_render_target_valid[4] = true;
    dxvk->d3d9_bound_depth_stencil = host;
    dxvk->d3d9_bound_depth_stencil_valid = true;
    // Destruction has to clear the cache before the memory goes. A stale entry could otherwise
    // match a later resource or record at the same address, and the bind would be skipped.
    vmsvga3d_dxvk_renderer_surface_destroy(host);
    host = nullptr;
    EXPECT_FALSE(dxvk->d3d9_bound_stream_source_valid[2]);
    EXPECT_EQ(dxvk->d3d9_bound_stream_source[2], nullptr);
    EXPECT_TRUE(dxvk->d3d9_bound_stream_source_valid[3]);
    EXPECT_FALSE(dxvk->d3d9_bound_render_target_valid[3]);
    EXPECT_EQ(dxvk->d3d9_bound_render_target[3], nullptr);
    EXPECT_TRUE(dxvk->d3d9_bound_render_target_valid[4]);
    EXPECT_FALSE(dxvk->d3d9_bound_depth_stencil_valid);
    EXPECT_EQ(dxvk->surfaces, other);
    EXPECT_EQ(other->next, nullptr);
    // TearDown destroys whatever host points to, so the surviving record is handed over to it.
    host = other;
}

TEST_F(VmvgaDxvkSurfaceTest, BufferCompatibilityAndRefusals)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER;
    plan.primary = desc(7, 0, 0, 0, 0x8, 101, 0); // D3DFMT_INDEX16
    plan.primary.length = 600;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // A buffer fits when its kind, its format and its size all suit the request. The 600-byte
    // index buffer accepts 600 bytes but not 601, refuses format 102, and refuses the request with
    // the flag false because it is not a vertex buffer.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d9_buffer_compatible(host, true, 600, 101));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_buffer_compatible(host, true, 600, 102));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_buffer_compatible(host, true, 601, 101));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_buffer_compatible(host, false, 600, 101));
    // Refused before any call: empty sizes, an invalid primary, an unknown
    // type, a Direct3D 11 resident surface.
    vmsvga3d_dxvk_renderer_surface_evict(host);
    // Eviction and set-up calls are dropped here, so the empty creations() at the end speaks for
    // the refused plans alone.
    zuvo_d3d_test::call_log_take();
    VMSVGA3DD3D9ResourcePlan bad = plan;
    bad.primary.length = 0;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &bad));
    bad = texture_plan();
    bad.primary.height = 0;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &bad));
    bad = texture_plan();
    bad.primary.valid = false;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &bad));
    bad = texture_plan();
    bad.primary.resource_type = 2;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &bad));
    bad = texture_plan();
    // The flag is set by hand to stand for a surface held by the other API, with an otherwise good
    // plan, so only the flag can cause the refusal. It is cleared at once so that the null plan
    // after it fails for its own reason.
    host->d3d11_resident = true;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &bad));
    host->d3d11_resident = false;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_materialize(dxvk, host, nullptr));
    EXPECT_TRUE(creations().empty());
    EXPECT_FALSE(host->d3d9_resident);
}

} // namespace

namespace
{

// Counts lock calls of any kind: LockRect for surfaces and 2D or cube textures, LockBox for
// volumes and Lock for buffers. The unlocks have other names and are not counted.
unsigned locks(const std::vector<zuvo_d3d_test::CallRecord> &log)
{
    unsigned n = 0;
    for (const auto &c : log) {
        n += c.method == "LockRect" || c.method == "LockBox" || c.method == "Lock";
    }
    return n;
}

// Every size is checked before a lock: a bad one fails with nothing locked.
TEST_F(VmvgaDxvkSurfaceTest, UploadRefusesBadSizesBeforeAnyLock)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
    plan.primary = desc(5, 16, 16, 2, 0, ARGB, 0);
    plan.bounce = desc(5, 16, 16, 2, 0, ARGB, 2);
    plan.has_bounce = true;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // Holds 2048 bytes, twice the largest accepted upload. The wrapping case describes far more
    // than that, so it has to be refused before any byte is copied.
    std::vector<uint8_t> data(64 * 16 * 2, 0x5a);
    struct Case {
        const char *name;
        uint32_t level, row_bytes, rows, depth, slice_bytes;
        bool ok;
    };
    // A level 0 row is 16 texels of 4 bytes, so 64 bytes, and a full slice is 1024. With two
    // levels per face, number 11 is 5 x 2 + 1, the 8 x 8 mip of the last face, and 12 would be
    // face 6. In the wrapping case 0x10000 x 0x10000 is 2^32, which is 0 in 32 bits, so a narrow
    // product would seem to fit the slice; the check needs 64 bits.
    const std::vector<Case> cases = {
        {"whole level", 0, 64, 16, 1, 64 * 16, true},
        {"last face, last mip", 11, 32, 8, 1, 32 * 8, true},
        {"slice one byte short", 0, 64, 16, 1, 64 * 16 - 1, false},
        {"slice below a row", 0, 64, 1, 1, 63, false},
        {"row x rows wraps 32 bits", 0, 0x10000, 0x10000, 1, 0x10000, false},
        {"no rows", 0, 64, 0, 1, 64, false},
        {"no row bytes", 0, 0, 16, 1, 64, false},
        {"no slices", 0, 64, 16, 0, 64 * 16, false},
        {"two slices of a cube", 0, 64, 16, 2, 64 * 16, false},
        {"face 6", 12, 64, 16, 1, 64 * 16, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zuvo_d3d_test::call_log_take();
        EXPECT_EQ(vmsvga3d_dxvk_surface_upload_level(dxvk, host, c.level, data.data(), c.row_bytes,
                                                     c.rows, c.depth, c.slice_bytes),
                  c.ok);
        auto log = zuvo_d3d_test::call_log_take();
        // An accepted upload takes one lock to fill the bounce and one UpdateTexture to carry it
        // to the primary. A refused one must do neither, so the device never sees half an upload.
        EXPECT_EQ(locks(log), c.ok ? 1u : 0u);
        unsigned updates = 0;
        for (const auto &r : log) {
            updates += r.method == "UpdateTexture";
        }
        EXPECT_EQ(updates, c.ok ? 1u : 0u);
    }
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, host, 0, nullptr, 64, 16, 1, 64 * 16));
}

// These types describe interface methods as plain function pointers with the object as first
// argument. Parameter order and types must match the interface exactly, since VMSVGA3D_DXVK_METHOD
// fetches the pointers and the calls below go straight through them.
typedef HRESULT (*GetRenderTargetDataFn)(void *self, IDirect3DSurface9 *target,
                                         IDirect3DSurface9 *dest);
typedef HRESULT (*CreatePlainFn)(void *self, UINT width, UINT height, D3DFORMAT format,
                                 D3DPOOL pool, IDirect3DSurface9 **surface, HANDLE *shared);
typedef HRESULT (*LockRectFn)(void *self, D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
typedef HRESULT (*UnlockRectFn)(void *self);

// A pattern written into a render target through its bounce reads back
// from the device image byte for byte.
TEST_F(VmvgaDxvkSurfaceTest, UploadedPatternReachesTheDeviceImage)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    plan.primary = desc(1, 16, 8, 1, 1, ARGB, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // Sized for the refused upload of 80-byte rows; the accepted one reads only the first 512
    // bytes. The step of 7 makes rows 0 to 3 of 64 bytes start with 3, 195, 131 and 67, so rows
    // that are swapped or shifted by one show up.
    std::vector<uint8_t> data(80 * 8);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 7 + 3);
    }
    // Rows wider than the locked pitch: locked, unlocked again, refused.
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, host, 0, data.data(), 80, 8, 1, 80 * 8));
    std::vector<std::string> surface_calls;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        if (c.interface == "IDirect3DSurface9" || c.method == "UpdateSurface") {
            surface_calls.push_back(c.method);
        }
    }
    // The pitch is known only once the surface is locked, so this check cannot come earlier. The
    // UnlockRect must still follow, or the bounce would stay locked for the good upload next, and
    // the missing UpdateSurface shows that the device image was left alone.
    EXPECT_EQ(surface_calls, (std::vector<std::string>{"GetDesc", "LockRect", "UnlockRect"}));
    ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, host, 0, data.data(), 64, 8, 1, 64 * 8));
    void *device = dxvk->d3d9_device;
    CreatePlainFn create_plain = nullptr;
    GetRenderTargetDataFn get_data = nullptr;
    ASSERT_TRUE(
        VMSVGA3D_DXVK_METHOD(create_plain, device, IDirect3DDevice9, CreateOffscreenPlainSurface));
    ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(get_data, device, IDirect3DDevice9, GetRenderTargetData));
    IDirect3DSurface9 *staging = nullptr;
    // GetRenderTargetData needs a system-memory surface with the size and format of the target.
    // The test makes its own instead of using the renderer's readback, so an upload error cannot
    // be hidden by a matching readback error.
    ASSERT_EQ(create_plain(device, 16, 8, D3DFORMAT(ARGB), D3DPOOL_SYSTEMMEM, &staging, nullptr),
              S_OK);
    ASSERT_EQ(get_data(device, static_cast<IDirect3DSurface9 *>(host->d3d9_resource), staging),
              S_OK);
    LockRectFn lock = nullptr;
    UnlockRectFn unlock = nullptr;
    ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(lock, staging, IDirect3DSurface9, LockRect));
    ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(unlock, staging, IDirect3DSurface9, UnlockRect));
    D3DLOCKED_RECT locked = {};
    ASSERT_EQ(lock(staging, &locked, nullptr, D3DLOCK_READONLY), S_OK);
    for (uint32_t y = 0; y < 8; y++) {
        SCOPED_TRACE(y);
        // Rows are found through the returned Pitch, which may be larger than the 64 bytes of
        // texels; only those 64 bytes are compared.
        EXPECT_EQ(memcmp(static_cast<uint8_t *>(locked.pBits) + y * locked.Pitch,
                         data.data() + y * 64, 64),
                  0);
    }
    unlock(staging);
    void *o = staging;
    vmsvga3d_dxvk_release(&o);
}

} // namespace

namespace
{

// A pattern uploaded into a texture and into a render target of each
// colour format reads back byte for byte (formats the device cannot hold
// are skipped, and at least the common ones must be held).
TEST_F(VmvgaDxvkSurfaceTest, PatternRoundTripsPerFormat)
{
    struct Format {
        uint32_t d3d9;
        uint32_t bytes;
        bool render_target;
    };
    // Each entry gives the format number, its bytes per texel and whether to try it as a render
    // target too. The byte count sets every row length below, so a wrong one would misplace the
    // pattern.
    const std::vector<Format> formats = {
        {21, 4, true},  {22, 4, true},  {23, 2, true},  {25, 2, true},   {26, 2, true},
        {28, 1, false}, {50, 1, false}, {51, 2, false}, {60, 2, false},  {34, 4, true},
        {36, 8, true},  {113, 8, true}, {114, 4, true}, {116, 16, true}, {31, 4, true},
        {61, 2, false}, {62, 4, false}, {63, 4, false}, {64, 4, false},  {67, 4, false},
    };
    unsigned held = 0;
    for (const auto &f : formats) {
        for (bool target : {false, true}) {
            if (target && !f.render_target) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "format " << f.d3d9 << (target ? " target" : ""));
            uint32_t usage = target ? 1 : 0;
            // The last argument is the resource type that will be created, 1 for the surface and 3
            // for the texture, so support is asked separately for each use of a format.
            if (!vmsvga3d_dxvk_d3d9_check_format(dxvk, f.d3d9, usage, target ? 1 : 3)) {
                continue;
            }
            vmsvga3d_dxvk_renderer_surface_evict(host);
            VMSVGA3DD3D9ResourcePlan plan = {};
            if (target) {
                plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
                plan.primary = desc(1, 8, 4, 1, 1, f.d3d9, 0);
            } else {
                plan = texture_plan();
                plan.primary = desc(3, 8, 4, 1, 0, f.d3d9, 0);
                plan.bounce = desc(3, 8, 4, 1, 0, f.d3d9, 2);
            }
            ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
            uint32_t row = 8 * f.bytes;
            // The return buffer starts as 0xee, a value the pattern cannot hold because it is
            // masked to 0x3f, so any byte the readback leaves out is noticed.
            std::vector<uint8_t> pattern(row * 4), back(row * 4, 0xee);
            for (size_t i = 0; i < pattern.size(); i++) {
                // Float formats: keep every value a finite, exactly kept number.
                pattern[i] = uint8_t((i * 37 + 11) & 0x3f);
            }
            ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, host, 0, pattern.data(), row, 4, 1,
                                                           row * 4));
            ASSERT_TRUE(vmsvga3d_dxvk_surface_readback_level(dxvk, host, 0, back.data(), row, 4));
            EXPECT_EQ(back, pattern);
            held++;
            if (!target) {
                continue;
            }
            // The rectangle path (through the kept target and staging
            // surface) writes only its rectangles, with the same bytes.
            const VMSVGA3DD3D9Rect rects[2] = {{1, 0, 3, 2}, {5, 1, 8, 3}};
            std::vector<uint8_t> part(row * 4, 0xee), want(row * 4, 0xee);
            for (const auto &r : rects) {
                for (int32_t y = r.top; y < r.bottom; y++) {
                    size_t at = size_t(y) * row + size_t(r.left) * f.bytes;
                    memcpy(&want[at], &pattern[at], size_t(r.right - r.left) * f.bytes);
                }
            }
            ASSERT_TRUE(vmsvga3d_dxvk_surface_readback_rects(dxvk, host, 0, rects, 2, 8, 4,
                                                             part.data(), f.bytes, row,
                                                             uint32_t(part.size()), nullptr, 0, 0));
            // Comparing the whole buffer also checks that the 0xee bytes outside the rectangles
            // were not touched.
            EXPECT_EQ(part, want);
        }
    }
    // Texture and target passes count separately. Without this floor the test would pass even if
    // the device turned down every format and nothing was compared.
    EXPECT_GE(held, 10u);
    // Rows wider than the level: refused after the lock is undone.
    std::vector<uint8_t> wide(1024);
    EXPECT_FALSE(vmsvga3d_dxvk_surface_readback_level(dxvk, host, 0, wide.data(), 1024, 1));
    // The record left over from the loop has a single level, so level 1 does not exist, whichever
    // format came last.
    EXPECT_FALSE(vmsvga3d_dxvk_surface_readback_level(dxvk, host, 1, wide.data(), 4, 1));
}

} // namespace

namespace
{

// Whole-buffer uploads: the size bucket each lock counts in, the range
// checks, and the bytes through the device.
TEST_F(VmvgaDxvkSurfaceTest, BufferUploadCountsItsSizeBucket)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER;
    plan.primary = desc(6, 0, 0, 0, 0x208, 0, 0);
    plan.primary.length = 8192;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // One byte longer than the buffer, so that the 8193-byte case still points at valid memory and
    // is refused for its size alone.
    std::vector<uint8_t> data(8193, 0x42);
    const ZuvoPerfStat le4k = ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_4K;
    const ZuvoPerfStat le64k = ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_64K;
    struct Case {
        uint32_t size;
        bool full;
        bool ok;
        uint64_t in_4k, in_64k;
    };
    zuvo_perf_stats_start();
    // Each upload counts in one bucket, and the limit itself belongs to the lower one: 4096 counts
    // as 4K, 4097 as 64K. With the full flag set the size must equal the buffer's 8192, so 4096 is
    // refused although it would fit. Refused sizes lock nothing and count nowhere.
    for (const Case &c : {Case{4096, false, true, 1, 0}, Case{4097, false, true, 0, 1},
                          Case{8192, true, true, 0, 1}, Case{4096, true, false, 0, 0},
                          Case{8193, false, false, 0, 0}, Case{0, false, false, 0, 0}}) {
        SCOPED_TRACE(c.size);
        // The counters are compared as differences, because they keep growing from case to case.
        uint64_t a = zuvo_perf_stats_get_count(le4k), b = zuvo_perf_stats_get_count(le64k);
        zuvo_d3d_test::call_log_take();
        EXPECT_EQ(vmsvga3d_dxvk_surface_upload_buffer_impl(dxvk, host, data.data(), c.size, c.full),
                  c.ok);
        EXPECT_EQ(zuvo_perf_stats_get_count(le4k) - a, c.in_4k);
        EXPECT_EQ(zuvo_perf_stats_get_count(le64k) - b, c.in_64k);
        EXPECT_EQ(locks(zuvo_d3d_test::call_log_take()), c.ok ? 1u : 0u);
        if (c.ok) {
            // The high mark equals the end of the bytes just written, since these uploads start at
            // offset 0.
            EXPECT_EQ(host->d3d9_ring_high, c.size);
        }
    }
    zuvo_perf_stats_stop();
}

} // namespace

namespace
{

TEST_F(VmvgaDxvkSurfaceTest, RenderTargetCacheSkipsARepeatedBinding)
{
    VMSVGA3DD3D9ResourcePlan plan = {};
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    plan.primary = desc(1, 16, 16, 1, 1, ARGB, 0);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan));
    // Counts the SetRenderTarget calls since the last look and empties the log, so each check
    // below covers only the binds made after the one before it.
    auto sets = [] {
        unsigned n = 0;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            n += c.method == "SetRenderTarget";
        }
        return n;
    };
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 0, host, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 0, host, 0));
    EXPECT_EQ(sets(), 1u);
    EXPECT_EQ(dxvk->d3d9_bound_render_target[0], host);
    // Another level is another binding (and fails: a plain surface has one).
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_target(dxvk, 0, host, 1));
    // The failed bind also drops what the slot remembered, so binding level 0 again has to call
    // the device. The count of 1 that follows covers both attempts, which shows that the missing
    // level was refused before SetRenderTarget.
    EXPECT_FALSE(dxvk->d3d9_bound_render_target_valid[0]);
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 0, host, 0));
    EXPECT_EQ(sets(), 1u);
    // A failed call leaves the slot invalid, so the next one calls again.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "SetRenderTarget", 1, D3DERR_INVALIDCALL);
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_target(dxvk, 1, host, 0));
    EXPECT_FALSE(dxvk->d3d9_bound_render_target_valid[1]);
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 1, host, 0));
    // Unbinding is tried on slot 1 because Direct3D 9 does not accept a null target at index 0.
    // The three calls counted next are the failed bind, its retry and this one.
    EXPECT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk, 1, nullptr, 0));
    EXPECT_EQ(sets(), 3u);
    // Index 8 is never cached (the device refuses it; the call is made).
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_target(dxvk, 8, host, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_set_render_target(dxvk, 8, host, 0));
    EXPECT_EQ(sets(), 2u);
    vmsvga3d_dxvk_set_render_target(dxvk, 1, nullptr, 0);
}

TEST_F(VmvgaDxvkSurfaceTest, ShaderConstantLimitsAndBooleans)
{
    // 256 registers of four words each, enough for the largest float upload. The counts refused
    // below would still fit in this memory, so the register limits are what turns them down.
    std::vector<uint32_t> values(256 * 4, 0);
    // The first three words test the conversion to booleans: only the top bit set, zero, and a
    // small number other than 1. Any non-zero word must become 1, so passing on just the low bits
    // would lose the first.
    values[0] = 0x80000000u;
    values[1] = 0;
    values[2] = 7;
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_shader_constants(dxvk, VMSVGA3D_D3D9_CONST_TARGET_VS_BOOL, 0,
                                               values.data(), 3));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, VMSVGA3D_D3D9_CONST_TARGET_PS_BOOL, 0,
                                                values.data(), 17));
    EXPECT_TRUE(vmsvga3d_dxvk_shader_constants(dxvk, VMSVGA3D_D3D9_CONST_TARGET_PS_BOOL, 0,
                                               values.data(), 16));
    EXPECT_TRUE(vmsvga3d_dxvk_shader_constants(dxvk, VMSVGA3D_D3D9_CONST_TARGET_VS_FLOAT, 0,
                                               values.data(), 256));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, VMSVGA3D_D3D9_CONST_TARGET_VS_INT, 0,
                                                values.data(), 17));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, 0, 0, values.data(), 1));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, 7, 0, values.data(), 1));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, 1, 0, nullptr, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_shader_constants(dxvk, 1, 0, values.data(), 0));
    std::vector<std::string> called;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        if (c.method.find("ShaderConstant") != std::string::npos) {
            called.push_back(c.method);
        }
    }
    // Only the three accepted uploads reach the device, in call order. The refused counts,
    // targets, null data and zero count leave no entry.
    EXPECT_EQ(called,
              (std::vector<std::string>{"SetVertexShaderConstantB", "SetPixelShaderConstantB",
                                        "SetVertexShaderConstantF"}));
    // The booleans the device holds are 1, 0, 1.
    typedef HRESULT (*GetB)(void *, UINT, BOOL *, UINT);
    GetB get = nullptr;
    ASSERT_TRUE(
        VMSVGA3D_DXVK_METHOD(get, dxvk->d3d9_device, IDirect3DDevice9, GetVertexShaderConstantB));
    // Starting from 9 makes a register that was never written stand out from a real 0 or 1. The
    // pixel shader upload in between does not disturb these values, as the two stages have
    // separate registers.
    BOOL held[3] = {9, 9, 9};
    ASSERT_EQ(get(dxvk->d3d9_device, 0, held, 3), S_OK);
    EXPECT_EQ(held[0], 1);
    EXPECT_EQ(held[1], 0);
    EXPECT_EQ(held[2], 1);
}

} // namespace
