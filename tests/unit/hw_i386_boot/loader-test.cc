// The direct kernel loaders against images assembled here with nasm from
// fixtures/: what each protocol case leaves in the fw_cfg items and the
// option-ROM list, and the messages of the refused files.
#include "boot-fixture.h"

#include "hw/i386/x86-loader.h"
#include "hw/nvram/fw_cfg.h"
#include "system/system.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Fixture for the kernel loader tests. A test fills cfg, calls load() on an image it has just
// written, then reads the result back through item(), file() and roms. cfg holds plain pointers
// into the fixture and into strings of the test, so those strings have to stay alive until load()
// returns.
class Loaders : public BootFwCfgTest
{
  protected:
    void SetUp() override
    {
        // Has to come first: the base class creates the fw_cfg device that the next line copies
        // into cfg.
        BootFwCfgTest::SetUp();
        cfg.fw_cfg = fw;
        cfg.kernel_cmdline = "";
        cfg.ram_size = 128 * MiB;
        cfg.below_4g_mem_size = 128 * MiB;
        cfg.acpi_data_size = 0x28000;
        // The loader gets the fixture's own array and counter, so a test sees each added ROM at
        // once and empties the list by setting nb_roms to 0.
        cfg.option_rom = roms;
        cfg.nb_option_roms = &nb_roms;
        cfg.max_option_roms = MAX_OPTION_ROMS;
    }

    // The loader's failure message, or "" when it loaded.
    std::string load(const std::string &kernel)
    {
        cfg.kernel_filename = kernel.c_str();
        // Taken again on each call because reset_fw_cfg() replaces the device, and the pointer
        // stored by SetUp() would then name the dropped one.
        cfg.fw_cfg = fw;
        Error *err = nullptr;
        if (x86_load_linux_checked(&cfg, &err)) {
            return "";
        }
        // Copied before error_free(), which releases the text that error_get_pretty() points to.
        std::string msg = error_get_pretty(err);
        error_free(err);
        return msg;
    }

    X86LoaderConfig cfg = {};
    ZUVOOptionRom roms[MAX_OPTION_ROMS] = {};
    int nb_roms = 0;
};

// ---- Linux boot protocol ----

TEST_F(Loaders, Protocol20FLoadedHigh)
{
    // The output name matters beyond this line: the file lands in the working directory as "bz",
    // and the loader quotes that name in its messages.
    std::string k = nasm_fixture("bzimage.asm", "bz", {"-DPROTOCOL=0x20f"});
    cfg.kernel_cmdline = "console=ttyS0";
    ASSERT_EQ(load(k), "");
    EXPECT_EQ(item32(FW_CFG_SETUP_ADDR), 0x10000u);
    EXPECT_EQ(item32(FW_CFG_CMDLINE_ADDR), 0x20000u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    // Two sectors of 512 bytes: the boot sector plus the one setup sector that byte 0x1f1 of the
    // file announces. With the 4096 bytes of kernel this makes the 5120-byte file checked further
    // down.
    EXPECT_EQ(item32(FW_CFG_SETUP_SIZE), 1024u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_SIZE), 4096u);
    // 13 characters and the terminating NUL.
    EXPECT_EQ(item32(FW_CFG_CMDLINE_SIZE), 14u);
    EXPECT_EQ(item_string(FW_CFG_CMDLINE_DATA), "console=ttyS0");
    Bytes setup = item(FW_CFG_SETUP_DATA);
    ASSERT_EQ(setup.size(), 1024u);
    EXPECT_EQ(setup[0x210], 0xb0);           // loader type
    EXPECT_EQ(setup[0x211], 0x81);           // loaded high, heap usable
    // The heap ends 0x200 bytes below the command line, counted from the real-mode part: 0x20000 -
    // 0x10000 - 0x200 = 0xfe00.
    EXPECT_EQ(le16(setup, 0x224), 0xfe00);   // heap end
    EXPECT_EQ(le32(setup, 0x228), 0x20000u); // command line
    EXPECT_EQ(le16(setup, 0x020), 0);        // no old magic
    EXPECT_EQ(le16(setup, 0x1fa), 0x5555);   // no vga= given: untouched
    Bytes pm = item(FW_CFG_KERNEL_DATA);
    ASSERT_EQ(pm.size(), 4096u);
    // The fixture's kernel part counts 0 to 255 and starts over, so a part cut at the wrong file
    // offset shows up in these three bytes.
    EXPECT_EQ(pm[0], 0);
    EXPECT_EQ(pm[255], 255);
    EXPECT_EQ(pm[256], 0);
    Bytes whole = file("etc/boot/kernel");
    EXPECT_EQ(whole.size(), 5120u);
    EXPECT_EQ(whole[0x1f1], 1); // the file as read, header unedited
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "linuxboot_dma.bin");
    EXPECT_EQ(roms[0].bootindex, 0);
}

