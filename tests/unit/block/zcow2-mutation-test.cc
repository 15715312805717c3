// Crafted zcow2 images: valid images of many shapes from the builder get
// structure-aware mutations of their header cluster, and each is opened
// read-only and read-write and closed.  Every open either succeeds or
// fails with a negative errno and a message; under the sanitizers none
// may report, abort or hang.  ZCOW2_MUTATION_SEED and ZCOW2_MUTATION_COUNT
// run a longer campaign; ZCOW2_MUTATION_SAVE names a directory that gets
// each failing case as an image file.
#include "zcow2-test.h"
#include "block/block-create.h"
#include "block/block-io.h"
#include "block/dirty-bitmap.h"
#include "block/zdict.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"

#include <fstream>
#include <random>

namespace
{

// A run of bytes in an image that put_field and get_field treat as one big-endian number. Neither
// checks bounds, so offset + width must lie within the image; widths of 1 to 8 bytes fit the
// uint64_t they carry.
struct Field {
    size_t offset;
    int width; // bytes
};

// Every field of the header, from the format's table.
constexpr Field header_fields[] = {
    {ZF_VERSION, 4},           {ZF_BACKING_OFFSET, 8}, {ZF_BACKING_SIZE, 4},
    {ZF_CLUSTER_BITS, 4},      {ZF_SIZE, 8},           {ZF_CRYPT, 4},
    {ZF_L1_SIZE, 4},           {ZF_L1_OFFSET, 8},      {ZF_REFTABLE_OFFSET, 8},
    {ZF_REFTABLE_CLUSTERS, 4}, {ZF_NB_SNAPSHOTS, 4},   {ZF_SNAPSHOTS_OFFSET, 8},
    {ZF_INCOMPAT, 8},          {ZF_COMPAT, 8},         {ZF_AUTOCLEAR, 8},
    {ZF_REFCOUNT_ORDER, 4},    {ZF_HEADER_LENGTH, 4},  {ZF_COMPRESSION, 1},
};

// An unset or empty variable gives the default. Base 0 lets strtoull take decimal, hex with 0x and
// octal with a leading 0, so "0x10" is 16 and "010" is 8.
uint64_t env_or(const char *name, uint64_t def)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : def;
}

// Draws a spec for the builder. The draws come from rng in a fixed order, and some happen only
// when an earlier choice allows them, so adding, removing or reordering one changes what the later
// cases of the same seed look like.
Zcow2ImageSpec random_spec(std::mt19937_64 &rng)
{
    Zcow2ImageSpec spec;
    spec.version = rng() % 4 ? 3 : 2;
    // Large clusters make large files: one case in eight has them.
    spec.cluster_bits = rng() % 8 ? 9 + rng() % 8 : 17 + rng() % 5;
    // Version 2 has no choice of refcount width and gets order 4, that is 16 bits. Version 3 gets
    // order 0 to 6, or 1 to 64 bits.
    spec.refcount_order = spec.version == 2 ? 4 : rng() % 7;
    spec.extended_l2 = spec.version == 3 && spec.cluster_bits >= 14 && rng() % 3 == 0;
    spec.size = (1 + rng() % 64) << (20 + rng() % 4);
    uint64_t cs = 1ULL << spec.cluster_bits;
    if (rng() % 2) {
        // The limit keeps the name short beside the header and its extensions: clusters of 512
        // bytes allow 1 to 128 characters, larger ones 1 to 200.
        spec.backing_file = std::string(1 + rng() % std::min<uint64_t>(cs / 4, 200), 'b');
        spec.backing_format = rng() % 2 ? "raw" : "";
    }
    if (spec.version == 3 && rng() % 4 == 0) {
        spec.incompatible |= 1 << 2;
        spec.data_file = "data.img";
    }
    if (spec.version == 3 && cs > 4096 && rng() % 2) {
        spec.feature_table = true;
    }
    if (spec.version == 3 && cs >= 1024 && rng() % 3 == 0) {
        spec.unknown_header_fields.assign(8 * (rng() % 4), 0xa5);
    }
    if (cs >= 2048 && rng() % 2) {
        spec.extensions.push_back({0x1234, std::vector<uint8_t>(rng() % 40, 0x11)});
    }
    return spec;
}

