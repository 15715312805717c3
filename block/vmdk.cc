// The VMDK image driver's open side: the probe, the descriptor text as
// read, the headers of every extent kind with their checks, the extent
// list, close, reopen and the image information. The files are untrusted:
// every field is checked before it sizes an allocation or addresses a
// read.
#include "util/osdep.h"
#include "block/vmdk.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "migration/vmstate-ram.h"
#include "util/buffer.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"

namespace vmdk
{

namespace
{

// Reads four bytes as a big-endian number, so 12 34 56 78 gives 0x12345678 on every host. Each
// byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24 as a
// signed int would overflow. The caller must supply at least four bytes.
uint32_t get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Scores the start of a file: 100 for a match, 0 otherwise. Either magic number decides at once.
// Failing that, the bytes are taken as descriptor text, where comment lines and lines made of
// spaces are skipped and the first other line must be version=1, 2 or 3. "# x\nversion=1\n" gives
// 100, while "# x\nsize=1\n" gives 0.
int vmdk_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < 4) {
        return 0;
    }
    uint32_t magic = get_be32(buf);
    if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
        return 100;
    }
    const char *p = reinterpret_cast<const char *>(buf);
    const char *end = p + buf_size;
    while (p < end) {
        if (*p == '#') {
            while (p < end && *p != '\n') {
                p++;
            }
            p++;
            continue;
        }
        if (*p == ' ') {
            while (p < end && *p == ' ') {
                p++;
            }
            // A carriage return is accepted before the newline, so files with CRLF line ends pass
            // too. Spaces followed by anything else end the probe with 0.
            if (p < end && *p == '\r') {
                p++;
            }
            if (p >= end || *p != '\n') {
                return 0;
            }
            p++;
            continue;
        }
        if (p == end) {
            break;
        }
        // BUF is not terminated, so the remaining length is tested before each comparison: 10
        // bytes for the form with a bare newline, 11 for the one with CRLF. The newline is part of
        // the match, so "version=10" is refused.
        if (end - p >= 10 && (!strncmp("version=1\n", p, 10) || !strncmp("version=2\n", p, 10) ||
                              !strncmp("version=3\n", p, 10))) {
            return 100;
        }
        if (end - p >= 11 &&
            (!strncmp("version=1\r\n", p, 11) || !strncmp("version=2\r\n", p, 11) ||
             !strncmp("version=3\r\n", p, 11))) {
            return 100;
        }
        return 0;
    }
    return 0;
}

// The text at byte DESC_OFFSET of FILE: at most 0xFFFFF bytes, terminated.
char *vmdk_read_desc(BdrvChild *file, uint64_t desc_offset, Error **errp)
{
    // The length comes back as a negative errno on failure, which is why it is kept signed and
    // tested before use.
    int64_t size = bdrv_getlength(file->bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Could not access file");
        return nullptr;
    }
    // Callers pass the first four bytes of the result to get_be32, so a shorter file must stop
    // here.
    if (size < 4) {
        error_setg(errp, "File is too small, not a valid image");
        return nullptr;
    }
    // The cap bounds the allocation whatever the length of the file. The extra byte below holds
    // the terminator that the string searches rely on. The caller frees the buffer with g_free.
    size = MIN(size, DESC_READ_MAX);
    char *buf = static_cast<char *>(g_malloc(size + 1));
    int ret = bdrv_pread(file, (int64_t)desc_offset, size, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read from file");
        g_free(buf);
        return nullptr;
    }
    buf[size] = 0;
    return buf;
}

// Frees what an extent record owns, but not its file child. The pointers are cleared, so a second
// call does nothing, and a record whose table setup stopped halfway can be passed as well, since
// vmdk_add_extent zeroes new records and g_free accepts null.
void free_extent_tables(VmdkExtent *e)
{
    g_free(e->l1_table);
    g_free(e->l1_backup_table);
    g_free(e->l2_cache);
    g_free(e->type);
    e->l1_table = nullptr;
    e->l1_backup_table = nullptr;
    e->l2_cache = nullptr;
    e->type = nullptr;
}

// Drops all extents and leaves an empty list, so it can run again. It takes the graph write lock
// itself, hence callers must have released the read lock before.
void vmdk_free_extents(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        free_extent_tables(e);
        // An image that is its own single extent uses bs->file, which belongs to the node and must
        // stay. Other children were opened by vmdk_parse_extents for one extent each and are given
        // back here.
        if (e->file != bs->file) {
            bdrv_graph_wrlock_drained();
            bdrv_unref_child(bs, e->file);
            bdrv_graph_wrunlock();
        }
    }
    g_free(s->extents);
    s->extents = nullptr;
    s->num_extents = 0;
}

// Undoes the latest vmdk_add_extent after a later step of the same open failed. The file child is
// left attached: vmdk_parse_extents detaches it when it sees the error, so dropping it here too
// would release it twice.
void vmdk_free_last_extent(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    if (s->num_extents == 0) {
        return;
    }
    s->num_extents--;
    free_extent_tables(&s->extents[s->num_extents]);
    // One slot is kept even for an empty list, because resizing to zero elements would free the
    // array.
    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents ? s->num_extents : 1);
}

