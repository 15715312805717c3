// zcow2 header cluster and open: every check of the header with its
// message and errno, the extension list, the header rewrite, corruption
// reports, and open, close, inactivation and invalidation.
#include "zcow2-test.h"
#include "block/zcow2-cache.h"
#include "util/coroutine.h"

#include <functional>

namespace
{

using Patch = std::function<void(Zcow2ImageSpec &, std::vector<uint8_t> &)>;

// The helpers are public and static because run_rows, a free template, calls them through the
// class name without a fixture object. Tests build an image in memory with make, open it by the
// same name, and read the stored bytes back with file or parsed.
class Zcow2Header : public Zcow2Test
{
  public:
    // Builds SPEC, applies PATCH to the bytes and stores the image.
    static void make(const std::string &name, Zcow2ImageSpec spec = {}, const Patch &patch = {})
    {
        // PATCH runs after the image is laid out, so it can store values that contradict the spec.
        // It also gets the spec, which lets a patch size its changes by cluster_bits.
        std::vector<uint8_t> img = zcow2_build_image(spec);
        // An empty std::function throws when called, and rows pass an empty Patch to mean no
        // change, so it has to be tested first.
        if (patch) {
            patch(spec, img);
        }
        // The assignment replaces all earlier bytes of NAME, so rows and loops can reuse "img"
        // without seeing what a previous open or patch left there.
        file(name) = img;
    }
    // Opens, checks success and closes.
    static void opens(const std::string &name, int flags)
    {
        // A failed open is recorded with EXPECT and not ASSERT, and the null node is then skipped,
        // so the remaining rows of a table still run.
        Zcow2Open o = open_image(name, flags);
        EXPECT_NE(o.bs, nullptr) << o.err;
        if (o.bs) {
            bdrv_unref(o.bs);
        }
    }
    // CLUSTER_SIZE has to match the image: the default of 65536 fits 16 cluster bits, and tests
    // with other sizes pass 1u << bits.
    static Zcow2ParsedHeader parsed(const std::string &name, uint32_t cluster_size = 65536)
    {
        return zcow2_parse_header(file(name), cluster_size);
    }
};

// Header fields are stored most significant byte first, whatever the host order: 0x01020304
// becomes 1, 2, 3, 4.
std::vector<uint8_t> be32_bytes(uint32_t v)
{
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

// Joins the two 32-bit halves, high half first: 65536 becomes 0, 0, 0, 0, 0, 1, 0, 0.
std::vector<uint8_t> be64_bytes(uint64_t v)
{
    std::vector<uint8_t> out = be32_bytes((uint32_t)(v >> 32));
    std::vector<uint8_t> lo = be32_bytes((uint32_t)v);
    out.insert(out.end(), lo.begin(), lo.end());
    return out;
}

// Concatenates the parts in order without padding. Two be32_bytes and two be64_bytes give 4 + 4 +
// 8 + 8 = 24 bytes, the payload of a bitmaps extension used below.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Probing claims an image by its magic and a version of 2 or more. Version 4 therefore scores 100
// although the open refuses it, so the user is told about an unsupported version and not about an
// unknown format.
TEST(Zcow2Probe, NeedsTheWholeHeaderAndAVersionOfAtLeastTwo)
{
    Zcow2ImageSpec spec;
    std::vector<uint8_t> img = zcow2_build_image(spec);
    EXPECT_EQ(zcow2_probe(img.data(), 111, "x"), 0);
    EXPECT_EQ(zcow2_probe(img.data(), 112, "x"), 100);
    const struct {
        uint32_t version;
        int score;
    } rows[] = {{0, 0}, {1, 0}, {2, 100}, {3, 100}, {4, 100}, {0xffffffff, 100}};
    for (const auto &r : rows) {
        zcow2_put_be32(img, ZF_VERSION, r.version);
        EXPECT_EQ(zcow2_probe(img.data(), 112, nullptr), r.score) << r.version;
    }
    // The loop leaves version 0xffffffff in the header. The version goes back to 3 here so that
    // the damaged fourth magic byte is the one reason left for a score of 0.
    img[3] = 0xfa;
    zcow2_put_be32(img, ZF_VERSION, 3);
    EXPECT_EQ(zcow2_probe(img.data(), 112, nullptr), 0);
}

// One case of a table: build SPEC, apply PATCH to its bytes, open with FLAGS and compare the
// outcome. The expected text is compared whole, so a changed wording fails the row.
struct HeaderRow {
    const char *what;
    Zcow2ImageSpec spec;
    Patch patch;
    // Passed to the open as they are; 0 means a read-only open.
    int flags;
    const char *msg; // null: the open succeeds
    // A positive errno, which run_rows negates before comparing. It is not looked at when msg is
    // null.
    int err;
};

// Taking the array by reference keeps its length N, so the tables need no count or end marker.
template <size_t N> void run_rows(const HeaderRow (&rows)[N])
{
    for (const HeaderRow &r : rows) {
        SCOPED_TRACE(r.what);
        // The image is rebuilt for each row. A writable open may rewrite the header, and that must
        // not carry over into the next row.
        Zcow2Header::make("img", r.spec, r.patch);
        if (!r.msg) {
            Zcow2Header::opens("img", r.flags);
            continue;
        }
        int ret = 0;
        // Message and errno are both compared: several checks share EINVAL, so the errno alone
        // would not show which check refused the image.
        EXPECT_EQ(Zcow2Header::open_error("img", r.flags, &ret), r.msg);
        EXPECT_EQ(ret, -r.err);
    }
}

// Limits are tested from both sides where possible: a refcount table of 128 clusters of 64 KiB is
// exactly 8 MiB and opens, while 129 clusters give EFBIG. When an image breaks more than one rule,
// the expected message also fixes which check comes first, so reordering the checks can fail rows
// here.
TEST_F(Zcow2Header, EachHeaderCheckFailsWithItsMessage)
{
    constexpr int rw = BDRV_OPEN_READ_WRITE;
    constexpr int ro = 0;
    // With 9 bits the cluster is 512 bytes, which makes "one past the cluster" a small number such
    // as 513.
    auto small = [](uint32_t bits) {
        Zcow2ImageSpec s;
        s.cluster_bits = bits;
        return s;
    };
    auto v2 = [] {
        Zcow2ImageSpec s;
        s.version = 2;
        return s;
    };
    // Gives a backing file name of exactly LEN bytes, for the border between 259, which opens, and
    // 260, which does not.
    auto named = [](uint32_t len) {
        Zcow2ImageSpec s;
        s.backing_file = std::string(len, 'b');
        return s;
    };
    auto with_incompat = [](uint64_t bits) {
        Zcow2ImageSpec s;
        s.incompatible = bits;
        return s;
    };
    // An empty Patch, which make skips.
    Patch none;
    // The last 64 KiB boundary below 2^63. The offset is aligned, so the alignment check does not
    // apply, but a table of one cluster there ends at exactly 2^63, one more than an int64_t can
    // hold.
    const uint64_t near63 = (1ULL << 63) - 65536;
    // The rows start from images that would open and then break them. Where a row sets further
    // fields, they keep another check from firing before the one under test.
    const HeaderRow rows[] = {
        {"valid v3", {}, none, rw, nullptr, 0},
        {"valid v2", v2(), none, rw, nullptr, 0},
        {"bad magic",
         {},
         [](auto &, auto &i) { i[0] = 'Q'; },
         ro,
         "Image is not in zcow2 format",
         EINVAL},
        {"version 1",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_VERSION, 1); },
         ro,
         "Unsupported zcow2 version 1",
         ENOTSUP},
        {"version 4",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_VERSION, 4); },
         ro,
         "Unsupported zcow2 version 4",
         ENOTSUP},
        {"cluster bits 8", small(9), [](auto &, auto &i) { zcow2_put_be32(i, ZF_CLUSTER_BITS, 8); },
         ro, "Unsupported cluster size: 2^8", EINVAL},
        {"cluster bits 22",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_CLUSTER_BITS, 22); },
         ro,
         "Unsupported cluster size: 2^22",
         EINVAL},
        {"header length 103",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_HEADER_LENGTH, 103); },
         ro,
         "zcow2 header too short",
         EINVAL},
        {"header past the cluster", small(9),
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_HEADER_LENGTH, 513); }, ro,
         "zcow2 header exceeds cluster size", EINVAL},
        {"backing offset past the cluster", small(9),
         [](auto &, auto &i) { zcow2_put_be64(i, ZF_BACKING_OFFSET, 513); }, ro,
         "Invalid backing file offset", EINVAL},
        {"compression 2",
         {},
         [](auto &, auto &i) {
             // The feature bit is set along with the unknown type, so the refusal cannot come from
             // the rule that type and bit must agree.
             i[ZF_COMPRESSION] = 2;
             zcow2_put_be64(i, ZF_INCOMPAT, 1 << 3);
         },
         ro,
         "zcow2: unknown compression type: 2",
         ENOTSUP},
        {"zstd without its bit",
         {},
         [](auto &, auto &i) { i[ZF_COMPRESSION] = 1; },
         ro,
         "zcow2: Compression type incompatible feature bit must be set",
         EINVAL},
        {"zlib with the bit", with_incompat(1 << 3), none, ro,
         "zcow2: Compression type incompatible feature bit must not be set", EINVAL},
        {"zstd with its bit",
         {},
         [](auto &, auto &i) {
             // Type 1 and bit 3 have to agree. Both set opens, as here; the two rows before this
             // one set just one of them and are refused with different messages.
             i[ZF_COMPRESSION] = 1;
             zcow2_put_be64(i, ZF_INCOMPAT, 1 << 3);
         },
         ro,
         nullptr,
         0},
        {"unknown bits without a name table", with_incompat(0x60), none, ro,
         "Unsupported zcow2 feature(s): Unknown incompatible feature: 60", ENOTSUP},
        {"corrupt read-write", with_incompat(2), none, rw,
         "zcow2: Image is corrupt; cannot be opened read/write", EACCES},
        {"corrupt read-only", with_incompat(2), none, ro, nullptr, 0},
        {"corrupt read-write for a check", with_incompat(2), none, rw | BDRV_OPEN_CHECK, nullptr,
         0},
        {"256-byte subclusters",
         [] {
             // An extended L2 entry splits a cluster into 32 subclusters: 8192 / 32 = 256 bytes,
             // which is less than a 512-byte sector.
             Zcow2ImageSpec s;
             s.cluster_bits = 13;
             s.extended_l2 = true;
             return s;
         }(),
         none, ro, "Unsupported subcluster size: 256", EINVAL},
        {"512-byte subclusters",
         [] {
             // 16384 / 32 = 512 bytes, the smallest subcluster that opens.
             Zcow2ImageSpec s;
             s.cluster_bits = 14;
             s.extended_l2 = true;
             return s;
         }(),
         none, ro, nullptr, 0},
        {"refcount order 7",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_REFCOUNT_ORDER, 7); },
         ro,
         "Reference count entry width too large; may not exceed 64 bits",
         EINVAL},
        {"no refcount table",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_REFTABLE_CLUSTERS, 0); },
         ro,
         "Image does not contain a reference count table",
         EINVAL},
        {"no refcount table for a check",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_REFTABLE_CLUSTERS, 0); },
         BDRV_OPEN_CHECK,
         nullptr,
         0},
        {"refcount table of 8 MiB",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_REFTABLE_CLUSTERS, 128); },
         ro,
         nullptr,
         0},
        {"refcount table of 8 MiB and a cluster",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_REFTABLE_CLUSTERS, 129); },
         ro,
         "Reference count table too large",
         EFBIG},
        {"refcount table ending past 2^63",
         {},
         [=](auto &, auto &i) { zcow2_put_be64(i, ZF_REFTABLE_OFFSET, near63); },
         ro,
         "Reference count table offset invalid",
         EINVAL},
        {"refcount table unaligned",
         {},
         [](auto &, auto &i) { zcow2_put_be64(i, ZF_REFTABLE_OFFSET, 65536 + 512); },
         ro,
         "Reference count table offset invalid",
         EINVAL},
        {"snapshot table ending past 2^63",
         {},
         [](auto &, auto &i) {
             // A single entry stays far below the table size limit, and 2^63 is cluster aligned,
             // so what remains wrong is the range: the offset does not fit a signed 64-bit
             // integer.
             zcow2_put_be32(i, ZF_NB_SNAPSHOTS, 1);
             zcow2_put_be64(i, ZF_SNAPSHOTS_OFFSET, 1ULL << 63);
         },
         ro,
         "Snapshot table offset invalid",
         EINVAL},
        {"snapshot table too large",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_NB_SNAPSHOTS, 0x280000 / 40 + 1); },
         ro,
         "Snapshot table too large",
         EFBIG},
        {"L1 table ending past 2^63",
         {},
         [](auto &, auto &i) {
             // 8192 entries of 8 bytes are 65536 bytes. Starting at 2^63 - 65536 the table ends at
             // 2^63, one past the largest signed offset.
             zcow2_put_be32(i, ZF_L1_SIZE, 8192);
             zcow2_put_be64(i, ZF_L1_OFFSET, 0x7fffffffffff0000ULL);
         },
         ro,
         "Active L1 table offset invalid",
         EINVAL},
        {"L1 table ending just below 2^63",
         {},
         [](auto &, auto &i) {
             // One cluster lower, the same table ends at 2^63 - 65536 and passes the range check.
             // The different error shows that the open got as far as reading the table.
             zcow2_put_be32(i, ZF_L1_SIZE, 8192);
             zcow2_put_be64(i, ZF_L1_OFFSET, 0x7fffffffffff0000ULL - 65536);
         },
         ro,
         // Past the header checks; the request path then refuses a read
         // beyond the longest file it serves.
         "Could not read L1 table: Input/output error",
         EIO},
        {"L1 table too large",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_L1_SIZE, 4 * 1024 * 1024 + 1); },
         ro,
         "Active L1 table too large",
         EFBIG},
        {"too big for the L1 index", small(9),
         [](auto &, auto &i) { zcow2_put_be64(i, ZF_SIZE, 1ULL << 62); }, ro, "Image is too big",
         EFBIG},
        {"too big for the block layer",
         {},
         [](auto &, auto &i) {
             // The cluster size grows to 2 MiB after the image was laid out, so the tables move to
             // 2 MiB and 4 MiB to stay cluster aligned; otherwise an offset check could fire
             // first. The L1 size of 1 << 22 entries is the largest accepted: the row for 4 * 1024
             // * 1024 + 1 is refused as too large.
             zcow2_put_be32(i, ZF_CLUSTER_BITS, 21);
             zcow2_put_be64(i, ZF_SIZE, UINT64_MAX);
             zcow2_put_be32(i, ZF_L1_SIZE, 1 << 22);
             zcow2_put_be64(i, ZF_L1_OFFSET, 2 << 20);
             zcow2_put_be64(i, ZF_REFTABLE_OFFSET, 4 << 20);
         },
         ro,
         "Image is too big",
         EFBIG},
        {"L1 table too small",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_L1_SIZE, zcow2_get_be32(i, ZF_L1_SIZE) - 1); },
         ro,
         "L1 table is too small",
         EINVAL},
        {"backing name of 259 bytes", named(259), none, ro, nullptr, 0},
        {"backing name of 260 bytes", named(260), none, ro, "Backing file name too long", EINVAL},
        {"backing name past the cluster", small(9),
         [](auto &, auto &i) {
             // 500 + 13 = 513, one byte past the 512-byte cluster. The offset alone is in range
             // and 13 bytes is a short name, so the sum of both has to be checked.
             zcow2_put_be64(i, ZF_BACKING_OFFSET, 500);
             zcow2_put_be32(i, ZF_BACKING_SIZE, 13);
         },
         ro, "Backing file name too long", EINVAL},
        {"external data file without a name", with_incompat(1 << 2), none, ro,
         "'data-file' is required for this image", EINVAL},
        {"raw external data without a data file",
         [] {
             // Autoclear bit 1 promises raw external data, while incompatible bit 2, which says
             // that there is an external data file, stays clear.
             Zcow2ImageSpec s;
             s.autoclear = 2;
             return s;
         }(),
         none, ro, "data-file-raw requires a data file", EINVAL},
        {"header length 104 ignores byte 104",
         {},
         [](auto &, auto &i) {
             // A header of 104 bytes covers bytes 0 to 103, so the compression byte behind it is
             // not part of the header. Its value 7 would be refused as an unknown type if it were
             // read.
             zcow2_put_be32(i, ZF_HEADER_LENGTH, 104);
             i[ZF_COMPRESSION] = 7;
         },
         ro,
         nullptr,
         0},
        {"dirty image read-only", with_incompat(1), none, ro, nullptr, 0},
        {"dirty image read-write (repaired)", with_incompat(1), none, rw, nullptr, 0},
        {"snapshot entry with too much extra data",
         {},
         [](auto &l, auto &i) {
             // The snapshot table goes into a cluster appended to the image, so it overlaps no
             // other metadata. The resize comes before the stores, which write in place, and fills
             // the cluster with zeros; the extra data size at byte 36 of the entry is then the one
             // value set to be out of bounds.
             uint64_t at = i.size();
             i.resize(at + (size_t(1) << l.cluster_bits));
             zcow2_put_be32(i, ZF_NB_SNAPSHOTS, 1);
             zcow2_put_be64(i, ZF_SNAPSHOTS_OFFSET, at);
             zcow2_put_be32(i, at + 36, 1500);
         },
         ro,
         "Too much extra metadata in snapshot table entry 0",
         EFBIG},
        {"AES without a key secret",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_CRYPT, 1); },
         ro,
         "Parameter 'encrypt.key-secret' is required for cipher",
         EINVAL},
        {"LUKS without its header extension",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_CRYPT, 2); },
         ro,
         "Missing CRYPTO header for crypt method 2",
         EINVAL},
        {"unknown cipher method",
         {},
         [](auto &, auto &i) { zcow2_put_be32(i, ZF_CRYPT, 9); },
         ro,
         "Unsupported encryption method 9",
         EINVAL},
    };
    run_rows(rows);
}

