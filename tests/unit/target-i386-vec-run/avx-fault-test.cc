// Gathers and masked stores on the real engine with paging: every element
// goes through the guest's MMU, so a page that is not present faults at
// the first element that needs it, with the elements before it done (and,
// for a gather, their mask elements cleared) and nothing after it touched.
#include "fpu-on.h"
#include "target-i386-run/run-fixture.h"

#include <string>

namespace
{

class AvxFaultTest : public X86BootTest
{
  protected:
    void SetUp() override
    {
        X86BootTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // AVX2 in CPUID and the YMM state on, as an operating system that
        // uses it leaves them.
        env->features[FEAT_1_ECX] |= (1u << 26) | (1u << 28);
        env->features[FEAT_7_0_EBX] |= 1u << 5;
        env->features[FEAT_XSAVE] |= 1; // XSAVEOPT: CR4.OSXSAVE may be set
        env->cr[4] |= CR4_OSXSAVE_MASK;
        env->xcr0 = 7;
        cpu_sync_avx_hflag(env);
    }
    uint32_t at(uint32_t addr) { return read_phys<uint32_t>(addr); }
};

// 0x40000000 is mapped (on physical 0x200000), 0x40001000 is not.  The
// table there holds 0xA0000000 + i at element i.
const char *const kTable = R"(
    mov edi, 0x40000000
    mov eax, 0xa0000000
    mov ecx, 1024
fill:
    stosd
    inc eax
    loop fill
)";

TEST_F(AvxFaultTest, AGatherFaultLeavesTheLoadedElementsAndTheMaskOfTheRest)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + fpu_on_code + kTable + R"(
    mov dword [0x500], 0
    mov dword [0x504], 1
    mov dword [0x508], 1023
    mov dword [0x50c], 2
    mov dword [0x510], 1024      ; the page that is not present
    mov dword [0x514], 3
    mov dword [0x518], 4
    mov dword [0x51c], 5
    vmovdqu ymm1, [0x500]
    vpcmpeqd ymm2, ymm2, ymm2
    mov eax, 0xdddddddd
    vmovd xmm0, eax
    vpbroadcastd ymm0, xmm0
    mov ebx, 0x40000000
    vpgatherdd ymm0, [ebx+ymm1*4], ymm2
    hlt
pf_handler:
    mov eax, cr2
    mov [0x600], eax
    vmovdqu [0x620], ymm0
    vmovdqu [0x640], ymm2
    hlt
)"));
    EXPECT_EQ(at(0x600), 0x40001000u);
    const uint32_t loaded[4] = {0xa0000000u, 0xa0000001u, 0xa00003ffu, 0xa0000002u};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at(0x620 + 4 * i), i < 4 ? loaded[i] : 0xddddddddu);
        EXPECT_EQ(at(0x640 + 4 * i), i < 4 ? 0u : 0xffffffffu);
    }
}

// Restarted after the handler maps the page, the same gather completes
// from where it stopped and ends with an all-zero mask.
TEST_F(AvxFaultTest, AGatherRestartedAfterTheFaultCompletes)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + fpu_on_code + kTable + R"(
    mov dword [0x500], 1
    mov dword [0x504], 1024
    mov dword [0x508], 0
    mov dword [0x50c], 0
    vmovdqu xmm1, [0x500]
    vpcmpeqd xmm2, xmm2, xmm2
    vpxor xmm0, xmm0, xmm0
    mov dword [0x201000], 0x12345678
    mov dword [0x201004], 0x9abcdef0
    mov ebx, 0x40000000
    vpgatherdq xmm0, [ebx+xmm1*4], xmm2
    vmovdqu [0x620], ymm0
    vmovdqu [0x640], ymm2
    mov eax, [0x604]
    mov [0x608], eax
    hlt
pf_handler:
    inc dword [0x604]
    mov dword [0x101004], 0x00201003   ; map 0x40001000 on 0x201000
    mov eax, cr2
    invlpg [eax]
    add esp, 4                          ; the error code
    iret
)"));
    EXPECT_EQ(at(0x608), 1u);          // one fault
    EXPECT_EQ(at(0x620), 0xa0000001u); // element 0 (index 1)
    EXPECT_EQ(at(0x624), 0xa0000002u);
    EXPECT_EQ(at(0x628), 0x12345678u); // element 1 (index 1024, after the fault)
    EXPECT_EQ(at(0x62c), 0x9abcdef0u);
    for (uint32_t a = 0x630; a < 0x660; a += 4) {
        EXPECT_EQ(at(a), 0u) << std::hex << a; // upper halves and the whole mask
    }
}

// A masked store writes the selected elements before the faulting one and
// faults only for a selected element on the missing page.
TEST_F(AvxFaultTest, AMaskedStoreFaultsOnlyForSelectedElements)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + fpu_on_code + R"(
    mov dword [0x500], 0x80000000
    mov dword [0x504], 0
    mov dword [0x508], 0x80000000
    mov dword [0x50c], 0
    vmovdqu xmm1, [0x500]
    mov dword [0x510], 0x11111111
    mov dword [0x514], 0x22222222
    mov dword [0x518], 0x33333333
    mov dword [0x51c], 0x44444444
    vmovdqu xmm2, [0x510]
    ; elements 1 to 3 lie on the missing page but are not selected
    mov dword [0x520], 0x80000000
    vmovdqu xmm3, [0x520]
    mov eax, 0x55555555
    vmovd xmm4, eax
    vmaskmovps [0x40000ffc], xmm3, xmm4
    mov dword [0x600], 1
    ; now element 2, selected, is on the missing page
    vmaskmovps [0x40000ff8], xmm1, xmm2
    hlt
pf_handler:
    mov eax, cr2
    mov [0x604], eax
    hlt
)"));
    EXPECT_EQ(at(0x600), 1u);
    EXPECT_EQ(at(0x604), 0x40001000u);
    EXPECT_EQ(at(0x200ff8), 0x11111111u); // element 0 of the second store
    EXPECT_EQ(at(0x200ffc),
              0x55555555u); // the first store; element 1 of the second is not selected
}

} // namespace
