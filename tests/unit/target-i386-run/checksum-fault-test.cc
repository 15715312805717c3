// The checksum copy's loop (loads, an ADD and ADC-of-0 chain, stores) with
// its load or its store moved to every place in the chain and faulting on a
// not-present page after some passes, and with a debugger's watchpoint on
// one of its stores: the state at the fault or stop (EFLAGS, every
// register, CR2, EIP, the memory copied so far) is the reference shape's.
// In the faster shape the loop keeps its registers and flag words in host
// registers, which each access's slow path stores before it calls out.
#include "accel/tcg/cpu-exec.h"
#include "run-fixture.h"
#include "tcg/tcg.h"

#include <array>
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
                    for (int passes : {1, 2, 7, 300}) {
                        if (sum && passes == 2) {
                            continue;
                        }
                        uint32_t start = starts[(passes + store_at) % 2];
                        int seed = store_at + passes;
                        SCOPED_TRACE(body(load_at, store_at, sum) +
                                     (load_faults ? "load" : "store") + " faults after " +
                                     std::to_string(passes) + " passes, edx " +
                                     std::to_string(start));
                        Outcome ref =
                            run(true, load_at, store_at, sum, load_faults, passes, start, seed);
                        Outcome fast =
                            run(false, load_at, store_at, sum, load_faults, passes, start, seed);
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
                        // A store after the ADD to EDI reaches the page a pass
                        // sooner.
                        int at = load_faults ? load_at : store_at;
                        int before = passes - (!load_faults && store_at > 3);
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
    EXPECT_EQ(cases, 2 * (CHAIN + 1) * 2 * (4 + 3 * (SUMS - 1)));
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
