// The RTL8139 tests' fixture: adapter, peer, rings and clock.
#include "rtl8139-fixture.h"

#include <cstdio>

// Builds a realized RTL8139 on the test PCI bus with a peer behind it, and supplies the register,
// memory and descriptor helpers its tests share. SetUp prepares the base fixture before make, and
// a test that replaces its adapter calls destroy and then make again. rx_on and cplus_on program
// classic and C+ operation.
const uint8_t kRtlMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x70};

std::string python_eval(const std::string &expr)
{
    // The shell gets EXPR in single quotes, so EXPR must not contain one; the tests quote with
    // double quotes.
    std::string cmd = std::string(ZUVO_PYTHON) + " -c '" + expr + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) {
        // Overwriting out keeps the last line read; stderr is merged in, so a Python failure
        // yields its message instead.
        out = buf;
    }
    if (p) {
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

void RtlTest::SetUp()
{
    NicTest::SetUp();
    make();
}

void RtlTest::make()
{
    std::string name = new_peer("rtlpeer");
    DeviceState *ds = zdev_new("rtl8139");
    EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
    ASSERT_TRUE(object_property_parse(OBJECT(ds), "netdev", name.c_str(), &error_abort));
    ASSERT_TRUE(object_property_parse(OBJECT(ds), "mac", "52:54:00:12:34:70", &error_abort));
    // The extra reference keeps ds usable after the realize call has dropped one.
    object_ref(OBJECT(ds));
    bool ok = zdev_realize_and_unref(ds, BUS(host->bus), &error_abort);
    object_unref(OBJECT(ds));
    ASSERT_TRUE(ok);
    dev = PCI_DEVICE(ds);
    r = RTL8139(ds);
    // Bit 0 marks an I/O BAR, and both BARs get addresses before decoding is enabled.
    cfg_write(kDevfn, 0x10, kIo | 1, 4);
    cfg_write(kDevfn, 0x14, (uint32_t)kMmio, 4);
    cfg_write(kDevfn, 0x04, 0x7, 2); // I/O, memory, bus master
    device_cold_reset(DEVICE(dev));
}

uint32_t RtlTest::rd(uint32_t off, unsigned size, bool mem)
{
    uint32_t v = 0;
    if (mem) {
        EXPECT_EQ(address_space_read(&address_space_memory, kMmio + off, MEMTXATTRS_UNSPECIFIED, &v,
                                     size),
                  MEMTX_OK);
        return v;
    }
    return in((uint16_t)(kIo + off), size);
}

void RtlTest::wr(uint32_t off, uint32_t v, unsigned size, bool mem)
{
    if (mem) {
        EXPECT_EQ(address_space_write(&address_space_memory, kMmio + off, MEMTXATTRS_UNSPECIFIED,
                                      &v, size),
                  MEMTX_OK);
        return;
    }
    out((uint16_t)(kIo + off), v, size);
}

uint32_t RtlTest::mem32(hwaddr a)
{
    Bytes b = mem_bytes(a, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

void RtlTest::rx_on(uint32_t rcr)
{
    wr(RTL_RBSTART, kRxRing, 4);
    wr(RTL_CHIPCMD, RTL_CMD_RXENB | RTL_CMD_TXENB, 1);
    // Writing RCR resets the ring pointers, so a test sets its own pointers after this call.
    wr(RTL_RCR, rcr, 4);
}

void RtlTest::cplus_on(uint16_t cpcr_extra)
{
    wr(RTL_CPCR, RTL_CPCR_TXENB | RTL_CPCR_RXENB | cpcr_extra, 2);
    wr(RTL_TSAD0, kTxRing, 4);
    wr(RTL_TSAD0 + 4, 0, 4);
    wr(RTL_RDSAR_LO, kRxDescs, 4);
    wr(RTL_RDSAR_HI, 0, 4);
    wr(RTL_CHIPCMD, RTL_CMD_RXENB | RTL_CMD_TXENB, 1);
}

void RtlTest::tx_desc(uint32_t i, uint32_t dw0, uint32_t dw1, uint32_t addr)
{
    uint32_t d[4] = {dw0, dw1, addr, 0};
    // Descriptors are 16 bytes, so index 2 lies at offset 32.
    mem_write(kTxRing + 16ull * i, d, sizeof(d));
}

void RtlTest::rx_desc(uint32_t i, uint32_t dw0, uint32_t addr)
{
    uint32_t d[4] = {dw0, 0, addr, 0};
    mem_write(kRxDescs + 16ull * i, d, sizeof(d));
}
