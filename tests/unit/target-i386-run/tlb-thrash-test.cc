// A guest that streams megabytes through a small TLB with paging off, as
// the kernel's own decompressor does at boot: its table grows by the
// flushes its conflict misses ask for, between blocks, and every result is
// the host's, in both code shapes.
#include "run-fixture.h"

#include "accel/tcg/cputlb-internal.h"
#include "exec/cputlb.h"

#include <string>
#include <vector>

namespace
{

constexpr uint32_t IN = 0x1000000;  // the input stream
constexpr uint32_t OUT = 0x2000000; // the output stream, two bytes per input byte
constexpr uint32_t HOT = 0x300000;  // 256 words of state, read and written per byte
constexpr uint32_t IN_BYTES = 2 * 1024 * 1024;

// Per input byte X: hot[X] += X + i, then the two output bytes are X and the
// low byte of the new hot[X]; the loop keeps i in ECX.  At the end the sum
// of the hot words goes to 0x700.
const char *stream = R"(
    xor ecx, ecx
.next:
    movzx eax, byte [0x1000000 + ecx]
    lea edx, [eax + ecx]
    add edx, [0x300000 + eax * 4]
    mov [0x300000 + eax * 4], edx
    mov [0x2000000 + ecx * 2], al
    mov [0x2000000 + ecx * 2 + 1], dl
    inc ecx
    cmp ecx, 0x200000
    jb .next
    xor eax, eax
    xor ecx, ecx
.sum:
    add eax, [0x300000 + ecx * 4]
    inc ecx
    cmp ecx, 256
    jb .sum
    mov [0x700], eax
    hlt
)";

class X86TlbThrash : public X86ShapeBootTest
{
  protected:
    size_t largest_table()
    {
        size_t n = 0;
        for (int i = 0; i < NB_MMU_MODES; i++) {
            n = std::max(n, tlb_n_entries(tlb_fast_desc(cpu_tlb(cs), i)));
        }
        return n;
    }
};

TEST_F(X86TlbThrash, AStreamThroughHotStateGrowsTheTableAndComputesWhatTheHostDoes)
{
    std::vector<uint8_t> in(IN_BYTES);
    uint32_t x = 2463534242u;
    for (uint8_t &b : in) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x >> 24);
    }
    uint32_t hot[256] = {};
    std::vector<uint8_t> out(2 * IN_BYTES);
    for (uint32_t i = 0; i < IN_BYTES; i++) {
        hot[in[i]] += in[i] + i;
        out[2 * i] = in[i];
        out[2 * i + 1] = uint8_t(hot[in[i]]);
    }
    uint32_t sum = 0;
    for (uint32_t h : hot) {
        sum += h;
    }
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        reset(reference, 0x700, 4);
        write_phys(IN, in);
        write_phys(HOT, std::vector<uint8_t>(1024, 0));
        write_phys(OUT, std::vector<uint8_t>(2 * IN_BYTES, 0));
        ASSERT_TRUE(boot(stream));
        EXPECT_EQ(sum, read_phys<uint32_t>(0x700));
        std::vector<uint8_t> got(2 * IN_BYTES);
        ASSERT_TRUE(X86RunMachine::read_phys(OUT, got.data(), got.size()));
        EXPECT_TRUE(got == out) << "the output stream";
        // No guest flush in the loop: the 1536 pages streamed through the
        // 256 entries of a new vCPU grow them, four times over.
        EXPECT_GE(largest_table(), size_t(1024));
    }
}

} // namespace
