// The I/O test command set on raw, "testfmt" and zcow2 images: the command
// table and its argument checks, operand parsing, fill and verify patterns,
// the hex dump, the size format and the reports, the vectored, asynchronous,
// zero, discard, resize, map, reopen and zone commands, and the VM-state,
// compressed and registered-buffer options.
#include "zcow2-file-test.h"
#include "../../blockdrv/test-open-drivers.h"

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block-options.h"
#include "block/debug-drivers.h"
#include "block/raw-format.h"
#include "block/zuvo-io.h"

#include <fstream>
#include <regex>

namespace
{

// Fixture for driving the I/O command set one line at a time. A test opens images with open_image
// or open_format, passes command lines to run, and checks the return value, the printed text and
// the error message. What really landed on disk is checked through file_bytes, which reads the
// host file without the block layer. The open helpers append to blks_ and paths_ together, so an
// index into one fits the other, and TearDown releases the backends.
class ZuvoIoTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_testfmt);
        bdrv_register(&bdrv_null_co);
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        // The list is emptied once its references are dropped, and the zone size goes back to 0
        // because it lives outside the fixture: a zoned test would otherwise hand its zones to the
        // next test's testfmt node. The base class comes last, after the backends are gone.
        blks_.clear();
        testfmt_zone_size() = 0;
        Zcow2FileTest::TearDown();
    }

    // A backend on a raw image of SIZE zero bytes.
    BlockBackend *open_image(size_t size, bool writable = true, const char *discard = nullptr)
    {
        // The number of backends opened so far makes the name unique within a test, so the first
        // image is img0, the second img1, and paths_ follows the same numbering.
        std::string path = zuvo_test_tmpdir() + "/img" + std::to_string(blks_.size());
        std::ofstream(path, std::ios::binary).flush();
        // Growing an empty file this way gives zero bytes without writing them, which keeps even
        // the 1.5 GiB image of the length test cheap.
        EXPECT_EQ(::truncate(path.c_str(), off_t(size)), 0);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "raw");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        if (discard) {
            zdict_put_str(d, "discard", discard);
        }
        BlockBackend *blk =
            blk_new_open(nullptr, nullptr, d, writable ? BDRV_OPEN_READ_WRITE : 0, &error_abort);
        blks_.push_back(blk);
        paths_.push_back(path);
        return blk;
    }

    // A backend on a new image of SIZE zero bytes in format FMT ("raw",
    // "testfmt" or "zcow2").
    BlockBackend *open_format(const std::string &fmt, size_t size)
    {
        if (fmt == "raw") {
            return open_image(size);
        }
        std::string path = zuvo_test_tmpdir() + "/img" + std::to_string(blks_.size()) + "." + fmt;
        if (fmt == "zcow2") {
            EXPECT_EQ(create_flat(path, "size=" + std::to_string(size)), "");
        } else {
            std::vector<uint8_t> img = testfmt_image("", "", TESTFMT_HEADER_SIZE);
            uint64_t le = size;
            memcpy(img.data() + TESTFMT_SIZE_OFFSET, &le, sizeof(le));
            // The file is the header, then a map with one bit for each sector, rounded up to whole
            // sectors, then the data. For 1 MiB with 512-byte sectors the map needs 1048576 / 4096
            // = 256 bytes and takes 512. Everything the resize adds is zero.
            img.resize(TESTFMT_HEADER_SIZE +
                       ROUND_UP(DIV_ROUND_UP(size, BDRV_SECTOR_SIZE * 8), BDRV_SECTOR_SIZE) + size);
            zcow2_test_write(path, img);
        }
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", fmt.c_str());
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", path.c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
        blks_.push_back(blk);
        paths_.push_back(path);
        return blk;
    }

    // The three results of a command are kept apart because the tests tell them apart: a usage
    // error, for example, has a negative ret and text in out but leaves err empty.
    struct Result {
        int ret;
        std::string out;
        std::string err;
    };
    static Result run(BlockBackend *blk, const char *line)
    {
        Error *err = nullptr;
        // GoogleTest allows one stdout capture at a time, so it must be closed again before run
        // returns, and a test must not hold a capture of its own around this call. Text printed by
        // a completion goes to the command during which the completion runs.
        testing::internal::CaptureStdout();
        int ret = zuvoio_command(blk, line, &err);
        std::string out = testing::internal::GetCapturedStdout();
        return {ret, out, take_error(err)};
    }
    std::string file_bytes(size_t i, size_t off, size_t len)
    {
        std::ifstream f(paths_[i], std::ios::binary);
        // The string starts out as zeroes, and a read past the end of the file leaves the rest of
        // it so. A comparison with zeroes therefore does not prove that the file is that long;
        // tests that care also check file_length.
        std::string s(len, '\0');
        f.seekg(off);
        f.read(s.data(), len);
        return s;
    }

    // Backends opened without the helpers are pushed here by the test itself so that TearDown
    // releases them. Such an entry has no partner in paths_, and file_bytes indexes must not be
    // taken from it.
    std::vector<BlockBackend *> blks_;
    std::vector<std::string> paths_;
};

// The whole text is compared byte for byte, so a new command needs its line here in sorted
// position, and the completion count of 30 has to follow. The double blank after map is part of
// the expected text; flush has a single one.
const char *const help_listing =
    "abort -- simulate a program crash using abort(3)\n"
    "aio_discard [-Cq] off len -- asynchronously discards a number of bytes\n"
    "aio_flush -- completes all outstanding aio requests\n"
    "aio_read [-Ciqrv] [-P pattern] off len [len..] -- asynchronously reads a number of bytes\n"
    "aio_write [-Cfiqruz] [-P pattern] off len [len..] -- asynchronously writes a number of "
    "bytes\n"
    "alloc offset [count] -- checks if offset is allocated in the file\n"
    "break event tag -- sets a breakpoint on event and tags the stopped request as tag\n"
    "discard [-Cq] off len -- discards a number of bytes at a specified offset\n"
    "flush -- flush all in-core file state to disk\n"
    "help [command] -- help for one or all commands\n"
    "info -- prints information about the current file\n"
    "length -- gets the length of the current file\n"
    "map  -- prints the allocated areas of a file\n"
    "read [-abCqrv] [-P pattern [-s off] [-l len]] off len -- reads a number of bytes at a "
    "specified offset\n"
    "readv [-Cqrv] [-P pattern] off len [len..] -- reads a number of bytes at a specified "
    "offset\n"
    "remove_break tag -- remove a breakpoint by tag\n"
    "reopen [(-r|-w)] [-c cache] [-o options] -- reopens an image with new options\n"
    "resume tag -- resumes the request tagged as tag\n"
    "sigraise signal -- raises a signal\n"
    "sleep -- waits for the given value in milliseconds\n"
    "truncate [-m prealloc_mode] off -- truncates the current file at the given offset\n"
    "wait_break tag -- waits for the suspension of a request\n"
    "write [-bcCfnqruz] [-P pattern | -s source_file] off len -- writes a number of bytes at a "
    "specified offset\n"
    "writev [-Cfqr] [-P pattern] off len [len..] -- writes a number of bytes at a specified "
    "offset\n"
    "zone_append offset len [len..] -- append write a number of bytes at a specified offset\n"
    "zone_close offset len -- close a range of zones in zone block device\n"
    "zone_finish offset len -- finish a range of zones in zone block device\n"
    "zone_open offset len -- explicit open a range of zones in zone block device\n"
    "zone_report offset number -- report zone information\n"
    "zone_reset offset len -- reset a zone write pointer in zone block device\n"
    "\nUse 'help commandname' for extended help.\n";

