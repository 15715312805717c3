// The D-Bus audio back end on a private bus: listeners in a thread of
// their own (so that the back end's synchronous capture reads can be
// answered) register with one end of a socket pair and record every call.
#include "audio-fixture.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "glib-pump.h"
#include "ui/dbus.h"
#include "ui/ui-zmp-cmds.h"
#include "util/module.h"

namespace
{

using testing::HasSubstr;

// Generous: a peer handshake alone may take 5 s on a loaded host.
template <typename F> bool pump_until(F done)
{
    return zuvo_test_pump_until(done, 30);
}

struct Call {
    std::string method;
    GVariant *params; // owned
};

// A listener object served on its own thread and main context.
class ListenerPeer
{
  public:
    enum class ReadMode { Answer, Never };

    explicit ListenerPeer(bool out) : out_(out)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        remote_fd = sv[1];
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, false);
        thread_ = std::thread([this, fd = sv[0]] { run(fd); });
    }
    ~ListenerPeer()
    {
        close_connection();
        if (remote_fd >= 0) {
            close(remote_fd);
        }
        // Quits from the loop itself, also when it has not started yet.
        GSource *quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop *>(loop));
                return gboolean(G_SOURCE_REMOVE);
            },
            loop_, nullptr);
        g_source_attach(quit, ctx_);
        g_source_unref(quit);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
        std::lock_guard<std::mutex> g(mu_);
        for (auto &c : calls_) {
            g_variant_unref(c.params);
        }
        for (GDBusMethodInvocation *inv : held_) {
            g_object_unref(inv);
        }
    }

    void close_connection()
    {
        std::lock_guard<std::mutex> g(mu_);
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_clear_object(&conn_);
        }
    }

    std::vector<std::string> methods()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<std::string> m;
        for (auto &c : calls_) {
            m.push_back(c.method);
        }
        return m;
    }
    // The parameters of the calls named METHOD (referenced).
    std::vector<GVariant *> params(const char *method)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<GVariant *> v;
        for (auto &c : calls_) {
            if (c.method == method) {
                v.push_back(g_variant_ref(c.params));
            }
        }
        return v;
    }
    size_t count(const char *method)
    {
        std::vector<GVariant *> v = params(method);
        for (GVariant *p : v) {
            g_variant_unref(p);
        }
        return v.size();
    }
    size_t written_bytes()
    {
        size_t total = 0;
        for (GVariant *p : params("Write")) {
            g_autoptr(GVariant) data = g_variant_get_child_value(p, 1);
            total += g_variant_get_size(data);
            g_variant_unref(p);
        }
        return total;
    }

    bool out() const { return out_; }

    int remote_fd = -1;
    ReadMode read_mode = ReadMode::Answer;
    std::string read_answer;

  private:
    void run(int fd)
    {
        g_main_context_push_thread_default(ctx_);
        GSocket *sock = g_socket_new_from_fd(fd, nullptr);
        g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(sock);
        g_object_unref(sock);
        g_autoptr(GError) err = nullptr;
        GDBusConnection *conn = g_dbus_connection_new_sync(
            G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
            nullptr, &err);
        if (conn) {
            static const GDBusInterfaceVTable vtable = {.method_call = method_call,
                                                        .get_property = nullptr,
                                                        .set_property = nullptr,
                                                        .padding = {}};
            GDBusInterfaceInfo *info = out_ ? zuvo_dbus_display1_audio_out_listener_interface_info()
                                            : zuvo_dbus_display1_audio_in_listener_interface_info();
            g_dbus_connection_register_object(conn,
                                              out_ ? "/org/zuvo/Display1/AudioOutListener"
                                                   : "/org/zuvo/Display1/AudioInListener",
                                              info, &vtable, this, nullptr, nullptr);
            std::lock_guard<std::mutex> g(mu_);
            conn_ = conn;
        }
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(ctx_);
    }

    static void method_call(GDBusConnection *, const char *, const char *, const char *,
                            const char *method, GVariant *params, GDBusMethodInvocation *invocation,
                            gpointer opaque)
    {
        auto *self = static_cast<ListenerPeer *>(opaque);
        std::lock_guard<std::mutex> g(self->mu_);
        self->calls_.push_back({method, g_variant_ref(params)});
        if (!strcmp(method, "Read")) {
            if (self->read_mode == ReadMode::Never) {
                self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
                return;
            }
            GVariant *data = g_variant_new_fixed_array(
                G_VARIANT_TYPE_BYTE, self->read_answer.data(), self->read_answer.size(), 1);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", data));
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool out_;
    GMainContext *ctx_;
    GMainLoop *loop_;
    std::thread thread_;
    std::mutex mu_;
    GDBusConnection *conn_ = nullptr;
    std::vector<Call> calls_;
    std::vector<GDBusMethodInvocation *> held_;
};

struct AsyncCall {
    GVariant *ret = nullptr;
    GError *err = nullptr;
    bool done = false;
};

void call_done(GObject *src, GAsyncResult *res, gpointer opaque)
{
    auto *a = static_cast<AsyncCall *>(opaque);
    a->ret = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(src), nullptr, res,
                                                             &a->err);
    a->done = true;
}

