// RAM created while a migration runs: its checkpoint-restart blocker is
// refused then, and the region's creation fails with that error instead of
// ending the process; once the migration is over the same region can be
// made.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/vmstate-ram.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/error.h"

#include "migration/migration-object.h"
#include "system/memory-fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class RamBlockerTest : public MemoryTest
{
  protected:
    static void SetUpTestSuite() { zuvo_test_migration_object(); }
    void TearDown() override
    {
        migrate_get_current()->state = MIGRATION_STATUS_NONE;
        MemoryTest::TearDown();
    }
};

TEST_F(RamBlockerTest, RegionMadeDuringAMigrationFailsWithTheBlocker)
{
    const char *want = "disallowing migration blocker (migration/snapshot in progress) for: "
                       "Memory region test-dev.rom is not compatible with CPR. share=on is "
                       "required for memory-backend objects, and aux-ram-share=on is required.";
    migrate_get_current()->state = MIGRATION_STATUS_ACTIVE;
    static MemoryRegion refused[2];
    for (bool rom : {false, true}) {
        MemoryRegion *mr = &refused[rom];
        Error *err = nullptr;
        bool ok = rom ? memory_region_init_rom(mr, nullptr, "test-dev.rom", 65536, &err)
                      : memory_region_init_ram(mr, nullptr, "test-dev.rom", 65536, &err);
        EXPECT_FALSE(ok) << rom;
        ASSERT_NE(err, nullptr) << rom;
        EXPECT_EQ(std::string(error_get_pretty(err)), want) << rom;
        error_free(err);
        // Nothing of the refused region stays registered for migration.
        EXPECT_EQ(zuvo_ram_block_by_name("test-dev.rom"), nullptr) << rom;
    }
    // With the migration over the region is made and blocks cpr-transfer.
    migrate_get_current()->state = MIGRATION_STATUS_COMPLETED;
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    ASSERT_TRUE(memory_region_init_rom(mr, nullptr, "test-dev.rom", 65536, &error_abort));
    EXPECT_NE(zuvo_ram_block_by_name("test-dev.rom"), nullptr);
    EXPECT_NE(mr->ram_block->cpr_blocker, nullptr);
}

} // namespace