TEST_F(ZuvoIoTest, CommandLinesAreSplitLookedUpAndCounted)
{
    BlockBackend *blk = open_image(1 << 20);
    // The backend is part of each row because some lines run with none: length then refuses, while
    // help works without an open image. The argument count leaves out the command word, so "read
    // 0" counts 1, and messages repeat the word as typed, which is why the short form r appears in
    // its own message.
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
        {blk, "write -c 1 512", -EINVAL, "1 is not a sector-aligned value for 'offset'"},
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
    // The expected ending is exactly 40 characters long, including its two newlines. A change to
    // that text has to change the number too.
    EXPECT_EQ(r.out.substr(r.out.size() - 40), " -v, -- dump buffer to standard output\n\n");
    EXPECT_EQ(run(nullptr, "help flush").out, "flush -- flush all in-core file state to disk\n");

    // Completion offers names, never the alternative names.
    std::vector<std::string> names;
    // The lambda captures nothing, so it converts to the plain function pointer that the
    // completion call takes. The vector travels through the opaque argument instead.
    auto collect = [](const char *cmd, void *opaque) {
        static_cast<std::vector<std::string> *>(opaque)->push_back(cmd);
    };
    zuvoio_complete_command("", collect, &names);
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(names.front(), "abort");
    EXPECT_EQ(names.back(), "zone_reset");
    names.clear();
    zuvoio_complete_command("r", collect, &names);
    // The short form r is itself a match for the prefix "r" and must still be absent, as must "?"
    // below.
    EXPECT_EQ(names,
              (std::vector<std::string>{"read", "readv", "remove_break", "reopen", "resume"}));
    names.clear();
    zuvoio_complete_command("?", collect, &names);
    EXPECT_TRUE(names.empty());
}

