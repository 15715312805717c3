// Apple UDIF disk images (DMG), read-only: the "koly" trailer near the end
// of the file points at a resource fork or an XML property list holding
// "mish" block tables, whose chunks are stored raw, zlib- or
// bzip2-compressed, or not at all. The file is untrusted: every chunk's
// stored length and sector count is bounded before it sizes a buffer, and
// a chunk must decompress to exactly its declared size.
// The chunk table is sorted by first sector after loading (images list
// their chunks in any order) and overlapping chunks are refused, so that
// the lookup's binary search always finds the one chunk holding a sector.
#include "util/osdep.h"
#include "block/dmg.h"
#include "block/block-drivers.h"
#include "block/readonly-formats.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

#include <algorithm>
#include <numeric>
#include <vector>
#include <zlib.h>

// Opening walks the tables into one chunk list, records the largest sizes met, sorts the list and
// only then allocates the two buffers those sizes call for. Reads go sector by sector: each finds
// its chunk, decodes it whole into the shared buffer unless it is already there, and copies one
// sector out. The decoded chunk, the buffers and the zlib stream belong to the open image and are
// used under its lock. The two hooks must be filled before a table is parsed, because a chunk
// whose hook is null is left out of the list.
DmgUncompressFn dmg_uncompress_bz2 = nullptr;
DmgUncompressFn dmg_uncompress_lzfse = nullptr;

namespace
{

// UDZE and UDIG chunks read as zeros, UDRW is raw, UDZO goes through zlib, and UDBZ and ULFO
// through the hooks. UDCO is not accepted by dmg_is_known_block_type and so is warned about as
// unknown, while UDCM and UDLE are skipped silently.
enum : uint32_t {
    UDZE = 0,
    UDRW = 1,
    UDIG = 2,
    UDCO = 0x80000004,
    UDZO = 0x80000005,
    UDBZ = 0x80000006,
    ULFO = 0x80000007,
    UDCM = 0x7ffffffe,
    UDLE = 0xffffffff,
};

// The caps let later casts to 32 bits keep their value: 64 MiB is 67108864 bytes, or 131072
// sectors of 512 bytes, and a chunk's size in bytes still fits an unsigned int.
constexpr uint64_t DMG_LENGTHS_MAX = 64 * 1024 * 1024;
constexpr uint64_t DMG_SECTORCOUNTS_MAX = DMG_LENGTHS_MAX / 512;
constexpr uint64_t DMG_PLIST_MAX = 16 * 1024 * 1024;
constexpr uint32_t MISH_MAGIC = 0x6d697368;
constexpr uint32_t MISH_ENTRIES_AT = 204;
constexpr uint32_t MISH_ENTRY_SIZE = 40;

// The five arrays are parallel: index i describes one chunk in all of them, and only the first
// n_chunks entries count. After opening they are no longer changed, whereas current_chunk, both
// buffers and zstream change with reads and need the lock.
struct BDRVDMGState {
    CoMutex lock = {};
    uint32_t n_chunks = 0;
    uint32_t *types = nullptr;
    uint64_t *offsets = nullptr;
    uint64_t *lengths = nullptr;
    uint64_t *sectors = nullptr;
    uint64_t *sectorcounts = nullptr;
    // Index of the chunk whose contents uncompressed_chunk holds. The value n_chunks means that
    // none is held, which is_sector_in_chunk rejects before it indexes an array.
    uint32_t current_chunk = 0;
    uint8_t *compressed_chunk = nullptr;
    uint8_t *uncompressed_chunk = nullptr;
    z_stream zstream = {};
    bool zstream_ready = false;
};

// Lives only while the image is opened. The sizes start at 1 so that an image made solely of zero
// chunks, which raise neither of them, still asks for buffers of non-zero size.
struct DmgHeaderState {
    uint64_t data_fork_offset = 0;
    uint32_t max_compressed_size = 1;
    uint32_t max_sectors_per_chunk = 1;
};

BDRVDMGState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVDMGState *>(bs->opaque);
}