// Picks a replacement for a field that now holds old. The result is a full 64-bit number, and
// put_field keeps the low bytes that fit: UINT64_MAX stays all ones at any width, while 1 << 63
// becomes 0 in a 4-byte field.
uint64_t interesting(std::mt19937_64 &rng, uint64_t old, const Zcow2Layout &l)
{
    switch (rng() % 9) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return UINT64_MAX;
    case 3:
        return 1ULL << 63;
    case 4:
        return old + 1 + rng() % 511; // unaligned
    case 5:
        return l.file_size + l.cluster_size * (rng() % 4); // past the end
    case 6:
        return l.cluster_size * (rng() % 4); // pointing at the header or tables
    case 7:
        return old ^ (1ULL << (rng() % 64));
    default:
        return rng();
    }
}

void put_field(std::vector<uint8_t> &img, const Field &f, uint64_t v)
{
    for (int i = 0; i < f.width; i++) {
        // Highest byte first: with width 4 the shifts are 24, 16, 8 and 0, so 0x12345678 is stored
        // as 12 34 56 78. Bits above the width are dropped.
        img[f.offset + i] = (uint8_t)(v >> (8 * (f.width - 1 - i)));
    }
}

uint64_t get_field(const std::vector<uint8_t> &img, const Field &f)
{
    uint64_t v = 0;
    for (int i = 0; i < f.width; i++) {
        v = (v << 8) | img[f.offset + i];
    }
    return v;
}

// The extension frames of a built image: offsets of their type words.
std::vector<size_t> extension_frames(const std::vector<uint8_t> &img, uint32_t cluster_size)
{
    // mutate calls this between its own changes, so version, header length and backing offset may
    // already hold nonsense. The offsets returned still lie in the first cluster, with room for
    // the 8 bytes of a frame head.
    std::vector<size_t> frames;
    uint32_t version = zcow2_get_be32(img, ZF_VERSION);
    size_t pos = version >= 3 ? zcow2_get_be32(img, ZF_HEADER_LENGTH) : 72;
    uint64_t backing = zcow2_get_be64(img, ZF_BACKING_OFFSET);
    // The backing file name follows the extensions, so a nonzero offset of it ends their area. The
    // cap at the cluster size matters once a mutation has put that offset farther out.
    uint64_t end = std::min<uint64_t>(backing ? backing : cluster_size, cluster_size);
    while (pos + 8 <= end) {
        // Stored before the type is looked at, so the closing frame of type 0 can be mutated as
        // well. A new type there makes this walk go on into the bytes that follow.
        frames.push_back(pos);
        uint32_t type = zcow2_get_be32(img, pos);
        uint32_t len = zcow2_get_be32(img, pos + 4);
        if (!type) {
            break;
        }
        pos += 8 + ((len + 7) & ~7u);
    }
    return frames;
}

// Makes one to three changes in place and never alters the size of the image. Two draws in four
// replace a header field, one an extension word, and one flips a bit. Later changes work on the
// result of earlier ones, while l still describes the image as it was built.
void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &img, const Zcow2Layout &l)
{
    int n = 1 + rng() % 3;
    for (int k = 0; k < n; k++) {
        switch (rng() % 4) {
        case 0:
        case 1: {
            const Field &f = header_fields[rng() % std::size(header_fields)];
            put_field(img, f, interesting(rng, get_field(img, f), l));
            break;
        }
        case 2: {
            std::vector<size_t> frames = extension_frames(img, (uint32_t)l.cluster_size);
            if (frames.empty()) {
                break;
            }
            size_t at = frames[rng() % frames.size()];
            Field f = rng() % 2 ? Field{at, 4} : Field{at + 4, 4};
            // One draw in three aims at the end of the cluster: as a length, the value makes the
            // payload stop one byte short of it, right at it or one byte beyond. With 512-byte
            // clusters and a frame at 104 that is 399, 400 or 401.
            uint64_t v = rng() % 3 ? interesting(rng, get_field(img, f), l)
                                   : l.cluster_size - at - 8 + (rng() % 3) - 1;
            put_field(img, f, v);
            break;
        }
        default:
            img[rng() % std::min<uint64_t>(l.cluster_size, 1024)] ^= (uint8_t)(1u << (rng() % 8));
            break;
        }
    }
}