// Appends an extent of SECTORS over FILE; *NEW_EXTENT is the record.
int vmdk_add_extent(BlockDriverState *bs, BdrvChild *file, bool flat, int64_t sectors,
                    int64_t l1_offset, int64_t l1_backup_offset, uint64_t l1_size, int l2_size,
                    uint64_t cluster_sectors, VmdkExtent **new_extent, Error **errp)
{
    BDRVVmdkState *s = state_of(bs);
    // All checks come before the array grows, so a refused extent leaves the list as it was. Flat
    // extents pass a granularity of 0, which is an error only for the sparse kinds.
    if (cluster_sectors > MAX_GRAIN_SECTORS) {
        error_setg(errp, "Invalid granularity, image may be corrupt");
        return -EFBIG;
    }
    if (!flat && cluster_sectors == 0) {
        error_setg(errp, "Invalid zero granularity, image may be corrupt");
        return -EINVAL;
    }
    if (l1_size > MAX_L1_SIZE) {
        error_setg(errp, "L1 size too big");
        return -EFBIG;
    }
    // Extents lie end to end on the virtual disk. With a first extent of 2048 sectors, a second
    // one of 4096 starts at 2048 and gets end_sector 6144. The bound is written as a subtraction
    // so that the sum cannot overflow, and it also keeps the byte size of the whole disk within
    // int64_t.
    int64_t prev_end = s->num_extents ? s->extents[s->num_extents - 1].end_sector : 0;
    if (sectors < 0 || sectors > INT64_MAX / BDRV_SECTOR_SIZE - prev_end) {
        error_setg(errp, "Image too large");
        return -EFBIG;
    }
    int64_t nb_sectors = bdrv_getlength(file->bs);
    if (nb_sectors < 0) {
        return (int)nb_sectors;
    }
    nb_sectors = DIV_ROUND_UP(nb_sectors, BDRV_SECTOR_SIZE);

    // Growing the array may move it, so VmdkExtent pointers obtained before this call become
    // invalid. NEW_EXTENT is good only until the next extent is added or removed.
    s->extents = g_renew(VmdkExtent, s->extents, s->num_extents + 1);
    VmdkExtent *e = &s->extents[s->num_extents];
    s->num_extents++;
    memset(e, 0, sizeof(*e));
    e->file = file;
    e->flat = flat;
    e->sectors = sectors;
    e->l1_table_offset = l1_offset;
    e->l1_backup_table_offset = l1_backup_offset;
    e->l1_size = (unsigned int)l1_size;
    // The number of virtual sectors that one L1 entry covers: 512 L2 entries with grains of 128
    // sectors give 65536 sectors, or 32 MiB. It is 0 for flat extents.
    e->l1_entry_sectors = (uint64_t)l2_size * cluster_sectors;
    e->l2_size = l2_size;
    // A flat extent counts as one cluster as long as the extent itself.
    e->cluster_sectors = flat ? sectors : (int64_t)cluster_sectors;
    // New clusters start past the present end of the file, on a cluster boundary. A file of 66000
    // bytes takes up 129 sectors, so with clusters of 128 sectors the next one goes to sector 256.
    e->next_cluster_sector = flat ? 0 : ROUND_UP(nb_sectors, (int64_t)cluster_sectors);
    // The default is 32-bit table entries. vmdk_open_se_sparse raises this to 8 before the tables
    // are read.
    e->entry_size = 4;
    e->end_sector = prev_end + sectors;
    // The disk ends where its last extent ends, so the size grows with every extent added.
    bs->total_sectors = e->end_sector;
    if (new_extent) {
        *new_extent = e;
    }
    return 0;
}

// Loads the L1 table and, if there is one, its backup, then allocates the L2 cache. entry_size,
// l1_size, l2_size and the offsets must be final by now, because every size here derives from
// them. On failure the tables already allocated stay in the record, and the caller releases them
// through vmdk_free_last_extent.
int vmdk_init_tables(VmdkExtent *e, Error **errp)
{
    size_t l1_bytes = (size_t)e->l1_size * e->entry_size;
    int64_t file_len = bdrv_getlength(e->file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Could not read l1 table from extent '%s'",
                         e->file->bs->filename);
        return (int)file_len;
    }
    // A directory outside the file cannot be real: it would only size an
    // allocation.
    auto outside = [&](int64_t off) {
        // The offset is tested first, so that the subtraction cannot go negative. In a file of
        // 65536 bytes, a table of 1024 bytes at 65024 is outside, since only 512 bytes remain.
        return off < 0 || off > file_len || (int64_t)l1_bytes > file_len - off;
    };
    if (outside(e->l1_table_offset)) {
        error_setg(errp, "Could not read l1 table from extent '%s': beyond the end of the file",
                   e->file->bs->filename);
        return -EINVAL;
    }
    // A plain allocation would abort the process on failure, while the try variant lets the open
    // fail. At least one byte is requested because a zero-sized request returns null, which would
    // look like a lack of memory.
    e->l1_table = g_try_malloc(l1_bytes ? l1_bytes : 1);
    if (!e->l1_table) {
        return -ENOMEM;
    }
    int ret = bdrv_pread(e->file, e->l1_table_offset, (int64_t)l1_bytes, e->l1_table, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read l1 table from extent '%s'",
                         e->file->bs->filename);
        return ret;
    }
    // Offset 0 means that there is no backup table. seSparse extents are added with 0, which the
    // assertion relies on.
    if (e->l1_backup_table_offset) {
        assert(!e->sesparse);
        if (outside(e->l1_backup_table_offset)) {
            error_setg(errp,
                       "Could not read l1 backup table from extent '%s': beyond the end of the "
                       "file",
                       e->file->bs->filename);
            return -EINVAL;
        }
        e->l1_backup_table = static_cast<uint32_t *>(g_try_malloc(l1_bytes ? l1_bytes : 1));
        if (!e->l1_backup_table) {
            return -ENOMEM;
        }
        ret = bdrv_pread(e->file, e->l1_backup_table_offset, (int64_t)l1_bytes, e->l1_backup_table,
                         0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read l1 backup table from extent '%s'",
                             e->file->bs->filename);
            return ret;
        }
    }
    // One block holds L2_CACHE_SIZE whole L2 tables. With 512 entries of 4 bytes, each takes 2048
    // bytes.
    e->l2_cache = g_try_malloc((size_t)e->entry_size * e->l2_size * L2_CACHE_SIZE);
    if (!e->l2_cache) {
        return -ENOMEM;
    }
    return 0;
}

