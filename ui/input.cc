// The input core: the list of device handlers with their console binding,
// the delivery of events to the handler chosen for each kind and console,
// pointer scaling and multi-touch, and the queue that spaces keys apart in
// guest time.  Everything runs on the main thread under the big lock.
#include "util/osdep.h"

#include "ui/input.h"
#include "ui/console.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/timer.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-ui.h"
#include "trace/trace-ui.h"

#include <vector>

struct ZuvoInputHandlerState {
    DeviceState *dev = nullptr;
    const ZuvoInputHandler *handler = nullptr;
    int id = 0;
    int events = 0; // delivered since the last sync
    ZuvoConsole *con = nullptr;
    uint32_t leds_mask = 0;
    ZTAILQ_ENTRY(ZuvoInputHandlerState) node = {};
};

typedef enum {
    ZUVO_INPUT_QUEUE_DELAY = 1,
    ZUVO_INPUT_QUEUE_EVENT = 2,
    ZUVO_INPUT_QUEUE_SYNC = 3,
} ZuvoInputQueueType;

struct ZuvoInputEventQueue {
    ZuvoInputQueueType type = ZUVO_INPUT_QUEUE_DELAY;
    ZUVOTimer *timer = nullptr;
    uint32_t delay_ms = 0;
    ZuvoConsole *src = nullptr;
    ZuvoInputEvent evt = {};
    ZSIMPLEQ_ENTRY(ZuvoInputEventQueue) node = {};
};

namespace
{
// The queue holds at most this many items; later keys are dropped.
constexpr uint32_t KBD_QUEUE_LIMIT = 1024;
constexpr uint32_t KBD_DEFAULT_DELAY_MS = 10;

ZTAILQ_HEAD(, ZuvoInputHandlerState) handlers = ZTAILQ_HEAD_INITIALIZER(handlers);
NotifierList leds_notifiers = {};
NotifierList mouse_mode_notifiers = {};
int handler_next_id = 1;

ZSIMPLEQ_HEAD(, ZuvoInputEventQueue) kbd_queue = ZSIMPLEQ_HEAD_INITIALIZER(kbd_queue);
ZUVOTimer *kbd_timer;
uint32_t queue_count;

bool input_accepted()
{
    return runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED);
}

void handler_list_changed(ZuvoInputHandlerState *s)
{
    notifier_list_notify(&mouse_mode_notifiers, nullptr);
    if (s->handler->mask & INPUT_EVENT_MASK_KEY) {
        notifier_list_notify(&leds_notifiers, nullptr);
    }
}

ZuvoInputHandlerState *find_handler(uint32_t mask, ZuvoConsole *con)
{
    ZuvoInputHandlerState *s;
    if (con) {
        ZTAILQ_FOREACH(s, &handlers, node)
        {
            if (s->con == con && (s->handler->mask & mask)) {
                return s;
            }
        }
    }
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (!s->con && (s->handler->mask & mask)) {
            return s;
        }
    }
    return nullptr;
}

const char *name_or_invalid(const ZEnumLookup *lookup, int value, int max)
{
    return value >= 0 && value < max ? zapi_enum_lookup(lookup, value) : "invalid";
}

// The console index and the names are looked up only for a trace that is on.
void trace_event(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        if (trace_event_get_state_input_event_key_zcode()) {
            trace_input_event_key_zcode(
                zuvo_console_get_index(src),
                zapi_enum_lookup(&ZKeyCode_lookup, zuvo_input_linux_to_zcode(evt->key.key)),
                evt->key.down);
        }
        break;
    case INPUT_EVENT_KIND_BTN:
        if (trace_event_get_state_input_event_btn()) {
            trace_input_event_btn(
                zuvo_console_get_index(src),
                name_or_invalid(&InputButton_lookup, evt->btn.button, INPUT_BUTTON__MAX),
                evt->btn.down);
        }
        break;
    case INPUT_EVENT_KIND_REL:
        if (trace_event_get_state_input_event_rel()) {
            trace_input_event_rel(
                zuvo_console_get_index(src),
                name_or_invalid(&InputAxis_lookup, evt->move.axis, INPUT_AXIS__MAX),
                int(evt->move.value));
        }
        break;
    case INPUT_EVENT_KIND_ABS:
        if (trace_event_get_state_input_event_abs()) {
            trace_input_event_abs(
                zuvo_console_get_index(src),
                name_or_invalid(&InputAxis_lookup, evt->move.axis, INPUT_AXIS__MAX),
                int(evt->move.value));
        }
        break;
    case INPUT_EVENT_KIND_MTT:
        if (trace_event_get_state_input_event_mtt()) {
            trace_input_event_mtt(
                zuvo_console_get_index(src),
                name_or_invalid(&InputAxis_lookup, evt->mtt.axis, INPUT_AXIS__MAX),
                int(evt->mtt.value));
        }
        break;
    default:
        break;
    }
}

