// "dbus-vmstate": every owner of "org.zuvo.VMState1" on the bus at "addr"
// is asked for its state when the machine's state is saved, and handed its
// part back when it is loaded; the answers travel together as one blob in
// the device-state section "dbus-vmstate".  The calls block the thread
// that saves or loads device state until each peer answers.
#include "util/osdep.h"

#include <algorithm>
#include <set>

#include "backends/dbus-vmstate.h"
#include "hw/core/hotplug.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "trace/trace-backends.h"
#include "util/dbus.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

namespace
{
// Saves and restores the state of peer processes over D-Bus as one blob within the device state. A
// save or a load first builds a fresh list of proxies from the bus, checked against the optional
// id list, then packs the peers' answers into the blob or parses the blob back into calls. The
// packing and parsing reach peers through a small table of function pointers, so they need no bus
// themselves. The object keeps the connection made at completion and the current blob, which the
// section's fields read after the pre-save hook and fill before the post-load hook.
constexpr const char *VMSTATE_NAME = "org.zuvo.VMState1";
constexpr const char *VMSTATE_PATH = "/org/zuvo/VMState1";

// ---- The blob ----

bool put_uint32(GDataOutputStream *s, uint32_t v, GError **err)
{
    // The byte order is a setting of the stream: dbus_vmstate_save_peers chooses big-endian, so
    // the value 1 goes out as 00 00 00 01.
    return g_data_output_stream_put_uint32(s, v, nullptr, err);
}

// A length of 0 succeeds without a call to the stream, so p is not looked at for a peer whose
// state has no bytes.
bool put_bytes(GDataOutputStream *s, const void *p, size_t n, GError **err)
{
    return n == 0 || g_output_stream_write_all(G_OUTPUT_STREAM(s), p, n, nullptr, nullptr, err);
}

// Writes one peer's entry; per-peer failures are reported and leave the
// entry out (or cut short, when the stream itself fails).
void dbus_save_state_proxy(GDataOutputStream *s, const DBusVMStatePeer &p,
                           const DBusVMStatePeerOps *ops)
{
    // Every check on the answer comes before the first byte is written, so a refused state leaves
    // no partial entry behind.
    trace_dbus_vmstate_saving(p.id.c_str());
    g_autoptr(GError) err = nullptr;
    g_autoptr(GVariant) value = ops->save(p.peer, &err);
    if (!value) {
        error_report("%s: Failed to Save: %s", "dbus_save_state_proxy", err->message);
        return;
    }
    // The peer decides the type of its reply, so it is checked before its bytes are used. The
    // empty tuple that proxy_save passes on for an empty reply is also turned away here.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        error_report("%s: Failed to Save: not a byte array", "dbus_save_state_proxy");
        return;
    }
    // The elements of a byte array are one byte wide, so the serialised size is also the number of
    // state bytes.
    size_t size = g_variant_get_size(value);
    // dbus_vmstate_load_peers refuses a state above the same limit, so an entry written here can
    // also be read back.
    if (size > DBUS_VMSTATE_SIZE_LIMIT) {
        error_report("%s: Too large vmstate data to save: %zu", "dbus_save_state_proxy", size);
        return;
    }
    const void *bytes = g_variant_get_data(value);
    // An entry is two length-prefixed fields without terminators. Id "ab" with 3 bytes of state
    // takes 4 + 2 + 4 + 3 = 13 bytes, and a blob with just this peer takes 17 with the leading
    // count.
    if (!put_uint32(s, uint32_t(p.id.size()), &err) ||
        !put_bytes(s, p.id.data(), p.id.size(), &err) || !put_uint32(s, uint32_t(size), &err) ||
        !put_bytes(s, bytes, size, &err)) {
        error_report("%s: Failed to write to stream: %s", "dbus_save_state_proxy", err->message);
    }
}

