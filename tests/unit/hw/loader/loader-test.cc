// Kernel-image readers and the ROM list.  Fixtures are built here with the
// host's binutils, srecord, u-boot-tools, gzip and zstd; crafted variants
// check each failure code, and a seeded mutation run over every fixture must
// fail cleanly (the AddressSanitizer build catches any read outside a file).
#include "util/osdep.h"
#include "hw/loader.h"
#include "hw/elf.h"
#include "hw/core/resettable.h"
#include "system/runstate.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"
#include "hw/acpi/peer-run.h"
#include "system/access-fixture.h"

#include <random>
#include <string>

namespace
{

using Bytes = std::vector<uint8_t>;

// Fixture for tests that fill the process-wide ROM list. SetUp opens a transaction and TearDown
// ends it without committing, so that images from one test do not collide with the addresses of
// the next.
class Loader : public MemoryAccessTest
{
  public:
    // The reset scenarios further down are free functions that run in a child process, so they
    // reach the fixture's RAM helper through this public wrapper.
    static void add_ram_for_test(hwaddr addr, uint64_t size) { add_ram(addr, size, "ram"); }

  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        rom_transaction_begin();
    }
    // Every ROM a test added is dropped again.
    void TearDown() override
    {
        rom_transaction_end(false);
        MemoryAccessTest::TearDown();
    }

    // Runs one external tool and expects exit status 0. A fatal assertion inside a helper returns
    // from the helper, not from the test that called it, so the tool's output in the message is
    // the place to look when later checks fail as well.
    static void run(const std::vector<std::string> &args)
    {
        PeerResult r = peer_run(args);
        ASSERT_TRUE(r.ran) << r.out;
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out;
    }
    static void write_file(const std::string &name, const Bytes &b)
    {
        peer_write_file(name, b.data(), b.size());
    }

    // A 32-bit kernel linked at 0xC0100000 and loaded at 0x100000, entry 16
    // bytes in, with two functions, initialised data and bss.
    static void build_elf32()
    {
        // The 16 filler bytes put _start at 0xC0100010. func_a deliberately carries no .size,
        // while func_b declares 2 bytes; the symbol lookup test depends on that difference.
        const char *src = ".text\n"
                          ".fill 16,1,0x90\n"
                          ".globl _start\n_start:\n  jmp func_b\n"
                          ".type func_a,@function\nfunc_a:\n  ret\n  .fill 15,1,0x90\n"
                          ".type func_b,@function\nfunc_b:\n  nop\n  ret\n.size func_b, 2\n"
                          ".data\n.ascii \"ZUVODATA\"\n"
                          ".bss\n.skip 64\n";
        // AT() sets the load address apart from the linked one. Text is linked at 0xC0100000 and
        // loaded at 0x100000; data is aligned up to 0xC0101000 and loaded 0xC0000000 lower, at
        // 0x101000.
        const char *lds = "ENTRY(_start)\nSECTIONS {\n . = 0xC0100000;\n"
                          " .text : AT(0x100000) { *(.text) }\n"
                          " .data ALIGN(0x1000) : AT(ADDR(.data) - 0xC0000000) { *(.data) }\n"
                          " .bss : AT(ADDR(.bss) - 0xC0000000) { *(.bss) }\n}\n";
        peer_write_file("k.s", src, strlen(src));
        peer_write_file("k.ld", lds, strlen(lds));
        run({"as", "--32", "-o", "k.o", "k.s"});
        run({"ld", "-m", "elf_i386", "-T", "k.ld", "-o", "k.elf", "k.o"});
    }

    // Shortens the long loader call to the arguments the tests vary. It returns the loaded byte
    // count or a negative ELF_LOAD code. Order 0 makes no demand on the byte order, and the image
    // goes to the ROM list, where rom_ptr can find it.
    static ssize_t elf(const char *file, uint64_t *entry = nullptr, uint64_t *low = nullptr,
                       uint64_t *high = nullptr, int order = 0, int machine = EM_386)
    {
        return load_elf_ram_sym(file, nullptr, nullptr, nullptr, entry, low, high, nullptr, order,
                                machine, 0, 0, nullptr, true, nullptr);
    }
};

TEST_F(Loader, Elf32SegmentsEntryAndSymbols)
{
    build_elf32();
    uint64_t entry = 0, low = 0, high = 0;
    ssize_t total = elf("k.elf", &entry, &low, &high);
    ASSERT_GT(total, 0) << load_elf_strerror(total);
    // The entry is translated from the virtual to the physical address.
    EXPECT_EQ(entry, 0x100010u);
    EXPECT_EQ(low, 0x100000u);
    // The high address is the end of bss: data starts at 0x101000, holds 8 bytes and is followed
    // by 64 zero bytes, which gives 0x101048.
    EXPECT_EQ(high, 0x101000u + 8 + 64);
    const uint8_t *text = static_cast<uint8_t *>(rom_ptr(0x100000, 16));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], 0x90);
    const char *data = static_cast<char *>(rom_ptr(0x101000, 8));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 8), "ZUVODATA");
    // Function symbols are found by address, in the linked (virtual) space;
    // func_a has no size and reaches to func_b.
    PeerResult nm = peer_run({"nm", "k.elf"});
    uint64_t func_a = 0, func_b = 0;
    for (const char *line : {"func_a", "func_b"}) {
        // Both functions are local, so nm marks them with a lower-case t. The match begins at the
        // space after the address, and a 32-bit file prints 8 hex digits, so the address is the 8
        // characters before it.
        size_t at = nm.out.find(std::string(" t ") + line);
        ASSERT_NE(at, std::string::npos) << nm.out;
        (line[5] == 'a' ? func_a : func_b) =
            strtoull(nm.out.substr(at - 8, 8).c_str(), nullptr, 16);
    }
    EXPECT_STREQ(lookup_symbol(func_a), "func_a");
    // func_a is one ret and 15 filler bytes, so the byte just before func_b still has to resolve
    // to func_a although that symbol has no size.
    EXPECT_STREQ(lookup_symbol(func_b - 1), "func_a");
    EXPECT_STREQ(lookup_symbol(func_b), "func_b");
    // An address that no symbol covers yields an empty string, not a null pointer.
    EXPECT_STREQ(lookup_symbol(0xB0000000), "");

    // The machine rules: i386 is accepted by an x86-64 loader, not by others.
    EXPECT_GT(elf("k.elf", nullptr, nullptr, nullptr, 0, EM_X86_64), 0);
    EXPECT_EQ(elf("k.elf", nullptr, nullptr, nullptr, 0, 40), ELF_LOAD_WRONG_ARCH);
    EXPECT_STREQ(load_elf_strerror(ELF_LOAD_WRONG_ARCH),
                 "The image is from incompatible architecture");
    // The file is little-endian, so asking for big-endian data must be refused even though the
    // machine matches.
    EXPECT_EQ(elf("k.elf", nullptr, nullptr, nullptr, ELFDATA2MSB), ELF_LOAD_WRONG_ENDIAN);

    // 64 bytes is the size of the 64-bit ELF header, the larger of the two kinds, so the buffer
    // fits either. is64 starts as true so that the false checked below must come from the call.
    char hdr[64];
    bool is64 = true;
    Error *err = nullptr;
    EXPECT_TRUE(load_elf_hdr("k.elf", hdr, &is64, &err));
    EXPECT_FALSE(is64);
}

