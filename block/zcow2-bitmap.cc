// Persistent dirty bitmaps of zcow2 images: the bitmap directory named by
// the bitmaps header extension, each entry's bitmap table and the clusters
// of serialised bits it points to.  Bitmaps load at open (and are marked in
// use in the image at once when it is writable), are stored anew at close,
// inactivation and the switch to read-only, and their clusters are counted
// by the consistency check.  Everything read from the image is checked
// before it sizes an allocation or a read.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "util/error.h"
#include "util/host-utils.h"

// Moves dirty bitmaps between the image and the node's in-memory list by way of a Zcow2BitmapList,
// a host-order copy of the stored directory. bitmap_list_load reads and checks that copy, and
// bitmap_list_store writes it back. A store goes bottom up: bit clusters, bitmap table, directory,
// then the header, so the header comes to name a new directory only after the data below it is
// written. The shared state is the directory offset, its size, the bitmap count and the autoclear
// bit in BDRVZcow2State, which have to change together. BME_FLAG_IN_USE ties both ends: loading
// sets it in a writable image, and a successful store clears it.
uint64_t zcow2_bitmap_io_limit = 1 << 20;

namespace
{

// Counted in table entries: 2^27 of them take 8 bytes each, so a table is at most 1 GiB in the
// file and in memory.
constexpr uint32_t BME_MAX_TABLE_SIZE = 0x8000000;
// The product of table entries and cluster size is held to this, 2^29 bytes. With 64 KiB clusters
// that leaves 8192 table entries, far below BME_MAX_TABLE_SIZE.
constexpr uint64_t BME_MAX_PHYS_SIZE = 0x20000000;
constexpr uint32_t BME_MAX_GRANULARITY_BITS = 31;
constexpr uint32_t BME_MIN_GRANULARITY_BITS = 9;
constexpr uint32_t BME_MAX_NAME_SIZE = 1023;

// Set while the stored bits may lag behind memory. Loading such an entry makes an inconsistent
// bitmap without reading its data, and a store may replace only an entry that carries it.
constexpr uint32_t BME_FLAG_IN_USE = 1u << 0;
// Records whether the bitmap was enabled when stored; an entry without it is loaded and then
// disabled.
constexpr uint32_t BME_FLAG_AUTO = 1u << 1;
constexpr uint32_t BME_RESERVED_FLAGS = 0xfffffffcu;

// The three masks split a table entry with no overlap: bit 0 is the flag, bits 9 to 55 are the
// offset, and bits 1 to 8 and 56 to 63 must be zero.
constexpr uint64_t BME_TABLE_ENTRY_RESERVED_MASK = UINT64_C(0xff000000000001fe);
constexpr uint64_t BME_TABLE_ENTRY_OFFSET_MASK = UINT64_C(0x00fffffffffffe00);
// Valid only with a zero offset, where it says that the whole part is set without spending a
// cluster on it. The loader honours it, while store_bitmap_data gives a fully set part a cluster
// like any other.
constexpr uint64_t BME_TABLE_ENTRY_FLAG_ALL_ONES = 1;

constexpr uint8_t BT_DIRTY_TRACKING_BITMAP = 1;

// Mirrors the bytes in the file, so it is packed and its wider fields are big-endian there.
// bitmap_dir_entry_to_cpu must run before a field is used as a number, and bitmap_dir_entry_to_be
// just before the entry is copied out.
typedef struct __attribute__((packed)) Zcow2BitmapDirEntry {
    uint64_t bitmap_table_offset;
    uint32_t bitmap_table_size;
    uint32_t flags;
    uint8_t type;
    uint8_t granularity_bits;
    uint16_t name_size;
    uint32_t extra_data_size;
    // Then the extra data, the name and the padding to 8 bytes.
} Zcow2BitmapDirEntry;
static_assert(sizeof(Zcow2BitmapDirEntry) == 24);

// Where a bitmap's table lies, with its size in entries and not bytes: the table takes size * 8
// bytes in the file. An offset of zero means there is no table, either because none is stored yet
// or because it was freed. The link is used only when old tables are queued to be dropped.
struct Zcow2BitmapTable {
    uint64_t offset;
    uint32_t size;
    ZSIMPLEQ_ENTRY(Zcow2BitmapTable) entry;
};
ZSIMPLEQ_HEAD(Zcow2BitmapTableList, Zcow2BitmapTable);

// One directory entry in host order. It owns its name, but dirty_bitmap is only a borrowed pointer
// to the node's bitmap, which bitmap_free leaves alone. That pointer is null until
// store_persistent_dirty_bitmaps_co links the two, and the store path reads null as an entry to
// carry over unchanged.
struct Zcow2Bitmap {
    Zcow2BitmapTable table;
    uint32_t flags;
    uint8_t granularity_bits;
    char *name;
    BdrvDirtyBitmap *dirty_bitmap;
    ZSIMPLEQ_ENTRY(Zcow2Bitmap) entry;
};
ZSIMPLEQ_HEAD(Zcow2BitmapList, Zcow2Bitmap);

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Looks at this node only, not at the file below it; zcow2_reopen_bitmaps_rw tests the file child
// separately.
bool can_write(BlockDriverState *bs)
{
    return !bdrv_is_read_only(bs) && !(bdrv_get_flags(bs) & BDRV_OPEN_INACTIVE);
}

// Entries are padded to 8 bytes, so each one starts aligned within the directory. A three letter
// name without extra data takes 24 + 3 = 27 bytes, rounded up to 32.
uint64_t calc_dir_entry_size(size_t name_size, size_t extra_data_size)
{
    return ROUND_UP(sizeof(Zcow2BitmapDirEntry) + name_size + extra_data_size, 8);
}

// Needs the entry in host order: with the sizes still big-endian the result would be meaningless.
// The sum is made in size_t, so a huge extra_data_size does not wrap at 32 bits on a 64-bit host
// and fails the caller's bounds check instead.
uint64_t dir_entry_size(const Zcow2BitmapDirEntry *e)
{
    return calc_dir_entry_size(e->name_size, e->extra_data_size);
}

// Bytes of the serialised bits of a disk of LEN bytes at GRANULARITY: one
// bit per granule, rounded to whole bytes.
uint64_t bitmap_bytes(uint64_t len, uint64_t granularity)
{
    return DIV_ROUND_UP(DIV_ROUND_UP(len, granularity), 8);
}

// Whether a bitmap of LEN bytes of disk at GRANULARITY fits the limits of
// the format for CLUSTER_SIZE: a table of at most 2^27 clusters of bits
// that are together at most 512 MiB.
bool bitmap_size_fits(uint64_t len, uint64_t granularity, uint64_t cluster_size)
{
    uint64_t bytes = bitmap_bytes(len, granularity);
    return bytes <= BME_MAX_PHYS_SIZE && bytes <= (uint64_t)BME_MAX_TABLE_SIZE * cluster_size;
}

// Tests a bitmap before it is stored, against limits that check_dir_entry would otherwise hit only
// after its clusters were written. No upper bound on granularity is tested because a 32-bit power
// of two is at most 2^31, which is BME_MAX_GRANULARITY_BITS. A granularity that is zero or not a
// power of two is a caller's mistake and asserts.
int check_constraints_on_bitmap(BlockDriverState *bs, const char *name, uint32_t granularity,
                                Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    assert(granularity > 0 && is_power_of_2(granularity));
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, (int)-len, "Failed to get size of '%s'",
                         bdrv_get_device_or_node_name(bs));
        return (int)len;
    }
    if (granularity < 512) {
        error_setg(errp, "Granularity is under minimum (%llu bytes)", 512ULL);
        return -EINVAL;
    }
    if (!bitmap_size_fits((uint64_t)len, granularity, s->cluster_size)) {
        error_setg(errp, "Too much space will be occupied by the bitmap. Use larger granularity");
        return -EINVAL;
    }
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_setg(errp, "Name length exceeds maximum (%u characters)", BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

// Used in both directions, on entries just read and on entries about to be written, always in host
// order. When writing, it also demands that the bitmap already has a table: a zero offset or size
// is refused, so store_bitmap has to run before the directory is built.
int coroutine_fn check_dir_entry(BlockDriverState *bs, const Zcow2BitmapDirEntry *e)
{
    BDRVZcow2State *s = state_of(bs);
    // The table must start on a cluster boundary. The granularity bound matters beyond the format,
    // since load_bitmap shifts a 32-bit one by this many bits and a value of 32 would be
    // undefined.
    if (e->bitmap_table_size == 0 || e->bitmap_table_offset == 0 ||
        offset_into_cluster(s, (int64_t)e->bitmap_table_offset) ||
        e->bitmap_table_size > BME_MAX_TABLE_SIZE ||
        e->granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e->granularity_bits < BME_MIN_GRANULARITY_BITS || (e->flags & BME_RESERVED_FLAGS) ||
        e->name_size > BME_MAX_NAME_SIZE || e->type != BT_DIRTY_TRACKING_BITMAP) {
        return -EINVAL;
    }
    int64_t len = bdrv_co_getlength(bs);
    if (len < 0) {
        return (int)len;
    }
    uint64_t phys = (uint64_t)e->bitmap_table_size * s->cluster_size;
    if (phys > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    // The in-memory bitmap an entry creates is as large as the disk needs,
    // in use or not: it must fit the limits a new bitmap has.
    if (!bitmap_size_fits((uint64_t)len, UINT64_C(1) << e->granularity_bits, s->cluster_size)) {
        return -EINVAL;
    }
    // phys <= 2^29 and granularity_bits <= 31: the shift stays below 2^63.
    if (!(e->flags & BME_FLAG_IN_USE) && ((phys * 8) << e->granularity_bits) < (uint64_t)len) {
        return -EINVAL;
    }
    return 0;
}

// Takes a host-order entry. Zero is valid and means a part with no bits set; 1 means a part with
// all bits set. A non-zero offset must be cluster aligned and must not carry the flag as well.
int check_table_entry(uint64_t entry, int cluster_size)
{
    if (entry & BME_TABLE_ENTRY_RESERVED_MASK) {
        return -EINVAL;
    }
    uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
    if (offset != 0) {
        if ((entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) || (offset % (uint64_t)cluster_size)) {
            return -EINVAL;
        }
    }
    return 0;
}

// Reads and checks the table TB into *BITMAP_TABLE (freed by the caller
// with g_free).
int coroutine_fn bitmap_table_load(BlockDriverState *bs, const Zcow2BitmapTable *tb,
                                   uint64_t **bitmap_table)
{
    BDRVZcow2State *s = state_of(bs);
    // Holds for tables that come from bitmap_list_load, as check_dir_entry has refused the other
    // sizes. A table that free_bitmap_clusters has reset to size zero must not be passed again.
    assert(tb->size != 0 && tb->size <= BME_MAX_TABLE_SIZE);
    auto *table = static_cast<uint64_t *>(g_try_new(uint64_t, tb->size));
    if (!table) {
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, (int64_t)tb->offset, (int64_t)tb->size * 8, table, 0);
    if (ret < 0) {
        g_free(table);
        return ret;
    }
    for (uint32_t i = 0; i < tb->size; i++) {
        // Entries are swapped in place, so the caller gets the table in host order.
        table[i] = zcow2_be64(table[i]);
        if (check_table_entry(table[i], s->cluster_size) < 0) {
            g_free(table);
            return -EINVAL;
        }
    }
    *bitmap_table = table;
    return 0;
}

void bitmap_free(Zcow2Bitmap *bm)
{
    if (bm) {
        g_free(bm->name);
        g_free(bm);
    }
}

// Accepts null, which lets zcow2_co_remove_persistent_dirty_bitmap use one exit path even when the
// directory failed to load. The node's own bitmaps that entries point to are not released here.
void bitmap_list_free(Zcow2BitmapList *bm_list)
{
    if (!bm_list) {
        return;
    }
    Zcow2Bitmap *bm;
    while ((bm = ZSIMPLEQ_FIRST(bm_list)) != nullptr) {
        ZSIMPLEQ_REMOVE_HEAD(bm_list, entry);
        bitmap_free(bm);
    }
    g_free(bm_list);
}

Zcow2BitmapList *bitmap_list_new()
{
    auto *l = g_new(Zcow2BitmapList, 1);
    ZSIMPLEQ_INIT(l);
    return l;
}

// Exact, case-sensitive match; returns the first entry with that name, still owned by the list, or
// null.
Zcow2Bitmap *find_bitmap_by_name(Zcow2BitmapList *bm_list, const char *name)
{
    Zcow2Bitmap *bm;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        if (strcmp(bm->name, name) == 0) {
            return bm;
        }
    }
    return nullptr;
}

// The two single-byte fields, type and granularity_bits, need no swap.
void bitmap_dir_entry_to_cpu(Zcow2BitmapDirEntry *e)
{
    e->bitmap_table_offset = zcow2_be64(e->bitmap_table_offset);
    e->bitmap_table_size = zcow2_be32(e->bitmap_table_size);
    e->flags = zcow2_be32(e->flags);
    e->name_size = zcow2_be16(e->name_size);
    e->extra_data_size = zcow2_be32(e->extra_data_size);
}

void bitmap_dir_entry_to_be(Zcow2BitmapDirEntry *e)
{
    // Swapping bytes is its own inverse, so one function serves both directions. Converting an
    // entry twice would undo the work.
    bitmap_dir_entry_to_cpu(e);
}

// Turns the stored directory into a list in directory order, which the caller frees, or returns
// null with the error set. It is all or nothing: a single bad entry drops the list. The number of
// entries must match s->nb_bitmaps exactly, so that field has to be in step with the directory
// when this is called.
Zcow2BitmapList *coroutine_fn bitmap_list_load(BlockDriverState *bs, uint64_t offset,
                                               uint64_t size, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (size == 0) {
        error_setg(errp, "Requested bitmap directory size is zero");
        return nullptr;
    }
    if (size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(errp, "Requested bitmap directory size is too big");
        return nullptr;
    }
    // A directory that the file cannot hold is broken: never allocate or
    // read a length taken on trust.
    int64_t file_len = bdrv_co_getlength(bs->file->bs);
    // The order of the tests matters: offset is known to be within the file before it is
    // subtracted, so the unsigned difference cannot wrap. For a file of 1000 bytes and an offset
    // of 900, a size of 101 is refused and 100 is accepted.
    if (file_len < 0 || offset > (uint64_t)file_len || size > (uint64_t)file_len - offset) {
        error_setg(errp, "Broken bitmap directory");
        return nullptr;
    }
    auto *dir = static_cast<uint8_t *>(g_try_malloc(size));
    if (!dir) {
        error_setg(errp, "Failed to allocate space for bitmap directory");
        return nullptr;
    }
    Zcow2BitmapList *bm_list = bitmap_list_new();
    uint8_t *dir_end = dir + size;
    uint32_t nb_dir_entries = 0;
    int ret = bdrv_co_pread(bs->file, (int64_t)offset, (int64_t)size, dir, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to read bitmap directory");
        goto fail;
    }
    for (uint8_t *p = dir; p < dir_end;) {
        // The fixed part must fit before it is copied, and only then are the sizes inside it
        // known, which the second bounds check uses to cover the name and padding.
        if ((size_t)(dir_end - p) < sizeof(Zcow2BitmapDirEntry)) {
            goto broken_dir;
        }
        if (++nb_dir_entries > s->nb_bitmaps) {
            error_setg(errp, "More bitmaps found than specified in header extension");
            goto fail;
        }
        Zcow2BitmapDirEntry e;
        // Copied into a local before the swap, so the raw buffer stays as read.
        memcpy(&e, p, sizeof(e));
        bitmap_dir_entry_to_cpu(&e);
        uint64_t esize = dir_entry_size(&e);
        if (esize > (uint64_t)(dir_end - p)) {
            goto broken_dir;
        }
        // Computed only after esize was checked, so the name lies inside the buffer. It has no
        // terminating zero there, hence the explicit lengths in the message and in g_strndup.
        const char *name = reinterpret_cast<const char *>(p) + sizeof(e) + e.extra_data_size;
        // bitmap_list_store writes entries with no extra data, so accepting such an entry would
        // lose that data at the next rewrite of the directory.
        if (e.extra_data_size != 0) {
            error_setg(errp, "Bitmap extra data is not supported");
            goto fail;
        }
        ret = check_dir_entry(bs, &e);
        if (ret < 0) {
            error_setg(errp, "Bitmap '%.*s' doesn't satisfy the constraints", (int)e.name_size,
                       name);
            goto fail;
        }
        auto *bm = g_new0(Zcow2Bitmap, 1);
        bm->table.offset = e.bitmap_table_offset;
        bm->table.size = e.bitmap_table_size;
        bm->flags = e.flags;
        bm->granularity_bits = e.granularity_bits;
        bm->name = g_strndup(name, e.name_size);
        ZSIMPLEQ_INSERT_TAIL(bm_list, bm, entry);
        // esize is at least the 24 bytes of the fixed part, so the loop always moves forward and
        // ends.
        p += esize;
        if (p == dir_end) {
            break;
        }
    }
    if (nb_dir_entries != s->nb_bitmaps) {
        error_setg(errp, "Less bitmaps found than specified in header extension");
        goto fail;
    }
    g_free(dir);
    return bm_list;

broken_dir:
    error_setg(errp, "Broken bitmap directory");
fail:
    g_free(dir);
    bitmap_list_free(bm_list);
    return nullptr;
}

uint32_t bitmap_list_count(Zcow2BitmapList *bm_list)
{
    uint32_t n = 0;
    Zcow2Bitmap *bm;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        n++;
    }
    return n;
}

