// What the network adapter tests share: the process-wide set-up (guest RAM
// at RAM of SIZE bytes, the test accelerator and a running virtual clock,
// done once per process, whichever adapter's fixture comes first), a peer
// that records every frame sent to it, and a test frame.
#pragma once

#include "access-fixture.h"
#include "accel/dummy-cpus.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/timer.h"
#include "net/net.h"
#include "zom/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Guest RAM as the adapters' DMA sees it.
inline void mem_write(hwaddr a, const void *p, size_t n)
{
    ASSERT_EQ(address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n),
              MEMTX_OK);
}
inline void mem_read(hwaddr a, void *p, size_t n)
{
    ASSERT_EQ(address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n),
              MEMTX_OK);
}
inline Bytes mem_bytes(hwaddr a, size_t n)
{
    Bytes b(n);
    mem_read(a, b.data(), n);
    return b;
}

// A back end named NAME that appends every frame it receives to FRAMES.
NetClientState *recording_peer_new(const std::string &name, std::vector<Bytes> *frames);

// A frame to DEST of SIZE bytes with a counting payload.
Bytes eth_frame(const uint8_t *dest, size_t size, uint16_t ethertype = 0x0800);

inline void net_adapter_env_once(MemoryRegion *(*add_ram)(hwaddr, uint64_t, const char *),
                                 hwaddr ram, uint64_t size)
{
    static bool once;
    if (once) {
        return;
    }
    once = true;
    add_ram(ram, size, "ram");
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}
