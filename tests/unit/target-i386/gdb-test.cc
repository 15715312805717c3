// Debugger register access by number, the core target description checked
// by Debian's gdb, and the register dump's text.
#include "x86-ram-fixture.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/gdbstub.h"
#include "gdbstub/gdbstub.h"
#include "hw/intc/apic_internal.h"
#include "test-util.h"

#include <fstream>
#include <map>

namespace
{

// Checks the i386 debugger stub in both directions: tests either set env fields and read them back
// by register number, or write by number and then look at env and the flags derived from it. The
// fixture's helpers turn the stub's raw byte interface into vectors, 32-bit values and strings.
// One test lets gdb itself number the registers and compares the result with the stub's order. The
// remaining tests compare the text of the CPU dump and of the local APIC dump. State carries over
// within a test, so many steps depend on the ones before them.
class X86GdbTest : public X86RamTest
{
  protected:
    // The stub appends to an initially empty array and returns a length, and the two must agree. A
    // number it does not know therefore comes back as length 0 and an empty vector.
    std::vector<uint8_t> read(int n)
    {
        GByteArray *buf = g_byte_array_new();
        int len = x86_cpu_gdb_read_register(&cpu->parent_obj, buf, n);
        // The bytes are copied out here because freeing the array with true below releases its
        // data as well.
        std::vector<uint8_t> out(buf->data, buf->data + buf->len);
        EXPECT_EQ((size_t)len, out.size()) << "register " << n;
        g_byte_array_free(buf, true);
        return out;
    }
    uint32_t read32(int n)
    {
        std::vector<uint8_t> b = read(n);
        EXPECT_EQ(b.size(), 4u) << "register " << n;
        // The size check above does not stop the test, so the copy is bounded by what arrived.
        // Starting from zero leaves the missing upper bytes of a short answer defined.
        uint32_t v = 0;
        memcpy(&v, b.data(), MIN(b.size(), sizeof(v)));
        return v;
    }
    // Returns the number of bytes the stub took: 4 for a 32-bit register, 0 for an unknown number.
    // Only four bytes back the call, so n must not name an ST or XMM register, which take 10 and
    // 16.
    int write32(int n, uint32_t v)
    {
        uint8_t b[4];
        memcpy(b, &v, 4);
        return x86_cpu_gdb_write_register(&cpu->parent_obj, b, n);
    }
    std::string dump(int flags)
    {
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        x86_cpu_dump_state(&cpu->parent_obj, f, flags);
        // The stream's buffer pointer and length are only up to date after a flush or close, so
        // the string is built after this. The buffer comes from malloc and belongs to the caller,
        // hence the free below.
        fclose(f);
        std::string out(text, len);
        free(text);
        return out;
    }
};

TEST_F(X86GdbTest, ReadsByNumber)
{
    // Each register gets its own pattern, 0x11111111 times its number plus one, so a mixed-up
    // number shows: register 3 must read 0x44444444.
    for (int i = 0; i < 8; i++) {
        env->regs[i] = 0x11111111u * (i + 1);
    }
    env->eip = 0x1234;
    env->segs[R_SS].selector = 0x18;
    env->segs[R_GS].selector = 0x33;
    env->segs[R_FS].base = 0xf5000000;
    env->segs[R_GS].base = 0x65000000;
    env->cr[2] = 0xcafe;
    // EFER is wider than the 32 bits the stub returns. Register 24 must give the low half, so
    // 0x100000d01 reads as 0xd01.
    env->efer = 0x100000d01ULL;
    // Rows for state not set above check reset values: EFLAGS 0x2 at 9, the CS selector 0xf000 at
    // 10, CR0 at 19, the x87 control word 0x37f at 33 and MXCSR 0x1f80 at 49.
    const struct {
        int n;
        uint32_t value;
    } rows[] = {
        {0, 0x11111111},  {3, 0x44444444},  {7, 0x88888888}, {8, 0x1234},      {9, 0x2},
        {10, 0xf000},     {11, 0x18},       {15, 0x33},      {16, 0xf5000000}, {17, 0x65000000},
        {18, 0},          {19, 0x60000010}, {20, 0xcafe},    {22, 0},          {23, 0},
        {24, 0x00000d01}, {33, 0x37f},      {35, 0},         {40, 0},          {49, 0x1f80},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(read32(r.n), r.value) << "register " << r.n;
    }
    // Valid numbers run from 0 to 49, so these two probe just past each end.
    EXPECT_TRUE(read(50).empty());
    EXPECT_TRUE(read(-1).empty());
    EXPECT_EQ(read(25).size(), 10u);
    EXPECT_EQ(read(41).size(), 16u);
}

TEST_F(X86GdbTest, StackRegistersFollowTop)
{
    // With the top at 6, ST0 is physical register 6 and ST1 is physical register 7, which the stub
    // numbers 25 and 26.
    env->fpstt = 6;
    env->fpregs[6].d = {0x8000000000000001ULL, 0x3fff};
    env->fpregs[7].d = {0xc000000000000000ULL, 0xc000};
    std::vector<uint8_t> st0 = read(25);
    ASSERT_EQ(st0.size(), 10u);
    // An 80-bit value travels as eight mantissa bytes followed by two bytes of sign and exponent.
    // ST1 here is -3.0: sign set, exponent 0x4000 (one above the bias 0x3fff) and mantissa 1.5.
    uint64_t mant;
    uint16_t exp;
    memcpy(&mant, st0.data(), 8);
    memcpy(&exp, st0.data() + 8, 2);
    EXPECT_EQ(mant, 0x8000000000000001ULL);
    EXPECT_EQ(exp, 0x3fff);
    std::vector<uint8_t> st1 = read(26);
    memcpy(&exp, st1.data() + 8, 2);
    EXPECT_EQ(exp, 0xc000);
    // ST0 is written back to physical register 6.
    uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 0x88, 0xff, 0x7f};
    // Bytes are little-endian: 1 to 7 and 0x88 become the mantissa 0x8807060504030201, and 0xff,
    // 0x7f become 0x7fff.
    EXPECT_EQ(x86_cpu_gdb_write_register(&cpu->parent_obj, value, 25), 10);
    EXPECT_EQ(env->fpregs[6].d.low, 0x8807060504030201ULL);
    EXPECT_EQ(env->fpregs[6].d.high, 0x7fff);
    // FSTAT carries the top of stack in bits 11-13.
    env->fpus = 0x8001;
    // The top is kept apart from fpus and merged on reading: 6 << 11 is 0x3000, so 0x8001 reads as
    // 0xb001.
    EXPECT_EQ(read32(34), 0x8001u | (6 << 11));
    // The write splits the value again. 0x1841 puts 3 into fpstt and leaves 0x0041 in fpus,
    // without the top bits, so the two fields cannot disagree.
    EXPECT_EQ(write32(34, 0x0041 | (3 << 11)), 4);
    EXPECT_EQ(env->fpstt, 3u);
    EXPECT_EQ(env->fpus, 0x0041);
}

