// Control-register, EFER and A20 rules with the flush each one chooses, the
// reset and INIT state, the interrupt choice, machine-check injection, and
// the debugger's page walk over page tables built in guest RAM.
#include "x86-ram-fixture.h"

#include <string>
#include <vector>

namespace
{

class X86ArchTest : public X86RamTest
{
};

TEST_F(X86ArchTest, ResetState)
{
    EXPECT_EQ(env->segs[R_CS].selector, 0xf000u);
    EXPECT_EQ(env->segs[R_CS].base, 0xffff0000u);
    EXPECT_EQ(env->segs[R_CS].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_CS].flags, 0x9b00u);
    EXPECT_EQ(env->eip, 0xfff0u);
    EXPECT_EQ(x86_cpu_get_pc(&cpu->parent_obj), 0xfffffff0u);
    EXPECT_EQ(env->regs[R_EDX], 0x00000f29u);
    EXPECT_EQ(env->regs[R_EAX] | env->regs[R_ESP] | env->regs[R_EDI], 0u);
    EXPECT_EQ(env->eflags, 0x2u);
    EXPECT_EQ(env->cr[0], 0x60000010u);
    EXPECT_EQ(env->cr[4], 0u);
    EXPECT_EQ(env->a20_mask, -1);
    for (int seg : {R_ES, R_SS, R_DS, R_FS, R_GS}) {
        EXPECT_EQ(env->segs[seg].flags, 0x9300u) << seg;
        EXPECT_EQ(env->segs[seg].limit, 0xffffu) << seg;
    }
    EXPECT_EQ(env->ldt.flags, 0x8200u);
    EXPECT_EQ(env->tr.flags, 0x8b00u);
    EXPECT_EQ(env->gdt.limit, 0xffffu);
    EXPECT_EQ(env->hflags, (uint32_t)HF_ADDSEG_MASK);
    EXPECT_EQ(env->hflags2, (uint32_t)(HF2_GIF_MASK | HF2_VGIF_MASK));
    EXPECT_EQ(env->old_exception, -1);
    EXPECT_EQ(env->smbase, 0x30000u);
    EXPECT_EQ(env->fpuc, 0x37f);
    for (uint8_t tag : env->fptags) {
        EXPECT_EQ(tag, 1);
    }
    EXPECT_EQ(env->pat, 0x0007040600070406ULL);
    EXPECT_EQ(env->mxcsr, 0x1f80u);
    EXPECT_EQ(env->dr[6], 0xffff0ff0u);
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(env->msr_ia32_misc_enable, 0x1u);
    EXPECT_EQ(env->xcr0, 1u);
    EXPECT_EQ(env->exception_nr, -1);
    EXPECT_EQ(env->interrupt_injected, -1);
    EXPECT_EQ(env->amd_tsc_scale_msr, 0x100000000ULL);
    EXPECT_EQ(env->msr_ia32_sgxlepubkeyhash[0], 0xa6053e051270b7acULL);
    // The bootstrap processor runs; another CPU waits halted for its start.
    EXPECT_EQ(cpu->parent_obj.cpu_index, 0);
    EXPECT_FALSE(cpu->parent_obj.halted);
    X86CPUPtr ap = x86_test_cpu("xp-p4");
    EXPECT_NE(ap->parent_obj.cpu_index, 0);
    EXPECT_TRUE(ap->parent_obj.halted);
    // A halted CPU has work when an interrupt it can take is pending.
    EXPECT_FALSE(x86_cpu_has_work(&ap->parent_obj));
    ap->parent_obj.interrupt_request = CPU_INTERRUPT_HARD;
    EXPECT_FALSE(x86_cpu_has_work(&ap->parent_obj)) << "IF is clear";
    ap->parent_obj.interrupt_request = CPU_INTERRUPT_NMI;
    EXPECT_TRUE(x86_cpu_has_work(&ap->parent_obj));
    // The model description survives reset.
    env->regs[R_EAX] = 0x1234;
    x86_cpu_reset(cpu.get());
    EXPECT_EQ(env->regs[R_EAX], 0u);
    EXPECT_EQ(env->features[FEAT_1_EDX], 0x078bfbfdu);
    EXPECT_EQ(env->cpuid_level, 2u);
}

