// A self loop's loads off one base share one TLB check in the faster shape:
// its first load checks that the whole range lies on one readable page and
// the others only test what that check left.  These rows run one loop whose
// loads are every integer load form (bytes, words and dwords, zero- and
// sign-extended, into the low and high byte and the word of a register,
// misaligned ones), with the range on one page, across a page end and
// across 4 GiB, over a missing page, a read watchpoint, MMIO and a store
// into the code's own page, and compare the faster shape with the reference
// shape and with the same arithmetic on the host.  The stores' rows do the
// same for a group of stores (every store form: moves of registers and
// immediates, pushes, a call's return address, string stores and
// read-modify-writes), in a self loop and in a block that calls out, with
// a fault and a write watchpoint on each store, stores on MMIO, into the
// code's own page and into a page the dirty log made clean again.
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "exec/cputlb.h"
#include "nmi-loop.h"
#include "run-fixture.h"
#include "system/ram_addr.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace
{

// One load of the loop: its instruction (EBP the base), the bytes it reads
// at EBP + DISP, and how its value goes into ESI (the register the
// instruction wrote, after it).
struct GroupLoad {
    const char *insn;
    int disp;
    int size;
    bool sign;
    // The value is the byte in BH (bits 8-15 of EBX), the low byte or word
    // of EBX (0 for EAX, the whole register).
    int ebx_part;
};

// In program order, ascending addresses, so that where the range meets a
// missing page each load in turn is the first to touch it.
constexpr GroupLoad group_loads[] = {
    {"movzx eax, byte [ebp - 0x20]", -0x20, 1, false, 0},
    {"movsx eax, byte [ebp - 0x1f]", -0x1f, 1, true, 0},
    {"movzx eax, word [ebp - 0x1e]", -0x1e, 2, false, 0},
    {"movsx eax, word [ebp - 0x1b]", -0x1b, 2, true, 0},
    {"mov eax, [ebp - 0x19]", -0x19, 4, false, 0},
    {"mov bl, [ebp - 0x15]", -0x15, 1, false, 1},
    {"mov bh, [ebp - 0x14]", -0x14, 1, false, 2},
    {"mov bx, [ebp - 0x13]", -0x13, 2, false, 3},
    {"mov eax, [ebp - 0x11]", -0x11, 4, false, 0},
};
constexpr int group_lo = -0x20;
// The loads in program order: ascending addresses, or descending (where
// the group's first load is its highest, not its lowest).
std::vector<GroupLoad> loads_in_order(bool descending)
{
    std::vector<GroupLoad> v(std::begin(group_loads), std::end(group_loads));
    if (descending) {
        std::reverse(v.begin(), v.end());
    }
    return v;
}
constexpr int group_end = -0x0d;

// The loop: each load's value added into ESI and ESI multiplied by 9 (by
// LEA, which leaves the flags alone), so that a wrong value or order
// shows; PASSES passes, EBP becoming EDX after the pass with ECX at SWITCH
// (a CMOV: the loop stays one block without branches between its loads).
// After the third load, a load off EDI (another base, on another page, at
// a displacement within the group's) that no group of EBP's may take in;
// BETWEEN goes after the fifth load.
constexpr int PASSES = 10;
constexpr int SWITCH = 7;
constexpr uint32_t OTHER_BASE = 0x30100;
constexpr int other_disp = -0x18;
const char *const other_load = "    mov eax, [edi - 0x18]\n    add esi, eax\n"
                               "    lea esi, [esi + esi * 8]\n";

std::string loop_body(const std::string &between, bool descending)
{
    std::string s = "loop_head:\n";
    int i = 0;
    for (const GroupLoad &l : loads_in_order(descending)) {
        s += std::string("    ") + l.insn + "\n";
        s += l.ebx_part ? "    add esi, ebx\n" : "    add esi, eax\n";
        s += "    lea esi, [esi + esi * 8]\n";
        if (++i == 3) {
            s += other_load;
        }
        if (i == 5) {
            s += between;
        }
    }
    return s + R"(
    cmp ecx, )" +
           std::to_string(SWITCH) + R"(
    cmove ebp, edx
    dec ecx
    jnz loop_head
)";
}

// The program: the loop from EBP = FIRST, then SECOND, EDI = OTHER; ESI and EBX at
// 0x700 and 0x704.  pf_handler records CR2, the faulting EIP, ECX and ESI
// at 0x710..0x71c.
std::string group_program(const std::string &first, const std::string &second,
                          const std::string &setup = "", const std::string &between = "",
                          const std::string &tail = "", bool descending = false,
                          const std::string &other = std::to_string(OTHER_BASE))
{
    return setup + R"(
    mov edi, )" +
           other +
           R"(
    mov ebp, )" +
           first +
           R"(
    mov edx, )" +
           second +
           R"(
    mov ecx, )" +
           std::to_string(PASSES) +
           R"(
    xor esi, esi
    xor ebx, ebx
    jmp loop_head
    align 64
)" + loop_body(between, descending) +
           R"(
    mov [0x700], esi
    mov [0x704], ebx
    hlt
pf_handler:
    mov eax, cr2
    mov [0x710], eax
    mov eax, [esp + 4]
    mov [0x714], eax
    mov [0x718], ecx
    mov [0x71c], esi
    hlt
)" + tail;
}

std::string group_program(uint32_t first, uint32_t second, const std::string &setup = "",
                          bool descending = false)
{
    return group_program(std::to_string(first), std::to_string(second), setup, "", "", descending);
}

// The loop's arithmetic on the host, reading guest byte A through BYTE.
template <typename Byte>
void host_loop(uint32_t first, uint32_t second, Byte byte, uint32_t out[2], bool descending = false)
{
    uint32_t esi = 0, ebx = 0, ebp = first;
    for (int ecx = PASSES; ecx > 0; ecx--) {
        int i = 0;
        for (const GroupLoad &l : loads_in_order(descending)) {
            if (i++ == 3) {
                uint32_t v = 0;
                for (int b = 3; b >= 0; b--) {
                    v = v << 8 | byte(OTHER_BASE + other_disp + b);
                }
                esi = (esi + v) * 9;
            }
            uint32_t v = 0;
            for (int b = l.size - 1; b >= 0; b--) {
                v = v << 8 | byte(ebp + l.disp + b);
            }
            if (l.sign) {
                v = l.size == 1 ? (uint32_t)(int8_t)v : (uint32_t)(int16_t)v;
            }
            switch (l.ebx_part) {
            case 1:
                ebx = (ebx & ~0xffu) | v;
                break;
            case 2:
                ebx = (ebx & ~0xff00u) | v << 8;
                break;
            case 3:
                ebx = (ebx & ~0xffffu) | v;
                break;
            }
            esi += l.ebx_part ? ebx : v;
            esi *= 9;
        }
        if (ecx == SWITCH) {
            ebp = second;
        }
    }
    out[0] = esi;
    out[1] = ebx;
}

uint8_t pattern(uint32_t a)
{
    return (uint8_t)(a * 0x9d + 0x37 + (a >> 8));
}

// Reads at MMIO_BASE come from here: each read answers the next value of a
// counter mixed with its address and size, and is logged, so that the
// order and number of reads show as well as their values.
constexpr uint32_t MMIO_BASE = 0x08000000; // right after RAM
constexpr uint32_t MMIO_SIZE = 0x2000;

struct MmioLog {
    std::mutex lock;
    std::vector<uint64_t> reads;
    // Each write's address, size and value.
    std::vector<std::array<uint64_t, 3>> writes;
    uint32_t counter = 0;
};
MmioLog &mmio_log()
{
    static MmioLog log;
    return log;
}

const MemoryRegionOps group_mmio_ops = {
    .read = [](void *, hwaddr addr, unsigned size) -> uint64_t {
        MmioLog &m = mmio_log();
        std::lock_guard<std::mutex> g(m.lock);
        m.reads.push_back(addr << 8 | size);
        uint32_t v = ++m.counter * 0x01010101u ^ (uint32_t)addr;
        return size == 4 ? v : v & ((1u << 8 * size) - 1);
    },
    .write =
        [](void *, hwaddr addr, uint64_t value, unsigned size) {
            MmioLog &m = mmio_log();
            std::lock_guard<std::mutex> g(m.lock);
            m.writes.push_back({addr, size, value});
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

class X86ProbeGroup : public X86ShapeBootTest
{
  protected:
    void SetUp() override
    {
        X86ShapeBootTest::SetUp();
        fill_pattern(OTHER_BASE - 0x100, OTHER_BASE - 0x100, 0x200);
    }
    // Both shapes' outcome of PROGRAM, the faster one checked to have
    // planned load groups.
    std::pair<ShapeOutcome, ShapeOutcome> both(const std::string &program,
                                               const std::function<void()> &before = {})
    {
        if (before) {
            before();
        }
        ShapeOutcome ref = run_shape(true, program, 0x700, 8);
        if (before) {
            before();
        }
        uint64_t groups = tcg_probe_groups;
        ShapeOutcome fast = run_shape(false, program, 0x700, 8);
        EXPECT_LT(groups, tcg_probe_groups) << "the faster shape planned no load group";
        return {ref, fast};
    }
    static void expect_same(const ShapeOutcome &ref, const ShapeOutcome &fast,
                            const std::string &what)
    {
        EXPECT_EQ(ref.results, fast.results) << what;
        EXPECT_EQ(ref.eip, fast.eip) << what;
        EXPECT_EQ(ref.vectors, fast.vectors) << what;
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(ref.regs[r], fast.regs[r]) << what << ", register " << r;
        }
    }
    void fill_pattern(uint32_t phys, uint32_t guest, uint32_t len)
    {
        std::vector<uint8_t> bytes(len);
        for (uint32_t i = 0; i < len; i++) {
            bytes[i] = pattern(guest + i);
        }
        write_phys(phys, bytes);
    }
    // Runs the vCPU until a watchpoint stops it (true) or it halts, or
    // about two seconds pass.
    bool run_until_watch_stop()
    {
        start_or_resume();
        bool hit = false;
        for (int i = 0; i < 2000 && !hit && !zatomic_read(&cs->halted); i++) {
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
            hit = __atomic_load_n(&cs->watchpoint_hit, __ATOMIC_ACQUIRE) != nullptr;
        }
        pause_all_vcpus();
        return hit;
    }
    // Starts the vCPU on the program loaded, or resumes the one paused.
    void start_or_resume()
    {
        if (!running) {
            vm_start();
            running = true;
        } else {
            resume_all_vcpus();
        }
    }
    // Starts PROGRAM afresh in one shape and lets it run (0x700-0x7ff zero).
    void start_shape(bool reference, const std::string &program)
    {
        reset(reference, 0x700, 0x100);
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + program);
        start_or_resume();
    }
    // Lets the vCPU run until PRED holds or about MS milliseconds pass.
    bool run_until(const std::function<bool()> &pred, int ms)
    {
        for (int i = 0; i < ms; i++) {
            if (pred()) {
                return true;
            }
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
        }
        return pred();
    }
    // With the program started, makes PAGE clean in the display's dirty
    // log ROUNDS times, each time once it is dirty again, then sets the
    // word at 0x7f0 and waits for the program to halt.
    void clean_rounds_until_told(uint32_t page, int rounds, const char *name)
    {
        auto dirty = [&] { return physical_memory_get_dirty_flag(page, DIRTY_MEMORY_VGA); };
        EXPECT_TRUE(run_until(dirty, 1000)) << name;
        int done = 0;
        while (done < rounds) {
            physical_memory_test_and_clear_dirty(page, TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA, nullptr);
            if (!run_until(dirty, 1000)) {
                break;
            }
            done++;
        }
        EXPECT_EQ(rounds, done) << name << ": rounds after which the page was dirty again";
        uint32_t one = 1;
        write_phys(0x7f0, &one, 4);
        EXPECT_TRUE(run_until([&] { return zatomic_read(&cs->halted) != 0; }, 2000)) << name;
        pause_all_vcpus();
    }
    static void add_mmio_once()
    {
        map_test_device_once(&group_mmio_ops, "group-mmio", MMIO_BASE, MMIO_SIZE);
    }
};

