// The PCnet function's configuration header, the port table in both I/O
// modes on both BARs, the address PROM, the CSR and BCR rules, the
// interrupt formula and the poll timer on the virtual clock.
#include "pcnet-fixture.h"
#include "util/log.h"

namespace pcnet_test
{
namespace
{

TEST_F(PcnetTest, ConfigurationHeader)
{
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x20001022u);
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x02000010u); // class and revision
    EXPECT_EQ(cfg_read(kDevfn, 0x06, 2), 0x0280u);
    EXPECT_EQ(cfg_read(kDevfn, 0x2c, 4), 0u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), 1u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3e, 1), 0x06u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3f, 1), 0xffu);
    // Both BARs are 32 bytes: I/O and memory.
    cfg_write(kDevfn, 0x10, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(kDevfn, 0x10, 4), 0xffffffe1u);
    cfg_write(kDevfn, 0x14, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(kDevfn, 0x14, 4), 0xffffffe0u);
}

TEST_F(PcnetTest, WordAndDoubleWordModes)
{
    out(kIo + 0x12, 0x58, 2);
    EXPECT_EQ(in(kIo + 0x12, 2), 0x58u);
    out(kIo + 0x12, 0xff, 2); // RAP keeps 7 bits
    EXPECT_EQ(in(kIo + 0x12, 2), 0x7fu);
    // Word mode: double-word register accesses read all ones; bytes too.
    EXPECT_EQ(in(kIo + 0x10, 4), 0xffffffffu);
    EXPECT_EQ(in(kIo + 0x12, 1), 0xffu);
    EXPECT_EQ(in(kIo + 0x18, 2), 0xffffu);
    // A double-word write at RDP only selects double-word mode.
    out(kIo + 0x12, 0, 2);
    out(kIo + 0x10, 0x0001, 4);
    EXPECT_EQ(s->csr[0] & 0x0101, 0u) << "the write must not reach CSR0";
    EXPECT_TRUE(s->bcr[18] & 0x80);
    EXPECT_EQ(in(kIo + 0x12, 2), 0xffffu);
    out(kIo + 0x12, 0x22, 2); // ignored now
    EXPECT_EQ(s->rap, 0);
    // Double-word mode: RAP at 0x14, BDP at 0x1c, RESET at 0x18.
    out(kIo + 0x14, 88, 4);
    EXPECT_EQ(in(kIo + 0x14, 4), 88u);
    EXPECT_EQ(in(kIo + 0x10, 4), 0x02621003u) << "CSR88 is the 32-bit chip id";
    out(kIo + 0x14, 20, 4);
    EXPECT_EQ(in(kIo + 0x1c, 4), 0x0200u);
    EXPECT_EQ(in(kIo + 0x16, 2), 0xffffu);
    // APROM: aligned double words only.
    uint32_t w = in(kIo + 0x00, 4);
    EXPECT_EQ(w, 0x12005452u);
    EXPECT_EQ(in(kIo + 0x01, 1), 0xffu);
    EXPECT_EQ(in(kIo + 0x18, 4), 0u) << "the reset port";
    EXPECT_FALSE(s->bcr[18] & 0x80) << "reset leaves double-word mode";
    EXPECT_EQ(s->rap, 0);
    EXPECT_EQ(in(kIo + 0x12, 2), 0u);
    // The memory BAR dispatches the same way.
    uint16_t v = 77;
    ASSERT_EQ(
        address_space_write(&address_space_memory, kMmio + 0x12, MEMTXATTRS_UNSPECIFIED, &v, 2),
        MEMTX_OK);
    EXPECT_EQ(s->rap, 77);
    EXPECT_EQ(in(kIo + 0x14, 2), 0u) << "a word read at 0x14 resets";
    EXPECT_EQ(s->rap, 0);
}

