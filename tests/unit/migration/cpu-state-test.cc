// The x86 CPU on the state stream: the folded x87 words, the subsections
// that are sent by their conditions, the pending exception saved as an
// injected one, the debug registers re-armed after a load, a version 11
// stream, and the loaded values this CPU refuses or rebuilds.
#include "util/osdep.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "target/i386/machine.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target-i386/x86-cpu-fixture.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace
{

using Bytes = std::vector<uint8_t>;

class CpuStateTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        cpu = x86_test_cpu("xp-p4");
        ASSERT_TRUE(cpu);
        env = &cpu->env;
    }

    Bytes save(int version = 12)
    {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            ASSERT_TRUE(vmstate_save_vmsd_v(f, &vmstate_x86_cpu, cpu.get(), nullptr, version,
                                            &error_abort));
        });
    }

    // Loads BYTES at VERSION; the error text and what was printed.  In a
    // stream a description is always followed by more (a footer or the end
    // byte), which the loader peeks at for further subsections.
    std::string load(Bytes bytes, int version = 12, std::string *printed = nullptr)
    {
        bytes.push_back(0x00);
        ZUVOFile *f = zuvo_test_input(bytes);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = vmstate_load_state(f, &vmstate_x86_cpu, cpu.get(), version, &err);
        std::string out = testing::internal::GetCapturedStderr();
        if (printed) {
            *printed = out;
        }
        zuvo_fclose(f);
        std::string text = err ? error_get_pretty(err) : "";
        error_free(err);
        EXPECT_EQ(ret == 0, text.empty());
        return text;
    }

    static bool has(const Bytes &b, const std::string &name)
    {
        return std::search(b.begin(), b.end(), name.begin(), name.end()) != b.end();
    }

    X86CPUPtr cpu;
    CPUX86State *env = nullptr;
};

