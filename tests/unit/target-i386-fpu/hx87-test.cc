// The host-x87 binding: the gate, folding at the observation points,
// dropping at the invalidation points, and the shared operand classes.
#include "fp-guard.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Checks how exception flags travel from the host x87 unit to a guest CPU state. hx87_prepare
// binds a CPU to this thread, host arithmetic leaves its flags pending in the host unit, and a
// sync, FNSTSW or a rebind folds them into env->fpus. Most binding tests therefore make flags
// pending with fast_op or a wrapper, pass one observation or invalidation point, then look at
// env->fpus and hx87. The binding and the host control word belong to the thread, so tests that
// run host arithmetic through the gate hold a HostFpGuard.
const floatx80 kOne = fx(0x3FFF, 1ULL << 63);
// Exponent 0x4000 scales by 2 and the significand is binary 1.1, so the value is 1.5 * 2 = 3.
const floatx80 kThree = fx(0x4000, 3ULL << 62);
// Largest finite value: squaring it overflows, which sets OE and PE together.
const floatx80 kMax = fx(0x7FFE, ~0ULL);

// Copies just the ten value bytes; the rest of a long double is padding. This relies on floatx80
// having the host's layout, significand first, then sign and exponent.
long double to_ld(floatx80 v)
{
    long double d = 0;
    memcpy(&d, &v, 10);
    return d;
}

// Takes the significand from bytes 0 to 7 and sign with exponent from bytes 8 and 9: 1.0L gives se
// 0x3FFF and m 1 << 63.
floatx80 from_ld(long double d)
{
    uint64_t m;
    uint16_t se;
    memcpy(&m, &d, 8);
    memcpy(&se, reinterpret_cast<const char *>(&d) + 8, 2);
    return make_floatx80(se, m);
}

// A fast operation through the gate, as a fast helper does it.
bool fast_op(CPUX86State *env, HX87Op op, floatx80 a, floatx80 b, floatx80 *r = nullptr)
{
    // False means the gate is shut and nothing was computed; most callers then skip their test. On
    // success the flags are pending in the host unit and env->fpus is not yet updated.
    if (!hx87_prepare(env)) {
        return false;
    }
    floatx80 v = hx87_host_arith(op, a, b);
    if (r) {
        *r = v;
    }
    return true;
}

// Serves two purposes below: kMax * kMax leaves OE and PE pending, while kOne * kOne is exact and
// adds no flag, which makes it a plain way to force a rebind.
bool fast_mul(CPUX86State *env, floatx80 a, floatx80 b, floatx80 *r = nullptr)
{
    return fast_op(env, HX87_MUL, a, b, r);
}

// 1/3: sets PE only.
bool fast_inexact(CPUX86State *env)
{
    return fast_op(env, HX87_DIV, kOne, kThree);
}

TEST(Hx87Gate, OpensOnlyWithAllMasksAndValidPrecision)
{
    // With the fast path off the gate stays shut for valid control words too, so the rows marked
    // open could not pass.
    if (hx87_off) {
        GTEST_SKIP() << "host fast path switched off";
    }
    HostFpGuard guard;
    struct {
        uint16_t fcw;
        bool open;
    } cases[] = {
        {0x037F, true},  {0x027F, true},  {0x007F, true},  {0x0F7F, true},  {0x133F, true},
        {0x037E, false}, {0x035F, false}, {0x0340, false}, {0x017F, false},
    };
    for (auto &c : cases) {
        auto env = fpu_test_env();
        env->fpuc = c.fcw;
        // Copied before the call so that a refused prepare can be shown to leave the binding as it
        // was.
        HostX87 before = hx87;
        EXPECT_EQ(hx87_prepare(env.get()), c.open) << std::hex << c.fcw;
        if (c.open) {
            // Only the rounding and precision fields come from the guest: 0x133F gives 0x0300 |
            // 0x3F = 0x033F, without its bit 12.
            uint16_t cw;
            asm volatile("fnstcw %0" : "=m"(cw));
            // Bit 6 is reserved and reads as set on the host.
            EXPECT_EQ(cw & ~0x40, (c.fcw & 0x0F00) | 0x3F) << "host control word";
            EXPECT_EQ(hx87.owner, env.get());
            // Set by the prepare itself, before any operation has run.
            EXPECT_TRUE(hx87.sw_dirty);
        } else {
            EXPECT_EQ(hx87.owner, before.owner) << "a closed gate changes nothing";
            EXPECT_EQ(hx87.cw, before.cw);
        }
        // env is freed at the end of this iteration, so the binding is dropped while its owner
        // still exists.
        x86_hx87_flags_changed();
    }
}

