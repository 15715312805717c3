// The I/O APIC ("ioapic" over the abstract "ioapic-common"): redirection
// entries, remote IRR for level-triggered pins and the EOI broadcast from
// the local APICs.  Everything runs under the BZL.
#include "util/osdep.h"
#include "hw/intc/ioapic.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "hw/intc/i8259.h"
#include "hw/intc/intc.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "system/memory-access.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Turns pin changes into interrupt messages written to memory. ioapic_set_irq records a request in
// irr, ioapic_service looks up the pin's redirection entry and sends the message, and
// ioapic_eoi_broadcast ends level interrupts and sends them again if the pin is still high. Guest
// register writes can unmask a pin, so they run the service step too. The live chips sit without
// gaps in ioapics[0] to ioapics[ioapic_no - 1], which the broadcast relies on.
int ioapic_no;
IOAPICCommonState *ioapics[MAX_IOAPICS];

static void ioapic_dispatch_pre_save(IOAPICCommonState *s)
{
    IOAPICCommonClass *c = IOAPIC_COMMON_GET_CLASS(s);
    if (c->pre_save) {
        c->pre_save(s);
    }
}

// ---- Delivery ----------------------------------------------------------------------------

void ioapic_service(IOAPICCommonState *s)
{
    // Goes through all pins, not just the one that changed, so a call also picks up requests left
    // over from a masked or busy period.
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        uint32_t mask = 1u << i;
        if (!(s->irr & mask)) {
            continue;
        }
        uint64_t entry = s->ioredtbl[i];
        unsigned delivery_mode = (entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & IOAPIC_DM_MASK;
        bool level = entry & IOAPIC_LVT_TRIGGER_MODE;
        // The 8259 pair is acknowledged even for a masked pin: its vector
        // is what the message would carry.
        uint32_t vector = delivery_mode == IOAPIC_DM_EXTINT && isa_pic
                              ? (uint32_t)pic_read_irq(isa_pic) & 0xff
                              : (uint32_t)(entry & IOAPIC_VECTOR_MASK);
        if (entry & IOAPIC_LVT_MASKED) {
            continue;
        }
        if (level) {
            // irr stays set for a level pin, so this bit is what prevents a second message before
            // the EOI.
            if (entry & IOAPIC_LVT_REMOTE_IRR) {
                continue; // the guest has not ended the previous one
            }
            s->ioredtbl[i] |= IOAPIC_LVT_REMOTE_IRR;
            trace_ioapic_set_remote_irr(i);
        } else {
            // An edge is used up by one message. A masked pin has already been skipped above, so
            // its irr bit remains.
            s->irr &= ~mask;
        }
        // Builds the message address: the 16-bit destination field moves up four bits and the
        // destination mode lands in bit 2. A field of 0x0100 gives 0xfee01000 in physical mode and
        // 0xfee01004 in logical mode.
        uint64_t addr = 0xfee00000ULL | (((entry >> IOAPIC_LVT_DEST_IDX_SHIFT) & 0xffff) << 4) |
                        (((entry >> IOAPIC_LVT_DEST_MODE_SHIFT) & 1) << 2);
        // Vector in bits 0..7, delivery mode from bit 8, trigger mode in bit 15. Vector 0x31 with
        // mode 0 on a level pin gives 0x8031.
        uint32_t data = vector | (delivery_mode << 8) | ((uint32_t)level << 15);
        address_space_stl_le(&address_space_memory, addr, data, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
}

static void ioapic_set_irq(void *opaque, int vector, int level)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    trace_ioapic_set_irq(vector, level);
    if (vector < 0 || vector >= IOAPIC_NUM_PINS) {
        return;
    }
    // Levels and counts are kept under the incoming number, before the remapping below, so the
    // timer is counted on pin 0 although it uses the entry of pin 2.
    if (level != s->irq_level[vector]) {
        s->irq_level[vector] = level;
        if (level == 1) {
            s->irq_count[vector]++;
        }
    }
    // ISA IRQ 0 (the timer) arrives on pin 2.
    if (vector == 0) {
        vector = 2;
    }
    uint32_t mask = 1u << vector;
    uint64_t entry = s->ioredtbl[vector];
    if (entry & IOAPIC_LVT_TRIGGER_MODE) {
        if (level) {
            // Recorded even if the pin is masked or waiting for an EOI; a later register write or
            // EOI broadcast then finds the request.
            s->irr |= mask;
            if (!(entry & IOAPIC_LVT_REMOTE_IRR)) {
                ioapic_service(s);
            }
        } else {
            s->irr &= ~mask;
        }
    } else if (level && !(entry & IOAPIC_LVT_MASKED)) {
        s->irr |= mask;
        ioapic_service(s);
    }
}

// Retries delivery after the pause set up in ioapic_eoi_broadcast. Pins whose line has dropped
// meanwhile have lost their level request and are skipped.
static void delayed_ioapic_service_cb(void *opaque)
{
    ioapic_service(static_cast<IOAPICCommonState *>(opaque));
}

void ioapic_eoi_broadcast(int vector)
{
    trace_ioapic_eoi_broadcast(vector);
    // The EOI carries only a vector, so every chip and pin is searched, and several entries
    // sharing the vector are all ended.
    for (int i = 0; i < ioapic_no; i++) {
        IOAPICCommonState *s = ioapics[i];
        for (int n = 0; n < IOAPIC_NUM_PINS; n++) {
            uint64_t entry = s->ioredtbl[n];
            if ((entry & IOAPIC_VECTOR_MASK) != (uint64_t)vector ||
                !(entry & IOAPIC_LVT_TRIGGER_MODE) || !(entry & IOAPIC_LVT_REMOTE_IRR)) {
                continue;
            }
            trace_ioapic_clear_remote_irr(n, vector);
            // Must be cleared before ioapic_service runs, which would otherwise skip the pin as
            // still in progress.
            s->ioredtbl[n] = entry & ~IOAPIC_LVT_REMOTE_IRR;
            // A line still high means the device wants service again. irq_eoi counts how many
            // times in a row this happens.
            if (!(entry & IOAPIC_LVT_MASKED) && (s->irr & (1u << n))) {
                if (++s->irq_eoi[n] >= IOAPIC_SUCCESSIVE_IRQ_MAX_COUNT) {
                    // A pin that never lets go: give the guest time to run
                    // instead of re-delivering at once for ever.
                    s->irq_eoi[n] = 0;
                    int64_t when =
                        zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + IOAPIC_DELAYED_SERVICE_NS;
                    int64_t armed = timer_expire_time_ns(s->delayed_ioapic_service_timer);
                    // -1 means the timer is idle. An earlier deadline is kept, so several busy
                    // pins share one timer without pushing it back.
                    if (armed == -1 || armed > when) {
                        timer_mod(s->delayed_ioapic_service_timer, when);
                    }
                    trace_ioapic_eoi_delayed_reassert(n);
                } else {
                    ioapic_service(s);
                }
            } else {
                // The line was low or the pin masked at this EOI, so the streak ends and counting
                // starts afresh.
                s->irq_eoi[n] = 0;
            }
        }
    }
}

// ---- Registers ---------------------------------------------------------------------------

static uint64_t ioapic_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    uint32_t val = 0;
    // Only the low byte of the offset is decoded, so the registers repeat every 256 bytes of the
    // 0x1000-byte region.
    addr &= 0xff;
    if (addr == IOAPIC_IOREGSEL) {
        val = s->ioregsel;
    } else if (addr == IOAPIC_IOWIN && size == 4) {
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
        case IOAPIC_REG_ARB:
            val = (uint32_t)s->id << IOAPIC_ID_SHIFT;
            break;
        case IOAPIC_REG_VER:
            // The entry field holds the highest pin index, hence the minus one.
            val = s->version | ((IOAPIC_NUM_PINS - 1) << IOAPIC_VER_ENTRIES_SHIFT);
            break;
        default:
            // Each pin has two 32-bit registers, the low half at the even index and the high half
            // at the odd one. With the table at 0x10, index 0x15 selects the high half of pin 2.
            if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE &&
                s->ioregsel < IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
                unsigned index = (s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
                uint64_t entry = s->ioredtbl[index];
                val = (s->ioregsel & 1) ? (uint32_t)(entry >> 32) : (uint32_t)entry;
            }
            break;
        }
    }
    trace_ioapic_mem_read(addr, s->ioregsel, size, val);
    return val;
}