// Serialises the list, either into newly allocated clusters, returning their place through offset
// and size, or over the existing directory. In place the byte size must be unchanged, so only
// fields of fixed width may differ, such as the flags. An empty list is refused, so a caller that
// wants no bitmaps must not come here.
int coroutine_fn bitmap_list_store(BlockDriverState *bs, Zcow2BitmapList *bm_list,
                                   uint64_t *offset, uint64_t *size, bool in_place)
{
    uint64_t dir_size = 0;
    Zcow2Bitmap *bm;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        dir_size += calc_dir_entry_size(strlen(bm->name), 0);
    }
    if (dir_size == 0 || dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }
    // Zero-filled so that the padding after each name is written as zeroes and not as stale
    // memory.
    auto *dir = static_cast<uint8_t *>(g_try_malloc0(dir_size));
    if (!dir) {
        return -ENOMEM;
    }
    int64_t dir_offset = 0;
    int ret;
    uint8_t *p = dir;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        Zcow2BitmapDirEntry e;
        e.bitmap_table_offset = bm->table.offset;
        e.bitmap_table_size = bm->table.size;
        e.flags = bm->flags;
        e.type = BT_DIRTY_TRACKING_BITMAP;
        e.granularity_bits = bm->granularity_bits;
        e.name_size = (uint16_t)strlen(bm->name);
        e.extra_data_size = 0;
        ret = check_dir_entry(bs, &e);
        if (ret < 0) {
            ret = -EINVAL;
            goto fail;
        }
        // The size and the name are taken while the entry is still in host order; the swap comes
        // after both and just before the copy.
        uint64_t esize = dir_entry_size(&e);
        memcpy(p + sizeof(e), bm->name, e.name_size);
        bitmap_dir_entry_to_be(&e);
        memcpy(p, &e, sizeof(e));
        p += esize;
    }
    if (!in_place) {
        dir_offset = zcow2_alloc_clusters(bs, dir_size);
        if (dir_offset < 0) {
            ret = (int)dir_offset;
            // Reset so that the failure path does not pass an error code to zcow2_free_clusters as
            // an offset.
            dir_offset = 0;
            goto fail;
        }
    } else {
        dir_offset = (int64_t)*offset;
    }
    // In place, the write is meant to land on the current directory, so that one region is left
    // out of the overlap check. New clusters must not hit known metadata at all.
    ret = zcow2_pre_write_overlap_check(bs, in_place ? ZCOW2_OL_BITMAP_DIRECTORY : 0, dir_offset,
                                        (int64_t)dir_size, false);
    if (ret < 0) {
        goto fail;
    }
    ret = bdrv_co_pwrite(bs->file, dir_offset, (int64_t)dir_size, dir, 0);
    if (ret < 0) {
        goto fail;
    }
    g_free(dir);
    if (!in_place) {
        *size = dir_size;
        *offset = (uint64_t)dir_offset;
    }
    return 0;

