// The zcow2 consistency check: images packed by the independent image tool
// (tests/functional/zcow2img.py) get one crafted fault each, the check
// runs with each repair mode, and its messages, counters and repairs are
// compared with what the fault means; the tool's recount then judges the
// repaired image.  A seeded corpus of metadata mutations runs through the
// check with both repair bits.
#include "zcow2-test.h"
#include "block/block-io.h"
#include "block/snapshot.h"
#include "util/cutils.h"

#include <random>
#include <sys/stat.h>

namespace
{
using zcow2_test::read_file;
using zcow2_test::write_file;

// The tool does not share code with the driver under test, so an error in the driver's own
// counting cannot hide itself in both the packed image and the recount.
const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
// Keeps bits 9 to 55, which drops the flags in bits 62 and 63 and the low bits. An offset that is
// wrong by 512 bytes survives the mask, so misaligned entries stay visible.
constexpr uint64_t OFFSET_MASK = 0x00fffffffffffe00ULL;
// The entry is the sole reference to its cluster. The flag has to agree with the stored count: set
// for a count of 1, clear for 2.
constexpr uint64_t COPIED = 1ULL << 63;
constexpr uint64_t COMPRESSED = 1ULL << 62;
constexpr int FIX_ALL = BDRV_FIX_LEAKS | BDRV_FIX_ERRORS;

// Runs CMD through the shell and returns its exit status. A command ended by a signal, or one that
// could not be started at all, gives -1, so a caller comparing with 0 sees both as failures.
int run(const std::string &cmd)
{
    int r = system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Lower case without a leading 0x, as the check prints most entries; where a message has the
// prefix, the expected text adds it.
std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
    return b;
}

struct CheckRun {
    int ret = 0;
    BdrvCheckResult res;
    std::string err;
    // Tells a failed open from a check that ran and returned 0, since ret is 0 in both cases.
    bool opened = false;
};

// Each test packs an image, patches its bytes in memory through the helpers below, then runs the
// check on it. The helpers decode the header again on each call, so after a repair they follow
// tables that have moved. Bytes are patched only while no node has the image open.
class Zcow2Check : public Zcow2Test
{
  public:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zcow2-check-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        run("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    // A disk of NCLUSTERS clusters of CLUSTER bytes, each of its own
    // nonzero bytes, packed with OPTIONS into "img".
    void pack(uint64_t cluster, int nclusters, const std::string &options,
              const std::string &data_file = "")
    {
        // The remainder of 251 changes from byte to byte, so no cluster is all zero, and the step
        // of 13 sets neighbouring clusters apart. With 64 KiB clusters, byte 0 is 1 and byte 65536
        // is 1 + 13 + 25 = 39.
        std::vector<uint8_t> raw((size_t)cluster * nclusters);
        for (size_t i = 0; i < raw.size(); i++) {
            raw[i] = (uint8_t)(1 + (i / cluster) * 13 + (i % 251));
        }
        write_file(dir + "/raw", raw);
        // The assertion returns from pack alone, before the in-memory files are replaced.
        ASSERT_EQ(run("python3 " + tool + " pack " + options + " " + dir + "/raw " + dir + "/img"),
                  0);
        // From here on the driver and the helpers use the in-memory copy; later changes to it do
        // not reach the file on disk.
        file("img") = read_file(dir + "/img");
        if (!data_file.empty()) {
            file(data_file) = read_file(dir + "/" + data_file);
        }
    }

    // A fatal corruption report detaches the driver; the node is closed all
    // the same so that its state is freed.
    static void close(BlockDriverState *bs)
    {
        if (!bs->drv) {
            bs->drv = &bdrv_zcow2;
        }
        bdrv_unref(bs);
    }

    // The check of "img" with the repair bits FIX, through the block layer.
    CheckRun check(int fix)
    {
        CheckRun r;
        // Opened read-write even when FIX is 0, so the report-only runs also show that the check
        // leaves the image alone without being asked to repair.
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        EXPECT_NE(o.bs, nullptr) << o.err;
        // EXPECT_NE does not leave the function, so the null node has to be caught here.
        if (!o.bs) {
            return r;
        }
        r.opened = true;
        // Only one stderr capture can be active at a time, so callers must not hold one of their
        // own around check().
        testing::internal::CaptureStderr();
        run_co([&] { r.ret = bdrv_co_check(o.bs, &r.res, (BdrvCheckMode)fix); });
        r.err = testing::internal::GetCapturedStderr();
        // The node is gone before the caller looks at img(), so tests read the image as the check
        // left it.
        close(o.bs);
        return r;
    }

    // The tool's recount (with the COPIED rule) of "img": its output, empty
    // when clean.
    std::string recount()
    {
        // The tool works on real files, so the current in-memory image is written out again for
        // each recount.
        write_file(dir + "/chk", file("img"));
        std::string out = dir + "/recount.txt";
        // Standard error goes into the same file, so that a crash of the tool also leaves text to
        // show in the failed test.
        int r = run("python3 " + tool + " recount --copied " + dir + "/chk > " + out + " 2>&1");
        std::string text, kept;
        for (uint8_t c : read_file(out)) {
            text += (char)c;
        }
        if (r == 0) {
            return "";
        }
        // Counts stored for clusters past the end of the file are outside
        // what the check compares: they are not findings of the check.
        uint64_t clusters = (img().size() + cs() - 1) / cs();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            // Takes one line with its newline: from 0 with the newline at 5, that is 6 characters.
            // A last line without a newline is taken up to the end of the text.
            std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            unsigned long long c = 0, n = 0;
            // Both numbers must match for a line to be dropped. The file length is rounded up to
            // whole clusters: a file of 10 clusters and 512 bytes has 11, so a count for cluster
            // 11 is dropped and one for cluster 10 is kept.
            if (sscanf(line.c_str(), "cluster %llu: 0 references, count %llu", &c, &n) == 2 &&
                c >= clusters) {
                continue;
            }
            kept += line;
        }
        // A nonzero exit with nothing printed must not pass as clean, so it becomes "failed". If
        // cluster lines were printed and all of them were dropped above, the result is empty,
        // which means clean.
        return kept.empty() && text.find("cluster ") == std::string::npos ? "failed" : kept;
    }

