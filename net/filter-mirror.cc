// "filter-mirror" copies every packet it sees to a character device;
// "filter-redirector" diverts them to one and injects the packets arriving
// on another as if they had passed it.  Both carry frames as length-prefixed
// records.  A send blocks the sender until the whole record is written.
#include "util/osdep.h"
#include "chardev/char-fe.h"
#include "net/filter.h"
#include "net/record.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "zom/object.h"

// Implements two netfilter types over one state struct, with shared property accessors and one
// send path. An outgoing packet is flattened into a heap buffer and written to chr_out by a
// coroutine, while the caller polls the event loop until that has finished. In the redirector,
// bytes read from chr_in go to the record reader in rs, and a completed record is passed on along
// the filter path. The handlers on chr_in come and go with the filter's on/off status and with the
// device's connection. Setup attaches the devices, so it has to come before packets.
#define TYPE_FILTER_MIRROR "filter-mirror"
#define TYPE_FILTER_REDIRECTOR "filter-redirector"
typedef struct MirrorState MirrorState;
DECLARE_INSTANCE_CHECKER(MirrorState, FILTER_MIRROR, TYPE_FILTER_MIRROR)
DECLARE_INSTANCE_CHECKER(MirrorState, FILTER_REDIRECTOR, TYPE_FILTER_REDIRECTOR)

// The most input bytes the redirector takes at a time.
#define REDIRECTOR_MAX_LEN NET_BUFSIZE

struct MirrorState {
    // Has to stay the first member: the chr_in handlers are registered with either s or the
    // NetFilterState pointer as opaque and cast it to NetFilterState, which works only while both
    // share one address.
    NetFilterState parent_obj;
    char *indev = nullptr;
    char *outdev = nullptr;
    CharFrontend chr_in = {};
    CharFrontend chr_out = {};
    // Keeps a partly received record between reads, since the device's input need not be split at
    // record borders.
    SocketReadState rs = {};
    bool vnet_hdr = false;
};

// Shared by filter_send and its coroutine. It lives on filter_send's stack, so that function must
// not return before done is set.
typedef struct FilterSendCo {
    MirrorState *s = nullptr;
    uint8_t *buf = nullptr;
    ssize_t size = 0;
    bool done = false;
    // The packet's size on success, a negative errno value on failure.
    int ret = 0;
} FilterSendCo;

// Reduces a write to 0 or a negative error, so that the parts of a record can be chained on the
// result. A count other than len becomes -EIO.
static int filter_send_write(CharFrontend *chr, const uint8_t *buf, int len)
{
    int ret = zuvo_chr_fe_write_all(chr, buf, len);
    if (ret < 0) {
        return ret;
    }
    return ret == len ? 0 : -EIO;
}

// Writes the parts of a record in order: packet length, optional vnet header length, packet bytes.
// The first failure skips the rest. A 60-byte packet takes 64 bytes on the device, or 68 with
// vnet_hdr, as each length field has 4.
static void coroutine_fn filter_send_co(void *opaque)
{
    FilterSendCo *data = static_cast<FilterSendCo *>(opaque);
    MirrorState *s = data->s;
    uint8_t field[4];

    net_record_header(field, data->size);
    int ret = filter_send_write(&s->chr_out, field, sizeof(field));
    if (!ret && s->vnet_hdr) {
        // The receiving end must expect this field too.
        net_record_header(field, s->parent_obj.netdev->vnet_hdr_len);
        ret = filter_send_write(&s->chr_out, field, sizeof(field));
    }
    if (!ret) {
        ret = filter_send_write(&s->chr_out, data->buf, data->size);
    }
    // The length fields are not counted: a 60-byte packet reports 60 with or without vnet_hdr.
    data->ret = ret ? ret : data->size;
    g_free(data->buf);
    data->buf = nullptr;
    // Set last: once filter_send sees it, it returns and data is gone with its stack frame.
    data->done = true;
}

