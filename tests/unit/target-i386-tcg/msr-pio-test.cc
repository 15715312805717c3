// The MSR table row by row, the APIC base written under the BZL, and the
// port I/O helpers with their timing.
#include "util/osdep.h"
#include "util/perf-stat.h"
#include "hw/core/zdev.h"
#include "hw/intc/apic.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/system/msr-helper.h"
#include "target/i386/tcg/system/pio-helper.h"
#include "target-i386/x86-ram-fixture.h"
#include "zom/object.h"

#include "target-i386-tcg/helper-loop.h"

#include <set>
#include <thread>

namespace
{

constexpr uint64_t ALL = ~uint64_t(0);
// The value marks a read-only row, so a row that really wrote 0x5a5a5a5a5a5a5a5a would have its
// write skipped. None of the rows below uses it as data.
constexpr uint64_t NO_WRITE = 0x5a5a5a5a5a5a5a5aULL;

// With want_gp set, the fault is expected from the WRMSR, or from the RDMSR when write is
// NO_WRITE. In both cases want_read is not compared.
struct MsrCase {
    const char *what;
    uint32_t index;
    uint64_t write; // NO_WRITE: only read
    bool want_gp;
    uint64_t want_read;
};

// Read after the write (or alone), in order; the CPU is a fresh xp-p4 with
// mcg_cap 0x10a (10 banks, MCG_CTL present) set by the fixture.
const MsrCase msr_cases[] = {
    {"APIC base without an APIC reads the BSP bit", 0x1b, NO_WRITE, false, 0x100},
    {"APIC base with a reserved bit 9", 0x1b, 0xfee00200, true, 0x100},
    {"SMI count reads, ignores writes", 0x34, 5, false, 3},
    {"core and thread count", 0x35, 7, false, 0x00010001},
    {"microcode revision", 0x8b, 1, false, 0x0000001500000000ULL},
    {"MTRRCAP", 0xfe, 0, false, 0x508},
    {"SYSENTER_CS keeps 16 bits", 0x174, 0x12345678, false, 0x5678},
    {"SYSENTER_ESP drops EDX", 0x175, 0x1111111122222222ULL, false, 0x22222222},
    {"SYSENTER_EIP drops EDX", 0x176, 0x3333333344444444ULL, false, 0x44444444},
    {"MCG_CAP is read-only", 0x179, 0, false, 0x10a},
    {"MCG_STATUS", 0x17a, 5, false, 5},
    {"MCG_CTL takes 0", 0x17b, 0, false, 0},
    {"MCG_CTL refuses 1 quietly", 0x17b, 1, false, 0},
    {"MCG_CTL takes all ones", 0x17b, ALL, false, ALL},
    {"PERF_STATUS", 0x198, 0, false, 0x00000400000003e8ULL},
    {"MISC_ENABLE", 0x1a0, 0x1, false, 0x1},
    {"MTRR_PHYSBASE3", 0x206, 0x80000006, false, 0x80000006},
    {"MTRR_PHYSMASK3", 0x207, 0xff0000800ULL, false, 0xff0000800ULL},
    {"MTRR_FIX64K", 0x250, 0x0606060606060606ULL, false, 0x0606060606060606ULL},
    {"MTRR_FIX16K_A0000", 0x259, 0x0101, false, 0x0101},
    {"MTRR_FIX4K_F8000", 0x26f, 0x05, false, 0x05},
    {"PAT unchecked", 0x277, 0xdeadbeefcafef00dULL, false, 0xdeadbeefcafef00dULL},
    {"MTRR_DEF_TYPE", 0x2ff, 0xc06, false, 0xc06},
    {"MC2_CTL takes 0", 0x408, 0, false, 0},
    {"MC2_CTL refuses 5 quietly", 0x408, 5, false, 0},
    {"MC2_CTL takes all ones", 0x408, ALL, false, ALL},
    {"MC9_MISC", 0x427, 0x77, false, 0x77},
    {"beyond the banks", 0x428, 0x77, false, 0},
    {"PKRS with EDX set", 0x6e1, 0x100000000ULL, true, 0},
    {"PKRS", 0x6e1, 0x55, false, 0x55},
    {"x2APIC without x2APIC mode", 0x802, NO_WRITE, true, 0},
    {"x2APIC write without x2APIC mode", 0x808, 0, true, 0},
    {"BNDCFGS", 0xd90, 0x1003, false, 0x1003},
    {"EFER: NXE without NX stays clear", 0xc0000080, 0x800, false, 0},
    {"EFER: LMA is not writable", 0xc0000080, 0x400, false, 0},
    {"STAR", 0xc0000081, 0x0023001000000000ULL, false, 0x0023001000000000ULL},
    {"TSC_AUX reads 0", 0xc0000103, 0x77, false, 0},
    {"VM_HSAVE_PA not page-aligned", 0xc0010117, 0x1001, true, 0},
    {"VM_HSAVE_PA above phys-bits", 0xc0010117, 1ULL << 36, true, 0},
    {"VM_HSAVE_PA", 0xc0010117, 0x1000, false, 0x1000},
    {"TSC is not in the table", 0x10, 0x1234, false, 0},
    {"FEATURE_CONTROL is not in the table", 0x3a, 5, false, 0},
};

class Msr : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        // The rows for 0x179, 0x34 and 0x8b expect these three seeds back. The low byte of 0x10a
        // also sets the limit for the bank registers: ten banks of four MSRs from 0x400 end at
        // 0x427, which makes 0x428 the first index beyond them.
        env->mcg_cap = 0x10a;
        env->msr_smi_count = 3;
        cpu->ucode_rev = 0x0000001500000000ULL;
    }
    // Passes the value as EDX:EAX, so 0x1111111122222222 becomes EDX 0x11111111 and EAX
    // 0x22222222. The returned pair is exception and error code, with -1 as the exception when
    // nothing was raised.
    std::pair<int, int> wrmsr(uint32_t index, uint64_t v)
    {
        env->regs[R_ECX] = index;
        env->regs[R_EAX] = uint32_t(v);
        env->regs[R_EDX] = uint32_t(v >> 32);
        return raised_by(cpu.get(), [&] { target_i386_helper_wrmsr(env); });
    }
    std::pair<int, int> rdmsr(uint32_t index, uint64_t *v)
    {
        env->regs[R_ECX] = index;
        // The markers show whether RDMSR wrote its result registers. After a refused read *v is
        // built from them, so a caller has to check the exception before using the value.
        env->regs[R_EAX] = 0xdead;
        env->regs[R_EDX] = 0xbeef;
        auto r = raised_by(cpu.get(), [&] { target_i386_helper_rdmsr(env); });
        *v = (uint64_t(env->regs[R_EDX]) << 32) | env->regs[R_EAX];
        return r;
    }
};

