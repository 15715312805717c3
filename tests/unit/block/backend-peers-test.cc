// Backends over real images made and checked by the host's own tools: an
// ext2 file system from mke2fs, whose file blocks debugfs names, read and
// rewritten through a backend and then checked by debugfs and e2fsck; and
// a CD image of Debian's netboot installer read at random ranges against dd.
#include "file-harness.h"

#include "block/block-backend.h"
#include "block/raw-format.h"

#include <fstream>
#include <random>
#include <sstream>

namespace
{

class BackendPeers : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
    }

    // The dotted keys describe the child node: raw on top, with a file node for path as its "file"
    // child. Naming the driver leaves nothing to format probing.
    static BlockBackend *open_raw(const std::string &path, int flags)
    {
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "raw");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        return blk_new_open(nullptr, nullptr, d, flags, &error_abort);
    }
};

// Each repetition ends in the length reached so far, so blocks differ and a swapped one shows. A
// seed of "ab" gives "ab 2", "ab 7" and so on, one to a line, cut off at len.
std::string text_of(size_t len, const char *seed)
{
    std::string s;
    while (s.size() < len) {
        s += seed;
        s += " " + std::to_string(s.size()) + "\n";
    }
    s.resize(len);
    return s;
}

TEST_F(BackendPeers, Ext2FileBlocksReadAndRewrittenThroughABackend)
{
    std::string dir = tmp("ext2-src");
    std::string img = tmp("ext2.img");
    sh("rm -rf " + dir + " && mkdir -p " + dir);
    const std::string old_text = text_of(5000, "the old text of hello");
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before
        // mke2fs copies it.
        std::ofstream(dir + "/hello.txt") << old_text;
    }
    ASSERT_EQ(sh("mke2fs -q -F -t ext2 -b 1024 -d " + dir + " " + img + " 4M >/dev/null 2>&1; echo $?"),
              "0");
    std::istringstream blocks(sh("debugfs -R 'blocks /hello.txt' " + img + " 2>/dev/null"));
    std::vector<int64_t> nums;
    for (int64_t b; blocks >> b;) {
        nums.push_back(b);
    }
    // 5000 / 1024 rounds up to 5. That fits in the direct pointers of an ext2 inode, so the list
    // holds data blocks in file order and no indirect block.
    ASSERT_EQ(nums.size(), 5u) << "5000 bytes in 1 KiB blocks";

    BlockBackend *blk = open_raw(img, BDRV_OPEN_READ_WRITE);
    std::vector<char> buf(1024);
    for (size_t i = 0; i < nums.size(); i++) {
        ASSERT_EQ(blk_pread(blk, nums[i] * 1024, 1024, buf.data(), 0), 0);
        // The last block carries 5000 - 4096 = 904 bytes of text; what follows them is not
        // compared.
        size_t n = std::min<size_t>(1024, old_text.size() - i * 1024);
        EXPECT_EQ(std::string(buf.data(), n), old_text.substr(i * 1024, n)) << "block " << nums[i];
    }

    const std::string new_text = text_of(5000, "NEW words written by the backend");
    for (size_t i = 0; i < nums.size(); i++) {
        size_t n = std::min<size_t>(1024, new_text.size() - i * 1024);
        // Without this the last block would carry the previous block's text behind its own 904
        // bytes.
        std::fill(buf.begin(), buf.end(), 0);
        memcpy(buf.data(), new_text.data() + i * 1024, n);
        ASSERT_EQ(blk_pwrite(blk, nums[i] * 1024, 1024, buf.data(), 0), 0);
    }
    // debugfs opens the image on its own, so the data is flushed and the backend closed before it
    // looks.
    ASSERT_EQ(blk_flush(blk), 0);
    blk_unref(blk);
    run_pending();

    // The shell helper drops the output's last newline.
    std::string shown = sh("debugfs -R 'cat /hello.txt' " + img + " 2>/dev/null");
    std::string want = new_text;
    while (!want.empty() && want.back() == '\n') {
        want.pop_back();
    }
    EXPECT_EQ(shown, want);
    // The new text has the old length and went into the same blocks, so the file system's own
    // records must still add up. With -n the check changes nothing.
    EXPECT_EQ(sh("e2fsck -fn " + img + " >/dev/null 2>&1; echo $?"), "0");
    sh("rm -rf " + dir + " " + img);
}

TEST_F(BackendPeers, InstallerCdReadsEqualDd)
{
    // Debian's netboot installer kernel and initrd on a CD image made by
    // xorriso: some 35 MB of real data.
    std::string guests = zuvo_test_build_path("test-guests");
    std::string text = guests + "/installer/text";
    // The script's result is not looked at; the second access() below decides whether the
    // installer is there.
    if (access((text + "/initrd.gz").c_str(), R_OK) != 0) {
        sh(zuvo_test_source_path("scripts/fetch-test-guests") + " --installer " + guests +
           " >/dev/null 2>&1");
    }
    ASSERT_EQ(access((text + "/initrd.gz").c_str(), R_OK), 0)
        << "scripts/fetch-test-guests --installer could not fetch "
        << "debian-installer-12-netboot-i386 (is the Debian mirror reachable?)";
    std::string iso = tmp("installer.iso");
    ASSERT_EQ(sh("xorriso -as mkisofs -quiet -R -J -o " + iso + " " + text +
                 " >/dev/null 2>&1; echo $?"),
              "0");

    BlockBackend *blk = open_raw(iso, 0);
    int64_t len = blk_getlength(blk);
    ASSERT_GT(len, 1 << 20);
    // A fixed seed reads the same 24 ranges in each run, so a failure can be repeated.
    std::mt19937_64 rng(52);
    std::string chunk = tmp("dd-chunk");
    for (int i = 0; i < 24; i++) {
        // Whole 512-byte sectors, as dd with bs=512 reads them.
        int64_t sectors = len / 512;
        int64_t count = 1 + rng() % 64;
        // skip + count stays below sectors, so no read passes the end. The length check above
        // keeps the divisor positive: over 2048 sectors against a count of 64 at most.
        int64_t skip = rng() % (sectors - count);
        std::vector<char> buf(count * 512);
        ASSERT_EQ(blk_pread(blk, skip * 512, buf.size(), buf.data(), 0), 0);
        sh("dd if=" + iso + " of=" + chunk + " bs=512 skip=" + std::to_string(skip) +
           " count=" + std::to_string(count) + " status=none");
        std::ifstream f(chunk, std::ios::binary);
        std::string want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Has to stop the test on a mismatch, since the memcmp reads buf.size() bytes from both.
        ASSERT_EQ(want.size(), buf.size());
        EXPECT_EQ(0, memcmp(want.data(), buf.data(), buf.size())) << "sectors " << skip << "+" << count;
    }
    blk_unref(blk);
    run_pending();
    unlink(chunk.c_str());
    unlink(iso.c_str());
}

} // namespace
