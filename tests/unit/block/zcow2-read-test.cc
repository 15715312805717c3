// zcow2 reads against the independent image tool (tests/functional/
// zcow2img.py): seeded random disks packed over a table of geometries read
// back at random offsets and lengths; block status; the lookup's edge cases
// over hand-built tables; codecs against Python's zlib and Debian's zstd.
#include "zcow2-test.h"
#include "block/raw-format.h"
#include "block/zcow2-cache.h"
#include "test-io-driver.h"

#include <zlib.h>

#include <fstream>
#include <random>

namespace
{

using zcow2_test::read_file;
using zcow2_test::write_file;

// Passes the command through the shell and returns the raw system() status. Callers compare it
// with 0, which means the command ran and exited with 0.
int run(const std::string &cmd)
{
    return system(cmd.c_str());
}

const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";

// Works on two sets of files: real ones under dir, where the Python tool reads and writes, and the
// in-memory ones behind file(), which the driver opens. pack() carries an image from the first set
// to the second, open() attaches it, and read() and status() need that open image.
class Zcow2Read : public Zcow2Test
{
  protected:
    // The raw driver is registered here because the backing file test names "raw" as its backing
    // format. mkdtemp() writes the final name into its argument, so the template has to be a
    // writable array and not a literal.
    void SetUp() override
    {
        Zcow2Test::SetUp();
        bdrv_register(&bdrv_raw);
        char tmpl[] = "/tmp/zcow2-read-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // drop() comes first so that the node is gone before the base class tears down. It also covers
    // a test that an ASSERT ended early with its image still open.
    void TearDown() override
    {
        drop();
        run("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    // Packs RAW with the tool's OPTIONS into the in-memory file "img" (and
    // the data file, when one is named, into its own).
    void pack(const std::vector<uint8_t> &raw, const std::string &options,
              const std::string &data_file = "")
    {
        // The tool reads this file, so it must be on disk before the command runs. A failed ASSERT
        // here leaves only this helper: the calling test goes on, with "img" as it was before.
        write_file(dir + "/raw", raw);
        ASSERT_EQ(run("python3 " + tool + " pack " + options + " " + dir + "/raw " + dir +
                      "/img"),
                  0);
        file("img") = read_file(dir + "/img");
        if (!data_file.empty()) {
            // The tool is expected to put the data file beside the image, under the same name that
            // OPTIONS gave it, so the two arguments have to agree.
            file(data_file) = read_file(dir + "/" + data_file);
        }
    }

    // Opens "img" read-only with its backing chain and attaches a parent.
    void open()
    {
        // child must be null on entry, since both child and bs are overwritten. A test that opens
        // several images calls drop() between them.
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "zcow2");
        zdict_put_str(opts, "file.driver", "zcow2-mem");
        zdict_put_str(opts, "file.filename", "img");
        Error *err = nullptr;
        bs = bdrv_open(nullptr, nullptr, opts, 0, &err);
        ASSERT_NE(bs, nullptr) << take_error(err);
        // The parent takes the reference.
        child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    }
    // Detaching the parent gives up the only reference the fixture holds, so bs is just cleared
    // and gets no bdrv_unref() of its own. A call with nothing attached does nothing, which lets
    // TearDown() follow a test that has already dropped its image.
    void drop()
    {
        if (child) {
            test_root_detach(&root);
            child = nullptr;
            bs = nullptr;
        }
    }

    // The buffer is sized to the request and filled with 0xa5 first. Zero clusters must then be
    // written as zeros by the read path; bytes it left alone would show up as 0xa5 in the
    // comparison. The read goes through child, so open() must have succeeded.
    int read(int64_t offset, int64_t bytes, std::vector<uint8_t> &buf)
    {
        buf.assign(bytes, 0xa5);
        int ret = 0;
        test_run_co([&] { ret = bdrv_co_pread(child, offset, bytes, buf.data(), 0); });
        return ret;
    }

    // Returns the BDRV_STATUS_ bits or a negative error and sets *pnum to the length they hold
    // for. The mapped offset starts at -1, so a caller that asks for it can tell an unset offset
    // from host offset 0. The file node reported in f is dropped.
    int status(int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map = nullptr)
    {
        int ret = 0;
        int64_t m = -1;
        BlockDriverState *f = nullptr;
        test_run_co([&] {
            ret = bdrv_co_block_status(bs, offset, bytes, pnum, &m, &f);
        });
        if (map) {
            *map = m;
        }
        return ret;
    }

    std::string dir;
    TestRootParent root;
    // Non-null exactly while an image is attached; drop() tests it. bs is borrowed through this
    // reference.
    BdrvChild *child = nullptr;
    BlockDriverState *bs = nullptr;
};

// A disk of clusters that are zero, one repeated byte, random, or (with
// subclusters) half zero.
std::vector<uint8_t> random_disk(size_t size, size_t cluster, unsigned seed)
{
    // The same seed, size and cluster give the same disk, so a failing case can be repeated.
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    for (size_t c = 0; c < size; c += cluster) {
        // The last cluster may be partial. With a size of 37 clusters plus 1536 bytes, the final
        // pass fills only 1536 bytes.
        size_t n = std::min(cluster, size - c);
        switch (rng() % 5) {
        case 0:
            break;
        case 1:
            std::fill_n(d.begin() + c, n, (uint8_t)rng());
            break;
        case 2:
            // The first half stays zero from the vector's initialisation. With 32 subclusters to a
            // cluster, that is subclusters 0 to 15 zero and 16 to 31 random.
            for (size_t i = n / 2; i < n; i++) {
                d[c + i] = (uint8_t)rng();
            }
            break;
        // Takes the values 3 and 4, so about two clusters in five are fully random.
        default:
            for (size_t i = 0; i < n; i++) {
                d[c + i] = (uint8_t)rng();
            }
        }
    }
    return d;
}

TEST_F(Zcow2Read, RandomReadsMatchTheRawDiskOverTheGeometryTable)
{
    struct Geometry {
        // Must repeat the --cluster-bits value in options: the disk size, the fill pattern and the
        // read lengths are worked out from it, while the tool sees only the string.
        int cluster_bits;
        const char *options;
    } table[] = {
        {9, "--cluster-bits 9 --refcount-order 0"},
        {12, "--cluster-bits 12 --refcount-order 6 --compress zlib"},
        {16, "--cluster-bits 16 --refcount-order 4"},
        {14, "--cluster-bits 14 --refcount-order 3 --extended-l2"},
        {16, "--cluster-bits 16 --extended-l2 --compress zstd"},
        {15, "--cluster-bits 15 --compress zstd --refcount-order 5"},
        {21, "--cluster-bits 21 --refcount-order 2"},
        {16, "--cluster-bits 16 --version 2"},
        {16, "--cluster-bits 16 --no-zero-clusters --refcount-order 1"},
    };
    unsigned seed = 1;
    for (const Geometry &g : table) {
        SCOPED_TRACE(g.options);
        size_t cs = size_t(1) << g.cluster_bits;
        // For clusters of up to 64 KiB the 3 MiB floor wins: 37 * 65536 + 1536 is 2426368, below
        // 3145728. Only the 2 MiB row uses the first term, which makes its disk end 1536 bytes
        // into a cluster.
        size_t size = std::max<size_t>(cs * 37 + 1536, 3 << 20);
        size -= size % 512;
        // The disk takes the old seed and the read offsets below take the incremented one, so row
        // one uses 1 and 2. Each row is reproducible by itself.
        std::vector<uint8_t> raw = random_disk(size, cs, seed++);
        pack(raw, g.options);
        open();
        std::mt19937 rng(seed);
        std::vector<uint8_t> buf;
        // The whole disk, then random pieces.
        ASSERT_EQ(read(0, (int64_t)size, buf), 0);
        ASSERT_TRUE(buf == raw);
        for (int i = 0; i < 60; i++) {
            int64_t off = (int64_t)(rng() % (size / 512)) * 512;
            // Lengths run from one sector to three clusters, cut off at the end of the disk. With
            // 64 KiB clusters 3 * cs / 512 is 384, giving 512 to 196608 bytes. As the start need
            // not be aligned, one read can touch four clusters.
            int64_t len = (int64_t)std::min<size_t>(size - off, 512 * (1 + rng() % (3 * cs / 512)));
            ASSERT_EQ(read(off, len, buf), 0) << off << "+" << len;
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin() + off)) << off << "+" << len;
        }
        drop();
    }
}

TEST_F(Zcow2Read, ARawBackingFileShorterThanTheDiskAndAnExternalDataFile)
{
    const size_t cs = 65536, size = 40 * cs;
    // The backing file covers 30 clusters; the image changes every third.
    std::vector<uint8_t> under = random_disk(30 * cs - 4096, cs, 7);
    // raw starts as a copy of the backing data, and resize() adds zeros up to 40 clusters. A
    // cluster the loop leaves alone therefore equals what the backing file gives, or zero where
    // that file has ended.
    std::vector<uint8_t> raw(under);
    raw.resize(size);
    std::mt19937 rng(8);
    for (size_t c = 0; c < size / cs; c += 3) {
        for (size_t i = 0; i < cs; i++) {
            raw[c * cs + i] = (uint8_t)rng();
        }
    }
    // The tool leaves clusters that equal the backing file unallocated.
    write_file(dir + "/under", under);
    // Calls the tool's pack() as a Python function, so that the backing bytes can be handed over
    // directly. The script uses only single quotes because the shell command below wraps it in
    // double quotes.
    std::string py = "import sys; sys.path.insert(0, '" + std::string(ZUVO_SOURCE_DIR) +
                     "/tests/functional'); import zcow2img as z; "
                     "raw = open('" + dir + "/raw', 'rb').read(); "
                     "under = open('" + dir + "/under', 'rb').read(); "
                     "img, _ = z.pack(raw, 16, backing='backing.raw', backing_format='raw', "
                     "backing_data=under); open('" + dir + "/img', 'wb').write(img)";
    // The script opens this file and "under" by path, so both have to be written before it runs.
    write_file(dir + "/raw", raw);
    ASSERT_EQ(run("python3 -c \"" + py + "\""), 0);
    file("img") = read_file(dir + "/img");
    // The name has to match the backing string given to pack() above, which is how the opened
    // image refers to this file.
    file("backing.raw") = under;
    open();
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(0, (int64_t)size, buf), 0);
    EXPECT_TRUE(buf == raw);
    // Crosses three sources in one read. The backing file ends 4096 bytes before the end of
    // cluster 29, those 4096 bytes must read as zero, and cluster 30 is one the loop rewrote (30
    // is a multiple of 3).
    ASSERT_EQ(read(29 * cs, 2 * cs, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin() + 29 * cs));
    drop();

