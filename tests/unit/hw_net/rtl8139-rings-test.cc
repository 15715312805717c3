// The RTL8139's rings: classic-mode reception into the ring buffer (header,
// CRC, wrap, overflow and CAPR flush, the address filter against a hash
// computed in Python) and transmission from the four slots; C+ mode's
// descriptor rings (the 64-descriptor limit, multi-descriptor frames,
// offloads checked by scapy, malformed headers sent as assembled, tags
// inserted and removed, receive failures) and the tally dump.
#include "rtl8139-fixture.h"
#include "scapy-check.h"

#include <cstdio>

namespace
{

// Offers frames to the adapter or makes it send them, then compares guest memory, registers, the
// counters in r and the frames recorded in sent with what is expected. Classic tests call rx_on or
// enable the transmitter, and a write to a slot's TSD register starts sending. C+ tests call
// cplus_on, and for a transfer they place descriptors in guest memory; a TPPOLL write then starts
// sending, so buffers and descriptors have to be in place before it. Checksums are verified with
// Python and scapy, independently of the adapter's own arithmetic.
const uint8_t kOther[6] = {0x52, 0x54, 0x00, 0x99, 0x88, 0x77};
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::string hex(const Bytes &b)
{
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char h[3];
    for (uint8_t x : b) {
        snprintf(h, sizeof(h), "%02x", x);
        s += h;
    }
    return s;
}

uint32_t le32(const Bytes &b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
}

uint16_t be16(const Bytes &b, size_t off)
{
    return (uint16_t)(b[off] << 8 | b[off + 1]);
}

TEST_F(RtlTest, ClassicFrameIntoEmptyRing)
{
    rx_on(RTL_RX_ACCEPT_MY_PHYS);
    wr(RTL_IMR, RTL_INT_RXOK, 2);
    Bytes f = eth_frame(kRtlMac, 60);
    EXPECT_EQ(offer(f), 60);
    // The ring holds a 4-byte header, 60 frame bytes and a 4-byte CRC, 68 in all.
    EXPECT_EQ(rd(RTL_CBR, 2), 68u);
    Bytes ring = mem_bytes(kRxRing, 72);
    // The length in the header's upper half counts the CRC but not the header: 60 + 4 = 64.
    EXPECT_EQ(le32(ring, 0), (64u << 16) | RTL_RXHDR_PHYSICAL | RTL_RXHDR_OK);
    EXPECT_EQ(Bytes(ring.begin() + 4, ring.begin() + 64), f);
    std::string want = python_eval("import zlib; print(zlib.crc32(bytes.fromhex(\"" + hex(f) +
                                   "\")))");
    EXPECT_EQ(std::to_string(le32(ring, 64)), want) << "the CRC is zlib's, little-endian";
    EXPECT_EQ(le32(ring, 68), 0u) << "nothing behind the frame";
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_RXOK);
    EXPECT_TRUE(intx());
    EXPECT_EQ(rd(RTL_CHIPCMD, 1) & RTL_CMD_RXBUFEMPTY, 0u);
    // CAPR is written 16 below the real read offset, so 52 sets the read pointer to 68. That
    // equals the write pointer, which means an empty ring.
    wr(RTL_CAPR, 68 - 16, 2);
    EXPECT_EQ(rd(RTL_CHIPCMD, 1) & RTL_CMD_RXBUFEMPTY, 1u);
}

TEST_F(RtlTest, NearFullRingDefersUntilCapr)
{
    rx_on(RTL_RX_ACCEPT_MY_PHYS);
    wr(RTL_CAPR, 64 - 16, 2); // RxBufPtr 64: 64 bytes free, a 60-byte frame needs 68
    Bytes f = eth_frame(kRtlMac, 60);
    EXPECT_FALSE(nic_nc()->info->can_receive(nic_nc())) << "less than 1514 bytes free";
    // With RxOverflow unmasked the adapter takes the offer and says so.
    wr(RTL_IMR, RTL_INT_RXOVERFLOW, 2);
    EXPECT_TRUE(nic_nc()->info->can_receive(nic_nc()));
    // A return of 0 makes the network core queue the frame instead of dropping it, so it can be
    // delivered again once there is room.
    EXPECT_EQ(offer(f), 0) << "the network core keeps the frame";
    EXPECT_TRUE(intx());
    EXPECT_EQ(rd(RTL_MPC, 4), 1u);
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_RXOVERFLOW);
    EXPECT_EQ(rd(RTL_CBR, 2), 0u);
    // 0xFFF0 + 16 wraps in 16 bits to 0, the position of the write pointer.
    wr(RTL_CAPR, 0xFFF0, 2); // RxBufPtr 0: empty
    EXPECT_EQ(rd(RTL_CBR, 2), 68u) << "the CAPR write delivered it";
    EXPECT_EQ(Bytes(mem_bytes(kRxRing + 4, 60)), f);
    wr(RTL_MPC, 0, 4);
    EXPECT_EQ(rd(RTL_MPC, 4), 0u);
}