// Where the range's lowest byte goes, relative to a page end: every count of
// its bytes on the page before (all of them, each split, none).
std::vector<int> lows_around(uint32_t page_end)
{
    std::vector<int> v;
    for (int k = 0; k <= group_end - group_lo + 1; k++) {
        v.push_back((int)(page_end - k));
    }
    return v;
}

TEST_F(X86ProbeGroup, LoadsOnAPageAcrossItsEndAndAcrossFourGibMatchTheHost)
{
    constexpr uint32_t page_end = 0x31000;
    fill_pattern(page_end - 0x200, page_end - 0x200, 0x400);
    std::vector<uint32_t> seconds;
    for (int low : lows_around(page_end)) {
        seconds.push_back((uint32_t)(low - group_lo));
    }
    // The range's lowest bytes at the top of the address space, the others
    // at address 0 (the flash is RAM there, as is the bottom).
    for (uint32_t a = 0xfffffff0; a != 0x10; a++) {
        uint8_t b = pattern(a);
        write_phys(a, &b, 1);
    }
    seconds.push_back(0xfffffff8u - group_lo);
    for (bool descending : {false, true}) {
        for (uint32_t second : seconds) {
            uint32_t first = page_end - 0x100;
            auto [ref, fast] = both(group_program(first, second, "", descending));
            std::string what =
                "EBP " + std::to_string(second) + (descending ? ", descending" : ", ascending");
            expect_same(ref, fast, what);
            uint32_t host[2];
            host_loop(
                first, second, [this](uint32_t a) { return read_phys<uint8_t>(a); }, host,
                descending);
            EXPECT_EQ(host[0], fast.results[0]) << what;
            EXPECT_EQ(host[1], fast.results[1]) << what;
        }
    }
}

// The range's first load in program order that touches the page at
// PAGE_END, with EBP at BP; -1 when none does.
const GroupLoad *first_on_next_page(uint32_t bp, uint32_t page_end, bool descending)
{
    static const std::vector<GroupLoad> orders[2] = {loads_in_order(false), loads_in_order(true)};
    for (const GroupLoad &l : orders[descending]) {
        if (bp + l.disp + l.size > page_end) {
            return &l;
        }
    }
    return nullptr;
}

// With the page after the range's missing, each load in turn the first to
// touch it (in ascending order; in descending order the highest always is):
// the fault comes at that load, on the pass after EBP moved there, with the
// registers its instruction found, as in the reference shape.
TEST_F(X86ProbeGroup, AFaultOnEachLoadOfTheGroupIsThatLoadsOwn)
{
    constexpr uint32_t page_end = 0x40001000;
    fill_pattern(0x200000, 0x40000000, 0x1000);
    for (bool descending : {false, true}) {
        std::set<int> faulted;
        for (int low : lows_around(page_end)) {
            uint32_t second = (uint32_t)(low - group_lo);
            auto [ref, fast] =
                both(group_program(0x40000800, second, paging_one_page_at_1g(), descending));
            std::string what =
                "EBP " + std::to_string(second) + (descending ? ", descending" : ", ascending");
            expect_same(ref, fast, what);
            const GroupLoad *first = first_on_next_page(second, page_end, descending);
            if (!first) {
                EXPECT_EQ(0u, fast.results[5]) << what << ": no fault";
                continue;
            }
            faulted.insert(first->disp);
            EXPECT_NE(0u, fast.results[5]) << what << ": a fault at " << first->insn;
            EXPECT_EQ((uint32_t)SWITCH - 1, fast.results[6])
                << what << ": on the pass after the move";
            uint32_t start = (uint32_t)(second + first->disp);
            EXPECT_EQ(start < page_end ? page_end : start, fast.results[4]) << what;
        }
        EXPECT_EQ(descending ? 1 : std::size(group_loads), faulted.size())
            << "each load was once the first to fault";
    }
}

// A helper call between the loads (a rotation's flags) ends the group: the
// loads after it have a group of their own, or none, and the results are
// the reference shape's.
TEST_F(X86ProbeGroup, AHelperCallBetweenTheLoadsEndsTheGroup)
{
    constexpr uint32_t page_end = 0x33000;
    fill_pattern(page_end - 0x100, page_end - 0x100, 0x200);
    for (int low : {(int)page_end - 0x40, (int)page_end - 0x10}) {
        uint32_t second = (uint32_t)(low - group_lo);
        auto [ref, fast] = both(group_program(std::to_string(page_end - 0x80),
                                              std::to_string(second), "", "    rol esi, 3\n"));
        expect_same(ref, fast, "EBP " + std::to_string(second));
    }
}

// A debugger's read watchpoint on each load's bytes in turn: the stop
// comes at that load with the registers of that point, as in the
// reference shape, and the loop ends with the same results after it.
TEST_F(X86ProbeGroup, AReadWatchpointOnEachLoadStopsAtThatLoad)
{
    constexpr uint32_t bp = 0x32080;
    fill_pattern(bp - 0x80, bp - 0x80, 0x100);
    const std::vector<uint8_t> code =
        nasm_assemble(boot_prologue() + "main:\n" + group_program(bp - 0x40, bp));
    for (const GroupLoad &l : group_loads) {
        uint32_t watched = bp + l.disp;
        struct Stop {
            uint32_t eip, regs[8], results[2];
            bool hit;
        } stops[2];
        for (int shape = 0; shape < 2; shape++) {
            uint64_t groups = tcg_probe_groups;
            reset(shape == 0, 0x700, 0x40);
            load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
            write_phys(RUN_BOOT_ORIGIN, code);
            cpu_watchpoint_insert(cs, watched, 1, BP_GDB | BP_MEM_READ, nullptr);
            Stop &st = stops[shape];
            st.hit = run_until_watch_stop();
            st.eip = env->eip;
            for (int r = 0; r < 8; r++) {
                st.regs[r] = env->regs[r];
            }
            cs->watchpoint_hit = nullptr;
            cpu_watchpoint_remove_all(cs, BP_GDB);
            EXPECT_TRUE(run_until_halt(2)) << l.insn;
            st.results[0] = read_phys<uint32_t>(0x700);
            st.results[1] = read_phys<uint32_t>(0x704);
            if (shape == 1) {
                EXPECT_LT(groups, tcg_probe_groups) << "the faster shape planned no load group";
            }
        }
        tcg_reference_shape = false;
        EXPECT_TRUE(stops[0].hit && stops[1].hit) << l.insn;
        EXPECT_EQ(stops[0].eip, stops[1].eip) << l.insn;
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(stops[0].regs[r], stops[1].regs[r]) << l.insn << ", register " << r;
        }
        uint32_t host[2];
        host_loop(
            bp - 0x40, bp, [this](uint32_t a) { return read_phys<uint8_t>(a); }, host);
        EXPECT_EQ(host[0], stops[1].results[0]) << l.insn;
        EXPECT_EQ(host[1], stops[1].results[1]) << l.insn;
        EXPECT_EQ(stops[0].results[0], stops[1].results[0]) << l.insn;
    }
}

// The range on MMIO: within its page, across its page end, and from the
// end of RAM into it.  Each load reads the device as the reference shape's
// does, the same reads in the same order with the same sizes.
TEST_F(X86ProbeGroup, LoadsOnMmioReadTheDeviceAsTheReferenceShapeDoes)
{
    add_mmio_once();
    fill_pattern(MMIO_BASE - 0x100, MMIO_BASE - 0x100, 0x100);
    std::vector<uint32_t> seconds = {MMIO_BASE + 0x100 - group_lo};
    for (uint32_t end : {MMIO_BASE, MMIO_BASE + 0x1000}) {
        for (int low : lows_around(end)) {
            seconds.push_back((uint32_t)(low - group_lo));
        }
    }
    for (uint32_t second : seconds) {
        std::vector<uint64_t> reads[2];
        ShapeOutcome out[2];
        for (int shape = 0; shape < 2; shape++) {
            {
                std::lock_guard<std::mutex> g(mmio_log().lock);
                mmio_log().reads.clear();
                mmio_log().counter = 0;
            }
            uint64_t groups = tcg_probe_groups;
            out[shape] = run_shape(shape == 0, group_program(MMIO_BASE - 0x80, second), 0x700, 8);
            if (shape == 1) {
                EXPECT_LT(groups, tcg_probe_groups) << "the faster shape planned no load group";
            }
            std::lock_guard<std::mutex> g(mmio_log().lock);
            reads[shape] = mmio_log().reads;
        }
        std::string what = "EBP " + std::to_string(second);
        expect_same(out[0], out[1], what);
        EXPECT_EQ(reads[0], reads[1]) << what;
        EXPECT_EQ(second + group_end > MMIO_BASE, !reads[1].empty()) << what;
    }
}

// The base itself changed between the loads into a page of MMIO: swapped
// with EDI, which points there (a copy of another base), or flipped by an
// XOR (a new value of the same base).  The loads after the change are no
// group's of the loads before it, and read the device as the reference
// shape's do.
TEST_F(X86ProbeGroup, LoadsAfterTheirBaseChangedAreCheckedAfresh)
{
    add_mmio_once();
    fill_pattern(0x34000, 0x34000, 0x100);
    const std::string changes[] = {
        "    xchg ebp, edi\n",
        "    xor ebp, " + std::to_string(0x34080 ^ (MMIO_BASE + 0x80)) + "\n",
    };
    for (const std::string &change : changes) {
        std::vector<uint64_t> reads[2];
        ShapeOutcome out[2];
        const std::string program = group_program("0x34080", "0x34040", "", change, "", false,
                                                  std::to_string(MMIO_BASE + 0x100));
        for (int shape = 0; shape < 2; shape++) {
            {
                std::lock_guard<std::mutex> g(mmio_log().lock);
                mmio_log().reads.clear();
                mmio_log().counter = 0;
            }
            uint64_t groups = tcg_probe_groups;
            out[shape] = run_shape(shape == 0, program, 0x700, 8);
            if (shape == 1) {
                EXPECT_LT(groups, tcg_probe_groups) << "the faster shape planned no load group";
            }
            std::lock_guard<std::mutex> g(mmio_log().lock);
            reads[shape] = mmio_log().reads;
        }
        expect_same(out[0], out[1], change);
        EXPECT_EQ(reads[0], reads[1]) << change;
        EXPECT_FALSE(reads[1].empty()) << change;
    }
}

// A store between the group's loads into the page of the loop's own code:
// into bytes a later load of the pass reads, and into the immediate of an
// instruction of the loop itself.  The loads after it read what it wrote,
// and the loop runs on as the reference shape runs it.
TEST_F(X86ProbeGroup, AStoreIntoTheCodesOwnPageBetweenTheLoadsIsSeenAfterIt)
{
    // The data right after the loop's code, on its page (else nasm fails
    // on a negative count).
    const std::string tail = R"(
    align 16
data_area:
    times 0x40 db 0x9c
    times ((data_area - $$ + 0x3f) >> 12) - ((loop_head - $$) >> 12) db 0
    times ((loop_head - $$) >> 12) - ((data_area - $$ + 0x3f) >> 12) db 0
)";
    const char *stores[] = {
        "    mov [ebp - 0x11], cl\n",
        "    mov [patch + 2], cl\npatch:\n    add esi, strict dword 0x1234\n",
    };
    for (const char *between : stores) {
        std::string program =
            group_program("data_area + 0x30", "data_area + 0x28", "", between, tail);
        auto [ref, fast] = both(program);
        expect_same(ref, fast, between);
    }
}

// ---- Groups of stores ----

// One store of the store loop: its instruction (EBP the base; ESP, EDI and
// ESI set off EBP before the first), its bytes at EBP + DISP, and the value
// it leaves there from EAX and what they held (none where the value is
// of registers, flags or memory the host does not model: the reference
// shape's run gives those).  A push or a
// call is a STACK store: its fault would find no stack for its frame.
struct GroupStore {
    const char *insn;
    int disp;
    int size;
    uint32_t (*value)(uint32_t eax, uint32_t old);
    bool stack;
};