TEST_F(PcnetTest, AddressProm)
{
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(in(kIo + i, 1), kMac[i]) << i;
    }
    EXPECT_EQ(in(kIo + 0x0e, 1), 0x57u);
    EXPECT_EQ(in(kIo + 0x0f, 1), 0x57u);
    EXPECT_EQ(in(kIo + 0x0e, 2), 0x5757u);
    EXPECT_EQ(in(kIo + 0x09, 1), 0x11u);
    EXPECT_EQ(in(kIo + 0x01, 2), 0xffffu) << "unaligned word";
    unsigned sum = 0;
    for (int i = 0; i < 16; i++) {
        sum += (i == 12 || i == 13) ? 0 : in(kIo + i, 1);
    }
    EXPECT_EQ(in(kIo + 0x0c, 2), sum & 0xffff) << "checksum";
    out(kIo + 0x00, 0xaa, 1);
    out(kIo + 0x02, 0xbbbb, 2);
    EXPECT_EQ(in(kIo + 0x00, 1), kMac[0]) << "writes ignored without BCR2 bit 8";
    bcr_w(2, 0x0102);
    out(kIo + 0x00, 0xaa, 1);
    out(kIo + 0x02, 0xbbcc, 2);
    EXPECT_EQ(in(kIo + 0x00, 1), 0xaau);
    EXPECT_EQ(in(kIo + 0x02, 2), 0xbbccu);
}

TEST_F(PcnetTest, CsrRules)
{
    EXPECT_EQ(csr_r(0), 0x0004u);
    // CSR0: 7 after a stop stays stopped (INIT and STRT dropped).
    csr_w(0, 0x0004);
    csr_w(0, 0x0007);
    EXPECT_EQ(csr_r(0) & 0x0007, 0x0004u);
    EXPECT_EQ(s->csr[0] & 0x0103, 0u);
    // CSR76/78 store 0 as 512.
    csr_w(76, 0);
    EXPECT_EQ(csr_r(76), 512u);
    csr_w(78, 0);
    EXPECT_EQ(csr_r(78), 512u);
    csr_w(78, 16);
    EXPECT_EQ(csr_r(78), 16u);
    // CSR4: the bits of 0x026a clear by one, the rest are taken.
    s->csr[4] = 0x026a;
    csr_w(4, 0x0022 | 0x1000);
    EXPECT_EQ(s->csr[4], (0x026a & ~0x0022) | 0x1000);
    // CSR5: 0x0a90 likewise.
    s->csr[5] = 0x0a90;
    csr_w(5, 0x0810 | 0x0001);
    EXPECT_EQ(s->csr[5], (0x0a90 & ~0x0810) | 0x0001);
    s->csr[5] = 0;
    // CSR16/17 alias CSR1/2.
    csr_w(16, 0x1234);
    csr_w(17, 0x0056);
    EXPECT_EQ(csr_r(1), 0x1234u);
    EXPECT_EQ(csr_r(17), 0x0056u);
    // Read-only or unknown CSRs ignore writes.
    csr_w(6, 0xffff);
    csr_w(88, 0);
    csr_w(100, 7);
    EXPECT_EQ(s->csr[6], 0u);
    EXPECT_EQ(s->csr[88], 0x1003u);
    EXPECT_EQ(s->csr[100], 0x0200u);
    // CSR112 only while stopped or suspended.
    csr_w(112, 5);
    EXPECT_EQ(csr_r(112), 5u);
    s->csr[0] &= ~0x0004;
    csr_w(112, 9);
    EXPECT_EQ(csr_r(112), 5u);
    s->csr[5] |= 1; // SPND
    csr_w(112, 9);
    EXPECT_EQ(csr_r(112), 9u);
}

TEST_F(PcnetTest, ErrSummarisesBitsElevenToFourteen)
{
    for (uint16_t bit : {0x0800, 0x1000, 0x2000, 0x4000}) {
        s->csr[0] = (uint16_t)(0x0004 | bit);
        EXPECT_EQ(csr_r(0) & 0x8000, 0x8000u) << bit;
    }
    s->csr[0] = 0x0004 | 0x0400;
    EXPECT_EQ(csr_r(0) & 0x8000, 0u);
    // Writing ones clears the flags of 0x7f00.
    s->csr[0] = 0x0004 | 0x7f00;
    csr_w(0, 0x1000);
    EXPECT_EQ(s->csr[0] & 0x7f00, 0x6f00);
}

