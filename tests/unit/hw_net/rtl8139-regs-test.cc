// The RTL8139 register file: the PCI identity, the map at each width and
// its byte fallback, the write masks, ChipCmd with Reset, the 93C46 EEPROM
// bit-banged as Linux 8139cp does, the PCI-clock timer, HLTCLK, the PHY
// and link, and the device state with its refusals.
#include "rtl8139-fixture.h"
#include "migration/vmstate.h"
#include "stream-util.h"

namespace
{

// Checks the adapter's registers as a guest sees them, through the BARs, and looks into r where a
// register does not show the state. The EEPROM tests clock serial commands through 9346CR, with
// one register write for each change of the lines. The state tests save the device to bytes,
// destroy it, make a new adapter and load the bytes there, so a value that was not carried over
// shows up as a reset value. Time passes for the timer through advance_ns.
TEST_F(RtlTest, PciIdentityAndResetValues)
{
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x813910ECu);
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x02000020u); // class 0x0200, revision 0x20
    EXPECT_EQ(cfg_read(kDevfn, 0x34, 1), 0xDCu);
    EXPECT_EQ(cfg_read(kDevfn, 0x3D, 1), 1u);
    struct {
        uint32_t off;
        unsigned size;
        uint32_t want;
    } rows[] = {
        {RTL_TCR, 4, 0x74800000},  {RTL_TCR + 3, 1, 0x74},
        {RTL_CHIPCMD, 1, 0x11},    {RTL_CONFIG1, 1, 0x0C},
        {RTL_CONFIG3, 1, 0x01},    {RTL_BMCR, 2, 0x1000},
        {RTL_BMSR, 2, 0x782D},     {RTL_ANAR, 2, 0x05E1},
        {RTL_ANLPAR, 2, 0x05E1},   {RTL_ANER, 2, 1},
        {RTL_CSCR, 2, 0x0340},     {RTL_RERID, 1, 0x20},
        {RTL_MSR, 1, 0xD0},        {RTL_TSAD, 2, 0x000F},
        {RTL_HLTCLK, 1, 1},        {RTL_TSD0 + 8, 4, 0x2000},
        {RTL_INTRMITIGATE, 2, 0},  {RTL_CBR, 2, 0},
        {RTL_CAPR, 2, 0xFFF0},     {RTL_CPCR, 2, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.off);
        EXPECT_EQ(rd(row.off, row.size), row.want);
        EXPECT_EQ(rd(row.off, row.size, true), row.want) << "the memory BAR is the same file";
    }
}

