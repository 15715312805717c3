// Frames of the D-Bus display reaching a viewer through the shared map
// against through Scanout/Update, in the same run: two 1024x768 consoles,
// one watched by a viewer on the byte-array path and one by a viewer on
// the map, each on its own thread as a viewer process would be.  Each
// iteration changes every pixel of both surfaces and times, per path, a
// full-screen update from the console until the viewer has taken the call
// that brings the frame (its pixels, or the rectangle of its map); then a
// 64x64 damaged rectangle the same way.  Afterwards both viewers rebuild a
// frame and must hold every pixel of their surface.  Counters:
// the median times, the bytes each path put on the bus per frame (counted in a
// separate untimed pass), and the full-screen speed-up (goal: at least 3).
#include <benchmark/benchmark.h>

#include "util/osdep.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "dbus-listener-peer.h"
#include "fake-display.h"
#include "test-devtypes.h"
#include "system/runstate.h"
#include "ui/dbus.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace
{
constexpr int WIDTH = 1024, HEIGHT = 768;

void pump()
{
    while (g_main_context_iteration(nullptr, false)) {
    }
}

template <typename F> bool pump_until(F done, int seconds = 10)
{
    gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) {
            return false;
        }
        pump();
    }
    return true;
}

// Bytes of the display messages written on a connection, while counting.
struct BusBytes {
    std::atomic<bool> counting{false};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> messages{0};
};