TEST_F(PcnetTest, BcrRules)
{
    // BCR4-7 bit 15 follows the link over the enabled status bits.
    EXPECT_EQ(bcr_r(4), 0x80c0u);
    NetClientState *nc = zuvo_get_queue(s->nic);
    nc->link_down = 1;
    nc->info->link_status_changed(nc);
    EXPECT_EQ(bcr_r(4), 0x00c0u);
    nc->link_down = 0;
    nc->info->link_status_changed(nc);
    bcr_w(4, 0x0080);
    EXPECT_EQ(bcr_r(4), 0x0080u) << "bit 6 clear: no link indication";
    bcr_w(5, 0x8040);
    EXPECT_EQ(bcr_r(5), 0x8040u);
    EXPECT_EQ(bcr_r(40), 0u) << "beyond the file";
    bcr_w(3, 0x1234);
    EXPECT_EQ(bcr_r(3), 0u) << "not writable";
    // BCR20 while stopped: the style picks SSIZE32 and CSRPCNET.
    struct Row {
        uint32_t write, read;
    };
    for (Row r :
         {Row{0x0000, 0x0200}, Row{0x0001, 0x0101}, Row{0x0002, 0x0302}, Row{0x0303, 0x0303}}) {
        bcr_w(20, r.write);
        EXPECT_EQ(bcr_r(20), r.read) << r.write;
        EXPECT_EQ(csr_r(58), r.read);
    }
    zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
    testing::internal::CaptureStderr();
    bcr_w(20, 0x0007);
    std::string err = testing::internal::GetCapturedStderr();
    zuvo_set_log(0, &error_abort);
    EXPECT_NE(err.find("pcnet: Bad SWSTYLE=0x07"), std::string::npos) << err;
    EXPECT_EQ(bcr_r(20), 0x0200u);
    // CSR58 goes through the same rule and keeps what was written.
    csr_w(58, 0x0002);
    EXPECT_EQ(s->bcr[20], 0x0302u);
    EXPECT_EQ(s->csr[58], 0x0002u);
    // Not while running.
    s->csr[0] &= ~0x0004;
    bcr_w(20, 0x0000);
    EXPECT_EQ(s->bcr[20], 0x0302u);
}

TEST_F(PcnetTest, InterruptFormula)
{
    struct Row {
        uint16_t csr0, csr3, csr4, csr5;
        bool intr, line;
    };
    static const Row rows[] = {
        {0x0040, 0x0000, 0x0000, 0x0000, false, false},
        {0x0440, 0x0000, 0x0000, 0x0000, true, true},   // RINT
        {0x0400, 0x0000, 0x0000, 0x0000, true, false},  // RINT without IENA
        {0x0440, 0x0400, 0x0000, 0x0000, false, false}, // RINT masked
        {0x4040, 0x0000, 0x0000, 0x0000, true, true},   // BABL
        {0x2040, 0x0000, 0x0000, 0x0000, false, false}, // CERR never interrupts
        {0x0140, 0x0100, 0x0000, 0x0000, false, false}, // IDON masked
        {0x0040, 0x0000, 0x0002, 0x0000, true, true},   // JAB, unmasked
        {0x0040, 0x0000, 0x0003, 0x0000, false, false}, // JAB masked
        {0x0040, 0x0000, 0x0200, 0x0000, true, true},   // MFCO
        {0x0040, 0x0000, 0x0008, 0x0000, true, true},   // TXSTRT, unmasked
        {0x0040, 0x0000, 0x000c, 0x0000, false, false}, // TXSTRT masked
        {0x0040, 0x0000, 0x0115, 0x0000, false, false}, // reset masks
        {0x0040, 0x0000, 0x0000, 0x0018, true, true},   // MPINT with MPINTE
        {0x0040, 0x0000, 0x0000, 0x0010, false, false}, // MPINT alone
        {0x0000, 0x0000, 0x0000, 0x0018, true, false},  // needs IENA
        {0x0000, 0x0000, 0x0000, 0x0300, true, true},   // SINT+SINTE: always
        {0x0000, 0x0000, 0x0000, 0x0c00, true, true},   // EXDINT+EXDINTE: always
        {0x0000, 0x0000, 0x0000, 0x0800, false, false},
    };
    for (const Row &r : rows) {
        s->csr[0] = r.csr0;
        s->csr[3] = r.csr3;
        s->csr[4] = r.csr4;
        s->csr[5] = r.csr5;
        pcnet_update_irq(s);
        SCOPED_TRACE(testing::Message()
                     << std::hex << r.csr0 << " " << r.csr3 << " " << r.csr4 << " " << r.csr5);
        EXPECT_EQ((s->csr[0] & 0x80) != 0, r.intr);
        EXPECT_EQ(intx(), r.line);
        EXPECT_EQ(s->isr, r.line ? 1 : 0);
    }
    // The user interrupt command fires once with IENA.
    s->csr[0] = 0x0040;
    s->csr[3] = s->csr[5] = 0;
    s->csr[4] = 0x0080;
    pcnet_update_irq(s);
    EXPECT_TRUE(intx());
    EXPECT_EQ(s->csr[4], 0x0040);
    s->csr[0] = 0;
    s->csr[4] = 0x0080;
    pcnet_update_irq(s);
    EXPECT_EQ(s->csr[4], 0x0080) << "without IENA the command waits";
}