TEST_F(RtlTest, RingWrapAndWrapMode)
{
    Bytes f = eth_frame(kRtlMac, 60);
    for (bool wrap : {false, true}) {
        SCOPED_TRACE(wrap);
        // Clears the largest ring and some bytes behind it, so the zero checks do not see data
        // from the previous round.
        Bytes zero(0x10100, 0);
        mem_write(kRxRing, zero.data(), zero.size());
        rx_on(RTL_RX_ACCEPT_MY_PHYS | (wrap ? (uint32_t)RTL_RX_WRAP : 0u));
        // The pointers are set after rx_on because its RCR write resets them. Equal pointers mean
        // an empty ring, here starting 32 bytes before the end of the 8192.
        r->RxBufAddr = r->RxBufPtr = 8192 - 32;
        EXPECT_EQ(offer(f), 60);
        // The frame takes 68 bytes from 8160 on and ends at 8228, which is 36 past the ring's end.
        // The write pointer wraps in both modes, even where the data did not.
        EXPECT_EQ(rd(RTL_CBR, 2), 36u);
        Bytes tail = mem_bytes(kRxRing + 8192 - 32, 32);
        // The last 32 bytes hold the header and 28 frame bytes, leaving 32 frame bytes and the CRC
        // to go elsewhere.
        EXPECT_EQ(Bytes(tail.begin() + 4, tail.end()), Bytes(f.begin(), f.begin() + 28));
        if (wrap) {
            // Past the ring's end, as the hardware does.
            EXPECT_EQ(mem_bytes(kRxRing + 8192, 32), Bytes(f.begin() + 28, f.end()));
            EXPECT_EQ(mem_bytes(kRxRing, 4), Bytes(4, 0));
        } else {
            EXPECT_EQ(mem_bytes(kRxRing, 32), Bytes(f.begin() + 28, f.end()));
            EXPECT_EQ(mem_bytes(kRxRing + 8192, 4), Bytes(4, 0));
        }
    }
}

TEST_F(RtlTest, FrameLargerThanTheRingIsMissed)
{
    rx_on(RTL_RX_ACCEPT_MY_PHYS | RTL_RX_WRAP);
    Bytes f = eth_frame(kRtlMac, 9000);
    // The full length is returned although nothing is stored: the frame can never fit in an
    // 8192-byte ring, so queueing it for a retry would block reception.
    EXPECT_EQ(offer(f), 9000);
    EXPECT_EQ(rd(RTL_MPC, 4), 1u);
    EXPECT_EQ(rd(RTL_CBR, 2), 0u);
    // Neither the ring's start nor the space behind its end may be touched, since wrap mode could
    // otherwise have let the frame run over.
    EXPECT_EQ(mem_bytes(kRxRing, 8), Bytes(8, 0));
    EXPECT_EQ(mem_bytes(kRxRing + 8192, 8), Bytes(8, 0));
}

