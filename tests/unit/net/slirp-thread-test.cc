// The "user" back end with its stack on a thread of its own: frames from a
// stand-in vCPU thread that takes the big lock for each frame, monitor
// commands on the test's thread at the same time, a NIC that cannot
// receive, and a flood larger than the hand-over to the stack's thread.
// Run under ThreadSanitizer as well (scripts/run-tests).
#include "slirp-test-util.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "net/checksum.h"
#include "net/slirp.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-net.h"
#include "zobject/zdict.h"
#include "zom/object.h"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace
{

const uint8_t GUEST_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t GATEWAY_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr uint16_t ECHO_ID = 0x5a17;

// An ICMP echo request from the guest to the gateway, which the stack
// answers itself.
Bytes echo_request(uint16_t seq)
{
    Bytes f(14 + 20 + 8 + 8, 0);
    memcpy(&f[0], GATEWAY_MAC, 6);
    memcpy(&f[6], GUEST_MAC, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    ip[3] = (uint8_t)(f.size() - 14);
    ip[8] = 64;
    ip[9] = 1;
    uint32_t src = ip_of(GUEST_IP), dst = ip_of("10.0.2.2");
    memcpy(ip + 12, &src, 4);
    memcpy(ip + 16, &dst, 4);
    uint8_t *icmp = ip + 20;
    icmp[0] = 8;
    icmp[4] = ECHO_ID >> 8;
    icmp[5] = ECHO_ID & 0xff;
    icmp[6] = (uint8_t)(seq >> 8);
    icmp[7] = (uint8_t)seq;
    for (int i = 0; i < 8; i++) {
        icmp[8 + i] = (uint8_t)(seq * 3 + i);
    }
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_IP);
    uint16_t sum = net_raw_checksum(icmp, 16);
    icmp[2] = (uint8_t)(sum >> 8);
    icmp[3] = (uint8_t)sum;
    return f;
}

// The sequence numbers of the echo replies among FRAMES, in arrival order;
// -1 for a reply whose data is not its request's.
std::vector<int> reply_seqs(const std::vector<Bytes> &frames)
{
    std::vector<int> out;
    for (const Bytes &f : frames) {
        if (f.size() < 14 + 20 + 16 || f[12] != 0x08 || f[14 + 9] != 1 || f[14 + 20] != 0) {
            continue;
        }
        const uint8_t *icmp = &f[14 + 20];
        if ((icmp[4] << 8 | icmp[5]) != ECHO_ID) {
            continue;
        }
        int seq = icmp[6] << 8 | icmp[7];
        bool data_ok = true;
        for (int i = 0; i < 8; i++) {
            data_ok &= icmp[8 + i] == (uint8_t)(seq * 3 + i);
        }
        out.push_back(data_ok ? seq : -1);
    }
    return out;
}

std::vector<int> upto(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; i++) {
        v[i] = i;
    }
    return v;
}

std::string hmp_run(void (*handler)(MonitorHMP *, const ZDict *), const char *arg1,
                    const char *arg2 = nullptr)
{
    MonitorHMP *mon = monitor_hmp_new_detached();
    ZDict *args = zdict_new();
    if (arg1) {
        zdict_put_str(args, "arg1", arg1);
    }
    if (arg2) {
        zdict_put_str(args, "arg2", arg2);
    }
    handler(mon, args);
    zobject_unref(args);
    g_autofree char *out = monitor_hmp_take_output(mon);
    object_unref(OBJECT(mon));
    return out ? out : "";
}

// How many threads of this process carry NAME.
int threads_named(const std::string &name)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        count += std::getline(comm, line) && line == name;
    }
    if (dir) {
        closedir(dir);
    }
    return count;
}

class SlirpThreadTest : public SlirpTest
{
};

