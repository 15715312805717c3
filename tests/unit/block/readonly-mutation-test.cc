// Crafted read-only images: valid cloop, Bochs and DMG images of several
// shapes from the test-side writers get seeded, structure-aware mutations
// (header and trailer fields, offset tables, catalogs, chunk entries,
// streams, property-list text, truncation); each is opened, read and
// closed. An open either succeeds or fails with a message; a read returns
// 0 or a negative errno; under the sanitizers nothing may report, abort or
// hang. ROIMG_MUTATION_SEED and ROIMG_MUTATION_COUNT (per format) run a
// longer campaign; ROIMG_MUTATION_SAVE names a directory that keeps every
// case whose check failed.
#include "readonly-formats-test.h"

#include <random>

namespace
{

struct Field {
    size_t offset;
    int width;
};

uint64_t env_or(const char *name, uint64_t def)
{
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : def;
}

uint64_t interesting(std::mt19937_64 &rng, uint64_t old, int width)
{
    uint64_t mask = width == 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
    switch (rng() % 10) {
    case 0:
        return 0;
    case 1:
        return mask;
    case 2:
        return old + 1 + rng() % 4;
    case 3:
        return (old - 1 - rng() % 4) & mask;
    case 4:
        return old ^ (1ULL << (rng() % (8 * width)));
    case 5:
        return (1ULL << (rng() % (8 * width))) & mask;
    case 6:
        return (old + 512 * (rng() % 64)) & mask;
    case 7:
        return 0x7fffffff & mask;
    case 8:
        return mask >> 1;
    default:
        return rng() & mask;
    }
}

using Bytes = std::vector<uint8_t>;

void mutate_field(std::mt19937_64 &rng, Bytes &b, size_t at, int width, bool big_endian)
{
    if (at + width > b.size()) {
        return;
    }
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        v |= (uint64_t)b[at + i] << (8 * (big_endian ? width - 1 - i : i));
    }
    v = interesting(rng, v, width);
    for (int i = 0; i < width; i++) {
        b[at + i] = (uint8_t)(v >> (8 * (big_endian ? width - 1 - i : i)));
    }
}

void flip_byte(std::mt19937_64 &rng, Bytes &b, size_t from = 0)
{
    if (b.size() > from) {
        b[from + rng() % (b.size() - from)] ^= (uint8_t)(1 + rng() % 255);
    }
}

std::vector<size_t> find_all(const Bytes &b, const char *what)
{
    std::vector<size_t> at;
    size_t n = strlen(what);
    for (size_t i = 0; i + n <= b.size(); i++) {
        if (!memcmp(b.data() + i, what, n)) {
            at.push_back(i);
        }
    }
    return at;
}

void mutate_cloop(std::mt19937_64 &rng, Bytes &b)
{
    // The table entries the file holds, whatever n_blocks says now.
    uint64_t entries = MIN(RoImageTest::get_be(b, 132, 4) + 1, (b.size() - 136) / 8);
    switch (rng() % 6) {
    case 0:
        mutate_field(rng, b, 128, 4, true);
        break;
    case 1: { // n_blocks, often at its bounds (the largest table it accepts,
              // 512 MiB, is one case of the header table: too slow here)
        static constexpr uint32_t bounds[] = {0, 1, 2, 67108864, 536870911, 536870912};
        if (rng() % 2) {
            RoImageTest::put_be(b, 132, bounds[rng() % std::size(bounds)], 4);
        } else {
            mutate_field(rng, b, 132, 4, true);
        }
        break;
    }
    case 2:
    case 3: // an offset
        if (entries) {
            mutate_field(rng, b, 136 + 8 * (rng() % entries), 8, true);
        }
        break;
    default: // stream bytes
        flip_byte(rng, b, 136 + 8 * entries);
        break;
    }
}

void mutate_bochs(std::mt19937_64 &rng, Bytes &b)
{
    static constexpr Field fields[] = {{64, 4}, {68, 4}, {72, 4}, {76, 4},
                                       {80, 4}, {84, 8}, {88, 8}};
    uint32_t catalog = (uint32_t)(b[72] | b[73] << 8 | b[74] << 16 | (uint32_t)b[75] << 24);
    switch (rng() % 6) {
    case 0:
    case 1: {
        const Field &f = fields[rng() % std::size(fields)];
        mutate_field(rng, b, f.offset, f.width, false);
        break;
    }
    case 2:
    case 3: // a catalog entry
        if (catalog) {
            mutate_field(rng, b, 512 + 4 * (rng() % MIN(catalog, 4096u)), 4, false);
        }
        break;
    default: // a bitmap or data byte
        flip_byte(rng, b, 512);
        break;
    }
}

