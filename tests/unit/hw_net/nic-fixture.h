// The base of the network adapter tests' fixtures: the test PCI host with
// 1 MiB of guest RAM at kRam (zeroed for each test), the shared
// process-wide set-up, a recording peer, guest memory helpers and the test
// accelerator's virtual clock.  An adapter's fixture creates DEV wired to
// PEER (new_peer) and clears its own pointers in destroy().
#pragma once

#include "pci-fixture.h"
#include "main-loop-util.h"

#include "adapter-env.h"
#include "accel/dummy-cpus.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class NicTest : public PciTest
{
  protected:
    static constexpr hwaddr kRam = 0x100000, kRamSize = 1 << 20;

    void SetUp() override
    {
        PciTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        zuvo_test_init_main_loop();
        net_adapter_env_once(add_ram, kRam, kRamSize);
        ztest_clock_counter = 1000000000;
        Bytes zero(kRamSize, 0);
        mem_write(kRam, zero.data(), zero.size());
    }
    void TearDown() override
    {
        destroy();
        PciTest::TearDown();
    }
    virtual void destroy()
    {
        if (dev) {
            remove(dev);
            dev = nullptr;
        }
        if (peer) {
            zuvo_del_net_client(peer);
            peer = nullptr;
        }
    }
    // A new recording peer; its name, for the adapter's "netdev".
    std::string new_peer(const char *prefix)
    {
        std::string name = prefix + std::to_string(peer_serial++);
        peer = recording_peer_new(name, &sent);
        return name;
    }

    static void advance_ns(int64_t ns)
    {
        ztest_clock_counter += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    bool intx() const { return dev->irq_state & 1; }
    // Offers FRAME from the peer.
    ssize_t offer(const Bytes &frame)
    {
        return zuvo_send_packet(peer, frame.data(), (int)frame.size());
    }

    PCIDevice *dev = nullptr;
    NetClientState *peer = nullptr;
    std::vector<Bytes> sent;
    int peer_serial = 0;
};
