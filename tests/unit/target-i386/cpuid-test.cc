// What the guest sees of the xp-p4 model through CPUID, checked row by row
// and through Debian's `cpuid` decoder; the cache encoders and the XSAVE
// size rule.
#include "x86-cpu-fixture.h"
#include "test-util.h"

#include <fstream>

namespace
{

// Asks a configured CPU for single CPUID leaves and compares the four registers with literal
// values. Each CPU-based test builds its own CPUs from the model and a property list, so a changed
// property or CR4 bit stays inside that test. The cache encoders, the descriptor look-up and the
// XSAVE size function are also called directly, without a CPU. The last test prints the leaves as
// a text dump, runs an external decoder on the file and searches its output for known lines.
const uint32_t basic_leaf_2[4] = {0x00000001, 0, 0x0000004d, 0x002c307d};

// The registers are listed as eax, ebx, ecx, edx. Leaf 0 shows the order: the vendor text reads
// ebx "Genu", edx "ineI", ecx "ntel".
struct CpuidRow {
    uint32_t leaf;
    CpuidRegs expected;
};

// "Intel(R) Pentium(R) 4 CPU 3.00GHz" as words, zero-padded to 48 bytes.
const CpuidRow xp_p4_rows[] = {
    {0x0, {0x00000002, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x1, {0x00000f29, 0x00000800, 0x80000000, 0x078bfbfd}},
    {0x2, {0x00000001, 0, 0x0000004d, 0x002c307d}},
    {0x40000000, {0x40000001, 0x54474354, 0x43544743, 0x47435447}},
    {0x40000001, {0, 0, 0, 0}},
    {0x80000000, {0x80000004, 0, 0, 0}},
    {0x80000001, {0x00000f29, 0, 0, 0}},
    {0x80000002, {0x65746e49, 0x2952286c, 0x6e655020, 0x6d756974}},
    {0x80000003, {0x20295228, 0x50432034, 0x2e332055, 0x48473030}},
    {0x80000004, {0x0000007a, 0, 0, 0}},
};

// Every leaf above its limit answers as the highest basic leaf.
const uint32_t redirected_leaves[] = {
    3,          4,          7,          0xb,        0xd,        0x1f,       0x3fffffff, 0x40000002,
    0x7fffffff, 0x80000005, 0x80000006, 0x80000008, 0xbfffffff, 0xc0000000, 0xc0000001, 0xffffffff};

TEST(X86Cpuid, DefaultTableOfXpP4)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    for (const CpuidRow &row : xp_p4_rows) {
        // The row's leaf is added to the message because the comparison line is the same for the
        // whole table.
        EXPECT_EQ(x86_test_cpuid(cpu.get(), row.leaf), row.expected)
            << "leaf " << std::hex << row.leaf;
    }
    const CpuidRegs leaf2 = {basic_leaf_2[0], basic_leaf_2[1], basic_leaf_2[2], basic_leaf_2[3]};
    // The list starts just above each limit of the table: 3 after basic limit 2, 0x40000002 after
    // 0x40000001, 0x80000005 after 0x80000004. Raising one of these limits means moving its leaf
    // out of the list.
    for (uint32_t leaf : redirected_leaves) {
        // Subleaf 3 is passed to show that the redirected answer is still plain leaf 2.
        EXPECT_EQ(x86_test_cpuid(cpu.get(), leaf, 3), leaf2) << "leaf " << std::hex << leaf;
    }
}

TEST(X86Cpuid, LevelFourAndMinLevelFour)
{
    // Leaf 4 stores counts minus one. EAX 0x121 is type 1 (data), level 1, self-initializing. In
    // EBX the low 0x3f means 64-byte lines and the top ten bits hold 7, so 8 ways. With ECX 63, so
    // 64 sets, that gives 8 * 64 * 64 = 32K.
    const CpuidRegs l1d = {0x121, 0x01c0003f, 63, 1};
    // Type 3 (unified) at level 2, with 4096 sets: 8 ways * 64 bytes * 4096 = 2M, the size that
    // descriptor 0x7d stands for in leaf 2.
    const CpuidRegs l2 = {0x143, 0x01c0003f, 4095, 1};
    // "level" raises the limit only: the leaf-2 descriptors stay.
    X86CPUPtr level4 = x86_test_cpu("xp-p4", {{"level", "4"}});
    EXPECT_EQ(x86_test_cpuid(level4.get(), 2), (CpuidRegs{1, 0, 0x4d, 0x002c307d}));
    // "min-level" above 3 makes leaf 2 point at leaf 4.
    X86CPUPtr min4 = x86_test_cpu("xp-p4", {{"min-level", "4"}});
    // Byte 0xff is the descriptor that sends the guest to leaf 4 for cache data, so the other
    // descriptor bytes are gone.
    EXPECT_EQ(x86_test_cpuid(min4.get(), 2), (CpuidRegs{1, 0, 0, 0xff}));
    for (X86CPU *cpu : {level4.get(), min4.get()}) {
        EXPECT_EQ(x86_test_cpuid(cpu, 4, 0), l1d);
        EXPECT_EQ(x86_test_cpuid(cpu, 4, 1), (CpuidRegs{0x122, 0x01c0003f, 63, 1}));
        EXPECT_EQ(x86_test_cpuid(cpu, 4, 2), l2);
        // 16 ways * 64 bytes * 16384 sets = 16M, matching the L3 descriptor 0x4d.
        EXPECT_EQ(x86_test_cpuid(cpu, 4, 3), (CpuidRegs{0x163, 0x03c0003f, 16383, 6}));
        // Cache type 0 in EAX ends the list; a guest counts subleaves upwards until it meets it.
        EXPECT_EQ(x86_test_cpuid(cpu, 4, 4), (CpuidRegs{0, 0, 0, 0}));
    }
    // Without the L3 switch subleaf 3 is empty and leaf 2 has no L3 byte.
    X86CPUPtr no_l3 = x86_test_cpu("xp-p4", {{"level", "4"}, {"l3-cache", "off"}});
    EXPECT_EQ(x86_test_cpuid(no_l3.get(), 4, 3), (CpuidRegs{0, 0, 0, 0}));
    EXPECT_EQ(x86_test_cpuid(no_l3.get(), 2), (CpuidRegs{1, 0, 0, 0x002c307d}));
}

TEST(X86Cpuid, OsxsaveOnlyWithXsave)
{
    X86CPUPtr plain = x86_test_cpu("xp-p4");
    // The bit is set straight in the CPU state, since no guest code runs here to load CR4.
    plain->env.cr[4] |= CR4_OSXSAVE_MASK;
    EXPECT_EQ(x86_test_cpuid(plain.get(), 1).ecx & CPUID_EXT_OSXSAVE, 0u);

    X86CPUPtr xsave = x86_test_cpu("xp-p4", {{"xsave", "on"}});
    EXPECT_EQ(x86_test_cpuid(xsave.get(), 1).ecx & CPUID_EXT_OSXSAVE, 0u);
    // The same CPU is asked before and after the change, which shows that the bit is worked out
    // from CR4 at each query and not fixed when the CPU is built.
    xsave->env.cr[4] |= CR4_OSXSAVE_MASK;
    EXPECT_NE(x86_test_cpuid(xsave.get(), 1).ecx & CPUID_EXT_OSXSAVE, 0u);
}

TEST(X86Cpuid, XsaveLeaf)
{
    // Level 13 is 0xd: it brings the XSAVE leaf inside the basic limit, where it is no longer
    // answered as leaf 2.
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"xsave", "on"}, {"avx", "on"}, {"level", "13"}});
    // x87, SSE and AVX are in use; the AVX-512 components have no size.
    CpuidRegs sub0 = x86_test_cpuid(cpu.get(), 0xd, 0);
    EXPECT_EQ(sub0.eax, 0x7u);
    // 576 is the 512-byte legacy area plus the 64-byte header, and AVX adds 256. ECX counts the
    // supported components, while EBX counts those enabled in XCR0 now.
    EXPECT_EQ(sub0.ecx, 576u + 256u);
    EXPECT_EQ(sub0.ebx, 576u) << "XCR0 at reset is x87 only";
    // For a component, EAX is its size and EBX its offset: AVX takes 256 bytes right behind the
    // header.
    EXPECT_EQ(x86_test_cpuid(cpu.get(), 0xd, 2), (CpuidRegs{256, 576, 0, 0}));
    // Component 5 reports its fixed offset even though its size is 0.
    EXPECT_EQ(x86_test_cpuid(cpu.get(), 0xd, 5), (CpuidRegs{0, 1088, 0, 0}));
    EXPECT_EQ(x86_test_cpuid(cpu.get(), 0xd, 20), (CpuidRegs{0, 0, 0, 0}));
    // Without xsave the leaf is empty.
    X86CPUPtr none = x86_test_cpu("xp-p4", {{"level", "13"}});
    // Leaf 0xd is within the limit here, so zeros are expected and not the leaf 2 answer.
    EXPECT_EQ(x86_test_cpuid(none.get(), 0xd, 0), (CpuidRegs{0, 0, 0, 0}));
}