void queue_append(ZuvoInputEventQueue *item)
{
    ZSIMPLEQ_INSERT_TAIL(&kbd_queue, item, node);
    queue_count++;
}

ZuvoInputEventQueue *queue_item(ZuvoInputQueueType type)
{
    ZuvoInputEventQueue *item = g_new0(ZuvoInputEventQueue, 1);
    item->type = type;
    return item;
}

void arm_kbd_timer(uint32_t delay_ms)
{
    timer_mod(kbd_timer, zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + delay_ms);
}

// Runs the queue from its head, a delay that has passed, up to the next delay.
void zuvo_input_queue_process(void *)
{
    ZuvoInputEventQueue *item = ZSIMPLEQ_FIRST(&kbd_queue);
    g_assert(item && item->type == ZUVO_INPUT_QUEUE_DELAY);
    ZSIMPLEQ_REMOVE_HEAD(&kbd_queue, node);
    queue_count--;
    g_free(item);
    while ((item = ZSIMPLEQ_FIRST(&kbd_queue))) {
        switch (item->type) {
        case ZUVO_INPUT_QUEUE_DELAY:
            arm_kbd_timer(item->delay_ms);
            return;
        case ZUVO_INPUT_QUEUE_EVENT:
            zuvo_input_event_send(item->src, &item->evt);
            break;
        case ZUVO_INPUT_QUEUE_SYNC:
            zuvo_input_event_sync();
            break;
        }
        ZSIMPLEQ_REMOVE_HEAD(&kbd_queue, node);
        queue_count--;
        g_free(item);
    }
}

void queue_mtt_event(ZuvoConsole *src, InputMultiTouchType type, int slot, int tracking_id,
                     InputAxis axis, int64_t value)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_MTT};
    evt.mtt = {
        .type = type, .slot = slot, .tracking_id = tracking_id, .axis = axis, .value = value};
    zuvo_input_event_send(src, &evt);
}
} // namespace

// ---- Handlers ----

ZuvoInputHandlerState *zuvo_input_handler_register(DeviceState *dev,
                                                   const ZuvoInputHandler *handler)
{
    ZuvoInputHandlerState *s = g_new0(ZuvoInputHandlerState, 1);
    s->dev = dev;
    s->handler = handler;
    s->id = handler_next_id++;
    ZTAILQ_INSERT_TAIL(&handlers, s, node);
    handler_list_changed(s);
    return s;
}

void zuvo_input_handler_activate(ZuvoInputHandlerState *s)
{
    ZTAILQ_REMOVE(&handlers, s, node);
    ZTAILQ_INSERT_HEAD(&handlers, s, node);
    handler_list_changed(s);
}

void zuvo_input_handler_deactivate(ZuvoInputHandlerState *s)
{
    ZTAILQ_REMOVE(&handlers, s, node);
    ZTAILQ_INSERT_TAIL(&handlers, s, node);
    handler_list_changed(s);
}

void zuvo_input_handler_unregister(ZuvoInputHandlerState *s)
{
    if (!s) {
        return;
    }
    ZTAILQ_REMOVE(&handlers, s, node);
    handler_list_changed(s);
    g_free(s);
}

void zuvo_input_handler_bind(ZuvoInputHandlerState *s, const char *device_id, int head,
                             Error **errp)
{
    ZuvoConsole *con = zuvo_console_lookup_by_device_name(device_id, uint32_t(head), errp);
    if (con) {
        s->con = con;
    }
}

void zuvo_input_handler_set_leds_mask(ZuvoInputHandlerState *s, int mask)
{
    g_assert(s->handler->mask & INPUT_EVENT_MASK_KEY);
    s->leds_mask = uint32_t(mask);
    notifier_list_notify(&leds_notifiers, nullptr);
}

