// Crafted Parallels images: images of both variants (made by the driver
// and by the independent writer, some with a format extension holding
// dirty bitmaps) get seeded, structure-aware mutations of their header
// fields and table entries (past the file, duplicated, into the header,
// near the bounds) and of the extension's feature records, bitmap fields
// and L1 entries (mostly with the checksum made right again); each is opened read-only and read-write (a
// writable open may repair), read, checked, repaired, checked again,
// written a little and closed. An open either succeeds or fails with a
// message; a request returns 0 or a negative errno; a repaired image
// checks clean; under the sanitizers nothing may report, abort or hang.
// PARALLELS_MUTATION_SEED and PARALLELS_MUTATION_COUNT run a longer
// campaign; PARALLELS_MUTATION_SAVE names a directory that keeps every
// case whose check failed.
#include "parallels-test.h"

#include "image-mutation.h"

#include "block/dirty-bitmap.h"

#include <random>

namespace
{

struct Field {
    size_t offset;
    int width;
};

// Every header field the driver reads.
constexpr Field header_fields[] = {{16, 4}, {28, 4}, {32, 4}, {36, 8},
                                   {44, 4}, {48, 4}, {52, 4}, {56, 8}};

uint64_t get32(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
    }
    return v;
}

void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n && at + i < b.size(); i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

// Fields of the extension cluster relative to its start: the first
// feature record, the first bitmap's fields and its first L1 entries, and
// a second record after a one-entry bitmap.
constexpr Field extension_fields[] = {{24, 8}, {32, 8}, {40, 4}, {48, 8}, {64, 8},
                                      {72, 4}, {76, 4}, {80, 8}, {88, 8}, {96, 8},
                                      {104, 8}, {112, 8}, {120, 4}};

// Makes the extension's digest right again after a mutation inside it.
void fix_digest(std::vector<uint8_t> &b, size_t ext, size_t cluster)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(sum, b.data() + ext + 24, cluster - 24);
    gsize len = 16;
    g_checksum_get_digest(sum, b.data() + ext + 8, &len);
    g_checksum_free(sum);
}