fail:
    g_free(dir);
    if (!in_place && dir_offset > 0) {
        zcow2_free_clusters(bs, dir_offset, (int64_t)dir_size, ZCOW2_DISCARD_OTHER);
    }
    return ret;
}

// Replaces the directory by one built from BM_LIST (none or empty: no
// bitmaps) with one header update; the old directory's clusters are freed
// only once the header naming the new one is on disk.  The check keeps
// them (KEEP_OLD): it has counted them already, and a count dropped under
// it would look like a reference without a count.
int coroutine_fn update_ext_header_and_dir(BlockDriverState *bs, Zcow2BitmapList *bm_list,
                                           bool keep_old = false)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t new_offset = 0, new_size = 0;
    uint32_t new_nb = 0;
    uint64_t old_offset = s->bitmap_directory_offset;
    uint64_t old_size = s->bitmap_directory_size;
    uint32_t old_nb = s->nb_bitmaps;
    uint64_t old_autoclear = s->autoclear_features;
    int ret;

    if (bm_list && !ZSIMPLEQ_EMPTY(bm_list)) {
        new_nb = bitmap_list_count(bm_list);
        if (new_nb > ZCOW2_MAX_BITMAPS) {
            return -EINVAL;
        }
        ret = bitmap_list_store(bs, bm_list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
        // Cached metadata has to reach the file before the header names the new directory;
        // otherwise a crash could leave a header pointing at clusters whose allocation was never
        // recorded.
        ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            goto fail;
        }
        s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    } else {
        s->autoclear_features &= ~(uint64_t)ZCOW2_AUTOCLEAR_BITMAPS;
    }
    // zcow2_update_header is given only bs, so the new values must be in the state before the
    // call. That is why the old ones were saved at the top, autoclear bits included.
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    s->nb_bitmaps = new_nb;
    ret = zcow2_update_header(bs);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        goto fail;
    }
    if (old_size && !keep_old) {
        zcow2_free_clusters(bs, (int64_t)old_offset, (int64_t)old_size, ZCOW2_DISCARD_OTHER);
    }
    return 0;

fail:
    if (new_offset > 0) {
        zcow2_free_clusters(bs, (int64_t)new_offset, (int64_t)new_size, ZCOW2_DISCARD_OTHER);
    }
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->nb_bitmaps = old_nb;
    s->autoclear_features = old_autoclear;
    return ret;
}

// The flush makes the header durable before the caller takes its next step, and the order in
// update_ext_header_and_dir_in_place depends on that.
int coroutine_fn write_header_and_flush(BlockDriverState *bs)
{
    int ret = zcow2_update_header(bs);
    return ret < 0 ? ret : bdrv_co_flush(bs->file->bs);
}