// The image can carry its own names for feature bits, and the open uses them in its message. 0x60
// is bits 5 and 6: bit 5 has a name in the table, and the rest, 0x40, is printed as a number.
TEST_F(Zcow2Header, UnknownIncompatibleBitsAreNamedFromTheImagesTable)
{
    Zcow2ImageSpec spec;
    // An entry is 48 bytes: the kind of feature in byte 0, the bit number in byte 1 and the name
    // in the other 46. The zero fill also terminates the eight characters copied in without a
    // terminator.
    std::vector<uint8_t> table(48, 0);
    table[0] = 0;
    table[1] = 5;
    memcpy(&table[2], "bit five", 8);
    // A name without terminator and an entry whose bit number is past
    // the mask: neither may read beyond the table or shift past 63.
    std::vector<uint8_t> odd(48, 'x');
    odd[0] = 0;
    odd[1] = 200;
    table.insert(table.end(), odd.begin(), odd.end());
    spec.extensions = {{0x6803f857, table}};
    spec.incompatible = 0x60;
    make("img", spec);
    int ret = 0;
    EXPECT_EQ(open_error("img", 0, &ret),
              "Unsupported zcow2 feature(s): bit five, Unknown incompatible feature: 40");
    EXPECT_EQ(ret, -ENOTSUP);
}

