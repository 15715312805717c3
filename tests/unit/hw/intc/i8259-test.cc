// The 8259A pair through its ports in the machine's port space, with the
// ISA lines driven by the test and the CPU's interrupt line recorded.
#include "util/osdep.h"
#include "hw/intc/i8259.h"
#include "hw/core/gpio.h"
#include "hw/intc/intc.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"
#include "migration/vmstate.h"

#include <string>

class I8259Test : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static zuvo_irq *made;
        if (!made) {
            if (!isabus) {
                isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
            }
            made = i8259_init(isabus, zuvo_allocate_irq(cpu_line, nullptr, 0));
        }
        lines = made;
        pair = ISA_PIC(isa_pic);
        m = &pair->i8259[0];
        sl = &pair->i8259[1];
        device_cold_reset(DEVICE(m));
        device_cold_reset(DEVICE(sl));
        for (int i = 0; i < ISA_NUM_IRQS; i++) {
            zuvo_set_irq(lines[i], 0);
            pair->irq_level[i] = 0;
            pair->irq_count[i] = 0;
        }
        // The firmware's set-up: vectors 0x08 and 0x70, cascade on 2, 8086 mode.
        program(0x20, 0x11, 0x08, 0x04, 0x01);
        program(0xa0, 0x11, 0x70, 0x02, 0x01);
    }

    static void program(uint16_t base, uint8_t icw1, uint8_t icw2, uint8_t icw3, uint8_t icw4)
    {
        cpu_outb(base, icw1);
        cpu_outb(base + 1, icw2);
        cpu_outb(base + 1, icw3);
        cpu_outb(base + 1, icw4);
    }
    static void cpu_line(void *, int, int level) { cpu_level() = level; }
    static int &cpu_level()
    {
        static int level;
        return level;
    }
    void set(int irq, int level) { zuvo_set_irq(lines[irq], level); }
    static uint8_t read_isr(uint16_t base)
    {
        cpu_outb(base, 0x0b);
        return cpu_inb(base);
    }
    static uint8_t read_irr(uint16_t base)
    {
        cpu_outb(base, 0x0a);
        return cpu_inb(base);
    }

    zuvo_irq *lines = nullptr;
    I8259PICState *pair = nullptr;
    I8259CommonState *m = nullptr, *sl = nullptr;
};

TEST_F(I8259Test, MasterAndSlaveRequestsReachTheCpuWithTheirVectors)
{
    EXPECT_EQ(cpu_level(), 0);
    set(1, 1);
    EXPECT_EQ(cpu_level(), 1);
    EXPECT_EQ(pic_get_output(isa_pic), 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x09);
    EXPECT_EQ(read_isr(0x20), 0x02);
    EXPECT_EQ(read_irr(0x20), 0x00);
    EXPECT_EQ(cpu_level(), 0);
    cpu_outb(0x20, 0x20); // non-specific EOI
    EXPECT_EQ(read_isr(0x20), 0x00);

    set(12, 1);
    EXPECT_EQ(cpu_level(), 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x74);
    EXPECT_EQ(read_isr(0xa0), 0x10);
    EXPECT_EQ(read_isr(0x20), 0x04);
    // IMR reads back through port 1, and a masked input raises nothing.
    cpu_outb(0x21, 0x08);
    EXPECT_EQ(cpu_inb(0x21), 0x08);
    set(3, 1);
    EXPECT_EQ(pic_get_output(isa_pic), 0);
    cpu_outb(0x21, 0x00);
    EXPECT_EQ(pic_get_output(isa_pic), 0); // IRQ 2 in service holds back 3
    cpu_outb(0xa0, 0x20);
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(cpu_level(), 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0b);
}

