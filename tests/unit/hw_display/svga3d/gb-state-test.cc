// The guest-backed objects of the adapter without 3D in its saved state: a
// round trip of object tables, MOBs from page tables, GART mappings, a
// MOB-authoritative surface on the screen target and a shadow-only one,
// after which the guest keeps drawing; crafted records the loader refuses
// with no guest-backed object left; and the saves refused while objects of
// the host renderer exist.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"
#include "hw_display/vmvga/stream-fixture.h"

#include "hw/display/svga3d/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t kPage = 4096;
// Guest RAM pages: 1 the MOB table, 2..3 the surface table, 4 the screen
// target table, 5 a page table, 64.. the screen's MOB, 400.. a scattered
// MOB, 500 the GART's MOB.
constexpr uint64_t kMobTablePage = 1;
constexpr uint64_t kSurfaceTablePage = 2;
constexpr uint64_t kScreenTablePage = 4;
constexpr uint64_t kPageTablePage = 5;
constexpr uint64_t kFbPage = 64;
constexpr uint64_t kGartMobPage = 500;
constexpr uint32_t kW = 640, kH = 480;
constexpr uint32_t kFbBytes = kW * kH * 4;
constexpr uint32_t kGartPages = 64;
constexpr uint32_t kST = SVGA3D_SURFACE_SCREENTARGET;

// Changes the records a save is about to write.
std::function<void(vmsvga3d_gb_migration_s *)> g_craft;

int crafted_pre_save(void *opaque)
{
    int ret = vmstate_vmvga_guest_backed.pre_save(opaque);
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    if (ret == 0 && g_craft) {
        g_craft(s->gb_migration);
    }
    return ret;
}

// The adapter's description with the guest-backed subsection's records
// changed by g_craft before they are written, and written without the
// check rows (they carry no data: same names, same layout).
struct CraftedDescriptions {
    CraftedDescriptions()
    {
        const VMStateField &pointer = vmstate_vmvga_guest_backed.fields[0];
        records = *pointer.vmsd;
        for (const VMStateField *f = records.fields; f->name; f++) {
            if (!((f->flags & VMS_MUST_EXIST) && (f->flags & VMS_NO_STATE))) {
                record_fields.push_back(*f);
            }
        }
        record_fields.push_back(VMSTATE_END_OF_LIST());
        records.fields = record_fields.data();
        sub_fields[0] = pointer;
        sub_fields[0].vmsd = &records;
        sub_fields[1] = VMSTATE_END_OF_LIST();
        sub = vmstate_vmvga_guest_backed;
        sub.pre_save = crafted_pre_save;
        sub.fields = sub_fields;
        subs[0] = &sub;
        internal = vmstate_vmvga_internal;
        internal.subsections = subs;
        fields[0] = VMSTATE_PCI_DEVICE(parent_obj, pci_vmsvga_state_s);
        fields[1] = VMSTATE_STRUCT(chip, pci_vmsvga_state_s, 0, internal, vmsvga_state_s);
        fields[2] = VMSTATE_END_OF_LIST();
        top = vmstate_vmvga;
        top.fields = fields;
    }
    std::vector<VMStateField> record_fields;
    VMStateDescription records, sub, internal, top;
    VMStateField sub_fields[2];
    const VMStateDescription *subs[2] = {};
    VMStateField fields[3];
};

// Grows the array P of *COUNT elements to N, the new ones zero.
template <typename T> void grow(T **p, uint32_t *count, uint32_t n)
{
    *p = static_cast<T *>(g_realloc(*p, sizeof(T) * n));
    memset(static_cast<void *>(*p + *count), 0, sizeof(T) * (n - *count));
    *count = n;
}