// An external data file has to be named by the header or by the options, is allowed only with its
// incompatible bit, and is left unopened for an open without I/O.
TEST_F(Zcow2Header, DataFileRules)
{
    // The file has to exist before the open, which opens the data file as a second child of the
    // node.
    file("data.img") = std::vector<uint8_t>(4096, 0);
    Zcow2ImageSpec spec;
    spec.incompatible = 1 << 2;
    spec.data_file = "data.img";
    make("img", spec);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    ASSERT_NE(s->data_file, nullptr);
    // Without an external file data_file is the same child as file, so a distinct pointer shows
    // that guest data goes elsewhere. The image file then holds metadata only and must not have
    // the data role, as checked below.
    EXPECT_NE(s->data_file, o.bs->file);
    EXPECT_STREQ(s->data_file->bs->drv->format_name, "file");
    EXPECT_FALSE(o.bs->file->role & BDRV_CHILD_DATA);
    bdrv_unref(o.bs);

    // The header's name is missing on disk.
    zcow2_mem().files.erase("data.img");
    // The text is only searched for the file name, so this check does not depend on how the
    // protocol driver words its error.
    std::string err = open_error("img", BDRV_OPEN_READ_WRITE);
    EXPECT_NE(err.find("data.img"), std::string::npos) << err;

    // No external data file, but one given.
    make("img");
    file("other.img") = std::vector<uint8_t>(4096, 0);
    // The data file given here exists and could be opened. The open still has to refuse it,
    // because the rebuilt image lacks the incompatible bit.
    ZDict *extra = zdict_new();
    zdict_put_str(extra, "data-file.driver", "zcow2-mem");
    zdict_put_str(extra, "data-file.filename", "other.img");
    EXPECT_EQ(open_error("img", 0, nullptr, extra),
              "'data-file' can only be set for images with an external data file");

    // Without I/O the data file is not opened at all.
    spec.data_file = "";
    make("img", spec);
    extra = zdict_new();
    zdict_put_str(extra, "data-file.driver", "zcow2-mem");
    // The open succeeds and leaves data_file null, although a data-file option is given. Code that
    // can run on a node opened with BDRV_OPEN_NO_IO must not follow that pointer.
    o = open_image("img", BDRV_OPEN_NO_IO, extra);
    ASSERT_NE(o.bs, nullptr) << o.err;
    EXPECT_EQ(state(o.bs)->data_file, nullptr);
    bdrv_unref(o.bs);
}