// Opens a VMDK3 extent. The header fields are 32 bits wide, and widening the directory sector
// before the shift keeps the byte offset from overflowing. Zero or oversized values are left to
// vmdk_add_extent to refuse.
int vmdk_open_vmfs_sparse(BlockDriverState *bs, BdrvChild *file, Error **errp)
{
    VMDK3Header h;
    // The header struct does not include the magic number, which fills the first four bytes of the
    // file.
    int ret = bdrv_pread(file, 4, sizeof(h), &h, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read header from file '%s'", file->bs->filename);
        return ret;
    }
    VmdkExtent *e;
    ret = vmdk_add_extent(bs, file, false, le32_to_cpu(h.disk_sectors),
                          (int64_t)le32_to_cpu(h.l1dir_offset) << 9, 0, le32_to_cpu(h.l1dir_size),
                          4096, le32_to_cpu(h.granularity), &e, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vmdk_init_tables(e, errp);
    // A negative result must not leave a half-built extent in the list, so the record is removed
    // before the error goes up.
    if (ret < 0) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Accepts one exact layout and refuses every deviation. The fields must already be in host order.
// A wrong magic number gives -EINVAL, and a recognised header with other values gives -ENOTSUP.
int check_se_sparse_const_header(const VMDKSESparseConstHeader *h, Error **errp)
{
    if (h->magic != 0x00000000cafebabeULL) {
        error_setg(errp, "Bad const header magic: 0x%016" PRIx64, h->magic);
        return -EINVAL;
    }
    if (h->version != 0x0000000200000001ULL) {
        error_setg(errp, "Unsupported version: 0x%016" PRIx64, h->version);
        return -ENOTSUP;
    }
    // Sizes are in sectors: grains of 8 are 4 KiB, and grain tables of 64 are 32 KiB, which holds
    // 4096 entries of 8 bytes.
    if (h->grain_size != 8) {
        error_setg(errp, "Unsupported grain size: %" PRIu64, h->grain_size);
        return -ENOTSUP;
    }
    if (h->grain_table_size != 64) {
        error_setg(errp, "Unsupported grain table size: %" PRIu64, h->grain_table_size);
        return -ENOTSUP;
    }
    if (h->flags != 0) {
        error_setg(errp, "Unsupported flags: 0x%016" PRIx64, h->flags);
        return -ENOTSUP;
    }
    if (h->reserved1 || h->reserved2 || h->reserved3 || h->reserved4) {
        error_setg(errp,
                   "Unsupported reserved bits: 0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64
                   " 0x%016" PRIx64,
                   h->reserved1, h->reserved2, h->reserved3, h->reserved4);
        return -ENOTSUP;
    }
    if (!buffer_is_zero(h->pad, sizeof(h->pad))) {
        error_setg(errp, "Unsupported non-zero const header padding");
        return -ENOTSUP;
    }
    return 0;
}

int check_se_sparse_volatile_header(const VMDKSESparseVolatileHeader *h, Error **errp)
{
    if (h->magic != 0x00000000cafecafeULL) {
        error_setg(errp, "Bad volatile header magic: 0x%016" PRIx64, h->magic);
        return -EINVAL;
    }
    // A pending journal means that the tables in the file may not be current, so the image is
    // refused rather than read without the replay.
    if (h->replay_journal) {
        error_setg(errp, "Image is dirty, Replaying journal not supported");
        return -ENOTSUP;
    }
    if (!buffer_is_zero(h->pad, sizeof(h->pad))) {
        error_setg(errp, "Unsupported non-zero volatile header padding");
        return -ENOTSUP;
    }
    return 0;
}

// Converts a header in place, eight bytes at a time, up to its pad member. This works only while
// every field before pad is a 64-bit integer; a narrower field would have its bytes mixed with its
// neighbour's on big-endian hosts. The copies through memcpy avoid any demand on alignment.
template <typename T> void le_fields_to_host(T *h)
{
    uint8_t *f = reinterpret_cast<uint8_t *>(h);
    for (size_t i = 0; i < offsetof(T, pad); i += 8) {
        uint64_t v;
        memcpy(&v, f + i, 8);
        v = le64_to_cpu(v);
        memcpy(f + i, &v, 8);
    }
}

// Opens a seSparse extent, for reading only. The constant header at offset 0 gives the place of
// the volatile header, so the first is converted and checked before its offset is used for the
// second read.
int vmdk_open_se_sparse(BlockDriverState *bs, BdrvChild *file, int flags, Error **errp)
{
    int ret = bdrv_apply_auto_read_only(bs, "No write support for seSparse images available", errp);
    if (ret < 0) {
        return ret;
    }
    (void)flags;
    VMDKSESparseConstHeader h;
    ret = bdrv_pread(file, 0, sizeof(h), &h, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read const header from file '%s'",
                         file->bs->filename);
        return ret;
    }
    le_fields_to_host(&h);
    ret = check_se_sparse_const_header(&h, errp);
    if (ret < 0) {
        return ret;
    }
    // The offsets and the capacity are in sectors, and the limit of 2^54 - 1 keeps them within
    // int64_t once multiplied by 512. The directory size is bounded before it is multiplied by 64
    // below, so that the product cannot wrap around and slip under the L1 limit in
    // vmdk_add_extent.
    if (h.volatile_header_offset > (uint64_t)INT64_MAX / 512 ||
        h.grain_dir_offset > (uint64_t)INT64_MAX / 512 || h.grain_dir_size > MAX_L1_SIZE ||
        h.capacity > (uint64_t)INT64_MAX / 512) {
        error_setg(errp, "Invalid SESparse header in file '%s'", file->bs->filename);
        return -EINVAL;
    }
    VMDKSESparseVolatileHeader vh;
    ret = bdrv_pread(file, (int64_t)h.volatile_header_offset * 512, sizeof(vh), &vh, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read volatile header from file '%s'",
                         file->bs->filename);
        return ret;
    }
    le_fields_to_host(&vh);
    ret = check_se_sparse_volatile_header(&vh, errp);
    if (ret < 0) {
        return ret;
    }
    VmdkExtent *e;
    // Both table sizes turn from sectors into entries, 64 entries of 8 bytes to a sector. The
    // grain table of 64 sectors becomes 4096 entries, so one directory entry covers 4096 * 8 =
    // 32768 sectors, or 16 MiB.
    ret = vmdk_add_extent(bs, file, false, (int64_t)h.capacity, (int64_t)h.grain_dir_offset * 512,
                          0, h.grain_dir_size * 64, (int)h.grain_table_size * 64, h.grain_size, &e,
                          errp);
    if (ret < 0) {
        return ret;
    }
    // These fields must be set between the two calls: vmdk_add_extent zeroes the record and
    // assumes 4-byte entries, and vmdk_init_tables computes its read sizes from entry_size.
    e->sesparse = true;
    e->sesparse_l2_tables_offset = h.grain_tables_offset;
    e->sesparse_clusters_offset = h.grains_offset;
    e->entry_size = sizeof(uint64_t);
    ret = vmdk_init_tables(e, errp);
    if (ret < 0) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Declared ahead because the open functions call each other in a ring: a VMDK4 file may carry a
// descriptor, whose extent lines may name further VMDK4 files.
int vmdk_open_desc_file(BlockDriverState *bs, int flags, char *buf, ZDict *options, Error **errp);

// Opens a VMDK4 file in one of two ways. A zero capacity with a descriptor offset makes the file a
// mere carrier for a descriptor, and everything then comes from its extent lines. Otherwise the
// file itself becomes one sparse extent, described by the header at its start or, if that says so,
// by the copy in the footer.
int vmdk_open_vmdk4(BlockDriverState *bs, BdrvChild *file, int flags, ZDict *options, Error **errp)
{
    BDRVVmdkState *s = state_of(bs);
    VMDK4Header header;
    int ret = bdrv_pread(file, 4, sizeof(header), &header, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read header from file '%s'", file->bs->filename);
        return -EINVAL;
    }
    // Zero has the same bytes in either byte order, so this test needs no conversion.
    if (header.capacity == 0) {
        uint64_t desc_offset = le64_to_cpu(header.desc_offset);
        if (desc_offset) {
            // in_extent is set while vmdk_parse_extents opens a sparse extent. Refusing a
            // descriptor there keeps files that name each other from recursing without end, and
            // ensures that each extent line adds one record at most.
            if (s->in_extent) {
                error_setg(errp, "invalid VMDK image descriptor");
                return -EINVAL;
            }
            if (desc_offset > (uint64_t)INT64_MAX / 512) {
                error_setg(errp, "Invalid descriptor offset");
                return -EINVAL;
            }
            char *buf = vmdk_read_desc(file, desc_offset << 9, errp);
            if (!buf) {
                return -EINVAL;
            }
            ret = vmdk_open_desc_file(bs, flags, buf, options, errp);
            g_free(buf);
            return ret;
        }
    }
    // An extent opened through a descriptor already has the type from that descriptor, so this
    // applies only to a file opened on its own.
    if (!s->create_type) {
        s->create_type = g_strdup("monolithicSparse");
    }

    // This must come before any other field is used, because the whole header is replaced by the
    // one from the footer and all later checks have to see the final values.
    if (le64_to_cpu(header.gd_offset) == VMDK4_GD_AT_END) {
        // New grains would go after the footer, which then no longer ends
        // the file: such files are only read.
        ret = bdrv_apply_auto_read_only(
            bs, "VMDK files whose grain directory is in the footer can only be read", errp);
        if (ret < 0) {
            return ret;
        }
        // The header that counts is in the footer, the last 1536 bytes.
        struct __attribute__((packed)) {
            EosMarker footer_marker;
            uint32_t magic;
            VMDK4Header header;
            uint8_t pad[512 - 4 - sizeof(VMDK4Header)];
            EosMarker eos_marker;
        } footer;
        static_assert(sizeof(footer) == 1536);
        int64_t len = bdrv_getlength(file->bs);
        if (len < 0) {
            error_setg_errno(errp, (int)-len, "Failed to read footer");
            return (int)len;
        }
        if (len < (int64_t)sizeof(footer)) {
            error_setg(errp, "Invalid footer");
            return -EINVAL;
        }
        // The footer starts three sectors before the end, counted in whole sectors. A file of 2049
        // sectors is read from sector 2046, at byte 1047552. The length check above keeps the
        // offset from going negative.
        ret = bdrv_pread(file, (len / 512 - 3) * 512, sizeof(footer), &footer, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to read footer");
            return ret;
        }
        // The magic number is stored big-endian and the remaining fields little-endian. Both
        // markers around the header copy must match exactly, so a file that merely ends in other
        // data is refused.
        if (get_be32(reinterpret_cast<uint8_t *>(&footer.magic)) != VMDK4_MAGIC ||
            le32_to_cpu(footer.footer_marker.size) != 0 ||
            le32_to_cpu(footer.footer_marker.type) != MARKER_FOOTER ||
            le64_to_cpu(footer.eos_marker.val) != 0 || le32_to_cpu(footer.eos_marker.size) != 0 ||
            le32_to_cpu(footer.eos_marker.type) != MARKER_END_OF_STREAM) {
            error_setg(errp, "Invalid footer");
            return -EINVAL;
        }
        header = footer.header;
    }

    uint32_t version = le32_to_cpu(header.version);
    uint32_t hflags = le32_to_cpu(header.flags);
    uint16_t compress = le16_to_cpu(header.compressAlgorithm);
    if (version > 3) {
        error_setg(errp, "Unsupported VMDK version %" PRIu32, version);
        return -ENOTSUP;
    }
    if (version == 3 && (flags & BDRV_OPEN_READ_WRITE) && compress != VMDK4_COMPRESSION_DEFLATE) {
        // Such files come from a product that writes them in place with
        // rules this driver does not follow.
        error_setg(errp, "VMDK version 3 must be read only");
        return -EINVAL;
    }
    uint32_t gtes = le32_to_cpu(header.num_gtes_per_gt);
    uint64_t granularity = le64_to_cpu(header.granularity);
    // Both factors are bounded before they are multiplied into l1_entry_sectors, and the zero test
    // after it protects the divisions that follow.
    if (gtes > 512) {
        error_setg(errp, "L2 table size too big");
        return -EINVAL;
    }
    if (granularity > MAX_GRAIN_SECTORS) {
        error_setg(errp, "Invalid granularity, image may be corrupt");
        return -EFBIG;
    }
    uint32_t l1_entry_sectors = gtes * (uint32_t)granularity;
    if (l1_entry_sectors == 0) {
        error_setg(errp, "L1 entry size is invalid");
        return -EINVAL;
    }
    uint64_t capacity = le64_to_cpu(header.capacity);
    // Rounds up without an addition that could overflow. With 65536 sectors to an L1 entry, a
    // capacity of 100000 gives 1 plus 1 for the remainder, so 2 entries.
    uint64_t l1_size = capacity / l1_entry_sectors + (capacity % l1_entry_sectors != 0);
    // Without the flag the redundant directory offset stays 0, which vmdk_init_tables takes as no
    // backup table.
    uint64_t rgd = 0;
    if (hflags & VMDK4_FLAG_RGD) {
        rgd = le64_to_cpu(header.rgd_offset);
    }
    uint64_t gd = le64_to_cpu(header.gd_offset);
    uint64_t grain_offset = le64_to_cpu(header.grain_offset);
    // The sector values are held below 2^54 here, so the shifts by 9 further down cannot overflow.
    if (rgd > (uint64_t)INT64_MAX / 512 || gd > (uint64_t)INT64_MAX / 512 ||
        grain_offset > (uint64_t)INT64_MAX / 512 || capacity > (uint64_t)INT64_MAX / 512) {
        error_setg(errp, "Invalid VMDK header offsets in file '%s'", file->bs->filename);
        return -EINVAL;
    }
    int64_t file_len = bdrv_getlength(file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    // The metadata has to be there up to the first grain. The length is rounded up to sectors, so
    // for a grain offset of 128 a file of 65025 bytes is enough and one of 65024 is not.
    if (DIV_ROUND_UP(file_len, 512) < (int64_t)grain_offset) {
        error_setg(errp, "File truncated, expecting at least %" PRId64 " bytes",
                   (int64_t)grain_offset * BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    VmdkExtent *e;
    ret = vmdk_add_extent(bs, file, false, (int64_t)capacity, (int64_t)gd << 9, (int64_t)rgd << 9,
                          l1_size, (int)gtes, granularity, &e, errp);
    if (ret < 0) {
        return ret;
    }
    e->compressed = compress == VMDK4_COMPRESSION_DEFLATE;
    if (e->compressed) {
        // Compression overrides whatever type was set before, including one taken from a
        // descriptor, so the old string is released first.
        g_free(s->create_type);
        s->create_type = g_strdup("streamOptimized");
    }
    e->has_marker = hflags & VMDK4_FLAG_MARKER;
    e->has_zero_grain = hflags & VMDK4_FLAG_ZERO_GRAIN;
    e->version = (int)version;
    ret = vmdk_init_tables(e, errp);
    if (ret < 0) {
        vmdk_free_last_extent(bs);
    }
    return ret;
}

// Picks the format from the first four bytes of BUF, which must hold at least that many. The
// headers are then read again from FILE, so BUF may be freed after the call.
int vmdk_open_sparse(BlockDriverState *bs, BdrvChild *file, int flags, const char *buf,
                     ZDict *options, Error **errp)
{
    uint32_t magic = get_be32(reinterpret_cast<const uint8_t *>(buf));
    switch (magic) {
    case VMDK3_MAGIC:
        return vmdk_open_vmfs_sparse(bs, file, errp);
    case VMDK4_MAGIC:
        return vmdk_open_vmdk4(bs, file, flags, options, errp);
    default:
        error_setg(errp, "Image not in VMDK format");
        return -EINVAL;
    }
}

// The value after NAME and SKIP characters up to the next double quote,
// at most MAX characters: 0, -1 when NAME is missing, -2 when the value is
// unterminated or too long.
int quoted_value(const char *desc, const char *name, size_t skip, size_t max, char **out)
{
    const char *p = strstr(desc, name);
    if (!p) {
        return -1;
    }
    // SKIP steps over the equals sign and the opening quote. For createType="vmfs" a skip of 2
    // lands on the v, and the next quote ends the value. The loop stops at the terminator, so a
    // text that breaks off right after the name gives -2 instead of a read past its end.
    p += strlen(name);
    for (size_t i = 0; i < skip; i++) {
        if (!*p) {
            return -2;
        }
        p++;
    }
    const char *q = strchr(p, '"');
    if (!q || (size_t)(q - p) > max) {
        return -2;
    }
    *out = g_strndup(p, q - p);
    return 0;
}

// Extent names come from the image: only plain host files are opened.
bool names_a_protocol(const char *name)
{
    // The json: form is tested by itself, in addition to the check for a protocol prefix.
    return strstart(name, "json:", nullptr) || path_has_protocol(name);
}

// Walks the descriptor line by line and adds an extent for each usable line, in the order of the
// text, which is also their order on the virtual disk. Lines that do not look like extents are
// passed over, while malformed ones end the open. Extents added before an error stay in the list
// and are released by the fail path of vmdk_open.
int vmdk_parse_extents(const char *desc, BlockDriverState *bs, ZDict *options, Error **errp)
{
    BDRVVmdkState *s = state_of(bs);
    g_autofree char *desc_file_dir = nullptr;
    const char *p = desc;
    int ret;

    while (*p) {
        const char *line_end = strchr(p, '\n');
        if (!line_end) {
            line_end = p + strlen(p);
        }
        // The scan stops at the end of the line.
        g_autofree char *line = g_strndup(p, line_end - p);
        p = *line_end ? line_end + 1 : line_end;

        // The widths in the format are one less than each array, which leaves room for the
        // terminator. The longest accepted type, VMFSSPARSE, has exactly 10 characters.
        char access[11] = "";
        char type[11] = "";
        char fname[512] = "";
        long long sectors = 0;
        long long flat_offset = -1;
        // A line such as RW 2048 FLAT "a-f001.vmdk" 128 fills five fields, and RW 2048 SPARSE
        // "a-s001.vmdk" fills four. Ordinary descriptor lines such as version=1 match fewer and
        // are skipped just below.
        int n = sscanf(line, "%10s %lld %10s \"%511[^\n\r\"]\" %lld", access, &sectors, type, fname,
                       &flat_offset);
        if (n < 4 || strcmp(access, "RW")) {
            continue;
        }
        // Only for messages: a trailing carriage return is left out of the line that is shown.
        size_t shown = strlen(line);
        if (shown && line[shown - 1] == '\r') {
            shown--;
        }
        // The number of fields depends on the type. FLAT needs its start offset, VMFS must not
        // have one and starts at 0, and the others must not have one either.
        if (!strcmp(type, "FLAT")) {
            if (n != 5 || flat_offset < 0) {
                error_setg(errp, "Invalid extent line: %.*s", (int)shown, line);
                return -EINVAL;
            }
        } else if (!strcmp(type, "VMFS")) {
            if (n == 4) {
                flat_offset = 0;
            } else {
                error_setg(errp, "Invalid extent line: %.*s", (int)shown, line);
                return -EINVAL;
            }
        } else if (n != 4) {
            error_setg(errp, "Invalid extent line: %.*s", (int)shown, line);
            return -EINVAL;
        }
        // Well-formed lines with an unknown type or without any sectors are ignored, not refused.
        // If no other line remains, the check after the loop fails the open.
        if (sectors <= 0 ||
            (strcmp(type, "FLAT") && strcmp(type, "SPARSE") && strcmp(type, "VMFS") &&
             strcmp(type, "VMFSSPARSE") && strcmp(type, "SESPARSE"))) {
            continue;
        }
        // The offset is in sectors and is shifted to bytes later, so it is bounded here. Sparse
        // types still carry -1, which passes and is not used.
        if (flat_offset > INT64_MAX / BDRV_SECTOR_SIZE) {
            error_setg(errp, "Invalid extent line: %.*s", (int)shown, line);
            return -EINVAL;
        }
        // Tested on the name as written, before a directory is put in front of it, so that it
        // covers absolute and relative names alike.
        if (names_a_protocol(fname)) {
            error_setg(errp, "Extent '%s' is not a plain file name", fname);
            return -EINVAL;
        }

        g_autofree char *extent_path = nullptr;
        if (path_is_absolute(fname)) {
            extent_path = g_strdup(fname);
        } else {
            // The directory is looked up at the first relative name and kept for the later ones. A
            // descriptor with only absolute names needs no directory at all.
            if (!desc_file_dir) {
                Error *local = nullptr;
                desc_file_dir = bdrv_dirname(bs->file->bs, &local);
                if (local) {
                    error_propagate_prepend(errp, local,
                                            "Cannot use relative paths with VMDK descriptor "
                                            "file '%s': ",
                                            bs->file->bs->filename);
                    return -EINVAL;
                }
            }
            extent_path = g_strconcat(desc_file_dir, fname, nullptr);
        }

        // The index is the number of extents so far, so the first extent takes its options from
        // extents.0 and the next from extents.1. The file driver is only a default; a driver
        // already given under that key stays.
        g_autofree char *key = g_strdup_printf("extents.%d", s->num_extents);
        g_autofree char *driver_key = g_strdup_printf("%s.driver", key);
        if (!zdict_haskey(options, driver_key)) {
            zdict_put_str(options, driver_key, "file");
        }
        BdrvChildRole role = BDRV_CHILD_DATA;
        // Flat files hold nothing but guest data. The sparse kinds also keep their tables in the
        // file, so they get the metadata role in addition.
        if (strcmp(type, "FLAT") && strcmp(type, "VMFS")) {
            role |= BDRV_CHILD_METADATA;
        }
        Error *local = nullptr;
        BdrvChild *extent_file =
            bdrv_open_child(extent_path, options, key, bs, &child_of_bds, role, false, &local);
        if (!extent_file) {
            error_propagate(errp, local);
            return -EINVAL;
        }

        VmdkExtent *e = nullptr;
        if (!strcmp(type, "FLAT") || !strcmp(type, "VMFS")) {
            ret = vmdk_add_extent(bs, extent_file, true, sectors, 0, 0, 0, 0, 0, &e, errp);
            if (ret >= 0) {
                // Set after the add because vmdk_add_extent zeroes the record. The value was
                // bounded above, so the shift fits.
                e->flat_start_offset = flat_offset << 9;
                int64_t len = bdrv_getlength(extent_file->bs);
                if (len < 0) {
                    ret = (int)len;
                } else if (e->flat_start_offset > INT64_MAX - sectors * BDRV_SECTOR_SIZE ||
                           len < e->flat_start_offset + sectors * BDRV_SECTOR_SIZE) {
                    int64_t want =
                        e->flat_start_offset > INT64_MAX - sectors * BDRV_SECTOR_SIZE
                            ? INT64_MAX
                            : (int64_t)(e->flat_start_offset + sectors * BDRV_SECTOR_SIZE);
                    error_setg(errp, "File truncated, expecting at least %" PRId64 " bytes", want);
                    vmdk_free_last_extent(bs);
                    ret = -EINVAL;
                }
            }
        } else if (!strcmp(type, "SPARSE") || !strcmp(type, "VMFSSPARSE")) {
            char *buf = vmdk_read_desc(extent_file, 0, errp);
            if (!buf) {
                ret = -EINVAL;
            } else {
                s->in_extent = true;
                ret = vmdk_open_sparse(bs, extent_file, bs->open_flags, buf, options, errp);
                s->in_extent = false;
            }
            g_free(buf);
            if (ret >= 0) {
                // The sparse openers do not hand back their record, but on success it is the one
                // just appended, the last in the list.
                e = &s->extents[s->num_extents - 1];
            }
        } else {
            ret = vmdk_open_se_sparse(bs, extent_file, bs->open_flags, errp);
            if (ret >= 0) {
                e = &s->extents[s->num_extents - 1];
            }
        }
        if (ret < 0) {
            bdrv_graph_wrlock_drained();
            bdrv_unref_child(bs, extent_file);
            bdrv_graph_wrunlock();
            return ret;
        }
        // Set for every kind once the extent is complete. An image opened without extent lines
        // never gets here, and its type stays null.
        e->type = g_strdup(type);
    }
    if (s->num_extents == 0) {
        error_setg(errp, "Invalid file: no extent lines present");
        return -EINVAL;
    }
    return 0;
}

// Takes the type from the descriptor text, refuses those it does not know, and lets the extent
// lines do the rest. BUF remains the caller's.
int vmdk_open_desc_file(BlockDriverState *bs, int, char *buf, ZDict *options, Error **errp)
{
    BDRVVmdkState *s = state_of(bs);
    char *ct = nullptr;
    if (quoted_value(buf, "createType", 2, 127, &ct) < 0) {
        error_setg(errp, "invalid VMDK image descriptor");
        return -EINVAL;
    }
    // monolithicSparse and streamOptimized are not in this list: vmdk_open_vmdk4 assigns them
    // itself from the binary header.
    static const char *const accepted[] = {"monolithicFlat",       "vmfs",
                                           "vmfsSparse",           "seSparse",
                                           "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"};
    bool ok = false;
    for (const char *a : accepted) {
        ok |= !strcmp(ct, a);
    }
    if (!ok) {
        error_setg(errp, "Unsupported image type '%s'", ct);
        g_free(ct);
        return -ENOTSUP;
    }
    g_free(s->create_type);
    // The string now belongs to the state, which frees it on close or on a failed open.
    s->create_type = ct;
    s->desc_offset = 0;
    return vmdk_parse_extents(buf, bs, options, errp);
}

// Opens the file child, then lets the first four bytes choose between a binary header and
// descriptor text. Both paths fill the extent list and set desc_offset, after which the parent
// hint and the content IDs are read from that place. The migration blocker comes last. Any failure
// after the file child is open releases the extents and the type.
int vmdk_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVVmdkState *s = state_of(bs);
    char *buf = nullptr;
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }

    bdrv_graph_rdlock_main_loop();
    {
        buf = vmdk_read_desc(bs->file, 0, errp);
        if (!buf) {
            ret = -EINVAL;
            goto fail;
        }
        // Four bytes are certain to be there, since vmdk_read_desc refuses anything shorter.
        uint32_t magic = get_be32(reinterpret_cast<uint8_t *>(buf));
        if (magic == VMDK3_MAGIC || magic == VMDK4_MAGIC) {
            ret = vmdk_open_sparse(bs, bs->file, flags, buf, options, errp);
            // With a binary header the descriptor is taken from the second sector, byte 512. This
            // is set after the call because vmdk_open_desc_file, which may run inside it, sets the
            // offset to 0.
            s->desc_offset = 0x200;
        } else {
            // The descriptor file holds only metadata.
            bdrv_graph_rdunlock_main_loop();
            // Changing the role and refreshing the permissions alter the graph and need the write
            // lock, which cannot be taken while the read lock is held. Hence the read lock is
            // dropped before and taken again after.
            bdrv_graph_wrlock();
            bs->file->role &= ~BDRV_CHILD_DATA;
            ret = bdrv_child_refresh_perms(bs, bs->file, errp);
            bdrv_graph_wrunlock();
            bdrv_graph_rdlock_main_loop();
            if (ret >= 0) {
                ret = vmdk_open_desc_file(bs, flags, buf, options, errp);
            }
        }
        if (ret < 0) {
            goto fail;
        }

        // The embedded or file descriptor: parent hint and content IDs.
        g_autofree char *desc = static_cast<char *>(g_malloc0(DESC_SIZE + 1));
        ret = bdrv_pread(bs->file, (int64_t)s->desc_offset, DESC_SIZE, desc, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read the VMDK descriptor");
            goto fail;
        }
        char *hint = nullptr;
        int r = quoted_value(desc, "parentFileNameHint", 2, BDRV_NAME_BUF_SIZE - 1, &hint);
        // A missing hint, -1, just means that there is no parent. Only a value that is
        // unterminated or too long for the name buffers fails the open.
        if (r == -2) {
            error_setg(errp, "Invalid parentFileNameHint in the VMDK descriptor");
            ret = -EINVAL;
            goto fail;
        }
        if (r == 0) {
            // An empty hint also means no parent, so the backing fields are left untouched.
            if (*hint) {
                pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), hint);
                pstrcpy(bs->backing_file, sizeof(bs->backing_file), hint);
                pstrcpy(bs->backing_format, sizeof(bs->backing_format), "vmdk");
            }
            g_free(hint);
        }
        // vmdk_read_cid reads at desc_offset, so it can run only after one of the two paths above
        // has set it.
        if (vmdk_read_cid(bs, 0, &s->cid) < 0 || vmdk_read_cid(bs, 1, &s->parent_cid) < 0) {
            error_setg(errp, "Could not read the content IDs of the VMDK descriptor");
            ret = -EINVAL;
            goto fail;
        }
    }
    bdrv_graph_rdunlock_main_loop();

    zuvo_co_mutex_init(&s->lock);
    error_setg(&s->migration_blocker,
               "The vmdk format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        // The read lock is already released here, so the jump goes past the unlock.
        goto fail_unlocked;
    }
    g_free(buf);
    return 0;

fail:
    // The unlock must come before vmdk_free_extents, which takes the write lock.
    bdrv_graph_rdunlock_main_loop();
fail_unlocked:
    g_free(buf);
    g_free(s->create_type);
    s->create_type = nullptr;
    vmdk_free_extents(bs);
    return ret;
}

