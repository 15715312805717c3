// The IDE tests' machine: the i440FX/PIIX3 chipset over private spaces,
// whose IDE function carries the two channels on the legacy ports, with
// drives made from raw image files through real block backends.
#pragma once

#include "util/osdep.h"
#include "hw_piix/piix-chipset.h"
#include "hw/ide/pci.h"
#include "hw/ide/ide-internal.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "system/access-fixture.h"
#include "util/error.h"
#include "util/rcu.h"
#include "test-util.h"

#include "zobject/zdict.h"
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

// Gives each test a freshly reset IDE function on a chipset that is built once and shared by all
// tests in the program. Tests make an image file, open it as a backend and plug a drive on it; the
// drives and backends lists record what has to be undone. TearDown() removes the drives before the
// backends they use.
class IdeTest : public MemoryAccessTest
{
  protected:
    static inline PiixChipset *cs = nullptr;
    PCIIDEState *ide = nullptr;
    // These pointers hold no reference of their own; the bus keeps the drives alive until
    // unplug_all().
    std::vector<DeviceState *> drives;
    std::vector<BlockBackend *> backends;
    // Never reset, so backend names stay unique across tests.
    static inline int serial = 0;

    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        // A function-local static runs bdrv_init() once, however many tests call SetUp().
        static bool drivers = (bdrv_init(), true);
        (void)drivers;
        if (!cs) {
            cs = piix_chipset_create("ide-test", {PCI_DEVFN(1, 0), false, false, 0},
                                     &error_abort);
        }
        ide = PCI_IDE(object_resolve_path_component(OBJECT(cs->piix), "ide"));
        // The chipset outlives the test, so registers left by the previous one are reset here.
        device_cold_reset(DEVICE(ide));
    }

    void TearDown() override
    {
        unplug_all();
        for (BlockBackend *b : backends) {
            monitor_remove_blk(b);
            blk_unref(b);
        }
        drain_main_loop();
        MemoryAccessTest::TearDown();
    }

    void unplug_all()
    {
        for (DeviceState *d : drives) {
            object_unparent(OBJECT(d));
        }
        drives.clear();
        // Unparented devices are released only after a grace period; waiting here lets them drop
        // their backends before those are reused or freed.
        drain_call_rcu();
    }

    static void drain_main_loop()
    {
        // Polls without blocking until no handler makes progress.
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
    }

    IDEBus *bus(int i) { return &ide->bus[i]; }

    // ---- Ports ----
    uint16_t cmd_base(int ch) { return ch ? 0x170 : 0x1f0; }
    uint16_t ctl_port(int ch) { return ch ? 0x376 : 0x3f6; }
    void out(uint16_t port, uint32_t v, unsigned len = 1)
    {
        ASSERT_EQ(address_space_write(&cs->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
    }
    uint32_t in(uint16_t port, unsigned len = 1)
    {
        // Starting from 0 keeps the upper bytes clear when len is below 4.
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&cs->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
        return v;
    }
    // For example, reg(1, 7) reads port 0x177.
    uint32_t reg(int ch, int r, unsigned len = 1) { return in(cmd_base(ch) + r, len); }
    void set_reg(int ch, int r, uint32_t v, unsigned len = 1) { out(cmd_base(ch) + r, v, len); }

    // ---- Images and backends ----
    std::string image(const char *name, uint64_t size)
    {
        std::string path = zuvo_test_tmpdir() + "/" + name;
        // O_TRUNC followed by ftruncate() makes the file read as zeros even if the name was used
        // before.
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
        return path;
    }
    BlockBackend *open_backend(const std::string &path, bool writable = true)
    {
        ZDict *opts = zdict_new();
        // Naming the driver keeps the format from being probed from the contents.
        zdict_put_str(opts, "driver", "raw");
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path.c_str(), nullptr, opts,
                                         writable ? BDRV_OPEN_READ_WRITE : 0, &err);
        EXPECT_NE(blk, nullptr) << (err ? error_get_pretty(err) : "");
        if (err) {
            error_free(err);
        }
        if (blk) {
            std::string name = "ide-test-" + std::to_string(serial++);
            EXPECT_TRUE(monitor_add_blk(blk, name.c_str(), &error_abort));
            backends.push_back(blk);
        }
        return blk;
    }

    // TearDown() will take BLK off the monitor and drop a reference, so it must be registered
    // there and the caller must not release it.
    void adopt_backend(BlockBackend *blk) { backends.push_back(blk); }
    DeviceState *plug_disk(BlockBackend *blk, const std::function<void(DeviceState *)> &setup)
    {
        return plug("ide-hd", 0, blk, setup);
    }

    // ---- Drives ----
    // Realizes TYPE on channel CH with BLK (may be null) after SETUP set
    // its properties: the device, or null with the message in *MSG.
    DeviceState *plug(const char *type, int ch, BlockBackend *blk,
                      const std::function<void(DeviceState *)> &setup = {},
                      std::string *msg = nullptr)
    {
        DeviceState *dev = zdev_new(type);
        // zdev_realize_and_unref() drops the reference from zdev_new(); this second one keeps DEV
        // valid through the error path and is dropped on both exits.
        object_ref(OBJECT(dev));
        if (blk) {
            zdev_prop_set_drive_err(dev, "drive", blk, &error_abort);
        }
        if (setup) {
            setup(dev);
        }
        Error *err = nullptr;
        bool ok = zdev_realize_and_unref(dev, &bus(ch)->zbus, &err);
        if (!ok) {
            if (msg) {
                *msg = error_get_pretty(err);
            } else {
                // With no msg to fill, the caller expected success, so the test is marked failed.
                ADD_FAILURE() << error_get_pretty(err);
            }
            error_free(err);
            object_unref(OBJECT(dev));
            // The bus lets its reference go after a grace period, and the
            // drive property its backend with the last one.
            drain_call_rcu();
            return nullptr;
        }
        object_unref(OBJECT(dev));
        drives.push_back(dev);
        return dev;
    }
};
