// The disassembly glue: host and guest code as "OBJD-H"/"OBJD-T" hex dumps,
// the guest dump loop's rules, the memory error texts, the record the x86
// class fills in, and what plug-ins and symbol look-ups get without a
// decoder.
#include "x86-cpu-fixture.h"
#include "disas/disas-internal.h"
#include "disas/disas.h"
#include "exec/translation-block.h"
#include "exec/translator.h"
#include "hw/loader.h"
#include "hw/core/cpu.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Runs the dump functions against an in-memory stream or a string-backed record and compares the
// text produced, nearly always in full. Host dumps read a plain byte buffer, while guest dumps
// read through the records of a translated block. The small helpers here supply a byte pattern,
// its expected hex and the captured text. The target fixture creates a CPU object without
// realizing it and builds a fake block that has to be set up before each guest dump.
std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // Since 7 is odd, no value repeats within 256 bytes, so a dump taken from a wrong offset
        // cannot match. The first byte is 01, which the one-byte cases spell out.
        v[i] = uint8_t(i * 7 + 1);
    }
    return v;
}

// Expected digits for N bytes starting at FROM; the caller keeps FROM + N within the vector.
std::string hex(const std::vector<uint8_t> &v, size_t from, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = from; i < from + n; i++) {
        snprintf(b, sizeof(b), "%02x", v[i]);
        s += b;
    }
    return s;
}

// Runs F on a memory stream and returns what it wrote. F must not close the stream, which is
// closed here.
template <typename F> std::string capture(F f)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    f(out);
    // The buffer pointer and size are only settled once the stream is flushed or closed, so this
    // has to come before the string is built.
    fclose(out);
    std::string s(buf, size);
    // open_memstream allocates with malloc, hence free and not g_free.
    free(buf);
    return s;
}

