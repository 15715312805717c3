// The driver registry: the walk order whatever the registration order,
// lookups by format name, probing ties, protocol selection by file name,
// prefix stripping, and the format listing.
#include "block-test.h"
#include "block/block-drivers.h"
#include "test-stub-drivers.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <random>

namespace
{

// Runs each test against a global driver list rebuilt from the stub driver table, then puts back
// the list that was there before. The fixture keeps the old list head by value and registers the
// stubs in table order, so a test may shuffle, refill or cut the list without affecting the next
// one. Expected values come either from the same stub table or from fixed rows of names and
// drivers.
class BdrvRegistry : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        // The head must be saved before register_all, which empties the list as its first step.
        saved = bdrv_drivers;
        register_all(identity());
    }
    void TearDown() override
    {
        bdrv_drivers = saved;
        BlockTest::TearDown();
    }

    static std::vector<size_t> identity()
    {
        std::vector<size_t> order(test_stub_driver_count);
        for (size_t i = 0; i < order.size(); i++) {
            order[i] = i;
        }
        return order;
    }

    static void register_all(const std::vector<size_t> &order)
    {
        // The links sit inside the driver objects themselves, so the list has to be emptied before
        // the same stubs are inserted a second time.
        ZLIST_INIT(&bdrv_drivers);
        for (size_t i : order) {
            bdrv_register(&test_stub_drivers()[i]);
        }
    }

    BdrvDrivers saved = {};
};

TEST_F(BdrvRegistry, WalkOrderIsTheTablesWhateverTheRegistrationOrder)
{
    // The fixed seed gives the same 100 orders on each run, so a failing round can be repeated.
    std::mt19937 rng(20250101);
    for (int round = 0; round < 100; round++) {
        std::vector<size_t> order = identity();
        std::shuffle(order.begin(), order.end(), rng);
        register_all(order);
        size_t i = 0;
        BlockDriver *drv;
        ZLIST_FOREACH(drv, &bdrv_drivers, list)
        {
            // Stops the walk before it indexes past the table, which also ends it if the list
            // holds an entry twice or loops.
            ASSERT_LT(i, test_stub_driver_count);
            // Compares addresses because names are not unique: three stubs share the format name
            // "nbd".
            EXPECT_EQ(drv, &test_stub_drivers()[i]) << "round " << round << " at " << i;
            i++;
        }
        // Catches a walk that ends early, which the checks inside the loop cannot see.
        EXPECT_EQ(i, test_stub_driver_count);
    }
}

TEST_F(BdrvRegistry, FormatLookupAndProbeTiesGoToTheFirstTableMet)
{
    BlockDriver *nbd = bdrv_find_format("nbd");
    ASSERT_NE(nbd, nullptr);
    // The protocol name tells which of the tables called "nbd" was returned. The two lookups after
    // it show that the match is exact: case counts, and "vmdk2" does not fall back to "vmdk".
    EXPECT_STREQ(nbd->protocol_name, "nbd+unix");
    EXPECT_EQ(bdrv_find_format("NBD"), nullptr);
    EXPECT_EQ(bdrv_find_format("vmdk2"), nullptr);

    uint8_t buf[512];
    test_stub_magic(buf, "cloop");
    // cloop's magic and a ".dmg" name score 2 each: cloop comes first.
    EXPECT_STREQ(bdrv_probe_all(buf, 512, "disk.dmg")->format_name, "cloop");
    // With no known magic, the ".dmg" name alone still beats "raw"; with neither clue "raw" takes
    // the image.
    test_stub_magic(buf, "nothing");
    EXPECT_STREQ(bdrv_probe_all(buf, 512, "disk.dmg")->format_name, "dmg");
    EXPECT_STREQ(bdrv_probe_all(buf, 512, "disk.img")->format_name, "raw");
    test_stub_magic(buf, "zcow2");
    EXPECT_STREQ(bdrv_probe_all(buf, 512, "disk.img")->format_name, "zcow2");

    // Without "raw", nothing scores on unknown contents.
    BlockDriver *raw = bdrv_find_format("raw");
    ZLIST_REMOVE(raw, list);
    test_stub_magic(buf, "nothing");
    EXPECT_EQ(bdrv_probe_all(buf, 512, "disk.img"), nullptr);
}