// The result points into the vector, so it holds only while the list is left unchanged. The
// comparison stops at the first NUL of id; a caller with a counted string has to check the length
// itself.
const DBusVMStatePeer *find_peer(const DBusVMStatePeers &peers, const char *id)
{
    for (const DBusVMStatePeer &p : peers) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

// ---- Peers on the bus ----

void set_error(GError **err, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
// Builds a GError from a format for the bus code, whose callers report GError and not the
// program's own Error. The message is copied into the error, so the formatted text can be freed on
// return.
void set_error(GError **err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_FAILED, msg);
}

// The proxies of one save or load, released with it.
struct BusPeers {
    // Each entry owns one reference to its proxy. The struct is handed on by pointer, since a copy
    // would release the same references again.
    DBusVMStatePeers peers;
    ~BusPeers()
    {
        for (DBusVMStatePeer &p : peers) {
            g_object_unref(p.peer);
        }
    }
};

// Fills out with one proxy for each accepted owner of the name. On failure the proxies gathered so
// far stay in out and are released by its destructor, so the error paths here drop just the proxy
// at hand.
bool dbus_get_proxies(DBusVMState *self, BusPeers *out, GError **err)
{
    // A peer whose id is not listed is left alone; a listed id reported
    // twice is a duplicate like any other.
    std::set<std::string> listed;
    if (self->id_list) {
        // The pieces are taken as they stand, without trimming: "a, b" asks for "a" and " b". The
        // set folds an id that is listed twice into one.
        g_auto(GStrv) ids = g_strsplit(self->id_list, ",", -1);
        for (char **id = ids; *id; id++) {
            listed.insert(*id);
        }
    }
    // listed stays whole as the filter, while wanted shrinks as peers turn up; what is left in it
    // at the end is missing.
    std::set<std::string> wanted = listed;
    Error *local = nullptr;
    // Several connections can queue for one well-known name. Asking for the queue and not just the
    // current owner is what lets many peers share it.
    g_auto(GStrv) owners = zuvo_dbus_get_queued_owners(self->bus, VMSTATE_NAME, &local);
    if (!owners) {
        set_error(err, "%s", error_get_pretty(local));
        error_free(local);
        return false;
    }
    for (char **owner = owners; *owner; owner++) {
        g_autoptr(GError) perr = nullptr;
        // The proxy is bound to this owner and not to the shared name. Creating it also loads the
        // peer's properties, which is why "Id" can be read from the cache below without another
        // call.
        GDBusProxy *proxy =
            g_dbus_proxy_new_sync(self->bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, *owner,
                                  VMSTATE_PATH, VMSTATE_NAME, nullptr, &perr);
        // A peer that has gone away or does not answer is passed over with a warning. If its id
        // was listed, the check on wanted after the loop still fails the operation.
        if (!proxy) {
            warn_report("%s: Failed to create proxy: %s", "dbus_get_proxies", perr->message);
            continue;
        }
        g_autoptr(GVariant) prop = g_dbus_proxy_get_cached_property(proxy, "Id");
        if (!prop || !g_variant_is_of_type(prop, G_VARIANT_TYPE_STRING)) {
            warn_report("%s: VMState Id property is missing.", "dbus_get_proxies");
            g_object_unref(proxy);
            continue;
        }
        const char *id = g_variant_get_string(prop, nullptr);
        // The filter comes before the checks on length and duplicates, so an unlisted peer with a
        // bad id cannot fail the operation.
        if (self->id_list && !listed.count(id)) {
            g_object_unref(proxy);
            continue;
        }
        size_t len = strlen(id);
        // The upper bound matches the id buffer in dbus_vmstate_load_peers, and an empty id could
        // not name a peer.
        if (len == 0 || len > DBUS_VMSTATE_ID_MAX) {
            set_error(err, "VMState Id '%s' is invalid.", id);
            g_object_unref(proxy);
            return false;
        }
        // The blob names peers by id alone, so with two equal ids a state could not be matched to
        // its owner.
        if (find_peer(out->peers, id)) {
            set_error(err, "Duplicated VMState Id '%s'", id);
            g_object_unref(proxy);
            return false;
        }
        wanted.erase(id);
        // The id is copied into the entry because the text belongs to prop, which is released at
        // the end of this pass. The reference to the proxy moves to the list.
        out->peers.push_back({id, proxy});
    }
    // Without an id list wanted is empty from the start, so finding no peers at all is a success.
    // The set is sorted, so the message names missing ids in order: for a list "b,a" it says
    // "a,b".
    if (!wanted.empty()) {
        std::string missing;
        for (const std::string &id : wanted) {
            missing += (missing.empty() ? "" : ",") + id;
        }
        set_error(err, "Required VMState Id are missing: %s", missing.c_str());
        return false;
    }
    return true;
}

// The timeout of -1 means the proxy's default one. A failed call gives null with err set, which
// passes straight through to the caller.
GVariant *proxy_save(void *peer, GError **err)
{
    GVariant *reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(peer), "Save", nullptr,
                                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, err);
    if (!reply || g_variant_n_children(reply) == 0) {
        return reply;
    }
    // The child holds its own reference to what it needs, so the reply tuple can be released
    // before the child is returned.
    GVariant *first = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return first;
}