TEST_F(RtlTest, WidthsAndByteFallback)
{
    uint32_t bytes = 0;
    for (int i = 0; i < 4; i++) {
        bytes |= rd(RTL_IDR0 + i, 1) << (8 * i);
    }
    // The address bytes 52 54 00 12 are assembled low byte first.
    EXPECT_EQ(bytes, 0x12005452u);
    EXPECT_EQ(rd(RTL_IDR0, 4), bytes) << "a 4-byte read of IDR0 is four byte reads";
    EXPECT_EQ(rd(RTL_IDR0 + 4, 2), 0x7034u);
    wr(RTL_MAR0, 0x44332211, 4); // byte writes through the fallback
    // The lowest byte of the value goes to the lowest register, so MAR0 gets 0x11 and MAR3 gets
    // 0x44.
    EXPECT_EQ(r->mult[0], 0x11);
    EXPECT_EQ(r->mult[3], 0x44);

    wr(RTL_TSD0 + 4, 0x00001234, 4);
    EXPECT_EQ(rd(RTL_TSD0 + 4, 4), 0x00001234u);
    EXPECT_EQ(rd(RTL_TSD0 + 4, 1), 0x34u);
    EXPECT_EQ(rd(RTL_TSD0 + 5, 1), 0x12u);
    for (uint32_t off : {RTL_TSD0 + 5, RTL_TSD0 + 6, RTL_TSD0 + 7}) {
        EXPECT_EQ(rd(off, 4), 0u) << "unaligned 4-byte TSD read at " << off;
    }
    wr(RTL_TSAD0 + 8, 0xA1B2C3D4, 4);
    EXPECT_EQ(rd(RTL_TSAD0 + 8, 4), 0xA1B2C3D4u);
    EXPECT_EQ(rd(RTL_TSAD0 + 8, 2), 0xC3D4u);
    EXPECT_EQ(rd(RTL_TSAD0 + 10, 2), 0xA1B2u);
    // A 2-byte read answers at offsets 0 and 2 of the register; the odd offsets 1 and 3 give 0
    // rather than bytes straddling the halves.
    EXPECT_EQ(rd(RTL_TSAD0 + 9, 2), 0u);
    EXPECT_EQ(rd(RTL_TSAD0 + 11, 2), 0u);
    EXPECT_EQ(rd(RTL_TSAD0 + 8, 1), 0u) << "TSAD has no byte width";

    // Registers without the access's width: bytes, and bytes nobody answers
    // read 0 and ignore writes.
    EXPECT_EQ(rd(RTL_CAPR, 1), 0u);
    EXPECT_EQ(rd(RTL_CHIPCMD - 1, 2), 0x1100u) << "0x36 reads 0, 0x37 ChipCmd";
    wr(0x70, 0xFFFFFFFF, 4);
    EXPECT_EQ(rd(0x70, 4), 0u);
    EXPECT_EQ(rd(RTL_TPPOLL, 1), 0u);
    wr(RTL_CBR, 0x1234, 2);
    EXPECT_EQ(rd(RTL_CBR, 2), 0u);
}

TEST_F(RtlTest, WriteMasks)
{
    wr(RTL_IMR, 0xFFFF, 2);
    EXPECT_EQ(rd(RTL_IMR, 2), 0xE1FFu);
    // ISR bits are cleared by writing ones, so the test sets them in the device directly. Clearing
    // with 0xFFFF leaves 0xFFFF & ~0xE1FF = 0x1E00.
    r->IntrStatus = 0xFFFF;
    wr(RTL_ISR, 0xFFFF, 2);
    EXPECT_EQ(rd(RTL_ISR, 2), 0x1E00u) << "bits 9-12 stay";

    wr(RTL_TCR, 0xFFFFFFFF, 4);
    EXPECT_EQ(rd(RTL_TCR, 4), 0x74800000u) << "TCR is written only while TxEnb";
    wr(RTL_CHIPCMD, RTL_CMD_TXENB, 1);
    wr(RTL_TCR, 0xFFFFFFFF, 4);
    // The two constants are complements: 0x030F07F0 has the writable bits, now all ones, and the
    // other bits keep their reset value. Together they give 0x778F07F0.
    EXPECT_EQ(rd(RTL_TCR, 4), 0x030F07F0u | (0x74800000u & 0xFCF0F80Fu));
    wr(RTL_TCR, 0x00, 1);
    EXPECT_EQ(rd(RTL_TCR, 4) & 0xFF, 0x00u);

    wr(RTL_RCR, 0xFFFFFFFF, 4);
    EXPECT_EQ(rd(RTL_RCR, 4), 0x0F03FFBFu);
    // Bits 11-12 select the ring size as 8192 << bits, so all ones select 8192 << 3 = 65536.
    EXPECT_EQ(r->RxBufferSize, 65536u);
    for (uint32_t bits = 0; bits < 4; bits++) {
        wr(RTL_RCR, bits << 11, 4);
        EXPECT_EQ(r->RxBufferSize, 8192u << bits);
    }
    wr(RTL_RCR, 0x0E, 1);
    // The byte write replaces the low byte and must keep the size bits, which the loop's last
    // round left at 3.
    EXPECT_EQ(rd(RTL_RCR, 4), (3u << 11) | 0x0E);

    wr(RTL_CPCR, 0xFFFF, 2);
    EXPECT_EQ(rd(RTL_CPCR, 2), 0x007Bu);
    EXPECT_EQ(r->cplus_enabled, 1u);

    wr(RTL_MULINT, 0xFFFF, 2);
    EXPECT_EQ(rd(RTL_MULINT, 2), 0x0FFFu);
    wr(RTL_BMSR, 0x0000, 2);
    // The reset value 0x782D already has bits 6 and 7 clear, so writing zero must leave the status
    // unchanged.
    EXPECT_EQ(rd(RTL_BMSR, 2), 0x782Du & ~0xC0u);
    // Bit 15 is left out because it resets the PHY, which would hide what the other bits do.
    wr(RTL_BMCR, 0x7FFF, 2);
    EXPECT_EQ(rd(RTL_BMCR, 2), 0x1200u) << "only bit 9 is stored";
    wr(RTL_ANLPAR, 0, 2);
    EXPECT_EQ(rd(RTL_ANLPAR, 2), 0x05E1u);
    wr(RTL_CONFIG5, 0xFF, 1);
    EXPECT_EQ(rd(RTL_CONFIG5, 1), 0x7Fu);

    // The configuration registers need 9346CR bits 7-6 set.
    wr(RTL_CONFIG0, 0xFF, 1);
    wr(RTL_CONFIG1, 0xFF, 1);
    wr(RTL_CONFIG3, 0xFF, 1);
    wr(RTL_CONFIG4, 0xFF, 1);
    EXPECT_EQ(rd(RTL_CONFIG0, 1), 0u);
    EXPECT_EQ(rd(RTL_CONFIG1, 1), 0x0Cu);
    wr(RTL_9346CR, 0xC0, 1);
    wr(RTL_CONFIG0, 0xFF, 1);
    wr(RTL_CONFIG1, 0x00, 1);
    wr(RTL_CONFIG3, 0xFF, 1);
    wr(RTL_CONFIG4, 0xFF, 1);
    EXPECT_EQ(rd(RTL_CONFIG0, 1), 0x07u);
    EXPECT_EQ(rd(RTL_CONFIG1, 1), 0x0Cu) << "bits 2-3 stay";
    EXPECT_EQ(rd(RTL_CONFIG3, 1), 0x71u);
    EXPECT_EQ(rd(RTL_CONFIG4, 1), 0xF5u);
}