// Returns the packet's size, 0 for an empty packet, for which no record is written, or a negative
// error.
static int filter_send(MirrorState *s, const struct iovec *iov, int iovcnt)
{
    ssize_t size = iov_size(iov, iovcnt);
    if (!size) {
        return 0;
    }
    FilterSendCo data;
    data.s = s;
    data.size = size;
    // The coroutine frees this copy, after a failed write as well.
    data.buf = static_cast<uint8_t *>(g_malloc(size));
    iov_to_buf(iov, iovcnt, 0, data.buf, size);

    Coroutine *co = zuvo_coroutine_create(filter_send_co, &data);
    zuvo_coroutine_enter(co);
    // If the coroutine yields with the write unfinished, polling runs the events that let it
    // resume. If it finished within the enter call, the loop body is not run at all.
    while (!data.done) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    return data.ret;
}

// ---- Redirector input ------------------------------------------------------------------

static void redirector_to_filter(NetFilterState *nf, const uint8_t *buf, int len)
{
    struct iovec iov = {.iov_base = const_cast<uint8_t *>(buf), .iov_len = (size_t)len};
    // The two tests do not exclude each other: with direction ALL an injected packet is passed on
    // twice, once for the netdev and once for its peer.
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_TX) {
        zuvo_netfilter_pass_to_next(nf->netdev, 0, &iov, 1, nf);
    }
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_RX) {
        zuvo_netfilter_pass_to_next(nf->netdev->peer, 0, &iov, 1, nf);
    }
}

// Called back by the record reader when rs holds a complete record. The reader knows only rs, so
// the filter is recovered from the address of that embedded member.
static void redirector_rs_finalize(SocketReadState *rs)
{
    MirrorState *s = container_of(rs, MirrorState, rs);
    redirector_to_filter(NETFILTER(s), rs->buf, rs->packet_len);
}

static int redirector_chr_can_read(void *)
{
    return REDIRECTOR_MAX_LEN;
}

static void redirector_chr_read(void *opaque, const uint8_t *buf, int size)
{
    NetFilterState *nf = static_cast<NetFilterState *>(opaque);
    MirrorState *s = FILTER_REDIRECTOR(nf);
    // On -1 the event handler is removed along with the read handlers, so a reopened device does
    // not restart the input by itself; a status change to on can install them again.
    if (net_fill_rstate(&s->rs, buf, size) == -1) {
        zuvo_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 true);
    }
}

static void redirector_chr_event(void *opaque, ZUVOChrEvent event)
{
    NetFilterState *nf = static_cast<NetFilterState *>(opaque);
    MirrorState *s = FILTER_REDIRECTOR(nf);
    switch (event) {
    case CHR_EVENT_OPENED:
        // While the filter is off the opening has no effect here; filter_redirector_status_changed
        // installs the handlers when the filter is switched on.
        if (nf->on) {
            zuvo_chr_fe_set_handlers_full(&s->chr_in, redirector_chr_can_read, redirector_chr_read,
                                          redirector_chr_event, nullptr, nf, nullptr, false, false);
        }
        break;
    case CHR_EVENT_CLOSED:
        // A record cut short by the close is dropped, so that a peer that
        // connects again starts with a fresh record.
        net_socket_rs_init(&s->rs, redirector_rs_finalize, s->vnet_hdr);
        // The event handler stays installed, or the next CHR_EVENT_OPENED, which restores the read
        // handlers, would go unnoticed.
        zuvo_chr_fe_set_handlers_full(&s->chr_in, nullptr, nullptr, redirector_chr_event, nullptr,
                                      nf, nullptr, false, false);
        break;
    default:
        break;
    }
}

static void redirector_install_handlers(MirrorState *s)
{
    zuvo_chr_fe_set_handlers(&s->chr_in, redirector_chr_can_read, redirector_chr_read,
                             redirector_chr_event, nullptr, s, nullptr, true);
}

// ---- Operations ------------------------------------------------------------------------

