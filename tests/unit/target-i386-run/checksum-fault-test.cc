// The checksum copy's loop (loads, an ADD and ADC-of-0 chain, stores) with
// its load or its store moved to every place in the chain and faulting on a
// not-present page in the first pass or after some passes, and with a debugger's watchpoint on
// one of its stores: the state at the fault or stop (EFLAGS, every
// register, CR2, EIP, the memory copied so far) is the reference shape's.
// In the faster shape the loop keeps its registers and flag words in host
// registers, which each access's slow path stores before it calls out.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// The chain without its two accesses; LOAD and STORE go before the
// instruction of that index (5: after DEC, right before JNZ).  The first
// two are the sum: the checksum's own, or another form or size of an add
// or subtract with or without its carry (SUMS).
const char *const sums[][2] = {
    {"add edx, eax", "adc edx, 0"},   {"sub edx, eax", "sbb edx, 0"},
    {"add dl, al", "adc dh, 0"},      {"add dx, ax", "adc dx, 0"},
    {"adc edx, eax", "adc edx, ebp"}, {"sub edx, eax", "sbb edx, ebx"},
    {"add edx, eax", "adc ebp, edx"}, {"add edx, eax", "adc edx, byte -1"},
};
const char *const rest[] = {"add esi, 4", "add edi, 4", "dec ecx"};
constexpr int CHAIN = 5;
constexpr int SUMS = sizeof(sums) / sizeof(sums[0]);

// The page at 0x40000000 (on physical 0x200000) is present, the one after
// it not: the access that reaches 0x40001000 faults.
constexpr uint32_t MAPPED = 0x40000000, UNMAPPED = 0x40001000, MAPPED_PHYS = 0x200000;
// Where the other access goes (identity-mapped).
constexpr uint32_t PLAIN = 0x300000;
constexpr uint32_t RESULTS = 0x600;

std::string body(int load_at, int store_at, int sum = 0)
{
    std::string s = ".l:\n";
    for (int i = 0; i <= CHAIN; i++) {
        if (i == load_at) {
            s += "    mov eax, [esi]\n";
        }
        if (i == store_at) {
            s += "    mov [edi], eax\n";
        }
        if (i < CHAIN) {
            s += std::string("    ") + (i < 2 ? sums[sum][i] : rest[i - 2]) + "\n";
        }
    }
    return s + "    jnz .l\n";
}

// The #PF handler records CR2, the faulting EIP, the pushed EFLAGS and the
// eight registers as the fault left them, then halts.
const char *handler = R"(
pf_handler:
    mov [0x610], eax
    mov [0x614], ecx
    mov [0x618], edx
    mov [0x61c], ebx
    lea eax, [esp + 16]
    mov [0x620], eax
    mov [0x624], ebp
    mov [0x628], esi
    mov [0x62c], edi
    mov eax, cr2
    mov [0x600], eax
    mov eax, [esp + 4]
    mov [0x604], eax
    mov eax, [esp + 12]
    mov [0x608], eax
    hlt
)";

// The source words: carries out of the sum both ways, and sums at the
// all-ones and sign edges (an ADC of 0 that carries on, or overflows).
uint32_t word(int i, int seed)
{
    static const uint32_t edges[] = {0xffffffff, 0x00000001, 0x7fffffff, 0x80000000,
                                     0xfffffffe, 0x0000000f, 0x12345678, 0xedcba987};
    return edges[(i * 3 + seed) % 8] + (uint32_t)(i / 8) * (seed & 1 ? 0x01010101 : 0);
}

