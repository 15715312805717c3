// WebSocket channel overheads on a local socket pair: reading 8 KiB masked
// client frames and writing 8 KiB frames, against the plain socket channel
// moving the same bytes (goals, as first guesses: 0.5 of the plain rate
// for reads, which unmask, and 0.7 for writes).
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "io/channel-socket.h"
#include "io/channel-websock.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

// A single thread plays both ends of a local socket pair: raw bytes go through one descriptor and
// the channel under test sits on the other. Reads push a ready-made frame in and pull the payload
// out through the channel; writes do the reverse. Each pass moves one whole payload and empties
// the socket before the next begins. No handshake is sent, so the first bytes on the wire are
// already a frame.
constexpr size_t kFrame = 8192;

struct Pair {
    int sv[2] = {-1, -1};
    ZIOChannel *peer = nullptr; // our end of the channel's socket
    ZIOChannel *chan = nullptr; // the channel under test
    Pair(bool websock)
    {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        // Nobody drains the socket while the same thread is still sending, so 1 MiB is requested
        // to let a whole frame fit without blocking.
        int size = 1 << 20;
        for (int fd : sv) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        ZIOChannel *sock = ZIO_CHANNEL(zio_channel_socket_new_fd(sv[1], &error_abort));
        chan = websock ? ZIO_CHANNEL(zio_channel_websock_new_server(sock)) : sock;
        if (websock) {
            // The websocket channel now stands in front of the socket channel, so the local
            // reference goes. In the plain case chan is sock itself and must keep it for the
            // destructor.
            object_unref(OBJECT(sock));
        }
    }
    ~Pair()
    {
        object_unref(OBJECT(chan));
        // Only this end is closed by hand, since sv[1] was handed to the socket channel.
        close(sv[0]);
    }
};

// One masked binary client frame of kFrame bytes (16-bit length form).
std::string masked_frame()
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    // 8192 is 0x2000, so the length bytes are 0x20 and 0x00. With the key the header takes 8
    // bytes, making 8200 on the wire.
    std::string f = {char(0x82), char(0x80 | 126), char(kFrame >> 8), char(kFrame & 0xff)};
    f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < kFrame; i++) {
        f += char(uint8_t(i * 131 + 7) ^ key[i % 4]);
    }
    return f;
}

void send_all(int fd, const char *buf, size_t len)
{
    for (size_t done = 0; done < len;) {
        ssize_t k = send(fd, buf + done, len - done, 0);
        // A short send advances by what was taken; zero or an error adds nothing and the call is
        // repeated.
        done += k > 0 ? size_t(k) : 0;
    }
}

void recv_all(int fd, char *buf, size_t len)
{
    for (size_t done = 0; done < len;) {
        ssize_t k = recv(fd, buf + done, len - done, 0);
        done += k > 0 ? size_t(k) : 0;
    }
}

void read_bench(benchmark::State &state, bool websock)
{
    Pair p(websock);
    std::string wire = websock ? masked_frame() : std::string(kFrame, 'x');
    std::vector<char> in(kFrame);
    for (auto _ : state) {
        send_all(p.sv[0], wire.data(), wire.size());
        for (size_t got = 0; got < kFrame;) {
            ssize_t n = zio_channel_read(p.chan, in.data() + got, kFrame - got, &error_abort);
            got += n > 0 ? size_t(n) : 0;
        }
        benchmark::DoNotOptimize(in.data());
    }
    // Payload only, without the header, so both channels' rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

void write_bench(benchmark::State &state, bool websock)
{
    Pair p(websock);
    std::vector<char> out(kFrame, 'y'), in(kFrame + 4);
    // Server frames carry no mask key, leaving a 4-byte header: 8196 bytes, provided the payload
    // leaves as one frame.
    size_t wire = websock ? kFrame + 4 : kFrame;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kFrame;) {
            ssize_t n = zio_channel_write(p.chan, out.data() + sent, kFrame - sent, &error_abort);
            sent += n > 0 ? size_t(n) : 0;
        }
        recv_all(p.sv[0], in.data(), wire);
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}

void BM_WebsockRead8KiB(benchmark::State &s)
{
    read_bench(s, true);
}
void BM_PlainRead8KiB(benchmark::State &s)
{
    read_bench(s, false);
}
void BM_WebsockWrite8KiB(benchmark::State &s)
{
    write_bench(s, true);
}
void BM_PlainWrite8KiB(benchmark::State &s)
{
    write_bench(s, false);
}

BENCHMARK(BM_WebsockRead8KiB);
BENCHMARK(BM_PlainRead8KiB);
BENCHMARK(BM_WebsockWrite8KiB);
BENCHMARK(BM_PlainWrite8KiB);

} // namespace
