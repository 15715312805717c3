// REP STOS and REP MOVS on the real engine, where a repeat runs what it can
// straight on guest RAM: the bytes against a reference that repeats the
// element operation one by one, over page boundaries, with overlapping
// operands, backwards, up to the end of RAM, over translated code, and into
// a page that faults; and how much of a pass the straight run leaves to
// the translated loop.
#include "run-fixture.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/mmu-helper.h"

#include <cstring>
#include <vector>

namespace
{

class X86StringTest : public X86BootTest
{
  protected:
    std::vector<uint8_t> read_bytes(uint32_t addr, size_t n)
    {
        std::vector<uint8_t> v(n);
        EXPECT_TRUE(X86RunMachine::read_phys(addr, v.data(), n));
        return v;
    }
};

constexpr uint32_t SRC = 0x200000, DST = 0x300000, AREA = 0x6000;

struct Case {
    const char *what;
    const char *insn; // rep stosb/w/d or rep movsb/w/d
    unsigned size;
    bool movs;
    uint32_t src, dst, count;
    bool backwards;
    // What STOS stores: a word or dword of one byte repeated may be stored
    // as bytes, any other must not.
    uint32_t eax = 0xa1b2c3d4;
};

// The memory from DST - 0x100 onwards after the element operation repeated
// one by one on MEM (checked against the host CPU's own repeat below) (which holds SRC..SRC+AREA
// and DST-0x100..DST+AREA).
void reference(const Case &c, std::vector<uint8_t> &mem, uint32_t base, uint32_t eax)
{
    uint32_t si = c.src, di = c.dst;
    int step = c.backwards ? -int(c.size) : int(c.size);
    for (uint32_t i = 0; i < c.count; i++) {
        uint8_t element[4];
        if (c.movs) {
            memcpy(element, &mem[si - base], c.size);
            si += step;
        } else {
            memcpy(element, &eax, c.size);
        }
        memcpy(&mem[di - base], element, c.size);
        di += step;
    }
}

// The same repeat run by the host CPU on MEM (laid out as for reference).
void host_repeat(const Case &c, std::vector<uint8_t> &mem, uint32_t base, uint32_t eax)
{
    void *di = &mem[c.dst - base];
    const void *si = c.movs ? &mem[c.src - base] : nullptr;
    uint64_t n = c.count;
    // The direction flag is set and cleared inside one statement: compiled
    // code between the two would run with it set.
#define HOST_REPEAT(insn)                                                                          \
    if (c.backwards) {                                                                             \
        __asm__ volatile("std\n" insn "\ncld"                                                      \
                         : "+D"(di), "+S"(si), "+c"(n)                                             \
                         : "a"(eax)                                                                \
                         : "memory");                                                              \
    } else {                                                                                       \
        __asm__ volatile(insn : "+D"(di), "+S"(si), "+c"(n) : "a"(eax) : "memory");                \
    }
    switch (c.size * 2 + c.movs) {
    case 2:
        HOST_REPEAT("rep stosb");
        break;
    case 3:
        HOST_REPEAT("rep movsb");
        break;
    case 4:
        HOST_REPEAT("rep stosw");
        break;
    case 5:
        HOST_REPEAT("rep movsw");
        break;
    case 8:
        HOST_REPEAT("rep stosl");
        break;
    case 9:
        HOST_REPEAT("rep movsl");
        break;
    default:
        ADD_FAILURE() << "no host form for " << c.what;
    }
#undef HOST_REPEAT
}

TEST_F(X86StringTest, RepeatsAgreeWithTheElementOperationOneByOne)
{
    const Case cases[] = {
        {"STOSB over three pages, unaligned", "rep stosb", 1, false, 0, DST + 3, 9000, false},
        {"STOSW", "rep stosw", 2, false, 0, DST + 1, 3001, false},
        {"STOSD", "rep stosd", 4, false, 0, DST + 0xffe, 2050, false},
        {"MOVSB", "rep movsb", 1, true, SRC + 5, DST + 0x7f1, 8000, false},
        {"MOVSD", "rep movsd", 4, true, SRC + 2, DST, 3000, false},
        {"MOVSW, pages crossed at different offsets", "rep movsw", 2, true, SRC + 0xfff, DST + 3,
         4500, false},
        {"MOVSB one above its source", "rep movsb", 1, true, DST + 0x100, DST + 0x101, 5000, false},
        {"MOVSD two above its source", "rep movsd", 4, true, DST + 0x100, DST + 0x102, 1500, false},
        {"MOVSD below its source", "rep movsd", 4, true, DST + 0x40, DST + 0x3f, 1500, false},
        {"STOSD backwards", "std\n rep stosd\n cld", 4, false, 0, DST + 0x4000, 3000, true},
        {"MOVSB backwards", "std\n rep movsb\n cld", 1, true, SRC + 0x5000, DST + 0x4000, 9000,
         true},
        {"a count of one", "rep stosd", 4, false, 0, DST + 8, 1, false},
        {"STOSD of zero over three pages, unaligned", "rep stosd", 4, false, 0, DST + 0xffe, 2050,
         false, 0},
        {"STOSD of ones", "rep stosd", 4, false, 0, DST + 1, 3000, false, 0xffffffff},
        {"STOSD of one byte repeated", "rep stosd", 4, false, 0, DST + 0x7f3, 2000, false,
         0x5a5a5a5a},
        {"STOSD whose top byte differs", "rep stosd", 4, false, 0, DST + 2, 2000, false,
         0x015a5a5a},
        {"STOSD whose second byte differs", "rep stosd", 4, false, 0, DST + 3, 2000, false,
         0x5a5a015a},
        {"STOSD whose low byte differs", "rep stosd", 4, false, 0, DST, 2000, false, 0x5a5a5a01},
        {"STOSW of one byte repeated, EAX's top half another", "rep stosw", 2, false, 0, DST + 1,
         5000, false, 0x12345a5a},
        {"STOSW of zero, EAX's top half not", "rep stosw", 2, false, 0, DST + 0xfff, 4100, false,
         0xffff0000},
        {"STOSW whose bytes differ", "rep stosw", 2, false, 0, DST + 2, 5000, false, 0x5a5a015a},
        {"STOSB of EAX's low byte", "rep stosb", 1, false, 0, DST + 0x801, 9000, false, 0x5a5a5a01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_ports().clear();
        cpu_reset(cs);
        cs->halted = 0;
        // Patterned source, patterned destination area around DST.
        std::vector<uint8_t> src(AREA), dst(AREA + 0x100);
        for (size_t i = 0; i < src.size(); i++) {
            src[i] = uint8_t(i * 7 + 1);
        }
        for (size_t i = 0; i < dst.size(); i++) {
            dst[i] = uint8_t(i * 13 + 5);
        }
        write_phys(SRC, src);
        write_phys(DST - 0x100, dst);
        uint32_t eax = c.eax;
        char code[512];
        snprintf(code, sizeof(code),
                 "mov eax, 0x%x\n mov esi, 0x%x\n mov edi, 0x%x\n mov ecx, %u\n %s\n hlt\n", eax,
                 c.src, c.dst, c.count, c.insn);
        ASSERT_TRUE(boot(code));
        // The reference over one buffer holding both areas.
        uint32_t base = SRC;
        std::vector<uint8_t> mem(DST + AREA - base);
        memcpy(&mem[0], src.data(), src.size());
        memcpy(&mem[DST - 0x100 - base], dst.data(), dst.size());
        std::vector<uint8_t> host = mem;
        reference(c, mem, base, eax);
        host_repeat(c, host, base, eax);
        std::vector<uint8_t> want(mem.begin() + (DST - 0x100 - base), mem.end());
        EXPECT_EQ(std::vector<uint8_t>(host.begin() + (DST - 0x100 - base), host.end()), want)
            << "the host CPU's repeat";
        EXPECT_EQ(read_bytes(DST - 0x100, want.size()), want);
        int step = c.backwards ? -int(c.size) : int(c.size);
        EXPECT_EQ(env->regs[R_ECX], 0u);
        EXPECT_EQ(env->regs[R_EDI], c.dst + c.count * step);
        if (c.movs) {
            EXPECT_EQ(env->regs[R_ESI], c.src + c.count * step);
        }
    }
}

// A count of 0x30000 runs in three passes; RAM ends inside the run, the
// writes beyond it go nowhere.
TEST_F(X86StringTest, LongRepeatsAndTheEndOfRam)
{
    uint32_t start = RUN_RAM_SIZE - 0x2fff0;
    ASSERT_TRUE(boot("mov eax, 0x5a5a5a5a\n mov edi, " + std::to_string(start) +
                     "\n mov ecx, 0x30000\n rep stosb\n mov ebx, edi\n"
                     " mov edi, 0x400000\n mov ecx, 0x30001\n rep stosd\n hlt\n"));
    EXPECT_EQ(env->regs[R_ECX], 0u);
    EXPECT_EQ(env->regs[R_EBX], start + 0x30000);
    EXPECT_EQ(env->regs[R_EDI], 0x400000u + 4 * 0x30001);
    std::vector<uint8_t> tail = read_bytes(start, RUN_RAM_SIZE - start);
    EXPECT_EQ(std::vector<uint8_t>(tail.size(), 0x5a), tail);
    EXPECT_EQ(read_phys<uint32_t>(0x400000 + 4 * 0x30000), 0x5a5a5a5au);
    EXPECT_EQ(read_phys<uint32_t>(0x400000 + 4 * 0x30001), 0u);
}

// The straight run on RAM does every iteration of the pass the translated
// loop starts at the count but the pass's last one; the loop then runs that
// one and leaves the pass (or ends the instruction).  The loop leaves when
// the count after the next iteration has 0 in its low 16 bits and higher
// bits set, so a count of 0x30000 runs passes of 0xffff, 0x10000 and
// 0x10001 iterations.  A run that stopped at the pass's end as the low 16
// bits see it (0x30000 -> 0x20001) would leave the loop a whole pass of
// 65536 single accesses.
TEST_F(X86StringTest, TheStraightRunLeavesThePassItsLastIteration)
{
    ASSERT_TRUE(boot("hlt\n"));
    const struct {
        uint32_t count, left;
    } cases[] = {
        {1, 1},
        {2, 1},
        {0x1234, 1},
        {0xffff, 1},
        {0x10000, 1},
        {0x10001, 1},
        {0x10002, 0x10002},
        {0x10003, 0x10002},
        {0x1ffff, 0x10002},
        {0x20000, 0x10002},
        {0x20001, 0x10002},
        {0x20002, 0x20002},
        {0x30000, 0x20002},
        {0x40005, 0x40002},
    };
    int mmu_idx = x86_cpu_mmu_index(env);
    for (const auto &c : cases) {
        for (bool movs : {true, false}) {
            char what[32];
            snprintf(what, sizeof(what), "%s count 0x%x", movs ? "movsd" : "stosd", c.count);
            SCOPED_TRACE(what);
            env->df = 1;
            env->regs[R_ECX] = c.count;
            env->regs[R_ESI] = 0x200000;
            env->regs[R_EDI] = 0x600000;
            if (movs) {
                target_i386_helper_rep_movs_bulk(env, MO_32, R_DS, R_ES, mmu_idx);
            } else {
                target_i386_helper_rep_stos_bulk(env, MO_32, R_ES, mmu_idx);
            }
            uint32_t done = c.count - c.left;
            EXPECT_EQ(env->regs[R_ECX], c.left);
            EXPECT_EQ(env->regs[R_EDI], 0x600000 + 4 * done);
            EXPECT_EQ(env->regs[R_ESI], movs ? 0x200000 + 4 * done : 0x200000);
        }
    }
}

// Code run once, then overwritten by a repeat of COUNT bytes of INC EAX
// from its start: the new bytes run, and return COUNT.
std::string overwrite_translated_code(uint32_t count)
{
    return R"(
    xor eax, eax
    call f
    mov [0x600], eax
    mov al, 0x40            ; inc eax
    mov edi, f
    mov ecx, )" +
           std::to_string(count) +
           R"(
    rep stosb
    xor eax, eax
    call f
    mov [0x604], eax
    hlt
align 4096
f:  mov eax, 1
    ret
    times 0x100 - ($ - f) db 0xcc
    ret
)";
}

