// The SVGA adapter as a PCI function: its configuration space and BARs as
// configuration cycles see them, the "vgpu" property, the capability words
// with the build's 3D layer and with a fake one, the backdoor's capability
// answer, the GART aperture, reset and the diagnostic switches.
#include "fixture.h"
#include "system/address-spaces.h"
#include "system/iommu.h"
#include "util/error.h"

#include "../../lavapipe-keep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

TEST_F(VmvgaTest, ConfigurationSpaceAndBars)
{
    create();
    EXPECT_EQ(cfg_read(PCI_VENDOR_ID, 2), 0x15adu);
    EXPECT_EQ(cfg_read(PCI_DEVICE_ID, 2), 0x0405u);
    EXPECT_EQ(cfg_read(PCI_REVISION_ID, 1), 0u);
    EXPECT_EQ(cfg_read(PCI_CLASS_PROG, 1), 0u);
    EXPECT_EQ(cfg_read(PCI_CLASS_DEVICE, 2), 0x0300u);
    EXPECT_EQ(cfg_read(PCI_SUBSYSTEM_VENDOR_ID, 2), 0x15adu);
    EXPECT_EQ(cfg_read(PCI_SUBSYSTEM_ID, 2), 0x0405u);
    EXPECT_EQ(cfg_read(PCI_INTERRUPT_PIN, 1), 1u);
    EXPECT_EQ(cfg_read(PCI_INTERRUPT_LINE, 1), 0xffu);
    EXPECT_EQ(cfg_read(0x0d, 1), 0x40u); // latency timer
    EXPECT_EQ(cfg_read(PCI_CACHE_LINE_SIZE, 1), 8u);
    // 66 MHz-capable and medium DEVSEL timing, plus the capability list.
    EXPECT_EQ(cfg_read(PCI_STATUS, 2), 0x0290u);
    EXPECT_EQ(cfg_read(PCI_CAPABILITY_LIST, 1), 0x40u);
    EXPECT_EQ(cfg_read(0x40, 4), 0x00000009u); // vendor-specific, last, two zero bytes

    // BAR sizing as firmware does it: all ones, read the mask back.
    struct {
        int bar;
        uint32_t mask;
    } bars[] = {
        {0, 0xfffffff1}, // 16 bytes of I/O
        {1, 0xf8000008}, // 128 MiB, 32-bit prefetchable memory
        {2, 0xffe00008}, // 2 MiB FIFO, 32-bit prefetchable memory
    };
    for (const auto &b : bars) {
        int reg = PCI_BASE_ADDRESS_0 + 4 * b.bar;
        uint32_t saved = cfg_read(reg, 4);
        cfg_write(reg, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(reg, 4), b.mask) << "BAR" << b.bar;
        cfg_write(reg, saved, 4);
    }
    // The registers report where firmware put BAR1 and BAR2.
    EXPECT_EQ(reg_read(SVGA_REG_FB_START), kVmvgaFbBase);
    EXPECT_EQ(reg_read(SVGA_REG_MEM_START), kVmvgaFifoBase);
    EXPECT_EQ(reg_read(SVGA_REG_MEM_SIZE), SVGA_FIFO_SIZE);
    EXPECT_EQ(reg_read(SVGA_REG_VRAM_SIZE), 128u * MiB);
    // BAR1 is VRAM itself.
    vram()[0x1234] = 0x5a;
    EXPECT_EQ(mem_readb(kVmvgaFbBase + 0x1234), 0x5a);
    // With memory decoding off, the BARs go away (the write hook runs the
    // default configuration write).
    cfg_write(PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(reg_read(SVGA_REG_FB_START), 0xffffffffu);
}

TEST_F(VmvgaTest, BarZeroTakesOnlyFourByteAccesses)
{
    create();
    // A 2-byte access to the index port is refused by the region.
    uint16_t half = 3;
    EXPECT_NE(address_space_write(&chipset->io_as, kVmvgaIoBase, MEMTXATTRS_UNSPECIFIED, &half, 2),
              MEMTX_OK);
    EXPECT_EQ(s->index, 0u);
    // An unaligned 4-byte access is accepted.
    uint32_t v = 0;
    EXPECT_EQ(address_space_read(&chipset->io_as, kVmvgaIoBase + 2, MEMTXATTRS_UNSPECIFIED, &v, 4),
              MEMTX_OK);
    EXPECT_EQ(v, 0u); // the BIOS port
}

TEST_F(VmvgaTest, VgpuValues)
{
    static const struct {
        const char *value; // null: property left unset
        int generation;    // 0: realize fails
    } cases[] = {{nullptr, 11}, {"auto", 11}, {"9", 9}, {"10", 10},   {"11", 11},
                 {"09", 0},     {"12", 0},    {"", 0},  {"auto ", 0}, {"AUTO", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Error *err = nullptr;
        bool ok = c.value ? create({{"vgpu", c.value}}, &err) : create({}, &err);
        if (c.generation) {
            ASSERT_TRUE(ok);
            EXPECT_EQ((int)s->vgpu_generation, c.generation);
            destroy();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(error_get_pretty(err), std::string("invalid vgpu value '") + c.value +
                                                 "' (expected auto, 9, 10, or 11)");
            error_free(err);
        }
    }
}

// A fake SVGA3D layer that serves guest-backed objects and hands out a
// renderer whose devices are ready as the test says.
struct FakeRenderer {
    static inline bool d3d9 = true;
    static inline bool d3d11 = false;
    static inline int created = 0;
    static inline int destroyed = 0;
    static inline int surfaces_attached = 0;
};

VMSVGA3DLayerOps fake_layer()
{
    // Guest-backed objects as the build's own layer serves them.
    VMSVGA3DLayerOps ops = vmsvga3d_layer;
    ops.dxvk_create = [](uint32_t, uint32_t, bool, Error **errp) -> vmsvga3d_dxvk_s * {
        FakeRenderer::created++;
        auto *r = new vmsvga3d_dxvk_s{FakeRenderer::d3d9, FakeRenderer::d3d11};
        if (!r->ready) {
            error_setg(errp, "fake device lost");
        }
        return r;
    };
    ops.dxvk_destroy = [](vmsvga3d_dxvk_s *r) {
        FakeRenderer::destroyed++;
        delete r;
    };
    ops.renderer_surface_renderer_set = [](vmsvga_state_s *, vmsvga3d_dxvk_s *r, bool) {
        FakeRenderer::surfaces_attached += r != nullptr;
    };
    ops.get_devcap = [](vmsvga_state_s *, uint32_t index) { return 0x1000 + index; };
    return ops;
}

TEST_F(VmvgaTest, CapabilityRows)
{
    static VMSVGA3DLayerOps ops = fake_layer();
    // DX is offered only with a DX layer: without one a Direct3D 11 device
    // changes nothing.
    static VMSVGA3DDXLayerOps dx_layer = vmsvga3d_no_dx_layer;
    dx_layer.available = true;
    static const VMSVGA3DDXLayerOps no_dx_layer = vmsvga3d_no_dx_layer;
    static const struct {
        bool renderer, d3d11, dx;
        const char *vgpu;
        uint32_t caps, cap2;
        bool command_buffers;
    } rows[] = {
        {false, false, true, "11", 0xCDF6BFFF, 0x2AB, true},
        {true, false, true, "9", 0xCDF6FFFF, 0x2AB, true},
        {true, false, true, "10", 0x40F6FFFF, 0, false},
        {true, false, true, "11", 0x40F6FFFF, 0, false},
        {true, true, true, "9", 0xCDF6FFFF, 0x2AB, true},
        {true, true, true, "10", 0xDDF6FFFF, 0x2AF, true},
        {true, true, true, "11", 0xDDF6FFFF, 0x6AF, true},
        {true, true, false, "10", 0x40F6FFFF, 0, false},
        {true, true, false, "11", 0x40F6FFFF, 0, false},
    };
    vmsvga3d_set_layer(&ops);
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.renderer ? (r.d3d11 ? "d3d9+11" : "d3d9") : "none") + " vgpu " +
                     r.vgpu + (r.dx ? "" : " without DX layer"));
        vmsvga3d_set_dx_layer(r.dx ? &dx_layer : &no_dx_layer);
        FakeRenderer::d3d11 = r.d3d11;
        FakeRenderer::created = FakeRenderer::destroyed = 0;
        create({{"vgpu", r.vgpu}, {"3d", r.renderer ? "on" : "off"}});
        EXPECT_EQ(FakeRenderer::created, r.renderer ? 1 : 0);
        EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES), r.caps);
        EXPECT_EQ(reg_read(SVGA_REG_CAP2), r.cap2);
        EXPECT_EQ(vmsvga_command_buffers_capable(s), r.command_buffers);
        // The registers that follow command-buffer capability.
        EXPECT_EQ(reg_read(SVGA_REG_CURSOR_MAX_BYTE_SIZE), r.command_buffers ? 0x200020u : 0u);
        EXPECT_EQ(reg_read(SVGA_REG_CURSOR_MAX_DIMENSION), r.command_buffers ? 512u : 0u);
        // Backdoor type 2: the 3D answer.
        uint32_t v = 0;
        EXPECT_TRUE(vmsvga_vmport_get_capabilities(s, 2, &v));
        EXPECT_EQ(v, r.renderer ? 0x20001u : 0u);
        // DEV_CAP: 4096 for the texture limits without a renderer; the DX
        // query 136 is 1 only with the DX interface.
        reg_write(SVGA_REG_DEV_CAP, 19);
        EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), r.renderer ? 0x1013u : 4096u);
        reg_write(SVGA_REG_DEV_CAP, 136);
        EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP),
                  r.renderer && r.d3d11 && r.dx && strcmp(r.vgpu, "9") ? 1u : 0u);
        reg_write(SVGA_REG_DEV_CAP, 262);
        EXPECT_EQ(reg_read(SVGA_REG_DEV_CAP), 0u);
        destroy();
        EXPECT_EQ(FakeRenderer::destroyed, FakeRenderer::created);
    }
}

