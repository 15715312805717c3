// The zcow2 test image writer and header reader.
#include "zcow2-image-builder.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace
{

constexpr uint32_t magic = 0x5a4649fb; // "ZFI" 0xFB
// Extension types the builder writes itself. zcow2_parse_header does not interpret them and
// returns type and data as stored.
constexpr uint32_t ext_backing_format = 0xe2792aca;
constexpr uint32_t ext_feature_table = 0x6803f857;
constexpr uint32_t ext_data_file = 0x44415441;

uint64_t get_refcount(const uint8_t *block, uint32_t order, uint64_t i)
{
    unsigned bits = 1u << order;
    if (bits < 8) {
        unsigned per_byte = 8 / bits;
        return (block[i / per_byte] >> (bits * (i % per_byte))) & ((1u << bits) - 1);
    }
    uint64_t v = 0;
    for (unsigned b = 0; b < bits / 8; b++) {
        v = v << 8 | block[i * (bits / 8) + b];
    }
    return v;
}

} // namespace

// Bits of COUNT above the entry's width are dropped.
void zcow2_put_refcount(uint8_t *block, uint32_t order, uint64_t i, uint64_t count)
{
    unsigned bits = 1u << order;
    if (bits < 8) {
        unsigned per_byte = 8 / bits;
        unsigned shift = bits * (i % per_byte);
        // The mask keeps the neighbours that share the byte. With order 2 and entry 3, the shift
        // is 4 and the mask 0xf0, so only the high half of byte 1 changes.
        uint8_t mask = (uint8_t)(((1u << bits) - 1) << shift);
        block[i / per_byte] = (uint8_t)((block[i / per_byte] & ~mask) | ((count << shift) & mask));
        return;
    }
    unsigned bytes = bits / 8;
    for (unsigned b = 0; b < bytes; b++) {
        block[i * bytes + b] = (uint8_t)(count >> (8 * (bytes - 1 - b)));
    }
}

namespace
{

// Writes one extension at POS and moves POS past it. The stored length is the unpadded one, while
// POS advances to a multiple of 8: 5 bytes of data store 5 and advance by 16. The image is not
// grown, so the space must already exist.
void append_ext(std::vector<uint8_t> &img, size_t &pos, uint32_t type, const void *data, size_t len)
{
    zcow2_put_be32(img, pos, type);
    zcow2_put_be32(img, pos + 4, (uint32_t)len);
    // The end marker passes a null pointer, which memcpy must not get even for length 0.
    if (len) {
        memcpy(img.data() + pos + 8, data, len);
    }
    pos += 8 + ((len + 7) & ~size_t(7));
}

} // namespace

// at() throws when the field reaches past the image, so the vector must already have its full
// size.
void zcow2_put_be32(std::vector<uint8_t> &img, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        img.at(offset + i) = (uint8_t)(v >> (24 - 8 * i));
    }
}

void zcow2_put_be64(std::vector<uint8_t> &img, size_t offset, uint64_t v)
{
    zcow2_put_be32(img, offset, (uint32_t)(v >> 32));
    zcow2_put_be32(img, offset + 4, (uint32_t)v);
}

uint32_t zcow2_get_be32(const std::vector<uint8_t> &img, size_t offset)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = (v << 8) | img.at(offset + i);
    }
    return v;
}

uint64_t zcow2_get_be64(const std::vector<uint8_t> &img, size_t offset)
{
    // The cast comes first because a 32-bit value cannot be shifted by 32.
    return ((uint64_t)zcow2_get_be32(img, offset) << 32) | zcow2_get_be32(img, offset + 4);
}