// Rewrites the stored directory with new flags.  While it is written the
// autoclear bit is clear: a crash in between loses the bitmaps (their
// clusters leak until a check) instead of leaving a half-written directory
// that counts as valid.
int coroutine_fn update_ext_header_and_dir_in_place(BlockDriverState *bs,
                                                    Zcow2BitmapList *bm_list)
{
    BDRVZcow2State *s = state_of(bs);
    // There must be a valid directory to overwrite, and the list must have as many bitmaps as the
    // header says. After an error in a later step the autoclear bit is not put back, so the
    // directory is not declared valid again.
    if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) || !bm_list ||
        ZSIMPLEQ_EMPTY(bm_list) || s->nb_bitmaps != bitmap_list_count(bm_list)) {
        return -EINVAL;
    }
    s->autoclear_features &= ~(uint64_t)ZCOW2_AUTOCLEAR_BITMAPS;
    int ret = write_header_and_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = bitmap_list_store(bs, bm_list, &s->bitmap_directory_offset, &s->bitmap_directory_size,
                            true);
    if (ret < 0) {
        return ret;
    }
    // Flushes the rewritten directory while the bit is still clear. Setting the bit in the same
    // step could let the header reach the disk before the directory it vouches for.
    ret = write_header_and_flush(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    return write_header_and_flush(bs);
}

// Frees the data clusters first and the table last, as the table is the only record of where the
// data are. If the table cannot be read nothing is freed, and the clusters stay allocated. On
// success tb is reset to zero, which marks it as gone.
void coroutine_fn free_bitmap_clusters(BlockDriverState *bs, Zcow2BitmapTable *tb)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t *table = nullptr;
    if (bitmap_table_load(bs, tb, &table) < 0) {
        return;
    }
    for (uint32_t i = 0; i < tb->size; i++) {
        uint64_t addr = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        if (addr) {
            zcow2_free_clusters(bs, (int64_t)addr, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
            table[i] = 0;
        }
    }
    zcow2_free_clusters(bs, (int64_t)tb->offset, (int64_t)tb->size * 8, ZCOW2_DISCARD_OTHER);
    g_free(table);
    tb->offset = 0;
    tb->size = 0;
}

// Frees the data clusters named by the first SIZE entries of TABLE.
void coroutine_fn free_data_clusters(BlockDriverState *bs, const uint64_t *table, uint32_t size)
{
    BDRVZcow2State *s = state_of(bs);
    for (uint32_t i = 0; i < size; i++) {
        uint64_t addr = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        if (addr) {
            zcow2_free_clusters(bs, (int64_t)addr, s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
    }
}

// Clusters of bits that follow one another in the file, read or written
// with one request of at most zcow2_bitmap_io_limit bytes.
uint32_t bitmap_io_clusters(const BDRVZcow2State *s)
{
    // At least one cluster, even when a cluster is larger than the limit. With the default of 1
    // MiB, 64 KiB clusters give 16 and 2 MiB clusters give 1.
    return (uint32_t)MAX(UINT64_C(1), zcow2_bitmap_io_limit / s->cluster_size);
}

// Entries I + 1 ... of TABLE that continue the data cluster of entry I in
// the file, up to MAX_RUN entries in all: the length of the run from I.
uint32_t data_run(const uint64_t *table, uint32_t size, uint32_t i, uint32_t max_run,
                  uint64_t cluster_size)
{
    uint64_t first = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
    uint32_t n = 1;
    while (n < max_run && i + n < size &&
           (table[i + n] & BME_TABLE_ENTRY_OFFSET_MASK) == first + n * cluster_size) {
        n++;
    }
    return n;
}

// Fills the bitmap part by part from its table. The table size must match what the bitmap needs
// exactly, neither shorter nor longer. On an error the bitmap is left partly filled and
// unfinished, so the caller must not use it.
int coroutine_fn load_bitmap_data(BlockDriverState *bs, const uint64_t *bitmap_table,
                                  uint32_t bitmap_table_size, BdrvDirtyBitmap *bitmap)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    uint64_t tab_size =
        DIV_ROUND_UP(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size), s->cluster_size);
    if (tab_size != bitmap_table_size || tab_size > BME_MAX_TABLE_SIZE) {
        return -EINVAL;
    }
    // Bytes of disk covered by one cluster of bits: 32 GiB for 64 KiB clusters and a granularity
    // of 64 KiB. A 100 GiB disk then has four parts, and the last covers just 4 GiB, which is why
    // counts are cut to bm_size - offset.
    uint64_t limit = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    uint32_t max_run = (uint32_t)MIN((uint64_t)bitmap_io_clusters(s), tab_size);
    // Runs are read straight into the bitmap's words where they are the
    // serialised form, else through BUF.
    uint8_t *words = bdrv_dirty_bitmap_serialized_words(bitmap);
    uint8_t *buf = nullptr;
    if (!words) {
        buf = static_cast<uint8_t *>(g_try_malloc((size_t)max_run * s->cluster_size));
        if (!buf) {
            return -ENOMEM;
        }
    }
    int ret = 0;
    for (uint32_t i = 0; i < tab_size;) {
        uint64_t offset = i * limit;
        uint64_t entry = bitmap_table[i];
        uint64_t data_offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        assert(check_table_entry(entry, s->cluster_size) == 0);
        if (data_offset == 0) {
            uint64_t count = MIN(bm_size - offset, limit);
            if (entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
                // The last argument defers the bitmap's finishing work; one
                // bdrv_dirty_bitmap_deserialize_finish after the loop does it for the parts
                // together.
                bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
            } else {
                bdrv_dirty_bitmap_deserialize_zeroes(bitmap, offset, count, false);
            }
            i++;
            continue;
        }
        // The bits of consecutive clusters are consecutive words of the
        // bitmap: a run deserialises as one part.
        uint32_t n = data_run(bitmap_table, (uint32_t)tab_size, i, max_run, s->cluster_size);
        uint64_t count = MIN(bm_size - offset, n * limit);
        uint8_t *dst = buf;
        uint64_t bytes = (uint64_t)n * s->cluster_size;
        if (words) {
            // The last cluster holds fewer words than it has room for.
            dst = words + (uint64_t)i * s->cluster_size;
            // Reading whole clusters here could write past the end of the bitmap's own words, so
            // the length is cut to what the range serialises to. The private buffer has room for
            // full clusters and needs no such cut.
            bytes = bdrv_dirty_bitmap_serialization_size(bitmap, offset, count);
        }
        ret = bdrv_co_pread(bs->file, (int64_t)data_offset, (int64_t)bytes, dst, 0);
        if (ret < 0) {
            break;
        }
        bdrv_dirty_bitmap_deserialize_part(bitmap, dst, offset, count, false);
        i += n;
    }
    g_free(buf);
    if (ret >= 0) {
        bdrv_dirty_bitmap_deserialize_finish(bitmap);
        ret = 0;
    }
    return ret;
}

// The bitmap is not yet persistent, disabled or inconsistent on return; zcow2_load_dirty_bitmaps
// sets those states from the entry's flags. The shift is defined because check_dir_entry limits
// granularity_bits to 31.
BdrvDirtyBitmap *coroutine_fn load_bitmap(BlockDriverState *bs, Zcow2Bitmap *bm, Error **errp)
{
    uint32_t granularity = UINT32_C(1) << bm->granularity_bits;
    if (bm->flags & BME_FLAG_IN_USE) {
        // Its data are stale: the caller marks it inconsistent.
        return bdrv_create_dirty_bitmap(bs, granularity, bm->name, errp);
    }
    // Every word is read or filled from the table before the node sees the
    // bitmap: none is cleared first.
    return bdrv_create_loaded_dirty_bitmap(
        bs, granularity, bm->name,
        [&](BdrvDirtyBitmap *bitmap, Error **load_errp) {
            uint64_t *table = nullptr;
            int ret = bitmap_table_load(bs, &bm->table, &table);
            if (ret < 0) {
                error_setg_errno(load_errp, -ret,
                                 "Could not read bitmap_table table from image for bitmap '%s'",
                                 bm->name);
                return false;
            }
            ret = load_bitmap_data(bs, table, bm->table.size, bitmap);
            g_free(table);
            if (ret < 0) {
                error_setg_errno(load_errp, -ret, "Could not read bitmap '%s' from image",
                                 bm->name);
                return false;
            }
            return true;
        },
        errp);
}