    std::vector<uint8_t> &img() { return file("img"); }
    uint64_t cs() { return 1ULL << zcow2_get_be32(img(), ZF_CLUSTER_BITS); }
    uint64_t l1_off() { return zcow2_get_be64(img(), ZF_L1_OFFSET); }
    uint64_t l1(int i) { return zcow2_get_be64(img(), l1_off() + 8 * i); }
    // Bit 4 of the incompatible features selects extended L2 entries: 16 bytes, with the
    // subcluster bitmap in the second half.
    size_t esz() { return (zcow2_get_be64(img(), ZF_INCOMPAT) & (1 << 4)) ? 16 : 8; }
    uint64_t l2_at(int i) { return (l1(0) & OFFSET_MASK) + (uint64_t)i * esz(); }
    uint64_t l2(int i) { return zcow2_get_be64(img(), l2_at(i)); }
    void set_l2(int i, uint64_t v) { zcow2_put_be64(img(), l2_at(i), v); }
    // Valid only for images with extended entries. With 8-byte entries this address is entry I +
    // 1.
    uint64_t bitmap(int i) { return zcow2_get_be64(img(), l2_at(i) + 8); }
    void set_bitmap(int i, uint64_t v) { zcow2_put_be64(img(), l2_at(i) + 8, v); }
    // For standard entries only; a compressed entry lays out its offset differently and needs its
    // own mask.
    uint64_t data(int i) { return l2(i) & OFFSET_MASK; }
    uint64_t reftable() { return zcow2_get_be64(img(), ZF_REFTABLE_OFFSET); }
    uint64_t refblock0() { return zcow2_get_be64(img(), reftable()) & ~0x1ffULL; }
    uint32_t order() { return zcow2_get_be32(img(), ZF_REFCOUNT_ORDER); }
    // Stored count of CLUSTER (in the first refcount block).
    void set_count(uint64_t cluster, uint64_t v)
    {
        zcow2_put_refcount(img().data() + refblock0(), order(), cluster, v);
    }
    // Reads through the whole refcount table, unlike set_count, and takes a cluster beyond the
    // counted range as 0.
    uint64_t count(uint64_t cluster)
    {
        std::vector<uint64_t> c = zcow2_read_refcounts(img());
        return cluster < c.size() ? c[cluster] : 0;
    }

    std::string dir;
};

// Counters a row expects; -1: not looked at.
struct Counts {
    // Rows fill these by position: Counts{0, 1, 0, 3, 0} means one leak left and three corruptions
    // fixed. Counts{} looks at none of them.
    int corruptions = -1, leaks = -1, check_errors = -1, corruptions_fixed = -1,
        leaks_fixed = -1;
};

void expect_counts(const BdrvCheckResult &r, const Counts &c)
{
    if (c.corruptions >= 0) {
        EXPECT_EQ(r.corruptions, c.corruptions);
    }
    if (c.leaks >= 0) {
        EXPECT_EQ(r.leaks, c.leaks);
    }
    if (c.check_errors >= 0) {
        EXPECT_EQ(r.check_errors, c.check_errors);
    }
    if (c.corruptions_fixed >= 0) {
        EXPECT_EQ(r.corruptions_fixed, c.corruptions_fixed);
    }
    if (c.leaks_fixed >= 0) {
        EXPECT_EQ(r.leaks_fixed, c.leaks_fixed);
    }
}

// Rows are also filled by position, so a new field belongs at the end with a default value, as
// clean_after has.
struct Row {
    std::string name;
    std::string pack_options;
    // Makes the fault; returns the messages the check must print (each
    // whole, trailing newline included).
    std::function<std::vector<std::string>(Zcow2Check &)> fault;
    int fix;
    // Tells whether the check could run to its end, not whether the image is good: a report-only
    // run that finds a corruption still returns 0, and the findings are in the counters.
    int ret;
    Counts counts;
    // The tool's recount must be clean after the check.
    bool clean_after = false;
};

class Zcow2CheckRows : public Zcow2Check
{
  public:
    void run_rows(const std::vector<Row> &rows)
    {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            // Packed afresh for each row, so faults do not add up. The 64 KiB clusters are why the
            // rows turn an offset into a cluster number with a shift by 16.
            pack(65536, 8, row.pack_options);
            // The fault runs before the check because the expected text quotes entries as they
            // stand before any repair.
            std::vector<std::string> want = row.fault(*this);
            CheckRun r = check(row.fix);
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.ret, row.ret) << r.err;
            // Looks for each message anywhere in the output. Order is not compared, and further
            // messages do not fail the row.
            for (const std::string &w : want) {
                EXPECT_NE(r.err.find(w), std::string::npos) << "missing: " << w << "in:\n" << r.err;
            }
            {
                SCOPED_TRACE(r.err);
                expect_counts(r.res, row.counts);
            }
            // Two judges must agree on the repaired image: the tool finds nothing, and a second
            // check that may not repair prints nothing and counts nothing.
            if (row.clean_after) {
                EXPECT_EQ(recount(), "");
                CheckRun again = check(0);
                EXPECT_EQ(again.err, "");
                expect_counts(again.res, Counts{0, 0, 0, 0, 0});
            }
        }
    }
};