TEST_F(X86GdbTest, WritesGoThroughTheStateRules)
{
    uint8_t xmm[16];
    for (int i = 0; i < 16; i++) {
        xmm[i] = i;
    }
    // XMM registers start at 41, so 42 is XMM1. Byte 0 of the buffer is the lowest byte of the low
    // quadword.
    EXPECT_EQ(x86_cpu_gdb_write_register(&cpu->parent_obj, xmm, 42), 16);
    EXPECT_EQ(env->xmm_regs[1].ZMM_Q(0), 0x0706050403020100ULL);
    EXPECT_EQ(env->xmm_regs[1].ZMM_Q(1), 0x0f0e0d0c0b0a0908ULL);
    EXPECT_EQ(write32(0, 0xdeadbeef), 4);
    EXPECT_EQ(env->regs[R_EAX], 0xdeadbeefu);
    // CR0 keeps ET and drives the hidden flags; CR4 drops what the model lacks.
    EXPECT_EQ(write32(19, CR0_PE_MASK), 4);
    // Writing 0x1 must store 0x11, because ET is added to whatever the debugger sends.
    EXPECT_EQ(env->cr[0], CR0_PE_MASK | CR0_ET_MASK);
    EXPECT_TRUE(env->hflags & HF_PE_MASK);
    // Earlier writes may have recorded flushes of their own. Clearing the list makes the check
    // below prove that the CR4 write alone causes exactly one full flush.
    flushes.clear();
    EXPECT_EQ(write32(22, CR4_PKE_MASK | CR4_PSE_MASK), 4);
    EXPECT_EQ(env->cr[4], CR4_PSE_MASK);
    EXPECT_EQ(flushes, std::vector<std::string>{"full"});
    EXPECT_EQ(write32(24, MSR_EFER_SVME), 4);
    EXPECT_TRUE(env->hflags & HF_SVME_MASK);
    EXPECT_EQ(write32(33, 0x27f), 4);
    EXPECT_EQ(env->fpuc, 0x27f);
    // The counter is compared with its value just before the write, not with a fixed number, so
    // earlier bumps do not matter.
    uint32_t epoch = x86_hx87_epoch;
    write32(34, 0);
    EXPECT_EQ(x86_hx87_epoch, epoch + 1) << "host x87 bindings are dropped";
    // Registers without state take the bytes and change nothing.
    for (int n : {18, 35, 36, 37, 38, 39, 40}) {
        EXPECT_EQ(write32(n, 0xffffffff), 4) << n;
    }
    // An unknown number takes no bytes, unlike the stateless registers above, which report 4.
    EXPECT_EQ(write32(50, 1), 0);
    EXPECT_EQ(write32(49, 0x1f00), 4);
    EXPECT_EQ(env->mxcsr, 0x1f00u);
}

