// The e1000 transmit ring: descriptors from TDH to TDT, write-back,
// context descriptors with checksum insertion and TCP segmentation (the
// segments' checksums checked by scapy), VLAN insertion, loopback, and
// guest-written offsets that point outside the frame.
#include "e1000-fixture.h"
#include "scapy-check.h"
#include "test-util.h"

#include <cstdio>
#include <fstream>

namespace
{

const uint8_t kPeerMac[6] = {0x52, 0x54, 0x00, 0x12, 0x35, 0x02};

uint16_t be16(const Bytes &b, size_t off)
{
    return (uint16_t)(b[off] << 8 | b[off + 1]);
}
uint32_t be32(const Bytes &b, size_t off)
{
    return (uint32_t)be16(b, off) << 16 | be16(b, off + 2);
}

// An Ethernet + IPv4 + TCP packet with PAYLOAD bytes, the way the Linux
// driver hands it over for segmentation: IP total length and checksum 0,
// the TCP checksum field holding the pseudo-header sum without the length.
Bytes tso_packet(size_t payload, uint8_t flags)
{
    Bytes f(54 + payload);
    memcpy(f.data(), kPeerMac, 6);
    memcpy(f.data() + 6, kMac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t *ip = f.data() + 14;
    ip[0] = 0x45;
    ip[4] = 0x12; // id 0x1234
    ip[5] = 0x34;
    ip[6] = 0x40; // DF
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(ip + 12, addrs, 8);
    uint8_t *tcp = f.data() + 34;
    tcp[0] = 0x9c; // port 40000
    tcp[1] = 0x40;
    tcp[2] = 0x13; // port 5001
    tcp[3] = 0x89;
    tcp[4] = 0x01; // seq 0x01000000
    tcp[12] = 0x50;
    tcp[13] = flags;
    tcp[14] = 0xff;
    tcp[15] = 0xff;
    uint32_t sum = 6;
    for (int i = 0; i < 8; i += 2) {
        sum += (uint32_t)(addrs[i] << 8 | addrs[i + 1]);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    tcp[16] = (uint8_t)(sum >> 8);
    tcp[17] = (uint8_t)sum;
    for (size_t i = 0; i < payload; i++) {
        f[54 + i] = (uint8_t)(i * 13 + 1);
    }
    return f;
}

constexpr uint32_t kData = E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D;
constexpr uint32_t kCsumPopts = (E1000_TXD_POPTS_IXSM | E1000_TXD_POPTS_TXSM) << 8;

class E1000TxTest : public E1000Test
{
  protected:
    // Queues the TSO packet's context and data descriptors from slot
    // FIRST; the data split in descriptors of at most CHUNK bytes.
    uint32_t queue_tso(uint32_t first, const Bytes &pkt, size_t chunk)
    {
        mem_write(kTxData, pkt.data(), pkt.size());
        tx_context(first, 14, 24, 33, 34, 50, 0,
                   E1000_TXD_CMD_TSE | E1000_TXD_CMD_IP | E1000_TXD_CMD_TCP |
                       (uint32_t)(pkt.size() - 54),
                   54, 1460);
        uint32_t i = first + 1;
        for (size_t off = 0; off < pkt.size(); off += chunk, i++) {
            size_t n = std::min(chunk, pkt.size() - off);
            bool last = off + n == pkt.size();
            tx_desc(i, kTxData + off,
                    (uint32_t)n | kData | E1000_TXD_CMD_TSE |
                        (last ? E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS : 0),
                    kCsumPopts);
        }
        return i;
    }
};

TEST_F(E1000TxTest, EmptyRingRaisesTxqe)
{
    make();
    tx_ring(16);
    wr(IMS << 2, E1000_ICR_TXQE);
    wr(TDT << 2, 0); // TDT = TDH
    EXPECT_EQ(rd(ICR << 2), E1000_ICR_TXQE);
    EXPECT_TRUE(sent.empty());
    // Disabled: nothing happens at all.
    wr(TCTL << 2, 0);
    rd(ICR << 2);
    wr(TDT << 2, 0);
    EXPECT_EQ(rd(ICR << 2), 0u);
}

TEST_F(E1000TxTest, LegacyDescriptorsWriteBackOnlyWithRs)
{
    make();
    tx_ring(8);
    Bytes f = eth_frame(kPeerMac, 100);
    mem_write(kTxData, f.data(), f.size());
    // Two halves of one frame, the second with RS; then a frame with RPS.
    tx_desc(0, kTxData, 40, 0x0000ff00);
    tx_desc(1, kTxData + 40, 60 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS, 0xabcd0000);
    tx_desc(2, kTxData, 100 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RPS);
    tx_desc(3, kTxData, 100 | E1000_TXD_CMD_EOP);
    wr(TDT << 2, 0x10003); // masked to 3
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], f);
    EXPECT_EQ(mem_bytes(kTxRing + 12, 4), (Bytes{0, 0xff, 0, 0})) << "no write-back without RS";
    EXPECT_EQ(mem_bytes(kTxRing + 16 + 12, 4), (Bytes{1, 0, 0xcd, 0xab}));
    EXPECT_EQ(mem_bytes(kTxRing + 32 + 12, 4), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(rd(TDH << 2), 3u);
    EXPECT_EQ(rd(TDT << 2), 3u);
    EXPECT_EQ(e->mac_reg[TPT], 2u);
    EXPECT_EQ(e->mac_reg[GPTC], 2u);
    EXPECT_EQ(e->mac_reg[TOTL], 208u);
    EXPECT_EQ(e->mac_reg[PTC127], 2u);
    // The ring wraps at TDLEN.
    wr(TDT << 2, 1);
    EXPECT_EQ(rd(TDH << 2), 1u);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(E1000TxTest, BuffersAcrossPagesPastRamAndInAMapThatChanged)
{
    // Frame bytes come from guest memory as the address space has it at
    // the time: across a page boundary as written; running past the end of
    // RAM the read fails as a whole (zeros, a guest error); from RAM mapped
    // later, its bytes; and once that RAM is unmapped again, zeros, never
    // the bytes it held.
    make();
    tx_ring(8);
    Bytes f = eth_frame(kPeerMac, 200);
    const Bytes zeros(200, 0);
    const uint64_t across = kTxData + 0x1000 - 100;
    mem_write(across, f.data(), f.size());
    tx_desc(0, across, 200 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS);
    const uint64_t past = kRam + kRamSize - 100;
    mem_write(past, f.data(), 100);
    tx_desc(1, past, 200 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS);
    wr(TDT << 2, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], f);
    EXPECT_EQ(sent[1], zeros);

    const hwaddr later = 0x08000000;
    MemoryRegion *extra = add_ram(later, 0x10000, "e1000-later-ram");
    mem_write(later, f.data(), f.size());
    tx_desc(2, later, 200 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS);
    tx_desc(3, kTxData + 0x1000 - 100, 200 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS);
    wr(TDT << 2, 4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], f);
    EXPECT_EQ(sent[3], f);
    memory_region_del_subregion(get_system_memory(), extra);
    tx_desc(4, later, 200 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS);
    wr(TDT << 2, 5);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4], zeros) << "the unmapped RAM's bytes";
    // The descriptor write-back went to the ring each time.
    EXPECT_EQ(mem_bytes(kTxRing + 4 * 16 + 12, 1), Bytes{1});
}

