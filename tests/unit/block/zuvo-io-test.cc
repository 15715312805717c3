// The I/O test command set on a raw image: the command table and its
// argument checks, operand parsing, fill and verify patterns, the hex dump,
// the size format and the two-line report.
#include "file-harness.h"

#include "block/block-backend.h"
#include "block/raw-format.h"
#include "block/zuvo-io.h"

#include <fstream>
#include <regex>

namespace
{

class ZuvoIoTest : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        blks_.clear();
        FileNodeTest::TearDown();
    }

    // A backend on a raw image of SIZE zero bytes.
    BlockBackend *open_image(size_t size, bool writable = true)
    {
        std::string path = zuvo_test_tmpdir() + "/img" + std::to_string(blks_.size());
        std::ofstream(path, std::ios::binary).flush();
        EXPECT_EQ(truncate(path.c_str(), off_t(size)), 0);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "raw");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        BlockBackend *blk =
            blk_new_open(nullptr, nullptr, d, writable ? BDRV_OPEN_READ_WRITE : 0, &error_abort);
        blks_.push_back(blk);
        paths_.push_back(path);
        return blk;
    }

    struct Result {
        int ret;
        std::string out;
        std::string err;
    };
    static Result run(BlockBackend *blk, const char *line)
    {
        Error *err = nullptr;
        testing::internal::CaptureStdout();
        int ret = zuvoio_command(blk, line, &err);
        std::string out = testing::internal::GetCapturedStdout();
        return {ret, out, take_error(err)};
    }
    std::string file_bytes(size_t i, size_t off, size_t len)
    {
        std::ifstream f(paths_[i], std::ios::binary);
        std::string s(len, '\0');
        f.seekg(off);
        f.read(s.data(), len);
        return s;
    }

    std::vector<BlockBackend *> blks_;
    std::vector<std::string> paths_;
};

const char *const help_listing =
    "break event tag -- sets a breakpoint on event and tags the stopped request as tag\n"
    "flush -- flush all in-core file state to disk\n"
    "help [command] -- help for one or all commands\n"
    "length -- gets the length of the current file\n"
    "read [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a number of bytes at a "
    "specified offset\n"
    "remove_break tag -- remove a breakpoint by tag\n"
    "resume tag -- resumes the request tagged as tag\n"
    "wait_break tag -- waits for the suspension of a request\n"
    "write [-bcCfnqruz] [-P pattern | -s source_file] off len -- writes a number of bytes at a "
    "specified offset\n"
    "\nUse 'help commandname' for extended help.\n";

