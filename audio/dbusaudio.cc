// "audio-dbus": the guest's sound for D-Bus listeners.  The back end exports
// "/org/zuvo/Display1/Audio" on the D-Bus display's object manager once the
// display hands its server over; a listener registers by passing one end of
// a connected stream socket, on which we authenticate it (same user only)
// and call its "/org/zuvo/Display1/AudioOutListener" or
// "/org/zuvo/Display1/AudioInListener".  Playback leaves in whole blocks of
// "nsamples" frames paced by the virtual clock; capture asks the listeners
// in turn and takes the first answer.  Everything runs on the main loop.
#include "util/osdep.h"

#include <gio/gunixfdlist.h>

#include "audio/audio_int.h"
#include "trace/trace-audio.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

// Turns the audio core's voice callbacks into method calls on remote listener objects, which are
// kept in one table per direction, keyed by sender name. Class init installs the callbacks,
// realize creates the tables and set_server exports the interface. A registration first reserves a
// table entry, and peer_ready later fills it with a live connection and replays the voices that
// exist by then. After that, voice events go to the entries that have a connection; the calls to
// listeners are asynchronous except the capture Read, which blocks. Realize must come before any
// registration, because registration looks its sender up in those tables.
#define TYPE_AUDIO_DBUS "audio-dbus"

namespace
{
constexpr const char *DBUS_DISPLAY1_AUDIO_PATH = "/org/zuvo/Display1/Audio";
constexpr const char *DBUS_AUDIO_OUT_LISTENER_PATH = "/org/zuvo/Display1/AudioOutListener";
constexpr const char *DBUS_AUDIO_IN_LISTENER_PATH = "/org/zuvo/Display1/AudioInListener";
// Block length in frames when the configuration gives no "nsamples" or gives 0. At 48000 Hz, 480
// frames last 10 ms.
constexpr uint32_t DBUS_AUDIO_NSAMPLES = 480;
// How long a capture listener may take to answer one Read.
constexpr int DBUS_AUDIO_READ_TIMEOUT_MS = 1000;
// Playback blocks a listener may leave unanswered before further ones are
// dropped for it, so that a listener that stops reading its socket cannot
// make our memory grow without bound.
constexpr int DBUS_AUDIO_MAX_PENDING_WRITES = 64;

// The tables stay null until realize has succeeded, and the server, skeleton and interface stay
// null until set_server, so finalize has to cope with either group missing.
struct DBusAudio {
    AudioMixengBackend parent;
    GDBusObjectManagerServer *server = nullptr;
    // When set, callers have no bus name and share the single key "p2p", which allows one listener
    // per direction.
    bool p2p = false;
    GDBusObjectSkeleton *audio = nullptr;
    ZuvoDBusDisplay1Audio *iface = nullptr;
    // Sender name (owned) → DBusAudioListener, or null while its
    // connection is being set up.
    GHashTable *out_listeners = nullptr;
    GHashTable *in_listeners = nullptr;
};

// dbus_audio() and the class callbacks cast between the base object and this struct, which is
// valid only while the base is the first member of a standard-layout type.
static_assert(std::is_standard_layout_v<DBusAudio> && offsetof(DBusAudio, parent) == 0);

// Owns one reference to the connection and one to the proxy; listener_free gives both back. A
// listener lives in exactly one table, so a sender that plays and captures has two of these on two
// sockets.
struct DBusAudioListener {
    GDBusConnection *conn = nullptr;
    GDBusProxy *proxy = nullptr; // the generated out or in listener proxy
    // Handler id of the "closed" signal on conn, needed to disconnect it before the connection is
    // closed from our side.
    gulong closed_id = 0;
};

// The audio core only knows the leading hw member; the rest is reached through dbus_out(). The
// voice keeps its last enabled and volume state so that a listener registering later can be told
// about it.
struct DBusVoiceOut {
    HWVoiceOut hw;
    bool enabled = false;
    RateCtl rate;
    // The block being filled, or null between blocks. The voice owns it until it is full; then
    // ownership passes to the GVariant that is sent.
    uint8_t *buf = nullptr;
    size_t buf_pos = 0;
    size_t buf_size = 0;
    // False until the first volume callback. While it is false the volume field holds nothing
    // worth sending, and a new listener gets no SetVolume call.
    bool has_volume = false;
    Volume volume;
};

struct DBusVoiceIn {
    HWVoiceIn hw;
    bool enabled = false;
    RateCtl rate;
    bool has_volume = false;
    Volume volume;
};

static_assert(std::is_standard_layout_v<DBusVoiceOut> && offsetof(DBusVoiceOut, hw) == 0);
static_assert(std::is_standard_layout_v<DBusVoiceIn> && offsetof(DBusVoiceIn, hw) == 0);

// Set in class init, so that realize can chain up to the implementation it overrides.
AudioBackendClass *parent_class;
// Key for the count of unanswered Write calls attached to each out proxy. The count sits on the
// proxy and not in DBusAudioListener because a reply may arrive after the listener was freed,
// while the pending call still keeps the proxy alive.
GQuark pending_writes_quark;

DBusAudio *dbus_audio(AudioMixengBackend *s)
{
    return reinterpret_cast<DBusAudio *>(s);
}

DBusVoiceOut *dbus_out(HWVoiceOut *hw)
{
    return reinterpret_cast<DBusVoiceOut *>(hw);
}

DBusVoiceIn *dbus_in(HWVoiceIn *hw)
{
    return reinterpret_cast<DBusVoiceIn *>(hw);
}

// The voice's address serves as its id on the wire. It is unique among live voices and stable from
// Init to Fini, but an address may be reused afterwards, so an id means nothing once Fini was
// sent.
uint64_t voice_id(const void *hw)
{
    return reinterpret_cast<uintptr_t>(hw);
}

// Value destructor of the listener tables. It also runs for null values: a reservation that is
// removed, and one that is replaced when peer_ready inserts the real listener under the same key.
void listener_free(gpointer p)
{
    auto *l = static_cast<DBusAudioListener *>(p);
    if (!l) {
        return;
    }
    // Disconnecting comes first, so that the close below cannot call listener_closed for an entry
    // that is already going away. It also releases the handler's ClosedData.
    g_signal_handler_disconnect(l->conn, l->closed_id);
    g_dbus_connection_close(l->conn, nullptr, nullptr, nullptr);
    g_object_unref(l->proxy);
    g_object_unref(l->conn);
    delete l;
}

GHashTable *listener_table_new()
{
    // The table owns its keys and values, so callers insert a g_strdup of the name and never free
    // what they inserted.
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, listener_free);
}