    // An external data file: guest and host offsets agree.
    std::vector<uint8_t> disk = random_disk(size, cs, 9);
    pack(disk, "--data-file data.bin", "data.bin");
    open();
    ASSERT_EQ(read(0, (int64_t)size, buf), 0);
    EXPECT_TRUE(buf == disk);
    // Starts one sector into cluster 3 and ends one sector into cluster 4, so neither end is
    // aligned to a cluster.
    ASSERT_EQ(read(3 * cs + 512, cs, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), disk.begin() + 3 * cs + 512));
}

TEST_F(Zcow2Read, BlockStatusOfCompressedAndZeroClusters)
{
    const size_t cs = 65536;
    std::vector<uint8_t> raw(8 * cs);
    // Cluster 0 compresses, 1 is zero (a zero entry: even index), 2 is random.
    std::fill_n(raw.begin(), cs, 0x11);
    std::mt19937 rng(3);
    for (size_t i = 2 * cs; i < 3 * cs; i++) {
        raw[i] = (uint8_t)rng();
    }
    pack(raw, "--compress zlib");
    open();
    int64_t pnum = 0, map = 0;
    // Masks the result down to the flags under test, so other status bits the block layer may set
    // do not affect the comparison.
    const int bits = BDRV_STATUS_DATA | BDRV_STATUS_ZERO | BDRV_STATUS_OFFSET_VALID |
                     BDRV_STATUS_COMPRESSED;
    EXPECT_EQ(status(0, 8 * cs, &pnum, &map) & bits,
              BDRV_STATUS_DATA | BDRV_STATUS_COMPRESSED);
    // Eight clusters were asked for, but the compressed run ends where zero cluster 1 begins.
    // Compressed data also has no plain host offset, hence no BDRV_STATUS_OFFSET_VALID above.
    EXPECT_EQ(pnum, (int64_t)cs);
    // Random data does not compress: stored as a normal cluster.
    int r = status(2 * cs, 6 * cs, &pnum, &map);
    EXPECT_EQ(r & (BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID | BDRV_STATUS_COMPRESSED),
              BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID);
    drop();

    // Zero clusters of the tool alternate between zero entries and nothing;
    // give cluster 0 a zero entry with an allocated host cluster by hand.
    std::vector<uint8_t> zeros(4 * cs);
    // One non-zero byte makes the tool allocate a host cluster for guest cluster 3. Its address is
    // borrowed below for cluster 0.
    zeros[3 * cs] = 1;
    pack(zeros, "");
    std::vector<uint8_t> &img = file("img");
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    // Follows the tables by hand: header to L1 entry 0, to the L2 table, to entry 3. The mask
    // keeps bits 9 to 55, which hold the host offset, and drops the flag bits at both ends.
    uint64_t l2 = zcow2_get_be64(img, l1) & 0x00fffffffffffe00;
    uint64_t host3 = zcow2_get_be64(img, l2 + 3 * 8) & 0x00fffffffffffe00;
    // Bit 0 is the zero flag. With an offset beside it the cluster reads as zeros and still has a
    // host location, so the status is zero with a valid offset and no data. The edit is made
    // before open() so that the driver loads the changed table.
    zcow2_put_be64(img, l2, host3 | 1);
    open();
    EXPECT_EQ(status(0, cs, &pnum, &map) & bits, BDRV_STATUS_ZERO | BDRV_STATUS_OFFSET_VALID);
    EXPECT_EQ(map, (int64_t)host3);
}

