// The e1000 register file through the memory BAR: the register map, the
// interrupt registers and mitigation on the virtual clock, the PHY behind
// MDIC, the EEPROM through EERD and bit-banged through EECD, link changes,
// reset and the three adapter types.
#include "e1000-fixture.h"

namespace
{

TEST_F(E1000Test, RegisterMap)
{
    make();
    struct Row {
        uint32_t off;
        uint32_t write;
        uint32_t read; // after the write
    };
    static const Row rows[] = {
        {0x0000, 0x04000041, 0x00000041},  // CTRL: RST is stored cleared
        {0x0008, 0xffffffff, 0x80080783},  // STATUS ignores writes
        {0x0014, 0x00000300, 0x00000300},  // EERD without START: the value
        {0x0038, 0x000088a8, 0x000088a8},  // VET
        {0x00c4, 0x12345678, 0x00005678},  // ITR: 16 bits
        {0x0e00, 0x11223344, 0x11223344},  // LEDCTL
        {0x1000, 0x00000020, 0x00000020},  // PBA
        {0x2800, 0x12345678, 0x12345678},  // RDBAL
        {0x2808, 0xffffffff, 0x000fff80},  // RDLEN
        {0x2810, 0x12345678, 0x00005678},  // RDH
        {0x2820, 0xffffffff, 0x0000ffff},  // RDTR
        {0x282c, 0xffffffff, 0x0000ffff},  // RADV
        {0x3808, 0x00001234, 0x00001200},  // TDLEN
        {0x3810, 0x00012345, 0x00002345},  // TDH
        {0x3818, 0x00012345, 0x00002345},  // TDT masked (TCTL EN is clear)
        {0x3828, 0x01010000, 0x01010000},  // TXDCTL
        {0x382c, 0x00012345, 0x00002345},  // TADV
        {0x4000, 0x00000005, 0x00000000},  // CRCERRS ignores writes
        {0x4010, 0x00000005, 0x00000000},  // MPC ignores writes
        {0x5204, 0xdeadbeef, 0xdeadbeef},  // MTA[1]
        {0x5408, 0x01020304, 0x01020304},  // RA[2]
        {0x57fc, 0xcafef00d, 0xcafef00d},  // VFTA[127]
        {0x5808, 0x0000000f, 0x0000000f},  // WUFC
        {0x5820, 0x00000000, 0x00222300},  // MANC ignores writes
        {0x5844, 0x0a000001, 0x0a000001},  // IP4AT word 1
        {0x5b50, 0x00000003, 0x00000003},  // SWSM
        {0x5f08, 0xffffffff, 0x000007ff},  // FFLT: 11 bits
        {0x9004, 0xffffffff, 0x0000000f},  // FFMT: 4 bits
        {0x9804, 0xffffffff, 0xffffffff},  // FFVT
        {0x10004, 0x55aa55aa, 0x55aa55aa}, // PBM word 1
        {0x1fffc, 0x12345678, 0x12345678}, // PBM last word
        {0x00d8, 0xffffffff, 0x00000000},  // IMC reads 0
        {0x0004, 0xffffffff, 0x00000000},  // no register
        {0x0458, 0xffffffff, 0x00000000},  // AIT, gated
        {0x2410, 0xffffffff, 0x00000000},  // RDFH, gated
        {0x3430, 0xffffffff, 0x00000000},  // TDFPC, gated
        {0x5800, 0xffffffff, 0x00000000},  // WUC, gated
        {0x5840, 0xffffffff, 0x00000000},  // IP4AT word 0, gated
        {0x9000, 0xffffffff, 0x00000000},  // FFMT word 0, gated
        {0x10000, 0xffffffff, 0x00000000}, // PBM word 0, gated
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "offset 0x" << r.off);
        wr(r.off, r.write);
        EXPECT_EQ(rd(r.off), r.read);
        // The dispatch tables agree: what reads back is served, the rest is not.
        EXPECT_EQ(macreg_readops[r.off >> 2] != nullptr &&
                      !(mac_reg_access[r.off >> 2] & MAC_ACCESS_FLAG_NEEDED),
                  r.read != 0 || r.off == 0x4000 || r.off == 0x4010);
    }
    // A gated counter still counts: the stored value exists, the read is 0.
    e->mac_reg[TSCTC] = 7;
    EXPECT_EQ(rd(TSCTC << 2), 0u);
    // The I/O BAR reads 0 and ignores writes.
    out(kIo, 0x12345678, 4);
    EXPECT_EQ(in(kIo, 4), 0u);
    EXPECT_EQ(in(kIo + 4, 4), 0u);
    // Identity and configuration bytes.
    EXPECT_EQ(cfg_read(kDevfn, 0x00, 4), 0x100e8086u);
    EXPECT_EQ(cfg_read(kDevfn, 0x08, 4), 0x02000003u);
    EXPECT_EQ(cfg_read(kDevfn, 0x0c, 1), 0x10u);
    EXPECT_EQ(cfg_read(kDevfn, 0x3d, 1), 1u);
}

