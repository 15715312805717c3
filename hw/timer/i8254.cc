// The 8254 interval timer ("isa-pit" over the abstract "pit-common").
// Nothing counts in real time: each channel keeps the virtual time its
// count was loaded at, and count, output and the next output change are
// computed from the elapsed ticks.  Everything runs under the BZL.
#include "util/osdep.h"
#include "hw/timer/i8254.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_timer.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Values 1 to 3 are the access field of a control word exactly as the guest writes it, so they can
// be stored unchanged as rw_mode, read_state and write_state. That field cannot produce 4, which
// marks a two-byte transfer whose low byte is already done.
#define RW_STATE_LSB 1
#define RW_STATE_MSB 2
#define RW_STATE_WORD0 3
#define RW_STATE_WORD1 4

// Floor division and a non-negative remainder: a loaded state may put the
// load time after the current time.
static int64_t floor_div(__int128 a, int64_t b)
{
    // Integer division truncates toward zero, so an inexact quotient of operands with opposite
    // signs comes out one too high. For -7 and 2 it gives -3 with remainder -1, and the decrement
    // makes that -4.
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        q--;
    }
    return (int64_t)q;
}

// b has to be positive; the callers pass either a channel count or 0x10000. A remainder of -2 with
// b = 0x10000 comes back as 65534.
static int64_t pos_mod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Ticks elapsed since the count was loaded.
static int64_t pit_ticks(const PITChannelState *s, int64_t current_time)
{
    // The difference is taken in 128 bits because the multiplication by the frequency can leave
    // the 64-bit range before the division brings it back. Rounding down means a tick counts only
    // once it has fully elapsed.
    __int128 ns = (__int128)current_time - s->count_load_time;
    return floor_div(ns * PIT_FREQ, NANOSECONDS_PER_SECOND);
}