// In program order: the pushes down from EBP - 0x40, the string stores up
// from EBP - 0x30, then moves and read-modify-writes upwards, so that with
// the page above the range missing each store that is no push is in turn
// the first to touch it.
constexpr GroupStore group_stores[] = {
    {"push eax", -0x44, 4, [](uint32_t a, uint32_t) { return a; }, true},
    {"push ax", -0x46, 2, [](uint32_t a, uint32_t) { return a; }, true},
    {"push byte -5", -0x4a, 4, [](uint32_t, uint32_t) { return 0xfffffffbu; }, true},
    {"push dword 0x1234567", -0x4e, 4, [](uint32_t, uint32_t) { return 0x1234567u; }, true},
    {"push word 0x2345", -0x50, 2, [](uint32_t, uint32_t) { return 0x2345u; }, true},
    {"pushad", -0x70, 32, nullptr, true},
    {"pushfd", -0x74, 4, nullptr, true},
    {"movq [ebp - 0x38], mm0", -0x38, 8, [](uint32_t a, uint32_t) { return a; }, false},
    {"stosb", -0x30, 1, [](uint32_t a, uint32_t) { return a; }, false},
    {"stosw", -0x2f, 2, [](uint32_t a, uint32_t) { return a; }, false},
    {"stosd", -0x2d, 4, [](uint32_t a, uint32_t) { return a; }, false},
    {"movsb", -0x29, 1, nullptr, false},
    {"mov [ebp - 0x20], al", -0x20, 1, [](uint32_t a, uint32_t) { return a; }, false},
    {"mov [ebp - 0x1f], ah", -0x1f, 1, [](uint32_t a, uint32_t) { return a >> 8; }, false},
    {"mov [ebp - 0x1e], ax", -0x1e, 2, [](uint32_t a, uint32_t) { return a; }, false},
    {"mov [ebp - 0x1b], eax", -0x1b, 4, [](uint32_t a, uint32_t) { return a; }, false},
    {"mov byte [ebp - 0x17], 0x5a", -0x17, 1, [](uint32_t, uint32_t) { return 0x5au; }, false},
    {"mov word [ebp - 0x16], 0x1234", -0x16, 2, [](uint32_t, uint32_t) { return 0x1234u; }, false},
    {"mov dword [ebp - 0x14], 0x89abcdef", -0x14, 4, [](uint32_t, uint32_t) { return 0x89abcdefu; },
     false},
    {"add [ebp - 0x0c], eax", -0x0c, 4, [](uint32_t a, uint32_t o) { return o + a; }, false},
    {"inc byte [ebp - 0x08]", -0x08, 1, [](uint32_t, uint32_t o) { return o + 1; }, false},
    {"xor [ebp - 0x07], ax", -0x07, 2, [](uint32_t a, uint32_t o) { return o ^ a; }, false},
    {"sub [ebp - 0x05], al", -0x05, 1, [](uint32_t a, uint32_t o) { return o - a; }, false},
    {"setc byte [ebp - 0x04]", -0x04, 1, nullptr, false},
};
// The call that ends the block of the loop's variant that calls out; with
// the pushes its return address is the group's lowest store.
constexpr GroupStore call_store = {"call store_ret", -0x78, 4, nullptr, true};
constexpr int stores_lo = -0x78, stores_end = -0x03, plain_stores_lo = -0x38;

// Which stores a variant of the loop makes: with STACK the pushes (and
// ESP off EBP), with CALL the call out (its return address one of the
// group's with STACK, a store off ESP at 0x3f0000 without).
struct StoreVariant {
    bool stack;
    bool call;
    const char *name;
};
constexpr StoreVariant store_variants[] = {
    {true, false, "self loop"},
    {true, true, "block calling out"},
};
constexpr StoreVariant plain_variants[std::size(store_variants)] = {
    {false, false, "self loop"},
    {false, true, "block calling out"},
};

std::vector<GroupStore> stores_of(const StoreVariant &v)
{
    std::vector<GroupStore> out;
    for (const GroupStore &st : group_stores) {
        if (v.stack || !st.stack) {
            out.push_back(st);
        }
    }
    if (v.call && v.stack) {
        out.push_back(call_store);
    }
    return out;
}

// The loop: EAX = EAX * 9 + 0x3b + ECX at the start of each pass (and
// MM0 = EAX), then the stores; PASSES passes, EBP becoming EDX after the pass with ECX at
// SWITCH.  EAX ends at 0x700; pf_handler records CR2, the faulting EIP,
// ECX and EAX at 0x710..0x71c.  BETWEEN goes after the eighth store.
std::string store_program(const StoreVariant &v, const std::string &first,
                          const std::string &second, const std::string &setup = "",
                          const std::string &between = "")
{
    std::string s = setup + "\n    cld\n    mov ebp, " + first + "\n    mov edx, " + second +
                    "\n    mov ecx, " + std::to_string(PASSES) +
                    "\n    xor eax, eax\n    jmp store_head\n    align 64\nstore_head:\n"
                    "    lea eax, [eax + eax * 8 + 0x3b]\n    add eax, ecx\n    movd mm0, eax\n";
    if (v.stack) {
        s += "    lea esp, [ebp - 0x40]\n";
    }
    s += "    lea edi, [ebp - 0x30]\n    lea esi, [ebp - 0x60]\n";
    int i = 0;
    for (const GroupStore &st : group_stores) {
        if (v.stack || !st.stack) {
            s += std::string("    ") + st.insn + "\n";
            if (++i == 8) {
                s += between;
            }
        }
    }
    if (v.call) {
        s += std::string("    ") + call_store.insn + "\n";
    }
    return s + R"(
    cmp ecx, )" +
           std::to_string(SWITCH) +
           R"(
    cmove ebp, edx
    dec ecx
    jnz store_head
    mov esp, 0x3f0000
    mov [0x700], eax
    hlt
store_ret:
    ret
pf_handler:
    mov ebx, cr2
    mov [0x710], ebx
    mov ebx, [esp + 4]
    mov [0x714], ebx
    mov [0x718], ecx
    mov [0x71c], eax
    hlt
)";
}

std::string store_program(const StoreVariant &v, uint32_t first, uint32_t second,
                          const std::string &setup = "")
{
    return store_program(v, std::to_string(first), std::to_string(second), setup);
}

// The loop's stores on the host, over MEM (each byte as BYTE gives it until
// written); a call's return address is left out.
template <typename Byte>
std::map<uint32_t, uint8_t> host_stores(const StoreVariant &v, uint32_t first, uint32_t second,
                                        Byte byte, uint32_t *eax_out)
{
    std::map<uint32_t, uint8_t> mem;
    auto get = [&](uint32_t a) {
        auto it = mem.find(a);
        return it == mem.end() ? byte(a) : it->second;
    };
    uint32_t eax = 0, ebp = first;
    for (uint32_t ecx = PASSES; ecx > 0; ecx--) {
        eax = eax * 9 + 0x3b + ecx;
        for (const GroupStore &st : stores_of(v)) {
            if (!st.value) {
                continue;
            }
            uint32_t at = ebp + st.disp, old = 0;
            for (int b = st.size - 1; b >= 0; b--) {
                old = old << 8 | get(at + b);
            }
            // Bytes beyond the value's four are zero (MM0's high half).
            uint64_t val = st.value(eax, old);
            for (int b = 0; b < st.size; b++) {
                mem[at + b] = (uint8_t)(val >> 8 * b);
            }
        }
        if (ecx == SWITCH) {
            ebp = second;
        }
    }
    *eax_out = eax;
    return mem;
}

class X86ProbeStoreGroup : public X86ProbeGroup
{
  protected:
    std::vector<uint8_t> dump(uint32_t a, uint32_t len)
    {
        std::vector<uint8_t> v(len);
        for (uint32_t i = 0; i < len; i++) {
            v[i] = read_phys<uint8_t>((uint32_t)(a + i));
        }
        return v;
    }
    // Both shapes' outcome of PROGRAM, with BEFORE run before each, and
    // the bytes from each of AREAS' starts (the store range around each
    // base) after each; the faster shape checked to have planned a group
    // of stores.
    struct Run {
        ShapeOutcome out;
        std::vector<std::vector<uint8_t>> areas;
    };
    // One shape's run of PROGRAM and the bytes around each of BASES after
    // it; the faster shape checked to have planned a group of stores.
    Run run_one(int shape, const std::string &program, const std::vector<uint32_t> &bases)
    {
        Run r;
        uint64_t groups = tcg_probe_store_groups;
        r.out = run_shape(shape == 0, program, 0x700, 8);
        if (shape == 1) {
            EXPECT_LT(groups, tcg_probe_store_groups)
                << "the faster shape planned no group of stores";
        }
        for (uint32_t b : bases) {
            r.areas.push_back(dump(b + stores_lo - 0x10, stores_end - stores_lo + 0x20));
        }
        return r;
    }
    // One shape's run of PROGRAM against the MMIO device, from a fresh log:
    // the device's reads and writes, and the outcome in OUT.
    std::pair<std::vector<uint64_t>, std::vector<std::array<uint64_t, 3>>>
    both_stores_once(int shape, const std::string &program, const std::vector<uint32_t> &bases,
                     Run &out)
    {
        {
            std::lock_guard<std::mutex> g(mmio_log().lock);
            mmio_log().reads.clear();
            mmio_log().writes.clear();
            mmio_log().counter = 0;
        }
        out = run_one(shape, program, bases);
        std::lock_guard<std::mutex> g(mmio_log().lock);
        return {mmio_log().reads, mmio_log().writes};
    }
    std::pair<Run, Run> both_stores(const std::string &program, const std::vector<uint32_t> &bases,
                                    const std::function<void()> &before)
    {
        Run r[2];
        for (int shape = 0; shape < 2; shape++) {
            before();
            r[shape] = run_one(shape, program, bases);
        }
        return {r[0], r[1]};
    }
    // Both shapes alike, and EAX and the bytes the loop stored (at PHYS of
    // each guest address) the host model's of V's loop.
    void expect_host_stores(const StoreVariant &v, uint32_t first, uint32_t second, const Run &ref,
                            const Run &fast, const std::string &what,
                            const std::function<uint32_t(uint32_t)> &phys)
    {
        expect_same(ref.out, fast.out, what);
        EXPECT_EQ(ref.areas, fast.areas) << what;
        uint32_t eax;
        std::map<uint32_t, uint8_t> host = host_stores(
            v, first, second, [](uint32_t a) { return pattern(a); }, &eax);
        EXPECT_EQ(eax, fast.out.results[0]) << what;
        int wrong = 0;
        for (auto [a, b] : host) {
            uint8_t got = read_phys<uint8_t>(phys(a));
            if (got != b && wrong++ < 4) {
                ADD_FAILURE() << what << ": byte at " << std::hex << a << " is " << +got
                              << ", the host's " << +b;
            }
        }
    }
};

// Every store form, the range on one page, each count of its bytes on the
// page before a page end, and across 4 GiB: the memory both shapes leave
// is the host's, and so are EAX and every register.
TEST_F(X86ProbeStoreGroup, StoresOnAPageAcrossItsEndAndAcrossFourGibMatchTheHost)
{
    constexpr uint32_t page_end = 0x31000;
    const uint32_t first = page_end - 0x100;
    std::vector<uint32_t> seconds;
    for (int k = 0; k <= stores_end - stores_lo + 1; k++) {
        seconds.push_back((uint32_t)(page_end + k - stores_end));
    }
    seconds.push_back(0x30);
    seconds.push_back(0x10);
    auto fill = [&] {
        fill_pattern(page_end - 0x200, page_end - 0x200, 0x400);
        for (uint32_t a = 0xffffff80; a != 0x80; a++) {
            uint8_t b = pattern(a);
            write_phys(a, &b, 1);
        }
    };
    for (const StoreVariant &v : store_variants) {
        for (uint32_t second : seconds) {
            std::string what = std::string(v.name) + ", EBP " + std::to_string(second);
            auto [ref, fast] = both_stores(store_program(v, first, second), {first, second}, fill);
            expect_host_stores(v, first, second, ref, fast, what, [](uint32_t a) { return a; });
        }
    }
}

