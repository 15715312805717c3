// The e1000 receive path: frames from the peer into guest buffers named
// by the receive ring, the one-second hold after RCTL writes, overruns,
// tag stripping, the low-space interrupt and the address, VLAN and size
// filters.
#include "e1000-fixture.h"

namespace
{

// Sends frames to the adapter and checks what arrives in the guest's buffers, descriptors and
// registers. offer() goes through the network core, which keeps a frame and returns 0 while the
// adapter cannot receive; receive() calls the handler directly and shows its own answer: -1 for a
// lost frame, 0 for a refused one, otherwise the size consumed. A test calls make() and then
// rx_ring(), which leaves RDH at 0, so RDH afterwards tells how many descriptors were used. Loops
// that make an adapter per round destroy it at the end, so counters start afresh.
class E1000RxTest : public E1000Test
{
  protected:
    // Hands FRAME straight to the adapter's receive, as a back end whose
    // queue does not ask can_receive first would.
    ssize_t receive(const Bytes &frame)
    {
        NetClientState *nc = nic_nc();
        return nc->info->receive(nc, frame.data(), frame.size());
    }
};

TEST_F(E1000RxTest, ShortFrameTakesOneDescriptor)
{
    for (bool secrc : {false, true}) {
        SCOPED_TRACE(secrc);
        make();
        rx_ring(8, 7, secrc ? E1000_RCTL_SECRC : 0);
        wr(IMS << 2, E1000_ICR_RXT0);
        Bytes f = eth_frame(kMac, 60);
        EXPECT_EQ(offer(f), 60);
        EXPECT_EQ(rd(RDH << 2), 1u);
        RxDesc d = rx_desc(0);
        EXPECT_EQ(d.length, secrc ? 60u : 64u);
        EXPECT_EQ(d.status, E1000_RXD_STAT_DD | E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM);
        EXPECT_EQ(d.special, 0u);
        EXPECT_EQ(rx_buffer(0, 60), f);
        EXPECT_EQ(rx_buffer(0, 64)[60], 0u) << "no FCS bytes are written";
        // The line is checked before ICR is read, since that read clears the causes and lowers it.
        EXPECT_TRUE(intx());
        EXPECT_EQ(rd(ICR << 2) & E1000_ICR_RXT0, E1000_ICR_RXT0);
        // Counters are taken from mac_reg because a read through the BAR would clear GPRC.
        EXPECT_EQ(e->mac_reg[GPRC], 1u);
        // Without SECRC, 60 + 4 FCS bytes make 64 and land in the first size counter; with it the
        // stored 60 is below the smallest size counted.
        EXPECT_EQ(e->mac_reg[PRC64], secrc ? 0u : 1u) << "sizes are counted as stored";
        EXPECT_EQ(e->mac_reg[TORL], 64u) << "octets always with the FCS";
        destroy();
    }
}

TEST_F(E1000RxTest, LongFrameSpansTwoBuffers)
{
    make();
    // LPE is needed because 3000 bytes exceeds the 1518-byte limit.
    rx_ring(8, 7, E1000_RCTL_LPE);
    Bytes f = eth_frame(kMac, 3000);
    EXPECT_EQ(offer(f), 3000);
    EXPECT_EQ(rd(RDH << 2), 2u);
    RxDesc a = rx_desc(0), b = rx_desc(1);
    EXPECT_EQ(a.length, 2048u);
    // The FCS is counted here: 3000 + 4 - 2048 = 956, of which 952 are frame data. Only this last
    // descriptor carries EOP.
    EXPECT_EQ(b.length, 956u);
    EXPECT_EQ(a.status, E1000_RXD_STAT_DD);
    EXPECT_EQ(b.status, E1000_RXD_STAT_DD | E1000_RXD_STAT_EOP | E1000_RXD_STAT_IXSM);
    EXPECT_EQ(rx_buffer(0, 2048), Bytes(f.begin(), f.begin() + 2048));
    EXPECT_EQ(rx_buffer(1, 952), Bytes(f.begin() + 2048, f.end()));
}

TEST_F(E1000RxTest, FullRingLosesTheFrameWithAnOverrun)
{
    make();
    // Tail equal to head leaves the adapter no descriptor at all.
    rx_ring(8, 0);
    wr(IMS << 2, E1000_ICR_RXO);
    Bytes f = eth_frame(kMac, 60);
    EXPECT_EQ(receive(f), -1);
    EXPECT_EQ(rd(RDH << 2), 0u);
    EXPECT_EQ(rd(ICR << 2), E1000_ICR_RXO);
    EXPECT_EQ(rd(MPC << 2), 1u);
    EXPECT_EQ(e->mac_reg[RNBC], 1u);
    // Through the network core the frame waits instead, and arrives once
    // the guest gives buffers back.
    EXPECT_EQ(offer(f), 0);
    // Moving the tail frees descriptors 0 to 3 and also makes the core deliver the waiting frame,
    // without another offer.
    wr(RDT << 2, 4);
    EXPECT_EQ(rd(RDH << 2), 1u);
    EXPECT_EQ(rx_buffer(0, 60), f);
    // A frame larger than the free buffers is dropped whole.
    wr(RCTL << 2, E1000_RCTL_EN | E1000_RCTL_LPE);
    advance_ns(1000000000);
    // Descriptors 1 to 3 are free, 3 x 2048 = 6144 bytes, too few for 9004. RDH must not move, so
    // no part of the frame is stored.
    EXPECT_EQ(receive(eth_frame(kMac, 9000)), -1);
    EXPECT_EQ(rd(RDH << 2), 1u);
    // The earlier read of 1 did not clear MPC, so the second loss makes it 2.
    EXPECT_EQ(rd(MPC << 2), 2u);
}

TEST_F(E1000RxTest, TaggedFrameStrippedWithVme)
{
    make();
    rx_ring(8, 7);
    wr(CTRL << 2, rd(CTRL << 2) | E1000_CTRL_VME);
    Bytes f = eth_frame(kMac, 68, 0x8100);
    f[14] = 0x20;
    f[15] = 0x05; // TCI 0x2005
    f[16] = 0x08;
    f[17] = 0x00;
    // The tag is bytes 12 to 15: the addresses before it and everything from the inner type at
    // byte 16 on must remain.
    Bytes want(f.begin(), f.begin() + 12);
    want.insert(want.end(), f.begin() + 16, f.end());
    Bytes sender = f;
    EXPECT_EQ(offer(sender), 64) << "the size as stored";
    EXPECT_EQ(sender, f) << "the sender's bytes are left alone";
    RxDesc d = rx_desc(0);
    EXPECT_EQ(d.length, 68u) << "64 bytes and the FCS";
    EXPECT_EQ(d.special, 0x2005u);
    EXPECT_TRUE(d.status & E1000_RXD_STAT_VP);
    EXPECT_EQ(rx_buffer(0, 64), want);
    // Without VME the tag stays.
    wr(CTRL << 2, rd(CTRL << 2) & ~E1000_CTRL_VME);
    Bytes g = f;
    EXPECT_EQ(offer(g), 68);
    d = rx_desc(1);
    EXPECT_EQ(d.length, 72u);
    EXPECT_EQ(d.special, 0u);
    EXPECT_FALSE(d.status & E1000_RXD_STAT_VP);
    EXPECT_EQ(rx_buffer(1, 68), f);
    // The VLAN filter: VFE with the VID's bit clear drops it, set passes.
    wr(RCTL << 2, E1000_RCTL_EN | E1000_RCTL_VFE);
    advance_ns(1000000000);
    g = f;
    EXPECT_EQ(offer(g), 68);
    // A filtered frame still reports its full size, so only the unmoved RDH shows the drop.
    EXPECT_EQ(rd(RDH << 2), 2u);
    // The VID is the low 12 bits of the TCI: 0x2005 gives 5, which is word 0, bit 5 of the table.
    wr((VFTA + (0x005 >> 5)) << 2, 1u << (0x005 & 31));
    g = f;
    EXPECT_EQ(offer(g), 68);
    EXPECT_EQ(rd(RDH << 2), 3u);
}

TEST_F(E1000RxTest, VectorWithAShortFirstElement)
{
    make();
    rx_ring(8, 7, 3u << 16); // 256-byte buffers: the frame spans descriptors
    wr(CTRL << 2, rd(CTRL << 2) | E1000_CTRL_VME);
    Bytes f = eth_frame(kMac, 600, 0x8100);
    f[14] = 0x00;
    f[15] = 0x07;
    f[16] = 0x08;
    f[17] = 0x00;
    Bytes want(f.begin(), f.begin() + 12);
    want.insert(want.end(), f.begin() + 16, f.end());
    // Split at 5, 13 and 300 bytes: the filter reads a copy of the first
    // 18 bytes, the tag is taken out across the elements.
    for (size_t cut : {(size_t)5, (size_t)13, (size_t)300}) {
        SCOPED_TRACE(cut);
        Bytes copy = f;
        // A cut at 5 falls inside the destination address, one at 13 between the two bytes of the
        // tag's type, and one at 300 well past the headers.
        struct iovec iov[2] = {{copy.data(), cut}, {copy.data() + cut, copy.size() - cut}};
        uint32_t rdh = rd(RDH << 2);
        NetClientState *nc = nic_nc();
        EXPECT_EQ(nc->info->receive_iov(nc, iov, 2), 596);
        EXPECT_EQ(copy, f) << "the sender's bytes are left alone";
        Bytes got;
        // Each frame takes three descriptors (256 + 256 + 88 bytes), so the rounds start at 0, 3
        // and 6, and the last one wraps through 7 to 0.
        for (uint32_t i = rdh; i != rd(RDH << 2); i = (i + 1) % 8) {
            Bytes part = rx_buffer(i, rx_desc(i).length);
            got.insert(got.end(), part.begin(), part.end());
            // The tag is expected in every descriptor of the frame, not just the last.
            EXPECT_EQ(rx_desc(i).special, 7u);
        }
        EXPECT_EQ(got.size(), 600u);
        got.resize(596); // the FCS bytes are counted, not written
        EXPECT_EQ(got, want);
        // Gives back seven descriptors, the most a ring of 8 can offer, as an eighth would make
        // tail equal head and read as empty.
        wr(RDT << 2, (rd(RDH << 2) + 7) % 8);
    }
}

TEST_F(E1000RxTest, FramesWaitOneSecondAfterAnRctlWrite)
{
    make();
    rx_ring(8, 7);
    // rx_ring() has already waited out its own hold; this write starts a new one.
    wr(RCTL << 2, E1000_RCTL_EN);
    EXPECT_FALSE(nic_nc()->info->can_receive(nic_nc()));
    advance_ns(500000000);
    Bytes f = eth_frame(kMac, 60);
    EXPECT_EQ(offer(f), 0) << "queued by the network core";
    // This direct attempt leaves nothing behind, so the single descriptor used at the end belongs
    // to the frame offered above.
    EXPECT_EQ(receive(f), 0) << "refused while the hold lasts";
    EXPECT_EQ(rd(RDH << 2), 0u);
    advance_ns(500000000 - 1);
    EXPECT_EQ(rd(RDH << 2), 0u);
    advance_ns(1);
    EXPECT_EQ(rd(RDH << 2), 1u) << "delivered when the timer flushes the queue";
    EXPECT_EQ(rx_buffer(0, 60), f);
}

TEST_F(E1000RxTest, LowSpaceRaisesRxdmt0)
{
    // A tail of 6 leaves 5 descriptors and stays quiet, while 5 leaves 4 and raises the cause:
    // reaching the threshold is enough.
    struct {
        uint32_t rdt;
        bool rxdmt0;
    } rows[] = {{15, false}, {6, false}, {5, true}, {2, true}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.rdt);
        make();
        // 16 descriptors, RDMTS 1/4: the threshold is 4 descriptors.
        rx_ring(16, r.rdt, 1u << E1000_RCTL_RDMTS_SHIFT);
        EXPECT_EQ(offer(eth_frame(kMac, 60)), 60);
        // r.rdt - 1 left after one frame.
        EXPECT_EQ(rd(ICR << 2), E1000_ICR_RXT0 | (r.rxdmt0 ? E1000_ICR_RXDMT0 : 0));
        destroy();
    }
}