TEST_F(Zcow2Read, ZeroClustersBeforeNormalOnesReadNothingAndRunOneTask)
{
    const size_t cs = 65536;
    std::vector<uint8_t> raw(32 * cs);
    std::mt19937 rng(4);
    // Clusters 2 to 15 hold data and the rest are zero. The 1 MiB read below starts at cluster 1,
    // so it covers one zero cluster, 14 data clusters and zero cluster 16.
    for (size_t i = 2 * cs; i < 16 * cs; i++) {
        raw[i] = (uint8_t)rng();
    }
    pack(raw, "--cluster-bits 16");
    open();
    // Cleared after the open, so the reads of the header and tables made while opening are not
    // counted.
    zcow2_mem().ops.clear();
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(cs, 1 << 20, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin() + cs));
    // One read of the normal run (the tool lays the clusters out in
    // order, one L2 table between them at most), none for the zero part.
    std::vector<std::string> reads = zcow2_mem().log("read");
    ASSERT_FALSE(reads.empty());
    for (const std::string &r : reads) {
        EXPECT_EQ(r.find("img 0+"), std::string::npos) << r;
    }
    int data_reads = 0;
    for (const std::string &r : reads) {
        // Log entries end in "+length". The 14 data clusters make one read of 917504 bytes;
        // 983040, or 15 clusters, is accepted too. A run split into one read per cluster would
        // match neither length and leave the count at 0.
        data_reads += r.find("+" + std::to_string(15 * cs)) != std::string::npos ||
                      r.find("+" + std::to_string(14 * cs)) != std::string::npos;
    }
    EXPECT_EQ(data_reads, 1) << testing::PrintToString(reads);
}

