// Offloaded copies through zcow2 nodes, in both directions: a zcow2 source
// hands its allocated data to the destination as copies and its zero and
// unallocated ranges as zero writes; a zcow2 destination allocates clusters
// (copying on write around a partial one) and links them after the copy.
// Over the in-memory protocol, whose files copy between themselves; the
// images are made and checked by the independent image tool.
#include "zcow2-test.h"
#include "block/raw-format.h"
#include "test-io-driver.h"

#include <list>
#include <random>

namespace
{

using zcow2_test::read_file;
using zcow2_test::write_file;

const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
constexpr uint64_t cs = 65536;
constexpr uint64_t disk = 16 * cs;

int run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0 ? 0 : -1;
}

class CopyOffload : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        bdrv_register(&bdrv_raw);
        char tmpl[] = "/tmp/copy-offload-XXXXXX";
        dir = mkdtemp(tmpl);
        // Clusters 0-3 data, 4-5 zeros, 6-9 data, 10-15 zeros: the tool
        // writes zero clusters as zero entries or leaves them unallocated.
        std::mt19937 rng(75);
        raw.assign(disk, 0);
        for (uint64_t c : {0, 1, 2, 3, 6, 7, 8, 9}) {
            for (uint64_t i = 0; i < cs; i++) {
                raw[c * cs + i] = (uint8_t)(rng() | 1);
            }
        }
    }
    void TearDown() override
    {
        for (TestRootParent &r : roots) {
            if (r.child) {
                test_root_detach(&r);
            }
        }
        run("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    // The in-memory file NAME: the tool's zcow2 image of the pattern with
    // OPTIONS, or an empty one.
    void packed(const std::string &name, const std::string &options = "")
    {
        write_file(dir + "/raw", raw);
        ASSERT_EQ(run("python3 " + tool + " pack " + options + " " + dir + "/raw " + dir + "/" +
                      name),
                  0);
        file(name) = read_file(dir + "/" + name);
    }
    void empty(const std::string &name)
    {
        Zcow2ImageSpec spec;
        spec.size = disk;
        file(name) = zcow2_build_image(spec);
    }

    // A node of FORMAT over the in-memory file NAME, attached to a root.
    BdrvChild *node(const std::string &format, const std::string &name)
    {
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", format.c_str());
        zdict_put_str(opts, "file.driver", "zcow2-mem");
        zdict_put_str(opts, "file.filename", name.c_str());
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, opts, BDRV_OPEN_READ_WRITE, &err);
        EXPECT_NE(bs, nullptr) << take_error(err);
        if (!bs) {
            return nullptr;
        }
        roots.emplace_back();
        return test_root_attach(&roots.back(), bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                BLK_PERM_ALL, &error_abort);
    }
    void close_all()
    {
        for (TestRootParent &r : roots) {
            if (r.child) {
                test_root_detach(&r);
            }
        }
    }

    static int copy(BdrvChild *src, int64_t src_off, BdrvChild *dst, int64_t dst_off,
                    int64_t bytes)
    {
        int ret = 0;
        test_run_co([&] {
            ret = bdrv_co_copy_range(src, src_off, dst, dst_off, bytes, (BdrvRequestFlags)0,
                                     (BdrvRequestFlags)0);
        });
        return ret;
    }

    // The disk the image tool reads out of zcow2 file NAME, after checking
    // its reference counts.
    std::vector<uint8_t> flattened(const std::string &name)
    {
        write_file(dir + "/" + name, file(name));
        EXPECT_EQ(run("python3 " + tool + " recount " + dir + "/" + name), 0) << name;
        EXPECT_EQ(run("python3 " + tool + " flatten " + dir + "/" + name + " " + dir + "/flat"),
                  0);
        return read_file(dir + "/flat");
    }

    // Bytes the in-memory file NAME took as offloaded copies and as zero writes.
    static std::pair<uint64_t, uint64_t> copied_and_zeroed(const std::string &name)
    {
        uint64_t copied = 0, zeroed = 0;
        for (const Zcow2MemOp &op : zcow2_mem().ops) {
            if (op.name == name && op.kind == "copy") {
                copied += op.bytes;
            } else if (op.name == name && op.kind == "zero") {
                zeroed += op.bytes;
            }
        }
        return {copied, zeroed};
    }
    // Writes to NAME that carried a data cluster of the pattern (metadata
    // writes carry tables).
    uint64_t data_writes(const std::string &name) const
    {
        uint64_t n = 0;
        for (const Zcow2MemOp &op : zcow2_mem().ops) {
            if (op.name != name || op.kind != "write" || op.data.size() < 512) {
                continue;
            }
            for (uint64_t c = 0; c < disk / cs; c++) {
                n += raw[c * cs] && std::equal(op.data.begin(), op.data.begin() + 512,
                                               raw.begin() + (int64_t)(c * cs));
            }
        }
        return n;
    }

    std::string dir;
    std::vector<uint8_t> raw;
    std::list<TestRootParent> roots;
};