// Callers print these texts for the load codes.
TEST(LoaderCodes, ElfLoadTexts)
{
    // The last entry is one step beyond the lowest defined code and checks the fallback text for
    // numbers without a message.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {ELF_LOAD_FAILED, "Failed to load ELF"},
        {ELF_LOAD_NOT_ELF, "The image is not ELF"},
        {ELF_LOAD_WRONG_ARCH, "The image is from incompatible architecture"},
        {ELF_LOAD_WRONG_ENDIAN, "The image has incorrect endianness"},
        {ELF_LOAD_TOO_BIG, "The image segments are too big to load"},
        {-6, "Unknown error"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(load_elf_strerror(c.code), c.text) << c.code;
    }
    // This pins the lowest code; if another were added at -6, the unknown case above would no
    // longer test the fallback.
    EXPECT_EQ(ELF_LOAD_TOO_BIG, -5);
}

TEST_F(Loader, Elf64FromTheSameKernel)
{
    build_elf32();
    // objcopy changes the container to 64-bit ELF but keeps the contents and addresses, so the
    // same data is expected at 0x101000 through the 64-bit reader.
    run({"objcopy", "-O", "elf64-x86-64", "k.elf", "k64.elf"});
    uint64_t entry = 0;
    ssize_t total = elf("k64.elf", &entry, nullptr, nullptr, 0, EM_X86_64);
    ASSERT_GT(total, 0) << load_elf_strerror(total);
    const char *data = static_cast<char *>(rom_ptr(0x101000, 8));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 8), "ZUVODATA");
    // A 64-bit file for machine 3 passes the x86-64 rule too.
    Bytes f = peer_read_file("k64.elf");
    // Byte 18 is the low byte of e_machine, after 16 identification bytes and the 2-byte type. The
    // high byte is already zero for x86-64, so changing one byte is enough.
    f[18] = EM_386;
    write_file("k64-386.elf", f);
    EXPECT_GT(elf("k64-386.elf", nullptr, nullptr, nullptr, 0, EM_X86_64), 0);
    EXPECT_EQ(elf("k64-386.elf", nullptr, nullptr, nullptr, 0, 40), ELF_LOAD_WRONG_ARCH);
}

// A minimal 32-bit ELF with the given program headers and file bytes.
Bytes make_elf32(const std::vector<Elf32_Phdr> &ph, size_t file_size)
{
    // The file is never shorter than its header and program header table, whatever size is asked
    // for. With one segment the minimum is 52 + 32 = 84 bytes, so a request for 0x110 wins and the
    // rest is zero.
    Bytes f(std::max<size_t>(file_size, 52 + ph.size() * 32), 0);
    Elf32_Ehdr eh = {};
    // Seven bytes: the magic, then 32-bit class, little-endian data and version 1. The literal is
    // split because E is a hex digit and would otherwise be read as part of the \x7f escape.
    memcpy(eh.e_ident,
           "\x7f"
           "ELF\x01\x01\x01",
           7);
    eh.e_type = 2;
    eh.e_machine = EM_386;
    eh.e_version = 1;
    // The program headers follow the 52-byte file header directly, which is where the table is
    // copied below.
    eh.e_phoff = 52;
    eh.e_ehsize = 52;
    eh.e_phentsize = 32;
    eh.e_phnum = ph.size();
    memcpy(f.data(), &eh, sizeof(eh));
    if (!ph.empty()) {
        memcpy(f.data() + 52, ph.data(), ph.size() * 32);
    }
    return f;
}

TEST_F(Loader, CraftedElfFilesFailWithTheirCode)
{
    // A valid segment that the cases start from. Its 0x10 bytes at offset 0x100 end exactly at
    // 0x110, the file size used below, so a single change per case is what makes the file bad.
    Elf32_Phdr seg = {.p_type = PT_LOAD,
                      .p_offset = 0x100,
                      .p_vaddr = 0x200000,
                      .p_paddr = 0x200000,
                      .p_filesz = 0x10,
                      .p_memsz = 0x10,
                      .p_flags = 5,
                      .p_align = 4};
    const struct {
        const char *what;
        std::function<Bytes()> make;
        ssize_t code;
    } cases[] = {
        {"empty", [] { return Bytes(); }, ELF_LOAD_FAILED},
        {"short ident",
         [] {
             return Bytes{0x7f, 'E', 'L', 'F'};
         },
         ELF_LOAD_FAILED},
        {"not elf", [] { return Bytes(64, 'x'); }, ELF_LOAD_NOT_ELF},
        {"header cut",
         [] {
             // The identification survives but the 52-byte header does not, so the failure comes
             // after the file was recognised as ELF.
             Bytes b = make_elf32({}, 52);
             b.resize(40);
             return b;
         },
         ELF_LOAD_FAILED},
        {"program headers past the end",
         [&] {
             // The one table entry covers bytes 52 to 84; cutting at 70 leaves the header whole
             // and the entry incomplete.
             Bytes b = make_elf32({seg}, 0x110);
             b.resize(70);
             return b;
         },
         ELF_LOAD_FAILED},
        {"segment data past the end",
         [&] {
             // The data would end at 0x100 + 0x1000 = 0x1100, far beyond the 0x110 bytes of the
             // file. Both sizes change together so that memsz does not fall below filesz.
             Elf32_Phdr p = seg;
             p.p_filesz = p.p_memsz = 0x1000;
             return make_elf32({p}, 0x110);
         },
         ELF_LOAD_FAILED},
        {"segment offset wraps",
         [&] {
             // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which looks like an end inside the
             // file. A bounds check on the wrapped sum would let the segment through.
             Elf32_Phdr p = seg;
             p.p_offset = 0xFFFFFFF0;
             p.p_filesz = 0x20;
             p.p_memsz = 0x20;
             return make_elf32({p}, 0x110);
         },
         ELF_LOAD_FAILED},
        {"memsz below filesz",
         [&] {
             // The segment brings 0x10 bytes from the file but claims only 4 in memory, so copying
             // them all would overrun its own range.
             Elf32_Phdr p = seg;
             p.p_memsz = 4;
             return make_elf32({p}, 0x110);
         },
         ELF_LOAD_TOO_BIG},
        {"no program headers", [] { return make_elf32({}, 52); }, 0},
    };
    for (const auto &c : cases) {
        write_file("c.elf", c.make());
        // The start values differ from the expected results, so the checks below prove that the
        // loader wrote both.
        uint64_t low = 0, high = 1;
        EXPECT_EQ(elf("c.elf", nullptr, &low, &high), c.code) << c.what;
        if (c.code == 0) {
            // With no segment loaded the range is empty, shown by a low address above the high
            // one. The load itself succeeds with 0 bytes.
            EXPECT_EQ(low, UINT64_MAX);
            EXPECT_EQ(high, 0u);
        }
    }
}