void vmdk_close(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    vmdk_free_extents(bs);
    g_free(s->create_type);
    s->create_type = nullptr;
    migrate_del_blocker(&s->migration_blocker);
}

// Kept between the prepare and the commit or abort of a reopen: one flag per extent, in list
// order, set when the extent lives in bs->file itself.
struct BDRVVmdkReopenState {
    bool *extents_using_bs_file;
};

// Records which extents share bs->file while the old pointer can still be compared. After the
// reopen bs->file may be another child, and the link could no longer be told from the stored
// pointers.
int vmdk_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **)
{
    BDRVVmdkState *s = state_of(state->bs);
    auto *rs = g_new0(BDRVVmdkReopenState, 1);
    // At least one element is allocated, so the array pointer is not null even without extents.
    rs->extents_using_bs_file = g_new0(bool, s->num_extents ? s->num_extents : 1);
    for (int i = 0; i < s->num_extents; i++) {
        rs->extents_using_bs_file[i] = s->extents[i].file == state->bs->file;
    }
    state->opaque = rs;
    return 0;
}

// Shared by commit and abort. It accepts a null state and clears the pointer, so a repeated call
// has no effect.
void vmdk_reopen_clean(BDRVReopenState *state)
{
    auto *rs = static_cast<BDRVVmdkReopenState *>(state->opaque);
    if (rs) {
        g_free(rs->extents_using_bs_file);
    }
    g_free(rs);
    state->opaque = nullptr;
}

