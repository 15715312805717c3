// The TLS channel: its constructors in this build, and every channel step
// against a scripted session plugged in behind the session interface,
// whose "records" are the plaintext itself over a socket pair.
#include "io-test.h"

#include "crypto/tlssession-driver.h"
#include "io/channel-tls.h"

#include <deque>
#include <memory>

namespace
{

// The tests change these fields between channel calls, and the driver callbacks read them afresh
// at each step, so a change takes effect from the next step on. The channel's session is this
// object, so nothing here may be touched after the channel is gone.
struct FakeSession {
    // Has to stay the first member: session_new hands out its address and fake() casts that
    // address back to the whole object.
    ZCryptoTLSSession hdr;
    ZCryptoTLSSessionWriteFunc writeFunc = nullptr;
    ZCryptoTLSSessionReadFunc readFunc = nullptr;
    void *opaque = nullptr;
    // An empty script yields 0, so a test lists statuses only as far as it cares about them.
    std::deque<int> handshake; // statuses the steps return, in turn
    std::deque<int> bye;
    bool deny = false;         // refuse the peer's credentials
    bool block_corked = false; // a corked write would block
    bool unclean_eof = false;  // the transport's end is not an orderly termination
    bool corked = false;
    // Grows by write while corked and shrinks in write_uncork by what the transport took; whatever
    // is left over goes out ahead of later bytes.
    std::string held;             // written while corked, not yet sent
    // SIZE_MAX stands for no limit and is never counted down. Any other value shrinks with each
    // send, and at 0 a send reports that it would block.
    size_t budget = SIZE_MAX;     // bytes the transport takes from now on
    // Served before the transport is read, and reported through check_pending, so a test can make
    // plaintext available without any socket activity.
    std::string pending;          // decrypted bytes waiting to be read
    std::vector<std::string> log; // steps taken
};

FakeSession *fake(ZCryptoTLSSession *s)
{
    return reinterpret_cast<FakeSession *>(s);
}

// Set by session_new, because the constructor of the channel returns the channel and not the
// session. It does not own the object; session_free deletes it.
FakeSession *last_session;

// A step reads a byte from the transport when it was waiting for input.
int fake_step(std::deque<int> &script, FakeSession *f, const char *what, Error **errp)
{
    // The last log entry tells whether the previous step asked for input, as "handshake=2" does.
    // The byte the peer sent to wake the channel is then consumed here; left in the socket it
    // would keep the master readable and be taken for data later.
    if (!f->log.empty() && f->log.back().find("=2") != std::string::npos) {
        char c;
        f->readFunc(&c, 1, f->opaque, nullptr);
    }
    // The status is taken off the script before it is logged, so with {1, 2, 0} three calls log 1,
    // 2 and 0, and a fourth would log 0 again.
    int status = script.empty() ? 0 : script.front();
    if (!script.empty()) {
        script.pop_front();
    }
    f->log.push_back(std::string(what) + "=" + std::to_string(status));
    // Only a negative status sets an error; 0 and the positive waiting statuses return with errp
    // untouched.
    if (status < 0) {
        error_setg(errp, "fake %s failed", what);
    }
    return status;
}

ssize_t fake_send(FakeSession *f, const char *buf, size_t len, Error **errp)
{
    // With 5 bytes to send and a budget of 3, n is 3 and the caller sees a short write. A budget
    // of 0 makes n 0, which is reported as blocking and not as a write of nothing.
    size_t n = MIN(len, f->budget);
    if (!n) {
        return ZCRYPTO_TLS_SESSION_ERR_BLOCK;
    }
    ssize_t ret = f->writeFunc(buf, n, f->opaque, errp);
    // Counts what the write callback really took, which may be less than n. A budget of 3 spent in
    // full becomes 0, so the next send blocks until the test raises it.
    if (ret > 0 && f->budget != SIZE_MAX) {
        f->budget -= size_t(ret);
    }
    return ret;
}

const ZCryptoTLSSessionDriver fake_driver = {
    .session_new = [](ZCryptoTLSCreds *, const char *, const char *, ZCryptoTLSCredsEndpoint,
                      Error **) -> ZCryptoTLSSession * {
        // Creation cannot fail and ignores credentials, host name and endpoint, which is why the
        // fixture can pass null credentials.
        last_session = new FakeSession();
        return &last_session->hdr;
    },
    .session_free = [](ZCryptoTLSSession *s) { delete fake(s); },
    .check_credentials =
        [](ZCryptoTLSSession *s, Error **errp) {
            if (fake(s)->deny) {
                error_setg(errp, "fake credentials refused");
                return -1;
            }
            return 0;
        },
    .set_callbacks =
        [](ZCryptoTLSSession *s, ZCryptoTLSSessionWriteFunc w, ZCryptoTLSSessionReadFunc r,
           void *opaque) {
            // These callbacks lead to the master channel's transport. They are kept together with
            // their opaque pointer, since fake_step, fake_send and read all call back through
            // them.
            fake(s)->writeFunc = w;
            fake(s)->readFunc = r;
            fake(s)->opaque = opaque;
        },
    .write = [](ZCryptoTLSSession *s, const char *buf, size_t len, Error **errp) -> ssize_t {
        FakeSession *f = fake(s);
        // Uncorked data goes straight to the transport. Corked data is merely stored, and the full
        // length is reported even though nothing has been sent; the shortfall shows up in
        // write_uncork.
        if (!f->corked) {
            return fake_send(f, buf, len, errp);
        }
        if (f->block_corked) {
            return ZCRYPTO_TLS_SESSION_ERR_BLOCK;
        }
        f->held.append(buf, len);
        return ssize_t(len);
    },
    .read = [](ZCryptoTLSSession *s, char *buf, size_t len, Error **errp) -> ssize_t {
        FakeSession *f = fake(s);
        // Buffered plaintext wins over the transport and is handed out in pieces if the buffer is
        // smaller: 8 pending bytes read into 16 return 8 and leave nothing.
        if (!f->pending.empty()) {
            size_t n = MIN(len, f->pending.size());
            memcpy(buf, f->pending.data(), n);
            f->pending.erase(0, n);
            return ssize_t(n);
        }
        ssize_t ret = f->readFunc(buf, len, f->opaque, errp);
        // Only a clean end of the transport (0) is turned into a premature termination. Data and
        // negative results such as blocking pass through unchanged.
        if (ret == 0 && f->unclean_eof) {
            error_setg(errp, "fake: the TLS connection was non-properly terminated");
            return ZCRYPTO_TLS_SESSION_PREMATURE_TERMINATION;
        }
        return ret;
    },
    .check_pending = [](ZCryptoTLSSession *s) -> size_t { return fake(s)->pending.size(); },
    .handshake =
        [](ZCryptoTLSSession *s, Error **errp) {
            return fake_step(fake(s)->handshake, fake(s), "handshake", errp);
        },
    .bye = [](ZCryptoTLSSession *s,
              Error **errp) { return fake_step(fake(s)->bye, fake(s), "bye", errp); },
    .get_key_size = [](ZCryptoTLSSession *, Error **) { return 32; },
    .get_peer_name = [](ZCryptoTLSSession *) -> char * { return nullptr; },
    .write_cork = [](ZCryptoTLSSession *s) { fake(s)->corked = true; },
    .write_uncork = [](ZCryptoTLSSession *s, Error **errp) -> ssize_t {
        FakeSession *f = fake(s);
        // Cleared before anything is sent, so the session is uncorked even when the flush blocks
        // or fails.
        f->corked = false;
        if (f->held.empty()) {
            return 0;
        }
        ssize_t ret = fake_send(f, f->held.data(), f->held.size(), errp);
        // Nothing left in this case, so held keeps every byte for the next attempt.
        if (ret == ZCRYPTO_TLS_SESSION_ERR_BLOCK) {
            return ret;
        }
        if (ret < 0) {
            return -1;
        }
        f->held.erase(0, size_t(ret));
        return ssize_t(f->held.size());
    },
};

class TlsChannelTest : public IoTest
{
  protected:
    void SetUp() override
    {
        // The order matters: the base fixture starts the object model that the channels need, and
        // the driver has to be installed before the TLS channel is constructed, as that is when
        // last_session gets its value.
        IoTest::SetUp();
        pair = std::make_unique<ChannelPair>();
        // Both ends are non-blocking, so a fake read on an empty transport reports blocking where
        // it would otherwise stall the test, and peer_received() can drain until nothing is left.
        zio_channel_set_blocking(ZIO_CHANNEL(pair->a), false, &error_abort);
        zio_channel_set_blocking(ZIO_CHANNEL(pair->b), false, &error_abort);
        zcrypto_tls_session_set_driver(&fake_driver);
        tls =
            zio_channel_tls_new_client(ZIO_CHANNEL(pair->a), nullptr, "peer.example", &error_abort);
        session = last_session;
    }
    void TearDown() override
    {
        // The channel goes first, while the fake driver is still installed and the master still
        // has the reference held by pair. The socket pair is released before the base fixture
        // gives up the big lock.
        object_unref(OBJECT(tls));
        zcrypto_tls_session_set_driver(nullptr);
        pair.reset();
        IoTest::TearDown();
    }