TEST_F(Loader, ZeroFillTailOverlappingAnotherSegmentIsNotLoaded)
{
    // Segment a has 4 file bytes and a zero tail reaching to 0x300100. Segment b lies inside that
    // tail at 0x300010, so filling the tail would claim addresses that belong to b.
    Elf32_Phdr a = {.p_type = PT_LOAD,
                    .p_offset = 0x100,
                    .p_vaddr = 0x300000,
                    .p_paddr = 0x300000,
                    .p_filesz = 4,
                    .p_memsz = 0x100,
                    .p_flags = 6,
                    .p_align = 4};
    Elf32_Phdr b = {.p_type = PT_LOAD,
                    .p_offset = 0x104,
                    .p_vaddr = 0x300010,
                    .p_paddr = 0x300010,
                    .p_filesz = 4,
                    .p_memsz = 4,
                    .p_flags = 6,
                    .p_align = 4};
    Bytes f = make_elf32({a, b}, 0x108);
    memcpy(&f[0x100], "AAAABBBB", 8);
    write_file("o.elf", f);
    // The total counts the 4 file bytes of each segment. Had the tail been included, a alone would
    // have added 0x100.
    EXPECT_EQ(elf("o.elf"), 8);
    EXPECT_EQ(memcmp(rom_ptr(0x300000, 4), "AAAA", 4), 0);
    EXPECT_EQ(memcmp(rom_ptr(0x300010, 4), "BBBB", 4), 0);
}

TEST_F(Loader, SymbolNamesOutsideTheStringTableAreSkipped)
{
    build_elf32();
    Bytes f = peer_read_file("k.elf");
    Elf32_Ehdr eh;
    memcpy(&eh, f.data(), sizeof(eh));
    std::vector<std::string> seen;
    // Point every symbol's name far past the string table.
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf32_Shdr sh;
        // The header is copied out of the byte vector instead of being accessed through a cast
        // pointer, which avoids alignment trouble at an arbitrary file offset.
        memcpy(&sh, &f[eh.e_shoff + i * sizeof(sh)], sizeof(sh));
        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        for (unsigned s = 0; s < sh.sh_size / sizeof(Elf32_Sym); s++) {
            // The name index is the first 4-byte field of a symbol, so overwriting those bytes
            // leaves the address, size and type intact.
            uint32_t huge = 0x7FFFFFF0 + s;
            memcpy(&f[sh.sh_offset + s * sizeof(Elf32_Sym)], &huge, 4);
        }
    }
    write_file("badsym.elf", f);
    // The symbol callback is a plain function pointer, so its lambda cannot capture anything. A
    // static pointer, set anew on each run, leads it to the local vector.
    static std::vector<std::string> *names;
    names = &seen;
    ssize_t r = load_elf_ram_sym(
        "badsym.elf", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, EM_386, 0,
        0, nullptr, true, [](const char *n, int, uint64_t, uint64_t) { names->push_back(n); });
    // Unusable names cost the symbols, not the image: the load still reports its bytes while the
    // callback is never called.
    EXPECT_GT(r, 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Loader, IntelHexBlocksAndEntry)
{
    build_elf32();
    // For Intel HEX objcopy writes the load addresses, so the contents appear at 0x100000 and
    // 0x101000 just as with the ELF file.
    run({"objcopy", "-O", "ihex", "k.elf", "k.hex"});
    hwaddr entry = 0;
    ssize_t n = load_targphys_hex_as("k.hex", &entry, nullptr);
    EXPECT_GT(n, 0);
    EXPECT_EQ(static_cast<uint8_t *>(rom_ptr(0x100000, 1))[0], 0x90);
    EXPECT_EQ(memcmp(rom_ptr(0x101000, 8), "ZUVODATA", 8), 0);
    // The start address record carries the (virtual) entry, sign-extended.
    EXPECT_EQ(entry, 0xFFFFFFFFC0100010ULL);

    // srec_cat: extended linear addresses above 64 KiB.
    Bytes payload(300);
    // The values step by 7 and repeat only after 256 bytes, so records joined in the wrong order
    // or at a wrong offset would show in the comparison.
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = i * 7;
    }
    write_file("p.bin", payload);
    run({"srec_cat", "p.bin", "-binary", "-offset", "0x12340000", "-o", "p.hex", "-intel"});
    EXPECT_EQ(load_targphys_hex_as("p.hex", &entry, nullptr), 300);
    EXPECT_EQ(memcmp(rom_ptr(0x12340000, 300), payload.data(), 300), 0);
}

// One Intel HEX record with its checksum.
std::string hex_line(uint8_t type, uint16_t addr, const Bytes &data)
{
    // A record starts with the data length, the 16-bit address with its high byte first, and the
    // type. The checksum runs over these four bytes and the data.
    Bytes rec = {(uint8_t)data.size(), (uint8_t)(addr >> 8), (uint8_t)addr, type};
    rec.insert(rec.end(), data.begin(), data.end());
    uint8_t sum = 0;
    std::string out = ":";
    char digits[3];
    for (uint8_t b : rec) {
        sum += b;
        snprintf(digits, sizeof(digits), "%02X", b);
        out += digits;
    }
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. The end record sums to 1 and gets FF, giving :00000001FF.
    snprintf(digits, sizeof(digits), "%02X", (uint8_t)-sum);
    return out + digits + "\n";
}