TEST_F(E1000Test, EveryIndexOfTheMap)
{
    make();
    // Plain storage, each word: what a write of all ones and of a pattern
    // leaves.
    struct Range {
        uint32_t first, last, mask;
    } storage[] = {
        {0x5200, 0x53fc, 0xffffffff},   // MTA
        {0x5400, 0x547c, 0xffffffff},   // RA
        {0x5600, 0x57fc, 0xffffffff},   // VFTA
        {0x5844, 0x5858, 0xffffffff},   // IP4AT words 1-6
        {0x5884, 0x588c, 0xffffffff},   // IP6AT words 1-3
        {0x5a04, 0x5a7c, 0xffffffff},   // WUPM words 1-31
        {0x5f04, 0x5f18, 0x000007ff},   // FFLT words 1-6
        {0x9004, 0x93f8, 0x0000000f},   // FFMT words 1-254
        {0x9804, 0x9bf8, 0xffffffff},   // FFVT words 1-254
        {0x10004, 0x1fffc, 0xffffffff}, // PBM words 1-16383
    };
    std::vector<bool> covered(E1000_MAC_REGS);
    for (const Range &r : storage) {
        for (uint32_t off = r.first; off <= r.last; off += 4) {
            covered[off >> 2] = true;
            wr(off, 0xffffffff);
            ASSERT_EQ(rd(off), r.mask) << std::hex << off;
            wr(off, 0x5a5a5a5a);
            ASSERT_EQ(rd(off), 0x5a5a5a5a & r.mask) << std::hex << off;
        }
    }
    // Registers with their own rows elsewhere.
    static const uint32_t own_rows[] = {
        0x0000, 0x0008, 0x0010, 0x0014, 0x0020, 0x0038, 0x00c0, 0x00c4, 0x00c8,
        0x00d0, 0x00d8, 0x0100, 0x0400, 0x0e00, 0x1000, 0x2800, 0x2804, 0x2808,
        0x2810, 0x2818, 0x2820, 0x282c, 0x3800, 0x3804, 0x3808, 0x3810, 0x3818,
        0x3828, 0x382c, 0x4000, 0x4004, 0x4008, 0x400c, 0x4010, 0x4074, 0x4080,
        0x40c0, 0x40c4, 0x40c8, 0x40cc, 0x40d0, 0x40d4, 0x5808, 0x5820, 0x5b50,
    };
    for (uint32_t off : own_rows) {
        covered[off >> 2] = true;
    }
    // Everything else, the gated registers among it, reads 0 after a write
    // of all ones.
    int others = 0;
    for (uint32_t i = 0; i < E1000_MAC_REGS; i++) {
        if (covered[i]) {
            continue;
        }
        others++;
        wr(i << 2, 0xffffffff);
        ASSERT_EQ(rd(i << 2), 0u) << std::hex << (i << 2);
    }
    EXPECT_GT(others, 10000);
}

TEST_F(E1000Test, CountersClearOnRead)
{
    make();
    e->mac_reg[GPRC] = 3;
    e->mac_reg[TPT] = 4;
    e->mac_reg[TORL] = 0x11;
    e->mac_reg[TORH] = 0x22;
    e->mac_reg[CRCERRS] = 9;
    EXPECT_EQ(rd(GPRC << 2), 3u);
    EXPECT_EQ(rd(GPRC << 2), 0u);
    EXPECT_EQ(rd(TPT << 2), 4u);
    EXPECT_EQ(rd(TPT << 2), 0u);
    // The low half stays until the high half is read, which clears both.
    EXPECT_EQ(rd(TORL << 2), 0x11u);
    EXPECT_EQ(rd(TORL << 2), 0x11u);
    EXPECT_EQ(rd(TORH << 2), 0x22u);
    EXPECT_EQ(rd(TORL << 2), 0u);
    EXPECT_EQ(rd(TORH << 2), 0u);
    EXPECT_EQ(rd(CRCERRS << 2), 9u);
    EXPECT_EQ(rd(CRCERRS << 2), 9u) << "CRCERRS is not cleared by reading";
}

