// Views realised lazily on the real renderer's Direct3D 11 device on
// lavapipe, counted in the layer's call log: the first realisation of a
// view id makes its texture and its view, a second one of the same id
// makes nothing, and a new id on a surface already made makes only its
// view.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"

#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/dx/objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
// Calls the realise functions directly on the test's device state and checks how many objects the
// device was asked to create. Each view description is written into a guest page by entry(), which
// then binds that page's MOB as the context's view table. creations() runs one realise call and
// turns the device's log into counts by method. The steps share surfaces and device state and run
// in order, because the second one relies on the texture that the first one made.
constexpr uint64_t kRTPage = 16, kDSPage = 17, kSRPage = 18;

class VmvgaDXRealizeLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(20, kRTPage, 4096);
        define_range_mob(21, kDSPage, 4096);
        define_range_mob(22, kSRPage, 4096);
        zuvo_d3d_test::reset();
    }
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        zuvo_d3d_test::reset();
        VmvgaDXLavapipeTest::TearDown();
    }
    // Missing words become zero, so the copy of 32 bytes stays inside the vector. The table is
    // bound with room for eight entries, so ID must be 0 to 7; id 2 lands at byte 64 of the page.
    void entry(uint32_t type, uint64_t ppn, uint32_t mobid, uint32_t id,
               std::vector<uint32_t> words)
    {
        words.resize(8, 0);
        memcpy(page(ppn) + 32 * id, words.data(), 32);
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, mobid, type, 32 * 8});
    }
    VMSVGA3DSurface *surface(uint32_t sid, uint32_t flags, uint32_t format, uint32_t w,
                             uint32_t h, uint32_t arrays)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, flags, format, 1, 0, 0, w, h, 1, arrays,
             0});
        return s->svga3d->surfaces[sid];
    }
    // The device's creation calls while F runs, by method.
    template <typename F> std::map<std::string, int> creations(F f)
    {
        // Records left by earlier calls are taken and dropped, so that only F's own calls are
        // counted.
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
        f();
        zuvo_d3d_test::call_log_enable(false);
        std::map<std::string, int> out;
        for (const zuvo_d3d_test::CallRecord &r : zuvo_d3d_test::call_log_take()) {
            // rfind at position 0 matches only a name that starts with the prefix. A method that
            // was not called gets no key, so an empty map means that nothing was created.
            if (r.interface == "ID3D11Device" && r.method.rfind("Create", 0) == 0) {
                out[r.method]++;
            }
        }
        return out;
    }
};

using Counts = std::map<std::string, int>;

TEST_F(VmvgaDXRealizeLavapipeTest, ASecondRealisationOfAViewMakesNothing)
{
    ASSERT_NE(surface(5, 1u << 24, SVGA3D_R8G8B8A8_UNORM, 16, 16, 1), nullptr);
    ASSERT_NE(surface(6, 1u << 25, SVGA3D_D24_UNORM_S8_UINT, 16, 16, 1), nullptr);
    ASSERT_NE(surface(7, 1u << 23, SVGA3D_R8G8B8A8_UNORM, 16, 16, 4), nullptr);
    // Ids 2 and 3 hold the same words, so the second step can only differ from the first by its
    // view id.
    entry(SVGA_COTABLE_RTVIEW, kRTPage, 20, 2,
          {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    entry(SVGA_COTABLE_RTVIEW, kRTPage, 20, 3,
          {5, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    entry(SVGA_COTABLE_DSVIEW, kDSPage, 21, 1,
          {6, SVGA3D_D24_UNORM_S8_UINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    // Slices 1 and 2 of the array, mip 0.
    entry(SVGA_COTABLE_SRVIEW, kSRPage, 22, 4,
          {7, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 1, 1, 2});

    struct Step {
        const char *what;
        std::function<bool()> realise;
        Counts first, again;
    } steps[] = {
        {"render target view",
         [&] { return vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 2); },
         {{"CreateRenderTargetView", 1}, {"CreateTexture2D", 1}},
         {}},
        {"a second id on the same surface",
         [&] { return vmsvga3d_d3d10_rtv_realize_live(s, kDXTestContext, 3); },
         {{"CreateRenderTargetView", 1}},
         {}},
        {"depth-stencil view",
         [&] { return vmsvga3d_d3d10_dsv_realize_live(s, kDXTestContext, 1); },
         {{"CreateDepthStencilView", 1}, {"CreateTexture2D", 1}},
         {}},
        {"shader resource view of two slices",
         [&] { return vmsvga3d_d3d10_srv_realize_live(s, kDXTestContext, 4); },
         {{"CreateShaderResourceView", 1}, {"CreateTexture2D", 1}},
         {}},
    };
    for (Step &st : steps) {
        SCOPED_TRACE(st.what);
        bool ok = false;
        // A refused realise could also create nothing, so success is asserted before the counts
        // are compared. Whole maps are compared, so an unexpected Create method fails the step
        // too.
        Counts first = creations([&] { ok = st.realise(); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(first, st.first);
        Counts again = creations([&] { ok = st.realise(); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(again, st.again);
    }
}

} // namespace
#endif