static void ioapic_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    addr &= 0xff;
    trace_ioapic_mem_write(addr, s->ioregsel, size, val);
    if (addr == IOAPIC_IOREGSEL) {
        s->ioregsel = (uint8_t)val;
        return;
    }
    // The select register above accepts any access size; the rest of the registers need exactly 4
    // bytes.
    if (size != 4) {
        return;
    }
    if (addr == IOAPIC_IOWIN) {
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
            s->id = (val >> IOAPIC_ID_SHIFT) & IOAPIC_ID_MASK;
            return;
        case IOAPIC_REG_VER:
        case IOAPIC_REG_ARB:
            return;
        default:
            break;
        }
        if (s->ioregsel < IOAPIC_REG_REDTBL_BASE ||
            s->ioregsel >= IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
            return;
        }
        unsigned index = (s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
        uint64_t old = s->ioredtbl[index];
        uint64_t entry = old;
        if (s->ioregsel & 1) {
            // Replaces one half and keeps the other, so a guest updates an entry in two writes.
            // ioapic_service runs after each of them, with the entry as it stands at that moment.
            entry = (entry & 0xffffffffULL) | ((uint64_t)(uint32_t)val << 32);
        } else {
            entry = (entry & ~0xffffffffULL) | (uint32_t)val;
        }
        // Delivery status and remote IRR belong to the IOAPIC.
        const uint64_t ro = IOAPIC_LVT_REMOTE_IRR | IOAPIC_LVT_DELIV_STATUS;
        entry = (entry & ~ro) | (old & ro);
        // The EOI broadcast passes over edge pins, so a remote IRR left behind by a switch to edge
        // mode could not be cleared there.
        if (!(entry & IOAPIC_LVT_TRIGGER_MODE)) {
            entry &= ~IOAPIC_LVT_REMOTE_IRR;
        }
        s->ioredtbl[index] = entry;
        s->irq_eoi[index] = 0;
        // The write may have unmasked a pin whose request is already waiting in irr.
        ioapic_service(s);
    } else if (addr == IOAPIC_EOI && s->version == 0x20) {
        ioapic_eoi_broadcast((int)(val & 0xff));
    }
}

