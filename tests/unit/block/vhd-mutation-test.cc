// Crafted VHD images: fixed and dynamic images (made by the driver and
// built from the format's layout) get seeded, structure-aware mutations of
// their footer, dynamic-disk header and block table, with the checksums
// recomputed or not; each case is opened read-only and read-write, read
// whole, written a little and closed. An open either succeeds or fails
// with a message; a request returns 0 or a negative errno; under the
// sanitizers nothing may report, abort or hang. VHD_MUTATION_SEED and
// VHD_MUTATION_COUNT run a longer campaign; VHD_MUTATION_SAVE names a
// directory that keeps every case whose check failed.
#include "vhd-test.h"
#include "image-mutation.h"

namespace
{

struct Field {
    size_t offset;
    int width;
};

constexpr Field footer_fields[] = {{8, 4},  {12, 4}, {16, 8}, {28, 4}, {40, 8}, {48, 8},
                                   {56, 2}, {58, 1}, {59, 1}, {60, 4}, {64, 4}};
constexpr Field dyn_fields[] = {{8, 8}, {16, 8}, {24, 4}, {28, 4}, {32, 4}, {36, 4}};

class VhdMutation : public VhdTest
{
};

} // namespace

TEST_F(VhdMutation, CraftedImagesFailCleanly)
{
    const uint64_t seed = mutation_env_or("VHD_MUTATION_SEED", 182);
    const uint64_t count = mutation_env_or("VHD_MUTATION_COUNT", 2000);
    const char *save = getenv("VHD_MUTATION_SAVE");
    std::mt19937_64 rng(seed);

    struct Base {
        std::vector<uint8_t> bytes;
        bool fixed;
    };
    std::vector<Base> bases;
    std::string img = tmp("base.vhd");
    for (const char *opts : {"size=4M", "size=4M,subformat=fixed", "size=3M,force_size=on"}) {
        ASSERT_EQ(create_vpc_flat(img, opts), "");
        BlockBackend *blk = open_blk(on_file(img));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> d = random_bytes(65536, (unsigned)rng());
        blk_pwrite(blk, 65536, 65536, d.data(), 0);
        blk_pwrite(blk, 2 << 20, 65536, d.data(), 0);
        blk_unref(blk);
        bases.push_back({read_bytes(img), strstr(opts, "fixed") != nullptr});
    }
    VhdDynSpec d;
    d.block_size = 4096;
    d.footer.creator_app = "win ";
    d.footer.current_size = 64 * 1024;
    d.bat = {0xFFFFFFFF, 5, 0xFFFFFFFF, 14};
    bases.push_back({vhd_dynamic(d), false});

    const std::string path = "case";
    for (uint64_t i = 0; i < count; i++) {
        const Base &base = bases[rng() % bases.size()];
        std::vector<uint8_t> b = base.bytes;
        size_t footer = base.fixed ? b.size() - 512 : 0;
        bool reseal = rng() % 2;
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            switch (rng() % 5) {
            case 0:
            case 1: {
                const Field &f = footer_fields[rng() % std::size(footer_fields)];
                put_be(b, footer + f.offset,
                       mutation_value(rng, get_be(b, footer + f.offset, f.width), f.width, 512),
                       f.width);
                break;
            }
            case 2: {
                if (base.fixed) {
                    break;
                }
                const Field &f = dyn_fields[rng() % std::size(dyn_fields)];
                put_be(b, 512 + f.offset,
                       mutation_value(rng, get_be(b, 512 + f.offset, f.width), f.width, 512),
                       f.width);
                break;
            }
            case 3: { // a table entry
                if (base.fixed) {
                    break;
                }
                size_t at = 1536 + 4 * (rng() % 8);
                put_be(b, at, mutation_value(rng, get_be(b, at, 4), 4, 1), 4);
                break;
            }
            default:
                b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
                break;
            }
        }
        if (reseal) {
            put_be(b, footer + 64, vhd_sum(b, footer, 512, 64), 4);
            if (!base.fixed) {
                put_be(b, 512 + 36, vhd_sum(b, 512, 1024, 36), 4);
            }
        }
        if (rng() % 8 == 0) {
            b.resize(rng() % (b.size() + 1));
        }
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            zcow2_mem().reset();
            zcow2_mem().files[path] = b;
            std::string bad = exercise_image(path, "vpc", flags, 8 << 20);
            EXPECT_EQ(bad, "") << "seed " << seed << " case " << i << " flags " << flags;
            if (!bad.empty() && save) {
                write_bytes(std::string(save) + "/vhd-" + std::to_string(seed) + "-" +
                                std::to_string(i) + ".vhd",
                            b);
            }
        }
    }
    unlink(img.c_str());
}