    // What the peer end has received so far.
    std::string peer_received()
    {
        std::string got;
        char buf[256];
        ssize_t n;
        // Stops at end of stream and at a would-block result alike, so it returns what has arrived
        // without waiting for more. The bytes are consumed, and a second call returns only newer
        // ones.
        while ((n = zio_channel_read(ZIO_CHANNEL(pair->b), buf, sizeof buf, nullptr)) > 0) {
            got.append(buf, size_t(n));
        }
        return got;
    }

    std::unique_ptr<ChannelPair> pair; // made once the object types exist
    ZIOChannelTLS *tls = nullptr;
    FakeSession *session = nullptr;
};

struct Outcome {
    // A count and not a flag, so that a callback run twice is noticed.
    int calls = 0;
    std::string err;
    bool destroyed = false;
};

void record_outcome(ZIOTask *task, gpointer opaque)
{
    auto *o = static_cast<Outcome *>(opaque);
    Error *err = nullptr;
    zio_task_propagate_error(task, &err);
    // Leaves an empty string on success, so tests compare err with "" for a handshake that worked.
    o->err = take_error(&err);
    o->calls++;
}

void mark_destroyed(gpointer opaque)
{
    static_cast<Outcome *>(opaque)->destroyed = true;
}

// A few non-blocking main-loop turns.
void spin()
{
    // Used to show that something does not happen, where run_until() would have no condition to
    // wait for.
    for (int i = 0; i < 20; i++) {
        main_loop_wait(true); // non-blocking
    }
}

} // namespace