TEST_F(X86GdbTest, EflagsWriteRecomputesHiddenFlags)
{
    // The value is 0x3102: the fixed bit 1, TF (0x100) and both IOPL bits (0x3000). TF and IOPL
    // also have copies in hflags, which must follow the write.
    EXPECT_EQ(write32(9, 0x2 | TF_MASK | IOPL_MASK), 4);
    EXPECT_EQ(env->eflags, 0x2u | TF_MASK | IOPL_MASK);
    EXPECT_TRUE(env->hflags & HF_TF_MASK);
    EXPECT_EQ(env->hflags & HF_IOPL_MASK, (uint32_t)HF_IOPL_MASK);
    // Clearing TF ends single-stepping.
    EXPECT_EQ(write32(9, 0x2), 4);
    EXPECT_FALSE(env->hflags & HF_TF_MASK);
    EXPECT_EQ(env->hflags & HF_IOPL_MASK, 0u);
    EXPECT_EQ(read32(9), 0x2u);

    // While translated code owns the flags, a write lands where reads look.
    x86_cpu_eflags_enter_tcg(cpu.get());
    // Between the enter and leave calls env->eflags is not the whole truth, so the check reads
    // through register 9, which must put 0x542 back together.
    EXPECT_EQ(write32(9, 0x2 | CC_Z | DF_MASK | TF_MASK), 4);
    EXPECT_EQ(read32(9), 0x2u | CC_Z | DF_MASK | TF_MASK);
    // DF is held as a string step in this mode: -1 stands for DF set.
    EXPECT_EQ(env->df, -1);
    EXPECT_TRUE(env->hflags & HF_TF_MASK);
    // Leaving folds the separately held flags back into env->eflags, which can then be compared
    // directly.
    x86_cpu_eflags_leave_tcg(cpu.get());
    EXPECT_EQ(env->eflags, 0x2u | CC_Z | DF_MASK | TF_MASK);
}