TEST_F(Loader, IntelHexRecordsAndErrors)
{
    // Hex loads commit the ROM list, so each case uses addresses of its own.
    Bytes sixteen(16, 0x11);
    std::string seg = hex_line(4, 0, {0x00, 0x70}); // 0x00700000
    // The second record starts where the first ends, so both become one image. The 32-byte rom_ptr
    // lookup below succeeds only if the whole range lies in a single image.
    std::string adjacent =
        seg + hex_line(0, 0x0000, sixteen) + hex_line(0, 0x0010, sixteen) + hex_line(1, 0, {});
    peer_write_file("a.hex", adjacent.data(), adjacent.size());
    EXPECT_EQ(load_targphys_hex_as("a.hex", nullptr, nullptr), 32);
    EXPECT_NE(rom_ptr(0x700000, 32), nullptr);

    // The records leave 0x10 to 0x1f empty, so they become two images. The byte count is still 32,
    // but a 32-byte lookup across the hole finds nothing.
    std::string gap = hex_line(4, 0, {0x00, 0x71}) + hex_line(0, 0x0000, sixteen) +
                      hex_line(0, 0x0020, sixteen) + hex_line(1, 0, {});
    peer_write_file("g.hex", gap.data(), gap.size());
    EXPECT_EQ(load_targphys_hex_as("g.hex", nullptr, nullptr), 32);
    EXPECT_EQ(rom_ptr(0x710000, 32), nullptr);
    EXPECT_NE(rom_ptr(0x710000, 16), nullptr);
    EXPECT_NE(rom_ptr(0x710020, 16), nullptr);

    // A bad checksum anywhere removes every ROM the file added.
    std::string bad = hex_line(4, 0, {0x00, 0x72}) + hex_line(0, 0x0000, sixteen);
    std::string last = hex_line(0, 0x0020, sixteen);
    // The last character is the newline, so this is the second checksum digit. Flipping its lowest
    // bit turns C0 into C1, which is still valid hex, so the record fails on its sum and not on
    // its syntax.
    last[last.size() - 2] ^= 1;
    bad += last + hex_line(1, 0, {});
    peer_write_file("b.hex", bad.data(), bad.size());
    EXPECT_EQ(load_targphys_hex_as("b.hex", nullptr, nullptr), -1);
    EXPECT_EQ(rom_ptr(0x720000, 1), nullptr);

    // Segment and linear start addresses.
    hwaddr entry = 0;
    // Type 3 holds a real-mode segment and offset: 0x1234 * 16 + 0x0010 = 0x12350. The file has no
    // data records, so the load returns 0 and still delivers the entry.
    std::string start = hex_line(3, 0, {0x12, 0x34, 0x00, 0x10}) + hex_line(1, 0, {});
    peer_write_file("s.hex", start.data(), start.size());
    EXPECT_EQ(load_targphys_hex_as("s.hex", &entry, nullptr), 0);
    EXPECT_EQ(entry, 0x12340u + 0x10);
    // In order: a stray character before the colon, a digit that is not hex, an unknown record
    // type with a correct checksum, a surplus digit after the checksum, and a hex digit before the
    // colon.
    for (const char *broken :
         {"x:00000001FF\n", ":00000001FG\n", ":000000FF01\n", ":00000001FF0\n", "1:00000001FF\n"}) {
        peer_write_file("x.hex", broken, strlen(broken));
        EXPECT_EQ(load_targphys_hex_as("x.hex", nullptr, nullptr), -1) << broken;
    }
}

TEST_F(Loader, UbootImagesPlainAndGzipped)
{
    Bytes payload(5000);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = (i * 13) ^ (i >> 4);
    }
    write_file("k.bin", payload);
    run({"mkimage", "-A", "x86", "-O", "linux", "-T", "kernel", "-C", "none", "-a", "0x200000",
         "-e", "0x200040", "-n", "zuvo", "-d", "k.bin", "u.img"});
    hwaddr ep = 0, load = 0;
    int is_linux = 0;
    // The result is the payload size without the 64-byte image header, and the payload itself
    // starts at the load address. The entry differs from the load address so that the two outputs
    // cannot be mixed up unnoticed.
    EXPECT_EQ(load_uimage("u.img", &ep, &load, &is_linux, nullptr, nullptr), 5000);
    EXPECT_EQ(ep, 0x200040u);
    EXPECT_EQ(load, 0x200000u);
    EXPECT_EQ(is_linux, 1);
    EXPECT_EQ(memcmp(rom_ptr(0x200000, 5000), payload.data(), 5000), 0);

    // The -k option keeps k.bin, which the ramdisk image below still needs. The compressed kernel
    // gets a load address of its own because the first one is still in the ROM list.
    run({"gzip", "-k", "-9", "k.bin"});
    run({"mkimage", "-A", "x86", "-O", "linux", "-T", "kernel", "-C", "gzip", "-a", "0x400000",
         "-e", "0x400000", "-n", "zuvo", "-d", "k.bin.gz", "ugz.img"});
    // For a compressed image the returned size is that of the unpacked data.
    EXPECT_EQ(load_uimage("ugz.img", &ep, &load, &is_linux, nullptr, nullptr), 5000);
    EXPECT_EQ(memcmp(rom_ptr(0x400000, 5000), payload.data(), 5000), 0);

    // A ramdisk request refuses a kernel image; compression 2 is refused.
    EXPECT_EQ(load_ramdisk("u.img", 0x800000, 1 << 20), -1);
    Bytes img = peer_read_file("u.img");
    // Byte 31 is the last one of the 64-byte header and holds the compression type.
    img[31] = 2;
    write_file("bz.img", img);
    EXPECT_EQ(load_uimage("bz.img", &ep, &load, &is_linux, nullptr, nullptr), -1);
    // A ramdisk ignores the compression field and goes where it is told.
    run({"mkimage", "-A", "x86", "-O", "linux", "-T", "ramdisk", "-C", "gzip", "-n", "rd", "-d",
         "k.bin", "rd.img"});
    EXPECT_EQ(load_ramdisk("rd.img", 0x800000, 1 << 20), 5000);
    EXPECT_EQ(memcmp(rom_ptr(0x800000, 5000), payload.data(), 5000), 0);
    // A size beyond the file fails before any memory is given to it.
    img = peer_read_file("u.img");
    // Byte 12 is the top byte of the big-endian data size, so 5000 (0x1388) becomes 0x7F001388,
    // nearly 2 GiB.
    img[12] = 0x7F;
    write_file("big.img", img);
    EXPECT_EQ(load_uimage("big.img", &ep, &load, &is_linux, nullptr, nullptr), -1);
}

