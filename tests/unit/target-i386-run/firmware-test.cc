// Debian's SeaBIOS on the real engine, with no chipset behind it: the
// firmware enters 32-bit mode from its reset vector, runs its set-up and
// writes its banner to the debug port 0x402, until it looks for the host
// bridge that is not there.
#include "run-fixture.h"

// Each test of this binary starts a machine with a vCPU of its own.
int run_machine_test_count()
{
    return testing::UnitTest::GetInstance()->total_test_count();
}

namespace
{

constexpr const char *SEABIOS = "/usr/share/seabios/bios-256k.bin";

TEST_F(X86RunTest, SeabiosStartsAndPrintsItsBanner)
{
    std::ifstream f(SEABIOS, std::ios::binary);
    ASSERT_TRUE(f) << SEABIOS << " is missing: install Debian's seabios package";
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), 256 * KiB);
    write_phys(RUN_FLASH_BASE, image);
    // The last 128 KiB also appear below 1 MiB, as the chipset maps them.
    write_phys(0xe0000, image.data() + 128 * KiB, 128 * KiB);
    // Wait for the whole line: the text is checked between blocks, which may
    // end in the middle of it.
    std::string text = run_until_text(0x402, "Unable to unlock ram - bridge not found", 20);
    EXPECT_EQ(text.find("SeaBIOS (version"), 0u) << text;
    // Without a host bridge the set-up stops here, in 32-bit code.
    EXPECT_NE(text.find("Unable to unlock ram - bridge not found"), std::string::npos) << text;
    EXPECT_TRUE(env->cr[0] & CR0_PE_MASK);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
}

} // namespace

namespace
{

// Debian's 686 kernel entered by the 32-bit boot protocol (boot parameters
// at 0x10000, the protected-mode code at 1 MiB, flat segments 0x10/0x18),
// with its early console on the serial port's transmit register: it
// decompresses itself, turns paging on and starts the kernel proper.
// Without a timer it stops after setting up the local APIC.
TEST_F(X86RunTest, DebianKernelDecompressesAndStarts)
{
    std::string path = zuvo_test_build_path("test-guests/vmlinuz-686");
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        GTEST_SKIP() << path << " is missing: run scripts/fetch-test-guests";
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 0x1000u);
    unsigned setup_sects = image[0x1f1] ? image[0x1f1] : 4;
    size_t pm_offset = (setup_sects + 1) * 512;
    ASSERT_LT(pm_offset, image.size());
    write_phys(0x100000, image.data() + pm_offset, image.size() - pm_offset);

    constexpr uint32_t params = 0x10000, cmdline = 0x20000;
    std::vector<uint8_t> zp(4096, 0);
    size_t header_end = 0x202 + image[0x201];
    std::copy(image.begin() + 0x1f1, image.begin() + header_end, zp.begin() + 0x1f1);
    zp[0x210] = 0xff; // type_of_loader: undefined
    auto put32 = [&zp](size_t at, uint32_t v) { memcpy(zp.data() + at, &v, 4); };
    auto put64 = [&zp](size_t at, uint64_t v) { memcpy(zp.data() + at, &v, 8); };
    put32(0x228, cmdline);
    // The memory map: low memory and everything above 1 MiB.
    zp[0x1e8] = 2;
    put64(0x2d0, 0);
    put64(0x2d8, 0x9fc00);
    put32(0x2e0, 1);
    put64(0x2e4, 0x100000);
    put64(0x2ec, RUN_RAM_SIZE - 0x100000);
    put32(0x2f4, 1);
    write_phys(params, zp);
    const char args[] = "console=ttyS0 earlyprintk=serial,ttyS0,115200 nosmp noapic";
    write_phys(cmdline, args, sizeof(args));

    // The transmitter is always empty.
    run_ports().answers[0x3fd] = 0x60;
    load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
    load(0x8000, R"(bits 16
org 0x8000
    cli
    xor ax, ax
    mov ds, ax
    lgdt [gdt_desc]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp 0x10:start32
bits 32
start32:
    mov ax, 0x18
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov fs, ax
    mov gs, ax
    mov esi, 0x10000
    xor ebp, ebp
    xor edi, edi
    xor ebx, ebx
    jmp 0x10:0x100000
align 8
gdt:
    dq 0, 0
    dq 0x00cf9a000000ffff
    dq 0x00cf92000000ffff
gdt_desc:
    dw 31
    dd gdt
)");
    // The whole of the last line: the serial output can stop mid-line.
    std::string text = run_until_text(0x3f8, "Enabling APIC mode:  Flat.", 60);
    // Early set-up without a chipset: the kernel proper runs, checks the
    // CPU, finds and programs the local APIC (no timer is there to go on).
    for (const char *line : {
             "Linux version 6.",
             "Checking if this processor honours the WP bit even in supervisor mode...Ok.",
             "Found and enabled local APIC!",
             "printk: console [ttyS0] enabled",
             "Enabling APIC mode:  Flat.",
         }) {
        EXPECT_NE(text.find(line), std::string::npos)
            << line << " missing in:\n"
            << text << "\neip " << std::hex << env->eip << " cr0 " << env->cr[0];
    }
}

} // namespace