// The phases run on one CPU in sequence. PE is set for the virtual-8086 part and stays set, so
// clearing VM afterwards is enough to reach protected mode.
TEST_F(X86GdbTest, SegmentLoads)
{
    // Real mode: base from the selector.
    EXPECT_EQ(write32(10, 0x1234), 4);
    // The real-mode base is the selector times 16, so 0x1234 gives 0x12340, with a 64 KiB limit.
    EXPECT_EQ(env->segs[R_CS].selector, 0x1234u);
    EXPECT_EQ(env->segs[R_CS].base, 0x12340u);
    EXPECT_EQ(env->segs[R_CS].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_CS].flags, 0x9300u);
    // The same selector does not reload the cache.
    env->segs[R_DS].base = 0x777;
    // DS already holds selector 0, so writing 0 must leave the planted base alone. A reload would
    // have replaced 0x777 with 0.
    EXPECT_EQ(write32(12, 0), 4);
    EXPECT_EQ(env->segs[R_DS].base, 0x777u);
    // Virtual-8086 mode: DPL 3.
    env->cr[0] |= CR0_PE_MASK;
    // VM only selects virtual-8086 loading together with PE. The flags then differ from real mode
    // by the two DPL bits, 0x6000: 0x9300 becomes 0xf300.
    env->eflags |= VM_MASK;
    write32(13, 0x40);
    EXPECT_EQ(env->segs[R_ES].base, 0x400u);
    EXPECT_EQ(env->segs[R_ES].flags, 0xf300u);
    env->eflags &= ~VM_MASK;

    // Protected mode: from the GDT, with the hidden flags of CS and SS.
    env->gdt.base = 0x30000;
    // A limit of 0x1f covers four 8-byte entries, so selectors 0x8 and 0x10 lie inside the table
    // and 0x28 outside.
    env->gdt.limit = 0x1f;
    // Entry 1 is flat 32-bit code with DPL 0, and entry 2 is flat writable data with DPL 3. Both
    // store the limit 0xfffff with page granularity, which expands to 0xffffffff.
    x86_stl_phys(cpu.get(), 0x30008, 0x0000ffff);
    x86_stl_phys(cpu.get(), 0x3000c, 0x00cf9b00);
    x86_stl_phys(cpu.get(), 0x30010, 0x0000ffff);
    x86_stl_phys(cpu.get(), 0x30014, 0x00cff300);
    write32(10, 0x8);
    EXPECT_EQ(env->segs[R_CS].limit, 0xffffffffu);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
    // Selector 0x13 is entry 2 with RPL 3. Loading SS must also move the hidden CPL to 3 and mark
    // the stack as 32-bit.
    write32(11, 0x13);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    EXPECT_TRUE(env->hflags & HF_SS32_MASK);
    // Flat DS, ES and SS with a 32-bit CS: no segment bases to add.
    env->segs[R_DS].base = 0;
    write32(12, 0x10);
    write32(13, 0x10);
    EXPECT_FALSE(env->hflags & HF_ADDSEG_MASK);
    // A selector beyond the GDT changes nothing.
    write32(14, 0x28);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
}

// Needs a shell and gdb but no CPU: gdb parses the description and reports the remote number it
// gives each register. A missing gdb fails the test instead of skipping it.
TEST(X86GdbXml, DebianGdbNumbersTheRegistersAsTheStubDoes)
{
    if (system("command -v gdb >/dev/null 2>&1") != 0) {
        FAIL() << "Debian's gdb is missing (scripts/install-deps installs it)";
    }
    // The feature as the stub serves it, included from a target document
    // as the stub's own "target.xml" does.
    const GDBFeature *core = gdb_find_static_feature(X86_GDB_CORE_XML);
    ASSERT_NE(core, nullptr);
    std::string dir = zuvo_test_tmpdir();
    // The temporary stream closes at the end of the statement, so the file is complete before gdb
    // starts. Both files share one directory because the include below uses a bare file name.
    std::ofstream(dir + "/" + X86_GDB_CORE_XML) << core->xml;
    std::string path = dir + "/target.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                           "<target><architecture>i386</architecture>"
                           "<xi:include href=\"" X86_GDB_CORE_XML "\"/></target>";
    // The -nx option keeps personal gdb settings out of the result, and -batch makes gdb exit
    // after the commands. Errors are merged into the output so that failure messages can show
    // them.
    std::string cmd = "gdb -nx -batch -ex 'set tdesc filename " + path +
                      "' -ex 'maint print remote-registers' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, int> remote;
    char line[512];
    std::string all;
    while (fgets(line, sizeof(line), p)) {
        all += line;
        // " Name Nr Rel Offset Size Type Rmt-Nr g/G-Offset"
        char name[64], type[64];
        int nr, rel, offset, size, rmt, goff;
        // Only lines that yield all eight fields count as registers, which drops the heading and
        // any messages. The width 63 leaves room for the terminating zero in the 64-byte arrays.
        if (sscanf(line, " %63s %d %d %d %d %63s %d %d", name, &nr, &rel, &offset, &size, type,
                   &rmt, &goff) == 8) {
            remote[name] = rmt;
        }
    }
    pclose(p);
    // The position in this array is the stub's number: eflags is 9, st0 is 25, xmm0 is 41 and
    // mxcsr is 49.
    const char *names[X86_GDB_NUM_REGS] = {
        "eax",       "ecx",   "edx",   "ebx",   "esp",  "ebp",  "esi",   "edi",     "eip",
        "eflags",    "cs",    "ss",    "ds",    "es",   "fs",   "gs",    "fs_base", "gs_base",
        "k_gs_base", "cr0",   "cr2",   "cr3",   "cr4",  "cr8",  "efer",  "st0",     "st1",
        "st2",       "st3",   "st4",   "st5",   "st6",  "st7",  "fctrl", "fstat",   "ftag",
        "fiseg",     "fioff", "foseg", "fooff", "fop",  "xmm0", "xmm1",  "xmm2",    "xmm3",
        "xmm4",      "xmm5",  "xmm6",  "xmm7",  "mxcsr"};
    for (int n = 0; n < X86_GDB_NUM_REGS; n++) {
        // Presence is checked first because indexing the map would insert a missing name with
        // number 0, which would look right for eax and distort the size check below.
        ASSERT_TRUE(remote.count(names[n])) << names[n] << "\n" << all;
        EXPECT_EQ(remote[names[n]], n) << names[n];
    }
    // Catches registers that gdb numbers but the table above does not name.
    EXPECT_EQ(remote.size(), (size_t)X86_GDB_NUM_REGS) << all;
}

