// The 8042 keyboard controller.  Quirks kept on purpose:
// - one output buffer for keyboard bytes, mouse bytes and the controller's
//   own replies; with the extended state a reply has its own byte and is
//   delivered before device bytes still waiting (never before one already
//   in the buffer), and the disable bits hold the devices' bytes back;
// - without the extended state a reply goes into the device's own queue and
//   is lost when that queue is full;
// - reading the data port with an empty buffer returns the last byte again;
// - a write to the keyboard through port 0x60 re-enables the keyboard;
// - commands 0xf0-0xff pulse the output port: the even ones reset.
#include "util/osdep.h"
#include "hw/input/i8042.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "system/runstate.h"
#include "trace/trace-hw_input.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Emulates the controller between the guest's data and command ports and two PS/2 devices, as an
// ISA device and as a memory-mapped one around the same KBDState. Each source marks itself in
// pending; kbd_update_irq picks one, sets the full flag and records the source in obsrc, and the
// byte itself is fetched when the guest reads the data port. New bytes go through
// kbd_safe_update_irq, which leaves a full buffer alone. A command that needs a parameter is
// remembered in write_cmd until the next data write. The migration hooks rebuild pending, and
// where needed obsrc and outport, on load.
#define KBD_CCMD_READ_MODE 0x20
#define KBD_CCMD_WRITE_MODE 0x60
#define KBD_CCMD_MOUSE_DISABLE 0xa7
#define KBD_CCMD_MOUSE_ENABLE 0xa8
#define KBD_CCMD_TEST_MOUSE 0xa9
#define KBD_CCMD_SELF_TEST 0xaa
#define KBD_CCMD_KBD_TEST 0xab
#define KBD_CCMD_KBD_DISABLE 0xad
#define KBD_CCMD_KBD_ENABLE 0xae
#define KBD_CCMD_READ_INPORT 0xc0
#define KBD_CCMD_READ_OUTPORT 0xd0
#define KBD_CCMD_WRITE_OUTPORT 0xd1
#define KBD_CCMD_WRITE_OBUF 0xd2
#define KBD_CCMD_WRITE_AUX_OBUF 0xd3
#define KBD_CCMD_WRITE_MOUSE 0xd4
#define KBD_CCMD_DISABLE_A20 0xdd
#define KBD_CCMD_ENABLE_A20 0xdf

#define KBD_MODE_DISABLE_MASK (KBD_MODE_DISABLE_KBD | KBD_MODE_DISABLE_MOUSE)
#define KBD_PENDING_CTRL_MASK (KBD_PENDING_CTRL_KBD | KBD_PENDING_CTRL_AUX)

// Derives both levels afresh from status and mode. At most one line is high, because a full buffer
// belongs either to the mouse or to the keyboard side. The keyboard line also stays low while the
// keyboard is disabled; the mouse line looks at its interrupt bit alone.
static void kbd_update_irq_lines(KBDState *s)
{
    int irq_kbd_level = 0;
    int irq_mouse_level = 0;

    if (s->status & KBD_STAT_OBF) {
        if (s->status & KBD_STAT_MOUSE_OBF) {
            irq_mouse_level = (s->mode & KBD_MODE_MOUSE_INT) != 0;
        } else {
            irq_kbd_level = (s->mode & KBD_MODE_KBD_INT) && !(s->mode & KBD_MODE_DISABLE_KBD);
        }
    }
    zuvo_set_irq(s->irqs[I8042_KBD_IRQ], irq_kbd_level);
    zuvo_set_irq(s->irqs[I8042_MOUSE_IRQ], irq_mouse_level);
}

// Marks the buffer empty in status and in the outport copy; with the full flag gone, both lines
// come out low. pending is left alone, so waiting sources are not forgotten.
static void kbd_deassert_irq(KBDState *s)
{
    s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    s->outport &= ~(KBD_OUT_OBF | KBD_OUT_MOUSE_OBF);
    kbd_update_irq_lines(s);
}