// Writes the bits of BITMAP into new clusters; returns its table (SIZE
// entries, the caller frees it) or none.  Parts without a set bit get no
// cluster and a zero entry.
uint64_t *coroutine_fn store_bitmap_data(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                         uint32_t *bitmap_table_size, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    const char *bm_name = bdrv_dirty_bitmap_name(bitmap);
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    uint64_t tb_size =
        DIV_ROUND_UP(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size), s->cluster_size);
    if (tb_size == 0 || tb_size > BME_MAX_TABLE_SIZE ||
        tb_size * s->cluster_size > BME_MAX_PHYS_SIZE) {
        error_setg(errp, "Bitmap '%s' is too big", bm_name);
        return nullptr;
    }
    auto *tb = static_cast<uint64_t *>(g_try_new0(uint64_t, tb_size));
    if (!tb) {
        error_setg(errp, "No memory");
        return nullptr;
    }
    uint64_t limit = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    // Ties the two ways of counting parts together: the loop indexes tb by offset / limit, which
    // would run past the table if this did not hold.
    assert(DIV_ROUND_UP(bm_size, limit) == tb_size);
    uint32_t max_run = (uint32_t)MIN((uint64_t)bitmap_io_clusters(s), tb_size);
    // Whole clusters are written straight from the bitmap's words where
    // they are the serialised form; the rest (there: only a last cluster
    // that the bits do not fill) is serialised into BUF.
    const uint8_t *words = bdrv_dirty_bitmap_serialized_words(bitmap);
    size_t buf_size = (size_t)(words ? 1 : max_run) * s->cluster_size;
    auto *buf = static_cast<uint8_t *>(g_try_malloc(buf_size));
    if (!buf) {
        error_setg(errp, "No memory");
        g_free(tb);
        return nullptr;
    }
    // Clusters are allocated one by one; those that come out one after the
    // other in the file (and in the bitmap's words, when written from
    // there) are written together.
    int64_t run_offset = 0;
    uint32_t run_len = 0;
    const uint8_t *run_src = nullptr;
    // Writes the pending run and empties it. On failure run_len is left as it was, which is
    // harmless since the callers then give up and free the clusters through tb.
    auto write_run = [&]() -> bool {
        int64_t bytes = (int64_t)run_len * s->cluster_size;
        int ret = zcow2_pre_write_overlap_check(bs, 0, run_offset, bytes, false);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Zcow2 overlap check failed");
            return false;
        }
        ret = bdrv_co_pwrite(bs->file, run_offset, bytes, run_src, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", bm_name);
            return false;
        }
        run_len = 0;
        return true;
    };

    int64_t offset = 0;
    // The found offset is widened to its whole part. With a limit of 32 GiB, a set bit at 40 GiB
    // gives cluster 1 with start 32 GiB and end 64 GiB, and the search resumes at 64 GiB, so each
    // part is handled at most once.
    while ((offset = bdrv_dirty_bitmap_next_dirty(bitmap, offset, (int64_t)bm_size - offset)) >=
           0) {
        uint64_t cluster = (uint64_t)offset / limit;
        uint64_t end = MIN(bm_size, (cluster + 1) * limit);
        uint64_t start = cluster * limit;
        uint64_t write_size = bdrv_dirty_bitmap_serialization_size(bitmap, start, end - start);
        assert(write_size <= (uint64_t)s->cluster_size);

        int64_t off = zcow2_alloc_clusters(bs, s->cluster_size);
        if (off < 0) {
            error_setg_errno(errp, (int)-off, "Failed to allocate clusters for bitmap '%s'",
                             bm_name);
            goto fail;
        }
        // Recorded before anything is written, so that the failure path frees this cluster too.
        tb[cluster] = (uint64_t)off;
        bool direct = words && write_size == (uint64_t)s->cluster_size;
        const uint8_t *src = direct ? words + cluster * s->cluster_size : nullptr;
        // Being adjacent in the file is not enough when writing from the words: a skipped clean
        // part leaves a gap in memory while the file offsets may still be consecutive. A part that
        // goes through buf never joins a run in that case, as buf then holds only one cluster.
        bool joins = run_len && run_len < max_run &&
                     off == run_offset + (int64_t)run_len * s->cluster_size &&
                     (!words || (direct && run_src != buf &&
                                 src == run_src + (size_t)run_len * s->cluster_size));
        // The pending run goes out before buf is filled below, since that run may still have its
        // bytes there.
        if (run_len && !joins && !write_run()) {
            goto fail;
        }
        if (run_len == 0) {
            run_offset = off;
            run_src = direct ? src : buf;
        }
        if (!direct) {
            uint8_t *dst = buf + (size_t)run_len * s->cluster_size;
            bdrv_dirty_bitmap_serialize_part(bitmap, dst, start, end - start);
            if (write_size < (uint64_t)s->cluster_size) {
                // The file gets whole clusters, so the tail past the last bits is cleared;
                // otherwise old buffer contents would end up in the image.
                memset(dst + write_size, 0, s->cluster_size - write_size);
            }
        }
        run_len++;
        offset = (int64_t)end;
        // Stops before the search would be asked for an empty range at the end of the disk.
        if (end >= bm_size) {
            break;
        }
    }
    if (run_len && !write_run()) {
        goto fail;
    }
    *bitmap_table_size = (uint32_t)tb_size;
    g_free(buf);
    return tb;

fail:
    free_data_clusters(bs, tb, (uint32_t)tb_size);
    g_free(buf);
    g_free(tb);
    return nullptr;
}

// Writes the data clusters and then the table that names them. bm->table is set only after both
// are written, so a zero offset tells the caller that nothing was stored for this bitmap. On
// failure the clusters taken here are given back.
int coroutine_fn store_bitmap(BlockDriverState *bs, Zcow2Bitmap *bm, Error **errp)
{
    BdrvDirtyBitmap *bitmap = bm->dirty_bitmap;
    const char *bm_name = bdrv_dirty_bitmap_name(bitmap);
    uint32_t tb_size = 0;
    uint64_t *tb = store_bitmap_data(bs, bitmap, &tb_size, errp);
    if (!tb) {
        return -EINVAL;
    }
    int64_t tb_offset = zcow2_alloc_clusters(bs, (uint64_t)tb_size * 8);
    int ret;
    if (tb_offset < 0) {
        error_setg_errno(errp, (int)-tb_offset, "Failed to allocate clusters for bitmap '%s'",
                         bm_name);
        ret = (int)tb_offset;
        goto fail;
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, tb_offset, (int64_t)tb_size * 8, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Zcow2 overlap check failed");
        goto fail;
    }
    for (uint32_t i = 0; i < tb_size; i++) {
        tb[i] = zcow2_be64(tb[i]);
    }
    ret = bdrv_co_pwrite(bs->file, tb_offset, (int64_t)tb_size * 8, tb, 0);
    // Swapped back to host order whether or not the write worked, because the failure path reads
    // offsets from tb to free the data clusters.
    for (uint32_t i = 0; i < tb_size; i++) {
        tb[i] = zcow2_be64(tb[i]);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write bitmap '%s' to file", bm_name);
        goto fail;
    }
    g_free(tb);
    bm->table.offset = (uint64_t)tb_offset;
    bm->table.size = tb_size;
    return 0;

fail:
    free_data_clusters(bs, tb, tb_size);
    if (tb_offset > 0) {
        zcow2_free_clusters(bs, tb_offset, (int64_t)tb_size * 8, ZCOW2_DISCARD_OTHER);
    }
    g_free(tb);
    return ret;
}

// Runs FN as a coroutine under the graph's read lock when the caller is
// the main loop; at once inside a coroutine (whose caller holds it).
int run_locked(const std::function<int()> &fn)
{
    if (zuvo_in_coroutine()) {
        return fn();
    }
    return zcow2_run_in_coroutine([&] {
        bdrv_graph_co_rdlock();
        int r = fn();
        bdrv_graph_co_rdunlock();
        return r;
    });
}

