// The standard input/output back end: a console on a pseudo-terminal in
// this process (records, holding input while the front end is full,
// resize, removal), and the real thing in child processes: a terminal in
// tmux (Ctrl-C with and without signals, resize, the terminal put back
// after every kind of exit) and piped input (carriage returns, 64 KiB to a
// slow front end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chardev/char-win.h"
#include "chardev-test-util.h"
#include "system/bzl.h"
#include "test-util.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace
{

bool same_termios(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// ---- A console on a pseudo-terminal, in this process ---------------------------------

class StdioConsoleTest : public testing::Test
{
  protected:
    int master = -1, slave = -1;
    HANDLE old_in = nullptr, old_out = nullptr;
    struct termios before = {};

    void SetUp() override
    {
        chardev_test_init();
        bzl_lock();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
        ioctl(master, TIOCSWINSZ, &ws);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        old_in = GetStdHandle(STD_INPUT_HANDLE);
        old_out = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, zuvo_win32_console_from_fd(dup(slave)));
        SetStdHandle(STD_OUTPUT_HANDLE, zuvo_win32_file_from_fd(dup(slave)));
    }
    void TearDown() override
    {
        CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
        CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        SetStdHandle(STD_INPUT_HANDLE, old_in);
        SetStdHandle(STD_OUTPUT_HANDLE, old_out);
        close(slave);
        close(master);
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }

    Chardev *open_with(TestSink *sink, const char *text = "stdio,id=con")
    {
        Chardev *chr = chardev_test_create(text, &error_abort);
        sink->attach(chr);
        return chr;
    }
    void type(const char *text)
    {
        ASSERT_EQ(write(master, text, strlen(text)), ssize_t(strlen(text)));
    }
    static void spin(int n)
    {
        for (int i = 0; i < n; i++) {
            main_loop_wait(true);
        }
    }
};

TEST_F(StdioConsoleTest, RawKeysAsTypedAndTheTerminalPutBack)
{
    TestSink sink;
    sink.room = 100;
    Chardev *chr = open_with(&sink, "stdio,id=con,signal=off");
    struct termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ISIG)) << std::hex << now.c_lflag;
    EXPECT_FALSE(now.c_iflag & (ICRNL | IXON)) << std::hex << now.c_iflag;
    // Control characters arrive unchanged, without waiting for a line.
    type("a\x03\r\x11\x13");
    sink.poll_until(5);
    EXPECT_EQ(sink.input, std::string("a\x03\r\x11\x13"));
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.front(), CHR_EVENT_OPENED);
    EXPECT_EQ(chr->cols, 80);
    EXPECT_EQ(chr->rows, 24);
    object_unparent(OBJECT(chr));
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_TRUE(same_termios(now, before));
}

TEST_F(StdioConsoleTest, SignalOnKeepsInterruptsWithTheTerminal)
{
    TestSink sink;
    Chardev *chr = open_with(&sink);
    struct termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_TRUE(now.c_lflag & ISIG);
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO));
    object_unparent(OBJECT(chr));
}

TEST_F(StdioConsoleTest, InputWaitsWhileTheFrontEndIsFull)
{
    TestSink sink;
    Chardev *chr = open_with(&sink);
    type("hello");
    spin(50);
    EXPECT_EQ(sink.input, "");
    sink.offer(2, 2);
    EXPECT_EQ(sink.input, "he");
    sink.offer(100, 5);
    EXPECT_EQ(sink.input, "hello");
    object_unparent(OBJECT(chr));
}

TEST_F(StdioConsoleTest, OnlyAutoRepeatsBeyondTheRoomDrop)
{
    TestSink sink;
    sink.room = 2;
    Chardev *chr = open_with(&sink);
    INPUT_RECORD recs[2] = {};
    for (auto &r : recs) {
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = TRUE;
    }
    recs[0].Event.KeyEvent.wRepeatCount = 5;
    recs[0].Event.KeyEvent.uChar.AsciiChar = 'r';
    recs[1].Event.KeyEvent.wRepeatCount = 1;
    recs[1].Event.KeyEvent.uChar.AsciiChar = 's';
    DWORD n = 0;
    ASSERT_TRUE(WriteConsoleInputA(GetStdHandle(STD_INPUT_HANDLE), recs, 2, &n));
    sink.offer(0, 2);
    EXPECT_EQ(sink.input, "rr");
    // The second key was not read while there was no room for it.
    sink.offer(10, 3);
    EXPECT_EQ(sink.input, "rrs");
    object_unparent(OBJECT(chr));
}