// ---- Calls to the listeners ----

struct PcmFormat {
    guchar bits;
    bool is_signed;
    bool is_float;
};

// Splits a sample format into the three fields Init carries. F32 is reported as signed and float;
// a format outside the list aborts.
PcmFormat pcm_format(const audio_pcm_info *info)
{
    switch (info->af) {
    case AUDIO_FORMAT_U8:
        return {8, false, false};
    case AUDIO_FORMAT_S8:
        return {8, true, false};
    case AUDIO_FORMAT_U16:
        return {16, false, false};
    case AUDIO_FORMAT_S16:
        return {16, true, false};
    case AUDIO_FORMAT_U32:
        return {32, false, false};
    case AUDIO_FORMAT_S32:
        return {32, true, false};
    case AUDIO_FORMAT_F32:
        return {32, true, true};
    default:
        g_assert_not_reached();
    }
}

// Derives the absolute byte order from "swapped relative to the host". On a little-endian host
// swap 1 gives true == true, so big endian, and swap 0 gives false == true, so little. On a
// big-endian host swap 0 gives false == false, so big endian.
bool info_big_endian(const audio_pcm_info *info)
{
    return (info->swap_endianness != 0) == (G_BYTE_ORDER == G_LITTLE_ENDIAN);
}

// Announces a voice and its format. The null callback means nobody waits for the reply, so a
// listener that rejects Init is not noticed here and still gets the later calls.
void out_listener_init(ZuvoDBusDisplay1AudioOutListener *l, HWVoiceOut *hw)
{
    PcmFormat f = pcm_format(&hw->info);
    zuvo_dbus_display1_audio_out_listener_call_init(
        l, voice_id(hw), f.bits, f.is_signed, f.is_float, guint(hw->info.freq),
        guchar(hw->info.nchannels), guint(hw->info.bytes_per_frame),
        guint(hw->info.bytes_per_second), info_big_endian(&hw->info), nullptr, nullptr, nullptr);
}