TEST_F(ZuvoIoTest, CommandLinesAreSplitLookedUpAndCounted)
{
    BlockBackend *blk = open_image(1 << 20);
    struct {
        BlockBackend *blk;
        const char *line;
        int ret;
        const char *err;
    } rows[] = {
        {blk, "", 0, ""},
        {blk, "    ", 0, ""},
        {blk, "nosuch 1", -EINVAL, "command \"nosuch\" not found"},
        {blk, "Read 0 1", -EINVAL, "command \"Read\" not found"},
        {blk, "read 0", -EINVAL, "bad argument count 1 to read, expected at least 2 arguments"},
        {blk, "r  0", -EINVAL, "bad argument count 1 to r, expected at least 2 arguments"},
        {blk, "flush 1", -EINVAL, "bad argument count 1 to flush, expected 0 arguments"},
        {blk, "help a b", -EINVAL,
         "bad argument count 2 to help, expected between 0 and 1 arguments"},
        {nullptr, "length", -EINVAL, "no file open, try 'help open'"},
        {nullptr, "help nosuch", -EINVAL, "command nosuch not found"},
        {blk, "read -P 256 0 1", -EINVAL, "256 is not a valid pattern byte"},
        {blk, "read -P 0x1g 0 1", -EINVAL, "0x1g is not a valid pattern byte"},
        {blk, "read 0 2147483137", -EINVAL, "length cannot exceed 2147483136, given 2147483137"},
        {blk, "read 0 x", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x"},
        {blk, "read 99999999999999999999 1", -ERANGE,
         "Parsing error: argument too large -- 99999999999999999999"},
        {blk, "read -P 1 -s 10 -l 10 0 16", -EINVAL,
         "pattern verification range exceeds end of read data"},
        {blk, "read 1048576 1", -EIO, "read failed: Input/output error"},
        {blk, "write -z -P 1 0 1", -EINVAL,
         "Only one of -z, -P, and -s can be specified at the same time"},
        {blk, "write -u 0 512", -EINVAL, "-u requires -z to be specified"},
        {blk, "write -n 0 512", -EINVAL, "-n requires -z to be specified"},
        {blk, "write 0 2147483137", -EINVAL,
         "length cannot exceed 2147483136 without -n, given 2147483137"},
        {blk, "write -c 0 512", -ENOTSUP, "option -c of 'write' is not available in this build"},
        {blk, "write -s nosuch.txt 0 512", -EINVAL, "nosuch.txt: No such file or directory"},
    };
    for (const auto &r : rows) {
        Result res = run(r.blk, r.line);
        EXPECT_EQ(res.ret, r.ret) << r.line;
        EXPECT_EQ(res.err, r.err) << r.line;
    }
    // Usage errors print the usage line and set no error.
    Result usage = run(blk, "read -l 8 0 16");
    EXPECT_EQ(usage.ret, -EINVAL);
    EXPECT_EQ(usage.err, "");
    EXPECT_EQ(usage.out, "read [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a "
                         "number of bytes at a specified offset\n");
}

TEST_F(ZuvoIoTest, HelpListsInByteOrderAndNamesTheWordTyped)
{
    EXPECT_EQ(run(nullptr, "help").out, help_listing);
    EXPECT_EQ(run(nullptr, "?").out, help_listing);
    Result r = run(nullptr, "help r");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out.rfind("r [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\n\n reads a range of bytes from the given offset\n"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 40), " -v, -- dump buffer to standard output\n\n");
    EXPECT_EQ(run(nullptr, "help flush").out, "flush -- flush all in-core file state to disk\n");

    // Completion offers names, never the alternative names.
    std::vector<std::string> names;
    auto collect = [](const char *cmd, void *opaque) {
        static_cast<std::vector<std::string> *>(opaque)->push_back(cmd);
    };
    zuvoio_complete_command("", collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"break", "flush", "help", "length", "read",
                                               "remove_break", "resume", "wait_break", "write"}));
    names.clear();
    zuvoio_complete_command("r", collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"read", "remove_break", "resume"}));
    names.clear();
    zuvoio_complete_command("?", collect, &names);
    EXPECT_TRUE(names.empty());
}

