// The e1000 device state on a memory-backed stream: a round trip in the
// middle of a segmented packet and of a mitigation window, the refused
// receive-buffer values; and the adapter without its boot ROM.
#include "e1000-fixture.h"
#include "migration/vmstate.h"
#include "stream-util.h"

namespace
{

// Puts an emulated adapter into a chosen condition, saves its state to bytes and checks that a
// newly built adapter carries on from them. The state tests share one order: make(), set the
// condition up, save(), destroy(), make() again, load(). The set-up is not repeated after load(),
// so what is then observed comes from the stream or from guest memory. Frames collected in sent
// outlive the device, so a test clears the list itself where counting must restart. The last test
// saves nothing and looks at start-up with missing ROM files.
const uint8_t kPeerMac[6] = {0x52, 0x54, 0x00, 0x12, 0x35, 0x02};

class E1000StateTest : public E1000Test
{
  protected:
    // Any error while saving ends the test program through error_abort, so callers get a complete
    // stream and need no check.
    Bytes save()
    {
        return zuvo_test_save_bytes(
            [&](ZUVOFile *f) { vmstate_save_state(f, &vmstate_e1000, e, nullptr, &error_abort); });
    }
    // Loads into the device that exists now, so make() must have run first. A refusal comes back
    // as a negative return value; the error object is freed here whether or not the caller asked
    // for its text.
    int load(const Bytes &b, std::string *msg = nullptr)
    {
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_e1000, e, 2, &err);
        if (err) {
            if (msg) {
                *msg = error_get_pretty(err);
            }
            error_free(err);
        }
        zuvo_fclose(f);
        return ret;
    }
    // A 4000-byte TCP payload queued for segmentation in descriptors of
    // 1500 bytes after a context descriptor: slots 0 to 3.
    void queue_tso()
    {
        // 4054 is 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP header plus the 4000 of payload.
        // The three bytes patched below give the IPv4 version and header length, protocol 6 (TCP)
        // and a TCP header of five words.
        Bytes pkt = eth_frame(kPeerMac, 4054);
        pkt[14] = 0x45;
        pkt[23] = 6;
        pkt[46] = 0x50;
        mem_write(kTxData, pkt.data(), pkt.size());
        tx_context(0, 14, 24, 33, 34, 50, 0,
                   E1000_TXD_CMD_TSE | E1000_TXD_CMD_IP | E1000_TXD_CMD_TCP | 4000, 54, 1460);
        constexpr uint32_t data = E1000_TXD_CMD_DEXT | E1000_TXD_DTYP_D | E1000_TXD_CMD_TSE;
        constexpr uint32_t popts = (E1000_TXD_POPTS_IXSM | E1000_TXD_POPTS_TXSM) << 8;
        tx_desc(1, kTxData, 1500 | data, popts);
        tx_desc(2, kTxData + 1500, 1500 | data, popts);
        tx_desc(3, kTxData + 3000, 1054 | data | E1000_TXD_CMD_EOP, popts);
    }
};

TEST_F(E1000StateTest, RoundTripInTheMiddleOfASegmentedPacket)
{
    for (bool separate_tso : {true, false}) {
        SCOPED_TRACE(separate_tso);
        // Has to be set before make(), since the property belongs to the device being built.
        configure = [&](DeviceState *ds) {
            zdev_prop_set_bit(ds, "migrate_tso_props", separate_tso);
        };
        make();
        tx_ring(8);
        queue_tso();
        wr(TDT << 2, 4);
        // The uninterrupted run is the reference: 4000 bytes at 1460 each give segments of 1460,
        // 1460 and 1080.
        ASSERT_EQ(sent.size(), 3u);
        std::vector<Bytes> whole = sent;
        destroy();
        sent.clear();

        make();
        tx_ring(8);
        queue_tso();
        // Slot 3 is held back, so 3000 bytes are read: 54 of header and 2946 of payload, which is
        // 2 * 1460 + 26.
        wr(TDT << 2, 3); // two segments out, 26 payload bytes assembled
        ASSERT_EQ(sent.size(), 2u);
        Bytes state = save();
        destroy();
        make();
        ASSERT_EQ(load(state), 0);
        EXPECT_EQ(e->tx.size, 54u + 26u);
        EXPECT_EQ(e->tx.tso_props.mss, 1460u);
        // The rest of the packet: the data descriptor's own TSE bit makes
        // it part of the segmented packet again.
        wr(TDT << 2, 4);
        ASSERT_EQ(sent.size(), 3u);
        // The first two frames came from the destroyed device, so index 2 is the one the loaded
        // device finished.
        EXPECT_EQ(sent[2], whole[2]);
        destroy();
        sent.clear();
    }
}