// The range across the end of a page whose next page's frame is far from
// its own (0x40000000 on 0x200000, 0x40001000 on 0x300000), every count of
// its bytes on each page, with and without the stack's stores: a store
// made through the other page's entry would land in the wrong frame.
// Both frames are the host's and the reference shape's, and nothing
// around them changed.
TEST_F(X86ProbeStoreGroup, StoresAcrossThePageEndOfTwoFarFramesMatchTheHost)
{
    constexpr uint32_t page_end = 0x40001000;
    const std::string paging = R"(
    mov dword [0x100000], 0x00000083
    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003
    mov dword [0x101000], 0x00200003
    mov dword [0x101004], 0x00300003
    PAGING_ON
)";
    auto phys = [](uint32_t v) {
        return v < page_end ? 0x200000 + (v - 0x40000000) : 0x300000 + (v - page_end);
    };
    auto fill = [&] {
        fill_pattern(0x1ff000, 0x1ff000, 0x3000);
        fill_pattern(0x300000, page_end, 0x1000);
        fill_pattern(0x200000, 0x40000000, 0x1000);
    };
    for (const StoreVariant *variants : {store_variants, plain_variants}) {
        for (const StoreVariant &v : std::span(variants, std::size(store_variants))) {
            for (int k = 0; k <= stores_end - stores_lo + 1; k++) {
                uint32_t second = (uint32_t)(page_end + k - stores_end);
                std::string what = std::string(v.name) + (v.stack ? "" : " without the stack") +
                                   ", EBP " + std::to_string(second);
                auto [ref, fast] = both_stores(store_program(v, 0x40000800, second, paging),
                                               {0x200800, 0x201000, phys(second), 0x300000}, fill);
                expect_host_stores(v, 0x40000800, second, ref, fast, what, phys);
            }
        }
    }
}

// A helper call between the stores (a rotation's flags) ends the group: the
// stores after it have a group of their own, and memory and registers are
// the host's and the reference shape's.
TEST_F(X86ProbeStoreGroup, AHelperCallBetweenTheStoresEndsTheGroup)
{
    constexpr uint32_t page_end = 0x33000;
    const uint32_t first = page_end - 0x100;
    auto fill = [&] { fill_pattern(page_end - 0x200, page_end - 0x200, 0x400); };
    for (const StoreVariant &v : store_variants) {
        for (uint32_t second : {page_end - 0x80, page_end + 0x10 - stores_end}) {
            std::string what = std::string(v.name) + ", EBP " + std::to_string(second);
            auto [ref, fast] =
                both_stores(store_program(v, std::to_string(first), std::to_string(second), "",
                                          "    rol ebx, 3\n"),
                            {first, second}, fill);
            expect_host_stores(v, first, second, ref, fast, what, [](uint32_t a) { return a; });
        }
    }
}

// With the page after the range missing, each store that is no push in
// turn the first to touch it: the fault comes at that store, on the pass
// after EBP moved there, with its own CR2 and EIP, the registers of that
// point and the stores before it made, the ones after it not, as in the
// reference shape.
TEST_F(X86ProbeStoreGroup, AFaultOnEachStoreOfTheGroupIsThatStoresOwn)
{
    constexpr uint32_t page_end = 0x40001000;
    auto fill = [&] { fill_pattern(0x200000, 0x40000000, 0x1000); };
    for (const StoreVariant &v : plain_variants) {
        const std::vector<GroupStore> order = stores_of(v);
        std::set<int> faulted;
        for (int k = 0; k <= stores_end - plain_stores_lo + 1; k++) {
            uint32_t second = (uint32_t)(page_end + k - stores_end);
            std::string what = std::string(v.name) + ", EBP " + std::to_string(second);
            // The page's bytes as each shape left them (the guest's page
            // at 0x40000000 is at 0x200000).
            auto [ref, fast] =
                both_stores(store_program(v, 0x40000800, second, paging_one_page_at_1g()),
                            {0x200800, 0x200000 + second - 0x40000000}, fill);
            expect_same(ref.out, fast.out, what);
            EXPECT_EQ(ref.areas, fast.areas) << what;
            const GroupStore *first = nullptr;
            for (const GroupStore &st : order) {
                if (second + st.disp + st.size > page_end) {
                    first = &st;
                    break;
                }
            }
            if (!first) {
                EXPECT_EQ(0u, fast.out.results[4]) << what << ": no fault";
                continue;
            }
            faulted.insert(first->disp);
            uint32_t start = (uint32_t)(second + first->disp);
            EXPECT_EQ(start < page_end ? page_end : start, fast.out.results[4]) << what;
            EXPECT_EQ((uint32_t)SWITCH - 1, fast.out.results[6]) << what;
        }
        EXPECT_EQ(order.size(), faulted.size())
            << v.name << ": each store was once the first to fault";
    }
}

// A debugger's write watchpoint on each store's first byte in turn, in a
// self loop and in the block that calls out: the stop comes at that store
// with the registers of that point and the memory the stores before it
// left, as in the reference shape, and the loop ends with the same results
// and memory after it.
TEST_F(X86ProbeStoreGroup, AWriteWatchpointOnEachStoreStopsAtThatStore)
{
    constexpr uint32_t bp = 0x32080;
    for (const StoreVariant &v : store_variants) {
        const std::vector<uint8_t> code =
            nasm_assemble(boot_prologue() + "main:\n" + store_program(v, bp - 0x80, bp));
        for (const GroupStore &st : stores_of(v)) {
            std::string what = std::string(v.name) + ", " + st.insn;
            struct Stop {
                uint32_t eip, regs[8], result;
                bool hit;
                std::vector<uint8_t> at_stop, at_end;
            } stops[2];
            for (int shape = 0; shape < 2; shape++) {
                fill_pattern(bp - 0x100, bp - 0x100, 0x200);
                uint64_t groups = tcg_probe_store_groups;
                reset(shape == 0, 0x700, 0x40);
                load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
                write_phys(RUN_BOOT_ORIGIN, code);
                cpu_watchpoint_insert(cs, bp + st.disp, 1, BP_GDB | BP_MEM_WRITE, nullptr);
                Stop &s = stops[shape];
                s.hit = run_until_watch_stop();
                s.eip = env->eip;
                for (int r = 0; r < 8; r++) {
                    s.regs[r] = env->regs[r];
                }
                s.at_stop = dump(bp - 0x100, 0x200);
                cs->watchpoint_hit = nullptr;
                cpu_watchpoint_remove_all(cs, BP_GDB);
                EXPECT_TRUE(run_until_halt(2)) << what;
                s.result = read_phys<uint32_t>(0x700);
                s.at_end = dump(bp - 0x100, 0x200);
                if (shape == 1) {
                    EXPECT_LT(groups, tcg_probe_store_groups)
                        << "the faster shape planned no group of stores";
                }
            }
            tcg_reference_shape = false;
            EXPECT_TRUE(stops[0].hit && stops[1].hit) << what;
            EXPECT_EQ(stops[0].eip, stops[1].eip) << what;
            for (int r = 0; r < 8; r++) {
                EXPECT_EQ(stops[0].regs[r], stops[1].regs[r]) << what << ", register " << r;
            }
            EXPECT_EQ(stops[0].at_stop, stops[1].at_stop) << what;
            EXPECT_EQ(stops[0].at_end, stops[1].at_end) << what;
            EXPECT_EQ(stops[0].result, stops[1].result) << what;
        }
    }
}

// The range on MMIO: within its page, across its page end, and from the
// end of RAM into it.  Each store writes the device as the reference
// shape's does, the same writes in the same order with the same sizes and
// values (and each read-modify-write's read before its write).
TEST_F(X86ProbeStoreGroup, StoresOnMmioWriteTheDeviceAsTheReferenceShapeDoes)
{
    add_mmio_once();
    std::vector<uint32_t> seconds = {MMIO_BASE + 0x100};
    for (uint32_t end : {MMIO_BASE, MMIO_BASE + 0x1000}) {
        for (int k = 0; k <= stores_end - plain_stores_lo + 1; k++) {
            seconds.push_back((uint32_t)(end + k - stores_end));
        }
    }
    for (const StoreVariant &v : plain_variants) {
        for (uint32_t second : seconds) {
            std::vector<uint64_t> reads[2];
            std::vector<std::array<uint64_t, 3>> writes[2];
            Run out[2];
            for (int shape = 0; shape < 2; shape++) {
                fill_pattern(MMIO_BASE - 0x200, MMIO_BASE - 0x200, 0x200);
                auto [r, w] = both_stores_once(shape, store_program(v, MMIO_BASE - 0x80, second),
                                               {MMIO_BASE - 0x80}, out[shape]);
                reads[shape] = r;
                writes[shape] = w;
            }
            std::string what = std::string(v.name) + ", EBP " + std::to_string(second);
            expect_same(out[0].out, out[1].out, what);
            EXPECT_EQ(out[0].areas, out[1].areas) << what;
            EXPECT_EQ(reads[0], reads[1]) << what;
            EXPECT_EQ(writes[0], writes[1]) << what;
            EXPECT_EQ(second + stores_end > MMIO_BASE, !writes[1].empty()) << what;
        }
    }
}

// Stores of the group into the page of the loop's own code: into bytes
// after the code, and into the immediate of an instruction of the loop
// that runs after them in the same pass; a load off the same base before
// them (whose check of the read comparator no store may take for its own).  Each pass adds what the
// patched instruction holds then, as the host sums it.
TEST_F(X86ProbeStoreGroup, StoresIntoTheCodesOwnPageAreSeenByTheCodeAfterThem)
{
    for (bool call : {false, true}) {
        std::string program = R"(
    mov ebp, data_area
    mov ecx, )" + std::to_string(PASSES) +
                              R"(
    xor esi, esi
    xor eax, eax
    jmp smc_head
    align 64
smc_head:
    lea eax, [eax + eax * 8 + 0x3b]
    add esi, [ebp + 8]
    mov [ebp], eax
    mov [ebp + (patch + 2 - data_area)], cl
    mov [ebp + 4], ax
)" + (call ? "    call smc_ret\n" : "") +
                              R"(
patch:
    add esi, strict dword 0x1234
    dec ecx
    jnz smc_head
    mov [0x700], esi
    mov [0x704], eax
    hlt
smc_ret:
    ret
    align 16
data_area:
    times 0x10 db 0
)";
        auto [ref, fast] = both_stores(program, {}, [] {});
        expect_same(ref.out, fast.out, call ? "calling out" : "self loop");
        // The word at data_area + 8 stays zero.
        uint32_t sum = 0;
        for (uint32_t c = PASSES; c > 0; c--) {
            sum += 0x1200 | c;
        }
        EXPECT_EQ(sum, fast.out.results[0]);
    }
}

// The display's dirty log made clean again while the loop runs (its
// test-and-clear, from this thread, sets not-dirty in the vCPU's write
// comparators): the group's stores after it find the page clean and mark it
// dirty again, in every round, in both shapes.
TEST_F(X86ProbeStoreGroup, StoresAfterADirtyLogResetMarkThePageDirtyAgain)
{
    constexpr uint32_t page = 0x33000;
    const std::string program = R"(
    mov ebp, )" + std::to_string(page + 0x80) +
                                R"(
    xor ecx, ecx
    xor eax, eax
    jmp dirty_head
    align 64
dirty_head:
    inc ecx
    mov ebx, [ebp - 0x30]
    mov [ebp - 0x20], ecx
    mov [ebp - 0x1c], ax
    mov [ebp - 0x10], cl
    cmp dword [0x7f0], 0
    je dirty_head
    mov [0x700], ecx
    hlt
)";
    for (int shape = 0; shape < 2; shape++) {
        const char *name = shape == 0 ? "reference shape" : "faster shape";
        uint64_t groups = tcg_probe_store_groups;
        start_shape(shape == 0, program);
        // A reset that lands in a store's slow path between its marking
        // the page and its entry leaving the not-dirty path must not be
        // undone: the rounds are many, and the first that stays clean ends
        // them.
        clean_rounds_until_told(page, 400, name);
        uint32_t passes = read_phys<uint32_t>(0x700);
        EXPECT_NE(0u, passes) << name;
        EXPECT_EQ(passes, read_phys<uint32_t>(page + 0x60)) << name;
        EXPECT_EQ(passes & 0xff, read_phys<uint8_t>(page + 0x70)) << name;
        if (shape == 1) {
            EXPECT_LT(groups, tcg_probe_store_groups)
                << "the faster shape planned no group of stores";
        }
    }
    tcg_reference_shape = false;
}

