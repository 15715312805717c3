// The local APIC of real xp-p4 CPUs: registers through the window at
// 0xfee00000 and the x2APIC MSRs, with the CPU request bits, the request
// registers and the virtual clock observed.  The test thread poses as the
// CPUs' own thread, so interrupt decisions are made at once.
#include "target-i386/x86-ram-fixture.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "hw/intc/ioapic.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa.h"
#include "hw/core/gpio.h"
#include "hw/core/sysbus.h"
#include "hw/rtc/mc146818rtc.h"
#include "system/rtc.h"
#include "util/option.h"
#include "hw/timer/fake-clock.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/gdbstub.h"

#include <string>
#include <vector>

namespace
{
using test_clock::fake_ns;
constexpr hwaddr kApic = APIC_DEFAULT_ADDRESS;

int64_t now()
{
    return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
}

void advance_to(int64_t when)
{
    fake_ns += when - now();
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
}

// The first realized APIC's window is the machine's for the rest of the
// process, so its APIC lives as long: on a CPU taken off the CPU list and out
// of the APIC table.
void keep_the_window()
{
    static bool kept;
    if (kept) {
        return;
    }
    X86CPU *keeper = x86_test_cpu("xp-p4").release();
    keeper->apic_id = 31;
    ASSERT_TRUE(x86_cpu_apic_create(keeper, &error_abort));
    ASSERT_TRUE(x86_cpu_apic_realize(keeper, &error_abort));
    local_apics[31] = nullptr;
    DeviceState *apic = keeper->apic_state;
    x86_cpu_unrealizefn(keeper);
    keeper->apic_state = apic;
    kept = true;
}

// The CPU whose APIC the window acts for.  Out of line: the sanitizer build
// reported a null store for this thread-local written inline in the loops
// below, which the plain build runs without fault.
__attribute__((noinline)) void use_cpu(X86CPU *c)
{
    current_cpu = c ? &c->parent_obj : nullptr;
}

ZuvoThread *test_thread()
{
    static ZuvoThread me;
    zuvo_thread_get_self(&me);
    return &me;
}

class ApicTest : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        test_clock::start_virtual_clock();
        keep_the_window();
        cpus.clear();
        add_cpu(std::move(cpu), 0);
        cpu0 = cpus[0].get();
        use_cpu(cpu0);
    }
    void TearDown() override
    {
        use_cpu(nullptr);
        for (size_t i = cpus.size(); i-- > 1;) {
            drop_apic(cpus[i].get());
            cpus[i].reset();
        }
        drop_apic(cpu0);
        cpu = std::move(cpus[0]);
        cpus.clear();
        X86RamTest::TearDown();
    }

    void add_cpu(X86CPUPtr c, uint32_t apic_id)
    {
        c->apic_id = apic_id;
        c->parent_obj.thread = test_thread();
        ASSERT_TRUE(x86_cpu_apic_create(c.get(), &error_abort));
        ASSERT_TRUE(x86_cpu_apic_realize(c.get(), &error_abort));
        apic_designate_bsp(c->apic_state, apic_id == 0);
        device_cold_reset(c->apic_state);
        c->parent_obj.interrupt_request = 0;
        cpus.push_back(std::move(c));
    }
    X86CPU *more_cpu(uint32_t apic_id, const PropList &props = {})
    {
        add_cpu(x86_test_cpu("xp-p4", props), apic_id);
        return cpus.back().get();
    }
    static void drop_apic(X86CPU *c)
    {
        if (c->apic_state) {
            zdev_unrealize(c->apic_state);
            object_unref(c->apic_state);
            c->apic_state = nullptr;
        }
        c->parent_obj.thread = nullptr;
    }

    static APICCommonState *st(X86CPU *c) { return APIC_COMMON(c->apic_state); }
    APICCommonState *s0() { return st(cpu0); }
    // Register I of the current CPU's APIC through the window.
    static uint32_t rd(int i) { return ldl_le_phys(&address_space_memory, kApic + i * 16); }
    static void wr(int i, uint32_t v) { stl_le_phys(&address_space_memory, kApic + i * 16, v); }
    // Accepts the highest deliverable vector as the CPU's delivery would.
    int ack(X86CPU *c = nullptr) { return apic_get_interrupt((c ? c : cpu0)->apic_state); }
    static uint32_t req(X86CPU *c) { return c->parent_obj.interrupt_request; }
    static bool irr(X86CPU *c, int v) { return st(c)->irr[v >> 5] & (1u << (v & 31)); }
    // Software-enables the current CPU's APIC with vector 0xff as spurious.
    static void enable() { wr(APIC_REG_SVR, 0x1ff); }

    std::vector<X86CPUPtr> cpus;
    X86CPU *cpu0 = nullptr;
};

TEST_F(ApicTest, ResetState)
{
    APICCommonState *s = s0();
    EXPECT_EQ(cpu_get_apic_base(cpu0->apic_state), 0xfee00900u); // enabled, BSP
    EXPECT_EQ(rd(APIC_REG_ID), 0u);
    EXPECT_EQ(rd(APIC_REG_VERSION), 0x50014u);
    EXPECT_EQ(rd(APIC_REG_SVR), 0xffu);
    EXPECT_EQ(rd(APIC_REG_DFR), 0xffffffffu);
    for (int i = 0; i < APIC_LVT_NB; i++) {
        EXPECT_EQ(rd(APIC_REG_LVT + i), APIC_LVT_MASKED) << i;
    }
    // The divide register reads 0 while the timer runs undivided.
    EXPECT_EQ(rd(APIC_REG_DIVIDE), 0u);
    EXPECT_EQ(s->count_shift, 0);
    EXPECT_EQ(s->timer_expiry, -1);
    EXPECT_EQ(s->wait_for_sipi, 0); // the BSP
    X86CPU *ap = more_cpu(1);
    EXPECT_EQ(cpu_get_apic_base(ap->apic_state), 0xfee00800u);
    EXPECT_EQ(st(ap)->wait_for_sipi, 1);
}