// A second reference to the first data cluster from entry 1.
std::vector<std::string> double_reference(Zcow2Check &t)
{
    // Both cluster numbers are taken before entry 1 is overwritten, because its old cluster can no
    // longer be found afterwards. That cluster keeps its count of 1 with no reference left, so one
    // fault gives both a corruption and a leak.
    uint64_t d0 = t.data(0) >> 16, d1 = t.data(1) >> 16;
    t.set_l2(1, t.l2(0));
    // The word in front is left to the caller, since it depends on the repair mode: "ERROR" or
    // "Leaked" when reporting, "Repairing" when the matching bit is set.
    return {"cluster " + std::to_string(d0) + " refcount=1 reference=2\n",
            "cluster " + std::to_string(d1) + " refcount=1 reference=0\n"};
}

TEST_F(Zcow2CheckRows, ComparisonAndRefcountTableFindings)
{
    std::vector<Row> rows = {
        {"twice referenced, report only", "",
         [](Zcow2Check &t) {
             auto m = double_reference(t);
             return std::vector<std::string>{"ERROR " + m[0], "Leaked " + m[1]};
         },
         0, 0, Counts{1, 1, 0, 0, 0}},
        {"twice referenced, errors repaired", "",
         [](Zcow2Check &t) {
             // Three fixes are expected: the count of the shared cluster goes from 1 to 2, then
             // COPIED is cleared in entry 0 and in entry 1. The leak stays, as its bit is not set.
             auto m = double_reference(t);
             // Count 2 now: both entries lose COPIED.
             return std::vector<std::string>{"Repairing " + m[0], "Leaked " + m[1],
                                             "Repairing OFLAG_COPIED data cluster: l2_entry=" +
                                                 hex(t.l2(0)) + " refcount=2\n"};
         },
         BDRV_FIX_ERRORS, 0, Counts{0, 1, 0, 3, 0}},
        {"twice referenced, all repaired", "",
         [](Zcow2Check &t) {
             // The same three fixes as with errors alone, plus the leaked cluster set back to 0,
             // so the image ends up clean with its shared cluster counted twice.
             auto m = double_reference(t);
             return std::vector<std::string>{"Repairing " + m[0], "Repairing " + m[1]};
         },
         FIX_ALL, 0, Counts{0, 0, 0, 3, 1}, true},
        {"stored 0, report only", "",
         [](Zcow2Check &t) {
             t.set_count(t.data(0) >> 16, 0);
             return std::vector<std::string>{"ERROR cluster " + std::to_string(t.data(0) >> 16) +
                                             " refcount=0 reference=1\n"};
         },
         0, 0, Counts{-1, 0, 0, 0, 0}},
        {"stored 0, leaks only: a rebuild is needed", "",
         [](Zcow2Check &t) {
             // A cluster in use with a count of 0 could be handed out again, so the check wants
             // the whole structure rebuilt. The leak bit does not permit that, so the run ends
             // with -EIO and one check error.
             t.set_count(t.data(0) >> 16, 0);
             return std::vector<std::string>{"ERROR need to rebuild refcount structures\n"};
         },
         BDRV_FIX_LEAKS, -EIO, Counts{-1, -1, 1, -1, -1}},
        {"stored 0, all: rebuilt", "",
         [](Zcow2Check &t) {
             t.set_count(t.data(0) >> 16, 0);
             return std::vector<std::string>{"Rebuilding refcount structure\n"};
         },
         FIX_ALL, 0, Counts{0, 0, 0, -1, -1}, true},
        {"refcount block shared with an L2 table", "",
         [](Zcow2Check &t) {
             // The first refcount table entry now names the L2 table, so that cluster is
             // referenced twice and the L2 entries are read as counts. The other findings then
             // depend on those bytes, so the counters are not looked at.
             zcow2_put_be64(t.img(), t.reftable(), t.l1(0) & OFFSET_MASK);
             return std::vector<std::string>{"ERROR refcount block 0 refcount=2\n"};
         },
         0, 0, Counts{}},
        {"refcount block shared with an L2 table, rebuilt", "",
         [](Zcow2Check &t) {
             // The real counts are out of reach once the entry is overwritten, so only counting
             // everything anew can give a clean image.
             zcow2_put_be64(t.img(), t.reftable(), t.l1(0) & OFFSET_MASK);
             return std::vector<std::string>{"ERROR refcount block 0 refcount=2\n",
                                             "Rebuilding refcount structure\n"};
         },
         FIX_ALL, 0, Counts{0, 0, 0, -1, -1}, true},
        {"refcount block one cluster past the end, report", "",
         [](Zcow2Check &t) {
             uint64_t end = t.img().size();
             // Entry 1 of the refcount table; the block it names would start exactly where the
             // file ends.
             zcow2_put_be64(t.img(), t.reftable() + 8, end);
             // Counts the new block in advance, so that its place outside the file is the only
             // finding. Once the file has grown over it, count and reference agree without another
             // repair.
             t.set_count(end >> 16, 1);
             return std::vector<std::string>{"ERROR refcount block 1 is outside image\n"};
         },
         0, 0, Counts{1, 0, 0, 0, 0}},
        {"refcount block one cluster past the end, file grown", "",
         [](Zcow2Check &t) {
             uint64_t end = t.img().size();
             zcow2_put_be64(t.img(), t.reftable() + 8, end);
             t.set_count(end >> 16, 1);
             return std::vector<std::string>{"Repairing refcount block 1 is outside image\n"};
         },
         FIX_ALL, 0, Counts{0, 0, 0, 1, 0}, true},
        {"range less than a cluster past the end: counted", "",
         [](Zcow2Check &t) {
             // A new last cluster, referenced, with the file cut inside it.
             uint64_t end = t.img().size();
             // Only the last 512 bytes of the new cluster are missing. That is less than a
             // cluster, so the reference is counted like any other and no counter moves.
             t.img().resize(end + 65536 - 512);
             t.set_count(end >> 16, 1);
             t.set_l2(8, end | COPIED);
             return std::vector<std::string>{};
         },
         FIX_ALL, 0, Counts{0, 0, 0, 0, 0}},
        {"range a cluster past the end: not counted", "",
         [](Zcow2Check &t) {
             uint64_t end = t.img().size();
             // The range ends 65536 bytes past the file, exactly one cluster, which is the first
             // distance at which a reference is refused. Together with the row before, this holds
             // the limit from both sides.
             t.set_l2(8, end);
             return std::vector<std::string>{
                 "ERROR: counting reference for region exceeding the end of the file by one "
                 "cluster or more: offset 0x" +
                 hex(end) + " size 0x10000\n"};
         },
         0, 0, Counts{1, 0, 0, 0, 0}},
        {"overflow at the largest count", "--refcount-order 0",
         [](Zcow2Check &t) {
             // Order 0 means 1-bit counts with a largest value of 1, so the second reference to
             // the cluster cannot be counted. Entry 1's old cluster is the one leak.
             uint64_t d0 = t.data(0);
             t.set_l2(1, t.l2(0));
             return std::vector<std::string>{
                 "ERROR: overflow cluster offset=0x" + hex(d0) + "\n",
                 "Use zuvo-img amend to increase the refcount entry width or zuvo-img convert "
                 "to create a clean copy if the image cannot be opened for writing\n"};
         },
         0, 0, Counts{1, 1, 0, 0, 0}},
    };
    run_rows(rows);
}

