// Shared set-up of the PCnet tests: the adapter on the test PCI host with
// guest RAM, its I/O BAR mapped and bus mastering on, a recording peer,
// register helpers in both I/O modes, rings and an initialization block
// written into guest RAM, and the test accelerator's virtual clock.
#pragma once

#include "pci-fixture.h"
#include "main-loop-util.h"

#include "adapter-env.h"
#include "pcnet.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "util/module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pcnet_test
{

using Bytes = std::vector<uint8_t>;

struct Peer {
    NetClientState nc;
    std::vector<Bytes> *frames;
};

inline ssize_t peer_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    reinterpret_cast<Peer *>(nc)->frames->emplace_back(buf, buf + size);
    return (ssize_t)size;
}

inline const NetClientInfo peer_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Peer),
    .receive = peer_receive,
};

inline const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x70};

// A frame to DEST of SIZE bytes with a counting payload.
inline Bytes frame_to(const uint8_t *dest, size_t size)
{
    Bytes f(size);
    for (size_t i = 0; i < size; i++) {
        f[i] = (uint8_t)(i * 7 + 3);
    }
    memcpy(f.data(), dest, 6);
    static const uint8_t src[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// Runs a Python program and returns its standard output.
inline std::string python(const std::string &program)
{
    std::string cmd = "/usr/bin/python3 -c '" + program + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        pclose(p);
    }
    return out;
}

inline std::string hex(const Bytes &b)
{
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

class PcnetTest : public PciTest
{
  protected:
    static constexpr int kDevfn = PCI_DEVFN(6, 0);
    static constexpr uint16_t kIo = 0xc100;
    static constexpr hwaddr kMmio = 0xe1000000;
    static constexpr hwaddr kRam = 0x100000, kRamSize = 1 << 20;
    static constexpr uint32_t kInit = kRam;             // initialization block
    static constexpr uint32_t kRxRing = kRam + 0x1000;  // receive descriptors
    static constexpr uint32_t kTxRing = kRam + 0x3000;  // transmit descriptors
    static constexpr uint32_t kTxData = kRam + 0x10000; // transmit buffers
    static constexpr uint32_t kRxData = kRam + 0x40000; // receive buffers, 8 KiB apart

    void SetUp() override
    {
        PciTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        zuvo_test_init_main_loop();
        net_adapter_env_once(add_ram, kRam, kRamSize);
        ztest_clock_counter = 1000000000;
        Bytes zero(kRamSize, 0);
        mem_write(kRam, zero.data(), zero.size());
        make();
    }
    void TearDown() override
    {
        destroy();
        PciTest::TearDown();
    }

    void make()
    {
        std::string name = "pcnetpeer" + std::to_string(peer_serial++);
        peer = zuvo_new_net_client(&peer_info, nullptr, "socket", name.c_str());
        reinterpret_cast<Peer *>(peer)->frames = &sent;
        DeviceState *ds = zdev_new("pcnet");
        EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
        ASSERT_TRUE(object_property_parse(OBJECT(ds), "netdev", name.c_str(), &error_abort));
        ASSERT_TRUE(object_property_parse(OBJECT(ds), "mac", "52:54:00:12:34:70", &error_abort));
        zdev_prop_set_string(ds, "romfile", "");
        ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
        dev = PCI_DEVICE(ds);
        s = &PCI_PCNET(ds)->state;
        cfg_write(kDevfn, 0x10, kIo | 1, 4);
        cfg_write(kDevfn, 0x14, (uint32_t)kMmio, 4);
        cfg_write(kDevfn, 0x04, 0x7, 2); // I/O, memory, bus master
        device_cold_reset(DEVICE(dev));
    }
    void destroy()
    {
        if (dev) {
            remove(dev);
            dev = nullptr;
            s = nullptr;
        }
        if (peer) {
            zuvo_del_net_client(peer);
            peer = nullptr;
        }
    }

    // Word I/O mode: RDP 0x10, RAP 0x12, RESET 0x14, BDP 0x16.
    void csr_w(uint32_t r, uint32_t v)
    {
        out(kIo + 0x12, r, 2);
        out(kIo + 0x10, v, 2);
    }
    uint32_t csr_r(uint32_t r)
    {
        out(kIo + 0x12, r, 2);
        return in(kIo + 0x10, 2);
    }
    void bcr_w(uint32_t r, uint32_t v)
    {
        out(kIo + 0x12, r, 2);
        out(kIo + 0x16, v, 2);
    }
    uint32_t bcr_r(uint32_t r)
    {
        out(kIo + 0x12, r, 2);
        return in(kIo + 0x16, 2);
    }

    static void put16(Bytes &b, size_t at, uint32_t v)
    {
        b[at] = (uint8_t)v;
        b[at + 1] = (uint8_t)(v >> 8);
    }
    static void put32(Bytes &b, size_t at, uint32_t v)
    {
        put16(b, at, v);
        put16(b, at + 2, v >> 16);
    }
    static void advance_ns(int64_t ns)
    {
        ztest_clock_counter += ns;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    bool intx() const { return dev->irq_state & 1; }

    // Selects software STYLE (with the chip stopped) and writes the style's
    // initialization block for rings of 2^RLEN and 2^TLEN entries, MODE
    // and the adapter's own address; then INIT (and STRT when START).
    void init32(int style, int rlen, int tlen, uint16_t mode = 0, bool start = true,
                uint64_t ladrf = 0)
    {
        csr_w(0, 0x0004);
        bcr_w(20, (uint32_t)style);
        if (style == 0) {
            Bytes b(24, 0);
            put16(b, 0, mode);
            memcpy(&b[2], kMac, 6);
            for (int i = 0; i < 4; i++) {
                put16(b, 8 + 2 * i, (uint32_t)(ladrf >> (16 * i)));
            }
            put32(b, 16, (uint32_t)rlen << 29 | kRxRing);
            put32(b, 20, (uint32_t)tlen << 29 | kTxRing);
            mem_write(kInit, b.data(), b.size());
        } else {
            init_block32(rlen, tlen, mode, ladrf);
        }
        csr_w(1, kInit & 0xffff);
        csr_w(2, kInit >> 16);
        csr_w(0, 0x0001);
        if (start) {
            csr_w(0, 0x0002);
        }
    }
    void init_block32(int rlen, int tlen, uint16_t mode, uint64_t ladrf)
    {
        Bytes b(28, 0);
        put16(b, 0, mode);
        b[2] = (uint8_t)(rlen << 4);
        b[3] = (uint8_t)(tlen << 4);
        memcpy(&b[4], kMac, 6);
        for (int i = 0; i < 4; i++) {
            put16(b, 12 + 2 * i, (uint32_t)(ladrf >> (16 * i)));
        }
        put32(b, 20, kRxRing);
        put32(b, 24, kTxRing);
        mem_write(kInit, b.data(), b.size());
    }
    int esize() const { return (s->bcr[20] & 0xff) ? 16 : 8; }
    // Transmit descriptor I with buffer ADDR of LEN bytes and STATUS bits
    // (OWN and the rest) in the current style.
    void tx_desc(int i, uint32_t addr, int len, uint16_t status, uint32_t misc = 0)
    {
        pcnet_TMD t = {addr, (int16_t)(uint16_t)(0xf000 | ((4096 - len) & 0xfff)), (int16_t)status,
                       misc, 0};
        pcnet_tmd_store(s, &t, kTxRing + (uint32_t)(i * esize()));
    }
    pcnet_TMD tmd(int i)
    {
        pcnet_TMD t;
        pcnet_tmd_load(s, &t, kTxRing + (uint32_t)(i * esize()));
        return t;
    }
    void rx_desc(int i, int len, bool own = true)
    {
        pcnet_RMD r = {kRxData + 0x2000u * i, (int16_t)(uint16_t)(0xf000 | ((4096 - len) & 0xfff)),
                       (int16_t)(own ? 0x8000 : 0), 0, 0};
        pcnet_rmd_store(s, &r, kRxRing + (uint32_t)(i * esize()));
    }
    pcnet_RMD rmd(int i)
    {
        pcnet_RMD r;
        pcnet_rmd_load(s, &r, kRxRing + (uint32_t)(i * esize()));
        return r;
    }
    Bytes rx_buffer(int i, size_t n) { return mem_bytes(kRxData + 0x2000u * i, n); }
    ssize_t offer(const Bytes &f) { return zuvo_send_packet(peer, f.data(), (int)f.size()); }

    PCIDevice *dev = nullptr;
    PCNetState *s = nullptr;
    NetClientState *peer = nullptr;
    std::vector<Bytes> sent;
    int peer_serial = 0;
};

} // namespace pcnet_test
