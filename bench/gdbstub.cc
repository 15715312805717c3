// Debugger-stub throughput: 64 KiB memory reads ("m" packets) answered,
// parsed from bytes and replied in hex, against a test CPU's RAM.
#include "util/osdep.h"
#include "gdbstub/internals.h"
#include "test-cpu.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>
#include <string>

namespace
{
// Feeds one framed read request to the stub byte by byte, as a transport would, with replies going
// to count_bytes. The stub and its CPU are started on the first call only, since the library may
// call the benchmark several times. The lock is held while packets are handled.
size_t written;

void count_bytes(void *, const uint8_t *, size_t len)
{
    written += len;
}

// The checksum is the byte sum modulo 256: "m0,10000" adds up to 442, or 0x1ba, giving
// "$m0,10000#ba".
std::string frame(const std::string &body)
{
    unsigned sum = 0;
    for (unsigned char c : body) {
        sum += c;
    }
    char csum[3];
    snprintf(csum, sizeof(csum), "%02x", sum & 0xff);
    return "$" + body + "#" + csum;
}

void BM_Read64KiBPackets(benchmark::State &state)
{
    static bool once;
    if (!once) {
        once = true;
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        runstate_init();
        bzl_lock();
        test_cpu_new();
        (void)gdbserver_start("none", &error_abort);
        bzl_unlock();
    }
    bzl_lock();
    gdb_attach_transport(count_bytes, nullptr);
    // The length is hex, 65536 bytes; the "+" acknowledges the reply.
    const std::string packet = frame("m0,10000") + "+";
    for (auto _ : state) {
        for (unsigned char c : packet) {
            gdb_read_byte(c);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 65536);
    gdb_detach_transport();
    bzl_unlock();
}
BENCHMARK(BM_Read64KiBPackets);
} // namespace