TEST(DisasHost, OneAddressLineThenObjdHLinesOf32Bytes)
{
    // 70 bytes make two full lines of 32 and a rest of 6.
    const std::vector<uint8_t> code = bytes(70);
    const struct {
        size_t size;
        std::string text;
    } rows[] = {
        {40, "0x00001000:  \nOBJD-H: " + hex(code, 0, 32) + "\nOBJD-H: " + hex(code, 32, 8) + "\n"},
        {32, "0x00001000:  \nOBJD-H: " + hex(code, 0, 32) + "\n"},
        {33, "0x00001000:  \nOBJD-H: " + hex(code, 0, 32) + "\nOBJD-H: " + hex(code, 32, 1) + "\n"},
        {70, "0x00001000:  \nOBJD-H: " + hex(code, 0, 32) + "\nOBJD-H: " + hex(code, 32, 32) +
                 "\nOBJD-H: " + hex(code, 64, 6) + "\n"},
        {1, "0x00001000:  \nOBJD-H: 01\n"},
        {0, ""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(capture([&](FILE *f) { disas_host(f, code.data(), 0x1000, r.size); }), r.text)
            << r.size;
    }
    // The real entry point shows the code at its own address.
    char want[64];
    // The address is a heap address that changes from run to run, so the expected text is built at
    // run time.
    snprintf(want, sizeof(want), "0x%08llx:  \nOBJD-H: 01",
             (unsigned long long)(uintptr_t)code.data());
    // rfind with position 0 matches at the start only, which makes this a prefix test.
    EXPECT_EQ(capture([&](FILE *f) { disas(f, code.data(), 1); }).rfind(want, 0), 0u);
}

TEST(DisasHost, ReadsOnlyInsideTheBuffer)
{
    const std::vector<uint8_t> code = bytes(16);
    disassemble_info info;
    info.buffer = code.data();
    info.buffer_vma = 0x1000;
    info.buffer_length = 16;
    // The buffer covers 0x1000 to 0x100f. Reading 0 bytes at 0x1010, just past the end, is
    // allowed, while 1 byte there is not. For ~0 with length 2 the end address wraps round to 1,
    // so a plain comparison of end addresses would let it through.
    const struct {
        uint64_t addr;
        int len;
        int status;
    } rows[] = {
        {0x1000, 16, 0},         {0x100f, 1, 0},         {0x1010, 0, 0},
        {0x1000, 17, DISAS_EIO}, {0x0fff, 1, DISAS_EIO}, {0x1010, 1, DISAS_EIO},
        {0x100f, 2, DISAS_EIO},  {~0ull, 2, DISAS_EIO},  {0x1000, -1, DISAS_EIO},
    };
    for (const auto &r : rows) {
        uint8_t out[32] = {};
        EXPECT_EQ(host_read_memory(r.addr, out, r.len, &info), r.status)
            << std::hex << r.addr << " " << r.len;
        // A zero-length read stores nothing, and for address 0x1010 the index below would be 16,
        // one past the code.
        if (r.status == 0 && r.len > 0) {
            EXPECT_EQ(out[0], code[r.addr - 0x1000]);
        }
    }
}

// A record writing into a string, as the monitor's and plug-ins' are.
struct StringDebug {
    CPUDebug s;
    GString *out = g_string_new(nullptr);
    StringDebug()
    {
        disas_initialize_debug(&s);
        // Printer and stream are set after the initializer, so whatever it fills in cannot replace
        // them.
        s.info.fprintf_func = disas_gstring_printf;
        s.info.stream = out;
    }
    ~StringDebug() { g_string_free(out, true); }
    // Takes the length from the string object, so a zero byte in the output would not cut the text
    // short.
    std::string text() const { return std::string(out->str, out->len); }
};

TEST(DisasGlue, TheMemoryErrorTexts)
{
    // Just DISAS_EIO is worded with the address; the other statuses print their number and ignore
    // the address.
    const struct {
        int status;
        uint64_t addr;
        const char *text;
    } rows[] = {
        {DISAS_EIO, 0x7c00, "Address 0x7c00 is out of bounds.\n"},
        {DISAS_EIO, 0xffffffffffffffffull, "Address 0xffffffffffffffff is out of bounds.\n"},
        {4, 0x7c00, "Unknown error 4\n"},
        {-1, 0, "Unknown error -1\n"},
    };
    for (const auto &r : rows) {
        StringDebug d;
        EXPECT_EQ(d.s.info.memory_error_func, perror_memory);
        // The record is passed along because the error text goes through its own printer and
        // stream, here into the string.
        d.s.info.memory_error_func(r.status, r.addr, &d.s.info);
        EXPECT_EQ(d.text(), r.text);
    }
}

TEST(DisasGlue, AFailedReadIsShownAndTheBufferStillConsumed)
{
    StringDebug d;
    d.s.info.buffer_length = 40;
    // Without a capture the lambda converts to the plain function pointer the record holds.
    d.s.info.read_memory_func = [](uint64_t, uint8_t *, int, disassemble_info *) {
        return DISAS_EIO;
    };
    // The count is the full 40 bytes, more than one 32-byte line. That lets a dump loop finish
    // after one message and not try the next bytes again.
    EXPECT_EQ(print_insn_od_target(0x8000, &d.s.info), 40);
    EXPECT_EQ(d.text(), "unable to read memory");
}

// A guest dump of SIZE bytes at 0x8000 with PRINT as the decoder.
std::string guest_loop(int (*print)(uint64_t, disassemble_info *), size_t size)
{
    StringDebug d;
    // Replaces the decoder after the record is initialized; no CPU is attached in this loop.
    d.s.info.print_insn = print;
    disas_guest_loop(&d.s, 0x8000, size);
    return d.text();
}

TEST(DisasGlue, TheGuestLoopsRulesForADecodersCounts)
{
    // A decoder returns the number of bytes it used, and the loop moves the address on by that
    // much: 6 bytes at 2 each give three lines.
    auto two = [](uint64_t, disassemble_info *info) {
        info->fprintf_func(info->stream, "two");
        return 2;
    };
    EXPECT_EQ(guest_loop(two, 6), "0x00008000:  two\n0x00008002:  two\n0x00008004:  two\n");
    EXPECT_EQ(guest_loop(two, 0), "");
    // An instruction running past the block's end.
    EXPECT_EQ(guest_loop(two, 3),
              "0x00008000:  two\n0x00008002:  two\n"
              "Disassembler disagrees with translator over instruction decoding\n"
              "Please report this to " ZUVO_REPORT_ADDRESS "\n");
    // It prints nothing, so the line holds just the address and the newline the loop adds.
    auto bad = [](uint64_t, disassemble_info *) { return -1; };
    EXPECT_EQ(guest_loop(bad, 6), "0x00008000:  \n") << "a negative count stops";
    // A count of 0 would leave the address where it is, and the loop would never end.
    auto none = [](uint64_t, disassemble_info *) { return 0; };
    EXPECT_EQ(guest_loop(none, 6), "0x00008000:  \n") << "no progress stops too";
}

// Holds one unrealized xp-p4 CPU and the records of one fake translated block. The block's host
// pointers point into the fixture's own copy of the code, so that copy must live as long as the
// block is in use.
class DisasTarget : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The type system and the x86 types have to be registered before the class look-up below
        // can find the model.
        module_call_init(MODULE_INIT_ZOM);
        x86_cpu_register_types();
        tcg_allowed = true;
        x86_test_bind_jit_cpu_hooks();
        ObjectClass *oc = cpu_class_by_name("i386-cpu", "xp-p4");
        ASSERT_NE(oc, nullptr);
        cs = CPU(object_new(object_class_get_name(oc)));
        cpu = X86_CPU(cs);
    }
    void TearDown() override { object_unref(OBJECT(cs)); }
    // A block of CODE at PC as the translator leaves it: the bytes read
    // from the host pages of the block (the second one past a page end).
    void block(uint64_t pc, const std::vector<uint8_t> &code)
    {
        // Both records start afresh each time; otherwise a second-page pointer from an earlier row
        // would survive into a block that fits one page.
        db = DisasContextBase{};
        tb = TranslationBlock{};
        host = code;
        db.tb = &tb;
        db.pc_first = pc;
        db.pc_next = pc + code.size();
        tb.size = uint16_t(code.size());
        tb.page_addr[0] = 0;
        // With 4K pages, pc 0xffff0 leaves 0x1000 - 0xff0 = 16 bytes on the first page. A 40-byte
        // block then has its other 24 bytes on the second.
        size_t page0_left = TARGET_PAGE_SIZE - (pc & ~TARGET_PAGE_MASK);
        db.host_addr[0] = host.data();
        if (code.size() > page0_left) {
            db.host_addr[1] = host.data() + page0_left;
        }
    }
    X86CPU *cpu = nullptr;
    CPUState *cs = nullptr;
    DisasContextBase db;
    TranslationBlock tb;
    std::vector<uint8_t> host;
};