// The disable bits are cut straight out of pending, which works only while they share positions
// with the two device bits. Controller replies are not masked, so they can be read even with both
// devices disabled. Without the extended state the disable bits hold nothing back.
static uint8_t kbd_pending(KBDState *s)
{
    if (s->extended_state) {
        return s->pending & ~(s->mode & KBD_MODE_DISABLE_MASK);
    }
    return s->pending;
}

// Loads the output buffer from the first waiting source.
static void kbd_update_irq(KBDState *s)
{
    // Settles the source, not the byte. The order is keyboard-channel reply, mouse-channel reply,
    // keyboard, mouse: with both device bits waiting, the keyboard is chosen and the mouse bit
    // stays set for a later load. An empty set just clears the full flags.
    uint8_t pending = kbd_pending(s);

    s->status &= ~(KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    s->outport &= ~(KBD_OUT_OBF | KBD_OUT_MOUSE_OBF);
    if (pending) {
        s->status |= KBD_STAT_OBF;
        s->outport |= KBD_OUT_OBF;
        if (pending & KBD_PENDING_CTRL_KBD) {
            s->obsrc = KBD_OBSRC_CTRL;
        } else if (pending & KBD_PENDING_CTRL_AUX) {
            s->status |= KBD_STAT_MOUSE_OBF;
            s->outport |= KBD_OUT_MOUSE_OBF;
            s->obsrc = KBD_OBSRC_CTRL;
        } else if (pending & KBD_PENDING_KBD) {
            s->obsrc = KBD_OBSRC_KBD;
        } else {
            s->status |= KBD_STAT_MOUSE_OBF;
            s->outport |= KBD_OUT_MOUSE_OBF;
            s->obsrc = KBD_OBSRC_MOUSE;
        }
    }
    kbd_update_irq_lines(s);
}

// Changing obsrc under a full buffer would make the guest's next read fetch from a different
// source than the one it was interrupted for, so a load has to wait for an empty buffer.
static void kbd_safe_update_irq(KBDState *s)
{
    // A full buffer waits for the guest; a pending throttle for its timer.
    if (s->status & KBD_STAT_OBF) {
        return;
    }
    if (s->throttle_timer && timer_pending(s->throttle_timer)) {
        return;
    }
    if (kbd_pending(s)) {
        kbd_update_irq(s);
    }
}

// The PS/2 keyboard drives this as a level. A fall takes the pending bit away but leaves a full
// buffer full, as kbd_safe_update_irq returns early there.
static void kbd_update_kbd_irq(void *opaque, int, int level)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    if (level) {
        s->pending |= KBD_PENDING_KBD;
    } else {
        s->pending &= ~KBD_PENDING_KBD;
    }
    kbd_safe_update_irq(s);
}

static void kbd_update_aux_irq(void *opaque, int, int level)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    if (level) {
        s->pending |= KBD_PENDING_AUX;
    } else {
        s->pending &= ~KBD_PENDING_AUX;
    }
    kbd_safe_update_irq(s);
}

// Picks up what kbd_safe_update_irq put off while the timer ran; otherwise a waiting byte would
// stay put until some other event.
static void kbd_throttle_timeout(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    if (kbd_pending(s)) {
        kbd_update_irq(s);
    }
}

static uint64_t kbd_read_status(void *opaque, hwaddr, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    trace_pckbd_kbd_read_status(s->status);
    return s->status;
}

// A reply of the controller itself on the keyboard (AUX false) or mouse channel.
static void kbd_queue(KBDState *s, int b, bool aux)
{
    if (!s->extended_state) {
        ps2_queue(aux ? &s->ps2mouse.parent_obj : &s->ps2kbd.parent_obj, b);
        return;
    }
    // There is room for one reply: a new one replaces an unread one and takes over its channel,
    // because both reply bits are cleared before one is set.
    s->cbdata = (uint8_t)b;
    s->pending &= ~KBD_PENDING_CTRL_MASK;
    s->pending |= aux ? KBD_PENDING_CTRL_AUX : KBD_PENDING_CTRL_KBD;
    kbd_safe_update_irq(s);
}