class X86ChecksumFault : public X86ShapeBootTest
{
  protected:
    // The first N source words of SEED at physical ADDR.
    void write_words(uint32_t addr, int n, int seed)
    {
        std::vector<uint8_t> data(4 * n);
        for (int i = 0; i < n; i++) {
            uint32_t w = word(i, seed);
            memcpy(&data[4 * i], &w, 4);
        }
        write_phys(addr, data);
    }
    // Runs the vCPU until a watchpoint stops it (about two seconds at most);
    // true when one did.
    bool run_until_watchpoint()
    {
        if (!running) {
            vm_start();
            running = true;
        } else {
            resume_all_vcpus();
        }
        bool hit = false;
        for (int i = 0; i < 2000 && !hit; i++) {
            bzl_unlock();
            g_usleep(i < 100 ? 100 : 1000);
            bzl_lock();
            main_loop_wait(true);
            hit = zatomic_read(&cs->watchpoint_hit) != nullptr;
        }
        pause_all_vcpus();
        return hit;
    }
    struct Outcome {
        std::vector<uint32_t> results;
        std::vector<uint32_t> copied;
        uint32_t regs[8];
        std::vector<uint32_t> vectors;
    };
    // One shape's run: PASSES passes before the access that faults (the load
    // when LOAD_FAULTS, else the store), EDX starting at START.
    Outcome run(bool reference, int load_at, int store_at, int sum, bool load_faults, int passes,
                uint32_t start, int seed)
    {
        return run(reference, body(load_at, store_at, sum), load_faults, passes, start, seed, 0);
    }
    // The same with the loop LOOP, whose faulting store is BACK bytes past
    // EDI.
    Outcome run(bool reference, const std::string &loop, bool load_faults, int passes,
                uint32_t start, int seed, uint32_t back)
    {
        reset(reference, RESULTS, 0x40);
        uint32_t src = load_faults ? UNMAPPED - 4 * passes : PLAIN;
        uint32_t dst = load_faults ? PLAIN + 0x10000 : UNMAPPED - 4 * passes - back;
        uint32_t src_phys = load_faults ? MAPPED_PHYS + (src - MAPPED) : src;
        uint32_t dst_phys = load_faults ? dst : MAPPED_PHYS + (dst - MAPPED);
        write_words(src_phys, passes + 1, seed);
        write_phys(dst_phys, std::vector<uint8_t>(4 * (passes + 1) + back, 0xcc));
        char regs[160];
        snprintf(regs, sizeof(regs),
                 "    mov esi, 0x%x\n    mov edi, 0x%x\n    mov ecx, 0x%x\n    mov edx, 0x%x\n"
                 "    mov eax, 0x5a5a5a5a\n    mov ebx, 0x1234\n    mov ebp, 0x4321\n",
                 src, dst, passes + 100, start);
        EXPECT_TRUE(boot(paging_one_page_at_1g() + regs + "    jmp .l\n    align 16\n" + loop +
                         "    mov dword [0x630], 1\n    hlt\n" + handler));
        Outcome o;
        for (int i = 0; i < 13; i++) {
            o.results.push_back(read_phys<uint32_t>(RESULTS + 4 * i));
        }
        for (uint32_t i = 0; i <= passes + back / 4; i++) {
            o.copied.push_back(read_phys<uint32_t>(dst_phys + 4 * i));
        }
        for (int i = 0; i < 8; i++) {
            o.regs[i] = env->regs[i];
        }
        o.vectors = stub_vectors();
        return o;
    }
};

// The sum of WORDS words the way the loop adds them (add, then adc of 0).
uint32_t checksum(int words, uint32_t start, int seed)
{
    uint32_t edx = start;
    for (int i = 0; i < words; i++) {
        uint64_t t = (uint64_t)edx + word(i, seed);
        edx = (uint32_t)t + (uint32_t)(t >> 32);
    }
    return edx;
}