// Opens IMG read-write with an unknown autoclear bit, which makes the
// open rewrite the header cluster.
class Zcow2Rewrite : public Zcow2Header
{
  protected:
    // SPEC is taken by value because the trigger bit is added to it; the bits set by the caller
    // stay. The image is parsed after the node is closed, so the result also covers whatever
    // closing wrote.
    static Zcow2ParsedHeader rewrite(Zcow2ImageSpec spec, uint32_t cluster_size = 65536)
    {
        spec.autoclear |= 1 << 5;
        make("img", spec);
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
        EXPECT_NE(o.bs, nullptr) << o.err;
        if (o.bs) {
            bdrv_unref(o.bs);
        }
        return parsed("img", cluster_size);
    }
};

// Clearing the bit changes the image, so a read-only open must leave it alone: the bytes stay
// identical and no write is logged.
TEST_F(Zcow2Rewrite, UnknownAutoclearBitsAreClearedOnlyByAWritableOpen)
{
    Zcow2ImageSpec spec;
    spec.autoclear = 1 << 5;
    make("img", spec);
    std::vector<uint8_t> before = file("img");
    Zcow2Open o = open_image("img", 0);
    ASSERT_NE(o.bs, nullptr) << o.err;
    bdrv_unref(o.bs);
    EXPECT_EQ(file("img"), before);
    EXPECT_TRUE(zcow2_mem().log("write").empty());

    Zcow2ParsedHeader h = rewrite(spec);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.autoclear, 0u);
    // make stores bytes directly and is not logged, so this is the sole write of both opens: the
    // entire header cluster in one request, not a patch of single fields.
    EXPECT_EQ(zcow2_mem().log("write"), std::vector<std::string>{"write img 0+65536"});
}

// A rewrite builds the header cluster anew from what the open remembered. Fields and extensions
// that this code does not understand have to be carried over, or opening the image would destroy
// data of another program.
TEST_F(Zcow2Rewrite, KeepsUnknownFieldsAndReversesUnknownExtensions)
{
    Zcow2ImageSpec spec;
    spec.unknown_header_fields = {1, 2, 3, 4, 5, 6, 7, 8};
    spec.backing_format = "raw";
    spec.backing_file = "base.img";
    spec.extensions = {{0x41, {'A'}}, {0x42, {'B', 'B'}}, {0x43, {}}};
    Zcow2ParsedHeader h = rewrite(spec);
    ASSERT_TRUE(h.ok);
    // 112 known bytes plus the 8 unknown ones. Writing 112 would turn the unknown fields into the
    // start of the extension list.
    EXPECT_EQ(h.header_length, 120u);
    EXPECT_EQ(h.unknown_header_fields, spec.unknown_header_fields);
    std::vector<uint32_t> magics;
    for (const Zcow2TestExt &e : h.extensions) {
        magics.push_back(e.magic);
    }
    // Backing format, feature table, then the unknown ones reversed.
    EXPECT_EQ(magics, (std::vector<uint32_t>{0xe2792aca, 0x6803f857, 0x43, 0x42, 0x41}));
    EXPECT_EQ(h.extensions[0].data, (std::vector<uint8_t>{'r', 'a', 'w'}));
    // 384 bytes are 8 entries of 48 bytes each.
    EXPECT_EQ(h.extensions[1].data.size(), 384u);
    // Index 3 is the extension 0x42. Its length is still 2, so a rewrite does not count alignment
    // padding as data.
    EXPECT_EQ(h.extensions[3].data, (std::vector<uint8_t>{'B', 'B'}));
    EXPECT_EQ(h.backing_file, "base.img");
}

// The table is optional and takes room that small clusters may need for other extensions. Bits 12
// and 13 are the two sides of the limit: 4096-byte clusters go without it, 8192-byte clusters get
// it.
TEST_F(Zcow2Rewrite, FeatureTableOnlyAboveFourKiBClustersOfVersionThree)
{
    const struct {
        uint32_t version, bits;
        bool table;
    } rows[] = {{3, 16, true}, {3, 13, true}, {3, 12, false}, {2, 16, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.version) + "/" + std::to_string(r.bits));
        Zcow2ImageSpec spec;
        spec.version = r.version;
        spec.cluster_bits = r.bits;
        Zcow2ParsedHeader h;
        if (r.version == 2) {
            // A version 2 image has no autoclear bits: a bitmaps extension
            // without them asks for the rewrite.
            spec.extensions = {{0x23852875, std::vector<uint8_t>(24, 0)}};
            make("img", spec);
            // The open warns about the bitmaps on stderr. The text is captured and dropped here;
            // another test checks it.
            testing::internal::CaptureStderr();
            Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
            testing::internal::GetCapturedStderr();
            ASSERT_NE(o.bs, nullptr) << o.err;
            bdrv_unref(o.bs);
            h = parsed("img", 1u << r.bits);
        } else {
            h = rewrite(spec, 1u << r.bits);
        }
        ASSERT_TRUE(h.ok);
        bool has_table = false;
        for (const Zcow2TestExt &e : h.extensions) {
            has_table |= e.magic == 0x6803f857;
        }
        EXPECT_EQ(has_table, r.table);
    }
}

// The new header is built completely before anything is written. When it does not fit, the open
// fails and the old header is still intact on disk.
TEST_F(Zcow2Rewrite, AHeaderThatNoLongerFitsIsNotWrittenAtAll)
{
    // The feature-name table the rewrite adds does not fit behind this
    // unknown extension.
    Zcow2ImageSpec spec;
    spec.cluster_bits = 13;
    spec.autoclear = 1 << 5;
    // Of 8192 bytes, 112 go to the header and 16 to this extension's own header and the end
    // marker, which leaves 100 bytes free. The image is valid as built, but the 384-byte name
    // table cannot be added. Clusters of 8 KiB are needed, since at 4 KiB no table would be
    // written.
    spec.extensions = {{0x99, std::vector<uint8_t>(8192 - 112 - 16 - 100, 0x5a)}};
    make("img", spec);
    int ret = 0;
    EXPECT_EQ(open_error("img", BDRV_OPEN_READ_WRITE, &ret),
              "Could not update zcow2 header: No space left on device");
    EXPECT_EQ(ret, -ENOSPC);
    EXPECT_TRUE(zcow2_mem().log("write").empty());
}