// Bit 1 drives the A20 line: 0x02 gives (2 >> 1) & 1 = 1 and raises it, 0x00 lowers it. A cleared
// reset bit asks for a machine reset.
static void outport_write(KBDState *s, uint32_t val)
{
    trace_pckbd_outport_write(val);
    s->outport = (uint8_t)val;
    zuvo_set_irq(s->a20_out, (val >> 1) & 1);
    if (!(val & KBD_OUT_RESET)) {
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

// A command acts at once, queues a reply for the data port, or stores itself in write_cmd and so
// changes the meaning of the next data write.
static void kbd_write_command(void *opaque, hwaddr, uint64_t val, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    trace_pckbd_kbd_write_command(val);
    // Pulsing the output port: bit 0 low is the reset line.
    if ((val & 0xf0) == 0xf0) {
        // 0xfe has bit 0 low and resets; 0xff does nothing. The return below keeps these values
        // out of the switch, where they would be logged as unsupported.
        if (!(val & 1)) {
            zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return;
    }
    switch (val) {
    case KBD_CCMD_READ_MODE:
        kbd_queue(s, s->mode, false);
        break;
    case KBD_CCMD_WRITE_MODE:
    case KBD_CCMD_WRITE_OUTPORT:
    case KBD_CCMD_WRITE_OBUF:
    case KBD_CCMD_WRITE_AUX_OBUF:
    case KBD_CCMD_WRITE_MOUSE:
        s->write_cmd = (uint8_t)val;
        break;
    // Disabling leaves a byte already in the buffer where it is.
    case KBD_CCMD_MOUSE_DISABLE:
        s->mode |= KBD_MODE_DISABLE_MOUSE;
        break;
    case KBD_CCMD_MOUSE_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        // Bytes that waited behind the disable bit raise no new event, so they have to be loaded
        // here.
        kbd_safe_update_irq(s);
        break;
    case KBD_CCMD_TEST_MOUSE:
        kbd_queue(s, 0x00, false);
        break;
    case KBD_CCMD_SELF_TEST:
        s->status |= KBD_STAT_SELFTEST;
        kbd_queue(s, 0x55, false);
        break;
    case KBD_CCMD_KBD_TEST:
        kbd_queue(s, 0x00, false);
        break;
    case KBD_CCMD_KBD_DISABLE:
        s->mode |= KBD_MODE_DISABLE_KBD;
        break;
    case KBD_CCMD_KBD_ENABLE:
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        kbd_safe_update_irq(s);
        break;
    case KBD_CCMD_READ_INPORT:
        kbd_queue(s, 0x80, false);
        break;
    case KBD_CCMD_READ_OUTPORT:
        // The value is taken before the reply is loaded, so its full bits describe the buffer as
        // it was before this command.
        kbd_queue(s, s->outport, false);
        break;
    case KBD_CCMD_DISABLE_A20:
        // The line and its outport bit change together, so that a later read of the output port
        // agrees with the line.
        zuvo_irq_lower(s->a20_out);
        s->outport &= ~KBD_OUT_A20;
        break;
    case KBD_CCMD_ENABLE_A20:
        zuvo_irq_raise(s->a20_out);
        s->outport |= KBD_OUT_A20;
        break;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "unsupported keyboard cmd=0x%02" PRIx64 "\n", val);
        break;
    }
}

// Fetches the byte from the source that was recorded when the buffer was loaded. obdata keeps a
// copy, which is what a read of an empty buffer gives back.
static uint64_t kbd_read_data(void *opaque, hwaddr, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    if (!(s->status & KBD_STAT_OBF)) {
        trace_pckbd_kbd_read_data(s->obdata);
        return s->obdata;
    }
    // Lines down before the source is read, so that a source with more
    // bytes can load the buffer again while it is read.
    kbd_deassert_irq(s);
    switch (s->obsrc) {
    case KBD_OBSRC_KBD:
        // Started before the keyboard is read, because that read may raise the keyboard's line for
        // the next byte, and the pending timer then holds the byte back. The timer counts
        // microseconds, so the wait is 1000 us.
        if (s->throttle_timer) {
            timer_mod(s->throttle_timer, zuvo_clock_get_us(ZUVO_CLOCK_VIRTUAL) + 1000);
        }
        s->obdata = (uint8_t)ps2_read_data(&s->ps2kbd.parent_obj);
        break;
    case KBD_OBSRC_MOUSE:
        s->obdata = (uint8_t)ps2_read_data(&s->ps2mouse.parent_obj);
        break;
    case KBD_OBSRC_CTRL:
        s->obdata = s->cbdata;
        // The reply bits go first, or the same reply would be loaded again. A reply has no device
        // line that could trigger the next load, so the waiting sources are checked right here.
        s->pending &= ~KBD_PENDING_CTRL_MASK;
        if (kbd_pending(s)) {
            kbd_update_irq(s);
        }
        break;
    default:
        break;
    }
    trace_pckbd_kbd_read_data(s->obdata);
    return s->obdata;
}

// Routes the byte by the command remembered in write_cmd; with none, it goes to the keyboard.
static void kbd_write_data(void *opaque, hwaddr, uint64_t val, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);

    trace_pckbd_kbd_write_data(val);
    switch (s->write_cmd) {
    case 0:
        // An answer raised during this write may find the keyboard still disabled and then only
        // sets its pending bit. Clearing the disable bit and updating afterwards lets that answer
        // into the buffer.
        ps2_write_keyboard(&s->ps2kbd, (int)val);
        s->mode &= ~KBD_MODE_DISABLE_KBD;
        kbd_safe_update_irq(s);
        break;
    case KBD_CCMD_WRITE_MODE:
        s->mode = (uint8_t)val;
        ps2_keyboard_set_translation(&s->ps2kbd, (s->mode & KBD_MODE_KCC) != 0);
        // Both updates are needed: this one because changed interrupt bits alter the lines for a
        // byte already in the buffer, the next because a lifted disable bit may let a waiting byte
        // in.
        kbd_update_irq_lines(s);
        kbd_safe_update_irq(s);
        break;
    case KBD_CCMD_WRITE_OBUF:
        kbd_queue(s, (int)val, false);
        break;
    case KBD_CCMD_WRITE_AUX_OBUF:
        kbd_queue(s, (int)val, true);
        break;
    case KBD_CCMD_WRITE_OUTPORT:
        outport_write(s, (uint32_t)val);
        break;
    case KBD_CCMD_WRITE_MOUSE:
        ps2_write_mouse(&s->ps2mouse, (int)val);
        s->mode &= ~KBD_MODE_DISABLE_MOUSE;
        kbd_safe_update_irq(s);
        break;
    default:
        break;
    }
    // The remembered command covers one byte. After command 0x60 and its parameter, the next data
    // write goes to the keyboard again.
    s->write_cmd = 0;
}

// Starts with both interrupts on, neither device disabled and an empty buffer. A throttle timer
// left running would make kbd_safe_update_irq hold back the first bytes after the reset.
static void kbd_reset(KBDState *s)
{
    s->mode = KBD_MODE_KBD_INT | KBD_MODE_MOUSE_INT;
    s->status = KBD_STAT_CMD | KBD_STAT_UNLOCKED;
    s->outport = KBD_OUT_RESET | KBD_OUT_A20 | KBD_OUT_ONES;
    s->pending = 0;
    kbd_deassert_irq(s);
    if (s->throttle_timer) {
        timer_del(s->throttle_timer);
    }
}

// ---- Device state ---------------------------------------------------------------------

static uint8_t kbd_outport_default(KBDState *s)
{
    // Fixed bits plus a copy of the two full flags from status. The save side leaves outport out
    // of the stream when it equals this value, and the load side fills it in from here, so both
    // have to use the same formula.
    return KBD_OUT_RESET | KBD_OUT_A20 | KBD_OUT_ONES |
           ((s->status & KBD_STAT_OBF) ? KBD_OUT_OBF : 0) |
           ((s->status & KBD_STAT_MOUSE_OBF) ? KBD_OUT_MOUSE_OBF : 0);
}

// Runs when the stream holds this section; otherwise kbd_post_load derives outport from status.
static int kbd_outport_post_load(void *opaque, int)
{
    static_cast<KBDState *>(opaque)->outport_present = true;
    return 0;
}

static bool kbd_outport_needed(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    return s->outport != kbd_outport_default(s);
}

static const VMStateField vmstate_kbd_outport_fields[] = {
    VMSTATE_UINT8(outport, KBDState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_kbd_outport = {
    .name = "pckbd_outport",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = kbd_outport_post_load,
    .needed = kbd_outport_needed,
    .fields = vmstate_kbd_outport_fields,
};

// Records that the throttle timer was running, but not the time left. The flags start from zero so
// that an earlier save cannot leave the bit set.
static int kbd_extended_state_pre_save(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    s->migration_flags = 0;
    if (s->throttle_timer && timer_pending(s->throttle_timer)) {
        s->migration_flags |= KBD_MIGR_TIMER_PENDING;
    }
    return 0;
}

static int kbd_extended_state_post_load(void *opaque, int)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    if (s->migration_flags & KBD_MIGR_TIMER_PENDING) {
        kbd_throttle_timeout(s);
    }
    // Tells kbd_post_load to keep obsrc as loaded instead of working it out from status.
    s->extended_state_loaded = true;
    return 0;
}

static bool kbd_extended_state_needed(void *opaque)
{
    return static_cast<KBDState *>(opaque)->extended_state;
}

static const VMStateField vmstate_kbd_extended_state_fields[] = {
    VMSTATE_UINT32(migration_flags, KBDState),
    VMSTATE_UINT32(obsrc, KBDState),
    VMSTATE_UINT8(obdata, KBDState),
    VMSTATE_UINT8(cbdata, KBDState),
    VMSTATE_END_OF_LIST(),
};
static const VMStateDescription vmstate_kbd_extended_state = {
    .name = "pckbd/extended_state",
    .pre_load = nullptr,
    .post_load = kbd_extended_state_post_load,
    .pre_save = kbd_extended_state_pre_save,
    .needed = kbd_extended_state_needed,
    .fields = vmstate_kbd_extended_state_fields,
};

static int kbd_pre_save(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // Without the extended state the two device bits move from bits 4 and 5 down to 0 and 1, so
    // pending 0x30 is stored as 0x03. Using a temporary field leaves the live value unchanged by a
    // save.
    s->pending_tmp = s->extended_state ? s->pending : (s->pending >> 4) & 0x03;
    return 0;
}

// A section absent from the stream runs no hook, so both marks are cleared first; one left from an
// earlier load would be taken for this one.
static int kbd_pre_load(void *opaque)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    s->outport_present = false;
    s->extended_state_loaded = false;
    return 0;
}

// Depends on the marks set by the section hooks, so it has to run after them.
static int kbd_post_load(void *opaque, int)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    if (!s->outport_present) {
        s->outport = kbd_outport_default(s);
    }
    if (!s->extended_state_loaded) {
        // Older streams: the source follows from the status, and the
        // device bits of the saved set were kept in its low bits.
        s->obsrc = !(s->status & KBD_STAT_OBF)        ? 0
                   : (s->status & KBD_STAT_MOUSE_OBF) ? KBD_OBSRC_MOUSE
                                                      : KBD_OBSRC_KBD;
        if (s->pending_tmp & 0x01) {
            s->pending_tmp |= KBD_PENDING_KBD;
        }
        if (s->pending_tmp & 0x02) {
            s->pending_tmp |= KBD_PENDING_AUX;
        }
    }
    // Keeps just the reply and device bits, which also drops the low bits of older streams: a
    // stored 0x01 ends up as KBD_PENDING_KBD alone.
    s->pending = s->pending_tmp & (KBD_PENDING_CTRL_MASK | KBD_PENDING_KBD | KBD_PENDING_AUX);
    return 0;
}

