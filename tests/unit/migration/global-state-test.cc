// The "globalstate" section: its 104-byte layout, the name cut to its
// field, and the run state and suspension taken over on load.
#include "util/osdep.h"
#include "migration/global_state.h"
#include "migration/stream-util.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::vector<uint8_t> save_section()
{
    return zuvo_test_save_bytes([](ZUVOFile *f) {
        ASSERT_TRUE(vmstate_section_needed(&vmstate_globalstate, &global_state));
        ASSERT_EQ(vmstate_save_state(f, &vmstate_globalstate, &global_state, nullptr, &error_abort),
                  0);
    });
}

// Loads a section body into the instance; "" or the error.
std::string load_section(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> s(bytes.size() + 1, 0x04);
    std::copy(bytes.begin(), bytes.end(), s.begin());
    ZUVOFile *f = zuvo_test_input(s);
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    vmstate_load_vmsd(f, &vmstate_globalstate, &global_state, 1, &err);
    testing::internal::GetCapturedStderr();
    zuvo_fclose(f);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

std::vector<uint8_t> body(const std::string &name, uint8_t was_suspended)
{
    std::vector<uint8_t> b(104, 0);
    b[3] = (uint8_t)(name.size() + 1);
    memcpy(b.data() + 4, name.data(), MIN(name.size(), (size_t)32));
    b[36] = 1;
    b[37] = was_suspended;
    return b;
}

// A second registration of the same section ends the process.
// True the first time, when registration has just cleared the instance.
bool register_once()
{
    static int calls = 0;
    if (calls++ == 0) {
        register_global_state();
        return true;
    }
    return false;
}

} // namespace

TEST(GlobalStateTest, StoredRunStateLayout)
{
    if (register_once()) {
        EXPECT_FALSE(global_state_received());
    }
    EXPECT_TRUE(vmstate_is_registered(&vmstate_globalstate, &global_state));
    static bool ready = (runstate_init(), true);
    (void)ready;
    if (runstate_get() != RUN_STATE_PAUSED) {
        runstate_set(RUN_STATE_RUNNING);
        runstate_set(RUN_STATE_PAUSED);
    }
    vm_set_suspended(false);
    global_state_store();
    std::vector<uint8_t> bytes = save_section();
    ASSERT_EQ(bytes.size(), 104u);
    EXPECT_EQ(bytes, body("paused", 0));
    EXPECT_EQ(std::count(bytes.begin() + 4 + 6, bytes.begin() + 36, 0), 26);

    global_state_store_running();
    bytes = save_section();
    EXPECT_EQ(bytes[3], 8);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 11), "running");
}

TEST(GlobalStateTest, LoadedRunStateAndSuspension)
{
    register_once();
    vm_set_suspended(false);
    EXPECT_EQ(load_section(body("suspended", 0)), "");
    EXPECT_TRUE(global_state_received());
    EXPECT_EQ(global_state_get_runstate(), RUN_STATE_SUSPENDED);
    EXPECT_TRUE(vm_get_suspended()) << "a suspended state marks the guest suspended";

    EXPECT_EQ(load_section(body("paused", 0)), "");
    EXPECT_FALSE(vm_get_suspended());
    EXPECT_EQ(load_section(body("paused", 1)), "");
    EXPECT_TRUE(vm_get_suspended());
    EXPECT_EQ(global_state_get_runstate(), RUN_STATE_PAUSED);

    // 32 non-NUL bytes: cut to 31 before the name is parsed.
    std::vector<uint8_t> long_name = body(std::string(32, 'r'), 0);
    EXPECT_EQ(
        load_section(long_name),
        "post load hook failed for: globalstate, version_id: 1, minimum_version: 1, ret: -22");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(global_state.runstate)), std::string(31, 'r'));
}