TEST_F(RtlTest, ChipCmdResetFirst)
{
    wr(RTL_IMR, 0x0005, 2);
    wr(RTL_RBSTART, 0x1000, 4);
    wr(RTL_MAR0 + 2, 0x5A, 1);
    wr(RTL_TSAD0, 0x2000, 4);
    // The register is changed from 0x52 first, so that the reset's reload of the address can be
    // seen.
    wr(RTL_IDR0, 0x02, 1);
    r->currTxDesc = 3;
    wr(RTL_CHIPCMD, RTL_CMD_RESET | RTL_CMD_RXENB | RTL_CMD_TXENB, 1);
    // 0x0D is the two enables, 0x08 and 0x04, plus bit 0 for the empty receive ring. The reset
    // runs before the enables are stored; the other order would lose them.
    EXPECT_EQ(rd(RTL_CHIPCMD, 1), 0x0Du) << "Reset never stays set; the enables do";
    EXPECT_EQ(rd(RTL_IMR, 2), 0u);
    EXPECT_EQ(rd(RTL_RBSTART, 4), 0u);
    EXPECT_EQ(r->currTxDesc, 0u);
    EXPECT_EQ(rd(RTL_IDR0, 1), 0x52u) << "the station address comes back";
    EXPECT_EQ(rd(RTL_MAR0 + 2, 1), 0x5Au) << "MAR is kept";
    EXPECT_EQ(rd(RTL_TSAD0, 4), 0x2000u) << "TSAD is kept";
}

