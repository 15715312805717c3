// The PCnet initialization block, descriptor layouts in the 16- and 32-bit
// styles, transmission (chains, loopback with its frame check, the error
// paths), reception (address filters against Python's CRC, descriptor
// chains, overflow, missed frames) and descriptor pointers that lead
// outside guest RAM.
#include "pcnet-fixture.h"

namespace pcnet_test
{
namespace
{

const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The frame check as the loopback path stores it: Python's CRC-32 without
// its final inversion, most significant byte first.
Bytes python_fcs(const Bytes &data)
{
    std::string out = python("import zlib; d=bytes.fromhex(\"" + hex(data) +
                             "\"); print((zlib.crc32(d) ^ 0xffffffff).to_bytes(4, \"big\").hex())");
    Bytes b;
    for (size_t i = 0; i + 1 < out.size() && out[i] != '\n'; i += 2) {
        b.push_back((uint8_t)std::stoi(out.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(b.size(), 4u) << out;
    return b;
}

TEST_F(PcnetTest, InitializationBlocks)
{
    // 16-bit block: RLEN in RDRA bits 29-31, addresses to 24 bits.
    Bytes b(24, 0);
    put16(b, 0, 0x8000);
    memcpy(&b[2], kMac, 6);
    put16(b, 8, 0x1111);
    put16(b, 14, 0x4444);
    put32(b, 16, 3u << 29 | kRxRing);
    put32(b, 20, 0u << 29 | kTxRing);
    mem_write(kInit, b.data(), b.size());
    csr_w(1, kInit & 0xffff);
    csr_w(2, kInit >> 16);
    csr_w(0, 0x0041);
    EXPECT_EQ(csr_r(76), 8u);
    EXPECT_EQ(csr_r(78), 1u);
    EXPECT_EQ(csr_r(72), 8u);
    EXPECT_EQ(csr_r(6), 0x0300u);
    EXPECT_EQ(csr_r(15), 0x8000u);
    EXPECT_EQ(csr_r(8), 0x1111u);
    EXPECT_EQ(csr_r(11), 0x4444u);
    EXPECT_EQ(csr_r(12), 0x5452u);
    EXPECT_EQ(s->rdra, kRxRing);
    EXPECT_EQ(s->tdra, kTxRing);
    EXPECT_EQ(s->csr[0] & 0x0105, 0x0101) << "IDON and INIT set, STOP clear";
    EXPECT_TRUE(intx()) << "IDON interrupts with IENA";
    // 32-bit block: nibble 9 and above gives 512.
    for (int n : {9, 15, 4}) {
        init32(2, n, n == 4 ? 2 : 9, 0x0003, false);
        EXPECT_EQ(csr_r(76), n == 4 ? 16u : 512u);
        EXPECT_EQ(csr_r(78), n == 4 ? 4u : 512u);
        EXPECT_EQ(csr_r(6), (uint32_t)((n == 4 ? 2 : 9) << 12 | n << 8));
        EXPECT_EQ(csr_r(15), 3u);
        EXPECT_EQ(csr_r(14), 0x7034u);
    }
    // Start: TXON and RXON unless disabled in the mode.
    init32(2, 2, 2, 0x0001);
    EXPECT_EQ(s->csr[0] & 0x0036, 0x0012);
}

TEST_F(PcnetTest, DescriptorLayouts)
{
    struct Row {
        int style;
        bool receive;
        Bytes raw;
        uint32_t addr, word;
        uint16_t length, status;
    };
    const Row rows[] = {
        // Style 0: address and status high byte, count, 16 bits of the word.
        {0,
         false,
         {0x56, 0x34, 0x12, 0x83, 0x00, 0xfa, 0x00, 0x48},
         0x123456,
         0x48000000,
         0xfa00,
         0x8300},
        {0,
         true,
         {0x56, 0x34, 0x12, 0x80, 0x00, 0xfa, 0xea, 0x05},
         0x123456,
         0x05ea,
         0xfa00,
         0x8000},
        {2,
         false,
         {0x78, 0x56, 0x34, 0x12, 0x00, 0xfa, 0x00, 0x83, 0x00, 0x00, 0x00, 0x48, 1, 2, 3, 4},
         0x12345678,
         0x48000000,
         0xfa00,
         0x8300},
        {3,
         true,
         {0xea, 0x05, 0x00, 0x00, 0x00, 0xfa, 0x00, 0x83, 0x78, 0x56, 0x34, 0x12, 1, 2, 3, 4},
         0x12345678,
         0x05ea,
         0xfa00,
         0x8300},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "style " << r.style << " rx " << r.receive);
        csr_w(0, 0x0004);
        bcr_w(20, (uint32_t)r.style);
        mem_write(kRxRing, r.raw.data(), r.raw.size());
        Bytes back;
        if (r.receive) {
            pcnet_RMD d;
            pcnet_rmd_load(s, &d, kRxRing);
            EXPECT_EQ(d.rbadr, r.addr);
            EXPECT_EQ((uint16_t)d.buf_length, r.length);
            EXPECT_EQ((uint16_t)d.status, r.status);
            EXPECT_EQ(d.msg_length, r.word);
            pcnet_rmd_store(s, &d, kRxRing + 0x100);
        } else {
            pcnet_TMD d;
            pcnet_tmd_load(s, &d, kRxRing);
            EXPECT_EQ(d.tbadr, r.addr);
            EXPECT_EQ((uint16_t)d.length, r.length);
            EXPECT_EQ((uint16_t)d.status, r.status);
            EXPECT_EQ(d.misc, r.word);
            pcnet_tmd_store(s, &d, kRxRing + 0x100);
        }
        EXPECT_EQ(mem_bytes(kRxRing + 0x100, r.raw.size()), r.raw);
    }
}

TEST_F(PcnetTest, TransmitChainsInEveryStyle)
{
    for (int style : {0, 2, 3}) {
        SCOPED_TRACE(style);
        sent.clear();
        init32(style, 2, 2);
        Bytes f = frame_to(kBcast, 300);
        mem_write(kTxData, f.data(), 100);
        mem_write(kTxData + 0x1000, f.data() + 100, 200);
        tx_desc(0, kTxData, 100, 0x8000 | 0x0200);
        tx_desc(1, kTxData + 0x1000, 200, 0x8000 | 0x0100);
        csr_w(0, 0x0048); // TDMD, IENA
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], f);
        EXPECT_EQ(tmd(0).status & 0x8000, 0);
        EXPECT_EQ(tmd(1).status & 0x8000, 0);
        EXPECT_EQ((uint16_t)tmd(1).status, 0x0100);
        EXPECT_EQ(csr_r(74), 2u) << "two descriptors used of four";
        EXPECT_TRUE(s->csr[0] & 0x0200) << "TINT";
        EXPECT_TRUE(s->csr[4] & 0x0004) << "TXSTRT";
        EXPECT_TRUE(intx());
        EXPECT_EQ(s->csr[0] & 0x0008, 0) << "TDMD done";
    }
}

// CSR4's automatic transmit padding, which the Linux driver sets: a frame
// under the Ethernet minimum leaves zero-filled to 60 bytes; without the
// bit, or for longer frames, the bytes go as the descriptors hold them.
TEST_F(PcnetTest, TransmitPadsShortFramesWhenCsr4AsksForIt)
{
    const struct {
        bool apad;
        size_t len, sent;
    } rows[] = {
        {true, 42, 60}, {true, 59, 60},  {true, 60, 60},
        {true, 61, 61}, {false, 42, 42}, {false, 14, 14},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.len) + (r.apad ? " with APAD_XMT" : " without"));
        sent.clear();
        init32(2, 2, 2);
        csr_w(4, r.apad ? 0x0915 : 0x0115);
        ASSERT_EQ((csr_r(4) & 0x0800) != 0, r.apad);
        Bytes f = frame_to(kBcast, r.len);
        // Bytes after the frame in guest memory never travel.
        Bytes junk(64, 0xee);
        mem_write(kTxData, junk.data(), junk.size());
        mem_write(kTxData, f.data(), f.size());
        tx_desc(0, kTxData, (int)r.len, 0x8000 | 0x0300);
        csr_w(0, 0x0048);
        ASSERT_EQ(sent.size(), 1u);
        Bytes want = f;
        want.resize(r.sent, 0);
        EXPECT_EQ(sent[0], want);
    }
}