static ssize_t filter_mirror_receive_iov(NetFilterState *nf, NetClientState *, unsigned,
                                         const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    MirrorState *s = FILTER_MIRROR(nf);
    int ret = filter_send(s, iov, iovcnt);
    if (ret < 0) {
        error_report("filter mirror send failed(%s)", strerror(-ret));
    }
    // The packet continues in any case.
    return 0;
}

static ssize_t filter_redirector_receive_iov(NetFilterState *nf, NetClientState *, unsigned,
                                             const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    MirrorState *s = FILTER_REDIRECTOR(nf);
    // This covers an outdev that was not set and also one whose other end is disconnected at the
    // moment: packets then pass instead of being diverted.
    if (!zuvo_chr_fe_backend_connected(&s->chr_out)) {
        return 0; // input only: the packet passes
    }
    int ret = filter_send(s, iov, iovcnt);
    if (ret < 0) {
        error_report("filter redirector send failed(%s)", strerror(-ret));
    }
    // A positive size marks the packet as taken, so it does not continue on its path. An empty
    // packet gives 0 and passes, and a failed send hands its negative error to the caller.
    return ret;
}

static void filter_mirror_cleanup(NetFilterState *nf)
{
    zuvo_chr_fe_deinit(&FILTER_MIRROR(nf)->chr_out, false);
}

static void filter_redirector_cleanup(NetFilterState *nf)
{
    MirrorState *s = FILTER_REDIRECTOR(nf);
    zuvo_chr_fe_deinit(&s->chr_in, false);
    zuvo_chr_fe_deinit(&s->chr_out, false);
}

// Attaches FE to the character device ID; WHAT starts the message of a
// missing device.
static bool filter_chr_attach(CharFrontend *fe, const char *id, const char *what, Error **errp)
{
    Chardev *chr = zuvo_chr_find(id);
    if (!chr) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "%sDevice '%s' not found", what, id);
        return false;
    }
    return zuvo_chr_fe_init(fe, chr, errp);
}

static void filter_mirror_setup(NetFilterState *nf, Error **errp)
{
    MirrorState *s = FILTER_MIRROR(nf);
    if (!s->outdev) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND,
                  "filter-mirror parameter 'outdev' cannot be empty");
        return;
    }
    filter_chr_attach(&s->chr_out, s->outdev, "", errp);
}

static void filter_redirector_setup(NetFilterState *nf, Error **errp)
{
    MirrorState *s = FILTER_REDIRECTOR(nf);
    if (!s->indev && !s->outdev) {
        error_setg(errp, "filter redirector needs 'indev' or 'outdev' at least one property set");
        return;
    }
    // Both names are tested first because strcmp needs two strings; either one may be unset here.
    if (s->indev && s->outdev && !strcmp(s->indev, s->outdev)) {
        error_setg(errp, "'indev' and 'outdev' could not be same for filter redirector");
        return;
    }

    // Has to come before the handlers are installed, since a read may feed rs from then on.
    net_socket_rs_init(&s->rs, redirector_rs_finalize, s->vnet_hdr);

    if (s->indev) {
        if (!filter_chr_attach(&s->chr_in, s->indev, "IN ", errp)) {
            return;
        }
        // A filter that starts in the off state attaches its input device but reads nothing until
        // it is switched on.
        if (nf->on) {
            redirector_install_handlers(s);
        }
    }

    if (s->outdev) {
        filter_chr_attach(&s->chr_out, s->outdev, "OUT ", errp);
    }
}

static void filter_redirector_status_changed(NetFilterState *nf, Error **)
{
    MirrorState *s = FILTER_REDIRECTOR(nf);
    // A disconnected input is left as it is; with the event handler in place, CHR_EVENT_OPENED
    // checks nf->on when the device returns.
    if (!s->indev || !zuvo_chr_fe_backend_connected(&s->chr_in)) {
        return;
    }
    if (nf->on) {
        redirector_install_handlers(s);
    } else {
        zuvo_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 true);
    }
}

