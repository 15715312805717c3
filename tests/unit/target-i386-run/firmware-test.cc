// Debian's SeaBIOS on the real engine, with no chipset behind it: the
// firmware enters 32-bit mode from its reset vector, runs its set-up and
// writes its banner to the debug port 0x402, until it looks for the host
// bridge that is not there.
#include "run-fixture.h"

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
    vm_start();
    running = true;
    std::string text;
    for (int i = 0; i < 20000 && text.find("Unable to unlock ram") == std::string::npos; i++) {
        bzl_unlock();
        g_usleep(1000);
        bzl_lock();
        main_loop_wait(true);
        text = run_ports().text(0x402);
    }
    pause_all_vcpus();
    running = false;
    EXPECT_EQ(text.find("SeaBIOS (version"), 0u) << text;
    // Without a host bridge the set-up stops here, in 32-bit code.
    EXPECT_NE(text.find("Unable to unlock ram - bridge not found"), std::string::npos) << text;
    EXPECT_TRUE(env->cr[0] & CR0_PE_MASK);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
}

} // namespace