TEST_F(E1000TxTest, SegmentationOfA4000BytePayload)
{
    make();
    tx_ring(16);
    Bytes pkt = tso_packet(4000, 0x19); // FIN, PSH, ACK
    uint32_t end = queue_tso(0, pkt, 1500);
    wr(TDT << 2, end);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 1514u);
    EXPECT_EQ(sent[1].size(), 1514u);
    EXPECT_EQ(sent[2].size(), 1134u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Bytes &s = sent[i];
        EXPECT_EQ(be16(s, 16), s.size() - 14) << "IP total length";
        EXPECT_EQ(be16(s, 18), 0x1234 + i) << "IP id";
        EXPECT_EQ(be32(s, 38), 0x01000000u + 1460 * i) << "sequence";
        EXPECT_EQ(s[47], i < 2 ? 0x10 : 0x19) << "PSH and FIN only in the last";
        // The payload continues where the previous segment ended.
        EXPECT_TRUE(std::equal(s.begin() + 54, s.end(), pkt.begin() + 54 + 1460 * i));
    }
    EXPECT_EQ(e->mac_reg[TSCTC], 1u);
    std::vector<bool> valid = scapy_checksums_valid(sent);
    EXPECT_EQ(valid, std::vector<bool>(3, true));
    // The same packet in descriptors of 7 bytes, and in one of 4054.
    for (size_t chunk : {(size_t)7, (size_t)4054}) {
        SCOPED_TRACE(chunk);
        std::vector<Bytes> first = sent;
        sent.clear();
        tx_ring(1024);
        end = queue_tso(0, pkt, chunk);
        wr(TDT << 2, end);
        EXPECT_EQ(sent, first);
    }
}

