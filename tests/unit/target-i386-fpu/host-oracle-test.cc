// The x87 helpers against the host's own x87 unit, run in a 32-bit process
// that loads the control word per case: result bits and the six exception
// flags (and the condition codes of the comparisons).
#include "fp-guard.h"
#include "edge-values.h"
#include "target/i386/fpu-arith.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Feeds the same operation, control word and operands to a 32-bit host process and to the helpers,
// then compares the two answers. The test builds the whole list first, run_oracle answers it in
// one process run, and run_helper repeats each case on one reused CPU state. Cases and answers are
// paired by index alone, so their order and number must match.
struct OracleCase {
    unsigned op;
    uint16_t fcw;
    floatx80 a, b;
    // Operand names for the failure message; the oracle is not sent them.
    std::string what;
};

struct OracleResult {
    floatx80 r;
    uint16_t fsw;
};

// Sends one text line per case through a file on the oracle's standard input and reads one line
// back for each. If the process cannot be started the result is empty, which the caller's size
// check reports.
std::vector<OracleResult> run_oracle(const std::vector<OracleCase> &cases)
{
    std::string in = zuvo_test_tmpdir() + "/x87-oracle.in";
    {
        // The inner scope closes the stream, so all lines are flushed before the oracle opens the
        // file.
        std::ofstream f(in);
        char line[128];
        for (auto &c : cases) {
            // Op is decimal, the rest hex: a square root of 1.0 under 0x037F is sent as "6 37f
            // 3fff 8000000000000000 3fff 8000000000000000".
            snprintf(line, sizeof(line), "%u %x %x %llx %x %llx\n", c.op, c.fcw, c.a.high,
                     (unsigned long long)c.a.low, c.b.high, (unsigned long long)c.b.low);
            f << line;
        }
    }
    std::string cmd = std::string(X87_ORACLE32) + " < " + in;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<OracleResult> out;
    if (!p) {
        return out;
    }
    unsigned h, sw;
    unsigned long long l;
    // Ends at end of file or at the first line without three hex fields, so a garbled answer
    // shortens the list instead of shifting later results.
    while (fscanf(p, "%x %llx %x", &h, &l, &sw) == 3) {
        out.push_back({make_floatx80(uint16_t(h), l), uint16_t(sw)});
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Our helpers on one case: returns the result and FNSTSW.
OracleResult run_helper(CPUX86State *env, const OracleCase &c)
{
    // The state is shared by all cases, so each starts from FNINIT; the control word is loaded
    // after it because FNINIT sets its own.
    do_fninit(env);
    target_i386_helper_fldcw(env, c.fcw);
    x86_hx87_flags_changed();
    // b is pushed first so that a ends up in ST0 and b in ST1, the register that index 1 names
    // below.
    target_i386_helper_fpush(env);
    fx_st(env, 0) = c.b;
    target_i386_helper_fpush(env);
    fx_st(env, 0) = c.a;
    OracleResult r{};
    switch (c.op) {
    case 0:
        target_i386_helper_fadd_ST0_STN(env, 1);
        break;
    case 1:
        target_i386_helper_fsub_ST0_STN(env, 1);
        break;
    case 2:
        target_i386_helper_fsubr_ST0_STN(env, 1);
        break;
    case 3:
        target_i386_helper_fmul_ST0_STN(env, 1);
        break;
    case 4:
        target_i386_helper_fdiv_ST0_STN(env, 1);
        break;
    case 5:
        target_i386_helper_fdivr_ST0_STN(env, 1);
        break;
    case 6:
        target_i386_helper_fsqrt(env);
        break;
    case 7:
        r.r.low = target_i386_helper_fsts_ST0(env);
        break;
    case 8:
        r.r.low = target_i386_helper_fstl_ST0(env);
        break;
    case 9:
        target_i386_helper_fcompp_ST0_ST1(env);
        break;
    case 10:
        target_i386_helper_fucom_ST0_STN(env, 1);
        target_i386_helper_fpop(env);
        target_i386_helper_fpop(env);
        break;
    }
    // Ops 0 to 6 leave an 80-bit result in ST0. The two stores have put their bit pattern in r.low
    // already, and compares leave r zero.
    if (c.op <= 6) {
        r.r = fx_st(env, 0);
    }
    r.fsw = uint16_t(target_i386_helper_fnstsw(env));
    x86_hx87_sync_sw(env);
    return r;
}

TEST(HostOracle, ArithmeticSqrtStoresAndCompares)
{
    HostFpGuard guard;
    std::vector<OracleCase> cases;
    for (uint16_t fcw : control_words()) {
        // The host traps unmasked exceptions and gives the reserved
        // precision its own meaning: only all-masked words are compared.
        if ((fcw & 0x3F) != 0x3F || (fcw & 0x300) == 0x100) {
            continue;
        }
        for (auto &a : kX80) {
            // Unary operations run once per a, outside the loop over b; a is sent twice just to
            // fill the second operand.
            for (unsigned op : {6u, 7u, 8u}) {
                cases.push_back({op, fcw, a.v, a.v, std::string(a.name)});
            }
            for (auto &b : kX80) {
                for (unsigned op = 0; op <= 5; op++) {
                    cases.push_back({op, fcw, a.v, b.v, std::string(a.name) + ", " + b.name});
                }
                // Comparisons do not depend on rounding or precision, so one control word covers
                // them.
                if (fcw == 0x037F) {
                    cases.push_back({9, fcw, a.v, b.v, std::string(a.name) + ", " + b.name});
                    cases.push_back({10, fcw, a.v, b.v, std::string(a.name) + ", " + b.name});
                }
            }
        }
    }
    std::vector<OracleResult> want = run_oracle(cases);
    // Must be fatal: the loop below indexes want by case number.
    ASSERT_EQ(want.size(), cases.size()) << "the 32-bit oracle did not answer every case";
    auto env = fpu_test_env();
    int failures = 0;
    // Stops after 20 mismatches, so one broken helper does not flood the log.
    for (size_t i = 0; i < cases.size() && failures < 20; i++) {
        const OracleCase &c = cases[i];
        OracleResult got = run_helper(env.get(), c);
        // Compares report C3 C2 C0; the others the six flags (TOP differs:
        // the oracle pops, and C1 reports rounding up on the host only).
        uint16_t mask = c.op >= 9 ? 0x4500 | 0x3F : 0x3F;
        bool same = (got.fsw & mask) == (want[i].fsw & mask);
        if (c.op <= 6) {
            same = same && got.r.high == want[i].r.high && got.r.low == want[i].r.low;
        } else if (c.op <= 8) {
            // For stores only the low word carries the result.
            same = same && got.r.low == want[i].r.low;
        }
        if (!same) {
            failures++;
            ADD_FAILURE() << "op " << c.op << " fcw " << std::hex << c.fcw << " " << c.what
                          << ": got " << got.r.high << ":" << got.r.low << " fsw " << got.fsw
                          << ", host " << want[i].r.high << ":" << want[i].r.low << " fsw "
                          << want[i].fsw;
        }
    }
}

} // namespace