// Each OCW2 command from a fixed state: ISR bits 1 and 5 in service, the
// rotation base at 0 (so bit 1 has the higher priority).
TEST_F(I8259Test, EveryOcw2Command)
{
    struct Case {
        uint8_t ocw2;
        uint8_t isr_after;
        uint8_t padd_after;
        uint8_t rotate_after;
    } cases[] = {
        {0x00, 0x22, 0, 0}, // clear rotate in AEOI
        {0x80, 0x22, 0, 1}, // set rotate in AEOI
        {0x20, 0x20, 0, 0}, // non-specific EOI: bit 1
        {0xa0, 0x20, 2, 0}, // rotate on non-specific EOI
        {0x40, 0x22, 0, 0}, // no operation
        {0x65, 0x02, 0, 0}, // specific EOI 5
        {0x63, 0x22, 0, 0}, // specific EOI for a bit not in service
        {0xc4, 0x22, 5, 0}, // set priority: 4 lowest
        {0xe5, 0x02, 6, 0}, // rotate on specific EOI 5
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ocw2);
        m->isr = 0x22;
        m->priority_add = 0;
        m->rotate_on_auto_eoi = c.ocw2 == 0x00;
        cpu_outb(0x20, c.ocw2);
        EXPECT_EQ(m->isr, c.isr_after);
        EXPECT_EQ(m->priority_add, c.padd_after);
        EXPECT_EQ(m->rotate_on_auto_eoi, c.rotate_after);
    }
    // The search follows the rotation: from base 6 bit 1 comes before bit 5,
    // from base 3 bit 5 comes first.
    m->isr = 0x22;
    m->priority_add = 6;
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(m->isr, 0x20);
    m->priority_add = 3;
    m->isr = 0x22;
    cpu_outb(0x20, 0x20);
    EXPECT_EQ(m->isr, 0x02);
    // A non-specific EOI with nothing in service changes nothing.
    m->isr = 0;
    m->priority_add = 4;
    cpu_outb(0x20, 0xa0);
    EXPECT_EQ(m->priority_add, 4);
}

TEST_F(I8259Test, SpecificEoiOfAnIdleBitOnlyReevaluatesTheOutput)
{
    set(4, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0c);
    set(6, 1); // held back by 4 in service
    EXPECT_EQ(cpu_level(), 0);
    cpu_outb(0x20, 0x63);
    EXPECT_EQ(m->isr, 0x10);
    EXPECT_EQ(cpu_level(), 0);
    cpu_outb(0x20, 0x64);
    EXPECT_EQ(cpu_level(), 1);
}

TEST_F(I8259Test, EdgeAndLevelInputs)
{
    // A second edge without the line going back to 0 is not a new request.
    set(3, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0b);
    cpu_outb(0x20, 0x20);
    set(3, 1);
    EXPECT_EQ(cpu_level(), 0);
    set(3, 0);
    set(3, 1);
    EXPECT_EQ(cpu_level(), 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0b);
    cpu_outb(0x20, 0x20);

    // A level-triggered line held at 1 requests again after every EOI.
    cpu_outb(0x4d1, 0x08); // IRQ 11
    set(11, 1);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(cpu_level(), 1);
        EXPECT_EQ(pic_read_irq(isa_pic), 0x73);
        EXPECT_EQ(sl->irr & 0x08, 0x08);
        cpu_outb(0xa0, 0x20);
        cpu_outb(0x20, 0x20);
    }
    set(11, 0);
    EXPECT_EQ(sl->irr, 0);
    // The master latched the slave's last rising output on its edge input:
    // the acknowledge finds nothing on the slave.
    EXPECT_EQ(pic_read_irq(isa_pic), 0x77);
    EXPECT_EQ(cpu_level(), 0);
}

TEST_F(I8259Test, Icw1UnmasksAndKeepsLevelRequests)
{
    cpu_outb(0x4d0, 0x20); // IRQ 5 level
    cpu_outb(0x21, 0xff);
    set(5, 1);
    set(6, 1);
    EXPECT_EQ(m->irr, 0x60);
    program(0x20, 0x11, 0x08, 0x04, 0x01);
    EXPECT_EQ(cpu_inb(0x21), 0x00);
    EXPECT_EQ(m->irr, 0x20);
    EXPECT_EQ(cpu_inb(0x4d0), 0x20);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0d);
}

