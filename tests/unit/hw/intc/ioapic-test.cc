// The IOAPIC through its window in system memory, with the messages it
// sends recorded by a device at 0xfee00000 and its pins driven as lines.
#include "util/osdep.h"
#include "hw/intc/ioapic.h"
#include "hw/core/gpio.h"
#include "hw/intc/i8259.h"
#include "hw/intc/intc.h"
#include "migration/vmstate.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "hw/timer/fake-clock.h"

#include <string>

namespace
{
using test_clock::fake_ns;
constexpr hwaddr kBase = IOAPIC_DEFAULT_BASE_ADDRESS;
constexpr hwaddr kBase2 = IOAPIC_DEFAULT_BASE_ADDRESS + 0x1000;
} // namespace

class IoapicTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        test_clock::start_virtual_clock();
        static RecordingDevice *msi;
        static IOAPICCommonState *made;
        if (!made) {
            msi = new RecordingDevice();
            add_io(get_system_memory(), 0xfee00000, &msi->ops, msi, "msi", 0x100000);
            made = make(kBase, 0x20, &error_abort);
        }
        rec = msi;
        s = made;
        device_cold_reset(DEVICE(s));
        for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
            set(i, 0);
            s->irq_eoi[i] = 0;
        }
        timer_del(s->delayed_ioapic_service_timer);
        rec->log.clear();
    }

    static IOAPICCommonState *make(hwaddr base, uint8_t version, Error **errp)
    {
        DeviceState *dev = zdev_new(TYPE_IOAPIC);
        object_property_set_uint(OBJECT(dev), "version", version, &error_abort);
        if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), errp)) {
            return nullptr;
        }
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
        return IOAPIC_COMMON(dev);
    }
    static void sel(uint8_t reg, hwaddr base = kBase)
    {
        stl_le_phys(&address_space_memory, base, reg);
    }
    static uint32_t rd(uint8_t reg, hwaddr base = kBase)
    {
        sel(reg, base);
        return ldl_le_phys(&address_space_memory, base + IOAPIC_IOWIN);
    }
    static void wr(uint8_t reg, uint32_t val, hwaddr base = kBase)
    {
        sel(reg, base);
        stl_le_phys(&address_space_memory, base + IOAPIC_IOWIN, val);
    }
    static void entry(int pin, uint64_t e, hwaddr base = kBase)
    {
        wr(0x11 + 2 * pin, (uint32_t)(e >> 32), base);
        wr(0x10 + 2 * pin, (uint32_t)e, base);
    }
    static uint64_t entry(int pin)
    {
        return rd(0x10 + 2 * pin) | (uint64_t)rd(0x11 + 2 * pin) << 32;
    }
    void set(int pin, int level) { zuvo_set_irq(zdev_get_gpio_in(DEVICE(s), pin), level); }
    static void eoi(uint8_t vector, hwaddr base = kBase)
    {
        stl_le_phys(&address_space_memory, base + IOAPIC_EOI, vector);
    }
    // The messages sent since the last call, as (offset, data) pairs.
    std::vector<std::pair<hwaddr, uint64_t>> sent()
    {
        std::vector<std::pair<hwaddr, uint64_t>> out;
        for (const auto &a : rec->log) {
            EXPECT_TRUE(a.is_write);
            EXPECT_EQ(a.size, 4u);
            out.emplace_back(a.addr, a.data);
        }
        rec->log.clear();
        return out;
    }
    using Sent = std::vector<std::pair<hwaddr, uint64_t>>;

    RecordingDevice *rec = nullptr;
    IOAPICCommonState *s = nullptr;
};