static int pit_get_count(PITChannelState *s)
{
    int64_t d = pit_ticks(s, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    switch (s->mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        // These modes do not reload: the count passes zero and wraps at 16 bits. A count of 3
        // reads as 0xfffe after 5 ticks.
        return (int)pos_mod(s->count - d, 0x10000);
    // The count is run through twice per output period. With a count of 10 it reads 4 after 3
    // ticks and is back at 10 after 5, when the output changes half.
    case 3:
        // Counts down by two per tick.
        return s->count - (int)pos_mod(2 * pos_mod(d, s->count), s->count);
    // The count reloads at the end of each period, so the result stays within 1 and count. A count
    // of 4 reads 4, 3, 2, 1 and then 4 again.
    default:
        return s->count - (int)pos_mod(d, s->count);
    }
}

// The level is worked out for the time passed in, not for the clock's current time, so that the
// timer path can ask for the level at a planned change even when it runs late.
int pit_get_out(PITChannelState *s, int64_t current_time)
{
    int64_t d = pit_ticks(s, current_time);
    switch (s->mode) {
    case 2:
        return d != 0 && pos_mod(d, s->count) == 0;
    case 3:
        // Rounding up gives an odd count the longer high half: a count of 5 is high for ticks 0 to
        // 2 and low for ticks 3 and 4.
        return pos_mod(d, s->count) < (s->count + 1) >> 1;
    case 4:
    case 5:
        // The output is active for a single tick, the one on which the count runs out.
        return d == s->count;
    default:
        return d >= s->count;
    }
}

// Returns the virtual time at which the output should be evaluated next, or -1 when the mode has
// run its course and only a new load or a gate restart brings another change. Callers have to test
// for -1 before they arm a timer with the result.
int64_t pit_get_next_transition_time(PITChannelState *s, int64_t current_time)
{
    int64_t d = pit_ticks(s, current_time);
    // The tick at which the current period began: with a count of 10 and 37 elapsed ticks, this is
    // 30.
    int64_t base = floor_div(d, s->count) * s->count;
    int64_t next_time;
    switch (s->mode) {
    case 2:
        next_time = (d - base == 0 && d != 0) ? base + s->count : base + s->count + 1;
        break;
    case 3: {
        // This split has to match the one in pit_get_out, or the timer would fire where the level
        // does not change. With a count of 5 at tick 6 the period began at 5, so the next change
        // is at tick 8.
        int64_t period2 = (s->count + 1) >> 1;
        next_time = d - base < period2 ? base + period2 : base + s->count;
        break;
    }
    case 4:
    case 5:
        if (d < s->count) {
            next_time = s->count;
        } else if (d == s->count) {
            next_time = s->count + 1;
        } else {
            return -1;
        }
        break;
    default:
        if (d < s->count) {
            next_time = s->count;
        } else {
            return -1;
        }
        break;
    }
    // Rounding down can yield a time just before the tick it stands for, where pit_ticks still
    // reports the previous tick. Evaluated there, the same time comes out once more, and the step
    // past current_time below moves the timer on over the boundary. The sum is 128 bits wide
    // because a loaded state may hold an extreme load time.
    __int128 t = (__int128)s->count_load_time +
                 floor_div((__int128)next_time * NANOSECONDS_PER_SECOND, PIT_FREQ);
    if (t > INT64_MAX - 1) {
        t = INT64_MAX - 1;
    }
    // Never a transition in the past: the timer would fire at once, again.
    if (t <= current_time) {
        t = (__int128)current_time + 1;
    }
    return (int64_t)t;
}

// Drives the interrupt line to its level at current_time and arms the timer for the next change.
// pit_realizefn creates a timer for channel 0 alone, so for the other channels this returns at
// once. While the interrupt is disabled, neither the line nor next_transition_time is touched.
static void pit_irq_timer_update(PITChannelState *s, int64_t current_time)
{
    if (!s->irq_timer || s->irq_disabled) {
        return;
    }
    int64_t expire_time = pit_get_next_transition_time(s, current_time);
    int irq_level = pit_get_out(s, current_time);
    zuvo_set_irq(s->irq, irq_level);
    s->next_transition_time = expire_time;
    if (expire_time != -1) {
        timer_mod(s->irq_timer, expire_time);
    } else {
        timer_del(s->irq_timer);
    }
}

static void pit_irq_timer(void *opaque)
{
    PITChannelState *s = static_cast<PITChannelState *>(opaque);
    // The planned time is passed on, not the clock's. A callback that runs late therefore still
    // computes the level and the following change from the planned one, and works through missed
    // changes in order.
    pit_irq_timer_update(s, s->next_transition_time);
}

static void pit_load_count(PITChannelState *s, int val)
{
    // A count of 16 bits cannot express 65536, so 0 stands for it. This also keeps the count from
    // being 0, which the period formulas divide by.
    if (val == 0) {
        val = 0x10000;
    }
    s->count_load_time = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    s->count = val;
    pit_irq_timer_update(s, s->count_load_time);
}

static void pit_latch_count(PITChannelState *s)
{
    // A latched value stays until the guest has read it; a second latch command before that
    // changes nothing. count_latched takes over rw_mode and so also records which bytes are still
    // to be read.
    if (!s->count_latched) {
        s->latched_count = pit_get_count(s);
        s->count_latched = s->rw_mode;
    }
}

// ---- Ports ---------------------------------------------------------------------------

static void pit_ioport_write(void *opaque, hwaddr addr, uint64_t val64, unsigned)
{
    PITCommonState *pit = static_cast<PITCommonState *>(opaque);
    uint32_t val = val64 & 0xff;
    trace_pit_ioport_write(addr, val64);
    addr &= 3;
    if (addr == 3) {
        int channel = val >> 6;
        if (channel == 3) {
            // Read-back command.
            for (channel = 0; channel < 3; channel++) {
                PITChannelState *s = &pit->channels[channel];
                // Bits 1 to 3 select channels 0 to 2. Bits 5 and 4 are active low and ask for the
                // count and the status, so 0xc2 latches both for channel 0.
                if (val & (2 << channel)) {
                    if (!(val & 0x20)) {
                        pit_latch_count(s);
                    }
                    if (!(val & 0x10) && !s->status_latched) {
                        int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
                        // Output in bit 7, access mode from bit 4, counting mode from bit 1, BCD
                        // flag in bit 0. High output, two-byte access and mode 3 give 0xb6.
                        s->status = (pit_get_out(s, now) << 7) | (s->rw_mode << 4) |
                                    (s->mode << 1) | s->bcd;
                        s->status_latched = 1;
                    }
                }
            }
            return;
        }
        PITChannelState *s = &pit->channels[channel];
        int access = (val >> 4) & 3;
        if (access == 0) {
            pit_latch_count(s);
        } else {
            // Both byte positions start over, so a two-byte transfer left half done before the
            // control word is forgotten. For example 0x36 selects channel 0, two-byte access and
            // mode 3.
            s->rw_mode = access;
            s->read_state = access;
            s->write_state = access;
            s->mode = (val >> 1) & 7;
            s->bcd = val & 1;
            // The running count carries on under the new mode.
        }
        return;
    }
    PITChannelState *s = &pit->channels[addr];
    switch (s->write_state) {
    // A loaded state can hold a write_state outside 1 to 4, as it is not checked on load; such a
    // value is handled as low byte only.
    default:
    case RW_STATE_LSB:
        pit_load_count(s, val);
        break;
    case RW_STATE_MSB:
        pit_load_count(s, val << 8);
        break;
    // The low byte is only parked, and the old count keeps running until the high byte arrives.
    // Writing 0xa9 and then 0x04 loads 0x04a9, which is 1193.
    case RW_STATE_WORD0:
        s->write_latch = val;
        s->write_state = RW_STATE_WORD1;
        break;
    case RW_STATE_WORD1:
        pit_load_count(s, s->write_latch | (val << 8));
        s->write_state = RW_STATE_WORD0;
        break;
    }
}

static uint64_t pit_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    PITCommonState *pit = static_cast<PITCommonState *>(opaque);
    addr &= 3;
    if (addr == 3) {
        return 0; // the control register cannot be read
    }
    PITChannelState *s = &pit->channels[addr];
    int ret, count;
    // A latched status is returned ahead of a latched count, so after a read-back of both the
    // first read gives the status and the following ones the count.
    if (s->status_latched) {
        s->status_latched = 0;
        ret = s->status;
    } else if (s->count_latched) {
        switch (s->count_latched) {
        default:
        case RW_STATE_LSB:
            ret = s->latched_count & 0xff;
            s->count_latched = 0;
            break;
        case RW_STATE_MSB:
            ret = s->latched_count >> 8;
            s->count_latched = 0;
            break;
        // After the low byte the latch is turned into a high-byte latch, so the next read returns
        // the upper half of the same value and then releases it.
        case RW_STATE_WORD0:
            ret = s->latched_count & 0xff;
            s->count_latched = RW_STATE_MSB;
            break;
        }
    } else {
        switch (s->read_state) {
        default:
        case RW_STATE_LSB:
            count = pit_get_count(s);
            ret = count & 0xff;
            break;
        case RW_STATE_MSB:
            count = pit_get_count(s);
            // A full count of 0x10000 shifts down to 0x100, and the mask makes the guest read 0.
            ret = (count >> 8) & 0xff;
            break;
        // Each half is taken from the count at the moment of its own read, so the two bytes may
        // belong to different values. A guest that needs a matching pair latches the count first.
        case RW_STATE_WORD0:
            count = pit_get_count(s);
            ret = count & 0xff;
            s->read_state = RW_STATE_WORD1;
            break;
        case RW_STATE_WORD1:
            count = pit_get_count(s);
            ret = (count >> 8) & 0xff;
            s->read_state = RW_STATE_WORD0;
            break;
        }
    }
    trace_pit_ioport_read(addr, ret);
    return ret;
}