TEST_F(X86ChecksumFault, ALoadOrStoreFaultingAnywhereInTheChainShowsTheReferenceState)
{
    const uint32_t starts[] = {0, 0xfffffff0};
    int cases = 0;
    for (int sum = 0; sum < SUMS; sum++) {
        for (int load_at = 0; load_at < 2; load_at++) {
            for (int store_at = 0; store_at <= CHAIN; store_at++) {
                for (bool load_faults : {false, true}) {
                    for (int passes : {0, 1, 2, 7, 300}) {
                        if (sum && passes == 2) {
                            continue;
                        }
                        uint32_t start = starts[(passes + store_at) % 2];
                        int seed = store_at + passes;
                        SCOPED_TRACE(body(load_at, store_at, sum) +
                                     (load_faults ? "load" : "store") + " faults after " +
                                     std::to_string(passes) + " passes, edx " +
                                     std::to_string(start));
                        // A store after the ADD to EDI reaches the page a pass
                        // sooner; in the first pass, from the word before it.
                        bool sooner = !load_faults && store_at > 3;
                        uint32_t back = passes == 0 && sooner ? 4 : 0;
                        std::string loop = body(load_at, store_at, sum);
                        Outcome ref = run(true, loop, load_faults, passes, start, seed, back);
                        uint64_t kept = tcg_probe_kept_loads;
                        Outcome fast = run(false, loop, load_faults, passes, start, seed, back);
                        if (sum == 0 && load_at == 0 && store_at == 2) {
                            // The benchmark's own loop, whose load keeps its
                            // check across passes: these faults are that
                            // path's.
                            EXPECT_LT(kept, tcg_probe_kept_loads)
                                << "the faster shape kept no load's check";
                        }
                        EXPECT_TRUE(ref.vectors.empty()) << testing::PrintToString(ref.vectors);
                        EXPECT_EQ(UNMAPPED, ref.results[0]) << "CR2";
                        EXPECT_EQ(0u, ref.results[12]) << "the loop ended without a fault";
                        EXPECT_EQ(ref.results, fast.results)
                            << "CR2, EIP, EFLAGS, registers at the fault";
                        EXPECT_EQ(ref.copied, fast.copied) << "memory stored before the fault";
                        for (int r = 0; r < 8; r++) {
                            EXPECT_EQ(ref.regs[r], fast.regs[r]) << "reg" << r;
                        }
                        // The sum at the fault, where the load comes first:
                        // the faulting pass's word is in it once its ADC ran.
                        int at = load_faults ? load_at : store_at;
                        int before = std::max(0, passes - sooner);
                        if (sum == 0 && load_at == 0 && at != 1) {
                            EXPECT_EQ(checksum(at > 1 ? before + 1 : before, start, seed),
                                      ref.results[6])
                                << "EDX at the fault";
                        }
                        cases++;
                    }
                }
            }
        }
    }
    EXPECT_EQ(cases, 2 * (CHAIN + 1) * 2 * (5 + 4 * (SUMS - 1)));
}

// The loop's end in every form of its last flag writer before the back
// edge (a decrement, subtract, add, increment or compare, in all three
// sizes) after 1, 2, 3 or 40 passes, entered with flags of another kind:
// EFLAGS after the loop are the host CPU's for the same pointer steps and
// last instruction, and the state is the reference shape's.  The faster
// shape translates some such loops twice over (a first pass, then the
// loop), so the end after one pass and after more leaves by different code.
struct Tail {
    const char *insn;
    // ECX and EBX before the loop for PASSES passes.
    uint32_t (*ecx)(uint32_t passes);
    uint32_t (*ebx)(uint32_t passes);
    // The pass's pointer steps and INSN on the host; returns EFLAGS.
    uint64_t (*host)(uint32_t &ecx, uint32_t &esi, uint32_t &edi, uint32_t ebx);
};
#define HOST_PASS(text)                                                                            \
    [](uint32_t &ecx, uint32_t &esi, uint32_t &edi, uint32_t ebx) -> uint64_t {                    \
        uint64_t f;                                                                                \
        asm volatile(".intel_syntax noprefix\n add esi, 4\n add edi, 4\n " text                    \
                     "\n pushfq\n pop rax\n .att_syntax prefix"                                    \
                     : "=a"(f), "+c"(ecx), "+S"(esi), "+D"(edi)                                    \
                     : "b"(ebx)                                                                    \
                     : "cc");                                                                      \
        return f;                                                                                  \
    }