TEST_F(Zcow2Header, ExtensionTable)
{
    // Returns a patch that stores an extension header without any payload. It captures by value
    // because it runs after ext_at has returned.
    auto ext_at = [](uint32_t magic, uint32_t len) {
        return [=](auto &, std::vector<uint8_t> &i) {
            // Replaces the end marker at 112 of a 512-byte cluster.
            zcow2_put_be32(i, 112, magic);
            zcow2_put_be32(i, 116, len);
        };
    };
    // Data starts at 112 + 8 = 120, so 512 - 120 = 392 bytes end exactly at the cluster end and
    // are accepted; 393 are refused.
    Zcow2ImageSpec small;
    small.cluster_bits = 9;
    // Sets the cipher method and the extension separately, so the two can contradict each other.
    auto crypto = [](uint32_t method, std::vector<uint8_t> data) {
        return [=](auto &, std::vector<uint8_t> &i) {
            zcow2_put_be32(i, ZF_CRYPT, method);
            zcow2_put_be32(i, 112, 0x0537be77);
            zcow2_put_be32(i, 116, (uint32_t)data.size());
            std::copy(data.begin(), data.end(), i.begin() + 120);
        };
    };
    // LEN is what the extension header claims, while the payload written always has 24 bytes. That
    // way a wrong length such as 23 can be tested with otherwise valid data.
    auto bitmaps = [](uint32_t len, uint32_t nb, uint32_t reserved, uint64_t dir_size,
                      uint64_t dir_offset) {
        return [=](auto &, std::vector<uint8_t> &i) {
            // This autoclear bit says that the bitmaps are up to date. Without it the open only
            // warns and ignores the extension, and the checks under test would not be reached.
            zcow2_put_be64(i, ZF_AUTOCLEAR, 1);
            zcow2_put_be32(i, 112, 0x23852875);
            zcow2_put_be32(i, 116, len);
            std::vector<uint8_t> d = cat({be32_bytes(nb), be32_bytes(reserved),
                                          be64_bytes(dir_size), be64_bytes(dir_offset)});
            std::copy(d.begin(), d.end(), i.begin() + 120);
        };
    };
    // The longest accepted format name and the first refused one, 15 and 16 bytes.
    Zcow2ImageSpec fmt15, fmt16;
    fmt15.backing_format = std::string(15, 'f');
    fmt16.backing_format = std::string(16, 'f');
    const HeaderRow rows[] = {
        {"to the cluster end", small, ext_at(0x77, 512 - 120), 0, nullptr, 0},
        {"a byte past it", small, ext_at(0x77, 512 - 120 + 1), 0, "Header extension too large",
         EINVAL},
        {"backing format of 15 bytes", fmt15, {}, 0, nullptr, 0},
        {"backing format of 16 bytes",
         fmt16,
         {},
         0,
         "ERROR: ext_backing_format: len=16 too large (>=16)",
         EINVAL},
        {"crypto without LUKS",
         {},
         crypto(0, std::vector<uint8_t>(16, 0)),
         0,
         "CRYPTO header extension only expected with LUKS encryption method",
         EINVAL},
        {"bitmaps of 23 bytes",
         {},
         bitmaps(23, 1, 0, 0, 0),
         0,
         "bitmaps_ext: Invalid extension length: Invalid argument",
         EINVAL},
        {"bitmaps reserved",
         {},
         bitmaps(24, 1, 1, 0, 0),
         0,
         "bitmaps_ext: Reserved field is not zero: Invalid argument",
         EINVAL},
        {"bitmaps too many",
         {},
         bitmaps(24, 65536, 0, 0, 0),
         0,
         "bitmaps_ext: Image has 65536 bitmaps, exceeding the ZUVO supported maximum of 65535",
         EINVAL},
        {"bitmaps zero",
         {},
         bitmaps(24, 0, 0, 0, 0),
         0,
         "found bitmaps extension with zero bitmaps",
         EINVAL},
        {"bitmaps directory unaligned",
         {},
         bitmaps(24, 1, 0, 0, 512),
         0,
         "bitmaps_ext: invalid bitmap directory offset",
         EINVAL},
        {"bitmaps directory too large",
         {},
         bitmaps(24, 1, 0, 67107841, 65536),
         0,
         "bitmaps_ext: bitmap directory size (67107841) exceeds the maximum supported size "
         "(67107840)",
         EINVAL},
        {"bitmaps directory at its largest",
         {},
         bitmaps(24, 1, 0, 67107840, 65536),
         0,
         // More than the file holds: never read on trust.
         "Broken bitmap directory",
         EINVAL},
        {"bitmaps read-write",
         {},
         bitmaps(24, 1, 0, 1024, 65536),
         BDRV_OPEN_READ_WRITE,
         // A directory of zeros: an entry without table, type or name.
         "Bitmap '' doesn't satisfy the constraints",
         EINVAL},
    };
    run_rows(rows);
}

// The crypto extension of a LUKS image, parsed on its own: an open of such
// an image stops earlier, at its encryption options, in this build.
TEST_F(Zcow2Header, CryptoExtensionChecks)
{
    make("img");
    Zcow2Open o = open_image("img", 0);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    // Makes the parser see a LUKS image; with method 0 it would refuse the extension before
    // looking at its size or offset.
    s->crypt_method_header = 2;
    // The payload is two 64-bit values, offset then length, so 15 and 17 bytes miss the size by
    // one on either side. The last row is well formed and fails later, when the encryption layer
    // asks for the secret.
    const struct {
        std::vector<uint8_t> data;
        const char *msg;
    } rows[] = {
        {std::vector<uint8_t>(15, 0), "CRYPTO header extension size 15, but expected size 16"},
        {std::vector<uint8_t>(17, 0), "CRYPTO header extension size 17, but expected size 16"},
        {cat({be64_bytes(1000), be64_bytes(4096)}),
         "Encryption header offset '1000' is not a multiple of cluster size '65536'"},
        {cat({be64_bytes(65536), be64_bytes(4096)}),
         "Parameter 'encrypt.key-secret' is required for cipher"},
    };
    // The LUKS options without a secret: the layer asks for one.
    s->crypto_opts = g_new0(ZCryptoBlockOpenOptions, 1);
    s->crypto_opts->format = ZCRYPTO_BLOCK_FORMAT_LUKS;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.msg);
        // A reference to the stored image: the node's next read sees these changes. They stay
        // within the existing bytes, so the file keeps its size.
        std::vector<uint8_t> &img = file("img");
        // Clears the extension of the previous row, so a shorter payload is not followed by
        // leftovers that would parse as another extension.
        std::fill(img.begin() + 112, img.begin() + 200, 0);
        zcow2_put_be32(img, 112, 0x0537be77);
        zcow2_put_be32(img, 116, (uint32_t)r.data.size());
        std::copy(r.data.begin(), r.data.end(), img.begin() + 120);
        Error *err = nullptr;
        int ret = 0;
        // Parsing does I/O and has to run in a coroutine. 112 is the start of the extension list,
        // directly behind the header, and 65536 is its end, the cluster size.
        run_co([&] { ret = zcow2_read_extensions(o.bs, 112, 65536, nullptr, 0, nullptr, &err); });
        EXPECT_NE(ret, 0);
        EXPECT_EQ(take_error(err), r.msg);
    }
    // The options were allocated by this test. Clearing the pointer after the free keeps the close
    // from using or freeing them again.
    zapi_free_ZCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = nullptr;
    s->crypt_method_header = 0;
    s->crypto_header = {};
    bdrv_unref(o.bs);
}

