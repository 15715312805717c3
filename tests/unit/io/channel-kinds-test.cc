// The file, command, buffer and null channels: file modes under umask,
// seeking and its refusal on pipes, shutdowns ending blocked pipe reads and
// writes, the stdio warning; commands that echo,
// would block, are reaped by close and ended by finalisation, arguments
// that reach the program literally; buffer writes after seeking back and
// forward and reads past the data; the null channel before and after close.
#include "io-test.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "io/channel-buffer.h"
#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-null.h"
#include "test-util.h"

namespace {

using KindsTest = IoTest;

// A file that can't be read comes back as "<missing>" instead of stopping the test, so a
// comparison with the expected text fails and shows why.
std::string read_file(const std::string &path)
{
    gchar *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &len, nullptr)) {
        return "<missing>";
    }
    // The length is passed along so that a NUL byte in the file doesn't cut the string short. The
    // copy is made before the GLib buffer is freed.
    std::string s(contents, len);
    g_free(contents);
    return s;
}

// ---- File ----

struct ModeCase {
    // The expected mode is the requested one with the umask's bits cleared: 0666 under 022 gives
    // 0644, while 0600 under 022 loses nothing.
    mode_t umask_value;
    mode_t mode;
    mode_t expect;
};

TEST_F(KindsTest, FileCreateHonoursModeUnderUmask)
{
    const ModeCase cases[] = {
        {022, 0666, 0644}, {077, 0666, 0600}, {022, 0600, 0600}, {0, 0640, 0640}};
    // The umask belongs to the whole process and can only be read by setting it. This call fetches
    // the old value for the restore after the loop.
    mode_t old = umask(0);
    int i = 0;
    for (const ModeCase &c : cases) {
        umask(c.umask_value);
        // Each case needs a path of its own, because the mode argument counts only when O_CREAT
        // really creates the file; an existing file would keep its earlier mode.
        std::string path = zuvo_test_tmpdir() + "/mode" + std::to_string(i++);
        ZIOChannelFile *f =
            zio_channel_file_new_path(path.c_str(), O_CREAT | O_WRONLY, c.mode, &error_abort);
        ASSERT_NE(f, nullptr);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // st_mode also holds the file type, so only the permission bits are compared.
        EXPECT_EQ(st.st_mode & 0777, c.expect) << std::oct << c.umask_value << " " << c.mode;
        object_unref(OBJECT(f));
    }
    umask(old);
}

TEST_F(KindsTest, FileReadWriteSeekAndOpenErrors)
{
    std::string path = zuvo_test_tmpdir() + "/data";
    ZIOChannelFile *f =
        zio_channel_file_new_path(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600, &error_abort);
    ZIOChannel *ioc = ZIO_CHANNEL(f);
    EXPECT_TRUE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SEEKABLE));
    struct iovec iov[2] = {{const_cast<char *>("hello "), 6}, {const_cast<char *>("world"), 5}};
    // The "all" calls return 0 for success, not a byte count; 11 bytes are written here from two
    // pieces.
    ASSERT_EQ(zio_channel_writev_all(ioc, iov, 2, &error_abort), 0);
    // Offset 6 is just behind "hello ", so the next five bytes are "world". The buffer is zeroed
    // and longer than that, which leaves it terminated for the string comparison.
    EXPECT_EQ(zio_channel_io_seek(ioc, 6, SEEK_SET, &error_abort), 6);
    char buf[8] = {};
    EXPECT_EQ(zio_channel_read_all(ioc, buf, 5, &error_abort), 0);
    EXPECT_STREQ(buf, "world");
    // The position is now 11, the end of the file. An end before the first byte is the answer 0
    // here, not an error.
    EXPECT_EQ(zio_channel_read_all_eof(ioc, buf, 1, &error_abort), 0);

    Error *err = nullptr;
    EXPECT_FALSE(zio_channel_set_blocking(ioc, true, &err));
    // A match at position 0 makes this a prefix test, so the rest of the message is left open. A
    // regular file refuses the call for either mode.
    EXPECT_EQ(take_error(&err).rfind("Failed to set FD nonblocking", 0), 0u);
    EXPECT_FALSE(zio_channel_set_blocking(ioc, false, &err));
    EXPECT_EQ(take_error(&err).rfind("Failed to set FD nonblocking", 0), 0u);
    // Close resets the descriptor to -1 but the object lives on until the unref, which is why the
    // field can still be read in between.
    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(f->fd, -1);
    object_unref(OBJECT(f));
    EXPECT_EQ(read_file(path), "hello world");

    // The parent directory doesn't exist, so both opens fail with the same errno. The wording
    // follows the flags: "create" with O_CREAT, "open" without it.
    std::string missing = zuvo_test_tmpdir() + "/no/such";
    EXPECT_EQ(zio_channel_file_new_path(missing.c_str(), O_RDONLY, 0, &err), nullptr);
    EXPECT_EQ(take_error(&err), "Could not open '" + missing + "': No such file or directory");
    EXPECT_EQ(zio_channel_file_new_path(missing.c_str(), O_CREAT | O_WRONLY, 0600, &err), nullptr);
    EXPECT_EQ(take_error(&err), "Could not create '" + missing + "': No such file or directory");
}

