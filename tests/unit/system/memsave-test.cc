// "memsave" and "pmemsave": files compared byte for byte, chunking, the
// stop at an untranslatable page, and the refusals before any file exists.
#include "access-fixture.h"
#include "hw/core/cpu.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "../zapi/zapi-test.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"

#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> read_file(const char *name)
{
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

constexpr hwaddr RAM_BASE = 0x60000000;
constexpr vaddr UNMAPPED_PAGE = 0x2000;

// Virtual page n maps to physical page 3 - n of the RAM; page 2 does not translate.
bool test_translate(CPUState *, vaddr addr, TranslateForDebugResult *res)
{
    vaddr page = addr >> 12;
    if (page > 3 || (addr & ~0xfffULL) == UNMAPPED_PAGE) {
        return false;
    }
    res->physaddr = RAM_BASE + (3 - page) * 0x1000 + (addr & 0xfff);
    res->attrs = MemTxAttrs();
    res->attrs.debug = 1;
    res->lg_page_size = 12;
    return true;
}

const SysemuCPUOps translating_ops = {.translate_for_debug = test_translate};
CPUClass translating_class = {.sysemu_ops = &translating_ops};

class MemsaveTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static MemoryRegion *ram = add_ram(RAM_BASE, 0x4000, "memsave-ram");
        host = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram));
        for (int i = 0; i < 0x4000; ++i) {
            host[i] = (uint8_t)(i * 31 + (i >> 8));
        }
        cpu.cpu_index = 7;
        cpu.cc = &translating_class;
        cpu_list_add(&cpu);
        cpu_address_space_init(&cpu, 0, "cpu-memory", get_system_memory());
    }
    void TearDown() override
    {
        cpu_destroy_address_spaces(&cpu);
        cpu_list_remove(&cpu);
        MemoryAccessTest::TearDown();
    }
    CPUState cpu;
    uint8_t *host = nullptr;
};

TEST_F(MemsaveTest, PhysicalSaveMatchesGuestMemoryAndUnassignedReadsZero)
{
    zmp_pmemsave(RAM_BASE + 0x123, 2500, "p.bin", &error_abort);
    std::vector<uint8_t> data = read_file("p.bin");
    ASSERT_EQ(data.size(), 2500u);
    EXPECT_EQ(memcmp(data.data(), host + 0x123, 2500), 0);

    // The last 0x100 bytes lie beyond RAM.
    zmp_pmemsave(RAM_BASE + 0x3f00, 0x200, "beyond.bin", &error_abort);
    data = read_file("beyond.bin");
    ASSERT_EQ(data.size(), 0x200u);
    EXPECT_EQ(memcmp(data.data(), host + 0x3f00, 0x100), 0);
    EXPECT_TRUE(std::all_of(data.begin() + 0x100, data.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(MemsaveTest, VirtualSaveFollowsTheTranslation)
{
    // 2,500 bytes from virtual 0x0e00: pages 0 and 1, which map to physical 3 and 2.
    zmp_memsave(0x0e00, 2500, "v.bin", true, 7, &error_abort);
    std::vector<uint8_t> data = read_file("v.bin");
    ASSERT_EQ(data.size(), 2500u);
    EXPECT_EQ(memcmp(data.data(), host + 0x3e00, 0x200), 0);
    EXPECT_EQ(memcmp(data.data() + 0x200, host + 0x2000, 2500 - 0x200), 0);
}

TEST_F(MemsaveTest, UntranslatablePageStopsTheSaveKeepingEarlierChunks)
{
    Error *err = nullptr;
    zmp_memsave(0x1400, 0x1000, "stop.bin", true, 7, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid addr 0x0000000000001400/size 4096 specified");
    error_free(err);
    // Chunks of 1,024 bytes: the three in page 1 are written, the fourth
    // starts in the unmapped page.
    std::vector<uint8_t> data = read_file("stop.bin");
    ASSERT_EQ(data.size(), 3072u);
    EXPECT_EQ(memcmp(data.data(), host + 0x2400, 3072), 0);
}

TEST_F(MemsaveTest, UnknownCpuIsRefusedBeforeAnyFileExists)
{
    Error *err = nullptr;
    zmp_memsave(0, 16, "none.bin", true, 4, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'cpu-index' expects a CPU number");
    error_free(err);
    EXPECT_FALSE(g_file_test("none.bin", G_FILE_TEST_EXISTS));

    // Without an index the save uses vCPU 0, which does not exist here.
    err = nullptr;
    zmp_memsave(0, 16, "none.bin", false, 0, &err);
    EXPECT_NE(err, nullptr);
    error_free(err);

    err = nullptr;
    zmp_pmemsave(0, 16, "no-such-dir/p.bin", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("no-such-dir/p.bin"), std::string::npos);
    error_free(err);
}

// The command as a client sends it: the generated marshaller reads the
// arguments and calls the handler; its errors come back as the reply.
// Machine initialisation never completes here, so the marshallers are
// registered again as allowed before it.
TEST_F(MemsaveTest, CommandsRunThroughTheDispatcher)
{
    ZmpCommandList all;
    ZTAILQ_INIT(&all);
    zmp_init_marshal(&all);
    EXPECT_NE(zmp_find_command(&all, "memsave"), nullptr);
    EXPECT_NE(zmp_find_command(&all, "pmemsave"), nullptr);
    ZmpCommand *c, *next;
    ZTAILQ_FOREACH_SAFE(c, &all, node, next) {
        g_free(c);
    }

    ZmpCommandList cmds;
    ZTAILQ_INIT(&cmds);
    zmp_register_command(&cmds, "memsave", zmp_marshal_memsave, ZCO_ALLOW_PRECONFIG, 0);
    zmp_register_command(&cmds, "pmemsave", zmp_marshal_pmemsave, ZCO_ALLOW_PRECONFIG, 0);
    auto run = [&](const std::string &request) { return zmp_test_run(&cmds, request); };
    std::string addr = std::to_string(RAM_BASE + 0x40);
    EXPECT_EQ(run("{\"execute\": \"pmemsave\", \"arguments\": {\"val\": " + addr +
                  ", \"size\": 1500, \"filename\": \"cmd.bin\"}}"),
              "{\"return\": {}}");
    std::vector<uint8_t> data = read_file("cmd.bin");
    ASSERT_EQ(data.size(), 1500u);
    EXPECT_EQ(memcmp(data.data(), host + 0x40, 1500), 0);

    std::string reply = run("{\"execute\": \"memsave\", \"arguments\": {\"val\": 0, "
                            "\"size\": 16, \"filename\": \"x.bin\", \"cpu-index\": 9}}");
    EXPECT_NE(reply.find("Parameter 'cpu-index' expects a CPU number"), std::string::npos)
        << reply;
    reply = run("{\"execute\": \"pmemsave\", \"arguments\": {\"val\": 0, \"size\": 16}}");
    EXPECT_NE(reply.find("filename"), std::string::npos) << reply;

    ZTAILQ_FOREACH_SAFE(c, &cmds, node, next) {
        g_free(c);
    }
}

} // namespace