void in_listener_init(ZuvoDBusDisplay1AudioInListener *l, HWVoiceIn *hw)
{
    PcmFormat f = pcm_format(&hw->info);
    zuvo_dbus_display1_audio_in_listener_call_init(
        l, voice_id(hw), f.bits, f.is_signed, f.is_float, guint(hw->info.freq),
        guchar(hw->info.nchannels), guint(hw->info.bytes_per_frame),
        guint(hw->info.bytes_per_second), info_big_endian(&hw->info), nullptr, nullptr, nullptr);
}

// Packs one byte per channel, so a stereo voice yields two bytes. The result is a floating variant
// that the call it is passed to consumes; build a new one for each call.
GVariant *volume_variant(const Volume *vol)
{
    assert(vol->channels >= 0 && vol->channels <= int(G_N_ELEMENTS(vol->vol)));
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, vol->vol, gsize(vol->channels), 1);
}

// Calls FN on every listener of TABLE whose connection is set up.
template <typename F> void for_each_listener(GHashTable *table, F fn)
{
    // FN must not add or remove entries of the table, since that would invalidate the iterator.
    // The callers in this file only start asynchronous calls from it.
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        if (value) {
            fn(static_cast<DBusAudioListener *>(value));
        }
    }
}

// A proxy that was never written to has no such data, which reads as null and so as 0.
int pending_writes(GDBusProxy *proxy)
{
    return GPOINTER_TO_INT(g_object_get_qdata(G_OBJECT(proxy), pending_writes_quark));
}

void write_done(GObject *source, GAsyncResult *res, gpointer)
{
    // The reply itself is not examined: a listener that fails a Write only
    // misses that block.
    g_autoptr(GVariant) ret = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
    // Runs for failed and timed-out calls as well as for answered ones, so each increment made
    // before a Write is matched by one decrement.
    g_object_set_qdata(source, pending_writes_quark,
                       GINT_TO_POINTER(pending_writes(G_DBUS_PROXY(source)) - 1));
}

// ---- Playback ----

void *dbus_get_buffer_out(HWVoiceOut *hw, size_t *size)
{
    DBusVoiceOut *vo = dbus_out(hw);
    // A new block is allocated on the first request after the previous one was sent. With 480
    // frames of 4 bytes, buf_size is 1920.
    if (!vo->buf) {
        vo->buf_size = hw->samples * size_t(hw->info.bytes_per_frame);
        vo->buf = static_cast<uint8_t *>(g_malloc(vo->buf_size));
        vo->buf_pos = 0;
    }
    *size = MIN(vo->buf_size - vo->buf_pos, *size);
    *size = audio_rate_get_bytes(&vo->rate, &hw->info, *size);
    // The size was cut to the room left in the block before the rate control saw it, so the caller
    // may get less than it asked for, even 0. The pointer continues where the last put ended; it
    // does not restart the block.
    return vo->buf + vo->buf_pos;
}

// Takes note of SIZE bytes written at the pointer dbus_get_buffer_out returned; the pointer
// argument is ignored because the position is already known. In a 1920-byte block, a put of 1000
// only moves buf_pos, and a following put of 920 fills the block and sends it.
size_t dbus_put_buffer_out(HWVoiceOut *hw, void *, size_t size)
{
    DBusVoiceOut *vo = dbus_out(hw);
    DBusAudio *da = dbus_audio(hw->s);
    assert(vo->buf && vo->buf_pos + size <= vo->buf_size);
    vo->buf_pos += size;
    if (vo->buf_pos < vo->buf_size) {
        return size;
    }
    // The block goes whole to every listener; the variant owns the buffer.
    GVariant *data = g_variant_ref_sink(g_variant_new_from_data(
        G_VARIANT_TYPE("ay"), vo->buf, vo->buf_size, true, g_free, vo->buf));
    // The variant frees this memory with g_free, so the voice must forget it here. The next get
    // then allocates a fresh block and does not overwrite data that is still queued.
    vo->buf = nullptr;
    vo->buf_pos = 0;
    // DATA was sunk above, so each message takes its own reference to the same bytes and nothing
    // is copied per listener. A floating variant would be used up by the first call. With no
    // listeners the unref below frees the block at once.
    for_each_listener(da->out_listeners, [&](DBusAudioListener *l) {
        int pending = pending_writes(l->proxy);
        // The limit applies per listener: a slow one loses this block while the others still get
        // it. At 480 frames and 48000 Hz, 64 unanswered blocks are 640 ms of sound.
        if (pending >= DBUS_AUDIO_MAX_PENDING_WRITES) {
            trace_dbus_audio_write_dropped(voice_id(hw), pending);
            return;
        }
        g_object_set_qdata(G_OBJECT(l->proxy), pending_writes_quark, GINT_TO_POINTER(pending + 1));
        g_dbus_proxy_call(l->proxy, "Write", g_variant_new("(t@ay)", voice_id(hw), data),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, write_done, nullptr);
    });
    g_variant_unref(data);
    return size;
}