TEST_F(Zcow2CheckRows, TableEntryFindings)
{
    std::vector<Row> rows = {
        {"L1 entry with reserved bits", "",
         [](Zcow2Check &t) {
             // Bit 8 lies below the offset field. Even with both repair bits the entry is only
             // reported, and the other counters stay at 0 because the table behind it is still
             // found and counted.
             uint64_t e = t.l1(0) | 0x100;
             zcow2_put_be64(t.img(), t.l1_off(), e);
             return std::vector<std::string>{"ERROR found L1 entry with reserved bits set: " +
                                             hex(e) + "\n"};
         },
         FIX_ALL, 0, Counts{1, 0, 0, 0, 0}},
        {"L2 table not aligned", "",
         [](Zcow2Check &t) {
             uint64_t l2 = (t.l1(0) & OFFSET_MASK) + 512;
             zcow2_put_be64(t.img(), t.l1_off(), l2 | COPIED);
             return std::vector<std::string>{"ERROR l2_offset=" + hex(l2) +
                                             ": Table is not cluster aligned; L1 entry "
                                             "corrupted\n"};
         },
         0, 0, Counts{}},
        {"L2 entry with reserved bits", "",
         [](Zcow2Check &t) {
             t.set_l2(0, t.l2(0) | 2);
             return std::vector<std::string>{"ERROR found l2 entry with reserved bits set: " +
                                             hex(t.l2(0)) + "\n"};
         },
         FIX_ALL, 0, Counts{1, 0, 0, 0, 0}},
        {"misaligned data cluster", "",
         [](Zcow2Check &t) {
             // The range now covers the last 65024 bytes of cluster 2 and the first 512 of cluster
             // 3, so cluster 3 is counted twice. Two fixes follow, its count and the COPIED flag
             // of the entry that owns it, while the misaligned entry itself stays as the one
             // corruption.
             uint64_t off = t.data(0) + 512;
             t.set_l2(0, off | COPIED);
             return std::vector<std::string>{"ERROR offset=" + hex(off) +
                                             ": Data cluster is not properly aligned; L2 entry "
                                             "corrupted.\n",
                                             "Repairing cluster 3 refcount=1 reference=2\n"};
         },
         // One cluster from an unaligned offset touches the next one too.
         FIX_ALL, 0, Counts{1, 0, 0, 2, 0}},
        {"misaligned preallocated cluster, report", "",
         [](Zcow2Check &t) {
             // Bit 0 makes this a zero entry that still holds a cluster. The two corruptions are
             // the bad offset and the second reference to cluster 3.
             uint64_t off = t.data(0) + 512;
             t.set_l2(0, off | COPIED | 1);
             return std::vector<std::string>{"ERROR offset=" + hex(off) +
                                             ": Preallocated cluster is not properly aligned; "
                                             "L2 entry corrupted.\n",
                                             "ERROR cluster 3 refcount=1 reference=2\n"};
         },
         0, 0, Counts{2, 0, 0, 0, 0}},
        {"misaligned preallocated cluster, repaired", "",
         [](Zcow2Check &t) {
             // Since a zero entry does not need its cluster, the offset can be dropped without
             // losing guest data. Cluster 3 is then touched only by its owner, and cluster 2 has
             // no reference left, which makes the one fixed leak.
             uint64_t off = t.data(0) + 512;
             t.set_l2(0, off | COPIED | 1);
             // The entry becomes a plain zero entry; its cluster a leak.
             return std::vector<std::string>{
                 "Repairing offset=" + hex(off) +
                     ": Preallocated cluster is not properly aligned; L2 entry corrupted.\n",
                 "Repairing cluster " + std::to_string(off >> 16) + " refcount=1 reference=0\n"};
         },
         FIX_ALL, 0, Counts{0, 0, 0, 1, 1}, true},
        {"compressed cluster with COPIED", "--compress zlib",
         [](Zcow2Check &t) {
             uint64_t e = t.l2(0);
             EXPECT_TRUE(e & COMPRESSED);
             t.set_l2(0, e | COPIED);
             // The width of the offset field depends on the cluster size: with 16 cluster bits it
             // is 62 - (16 - 8) = 54 bits. The bits above it are not part of the offset and must
             // not appear in the message.
             uint64_t mask = (1ULL << (62 - (zcow2_get_be32(t.img(), ZF_CLUSTER_BITS) - 8))) - 1;
             return std::vector<std::string>{
                 "ERROR: coffset=0x" + hex(e & mask) +
                 ": copied flag must never be set for compressed clusters\n"};
         },
         FIX_ALL, 0, Counts{1, 0, 0, 0, 0}},
        {"compressed cluster with a subcluster bitmap", "--compress zlib --extended-l2",
         [](Zcow2Check &t) {
             uint64_t e = t.l2(0);
             EXPECT_TRUE(e & COMPRESSED);
             t.set_bitmap(0, 1);
             return std::vector<std::string>{
                 "ERROR compressed cluster 0 with non-zero subcluster allocation bitmap, "
                 "entry=0x" +
                 hex(e) + "\n"};
         },
         0, 0, Counts{}},
        {"allocated cluster with a corrupted bitmap", "--extended-l2",
         [](Zcow2Check &t) {
             // Bit 0 says subcluster 0 holds data and bit 32 says the same subcluster reads as
             // zeros, which cannot both be true.
             t.set_bitmap(0, t.bitmap(0) | (1ULL << 32) | 1);
             return std::vector<std::string>{"ERROR offset=" + hex(t.data(0)) +
                                             ": Allocated cluster has corrupted subcluster "
                                             "allocation bitmap\n"};
         },
         FIX_ALL, 0, Counts{1, 0, 0, 0, 0}},
        {"unallocated cluster with an allocation bitmap", "--extended-l2",
         [](Zcow2Check &t) {
             // Entry 20 is past the end of the 8-cluster disk but inside the L2 table, so it is
             // unallocated without disturbing any data cluster.
             EXPECT_EQ(t.l2(20), 0u);
             t.set_bitmap(20, 4);
             return std::vector<std::string>{
                 "ERROR: Unallocated cluster has non-zero subcluster allocation map\n"};
         },
         FIX_ALL, 0, Counts{1, 0, 0, 0, 0}},
        {"misaligned preallocated extended entry, repaired", "--extended-l2",
         [](Zcow2Check &t) {
             uint64_t off = t.data(0) + 512;
             t.set_l2(0, off | COPIED);
             // Only bits in the upper half are set: subclusters 0 to 15 read as zeros and none
             // holds data. The cluster is merely preallocated, so its bad offset can be dropped as
             // for a standard zero entry.
             t.set_bitmap(0, 0x0000ffff00000000ULL);
             return std::vector<std::string>{
                 "Repairing offset=" + hex(off) +
                 ": Preallocated cluster is not properly aligned; L2 entry corrupted.\n"};
         },
         FIX_ALL, 0, Counts{0, 0, 0, 1, 1}, true},
    };
    run_rows(rows);
}