TEST_F(VmvgaTest, BuildLayerAdvertisesGuestBackedObjects)
{
    // No front end, no "debug", no OMBRIX_3D_HEADLESS: the adapter without
    // a renderer offers guest-backed objects and command buffers on the
    // CPU, silently.
    ASSERT_TRUE(vmsvga3d_layer.guest_backed);
    testing::internal::CaptureStderr();
    create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(s->svga3d_capable);
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES), 0xCDF6BFFFu);
    EXPECT_EQ(reg_read(SVGA_REG_CAP2), 0x2ABu);
    EXPECT_TRUE(vmsvga_command_buffers_capable(s));
    // The limits a guest-backed driver reads.
    EXPECT_EQ(reg_read(SVGA_REG_MOB_MAX_SIZE), 0x8000000u);
    EXPECT_EQ(reg_read(SVGA_REG_SCREENTARGET_MAX_WIDTH), 8192u);
    EXPECT_EQ(reg_read(SVGA_REG_SCREENTARGET_MAX_HEIGHT), 8192u);
    EXPECT_EQ(reg_read(SVGA_REG_CURSOR_MAX_DIMENSION), 512u);
    // A submission reaches the layer, which ignores it while SVGA is off.
    diagnostics_on();
    testing::internal::CaptureStderr();
    reg_write(SVGA_REG_COMMAND_HIGH, 0);
    reg_write(SVGA_REG_COMMAND_LOW, 0x1000);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "header=0x0000000000001000 context=0 result=IGNORED reason=fifo-disabled"),
              std::string::npos);
}