// The memcpy allows P to have any alignment, which table entries inside a byte buffer need. On a
// little-endian host the swap turns the stored bytes 00 00 02 00 into 512.
uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The return value has to be tested before *V is used, since *V is assigned even when the read
// fails.
int read_be32(BlockDriverState *bs, int64_t at, uint32_t *v)
{
    uint8_t b[4];
    int ret = bdrv_pread(bs->file, at, 4, b, 0);
    *v = load_be32(b);
    return ret;
}

int read_be64(BlockDriverState *bs, int64_t at, uint64_t *v)
{
    uint8_t b[8];
    int ret = bdrv_pread(bs->file, at, 8, b, 0);
    *v = load_be64(b);
    return ret;
}

// Scores by name alone and ignores the contents. The match is case-sensitive and needs something
// before the suffix: "a.dmg" scores 2, ".dmg" scores 0.
int dmg_probe(const uint8_t *, int, const char *filename)
{
    size_t len = filename ? strlen(filename) : 0;
    return len > 4 && !strcmp(filename + len - 4, ".dmg") ? 2 : 0;
}

// Decides which chunks enter the table. Sectors of a refused chunk belong to no chunk, so reading
// them later ends in -EIO while the rest of the image stays readable.
bool dmg_is_known_block_type(uint32_t type)
{
    switch (type) {
    case UDZE:
    case UDRW:
    case UDIG:
    case UDZO:
        return true;
    case UDBZ:
        return dmg_uncompress_bz2 != nullptr;
    case ULFO:
        return dmg_uncompress_lzfse != nullptr;
    default:
        return false;
    }
}

void warn_unknown_type(uint32_t type)
{
    // The flags are static, so they are shared by all images the process opens, and of several
    // unknown types only the first one met is named.
    static bool bz2_warned, lzfse_warned, unknown_warned;
    switch (type) {
    case UDBZ:
        warn_report_once_cond(&bz2_warned, "dmg-bzip2 module is missing, accessing bzip2 "
                                           "compressed blocks will result in I/O errors");
        break;
    case ULFO:
        warn_report_once_cond(&lzfse_warned, "dmg-lzfse module is missing, accessing lzfse "
                                             "compressed blocks will result in I/O errors");
        break;
    case UDCM:
    case UDLE:
        break;
    default:
        warn_report_once_cond(&unknown_warned,
                              "Image contains chunks of unknown type %x, accessing them will "
                              "result in I/O errors",
                              type);
        break;
    }
}

// Raises the header walk's buffer sizes for chunk I of S.
int update_max_chunk_size(BDRVDMGState *s, uint32_t i, DmgHeaderState *ds)
{
    switch (s->types[i]) {
    case UDRW:
        // Raw data is read straight into the buffer sized by sector count, so the two fields must
        // agree. A length of 1000 needs a count of 2; a count of 1 would leave the buffer too
        // short.
        if (s->sectorcounts[i] != DIV_ROUND_UP(s->lengths[i], 512)) {
            error_report("length %llu for chunk %u is inconsistent with sector count %llu",
                         (unsigned long long)s->lengths[i], i,
                         (unsigned long long)s->sectorcounts[i]);
            return -EINVAL;
        }
        ds->max_sectors_per_chunk = MAX(ds->max_sectors_per_chunk, (uint32_t)s->sectorcounts[i]);
        break;
    case UDZO:
    case UDBZ:
    case ULFO:
        ds->max_compressed_size = MAX(ds->max_compressed_size, (uint32_t)s->lengths[i]);
        ds->max_sectors_per_chunk = MAX(ds->max_sectors_per_chunk, (uint32_t)s->sectorcounts[i]);
        break;
    default:
        break;
    }
    return 0;
}

// Resizes *ARRAY to N elements; false (the array kept) when memory runs out.
template <typename T> bool grow(T **array, uint32_t n)
{
    T *bigger = g_try_renew(T, *array, n);
    if (!bigger) {
        return false;
    }
    *array = bigger;
    return true;
}