bool proxy_load(void *peer, const uint8_t *data, size_t size, GError **err)
{
    // The array copies data, so the caller's buffer need not outlive this call. It starts as a
    // floating reference, which the tuple takes over, and the call in turn consumes the tuple;
    // there is nothing to release here but the reply.
    GVariant *bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
    g_autoptr(GVariant) reply =
        g_dbus_proxy_call_sync(G_DBUS_PROXY(peer), "Load", g_variant_new_tuple(&bytes, 1),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, err);
    return reply != nullptr;
}

const DBusVMStatePeerOps proxy_ops = {.save = proxy_save, .load = proxy_load};

// ---- The section ----

int dbus_vmstate_pre_save(void *opaque)
{
    auto *self = static_cast<DBusVMState *>(opaque);
    trace_dbus_vmstate_pre_save();
    // The peers are looked up again for each save, so one that joined or left the bus since the
    // last save is taken into account.
    BusPeers peers;
    g_autoptr(GError) err = nullptr;
    if (!dbus_get_proxies(self, &peers, &err)) {
        error_report("%s: Failed to get proxies: %s", "dbus_vmstate_pre_save", err->message);
        return -1;
    }
    uint8_t *data;
    uint32_t size;
    if (!dbus_vmstate_save_peers(peers.peers, &proxy_ops, &data, &size)) {
        return -1;
    }
    // The old blob is dropped only once the new one is complete; a failed save leaves data and
    // data_size as they were and still matching. The new blob has to stay after the return, since
    // the section's fields are written from it.
    g_free(self->data);
    self->data = data;
    self->data_size = size;
    return 0;
}

// A load allocates the blob afresh: the last one goes first.
int dbus_vmstate_pre_load(void *opaque)
{
    auto *self = static_cast<DBusVMState *>(opaque);
    g_clear_pointer(&self->data, g_free);
    // Cleared together with the pointer, so that the size never speaks of a blob that is gone.
    self->data_size = 0;
    return 0;
}

// Runs once data and data_size have been filled from the stream. The proxies are gathered first,
// so a missing listed peer fails the load before any peer has been handed its state.
int dbus_vmstate_post_load(void *opaque, int version_id)
{
    auto *self = static_cast<DBusVMState *>(opaque);
    trace_dbus_vmstate_post_load(version_id);
    BusPeers peers;
    g_autoptr(GError) err = nullptr;
    if (!dbus_get_proxies(self, &peers, &err)) {
        error_report("%s: Failed to get proxies: %s", "dbus_vmstate_post_load", err->message);
        return -1;
    }
    return dbus_vmstate_load_peers(self->data, self->data_size, peers.peers, &proxy_ops);
}