// Points the flagged extents at the current bs->file. The flags are matched by index, so the
// extent list must not change between prepare and commit.
void vmdk_reopen_commit(BDRVReopenState *state)
{
    BDRVVmdkState *s = state_of(state->bs);
    auto *rs = static_cast<BDRVVmdkReopenState *>(state->opaque);
    for (int i = 0; i < s->num_extents; i++) {
        if (rs->extents_using_bs_file[i]) {
            s->extents[i].file = state->bs->file;
        }
    }
    vmdk_reopen_clean(state);
}

void vmdk_reopen_abort(BDRVReopenState *state)
{
    vmdk_reopen_clean(state);
}

// Builds a report in which all strings are copies, so it stays valid after the image is closed.
// The caller owns the result. A null create type or extent type is reported as an empty string.
ImageInfoSpecific *vmdk_get_specific_info(BlockDriverState *bs, Error **)
{
    BDRVVmdkState *s = state_of(bs);
    auto *info = g_new0(ImageInfoSpecificVmdk, 1);
    info->create_type = g_strdup(s->create_type ? s->create_type : "");
    info->cid = s->cid;
    info->parent_cid = s->parent_cid;
    // tail holds the address of the link to fill next, which appends each node at the end and
    // keeps the order of the extents without a special case for the first.
    VmdkExtentInfoList **tail = &info->extents;
    for (int i = 0; i < s->num_extents; i++) {
        VmdkExtent *e = &s->extents[i];
        auto *ei = g_new0(VmdkExtentInfo, 1);
        ei->filename = g_strdup(e->file->bs->filename);
        ei->format = g_strdup(e->type ? e->type : "");
        ei->virtual_size = e->sectors * BDRV_SECTOR_SIZE;
        // A flat extent stores its whole length as the cluster size, which would mislead here, so
        // the field is left out. Sparse sizes turn into bytes: 128 sectors become 65536.
        if (!e->flat) {
            ei->has_cluster_size = true;
            ei->cluster_size = e->cluster_sectors * BDRV_SECTOR_SIZE;
        }
        if (e->compressed) {
            ei->has_compressed = true;
            ei->compressed = true;
        }
        auto *node = g_new0(VmdkExtentInfoList, 1);
        node->value = ei;
        *tail = node;
        tail = &node->next;
    }
    auto *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_VMDK;
    spec->u.vmdk.data = info;
    return spec;
}