TEST_F(PcnetTest, PollPeriodOnTheVirtualClock)
{
    // Running, with nothing to do: the timer re-arms (0x10000 - POLL) x 30 ns
    // ahead, POLL counting on from where the last expiry left it.
    init32(2, 0, 0);
    for (uint16_t pint : {0x0000, 0x8000, 0xfff0}) {
        SCOPED_TRACE(pint);
        s->csr[47] = pint;
        s->timer = 1; // long ago: the next run polls and reloads POLL from PINT
        pcnet_poll_timer(s);
        EXPECT_EQ(s->csr[46], pint);
        int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
        EXPECT_EQ(timer_expire_time_ns(s->poll_timer), now + 30 * (0x10000 - pint));
    }
    // A short gap leaves POLL at the count of 30 ns steps: now + POLL - timer.
    s->csr[46] = 0x100;
    s->timer = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) / 30 - 0x200;
    pcnet_poll_timer(s);
    EXPECT_EQ(s->csr[46], 0x300);
    EXPECT_EQ(timer_expire_time_ns(s->poll_timer),
              zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 30 * (0x10000 - 0x300));
    // Stopped, suspended or with DPOLL the timer stays off.
    for (int which = 0; which < 3; which++) {
        init32(2, 0, 0);
        if (which == 0) {
            csr_w(0, 0x0004);
        } else if (which == 1) {
            s->csr[5] |= 1;
        } else {
            s->csr[4] |= 0x1000;
        }
        pcnet_poll_timer(s);
        EXPECT_FALSE(timer_pending(s->poll_timer)) << which;
    }
}

