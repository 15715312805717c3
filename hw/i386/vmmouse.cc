// The VMware mouse: absolute or relative pointer input for the guest's
// VMware mouse driver through backdoor commands 39 to 41 instead of PS/2
// packets.  Host events are queued as four-word packets; a fake PS/2
// movement on the i8042's mouse wakes the guest driver, which then reads
// status and packets through the backdoor.  The device starts disabled and
// ignores host input until the driver sends the read-id sub-command.
//
// Driver mistakes (unknown commands, oversized reads) are guest errors and
// go to the "guest_errors" log, not to standard output.
#include "util/osdep.h"
#include "hw/i386/vmport-internal.h"

#include "hw/core/zdev-properties.h"
#include "hw/input/i8042.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_i386.h"
#include "ui/input.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

static VMMouseState *VMMOUSE(void *obj)
{
    return static_cast<VMMouseState *>(obj);
}

// Linear scaling of VALUE from [MIN_IN, MAX_IN] to [MIN_OUT, MAX_OUT].
static int scale_axis(int64_t value, int64_t min_in, int64_t max_in, int64_t min_out,
                      int64_t max_out)
{
    return (int)((value - min_in) * (max_out - min_out) / (max_in - min_in) + min_out);
}

static void vmmouse_input_event(DeviceState *dev, ZuvoConsole *, ZuvoInputEvent *evt)
{
    VMMouseState *s = VMMOUSE(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_REL:
        s->axis[evt->move.axis] += (int)evt->move.value;
        break;
    case INPUT_EVENT_KIND_ABS:
        s->axis[evt->move.axis] =
            scale_axis(evt->move.value, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX, 0x0, 0xffff);
        break;
    case INPUT_EVENT_KIND_BTN:
        if (evt->btn.down) {
            if (evt->btn.button == INPUT_BUTTON_WHEEL_UP) {
                s->dz--;
            } else if (evt->btn.button == INPUT_BUTTON_WHEEL_DOWN) {
                s->dz++;
            }
        }
        if (evt->btn.button < INPUT_BUTTON__MAX) {
            s->btns[evt->btn.button] = evt->btn.down;
        }
        break;
    default:
        break;
    }
}

static void vmmouse_input_sync(DeviceState *dev)
{
    VMMouseState *s = VMMOUSE(dev);
    if (s->nb_queue > VMMOUSE_QUEUE_SIZE - 4) {
        return;
    }
    uint32_t buttons = 0;
    if (s->btns[INPUT_BUTTON_LEFT]) {
        buttons |= VMMOUSE_LEFT_BUTTON;
    }
    if (s->btns[INPUT_BUTTON_RIGHT]) {
        buttons |= VMMOUSE_RIGHT_BUTTON;
    }
    if (s->btns[INPUT_BUTTON_MIDDLE]) {
        buttons |= VMMOUSE_MIDDLE_BUTTON;
    }
    if (!s->absolute) {
        buttons |= VMMOUSE_RELATIVE_PACKET;
    }
    trace_vmmouse_queue_event(s->axis[INPUT_AXIS_X], s->axis[INPUT_AXIS_Y], s->dz, (int)buttons);
    s->queue[s->nb_queue++] = buttons;
    s->queue[s->nb_queue++] = (uint32_t)s->axis[INPUT_AXIS_X];
    s->queue[s->nb_queue++] = (uint32_t)s->axis[INPUT_AXIS_Y];
    s->queue[s->nb_queue++] = (uint32_t)s->dz;
    s->dz = 0;
    if (!s->absolute) {
        s->axis[INPUT_AXIS_X] = 0;
        s->axis[INPUT_AXIS_Y] = 0;
    }
    i8042_isa_mouse_fake_event(s->i8042);
}

static const ZuvoInputHandler vmmouse_abs_handler = {
    .name = "vmmouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = vmmouse_input_event,
    .sync = vmmouse_input_sync,
};

static const ZuvoInputHandler vmmouse_rel_handler = {
    .name = "vmmouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = vmmouse_input_event,
    .sync = vmmouse_input_sync,
};

static void vmmouse_remove_handler(VMMouseState *s)
{
    if (s->hs) {
        zuvo_input_handler_unregister(s->hs);
        s->hs = nullptr;
    }
}

static void vmmouse_update_handler(VMMouseState *s, int absolute)
{
    if (s->status != 0) {
        return;
    }
    if (s->absolute != absolute) {
        s->absolute = (uint8_t)absolute;
        vmmouse_remove_handler(s);
    }
    if (!s->hs) {
        s->hs = zuvo_input_handler_register(DEVICE(s), s->absolute ? &vmmouse_abs_handler
                                                                   : &vmmouse_rel_handler);
        zuvo_input_handler_activate(s->hs);
    }
}

static void vmmouse_read_id(VMMouseState *s)
{
    trace_vmmouse_read_id();
    if (s->nb_queue == VMMOUSE_QUEUE_SIZE) {
        return;
    }
    s->queue[s->nb_queue++] = VMMOUSE_VERSION;
    s->status = 0;
    vmmouse_update_handler(s, s->absolute);
}

static void vmmouse_disable(VMMouseState *s)
{
    trace_vmmouse_disable();
    s->status = 0xffff;
    vmmouse_remove_handler(s);
}