TEST_F(X86ArchTest, InitKeepsX87SseAndMsrImages)
{
    env->xmm_regs[3].ZMM_Q(1) = 0x1122334455667788ULL;
    env->mxcsr = 0x1fa0;
    env->fpuc = 0x27f;
    env->pat = 0x66;
    env->smbase = 0xa0000;
    env->regs[R_EBX] = 0xdead;
    env->segs[R_CS] = {0x8, 0, 0xffffffff, 0xcf9b00};
    env->eip = 0x1000;
    env->dr[0] = 0x400000;
    do_cpu_init(cpu.get());
    EXPECT_EQ(env->xmm_regs[3].ZMM_Q(1), 0x1122334455667788ULL);
    EXPECT_EQ(env->mxcsr, 0x1fa0u);
    EXPECT_EQ(env->fpuc, 0x27f);
    EXPECT_EQ(env->pat, 0x66u);
    EXPECT_EQ(env->smbase, 0xa0000u);
    EXPECT_EQ(env->regs[R_EBX], 0u);
    EXPECT_EQ(env->regs[R_EDX], 0xf29u);
    EXPECT_EQ(env->segs[R_CS].selector, 0xf000u);
    EXPECT_EQ(env->eip, 0xfff0u);
    EXPECT_EQ(env->dr[0], 0u);
    EXPECT_TRUE(cpu->parent_obj.halted);
    // Only a pending startup IPI survives.
    cpu->parent_obj.interrupt_request = CPU_INTERRUPT_SIPI | CPU_INTERRUPT_HARD | CPU_INTERRUPT_NMI;
    do_cpu_init(cpu.get());
    EXPECT_EQ(cpu->parent_obj.interrupt_request, (uint32_t)CPU_INTERRUPT_SIPI);
}

TEST_F(X86ArchTest, FlushChoices)
{
    const uint32_t pg = CR0_PG_MASK | CR0_PE_MASK | CR0_ET_MASK;
    struct Step {
        const char *what;
        void (*run)(CPUX86State *env);
        std::vector<std::string> expected;
    } steps[] = {
        {"CR3 with paging off only stores",
         [](CPUX86State *e) { cpu_x86_update_cr3(e, 0x1000); },
         {}},
        {"nonglobal CR3 with paging off only stores",
         [](CPUX86State *e) { cpu_x86_update_cr3_nonglobal(e, 0x2000); },
         {}},
        {"turning paging on", [](CPUX86State *e) { cpu_x86_update_cr0(e, pg); }, {"full"}},
        {"CR0 with only TS changed", [](CPUX86State *e) { cpu_x86_update_cr0(e, pg | 8); }, {}},
        {"CR0.WP", [](CPUX86State *e) { cpu_x86_update_cr0(e, pg | CR0_WP_MASK); }, {"full"}},
        {"full CR3", [](CPUX86State *e) { cpu_x86_update_cr3(e, 0x3000); }, {"idx:bf"}},
        {"nonglobal CR3 without PGE",
         [](CPUX86State *e) { cpu_x86_update_cr3_nonglobal(e, 0x4000); },
         {"idx:bf"}},
        {"CR4 with only OSXMMEXCPT",
         [](CPUX86State *e) { cpu_x86_update_cr4(e, CR4_OSXMMEXCPT_MASK); },
         {}},
        {"CR4.PGE on",
         [](CPUX86State *e) { cpu_x86_update_cr4(e, CR4_OSXMMEXCPT_MASK | CR4_PGE_MASK); },
         {"full"}},
        {"nonglobal CR3 with PGE keeps globals",
         [](CPUX86State *e) { cpu_x86_update_cr3_nonglobal(e, 0x5000); },
         {"nonglobal:bf"}},
        {"nonglobal CR3 in SMM flushes all",
         [](CPUX86State *e) {
             e->hflags |= HF_SMM_MASK;
             cpu_x86_update_cr3_nonglobal(e, 0x6000);
             e->hflags &= ~HF_SMM_MASK;
         },
         {"idx:bf"}},
        {"nonglobal CR3 in an SVM guest flushes all",
         [](CPUX86State *e) {
             e->hflags |= HF_GUEST_MASK;
             cpu_x86_update_cr3_nonglobal(e, 0x7000);
             e->hflags &= ~HF_GUEST_MASK;
         },
         {"idx:bf"}},
        {"CR4.PSE",
         [](CPUX86State *e) { cpu_x86_update_cr4(e, e->cr[4] | CR4_PSE_MASK); },
         {"full"}},
        {"CR4.PAE",
         [](CPUX86State *e) { cpu_x86_update_cr4(e, e->cr[4] | CR4_PAE_MASK); },
         {"full"}},
        {"CR4.SMAP written on a model without it still flushes",
         [](CPUX86State *e) { cpu_x86_update_cr4(e, e->cr[4] | CR4_SMAP_MASK); },
         {"full"}},
        {"turning paging off",
         [](CPUX86State *e) { cpu_x86_update_cr0(e, CR0_PE_MASK); },
         {"full"}},
    };
    for (const Step &s : steps) {
        flushes.clear();
        s.run(env);
        EXPECT_EQ(flushes, s.expected) << s.what;
    }
    EXPECT_EQ(env->cr[3], 0x7000u);
    EXPECT_EQ(env->cr[4] & CR4_SMAP_MASK, 0u) << "no SMAP on this model";
}

