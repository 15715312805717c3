// The system glue: stop replies by run state and watchpoint kind, exit
// notices, monitor commands, system calls and their error numbers, and
// starting the stub.
#include "gdb-fixture.h"
#include <sys/un.h>
#include <sys/socket.h>
#include <functional>
#include "test-util.h"
#include "chardev/char.h"

namespace
{
struct StopCase {
    int state;
    int wp_flags; // with a watchpoint hit when non-zero
    const char *reply;
};
} // namespace

TEST_F(GdbTest, StopRepliesByStateAndWatchpoint)
{
    CPUWatchpoint wp = {};
    wp.vaddr = 0x1000;
    const StopCase cases[] = {
        {RUN_STATE_DEBUG, 0, "T05thread:01;"},
        {RUN_STATE_DEBUG, BP_MEM_WRITE, "T05thread:01;watch:1000;"},
        {RUN_STATE_DEBUG, BP_MEM_READ, "T05thread:01;rwatch:1000;"},
        {RUN_STATE_DEBUG, BP_MEM_ACCESS, "T05thread:01;awatch:1000;"},
        {RUN_STATE_PAUSED, 0, "T02thread:01;"},
        {RUN_STATE_SHUTDOWN, 0, "T03thread:01;"},
        {RUN_STATE_IO_ERROR, 0, "T11thread:01;"},
        {RUN_STATE_WATCHDOG, 0, "T0ethread:01;"},
        {RUN_STATE_INTERNAL_ERROR, 0, "T06thread:01;"},
        {RUN_STATE_FINISH_MIGRATE, 0, "T18thread:01;"},
        {RUN_STATE_GUEST_PANICKED, 0, "T8fthread:01;"},
        {RUN_STATE_SAVE_VM, 0, nullptr},
        {RUN_STATE_RESTORE_VM, 0, nullptr},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.reply ? c.reply : "none");
        CPUState *cpu = gdbserver_state.c_cpu;
        cpu->singlestep_flags = 1;
        wp.flags = c.wp_flags;
        cpu->watchpoint_hit = c.wp_flags ? &wp : nullptr;
        gdbserver_state.allow_stop_reply = true;
        out.clear();
        gdb_vm_state_change(nullptr, false, c.state);
        if (!c.reply) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out, frame(c.reply));
        EXPECT_FALSE(gdbserver_state.allow_stop_reply);
        EXPECT_EQ(cpu->watchpoint_hit, nullptr);
        EXPECT_EQ(cpu->singlestep_flags, 0);
        feed("+");
    }
    // Nothing when no reply is allowed, or when the machine starts.
    gdbserver_state.allow_stop_reply = false;
    out.clear();
    gdb_vm_state_change(nullptr, false, RUN_STATE_PAUSED);
    gdbserver_state.allow_stop_reply = true;
    gdb_vm_state_change(nullptr, true, RUN_STATE_RUNNING);
    EXPECT_EQ(out, "");
    gdbserver_state.allow_stop_reply = false;
}

TEST_F(GdbTest, ContinueThenPauseReportsSignal2)
{
    out.clear();
    feed(frame("c"));
    EXPECT_EQ(out, "+");
    EXPECT_TRUE(gdb_machine_running());
    gdb_stop_machine_paused();
    EXPECT_EQ(out, "+" + frame("T02thread:01;"));
    feed("+");
}

TEST_F(GdbTest, ExitNoticeOnlyWhileTheClientWaits)
{
    out.clear();
    gdb_exit(0);
    EXPECT_EQ(out, "");
    gdb_attach_transport(capture, nullptr);
    out.clear();
    gdbserver_state.allow_stop_reply = true;
    gdb_exit(0);
    EXPECT_EQ(out, frame("W00"));
    // The connection is closed: nothing more is written.
    EXPECT_EQ(gdbserver_state.state, RS_INACTIVE);
    gdb_attach_transport(capture, nullptr);
}

