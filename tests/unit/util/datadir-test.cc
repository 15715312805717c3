// Data-file search path, cache-line facts, aligned allocation and the
// file-monitor stub.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "util/error.h"
#include "util/host-facts.h"
#include "test-util.h"

namespace {

TEST(DataDir, SearchOrderSubdirectoriesAndLimit)
{
    std::string base = zuvo_test_tmpdir();
    ASSERT_EQ(g_mkdir_with_parents((base + "/d1/keymaps").c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents((base + "/d2/dtb").c_str(), 0700), 0);
    ASSERT_TRUE(g_file_set_contents((base + "/d1/keymaps/en-us").c_str(), "k", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((base + "/d2/bios.bin").c_str(), "b", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((base + "/d1/bios.bin").c_str(), "b", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((base + "/d2/dtb/x.dtb").c_str(), "d", -1, nullptr));

    // The search path lasts as long as the process, and fills: in a child.
    zuvo_test_run_in_child([&] {
        zuvo_add_data_dir(nullptr);
        zuvo_add_data_dir(g_strdup((base + "/d1").c_str()));
        zuvo_add_data_dir(g_strdup((base + "/d1").c_str())); // duplicate: dropped
        zuvo_add_data_dir(g_strdup((base + "/d2").c_str()));
        for (int i = 3; i <= 20; i++) { // fills to 16; the rest are dropped
            zuvo_add_data_dir(g_strdup_printf("%s/extra%d", base.c_str(), i));
        }
        testing::internal::CaptureStdout();
        zuvo_list_data_dirs();
        std::string listed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 16);
        EXPECT_EQ(listed.find(base + "/d1\n" + base + "/d2\n" + base + "/extra3\n"), 0u);
        EXPECT_EQ(listed.find("extra17"), std::string::npos);

        g_autofree char *bios = zuvo_find_file(ZUVO_FILE_TYPE_BIOS, "bios.bin");
        EXPECT_EQ(std::string(bios ? bios : ""), base + "/d1/bios.bin"); // first directory wins
        g_autofree char *km = zuvo_find_file(ZUVO_FILE_TYPE_KEYMAP, "en-us");
        EXPECT_EQ(std::string(km ? km : ""), base + "/d1/keymaps/en-us");
        g_autofree char *dtb = zuvo_find_file(ZUVO_FILE_TYPE_DTB, "x.dtb");
        EXPECT_EQ(std::string(dtb ? dtb : ""), base + "/d2/dtb/x.dtb");
        EXPECT_EQ(zuvo_find_file(ZUVO_FILE_TYPE_DTB, "en-us"), nullptr);
        // A readable name is returned as it is, whatever the type.
        std::string abs = base + "/d2/bios.bin";
        g_autofree char *direct = zuvo_find_file(ZUVO_FILE_TYPE_KEYMAP, abs.c_str());
        EXPECT_EQ(std::string(direct ? direct : ""), abs);
    });
    // An unknown type is a bare abort: the signal tells it from a crash.
    EXPECT_EXIT(zuvo_find_file(ZuvoFileType(7), "x"), testing::KilledBySignal(SIGABRT), "");
}

TEST(HostFacts, CacheLineSizes)
{
    EXPECT_GT(zuvo_dcache_linesize, 0);
    EXPECT_EQ(1 << zuvo_dcache_linesize_log, zuvo_dcache_linesize);
    EXPECT_EQ(1 << zuvo_icache_linesize_log, zuvo_icache_linesize);
}

TEST(HostFacts, AlignedAllocation)
{
    void *p = zuvo_try_memalign(4, 0); // alignment 8, size 1
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % 8, 0u);
    zuvo_vfree(p);
    p = zuvo_memalign(4096, 10000);
    EXPECT_EQ(uintptr_t(p) % 4096, 0u);
    zuvo_vfree(p);
    EXPECT_DEATH(zuvo_try_memalign(24, 16), "is_power_of_2");
#if !defined(ZUVO_SANITIZE_ADDRESS) && !defined(ZUVO_SANITIZE_THREAD)
    // The sanitizers' allocators refuse such sizes themselves.
    EXPECT_DEATH(zuvo_memalign(64, SIZE_MAX / 2),
                 "zuvo_memalign: failed to allocate [0-9]+ bytes at alignment 64: ");
#endif
}

TEST(HostFacts, NoFileMonitor)
{
    Error *err = nullptr;
    EXPECT_EQ(zuvo_file_monitor_new(&err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "File monitoring not available on this platform");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(zuvo_file_monitor_add_watch(nullptr, "/", "x", nullptr, nullptr, &err), -1);
    EXPECT_NE(err, nullptr);
    error_free(err);
    zuvo_file_monitor_free(nullptr);
}

} // namespace