TEST_F(X86ArchTest, ControlRegisterHiddenFlags)
{
    cpu_x86_update_cr0(env, CR0_PE_MASK | CR0_MP_MASK | CR0_TS_MASK);
    EXPECT_EQ(env->cr[0] & CR0_ET_MASK, CR0_ET_MASK);
    EXPECT_TRUE(env->hflags & HF_PE_MASK);
    EXPECT_TRUE(env->hflags & HF_MP_MASK);
    EXPECT_TRUE(env->hflags & HF_TS_MASK);
    EXPECT_FALSE(env->hflags & HF_EM_MASK);
    // Protected mode leaves ADDSEG to the next segment load.
    EXPECT_TRUE(env->hflags & HF_ADDSEG_MASK);

    cpu_x86_update_cr4(env, CR4_OSFXSR_MASK);
    EXPECT_TRUE(env->hflags & HF_OSFXSR_MASK);
    cpu_x86_update_cr4(env, CR4_UMIP_MASK | CR4_PKE_MASK);
    EXPECT_EQ(env->cr[4], 0u) << "the model has neither UMIP nor PKU";
    EXPECT_FALSE(env->hflags & (HF_OSFXSR_MASK | HF_UMIP_MASK));

    // Without SSE the OSFXSR bit does not stick.
    X86CPUPtr nosse = x86_test_cpu("xp-p4", {{"sse", "off"}, {"sse2", "off"}});
    cpu_x86_update_cr4(&nosse->env, CR4_OSFXSR_MASK);
    EXPECT_EQ(nosse->env.cr[4] & CR4_OSFXSR_MASK, 0u);
    EXPECT_FALSE(nosse->env.hflags & HF_OSFXSR_MASK);

    // AVX is usable only with OSXSAVE and both XCR0 bits.
    env->xcr0 = XSTATE_FP_MASK | XSTATE_SSE_MASK | XSTATE_YMM_MASK;
    cpu_sync_avx_hflag(env);
    EXPECT_FALSE(env->hflags & HF_AVX_EN_MASK);
    cpu_x86_update_cr4(env, CR4_OSXSAVE_MASK);
    EXPECT_TRUE(env->hflags & HF_AVX_EN_MASK);
    env->xcr0 = XSTATE_FP_MASK | XSTATE_YMM_MASK;
    cpu_sync_avx_hflag(env);
    EXPECT_FALSE(env->hflags & HF_AVX_EN_MASK);

    cpu_load_efer(env, MSR_EFER_SVME | MSR_EFER_LMA);
    EXPECT_TRUE(env->hflags & HF_LMA_MASK);
    EXPECT_TRUE(env->hflags & HF_SVME_MASK);
    cpu_load_efer(env, 0);
    EXPECT_FALSE(env->hflags & HF_LMA_MASK);
    EXPECT_TRUE(env->hflags & HF_SVME_MASK) << "SVME is left as it was";
}