// Registers without a meaning fail and set the illegal-address bit; the
// read-only ones ignore writes.
TEST_F(ApicTest, UnassignedAndReadOnlyRegisters)
{
    for (int i : {0x00, 0x01, 0x04, 0x0c, 0x29, 0x2f, 0x3a, 0x3d, 0x3f, 0x40, 0xff}) {
        s0()->esr = 0;
        EXPECT_EQ(rd(i), 0u) << i;
        EXPECT_EQ(s0()->esr, APIC_ESR_ILLEGAL_ADDRESS) << i;
    }
    s0()->esr = 0;
    wr(APIC_REG_VERSION, 0);
    wr(APIC_REG_PPR, 0xff);
    wr(APIC_REG_ISR, 0xffffffff);
    wr(APIC_REG_ESR, 0xffffffff);
    EXPECT_EQ(rd(APIC_REG_VERSION), 0x50014u);
    EXPECT_EQ(rd(APIC_REG_PPR), 0u);
    EXPECT_EQ(rd(APIC_REG_ISR), 0u);
    EXPECT_EQ(rd(APIC_REG_ESR), 0u);
    // Self IPI is an x2APIC register: in xAPIC mode it fails without the bit.
    uint64_t v = 0;
    EXPECT_EQ(apic_register_write(s0(), APIC_REG_SELF_IPI, 0x40), -1);
    EXPECT_EQ(s0()->esr, 0u);
    EXPECT_FALSE(irr(cpu0, 0x40));
    EXPECT_EQ(apic_msr_read(cpu0->apic_state, APIC_REG_ID, &v), -1); // not in x2APIC mode
    // Narrow accesses: reads give 0 and writes are dropped.
    EXPECT_EQ(ldub_phys(&address_space_memory, kApic + APIC_REG_VERSION * 16), 0u);
    stw_le_phys(&address_space_memory, kApic + APIC_REG_TPR * 16, 0x40);
    EXPECT_EQ(rd(APIC_REG_TPR), 0u);
}

// A vector is held back while its class is not above the processor
// priority; the acknowledge then answers with the spurious vector.
TEST_F(ApicTest, ArbitrationAgainstTaskPriority)
{
    struct Case {
        uint8_t tpr;
        int vector;
        int expected; // the acknowledge's answer
    };
    const Case cases[] = {
        {0x50, 0x55, 0xff}, {0x50, 0x5f, 0xff}, {0x50, 0x61, 0x61}, {0x00, 0x10, 0x10},
        {0x0f, 0x10, 0x10}, {0x10, 0x1f, 0xff}, {0xf0, 0xfe, 0xff}, {0xef, 0xf0, 0xf0},
    };
    enable();
    for (const Case &c : cases) {
        device_cold_reset(cpu0->apic_state);
        enable();
        wr(APIC_REG_TPR, c.tpr);
        MSIMessage m = {.address = kApic, .data = (uint32_t)c.vector};
        apic_send_msi(&m);
        EXPECT_EQ(ack(), c.expected) << std::hex << (int)c.tpr << " " << c.vector;
        bool held = c.expected == 0xff;
        EXPECT_EQ(irr(cpu0, c.vector), held) << c.vector;
        EXPECT_EQ(rd(APIC_REG_ISR + (c.vector >> 5)) >> (c.vector & 31) & 1, held ? 0u : 1u);
    }
    // An in-service vector raises the priority above the TPR.
    device_cold_reset(cpu0->apic_state);
    enable();
    MSIMessage m = {.address = kApic, .data = 0x81};
    apic_send_msi(&m);
    EXPECT_EQ(ack(), 0x81);
    EXPECT_EQ(rd(APIC_REG_PPR), 0x80u);
    m.data = 0x85;
    apic_send_msi(&m);
    EXPECT_EQ(ack(), 0xff);
    m.data = 0x91;
    apic_send_msi(&m);
    EXPECT_EQ(req(cpu0) & CPU_INTERRUPT_HARD, (uint32_t)CPU_INTERRUPT_HARD);
    EXPECT_EQ(ack(), 0x91);
    wr(APIC_REG_EOI, 0);
    wr(APIC_REG_EOI, 0);
    EXPECT_EQ(ack(), 0x85);
    // Software-disabled: nothing is acknowledged at all.
    wr(APIC_REG_SVR, 0xff);
    m.data = 0x99;
    apic_send_msi(&m);
    EXPECT_EQ(ack(), -1);
}

TEST_F(ApicTest, RequestTwiceIsDeliveredOnceAndCountedOnce)
{
    enable();
    MSIMessage m = {.address = kApic, .data = 0x42};
    kvm_reset_irq_delivered();
    apic_send_msi(&m);
    EXPECT_EQ(kvm_get_irq_delivered(), 1);
    kvm_reset_irq_delivered();
    apic_send_msi(&m);
    EXPECT_EQ(kvm_get_irq_delivered(), 0);
    EXPECT_EQ(ack(), 0x42);
    EXPECT_EQ(ack(), -1);
    EXPECT_EQ(req(cpu0) & CPU_INTERRUPT_HARD, 0u);
}

TEST_F(ApicTest, TprFromCr8AndOffThreadUpdatesOnlyPoll)
{
    enable();
    cpu_set_apic_tpr(cpu0->apic_state, 0x35); // CR8 takes the low nibble
    EXPECT_EQ(rd(APIC_REG_TPR), 0x50u);
    EXPECT_EQ(cpu_get_apic_tpr(cpu0->apic_state), 5u);
    // Another thread only asks the CPU to look again.
    cpu0->parent_obj.thread = nullptr;
    cpu0->parent_obj.interrupt_request = 0;
    MSIMessage m = {.address = kApic, .data = 0x71};
    apic_send_msi(&m);
    EXPECT_EQ(req(cpu0), (uint32_t)CPU_INTERRUPT_POLL);
    cpu0->parent_obj.thread = test_thread();
    apic_poll_irq(cpu0->apic_state);
    EXPECT_TRUE(req(cpu0) & CPU_INTERRUPT_HARD);
}

