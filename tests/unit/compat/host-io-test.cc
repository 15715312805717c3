// Named pipes, COM port names and settings, console modes and records:
// what the handle back ends rely on.
#include "compat/win32/win32.h"
#include "compat/win32/comm.h"
#include "compat/win32/file.h"
#include "compat/win32/pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test-util.h"

namespace
{

// Plays the client with a plain Unix stream socket, which is what a named pipe is on this side.
// Returns a descriptor the caller closes, or -1 with the socket already closed, so a test can use
// it to expect a refusal too.
int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Allows a single instance, which is why a second call with the same name must fail while the
// first handle is open.
HANDLE make_pipe(const char *name)
{
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 2048, 2048, 5000,
                            nullptr);
}

TEST(NamedPipe, OneClientQueuedBytesAndRemoval)
{
    // Decides where the pipe's socket is created, so it must be set before make_pipe. With it,
    // \\.\pipe\p1 becomes the file p1 in the test's directory, the path the client connects to.
    setenv("XDG_RUNTIME_DIR", zuvo_test_tmpdir().c_str(), 1);
    std::string path = zuvo_test_tmpdir() + "/p1";
    HANDLE h = make_pipe("\\\\.\\pipe\\p1");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(make_pipe("\\\\.\\pipe\\p1"), INVALID_HANDLE_VALUE); // one instance
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    DWORD avail = 0;
    EXPECT_FALSE(PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)); // no client yet

    OVERLAPPED ov = {};
    // Created signaled on purpose: the WAIT_TIMEOUT below then shows that ConnectNamedPipe reset
    // the event when it started the request.
    ov.hEvent = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(h, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    DWORD n = 0;
    // Without waiting, an unfinished request is reported as ERROR_IO_INCOMPLETE. The same call
    // with TRUE further down waits and completes the connection.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    int client = connect_to(path);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_LT(connect_to(path), 0); // a second client is refused

    ASSERT_EQ(write(client, "abcde", 5), 5);
    char peek[2];
    DWORD copied = 0;
    // Peeking copies at most the two bytes that fit but reports all five that are queued, and it
    // removes none: the ReadFile that follows still gets "abcde".
    ASSERT_TRUE(PeekNamedPipe(h, peek, 2, &copied, &avail, nullptr));
    EXPECT_EQ(avail, 5u);
    EXPECT_EQ(copied, 2u);
    char buf[8];
    ASSERT_TRUE(ReadFile(h, buf, 5, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abcde");
    ASSERT_TRUE(WriteFile(h, "xy", 2, &n, nullptr));
    ASSERT_EQ(read(client, buf, 2), 2);
    close(client);
    // The client went: peeking and reading say so; writing raises no SIGPIPE.
    EXPECT_FALSE(PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // The results are left unchecked: the point is that the process survives. An unhandled SIGPIPE
    // would end the whole test program here.
    WriteFile(h, "z", 1, &n, nullptr);
    WriteFile(h, "z", 1, &n, nullptr);
    CloseHandle(h);
    CloseHandle(ov.hEvent);
    // Closing the server handle must also remove the socket's name from the directory.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(NamedPipe, NamesAndTheDirectory)
{
    const std::string tmp = zuvo_test_tmpdir();
    char buf[256];
    setenv("XDG_RUNTIME_DIR", tmp.c_str(), 1);
    struct {
        const char *name;
        bool ok;
    } names[] = {
        {"\\\\.\\pipe\\com_1", true}, {"com_1", true}, {"a/b", false}, {"..", false}, {"", false},
        {"\\\\.\\pipe\\x\\y", false}};
    // The pipe prefix is optional for this function, while make_pipe below requires it. A slash,
    // "..", an empty name and a further backslash are refused, so a name stays a single entry
    // inside the directory.
    for (const auto &c : names) {
        EXPECT_EQ(zuvo_win32_pipe_path(c.name, buf, sizeof(buf)), c.ok) << c.name;
    }
    EXPECT_EQ(make_pipe("com_1"), INVALID_HANDLE_VALUE); // the prefix is required
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // Without a runtime directory: one of our own under the temporary one,
    // refused when others could use it.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string dir = tmp + "/zuvo-pipes-" + std::to_string(geteuid());
    // Asking for a path creates the directory as a side effect, which is why stat can look at it
    // next.
    ASSERT_TRUE(zuvo_win32_pipe_path("p", buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), dir + "/p");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // With the directory open to everyone, the same call that just succeeded must fail.
    chmod(dir.c_str(), 0777);
    EXPECT_FALSE(zuvo_win32_pipe_path("p", buf, sizeof(buf)));
    // The directory is still empty, so rmdir frees the name for the symbolic link, which must be
    // refused as well even though it leads to an existing directory.
    rmdir(dir.c_str());
    ASSERT_EQ(symlink(tmp.c_str(), dir.c_str()), 0);
    EXPECT_FALSE(zuvo_win32_pipe_path("p", buf, sizeof(buf)));
    unlink(dir.c_str());
    unsetenv("TMPDIR");
}

TEST(CommPort, DeviceNames)
{
    // COM ports count from 1 and ttyS devices from 0, so COM10 is /dev/ttyS9. Whatever is not COM
    // and a number from 1 up, such as COM0 or COM1x, comes back unchanged, so real device paths
    // can be given too.
    struct {
        const char *name;
        const char *device;
    } cases[] = {{"COM1", "/dev/ttyS0"},
                 {"COM10", "/dev/ttyS9"},
                 {"\\\\.\\COM3", "/dev/ttyS2"},
                 {"COM0", "COM0"},
                 {"COM", "COM"},
                 {"COM1x", "COM1x"},
                 {"/dev/pts/3", "/dev/pts/3"}};
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(zuvo_win32_comm_device(c.name, buf, sizeof(buf)), c.device) << c.name;
    }
}

TEST(CommPort, StateIsRawWithTheLineSettings)
{
    int master, slave;
    // A pseudo terminal stands in for the serial port: the slave is the port and the master is the
    // far end of the line.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The handle takes over the slave descriptor. The test goes on using it for tcgetattr but
    // leaves closing it to CloseHandle.
    HANDLE h = zuvo_win32_file_from_fd(slave);
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 19200;
    dcb.ByteSize = 8; // a pty keeps 8 bits without parity whatever is asked
    dcb.StopBits = TWOSTOPBITS;
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(h, &dcb));
    struct termios tio;
    // The settings are read from the terminal itself, not through GetCommState, so a value that
    // was merely remembered would not pass.
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_FALSE(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B19200));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), tcflag_t(CSTOPB | CRTSCTS));
    DCB back;
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(back.BaudRate, 19200u);
    EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
    // Not one of the fixed rates termios has a constant for, so it must be refused and not rounded
    // to a near one.
    dcb.BaudRate = 12345;
    EXPECT_FALSE(SetCommState(h, &dcb));

    COMMTIMEOUTS cto = {};
    // The largest interval with the other read timeouts at zero means: return at once with
    // whatever is queued. Without it the read below could block, as nothing has been sent yet.
    cto.ReadIntervalTimeout = 0xFFFFFFFFu;
    ASSERT_TRUE(SetCommTimeouts(h, &cto));
    char b;
    DWORD n = 1;
    EXPECT_TRUE(ReadFile(h, &b, 1, &n, nullptr)); // at once, with nothing
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(write(master, "abc", 3), 3);
    COMSTAT st;
    DWORD errs = 1;
    // Bytes written to the master may take a moment to reach the slave's queue, so this polls
    // about once a millisecond, up to 1000 times. If they never arrive, the check after the loop
    // fails instead of the test hanging.
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(ClearCommError(h, &errs, &st));
        if (st.cbInQue == 3) {
            break;
        }
        usleep(1000);
    }
    EXPECT_EQ(st.cbInQue, 3u);
    EXPECT_EQ(errs, 0u);
    // Opens fine but is no terminal, so the port calls must fail on it.
    HANDLE not_tty = zuvo_win32_file_from_fd(open("/dev/null", O_RDWR));
    EXPECT_FALSE(SetupComm(not_tty, 2048, 2048));
    EXPECT_FALSE(ClearCommError(not_tty, &errs, &st));
    CloseHandle(not_tty);
    CloseHandle(h);
    close(master);
}