// Outside record/replay the stack gets a thread of its own for as long as
// the back end lives; under record or replay it stays in the main loop,
// answering the guest on the thread that sent the frame.
TEST_F(SlirpThreadTest, TheStackHasItsThreadOnlyOutsideRecordAndReplay)
{
    const struct {
        ReplayMode mode;
        int threads;
    } rows[] = {
        {REPLAY_MODE_NONE, 1},
        {REPLAY_MODE_RECORD, 0},
        {REPLAY_MODE_PLAY, 0},
    };
    ASSERT_EQ(threads_named("slirp-io"), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        int saved = replay_mode;
        replay_mode = r.mode;
        NetClientState *backend = user("user,id=u0");
        replay_mode = saved;
        TestNic *n = attach_nic(backend);
        // The thread names itself once it runs, which on a loaded host may
        // be a moment after the back end is made.
        for (int i = 0; i < 500 && threads_named("slirp-io") < r.threads; i++) {
            g_usleep(10000);
        }
        EXPECT_EQ(threads_named("slirp-io"), r.threads);
        Bytes f = echo_request(7);
        zuvo_send_packet(n->nc(), f.data(), (int)f.size());
        if (r.threads == 0) {
            EXPECT_EQ(reply_seqs(n->rec.frames), std::vector<int>{7}) << "not answered at once";
        }
        ASSERT_TRUE(pump([&] { return !n->rec.frames.empty(); }));
        EXPECT_EQ(reply_seqs(n->rec.frames), std::vector<int>{7});
        EXPECT_EQ(threads_named("slirp-io"), r.threads) << "after the answer";
        drop_nic(n);
        zuvo_del_net_client(backend);
        // A joined thread may linger in the process's list for a moment.
        for (int i = 0; i < 100 && threads_named("slirp-io") != 0; i++) {
            g_usleep(10000);
        }
        EXPECT_EQ(threads_named("slirp-io"), 0) << "the thread outlives its back end";
    }
}

// The frames of a vCPU thread reach the stack in order while the test's
// thread adds and removes host rules and reads the connection table, each
// holding the big lock in turn; every answer comes back once and in order.
TEST_F(SlirpThreadTest, VcpuFramesAndMonitorCommandsAtOnce)
{
    NetClientState *backend = user("user,id=u0");
    TestNic *n = attach_nic(backend);
    const int count = 2000;
    std::atomic<int> sent{0};
    bzl_unlock();
    std::thread vcpu([&] {
        for (int i = 0; i < count; i++) {
            Bytes f = echo_request((uint16_t)i);
            bzl_lock();
            zuvo_send_packet(n->nc(), f.data(), (int)f.size());
            bzl_unlock();
            sent.store(i + 1, std::memory_order_relaxed);
        }
    });
    bzl_lock();
    int rounds = 0;
    bool monitor_ok = true;
    while (sent.load(std::memory_order_relaxed) < count || rounds < 20) {
        Error *err = nullptr;
        monitor_ok &= slirp_hostfwd(backend, "tcp:127.0.0.1:0-:22", &err) == 0;
        error_free(err);
        std::string table = hmp_run(hmp_info_usernet, nullptr);
        monitor_ok &= table.find("HOST_FORWARD") != std::string::npos;
        int port = hostfwd_port(backend);
        std::string rule = "tcp:127.0.0.1:" + std::to_string(port);
        std::string removed = hmp_run(hmp_hostfwd_remove, "u0", rule.c_str());
        monitor_ok &= removed.find("removed") != std::string::npos;
        // Lets the vCPU thread and the stack's thread take the big lock.
        main_loop_wait(true);
        rounds++;
    }
    bzl_unlock();
    vcpu.join();
    bzl_lock();
    EXPECT_TRUE(monitor_ok) << "a monitor command failed while frames were in flight";
    ASSERT_TRUE(pump([&] { return reply_seqs(n->rec.frames).size() >= (size_t)count; }));
    EXPECT_EQ(reply_seqs(n->rec.frames), upto(count));
    EXPECT_EQ(hostfwd_port(backend), -1) << "every rule added was removed";
}

// While the NIC cannot receive, the stack's answers wait in the network
// core's queue; the NIC's flush delivers all of them, in order.
TEST_F(SlirpThreadTest, ANicThatCannotReceiveHoldsTheAnswersUntilItFlushes)
{
    NetClientState *backend = user("user,id=u0");
    TestNic *n = attach_nic(backend);
    n->rec.can_receive = false;
    const int count = 300;
    for (int i = 0; i < count; i++) {
        send(n, echo_request((uint16_t)i));
    }
    // Time for the stack's thread to answer what it was handed.
    pump([] { return false; }, 1);
    EXPECT_TRUE(n->rec.frames.empty());
    n->rec.can_receive = true;
    zuvo_flush_queued_packets(n->nc());
    ASSERT_TRUE(pump([&] { return reply_seqs(n->rec.frames).size() >= (size_t)count; }));
    EXPECT_EQ(reply_seqs(n->rec.frames), upto(count));
}

// More frames than the hand-over holds, sent while the stack's thread
// is held: the back end refuses, the network core keeps the rest of the
// guest's frames, and once the thread runs again every frame is answered,
// in order.
TEST_F(SlirpThreadTest, AFloodBeyondTheHandOverIsHeldNotDropped)
{
    NetClientState *backend = user("user,id=u0");
    TestNic *n = attach_nic(backend);
    const int count = 3000;
    net_slirp_hold_stack(backend, true);
    for (int i = 0; i < count; i++) {
        Bytes f = echo_request((uint16_t)i);
        zuvo_send_packet(n->nc(), f.data(), (int)f.size());
    }
    EXPECT_TRUE(backend->receive_disabled) << "the hand-over never refused a frame";
    net_slirp_hold_stack(backend, false);
    ASSERT_TRUE(pump([&] { return reply_seqs(n->rec.frames).size() >= (size_t)count; }, 60));
    EXPECT_EQ(reply_seqs(n->rec.frames), upto(count));
    EXPECT_FALSE(backend->receive_disabled);
}

