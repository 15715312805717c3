// zcow2's guard against writes over its own metadata, and the walk that
// adds, drops or re-checks the references of one L1 table with its L2
// tables.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block-io.h"
#include "util/host-utils.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

constexpr const char *metadata_ol_names[] = {
    "zcow2_header",      "active L1 table",   "active L2 table",
    "refcount table",    "refcount block",    "snapshot table",
    "inactive L1 table", "inactive L2 table", "bitmap directory",
};
static_assert(sizeof(metadata_ol_names) / sizeof(metadata_ol_names[0]) == ZCOW2_OL_MAX_BITNR);

// A byte range whose end saturates at 2^64 - 1, so that ranges built from
// unchecked file fields never wrap around.
struct Range {
    uint64_t start, end; // end exclusive, or UINT64_MAX
};

Range make_range(uint64_t offset, uint64_t size)
{
    uint64_t end = offset + size;
    return {offset, end < offset ? UINT64_MAX : end};
}

bool overlaps(Range a, Range b)
{
    return a.start < b.end && b.start < a.end;
}

} // namespace

int coroutine_fn zcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset,
                                              int64_t size)
{
    BDRVZcow2State *s = state_of(bs);
    int chk = s->overlap_check & ~ign;
    if (!size) {
        return 0;
    }
    if (chk & ZCOW2_OL_MAIN_HEADER) {
        // Only the start counts.
        if ((uint64_t)offset < (uint64_t)s->cluster_size) {
            return ZCOW2_OL_MAIN_HEADER;
        }
    }

    // Whole clusters.
    uint64_t csize = (uint64_t)s->cluster_size;
    uint64_t start = (uint64_t)offset & ~(csize - 1);
    uint64_t len = ((uint64_t)offset_into_cluster(s, offset) + (uint64_t)size + csize - 1) &
                   ~(csize - 1);
    Range req = make_range(start, len);
    auto hit = [&](uint64_t o, uint64_t n) { return n && overlaps(req, make_range(o, n)); };

    if ((chk & ZCOW2_OL_ACTIVE_L1) && s->l1_size &&
        hit(s->l1_table_offset, (uint64_t)s->l1_size * 8)) {
        return ZCOW2_OL_ACTIVE_L1;
    }
    if ((chk & ZCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size &&
        hit(s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8)) {
        return ZCOW2_OL_REFCOUNT_TABLE;
    }
    if ((chk & ZCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size &&
        hit(s->snapshots_offset, (uint64_t)s->snapshots_size)) {
        return ZCOW2_OL_SNAPSHOT_TABLE;
    }
    if ((chk & ZCOW2_OL_INACTIVE_L1) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            if (s->snapshots[i].l1_size &&
                hit(s->snapshots[i].l1_table_offset, (uint64_t)s->snapshots[i].l1_size * 8)) {
                return ZCOW2_OL_INACTIVE_L1;
            }
        }
    }
    if ((chk & ZCOW2_OL_ACTIVE_L2) && s->l1_table) {
        for (int i = 0; i < s->l1_size; i++) {
            uint64_t l2 = s->l1_table[i] & L1E_OFFSET_MASK;
            if (l2 && hit(l2, csize)) {
                return ZCOW2_OL_ACTIVE_L2;
            }
        }
    }
    if ((chk & ZCOW2_OL_REFCOUNT_BLOCK) && s->refcount_table) {
        assert(s->max_refcount_table_index < s->refcount_table_size);
        for (uint32_t i = 0; i <= s->max_refcount_table_index; i++) {
            uint64_t rb = s->refcount_table[i] & REFT_OFFSET_MASK;
            if (rb && hit(rb, csize)) {
                return ZCOW2_OL_REFCOUNT_BLOCK;
            }
        }
    }
    if ((chk & ZCOW2_OL_INACTIVE_L2) && s->snapshots) {
        for (unsigned i = 0; i < s->nb_snapshots; i++) {
            uint64_t l1_ofs = s->snapshots[i].l1_table_offset;
            uint32_t l1_sz = s->snapshots[i].l1_size;
            int ret = zcow2_validate_table(bs, l1_ofs, l1_sz, sizeof(uint64_t), ZCOW_MAX_L1_SIZE,
                                           "", nullptr);
            if (ret < 0) {
                return ret;
            }
            uint64_t l1_sz2 = (uint64_t)l1_sz * sizeof(uint64_t);
            g_autofree uint64_t *l1 = l1_sz2 ? static_cast<uint64_t *>(g_try_malloc(l1_sz2))
                                             : nullptr;
            if (l1_sz2 && !l1) {
                return -ENOMEM;
            }
            ret = bdrv_co_pread(bs->file, (int64_t)l1_ofs, (int64_t)l1_sz2, l1, 0);
            if (ret < 0) {
                return ret;
            }
            for (uint32_t j = 0; j < l1_sz; j++) {
                uint64_t l2 = zcow2_be64(l1[j]) & L1E_OFFSET_MASK;
                if (l2 && hit(l2, csize)) {
                    return ZCOW2_OL_INACTIVE_L2;
                }
            }
        }
    }
    if ((chk & ZCOW2_OL_BITMAP_DIRECTORY) && (s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) &&
        hit(s->bitmap_directory_offset, s->bitmap_directory_size)) {
        return ZCOW2_OL_BITMAP_DIRECTORY;
    }
    return 0;
}

const char *zcow2_metadata_overlap_name(int mask)
{
    int metadata_ol_bitnr = ctz32((uint32_t)mask);
    assert(metadata_ol_bitnr < ZCOW2_OL_MAX_BITNR);
    return metadata_ol_names[metadata_ol_bitnr];
}

int coroutine_fn zcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset,
                                               int64_t size, bool data_file)
{
    if (data_file && has_data_file(bs)) {
        // That file holds no metadata.
        return 0;
    }
    int ret = zcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret < 0) {
        return ret;
    }
    if (ret > 0) {
        zcow2_signal_corruption(bs, true, offset, size,
                                "Preventing invalid write on metadata (overlaps with %s)",
                                zcow2_metadata_overlap_name(ret));
        return -EIO;
    }
    return 0;
}