TEST_F(RtlTest, AddressFilterAndMulticastHash)
{
    // The hash as the Linux drivers compute it: the top six bits of the
    // Ethernet CRC of the address, MSB-first over LSB-first bits.
    const char *groups[] = {"01005e000001", "333300000001", "0180c2000000", "01005e7ffffa"};
    std::vector<int> idx;
    for (const char *g : groups) {
        // The script contains no single quote, because python_eval puts it between single quotes
        // for the shell; line breaks pass through unchanged.
        std::string py = std::string("c = 0xffffffff\n"
                                     "for x in bytes.fromhex(\"") +
                         g +
                         "\"):\n"
                         "    for i in range(8):\n"
                         "        b = ((c >> 31) ^ (x >> i)) & 1\n"
                         "        c = (c << 1) & 0xffffffff\n"
                         "        c ^= 0x04c11db7 if b else 0\n"
                         "print(c >> 26)\n";
        idx.push_back(std::stoi(python_eval(py)));
    }
    // At least two groups must differ from the first in their hash bit, or the filter would have
    // no group to reject.
    ASSERT_NE(idx[0], idx[1]);
    ASSERT_NE(idx[0], idx[2]);
    rx_on(RTL_RX_ACCEPT_MY_PHYS | RTL_RX_ACCEPT_MULTICAST);
    // The upper three bits of the index pick the MAR byte and the lower three the bit in it; index
    // 13 would be bit 5 of MAR1.
    wr(RTL_MAR0 + (idx[0] >> 3), 1u << (idx[0] & 7), 1);
    uint32_t expect_cbr = 0;
    auto try_frame = [&](const Bytes &f, bool accepted, uint32_t hdr_bit) {
        uint32_t before = rd(RTL_CBR, 2);
        // The full length comes back for rejected frames as well: the adapter consumes them, and
        // the write pointer shows whether they were stored.
        EXPECT_EQ(offer(f), (ssize_t)f.size());
        if (accepted) {
            // The mask 0xE001 keeps the three address-type bits and the OK bit, so a header with a
            // wrong or additional type bit fails.
            EXPECT_EQ(le32(mem_bytes(kRxRing + before, 4), 0) & 0xE001, hdr_bit | RTL_RXHDR_OK);
            // The frames offered here are 60 bytes long and so take 68 in the ring. expect_cbr
            // stays as it is for a rejected frame.
            expect_cbr = before + 68;
        }
        EXPECT_EQ(rd(RTL_CBR, 2), expect_cbr);
    };
    uint8_t g[6];
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(groups[i]);
        for (int k = 0; k < 6; k++) {
            g[k] = (uint8_t)std::stoi(std::string(groups[i] + 2 * k, 2), nullptr, 16);
        }
        // Acceptance goes by the hash index, not the address, so a group that happens to share the
        // first one's bit is expected to pass too.
        try_frame(eth_frame(g, 60), idx[i] == idx[0], RTL_RXHDR_MULTICAST);
    }
    try_frame(eth_frame(kRtlMac, 60), true, RTL_RXHDR_PHYSICAL);
    try_frame(eth_frame(kOther, 60), false, 0);
    // A broadcast address has the group bit set, yet accepting multicast does not admit it; it has
    // its own RCR bit.
    try_frame(eth_frame(kBcast, 60), false, 0);
    wr(RTL_RCR, RTL_RX_ACCEPT_MY_PHYS | RTL_RX_ACCEPT_BROADCAST, 4); // ring pointers reset
    expect_cbr = 0;
    try_frame(eth_frame(kBcast, 60), true, RTL_RXHDR_BROADCAST);
    EXPECT_EQ(r->tally_counters.RxOkBrd, 1u);
    EXPECT_EQ(r->tally_counters.RxOkPhy, 1u);
    // The exact number depends on whether the last group shares the enabled hash bit, hence a
    // lower bound here and for the rejects.
    EXPECT_GE(r->tally_counters.RxOkMul, 1u);
    EXPECT_GE(r->tally_counters.RxERR, 3u);
    wr(RTL_RCR, RTL_RX_ACCEPT_ALL_PHYS, 4);
    expect_cbr = 0;
    // A unicast frame for another station is stored with none of the address-type bits set.
    try_frame(eth_frame(kOther, 60), true, 0);
}

TEST_F(RtlTest, RuntsShorterThanAnAddressAreRejected)
{
    rx_on(RTL_RX_ACCEPT_ALL_PHYS);
    // What the adapter does with a runt handed to it unpadded.
    nic_nc()->do_not_pad = true;
    // One and five bytes do not hold a complete destination address, so there is nothing to filter
    // on. They count as receive errors and use no ring space.
    for (size_t n : {1, 5}) {
        SCOPED_TRACE(n);
        Bytes f(kRtlMac, kRtlMac + n);
        EXPECT_EQ(offer(f), (ssize_t)n);
        EXPECT_EQ(rd(RTL_CBR, 2), 0u);
    }
    EXPECT_EQ(r->tally_counters.RxERR, 2u);
    EXPECT_EQ(offer(Bytes(kRtlMac, kRtlMac + 6)), 6);
    // Header, frame and CRC make 4 + 6 + 4 = 14 bytes, and the write pointer is rounded up to a
    // multiple of four.
    EXPECT_EQ(rd(RTL_CBR, 2), 16u) << "six bytes are a frame";
    // Through the network core a short frame arrives padded to 60 bytes
    // (header, frame and check: 68 bytes of the ring).
    nic_nc()->do_not_pad = false;
    // The sender is told its own length, 5, although the adapter receives the padded frame.
    EXPECT_EQ(offer(Bytes(kRtlMac, kRtlMac + 5)), 5);
    EXPECT_EQ(rd(RTL_CBR, 2), 16u + 68u);
    EXPECT_EQ(r->tally_counters.RxERR, 2u);
}