int dbus_init_out(HWVoiceOut *hw, audsettings *as)
{
    DBusAudio *da = dbus_audio(hw->s);
    audio_pcm_init_info(&hw->info, as);
    uint32_t n = hw->s->dev->u.dbus.has_nsamples ? hw->s->dev->u.dbus.nsamples : 0;
    // An explicit 0 counts as unset. set_server applies the same rule to the published "nsamples"
    // property, so keep the two in step or listeners will see blocks of another length than
    // announced.
    hw->samples = n ? n : DBUS_AUDIO_NSAMPLES;
    audio_rate_start(&dbus_out(hw)->rate);
    for_each_listener(da->out_listeners, [&](DBusAudioListener *l) {
        out_listener_init(reinterpret_cast<ZuvoDBusDisplay1AudioOutListener *>(l->proxy), hw);
    });
    return 0;
}

void dbus_fini_out(HWVoiceOut *hw)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceOut *vo = dbus_out(hw);
    // Fini ends the use of the id, so it has to be sent while the voice still exists.
    for_each_listener(da->out_listeners, [&](DBusAudioListener *l) {
        zuvo_dbus_display1_audio_out_listener_call_fini(
            reinterpret_cast<ZuvoDBusDisplay1AudioOutListener *>(l->proxy), voice_id(hw), nullptr,
            nullptr, nullptr);
    });
    // Drops a partly filled block; those frames are never sent. The pointer is null if the last
    // block was just handed over.
    g_clear_pointer(&vo->buf, g_free);
}

// Records the state for listeners that come later, then tells the present ones. The rate control
// is restarted on enabling, so that pacing starts from now and not from when the voice was
// created.
void dbus_enable_out(HWVoiceOut *hw, bool enable)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceOut *vo = dbus_out(hw);
    vo->enabled = enable;
    if (enable) {
        audio_rate_start(&vo->rate);
    }
    for_each_listener(da->out_listeners, [&](DBusAudioListener *l) {
        zuvo_dbus_display1_audio_out_listener_call_set_enabled(
            reinterpret_cast<ZuvoDBusDisplay1AudioOutListener *>(l->proxy), voice_id(hw), enable,
            nullptr, nullptr, nullptr);
    });
}

void out_listener_set_volume(ZuvoDBusDisplay1AudioOutListener *l, HWVoiceOut *hw, const Volume *vol)
{
    zuvo_dbus_display1_audio_out_listener_call_set_volume(
        l, voice_id(hw), vol->mute, volume_variant(vol), nullptr, nullptr, nullptr);
}

void in_listener_set_volume(ZuvoDBusDisplay1AudioInListener *l, HWVoiceIn *hw, const Volume *vol)
{
    zuvo_dbus_display1_audio_in_listener_call_set_volume(
        l, voice_id(hw), vol->mute, volume_variant(vol), nullptr, nullptr, nullptr);
}

// The volume is copied into the voice because peer_ready may need it long after this call.
void dbus_volume_out(HWVoiceOut *hw, Volume *vol)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceOut *vo = dbus_out(hw);
    vo->has_volume = true;
    vo->volume = *vol;
    for_each_listener(da->out_listeners, [&](DBusAudioListener *l) {
        out_listener_set_volume(reinterpret_cast<ZuvoDBusDisplay1AudioOutListener *>(l->proxy), hw,
                                vol);
    });
}

// ---- Capture ----

int dbus_init_in(HWVoiceIn *hw, audsettings *as)
{
    DBusAudio *da = dbus_audio(hw->s);
    audio_pcm_init_info(&hw->info, as);
    uint32_t n = hw->s->dev->u.dbus.has_nsamples ? hw->s->dev->u.dbus.nsamples : 0;
    hw->samples = n ? n : DBUS_AUDIO_NSAMPLES;
    // Capture has no block buffer of its own: the rate control only limits how many bytes each
    // dbus_read may ask for.
    audio_rate_start(&dbus_in(hw)->rate);
    for_each_listener(da->in_listeners, [&](DBusAudioListener *l) {
        in_listener_init(reinterpret_cast<ZuvoDBusDisplay1AudioInListener *>(l->proxy), hw);
    });
    return 0;
}

