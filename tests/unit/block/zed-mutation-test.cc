// Crafted ZED images: images made and written by the driver (with and
// without zero clusters, several cluster and table sizes) get seeded,
// structure-aware mutations of their header fields and L1/L2 entries
// (offsets into the header, onto each other, past the file), table sizes
// at the bounds and backing-name offsets and lengths past the file; each
// is opened read-only and read-write (a writable open of an image marked
// for checking repairs it), read, written a little and closed. An open
// either succeeds or fails with a message; a request returns 0 or a
// negative errno; under the sanitizers nothing may report, abort or hang.
// ZED_MUTATION_SEED and ZED_MUTATION_COUNT run a longer campaign;
// ZED_MUTATION_SAVE names a directory that keeps every failing case.
#include "zed-test.h"

#include "image-mutation.h"

namespace
{

struct Field {
    size_t offset;
    int width;
};

constexpr Field header_fields[] = {{4, 4},  {8, 4},  {12, 4}, {16, 8}, {24, 8},
                                   {32, 8}, {40, 8}, {48, 8}, {56, 4}, {60, 4}};

uint64_t get_le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = v << 8 | b[at + i];
    }
    return v;
}
void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

class ZedMutation : public ZedTest
{
  protected:
    std::vector<uint8_t> base_image(std::mt19937_64 &rng)
    {
        std::string img = tmp("base.zed");
        uint64_t size = (1 + rng() % 8) << 19;
        Options opts = {{"size", std::to_string(size)},
                        {"cluster-size", rng() % 2 ? "4096" : "8192"},
                        {"table-size", std::to_string(1 << (rng() % 3))}};
        if (rng() % 3 == 0) {
            opts.push_back({"backing-file", "under.raw"});
            opts.push_back({"backing-fmt", "raw"});
        }
        EXPECT_EQ(create(img, opts), "");
        BlockBackend *blk =
            open_zed(on_file(img), nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING);
        if (!blk) {
            return {};
        }
        int writes = 1 + (int)(rng() % 6);
        for (int i = 0; i < writes; i++) {
            int64_t at = (int64_t)(rng() % (size / 8192)) * 8192;
            std::vector<uint8_t> d = random_bytes(8192, (unsigned)rng());
            if (rng() % 3 == 0) {
                blk_pwrite_zeroes(blk, at, 8192, (BdrvRequestFlags)0);
            } else {
                blk_pwrite(blk, at, 8192, d.data(), 0);
            }
        }
        blk_unref(blk);
        return zcow2_test_read(img);
    }

    static void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        uint64_t cs = get_le(b, 4, 4);
        uint64_t l1 = get_le(b, 40, 8);
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            switch (rng() % 5) {
            case 0:
            case 1: {
                const Field &f = header_fields[rng() % std::size(header_fields)];
                put_le(b, f.offset, mutation_value(rng, get_le(b, f.offset, f.width), f.width, cs),
                       f.width);
                break;
            }
            case 2: // an L1 entry
                if (l1 + 64 <= b.size()) {
                    size_t at = l1 + 8 * (rng() % 8);
                    put_le(b, at, mutation_value(rng, get_le(b, at, 8), 8, cs), 8);
                }
                break;
            case 3: { // an entry of some table after the L1 table: another
                      // entry's value, 0, 1 or a shifted offset
                size_t first = l1 + cs;
                if (first + 8 <= b.size() && first > l1) {
                    size_t at = first + 8 * (rng() % ((b.size() - first) / 8));
                    size_t other = first + 8 * (rng() % ((b.size() - first) / 8));
                    uint64_t v = rng() % 3 == 0 ? get_le(b, other, 8)
                                                : mutation_value(rng, get_le(b, at, 8), 8, cs);
                    put_le(b, at, v, 8);
                }
                break;
            }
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
        BlockBackend *blk = open_zed(on_file(path), &why, flags | BDRV_OPEN_NO_BACKING);
        if (!blk) {
            return why.empty() ? "open failed without a message" : "";
        }
        int64_t len = blk_getlength(blk);
        std::string bad;
        std::vector<uint8_t> buf(65536);
        for (int64_t at = 0; len > 0 && at < std::min<int64_t>(len, 4 << 20); at += 65536) {
            int64_t n = std::min<int64_t>(65536, len - at);
            if (blk_pread(blk, at, n, buf.data(), 0) > 0) {
                bad = "read returned a positive value";
            }
        }
        BdrvCheckResult res = {};
        if (bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0) > 0) {
            bad = "check returned a positive value";
        }
        if (len > 0 && (flags & BDRV_OPEN_READ_WRITE)) {
            int64_t at = std::min<int64_t>(len - 512, 4096) & ~511LL;
            std::vector<uint8_t> d(512, 0xAB);
            if (blk_pwrite(blk, at, 512, d.data(), 0) > 0) {
                bad = "write returned a positive value";
            }
            if (blk_pwrite_zeroes(blk, 0, std::min<int64_t>(len, 8192) & ~511LL,
                                  (BdrvRequestFlags)0) > 0) {
                bad = "zero write returned a positive value";
            }
        }
        blk_unref(blk);
        return bad;
    }
};

TEST_F(ZedMutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("ZED_MUTATION_SEED", 189);
    const uint64_t count = mutation_env_or("ZED_MUTATION_COUNT", 2000);
    const char *save = getenv("ZED_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    for (int i = 0; i < 8; i++) {
        bases.push_back(base_image(rng));
        ASSERT_FALSE(bases.back().empty());
    }
    mutation_campaign(seed, count, save, "zed", "zed", rng, bases, tmp("case.zed"),
                      BDRV_OPEN_READ_WRITE, mutate, zcow2_test_write,
                      [&](const std::string &path, int flags, const std::vector<uint8_t> &) {
                          return exercise(path, flags);
                      });
}

} // namespace