// Runs on the plain fixture, which installs no session driver; with the fake driver in place the
// same client constructor succeeds in TlsChannelTest.
TEST_F(IoTest, TlsConstructorsRefusedInThisBuild)
{
    ChannelPair local;
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_tls_new_client(ZIO_CHANNEL(local.a), nullptr, "host", &err), nullptr);
    EXPECT_EQ(take_error(&err), "TLS requires GNUTLS support");
    EXPECT_EQ(zio_channel_tls_new_server(ZIO_CHANNEL(local.a), nullptr, "acl", &err), nullptr);
    EXPECT_EQ(take_error(&err), "TLS requires GNUTLS support");
    // The master is left as it was, with only its own reference.
    EXPECT_EQ(OBJECT(local.a)->ref, 1u);
    EXPECT_EQ(zio_channel_write_all(ZIO_CHANNEL(local.a), "x", 1, &error_abort), 0);
}

TEST_F(TlsChannelTest, HandshakeWaitsForWritableThenReadable)
{
    // Status 1 asks to wait until the master is writable, 2 until it is readable, and 0 ends the
    // handshake.
    session->handshake = {1, 2, 0};
    Outcome o;
    zio_channel_tls_handshake(tls, record_outcome, &o, mark_destroyed, nullptr);
    EXPECT_EQ(o.calls, 0);
    EXPECT_NE(tls->hs_ioc_tag, 0u);
    // The master is writable at once; then the step waits for input.
    spin();
    EXPECT_EQ(session->log, (std::vector<std::string>{"handshake=1", "handshake=2"}));
    EXPECT_EQ(o.calls, 0);
    // The byte does two jobs: it wakes the watch, and fake_step reads it away before returning the
    // final 0.
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair->b), "h", 1, &error_abort), 0);
    EXPECT_TRUE(run_until([&] { return o.calls > 0; }));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.destroyed);
    EXPECT_EQ(tls->hs_ioc_tag, 0u);
    EXPECT_EQ(session->log.back(), "handshake=0");
}