static void vmmouse_data(VMMouseState *s, uint32_t *data, uint32_t size)
{
    trace_vmmouse_data(size);
    if (size == 0 || size > 6 || size > s->nb_queue) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmmouse: driver requested too much data %d\n", (int)size);
        vmmouse_disable(s);
        return;
    }
    memcpy(data, s->queue, size * sizeof(uint32_t));
    s->nb_queue -= size;
    if (s->nb_queue) {
        memmove(s->queue, &s->queue[size], sizeof(uint32_t) * s->nb_queue);
    }
}

static uint32_t vmmouse_ioport_read(void *opaque, uint32_t)
{
    VMMouseState *s = VMMOUSE(opaque);
    CPUX86State *env = vmport_cpu_env();
    static constexpr int kRegs[6] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI};
    uint32_t data[6];
    for (int i = 0; i < 6; i++) {
        data[i] = (uint32_t)env->regs[kRegs[i]];
    }
    uint16_t command = (uint16_t)data[2];
    switch (command) {
    case VMPORT_CMD_VMMOUSE_STATUS:
        trace_vmmouse_get_status();
        data[0] = ((uint32_t)s->status << 16) | s->nb_queue;
        break;
    case VMPORT_CMD_VMMOUSE_COMMAND:
        switch (data[1]) {
        case VMMOUSE_READ_ID:
            vmmouse_read_id(s);
            break;
        case VMMOUSE_DISABLE:
            vmmouse_disable(s);
            break;
        case VMMOUSE_REQUEST_RELATIVE:
            trace_vmmouse_request_relative();
            vmmouse_update_handler(s, 0);
            break;
        case VMMOUSE_REQUEST_ABSOLUTE:
            trace_vmmouse_request_absolute();
            vmmouse_update_handler(s, 1);
            break;
        default:
            zuvo_log_mask(LOG_GUEST_ERROR, "vmmouse: unknown command %llx\n",
                          (unsigned long long)data[1]);
            break;
        }
        break;
    case VMPORT_CMD_VMMOUSE_DATA:
        vmmouse_data(s, data, data[1]);
        break;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "vmmouse: unknown command %x\n", command);
        break;
    }
    for (int i = 0; i < 6; i++) {
        env->regs[kRegs[i]] = data[i];
    }
    return data[0];
}

// A loaded state indexes the queue: refuse one that would overrun it.
static bool vmmouse_post_load(void *opaque, int, Error **errp)
{
    VMMouseState *s = VMMOUSE(opaque);
    if (s->queue_size != VMMOUSE_QUEUE_SIZE || s->nb_queue > VMMOUSE_QUEUE_SIZE ||
        (s->status != 0 && s->status != 0xffff) || s->absolute > 1) {
        error_setg(errp,
                   "vmmouse: invalid state (queue_size %d, nb_queue %u, status 0x%x, "
                   "absolute %u)",
                   s->queue_size, s->nb_queue, s->status, s->absolute);
        return false;
    }
    vmmouse_remove_handler(s);
    if (s->status == 0) {
        vmmouse_update_handler(s, s->absolute);
    }
    return true;
}

static const VMStateField vmstate_vmmouse_fields[] = {
    VMSTATE_INT32(queue_size, VMMouseState),
    {.name = "queue",
     .offset = offsetof(VMMouseState, queue),
     .size = sizeof(uint32_t),
     .num = VMMOUSE_QUEUE_SIZE,
     .info = &vmstate_info_uint32,
     .flags = VMS_ARRAY},
    VMSTATE_UINT16(nb_queue, VMMouseState),
    VMSTATE_UINT16(status, VMMouseState),
    VMSTATE_UINT8(absolute, VMMouseState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_vmmouse = {
    .name = "vmmouse",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load_errp = vmmouse_post_load,
    .fields = vmstate_vmmouse_fields,
};

static void vmmouse_reset(DeviceState *d)
{
    VMMouseState *s = VMMOUSE(d);
    s->queue_size = VMMOUSE_QUEUE_SIZE;
    s->nb_queue = 0;
    vmmouse_disable(s);
}

static void vmmouse_realizefn(DeviceState *dev, Error **errp)
{
    VMMouseState *s = VMMOUSE(dev);
    trace_vmmouse_init();
    if (!s->i8042) {
        error_setg(errp, "'i8042' link is not set");
        return;
    }
    if (!object_resolve_path_type("", TYPE_VMPORT, nullptr)) {
        error_setg(errp, "vmmouse needs a machine with vmport");
        return;
    }
    vmport_register(VMPORT_CMD_VMMOUSE_STATUS, vmmouse_ioport_read, s);
    vmport_register(VMPORT_CMD_VMMOUSE_COMMAND, vmmouse_ioport_read, s);
    vmport_register(VMPORT_CMD_VMMOUSE_DATA, vmmouse_ioport_read, s);
}

static const Property vmmouse_properties[] = {
    DEFINE_PROP_LINK("i8042", VMMouseState, i8042, TYPE_I8042, ISAKBDState *),
};

static void vmmouse_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vmmouse_realizefn;
    device_class_set_legacy_reset(dc, vmmouse_reset);
    dc->vmsd = &vmstate_vmmouse;
    dc->user_creatable = true;
    device_class_set_props(dc, vmmouse_properties);
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void vmmouse_register_types(void)
{
    static const TypeInfo vmmouse_info = {
        .name = TYPE_VMMOUSE,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(VMMouseState),
        .class_init = vmmouse_class_initfn,
    };
    type_register_static(&vmmouse_info);
}

type_init(vmmouse_register_types)