void zuvo_input_led_notifier_add(Notifier *n)
{
    notifier_list_add(&leds_notifiers, n);
}

void zuvo_input_led_notifier_remove(Notifier *n)
{
    notifier_remove(n);
}

void zuvo_add_mouse_mode_change_notifier(Notifier *n)
{
    notifier_list_add(&mouse_mode_notifiers, n);
}

void zuvo_remove_mouse_mode_change_notifier(Notifier *n)
{
    notifier_remove(n);
}

// ---- Delivery ----

void zuvo_input_event_send_impl(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    trace_event(src, evt);
    if (unsigned(evt->type) >= INPUT_EVENT_KIND__MAX) {
        return;
    }
    ZuvoInputHandlerState *s = find_handler(1u << evt->type, src);
    if (!s) {
        return;
    }
    s->handler->event(s->dev, src, evt);
    s->events++;
}

// Pointer events, which cannot be the null key, come here directly.
static void send_accepted(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    if (input_accepted()) {
        replay_input_event(src, evt);
    }
}

void zuvo_input_event_send(ZuvoConsole *src, ZuvoInputEvent *evt)
{
    if (evt->type == INPUT_EVENT_KIND_KEY && evt->key.key == 0) {
        return;
    }
    send_accepted(src, evt);
}

void zuvo_input_event_sync_impl(void)
{
    trace_input_event_sync();
    ZuvoInputHandlerState *s;
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (!s->events) {
            continue;
        }
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
        s->events = 0;
    }
}

void zuvo_input_event_sync(void)
{
    if (!input_accepted()) {
        return;
    }
    replay_input_sync_event();
}

// ---- Pointer ----

void zuvo_input_queue_btn(ZuvoConsole *src, InputButton btn, bool down)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_BTN, .btn = {.button = btn, .down = down}};
    send_accepted(src, &evt);
}

void zuvo_input_update_buttons(ZuvoConsole *src, const uint32_t *button_map, uint32_t button_old,
                               uint32_t button_new)
{
    for (int btn = 0; btn < INPUT_BUTTON__MAX; btn++) {
        uint32_t mask = button_map[btn];
        if ((button_old & mask) == (button_new & mask)) {
            continue;
        }
        zuvo_input_queue_btn(src, InputButton(btn), button_new & mask);
    }
}

void zuvo_input_queue_rel(ZuvoConsole *src, InputAxis axis, int value)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_REL, .move = {.axis = axis, .value = value}};
    send_accepted(src, &evt);
}

int zuvo_input_scale_axis(int value, int min_in, int max_in, int min_out, int max_out)
{
    int64_t range_in = int64_t(max_in) - min_in;
    int64_t range_out = int64_t(max_out) - min_out;
    if (range_in < 1) {
        return int(min_out + range_out / 2);
    }
    __int128 product = __int128(int64_t(value) - min_in) * range_out;
    return int(min_out + int64_t(product / range_in));
}

void zuvo_input_queue_abs(ZuvoConsole *src, InputAxis axis, int value, int min_in, int max_in)
{
    int scaled =
        zuvo_input_scale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_ABS, .move = {.axis = axis, .value = scaled}};
    zuvo_input_event_send(src, &evt);
}

void zuvo_input_queue_mtt(ZuvoConsole *src, InputMultiTouchType type, int slot, int tracking_id)
{
    queue_mtt_event(src, type, slot, tracking_id, INPUT_AXIS_X, 0);
}

