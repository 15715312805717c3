// Playback blocks the D-Bus audio back end delivers to a listener against
// the stream's block rate (44100 Hz, 480-frame blocks) over 60 s of
// virtual time, on a private bus.  Goal: a drift of at most one block.
// The virtual clock moves in 10 ms ticks and the main context runs after
// each, so that the listener's replies come back as they would.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <cmath>
#include <vector>

namespace
{

// PCM bytes received in the current iteration. listener_call adds to it from inside pump(), on the
// same thread that resets and reads it, so it needs no lock.
int64_t written_bytes;

// Serves the calls made on the listener object. Write is counted, and other methods just get the
// same empty reply.
void listener_call(GDBusConnection *, const char *, const char *, const char *, const char *method,
                   GVariant *params, GDBusMethodInvocation *invocation, gpointer)
{
    if (!strcmp(method, "Write")) {
        // Argument 1 holds the samples. A byte array serialises without padding, so its size is
        // the PCM byte count: one 480-frame block of stereo S16 adds 1920.
        g_autoptr(GVariant) data = g_variant_get_child_value(params, 1);
        written_bytes += int64_t(g_variant_get_size(data));
    }
    // This also consumes the invocation. Without a reply the caller would keep the call pending
    // until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// On failure the finish call returns null, so the pointer stays null and the check after the wait
// loop reports it.
void conn_ready(GObject *, GAsyncResult *res, gpointer opaque)
{
    *static_cast<GDBusConnection **>(opaque) = g_dbus_connection_new_finish(res, nullptr);
}

void call_ready(GObject *, GAsyncResult *, gpointer opaque)
{
    *static_cast<bool *>(opaque) = true;
}

void pump()
{
    // Returns as soon as nothing is ready. It does not wait for messages still crossing GDBus's
    // worker thread, which is why callers sleep between passes.
    while (g_main_context_iteration(nullptr, false)) {
    }
}

void card_cb(void *, int) {}

void BM_DBusAudioBlockRate(benchmark::State &state)
{
    // Types have to be registered before the class lookup below can find one by name.
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
    ztest_clock_counter = 1000000000;

    GTestDBus *bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    // The message-bus flag makes GDBus say Hello and obtain a unique name, which the registration
    // call below uses as its destination.
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection *server_conn = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus), flags, nullptr, nullptr, nullptr);
    GDBusConnection *client_conn = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus), flags, nullptr, nullptr, nullptr);
    if (!server_conn || !client_conn) {
        state.SkipWithError("no private bus");
        return;
    }
    GDBusObjectManagerServer *server = g_dbus_object_manager_server_new("/org/zuvo/Display1");
    g_dbus_object_manager_server_set_connection(server, server_conn);
    zuvo_dbus_display_in_use = true;
    Visitor *v = zobject_input_visitor_new_str("dbus,id=d", "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    if (!audio_validate_opts(dev, &error_abort)) {
        return;
    }
    AudioBackend *be = audio_be_new(dev, &error_abort);
    if (!audio_be_set_dbus_server(be, server, false, &error_abort)) {
        return;
    }

    // The listener: our end of a socket pair, served on this thread.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    GSocket *sock = g_socket_new_from_fd(sv[0], nullptr);
    GSocketConnection *stream = g_socket_connection_factory_create_connection(sock);
    g_object_unref(sock);
    GDBusConnection *listener = nullptr;
    // Asynchronous because the handshake needs an answer from the other end, whose descriptor is
    // not handed over until the call below. A blocking connect here would never finish.
    g_dbus_connection_new(G_IO_STREAM(stream), nullptr,
                          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
                          conn_ready, &listener);
    GUnixFDList *fds = g_unix_fd_list_new();
    // The list duplicates the descriptor, so ours can be closed right away. h is an index into the
    // list, which is what the message's "h" value carries.
    int h = g_unix_fd_list_append(fds, sv[1], nullptr);
    close(sv[1]);
    bool registered = false;
    // The object being called is served by this thread's main context, so a synchronous call would
    // block the very loop that has to answer it.
    g_dbus_connection_call_with_unix_fd_list(
        client_conn, g_dbus_connection_get_unique_name(server_conn), "/org/zuvo/Display1/Audio",
        "org.zuvo.Display1.Audio", "RegisterOutListener", g_variant_new("(h)", h), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, fds, nullptr, call_ready, &registered);
    g_object_unref(fds);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while ((!listener || !registered) && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, false);
    }
    if (!listener) {
        state.SkipWithError("the listener connection failed");
        return;
    }
    static const GDBusInterfaceVTable vtable = {.method_call = listener_call,
                                                .get_property = nullptr,
                                                .set_property = nullptr,
                                                .padding = {}};
    g_dbus_connection_register_object(listener, "/org/zuvo/Display1/AudioOutListener",
                                      zuvo_dbus_display1_audio_out_listener_interface_info(),
                                      &vtable, nullptr, nullptr, nullptr);
    // Roughly 100 ms of real time for setup messages still in flight, before the stream opens.
    for (int i = 0; i < 100; i++) {
        pump();
        g_usleep(1000);
    }

    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut *sw = audio_be_open_out(be, nullptr, "bench", nullptr, card_cb, &as);
    // 1764 samples are 882 stereo frames, or 20 ms of silence. That is twice what a 10 ms tick
    // plays, so a partly accepted write does not starve the stream.
    std::vector<int16_t> pcm(44100 * 2 / 100 * 2);
    double drift = 0, blocks_per_s = 0;
    for (auto _ : state) {
        written_bytes = 0;
        audio_be_set_active_out(be, sw, true);
        for (int tick = 0; tick < 6000; tick++) {
            // 6000 ticks of 10 ms make the 60 s. Timers run before the write, so they see data
            // from earlier ticks.
            ztest_clock_counter += 10 * SCALE_MS;
            zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
            audio_be_write(be, sw, pcm.data(), pcm.size() * 2);
            // Virtual time stands still here while real time passes, letting the Write calls and
            // their replies cross the socket.
            for (int i = 0; i < 3; i++) {
                pump();
                g_usleep(100);
            }
        }
        // Lets the last Write calls arrive before the voice stops and the bytes are counted.
        for (int i = 0; i < 200; i++) {
            pump();
            g_usleep(1000);
        }
        audio_be_set_active_out(be, sw, false);
        double blocks = double(written_bytes) / (480 * 4);
        blocks_per_s = blocks / 60.0;
        // The stream plays 60 * 44100 / 480 = 5512.5 blocks. Receiving 5512 or 5513 gives a drift
        // of 0.5 and passes, while 5511 gives 1.5 and fails.
        drift = std::fabs(blocks - 60.0 * 44100 / 480);
    }
    state.counters["blocks_per_s"] = blocks_per_s;
    state.counters["stream_blocks_per_s"] = 44100.0 / 480;
    state.counters["drift_blocks"] = drift;
    if (drift > 1.0) {
        state.SkipWithError("delivered blocks drift from the stream's rate by more than one block");
    }
    // The voice belongs to the back end, so it is closed before that reference is dropped.
    audio_be_close_out(be, sw);
    object_unref(OBJECT(be));
    zuvo_dbus_display_in_use = false;
    g_dbus_connection_close_sync(listener, nullptr, nullptr);
    g_object_unref(listener);
    g_object_unref(stream);
    g_object_unref(server);
    g_object_unref(client_conn);
    g_object_unref(server_conn);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}
// One iteration already covers the full 60 s, so the library must not repeat it to fill its
// minimum run time.
BENCHMARK(BM_DBusAudioBlockRate)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