TEST(X86Cpuid, XsaveAreaSize)
{
    EXPECT_EQ(xsave_area_size(0x3, false), 576u);
    EXPECT_EQ(xsave_area_size(0x7, false), 832u);
    // MPX sits after a gap in the standard layout, right after AVX compacted.
    EXPECT_EQ(xsave_area_size(0x1f, false), 1088u);
    // Mask 0x1b has bits 0, 1, 3 and 4. With AVX (bit 2) left out, the two 64-byte MPX parts are
    // packed from 576 on and end at 704.
    EXPECT_EQ(xsave_area_size(0x1b, true), 576u + 64 + 64);
    // Bits 5 to 8 are clear in 0x207, yet the size reaches 2696: in the standard layout a
    // component keeps its offset whatever else is enabled.
    EXPECT_EQ(xsave_area_size(0x207, false), 2696u);
}

TEST(X86Cpuid, TcgSignatureSwitch)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4", {{"tcg-cpuid", "off"}});
    // Zeros again, not a redirect to leaf 2: the leaf stays in range but loses its limit and
    // signature.
    EXPECT_EQ(x86_test_cpuid(cpu.get(), 0x40000000), (CpuidRegs{0, 0, 0, 0}));
}

TEST(X86Cpuid, CacheEncoders)
{
    const CPUCaches *amd = &legacy_amd_cache_info;
    const CPUCaches *p4 = &xp_p4_cache_info;
    // From the top byte down: 0x40 is 64K, 2 ways, 1 line per tag, 0x40 is a 64-byte line.
    EXPECT_EQ(encode_cache_cpuid80000005(amd->l1d_cache), 0x40020140u);
    EXPECT_EQ(encode_cache_cpuid80000005(p4->l1d_cache), 0x20080040u);
    uint32_t ecx, edx;
    encode_cache_cpuid80000006(amd->l2_cache, amd->l3_cache, &ecx, &edx);
    // The upper half is the size in K (0x200 = 512K). The 8 below it is a code for 16 ways, not a
    // way count.
    EXPECT_EQ(ecx, 0x02008140u);
    // The L3 size counts units of 512K from bit 18 up: 0x00808140 >> 18 = 32, so 16M.
    EXPECT_EQ(edx, 0x00808140u);
    encode_cache_cpuid80000006(p4->l2_cache, nullptr, &ecx, &edx);
    EXPECT_EQ(ecx, 0x08006040u);
    EXPECT_EQ(edx, 0u);
    // The 0x8000001D form leaves the core count bits clear.
    X86CPUTopoInfo topo = {
        .dies_per_pkg = 1, .modules_per_die = 1, .cores_per_module = 4, .threads_per_core = 2};
    uint32_t a4, b4, c4, d4, a1d, b1d, c1d, d1d;
    encode_cache_cpuid4(p4->l2_cache, &topo, &a4, &b4, &c4, &d4);
    encode_cache_cpuid8000001d(p4->l2_cache, &topo, &a1d, &b1d, &c1d, &d1d);
    EXPECT_EQ(a4, 0x0c004143u) << "4 cores (26-31 = 3), shared by 2 threads (14-25 = 1)";
    EXPECT_EQ(a1d, 0x00004143u);
    // Line size, partitions and ways are encoded alike in both forms, so EBX must agree.
    EXPECT_EQ(b4, b1d);
}