// Damaged tables: random L1 entries, L2 entries, bitmaps and compressed
// descriptors.  Every cluster read returns the data or -EIO; an -EIO that
// is not a codec failure comes with a corruption report.
TEST_F(Zcow2Read, MutatedEntriesReadDataOrFailCleanly)
{
    const char *geometries[] = {"--compress zlib", "--extended-l2 --cluster-bits 14",
                                "--compress zstd --cluster-bits 12"};
    const char *env = getenv("ZCOW2_MUTATION_SEED");
    // ZCOW2_MUTATION_SEED replaces the fixed seed 77 when set and not empty. Base 0 lets it be
    // given in decimal or in hex with 0x. The disk contents depend on it as well as the mutations.
    unsigned seed = env && *env ? (unsigned)strtoul(env, nullptr, 0) : 77;
    std::mt19937_64 rng(seed);
    for (const char *g : geometries) {
        SCOPED_TRACE(g);
        std::vector<uint8_t> raw = random_disk(2 << 20, 16384, seed);
        pack(raw, g);
        const std::vector<uint8_t> pristine = file("img");
        // Cluster size and entry size come from the packed header and not from the options, since
        // the first geometry does not state its cluster size.
        uint32_t cbits = zcow2_get_be32(pristine, ZF_CLUSTER_BITS);
        uint64_t cs = 1ULL << cbits;
        bool ext = zcow2_get_be64(pristine, ZF_INCOMPAT) & (1 << 4);
        size_t es = ext ? 16 : 8;
        uint64_t l1 = zcow2_get_be64(pristine, ZF_L1_OFFSET);
        // One table is enough for the whole 2 MiB disk. Even with 4 KiB clusters an L2 table has
        // 512 entries of 8 bytes, and 512 * 4 KiB is exactly 2 MiB.
        uint64_t l2 = zcow2_get_be64(pristine, l1) & 0x00fffffffffffe00;
        ASSERT_NE(l2, 0u);
        for (int round = 0; round < 40; round++) {
            // Each round damages a fresh copy, so at most three mutations are present at once.
            // They may hit the same entry, and the cases that read the entry back from img then
            // build on the earlier change.
            std::vector<uint8_t> img = pristine;
            uint64_t file_clusters = img.size() / cs;
            bool codec_possible = false;
            for (int m = 0; m < 3; m++) {
                int idx = (int)(rng() % 64);
                uint64_t v;
                switch (rng() % 8) {
                case 0: // anywhere in the file, maybe unaligned
                    v = (rng() % (img.size() + 4 * cs)) | (rng() & 1 ? 1ULL << 63 : 0);
                    break;
                case 1: // a metadata cluster
                    v = (rng() % 4) * cs | (1ULL << 63);
                    break;
                case 2: // a compressed descriptor with random fields
                    // Bit 62 marks a compressed cluster; bit 63 stays clear and the 62 bits below,
                    // offset and length alike, are random. Such an entry can point at bytes the
                    // codec rejects, which gives -EIO with no corruption report.
                    v = (1ULL << 62) | (rng() & ((1ULL << 62) - 1));
                    codec_possible = true;
                    break;
                case 3: // far past the end
                    v = (rng() & 0x00fffffffffffe00) | (1ULL << 63);
                    break;
                case 4: // a zero flag on anything
                    v = zcow2_get_be64(img, l2 + idx * es) | 1;
                    break;
                case 5: // a data cluster of the file
                    v = (rng() % file_clusters) * cs | (1ULL << 63);
                    break;
                case 6: // the L1 entry
                    // The new table offset may lie on or past the end of the file, be 512 bytes
                    // out of alignment, or lack bit 63. l2 keeps its old value, so later mutations
                    // in this round still change the original table even if nothing points to it
                    // now.
                    zcow2_put_be64(img, l1, (rng() % (file_clusters + 2)) * cs |
                                                (rng() & 1 ? 1ULL << 63 : 0) | (rng() % 2) * 512);
                    continue;
                default: // a bitmap, or a compressed neighbour's bits
                    if (ext) {
                        // The second 8 bytes of an extended entry are its subcluster bitmap. The
                        // continue skips the store below, which would write v over the entry
                        // itself.
                        zcow2_put_be64(img, l2 + idx * es + 8, rng());
                        continue;
                    }
                    // Flips a single bit of the current entry. Flipping bit 62 can turn a normal
                    // entry into a compressed one, so a codec failure has to be allowed for.
                    v = zcow2_get_be64(img, l2 + idx * es) ^ (1ULL << (rng() % 64));
                    codec_possible = true;
                }
                zcow2_put_be64(img, l2 + idx * es, v);
            }
            // In the two geometries packed with --compress any cluster may go through a codec. The
            // check for a report below therefore applies only to the extended L2 geometry, in
            // rounds without a compressed descriptor.
            codec_possible = codec_possible || strstr(g, "compress");
            file("img") = img;
            zcow2_events().clear();
            open();
            std::vector<uint8_t> buf;
            for (uint64_t off = 0; off < 2 << 20; off += cs) {
                int ret = read((int64_t)off, (int64_t)cs, buf);
                // Only the return code is checked. A damaged entry can still point at some other
                // valid cluster of the file, so a successful read need not give the original data.
                ASSERT_TRUE(ret == 0 || ret == -EIO) << ret << " at " << off;
                if (ret == -EIO && !codec_possible) {
                    // Events are cleared once per round and not per read, so a report from an
                    // earlier cluster also satisfies this for later ones.
                    EXPECT_FALSE(zcow2_events().empty()) << "no report at " << off;
                }
            }
            drop();
        }
    }
}

