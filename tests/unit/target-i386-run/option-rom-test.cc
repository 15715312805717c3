// The direct-boot option ROMs of pc-bios/ run on the real engine as the
// BIOS runs them at boot: called far at their bootstrap entry from
// shadowed memory, with INT 15h E820h answered from a table by a handler
// of the test's and fw_cfg (its selector and DMA ports) answered by the
// test from a table of items.  Where they put the initrd: the machine
// chose its address below a fixed reserve at the top of RAM, but the BIOS
// may have kept more than that for itself (its tables and a ring of 12 KiB
// for each virtio disk it drives), which its memory map tells.
#include "run-fixture.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t ROM_SEGMENT = 0xc800;
constexpr uint32_t CALLER = 0x6000;      // the BIOS's side: calls the ROM
constexpr uint32_t INT15 = 0x6800;       // the E820 handler
constexpr uint32_t E820_TABLE = 0x6c00;  // its 20-byte entries
constexpr uint32_t RETURNED = 0x500;     // 0xee when the ROM gave up
constexpr uint32_t RAM_TOP = 128 * MiB;  // the run machine's RAM
constexpr uint32_t RESERVE = 0x28000;    // the machine's reserve
constexpr uint32_t INITRD_SIZE = 0x307b; // not a whole number of pages
constexpr uint32_t KERNEL_ADDR = 0x100000, KERNEL_SIZE = 0x1000;

enum : uint16_t {
    KEY_KERNEL_ADDR = 0x07,
    KEY_KERNEL_SIZE = 0x08,
    KEY_INITRD_ADDR = 0x0a,
    KEY_INITRD_SIZE = 0x0b,
    KEY_KERNEL_ENTRY = 0x10,
    KEY_KERNEL_DATA = 0x11,
    KEY_INITRD_DATA = 0x12,
    KEY_CMDLINE_ADDR = 0x13,
    KEY_CMDLINE_SIZE = 0x14,
    KEY_CMDLINE_DATA = 0x15,
    KEY_SETUP_ADDR = 0x16,
    KEY_SETUP_SIZE = 0x17,
    KEY_SETUP_DATA = 0x18,
};

struct E820Entry {
    uint64_t base, len;
    uint32_t type;
};

// The machine's choice for the initrd: the highest page below the reserve.
constexpr uint32_t machine_choice()
{
    return (RAM_TOP - RESERVE - 1 - INITRD_SIZE) & ~0xfffu;
}