TEST_F(I8259Test, ElcrKeepsTheFixedEdgeInputs)
{
    cpu_outb(0x4d0, 0xff);
    cpu_outb(0x4d1, 0xff);
    EXPECT_EQ(cpu_inb(0x4d0), 0xf8);
    EXPECT_EQ(cpu_inb(0x4d1), 0xde);
    // An ELCR write does not re-evaluate the output.
    cpu_outb(0x4d0, 0x00);
    m->irr = 0x10;
    cpu_outb(0x4d0, 0x10);
    EXPECT_EQ(cpu_level(), 0);
}

TEST_F(I8259Test, SpecialFullyNestedLetsAHigherSlaveRequestThrough)
{
    for (bool sfnm : {false, true}) {
        SCOPED_TRACE(sfnm);
        program(0x20, 0x11, 0x08, 0x04, sfnm ? 0x11 : 0x01);
        program(0xa0, 0x11, 0x70, 0x02, 0x01);
        set(13, 0);
        set(9, 0);
        set(13, 1);
        EXPECT_EQ(pic_read_irq(isa_pic), 0x75);
        set(9, 1); // higher priority than 13 on the slave
        EXPECT_EQ(cpu_level(), sfnm ? 1 : 0);
        if (sfnm) {
            EXPECT_EQ(pic_read_irq(isa_pic), 0x71);
        }
    }
}

TEST_F(I8259Test, SpuriousAcknowledges)
{
    // Nothing pending: master base + 7, nothing marked in service.
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0f);
    EXPECT_EQ(m->isr, 0);
    // Master input 2 pending without a slave request: slave base + 7.
    cpu_outb(0x4d1, 0x02); // IRQ 9 level
    set(9, 1);
    set(9, 0);
    EXPECT_EQ(m->irr & 0x04, 0x04);
    EXPECT_EQ(sl->irr, 0);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x77);
    EXPECT_EQ(m->isr, 0x04);
    EXPECT_EQ(sl->isr, 0);
}

TEST_F(I8259Test, AutoEoiWithAndWithoutRotation)
{
    program(0x20, 0x11, 0x08, 0x04, 0x03); // AEOI
    set(3, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0b);
    EXPECT_EQ(m->isr, 0);
    EXPECT_EQ(m->priority_add, 0);
    cpu_outb(0x20, 0x80); // rotate in AEOI
    set(5, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0d);
    EXPECT_EQ(m->priority_add, 6); // 5 is now the lowest
    // 4 and 6 both pending: 6 wins after the rotation.
    set(4, 1);
    set(6, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0e);
    EXPECT_EQ(m->priority_add, 7);
}

TEST_F(I8259Test, PollCommand)
{
    cpu_outb(0x20, 0x0c);
    EXPECT_EQ(cpu_inb(0x21), 0x00); // nothing: 0, poll cleared
    EXPECT_EQ(m->poll, 0);
    set(6, 1);
    cpu_outb(0x20, 0x0c);
    EXPECT_EQ(cpu_inb(0x20), 0x86);
    EXPECT_EQ(m->isr, 0x40);
    EXPECT_EQ(m->irr, 0);
    EXPECT_EQ(cpu_inb(0x20), 0x00); // IRR again
}

TEST_F(I8259Test, SpecialMaskModeLetsLowerInputsThrough)
{
    set(2 + 1, 1); // IRQ 3
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0b);
    cpu_outb(0x21, 0x08); // mask the one in service
    set(5, 1);
    EXPECT_EQ(cpu_level(), 0);
    cpu_outb(0x20, 0x68); // set special mask
    EXPECT_EQ(m->special_mask, 1);
    // OCW3 does not re-evaluate; the next input change does.
    set(7, 1);
    EXPECT_EQ(cpu_level(), 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x0d);
    cpu_outb(0x20, 0x48); // reset special mask
    EXPECT_EQ(m->special_mask, 0);
}