// No access size is fixed here, so the handlers check size themselves.
static const MemoryRegionOps ioapic_io_ops = {
    .read = ioapic_mem_read,
    .write = ioapic_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---- Monitor ------------------------------------------------------------------------------

static bool ioapic_get_statistics(InterruptStatsProvider *obj, uint64_t **irq_counts,
                                  unsigned int *nb_irqs)
{
    // Hands out a pointer to the live counters, indexed by incoming line number; the caller must
    // not free it.
    IOAPICCommonState *s = IOAPIC_COMMON(obj);
    *irq_counts = s->irq_count;
    *nb_irqs = IOAPIC_NUM_PINS;
    return true;
}

static void ioapic_print_pins(GString *buf, const char *name, uint32_t bits)
{
    g_string_append_printf(buf, "  %-10s ", name);
    if (bits == 0) {
        g_string_append(buf, "(none)\n");
        return;
    }
    for (unsigned i = 0; i < IOAPIC_NUM_PINS; i++) {
        if (bits & (1u << i)) {
            g_string_append_printf(buf, "%-2u ", i);
        }
    }
    g_string_append(buf, "\n");
}

static void ioapic_print_info(InterruptStatsProvider *obj, GString *buf)
{
    // Indexed directly by the 3-bit delivery mode, so all eight slots are needed; "..." fills the
    // reserved values 3 and 6.
    static const char *const delm_str[] = {"fixed", "lowest", "SMI", "...",
                                           "NMI",   "INIT",   "...", "extINT"};
    IOAPICCommonState *s = IOAPIC_COMMON(obj);
    // Lets a subclass hook refresh the state before it is printed, as on a save.
    ioapic_dispatch_pre_save(s);
    g_string_append_printf(buf, "ioapic0: ver=0x%x id=0x%02x sel=0x%02x", s->version, s->id,
                           s->ioregsel);
    if (s->ioregsel) {
        g_string_append_printf(buf, " (redir[%u])\n", (unsigned)(s->ioregsel / 2 - 8));
    } else {
        g_string_append(buf, "\n");
    }
    uint32_t remote_irr = 0;
    for (unsigned i = 0; i < IOAPIC_NUM_PINS; i++) {
        uint64_t entry = s->ioredtbl[i];
        bool logical = entry & IOAPIC_LVT_DEST_MODE;
        // A logical destination is shown with eight bits, a physical one only with the width of an
        // APIC ID.
        unsigned long long dest =
            (entry >> IOAPIC_LVT_DEST_SHIFT) & (logical ? 0xffULL : IOAPIC_ID_MASK);
        g_string_append_printf(
            buf, "  pin %-2u 0x%016llx dest=%llx vec=%-3llu %s %-5s %-6s %-6s %s\n", i,
            (unsigned long long)entry, dest, (unsigned long long)(entry & IOAPIC_VECTOR_MASK),
            (entry & IOAPIC_LVT_POLARITY) ? "active-lo" : "active-hi",
            (entry & IOAPIC_LVT_TRIGGER_MODE) ? "level" : "edge",
            (entry & IOAPIC_LVT_MASKED) ? "masked" : "",
            delm_str[(entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & IOAPIC_DM_MASK],
            logical ? "logical" : "physical");
        // Gathers the per-entry bits into one mask so that ioapic_print_pins can list them in the
        // same way as irr.
        if ((entry & IOAPIC_LVT_TRIGGER_MODE) && (entry & IOAPIC_LVT_REMOTE_IRR)) {
            remote_irr |= 1u << i;
        }
    }
    ioapic_print_pins(buf, "IRR", s->irr);
    ioapic_print_pins(buf, "Remote IRR", remote_irr);
}

// ---- Lifecycle ----------------------------------------------------------------------------

static void ioapic_common_realize(DeviceState *dev, Error **errp)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    IOAPICCommonClass *info = IOAPIC_COMMON_GET_CLASS(s);
    if (ioapic_no >= MAX_IOAPICS) {
        error_setg(errp, "Only %d ioapics allowed", MAX_IOAPICS);
        return;
    }
    // A local error is used because errp may be null, and the code must know whether the subclass
    // failed.
    Error *err = nullptr;
    info->realize(dev, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->io_memory);
    // Counted only now: ioapic_realize has put the chip in slot ioapic_no, and raising the count
    // makes that slot visible to the broadcast. A failed realize leaves the count alone.
    ioapic_no++;
}

static void ioapic_common_unrealize(DeviceState *dev)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    IOAPICCommonClass *info = IOAPIC_COMMON_GET_CLASS(s);
    info->unrealize(dev);
    for (int i = 0; i < ioapic_no; i++) {
        if (ioapics[i] == s) {
            // Closes the gap to keep the array dense. Removing slot 1 of three moves slot 2 down,
            // clears slot 2 and leaves a count of 2.
            for (int j = i + 1; j < ioapic_no; j++) {
                ioapics[j - 1] = ioapics[j];
            }
            ioapics[--ioapic_no] = nullptr;
            break;
        }
    }
}