TEST_F(TlsChannelTest, HandshakeFailuresReachTheCallback)
{
    // The first two rows fail within the first step, the last two after one wait in the main loop.
    // Refused credentials count as a failure although the handshake itself returned 0.
    struct Row {
        std::deque<int> script;
        bool deny;
        const char *err;
    } rows[] = {
        {{0}, true, "fake credentials refused"},
        {{-1}, false, "fake handshake failed"},
        {{1, -1}, false, "fake handshake failed"},
        {{1, 0}, true, "fake credentials refused"},
    };
    for (const Row &r : rows) {
        // One channel serves every row. This works because each script is used up and no status 2
        // is left as the last log entry, which would make the next step read from the transport.
        session->handshake = r.script;
        session->deny = r.deny;
        Outcome o;
        zio_channel_tls_handshake(tls, record_outcome, &o, mark_destroyed, nullptr);
        EXPECT_TRUE(run_until([&] { return o.calls > 0; }));
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.err, r.err);
        EXPECT_TRUE(o.destroyed);
    }
}

TEST_F(TlsChannelTest, CloseCancelsAPendingHandshake)
{
    // The peer never sends anything, so the handshake stays pending until the close.
    session->handshake = {2};
    Outcome o;
    zio_channel_tls_handshake(tls, record_outcome, &o, mark_destroyed, nullptr);
    ASSERT_NE(tls->hs_ioc_tag, 0u);
    EXPECT_EQ(zio_channel_close(ZIO_CHANNEL(tls), &error_abort), 0);
    EXPECT_EQ(tls->hs_ioc_tag, 0u);
    spin();
    // Cancelling skips the completion callback but still runs the destroy notifier, so the opaque
    // data is released without a result being reported.
    EXPECT_EQ(o.calls, 0);
    EXPECT_TRUE(o.destroyed);
}

TEST_F(TlsChannelTest, ByeNowAndLater)
{
    Error *err = nullptr;
    session->bye = {0};
    zio_channel_tls_bye(tls, &err);
    EXPECT_EQ(err, nullptr);

    // A failure in the first step is still inside the call, so it arrives through the caller's
    // pointer.
    session->bye = {-1};
    zio_channel_tls_bye(tls, &err);
    EXPECT_EQ(take_error(&err), "fake bye failed");

    // A termination that has to wait and fails later is reported, never
    // written through the pointer the finished call was given.
    session->bye = {2, -1};
    zio_channel_tls_bye(tls, &err);
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(tls->bye_ioc_tag, 0u);
    // Makes the master readable, and is consumed by the step that then returns -1.
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair->b), "b", 1, &error_abort), 0);
    // Capturing starts after the call has returned and covers just the main-loop turns in which
    // the late failure is printed.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(run_until([&] { return tls->bye_ioc_tag == 0; }));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, nullptr);
    EXPECT_NE(printed.find("fake bye failed"), std::string::npos) << printed;
    EXPECT_EQ(session->log.back(), "bye=-1");
}