static const VMStateDescription *const vmstate_kbd_subsections[] = {
    &vmstate_kbd_outport,
    &vmstate_kbd_extended_state,
    nullptr,
};

static const VMStateField vmstate_kbd_fields[] = {
    VMSTATE_UINT8(write_cmd, KBDState),
    VMSTATE_UINT8(status, KBDState),
    VMSTATE_UINT8(mode, KBDState),
    VMSTATE_UINT8(pending_tmp, KBDState),
    VMSTATE_END_OF_LIST(),
};

// pending travels as pending_tmp, with the hooks translating both ways. outport and the extended
// fields are in optional sections, so a stream without them still loads.
const VMStateDescription vmstate_kbd = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .pre_load = kbd_pre_load,
    .post_load = kbd_post_load,
    .pre_save = kbd_pre_save,
    .fields = vmstate_kbd_fields,
    .subsections = vmstate_kbd_subsections,
};

// ---- Shared set-up -------------------------------------------------------------------

static void i8042_init_common(DeviceState *dev, KBDState *s)
{
    // Both PS/2 devices are embedded in KBDState and become children of the outer device, so they
    // are not allocated separately.
    object_initialize_child_internal(OBJECT(dev), "ps2kbd", &s->ps2kbd, sizeof(s->ps2kbd),
                                     TYPE_PS2_KBD_DEVICE);
    object_initialize_child_internal(OBJECT(dev), "ps2mouse", &s->ps2mouse, sizeof(s->ps2mouse),
                                     TYPE_PS2_MOUSE_DEVICE);
}