// ---- Lookup edge cases over tables built by hand ----

class Zcow2Lookup : public Zcow2Test
{
  protected:
    // A 4 MiB image with an L2 table at cluster 8 for L1 entry 0.
    void build(bool extended, uint32_t version = 3)
    {
        Zcow2ImageSpec spec;
        spec.extended_l2 = extended;
        spec.version = version;
        // This is the guest size. The 4 MiB is the file, extended below to 64 clusters of 64 KiB,
        // so that host clusters such as 20, 30 and 40 used by the tests lie inside it.
        spec.size = 64ULL << 20;
        if (version == 2) {
            spec.refcount_order = 4;
        }
        std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
        img.resize(std::max<size_t>(img.size(), 64 * layout.cluster_size));
        // With 64 KiB clusters this is 0x80000, the L2 offset that the expected messages quote.
        l2 = 8 * layout.cluster_size;
        zcow2_put_be64(img, layout.l1_table_offset, l2 | (1ULL << 63));
        file("img") = img;
    }
    // Call after build(), which sets l2 and replaces the file. extended has to match the value
    // given to build(): with the 8-byte step in a table of 16-byte entries, index 1 would land on
    // the bitmap of entry 0.
    void entry(int index, uint64_t e, uint64_t bitmap = 0, bool extended = false)
    {
        size_t es = extended ? 16 : 8;
        zcow2_put_be64(file("img"), l2 + index * es, e);
        if (extended) {
            zcow2_put_be64(file("img"), l2 + index * es + 8, bitmap);
        }
    }
    struct Result {
        int ret;
        unsigned bytes;
        uint64_t host;
        ZCow2SubclusterType type;
    };
    // Opens the image anew for each call, so the lookup sees the tables as entry() last left them.
    // r.bytes goes in as the length wanted and comes back as the length of the run found.
    Result lookup(uint64_t offset, unsigned bytes)
    {
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
        EXPECT_NE(o.bs, nullptr) << o.err;
        Result r{};
        r.bytes = bytes;
        run_co([&] {
            BDRVZcow2State *s = state(o.bs);
            // The lookup is called with the state lock held. It is a coroutine mutex, which is why
            // the call runs inside run_co().
            zuvo_co_mutex_lock(&s->lock);
            r.ret = zcow2_get_host_offset(o.bs, offset, &r.bytes, &r.host, &r.type);
            zuvo_co_mutex_unlock(&s->lock);
        });
        // A fatal report stopped the node; close it as the driver's.
        if (!o.bs->drv) {
            o.bs->drv = &bdrv_zcow2;
        }
        bdrv_unref(o.bs);
        return r;
    }
    Zcow2Layout layout;
    uint64_t l2 = 0;
};

