// INS and OUTS on the real engine against a port that takes runs of
// accesses: every encoding (byte, word, dword; no prefix, REP and REPNE;
// 16- and 32-bit addresses; both directions) runs once with the port's run
// handlers and once with single accesses only, and the two must agree on
// every register, the flags, the memory and the values the port saw.  Faults
// in the middle of a repeat, a device whose data runs end inside a repeat
// and a vCPU asked to leave in the middle of one must agree as well, and a
// run must never go on past either.
#include "run-fixture.h"

#include "accel/tcg/cpu-neg.h"
#include "system/ioport.h"

#include <cstring>
#include <vector>

namespace
{

constexpr uint16_t kPort = 0x300;

// A port that answers reads from a counter and logs writes; runs of
// accesses go through its run handlers while BULK is on.  RUN_LEN elements
// make one data run (0: endless); after KICK_AT elements moved in runs the
// vCPU is asked to leave translated code.
struct RunPort {
    bool bulk = true;
    uint32_t run_len = 0;
    uint32_t kick_at = 0;
    uint32_t counter = 0;
    uint32_t in_run = 0;
    uint32_t moved_in_runs = 0;
    unsigned bulk_calls = 0;
    // A run that follows an ended run or a kick without a single access in
    // between: the batch went on when it had to stop.
    bool must_stop = false;
    unsigned overruns = 0;
    std::vector<std::pair<unsigned, uint32_t>> written;

    uint32_t next_value()
    {
        uint32_t v = counter++ * 0x9e3779b1u + 0x01234567u;
        return v;
    }
    void element_done(bool *ended)
    {
        if (run_len && ++in_run == run_len) {
            in_run = 0;
            if (ended) {
                *ended = true;
            }
        }
    }
};

RunPort &port()
{
    static RunPort p;
    return p;
}

uint32_t mask(unsigned size)
{
    return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
}

template <unsigned Size> uint32_t single_read(void *, uint32_t)
{
    RunPort &p = port();
    p.must_stop = false;
    uint32_t v = p.next_value() & mask(Size);
    p.element_done(nullptr);
    return v;
}

template <unsigned Size> void single_write(void *, uint32_t, uint32_t data)
{
    RunPort &p = port();
    p.must_stop = false;
    p.written.push_back({Size, data & mask(Size)});
    p.element_done(nullptr);
}

// The run handlers' common part: K elements at most, stopping at the end
// of a data run, then the kick when it is due.
template <typename Element> uint32_t run(uint32_t count, bool *ended, Element element)
{
    RunPort &p = port();
    if (!p.bulk) {
        return 0;
    }
    p.bulk_calls++;
    if (p.must_stop) {
        p.overruns++;
    }
    uint32_t i = 0;
    while (i < count && !*ended) {
        element(i++);
        p.element_done(ended);
    }
    p.moved_in_runs += i;
    p.must_stop = *ended;
    if (p.kick_at && p.moved_in_runs >= p.kick_at) {
        p.kick_at = 0;
        p.must_stop = true;
        cpu_exit(ZTAILQ_FIRST(&cpus_queue));
    }
    return i;
}

template <unsigned Size>
uint32_t bulk_read(void *, uint32_t, uint8_t *buf, uint32_t count, bool *ended)
{
    return run(count, ended, [buf](uint32_t i) {
        uint32_t v = port().next_value();
        memcpy(buf + i * Size, &v, Size);
    });
}

template <unsigned Size>
uint32_t bulk_write(void *, uint32_t, const uint8_t *buf, uint32_t count, bool *ended)
{
    return run(count, ended, [buf](uint32_t i) {
        uint32_t v = 0;
        memcpy(&v, buf + i * Size, Size);
        port().written.push_back({Size, v});
    });
}

const MemoryRegionPortio kPortTable[] = {
    {0, 1, 1, single_read<1>, single_write<1>, bulk_read<1>, bulk_write<1>},
    {0, 1, 2, single_read<2>, single_write<2>, bulk_read<2>, bulk_write<2>},
    {0, 1, 4, single_read<4>, single_write<4>, bulk_read<4>, bulk_write<4>},
    PORTIO_END_OF_LIST(),
};

// Guest memory the cases use: BUF32 for 32-bit addresses, BUF16 (below
// 64 KiB) for 16-bit ones; each case's area spans AREA bytes around it.
constexpr uint32_t BUF32 = 0x300000, BUF16 = 0xa000, AREA = 0x4000;

struct Outcome {
    uint32_t regs[8];
    uint32_t eflags, eip;
    std::vector<uint8_t> mem;
    std::vector<std::pair<unsigned, uint32_t>> written;
    uint32_t reads;
    std::vector<uint32_t> stub_vectors;
    uint32_t fault_record[4];
};

class X86PortStringTest : public X86BootTest
{
  protected:
    void SetUp() override
    {
        X86BootTest::SetUp();
        static bool once;
        if (!once) {
            once = true;
            static PortioList list;
            portio_list_init(&list, nullptr, kPortTable, nullptr, "run-string-port");
            portio_list_add(&list, get_system_io(), kPort);
        }
    }