TEST_F(Msr, TableRowByRow)
{
    // Holds the table rows that the cases reached. Several cases may hit one row, and an index
    // with no row, such as 0x10, adds nothing but is still written and read below.
    std::set<const X86MsrRow *> covered;
    for (const MsrCase &c : msr_cases) {
        SCOPED_TRACE(c.what);
        if (const X86MsrRow *row = x86_msr_lookup(c.index)) {
            covered.insert(row);
        }
        // The CPU is not reset between cases, so their order matters. MCG_CTL reads 0 after the
        // refused 1 because the case before it wrote 0, and the refused 5 in MC2_CTL depends on
        // its predecessor in the same way.
        if (c.write != NO_WRITE) {
            auto [exc, err] = wrmsr(c.index, c.write);
            EXPECT_EQ(exc, c.want_gp ? EXCP0D_GPF : -1);
            EXPECT_EQ(err, 0);
            if (c.want_gp) {
                continue;
            }
        }
        uint64_t v;
        auto [exc, err] = rdmsr(c.index, &v);
        if (c.want_gp && c.write == NO_WRITE) {
            EXPECT_EQ(exc, EXCP0D_GPF);
            EXPECT_EQ(env->regs[R_EAX], 0xdeadu) << "a refused read changes no register";
            continue;
        }
        EXPECT_EQ(exc, -1);
        EXPECT_EQ(v, c.want_read) << std::hex << v;
    }
    // Every row of the table has a case.
    for (size_t i = 0; i < x86_msr_table_size; i++) {
        // The comparison is by address, so the lookup has to return pointers into x86_msr_table
        // and not copies of its rows. A new row without a case fails here with its name.
        EXPECT_TRUE(covered.count(&x86_msr_table[i])) << x86_msr_table[i].name;
    }
    // RDMSR gave 0 for this register, so the stored 0x77 can only be seen in env.
    EXPECT_EQ(env->tsc_aux, 0x77u) << "TSC_AUX is stored for RDTSCP";
}