// Before protocol 0x202 the header has no 32-bit command line pointer. The kernel finds the text
// through a magic at 0x020 and a 16-bit offset at 0x022, so the command line must sit in the same
// 64 KiB as the real-mode part.
TEST_F(Loaders, Protocol201UsesOldCommandLineMagic)
{
    std::string k = nasm_fixture("bzimage.asm", "bz", {"-DPROTOCOL=0x201"});
    cfg.kernel_cmdline = "root=/dev/sda1 quiet"; // 20 characters: C = 32
    ASSERT_EQ(load(k), "");
    EXPECT_EQ(item32(FW_CFG_SETUP_ADDR), 0x90000u);
    // The text is placed below 0x9a000 with its length rounded to 16: (20 + 16) & ~15 = 32, and
    // 0x9a000 - 32 = 0x99fe0.
    EXPECT_EQ(item32(FW_CFG_CMDLINE_ADDR), 0x99fe0u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    Bytes setup = item(FW_CFG_SETUP_DATA);
    EXPECT_EQ(le16(setup, 0x020), 0xa33f);
    // Offset from the real-mode part: 0x99fe0 - 0x90000. The heap end below is again 0x200 lower,
    // 0x9de0.
    EXPECT_EQ(le16(setup, 0x022), 0x9fe0);
    EXPECT_EQ(le32(setup, 0x228), 0u);
    EXPECT_EQ(le16(setup, 0x224), 0x9de0);
    EXPECT_EQ(setup[0x211], 0x81);
}

// Two independent choices are checked. The kernel goes to 0x100000 only if the protocol is at
// least 0x200 and bit 0 of loadflags is set; the real-mode part goes to 0x10000 only if the kernel
// is high and the protocol is 0x202 or later.
TEST_F(Loaders, LayoutByProtocolAndLoadedHigh)
{
    struct Case {
        const char *protocol;
        const char *loadflags;
        uint32_t real, cmdline, kernel;
    };
    // The command line is empty here, which still takes 16 bytes: (0 + 16) & ~15. The 0x1ff row
    // sets the loaded-high flag to show that it is ignored below 0x200.
    const Case cases[] = {
        {"0x20f", "0", 0x90000, 0x9a000 - 16, 0x10000},
        {"0x1ff", "1", 0x90000, 0x9a000 - 16, 0x10000},
        {"0x200", "1", 0x90000, 0x9a000 - 16, 0x100000},
        {"0x202", "1", 0x10000, 0x20000, 0x100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " loadflags " + c.loadflags);
        // Each case needs a new device, or it could read items left by the case before. The
        // option-ROM counter belongs to this fixture and is not touched by the reset, hence the
        // separate line.
        reset_fw_cfg();
        nb_roms = 0;
        std::string k = nasm_fixture(
            "bzimage.asm", "bz",
            {std::string("-DPROTOCOL=") + c.protocol, std::string("-DLOADFLAGS=") + c.loadflags});
        ASSERT_EQ(load(k), "");
        EXPECT_EQ(item32(FW_CFG_SETUP_ADDR), c.real);
        EXPECT_EQ(item32(FW_CFG_CMDLINE_ADDR), c.cmdline);
        EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), c.kernel);
    }
}

TEST_F(Loaders, VgaParameter)
{
    struct Case {
        const char *cmdline;
        int mode; // -1: refused
    };
    // Numbers follow the C prefixes, so 0x317 and 791 are the same mode while 0317 is octal, 207.
    // The value ends at a blank or at the end of the line; anything left over after the digits
    // refuses the whole load, in either position.
    const Case cases[] = {
        {"vga=0x317", 0x0317},    {"vga=791 quiet splash", 791}, {"vga=12x", -1},
        {"a vga=normal", 0xffff}, {"vga=ext", 0xfffe},           {"vga=ask", 0xfffd},
        {"vga=0317", 0317},       {"vga=791x quiet", -1},
    };
    std::string k = nasm_fixture("bzimage.asm", "bz", {});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdline);
        reset_fw_cfg();
        nb_roms = 0;
        cfg.kernel_cmdline = c.cmdline;
        std::string msg = load(k);
        if (c.mode < 0) {
            EXPECT_EQ(msg, "zuvo: invalid 'vga=' kernel parameter.");
            continue;
        }
        ASSERT_EQ(msg, "");
        // le16() yields an unsigned value, so the named modes are compared as 0xffff, 0xfffe and
        // 0xfffd. A negative number in the table is therefore free to mean a refusal.
        EXPECT_EQ(le16(item(FW_CFG_SETUP_DATA), 0x1fa), c.mode);
    }
}

