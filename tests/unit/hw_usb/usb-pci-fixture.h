// Shared set-up of the host controller tests: the test PCI host with 1 MiB
// of guest RAM at 1 MiB, the test accelerator's virtual clock running, the
// test USB devices registered; guest-memory helpers and frame stepping.
#pragma once

#include "pci-fixture.h"
#include "test-usb.h"
#include "main-loop-util.h"

#include "accel/dummy-cpus.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/module.h"

#include <vector>

#include <gtest/gtest.h>

constexpr hwaddr kUsbTestRam = 0x100000, kUsbTestRamSize = 1 << 20;

class UsbPciTest : public PciTest
{
  protected:
    void SetUp() override
    {
        PciTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        zuvo_test_init_main_loop();
        test_usb_init();
        // One RAM block and accelerator per process, for every controller
        // test that runs in it.
        static bool once;
        if (!once) {
            once = true;
            add_ram(kUsbTestRam, kUsbTestRamSize, "ram");
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
            zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        }
        ztest_clock_counter = 1000000000;
        std::vector<uint8_t> zero(kUsbTestRamSize, 0);
        write(kUsbTestRam, zero.data(), zero.size());
    }
    void TearDown() override
    {
        if (dev) {
            remove(dev);
            dev = nullptr;
        }
        PciTest::TearDown();
    }

    static void write(hwaddr a, const void *p, size_t n)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n),
                  MEMTX_OK);
    }
    static void w32(hwaddr a, uint32_t v) { write(a, &v, 4); }
    static uint32_t r32(hwaddr a)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 4),
                  MEMTX_OK);
        return v;
    }
    // A controller's register at A, SIZE bytes wide.
    static uint32_t mmio_read(hwaddr a, unsigned size = 4)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, size),
                  MEMTX_OK);
        return v;
    }
    static void mmio_write(hwaddr a, uint32_t v, unsigned size = 4)
    {
        EXPECT_EQ(address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, size),
                  MEMTX_OK);
    }
    static void advance(int64_t ns)
    {
        ztest_clock_counter += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    static void frame() { advance(1000000); }

    PCIDevice *dev = nullptr;
};
