// Shared set-up of the e1000 tests: the adapter on the test PCI host with
// guest RAM, its memory BAR mapped and bus mastering on, a recording back
// end as its peer, descriptor rings written into guest RAM, and the test
// accelerator's virtual clock.
#pragma once

#include "nic-fixture.h"

#include "e1000.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>


class E1000Test : public NicTest
{
  protected:
    static constexpr int kDevfn = PCI_DEVFN(5, 0);
    static constexpr hwaddr kMmio = 0xe0000000;
    static constexpr uint16_t kIo = 0xc000;
    static constexpr uint64_t kTxRing = kRam;           // 256 descriptors
    static constexpr uint64_t kRxRing = kRam + 0x1000;  // 256 descriptors
    static constexpr uint64_t kTxData = kRam + 0x10000; // transmit buffers
    static constexpr uint64_t kRxData = kRam + 0x40000; // receive buffers, 16 KiB apart


    // Creates and resets an adapter of TYPE wired to a new peer.
    void make(const char *type = "e1000", const char *romfile = nullptr);
    void destroy() override
    {
        NicTest::destroy();
        e = nullptr;
    }

    uint32_t rd(uint32_t off);
    void wr(uint32_t off, uint32_t v);

    // Transmit: a ring of N descriptors at kTxRing, enabled.
    void tx_ring(uint32_t n = 256);
    void tx_desc(uint32_t i, uint64_t addr, uint32_t lower, uint32_t upper = 0);
    void tx_context(uint32_t i, uint8_t ipcss, uint8_t ipcso, uint16_t ipcse, uint8_t tucss,
                    uint8_t tucso, uint16_t tucse, uint32_t cmd_len, uint8_t hdr_len, uint16_t mss);
    // Receive: a ring of N descriptors with buffers at kRxData; RCTL gets
    // EN | RCTL_BITS and the one-second hold is waited out.
    void rx_ring(uint32_t n, uint32_t rdt, uint32_t rctl_bits = 0);
    struct RxDesc {
        uint16_t length;
        uint8_t status;
        uint16_t special;
    };
    RxDesc rx_desc(uint32_t i);
    Bytes rx_buffer(uint32_t i, size_t n) { return mem_bytes(kRxData + 0x4000ull * i, n); }

    NetClientState *nic_nc() const { return zuvo_get_queue(e->nic); }

    E1000State *e = nullptr;
    // Sets properties of the next adapter before it is realized.
    std::function<void(DeviceState *)> configure;
};

extern const uint8_t kMac[6];