// A frame shorter than the Ethernet minimum handed straight to the
// receive path (as no network core delivery would) is stored padded to 60
// bytes and its frame check: the driver drops anything shorter as a runt.
TEST_F(PcnetTest, ReceiveNeverStoresARunt)
{
    for (size_t len : {14, 42, 59, 60, 61}) {
        SCOPED_TRACE(len);
        init32(2, 2, 2);
        rx_desc(0, 1536);
        Bytes f = frame_to(kMac, len);
        EXPECT_EQ(pcnet_receive(zuvo_get_queue(s->nic), f.data(), f.size()), (ssize_t)len);
        size_t stored = std::max<size_t>(len, 60) + 4;
        pcnet_RMD r = rmd(0);
        EXPECT_EQ(r.status & 0x8000, 0);
        EXPECT_EQ(r.msg_length & 0xfff, stored);
        Bytes want = f;
        want.resize(stored, 0);
        EXPECT_EQ(rx_buffer(0, stored), want);
    }
}

TEST_F(PcnetTest, TransmitPollsWithoutDemand)
{
    init32(2, 2, 2);
    Bytes f = frame_to(kBcast, 60);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(0, kTxData, 60, 0x8300);
    EXPECT_TRUE(sent.empty());
    advance_ns(3000000);
    EXPECT_EQ(sent.size(), 1u) << "the poll timer found the owned descriptor";
}