TEST_F(ZuvoIoTest, WrittenPatternsReadBackAndMismatchesAreNamed)
{
    BlockBackend *blk = open_image(2 << 20);
    Result w = run(blk, "write -P 0x5a 1048576 4096");
    EXPECT_EQ(w.ret, 0) << w.err;
    std::regex report("wrote 4096/4096 bytes at offset 1048576\n"
                      "4 KiB, 1 ops; [0-9]{2}\\.[0-9]{2} sec \\([0-9.]+ ([KMGTPE]iB|bytes)/sec "
                      "and [0-9.]+ ops/sec\\)\n");
    EXPECT_TRUE(std::regex_match(w.out, report)) << w.out;
    EXPECT_EQ(file_bytes(0, 1048576, 4096), std::string(4096, '\x5a'));
    EXPECT_EQ(file_bytes(0, 1048576 - 1, 1), std::string(1, '\0'));
    EXPECT_EQ(file_bytes(0, 1048576 + 4096, 1), std::string(1, '\0'));

    EXPECT_EQ(run(blk, "read -q -P 0x5a 1048576 4096").ret, 0);
    EXPECT_EQ(run(blk, "read -q -P 90 1048576 4k").ret, 0) << "decimal, and a size suffix";
    Result bad = run(blk, "read -q -P 0x5b 1048576 4096");
    EXPECT_EQ(bad.ret, -EINVAL);
    EXPECT_EQ(bad.err, "Pattern verification failed at offset 1048576, 4096 bytes");
    // Only the range given by -s and -l is verified.
    EXPECT_EQ(run(blk, "read -q -P 0x5a -s 512 1048064 1024").ret, 0);
    Result part = run(blk, "read -q -P 0 -s 100 -l 412 1048064 1024");
    EXPECT_EQ(part.ret, 0) << part.err;
    Result miss = run(blk, "read -q -P 0 -s 500 -l 20 1048064 1024");
    EXPECT_EQ(miss.err, "Pattern verification failed at offset 1048564, 20 bytes");

    // Zero writes and the default fill byte.
    EXPECT_EQ(run(blk, "write -q 0 16").ret, 0);
    EXPECT_EQ(file_bytes(0, 0, 16), std::string(16, '\xcd'));
    EXPECT_EQ(run(blk, "write -q -z -u 1048576 512").ret, 0);
    EXPECT_EQ(file_bytes(0, 1048576, 512), std::string(512, '\0'));
    EXPECT_EQ(run(blk, "flush").ret, 0);
}

TEST_F(ZuvoIoTest, DumpAndMachineReadableReport)
{
    BlockBackend *blk = open_image(1 << 20);
    std::ofstream("four.txt") << "ab1.";
    ASSERT_EQ(run(blk, "write -q -s four.txt 0 10").ret, 0);
    EXPECT_EQ(file_bytes(0, 0, 12), std::string("ab1.ab1.ab\0\0", 12));
    Result r = run(blk, "read -v 0 20");
    ASSERT_EQ(r.ret, 0) << r.err;
    EXPECT_EQ(r.out.rfind("00000000:  61 62 31 2e 61 62 31 2e 61 62 00 00 00 00 00 00  "
                          "ab1.ab1.ab......\n"
                          "00000010:  00 00 00 00  ....\n"
                          "read 20/20 bytes at offset 0\n"
                          "20 bytes, 1 ops; ",
                          0),
              0u)
        << r.out;
    Result c = run(blk, "read -C 512 1k");
    EXPECT_TRUE(std::regex_match(c.out, std::regex("1024,1,0:00:00\\.[0-9]{2},[0-9.]+,[0-9.]+\n")))
        << c.out;
}

TEST_F(ZuvoIoTest, LengthIsPrintedAsASize)
{
    const struct {
        size_t size;
        const char *text;
    } rows[] = {{512, "512 bytes\n"},
                {1536, "1.500 KiB\n"},
                {2048, "2 KiB\n"},
                {1048576, "1 MiB\n"},
                {(size_t)3 << 29, "1.500 GiB\n"}};
    for (const auto &r : rows) {
        BlockBackend *blk = open_image(r.size);
        EXPECT_EQ(run(blk, "length").out, r.text);
        EXPECT_EQ(run(blk, "l").out, r.text);
    }
    // Sizes below a sector in the report.
    Result small = run(blks_[0], "read 0 100");
    EXPECT_NE(small.out.find("\n100 bytes, 1 ops; "), std::string::npos) << small.out;
}

TEST_F(ZuvoIoTest, WriteTakesThePermissionFirstAndAReadOnlyImageRefusesIt)
{
    BlockBackend *ro = open_image(1 << 20, false);
    Result w = run(ro, "write 0 512");
    EXPECT_LT(w.ret, 0);
    EXPECT_NE(w.err, "");
    EXPECT_EQ(w.out, "") << "the handler never ran";
    EXPECT_EQ(file_bytes(0, 0, 512), std::string(512, '\0'));
    EXPECT_EQ(run(ro, "read -q -P 0 0 512").ret, 0);
}

} // namespace
