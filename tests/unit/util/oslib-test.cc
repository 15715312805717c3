// The host OS library: PID file, close-on-exec descriptors, file errors,
// memory helpers and socket helpers.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/osdep-host.h"

namespace {

// A failed read records a test failure and still returns an empty string, because a null pointer
// must not reach the std::string constructor. Passing the length keeps any NUL bytes in the
// comparison.
std::string read_file(const char *path)
{
    g_autofree char *contents = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path, &contents, &len, nullptr));
    return std::string(contents ? contents : "", len);
}

bool is_cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

TEST(PidFile, ReplacesALongerFileWhole)
{
    // The old text is longer than any PID line, so a write that did not cut the file would leave
    // part of it behind, for example "4242\n" followed by old digits and "old tail". The exact
    // comparison below catches that.
    ASSERT_TRUE(g_file_set_contents("zuvo.pid", "123456789012345678\nold tail\n", -1, nullptr));
    Error *err = nullptr;
    ASSERT_TRUE(zuvo_write_pidfile("zuvo.pid", &err));
    EXPECT_EQ(read_file("zuvo.pid"), std::to_string(getpid()) + "\n");
}

TEST(PidFile, LockedWhileTheProcessRuns)
{
    Error *err = nullptr;
    // This needs a process that does not already hold zuvo.pid: as the second attempt below shows,
    // a further write fails even from the same process while the first lock stands.
    ASSERT_TRUE(zuvo_write_pidfile("zuvo.pid", &err));
    // Another opener (another instance) cannot take the lock...
    int fd = open("zuvo.pid", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so a separate open in this same process
    // conflicts just as another process would. LOCK_NB makes the call return at once instead of
    // waiting for a lock that is held until exit.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    // ...and a second write attempt fails clearly without touching it.
    EXPECT_FALSE(zuvo_write_pidfile("zuvo.pid", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "Cannot lock PID file 'zuvo.pid'"), nullptr)
        << error_get_pretty(err);
    error_free(err);
    // The refused attempt must leave the PID text as it was, so the file may not be truncated
    // before the lock is won.
    EXPECT_EQ(read_file("zuvo.pid"), std::to_string(getpid()) + "\n");
}

// The descriptors open on PATH, found through /proc/self/fd.
std::vector<int> fds_open_on(const char *path)
{
    // The links in /proc/self/fd hold absolute paths, so the relative name is made absolute first.
    // g_canonicalize_filename does not resolve symbolic links, and the match is a plain string
    // comparison.
    g_autofree char *want = g_canonicalize_filename(path, nullptr);
    std::vector<int> fds;
    GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
    for (const char *name; dir && (name = g_dir_read_name(dir));) {
        g_autofree char *link = g_strdup_printf("/proc/self/fd/%s", name);
        g_autofree char *target = g_file_read_link(link, nullptr);
        // The target is null when a link cannot be read. The descriptor that g_dir_open itself
        // uses is listed as well, but it points at the fd directory and so does not match.
        if (target && g_str_equal(target, want)) {
            fds.push_back(atoi(name));
        }
    }
    if (dir) {
        g_dir_close(dir);
    }
    return fds;
}

// The file stays open (that holds the lock) and no child process inherits it.
TEST(PidFile, KeptOpenCloseOnExec)
{
    Error *err = nullptr;
    ASSERT_TRUE(zuvo_write_pidfile("zuvo.pid", &err));
    std::vector<int> fds = fds_open_on("zuvo.pid");
    // Zero would mean the file was closed, and the lock lost with it; two would mean a descriptor
    // was left behind.
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(is_cloexec(fds[0]));
}

TEST(PidFile, UncreatableFileReportsIt)
{
    Error *err = nullptr;
    EXPECT_FALSE(zuvo_write_pidfile("no-such-dir/zuvo.pid", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error_get_pretty(err), "Failed to create PID file"));
    error_free(err);
}

// A child process must see none of our descriptors.
TEST(OsLib, DescriptorsAreCloseOnExecAndTheFlagHelpersWork)
{
    Error *err = nullptr;
    // Elements of a braced list are evaluated left to right, so "f" exists by the time the second
    // and third calls open it. "g" is created by its own call, which therefore passes a mode.
    int fds[] = {
        zuvo_create("f", O_RDWR, 0600, &err),
        zuvo_open("f", O_RDONLY, &err),
        zuvo_open_old("f", O_RDONLY),
        zuvo_open_old("g", O_RDWR | O_CREAT, 0600),
        zuvo_socket(AF_INET, SOCK_STREAM, 0),
    };
    for (int fd : fds) {
        // The range check has to come first: for -1, fcntl returns -1, whose bits include
        // FD_CLOEXEC, and is_cloexec would say true.
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(is_cloexec(fd));
    }
    int sv[2];
    ASSERT_EQ(zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_TRUE(is_cloexec(sv[0]) && is_cloexec(sv[1]));
    // The flag starts out set, so clearing before setting makes the effect of both helpers
    // visible.
    zuvo_clear_cloexec(fds[0]);
    EXPECT_FALSE(is_cloexec(fds[0]));
    zuvo_set_cloexec(fds[0]);
    EXPECT_TRUE(is_cloexec(fds[0]));
    for (int fd : fds) {
        zuvo_close(fd);
    }
    // Data really crosses the pair both ways.
    ASSERT_EQ(zuvo_send_full(sv[1], "ab", 2), 2);
    char buf[2];
    ASSERT_EQ(recv(sv[0], buf, 2, 0), 2);
    ASSERT_EQ(zuvo_send_full(sv[0], "c", 1), 1);
    ASSERT_EQ(recv(sv[1], buf, 1, 0), 1);
    EXPECT_EQ(buf[0], 'c');
    close(sv[0]);
    close(sv[1]);
}

// In a session of its own, without a controlling terminal: opens the
// terminal NAME through each open call; 0 when none of them made it the
// controlling terminal.
static int open_terminal_in_a_new_session(const char *name)
{
    // setsid fails for a process group leader, so this has to run in a forked child. Each failure
    // has its own return value, which shows up as the child's exit status.
    if (setsid() < 0) {
        return 10;
    }
    Error *err = nullptr;
    const int fds[] = {zuvo_open(name, O_RDWR, &err), zuvo_open_old(name, O_RDWR),
                       zuvo_create(name, O_RDWR, 0600, &err)};
    for (int fd : fds) {
        if (fd < 0) {
            return 11;
        }
    }
    // Only a controlling terminal reports its session.
    pid_t sid = 0;
    // For a terminal that does not control the caller the ioctl fails, which is the wanted result
    // here. The three descriptors name the same terminal, so asking through one of them covers
    // every open above.
    return ioctl(fds[0], TIOCGSID, &sid) == 0 ? 12 : 0;
}

TEST(OsLib, AnOpenedTerminalNeverBecomesTheControllingOne)
{
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    // EXPECT_EXIT runs the statement in a child process, so the new session does not touch the
    // test runner. The master stays open until afterwards because the terminal's name is usable
    // only while it exists.
    EXPECT_EXIT(_exit(open_terminal_in_a_new_session(name)), testing::ExitedWithCode(0), "");
    close(master);
}

TEST(OsLib, OpenErrors)
{
    Error *err = nullptr;
    EXPECT_EQ(zuvo_open("missing", O_RDONLY, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error_get_pretty(err), "Could not open 'missing': "));
    error_free(err);
    // Reset so that the next check reads the second call's message and not the freed one.
    err = nullptr;
    EXPECT_EQ(zuvo_create("no/dir", O_RDWR, 0600, &err), -1);
    EXPECT_TRUE(g_str_has_prefix(error_get_pretty(err), "Could not create 'no/dir': "));
    error_free(err);
    // zuvo_open takes no mode argument, so a creating open is rejected by an assertion;
    // zuvo_create is the call for that.
    EXPECT_DEATH(zuvo_open("x", O_RDWR | O_CREAT, nullptr), "!\\(flags & O_CREAT\\)");
}

TEST(OsLib, UnlinkOfFdSetIsNotAFile)
{
    ASSERT_TRUE(g_file_set_contents("keep", "x", -1, nullptr));
    // Success is reported although no such file has to exist, where a plain unlink would fail. The
    // "keep" case shows that ordinary paths are really removed.
    EXPECT_EQ(zuvo_unlink("/dev/fdset/3"), 0);
    EXPECT_EQ(zuvo_unlink("keep"), 0);
    EXPECT_FALSE(g_file_test("keep", G_FILE_TEST_EXISTS));
}

TEST(OsLib, InetAtonAcceptsTheAllOnesAddress)
{
    struct in_addr a;
    EXPECT_EQ(inet_aton("255.255.255.255", &a), 1);
    EXPECT_EQ(a.s_addr, 0xffffffffu);
    EXPECT_EQ(inet_aton("10.1.2.3", &a), 1);
    EXPECT_EQ(ntohl(a.s_addr), 0x0a010203u);
    EXPECT_EQ(inet_aton("10.1.2.x", &a), 0);
}

TEST(OsLib, AnonRam)
{
    uint64_t align = 0;
    EXPECT_EQ(zuvo_anon_ram_alloc(1 << 20, &align, false, true), nullptr);
    void *p = zuvo_anon_ram_alloc(1 << 20, &align, false, false);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(align, 65536u);
    // The start address must be a multiple of the alignment reported through the out parameter,
    // which is at least 64 KiB.
    EXPECT_EQ(uintptr_t(p) % align, 0u);
    Error *err = nullptr;
    EXPECT_TRUE(zuvo_prealloc_mem(-1, static_cast<char *>(p), 100000, 1, nullptr, false, &err));
    EXPECT_EQ(zuvo_mprotect_none(p, 4096), 0);
    EXPECT_EQ(zuvo_mprotect_rw(p, 4096), 0);
    // This write would fault if the read-write call had not undone the protection set just before.
    static_cast<char *>(p)[0] = 1;
    // Both the address and the size must be multiples of the page size: one byte past the start
    // trips the first assertion, a size of 100 the second.
    EXPECT_DEATH(zuvo_mprotect_rw(static_cast<char *>(p) + 1, 4096),
                 "assertion failed: \\(!\\(\\(uintptr_t\\)addr & \\(page - 1\\)\\)\\)");
    EXPECT_DEATH(zuvo_mprotect_rw(p, 100), "assertion failed: \\(!\\(size & \\(page - 1\\)\\)\\)");
    zuvo_anon_ram_free(p, 1 << 20);
    zuvo_anon_ram_free(nullptr, 0);
}

TEST(OsLib, MemoryFacts)
{
    errno = 0;
    EXPECT_EQ(zuvo_madvise(nullptr, 0, ZUVO_MADV_INVALID), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zuvo_madvise(nullptr, 0, 4), -1);
    // The two refusals differ only in errno: EINVAL for the invalid marker, ENOSYS for the value
    // 4.
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_GT(zuvo_get_host_physmem(), 0u);
    EXPECT_FALSE(zuvo_has_direct_io());
    Error *err = nullptr;
    EXPECT_EQ(zuvo_shm_alloc(4096, &err), -1);
    EXPECT_STREQ(error_get_pretty(err), "Shared memory is not supported.");
    error_free(err);
    err = nullptr;
    HANDLE h = nullptr;
    auto *m = static_cast<char *>(zuvo_win32_map_alloc(1 << 16, &h, &err));
    ASSERT_NE(m, nullptr);
    m[100] = 3;
    zuvo_win32_map_free(m, h, &err);
    EXPECT_EQ(err, nullptr);
}

TEST(OsLib, BlockingModeAndPendingConnect)
{
    int l = zuvo_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof(a);
    // The port was left at 0, so bind let the kernel pick a free one. Reading the address back
    // puts the real port into the structure that the connect below uses.
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = zuvo_socket(AF_INET, SOCK_STREAM, 0);
    Error *err = nullptr;
    ASSERT_TRUE(zuvo_set_blocking(c, false, &err));
    EXPECT_TRUE(fcntl(c, F_GETFL) & O_NONBLOCK);
    int r = zuvo_connect_wrap(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // A non-blocking connect may finish at once or still be under way; both are correct.
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    ASSERT_TRUE(zuvo_set_blocking(c, true, &err));
    EXPECT_FALSE(fcntl(c, F_GETFL) & O_NONBLOCK);
    int s = zuvo_accept(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(is_cloexec(s));
    EXPECT_EQ(socket_set_nodelay(s), 0);
    EXPECT_FALSE(zuvo_set_blocking(1000, true, &err));
    EXPECT_STREQ(error_get_pretty(err), "Can't set file descriptor 1000 blocking: Bad file descriptor");
    error_free(err);
    close(s);
    close(c);
    close(l);
}

TEST(OsLib, TtyEcho)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    zuvo_set_tty_echo(slave, false);
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_FALSE(tio.c_lflag & (ECHO | ICANON));
    zuvo_set_tty_echo(slave, true);
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    // Comparing with the whole mask demands both flags, where a plain truth test would pass with
    // one.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
    zuvo_set_tty_echo(1000, false); // no handle: nothing happens
    close(slave);
    close(master);
}

TEST(OsLib, SocketSelection)
{
    int sv[2];
    ASSERT_EQ(zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Error *err = nullptr;
    ASSERT_TRUE(zuvo_socket_select(sv[0], ev, FD_READ, &err));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(zuvo_socket_unselect(sv[0], &err));
    // The event is manual-reset and the byte is still unread, so neither the earlier wait nor a
    // read can have cleared it. The unselect has to leave it unsignalled.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // A pipe end is a valid descriptor but no socket, and the message must carry its number.
    EXPECT_FALSE(zuvo_socket_select(p[0], ev, FD_READ, &err));
    EXPECT_EQ(std::string(error_get_pretty(err)), "invalid socket fd=" + std::to_string(p[0]));
    error_free(err);
    CloseHandle(ev);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