// The timer with initial count 0xffffffff at every divide value, one-shot
// and periodic: expiries and current counts recomputed from the formulas.
TEST_F(ApicTest, TimerAtEveryDivideValue)
{
    const uint32_t dcr_values[] = {0x0, 0x1, 0x2, 0x3, 0x8, 0x9, 0xa, 0xb};
    const int shifts[] = {1, 2, 3, 4, 5, 6, 7, 0};
    for (bool periodic : {false, true}) {
        for (int k = 0; k < 8; k++) {
            device_cold_reset(cpu0->apic_state);
            enable();
            APICCommonState *s = s0();
            wr(APIC_REG_DIVIDE, dcr_values[k] | 0xf4); // bits other than 3, 1, 0 drop
            EXPECT_EQ(rd(APIC_REG_DIVIDE), dcr_values[k]);
            ASSERT_EQ(s->count_shift, shifts[k]);
            wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x40 | (periodic ? APIC_LVT_TIMER_PERIODIC : 0));
            int64_t t0 = now();
            wr(APIC_REG_INITIAL_COUNT, 0xffffffff);
            const int64_t period = (int64_t)0x100000000 << shifts[k];
            EXPECT_EQ(timer_expire_time_ns(s->timer), t0 + period) << k;
            EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 0xffffffffu);
            advance_to(t0 + (3ll << shifts[k]) + (1ll << shifts[k]) - 1);
            EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 0xfffffffcu) << k;
            advance_to(t0 + period - 1);
            EXPECT_FALSE(irr(cpu0, 0x40));
            EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), periodic ? 0u : 0u);
            advance_to(t0 + period);
            EXPECT_TRUE(irr(cpu0, 0x40)) << k;
            EXPECT_EQ(ack(), 0x40);
            wr(APIC_REG_EOI, 0);
            if (periodic) {
                EXPECT_EQ(timer_expire_time_ns(s->timer), t0 + 2 * period);
                EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 0xffffffffu);
            } else {
                EXPECT_EQ(timer_expire_time_ns(s->timer), -1);
                EXPECT_EQ(s->timer_expiry, -1);
                EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 0u);
            }
        }
    }
}

// A one-shot count n fires (n + 1) units after the load and reads 0 from n
// units on; a new initial count restarts it; masking stops it.
TEST_F(ApicTest, OneShotSmallCountsAndRestart)
{
    enable();
    APICCommonState *s = s0();
    wr(APIC_REG_DIVIDE, 0x1); // divide by 4
    wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x50);
    for (uint32_t n : {1u, 2u, 3u, 1000u}) {
        int64_t t0 = now();
        wr(APIC_REG_INITIAL_COUNT, n);
        EXPECT_EQ(timer_expire_time_ns(s->timer), t0 + ((int64_t)(n + 1) << 2)) << n;
        advance_to(t0 + ((int64_t)n << 2) - 1);
        EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 1u) << n;
        advance_to(t0 + ((int64_t)n << 2));
        EXPECT_EQ(rd(APIC_REG_CURRENT_COUNT), 0u) << n;
        EXPECT_FALSE(irr(cpu0, 0x50));
        advance_to(t0 + ((int64_t)(n + 1) << 2));
        EXPECT_EQ(ack(), 0x50) << n;
        wr(APIC_REG_EOI, 0);
    }
    int64_t t0 = now();
    wr(APIC_REG_INITIAL_COUNT, 100);
    advance_to(t0 + 200);
    wr(APIC_REG_INITIAL_COUNT, 100); // restart
    EXPECT_EQ(timer_expire_time_ns(s->timer), now() + 404);
    wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x50 | APIC_LVT_MASKED);
    EXPECT_EQ(timer_expire_time_ns(s->timer), -1);
    // A zero count never runs, periodic or not.
    wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x50 | APIC_LVT_TIMER_PERIODIC);
    wr(APIC_REG_INITIAL_COUNT, 0);
    EXPECT_EQ(timer_expire_time_ns(s->timer), -1);
}

