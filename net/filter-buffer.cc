// "filter-buffer": holds every packet it sees and releases the held packets
// every "interval" microseconds of virtual time, on through the filters
// after it.  Nothing stays held while the filter is off.
#include "util/osdep.h"
#include "net/filter.h"
#include "net/queue.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "util/module.h"
#include "zom/object.h"

#define TYPE_FILTER_BUFFER "filter-buffer"
OBJECT_DECLARE_SIMPLE_TYPE(FilterBufferState, FILTER_BUFFER)

struct FilterBufferState {
    NetFilterState parent_obj;
    NetQueue *incoming_queue = nullptr;
    uint32_t interval = 0;
    ZUVOTimer release_timer = {};
    bool timer_initialised = false;
};

static void filter_buffer_flush(NetFilterState *nf)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!zuvo_net_queue_flush(s->incoming_queue)) {
        // A receiver refused a packet: drop what the back end sent rather
        // than hold it past its time.
        zuvo_net_queue_purge(s->incoming_queue, nf->netdev);
    }
}

static void filter_buffer_release_timer(void *opaque)
{
    NetFilterState *nf = static_cast<NetFilterState *>(opaque);
    FilterBufferState *s = FILTER_BUFFER(nf);
    filter_buffer_flush(nf);
    timer_mod(&s->release_timer, zuvo_clock_get_us(ZUVO_CLOCK_VIRTUAL) + s->interval);
}

static void filter_buffer_start_timer(FilterBufferState *s)
{
    if (!s->timer_initialised) {
        timer_init_us(&s->release_timer, ZUVO_CLOCK_VIRTUAL, filter_buffer_release_timer, s);
        s->timer_initialised = true;
    }
    timer_mod(&s->release_timer, zuvo_clock_get_us(ZUVO_CLOCK_VIRTUAL) + s->interval);
}

static ssize_t filter_buffer_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                         const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    // Told sent now: the sender's callback would otherwise wait for a
    // release it cannot see.
    zuvo_net_queue_append_iov(s->incoming_queue, sender, flags, iov, iovcnt, nullptr);
    return iov_size(iov, iovcnt);
}

// What a client that goes away left here is dropped: its sender would be
// reached after it is freed when the packets are released.
static void filter_buffer_forget_sender(NetFilterState *nf, NetClientState *sender)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (s->incoming_queue) {
        zuvo_net_queue_forget_sender(s->incoming_queue, sender);
    }
}

static void filter_buffer_cleanup(NetFilterState *nf)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (s->timer_initialised) {
        timer_del(&s->release_timer);
    }
    if (s->incoming_queue) {
        filter_buffer_flush(nf);
        zuvo_del_net_queue(s->incoming_queue);
        s->incoming_queue = nullptr;
    }
}

static void filter_buffer_setup(NetFilterState *nf, Error **errp)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!s->interval) {
        error_setg(errp, "Parameter '%s' expects %s", "interval", "a non-zero interval");
        return;
    }
    s->incoming_queue = zuvo_new_net_queue(zuvo_netfilter_pass_to_next, nf);
    filter_buffer_start_timer(s);
}

static void filter_buffer_status_changed(NetFilterState *nf, Error **)
{
    FilterBufferState *s = FILTER_BUFFER(nf);
    if (!s->incoming_queue) {
        return; // its set-up failed
    }
    if (nf->on) {
        filter_buffer_start_timer(s);
    } else {
        timer_del(&s->release_timer);
        filter_buffer_flush(nf);
    }
}

static void filter_buffer_get_interval(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    uint32_t value = FILTER_BUFFER(obj)->interval;
    visit_type_uint32(v, name, &value, errp);
}

static void filter_buffer_set_interval(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    FilterBufferState *s = FILTER_BUFFER(obj);
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_setg(errp, "Property '%s.%s' requires a positive value", object_get_typename(obj),
                   name);
        return;
    }
    s->interval = value;
    NetFilterState *nf = NETFILTER(obj);
    if (nf->netdev && nf->on && s->timer_initialised) {
        timer_mod(&s->release_timer, zuvo_clock_get_us(ZUVO_CLOCK_VIRTUAL) + s->interval);
    }
}

static void filter_buffer_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    object_class_property_add(oc, "interval", "uint32", nullptr, filter_buffer_get_interval,
                              filter_buffer_set_interval, nullptr, nullptr);
    nfc->setup = filter_buffer_setup;
    nfc->cleanup = filter_buffer_cleanup;
    nfc->receive_iov = filter_buffer_receive_iov;
    nfc->status_changed = filter_buffer_status_changed;
    nfc->forget_sender = filter_buffer_forget_sender;
}

static void filter_buffer_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_FILTER_BUFFER,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(FilterBufferState),
        .class_init = filter_buffer_class_init,
    };
    type_register_static(&info);
}
type_init(filter_buffer_register_types)