static void ioapic_realize(DeviceState *dev, Error **errp)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    // The version is a user property, so it is checked before anything is allocated; this error
    // path has nothing to undo.
    if (s->version != 0x11 && s->version != 0x20) {
        error_setg(errp, "IOAPIC only supports version 0x11 or 0x20 (default: 0x%x).",
                   IOAPIC_VER_DEF);
        return;
    }
    memory_region_init_io(&s->io_memory, OBJECT(s), &ioapic_io_ops, s, "ioapic", 0x1000);
    s->delayed_ioapic_service_timer =
        timer_new_ns(ZUVO_CLOCK_VIRTUAL, delayed_ioapic_service_cb, s);
    zdev_init_gpio_in(dev, ioapic_set_irq, IOAPIC_NUM_PINS);
    // Uses the count as the free slot. ioapic_common_realize has checked it against MAX_IOAPICS
    // and raises it afterwards.
    ioapics[ioapic_no] = s;
}

static void ioapic_unrealize(DeviceState *dev)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    timer_free(s->delayed_ioapic_service_timer);
    s->delayed_ioapic_service_timer = nullptr;
}

static void ioapic_reset(DeviceState *dev)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    s->id = 0;
    s->ioregsel = 0;
    s->irr = 0;
    for (uint64_t &entry : s->ioredtbl) {
        // All pins start masked, in edge mode and with vector 0, so nothing is delivered until the
        // guest programs an entry.
        entry = IOAPIC_LVT_MASKED;
    }
}