class VmvgaGbStateTest : public VmvgaGuestMemoryTest
{
  protected:
    void TearDown() override
    {
        g_craft = nullptr;
        VmvgaGuestMemoryTest::TearDown();
    }
    void set_otable(uint32_t type, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)ppn, 0, size, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    void mob(uint32_t id, uint32_t format, uint64_t base, uint32_t size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, format, (uint32_t)base, 0, size});
        ASSERT_NE(vmsvga3d_mob_get(s, id), nullptr) << id;
    }
    void surface_def(uint32_t sid, uint32_t flags, uint32_t w, uint32_t h, uint32_t levels = 1)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, flags, SVGA3D_X8R8G8B8, levels, 0, 0, w,
             h, 1, 0, 0});
        ASSERT_NE(surface(sid), nullptr) << sid;
    }
    void update_image(uint32_t sid, SVGA3dBox b)
    {
        run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 36, sid, 0, 0, b.x, b.y, b.z, b.w, b.h, b.d});
    }
    void st_update(SVGA3dRect r)
    {
        run({SVGA_3D_CMD_UPDATE_GB_SCREENTARGET, 20, 0, r.x, r.y, r.w, r.h});
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        return s->svga3d ? s->svga3d->surfaces[sid] : nullptr;
    }
    static void pattern(uint8_t *p, size_t n, uint8_t seed)
    {
        for (size_t i = 0; i < n; i++) {
            p[i] = (uint8_t)(seed + i * 7 + (i >> 9));
        }
    }
    uint8_t *fb() { return ram() + kFbPage * kPage; }
    std::vector<uint8_t> screen_bytes()
    {
        uint8_t *base = nullptr;
        uint32_t stride = 0;
        EXPECT_TRUE(vmsvga_screen_storage(s, &base, &stride));
        EXPECT_EQ(stride, kW * 4);
        return base ? std::vector<uint8_t>(base, base + kFbBytes) : std::vector<uint8_t>();
    }

    // What the Linux driver sets up on this adapter, and more: the three
    // tables; the screen's MOB 1 holding the picture of surface 1 on
    // screen target 0 (its MOB current); MOB 7 scattered over three pages
    // by a page table, mapped into the GART of MOB 9 at aperture page 2;
    // surface 2 with two levels, only in its CPU shadow.
    void build()
    {
        start();
        // Without the front-end deferral of later generations.
        s->vgpu_generation = VMSVGA_VGPU_9;
        set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096);
        set_otable(SVGA_OTABLE_SURFACE, kSurfaceTablePage, 2 * 4096);
        set_otable(SVGA_OTABLE_SCREENTARGET, kScreenTablePage, 4096);
        mob(1, SVGA3D_MOBFMT_RANGE, kFbPage, kFbBytes);
        const uint32_t scattered[] = {400, 401, 403};
        memcpy(ram() + kPageTablePage * kPage, scattered, sizeof(scattered));
        mob(7, SVGA3D_MOBFMT_PT_1, kPageTablePage, 3 * 4096);
        ASSERT_EQ(vmsvga3d_mob_get(s, 7)->gbo.run_count, 2u);
        mob(9, SVGA3D_MOBFMT_RANGE, kGartMobPage, kGartPages * 8);
        run({SVGA_3D_CMD_ENABLE_GART, 12, 9, 0, 0});
        run({SVGA_3D_CMD_MAP_MOB_INTO_GART, 8, 7, 2 * 4096});
        ASSERT_TRUE(s->svga3d->gart_enabled);
        pattern(fb(), kFbBytes, 3);
        surface_def(1, kST, kW, kH);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 1, 1});
        update_image(1, {0, 0, 0, kW, kH, 1});
        run({SVGA_3D_CMD_DEFINE_GB_SCREENTARGET, 28, 0, kW, kH, 0, 0, 1, 96});
        run({SVGA_3D_CMD_BIND_GB_SCREENTARGET, 16, 0, 1, 0, 0});
        ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
        ASSERT_TRUE(s->screen_direct_active) << "the MOB is scanned out";
        surface_def(2, 0, 16, 8, 2);
        pattern(surface(2)->mips[0].data, surface(2)->mips[0].data_size, 21);
        pattern(surface(2)->mips[1].data, surface(2)->mips[1].data_size, 77);
        ASSERT_TRUE(surface(1)->vmsvga2d_mob_authoritative);
        ASSERT_FALSE(surface(2)->vmsvga2d_mob_authoritative);
    }
    // A fresh adapter in place of the one that saved, its FIFO memory as
    // the stream's RAM would bring it back.
    void replace()
    {
        auto *fifo = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->fifo_ram));
        std::vector<uint8_t> words(fifo, fifo + memory_region_size(&s->fifo_ram));
        destroy();
        create();
        s->vgpu_generation = VMSVGA_VGPU_9;
        memcpy(memory_region_get_ram_ptr(&s->fifo_ram), words.data(), words.size());
    }
    // Nothing guest-backed is left.
    void expect_no_objects()
    {
        EXPECT_TRUE(!s->svga3d || !s->svga3d->mobs || !g_hash_table_size(s->svga3d->mobs));
        for (uint32_t sid = 0; s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS; sid++) {
            ASSERT_EQ(s->svga3d->surfaces[sid], nullptr) << sid;
        }
        EXPECT_TRUE(!s->svga3d || !s->svga3d->gart_enabled);
    }
};
} // namespace