const VMStateDescription dbus_vmstate = {
    .name = TYPE_DBUS_VMSTATE,
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = dbus_vmstate_pre_load,
    .post_load = dbus_vmstate_post_load,
    .pre_save = dbus_vmstate_pre_save,
    .fields =
        (const VMStateField[]){
            // The size has to come before the buffer: on load it says how many bytes to allocate
            // and read for data.
            VMSTATE_UINT32(data_size, DBusVMState),
            VMSTATE_VBUFFER_ALLOC_UINT32(data, DBusVMState, 0, data_size),
            VMSTATE_END_OF_LIST(),
        },
};

// ---- The object ----

void dbus_vmstate_complete(UserCreatable *uc, Error **errp)
{
    DBusVMState *self = DBUS_VMSTATE(uc);
    // The lookup goes by type alone; a null result means that it did not come down to one object,
    // which is taken as a second instance.
    if (!object_resolve_path_type("", TYPE_DBUS_VMSTATE, nullptr)) {
        error_setg(errp, "There is already an instance of %s", TYPE_DBUS_VMSTATE);
        return;
    }
    if (!self->dbus_addr) {
        error_setg(errp, "Parameter '%s' is missing", "addr");
        return;
    }
    g_autoptr(GError) err = nullptr;
    // From here on a non-null bus makes set_dbus_addr refuse changes. A failed connection leaves
    // it null. The message bus flag makes GIO introduce itself to the bus daemon, which is needed
    // before other calls on such a connection.
    self->bus = g_dbus_connection_new_for_address_sync(
        self->dbus_addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!self->bus) {
        error_setg(errp, "failed to connect to DBus: '%s'", err->message);
        return;
    }
    // Registered last, because the save and load hooks use self->bus without checking it.
    if (vmstate_register_with_alias_id(VMSTATE_IF(self), VMSTATE_INSTANCE_ID_ANY, &dbus_vmstate,
                                       self, -1, 0, nullptr) < 0) {
        error_setg(errp, "Failed to register vmstate");
    }
}

// The id is the same for any instance, which fits the limit of one object set at completion.
char *dbus_vmstate_get_id(VMStateIf *)
{
    return g_strdup(TYPE_DBUS_VMSTATE);
}

char *get_dbus_addr(Object *o, Error **)
{
    // g_strdup passes null through, so an address that was never set reads as null.
    return g_strdup(DBUS_VMSTATE(o)->dbus_addr);
}

// The connection is made once, at completion: a later address would only
// be a text that says what is not so.
void set_dbus_addr(Object *o, const char *str, Error **errp)
{
    DBusVMState *self = DBUS_VMSTATE(o);
    if (self->bus) {
        error_setg(errp, "Property 'addr' can no longer be set");
        return;
    }
    g_free(self->dbus_addr);
    self->dbus_addr = g_strdup(str);
}

// Read at every save and load, so a change applies from the next one.
char *get_id_list(Object *o, Error **)
{
    return g_strdup(DBUS_VMSTATE(o)->id_list);
}

// The list is not checked here. An id that no peer answers to shows up at the next save or load,
// as an error from dbus_get_proxies.
void set_id_list(Object *o, const char *str, Error **)
{
    DBusVMState *self = DBUS_VMSTATE(o);
    g_free(self->id_list);
    self->id_list = g_strdup(str);
}

void dbus_vmstate_finalize(Object *o)
{
    DBusVMState *self = DBUS_VMSTATE(o);
    // Unregistered before the fields go, since the hooks are given self and use its connection and
    // blob. The g_clear calls below do nothing for a field that is still null.
    vmstate_unregister(VMSTATE_IF(self), &dbus_vmstate, self);
    g_clear_object(&self->bus);
    g_clear_pointer(&self->dbus_addr, g_free);
    g_clear_pointer(&self->id_list, g_free);
    g_clear_pointer(&self->data, g_free);
}