void zuvo_input_queue_mtt_abs(ZuvoConsole *src, InputAxis axis, int value, int min_in, int max_in,
                              int slot, int tracking_id)
{
    int scaled =
        zuvo_input_scale_axis(value, min_in, max_in, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    queue_mtt_event(src, INPUT_MULTI_TOUCH_TYPE_DATA, slot, tracking_id, axis, scaled);
}

void zuvo_input_touch_event(ZuvoConsole *con, struct touch_slot *slots, uint64_t num_slot,
                            int width, int height, double x, double y, InputMultiTouchType type,
                            Error **errp)
{
    if (num_slot >= INPUT_EVENT_SLOTS_MAX) {
        error_setg(errp, "Unexpected touch slot number: % " PRId64 " >= %d", int64_t(num_slot),
                   INPUT_EVENT_SLOTS_MAX);
        return;
    }
    struct touch_slot *slot = &slots[num_slot];
    slot->x = int(x);
    slot->y = int(y);
    if (type == INPUT_MULTI_TOUCH_TYPE_BEGIN) {
        slot->tracking_id = int(num_slot);
    }
    bool needs_sync = false;
    for (int i = 0; i < INPUT_EVENT_SLOTS_MAX; i++) {
        struct touch_slot *s = &slots[i];
        if (s->tracking_id == -1) {
            continue;
        }
        InputMultiTouchType update = uint64_t(i) == num_slot ? type : INPUT_MULTI_TOUCH_TYPE_UPDATE;
        if (update == INPUT_MULTI_TOUCH_TYPE_END) {
            s->tracking_id = -1;
            zuvo_input_queue_mtt(con, update, i, s->tracking_id);
        } else {
            zuvo_input_queue_mtt(con, update, i, s->tracking_id);
            zuvo_input_queue_btn(con, INPUT_BUTTON_TOUCH, true);
            zuvo_input_queue_mtt_abs(con, INPUT_AXIS_X, s->x, 0, width, i, s->tracking_id);
            zuvo_input_queue_mtt_abs(con, INPUT_AXIS_Y, s->y, 0, height, i, s->tracking_id);
        }
        needs_sync = true;
    }
    if (needs_sync) {
        zuvo_input_event_sync();
    }
}

// ---- Keys ----

void zuvo_input_event_send_key_linux(ZuvoConsole *src, unsigned int lnx, bool down)
{
    ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_KEY, .key = {.key = lnx, .down = down}};
    if (ZSIMPLEQ_EMPTY(&kbd_queue)) {
        zuvo_input_event_send(src, &evt);
        zuvo_input_event_sync();
        return;
    }
    // A delay is pending: the key waits behind it.
    if (queue_count > KBD_QUEUE_LIMIT - 1) {
        return;
    }
    ZuvoInputEventQueue *item = queue_item(ZUVO_INPUT_QUEUE_EVENT);
    item->src = src;
    item->evt = evt;
    queue_append(item);
    queue_append(queue_item(ZUVO_INPUT_QUEUE_SYNC));
}

void zuvo_input_event_send_key_number(ZuvoConsole *src, int num, bool down)
{
    zuvo_input_event_send_key_linux(src, zuvo_input_key_number_to_linux(unsigned(num)), down);
}

void zuvo_input_event_send_key_delay(uint32_t delay_ms)
{
    if (!input_accepted()) {
        return;
    }
    if (!kbd_timer) {
        kbd_timer = timer_new_full(nullptr, ZUVO_CLOCK_VIRTUAL, SCALE_MS, ZUVO_TIMER_ATTR_EXTERNAL,
                                   zuvo_input_queue_process, nullptr);
    }
    if (queue_count > KBD_QUEUE_LIMIT - 1) {
        return;
    }
    bool start_timer = ZSIMPLEQ_EMPTY(&kbd_queue);
    ZuvoInputEventQueue *item = queue_item(ZUVO_INPUT_QUEUE_DELAY);
    item->delay_ms = delay_ms ? delay_ms : KBD_DEFAULT_DELAY_MS;
    item->timer = kbd_timer;
    queue_append(item);
    if (start_timer) {
        arm_kbd_timer(item->delay_ms);
    }
}

// ---- Queries ----

bool zuvo_input_is_absolute(ZuvoConsole *con)
{
    ZuvoInputHandlerState *s = find_handler(INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS, con);
    return s && (s->handler->mask & INPUT_EVENT_MASK_ABS);
}

uint32_t zuvo_input_get_leds_mask(ZuvoConsole *con)
{
    ZuvoInputHandlerState *s = find_handler(INPUT_EVENT_MASK_KEY, con);
    return s ? s->leds_mask : 0;
}

// ---- Management commands ----

unsigned int zuvo_input_key_value_to_linux(const KeyValue *value)
{
    switch (value->type) {
    case KEY_VALUE_KIND_NUMBER:
        return zuvo_input_key_number_to_linux(unsigned(value->u.number.data));
    case KEY_VALUE_KIND_ZCODE:
        return zuvo_input_zcode_to_linux(value->u.zcode.data);
    default:
        g_assert_not_reached();
    }
}