// Appends the usable chunks of one table to S, and may run many times for one image. A block that
// is too short or lacks the magic is skipped with success, because the containers hold other kinds
// of data too.
int dmg_read_mish_block(BDRVDMGState *s, DmgHeaderState *ds, const uint8_t *buffer, uint32_t count)
{
    if (count < MISH_ENTRIES_AT + MISH_ENTRY_SIZE || load_be32(buffer) != MISH_MAGIC) {
        return 0;
    }
    uint64_t first_sector = load_be64(buffer + 8);
    uint64_t data_offset = load_be64(buffer + 0x18);
    // Division drops a partial entry at the end: a block of 300 bytes has 96 after the header,
    // giving 2 entries. The size test above ensures at least one, so the arrays are never resized
    // to zero elements.
    uint32_t entries = (count - MISH_ENTRIES_AT) / MISH_ENTRY_SIZE;
    if (entries > UINT32_MAX - s->n_chunks) {
        return -EINVAL;
    }
    uint32_t room = s->n_chunks + entries;
    // Room is made for every entry, including those skipped below. If one resize fails, the arrays
    // already enlarged remain owned by S and n_chunks still describes valid entries.
    if (!grow(&s->types, room) || !grow(&s->offsets, room) || !grow(&s->lengths, room) ||
        !grow(&s->sectors, room) || !grow(&s->sectorcounts, room)) {
        return -ENOMEM;
    }

    // Advances only past accepted entries, so a skipped entry leaves no gap. The new chunks count
    // only once n_chunks is set after the loop; an error on the way leaves it at its old value.
    uint32_t i = s->n_chunks;
    for (uint32_t e = 0; e < entries; e++) {
        const uint8_t *entry = buffer + MISH_ENTRIES_AT + e * MISH_ENTRY_SIZE;
        uint32_t type = load_be32(entry);
        if (!dmg_is_known_block_type(type)) {
            warn_unknown_type(type);
            continue;
        }
        s->types[i] = type;
        // Entry sectors are relative to the table's own first sector: a table starting at 2048
        // with an entry at 16 gives sector 2064.
        s->sectors[i] = first_sector + load_be64(entry + 8);
        s->sectorcounts[i] = load_be64(entry + 0x10);
        // Zero chunks may cover any number of sectors, since reading them fills the caller's
        // memory directly and needs no buffer.
        if (type != UDZE && type != UDIG && s->sectorcounts[i] > DMG_SECTORCOUNTS_MAX) {
            error_report("sector count %llu for chunk %u is larger than max (%u)",
                         (unsigned long long)s->sectorcounts[i], i, (unsigned)DMG_SECTORCOUNTS_MAX);
            return -EINVAL;
        }
        // Three parts make up the file position: the data fork's start from the trailer, the
        // table's own data offset and the entry's offset.
        s->offsets[i] = ds->data_fork_offset + data_offset + load_be64(entry + 0x18);
        s->lengths[i] = load_be64(entry + 0x20);
        if (s->lengths[i] > DMG_LENGTHS_MAX) {
            error_report("length %llu for chunk %u is larger than max (%u)",
                         (unsigned long long)s->lengths[i], i, (unsigned)DMG_LENGTHS_MAX);
            return -EINVAL;
        }
        int ret = update_max_chunk_size(s, i, ds);
        if (ret < 0) {
            return ret;
        }
        i++;
    }
    s->n_chunks = i;
    return 0;
}