// The handlers ignore the size argument, which works because accesses are implemented one byte at
// a time.
static const MemoryRegionOps pit_ioport_ops = {
    .read = pit_ioport_read,
    .write = pit_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Gate, control input, services ---------------------------------------------------

static void pit_set_channel_gate(PITCommonState *, PITChannelState *sc, int val)
{
    switch (sc->mode) {
    case 1:
    case 2:
    case 3:
    case 5:
        if (sc->gate < val) {
            // A rising gate restarts counting.
            sc->count_load_time = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
            pit_irq_timer_update(sc, sc->count_load_time);
        }
        break;
    default:
        // Counting carries on whatever the gate.
        break;
    }
    // Stored after the comparison above, which needs the old level to recognize a rising edge.
    sc->gate = val;
}

static void pit_get_channel_info_common(PITCommonState *, PITChannelState *sc, PITChannelInfo *info)
{
    info->gate = sc->gate;
    info->mode = sc->mode;
    info->initial_count = sc->count;
    info->out = pit_get_out(sc, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
}

// Goes through the class hook, so a device derived from the common type can supply its own gate
// handling. The channel has to be 0 to 2.
void pit_set_gate(ISADevice *dev, int channel, int val)
{
    assert(channel >= 0 && channel < 3);
    PITCommonState *pit = PIT_COMMON(dev);
    PIT_COMMON_GET_CLASS(pit)->set_channel_gate(pit, &pit->channels[channel], val);
}

void pit_get_channel_info(ISADevice *dev, int channel, PITChannelInfo *info)
{
    assert(channel >= 0 && channel < 3);
    PITCommonState *pit = PIT_COMMON(dev);
    PIT_COMMON_GET_CLASS(pit)->get_channel_info(pit, &pit->channels[channel], info);
}

static void pit_irq_control(void *opaque, int, int enable)
{
    PITCommonState *pit = static_cast<PITCommonState *>(opaque);
    PITChannelState *s = &pit->channels[0];
    if (enable) {
        // The flag has to be cleared first, since pit_irq_timer_update does nothing while it is
        // set. The update then brings the line to its present level and arms the timer again.
        s->irq_disabled = 0;
        pit_irq_timer_update(s, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    } else {
        // The line keeps the level it had; only later changes are held back.
        s->irq_disabled = 1;
        timer_del(s->irq_timer);
    }
}

// ---- Reset, realize, state ------------------------------------------------------------

static void pit_reset_common(PITCommonState *pit)
{
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    for (int i = 0; i < 3; i++) {
        PITChannelState *s = &pit->channels[i];
        s->mode = 3;
        // Channels 0 and 1 start with the gate high, channel 2 with it low.
        s->gate = (i != 2);
        s->count_load_time = now;
        s->count = 0x10000;
        if (i == 0 && !s->irq_disabled) {
            s->next_transition_time = pit_get_next_transition_time(s, now);
        }
    }
}

static void pit_reset(DeviceState *dev)
{
    PITCommonState *pit = PIT_COMMON(dev);
    pit_reset_common(pit);
    PITChannelState *s = &pit->channels[0];
    if (!s->irq_disabled && s->irq_timer) {
        // The timer is armed directly and the line is not driven here. With mode 3 and a count of
        // 0x10000 the first change is due 0x8000 ticks after the reset.
        timer_mod(s->irq_timer, s->next_transition_time);
    }
}

static void pit_common_realize(DeviceState *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    // The four ports end at iobase + 3, which has to stay within 0xffff. The property's default of
    // 0xffffffff fails this test, so the creator of the device must set an address.
    if (pit->iobase > 0xfffc) {
        error_setg(errp, "i8254 iobase 0x%" PRIx32 " is not a block of four ports", pit->iobase);
        return;
    }
    isa_register_ioport(ISA_DEVICE(dev), &pit->ioports, pit->iobase);
    zdev_set_legacy_instance_id(dev, pit->iobase, 2);
}

static void pit_realizefn(DeviceState *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    PITClass *pc = PIT_GET_CLASS(dev);
    PITChannelState *s = &pit->channels[0];
    s->irq_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, pit_irq_timer, s);
    zdev_init_gpio_out(dev, &s->irq, 1);
    // The region has to exist before parent_realize, because pit_common_realize registers it on
    // the ISA bus.
    memory_region_init_io(&pit->ioports, OBJECT(pit), &pit_ioport_ops, pit, "pit", 4);
    zdev_init_gpio_in(dev, pit_irq_control, 1);
    Error *err = nullptr;
    pc->parent_realize(dev, &err);
    if (err) {
        timer_free(s->irq_timer);
        // Reset and pit_irq_timer_update take a null pointer to mean that there is no timer, so
        // the freed one must not stay behind.
        s->irq_timer = nullptr;
        error_propagate(errp, err);
    }
}

static void pit_post_load(PITCommonState *pit)
{
    PITChannelState *s = &pit->channels[0];
    // The saved change time is used as it is; -1 means that no change was pending, and any timer
    // armed before the load is dropped.
    if (s->next_transition_time != -1 && !s->irq_disabled) {
        timer_mod(s->irq_timer, s->next_transition_time);
    } else {
        timer_del(s->irq_timer);
    }
}

static int pit_dispatch_pre_save(void *opaque)
{
    PITCommonState *s = static_cast<PITCommonState *>(opaque);
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    if (c->pre_save) {
        c->pre_save(s);
    }
    return 0;
}

static int pit_dispatch_post_load(void *opaque, int)
{
    PITCommonState *s = static_cast<PITCommonState *>(opaque);
    // A count outside 1..0x10000 would divide by zero or count wrongly; a
    // mode above 7 has no formulas.
    for (int i = 0; i < 3; i++) {
        const PITChannelState *sc = &s->channels[i];
        if (sc->count < 1 || sc->count > 0x10000 || sc->mode > 7) {
            zuvo_log_mask(LOG_GUEST_ERROR, "i8254: channel %d state count %d mode %u refused\n", i,
                          sc->count, sc->mode);
            return -EINVAL;
        }
    }
    // The hook runs only after all three channels have passed the checks, so it never arms a timer
    // from a refused state.
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    if (c->post_load) {
        c->post_load(s);
    }
    return 0;
}

// The order and width of these entries are the layout of the saved stream, so changing them breaks
// the loading of states saved earlier.
static const VMStateField vmstate_pit_channel_fields[] = {
    VMSTATE_INT32(count, PITChannelState),
    VMSTATE_UINT16(latched_count, PITChannelState),
    VMSTATE_UINT8(count_latched, PITChannelState),
    VMSTATE_UINT8(status_latched, PITChannelState),
    VMSTATE_UINT8(status, PITChannelState),
    VMSTATE_UINT8(read_state, PITChannelState),
    VMSTATE_UINT8(write_state, PITChannelState),
    VMSTATE_UINT8(write_latch, PITChannelState),
    VMSTATE_UINT8(rw_mode, PITChannelState),
    VMSTATE_UINT8(mode, PITChannelState),
    VMSTATE_UINT8(bcd, PITChannelState),
    VMSTATE_UINT8(gate, PITChannelState),
    VMSTATE_INT64(count_load_time, PITChannelState),
    VMSTATE_INT64(next_transition_time, PITChannelState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pit_channel = {
    .name = "pit channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_pit_channel_fields,
};

// irq_disabled belongs to version 3, so a version 2 stream leaves the device's present value in
// place. The change time of channel 0 is stored both in the channel array and at the end, and the
// last one read stands.
static const VMStateField vmstate_pit_common_fields[] = {
    {.name = "channels[0].irq_disabled",
     .offset = offsetof(PITCommonState, channels[0].irq_disabled),
     .size = sizeof(uint32_t),
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE,
     .version_id = 3},
    {.name = "channels",
     .offset = offsetof(PITCommonState, channels),
     .size = sizeof(PITChannelState),
     .num = 3,
     .flags = VMS_STRUCT | VMS_ARRAY,
     .vmsd = &vmstate_pit_channel,
     .version_id = 2},
    {.name = "channels[0].next_transition_time",
     .offset = offsetof(PITCommonState, channels[0].next_transition_time),
     .size = sizeof(int64_t),
     .info = &vmstate_info_int64,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pit_common = {
    .name = "i8254",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = pit_dispatch_post_load,
    .pre_save = pit_dispatch_pre_save,
    .fields = vmstate_pit_common_fields,
};

static const Property pit_common_properties[] = {
    DEFINE_PROP_UINT32("iobase", PITCommonState, iobase, 0xffffffffu),
};

static void pit_common_init(Object *obj)
{
    // Counts as reset leaves them: never 0, which the counting rules divide by.
    for (PITChannelState &sc : PIT_COMMON(obj)->channels) {
        sc.count = 0x10000;
    }
}

static void pit_common_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = pit_common_realize;
    dc->vmsd = &vmstate_pit_common;
    dc->user_creatable = false;
    device_class_set_props(dc, pit_common_properties);
}

static void pit_class_init(ObjectClass *klass, const void *)
{
    PITClass *pc = PIT_CLASS(klass);
    PITCommonClass *k = PIT_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Saves pit_common_realize in parent_realize before replacing it, which is how pit_realizefn
    // can still call it.
    device_class_set_parent_realize(dc, pit_realizefn, &pc->parent_realize);
    device_class_set_legacy_reset(dc, pit_reset);
    k->set_channel_gate = pit_set_channel_gate;
    k->get_channel_info = pit_get_channel_info_common;
    k->post_load = pit_post_load;
}

static void pit_register_types(void)
{
    static const TypeInfo pit_common_info = {
        .name = TYPE_PIT_COMMON,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(PITCommonState),
        .instance_init = pit_common_init,
        .abstract = true,
        .class_size = sizeof(PITCommonClass),
        .class_init = pit_common_class_init,
    };
    static const TypeInfo pit_info = {
        .name = TYPE_I8254,
        .parent = TYPE_PIT_COMMON,
        .instance_size = sizeof(PITCommonState),
        .class_size = sizeof(PITClass),
        .class_init = pit_class_init,
    };
    type_register_static(&pit_common_info);
    type_register_static(&pit_info);
}

type_init(pit_register_types)