// The same extension with the autoclear bit set fails a writable open in ExtensionTable, because
// its directory holds no valid entry. Without the bit the directory is not trusted, so the open
// succeeds with a warning.
TEST_F(Zcow2Header, BitmapsWrittenWithoutTheirBitWarnAndAreDroppedByAWritableOpen)
{
    const struct {
        uint32_t version;
        const char *warning;
    } rows[] = {
        {2, "This zcow2 v2 image contains bitmaps, but they may have been modified by a program "
            "without persistent bitmap support; so now they must all be considered inconsistent"},
        {3, "a program lacking bitmap support modified this file, so all bitmaps are now "
            "considered inconsistent"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.version);
        Zcow2ImageSpec spec;
        spec.version = r.version;
        spec.extensions = {
            {0x23852875, cat({be32_bytes(1), be32_bytes(0), be64_bytes(1024), be64_bytes(65536)})}};
        // The image is rebuilt for each mode because the writable open removes the extension from
        // it.
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            make("img", spec);
            testing::internal::CaptureStderr();
            Zcow2Open o = open_image("img", flags);
            std::string out = testing::internal::GetCapturedStderr();
            ASSERT_NE(o.bs, nullptr) << o.err;
            bdrv_unref(o.bs);
            EXPECT_NE(out.find(r.warning), std::string::npos) << out;
            EXPECT_NE(out.find("Some clusters may be leaked, run 'zuvo-img check -r' on the "
                               "image file to fix."),
                      std::string::npos);
            Zcow2ParsedHeader h = parsed("img");
            ASSERT_TRUE(h.ok);
            bool has_bitmaps = false;
            for (const Zcow2TestExt &e : h.extensions) {
                has_bitmaps |= e.magic == 0x23852875;
            }
            // The read-only open must not touch the file, so the extension is still there; the
            // writable open rewrites the header without it.
            EXPECT_EQ(has_bitmaps, flags == 0);
        }
    }
}

// The function takes an entry count, an entry size and a limit in bytes. 2^20 entries of 8 bytes
// are exactly 8 MiB and pass; one entry more gives -EFBIG.
TEST_F(Zcow2Header, ValidateTableComparesEntriesBeforeMultiplying)
{
    make("img");
    Zcow2Open o = open_image("img", 0);
    ASSERT_NE(o.bs, nullptr) << o.err;
    Error *err = nullptr;
    EXPECT_EQ(zcow2_validate_table(o.bs, 65536, 1 << 20, 8, 8 << 20, "T", &err), 0);
    EXPECT_EQ(zcow2_validate_table(o.bs, 65536, (1 << 20) + 1, 8, 8 << 20, "T", &err), -EFBIG);
    EXPECT_EQ(take_error(err), "T too large");
    // A product that wraps to a small number must not pass.
    EXPECT_EQ(zcow2_validate_table(o.bs, 65536, 1ULL << 61, 8, 8 << 20, "T", &err), -EFBIG);
    EXPECT_EQ(take_error(err), "T too large");
    // 8191 * 8 = 65528 bytes end 8 bytes below 2^63 and pass. One more entry ends at 2^63 itself
    // and is refused for its offset, not its size.
    EXPECT_EQ(zcow2_validate_table(o.bs, 0x7fffffffffff0000ULL, 8191, 8, 8 << 20, "T", &err), 0);
    EXPECT_EQ(zcow2_validate_table(o.bs, 0x7fffffffffff0000ULL, 8192, 8, 8 << 20, "T", &err),
              -EINVAL);
    EXPECT_EQ(take_error(err), "T offset invalid");
    bdrv_unref(o.bs);
}

// These checks need no image or node, hence no fixture. 65536 + 512 lies within the range and is a
// multiple of 512, but not a power of two.
TEST(Zcow2Validate, ClusterSizesAndCompressionTypes)
{
    Error *err = nullptr;
    const struct {
        size_t size;
        bool extl2;
        const char *msg;
    } rows[] = {
        {512, false, nullptr},
        {2 << 20, false, nullptr},
        {256, false, "Cluster size must be a power of two between 512 and 2048k"},
        {4 << 20, false, "Cluster size must be a power of two between 512 and 2048k"},
        {65536 + 512, false, "Cluster size must be a power of two between 512 and 2048k"},
        {8192, true,
         "Extended L2 entries are only supported with cluster sizes of at least 16384 "
         "bytes"},
        {16384, true, nullptr},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(validate_cluster_size(r.size, r.extl2, &err), r.msg == nullptr) << r.size;
        std::string msg = err ? error_get_pretty(err) : "";
        // The error is freed and reset in each round, since the next call needs an empty err to
        // report into.
        error_free(err);
        err = nullptr;
        EXPECT_EQ(msg, r.msg ? r.msg : "") << r.size;
    }
}