// Physical destinations, shorthands, flat and cluster logical mode.
TEST_F(ApicTest, IpiDestinations)
{
    X86CPU *c1 = more_cpu(1);
    X86CPU *c2 = more_cpu(2);
    X86CPU *all[] = {cpu0, c1, c2};
    for (X86CPU *c : all) {
        use_cpu(c);
        enable();
    }
    // DFR, and the LDR of each of the three APICs.
    struct Logical {
        uint8_t dfr;
        uint8_t ldr[3];
    };
    const Logical flat = {0xf, {0x01, 0x02, 0x04}};
    const Logical cluster = {0x0, {0x11, 0x12, 0x21}};
    struct Case {
        const char *what;
        const Logical *mode;
        uint32_t icr_high;
        uint32_t icr_low_bits; // shorthand and destination mode
        unsigned received;     // bit per CPU
    };
    const Case cases[] = {
        {"physical 1", nullptr, 1u << 24, 0, 0b010},
        {"physical 2", nullptr, 2u << 24, 0, 0b100},
        {"physical none", nullptr, 7u << 24, 0, 0},
        {"physical broadcast", nullptr, 0xffu << 24, 0, 0b111},
        {"self", nullptr, 2u << 24, 1u << 18, 0b001},
        {"all", nullptr, 0, 2u << 18, 0b111},
        {"all but self", nullptr, 0, 3u << 18, 0b110},
        {"flat 0x05", &flat, 0x05u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b101},
        {"flat 0x02", &flat, 0x02u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b010},
        {"flat 0x08", &flat, 0x08u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0},
        {"flat broadcast", &flat, 0xffu << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b111},
        {"cluster 1 mask 3", &cluster, 0x13u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b011},
        {"cluster 1 mask 2", &cluster, 0x12u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b010},
        {"cluster 2 mask 1", &cluster, 0x21u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b100},
        {"cluster 2 mask 2", &cluster, 0x22u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0},
        {"cluster all mask 1", &cluster, 0xf1u << 24, APIC_ICR_DEST_MODE_LOGICAL, 0b101},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 3; i++) {
            use_cpu(all[i]);
            wr(APIC_REG_DFR, c.mode ? (uint32_t)c.mode->dfr << 28 : 0xffffffff);
            wr(APIC_REG_LDR, c.mode ? (uint32_t)c.mode->ldr[i] << 24 : 0);
            memset(st(all[i])->irr, 0, sizeof(st(all[i])->irr));
        }
        use_cpu(cpu0);
        wr(APIC_REG_ICR_HIGH, c.icr_high);
        wr(APIC_REG_ICR_LOW, 0x66 | c.icr_low_bits);
        unsigned got = 0;
        for (int i = 0; i < 3; i++) {
            got |= irr(all[i], 0x66) << i;
        }
        EXPECT_EQ(got, c.received) << c.what;
        EXPECT_EQ(rd(APIC_REG_ICR_LOW) & (1u << 12), 0u); // never shows as pending
    }
    // An undefined destination format matches nothing in logical mode.
    use_cpu(c1);
    wr(APIC_REG_DFR, 0x70000000);
    wr(APIC_REG_LDR, 0xff000000);
    memset(st(c1)->irr, 0, sizeof(st(c1)->irr));
    use_cpu(cpu0);
    wr(APIC_REG_ICR_HIGH, 0xffu << 24);
    wr(APIC_REG_ICR_LOW, 0x66 | APIC_ICR_DEST_MODE_LOGICAL);
    EXPECT_FALSE(irr(c1, 0x66));
    // Lowest priority goes to the first APIC of the set only.
    for (X86CPU *c : all) {
        memset(st(c)->irr, 0, sizeof(st(c)->irr));
    }
    wr(APIC_REG_ICR_LOW, 0x67 | (2u << 18) | (APIC_DM_LOWPRI << 8));
    EXPECT_TRUE(irr(cpu0, 0x67));
    EXPECT_FALSE(irr(c1, 0x67));
    EXPECT_FALSE(irr(c2, 0x67));
}

TEST_F(ApicTest, NmiSmiInitAndStartup)
{
    X86CPU *ap = more_cpu(1);
    enable();
    struct Case {
        uint32_t icr_low;
        uint32_t request; // raised on the AP
    };
    const Case cases[] = {
        {APIC_DM_NMI << 8, CPU_INTERRUPT_NMI},
        {APIC_DM_SMI << 8, CPU_INTERRUPT_SMI},
        {APIC_DM_INIT << 8 | APIC_ICR_LEVEL_ASSERT, CPU_INTERRUPT_INIT},
        {APIC_DM_INIT << 8 | APIC_ICR_LEVEL_ASSERT | APIC_ICR_TRIGGER_LEVEL, CPU_INTERRUPT_INIT},
        {3u << 8, 0}, // delivery mode 3 does nothing
    };
    wr(APIC_REG_ICR_HIGH, 1u << 24);
    for (const Case &c : cases) {
        ap->parent_obj.interrupt_request = 0;
        wr(APIC_REG_ICR_LOW, c.icr_low);
        EXPECT_EQ(req(ap), c.request) << std::hex << c.icr_low;
    }
    // INIT level de-assert only copies the ids into the arbitration ids.
    st(ap)->id = 5;
    st(ap)->arb_id = 0;
    ap->parent_obj.interrupt_request = 0;
    wr(APIC_REG_ICR_HIGH, 5u << 24);
    wr(APIC_REG_ICR_LOW, APIC_DM_INIT << 8 | APIC_ICR_TRIGGER_LEVEL);
    EXPECT_EQ(st(ap)->arb_id, 5);
    EXPECT_EQ(req(ap), 0u);
    st(ap)->id = 1;
    // Start-up to all but self: every target keeps the vector; only a CPU
    // that waits for it starts there.
    cpu0->parent_obj.interrupt_request = 0;
    wr(APIC_REG_ICR_LOW, APIC_DM_SIPI << 8 | (3u << 18) | 0x9a);
    EXPECT_EQ(req(ap), (uint32_t)CPU_INTERRUPT_SIPI);
    EXPECT_EQ(req(cpu0), 0u);
    EXPECT_EQ(st(ap)->sipi_vector, 0x9a);
    ap->env.eip = 0xfff0;
    ap->parent_obj.halted = true;
    apic_sipi(ap->apic_state);
    EXPECT_EQ(ap->env.segs[R_CS].selector, 0x9a00u);
    EXPECT_EQ(ap->env.segs[R_CS].base, 0x9a000u);
    EXPECT_EQ(ap->env.eip, 0u);
    EXPECT_FALSE(ap->parent_obj.halted);
    EXPECT_EQ(st(ap)->wait_for_sipi, 0);
    // Not waiting any more (and the BSP never is): ignored.
    ap->env.eip = 0x1234;
    apic_sipi(ap->apic_state);
    EXPECT_EQ(ap->env.eip, 0x1234u);
    st(cpu0)->sipi_vector = 0x10;
    uint32_t cs_before = cpu0->env.segs[R_CS].selector;
    apic_sipi(cpu0->apic_state);
    EXPECT_EQ(cpu0->env.segs[R_CS].selector, cs_before);
    // An INIT reset brings the wait back for an AP.
    apic_init_reset(ap->apic_state);
    EXPECT_EQ(st(ap)->wait_for_sipi, 1);
}