TEST_F(Zcow2Check, TheRepairedPreallocatedEntriesAreZeroEntries)
{
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "standard");
        pack(65536, 8, extended ? "--extended-l2" : "");
        uint64_t off = data(0) + 512;
        // The two formats mark zeros in different places: a standard entry in its own bit 0, an
        // extended one in the upper half of its bitmap, set below.
        set_l2(0, off | (extended ? 0 : 1));
        if (extended) {
            set_bitmap(0, 0x00000000ffff0000ULL << 32);
        }
        // The error bit alone is enough to rewrite the entry; the cluster it gives up is a leak,
        // which this test does not look at.
        CheckRun r = check(BDRV_FIX_ERRORS);
        EXPECT_EQ(r.ret, 0) << r.err;
        // What remains must still read as zeros. The standard entry keeps only its zero flag, and
        // the extended entry becomes 0 while its bitmap stays as it was, since the bitmap alone
        // says the subclusters are zero.
        EXPECT_EQ(l2(0), extended ? 0u : 1u);
        if (extended) {
            EXPECT_EQ(bitmap(0), 0xffff000000000000ULL);
        }
    }
}

TEST_F(Zcow2Check, DataFileImagesHaveNoCompressedClusters)
{
    pack(65536, 8, "--data-file data.bin", "data.bin");
    // Bit 62 on an ordinary entry is enough for it to be taken as compressed; no compressed data
    // is needed.
    uint64_t e = l2(0) | COMPRESSED;
    set_l2(0, e);
    CheckRun r = check(0);
    EXPECT_EQ(r.ret, 0);
    // COPIED is dropped from the entry before it is looked at.
    EXPECT_NE(r.err.find("ERROR compressed cluster 0 with data file, entry=0x" +
                         hex(e & ~COPIED) + "\n"),
              std::string::npos)
        << r.err;
}