class Zcow2Mutation : public Zcow2Test
{
};

// A failure names its seed and case number. The generator runs on from case to case, so replaying
// case i means running cases 0 to i with that seed.
TEST_F(Zcow2Mutation, CraftedHeadersFailCleanly)
{
    const uint64_t seed = env_or("ZCOW2_MUTATION_SEED", 20261228);
    const uint64_t count = env_or("ZCOW2_MUTATION_COUNT", 2000);
    const char *save = getenv("ZCOW2_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    // Counts opens, not cases, so one case can add two. With the default 2000 cases there can be
    // 4000, and the check at the end wants more than 200.
    uint64_t opened = 0;
    // The warnings of valid but odd images are noise here, unless asked for.
    const bool quiet = !getenv("ZCOW2_MUTATION_VERBOSE");
    if (quiet) {
        testing::internal::CaptureStderr();
    }
    for (uint64_t i = 0; i < count; i++) {
        zcow2_mem().reset();
        Zcow2Layout layout;
        Zcow2ImageSpec spec = random_spec(rng);
        std::vector<uint8_t> img = zcow2_build_image(spec, &layout);
        mutate(rng, img, layout);
        file("img") = img;
        if (!spec.data_file.empty()) {
            file("data.img") = std::vector<uint8_t>(4096, 0);
        }
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            // Stored again before each open, because the open before it or its close may have
            // written to the file.
            file("img") = img;
            Zcow2Open o = open_image("img", flags);
            bool bad = false;
            // A node means success. Without one, both a negative errno and a message are needed,
            // and lacking either marks the case bad.
            if (o.bs) {
                opened++;
                bdrv_unref(o.bs);
            } else if (o.ret >= 0 || o.err.empty()) {
                bad = true;
            }
            EXPECT_FALSE(bad) << "case " << i << " of seed " << seed << " flags " << flags
                              << ": ret " << o.ret << " '" << o.err << "'";
            if (bad && save) {
                std::ofstream(std::string(save) + "/zcow2-case-" + std::to_string(seed) + "-" +
                                  std::to_string(i) + ".img",
                              std::ios::binary)
                    .write(reinterpret_cast<const char *>(img.data()), img.size());
            }
        }
    }
    if (quiet) {
        testing::internal::GetCapturedStderr();
    }
    // The campaign must reach past the header checks, not only fail them.
    EXPECT_GT(opened, count / 10);
}