TEST_F(KindsTest, FileOnAPipeIsNotSeekableAndWaitsNeedSockets)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelFile *r = zio_channel_file_new_dupfd(fds[0], &error_abort);
    // The channel holds a duplicate, so the original read end can be closed at once without
    // affecting it.
    close(fds[0]);
    ZIOChannel *ioc = ZIO_CHANNEL(r);
    EXPECT_FALSE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SEEKABLE));
    Error *err = nullptr;
    // SEEK_CUR is 1, hence "whence 1" in the text; a pipe answers any seek with ESPIPE, "Illegal
    // seek".
    EXPECT_EQ(zio_channel_io_seek(ioc, 3, SEEK_CUR, &err), -1);
    EXPECT_EQ(take_error(&err), "Unable to seek to offset 3 whence 1 in file: Illegal seek");

    testing::internal::CaptureStderr();
    zio_channel_set_aio_fd_handler(
        ioc, zuvo_get_aio_context(), [](void *) {}, nullptr, nullptr, nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    // The warning names the channel's own duplicate, so the number comes from the channel and not
    // from fds[0], which is closed by now.
    EXPECT_NE(said.find("fd=" + std::to_string(r->fd) +
                        " is not a socket, AIO implementation is missing"),
              std::string::npos)
        << said;

    // A watch on the pipe fires once the writer has written.
    int got = 0;
    zio_channel_add_watch(
        ioc, G_IO_IN,
        [](ZIOChannel *, GIOCondition c, gpointer o) -> gboolean {
            *static_cast<int *>(o) = int(c);
            // Returning FALSE removes the source after its first dispatch, so nothing is left
            // pointing at the local variable it writes to.
            return FALSE;
        },
        &got, nullptr);
    ASSERT_EQ(write(fds[1], "p", 1), 1);
    EXPECT_TRUE(run_until([&] { return got != 0; }));
    EXPECT_EQ(got, G_IO_IN);
    close(fds[1]);
    object_unref(OBJECT(r));

    EXPECT_EQ(zio_channel_file_new_dupfd(-1, &err), nullptr);
    EXPECT_EQ(take_error(&err), "Could not dup FD -1: Bad file descriptor");
}

// A 1 MiB write (WRITE_SIDE) or a one-byte read on IOC in a thread of its
// own, which must wait; then the shutdown HOW, which must end the wait
// (ENDS) or leave it be, in which case the close of *PEER (then -1) ends it.
// The call's result and error text.
std::pair<int, std::string> shut_down_a_waiting_call(ZIOChannel *ioc, bool write_side,
                                                     ZIOChannelShutdown how, bool ends, int *peer)
{
    // A Linux pipe holds 64 KiB by default, so a write of 1048576 bytes fills it and has to wait
    // for a reader that never comes.
    std::vector<uint8_t> data = pattern_bytes(1 << 20, 3);
    // Only this flag is looked at while the worker runs, so only it is atomic. The result and the
    // error text are plain variables and may be read only after the join.
    std::atomic<bool> done{false};
    int ret = 0;
    std::string error;
    std::thread worker([&] {
        Error *err = nullptr;
        if (write_side) {
            ret = zio_channel_write_all(ioc, reinterpret_cast<char *>(data.data()), data.size(),
                                        &err);
        } else {
            char buf[1];
            ret = zio_channel_read_all_eof(ioc, buf, 1, &err);
        }
        // The flag is set last, once the result and the error text are both in place.
        error = take_error(&err);
        done = true;
    });
    // The peer holds far less than a MiB and sends nothing.
    g_usleep(100 * 1000);
    // The pause gives the worker time to get into its call. If the call had already returned, the
    // shutdown would have no wait to end and the case would prove nothing.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(zio_channel_shutdown(ioc, how, &error_abort), 0);
    if (ends) {
        // Polling up to a deadline, instead of joining straight away, turns a shutdown that fails
        // to wake the worker into a failed expectation and not a hang.
        int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
        while (!done && g_get_monotonic_time() < deadline) {
            g_usleep(1000);
        }
        EXPECT_TRUE(done.load());
    } else {
        // A shutdown of the other direction must change nothing, so the worker gets a further 100
        // ms in which it could wrongly return.
        g_usleep(100 * 1000);
        EXPECT_FALSE(done.load()) << "the other direction's shutdown ended it";
    }
    // This covers the cases meant to keep waiting and also a shutdown that failed to work; without
    // it the join would block forever. The -1 tells the caller that the descriptor is already
    // closed.
    if (!done) {
        // The peer ends the wait the ordinary way.
        close(*peer);
        *peer = -1;
    }
    // The worker writes to this function's locals by reference, so it has to finish before they
    // are returned.
    worker.join();
    return {ret, error};
}