// NMIs from another thread while a loop's group of stores runs, in a self
// loop and in a block that calls out: each NMI taken at the loop's head
// finds every store of the pass before it made (the words the pass wrote
// all hold the pass's count), none taken elsewhere breaks the loop, and
// the loop makes all its passes.
constexpr uint32_t STORE_NMI_PASSES = 20000000;

std::string store_nmi_program(bool call)
{
    return R"(
    mov ebp, 0x34080
    lea eax, [ecx + 1]
    mov [ebp - 0x44], eax
    mov [ebp - 0x48], eax
    mov [ebp - 0x20], eax
    mov [ebp - 0x1c], eax
    mov [ebp - 0x18], ax
    mov dword [0x814], 1
loop_head:
    lea esp, [ebp - 0x40]
    push ecx
    push ecx
    mov [ebp - 0x20], ecx
    mov [ebp - 0x1c], ecx
    mov [ebp - 0x18], cx
)" + std::string(call ? "    call nmi_ret\n" : "") +
           R"(
    inc edi
    dec ecx
    jnz loop_head
    mov esp, 0x3f0000
    mov [0x80c], edi
)" + nmi_loop_end +
           R"(
    ; The registers pushad saved: ECX at 24, EBP at 8.
    mov eax, [esp + 24]
    inc eax
    mov ebx, [esp + 8]
    cmp [ebx - 0x44], eax
    jne .bad
    cmp [ebx - 0x48], eax
    jne .bad
    cmp [ebx - 0x20], eax
    jne .bad
    cmp [ebx - 0x1c], eax
    jne .bad
    cmp [ebx - 0x18], ax
    jne .bad
    jmp .done
)" + nmi_handler_tail +
           R"(
nmi_ret:
    ret
)";
}

TEST_F(X86ProbeStoreGroup, NmisFromAnotherThreadFindEveryStoreOfThePassBeforeThem)
{
    for (bool call : {false, true}) {
        for (bool reference : {true, false}) {
            uint64_t groups = tcg_probe_store_groups;
            run_nmi_passes(reference, store_nmi_program(call), STORE_NMI_PASSES, STORE_NMI_PASSES);
            if (!reference) {
                EXPECT_LT(groups, tcg_probe_store_groups)
                    << "the faster shape planned no group of stores";
            }
        }
    }
}

// A self loop whose load group's base is the same on every pass keeps the
// group's check across passes.  The loop runs on while this thread maps
// the loads' page onto another frame and has the vCPU flush its TLB (work
// the loop leaves its block for): the loads after that read the new frame,
// as in the reference shape, never the old one through a check kept from
// before.
TEST_F(X86ProbeGroup, AKeptCheckIsDroppedWhenTheLoopLeavesItsBlock)
{
    const std::string program = paging_one_page_at_1g() + R"(
    mov ebp, 0x40000800
    xor esi, esi
    jmp kept_head
    align 64
kept_head:
    mov eax, [ebp - 0x20]
    add esi, eax
    movzx ebx, byte [ebp - 0x1c]
    add esi, ebx
    mov edx, [ebp - 0x10]
    add esi, edx
    mov [0x7f8], edx
    cmp dword [0x7f0], 0
    je kept_head
    mov [0x700], esi
    hlt
pf_handler:
    hlt
)";
    fill_pattern(0x200000, 0x40000000, 0x1000);
    fill_pattern(0x300000, 0x40000100, 0x1000);
    const uint32_t old_word = read_phys<uint32_t>(0x2007f0);
    const uint32_t new_word = read_phys<uint32_t>(0x3007f0);
    ASSERT_NE(old_word, new_word);
    for (int shape = 0; shape < 2; shape++) {
        const char *name = shape == 0 ? "reference shape" : "faster shape";
        uint64_t kept = tcg_probe_kept_groups;
        start_shape(shape == 0, program);
        EXPECT_TRUE(run_until([&] { return read_phys<uint32_t>(0x7f8) == old_word; }, 2000))
            << name;
        // The page table's entry for 0x40000000 (paging_one_page_at_1g).
        uint32_t pte = 0x00300003;
        write_phys(0x101000, &pte, 4);
        async_run_on_cpu(
            cs, [](CPUState *c, run_on_cpu_data) { tlb_flush(c); }, RUN_ON_CPU_NULL);
        EXPECT_TRUE(run_until([&] { return read_phys<uint32_t>(0x7f8) == new_word; }, 2000))
            << name << ": the loads still read the old frame";
        uint32_t one = 1;
        write_phys(0x7f0, &one, 4);
        EXPECT_TRUE(run_until([&] { return zatomic_read(&cs->halted) != 0; }, 2000)) << name;
        pause_all_vcpus();
        pte = 0x00200003;
        write_phys(0x101000, &pte, 4);
        if (shape == 1) {
            EXPECT_LT(kept, tcg_probe_kept_groups) << "the faster shape kept no group's check";
        }
    }
    tcg_reference_shape = false;
}

// The RAM alias the next row's device moves: at KEPT_ALIAS, on the frame at
// 0x200000 or, once the device is written a non-zero value, on the frame at
// 0x300000.
constexpr uint32_t KEPT_ALIAS = 0x50000000, KEPT_DEVICE = MMIO_BASE + 0x4000;
MemoryRegion *kept_alias;
const MemoryRegionOps kept_device_ops = {
    .read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; },
    .write =
        [](void *, hwaddr, uint64_t value, unsigned) {
            memory_region_set_alias_offset(kept_alias, value ? 0x300000 : 0x200000);
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void add_kept_alias_once()
{
    static bool added;
    if (!added) {
        added = true;
        MemoryRegionSection ram = memory_region_find(get_system_memory(), 0x200000, 1);
        kept_alias = g_new0(MemoryRegion, 1);
        memory_region_init_alias(kept_alias, nullptr, "kept-alias", ram.mr,
                                 ram.offset_within_region, 0x1000);
        memory_region_add_subregion(get_system_memory(), KEPT_ALIAS, kept_alias);
        memory_region_unref(ram.mr);
        MemoryRegion *dev = g_new0(MemoryRegion, 1);
        memory_region_init_io(dev, nullptr, &kept_device_ops, nullptr, "kept-device", 0x1000);
        memory_region_add_subregion(get_system_memory(), KEPT_DEVICE, dev);
    }
}

// The loop's own store to a device moves the RAM under the kept group's
// page (the memory map changes within that store's slow path, on the
// vCPU's thread): the loads of the passes after it read the new frame, as
// in the reference shape.
TEST_F(X86ProbeGroup, AKeptCheckIsDroppedWhenASlowPathMovesItsPage)
{
    add_kept_alias_once();
    const std::string program = R"(
    mov ebp, )" + std::to_string(KEPT_ALIAS + 0x800) +
                                R"(
    mov ecx, 40
    xor esi, esi
    jmp kept_head
    align 64
kept_head:
    mov eax, [ebp - 0x20]
    add esi, eax
    lea esi, [esi + esi * 8]
    movzx ebx, byte [ebp - 0x1c]
    add esi, ebx
    lea esi, [esi + esi * 8]
    mov edx, [ebp - 0x10]
    add esi, edx
    lea esi, [esi + esi * 8]
    xor edi, edi
    cmp ecx, 20
    setbe dl
    movzx edi, dl
    mov [)" + std::to_string(KEPT_DEVICE) +
                                R"(], edi
    dec ecx
    jnz kept_head
    mov [0x700], esi
    hlt
)";
    fill_pattern(0x200000, 0x200000, 0x1000);
    fill_pattern(0x300000, 0x300100, 0x1000);
    ShapeOutcome out[2];
    for (int shape = 0; shape < 2; shape++) {
        memory_region_set_alias_offset(kept_alias, 0x200000);
        uint64_t kept = tcg_probe_kept_groups;
        out[shape] = run_shape(shape == 0, program, 0x700, 1);
        if (shape == 1) {
            EXPECT_LT(kept, tcg_probe_kept_groups) << "the faster shape kept no group's check";
        }
    }
    expect_same(out[0], out[1], "the loop");
    // The host's sum: the old frame's words on passes 40..20, the new one's
    // after the store of pass 20 moved it.
    uint32_t esi = 0;
    for (uint32_t ecx = 40; ecx > 0; ecx--) {
        uint32_t frame = ecx >= 20 ? 0x200000 : 0x300000;
        esi = (esi + read_phys<uint32_t>(frame + 0x7e0)) * 9;
        esi = (esi + read_phys<uint8_t>(frame + 0x7e4)) * 9;
        esi = (esi + read_phys<uint32_t>(frame + 0x7f0)) * 9;
    }
    EXPECT_EQ(esi, out[1].results[0]);
    memory_region_set_alias_offset(kept_alias, 0x200000);
}

// A self loop's one store keeps the entry it hit and that entry's addend
// from one pass to the next in the faster shape.  These rows walk the
// store (bytes, words, dwords; up and down; strides that divide a page
// and ones that do not, small and large) from page to page of frames far
// apart, into MMIO, through the alias of the page its loads read, into
// translated code on some pass, and run the loop again after its page was
// remapped, made read-only or made clean: memory, the device's log and
// every register are the host model's and the reference shape's.
constexpr uint32_t KS_PT = 0x101000; // page table of 0x40000000-0x403fffff
constexpr uint32_t KS_VIRT = 0x40000000;
// Frames of the pages at KS_VIRT + 0x1000 * i: far apart, out of order, the
// fourth page an alias of the second, the fifth MMIO.
constexpr uint32_t ks_frames[] = {0x200000, 0x280000, 0x240000, 0x280000, MMIO_BASE, 0x260000};
constexpr uint32_t KS_SRC = 0x300000; // identity-mapped words

std::string ks_paging()
{
    std::string s = "    mov dword [0x100000], 0x00000083\n"
                    "    mov dword [0x100000 + (0x40000000 >> 22) * 4], 0x00101003\n";
    for (size_t i = 0; i < std::size(ks_frames); i++) {
        char line[80];
        snprintf(line, sizeof(line), "    mov dword [0x%x], 0x%x\n", KS_PT + 4 * (unsigned)i,
                 ks_frames[i] | 3);
        s += line;
    }
    return s + "    PAGING_ON\n";
}

uint32_t ks_phys(uint32_t virt)
{
    if (virt < 0x400000) {
        return virt;
    }
    uint32_t page = (virt - KS_VIRT) >> 12;
    return page < std::size(ks_frames) ? ks_frames[page] + (virt & 0xfff) : ~0u;
}

std::string kl_paging()
{
    // The top 4 MiB identity-mapped too, for the walks across 4 GiB.
    return "    mov dword [0x100000 + (0xffc00000 >> 22) * 4], 0xffc00083\n" + ks_paging();
}

uint32_t kl_phys(uint32_t virt)
{
    return virt >= 0xffc00000 ? virt : ks_phys(virt);
}

// One walk: the walking access's size and its pointer's step a pass, where
// that pointer and the other access's (which steps by 4) start, and the
// passes.
struct KeptWalk {
    int size;
    int stride;
    uint32_t walker;
    uint32_t other;
    int passes;
    const char *what;
};

// For each size, every stride up from the first page's end across it (an
// access of the passes may straddle it), then down from the third page's
// start across its own.
void add_page_end_walks(std::vector<KeptWalk> &v, int size)
{
    for (int stride : {size, 3, 7, 6, 0x7fd, 0x803}) {
        bool big = stride > 0x100;
        int passes = big ? 5 : 24;
        v.push_back({size, stride, KS_VIRT + 0x1000 - (uint32_t)(stride * (big ? 1 : 9)) - 1,
                     KS_SRC, passes, "up across a page end"});
        v.push_back({size, -stride, KS_VIRT + 0x2000 + (uint32_t)(stride * (big ? 2 : 9)),
                     KS_SRC + 0x200, passes, "down across a page end"});
    }
}