TEST(Hx87Host, OperationsKeepOperandOrder)
{
    HostFpGuard guard;
    // The reset control word rounds to nearest at full precision, as the long double constants
    // below do, so even 5/3 can be compared exactly.
    auto env = fpu_test_env();
    if (!hx87_prepare(env.get())) {
        GTEST_SKIP() << "host fast path switched off";
    }
    // Unequal operands expose a swap: SUB must give 2 and SUBR -2.
    const long double a = 5.0L, b = 3.0L;
    struct {
        HX87Op op;
        long double want;
    } cases[] = {
        {HX87_ADD, a + b},  {HX87_MUL, a * b}, {HX87_SUB, a - b},
        {HX87_SUBR, b - a}, {HX87_DIV, a / b}, {HX87_DIVR, b / a},
    };
    for (auto &c : cases) {
        floatx80 r = hx87_host_arith(c.op, from_ld(a), from_ld(b));
        EXPECT_EQ(to_ld(r), c.want) << int(c.op);
    }
    EXPECT_EQ(to_ld(hx87_host_sqrt(from_ld(2.25L))), 1.5L);
    // Stores return the bit pattern, not a number: 1.5 has exponent field 127 and the top fraction
    // bit set, which is 0x3FC00000.
    EXPECT_EQ(hx87_host_st32(from_ld(1.5L)), 0x3FC00000u);
    EXPECT_EQ(hx87_host_st64(from_ld(-2.0L)), 0xC000000000000000ULL);
}

TEST(Hx87Host, RoundsToGuestPrecisionAndMode)
{
    HostFpGuard guard;
    struct {
        uint16_t fcw;
        float_status want;
    } cases[] = {{0x007F, {}}, {0x027F, {}}, {0x037F, {}}, {0x0C7F, {}}, {0x087F, {}}};
    for (auto &c : cases) {
        auto env = fpu_test_env();
        // Loaded through FLDCW, not by assigning fpuc, because the software division below takes
        // precision and rounding from env->fp_status, which has to follow the control word.
        target_i386_helper_fldcw(env.get(), c.fcw);
        floatx80 r;
        if (!hx87_prepare(env.get())) {
            GTEST_SKIP() << "host fast path switched off";
        }
        // 1/3 has no finite binary form, so it is rounded under each control word and a wrong
        // precision or direction can show in the low bits.
        r = hx87_host_arith(HX87_DIV, kOne, kThree);
        floatx80 soft = floatx80_div(kOne, kThree, &env->fp_status);
        EXPECT_EQ(r.low, soft.low) << std::hex << c.fcw;
        EXPECT_EQ(r.high, soft.high) << std::hex << c.fcw;
        // Brings in the host's PE; the software division reported to fp_status, not to env->fpus.
        x86_hx87_sync_sw(env.get());
        EXPECT_EQ(env->fpus, FPUS_PE) << std::hex << c.fcw;
    }
}

TEST(Hx87Binding, OverflowShowsAtFnstswWithoutEs)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    floatx80 r;
    if (!fast_mul(env.get(), kMax, kMax, &r)) {
        GTEST_SKIP() << "host fast path switched off";
    }
    EXPECT_EQ(r.high, 0x7FFF) << "infinity";
    EXPECT_EQ(env->fpus, 0) << "no flag touched by the operation itself";
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), uint32_t(FPUS_OE | FPUS_PE));
    EXPECT_TRUE(hx87.sw_dirty) << "FNSTSW keeps the binding live";
    // Folding again is harmless.
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), uint32_t(FPUS_OE | FPUS_PE));
    // Unlike FNSTSW, which folds and stays bound, the sync folds and ends the binding.
    x86_hx87_sync_sw(env.get());
    EXPECT_FALSE(hx87.sw_dirty);
    EXPECT_EQ(env->fpus, FPUS_OE | FPUS_PE);
}