// Merges the node's bitmaps into the stored directory in phases: match and check them, write data
// and tables, switch the directory, and only then free the old tables. Until the switch, the
// directory on disk still names the old tables, so a failure leaves them intact. Stored entries
// with no bitmap in memory are carried over with their tables.
bool coroutine_fn store_persistent_dirty_bitmaps_co(BlockDriverState *bs, bool release_stored,
                                                    Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    Zcow2BitmapList *bm_list;
    Zcow2BitmapTableList drop_tables;
    ZSIMPLEQ_INIT(&drop_tables);
    uint32_t new_nb = s->nb_bitmaps;
    uint64_t new_dir_size = s->bitmap_directory_size;
    bool need_write = false;
    Zcow2Bitmap *bm;
    BdrvDirtyBitmap *bitmap;
    Zcow2BitmapTable *tb, *tb_next;
    int ret;

    if (s->nb_bitmaps == 0) {
        bm_list = bitmap_list_new();
    } else {
        bm_list = bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size,
                                   errp);
        if (!bm_list) {
            return false;
        }
    }

    FOR_EACH_DIRTY_BITMAP(bs, bitmap) {
        // An inconsistent bitmap has no valid bits to store. Its entry in the image, if there is
        // one, is kept as it is, still marked in use.
        if (!bdrv_dirty_bitmap_get_persistence(bitmap) ||
            bdrv_dirty_bitmap_inconsistent(bitmap)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(bitmap);
        uint32_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
        if (bdrv_dirty_bitmap_readonly(bitmap)) {
            // Not changed since it loaded: only linked, to be released.
            bm = find_bitmap_by_name(bm_list, name);
            if (bm) {
                bm->dirty_bitmap = bitmap;
            }
            continue;
        }
        need_write = true;
        if (check_constraints_on_bitmap(bs, name, granularity, errp) < 0) {
            error_prepend(errp, "Bitmap '%s' doesn't satisfy the constraints: ", name);
            goto fail;
        }
        bm = find_bitmap_by_name(bm_list, name);
        if (!bm) {
            // Both totals start from what the image already holds, and only new names add to them.
            // Reusing an entry leaves the directory size unchanged.
            if (++new_nb > ZCOW2_MAX_BITMAPS) {
                error_setg(errp, "Too many persistent bitmaps");
                goto fail;
            }
            new_dir_size += calc_dir_entry_size(strlen(name), 0);
            if (new_dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_setg(errp, "Bitmap directory is too large");
                goto fail;
            }
            bm = g_new0(Zcow2Bitmap, 1);
            bm->name = g_strdup(name);
            ZSIMPLEQ_INSERT_TAIL(bm_list, bm, entry);
        } else {
            // A changed bitmap in memory should match an entry that was marked in use at load. An
            // entry without the mark holds valid data of its own, which must not be overwritten.
            // dirty_bitmap is still null at this jump, so the cleanup leaves that entry's clusters
            // alone.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                error_setg(errp, "Bitmap '%s' already exists in the image", name);
                goto fail;
            }
            tb = g_new(Zcow2BitmapTable, 1);
            *tb = bm->table;
            ZSIMPLEQ_INSERT_TAIL(&drop_tables, tb, entry);
            // Cleared so that the cleanup can tell a bitmap that got a new table from one that has
            // not been stored yet. The old table now lives only in drop_tables.
            bm->table.offset = 0;
            bm->table.size = 0;
        }
        // Assigning the flags anew also drops BME_FLAG_IN_USE, which declares the stored bits
        // current again.
        bm->flags = bdrv_dirty_bitmap_enabled(bitmap) ? BME_FLAG_AUTO : 0;
        // The exponent is the number of trailing zero bits, so a granularity of 65536 gives 16.
        bm->granularity_bits = (uint8_t)ctz32(granularity);
        bm->dirty_bitmap = bitmap;
    }

    if (need_write) {
        if (!can_write(bs)) {
            error_setg(errp, "No write access");
            goto fail;
        }
        ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
            if (!bm->dirty_bitmap || bdrv_dirty_bitmap_readonly(bm->dirty_bitmap)) {
                continue;
            }
            ret = store_bitmap(bs, bm, errp);
            if (ret < 0) {
                goto fail;
            }
        }
        ret = update_ext_header_and_dir(bs, bm_list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update bitmap extension");
            goto fail;
        }
        // The new directory is on disk: the old tables can go.
        ZSIMPLEQ_FOREACH_SAFE(tb, &drop_tables, entry, tb_next) {
            free_bitmap_clusters(bs, tb);
            g_free(tb);
        }
    }

    if (release_stored) {
        // Covers the bitmaps just stored and the read-only ones linked above. Inconsistent bitmaps
        // were never linked, so they stay on the node.
        ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
            if (bm->dirty_bitmap) {
                bdrv_release_dirty_bitmap(bm->dirty_bitmap);
            }
        }
    }
    bitmap_list_free(bm_list);
    return true;

fail:
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        // Only tables written by this call are freed. Carried-over entries have no bitmap linked,
        // read-only ones still use their stored table, and a zero offset means that store_bitmap
        // did not finish.
        if (!bm->dirty_bitmap || bdrv_dirty_bitmap_readonly(bm->dirty_bitmap) ||
            bm->table.offset == 0) {
            continue;
        }
        free_bitmap_clusters(bs, &bm->table);
    }
    ZSIMPLEQ_FOREACH_SAFE(tb, &drop_tables, entry, tb_next) {
        // Only the list nodes go. The clusters they describe are still referenced by the directory
        // on disk.
        g_free(tb);
    }
    bitmap_list_free(bm_list);
    return false;
}

} // namespace

// Creates a bitmap on the node for each stored entry and marks the entries in use in a writable
// image. It is all or nothing: on failure the bitmaps made by this call are released and older
// ones on the node stay. header_updated may be null, and it becomes true only if the directory was
// really rewritten.
bool coroutine_fn zcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated,
                                           Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (header_updated) {
        *header_updated = false;
    }
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Zcow2BitmapList *bm_list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!bm_list) {
        return false;
    }
    GSList *created = nullptr;
    bool need_update = false;
    bool writable = can_write(bs);
    Zcow2Bitmap *bm;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        if ((bm->flags & BME_FLAG_IN_USE) && bdrv_find_dirty_bitmap(bs, bm->name)) {
            // The node's own bitmap is the live one.
            continue;
        }
        BdrvDirtyBitmap *bitmap = load_bitmap(bs, bm, errp);
        if (!bitmap) {
            goto fail;
        }
        bdrv_dirty_bitmap_set_persistence(bitmap, true);
        // An entry already in use was not stored properly after its last load, so its bits cannot
        // be relied on. For the others the mark is set in the list now and written once, after all
        // bitmaps have loaded.
        if (bm->flags & BME_FLAG_IN_USE) {
            bdrv_dirty_bitmap_set_inconsistent(bitmap);
        } else {
            bm->flags |= BME_FLAG_IN_USE;
            need_update = true;
        }
        if (!(bm->flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
        created = g_slist_append(created, bitmap);
    }
    if (need_update && writable) {
        int ret = update_ext_header_and_dir_in_place(bs, bm_list);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Can't update bitmap directory");
            goto fail;
        }
        if (header_updated) {
            *header_updated = true;
        }
    }
    // The image still says that these bitmaps are not in use, so they must not change in memory.
    // The read-only mark also makes a later store skip them, until zcow2_reopen_bitmaps_rw lifts
    // it.
    if (!writable) {
        for (GSList *e = created; e; e = e->next) {
            bdrv_dirty_bitmap_set_readonly(static_cast<BdrvDirtyBitmap *>(e->data), true);
        }
    }
    g_slist_free(created);
    bitmap_list_free(bm_list);
    return true;

fail:
    for (GSList *e = created; e; e = e->next) {
        bdrv_release_dirty_bitmap(static_cast<BdrvDirtyBitmap *>(e->data));
    }
    g_slist_free(created);
    bitmap_list_free(bm_list);
    return false;
}

