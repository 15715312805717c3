// AES-128 with AESENC, SHA-256 rounds with SHA-NI and a PCMPISTRI string
// scan, each on the real engine and natively in the same run, with the
// guest's share of native speed as the counter.  The goals are a quarter
// of native for AES and SHA (the helpers use the host's AES unit) and a
// sixth for the string scan.  The guest's CPU announces AES, SHA and
// SSE4.2; a host without them skips the row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "target-i386-vec-run/fpu-on.h"
#include "x86-machine.h"

namespace
{

constexpr uint32_t BUF = 0x100000;    // the guest's buffer
constexpr uint32_t BUF_BYTES = 65536; // scanned or encrypted per pass

// The native loops, the same instructions as the guest's.
alignas(16) uint8_t native_buf[BUF_BYTES];

void native_aes(uint32_t passes)
{
    for (uint32_t p = 0; p < passes; p++) {
        uint8_t *b = native_buf;
        uint32_t n = BUF_BYTES / 16;
        __asm__ volatile("1: movdqu (%0), %%xmm0\n pxor %%xmm1, %%xmm0\n"
                         "aesenc %%xmm2, %%xmm0\n aesenc %%xmm3, %%xmm0\n aesenc %%xmm4, %%xmm0\n"
                         "aesenc %%xmm5, %%xmm0\n aesenc %%xmm6, %%xmm0\n aesenc %%xmm7, %%xmm0\n"
                         "aesenc %%xmm2, %%xmm0\n aesenc %%xmm3, %%xmm0\n aesenc %%xmm4, %%xmm0\n"
                         "aesenclast %%xmm5, %%xmm0\n movdqu %%xmm0, (%0)\n add $16, %0\n"
                         "decl %1\n jnz 1b\n"
                         : "+r"(b), "+r"(n)
                         :
                         : "cc", "memory", "xmm0");
    }
}

void native_sha(uint32_t passes)
{
    uint32_t n = passes * (BUF_BYTES / 64);
    __asm__ volatile("1: sha256rnds2 %%xmm1, %%xmm2\n sha256rnds2 %%xmm2, %%xmm1\n"
                     "sha256msg1 %%xmm4, %%xmm3\n sha256rnds2 %%xmm1, %%xmm2\n"
                     "sha256rnds2 %%xmm2, %%xmm1\n sha256msg2 %%xmm5, %%xmm3\n"
                     "decl %0\n jnz 1b\n"
                     : "+r"(n)
                     :
                     : "cc", "xmm1", "xmm2", "xmm3");
}

void native_scan(uint32_t passes)
{
    for (uint32_t p = 0; p < passes; p++) {
        const uint8_t *b = native_buf;
        uint32_t n = BUF_BYTES / 16;
        __asm__ volatile("1: pcmpistri $0x00, (%0), %%xmm1\n add $16, %0\n decl %1\n jnz 1b\n"
                         : "+r"(b), "+r"(n)
                         :
                         : "cc", "memory", "ecx");
    }
}

struct Loop {
    const char *what;
    const char *body; // after the set-up, EBX = passes
    void (*native)(uint32_t passes);
    uint32_t passes;
    double bytes_per_pass;
    double goal;
};

const char *const setup = R"(
    mov edi, 0x100000
    mov ecx, 16384
    mov eax, 0x61616161
    rep stosd
    pcmpeqd xmm1, xmm1
    pxor xmm2, xmm2
    pcmpeqd xmm3, xmm3
    psrld xmm3, 3
    pxor xmm4, xmm4
    pcmpeqd xmm5, xmm5
    pxor xmm6, xmm6
    pxor xmm7, xmm7
    pxor xmm0, xmm0
)";

const Loop loops[] = {
    // 64 MiB of AES-128: ten rounds per 16-byte block.
    {"AES-128 (AESENC)",
     ".p: mov esi, 0x100000\n mov ecx, 4096\n"
     ".b: movdqu xmm0, [esi]\n pxor xmm0, xmm1\n aesenc xmm0, xmm2\n aesenc xmm0, xmm3\n"
     " aesenc xmm0, xmm4\n aesenc xmm0, xmm5\n aesenc xmm0, xmm6\n aesenc xmm0, xmm7\n"
     " aesenc xmm0, xmm2\n aesenc xmm0, xmm3\n aesenc xmm0, xmm4\n aesenclast xmm0, xmm5\n"
     " movdqu [esi], xmm0\n add esi, 16\n dec ecx\n jnz .b\n dec ebx\n jnz .p\n hlt\n",
     native_aes, 1024, BUF_BYTES, 0.25},
    // SHA-256's rounds: 32 SHA256RNDS2 per 64-byte block, here 4 per 16
    // bytes of "message" with the schedule instructions among them.
    {"SHA-256 rounds (SHA256RNDS2)",
     ".p: mov ecx, 1024\n"
     ".b: sha256rnds2 xmm2, xmm1\n sha256rnds2 xmm1, xmm2\n sha256msg1 xmm3, xmm4\n"
     " sha256rnds2 xmm2, xmm1\n sha256rnds2 xmm1, xmm2\n sha256msg2 xmm3, xmm5\n"
     " dec ecx\n jnz .b\n dec ebx\n jnz .p\n hlt\n",
     native_sha, 256, BUF_BYTES / 4.0, 0.25},
    // A scan of 64 KiB for a byte it does not hold, 16 bytes a PCMPISTRI.
    {"string scan (PCMPISTRI)",
     ".p: mov esi, 0x100000\n mov edx, 4096\n"
     ".b: pcmpistri xmm1, [esi], 0x00\n add esi, 16\n dec edx\n jnz .b\n dec ebx\n jnz .p\n"
     " hlt\n",
     native_scan, 1024, BUF_BYTES, 1.0 / 6},
};

void BM_CryptoLoop(benchmark::State &state)
{
    const Loop &loop = loops[state.range(0)];
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse4.2")) {
        state.SkipWithError("the host has no AES-NI or SSE4.2 to compare with");
        return;
    }
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    if (!(b & (1u << 29))) {
        state.SkipWithError("the host has no SHA unit to compare with");
        return;
    }
    X86RunMachine &m = bench_x86_machine();
    std::string error;
    if (!m.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // SSE3, SSSE3, SSE4.1, SSE4.2, AES; SHA.
    m.cpu->env.features[FEAT_1_ECX] |= (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25);
    m.cpu->env.features[FEAT_7_0_EBX] |= 1u << 29;
    std::string main = "main:\n" + std::string(fpu_on_code) + setup + "mov ebx, " +
                       std::to_string(loop.passes) + "\n" + loop.body;
    std::string load_error = bench_x86_load(m, main);
    memset(native_buf, 'a', sizeof(native_buf));
    double guest = 1e9, native = 1e9;
    for (auto _ : state) {
        double run = bench_x86_run(m, state, load_error);
        if (run < 0) {
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        loop.native(loop.passes);
        auto t2 = std::chrono::steady_clock::now();
        guest = std::min(guest, run);
        native = std::min(native, std::chrono::duration<double>(t2 - t1).count());
        state.SetIterationTime(run);
    }
    bench_x86_stop(m);
    double bytes = loop.bytes_per_pass * loop.passes;
    state.counters["guest_MB/s"] = bytes / guest / 1e6;
    state.counters["native_MB/s"] = bytes / native / 1e6;
    state.counters["guest/native"] = native / guest;
    state.counters["goal"] = loop.goal;
    state.SetLabel(loop.what);
}
BENCHMARK(BM_CryptoLoop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