GDBusMessage *count_bytes(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                          gpointer opaque)
{
    auto *b = static_cast<BusBytes *>(opaque);
    if (!incoming && b->counting) {
        gsize size = 0;
        g_autofree guchar *blob = g_dbus_message_to_blob(
            message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
        b->bytes += int64_t(size);
        b->messages++;
    }
    return message;
}

// One console with its viewer.
struct Path {
    FakeGraphic fg;
    DBusListenerPeer peer;
    DBusDisplayListener *listener = nullptr;
    BusBytes bus;
    uint8_t fill = 0;

    explicit Path(DBusListenerPeer::Map map) : peer(map) {}

    bool attach(DBusDisplayConsole *ddc)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return false;
        }
        peer.start(sv[1]);
        GSocket *sock = dbus_display_stream_socket(sv[0], nullptr);
        GDBusConnection *conn = nullptr;
        bool done = false;
        struct Ctx {
            GDBusConnection **conn;
            bool *done;
        } ctx = {&conn, &done};
        dbus_display_peer_connect(
            sock, nullptr,
            [](GDBusConnection *c, GError *, gpointer opaque) {
                auto *x = static_cast<Ctx *>(opaque);
                *x->conn = c;
                *x->done = true;
            },
            &ctx);
        g_object_unref(sock);
        if (!pump_until([&] { return done; }) || !conn) {
            return false;
        }
        g_dbus_connection_add_filter(conn, count_bytes, &bus, nullptr);
        g_dbus_connection_start_message_processing(conn);
        bool ready = false;
        struct Ready {
            DBusDisplayListener **l;
            bool *ready;
        } r = {&listener, &ready};
        dbus_display_listener_new(
            nullptr, conn, ddc,
            [](DBusDisplayListener *l, gpointer opaque) {
                auto *x = static_cast<Ready *>(opaque);
                *x->l = l;
                *x->ready = true;
            },
            &r);
        return pump_until([&] { return ready; }) && listener &&
               pump_until([&] { return peer.messages >= 1; });
    }

    // Changes every pixel of the rectangle, damages it and waits until the
    // viewer has handled the frame; the seconds it took.
    double frame(int x, int y, int w, int h)
    {
        DisplaySurface *ds = zuvo_console_surface(fg.con);
        size_t stride = size_t(surface_stride(ds));
        fill++;
        for (int row = y; row < y + h; row++) {
            memset(static_cast<uint8_t *>(surface_data(ds)) + row * stride + size_t(x) * 4, fill,
                   size_t(w) * 4);
        }
        int seen = peer.messages;
        auto t0 = std::chrono::steady_clock::now();
        zuvo_console_update(fg.con, x, y, w, h);
        while (peer.messages == seen) {
            pump();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    bool frame_matches()
    {
        DisplaySurface *ds = zuvo_console_surface(fg.con);
        std::vector<uint8_t> f = peer.frame_copy();
        return f.size() == size_t(surface_stride(ds)) * surface_height(ds) &&
               memcmp(f.data(), surface_data(ds), f.size()) == 0;
    }

    // Bytes on the bus per frame of the rectangle, over N frames.
    double bytes_per_frame(int x, int y, int w, int h, int n)
    {
        bus.bytes = 0;
        bus.counting = true;
        for (int i = 0; i < n; i++) {
            frame(x, y, w, h);
        }
        bus.counting = false;
        return double(bus.bytes) / n;
    }
};

void BM_DBusSharedMapFrames(benchmark::State &state)
{
    module_call_init(MODULE_INIT_ZOM);
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    test_devtypes_machine();
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    Path plain(DBusListenerPeer::NO_MAP), mapped(DBusListenerPeer::MAP);
    fake_graphic_attach(&plain.fg, nullptr, 0);
    fake_graphic_attach(&mapped.fg, nullptr, 1);
    for (Path *p : {&plain, &mapped}) {
        fake_graphic_show_pattern(&p->fg, WIDTH, HEIGHT, PIXMAN_x8r8g8b8, WIDTH * 4, false);
    }
    auto *dd =
        DBUS_DISPLAY(object_new_with_props(TYPE_DBUS_DISPLAY, object_get_objects_root(),
                                           "dbus-display", &error_abort, "p2p", "yes", nullptr));
    if (dd->consoles->len != 2 ||
        !plain.attach(static_cast<DBusDisplayConsole *>(g_ptr_array_index(dd->consoles, 0))) ||
        !mapped.attach(static_cast<DBusDisplayConsole *>(g_ptr_array_index(dd->consoles, 1)))) {
        state.SkipWithError("the viewers could not be attached");
        return;
    }
    // Warm both: the map viewer has its map, the plain one a full frame.
    plain.frame(0, 0, WIDTH, HEIGHT);
    mapped.frame(0, 0, WIDTH, HEIGHT);

    // The viewers show what they received as it is: the pixels in the
    // message, or their map.  Medians: a host busy with other work
    // stretches single frames.
    plain.peer.keep_frame = mapped.peer.keep_frame = false;
    std::vector<double> times[4];
    for (auto _ : state) {
        times[0].push_back(plain.frame(0, 0, WIDTH, HEIGHT));
        times[1].push_back(mapped.frame(0, 0, WIDTH, HEIGHT));
        times[2].push_back(plain.frame(100, 100, 64, 64));
        times[3].push_back(mapped.frame(100, 100, 64, 64));
    }
    double full[2], rect[2];
    double *medians[4] = {&full[0], &full[1], &rect[0], &rect[1]};
    for (int i = 0; i < 4; i++) {
        std::sort(times[i].begin(), times[i].end());
        *medians[i] = times[i][times[i].size() / 2];
    }
    // Then rebuilding their frames again, both have every pixel.
    plain.peer.keep_frame = mapped.peer.keep_frame = true;
    plain.frame(0, 0, WIDTH, HEIGHT);
    mapped.frame(0, 0, WIDTH, HEIGHT);
    bool same = plain.frame_matches() && mapped.frame_matches();
    double bytes_full[2] = {plain.bytes_per_frame(0, 0, WIDTH, HEIGHT, 10),
                            mapped.bytes_per_frame(0, 0, WIDTH, HEIGHT, 10)};
    double bytes_rect[2] = {plain.bytes_per_frame(100, 100, 64, 64, 10),
                            mapped.bytes_per_frame(100, 100, 64, 64, 10)};
    auto us = [](double s) { return s * 1e6; };
    state.counters["full_update_us"] = us(full[0]);
    state.counters["full_map_us"] = us(full[1]);
    state.counters["full_speedup"] = full[0] / full[1];
    state.counters["rect64_update_us"] = us(rect[0]);
    state.counters["rect64_map_us"] = us(rect[1]);
    state.counters["full_update_bus_bytes"] = bytes_full[0];
    state.counters["full_map_bus_bytes"] = bytes_full[1];
    state.counters["rect64_update_bus_bytes"] = bytes_rect[0];
    state.counters["rect64_map_bus_bytes"] = bytes_rect[1];
    printf("1024x768 full-screen update: %.0f us through Update, %.0f us through the map "
           "(%.1fx); bus bytes per frame %.0f and %.0f\n"
           "64x64 damaged rectangle: %.0f us through Update, %.0f us through the map; bus "
           "bytes per frame %.0f and %.0f\n",
           us(full[0]), us(full[1]), full[0] / full[1], bytes_full[0], bytes_full[1], us(rect[0]),
           us(rect[1]), bytes_rect[0], bytes_rect[1]);
    if (!same || plain.peer.failed || mapped.peer.failed) {
        state.SkipWithError("a viewer's frame differs from the surface");
    } else if (full[0] / full[1] < 3) {
        state.SkipWithError("the shared map is less than 3x faster for a full-screen update");
    }
    for (Path *p : {&plain, &mapped}) {
        dbus_display_listener_detach(p->listener);
        g_object_unref(p->listener);
    }
    object_unparent(OBJECT(dd));
    pump();
}
BENCHMARK(BM_DBusSharedMapFrames)->Iterations(50)->Unit(benchmark::kMillisecond);
} // namespace