void mutate_dmg(std::mt19937_64 &rng, Bytes &b)
{
    static constexpr Field trailer[] = {{0x18, 8}, {0x28, 8}, {0x30, 8},
                                        {0xd8, 8}, {0xe0, 8}, {0x1ec, 8}};
    static constexpr Field entry[] = {{0, 4}, {8, 8}, {0x10, 8}, {0x18, 8}, {0x20, 8}};
    std::vector<size_t> koly = find_all(b, "koly");
    std::vector<size_t> mish = find_all(b, "mish");
    std::vector<size_t> data = find_all(b, "<data>");
    switch (rng() % 8) {
    case 0:
    case 1:
        if (!koly.empty()) {
            const Field &f = trailer[rng() % std::size(trailer)];
            mutate_field(rng, b, koly.back() + f.offset, f.width, true);
        }
        break;
    case 2: // the trailer moved within and past the search window
        b.resize(b.size() + rng() % 600, 0);
        break;
    case 3: // a table's own fields (binary tables: the resource fork)
        if (!mish.empty()) {
            size_t m = mish[rng() % mish.size()];
            static constexpr Field own[] = {{8, 8}, {0x18, 8}, {200, 4}};
            const Field &f = own[rng() % std::size(own)];
            mutate_field(rng, b, m + f.offset, f.width, true);
        }
        break;
    case 4: // a chunk entry
        if (!mish.empty()) {
            size_t m = mish[rng() % mish.size()];
            const Field &f = entry[rng() % std::size(entry)];
            mutate_field(rng, b, m + 204 + 40 * (rng() % 8) + f.offset, f.width, true);
        }
        break;
    case 5: // the property list's text: base64 broken or cut
        if (!data.empty()) {
            size_t d = data[rng() % data.size()] + 6 + rng() % 300;
            if (d < b.size()) {
                static constexpr char junk[] = "=<>/!A\0\n";
                b[d] = (uint8_t)junk[rng() % (sizeof(junk) - 1)];
            }
        }
        break;
    default: // anything: stream bytes, the fork's headers, the trailer
        flip_byte(rng, b);
        break;
    }
}

struct Format {
    const char *driver;
    const char *name;
    std::vector<std::string> specs;
    void (*mutate)(std::mt19937_64 &, Bytes &);
};

class RoMutation : public RoImageTest
{
  protected:
    // Opens PATH as DRIVER, reads its disk (the first 4 MiB and the last
    // 64 KiB) and closes it: "" when every step kept the rules.
    std::string exercise(const char *driver, const std::string &path)
    {
        std::string why;
        BlockBackend *blk = open_ro(driver, path, &why);
        if (!blk) {
            return why.empty() ? "open failed without a message" : "";
        }
        int64_t len = blk_getlength(blk);
        std::string bad = len < 0 ? "no length" : "";
        std::vector<uint8_t> buf(65536);
        auto read = [&](int64_t at) {
            int64_t n = MIN((int64_t)buf.size(), len - at);
            int r = blk_pread(blk, at, n, buf.data(), (BdrvRequestFlags)0);
            if (r > 0) {
                bad = "read returned a positive value";
            }
        };
        for (int64_t at = 0; at < MIN(len, 4 << 20); at += 65536) {
            read(at);
        }
        if (len > (4 << 20)) {
            read((len - 65536) & ~511LL);
        }
        blk_unref(blk);
        return bad;
    }

    void campaign(const Format &f, uint64_t seed)
    {
        const uint64_t count = env_or("ROIMG_MUTATION_COUNT", 2000);
        const char *save = getenv("ROIMG_MUTATION_SAVE");
        std::mt19937_64 rng(seed);
        std::vector<Bytes> bases;
        for (size_t i = 0; i < f.specs.size(); i++) {
            bases.push_back(
                make(std::string("base") + std::to_string(i) + "." + f.name, f.specs[i]).bytes);
            ASSERT_FALSE(bases.back().empty());
        }
        std::string path = tmp(std::string("case.") + f.name);
        int failures = 0;
        testing::internal::CaptureStderr();
        for (uint64_t i = 0; i < count; i++) {
            Bytes b = bases[rng() % bases.size()];
            int mutations = 1 + (int)(rng() % 3);
            for (int m = 0; m < mutations; m++) {
                f.mutate(rng, b);
            }
            if (rng() % 10 == 0) {
                b.resize(rng() % (b.size() + 1));
            }
            write_bytes(path, b);
            std::string bad = exercise(f.driver, path);
            if (!bad.empty()) {
                failures++;
                ADD_FAILURE() << f.name << " case " << i << " (seed " << seed << "): " << bad;
                if (save) {
                    write_bytes(std::string(save) + "/" + f.name + "-" + std::to_string(seed) +
                                    "-" + std::to_string(i),
                                b);
                }
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(failures, 0);
    }
};

} // namespace

TEST_F(RoMutation, CloopImagesFailCleanly)
{
    campaign({"cloop",
              "cloop",
              {R"({"format": "cloop", "size": 40960, "block_size": 4096})",
               R"({"format": "cloop", "size": 2048, "block_size": 512, "data": "random"})",
               R"({"format": "cloop", "size": 131072, "block_size": 65536, "data": "zero"})"},
              mutate_cloop},
             env_or("ROIMG_MUTATION_SEED", 167));
}

TEST_F(RoMutation, BochsImagesFailCleanly)
{
    campaign({"bochs",
              "bochs",
              {R"({"format": "bochs", "disk_size": 65536, "extent": 4096})",
               R"({"format": "bochs", "disk_size": 40960, "extent": 512, "version": 1})",
               R"({"format": "bochs", "disk_size": 131072, "extent": 32768,
                   "allocated": [1, 3]})"},
              mutate_bochs},
             env_or("ROIMG_MUTATION_SEED", 167));
}

TEST_F(RoMutation, DmgImagesFailCleanly)
{
    campaign({"dmg",
              "dmg",
              {R"({"format": "dmg", "partitions": [[["zlib", 16], ["bzip2", 8], ["raw", 2, 1000],
             ["zero", 64], ["udco", 4]], [["raw", 4], ["ignore", 4]]]})",
               R"({"format": "dmg", "xml": false, "rsrc": true, "partitions": [[["zlib", 8],
             ["bzip2", 8], ["zero", 8]], [["raw", 2]]]})",
               R"({"format": "dmg", "shuffle": true, "relative": true, "partitions": [[["zlib", 4],
             ["zero", 4], ["raw", 4], ["bzip2", 4]]], "short_tables": [243]})"},
              mutate_dmg},
             env_or("ROIMG_MUTATION_SEED", 167));
}