TEST_F(Zcow2Lookup, RunsAndTheirEnds)
{
    const uint64_t cs = 65536, C = 1ULL << 63;
    build(false);
    // Entries 0 to 2 are contiguous on the host, entry 3 is left empty, and entries 4 and 5 are
    // neighbours in the guest but ten clusters apart on the host.
    entry(0, 20 * cs | C);
    entry(1, 21 * cs | C);
    entry(2, 22 * cs | C);
    entry(4, 30 * cs | C);
    entry(5, 40 * cs | C);
    Result r = lookup(0, 3 * cs);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, ZCOW2_SUBCLUSTER_NORMAL);
    EXPECT_EQ(r.bytes, 3 * cs);
    EXPECT_EQ(r.host, 20 * cs);
    // Starting inside a cluster; the gap at 3 ends the run.
    r = lookup(cs + 100, 5 * cs);
    // The run covers the rest of cluster 1 and all of cluster 2: 131072 - 100 bytes. The offset
    // inside the cluster carries over to the host address.
    EXPECT_EQ(r.bytes, 2 * cs - 100);
    EXPECT_EQ(r.host, 21 * cs + 100);
    r = lookup(3 * cs, 5 * cs);
    EXPECT_EQ(r.type, ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN);
    EXPECT_EQ(r.bytes, cs);
    // Not host-contiguous.
    r = lookup(4 * cs, 2 * cs);
    EXPECT_EQ(r.bytes, cs);
    // Past the L1 table (64 MiB = 8 L2 tables of 8 MiB... one L1 entry
    // covers 512 MiB): an empty entry runs to the end of its slice.
    r = lookup(600ULL << 20, 0x7fffffff);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, ZCOW2_SUBCLUSTER_UNALLOCATED_PLAIN);
    // An L2 table has 8192 entries of 64 KiB, or 512 MiB, so 600 MiB falls under L1 entry 1. The
    // run stops at the end of that range, 1024 MiB, giving 424 MiB of the nearly 2 GiB asked for.
    EXPECT_EQ(r.bytes, (512ULL << 20) * 2 - (600ULL << 20));
}

TEST_F(Zcow2Lookup, SubclusterBitmaps)
{
    const uint64_t cs = 65536, sc = cs / 32, C = 1ULL << 63;
    build(true);
    // The low 32 bits of the bitmap mark allocated subclusters and the high 32 mark zero ones.
    // Here 0xf allocates subclusters 0 to 3 of 2 KiB each. Entry 1 has a host cluster but no
    // subcluster in use, and entry 2 sets bits 0 and 32, both for its subcluster 0.
    entry(0, 20 * cs | C, 0x0000000f, true);
    entry(1, 21 * cs | C, 0, true);
    entry(2, 30 * cs | C, 0x0000000100000001ULL, true);
    Result r = lookup(2 * sc, cs);
    EXPECT_EQ(r.type, ZCOW2_SUBCLUSTER_NORMAL);
    // Subclusters 2 and 3 are the last allocated ones, so the run is 4096 bytes although a whole
    // cluster was asked for.
    EXPECT_EQ(r.bytes, 2 * sc);
    // From subcluster 4 to the end, and on into the next cluster, which
    // starts with the same type at the next host cluster.
    r = lookup(4 * sc, 2 * cs - 4 * sc);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.type, ZCOW2_SUBCLUSTER_UNALLOCATED_ALLOC);
    // Subclusters 4 to 31 are 28 * 2048 = 57344 bytes; with the whole next cluster that makes
    // 122880, the full request.
    EXPECT_EQ(r.bytes, 28 * sc + cs);
    EXPECT_EQ(r.host, 20 * cs + 4 * sc);
    // A bit in both halves.
    r = lookup(2 * cs, 512);
    EXPECT_EQ(r.ret, -EIO);
    ASSERT_FALSE(zcow2_events().empty());
    EXPECT_EQ(zcow2_events().back().msg,
              "Invalid cluster entry found  (L2 offset: 0x80000, L2 index: 0x2)");
}