TEST_F(TlsChannelTest, CorkedWritesHoldBytesForTheNextWrite)
{
    ZIOChannel *ioc = ZIO_CHANNEL(tls);
    Error *err = nullptr;

    // Nothing can be sent: every byte stays in the session.
    session->budget = 0;
    // The session takes all 5 bytes while corked and the flush sends none. The caller is told that
    // the write blocked, while the channel remembers the 5 bytes in corked.
    EXPECT_EQ(zio_channel_write(ioc, "hello", 5, &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(tls->corked, 5u);
    EXPECT_EQ(peer_received(), "");
    // Still blocked: the same bytes again, still nothing.
    EXPECT_EQ(zio_channel_write(ioc, "hello", 5, &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(tls->corked, 5u);

    // The caller repeats the data with more: the held bytes go first.
    session->budget = SIZE_MAX;
    // Of the 11 bytes, 5 are already held, so just the 6 bytes " world" are new. The result counts
    // all 11, and the peer sees "hello" once.
    EXPECT_EQ(zio_channel_write(ioc, "hello world", 11, &error_abort), 11);
    EXPECT_EQ(tls->corked, 0u);
    EXPECT_EQ(peer_received(), "hello world");

    // Part of a write leaves: the count says how much.
    session->budget = 3;
    // All 5 bytes are held and 3 leave, so the write reports 3 and 2 stay corked.
    EXPECT_EQ(zio_channel_write(ioc, "abcde", 5, &error_abort), 3);
    EXPECT_EQ(tls->corked, 2u);
    session->budget = SIZE_MAX;
    // These 2 bytes are the ones still held; the call adds nothing new, flushes them and reports
    // them as written.
    EXPECT_EQ(zio_channel_write(ioc, "de", 2, &error_abort), 2);
    EXPECT_EQ(tls->corked, 0u);
    EXPECT_EQ(zio_channel_write(ioc, "!", 1, &error_abort), 1);
    EXPECT_EQ(peer_received(), "abcde!");

    // Two elements, and a session that would block while corked.
    struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cd"), 2}};
    EXPECT_EQ(zio_channel_writev(ioc, iov, 2, &error_abort), 4);
    EXPECT_EQ(peer_received(), "abcd");
    // Nothing clears this flag again, so the case comes last. Blocking while corked is an error of
    // its own (-1 with a message), unlike the ordinary would-block result above.
    session->block_corked = true;
    EXPECT_EQ(zio_channel_write(ioc, "x", 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Unexpected TLS blocking I/O while corked");
}

TEST_F(TlsChannelTest, ReadsAndTheEndOfTheStream)
{
    ZIOChannel *ioc = ZIO_CHANNEL(tls);
    char buf[16];
    Error *err = nullptr;

    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof buf, &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(pair->b), "0123456789", 10, &error_abort), 0);
    // A short element ends the read.
    char a[4], b[16];
    struct iovec iov[2] = {{a, 4}, {b, 16}};
    // The first element is filled with 4 bytes and the second gets the remaining 6 of its 16.
    EXPECT_EQ(zio_channel_readv(ioc, iov, 2, &error_abort), 10);
    EXPECT_EQ(std::string(a, 4) + std::string(b, 6), "0123456789");

    session->unclean_eof = true;
    // Ends the peer's sending side, so the transport read returns 0 and unclean_eof turns that
    // into a premature termination.
    zio_channel_shutdown(ZIO_CHANNEL(pair->b), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof buf, &err), -1);
    EXPECT_EQ(take_error(&err), "fake: the TLS connection was non-properly terminated");
    // Relaxed, the unclean end reads as a plain one.
    struct iovec one = {buf, sizeof buf};
    EXPECT_EQ(zio_channel_readv_full(ioc, &one, 1, nullptr, nullptr,
                                     ZIO_CHANNEL_READ_FLAG_RELAXED_EOF, &err),
              0);
    EXPECT_EQ(err, nullptr);
    // So it does once this side has shut its reading down.
    EXPECT_EQ(zio_channel_shutdown(ioc, ZIO_CHANNEL_SHUTDOWN_READ, &error_abort), 0);
    EXPECT_EQ(tls->shutdown, uint32_t(ZIO_CHANNEL_SHUTDOWN_READ));
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof buf, &err), 0);
    EXPECT_EQ(err, nullptr);
}

namespace
{

struct WatchHit {
    int calls = 0;
    ZIOChannel *channel = nullptr;
};

gboolean watch_hit(ZIOChannel *ioc, GIOCondition, gpointer opaque)
{
    auto *hit = static_cast<WatchHit *>(opaque);
    hit->calls++;
    hit->channel = ioc;
    // Removes the source after one hit, so the watch needs no clean-up in the test.
    return G_SOURCE_REMOVE;
}

} // namespace

TEST_F(TlsChannelTest, PendingPlaintextWakesAnInputWatch)
{
    WatchHit hit;
    zio_channel_add_watch(ZIO_CHANNEL(tls), G_IO_IN, watch_hit, &hit, nullptr);
    spin();
    EXPECT_EQ(hit.calls, 0); // the master has nothing, the session neither
    // No socket event accompanies this change, so the watch can notice it only by asking the
    // session for pending bytes.
    session->pending = "buffered";
    EXPECT_TRUE(run_until([&] { return hit.calls > 0; }));
    // The callback is handed the master and not the TLS channel, so code that wants the plaintext
    // has to keep its own pointer to the TLS channel, as the read below does.
    EXPECT_EQ(hit.channel, ZIO_CHANNEL(pair->a));

    char buf[16];
    EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(tls), buf, sizeof buf, &error_abort), 8);
    EXPECT_EQ(std::string(buf, 8), "buffered");
}
