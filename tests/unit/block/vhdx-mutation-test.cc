// Crafted VHDX images: images made by the driver and built from the
// format's layout (some with pending log entries) get seeded, structure-
// aware mutations of their headers, region tables, metadata table and
// items, block table and log entries, with the checksums recomputed or
// not; each case is opened read-only and read-write (which may replay
// the log), read whole, written a little and closed. An open either
// succeeds or fails with a message; a request returns 0 or a negative
// errno; under the sanitizers nothing may report, abort or hang.
// VHDX_MUTATION_SEED and VHDX_MUTATION_COUNT run a longer campaign;
// VHDX_MUTATION_SAVE names a directory that keeps every case whose check
// failed.
#include "vhdx-test.h"
#include "image-mutation.h"

namespace
{

// An integer inside an on-disk structure, width bytes long at an offset counted from the start of
// that structure; each table below belongs to one base address in the switch.
struct Field {
    size_t offset;
    int width;
};

// Signature and checksum, bytes 0 to 7, are left out, so a resealed header still looks like one
// and its changed value reaches the checks behind the checksum.
constexpr Field header_fields[] = {{8, 8}, {48, 4}, {52, 4}, {64, 2}, {66, 2}, {68, 4}, {72, 8}};
// The entry count, then file offset, length and required flag of the first two 32-byte entries,
// which start at bytes 16 and 48.
constexpr Field region_fields[] = {{8, 4},       {16 + 16, 8}, {16 + 24, 4}, {16 + 28, 4},
                                   {48 + 16, 8}, {48 + 24, 4}, {48 + 28, 4}};
// The entry count, then 32-byte entries from byte 32: offset, length and flags of the first, only
// the offset of the next four.
constexpr Field meta_fields[] = {{10, 2},      {32 + 16, 4}, {32 + 20, 4},  {32 + 24, 4},
                                 {64 + 16, 4}, {96 + 16, 4}, {128 + 16, 4}, {160 + 16, 4}};
// Counted from the item area, 64 KiB into the metadata region. The last field ends at byte 40,
// inside the 64 bytes that case 3 checks for.
constexpr Field item_fields[] = {{0, 4}, {4, 4}, {8, 8}, {32, 4}, {36, 4}};
// The first 64 bytes are the entry header; the offsets from 64 on fall in its first descriptor.
constexpr Field log_fields[] = {{8, 4},  {12, 4}, {16, 8},     {24, 4},      {32, 4},     {48, 8},
                                {56, 8}, {64, 4}, {64 + 8, 8}, {64 + 16, 8}, {64 + 24, 8}};

// Adds nothing to the fixture; it gives the campaign a suite name of its own to filter by.
class VhdxMutation : public VhdxTest
{
};

} // namespace