// Wraps the coroutine version for callers in and out of coroutine context; the result passes
// through as 0 or -EINVAL, and the detail is in errp.
bool zcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored,
                                          Error **errp)
{
    return run_locked([&] {
               return store_persistent_dirty_bitmaps_co(bs, release_stored, errp) ? 0 : -EINVAL;
           }) == 0;
}

// Stores without releasing, so the bitmaps stay usable in memory. They become read-only only after
// a successful store, when memory and image agree; on failure none is changed.
int zcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp)
{
    if (!zcow2_store_persistent_dirty_bitmaps(bs, false, errp)) {
        return -EINVAL;
    }
    BdrvDirtyBitmap *bitmap;
    FOR_EACH_DIRTY_BITMAP(bs, bitmap) {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return 0;
}

// Reverses the read-only state: each bitmap's entry is marked in use on disk first, and only then
// may the bitmap change. The other order could leave stale bits in the image that count as valid
// after a crash. Nothing is written unless all entries pass the checks against their bitmaps in
// memory.
int zcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    return run_locked([&]() -> int {
        Zcow2BitmapList *bm_list = bitmap_list_load(bs, s->bitmap_directory_offset,
                                                    s->bitmap_directory_size, errp);
        if (!bm_list) {
            return -EINVAL;
        }
        GSList *ro_dirty_bitmaps = nullptr;
        bool need_update = false;
        int ret = 0;
        Zcow2Bitmap *bm;
        ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
            BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm->name);
            if (!bitmap) {
                error_setg(errp, "Unexpected bitmap '%s' in image '%s'", bm->name,
                           bs->filename);
                ret = -EINVAL;
                goto out;
            }
            // An unmarked entry requires a read-only, consistent bitmap in memory, since a
            // writable one might have moved on from the stored bits. A marked entry may pair with
            // a writable or an inconsistent bitmap, but not with one that is read-only and
            // consistent.
            if (!(bm->flags & BME_FLAG_IN_USE)) {
                if (!bdrv_dirty_bitmap_readonly(bitmap)) {
                    error_setg(errp,
                               "Corruption: bitmap '%s' is not marked IN_USE in the image '%s' "
                               "and not marked readonly in RAM",
                               bm->name, bs->filename);
                    ret = -EINVAL;
                    goto out;
                }
                if (bdrv_dirty_bitmap_inconsistent(bitmap)) {
                    error_setg(errp,
                               "Corruption: bitmap '%s' is inconsistent but is not marked IN_USE "
                               "in the image '%s'",
                               bm->name, bs->filename);
                    ret = -EINVAL;
                    goto out;
                }
                bm->flags |= BME_FLAG_IN_USE;
                need_update = true;
            } else if (bdrv_dirty_bitmap_readonly(bitmap) &&
                       !bdrv_dirty_bitmap_inconsistent(bitmap)) {
                error_setg(errp,
                           "Corruption: bitmap '%s' is marked IN_USE in the image '%s' but it is "
                           "readonly and consistent in RAM",
                           bm->name, bs->filename);
                ret = -EINVAL;
                goto out;
            }
            if (bdrv_dirty_bitmap_readonly(bitmap)) {
                ro_dirty_bitmaps = g_slist_append(ro_dirty_bitmaps, bitmap);
            }
        }
        if (need_update) {
            // Tests the file child and not this node, because the directory is written through
            // bs->file and that needs both a writable node and the write permission.
            if (!bs->file || bdrv_is_read_only(bs->file->bs) ||
                (bdrv_get_flags(bs->file->bs) & BDRV_OPEN_INACTIVE) ||
                !(bs->file->perm & BLK_PERM_WRITE)) {
                error_setg(errp, "Failed to reopen bitmaps rw: no write access the protocol file");
                ret = -EINVAL;
                goto out;
            }
            ret = update_ext_header_and_dir_in_place(bs, bm_list);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Cannot update bitmap directory");
                goto out;
            }
        }
        for (GSList *e = ro_dirty_bitmaps; e; e = e->next) {
            bdrv_dirty_bitmap_set_readonly(static_cast<BdrvDirtyBitmap *>(e->data), false);
        }
    out:
        g_slist_free(ro_dirty_bitmaps);
        bitmap_list_free(bm_list);
        return ret;
    });
}

bool zcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    return state_of(bs)->zcow_version >= 3;
}

// Deletes the entry from the directory first and frees its clusters only once that has worked, so
// the image never names freed clusters. An unknown name is not an error and returns 0. Only the
// image is changed; a bitmap in memory with that name is left as it is.
int coroutine_fn zcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                         Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_bitmaps == 0) {
        // A bitmap that is not in the image is removed already.
        return 0;
    }
    // Held from loading the directory to replacing it, so that the list written back is based on
    // the current one.
    zuvo_co_mutex_lock(&s->lock);
    int ret = 0;
    Zcow2Bitmap *bm = nullptr;
    Zcow2BitmapList *bm_list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!bm_list) {
        ret = -EIO;
        goto out;
    }
    bm = find_bitmap_by_name(bm_list, name);
    if (!bm) {
        goto out;
    }
    if (!can_write(bs)) {
        error_setg(errp, "Cannot remove persistent bitmap '%s': no write access to node '%s'",
                   name, bdrv_get_node_name(bs));
        ret = -EACCES;
        // Still on the list here, so bitmap_list_free will free it. In the path below it has been
        // unlinked and must be freed on its own.
        bm = nullptr;
        goto out;
    }
    ZSIMPLEQ_REMOVE(bm_list, bm, Zcow2Bitmap, entry);
    ret = update_ext_header_and_dir(bs, bm_list);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to update bitmap extension");
    } else {
        free_bitmap_clusters(bs, &bm->table);
    }
    // Off the list: freed on its own.
    bitmap_free(bm);
    bm = nullptr;

out:
    zuvo_co_mutex_unlock(&s->lock);
    bitmap_list_free(bm_list);
    return ret;
}

// Answers whether one more bitmap would fit, without changing anything. The totals come from the
// persistent bitmaps in memory and not from the stored directory.
bool coroutine_fn zcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                      uint32_t granularity, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (bdrv_find_dirty_bitmap(bs, name)) {
        error_setg(errp, "Bitmap already exists: %s", name);
        return false;
    }
    if (s->zcow_version < 3) {
        error_setg(errp, "Cannot store dirty bitmaps in zcow2 v2 files");
        goto fail;
    }
    if (check_constraints_on_bitmap(bs, name, granularity, errp) < 0) {
        goto fail;
    }
    {
        // Starts at one, and the size at one entry, to count the new bitmap itself.
        uint32_t nb = 1;
        uint64_t dir_size = calc_dir_entry_size(strlen(name), 0);
        BdrvDirtyBitmap *bitmap;
        FOR_EACH_DIRTY_BITMAP(bs, bitmap) {
            if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
                nb++;
                dir_size += calc_dir_entry_size(strlen(bdrv_dirty_bitmap_name(bitmap)), 0);
            }
        }
        if (nb > ZCOW2_MAX_BITMAPS) {
            error_setg(errp, "Maximum number of persistent bitmaps is already reached");
            goto fail;
        }
        if (dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
            error_setg(errp, "Not enough space in the bitmap directory");
            goto fail;
        }
    }
    return true;

fail:
    error_prepend(errp, "Can't make bitmap '%s' persistent in '%s': ", name,
                  bdrv_get_device_or_node_name(bs));
    return false;
}

// Allows a resize only if each stored bitmap is also in memory and passes bdrv_dirty_bitmap_check
// with the default flags. A bitmap that exists only in the image would keep a table sized for the
// old length.
int coroutine_fn zcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Zcow2BitmapList *bm_list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, errp);
    if (!bm_list) {
        return -EINVAL;
    }
    int ret = 0;
    Zcow2Bitmap *bm;
    ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
        BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, bm->name);
        if (!bitmap) {
            error_setg(errp, "Cannot resize zcow2 with persistent bitmaps that were not loaded "
                             "into memory");
            ret = -ENOTSUP;
            break;
        }
        if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_DEFAULT, errp) < 0) {
            ret = -ENOTSUP;
            break;
        }
    }
    bitmap_list_free(bm_list);
    return ret;
}