TEST_F(E1000Test, SaturatingCountersAndPairs)
{
    uint32_t mac[E1000_MAC_REGS] = {};
    mac[TPR] = 0xfffffffe;
    e1000x_inc_reg_if_not_full(mac, TPR);
    e1000x_inc_reg_if_not_full(mac, TPR);
    EXPECT_EQ(mac[TPR], 0xffffffffu);
    mac[TORL] = 0xfffffff0;
    e1000x_grow_8reg_if_not_full(mac, TORL, 0x20);
    EXPECT_EQ(mac[TORL], 0x10u);
    EXPECT_EQ(mac[TORH], 1u);
    mac[TORL] = 0xfffffff0;
    mac[TORH] = 0xffffffff;
    e1000x_grow_8reg_if_not_full(mac, TORL, 0x20);
    EXPECT_EQ(mac[TORL], 0xffffffffu);
    EXPECT_EQ(mac[TORH], 0xffffffffu);
    // 63 bytes count nowhere, 64 in the first counter, 1024 in the last.
    struct {
        size_t size;
        int reg; // -1: none
    } sizes[] = {{63, -1}, {64, 0},  {65, 1},   {127, 1},  {128, 2},
                 {511, 3}, {512, 4}, {1023, 4}, {1024, 5}, {16384, 5}};
    for (auto &c : sizes) {
        uint32_t m[E1000_MAC_REGS] = {};
        e1000x_increase_size_stats(m, PRCregs, c.size);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(m[PRCregs[i]], i == c.reg ? 1u : 0u) << c.size << " bytes, counter " << i;
        }
    }
}

TEST_F(E1000Test, TimeSyncArithmetic)
{
    make(); // the virtual clock runs
    uint32_t mac[E1000_MAC_REGS] = {};
    int64_t timadj = 0;
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    // Period 0 counts as 1; an increment of 16 per period: one tick per ns.
    e1000x_set_timinca(mac, &timadj, 16);
    EXPECT_EQ(timadj, now);
    e1000x_timestamp(mac, timadj, 0x100, 0x101);
    EXPECT_EQ((uint64_t)mac[0x101] << 32 | mac[0x100], (uint64_t)(2 * now));
    // Period 2, increment 8: a quarter tick per ns; the adjustment adds the
    // new rate's count so far and takes the old one's away.
    e1000x_set_timinca(mac, &timadj, 2u << 24 | 8);
    EXPECT_EQ(timadj, now + now / 4 - now);
    e1000x_timestamp(mac, timadj, 0x100, 0x101);
    EXPECT_EQ((uint64_t)mac[0x101] << 32 | mac[0x100], (uint64_t)(now / 4 + now / 4));
}

TEST_F(E1000Test, IcrReadTwiceReturnsCausesThenZeroAndLowersIntx)
{
    make();
    wr(IMS << 2, E1000_ICR_LSC | E1000_ICR_RXT0);
    wr(ICS << 2, E1000_ICR_LSC);
    EXPECT_TRUE(intx());
    EXPECT_EQ(rd(ICS << 2), E1000_ICR_LSC) << "ICS mirrors ICR";
    EXPECT_EQ(rd(ICR << 2), E1000_ICR_LSC);
    EXPECT_FALSE(intx());
    EXPECT_EQ(rd(ICR << 2), 0u);
    // A masked cause is held but not signalled; IMC masks, IMS unmasks.
    advance_ns(1000000);
    wr(IMC << 2, E1000_ICR_LSC);
    wr(ICS << 2, E1000_ICR_LSC);
    EXPECT_FALSE(intx());
    EXPECT_EQ(rd(IMS << 2), (uint32_t)E1000_ICR_RXT0);
    wr(IMS << 2, E1000_ICR_LSC);
    EXPECT_TRUE(intx());
    // Writing ICR clears the causes whose bits are 1.
    wr(ICR << 2, E1000_ICR_LSC);
    EXPECT_FALSE(intx());
}