TEST_F(Zcow2Lookup, CorruptEntriesAreErrors)
{
    const uint64_t cs = 65536, C = 1ULL << 63;
    struct Case {
        bool extended;
        uint32_t version;
        uint64_t entry;
        const char *msg;
    } cases[] = {
        {false, 2, 20 * cs | 1, "Zero cluster entry found in pre-v3 image (L2 offset: 0x80000, "
                                "L2 index: 0)"},
        {false, 3, (20 * cs + 512) | C,
         "Cluster allocation offset 0x140200 unaligned (L2 offset: 0x80000, L2 index: 0)"},
        {true, 3, 0, nullptr},
    };
    for (const Case &c : cases) {
        build(c.extended, c.version);
        // A null msg selects the bitmap case, whose message text is not compared. The error, the
        // single event and its fatal flag are still checked.
        if (c.msg) {
            entry(0, c.entry);
        } else {
            // Allocation bits on an unallocated extended entry.
            entry(0, 0, 1, true);
        }
        zcow2_events().clear();
        Result r = lookup(0, 4096);
        EXPECT_EQ(r.ret, -EIO);
        ASSERT_EQ(zcow2_events().size(), 1u);
        if (c.msg) {
            EXPECT_EQ(zcow2_events()[0].msg, c.msg);
        }
        EXPECT_TRUE(zcow2_events()[0].fatal);
    }
    // An unaligned L2 table offset.
    build(false);
    // Replaces the L1 entry that build() wrote. 0x80000 + 512 is 0x80200, the offset in the
    // expected message.
    zcow2_put_be64(file("img"), layout.l1_table_offset, (l2 + 512) | C);
    zcow2_events().clear();
    EXPECT_EQ(lookup(0, 512).ret, -EIO);
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_EQ(zcow2_events()[0].msg, "L2 table offset 0x80200 unaligned (L1 index: 0)");
}

TEST_F(Zcow2Lookup, TheCompressedDescriptor)
{
    build(false);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    uint64_t off = 0x10000 + 100;
    // The bits from csize_shift up to bit 61 count the 512-byte sectors after the first. A count
    // of 1 means two sectors, or 1024 bytes, less the 100 bytes by which the offset lies inside
    // its sector: 924.
    uint64_t e = (1ULL << 62) | (1ULL << s->csize_shift) | off;
    uint64_t coffset;
    int csize;
    zcow2_parse_compressed_l2_entry(o.bs, e, &coffset, &csize);
    EXPECT_EQ(coffset, off);
    EXPECT_EQ(csize, 924);
    EXPECT_EQ(s->csize_shift, 62 - (16 - 8));
    bdrv_unref(o.bs);
}

TEST_F(Zcow2Lookup, ReadsOfMetadataOrPastTheFileAreRefused)
{
    const uint64_t C = 1ULL << 63;
    struct Case {
        // A function and not a value, because the metadata offsets are known only once build() has
        // filled in layout.
        uint64_t (*entry)(const Zcow2Layout &);
        const char *msg;
    } cases[] = {
        {[](const Zcow2Layout &l) { return l.refcount_table_offset; },
         "Preventing read of metadata as guest data (overlaps with refcount table)"},
        {[](const Zcow2Layout &) { return (uint64_t)100 << 16; },
         "Cluster data at 0x640000+0x1000 reach past the end of the image file (0x400000)"},
    };
    for (const Case &c : cases) {
        build(false);
        // The second case gives host offset 100 * 65536 = 0x640000, beyond the 0x400000 bytes of
        // the file. The first sends guest cluster 0 to the refcount table.
        entry(0, c.entry(layout) | C);
        Zcow2Open o = open_image("img", 0);
        ASSERT_NE(o.bs, nullptr) << o.err;
        std::vector<uint8_t> buf(4096);
        int ret = 0;
        TestRootParent root;
        // The parent takes the reference.
        BdrvChild *child = test_root_attach(&root, o.bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                                            &error_abort);
        zcow2_events().clear();
        test_run_co([&] { ret = bdrv_co_pread(child, 0, 4096, buf.data(), 0); });
        EXPECT_EQ(ret, -EIO);
        ASSERT_EQ(zcow2_events().size(), 1u);
        EXPECT_EQ(zcow2_events()[0].msg, c.msg);
        test_root_detach(&root);
    }
}

// ---- Codecs ----

class Zcow2Codec : public testing::Test
{
};