TEST_F(I8259Test, PairInputTwoOnlyCounts)
{
    set(2, 1);
    EXPECT_EQ(m->irr, 0);
    EXPECT_EQ(cpu_level(), 0);
    set(2, 0);
    set(2, 1);
    set(2, 1);
    set(10, 1);
    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(pair);
    uint64_t *counts = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(k->get_statistics((InterruptStatsProvider *)pair, &counts, &n));
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(counts[2], 2u);
    EXPECT_EQ(counts[10], 1u);
    EXPECT_EQ(counts[3], 0u);
    // A single chip hands out nothing.
    ASSERT_TRUE(k->get_statistics((InterruptStatsProvider *)m, &counts, &n));
    EXPECT_EQ(n, 0u);
}

TEST_F(I8259Test, PrintInfoTexts)
{
    set(1, 1);
    set(5, 1);
    EXPECT_EQ(pic_read_irq(isa_pic), 0x09);
    cpu_outb(0x20, 0x0b);
    cpu_outb(0x4d1, 0x10);
    InterruptStatsProviderClass *k = INTERRUPT_STATS_PROVIDER_GET_CLASS(pair);
    g_autoptr(GString) buf = g_string_new("");
    k->print_info((InterruptStatsProvider *)m, buf);
    k->print_info((InterruptStatsProvider *)sl, buf);
    k->print_info((InterruptStatsProvider *)pair, buf);
    EXPECT_STREQ(buf->str, "pic0: irr=0x20 imr=0x00 isr=0x02 hprio=0 irq_base=0x08 rr_sel=1 "
                           "elcr=0x00 fnm=0\n"
                           "pic1: irr=0x00 imr=0x00 isr=0x00 hprio=0 irq_base=0x70 rr_sel=0 "
                           "elcr=0x10 fnm=0\n");
}

TEST_F(I8259Test, SingleModeSkipsIcw3)
{
    cpu_outb(0x20, 0x13); // single, ICW4 follows
    cpu_outb(0x21, 0x20);
    EXPECT_EQ(m->init_state, 3);
    cpu_outb(0x21, 0x01);
    EXPECT_EQ(m->init_state, 0);
    cpu_outb(0x20, 0x12); // single, no ICW4
    cpu_outb(0x21, 0x28);
    EXPECT_EQ(m->init_state, 0);
    EXPECT_EQ(m->irq_base, 0x28);
    cpu_outb(0x21, 0xfe);
    EXPECT_EQ(cpu_inb(0x21), 0xfe);
}

TEST_F(I8259Test, ResetClearsEvenLevelRequests)
{
    cpu_outb(0x4d0, 0x08);
    set(3, 1);
    EXPECT_EQ(cpu_level(), 1);
    device_cold_reset(DEVICE(m));
    EXPECT_EQ(m->elcr, 0);
    EXPECT_EQ(m->irr, 0);
    EXPECT_EQ(cpu_level(), 0);
}

TEST_F(I8259Test, RealizeRejectsAPortOutsideTheSpace)
{
    DeviceState *chip = zdev_new(TYPE_I8259);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(chip, BUS(isabus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "i8259 iobase 0xffffffff is not a port pair");
    error_free(err);
    object_unref(OBJECT(chip));
}

// The stream layout other builds read: field order, versions, and the
// subsection that only a level-triggered chip sends.
TEST_F(I8259Test, StateDescriptionLayout)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(m)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "i8259");
    EXPECT_EQ(vmsd->version_id, 1);
    EXPECT_EQ(vmsd->minimum_version_id, 1);
    std::string names;
    for (const VMStateField *f = vmsd->fields; f->name; f++) {
        EXPECT_EQ(f->size, 1u) << f->name;
        names += std::string(f->name) + " ";
    }
    EXPECT_EQ(names, "last_irr irr imr isr priority_add irq_base read_reg_select poll "
                     "special_mask init_state auto_eoi rotate_on_auto_eoi "
                     "special_fully_nested_mode init4 single_mode elcr ");
    const VMStateDescription *sub = vmsd->subsections[0];
    ASSERT_NE(sub, nullptr);
    EXPECT_STREQ(sub->name, "i8259/ltim");
    EXPECT_EQ(vmsd->subsections[1], nullptr);
    EXPECT_FALSE(sub->needed(m));
    cpu_outb(0x20, 0x19); // ICW1 with LTIM
    EXPECT_TRUE(sub->needed(m));
}
