// Builds zcow2 images byte by byte from the format's field tables, and
// reads a header cluster back, for the zcow2 tests.  Written from the
// format alone: it shares no code or record with the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Zcow2TestExt {
    uint32_t magic = 0;
    std::vector<uint8_t> data;
};

struct Zcow2ImageSpec {
    uint32_t version = 3;
    uint32_t cluster_bits = 16;
    uint64_t size = 64ULL << 20;
    uint32_t refcount_order = 4;
    bool extended_l2 = false;
    uint64_t incompatible = 0; // besides the extended-L2 and compression bits
    uint64_t compatible = 0;
    uint64_t autoclear = 0;
    // 0: 104 for version 3 without compression type, else 112 plus the
    // unknown fields.
    uint32_t header_length = 0;
    uint8_t compression_type = 0;
    uint32_t crypt_method = 0;
    std::vector<uint8_t> unknown_header_fields;
    std::string backing_file;
    std::string backing_format;
    std::string data_file;
    bool feature_table = false;
    // Written after the known extensions, before the end marker.
    std::vector<Zcow2TestExt> extensions;
    // Extra L1 entries past what the size needs.
    uint32_t extra_l1 = 0;
};

// Where the builder put the tables (byte offsets) and how long the file is.
struct Zcow2Layout {
    uint64_t cluster_size = 0;
    uint64_t refcount_table_offset = 0;
    uint64_t refcount_block_offset = 0;
    uint64_t l1_table_offset = 0;
    uint32_t l1_size = 0;
    uint64_t file_size = 0;
};

std::vector<uint8_t> zcow2_build_image(const Zcow2ImageSpec &spec, Zcow2Layout *layout = nullptr);

// Big-endian field access at a byte offset.
void zcow2_put_be32(std::vector<uint8_t> &img, size_t offset, uint32_t v);
void zcow2_put_be64(std::vector<uint8_t> &img, size_t offset, uint64_t v);
uint32_t zcow2_get_be32(const std::vector<uint8_t> &img, size_t offset);
uint64_t zcow2_get_be64(const std::vector<uint8_t> &img, size_t offset);

// Field offsets of the header, from the format's table.
enum Zcow2Field : size_t {
    ZF_MAGIC = 0,
    ZF_VERSION = 4,
    ZF_BACKING_OFFSET = 8,
    ZF_BACKING_SIZE = 16,
    ZF_CLUSTER_BITS = 20,
    ZF_SIZE = 24,
    ZF_CRYPT = 32,
    ZF_L1_SIZE = 36,
    ZF_L1_OFFSET = 40,
    ZF_REFTABLE_OFFSET = 48,
    ZF_REFTABLE_CLUSTERS = 56,
    ZF_NB_SNAPSHOTS = 60,
    ZF_SNAPSHOTS_OFFSET = 64,
    ZF_INCOMPAT = 72,
    ZF_COMPAT = 80,
    ZF_AUTOCLEAR = 88,
    ZF_REFCOUNT_ORDER = 96,
    ZF_HEADER_LENGTH = 100,
    ZF_COMPRESSION = 104,
};

// A header cluster read back: the fields, the extensions in file order up
// to the end marker, and the backing file name.
struct Zcow2ParsedHeader {
    uint32_t version = 0;
    uint32_t header_length = 0;
    uint64_t incompatible = 0;
    uint64_t compatible = 0;
    uint64_t autoclear = 0;
    std::vector<uint8_t> unknown_header_fields;
    std::vector<Zcow2TestExt> extensions;
    std::string backing_file;
    bool ok = false;
};

// The reference count of every cluster of IMG as its header, refcount
// table and blocks say (index = cluster); empty when a table or block lies
// outside the file.
std::vector<uint64_t> zcow2_read_refcounts(const std::vector<uint8_t> &img);
// COUNT into entry I of a refcount block of width 2^ORDER bits.
void zcow2_put_refcount(uint8_t *block, uint32_t order, uint64_t i, uint64_t count);

Zcow2ParsedHeader zcow2_parse_header(const std::vector<uint8_t> &img, uint32_t cluster_size);
