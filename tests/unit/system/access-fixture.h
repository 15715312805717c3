// Shared set-up of the guest-memory access tests: the machine's system
// address spaces, the main loop for map-client bottom halves, and the BZL
// held as device code holds it.  Regions are heap-allocated and stay
// mapped for the rest of the process, as flat views keep pointing at them.
#pragma once

#include "memory-fixture.h"
#include "system/memory-access.h"
#include "util/main-loop.h"

#include <vector>

class MemoryAccessTest : public MemoryTest {
protected:
    void SetUp() override
    {
        if (!zuvo_get_aio_context()) {
            zuvo_init_main_loop(&error_abort);
        }
        ctx = zuvo_get_aio_context();
        MemoryTest::SetUp();
        static bool initialised = false;
        if (!initialised) {
            machine_memory_init();
            initialised = true;
        }
    }
    static MemoryRegion *add_ram(hwaddr addr, uint64_t size, const char *name)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram(mr, nullptr, name, size, &error_abort);
        memory_region_add_subregion(get_system_memory(), addr, mr);
        return mr;
    }

    static MemoryRegion *add_io(MemoryRegion *parent, hwaddr addr, const MemoryRegionOps *ops,
                                void *opaque, const char *name, uint64_t size)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, nullptr, ops, opaque, name, size);
        memory_region_add_subregion(parent, addr, mr);
        return mr;
    }

    void run_bottom_halves()
    {
        while (aio_poll(ctx, false)) {
        }
    }

    AioContext *ctx = nullptr;
};

// A device that records every callback and answers reads from a pattern.
struct RecordingDevice {
    struct Access {
        hwaddr addr;
        unsigned size;
        uint64_t data;
        bool is_write;
        bool operator==(const Access &) const = default;
    };
    std::vector<Access> log;
    MemoryRegionOps ops = {};

    explicit RecordingDevice(unsigned valid_max = 0, bool unaligned = true)
    {
        ops.read = [](void *opaque, hwaddr addr, unsigned size) -> uint64_t {
            auto *d = static_cast<RecordingDevice *>(opaque);
            uint64_t value = 0;
            for (unsigned i = 0; i < size; ++i) {
                value |= (uint64_t)((addr + i) & 0xff) << (8 * i);
            }
            d->log.push_back({ addr, size, value, false });
            return value;
        };
        ops.write = [](void *opaque, hwaddr addr, uint64_t data, unsigned size) {
            static_cast<RecordingDevice *>(opaque)->log.push_back({ addr, size, data, true });
        };
        ops.endianness = DEVICE_LITTLE_ENDIAN;
        ops.valid.max_access_size = valid_max;
        ops.valid.unaligned = unaligned;
        ops.impl.unaligned = unaligned;
    }
};
