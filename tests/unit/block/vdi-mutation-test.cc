// Crafted VDI images: images of several shapes (dynamic and static, made
// and written by the driver) get seeded, structure-aware mutations of
// their header fields and block-map entries (duplicates, out-of-range
// indexes, the two free markers); each is opened read-only and read-write,
// read, checked, written a little and closed. An open either succeeds or
// fails with a message; a request returns 0 or a negative errno; under the
// sanitizers nothing may report, abort or hang. VDI_MUTATION_SEED and
// VDI_MUTATION_COUNT run a longer campaign; VDI_MUTATION_SAVE names a
// directory that keeps every case whose check failed.
#include "vdi-test.h"

#include "image-mutation.h"

namespace
{

struct Field {
    size_t offset;
    int width;
};

// Every header field the driver reads.
constexpr Field header_fields[] = {{64, 4},  {68, 4},  {72, 4},  {76, 4},  {80, 4},
                                   {340, 4}, {344, 4}, {360, 4}, {368, 8}, {376, 4},
                                   {384, 4}, {388, 4}, {424, 4}, {452, 4}};

class VdiMutation : public VdiTest
{
  protected:
    std::vector<uint8_t> base_image(std::mt19937_64 &rng)
    {
        std::string img = tmp("base.vdi");
        uint64_t size = (1 + rng() % 3) * (1 << 20) - (rng() % 2) * 512;
        Options opts = {{"size", std::to_string(size)}};
        if (rng() % 3 == 0) {
            opts.push_back({"preallocation", "metadata"});
        }
        EXPECT_EQ(create(img, opts), "");
        BlockBackend *blk = open_vdi(img);
        if (!blk) {
            return {};
        }
        int writes = (int)(rng() % 5);
        for (int i = 0; i < writes; i++) {
            int64_t at = (int64_t)(rng() % (size / 512)) * 512;
            int64_t n = std::min<int64_t>(4096, (int64_t)size - at);
            std::vector<uint8_t> d = random_bytes((size_t)n, (unsigned)rng());
            blk_pwrite(blk, at, n, d.data(), 0);
        }
        blk_unref(blk);
        return read_bytes(img);
    }

    static void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        uint32_t bmap = (uint32_t)get_le(b, 340, 4);
        uint32_t blocks = (uint32_t)get_le(b, 384, 4);
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            switch (rng() % 5) {
            case 0:
            case 1: {
                const Field &f = header_fields[rng() % std::size(header_fields)];
                put_le(b, f.offset,
                       mutation_value(rng, get_le(b, f.offset, f.width), f.width, 512), f.width);
                break;
            }
            case 2:
            case 3: // a block-map entry: a neighbour's value, a marker or noise
                if (blocks && (uint64_t)bmap + 4ULL * blocks <= b.size()) {
                    size_t at = bmap + 4 * (rng() % blocks);
                    uint32_t v;
                    switch (rng() % 4) {
                    case 0:
                        v = (uint32_t)get_le(b, bmap + 4 * (rng() % blocks), 4);
                        break;
                    case 1:
                        v = rng() % 2 ? 0xFFFFFFFE : 0xFFFFFFFF;
                        break;
                    case 2:
                        v = blocks + (uint32_t)(rng() % 4);
                        break;
                    default:
                        v = (uint32_t)mutation_value(rng, get_le(b, at, 4), 4, 1);
                        break;
                    }
                    put_le(b, at, v, 4);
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

    // Whether the header, the map and the data area of image B are apart:
    // only then does a written sector have to read back.
    static bool layout_apart(const std::vector<uint8_t> &b)
    {
        if (b.size() < 512) {
            return false;
        }
        uint64_t bmap = get_le(b, 340, 4);
        uint64_t data = get_le(b, 344, 4);
        uint64_t blocks = get_le(b, 384, 4);
        return bmap >= 512 && data >= bmap + ROUND_UP(blocks * 4, 512);
    }

    std::string exercise(const std::string &path, int flags, bool apart)
    {
        std::string why;
        BlockBackend *blk = open_vdi(path, &why, flags);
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
        testing::internal::GetCapturedStderr();
        if (cr > 0) {
            bad = "check returned a positive value";
        }
        if (len > 0 && (flags & BDRV_OPEN_READ_WRITE)) {
            int64_t at = (int64_t)(std::min<uint64_t>((uint64_t)len - 512, 3 << 20) & ~511ULL);
            std::vector<uint8_t> d(512, 0xAB);
            int r = blk_pwrite(blk, at, 512, d.data(), 0);
            if (r > 0) {
                bad = "write returned a positive value";
            }
            if (r == 0 && blk_pread(blk, at, 512, buf.data(), 0) == 0 &&
                memcmp(buf.data(), d.data(), 512) && res.corruptions == 0 && apart) {
                bad = "a written sector of a consistent image reads back different";
            }
        }
        blk_unref(blk);
        return bad;
    }
};

TEST_F(VdiMutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("VDI_MUTATION_SEED", 189);
    const uint64_t count = mutation_env_or("VDI_MUTATION_COUNT", 2000);
    const char *save = getenv("VDI_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    for (int i = 0; i < 8; i++) {
        bases.push_back(base_image(rng));
        ASSERT_FALSE(bases.back().empty());
    }
    mutation_campaign(seed, count, save, "vdi", "vdi", rng, bases, tmp("case.vdi"),
                      BDRV_OPEN_READ_WRITE, mutate, zcow2_test_write,
                      [&](const std::string &path, int flags, const std::vector<uint8_t> &b) {
                          return exercise(path, flags, layout_apart(b));
                      });
}

} // namespace