const Tail tails[] = {
    {"dec ecx", [](uint32_t n) { return n; }, [](uint32_t) { return 0u; }, HOST_PASS("dec ecx")},
    {"sub ecx, 1", [](uint32_t n) { return n; }, [](uint32_t) { return 0u; },
     HOST_PASS("sub ecx, 1")},
    {"add ecx, -1", [](uint32_t n) { return n; }, [](uint32_t) { return 0u; },
     HOST_PASS("add ecx, -1")},
    {"inc ecx", [](uint32_t n) { return -n; }, [](uint32_t) { return 0u; }, HOST_PASS("inc ecx")},
    {"cmp esi, ebx", [](uint32_t) { return 7u; }, [](uint32_t n) { return PLAIN + 4 * n; },
     HOST_PASS("cmp esi, ebx")},
    {"dec cx", [](uint32_t n) { return 0xabcd0000 + n; }, [](uint32_t) { return 0u; },
     HOST_PASS("dec cx")},
    {"sub cx, 1", [](uint32_t n) { return 0x43210000 + n; }, [](uint32_t) { return 0u; },
     HOST_PASS("sub cx, 1")},
    {"inc cx", [](uint32_t n) { return 0x5a5a0000 + (0x10000 - n); }, [](uint32_t) { return 0u; },
     HOST_PASS("inc cx")},
    {"cmp si, bx", [](uint32_t) { return 7u; },
     [](uint32_t n) { return 0x55550000 + ((PLAIN + 4 * n) & 0xffff); }, HOST_PASS("cmp si, bx")},
    {"dec cl", [](uint32_t n) { return 0x12345600 + n; }, [](uint32_t) { return 0u; },
     HOST_PASS("dec cl")},
    {"add cl, 0xff", [](uint32_t n) { return 0x11111100 + n; }, [](uint32_t) { return 0u; },
     HOST_PASS("add cl, 0xff")},
    {"inc cl", [](uint32_t n) { return 0x77777700 + (0x100 - n); }, [](uint32_t) { return 0u; },
     HOST_PASS("inc cl")},
};
#undef HOST_PASS

TEST_F(X86ChecksumFault, ALoopLeftAfterAnyPassShowsTheFlagsOfItsLastInstruction)
{
    // The flags the loop is entered with: a subtract's, EFLAGS as a word
    // (all six set), a logic op's.
    const char *const entries[] = {"    cmp eax, ebp\n", "    push 0x8d7\n    popfd\n",
                                   "    test eax, eax\n"};
    constexpr uint32_t ARITH = 0x8d5; // CF PF AF ZF SF OF
    int cases = 0;
    for (const Tail &t : tails) {
        std::string loop = body(0, 2);
        loop.replace(loop.find("dec ecx"), strlen("dec ecx"), t.insn);
        for (const char *entry : entries) {
            for (uint32_t passes : {1u, 2u, 3u, 40u}) {
                for (bool wraps : {false, true}) {
                    // EDI's last step wraps (the stores go to the firmware's
                    // read-only top of memory): the carry DEC and INC keep is set.
                    uint32_t dst = wraps ? 0u - 4 * passes : PLAIN + 0x10000;
                    SCOPED_TRACE(std::string(entry) + loop + std::to_string(passes) + " passes" +
                                 (wraps ? ", EDI wraps" : ""));
                    uint32_t ecx = t.ecx(passes), esi = PLAIN, edi = dst;
                    uint64_t host = 0;
                    uint32_t host_passes = 0;
                    do {
                        host = t.host(ecx, esi, edi, t.ebx(passes));
                        host_passes++;
                    } while (!(host & 0x40) && host_passes < 1000);
                    ASSERT_EQ(passes, host_passes) << "the table's counts";
                    char regs[200];
                    snprintf(regs, sizeof(regs),
                             "    mov esi, 0x%x\n    mov edi, 0x%x\n    mov ecx, 0x%x\n"
                             "    mov ebx, 0x%x\n    xor edx, edx\n    mov eax, 0x5a5a5a5a\n"
                             "    mov ebp, 0x4321\n",
                             PLAIN, dst, t.ecx(passes), t.ebx(passes));
                    std::string program = std::string(regs) + entry + "    jmp .l\n    align 16\n" +
                                          loop + "    pushfd\n    pop dword [0x640]\n    hlt\n";
                    ShapeOutcome out[2];
                    for (bool reference : {true, false}) {
                        write_words(PLAIN, passes + 1, passes);
                        out[reference] = run_shape(reference, program, 0x640, 1);
                    }
                    EXPECT_EQ(host & ARITH, out[1].results[0] & ARITH) << "EFLAGS against the host";
                    EXPECT_EQ(out[1].results, out[0].results) << "EFLAGS";
                    for (int r = 0; r < 8; r++) {
                        EXPECT_EQ(out[1].regs[r], out[0].regs[r]) << "reg" << r;
                    }
                    EXPECT_EQ(ecx, out[1].regs[R_ECX]);
                    EXPECT_EQ(esi, out[1].regs[R_ESI]);
                    EXPECT_EQ(edi, out[1].regs[R_EDI]);
                    EXPECT_EQ(checksum(passes, 0, passes), out[1].regs[R_EDX]);
                    EXPECT_TRUE(out[0].vectors.empty() && out[1].vectors.empty());
                    cases++;
                }
            }
        }
    }
    EXPECT_EQ(cases, (int)(sizeof(tails) / sizeof(tails[0])) * 3 * 4 * 2);
}