// The map SeaBIOS leaves with RAM above 1 MiB up to TOP and its own
// allocations from there to the end of RAM.
std::vector<E820Entry> bios_map(uint64_t top)
{
    return {{0, 0x9fc00, 1},
            {0x9fc00, 0x400, 2},
            {0xf0000, 0x10000, 2},
            {0x100000, top - 0x100000, 1},
            {top, RAM_TOP - top, 2}};
}

Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class OptionRomRun : public X86RunTest
{
  protected:
    void SetUp() override
    {
        X86RunTest::SetUp();
        initrd.resize(INITRD_SIZE);
        for (size_t i = 0; i < initrd.size(); i++) {
            initrd[i] = uint8_t(i * 7 + 3);
        }
        items[KEY_KERNEL_ADDR] = le32(KERNEL_ADDR);
        items[KEY_KERNEL_SIZE] = le32(KERNEL_SIZE);
        items[KEY_INITRD_ADDR] = le32(machine_choice());
        items[KEY_INITRD_SIZE] = le32(INITRD_SIZE);
        items[KEY_INITRD_DATA] = initrd;
    }

    // fw_cfg through its DMA interface: the ROM writes the descriptor's
    // address to 0x514 (high) and 0x518 (low, big-endian); each transfer
    // selects an item and reads from its start.
    void serve_fw_cfg()
    {
        run_ports().answers[0x511] = 3; // the identity item: DMA offered
        run_ports().on_write = [this](uint16_t port, uint32_t value, unsigned) {
            if (port != 0x518) {
                return;
            }
            uint32_t desc = __builtin_bswap32(value);
            uint8_t d[16];
            ASSERT_TRUE(X86RunMachine::read_phys(desc, d, sizeof(d)));
            uint32_t control = be32(d), len = be32(d + 4), addr = be32(d + 12);
            ASSERT_EQ(be32(d + 8), 0u);
            ASSERT_EQ(control & 0xffff, 0x0au) << "select and read";
            auto it = items.find(uint16_t(control >> 16));
            Bytes data = it == items.end() ? Bytes() : it->second;
            data.resize(len, 0);
            ASSERT_TRUE(X86RunMachine::write_phys(addr, data.data(), data.size()));
            uint8_t done[4] = {};
            ASSERT_TRUE(X86RunMachine::write_phys(desc, done, sizeof(done)));
        };
    }

    // Runs the ROM ROM_NAME's bootstrap entry with MAP as the E820 map (no
    // map at all when WITH_E820 is false) until the guest halts: in the
    // kernel's entry when the ROM went on, or in the caller when it gave up.
    void run_rom(const char *rom_name, const std::vector<E820Entry> &map, bool with_e820 = true)
    {
        std::ifstream f(zuvo_test_build_path(std::string("pc-bios/") + rom_name), std::ios::binary);
        ASSERT_TRUE(f) << rom_name << " not built";
        Bytes rom((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_GT(rom.size(), 0x1cu);
        size_t pnp = rom[0x1a] | rom[0x1b] << 8;
        ASSERT_LT(pnp + 0x1c, rom.size());
        unsigned bev = rom[pnp + 0x1a] | rom[pnp + 0x1b] << 8;
        write_phys(ROM_SEGMENT << 4, rom);

        Bytes table;
        for (const E820Entry &e : map) {
            uint8_t rec[20];
            memcpy(rec, &e.base, 8);
            memcpy(rec + 8, &e.len, 8);
            memcpy(rec + 16, &e.type, 4);
            table.insert(table.end(), rec, rec + 20);
        }
        if (!table.empty()) {
            write_phys(E820_TABLE, table);
        }
        std::string defs;
        for (auto [name, value] : {std::pair<const char *, uint64_t>{"CALLER", CALLER},
                                   {"INT15", INT15},
                                   {"E820_TABLE", E820_TABLE},
                                   {"RETURNED", RETURNED},
                                   {"ROM_SEGMENT", ROM_SEGMENT},
                                   {"BEV", bev},
                                   {"ENTRIES", map.size()},
                                   {"WITH_E820", with_e820}}) {
            defs += std::string("%define ") + name + " " + std::to_string(value) + "\n";
        }
        load(0xfffffff0, defs + "bits 16\n jmp 0x0000:CALLER\n");
        load(CALLER, defs + R"(
bits 16
org CALLER
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x5000
    mov word [0x15 * 4], INT15
    mov word [0x15 * 4 + 2], 0
    call ROM_SEGMENT:BEV
    mov byte [RETURNED], 0xee
    cli
    hlt
)");
        // E820h as a BIOS answers it: entry EBX to ES:DI, the next index
        // in EBX (0 after the last), CF on anything else.
        load(INT15, defs + R"(
bits 16
org INT15
handler:
%if !WITH_E820
    jmp .bad
%endif
    cmp eax, 0xe820
    jne .bad
    cmp edx, 0x534d4150
    jne .bad
    cmp ebx, ENTRIES
    jae .bad
    push ds
    push si
    push di
    push cx
    xor ax, ax
    mov ds, ax
    imul si, bx, 20
    add si, E820_TABLE
    mov cx, 20
    cld
    rep movsb
    pop cx
    pop di
    pop si
    pop ds
    inc ebx
    cmp ebx, ENTRIES
    jb .more
    xor ebx, ebx
.more:
    mov eax, 0x534d4150
    mov ecx, 20
    clc
    retf 2
.bad:
    stc
    retf 2
)");
        serve_fw_cfg();
        ASSERT_TRUE(run_until_halt());
    }

    // Marks [ADDR, ADDR + LEN) so that a write there shows.
    void guard(uint32_t addr, uint32_t len) { write_phys(addr, Bytes(len, 0xa5)); }
    bool guard_intact(uint32_t addr, uint32_t len)
    {
        Bytes b(len);
        EXPECT_TRUE(X86RunMachine::read_phys(addr, b.data(), len));
        return b == Bytes(len, 0xa5);
    }
    Bytes read(uint32_t addr, size_t len)
    {
        Bytes b(len);
        EXPECT_TRUE(X86RunMachine::read_phys(addr, b.data(), len));
        return b;
    }

    std::map<uint16_t, Bytes> items;
    Bytes initrd;
};

// The Linux loader: the setup code at 0x10000 (its entry, at 0x10200, halts),
// the command line at 0x20000, the kernel at 1 MiB.
class LinuxBootRom : public OptionRomRun
{
  protected:
    void SetUp() override
    {
        OptionRomRun::SetUp();
        Bytes setup(0x400, 0);
        setup[0x200] = 0xf4; // hlt
        // The header as the machine's loader edited it.
        Bytes choice = le32(machine_choice());
        std::copy(choice.begin(), choice.end(), setup.begin() + 0x218);
        items[KEY_SETUP_ADDR] = le32(0x10000);
        items[KEY_SETUP_SIZE] = le32(uint32_t(setup.size()));
        items[KEY_SETUP_DATA] = setup;
        items[KEY_CMDLINE_ADDR] = le32(0x20000);
        items[KEY_CMDLINE_SIZE] = le32(14);
        std::string cmdline = "console=ttyS0";
        items[KEY_CMDLINE_DATA] = Bytes(cmdline.begin(), cmdline.end() + 1);
        items[KEY_KERNEL_DATA] = Bytes(KERNEL_SIZE, 0x90);
    }
    // Where the setup header says the initrd is.
    uint32_t header_initrd() { return read_phys<uint32_t>(0x10218); }
    bool entered_setup() { return env->segs[R_CS].base == 0x10200; }
};

struct PlaceCase {
    const char *what;
    std::vector<E820Entry> map;
    bool with_e820;
    uint32_t want; // 0: the ROM gives up
};

void PrintTo(const PlaceCase &c, std::ostream *os)
{
    *os << c.what;
}

const PlaceCase kPlaces[] = {
    // Three virtio disks: the BIOS kept 0x29000 bytes, the page below the
    // reserve is its, so the initrd goes down to end below it.
    {"the BIOS kept more than the reserve", bios_map(RAM_TOP - 0x29000), true,
     (RAM_TOP - 0x29000 - INITRD_SIZE) & ~0xfffu},
    // Two disks: the BIOS's part ends inside the reserve; the machine's
    // choice stands.
    {"the BIOS kept less than the reserve", bios_map(RAM_TOP - 0x20000), true, machine_choice()},
    // The highest RAM entry is too small: the next one down holds it.
    {"only a lower RAM entry has room",
     {{0, 0x9fc00, 1},
      {0x100000, 0x6f00000, 1},
      {0x7000000, 0xff0000, 2},
      {0x7ff0000, 0x2000, 1},
      {0x7ff2000, 0xe000, 2}},
     true,
     (0x7000000 - INITRD_SIZE) & ~0xfffu},
    // No memory map: the machine's choice, as without one it cannot know better.
    {"no E820 map", {}, false, machine_choice()},
    // No RAM entry above the kernel can hold it: back to the BIOS rather
    // than over memory it kept.
    {"no room above the kernel",
     {{0, 0x9fc00, 1}, {0x100000, 0x3000, 1}, {0x103000, RAM_TOP - 0x103000, 2}},
     true,
     0},
};

class LinuxBootRomPlaces : public LinuxBootRom, public ::testing::WithParamInterface<PlaceCase>
{
};

TEST_P(LinuxBootRomPlaces, InitrdGoesWhereTheMemoryMapHasRoom)
{
    const PlaceCase &c = GetParam();
    // From the machine's choice up to the reserve, all but the wanted place.
    uint32_t from = c.want ? std::max(c.want + INITRD_SIZE, machine_choice()) : machine_choice();
    uint32_t len = RAM_TOP - RESERVE - from;
    guard(from, len);
    run_rom("linuxboot_dma.bin", c.map, c.with_e820);
    EXPECT_TRUE(guard_intact(from, len)) << "the initrd was copied above its place";
    if (!c.want) {
        EXPECT_EQ(read_phys<uint8_t>(RETURNED), 0xee) << "the ROM did not give up";
        return;
    }
    ASSERT_TRUE(entered_setup()) << std::hex << env->segs[R_CS].base;
    EXPECT_EQ(header_initrd(), c.want) << std::hex << header_initrd();
    EXPECT_EQ(read(c.want, INITRD_SIZE), initrd);
    // The rest of the boot is as before.
    EXPECT_EQ(read(0x20000, 14), items[KEY_CMDLINE_DATA]);
    EXPECT_EQ(read(KERNEL_ADDR, KERNEL_SIZE), items[KEY_KERNEL_DATA]);
}

INSTANTIATE_TEST_SUITE_P(Maps, LinuxBootRomPlaces, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<PlaceCase> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; p++) {
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             }
                             return n;
                         });