static void i8042_init_lines(DeviceState *dev, KBDState *s)
{
    // The two outputs are the interrupt lines, and the named inputs receive the levels of the PS/2
    // devices. s is handed over as opaque because the handlers expect a KBDState, while dev is the
    // wrapper around it.
    zdev_init_gpio_out(dev, s->irqs, 2);
    zdev_init_gpio_in_named_with_opaque(dev, kbd_update_kbd_irq, s, "ps2-kbd-input-irq", 1);
    zdev_init_gpio_in_named_with_opaque(dev, kbd_update_aux_irq, s, "ps2-mouse-input-irq", 1);
}

// Connects each child once its own realize has succeeded, to the named inputs made by
// i8042_init_lines, which therefore has to run earlier. A failure is reported in errp and skips
// the steps after it.
static bool i8042_realize_children(DeviceState *dev, KBDState *s, Error **errp)
{
    if (!sysbus_realize(SYS_BUS_DEVICE(&s->ps2kbd), errp)) {
        return false;
    }
    zdev_connect_gpio_out(DEVICE(&s->ps2kbd), 0,
                          zdev_get_gpio_in_named(dev, "ps2-kbd-input-irq", 0));
    if (!sysbus_realize(SYS_BUS_DEVICE(&s->ps2mouse), errp)) {
        return false;
    }
    zdev_connect_gpio_out(DEVICE(&s->ps2mouse), 0,
                          zdev_get_gpio_in_named(dev, "ps2-mouse-input-irq", 0));
    return true;
}