// ---- Properties ------------------------------------------------------------------------

static char *filter_get_outdev(Object *obj, Error **)
{
    // Both filter types register this accessor, while each checked cast accepts just one type
    // name, hence the plain cast. The caller owns the returned copy.
    return g_strdup(reinterpret_cast<MirrorState *>(obj)->outdev);
}

// Setup looks up the device by this name, so a later change does not move a frontend that is
// already attached.
static void filter_set_outdev(Object *obj, const char *value, Error **)
{
    MirrorState *s = reinterpret_cast<MirrorState *>(obj);
    g_free(s->outdev);
    s->outdev = g_strdup(value);
}

static char *filter_redirector_get_indev(Object *obj, Error **)
{
    return g_strdup(FILTER_REDIRECTOR(obj)->indev);
}

static void filter_redirector_set_indev(Object *obj, const char *value, Error **)
{
    MirrorState *s = FILTER_REDIRECTOR(obj);
    g_free(s->indev);
    s->indev = g_strdup(value);
}

static bool filter_get_vnet_hdr(Object *obj, Error **)
{
    return reinterpret_cast<MirrorState *>(obj)->vnet_hdr;
}

static void filter_set_vnet_hdr(Object *obj, bool value, Error **)
{
    // Governs both directions: whether sent records carry the second length field and whether the
    // record reader is set up to expect it.
    reinterpret_cast<MirrorState *>(obj)->vnet_hdr = value;
}

static void filter_mirror_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    object_class_property_add_str(oc, "outdev", filter_get_outdev, filter_set_outdev);
    object_class_property_add_bool(oc, "vnet_hdr_support", filter_get_vnet_hdr,
                                   filter_set_vnet_hdr);
    nfc->setup = filter_mirror_setup;
    nfc->cleanup = filter_mirror_cleanup;
    nfc->receive_iov = filter_mirror_receive_iov;
}

static void filter_redirector_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    object_class_property_add_str(oc, "indev", filter_redirector_get_indev,
                                  filter_redirector_set_indev);
    object_class_property_add_str(oc, "outdev", filter_get_outdev, filter_set_outdev);
    object_class_property_add_bool(oc, "vnet_hdr_support", filter_get_vnet_hdr,
                                   filter_set_vnet_hdr);
    nfc->setup = filter_redirector_setup;
    nfc->cleanup = filter_redirector_cleanup;
    // The mirror sets no such hook, as it has no input handlers to install or remove.
    nfc->status_changed = filter_redirector_status_changed;
    nfc->receive_iov = filter_redirector_receive_iov;
}

// Serves as the initialiser of both types.
static void filter_mirror_init(Object *obj)
{
    reinterpret_cast<MirrorState *>(obj)->vnet_hdr = false;
}

// Frees outdev alone because the mirror has no indev property; the redirector's counterpart frees
// both names.
static void filter_mirror_fini(Object *obj)
{
    MirrorState *s = reinterpret_cast<MirrorState *>(obj);
    g_free(s->outdev);
    s->outdev = nullptr;
}

static void filter_redirector_fini(Object *obj)
{
    MirrorState *s = reinterpret_cast<MirrorState *>(obj);
    g_free(s->indev);
    s->indev = nullptr;
    g_free(s->outdev);
    s->outdev = nullptr;
}

static void filter_mirror_register_types(void)
{
    static const TypeInfo mirror = {
        .name = TYPE_FILTER_MIRROR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorState),
        .instance_init = filter_mirror_init,
        .instance_finalize = filter_mirror_fini,
        .class_init = filter_mirror_class_init,
    };
    static const TypeInfo redirector = {
        .name = TYPE_FILTER_REDIRECTOR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorState),
        .instance_init = filter_mirror_init,
        .instance_finalize = filter_redirector_fini,
        .class_init = filter_redirector_class_init,
    };
    type_register_static(&mirror);
    type_register_static(&redirector);
}
type_init(filter_mirror_register_types)