// Linux 8139cp's EEPROM access, bit for bit.
class RtlEepromTest : public RtlTest
{
  protected:
    static constexpr uint8_t kCs = 0x08, kClk = 0x04, kDi = 0x02, kEnb = 0x80 | kCs;
    void out8(uint8_t v) { wr(RTL_9346CR, v, 1); }
    // The command bits, then what DO reads before the first data clock.
    int command(int location, int addr_len)
    {
        // Chip select goes low and then high, so the EEPROM drops any unfinished command and waits
        // for a new start bit.
        out8(kEnb & ~kCs);
        out8(kEnb);
        // Binary 110 is the start bit and the read opcode 10, placed above the address. For
        // location 7 with six address bits, cmd is 0x187.
        int cmd = location | (6 << addr_len);
        int len = 3 + addr_len;
        // The loop sends len + 1 bits, highest first. With six address bits that is ten: a leading
        // 0, the three command bits and the address; the EEPROM ignores zeros before the start
        // bit.
        do {
            uint8_t d = (cmd & (1 << len)) ? kDi : 0;
            // The data line is set before the clock rises and held until it has fallen, because
            // the EEPROM samples it on the rising edge.
            out8(kEnb | d);
            out8(kEnb | d | kClk);
            out8(kEnb | d);
        } while (--len >= 0);
        out8(kEnb);
        return rd(RTL_9346CR, 1) & 1;
    }
    unsigned read_word(int location, int addr_len, int *dummy = nullptr)
    {
        int d = command(location, addr_len);
        if (dummy) {
            *dummy = d;
        }
        unsigned v = 0;
        for (int i = 16; i > 0; i--) {
            // The rising edge moves the next bit to DO, so the read has to come after it. Sixteen
            // rounds build the word from the highest bit down.
            out8(kEnb | kClk);
            v = (v << 1) | (rd(RTL_9346CR, 1) & 1);
            out8(kEnb);
        }
        out8(0);
        return v;
    }
};

TEST_F(RtlEepromTest, LinuxReadsTheIdAndTheAddress)
{
    int dummy = -1;
    EXPECT_EQ(read_word(0, 6, &dummy), 0x8129u);
    EXPECT_EQ(dummy, 0) << "a dummy 0 before the data";
    // The part takes six address bits, so the two extra clocks already shift data out and the word
    // comes back displaced. A driver can tell the address length from this mismatch.
    EXPECT_NE(read_word(0, 8), 0x8129u) << "an 8-bit address probe finds the 93C46";
    EXPECT_EQ(read_word(1, 6), 0x10ECu);
    EXPECT_EQ(read_word(2, 6), 0x8139u);
    // Words 7 to 9 hold the station address with the first byte in the low half: 52 54 becomes
    // 0x5452.
    EXPECT_EQ(read_word(7, 6), 0x5452u);
    EXPECT_EQ(read_word(8, 6), 0x1200u);
    EXPECT_EQ(read_word(9, 6), 0x7034u);
    EXPECT_EQ(read_word(10, 6), 0u);
    EXPECT_EQ(rd(RTL_9346CR, 1), 0u) << "DO reads 0 with CS low";
}

TEST_F(RtlEepromTest, AutoLoadResets)
{
    wr(RTL_IMR, 0x0005, 2);
    // Bits 7-6 set to 01 select auto-load, which resets the adapter and then returns the register
    // to 0.
    out8(0x40);
    EXPECT_EQ(rd(RTL_IMR, 2), 0u);
    EXPECT_EQ(rd(RTL_9346CR, 1), 0u);
}