TEST_F(PcnetTest, TransmitErrors)
{
    // Over 4092 bytes: abandoned, the descriptors are still released.
    init32(2, 2, 2);
    tx_desc(0, kTxData, 4000, 0x8200);
    tx_desc(1, kTxData, 100, 0x8100);
    csr_w(0, 0x0008);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tmd(0).status & 0x8000, 0);
    EXPECT_EQ(tmd(1).status & 0x8000, 0);
    EXPECT_EQ(s->xmit_pos, -1);

    // Link down: LCAR, ERR, CERR.
    init32(2, 2, 2);
    NetClientState *nc = zuvo_get_queue(s->nic);
    nc->link_down = 1;
    nc->info->link_status_changed(nc);
    tx_desc(0, kTxData, 60, 0x8300);
    csr_w(0, 0x0008);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(tmd(0).misc & (1u << 27));
    EXPECT_TRUE(tmd(0).status & 0x4000);
    EXPECT_EQ(s->csr[0] & 0xa000, 0xa000);
    nc->link_down = 0;
    nc->info->link_status_changed(nc);

    // A chain that ends before ENP: BUFF and UFLO where it started; TXON
    // drops unless DXSUFLO.
    for (bool dxsuflo : {false, true}) {
        SCOPED_TRACE(dxsuflo);
        init32(2, 2, 2);
        if (dxsuflo) {
            csr_w(3, 0x0040);
        }
        tx_desc(0, kTxData, 60, 0x8200);
        tx_desc(1, kTxData, 60, 0x0000);
        csr_w(0, 0x0008);
        EXPECT_TRUE(sent.empty());
        pcnet_TMD t = tmd(0);
        EXPECT_EQ(t.misc & 0xc0000000u, 0xc0000000u);
        EXPECT_TRUE(t.status & 0x4000);
        EXPECT_EQ(t.status & 0x8000, 0);
        EXPECT_EQ((s->csr[0] & 0x0010) != 0, dxsuflo);
    }
}