TEST_F(RtlTest, ClassicTransmitUsesTheCurrentSlot)
{
    Bytes a = eth_frame(kOther, 64), b = eth_frame(kOther, 100);
    a[20] = 0xAA;
    mem_write(kTxData, a.data(), a.size());
    mem_write(kTxData + 0x1000, b.data(), b.size());
    wr(RTL_CHIPCMD, RTL_CMD_TXENB, 1);
    // Slot addresses are 4 bytes apart, so offset 8 is slot 2. Slot 1 gets no address because it
    // is not to be sent.
    wr(RTL_TSAD0, kTxData, 4);
    wr(RTL_TSAD0 + 8, kTxData + 0x1000, 4);
    // Set in the device directly, since writing TSD0 would start the transmission at once and
    // leave nothing for the later write to trigger.
    r->TxStatus[0] = 64; // the guest gave slot 0 to the adapter before
    wr(RTL_TSD0 + 8, 100, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], a) << "TSD2 sends slot 0, the current one";
    EXPECT_EQ(rd(RTL_TSD0, 4), 64u | RTL_TX_HOSTOWNS | RTL_TX_STATOK);
    EXPECT_EQ(r->currTxDesc, 1u);
    // The low four bits show HostOwns by slot and bits 12-15 the successful sends. Slot 0 adds bit
    // 12 and slot 2 has bit 2 clear, which gives 0x100B.
    EXPECT_EQ(rd(RTL_TSAD, 2), 0x100Fu & ~0x4u) << "slot 0 done, slot 2 waiting";
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_TXOK);
    // The write mask keeps the top bits out; here it leaves HostOwns set,
    // so the current slot (1) is not sent.
    wr(RTL_TSD0 + 4, 0xFFFFFFFF, 4);
    EXPECT_EQ(rd(RTL_TSD0 + 4, 4), 0x003F3FFFu);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(RtlTest, ClassicLoopback)
{
    rx_on(RTL_RX_ACCEPT_MY_PHYS);
    // Sets both loopback bits. This has to follow rx_on, because TCR accepts writes only while the
    // transmitter is enabled.
    wr(RTL_TCR, 3u << 17, 4);
    Bytes f = eth_frame(kRtlMac, 60);
    mem_write(kTxData, f.data(), f.size());
    wr(RTL_TSAD0, kTxData, 4);
    wr(RTL_TSD0, 60, 4);
    // The frame comes back through the adapter's own receiver, filter included, and the peer sees
    // nothing.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rd(RTL_CBR, 2), 68u);
    EXPECT_EQ(mem_bytes(kRxRing + 4, 60), f);
}

// ---- C+ mode ----

TEST_F(RtlTest, CPlusPollProcessesAtMost64Descriptors)
{
    // A ring the adapter can read but not write back: its descriptors stay
    // owned, so only the limit ends a poll.
    static MemoryRegion *rom;
    static constexpr hwaddr kRom = 0x400000;
    // The region is created once and stays mapped in system memory for the life of the process, so
    // another run of this test must not add it again.
    if (!rom) {
        rom = g_new0(MemoryRegion, 1);
        memory_region_init_ram(rom, nullptr, "rtl-ring-rom", 0x1000, &error_abort);
        memory_region_set_readonly(rom, true);
        memory_region_add_subregion(get_system_memory(), kRom, rom);
    }
    // The read-only flag stops the adapter's writes, while the test fills the ring through the
    // host pointer.
    uint32_t *d = static_cast<uint32_t *>(memory_region_get_ram_ptr(rom));
    Bytes f = eth_frame(kOther, 60);
    mem_write(kTxData, f.data(), f.size());
    // Seventy descriptors are more than one poll may take, and the end-of-ring mark sits on the
    // last, so the first 64 end without meeting it.
    for (int i = 0; i < 70; i++) {
        d[4 * i] = RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | 60 | (i == 69 ? (uint32_t)RTL_CP_EOR : 0u);
        d[4 * i + 1] = 0;
        d[4 * i + 2] = kTxData;
        d[4 * i + 3] = 0;
    }
    cplus_on();
    // Replaces the ring address that cplus_on has just set.
    wr(RTL_TSAD0, (uint32_t)kRom, 4);
    wr(RTL_IMR, RTL_INT_TXOK, 2);
    wr(RTL_TPPOLL, 0x40, 1);
    EXPECT_EQ(sent.size(), 64u);
    EXPECT_EQ(r->currCPlusTxDesc, 0u) << "the index wraps at 64";
    EXPECT_EQ(rd(RTL_ISR, 2), RTL_INT_TXOK);
    EXPECT_EQ(r->tally_counters.TxOk, 64u);
    wr(RTL_ISR, 0xFFFF, 2);
    wr(RTL_TPPOLL, 0x80, 1);
    EXPECT_EQ(sent.size(), 64u) << "the high-priority queue does nothing";
    wr(RTL_TPPOLL, 0x40, 1);
    // The descriptors are still owned and the index is back at 0, so a second poll sends the same
    // 64 again.
    EXPECT_EQ(sent.size(), 128u);
}