TEST_F(X86GdbTest, RegisterDumpOfTheResetState)
{
    // The whole text is compared, so spacing counts too, including the blank after DR3. With PE
    // clear, segment lines stop after the raw flags and decode neither DPL nor type.
    EXPECT_EQ(dump(0), "EAX=00000000 EBX=00000000 ECX=00000000 EDX=00000f29\n"
                       "ESI=00000000 EDI=00000000 EBP=00000000 ESP=00000000\n"
                       "EIP=0000fff0 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"
                       "ES =0000 00000000 0000ffff 00009300\n"
                       "CS =f000 ffff0000 0000ffff 00009b00\n"
                       "SS =0000 00000000 0000ffff 00009300\n"
                       "DS =0000 00000000 0000ffff 00009300\n"
                       "FS =0000 00000000 0000ffff 00009300\n"
                       "GS =0000 00000000 0000ffff 00009300\n"
                       "LDT=0000 00000000 0000ffff 00008200\n"
                       "TR =0000 00000000 0000ffff 00008b00\n"
                       "GDT=     00000000 0000ffff\n"
                       "IDT=     00000000 0000ffff\n"
                       "CR0=60000010 CR2=00000000 CR3=00000000 CR4=00000000\n"
                       "DR0=00000000 DR1=00000000 DR2=00000000 DR3=00000000 \n"
                       "DR6=ffff0ff0 DR7=00000400\n"
                       "EFER=0000000000000000\n");
}