// zcow2 to zcow2, cluster-aligned: the eight data clusters go as copies,
// nothing as a data write, and the destination reads as the source.
TEST_F(CopyOffload, ZcowToZcowCopiesDataAndZeroesTheRest)
{
    packed("src");
    empty("dst");
    BdrvChild *src = node("zcow2", "src");
    BdrvChild *dst = node("zcow2", "dst");
    ASSERT_TRUE(src && dst);
    zcow2_mem().ops.clear();
    ASSERT_EQ(copy(src, 0, dst, 0, (int64_t)disk), 0);
    EXPECT_EQ(copied_and_zeroed("dst").first, 8 * cs);
    EXPECT_EQ(data_writes("dst"), 0u);
    close_all();
    EXPECT_TRUE(flattened("dst") == raw);
}

// A destination range starting inside a cluster, over a raw backing file:
// the copy goes to newly allocated clusters whose head and tail are copied
// on write from the backing file, and the copied bytes and the backing
// bytes around them read back.
TEST_F(CopyOffload, UnalignedDestinationCopiesOnWriteAroundTheCopy)
{
    packed("src");
    std::vector<uint8_t> under(raw.rbegin(), raw.rend());
    for (uint8_t &b : under) {
        b ^= 0x5a;
    }
    file("bk") = under;
    write_file(dir + "/bk", under);
    Zcow2ImageSpec spec;
    spec.size = disk;
    spec.backing_file = "bk";
    spec.backing_format = "raw";
    file("dst") = zcow2_build_image(spec);
    BdrvChild *src = node("zcow2", "src");
    BdrvChild *dst = node("zcow2", "dst");
    ASSERT_TRUE(src && dst);
    const int64_t at = 3 * (int64_t)cs + 4096 + 512, len = 2 * (int64_t)cs + 8192;
    ASSERT_EQ(copy(src, 0, dst, at, len), 0);
    EXPECT_EQ(copied_and_zeroed("dst").first, (uint64_t)len);
    close_all();
    std::vector<uint8_t> want = under;
    std::copy(raw.begin(), raw.begin() + len, want.begin() + at);
    EXPECT_TRUE(flattened("dst") == want);
}

// raw over a file into zcow2, and zcow2 into raw over a file.
TEST_F(CopyOffload, RawAndZcowInBothDirections)
{
    file("rawsrc") = raw;
    empty("dst");
    BdrvChild *rawsrc = node("raw", "rawsrc");
    BdrvChild *dst = node("zcow2", "dst");
    ASSERT_TRUE(rawsrc && dst);
    ASSERT_EQ(copy(rawsrc, 0, dst, 0, (int64_t)disk), 0);
    EXPECT_EQ(copied_and_zeroed("dst").first, disk);

    packed("src");
    file("rawdst") = std::vector<uint8_t>(disk, 0xee);
    BdrvChild *src = node("zcow2", "src");
    BdrvChild *rawdst = node("raw", "rawdst");
    ASSERT_TRUE(src && rawdst);
    ASSERT_EQ(copy(src, 0, rawdst, 0, (int64_t)disk), 0);
    EXPECT_EQ(copied_and_zeroed("rawdst").first, 8 * cs);
    close_all();
    EXPECT_TRUE(file("rawdst") == raw);
    EXPECT_TRUE(flattened("dst") == raw);
}

// A compressed source cluster cannot be copied without decompressing it:
// -ENOTSUP, and the caller falls back to reading and writing.
TEST_F(CopyOffload, CompressedSourceIsRefused)
{
    packed("src", "--compress zlib");
    empty("dst");
    BdrvChild *src = node("zcow2", "src");
    BdrvChild *dst = node("zcow2", "dst");
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(copy(src, 0, dst, 0, (int64_t)cs), -ENOTSUP);
    EXPECT_EQ(copied_and_zeroed("dst").first, 0u);
}

} // namespace