TEST_F(Loaders, InitrdBelowHeaderLimitAndReserve)
{
    // The file only gets a length and reads back as zeros, so 16 MiB cost no writing. All cases
    // share it.
    std::string big = sparse_file("initrd16", 16 * MiB);
    struct Case {
        const char *protocol, *initrd_max, *xloadflags;
        uint64_t ram;
        uint32_t addr;
    };
    // The address is the highest page start at which the whole initrd stays within the limit. For
    // 0x37ffffff: 0x37ffffff - 0x1000000 = 0x36ffffff, aligned down to 0x36fff000.
    const Case cases[] = {
        // 2 GiB, reserve 0x28000: (0x7FFD7FFF - 16 MiB) aligned down.
        {"0x20f", "0x7fffffff", "0", 2048 * MiB, 0x7efd7000},
        // The header's own limit is lower than RAM.
        {"0x20f", "0x37ffffff", "0", 2048 * MiB, 0x36fff000},
        // May load above 4 GiB: only RAM and the reserve limit it.
        {"0x20f", "0x1000000", "2", 2048 * MiB, 0x7efd7000},
        // Before 0x203 the limit is 0x37FFFFFF whatever the header says.
        {"0x202", "0x1000000", "0", 2048 * MiB, 0x36fff000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " max " + c.initrd_max);
        reset_fw_cfg();
        nb_roms = 0;
        // Both sizes move together, which describes a guest without RAM above 4 GiB.
        cfg.ram_size = cfg.below_4g_mem_size = c.ram;
        cfg.initrd_filename = big.c_str();
        std::string k = nasm_fixture("bzimage.asm", "bz",
                                     {std::string("-DPROTOCOL=") + c.protocol,
                                      std::string("-DINITRD_MAX=") + c.initrd_max,
                                      std::string("-DXLOADFLAGS=") + c.xloadflags});
        ASSERT_EQ(load(k), "");
        EXPECT_EQ(item32(FW_CFG_INITRD_ADDR), c.addr);
        EXPECT_EQ(item32(FW_CFG_INITRD_SIZE), 16 * MiB);
        EXPECT_EQ(item(FW_CFG_INITRD_DATA).size(), 16 * MiB);
        Bytes setup = item(FW_CFG_SETUP_DATA);
        // Address and size must also be in the setup header, at 0x218 and 0x21c, because that is
        // where a Linux kernel looks for its ram disk.
        EXPECT_EQ(le32(setup, 0x218), c.addr);
        EXPECT_EQ(le32(setup, 0x21c), 16 * MiB);
    }
}

// Every refusal has to give its exact message and leave the option-ROM list empty, so a failed
// load does not leave a boot ROM behind.
TEST_F(Loaders, RefusedImages)
{
    // These strings have to outlive the table, whose initrd column keeps only the character
    // pointers.
    std::string initrd = sparse_file("initrd16", 16 * MiB);
    std::string small = sparse_file("initrd1", 4096);
    std::string empty = sparse_file("empty", 0);
    struct Case {
        std::vector<std::string> defines; // nasm; {"!name"} takes that file as is
        const char *initrd;
        uint64_t ram;
        std::string message;
    };
    // The sizes behind the numbers: zero setup sectors count as four, so the first image would
    // need 2560 bytes of setup but is cut at 2048. The initrd limit is 16777216 - 0x28000 - 1 =
    // 16613375, one byte below the ACPI reserve. The last kernel is 1024 + 8192 = 9216 bytes.
    const std::vector<Case> cases = {
        {{"-DSETUP_SECTS=0", "-DTRUNCATE=2048"}, nullptr, 128 * MiB, "zuvo: invalid kernel header"},
        {{"-DPROTOCOL=0x1ff"},
         small.c_str(),
         128 * MiB,
         "zuvo: linux kernel too old to load a ram disk"},
        {{},
         initrd.c_str(),
         16 * MiB,
         "zuvo: initrd is too large, cannot support.(max: 16613375, need 16777216)"},
        {{},
         "no-such-initrd",
         128 * MiB,
         "zuvo: error reading initrd no-such-initrd: Failed to open file “no-such-initrd”: "
         "open() failed: No such file or directory"},
        {{"!no-such-kernel"},
         nullptr,
         128 * MiB,
         "zuvo: could not open kernel file 'no-such-kernel': No such file or directory"},
        {{"!" + empty},
         nullptr,
         128 * MiB,
         "zuvo: could not load kernel '" + empty + "': empty file"},
        // A kernel larger than guest RAM.
        {{"-DPM_SIZE=8192"},
         nullptr,
         8192,
         "zuvo: kernel 'bz' needs 9216 bytes, more than the guest RAM (8192 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        reset_fw_cfg();
        nb_roms = 0;
        cfg.ram_size = cfg.below_4g_mem_size = c.ram;
        cfg.initrd_filename = c.initrd;
        // The empty check comes first because rows without defines have no element 0 to look at.
        std::string k = !c.defines.empty() && c.defines[0][0] == '!'
                            ? c.defines[0].substr(1)
                            : nasm_fixture("bzimage.asm", "bz", c.defines);
        EXPECT_EQ(load(k), c.message);
        EXPECT_EQ(nb_roms, 0);
    }
}

TEST_F(Loaders, SetupSectorsZeroMeansFour)
{
    std::string k = nasm_fixture("bzimage.asm", "bz", {"-DSETUP_SECTS=0"});
    ASSERT_EQ(load(k), "");
    // Boot sector plus four setup sectors: 5 * 512 = 2560. The kernel part keeps its 4096 bytes,
    // so the split moved with the setup size.
    EXPECT_EQ(item32(FW_CFG_SETUP_SIZE), 2560u);
    EXPECT_EQ(item(FW_CFG_SETUP_DATA).size(), 2560u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_SIZE), 4096u);
}