void dbus_fini_in(HWVoiceIn *hw)
{
    DBusAudio *da = dbus_audio(hw->s);
    for_each_listener(da->in_listeners, [&](DBusAudioListener *l) {
        zuvo_dbus_display1_audio_in_listener_call_fini(
            reinterpret_cast<ZuvoDBusDisplay1AudioInListener *>(l->proxy), voice_id(hw), nullptr,
            nullptr, nullptr);
    });
}

void dbus_enable_in(HWVoiceIn *hw, bool enable)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceIn *vo = dbus_in(hw);
    vo->enabled = enable;
    if (enable) {
        audio_rate_start(&vo->rate);
    }
    for_each_listener(da->in_listeners, [&](DBusAudioListener *l) {
        zuvo_dbus_display1_audio_in_listener_call_set_enabled(
            reinterpret_cast<ZuvoDBusDisplay1AudioInListener *>(l->proxy), voice_id(hw), enable,
            nullptr, nullptr, nullptr);
    });
}

void dbus_volume_in(HWVoiceIn *hw, Volume *vol)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceIn *vo = dbus_in(hw);
    vo->has_volume = true;
    vo->volume = *vol;
    for_each_listener(da->in_listeners, [&](DBusAudioListener *l) {
        in_listener_set_volume(reinterpret_cast<ZuvoDBusDisplay1AudioInListener *>(l->proxy), hw,
                               vol);
    });
}

// Asks the capture listeners in turn for SIZE bytes (what the virtual
// clock allows) and takes the first answer.  When none answers in time the
// span is the format's silence: the guest never reads memory nobody wrote.
size_t dbus_read(HWVoiceIn *hw, void *buf, size_t size)
{
    DBusAudio *da = dbus_audio(hw->s);
    DBusVoiceIn *vo = dbus_in(hw);
    size = audio_rate_get_bytes(&vo->rate, &hw->info, size);
    // The clock allows nothing yet, so no listener is bothered with an empty, blocking request.
    if (!size) {
        return 0;
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, da->in_listeners);
    // The order is that of the hash table, not that of registration. Each listener that stays
    // silent holds up the main loop for the full timeout before the next is asked, so three silent
    // ones cost up to 3 seconds per read.
    while (g_hash_table_iter_next(&it, &key, &value)) {
        if (!value) {
            continue;
        }
        auto *l = static_cast<DBusAudioListener *>(value);
        g_autoptr(GError) err = nullptr;
        g_autoptr(GVariant) ret = g_dbus_proxy_call_sync(
            l->proxy, "Read", g_variant_new("(tt)", voice_id(hw), guint64(size)),
            G_DBUS_CALL_FLAGS_NONE, DBUS_AUDIO_READ_TIMEOUT_MS, nullptr, &err);
        // A timeout or an error only moves on to the next listener; the failing one stays
        // registered and is asked again on the next read.
        if (!ret) {
            trace_dbus_audio_read_failed(static_cast<const char *>(key), err->message);
            continue;
        }
        g_autoptr(GVariant) data = g_variant_get_child_value(ret, 0);
        // N is chosen by the listener and must be checked against SIZE before the copy, since BUF
        // has room only for what was asked.
        gsize n;
        const void *bytes = g_variant_get_fixed_array(data, &n, 1);
        if (n > size) {
            warn_report_once("dbus audio: a capture listener answered more than asked for "
                             "(n <= size does not hold); the rest is dropped");
            n = size;
        }
        // Keeps whole frames only, so that channels cannot slip. With 4-byte frames an answer of
        // 1001 bytes becomes 1000, and one of 3 bytes becomes 0. A short or empty answer still
        // counts as the answer, and no other listener is asked.
        n -= n % size_t(hw->info.bytes_per_frame);
        memcpy(buf, bytes, n);
        return n;
    }
    audio_pcm_info_clear_buf(&hw->info, buf, int(size / size_t(hw->info.bytes_per_frame)));
    return size;
}

// ---- Registration ----

struct PendingRegistration {
    DBusAudio *da = nullptr; // referenced
    bool out = false;
    char *sender = nullptr;
};

// May drop the last reference to the back end, so callers must not touch da or its tables
// afterwards.
void pending_registration_free(PendingRegistration *pr)
{
    object_unref(OBJECT(pr->da));
    g_free(pr->sender);
    delete pr;
}

