// The e1000 tests' fixture: adapter, peer, rings and clock.
#include "e1000-fixture.h"

// Brings up an adapter and drives it as a guest driver would: registers through the mapped memory
// BAR, descriptors and buffers through guest RAM. make() has to run first, because rd() and wr()
// address the BAR it maps. The ring helpers then set base, length, head and tail, and enable the
// unit last. Descriptors are 16 bytes apart, and the adapter reads them from the same RAM the
// tests write.
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x60};

void E1000Test::make(const char *type, const char *romfile)
{
    std::string name = new_peer("e1000peer");
    DeviceState *ds = zdev_new(type);
    EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
    ASSERT_TRUE(object_property_parse(OBJECT(ds), "netdev", name.c_str(), &error_abort));
    ASSERT_TRUE(object_property_parse(OBJECT(ds), "mac", "52:54:00:12:34:60", &error_abort));
    if (configure) {
        configure(ds);
    }
    if (romfile) {
        zdev_prop_set_string(ds, "romfile", romfile);
    }
    ASSERT_TRUE(zdev_realize_and_unref(ds, BUS(host->bus), &error_abort));
    dev = PCI_DEVICE(ds);
    e = E1000(ds);
    cfg_write(kDevfn, 0x10, (uint32_t)kMmio, 4);
    // Bit 0 marks an I/O BAR. Both BARs are placed before the command register turns on decoding.
    cfg_write(kDevfn, 0x14, kIo | 1, 4);
    cfg_write(kDevfn, 0x04, 0x7, 2); // I/O, memory, bus master
    device_cold_reset(DEVICE(dev));
}

uint32_t E1000Test::rd(uint32_t off)
{
    uint32_t v = 0;
    EXPECT_EQ(address_space_read(&address_space_memory, kMmio + off, MEMTXATTRS_UNSPECIFIED, &v, 4),
              MEMTX_OK);
    return v;
}

void E1000Test::wr(uint32_t off, uint32_t v)
{
    EXPECT_EQ(
        address_space_write(&address_space_memory, kMmio + off, MEMTXATTRS_UNSPECIFIED, &v, 4),
        MEMTX_OK);
}

void E1000Test::tx_ring(uint32_t n)
{
    // Register names are word indexes, so the shift by 2 turns them into byte offsets.
    wr(TDBAL << 2, (uint32_t)kTxRing);
    wr(TDBAH << 2, 0);
    wr(TDLEN << 2, n * 16);
    wr(TDH << 2, 0);
    // Head equal to tail means nothing to send; a test writes its descriptors and then moves TDT.
    wr(TDT << 2, 0);
    wr(TCTL << 2, E1000_TCTL_EN);
}

void E1000Test::tx_desc(uint32_t i, uint64_t addr, uint32_t lower, uint32_t upper)
{
    e1000_tx_desc d = {.buffer_addr = addr, .lower = lower, .upper = upper};
    mem_write(kTxRing + 16ull * i, &d, sizeof(d));
}

void E1000Test::tx_context(uint32_t i, uint8_t ipcss, uint8_t ipcso, uint16_t ipcse, uint8_t tucss,
                           uint8_t tucso, uint16_t tucse, uint32_t cmd_len, uint8_t hdr_len,
                           uint16_t mss)
{
    e1000_context_desc d = {.ipcss = ipcss,
                            .ipcso = ipcso,
                            .ipcse = ipcse,
                            .tucss = tucss,
                            .tucso = tucso,
                            .tucse = tucse,
                            .cmd_and_length = cmd_len | E1000_TXD_CMD_DEXT,
                            .status = 0,
                            .hdr_len = hdr_len,
                            .mss = mss};
    mem_write(kTxRing + 16ull * i, &d, sizeof(d));
}

void E1000Test::rx_ring(uint32_t n, uint32_t rdt, uint32_t rctl_bits)
{
    for (uint32_t i = 0; i < n; i++) {
        e1000_rx_desc d = {};
        // Buffer 3, for example, starts at kRxData + 0xc000. The 16 KiB spacing fits the largest
        // buffer size RCTL can select, so neighbours never overlap.
        d.buffer_addr = kRxData + 0x4000ull * i;
        mem_write(kRxRing + 16ull * i, &d, sizeof(d));
    }
    wr(RDBAL << 2, (uint32_t)kRxRing);
    wr(RDBAH << 2, 0);
    wr(RDLEN << 2, n * 16);
    wr(RDH << 2, 0);
    // The adapter may fill descriptors from RDH up to, but not including, RDT: 7 in a ring of 8
    // gives seven free buffers, 0 gives none.
    wr(RDT << 2, rdt);
    wr(RCTL << 2, E1000_RCTL_EN | rctl_bits);
    advance_ns(1000000000);
}

E1000Test::RxDesc E1000Test::rx_desc(uint32_t i)
{
    e1000_rx_desc d;
    mem_read(kRxRing + 16ull * i, &d, sizeof(d));
    return {d.length, d.status, d.special};
}