TEST_F(ZuvoIoTest, WrittenPatternsReadBackAndMismatchesAreNamed)
{
    BlockBackend *blk = open_image(2 << 20);
    Result w = run(blk, "write -P 0x5a 1048576 4096");
    EXPECT_EQ(w.ret, 0) << w.err;
    // The elapsed time and the two rates differ from run to run, so only their form is matched,
    // while the byte count, offset and operation count are fixed.
    std::regex report("wrote 4096/4096 bytes at offset 1048576\n"
                      "4 KiB, 1 ops; [0-9]{2}\\.[0-9]{2} sec \\([0-9.]+ ([KMGTPE]iB|bytes)/sec "
                      "and [0-9.]+ ops/sec\\)\n");
    EXPECT_TRUE(std::regex_match(w.out, report)) << w.out;
    EXPECT_EQ(file_bytes(0, 1048576, 4096), std::string(4096, '\x5a'));
    // The bytes directly before and after the range must still be zero, which catches a write that
    // is misplaced or too long by even one byte.
    EXPECT_EQ(file_bytes(0, 1048576 - 1, 1), std::string(1, '\0'));
    EXPECT_EQ(file_bytes(0, 1048576 + 4096, 1), std::string(1, '\0'));

    EXPECT_EQ(run(blk, "read -q -P 0x5a 1048576 4096").ret, 0);
    EXPECT_EQ(run(blk, "read -q -P 90 1048576 4k").ret, 0) << "decimal, and a size suffix";
    Result bad = run(blk, "read -q -P 0x5b 1048576 4096");
    EXPECT_EQ(bad.ret, -EINVAL);
    EXPECT_EQ(bad.err, "Pattern verification failed at offset 1048576, 4096 bytes");
    // Only the range given by -s and -l is verified.
    EXPECT_EQ(run(blk, "read -q -P 0x5a -s 512 1048064 1024").ret, 0);
    // Bytes 100 to 511 of the buffer are checked, ending right where the zeroes end, so this is
    // the largest range from 100 that still passes.
    Result part = run(blk, "read -q -P 0 -s 100 -l 412 1048064 1024");
    EXPECT_EQ(part.ret, 0) << part.err;
    // Bytes 500 to 519 cross the boundary: 12 zeroes, then 8 bytes of 0x5a. The message gives the
    // start of the checked range, 1048064 + 500 = 1048564, and not the first wrong byte at
    // 1048576.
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
    // The temporary stream is closed at the end of this statement, so the four bytes are in the
    // file before the next command opens it by its relative name.
    std::ofstream("four.txt") << "ab1.";
    ASSERT_EQ(run(blk, "write -q -s four.txt 0 10").ret, 0);
    // The source file is repeated to fill the length: 10 bytes from a 4-byte file are two full
    // copies and the first two bytes of a third. Bytes 10 and 11 show that the write stopped
    // there.
    EXPECT_EQ(file_bytes(0, 0, 12), std::string("ab1.ab1.ab\0\0", 12));
    Result r = run(blk, "read -v 0 20");
    ASSERT_EQ(r.ret, 0) << r.err;
    // Twenty bytes make one full row of 16 and a short row of 4. The short row is not padded, so
    // its text column starts right after its last byte. The report follows the dump and is matched
    // only up to the timing.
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

TEST_F(ZuvoIoTest, EveryTimedCommandReportsInBothForms)
{
    BlockBackend *blk = open_image(1 << 20, true, "unmap");
    const struct {
        const char *line;
        const char *first; // the two-line form's first line
        int64_t total;
    } rows[] = {
        {"write 0 1k", "wrote 1024/1024 bytes at offset 0", 1024},
        {"write -z 4k 2k", "wrote 2048/2048 bytes at offset 4096", 2048},
        {"writev 8k 512 1k", "wrote 1536/1536 bytes at offset 8192", 1536},
        {"readv 8k 1k 512", "read 1536/1536 bytes at offset 8192", 1536},
        {"read 0 3k", "read 3072/3072 bytes at offset 0", 3072},
        {"discard 64k 64k", "discard 65536/65536 bytes at offset 65536", 65536},
    };
    // Sizes and times vary between the rows, but a single operation is counted in each, even for
    // the vectored commands with two lengths.
    const std::regex second("[0-9.]+ (bytes|KiB|MiB), 1 ops; [0-9]{2}\\.[0-9]{2} sec \\([0-9.]+ "
                            "([KMGTPE]iB|bytes)/sec and [0-9.]+ ops/sec\\)");
    for (const auto &r : rows) {
        Result two = run(blk, r.line);
        ASSERT_EQ(two.ret, 0) << r.line << ": " << two.err;
        size_t nl = two.out.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.line;
        EXPECT_EQ(two.out.substr(0, nl), r.first);
        // The second line starts after the first newline, and the final newline is cut off because
        // the expression does not contain it: the length is the size less nl + 1 characters in
        // front and 1 at the end.
        EXPECT_TRUE(std::regex_match(two.out.substr(nl + 1, two.out.size() - nl - 2), second))
            << two.out;
        std::string cline = r.line;
        // The option goes in at the first blank, directly behind the command word, because options
        // after an operand are no longer read as options. "write -z 4k 2k" becomes "write -C -z 4k
        // 2k".
        cline.insert(cline.find(' '), " -C");
        Result one = run(blk, cline.c_str());
        ASSERT_EQ(one.ret, 0) << cline;
        EXPECT_TRUE(std::regex_match(
            one.out,
            std::regex(std::to_string(r.total) + ",1,0:00:00\\.[0-9]{2},[0-9.]+,[0-9.]+\n")))
            << cline << ": " << one.out;
    }
    // The asynchronous commands report from their completion.
    ASSERT_EQ(run(blk, "aio_write -C 0 512 512").ret, 0);
    ASSERT_EQ(run(blk, "aio_read -C 0 1k").ret, 0);
    Result done = run(blk, "aio_flush");
    // The write of 512 + 512 bytes and the read of 1k both total 1024, so the same pattern matches
    // twice and the order in which the two complete does not matter.
    EXPECT_TRUE(std::regex_match(done.out, std::regex("(1024,1,0:00:00\\.[0-9]{2},[0-9.]+,[0-9.]+"
                                                      "\n){2}")))
        << done.out;
    ASSERT_EQ(run(blk, "aio_discard 128k 4k").ret, 0);
    EXPECT_EQ(run(blk, "aio_flush").out.rfind("discarded  4096/4096 bytes at offset 131072\n", 0),
              0u);
}

TEST_F(ZuvoIoTest, LengthIsPrintedAsASize)
{
    // Whole units print without decimals and others with three: 1536 / 1024 gives 1.500 KiB, and 3
    // << 29 is 1.500 GiB. A value below 1024 stays in bytes.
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
    // A read on the same backend still succeeds, so the refused permission request leaves it
    // usable.
    EXPECT_EQ(run(ro, "read -q -P 0 0 512").ret, 0);
}

TEST_F(ZuvoIoTest, ExtendedHelpFollowsTheCommandLine)
{
    // Only the start and the end of each extended text are fixed here. Wording in between can
    // change without touching the table, but an option added at the end of a list has to be
    // entered in its ends column.
    const struct {
        const char *cmd;
        const char *starts;
        const char *ends;
    } rows[] = {
        {"readv", "\n reads a range of bytes from the given offset into multiple buffers\n",
         " -v, -- dump buffer to standard output\n\n"},
        {"write", "\n writes a range of bytes from the given offset\n",
         " -z, -- write zeroes using blk_pwrite_zeroes\n\n"},
        {"writev", "\n writes a range of bytes from the given offset source from multiple",
         " -r, -- register I/O buffer\n\n"},
        {"aio_read", "\n asynchronously reads a range of bytes from the given offset\n",
         " -v, -- dump buffer to standard output\n\n"},
        {"aio_write", "\n asynchronously writes a range of bytes from the given offset source\n",
         " -z, -- write zeroes using blk_aio_pwrite_zeroes\n\n"},
        {"discard", "\n discards a range of bytes from the given offset\n",
         " -q, -- quiet mode, do not show I/O statistics\n\n"},
        {"aio_discard", "\n asynchronously discards a range of bytes from the given offset\n",
         " of potential I/O errors.\n\n"},
        {"reopen", "\n Changes the open options of an already opened image\n",
         " -o, -- Changes block driver options (cf. 'open' command)\n\n"},
        {"sigraise", "\n raises the given signal\n\n Example:\n 'sigraise 15' - raises SIGTERM\n",
         " given to sigraise.\n\n"},
    };
    for (const auto &r : rows) {
        Result res = run(nullptr, (std::string("help ") + r.cmd).c_str());
        ASSERT_EQ(res.ret, 0) << r.cmd;
        size_t nl = res.out.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(res.out.rfind(std::string(r.cmd) + " ", 0), 0u) << res.out;
        // Comparison starts behind the first newline, since the command's one-line summary comes
        // before the extended text and is checked separately above.
        EXPECT_EQ(res.out.substr(nl + 1, strlen(r.starts)), r.starts) << r.cmd;
        ASSERT_GE(res.out.size(), strlen(r.ends));
        EXPECT_EQ(res.out.substr(res.out.size() - strlen(r.ends)), r.ends) << r.cmd;
    }
    // Commands without extended help print only their line.
    EXPECT_EQ(run(nullptr, "help zrp").out, "zrp offset number -- report zone information\n");
    EXPECT_EQ(run(nullptr, "help map").out, "map  -- prints the allocated areas of a file\n");
}

// One script per driver: vectored, asynchronous, zero, discard and resize
// commands read back through the same backend.
TEST_F(ZuvoIoTest, DataCommandsOnEveryDriver)
{
    for (const char *fmt : {"raw", "testfmt", "zcow2"}) {
        SCOPED_TRACE(fmt);
        BlockBackend *blk = open_format(fmt, 1 << 20);
        Result wv = run(blk, "writev -P 0x41 0 512 1k 512");
        ASSERT_EQ(wv.ret, 0) << wv.err;
        EXPECT_EQ(wv.out.rfind("wrote 2048/2048 bytes at offset 0\n2 KiB, 1 ops; ", 0), 0u)
            << wv.out;
        EXPECT_EQ(run(blk, "readv -q -P 0x41 0 1k 1k").ret, 0);
        // The pattern covers 512 + 1024 + 512 = 2048 bytes, while this read asks for 2048 + 512 =
        // 2560. The last 512 bytes were never written and read as zero, so verification has to
        // fail across the buffer boundary.
        Result over = run(blk, "readv -q -P 0x41 0 2k 512");
        EXPECT_EQ(over.ret, -EINVAL);
        EXPECT_EQ(over.err, "Pattern verification failed at offset 0, 2560 bytes");

        ASSERT_EQ(run(blk, "write -q -P 0x42 64k 4k").ret, 0);
        ASSERT_EQ(run(blk, "write -q -z 64k 512").ret, 0);
        EXPECT_EQ(run(blk, "read -q -P 0 64k 512").ret, 0);
        // Zeroing took the first 512 of the 4096 bytes, so the pattern must survive from 65536 +
        // 512 = 66048 for the remaining 3584. A driver that zeroed too much would fail here.
        EXPECT_EQ(run(blk, "read -q -P 0x42 66048 3584").ret, 0);

        Result aw = run(blk, "aio_write -q -P 0x43 128k 512 512");
        EXPECT_EQ(aw.ret, 0) << aw.err;
        EXPECT_EQ(run(blk, "aio_flush").ret, 0);
        EXPECT_EQ(run(blk, "read -q -P 0x43 128k 1k").ret, 0);
        Result ar = run(blk, "aio_read -P 0x43 128k 1k");
        ASSERT_EQ(ar.ret, 0);
        Result af = run(blk, "aio_flush");
        // The completion may run while either command is active, so the report is searched for in
        // both outputs joined together.
        EXPECT_NE((af.out + ar.out).find("read 1024/1024 bytes at offset 131072\n"),
                  std::string::npos)
            << af.out;
        ASSERT_EQ(run(blk, "aio_write -q -z 128k 512").ret, 0);
        // The zero write must have completed before the read below, which would otherwise be free
        // to see the old pattern.
        run(blk, "aio_flush");
        EXPECT_EQ(run(blk, "read -q -P 0 128k 512").ret, 0);
        EXPECT_EQ(run(blk, "read -q -P 0x43 128k+512 512").ret, -EINVAL) << "not a number";
        // This is the offset meant by the refused line above, worked out by hand: 131072 + 512 =
        // 131584. Operands take a size suffix but no arithmetic.
        EXPECT_EQ(run(blk, "read -q -P 0x43 131584 512").ret, 0);

        Result d = run(blk, "discard 0 64k");
        EXPECT_EQ(d.ret, 0) << d.err;
        EXPECT_EQ(d.out.rfind("discard 65536/65536 bytes at offset 0\n", 0), 0u) << d.out;
        ASSERT_EQ(run(blk, "aio_discard -q 192k 64k").ret, 0);
        run(blk, "aio_flush");

        Result info = run(blk, "info");
        EXPECT_EQ(info.out.rfind(std::string("format name: ") + fmt + "\n", 0), 0u) << info.out;
        // The return value and the details are checked for zcow2 alone; for the other two formats
        // only the first line of info is compared.
        if (!strcmp(fmt, "zcow2")) {
            EXPECT_EQ(info.ret, 0) << info.err;
            EXPECT_NE(info.out.find("\ncluster size: 64 KiB\nvm state offset: 512 MiB\nFormat "
                                    "specific information:\n    compat: 1.1\n"),
                      std::string::npos)
                << info.out;
        }
        if (!strcmp(fmt, "testfmt")) {
            Result t = run(blk, "truncate 2M");
            EXPECT_LT(t.ret, 0) << "testfmt images do not resize";
            continue;
        }
        Result t = run(blk, "truncate 2M");
        ASSERT_EQ(t.ret, 0) << t.err;
        EXPECT_EQ(run(blk, "length").out, "2 MiB\n");
        // The image grew from 1 MiB to 2 MiB, and the added half must read as zeroes. The shrink
        // that follows uses the short name t and an explicit preallocation mode.
        EXPECT_EQ(run(blk, "read -q -P 0 1M 1M").ret, 0);
        EXPECT_EQ(run(blk, "t -m off 1536k").ret, 0);
        EXPECT_EQ(run(blk, "length").out, "1.500 MiB\n");
    }
}

// The raw file holds exactly what the script wrote.
TEST_F(ZuvoIoTest, RawFileHoldsWhatTheScriptWrote)
{
    BlockBackend *blk = open_image(256 << 10);
    // The order matters: later lines overwrite parts of earlier ones, and aio_flush waits for the
    // asynchronous write before truncate cuts the file from 256 KiB to 192 KiB.
    for (const char *line :
         {"write -q -P 0xcd 0 64k", "writev -q -P 0x11 4k 512 1k 512", "write -q -z 8k 4k",
          "write -q -z -u 16k 4k", "discard -q 32k 32k", "aio_write -q -P 0x22 60k 1k 1k",
          "aio_flush", "truncate 192k", "flush"}) {
        Result r = run(blk, line);
        ASSERT_EQ(r.ret, 0) << line << ": " << r.err;
    }
    // The expected content is built by applying the same ranges in the same order to a buffer of
    // the final size. The vectored write at 4k is 512 + 1024 + 512 = 2048 bytes, and the two
    // asynchronous buffers at 60k also make 2048.
    std::string want(192 << 10, '\0');
    memset(&want[0], 0xcd, 64 << 10);
    memset(&want[4 << 10], 0x11, 2048);
    memset(&want[8 << 10], 0, 4096);
    memset(&want[16 << 10], 0, 4096);
    memset(&want[60 << 10], 0x22, 2048);
    EXPECT_EQ(file_length(paths_[0]), 192 << 10);
    std::string got = file_bytes(0, 0, 192 << 10);
    // The host file driver drops discards (they are advisory), so the
    // discarded range may hold either its old bytes or zeroes.
    for (size_t i = 32 << 10; i < (60 << 10); i++) {
        EXPECT_TRUE(got[i] == '\xcd' || got[i] == 0) << i;
        // Taking over the byte that was found makes the comparison below pass over this position,
        // so any difference it reports lies elsewhere.
        want[i] = got[i];
    }
    // Comparing positions gives the offset of the first wrong byte on failure, where comparing the
    // strings directly would print 192 KiB of data twice.
    size_t diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_EQ(diff, got.size()) << "first difference";
}

TEST_F(ZuvoIoTest, MapAndAllocFollowTheZcow2Tables)
{
    BlockBackend *blk = open_format("zcow2", 1 << 20);
    ASSERT_EQ(run(blk, "write -q -P 1 0 64k").ret, 0);
    // A compressed cluster is written next to a standard one, with an untouched cluster between
    // them, so that allocated, empty and compressed entries all occur.
    Result c = run(blk, "write -c -P 2 128k 64k");
    ASSERT_EQ(c.ret, 0) << c.err;
    EXPECT_EQ(c.out.rfind("wrote 65536/65536 bytes at offset 131072\n", 0), 0u);
    // The Python reader further down opens the host file itself, so data and tables must have been
    // written out by then.
    ASSERT_EQ(run(blk, "flush").ret, 0);
    // The four extents add up to the whole disk: 64 + 64 + 64 + 832 = 1024 KiB. The compressed
    // cluster counts as allocated like the standard one.
    EXPECT_EQ(run(blk, "map").out,
              "64 KiB (0x10000) bytes     allocated at offset 0 bytes (0x0)\n"
              "64 KiB (0x10000) bytes not allocated at offset 64 KiB (0x10000)\n"
              "64 KiB (0x10000) bytes     allocated at offset 128 KiB (0x20000)\n"
              "832 KiB (0xd0000) bytes not allocated at offset 192 KiB (0x30000)\n");
    const struct {
        const char *line;
        const char *out;
    } rows[] = {
        {"alloc 0 256k", "131072/262144 bytes allocated at offset 0 bytes\n"},
        {"alloc 60k 8k", "4096/8192 bytes allocated at offset 60 KiB\n"},
        {"alloc 64k", "0/512 bytes allocated at offset 64 KiB\n"},
        {"a 130k", "512/512 bytes allocated at offset 130 KiB\n"},
        // The walk ends at the image's end and the count is shortened.
        {"alloc 1020k 8k", "0/4096 bytes allocated at offset 1020 KiB\n"},
    };
    for (const auto &r : rows) {
        Result res = run(blk, r.line);
        EXPECT_EQ(res.ret, 0) << r.line << ": " << res.err;
        EXPECT_EQ(res.out, r.out) << r.line;
    }
    // The image reader finds a standard cluster, then a compressed one.
    std::string py = "PYTHONPATH=" ZUVO_SOURCE_DIR "/tests/functional python3 -c 'import "
                     "zcow2img as z; r=z.Reader(\"" +
                     paths_[0] +
                     "\"); print(\"\".join(\"C\" if e & z.COMPRESSED else \"A\" if e & "
                     "z.OFFSET_MASK else \"-\" for e, _ in r.l2(0)[:16])); d=r.flatten(); "
                     "print(d[:65536] == bytes([1])*65536, d[131072:196608] == "
                     "bytes([2])*65536)'";
    // Clusters 0 and 2 show as A and C and the other 14 as dashes; the flattened image then
    // confirms the content of both, including the decompressed one.
    EXPECT_EQ(sh(py), "A-C-------------\nTrue True");
    EXPECT_EQ(run(blk, "read -q -P 2 128k 64k").ret, 0);
}

TEST_F(ZuvoIoTest, VmStateIsReadAndWrittenApartFromTheDisk)
{
    BlockBackend *blk = open_format("zcow2", 1 << 20);
    // The offset is relative to the VM-state area, so the same offset 0 names different bytes with
    // and without -b. The plain read further down must find zeroes there.
    Result w = run(blk, "write -b -P 0x5a 0 1k");
    ASSERT_EQ(w.ret, 0) << w.err;
    EXPECT_EQ(w.out.rfind("wrote 1024/1024 bytes at offset 0\n", 0), 0u) << w.out;
    EXPECT_EQ(run(blk, "read -b -q -P 0x5a 0 1k").ret, 0);
    Result v = run(blk, "read -b -v 512 16");
    EXPECT_EQ(v.ret, -EINVAL) << "a count that is not a sector multiple";
    EXPECT_EQ(v.err, "16 is not a sector-aligned value for 'count'");
    // A whole sector is read this time. The dump labels its rows with the offset of the read, so
    // the first row starts at 0x200 and not at 0.
    Result d = run(blk, "read -b -v 512 512");
    EXPECT_EQ(d.out.rfind("00000200:  5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a  "
                          "ZZZZZZZZZZZZZZZZ\n",
                          0),
              0u)
        << d.out;
    EXPECT_EQ(run(blk, "read -q -P 0 0 1k").ret, 0) << "the disk is untouched";
    EXPECT_EQ(run(blk, "map").out,
              "1 MiB (0x100000) bytes not allocated at offset 0 bytes (0x0)\n");
    // A raw image has nowhere to keep VM state, so the same command must fail there with an error
    // from the write itself.
    BlockBackend *raw = open_image(1 << 20);
    Result r = run(raw, "write -b 0 512");
    EXPECT_LT(r.ret, 0);
    EXPECT_EQ(r.err.rfind("write failed: ", 0), 0u) << r.err;
}

TEST_F(ZuvoIoTest, RegisteredBuffersCarryTheData)
{
    BlockBackend *blk = open_image(1 << 20);
    // Each kind of command runs with a registered buffer, every read checking what the write
    // before it left. aio_flush follows each asynchronous command so that it is complete before
    // the next one touches the range.
    for (const char *line :
         {"write -r -q -P 0x33 0 4k", "read -r -q -P 0x33 0 4k", "writev -r -q -P 0x34 4k 1k 1k",
          "readv -r -q -P 0x34 4k 2k", "aio_write -r -q -P 0x35 8k 512", "aio_flush",
          "aio_read -r -q -P 0x35 8k 512", "aio_flush"}) {
        Result r = run(blk, line);
        EXPECT_EQ(r.ret, 0) << line << ": " << r.err;
    }
    // The return value of an asynchronous command covers its submission, so the host file is
    // checked as well to show that the data arrived.
    EXPECT_EQ(file_bytes(0, 0, 4096), std::string(4096, '\x33'));
    EXPECT_EQ(file_bytes(0, 4096, 2048), std::string(2048, '\x34'));
    EXPECT_EQ(file_bytes(0, 8192, 512), std::string(512, '\x35'));
}

// Options end at the first operand: what follows is an operand.
TEST_F(ZuvoIoTest, OptionsAfterOperandsAreOperands)
{
    BlockBackend *blk = open_image(1 << 20);
    // Three words pass the count check, as read accepts any number from two up. The handler then
    // finds one operand too many and prints its usage line.
    Result r = run(blk, "read 0 512 -v");
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("read [-abCqrv]", 0), 0u) << r.out;
    Result w = run(blk, "write 0 512 -P 1");
    EXPECT_EQ(w.ret, -EINVAL);
    EXPECT_EQ(w.out.rfind("write [-bcCfnqruz]", 0), 0u) << w.out;
    EXPECT_EQ(file_bytes(0, 0, 512), std::string(512, '\0')) << "nothing written";
    // writev takes any number of lengths, so there is no operand too many here: "-P" is parsed as
    // the next length and fails as a number instead of giving a usage error.
    Result wv = run(blk, "writev 0 512 -P 1");
    EXPECT_EQ(wv.err,
              "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- -P");
    EXPECT_EQ(file_bytes(0, 0, 512), std::string(512, '\0'));
    Result t = run(blk, "truncate 1M -m full");
    EXPECT_EQ(t.ret, -EINVAL);
    EXPECT_EQ(t.out.rfind("truncate [-m prealloc_mode] off", 0), 0u);
    Result d = run(blk, "discard 0 512 -q");
    EXPECT_EQ(d.ret, -EINVAL);
    EXPECT_EQ(d.out.rfind("discard [-Cq] off len", 0), 0u);
}