TEST_F(BdrvRegistry, ProtocolIsChosenByTheFileName)
{
    // The flag says whether a prefix in the name may choose the protocol. "fat:rw:/x" goes to
    // "vvfat" with it and to "file" without it, while a bare drive such as "c:" is recognised
    // either way. A slash or backslash before the colon, as in "dir\a:b", makes the name a plain
    // path.
    struct Row {
        const char *filename;
        bool prefix;
        const char *driver;
    } rows[] = {
        {"C:", true, "host_device"},
        {"c:", false, "host_device"},
        {"\\\\.\\PhysicalDrive0", false, "host_device"},
        {"//./D:", true, "host_device"},
        {"/dev/cdrom", true, "host_device"},
        {"C:\\img\\a.img", true, "file"},
        {"C:/img/a.img", true, "file"},
        {"fat:rw:/x", true, "vvfat"},
        {"fat:rw:/x", false, "file"},
        {"nbd:localhost:10809", true, "nbd"},
        {"/srv/a:b.img", true, "file"},
        {"a.img", true, "file"},
        {"dir\\a:b", true, "file"},
    };
    for (const Row &r : rows) {
        Error *err = nullptr;
        BlockDriver *drv = bdrv_find_protocol(r.filename, r.prefix, &err);
        ASSERT_NE(drv, nullptr) << r.filename << ": " << take_error(err);
        EXPECT_STREQ(drv->format_name, r.driver) << r.filename << " prefix " << r.prefix;
    }
    // "nbd:" names the protocol table "nbd", the last of the three.
    EXPECT_STREQ(bdrv_find_protocol("nbd:x", true, nullptr)->protocol_name, "nbd");

    Error *err = nullptr;
    // A prefix longer than the name buffer must fail cleanly: of the 200 letters, the message
    // quotes the first 127.
    std::string prefix(200, 'p');
    EXPECT_EQ(bdrv_find_protocol((prefix + ":x").c_str(), true, &err), nullptr);
    EXPECT_EQ(take_error(err), "Unknown protocol '" + std::string(127, 'p') + "'");
}

TEST_F(BdrvRegistry, PrefixStrippingKeepsTheRestFromNamingAProtocol)
{
    // A null result means the name lacks the prefix and nothing is stored. "file:nbd:x" leaves
    // "nbd:x", which would name a protocol again, so it is stored as "./nbd:x"; "C:\a" is a drive
    // path and stays as it is.
    struct Row {
        const char *filename;
        const char *stored;
    } rows[] = {
        {"file:nbd:x", "./nbd:x"},
        {"file:C:\\a", "C:\\a"},
        {"file:/srv/a.img", "/srv/a.img"},
        {"other:/srv/a.img", nullptr},
    };
    for (const Row &r : rows) {
        ZDict *options = zdict_new();
        bdrv_parse_filename_strip_prefix(r.filename, "file:", options);
        const char *stored = zdict_get_try_str(options, "filename");
        if (r.stored) {
            EXPECT_STREQ(stored, r.stored) << r.filename;
        } else {
            EXPECT_EQ(stored, nullptr) << r.filename;
        }
        zobject_unref(options);
    }
    EXPECT_TRUE(is_windows_drive("z:"));
    EXPECT_FALSE(is_windows_drive("z:\\"));
    EXPECT_FALSE(is_windows_drive("1:"));
    EXPECT_FALSE(path_has_protocol("/a:b"));
    EXPECT_TRUE(path_has_protocol("nbd:x"));
}

void collect(void *opaque, const char *name)
{
    // Copies the name into a string, so the list does not depend on how long the caller's pointer
    // lives.
    static_cast<std::vector<std::string> *>(opaque)->push_back(name);
}

TEST_F(BdrvRegistry, FormatListNamesEachFormatOnceSorted)
{
    std::vector<std::string> names;
    bdrv_iterate_format(collect, &names, false);
    std::vector<std::string> expected;
    for (size_t i = 0; i < test_stub_driver_count; i++) {
        expected.push_back(test_stub_drivers()[i].format_name);
    }
    std::sort(expected.begin(), expected.end());
    // Unique drops only neighbouring duplicates, so the sort has to come first; the three "nbd"
    // entries then shrink to one.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(std::count(names.begin(), names.end(), "nbd"), 1);
    // A fixed number, independent of the computed list: a stub with a new format name means
    // changing it.
    EXPECT_EQ(names.size(), 31u);
    EXPECT_TRUE(bdrv_format_is_whitelisted("vmdk", false));

    testing::internal::CaptureStdout();
    bdrv_show_help();
    std::string help = testing::internal::GetCapturedStdout();
    std::string want = "Available blockdev drivers:\n";
    for (const std::string &n : expected) {
        want += n + "\n";
    }
    EXPECT_EQ(help, want);
}

} // namespace