TEST_F(PcnetTest, TransmitBufferOutsideRam)
{
    // A buffer address with nothing behind it reads as zeros; descriptors
    // outside RAM read as not owned.
    init32(2, 2, 2);
    tx_desc(0, 0xf0000000u, 64, 0x8300);
    csr_w(0, 0x0008);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Bytes(64, 0));
    csr_w(0, 0x0004);
    s->tdra = 0xfffffff0u;
    csr_w(0, 0x0002);
    csr_w(0, 0x0008);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PcnetTest, LoopbackFrameCheck)
{
    struct Row {
        int style;
        uint16_t mode;    // beyond LOOP | INTL
        uint16_t fcs_bit; // ADD_FCS (style 1: NO_FCS) in the descriptor
        bool append;      // the CRC is appended
    };
    const Row rows[] = {
        {1, 0x0000, 0x0000, true},  // style 1, NO_FCS clear
        {1, 0x0008, 0x0000, true},  // DXMTFCS does not matter with NO_FCS clear
        {1, 0x0008, 0x2000, false}, // NO_FCS and DXMTFCS: compared
        {2, 0x0000, 0x0000, true},  // FCS generation on
        {2, 0x0008, 0x2000, true},  // ADD_FCS
        {2, 0x0008, 0x0000, false},
    };
    Bytes f = frame_to(kMac, 100);
    Bytes fcs = python_fcs(f);
    for (const Row &r : rows) {
        for (bool corrupt : {false, true}) {
            if (r.append && corrupt) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "style " << r.style << " mode " << r.mode << " bit "
                                            << r.fcs_bit << " corrupt " << corrupt);
            sent.clear();
            init32(r.style, 2, 2, 0x0044 | r.mode);
            rx_desc(0, 2048);
            Bytes tx = f;
            if (!r.append) {
                tx.insert(tx.end(), fcs.begin(), fcs.end());
                if (corrupt) {
                    tx.back() ^= 1;
                }
            }
            mem_write(kTxData, tx.data(), tx.size());
            tx_desc(0, kTxData, (int)tx.size(), (uint16_t)(0x8300 | r.fcs_bit));
            csr_w(0, 0x0008);
            EXPECT_TRUE(sent.empty()) << "loopback stays inside";
            pcnet_RMD d = rmd(0);
            EXPECT_EQ(d.status & 0x8000, 0);
            Bytes want = f;
            want.insert(want.end(), fcs.begin(), fcs.end());
            if (corrupt) {
                want.back() ^= 1;
            }
            EXPECT_EQ(d.msg_length & 0xfff, want.size());
            EXPECT_EQ(rx_buffer(0, want.size()), want);
            EXPECT_EQ((d.status & 0x4800) == 0x4800, corrupt) << "CRC and ERR";
            EXPECT_TRUE(d.status & 0x0040) << "PAM";
        }
    }
    // Without loopback in the mode, a frame from the network is refused
    // while LOOP is set.
    init32(2, 2, 2, 0x0004);
    rx_desc(0, 2048);
    EXPECT_EQ(offer(frame_to(kMac, 100)), -1);
    EXPECT_TRUE(rmd(0).status & 0x8000);
}

TEST_F(PcnetTest, ReceiveLongFrameOverThreeDescriptors)
{
    Bytes f = frame_to(kMac, 5000);
    struct Row {
        int lens[3];
        bool fits;
    };
    for (Row r : {Row{{1500, 1500, 1096}, true}, Row{{512, 512, 512}, false}}) {
        SCOPED_TRACE(r.fits);
        init32(2, 3, 2);
        for (int i = 0; i < 3; i++) {
            rx_desc(i, r.lens[i]);
        }
        rx_desc(3, 2048);
        EXPECT_EQ(offer(f), 5000);
        Bytes got;
        for (int i = 0; i < 3; i++) {
            Bytes part = rx_buffer(i, r.lens[i]);
            got.insert(got.end(), part.begin(), part.end());
            EXPECT_EQ(rmd(i).status & 0x8000, 0) << i;
        }
        EXPECT_TRUE(rmd(0).status & 0x0200) << "STP";
        EXPECT_TRUE(rmd(3).status & 0x8000) << "a fourth is never used";
        pcnet_RMD last = rmd(2);
        if (r.fits) {
            Bytes want(f.begin(), f.begin() + 4092);
            want.insert(want.end(), 4, 0);
            EXPECT_EQ(got, want);
            EXPECT_EQ(last.status & 0x5d00, 0x0100) << "ENP, no error";
            EXPECT_EQ(last.msg_length & 0xfff, 4096u & 0xfff);
        } else {
            EXPECT_EQ(got, Bytes(f.begin(), f.begin() + 1536));
            EXPECT_EQ(last.status & 0x5500, 0x5400) << "OFLO, BUFF, ERR without ENP";
        }
        EXPECT_EQ(csr_r(72), 8u - 3) << "three descriptors used";
        EXPECT_TRUE(s->csr[0] & 0x0400) << "RINT";
    }
}