TEST_F(X86StringTest, RepeatsOverTranslatedCode)
{
    ASSERT_TRUE(boot(overwrite_translated_code(5)));
    EXPECT_EQ(read_phys<uint32_t>(0x600), 1u);
    EXPECT_EQ(read_phys<uint32_t>(0x604), 5u);
}

// A repeat long enough that the straight run stores over the whole
// translated function: only the pass's last element, past its end, goes
// through the translated loop's own store, so the straight run itself must
// see the page's code (a not-dirty write entry) and leave it to that loop.
TEST_F(X86StringTest, ALongRepeatOverTranslatedCodeRunsTheNewCode)
{
    ASSERT_TRUE(boot(overwrite_translated_code(0x100)));
    EXPECT_EQ(read_phys<uint32_t>(0x600), 1u);
    EXPECT_EQ(read_phys<uint32_t>(0x604), 0x100u);
}

// A repeat that runs into a page that is not present faults at the first
// element there, with the count and indexes of the elements done.
TEST_F(X86StringTest, AFaultInsideARepeatLeavesTheDoneElements)
{
    ASSERT_TRUE(boot(paging_one_page_at_1g() + R"(
    mov esi, 0x1000
    mov edi, 0x40000ff0
    mov ecx, 100
    rep movsd
    hlt
)" + pf_recording_handler()));
    EXPECT_EQ(read_phys<uint32_t>(0x600), 0x40001000u);
    EXPECT_EQ(read_phys<uint32_t>(0x604), 96u);
    EXPECT_EQ(read_phys<uint32_t>(0x608), 0x40001000u);
    EXPECT_EQ(read_phys<uint32_t>(0x60c), 0x1010u);
}

} // namespace