TEST_F(VmvgaGbStateTest, RoundTripRebuildsTheObjectsAndTheGuestKeepsDrawing)
{
    ASSERT_NO_FATAL_FAILURE(build());
    std::vector<uint8_t> small0(surface(2)->mips[0].data,
                                surface(2)->mips[0].data + surface(2)->mips[0].data_size);
    std::vector<uint8_t> small1(surface(2)->mips[1].data,
                                surface(2)->mips[1].data + surface(2)->mips[1].data_size);
    VMSVGA3DGBO tables[VMSVGA3D_OTABLE_COUNT];
    for (uint32_t t = 0; t < VMSVGA3D_OTABLE_COUNT; t++) {
        tables[t] = s->svga3d->otables[t];
    }
    std::vector<uint8_t> bytes = vmvga_save_bytes(dev);
    EXPECT_EQ(s->gb_migration, nullptr) << "the records go after the save";
    EXPECT_NE(vmsvga3d_mob_get(s, 7), nullptr) << "the saving adapter keeps its objects";

    replace();
    ASSERT_EQ(vmvga_load_bytes(dev, bytes), "");
    ASSERT_NE(s->svga3d, nullptr);
    EXPECT_EQ(s->gb_migration, nullptr);
    for (uint32_t t = 0; t < VMSVGA3D_OTABLE_COUNT; t++) {
        const VMSVGA3DGBO &g = s->svga3d->otables[t];
        EXPECT_EQ(g.format, tables[t].format) << t;
        EXPECT_EQ(g.base, tables[t].base) << t;
        EXPECT_EQ(g.size, tables[t].size) << t;
    }
    ASSERT_EQ(g_hash_table_size(s->svga3d->mobs), 3u);
    const VMSVGA3DMob *scattered = vmsvga3d_mob_get(s, 7);
    ASSERT_NE(scattered, nullptr);
    ASSERT_EQ(scattered->gbo.run_count, 2u) << "runs rebuilt from the guest's page table";
    EXPECT_EQ(scattered->gbo.runs[0].gpa, 400 * kPage);
    EXPECT_EQ(scattered->gbo.runs[0].pages, 2u);
    EXPECT_EQ(scattered->gbo.runs[1].gpa, 403 * kPage);
    ASSERT_NE(vmsvga3d_mob_get(s, 1), nullptr);
    EXPECT_EQ(vmsvga3d_mob_get(s, 1)->gbo.size, kFbBytes);

    // The GART: its MOB, its size and MOB 7's pages at aperture pages 2..4.
    const vmsvga3d_state_s *st = s->svga3d;
    ASSERT_TRUE(st->gart_enabled);
    EXPECT_EQ(st->gart_mobid, 9u);
    ASSERT_EQ(st->gart_page_count, kGartPages);
    const uint64_t want_gpa[] = {400 * kPage, 401 * kPage, 403 * kPage};
    for (uint32_t i = 0; i < kGartPages; i++) {
        const VMSVGA3DGARTPage &p = st->gart_pages[i];
        bool mapped = i >= 2 && i < 5;
        EXPECT_EQ(p.alias_active, mapped) << i;
        EXPECT_EQ(p.mobid, mapped ? 7u : SVGA3D_INVALID_ID) << i;
        if (mapped) {
            EXPECT_EQ(p.mob_page, i - 2) << i;
            EXPECT_EQ(p.gpa, want_gpa[i - 2]) << i;
        }
    }
    // A read through the aperture finds MOB 7's third page.
    ram()[403 * kPage + 123] = 0x5a;
    EXPECT_EQ(mem_readb(kVmvgaFbBase + 4 * kPage + 123), 0x5a);

    // The surfaces: definitions, bindings and shadows.
    ASSERT_NE(surface(1), nullptr);
    ASSERT_NE(surface(2), nullptr);
    EXPECT_EQ(surface(1)->surface_flags, (SVGA3dSurfaceAllFlags)kST);
    EXPECT_EQ(surface(1)->vmsvga2d_mobid, 1u);
    EXPECT_TRUE(surface(1)->vmsvga2d_mob_authoritative);
    EXPECT_EQ(memcmp(surface(1)->mips[0].data, fb(), kFbBytes), 0);
    ASSERT_EQ(surface(2)->mip_count, 2u);
    EXPECT_FALSE(surface(2)->vmsvga2d_mob_authoritative);
    EXPECT_EQ(surface(2)->mips[0].data_size, small0.size());
    EXPECT_EQ(memcmp(surface(2)->mips[0].data, small0.data(), small0.size()), 0);
    EXPECT_EQ(memcmp(surface(2)->mips[1].data, small1.data(), small1.size()), 0);
    EXPECT_EQ(st->gb_surface_bytes, kFbBytes + small0.size() + small1.size());

    // The screen target: bound to surface 1, all of it to be shown again,
    // which brings back the MOB's scan-out.
    EXPECT_EQ(st->active_screen_target_sid, 1u);
    ASSERT_EQ(st->screen_target_dirty_count, 1u);
    EXPECT_EQ(st->screen_target_dirty_sid, 1u);
    EXPECT_EQ(st->screen_target_dirty_rects[0].w, kW);
    EXPECT_EQ(st->screen_target_dirty_rects[0].h, kH);
    EXPECT_FALSE(s->screen_direct_active);
    ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
    ASSERT_TRUE(s->screen_direct_active);
    EXPECT_EQ(s->screen_direct_base, fb());

    // The guest draws a new picture as its driver does; the screen is it.
    pattern(fb(), kFbBytes, 99);
    std::vector<uint8_t> want(fb(), fb() + kFbBytes);
    update_image(1, {0, 0, 0, kW, kH, 1});
    st_update({0, 0, kW, kH});
    ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
    ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
    EXPECT_EQ(screen_bytes(), want);
}