TEST_F(E1000RxTest, AddressAndSizeFilters)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    static const uint8_t other[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
    // Address rows use 60 bytes so that size plays no part, and size rows use the adapter's own
    // address. Broadcast hashes to all ones, 4095, which is word 127, bit 31 of the table.
    struct Row {
        const char *what;
        const uint8_t *dest;
        uint32_t rctl;
        int ra;  // RA pair 1 set to DEST when >= 0
        int mta; // bit of the multicast table set (index x 32 + bit), -1 none
        size_t size;
        bool delivered;
    } rows[] = {
        {"own address", kMac, 0, -1, -1, 60, true},
        {"other unicast", other, 0, -1, -1, 60, false},
        {"other unicast, UPE", other, E1000_RCTL_UPE, -1, -1, 60, true},
        {"other unicast in RA[1]", other, 0, 1, -1, 60, true},
        {"broadcast, BAM", bcast, E1000_RCTL_BAM, -1, -1, 60, true},
        {"broadcast, BAM clear", bcast, 0, -1, -1, 60, false},
        {"broadcast through RA", bcast, 0, 1, -1, 60, true},
        {"broadcast through MTA", bcast, 0, -1, 127 * 32 + 31, 60, true},
        {"multicast, MPE", mcast, E1000_RCTL_MPE, -1, -1, 60, true},
        {"multicast, MTA[0] bit 16", mcast, 0, -1, 16, 60, true},
        {"multicast, MTA[0] bit 16, MO 1", mcast, 1u << 12, -1, 16, 60, false},
        {"multicast, MTA[0] bit 17", mcast, 0, -1, 17, 60, false},
        {"1518 bytes", kMac, 0, -1, -1, 1518, true},
        {"1519 bytes", kMac, 0, -1, -1, 1519, false},
        {"1519 bytes, LPE", kMac, E1000_RCTL_LPE, -1, -1, 1519, true},
        {"1519 bytes, SBP", kMac, E1000_RCTL_SBP, -1, -1, 1519, true},
        {"16380 bytes, LPE", kMac, E1000_RCTL_LPE, -1, -1, 16380, true},
        {"16381 bytes, LPE", kMac, E1000_RCTL_LPE, -1, -1, 16381, false},
        {"16381 bytes, SBP", kMac, E1000_RCTL_SBP, -1, -1, 16381, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        make();
        // With 31 free buffers of 2048 bytes even the 16381-byte frame fits, so a missing frame
        // was filtered, not lost for want of space.
        rx_ring(32, 31, r.rctl);
        if (r.ra >= 0) {
            // An RA pair holds the address low byte first: 52:54:00:99:99:99 becomes 0x99005452
            // and 0x80009999, the top bit marking the entry valid.
            wr((RA + 2 * r.ra) << 2,
               (uint32_t)r.dest[0] | r.dest[1] << 8 | r.dest[2] << 16 | (uint32_t)r.dest[3] << 24);
            wr((RA + 2 * r.ra + 1) << 2, (uint32_t)(r.dest[4] | r.dest[5] << 8) | E1000_RAH_AV);
        }
        if (r.mta >= 0) {
            wr((MTA + r.mta / 32) << 2, 1u << (r.mta % 32));
        }
        uint32_t roc = e->mac_reg[ROC];
        EXPECT_EQ(receive(eth_frame(r.dest, r.size)), (ssize_t)r.size) << "consumed either way";
        EXPECT_EQ(rd(RDH << 2) != 0, r.delivered);
        // ROC counts oversized frames that were dropped; 1519 bytes accepted through LPE or SBP
        // leaves it alone.
        EXPECT_EQ(e->mac_reg[ROC] - roc, r.size > 1518 && !r.delivered ? 1u : 0u);
        destroy();
    }
    // The hash: 01:00:5E:00:00:01 with each MO.
    uint32_t mac[E1000_MAC_REGS] = {};
    for (uint32_t mo = 0; mo < 4; mo++) {
        // The hash comes from the last two address bytes, here 0x0100, shifted by an amount MO
        // selects and cut to 12 bits: the upper 7 pick the word, the lower 5 the bit.
        uint32_t f = (((uint32_t)0x01 << 8) >> mta_shift[mo]) & 0xfff;
        memset(mac, 0, sizeof(mac));
        mac[RCTL] = mo << E1000_RCTL_MO_SHIFT;
        mac[MTA + (f >> 5)] = 1u << (f & 31);
        EXPECT_TRUE(e1000x_rx_group_filter(mac, mcast)) << mo;
        // Setting every other bit of the word shows that the filter tests exactly one bit.
        mac[MTA + (f >> 5)] = ~(1u << (f & 31));
        EXPECT_FALSE(e1000x_rx_group_filter(mac, mcast)) << mo;
    }
}

TEST_F(E1000RxTest, ReceiveStopsWhenTheLinkOrReceiverIsOff)
{
    make();
    rx_ring(8, 7);
    Bytes f = eth_frame(kMac, 60);
    wr(RCTL << 2, 0);
    // Waits out the hold so that -1 comes from the disabled receiver; during the hold the answer
    // would be 0.
    advance_ns(1000000000);
    EXPECT_EQ(receive(f), -1);
    wr(RCTL << 2, E1000_RCTL_EN);
    advance_ns(1000000000);
    // Bus mastering off: the core is told to hold frames.
    cfg_write(kDevfn, 0x04, 0x3, 2);
    EXPECT_FALSE(nic_nc()->info->can_receive(nic_nc()));
    EXPECT_EQ(offer(f), 0);
    cfg_write(kDevfn, 0x04, 0x7, 2); // the config write flushes the queue
    EXPECT_EQ(rd(RDH << 2), 1u);
}

TEST_F(E1000RxTest, BufferSizesAndRingsOutsideTheRing)
{
    struct {
        uint32_t bits;
        uint32_t size;
    } sizes[] = {{0, 2048},
                 {1u << 16, 1024},
                 {2u << 16, 512},
                 {3u << 16, 256},
                 {E1000_RCTL_BSEX, 2048},
                 {E1000_RCTL_BSEX | 1u << 16, 16384},
                 {E1000_RCTL_BSEX | 2u << 16, 8192},
                 {E1000_RCTL_BSEX | 3u << 16, 4096}};
    // BSEX multiplies the size by 16, 1024 becoming 16384, except for size code 0, which stays at
    // 2048.
    for (auto &s : sizes) {
        EXPECT_EQ(e1000x_rxbufsize(s.bits), s.size);
    }
    make();
    rx_ring(8, 7, 3u << 16); // 256-byte buffers
    Bytes f = eth_frame(kMac, 600);
    EXPECT_EQ(offer(f), 600);
    EXPECT_EQ(rd(RDH << 2), 3u);
    EXPECT_EQ(rx_desc(2).length, 604u - 512u);
    // A buffer address of 0 is consumed without data.
    e1000_rx_desc zero = {};
    // Descriptor 3 is the next to be used. It is marked done without EOP, and the frame goes into
    // descriptor 4, hence RDH 5 below.
    mem_write(kRxRing + 16 * 3, &zero, sizeof(zero));
    EXPECT_EQ(offer(eth_frame(kMac, 60)), 60);
    EXPECT_EQ(rd(RDH << 2), 5u);
    EXPECT_EQ(rx_desc(3).status, E1000_RXD_STAT_DD);
    // RDH past the ring: one descriptor, then an overrun.
    wr(RDH << 2, 20);
    // Head 20 lies beyond the eight descriptors. It restarts at 0, yet the frame is reported lost
    // and counted in MPC.
    wr(RDT << 2, 2);
    EXPECT_EQ(receive(eth_frame(kMac, 60)), -1);
    EXPECT_EQ(rd(RDH << 2), 0u);
    EXPECT_EQ(rd(MPC << 2), 1u);
    // A zero-length ring.
    wr(RDLEN << 2, 0);
    wr(RDH << 2, 0);
    // Head and tail differ, which would normally mean a free buffer, but a ring of length 0 has
    // none.
    wr(RDT << 2, 1);
    EXPECT_EQ(receive(eth_frame(kMac, 60)), -1);
    EXPECT_EQ(rd(RDH << 2), 0u);
}

} // namespace