TEST_F(RtlTest, TimerCountAndInterrupt)
{
    wr(RTL_TCTR, 0, 4);
    advance_ns(1000);
    // The count advances once in 30 ns, and 1000 / 30 rounds down to 33.
    EXPECT_EQ(rd(RTL_TCTR, 4), 33u);
    wr(RTL_IMR, RTL_INT_PCSTIMEOUT, 2);
    wr(RTL_TIMERINT, 1000, 4); // 30 us
    // The count has run for 1 us since TCTR was written, so this step reaches 29 us, just short of
    // the 30 us limit; the next one reaches 31 us.
    advance_ns(28000);
    EXPECT_FALSE(rd(RTL_ISR, 2) & RTL_INT_PCSTIMEOUT);
    advance_ns(2000);
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_PCSTIMEOUT);
    EXPECT_TRUE(intx());
    wr(RTL_ISR, RTL_INT_PCSTIMEOUT, 2);
    EXPECT_FALSE(intx());
    // "H" stops the clock: the timer stays silent and frames are refused.
    wr(RTL_HLTCLK, 'H', 1);
    EXPECT_EQ(rd(RTL_HLTCLK, 1), 0u);
    // This is 2^33 periods of 30 ns, enough for a running 32-bit count to wrap twice, so the timer
    // would have to fire if the clock were not stopped.
    advance_ns(int64_t(30) << 33);
    EXPECT_FALSE(rd(RTL_ISR, 2) & RTL_INT_PCSTIMEOUT);
    rx_on(RTL_RX_ACCEPT_ALL_PHYS);
    Bytes f = eth_frame(kRtlMac, 60);
    // The adapter's receive is called directly so that its own return value, -1 for a refusal, is
    // what the test sees.
    EXPECT_EQ(nic_nc()->info->receive(nic_nc(), f.data(), f.size()), -1);
    wr(RTL_HLTCLK, 'R', 1);
    EXPECT_EQ(rd(RTL_HLTCLK, 1), 1u);
}

TEST_F(RtlTest, PhyResetAndLink)
{
    // Both registers are moved off their defaults first; otherwise the PHY reset below would have
    // nothing visible to restore.
    wr(RTL_ANAR, 0x0001, 2);
    wr(RTL_ANER, 0x0000, 2);
    wr(RTL_BMCR, 0x8000, 2);
    EXPECT_EQ(rd(RTL_ANAR, 2), 0x05E1u);
    EXPECT_EQ(rd(RTL_ANER, 2), 1u);
    // The adapter reports a link change through this same interrupt bit, so it has to be unmasked
    // for the line to rise.
    wr(RTL_IMR, RTL_INT_RXUNDERRUN, 2);
    // The test plays the network core's part: it sets the flag first and then calls the callback,
    // which looks at the flag.
    nic_nc()->link_down = true;
    nic_nc()->info->link_status_changed(nic_nc());
    EXPECT_EQ(rd(RTL_BMSR, 2) & 4, 0u);
    EXPECT_EQ(rd(RTL_MSR, 1), 0xD4u);
    EXPECT_TRUE(rd(RTL_ISR, 2) & RTL_INT_RXUNDERRUN);
    EXPECT_TRUE(intx());
    nic_nc()->link_down = false;
    nic_nc()->info->link_status_changed(nic_nc());
    EXPECT_EQ(rd(RTL_BMSR, 2) & 4, 4u);
}

class RtlStateTest : public RtlTest
{
  protected:
    Bytes save()
    {
        return zuvo_test_save_bytes(
            [&](ZUVOFile *f) { vmstate_save_state(f, &vmstate_rtl8139, r, nullptr, &error_abort); });
    }
    int load(const Bytes &b, int version = 5)
    {
        ZUVOFile *f = zuvo_test_input(b);
        // Errors are returned rather than treated as fatal, since tests also load states that must
        // be refused; the message is freed and the code is the result.
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_rtl8139, r, version, &err);
        error_free(err);
        zuvo_fclose(f);
        return ret;
    }
};