TEST_F(Loaders, DeviceTreeBecomesSetupData)
{
    // The first four bytes are the magic of a flattened device tree, the rest is filler. The odd
    // length of 9 shows that the record is not padded.
    Bytes tree = {0xd0, 0x0d, 0xfe, 0xed, 1, 2, 3, 4, 5};
    write_file("tree.dtb", tree);
    cfg.dtb_filename = "tree.dtb";
    std::string k = nasm_fixture("bzimage.asm", "bz", {"-DPROTOCOL=0x209"});
    ASSERT_EQ(load(k), "");
    // File 5120 bytes: record at 5120, its 16-byte head, then the tree.
    Bytes whole = file("etc/boot/kernel");
    ASSERT_EQ(whole.size(), 5120u + 16 + tree.size());
    // Bytes 0 to 7 of the record head are the link to the next record, then come the type, where 2
    // means device tree, and the length of the data without the head.
    EXPECT_EQ(le32(whole, 5120 + 8), 2u);
    EXPECT_EQ(le32(whole, 5120 + 12), tree.size());
    EXPECT_EQ(Bytes(whole.begin() + 5136, whole.end()), tree);
    // The header field holds a guest address, not a file offset. The first 1024 bytes of the file
    // are setup and are not loaded at 0x100000, so file offset 5120 ends up at 0x100000 + 4096 =
    // 0x101000.
    EXPECT_EQ(le32(item(FW_CFG_SETUP_DATA), 0x250), 0x100000u + 5120 - 1024);
    EXPECT_EQ(item32(FW_CFG_KERNEL_SIZE), whole.size() - 1024);

    reset_fw_cfg();
    nb_roms = 0;
    // Protocol 0x209 introduced the setup data list. One version earlier there is no field to hang
    // the tree on, and cfg.dtb_filename is still set from above.
    k = nasm_fixture("bzimage.asm", "bz", {"-DPROTOCOL=0x208"});
    EXPECT_EQ(load(k), "zuvo: Linux kernel too old to load a dtb");
}

TEST_F(Loaders, FullOptionRomListIsRefused)
{
    // Only the counter is raised; the entries stay empty. The array has exactly MAX_OPTION_ROMS
    // places, so the loader must refuse before it stores another entry and must leave the counter
    // as it was.
    nb_roms = MAX_OPTION_ROMS;
    std::string k = nasm_fixture("bzimage.asm", "bz", {});
    EXPECT_EQ(load(k), "zuvo: too many option ROMs (16), cannot add 'linuxboot_dma.bin'");
    EXPECT_EQ(nb_roms, MAX_OPTION_ROMS);
}

// The other tests go through the variant that returns an Error. This one calls the wrapper that
// exits, so it runs in a child process, and cfg is filled by hand because load() is bypassed. The
// anchored pattern allows no other output on stderr.
TEST_F(Loaders, FailureEndsTheProcessWithItsMessage)
{
    cfg.kernel_filename = "no-such-kernel";
    cfg.fw_cfg = fw;
    EXPECT_EXIT(x86_load_linux(&cfg), testing::ExitedWithCode(1),
                "^zuvo: could not open kernel file 'no-such-kernel': No such file or directory\n$");
}

