// Translation speed of the x86 front end: decoding and IR emission per
// guest instruction, over blocks of common 32-bit integer code (ALU,
// memory operands, shifts, compares and branches, stack operations), and
// over the code of Debian's static i386 busybox (front end alone, and with
// the host code generator), block after block through its .text section.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "target-i386-translate/guest-text.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg.h"
#include "tcg/region.h"
#include "exec/cpu-common.h"
#include "util/cpuinfo.h"

namespace
{

// A block of integer code ending in a conditional branch.
const std::vector<uint8_t> block_code = {
    0x55,                         // push ebp
    0x89, 0xe5,                   // mov ebp, esp
    0x8b, 0x45, 0x08,             // mov eax, [ebp+8]
    0x8b, 0x4c, 0x24, 0x0c,       // mov ecx, [esp+12]
    0x01, 0xc8,                   // add eax, ecx
    0x83, 0xe0, 0x0f,             // and eax, 15
    0xc1, 0xe1, 0x03,             // shl ecx, 3
    0x8d, 0x14, 0x88,             // lea edx, [eax+ecx*4]
    0x31, 0xdb,                   // xor ebx, ebx
    0x39, 0xd0,                   // cmp eax, edx
    0x0f, 0x9c, 0xc3,             // setl bl
    0x85, 0xdb,                   // test ebx, ebx
    0x0f, 0x44, 0xc2,             // cmovz eax, edx
    0x89, 0x45, 0xfc,             // mov [ebp-4], eax
    0xff, 0x45, 0xf8,             // inc dword [ebp-8]
    0x5d,                         // pop ebp
    0x3d, 0x00, 0x10, 0x00, 0x00, // cmp eax, 0x1000
    0x72, 0xd0,                   // jb back
};
constexpr int block_insns = 19;

void init_once()
{
    static bool done;
    if (!done) {
        cpuinfo_init();
        // The inline TLB probe is emitted for the decided guest page size.
        finalize_target_page_bits();
        tcg_init(16 * 1024 * 1024, 0, 1);
        tcg_prologue_init();
        tcg_register_thread();
        tcg_func_start(tcg_ctx);
        tcg_x86_init();
        done = true;
    }
}

uint8_t read_code(DisasContext *, CPUX86State *, target_ulong addr)
{
    uint32_t i = addr - 0x1000;
    return i < block_code.size() ? block_code[i] : 0x90;
}

void BM_TranslateIntegerBlock(benchmark::State &state)
{
    init_once();
    static CPUX86State env;
    const uint32_t flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;
    for (auto _ : state) {
        tcg_func_start(tcg_ctx);
        DisasContext s{};
        TranslationBlock tb{};
        tb.flags = flags;
        tcg_ctx->gen_tb = &tb;
        s.base.tb = &tb;
        s.base.pc_first = s.base.pc_next = 0x1000;
        s.base.max_insns = 512;
        s.ldub_code = read_code;
        x86_init_disas(&s, &env, flags, 0);
        do {
            s.base.num_insns++;
            x86_insn_start(&s);
            x86_translate_insn(&s, &env);
        } while (s.base.is_jmp == DISAS_NEXT);
        x86_tb_stop(&s);
        tcg_ctx->gen_tb = nullptr;
        benchmark::DoNotOptimize(tcg_ctx->nb_ops);
    }
    state.counters["ns/insn"] =
        benchmark::Counter((double)state.iterations() * block_insns,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslateIntegerBlock);

uint8_t read_busybox(DisasContext *, CPUX86State *, target_ulong addr)
{
    // Looked up once: the lookup builds a path string, which cost more than
    // the read of the byte.
    static const GuestText &t = busybox_text(ZUVO_BUILD_DIR);
    uint32_t i = addr - t.addr;
    return i < t.bytes.size() ? t.bytes[i] : 0xf4;
}

// Translates the busybox code block after block, from the start of .text
// on and round again; with BACKEND the blocks become host code too.
void translate_busybox(benchmark::State &state, bool backend)
{
    init_once();
    const GuestText &t = busybox_text(ZUVO_BUILD_DIR);
    if (t.bytes.empty()) {
        state.SkipWithError("no busybox: run scripts/fetch-test-guests");
        return;
    }
    static CPUX86State env;
    const uint32_t flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;
    // Kept in memory: a restart jumps back past their last writes.
    volatile uint32_t pc = t.addr;
    volatile int64_t insns = 0, bytes = 0, host_bytes = 0;
    volatile int max_insns = 512;
    for (auto _ : state) {
        // A block too large for the code generator is translated again
        // with half the instructions, as the engine does.
        if (sigsetjmp(tcg_ctx->jmp_trans, 0) != 0) {
            max_insns = max_insns > 1 ? max_insns / 2 : 1;
        }
        TCGContext *tc = tcg_ctx;
        if (backend && (char *)tc->code_gen_highwater - (char *)tc->code_gen_ptr < 80 * 1024) {
            tcg_region_reset_all();
        }
        TranslationBlock local{};
        TranslationBlock *ptb = backend ? tcg_tb_alloc(tc) : &local;
        if (!ptb) {
            tcg_region_reset_all();
            ptb = tcg_tb_alloc(tc);
        }
        TranslationBlock &tb = *ptb;
        uint32_t next = x86_translate_block(tb, &env, pc, flags, max_insns, read_busybox);
        if (backend) {
            tb.tc.ptr = tc->code_gen_ptr;
            int rc = tcg_gen_code(tc, &tb, pc);
            if (rc < 0) {
                state.SkipWithError("the host code generator refused a block");
                break;
            }
            tc->code_gen_ptr = (void *)ROUND_UP((uintptr_t)tc->code_gen_ptr + rc, 16);
            host_bytes = host_bytes + rc;
        }
        max_insns = 512;
        insns = insns + tb.icount;
        bytes = bytes + (next - pc);
        pc = next;
        if (pc - t.addr >= t.bytes.size()) {
            pc = t.addr;
        }
    }
    state.counters["ns/insn"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
    state.counters["insns/block"] = double(insns) / double(state.iterations());
    state.counters["bytes/insn"] = double(bytes) / double(insns ? insns : 1);
    if (backend) {
        // Size of the host code per guest instruction: what the run-time
        // code quality work makes smaller.
        state.counters["host_bytes/insn"] = double(host_bytes) / double(insns ? insns : 1);
    }
}

void BM_TranslateBusyboxFrontEnd(benchmark::State &state)
{
    translate_busybox(state, false);
}
BENCHMARK(BM_TranslateBusyboxFrontEnd);

void BM_TranslateBusyboxToHostCode(benchmark::State &state)
{
    translate_busybox(state, true);
}
BENCHMARK(BM_TranslateBusyboxToHostCode);
// The same first 20000 blocks every run, so that host_bytes/insn compares
// the code of two builds.
BENCHMARK(BM_TranslateBusyboxToHostCode)->Name("BM_TranslateBusyboxFirstBlocks")->Iterations(20000);

} // namespace