TEST_F(E1000StateTest, RoundTripInAMitigationWindow)
{
    make();
    wr(IMS << 2, E1000_ICR_LSC);
    wr(ICS << 2, E1000_ICR_LSC);
    // Reading ICR acknowledges the first interrupt, so the second ICS write raises a fresh cause
    // while the window is still running.
    rd(ICR << 2);
    advance_ns(20000);
    wr(ICS << 2, E1000_ICR_LSC); // held by the open window
    ASSERT_FALSE(intx());
    Bytes state = save();
    destroy();
    make();
    // The line is low on the new device before loading, so the interrupt seen later can only come
    // from the restored state.
    EXPECT_FALSE(intx());
    ASSERT_EQ(load(state), 0);
    EXPECT_TRUE(e->mit_timer_on);
    EXPECT_EQ(e->mac_reg[ICR], E1000_ICR_LSC);
    advance_ns(1);
    EXPECT_TRUE(intx()) << "the line is evaluated again 1 ns after loading";
    EXPECT_TRUE(e->mit_timer_on) << "and a new window opened";
    EXPECT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
    EXPECT_FALSE(nic_nc()->link_down);
}

TEST_F(E1000StateTest, LinkStateFollowsTheLoadedStatus)
{
    make();
    NetClientState *nc = nic_nc();
    nc->link_down = 1;
    // Setting link_down alone tells the device nothing; the callback has to be called by hand.
    nc->info->link_status_changed(nc);
    // Saving with the link down marks negotiation complete.
    Bytes state = save();
    EXPECT_TRUE(e->phy_reg[1] & 0x20);
    destroy();
    make();
    ASSERT_EQ(load(state), 0);
    EXPECT_TRUE(nic_nc()->link_down);
    // Negotiation under way at saving: reported up, completed 500 ms later.
    nc = nic_nc();
    // The link is put up before saving because a save with it down would set the 0x20 bit again.
    // The callback is left out on purpose here: the registers are put directly into the link-down
    // state that negotiation starts from.
    nc->link_down = 0;
    e->phy_reg[1] &= ~0x20;
    e1000x_update_regs_on_link_down(e->mac_reg, e->phy_reg);
    state = save();
    destroy();
    make();
    ASSERT_EQ(load(state), 0);
    EXPECT_FALSE(nic_nc()->link_down);
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU);
    advance_ns(500000000);
    EXPECT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
}

TEST_F(E1000StateTest, ReceiveBufferValuesRcctlCannotProduceAreRefused)
{
    // Each refused row has one bad field beside a shift of 1 or a size of 2048, so a refusal
    // points at that field. Size 0 is accepted.
    struct {
        uint32_t min_shift, size;
        bool ok;
    } rows[] = {
        {1, 0, true},     {4, 16384, true}, {2, 256, true},    {3, 4096, true},
        {0, 2048, false}, {5, 2048, false}, {32, 2048, false}, {0xffffffff, 2048, false},
        {1, 3000, false}, {1, 1, false},    {1, 32768, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.min_shift << " " << r.size);
        make();
        // Written straight into the fields, past the register interface, so that the stream can
        // hold values a guest could not set.
        e->rxbuf_min_shift = r.min_shift;
        e->rxbuf_size = r.size;
        Bytes state = save();
        destroy();
        make();
        uint32_t size_before = e->rxbuf_size;
        int ret = load(state);
        if (r.ok) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(e->rxbuf_size, r.size);
        } else {
            EXPECT_EQ(ret, -EINVAL);
            (void)size_before;
        }
        destroy();
    }
}

TEST_F(E1000StateTest, MissingClassRomWarnsOnceAndAUserRomMustExist)
{
    // Capturing starts before make() because the warning is printed while the device is built. The
    // whole text is compared, so a second copy would fail too.
    testing::internal::CaptureStderr();
    make();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "warning: romfile \"efi-e1000.rom\" not found: the adapter has no boot ROM\n";
    EXPECT_EQ(err, warning);
    EXPECT_FALSE(dev->has_rom);
    // The adapter works.
    tx_ring(8);
    Bytes f = eth_frame(kPeerMac, 60);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(0, kTxData, 60 | E1000_TXD_CMD_EOP);
    wr(TDT << 2, 1);
    EXPECT_EQ(sent.size(), 1u);
    destroy();

    // Built by hand instead of with make(), as realizing is expected to fail. The call drops the
    // reference on failure as well, so only the error is left to free.
    DeviceState *ds = zdev_new("e1000");
    EXPECT_TRUE(object_property_set_int(OBJECT(ds), "addr", kDevfn, &error_abort));
    zdev_prop_set_string(ds, "romfile", "/missing");
    Error *e2 = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(ds, BUS(host->bus), &e2));
    ASSERT_NE(e2, nullptr);
    EXPECT_STREQ(error_get_pretty(e2), "failed to find romfile \"/missing\"");
    error_free(e2);
}

} // namespace
