// The guest-RAM registrar of a backend over a recording driver's buffer
// registration hooks.
#include "io-test.h"
#include "block/block-backend-global-state.h"
#include "block/block-ram-registrar.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/module.h"
#include "zom/object.h"

namespace
{

class RamRegistrar : public BlockTest
{
  protected:
    // A RAM block of SIZE bytes that may grow to MAX_SIZE.
    RAMBlock *ram(const char *name, uint64_t size, uint64_t max_size)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init(mr, nullptr, name, size);
        mr->ram = true;
        RAMBlock *b = zuvo_ram_alloc_resizeable(size, max_size, nullptr, mr, &error_abort);
        blocks.push_back(b);
        return b;
    }
    void SetUp() override
    {
        BlockTest::SetUp();
        module_call_init(MODULE_INIT_ZOM);
        Object *root = object_get_root();
        Object *machine = object_resolve_path_component(root, "machine");
        if (!machine) {
            machine = object_property_add_new_container(root, "machine");
        }
        if (!object_resolve_path_component(machine, "unattached")) {
            object_property_add_new_container(machine, "unattached");
        }
    }
    void TearDown() override
    {
        for (RAMBlock *b : blocks) {
            zuvo_ram_free(b);
        }
        BlockTest::TearDown();
    }
    // The registration calls of the node, as "op size".
    std::vector<std::string> regs()
    {
        std::vector<std::string> out;
        for (const TestIoCall &c : io.only({"register", "unregister"})) {
            out.push_back(c.op + " " + std::to_string(c.bytes));
        }
        io.calls.clear();
        return out;
    }

    // A backend over the recording node, its registration hooks on.
    BlockBackend *backend()
    {
        io.register_hooks = true;
        BlockDriverState *bs = test_io_node_new(&io);
        BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    }

    std::vector<RAMBlock *> blocks;
    TestIo io;
};

TEST_F(RamRegistrar, RegistersEveryBlockOverItsMaximumSizeAndFollowsAddsAndRemoves)
{
    BlockBackend *blk = backend();

    ram("reg-a", 0x3000, 0x10000);
    ram("reg-b", 0x2000, 0x20000);
    io.calls.clear();
    BlockRAMRegistrar r;
    blk_ram_registrar_init(&r, blk);
    EXPECT_TRUE(r.ok);
    // Largest first, as the RAM list holds them; never the current size.
    EXPECT_EQ(regs(), (std::vector<std::string>{"register 131072", "register 65536"}));

    RAMBlock *c = ram("reg-c", 0x1000, 0x4000);
    EXPECT_EQ(regs(), (std::vector<std::string>{"register 16384"}));
    // Resizing within the maximum keeps the registration.
    EXPECT_EQ(zuvo_ram_resize(c, 0x3000, &error_abort), 0);
    EXPECT_TRUE(regs().empty());
    zuvo_ram_free(c);
    blocks.pop_back();
    EXPECT_EQ(regs(), (std::vector<std::string>{"unregister 16384"}));

    blk_ram_registrar_destroy(&r);
    EXPECT_EQ(regs(), (std::vector<std::string>{"unregister 131072", "unregister 65536"}));
    blk_unref(blk);
}

TEST_F(RamRegistrar, AFailureUnregistersWhatWasRegisteredAndGivesUpForGood)
{
    io.refuse_register_size = 0x10000;
    BlockBackend *blk = backend();

    ram("fail-a", 0x3000, 0x20000);
    ram("fail-b", 0x2000, 0x10000);
    ram("fail-c", 0x1000, 0x8000);
    io.calls.clear();
    BlockRAMRegistrar r;
    testing::internal::CaptureStderr();
    blk_ram_registrar_init(&r, blk);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("test-io node 'io' refuses the buffer"), std::string::npos) << out;
    EXPECT_FALSE(r.ok);
    // The first block is unregistered again; the third is never registered.
    std::vector<std::string> calls = regs();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "register 131072");
    EXPECT_EQ(calls[1], "register 65536");
    EXPECT_EQ(calls[2], "unregister 131072");
    for (const std::string &call : calls) {
        EXPECT_NE(call, "register 32768");
    }

    // Blocks that come later are ignored, and destroying does nothing.
    ram("fail-d", 0x1000, 0x1000);
    blk_ram_registrar_destroy(&r);
    EXPECT_TRUE(regs().empty());
    blk_unref(blk);
}

TEST_F(RamRegistrar, ABackendWithoutMediumAcceptsEveryRegistration)
{
    BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    ram("empty-a", 0x1000, 0x2000);
    BlockRAMRegistrar r;
    blk_ram_registrar_init(&r, blk);
    ram("empty-b", 0x1000, 0x2000);
    EXPECT_TRUE(r.ok);
    blk_ram_registrar_destroy(&r);
    blk_unref(blk);
}

// A notifier that gives up from inside its own callback does not stop the
// others from hearing about the block.
TEST_F(RamRegistrar, ANotifierLeavingDuringANotificationSkipsNoOther)
{
    io.refuse_register_size = 0x4000;
    BlockBackend *blk = backend();

    static int added;
    added = 0;
    RAMBlockNotifier other;
    other.ram_block_added = [](RAMBlockNotifier *, void *, size_t, size_t) { added++; };
    ram_block_notifier_add(&other);
    BlockRAMRegistrar r;
    blk_ram_registrar_init(&r, blk);
    testing::internal::CaptureStderr();
    ram("leave-a", 0x1000, 0x4000);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(added, 1);
    ram_block_notifier_remove(&other);
    blk_unref(blk);
}

} // namespace