// A load into an adapter that has guest-backed objects of its own leaves
// only the stream's; a stream without them leaves none.
TEST_F(VmvgaGbStateTest, LoadReplacesTheObjectsTheAdapterHad)
{
    start();
    std::vector<uint8_t> empty = vmvga_save_bytes(dev);
    destroy();
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_EQ(vmvga_load_bytes(dev, empty), "");
    expect_no_objects();
    EXPECT_EQ(s->gb_migration, nullptr);
    EXPECT_FALSE(s->screen_direct_active);
}

// When the rest of the adapter's state is refused after the guest-backed
// objects were built, they go too.
TEST_F(VmvgaGbStateTest, ARefusedAdapterStateTakesTheObjectsWithIt)
{
    ASSERT_NO_FATAL_FAILURE(build());
    s->active_cursor_on = 9; // a cursor state no adapter has
    std::vector<uint8_t> bytes = vmvga_save_bytes(dev);
    s->active_cursor_on = 0;
    replace();
    EXPECT_NE(vmvga_load_bytes(dev, bytes), "");
    expect_no_objects();
}

// An adapter that does not offer guest-backed objects takes none.
TEST_F(VmvgaGbStateTest, AnAdapterWithoutTheSwitchRefusesThem)
{
    ASSERT_NO_FATAL_FAILURE(build());
    std::vector<uint8_t> bytes = vmvga_save_bytes(dev);
    destroy();
    create({{"x-guest-backed", "off"}});
    testing::internal::CaptureStderr();
    EXPECT_NE(vmvga_load_bytes(dev, bytes), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("does not offer guest-backed objects"), std::string::npos) << log;
    expect_no_objects();
}