TEST_F(E1000TxTest, ChecksumOffloadWithoutSegmentation)
{
    make();
    tx_ring(16);
    // A UDP datagram: IP checksum over 14..33, UDP over 34.. with the
    // pseudo-header sum already in its checksum field.
    Bytes f = tso_packet(40, 0);
    f[23] = 17; // UDP
    f.resize(14 + 20 + 8 + 40);
    f[16] = 0;
    f[17] = (uint8_t)(f.size() - 14);
    f[38] = 0;
    f[39] = 48; // UDP length
    uint32_t sum = 17 + 48 + 0x0a00 + 0x020f + 0x0a00 + 0x0202;
    f[40] = (uint8_t)(sum >> 8);
    f[41] = (uint8_t)sum;
    mem_write(kTxData, f.data(), f.size());
    tx_context(0, 14, 24, 33, 34, 40, 0, 0, 0, 0);
    tx_desc(1, kTxData, (uint32_t)f.size() | kData | E1000_TXD_CMD_EOP, kCsumPopts);
    wr(TDT << 2, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(scapy_checksums_valid(sent), std::vector<bool>{true});
    // A sum that folds to 0 is stored as 0xFFFF.
    Bytes z(60, 0);
    z[40] = 0xff;
    z[41] = 0xff;
    mem_write(kTxData, z.data(), z.size());
    tx_context(2, 0, 0, 0, 40, 44, 0, 0, 0, 0);
    tx_desc(3, kTxData, 60 | kData | E1000_TXD_CMD_EOP, E1000_TXD_POPTS_TXSM << 8);
    wr(TDT << 2, 4);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(be16(sent[1], 44), 0xffffu);
    // POPTS of a later data descriptor of the same frame do not count.
    tx_context(4, 14, 24, 33, 34, 40, 0, 0, 0, 0);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(5, kTxData, 20 | kData, 0);
    tx_desc(6, kTxData + 20, (uint32_t)(f.size() - 20) | kData | E1000_TXD_CMD_EOP, kCsumPopts);
    wr(TDT << 2, 7);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], f);
}

TEST_F(E1000TxTest, VlanTagInsertedAfterTheSourceAddress)
{
    make();
    tx_ring(16);
    wr(CTRL << 2, rd(CTRL << 2) | E1000_CTRL_VME);
    Bytes f = eth_frame(kPeerMac, 64);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(0, kTxData, 64 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_VLE, 0x0123u << 16);
    // Without VME the tag is not inserted.
    tx_desc(1, kTxData, 64 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_VLE, 0x0123u << 16);
    wr(TDT << 2, 1);
    wr(CTRL << 2, rd(CTRL << 2) & ~E1000_CTRL_VME);
    wr(TDT << 2, 2);
    ASSERT_EQ(sent.size(), 2u);
    Bytes want(f.begin(), f.begin() + 12);
    for (uint8_t b : {0x81, 0x00, 0x01, 0x23}) {
        want.push_back(b);
    }
    want.insert(want.end(), f.begin() + 12, f.end());
    EXPECT_EQ(sent[0], want);
    EXPECT_EQ(sent[1], f);
}