class DBusAudioTest : public AudioTest
{
  protected:
    GTestDBus *bus = nullptr;
    GDBusConnection *server_conn = nullptr;
    GDBusConnection *client_conn = nullptr;
    GDBusObjectManagerServer *server = nullptr;
    AudioBackend *be = nullptr;
    // Voices the case opened and has not closed: each holds the back end,
    // so they are closed before it is let go (the cards are gone by then).
    std::vector<SWVoiceOut *> open_outs;
    std::vector<SWVoiceIn *> open_ins;

    void SetUp() override
    {
        AudioTest::SetUp();
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        const char *addr = g_test_dbus_get_bus_address(bus);
        g_autoptr(GError) err = nullptr;
        auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        server_conn = g_dbus_connection_new_for_address_sync(addr, flags, nullptr, nullptr, &err);
        client_conn = g_dbus_connection_new_for_address_sync(addr, flags, nullptr, nullptr, &err);
        ASSERT_TRUE(server_conn && client_conn);
        server = g_dbus_object_manager_server_new("/org/zuvo/Display1");
        g_dbus_object_manager_server_set_connection(server, server_conn);
        zuvo_dbus_display_in_use = true;
        be = backend_from(backend_options());
        ASSERT_TRUE(be);
        ASSERT_TRUE(audio_be_set_dbus_server(be, server, false, &error_abort));
    }
    virtual const char *backend_options() { return "dbus,id=d"; }
    void TearDown() override
    {
        for (SWVoiceOut *v : open_outs) {
            audio_be_close_out(be, v);
        }
        for (SWVoiceIn *v : open_ins) {
            audio_be_close_in(be, v);
        }
        if (be) {
            object_unref(OBJECT(be));
        }
        zuvo_dbus_display_in_use = false;
        g_clear_object(&server);
        g_clear_object(&client_conn);
        g_clear_object(&server_conn);
        if (bus) {
            g_test_dbus_down(bus);
            g_object_unref(bus);
        }
        AudioTest::TearDown();
    }

    // Calls Register{Out,In}Listener from the client connection with FD
    // (or no descriptor when FD < 0); returns the error text, "" on success.
    std::string register_fd(bool out, int fd, GDBusConnection *from = nullptr)
    {
        g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
        int handle = 0;
        if (fd >= 0) {
            handle = g_unix_fd_list_append(fds, fd, nullptr);
        }
        AsyncCall a;
        g_dbus_connection_call_with_unix_fd_list(
            from ? from : client_conn, g_dbus_connection_get_unique_name(server_conn),
            "/org/zuvo/Display1/Audio", "org.zuvo.Display1.Audio",
            out ? "RegisterOutListener" : "RegisterInListener", g_variant_new("(h)", handle),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, fd >= 0 ? fds : nullptr, nullptr, call_done, &a);
        EXPECT_TRUE(pump_until([&] { return a.done; }));
        std::string msg;
        if (a.err) {
            msg = a.err->message;
            g_error_free(a.err);
        }
        if (a.ret) {
            g_variant_unref(a.ret);
        }
        return msg;
    }
    // Registers PEER; its end of the pair is ours no longer.
    std::string register_peer(ListenerPeer &peer)
    {
        std::string msg = register_fd(peer.out(), peer.remote_fd);
        close(peer.remote_fd);
        peer.remote_fd = -1;
        return msg;
    }