// A device that raises an NMI at the store of one pass (nmi_pass, counted
// from 1): the NMI is taken right after that store.
std::atomic<int> nmi_pass{0}, nmi_writes{0};
const MemoryRegionOps nmi_device_ops = {
    .read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; },
    .write =
        [](void *, hwaddr, uint64_t, unsigned) {
            if (++nmi_writes == nmi_pass) {
                cpu_interrupt(current_cpu, CPU_INTERRUPT_NMI);
            }
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};
constexpr uint32_t NMI_DEVICE_BASE = 0x08300000;

// An NMI in the first pass, in the second (the first after the back edge)
// or in the third, raised by the pass's store to a device after the last
// flag writer, in a loop of each such writer: the handler finds the
// jump back in the pushed EIP and that writer's flags in the pushed EFLAGS
// (the host CPU's), and the loop then runs on to the reference's end.
TEST_F(X86ChecksumFault, AnNmiInAPassShowsTheFlagsOfItsLastFlagWriter)
{
    map_test_device_once(&nmi_device_ops, "nmi-device", NMI_DEVICE_BASE, 0x1000);
    constexpr uint32_t ARITH = 0x8d5;
    constexpr uint32_t PASSES = 40;
    int cases = 0;
    for (const Tail &t : tails) {
        std::string loop = body(0, CHAIN);
        loop.replace(loop.find("dec ecx"), strlen("dec ecx"), t.insn);
        loop.replace(loop.find("    jnz .l"), 0, ".j:\n");
        for (int k : {1, 2, 3}) {
            SCOPED_TRACE(loop + "NMI after pass " + std::to_string(k));
            uint32_t ecx = t.ecx(PASSES), esi = PLAIN, edi = NMI_DEVICE_BASE;
            uint64_t host = 0;
            for (int i = 0; i < k; i++) {
                host = t.host(ecx, esi, edi, t.ebx(PASSES));
            }
            char regs[200];
            snprintf(regs, sizeof(regs),
                     "    mov esi, 0x%x\n    mov edi, 0x%x\n    mov ecx, 0x%x\n"
                     "    mov ebx, 0x%x\n    xor edx, edx\n    mov ebp, 0x4321\n",
                     PLAIN, NMI_DEVICE_BASE, t.ecx(PASSES), t.ebx(PASSES));
            std::string program = "    SETGATE 2, nmi_handler\n" + std::string(regs) +
                                  "    cmp eax, ebp\nloop_top:\n    jmp .l\n    align 16\n" + loop +
                                  R"(
    pushfd
    pop dword [0x640]
    hlt
nmi_handler:
    mov eax, [esp]
    sub eax, loop_top.j
    mov [0x644], eax
    mov eax, [esp + 8]
    mov [0x648], eax
    mov [0x64c], ecx
    mov [0x650], edx
    mov [0x654], edi
    inc dword [0x658]
    iretd
)";
            ShapeOutcome out[2];
            for (bool reference : {true, false}) {
                write_words(PLAIN, PASSES + 1, k);
                nmi_writes = 0;
                nmi_pass = k;
                out[reference] = run_shape(reference, program, 0x640, 7);
            }
            nmi_pass = 0;
            EXPECT_EQ(1u, out[1].results[6]) << "one NMI";
            EXPECT_EQ(0u, out[1].results[1]) << "taken right after the store";
            EXPECT_EQ(host & ARITH, out[1].results[2] & ARITH) << "EFLAGS against the host";
            EXPECT_EQ(ecx, out[1].results[3]);
            EXPECT_EQ(checksum(k, 0, k), out[1].results[4]);
            EXPECT_EQ(edi, out[1].results[5]);
            EXPECT_EQ(out[1].results, out[0].results) << "EFLAGS at the end, the NMI's record";
            for (int r = 0; r < 8; r++) {
                EXPECT_EQ(out[1].regs[r], out[0].regs[r]) << "reg" << r;
            }
            EXPECT_TRUE(out[0].vectors.empty() && out[1].vectors.empty());
            cases++;
        }
    }
    EXPECT_EQ(cases, (int)(sizeof(tails) / sizeof(tails[0])) * 3);
}