// The store walks, EDI the walker.
std::vector<KeptWalk> kept_walks()
{
    std::vector<KeptWalk> v;
    for (int size : {1, 2, 4}) {
        add_page_end_walks(v, size);
        // From RAM into MMIO and from MMIO into RAM, aligned (a store that
        // straddles RAM and MMIO is split by the slow path in both shapes).
        v.push_back({size, size, KS_VIRT + 0x4000 - 6 * size, KS_SRC, 16, "up into MMIO"});
        v.push_back({size, -size, KS_VIRT + 0x5000 + 5 * size, KS_SRC, 16, "down into MMIO"});
        // Loads through the alias of the store's page: each pass reads the
        // word the pass before stored, or the one it is about to store.
        v.push_back({size, 4, KS_VIRT + 0x1100, KS_VIRT + 0x3100 - 4, 30, "loads read the last"});
        v.push_back({size, 4, KS_VIRT + 0x1f00, KS_VIRT + 0x3f00, 30, "loads read the next"});
    }
    return v;
}

std::string kept_walk_loop(const KeptWalk &w)
{
    static const char *const regs[] = {nullptr, "al", "ax", nullptr, "eax"};
    char s[400];
    snprintf(s, sizeof(s), R"(
    mov esi, 0x%x
    mov edi, 0x%x
    mov ecx, %d
    mov edx, 0x1234
    mov ebx, 0x5a5a5a5a
    jmp .l
    align 16
.l: mov eax, [esi]
    add edx, eax
    mov [edi], %s
    add esi, 4
    add edi, %d
    dec ecx
    jnz .l
    hlt
)",
             w.other, w.walker, w.passes, regs[w.size], w.stride);
    return s;
}

class X86KeptStore : public X86ProbeGroup
{
  protected:
    // Every frame's bytes that a row may touch: the walk's frames and the
    // frames on both sides of each, where a store made through the addend
    // of the page before or after would land.
    static std::vector<uint32_t> watched_frames()
    {
        std::set<uint32_t> f = {KS_SRC};
        for (uint32_t frame : ks_frames) {
            if (frame != MMIO_BASE) {
                f.insert({frame - 0x1000, frame, frame + 0x1000});
            }
        }
        return {f.begin(), f.end()};
    }
    void fill_frames()
    {
        for (uint32_t frame : watched_frames()) {
            fill_pattern(frame, frame, 0x1000);
        }
    }
    // PROGRAM in one shape: its first run up to its halt at 0x700, then,
    // with a watchpoint of KIND on the four bytes at WATCHED and an NMI to
    // wake the guest, its second run up to the watchpoint's stop (the state
    // there in AT and the 256 words from 0x310000 in WORDS) and on to its
    // halt at 0x704.
    void run_to_watch_stop(bool reference, const std::string &program, uint32_t watched, int kind,
                           ShapeOutcome *at, std::vector<uint32_t> *words)
    {
        write_phys(0x310000, std::vector<uint8_t>(0x400, 0));
        *at = run_shape(reference, program, 0x700, 2);
        EXPECT_EQ(1u, at->results[0]) << "the first run";
        cpu_watchpoint_insert(cs, watched, 4, BP_GDB | kind, nullptr);
        cpu_interrupt(cs, CPU_INTERRUPT_NMI);
        // Halted, the guest wakes when it takes the NMI.
        start_or_resume();
        EXPECT_TRUE(run_until(
            [&] { return __atomic_load_n(&cs->watchpoint_hit, __ATOMIC_ACQUIRE) != nullptr; },
            2000))
            << "no stop at the watchpoint";
        pause_all_vcpus();
        at->eip = env->eip;
        for (int r = 0; r < 8; r++) {
            at->regs[r] = env->regs[r];
        }
        for (uint32_t i = 0; i < 256; i++) {
            words->push_back(read_phys<uint32_t>(0x310000 + 4 * i));
        }
        cs->watchpoint_hit = nullptr;
        cpu_watchpoint_remove_all(cs, BP_GDB);
        EXPECT_TRUE(run_until_halt(2));
        EXPECT_EQ(1u, read_phys<uint32_t>(0x704)) << "the second run";
    }
    // Both shapes of PROGRAM, each from freshly filled frames and a cleared
    // device log: their outcomes, frames and device logs (LOG of the log)
    // in OUT, MEM and DEV, the faster shape checked to have raised the
    // probe counter KEPT (of WHAT).
    template <typename T>
    void walk_both(const std::string &program, const uint64_t &kept, const char *what,
                   T MmioLog::*log, ShapeOutcome out[2], std::vector<uint8_t> mem[2], T dev[2])
    {
        for (int shape = 0; shape < 2; shape++) {
            fill_frames();
            {
                std::lock_guard<std::mutex> g(mmio_log().lock);
                mmio_log().reads.clear();
                mmio_log().writes.clear();
                mmio_log().counter = 0;
            }
            uint64_t before = kept;
            out[shape] = run_shape(shape == 0, program, 0x700, 1);
            if (shape == 1) {
                EXPECT_LT(before, kept) << "the faster shape kept no " << what << "'s check";
            }
            mem[shape] = read_frames();
            std::lock_guard<std::mutex> g(mmio_log().lock);
            dev[shape] = mmio_log().*log;
        }
        tcg_reference_shape = false;
    }
    // The host model's byte at VIRT: what the model wrote there (RAM, by
    // physical address), else memory's.
    uint8_t model_byte(const std::map<uint32_t, uint8_t> &ram, uint32_t virt)
    {
        uint32_t p = kl_phys(virt);
        auto it = ram.find(p);
        return it != ram.end() ? it->second : read_phys<uint8_t>(p);
    }
    // The frames as read_frames gives them, with the bytes of RAM (by
    // physical address) over them.
    std::vector<uint8_t> frames_with(const std::map<uint32_t, uint8_t> &ram)
    {
        std::vector<uint8_t> model = read_frames();
        std::vector<uint32_t> frames = watched_frames();
        for (auto [p, v] : ram) {
            for (size_t f = 0; f < frames.size(); f++) {
                if (p >= frames[f] && p < frames[f] + 0x1000) {
                    model[f * 0x1000 + (p - frames[f])] = v;
                }
            }
        }
        return model;
    }
    // A walk's registers at its end: the host's, ECX counted down to zero.
    static void expect_walk_regs(const ShapeOutcome &out, uint32_t edx, uint32_t eax, uint32_t edi,
                                 uint32_t esi)
    {
        EXPECT_EQ(edx, out.regs[R_EDX]);
        EXPECT_EQ(eax, out.regs[R_EAX]);
        EXPECT_EQ(edi, out.regs[R_EDI]);
        EXPECT_EQ(esi, out.regs[R_ESI]);
        EXPECT_EQ(0u, out.regs[R_ECX]);
    }
    std::vector<uint8_t> read_frames()
    {
        std::vector<uint32_t> frames = watched_frames();
        std::vector<uint8_t> all(frames.size() * 0x1000);
        for (size_t f = 0; f < frames.size(); f++) {
            EXPECT_TRUE(X86RunMachine::read_phys(frames[f], &all[f * 0x1000], 0x1000));
        }
        return all;
    }
};

TEST_F(X86KeptStore, StoresWalkingFromPageToPageMatchTheHost)
{
    add_mmio_once();
    int cases = 0;
    for (const KeptWalk &w : kept_walks()) {
        std::string loop = kept_walk_loop(w);
        SCOPED_TRACE(std::string(w.what) + loop);
        std::vector<uint8_t> mem[2];
        std::vector<std::array<uint64_t, 3>> mmio[2];
        ShapeOutcome out[2];
        walk_both(ks_paging() + loop, tcg_probe_kept_stores, "store", &MmioLog::writes, out, mem,
                  mmio);
        expect_same(out[0], out[1], "the walk");
        EXPECT_EQ(mem[0], mem[1]) << "memory";
        EXPECT_EQ(mmio[0], mmio[1]) << "the device's writes";
        // The host's walk, on the frames' bytes as the row wrote them.
        fill_frames();
        std::map<uint32_t, uint8_t> ram;
        uint32_t esi = w.other, edi = w.walker, edx = 0x1234, eax = 0x5a5a5a5a;
        std::vector<std::array<uint64_t, 3>> device;
        for (int pass = 0; pass < w.passes; pass++) {
            eax = 0;
            for (int b = 3; b >= 0; b--) {
                eax = eax << 8 | model_byte(ram, esi + b);
            }
            edx += eax;
            uint32_t p = ks_phys(edi);
            if (p >= MMIO_BASE && p < MMIO_BASE + MMIO_SIZE) {
                device.push_back(
                    {p - MMIO_BASE, (uint64_t)w.size, eax & (uint32_t)((1ull << 8 * w.size) - 1)});
            } else {
                for (int b = 0; b < w.size; b++) {
                    ram[ks_phys(edi + b)] = (uint8_t)(eax >> 8 * b);
                }
            }
            esi += 4;
            edi += w.stride;
        }
        EXPECT_EQ(frames_with(ram), mem[1]) << "memory against the host's walk";
        EXPECT_EQ(device, mmio[1]) << "the device's writes against the host's walk";
        expect_walk_regs(out[1], edx, eax, edi, esi);
        cases++;
    }
    EXPECT_EQ(cases, 3 * (2 * 6 + 4));
}

// The loop's store reaches translated code on pass K: the loop's own ADD
// immediate (the passes after K add the new one), or the immediate of a
// routine translated before the loop, on its own page or reached from a
// page of data before it.  The words stored before and after that one are
// the bytes already there, so only the one immediate changes.
struct CodeStore {
    bool own;
    int k;
    int after;
};
constexpr CodeStore code_stores[] = {
    {true, 0, 5},  {true, 1, 5},  {true, 2, 5},  {true, 9, 5},
    {false, 0, 3}, {false, 1, 3}, {false, 3, 3}, {false, 0x41, 3},
};
constexpr uint32_t CODE_NEW = 0x0badf00d;

std::string code_store_program(const CodeStore &c)
{
    std::string target = c.own ? ".l + 4" : "routine + 1";
    std::string n = std::to_string(c.k + 1 + c.after);
    std::string start = target + " - 4 * " + std::to_string(c.k);
    return R"(
    call routine
    mov [0x704], eax
    mov esi, )" +
           start + R"(
    mov edi, 0x300000
    mov ecx, )" +
           n + R"(
    rep movsd
    mov dword [0x300000 + 4 * )" +
           std::to_string(c.k) + "], " + std::to_string(CODE_NEW) + R"(
    mov esi, 0x300000
    mov edi, )" +
           start + R"(
    mov ecx, )" +
           n + R"(
    xor edx, edx
    jmp .l
    align 16
.l: mov eax, [esi]
    add edx, 0x11111111
    mov [edi], eax
    add esi, 4
    add edi, 4
    dec ecx
    jnz .l
    mov [0x700], edx
    call routine
    mov [0x708], eax
    hlt
    times 64 nop
    align 4096
    times 4096 nop
    times 0x13 nop
routine:
    mov eax, 0x22222222
    ret
    times 64 nop
)";
}

TEST_F(X86KeptStore, AStoreIntoTranslatedCodeOnPassKIsSeenByThatCode)
{
    for (const CodeStore &c : code_stores) {
        SCOPED_TRACE((c.own ? "the loop's own code, pass " : "a routine's code, pass ") +
                     std::to_string(c.k));
        ShapeOutcome out[2];
        for (int shape = 0; shape < 2; shape++) {
            uint64_t kept = tcg_probe_kept_stores;
            out[shape] = run_shape(shape == 0, code_store_program(c), 0x700, 3);
            if (shape == 1) {
                EXPECT_LT(kept, tcg_probe_kept_stores) << "the faster shape kept no store's check";
            }
        }
        expect_same(out[0], out[1], "the loop");
        int n = c.k + 1 + c.after;
        uint32_t sum = c.own
                           ? (uint32_t)(c.k + 1) * 0x11111111u + (uint32_t)(n - c.k - 1) * CODE_NEW
                           : (uint32_t)n * 0x11111111u;
        EXPECT_EQ(sum, out[1].results[0]) << "the loop's sum";
        EXPECT_EQ(0x22222222u, out[1].results[1]) << "the routine before the loop";
        EXPECT_EQ(c.own ? 0x22222222u : CODE_NEW, out[1].results[2]) << "the routine after it";
    }
}

