// Every x87 fast path against its software path over one edge-value table
// crossed with the control words of interest: result bits, the status word
// FNSTSW returns and, for the host-x87 paths, whether the host was used
// exactly where the operand classes and the gate allow it.
#include "fp-guard.h"
#include "target/i386/fpu-arith.h"
#include "edge-values.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// Runs every operation twice from identical starting states, once through the helper and once
// through the software routine, and requires the same registers, FT0, status word, flags and
// return value. run prepares an environment, executes one body and returns an Observed;
// expect_same compares two of them. Separately, the arithmetic, square root and store tests
// predict from the operand classes and the control word whether the helper should have used the
// host unit. The control word permits it only with all six exceptions masked and a precision field
// other than 01, so 0x037E and 0x017F both rule it out.
bool gate_open(uint16_t fcw)
{
    return !hx87_off && (fcw & 0x3F) == 0x3F && (fcw & 0x300) != 0x100;
}

// A snapshot of what one run left behind. The two st entries are physical slots 3 and 4, not ST0
// and ST1, so they stay comparable when an operation moves TOP.
struct Observed {
    floatx80 st[2];
    floatx80 ft0;
    uint32_t fsw;
    uint32_t cc_src, cc_op;
    uint64_t ret;
    bool host;
};

// Runs BODY on ENV set up with FCW, ST0 = A, ST1 = B, FT0 = F.
Observed run(CPUX86State *env, uint16_t fcw, floatx80 a, floatx80 b, floatx80 f,
             const std::function<uint64_t(CPUX86State *)> &body)
{
    // The control word has to be loaded after do_fninit, which resets it to the default. Both
    // calls and the writes below repeat for each run because the environments are reused across
    // the whole matrix.
    do_fninit(env);
    target_i386_helper_fldcw(env, fcw);
    set_float_exception_flags(0, &env->fp_status);
    // ST0 is slot 3 and ST1 is slot 4, both tagged valid. A load pushes into slot 2 and a pop
    // moves TOP to 4.
    env->fpstt = 3;
    env->fptags[3] = env->fptags[4] = 0;
    env->fpregs[3].d = a;
    env->fpregs[4].d = b;
    env->ft0 = f;
    // Marker values: a helper that sets the flags when its software path does not, or the reverse,
    // shows up as a difference.
    env->cc_src = 0xFFFF;
    env->cc_op = 99;
    x86_hx87_flags_changed(); // a fresh state: no stale host flags
    Observed o{};
    o.ret = body(env);
    // Has to be read before x86_hx87_sync_sw, which clears the dirty mark. The host state is
    // shared by both environments, so the owner must match as well.
    o.host = hx87.sw_dirty && hx87.owner == env;
    // Read while host flags may still be pending, so FNSTSW itself has to report them. The sync
    // follows before the fields are copied.
    o.fsw = target_i386_helper_fnstsw(env);
    x86_hx87_sync_sw(env);
    // The pop of a popping form may have moved TOP: report both slots.
    o.st[0] = env->fpregs[3].d;
    o.st[1] = env->fpregs[4].d;
    o.ft0 = env->ft0;
    o.cc_src = env->cc_src;
    o.cc_op = env->cc_op;
    return o;
}

// Text keeps the comparison bitwise, so zero signs and NaN payloads count, and a failure prints
// the sign and exponent word followed by the significand: 1.0 is 3fff:8000000000000000.
std::string hex80(floatx80 v)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "%04x:%016llx", v.high, (unsigned long long)v.low);
    return buf;
}

// Only the software run is checked for host use here, as it must never have any. Whether the fast
// run should use the host depends on the operands, so the callers decide that.
void expect_same(const Observed &fast, const Observed &slow, const std::string &what)
{
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(hex80(fast.st[i]), hex80(slow.st[i])) << what << " reg " << i;
    }
    EXPECT_EQ(hex80(fast.ft0), hex80(slow.ft0)) << what;
    EXPECT_EQ(fast.fsw, slow.fsw) << what;
    EXPECT_EQ(fast.cc_src, slow.cc_src) << what;
    EXPECT_EQ(fast.cc_op, slow.cc_op) << what;
    EXPECT_EQ(fast.ret, slow.ret) << what;
    EXPECT_FALSE(slow.host) << what << ": the software path touched the host unit";
}