// The flag word a sum's ADD leaves is its result.  Between two stores
// after it the sum's register changes (LEA, MOV, XCHG, NOT: no flags), or
// a third store runs: the second store's fault still shows the ADD's flags.
TEST_F(X86ChecksumFault, AFaultAtTheSecondStoreAfterTheSumShowsTheSumsFlags)
{
    const char *const changes[] = {"lea edx, [edx + 1]", "mov edx, ebx", "xchg edx, ebp", "not edx",
                                   "mov [edi + 0x400], ebx"};
    for (const char *change : changes) {
        for (int passes : {1, 3, 100}) {
            std::string loop = std::string(".l:\n    mov eax, [esi]\n    add edx, eax\n"
                                           "    mov [edi], eax\n    ") +
                               change +
                               "\n    mov [edi + 0x800], eax\n    add esi, 4\n"
                               "    add edi, 4\n    dec ecx\n    jnz .l\n";
            SCOPED_TRACE(loop + std::to_string(passes) + " passes");
            Outcome ref = run(true, loop, false, passes, 0xfffffff0, passes, 0x800);
            Outcome fast = run(false, loop, false, passes, 0xfffffff0, passes, 0x800);
            EXPECT_TRUE(ref.vectors.empty()) << testing::PrintToString(ref.vectors);
            EXPECT_EQ(UNMAPPED, ref.results[0]) << "CR2";
            EXPECT_EQ(ref.results, fast.results) << "CR2, EIP, EFLAGS, registers at the fault";
            EXPECT_EQ(ref.copied, fast.copied) << "memory stored before the fault";
        }
    }
}