// Cluster 0 holds the header, 1 the refcount table, 2 the single refcount block, and the L1 table
// starts at 3. L1 entries stay zero, so the new image has no L2 tables or data clusters.
std::vector<uint8_t> zcow2_build_image(const Zcow2ImageSpec &spec, Zcow2Layout *layout)
{
    uint64_t cs = 1ULL << spec.cluster_bits;
    uint64_t l2_entries = cs / (spec.extended_l2 ? 16 : 8);
    // Guest bytes one L1 entry maps. With 64 KiB clusters and 8-byte entries that is 65536 * 8192
    // = 512 MiB, so the default 64 MiB image needs one entry.
    uint64_t span = cs * l2_entries;
    uint32_t l1_size = (uint32_t)((spec.size + span - 1) / span) + spec.extra_l1;
    // An image of size 0 still gets one L1 cluster, so the table offset lies inside the file.
    uint64_t l1_clusters = std::max<uint64_t>(1, (l1_size * 8 + cs - 1) / cs);

    Zcow2Layout l;
    l.cluster_size = cs;
    l.refcount_table_offset = cs;
    l.refcount_block_offset = 2 * cs;
    l.l1_table_offset = 3 * cs;
    l.l1_size = l1_size;
    uint64_t clusters = 3 + l1_clusters;
    l.file_size = clusters * cs;
    std::vector<uint8_t> img(l.file_size, 0);

    // One refcount block covers every cluster of the file.
    zcow2_put_be64(img, l.refcount_table_offset, l.refcount_block_offset);
    for (uint64_t c = 0; c < clusters; c++) {
        zcow2_put_refcount(img.data() + l.refcount_block_offset, spec.refcount_order, c, 1);
    }

    // These two bits follow from the other spec fields, so a test need not set them itself.
    // Version 2 has no such field and the value goes unused there.
    uint64_t incompat = spec.incompatible;
    if (spec.extended_l2) {
        incompat |= 1 << 4;
    }
    if (spec.compression_type) {
        incompat |= 1 << 3;
    }
    zcow2_put_be32(img, ZF_MAGIC, magic);
    zcow2_put_be32(img, ZF_VERSION, spec.version);
    zcow2_put_be32(img, ZF_CLUSTER_BITS, spec.cluster_bits);
    zcow2_put_be64(img, ZF_SIZE, spec.size);
    zcow2_put_be32(img, ZF_CRYPT, spec.crypt_method);
    zcow2_put_be32(img, ZF_L1_SIZE, l1_size);
    zcow2_put_be64(img, ZF_L1_OFFSET, l.l1_table_offset);
    zcow2_put_be64(img, ZF_REFTABLE_OFFSET, l.refcount_table_offset);
    zcow2_put_be32(img, ZF_REFTABLE_CLUSTERS, 1);

    size_t pos;
    if (spec.version == 2) {
        pos = 72;
    } else {
        uint32_t hl = spec.header_length ? spec.header_length
                                         : 112 + (uint32_t)spec.unknown_header_fields.size();
        zcow2_put_be64(img, ZF_INCOMPAT, incompat);
        zcow2_put_be64(img, ZF_COMPAT, spec.compatible);
        zcow2_put_be64(img, ZF_AUTOCLEAR, spec.autoclear);
        zcow2_put_be32(img, ZF_REFCOUNT_ORDER, spec.refcount_order);
        zcow2_put_be32(img, ZF_HEADER_LENGTH, hl);
        // The compression byte sits at offset 104 and belongs to the header only if the length
        // reaches past it.
        if (hl > 104) {
            img[ZF_COMPRESSION] = spec.compression_type;
        }
        std::copy(spec.unknown_header_fields.begin(), spec.unknown_header_fields.end(),
                  img.begin() + 112);
        // A spec may ask for a length below 104; the extensions still start after the fixed fields
        // and don't overwrite them.
        pos = std::max<size_t>(hl, 104);
    }
    if (!spec.backing_format.empty()) {
        append_ext(img, pos, ext_backing_format, spec.backing_format.data(),
                   spec.backing_format.size());
    }
    if (!spec.data_file.empty()) {
        append_ext(img, pos, ext_data_file, spec.data_file.data(), spec.data_file.size());
    }
    if (spec.feature_table) {
        static const struct {
            uint8_t type, bit;
            const char *name;
        } names[] = {
            {0, 0, "dirty bit"},        {0, 1, "corrupt bit"},         {0, 2, "external data file"},
            {0, 3, "compression type"}, {0, 4, "extended L2 entries"}, {1, 0, "lazy refcounts"},
            {2, 0, "bitmaps"},          {2, 1, "raw external data"}};
        // Each 48-byte record is a type byte, a bit number and a name padded with zeros to 46
        // bytes.
        std::vector<uint8_t> table(48 * 8, 0);
        for (size_t i = 0; i < 8; i++) {
            table[48 * i] = names[i].type;
            table[48 * i + 1] = names[i].bit;
            memcpy(&table[48 * i + 2], names[i].name, strlen(names[i].name));
        }
        append_ext(img, pos, ext_feature_table, table.data(), table.size());
    }
    for (const Zcow2TestExt &e : spec.extensions) {
        append_ext(img, pos, e.magic, e.data.data(), e.data.size());
    }
    // Type 0 ends the list. The backing file name, if there is one, follows directly.
    append_ext(img, pos, 0, nullptr, 0);
    if (!spec.backing_file.empty()) {
        zcow2_put_be64(img, ZF_BACKING_OFFSET, pos);
        zcow2_put_be32(img, ZF_BACKING_SIZE, (uint32_t)spec.backing_file.size());
        memcpy(img.data() + pos, spec.backing_file.data(), spec.backing_file.size());
    }
    // Cluster 1 is the refcount table, so everything above has to end within cluster 0.
    assert(pos + spec.backing_file.size() <= cs);
    if (layout) {
        *layout = l;
    }
    return img;
}