// One arithmetic operation in its five operand forms. The register fallback has no reversed codes,
// so fsub and fsubr share slow_code 1 and the tests swap the operands. The memory fallback has a
// code for each direction, 1 and 2 here, and needs no swap.
struct ArithForm {
    const char *name;
    void (*st0_sti)(CPUX86State *, int);
    void (*sti_st0)(CPUX86State *, int);
    void (*pop)(CPUX86State *, int);
    void (*m32)(CPUX86State *, uint32_t);
    void (*m64)(CPUX86State *, uint64_t);
    int slow_code; // register-form fallback code
    bool rev, div;
    int mem_code;
};

// Initialisation is positional, so the order must follow the fields of ArithForm. FORM(fsub, ...)
// pastes the names fsub_ST0_STN, fsub_STN_ST0, fsubp_STN_ST0, fsubs_ST0 and fsubl_ST0 onto the
// helper prefix.
#define FORM(n, code, rev, div, mcode)                                                             \
    {                                                                                              \
#n, target_i386_helper_##n##_ST0_STN, target_i386_helper_##n##_STN_ST0,                    \
            target_i386_helper_##n##p_STN_ST0, target_i386_helper_##n##s_ST0,                      \
            target_i386_helper_##n##l_ST0, code, rev, div, mcode                                   \
    }

const ArithForm kForms[] = {
    FORM(fadd, 0, false, false, 0), FORM(fmul, 3, false, false, 3), FORM(fsub, 1, false, false, 1),
    FORM(fsubr, 1, true, false, 2), FORM(fdiv, 4, false, true, 4),  FORM(fdivr, 4, true, true, 5),
};

// True for a zero or a normal number, the classes the host may take as an operand other than a
// divisor.
bool noz(Kind k)
{
    return k != OTHER;
}

// Separate environments keep state left by one path from hiding a difference in the other. They
// outlive each run, so a test can still look at TOP or the tags afterwards.
struct FastVsSlow : ::testing::Test {
    HostFpGuard guard;
    std::unique_ptr<CPUX86State> fast_env = fpu_test_env();
    std::unique_ptr<CPUX86State> slow_env = fpu_test_env();
};