TEST(X86Cpuid, Leaf2Descriptors)
{
    // Must start false: the matching look-ups are expected to leave it so, and the miss at the end
    // to raise it.
    bool unmatched = false;
    EXPECT_EQ(cpuid2_cache_descriptor(xp_p4_cache_info.l1d_cache, &unmatched), 0x2c);
    EXPECT_EQ(cpuid2_cache_descriptor(xp_p4_cache_info.l1i_cache, &unmatched), 0x30);
    EXPECT_EQ(cpuid2_cache_descriptor(xp_p4_cache_info.l2_cache, &unmatched), 0x7d);
    EXPECT_EQ(cpuid2_cache_descriptor(xp_p4_cache_info.l3_cache, &unmatched), 0x4d);
    EXPECT_EQ(cpuid2_cache_descriptor(legacy_intel_cache_info.l2_cache, &unmatched), 0x49);
    EXPECT_FALSE(unmatched);
    // The AMD L1 caches have no leaf-2 descriptor.
    EXPECT_EQ(cpuid2_cache_descriptor(legacy_amd_cache_info.l1d_cache, &unmatched), 0xff);
    EXPECT_TRUE(unmatched);
}

// The raw dump format of Debian's `cpuid -r`, decoded by `cpuid -f`.
std::string raw_dump(X86CPU *cpu)
{
    std::string out = "CPU:\n";
    const uint32_t leaves[] = {0, 1, 2, 0x80000000, 0x80000001, 0x80000002, 0x80000003, 0x80000004};
    for (uint32_t leaf : leaves) {
        CpuidRegs r = x86_test_cpuid(cpu, leaf);
        // A finished line is 80 characters including the newline, because %08x gives every
        // register a fixed width.
        char line[128];
        snprintf(line, sizeof(line),
                 "   0x%08x 0x00: eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x\n", leaf, r.eax,
                 r.ebx, r.ecx, r.edx);
        out += line;
    }
    return out;
}