// The loop run three times on one page: the page remapped to another
// frame and read (its entry filled again outside the loop) between the
// first and the second run, made read-only and read between the second
// and the third, which faults at its first store.
TEST_F(X86KeptStore, ARunAfterItsPageWasRemappedOrMadeReadOnlyProbesAfresh)
{
    const std::string program = "    SETGATE 14, pf_handler\n" + ks_paging() + R"(
    mov eax, cr0
    or eax, 0x10000
    mov cr0, eax
    mov esi, 0x300000
    mov edi, 0x40001800
    mov ecx, 64
    call copy
    mov dword [0x101004], 0x002a0063
    invlpg [0x40001000]
    mov eax, [0x40001ffc]
    mov esi, 0x300100
    mov edi, 0x40001800
    mov ecx, 64
    call copy
    mov dword [0x101004], 0x002a0061
    invlpg [0x40001000]
    mov eax, [0x40001ffc]
    mov esi, 0x300200
    mov edi, 0x40001800
    mov ecx, 64
    call copy
    mov dword [0x700], 1
    hlt
    align 16
copy:
    mov eax, [esi]
    add edx, eax
    mov [edi], eax
    add esi, 4
    add edi, 4
    dec ecx
    jnz copy
    ret
)" + pf_recording_handler();
    ShapeOutcome out[2];
    std::vector<uint8_t> frames[2];
    for (int shape = 0; shape < 2; shape++) {
        for (uint32_t f : {0x280000u, 0x2a0000u, 0x300000u}) {
            fill_pattern(f, f, 0x1000);
        }
        uint64_t kept = tcg_probe_kept_stores;
        out[shape] = run_shape(shape == 0, program, 0x600, 4);
        if (shape == 1) {
            EXPECT_LT(kept, tcg_probe_kept_stores) << "the faster shape kept no store's check";
        }
        for (uint32_t f : {0x280000u, 0x2a0000u}) {
            for (uint32_t i = 0; i < 0x1000; i++) {
                frames[shape].push_back(read_phys<uint8_t>(f + i));
            }
        }
    }
    expect_same(out[0], out[1], "the third run's fault");
    EXPECT_EQ(frames[0], frames[1]) << "the two frames";
    EXPECT_EQ(0u, read_phys<uint32_t>(0x700)) << "the third run did not fault";
    EXPECT_EQ(0x40001800u, out[1].results[0]) << "CR2";
    EXPECT_EQ(64u, out[1].results[1]) << "ECX";
    EXPECT_EQ(0x40001800u, out[1].results[2]) << "EDI";
    EXPECT_EQ(0x300200u, out[1].results[3]) << "ESI";
    for (uint32_t i = 0; i < 64; i++) {
        // The host's copy: the first run's words on the first frame, the
        // second run's on the second, nothing of the third's.
        EXPECT_EQ(pattern(0x300000 + 4 * i) | pattern(0x300001 + 4 * i) << 8 |
                      pattern(0x300002 + 4 * i) << 16 | (uint32_t)pattern(0x300003 + 4 * i) << 24,
                  read_phys<uint32_t>(0x280800 + 4 * i))
            << "word " << i << " of the first frame";
        EXPECT_EQ(pattern(0x300100 + 4 * i) | pattern(0x300101 + 4 * i) << 8 |
                      pattern(0x300102 + 4 * i) << 16 | (uint32_t)pattern(0x300103 + 4 * i) << 24,
                  read_phys<uint32_t>(0x2a0800 + 4 * i))
            << "word " << i << " of the second frame";
    }
}

// A loop that stores on and on within one page while this thread makes the
// page clean in the display's dirty log, round after round: each time a
// later store of the same run of the loop marks it dirty again.
TEST_F(X86KeptStore, AStoreLoopRunningOnMarksItsPageDirtyAfterEachReset)
{
    constexpr uint32_t page = 0x33000;
    const std::string program = R"(
    xor edi, edi
    xor ecx, ecx
    jmp .l
    align 16
.l: mov [edi + 0x33000], ecx
    add edi, 4
    and edi, 0xffc
    inc ecx
    cmp dword [0x7f0], 0
    je .l
    mov [0x700], ecx
    hlt
)";
    for (int shape = 0; shape < 2; shape++) {
        const char *name = shape == 0 ? "reference shape" : "faster shape";
        uint64_t kept = tcg_probe_kept_stores;
        start_shape(shape == 0, program);
        clean_rounds_until_told(page, 200, name);
        uint32_t passes = read_phys<uint32_t>(0x700);
        EXPECT_NE(0u, passes) << name;
        // The last pass stored ECX before its increment, at EDI before its step.
        uint32_t edi = env->regs[R_EDI];
        EXPECT_EQ(passes - 1, read_phys<uint32_t>(page + ((edi - 4) & 0xffc))) << name;
        if (shape == 1) {
            EXPECT_LT(kept, tcg_probe_kept_stores) << "the faster shape kept no store's check";
        }
    }
    tcg_reference_shape = false;
}

// A write watchpoint the debugger puts on the loop's page between two runs
// of the loop (the guest halted after the first; an NMI wakes it): the
// second run stops at the store of the watched word, in the pass that
// makes it, with the state and memory of the reference shape.
TEST_F(X86KeptStore, AWatchpointPutBetweenTwoRunsStopsTheSecondAtItsStore)
{
    const std::string program = R"(
    SETGATE 2, nmi_ret
    mov ebx, 1
    call run
    mov dword [0x700], 1
    hlt
    inc ebx
    call run
    mov dword [0x704], 1
    hlt
    align 16
run:
    mov edi, 0x310000
    mov ecx, 256
.l: mov [edi], ebx
    add edi, 4
    dec ecx
    jnz .l
    ret
nmi_ret:
    iret
)";
    for (uint32_t pass : {0u, 1u, 100u}) {
        uint32_t watched = 0x310000 + 4 * pass;
        ShapeOutcome at[2];
        std::vector<uint32_t> words[2];
        for (int shape = 0; shape < 2; shape++) {
            SCOPED_TRACE((shape ? "faster shape, pass " : "reference shape, pass ") +
                         std::to_string(pass));
            uint64_t kept = tcg_probe_kept_stores;
            run_to_watch_stop(shape == 0, program, watched, BP_MEM_WRITE, &at[shape],
                              &words[shape]);
            EXPECT_EQ(2u, at[shape].regs[R_EBX]) << "the stop is in the second run";
            for (uint32_t i = 0; i < 256; i++) {
                EXPECT_EQ(2u, read_phys<uint32_t>(0x310000 + 4 * i)) << "word " << i;
            }
            if (shape == 1) {
                EXPECT_LT(kept, tcg_probe_kept_stores) << "the faster shape kept no store's check";
            }
        }
        expect_same(at[0], at[1], "the stop");
        EXPECT_EQ(words[0], words[1]) << "memory at the stop";
        // The passes before the watched one stored 2, the ones after it not yet.
        if (pass) {
            EXPECT_EQ(2u, words[1][pass - 1]) << "the word before";
        }
        EXPECT_EQ(1u, words[1][pass + 1]) << "the word after";
    }
}

// A self loop's one load keeps the page it hit and that page's addend from
// one pass to the next in the faster shape.  These rows walk the load
// (bytes, words, dwords; up and down; strides that divide a page and ones
// that do not, small and large) from page to page of frames far apart,
// across 4 GiB, into and out of MMIO and through the alias of the page the
// loop's store writes, and run it after its page was remapped, made MMIO
// or unmapped, watched, remapped by another thread, or moved by the loop's
// own store: memory, the device's log and every register are the host
// model's and the reference shape's.
// The load walks, ESI the walker.
std::vector<KeptWalk> load_walks()
{
    std::vector<KeptWalk> v;
    for (int size : {1, 2, 4}) {
        add_page_end_walks(v, size);
        v.push_back({size, 3, 0xffffffef, KS_SRC, 12, "up across 4 GiB"});
        v.push_back({size, -3, 0x10, KS_SRC + 0x200, 12, "down across 4 GiB"});
        // Aligned: a load that straddles RAM and MMIO is split by the slow
        // path in both shapes.
        v.push_back({size, size, KS_VIRT + 0x4000 - 6 * size, KS_SRC, 16, "up into MMIO"});
        v.push_back({size, -size, KS_VIRT + 0x5000 + 5 * size, KS_SRC, 16, "down into MMIO"});
        // The store writes the load's page through its alias: each pass
        // reads the word the pass before stored, or the one it is about to
        // store over.
        v.push_back({size, 4, KS_VIRT + 0x3100 - 4, KS_VIRT + 0x1100, 30, "reads the last store"});
        v.push_back({size, 4, KS_VIRT + 0x3f00, KS_VIRT + 0x1f00, 30, "reads before the store"});
    }
    return v;
}

// EDX after ADD EDX, V; ADC EDX, 0.
uint32_t add_carry(uint32_t edx, uint32_t v)
{
    uint64_t sum = (uint64_t)edx + v;
    return (uint32_t)sum + (uint32_t)(sum >> 32);
}

std::string load_walk_loop(const KeptWalk &w)
{
    static const char *const loads[] = {nullptr, "movzx eax, byte [esi]", "movzx eax, word [esi]",
                                        nullptr, "mov eax, [esi]"};
    char s[400];
    snprintf(s, sizeof(s), R"(
    mov esi, 0x%x
    mov edi, 0x%x
    mov ecx, %d
    mov edx, 0x1234
    mov eax, 0x5a5a5a5a
    jmp .l
    align 16
.l: %s
    add edx, eax
    adc edx, 0
    mov [edi], eax
    add esi, %d
    add edi, 4
    dec ecx
    jnz .l
    hlt
)",
             w.walker, w.other, w.passes, loads[w.size], w.stride);
    return s;
}

class X86KeptLoad : public X86KeptStore
{
  protected:
    // Runs PROGRAM in both shapes, the faster one checked to have kept a
    // load's check.
    void both_kept(const std::string &program, hwaddr results, int n, ShapeOutcome out[2],
                   const std::function<void()> &before = {})
    {
        for (int shape = 0; shape < 2; shape++) {
            if (before) {
                before();
            }
            uint64_t kept = tcg_probe_kept_loads;
            out[shape] = run_shape(shape == 0, program, results, n);
            if (shape == 1) {
                EXPECT_LT(kept, tcg_probe_kept_loads) << "the faster shape kept no load's check";
            }
        }
        tcg_reference_shape = false;
    }
};

TEST_F(X86KeptLoad, LoadsWalkingFromPageToPageMatchTheHost)
{
    add_mmio_once();
    // The flash at the top and the bytes at 0 as the walks across 4 GiB
    // find them; the reset vector is loaded again over the top ones.
    for (uint32_t a = 0xffffff00; a != 0x100; a++) {
        uint8_t b = pattern(a);
        write_phys(a, &b, 1);
    }
    int cases = 0;
    for (const KeptWalk &w : load_walks()) {
        std::string loop = load_walk_loop(w);
        SCOPED_TRACE(std::string(w.what) + loop);
        std::vector<uint8_t> mem[2];
        std::vector<uint64_t> reads[2];
        ShapeOutcome out[2];
        walk_both(kl_paging() + loop, tcg_probe_kept_loads, "load", &MmioLog::reads, out, mem,
                  reads);
        expect_same(out[0], out[1], "the walk");
        EXPECT_EQ(mem[0], mem[1]) << "memory";
        EXPECT_EQ(reads[0], reads[1]) << "the device's reads";
        // The host's walk, on the frames' bytes as the row wrote them.
        fill_frames();
        std::map<uint32_t, uint8_t> ram;
        uint32_t esi = w.walker, edi = w.other, edx = 0x1234, eax = 0x5a5a5a5a, counter = 0;
        std::vector<uint64_t> device;
        for (int pass = 0; pass < w.passes; pass++) {
            uint32_t p = kl_phys(esi);
            if (p >= MMIO_BASE && p < MMIO_BASE + MMIO_SIZE) {
                device.push_back((uint64_t)(p - MMIO_BASE) << 8 | (unsigned)w.size);
                eax = ++counter * 0x01010101u ^ (p - MMIO_BASE);
                eax = w.size == 4 ? eax : eax & ((1u << 8 * w.size) - 1);
            } else {
                eax = 0;
                for (int b = w.size - 1; b >= 0; b--) {
                    eax = eax << 8 | model_byte(ram, esi + b);
                }
            }
            edx = add_carry(edx, eax);
            for (int b = 0; b < 4; b++) {
                ram[kl_phys(edi + b)] = (uint8_t)(eax >> 8 * b);
            }
            esi += w.stride;
            edi += 4;
        }
        EXPECT_EQ(frames_with(ram), mem[1]) << "memory against the host's walk";
        EXPECT_EQ(device, reads[1]) << "the device's reads against the host's walk";
        expect_walk_regs(out[1], edx, eax, edi, esi);
        cases++;
    }
    EXPECT_EQ(cases, 3 * (2 * 6 + 6));
}