TEST_F(ZuvoIoTest, ZoneCommandsOnAZonedNode)
{
    // The size is set before the node is opened. With 64 KiB zones the 256 KiB image has four of
    // them, and TearDown puts the value back to 0.
    testfmt_zone_size() = 64 << 10;
    BlockBackend *blk = open_format("testfmt", 256 << 10);
    auto report = [&] { return run(blk, "zone_report 0 100").out; };
    // Positions and lengths are printed in hexadecimal sectors of 512 bytes, so 64 KiB is 0x80. A
    // hundred zones are asked for, but the report stops at the four that exist.
    EXPECT_EQ(report(), "start: 0x0, len 0x80, cap 0x80, wptr 0x0, zcond:1, [type: 2]\n"
                        "start: 0x80, len 0x80, cap 0x80, wptr 0x80, zcond:1, [type: 2]\n"
                        "start: 0x100, len 0x80, cap 0x80, wptr 0x100, zcond:1, [type: 2]\n"
                        "start: 0x180, len 0x80, cap 0x80, wptr 0x180, zcond:1, [type: 2]\n");
    EXPECT_EQ(run(blk, "zrp 64k 2").out,
              "start: 0x80, len 0x80, cap 0x80, wptr 0x80, zcond:1, [type: 2]\n"
              "start: 0x100, len 0x80, cap 0x80, wptr 0x100, zcond:1, [type: 2]\n");
    EXPECT_EQ(run(blk, "zone_open 0 64k").ret, 0);
    // The two buffers make 1024 bytes, or two sectors. With -p the sector where the data landed is
    // printed: 0x0 for this append, and 0x2 for the next one to the same zone.
    Result a = run(blk, "zone_append -p 0 512 512");
    // A successful append returns 1, not 0, unlike the other zone commands.
    EXPECT_EQ(a.ret, 1) << a.err;
    EXPECT_EQ(a.out, "After zap done, the append sector is 0x0\n");
    EXPECT_EQ(run(blk, "zap -p 0 1k").out, "After zap done, the append sector is 0x2\n");
    Result quiet = run(blk, "zap 64k 512 512");
    EXPECT_EQ(quiet.ret, 1);
    EXPECT_EQ(quiet.out, "");
    // Both appends to the first zone used the default fill byte and follow each other without a
    // gap, so 2k read back as 0xcd.
    EXPECT_EQ(run(blk, "read -q -P 0xcd 0 2k").ret, 0);
    EXPECT_EQ(run(blk, "zone_finish 128k 64k").ret, 0);
    EXPECT_EQ(run(blk, "zone_close 192k 64k").ret, 0);
    // The write pointers follow from the commands above: two appends of 1 KiB move the first zone
    // to 0x4, one append moves the second from 0x80 to 0x82, and finishing the third puts its
    // pointer at the zone's end, 0x180. Closing the fourth leaves its pointer alone.
    EXPECT_EQ(report(), "start: 0x0, len 0x80, cap 0x80, wptr 0x4, zcond:2, [type: 2]\n"
                        "start: 0x80, len 0x80, cap 0x80, wptr 0x82, zcond:2, [type: 2]\n"
                        "start: 0x100, len 0x80, cap 0x80, wptr 0x180, zcond:14, [type: 2]\n"
                        "start: 0x180, len 0x80, cap 0x80, wptr 0x180, zcond:4, [type: 2]\n");
    // One reset spans all four zones, since the range may cover several as long as it is made of
    // whole zones. The first zone's line is then the same as before any write.
    EXPECT_EQ(run(blk, "zrs 0 256k").ret, 0);
    EXPECT_EQ(run(blk, "zone_report 0 1").out,
              "start: 0x0, len 0x80, cap 0x80, wptr 0x0, zcond:1, [type: 2]\n");
    // -p is an option only as the first word.
    Result late = run(blk, "zone_append 0 512 -p");
    EXPECT_EQ(late.err,
              "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- -p");
    const struct {
        const char *line;
        int ret;
        const char *err;
    } rows[] = {
        {"zone_open 1 64k", -EINVAL, "zone open failed: Invalid argument"},
        {"zone_close 0 1", -EINVAL, "zone close failed: Invalid argument"},
        {"zone_finish 0 512k", -EIO, "zone finish failed: Input/output error"},
        {"zone_reset x 64k", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x"},
        {"zone_append 0 100 512", -EINVAL, "zone append failed: Invalid argument"},
    };
    for (const auto &r : rows) {
        Result res = run(blk, r.line);
        EXPECT_EQ(res.ret, r.ret) << r.line;
        EXPECT_EQ(res.err, r.err) << r.line;
    }
    // A node that is not zoned refuses them all.
    BlockBackend *raw = open_image(1 << 20);
    EXPECT_EQ(run(raw, "zone_report 0 1").err, "zone report failed: Operation not supported");
    EXPECT_EQ(run(raw, "zone_reset 0 512").err, "zone reset failed: Operation not supported");
    // Three operands are needed here even though the node refuses the append, because fewer would
    // already fail the argument count check.
    EXPECT_EQ(run(raw, "zap 0 512 512").err, "zone append failed: Operation not supported");
}

TEST_F(ZuvoIoTest, AioFlushCompletesOutstandingRequestsAndInvalidOnesAreCounted)
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "null-co");
    // A latency of 50000000 ns, or 50 ms, keeps the requests pending long enough for the test to
    // see that neither has reported or been counted yet.
    zdict_put_str(d, "latency-ns", "50000000");
    BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, &error_abort);
    blks_.push_back(blk);
    BlockAcctStats *stats = blk_get_stats(blk);
    Result w = run(blk, "aio_write 0 512");
    Result r = run(blk, "aio_read -P 0 4k 1k 1k");
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(w.out + r.out, "") << "both are still outstanding";
    // Operations are counted on completion, not on submission, so both counters are still 0 at
    // this point and reach 1 only after aio_flush.
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_WRITE] + stats->nr_ops[BLOCK_ACCT_READ], 0u);
    Result f = run(blk, "aio_flush");
    EXPECT_NE(f.out.find("wrote 512/512 bytes at offset 0\n"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("read 2048/2048 bytes at offset 4096\n"), std::string::npos) << f.out;
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_READ], 1u);
    // aio_flush does more than wait: it is itself accounted as one flush operation.
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_FLUSH], 1u);

    EXPECT_EQ(run(blk, "aio_read -i 0 512").out, "injecting invalid read request\n");
    EXPECT_EQ(run(blk, "aio_write -i 0 512").out, "injecting invalid write request\n");
    EXPECT_EQ(run(blk, "aio_read 0 2147483137").ret, -EINVAL);
    // Two reads were invalid, the injected one and the one whose length is over the limit. The
    // write side saw only the injected one.
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_WRITE], 1u);

    // -C gives the one-line report from the completion.
    ASSERT_EQ(run(blk, "aio_discard -C 0 4k").ret, 0);
    Result c = run(blk, "aio_flush");
    EXPECT_TRUE(std::regex_match(c.out, std::regex("4096,1,0:00:00\\.[0-9]{2},[0-9.]+,[0-9.]+\n")))
        << c.out;
}