// The fork's header gives the offset of its data at byte 0 and the length at byte 8. The data is a
// run of records, each a 4-byte length followed by that many bytes, and each record is offered to
// dmg_read_mish_block.
int dmg_read_resource_fork(BlockDriverState *bs, DmgHeaderState *ds, uint64_t info_begin,
                           uint64_t info_length)
{
    BDRVDMGState *s = state_of(bs);
    uint32_t data_offset, data_length;
    int ret = read_be32(bs, (int64_t)info_begin, &data_offset);
    if (ret < 0) {
        return ret;
    }
    if (data_offset > info_length) {
        return -EINVAL;
    }
    ret = read_be32(bs, (int64_t)info_begin + 8, &data_length);
    if (ret < 0) {
        return ret;
    }
    // The sum is taken in 64 bits; two 32-bit values could otherwise wrap round and pass the test.
    if (data_length == 0 || (uint64_t)data_offset + data_length > info_length) {
        return -EINVAL;
    }
    uint64_t offset = info_begin + data_offset;
    uint64_t info_end = offset + data_length;
    std::vector<uint8_t> buffer;
    while (offset < info_end) {
        uint32_t count;
        if (info_end - offset < 4) {
            return -EINVAL;
        }
        ret = read_be32(bs, (int64_t)offset, &count);
        if (ret < 0) {
            return ret;
        }
        offset += 4;
        // Checked before the buffer is resized, so a record's length can never ask for more memory
        // than the fork has bytes left. An empty record is an error too.
        if (count == 0 || count > info_end - offset) {
            return -EINVAL;
        }
        buffer.resize(count);
        ret = bdrv_pread(bs->file, (int64_t)offset, count, buffer.data(), 0);
        if (ret < 0) {
            return ret;
        }
        ret = dmg_read_mish_block(s, ds, buffer.data(), count);
        if (ret < 0) {
            return ret;
        }
        offset += count;
    }
    return 0;
}

// Scans the text for data elements rather than parsing the XML, and decodes each from base64. A
// list without such elements returns 0; open_locked then refuses the image for having no chunks.
int dmg_read_plist_xml(BlockDriverState *bs, DmgHeaderState *ds, uint64_t info_begin,
                       uint64_t info_length)
{
    BDRVDMGState *s = state_of(bs);
    if (info_length == 0 || info_length > DMG_PLIST_MAX) {
        return -EINVAL;
    }
    // The extra byte holds a terminator, without which strstr could run past the end of the text.
    std::vector<char> text(info_length + 1);
    if (bdrv_pread(bs->file, (int64_t)info_begin, (int64_t)info_length, text.data(), 0) < 0) {
        return -EINVAL;
    }
    text[info_length] = '\0';
    char *data_begin = text.data();
    while ((data_begin = strstr(data_begin, "<data>"))) {
        data_begin += strlen("<data>");
        char *data_end = strstr(data_begin, "</data>");
        if (!data_end) {
            return -EINVAL;
        }
        *data_end = '\0';
        gsize len = 0;
        guchar *mish = g_base64_decode(data_begin, &len);
        // The decoded length must fit the 32-bit count the table reader takes. The decoded block
        // is freed before ret is tested, so the error return does not leak it.
        int ret = len > UINT32_MAX ? -EINVAL : dmg_read_mish_block(s, ds, mish, (uint32_t)len);
        g_free(mish);
        if (ret < 0) {
            return ret;
        }
        // The closing tag's first character has become a terminator. The search must resume beyond
        // it, or strstr would stop there and miss the later elements.
        data_begin = data_end + 1;
    }
    return 0;
}

// The trailer's offset T: found in the last 1023 bytes, at most 515 of
// them read.
int64_t dmg_find_koly_offset(BdrvChild *file, Error **errp)
{
    int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        error_setg_errno(errp, (int)-length, "Failed to get file size while reading UDIF trailer");
        return length;
    }
    if (length < 512) {
        error_setg(errp, "dmg file must be at least 512 bytes long");
        return -EINVAL;
    }
    int64_t offset = MAX(0, length - 1023);
    // 515 bytes give 512 starting positions for the 4-byte mark. For a file of 10000 bytes the
    // window starts at 8977 and the last position tried is 9488, which is 512 bytes before the
    // end.
    int64_t n = MIN(length, 515);
    uint8_t buffer[515];
    int ret = bdrv_pread(file, offset, n, buffer, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed while reading UDIF trailer");
        return ret;
    }
    for (int64_t i = 0; i + 4 <= n; i++) {
        if (!memcmp(buffer + i, "koly", 4)) {
            return offset + i;
        }
    }
    error_setg(errp, "Could not locate UDIF trailer in dmg file");
    return -EINVAL;
}