TEST_F(E1000Test, MitigationWindowOnTheVirtualClock)
{
    struct Case {
        uint32_t itr, tadv, radv;
        int64_t window_ns;
    } cases[] = {
        {0, 0, 0, 128000},    // at least 500 x 256 ns
        {1000, 0, 0, 256000}, // ITR in 256 ns units
        {100, 0, 0, 128000},  // below the floor
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.itr);
        make();
        wr(ITR << 2, c.itr);
        wr(IMS << 2, E1000_ICR_LSC);
        wr(ICS << 2, E1000_ICR_LSC); // first edge: at once
        EXPECT_TRUE(intx());
        EXPECT_TRUE(e->mit_timer_on);
        rd(ICR << 2);
        EXPECT_FALSE(intx());
        advance_ns(50000);
        wr(ICS << 2, E1000_ICR_LSC); // inside the window: held
        EXPECT_FALSE(intx());
        advance_ns(c.window_ns - 50000 - 1);
        EXPECT_FALSE(intx());
        advance_ns(1);
        EXPECT_TRUE(intx()) << "signalled when the window closes";
        rd(ICR << 2);
        destroy();
        sent.clear();
    }
}

// The main loop may run the window's timer late: a cause that comes after
// the window's end but before the timer ran is signalled at once and opens
// the next window, one that comes before the end is still held.
TEST_F(E1000Test, MitigationWindowEndsOnTimeWhenItsTimerRunsLate)
{
    auto late = [](int64_t ns) { ztest_clock_counter += ns; }; // no timer runs
    for (int64_t after_end : {-1, 0, 700000}) {
        SCOPED_TRACE(after_end);
        make();
        wr(IMS << 2, E1000_ICR_LSC);
        wr(ICS << 2, E1000_ICR_LSC);
        ASSERT_TRUE(intx());
        rd(ICR << 2);
        late(128000 + after_end);
        wr(ICS << 2, E1000_ICR_LSC);
        EXPECT_EQ(intx(), after_end >= 0);
        EXPECT_TRUE(e->mit_timer_on);
        if (after_end >= 0) {
            // The next window runs from here; the old timer's late run
            // neither ends it nor signals again.
            rd(ICR << 2);
            advance_ns(0);
            late(50000);
            wr(ICS << 2, E1000_ICR_LSC);
            EXPECT_FALSE(intx()) << "held by the window the late cause opened";
            advance_ns(128000 - 50000 - 1);
            EXPECT_FALSE(intx());
            advance_ns(1);
            EXPECT_TRUE(intx());
        } else {
            advance_ns(1);
            EXPECT_TRUE(intx()) << "the timer still closes the window";
        }
        rd(ICR << 2);
        destroy();
        sent.clear();
    }
}

TEST_F(E1000Test, MitigationUsesTadvAfterAnInterruptDelayDescriptor)
{
    make();
    wr(IMS << 2, E1000_ICR_TXDW);
    wr(TADV << 2, 100); // 100 x 4 = 400 < 500: the floor holds
    wr(ITR << 2, 2000);
    tx_ring(16);
    Bytes f = eth_frame(kMac, 60);
    mem_write(kTxData, f.data(), f.size());
    tx_desc(0, kTxData, 60 | E1000_TXD_CMD_EOP | E1000_TXD_CMD_RS | E1000_TXD_CMD_IDE);
    wr(TDT << 2, 1);
    EXPECT_TRUE(intx());
    rd(ICR << 2);
    wr(ICS << 2, E1000_ICR_TXDW);
    advance_ns(128000 - 1);
    EXPECT_FALSE(intx()) << "TADV x 4 = 400 is below ITR, raised to 500";
    advance_ns(1);
    EXPECT_TRUE(intx());
}

