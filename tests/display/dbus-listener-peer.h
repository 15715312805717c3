// A D-Bus display viewer's listener on a thread of its own, as a separate
// viewer process would be: it serves "/org/zuvo/Display1/Listener" on the
// client end of a peer-to-peer socket, optionally with the Unix.Map
// companion, and rebuilds the frame from what it receives (pixels in
// Scanout/Update, or rectangles of the shared map it mapped read-only).
// Own thread, because the emulator waits for the reply to ScanoutMap.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbus-display1.h"

class DBusListenerPeer
{
  public:
    enum Map { NO_MAP, MAP, MAP_REFUSED };

    explicit DBusListenerPeer(Map map) : map_mode(map) {}
    DBusListenerPeer(const DBusListenerPeer &) = delete;
    DBusListenerPeer &operator=(const DBusListenerPeer &) = delete;

    // Takes over FD, the client end of the listener socket; the handshake
    // and everything after it run on the peer's thread.
    void start(int fd)
    {
        ctx = g_main_context_new();
        loop = g_main_loop_new(ctx, false);
        thread = std::thread([this, fd] { run(fd); });
    }

    ~DBusListenerPeer()
    {
        if (loop) {
            g_main_context_invoke(
                ctx,
                [](gpointer l) {
                    g_main_loop_quit(static_cast<GMainLoop *>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
            g_main_loop_unref(loop);
            g_main_context_unref(ctx);
        }
        if (map) {
            munmap(const_cast<uint8_t *>(map), map_size);
        }
    }

    // Every call, in order ("Scanout 64x48", "UpdateMap 0,0 8x8", ...).
    std::vector<std::string> calls_copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    std::vector<uint8_t> frame_copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return frame;
    }

    std::atomic<int> messages{0}; // display calls handled
    // Whether the frame is rebuilt: cleared, the peer only takes the calls
    // (a viewer that shows the received pixels or its map as they are).
    std::atomic<bool> keep_frame{true};
    // While set, the peer's thread stops in its next UpdateMap.
    std::atomic<bool> hold{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    uint32_t width = 0, height = 0, stride = 0, format = 0;

  private:
    void record(std::string what)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(std::move(what));
    }

    // Copies rows of W x H pixels at (X, Y) from SRC (row stride
    // SRC_STRIDE) into the frame.
    void blit(int x, int y, int w, int h, const uint8_t *src, size_t src_stride)
    {
        if (!keep_frame) {
            return;
        }
        std::lock_guard<std::mutex> g(mu);
        size_t bpp = width ? stride / width : 4;
        for (int row = 0; row < h; row++) {
            size_t dst = (size_t(y) + row) * stride + size_t(x) * bpp;
            if (dst + size_t(w) * bpp > frame.size()) {
                failed = true;
                return;
            }
            memcpy(frame.data() + dst, src + size_t(row) * src_stride, size_t(w) * bpp);
        }
    }

    void new_frame(uint32_t w, uint32_t h, uint32_t s, uint32_t f)
    {
        std::lock_guard<std::mutex> g(mu);
        width = w;
        height = h;
        stride = s;
        format = f;
        frame.assign(size_t(s) * h, 0);
    }

    static void method_call(GDBusConnection *, const char *, const char *, const char *,
                            const char *method, GVariant *params, GDBusMethodInvocation *inv,
                            gpointer opaque)
    {
        static_cast<DBusListenerPeer *>(opaque)->handle(method, params, inv);
    }

    void handle(const char *method, GVariant *params, GDBusMethodInvocation *inv)
    {
        std::string m = method;
        if (m == "Scanout") {
            guint w, h, s, f;
            g_autoptr(GVariant) data = nullptr;
            g_variant_get(params, "(uuuu@ay)", &w, &h, &s, &f, &data);
            new_frame(w, h, s, f);
            blit(0, 0, int(w), int(h), static_cast<const uint8_t *>(g_variant_get_data(data)), s);
            record("Scanout " + std::to_string(w) + "x" + std::to_string(h));
            messages++;
        } else if (m == "Update") {
            gint x, y, w, h;
            guint s, f;
            g_autoptr(GVariant) data = nullptr;
            g_variant_get(params, "(iiiiuu@ay)", &x, &y, &w, &h, &s, &f, &data);
            blit(x, y, w, h, static_cast<const uint8_t *>(g_variant_get_data(data)), s);
            record(rect("Update", x, y, w, h));
            messages++;
        } else if (m == "ScanoutMap") {
            if (map_mode == MAP_REFUSED) {
                record("ScanoutMap refused");
                g_dbus_method_invocation_return_dbus_error(inv, "org.zuvo.Test.Refused", "no map");
                return;
            }
            gint32 index;
            guint w, h, s, f;
            g_variant_get(params, "(huuuu)", &index, &w, &h, &s, &f);
            GUnixFDList *fds =
                g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
            int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
            if (map) {
                munmap(const_cast<uint8_t *>(map), map_size);
                map = nullptr;
            }
            map_size = size_t(s) * h;
            void *p = fd >= 0 ? mmap(nullptr, map_size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
            if (fd >= 0) {
                close(fd);
            }
            if (p == MAP_FAILED) {
                failed = true;
                g_dbus_method_invocation_return_dbus_error(inv, "org.zuvo.Test.Failed", "mmap");
                return;
            }
            map = static_cast<const uint8_t *>(p);
            // The map holds the whole surface from the start.
            new_frame(w, h, s, f);
            blit(0, 0, int(w), int(h), map, s);
            record("ScanoutMap " + std::to_string(w) + "x" + std::to_string(h) + " stride " +
                   std::to_string(s));
            messages++;
        } else if (m == "UpdateMap") {
            // A viewer that stops reading: the calls wait in the socket.
            while (hold) {
                g_usleep(1000);
            }
            gint x, y, w, h;
            g_variant_get(params, "(iiii)", &x, &y, &w, &h);
            size_t bpp = width ? stride / width : 4;
            if (map) {
                blit(x, y, w, h, map + size_t(y) * stride + size_t(x) * bpp, stride);
            }
            record(rect("UpdateMap", x, y, w, h));
            messages++;
        } else {
            record(m);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    static std::string rect(const char *what, int x, int y, int w, int h)
    {
        return std::string(what) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
               std::to_string(w) + "x" + std::to_string(h);
    }

    static GVariant *get_property(GDBusConnection *, const char *, const char *, const char *,
                                  const char *, GError **, gpointer opaque)
    {
        auto *p = static_cast<DBusListenerPeer *>(opaque);
        const char *with[] = {"org.zuvo.Display1.Listener.Unix.Map", nullptr};
        const char *without[] = {nullptr};
        return g_variant_new_strv(p->map_mode == NO_MAP ? without : with, -1);
    }

    void run(int fd)
    {
        g_main_context_push_thread_default(ctx);
        GSocket *sock = g_socket_new_from_fd(fd, nullptr);
        GSocketConnection *stream = g_socket_connection_factory_create_connection(sock);
        g_object_unref(sock);
        GDBusConnection *conn = g_dbus_connection_new_sync(
            G_IO_STREAM(stream), nullptr,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
            nullptr, nullptr, nullptr);
        g_object_unref(stream);
        if (!conn) {
            failed = true;
            ready = true;
            g_main_context_pop_thread_default(ctx);
            return;
        }
        static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
        g_dbus_connection_register_object(conn, "/org/zuvo/Display1/Listener",
                                          zuvo_dbus_display1_listener_interface_info(), &vtable,
                                          this, nullptr, nullptr);
        if (map_mode != NO_MAP) {
            g_dbus_connection_register_object(conn, "/org/zuvo/Display1/Listener",
                                              zuvo_dbus_display1_listener_unix_map_interface_info(),
                                              &vtable, this, nullptr, nullptr);
        }
        g_dbus_connection_start_message_processing(conn);
        ready = true;
        g_main_loop_run(loop);
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        g_main_context_pop_thread_default(ctx);
    }

    Map map_mode;
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    std::thread thread;
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<uint8_t> frame;
    const uint8_t *map = nullptr;
    size_t map_size = 0;
};