// The loop run four times over one page: remapped to another frame and
// read (its entry filled again outside the loop) between the first and the
// second run, mapped onto MMIO between the second and the third, and made
// not present between the third and the fourth, which faults at its first
// load.
TEST_F(X86KeptLoad, ARunAfterItsPageWasRemappedMadeMmioOrUnmappedProbesAfresh)
{
    add_mmio_once();
    const std::string program = "    SETGATE 14, pf_handler\n" + ks_paging() + R"(
    xor edx, edx
    mov esi, 0x40001800
    mov edi, 0x300000
    mov ecx, 64
    call sum
    mov [0x610], edx
    mov dword [0x101004], 0x002a0003
    invlpg [0x40001000]
    mov eax, [0x40001ffc]
    mov esi, 0x40001800
    mov edi, 0x300100
    mov ecx, 64
    call sum
    mov [0x614], edx
    mov dword [0x101004], )" + std::to_string(MMIO_BASE | 3) +
                                R"(
    invlpg [0x40001000]
    mov esi, 0x40001800
    mov edi, 0x300200
    mov ecx, 16
    call sum
    mov [0x618], edx
    mov dword [0x101004], 0x002a0002
    invlpg [0x40001000]
    mov esi, 0x40001800
    mov edi, 0x300300
    mov ecx, 64
    call sum
    mov dword [0x61c], 1
    hlt
    align 16
sum:
    mov eax, [esi]
    add edx, eax
    adc edx, 0
    mov [edi], eax
    add esi, 4
    add edi, 4
    dec ecx
    jnz sum
    ret
)" + pf_recording_handler();
    std::vector<uint64_t> reads[2];
    ShapeOutcome out[2];
    both_kept(program, 0x600, 8, out, [&] {
        for (uint32_t f : {0x280000u, 0x2a0000u, 0x300000u}) {
            fill_pattern(f, f, 0x1000);
        }
        std::lock_guard<std::mutex> g(mmio_log().lock);
        mmio_log().reads.clear();
        mmio_log().counter = 0;
    });
    {
        std::lock_guard<std::mutex> g(mmio_log().lock);
        reads[1] = mmio_log().reads;
    }
    expect_same(out[0], out[1], "the fourth run's fault");
    EXPECT_EQ(0x40001800u, out[1].results[0]) << "CR2";
    EXPECT_EQ(64u, out[1].results[1]) << "ECX";
    EXPECT_EQ(0x300300u, out[1].results[2]) << "EDI";
    EXPECT_EQ(0x40001800u, out[1].results[3]) << "ESI";
    EXPECT_EQ(0u, out[1].results[7]) << "the fourth run did not fault";
    // The host's sums: the first frame's words, then the second's, then
    // the device's sixteen reads.
    uint32_t sum = 0;
    for (uint32_t frame : {0x280000u, 0x2a0000u}) {
        for (uint32_t i = 0; i < 64; i++) {
            uint32_t w = 0;
            for (int b = 3; b >= 0; b--) {
                w = w << 8 | pattern(frame + 0x800 + 4 * i + b);
            }
            sum = add_carry(sum, w);
            EXPECT_EQ(w, read_phys<uint32_t>(0x300000 + (frame == 0x280000 ? 0 : 0x100) + 4 * i))
                << "word " << i << " copied from frame " << frame;
        }
        EXPECT_EQ(sum, out[1].results[frame == 0x280000 ? 4 : 5]);
    }
    std::vector<uint64_t> device;
    for (uint32_t i = 0; i < 16; i++) {
        device.push_back((uint64_t)(0x800 + 4 * i) << 8 | 4);
        sum = add_carry(sum, (i + 1) * 0x01010101u ^ (0x800 + 4 * i));
    }
    EXPECT_EQ(sum, out[1].results[6]) << "the sum through the device";
    EXPECT_EQ(device, reads[1]) << "the device's reads";
}

// A read watchpoint the debugger puts on the loop's source between two
// runs of the loop (the guest halted after the first; an NMI wakes it):
// the second run stops at the load of the watched word, in the pass that
// makes it, with the state and memory of the reference shape.
TEST_F(X86KeptLoad, AReadWatchpointPutBetweenTwoRunsStopsTheSecondAtItsLoad)
{
    const std::string program = R"(
    SETGATE 2, nmi_ret
    xor ebx, ebx
    call run
    mov dword [0x700], 1
    hlt
    call run
    mov dword [0x704], 1
    hlt
    align 16
run:
    mov esi, 0x318000
    mov edi, 0x310000
    mov ecx, 256
.l: mov eax, [esi]
    add ebx, eax
    mov [edi], ebx
    add esi, 4
    add edi, 4
    dec ecx
    jnz .l
    ret
nmi_ret:
    iret
)";
    fill_pattern(0x318000, 0x318000, 0x400);
    for (uint32_t pass : {0u, 1u, 100u}) {
        uint32_t watched = 0x318000 + 4 * pass;
        ShapeOutcome at[2];
        std::vector<uint32_t> words[2];
        for (int shape = 0; shape < 2; shape++) {
            SCOPED_TRACE((shape ? "faster shape, pass " : "reference shape, pass ") +
                         std::to_string(pass));
            uint64_t kept = tcg_probe_kept_loads;
            run_to_watch_stop(shape == 0, program, watched, BP_MEM_READ, &at[shape], &words[shape]);
            EXPECT_EQ(0x318000u + 4 * pass, at[shape].regs[R_ESI])
                << "the stop is at the watched word";
            EXPECT_EQ(256u - pass, at[shape].regs[R_ECX]) << "the stop is in the second run";
            if (shape == 1) {
                EXPECT_LT(kept, tcg_probe_kept_loads) << "the faster shape kept no load's check";
            }
        }
        tcg_reference_shape = false;
        expect_same(at[0], at[1], "the stop");
        EXPECT_EQ(words[0], words[1]) << "memory at the stop";
        // The second run's sums so far over the first run's: the words
        // before the watched one are the second run's, the one after the
        // first's.
        uint32_t first = 0;
        for (uint32_t i = 0; i < 256; i++) {
            first += read_phys<uint32_t>(0x318000 + 4 * i);
        }
        uint32_t second = first;
        for (uint32_t i = 0; i < pass; i++) {
            second += read_phys<uint32_t>(0x318000 + 4 * i);
            EXPECT_EQ(second, words[1][i]) << "word " << i;
        }
        EXPECT_EQ(second, at[1].regs[R_EBX]) << "EBX at the stop";
    }
}

// The loop reads one page on and on while this thread remaps the page and
// asks the vCPU to flush its TLB: the loads read the new frame afterwards.
// Each frame's words hold their frame's tag over their offset; the loop
// stops at the word this thread then writes into the new frame.
TEST_F(X86KeptLoad, ALoadLoopRunningOnReadsItsPageRemappedByAnotherThread)
{
    const std::string program = paging_one_page_at_1g() + R"(
    xor esi, esi
    xor edx, edx
    jmp .l
    align 16
.l: mov eax, [esi + 0x40000000]
    add edx, eax
    mov [0x7f8], eax
    add esi, 4
    and esi, 0xffc
    cmp eax, 0x600dbeef
    jne .l
    mov [0x700], edx
    hlt
pf_handler:
    hlt
)";
    auto fill = [this](uint32_t frame, uint32_t tag) {
        std::vector<uint8_t> bytes(0x1000);
        for (uint32_t i = 0; i < 0x1000; i += 4) {
            uint32_t w = tag << 16 | i;
            memcpy(&bytes[i], &w, 4);
        }
        write_phys(frame, bytes);
    };
    auto tag_seen = [this] { return read_phys<uint32_t>(0x7f8) >> 16; };
    for (int shape = 0; shape < 2; shape++) {
        const char *name = shape == 0 ? "reference shape" : "faster shape";
        fill(0x200000, 0x1111);
        fill(0x300000, 0x2222);
        uint64_t kept = tcg_probe_kept_loads;
        start_shape(shape == 0, program);
        EXPECT_TRUE(run_until([&] { return tag_seen() == 0x1111; }, 2000)) << name;
        uint32_t pte = 0x00300003;
        write_phys(0x101000, &pte, 4);
        async_run_on_cpu(
            cs, [](CPUState *c, run_on_cpu_data) { tlb_flush(c); }, RUN_ON_CPU_NULL);
        EXPECT_TRUE(run_until([&] { return tag_seen() == 0x2222; }, 2000))
            << name << ": the loads still read the old frame";
        for (int i = 0; i < 50; i++) {
            bzl_unlock();
            g_usleep(100);
            bzl_lock();
            EXPECT_EQ(0x2222u, tag_seen()) << name << ": a load read the old frame";
        }
        uint32_t stop = 0x600dbeef;
        write_phys(0x300800, &stop, 4);
        EXPECT_TRUE(run_until([&] { return zatomic_read(&cs->halted) != 0; }, 2000)) << name;
        pause_all_vcpus();
        EXPECT_EQ(0x600dbeefu, env->regs[R_EAX]) << name;
        EXPECT_EQ(0x804u, env->regs[R_ESI]) << name;
        pte = 0x00200003;
        write_phys(0x101000, &pte, 4);
        if (shape == 1) {
            EXPECT_LT(kept, tcg_probe_kept_loads) << "the faster shape kept no load's check";
        }
    }
    tcg_reference_shape = false;
}

// The loop's own store to a device moves the RAM under the kept load's
// page (the memory map changes within that store's slow path, on the
// vCPU's thread): the loads of the passes after it read the new frame.
TEST_F(X86KeptLoad, AStoresSlowPathThatMovesTheLoadsPageIsSeenByTheNextPass)
{
    add_kept_alias_once();
    const std::string program = R"(
    mov esi, )" + std::to_string(KEPT_ALIAS + 0x800) +
                                R"(
    mov ecx, 40
    xor edx, edx
    jmp .l
    align 16
.l: mov eax, [esi]
    lea edx, [edx + edx * 8]
    add edx, eax
    xor edi, edi
    cmp ecx, 20
    setbe bl
    movzx edi, bl
    mov [)" + std::to_string(KEPT_DEVICE) +
                                R"(], edi
    add esi, 4
    dec ecx
    jnz .l
    mov [0x700], edx
    hlt
)";
    fill_pattern(0x200000, 0x200000, 0x1000);
    fill_pattern(0x300000, 0x300100, 0x1000);
    ShapeOutcome out[2];
    both_kept(program, 0x700, 1, out, [] { memory_region_set_alias_offset(kept_alias, 0x200000); });
    expect_same(out[0], out[1], "the loop");
    // The host's sum: the old frame's words on passes 40..20, the new
    // one's after the store of pass 20 moved it.
    uint32_t edx = 0;
    for (uint32_t ecx = 40, i = 0; ecx > 0; ecx--, i++) {
        uint32_t frame = ecx >= 20 ? 0x200000 : 0x300000;
        edx = edx * 9 + read_phys<uint32_t>(frame + 0x800 + 4 * i);
    }
    EXPECT_EQ(edx, out[1].results[0]);
    memory_region_set_alias_offset(kept_alias, 0x200000);
}

} // namespace