TEST_F(ApicTest, LocalVectorTableDelivery)
{
    enable();
    struct Case {
        int lvt;
        uint32_t entry;
        uint32_t request; // besides HARD for a vector
        int vector;       // requested vector or -1
        bool level;
    };
    const Case cases[] = {
        {APIC_LVT_LINT1, 0x20 | APIC_LVT_LEVEL_TRIGGER, 0, 0x20, true},
        {APIC_LVT_LINT1, APIC_DM_NMI << 8, CPU_INTERRUPT_NMI, -1, false},
        {APIC_LVT_LINT1, APIC_DM_SMI << 8, CPU_INTERRUPT_SMI, -1, false},
        {APIC_LVT_LINT1, APIC_DM_EXTINT << 8, CPU_INTERRUPT_HARD, -1, false},
        {APIC_LVT_LINT1, APIC_DM_INIT << 8, 0, -1, false},
        {APIC_LVT_LINT1, 0x21 | APIC_LVT_MASKED, 0, -1, false},
    };
    for (const Case &c : cases) {
        device_cold_reset(cpu0->apic_state);
        enable();
        cpu0->parent_obj.interrupt_request = 0;
        wr(APIC_REG_LVT + c.lvt, c.entry);
        apic_deliver_nmi(cpu0->apic_state);
        if (c.vector >= 0) {
            EXPECT_TRUE(irr(cpu0, c.vector));
            EXPECT_EQ((s0()->tmr[c.vector >> 5] >> (c.vector & 31)) & 1, c.level ? 1u : 0u);
            EXPECT_EQ(req(cpu0), (uint32_t)CPU_INTERRUPT_HARD);
        } else {
            EXPECT_EQ(req(cpu0), c.request) << std::hex << c.entry;
        }
    }
    // The timer entry's trigger bit is not honoured: always edge.
    device_cold_reset(cpu0->apic_state);
    enable();
    wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x30 | APIC_LVT_LEVEL_TRIGGER);
    wr(APIC_REG_INITIAL_COUNT, 1);
    advance_to(now() + 2);
    EXPECT_TRUE(irr(cpu0, 0x30));
    EXPECT_EQ(s0()->tmr[1], 0u);
}

TEST_F(ApicTest, BaseMsrRules)
{
    const uint64_t en = MSR_IA32_APICBASE_ENABLE, extd = MSR_IA32_APICBASE_EXTD;
    struct Case {
        const char *what;
        bool x2apic_cpu;
        uint64_t before; // written first (must succeed)
        uint64_t value;
        int result;
        uint32_t after;
    };
    const Case cases[] = {
        {"move, BSP and EN kept", false, 0, 0xfed00000 | en | 0x100, 0, 0xfed00800},
        {"extd without x2apic", false, 0, 0xfee00000 | en | extd, -1, 0xfee00800},
        {"extd without en", true, 0, 0xfee00000 | extd, -1, 0xfee00800},
        {"to x2apic", true, 0, 0xfee00000 | en | extd, 0, 0xfee00c00},
        {"disabled to x2apic", true, 0xfee00000, 0xfee00000 | en | extd, -1, 0xfee00000},
        {"x2apic to xapic", true, 0xfee00000 | en | extd, 0xfee00000 | en, -1, 0xfee00c00},
        {"x2apic stays", true, 0xfee00000 | en | extd, 0xfee00000 | en | extd, 0, 0xfee00c00},
        {"x2apic to disabled", true, 0xfee00000 | en | extd, 0xfee00000, 0, 0xfee00000},
        {"disable", false, 0, 0xfee00000, 0, 0xfee00000},
        {"re-enable", false, 0xfee00000, 0xfee00000 | en, 0, 0xfee00800},
    };
    for (const Case &c : cases) {
        X86CPU *t = more_cpu(5, c.x2apic_cpu ? PropList{{"x2apic", "on"}} : PropList{});
        DeviceState *d = t->apic_state;
        if (c.before) {
            ASSERT_EQ(cpu_set_apic_base(d, c.before), 0) << c.what;
        }
        EXPECT_EQ(cpu_set_apic_base(d, c.value), c.result) << c.what;
        EXPECT_EQ(cpu_get_apic_base(d), c.after) << c.what;
        EXPECT_EQ((t->env.features[FEAT_1_EDX] & CPUID_APIC) != 0, (c.after & en) != 0) << c.what;
        drop_apic(t);
        cpus.pop_back();
    }
    // Clearing EN also clears the software enable.
    enable();
    ASSERT_EQ(cpu_set_apic_base(cpu0->apic_state, 0xfee00000), 0);
    EXPECT_EQ(s0()->spurious_vec & APIC_SPURIO_ENABLED, 0u);
    EXPECT_FALSE(cpu_is_apic_enabled(cpu0->apic_state));
    // Without an APIC the CPU sees a BSP base and nothing else.
    EXPECT_EQ(cpu_get_apic_base(nullptr), 0x100u);
    EXPECT_EQ(cpu_set_apic_base(nullptr, 0xfee00900), 0);
    EXPECT_EQ(apic_get_interrupt(nullptr), -1);
    EXPECT_EQ(apic_accept_pic_intr(nullptr), -1);
    EXPECT_EQ(apic_get_highest_priority_irr(nullptr), -1);
    EXPECT_FALSE(cpu_is_apic_enabled(nullptr));
    EXPECT_EQ(cpu_get_apic_tpr(nullptr), 0);
    apic_deliver_pic_intr(nullptr, 1);
    apic_poll_irq(nullptr);
    apic_sipi(nullptr);
    apic_init_reset(nullptr);
    apic_deliver_nmi(nullptr);
    cpu_set_apic_tpr(nullptr, 5);
}