TEST_F(Zcow2Codec, RandomDataDoesNotFitAndZerosRoundTrip)
{
    const size_t cs = 65536;
    std::vector<uint8_t> rnd(cs), out(cs), back(cs);
    std::mt19937 rng(5);
    for (auto &b : rnd) {
        b = (uint8_t)rng();
    }
    std::vector<uint8_t> zero(cs);
    using Codec = ssize_t (*)(void *, size_t, const void *, size_t);
    // Both codecs share one signature, so the same checks run on each. Compression returns the
    // compressed size or a negative error, decompression 0 or a negative error.
    std::pair<Codec, Codec> codecs[] = {{zcow2_zlib_compress, zcow2_zlib_decompress},
                                        {zcow2_zstd_compress, zcow2_zstd_decompress}};
    for (auto [comp, decomp] : codecs) {
        // The output limit is one byte less than the input, so a result that would save nothing is
        // reported as -ENOMEM. This is the case in which a cluster is better stored uncompressed.
        EXPECT_EQ(comp(out.data(), cs - 1, rnd.data(), cs), -ENOMEM);
        ssize_t n = comp(out.data(), cs - 1, zero.data(), cs);
        ASSERT_GT(n, 0);
        EXPECT_LT(n, 200);
        // Filled with ones so that the zeros compared below must have been written by the decoder.
        std::fill(back.begin(), back.end(), 1);
        EXPECT_EQ(decomp(back.data(), cs, out.data(), n), 0);
        EXPECT_TRUE(back == zero);
        // A stream that yields less than the cluster fails.
        EXPECT_EQ(decomp(back.data(), cs + 1, out.data(), n), -EIO);
    }
}

TEST_F(Zcow2Codec, InteroperatesWithPythonZlibAndTheZstdTool)
{
    const size_t cs = 16384;
    std::vector<uint8_t> data(cs);
    for (size_t i = 0; i < cs; i++) {
        // In each stretch of 251 bytes the first 40 hold the low byte of i and the rest are zero:
        // i = 251 gives 251, i = 300 gives 0. The values shift from one stretch to the next, and
        // the data still compresses well.
        data[i] = (uint8_t)(i % 251 < 40 ? i : 0);
    }
    char tmpl[] = "/tmp/zcow2-codec-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<uint8_t> out(cs);

    // Ours, decoded by them.
    ssize_t n = zcow2_zlib_compress(out.data(), cs - 1, data.data(), cs);
    ASSERT_GT(n, 0);
    write_file(dir + "/z", std::vector<uint8_t>(out.begin(), out.begin() + n));
    // A negative window size means raw deflate, with no zlib header or checksum, and 12 allows a
    // window of 4096 bytes. Our compressor has to keep its match distances within that for Python
    // to decode the stream.
    ASSERT_EQ(run("python3 -c \"import zlib,sys; d=zlib.decompressobj(-12); "
                  "open('" + dir + "/z.out','wb').write(d.decompress(open('" + dir +
                  "/z','rb').read()))\""),
              0);
    EXPECT_TRUE(read_file(dir + "/z.out") == data);
    n = zcow2_zstd_compress(out.data(), cs - 1, data.data(), cs);
    ASSERT_GT(n, 0);
    write_file(dir + "/s", std::vector<uint8_t>(out.begin(), out.begin() + n));
    ASSERT_EQ(run("zstd -q -d -c '" + dir + "/s' > '" + dir + "/s.out'"), 0);
    EXPECT_TRUE(read_file(dir + "/s.out") == data);

    // Theirs, decoded by us, with trailing bytes after the zlib stream.
    write_file(dir + "/raw", data);
    ASSERT_EQ(run("python3 -c \"import zlib; c=zlib.compressobj(6, zlib.DEFLATED, -12); "
                  "d=open('" + dir + "/raw','rb').read(); "
                  "open('" + dir + "/p','wb').write(c.compress(d)+c.flush()+b'trailing')\""),
              0);
    std::vector<uint8_t> theirs = read_file(dir + "/p"), back(cs);
    // The decoder is given the length with the 8 extra bytes and must still succeed once the
    // cluster is full. Compressed lengths are counted in whole sectors, so bytes after the end of
    // a stream are normal.
    EXPECT_EQ(zcow2_zlib_decompress(back.data(), cs, theirs.data(), theirs.size()), 0);
    EXPECT_TRUE(back == data);
    // Cut short: -EIO.
    EXPECT_EQ(zcow2_zlib_decompress(back.data(), cs, theirs.data(), theirs.size() / 2), -EIO);

    // Two zstd frames of half a cluster each fill it.
    write_file(dir + "/h1", std::vector<uint8_t>(data.begin(), data.begin() + cs / 2));
    write_file(dir + "/h2", std::vector<uint8_t>(data.begin() + cs / 2, data.end()));
    // The first command creates the file and the second appends to it, so the frames lie back to
    // back. The && makes a failure of either one visible in the status.
    ASSERT_EQ(run("zstd -q -c '" + dir + "/h1' > '" + dir + "/f' && zstd -q -c '" + dir +
                  "/h2' >> '" + dir + "/f'"),
              0);
    std::vector<uint8_t> frames = read_file(dir + "/f");
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(zcow2_zstd_decompress(back.data(), cs, frames.data(), frames.size()), 0);
    EXPECT_TRUE(back == data);
    // One frame alone is short.
    EXPECT_EQ(zcow2_zstd_decompress(back.data(), cs, frames.data(), frames.size() / 2), -EIO);
    run("rm -rf '" + dir + "'");
}

} // namespace