// Puts the chunk table in sector order and refuses overlapping chunks;
// chunks that cover no sector are dropped.
int sort_chunks(BDRVDMGState *s, Error **errp)
{
    std::vector<uint32_t> order(s->n_chunks);
    std::iota(order.begin(), order.end(), 0);
    std::erase_if(order, [s](uint32_t i) { return s->sectorcounts[i] == 0; });
    std::stable_sort(order.begin(), order.end(),
                     [s](uint32_t a, uint32_t b) { return s->sectors[a] < s->sectors[b]; });
    for (size_t k = 1; k < order.size(); k++) {
        uint32_t prev = order[k - 1], cur = order[k];
        // After sorting, comparing neighbours is enough. Subtracting the starts avoids adding a
        // start and a count, which could overflow. With 8 sectors from 0, a next chunk at 8 gives
        // 8 < 8 and passes, while one at 7 overlaps.
        if (s->sectors[cur] - s->sectors[prev] < s->sectorcounts[prev]) {
            error_setg(errp, "chunks %u and %u overlap, image file is corrupt", MIN(prev, cur),
                       MAX(prev, cur));
            return -EINVAL;
        }
    }
    // Collects into a second vector first, because writing in place would overwrite elements still
    // to be read. The result is never longer than the array, as dropped chunks only shorten it.
    auto permute = [&order](auto *array) {
        std::vector<std::remove_pointer_t<decltype(array)>> sorted;
        for (uint32_t i : order) {
            sorted.push_back(array[i]);
        }
        std::copy(sorted.begin(), sorted.end(), array);
    };
    permute(s->types);
    permute(s->offsets);
    permute(s->lengths);
    permute(s->sectors);
    permute(s->sectorcounts);
    s->n_chunks = (uint32_t)order.size();
    return 0;
}

// Also cleans up after an opening that failed halfway, so it must cope with any part of the state
// being unset. Clearing the pointers and the flag keeps a repeated call from freeing anything
// twice.
void free_state(BDRVDMGState *s)
{
    g_free(s->types);
    g_free(s->offsets);
    g_free(s->lengths);
    g_free(s->sectors);
    g_free(s->sectorcounts);
    zuvo_vfree(s->compressed_chunk);
    zuvo_vfree(s->uncompressed_chunk);
    s->types = nullptr;
    s->offsets = s->lengths = s->sectors = s->sectorcounts = nullptr;
    s->compressed_chunk = s->uncompressed_chunk = nullptr;
    s->n_chunks = 0;
    // inflateEnd may only follow a successful inflateInit, which the flag records.
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

// The order of steps matters: the modules come before the tables, whose parsing consults the
// hooks, and the buffers come after them, when the largest sizes are known. Errors return at once
// and leave the partial state for dmg_open to free.
int open_locked(BlockDriverState *bs, Error **errp)
{
    BDRVDMGState *s = state_of(bs);
    DmgHeaderState ds;
    // Built in here: the loader reports both present.
    if (module_load("block-", "dmg-bz2", errp) < 0 ||
        module_load("block-", "dmg-lzfse", errp) < 0) {
        return -EINVAL;
    }
    int64_t offset = dmg_find_koly_offset(bs->file, errp);
    if (offset < 0) {
        return (int)offset;
    }
    uint64_t koly = (uint64_t)offset;
    uint64_t rsrc_fork_offset, rsrc_fork_length, plist_xml_offset, plist_xml_length, sectors;
    int ret;
    if ((ret = read_be64(bs, offset + 0x18, &ds.data_fork_offset)) < 0 ||
        (ret = read_be64(bs, offset + 0x28, &rsrc_fork_offset)) < 0 ||
        (ret = read_be64(bs, offset + 0x30, &rsrc_fork_length)) < 0 ||
        (ret = read_be64(bs, offset + 0xd8, &plist_xml_offset)) < 0 ||
        (ret = read_be64(bs, offset + 0xe0, &plist_xml_length)) < 0 ||
        (ret = read_be64(bs, offset + 0x1ec, &sectors)) < 0) {
        return ret;
    }
    // Both areas must end at or before the trailer. Lengths are compared with the space left, so
    // no sum can overflow: with the trailer at 1000 and an offset of 900, a length of 100 passes
    // and 101 fails.
    if (ds.data_fork_offset > koly || rsrc_fork_offset >= koly ||
        rsrc_fork_length > koly - rsrc_fork_offset || plist_xml_offset >= koly ||
        plist_xml_length > koly - plist_xml_offset || (int64_t)sectors < 0) {
        return -EINVAL;
    }
    bs->total_sectors = (int64_t)sectors;

    // The resource fork takes precedence; the property list is read only if the fork is empty.
    if (rsrc_fork_length != 0) {
        ret = dmg_read_resource_fork(bs, &ds, rsrc_fork_offset, rsrc_fork_length);
    } else if (plist_xml_length != 0) {
        ret = dmg_read_plist_xml(bs, &ds, plist_xml_offset, plist_xml_length);
    } else {
        ret = -EINVAL;
    }
    if (ret < 0) {
        return ret;
    }
    if (s->n_chunks == 0) {
        return -EINVAL;
    }
    ret = sort_chunks(s, errp);
    if (ret < 0) {
        return ret;
    }

    s->compressed_chunk = static_cast<uint8_t *>(
        zuvo_try_blockalign(bs->file->bs, (size_t)ds.max_compressed_size + 1));
    s->uncompressed_chunk = static_cast<uint8_t *>(
        zuvo_try_blockalign(bs->file->bs, 512 * (size_t)ds.max_sectors_per_chunk));
    if (!s->compressed_chunk || !s->uncompressed_chunk) {
        return -ENOMEM;
    }
    if (inflateInit(&s->zstream) != Z_OK) {
        return -EINVAL;
    }
    s->zstream_ready = true;
    // Marks the buffer as holding no chunk. It must follow sort_chunks, which can lower n_chunks;
    // left at 0, it would make the first read of chunk 0 return a buffer never filled.
    s->current_chunk = s->n_chunks;
    zuvo_co_mutex_init(&s->lock);
    return 0;
}

int dmg_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = readonly_format_open(bs, options, open_locked, errp);
    if (ret < 0) {
        free_state(state_of(bs));
    }
    return ret;
}