TEST_F(E1000Test, MdicAndThePhy)
{
    make();
    auto mdic = [&](uint32_t v) {
        wr(MDIC << 2, v);
        return rd(MDIC << 2);
    };
    constexpr uint32_t phy1 = 1u << E1000_MDIC_PHY_SHIFT;
    auto reg = [](uint32_t n) { return n << E1000_MDIC_REG_SHIFT; };
    EXPECT_EQ(mdic(E1000_MDIC_OP_READ | phy1 | reg(2)) & 0xffff, 0x0141u);
    EXPECT_EQ(mdic(E1000_MDIC_OP_READ | phy1 | reg(3)) & 0xffff, 0x0c20u);
    uint32_t v = mdic(E1000_MDIC_OP_READ | phy1 | reg(7) | 0x1234);
    EXPECT_TRUE(v & E1000_MDIC_ERROR);
    EXPECT_EQ(v & 0xffff, 0x1234u) << "data bits unchanged";
    EXPECT_TRUE(v & E1000_MDIC_READY);
    // Another PHY address: the old value with ERROR.
    v = mdic(E1000_MDIC_OP_READ | (2u << E1000_MDIC_PHY_SHIFT) | reg(2));
    EXPECT_TRUE(v & E1000_MDIC_ERROR);
    // A read-only register refuses a write; a writable one stores it.
    EXPECT_TRUE(mdic(E1000_MDIC_OP_WRITE | phy1 | reg(1) | 0) & E1000_MDIC_ERROR);
    EXPECT_EQ(e->phy_reg[1], 0x794du);
    EXPECT_FALSE(mdic(E1000_MDIC_OP_WRITE | phy1 | reg(4) | 0x01e1) & E1000_MDIC_ERROR);
    EXPECT_EQ(e->phy_reg[4], 0x01e1u);
    for (uint32_t n = 0; n < 32; n++) {
        bool readable = phy_regcap[n] & PHY_R;
        EXPECT_EQ(!(mdic(E1000_MDIC_OP_READ | phy1 | reg(n)) & E1000_MDIC_ERROR), readable) << n;
    }
    // INT_EN raises MDAC.
    wr(IMS << 2, E1000_ICR_MDAC);
    mdic(E1000_MDIC_OP_READ | phy1 | reg(2) | E1000_MDIC_INT_EN);
    EXPECT_EQ(rd(ICR << 2) & E1000_ICR_MDAC, E1000_ICR_MDAC);
    // The control register keeps neither reset nor restart; restart drops
    // the link for 500 ms of negotiation.
    advance_ns(1000000);
    ASSERT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
    mdic(E1000_MDIC_OP_WRITE | phy1 | reg(0) | 0x9340);
    EXPECT_EQ(e->phy_reg[0], 0x1140u);
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU);
    wr(IMS << 2, E1000_ICR_LSC);
    advance_ns(500000000 - 1);
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU);
    advance_ns(1);
    EXPECT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
    EXPECT_EQ(e->phy_reg[1] & 0x24, 0x24);
    EXPECT_TRUE(e->phy_reg[5] & 0x4000);
    EXPECT_TRUE(rd(ICR << 2) & E1000_ICR_LSC);
}

// The Linux driver's Microwire read: request and grant, chip select,
// opcode 110 and six address bits shifted out most significant first,
// sixteen data bits shifted in on rising clock edges.
uint16_t bitbang_read(E1000Test *t, std::function<uint32_t()> rd_eecd,
                      std::function<void(uint32_t)> wr_eecd, int word)
{
    (void)t;
    uint32_t eecd = rd_eecd();
    wr_eecd(eecd | E1000_EECD_REQ);
    EXPECT_TRUE(rd_eecd() & E1000_EECD_GNT);
    eecd = rd_eecd() & ~(E1000_EECD_DI | E1000_EECD_SK);
    wr_eecd(eecd);
    eecd |= E1000_EECD_CS;
    wr_eecd(eecd);
    auto shift_out = [&](uint32_t data, int count) {
        for (int mask = 1 << (count - 1); mask; mask >>= 1) {
            eecd = (eecd & ~E1000_EECD_DI) | ((data & mask) ? E1000_EECD_DI : 0);
            wr_eecd(eecd);
            wr_eecd(eecd | E1000_EECD_SK);
            wr_eecd(eecd);
        }
        eecd &= ~E1000_EECD_DI;
        wr_eecd(eecd);
    };
    shift_out(E1000_EEPROM_READ_OPCODE, 3);
    shift_out((uint32_t)word, 6);
    uint16_t data = 0;
    for (int i = 0; i < 16; i++) {
        data = (uint16_t)(data << 1);
        wr_eecd(eecd | E1000_EECD_SK);
        if (rd_eecd() & E1000_EECD_DO) {
            data |= 1;
        }
        wr_eecd(eecd);
    }
    // Standby, then release.
    wr_eecd(eecd & ~(E1000_EECD_CS | E1000_EECD_SK));
    wr_eecd(rd_eecd() & ~E1000_EECD_REQ);
    return data;
}

