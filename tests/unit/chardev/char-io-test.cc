// The channel utilities of back ends: the send loop over a channel that
// takes a scripted number of bytes per call, and the poll-gated watch over
// a socket pair with a front end whose room the test sets.
#include "socket-test-util.h"

#include "chardev/char-io.h"
#include "io/channel-socket.h"

#include <deque>

namespace
{

#define TYPE_ZIO_CHANNEL_SCRIPTED "zio-channel-test-scripted"

// Each write call takes the next scripted step: a byte count, or one of
// the channel results below.
constexpr int kBlock = -2;
constexpr int kFail = -1;

// parent must stay first, because scripted_writev casts the ZIOChannel pointer to this type.
// object_new runs no C++ constructor, so steps and taken are plain pointers to objects of the
// test, and calls relies on the new object's memory being zero.
struct ScriptedChannel {
    ZIOChannel parent;
    std::deque<int> *steps;
    std::string *taken;
    int calls;
};

ssize_t scripted_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int,
                        Error **errp)
{
    auto *c = reinterpret_cast<ScriptedChannel *>(ioc);
    // Counted before any return, so a call made after the script has run out still shows in the
    // comparison of calls.
    c->calls++;
    EXPECT_EQ(niov, 1u);
    if (c->steps->empty()) {
        return kBlock;
    }
    int step = c->steps->front();
    c->steps->pop_front();
    if (step == kFail) {
        error_setg(errp, "scripted failure");
        return -1;
    }
    if (step == kBlock) {
        return ZIO_CHANNEL_ERR_BLOCK;
    }
    // A step may offer more than is left. With 100 bytes and steps of 30 the calls take 30, 30, 30
    // and 10.
    size_t n = MIN(size_t(step), iov[0].iov_len);
    c->taken->append(static_cast<const char *>(iov[0].iov_base), n);
    return ssize_t(n);
}

void scripted_class_init(ObjectClass *oc, const void *)
{
    reinterpret_cast<ZIOChannelClass *>(oc)->io_writev = scripted_writev;
}

void register_scripted(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_CHANNEL_SCRIPTED,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(ScriptedChannel),
        .class_init = scripted_class_init,
    };
    // The type table is global to the process, so the type is registered only if it is not there
    // yet.
    if (!object_class_by_name(TYPE_ZIO_CHANNEL_SCRIPTED)) {
        type_register_static(&info);
    }
}

// The rows fix the loop's contract: bytes taken before a block are returned as a short count, a
// block with nothing taken gives -1 and EAGAIN, and a failure gives -1 and EINVAL even after 40
// bytes went out. err is compared only when result is negative.
struct SendRow {
    const char *what;
    size_t len;
    std::deque<int> steps;
    int result;
    int err;
    int calls;
};

TEST(ChannelSendTest, SendFullTable)
{
    chardev_test_init();
    register_scripted();
    const SendRow rows[] = {
        {"takes 10 then blocks", 100, {10, kBlock}, 10, 0, 2},
        {"blocks at once", 100, {kBlock}, -1, EAGAIN, 1},
        {"fails at once", 100, {kFail}, -1, EINVAL, 1},
        {"fails after some bytes", 100, {40, kFail}, -1, EINVAL, 2},
        {"takes 30 at a time", 100, {30, 30, 30, 30}, 100, 0, 4},
        {"empty buffer", 0, {}, 0, 0, 0},
    };
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = char(i);
    }
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The channel pops steps as it goes, so it works on a copy of the constant row.
        std::deque<int> steps = row.steps;
        std::string taken;
        auto *c = reinterpret_cast<ScriptedChannel *>(object_new(TYPE_ZIO_CHANNEL_SCRIPTED));
        c->steps = &steps;
        c->taken = &taken;
        // Cleared so that a value left by an earlier row cannot satisfy the check below.
        errno = 0;
        int ret = io_channel_send_full(&c->parent, data.data(), row.len, nullptr, 0);
        EXPECT_EQ(ret, row.result);
        if (row.result < 0) {
            EXPECT_EQ(errno, row.err);
        }
        EXPECT_EQ(c->calls, row.calls);
        // Bytes leave in order, each once.
        EXPECT_EQ(taken, data.substr(0, taken.size()));
        // Dropped while steps and taken are still in scope, as the channel points at both.
        object_unref(OBJECT(c));
    }
}

// The fixture is the opaque pointer of both callbacks: can_read reports room, and on_read uses it
// up and collects the bytes in got.
class WatchPollTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        bzl_lock();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Error *err = nullptr;
        chr = chardev_test_create("null,id=wp", &err);
        ASSERT_NE(chr, nullptr);
        sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
        // A read with nothing to fetch must return at once rather than stall the loop that runs
        // the watch.
        zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, &error_abort);
    }
    void TearDown() override
    {
        // The watch goes before the channel it reads from. The test may have removed it already,
        // in which case gsource is null here.
        remove_fd_in_watch(chr);
        object_unref(OBJECT(sioc));
        // Only the peer's end is closed by hand; sv[0] was handed to the channel.
        close(sv[1]);
        object_unparent(OBJECT(chr));
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }

    static int can_read(void *opaque) { return static_cast<WatchPollTest *>(opaque)->room; }
    static gboolean on_read(ZIOChannel *ioc, GIOCondition, gpointer opaque)
    {
        auto *t = static_cast<WatchPollTest *>(opaque);
        char buf[64];
        // Never asks for more than room, so with room 4 only "abcd" of "abcdef" is taken and the
        // rest waits in the socket.
        ssize_t n = zio_channel_read(ioc, buf, size_t(MIN(t->room, int(sizeof(buf)))), nullptr);
        if (n > 0) {
            t->got.append(buf, size_t(n));
            // At 0, can_read closes the gate again until the test raises room.
            t->room -= int(n);
        }
        // TRUE keeps the source alive for further reads.
        return TRUE;
    }

    int sv[2] = {-1, -1};
    Chardev *chr = nullptr;
    ZIOChannelSocket *sioc = nullptr;
    int room = 0;
    std::string got;
};

TEST_F(WatchPollTest, ReadsOnlyWhileTheFrontEndHasRoom)
{
    // room is still 0 here, so the six bytes written below must stay in the socket while the loop
    // turns.
    chr->gsource = io_add_watch_poll(chr, ZIO_CHANNEL(sioc), can_read, on_read, this, nullptr);
    EXPECT_STREQ(g_source_get_name(chr->gsource), "chardev-iowatch-wp");
    ASSERT_EQ(write(sv[1], "abcdef", 6), 6);
    pump_for(100);
    EXPECT_EQ(got, "");

    room = 4;
    // The owner says it can take input again: the loop re-evaluates.
    zuvo_notify_event();
    ASSERT_TRUE(pump_until([&] { return got.size() == 4; }));
    pump_for(100);
    EXPECT_EQ(got, "abcd");

    // No notification this time: turning the loop again is enough for the new room to be seen, and
    // the two bytes left over arrive.
    room = 10;
    ASSERT_TRUE(pump_until([&] { return got.size() == 6; }));
    EXPECT_EQ(got, "abcdef");

    // Removed: nothing more is read, however much room there is.
    remove_fd_in_watch(chr);
    EXPECT_EQ(chr->gsource, nullptr);
    ASSERT_EQ(write(sv[1], "zz", 2), 2);
    pump_for(100);
    EXPECT_EQ(got, "abcdef");
}

} // namespace