TEST_F(VmvgaTest, WithoutTheSwitchTheAdapterIsThePreGuestBackedDevice)
{
    // The switch is on unless turned off.
    DeviceState *fresh = zdev_new(TYPE_VMWARE_SVGA);
    EXPECT_TRUE(object_property_get_bool(OBJECT(fresh), "x-guest-backed", &error_abort));
    object_unref(OBJECT(fresh));
    // "x-guest-backed" off: the 2D adapter of the FIFO, GMR2 and screen
    // objects, without DX; command-buffer submission and the cursor MOB
    // are refused without the layer being asked.
    create({{"x-guest-backed", "off"}});
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES), 0x40F6BFFFu);
    EXPECT_EQ(reg_read(SVGA_REG_CAP2), 0u);
    EXPECT_FALSE(vmsvga_command_buffers_capable(s));
    reg_write(SVGA_REG_COMMAND_HIGH, 0);
    reg_write(SVGA_REG_COMMAND_LOW, 0x1000);
    EXPECT_EQ(reg_read(SVGA_REG_COMMAND_LOW), 0x1000u);
    EXPECT_EQ(reg_read(SVGA_REG_CURSOR_MOBID), 0xffffffffu);
    EXPECT_FALSE(s->svga3d_dx_capable);
}

TEST_F(VmvgaTest, FailedRendererWarnsAndRetriesWithDiagnostics)
{
    // The renderer of a build without the Direct3D layer.
    vmsvga3d_set_renderer(&vmsvga3d_no_renderer);
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    testing::internal::CaptureStderr();
    create();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "VMVGA: warning: 3D acceleration was requested, but DXVK initialization "
                   "failed: 3D acceleration is not available in this build\n"
                   "VMVGA: retrying DXVK initialization with diagnostics enabled:\n");
    EXPECT_FALSE(s->svga3d_capable);
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES), 0xCDF6BFFFu);

    // A fake layer whose renderer is not ready: destroyed, and with "debug"
    // already on there is no retry.
    destroy();
    static VMSVGA3DLayerOps ops = fake_layer();
    vmsvga3d_set_layer(&ops);
    FakeRenderer::d3d9 = false;
    FakeRenderer::created = FakeRenderer::destroyed = 0;
    testing::internal::CaptureStderr();
    create({{"debug", "on"}});
    err = testing::internal::GetCapturedStderr();
    FakeRenderer::d3d9 = true;
    EXPECT_EQ(err, "VMVGA: warning: 3D acceleration was requested, but DXVK initialization "
                   "failed: fake device lost\n");
    EXPECT_EQ(FakeRenderer::created, 1);
    EXPECT_EQ(FakeRenderer::destroyed, 1);
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES), 0xCDF6BFFFu);
}