GHashTable *listeners_of(DBusAudio *da, bool out)
{
    return out ? da->out_listeners : da->in_listeners;
}

// Unlike PendingRegistration this holds no reference on da. It needs none: finalize releases the
// tables, which disconnects each handler before da is gone.
struct ClosedData {
    DBusAudio *da;
    bool out;
    char *sender;
};

// The peer hung up or the stream broke. Removing the entry frees the name, so the same sender can
// register again.
void listener_closed(GDBusConnection *, gboolean, GError *, gpointer opaque)
{
    auto *cd = static_cast<ClosedData *>(opaque);
    trace_dbus_audio_listener_closed(cd->sender, cd->out);
    // Frees the listener, which disconnects this handler (and CD with it).
    g_hash_table_remove(listeners_of(cd->da, cd->out), cd->sender);
}

void closed_data_free(gpointer opaque, GClosure *)
{
    auto *cd = static_cast<ClosedData *>(opaque);
    g_free(cd->sender);
    delete cd;
}

// Second half of a registration. It takes over PR and the connection reference, and on every
// failure path it removes the reservation if that is still there, since a leftover null entry
// would refuse this sender for good.
void peer_ready(GDBusConnection *conn, GError *err, gpointer opaque)
{
    auto *pr = static_cast<PendingRegistration *>(opaque);
    DBusAudio *da = pr->da;
    GHashTable *table = listeners_of(da, pr->out);
    // The back end may have let its listeners go meanwhile.
    bool still_wanted = table && g_hash_table_contains(table, pr->sender);
    if (!conn) {
        // The caller already got a successful reply, so a failure from here on can only be
        // reported locally.
        error_report("Failed to setup peer connection: %s", err->message);
        if (still_wanted) {
            g_hash_table_remove(table, pr->sender);
        }
        pending_registration_free(pr);
        return;
    }
    if (!still_wanted) {
        g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        g_object_unref(conn);
        pending_registration_free(pr);
        return;
    }
    // Messages on the connection are held back until this call, so it has to come before the proxy
    // is put to use.
    g_dbus_connection_start_message_processing(conn);
    g_autoptr(GError) perr = nullptr;
    // Our calls only need the proxy's name and path: its properties are not
    // loaded, so a listener cannot stall us here.
    auto flags = GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                                 G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                 G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
    GDBusProxy *proxy =
        pr->out ? G_DBUS_PROXY(zuvo_dbus_display1_audio_out_listener_proxy_new_sync(
                      conn, flags, nullptr, DBUS_AUDIO_OUT_LISTENER_PATH, nullptr, &perr))
                : G_DBUS_PROXY(zuvo_dbus_display1_audio_in_listener_proxy_new_sync(
                      conn, flags, nullptr, DBUS_AUDIO_IN_LISTENER_PATH, nullptr, &perr));
    if (!proxy) {
        error_report("Failed to setup proxy: %s", perr->message);
        g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
        g_object_unref(conn);
        g_hash_table_remove(table, pr->sender);
        pending_registration_free(pr);
        return;
    }
    auto *l = new DBusAudioListener{.conn = conn, .proxy = proxy};
    auto *cd = new ClosedData{.da = da, .out = pr->out, .sender = g_strdup(pr->sender)};
    l->closed_id = g_signal_connect_data(conn, "closed", G_CALLBACK(listener_closed), cd,
                                         closed_data_free, GConnectFlags(0));
    // Replaces the null reservation. The key already exists, so the table frees the new copy of
    // the name and passes the old null value to listener_free.
    g_hash_table_insert(table, g_strdup(pr->sender), l);
    trace_dbus_audio_listener_registered(pr->sender, pr->out);

    // The voices that exist already.
    AudioMixengBackend *s = &da->parent;
    // Brings the newcomer up to date in the order a voice would have produced: Init first, because
    // it introduces the id the other calls refer to, then the enabled state, then the volume if
    // one was ever set.
    if (pr->out) {
        auto *ol = reinterpret_cast<ZuvoDBusDisplay1AudioOutListener *>(proxy);
        HWVoiceOut *hw;
        ZLIST_FOREACH(hw, &s->hw_head_out, entries)
        {
            DBusVoiceOut *vo = dbus_out(hw);
            out_listener_init(ol, hw);
            zuvo_dbus_display1_audio_out_listener_call_set_enabled(ol, voice_id(hw), vo->enabled,
                                                                   nullptr, nullptr, nullptr);
            if (vo->has_volume) {
                out_listener_set_volume(ol, hw, &vo->volume);
            }
        }
    } else {
        auto *il = reinterpret_cast<ZuvoDBusDisplay1AudioInListener *>(proxy);
        HWVoiceIn *hw;
        ZLIST_FOREACH(hw, &s->hw_head_in, entries)
        {
            DBusVoiceIn *vo = dbus_in(hw);
            in_listener_init(il, hw);
            zuvo_dbus_display1_audio_in_listener_call_set_enabled(il, voice_id(hw), vo->enabled,
                                                                  nullptr, nullptr, nullptr);
            if (vo->has_volume) {
                in_listener_set_volume(il, hw, &vo->volume);
            }
        }
    }
    pending_registration_free(pr);
}