TEST_F(Loader, GzipHeadersAndBuffers)
{
    Bytes payload(100000, 'z');
    write_file("d.bin", payload);
    run({"gzip", "-k", "-n", "d.bin"});
    uint8_t *buf = nullptr;
    // On success the function allocates the buffer and the caller frees it. The limit of 1 MiB is
    // well above the 100000 unpacked bytes.
    EXPECT_EQ(load_image_gzipped_buffer("d.bin.gz", 1 << 20, &buf), 100000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[99999], 'z');
    g_free(buf);
    // Not gzip: refused silently; too small an output: refused.
    EXPECT_EQ(load_image_gzipped_buffer("d.bin", 1 << 20, &buf), -1);

    uint8_t out[16];
    // Byte 2 is the compression method and byte 3 the flags that announce optional fields after
    // the fixed 10 bytes. The last row is a complete deflate stream without content, so its 0 has
    // to be told apart from the -1 of a refused header.
    const struct {
        Bytes in;
        ssize_t want;
    } headers[] = {
        {{0x1f, 0x8b, 8}, -1},                                        // shorter than 4
        {{0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 0, 0}, -1},                // not deflate
        {{0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 0, 0}, -1},             // reserved flag
        {{0x1f, 0x8b, 8, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, -1},          // header CRC, nothing after
        {{0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1}, -1}, // extra past the end
        {{0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 0, 'n', 'a'}, -1},      // name never ends
        {{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00}, 0},        // empty stream
    };
    for (const auto &h : headers) {
        // The copy is a heap block as long as the input itself, so under AddressSanitizer a read
        // beyond a truncated header is caught at once.
        Bytes in = h.in;
        EXPECT_EQ(gunzip(out, sizeof(out), in.data(), in.size()), h.want);
    }
}

// An EFI zboot image around PAYLOAD compressed as KIND.
Bytes make_zboot(const Bytes &compressed, const char *kind)
{
    // The header takes 64 bytes: the payload offset is at 8, the payload size at 12 and the name
    // of the compression at 24. The payload follows directly, hence an offset of 64.
    Bytes f(64, 0);
    f[0] = 'M', f[1] = 'Z';
    memcpy(&f[4], "zimg", 4);
    uint32_t off = 64, size = compressed.size();
    memcpy(&f[8], &off, 4);
    memcpy(&f[12], &size, 4);
    // At most 31 characters go into the field, which runs from byte 24 to byte 55. The vector was
    // zeroed, so byte 55 always ends the string.
    strncpy(reinterpret_cast<char *>(&f[24]), kind, 31);
    const uint8_t magic[] = {0xcd, 0x23, 0x82, 0x81};
    memcpy(&f[56], magic, 4);
    f.insert(f.end(), compressed.begin(), compressed.end());
    return f;
}

TEST_F(Loader, EfiZbootImages)
{
    Bytes payload(70000);
    for (size_t i = 0; i < payload.size(); i++) {
        // The period 251 is prime and does not divide any power of two, so a block that lands at a
        // wrong offset changes the bytes seen there.
        payload[i] = i % 251;
    }
    write_file("vmlinux", payload);
    run({"zstd", "-q", "-f", "-k", "vmlinux", "-o", "vmlinux.zst"});
    run({"gzip", "-k", "-f", "vmlinux"});
    for (const char *kind : {"zstd", "gzip"}) {
        Bytes z = make_zboot(
            peer_read_file(std::string("vmlinux.") + (kind[0] == 'z' ? "zst" : "gz")), kind);
        ssize_t size = z.size();
        // The unpacker takes the buffer by address because on success it puts the unpacked data in
        // its place. It must therefore come from the GLib allocator, and whatever buf points to
        // afterwards is freed once.
        uint8_t *buf = static_cast<uint8_t *>(g_memdup2(z.data(), z.size()));
        EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), 70000) << kind;
        EXPECT_EQ(size, 70000);
        EXPECT_EQ(memcmp(buf, payload.data(), 70000), 0);
        g_free(buf);
    }
    // Not a zboot image: untouched; corrupt offsets or compression: refused.
    Bytes z = make_zboot(peer_read_file("vmlinux.zst"), "zstd");
    // A result of 0 means the data is no zboot image and stays as it is; -1 means it claims to be
    // one but cannot be unpacked. Byte 11 is the top of the little-endian offset, so 0x80 there
    // makes it negative as a signed number. Byte 14 raises the size to about 8 MiB. Bytes 70 and
    // 71 lie in the payload.
    const struct {
        const char *what;
        std::function<void(Bytes &)> spoil;
        ssize_t want;
    } cases[] = {
        {"plain", [](Bytes &b) { b[0] = 'X'; }, 0},
        {"short", [](Bytes &b) { b.resize(63); }, 0},
        {"offset negative", [](Bytes &b) { b[11] = 0x80; }, -1},
        {"size past the end", [](Bytes &b) { b[14] = 0x7f; }, -1},
        {"lzma", [](Bytes &b) { memcpy(&b[24], "lzma", 4); }, -1},
        {"damaged payload",
         [](Bytes &b) {
             b[70] ^= 0xff;
             b[71] ^= 0xff;
         },
         -1},
    };
    for (const auto &c : cases) {
        // Each case damages a fresh copy, so the changes do not add up.
        Bytes b = z;
        c.spoil(b);
        ssize_t size = b.size();
        uint8_t *buf = static_cast<uint8_t *>(g_memdup2(b.data(), b.size()));
        EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), c.want) << c.what;
        g_free(buf);
    }
}