TEST_F(LinuxBootRom, NoInitrdLeavesTheHeaderAlone)
{
    items[KEY_INITRD_SIZE] = le32(0);
    items.erase(KEY_INITRD_DATA);
    Bytes &setup = items[KEY_SETUP_DATA];
    std::fill(setup.begin() + 0x218, setup.begin() + 0x220, 0);
    run_rom("linuxboot_dma.bin", bios_map(RAM_TOP - 0x29000));
    ASSERT_TRUE(entered_setup());
    EXPECT_EQ(header_initrd(), 0u);
}

// The PVH loader hands the initrd to the kernel as its one module.
TEST_F(OptionRomRun, PvhModuleIsWhereTheMemoryMapHasRoom)
{
    items[KEY_KERNEL_ENTRY] = le32(KERNEL_ADDR);
    items[KEY_CMDLINE_SIZE] = le32(0);
    write_phys(KERNEL_ADDR, Bytes{0xf4}); // the kernel's entry halts
    uint32_t top = RAM_TOP - 0x29000, want = (top - INITRD_SIZE) & ~0xfffu;
    guard(want + INITRD_SIZE, RAM_TOP - RESERVE - want - INITRD_SIZE);
    run_rom("pvh.bin", bios_map(top));
    ASSERT_EQ(env->eip, KERNEL_ADDR + 1) << std::hex << env->eip;
    constexpr uint32_t start_info = 0x8000, modlist = 0x8040;
    EXPECT_EQ(env->regs[R_EBX], start_info);
    EXPECT_EQ(read_phys<uint32_t>(start_info + 12), 1u); // one module
    EXPECT_EQ(read_phys<uint32_t>(start_info + 16), modlist);
    EXPECT_EQ(read_phys<uint64_t>(modlist), want);
    EXPECT_EQ(read_phys<uint64_t>(modlist + 8), INITRD_SIZE);
    EXPECT_EQ(read(want, INITRD_SIZE), initrd);
    EXPECT_TRUE(guard_intact(want + INITRD_SIZE, RAM_TOP - RESERVE - want - INITRD_SIZE));
    // Its memory map is the BIOS's.
    EXPECT_EQ(read_phys<uint32_t>(start_info + 48), 5u);
    EXPECT_EQ(read_phys<uint64_t>(0x8080 + 3 * 24), 0x100000u);
}

} // namespace