TEST_F(ApicTest, X2apicRegisters)
{
    X86CPU *t = more_cpu(0x12, {{"x2apic", "on"}});
    DeviceState *d = t->apic_state;
    use_cpu(t);
    ASSERT_EQ(cpu_set_apic_base(d, 0xfee00000 | MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD),
              0);
    uint64_t v = 0;
    EXPECT_EQ(apic_msr_read(d, APIC_REG_ID, &v), 0);
    EXPECT_EQ(v, 0x12u);
    EXPECT_EQ(apic_msr_read(d, APIC_REG_LDR, &v), 0);
    EXPECT_EQ(v, (1u << 16) | 4u); // cluster 1, bit 2
    EXPECT_EQ(apic_msr_read(d, APIC_REG_DFR, &v), -1);
    EXPECT_EQ(st(t)->esr, 0u);
    for (int i : {APIC_REG_ID, APIC_REG_LDR, APIC_REG_DFR, APIC_REG_ICR_HIGH}) {
        EXPECT_EQ(apic_msr_write(d, i, 0), -1) << i;
    }
    EXPECT_EQ(apic_msr_write(d, APIC_REG_SVR, 0x1ff), 0);
    EXPECT_EQ(apic_msr_write(d, APIC_REG_SELF_IPI, 0x1f3), 0);
    EXPECT_TRUE(irr(t, 0xf3));
    // A 64-bit ICR write carries the 32-bit destination in its high half.
    EXPECT_EQ(apic_msr_write(d, APIC_REG_ICR_LOW, (0x12ull << 32) | 0x55), 0);
    EXPECT_TRUE(irr(t, 0x55));
    EXPECT_EQ(st(t)->icr[1], 0x12u);
    // Logical x2APIC: cluster 1, bit 2; cluster 2 with the same bit misses.
    EXPECT_EQ(apic_msr_write(d, APIC_REG_ICR_LOW, (0x10006ull << 32) | 0x56 | (1u << 11)), 0);
    EXPECT_TRUE(irr(t, 0x56));
    EXPECT_EQ(apic_msr_write(d, APIC_REG_ICR_LOW, (0x20004ull << 32) | 0x57 | (1u << 11)), 0);
    EXPECT_FALSE(irr(t, 0x57));
    // The window reads all ones in x2APIC mode, yet writes still land.
    EXPECT_EQ(rd(APIC_REG_SVR), 0xffffffffu);
    wr(APIC_REG_TPR, 0x80);
    EXPECT_EQ(st(t)->tpr, 0x80);
    // Physical broadcast reaches x2APIC-mode APICs as well.
    memset(st(t)->irr, 0, sizeof(st(t)->irr));
    MSIMessage m = {.address = 0xffffffffull << 32 | kApic | (0xff << 12), .data = 0x91};
    apic_send_msi(&m);
    EXPECT_TRUE(irr(t, 0x91));
    // The MSR helpers refuse while the APIC is in xAPIC mode.
    EXPECT_EQ(apic_msr_read(cpu0->apic_state, APIC_REG_SVR, &v), -1);
    EXPECT_EQ(apic_msr_write(nullptr, APIC_REG_SVR, 0), -1);
}

TEST_F(ApicTest, MsiThroughTheWindow)
{
    X86CPU *c1 = more_cpu(1);
    for (X86CPU *c : {cpu0, c1}) {
        use_cpu(c);
        enable();
    }
    // Physical destination 0xff (bits 19-12) reaches every xAPIC.
    stl_le_phys(&address_space_memory, kApic | (0xff << 12), 0xa1);
    EXPECT_TRUE(irr(cpu0, 0xa1));
    EXPECT_TRUE(irr(c1, 0xa1));
    // Destination 1, level-triggered fixed.
    stl_le_phys(&address_space_memory, kApic | (1 << 12), 0xa2 | (1 << 15));
    EXPECT_TRUE(irr(c1, 0xa2));
    EXPECT_FALSE(irr(cpu0, 0xa2));
    EXPECT_TRUE(st(c1)->tmr[0xa2 >> 5] & (1u << (0xa2 & 31)));
    // Offsets 0-0xf are the MSI window too; a narrow write is dropped.
    stl_le_phys(&address_space_memory, kApic + 8, 0xa3);
    EXPECT_TRUE(irr(cpu0, 0xa3));
    stw_le_phys(&address_space_memory, kApic | (1 << 12), 0xa4);
    EXPECT_FALSE(irr(c1, 0xa4));
    // Without a current CPU the window reads all ones and ignores writes.
    use_cpu(nullptr);
    EXPECT_EQ(rd(APIC_REG_VERSION), 0xffffffffu);
    wr(APIC_REG_TPR, 0x40);
    EXPECT_EQ(st(c1)->tpr, 0u);
    EXPECT_EQ(s0()->tpr, 0u);
}

// An EOI of a level-triggered vector reaches the IOAPIC and lets a pin
// that is still asserted deliver again; an edge one does not.
TEST_F(ApicTest, EoiBroadcastToIoapic)
{
    static IOAPICCommonState *io;
    if (!io) {
        DeviceState *dev = zdev_new(TYPE_IOAPIC);
        ASSERT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort));
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, IOAPIC_DEFAULT_BASE_ADDRESS);
        io = IOAPIC_COMMON(dev);
    }
    device_cold_reset(DEVICE(io));
    enable();
    auto entry = [](int pin, uint64_t e) {
        stl_le_phys(&address_space_memory, IOAPIC_DEFAULT_BASE_ADDRESS, 0x11 + 2 * pin);
        stl_le_phys(&address_space_memory, IOAPIC_DEFAULT_BASE_ADDRESS + 0x10, (uint32_t)(e >> 32));
        stl_le_phys(&address_space_memory, IOAPIC_DEFAULT_BASE_ADDRESS, 0x10 + 2 * pin);
        stl_le_phys(&address_space_memory, IOAPIC_DEFAULT_BASE_ADDRESS + 0x10, (uint32_t)e);
    };
    entry(5, 0x45 | IOAPIC_LVT_TRIGGER_MODE); // level, physical dest 0
    entry(6, 0x46);                           // edge
    zuvo_irq pin5 = zdev_get_gpio_in(DEVICE(io), 5);
    zuvo_irq pin6 = zdev_get_gpio_in(DEVICE(io), 6);
    zuvo_set_irq(pin5, 1);
    EXPECT_EQ(ack(), 0x45);
    EXPECT_TRUE(io->ioredtbl[5] & IOAPIC_LVT_REMOTE_IRR);
    wr(APIC_REG_EOI, 0);
    // Still asserted: delivered again after the EOI.
    EXPECT_EQ(ack(), 0x45);
    zuvo_set_irq(pin5, 0);
    wr(APIC_REG_EOI, 0);
    EXPECT_FALSE(io->ioredtbl[5] & IOAPIC_LVT_REMOTE_IRR);
    EXPECT_EQ(ack(), -1);
    zuvo_set_irq(pin6, 1);
    zuvo_set_irq(pin6, 0);
    EXPECT_EQ(ack(), 0x46);
    EXPECT_EQ(s0()->tmr[0x46 >> 5] & (1u << (0x46 & 31)), 0u);
    wr(APIC_REG_EOI, 0);
    // EOI-broadcast suppression keeps the remote IRR set.
    zuvo_set_irq(pin5, 1);
    wr(APIC_REG_SVR, 0x1ff | APIC_SV_DIRECTED_IO);
    EXPECT_EQ(ack(), 0x45);
    wr(APIC_REG_EOI, 0);
    EXPECT_TRUE(io->ioredtbl[5] & IOAPIC_LVT_REMOTE_IRR);
    zuvo_set_irq(pin5, 0);
}