// An a.out header of the given magic followed by TEXT and DATA at OFFSET.
Bytes make_aout(uint32_t magic, const Bytes &text, const Bytes &data, size_t offset)
{
    Bytes f(offset, 0);
    // The header is eight 32-bit words; the magic and the sizes of text and data are the ones set,
    // and bss, symbols, entry and relocations stay 0.
    uint32_t h[8] = {magic, (uint32_t)text.size(), (uint32_t)data.size(), 0, 0, 0, 0, 0};
    // A smaller offset would leave no room for the 32 header bytes, so the copy is skipped instead
    // of running past the vector.
    if (offset >= 32) {
        memcpy(f.data(), h, 32);
    }
    f.insert(f.end(), text.begin(), text.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

TEST_F(Loader, AoutMagics)
{
    Bytes text(100, 0xAA), data(20, 0xBB);
    // With magic 0413 the text starts at file offset 1024. In memory the data follows the text
    // without a gap, so its first byte is at 0x500000 + 100 and the total is 120.
    write_file("z.out", make_aout(0413, text, data, 1024));
    EXPECT_EQ(load_aout("z.out", 0x500000, 1 << 20, false, 4096), 120);
    EXPECT_EQ(static_cast<uint8_t *>(rom_ptr(0x500000 + 100, 1))[0], 0xBB);
    // With magic 0407, and 0410 below, the text comes right after the 32-byte header.
    write_file("o.out", make_aout(0407, text, data, 32));
    EXPECT_EQ(load_aout("o.out", 0x600000, 1 << 20, false, 4096), 120);
    write_file("n.out", make_aout(0410, text, data, 32));
    // The returned size is still 100 + 20: the gap up to the page boundary is not counted.
    EXPECT_EQ(load_aout("n.out", 0x700000, 1 << 20, false, 4096), 120);
    // NMAGIC data starts on the next page.
    EXPECT_EQ(static_cast<uint8_t *>(rom_ptr(0x701000, 1))[0], 0xBB);
    // Too big, unknown magic, text beyond the file.
    EXPECT_EQ(load_aout("z.out", 0x500000, 100, false, 4096), -1);
    write_file("u.out", make_aout(0777, text, data, 32));
    EXPECT_EQ(load_aout("u.out", 0x500000, 1 << 20, false, 4096), -1);
    // The header promises 100 bytes of text, but after the cut only 60 - 32 = 28 are left.
    Bytes cut = make_aout(0407, text, data, 32);
    cut.resize(60);
    write_file("c.out", cut);
    EXPECT_EQ(load_aout("c.out", 0x500000, 1 << 20, false, 4096), -1);
}

// Seeded random damage to every fixture; each load must fail or succeed
// cleanly.  ZUVO_MUTATIONS raises the count per fixture.
TEST_F(Loader, MutatedFixturesFailCleanly)
{
    build_elf32();
    run({"objcopy", "-O", "elf64-x86-64", "k.elf", "k64.elf"});
    run({"objcopy", "-O", "ihex", "k.elf", "k.hex"});
    Bytes payload(3000, 0x5A);
    write_file("p.bin", payload);
    run({"gzip", "-k", "-f", "p.bin"});
    run({"zstd", "-q", "-f", "-k", "p.bin", "-o", "p.zst"});
    run({"mkimage", "-A", "x86", "-O", "linux", "-T", "kernel", "-C", "gzip", "-a", "0x200000",
         "-e", "0x200000", "-n", "m", "-d", "p.bin.gz", "u.img"});
    write_file("z.zboot", make_zboot(peer_read_file("p.zst"), "zstd"));
    write_file("a.out", make_aout(0413, Bytes(64, 1), Bytes(16, 2), 1024));

    // The loaders' results are ignored on purpose: damage may leave a file loadable, so the test
    // only asks that each call returns without a crash or a sanitizer report.
    const struct {
        const char *file;
        std::function<void(const char *)> load;
    } fixtures[] = {
        {"k.elf", [](const char *f) { elf(f); }},
        {"k64.elf", [](const char *f) { elf(f, nullptr, nullptr, nullptr, 0, EM_X86_64); }},
        {"k.hex", [](const char *f) { load_targphys_hex_as(f, nullptr, nullptr); }},
        {"u.img",
         [](const char *f) {
             hwaddr ep, la;
             int lin;
             load_uimage(f, &ep, &la, &lin, nullptr, nullptr);
         }},
        {"p.bin.gz",
         [](const char *f) {
             uint8_t *b = nullptr;
             // A buffer is handed over only when the call succeeds, so only then is there
             // something to free.
             if (load_image_gzipped_buffer(f, 1 << 20, &b) >= 0) {
                 g_free(b);
             }
         }},
        {"z.zboot",
         [](const char *f) {
             // As the block is exactly as long as the file, a read past the image leaves the
             // allocation and AddressSanitizer sees it.
             Bytes b = peer_read_file(f);
             ssize_t size = b.size();
             uint8_t *buf = static_cast<uint8_t *>(g_memdup2(b.data(), b.size()));
             unpack_efi_zboot_image(&buf, &size);
             g_free(buf);
         }},
        {"a.out", [](const char *f) { load_aout(f, 0x500000, 1 << 20, false, 4096); }},
    };
    const char *env = getenv("ZUVO_MUTATIONS");
    // Without the variable each fixture gets 100 rounds. Text that is not a number becomes 0, and
    // then no damaged file is tried.
    int rounds = env ? atoi(env) : 100;
    // The fixed seed repeats the same random sequence on every run. All fixtures draw from this
    // one generator, so another round count also changes the damage done to the later ones.
    std::mt19937 rng(33);
    for (const auto &fx : fixtures) {
        Bytes orig = peer_read_file(fx.file);
        // An empty fixture would make the span below 0 and the remainder by it undefined.
        ASSERT_FALSE(orig.empty()) << fx.file;
        for (int r = 0; r < rounds; r++) {
            Bytes m = orig;
            int edits = 1 + rng() % 8;
            for (int e = 0; e < edits; e++) {
                // Headers are where lengths live: aim half the edits there.
                size_t span = (rng() & 1) ? std::min<size_t>(m.size(), 128) : m.size();
                size_t at = rng() % span;
                // One flipped bit, a byte of all ones, a zero byte or a random value, with equal
                // chances. Extreme bytes tend to turn length and offset fields into huge or zero
                // values.
                switch (rng() % 4) {
                case 0:
                    m[at] ^= 1u << (rng() % 8);
                    break;
                case 1:
                    m[at] = 0xFF;
                    break;
                case 2:
                    m[at] = 0x00;
                    break;
                default:
                    m[at] = rng();
                    break;
                }
            }
            // About one file in eight is also cut to a random shorter length, possibly to nothing.
            // This comes after the edits, which need the full length for their positions.
            if (rng() % 8 == 0) {
                m.resize(rng() % m.size());
            }
            write_file("m.bin", m);
            // Every round has its own transaction, so images from loads that happened to succeed
            // are dropped and cannot overlap those of the next round.
            rom_transaction_begin();
            fx.load("m.bin");
            rom_transaction_end(false);
        }
    }
}

// The ROM list closes once per process: each case runs in a child of its own.
[[noreturn]] void close_with_two_images(hwaddr second)
{
    // The first image covers 0xf0000 up to 0x100000, so the caller's choice of address for the
    // second one decides whether they overlap.
    static const uint8_t a[0x10000] = {}, b[0x1000] = {};
    rom_add_blob_fixed("bios-a", a, sizeof(a), 0xf0000);
    rom_add_blob_fixed("bios-b", b, sizeof(b), second);
    // The overlap result -1 is mapped to exit status 1 because the parent process sees nothing but
    // the status and stderr.
    exit(rom_check_and_register_reset() == -1 ? 1 : 0);
}

TEST_F(Loader, OverlapReportAndExitStatus)
{
    // The printed end addresses are exclusive: 0xf8000 + 0x1000 gives 0xf9000. An image at
    // 0x100000 therefore only touches the first one. The pattern uses (.|\n)* to skip over lines
    // whose text does not matter here.
    EXPECT_EXIT(close_with_two_images(0xf8000), testing::ExitedWithCode(1),
                "Some ROM regions are overlapping(.|\n)*They could be BIOS/firmware "
                "images(.|\n)*"
                "The following two regions overlap \\(in the memory address space\\):\n"
                "  bios-a \\(addresses 0x00000000000f0000 - 0x0000000000100000\\)\n"
                "  bios-b \\(addresses 0x00000000000f8000 - 0x00000000000f9000\\)");
    // Touching images are fine.
    EXPECT_EXIT(close_with_two_images(0x100000), testing::ExitedWithCode(0), "");
}

// Reads through the system address space, so it sees what the guest would see in memory and not
// the copy held in the ROM list.
bool read_back(hwaddr addr, const void *want, size_t len)
{
    std::vector<uint8_t> got(len);
    address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, got.data(), len);
    return memcmp(got.data(), want, len) == 0;
}

void scribble(hwaddr addr)
{
    // Neither the images nor their zero padding contain 0xEE, so bytes that a reset fails to write
    // stay visible.
    uint8_t junk[8];
    memset(junk, 0xEE, sizeof(junk));
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, junk, 8);
}