TEST(Hx87Binding, ClearingPointsDropPendingHostFlags)
{
    // Each point runs after a fast operation that set PE; afterwards the
    // guest status word must not show it.
    struct {
        const char *name;
        void (*clear)(CPUX86State *);
    } cases[] = {
        {"FCLEX", target_i386_helper_fclex},
        {"FNINIT", target_i386_helper_fninit},
        {"state load",
         [](CPUX86State *env) {
             // Writing fpus alone is not enough: the PE still pending in the host unit would be
             // folded over the new value at the next observation.
             env->fpus = 0;
             x86_hx87_flags_changed();
         }},
        {"status word load", [](CPUX86State *env) { cpu_set_fpus(env, 0); }},
    };
    for (auto &c : cases) {
        // Constructed per case, so each starts with an empty binding whatever the previous one
        // left.
        HostFpGuard guard;
        auto env = fpu_test_env();
        if (!fast_inexact(env.get())) {
            GTEST_SKIP() << "host fast path switched off";
        }
        c.clear(env.get());
        // Looks through both routes, first the FNSTSW peek and then the sync with the stored word,
        // since either could bring the dropped flag back.
        EXPECT_EQ(target_i386_helper_fnstsw(env.get()) & 0x3F, 0u) << c.name;
        x86_hx87_sync_sw(env.get());
        EXPECT_EQ(env->fpus & 0x3F, 0) << c.name;
        // A new fast exact operation rebinds with the host flags cleared.
        ASSERT_TRUE(fast_mul(env.get(), kOne, kOne));
        x86_hx87_sync_sw(env.get());
        EXPECT_EQ(env->fpus & 0x3F, 0) << c.name << ": stale host flag came back";
    }
}

TEST(Hx87Binding, TwoCpusOnOneThreadKeepTheirFlags)
{
    HostFpGuard guard;
    auto a = fpu_test_env();
    auto b = fpu_test_env();
    if (!fast_mul(a.get(), kMax, kMax)) {
        GTEST_SKIP() << "host fast path switched off";
    }
    // Binding b takes the host unit away from a, so a's OE and PE must be saved first; b's exact
    // product then starts from cleared host flags.
    ASSERT_TRUE(fast_mul(b.get(), kOne, kOne));
    EXPECT_EQ(a->fpus, FPUS_OE | FPUS_PE) << "folded into the old owner at rebinding";
    x86_hx87_sync_sw(b.get());
    EXPECT_EQ(b->fpus, 0);

    ASSERT_TRUE(fast_inexact(b.get()));
    // Now the roles are reversed: b's PE is folded as a takes over. The exact product adds nothing
    // to a, whose earlier OE and PE must survive the later sync because folding accumulates.
    ASSERT_TRUE(fast_mul(a.get(), kOne, kOne));
    EXPECT_EQ(b->fpus, FPUS_PE);
    x86_hx87_sync_sw(a.get());
    EXPECT_EQ(a->fpus, FPUS_OE | FPUS_PE);

    // Syncing a CPU that does not own the binding changes nothing.
    x86_hx87_sync_sw(b.get());
    EXPECT_EQ(b->fpus, FPUS_PE);
}

TEST(Hx87Binding, StaleBindingIsDroppedAtRebind)
{
    HostFpGuard guard;
    auto a = fpu_test_env();
    auto b = fpu_test_env();
    if (!fast_mul(a.get(), kMax, kMax)) {
        GTEST_SKIP() << "host fast path switched off";
    }
    // Another thread replaces some CPU's state: the epoch moves on, this
    // thread's binding stays formally live but is stale.
    uint32_t ep = x86_hx87_epoch;
    // Bumping the counter from this thread is enough to imitate the other one, as staleness is
    // judged by comparing it with the epoch kept in the binding.
    __atomic_fetch_add(&x86_hx87_epoch, 1, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(hx87.sw_dirty);
    // The same rebind that would fold a's flags if the epochs agreed must discard them here.
    ASSERT_TRUE(fast_mul(b.get(), kOne, kOne));
    EXPECT_EQ(a->fpus, 0) << "stale flags are not folded";
    x86_hx87_sync_sw(b.get());
    EXPECT_EQ(b->fpus, 0) << "and are cleared from the host unit";
    // The new binding takes the current epoch, so it is not stale itself.
    EXPECT_EQ(hx87.epoch, ep + 1);
}

TEST(Hx87Binding, PeekOnStaleEpochEndsBinding)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    if (!fast_mul(env.get(), kMax, kMax)) {
        GTEST_SKIP() << "host fast path switched off";
    }
    __atomic_fetch_add(&x86_hx87_epoch, 1, __ATOMIC_SEQ_CST);
    // The pending OE and PE are discarded, not reported, and the binding ends, whereas a peek at a
    // current epoch keeps it live.
    EXPECT_EQ(target_i386_helper_fnstsw(env.get()), 0u);
    EXPECT_FALSE(hx87.sw_dirty);
}