// A host peer that sends one burst of its data per line on its input, each
// acknowledged with "sent" once the host's socket has taken it.
constexpr const char *HOST_BURSTS = R"(
import socket, sys
sizes = [int(a) for a in sys.argv[1:]]
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
c, _ = ls.accept()
data = bytes((i * 7 + i // 251) & 255 for i in range(sum(sizes)))
at = 0
for n in sizes:
    sys.stdin.readline()
    c.sendall(data[at:at + n])
    at += n
    print("sent", flush=True)
sys.stdin.readline()
c.close()
)";

// The guest's acknowledgement of a whole window, sent from the vCPU's
// thread, drains the stack's send buffer below the mark where it reads the
// host again.  The segments it releases then wait for that read, and the
// guest gets the window's worth at once: sent alone, their first would
// raise the NIC's interrupt ahead of the rest.  Nothing is lost or
// reordered on the way.
TEST_F(SlirpThreadTest, SegmentsAnAcknowledgementReleasesWaitForTheReadItStarts)
{
    const size_t warm = 3000000, burst = 100000, window = 65535;
    NetClientState *backend = user("user,id=u0");
    TestNic *n = attach_nic(backend);
    auto peer = start_python(HOST_BURSTS,
                             {std::to_string(warm), std::to_string(burst), std::to_string(burst)});
    std::string port = peer->read_line();
    ASSERT_FALSE(port.empty());
    GuestTcp *c = connect(n, "10.0.2.2", (uint16_t)std::stoi(port), 40002);
    ASSERT_TRUE(pump([&] {
        step_tcp(n);
        return c->established || c->rst;
    }));
    // A first burst, acknowledged a batch at a time as it comes, grows the
    // stack's congestion window past the guest's window and leaves its
    // buffer empty.
    peer->write("\n");
    ASSERT_TRUE(pump(
        [&] {
            step_tcp(n);
            return c->rst || c->rx.size() == warm;
        },
        60));
    ASSERT_EQ(peer->read_line(), "sent");
    // The second burst is read at once, in one piece, once the stack runs:
    // a window of it goes to the guest and the rest stays unsent.
    net_slirp_hold_stack(backend, true);
    peer->write("\n");
    ASSERT_EQ(peer->read_line(), "sent");
    net_slirp_hold_stack(backend, false);
    // (The stack sends no segment shorter than its largest into the end of
    // a window.)
    auto window_full = [&](size_t from) { return c->rx.size() + 1460 > from + window; };
    ASSERT_TRUE(pump([&] {
        take_tcp(n);
        return c->rst || window_full(warm);
    })) << "got "
        << c->rx.size() - warm << " bytes of the window";
    size_t sent = c->rx.size();
    ASSERT_LE(sent, warm + window) << "the stack sent past the guest's window";
    // The third waits in the host's socket: the stack's buffer is more
    // than half full.
    peer->write("\n");
    ASSERT_EQ(peer->read_line(), "sent");
    pump([&] { return false; }, 1);
    take_tcp(n);
    ASSERT_EQ(c->rx.size(), sent);

    Bytes ack =
        tcp_frame(ip_of(GUEST_IP), c->dst_ip, c->sport, c->dport, c->snd_nxt, c->rcv_nxt, TCP_ACK);
    zuvo_send_packet(n->nc(), ack.data(), (int)ack.size());
    EXPECT_TRUE(n->rec.frames.empty())
        << n->rec.frames.size() << " segments went to the guest ahead of the read they started";
    // Time for the thread's read while the big lock is held here; the
    // window is whole once the lock is free.
    g_usleep(200 * 1000);
    ASSERT_TRUE(pump([&] { return !n->rec.frames.empty(); }));
    take_tcp(n);
    EXPECT_TRUE(window_full(sent))
        << "the window came in pieces: " << c->rx.size() - sent << " bytes of it at first";

    ASSERT_TRUE(pump(
        [&] {
            step_tcp(n);
            return c->rst || c->rx.size() == warm + 2 * burst;
        },
        60));
    EXPECT_FALSE(c->rst);
    EXPECT_TRUE(c->rx == pattern(warm + 2 * burst, 7, 251)) << "the host's bytes arrived changed";
    peer->write("\n");
}

} // namespace