TEST_F(IoapicTest, ResetStateAndIdentityRegisters)
{
    EXPECT_EQ(rd(IOAPIC_REG_VER), 0x00170020u);
    wr(IOAPIC_REG_ID, 0xfa000000);
    EXPECT_EQ(rd(IOAPIC_REG_ID), 0x0a000000u); // four bits kept
    EXPECT_EQ(rd(IOAPIC_REG_ARB), 0x0a000000u);
    wr(IOAPIC_REG_VER, 0);
    wr(IOAPIC_REG_ARB, 0);
    EXPECT_EQ(rd(IOAPIC_REG_VER), 0x00170020u);
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        EXPECT_EQ(entry(pin), IOAPIC_LVT_MASKED) << pin;
    }
    // The index register reads back; the window repeats every 256 bytes.
    sel(0x21);
    EXPECT_EQ(ldl_le_phys(&address_space_memory, kBase), 0x21u);
    EXPECT_EQ(ldl_le_phys(&address_space_memory, kBase + 0x300), 0x21u);
    stl_le_phys(&address_space_memory, kBase + 0x310, 0x12345678);
    EXPECT_EQ(rd(0x21), 0x12345678u);
}

// Every index past the last entry reads 0 and ignores writes, and so does
// every offset that is no register; narrow data accesses are ignored.
TEST_F(IoapicTest, UnusedIndexesAndNarrowAccessesReadZero)
{
    for (int reg = 0x40; reg <= 0xff; reg++) {
        wr(reg, 0xffffffff);
        EXPECT_EQ(rd(reg), 0u) << reg;
    }
    for (int reg = 0x03; reg < 0x10; reg++) {
        EXPECT_EQ(rd(reg), 0u) << reg;
    }
    EXPECT_EQ(ldl_le_phys(&address_space_memory, kBase + 0x20), 0u);
    sel(IOAPIC_REG_VER);
    EXPECT_EQ(ldub_phys(&address_space_memory, kBase + IOAPIC_IOWIN), 0u);
    EXPECT_EQ(lduw_le_phys(&address_space_memory, kBase + IOAPIC_IOWIN), 0u);
    sel(0x10);
    address_space_stw_le(&address_space_memory, kBase + IOAPIC_IOWIN, 0x31, MEMTXATTRS_UNSPECIFIED,
                         nullptr);
    EXPECT_EQ(entry(0), IOAPIC_LVT_MASKED);
}

// ISA IRQ 0 arrives on pin 2; the message carries destination, mode and
// vector in the places the local APICs decode.
TEST_F(IoapicTest, Irq0ArrivesOnPin2AndMessageEncoding)
{
    entry(2, 0x0300000000000830ULL); // logical, dest 3, fixed, vector 0x30
    entry(0, 0x40);
    set(0, 1);
    EXPECT_EQ(sent(), (Sent{{0x3000 | 4, 0x30}}));
    EXPECT_EQ(s->irq_count[0], 1u);
    EXPECT_EQ(s->irq_count[2], 0u);
    set(0, 0);
    set(2, 1); // pin 2 itself still works
    EXPECT_EQ(sent(), (Sent{{0x3000 | 4, 0x30}}));
    // Physical mode with the extended destination byte, lowest priority.
    entry(5, 0x0512000000000155ULL);
    set(5, 1);
    EXPECT_EQ(sent(), (Sent{{0x5120, 0x155}}));
}