// Testing the lower bound first keeps the subtraction from wrapping. A chunk of 8 sectors from 100
// holds 107, as 7 < 8, but not 108.
bool is_sector_in_chunk(const BDRVDMGState *s, uint32_t chunk, uint64_t sector)
{
    return chunk < s->n_chunks && sector >= s->sectors[chunk] &&
           sector - s->sectors[chunk] < s->sectorcounts[chunk];
}

// The chunk holding SECTOR, or n_chunks.
uint32_t search_chunk(const BDRVDMGState *s, uint64_t sector)
{
    const uint64_t *first = s->sectors;
    // Finds the first chunk starting after SECTOR, so the candidate is the one before it. With
    // starts 0, 8 and 100, sector 50 leads to the chunk at 8; if that has 8 sectors, 50 lies in a
    // gap and n_chunks is returned.
    const uint64_t *after = std::upper_bound(first, first + s->n_chunks, sector);
    if (after == s->sectors) {
        return s->n_chunks;
    }
    uint32_t chunk = (uint32_t)(after - s->sectors - 1);
    return is_sector_in_chunk(s, chunk, sector) ? chunk : s->n_chunks;
}

// Makes the chunk holding SECTOR the current one: 0 or -1.
int coroutine_fn dmg_read_chunk(BlockDriverState *bs, uint64_t sector)
{
    BDRVDMGState *s = state_of(bs);
    if (is_sector_in_chunk(s, s->current_chunk, sector)) {
        return 0;
    }
    uint32_t chunk = search_chunk(s, sector);
    if (chunk >= s->n_chunks) {
        return -1;
    }
    // The buffer is about to be overwritten, so the old chunk is forgotten first. If the read or
    // decoding fails, no later read can then mistake the partial contents for a valid chunk.
    s->current_chunk = s->n_chunks;
    uint64_t length = s->lengths[chunk];
    uint64_t offset = s->offsets[chunk];
    // Keeps the end of the read within int64_t, the type the block layer's offsets use.
    if (offset > (uint64_t)INT64_MAX - length) {
        return -1;
    }
    uint32_t type = s->types[chunk];
    switch (type) {
    case UDZO:
    case UDBZ:
    case ULFO: {
        if (bdrv_co_pread(bs->file, (int64_t)offset, (int64_t)length, s->compressed_chunk, 0) < 0) {
            return -1;
        }
        if (type == UDZO) {
            if (inflate_exactly(&s->zstream, s->compressed_chunk, (uint32_t)length,
                                s->uncompressed_chunk,
                                (uint32_t)(512 * s->sectorcounts[chunk])) < 0) {
                return -1;
            }
            break;
        }
        DmgUncompressFn fn = type == UDBZ ? dmg_uncompress_bz2 : dmg_uncompress_lzfse;
        if (!fn || fn(reinterpret_cast<char *>(s->compressed_chunk), (unsigned)length,
                      reinterpret_cast<char *>(s->uncompressed_chunk),
                      (unsigned)(512 * s->sectorcounts[chunk])) < 0) {
            return -1;
        }
        break;
    }
    case UDRW:
        if (bdrv_co_pread(bs->file, (int64_t)offset, (int64_t)length, s->uncompressed_chunk, 0) <
            0) {
            return -1;
        }
        if (length % 512) {
            // Clears the tail of the last sector so that it does not show an earlier chunk's
            // bytes. A length of 1000 clears 24 bytes, up to 1024, which the sector count checked
            // at load leaves room for.
            memset(s->uncompressed_chunk + length, 0, 512 - length % 512);
        }
        break;
    // The chunk still becomes current although the buffer keeps old data, so a caller must look at
    // the type before it uses the buffer.
    default: // UDZE, UDIG: nothing stored
        break;
    }
    s->current_chunk = chunk;
    return 0;
}

