// The VHDX tests: images built from the format's published layout (not
// from the driver's records), with headers, region tables, metadata,
// block tables and pending log entries of the test's choosing.
#pragma once

#include "vhd-test.h"

#include "block/vhdx.h"
#include "util/crc32c.h"

#include <map>

// Builds complete VHDX images as byte vectors and reads finished ones back, both by plain offsets.
// A VhdxSpec says what the image holds; vhdx_image places the parts, writing numbers through
// put_le and checksums through vhdx_seal. A structure is sealed once its bytes are filled in, and
// a bad checksum is made by flipping a bit after that. VhdxTest hands such an image to the driver
// as an in-memory file and returns the open error, while its layout() takes an image apart again
// so that a test can compare sizes, offsets and block table entries.
constexpr uint64_t vMiB = 1 << 20;

// Stores the low N bytes of V, lowest first, and drops the higher ones: 0x1234 with N = 2 becomes
// 34 12. B must already reach AT + N, since nothing is resized or checked.
inline void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}
// Starts at the highest byte and shifts it up as lower ones join, so 34 12 gives 0x12 and then
// 0x1234. N is at most 8.
inline uint64_t get_le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = v << 8 | b[at + i];
    }
    return v;
}

// The 16 bytes of the GUID written "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX":
// the first three groups little-endian, the rest as bytes.
inline std::vector<uint8_t> guid(const char *text)
{
    std::string hex;
    for (const char *p = text; *p; p++) {
        if (*p != '-') {
            hex += *p;
        }
    }
    std::vector<uint8_t> raw(16);
    for (int i = 0; i < 16; i++) {
        raw[i] = (uint8_t)std::stoi(hex.substr(i * 2, 2), nullptr, 16);
    }
    // G_BAT, "2DC27766-F623-4200-...", comes out as 66 77 C2 2D 23 F6 00 42, followed by its last
    // eight bytes in written order.
    return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

inline const char *const G_BAT = "2DC27766-F623-4200-9D64-115E9BFD4A08";
inline const char *const G_META = "8B7CA206-4790-4B9A-B8FE-575F050F886E";
inline const char *const G_FILE_PARAM = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B";
inline const char *const G_SIZE = "2FA54224-CD1B-4876-B211-5DBED83BF4B8";
inline const char *const G_PAGE83 = "BECA12AB-B2E6-4523-93EF-C309E000C746";
inline const char *const G_LOGICAL = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F";
inline const char *const G_PHYS = "CDA348C7-445D-4471-9CC9-E9885251C556";
inline const char *const G_PARENT = "A8D35F2D-B30B-454D-ABF7-D3D84834AB0C";

// CRC-32C of [AT, AT + N) with the 4 bytes at AT + 4 taken as zero,
// stored there.
inline void vhdx_seal(std::vector<uint8_t> &b, size_t at, size_t n)
{
    // Cleared first because the sum covers its own field; a stale value left there would enter the
    // new sum.
    put_le(b, at + 4, 0, 4);
    put_le(b, at + 4, crc32c(0xffffffff, b.data() + at, (unsigned)n), 4);
}

// One row of the region table. vhdx_image finds the block table and metadata regions by comparing
// the GUID as text, so a spelling other than G_BAT or G_META gets its row but no contents.
struct VhdxRegion {
    const char *guid;
    uint64_t offset;
    uint32_t length;
    uint32_t bits = 0;
};
// One metadata item. LENGTH goes into the item table as given while the size of DATA decides how
// many bytes are copied, so the two can be made to disagree.
struct VhdxItem {
    const char *guid;
    uint32_t offset; // from the metadata region's start
    uint32_t length;
    uint32_t bits;
    std::vector<uint8_t> data;
};

// A log descriptor: data (a whole 4 KiB target sector) or zero.
struct VhdxLogDesc {
    bool zero = false;
    uint64_t file_offset = 0;
    uint64_t zero_length = 0;
    std::vector<uint8_t> sector; // 4096 bytes for data
};
struct VhdxLogEntry {
    uint64_t seq = 1;
    // Has to hold 16 bytes before the entry is built, as that many are copied out of it.
    std::vector<uint8_t> log_guid;
    uint64_t flushed = 0;
    uint64_t last = 0; // 0: the file's length
    std::vector<VhdxLogDesc> descs;
    // A byte offset, also stored in the entry itself; keep it a multiple of 4096 so that no sector
    // straddles the ring's end.
    uint32_t at = 0; // ring position
    bool bad_checksum = false;
    const char *signature = "loge";
};

// The defaults fill a 4 MiB file: headers and region tables in the first MiB, then one MiB each
// for the log, the block table and the metadata. Header 2 has the higher sequence number and is
// therefore the current one. The log is no region; its place comes from the headers.
struct VhdxSpec {
    uint64_t size = 8 * vMiB;
    uint32_t block_size = 1 << 20;
    uint32_t logical = 512, phys = 4096;
    uint32_t params_bits = 0;
    uint64_t seq1 = 1, seq2 = 2;
    bool valid1 = true, valid2 = true;
    std::vector<uint8_t> log_guid = std::vector<uint8_t>(16, 0); // the headers'
    uint64_t log_offset = vMiB;
    uint32_t log_length = vMiB;
    std::vector<VhdxRegion> regions = {{G_BAT, 2 * vMiB, 1 << 20}, {G_META, 3 * vMiB, 1 << 20}};
    std::vector<VhdxItem> items;      // empty: the five required ones
    std::map<uint32_t, uint64_t> bat; // index -> entry; the rest 0
    // At least 320 KiB, where the second region table ends: those fixed parts are written without
    // a bounds check.
    uint64_t file_size = 4 * vMiB;
    std::vector<VhdxLogEntry> log;
};

inline std::vector<VhdxItem> vhdx_items(const VhdxSpec &s)
{
    std::vector<uint8_t> fp(8), sz(8), p83(16, 0x5a), lg(4), ph(4);
    put_le(fp, 0, s.block_size, 4);
    put_le(fp, 4, s.params_bits, 4);
    put_le(sz, 0, s.size, 8);
    put_le(lg, 0, s.logical, 4);
    put_le(ph, 0, s.phys, 4);
    // Item offsets start at 64 KiB, behind the item table, and are packed: 8 + 8 + 16 + 4 + 4
    // bytes end at 0x10028. In the bits, 4 marks a required item and 2 one that describes the
    // virtual disk.
    return {{G_FILE_PARAM, 0x10000, 8, 4, fp},
            {G_SIZE, 0x10008, 8, 6, sz},
            {G_PAGE83, 0x10010, 16, 6, p83},
            {G_LOGICAL, 0x10020, 4, 6, lg},
            {G_PHYS, 0x10024, 4, 6, ph}};
}

// The sectors of log entry E: descriptors, then one data sector a data
// descriptor.
inline std::vector<uint8_t> vhdx_log_entry(const VhdxLogEntry &e, uint64_t file_length)
{
    uint32_t ndesc = (uint32_t)e.descs.size();
    // Rounds up to whole sectors. The 64-byte entry header takes the room of two 32-byte
    // descriptors, and 128 fit a sector: 126 descriptors need one sector, 127 need two.
    uint32_t desc_sectors = (ndesc + 2 + 127) / 128;
    uint32_t data = 0;
    for (const VhdxLogDesc &d : e.descs) {
        data += !d.zero;
    }
    std::vector<uint8_t> b((size_t)(desc_sectors + data) * 4096);
    memcpy(b.data(), e.signature, 4);
    put_le(b, 8, b.size(), 4);
    put_le(b, 12, e.at, 4);
    put_le(b, 16, e.seq, 8);
    put_le(b, 24, ndesc, 4);
    memcpy(b.data() + 32, e.log_guid.data(), 16);
    put_le(b, 48, e.flushed ? e.flushed : file_length, 8);
    put_le(b, 56, e.last ? e.last : file_length, 8);
    uint32_t next_data = desc_sectors;
    for (uint32_t i = 0; i < ndesc; i++) {
        const VhdxLogDesc &d = e.descs[i];
        size_t at = 64 + (size_t)i * 32;
        memcpy(b.data() + at, d.zero ? "zero" : "desc", 4);
        put_le(b, at + 16, d.file_offset, 8);
        put_le(b, at + 24, e.seq, 8);
        if (d.zero) {
            put_le(b, at + 8, d.zero_length, 8);
            continue;
        }
        // The data sector's own signature and sequence number displace the first 8 and last 4
        // bytes of the target sector, so the descriptor carries those 12 and the data sector the
        // 4084 between.
        memcpy(b.data() + at + 4, d.sector.data() + 4092, 4);
        memcpy(b.data() + at + 8, d.sector.data(), 8);
        size_t ds = (size_t)next_data++ * 4096;
        memcpy(b.data() + ds, "data", 4);
        // The sequence number is split: its high half here, its low half in the sector's last 4
        // bytes.
        put_le(b, ds + 4, e.seq >> 32, 4);
        memcpy(b.data() + ds + 8, d.sector.data() + 8, 4084);
        put_le(b, ds + 4092, (uint32_t)e.seq, 4);
    }
    vhdx_seal(b, 0, b.size());
    if (e.bad_checksum) {
        b[4] ^= 1;
    }
    return b;
}

inline std::vector<uint8_t> vhdx_image(const VhdxSpec &s)
{
    std::vector<uint8_t> b(s.file_size);
    memcpy(b.data(), "vhdxfile", 8);
    uint64_t seqs[2] = {s.seq1, s.seq2};
    bool valid[2] = {s.valid1, s.valid2};
    for (int i = 0; i < 2; i++) {
        size_t at = (size_t)(i + 1) * 65536;
        memcpy(b.data() + at, "head", 4);
        put_le(b, at + 8, seqs[i], 8);
        memcpy(b.data() + at + 48, s.log_guid.data(), 16);
        put_le(b, at + 64, 0, 2);
        put_le(b, at + 66, 1, 2);
        put_le(b, at + 68, s.log_length, 4);
        put_le(b, at + 72, s.log_offset, 8);
        vhdx_seal(b, at, 4096);
        if (!valid[i]) {
            b[at + 4] ^= 1;
        }
    }
    size_t rt = 192 * 1024;
    memcpy(b.data() + rt, "regi", 4);
    put_le(b, rt + 8, s.regions.size(), 4);
    // Rows stop when the 64 KiB table is full, after 2047 of them, but the count stored above
    // stays the requested one.
    for (size_t i = 0; i < s.regions.size() && 16 + i * 32 + 32 <= 65536; i++) {
        size_t at = rt + 16 + i * 32;
        std::vector<uint8_t> g = guid(s.regions[i].guid);
        memcpy(b.data() + at, g.data(), 16);
        put_le(b, at + 16, s.regions[i].offset, 8);
        put_le(b, at + 24, s.regions[i].length, 4);
        put_le(b, at + 28, s.regions[i].bits, 4);
    }
    vhdx_seal(b, rt, 65536);
    // Copied after sealing, so both tables carry the same checksum.
    memcpy(b.data() + rt + 65536, b.data() + rt, 65536);

    uint64_t meta = 0, bat = 0;
    for (const VhdxRegion &r : s.regions) {
        // With duplicate regions the first one receives the contents.
        if (!strcmp(r.guid, G_META) && !meta) {
            meta = r.offset;
        }
        if (!strcmp(r.guid, G_BAT) && !bat) {
            bat = r.offset;
        }
    }
    std::vector<VhdxItem> items = s.items.empty() ? vhdx_items(s) : s.items;
    if (meta && meta + 65536 + 64 <= b.size()) {
        memcpy(b.data() + meta, "metadata", 8);
        put_le(b, meta + 10, items.size(), 2);
        for (size_t i = 0; i < items.size(); i++) {
            size_t at = meta + 32 + i * 32;
            std::vector<uint8_t> g = guid(items[i].guid);
            memcpy(b.data() + at, g.data(), 16);
            put_le(b, at + 16, items[i].offset, 4);
            put_le(b, at + 20, items[i].length, 4);
            put_le(b, at + 24, items[i].bits, 4);
            // Data that would run past the file is left out while its table row stays, which lets
            // a test point an item outside the image.
            if (!items[i].data.empty() &&
                meta + items[i].offset + items[i].data.size() <= b.size()) {
                memcpy(b.data() + meta + items[i].offset, items[i].data.data(),
                       items[i].data.size());
            }
        }
    }
    for (const auto &e : s.bat) {
        // Needs a block table region in the spec, as BAT is 0 otherwise. Entries beyond the file's
        // end are dropped.
        if (bat + e.first * 8 + 8 <= b.size()) {
            put_le(b, bat + (size_t)e.first * 8, e.second, 8);
        }
    }
    for (const VhdxLogEntry &e : s.log) {
        std::vector<uint8_t> sectors = vhdx_log_entry(e, b.size());
        for (size_t i = 0; i < sectors.size(); i += 4096) {
            // Wraps sector by sector: with a 1 MiB log and AT = 0xFF000, the first sector is the
            // ring's last and the second lands at its start.
            size_t pos = (e.at + i) % s.log_length;
            memcpy(b.data() + s.log_offset + pos, sectors.data() + i, 4096);
        }
    }
    return b;
}

class VhdxTest : public VhdTest
{
  protected:
    void register_drivers() override
    {
        VhdTest::register_drivers();
        bdrv_register(&bdrv_vhdx);
    }
    // The open error of IMAGE, "" when it opens; the errno in *RET.
    static std::string vhdx_open_error(const std::vector<uint8_t> &image,
                                       int flags = BDRV_OPEN_READ_WRITE,
                                       std::string *stderr_text = nullptr)
    {
        zcow2_mem().files["x"] = image;
        std::string why;
        testing::internal::CaptureStderr();
        BlockDriverState *bs = open_options(on_mem("x", "vhdx"), flags, &why);
        // Taken before the image is closed, so the text holds what the open printed and nothing
        // from the close.
        std::string err = testing::internal::GetCapturedStderr();
        if (stderr_text) {
            *stderr_text = err;
        }
        if (bs) {
            bdrv_unref(bs);
        }
        return why;
    }
    static std::string create_vhdx(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("vhdx", vhdx_co_create, path, opts, ret);
    }
    static std::string create_vhdx_flat(const std::string &path, const std::string &options,
                                        int *ret = nullptr)
    {
        // A string that does not parse ends the test through error_abort; the returned text is
        // about the creation itself.
        ZuvoOpts *opts = zuvo_opts_create(&vhdx_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_vhdx, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    // Walks the region table and metadata of IMAGE as the format describes
    // them: block size, size, BAT offset, and the BAT's entries.
    struct Layout {
        uint64_t bat_offset = 0, meta_offset = 0, size = 0, log_offset = 0, log_length = 0;
        uint32_t block_size = 0, params_bits = 0, bat_length = 0;
        std::vector<uint64_t> bat;
    };
    static Layout layout(const std::vector<uint8_t> &b)
    {
        Layout l;
        // Picks the header with the higher sequence number, the second on a tie, without looking
        // at checksums.
        size_t h = get_le(b, 65536 + 8, 8) > get_le(b, 131072 + 8, 8) ? 65536 : 131072;
        l.log_length = get_le(b, h + 68, 4);
        l.log_offset = get_le(b, h + 72, 8);
        size_t rt = 192 * 1024;
        for (uint32_t i = 0; i < get_le(b, rt + 8, 4); i++) {
            size_t at = rt + 16 + i * 32;
            std::vector<uint8_t> g(b.begin() + at, b.begin() + at + 16);
            if (g == guid(G_BAT)) {
                l.bat_offset = get_le(b, at + 16, 8);
                l.bat_length = get_le(b, at + 24, 4);
            } else if (g == guid(G_META)) {
                l.meta_offset = get_le(b, at + 16, 8);
            }
        }
        for (uint32_t i = 0; i < get_le(b, l.meta_offset + 10, 2); i++) {
            size_t at = l.meta_offset + 32 + i * 32;
            std::vector<uint8_t> g(b.begin() + at, b.begin() + at + 16);
            size_t item = l.meta_offset + get_le(b, at + 16, 4);
            if (g == guid(G_FILE_PARAM)) {
                l.block_size = get_le(b, item, 4);
                l.params_bits = get_le(b, item + 4, 4);
            } else if (g == guid(G_SIZE)) {
                l.size = get_le(b, item, 8);
            }
        }
        // The region's length may promise more entries than the file holds; reading ends at the
        // file's last whole entry.
        for (uint32_t i = 0; i < l.bat_length / 8 && l.bat_offset + i * 8 + 8 <= b.size(); i++) {
            l.bat.push_back(get_le(b, l.bat_offset + i * 8, 8));
        }
        return l;
    }
};