[[noreturn]] void reset_twice()
{
    // The expected loader_write_rom line is a trace event sent to the log, so tracing has to be
    // set up before the first reset.
    module_call_init(MODULE_INIT_TRACE);
    trace_enable_events("loader_write_rom");
    zuvo_set_log(LOG_TRACE, &error_abort);
    Loader::add_ram_for_test(0, 16 * MiB);
    scribble(0x1000);
    static const uint8_t three[] = {1, 2, 3};
    // Three bytes of data in an image of 8: a reset must write five zeros after them, over the
    // junk left at 0x1000.
    rom_add_blob("short", three, 3, 8, 0x1000, nullptr, nullptr, nullptr, nullptr, true);
    // The string is cut to the 4-byte field including its terminator, so memory receives con and a
    // zero byte.
    pstrcpy_targphys("cmdline", 0x2000, 4, "console=ttyS0");
    // Separate exit codes tell a failed setup (2) from wrong memory contents (3).
    if (rom_check_and_register_reset() != 0) {
        exit(2);
    }
    const uint8_t want[8] = {1, 2, 3, 0, 0, 0, 0, 0};
    zuvo_devices_reset(RESET_TYPE_COLD);
    bool first = read_back(0x1000, want, 8) && read_back(0x2000, "con", 4);
    // A second reset writes the same bytes again (RAM, not ROM).
    scribble(0x1000);
    zuvo_devices_reset(RESET_TYPE_COLD);
    bool second = read_back(0x1000, want, 8);
    HumanReadableText *roms = zmp_x_query_roms(nullptr);
    // The parent matches its pattern against the child's stderr, so the list is printed there.
    fprintf(stderr, "%s", roms->human_readable_text);
    zapi_free_HumanReadableText(roms);
    exit(first && second ? 0 : 3);
}

TEST_F(Loader, ResetWritesImagesWithTheirPadding)
{
    // The two sizes differ by design: the trace line reports the 3 bytes of data, the list the 8
    // bytes that the image occupies with its padding.
    EXPECT_EXIT(reset_twice(), testing::ExitedWithCode(0),
                "loader_write_rom short: @0x1000 size=0x3 ROM=0\n(.|\n)*"
                "addr=0000000000001000 size=0x000008 mem=ram name=\"short\"\n"
                "addr=0000000000002000 size=0x000004 mem=ram name=\"cmdline\"");
}

[[noreturn]] void reset_during_incoming_migration()
{
    Loader::add_ram_for_test(0, 16 * MiB);
    MemoryRegion *bios = g_new0(MemoryRegion, 1);
    memory_region_init_ram(bios, nullptr, "mig-bios", 0x10000, &error_abort);
    memory_region_set_readonly(bios, true);
    // Priority 1 lays the read-only region over the last 64 KiB of the 16 MiB of RAM, so 0xff0000
    // is ROM while 0x1000 stays RAM.
    memory_region_add_subregion_overlap(get_system_memory(), 0x1000000 - 0x10000, bios, 1);
    static const uint8_t four[] = {1, 2, 3, 4};
    rom_add_blob_fixed("in-ram", four, 4, 0x1000);
    rom_add_blob_fixed("in-rom", four, 4, 0x1000000 - 0x10000);
    if (rom_check_and_register_reset() != 0) {
        exit(2);
    }
    runstate_init();
    // The state must be set before the reset, because the reset decides by it whether the images
    // are written.
    runstate_set(RUN_STATE_INMIGRATE);
    // Known junk at the target shows whether the reset really left memory alone.
    scribble(0x1000);
    zuvo_devices_reset(RESET_TYPE_COLD);
    // Nothing is written; the read-only image's bytes are dropped, the
    // other's kept for later resets.
    bool skipped = !read_back(0x1000, four, 4);
    bool dropped = rom_ptr(0x1000000 - 0x10000, 4) == nullptr && rom_ptr(0x1000, 4) != nullptr;
    // Once the machine is running, the next reset writes the bytes that were kept, which is why
    // dropping them for RAM would be wrong.
    runstate_set(RUN_STATE_RUNNING);
    zuvo_devices_reset(RESET_TYPE_COLD);
    bool written = read_back(0x1000, four, 4);
    exit(skipped && dropped && written ? 0 : 1);
}