TEST_F(Loaders, OldImageWithoutSetupHeader)
{
    // No "HdrS", no Multiboot header, no ELF: protocol 0, loaded low, and
    // the real-mode part handed over exactly as read.
    Bytes image(4096);
    // Each byte is 7 more than the one before, modulo 256, so neighbouring bytes cannot form one
    // of the known magics, and a part cut at a slightly wrong offset compares unequal.
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = (uint8_t)(i * 7 + 1);
    }
    // The pattern would put 152 here (497 * 7 + 1 = 3480, modulo 256), which claims 153 * 512
    // bytes of setup in a file of 4096.
    image[0x1f1] = 0; // four setup sectors
    write_file("old.img", image);
    ASSERT_EQ(load("old.img"), "");
    EXPECT_EQ(item32(FW_CFG_SETUP_ADDR), 0x90000u);
    EXPECT_EQ(item32(FW_CFG_CMDLINE_ADDR), 0x9a000u - 16);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x10000u);
    // The split is at 2560, leaving 1536 bytes of kernel. Comparing whole ranges proves that no
    // header field was patched into an image that has no header.
    EXPECT_EQ(item(FW_CFG_SETUP_DATA), Bytes(image.begin(), image.begin() + 2560));
    EXPECT_EQ(item(FW_CFG_KERNEL_DATA), Bytes(image.begin() + 2560, image.end()));

    reset_fw_cfg();
    nb_roms = 0;
    write_file("rd", Bytes(16, 1));
    cfg.initrd_filename = "rd";
    EXPECT_EQ(load("old.img"), "zuvo: linux kernel too old to load a ram disk");
}

TEST_F(Loaders, ShimFile)
{
    // Five bytes are enough: the loader passes the shim on as a file and the test expects the same
    // bytes back.
    write_file("shim.efi", Bytes{'M', 'Z', 1, 2, 3});
    cfg.shim_filename = "shim.efi";
    std::string k = nasm_fixture("bzimage.asm", "bz", {});
    ASSERT_EQ(load(k), "");
    EXPECT_EQ(file("etc/boot/shim"), (Bytes{'M', 'Z', 1, 2, 3}));

    reset_fw_cfg();
    nb_roms = 0;
    cfg.shim_filename = "no-such-shim";
    std::string msg = load(k);
    // Only the prefix is compared; the reason that follows is left open.
    EXPECT_TRUE(g_str_has_prefix(msg.c_str(), "zuvo: error reading shim no-such-shim: ")) << msg;
    EXPECT_EQ(nb_roms, 0);
}

// ---- Multiboot ----

TEST_F(Loaders, MultibootHeaderScanEndsAt8140)
{
    std::string at8140 = nasm_fixture("multiboot.asm", "mb", {"-DMB_OFFSET=8140"});
    ASSERT_EQ(load(at8140), "");
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "multiboot_dma.bin");
    // The fixture's entry point lies 96 bytes after its header, and the image is loaded at
    // 0x200000, so the entry also proves at which offset the header was found.
    EXPECT_EQ(item32(FW_CFG_KERNEL_ENTRY), 0x200000u + 8140 + 96);

    // At 8144 the header is not looked for: no Multiboot image.
    std::string at8144 = nasm_fixture("multiboot.asm", "mb", {"-DMB_OFFSET=8144"});
    // The loader is called directly with the first 8192 bytes of the image. The header at 8144
    // begins inside that buffer, so the result 0, meaning "not Multiboot", comes from where the
    // scan stops and not from missing data. load() would go on to try other formats.
    Bytes head = peer_read_file(at8144);
    head.resize(8192);
    FILE *f = fopen(at8144.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Error *err = nullptr;
    cfg.fw_cfg = fw;
    EXPECT_EQ(load_multiboot(&cfg, f, "mb", nullptr, "", 8704, head.data(), &err), 0);
    fclose(f);
}