    // A card voice at the defaults: 44100 Hz, two channels, 16 bits.
    void open_out(TestCard &c)
    {
        c.be = be;
        c.as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .big_endian = false};
        c.gen = [](uint64_t i) { return int16_t(i * 37); };
        c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
        ASSERT_TRUE(c.out);
        open_outs.push_back(c.out);
    }
    void close_out(TestCard &c)
    {
        std::erase(open_outs, c.out);
        audio_be_close_out(be, c.out);
        c.out = nullptr;
    }
    // Unsigned 8-bit capture, whose silence (0x80) is no zero byte.
    void open_in(TestCard &c)
    {
        c.be = be;
        c.as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_U8, .big_endian = false};
        c.gen = [](uint64_t) { return int16_t(0); };
        c.in = audio_be_open_in(be, nullptr, "mic", &c, TestCard::in_cb, &c.as);
        ASSERT_TRUE(c.in);
        open_ins.push_back(c.in);
    }
    // Steps the virtual clock by MS in 10 ms ticks, letting D-Bus run
    // (about a real millisecond a tick, for the listeners' replies).
    void run_ms(int ms)
    {
        for (int t = 0; t < ms; t += 10) {
            step(10 * SCALE_MS);
            for (int i = 0; i < 5; i++) {
                while (g_main_context_iteration(nullptr, false)) {
                }
                g_usleep(200);
            }
        }
    }
};

// Capture in the card's own format, so that silence is the format's.
class DBusAudioCaptureTest : public DBusAudioTest
{
    const char *backend_options() override { return "dbus,id=d,in.fixed-settings=off"; }
};

guint64 voice_of(GVariant *params)
{
    guint64 id;
    g_variant_get_child(params, 0, "t", &id);
    return id;
}

TEST_F(DBusAudioTest, PlaybackListenerGetsFormatBlocksAndControls)
{
    ListenerPeer peer(true);
    ASSERT_EQ(register_peer(peer), "");
    TestCard c;
    open_out(c);
    ASSERT_TRUE(pump_until([&] { return peer.count("Init") == 1; }));
    std::vector<GVariant *> init = peer.params("Init");
    guint64 id;
    guchar bits, nch;
    gboolean is_signed, is_float, big;
    guint freq, bpf, bps;
    g_variant_get(init[0], "(tybbuyuub)", &id, &bits, &is_signed, &is_float, &freq, &nch, &bpf,
                  &bps, &big);
    g_variant_unref(init[0]);
    EXPECT_EQ(bits, 16);
    EXPECT_TRUE(is_signed);
    EXPECT_FALSE(is_float);
    EXPECT_EQ(freq, 44100u);
    EXPECT_EQ(nch, 2);
    EXPECT_EQ(bpf, 4u);
    EXPECT_EQ(bps, 176400u);
    EXPECT_FALSE(big);

    audio_be_set_active_out(be, c.out, true);
    // Ten virtual seconds: 44100 frames a second in blocks of 480 frames.
    run_ms(10000);
    ASSERT_TRUE(pump_until([&] { return peer.written_bytes() >= 10 * 176400 - 2 * 1920; }))
        << peer.written_bytes() << " bytes in " << peer.count("Write") << " blocks; produced "
        << c.produced;
    std::vector<GVariant *> writes = peer.params("Write");
    for (GVariant *w : writes) {
        g_autoptr(GVariant) data = g_variant_get_child_value(w, 1);
        EXPECT_EQ(g_variant_get_size(data), 1920u);
        EXPECT_EQ(voice_of(w), id);
        g_variant_unref(w);
    }
    size_t frames = peer.written_bytes() / 4;
    EXPECT_NEAR(double(frames), 441000.0, 4800.0);
    // The blocks carry what the card played, in order.
    {
        std::vector<GVariant *> w = peer.params("Write");
        gsize n;
        g_autoptr(GVariant) data = g_variant_get_child_value(w[0], 1);
        auto *p = static_cast<const int16_t *>(g_variant_get_fixed_array(data, &n, 1));
        ASSERT_GE(n, 8u);
        EXPECT_EQ(p[0], int16_t(0));
        EXPECT_EQ(p[2], int16_t(37));
        for (GVariant *v : w) {
            g_variant_unref(v);
        }
    }

    Volume mute = {.mute = true, .channels = 2, .vol = {200, 100}};
    audio_be_set_volume_out(be, c.out, &mute);
    audio_be_set_active_out(be, c.out, false);
    run_ms(100);
    ASSERT_TRUE(pump_until([&] { return peer.count("SetVolume") >= 1; }));
    std::vector<GVariant *> vols = peer.params("SetVolume");
    gboolean muted;
    g_autoptr(GVariant) levels = nullptr;
    g_variant_get(vols.back(), "(tb@ay)", &id, &muted, &levels);
    EXPECT_TRUE(muted);
    EXPECT_EQ(g_variant_get_size(levels), 2u);
    for (GVariant *v : vols) {
        g_variant_unref(v);
    }
    ASSERT_TRUE(pump_until([&] { return peer.count("SetEnabled") >= 2; }));
    std::vector<GVariant *> en = peer.params("SetEnabled");
    std::vector<bool> states;
    for (GVariant *v : en) {
        gboolean on;
        g_variant_get_child(v, 1, "b", &on);
        states.push_back(on);
    }
    // Started, then stopped last.
    EXPECT_NE(std::find(states.begin(), states.end(), true), states.end());
    EXPECT_FALSE(states.back());
    for (GVariant *v : en) {
        g_variant_unref(v);
    }
    close_out(c);
    EXPECT_TRUE(pump_until([&] { return peer.count("Fini") == 1; }));
}