// The 8259 pair behind LINT0 in ExtINT mode, through the CPU's PIC line.
TEST_F(ApicTest, ExtIntFromThe8259)
{
    static zuvo_irq *isa_lines;
    if (!isa_lines) {
        if (!isabus) {
            isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        }
        isa_lines = i8259_init(isabus, x86_allocate_cpu_irq());
    }
    auto program = [](uint16_t base, uint8_t icw2, uint8_t icw3) {
        cpu_outb(base, 0x11);
        cpu_outb(base + 1, icw2);
        cpu_outb(base + 1, icw3);
        cpu_outb(base + 1, 0x01);
    };
    program(0x20, 0x08, 0x04);
    program(0xa0, 0x70, 0x02);
    enable();
    // LINT0 masked after reset: the APIC refuses the pair's interrupts.
    EXPECT_EQ(apic_accept_pic_intr(cpu0->apic_state), 0);
    zuvo_set_irq(isa_lines[1], 1);
    EXPECT_EQ(req(cpu0) & CPU_INTERRUPT_HARD, 0u);
    EXPECT_EQ(cpu_get_pic_interrupt(&cpu0->env), -1);
    // Unmasking LINT0 in ExtINT mode delivers the pending output at once.
    wr(APIC_REG_LVT + APIC_LVT_LINT0, APIC_DM_EXTINT << 8);
    EXPECT_EQ(apic_accept_pic_intr(cpu0->apic_state), 1);
    EXPECT_TRUE(req(cpu0) & CPU_INTERRUPT_HARD);
    // The pair's vector wins over a pending APIC vector.
    MSIMessage m = {.address = kApic, .data = 0xe0};
    apic_send_msi(&m);
    EXPECT_EQ(cpu_get_pic_interrupt(&cpu0->env), 0x09);
    zuvo_set_irq(isa_lines[1], 0);
    cpu_outb(0x20, 0x20); // EOI to the master
    EXPECT_EQ(cpu_get_pic_interrupt(&cpu0->env), 0xe0);
    wr(APIC_REG_EOI, 0);
    EXPECT_EQ(req(cpu0) & CPU_INTERRUPT_HARD, 0u);
    wr(APIC_REG_LVT + APIC_LVT_LINT0, APIC_LVT_MASKED);
}

// The clock's "slew" policy against a real APIC: a tick whose vector is
// still requested is refused (the delivery counter stays 0) and owed; once
// the guest has taken the vector, a register C read hands the owed tick out.
TEST_F(ApicTest, RtcSlewCountsWhatTheApicRefuses)
{
    static ZuvoOptsList opts_list = {
        .name = "rtc-apic-test",
        .head = ZTAILQ_HEAD_INITIALIZER(opts_list.head),
        .desc = {{}},
    };
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&opts_list, "clock=vm", false);
    configure_rtc(opts);
    zuvo_opts_del(opts);
    if (!isabus) {
        isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    }
    DeviceState *dev = zdev_new(TYPE_MC146818_RTC);
    zdev_prop_set_uint16(dev, "iobase", 0x170);
    object_property_set_str(OBJECT(dev), "lost_tick_policy", "slew", &error_abort);
    ASSERT_TRUE(isa_realize_and_unref(ISA_DEVICE(dev), isabus, &error_abort));
    MC146818RtcState *rtc = MC146818_RTC(dev);
    // The interrupt routing: a rising line becomes vector 0x38 to APIC 0.
    zdev_connect_gpio_out(dev, 0,
                          zuvo_allocate_irq(
                              [](void *, int, int level) {
                                  if (level) {
                                      MSIMessage m = {.address = kApic, .data = 0x38};
                                      apic_send_msi(&m);
                                  }
                              },
                              nullptr, 0));
    enable();
    auto rtc_wr = [](uint8_t i, uint8_t v) {
        cpu_outb(0x170, i);
        cpu_outb(0x171, v);
    };
    auto rtc_rd = [](uint8_t i) {
        cpu_outb(0x170, i);
        return cpu_inb(0x171);
    };
    auto tick = [&] {
        fake_ns += timer_expire_time_ns(rtc->periodic_timer) - now();
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    };
    rtc_wr(RTC_REG_A, 0x26);
    rtc_wr(RTC_REG_B, 0x02 | REG_B_PIE);
    tick();
    EXPECT_TRUE(irr(cpu0, 0x38));
    EXPECT_EQ(rtc->irq_coalesced, 0u);
    rtc_rd(RTC_REG_C); // lowers the line; the vector is still requested
    tick();
    EXPECT_EQ(rtc->irq_coalesced, 1u);
    EXPECT_EQ(ack(), 0x38);
    wr(APIC_REG_EOI, 0);
    rtc_rd(RTC_REG_C); // re-injects the owed tick, which the APIC now takes
    EXPECT_EQ(rtc->irq_coalesced, 0u);
    EXPECT_TRUE(irr(cpu0, 0x38));
    // Retired: no more ticks for the rest of the process.
    rtc_wr(RTC_REG_B, 0x02);
    rtc_wr(RTC_REG_A, 0x70);
    zdev_connect_gpio_out(dev, 0, nullptr);
}

