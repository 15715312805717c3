// Module initialisation: each kind runs once, in registration order.
#include "util/osdep.h"
#include "util/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Callbacks append a letter to this shared string, so its content tells which of them ran, how
// often and in what order.
std::string order;
void first(void) { order += "a"; }
void second(void) { order += "b"; }
void late(void) { order += "L"; }
} // namespace

TEST(ModuleInit, RunsOncePerKindInOrder)
{
    register_module_init(first, MODULE_INIT_RESERVED7);
    register_module_init(second, MODULE_INIT_RESERVED7);
    module_call_init(MODULE_INIT_RESERVED7);
    module_call_init(MODULE_INIT_RESERVED7);
    EXPECT_EQ(order, "ab");
    // Registered after this kind has already run, so the next call for the kind leaves it out: no
    // "L" joins "ab".
    register_module_init(late, MODULE_INIT_RESERVED7);
    module_call_init(MODULE_INIT_RESERVED7);
    EXPECT_EQ(order, "ab");
}

TEST(ModuleInit, LoadingIsInert)
{
    EXPECT_EQ(module_load("block-", "curl", nullptr), 2);
    EXPECT_EQ(module_load_zom("some-type", nullptr), 2);
}
