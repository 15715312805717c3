// The faster code shape against the reference on the host-oracle driver:
// the same seeded cases run with every block translated afresh in each
// shape, every case's end or fault compared between the shapes (vector,
// registers, flags and memory) and its end with the host CPU.
#pragma once

#include "accel/tcg/cpu-exec.h"
#include "run-oracle.h"
#include "target/i386/tcg/translate.h"
#include "tcg/region.h"
#include "tcg/tcg.h"

namespace
{

// Whether C holds a forward conditional jump: the jumps of
// with_forward_jumps, or the Jcc over an instruction of Gen::any.
inline bool has_forward_jump(const Case &c)
{
    if (c.forward_jumps) {
        return true;
    }
    for (const Insn &in : c.insns) {
        const std::vector<uint8_t> &b = in.bytes;
        size_t at = b.size() >= 2 && b[0] == 0x39 && b[1] == 0xc0 ? 2 : 0; // cmp eax, eax first
        if (in.what == "stack/branch" && b.size() > at + 1 &&
            ((b[at] & 0xf0) == 0x70 || (b[at] == 0x0f && (b[at + 1] & 0xf0) == 0x80))) {
            return true;
        }
        // JECXZ over an ADD: a forward jump the faster shape keeps too.
        if (b.size() > at + 1 && b[at] == 0xe3 && (int8_t)b[at + 1] > 0) {
            return true;
        }
    }
    return false;
}

class X86MemopShape : public X86RunOracle
{
  protected:
    void TearDown() override
    {
        tcg_reference_shape = false;
        tcg_short_probe_in_every_block = false;
        X86RunOracle::TearDown();
    }
    // The records of CASES run with every block translated afresh in one
    // shape.
    std::vector<uint8_t> run_shape(const std::string &context, const std::vector<Case> &cases,
                                   bool reference)
    {
        tcg_reference_shape = reference;
        queue_tb_flush(cs);
        std::vector<uint8_t> all;
        for (size_t first = 0; first < cases.size(); first += BATCH) {
            size_t n = std::min<size_t>(BATCH, cases.size() - first);
            std::vector<uint8_t> records;
            run_batch(context, cases, first, n, records);
            if (HasFatalFailure()) {
                return {};
            }
            all.insert(all.end(), records.begin(), records.begin() + RECORD_SIZE * n);
        }
        two_page_loops = 0;
        tcg_tb_foreach(
            [](gpointer, gpointer value, gpointer data) -> gboolean {
                const auto *tb = static_cast<const TranslationBlock *>(value);
                if (!tb_page_single(tb) && tb->self_jump >= 0 && tb->icount > 1) {
                    ++*static_cast<int *>(data);
                }
                return FALSE;
            },
            &two_page_loops);
        for (int &n : loops_pinning) {
            n = 0;
        }
        tcg_tb_foreach(
            [](gpointer, gpointer value, gpointer data) -> gboolean {
                const auto *tb = static_cast<const TranslationBlock *>(value);
                if (tb->loop_jump >= 0) {
                    ++static_cast<int *>(data)[std::min<int>(tb->loop_pinned, 8)];
                }
                return FALSE;
            },
            loops_pinning);
        return all;
    }
    // The blocks of more than one instruction on two pages that jump back to
    // their own start, translated by the last run_shape (a repeated string
    // instruction that crosses the page is such a block of one).
    int two_page_loops = 0;
    // The loops translated by the last run_shape, by how many globals they
    // keep in host registers.
    int loops_pinning[9] = {};
    int fast_two_page_loops = 0; // two_page_loops of the last compare_shapes's faster shape
    // Runs the cases of NEXT in both shapes and compares them with each
    // other and with the host; returns how many cases faulted.
    int compare_shapes(Insn (Gen::*next)(), int default_cases)
    {
        unsigned seed = testing::UnitTest::GetInstance()->random_seed();
        return compare_shapes(seed, oracle_cases(seed, next, default_cases));
    }
    //
    // In a case with a forward conditional jump the faster shape begins its
    // blocks elsewhere (the jump continues the block instead of ending it),
    // and the flags the case leaves undefined are left out there: the
    // reference's own values for them depend on where its blocks begin (an
    // instruction after a block start knows the previous kind only at run
    // time, and leaves those flags as the kind then in env gives them).
    int compare_shapes(unsigned seed, const std::vector<Case> &cases)
    {
        std::string context = "seed " + std::to_string(seed);
        std::vector<uint8_t> ref = run_shape(context + ", reference shape", cases, true);
        EXPECT_EQ(two_page_loops, 0) << "the reference keeps a block on its first page";
        std::vector<uint8_t> fast = run_shape(context + ", registers kept", cases, false);
        fast_two_page_loops = two_page_loops;
        if (HasFatalFailure()) {
            return 0;
        }
        int failures = 0, faults = 0;
        for (size_t i = 0; i < cases.size() && failures < 10; i++) {
            uint8_t *a = ref.data() + RECORD_SIZE * i + 1024;
            uint8_t *b = fast.data() + RECORD_SIZE * i + 1024;
            uint32_t vector;
            memcpy(&vector, a, 4);
            faults += vector != END_VECTOR;
            if (has_forward_jump(cases[i])) {
                for (uint8_t *rec : {a, b}) {
                    GuestRegs r;
                    memcpy(&r, rec + 4, sizeof(r));
                    r.eflags &= ~cases[i].undefined;
                    if (vector != END_VECTOR) {
                        for (const Insn &in : cases[i].insns) {
                            r.eflags &= ~in.undefined_within;
                        }
                    }
                    memcpy(rec + 4, &r, sizeof(r));
                }
            }
            // Vector and registers with EFLAGS, then the data buffer.
            size_t out = 64 + GUEST_DATA_SIZE;
            if (memcmp(a, b, out) != 0) {
                failures++;
                GuestRegs ra, rb;
                memcpy(&ra, a + 4, sizeof(ra));
                memcpy(&rb, b + 4, sizeof(rb));
                std::ostringstream why;
                why << std::hex << "vector " << vector << " vs " << *(const uint32_t *)b;
                for (int r = 0; r < 8; r++) {
                    if (ra.r[r] != rb.r[r]) {
                        why << " reg" << r << " " << ra.r[r] << " vs " << rb.r[r];
                    }
                }
                if (ra.eflags != rb.eflags) {
                    why << " eflags " << ra.eflags << " vs " << rb.eflags;
                }
                if (memcmp(a + 64, b + 64, GUEST_DATA_SIZE) != 0) {
                    why << " memory differs";
                }
                ADD_FAILURE() << context << " case " << i << ": " << describe(cases[i])
                              << ": reference shape vs registers kept: " << why.str();
            }
        }
        // The host runs the code at the start of its page: placed elsewhere,
        // code that reads its own address (a CALL pushes it) gives other
        // results, so placed cases are compared between the shapes only.
        std::vector<Case> for_host;
        for (const Case &c : cases) {
            if (!c.code_offset) {
                for_host.push_back(c);
            }
        }
        check(context, for_host, run_host(INSN32_RUNNER, for_host));
        return faults;
    }
};

} // namespace