TEST_F(VmvgaTest, BackdoorCapabilityTypes)
{
    create();
    static const struct {
        uint32_t type;
        bool supported;
        uint32_t value;
    } cases[] = {{0, true, 0xCDF6BFFF},
                 {1, true, 0x3D7},
                 {2, true, 0},
                 {3, false, 0},
                 {0xffffffff, false, 0}};
    for (const auto &c : cases) {
        uint32_t v = 0xdeadbeef;
        EXPECT_EQ(vmsvga_vmport_get_capabilities(s, c.type, &v), c.supported) << c.type;
        EXPECT_EQ(v, c.supported ? c.value : 0xdeadbeef) << c.type;
    }
    diagnostics_on();
    testing::internal::CaptureStderr();
    uint32_t v;
    vmsvga_vmport_get_capabilities(s, 1, &v);
    vmsvga_vmport_get_capabilities(s, 7, &v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-VMPORT-CAPS type=1 value=0x000003d7\n"
              "VMVGA-VMPORT-CAPS type=7 result=unsupported\n");
}

TEST_F(VmvgaTest, GartTranslate)
{
    create();
    ASSERT_TRUE(dev->bar1_gart_iommu_init);
    IOMMUMemoryRegion *mr = &dev->bar1_gart_iommu.parent_obj;
    auto translate = [&](hwaddr addr) {
        return memory_region_get_iommu_class_nocheck(mr)->translate(mr, addr, IOMMU_RW, 0);
    };
    // No table: VRAM at the same offset.
    IOMMUTLBEntry e = translate(0x5123);
    EXPECT_EQ(e.target_as, &dev->bar1_vram_as);
    EXPECT_EQ(e.translated_addr, 0x5000u);
    EXPECT_EQ(e.iova, 0x5000u);
    EXPECT_EQ(e.addr_mask, 4095u);
    EXPECT_EQ(e.perm, IOMMU_RW);

    uint64_t *table = g_new(uint64_t, 4);
    table[0] = 0x100000;
    table[1] = UINT64_MAX;
    table[2] = 0x7654000;
    table[3] = 0;
    dev->gart_iommu_gpas = table;
    dev->gart_iommu_page_count = 4;
    static const struct {
        hwaddr addr;
        bool system;
        hwaddr target;
    } cases[] = {
        {0x0fff, true, 0x100000},      {0x1000, false, 0x1000},
        {0x2abc, true, 0x7654000},     {0x3000, true, 0},
        {0x4000, false, 0x4000}, // index 4: past the table
        {0x7fff000, false, 0x7fff000},
    };
    for (const auto &c : cases) {
        e = translate(c.addr);
        EXPECT_EQ(e.target_as, c.system ? &address_space_memory : &dev->bar1_vram_as)
            << std::hex << c.addr;
        EXPECT_EQ(e.translated_addr, c.target) << std::hex << c.addr;
        EXPECT_EQ(e.iova, c.addr & ~(hwaddr)4095);
    }
    // A region that lost its device: no access at all.
    dev->bar1_gart_iommu.pci_vmsvga = nullptr;
    e = translate(0x2000);
    EXPECT_EQ(e.perm, IOMMU_NONE);
    EXPECT_EQ(e.translated_addr, 0u);
    EXPECT_EQ(e.target_as, &address_space_memory);
    dev->bar1_gart_iommu.pci_vmsvga = dev;
    EXPECT_EQ(memory_region_iommu_get_min_page_size(mr), 4096u);
    EXPECT_EQ(memory_region_iommu_num_indexes(mr), 1);
}