// On an early return ok stays false, though fields read up to then remain set.
Zcow2ParsedHeader zcow2_parse_header(const std::vector<uint8_t> &img, uint32_t cluster_size)
{
    Zcow2ParsedHeader h;
    if (img.size() < 72 || zcow2_get_be32(img, ZF_MAGIC) != magic) {
        return h;
    }
    h.version = zcow2_get_be32(img, ZF_VERSION);
    uint64_t backing_offset = zcow2_get_be64(img, ZF_BACKING_OFFSET);
    uint32_t backing_size = zcow2_get_be32(img, ZF_BACKING_SIZE);
    size_t pos = 72;
    if (h.version >= 3) {
        h.incompatible = zcow2_get_be64(img, ZF_INCOMPAT);
        h.compatible = zcow2_get_be64(img, ZF_COMPAT);
        h.autoclear = zcow2_get_be64(img, ZF_AUTOCLEAR);
        h.header_length = zcow2_get_be32(img, ZF_HEADER_LENGTH);
        if (h.header_length > 112) {
            h.unknown_header_fields.assign(img.begin() + 112, img.begin() + h.header_length);
        }
        pos = h.header_length;
    } else {
        h.header_length = 72;
    }
    // Extensions stop where the backing file name begins, or at the cluster's end without one.
    uint64_t end = backing_offset ? backing_offset : cluster_size;
    while (pos + 8 <= end) {
        uint32_t type = zcow2_get_be32(img, pos);
        uint32_t len = zcow2_get_be32(img, pos + 4);
        pos += 8;
        if (type == 0) {
            break;
        }
        // The loop condition keeps pos at or below end here, so the subtraction cannot wrap.
        if (len > end - pos) {
            return h;
        }
        h.extensions.push_back(
            {type, std::vector<uint8_t>(img.begin() + pos, img.begin() + pos + len)});
        pos += (len + 7) & ~size_t(7);
    }
    if (backing_offset) {
        h.backing_file.assign(img.begin() + backing_offset,
                              img.begin() + backing_offset + backing_size);
    }
    h.ok = true;
    return h;
}

std::vector<uint64_t> zcow2_read_refcounts(const std::vector<uint8_t> &img)
{
    uint32_t cluster_bits = zcow2_get_be32(img, ZF_CLUSTER_BITS);
    uint32_t version = zcow2_get_be32(img, ZF_VERSION);
    // Version 2 has no width field; its counts are 16 bits, order 4.
    uint32_t order = version >= 3 ? zcow2_get_be32(img, ZF_REFCOUNT_ORDER) : 4;
    uint64_t cs = 1ULL << cluster_bits;
    uint64_t per_block = cs * 8 >> order;
    uint64_t table = zcow2_get_be64(img, ZF_REFTABLE_OFFSET);
    uint64_t table_bytes = (uint64_t)zcow2_get_be32(img, ZF_REFTABLE_CLUSTERS) * cs;
    // Subtracting instead of adding keeps a huge table offset from wrapping past the check.
    if (table > img.size() || table_bytes > img.size() - table) {
        return {};
    }
    uint64_t clusters = (img.size() + cs - 1) / cs;
    std::vector<uint64_t> counts(clusters, 0);
    for (uint64_t t = 0; t < table_bytes / 8; t++) {
        uint64_t block = zcow2_get_be64(img, table + 8 * t) & ~0x1ffULL;
        // A zero entry means no block, so the clusters of its range keep count 0.
        if (!block) {
            continue;
        }
        if (block > img.size() - cs) {
            return {};
        }
        for (uint64_t i = 0; i < per_block; i++) {
            // With 512-byte clusters and 16-bit counts a block holds 256 entries, so table entry 2
            // starts at cluster 512.
            uint64_t c = t * per_block + i;
            uint64_t v = get_refcount(img.data() + block, order, i);
            if (c < clusters) {
                counts[c] = v;
            } else if (v) {
                // A nonzero count past the end of the file lengthens the result so callers can see
                // it; zero counts there are ignored.
                counts.resize(c + 1, 0);
                counts[c] = v;
                clusters = c + 1;
            }
        }
    }
    return counts;
}