// Refcount tables and blocks of any content: opened read-write, the image
// then allocates, frees and reads counts.  Each call may fail; none may
// report under the sanitizers, abort or hang.
TEST_F(Zcow2Mutation, CraftedRefcountStructuresFailCleanly)
{
    const uint64_t seed = env_or("ZCOW2_MUTATION_SEED", 20261229);
    const uint64_t count = env_or("ZCOW2_MUTATION_COUNT", 300);
    std::mt19937_64 rng(seed);
    // Successful allocations of the first two operations below, up to six per image. The default
    // 300 images have to yield more than 75 in all.
    uint64_t allocated = 0;
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < count; i++) {
        zcow2_mem().reset();
        Zcow2Layout l;
        Zcow2ImageSpec spec;
        spec.cluster_bits = 9 + rng() % 8;
        spec.refcount_order = rng() % 7;
        std::vector<uint8_t> img = zcow2_build_image(spec, &l);
        // A few table entries, then some bytes of the block.
        for (int k = 0, n = (int)(rng() % 3); k < n; k++) {
            // Any 8-byte slot in one cluster of the table, for example one of 64 with 512-byte
            // clusters. The value written is derived from the offset of the real block, so near
            // misses of it occur.
            uint64_t e = rng() % (l.cluster_size / 8);
            zcow2_put_be64(img, l.refcount_table_offset + 8 * e,
                           interesting(rng, l.refcount_block_offset, l));
        }
        for (int k = 0, n = (int)(rng() % 8); k < n; k++) {
            img[l.refcount_block_offset + rng() % l.cluster_size] = (uint8_t)rng();
        }
        if (rng() % 4 == 0) {
            // Every count in the block now has the highest value its width can hold, so no cluster
            // it covers looks free and none can be counted up.
            memset(img.data() + l.refcount_block_offset, 0xff, l.cluster_size);
        }
        file("img") = img;
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
        if (!o.bs) {
            EXPECT_LT(o.ret, 0) << "case " << i;
            continue;
        }
        BlockDriverState *bs = o.bs;
        run_co([&] {
            // A stopped node takes no more requests.
            for (int k = 0; k < 6 && bs->drv; k++) {
                uint64_t cs = l.cluster_size;
                switch (rng() % 5) {
                case 0: {
                    int64_t off = zcow2_alloc_clusters(bs, cs * (1 + rng() % 3));
                    if (off > 0) {
                        allocated++;
                        // Gives back just the first cluster, so an allocation of two or three
                        // leaves clusters in use for the operations that follow.
                        zcow2_free_clusters(bs, off, (int64_t)cs, ZCOW2_DISCARD_NEVER);
                    }
                    break;
                }
                case 1:
                    allocated += zcow2_alloc_bytes(bs, 1 + (int)(rng() % cs)) > 0;
                    break;
                case 2:
                    // The mask rounds down to a cluster start: with 512-byte clusters 1300 becomes
                    // 1024.
                    zcow2_alloc_clusters_at(bs, interesting(rng, l.file_size, l) & ~(cs - 1),
                                            1 + rng() % 3);
                    break;
                case 3:
                    zcow2_free_clusters(bs, (int64_t)(rng() % (l.file_size * 2)),
                                        (int64_t)(rng() % (3 * cs)), ZCOW2_DISCARD_ALWAYS);
                    break;
                default: {
                    uint64_t r;
                    // The random shift spreads the offsets over all magnitudes instead of nearly
                    // always huge ones. With a shift of 0 the cast can give a negative offset.
                    zcow2_get_refcount(bs, (int64_t)(rng() >> (rng() % 64)), &r);
                    break;
                }
                }
            }
            if (bs->drv) {
                zcow2_flush_caches(bs);
            }
        });
        // A fatal corruption report detached the driver: close it all the
        // same so that its state is freed.
        if (!bs->drv) {
            bs->drv = &bdrv_zcow2;
        }
        bdrv_unref(bs);
    }
    testing::internal::GetCapturedStderr();
    // The campaign must get past the open to the allocator.
    EXPECT_GT(allocated, count / 4);
}

// The unmutated counterpart of the header test: it shows that the shapes themselves open, so a
// refusal there comes from the mutation. It covers 13 shapes of version 2 and 147 of version 3,
// each opened twice.
TEST_F(Zcow2Mutation, EveryBuilderShapeOpensBothWays)
{
    for (uint32_t version : {2u, 3u}) {
        for (uint32_t bits = 9; bits <= 21; bits++) {
            for (uint32_t order = 0; order <= 6; order++) {
                if (version == 2 && order != 4) {
                    continue;
                }
                for (bool extl2 : {false, true}) {
                    if (extl2 && (version == 2 || bits < 14)) {
                        continue;
                    }
                    SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(bits) + "/" +
                                 std::to_string(order) + (extl2 ? "/extl2" : ""));
                    Zcow2ImageSpec spec;
                    spec.version = version;
                    spec.cluster_bits = bits;
                    spec.refcount_order = order;
                    spec.extended_l2 = extl2;
                    spec.backing_file = "base.img";
                    file("img") = zcow2_build_image(spec);
                    for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
                        Zcow2Open o = open_image("img", flags);
                        ASSERT_NE(o.bs, nullptr) << o.err;
                        BDRVZcow2State *s = state(o.bs);
                        EXPECT_EQ(s->cluster_size, 1 << bits);
                        EXPECT_EQ(s->refcount_bits, 1 << order);
                        // The accessors of the width read what the builder wrote.
                        ASSERT_NE(s->refcount_table, nullptr);
                        uint64_t block_at = s->refcount_table[0];
                        const uint8_t *block = file("img").data() + block_at;
                        uint64_t clusters = file("img").size() >> bits;
                        // The three extra indexes check that the counts stop at the end of the
                        // file: with 4 clusters, 0 to 3 read 1 and 4 to 6 read 0. For widths below
                        // a byte this also shows that neighbours in one byte are told apart.
                        for (uint64_t c = 0; c < clusters + 3; c++) {
                            EXPECT_EQ(s->get_refcount(block, c), c < clusters ? 1u : 0u) << c;
                        }
                        EXPECT_STREQ(o.bs->backing_file, "base.img");
                        bdrv_unref(o.bs);
                    }
                }
            }
        }
    }
}

} // namespace