// A thread blocked writing a full pipe, or reading an empty one, ends with
// the channel's shutdown of that direction (and only that direction); the
// descriptor's mode is the caller's again after close.
TEST_F(KindsTest, FileShutdownEndsABlockedPipeWriteOrRead)
{
    // "ends" is true when the shutdown covers the direction of the blocked call; BOTH covers
    // either one.
    struct Case {
        ZIOChannelShutdown how;
        bool write_side;
        bool ends;
    };
    // A write to a pipe without a reader fails with EPIPE, as in the program.
    struct sigaction ignore = {}, old = {};
    // By default SIGPIPE would kill the test process before the write could report its error. The
    // old action is put back after the loop.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    const Case cases[] = {
        {ZIO_CHANNEL_SHUTDOWN_WRITE, true, true}, {ZIO_CHANNEL_SHUTDOWN_BOTH, true, true},
        {ZIO_CHANNEL_SHUTDOWN_READ, true, false}, {ZIO_CHANNEL_SHUTDOWN_READ, false, true},
        {ZIO_CHANNEL_SHUTDOWN_BOTH, false, true}, {ZIO_CHANNEL_SHUTDOWN_WRITE, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "how " << int(c.how) << " write " << c.write_side);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A pipe's write end is fds[1] and its read end fds[0], so the channel's end depends on
        // which direction is under test.
        int mine = c.write_side ? fds[1] : fds[0];
        int peer = c.write_side ? fds[0] : fds[1];
        // The channel's descriptor shares its mode with MINE.
        ZIOChannelFile *f = zio_channel_file_new_dupfd(mine, &error_abort);
        ZIOChannel *ioc = ZIO_CHANNEL(f);
        EXPECT_TRUE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN));
        auto [ret, error] = shut_down_a_waiting_call(ioc, c.write_side, c.how, c.ends, &peer);
        // Result and text are the same whether the shutdown or the peer's close ended the call.
        // What tells the two apart is the done flag checked in the helper.
        if (c.write_side) {
            // Shut down, or (the other direction's case) the reader gone.
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(error, "Unable to write to file: Broken pipe");
        } else {
            // The end of the data, as a socket's shutdown gives.
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(error, "");
        }
        if (c.ends) {
            // Later calls in the shut direction end at once.
            Error *err = nullptr;
            // The peer is still open when the shutdown itself ended the wait, so the broken pipe
            // or the end of data seen here comes from the shutdown and not from a missing other
            // end.
            if (c.write_side) {
                EXPECT_EQ(zio_channel_write_all(ioc, "x", 1, &err), -1);
                EXPECT_EQ(take_error(&err), "Unable to write to file: Broken pipe");
            } else {
                char buf[1];
                EXPECT_EQ(zio_channel_read_all_eof(ioc, buf, 1, &err), 0);
            }
        }
        // Status flags belong to the open file description, which a duplicate shares, so the
        // channel's O_NONBLOCK can be seen through the test's own descriptor.
        EXPECT_NE(fcntl(mine, F_GETFL) & O_NONBLOCK, 0) << "waits in poll, not in the call";
        // Dropping the last reference closes the channel's duplicate and restores the mode. The
        // test's descriptor stays open until after the check, as it is the only one left to ask.
        object_unref(OBJECT(f));
        EXPECT_EQ(fcntl(mine, F_GETFL) & O_NONBLOCK, 0) << "the mode is given back";
        close(mine);
        // A value of -1 means the helper has closed this end already; a second close could hit a
        // descriptor number that has been reused.
        if (peer >= 0) {
            close(peer);
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// The same for a pty whose other end never reads (or never writes): either
// end of the pair as the channel's, the direction's shutdown ending the
// wait, the other direction's leaving it to the peer's close.  A regular
// file keeps plain calls (it never waits for a reader).
TEST_F(KindsTest, FileShutdownEndsABlockedPtyWriteOrRead)
{
    struct Case {
        bool master;
        bool write_side;
        ZIOChannelShutdown how;
        bool ends;
    };
    // The first four cases shut the direction that is waiting, on both ends of the pair; the last
    // two shut the opposite one and depend on the peer's close.
    const Case cases[] = {
        {false, true, ZIO_CHANNEL_SHUTDOWN_WRITE, true},
        {false, false, ZIO_CHANNEL_SHUTDOWN_READ, true},
        {true, true, ZIO_CHANNEL_SHUTDOWN_BOTH, true},
        {true, false, ZIO_CHANNEL_SHUTDOWN_READ, true},
        {false, true, ZIO_CHANNEL_SHUTDOWN_READ, false},
        {false, false, ZIO_CHANNEL_SHUTDOWN_WRITE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "master " << c.master << " write " << c.write_side
                                        << " how " << int(c.how));
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The slave can be opened only after it has been granted and unlocked, so these calls come
        // before the open.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        // A fresh terminal gathers input into lines, echoes it and translates some bytes. Raw mode
        // turns that off, so the pair passes bytes much as a pipe does.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        int mine = c.master ? master : slave;
        int peer = c.master ? slave : master;
        ZIOChannelFile *f = zio_channel_file_new_dupfd(mine, &error_abort);
        ZIOChannel *ioc = ZIO_CHANNEL(f);
        // The mode is looked at before the blocking call here, so the channel must have switched
        // it on creation and not on first use.
        EXPECT_NE(fcntl(mine, F_GETFL) & O_NONBLOCK, 0) << "waits in poll, not in the call";
        auto [ret, error] = shut_down_a_waiting_call(ioc, c.write_side, c.how, c.ends, &peer);
        // When the peer's close ended the wait, neither branch runs: for a terminal the test makes
        // no claim about the result of that.
        if (c.ends && c.write_side) {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(error, "Unable to write to file: Broken pipe");
        } else if (c.ends) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(error, "");
        }
        object_unref(OBJECT(f));
        EXPECT_EQ(fcntl(mine, F_GETFL) & O_NONBLOCK, 0) << "the mode is given back";
        close(mine);
        if (peer >= 0) {
            close(peer);
        }
    }

    std::string path = zuvo_test_tmpdir() + "/plain-file";
    ZIOChannelFile *f =
        zio_channel_file_new_path(path.c_str(), O_CREAT | O_WRONLY, 0600, &error_abort);
    // A regular file is left in its normal mode; the negative pipe_flags marks a channel that does
    // not use the poll-based path.
    EXPECT_EQ(fcntl(f->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_LT(f->pipe_flags, 0) << "plain calls";
    EXPECT_EQ(zio_channel_write_all(ZIO_CHANNEL(f), "abc", 3, &error_abort), 0);
    object_unref(OBJECT(f));
    unlink(path.c_str());
}

// A pipe that was non-blocking already keeps the would-block answer, and a
// shutdown still refuses later writes.
TEST_F(KindsTest, FileShutdownOfANonBlockingPipe)
{
    int fds[2];
    // Both ends start out non-blocking, so the channel finds the flag set and has not introduced
    // it.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ZIOChannelFile *f = zio_channel_file_new_dupfd(fds[0], &error_abort);
    ZIOChannel *ioc = ZIO_CHANNEL(f);
    char buf[4];
    Error *err = nullptr;
    // Would-block is a return value of its own and sets no error, so callers must tell it from -1
    // before they look at the error.
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof(buf), &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(zio_channel_shutdown(ioc, ZIO_CHANNEL_SHUTDOWN_READ, &error_abort), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // Three bytes are waiting in the pipe, yet the read reports the end of data: the shutdown
    // takes precedence over what has arrived.
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof(buf), &err), 0);
    object_unref(OBJECT(f));
    // The channel gives back the mode it found, not blocking mode as such, so here the flag has to
    // remain set.
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    close(fds[0]);

    ZIOChannelFile *w = zio_channel_file_new_dupfd(fds[1], &error_abort);
    ASSERT_EQ(zio_channel_shutdown(ZIO_CHANNEL(w), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    EXPECT_EQ(zio_channel_write_all(ZIO_CHANNEL(w), "x", 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Unable to write to file: Broken pipe");
    object_unref(OBJECT(w));
    close(fds[1]);
}

TEST_F(KindsTest, FileOnStdioWarnsAndStillWraps)
{
    // The channel takes over descriptor 1 itself, not a duplicate, and will close it, so standard
    // output is kept under another number first.
    int saved = dup(1);
    testing::internal::CaptureStderr();
    ZIOChannelFile *f = zio_channel_file_new_fd(1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("warning: potential bug: creating a channel from stdio fd 1; the fd will "
                        "be closed when the channel is destroyed"),
              std::string::npos)
        << said;
    EXPECT_EQ(f->fd, 1);
    object_unref(OBJECT(f));
    // F_GETFD fails on a descriptor that isn't open, which makes -1 the sign that it was closed.
    EXPECT_EQ(fcntl(1, F_GETFD), -1); // the channel closed it
    // Standard output goes back to number 1, or the output of everything that follows would be
    // lost.
    dup2(saved, 1);
    close(saved);
}

// ---- Command ----

bool process_gone(GPid pid)
{
    // A zombie still has its /proc entry.
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

TEST_F(KindsTest, CatEchoesOneMiB)
{
    const char *argv[] = {"/bin/cat", nullptr};
    ZIOChannelCommand *c = zio_channel_command_new_spawn(argv, O_RDWR, &error_abort);
    ASSERT_NE(c, nullptr);
    ZIOChannel *ioc = ZIO_CHANNEL(c);
    EXPECT_GE(c->readfd, 0);
    EXPECT_GE(c->writefd, 0);
    EXPECT_EQ(c->parent.features, 0u);
    std::vector<uint8_t> data = pattern_bytes(1 << 20, 9);
    std::vector<uint8_t> back(data.size());
    // Writing and reading must overlap. With one thread writing the whole MiB first, cat would
    // fill its output pipe, stop reading its input, and both sides would wait for each other.
    std::thread writer([&] {
        EXPECT_EQ(zio_channel_write_all(ioc, reinterpret_cast<char *>(data.data()), data.size(),
                                        &error_abort),
                  0);
    });
    EXPECT_EQ(
        zio_channel_read_all(ioc, reinterpret_cast<char *>(back.data()), back.size(), &error_abort),
        0);
    writer.join();
    EXPECT_EQ(back, data);
    // The pid is copied first because close resets the field to 0. The process must then be gone
    // from /proc, which it leaves only once it has been reaped.
    GPid pid = c->pid;
    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    EXPECT_TRUE(process_gone(pid));
    object_unref(OBJECT(c));
}

TEST_F(KindsTest, CloseReapsTheChildAndReadOnlyRefusesWrites)
{
    const char *argv[] = {"/bin/echo", "hi", nullptr};
    ZIOChannelCommand *c = zio_channel_command_new_spawn(argv, O_RDONLY, &error_abort);
    ZIOChannel *ioc = ZIO_CHANNEL(c);
    EXPECT_EQ(c->writefd, -1);
    char buf[3];
    EXPECT_EQ(zio_channel_read_all(ioc, buf, 3, &error_abort), 0);
    EXPECT_EQ(std::string(buf, 3), "hi\n");
    // The missing write side is an outright error in both modes; a non-blocking channel must not
    // report it as would-block.
    for (bool blocking : {true, false}) {
        zio_channel_set_blocking(ioc, blocking, &error_abort);
        Error *err = nullptr;
        EXPECT_EQ(zio_channel_write_all(ioc, "x", 1, &err), -1);
        EXPECT_EQ(take_error(&err), "Unable to write to command: Bad file descriptor");
    }
    GPid pid = c->pid;
    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(c->pid, 0);
    object_unref(OBJECT(c));
}

TEST_F(KindsTest, NonBlockingReadOfASilentChildWouldBlockAndFinaliseEndsIt)
{
    const char *argv[] = {"/bin/sleep", "5", nullptr};
    ZIOChannelCommand *c = zio_channel_command_new_spawn(argv, O_RDONLY, &error_abort);
    ZIOChannel *ioc = ZIO_CHANNEL(c);
    ASSERT_TRUE(zio_channel_set_blocking(ioc, false, &error_abort));
    char buf[4];
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof(buf), &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);
    GPid pid = c->pid;
    // No close is called before this, so finalisation alone has to end and reap a child that would
    // otherwise sleep on for seconds.
    object_unref(OBJECT(c));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(KindsTest, FinalisingAChildThatIgnoresTermKillsItWithinTheBound)
{
    const char *argv[] = {"/usr/bin/python3", "-c",
                          "import signal, sys, time\n"
                          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                          "print('ready', flush=True)\n"
                          "time.sleep(60)\n",
                          nullptr};
    ZIOChannelCommand *c = zio_channel_command_new_spawn(argv, O_RDONLY, &error_abort);
    char buf[6];
    // These six bytes are "ready" and its newline, printed after the child began to ignore
    // SIGTERM. Without waiting for them, the signal could arrive during start-up, kill the child
    // at once and upset the lower time bound.
    ASSERT_EQ(zio_channel_read_all(ZIO_CHANNEL(c), buf, 6, &error_abort), 0);
    GPid pid = c->pid;
    int64_t start = g_get_monotonic_time();
    object_unref(OBJECT(c));
    // The monotonic clock counts microseconds, so dividing by 1000 gives milliseconds.
    int64_t took_ms = (g_get_monotonic_time() - start) / 1000;
    // The grace period is 1000 ms; the margin above it is for a loaded
    // machine, far below the 60 s the child would otherwise take.
    EXPECT_LT(took_ms, 3000);
    EXPECT_GE(took_ms, 900); // it did wait for SIGTERM first
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(KindsTest, ArgumentsReachTheProgramLiterally)
{
    // A shell would run the first argument and split the command at the semicolon. Passed on
    // directly, both are plain text which echo joins with spaces.
    const char *argv[] = {"/bin/echo", "$(touch X)", ";", "ls", nullptr};
    ZIOChannelCommand *c = zio_channel_command_new_spawn(argv, O_RDONLY, &error_abort);
    // A new command channel is non-blocking; read to the end blocking.
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(c), true, &error_abort));
    std::string out;
    char buf[64];
    for (;;) {
        ssize_t n = zio_channel_read(ZIO_CHANNEL(c), buf, sizeof(buf), &error_abort);
        // Zero is the end of the child's output. Shorter reads are normal and are simply appended.
        if (n <= 0) {
            break;
        }
        out.append(buf, size_t(n));
    }
    EXPECT_EQ(zio_channel_close(ZIO_CHANNEL(c), &error_abort), 0);
    object_unref(OBJECT(c));
    EXPECT_EQ(out, "$(touch X) ; ls\n");
    // No file X may exist in either directory where a command that had been run might have left
    // it.
    EXPECT_NE(access((zuvo_test_tmpdir() + "/X").c_str(), F_OK), 0);
    EXPECT_NE(access("X", F_OK), 0);
}

TEST_F(KindsTest, SpawnFailuresAndTheWriteOnlyMode)
{
    // The name has no directory part and still isn't found, since the spawn does not search PATH.
    const char *bare[] = {"echo", "hi", nullptr};
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_command_new_spawn(bare, O_RDONLY, &err), nullptr);
    // The bytes are the UTF-8 curly quotes. The literal is split before "echo" because its "e" is
    // a hexadecimal digit and would be read as part of the escape.
    EXPECT_EQ(take_error(&err), "Failed to execute child process \xe2\x80\x9c"
                                "echo\xe2\x80\x9d (No such file or "
                                "directory)");
    const char *cat[] = {"/bin/cat", nullptr};
    // O_ACCMODE is the mask 3, which is none of read-only (0), write-only (1) or read-write (2).
    EXPECT_EQ(zio_channel_command_new_spawn(cat, O_ACCMODE, &err), nullptr);
    EXPECT_EQ(take_error(&err), "Invalid access mode 3 for a command channel");

    // Write only: the child's output is discarded.
    ZIOChannelCommand *c = zio_channel_command_new_spawn(cat, O_WRONLY, &error_abort);
    EXPECT_EQ(c->readfd, -1);
    EXPECT_GE(c->writefd, 0);
    EXPECT_EQ(zio_channel_write_all(ZIO_CHANNEL(c), "discarded\n", 10, &error_abort), 0);
    char b;
    EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(c), &b, 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Unable to read from command: Bad file descriptor");
    EXPECT_EQ(zio_channel_close(ZIO_CHANNEL(c), &error_abort), 0);
    object_unref(OBJECT(c));
}

// ---- Buffer ----

std::string contents(ZIOChannelBuffer *b)
{
    // The length is the bytes in use, not the capacity, and zero bytes inside the data are kept.
    return std::string(reinterpret_cast<char *>(b->data), b->usage);
}

// Reads and writes move one shared position, so a case must seek back before it can read what it
// has just written.
struct BufferStep {
    char op;          // 'w' write text, 's' seek to pos, 'r' read n into the result
    const char *text; // write
    size_t n;         // seek position or read length
};

struct BufferCase {
    const char *name;
    std::vector<BufferStep> steps;
    std::string data;  // bytes held afterwards
    std::string reads; // what the reads returned, concatenated
    size_t offset;
};

TEST_F(KindsTest, BufferTable)
{
    // In the hole case, 5 bytes, a seek to 10 and 1 more byte make 11, with zeros at 5 to 9; its
    // expected string needs an explicit length because of them. In the case that writes past the
    // end, 4 bytes from offset 6 replace two and add two, giving 10.
    const BufferCase cases[] = {
        {"append then read back",
         {{'w', "hello", 0}, {'s', nullptr, 0}, {'r', nullptr, 9}},
         "hello",
         "hello",
         5},
        {"backward seek overwrites in place",
         {{'w', "abcdefgh", 0}, {'s', nullptr, 2}, {'w', "XY", 0}},
         "abXYefgh",
         "",
         4},
        {"backward seek writes past the end",
         {{'w', "abcdefgh", 0}, {'s', nullptr, 6}, {'w', "1234", 0}},
         "abcdef1234",
         "",
         10},
        {"forward seek leaves a zeroed hole",
         {{'w', "12345", 0}, {'s', nullptr, 10}, {'w', "x", 0}},
         std::string("12345\0\0\0\0\0x", 11),
         "",
         11},
        {"read past the data",
         {{'w', "12345", 0}, {'s', nullptr, 10}, {'r', nullptr, 4}},
         "12345",
         "",
         10},
        {"read across the end",
         {{'w', "12345", 0}, {'s', nullptr, 3}, {'r', nullptr, 10}},
         "12345",
         "45",
         5},
        {"read at the end", {{'w', "12345", 0}, {'r', nullptr, 3}}, "12345", "", 5},
    };
    for (const BufferCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Capacity exactly what the first write needs, so any copy beyond it
        // is outside the allocation.
        ZIOChannelBuffer *b = zio_channel_buffer_new(0);
        ZIOChannel *ioc = ZIO_CHANNEL(b);
        std::string reads;
        for (const BufferStep &s : c.steps) {
            switch (s.op) {
            case 'w':
                EXPECT_EQ(zio_channel_write(ioc, s.text, strlen(s.text), &error_abort),
                          ssize_t(strlen(s.text)));
                break;
            case 's':
                EXPECT_EQ(zio_channel_io_seek(ioc, off_t(s.n), SEEK_SET, &error_abort), off_t(s.n));
                break;
            case 'r': {
                std::vector<char> buf(s.n);
                ssize_t n = zio_channel_read(ioc, buf.data(), buf.size(), &error_abort);
                // This stops the case before a negative result could be converted into a huge
                // length for the append below.
                ASSERT_GE(n, 0);
                reads.append(buf.data(), size_t(n));
                break;
            }
            }
        }
        EXPECT_EQ(contents(b), c.data);
        EXPECT_EQ(reads, c.reads);
        // A read past the data returns nothing and leaves the position where it was: after a seek
        // to 10 in 5 bytes it is still 10.
        EXPECT_EQ(b->offset, c.offset);
        EXPECT_GE(b->capacity, b->usage);
        object_unref(OBJECT(b));
    }
}

TEST_F(KindsTest, BufferSeekIgnoresWhenceAndCloseEmpties)
{
    ZIOChannelBuffer *b = zio_channel_buffer_new(16);
    ZIOChannel *ioc = ZIO_CHANNEL(b);
    EXPECT_EQ(b->capacity, 16u);
    EXPECT_EQ(b->usage, 0u);
    // The buffer starts zeroed up to its last byte, even though none of it counts as used yet.
    EXPECT_EQ(b->data[15], 0);
    EXPECT_TRUE(zio_channel_set_blocking(ioc, false, &error_abort));
    struct iovec iov[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cde"), 3}};
    EXPECT_EQ(zio_channel_writev(ioc, iov, 2, &error_abort), 5);
    // Five bytes are held, so a real SEEK_END would land at 9; the answer 4 shows the offset being
    // taken as absolute.
    EXPECT_EQ(zio_channel_io_seek(ioc, 4, SEEK_END, &error_abort), 4);
    EXPECT_EQ(b->offset, 4u);
    char out[2][2] = {};
    struct iovec riov[2] = {{out[0], 2}, {out[1], 2}};
    // One byte is left from offset 4, so the read is short: it goes into the first vector and the
    // second stays untouched.
    EXPECT_EQ(zio_channel_readv(ioc, riov, 2, &error_abort), 1);
    EXPECT_EQ(out[0][0], 'e');

    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(b->data, nullptr);
    // The three values are unsigned, so a sum of zero stands for each of them being zero.
    EXPECT_EQ(b->capacity + b->usage + b->offset, 0u);
    // A closed buffer channel can be used again: the write allocates anew and starts at offset 0.
    EXPECT_EQ(zio_channel_write_all(ioc, "again", 5, &error_abort), 0);
    EXPECT_EQ(contents(b), "again");

    // Users may fill the buffer themselves and replay it from the start.
    b->usage = 2;
    // The earlier write left the position at 5, beyond the shortened data, so a replay has to seek
    // back to 0 first.
    zio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort);
    char two[3] = {};
    // The result 1 means the full count was read, as opposed to 0 for an end before any byte.
    EXPECT_EQ(zio_channel_read_all_eof(ioc, two, 2, &error_abort), 1);
    EXPECT_STREQ(two, "ag");
    object_unref(OBJECT(b));
}

// The dispatched value is what was asked for, cut down to what the channel serves. A buffer serves
// input and output, so adding G_IO_PRI yields just those two, and G_IO_PRI alone yields 0.
struct WatchCase {
    bool null_kind;
    GIOCondition asked;
    int dispatched; // 0: never ready
};

TEST_F(KindsTest, MemoryWatchesAreReadyAtOnceForWhatTheyServe)
{
    const WatchCase cases[] = {
        {false, GIOCondition(G_IO_IN | G_IO_OUT | G_IO_PRI), G_IO_IN | G_IO_OUT},
        {false, G_IO_OUT, G_IO_OUT},
        {false, G_IO_PRI, 0},
        {true, GIOCondition(G_IO_IN | G_IO_PRI), G_IO_IN | G_IO_PRI},
        {true, G_IO_HUP, G_IO_HUP},
    };
    for (const WatchCase &c : cases) {
        ZIOChannel *ioc = c.null_kind ? ZIO_CHANNEL(zio_channel_null_new())
                                      : ZIO_CHANNEL(zio_channel_buffer_new(0));
        int got = 0;
        guint id = zio_channel_add_watch(
            ioc, c.asked,
            [](ZIOChannel *, GIOCondition cond, gpointer o) -> gboolean {
                *static_cast<int *>(o) = int(cond);
                return FALSE;
            },
            &got, nullptr);
        // The number of turns is fixed because waiting for the callback would never end in the
        // case that expects none.
        for (int i = 0; i < 3; i++) {
            main_loop_wait(true);
        }
        EXPECT_EQ(got, c.dispatched) << c.null_kind << " " << c.asked;
        // A dispatched source has removed itself by returning FALSE, so its id is no longer valid.
        // One that never fired is still attached, with a pointer to this iteration's local, and
        // has to be removed here.
        if (!c.dispatched) {
            g_source_remove(id);
        }
        object_unref(OBJECT(ioc));
    }
}

// ---- Null ----

TEST_F(KindsTest, NullDiscardsUntilClosed)
{
    ZIOChannelNull *n = zio_channel_null_new();
    ZIOChannel *ioc = ZIO_CHANNEL(n);
    char buf[4];
    // Both vectors name the same array, which is harmless as the bytes are discarded; only the
    // lengths count, 4 + 3 = 7.
    struct iovec iov[2] = {{buf, 4}, {buf, 3}};
    EXPECT_EQ(zio_channel_writev(ioc, iov, 2, &error_abort), 7);
    EXPECT_EQ(zio_channel_read(ioc, buf, 4, &error_abort), 0);
    EXPECT_EQ(zio_channel_read_all_eof(ioc, buf, 4, &error_abort), 0);
    // The requested offset is ignored, since there is no position to keep: the answer is 0 and not
    // 99.
    EXPECT_EQ(zio_channel_io_seek(ioc, 99, SEEK_SET, &error_abort), 0);
    EXPECT_TRUE(zio_channel_set_blocking(ioc, false, &error_abort));

    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    Error *err = nullptr;
    // After close, writes and reads both fail, unlike the buffer channel, which accepts new data
    // again.
    EXPECT_EQ(zio_channel_write_all(ioc, "x", 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Channel is closed: Invalid argument");
    EXPECT_EQ(zio_channel_read(ioc, buf, 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Channel is closed: Invalid argument");
    object_unref(OBJECT(n));
}

} // namespace
