// 16-byte memory operands on the real engine: one host access, which must
// still split where the guest's address space does, at a page end and at
// the 4 GiB wrap of a 32-bit linear address, and which faults before it
// writes anything when the second page is not present.
#include "fpu-on.h"
#include "target-i386-run/run-fixture.h"

#include <string>

namespace
{

class VecAccessTest : public X86BootTest
{
  protected:
    void SetUp() override
    {
        X86BootTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // SSE3, SSSE3, SSE4.1, SSE4.2 and AES, for the forms below.
        env->features[FEAT_1_ECX] |= (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25);
    }
    uint32_t at(uint32_t addr) { return read_phys<uint32_t>(addr); }
};

// Paging as paging_one_page_at_1g, and the last page of the linear space
// (0xfffff000) on physical 0x300000 through a page table at 0x102000, so
// that an operand at 0xfffffff8 continues at linear (and physical) 0.
const char *const kTopPage = R"(
    mov dword [0x100000 + 1023 * 4], 0x00102003
    mov dword [0x102000 + 1023 * 4], 0x00300003
)";

// Bytes 0xf0 .. 0xff at linear 0xfffffff0 .. 0xffffffff and 0x00 .. 0x0f
// at linear 0 .. 0xf, so that each byte says where it came from.
const char *const kWrapBytes = R"(
    mov dword [0xfffffff0], 0xf3f2f1f0
    mov dword [0xfffffff4], 0xf7f6f5f4
    mov dword [0xfffffff8], 0xfbfaf9f8
    mov dword [0xfffffffc], 0xfffefdfc
    mov dword [0], 0x03020100
    mov dword [4], 0x07060504
    mov dword [8], 0x0b0a0908
    mov dword [12], 0x0f0e0d0c
)";

TEST_F(VecAccessTest, OperandsAcrossTheFourGibWrapContinueAtZero)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + kTopPage + fpu_on_code + kWrapBytes + R"(
    movdqu xmm0, [0xfffffff8]         ; a load across the wrap
    movdqu [0x500], xmm0
    mov eax, 0xfffffffc
    lddqu xmm1, [eax]                 ; the same through a register
    movdqu [0x510], xmm1
    mov eax, 2
    movd xmm2, eax
    mov eax, 1
    mov edx, 16
    pcmpestri xmm2, [0xfffffff4], 0x00 ; a string compare's operand
    mov [0x520], ecx
    pcmpeqd xmm3, xmm3
    psrlw xmm3, 8                     ; 00 ff 00 ff ...
    movdqu [0xfffffffa], xmm3         ; a store across the wrap
    hlt
)" + pf_recording_handler()));
    EXPECT_TRUE(stub_vectors().empty());
    EXPECT_EQ(at(0x600), 0u) << "no page fault";
    // f8 .. ff then 00 .. 07; fc .. ff then 00 .. 0b.
    EXPECT_EQ(at(0x500), 0xfbfaf9f8u);
    EXPECT_EQ(at(0x504), 0xfffefdfcu);
    EXPECT_EQ(at(0x508), 0x03020100u);
    EXPECT_EQ(at(0x50c), 0x07060504u);
    EXPECT_EQ(at(0x510), 0xfffefdfcu);
    EXPECT_EQ(at(0x514), 0x03020100u);
    EXPECT_EQ(at(0x518), 0x07060504u);
    EXPECT_EQ(at(0x51c), 0x0b0a0908u);
    // The compare's text is f4 .. ff 00 01 02 03: the 02 at element 14.
    EXPECT_EQ(at(0x520), 14u);
    // The store: six bytes at the top of the space, ten at the bottom.
    EXPECT_EQ(at(0x300ff8), 0x00fff9f8u);
    EXPECT_EQ(at(0x300ffc), 0x00ff00ffu);
    EXPECT_EQ(at(0), 0x00ff00ffu);
    EXPECT_EQ(at(4), 0x00ff00ffu);
    EXPECT_EQ(at(8), 0x0b0a00ffu);
}

TEST_F(VecAccessTest, AStoreIntoAMissingPageWritesNothing)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + fpu_on_code + R"(
    mov dword [0x40000ff8], 0x11111111
    mov dword [0x40000ffc], 0x22222222
    pcmpeqd xmm0, xmm0
    movdqu [0x40000ff8], xmm0         ; its second half on the page not present
    hlt
)" + pf_recording_handler()));
    EXPECT_EQ(at(0x600), 0x40001000u);
    // The CPU checks both pages before it writes a byte.
    EXPECT_EQ(at(0x200ff8), 0x11111111u);
    EXPECT_EQ(at(0x200ffc), 0x22222222u);
}

} // namespace