TEST_F(Loader, ResetDuringIncomingMigrationWritesNothing)
{
    EXPECT_EXIT(reset_during_incoming_migration(), testing::ExitedWithCode(0), "");
}

TEST_F(Loader, FileHelpers)
{
    write_file("img.bin", Bytes(100, 0x42));
    write_file("empty.bin", Bytes());
    Error *err = nullptr;
    EXPECT_EQ(get_image_size("img.bin", &err), 100);
    EXPECT_EQ(get_image_size("none.bin", &err), -1);
    EXPECT_NE(std::string(error_get_pretty(err)).find("none.bin"), std::string::npos);
    error_free(err);
    err = nullptr;
    uint8_t buf[200];
    EXPECT_EQ(load_image_size("img.bin", buf, sizeof(buf)), 100);
    // A buffer smaller than the file is no error here: the copy stops at 10 bytes and that count
    // is returned.
    EXPECT_EQ(load_image_size("img.bin", buf, 10), 10);

    // A limit equal to the file size passes and one byte less fails. The texts are searched for
    // within the message, so the wording around them may vary.
    const struct {
        const char *file;
        uint64_t max;
        ssize_t want;
        const char *error;
    } cases[] = {
        {"img.bin", 100, 100, nullptr},
        {"img.bin", 99, -1, "img.bin exceeds maximum image size (99 B)"},
        {"empty.bin", 100, -1, "empty file: empty.bin"},
        {"none.bin", 100, -1, "none.bin"},
    };
    for (const auto &c : cases) {
        // All cases use one address; that works because only the first of them adds an image.
        EXPECT_EQ(load_image_targphys(c.file, 0x900000, c.max, &err), c.want) << c.file;
        if (c.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_NE(std::string(error_get_pretty(err)).find(c.error), std::string::npos)
                << error_get_pretty(err);
            error_free(err);
            err = nullptr;
        }
    }
    EXPECT_EQ(static_cast<uint8_t *>(rom_ptr(0x900000, 100))[99], 0x42);

    MemoryRegion *small = ram("small", 64), *big = ram("big", 4096);
    // The file's 100 bytes do not fit into 64, so the load is refused. An empty file counts as 0
    // bytes loaded here, whereas load_image_targphys above reports it as an error.
    EXPECT_EQ(load_image_mr("img.bin", small), -1);
    EXPECT_EQ(load_image_mr("img.bin", big), 100);
    EXPECT_EQ(load_image_mr("empty.bin", big), 0);
}

TEST_F(Loader, GapsAndCopies)
{
    static const uint8_t a[0x100] = {1}, b[0x100] = {2};
    rom_add_blob_fixed("a", a, sizeof(a), 0x10000);
    rom_add_blob("b", b, 0x10, 0x100, 0x10400, nullptr, nullptr, nullptr, nullptr, true);
    // Image a ends at 0x10100 and b, padded to 0x100, covers 0x10400 to 0x10500. Within 0x10000 to
    // 0x11000 the free stretches are 0x300 and 0xB00 bytes long, so the one after b wins.
    RomGap gap = rom_find_largest_gap_between(0x10000, 0x1000);
    EXPECT_EQ(gap.base, 0x10500u);
    EXPECT_EQ(gap.size, 0xB00u);
    // This range ends together with b, which leaves only the 0x300 bytes between the images.
    gap = rom_find_largest_gap_between(0x10000, 0x500);
    EXPECT_EQ(gap.base, 0x10100u);
    EXPECT_EQ(gap.size, 0x300u);
    uint8_t window[0x600];
    memset(window, 0xEE, sizeof(window));
    // The result is the end of the last image relative to the start address, 0x10500 - 0x10000,
    // and not the number of bytes copied.
    size_t end = rom_copy(window, 0x10000, sizeof(window));
    EXPECT_EQ(end, 0x500u);
    EXPECT_EQ(window[0], 1);
    EXPECT_EQ(window[0x400], 2);
    EXPECT_EQ(window[0x4FF], 0);    // padding of the short image
    EXPECT_EQ(window[0x200], 0xEE); // between images nothing is written
}

TEST_F(Loader, RomPointersThroughAliases)
{
    // A 256 KiB image at the top of 4 GiB whose last 128 KiB also show at
    // 0xe0000, as the BIOS does.
    static bool mapped;
    // The system memory tree belongs to the process and outlives the test, so a repeated run must
    // not add the same regions again.
    if (!mapped) {
        MemoryRegion *bios = ram("alias-bios", 0x40000);
        memory_region_add_subregion(get_system_memory(), 0xfffc0000, bios);
        // The alias starts 0x20000 into the BIOS, so 0xe0000 shows the same byte as 0xfffe0000,
        // and 0xe0010 the same as 0xfffe0010.
        memory_region_add_subregion(get_system_memory(), 0xe0000,
                                    alias("alias-isa-bios", bios, 0x20000, 0x20000));
        mapped = true;
    }
    static uint8_t image[0x40000];
    for (size_t i = 0; i < sizeof(image); i++) {
        image[i] = i * 7;
    }
    rom_add_blob_fixed("alias-image", image, sizeof(image), 0xfffc0000);
    const uint8_t *direct = static_cast<uint8_t *>(rom_ptr(0xfffe0010, 4));
    ASSERT_NE(direct, nullptr);
    // rom_ptr knows only the image's own address; through the alias the
    // same bytes are found.
    EXPECT_EQ(rom_ptr(0xe0010, 4), nullptr);
    // Comparing pointers, not contents, proves that the lookup reaches the same stored image
    // through both addresses.
    EXPECT_EQ(rom_ptr_for_as(&address_space_memory, 0xe0010, 4), direct);
    EXPECT_EQ(rom_ptr_for_as(&address_space_memory, 0xfffe0010, 4), direct);
    // Past the alias's end, and where nothing is mapped, nothing is found.
    EXPECT_EQ(rom_ptr_for_as(&address_space_memory, 0xffffe, 4), nullptr);
    EXPECT_EQ(rom_ptr_for_as(&address_space_memory, 0x7000000, 4), nullptr);
}

} // namespace