// Collects the options of the file child and, when the backing file was overridden, those of the
// backing child. Children opened for extent lines are not included.
void vmdk_gather_child_options(BlockDriverState *bs, ZDict *target, bool backing_overridden)
{
    // The child goes on using its options object, so a reference is taken before the same object
    // is also put into TARGET.
    zobject_ref(bs->file->bs->full_open_options);
    zdict_put_obj(target, "file", ZOBJECT(bs->file->bs->full_open_options));
    if (backing_overridden) {
        if (bs->backing) {
            zobject_ref(bs->backing->bs->full_open_options);
            zdict_put_obj(target, "backing", ZOBJECT(bs->backing->bs->full_open_options));
        } else {
            // An explicit null states that the override left the image without a backing file,
            // which differs from having no such key.
            zdict_put_null(target, "backing");
        }
    }
}

BlockDriver vmdk_driver()
{
    BlockDriver drv;
    drv.format_name = "vmdk";
    drv.instance_size = sizeof(BDRVVmdkState);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.create_opts = &vmdk_create_opts;
    drv.bdrv_probe = vmdk_probe;
    drv.bdrv_open = vmdk_open;
    drv.bdrv_close = vmdk_close;
    drv.bdrv_reopen_prepare = vmdk_reopen_prepare;
    drv.bdrv_reopen_commit = vmdk_reopen_commit;
    drv.bdrv_reopen_abort = vmdk_reopen_abort;
    drv.bdrv_co_create = vmdk_co_create;
    drv.bdrv_co_create_opts = vmdk_co_create_opts;
    drv.bdrv_gather_child_options = vmdk_gather_child_options;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_get_specific_info = vmdk_get_specific_info;
    // Hands the table to the I/O side, which adds its own callbacks to those set here.
    vmdk_fill_io_ops(&drv);
    return drv;
}

} // namespace