TEST_F(IoapicTest, MaskedEdgeIsLostMaskedLevelIsKept)
{
    entry(3, IOAPIC_LVT_MASKED | 0x33);
    set(3, 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(s->irr, 0u);
    set(3, 0);
    entry(3, 0x33);
    EXPECT_TRUE(sent().empty()); // the edge was lost

    entry(4, IOAPIC_LVT_MASKED | IOAPIC_LVT_TRIGGER_MODE | 0x34);
    set(4, 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(s->irr, 1u << 4);
    entry(4, IOAPIC_LVT_TRIGGER_MODE | 0x34); // unmasking delivers it
    EXPECT_EQ(sent(), (Sent{{0, 0x8034}}));
    EXPECT_EQ(entry(4) & IOAPIC_LVT_REMOTE_IRR, IOAPIC_LVT_REMOTE_IRR);
}

TEST_F(IoapicTest, ReadOnlyBitsAndEdgeClearsRemoteIrr)
{
    entry(6, IOAPIC_LVT_REMOTE_IRR | IOAPIC_LVT_DELIV_STATUS | IOAPIC_LVT_MASKED | 0x36);
    EXPECT_EQ(entry(6), IOAPIC_LVT_MASKED | 0x36);
    entry(6, IOAPIC_LVT_TRIGGER_MODE | 0x36);
    set(6, 1);
    EXPECT_EQ(sent().size(), 1u);
    // Writing the entry without the remote IRR bit keeps it...
    entry(6, IOAPIC_LVT_TRIGGER_MODE | 0x36);
    EXPECT_EQ(entry(6), IOAPIC_LVT_TRIGGER_MODE | IOAPIC_LVT_REMOTE_IRR | 0x36);
    EXPECT_TRUE(sent().empty());
    // ...and making it edge-triggered drops it.
    set(6, 0);
    entry(6, 0x36);
    EXPECT_EQ(entry(6), 0x36u);
}

// A level pin held asserted: once until the EOI, again at once after each
// EOI, and after 10,000 successive EOIs the re-delivery waits 10 ms.
TEST_F(IoapicTest, LevelRedeliveryAndEoiThrottle)
{
    entry(9, IOAPIC_LVT_TRIGGER_MODE | 0x49);
    set(9, 1);
    set(9, 1);
    EXPECT_EQ(sent(), (Sent{{0, 0x8049}}));
    eoi(0x48); // another vector: nothing
    EXPECT_TRUE(sent().empty());
    for (int i = 1; i < IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT; i++) {
        eoi(0x49);
        ASSERT_EQ(sent().size(), 1u) << i;
    }
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    eoi(0x49);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(s->irq_eoi[9], 0);
    EXPECT_EQ(timer_expire_time_ns(s->delayed_ioapic_service_timer),
              now + IOAPIC_DELAYED_SERVICE_NS);
    fake_ns += IOAPIC_DELAYED_SERVICE_NS - 1;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_TRUE(sent().empty());
    fake_ns += 1;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(sent(), (Sent{{0, 0x8049}}));

    // An EOI that finds the pin released restarts the count and sends nothing.
    eoi(0x49);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(s->irq_eoi[9], 1);
    set(9, 0);
    eoi(0x49);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(s->irq_eoi[9], 0);
    // The EOI register sends nothing for a pin without remote IRR.
    eoi(0x49);
    EXPECT_TRUE(sent().empty());
}

TEST_F(IoapicTest, ExtIntPinTakesThe8259Vector)
{
    if (!isabus) {
        isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    }
    if (!isa_pic) {
        g_free(i8259_init(isabus, nullptr));
    }
    zuvo_irq irq1 = zdev_get_gpio_in(isa_pic, 1);
    cpu_outb(0x20, 0x11);
    cpu_outb(0x21, 0x20);
    cpu_outb(0x21, 0x04);
    cpu_outb(0x21, 0x01);
    zuvo_set_irq(irq1, 1);
    entry(7, 0x7ff); // ExtINT, vector field ignored
    set(7, 1);
    EXPECT_EQ(sent(), (Sent{{0, 0x721}}));
    zuvo_set_irq(irq1, 0);
}

TEST_F(IoapicTest, PrintInfoAndStatistics)
{
    entry(1, 0x020000000000a931ULL); // level, active low, logical, lowest, dest 2
    entry(4, IOAPIC_LVT_MASKED | IOAPIC_LVT_TRIGGER_MODE | 0x34);
    set(1, 1);
    set(4, 1);
    sel(0x13);
    EXPECT_EQ(sent().size(), 1u);
    GString *buf = g_string_new("");
    INTERRUPT_STATS_PROVIDER_GET_CLASS(s)->print_info(reinterpret_cast<InterruptStatsProvider *>(s),
                                                      buf);
    std::string want = "ioapic0: ver=0x20 id=0x00 sel=0x13 (redir[1])\n";
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        char line[160];
        if (pin == 1) {
            snprintf(line, sizeof line,
                     "  pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", pin,
                     0x020000000000e931ULL, 2ULL, 0x31ULL, "active-lo", "level", "", "lowest",
                     "logical");
        } else if (pin == 4) {
            snprintf(line, sizeof line,
                     "  pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", pin,
                     0x0000000000018034ULL, 0ULL, 0x34ULL, "active-hi", "level", "masked", "fixed",
                     "physical");
        } else {
            snprintf(line, sizeof line,
                     "  pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", pin,
                     0x10000ULL, 0ULL, 0ULL, "active-hi", "edge", "masked", "fixed", "physical");
        }
        want += line;
    }
    want += "  IRR        1  4  \n  Remote IRR 1  \n";
    EXPECT_EQ(std::string(buf->str), want);
    g_string_free(buf, true);

    uint64_t *counts = nullptr;
    unsigned n = 0;
    EXPECT_TRUE(INTERRUPT_STATS_PROVIDER_GET_CLASS(s)->get_statistics(
        reinterpret_cast<InterruptStatsProvider *>(s), &counts, &n));
    EXPECT_EQ(n, 24u);
    EXPECT_EQ(counts, s->irq_count);
    EXPECT_EQ(counts[1], 1u);
}

// Realize errors, the second IOAPIC allowed, and the EOI register that a
// version 0x11 IOAPIC does not have.
TEST_F(IoapicTest, RealizeLimitsAndVersion11)
{
    Error *err = nullptr;
    EXPECT_EQ(make(kBase2, 0x33, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "IOAPIC only supports version 0x11 or 0x20 (default: 0x20).");
    error_free(err);
    err = nullptr;
    IOAPICCommonState *old = make(kBase2, 0x11, &error_abort);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(ioapic_no, 2);
    EXPECT_EQ(ioapics[1], old);
    EXPECT_EQ(make(kBase2 + 0x1000, 0x20, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Only 2 ioapics allowed");
    error_free(err);

    EXPECT_EQ(rd(IOAPIC_REG_VER, kBase2), 0x00170011u);
    device_cold_reset(DEVICE(old));
    entry(2, IOAPIC_LVT_TRIGGER_MODE | 0x50, kBase2);
    zuvo_set_irq(zdev_get_gpio_in(DEVICE(old), 2), 1);
    EXPECT_EQ(sent().size(), 1u);
    eoi(0x50, kBase2); // no EOI register: no re-delivery
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(old->ioredtbl[2] & IOAPIC_LVT_REMOTE_IRR);
    eoi(0x50); // the broadcast through the first reaches every IOAPIC
    EXPECT_EQ(sent().size(), 1u);
    zuvo_set_irq(zdev_get_gpio_in(DEVICE(old), 2), 0);
    eoi(0x50);
    EXPECT_FALSE(old->ioredtbl[2] & IOAPIC_LVT_REMOTE_IRR);
    EXPECT_TRUE(sent().empty());

    // An IOAPIC taken away leaves the table: broadcasts no longer reach it.
    object_unparent(OBJECT(old));
    EXPECT_EQ(ioapic_no, 1);
    EXPECT_EQ(ioapics[0], s);
    EXPECT_EQ(ioapics[1], nullptr);
    eoi(0x50);
    IOAPICCommonState *again = make(kBase2, 0x11, &error_abort);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ioapics[1], again);
    EXPECT_EQ(rd(IOAPIC_REG_VER, kBase2), 0x00170011u);
}

TEST_F(IoapicTest, StateDescriptionLayout)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(s)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ioapic");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 1);
    std::string rows;
    for (const VMStateField *f = vmsd->fields; f->name; f++) {
        rows += std::string(f->name) + "/" + std::to_string(f->size) + "x" +
                std::to_string(f->num ? f->num : 1) + "@" + std::to_string(f->version_id) + " ";
    }
    EXPECT_EQ(rows, "id/1x1@0 ioregsel/1x1@0 unused/8x1@2 irr/4x1@2 ioredtbl/8x24@0 ");
    EXPECT_EQ(vmsd->post_load(s, 3), 0);
}