TEST_F(RtlStateTest, RoundTrip)
{
    // Size bits of 1 select 8192 << 1 = 16384 bytes, a size the new adapter does not have after
    // reset.
    rx_on(RTL_RX_ACCEPT_ALL_PHYS | (1 << 11));
    wr(RTL_CPCR, RTL_CPCR_TXENB, 2);
    wr(RTL_TSAD0 + 4, 0xCAFE, 4);
    wr(RTL_IMR, 0x0005, 2);
    wr(RTL_TIMERINT, 5000, 4);
    wr(RTL_MAR0 + 7, 0x80, 1);
    r->currTxDesc = 2;
    r->RxBufAddr = 0x124;
    r->tally_counters.RxOkMul = 9;
    r->eeprom.mode = Chip9346_data_read;
    advance_ns(3000);
    Bytes state = save();
    // destroy sets r to null and make points it at the new adapter, so the checks below read the
    // loaded device.
    destroy();
    make();
    ASSERT_EQ(load(state), 0);
    EXPECT_EQ(r->RxBufferSize, 16384u);
    EXPECT_EQ(r->TxAddr[1], 0xCAFEu);
    EXPECT_EQ(r->IntrMask, 0x0005);
    EXPECT_EQ(r->TimerInt, 5000u);
    EXPECT_EQ(r->mult[7], 0x80);
    EXPECT_EQ(r->currTxDesc, 2u);
    EXPECT_EQ(r->RxBufAddr, 0x124u);
    EXPECT_EQ(r->tally_counters.RxOkMul, 9u);
    EXPECT_EQ(r->cplus_enabled, 1u);
    EXPECT_EQ(r->eeprom.mode, Chip9346_data_read);
    EXPECT_EQ(r->eeprom.contents[0], 0x8129);
    // Saving again compares the whole stream, including fields not checked above. No clock step
    // lies between the two saves.
    EXPECT_EQ(save(), state) << "the loaded device saves the same bytes";
    EXPECT_FALSE(nic_nc()->link_down);
}

TEST_F(RtlStateTest, RefusesSlotRingSizeAndPointersOutOfRange)
{
    // The first row takes the highest accepted slot and pointers with the largest ring. The others
    // break one value: 12288 is not one of the four sizes, and a write address of 8192 is already
    // past the end of an 8192-byte ring.
    struct {
        uint32_t slot, size, addr, ptr;
        int want;
    } rows[] = {{3, 65536, 65532, 65535, 0}, {4, 8192, 0, 0, -EINVAL},
                {0xFFFFFFFF, 8192, 0, 0, -EINVAL}, {0, 0, 0, 0, -EINVAL},
                {0, 12288, 0, 0, -EINVAL}, {0, 131072, 0, 0, -EINVAL},
                {0, 8192, 8192, 0, -EINVAL}, {0, 8192, 0, 100000, -EINVAL}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.slot);
        SCOPED_TRACE(row.size);
        SCOPED_TRACE(row.addr);
        // The bad values are written into the device just to be saved; it is then destroyed before
        // it has to use them.
        r->currTxDesc = row.slot;
        r->RxBufferSize = row.size;
        r->RxBufAddr = row.addr;
        r->RxBufPtr = row.ptr;
        Bytes state = save();
        destroy();
        make();
        EXPECT_EQ(load(state), row.want);
    }
}

TEST_F(RtlStateTest, OldStreamTakesCPlusFromTheCommand)
{
    r->CpCmd = 0x0001;
    r->cplus_enabled = 0;
    // A recognisable pattern lets the test prove that it cuts the right four bytes out of the
    // stream.
    r->tally_counters.RxOkMul = 0xA5A5A5A5;
    // A version-3 stream has neither RxOkMul nor the trailing cplus_enabled.
    Bytes state = save();
    ASSERT_GE(state.size(), 12u);
    // RxOkMul starts 12 bytes before the end and cplus_enabled is the last four. The four bytes
    // between them stay, so the old stream is eight bytes shorter.
    size_t mul = state.size() - 12;
    ASSERT_EQ(Bytes(state.begin() + mul, state.begin() + mul + 4), Bytes(4, 0xA5));
    state.erase(state.begin() + mul, state.begin() + mul + 4);
    state.resize(state.size() - 4);
    destroy();
    make();
    ASSERT_EQ(load(state, 3), 0);
    // The flag was saved as 0 and cut off, so a 1 here can come only from the C+ bit in CpCmd.
    EXPECT_EQ(r->cplus_enabled, 1u);
}

} // namespace