TEST_F(ZuvoIoTest, ReopenChangesAccessAndCacheModes)
{
    BlockBackend *blk = open_image(1 << 20);
    // The node stays the same object across reopen, so this pointer can be used to look at its
    // flags after each command.
    BlockDriverState *bs = blk_bs(blk);
    ASSERT_EQ(run(blk, "reopen -r").ret, 0);
    EXPECT_FALSE(bdrv_get_flags(bs) & BDRV_OPEN_READ_WRITE);
    Result w = run(blk, "write 0 512");
    EXPECT_LT(w.ret, 0);
    EXPECT_NE(w.err, "");
    EXPECT_EQ(file_bytes(0, 0, 512), std::string(512, '\0'));
    Result rw = run(blk, "reopen -w");
    ASSERT_EQ(rw.ret, 0) << rw.err;
    // The write permission given up by reopen -r is taken again by this write, so no further step
    // is needed after -w.
    EXPECT_EQ(run(blk, "write -q 0 512").ret, 0);
    EXPECT_EQ(file_bytes(0, 0, 512), std::string(512, '\xcd'));

    Result bad = run(blk, "reopen -o no-such-option=1");
    EXPECT_EQ(bad.ret, -EINVAL);
    EXPECT_NE(bad.err, "");
    EXPECT_TRUE(bdrv_get_flags(bs) & BDRV_OPEN_READ_WRITE) << "nothing changed";
    // The failed option set is not carried into the next reopen.
    Result again = run(blk, "reopen -w");
    EXPECT_EQ(again.ret, 0) << again.err;

    ASSERT_EQ(run(blk, "reopen -c unsafe").ret, 0);
    // The unsafe mode ignores flushes and keeps the write cache on; writethrough must undo both,
    // so each mode is checked on the node flag and on the backend's cache setting.
    EXPECT_TRUE(bdrv_get_flags(bs) & BDRV_OPEN_NO_FLUSH);
    EXPECT_TRUE(blk_enable_write_cache(blk));
    ASSERT_EQ(run(blk, "reopen -c writethrough").ret, 0);
    EXPECT_FALSE(bdrv_get_flags(bs) & BDRV_OPEN_NO_FLUSH);
    EXPECT_FALSE(blk_enable_write_cache(blk));
    // Only -r gives up the write permission the earlier writes took.
    Result ro = run(blk, "reopen -o read-only=on");
    EXPECT_EQ(ro.ret, -EINVAL);
    EXPECT_NE(ro.err.find("cannot support read-write users"), std::string::npos) << ro.err;
    EXPECT_TRUE(bdrv_get_flags(bs) & BDRV_OPEN_READ_WRITE);

    const struct {
        const char *line;
        int ret;
        const char *err;
    } rows[] = {
        {"reopen -c bogus", -EINVAL, "Invalid cache option: bogus"},
        {"reopen -r -w", -EINVAL, "Only one -r/-w option may be given"},
        {"reopen -w -o read-only=off", -EINVAL, "Cannot set both -r/-w and 'read-only'"},
        {"reopen -c none -o cache.direct=off", -EINVAL, "Cannot set both -c and the cache options"},
        {"reopen now", -EINVAL, ""},
    };
    for (const auto &r : rows) {
        Result res = run(blk, r.line);
        EXPECT_EQ(res.ret, r.ret) << r.line;
        EXPECT_EQ(res.err, r.err) << r.line;
    }
}