TEST_F(Zcow2Check, CopiedFlagsFollowTheCountsWhenNothingElseIsWrong)
{
    // Alone, a missing COPIED flag is repaired under the leak bit.
    pack(65536, 8, "");
    // The altered entries are kept in variables because the messages quote them as they were
    // before the repair.
    uint64_t e = l2(0) & ~COPIED;
    set_l2(0, e);
    // The L1 entry carries the same flag for the L2 table's cluster, so both levels are covered by
    // one run.
    uint64_t l1e = l1(0) & ~COPIED;
    zcow2_put_be64(img(), l1_off(), l1e);
    CheckRun r = check(BDRV_FIX_LEAKS);
    EXPECT_EQ(r.ret, 0);
    EXPECT_NE(r.err.find("Repairing OFLAG_COPIED L2 cluster: l1_index=0 l1_entry=" + hex(l1e) +
                         " refcount=1\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Repairing OFLAG_COPIED data cluster: l2_entry=" + hex(e) +
                         " refcount=1\n"),
              std::string::npos)
        << r.err;
    expect_counts(r.res, Counts{0, 0, 0, 2, 0});
    EXPECT_EQ(recount(), "");

    // With an unrepaired finding left, the flags are only reported.
    pack(65536, 8, "");
    // Entry 1 gets a reserved bit, which cannot be repaired. That and the missing flag on entry 0
    // are the two corruptions, and the entry must still lack COPIED afterwards.
    set_l2(0, l2(0) & ~COPIED);
    set_l2(1, l2(1) | 2);
    r = check(BDRV_FIX_LEAKS);
    EXPECT_NE(r.err.find("ERROR OFLAG_COPIED data cluster: l2_entry=" + hex(l2(0))),
              std::string::npos)
        << r.err;
    expect_counts(r.res, Counts{2, 0, 0, 0, 0});
    EXPECT_FALSE(l2(0) & COPIED);
}

TEST_F(Zcow2Check, ImageEndOffsetIsPastTheLastReferencedCluster)
{
    pack(65536, 8, "");
    uint64_t end = img().size();
    // Three clusters at the tail with neither a count nor a reference are not leaks. They must
    // leave the output empty and must not push the reported end offset past the old size.
    img().resize(img().size() + 3 * 65536);
    CheckRun r = check(0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.res.image_end_offset, (int64_t)end);
    // These count clusters of the guest disk, not of the file, so the metadata clusters are not
    // included.
    EXPECT_EQ(r.res.bfi.allocated_clusters, 8u);
    EXPECT_EQ(r.res.bfi.total_clusters, 8u);
}

// One internal snapshot, made by the driver; its table entry's L1 fields.
class Zcow2CheckSnapshot : public Zcow2Check
{
  public:
    // Using the driver for the snapshot gives correct counts, COPIED flags and a correct L1 copy,
    // so a test starts from a clean image and its own fault is the only one.
    void make()
    {
        pack(65536, 8, "");
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        ZUVOSnapshotInfo sn;
        pstrcpy(sn.name, sizeof(sn.name), "s1");
        EXPECT_EQ(bdrv_snapshot_create(o.bs, &sn), 0);
        // Closed before the header is read, so that the snapshot table offset and count are those
        // the driver left in the image.
        bdrv_unref(o.bs);
        entry = zcow2_get_be64(img(), ZF_SNAPSHOTS_OFFSET);
        ASSERT_EQ(zcow2_get_be32(img(), ZF_NB_SNAPSHOTS), 1u);
    }
    // Offset in the image of the first snapshot table entry. The tests use its 64-bit L1 offset at
    // byte 0 and its 32-bit L1 size at byte 8.
    uint64_t entry = 0;
};

TEST_F(Zcow2CheckSnapshot, SnapshotL1Offsets)
{
    make();
    ASSERT_EQ(check(0).err, "");
    // The true values are kept to undo each fault before the next one, so that every message has a
    // single cause.
    uint64_t l1 = zcow2_get_be64(img(), entry);
    uint32_t l1_size = zcow2_get_be32(img(), entry + 8);

    zcow2_put_be64(img(), entry, l1 + 512);
    CheckRun r = check(FIX_ALL);
    EXPECT_NE(r.err.find("ERROR snapshot 1 (s1) l1_offset=0x" + hex(l1 + 512) +
                         ": L1 table is not cluster aligned; snapshot table entry corrupted\n"),
              std::string::npos)
        << r.err;
    EXPECT_GE(r.res.corruptions, 1) << r.err;

    zcow2_put_be64(img(), entry, l1);
    // 0x400001 entries of 8 bytes are 32 MiB and 8 bytes. The size must be refused from the field
    // alone, before a table that large is read.
    zcow2_put_be32(img(), entry + 8, 0x400001);
    r = check(0);
    EXPECT_NE(r.err.find("ERROR snapshot 1 (s1) l1_size=0x400001: L1 table is too large; "
                         "snapshot table entry corrupted\n"),
              std::string::npos)
        << r.err;

    // An aligned offset of 2^63 is negative as a signed number: it lies
    // past the end of the file, it is not an index below the array.
    zcow2_put_be32(img(), entry + 8, l1_size);
    // The value is a multiple of the cluster size, so the alignment test passes it on to the code
    // that compares it with the file size.
    zcow2_put_be64(img(), entry, 1ULL << 63);
    r = check(FIX_ALL);
    EXPECT_NE(r.err.find("ERROR: counting reference for region exceeding the end of the file by "
                         "one cluster or more: offset 0x8000000000000000 size 0x" +
                         hex(l1_size * 8ULL) + "\n"),
              std::string::npos)
        << r.err;
    // The table is not counted, and then it cannot be read either. That is a failure of the check
    // itself, so it ends with a negative return and one check error even though both repair bits
    // are set.
    EXPECT_NE(r.err.find("ERROR: I/O error in check_refcounts_l1\n"), std::string::npos);
    EXPECT_LT(r.ret, 0);
    EXPECT_EQ(r.res.check_errors, 1);
}

TEST_F(Zcow2CheckSnapshot, DirtyImageWithACraftedSnapshotFailsToOpenCleanly)
{
    make();
    zcow2_put_be64(img(), entry, 1ULL << 63);
    // Bit 0 marks the image dirty, which makes an ordinary open run the repair. The repair fails
    // on the snapshot's offset, and that has to come back as an open error.
    zcow2_put_be64(img(), ZF_INCOMPAT, zcow2_get_be64(img(), ZF_INCOMPAT) | 1);
    testing::internal::CaptureStderr();
    std::string err = open_error("img");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not repair dirty image"), std::string::npos) << err;
}

