// Channel overheads: whole-transfer writes and reads on a local socket pair
// against plain send/recv loops (1 B, 4 KiB, 64 KiB; the channel should
// reach about 0.9 of the plain rate), and 4 KiB appends to a buffer channel
// against memcpy into a growing std::vector (about 0.5).
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "io/channel-buffer.h"
#include "io/channel-socket.h"
#include "util/error.h"
#include "util/module.h"

namespace
{

// Compares channel calls with their plain counterparts, in two couples that move equal amounts of
// data. A Pair supplies connected sockets, with sv[0] sending and sv[1] receiving, and leaves
// closing them to its user. One thread writes a whole transfer before reading it back, so the
// transfer has to fit in the socket buffers. The append benchmarks fill 4 MiB in 4 KiB steps and
// then start over.
struct Pair {
    int sv[2] = {-1, -1};
    Pair()
    {
        zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        // Asks for 1 MiB, well above the largest transfer of 64 KiB; with too little room the
        // sender would block with nobody reading.
        int size = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
};

void BM_ChannelWriteAllReadAll(benchmark::State &state)
{
    // The channel types must be registered before a channel can be created.
    module_call_init(MODULE_INIT_ZOM);
    Pair p;
    ZIOChannel *w = ZIO_CHANNEL(zio_channel_socket_new_fd(p.sv[0], &error_abort));
    ZIOChannel *r = ZIO_CHANNEL(zio_channel_socket_new_fd(p.sv[1], &error_abort));
    size_t n = size_t(state.range(0));
    std::vector<char> out(n, 'x'), in(n);
    struct iovec iov = {out.data(), n};
    for (auto _ : state) {
        zio_channel_writev_all(w, &iov, 1, &error_abort);
        zio_channel_read_all(r, in.data(), n, &error_abort);
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    // The channels took over the descriptors, so they are released here and not closed directly.
    object_unref(OBJECT(w));
    object_unref(OBJECT(r));
}

void BM_PlainSendRecv(benchmark::State &state)
{
    Pair p;
    size_t n = size_t(state.range(0));
    std::vector<char> out(n, 'x'), in(n);
    for (auto _ : state) {
        for (size_t done = 0; done < n;) {
            ssize_t k = send(p.sv[0], out.data() + done, n - done, 0);
            // A call may move only part: if 40000 of 65536 bytes go, the next asks for 25536.
            done += k > 0 ? size_t(k) : 0;
        }
        for (size_t done = 0; done < n;) {
            ssize_t k = recv(p.sv[1], in.data() + done, n - done, 0);
            done += k > 0 ? size_t(k) : 0;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    close(p.sv[0]);
    close(p.sv[1]);
}

constexpr size_t kChunk = 4096;
constexpr size_t kChunksPerFill = 1024; // 4 MiB, then start again

void BM_BufferChannelAppend4K(benchmark::State &state)
{
    module_call_init(MODULE_INIT_ZOM);
    std::vector<char> chunk(kChunk, 'y');
    ZIOChannelBuffer *b = zio_channel_buffer_new(0);
    size_t chunks = 0;
    for (auto _ : state) {
        zio_channel_write(ZIO_CHANNEL(b), chunk.data(), kChunk, &error_abort);
        if (++chunks == kChunksPerFill) {
            // The reset falls inside the timed loop, as does the vector's below.
            zio_channel_close(ZIO_CHANNEL(b), &error_abort);
            chunks = 0;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
    object_unref(OBJECT(b));
}

void BM_VectorAppend4K(benchmark::State &state)
{
    std::vector<char> chunk(kChunk, 'y');
    std::vector<char> v;
    size_t chunks = 0;
    for (auto _ : state) {
        size_t at = v.size();
        // resize zeroes the new 4 KiB before memcpy fills it, and may move the data, so the
        // pointer is taken afterwards.
        v.resize(at + kChunk);
        memcpy(v.data() + at, chunk.data(), kChunk);
        benchmark::DoNotOptimize(v.data());
        if (++chunks == kChunksPerFill) {
            // Swapping with an empty vector gives the memory back, which clear() would not, so
            // each fill grows from nothing.
            std::vector<char>().swap(v);
            chunks = 0;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

BENCHMARK(BM_ChannelWriteAllReadAll)->Arg(1)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PlainSendRecv)->Arg(1)->Arg(4096)->Arg(65536);
BENCHMARK(BM_BufferChannelAppend4K);
BENCHMARK(BM_VectorAppend4K);

} // namespace