TEST_F(X86GdbTest, RegisterDumpInProtectedMode)
{
    env->cr[0] |= CR0_PE_MASK;
    // CR0 was assigned directly, which does not update the hidden flags, so PE and CPL 3 (the low
    // two bits) are set here by hand.
    env->hflags |= HF_PE_MASK | 3;
    env->eflags = 0x2 | CC_Z | CC_C | DF_MASK;
    env->segs[R_CS] = {0x8, 0, 0xffffffff, 0x00cf9b00};
    // Clearing the B bit turns 0x00cff300 into 0x008ff300, which must print as DS16 instead of DS.
    env->segs[R_SS] = {0x10, 0, 0xffffffff, 0x00cff300 & ~DESC_B_MASK};
    // The type bits in 0x95 mean read-only, expand-down and accessed, shown as [E-A]. The FS value
    // below has the long-mode bit set and so prints as CS64, even in a data segment register.
    env->segs[R_DS] = {0x10, 0x1000, 0xfffff, 0x00c09500};
    env->segs[R_FS] = {0x38, 0, 0xfff, 0x00a09b00};
    env->tr = {0x28, 0x5000, 0x67, 0x00008b00};
    // An all-zero LDT is not present, so its line must end after the raw flags.
    env->ldt = {0, 0, 0, 0};
    std::string text = dump(0);
    const char *lines[] = {
        "EIP=0000fff0 EFL=00000443 [D--Z--C] CPL=3 II=0 A20=1 SMM=0 HLT=0\n",
        "CS =0008 00000000 ffffffff 00cf9b00 DPL=0 CS32 [-RA]\n",
        "SS =0010 00000000 ffffffff 008ff300 DPL=3 DS16 [-WA]\n",
        "DS =0010 00001000 000fffff 00c09500 DPL=0 DS   [E-A]\n",
        "FS =0038 00000000 00000fff 00a09b00 DPL=0 CS64 [-RA]\n",
        "ES =0000 00000000 0000ffff 00009300 DPL=0 DS16 [-WA]\n",
        "LDT=0000 00000000 00000000 00000000\n",
        "TR =0028 00005000 00000067 00008b00 DPL=0 TSS32-busy\n",
    };
    for (const char *l : lines) {
        EXPECT_NE(text.find(l), std::string::npos) << "missing " << l << "in\n" << text;
    }
}

TEST_F(X86GdbTest, RegisterDumpOptionalParts)
{
    env->cc_src = 0x45;
    env->cc_dst = 0x99;
    env->cc_op = 58;
    EXPECT_NE(dump(CPU_DUMP_CCOP).find("CCS=00000045 CCD=00000099 CCO=POPCNT\n"),
              std::string::npos);
    env->cc_op = 62;
    EXPECT_NE(dump(CPU_DUMP_CCOP).find("CCO=DYNAMIC\n"), std::string::npos);
    // Values without a name, here 50 and 63, must print as the number in brackets.
    env->cc_op = 50;
    EXPECT_NE(dump(CPU_DUMP_CCOP).find("CCO=[50]\n"), std::string::npos);
    env->cc_op = 63;
    EXPECT_NE(dump(CPU_DUMP_CCOP).find("CCO=[63]\n"), std::string::npos);
    env->cc_op = 11;
    EXPECT_NE(dump(CPU_DUMP_CCOP).find("CCO=ADDQ\n"), std::string::npos);

    // FSW shows the top in bits 11-13: 5 << 11 is 0x2800. A zero tag means in use and sets that
    // register's bit in FTW, so register 5 alone gives 0x20. FPR numbers are physical, not
    // relative to the top.
    env->fpstt = 5;
    env->fptags[5] = 0;
    env->fpregs[5].d = {0x8000000000000000ULL, 0x3fff};
    // The high quadword prints first, so 0x2222 appears before 0x1111.
    env->xmm_regs[1].ZMM_Q(0) = 0x1111;
    env->xmm_regs[1].ZMM_Q(1) = 0x2222;
    std::string fpu = dump(CPU_DUMP_FPU);
    EXPECT_NE(fpu.find("FCW=037f FSW=2800 [ST=5] FTW=20 MXCSR=00001f80\n"), std::string::npos)
        << fpu;
    EXPECT_NE(fpu.find("FPR4=0000000000000000 0000 FPR5=8000000000000000 3fff\n"),
              std::string::npos)
        << fpu;
    EXPECT_NE(fpu.find("XMM00=0000000000000000 0000000000000000 "
                       "XMM01=0000000000002222 0000000000001111\n"),
              std::string::npos)
        << fpu;
    // The value 7 enables x87, SSE and AVX state, which switches the dump from XMM lines to YMM
    // lines with the upper half in front.
    env->xcr0 = 7;
    EXPECT_NE(dump(CPU_DUMP_FPU)
                  .find("YMM01=0000000000000000 0000000000000000 "
                        "0000000000002222 0000000000001111\n"),
              std::string::npos);
}