class ParallelsMutation : public ParallelsTest
{
  protected:
    std::vector<uint8_t> base_image(std::mt19937_64 &rng)
    {
        std::string img = tmp("base.hdd");
        uint32_t cluster = 4096u << (rng() % 5);
        uint64_t size = (uint64_t)(1 + rng() % 16) * cluster - (rng() % 2) * 512;
        if (rng() % 2) {
            std::vector<uint8_t> raw(size);
            for (int i = 0; i < 4; i++) {
                size_t at = (size_t)(rng() % size);
                std::vector<uint8_t> d =
                    random_bytes(std::min<size_t>(512, size - at), (unsigned)rng());
                std::copy(d.begin(), d.end(), raw.begin() + at);
            }
            bool old = rng() % 2;
            std::string bitmaps;
            if (!old && rng() % 2) {
                bitmaps = " bitmap=6e4ba2a8-8f0e-4a0b-9b2d-0c1ab2f84d11:512:0-3,9-12"
                          " bitmap=0b0c54e4-1d7e-4b57-8a8f-3bb1c2a9e6f0:65536:0-1";
            }
            write_image(raw, img,
                        std::string(old ? "old " : "") + "cluster=" + std::to_string(cluster) +
                            (rng() % 2 ? " shuffle=3" : "") + bitmaps);
            return read_bytes(img);
        }
        EXPECT_EQ(create(img, {{"size", std::to_string(ROUND_UP(size, 512))},
                               {"cluster-size", std::to_string(cluster)}}),
                  "");
        BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE, {{"prealloc-size", "0"}});
        if (!blk) {
            return {};
        }
        int writes = (int)(rng() % 5);
        for (int i = 0; i < writes; i++) {
            int64_t at = (int64_t)(rng() % (size / 512)) * 512;
            int64_t n = std::min<int64_t>(4096, (int64_t)ROUND_UP(size, 512) - at);
            std::vector<uint8_t> d = random_bytes((size_t)n, (unsigned)rng());
            blk_pwrite(blk, at, n, d.data(), 0);
        }
        if (rng() % 2) {
            BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(
                blk_bs(blk), 512, "9d1e2f30-4a5b-4c6d-8e7f-a0b1c2d3e4f5", &error_abort);
            bdrv_dirty_bitmap_set_persistence(b, true);
            bdrv_set_dirty_bitmap(b, 0, (int64_t)std::min<uint64_t>(size, 4096));
        }
        blk_unref(blk);
        return read_bytes(img);
    }

    static void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        uint32_t entries = (uint32_t)get32(b, 32, 4);
        uint32_t tracks = (uint32_t)get32(b, 28, 4);
        bool old = b.size() >= 16 && !memcmp(b.data(), "WithoutFreeSpace", 16);
        uint64_t mult = old ? 1 : std::max<uint32_t>(tracks, 1);
        uint64_t file_units = b.size() / 512 / mult;
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            uint64_t ext = get32(b, 56, 8) * 512;
            bool has_ext = !old && ext && ext + mult * 512 <= b.size() && mult * 512 >= 128;
            if (has_ext && rng() % 3 == 0) {
                const Field &f = extension_fields[rng() % std::size(extension_fields)];
                put(b, ext + f.offset,
                    mutation_value(rng, get32(b, ext + f.offset, f.width), f.width, 1), f.width);
                if (rng() % 4) {
                    fix_digest(b, ext, mult * 512);
                }
                continue;
            }
            switch (rng() % 6) {
            case 0:
            case 1: {
                const Field &f = header_fields[rng() % std::size(header_fields)];
                put(b, f.offset, mutation_value(rng, get32(b, f.offset, f.width), f.width, 512),
                    f.width);
                break;
            }
            case 2:
            case 3:
            case 4: // a table entry: a neighbour's value, past the file, into the header, noise
                if (entries && 64 + 4ULL * entries <= b.size()) {
                    size_t at = 64 + 4 * (rng() % entries);
                    uint32_t v;
                    switch (rng() % 5) {
                    case 0:
                        v = (uint32_t)get32(b, 64 + 4 * (rng() % entries), 4);
                        break;
                    case 1:
                        v = (uint32_t)(file_units + rng() % 4);
                        break;
                    case 2:
                        v = (uint32_t)(rng() % 2);
                        break;
                    case 3:
                        v = rng() % 2 ? 0xFFFFFFFF : (uint32_t)(rng() % (file_units + 1));
                        break;
                    default:
                        v = (uint32_t)mutation_value(rng, get32(b, at, 4), 4, 1);
                        break;
                    }
                    put(b, at, v, 4);
                }
                break;
            default:
                if (!b.empty()) {
                    b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
                }
                break;
            }
        }
        if (rng() % 8 == 0) {
            b.resize(rng() % (b.size() + 1));
        }
    }

    std::string exercise(const std::string &path, int flags)
    {
        std::string why;
        testing::internal::CaptureStderr();
        BlockBackend *blk = open_prl(path, &why, flags, {{"prealloc-size", "64K"}});
        testing::internal::GetCapturedStderr();
        if (!blk) {
            return why.empty() ? "open failed without a message" : "";
        }
        int64_t len = blk_getlength(blk);
        std::string bad;
        if (len < 0) {
            bad = "no length";
        }
        std::vector<uint8_t> buf(1 << 20);
        for (int64_t at = 0; len > 0 && at < std::min<int64_t>(len, 8 << 20); at += 1 << 20) {
            int64_t n = std::min<int64_t>(1 << 20, len - at);
            if (blk_pread(blk, at, n, buf.data(), 0) > 0) {
                bad = "read returned a positive value";
            }
            int64_t pnum = 0, map = 0;
            BlockDriverState *file = nullptr;
            if (bdrv_block_status(blk_bs(blk), at, n, &pnum, &map, &file) >= 0 && pnum <= 0) {
                bad = "block status made no progress";
            }
        }
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        int cr = bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0);
        if (cr > 0) {
            bad = "check returned a positive value";
        }
        if (flags & BDRV_OPEN_READ_WRITE) {
            BdrvCheckResult fixed = {};
            cr = bdrv_check(blk_bs(blk), &fixed, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
            if (cr == 0 && fixed.check_errors == 0) {
                BdrvCheckResult again = {};
                if (bdrv_check(blk_bs(blk), &again, (BdrvCheckMode)0) == 0 &&
                    again.corruptions + again.leaks) {
                    bad = "a repaired image does not check clean: " +
                          std::to_string(again.corruptions) + " corruptions, " +
                          std::to_string(again.leaks) + " leaks";
                }
            }
        }
        testing::internal::GetCapturedStderr();
        if (len > 0 && (flags & BDRV_OPEN_READ_WRITE)) {
            int64_t at = (int64_t)(std::min<uint64_t>((uint64_t)len - 512, 3 << 20) & ~511ULL);
            std::vector<uint8_t> d(512, 0xAB);
            int r = blk_pwrite(blk, at, 512, d.data(), 0);
            if (r > 0) {
                bad = "write returned a positive value";
            }
            if (r == 0 && blk_pread(blk, at, 512, buf.data(), 0) == 0 &&
                memcmp(buf.data(), d.data(), 512)) {
                bad = "a written sector of a repaired image reads back different";
            }
        }
        blk_unref(blk);
        return bad;
    }
};

TEST_F(ParallelsMutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("PARALLELS_MUTATION_SEED", 189);
    const uint64_t count = mutation_env_or("PARALLELS_MUTATION_COUNT", 2000);
    const char *save = getenv("PARALLELS_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    for (int i = 0; i < 8; i++) {
        bases.push_back(base_image(rng));
        ASSERT_FALSE(bases.back().empty());
    }
    // Some bases carry an extension for the extension's mutations.
    ASSERT_TRUE(std::any_of(bases.begin(), bases.end(),
                            [](const std::vector<uint8_t> &b) { return get32(b, 56, 8) != 0; }));
    mutation_campaign(seed, count, save, "parallels", "hdd", rng, bases, tmp("case.hdd"),
                      BDRV_OPEN_READ_WRITE, mutate, zcow2_test_write,
                      [&](const std::string &path, int flags, const std::vector<uint8_t> &) {
                          return exercise(path, flags);
                      });
}

} // namespace