TEST_F(RtlTest, CPlusFrameOverThreeDescriptors)
{
    Bytes f = eth_frame(kOther, 1000);
    mem_write(kTxData, f.data(), 300);
    mem_write(kTxData + 0x1000, f.data() + 300, 500);
    mem_write(kTxData + 0x2000, f.data() + 800, 200);
    cplus_on();
    // The two status bits are set beforehand so that the check below can see the adapter clear
    // them.
    tx_desc(0, RTL_CP_OWN | RTL_CP_FS | 300 | RTL_CP_TX_UNF | RTL_CP_TX_EXC, 0, kTxData);
    tx_desc(1, RTL_CP_OWN | 500, 0, kTxData + 0x1000);
    tx_desc(2, RTL_CP_OWN | RTL_CP_LS | RTL_CP_EOR | 200, 0, kTxData + 0x2000);
    // An owned descriptor behind the end of the ring: an adapter that ignored EOR would send a
    // second frame from it.
    tx_desc(3, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | 60, 0, kTxData);
    wr(RTL_TPPOLL, 0x40, 1);
    ASSERT_EQ(sent.size(), 1u) << "EOR on the third wraps to the first, now not owned";
    EXPECT_EQ(sent[0], f);
    EXPECT_EQ(mem32(kTxRing), (uint32_t)(RTL_CP_FS | 300)) << "OWN and the status bits cleared";
    EXPECT_EQ(mem32(kTxRing + 32), (uint32_t)(RTL_CP_LS | RTL_CP_EOR | 200));
    EXPECT_EQ(r->currCPlusTxDesc, 0u);
}

// An Ethernet, IPv4 and TCP frame: 54 header bytes and DATA payload bytes.
Bytes tcp_frame(size_t data, uint8_t flags = 0x19)
{
    Bytes f = eth_frame(kOther, 54 + data);
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    ip[1] = 0;
    // The IP total length covers both 20-byte headers and the data, but not the 14 Ethernet bytes:
    // 300 data bytes give 340.
    ip[2] = (uint8_t)((20 + 20 + data) >> 8);
    ip[3] = (uint8_t)(20 + 20 + data);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[6] = 0x40;
    ip[7] = 0;
    ip[8] = 64;
    ip[9] = 6;
    // The IP checksum is left at 0, as is the TCP one below, so a valid sum in a sent frame was
    // put there by the adapter.
    ip[10] = ip[11] = 0;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(ip + 12, addrs, 8);
    uint8_t *tcp = ip + 20;
    tcp[0] = 0x30;
    tcp[1] = 0x39;
    tcp[2] = 0x1F;
    tcp[3] = 0x90;
    // The sequence number is chosen close to a 16-bit limit: 0xFF00 + 1000 = 0x102E8, so the
    // second segment shows whether the carry reaches the upper half.
    tcp[4] = 0x00;
    tcp[5] = 0x00;
    tcp[6] = 0xFF;
    tcp[7] = 0x00; // sequence 0x0000FF00
    memset(tcp + 8, 0, 4);
    // A data offset of 5 words is 20 bytes, a TCP header without options.
    tcp[12] = 0x50;
    tcp[13] = flags;
    tcp[14] = 0x20;
    tcp[15] = 0x00;
    memset(tcp + 16, 0, 4);
    return f;
}

