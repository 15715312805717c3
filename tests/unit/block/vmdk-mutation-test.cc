// Crafted VMDK images: images of several layouts (made by the driver and
// by the independent writer: sparse with and without zeroed grains,
// stream-optimized with and without a footer, descriptors over flat and
// sparse extents) get seeded, structure-aware mutations of their header
// fields, directory and table entries, markers, footers and descriptor
// text; each is opened read-only and read-write, read, written a little
// and closed. An open either succeeds or fails with a message; a request
// returns 0 or a negative errno; under the sanitizers nothing may report,
// abort or hang. VMDK_MUTATION_SEED and VMDK_MUTATION_COUNT run a longer
// campaign; VMDK_MUTATION_SAVE names a directory that keeps every case
// whose check failed.
#include "vmdk-test.h"
#include "image-mutation.h"

namespace
{

struct Field {
    size_t offset;
    int width;
};

// The hosted sparse header's fields, by file offset.
constexpr Field header_fields[] = {{4, 4},  {8, 4},  {12, 8}, {20, 8}, {28, 8}, {36, 8},
                                   {44, 4}, {48, 8}, {56, 8}, {64, 8}, {77, 2}};

struct Base {
    std::vector<uint8_t> bytes;
    bool descriptor;
};

class VmdkMutation : public VmdkTest
{
  protected:
    void write_some(BlockBackend *blk, std::mt19937_64 &rng, bool compressed)
    {
        int64_t len = blk_getlength(blk);
        for (int i = 0; i < 4; i++) {
            int64_t at = (int64_t)(rng() % (uint64_t)(len / 65536)) * 65536;
            std::vector<uint8_t> d = random_bytes(65536, (unsigned)rng());
            std::fill(d.begin() + 1000, d.end(), 'v');
            if (compressed) {
                blk_pwrite_compressed(blk, at, 65536, d.data());
            } else {
                blk_pwrite(blk, at, 65536, d.data(), 0);
            }
        }
    }

    std::vector<Base> bases(std::mt19937_64 &rng)
    {
        std::vector<Base> out;
        const char *subformats[] = {"monolithicSparse", "streamOptimized", "monolithicFlat",
                                    "twoGbMaxExtentSparse"};
        for (const char *sub : subformats) {
            std::string img = tmp(std::string("base-") + sub + ".vmdk");
            std::string opts = std::string("size=1M,subformat=") + sub;
            if (!strcmp(sub, "monolithicSparse") && rng() % 2) {
                opts += ",zeroed_grain=on";
            }
            EXPECT_EQ(create_flat(img, opts), "");
            BlockBackend *blk = open_blk(on_file(img));
            if (!blk) {
                continue;
            }
            write_some(blk, rng, !strcmp(sub, "streamOptimized"));
            blk_unref(blk);
            out.push_back({read_bytes(img),
                           !strcmp(sub, "monolithicFlat") || !strcmp(sub, "twoGbMaxExtentSparse")});
        }
        std::vector<uint8_t> data = random_bytes(1 << 20, (unsigned)rng());
        std::fill(data.begin() + 65536, data.begin() + 3 * 65536, 0);
        out.push_back({read_bytes(outside_image("base-outside.vmdk", data)), false});
        out.push_back({read_bytes(outside_image("base-footer.vmdk", data, true)), false});
        return out;
    }

