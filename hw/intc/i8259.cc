// The 8259A interrupt controller: one chip ("isa-i8259", over the abstract
// "i8259-common") and the cascaded pair ("isa-i8259-pic") whose slave
// drives master input 2.  Everything runs under the BZL.
#include "util/osdep.h"
#include "hw/intc/i8259.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "hw/intc/intc.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/module.h"

// Models the interrupt chip as a few bytes of state and one rule that picks the winning input.
// Input changes reach i8259_set_irq, which latches them in irr; i8259_get_irq weighs irr, imr, isr
// and the rotation base, and i8259_update_irq drives the output from the answer. pic_read_irq
// collects a vector and moves the request into isr, where it stays until an end-of-interrupt
// command unless auto EOI is on. In the pair the slave's output feeds master input 2, so
// pic_get_output asks the master alone. Guest writes to the second port are interpreted according
// to init_state.
DeviceState *isa_pic;

// ---- Priority resolution ---------------------------------------------------------------

// The highest-priority bit of MASK relative to the rotation base, as a
// priority 0..7, or 8 when MASK is empty.
static int get_priority(const I8259CommonState *s, int mask)
{
    // The loop below stops only at a set bit, so an empty mask has to leave here.
    if (mask == 0) {
        return 8;
    }
    int priority = 0;
    // With priority_add = 3 and mask = 0x05, inputs 3, 4, 5, 6, 7 and 0 are tried in turn; input 0
    // matches at priority 5. Input 2 would have had priority 7, the lowest.
    while ((mask & (1 << ((priority + s->priority_add) & 7))) == 0) {
        priority++;
    }
    return priority;
}

// The input to deliver, or -1.
static int i8259_get_irq(const I8259CommonState *s)
{
    // A masked request stays in irr and can be delivered once imr is opened.
    int mask = s->irr & ~s->imr;
    int priority = get_priority(s, mask);
    if (priority == 8) {
        return -1;
    }
    // The current priority: with special mask, masked inputs in service
    // do not hold lower ones back; in special fully nested mode the
    // cascade input does not block further slave requests.
    mask = s->isr;
    if (s->special_mask) {
        mask &= ~s->imr;
    }
    // After a slave interrupt the master's isr is 0x04, and a further slave request at priority 2
    // could not beat 2. With bit 2 removed the current priority becomes 8, so the request passes.
    if (s->special_fully_nested_mode && s->master) {
        mask &= ~(1 << 2);
    }
    int cur_priority = get_priority(s, mask);
    // The comparison is strict, so an input in service holds back itself as well as lower ones.
    // With isr = 0x08 and no rotation, input 1 gets through and input 3 does not; with nothing in
    // service the limit is 8 and any pending input wins.
    if (priority < cur_priority) {
        return (priority + s->priority_add) & 7;
    }
    return -1;
}

// Derives the output level from the current state alone, so it can be called repeatedly. Code that
// changes irr, imr, isr or priority_add calls it afterwards; on the slave the new level travels on
// to master input 2.
static void i8259_update_irq(I8259CommonState *s)
{
    int irq = i8259_get_irq(s);
    if (irq >= 0) {
        trace_i8259_update_irq(s->master, s->imr, s->irr, s->priority_add);
        zuvo_irq_raise(s->int_out[0]);
    } else {
        zuvo_irq_lower(s->int_out[0]);
    }
}

// ltim makes the whole chip level-triggered and overrides the per-input elcr bits.
static bool i8259_level_triggered(const I8259CommonState *s, int irq)
{
    return s->ltim || (s->elcr & (1 << irq));
}