TEST_F(Zcow2Check, RebuildPlacesTheNewStructurePastTheLastUsedCluster)
{
    pack(65536, 8, "");
    uint64_t old_size = img().size();
    std::vector<uint64_t> before = zcow2_read_refcounts(img());
    // With every cluster in the file in use there is no hole for the new structure, so it can only
    // go past the old end. Without this the two offset comparisons below would prove nothing.
    for (size_t c = 0; c < old_size / 65536; c++) {
        ASSERT_GT(before[c], 0u) << "cluster " << c << " is free";
    }
    set_count(data(0) >> 16, 0);
    CheckRun r = check(FIX_ALL);
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_NE(r.err.find("Rebuilding refcount structure\n"), std::string::npos);
    EXPECT_EQ(r.err.find("still broken"), std::string::npos);
    EXPECT_GE(reftable(), old_size);
    EXPECT_GE(refblock0(), old_size);
    EXPECT_EQ(recount(), "");
    EXPECT_EQ(check(0).err, "");
}

TEST_F(Zcow2Check, RebuildPlacesTheTableAgainWhenItGrows)
{
    // 512-byte clusters with 64-bit counts: a block counts 64 clusters and
    // a table cluster holds 64 blocks, so 4096 clusters fill one table
    // cluster.  With 4032 clusters in use the 64 new blocks fill clusters
    // up to 4095, and the table placed at 4096 needs a 65th block.
    // 3904 data clusters pack into 4031 clusters, the refcount table
    // last; a second table cluster makes 4032 and, with a count of 0,
    // asks for the rebuild.
    pack(512, 3904, "--cluster-bits 9 --refcount-order 6 --no-zero-clusters");
    ASSERT_EQ(img().size(), 4031u * 512);
    ASSERT_EQ(reftable(), 4030u * 512);
    // Adds cluster 4031, which directly follows the one-cluster table at 4030. The header change
    // below makes it the table's second cluster: referenced, but with a stored count of 0.
    img().resize(4032 * 512);
    zcow2_put_be32(img(), ZF_REFTABLE_CLUSTERS, 2);
    CheckRun r = check(FIX_ALL);
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_NE(r.err.find("Rebuilding refcount structure\n"), std::string::npos);
    // 65 blocks need 65 * 8 = 520 bytes of table, just over one cluster of 512.
    EXPECT_EQ(zcow2_get_be32(img(), ZF_REFTABLE_CLUSTERS), 2u);
    // The first place of the table, cluster 4096, was given back.
    EXPECT_NE(r.err.find("Repairing cluster 4096 refcount=1 reference=0\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(count(4096), 0u);
    EXPECT_EQ(recount(), "");
    EXPECT_EQ(check(0).err, "");
}

TEST_F(Zcow2Check, AWritableOpenOfADirtyImageRepairsIt)
{
    pack(65536, 8, "");
    double_reference(*this);
    // The dirty bit alone starts the repair here; no check is called by the test.
    zcow2_put_be64(img(), ZF_INCOMPAT, zcow2_get_be64(img(), ZF_INCOMPAT) | 1);
    testing::internal::CaptureStderr();
    Zcow2Open o = open_image("img");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(o.bs, nullptr) << o.err;
    EXPECT_NE(err.find("Repairing cluster"), std::string::npos) << err;
    bdrv_unref(o.bs);
    // Looked at after the node is closed, so this is the state left in the image itself.
    EXPECT_EQ(zcow2_get_be64(img(), ZF_INCOMPAT) & 1, 0u);
    EXPECT_EQ(recount(), "");
}

TEST_F(Zcow2Check, AFullRepairClearsTheCorruptBit)
{
    pack(65536, 8, "");
    double_reference(*this);
    // Bit 1 marks the image corrupt. A check that only reports must leave it set; it goes away
    // only after a run that repaired what was found.
    zcow2_put_be64(img(), ZF_INCOMPAT, zcow2_get_be64(img(), ZF_INCOMPAT) | 2);
    EXPECT_EQ(check(0).ret, 0);
    EXPECT_EQ(zcow2_get_be64(img(), ZF_INCOMPAT) & 2, 2u);
    EXPECT_EQ(check(FIX_ALL).ret, 0);
    EXPECT_EQ(zcow2_get_be64(img(), ZF_INCOMPAT) & 2, 0u);
    Zcow2Open o = open_image("img");
    EXPECT_NE(o.bs, nullptr) << o.err;
    if (o.bs) {
        bdrv_unref(o.bs);
    }
}

// Seeded mutations of the metadata tables of packed images of many shapes;
// ZCOW2_CHECK_MUTATIONS sets how many.  After a check with both repair
// bits that leaves no check error and no corruption, the tool's recount is
// clean and the image opens read-write.
TEST_F(Zcow2Check, MutatedTablesAreRepairedOrRefusedCleanly)
{
    const char *env = getenv("ZCOW2_CHECK_MUTATIONS");
    // An empty variable counts as unset.
    int cases = env && *env ? atoi(env) : 60;
    // A fixed seed makes a case number enough to find a failure again. All draws come from this
    // one generator, so adding or removing one changes every later case.
    std::mt19937_64 rng(0x5eed);
    int repaired = 0;
    for (int c = 0; c < cases; c++) {
        // Gives 9 to 16, so clusters of 512 bytes to 64 KiB; the orders below give counts of 1 to
        // 64 bits.
        uint32_t bits = 9 + rng() % 8;
        uint32_t ord = rng() % 7;
        // Extended entries are used only from 16 KiB clusters up, where each of the 32 subclusters
        // is at least 512 bytes.
        bool ext = bits >= 14 && rng() % 3 == 0;
        std::string opts = "--cluster-bits " + std::to_string(bits) + " --refcount-order " +
                           std::to_string(ord) + (ext ? " --extended-l2" : "") +
                           (ord >= 4 && rng() % 4 == 0 ? " --compress zlib" : "");
        SCOPED_TRACE("case " + std::to_string(c) + ": " + opts);
        pack(1ULL << bits, 12 + (int)(rng() % 40), opts);
        std::vector<uint8_t> &im = img();
        uint64_t csz = 1ULL << bits;
        // The tables' places: L1, first L2, reftable, first refblock.
        std::vector<uint64_t> places = {l1_off(), l1(0) & OFFSET_MASK, reftable(), refblock0()};
        int muts = 1 + (int)(rng() % 3);
        for (int m = 0; m < muts; m++) {
            uint64_t base = places[rng() % places.size()];
            if (base == 0 || base >= im.size()) {
                continue;
            }
            // Stays within the first 16 entries of the table, where a small image keeps its live
            // entries; changes further in would mostly hit unused space.
            uint64_t at = base + 8 * (rng() % std::min<uint64_t>(csz / 8, 16));
            if (at + 8 > im.size()) {
                continue;
            }
            uint64_t v = zcow2_get_be64(im, at);
            // In order: a null entry, one flipped bit, a misaligned offset, a missing COPIED flag,
            // the end of the file, one cluster past it, a negative offset, a second reference to
            // the first L2 table, and noise. The whole list is built for each mutation, so both
            // random draws in it are used up whichever value is picked.
            const uint64_t picks[] = {0,
                                      v ^ (1ULL << (rng() % 64)),
                                      v + 512,
                                      v & ~COPIED,
                                      (uint64_t)im.size(),
                                      (uint64_t)im.size() + csz,
                                      1ULL << 63,
                                      l1(0) & OFFSET_MASK,
                                      rng()};
            zcow2_put_be64(im, at, picks[rng() % 9]);
        }
        // Not done through check(), which fails the test when the image does not open. Here a
        // refusal is a valid answer to a mutation.
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        if (!o.bs) {
            continue;
        }
        CheckRun r;
        testing::internal::CaptureStderr();
        run_co([&] { r.ret = bdrv_co_check(o.bs, &r.res, (BdrvCheckMode)FIX_ALL); });
        r.err = testing::internal::GetCapturedStderr();
        close(o.bs);
        // Giving up with an error or with corruptions left is accepted. Leaks are not accepted
        // here, since they make the recount below fail.
        if (r.ret < 0 || r.res.check_errors || r.res.corruptions) {
            continue;
        }
        // Compared with a quarter of the cases at the end: of the default 60, more than 15 must
        // get this far.
        repaired++;
        EXPECT_EQ(recount(), "") << "leaks " << r.res.leaks << "\n" << r.err;
        // An ordinary open without the check flag, as a user of the repaired image would do.
        Zcow2Open again = open_image("img");
        EXPECT_NE(again.bs, nullptr) << again.err;
        if (again.bs) {
            bdrv_unref(again.bs);
        }
    }
    // The corpus must exercise the repairs, not only refusals.
    EXPECT_GT(repaired, cases / 4);
}

} // namespace

namespace
{

TEST_F(Zcow2Check, AReferencePastTheEndThatTheRebuildFillsStaysAFinding)
{
    // An entry names the cluster just past the end of the file; the rebuild
    // (asked for by a stored 0) puts its new structure there.  The recount
    // after the rebuild sees the cluster referenced twice: the check must
    // not report the image repaired.
    pack(65536, 8, "");
    uint64_t end = img().size();
    // The reference lies a full cluster past the end, so the first pass does not count it and the
    // rebuild takes the cluster for unused.
    set_l2(8, end);
    set_count(data(0) >> 16, 0);
    // A free cluster inside the file takes the new block; the table goes
    // to the end.
    set_l2(7, 0);
    CheckRun r = check(FIX_ALL);
    EXPECT_EQ(r.ret, 0) << r.err;
    EXPECT_NE(r.err.find("Rebuilding refcount structure\n"), std::string::npos) << r.err;
    // The rebuild stored 1 for its own use of the cluster. The file now reaches that far, so entry
    // 8 is counted as well and makes the second reference.
    EXPECT_NE(r.err.find("ERROR cluster " + std::to_string(end >> 16) + " refcount=1 reference=2\n"),
              std::string::npos)
        << r.err;
    EXPECT_GE(r.res.corruptions, 1) << r.err;
}

} // namespace

namespace
{

TEST_F(Zcow2CheckSnapshot, ARepairedDirtyOpenKeepsItsSnapshotList)
{
    make();
    // The dirty bit makes the open below run the repair, although nothing is wrong with the image.
    zcow2_put_be64(img(), ZF_INCOMPAT, zcow2_get_be64(img(), ZF_INCOMPAT) | 1);
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    ZUVOSnapshotInfo *tab = nullptr;
    // The open has both repaired the image and loaded the snapshot table, and the list must come
    // out of that with its one entry, neither lost nor doubled.
    int n = bdrv_snapshot_list(o.bs, &tab);
    EXPECT_EQ(n, 1);
    if (n == 1) {
        EXPECT_STREQ(tab[0].name, "s1");
    }
    // The caller owns the returned array. If the listing failed, the pointer may still be null,
    // which g_free accepts.
    g_free(tab);
    bdrv_unref(o.bs);
    EXPECT_EQ(recount(), "");
}

} // namespace