TEST_F(Loaders, MultibootModulesAndInformationBlock)
{
    write_file("a.bin", Bytes(100, 0xaa));
    write_file("b,c.bin", Bytes(5000, 0xbb));
    // A single comma separates modules and a doubled one stands for a comma in the name, so this
    // names two files, a.bin and b,c.bin. What follows the blank is the first module's argument
    // and stays in its command line.
    cfg.initrd_filename = "a.bin arg,b,,c.bin";
    cfg.kernel_cmdline = "debug";
    std::string k = nasm_fixture("multiboot.asm", "mb", {});
    ASSERT_EQ(load(k), "");
    // Hides the method load() from here on, so the image has to be loaded before this line.
    const uint32_t load = 0x200000;
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), load);
    EXPECT_EQ(item32(FW_CFG_INITRD_ADDR), 0x9500u);
    EXPECT_EQ(item32(FW_CFG_INITRD_SIZE), 88u);
    Bytes buf = item(FW_CFG_KERNEL_DATA);
    Bytes info = item(FW_CFG_INITRD_DATA);
    ASSERT_EQ(info.size(), 88u);
    // Kernel, strings, module table and modules share one buffer that the guest sees at 0x200000.
    // Subtracting that address turns a guest pointer into a buffer offset.
    auto text_at = [&](uint32_t addr) {
        EXPECT_GE(addr, load);
        EXPECT_LT(addr - load, buf.size());
        return std::string(reinterpret_cast<const char *>(&buf[addr - load]));
    };
    // The flags tell the kernel which fields are valid. 0x24f sets bits 0 to 3 for memory sizes,
    // boot device, command line and modules, bit 6 for the memory map and bit 9 for the loader
    // name.
    EXPECT_EQ(le32(info, 0), 0x24fu);
    EXPECT_EQ(le32(info, 12), 0x8000ffffu);
    EXPECT_EQ(text_at(le32(info, 16)), "mb debug");
    EXPECT_EQ(le32(info, 20), 2u);
    EXPECT_EQ(le32(info, 48), 0x9000u);
    EXPECT_EQ(text_at(le32(info, 64)), "zuvo");
    // The kernel (8704 bytes + 4 KiB bss) rounds up to 16 KiB: the table is there.
    uint32_t table = le32(info, 24);
    EXPECT_EQ(table, load + 0x4000);
    struct Module {
        std::string cmdline;
        size_t size;
        uint8_t fill;
    };
    const Module mods[] = {{"a.bin arg", 100, 0xaa}, {"b,c.bin", 5000, 0xbb}};
    for (unsigned i = 0; i < 2; i++) {
        SCOPED_TRACE(mods[i].cmdline);
        // A table entry takes 16 bytes: start, end, command line pointer and a reserved word. The
        // end is one past the last byte, so end - start is the file size, while the next module
        // starts on a new page.
        uint32_t start = le32(buf, table - load + 16 * i);
        uint32_t end = le32(buf, table - load + 16 * i + 4);
        EXPECT_EQ(end - start, mods[i].size);
        EXPECT_EQ(start % 4096, 0u);
        EXPECT_EQ(text_at(le32(buf, table - load + 16 * i + 8)), mods[i].cmdline);
        ASSERT_LE(end - load, buf.size());
        EXPECT_EQ(Bytes(buf.begin() + (start - load), buf.begin() + (end - load)),
                  Bytes(mods[i].size, mods[i].fill));
    }
    EXPECT_EQ(item32(FW_CFG_KERNEL_SIZE), buf.size());
    EXPECT_EQ(buf.size() % 4096, 0u);
    // The kernel image itself, header included, at the start of the buffer.
    EXPECT_EQ(le32(buf, 64), 0x1badb002u);
}

// Address fields in the header come from the image and are checked against each other, the file
// and the guest RAM. The load address of the fixture is 0x200000.
TEST_F(Loaders, MultibootRefusals)
{
    write_file("huge", Bytes(64, 0));
    struct Case {
        std::vector<std::string> defines;
        const char *modules;
        uint64_t ram;
        std::string message;
    };
    // A header address below the load address, or further above it than the header's place in the
    // file allows, is refused. Both end addresses must not run backwards. The bss case needs
    // 0xf0000000 - 0x200000 = 4024434688 bytes. The module case needs nine pages: four for the
    // kernel, one for the table and one for each 64-byte module, against eight pages of RAM.
    const std::vector<Case> cases = {
        {{"-DHEADER_ADDR=0x1fff00"}, nullptr, 128 * MiB, "invalid load_addr address"},
        {{"-DHEADER_ADDR=0x300000"}, nullptr, 128 * MiB, "invalid header_addr address"},
        {{"-DLOAD_END=0x100000"}, nullptr, 128 * MiB, "invalid load_end_addr address"},
        {{"-DBSS_END=0x200100"}, nullptr, 128 * MiB, "invalid bss_end_addr address"},
        {{"-DLOAD_END=0x300000", "-DBSS_END=0"}, nullptr, 128 * MiB, "fread() failed"},
        // A bss end the guest RAM cannot hold: refused before any allocation.
        {{"-DBSS_END=0xf0000000"},
         nullptr,
         128 * MiB,
         "zuvo: multiboot kernel 'mb' needs 4024434688 bytes, more than the guest RAM "
         "(134217728 bytes)"},
        {{}, "missing.bin", 128 * MiB, "Failed to open file 'missing.bin'"},
        {{},
         "huge,huge,huge,huge",
         0x8000,
         "zuvo: multiboot modules with kernel 'mb' needs 36864 bytes, more than the guest RAM "
         "(32768 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        reset_fw_cfg();
        nb_roms = 0;
        cfg.initrd_filename = c.modules;
        cfg.ram_size = cfg.below_4g_mem_size = c.ram;
        std::string k = nasm_fixture("multiboot.asm", "mb", c.defines);
        EXPECT_EQ(load(k), c.message);
        EXPECT_EQ(nb_roms, 0);
    }
}

TEST_F(Loaders, MultibootElfKernel)
{
    // Without address fields the ELF program headers place the kernel; the
    // loaded image comes back out of the ROM list into the buffer.
    std::string k = nasm_fixture("elf32.asm", "mb.elf", {"-DMULTIBOOT"});
    ASSERT_EQ(load(k), "");
    // Only the boot ROM counts here. The ELF image passes through the separate ROM list of the
    // loader code.
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "multiboot_dma.bin");
    Bytes file_bytes = peer_read_file(k);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ENTRY), 0x100000u + 0x60);
    Bytes buf = item(FW_CFG_KERNEL_DATA);
    ASSERT_GE(buf.size(), file_bytes.size() + 0x100);
    // The single segment starts at file offset 0, so the buffer begins with the complete file, ELF
    // header included.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + file_bytes.size()), file_bytes);
    EXPECT_EQ(Bytes(buf.begin() + file_bytes.size(), buf.begin() + file_bytes.size() + 0x100),
              Bytes(0x100, 0)); // the segment's bss
}