TEST_F(StdioConsoleTest, WindowChangeRaisesResize)
{
    TestSink sink;
    sink.room = 10;
    Chardev *chr = open_with(&sink);
    struct winsize ws = {.ws_row = 30, .ws_col = 100, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    // This process has no controlling terminal: send what the kernel would.
    raise(SIGWINCH);
    for (int i = 0; i < 2000 && chr->cols != 100; i++) {
        main_loop_wait(true);
        g_usleep(500);
    }
    EXPECT_EQ(chr->cols, 100);
    EXPECT_EQ(chr->rows, 30);
    EXPECT_EQ(sink.events.back(), CHR_EVENT_RESIZE);
    object_unparent(OBJECT(chr));
}

TEST_F(StdioConsoleTest, TypingAfterRemovalReachesNothing)
{
    for (int room : {0, 10}) {
        TestSink sink;
        sink.room = room;
        Chardev *chr = open_with(&sink);
        spin(5);
        object_unparent(OBJECT(chr));
        type("late");
        spin(20);
        EXPECT_EQ(sink.input, "") << room;
        tcflush(slave, TCIFLUSH);
    }
}

TEST_F(StdioConsoleTest, OneConsoleDeviceAtATime)
{
    TestSink sink;
    Chardev *chr = open_with(&sink);
    Error *err = nullptr;
    EXPECT_EQ(chardev_test_create("stdio,id=second", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "zuvo_add_wait_object: failed");
    error_free(err);
    object_unparent(OBJECT(chr));
}

TEST_F(StdioConsoleTest, WritesGoToStandardOutput)
{
    TestSink sink;
    Chardev *chr = open_with(&sink);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("out!"), 4), 4);
    char buf[16] = {};
    ssize_t n = read(master, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "out!");
    object_unparent(OBJECT(chr));
}

// ---- Child processes ----------------------------------------------------------------

// The child side: a stdio device whose front end records what it gets in
// $ZUVO_STDIO_DIR: in.bin (the bytes), events.txt ("EVENT COLSxROWS"),
// ready (after open) and pid.  'q' ends it with 0, 'x' with 1, 'k'
// removes the device and ends it with 0 a little later.  With
// ZUVO_STDIO_EXPECT=N it ends once N bytes arrived; with ZUVO_STDIO_SLOW
// the front end takes one byte and then refuses for a few rounds.
struct Child {
    std::string dir;
    CharFrontend fe = {};
    Chardev *chr = nullptr;
    FILE *in = nullptr;
    long expect = -1;
    long got = 0;
    bool slow = false;
    int paused = 0;
    bool removed = false;
};
Child child;

void child_mark(const char *name, const std::string &text)
{
    std::ofstream(child.dir + "/" + name, std::ios::app) << text << std::flush;
}

int child_can_read(void *)
{
    return child.paused ? 0 : child.slow ? 1 : 64;
}

void child_read(void *, const uint8_t *buf, int size)
{
    fwrite(buf, 1, size, child.in);
    fflush(child.in);
    child.got += size;
    if (child.slow) {
        child.paused = 3;
    }
    if (child.expect >= 0) {
        if (child.got >= child.expect) {
            exit(0);
        }
        return;
    }
    for (int i = 0; i < size; i++) {
        if (buf[i] == 'q') {
            exit(0);
        }
        if (buf[i] == 'x') {
            exit(1);
        }
        if (buf[i] == 'k') {
            child.removed = true;
        }
    }
}

void child_event(void *, ZUVOChrEvent event)
{
    int cols = 0, rows = 0;
    zuvo_chr_fe_get_winsize(&child.fe, &cols, &rows);
    child_mark("events.txt", std::to_string(event) + " " + std::to_string(cols) + "x" +
                                 std::to_string(rows) + "\n");
}

