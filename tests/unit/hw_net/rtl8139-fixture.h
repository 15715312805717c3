// Shared set-up of the RTL8139 tests: the adapter on the test PCI host with
// guest RAM, its I/O and memory BARs mapped and bus mastering on, a
// recording back end as its peer, and the test accelerator's virtual
// clock.
#pragma once

#include "nic-fixture.h"

#include "rtl8139.h"
#include "net/net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


class RtlTest : public NicTest
{
  protected:
    static constexpr int kDevfn = PCI_DEVFN(6, 0);
    static constexpr uint16_t kIo = 0xc100;
    static constexpr hwaddr kMmio = 0xe1000000;
    static constexpr uint32_t kRxRing = kRam;           // classic ring, up to 64 KiB + slack
    static constexpr uint32_t kTxData = kRam + 0x20000; // transmit buffers
    static constexpr uint32_t kTxRing = kRam + 0x40000; // C+ transmit descriptors
    static constexpr uint32_t kRxDescs = kRam + 0x41000; // C+ receive descriptors
    static constexpr uint32_t kRxBufs = kRam + 0x50000;  // C+ receive buffers, 4 KiB apart
    static constexpr uint32_t kTally = kRam + 0x48000;

    void SetUp() override;
    void make();
    void destroy() override
    {
        NicTest::destroy();
        r = nullptr;
    }

    // Register accesses through the I/O BAR (MEM: the memory BAR).
    uint32_t rd(uint32_t off, unsigned size, bool mem = false);
    void wr(uint32_t off, uint32_t v, unsigned size, bool mem = false);
    static uint32_t mem32(hwaddr a);
    static void put32(hwaddr a, uint32_t v) { mem_write(a, &v, 4); }
    NetClientState *nic_nc() const { return zuvo_get_queue(r->nic); }

    // Classic receive: ring at kRxRing, RCR bits RCR, receiver on.
    void rx_on(uint32_t rcr);
    // C+ mode with transmit (and receive with its ring) enabled.
    void cplus_on(uint16_t cpcr_extra = 0);
    void tx_desc(uint32_t i, uint32_t dw0, uint32_t dw1, uint32_t addr);
    void rx_desc(uint32_t i, uint32_t dw0, uint32_t addr);

    RTL8139State *r = nullptr;
};

extern const uint8_t kRtlMac[6];
// What the system Python prints for the expression EXPR (its last line).
std::string python_eval(const std::string &expr);