TEST_F(CpuStateTest, X87WordsAreFoldedAndUnfolded)
{
    env->fpstt = 5;
    env->fpus = 0x0041;
    const uint8_t tags[8] = {0, 1, 1, 0, 1, 1, 1, 1};
    memcpy(env->fptags, tags, sizeof(tags));
    env->fpregs[3].d = {0x8000000000000001ULL, 0xc001};
    Bytes saved = save();
    EXPECT_EQ(env->fpus_vmstate, 0x2841);
    EXPECT_EQ(env->fptag_vmstate, 0x09); // registers 0 and 3 valid

    env->fpstt = 0;
    env->fpus = 0;
    memset(env->fptags, 1, sizeof(env->fptags));
    env->fpregs[3].d = {};
    ASSERT_EQ(load(saved), "");
    EXPECT_EQ(env->fpstt, 5u);
    EXPECT_EQ(env->fpus, 0x0041);
    EXPECT_EQ(0, memcmp(env->fptags, tags, sizeof(tags)));
    EXPECT_EQ(env->fpregs[3].d.low, 0x8000000000000001ULL);
    EXPECT_EQ(env->fpregs[3].d.high, 0xc001);

    // A stream's tag word 0x0001: register 0 valid, the others empty.
    memset(env->fptags, 1, sizeof(env->fptags));
    env->fptags[0] = 0;
    Bytes one = save();
    EXPECT_EQ(env->fptag_vmstate, 0x0001);
    memset(env->fptags, 0, sizeof(env->fptags));
    ASSERT_EQ(load(one), "");
    const uint8_t want[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(0, memcmp(env->fptags, want, sizeof(want)));
}

TEST_F(CpuStateTest, SubsectionsFollowTheirConditions)
{
    const struct {
        const char *what;
        void (*set)(CPUX86State *);
        const char *name;
        bool sent;
    } cases[] = {
        {"poll control 0 after reset", [](CPUX86State *e) { e->poll_control_msr = 0; },
         "cpu/poll_control_msr", true},
        {"poll control 1", [](CPUX86State *e) { e->poll_control_msr = 1; }, "cpu/poll_control_msr",
         false},
        {"misc enable 0x40001", [](CPUX86State *e) { e->msr_ia32_misc_enable = 0x40001; },
         "cpu/msr_ia32_misc_enable", true},
        {"misc enable 1", [](CPUX86State *e) { e->msr_ia32_misc_enable = 1; },
         "cpu/msr_ia32_misc_enable", false},
        {"EFER 0", [](CPUX86State *e) { e->efer = 0; }, "cpu/efer32", false},
        {"an error code",
         [](CPUX86State *e) {
             e->exception_nr = 13;
             e->has_error_code = 1;
         },
         "cpu/error_code", true},
        {"a high ZMM quadword", [](CPUX86State *e) { e->xmm_regs[7].ZMM_Q(6) = 1; }, "cpu/avx512",
         true},
        {"an opmask", [](CPUX86State *e) { e->opmask_regs[1] = 1; }, "cpu/avx512", true},
        {"no vector upper halves", [](CPUX86State *) {}, "cpu/avx512", false},
        {"PDPTRs valid", [](CPUX86State *e) { e->pdptrs_valid = true; }, "cpu/pdptrs", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.set(env);
        Bytes b = save();
        EXPECT_EQ(has(b, c.name), c.sent);
        if (c.sent) {
            // Each also loads back.
            EXPECT_EQ(load(b), "");
        }
    }

    // A PDPTR subsection marks the loaded registers valid.
    env->pdptrs_valid = true;
    env->pdptrs[2] = 0x1234;
    Bytes b = save();
    env->pdptrs_valid = false;
    env->pdptrs[2] = 0;
    ASSERT_EQ(load(b), "");
    EXPECT_TRUE(env->pdptrs_valid);
    EXPECT_EQ(env->pdptrs[2], 0x1234u);
}

TEST_F(CpuStateTest, PendingPageFaultTravelsInjectedWithCr2)
{
    env->exception_nr = 14;
    env->exception_pending = 1;
    env->exception_has_payload = 1;
    env->exception_payload = 0xdead1000;
    env->cr[2] = 0;
    Bytes b = save();
    EXPECT_EQ(env->cr[2], 0xdead1000u);
    EXPECT_EQ(env->exception_pending, 0);
    EXPECT_EQ(env->exception_injected, 1);
    EXPECT_FALSE(has(b, "cpu/exception_info"));

    env->cr[2] = 0;
    env->exception_injected = 0;
    ASSERT_EQ(load(b), "");
    EXPECT_EQ(env->cr[2], 0xdead1000u);
    EXPECT_EQ(env->exception_injected, 1);
}

TEST_F(CpuStateTest, DebugRegistersAreArmedAgain)
{
    env->dr[0] = 0x4000;
    cpu_x86_update_dr7(env, 0x401);
    ASSERT_NE(env->cpu_breakpoint[0], nullptr);
    Bytes b = save();
    cpu_x86_update_dr7(env, 0x400);
    ASSERT_EQ(env->cpu_breakpoint[0], nullptr);
    ASSERT_EQ(load(b), "");
    EXPECT_EQ(env->dr[7], 0x401u);
    ASSERT_NE(env->cpu_breakpoint[0], nullptr);
    EXPECT_EQ(env->cpu_breakpoint[0]->pc, 0x4000u);
    // Loading again replaces the engine's breakpoint instead of keeping a
    // stale one beside it.
    ASSERT_EQ(load(b), "");
    int n = 0;
    CPUBreakpoint *bp;
    ZTAILQ_FOREACH(bp, &cpu->parent_obj.breakpoints, entry)
    {
        n++;
    }
    EXPECT_EQ(n, 1);
}

TEST_F(CpuStateTest, VersionElevenKeepsTheXsaveState)
{
    env->xcr0 = 1;
    env->xmm_regs[2].ZMM_Q(2) = 0x77;
    env->regs[R_EAX] = 0x1234;
    Bytes v11 = save(11);
    Bytes v12 = save(12);
    EXPECT_EQ(v12.size(), v11.size() + 16 + 8 * 16);
    env->xmm_regs[2].ZMM_Q(2) = 0x99;
    env->regs[R_EAX] = 0;
    ASSERT_EQ(load(v11, 11), "");
    EXPECT_EQ(env->regs[R_EAX], 0x1234u);
    EXPECT_EQ(env->xmm_regs[2].ZMM_Q(2), 0x99u);
    ASSERT_EQ(load(v12, 12), "");
    EXPECT_EQ(env->xmm_regs[2].ZMM_Q(2), 0x77u);
}

// Values the guest could not have set, written into a stream as a crafted
// one would carry them.
TEST_F(CpuStateTest, LoadedStateIsCheckedAndFlagsDerived)
{
    // CS64 and LMA in the saved hidden flags: the load derives them.
    env->hflags |= HF_CS64_MASK | HF_LMA_MASK;
    Bytes b = save();
    env->hflags &= ~(HF_CS64_MASK | HF_LMA_MASK);
    ASSERT_EQ(load(b), "");
    EXPECT_EQ(env->hflags & (HF_CS64_MASK | HF_LMA_MASK), 0u);

    const struct {
        const char *what;
        void (*set)(CPUX86State *);
        const char *printed;
    } cases[] = {
        {"EFER.LMA", [](CPUX86State *e) { e->efer = MSR_EFER_LMA; },
         "cpu: loaded EFER 0x400 is not valid for this CPU"},
        {"CR0 without ET", [](CPUX86State *e) { e->cr[0] = 0x1; },
         "cpu: loaded CR0 0x1 is not valid for this CPU"},
        {"CR4 reserved bit 31", [](CPUX86State *e) { e->cr[4] = 0x80000000u; },
         "cpu: loaded CR4 0x80000000 is not valid for this CPU"},
        {"XCR0 without XSAVE", [](CPUX86State *e) { e->xcr0 = 0x7; },
         "cpu: loaded XCR0 0x7 is not valid for this CPU"},
        {"MCG_CAP of 63 banks", [](CPUX86State *e) { e->mcg_cap = 0x3f; },
         "cpu: loaded MCG_CAP 0x3f has 63 banks, at most 10"},
        {"old FPU format", [](CPUX86State *e) { e->fpregs_format_vmstate = 1; },
         "Unsupported old non-softfloat CPU state"},
        {"TSC frequency",
         [](CPUX86State *e) {
             e->tsc_khz = 1000;
             e->user_tsc_khz = 2000;
         },
         "Mismatch between user-specified TSC frequency and migrated TSC frequency"},
        {"re-enlightenment without a TSC frequency",
         [](CPUX86State *e) { e->msr_hv_reenlightenment_control = 1u << 16; },
         "Guest enabled re-enlightenment notifications, 'tsc-frequency=' has to be specified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.set(env);
        Bytes crafted = save();
        if (!strcmp(c.what, "old FPU format")) {
            // pre-save always writes 0: patch the word in the stream
            // (after 8 regs, eip, eflags, hflags, fpuc, fpus, fptag).
            crafted.at(8 * 4 + 3 * 4 + 3 * 2 + 1) = 1;
        }
        SetUp();
        if (!strcmp(c.what, "TSC frequency")) {
            env->user_tsc_khz = 2000;
        }
        std::string printed;
        EXPECT_NE(load(crafted, 12, &printed), "");
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // What stays in the CPU is something it could have reached.
        EXPECT_EQ(env->efer & MSR_EFER_LMA, 0u);
        EXPECT_LE(env->mcg_cap & MCG_CAP_BANKS_MASK, 10u);
        EXPECT_EQ(env->hflags & (HF_CS64_MASK | HF_LMA_MASK), 0u);
    }
}

} // namespace