TEST(StdioChild, Run)
{
    const char *opts = getenv("ZUVO_STDIO_CHILD");
    if (!opts) {
        GTEST_SKIP() << "the child side of the stdio tests";
    }
    child.dir = getenv("ZUVO_STDIO_DIR");
    child.expect = getenv("ZUVO_STDIO_EXPECT") ? atol(getenv("ZUVO_STDIO_EXPECT")) : -1;
    child.slow = getenv("ZUVO_STDIO_SLOW") != nullptr;
    child.in = fopen((child.dir + "/in.bin").c_str(), "wb");
    chardev_test_init();
    bzl_lock();
    child.chr = chardev_test_create(opts, &error_fatal);
    ASSERT_TRUE(zuvo_chr_fe_init(&child.fe, child.chr, &error_abort));
    zuvo_chr_fe_set_handlers(&child.fe, child_can_read, child_read, child_event, nullptr, nullptr,
                             nullptr, true);
    child_mark("pid", std::to_string(getpid()));
    child_mark("ready", "1");
    int64_t deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
        if (child.removed && child.chr) {
            zuvo_chr_fe_deinit(&child.fe, false);
            object_unparent(OBJECT(child.chr));
            child.chr = nullptr;
            child_mark("removed", "1");
            // Keys typed now must reach nothing.
            deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
        }
        if (child.removed) {
            main_loop_wait(true);
            g_usleep(10000);
        } else if (child.slow) {
            main_loop_wait(true);
            if (child.paused && --child.paused == 0) {
                zuvo_chr_fe_accept_input(&child.fe);
            }
        } else {
            main_loop_wait(false);
        }
    }
    exit(child.removed ? 0 : 3);
}

std::string self_exe()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Polls for PATH to exist (non-empty) for up to a minute.
bool wait_for_file(const std::string &path)
{
    for (int i = 0; i < 6000; i++) {
        if (!chardev_test_slurp(path).empty()) {
            return true;
        }
        g_usleep(10000);
    }
    return false;
}