// ---- PVH ----

TEST_F(Loaders, PvhNoteGivesTheEntry)
{
    // The entry is deliberately odd and differs from the 0x100060 that the same source gives in
    // the Multiboot test, so a loader that took another address than the note's would be noticed.
    std::string k = nasm_fixture("elf32.asm", "pvh.elf", {"-DPVH_NOTE", "-DPVH_ENTRY=0x100123"});
    cfg.kernel_cmdline = "console=ttyS0";
    ASSERT_EQ(load(k), "");
    EXPECT_EQ(item32(FW_CFG_KERNEL_ENTRY), 0x100123u);
    EXPECT_EQ(pvh_start_addr, 0x100123u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_SIZE), peer_read_file(k).size() + 0x100);
    EXPECT_EQ(item_string(FW_CFG_CMDLINE_DATA), "console=ttyS0");
    EXPECT_EQ(item32(FW_CFG_SETUP_SIZE), 8192u);
    Bytes header = item(FW_CFG_SETUP_DATA);
    ASSERT_EQ(header.size(), 8192u);
    // 0x7f is the first byte of an ELF file: for PVH the setup item carries the start of the
    // kernel file, since there is no real-mode part.
    EXPECT_EQ(header[0], 0x7f);
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "pvh.bin");
}

TEST_F(Loaders, PvhRefusals)
{
    struct Case {
        std::vector<std::string> defines;
        std::string message;
    };
    // The flags are printed in hexadecimal without a prefix. A damaged note gives the same message
    // as a missing one; a descriptor of 2 bytes is too short for a 32-bit entry address.
    const std::vector<Case> cases = {
        {{}, "Error loading uncompressed kernel without PVH ELF Note"},
        {{"-DPVH_NOTE", "-DEFLAGS=4"}, "elfboot unsupported flags = 4"},
        {{"-DPVH_NOTE", "-DEFLAGS=0x10000"}, "elfboot unsupported flags = 10000"},
        // A note whose sizes reach past its segment is not read.
        {{"-DPVH_NOTE", "-DNOTE_NAMESZ=0x7ffffff0"},
         "Error loading uncompressed kernel without PVH ELF Note"},
        {{"-DPVH_NOTE", "-DNOTE_DESCSZ=0x1000"},
         "Error loading uncompressed kernel without PVH ELF Note"},
        {{"-DPVH_NOTE", "-DNOTE_DESCSZ=2"},
         "Error loading uncompressed kernel without PVH ELF Note"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        reset_fw_cfg();
        nb_roms = 0;
        EXPECT_EQ(load(nasm_fixture("elf32.asm", "pvh.elf", c.defines)), c.message);
        EXPECT_EQ(nb_roms, 0);
    }
}

} // namespace

// ---- Debian's i386 kernels (fetched by scripts/fetch-test-guests) ----