// A loaded host runs the audio timer late. With ticks 25 ms apart, more
// than one ring of 480 frames is due at each: the listener still gets the
// virtual clock's worth, the card's frames in order without a gap. (Were
// a tick to play one ring only, the voice would fall behind the clock and
// a card that keeps time, as AC97 does, would lose what its FIFO cannot
// hold, at one place of every block.)
TEST_F(DBusAudioTest, LateTicksPlayWhatTheClockAllows)
{
    ListenerPeer peer(true);
    ASSERT_EQ(register_peer(peer), "");
    TestCard c;
    open_out(c);
    ASSERT_TRUE(pump_until([&] { return peer.count("Init") == 1; }));
    audio_be_set_active_out(be, c.out, true);
    // Each tick's blocks reach the listener before the next tick, so that
    // none waits long enough for the back end to drop it.
    for (int tick = 1; tick <= 80; tick++) {
        step(25 * SCALE_MS);
        size_t blocks = size_t(tick) * 11025 / 4800; // 1102.5 frames a tick
        ASSERT_TRUE(pump_until([&] { return peer.written_bytes() >= (blocks - 1) * 1920; }))
            << "tick " << tick << ": " << peer.written_bytes() << " bytes in "
            << peer.count("Write") << " blocks; produced " << c.produced;
    }
    // Two virtual seconds are 88200 frames, 183 whole blocks.
    EXPECT_LE(peer.written_bytes(), 184u * 1920);
    std::vector<GVariant *> writes = peer.params("Write");
    uint64_t frame = 0;
    for (GVariant *w : writes) {
        g_autoptr(GVariant) data = g_variant_get_child_value(w, 1);
        gsize n;
        auto *p = static_cast<const int16_t *>(g_variant_get_fixed_array(data, &n, 1));
        for (gsize i = 0; i + 4 <= n; i += 4, frame++) {
            ASSERT_EQ(p[i / 2], int16_t(frame * 37)) << "frame " << frame;
            ASSERT_EQ(p[i / 2 + 1], int16_t(frame * 37)) << "frame " << frame;
        }
        g_variant_unref(w);
    }
    audio_be_set_active_out(be, c.out, false);
    close_out(c);
}

TEST_F(DBusAudioTest, OneListenerPerSenderAndDirection)
{
    ListenerPeer a(true), b(true), in(false);
    ASSERT_EQ(register_peer(a), "");
    g_autofree char *want = g_strdup_printf("`%s` is already registered!",
                                            g_dbus_connection_get_unique_name(client_conn));
    EXPECT_THAT(register_peer(b), HasSubstr(want));
    EXPECT_EQ(register_peer(in), "");
}

TEST_F(DBusAudioTest, ClosedListenerGoesAndLateListenerCatchesUp)
{
    TestCard c;
    open_out(c);
    audio_be_set_active_out(be, c.out, true);
    auto first = std::make_unique<ListenerPeer>(true);
    ASSERT_EQ(register_peer(*first), "");
    // Registered after the voice exists: told about it at once.
    ASSERT_TRUE(pump_until([&] { return first->count("SetEnabled") == 1; }));
    EXPECT_EQ(first->methods().front(), "Init");
    // The back end sends whole blocks at the stream's real-time rate, while
    // the audio timer runs on the test's clock: both go on until a block
    // comes.
    ASSERT_TRUE(pump_until([&] {
        run_ms(10);
        return first->count("Write") > 0;
    }));
    first->close_connection();
    // The entry goes, so the same sender may register again.
    ListenerPeer second(true);
    ASSERT_TRUE(pump_until([&] { return register_peer(second).empty(); }));
    EXPECT_TRUE(pump_until([&] {
        run_ms(10);
        return second.count("Write") > 0;
    }));
    first.reset();
}