namespace
{

// Takes the error over: copies the text, frees the error and clears the caller's pointer so that
// it can be used again. No error gives an empty text.
std::string error_text(Error *&err)
{
    std::string text = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return text;
}

// Images the driver created itself, by the flat option list and by the
// structured record, mutated like the builder's.
std::vector<uint8_t> created_image(const std::string &options, bool structured)
{
    zcow2_mem().reset();
    Error *err = nullptr;
    if (structured) {
        zcow2_mem().files["target"];
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "zcow2-mem");
        zdict_put_str(opts, "filename", "target");
        zdict_put_str(opts, "node-name", "target");
        BlockDriverState *node = bdrv_open(nullptr, nullptr, opts, BDRV_OPEN_READ_WRITE, &err);
        EXPECT_NE(node, nullptr);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "zcow2");
        zdict_put_str(d, "file", "target");
        gchar **pairs = g_strsplit(options.c_str(), ",", -1);
        for (gchar **p = pairs; *p; p++) {
            gchar **kv = g_strsplit(*p, "=", 2);
            zdict_put_str(d, kv[0], kv[1]);
            g_strfreev(kv);
        }
        g_strfreev(pairs);
        BlockdevCreateOptions *co = nullptr;
        // The values were stored as strings, so this visitor has to turn "4194304" or "on" into
        // the typed fields of the record.
        Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
        EXPECT_TRUE(visit_type_BlockdevCreateOptions(v, nullptr, &co, &error_abort));
        visit_free(v);
        zobject_unref(d);
        EXPECT_EQ(zcow2_run_in_coroutine([&] { return zcow2_co_create(co, &err); }), 0)
            << options << ": " << error_text(err);
        zapi_free_BlockdevCreateOptions(co);
        // The node goes before the file is copied, so anything written at its close is in the
        // result.
        bdrv_unref(node);
        return zcow2_mem().files["target"];
    }
    ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
    EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
    EXPECT_EQ(bdrv_create(&bdrv_zcow2, "target", opts, &err), 0)
        << options << ": " << error_text(err);
    zuvo_opts_del(opts);
    return zcow2_mem().files["target"];
}

} // namespace