TEST_F(DisasTarget, TheX86RecordIsLittleEndianWithoutADecoder)
{
    // The rows stand for 16-bit, 32-bit and 64-bit code, chosen by the two CS bits alone.
    const struct {
        uint32_t hflags;
        unsigned long mach;
    } modes[] = {{0, 0}, {HF_CS32_MASK, 1}, {HF_CS32_MASK | HF_CS64_MASK, 3}};
    for (const auto &m : modes) {
        // Clears both CS bits first, so a row does not inherit the mode of the one before.
        cpu->env.hflags = (cpu->env.hflags & ~(HF_CS32_MASK | HF_CS64_MASK)) | m.hflags;
        CPUDebug s;
        // Seeded with a real decoder, so the null expected below shows that initialization cleared
        // it.
        s.info.print_insn = print_insn_od_host;
        disas_initialize_debug_target(&s, cs);
        EXPECT_EQ(s.cpu, cs);
        EXPECT_EQ(s.info.mach, m.mach);
        EXPECT_EQ(s.info.endian, BFD_ENDIAN_LITTLE);
        EXPECT_EQ(s.info.print_insn, nullptr);
        EXPECT_EQ(s.info.print_address_func, print_address);
        EXPECT_EQ(s.info.symbol_at_address_func, symbol_at_address);
        EXPECT_EQ(s.info.cap_arch, -1);
        EXPECT_EQ(s.info.cap_mode, 0);
        EXPECT_EQ(s.info.cap_insn_unit, 1);
        EXPECT_EQ(s.info.cap_insn_split, 8);
    }
    // Without a CPU, the library defaults.
    CPUDebug h;
    disas_initialize_debug(&h);
    EXPECT_EQ(h.cpu, nullptr);
    EXPECT_EQ(h.info.cap_insn_unit, 4);
    EXPECT_EQ(h.info.cap_insn_split, 4);
    EXPECT_EQ(h.info.print_address_func, nullptr);
}

TEST_F(DisasTarget, AClassHookLeavingTheByteOrderUnknownIsCaught)
{
    // The hook belongs to the class, which later tests share, so it is put back at the end.
    auto saved = cs->cc->disas_set_info;
    cs->cc->disas_set_info = [](CPUState *, disassemble_info *) {};
    CPUDebug s;
    // The statement runs in a child process, so the abort does not end this test, and the pattern
    // is matched against the child's error output.
    EXPECT_DEATH(disas_initialize_debug_target(&s, cs), "endian != BFD_ENDIAN_UNKNOWN");
    cs->cc->disas_set_info = saved;
}

TEST_F(DisasTarget, BlocksAreObjdTDumpsOfTheirRecordedBytes)
{
    const std::vector<uint8_t> code = bytes(40);
    const struct {
        uint64_t pc;
        size_t size;
        std::string text;
    } rows[] = {
        {0x8000, 5, "0x00008000:  \nOBJD-T: " + hex(code, 0, 5) + "\n"},
        // Across a page end.
        {0xffff0, 40,
         "0x000ffff0:  \nOBJD-T: " + hex(code, 0, 32) + "\nOBJD-T: " + hex(code, 32, 8) + "\n"},
        {0x8000, 0, ""},
    };
    for (const auto &r : rows) {
        // Must precede each dump. The row at 0xffff0 has 16 bytes on its first page, so the first
        // 32-byte line is read from both pages.
        block(r.pc, std::vector<uint8_t>(code.begin(), code.begin() + long(r.size)));
        EXPECT_EQ(capture([&](FILE *f) { target_disas(f, cs, &db); }), r.text) << r.size;
    }
    // Code that no longer comes from RAM cannot be read back.
    block(0x8000, {0x90, 0x90, 0x90, 0xf4});
    // Set after block(), which resets it to 0; -1 marks a block without a RAM page.
    tb.page_addr[0] = tb_page_addr_t(-1);
    // Four bytes but a single message, because a failed read uses up the whole block.
    EXPECT_EQ(capture([&](FILE *f) { target_disas(f, cs, &db); }),
              "0x00008000:  unable to read memory\n");
}

TEST_F(DisasTarget, PlugInsGetAnEmptyStringAndSymbolsAreUnknown)
{
    block(0x8000, {0x90, 0xf4});
    g_autofree char *text = plugin_disas(cs, &db, 0x8000, 1);
    // Checked on its own first: the caller gets an allocated string to free, even when there is no
    // text.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(lookup_symbol(0x8000), "");
}

} // namespace