TEST_F(X86GdbTest, RegisterDumpCodeBytes)
{
    // Code at linear 0x2000 (CS base 0x2000), EIP 5.
    for (int i = 0; i < 64; i++) {
        // Each byte is 0x90 plus its offset, so the dump shows where it started. With EIP 5 it
        // begins at offset 0 and brackets 0x95.
        x86_stb_phys(cpu.get(), 0x2000 + i, 0x90 + i);
    }
    env->segs[R_CS].base = 0x2000;
    env->eip = 5;
    std::string text = dump(CPU_DUMP_CODE);
    EXPECT_NE(text.find("Code=90 91 92 93 94 <95> 96 97"), std::string::npos) << text;
    // Twenty bytes before a larger EIP; unreadable bytes show as "??".
    env->segs[R_CS].base = 0x7fffe0;
    // The linear address is 0x7fffe0 + 0x20 = 0x800000, where RAM ends. The twenty bytes before
    // it, from 0x7fffec, are readable, while the byte at EIP is not.
    env->eip = 0x20;
    text = dump(CPU_DUMP_CODE);
    size_t code = text.find("Code=");
    ASSERT_NE(code, std::string::npos);
    std::string line = text.substr(code, text.find('\n', code) - code);
    // The literal is split because two question marks followed by a closing angle bracket form a
    // trigraph.
    EXPECT_NE(line.find(" <?"
                        "?> "),
              std::string::npos)
        << line;
    // Fifty bytes with one blank between neighbours give 49 blanks, as the first byte follows
    // "Code=" directly.
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 49);
    EXPECT_EQ(line.substr(5, 3), "00 ") << "RAM below the end still reads";
}

TEST_F(X86GdbTest, LocalApicDumpWithoutApic)
{
    testing::internal::CaptureStdout();
    x86_cpu_dump_local_apic_state(&cpu->parent_obj, CPU_DUMP_FPU);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "local apic state not available\n");
}

} // namespace