TEST_F(FastVsSlow, RegisterArithmetic)
{
    // Fills the registers an operation should not use. A helper that reads or overwrites one of
    // them then differs from the software run.
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        for (auto &f : kForms) {
            for (auto &a : kX80) {
                for (auto &b : kX80) {
                    std::string what = std::string(f.name) + " " + a.name + ", " + b.name +
                                       " fcw " + std::to_string(fcw);
                    // ST0 op ST1 into ST0; the dividend is ST0 unless reversed.
                    const X80Case &dividend = f.rev ? b : a, &divisor = f.rev ? a : b;
                    // A zero dividend is fine for the host, but a zero divisor is not: 0 / 3
                    // qualifies while 3 / 0 must go to software.
                    bool classes =
                        noz(dividend.kind) && (f.div ? divisor.kind == NORMAL : noz(divisor.kind));
                    bool want_host = classes && gate_open(fcw);

                    Observed fast = run(fast_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        f.st0_sti(e, 1);
                        return 0;
                    });
                    Observed slow = run(slow_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        // The fallback takes the destination, then the left and right operands.
                        // For fsubr with ST0 = 1 and ST1 = 3 it is given ST1 and then ST0, which
                        // yields 3 - 1 = 2 in ST0.
                        floatx80 *st0 = &fx_st(e, 0), *st1 = &fx_st(e, 1);
                        if (f.rev) {
                            fx_arith_slow(e, f.slow_code, st0, st1, st0);
                        } else {
                            fx_arith_slow(e, f.slow_code, st0, st0, st1);
                        }
                        return 0;
                    });
                    expect_same(fast, slow, what + " ST0_STN");
                    EXPECT_EQ(fast.host, want_host) << what;

                    // ST1 op ST0 into ST1, then the popping form.
                    const X80Case &dvd2 = f.rev ? a : b, &dvs2 = f.rev ? b : a;
                    // The roles swap with the destination: here ST1 is the dividend, unless the
                    // form is reversed.
                    bool classes2 =
                        noz(dvd2.kind) && (f.div ? dvs2.kind == NORMAL : noz(dvs2.kind));
                    // Kept as a named lambda because it also serves as the reference for the
                    // popping form, which adds only the pop.
                    auto slow2 = [&](CPUX86State *e) {
                        floatx80 *st0 = &fx_st(e, 0), *st1 = &fx_st(e, 1);
                        if (f.rev) {
                            fx_arith_slow(e, f.slow_code, st1, st0, st1);
                        } else {
                            fx_arith_slow(e, f.slow_code, st1, st1, st0);
                        }
                        return 0;
                    };
                    fast = run(fast_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        f.sti_st0(e, 1);
                        return 0;
                    });
                    slow = run(slow_env.get(), fcw, a.v, b.v, junk, slow2);
                    expect_same(fast, slow, what + " STN_ST0");
                    EXPECT_EQ(fast.host, classes2 && gate_open(fcw)) << what;

                    fast = run(fast_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        f.pop(e, 1);
                        return 0;
                    });
                    slow = run(slow_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        slow2(e);
                        // The pop comes after the arithmetic, since popping first would change
                        // which slots ST0 and ST1 name.
                        target_i386_helper_fpop(e);
                        return 0;
                    });
                    expect_same(fast, slow, what + " pop");
                    // The pop moves TOP from 3 to 4 and must leave slot 3 tagged empty.
                    EXPECT_EQ(fast_env->fpstt, 4u) << what;
                    EXPECT_EQ(fast_env->fptags[3], 1) << what;
                    // Stops at the first failing combination. The matrix has 14 control words, 6
                    // forms and 29 by 29 operands, 70,644 cases, so one broken path would
                    // otherwise flood the log.
                    if (::testing::Test::HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

// ST0 op ST0: the host operation reads both operands from the register it
// writes.
TEST_F(FastVsSlow, RegisterArithmeticOnOneRegister)
{
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        for (auto &f : kForms) {
            for (auto &a : kX80) {
                std::string what =
                    std::string(f.name) + " ST0, ST0 = " + a.name + " fcw " + std::to_string(fcw);
                // The one value is both dividend and divisor, so division needs it to be NORMAL; a
                // zero would give 0 / 0.
                bool classes = noz(a.kind) && (!f.div || a.kind == NORMAL);
                Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    f.st0_sti(e, 0);
                    return 0;
                });
                Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    floatx80 *st0 = &fx_st(e, 0);
                    // Destination and both sources are the same slot, so the reversed forms need
                    // no operand swap here.
                    fx_arith_slow(e, f.slow_code, st0, st0, st0);
                    return 0;
                });
                expect_same(fast, slow, what);
                EXPECT_EQ(fast.host, classes && gate_open(fcw)) << what;
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_F(FastVsSlow, MemoryArithmetic)
{
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        for (auto &f : kForms) {
            for (auto &a : kX80) {
                // Code 4 divides ST0 by the memory operand and code 5 divides the memory operand
                // by ST0. Whichever is the divisor has to be NORMAL; the other may also be zero.
                // The remaining codes accept zeros on both sides.
                auto want_host = [&](Kind m) {
                    bool ok;
                    if (f.mem_code == 4) {
                        ok = noz(a.kind) && m == NORMAL;
                    } else if (f.mem_code == 5) {
                        ok = a.kind == NORMAL && noz(m);
                    } else {
                        ok = noz(a.kind) && noz(m);
                    }
                    return ok && gate_open(fcw);
                };
                for (auto &m : kF32) {
                    std::string what = std::string(f.name) + "s " + a.name + ", " +
                                       std::to_string(m.v) + " fcw " + std::to_string(fcw);
                    Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                        f.m32(e, m.v);
                        return 0;
                    });
                    Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                        fx_arith_m32_slow(e, f.mem_code, m.v);
                        return 0;
                    });
                    expect_same(fast, slow, what);
                    EXPECT_EQ(fast.host, want_host(m.kind)) << what;
                }
                for (auto &m : kF64) {
                    std::string what = std::string(f.name) + "l " + a.name + ", " +
                                       std::to_string(m.v) + " fcw " + std::to_string(fcw);
                    Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                        f.m64(e, m.v);
                        return 0;
                    });
                    Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                        fx_arith_m64_slow(e, f.mem_code, m.v);
                        return 0;
                    });
                    expect_same(fast, slow, what);
                    EXPECT_EQ(fast.host, want_host(m.kind)) << what;
                }
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_F(FastVsSlow, SqrtAndStores)
{
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        for (auto &a : kX80) {
            std::string what = std::string(a.name) + " fcw " + std::to_string(fcw);
            // Zeros are left out because they are not expected to reach the host, and negative
            // numbers because their square root is invalid and is left to software.
            bool positive_normal = a.kind == NORMAL && !(a.v.high & 0x8000);
            Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [](CPUX86State *e) {
                target_i386_helper_fsqrt(e);
                return 0;
            });
            Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [](CPUX86State *e) {
                fx_sqrt_slow(e);
                return 0;
            });
            expect_same(fast, slow, "fsqrt " + what);
            EXPECT_EQ(fast.host, positive_normal && gate_open(fcw)) << "fsqrt " + what;

            uint16_t e = a.v.high & 0x7FFF;
            // The store helper is passed as the body itself, so the bits it returns end up in
            // Observed.ret and are compared there.
            fast = run(fast_env.get(), fcw, a.v, junk, junk, target_i386_helper_fsts_ST0);
            slow = run(slow_env.get(), fcw, a.v, junk, junk, fx_store32_slow);
            expect_same(fast, slow, "fsts " + what);
            // The bounds are exponents -126 to 126 around the bias 0x3FFF. A value at 127, still
            // finite in single, is expected to go to software because rounding could carry it past
            // the largest single.
            EXPECT_EQ(fast.host, a.kind == NORMAL && e >= 0x3F81 && e <= 0x407D && gate_open(fcw))
                << "fsts " + what;

            fast = run(fast_env.get(), fcw, a.v, junk, junk, target_i386_helper_fstl_ST0);
            slow = run(slow_env.get(), fcw, a.v, junk, junk, fx_store64_slow);
            expect_same(fast, slow, "fstl " + what);
            // The same rule for double: 0x3C01 is exponent -1022 and 0x43FD is 1022, one short of
            // the largest double exponent.
            EXPECT_EQ(fast.host, a.kind == NORMAL && e >= 0x3C01 && e <= 0x43FD && gate_open(fcw))
                << "fstl " + what;
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST_F(FastVsSlow, LoadsAndIntegerLoads)
{
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        // Each load form against its software path, on one table.
        auto check = [&](const auto &table, const char *name, auto pairs) {
            // In each pair the first function is the helper and the second its software
            // counterpart. Both receive the same raw bits.
            for (auto &m : table) {
                std::string what =
                    std::string(name) + " " + std::to_string(m.v) + " fcw " + std::to_string(fcw);
                for (auto &p : pairs) {
                    Observed fast = run(fast_env.get(), fcw, junk, junk, junk, [&](CPUX86State *e) {
                        p.first(e, m.v);
                        // Returning TOP puts it in Observed.ret, so a load that pushes on one path
                        // only is caught: 2 after a load to ST0, 3 after one to FT0.
                        return e->fpstt;
                    });
                    Observed slow = run(slow_env.get(), fcw, junk, junk, junk, [&](CPUX86State *e) {
                        p.second(e, m.v);
                        return e->fpstt;
                    });
                    expect_same(fast, slow, what);
                    // A load to ST0 lands in slot 2, outside the two slots Observed records, so
                    // the new top of stack is compared separately.
                    EXPECT_EQ(hex80(fast_env->fpregs[fast_env->fpstt].d),
                              hex80(slow_env->fpregs[slow_env->fpstt].d))
                        << what;
                }
            }
        };
        using Fn32 = void (*)(CPUX86State *, uint32_t);
        using Fn64 = void (*)(CPUX86State *, uint64_t);
        check(kF32, "flds",
              std::vector<std::pair<Fn32, Fn32>>{{target_i386_helper_flds_FT0, fx_flds_FT0_slow},
                                                 {target_i386_helper_flds_ST0, fx_flds_ST0_slow}});
        check(kF64, "fldl",
              std::vector<std::pair<Fn64, Fn64>>{{target_i386_helper_fldl_FT0, fx_fldl_FT0_slow},
                                                 {target_i386_helper_fldl_ST0, fx_fldl_ST0_slow}});
        // 0x40000001 needs 31 significant bits. It would lose its last one if rounded to single
        // precision, so it shows whether the conversion ignores the precision control.
        for (int32_t v : {0, 1, -1, 7, -1000000, INT32_MAX, INT32_MIN, 0x40000001}) {
            Observed fast = run(fast_env.get(), fcw, junk, junk, junk, [&](CPUX86State *e) {
                target_i386_helper_fildl_FT0(e, v);
                return 0;
            });
            // The software conversion at extended precision, whatever PC.
            float_status s = fast_env->fp_status;
            // Changes only the local copy; the environment's own precision has to stay as it is
            // for the check below.
            set_floatx80_rounding_precision(floatx80_precision_x, &s);
            floatx80 want = int32_to_floatx80(v, &s);
            EXPECT_EQ(hex80(fast.ft0), hex80(want)) << v;
            // Masks out the TOP field, which is 3 here and would otherwise make the status word
            // nonzero.
            EXPECT_EQ(fast.fsw & ~0x3800u, 0u) << v << ": an exact load records nothing";
            // The load must leave the precision chosen by the control word in place. Field 00 is
            // single and 10 is double; both 11 and the reserved 01 count as extended, so 0x017F
            // expects floatx80_precision_x.
            EXPECT_EQ(fast_env->fp_status.floatx80_rounding_precision,
                      (fcw & 0x300) == 0       ? floatx80_precision_s
                      : (fcw & 0x300) == 0x200 ? floatx80_precision_d
                                               : floatx80_precision_x);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST_F(FastVsSlow, Compares)
{
    const floatx80 junk = fx(0x1234, 0x5678);
    for (uint16_t fcw : control_words()) {
        for (auto &a : kX80) {
            for (auto &b : kX80) {
                std::string what =
                    std::string(a.name) + ", " + b.name + " fcw " + std::to_string(fcw);
                for (bool quiet : {false, true}) {
                    // For fcom the second operand goes into FT0 and ST1 holds junk; the fcomi runs
                    // below do the opposite. Each form therefore fails if it reads the wrong
                    // source.
                    Observed fast = run(fast_env.get(), fcw, a.v, junk, b.v, [&](CPUX86State *e) {
                        quiet ? target_i386_helper_fucom_ST0_FT0(e)
                              : target_i386_helper_fcom_ST0_FT0(e);
                        return 0;
                    });
                    Observed slow = run(slow_env.get(), fcw, a.v, junk, b.v, [&](CPUX86State *e) {
                        // One software routine serves both variants, and quiet selects whether a
                        // quiet NaN raises invalid.
                        fx_fcom_slow(e, fx_st(e, 0), e->ft0, quiet);
                        return 0;
                    });
                    expect_same(fast, slow, "fcom " + what);
                    fast = run(fast_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        quiet ? target_i386_helper_fucomi_ST0_STN(e, 1)
                              : target_i386_helper_fcomi_ST0_STN(e, 1);
                        return 0;
                    });
                    slow = run(slow_env.get(), fcw, a.v, b.v, junk, [&](CPUX86State *e) {
                        fx_fcomi_slow(e, fx_st(e, 0), fx_st(e, 1), quiet);
                        return 0;
                    });
                    expect_same(fast, slow, "fcomi " + what);
                    EXPECT_FALSE(fast.host) << "comparisons never use the host unit";
                }
            }
            // Memory operands are compared as raw bits against each ST0 value, including denormals
            // and NaNs, whose conversion can add exception flags of its own. The status word
            // comparison covers those too.
            for (auto &m : kF32) {
                Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    target_i386_helper_fcoms_ST0(e, m.v);
                    return 0;
                });
                Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    fx_fcoms_slow(e, m.v);
                    return 0;
                });
                expect_same(fast, slow, std::string("fcoms ") + a.name + " " + std::to_string(m.v));
            }
            for (auto &m : kF64) {
                Observed fast = run(fast_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    target_i386_helper_fcoml_ST0(e, m.v);
                    return 0;
                });
                Observed slow = run(slow_env.get(), fcw, a.v, junk, junk, [&](CPUX86State *e) {
                    fx_fcoml_slow(e, m.v);
                    return 0;
                });
                expect_same(fast, slow, std::string("fcoml ") + a.name + " " + std::to_string(m.v));
            }
            // Checked once for each ST0 value, so the remaining operands of a failing row are
            // still reported.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

} // namespace