namespace
{

// Gives an empty string when the file is missing or unreadable, so that a test can skip itself or
// run without an optional file.
std::string test_guest(const char *name)
{
    std::string path = zuvo_test_build_path(std::string("test-guests/") + name);
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

TEST_F(Loaders, DebianBzImage)
{
    std::string k = test_guest("vmlinuz-686");
    if (k.empty()) {
        GTEST_SKIP() << "no Debian kernel: run scripts/fetch-test-guests";
    }
    std::string initrd = test_guest("initramfs.cpio.gz");
    // The initrd is optional: a null pointer loads the kernel alone, and the checks on its address
    // are then left out below.
    cfg.initrd_filename = initrd.empty() ? nullptr : initrd.c_str();
    cfg.kernel_cmdline = "console=ttyS0";
    cfg.ram_size = cfg.below_4g_mem_size = 2048 * MiB;
    ASSERT_EQ(load(k), "");
    Bytes setup = item(FW_CFG_SETUP_DATA);
    EXPECT_EQ(le16(setup, 0x206), 0x20f); // boot protocol 2.15
    EXPECT_EQ(item32(FW_CFG_SETUP_ADDR), 0x10000u);
    EXPECT_EQ(item32(FW_CFG_CMDLINE_ADDR), 0x20000u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    EXPECT_EQ(setup[0x210], 0xb0);
    // The expected size comes from the kernel's own sector count. Together with the next check it
    // shows that the two items split the file without losing or repeating a byte.
    EXPECT_EQ(item32(FW_CFG_SETUP_SIZE), (setup[0x1f1] + 1u) * 512);
    EXPECT_EQ(item32(FW_CFG_SETUP_SIZE) + item32(FW_CFG_KERNEL_SIZE), peer_read_file(k).size());
    if (!initrd.empty()) {
        // Below the header's limit and the ACPI reserve, page-aligned.
        uint32_t addr = item32(FW_CFG_INITRD_ADDR);
        EXPECT_EQ(addr % 4096, 0u);
        EXPECT_LE(addr + item32(FW_CFG_INITRD_SIZE), 2048 * MiB - 0x28000);
        EXPECT_EQ(le32(setup, 0x218), addr);
    }
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "linuxboot_dma.bin");
}

TEST_F(Loaders, DebianPaeVmlinuxPvhNote)
{
    std::string k = test_guest("vmlinux-686-pae");
    if (k.empty()) {
        GTEST_SKIP() << "no Debian 686-pae vmlinux: run scripts/fetch-test-guests";
    }
    ASSERT_EQ(load(k), "");
    // Both addresses belong to the fetched vmlinux: the entry lies 0x2e0 bytes above the 16 MiB
    // load address. Another build of that kernel may need other numbers here.
    EXPECT_EQ(item32(FW_CFG_KERNEL_ENTRY), 0x10002e0u);
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x1000000u);
    ASSERT_EQ(nb_roms, 1);
    EXPECT_STREQ(roms[0].name, "pvh.bin");
}

} // namespace

// ---- the boot-test kernels of tests/fixtures/boot ----

namespace
{

// Unlike nasm_fixture(), this assembles from tests/fixtures/boot and passes that directory with
// -I, so the sources can include files lying beside them. The closing slash in dir is needed
// because the file name is simply appended.
std::string boot_kernel(const std::string &name, const std::string &out)
{
    std::string dir = zuvo_test_source_path("tests/fixtures/boot/");
    PeerResult r = peer_run({"nasm", "-w+all", "-f", "bin", "-I", dir, "-o", out, dir + name});
    EXPECT_TRUE(r.ran && r.status == 0) << r.out;
    return out;
}

TEST_F(Loaders, BootTestKernelsLoad)
{
    std::string mb = boot_kernel("multiboot-kernel.asm", "mbk.bin");
    write_file("mod0", Bytes(6, 'm'));
    cfg.initrd_filename = "mod0 arg1";
    ASSERT_EQ(load(mb), "");
    EXPECT_STREQ(roms[0].name, "multiboot_dma.bin");
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    // Offset 20 of the information block is the module count; "mod0 arg1" is one module with an
    // argument, not two.
    EXPECT_EQ(le32(item(FW_CFG_INITRD_DATA), 20), 1u);

    reset_fw_cfg();
    nb_roms = 0;
    // reset_fw_cfg() does not touch cfg, so without this line the module string would be handed to
    // the PVH kernel as its initrd.
    cfg.initrd_filename = nullptr;
    std::string pvh = boot_kernel("pvh-kernel.asm", "pvhk.elf");
    ASSERT_EQ(load(pvh), "");
    EXPECT_STREQ(roms[0].name, "pvh.bin");
    EXPECT_EQ(item32(FW_CFG_KERNEL_ADDR), 0x100000u);
    // The exact entry depends on how the source is assembled, so it is only required to lie above
    // the load address.
    EXPECT_GT(item32(FW_CFG_KERNEL_ENTRY), 0x100000u);
}

} // namespace