namespace
{

// Fixes the CPU index at 1, the current count at 1234 and PPR at 0x20, which the expected texts
// repeat. The dump goes to standard output, and only one capture can be active at a time, so it
// starts and ends here.
std::string apic_dump(const APICCommonState &s, bool x2apic = false)
{
    testing::internal::CaptureStdout();
    x86_dump_apic_state(&s, 1, x2apic, 1234, 0x20);
    return testing::internal::GetCapturedStdout();
}

TEST(X86ApicDump, WholeText)
{
    // Fields not assigned below keep their defaults, which is why IRR is expected to be empty.
    APICCommonState s;
    s.lvt[APIC_LVT_LINT0] = 0x00000700;           // ExtINT, edge, vec 0
    s.lvt[APIC_LVT_LINT1] = 0x00000400;           // NMI
    s.lvt[APIC_LVT_PERFORM] = 0x00010000;         // masked
    // Bit 15 is level, bit 13 is active-low, and the low byte 0xfe is vector 254.
    s.lvt[APIC_LVT_ERROR] = 0x0000a0fe;           // level, active-lo
    s.lvt[APIC_LVT_THERMAL] = 0x00011000 | 0x200; // masked, pending, SMI
    s.lvt[APIC_LVT_TIMER] = 0x000200ef;           // periodic, vec 0xef
    s.divide_conf = 0xb;                          // divide by 1
    s.initial_count = 100000;
    s.spurious_vec = 0x1ff;
    // Bits 18-19 hold a destination shorthand, so ICR2 is printed raw with no destination decoded.
    s.icr[0] = 0x000c4500; // INIT to all
    s.icr[1] = 0x03000000;
    s.esr = 0x40;
    // The vector is the word index times 32 plus the bit: 1 * 32 + 16 = 48. The same bit in TMR
    // adds the "(level)" mark.
    s.isr[1] = 1u << 16; // vector 48
    s.tmr[1] = 1u << 16;
    s.arb_id = 1;
    s.tpr = 0x10;
    s.dest_mode = 0xf;
    s.log_dest = 0x2;
    EXPECT_EQ(apic_dump(s),
              "dumping local APIC state for CPU 1 \n\n"
              "LVT0\t 0x00000700 active-hi edge                              ExtINT (vec 0)\n"
              "LVT1\t 0x00000400 active-hi edge                              NMI   \n"
              "LVTPC\t 0x00010000 active-hi edge  masked                      Fixed  (vec 0)\n"
              "LVTERR\t 0x0000a0fe active-lo level                             Fixed  (vec 254)\n"
              "LVTTHMR\t 0x00011200 active-hi edge  masked pending              SMI    (vec 0)\n"
              "LVTT\t 0x000200ef active-hi edge                 periodic     Fixed  (vec 239)\n"
              "Timer\t DCR=0xb (divide by 1) initial_count = 100000 current_count = 1234\n"
              "SPIV\t 0x000001ff APIC enabled, focus=off, spurious vec 255\n"
              "ICR\t 0x000c4500 physical edge assert all\n"
              "ICR2\t 0x03000000\n"
              "ESR\t 0x00000040\n"
              "ISR\t 48(level) \n"
              "IRR\t (none)\n"
              "\nAPR 0x01 TPR 0x10 DFR 0x0f LDR 0x02 PPR 0x20\n");
}

TEST(X86ApicDump, Destinations)
{
    // ICR bit 11 (0x800) selects logical destinations. A physical xAPIC ID is the low four bits of
    // ICR2's top byte, so 0x15 still names CPU 5. Logical 0x35 with DFR 0 splits into cluster 3
    // and mask 0101, while x2APIC uses all 32 bits, so 0x107 is CPU 263.
    const struct {
        uint32_t icr, icr2;
        uint8_t dfr;
        bool x2apic;
        const char *line;
    } rows[] = {
        {0x0, 0x05000000, 0xf, false, "ICR2\t 0x05000000 cpu 5 (APIC ID)\n"},
        {0x0, 0x15000000, 0xf, false, "ICR2\t 0x15000000 cpu 5 (APIC ID)\n"},
        {0x800, 0xa5000000, 0xf, false, "ICR2\t 0xa5000000 mask 10100101 (APIC ID)\n"},
        {0x800, 0x35000000, 0x0, false, "ICR2\t 0x35000000 cluster 3 mask 0101 (APIC ID)\n"},
        {0x800, 0x35000000, 0x3, false, "ICR2\t 0x35000000"},
        {0x40000, 0x05000000, 0xf, false, "ICR2\t 0x05000000\n"},
        {0x0, 0x00000107, 0xf, true, "ICR2\t 0x00000107 cpu 263 (X2APIC ID)\n"},
        {0x800, 0x00020009, 0x0, true,
         "ICR2\t 0x00020009 cluster 2 mask 0000000000001001 (X2APIC ID)\n"},
    };
    for (const auto &r : rows) {
        APICCommonState s;
        s.icr[0] = r.icr;
        s.icr[1] = r.icr2;
        s.dest_mode = r.dfr;
        std::string text = apic_dump(s, r.x2apic);
        size_t at = text.find("ICR2\t");
        ASSERT_NE(at, std::string::npos);
        // Only as many characters as the expected text has are compared, so a row without a
        // newline pins just the start of its line.
        EXPECT_EQ(text.substr(at, strlen(r.line)), r.line) << text;
        // DFR 0 is the cluster model, which also makes the dump split LDR into cluster and id.
        if (r.dfr == 0) {
            EXPECT_NE(text.find("DFR 0x00 LDR 0x00(cluster 0: id 0) PPR"), std::string::npos);
        }
    }
}

TEST(X86ApicDump, TimerDivisors)
{
    // The divisor code is bits 0, 1 and 3 of DCR, with bit 2 skipped. 0x8 is therefore code 4 and
    // divides by 32, while 0xb is code 7 and wraps round to 1.
    const struct {
        uint32_t dcr, divisor;
    } rows[] = {{0x0, 2},  {0x1, 4},  {0x2, 8},   {0x3, 16},
                {0x8, 32}, {0x9, 64}, {0xa, 128}, {0xb, 1}};
    for (const auto &r : rows) {
        APICCommonState s;
        s.divide_conf = r.dcr;
        char expected[64];
        // The closing parenthesis matters: without it, "divide by 1" would also match 16 and 128.
        snprintf(expected, sizeof(expected), "(divide by %u)", r.divisor);
        EXPECT_NE(apic_dump(s).find(expected), std::string::npos) << r.dcr;
    }
}

} // namespace