// The encryption layer passes offsets relative to the header area, so the callbacks must add the
// area's start and refuse anything beyond its length. The area here is 4096 bytes: 4080 + 16 ends
// on its last byte, 4081 + 16 is one too many.
TEST_F(Zcow2Header, LuksHeaderCallbacksStayInsideTheArea)
{
    make("img");
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    // The area is placed by hand on an image without encryption, as only the callbacks are under
    // test.
    s->crypto_header.offset = 65536;
    s->crypto_header.length = 4096;
    uint8_t buf[16] = {};
    Error *err = nullptr;
    // The last two rows wrap: SIZE_MAX + 16 becomes 15, and 16 + (SIZE_MAX - 8) becomes 7. Both
    // sums look small, so a comparison of the sum alone would let them through.
    const struct {
        size_t offset, len;
        bool ok;
    } rows[] = {
        {0, 16, true},    {4080, 16, true},      {4081, 16, false},         {4096, 0, true},
        {4097, 0, false}, {SIZE_MAX, 16, false}, {16, SIZE_MAX - 8, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.len));
        size_t len = std::min<size_t>(r.len, sizeof(buf));
        // A refused row passes its full length with a buffer of just 16 bytes, so the range has to
        // be checked before the buffer is touched.
        if (!r.ok) {
            len = r.len;
        }
        // The read comes first, so the write that follows in an accepted row puts back the bytes
        // just read.
        EXPECT_EQ(zcow2_crypto_hdr_read_func(nullptr, r.offset, buf, len, o.bs, &err),
                  r.ok ? 0 : -1);
        EXPECT_EQ(take_error(err), r.ok ? "" : "Request for data outside of extension header");
        EXPECT_EQ(zcow2_crypto_hdr_write_func(nullptr, r.offset, buf, len, o.bs, &err),
                  r.ok ? 0 : -1);
        EXPECT_EQ(take_error(err), r.ok ? "" : "Request for data outside of extension header");
    }
    zcow2_mem().ops.clear();
    ASSERT_EQ(zcow2_crypto_hdr_write_func(nullptr, 8, buf, 16, o.bs, &err), 0);
    // Offset 8 in an area at 65536 is 65544 in the file.
    EXPECT_EQ(zcow2_mem().log("write"), std::vector<std::string>{"write img 65544+16"});
    // Makes the next write fail once with EIO. The callback returns -1 and not the errno, whose
    // text appears only in the message.
    zcow2_mem().failures = {{"write", "", 1, EIO}};
    EXPECT_EQ(zcow2_crypto_hdr_write_func(nullptr, 8, buf, 16, o.bs, &err), -1);
    EXPECT_EQ(take_error(err), "Could not write encryption header: Input/output error");
    zcow2_mem().failures = {{"read", "", 1, EIO}};
    EXPECT_EQ(zcow2_crypto_hdr_read_func(nullptr, 8, buf, 16, o.bs, &err), -1);
    EXPECT_EQ(take_error(err), "Could not read encryption header: Input/output error");
    // A new header area is a zeroed cluster of its own, counted once.
    s->crypto_header = {};
    zcow2_mem().ops.clear();
    // The length stays at the requested 4096 bytes, but the allocation and the zeroing cover a
    // full cluster of 65536, so no old content remains behind the header.
    EXPECT_EQ(zcow2_crypto_hdr_init_func(nullptr, 4096, o.bs, &err), 0) << take_error(err);
    uint64_t area = s->crypto_header.offset;
    EXPECT_EQ(s->crypto_header.length, 4096u);
    EXPECT_EQ(area % 65536, 0u);
    EXPECT_GE(area, file("img").size() - 65536);
    EXPECT_EQ(zcow2_mem().log("zero"),
              std::vector<std::string>{"zero img " + std::to_string(area) + "+65536"});
    uint64_t count = 0;
    // Refcounts are kept per cluster, and area >> 16 is the cluster index for 64 KiB clusters.
    run_co([&] { zcow2_get_refcount(o.bs, (int64_t)(area >> 16), &count); });
    EXPECT_EQ(count, 1u);
    zcow2_mem().failures = {{"zero", "", 1, ENOSPC}};
    EXPECT_EQ(zcow2_crypto_hdr_init_func(nullptr, 4096, o.bs, &err), -1);
    EXPECT_EQ(take_error(err), "Could not zero fill encryption header: No space left on device");
    // Drops any failure still pending so that it cannot hit the I/O of the close.
    zcow2_mem().failures.clear();
    bdrv_unref(o.bs);
}

// Zero writes work at subcluster granularity with extended L2 entries, 65536 / 32 = 2048, while a
// discard still needs whole clusters. A version 2 image offers no flags for zero writes.
TEST_F(Zcow2Header, LimitsAndSupportedFlags)
{
    const struct {
        uint32_t version, bits;
        bool extl2;
        uint32_t zero_align, discard_align;
        unsigned zero_flags;
    } rows[] = {
        {3, 16, false, 65536, 65536, BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK},
        {3, 16, true, 2048, 65536, BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK},
        {2, 12, false, 4096, 4096, 0},
    };
    for (const auto &r : rows) {
        Zcow2ImageSpec spec;
        spec.version = r.version;
        spec.cluster_bits = r.bits;
        spec.extended_l2 = r.extl2;
        make("img", spec);
        Zcow2Open o = open_image("img", 0);
        ASSERT_NE(o.bs, nullptr) << o.err;
        EXPECT_EQ(o.bs->bl.pwrite_zeroes_alignment, r.zero_align);
        EXPECT_EQ(o.bs->bl.pdiscard_alignment, r.discard_align);
        EXPECT_EQ(o.bs->supported_zero_flags, r.zero_flags);
        EXPECT_EQ(o.bs->supported_truncate_flags, (unsigned)BDRV_REQ_ZERO_WRITE);
        EXPECT_EQ(o.bs->total_sectors, (int64_t)(spec.size / 512));
        bdrv_unref(o.bs);
    }
}

// After a fatal report the driver pointer is null, so tests that end in that state close with
// close_detached. Where the driver stayed attached, a plain bdrv_unref is enough.
class Zcow2Corruption : public Zcow2Header
{
  protected:
    // The detached driver left the state to the node; put it back so that
    // close frees what the open allocated.
    static void close_detached(BlockDriverState *bs)
    {
        bs->drv = &bdrv_zcow2;
        bdrv_unref(bs);
    }
};

// One report of each severity gets through: the first non-fatal one mutes later non-fatal ones but
// not a fatal one, and after the fatal one nothing is reported. Four calls thus give two events
// and two lines on stderr.
TEST_F(Zcow2Corruption, NonFatalThenFatalGivesTwoEventsAndTheBitOnDisk)
{
    make("img");
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    testing::internal::CaptureStderr();
    // An offset or size of -1 means unknown and is left out of the event, as the nullopt checks
    // below show.
    zcow2_signal_corruption(o.bs, false, 4096, -1, "first %d", 1);
    zcow2_signal_corruption(o.bs, false, -1, -1, "suppressed");
    EXPECT_NE(o.bs->drv, nullptr);
    zcow2_signal_corruption(o.bs, true, -1, 512, "second");
    EXPECT_EQ(o.bs->drv, nullptr);
    zcow2_signal_corruption(o.bs, true, -1, -1, "third");
    std::string out = testing::internal::GetCapturedStderr();

    ASSERT_EQ(zcow2_events().size(), 2u);
    const Zcow2Event &a = zcow2_events()[0], &b = zcow2_events()[1];
    EXPECT_EQ(a.msg, "first 1");
    EXPECT_FALSE(a.fatal);
    EXPECT_EQ(a.offset, 4096);
    EXPECT_EQ(a.size, std::nullopt);
    EXPECT_EQ(a.node_name, std::string(o.bs->node_name));
    EXPECT_EQ(b.msg, "second");
    EXPECT_TRUE(b.fatal);
    EXPECT_EQ(b.offset, std::nullopt);
    EXPECT_EQ(b.size, 512);
    EXPECT_EQ(out, "zcow2: Image is corrupt: first 1; further non-fatal corruption events will be "
                   "suppressed\n"
                   "zcow2: Marking image as corrupt: second; further corruption events will be "
                   "suppressed\n");
    // Incompatible bit 1, value 2, marks the image corrupt. It is the bit that makes a later
    // read/write open fail with EACCES in the header table.
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT) & 2, 2u);

    // The node serves nothing any more.
    EXPECT_FALSE(bdrv_is_inserted(o.bs));
    close_detached(o.bs);
}