TEST_F(RtlTest, CPlusLargeSend)
{
    Bytes f = tcp_frame(2500);
    mem_write(kTxData, f.data(), f.size());
    cplus_on();
    // The segment size sits above bit 16 and the length of the whole frame, headers included, in
    // the low bits.
    tx_desc(0, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | RTL_CP_EOR | RTL_CP_TX_LGSEN | (1000u << 16) |
                   (uint32_t)f.size(),
            0, kTxData);
    wr(RTL_TPPOLL, 0x40, 1);
    // 2500 payload bytes split into 1000, 1000 and 500, and each segment gets its own copy of the
    // 54 header bytes.
    ASSERT_EQ(sent.size(), 3u);
    size_t lens[] = {1000, 1000, 500};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Bytes &s = sent[i];
        ASSERT_EQ(s.size(), 54 + lens[i]);
        EXPECT_EQ(be16(s, 16), 40 + lens[i]) << "IP total length";
        EXPECT_EQ(be16(s, 18), 0x1234 + i) << "IP identification";
        EXPECT_EQ((uint32_t)be16(s, 38) << 16 | be16(s, 40), 0xFF00u + 1000u * i) << "sequence";
        // 0x19 is FIN, PSH and ACK. The earlier segments keep just ACK, because more data follows
        // them.
        EXPECT_EQ(s[47], i == 2 ? 0x19 : 0x10) << "PSH and FIN only on the last";
        EXPECT_EQ(Bytes(s.begin() + 54, s.end()),
                  Bytes(f.begin() + 54 + 1000 * i, f.begin() + 54 + 1000 * i + lens[i]));
    }
    EXPECT_EQ(scapy_checksums_valid(sent), std::vector<bool>(3, true));
    // The counter goes by the guest's frame, not by the three segments sent for it.
    EXPECT_EQ(r->tally_counters.TxOk, 1u);
}

TEST_F(RtlTest, CPlusChecksumOffload)
{
    Bytes f = tcp_frame(300);
    mem_write(kTxData, f.data(), f.size());
    cplus_on();
    tx_desc(0, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | RTL_CP_TX_IPCS | RTL_CP_TX_TCPCS |
                   (uint32_t)f.size(),
            0, kTxData);
    // A UDP datagram of 100 bytes behind it.
    Bytes u = tcp_frame(300);
    // Turns the copy into UDP. The IP total length 128 is 20 + 108, and the UDP length 108 is 8 +
    // 100.
    u[23] = 17;
    u[16] = 0;
    u[17] = 128;
    u[38] = 0;
    u[39] = 108;
    // The buffer keeps its 354 bytes although the datagram ends at 14 + 128 = 142, so the sum must
    // stop at the IP length. The UDP checksum field still holds 0xFF00 from the TCP sequence
    // number, which must not enter the sum.
    mem_write(kTxData + 0x1000, u.data(), u.size());
    tx_desc(1, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | RTL_CP_EOR | RTL_CP_TX_IPCS | RTL_CP_TX_UDPCS |
                   (uint32_t)u.size(),
            0, kTxData + 0x1000);
    wr(RTL_TPPOLL, 0x40, 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(scapy_checksums_valid(sent), std::vector<bool>(2, true));
}

TEST_F(RtlTest, CPlusMalformedHeadersAreSentAsAssembled)
{
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
        uint32_t flags;
    };
    // A segment size of 100 is far below the 1000 payload bytes, so a large send that went ahead
    // would give several frames and fail the count.
    const uint32_t lso = RTL_CP_TX_LGSEN | (100u << 16);
    const uint32_t sums = RTL_CP_TX_IPCS | RTL_CP_TX_TCPCS;
    // Each case alters a good TCP frame so that one requested offload cannot be done. The offsets
    // count from the Ethernet header: 14 is version and IHL, 16-17 the total length, 23 the
    // protocol and 46 the TCP data offset.
    Case cases[] = {
        {"IHL 4", [](Bytes &f) { f[14] = 0x44; }, sums},
        {"IHL 15 past the frame", [](Bytes &f) { f[14] = 0x4F; f.resize(60); }, sums},
        {"IP version 6", [](Bytes &f) { f[14] = 0x65; }, sums},
        {"ethertype IPv6", [](Bytes &f) { f[12] = 0x86; f[13] = 0xDD; }, sums},
        {"shorter than 34 bytes", [](Bytes &f) { f.resize(33); }, sums},
        {"total length past the frame", [](Bytes &f) { f[16] = 0x10; }, sums},
        {"total length below the header", [](Bytes &f) { f[16] = 0; f[17] = 19; }, sums},
        {"large send, data offset 4", [](Bytes &f) { f[46] = 0x40; }, lso},
        {"large send, data offset past the payload", [](Bytes &f) { f[46] = 0xF0;
             // The offset of 15 words asks for 60 bytes, while a total length of 50 leaves 30
             // behind the IP header. The frame is cut to 14 + 50 = 64 bytes, so the IP length
             // itself stays valid.
             f[16] = 0; f[17] = 50; f.resize(64); }, lso},
        {"large send, MSS 0", [](Bytes &) {}, RTL_CP_TX_LGSEN},
        {"large send, UDP", [](Bytes &f) { f[23] = 17; }, lso},
        {"large send, 19 bytes after IP", [](Bytes &f) { f[16] = 0; f[17] = 39; }, lso},
        {"TCP checksum, 19 bytes after IP", [](Bytes &f) { f[16] = 0; f[17] = 39; },
         RTL_CP_TX_TCPCS},
        {"UDP checksum, 7 bytes after IP", [](Bytes &f) { f[23] = 17; f[16] = 0; f[17] = 27; },
         RTL_CP_TX_UDPCS},
    };
    cplus_on();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = tcp_frame(1000);
        c.spoil(f);
        sent.clear();
        mem_write(kTxData, f.data(), f.size());
        // EOR on the single descriptor brings the index back to 0, so every round can use the same
        // slot.
        tx_desc(0, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | RTL_CP_EOR | c.flags | (uint32_t)f.size(), 0,
                kTxData);
        wr(RTL_TPPOLL, 0x40, 1);
        ASSERT_EQ(sent.size(), 1u);
        // The whole frame is compared, so a checksum or length field changed before the adapter
        // gave up would be noticed.
        EXPECT_EQ(sent[0], f);
    }
}