    static void mutate_sparse(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        if (b.size() < 512) {
            return;
        }
        switch (rng() % 6) {
        case 0:
        case 1: {
            const Field &f = header_fields[rng() % std::size(header_fields)];
            put_le(b, f.offset, mutation_value(rng, get_le(b, f.offset, f.width), f.width, 128),
                   f.width);
            break;
        }
        case 2: { // a directory entry
            uint64_t gd = get_le(b, 56, 8);
            if (gd < b.size() / 512) {
                size_t at = gd * 512 + 4 * (rng() % 4);
                if (at + 4 <= b.size()) {
                    put_le(b, at, mutation_value(rng, get_le(b, at, 4), 4, 128), 4);
                }
            }
            break;
        }
        case 3: { // a table entry somewhere after the descriptor area
            size_t first = 21 * 512;
            if (first + 4 < b.size()) {
                size_t at = first + 4 * (rng() % ((b.size() - first) / 4));
                put_le(b, at, mutation_value(rng, get_le(b, at, 4), 4, 128), 4);
            }
            break;
        }
        case 4: { // the footer and markers at the end
            size_t at = b.size() - 1 - rng() % std::min<size_t>(b.size(), 1536);
            b[at] ^= (uint8_t)(1 + rng() % 255);
            break;
        }
        default: // the embedded descriptor or any byte
            b[rng() % 2 ? 512 + rng() % 512 : rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
            break;
        }
    }

    static void mutate_text(std::mt19937_64 &rng, std::vector<uint8_t> &b)
    {
        std::string t(b.begin(), b.end());
        static const char *const pieces[] = {
            "RW 9223372036854775807 SPARSE \"base-outside.vmdk\"\n",
            "RW 4294967296 FLAT \"base-monolithicFlat-flat.vmdk\" 0\n",
            "RW -1 FLAT \"x\" 0\n",
            "RW 2048 FLAT \"base-monolithicFlat-flat.vmdk\" 18446744073709551615\n",
            "RW 2048 VMFSSPARSE \"base-outside.vmdk\"\n",
            "RW 2048 SESPARSE \"base-outside.vmdk\"\n",
            "RW 2048 SPARSE \"base-footer.vmdk\"\n",
            "RW 2048 SPARSE \"base-monolithicFlat.vmdk\"\n",
            "RW 16 FLAT \"base-outside.vmdk\" 0\n",
            "createType=\"",
            "parentFileNameHint=\"",
            "CID=",
            "\"",
        };
        switch (rng() % 5) {
        case 0: { // a piece at a random line start
            size_t at = t.find('\n', rng() % (t.size() + 1));
            t.insert(at == std::string::npos ? t.size() : at + 1,
                     pieces[rng() % std::size(pieces)]);
            break;
        }
        case 1: { // drop a quote or a character
            size_t at = t.find('"', rng() % (t.size() + 1));
            t.erase(at == std::string::npos ? rng() % (t.size() + 1) : at, 1);
            break;
        }
        case 2: // a very long line
            t.insert(rng() % (t.size() + 1), std::string(1 + rng() % 20000, "x\"0 "[rng() % 4]));
            break;
        case 3: { // a number changed
            size_t at = t.find_first_of("0123456789", rng() % (t.size() + 1));
            if (at != std::string::npos) {
                static const char *const numbers[] = {"0", "-1", "99999999999999999999",
                                                      "4294967295", "ffffffff"};
                t.replace(at, 1, numbers[rng() % std::size(numbers)]);
            }
            break;
        }
        default:
            if (!t.empty()) {
                t[rng() % t.size()] ^= (char)(1 + rng() % 127);
            }
            break;
        }
        b.assign(t.begin(), t.end());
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
        for (int64_t at = 0; len > 0 && at < std::min<int64_t>(len, 2 << 20); at += 65536) {
            int64_t n = std::min<int64_t>(65536, len - at);
            if (blk_pread(blk, at, n, buf.data(), 0) > 0) {
                bad = "read returned a positive value";
            }
        }
        if (len >= 512 && (flags & BDRV_OPEN_READ_WRITE)) {
            int64_t at = std::min<int64_t>(len - 512, 4096) & ~511LL;
            std::vector<uint8_t> d(512, 0xAB);
            int r = blk_pwrite(blk, at, 512, d.data(), 0);
            if (r > 0) {
                bad = "write returned a positive value";
            }
            if (blk_pwrite_zeroes(blk, 0, std::min<int64_t>(len, 65536) & ~511LL, 0) > 0) {
                bad = "zero write returned a positive value";
            }
        }
        blk_unref(blk);
        return bad;
    }
};

TEST_F(VmdkMutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("VMDK_MUTATION_SEED", 151);
    const uint64_t count = mutation_env_or("VMDK_MUTATION_COUNT", 2000);
    const char *save = getenv("VMDK_MUTATION_SAVE");
    std::mt19937_64 rng(seed);
    std::vector<Base> all = bases(rng);
    ASSERT_EQ(all.size(), 6u);
    // The extent files the descriptors name stay as they were made; the
    // cases are written beside them.
    std::string path = tmp("case.vmdk");
    for (uint64_t i = 0; i < count; i++) {
        const Base &base = all[rng() % all.size()];
        std::vector<uint8_t> b = base.bytes;
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            if (base.descriptor) {
                mutate_text(rng, b);
            } else {
                mutate_sparse(rng, b);
            }
        }
        if (rng() % 8 == 0) {
            b.resize(rng() % (b.size() + 1));
        }
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            // The read-write pass writes into the case; start from it again.
            // Descriptors are opened read-write only while they name no
            // absolute path.
            std::string text(b.begin(), b.end());
            if ((flags & BDRV_OPEN_READ_WRITE) && base.descriptor &&
                text.find("\"/") != std::string::npos) {
                continue;
            }
            write_bytes(path, b);
            std::string bad = exercise(path, flags);
            EXPECT_EQ(bad, "") << "seed " << seed << " case " << i << " flags " << flags;
            if (!bad.empty() && save) {
                write_bytes(std::string(save) + "/vmdk-" + std::to_string(seed) + "-" +
                                std::to_string(i) + ".vmdk",
                            b);
            }
        }
    }
}

} // namespace