    // Runs MAIN with the port's run handlers on or off; the memory from
    // BASE - 0x100 over AREA + 0x200 bytes after it.
    Outcome run_once(const std::string &main, bool bulk, uint32_t base, const RunPort &setup)
    {
        Outcome o{};
        run_ports().clear();
        cpu_reset(cs);
        cs->halted = 0;
        port() = setup;
        port().bulk = bulk;
        std::vector<uint8_t> pattern(AREA + 0x200);
        for (size_t i = 0; i < pattern.size(); i++) {
            pattern[i] = uint8_t(i * 13 + 5);
        }
        write_phys(base - 0x100, pattern);
        write_phys(0x600, std::vector<uint8_t>(16, 0));
        EXPECT_TRUE(boot(main));
        memcpy(o.regs, env->regs, sizeof(o.regs));
        o.eflags = eflags();
        o.eip = env->eip;
        o.mem.resize(pattern.size());
        EXPECT_TRUE(X86RunMachine::read_phys(base - 0x100, o.mem.data(), o.mem.size()));
        o.written = port().written;
        o.reads = port().counter;
        o.stub_vectors = stub_vectors();
        EXPECT_TRUE(X86RunMachine::read_phys(0x600, o.fault_record, sizeof(o.fault_record)));
        EXPECT_EQ(port().overruns, 0u) << "a run went on after the device's run ended";
        return o;
    }

    // Both ways; they must agree in everything.  Returns the run calls of
    // the bulk way.
    unsigned compare(const std::string &main, uint32_t base, const RunPort &setup = {})
    {
        Outcome single = run_once(main, false, base, setup);
        EXPECT_EQ(port().bulk_calls, 0u);
        Outcome bulk = run_once(main, true, base, setup);
        unsigned calls = port().bulk_calls;
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(bulk.regs[r], single.regs[r]) << "register " << r;
        }
        EXPECT_EQ(bulk.eflags, single.eflags);
        EXPECT_EQ(bulk.eip, single.eip);
        EXPECT_EQ(bulk.mem, single.mem);
        EXPECT_EQ(bulk.written, single.written);
        EXPECT_EQ(bulk.reads, single.reads);
        EXPECT_EQ(bulk.stub_vectors, single.stub_vectors);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(bulk.fault_record[i], single.fault_record[i]) << "fault record " << i;
        }
        last = single;
        return calls;
    }

    Outcome last;
};