TEST(Hx87Binding, FldcwFoldsWithTheOldMasks)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    if (!fast_inexact(env.get())) {
        GTEST_SKIP() << "host fast path switched off";
    }
    // 0x035F differs from the reset word in PM, which is now clear. PE was raised while still
    // masked, so it must be recorded alone, without ES.
    target_i386_helper_fldcw(env.get(), 0x035F);
    EXPECT_EQ(env->fpus, FPUS_PE) << "folded before the new masks apply";
    EXPECT_FALSE(hx87_prepare(env.get())) << "PM now clear: software";
}

TEST(Hx87Binding, FwaitFoldsBeforeTestingEs)
{
    HostFpGuard guard;
    auto env = fpu_test_env();
    if (!fast_inexact(env.get())) {
        GTEST_SKIP() << "host fast path switched off";
    }
    // FWAIT decides by the guest status word, so the pending host flags have to be in it first. PE
    // is masked here, hence the call returns normally.
    target_i386_helper_fwait(env.get());
    EXPECT_EQ(env->fpus, FPUS_PE);
    EXPECT_FALSE(hx87.sw_dirty);
}

TEST(Hx87Env, PresenceSwitchesOff)
{
    // Only an unset variable leaves the fast path on; the value is ignored, so even "0" turns it
    // off.
    EXPECT_FALSE(hx87_off_from_env(nullptr));
    EXPECT_TRUE(hx87_off_from_env(""));
    EXPECT_TRUE(hx87_off_from_env("0"));
    EXPECT_TRUE(hx87_off_from_env("1"));
}