// A device whose writes log the value with the vCPU's EFLAGS and EDX as the
// access finds them (what device code reading the vCPU would see).
constexpr uint32_t DEVICE_BASE = 0x08200000; // past RAM, clear of other rows' devices
struct DeviceLog {
    std::mutex lock;
    std::vector<std::array<uint32_t, 3>> writes;
};
DeviceLog &device_log()
{
    static DeviceLog log;
    return log;
}
const MemoryRegionOps state_device_ops = {
    .read = [](void *, hwaddr, unsigned) -> uint64_t { return 0; },
    .write =
        [](void *, hwaddr, uint64_t value, unsigned) {
            const CPUX86State *e = &X86_CPU(current_cpu)->env;
            DeviceLog &d = device_log();
            std::lock_guard<std::mutex> g(d.lock);
            d.writes.push_back({(uint32_t)value, (uint32_t)cpu_compute_eflags(e), e->regs[R_EDX]});
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

void add_state_device_once()
{
    map_test_device_once(&state_device_ops, "state-device", DEVICE_BASE, 0x1000);
}

// The chain's store goes to a device (EDI does not move) right after the
// ADC or at another place: the device sees one write a pass, with the
// flags and sum of that point, and the loop's end is the reference's.
TEST_F(X86ChecksumFault, AStoreToADeviceInTheChainSeesTheFlagsOfItsPlace)
{
    add_state_device_once();
    for (int store_at = 0; store_at <= CHAIN; store_at++) {
        for (uint32_t start : {0u, 0xfffffff0u}) {
            std::string loop = body(0, store_at);
            // EDI stays on the device.
            size_t at = loop.find("    add edi, 4\n");
            loop.erase(at, strlen("    add edi, 4\n"));
            SCOPED_TRACE(loop + "edx " + std::to_string(start));
            std::vector<std::array<uint32_t, 3>> seen[2];
            uint32_t end_regs[2][8];
            for (bool reference : {true, false}) {
                reset(reference, RESULTS, 0x40);
                write_words(PLAIN, 64, store_at);
                {
                    std::lock_guard<std::mutex> g(device_log().lock);
                    device_log().writes.clear();
                }
                char regs[160];
                snprintf(regs, sizeof(regs),
                         "    mov esi, 0x%x\n    mov edi, 0x%x\n    mov ecx, 64\n"
                         "    mov edx, 0x%x\n    mov eax, 0x5a5a5a5a\n",
                         PLAIN, DEVICE_BASE, start);
                EXPECT_TRUE(boot(std::string(regs) + "    jmp .l\n    align 16\n" + loop +
                                 "    pushfd\n    pop ebx\n    hlt\n"));
                std::lock_guard<std::mutex> g(device_log().lock);
                seen[reference] = device_log().writes;
                for (int r = 0; r < 8; r++) {
                    end_regs[reference][r] = env->regs[r];
                }
            }
            EXPECT_EQ(64u, seen[1].size()) << "one device write a pass";
            EXPECT_EQ(seen[1], seen[0]) << "value, EFLAGS and EDX at each write";
            for (int r = 0; r < 8; r++) {
                EXPECT_EQ(end_regs[1][r], end_regs[0][r]) << "reg" << r;
            }
            EXPECT_EQ(checksum(64, start, store_at), end_regs[0][R_EDX]);
        }
    }
}

// A write watchpoint on the store of one pass of the loop with the store
// right after the ADC: the stop shows the ADC's flags (flag words the
// faster shape keeps in host registers until the store's slow path) and
// the sum.
TEST_F(X86ChecksumFault, AWatchpointOnAStoreInTheChainShowsTheAdcFlags)
{
    for (uint32_t start : {0u, 0xfffffff0u, 0x7ffffff0u}) {
        for (int passes : {1, 5, 200}) {
            uint32_t flags[2], edx[2], eip[2];
            for (bool reference : {true, false}) {
                SCOPED_TRACE(std::string(reference ? "reference" : "faster") + " shape, edx " +
                             std::to_string(start) + ", pass " + std::to_string(passes));
                reset(reference, RESULTS, 0x40);
                write_words(PLAIN, 256, passes);
                char regs[160];
                snprintf(regs, sizeof(regs),
                         "    mov esi, 0x%x\n    mov edi, 0x%x\n    mov ecx, 256\n"
                         "    mov edx, 0x%x\n",
                         PLAIN, PLAIN + 0x10000, start);
                load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
                load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + regs +
                                          "    jmp .l\n    align 16\n" + body(0, 2) + "    hlt\n");
                uint32_t watched = PLAIN + 0x10000 + 4 * (passes - 1);
                cpu_watchpoint_insert(cs, watched, 4, BP_GDB | BP_MEM_WRITE, nullptr);
                EXPECT_TRUE(run_until_watchpoint()) << "no stop at the watchpoint";
                flags[reference] = (uint32_t)cpu_compute_eflags(env);
                edx[reference] = env->regs[R_EDX];
                eip[reference] = env->eip;
                cs->watchpoint_hit = nullptr;
                cpu_watchpoint_remove_all(cs, BP_GDB);
                EXPECT_TRUE(run_until_halt(2));
                EXPECT_EQ(checksum(256, start, passes), env->regs[R_EDX]);
            }
            EXPECT_EQ(flags[1], flags[0]) << "EFLAGS at the stop";
            EXPECT_EQ(edx[1], edx[0]);
            EXPECT_EQ(eip[1], eip[0]);
            EXPECT_EQ(checksum(passes, start, passes), edx[1]);
        }
    }
}

} // namespace