TEST_F(X86ArchTest, A20Gate)
{
    hwaddr phys;
    ASSERT_TRUE(translate(0x100123, &phys));
    EXPECT_EQ(phys, 0x100123u);
    x86_cpu_set_a20(cpu.get(), 0);
    EXPECT_EQ((uint32_t)env->a20_mask, 0xffefffffu);
    EXPECT_EQ(flushes, std::vector<std::string>{"full"});
    EXPECT_EQ(cpu->parent_obj.interrupt_request, (uint32_t)CPU_INTERRUPT_EXITTB);
    ASSERT_TRUE(translate(0x100123, &phys));
    EXPECT_EQ(phys, 0x123u);
    // SMM ignores the gate.
    env->hflags |= HF_SMM_MASK;
    ASSERT_TRUE(translate(0x100123, &phys));
    EXPECT_EQ(phys, 0x100123u);
    env->hflags &= ~HF_SMM_MASK;
    // The same state again does nothing.
    flushes.clear();
    cpu->parent_obj.interrupt_request = 0;
    x86_cpu_set_a20(cpu.get(), 0);
    EXPECT_TRUE(flushes.empty());
    EXPECT_EQ(cpu->parent_obj.interrupt_request, 0u);
    x86_cpu_set_a20(cpu.get(), 1);
    EXPECT_EQ(env->a20_mask, -1);
}

TEST_F(X86ArchTest, DebugTranslationOverPageTablesInRam)
{
    X86CPU *c = cpu.get();
    // Non-PAE: directory at 0x10000, table at 0x11000.
    x86_stl_phys(c, 0x10000 + (0x00400000 >> 22) * 4, 0x11000 | 1);
    x86_stl_phys(c, 0x11000 + 5 * 4, 0x00345000 | 1);
    // A 4 MiB page at linear 0x00800000 with PSE-36 bits 32-39 = 0x12.
    x86_stl_phys(c, 0x10000 + 2 * 4, 0x00400000 | (0x12 << 13) | PG_PSE_MASK | 1);
    // Not present.
    x86_stl_phys(c, 0x10000 + 3 * 4, 0x00345000);
    env->cr[3] = 0x10000;
    env->cr[0] |= CR0_PG_MASK | CR0_PE_MASK;

    hwaddr phys;
    int lg;
    ASSERT_TRUE(translate(0x00405abc, &phys, &lg));
    EXPECT_EQ(phys, 0x00345abcu);
    EXPECT_EQ(lg, 12);
    // PSE clear: the PS bit is ignored and the entry names a table.
    x86_stl_phys(c, 0x00424000 + 0x10 * 4, 0x00222000 | 1);
    ASSERT_TRUE(translate(0x00810abc, &phys, &lg));
    EXPECT_EQ(phys, 0x00222abcu);
    env->cr[4] |= CR4_PSE_MASK;
    ASSERT_TRUE(translate(0x00812345, &phys, &lg));
    EXPECT_EQ(phys, 0x1200412345ULL);
    EXPECT_EQ(lg, 22);
    EXPECT_FALSE(translate(0x00c00000, &phys));

    // PAE: PDPT at 0x20000, directory at 0x21000, table at 0x22000.
    env->cr[4] = CR4_PAE_MASK;
    env->cr[3] = 0x20000;
    x86_stq_phys(c, 0x20000 + 1 * 8, 0x21000 | 1);
    x86_stq_phys(c, 0x21000 + 2 * 8, 0x22000 | 1);
    x86_stq_phys(c, 0x22000 + 3 * 8, 0x00456000 | 1);
    x86_stq_phys(c, 0x21000 + 4 * 8, 0x00600000 | PG_PSE_MASK | 1);
    x86_stq_phys(c, 0x21000 + 5 * 8, 0x00600000);
    const vaddr pae4k = (1u << 30) | (2u << 21) | (3u << 12) | 0x321;
    ASSERT_TRUE(translate(pae4k, &phys, &lg));
    EXPECT_EQ(phys, 0x00456321u);
    EXPECT_EQ(lg, 12);
    ASSERT_TRUE(translate((1u << 30) | (4u << 21) | 0x12345, &phys, &lg));
    EXPECT_EQ(phys, 0x00612345u);
    EXPECT_EQ(lg, 21);
    EXPECT_FALSE(translate((1u << 30) | (5u << 21), &phys));
    EXPECT_FALSE(translate(2u << 30, &phys)) << "PDPT entry 2 is not present";

    // A20 off: the walk reads the aliased entry, 1 MiB lower.
    env->cr[4] = 0;
    env->cr[3] = 0x110000;
    x86_stl_phys(c, 0x10000, PG_PSE_MASK | 1);
    env->cr[4] = CR4_PSE_MASK;
    EXPECT_FALSE(translate(0x1234, &phys)) << "nothing at 0x110000 with A20 on";
    x86_cpu_set_a20(c, 0);
    ASSERT_TRUE(translate(0x1234, &phys));
    EXPECT_EQ(phys, 0x00001234u) << "4 MiB page at 0 from the aliased directory";
}