static void echo_monitor(void *, const uint8_t *buf, size_t len)
{
    // A monitor that prints its command line back, as two writes.
    ASSERT_GT(len, 0u);
    EXPECT_EQ(buf[len - 1], 0);
    std::string line = "ran: " + std::string(reinterpret_cast<const char *>(buf));
    gdb_monitor_output(reinterpret_cast<const uint8_t *>(line.data()), line.size());
    gdb_monitor_output(reinterpret_cast<const uint8_t *>("\n"), 1);
}

TEST_F(GdbTest, MonitorCommandsAnswerWithConsoleOutputThenOk)
{
    // The human monitor the stub may have started comes back afterwards.
    void *saved_opaque;
    GDBMonitorInput *saved = gdb_get_monitor_input(&saved_opaque);
    gdb_set_monitor_input(echo_monitor, nullptr);
    out.clear();
    feed(frame("qRcmd," + hex("info status")));
    // Packets are written at once, each acknowledged later.
    EXPECT_EQ(out,
              "+" + frame("O" + hex("ran: info status")) + frame("O" + hex("\n")) + frame("OK"));
    feed("+");
    gdb_set_monitor_input(nullptr, nullptr);

    EXPECT_EQ(reply("qRcmd,696"), "E01");
    EXPECT_EQ(reply("qRcmd,"), "E22");
    out.clear();
    feed(frame("qRcmd," + hex("info status")));
    EXPECT_EQ(out, "+" + frame("O" + hex("No monitor is available to run the command.\n")) +
                       frame("OK"));
    feed("+");
    gdb_set_monitor_input(saved, saved_opaque);
}

static uint64_t syscall_ret;
static int syscall_err;
static int syscall_calls;
static void syscall_done(CPUState *, uint64_t ret, int err)
{
    syscall_ret = ret;
    syscall_err = err;
    syscall_calls++;
}

TEST_F(GdbTest, SystemCallsAndErrorNumbers)
{
    // The guest asks while it runs; the call stops the machine.
    gdb_vm_start();
    out.clear();
    gdbserver_state.allow_stop_reply = true;
    gdb_do_syscall(syscall_done, "open,%s,%x,%lx", (uint64_t)0x1234, (uint32_t)5, (uint32_t)0x41,
                   (uint64_t)0x1ffffffffull);
    // The stop sends the pending call instead of a stop reply.
    EXPECT_EQ(out, frame("Fopen,1234/5,41,1ffffffff"));
    feed("+");

    struct {
        const char *answer;
        int err;
    } cases[] = {
        {"F-1,2", ENOENT}, {"F-1,5", EINVAL},  {"F-1,5b", ENAMETOOLONG},
        {"F-1,1e", EROFS}, {"F-1,58", EINVAL}, {"F3", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer);
        gdb_do_syscall(syscall_done, "close,%x", (uint32_t)3);
        feed("+");
        out.clear();
        feed(frame(c.answer));
        EXPECT_EQ(syscall_err, c.err);
        // Answered: the guest runs on.
        EXPECT_TRUE(gdb_machine_running());
    }
    EXPECT_EQ(syscall_ret, 3u);
    EXPECT_EQ(syscall_calls, 6);

    // The user interrupted the call: stop reply with signal 2.
    gdb_do_syscall(syscall_done, "close,%x", (uint32_t)3);
    feed("+");
    EXPECT_EQ(reply("F-1,4,C"), "T02");
    EXPECT_EQ(syscall_err, EINTR);

    struct {
        int host, gdb;
    } table[] = {{EPERM, 1},         {EIO, 5},     {EINVAL, 22},    {EROFS, 30},
                 {ENAMETOOLONG, 91}, {ENOSYS, 88}, {ENOTSUP, 9999}, {ELOOP, 9999}};
    for (auto &t : table) {
        EXPECT_EQ(host_to_gdb_errno(t.host), t.gdb) << t.host;
    }
}