static void ioapic_post_load(IOAPICCommonState *) {}

// ---- Saved state --------------------------------------------------------------------------

static int ioapic_dispatch_pre_save_vm(void *opaque)
{
    ioapic_dispatch_pre_save(static_cast<IOAPICCommonState *>(opaque));
    return 0;
}

static int ioapic_dispatch_post_load(void *opaque, int)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    IOAPICCommonClass *c = IOAPIC_COMMON_GET_CLASS(s);
    if (c->post_load) {
        c->post_load(s);
    }
    return 0;
}

// The order here is the stream layout. The 8 unused bytes and irr belong to streams from version 2
// on, while ioredtbl has no such limit and is read from version 1 as well.
static const VMStateField vmstate_ioapic_common_fields[] = {
    VMSTATE_UINT8(id, IOAPICCommonState),
    VMSTATE_UINT8(ioregsel, IOAPICCommonState),
    {.name = "unused",
     .size = 8,
     .info = &vmstate_info_unused_buffer,
     .flags = VMS_BUFFER,
     .version_id = 2},
    {.name = "irr",
     .offset = offsetof(IOAPICCommonState, irr),
     .size = sizeof(uint32_t),
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE,
     .version_id = 2},
    {.name = "ioredtbl",
     .offset = offsetof(IOAPICCommonState, ioredtbl),
     .size = sizeof(uint64_t),
     .num = IOAPIC_NUM_PINS,
     .info = &vmstate_info_uint64,
     .flags = VMS_ARRAY},
    VMSTATE_END_OF_LIST(),
};

// Saves as version 3 and accepts versions 1 to 3, with the per-field version_id deciding what an
// older stream contains.
const VMStateDescription vmstate_ioapic_common = {
    .name = "ioapic",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = ioapic_dispatch_post_load,
    .pre_save = ioapic_dispatch_pre_save_vm,
    .fields = vmstate_ioapic_common_fields,
};

static const Property ioapic_properties[] = {
    DEFINE_PROP_UINT8("version", IOAPICCommonState, version, IOAPIC_VER_DEF),
};

static void ioapic_common_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    InterruptStatsProviderClass *ic = INTERRUPT_STATS_PROVIDER_CLASS(klass);
    // The device realize is the common wrapper, which calls the subclass through
    // IOAPICCommonClass. A subclass must therefore set k->realize and k->unrealize, as both are
    // called without a null check, unlike pre_save and post_load.
    dc->realize = ioapic_common_realize;
    dc->unrealize = ioapic_common_unrealize;
    dc->vmsd = &vmstate_ioapic_common;
    dc->user_creatable = false;
    ic->get_statistics = ioapic_get_statistics;
    ic->print_info = ioapic_print_info;
}

static void ioapic_class_init(ObjectClass *klass, const void *)
{
    IOAPICCommonClass *k = IOAPIC_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = ioapic_realize;
    k->unrealize = ioapic_unrealize;
    k->post_load = ioapic_post_load;
    device_class_set_legacy_reset(dc, ioapic_reset);
    device_class_set_props(dc, ioapic_properties);
}

static void ioapic_register_types(void)
{
    static const InterfaceInfo intctrl[] = {{TYPE_INTERRUPT_STATS_PROVIDER}, {}};
    static const TypeInfo ioapic_common_info = {
        .name = TYPE_IOAPIC_COMMON,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(IOAPICCommonState),
        .abstract = true,
        .class_size = sizeof(IOAPICCommonClass),
        .class_init = ioapic_common_class_init,
        .interfaces = intctrl,
    };
    // Gives no class_size, as the concrete type adds no class fields and uses the parent's class
    // struct.
    static const TypeInfo ioapic_info = {
        .name = TYPE_IOAPIC,
        .parent = TYPE_IOAPIC_COMMON,
        .instance_size = sizeof(IOAPICCommonState),
        .class_init = ioapic_class_init,
    };
    type_register_static(&ioapic_common_info);
    type_register_static(&ioapic_info);
}

type_init(ioapic_register_types)