// Input change on input IRQ (0..7) of one chip.
static void i8259_set_irq(void *opaque, int irq, int level)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    int mask = 1 << irq;
    trace_i8259_set_irq(s->master, irq, level);
    // For a level input, irr simply follows the line, so a request vanishes if the line drops
    // before it is acknowledged.
    if (i8259_level_triggered(s, irq)) {
        if (level) {
            s->irr |= mask;
            s->last_irr |= mask;
        } else {
            s->irr &= ~mask;
            s->last_irr &= ~mask;
        }
    } else {
        // For an edge input, last_irr remembers the previous level so that only a low-to-high
        // change latches a request. A falling line clears last_irr but leaves irr set: the request
        // waits for i8259_intack.
        if (level) {
            if ((s->last_irr & mask) == 0) {
                s->irr |= mask;
            }
            s->last_irr |= mask;
        } else {
            s->last_irr &= ~mask;
        }
    }
    i8259_update_irq(s);
}

// Turns the request on irq into an interrupt in service. Under auto EOI the isr bit is not set at
// all, so no end-of-interrupt command is needed.
static void i8259_intack(I8259CommonState *s, int irq)
{
    if (s->auto_eoi) {
        if (s->rotate_on_auto_eoi) {
            // The input just served becomes the lowest priority: after irq 3 the base is 4, and
            // after irq 7 it wraps to 0.
            s->priority_add = (irq + 1) & 7;
        }
    } else {
        s->isr |= (1 << irq);
    }
    // A level request stays in irr while its line is high. Outside auto EOI the isr bit keeps it
    // from being delivered again until the guest ends it.
    if (!i8259_level_triggered(s, irq)) {
        s->irr &= ~(1 << irq);
    }
    i8259_update_irq(s);
}

int pic_get_output(DeviceState *d)
{
    // Does not acknowledge anything, so it can be polled without changing the state.
    I8259PICState *pic = ISA_PIC(d);
    return i8259_get_irq(&pic->i8259[0]) >= 0;
}

int pic_read_irq(DeviceState *d)
{
    I8259PICState *pic = ISA_PIC(d);
    I8259CommonState *m = &pic->i8259[0], *sl = &pic->i8259[1];
    int irq = i8259_get_irq(m);
    int intno, reported;
    // The request may have been withdrawn or masked since the output rose. Input 7's vector is
    // returned without i8259_intack, so isr gains no bit.
    if (irq < 0) {
        // Spurious on the master.
        reported = 7;
        intno = m->irq_base + 7;
    } else if (irq == 2) {
        int irq2 = i8259_get_irq(sl);
        // The master may still hold input 2 latched after the slave's own request has gone. The
        // slave then acknowledges nothing, yet the master below does, so outside auto EOI the
        // master still needs its end-of-interrupt command.
        if (irq2 >= 0) {
            i8259_intack(sl, irq2);
        } else {
            irq2 = 7; // spurious on the slave
        }
        intno = sl->irq_base + irq2;
        // The trace numbers slave inputs 8..15, while the return value is the programmed vector.
        // Slave input 1 with irq_base 0x70 gives reported 9 and intno 0x71.
        reported = irq2 + 8;
        i8259_intack(m, irq);
    } else {
        intno = m->irq_base + irq;
        reported = irq;
        i8259_intack(m, irq);
    }
    trace_pic_interrupt(reported, intno);
    return intno;
}

// ---- Reset ---------------------------------------------------------------------------

void i8259_reset_common(I8259CommonState *s)
{
    s->last_irr = 0;
    // Level inputs keep their requests, because a line that is already high may not be signalled
    // again. Latched edges are dropped. elcr and ltim are left for the caller to handle.
    s->irr &= s->elcr;
    s->imr = 0;
    s->isr = 0;
    s->priority_add = 0;
    s->irq_base = 0;
    s->read_reg_select = 0;
    s->poll = 0;
    s->special_mask = 0;
    s->init_state = 0;
    s->auto_eoi = 0;
    s->rotate_on_auto_eoi = 0;
    s->special_fully_nested_mode = 0;
    s->init4 = 0;
    s->single_mode = 0;
}

static void i8259_reset(DeviceState *dev)
{
    I8259CommonState *s = PIC_COMMON(dev);
    // elcr has to be cleared before the common reset, which keeps the irr bits that elcr selects;
    // with elcr at 0 no request survives.
    s->elcr = 0;
    s->ltim = 0;
    i8259_reset_common(s);
    i8259_update_irq(s);
}