int coroutine_fn dmg_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVDMGState *s = state_of(bs);
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    uint64_t sector_num = (uint64_t)offset / BDRV_SECTOR_SIZE;
    uint64_t nb_sectors = (uint64_t)bytes / BDRV_SECTOR_SIZE;
    int ret = 0;
    // Held for the whole request: another coroutine could otherwise replace the current chunk
    // between decoding it and copying from it.
    zuvo_co_mutex_lock(&s->lock);
    for (uint64_t i = 0; i < nb_sectors; i++) {
        uint64_t sector = sector_num + i;
        // Neighbouring sectors usually hit the chunk already decoded, so this is cheap after the
        // first. On failure the sectors copied so far stay in QIOV, but the request as a whole
        // returns -EIO.
        if (dmg_read_chunk(bs, sector) < 0) {
            ret = -EIO;
            break;
        }
        size_t at = i * BDRV_SECTOR_SIZE;
        uint32_t chunk = s->current_chunk;
        if (s->types[chunk] == UDZE || s->types[chunk] == UDIG) {
            zuvo_iovec_memset(qiov, at, 0, BDRV_SECTOR_SIZE);
            continue;
        }
        // The buffer starts at the chunk's first sector: for a chunk from 100, sector 107 is the
        // one at index 7.
        uint64_t in_chunk = sector - s->sectors[chunk];
        zuvo_iovec_from_buf(qiov, at, s->uncompressed_chunk + in_chunk * BDRV_SECTOR_SIZE,
                            BDRV_SECTOR_SIZE);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

void dmg_close(BlockDriverState *bs)
{
    free_state(state_of(bs));
}

} // namespace

// The state size given here has to be that of the type state_of casts bs->opaque to.
BlockDriver bdrv_dmg = readonly_format_driver("dmg", sizeof(BDRVDMGState), dmg_probe, dmg_open,
                                              dmg_close, dmg_co_preadv);

static void bdrv_dmg_init(void)
{
    bdrv_register(&bdrv_dmg);
}

block_init(bdrv_dmg_init);