TEST_F(DBusAudioCaptureTest, CaptureTakesTheAnswerOrSilence)
{
    TestCard c;
    open_in(c);
    audio_be_set_active_in(be, c.in, true);
    // Nobody listening: silence of the whole span.
    run_ms(100);
    ASSERT_GT(c.captured.size(), 0u);
    EXPECT_EQ(c.captured, std::string(c.captured.size(), '\x80'));

    ListenerPeer peer(false);
    peer.read_answer = std::string(1 << 20, '\x55'); // longer than any request
    ASSERT_EQ(register_peer(peer), "");
    ASSERT_TRUE(pump_until([&] { return peer.count("SetEnabled") == 1; }));
    c.captured.clear();
    run_ms(100);
    ASSERT_GT(c.captured.size(), 0u);
    EXPECT_EQ(c.captured, std::string(c.captured.size(), '\x55'));
    std::vector<GVariant *> reads = peer.params("Read");
    for (GVariant *r : reads) {
        guint64 size;
        g_variant_get_child(r, 1, "t", &size);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(size % 2, 0u);
        g_variant_unref(r);
    }
}

TEST_F(DBusAudioCaptureTest, CaptureListenerThatNeverAnswersCostsTheTimeout)
{
    TestCard c;
    open_in(c);
    ListenerPeer peer(false);
    peer.read_mode = ListenerPeer::ReadMode::Never;
    ASSERT_EQ(register_peer(peer), "");
    ASSERT_TRUE(pump_until([&] { return peer.count("Init") == 1; }));
    audio_be_set_active_in(be, c.in, true);
    gint64 t0 = g_get_monotonic_time();
    run_ms(10);
    gint64 spent = g_get_monotonic_time() - t0;
    EXPECT_LT(spent, 3 * G_USEC_PER_SEC);
    EXPECT_GE(peer.count("Read"), 1u);
    ASSERT_GT(c.captured.size(), 0u);
    EXPECT_EQ(c.captured, std::string(c.captured.size(), '\x80'));
}

TEST_F(DBusAudioTest, RegistrationSocketsAreChecked)
{
    EXPECT_EQ(register_fd(true, -1), "GDBus.Error:org.zuvo.Display1.Error.Failed: "
                                     "Failed to get socket infos");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_THAT(register_fd(true, pipefd[0]), HasSubstr("Couldn't make a socket: "));
    close(pipefd[0]);
    close(pipefd[1]);
    int dgram[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
    EXPECT_THAT(register_fd(false, dgram[0]), HasSubstr("Couldn't make a socket: "));
    close(dgram[0]);
    close(dgram[1]);
    // A refused registration leaves the direction free.
    ListenerPeer ok(true);
    EXPECT_EQ(register_peer(ok), "");
}

TEST_F(DBusAudioTest, AudioObjectIsExported)
{
    // The server side runs on this thread: an asynchronous Get.
    AsyncCall a;
    g_dbus_connection_call_with_unix_fd_list(
        client_conn, g_dbus_connection_get_unique_name(server_conn), "/org/zuvo/Display1/Audio",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.zuvo.Display1.Audio", "NSamples"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, call_done, &a);
    ASSERT_TRUE(pump_until([&] { return a.done; }));
    ASSERT_TRUE(a.ret) << a.err->message;
    g_autoptr(GVariant) v = nullptr;
    g_variant_get(a.ret, "(v)", &v);
    EXPECT_EQ(g_variant_get_uint32(v), 480u);
    g_variant_unref(a.ret);
}

} // namespace

// Outside the fixture: without the display the back end refuses to exist.
TEST(DBusAudio, RefusedWithoutTheDisplay)
{
    module_call_init(MODULE_INIT_ZOM);
    zuvo_dbus_display_in_use = false;
    Error *err = nullptr;
    EXPECT_EQ(backend_from("dbus,id=d", &err), nullptr);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err), "D-Bus display is not in use");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_ACTIVE);
    error_free(err);
}