TEST_F(E1000Test, EepromThroughEerdAndEecd)
{
    make();
    uint16_t words[64];
    uint16_t sum = 0;
    for (int i = 0; i < 64; i++) {
        wr(EERD << 2, (uint32_t)i << 8 | 1);
        uint32_t v = rd(EERD << 2);
        EXPECT_TRUE(v & E1000_EEPROM_RW_REG_DONE);
        words[i] = (uint16_t)(v >> 16);
        sum = (uint16_t)(sum + words[i]);
    }
    EXPECT_EQ(sum, 0xBABA);
    EXPECT_EQ(words[0], 0x5452);
    EXPECT_EQ(words[1], 0x1200);
    EXPECT_EQ(words[2], 0x6034);
    EXPECT_EQ(words[11], 0x100e);
    EXPECT_EQ(words[13], 0x100e);
    EXPECT_EQ(words[12], 0x8086);
    // Beyond word 63: done without data.
    wr(EERD << 2, 64u << 8 | 1);
    EXPECT_EQ(rd(EERD << 2), (64u << 8) | E1000_EEPROM_RW_REG_DONE);
    auto r = [&] { return rd(EECD << 2); };
    auto w = [&](uint32_t v) { wr(EECD << 2, v); };
    EXPECT_EQ(r() & (E1000_EECD_PRES | E1000_EECD_GNT), E1000_EECD_PRES | E1000_EECD_GNT);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(bitbang_read(this, r, w, i), words[i]) << "word " << i;
    }
    // Another opcode reads nothing: DO stays set.
    w(E1000_EECD_CS);
    for (int b = 0; b < 9; b++) {
        uint32_t di = (0x5 << 6) & (1 << (8 - b)) ? E1000_EECD_DI : 0;
        w(E1000_EECD_CS | di);
        w(E1000_EECD_CS | di | E1000_EECD_SK);
        w(E1000_EECD_CS | di);
    }
    for (int i = 0; i < 16; i++) {
        w(E1000_EECD_CS | E1000_EECD_SK);
        EXPECT_TRUE(r() & E1000_EECD_DO);
        w(E1000_EECD_CS);
    }
}

TEST_F(E1000Test, LinkChangesAndResetWithTheLinkDown)
{
    make();
    wr(IMS << 2, E1000_ICR_LSC);
    NetClientState *nc = nic_nc();
    nc->link_down = 1;
    nc->info->link_status_changed(nc);
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU);
    EXPECT_EQ(e->phy_reg[1] & 0x24, 0);
    EXPECT_TRUE(rd(ICR << 2) & E1000_ICR_LSC);
    device_cold_reset(DEVICE(dev));
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU) << "reset keeps a down link down";
    EXPECT_EQ(rd(VET << 2), 0x8100u);
    EXPECT_EQ(rd(CTRL << 2), 0x00140240u);
    EXPECT_EQ(rd(RA << 2), 0x12005452u);
    EXPECT_EQ(rd((RA + 1) << 2), 0x80006034u);
    // Link up with negotiation pending: negotiated 500 ms later.
    nc->link_down = 0;
    nc->info->link_status_changed(nc);
    EXPECT_FALSE(rd(STATUS << 2) & E1000_STATUS_LU);
    advance_ns(500000000);
    EXPECT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
    // Negotiation complete: the next link-up is immediate.
    nc->link_down = 1;
    nc->info->link_status_changed(nc);
    e->phy_reg[1] |= 0x20;
    nc->link_down = 0;
    nc->info->link_status_changed(nc);
    EXPECT_TRUE(rd(STATUS << 2) & E1000_STATUS_LU);
}

TEST_F(E1000Test, AdapterTypesAndProperties)
{
    struct {
        const char *type;
        uint32_t id;
        uint16_t phy_id2;
    } rows[] = {{"e1000", 0x100e8086, 0x0c20},
                {"e1000-82544gc", 0x100c8086, 0x0c30},
                {"e1000-82545em", 0x100f8086, 0x0c20}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        make(r.type);
        EXPECT_EQ(cfg_read(kDevfn, 0, 4), r.id);
        EXPECT_EQ(e->phy_reg[3], r.phy_id2);
        wr(EERD << 2, 11u << 8 | 1);
        EXPECT_EQ(rd(EERD << 2) >> 16, r.id >> 16);
        EXPECT_NE(object_property_find(OBJECT(dev), "bootindex"), nullptr);
        std::string want = std::string("model=") + r.type + ",macaddr=52:54:00:12:34:60";
        EXPECT_EQ(std::string(nic_nc()->info_str), want);
        destroy();
    }
    // "init-vet" off: VET stays 0 after reset.
    configure = [](DeviceState *ds) { zdev_prop_set_bit(ds, "init-vet", false); };
    make();
    EXPECT_EQ(rd(VET << 2), 0u);
}

TEST_F(E1000Test, WritingRaRefreshesTheInformationString)
{
    make();
    wr(RA << 2, 0x44332211);
    wr((RA + 1) << 2, 0x80006655);
    EXPECT_EQ(std::string(nic_nc()->info_str), "model=e1000,macaddr=11:22:33:44:55:66");
}

} // namespace
