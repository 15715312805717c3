// The virtual-APIC patcher over the built "kvmvapic.bin" placed in guest
// RAM as the BIOS would, with a CPU in paged 32-bit mode that maps low
// memory at 0x80000000 as Windows does: the announcement and its range
// rules, relinking, the six patched encodings, up and mp handlers, the
// rejections, and the bounds on the guest-writable state block.
#include "backdoor-fixture.h"
#include "boot-fixture.h"

#include "accel/tcg/cpu-work.h"
#include "hw/i386/vapic.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "migration/vmstate.h"
#include "system/system.h"
#include "target/i386/cpu-arch.h"

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr hwaddr kRom = 0xc8000;
constexpr uint32_t kKernel = 0x80000000; // low memory as the kernel sees it
constexpr hwaddr kPageDir = 0x10000;
constexpr hwaddr kKpcr = 0x200000;
constexpr hwaddr kCode = 0x300000;
constexpr uint32_t kTpr = 0xfffe0080; // the TPR as Windows maps the APIC

class VapicTest : public BackdoorTest
{
  protected:
    void SetUp() override
    {
        BackdoorTest::SetUp();
        boot_test_ram();
        static VAPICROMState *made;
        if (!made) {
            int saved = nb_option_roms;
            DeviceState *dev = zdev_new(TYPE_VAPIC);
            EXPECT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort));
            EXPECT_EQ(nb_option_roms, saved + 1);
            EXPECT_STREQ(option_rom[saved].name, "kvmvapic.bin");
            EXPECT_EQ(option_rom[saved].bootindex, -1);
            nb_option_roms = saved;
            made = VAPIC(dev);
        }
        s = made;
        static bool cpu_ready;
        if (!cpu_ready) {
            // The patcher reads guest memory through the CPU's view and
            // hands the virtual APIC record to its local APIC.
            cpu_address_space_init(&cpu->parent_obj, 0, "cpu-memory", get_system_memory());
            cpu_address_space_init(&cpu->parent_obj, 1, "cpu-smm", get_system_memory());
            ASSERT_TRUE(x86_cpu_apic_create(cpu, &error_abort));
            ASSERT_TRUE(x86_cpu_apic_realize(cpu, &error_abort));
            cpu_ready = true;
        }
        // The test thread is the CPU's thread: the APIC writes its record
        // only from there, and queued work runs here.
        static ZuvoThread self;
        zuvo_thread_get_self(&self);
        cpu->parent_obj.thread = &self;
        rom = peer_read_file(zuvo_test_build_path("pc-bios/kvmvapic.bin"));
        ASSERT_FALSE(rom.empty());
        install_rom(rom);
        paging();
        device_cold_reset(DEVICE(s));
        fill(kCode, 0xcc, 0x1000);
    }
    void TearDown() override
    {
        device_cold_reset(DEVICE(s));
        cpu->parent_obj.thread = nullptr;
        BackdoorTest::TearDown();
    }
    static VAPICROMState *VAPIC(DeviceState *d) { return reinterpret_cast<VAPICROMState *>(d); }

    static void write(hwaddr a, const Bytes &b)
    {
        address_space_write_rom(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, b.data(),
                                b.size());
    }
    static Bytes read(hwaddr a, size_t n)
    {
        Bytes b(n);
        address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, b.data(), n);
        return b;
    }
    static uint32_t ld32(hwaddr a)
    {
        Bytes b = read(a, 4);
        return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
    }
    static void st32(hwaddr a, uint32_t v)
    {
        write(a, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    }
    static void fill(hwaddr a, uint8_t c, size_t n) { write(a, Bytes(n, c)); }
    void install_rom(const Bytes &image) { write(kRom, image); }

    // 4 MiB pages: 0 and 0x80000000 both map low memory, 0xFFC00000 maps
    // the APIC page's 4 MiB.
    void paging()
    {
        fill(kPageDir, 0, 4096);
        st32(kPageDir + 0 * 4, 0x00000083);
        st32(kPageDir + 0x200 * 4, 0x00000083);
        st32(kPageDir + 0x3ff * 4, 0xfec00083);
        CPUX86State *env = &cpu->env;
        cpu_x86_update_cr4(env, env->cr[4] | CR4_PSE_MASK);
        cpu_x86_update_cr3(env, kPageDir);
        cpu_x86_update_cr0(env, env->cr[0] | CR0_PE_MASK | CR0_PG_MASK);
        // The processor control region: self pointer and number 0.
        fill(kKpcr, 0, 0x100);
        st32(kKpcr + 0x1c, kKernel + kKpcr);
        env->segs[R_FS].base = kKernel + kKpcr;
        env->regs[R_ESP] = kKernel + 0x7000;
    }
    void restore_real_mode()
    {
        CPUX86State *env = &cpu->env;
        cpu_x86_update_cr0(env, env->cr[0] & ~(CR0_PE_MASK | CR0_PG_MASK));
        cpu_x86_update_cr4(env, env->cr[4] & ~CR4_PSE_MASK);
        cpu_x86_update_cr3(env, 0);
        env->segs[R_FS].base = 0;
    }

    // The ROM's init: OUT 0x7E, AX with AX = the state block offset, run
    // from CS:IP inside the ROM's first 512 bytes at ROM_ADDR.
    void announce(hwaddr rom_addr = kRom)
    {
        CPUX86State *env = &cpu->env;
        env->segs[R_CS].base = rom_addr;
        env->eip = 0x40;
        cpu_outw(0x7e, state_offset());
    }
    uint16_t state_offset() const
    {
        for (size_t i = 0; i + 8 <= rom.size(); i++) {
            if (!memcmp(&rom[i], "kvm aPiC", 8)) {
                return (uint16_t)i;
            }
        }
        ADD_FAILURE() << "no state block in the ROM";
        return 0;
    }
    hwaddr block() const { return kRom + state_offset(); }
    uint32_t field(size_t off) const { return ld32(block() + off); }

    // Reports a TPR access at kernel address KERNEL + kCode + OFFSET and runs
    // the queued patch.
    void report(const Bytes &insn, uint32_t offset = 0)
    {
        write(kCode + offset, insn);
        vapic_report_tpr_access(DEVICE(s), &cpu->parent_obj, kKernel + kCode + offset,
                                TPR_ACCESS_WRITE);
        process_queued_cpu_work(&cpu->parent_obj);
    }
    static Bytes abs_tpr() { return {(uint8_t)kTpr, (uint8_t)(kTpr >> 8), 0xfe, 0xff}; }
    static Bytes call_to(uint32_t at, uint32_t target)
    {
        uint32_t d = target - (at + 5);
        return {0xe8, (uint8_t)d, (uint8_t)(d >> 8), (uint8_t)(d >> 16), (uint8_t)(d >> 24)};
    }
    static Bytes cat(Bytes a, const Bytes &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    VAPICROMState *s = nullptr;
    Bytes rom;
};

TEST_F(VapicTest, AnnouncementMapsTheRomWritable)
{
    announce();
    EXPECT_EQ(s->state, VAPIC_STANDBY);
    EXPECT_EQ(s->rom_state_paddr, block());
    EXPECT_TRUE(s->rom_mapped_writable);
    EXPECT_EQ(s->rom_size, rom.size());
    EXPECT_TRUE(apic_report_tpr_access);
    // A reset forgets it and turns reporting off.
    device_cold_reset(DEVICE(s));
    EXPECT_EQ(s->state, VAPIC_INACTIVE);
    EXPECT_EQ(s->rom_state_paddr, 0u);
    EXPECT_FALSE(apic_report_tpr_access);
}

TEST_F(VapicTest, AnnouncementRangeRules)
{
    struct Case {
        const char *what;
        hwaddr at;
        uint8_t size_byte; // 0: the image's own
    };
    const Case cases[] = {
        {"below C0000", 0xb8000, 0},
        {"at E0000", 0xe0000, 0},
        {"size byte 0", kRom, 0xff},
        {"ends above DFFFF", 0xdf800, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device_cold_reset(DEVICE(s));
        Bytes image = rom;
        if (c.size_byte) {
            image[2] = 0;
        }
        write(c.at, image);
        announce(c.at);
        EXPECT_EQ(s->state, VAPIC_INACTIVE);
        EXPECT_EQ(s->rom_state_paddr, 0u);
        if (c.size_byte) {
            EXPECT_FALSE(s->rom_mapped_writable);
        }
    }
}

TEST_F(VapicTest, FailedRemapLeavesNoAlias)
{
    announce();
    ASSERT_TRUE(s->rom_mapped_writable);
    Bytes image = rom;
    image[2] = 0;
    install_rom(image);
    announce(); // maps again: the old alias goes first, the new one fails
    EXPECT_EQ(s->state, VAPIC_INACTIVE);
    EXPECT_FALSE(s->rom_mapped_writable);
    EXPECT_EQ(s->rom.container, nullptr);
    install_rom(rom);
    announce();
    EXPECT_EQ(s->state, VAPIC_STANDBY);
    EXPECT_TRUE(s->rom_mapped_writable);
    EXPECT_NE(s->rom.container, nullptr);
}

TEST_F(VapicTest, SixEncodingsBecomeHandlerCalls)
{
    announce();
    uint32_t ip = kKernel + kCode;
    report(cat({0xa1}, abs_tpr()));
    ASSERT_EQ(s->state, VAPIC_ACTIVE);
    // Linked for the kernel's view: the block's own address is its vaddr.
    EXPECT_EQ(field(8), kKernel + block());
    EXPECT_EQ(field(28), 7u);   // vcpu_shift
    EXPECT_EQ(field(32), kTpr); // real_tpr_addr
    const uint32_t up = 36;
    auto handler = [&](size_t off) { return field(up + off); };
    const uint32_t set_tpr = handler(0), set_tpr_eax = handler(4), get_tpr_stack = handler(40);
    auto get_tpr = [&](int r) { return handler(8 + 4 * r); };
    for (uint32_t h : {set_tpr, set_tpr_eax, get_tpr(0), get_tpr(7), get_tpr_stack}) {
        EXPECT_GE(h, kKernel + kRom);
        EXPECT_LT(h, kKernel + kRom + rom.size());
    }
    EXPECT_EQ(read(kCode, 5), call_to(ip, get_tpr(0)));

    struct Case {
        const char *what;
        Bytes insn;
        Bytes patched;
    };
    const uint32_t at = ip + 0x100;
    const Case cases[] = {
        {"mov [abs], eax", cat({0xa3}, abs_tpr()), call_to(at, set_tpr_eax)},
        {"mov [abs], ecx", cat({0x89, 0x0d}, abs_tpr()), cat({0x51}, call_to(at + 1, set_tpr))},
        {"mov edx, [abs]", cat({0x8b, 0x15}, abs_tpr()), cat({0x90}, call_to(at + 1, get_tpr(2)))},
        {"push dword [abs]", cat({0xff, 0x35}, abs_tpr()),
         cat({0x50}, call_to(at + 1, get_tpr_stack))},
        {"mov dword [abs], 0x41", cat(cat({0xc7, 0x05}, abs_tpr()), {0x41, 0, 0, 0}),
         cat({0x68, 0x41, 0, 0, 0}, call_to(at + 5, set_tpr))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        report(c.insn, 0x100);
        EXPECT_EQ(read(kCode + 0x100, c.patched.size()), c.patched);
    }
}

TEST_F(VapicTest, RejectedAccessesStayUnpatched)
{
    announce();
    struct Case {
        const char *what;
        Bytes insn;
        uint32_t offset; // from kCode; the ip is kKernel + kCode + offset
        uint32_t esp;
    };
    const Case cases[] = {
        {"other APIC register", {0xa1, 0x00, 0x00, 0xfe, 0xff}, 0, 0x80007000},
        {"ModRM not absolute", {0x8b, 0x45, 0x80, 0x00, 0x00, 0x00}, 0, 0x80007000},
        {"push with another reg field", cat({0xff, 0x05}, abs_tpr()), 0, 0x80007000},
        {"mov imm with reg field 1", cat(cat({0xc7, 0x0d}, abs_tpr()), {1, 0, 0, 0}), 0,
         0x80007000},
        {"not a TPR instruction", cat({0x8a, 0x05}, abs_tpr()), 0, 0x80007000},
        {"ESP 0", cat({0xa1}, abs_tpr()), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cpu->env.regs[R_ESP] = c.esp;
        report(c.insn, c.offset);
        EXPECT_EQ(read(kCode + c.offset, c.insn.size()), c.insn);
        EXPECT_NE(s->state, VAPIC_ACTIVE);
    }
    // Below 0x80000000 (user space through the identity mapping).
    cpu->env.regs[R_ESP] = 0x80007000;
    write(kCode, cat({0xa1}, abs_tpr()));
    vapic_report_tpr_access(DEVICE(s), &cpu->parent_obj, kCode, TPR_ACCESS_READ);
    process_queued_cpu_work(&cpu->parent_obj);
    EXPECT_EQ(read(kCode, 5), cat({0xa1}, abs_tpr()));
}

TEST_F(VapicTest, UpAndMpHandlers)
{
    announce();
    report(cat({0xa3}, abs_tpr()));
    const uint32_t up_set_tpr_eax = field(36 + 4), mp_set_tpr_eax = field(80 + 4);
    EXPECT_NE(up_set_tpr_eax, mp_set_tpr_eax);
    EXPECT_EQ(read(kCode, 5), call_to(kKernel + kCode, up_set_tpr_eax));

    X86CPUPtr second = x86_test_cpu_new("xp-p4", {{"apic-id", "1"}});
    ASSERT_TRUE(x86_cpu_realizefn(second.get(), &error_abort));
    report(cat({0xa3}, abs_tpr()), 0x10);
    EXPECT_EQ(read(kCode + 0x10, 5), call_to(kKernel + kCode + 0x10, mp_set_tpr_eax));
}

TEST_F(VapicTest, LinkedRomIsNotFixedAgain)
{
    announce();
    report(cat({0xa1}, abs_tpr()));
    ASSERT_EQ(s->state, VAPIC_ACTIVE);
    Bytes linked = read(kRom, rom.size());
    // A fresh announcement and enable find the ROM already linked here.
    s->state = VAPIC_STANDBY;
    report(cat({0xa1}, abs_tpr()), 0x40);
    EXPECT_EQ(s->state, VAPIC_ACTIVE);
    Bytes again = read(kRom, rom.size());
    EXPECT_EQ(Bytes(again.begin(), again.begin() + state_offset() + 124),
              Bytes(linked.begin(), linked.begin() + state_offset() + 124));
}

TEST_F(VapicTest, NotificationsBecomeNopsOnceActive)
{
    announce();
    report(cat({0xa1}, abs_tpr()));
    ASSERT_EQ(s->state, VAPIC_ACTIVE);
    auto bytes_at = [&](uint32_t handler_field, uint32_t off) {
        return read(field(handler_field) - kKernel + off, 2);
    };
    const Bytes nop = {0x66, 0x90};
    EXPECT_EQ(bytes_at(36 + 8, 0), nop);  // up get_tpr[0] +0
    EXPECT_EQ(bytes_at(36 + 40, 0), nop); // up get_tpr_stack +0
    EXPECT_EQ(bytes_at(36 + 0, 3), nop);  // up set_tpr +3
    EXPECT_EQ(bytes_at(80 + 8, 2), nop);  // mp get_tpr[0] +2
    EXPECT_EQ(bytes_at(80 + 0, 6), nop);  // mp set_tpr +6
    // The APIC now keeps its TPR in slot 0 of the area.
    APICCommonState *apic = reinterpret_cast<APICCommonState *>(cpu->apic_state);
    EXPECT_EQ(apic->vapic_paddr, s->vapic_paddr);
    EXPECT_EQ(read(s->vapic_paddr + 4, 1)[0], 1);
    EXPECT_GE(s->vapic_paddr, kRom);
    EXPECT_LE(s->vapic_paddr + 128, kRom + rom.size());
}

TEST_F(VapicTest, HypercallsBecomePortWrites)
{
    Bytes image = rom;
    const Bytes vmcall = {0xb8, 1, 0, 0, 0, 0x0f, 0x01, 0xc1};
    const Bytes vmmcall = {0xb8, 1, 0, 0, 0, 0x0f, 0x01, 0xd9};
    const Bytes other = {0xb8, 1, 0, 0, 0, 0x0f, 0x01, 0xc2};
    size_t at = image.size() - 64;
    std::copy(vmcall.begin(), vmcall.end(), image.begin() + at);
    std::copy(vmmcall.begin(), vmmcall.end(), image.begin() + at + 16);
    std::copy(other.begin(), other.end(), image.begin() + at + 32);
    install_rom(image);
    announce();
    const Bytes outl = {0xb8, 1, 0, 0, 0, 0x90, 0xe7, 0x7e};
    EXPECT_EQ(read(kRom + at, 8), outl);
    EXPECT_EQ(read(kRom + at + 16, 8), outl);
    EXPECT_EQ(read(kRom + at + 32, 8), other);
}

// The state block is guest memory: a table, pointer or area outside the ROM
// leaves everything unlinked and touches nothing outside it.
TEST_F(VapicTest, StateBlockOutsideTheRomIsRefused)
{
    const uint32_t fixup_end = field(16), vapic_vaddr = field(20);
    struct Case {
        const char *what;
        size_t off;
        uint32_t value;
        bool first_entry; // VALUE goes into the first fixup entry instead
    };
    const Case cases[] = {
        {"table end beyond the ROM", 16, 0x100000, false},
        {"table start after its end", 12, fixup_end + 4, false},
        {"area beyond the ROM", 20, vapic_vaddr + 0x10000, false},
        {"area before the ROM", 20, (uint32_t)(state_offset() - 0x1000), false},
        {"area too large", 24, 0x100000, false},
        {"entry pointing outside", 0, 0x40000000, true},
        {"entry pointing before the ROM", 0, (uint32_t)-0x1000, true},
    };
    fill(0x100000, 0x5a, 0x100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device_cold_reset(DEVICE(s));
        install_rom(rom);
        if (c.first_entry) {
            st32(kRom + field(12), c.value); // the table, as linked at 0
        } else {
            st32(block() + c.off, c.value);
        }
        announce();
        ASSERT_EQ(s->state, VAPIC_STANDBY);
        report(cat({0xa1}, abs_tpr()));
        EXPECT_NE(s->state, VAPIC_ACTIVE);
        EXPECT_EQ(read(kCode, 5), cat({0xa1}, abs_tpr()));
        EXPECT_EQ(read(0x100000, 0x100), Bytes(0x100, 0x5a));
    }
}

} // namespace

namespace
{

// A handler's 8-bit notification finishes the set-up for its CPU: the ROM
// is linked for the handler's view, the TPR's virtual address is found by
// walking down from the top of the address space, the CPU gets its slot.
TEST_F(VapicTest, HandlerNotificationActivates)
{
    announce();
    cpu->env.eip = kKernel + kRom + 0x200; // inside the ROM, kernel view
    cpu_outb(0x7e, 0);
    EXPECT_EQ(s->state, VAPIC_ACTIVE);
    EXPECT_EQ(s->real_tpr_addr, 0xffe00080u); // 0xFEE00000 through the top 4 MiB page
    EXPECT_EQ(field(32), 0xffe00080u);
    EXPECT_EQ(field(8), kKernel + block());
    // Reads of the ports answer all ones.
    EXPECT_EQ(cpu_inl(0x7e), 0xffffffffu);
}

// After a load: a ROM that was announced is prepared again; one that can no
// longer be mapped fails the load.
TEST_F(VapicTest, PostLoad)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(s));
    ASSERT_NE(vmsd, nullptr);
    ASSERT_NE(vmsd->post_load, nullptr);
    s->state = VAPIC_INACTIVE;
    s->rom_state_paddr = block();
    EXPECT_EQ(vmsd->post_load(s, 1), 0);
    EXPECT_EQ(s->state, VAPIC_STANDBY);
    EXPECT_TRUE(s->rom_mapped_writable);
    EXPECT_NE(s->vmsentry, nullptr);

    s->rom_state_paddr = 0xe8000 + state_offset();
    EXPECT_EQ(vmsd->post_load(s, 1), -1);
    // An inactive device without a ROM stays so.
    s->state = VAPIC_INACTIVE;
    s->rom_state_paddr = 0;
    EXPECT_EQ(vmsd->post_load(s, 1), 0);
    EXPECT_EQ(s->state, VAPIC_INACTIVE);
}

} // namespace
