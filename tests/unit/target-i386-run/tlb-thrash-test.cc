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

// The stream's input and what the host computes from it.
struct Expected {
    std::vector<uint8_t> in = std::vector<uint8_t>(IN_BYTES);
    std::vector<uint8_t> out = std::vector<uint8_t>(2 * IN_BYTES);
    uint32_t sum = 0;
    Expected()
    {
        uint32_t x = 2463534242u;
        for (uint8_t &b : in) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x >> 24);
        }
        uint32_t hot[256] = {};
        for (uint32_t i = 0; i < IN_BYTES; i++) {
            hot[in[i]] += in[i] + i;
            out[2 * i] = in[i];
            out[2 * i + 1] = uint8_t(hot[in[i]]);
        }
        for (uint32_t h : hot) {
            sum += h;
        }
    }
};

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
    void start(bool reference, const Expected &e)
    {
        reset(reference, 0x700, 0x20);
        write_phys(IN, e.in);
        write_phys(HOT, std::vector<uint8_t>(1024, 0));
        write_phys(OUT, std::vector<uint8_t>(2 * IN_BYTES, 0));
    }
    void check(const Expected &e, size_t least_table = 1024)
    {
        EXPECT_EQ(e.sum, read_phys<uint32_t>(0x700));
        std::vector<uint8_t> got(2 * IN_BYTES);
        ASSERT_TRUE(X86RunMachine::read_phys(OUT, got.data(), got.size()));
        EXPECT_TRUE(got == e.out) << "the output stream";
        // No guest flush in the loop: the 1536 pages streamed through the
        // 256 entries of a new vCPU grow them, four times over when nothing
        // else fills entries on the way.
        EXPECT_GE(largest_table(), least_table);
    }
};

TEST_F(X86TlbThrash, AStreamThroughHotStateGrowsTheTableAndComputesWhatTheHostDoes)
{
    const Expected e;
    for (bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference shape" : "faster shape");
        start(reference, e);
        ASSERT_TRUE(boot(stream));
        check(e);
    }
}

// The same with NMIs arriving all along the stream: each is taken between
// blocks or at a block's exit check, where a queued flush also runs.  One
// shape per row: the NMI sender starts the machine once.
class X86TlbThrashNmi : public X86TlbThrash
{
  protected:
    void run(bool reference)
    {
        const Expected e;
        start(reference, e);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + R"(
main:
    SETGATE 2, nmi_handler
    mov dword [0x704], 1
    ; the stream takes some 25 ms: on a loaded host the sender may not have
    ; run by then, so the first NMI is waited for
.first:
    cmp dword [0x708], 0
    je .first
)" + stream + R"(
    jmp $ - 1
nmi_handler:
    inc dword [0x708]
    iretd
)");
        bool halted;
        int sent = run_sending_nmis(0x704, &halted);
        ASSERT_TRUE(halted);
        EXPECT_GT(read_phys<uint32_t>(0x708), 0u) << sent << " sent";
        // The handlers' own entries (stack, counter) land wherever the NMIs
        // do, which moves the second doubling near the stream's end: on a
        // loaded host about one run in fourteen ended at 512 entries.  The
        // first doubling still shows the thrash was seen.
        check(e, 512);
    }
};

TEST_F(X86TlbThrashNmi, NmisDuringTheStreamChangeNothingInTheReferenceShape)
{
    run(true);
}

TEST_F(X86TlbThrashNmi, NmisDuringTheStreamChangeNothingInTheFasterShape)
{
    run(false);
}

} // namespace