TEST_F(ApicTest, RealizeErrorsAndIdProperty)
{
    DeviceState *dev = zdev_new(TYPE_APIC);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(dev, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "APIC is not attached to a CPU");
    error_free(err);
    err = nullptr;
    APIC_COMMON(dev)->cpu = cpu0;
    object_property_set_uint(OBJECT(dev), "id", 300, &error_abort);
    EXPECT_EQ(APIC_COMMON(dev)->id, 300 & 0xff);
    EXPECT_FALSE(zdev_realize(dev, nullptr, &err));
    EXPECT_STREQ(error_get_pretty(err), "APIC ID 300 requires x2APIC feature in CPU");
    error_free(err);
    err = nullptr;
    object_unref(dev);
    // An id the table cannot hold fails instead of writing past it.
    X86CPUPtr big = x86_test_cpu("xp-p4", {{"x2apic", "on"}});
    big->apic_id = 40;
    ASSERT_TRUE(x86_cpu_apic_create(big.get(), &error_abort));
    EXPECT_FALSE(x86_cpu_apic_realize(big.get(), &err));
    EXPECT_STREQ(error_get_pretty(err), "APIC ID 40 is beyond the APIC table (32 entries)");
    error_free(err);
    object_unref(big->apic_state);
    big->apic_state = nullptr;
    // After realize the id is fixed; reads follow the mode.
    err = nullptr;
    EXPECT_FALSE(object_property_set_uint(OBJECT(cpu0->apic_state), "id", 3, &err));
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(object_property_get_uint(OBJECT(cpu0->apic_state), "id", &error_abort), 0u);
}

// The virtual APIC page in guest RAM mirrors TPR, the highest in-service
// class and the highest request; the TPR is taken back from it.
TEST_F(ApicTest, VirtualApicPage)
{
    constexpr hwaddr page = 0x3000;
    auto byte = [](hwaddr a) { return ldub_phys(&address_space_memory, a); };
    enable();
    wr(APIC_REG_TPR, 0x20);
    stb_phys(&address_space_memory, page + 4, 0);
    apic_enable_vapic(cpu0->apic_state, page);
    EXPECT_EQ(byte(page + 0), 0x20); // tpr
    EXPECT_EQ(byte(page + 4), 1);    // enabled
    MSIMessage m = {.address = kApic, .data = 0x61};
    apic_send_msi(&m);
    EXPECT_EQ(byte(page + 3), 0x61); // irr
    EXPECT_EQ(ack(), 0x61);
    EXPECT_EQ(byte(page + 1), 0x60); // isr class
    EXPECT_EQ(byte(page + 3), 0x00);
    // The guest's own TPR writes into the page win over the register...
    stb_phys(&address_space_memory, page, 0x70);
    EXPECT_EQ(rd(APIC_REG_TPR), 0x70u);
    EXPECT_EQ(cpu_get_apic_tpr(cpu0->apic_state), 7u);
    // ...and CR8 writes are ignored while the page is in use.
    cpu_set_apic_tpr(cpu0->apic_state, 0x3);
    EXPECT_EQ(s0()->tpr, 0x70);
    wr(APIC_REG_EOI, 0);
    EXPECT_EQ(byte(page + 1), 0x00);
    // A reset forgets the page.
    device_cold_reset(cpu0->apic_state);
    EXPECT_EQ(s0()->vapic_paddr, 0u);
}

// The CPU's "info lapic" dump shows this APIC's state, its current count
// and its processor priority.
TEST_F(ApicTest, CpuDumpShowsTheApic)
{
    enable();
    wr(APIC_REG_TPR, 0x30);
    wr(APIC_REG_LVT + APIC_LVT_TIMER, 0x40);
    wr(APIC_REG_INITIAL_COUNT, 1000);
    advance_to(now() + 10);
    testing::internal::CaptureStdout();
    x86_cpu_dump_local_apic_state(&cpu0->parent_obj, 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dumping local APIC state for CPU 0"), std::string::npos) << out;
    EXPECT_NE(out.find("initial_count = 1000 current_count = 990"), std::string::npos) << out;
    EXPECT_NE(out.find("TPR 0x30"), std::string::npos) << out;
    EXPECT_NE(out.find("PPR 0x30"), std::string::npos) << out;
}

TEST_F(ApicTest, SavedStateIsCheckedAndRearmsTheTimer)
{
    APICCommonState *s = s0();
    EXPECT_STREQ(vmstate_apic_common.name, "apic");
    EXPECT_EQ(vmstate_apic_common.version_id, 3);
    for (int shift : {-1, 8, 100}) {
        s->count_shift = shift;
        EXPECT_EQ(vmstate_apic_common.post_load(s, 3), -EINVAL) << shift;
    }
    s->count_shift = 3;
    s->timer_expiry = now() + 500;
    EXPECT_EQ(vmstate_apic_common.post_load(s, 3), 0);
    EXPECT_EQ(timer_expire_time_ns(s->timer), now() + 500);
    s->timer_expiry = -1;
    EXPECT_EQ(vmstate_apic_common.post_load(s, 3), 0);
    EXPECT_EQ(timer_expire_time_ns(s->timer), -1);
    s->wait_for_sipi = 1;
    vmstate_apic_common.pre_load(s);
    EXPECT_EQ(s->wait_for_sipi, 0);
}

} // namespace