TEST_F(E1000TxTest, OffsetsOutsideTheFrameAndAnEmptyFrame)
{
    make();
    tx_ring(32);
    Bytes f = eth_frame(kPeerMac, 60);
    mem_write(kTxData, f.data(), f.size());
    struct {
        uint8_t ipcss, ipcso, tucss, tucso;
        uint16_t tucse;
    } rows[] = {
        {200, 210, 250, 255, 0}, // starts past the frame
        {59, 60, 60, 59, 0},     // slot at the last byte: no room for two
        {0, 0, 10, 58, 0},       // slot bytes 58 and 59: inside (inserted)
        {60, 0, 0, 255, 3},      // CSE shortens the frame below the slot
    };
    uint32_t i = 0;
    for (auto &r : rows) {
        tx_context(i++, r.ipcss, r.ipcso, 0, r.tucss, r.tucso, r.tucse, 0, 0, 0);
        tx_desc(i++, kTxData, 60 | kData | E1000_TXD_CMD_EOP, kCsumPopts);
    }
    // An empty frame at EOP with the offsets of the first row.
    tx_context(i++, 200, 210, 0, 250, 255, 0, 0, 0, 0);
    tx_desc(i++, kTxData, 0 | kData | E1000_TXD_CMD_EOP, kCsumPopts);
    // A segmentation context whose header is longer than the data.
    tx_context(i++, 0, 0, 0, 0, 0, 0, E1000_TXD_CMD_TSE | 100, 255, 0);
    tx_desc(i++, kTxData, 60 | kData | E1000_TXD_CMD_TSE | E1000_TXD_CMD_EOP, kCsumPopts);
    wr(TDT << 2, i);
    ASSERT_EQ(sent.size(), 4u) << "the empty frame and the short TSO packet send nothing";
    EXPECT_EQ(sent[0], f);
    EXPECT_EQ(sent[1], f);
    EXPECT_NE(sent[2], f);
    EXPECT_EQ(sent[3], f);
    EXPECT_EQ(rd(TDH << 2), i);
}

TEST_F(E1000TxTest, AssemblyStopsAtTheBufferWithoutWrapping)
{
    make();
    tx_ring(16);
    Bytes big = eth_frame(kPeerMac, 40000);
    mem_write(kTxData, big.data(), big.size());
    tx_desc(0, kTxData, 40000);
    tx_desc(1, kTxData, 40000 | E1000_TXD_CMD_EOP);
    wr(TDT << 2, 2);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 65535u) << "a full buffer is sent, not a wrapped size";
    EXPECT_TRUE(std::equal(big.begin(), big.end(), sent[0].begin()));
}

TEST_F(E1000TxTest, RingIndexesOutsideTheRing)
{
    make();
    tx_ring(8); // TDLEN keeps multiples of 128 bytes: 8 descriptors
    Bytes f = eth_frame(kPeerMac, 60);
    mem_write(kTxData, f.data(), f.size());
    for (uint32_t i = 0; i < 16; i++) {
        tx_desc(i, kTxData, 60 | E1000_TXD_CMD_EOP);
    }
    // TDT past the ring: the walk wraps back to the start and stops.
    wr(TDT << 2, 12);
    EXPECT_EQ(sent.size(), 8u);
    EXPECT_EQ(rd(TDH << 2), 0u);
    // TDH past the ring: one descriptor, then the walk ends.
    sent.clear();
    wr(TDH << 2, 10);
    wr(TDT << 2, 2);
    EXPECT_EQ(sent.size(), 1u);
    // A zero-length ring.
    sent.clear();
    wr(TDLEN << 2, 0);
    wr(TDH << 2, 0);
    wr(TDT << 2, 3);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(rd(TDH << 2), 0u);
}

TEST_F(E1000TxTest, PhyLoopbackDeliversToTheOwnReceiveRing)
{
    make();
    rx_ring(8, 7);
    tx_ring(8);
    e->phy_reg[MII_BMCR] |= MII_BMCR_LOOPBACK;
    Bytes f = eth_frame(kMac, 80);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(0, kTxData, 80 | E1000_TXD_CMD_EOP);
    wr(TDT << 2, 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(rd(RDH << 2), 1u);
    EXPECT_EQ(rx_buffer(0, 80), f);
    EXPECT_EQ(rx_desc(0).length, 84u);
}

} // namespace