TEST_F(RtlTest, CPlusTagInsertion)
{
    Bytes f = eth_frame(kOther, 60);
    mem_write(kTxData, f.data(), f.size());
    cplus_on();
    // The descriptor holds the tag with its bytes swapped: 0x6400 goes out as 00 64, which is VLAN
    // 100.
    tx_desc(0, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | 60, RTL_CP_TX_TAGC | 0x6400, kTxData);
    tx_desc(1, RTL_CP_OWN | RTL_CP_FS | RTL_CP_LS | RTL_CP_EOR | 10, RTL_CP_TX_TAGC | 0x6400,
            kTxData);
    wr(RTL_TPPOLL, 0x40, 1);
    ASSERT_EQ(sent.size(), 2u);
    // The tag goes behind the two 6-byte addresses and before the original type field. The 10-byte
    // frame has no such place and leaves unchanged.
    Bytes want(f.begin(), f.begin() + 12);
    for (uint8_t b : {0x81, 0x00, 0x00, 0x64}) {
        want.push_back(b);
    }
    want.insert(want.end(), f.begin() + 12, f.end());
    EXPECT_EQ(sent[0], want);
    EXPECT_EQ(sent[1], Bytes(f.begin(), f.begin() + 10)) << "too short for a tag";
}

TEST_F(RtlTest, CPlusReceiveWithTagStripped)
{
    // RCR is written directly instead of through rx_on, since C+ reception uses descriptors and
    // needs no classic ring.
    wr(RTL_RCR, RTL_RX_ACCEPT_MY_PHYS, 4);
    cplus_on(RTL_CPCR_RXVLAN);
    rx_desc(0, RTL_CP_OWN | 2048, kRxBufs);
    rx_desc(1, RTL_CP_OWN | RTL_CP_EOR | 2048, kRxBufs + 0x1000);
    Bytes f = eth_frame(kRtlMac, 100, 0x8100);
    // Behind the 0x8100 type come the tag 0x0064 and the inner type 0x0800.
    f[14] = 0x00;
    f[15] = 0x64;
    f[16] = 0x08;
    f[17] = 0x00;
    EXPECT_EQ(offer(f), 100);
    Bytes want(f.begin(), f.begin() + 12);
    // Bytes 12-15, the tag type and the tag, are missing from the buffer, so 96 of the 100 bytes
    // arrive.
    want.insert(want.end(), f.begin() + 16, f.end());
    EXPECT_EQ(mem_bytes(kRxBufs, 96), want);
    std::string crc = python_eval("import zlib; print(zlib.crc32(bytes.fromhex(\"" + hex(f) +
                                  "\")))");
    EXPECT_EQ(std::to_string(mem32(kRxBufs + 96)), crc) << "over the frame as received";
    // The reported size is the stripped frame plus its CRC, 96 + 4 = 100, and it replaces the
    // buffer size the guest had put there. OWN is clear, which hands the descriptor back.
    EXPECT_EQ(mem32(kRxDescs), (uint32_t)(RTL_CP_FS | RTL_CP_LS | RTL_CP_RX_PAM | 100));
    // The removed tag is reported in the second word, byte-swapped as on transmission, with TAVA
    // to mark it as present.
    EXPECT_EQ(mem32(kRxDescs + 4), (uint32_t)(RTL_CP_RX_TAVA | 0x6400));
    EXPECT_EQ(r->currCPlusRxDesc, 1u);
    // Untagged, into the EOR descriptor: whole, TAVA clear, back to 0.
    Bytes g = eth_frame(kBcast, 60);
    // This write resets the classic ring pointers but must leave the C+ index at 1, since the next
    // frame is expected in the second descriptor.
    wr(RTL_RCR, RTL_RX_ACCEPT_BROADCAST, 4);
    EXPECT_EQ(offer(g), 60);
    EXPECT_EQ(mem_bytes(kRxBufs + 0x1000, 60), g);
    // The guest's EOR bit survives the status write; the size is 60 + 4 = 64.
    EXPECT_EQ(mem32(kRxDescs + 16),
              (uint32_t)(RTL_CP_EOR | RTL_CP_FS | RTL_CP_LS | RTL_CP_RX_BAR | 64));
    EXPECT_EQ(mem32(kRxDescs + 20) & RTL_CP_RX_TAVA, 0u);
    EXPECT_EQ(r->currCPlusRxDesc, 0u);
    EXPECT_EQ(r->tally_counters.RxOk, 2u);
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_RXOK);
}