TEST_F(X86ArchTest, DescriptorReadForTheDebugger)
{
    // GDT at 0x30000 with a flat code segment, base 0xab561234, in slot 1.
    env->gdt.base = 0x30000;
    env->gdt.limit = 0x17;
    x86_stl_phys(cpu.get(), 0x30008, 0x1234ffff);
    x86_stl_phys(cpu.get(), 0x3000c, 0xabcf9a56);
    target_ulong base;
    unsigned limit, flags;
    ASSERT_EQ(cpu_x86_get_descr_debug(env, 0x8, &base, &limit, &flags), 1);
    EXPECT_EQ(base, 0xab561234u);
    EXPECT_EQ(limit, 0xffffffffu) << "G scales the limit to bytes";
    EXPECT_EQ(flags, 0xabcf9a56u);
    // The RPL bits do not matter; the table limit does.
    EXPECT_EQ(cpu_x86_get_descr_debug(env, 0xb, &base, &limit, &flags), 1);
    EXPECT_EQ(cpu_x86_get_descr_debug(env, 0x18, &base, &limit, &flags), 0);
    // Selector bit 2 picks the LDT, here empty.
    env->ldt.limit = 0;
    EXPECT_EQ(cpu_x86_get_descr_debug(env, 0xc, &base, &limit, &flags), 0);
}