TEST_F(PcnetTest, MissedFrames)
{
    // Initialised but not started, the receiver is off: a frame without a
    // buffer is missed (with the receiver on it waits in the back end, below).
    init32(2, 2, 2, 0, false);
    rx_desc(0, 2048, false);
    EXPECT_EQ(offer(frame_to(kMac, 100)), 100);
    EXPECT_TRUE(s->csr[0] & 0x1000) << "MISS";
    EXPECT_EQ(s->csr[112], 1);
    EXPECT_EQ(offer(frame_to(kMac, 100)), 100);
    EXPECT_EQ(s->csr[112], 2);
    // An owned descriptor further on is found.
    rx_desc(2, 2048);
    EXPECT_EQ(offer(frame_to(kMac, 100)), 100);
    EXPECT_EQ(rmd(2).status & 0x8000, 0);
    EXPECT_EQ(s->csr[112], 2);
    EXPECT_EQ(csr_r(72), 1u) << "the counter moved past the entry found";
    // Stopped, the frame is refused.
    csr_w(0, 0x0004);
    EXPECT_EQ(offer(frame_to(kMac, 100)), -1);
}

TEST_F(PcnetTest, AddressFilters)
{
    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    const uint8_t mcast2[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    std::string out = python("import zlib\n"
                             "for d in (\"01005e0000fb\", \"333300000001\"):\n"
                             "    print((zlib.crc32(bytes.fromhex(d)) ^ 0xffffffff) >> 26)");
    int idx = std::stoi(out);
    int idx2 = std::stoi(out.substr(out.find('\n') + 1));
    ASSERT_NE(idx, idx2);
    struct Row {
        const uint8_t *dest;
        uint16_t mode;
        uint64_t ladrf;
        bool accepted;
        uint16_t match; // PAM 0x40, LAFM 0x20, BAM 0x10
    };
    const Row rows[] = {
        {kMac, 0x0000, 0, true, 0x0040},
        {kMac, 0x2000, 0, false, 0}, // DRCVPA
        {other, 0x0000, 0, false, 0},
        {other, 0x8000, 0, true, 0}, // PROM: no match bits
        {kBcast, 0x0000, 0, true, 0x0010},
        {kBcast, 0x4000, 0, false, 0}, // DRCVBC
        {mcast, 0x0000, 1ull << idx, true, 0x0020},
        {mcast, 0x0000, 1ull << idx2, false, 0},
        {mcast2, 0x0000, 1ull << idx2, true, 0x0020},
        {mcast, 0x0000, 0, false, 0}, // empty LADRF
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << (int)r.dest[0] << (int)r.dest[5] << " mode " << r.mode);
        init32(2, 2, 2, r.mode, true, r.ladrf);
        rx_desc(0, 2048);
        EXPECT_EQ(offer(frame_to(r.dest, 80)), 80);
        pcnet_RMD d = rmd(0);
        EXPECT_EQ((d.status & 0x8000) == 0, r.accepted);
        if (r.accepted) {
            EXPECT_EQ(d.status & 0x0070, r.match);
        }
        EXPECT_EQ(s->csr[0] & 0x1000, 0) << "never a miss";
    }
}

