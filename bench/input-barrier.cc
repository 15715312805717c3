// The input-barrier client's receive path: 10 000 key messages from a local
// server into a keyboard handler, against echoing as many 14-byte messages
// over a loopback TCP connection in the same run (goal: within 1.5x).
#include "util/osdep.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "ui/input-barrier.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
// Plays both ends of two loopback connections from one thread and compares the time each takes for
// the same byte stream. setup connects the input-barrier client and then the echo pair through one
// listener, and leaves the main lock held. feed_client alternates sending with turns of the main
// loop until the handler has counted every key; echo moves the stream there and back by itself. As
// no other thread here drains the sockets, their ends are made non-blocking.
constexpr int kMessages = 10000;
constexpr size_t kMessageSize = 14; // length word, "DKDN", keyid, modifier, button

// Runs on across iterations and is not reset; feed_client sets its target relative to it.
long keys_seen;

void count_key(DeviceState *, ZuvoConsole *, ZuvoInputEvent *)
{
    keys_seen++;
}

const ZuvoInputHandler counter = {"bench-kbd", INPUT_EVENT_MASK_KEY, count_key, nullptr};

// Port 0 lets the kernel choose a free port, which getsockname then reads back. The backlog lets a
// connect finish before the same thread gets to accept.
int listen_loopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(s, 2);
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

void tune(int fd)
{
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int one = 1;
    // Without this, small messages could be held back to be merged, and the delay would be timed.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::vector<uint8_t> key_stream()
{
    std::vector<uint8_t> out;
    for (int i = 0; i < kMessages; i++) {
        // The length word says 10 because it leaves out its own 4 bytes. Even messages press the
        // key and odd ones release it, so the 10000 messages end with the key up and the stream
        // can be replayed.
        const uint8_t m[kMessageSize] = {
            0, 0,    0, 10, 'D', 'K', uint8_t(i & 1 ? 'U' : 'D'), uint8_t(i & 1 ? 'P' : 'N'),
            0, 0x61, 0, 0,  0,   38};
        out.insert(out.end(), m, m + kMessageSize);
    }
    return out;
}

struct Setup {
    int server = -1; // the server's end of the input-barrier connection
    int echo_a = -1, echo_b = -1;
};

Setup &setup()
{
    static Setup s;
    // A server descriptor of -1 means that nothing has been set up yet.
    if (s.server >= 0) {
        return s;
    }
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_main_loop(&error_abort);
    bzl_lock();
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_input_handler_activate(zuvo_input_handler_register(nullptr, &counter));
    int port;
    int l = listen_loopback(&port);
    std::string opts =
        "input-barrier,id=b,name=bench,server=127.0.0.1,port=" + std::to_string(port);
    user_creatable_add_from_str(opts.c_str(), &error_abort);
    // This accept has to come before the echo socket connects, so that the first connection taken
    // is the client's.
    s.server = accept(l, nullptr, nullptr);
    tune(s.server);
    // The reference: a plain connection whose far end echoes.
    s.echo_a = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connect(s.echo_a, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    s.echo_b = accept(l, nullptr, nullptr);
    tune(s.echo_a);
    tune(s.echo_b);
    close(l);
    return s;
}

// Writes what fits of DATA from OFF on.
void push(int fd, const std::vector<uint8_t> &data, size_t *off)
{
    // A full socket leaves the offset alone, and the next call goes on from the same byte.
    if (*off < data.size()) {
        ssize_t n = send(fd, data.data() + *off, data.size() - *off, 0);
        if (n > 0) {
            *off += size_t(n);
        }
    }
}

void feed_client(Setup &s, const std::vector<uint8_t> &stream)
{
    long target = keys_seen + kMessages;
    size_t off = 0;
    // Counting handled keys, not sent bytes, keeps the client's parsing and delivery inside the
    // timing.
    while (keys_seen < target) {
        push(s.server, stream, &off);
        main_loop_wait(true);
    }
}

// Every message read whole on one end and written back, the other end
// draining the echoes.
void echo(Setup &s, const std::vector<uint8_t> &stream)
{
    size_t off = 0, echoed = 0, drained = 0;
    uint8_t msg[kMessageSize];
    size_t have = 0;
    uint8_t sink[65536];
    while (drained < stream.size()) {
        push(s.echo_a, stream, &off);
        pollfd p[2] = {{s.echo_b, POLLIN, 0}, {s.echo_a, POLLIN, 0}};
        // The zero timeout makes this return at once; the non-blocking recv calls below find out
        // what has arrived.
        poll(p, 2, 0);
        while (echoed < stream.size()) {
            // A message may come in pieces: after 9 bytes, the next call asks for the other 5.
            ssize_t n = recv(s.echo_b, msg + have, kMessageSize - have, 0);
            if (n <= 0) {
                break;
            }
            have += size_t(n);
            if (have == kMessageSize) {
                send(s.echo_b, msg, kMessageSize, 0);
                echoed += kMessageSize;
                have = 0;
            }
        }
        ssize_t n = recv(s.echo_a, sink, sizeof(sink), 0);
        if (n > 0) {
            drained += size_t(n);
        }
    }
}

void BM_KeyMessagesVersusEcho(benchmark::State &state)
{
    Setup &s = setup();
    const std::vector<uint8_t> stream = key_stream();
    using clock = std::chrono::steady_clock;
    clock::duration client{}, reference{};
    for (auto _ : state) {
        auto t0 = clock::now();
        feed_client(s, stream);
        auto t1 = clock::now();
        echo(s, stream);
        auto t2 = clock::now();
        client += t1 - t0;
        reference += t2 - t1;
    }
    // Divides total times, so longer iterations weigh more: 30 ms against 20 ms gives 1.5, still
    // within the goal.
    double ratio = double(client.count()) / double(reference.count());
    state.counters["client_per_echo"] = ratio;
    state.counters["goal_max"] = 1.5;
    state.SetLabel(ratio <= 1.5 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_KeyMessagesVersusEcho)->Unit(benchmark::kMillisecond);
} // namespace
