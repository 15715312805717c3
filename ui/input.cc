// The registry of emulated input devices: newest handler of each kind gets
// the events, a sync goes to those that got any.
#include "util/osdep.h"

#include "ui/input.h"

struct ZuvoInputHandlerState {
    DeviceState *dev = nullptr;
    const ZuvoInputHandler *handler = nullptr;
    bool events = false; // received events since the last sync
    ZTAILQ_ENTRY(ZuvoInputHandlerState) node = {};
};

static ZTAILQ_HEAD(, ZuvoInputHandlerState) handlers = ZTAILQ_HEAD_INITIALIZER(handlers);

ZuvoInputHandlerState *zuvo_input_handler_register(DeviceState *dev,
                                                   const ZuvoInputHandler *handler)
{
    ZuvoInputHandlerState *s = new ZuvoInputHandlerState;
    s->dev = dev;
    s->handler = handler;
    // Newest first: the head of each kind is the one that gets events.
    ZTAILQ_INSERT_HEAD(&handlers, s, node);
    return s;
}

void zuvo_input_handler_unregister(ZuvoInputHandlerState *s)
{
    if (!s) {
        return;
    }
    ZTAILQ_REMOVE(&handlers, s, node);
    delete s;
}

void zuvo_input_handler_activate(ZuvoInputHandlerState *s)
{
    ZTAILQ_REMOVE(&handlers, s, node);
    ZTAILQ_INSERT_HEAD(&handlers, s, node);
}

static int leds_mask;

void zuvo_input_handler_set_leds_mask(ZuvoInputHandlerState *, int mask)
{
    leds_mask = mask;
}

int zuvo_input_leds_mask(void)
{
    return leds_mask;
}

static ZuvoInputHandlerState *zuvo_input_find_handler(uint32_t mask)
{
    ZuvoInputHandlerState *s;
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (s->handler->mask & mask) {
            return s;
        }
    }
    return nullptr;
}

void zuvo_input_event_send(void *src, InputEvent *evt)
{
    if ((unsigned)evt->type >= INPUT_EVENT_KIND__MAX) {
        return;
    }
    ZuvoInputHandlerState *s = zuvo_input_find_handler(1u << evt->type);
    if (!s || !s->handler->event) {
        return;
    }
    s->handler->event(s->dev, src, evt);
    s->events = true;
}

void zuvo_input_event_sync(void)
{
    ZuvoInputHandlerState *s;
    ZTAILQ_FOREACH(s, &handlers, node)
    {
        if (!s->events) {
            continue;
        }
        s->events = false;
        if (s->handler->sync) {
            s->handler->sync(s->dev);
        }
    }
}