std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Piped standard input: DATA is written to the child's stdin and closed.
int run_piped(const std::string &data, long expect, bool slow, std::string *got)
{
    const std::string &dir = zuvo_test_tmpdir();
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        setenv("ZUVO_STDIO_CHILD", "stdio,id=s", 1);
        setenv("ZUVO_STDIO_DIR", dir.c_str(), 1);
        setenv("ZUVO_STDIO_EXPECT", std::to_string(expect).c_str(), 1);
        if (slow) {
            setenv("ZUVO_STDIO_SLOW", "1", 1);
        }
        std::string exe = self_exe();
        execl(exe.c_str(), exe.c_str(), "--gtest_filter=StdioChild.Run", (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(p[1], data.data() + off, data.size() - off);
        if (n <= 0) {
            break;
        }
        off += size_t(n);
    }
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    *got = chardev_test_slurp(dir + "/in.bin");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StdioPiped, CarriageReturnsAreDropped)
{
    std::string got;
    EXPECT_EQ(run_piped("a\r\nb", 3, false, &got), 0);
    EXPECT_EQ(got, "a\nb");
}

TEST(StdioPiped, NothingLostToASlowFrontEnd)
{
    std::string data(64 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = char(i * 7 % 251 + 1);
        if (data[i] == '\r') { // would be dropped
            data[i] = 'R';
        }
    }
    std::string got;
    EXPECT_EQ(run_piped(data, long(data.size()), true, &got), 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// A terminal in tmux: the child runs in a shell that records `stty -g`
// before and after it and its exit status.
class StdioTmuxTest : public testing::Test
{
  protected:
    std::string dir, sock;
    void SetUp() override
    {
        dir = zuvo_test_tmpdir();
        sock = dir + "/tmux.sock";
        if (sock.size() >= 100) {
            GTEST_SKIP() << "temporary directory too long for a socket path";
        }
    }
    void TearDown() override { tmux("kill-server"); }
    int tmux(const std::string &args)
    {
        std::string cmd = "tmux -S " + shell_quote(sock) + " " + args + " >/dev/null 2>&1";
        return system(cmd.c_str());
    }
    void start(const std::string &opts)
    {
        // A caught INT lets the shell outlive the child's Ctrl-C, yet the
        // child starts with the default action.
        std::string inner =
            "cd " + shell_quote(dir) +
            "; trap : INT; stty -g > before; ZUVO_STDIO_CHILD=" + shell_quote(opts) +
            " ZUVO_STDIO_DIR=" + shell_quote(dir) + " " + shell_quote(self_exe()) +
            " --gtest_filter=StdioChild.Run 2> child.out; echo $? > rc; stty -g > after";
        ASSERT_EQ(tmux("-f /dev/null new-session -d -s t -x 80 -y 24 " +
                       shell_quote("sh -c " + shell_quote(inner) + "; sleep 60")),
                  0);
        ASSERT_TRUE(wait_for_file(dir + "/ready")) << chardev_test_slurp(dir + "/child.out");
    }
    void keys(const std::string &k) { ASSERT_EQ(tmux("send-keys -t t " + k), 0); }
    int finish()
    {
        EXPECT_TRUE(wait_for_file(dir + "/after")) << chardev_test_slurp(dir + "/child.out");
        EXPECT_EQ(chardev_test_slurp(dir + "/before"), chardev_test_slurp(dir + "/after"));
        return atoi(chardev_test_slurp(dir + "/rc").c_str());
    }
};

TEST_F(StdioTmuxTest, SignalOffGivesControlCharactersAsBytes)
{
    ASSERT_NO_FATAL_FAILURE(start("stdio,id=s,signal=off"));
    keys("C-c Enter C-q C-s q");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(chardev_test_slurp(dir + "/in.bin"), std::string("\x03\r\x11\x13q"));
}

TEST_F(StdioTmuxTest, SignalOnEndsTheProcessAtControlC)
{
    ASSERT_NO_FATAL_FAILURE(start("stdio,id=s"));
    keys("a");
    // Ctrl-C flushes what is still queued: let the "a" arrive first.
    EXPECT_TRUE(wait_for_file(dir + "/in.bin"));
    keys("C-c");
    EXPECT_EQ(finish(), 128 + SIGINT);
    EXPECT_EQ(chardev_test_slurp(dir + "/in.bin"), "a");
}

TEST_F(StdioTmuxTest, ResizeRaisesResize)
{
    ASSERT_NO_FATAL_FAILURE(start("stdio,id=s"));
    ASSERT_EQ(tmux("resize-window -t t -x 100 -y 30"), 0);
    for (int i = 0;
         i < 6000 && chardev_test_slurp(dir + "/events.txt").find("4 100x30") == std::string::npos;
         i++) {
        g_usleep(10000);
    }
    keys("q");
    EXPECT_EQ(finish(), 0);
    std::string ev = chardev_test_slurp(dir + "/events.txt");
    EXPECT_EQ(ev.rfind("1 80x24\n", 0), 0u) << ev;
    EXPECT_NE(ev.find("4 100x30\n"), std::string::npos) << ev;
}

TEST_F(StdioTmuxTest, TerminalPutBackAfterEveryEnd)
{
    struct Case {
        const char *how;
        int rc;
    } cases[] = {{"q", 0}, {"x", 1}, {"TERM", 128 + SIGTERM}};
    const std::string base = dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        tmux("kill-server");
        // Each case in a directory of its own: the shell of the session just
        // killed may still write its files while the next case starts.
        dir = base + "/" + c.how;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // A server of its own too: the one just told to end may still be
        // listening on the old socket.
        sock = dir + "/tmux.sock";
        if (sock.size() >= 100) {
            GTEST_SKIP() << "temporary directory too long for a socket path";
        }
        start("stdio,id=s,signal=off");
        if (HasFatalFailure()) {
            return;
        }
        if (std::string(c.how) == "TERM") {
            // An empty or unread file would give 0: the whole process group.
            int pid = atoi(chardev_test_slurp(dir + "/pid").c_str());
            ASSERT_GT(pid, 0);
            kill(pid, SIGTERM);
        } else {
            keys(c.how);
        }
        EXPECT_EQ(finish(), c.rc);
    }
}

TEST_F(StdioTmuxTest, TypingAfterRemovalIsClean)
{
    ASSERT_NO_FATAL_FAILURE(start("stdio,id=s,signal=off"));
    keys("k");
    ASSERT_TRUE(wait_for_file(dir + "/removed"));
    keys("z z z");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(chardev_test_slurp(dir + "/in.bin"), "k");
}

} // namespace