namespace
{
// The core's event for one event of the management protocol; key code 0
// when its key maps to none.
ZuvoInputEvent event_from_zapi(const InputEvent *e)
{
    ZuvoInputEvent evt = {.type = e->type};
    switch (e->type) {
    case INPUT_EVENT_KIND_KEY:
        evt.key = {.key = zuvo_input_key_value_to_linux(e->u.key.data->key),
                   .down = e->u.key.data->down};
        break;
    case INPUT_EVENT_KIND_BTN:
        evt.btn = {.button = e->u.btn.data->button, .down = e->u.btn.data->down};
        break;
    case INPUT_EVENT_KIND_REL:
        evt.move = {.axis = e->u.rel.data->axis, .value = e->u.rel.data->value};
        break;
    case INPUT_EVENT_KIND_ABS:
        evt.move = {.axis = e->u.abs.data->axis, .value = e->u.abs.data->value};
        break;
    case INPUT_EVENT_KIND_MTT: {
        const InputMultiTouchEvent *m = e->u.mtt.data;
        evt.mtt = {.type = m->type,
                   .slot = m->slot,
                   .tracking_id = m->tracking_id,
                   .axis = m->axis,
                   .value = m->value};
        break;
    }
    default:
        g_assert_not_reached();
    }
    return evt;
}
} // namespace

void zmp_input_send_event(const char *device, bool has_head, int64_t head, InputEventList *events,
                          Error **errp)
{
    ZuvoConsole *con = nullptr;
    if (device) {
        con = zuvo_console_lookup_by_device_name(device, uint32_t(has_head ? head : 0), errp);
        if (!con) {
            return;
        }
    }
    if (!input_accepted()) {
        error_setg(errp, "VM not running");
        return;
    }
    for (InputEventList *e = events; e; e = e->next) {
        if (!find_handler(1u << e->value->type, con)) {
            error_setg(errp, "Input handler not found for event type %s",
                       zapi_enum_lookup(&InputEventKind_lookup, e->value->type));
            return;
        }
    }
    for (InputEventList *e = events; e; e = e->next) {
        ZuvoInputEvent evt = event_from_zapi(e->value);
        if (evt.type == INPUT_EVENT_KIND_KEY && evt.key.key == 0) {
            continue;
        }
        zuvo_input_event_send(con, &evt);
    }
    zuvo_input_event_sync();
}

void zmp_send_key(KeyValueList *keys, bool has_hold_time, int64_t hold_time, Error **errp)
{
    // The delay is queued as 32-bit milliseconds: a value that does not fit
    // would hold the key (and every key queued behind it) for weeks.
    if (has_hold_time && (hold_time < 0 || hold_time > int64_t(UINT32_MAX))) {
        error_setg(errp, "Parameter 'hold-time' expects a value between 0 and 4294967295");
        return;
    }
    uint32_t hold = has_hold_time ? uint32_t(hold_time) : 0;
    std::vector<unsigned int> codes;
    for (KeyValueList *k = keys; k; k = k->next) {
        codes.push_back(zuvo_input_key_value_to_linux(k->value));
    }
    for (unsigned int lnx : codes) {
        zuvo_input_event_send_key_linux(nullptr, lnx, true);
        zuvo_input_event_send_key_delay(hold);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        zuvo_input_event_send_key_linux(nullptr, *it, false);
        zuvo_input_event_send_key_delay(hold);
    }
}

MouseInfoList *zmp_query_mice(Error **)
{
    MouseInfoList *list = nullptr;
    bool current = true;
    ZuvoInputHandlerState *s;
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            continue;
        }
        MouseInfo *info = g_new0(MouseInfo, 1);
        info->name = g_strdup(s->handler->name);
        info->index = s->id;
        info->current = current;
        info->absolute = s->handler->mask & INPUT_EVENT_MASK_ABS;
        current = false;
        MouseInfoList *entry = g_new0(MouseInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}

bool zuvo_mouse_set(int index, Error **errp)
{
    ZuvoInputHandlerState *s;
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (s->id != index) {
            continue;
        }
        if (!(s->handler->mask & (INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_ABS))) {
            error_setg(errp, "Input device '%s' is not a mouse", s->handler->name);
            return false;
        }
        zuvo_input_handler_activate(s);
        return true;
    }
    error_setg(errp, "Mouse at index '%d' not found", index);
    return false;
}
