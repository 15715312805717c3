// Fixture of the tests that reach guest RAM through the adapter's bus-master
// accesses: an SVGA-on adapter with bus mastering, 4 MiB of guest RAM at 0
// in the system address space, and the FIFO ring driven as a driver does.
#pragma once

#include "fixture.h"
#include "hw_display/svga3d/recording-renderer.h"
#include "lavapipe-keep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Guest RAM as the function's bus-master accesses see it: 4 MiB at 0 of
// the system address space, made once per process.
inline uint8_t *vmvga_guest_ram()
{
    static MemoryRegion *mr = [] {
        MemoryRegion *r = g_new0(MemoryRegion, 1);
        memory_region_init_ram(r, nullptr, "vmvga-guest-ram", 4 * MiB, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, r);
        return r;
    }();
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
}

class VmvgaGuestMemoryTest : public VmvgaTest
{
  protected:
    void start()
    {
        start_svga(4096, SVGA_FIFO_SIZE);
        next = 4096;
        cfg_write(PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        memset(ram(), 0, 4 * MiB);
    }
    // The same with 3D on the recording renderer and a MOB table of 4 KiB
    // at page MOB_TABLE_PAGE.
    void start_3d(uint64_t mob_table_page)
    {
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        set_range_otable(SVGA_OTABLE_MOB, mob_table_page, 4096);
    }
#ifdef ZUVO_TEST_LVP_ICD
    // The build's own renderer, on lavapipe, for the next start().
    void use_lavapipe()
    {
        g_setenv("VK_ICD_FILENAMES", ZUVO_TEST_LVP_ICD, true);
        g_setenv("VK_DRIVER_FILES", ZUVO_TEST_LVP_ICD, true);
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        keep_vulkan_driver_loaded(ZUVO_TEST_LVP_ICD);
        vmsvga3d_set_renderer(nullptr);
    }
#endif
    // Guest RAM as the function's bus-master accesses see it.
    uint8_t *ram() { return vmvga_guest_ram(); }
    void push(const std::vector<uint32_t> &words) { ring_append(next, words); }
    // SYNC, then the BUSY read that runs the ring.
    uint32_t sync()
    {
        reg_write(SVGA_REG_SYNC, 1);
        return reg_read(SVGA_REG_BUSY);
    }
    uint32_t stop() { return fifo_read(SVGA_FIFO_STOP); }
    // Pushes WORDS and runs them all.
    void run(const std::vector<uint32_t> &words)
    {
        push(words);
        sync();
        ASSERT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << "the ring ran dry";
    }
    // Runs WORDS and gives what they printed.
    std::string traced(const std::vector<uint32_t> &words)
    {
        testing::internal::CaptureStderr();
        run(words);
        return testing::internal::GetCapturedStderr();
    }

    // An object table of TYPE over SIZE bytes of guest RAM from page PPN.
    void set_range_otable(uint32_t type, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)ppn, 0, size, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    // MOB ID over SIZE bytes of guest RAM from page PPN.
    void define_range_mob(uint32_t id, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_RANGE, (uint32_t)ppn, 0, size});
    }
    uint32_t next = 0;
};