// Registers a listener of one direction; the invocation is answered here
// in every case.
void register_listener(DBusAudio *da, bool out, GDBusMethodInvocation *invocation,
                       GUnixFDList *fd_list, GVariant *arg_listener)
{
    // A peer-to-peer connection has no sender names: its one peer is "p2p".
    const char *sender = da->p2p ? nullptr : g_dbus_method_invocation_get_sender(invocation);
    if (!sender) {
        sender = "p2p";
    }
    GHashTable *table = listeners_of(da, out);
    // Matches reservations as well as live listeners, because it tests for the key and not the
    // value. The check is per direction, so one sender may hold an out and an in listener
    // together.
    if (g_hash_table_contains(table, sender)) {
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_INVALID,
                                              "`%s` is already registered!", sender);
        return;
    }
    g_autoptr(GError) err = nullptr;
    // The argument is only an index into the message's descriptor list. A missing list and a bad
    // index both end up as -1, and since ERR may be unset in that case, the reply below does not
    // use it.
    int fd = fd_list ? g_unix_fd_list_get(fd_list, g_variant_get_handle(arg_listener), &err) : -1;
    if (fd < 0) {
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_FAILED,
                                              "Failed to get socket infos");
        return;
    }
    g_autoptr(GSocket) socket = dbus_display_stream_socket(fd, &err);
    if (!socket) {
        g_dbus_method_invocation_return_error(invocation, DBUS_DISPLAY_ERROR,
                                              DBUS_DISPLAY_ERROR_FAILED,
                                              "Couldn't make a socket: %s", err->message);
        return;
    }
    // Success is answered before the connection is set up: it means that the socket was accepted,
    // not that the listener is live.
    if (out) {
        zuvo_dbus_display1_audio_complete_register_out_listener(da->iface, invocation, nullptr);
    } else {
        zuvo_dbus_display1_audio_complete_register_in_listener(da->iface, invocation, nullptr);
    }
    // Reserved while the connection is set up, so that a second
    // registration of the same sender is refused meanwhile too.
    g_hash_table_insert(table, g_strdup(sender), nullptr);
    // Released by pending_registration_free, which peer_ready calls on each of its paths.
    object_ref(OBJECT(da));
    auto *pr = new PendingRegistration{.da = da, .out = out, .sender = g_strdup(sender)};
    dbus_display_peer_connect(socket, nullptr, peer_ready, pr);
}

gboolean dbus_register_out_listener(DBusAudio *da, GDBusMethodInvocation *invocation,
                                    GUnixFDList *fd_list, GVariant *arg_listener,
                                    ZuvoDBusDisplay1Audio *)
{
    register_listener(da, true, invocation, fd_list, arg_listener);
    // True tells GDBus that the invocation was dealt with, which holds for refusals too, since
    // register_listener has replied to them itself.
    return true;
}

gboolean dbus_register_in_listener(DBusAudio *da, GDBusMethodInvocation *invocation,
                                   GUnixFDList *fd_list, GVariant *arg_listener,
                                   ZuvoDBusDisplay1Audio *)
{
    register_listener(da, false, invocation, fd_list, arg_listener);
    return true;
}