// Marking the image corrupt would need a write. On a read-only node the report is sent as
// non-fatal instead, the driver stays attached and the file is unchanged; as a non-fatal report it
// also mutes the second one.
TEST_F(Zcow2Corruption, AReadOnlyNodeDowngradesAFatalReport)
{
    make("img");
    std::vector<uint8_t> before = file("img");
    Zcow2Open o = open_image("img", 0);
    ASSERT_NE(o.bs, nullptr) << o.err;
    testing::internal::CaptureStderr();
    zcow2_signal_corruption(o.bs, true, 0, 0, "on a read-only node");
    zcow2_signal_corruption(o.bs, true, 0, 0, "again");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(zcow2_events().size(), 1u);
    EXPECT_FALSE(zcow2_events()[0].fatal);
    EXPECT_NE(o.bs->drv, nullptr);
    EXPECT_EQ(file("img"), before);
    bdrv_unref(o.bs);
}

// Detaching protects the image within this process and must not depend on the disk. The bit is
// missing from the file, yet the node stops using the damaged metadata.
TEST_F(Zcow2Corruption, AFailedHeaderWriteStillDetachesTheDriver)
{
    make("img");
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    zcow2_mem().failures = {{"write", "", 1, EIO}};
    testing::internal::CaptureStderr();
    zcow2_signal_corruption(o.bs, true, -1, -1, "x");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.bs->drv, nullptr);
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT) & 2, 0u);
    close_detached(o.bs);
}

// The bit is set in memory only after the write and its flush have succeeded. Otherwise refcounts
// could be left stale while a crash leaves an image that looks clean.
TEST_F(Zcow2Header, DirtyBitIsWrittenBeforeItIsSetAndCleanRewritesTheHeader)
{
    make("img");
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    zcow2_mem().ops.clear();
    zcow2_mem().failures = {{"flush", "", 1, EIO}};
    int ret = 0;
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    EXPECT_EQ(ret, -EIO);
    EXPECT_FALSE(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    // The failure is used up, so the retry succeeds. It has to write the 8 bytes again, because
    // after the failed flush nothing says that they reached the disk.
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY);
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 72+8", "flush img",
                                                           "write img 72+8", "flush img"}));
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT), 1u);
    zcow2_mem().ops.clear();
    // With the bit already set in memory, marking dirty again costs no I/O.
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    EXPECT_TRUE(zcow2_mem().log().empty());

    run_co([&] { ret = zcow2_mark_clean(o.bs); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT), 0u);
    bdrv_unref(o.bs);
}

TEST_F(Zcow2Header, InactivationFlushesThenMarksClean)
{
    Zcow2ImageSpec spec;
    make("img", spec);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    int ret = 0;
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    ASSERT_EQ(ret, 0);
    zcow2_mem().ops.clear();
    BDRVZcow2State *s = state(o.bs);
    void *t = nullptr;
    // An L2 table past the image's metadata.
    auto dirty_both = [&] {
        // The table has to be held from get to put for its pointer to be valid, so it is marked
        // dirty in between. The offsets 0x20000 and 0x40000 appear in the log as 131072 and
        // 262144.
        run_co([&] { ret = zcow2_cache_get(o.bs, s->refcount_block_cache, 0x20000, &t); });
        zcow2_cache_entry_mark_dirty(s->refcount_block_cache, t);
        zcow2_cache_put(s->refcount_block_cache, &t);
        run_co([&] { ret = zcow2_cache_get(o.bs, s->l2_table_cache, 0x40000, &t); });
        zcow2_cache_entry_mark_dirty(s->l2_table_cache, t);
        zcow2_cache_put(s->l2_table_cache, &t);
    };
    // Nothing was written since the dirty mark's flush: the file holds
    // everything already, so only the clean header goes out.
    EXPECT_EQ(zcow2_inactivate(o.bs), 0);
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 0+65536"}));
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT), 0u);

    // Each failed flush is printed; the image then stays dirty.
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    dirty_both();
    zcow2_mem().ops.clear();
    // Two different errnos tell the flushes apart: the first hits the L2 table cache, the second
    // the refcount block cache.
    zcow2_mem().failures = {{"flush", "", 1, EIO}, {"flush", "", 1, ENOSPC}};
    testing::internal::CaptureStderr();
    int r = zcow2_inactivate(o.bs);
    std::string out = testing::internal::GetCapturedStderr();
    // The second flush is still tried after the first has failed, and the later error is the one
    // returned.
    EXPECT_EQ(r, -ENOSPC);
    EXPECT_NE(out.find("Failed to flush the L2 table cache: Input/output error"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed to flush the refcount block cache: No space left on device"),
              std::string::npos)
        << out;
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 262144+65536", "flush img",
                                                           "write img 131072+65536", "flush img"}));
    // The clean header must not be written after a failed flush: the dirty bit is what makes the
    // next writable open repair the refcounts.
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT), 1u);

    // Dirty tables go out in cache order, L2 tables before refcount
    // blocks, each cache flushed before the clean header is written.
    dirty_both();
    zcow2_mem().ops.clear();
    EXPECT_EQ(zcow2_inactivate(o.bs), 0);
    EXPECT_EQ(zcow2_mem().log(), (std::vector<std::string>{"write img 262144+65536", "flush img",
                                                           "write img 131072+65536", "flush img",
                                                           "write img 0+65536"}));
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_INCOMPAT), 0u);
    bdrv_unref(o.bs);
}

// Another process may change the image while the node is inactive, so activation drops the cached
// metadata and opens the image again from the file.
TEST_F(Zcow2Header, InvalidationReopensOrDetaches)
{
    make("img");
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    Error *err = nullptr;
    auto inactivate = [&] {
        // The node is inactivated with all requests drained, so none is in flight while its
        // metadata is flushed and given up.
        bdrv_drain_all_begin();
        int ret = bdrv_inactivate(o.bs, &err);
        bdrv_drain_all_end();
        return ret;
    };
    ASSERT_EQ(inactivate(), 0) << take_error(err);
    ASSERT_EQ(bdrv_activate(o.bs, &err), 0) << take_error(err);
    EXPECT_EQ(o.bs->drv, &bdrv_zcow2);
    // The image has no external data file, so data_file must again be the file child itself, not a
    // pointer kept from before the reopen.
    EXPECT_EQ(state(o.bs)->data_file, o.bs->file);
    EXPECT_NE(state(o.bs)->l1_table, nullptr);

    ASSERT_EQ(inactivate(), 0) << take_error(err);
    // Damages the magic while the node is inactive. The activation can notice this only if it
    // reads the header from the file again.
    file("img")[0] = 'Q';
    EXPECT_LT(bdrv_activate(o.bs, &err), 0);
    EXPECT_EQ(take_error(err), "Could not reopen zcow2 layer: Image is not in zcow2 format");
    // After a failed reopen there is no valid state to work with, so the driver is detached and
    // the node serves no requests.
    EXPECT_EQ(o.bs->drv, nullptr);
    bdrv_unref(o.bs);
}

} // namespace
