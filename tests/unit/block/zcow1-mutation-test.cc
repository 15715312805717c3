// Crafted zcow version-1 images: images of several shapes made by the
// driver (plain, compressed and backed clusters) get seeded, structure-aware
// mutations of their header fields, L1 and L2 entries and compressed data;
// each is opened read-only and read-write, read, written a little and
// closed. An open either succeeds or fails with a message; a request
// returns 0 or a negative errno; under the sanitizers nothing may report,
// abort or hang. ZCOW1_MUTATION_SEED and ZCOW1_MUTATION_COUNT run a longer
// campaign; ZCOW1_MUTATION_SAVE names a directory that keeps every case
// whose check failed.
#include "zcow1-test.h"

#include "image-mutation.h"

namespace
{

struct Field {
    size_t offset;
    int width;
};

// Every field of the header.
constexpr Field header_fields[] = {{4, 4},  {8, 8},  {16, 4}, {20, 4}, {24, 8},
                                   {32, 1}, {33, 1}, {34, 2}, {36, 4}, {40, 8}};

uint64_t get_be(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 8 | b[at + i];
    }
    return v;
}

class Zcow1Mutation : public Zcow1Test
{
  protected:
    // A valid image of a random shape, made and written by the driver.
    std::vector<uint8_t> base_image(std::mt19937_64 &rng)
    {
        std::string img = tmp("base.zcow");
        uint64_t size = (1 + rng() % 8) << 19;
        Options opts = {{"size", std::to_string(size)}};
        if (rng() % 2) {
            opts.push_back({"backing-file", "under.raw"});
        }
        EXPECT_EQ(create(img, opts), "");
        BlockBackend *blk =
            open_blk(on_file(img), nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING);
        if (!blk) {
            return {};
        }
        BlockDriverInfo bdi = {};
        bdrv_get_info(blk_bs(blk), &bdi);
        int64_t cs = bdi.cluster_size;
        int writes = 1 + (int)(rng() % 6);
        for (int i = 0; i < writes; i++) {
            int64_t at = (int64_t)(rng() % (size / (uint64_t)cs)) * cs;
            std::vector<uint8_t> d = random_bytes((size_t)cs, (unsigned)rng());
            if (rng() % 2) {
                std::fill(d.begin() + cs / 4, d.end(), 'z');
                blk_pwrite_compressed(blk, at, cs, d.data());
            } else {
                blk_pwrite(blk, at, cs, d.data(), 0);
            }
        }
        blk_unref(blk);
        return read_bytes(img);
    }

    static void mutate(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        uint64_t l1_offset = get_be(b, 40, 8);
        int cbits = b[32];
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            switch (rng() % 5) {
            case 0:
            case 1: {
                const Field &f = header_fields[rng() % std::size(header_fields)];
                put_be(b, f.offset, mutation_value(rng, get_be(b, f.offset, f.width), f.width, 512),
                       f.width);
                break;
            }
            case 2: // an L1 entry
                if (l1_offset + 8 <= b.size()) {
                    size_t n = (b.size() - l1_offset) / 8;
                    size_t at = l1_offset + 8 * (rng() % std::min<size_t>(n, 4));
                    put_be(b, at, mutation_value(rng, get_be(b, at, 8), 8, 512), 8);
                }
                break;
            case 3: { // an L2 entry somewhere in the tables after the header
                size_t first = ROUND_UP(l1_offset + 8, (size_t)1 << cbits);
                if (first + 8 <= b.size()) {
                    size_t at = first + 8 * (rng() % ((b.size() - first) / 8));
                    uint64_t v = mutation_value(rng, get_be(b, at, 8), 8, 512);
                    if (rng() % 3 == 0) {
                        v |= 1ULL << 63;
                    }
                    put_be(b, at, v, 8);
                }
                break;
            }
            default: // any byte, compressed data included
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

    // Opens the image at PATH with FLAGS, reads and writes some of it;
    // an empty string when every step kept the rules.
    std::string exercise(const std::string &path, int flags)
    {
        std::string why;
        BlockBackend *blk = open_blk(on_file(path), &why, flags | BDRV_OPEN_NO_BACKING);
        if (!blk) {
            return why.empty() ? "open failed without a message" : "";
        }
        int64_t len = blk_getlength(blk);
        std::string bad;
        if (len < 0) {
            bad = "no length";
        }
        std::vector<uint8_t> buf(65536);
        for (int64_t at = 0; !len || at < std::min<int64_t>(len, 4 << 20); at += 65536) {
            if (!len) {
                break;
            }
            int64_t n = std::min<int64_t>(65536, len - at);
            int r = blk_pread(blk, at, n, buf.data(), 0);
            if (r > 0) {
                bad = "read returned a positive value";
            }
        }
        if (len > 0 && (flags & BDRV_OPEN_READ_WRITE)) {
            int64_t at = std::min<int64_t>(len - 512, 4096) & ~511LL;
            std::vector<uint8_t> d(512, 0xAB);
            int r = blk_pwrite(blk, at, 512, d.data(), 0);
            if (r > 0) {
                bad = "write returned a positive value";
            }
            if (r == 0) {
                r = blk_pread(blk, at, 512, buf.data(), 0);
                if (r == 0 && memcmp(buf.data(), d.data(), 512)) {
                    bad = "a written sector reads back different";
                }
            }
        }
        blk_unref(blk);
        return bad;
    }
};

TEST_F(Zcow1Mutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("ZCOW1_MUTATION_SEED", 151);
    const uint64_t count = mutation_env_or("ZCOW1_MUTATION_COUNT", 2000);
    const char *save = getenv("ZCOW1_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint8_t>> bases;
    for (int i = 0; i < 8; i++) {
        bases.push_back(base_image(rng));
        ASSERT_FALSE(bases.back().empty());
    }
    std::string path = tmp("case.zcow");
    for (uint64_t i = 0; i < count; i++) {
        std::vector<uint8_t> b = bases[rng() % bases.size()];
        mutate(rng, b);
        write_bytes(path, b);
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            // The read-write pass writes into the case; start from it again.
            write_bytes(path, b);
            std::string bad = exercise(path, flags);
            EXPECT_EQ(bad, "") << "seed " << seed << " case " << i << " flags " << flags;
            if (!bad.empty() && save) {
                write_bytes(std::string(save) + "/zcow1-" + std::to_string(seed) + "-" +
                                std::to_string(i) + ".zcow",
                            b);
            }
        }
    }
}

} // namespace