TEST_F(VmvgaTest, NoTranslatorNoApertureNoLock)
{
    tcg_allowed = false;
    create();
    tcg_allowed = true;
    EXPECT_FALSE(dev->bar1_gart_iommu_init);
    // The lock calls are no-ops without the translator.
    tcg_allowed = false;
    vmsvga_io_lock(s);
    EXPECT_FALSE(s->device_lock_owned.load());
    vmsvga_io_unlock(s);
    tcg_allowed = true;
    vmsvga_io_lock(s);
    EXPECT_TRUE(s->device_lock_owned.load());
    vmsvga_io_unlock(s);
    EXPECT_FALSE(s->device_lock_owned.load());
}

TEST_F(VmvgaTest, ResetDropsPendingCommandsAndKeepsVram)
{
    create();
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(0x1000, 0x20000);
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1040);
    fifo_write(SVGA_FIFO_BUSY, 1);
    fifo_write(300, 0x77);
    vram()[0x800000] = 0x42;
    reg_write(SVGA_SCRATCH_BASE, 5);
    reg_write(SVGA_REG_IRQMASK, 3);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), 0x1040u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(fifo_read(300), 0x77u); // other words kept
    EXPECT_EQ(vram()[0x800000], 0x42);
    EXPECT_EQ(reg_read(SVGA_REG_ID), 0x90000002u);
    EXPECT_EQ(reg_read(SVGA_REG_DEPTH), 24u);
    EXPECT_EQ(reg_read(SVGA_REG_BITS_PER_PIXEL), 32u);
    EXPECT_EQ(reg_read(SVGA_REG_ENABLE), 0u);
    EXPECT_EQ(reg_read(SVGA_REG_IRQMASK), 0u);
    EXPECT_EQ(reg_read(SVGA_SCRATCH_BASE), 0u);
    EXPECT_EQ(s->legacy_vga_size, 0u);
    EXPECT_EQ(s->vga.vram_ptr, vram());

    // A FIFO whose MIN is not a multiple of 4 is left untouched.
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(0x1002, 0x20000);
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1040);
    fifo_write(SVGA_FIFO_STOP, 0x1010);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), 0x1010u);
}