TEST_F(RtlTest, CPlusReceiveFailures)
{
    wr(RTL_RCR, RTL_RX_ACCEPT_MY_PHYS, 4);
    cplus_on();
    Bytes f = eth_frame(kRtlMac, 100);
    struct {
        const char *what;
        // The frame and its CRC need 104 bytes, so a buffer of 103 is one byte short.
        uint32_t dw0;
    } rows[] = {{"not owned", 2048}, {"frame and CRC do not fit", RTL_CP_OWN | 103}};
    uint32_t n = 0;
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        rx_desc(0, row.dw0 | RTL_CP_EOR, kRxBufs);
        // A frame that finds no usable descriptor is consumed and counted as missed, not queued,
        // so the full length is returned.
        EXPECT_EQ(offer(f), 100);
        n++;
        EXPECT_EQ(rd(RTL_MPC, 4), n);
        EXPECT_EQ(r->tally_counters.MissPkt, n);
        EXPECT_EQ(r->tally_counters.RxERR, n);
        EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_RXOVERFLOW);
        EXPECT_EQ(mem_bytes(kRxBufs, 4), Bytes(4, 0));
    }
    // A failed frame must not move the index, so the repaired descriptor 0 takes the next one.
    rx_desc(0, RTL_CP_OWN | RTL_CP_EOR | 104, kRxBufs);
    EXPECT_EQ(offer(f), 100);
    EXPECT_EQ(mem_bytes(kRxBufs, 100), f) << "exactly enough room";
    // Without a ring address the frame is dropped.
    wr(RTL_RDSAR_LO, 0, 4);
    EXPECT_EQ(offer(f), 100);
    // The count stays at the one frame that was stored; the dropped frame adds nothing.
    EXPECT_EQ(r->tally_counters.RxOk, 1u);
}

TEST_F(RtlTest, TallyDump)
{
    cplus_on();
    RTL8139TallyCounters &t = r->tally_counters;
    // Different byte values in each counter reveal a swapped field, a wrong width or a wrong byte
    // order in the dump.
    t.TxOk = 0x0102030405060708;
    t.RxOk = 0x1112131415161718;
    t.RxERR = 0x21222324;
    t.MissPkt = 0x3132;
    t.RxOkPhy = 0x4142434445464748;
    t.RxOkBrd = 0x5152535455565758;
    t.RxOkMul = 0x61626364;
    // In C+ mode the first two TSD registers give the dump address. The upper half is written
    // first, because the write to the lower half starts the dump.
    wr(RTL_TSD0 + 4, 0, 4);
    wr(RTL_TSD0, kTally | 0x37, 4); // low bits but bit 3: no dump
    EXPECT_EQ(mem_bytes(kTally, 4), Bytes(4, 0)) << "bit 3 clear: no dump";
    wr(RTL_TSD0, kTally | 0x08, 4);
    EXPECT_EQ(rd(RTL_TSD0, 4), kTally) << "bit 3 clears when the dump is done";
    // The counters lie little-endian in 64 bytes: TxOk at 0, RxOk at 8, RxERR at 24, MissPkt at
    // 28, RxOkPhy at 40, RxOkBrd at 48 and RxOkMul at 56. Counters the test did not set must
    // appear as zeros.
    Bytes want = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14,
                  0x13, 0x12, 0x11, 0,    0,    0,    0,    0,    0,    0,    0,    0x24, 0x23,
                  0x22, 0x21, 0x32, 0x31, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                  0x48, 0x47, 0x46, 0x45, 0x44, 0x43, 0x42, 0x41, 0x58, 0x57, 0x56, 0x55, 0x54,
                  0x53, 0x52, 0x51, 0x64, 0x63, 0x62, 0x61, 0,    0,    0,    0};
    EXPECT_EQ(mem_bytes(kTally, 64), want);
}

} // namespace