TEST_F(PcnetTest, PortAccessesLeaveThePeriodsEndWhereItIs)
{
    // POLL carries the 30 ns steps on from access to access, so the end of
    // the period does not move, to the nanosecond, however the accesses
    // fall between the steps; the period's own poll then arms the next one
    // a whole period on.
    init32(2, 0, 0);
    advance_ns(11);
    (void)csr_r(0);
    int64_t due = timer_expire_time_ns(s->poll_timer);
    ASSERT_GT(due, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    for (int64_t step : {7, 13, 29, 1, 31, 59, 1000, 30 * 0x1000 + 17}) {
        advance_ns(step);
        (void)csr_r(0);
        csr_w(4, s->csr[4]);
        EXPECT_EQ(timer_expire_time_ns(s->poll_timer), due) << "after a step of " << step;
    }
    advance_ns(due - zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    int64_t next = timer_expire_time_ns(s->poll_timer);
    EXPECT_GE(next, due + 30 * (0x10000 - (int64_t)s->csr[47]) - 30);
    EXPECT_LE(next, due + 30 * (0x10000 - (int64_t)s->csr[47]) + 30);
}

TEST_F(PcnetTest, PollRunsOncePerPeriodHoweverOftenThePortsAreRead)
{
    // The poll refreshes the receive descriptor registers from the ring; a
    // descriptor the guest hands over without touching a register shows in
    // CSR41 only once a whole poll period has passed since the last poll,
    // however many port accesses come in between.
    init32(2, 2, 2);
    for (int i = 0; i < 4; i++) {
        rx_desc(i, 2048, false);
    }
    advance_ns(30 * 0x10000 + 30);
    ASSERT_EQ(csr_r(41) & 0x8000, 0u);
    rx_desc(0, 2048);
    int64_t due = timer_expire_time_ns(s->poll_timer);
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    ASSERT_GT(due - now, 100000) << "the next poll is most of a period away";
    int64_t step = (due - now - 1000) / 1000;
    for (int i = 0; i < 1000; i++) {
        advance_ns(step);
        (void)csr_r(0);
    }
    EXPECT_EQ(csr_r(41) & 0x8000, 0u) << "a thousand port reads within one period, no poll";
    advance_ns(30 * 0x10000 + 30);
    EXPECT_EQ(csr_r(41) & 0x8000, 0x8000u) << "the period's poll found the descriptor";
}

// The levels the line is driven to, consecutive repeats folded: an edge
// the interrupt controller must see shows as a 1 however briefly it lasts.
std::vector<int> line_levels;

void record_level(void *, int, int level)
{
    if (line_levels.empty() || line_levels.back() != level) {
        line_levels.push_back(level);
    }
}

TEST_F(PcnetTest, APortAccessDrivesEveryChangeOfTheInterruptLine)
{
    // The poll a register access begins with may finish a transmit the
    // guest asked for earlier; its interrupt reaches the line at once,
    // though the access itself then clears it (an edge-triggered
    // controller latches it).  The user interrupt command is turned into
    // UINT before the access reads CSR4.  With nothing changed, the line
    // keeps its level throughout.
    struct Row {
        const char *what;
        bool transmit; // a transmit is pending when the access comes
        uint16_t csr4; // set just before the access
        bool write;    // write VALUE to the selected CSR, else read it
        uint32_t csr;  // the CSR RAP selects
        uint16_t value;
        std::vector<int> levels; // from the line's level before the access
        uint32_t read;           // the value read (reads only; CSR4's bits 6 and 7)
    };
    const Row rows[] = {
        {"transmit, access clears TINT", true, 0, true, 0, 0x0240, {0, 1, 0}, 0},
        {"transmit, access reads CSR88", true, 0, false, 88, 0, {0, 1}, 0x1003},
        {"nothing pending, line low", false, 0, false, 88, 0, {0}, 0x1003},
        // UINT itself is no interrupt source: the command's interrupt is
        // the one update that takes it.
        {"UINTCMD", false, 0x0080, false, 4, 0, {0, 1, 0}, 0x0040},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sent.clear();
        init32(2, 2, 2);
        Bytes f = frame_to(kMac, 100);
        mem_write(kTxData, f.data(), f.size());
        tx_desc(0, kTxData, (int)f.size(), 0x8000 | 0x0300);
        csr_w(0, 0x0040 | 0x0100 | 0x0200 | 0x0400); // IENA, clear IDON TINT RINT
        ASSERT_FALSE(intx());
        out(kIo + 0x12, r.csr, 2);
        line_levels = {0};
        s->irq->observer = record_level;
        if (r.transmit) {
            s->csr[0] |= 0x0008; // TDMD, left for the next poll
        }
        s->csr[4] |= r.csr4;
        if (r.write) {
            out(kIo + 0x10, r.value, 2);
        } else {
            // CSR4's mask bits are left out.
            uint32_t mask = r.csr == 4 ? 0x00c0 : 0xffff;
            EXPECT_EQ(in(kIo + 0x10, 2) & mask, r.read);
        }
        s->irq->observer = nullptr;
        EXPECT_EQ(sent.size(), r.transmit ? 1u : 0u);
        EXPECT_EQ(line_levels, r.levels);
        EXPECT_EQ(intx(), r.levels.back() == 1);
    }
}

} // namespace
} // namespace pcnet_test