// Adds the directory, the tables and the data clusters to the reference counts that the check is
// building. With BDRV_FIX_ERRORS a bitmap whose table cannot be loaded is removed, and an
// unreadable directory costs all bitmaps. Without it such damage is counted and ends the pass with
// an error.
int coroutine_fn zcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                               void **refcount_table,
                                               int64_t *refcount_table_size, BdrvCheckMode fix)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // Counted before the directory is loaded, so its clusters are accounted for even when the
    // contents turn out to be unusable.
    int ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       (int64_t)s->bitmap_directory_offset,
                                       (int64_t)s->bitmap_directory_size);
    if (ret < 0) {
        return ret;
    }
    Zcow2BitmapList *bm_list =
        bitmap_list_load(bs, s->bitmap_directory_offset, s->bitmap_directory_size, nullptr);
    if (!bm_list) {
        res->corruptions++;
        fprintf(stderr, "ERROR the bitmap directory cannot be loaded%s\n",
                (fix & BDRV_FIX_ERRORS) ? ": removing all bitmaps" : "");
        if (!(fix & BDRV_FIX_ERRORS)) {
            return -EINVAL;
        }
        ret = update_ext_header_and_dir(bs, nullptr, true);
        if (ret >= 0) {
            res->corruptions_fixed++;
        }
        return ret;
    }
    int removed = 0;
    Zcow2Bitmap *bm, *next;
    ZSIMPLEQ_FOREACH_SAFE(bm, bm_list, entry, next) {
        ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       (int64_t)bm->table.offset, (int64_t)bm->table.size * 8);
        if (ret < 0) {
            break;
        }
        uint64_t *table = nullptr;
        ret = bitmap_table_load(bs, &bm->table, &table);
        if (ret < 0) {
            res->corruptions++;
            fprintf(stderr, "ERROR the table of bitmap '%s' cannot be loaded%s\n", bm->name,
                    (fix & BDRV_FIX_ERRORS) ? ": removing the bitmap" : "");
            if (!(fix & BDRV_FIX_ERRORS)) {
                break;
            }
            ZSIMPLEQ_REMOVE(bm_list, bm, Zcow2Bitmap, entry);
            bitmap_free(bm);
            removed++;
            // The damage was dealt with by dropping the entry, so the error must not end the loop
            // or block the rewrite below.
            ret = 0;
            continue;
        }
        int corrupt = 0;
        for (uint32_t i = 0; i < bm->table.size; i++) {
            uint64_t entry = table[i];
            uint64_t addr = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            // bitmap_table_load refuses bad entries; kept as the rule of
            // the count.
            if (check_table_entry(entry, s->cluster_size) < 0) {
                res->corruptions++;
                corrupt++;
                continue;
            }
            if (addr) {
                ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                               (int64_t)addr, s->cluster_size);
                if (ret < 0) {
                    break;
                }
            }
        }
        g_free(table);
        if (ret < 0) {
            break;
        }
        if ((fix & BDRV_FIX_ERRORS) && corrupt) {
            ZSIMPLEQ_REMOVE(bm_list, bm, Zcow2Bitmap, entry);
            bitmap_free(bm);
            removed += corrupt;
        }
    }
    // One rewrite covers all removals. It is skipped after an error, as the list may then be only
    // partly checked.
    if (ret >= 0 && (fix & BDRV_FIX_ERRORS) && removed > 0) {
        ret = update_ext_header_and_dir(bs, bm_list, true);
        if (ret >= 0) {
            res->corruptions_fixed += removed;
            // The new directory is referenced from now on; what the old
            // one and the removed bitmaps held is a leak for the next run.
            if (s->bitmap_directory_size) {
                ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                               (int64_t)s->bitmap_directory_offset,
                                               (int64_t)s->bitmap_directory_size);
            }
        }
    }
    bitmap_list_free(bm_list);
    return ret;
}

// Describes the stored bitmaps from the directory alone, without reading tables or data. An image
// without bitmaps gives a null list and success. The caller owns the nodes, names and flag lists.
bool zcow2_get_bitmap_info_list(BlockDriverState *bs, Zcow2BitmapInfoList **info_list,
                                Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    *info_list = nullptr;
    if (s->nb_bitmaps == 0) {
        return true;
    }
    return run_locked([&]() -> int {
               Zcow2BitmapList *bm_list = bitmap_list_load(bs, s->bitmap_directory_offset,
                                                           s->bitmap_directory_size, errp);
               if (!bm_list) {
                   return -EINVAL;
               }
               // Points at the link to fill next, so nodes are appended in directory order without
               // special handling of the first one. The flag list below works the same way.
               Zcow2BitmapInfoList **tail = info_list;
               Zcow2Bitmap *bm;
               ZSIMPLEQ_FOREACH(bm, bm_list, entry) {
                   auto *info = g_new0(Zcow2BitmapInfo, 1);
                   info->granularity = UINT32_C(1) << bm->granularity_bits;
                   info->name = g_strdup(bm->name);
                   Zcow2BitmapInfoFlagsList **ftail = &info->flags;
                   auto add_flag = [&](Zcow2BitmapInfoFlags f) {
                       auto *fl = g_new0(Zcow2BitmapInfoFlagsList, 1);
                       fl->value = f;
                       *ftail = fl;
                       ftail = &fl->next;
                   };
                   if (bm->flags & BME_FLAG_IN_USE) {
                       add_flag(ZCOW2_BITMAP_INFO_FLAGS_IN_USE);
                   }
                   if (bm->flags & BME_FLAG_AUTO) {
                       add_flag(ZCOW2_BITMAP_INFO_FLAGS_AUTO);
                   }
                   auto *node = g_new0(Zcow2BitmapInfoList, 1);
                   node->value = info;
                   *tail = node;
                   tail = &node->next;
               }
               bitmap_list_free(bm_list);
               return 0;
           }) == 0;
}

// Gives the space needed in an image with the given cluster size, counting each part as if it
// needed a cluster. A 100 GiB disk at 64 KiB granularity and clusters, with one bitmap of a three
// letter name, needs 4 clusters of bits, one for the table and one for the directory, 393216 bytes
// in all.
uint64_t zcow2_get_persistent_dirty_bitmap_size(BlockDriverState *in_bs, uint32_t cluster_size)
{
    uint64_t bitmaps_size = 0;
    BdrvDirtyBitmap *bm;
    size_t bitmap_dir_size = 0;
    FOR_EACH_DIRTY_BITMAP(in_bs, bm) {
        if (!bdrv_dirty_bitmap_get_persistence(bm)) {
            continue;
        }
        const char *name = bdrv_dirty_bitmap_name(bm);
        uint32_t granularity = bdrv_dirty_bitmap_granularity(bm);
        uint64_t bmbytes = bitmap_bytes((uint64_t)bdrv_dirty_bitmap_size(bm), granularity);
        uint64_t bmclusters = DIV_ROUND_UP(bmbytes, cluster_size);
        bitmaps_size += bmclusters * cluster_size;
        bitmaps_size += ROUND_UP(bmclusters * 8, (uint64_t)cluster_size);
        bitmap_dir_size += calc_dir_entry_size(strlen(name), 0);
    }
    // The bitmaps share one directory, so its size is rounded up once, after the sum.
    return bitmaps_size + ROUND_UP(bitmap_dir_size, (uint64_t)cluster_size);
}

// Looks at both sides: bitmaps stored in the image, and persistent ones in memory that have not
// been written yet.
bool zcow2_has_persistent_bitmaps(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->nb_bitmaps > 0) {
        return true;
    }
    BdrvDirtyBitmap *bitmap;
    FOR_EACH_DIRTY_BITMAP(bs, bitmap) {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            return true;
        }
    }
    return false;
}