// ---- "i8042-mmio" ------------------------------------------------------------------

static uint64_t kbd_mm_readfn(void *opaque, hwaddr addr, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // The mask picks the register: with mask 0x1, offset 0 is data and offset 1 is status. With
    // the default mask of all ones, offset 0 alone is data.
    if (addr & s->mask) {
        return kbd_read_status(s, 0, 1) & 0xff;
    }
    return kbd_read_data(s, 0, 1) & 0xff;
}

static void kbd_mm_writefn(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    KBDState *s = static_cast<KBDState *>(opaque);
    // Accesses may be up to four bytes wide here, so the value is cut to the single byte that the
    // port functions compare.
    if (addr & s->mask) {
        kbd_write_command(s, 0, value & 0xff, 1);
    } else {
        kbd_write_data(s, 0, value & 0xff, 1);
    }
}

static const MemoryRegionOps i8042_mmio_ops = {
    .read = kbd_mm_readfn,
    .write = kbd_mm_writefn,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

static void i8042_mmio_reset(DeviceState *dev)
{
    kbd_reset(&I8042_MMIO(dev)->kbd);
}

static void i8042_mmio_realize(DeviceState *dev, Error **errp)
{
    MMIOKBDState *s = I8042_MMIO(dev);
    KBDState *ks = &s->kbd;

    // The opaque pointer is ks and not s, since the handlers cast it to KBDState.
    memory_region_init_io(&s->region, OBJECT(dev), &i8042_mmio_ops, ks, "i8042", s->size);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &s->region);
    i8042_realize_children(dev, ks, errp);
}