TEST_F(Msr, RowsDoNotOverlap)
{
    for (size_t i = 0; i < x86_msr_table_size; i++) {
        EXPECT_LE(x86_msr_table[i].first, x86_msr_table[i].last);
        // Each pair is compared once and no sorting of the table is assumed. Both ends of a range
        // belong to it, hence the strict comparisons: two rows sharing a single index already
        // overlap.
        for (size_t j = i + 1; j < x86_msr_table_size; j++) {
            EXPECT_TRUE(x86_msr_table[i].last < x86_msr_table[j].first ||
                        x86_msr_table[j].last < x86_msr_table[i].first)
                << x86_msr_table[i].name << " and " << x86_msr_table[j].name;
        }
    }
}

TEST_F(Msr, EferTakesTheOfferedBits)
{
    // NXE and SCE can be set only if CPUID offers NX (bit 20) and SYSCALL, which is why the
    // table's EFER rows read back 0.
    env->features[FEAT_8000_0001_EDX] |= (1u << 20) | CPUID_EXT2_SYSCALL;
    env->efer = 0x400; // LMA as it was
    // The value asks for NXE (0x800) and SCE (0x001) and leaves LMA out. The result 0xc01 shows
    // that both were taken and that LMA (0x400) kept its old state instead of being cleared.
    ASSERT_EQ(wrmsr(0xc0000080, 0x801).first, -1);
    uint64_t v;
    rdmsr(0xc0000080, &v);
    EXPECT_EQ(v, 0xc01u);
}

// The APIC base changes only with the BZL held: while another thread holds
// it, a WRMSR from the vCPU's thread waits.
TEST_F(Msr, ApicBaseIsWrittenUnderTheBzl)
{
    ASSERT_TRUE(x86_cpu_apic_create(cpu.get(), &error_abort));
    ASSERT_TRUE(x86_cpu_apic_realize(cpu.get(), &error_abort));
    DeviceState *apic = cpu->apic_state;
    uint64_t before = cpu_get_apic_base(apic);
    // Replaces address bits 12 to 31 and keeps the flag bits below them: 0xfee00900 would become
    // 0xfed00900.
    uint64_t want = (before & ~0xfffff000ULL) | 0xfed00000ULL;
    ASSERT_TRUE(bzl_locked()) << "the fixture holds the BZL as device code does";

    // Only done is read while the thread runs, so only done is atomic. The plain result pair is
    // read after join, which orders it after the thread's write.
    std::atomic<bool> done{false};
    std::pair<int, int> result{0, 0};
    std::thread vcpu([&] {
        env->regs[R_ECX] = 0x1b;
        env->regs[R_EAX] = uint32_t(want);
        env->regs[R_EDX] = 0;
        result = raised_by(cpu.get(), [&] { target_i386_helper_wrmsr(env); });
        done = true;
    });
    // Gives the thread time to reach the lock. If it starts late, done is still false, so a slow
    // host cannot make the next check fail.
    g_usleep(50 * 1000);
    EXPECT_FALSE(done.load()) << "WRMSR did not wait for the BZL";
    EXPECT_EQ(cpu_get_apic_base(apic), before);
    // The lock has to be dropped before join, or the WRMSR would wait forever and join with it. It
    // is taken again because the rest of the test runs with it held, as the fixture left it.
    bzl_unlock();
    vcpu.join();
    bzl_lock();
    EXPECT_EQ(result.first, -1);
    EXPECT_EQ(cpu_get_apic_base(apic) & 0xfffff000, 0xfed00000u);

    // A reserved bit: #GP and the APIC untouched.
    EXPECT_EQ(wrmsr(0x1b, want | 0x200), std::make_pair(13, 0));
    EXPECT_EQ(cpu_get_apic_base(apic) & 0xfffff000, 0xfed00000u);
    zdev_unrealize(apic);
    object_unref(apic);
    cpu->apic_state = nullptr;
}

// Port I/O through a recording device on the I/O space.
struct PortDevice {
    std::vector<std::tuple<hwaddr, unsigned, uint64_t, bool, bool>>
        log; // addr, size, data, write, secure
};