TEST_F(VmvgaTest, DiagnosticSwitches)
{
    create();
    Object *o = OBJECT(dev);
    Error *err = nullptr;
    uint32_t before = vmvga_trace_debug_capture_devices.load();

    testing::internal::CaptureStderr();
    EXPECT_FALSE(object_property_set_bool(o, "debug-log", true, &err));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(error_get_pretty(err),
                 "Ombrix diagnostics are disabled; launch with -ombrixdebugmode simple or on");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before);

    object_property_set_bool(o, "debug", true, &error_abort);
    object_property_set_bool(o, "debug-log", true, &error_abort);
    object_property_set_bool(o, "debug-log", true, &error_abort); // counted once
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before + 1);
    EXPECT_TRUE(vmsvga_trace_enabled());

    object_property_set_bool(o, "debug", true, &error_abort);
    EXPECT_FALSE(object_property_set_bool(o, "debug", false, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "Cannot disable Ombrix diagnostics during an active capture");
    error_free(err);
    err = nullptr;
    object_property_set_bool(o, "debug-detail", false, &error_abort); // unchanged: fine
    EXPECT_FALSE(object_property_set_bool(o, "debug-detail", true, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "Cannot change Ombrix diagnostic detail during an active capture");
    error_free(err);
    EXPECT_TRUE(object_property_get_bool(o, "debug", &error_abort));
    EXPECT_FALSE(object_property_get_bool(o, "debug-detail", &error_abort));

    object_property_set_bool(o, "debug-log", false, &error_abort);
    object_property_set_bool(o, "debug-log", false, &error_abort);
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before);
    object_property_set_bool(o, "debug-detail", true, &error_abort);
    object_property_set_bool(o, "debug", false, &error_abort);

    // A capturing adapter that goes away leaves the count.
    object_property_set_bool(o, "debug", true, &error_abort);
    object_property_set_bool(o, "debug-log", true, &error_abort);
    destroy();
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before);
}
} // namespace

#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
// The build's own renderer on lavapipe: the adapter realizes with 3D (and
// the DX interface where a DX layer exists); pointed at a Vulkan device that
// does not exist, it warns naming that device and stays a 2D adapter.
TEST_F(VmvgaTest, RealRendererOnLavapipe)
{
    g_setenv("VK_ICD_FILENAMES", ZUVO_TEST_LVP_ICD, true);
    g_setenv("VK_DRIVER_FILES", ZUVO_TEST_LVP_ICD, true);
    g_setenv("OMBRIX_3D_HEADLESS", "1", true);
    keep_vulkan_driver_loaded(ZUVO_TEST_LVP_ICD);
    testing::internal::CaptureStderr();
    create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(s->dxvk, nullptr);
    EXPECT_TRUE(vmsvga3d_dxvk_ready(s->dxvk));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_ready(s->dxvk));
    EXPECT_NE(std::string(s->dxvk->device_name).find("llvmpipe"), std::string::npos);
    EXPECT_TRUE(s->svga3d_capable);
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES) & SVGA_CAP_3D, 0u + SVGA_CAP_3D);
    uint32_t v = 0;
    EXPECT_TRUE(vmsvga_vmport_get_capabilities(s, 2, &v));
    EXPECT_EQ(v, 0x20001u);
    destroy();

    g_setenv("ZUVO_VULKAN_DEVICE", "no-such-gpu", true);
    testing::internal::CaptureStderr();
    create();
    std::string err = testing::internal::GetCapturedStderr();
    g_unsetenv("ZUVO_VULKAN_DEVICE");
    EXPECT_NE(err.find("VMVGA: warning: 3D acceleration was requested, but DXVK initialization "
                       "failed: DXVK D3D9 device creation failed (HRESULT 0x8876086a): no Vulkan "
                       "device matches ZUVO_VULKAN_DEVICE=no-such-gpu\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(s->dxvk, nullptr);
    EXPECT_FALSE(s->svga3d_capable);
    EXPECT_EQ(reg_read(SVGA_REG_CAPABILITIES) & SVGA_CAP_3D, 0u);
}
#endif