// ---- Ports ---------------------------------------------------------------------------

static uint32_t pic_poll_read(I8259CommonState *s)
{
    // Polling replaces the acknowledge cycle: the read itself puts the input into service. Input 3
    // returns 0x83, with bit 7 marking a valid answer, and 0 means nothing was pending.
    int irq = i8259_get_irq(s);
    uint32_t ret = 0;
    if (irq >= 0) {
        i8259_intack(s, irq);
        ret = irq | 0x80;
    }
    // Poll mode lasts for one read; later reads return registers again.
    s->poll = 0;
    return ret;
}

// Splits the byte into a command in bits 7..5 and an input number in bits 2..0. For instance 0x20
// is command 1, 0x63 is command 3 for input 3, and 0xe2 is command 7 for input 2.
static void pic_ocw2(I8259CommonState *s, uint8_t val)
{
    int cmd = val >> 5;
    int level = val & 7;
    switch (cmd) {
    case 0:
    case 4:
        // Command 4 gives 1 and command 0 gives 0, which turns rotation under auto EOI on and off.
        s->rotate_on_auto_eoi = cmd >> 2;
        break;
    case 1:
    case 5: {
        // The non-specific form ends the highest-priority input in service, judged with the
        // current rotation. With an empty isr it does nothing, and command 5 does not rotate
        // either.
        int priority = get_priority(s, s->isr);
        if (priority != 8) {
            int irq = (priority + s->priority_add) & 7;
            s->isr &= ~(1 << irq);
            if (cmd == 5) {
                s->priority_add = (irq + 1) & 7;
            }
            // Ending an interrupt can release a lower request that isr was holding back, so the
            // output is worked out again.
            i8259_update_irq(s);
        }
        break;
    }
    case 3:
        // The specific form names its input and clears that bit even if a higher-priority one is
        // in service.
        s->isr &= ~(1 << level);
        i8259_update_irq(s);
        break;
    case 6:
        // The named input becomes the lowest: level 5 sets the base to 6, making input 6 the
        // highest. isr is untouched.
        s->priority_add = (level + 1) & 7;
        i8259_update_irq(s);
        break;
    case 7:
        s->isr &= ~(1 << level);
        s->priority_add = (level + 1) & 7;
        i8259_update_irq(s);
        break;
    default: // 2: no operation
        break;
    }
}

static void pic_ioport_write(void *opaque, hwaddr addr, uint64_t val64, unsigned)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    uint8_t val = val64;
    trace_i8259_ioport_write(s->master, addr, val64);
    if (addr == 0) {
        // Bit 4 is tested first and without looking at init_state, so this word restarts
        // initialisation even halfway through an earlier sequence.
        if (val & 0x10) {
            i8259_reset_common(s);
            i8259_update_irq(s);
            // Must follow the common reset, which sets init_state to 0. Writing 0x11 sets init4
            // and leaves single_mode clear, so the second port then steps through states 1, 2, 3
            // and back to 0.
            s->init_state = 1;
            s->init4 = val & 1;
            s->single_mode = val & 2;
            s->ltim = val & 8;
        } else if (val & 0x08) {
            if (val & 0x04) {
                s->poll = 1;
            }
            // Bit 1 says whether bit 0 is meant: 0x0a selects irr and 0x0b isr, while a byte
            // without bit 1 keeps the earlier choice.
            if (val & 0x02) {
                s->read_reg_select = val & 1;
            }
            // Bit 6 likewise enables bit 5: 0x68 switches special mask on and 0x48 switches it
            // off.
            if (val & 0x40) {
                s->special_mask = (val >> 5) & 1;
            }
        } else {
            pic_ocw2(s, val);
        }
        return;
    }
    switch (s->init_state) {
    // Once initialisation is finished, the second port is the mask register, where a set bit
    // blocks its input.
    case 0:
        s->imr = val;
        i8259_update_irq(s);
        break;
    case 1:
        // The low three bits are dropped so that adding an input number 0..7 stays inside one
        // block of eight vectors; 0x73 becomes 0x70.
        s->irq_base = val & 0xf8;
        // A single chip has no cascade word, so state 2 is skipped; state 3 is entered only if the
        // first word asked for it.
        s->init_state = s->single_mode ? (s->init4 ? 3 : 0) : 2;
        break;
    // The cascade word is consumed but its value is ignored, as the wiring is fixed when the pair
    // is realized.
    case 2:
        s->init_state = s->init4 ? 3 : 0;
        break;
    case 3:
        s->special_fully_nested_mode = (val >> 4) & 1;
        s->auto_eoi = (val >> 1) & 1;
        s->init_state = 0;
        break;
    default:
        // Only a loaded state can hold another value; start over as ready.
        s->init_state = 0;
        break;
    }
}