// Reads one content ID, the parent's when PARENT is nonzero, from the descriptor at desc_offset,
// so that offset must be set first. The file is read anew on every call and the cached IDs in the
// state are not touched. On failure a negative errno is returned and *PCID keeps its value.
int vmdk_read_cid(BlockDriverState *bs, int parent, uint32_t *pcid)
{
    BDRVVmdkState *s = state_of(bs);
    g_autofree char *desc = static_cast<char *>(g_malloc0(DESC_SIZE));
    int ret = bdrv_pread(bs->file, (int64_t)s->desc_offset, DESC_SIZE, desc, 0);
    if (ret < 0) {
        return ret;
    }
    // The last byte is given up for a terminator, since the block read from the file need not
    // contain one.
    desc[DESC_SIZE - 1] = '\0';
    const char *name = parent ? "parentCID" : "CID";
    const char *p = strstr(desc, name);
    if (!p) {
        return -EINVAL;
    }
    p += strlen(name);
    if (!*p) {
        return -EINVAL;
    }
    // Steps over the equals sign. The number is hexadecimal without a prefix, so CID=0000001f
    // gives 31.
    p++;
    unsigned int cid;
    if (sscanf(p, "%x", &cid) != 1) {
        return -EINVAL;
    }
    *pcid = cid;
    return 0;
}

} // namespace vmdk

// Registration passes the address of this object, so it has static storage and lives as long as
// the process.
BlockDriver bdrv_vmdk = vmdk::vmdk_driver();

static void bdrv_vmdk_init(void)
{
    bdrv_register(&bdrv_vmdk);
}

block_init(bdrv_vmdk_init);