TEST_F(X86ArchTest, MachineCheckInjection)
{
    X86CPU *c = cpu.get();
    const uint64_t val = MCI_STATUS_VAL, uc = MCI_STATUS_VAL | MCI_STATUS_UC;
    struct Refusal {
        int bank;
        uint64_t status;
        int flags;
        const char *error;
    } refusals[] = {
        {10, val, 0, "Invalid MCE bank number"},
        {-1, val, 0, "Invalid MCE bank number"},
        {0, 0, 0, "Invalid MCE status code"},
    };
    for (const Refusal &r : refusals) {
        Error *err = nullptr;
        EXPECT_FALSE(cpu_x86_inject_mce(c, r.bank, r.status, 0, 0, 0, r.flags, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), r.error);
        error_free(err);
    }

    // A corrected error is recorded and reported as injected.
    ASSERT_TRUE(cpu_x86_inject_mce(c, 2, val | 0x17, 0, 0x1000, 0x2, 0, &error_abort));
    EXPECT_EQ(env->mce_banks[4 * 2 + 1], val | 0x17);
    EXPECT_EQ(env->mce_banks[4 * 2 + 2], 0x1000u);
    EXPECT_EQ(env->mce_banks[4 * 2 + 3], 0x2u);
    ASSERT_TRUE(cpu_x86_inject_mce(c, 2, val | 0x18, 0, 0, 0, 0, &error_abort));
    EXPECT_EQ(env->mce_banks[4 * 2 + 1], val | MCI_STATUS_OVER | 0x18) << "overflow marked";
    EXPECT_EQ(mf_events, (std::vector<std::string>{"inject", "inject"}));
    EXPECT_EQ(cpu->parent_obj.interrupt_request, 0u);

    // An uncorrected error with CR4.MCE clear resets the guest.
    mf_events.clear();
    ASSERT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
    Error *err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(c, 1, uc, 5, 0, 0, 0, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "CPU 0: MCE capability is not enabled, raising triple fault");
    error_free(err);
    EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_GUEST_RESET);
    EXPECT_EQ(mf_events, std::vector<std::string>{"reset"});
    EXPECT_EQ(env->mce_banks[4 * 1 + 1], 0u) << "the bank is left alone";

    // With CR4.MCE it is delivered.
    env->cr[4] |= CR4_MCE_MASK;
    mf_events.clear();
    ASSERT_TRUE(cpu_x86_inject_mce(c, 1, uc | MCI_STATUS_AR, MCG_STATUS_MCIP | 1, 0x5000, 0, 0,
                                   &error_abort));
    EXPECT_EQ(env->mcg_status, MCG_STATUS_MCIP | 1);
    EXPECT_EQ(cpu->parent_obj.interrupt_request, (uint32_t)CPU_INTERRUPT_MCE);
    EXPECT_EQ(mf_events, std::vector<std::string>{"inject ar"});

    // A second one while the first is in progress is a triple fault...
    err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(c, 3, uc | MCI_STATUS_AR, 0, 0, 0, 0, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "CPU 0: Previous MCE still in progress, raising triple fault");
    error_free(err);
    // ...and an action-optional one is ignored unless forced.
    mf_events.clear();
    ASSERT_TRUE(cpu_x86_inject_mce(c, 4, val, 0, 0, 0, 0, &error_abort));
    EXPECT_EQ(mf_events, std::vector<std::string>{"ignore recursive"});
    EXPECT_EQ(env->mce_banks[4 * 4 + 1], 0u);
    ASSERT_TRUE(cpu_x86_inject_mce(c, 4, val, 0, 0, 0, MCE_INJECT_UNCOND_AO, &error_abort));
    EXPECT_EQ(env->mce_banks[4 * 4 + 1], val);

    // Reporting switched off by the guest.
    env->mcg_status = 0;
    env->mce_banks[4 * 5] = 0;
    err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(c, 5, uc, 0, 0, 0, 0, &err));
    EXPECT_STREQ(error_get_pretty(err), "CPU 0: Uncorrected error reporting disabled for bank 5");
    error_free(err);
    env->mcg_ctl = 0;
    err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(c, 6, uc, 0, 0, 0, 0, &err));
    EXPECT_STREQ(error_get_pretty(err), "CPU 0: Uncorrected error reporting disabled");
    error_free(err);

    // Family 15 Intel supports broadcast; AMD does not.
    EXPECT_TRUE(cpu_x86_support_mca_broadcast(env));
    x86_cpuid_set_vendor(c, "AuthenticAMD", &error_abort);
    EXPECT_FALSE(cpu_x86_support_mca_broadcast(env));
    err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(c, 0, val, 0, 0, 0, MCE_INJECT_BROADCAST, &err));
    EXPECT_STREQ(error_get_pretty(err), "Guest CPU does not support MCA broadcast");
    error_free(err);

    // Without machine-check architecture nothing can be injected.
    X86CPUPtr nomca = x86_test_cpu("xp-p4", {{"mca", "off"}});
    err = nullptr;
    EXPECT_FALSE(cpu_x86_inject_mce(nomca.get(), 0, val, 0, 0, 0, 0, &err));
    EXPECT_STREQ(error_get_pretty(err), "MCE injection not supported");
    error_free(err);
}

struct IrqCase {
    const char *what;
    int request;
    uint32_t eflags;
    uint32_t hflags;
    uint32_t hflags2;
    int expected;
};

const int ALL = CPU_INTERRUPT_HARD | CPU_INTERRUPT_SMI | CPU_INTERRUPT_VIRQ | CPU_INTERRUPT_NMI |
                CPU_INTERRUPT_MCE;
const uint32_t GIF = HF2_GIF_MASK | HF2_VGIF_MASK;

