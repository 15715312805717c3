// The "user" back end's guest-to-host datagram path: 60-byte UDP frames
// from a NIC through the stack to a socket on 127.0.0.1, in packets per
// second, against the same 18-byte payloads sent with sendto on loopback in
// the same run.  The receiver is drained as it goes, so neither side runs
// into a full socket buffer.
#include "util/osdep.h"
#include "net/checksum.h"
#include "net/net.h"
#include "net/slirp.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-net.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace
{

// Both benchmarks send to a Receiver of their own, drain it after every 64 sends and once more at
// the end, and report the share of datagrams that arrived as "delivered". The slirp run needs
// ready_once first, then a user back end with a bench NIC as its peer, and sends one prebuilt
// frame over and over. The sendto run skips all of that and gives the host's own cost for the same
// payload.
constexpr size_t PAYLOAD = 18; // 14 + 20 + 8 + 18 = 60 bytes on the wire

// The receive callback claims the whole packet, so traffic towards the NIC counts as taken and is
// dropped.
const NetClientInfo bench_nic_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = [](NetClientState *, const uint8_t *, size_t size) { return (ssize_t)size; },
};

// A UDP socket on 127.0.0.1 whose datagrams are counted and thrown away.
struct Receiver {
    int fd = -1;
    uint16_t port = 0;
    uint64_t got = 0;
    Receiver()
    {
        // Non-blocking, so that drain returns once the queue is empty instead of waiting for
        // another datagram.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int big = 4 << 20;
        // This asks for 4 MiB; the kernel may grant less.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back.
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd); }
    void drain()
    {
        char buf[256];
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
            got++;
        }
    }
};

// Stores V in network byte order: 4000 is 0x0FA0 and becomes 0x0F, 0xA0.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// A guest datagram from 10.0.2.15:4000 to the gateway's PORT.
std::vector<uint8_t> udp_frame(uint16_t port)
{
    // The zero fill also supplies the fields not written below, such as the low byte of the 0x0800
    // EtherType.
    std::vector<uint8_t> f(14 + 20 + 8 + PAYLOAD, 0);
    const uint8_t macs[12] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02,
                              0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    memcpy(f.data(), macs, 12);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    // Version 4 and a header of 5 longwords, 20 bytes, which is why UDP starts at ip + 20.
    ip[0] = 0x45;
    // The IP length counts its own header, 20 + 8 + 18 = 46; the UDP length below is 8 + 18 = 26.
    put16(ip + 2, (uint16_t)(20 + 8 + PAYLOAD));
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, "10.0.2.15", ip + 12);
    inet_pton(AF_INET, "10.0.2.2", ip + 16);
    uint8_t *udp = ip + 20;
    put16(udp, 4000);
    put16(udp + 2, port);
    put16(udp + 4, (uint16_t)(8 + PAYLOAD));
    memset(udp + 8, 0x5a, PAYLOAD);
    // This comes last because the checksums cover the fields and payload written above.
    net_checksum_calculate(f.data(), (int)f.size(), CSUM_IP | CSUM_UDP);
    return f;
}

void ready_once()
{
    // The initialiser of a static runs once, however often the benchmark function is called. The
    // lock it takes is not released here.
    static bool ready = [] {
        runstate_init();
        zuvo_init_main_loop(&error_abort);
        runstate_set(RUN_STATE_RUNNING);
        bzl_lock();
        return true;
    }();
    (void)ready;
}

void BM_SlirpUdp60(benchmark::State &state)
{
    ready_once();
    Netdev nd = {};
    nd.id = const_cast<char *>("bench-user");
    nd.type = NET_CLIENT_DRIVER_USER;
    zmp_netdev_add(&nd, &error_abort);
    NetClientState *backend = zuvo_find_netdev("bench-user");
    NICConf conf;
    conf.peers.ncs[0] = backend;
    conf.peers.queues = 1;
    MemReentrancyGuard guard;
    NICState *nic = zuvo_new_nic(&bench_nic_info, &conf, "bench-nic", nullptr, &guard, nullptr);
    NetClientState *nc = zuvo_get_queue(nic);
    // The receiver comes before the frame, which carries its port.
    Receiver rx;
    std::vector<uint8_t> frame = udp_frame(rx.port);
    uint64_t n = 0;
    for (auto _ : state) {
        zuvo_send_packet(nc, frame.data(), (int)frame.size());
        if (++n % 64 == 0) {
            rx.drain();
        }
    }
    rx.drain();
    state.SetItemsProcessed((int64_t)n);
    // A value of 1 means nothing was lost; the fallback divisor avoids 0 / 0 when no packet was
    // sent.
    state.counters["delivered"] = (double)rx.got / (double)(n ? n : 1);
    // The NIC and back end are torn down on each call, since the next one adds "bench-user" again.
    zuvo_del_nic(nic);
    zuvo_del_net_client(backend);
}
BENCHMARK(BM_SlirpUdp60);

void BM_SendtoLoopback18(benchmark::State &state)
{
    Receiver rx;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // rx.port is kept in host order, so it is swapped back here.
    to.sin_port = htons(rx.port);
    uint8_t payload[PAYLOAD];
    memset(payload, 0x5a, sizeof(payload));
    uint64_t n = 0;
    for (auto _ : state) {
        sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<struct sockaddr *>(&to),
               sizeof(to));
        if (++n % 64 == 0) {
            rx.drain();
        }
    }
    rx.drain();
    state.SetItemsProcessed((int64_t)n);
    state.counters["delivered"] = (double)rx.got / (double)(n ? n : 1);
    close(fd);
}
BENCHMARK(BM_SendtoLoopback18);

} // namespace
