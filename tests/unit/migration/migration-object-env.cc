// Every test of this program runs with the migration object in place.
#include <gtest/gtest.h>

#include "migration-object.h"

namespace
{
class MigrationObjectEnv : public testing::Environment
{
    void SetUp() override { zuvo_test_migration_object(); }
};
[[maybe_unused]] testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new MigrationObjectEnv);
} // namespace