void dbus_vmstate_class_init(ObjectClass *oc, const void *)
{
    USER_CREATABLE_CLASS(oc)->complete = dbus_vmstate_complete;
    VMSTATE_IF_CLASS(oc)->get_id = dbus_vmstate_get_id;
    object_class_property_add_str(oc, "addr", get_dbus_addr, set_dbus_addr);
    object_class_property_add_str(oc, "id-list", get_id_list, set_id_list);
}

void dbus_vmstate_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {TYPE_VMSTATE_IF}, {}};
    static const TypeInfo info = {
        .name = TYPE_DBUS_VMSTATE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(DBusVMState),
        .instance_finalize = dbus_vmstate_finalize,
        .class_init = dbus_vmstate_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
} // namespace

// The outputs are set only on success, when the caller takes over the buffer and frees it with
// g_free, as dbus_vmstate_pre_save does at the next save.
bool dbus_vmstate_save_peers(const DBusVMStatePeers &peers, const DBusVMStatePeerOps *ops,
                             uint8_t **data, uint32_t *size)
{
    g_autoptr(GOutputStream) m = g_memory_output_stream_new_resizable();
    // The data stream adds the integer writes and puts its bytes straight into m, so the size of m
    // can be checked before closing.
    g_autoptr(GDataOutputStream) s = g_data_output_stream_new(m);
    g_data_output_stream_set_byte_order(s, G_DATA_STREAM_BYTE_ORDER_BIG_ENDIAN);
    g_autoptr(GError) err = nullptr;
    if (!put_uint32(s, uint32_t(peers.size()), &err)) {
        error_report("%s: Failed to write to stream: %s", "dbus_vmstate_pre_save", err->message);
        return false;
    }
    for (const DBusVMStatePeer &p : peers) {
        dbus_save_state_proxy(s, p, ops);
    }
    GMemoryOutputStream *mem = G_MEMORY_OUTPUT_STREAM(m);
    // The section stores the size in 32 bits, so this check has to precede the cast. The largest
    // entry is 4 + 255 + 4 + 1048576 = 1048839 bytes; it takes 4095 of those to go past the limit.
    if (g_memory_output_stream_get_data_size(mem) > UINT32_MAX) {
        error_report("%s: DBus vmstate buffer is too large", "dbus_vmstate_pre_save");
        return false;
    }
    // A memory stream gives up its buffer only once closed. Closing s closes m as well.
    if (!g_output_stream_close(G_OUTPUT_STREAM(s), nullptr, &err)) {
        error_report("%s: Failed to close stream: %s", "dbus_vmstate_pre_save", err->message);
        return false;
    }
    *size = uint32_t(g_memory_output_stream_get_data_size(mem));
    *data = static_cast<uint8_t *>(g_memory_output_stream_steal_data(mem));
    return true;
}