TEST_F(ZuvoIoTest, BadCommandLines)
{
    BlockBackend *blk = open_image(1 << 20);
    std::ofstream("four.txt") << "ab1.";
    std::string many = "readv 0";
    // The line grows to an offset and 1000 lengths of one byte each, a valid read of 1000 bytes.
    // It belongs at the end of the table to show that a long argument list alone is no error.
    for (int i = 0; i < 1000; i++) {
        many += " 1";
    }
    const struct {
        std::string line;
        int ret;
        const char *err;
    } rows[] = {
        {"zone_open 0", -EINVAL, "bad argument count 1 to zone_open, expected 2 arguments"},
        {"alloc", -EINVAL, "bad argument count 0 to alloc, expected between 1 and 2 arguments"},
        {"zap 0 1", -EINVAL, "bad argument count 2 to zap, expected between 3 and 4 arguments"},
        {"truncate", -EINVAL,
         "bad argument count 0 to truncate, expected between 1 and 3 "
         "arguments"},
        {"readv 0", -EINVAL, "bad argument count 1 to readv, expected at least 2 arguments"},
        {"sleep", -EINVAL, "bad argument count 0 to sleep, expected 1 arguments"},
        {"readv 0 -1", -EINVAL, "Parsing error: argument too large -- -1"},
        {"writev 0 2147483137", -EINVAL, "Argument '2147483137' exceeds maximum size 2147483136"},
        {"writev 0 2147483136 1", -EINVAL,
         "The total number of bytes exceed the maximum size 2147483136"},
        {"aio_write 0 2147483136 512", -EINVAL,
         "The total number of bytes exceed the maximum size 2147483136"},
        {"discard 0 2147483137", -EINVAL, "length cannot exceed 2147483136, given 2147483137"},
        {"aio_discard 0 3G", -EINVAL, "length cannot exceed 2147483136, given 3G"},
        {"read -b 1 512", -EINVAL, "1 is not a sector-aligned value for 'offset'"},
        {"read -b 0 100", -EINVAL, "100 is not a sector-aligned value for 'count'"},
        {"read -b -r 0 512", -EINVAL,
         "I/O buffer registration is not supported when reading from vmstate"},
        {"write -c 0 100", -EINVAL, "100 is not a sector-aligned value for 'count'"},
        {"write -b -z 0 512", -EINVAL, "-b and -z cannot be specified at the same time"},
        {"write -f -c 0 512", -EINVAL, "-f and -b or -c cannot be specified at the same time"},
        {"write -z -r 0 512", -EINVAL, "cannot combine zero write with registered I/O buffer"},
        {"aio_write -z 0 512 512", -EINVAL, "-z supports only a single length parameter"},
        {"aio_write -z -P 1 0 512", -EINVAL, "-z and -P cannot be specified at the same time"},
        {"aio_write -u 0 512", -EINVAL, "-u requires -z to be specified"},
        {"aio_write -z -r 0 512", -EINVAL, "cannot combine zero write with registered I/O buffer"},
        {"write -s /nonexistent/pattern 0 512", -EINVAL,
         "/nonexistent/pattern: No such file or directory"},
        {"sleep -1", -EINVAL, "-1 is not a valid number"},
        {"sleep 5x", -EINVAL, "5x is not a valid number"},
        {"sleep 99999999999999999", -EINVAL, "99999999999999999 is not a valid number"},
        {"zone_report 0 4294967296", -ERANGE, "Number of zones must be less than 2^32"},
        // The descriptor array is not sized by the count asked for.
        {"zone_report 0 4294967295", -ENOTSUP, "zone report failed: Operation not supported"},
        {"read -P 1 -s 7E -l 2E 0 16", -EINVAL,
         "pattern verification range exceeds end of read data"},
        {"truncate -m bogus 1M", -EINVAL, "Invalid preallocation mode 'bogus'"},
        {"truncate -m full x", -EINVAL,
         "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- x"},
        {"sigraise 99", -EINVAL, "signal argument '99' is too large to be a valid signal"},
        {"sigraise 24", -EINVAL, "signal argument '24' is too large to be a valid signal"},
        {"write -q -P 0x10 -x 0 512", -EINVAL, ""},
        {many, 0, ""},
    };
    for (const auto &r : rows) {
        // Text sent to stderr is captured and dropped so that it does not mix with the test log;
        // only the return value and the error are compared.
        testing::internal::CaptureStderr();
        Result res = run(blk, r.line.c_str());
        testing::internal::GetCapturedStderr();
        // The label is cut to 40 characters because the longest line has 7 + 2 * 1000 = 2007 of
        // them.
        EXPECT_EQ(res.ret, r.ret) << r.line.substr(0, 40);
        EXPECT_EQ(res.err, r.err) << r.line.substr(0, 40);
    }
    // None of the refused writes may have touched the image, and none of the refused truncate
    // lines may have changed its length.
    EXPECT_EQ(file_bytes(0, 0, 1 << 20), std::string(1 << 20, '\0')) << "nothing written";
    EXPECT_EQ(file_length(paths_[0]), 1 << 20);

    // A line of 64 KiB, bytes that are not UTF-8 and quotes.
    std::string longline = "read -q 0 " + std::string(65536, '9');
    // The length operand is 65536 digits long. The line must be taken whole and fail on the
    // number's size, which -ERANGE shows.
    EXPECT_EQ(run(blk, longline.c_str()).ret, -ERANGE);
    EXPECT_EQ(run(blk, "r\xff\xfe 0 1").err, "command \"r\xff\xfe\" not found");
    // Quotes are not removed when a line is split, so the operand keeps them and is not a number.
    EXPECT_EQ(run(blk, "read \"0\" 1").ret, -EINVAL);
}

TEST_F(ZuvoIoTest, SleepWaitsOnTheHostClock)
{
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_HOST);
    // The argument may be hexadecimal: 0x64 is 100 milliseconds. Only the lower bound is checked,
    // because a busy host may wake the process much later.
    Result r = run(nullptr, "sleep 0x64");
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_GE(zuvo_clock_get_ns(ZUVO_CLOCK_HOST) - t0, 100 * SCALE_MS);
}

TEST_F(ZuvoIoTest, SigraiseAndAbortEndTheProcess)
{
    // In this style GoogleTest starts the test program afresh for the child instead of only
    // forking it, which matters when other threads may be running. It has to be set before the
    // first death test below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(zuvoio_command(nullptr, "sigraise 15", nullptr), testing::KilledBySignal(SIGTERM),
                "");
    EXPECT_DEATH(zuvoio_command(nullptr, "abort", nullptr), "");
    // A signal the process ignores returns.
    signal(SIGUSR1, SIG_IGN);
    EXPECT_EQ(run(nullptr, "sigraise 10").ret, 0);
    signal(SIGUSR1, SIG_DFL);
}

} // namespace