bool dbus_audio_set_server(AudioBackend *be, GDBusObjectManagerServer *server, bool p2p, Error **)
{
    DBusAudio *da = reinterpret_cast<DBusAudio *>(be);
    // The server can be handed over only once; a second call would overwrite the references held
    // here.
    assert(!da->server);
    da->server = G_DBUS_OBJECT_MANAGER_SERVER(g_object_ref(server));
    da->p2p = p2p;
    da->audio = g_dbus_object_skeleton_new(DBUS_DISPLAY1_AUDIO_PATH);
    da->iface = zuvo_dbus_display1_audio_skeleton_new();
    Audiodev *dev = da->parent.dev;
    uint32_t n = dev->u.dbus.has_nsamples ? dev->u.dbus.nsamples : 0;
    g_object_set(da->iface, "nsamples", n ? n : DBUS_AUDIO_NSAMPLES, nullptr);
    // The swapped connection passes da as the first handler argument and the interface as the
    // last, which is why the handlers are declared in that order.
    g_signal_connect_swapped(da->iface, "handle-register-in-listener",
                             G_CALLBACK(dbus_register_in_listener), da);
    g_signal_connect_swapped(da->iface, "handle-register-out-listener",
                             G_CALLBACK(dbus_register_out_listener), da);
    g_dbus_object_skeleton_add_interface(da->audio, G_DBUS_INTERFACE_SKELETON(da->iface));
    // Export comes last, so that the object becomes visible only with its property set and both
    // handlers connected.
    g_dbus_object_manager_server_export(da->server, da->audio);
    return true;
}

bool dbus_audio_realize(AudioBackend *be, Audiodev *dev, Error **errp)
{
    if (!zuvo_dbus_display_in_use) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "D-Bus display is not in use");
        // The parent's realize, which is handed DEV on the other path, is not reached here, so DEV
        // has to be freed on this one.
        zapi_free_Audiodev(dev);
        return false;
    }
    if (!parent_class->realize(be, dev, errp)) {
        return false;
    }
    DBusAudio *da = reinterpret_cast<DBusAudio *>(be);
    // Created only after the parent has succeeded; if realize fails, both tables stay null.
    da->out_listeners = listener_table_new();
    da->in_listeners = listener_table_new();
    return true;
}

void dbus_audio_finalize(Object *obj)
{
    DBusAudio *da = reinterpret_cast<DBusAudio *>(obj);
    // Unexporting goes first, so that no new registration can reach tables that are about to be
    // freed. Releasing the tables closes the listener connections, and the server reference is
    // dropped last because unexporting needs it.
    if (da->server) {
        g_dbus_object_manager_server_unexport(da->server, DBUS_DISPLAY1_AUDIO_PATH);
    }
    g_clear_object(&da->audio);
    g_clear_object(&da->iface);
    g_clear_pointer(&da->in_listeners, g_hash_table_unref);
    g_clear_pointer(&da->out_listeners, g_hash_table_unref);
    g_clear_object(&da->server);
}

void audio_dbus_class_init(ObjectClass *oc, const void *)
{
    AudioBackendClass *b = OBJECT_CLASS_CHECK(AudioBackendClass, oc, TYPE_AUDIO_BACKEND);
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    parent_class =
        OBJECT_CLASS_CHECK(AudioBackendClass, object_class_get_parent(oc), TYPE_AUDIO_BACKEND);
    pending_writes_quark = g_quark_from_static_string("zuvo-dbus-audio-pending-writes");
    b->realize = dbus_audio_realize;
    b->set_dbus_server = dbus_audio_set_server;
    k->max_voices_out = INT_MAX;
    k->max_voices_in = INT_MAX;
    // Voices must be allocated at these sizes and not at that of the plain base types, because
    // dbus_out() and dbus_in() cast the core's pointers to the larger structs.
    k->voice_size_out = sizeof(DBusVoiceOut);
    k->voice_size_in = sizeof(DBusVoiceIn);
    k->init_out = dbus_init_out;
    k->fini_out = dbus_fini_out;
    // Playback uses the generic write on top of the get and put pair below, while capture has its
    // own read, because a capture voice keeps no buffer here.
    k->write = audio_generic_write;
    k->get_buffer_out = dbus_get_buffer_out;
    k->put_buffer_out = dbus_put_buffer_out;
    k->enable_out = dbus_enable_out;
    k->volume_out = dbus_volume_out;
    k->init_in = dbus_init_in;
    k->fini_in = dbus_fini_in;
    k->read = dbus_read;
    k->run_buffer_in = audio_generic_run_buffer_in;
    k->enable_in = dbus_enable_in;
    k->volume_in = dbus_volume_in;
}

void audio_dbus_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_DBUS,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .instance_size = sizeof(DBusAudio),
        .instance_finalize = dbus_audio_finalize,
        .class_init = audio_dbus_class_init,
    };
    type_register_static(&info);
}
} // namespace

type_init(audio_dbus_register_types)