TEST_F(Zcow2Mutation, CreatedImagesFailCleanly)
{
    struct Case {
        const char *options;
        bool structured;
    } cases[] = {
        {"size=4M", false},
        {"size=4M,compat=0.10", false},
        {"size=4M,cluster_size=4k,refcount_bits=8,compression_type=zstd", false},
        {"size=4M,extended_l2=on,cluster_size=64k,preallocation=metadata", false},
        {"size=4194304,cluster-size=512,refcount-bits=1", true},
        {"size=4194304,version=v2", true},
        {"size=4194304,extended-l2=on,backing-file=base.img,backing-fmt=raw", true},
    };
    const uint64_t seed = env_or("ZCOW2_MUTATION_SEED", 20261230);
    // The total is shared among the seven option sets: 2000 / 7 gives 285 mutations of each,
    // opened twice.
    const uint64_t count = env_or("ZCOW2_MUTATION_COUNT", 2000) / std::size(cases);
    std::mt19937_64 rng(seed);
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        std::vector<uint8_t> created = created_image(c.options, c.structured);
        ASSERT_FALSE(created.empty()) << c.options;
        file("img") = created;
        Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
        ASSERT_NE(o.bs, nullptr) << c.options << ": " << o.err;
        bdrv_unref(o.bs);

        Zcow2Layout layout;
        // mutate and interesting read cluster_size and file_size and no other member, so the rest
        // of the layout is not filled in. If either starts to use another one, it has to be set
        // here and in the bitmap test.
        layout.cluster_size = 1ULL << zcow2_get_be32(created, ZF_CLUSTER_BITS);
        layout.file_size = created.size();
        for (uint64_t i = 0; i < count; i++) {
            std::vector<uint8_t> img = created;
            mutate(rng, img, layout);
            for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
                file("img") = img;
                o = open_image("img", flags);
                if (o.bs) {
                    bdrv_unref(o.bs);
                } else {
                    EXPECT_TRUE(o.ret < 0 && !o.err.empty())
                        << c.options << " case " << i << ": ret " << o.ret;
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

namespace
{

// The bitmap structures of an image the driver wrote: where the
// extension's fields, each directory entry's fixed part and name, and each
// table entry are.
struct BitmapFields {
    std::vector<Field> fields;
    std::vector<size_t> table_entries;
};

// Runs on images whose bitmap data may already be mutated, so the directory and table offsets are
// checked against the file size before they are followed.
BitmapFields bitmap_fields(const std::vector<uint8_t> &img)
{
    BitmapFields out;
    const uint64_t cs = 1ULL << zcow2_get_be32(img, ZF_CLUSTER_BITS);
    size_t p = zcow2_get_be32(img, ZF_HEADER_LENGTH);
    uint64_t dir_off = 0, dir_size = 0;
    while (p + 8 <= cs) {
        uint32_t magic = zcow2_get_be32(img, p), len = zcow2_get_be32(img, p + 4);
        if (magic == 0) {
            break;
        }
        if (magic == 0x23852875) {
            out.fields.insert(out.fields.end(),
                              {{p + 4, 4}, {p + 8, 4}, {p + 12, 4}, {p + 16, 8}, {p + 24, 8}});
            dir_size = zcow2_get_be64(img, p + 16);
            dir_off = zcow2_get_be64(img, p + 24);
        }
        p += 8 + ((len + 7) & ~7u);
    }
    // Subtracting instead of adding avoids a wrap with huge values. For a file of 1000 bytes and a
    // directory at 900, a size of 200 exceeds the 100 left, and the result holds the fields of the
    // extension alone.
    if (dir_off > img.size() || dir_size > img.size() - dir_off) {
        return out;
    }
    for (uint64_t e = dir_off; e + 24 <= dir_off + dir_size;) {
        // Seven fields make up the 24 fixed bytes, and the eighth is the first byte behind them.
        // The table offset at 0, the table size at 8 and the name length at 18 are read again
        // below to find the next parts.
        out.fields.insert(out.fields.end(), {{e, 8},
                                             {e + 8, 4},
                                             {e + 12, 4},
                                             {e + 16, 1},
                                             {e + 17, 1},
                                             {e + 18, 2},
                                             {e + 20, 4},
                                             {e + 24, 1}});
        uint64_t toff = zcow2_get_be64(img, e);
        uint32_t tsize = zcow2_get_be32(img, e + 8);
        // The table size counts entries and may be huge after a mutation; the walk stops at the
        // last whole 8-byte entry in the file. toff is compared first so that the subtraction
        // cannot wrap.
        for (uint64_t i = 0; i < tsize && toff < img.size() && 8 * i + 8 <= img.size() - toff;
             i++) {
            out.table_entries.push_back(toff + 8 * i);
        }
        uint16_t nsize = (uint16_t)(img[e + 18] << 8 | img[e + 19]);
        // Entries are padded to 8 bytes: a name of 6 makes 30 bytes, and the next entry starts 32
        // further on.
        e += (24 + nsize + 7) & ~7u;
    }
    return out;
}

} // namespace

// Images with persistent bitmaps that the driver stored, with their
// extension, directory entries and table entries mutated: open read-only,
// open read-write with a store at close (a new bitmap added, one removed),
// and the check with both repairs fail cleanly or succeed.
TEST_F(Zcow2Mutation, CraftedBitmapsFailCleanly)
{
    const uint64_t seed = env_or("ZCOW2_MUTATION_SEED", 20261231);
    const uint64_t count = env_or("ZCOW2_MUTATION_COUNT", 2000) / 4;
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    for (uint32_t cluster_bits : {9u, 12u, 16u}) {
        Zcow2ImageSpec spec;
        spec.cluster_bits = cluster_bits;
        spec.size = 16ULL << 20;
        file("img") = zcow2_build_image(spec);
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        const char *names[] = {"a", "second", "granular"};
        // At one bit per 512 bytes the 16 MiB disk needs 4096 bytes of bitmap, which is eight
        // clusters of the smallest size used here, so the third bitmap has several table entries
        // there.
        uint32_t grans[] = {65536, 1u << 20, 512};
        for (int i = 0; i < 3; i++) {
            BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(o.bs, grans[i], names[i], &error_abort);
            bdrv_dirty_bitmap_set_persistence(b, true);
            bdrv_set_dirty_bitmap(b, (int64_t)i << 20, 3 << 20);
        }
        // The driver stores persistent bitmaps when the node is closed, so the base image is
        // copied only after this.
        bdrv_unref(o.bs);
        bases.push_back(file("img"));
    }
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < count; i++) {
        std::vector<uint8_t> img = bases[rng() % bases.size()];
        Zcow2Layout l;
        l.cluster_size = 1ULL << zcow2_get_be32(img, ZF_CLUSTER_BITS);
        l.file_size = img.size();
        // One or two changes. The structures are located again each time, because the first change
        // may have moved the directory or a table.
        for (int n = 1 + (int)(rng() % 2); n > 0; n--) {
            BitmapFields bf = bitmap_fields(img);
            // One draw in three goes to a table entry if there is one. Otherwise a field is
            // changed, and an image with neither stays as it is.
            if (!bf.table_entries.empty() && rng() % 3 == 0) {
                Field f{bf.table_entries[rng() % bf.table_entries.size()], 8};
                put_field(img, f, interesting(rng, get_field(img, f), l));
            } else if (!bf.fields.empty()) {
                const Field &f = bf.fields[rng() % bf.fields.size()];
                put_field(img, f, interesting(rng, get_field(img, f), l));
            }
        }
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            file("img") = img;
            Zcow2Open o = open_image("img", flags);
            if (!o.bs) {
                EXPECT_TRUE(o.ret < 0 && !o.err.empty()) << "case " << i << ": ret " << o.ret;
                continue;
            }
            if (flags) {
                BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(o.bs, 65536, "new", nullptr);
                if (b) {
                    bdrv_dirty_bitmap_set_persistence(b, true);
                    bdrv_set_dirty_bitmap(b, 0, 1 << 20);
                }
                Error *err = nullptr;
                int r = bdrv_remove_persistent_dirty_bitmap(o.bs, "second", &err);
                EXPECT_EQ(r < 0, err != nullptr) << "case " << i;
                error_free(err);
            }
            bdrv_unref(o.bs);
        }
        file("img") = img;
        // The check starts from the mutated bytes again, not from what the read-write open stored.
        // Its findings in res are not compared; it just has to return.
        Zcow2Open c = open_image("img", BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        if (c.bs) {
            BdrvCheckResult res = {};
            run_co([&] {
                bdrv_co_check(c.bs, &res, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
            });
            if (!c.bs->drv) {
                c.bs->drv = &bdrv_zcow2;
            }
            bdrv_unref(c.bs);
        }
    }
    testing::internal::GetCapturedStderr();
}