// Peers are found by id, so their order on the bus may differ from the order in the blob. Every
// failure returns at once, which also keeps the shared err null at the start of each read.
int dbus_vmstate_load_peers(const uint8_t *data, uint32_t size, const DBusVMStatePeers &peers,
                            const DBusVMStatePeerOps *ops)
{
    const char *fn = "dbus_vmstate_post_load";
    // The reader never looks past SIZE bytes of DATA: GIO's streams check
    // every read against what the memory stream holds.
    g_autoptr(GInputStream) m = g_memory_input_stream_new_from_data(data, size, nullptr);
    g_autoptr(GDataInputStream) s = g_data_input_stream_new(m);
    g_data_input_stream_set_byte_order(s, G_DATA_STREAM_BYTE_ORDER_BIG_ENDIAN);
    GBufferedInputStream *buffered = G_BUFFERED_INPUT_STREAM(s);
    // The buffer has to hold the largest allowed state in one piece, because the peer is handed a
    // pointer into it and not a copy.
    g_buffered_input_stream_set_buffer_size(buffered, DBUS_VMSTATE_SIZE_LIMIT);
    g_autoptr(GError) err = nullptr;
    // A failed read returns 0, which is also a valid value, so err and not the result tells the
    // two apart.
    auto read_uint32 = [&](uint32_t *v) {
        *v = g_data_input_stream_read_uint32(s, nullptr, &err);
        if (err) {
            error_report("%s: Failed to read from stream: %s", fn, err->message);
            return false;
        }
        return true;
    };
    uint32_t count;
    if (!read_uint32(&count)) {
        return -1;
    }
    // Nothing is allocated from count. If it is higher than the number of entries, the loop ends
    // with a failed read and the load fails.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id_len;
        if (!read_uint32(&id_len)) {
            return -1;
        }
        // Must come before the read into id: the longest id fills id[0] to id[254] and leaves
        // id[255] for the terminator.
        if (id_len > DBUS_VMSTATE_ID_MAX) {
            error_report("%s: Invalid DBus vmstate proxy name %u", fn, id_len);
            return -1;
        }
        char id[DBUS_VMSTATE_ID_MAX + 1];
        gsize got = 0;
        // Reaching the end of the data is not an error for read_all, which then succeeds with
        // fewer bytes; comparing got catches that case.
        if (!g_input_stream_read_all(G_INPUT_STREAM(s), id, id_len, &got, nullptr, &err) ||
            got != id_len) {
            error_report("%s: Short read", fn);
            return -1;
        }
        id[id_len] = 0;
        trace_dbus_vmstate_loading(id);
        const DBusVMStatePeer *peer = find_peer(peers, id);
        // find_peer stops at a NUL, so the four bytes "ab\0c" would match a peer "ab". Their
        // string length of 2 differs from id_len 4, and the entry is refused.
        if (!peer || strlen(id) != id_len) {
            error_report("%s: Failed to find proxy Id '%s'", fn, id);
            return -1;
        }
        uint32_t len;
        if (!read_uint32(&len)) {
            return -1;
        }
        if (len > DBUS_VMSTATE_SIZE_LIMIT) {
            error_report("%s: Invalid vmstate size: %u", fn, len);
            return -1;
        }
        // The fill is capped by the free room in the buffer. With 600 KiB already buffered and a
        // len of 1 MiB, it adds at most 424 KiB, which still brings the whole state in.
        g_buffered_input_stream_fill(buffered, len, nullptr, &err);
        if (err) {
            error_report("%s: Failed to read from stream: %s", fn, err->message);
            return -1;
        }
        size_t avail = g_buffered_input_stream_get_available(buffered);
        // A fill that meets the end of the data sets no error, so a truncated state is noticed
        // only by this comparison.
        if (avail < len) {
            error_report("%s: Not enough data available to load for Id: '%s'. "
                         "Available data size: %zu, Actual vmstate size: %u",
                         fn, id, avail, len);
            return -1;
        }
        const auto *state =
            static_cast<const uint8_t *>(g_buffered_input_stream_peek_buffer(buffered, nullptr));
        // The state is still in the buffer at this point and is consumed by the skip below. The
        // pointer is good only until the next operation on the stream, so load must not keep it.
        if (!ops->load(peer->peer, state, len, &err)) {
            error_report("%s: Failed to Load: %s", "dbus_load_state_proxy", err->message);
            error_report("%s: Failed to restore Id '%s'", fn, id);
            return -1;
        }
        // Moves on to the id length of the next entry. The result is signed, as -1 stands for an
        // error; a short skip leaves err null, hence the fallback text.
        if (g_input_stream_skip(G_INPUT_STREAM(s), len, nullptr, &err) != gssize(len)) {
            error_report("%s: Failed to read from stream: %s", fn,
                         err ? err->message : "Short skip");
            return -1;
        }
    }
    return 0;
}

type_init(dbus_vmstate_register_types)