// Every encoding, with index and count registers whose upper halves must
// survive 16-bit addressing.
TEST_F(X86PortStringTest, EveryEncodingAgreesWithSingleAccesses)
{
    const char *sizes[] = {"b", "w", "d"};
    const char *reps[] = {"", "rep ", "repne "};
    int checked = 0;
    for (int ins = 0; ins < 2; ins++) {
        for (int sz = 0; sz < 3; sz++) {
            for (int rp = 0; rp < 3; rp++) {
                for (int a16 = 0; a16 < 2; a16++) {
                    for (int back = 0; back < 2; back++) {
                        unsigned size = 1u << sz;
                        uint32_t base = a16 ? BUF16 : BUF32;
                        // Unaligned, over page boundaries, forwards from the
                        // start of the area or backwards from its end.
                        uint32_t start = back ? base + AREA - 0x10 + 3 : base + 3;
                        uint32_t count = (AREA - 0x20) / size - 7;
                        uint32_t hi = a16 ? 0x12340000u : 0;
                        uint32_t ecx = (a16 ? 0xabcd0000u : 0) | count;
                        std::string insn = std::string(a16 ? "a16 " : "") + reps[rp] +
                                           (ins ? "ins" : "outs") + sizes[sz];
                        SCOPED_TRACE(insn + (back ? " backwards" : " forwards"));
                        char code[512];
                        snprintf(code, sizeof(code),
                                 "mov edx, 0x%x\n mov esi, 0x%x\n mov edi, 0x%x\n"
                                 " mov ecx, 0x%x\n %s\n %s\n cld\n hlt\n",
                                 kPort, hi | start, hi | start, ecx,
                                 back ? "std" : "cld", insn.c_str());
                        unsigned calls = compare(code, base);
                        // The single way's own expectations.
                        uint32_t n = rp ? count : 1;
                        int step = back ? -int(size) : int(size);
                        uint32_t idx = ins ? R_EDI : R_ESI;
                        uint32_t want = a16 ? (hi | uint16_t(start + n * step))
                                            : uint32_t(start + n * step);
                        EXPECT_EQ(last.regs[idx], want);
                        EXPECT_EQ(last.regs[R_ECX], rp ? ecx & ~0xffffu : ecx);
                        EXPECT_EQ(ins ? last.reads : last.written.size(), n);
                        // Runs are taken where they can be: forwards with
                        // 32-bit addresses under a repeat.
                        if (rp && !a16 && !back) {
                            EXPECT_GT(calls, 0u);
                        } else {
                            EXPECT_EQ(calls, 0u);
                        }
                        checked++;
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 72);
}

// A repeat into (INS) or out of (OUTS) a page that is not present faults
// at the first element there: the count and index registers say how many
// were done, the port saw exactly those, and the same either way.
TEST_F(X86PortStringTest, AFaultInsideARepeatLeavesTheDoneElements)
{
    for (int ins = 0; ins < 2; ins++) {
        for (unsigned size : {1u, 2u, 4u}) {
            for (int back = 0; back < 2; back++) {
                const char *suffix = size == 1 ? "b" : size == 2 ? "w" : "d";
                std::string insn = std::string("rep ") + (ins ? "ins" : "outs") + suffix;
                SCOPED_TRACE(insn + (back ? " backwards" : " forwards"));
                // 0x40000000 is mapped on 0x200000, the pages around it not.
                uint32_t start = back ? 0x40000000u + 6 * size : 0x40001000u - 10 * size;
                uint32_t done = back ? 7 : 10;
                std::string code = paging_one_page_at_1g() + "    mov edx, " +
                                   std::to_string(kPort) + "\n    mov esi, " +
                                   std::to_string(start) + "\n    mov edi, " +
                                   std::to_string(start) + "\n    mov ecx, 1000\n" +
                                   (back ? "    std\n" : "    cld\n") + "    " + insn + "\n    hlt\n" +
                                   pf_recording_handler();
                compare(code, 0x200000);
                int step = back ? -int(size) : int(size);
                uint32_t at = start + done * step;
                EXPECT_EQ(last.fault_record[1], 1000 - done);
                EXPECT_EQ(last.fault_record[ins ? 2 : 3], at);
                EXPECT_EQ(last.fault_record[0], back ? 0x3fffffffu - (size - 1) : 0x40001000u);
                EXPECT_EQ(ins ? last.reads : last.written.size(), done);
            }
        }
    }
}

// Data runs of the device that end inside a repeat, and a kick of the vCPU
// in the middle of one: the repeat goes on one element at a time, with the
// same result, and no run follows the end or the kick.
TEST_F(X86PortStringTest, RunsStopAtTheDevicesRunEndAndAtAKick)
{
    struct Case {
        const char *what;
        const char *insn;
        uint32_t run_len, kick_at;
        uint32_t count = 3000;
    };
    const Case cases[] = {
        {"INSD, runs of 100", "rep insd", 100, 0},
        {"OUTSW, runs of 512", "rep outsw", 512, 0},
        {"INSW, runs of one page", "rep insw", 2048, 0},
        {"INSD, kicked after the first page", "rep insd", 0, 1024},
        {"OUTSD, kicked after the first page", "rep outsd", 0, 1024},
        {"INSB over two passes", "rep insb", 0, 0, 0x10010},
        {"OUTSB over two passes, runs of 0x8000", "rep outsb", 0x8000, 0, 0x10010},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunPort setup;
        setup.run_len = c.run_len;
        setup.kick_at = c.kick_at;
        char code[256];
        snprintf(code, sizeof(code),
                 "mov edx, 0x%x\n mov esi, 0x%x\n mov edi, 0x%x\n mov ecx, %u\n %s\n hlt\n",
                 kPort, BUF32, BUF32, c.count, c.insn);
        unsigned calls = compare(code, BUF32, setup);
        EXPECT_GT(calls, 0u);
        EXPECT_EQ(last.regs[R_ECX], 0u);
        EXPECT_EQ(c.insn[4] == 'i' ? last.reads : last.written.size(), c.count);
    }
}

// A repeat of several passes moves all of each pass in runs but its last
// element, which the translated loop moves before it leaves the pass: 0x30000
// elements run in passes of 0xffff, 0x10000 and 0x10001, and a count of
// 0x10001 is a single pass.
TEST_F(X86PortStringTest, ALongRepeatLeavesOneElementAPassToTheLoop)
{
    const struct {
        const char *insn;
        uint32_t count, passes;
    } cases[] = {
        {"rep insb", 0x10001, 1}, {"rep outsb", 0x10001, 1}, {"rep insb", 0x10002, 2},
        {"rep insb", 0x30000, 3}, {"rep outsb", 0x30000, 3}, {"rep outsw", 0x20005, 3},
    };
    for (const auto &c : cases) {
        char code[256];
        snprintf(code, sizeof(code),
                 "mov edx, 0x%x\n mov esi, 0x%x\n mov edi, 0x%x\n mov ecx, 0x%x\n %s\n hlt\n",
                 kPort, BUF32, BUF32, c.count, c.insn);
        SCOPED_TRACE(code);
        compare(code, BUF32);
        EXPECT_EQ(last.regs[R_ECX], 0u);
        EXPECT_EQ(port().moved_in_runs, c.count - (c.passes - 1));
    }
}

} // namespace