TEST_F(PcnetTest, ReceiveIntoStyle0Ring)
{
    // 16-bit ring: 8-byte entries, message count in bytes 6-7.
    Bytes b(24, 0);
    memcpy(&b[2], kMac, 6);
    put32(b, 16, 1u << 29 | kRxRing);
    put32(b, 20, 1u << 29 | kTxRing);
    mem_write(kInit, b.data(), b.size());
    csr_w(1, kInit & 0xffff);
    csr_w(2, kInit >> 16);
    csr_w(0, 0x0003);
    rx_desc(0, 1536);
    rx_desc(1, 1536);
    Bytes f = frame_to(kMac, 200);
    EXPECT_EQ(offer(f), 200);
    EXPECT_EQ(offer(f), 200);
    Bytes raw = mem_bytes(kRxRing + 8, 8);
    EXPECT_EQ(raw[3], 0x03) << "STP | ENP, OWN clear";
    EXPECT_EQ(raw[6] | raw[7] << 8, 204);
    EXPECT_EQ(rx_buffer(1, 200), f);
}

TEST_F(PcnetTest, RingCountersOutOfRange)
{
    // A counter far outside the ring is brought into it, not walked.
    init32(2, 2, 2);
    for (int i = 0; i < 4; i++) {
        rx_desc(i, 2048, i == 2);
    }
    csr_w(72, 0xfffe); // entry (4 - ((0xfffd % 4) + 1)) = 2
    EXPECT_EQ(offer(frame_to(kMac, 64)), 64);
    EXPECT_EQ(rmd(2).status & 0x8000, 0);
    EXPECT_EQ(pcnet_rdra_addr(s, -100000), kRxRing + 16u * (4 - 4));
    EXPECT_EQ(pcnet_rdra_addr(s, 5), kRxRing + 16u * 3);
    // A receive ring with nothing behind it finds no buffer: the frame
    // waits in the back end, nothing is missed.
    s->rdra = 0xfffff000u;
    EXPECT_EQ(offer(frame_to(kMac, 64)), 0);
    EXPECT_FALSE(s->csr[0] & 0x1000);
    EXPECT_TRUE(s->rx_held);
}

TEST_F(PcnetTest, FramesWithoutABufferWaitUntilTheGuestRefills)
{
    // Running with two of eight descriptors owned: a burst of 64 frames is
    // delivered whole as the guest hands the used buffers back in memory,
    // each frame once, in order, none missed: when the next poll comes
    // (the clock moving a poll period), and with the clock standing still
    // at the register write with which a driver ends its receive round
    // (the interrupt enable in CSR0, as Linux's does).
    const struct {
        const char *after_refill;
        bool poll;
    } rows[] = {{"the next poll", true}, {"a CSR0 write", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.after_refill);
        init32(2, 3, 2);
        for (int i = 0; i < 8; i++) {
            rx_desc(i, 2048, i < 2);
        }
        for (int n = 0; n < 64; n++) {
            offer(frame_to(kMac, 60 + n));
        }
        std::vector<int> got;
        for (int round = 0; round < 200 && got.size() < 64; round++) {
            for (int i = 0; i < 8; i++) {
                pcnet_RMD r = rmd(i);
                if (!(r.status & 0x8000) && (r.status & 0x0100)) {
                    got.push_back((int)(r.msg_length & 0x0fff) - 4);
                    rx_desc(i, 2048); // handed back, without a register access
                }
            }
            if (row.poll) {
                advance_ns(30 * 0x10000 + 30);
            } else {
                csr_w(0, 0x0040);
            }
        }
        std::vector<int> want;
        for (int n = 0; n < 64; n++) {
            want.push_back(60 + n);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(s->csr[112], 0) << "no frame missed";
        EXPECT_FALSE(s->csr[0] & 0x1000);
    }
    // The same burst with the receiver off (initialised, not started) and
    // no buffer is missed frame by frame.
    init32(2, 3, 2, 0, false);
    for (int i = 0; i < 8; i++) {
        rx_desc(i, 2048, false);
    }
    for (int n = 0; n < 64; n++) {
        EXPECT_EQ(offer(frame_to(kMac, 60)), 60);
    }
    EXPECT_EQ(s->csr[112], 64);
}

} // namespace
} // namespace pcnet_test