TEST_F(VhdxMutation, CraftedImagesFailCleanly)
{
    // The fixed default makes a plain run repeatable: the payload of the bases, the choice of base
    // and every mutation come from this one generator.
    const uint64_t seed = mutation_env_or("VHDX_MUTATION_SEED", 182);
    const uint64_t count = mutation_env_or("VHDX_MUTATION_COUNT", 2000);
    const char *save = getenv("VHDX_MUTATION_SAVE");
    std::mt19937_64 rng(seed);

    std::vector<std::vector<uint8_t>> bases;
    std::string img = tmp("base.vhdx");
    for (const char *opts : {"size=8M,block_size=1M", "size=4M,block_size=1M,subformat=fixed",
                             "size=6M,block_size=1M,block_state_zero=off"}) {
        ASSERT_EQ(create_vhdx_flat(img, opts), "");
        BlockBackend *blk = open_blk(on_file(img, "vhdx"));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> d = random_bytes(65536, (unsigned)rng());
        // With 1 MiB blocks the two writes land in blocks 0 and 3, so the dynamic bases have
        // allocated entries; block 3 is the last one of the 4 MiB disk.
        blk_pwrite(blk, 65536, 65536, d.data(), 0);
        blk_pwrite(blk, 3 << 20, 65536, d.data(), 0);
        blk_unref(blk);
        bases.push_back(read_bytes(img));
    }
    {
        // Pending logs: data and zero descriptors, two sequences.
        VhdxSpec s;
        s.log_guid = guid("11111111-2222-3333-4444-555555555555");
        s.bat[1] = (4 * vMiB) | 6;
        s.file_size = 5 * vMiB;
        VhdxLogEntry a;
        a.log_guid = s.log_guid;
        // The data descriptor replaces the first sector of the block table, the zero descriptor
        // clears 8 KiB in the metadata region.
        a.descs = {{false, 2 * vMiB, 0, std::vector<uint8_t>(4096, 0)},
                   {true, 3 * vMiB + 65536 + 4096, 8192, {}}};
        // An entry with one data sector takes 8192 bytes, so this one lies directly behind the
        // first. The third starts a separate sequence at 64 KiB, and its last offset lies beyond
        // the 5 MiB file, so replaying it means growing the file.
        VhdxLogEntry b2 = a;
        b2.seq = 2;
        b2.at = 8192;
        VhdxLogEntry c = a;
        c.seq = 9;
        c.at = 65536;
        c.last = 6 * vMiB + 12345;
        s.log = {a, b2, c};
        bases.push_back(vhdx_image(s));
    }

    const std::string path = "case";
    for (uint64_t i = 0; i < count; i++) {
        std::vector<uint8_t> b = bases[rng() % bases.size()];
        // Taken before any mutation, so a second or third one still finds the structures after an
        // offset field was changed.
        Layout l = layout(b);
        // Chosen once per case: without new checksums the case tests their rejection, with them it
        // tests what handles the values afterwards.
        bool reseal = rng() % 2;
        int mutations = 1 + (int)(rng() % 3);
        for (int m = 0; m < mutations; m++) {
            switch (rng() % 8) {
            case 0: {
                size_t h = rng() % 2 ? 65536 : 131072;
                const Field &f = header_fields[rng() % std::size(header_fields)];
                put_le(b, h + f.offset,
                       mutation_value(rng, get_le(b, h + f.offset, f.width), f.width, vMiB),
                       f.width);
                if (reseal) {
                    vhdx_seal(b, h, 4096);
                }
                break;
            }
            case 1: {
                const Field &f = region_fields[rng() % std::size(region_fields)];
                // Only the table copy at 192 KiB is changed; its checksum covers the whole 64 KiB.
                size_t rt = 192 * 1024;
                put_le(b, rt + f.offset,
                       mutation_value(rng, get_le(b, rt + f.offset, f.width), f.width, vMiB),
                       f.width);
                if (reseal) {
                    vhdx_seal(b, rt, 65536);
                }
                break;
            }
            case 2: {
                // The metadata table, its items and the block table carry no checksum, so cases 2
                // to 4 have nothing to reseal.
                if (l.meta_offset + 65536 + 64 > b.size()) {
                    break;
                }
                const Field &f = meta_fields[rng() % std::size(meta_fields)];
                put_le(b, l.meta_offset + f.offset,
                       mutation_value(rng, get_le(b, l.meta_offset + f.offset, f.width), f.width,
                                      4096),
                       f.width);
                break;
            }
            case 3: {
                if (l.meta_offset + 65536 + 64 > b.size()) {
                    break;
                }
                const Field &f = item_fields[rng() % std::size(item_fields)];
                size_t at = l.meta_offset + 65536 + f.offset;
                put_le(b, at, mutation_value(rng, get_le(b, at, f.width), f.width, vMiB), f.width);
                break;
            }
            case 4: {
                if (l.bat_offset + 64 > b.size()) {
                    break;
                }
                size_t at = l.bat_offset + 8 * (rng() % 8);
                put_le(b, at, mutation_value(rng, get_le(b, at, 8), 8, vMiB), 8);
                break;
            }
            case 5:
            case 6: {
                size_t log = l.log_offset < b.size() ? l.log_offset : vMiB;
                // The three places where the crafted base keeps its entries, each with a chance of
                // one in three.
                size_t entry = log + (rng() % 3 == 0 ? 65536 : rng() % 2 ? 8192 : 0);
                const Field &f = log_fields[rng() % std::size(log_fields)];
                if (entry + 4096 > b.size()) {
                    break;
                }
                put_le(b, entry + f.offset,
                       mutation_value(rng, get_le(b, entry + f.offset, f.width), f.width, 4096),
                       f.width);
                // Read back after the change, because the length itself may be the mutated field
                // and decides how many bytes the checksum covers. A zero or oversized length
                // leaves the old checksum in place.
                uint64_t len = get_le(b, entry + 8, 4);
                if (reseal && len && len <= 65536 && entry + len <= b.size()) {
                    vhdx_seal(b, entry, len);
                }
                break;
            }
            default:
                // The mask is 1 to 255, never 0, so the byte really changes.
                b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
                break;
            }
        }
        // One case in eight is cut after all sealing, to anything from an empty file to its full
        // length.
        if (rng() % 8 == 0) {
            b.resize(rng() % (b.size() + 1));
        }
        // Both modes start from the same bytes: a read-write open may replay the log and the
        // exercise writes, so the stored file is replaced each time.
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            zcow2_mem().reset();
            zcow2_mem().files[path] = b;
            std::string bad = exercise_image(path, "vhdx", flags, 16 << 20);
            EXPECT_EQ(bad, "") << "seed " << seed << " case " << i << " flags " << flags;
            // Keeps the input, not what the driver left of it. Both modes use one name, which is
            // harmless as the bytes are equal.
            if (!bad.empty() && save) {
                write_bytes(std::string(save) + "/vhdx-" + std::to_string(seed) + "-" +
                                std::to_string(i) + ".vhdx",
                            b);
            }
        }
    }
    unlink(img.c_str());
}