TEST(ConsoleMode, RecordInputWhateverLineInputSaysAndExactRestore)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Taken before the console handle exists, so the comparison at the end is against settings it
    // cannot have touched.
    struct termios before, now;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    HANDLE h = zuvo_win32_console_from_fd(slave);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD old = 0;
    ASSERT_TRUE(GetConsoleMode(h, &old));
    // A new pty echoes, edits lines and handles signal keys, and the first mode reported is
    // derived from that.
    EXPECT_EQ(old, ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    struct {
        DWORD mode;
        tcflag_t lflag; // ECHO, ISIG as asked; never ICANON
    } modes[] = {
        {ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT, ISIG},
        {ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT, ECHO},
        {ENABLE_VIRTUAL_TERMINAL_INPUT, 0},
    };
    for (const auto &m : modes) {
        ASSERT_TRUE(SetConsoleMode(h, m.mode));
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(now.c_lflag & (ECHO | ISIG | ICANON), m.lflag) << m.mode;
        DWORD got = 0;
        ASSERT_TRUE(GetConsoleMode(h, &got));
        // The mode must come back exactly as set, ENABLE_LINE_INPUT included, although ICANON is
        // off in the terminal and so cannot tell.
        EXPECT_EQ(got, m.mode);
    }
    // Typed bytes come as one key record each, without waiting for a line.
    ASSERT_EQ(write(master, "hi", 2), 2);
    INPUT_RECORD recs[4];
    DWORD n = 0;
    ASSERT_TRUE(ReadConsoleInputA(h, recs, 4, &n));
    // The two bytes may arrive in separate reads, so records are appended until both are there,
    // with the room left in the array as the limit.
    while (n < 2) {
        DWORD more = 0;
        ASSERT_TRUE(ReadConsoleInputA(h, recs + n, 4 - n, &more));
        n += more;
    }
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(recs[0].EventType, KEY_EVENT);
    EXPECT_TRUE(recs[0].Event.KeyEvent.bKeyDown);
    EXPECT_EQ(recs[0].Event.KeyEvent.wRepeatCount, 1);
    EXPECT_EQ(recs[0].Event.KeyEvent.uChar.AsciiChar, 'h');
    EXPECT_EQ(recs[1].Event.KeyEvent.uChar.AsciiChar, 'i');
    // Setting the first mode again must bring back the original terminal settings, line editing
    // included, though ENABLE_LINE_INPUT in the modes above did not turn ICANON on.
    ASSERT_TRUE(SetConsoleMode(h, old));
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    // The control characters are compared as well, because raw input usually changes VMIN and
    // VTIME there.
    EXPECT_EQ(memcmp(now.c_cc, before.c_cc, sizeof(now.c_cc)), 0);
    CloseHandle(h);
    close(master);
}

TEST(ConsoleModeDeathTest, FatalSignalPutsTheTerminalBack)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The block runs in a child process that shares the terminal, so the parent can inspect what
    // the child left behind. The child must still die of SIGTERM itself: restoring the terminal
    // and then exiting normally would not pass.
    EXPECT_EXIT(
        {
            HANDLE h = zuvo_win32_console_from_fd(slave);
            SetConsoleMode(h, ENABLE_WINDOW_INPUT);
            raise(SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    struct termios now;
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_TRUE(now.c_lflag & ICANON);
    EXPECT_TRUE(now.c_lflag & ECHO);
    // The parent closes the slave itself, since the handle that took it over was made in the
    // child.
    close(slave);
    close(master);
}

} // namespace