static uint64_t pic_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    int ret;
    // A pending poll takes over a read of either port, and that read changes isr and possibly irr.
    // Ordinary register reads have no side effects.
    if (s->poll) {
        ret = pic_poll_read(s);
    } else if (addr == 0) {
        ret = s->read_reg_select ? s->isr : s->irr;
    } else {
        ret = s->imr;
    }
    trace_i8259_ioport_read(s->master, addr, ret);
    return ret;
}

static void elcr_ioport_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    // Bits outside elcr_mask are silently dropped. The pair uses 0xf8 and 0xde, so inputs 0, 1 and
    // 2 of the master and 0 and 5 of the slave cannot be switched to level through this port.
    s->elcr = val & s->elcr_mask;
}

static uint64_t elcr_ioport_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<I8259CommonState *>(opaque)->elcr;
}

// The handlers are declared for single bytes, which matches the cut to uint8_t in
// pic_ioport_write.
static const MemoryRegionOps i8259_io_ops = {
    .read = pic_ioport_read,
    .write = pic_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static const MemoryRegionOps i8259_elcr_io_ops = {
    .read = elcr_ioport_read,
    .write = elcr_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- "i8259-common" ------------------------------------------------------------------

static void pic_common_realize(DeviceState *dev, Error **errp)
{
    I8259CommonState *s = PIC_COMMON(dev);
    ISADevice *isa = ISA_DEVICE(dev);
    // Two consecutive ports are needed, so 0xfffe is the last usable base. The default of
    // 0xffffffff fails here too, which makes iobase a mandatory property.
    if (s->iobase > 0xfffe) {
        error_setg(errp, "i8259 iobase 0x%" PRIx32 " is not a port pair", s->iobase);
        return;
    }
    // 0xffffffff stands for "no elcr port" and is let through; the registration below then skips
    // it.
    if (s->elcr_addr != 0xffffffffu && s->elcr_addr > 0xffff) {
        error_setg(errp, "i8259 elcr_addr 0x%" PRIx32 " is not a port", s->elcr_addr);
        return;
    }
    isa_register_ioport(isa, &s->base_io, s->iobase);
    if (s->elcr_addr != 0xffffffffu) {
        isa_register_ioport(isa, &s->elcr_io, s->elcr_addr);
    }
    // The base port tells the two chips apart in saved state: 0x20 for the master and 0xa0 for the
    // slave.
    zdev_set_legacy_instance_id(dev, s->iobase, 1);
}

// Runs the optional class hook before fields are read out of the state. pic_print_info uses the
// same path so that a dump goes through the same hook as a save.
static int pic_dispatch_pre_save(void *opaque)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    I8259CommonClass *info = PIC_COMMON_GET_CLASS(s);
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

static int pic_dispatch_post_load(void *opaque, int)
{
    I8259CommonState *s = static_cast<I8259CommonState *>(opaque);
    I8259CommonClass *info = PIC_COMMON_GET_CLASS(s);
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

// ltim travels in its own subsection, written only when set, so a stream from a chip that does not
// use it lacks the subsection.
static bool ltim_state_needed(void *opaque)
{
    return static_cast<I8259CommonState *>(opaque)->ltim != 0;
}

static const VMStateField vmstate_pic_ltim_fields[] = {
    VMSTATE_UINT8(ltim, I8259CommonState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pic_ltim = {
    .name = "i8259/ltim",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ltim_state_needed,
    .fields = vmstate_pic_ltim_fields,
};

// The order of entries is the order in the stream, so entries must not be moved. ltim is absent
// here because the subsection carries it.
static const VMStateField vmstate_pic_common_fields[] = {
    VMSTATE_UINT8(last_irr, I8259CommonState),
    VMSTATE_UINT8(irr, I8259CommonState),
    VMSTATE_UINT8(imr, I8259CommonState),
    VMSTATE_UINT8(isr, I8259CommonState),
    VMSTATE_UINT8(priority_add, I8259CommonState),
    VMSTATE_UINT8(irq_base, I8259CommonState),
    VMSTATE_UINT8(read_reg_select, I8259CommonState),
    VMSTATE_UINT8(poll, I8259CommonState),
    VMSTATE_UINT8(special_mask, I8259CommonState),
    VMSTATE_UINT8(init_state, I8259CommonState),
    VMSTATE_UINT8(auto_eoi, I8259CommonState),
    VMSTATE_UINT8(rotate_on_auto_eoi, I8259CommonState),
    VMSTATE_UINT8(special_fully_nested_mode, I8259CommonState),
    VMSTATE_UINT8(init4, I8259CommonState),
    VMSTATE_UINT8(single_mode, I8259CommonState),
    VMSTATE_UINT8(elcr, I8259CommonState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_pic_subsections[] = {&vmstate_pic_ltim, nullptr};

const VMStateDescription vmstate_pic_common = {
    .name = "i8259",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pic_dispatch_post_load,
    .pre_save = pic_dispatch_pre_save,
    .fields = vmstate_pic_common_fields,
    .subsections = vmstate_pic_subsections,
};

// Only the pair keeps counts; a single chip reports an empty set but still returns true. The
// pointer handed out refers to the device's own array, so the caller must not free it.
static bool pic_get_statistics(InterruptStatsProvider *obj, uint64_t **irq_counts,
                               unsigned int *nb_irqs)
{
    Object *o = OBJECT(obj);
    if (object_dynamic_cast(o, TYPE_ISA_PIC)) {
        I8259PICState *pic = ISA_PIC(o);
        *irq_counts = pic->irq_count;
        *nb_irqs = ISA_NUM_IRQS;
    } else {
        *irq_counts = nullptr;
        *nb_irqs = 0;
    }
    return true;
}

static void pic_print_info(InterruptStatsProvider *obj, GString *buf)
{
    Object *o = OBJECT(obj);
    if (!object_dynamic_cast(o, TYPE_PIC_COMMON)) {
        return; // the pair describes nothing itself
    }
    I8259CommonState *s = PIC_COMMON(o);
    // Has to come before the fields are printed, in case a subclass hook refreshes them. The value
    // shown as hprio is the rotation base priority_add.
    pic_dispatch_pre_save(s);
    g_string_append_printf(buf,
                           "pic%d: irr=0x%02x imr=0x%02x isr=0x%02x hprio=%d irq_base=0x%02x "
                           "rr_sel=%d elcr=0x%02x fnm=%d\n",
                           s->master ? 0 : 1, s->irr, s->imr, s->isr, s->priority_add, s->irq_base,
                           s->read_reg_select, s->elcr, s->special_fully_nested_mode);
}

static const Property pic_properties_common[] = {
    DEFINE_PROP_UINT32("iobase", I8259CommonState, iobase, 0xffffffffu),
    DEFINE_PROP_UINT32("elcr_addr", I8259CommonState, elcr_addr, 0xffffffffu),
    DEFINE_PROP_UINT8("elcr_mask", I8259CommonState, elcr_mask, 0xff),
    DEFINE_PROP_BOOL("master", I8259CommonState, master, false),
};

static void pic_common_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic = INTERRUPT_STATS_PROVIDER_CLASS(klass);
    dc->vmsd = &vmstate_pic_common;
    device_class_set_props(dc, pic_properties_common);
    dc->realize = pic_common_realize;
    dc->user_creatable = false;
    ic->get_statistics = pic_get_statistics;
    ic->print_info = pic_print_info;
}

// ---- "isa-i8259" ---------------------------------------------------------------------

static void pic_realize(DeviceState *dev, Error **errp)
{
    I8259CommonState *s = PIC_COMMON(dev);
    I8259Class *pc = I8259_GET_CLASS(dev);
    // The regions must exist before the parent's realize, which registers them on the ISA bus;
    // that is why parent_realize is called last.
    memory_region_init_io(&s->base_io, OBJECT(s), &i8259_io_ops, s, "pic", 2);
    memory_region_init_io(&s->elcr_io, OBJECT(s), &i8259_elcr_io_ops, s, "elcr", 1);
    zdev_init_gpio_out(dev, s->int_out, ARRAY_SIZE(s->int_out));
    zdev_init_gpio_in(dev, i8259_set_irq, 8);
    pc->parent_realize(dev, errp);
}

static void i8259_class_init(ObjectClass *klass, const void *)
{
    I8259Class *k = I8259_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Saves the inherited pic_common_realize in parent_realize while installing pic_realize in its
    // place.
    device_class_set_parent_realize(dc, pic_realize, &k->parent_realize);
    device_class_set_legacy_reset(dc, i8259_reset);
}

// ---- "isa-i8259-pic" -----------------------------------------------------------------

static void i8259_pic_set_irq(void *opaque, int n, int level)
{
    I8259PICState *s = static_cast<I8259PICState *>(opaque);
    // Counts only changes to level 1, so repeated calls with the same level add nothing. The level
    // is forwarded either way, leaving edge detection to the chip.
    if (level != s->irq_level[n]) {
        s->irq_level[n] = level;
        if (level == 1) {
            s->irq_count[n]++;
        }
    }
    zuvo_set_irq(s->pass_irqs[n], level);
}

// Relays the master's output and reads pic_out_irq at call time, so the parent line can be
// connected after the pair is realized, as i8259_init does.
static void i8259_primary_out(void *opaque, int, int level)
{
    zuvo_set_irq(static_cast<I8259PICState *>(opaque)->pic_out_irq, level);
}

static void i8259_pic_init(Object *obj)
{
    I8259PICState *s = ISA_PIC(obj);
    object_initialize_child_internal(obj, "primary", &s->i8259[0], sizeof(s->i8259[0]), TYPE_I8259);
    object_initialize_child_internal(obj, "secondary", &s->i8259[1], sizeof(s->i8259[1]),
                                     TYPE_I8259);
    zuvo_init_irq_child(obj, "output-irq", &s->i8259_primary_out_irq, i8259_primary_out, s, 0);
    zdev_init_gpio_in(DEVICE(obj), i8259_pic_set_irq, ISA_NUM_IRQS);
    zdev_init_gpio_out(DEVICE(obj), &s->pic_out_irq, 1);
}

static bool i8259_pic_realize_chip(I8259State *chip, ISABus *bus, uint32_t iobase,
                                   uint32_t elcr_addr, uint8_t elcr_mask, bool master, Error **errp)
{
    Object *o = OBJECT(chip);
    // The properties must be set before zdev_realize, since pic_common_realize checks and uses
    // them. The && chain stops at the first failure, so errp is filled at most once.
    return object_property_set_uint(o, "iobase", iobase, errp) &&
           object_property_set_uint(o, "elcr_addr", elcr_addr, errp) &&
           object_property_set_uint(o, "elcr_mask", elcr_mask, errp) &&
           object_property_set_bool(o, "master", master, errp) &&
           zdev_realize(DEVICE(chip), BUS(bus), errp);
}

static void i8259_pic_realize(DeviceState *dev, Error **errp)
{
    I8259PICState *s = ISA_PIC(dev);
    if (!s->isabus) {
        error_setg(errp, "isa-i8259-pic needs its \"bus\" link to an ISA bus");
        return;
    }
    DeviceState *m = DEVICE(&s->i8259[0]), *sl = DEVICE(&s->i8259[1]);
    // The master goes first because the slave's output is later connected to its input 2. A chip's
    // inputs are created in pic_realize, so they can be fetched only after this call.
    if (!i8259_pic_realize_chip(&s->i8259[0], s->isabus, 0x20, 0x4d0, 0xf8, true, errp)) {
        return;
    }
    for (int i = 0; i < 8; i++) {
        s->pass_irqs[i] = i == 2 ? nullptr : zdev_get_gpio_in(m, i);
    }
    zdev_connect_gpio_out(m, 0, &s->i8259_primary_out_irq);
    if (!i8259_pic_realize_chip(&s->i8259[1], s->isabus, 0xa0, 0x4d1, 0xde, false, errp)) {
        return;
    }
    zdev_connect_gpio_out(sl, 0, zdev_get_gpio_in(m, 2));
    for (int i = 0; i < 8; i++) {
        s->pass_irqs[8 + i] = zdev_get_gpio_in(sl, i);
    }
}

static const Property i8259_pic_properties[] = {
    DEFINE_PROP_LINK("bus", I8259PICState, isabus, TYPE_ISA_BUS, ISABus *),
};

static void i8259_pic_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic = INTERRUPT_STATS_PROVIDER_CLASS(klass);
    dc->realize = i8259_pic_realize;
    dc->user_creatable = false;
    device_class_set_props(dc, i8259_pic_properties);
    ic->get_statistics = pic_get_statistics;
    ic->print_info = pic_print_info;
}

// Builds, wires and publishes the pair, and returns a newly allocated array with one input line
// per ISA interrupt. Errors go to error_fatal, so there is no failure return to check.
zuvo_irq *i8259_init(ISABus *bus, zuvo_irq parent_irq)
{
    DeviceState *dev = zdev_new(TYPE_ISA_PIC);
    object_property_set_link(OBJECT(dev), "bus", OBJECT(bus), &error_fatal);
    zdev_realize_and_unref(dev, nullptr, &error_fatal);
    zdev_connect_gpio_out(dev, 0, parent_irq);
    zuvo_irq *irqs = g_new0(zuvo_irq, ISA_NUM_IRQS);
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        irqs[i] = zdev_get_gpio_in(dev, i);
    }
    // ioapic_service reads this global for ExtINT pins, so it is set only after the pair is
    // realized and connected.
    isa_pic = dev;
    return irqs;
}

static void i8259_register_types(void)
{
    // The empty element ends the interface list.
    static const InterfaceInfo intctrl[] = {{TYPE_INTERRUPT_STATS_PROVIDER}, {}};
    static const TypeInfo pic_common_info = {
        .name = TYPE_PIC_COMMON,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(I8259CommonState),
        .abstract = true,
        .class_size = sizeof(I8259CommonClass),
        .class_init = pic_common_class_init,
        .interfaces = intctrl,
    };
    static const TypeInfo i8259_info = {
        .name = TYPE_I8259,
        .parent = TYPE_PIC_COMMON,
        .instance_size = sizeof(I8259State),
        .class_size = sizeof(I8259Class),
        .class_init = i8259_class_init,
    };
    // The pair derives from the plain device type, not the ISA one, which is why it takes its bus
    // through a link property.
    static const TypeInfo i8259_pic_info = {
        .name = TYPE_ISA_PIC,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(I8259PICState),
        .instance_init = i8259_pic_init,
        .class_init = i8259_pic_class_init,
        .interfaces = intctrl,
    };
    type_register_static(&pic_common_info);
    type_register_static(&i8259_info);
    type_register_static(&i8259_pic_info);
}

type_init(i8259_register_types)