static void i8042_mmio_init(Object *obj)
{
    MMIOKBDState *s = I8042_MMIO(obj);
    KBDState *ks = &s->kbd;

    // Fixed on, as this variant has no property for it. It creates no throttle timer either, so
    // the timer checks in the shared code are passed over.
    ks->extended_state = true;
    i8042_init_common(DEVICE(obj), ks);
    i8042_init_lines(DEVICE(obj), ks);
}

// Embeds the shared description by offset and size, so that this device and the ISA one save
// KBDState in the same layout.
static const VMStateField vmstate_kbd_mmio_fields[] = {
    {.name = "kbd",
     .offset = offsetof(MMIOKBDState, kbd),
     .size = sizeof(KBDState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_kbd},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_kbd_mmio = {
    .name = "pckbd-mmio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_kbd_mmio_fields,
};

static const Property i8042_mmio_properties[] = {
    DEFINE_PROP_UINT64("mask", MMIOKBDState, kbd.mask, UINT64_MAX),
    DEFINE_PROP_UINT32("size", MMIOKBDState, size, UINT32_MAX),
};

static void i8042_mmio_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = i8042_mmio_realize;
    device_class_set_legacy_reset(dc, i8042_mmio_reset);
    dc->vmsd = &vmstate_kbd_mmio;
    device_class_set_props(dc, i8042_mmio_properties);
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

// ---- "i8042" ---------------------------------------------------------------------

void i8042_isa_mouse_fake_event(ISAKBDState *isa)
{
    ps2_mouse_fake_event(&isa->kbd.ps2mouse);
}

// The handlers work on single bytes; the memory core splits wider accesses before they arrive.
static const MemoryRegionOps i8042_data_ops = {
    .read = kbd_read_data,
    .write = kbd_write_data,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static const MemoryRegionOps i8042_cmd_ops = {
    .read = kbd_read_status,
    .write = kbd_write_command,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static void i8042_reset(DeviceState *dev)
{
    kbd_reset(&I8042(dev)->kbd);
}

static void i8042_initfn(Object *obj)
{
    ISAKBDState *isa_s = I8042(obj);
    KBDState *s = &isa_s->kbd;

    // The regions are only created here; the guest can reach them once i8042_realizefn has
    // registered them at their ports.
    memory_region_init_io(&isa_s->io[0], obj, &i8042_data_ops, s, "i8042-data", 1);
    memory_region_init_io(&isa_s->io[1], obj, &i8042_cmd_ops, s, "i8042-cmd", 1);
    i8042_init_common(DEVICE(obj), s);
    zdev_init_gpio_out_named(DEVICE(obj), &s->a20_out, "a20", 1);
    i8042_init_lines(DEVICE(obj), s);
}

static void i8042_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISAKBDState *isa_s = I8042(dev);
    KBDState *s = &isa_s->kbd;

    // Both numbers come from properties, so they are checked before a line is connected or a port
    // registered.
    if (isa_s->kbd_irq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"kbd-irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    if (isa_s->mouse_irq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"mouse-irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    isa_connect_gpio_out(isadev, I8042_KBD_IRQ, isa_s->kbd_irq);
    isa_connect_gpio_out(isadev, I8042_MOUSE_IRQ, isa_s->mouse_irq);
    isa_register_ioport(isadev, &isa_s->io[0], 0x60);
    isa_register_ioport(isadev, &isa_s->io[1], 0x64);
    if (!i8042_realize_children(dev, s, errp)) {
        return;
    }
    // The throttle depends on the extended state, whose section also carries the timer flag.
    // Without it the device still comes up, with a warning and a null timer that turns the
    // throttle checks off.
    if (isa_s->kbd_throttle && !s->extended_state) {
        warn_report("i8042: can't enable kbd-throttle without extended-state, disabling "
                    "kbd-throttle");
    } else if (isa_s->kbd_throttle) {
        s->throttle_timer = timer_new_us(ZUVO_CLOCK_VIRTUAL, kbd_throttle_timeout, s);
    }
}

// Describes keyboard and mouse to the guest's firmware tables as two devices. Both ports are
// listed under the keyboard; the mouse adds only its interrupt, as it is reached through the same
// ports. The interrupt numbers are the ones i8042_realizefn connects, so tables and wiring agree.
static void i8042_build_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    ISAKBDState *isa_s = I8042(adev);

    Aml *kbd = aml_device("KBD");
    aml_append(kbd, aml_name_decl("_HID", aml_eisaid("PNP0303")));
    // 0xf marks the device as present, enabled, shown and working.
    aml_append(kbd, aml_name_decl("_STA", aml_int(0xf)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x0060, 0x0060, 0x01, 0x01));
    aml_append(crs, aml_io(AML_DECODE16, 0x0064, 0x0064, 0x01, 0x01));
    aml_append(crs, aml_irq_no_flags(isa_s->kbd_irq));
    aml_append(kbd, aml_name_decl("_CRS", crs));

    Aml *mou = aml_device("MOU");
    aml_append(mou, aml_name_decl("_HID", aml_eisaid("PNP0F13")));
    aml_append(mou, aml_name_decl("_STA", aml_int(0xf)));
    crs = aml_resource_template();
    aml_append(crs, aml_irq_no_flags(isa_s->mouse_irq));
    aml_append(mou, aml_name_decl("_CRS", crs));

    aml_append(scope, kbd);
    aml_append(scope, mou);
}

static const VMStateField vmstate_kbd_isa_fields[] = {
    {.name = "kbd",
     .offset = offsetof(ISAKBDState, kbd),
     .size = sizeof(KBDState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_kbd},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_kbd_isa = {
    .name = "pckbd",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = vmstate_kbd_isa_fields,
};

// Interrupts 1 and 12 are the customary PC numbers for keyboard and mouse.
static const Property i8042_properties[] = {
    DEFINE_PROP_BOOL("extended-state", ISAKBDState, kbd.extended_state, true),
    DEFINE_PROP_BOOL("kbd-throttle", ISAKBDState, kbd_throttle, false),
    DEFINE_PROP_UINT8("kbd-irq", ISAKBDState, kbd_irq, 1),
    DEFINE_PROP_UINT8("mouse-irq", ISAKBDState, mouse_irq, 12),
};

static void i8042_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    AcpiDevAmlIfClass *adevc = ACPI_DEV_AML_IF_CLASS(klass);

    device_class_set_props(dc, i8042_properties);
    device_class_set_legacy_reset(dc, i8042_reset);
    dc->realize = i8042_realizefn;
    dc->vmsd = &vmstate_kbd_isa;
    // The cast that gives adevc relies on the interface listed for this type in
    // i8042_register_types.
    adevc->build_dev_aml = i8042_build_aml;
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void i8042_register_types(void)
{
    // The empty entry ends the list.
    static const InterfaceInfo interfaces[] = {
        {TYPE_ACPI_DEV_AML_IF},
        {},
    };
    static const TypeInfo types[] = {
        {
            .name = TYPE_I8042,
            .parent = TYPE_ISA_DEVICE,
            .instance_size = sizeof(ISAKBDState),
            .instance_init = i8042_initfn,
            .class_init = i8042_class_initfn,
            .interfaces = interfaces,
        },
        {
            .name = TYPE_I8042_MMIO,
            .parent = TYPE_SYS_BUS_DEVICE,
            .instance_size = sizeof(MMIOKBDState),
            .instance_init = i8042_mmio_init,
            .class_init = i8042_mmio_class_init,
        },
    };
    type_register_static_array(types, ARRAY_SIZE(types));
}

type_init(i8042_register_types)