TEST_F(GdbTest, ConnectionTextsAndStartErrors)
{
    // An explicit text is used as given, an empty host included.
    g_autofree char *any = gdb_connection_text("tcp::1234");
    EXPECT_STREQ(any, "tcp::1234,wait=off,nodelay=on,server=on");
    g_autofree char *local = gdb_connection_text("tcp:127.0.0.1:1234");
    EXPECT_STREQ(local, "tcp:127.0.0.1:1234,wait=off,nodelay=on,server=on");
    g_autofree char *named = gdb_connection_text("tcp:0.0.0.0:1234");
    EXPECT_STREQ(named, "tcp:0.0.0.0:1234,wait=off,nodelay=on,server=on");
    g_autofree char *other = gdb_connection_text("unix:/tmp/s");
    EXPECT_STREQ(other, "unix:/tmp/s");

    Error *err = nullptr;
    EXPECT_FALSE(gdbserver_start("", &err));
    EXPECT_STREQ(error_get_pretty(err), "gdbstub: missing connection string");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(gdbserver_start("nosuchkind:x", &err));
    EXPECT_STREQ(error_get_pretty(err), "gdbstub: couldn't create chardev");
    error_free(err);
    // Restarting with "none" closes the connection.
    EXPECT_TRUE(gdbserver_start("none", &error_abort));
    EXPECT_EQ(gdbserver_state.state, RS_INACTIVE);
    gdb_attach_transport(capture, nullptr);
}

namespace
{
// Reads from FD, turning the main loop, until PRED holds of what arrived
// or about ten seconds pass.
std::string read_until(int fd, const std::function<bool(const std::string &)> &pred)
{
    std::string got;
    for (int i = 0; i < 2000 && !pred(got); i++) {
        main_loop_wait(true);
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, (size_t)n);
        } else {
            g_usleep(5000);
        }
    }
    return got;
}
} // namespace

// A client on the stub's own character device: connecting stops the
// machine, packets go both ways, and a restart on "none" drops the client.
TEST_F(GdbTest, ClientOnAUnixSocketDevice)
{
    gdb_detach_transport();
    std::string path = zuvo_test_tmpdir() + "/gdb.sock";
    std::string text = "unix:" + path + ",server=on,wait=off";
    ASSERT_TRUE(gdbserver_start(text.c_str(), &error_abort));
    EXPECT_EQ(gdbserver_state.state, RS_IDLE);
    // Not waiting for a client: the machine still runs.
    vm_start();
    ASSERT_TRUE(runstate_is_running());

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    for (int i = 0; i < 2000 && runstate_is_running(); i++) {
        main_loop_wait(true);
        g_usleep(5000);
    }
    EXPECT_TRUE(runstate_check(RUN_STATE_PAUSED)) << "the client's arrival stops the machine";

    std::string q = frame("?");
    ASSERT_EQ(send(fd, q.data(), q.size(), 0), (ssize_t)q.size());
    std::string got = read_until(fd, [](const std::string &g) {
        return g.find('#') != std::string::npos && g.size() >= g.find('#') + 3;
    });
    EXPECT_EQ(got.substr(0, 4), "+$T0") << got;
    ASSERT_EQ(send(fd, "+", 1, 0), 1);

    // The console device sends what it is given as an "O" packet.
    Chardev *console = gdb_console_chardev();
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(zuvo_chr_write_all(console, reinterpret_cast<const uint8_t *>("hi\n"), 3), 3);
    got = read_until(fd, [](const std::string &g) {
        return g.find('#') != std::string::npos && g.size() >= g.find('#') + 3;
    });
    EXPECT_EQ(got.substr(0, got.find('#')), "$O68690a") << got;
    ASSERT_EQ(send(fd, "+", 1, 0), 1);

    // Starting again on "none" closes the client's device.
    ASSERT_TRUE(gdbserver_start("none", &error_abort));
    EXPECT_EQ(gdbserver_state.state, RS_INACTIVE);
    EXPECT_EQ(zuvo_chr_find("gdb"), nullptr);
    got = read_until(fd, [fd](const std::string &) {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    });
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0) << "the stub hung up";
    close(fd);
}