const MemoryRegionOps port_ops = {
    .read_with_attrs = [](void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                          MemTxAttrs attrs) -> MemTxResult {
        // The logged address is the offset in the region, so port 0x82 appears as 2. A read logs 0
        // in the data field.
        static_cast<PortDevice *>(opaque)->log.push_back(
            {addr, size, 0, false, bool(attrs.secure)});
        *data = 0x89abcdefULL >> (8 * (4 - size));
        return MEMTX_OK;
    },
    .write_with_attrs = [](void *opaque, hwaddr addr, uint64_t data, unsigned size,
                           MemTxAttrs attrs) -> MemTxResult {
        static_cast<PortDevice *>(opaque)->log.push_back(
            {addr, size, data, true, bool(attrs.secure)});
        return MEMTX_OK;
    },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

class PortIo : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        // The region stays mapped across the tests of this process, so it is added once. The
        // device is a static member for the same reason, and its log therefore has to be emptied
        // for each test.
        static bool mapped = false;
        if (!mapped) {
            add_io(get_system_io(), 0x80, &port_ops, &dev, "test-ports", 8);
            mapped = true;
        }
        dev.log.clear();
    }
    static PortDevice dev;
};
PortDevice PortIo::dev;

TEST_F(PortIo, AccessWidthsAndAttributes)
{
    // One value goes out at three widths, and the log must show it cut to 0x78, 0x5678 and
    // 0x12345678.
    target_i386_helper_outb(env, 0x80, 0x12345678);
    target_i386_helper_outw(env, 0x82, 0x12345678);
    target_i386_helper_outl(env, 0x84, 0x12345678);
    // SMM is on for a single read. The next access must be logged as non-secure again, which shows
    // that the attribute is taken afresh for each access.
    env->hflags |= HF_SMM_MASK;
    // The device answers with the leading bytes of 0x89abcdef: a shift by 24 leaves 0x89 for one
    // byte, a shift by 16 leaves 0x89ab for two.
    EXPECT_EQ(target_i386_helper_inb(env, 0x81), 0x89u);
    env->hflags &= ~HF_SMM_MASK;
    EXPECT_EQ(target_i386_helper_inw(env, 0x82), 0x89abu);
    EXPECT_EQ(target_i386_helper_inl(env, 0x84), 0x89abcdefu);
    ASSERT_EQ(dev.log.size(), 6u);
    EXPECT_EQ(dev.log[0], std::make_tuple(hwaddr(0), 1u, uint64_t(0x78), true, false));
    EXPECT_EQ(dev.log[1], std::make_tuple(hwaddr(2), 2u, uint64_t(0x5678), true, false));
    EXPECT_EQ(dev.log[2], std::make_tuple(hwaddr(4), 4u, uint64_t(0x12345678), true, false));
    EXPECT_EQ(dev.log[3], std::make_tuple(hwaddr(1), 1u, uint64_t(0), false, true))
        << "SMM accesses are secure";
    EXPECT_EQ(std::get<4>(dev.log[4]), false);

    // A port nobody claims reads the I/O space's unassigned value.
    uint32_t unassigned = address_space_ldub(&address_space_io, 0x3ff0, {}, nullptr);
    // The expected byte is read from the address space itself, so the test does not depend on
    // which value unassigned ports give.
    EXPECT_EQ(target_i386_helper_inb(env, 0x3ff0), unassigned & 0xff);
}

TEST_F(PortIo, TimedOnlyDuringACapture)
{
    target_i386_helper_outb(env, 0x80, 1);
    zuvo_perf_stats_start();
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_OUT), 0u) << "nothing counted before";
    target_i386_helper_outb(env, 0x80, 1);
    target_i386_helper_inb(env, 0x80);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_OUT), 1u);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_IN), 1u);
    int write_slots = 0, read_slots = 0;
    for (const ZuvoPerfPioCounter &c : perf_pio_stats) {
        // A slot's key is the top bit, the port shifted left by one, and 1 for a write. Port 0x80
        // gives 0x80000101 for the write and 0x80000100 for the read. All slots are scanned, so
        // the test does not rely on where a key is stored.
        if (c.key == (0x80000000u | (0x80 << 1) | 1) && c.count == 1) {
            write_slots++;
        }
        if (c.key == (0x80000000u | (0x80 << 1)) && c.count == 1) {
            read_slots++;
        }
    }
    EXPECT_EQ(write_slots, 1);
    EXPECT_EQ(read_slots, 1);
    zuvo_perf_stats_stop();
    // After the stop the counters can still be read but no longer grow, so the count stays at 1.
    target_i386_helper_outb(env, 0x80, 1);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_OUT), 1u);
}

} // namespace