// Each crafted record is refused at load with its message; no guest-backed
// object is left and the adapter takes the honest stream afterwards.
TEST_F(VmvgaGbStateTest, CraftedRecordsAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(vmsvga3d_gb_migration_s *)> craft;
        const char *message;
    };
    auto grow_shadow = [](vmsvga3d_gb_migration_s *m, uint32_t extra) {
        m->shadow = static_cast<uint8_t *>(g_realloc(m->shadow, m->shadow_size + extra));
        memset(m->shadow + m->shadow_size, 0, extra);
        m->shadow_size += extra;
    };
    const Case cases[] = {
        {"mob-too-large", [](auto *m) { m->mobs[0].size = 0x8000001; }, "MOB that cannot be built"},
        {"mob-format", [](auto *m) { m->mobs[0].format = 9; }, "MOB that cannot be built"},
        {"mob-twice", [](auto *m) { m->mobs[1].mobid = m->mobs[0].mobid; }, "MOBs out of order"},
        {"mob-outside-its-table", [](auto *m) { m->mobs[2].mobid = 4096 / 16; },
         "MOB that cannot be built"},
        {"mob-count", [](auto *m) { grow(&m->mobs, &m->mob_count, 257); },
         "257 MOBs for a MOB table of 256 entries"},
        {"otable-too-large", [](auto *m) { m->otables[SVGA_OTABLE_MOB].size = 0x8000001; },
         "object table that cannot be built"},
        {"otable-empty-described", [](auto *m) { m->otables[SVGA_OTABLE_CONTEXT].base = 5; },
         "empty object table"},
        {"sid-32768", [](auto *m) { m->surfaces[1].sid = 32768; }, "cannot be defined"},
        {"sids-out-of-order", [](auto *m) { m->surfaces[1].sid = 1; }, "out of order"},
        {"surface-count", [](auto *m) { grow(&m->surfaces, &m->surface_count, 32769); },
         "32769 surfaces"},
        {"shadow-disagrees-with-layout",
         [&](auto *m) {
             m->surfaces[1].shadow_size += 4;
             grow_shadow(m, 4);
         },
         "not its layout's"},
        {"shadow-total-disagrees", [&](auto *m) { grow_shadow(m, 4); }, "layouts"},
        {"surface-layout-changed", [](auto *m) { m->surfaces[1].width = 17; }, "not its layout's"},
        {"authoritative-without-mob", [](auto *m) { m->surfaces[0].mobid = 3; },
         "MOB that does not exist"},
        {"gart-beyond-aperture", [](auto *m) { m->gart_runs[0].first = kGartPages - 1; },
         "GART mapping outside"},
        {"gart-beyond-its-mob", [](auto *m) { m->gart_runs[0].mob_page = 1; },
         "GART mapping outside"},
        {"gart-unknown-mob", [](auto *m) { m->gart_runs[0].mobid = 8; }, "GART mapping outside"},
        {"gart-size", [](auto *m) { m->gart_page_count = kGartPages + 1; },
         "GART that cannot be enabled"},
        {"gart-disabled-with-runs", [](auto *m) { m->gart_enabled = false; },
         "disabled GART with mappings"},
        {"gart-run-count", [](auto *m) { grow(&m->gart_runs, &m->gart_run_count, kGartPages + 1); },
         "65 GART runs"},
        {"screen-target-on-a-plain-surface", [](auto *m) { m->active_screen_target_sid = 2; },
         "screen target bound"},
        {"screen-target-on-nothing", [](auto *m) { m->active_screen_target_sid = 5; },
         "screen target bound"},
        {"presented-sid", [](auto *m) { m->last_presented_sid = 40000; }, "presented surface"},
    };
    ASSERT_NO_FATAL_FAILURE(build());
    std::vector<uint8_t> honest = vmvga_save_bytes(dev);
    CraftedDescriptions crafted;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_craft = c.craft;
        std::vector<uint8_t> bytes = vmvga_save_bytes(dev, &crafted.top);
        g_craft = nullptr;
        ASSERT_NE(bytes, honest);
        testing::internal::CaptureStderr();
        std::string err = vmvga_load_bytes(dev, bytes);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(err, "");
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // Refused, the load leaves the adapter's objects as they were.
        EXPECT_EQ(vmvga_save_bytes(dev), honest);
        // The refused records are freed at the refusal, not at the next
        // load, save or unplug.
        if (s->gb_migration) {
            EXPECT_EQ(s->gb_migration->mobs, nullptr);
            EXPECT_EQ(s->gb_migration->gart_runs, nullptr);
            EXPECT_EQ(s->gb_migration->surfaces, nullptr);
            EXPECT_EQ(s->gb_migration->shadow, nullptr);
        }
        ASSERT_EQ(vmvga_load_bytes(dev, honest), "");
        EXPECT_EQ(s->gb_migration, nullptr);
        ASSERT_NE(surface(1), nullptr);
        ASSERT_TRUE(vmsvga2d_screen_target_quiesce_live(s));
    }
}

// Objects of the host renderer have no saved form: the save is refused,
// naming them, and the adapter keeps running.
TEST_F(VmvgaGbStateTest, SavesWithRendererObjectsAreRefused)
{
    RecordingRenderer::install();
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    start();
    ASSERT_TRUE(s->svga3d_capable);
    set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096);
    set_otable(SVGA_OTABLE_SURFACE, kSurfaceTablePage, 2 * 4096);
    mob(1, SVGA3D_MOBFMT_RANGE, kFbPage, 4096);
    int ret = 0;
    EXPECT_FALSE(vmvga_save_bytes(dev, &vmstate_vmvga, &ret).empty());
    EXPECT_EQ(ret, 0) << "MOBs and tables alone are saved";

    surface_def(3, 0, 16, 16);
    testing::internal::CaptureStderr();
    vmvga_save_bytes(dev, &vmstate_vmvga, &ret);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(ret, 0);
    EXPECT_NE(log.find("surface 3 lives in the host renderer"), std::string::npos) << log;
    EXPECT_EQ(s->gb_migration, nullptr);
    EXPECT_NE(surface(3), nullptr);

    run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, 3});
    ASSERT_EQ(surface(3), nullptr);
    run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 2});
    ASSERT_NE(s->svga3d->contexts[2], nullptr);
    testing::internal::CaptureStderr();
    vmvga_save_bytes(dev, &vmstate_vmvga, &ret);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(ret, 0);
    EXPECT_NE(log.find("3D context 2 lives in the host renderer"), std::string::npos) << log;
}