// Run in a child process with XPZUVO_NO_HX87 set (below), together with the
// fast-versus-software and edge tables, which then expect software
// everywhere; skipped otherwise.
TEST(Hx87Child, EveryFastPathOff)
{
    // One variable does two jobs: its presence marks the child process, and its value is the path
    // of the marker file.
    if (!getenv("ZUVO_TEST_HX87_CHILD")) {
        GTEST_SKIP() << "runs in the child of Hx87Env.ChildWithVariableGetsSoftware";
    }
    ASSERT_TRUE(hx87_off);
    auto env = fpu_test_env();
    EXPECT_FALSE(hx87_prepare(env.get()));
    // Nothing may have bound a CPU in this process, since the gate refuses before it records an
    // owner.
    EXPECT_EQ(hx87.owner, nullptr);
    // Tell the parent the selected tests really ran here.
    FILE *f = fopen(getenv("ZUVO_TEST_HX87_CHILD"), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

TEST(Hx87Env, ChildWithVariableGetsSoftware)
{
    // The child's Hx87Child test leaves a marker: a filter that selects
    // nothing would exit 0 as well.
    std::string marker = zuvo_test_tmpdir() + "/hx87-child-ran";
    // The empty string checks in a real process that presence alone counts.
    for (const char *value : {"", "1"}) {
        // Removes the marker of the round before, which would otherwise hide a second child that
        // ran no test.
        unlink(marker.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("XPZUVO_NO_HX87", value, 1);
            setenv("ZUVO_TEST_HX87_CHILD", marker.c_str(), 1);
            // Starts the binary afresh, because a merely forked copy would keep the parent's value
            // of hx87_off. The string "child" is just argv[0].
            execl("/proc/self/exe", "child",
                  "--gtest_filter=Hx87Child.*:FastVsSlow.*:SseFastVsSlow.*:ArithEdge.*",
                  static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, and 127 fails the status check below.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code has a meaning only after a normal exit, so death by a signal stops the
        // test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child with XPZUVO_NO_HX87=\"" << value << "\"";
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the child ran no test";
    }
}

TEST(X87Classes, Predicates)
{
    struct {
        floatx80 v;
        // noz means normal or zero: the two columns differ only in the rows for zero. An exponent
        // in range is not enough, as the unnormal row shows: its significand lacks bit 63, so both
        // must be false.
        bool normal, noz;
    } cases[] = {
        {fx(0x0000, 0), false, true},
        {fx(0x8000, 0), false, true},
        {fx(0x3FFF, 1ULL << 63), true, true},
        {fx(0x0001, 1ULL << 63), true, true},         // smallest normal
        {fx(0x7FFE, ~0ULL), true, true},              // largest
        {fx(0x0000, 1), false, false},                // denormal
        {fx(0x0000, 1ULL << 63), false, false},       // pseudo-denormal
        {fx(0x3FFF, 1ULL << 62), false, false},       // unnormal
        {fx(0x7FFF, 1ULL << 63), false, false},       // infinity
        {fx(0xFFFF, 3ULL << 62), false, false},       // quiet NaN
        {fx(0x7FFF, (1ULL << 63) | 1), false, false}, // signalling NaN
        {fx(0x7FFF, 0), false, false},                // pseudo-infinity
        {fx(0x0001, 0), false, false},                // zero significand, nonzero exponent
    };
    for (auto &c : cases) {
        EXPECT_EQ(fx_normal(c.v), c.normal) << std::hex << c.v.high << ":" << c.v.low;
        EXPECT_EQ(fx_normal_or_zero(c.v), c.noz) << std::hex << c.v.high << ":" << c.v.low;
    }

    struct {
        uint32_t i;
        // The rows sit on the class borders: 0x00800000 and 0x7F7FFFFF are the smallest and
        // largest normals, 0x807FFFFF is a denormal just below the range and 0x7F800000, infinity,
        // lies just above it.
        bool normal, noz;
    } f32[] = {{0, false, true},           {0x80000000, false, true},  {0x00800000, true, true},
               {0x7F7FFFFF, true, true},   {0x00000001, false, false}, {0x807FFFFF, false, false},
               {0x7F800000, false, false}, {0xFFC00000, false, false}, {0x7F800001, false, false}};
    for (auto &c : f32) {
        EXPECT_EQ(fx_f32_normal(c.i), c.normal) << std::hex << c.i;
        EXPECT_EQ(fx_f32_noz(c.i), c.noz) << std::hex << c.i;
    }
    struct {
        uint64_t i;
        // The same borders in double format, with an 11-bit exponent field.
        bool normal, noz;
    } f64[] = {{0, false, true},
               {1ULL << 63, false, true},
               {0x0010000000000000ULL, true, true},
               {0x7FEFFFFFFFFFFFFFULL, true, true},
               {1, false, false},
               {0x800FFFFFFFFFFFFFULL, false, false},
               {0x7FF0000000000000ULL, false, false},
               {0xFFF8000000000000ULL, false, false}};
    for (auto &c : f64) {
        EXPECT_EQ(fx_f64_normal(c.i), c.normal) << std::hex << c.i;
        EXPECT_EQ(fx_f64_noz(c.i), c.noz) << std::hex << c.i;
    }
}

// The integer loads against the host's own conversions.
TEST(X87Classes, BitLoadsMatchHostConversion)
{
    // Zeros of both signs and normals only, the operands that fx_f32_noz accepts; FLT_MIN and
    // FLT_MAX are the ends of that range.
    for (float f : {0.0f, -0.0f, 1.0f, -1.5f, FLT_MIN, -FLT_MIN, FLT_MAX, 3.1415927f, 1e-30f}) {
        uint32_t i;
        memcpy(&i, &f, 4);
        // Widening to long double is exact, so the bits must agree with no allowance for rounding.
        floatx80 want = from_ld(static_cast<long double>(f));
        floatx80 got = fx_ld32_noz(i);
        EXPECT_EQ(got.high, want.high) << f;
        EXPECT_EQ(got.low, want.low) << f;
    }
    for (double d : {0.0, -0.0, 1.0, -2.5, DBL_MIN, -DBL_MAX, 0.1, 1e300}) {
        uint64_t i;
        memcpy(&i, &d, 8);
        floatx80 want = from_ld(static_cast<long double>(d));
        floatx80 got = fx_ld64_noz(i);
        EXPECT_EQ(got.high, want.high) << d;
        EXPECT_EQ(got.low, want.low) << d;
    }
    // Zero has no leading bit to normalise, and the magnitude of INT_MIN, 2^31, does not fit in an
    // int32_t. Its expected form is sign and exponent 0xC01E with significand 1 << 63.
    for (int32_t v : {0, 1, -1, 2, 3, 1000, -123456, INT_MAX, INT_MIN, INT_MIN + 1}) {
        floatx80 want = from_ld(static_cast<long double>(v));
        floatx80 got = fx_from_i32(v);
        EXPECT_EQ(got.high, want.high) << v;
        EXPECT_EQ(got.low, want.low) << v;
    }
}

} // namespace