// Returns what the command wrote to its standard output, or an empty string if it could not be
// started. The exit status is not passed on, so callers judge by the text.
std::string run_capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

TEST(X86Cpuid, DebianCpuidDecodesTheDump)
{
    if (system("command -v cpuid >/dev/null 2>&1") != 0) {
        FAIL() << "Debian's cpuid tool is missing (scripts/install-deps installs it)";
    }
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    std::string path = zuvo_test_tmpdir() + "/xp-p4.raw";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the decoder opens it.
    std::ofstream(path) << raw_dump(cpu.get());
    // Error output is merged in so that a decoder complaint shows up in the failure message.
    std::string text = run_capture("cpuid -f '" + path + "' 2>&1");
    // The padding inside these strings is part of the match. Family, model and stepping come from
    // the digits of leaf 1's 0xf29.
    const char *expected[] = {
        "vendor_id = \"GenuineIntel\"",
        "family          = 0xf (15)",
        "model           = 0x2 (2)",
        "stepping id     = 0x9 (9)",
        "\"Intel(R) Pentium(R) 4 CPU 3.00GHz\"",
        "SSE2 extensions                        = true",
        "VME: virtual-8086 mode enhancement     = false",
        "hypervisor guest status                 = true",
        "0x2c: L1 data cache: 32K, 8-way, 64 byte lines",
        "0x30: L1 cache: 32K, 8-way, 64 byte lines",
        "0x7d: L2 cache: 2M, 8-way, 64 byte lines",
        "0x4d: L3 cache: 16M, 16-way, 64 byte lines",
        "(uarch synth) = Intel Northwood {Netburst}",
    };
    for (const char *e : expected) {
        EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\n" << text;
    }
}

} // namespace