const IrqCase irq_cases[] = {
    {"poll first", ALL | CPU_INTERRUPT_POLL | CPU_INTERRUPT_SIPI, IF_MASK, 0, GIF,
     CPU_INTERRUPT_POLL},
    {"then a startup IPI", ALL | CPU_INTERRUPT_SIPI, IF_MASK, 0, GIF, CPU_INTERRUPT_SIPI},
    {"startup IPI even without GIF", CPU_INTERRUPT_SIPI, 0, 0, 0, CPU_INTERRUPT_SIPI},
    {"nothing else without GIF", ALL, IF_MASK, 0, HF2_VGIF_MASK, 0},
    {"SMI outside SMM", ALL, IF_MASK, 0, GIF, CPU_INTERRUPT_SMI},
    {"no SMI inside SMM", ALL, IF_MASK, HF_SMM_MASK, GIF, CPU_INTERRUPT_NMI},
    {"NMI blocked by the NMI mask", CPU_INTERRUPT_NMI | CPU_INTERRUPT_MCE, 0, 0, GIF | HF2_NMI_MASK,
     CPU_INTERRUPT_MCE},
    {"NMI in the interrupt shadow", CPU_INTERRUPT_NMI | CPU_INTERRUPT_HARD, IF_MASK,
     HF_INHIBIT_IRQ_MASK, GIF, CPU_INTERRUPT_NMI},
    {"MCE in the interrupt shadow", CPU_INTERRUPT_MCE | CPU_INTERRUPT_HARD, IF_MASK,
     HF_INHIBIT_IRQ_MASK, GIF, CPU_INTERRUPT_MCE},
    {"hard interrupt with IF", CPU_INTERRUPT_HARD, IF_MASK, 0, GIF, CPU_INTERRUPT_HARD},
    {"no hard interrupt without IF", CPU_INTERRUPT_HARD, 0, 0, GIF, 0},
    {"no hard interrupt in the shadow", CPU_INTERRUPT_HARD, IF_MASK, HF_INHIBIT_IRQ_MASK, GIF, 0},
    {"shadow override bit", CPU_INTERRUPT_HARD, 0, HF_INHIBIT_IRQ_MASK,
     GIF | HF2_INT_SHADOW_OVERRIDE_MASK, CPU_INTERRUPT_HARD},
    {"VINTR gates on the host IF", CPU_INTERRUPT_HARD, 0, 0, GIF | HF2_VINTR_MASK | HF2_HIF_MASK,
     CPU_INTERRUPT_HARD},
    {"VINTR without host IF", CPU_INTERRUPT_HARD, IF_MASK, 0, GIF | HF2_VINTR_MASK, 0},
    {"virtual interrupt with VGIF and IF", CPU_INTERRUPT_VIRQ, IF_MASK, 0, GIF, CPU_INTERRUPT_VIRQ},
    {"virtual interrupt without VGIF", CPU_INTERRUPT_VIRQ, IF_MASK, 0, HF2_GIF_MASK, 0},
    {"virtual interrupt in the shadow", CPU_INTERRUPT_VIRQ, IF_MASK, HF_INHIBIT_IRQ_MASK, GIF, 0},
    {"blocked hard interrupt lets a virtual one through", CPU_INTERRUPT_HARD | CPU_INTERRUPT_VIRQ,
     IF_MASK, 0, GIF | HF2_VINTR_MASK, CPU_INTERRUPT_VIRQ},
    {"EXITTB and INIT are not chosen here", CPU_INTERRUPT_EXITTB | CPU_INTERRUPT_INIT, IF_MASK, 0,
     GIF, 0},
};

TEST_F(X86ArchTest, InterruptChoice)
{
    for (const IrqCase &c : irq_cases) {
        env->eflags = 0x2 | c.eflags;
        env->hflags = c.hflags;
        env->hflags2 = c.hflags2;
        EXPECT_EQ(x86_cpu_pending_interrupt(&cpu->parent_obj, c.request), c.expected) << c.what;
    }
}

TEST(X86Exceptions, Names)
{
    const struct {
        int vector;
        const char *name;
    } rows[] = {{0, "DIV#0"},      {6, "ILLOP"},     {13, "GPF"},      {14, "PAGE"},
                {15, "unknown"},   {18, "MCHK"},     {19, "unknown"},  {256, "VMEXIT"},
                {258, "VSYSCALL"}, {259, "unknown"}, {300, "unknown"}, {-1, "unknown"}};
    for (const auto &r : rows) {
        EXPECT_STREQ(x86_exception_name(r.vector), r.name) << r.vector;
    }
}

} // namespace
