// Named dirty bitmaps of block nodes carried to the destination of a
// migration, so that incremental backups go on after the move: the live
// section "dirty-bitmap" (instance 0, version 1).
//
// The source sends a start record per bitmap at setup, the contents in
// chunks of 8192 bits (during postcopy, or at completion), then a complete
// record per bitmap.  Names travel only when they change from the previous
// record's, and can be replaced by aliases through "block-bitmap-mapping".
// The destination creates each bitmap disabled when its start record comes;
// an enabled one gets a successor that records the guest's writes while the
// contents still arrive, merged back at its complete record.
//
// Destination errors in the records cancel the incoming bitmaps and the rest
// of the section is read and dropped: the disks are whole, only the bitmaps
// are lost, and the destination says so.  Ranges and granularities from the
// stream are checked before they reach the bitmap layer.
#include "util/osdep.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/migration-stats.h"
#include "migration/options.h"
#include "migration/register.h"
#include "migration/zuvo-file.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-options.h"
#include "block/block_int.h"
#include "block/dirty-bitmap.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/buffer.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/thread.h"
#include "zapi/zapi-types-migration.h"

#include <list>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Moves named dirty bitmaps through one migration section, with separate save and load state in
// dbm_state. On the source, setup builds a list of busy entries and sends their start records;
// iteration and completion walk that list, each entry remembering how far it has got, and cleanup
// releases it. On the destination, each record resolves its node and bitmap into DBMLoadState, on
// which later records without names rely, and then acts on that current bitmap. The before-start
// step may come before or after a bitmap's complete record, and the entry's flags tell the two
// cases apart.
constexpr int kSectionVersion = 1;
constexpr int kSectorBits = 9;
// One chunk is 8192 bits, or 1024 bytes of bitmap data; at a granularity of 64 KiB it describes
// 512 MiB of disk.
constexpr uint32_t kChunkBits = 8192;
constexpr size_t kMaxAliasLen = 255;
constexpr size_t kMaxNodeNameLen = BDRV_NODE_NAME_SIZE - 1;
constexpr int kMaxBitmapNameLen = BDRV_BITMAP_MAX_NAME_SIZE;

// ---- Alias maps ----------------------------------------------------------------------

struct BitmapAlias {
    std::string name;
    std::string alias;
    // The persistent value overrides the bitmap's own setting only if both has_ fields are set; a
    // transform without a persistent value changes nothing.
    bool has_transform = false;
    bool has_persistent = false;
    bool persistent = false;
};

// One node entry: the name it maps to and the node's bitmaps, keyed by
// bitmap name (name to alias) or bitmap alias (alias to name).
struct AliasMapInnerNode {
    std::string string;
    std::map<std::string, BitmapAlias> subtree;
};

using AliasMap = std::map<std::string, AliasMapInnerNode>;

// Builds the lookup in one direction: a node "n" with alias "a" becomes map["n"] with string "a"
// when name_to_alias is true, and map["a"] with string "n" otherwise; bitmaps in the subtree are
// keyed the same way. Only the key side is checked for duplicates, so full validation takes both
// directions. The map is built locally and moved to out at the end, so a failure leaves out as it
// was.
bool construct_alias_map(const BitmapMigrationNodeAliasList *mapping, bool name_to_alias,
                         AliasMap *out, Error **errp)
{
    AliasMap map;
    for (const BitmapMigrationNodeAliasList *l = mapping; l; l = l->next) {
        const BitmapMigrationNodeAlias *bmna = l->value;
        const char *node_name = bmna->node_name ? bmna->node_name : "";
        const char *node_alias = bmna->alias ? bmna->alias : "";
        if (!id_wellformed(node_alias)) {
            error_setg(errp, "The node alias '%s' is not well-formed", node_alias);
            return false;
        }
        if (strlen(node_alias) > kMaxAliasLen) {
            error_setg(errp, "The node alias '%s' is longer than %u bytes", node_alias,
                       (unsigned)kMaxAliasLen);
            return false;
        }
        if (strlen(node_name) > kMaxNodeNameLen) {
            error_setg(errp, "The node name '%s' is longer than %zu bytes", node_name,
                       kMaxNodeNameLen);
            return false;
        }
        const char *from = name_to_alias ? node_name : node_alias;
        const char *to = name_to_alias ? node_alias : node_name;
        if (map.count(from)) {
            if (name_to_alias) {
                error_setg(errp, "The node name '%s' is mapped twice", node_name);
            } else {
                error_setg(errp, "The node alias '%s' is used twice", node_alias);
            }
            return false;
        }
        AliasMapInnerNode &inner = map[from];
        inner.string = to;
        for (const BitmapMigrationBitmapAliasList *bl = bmna->bitmaps; bl; bl = bl->next) {
            const BitmapMigrationBitmapAlias *bmba = bl->value;
            const char *bname = bmba->name ? bmba->name : "";
            const char *balias = bmba->alias ? bmba->alias : "";
            if (strlen(balias) > kMaxAliasLen) {
                error_setg(errp, "The bitmap alias '%s' is longer than %u bytes", balias,
                           (unsigned)kMaxAliasLen);
                return false;
            }
            if (strlen(bname) > (size_t)kMaxBitmapNameLen) {
                error_setg(errp, "The bitmap name '%s' is longer than %d bytes", bname,
                           kMaxBitmapNameLen);
                return false;
            }
            const char *bfrom = name_to_alias ? bname : balias;
            // Bitmap keys need to be unique within their node only; two nodes may each map a
            // bitmap to the same alias.
            if (inner.subtree.count(bfrom)) {
                if (name_to_alias) {
                    error_setg(errp, "The bitmap '%s'/'%s' is mapped twice", node_name, bname);
                } else {
                    error_setg(errp, "The bitmap alias '%s'/'%s' is used twice", node_alias,
                               balias);
                }
                return false;
            }
            BitmapAlias copy;
            copy.name = bname;
            copy.alias = balias;
            if (bmba->transform) {
                copy.has_transform = true;
                copy.has_persistent = bmba->transform->has_persistent;
                copy.persistent = bmba->transform->persistent;
            }
            inner.subtree.emplace(bfrom, std::move(copy));
        }
    }
    *out = std::move(map);
    return true;
}

// The map of the mapping in force (checked when it was set).
std::unique_ptr<AliasMap> mapping_alias_map(bool name_to_alias)
{
    // Null stands for no mapping, where names travel as they are. An empty mapping gives an empty
    // map instead; add_bitmaps_to_list then finds no node in it and sends nothing.
    if (!migrate_has_block_bitmap_mapping()) {
        return nullptr;
    }
    auto map = std::make_unique<AliasMap>();
    if (!construct_alias_map(migrate_block_bitmap_mapping(), name_to_alias, map.get(),
                             &error_fatal)) {
        return nullptr;
    }
    return map;
}

// ---- Save side -----------------------------------------------------------------------

struct SaveBitmapState {
    // Holds a reference taken in add_bitmaps_to_list and dropped in dirty_bitmap_do_save_cleanup.
    BlockDriverState *bs = nullptr;
    std::string node_alias;
    std::string bitmap_alias;
    BdrvDirtyBitmap *bitmap = nullptr;
    uint64_t total_sectors = 0;
    // Disk sectors covered by one chunk, so it grows with the granularity: 8192 * (65536 >> 9) =
    // 1048576 for 64 KiB.
    uint64_t sectors_per_chunk = 0;
    uint8_t flags = 0;
    bool bulk_completed = false;
    // The next sector to send; it lets bulk_phase resume where a rate-limited call stopped.
    uint64_t cur_sector = 0;
};

// State of the outgoing side. Here bulk_completed means that the contents of the whole list are
// sent, while the flag of the same name in SaveBitmapState speaks of one bitmap.
struct DBMSaveState {
    std::list<SaveBitmapState> dbms_list;
    bool bulk_completed = false;
    // Set when setup found nothing to send, which makes dirty_bitmap_is_active return false.
    bool no_bitmaps = false;
    // Node and bitmap of the last header written; they decide which names the next header may
    // leave out.
    BlockDriverState *prev_bs = nullptr;
    BdrvDirtyBitmap *prev_bitmap = nullptr;
};

// ---- Load side -----------------------------------------------------------------------

struct LoadBitmapState {
    BlockDriverState *bs = nullptr;
    BdrvDirtyBitmap *bitmap = nullptr;
    // Its complete record has come. Such an entry stays listed only until the before-start step,
    // which still has to enable the bitmap if the source's was enabled.
    bool migrated = false;
    bool enabled = false;
    std::string node_alias;
};

// The record in hand and what it inherits: a record without a node or bitmap name uses bs and
// bitmap as the last one left them. Once cancelled is set both are null, and records are only read
// past.
struct DBMLoadState {
    uint32_t flags = 0;
    std::string node_alias;
    std::string bitmap_alias;
    std::string bitmap_name;
    BlockDriverState *bs = nullptr;
    BdrvDirtyBitmap *bitmap = nullptr;
    bool before_vm_start_handled = false;
    // A copy, not a pointer, since the alias map lives for one dirty_bitmap_load call and the next
    // call's first record may leave out the bitmap name.
    std::optional<BitmapAlias> bmap_inner;
    bool cancelled = false;
    // Newest first.
    std::list<LoadBitmapState> bitmaps;
    // Held while a record is handled, and by the setup, before-start, cancel and reset calls;
    // functions named _locked expect it held.
    ZuvoMutex lock;
};

struct DBMState {
    DBMSaveState save;
    DBMLoadState load;
};

DBMState dbm_state;

// ---- Sending -------------------------------------------------------------------------

void send_bitmap_header(ZUVOFile *f, DBMSaveState *s, SaveBitmapState *dbms, uint32_t flags)
{
    BlockDriverState *bs = dbms->bs;
    BdrvDirtyBitmap *bitmap = dbms->bitmap;
    // A pointer that differs from the last header's adds the name. Two bitmaps on one node thus
    // start with node and bitmap name for the first, and the bitmap name alone for the second. The
    // receiver keeps the same memory, so records must reach the stream in the order their headers
    // are built.
    if (s->prev_bs != bs) {
        s->prev_bs = bs;
        flags |= DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME;
    }
    if (s->prev_bitmap != bitmap) {
        s->prev_bitmap = bitmap;
        flags |= DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME;
    }
    // The reader takes this bit as a sign that another flags byte follows, so it must stay clear
    // in the one-byte form.
    assert(!(flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) && "one flags byte");
    zuvo_put_byte(f, (int)flags);
    if (flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        zuvo_put_counted_string(f, dbms->node_alias.c_str());
    }
    if (flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        zuvo_put_counted_string(f, dbms->bitmap_alias.c_str());
    }
}

// Granularity and flags follow the header in the order in which dirty_bitmap_load_start reads
// them.
void send_bitmap_start(ZUVOFile *f, DBMSaveState *s, SaveBitmapState *dbms)
{
    send_bitmap_header(f, s, dbms, DIRTY_BITMAP_MIG_FLAG_START);
    zuvo_put_be32(f, bdrv_dirty_bitmap_granularity(dbms->bitmap));
    zuvo_put_byte(f, dbms->flags);
}

void send_bitmap_complete(ZUVOFile *f, DBMSaveState *s, SaveBitmapState *dbms)
{
    send_bitmap_header(f, s, dbms, DIRTY_BITMAP_MIG_FLAG_COMPLETE);
}

// The chunk's words go from the bitmap to the stream without a copy of
// their own (on a little-endian host the bitmap's words are the serialised
// form), padded with zeroes to a multiple of 16 bytes.
void send_bitmap_bits(ZUVOFile *f, DBMSaveState *s, SaveBitmapState *dbms, uint64_t start_sector,
                      uint32_t nr_sectors)
{
    static const uint8_t kZeroPad[16] = {};
    uint64_t offset = start_sector * BDRV_SECTOR_SIZE;
    uint64_t bytes = (uint64_t)nr_sectors * BDRV_SECTOR_SIZE;
    // The real size of the chunk's data, before padding: 1000 bytes, say, give a buf_size of 1008,
    // with 8 zero bytes sent after the words.
    uint64_t unaligned = bdrv_dirty_bitmap_serialization_size(dbms->bitmap, offset, bytes);
    uint64_t buf_size = ROUND_UP(unaligned, 16);
    std::vector<uint8_t> copy;
    const uint8_t *words = bdrv_dirty_bitmap_serialized_words(dbms->bitmap);
    if (words) {
        // One bit per granule, eight to the byte: at 64 KiB granularity an offset of 512 MiB is
        // bit 536870912 >> 16 = 8192, and so byte 1024.
        words += offset >> ctz32(bdrv_dirty_bitmap_granularity(dbms->bitmap)) >> 3;
    } else {
        // Without directly usable words the range is serialised into a buffer. From here on words
        // points into copy, which is why copy is declared outside this block.
        copy.assign(unaligned, 0);
        bdrv_dirty_bitmap_serialize_part(dbms->bitmap, copy.data(), offset, bytes);
        words = copy.data();
    }

    uint32_t flags = DIRTY_BITMAP_MIG_FLAG_BITS;
    // An all-zero chunk goes as a flag, without size and data, and dirty_bitmap_load_bits stops
    // reading at the same point.
    if (buffer_is_zero(words, unaligned)) {
        flags |= DIRTY_BITMAP_MIG_FLAG_ZEROES;
    }
    send_bitmap_header(f, s, dbms, flags);
    zuvo_put_be64(f, start_sector);
    zuvo_put_be32(f, nr_sectors);
    if (flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        zuvo_fflush(f);
    } else {
        zuvo_put_be64(f, buf_size);
        zuvo_put_buffer(f, words, unaligned);
        if (buf_size > unaligned) {
            zuvo_put_buffer(f, kZeroPad, buf_size - unaligned);
        }
    }
}

// Undoes the reference and busy mark of each entry and pops it, so a second call finds an empty
// list and does nothing. Failed setup, completion, the cleanup hook and an outgoing cancel all end
// here.
void dirty_bitmap_do_save_cleanup(DBMSaveState *s)
{
    while (!s->dbms_list.empty()) {
        SaveBitmapState &dbms = s->dbms_list.front();
        // The busy mark goes first, because dropping the reference may free the node and its
        // bitmaps with it.
        bdrv_dirty_bitmap_set_busy(dbms.bitmap, false);
        bdrv_unref(dbms.bs);
        s->dbms_list.pop_front();
    }
}

// Appends an entry for each bitmap of bs that is to travel. True with nothing added is a normal
// result: the node has no named bitmaps, or the mapping does not list it. False may leave earlier
// entries in the list for the caller to clean up.
bool add_bitmaps_to_list(DBMSaveState *s, BlockDriverState *bs, const char *bs_name,
                         const AliasMap *alias_map, Error **errp)
{
    if (!bdrv_has_named_bitmaps(bs)) {
        return true;
    }
    BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(bs);
    // The first named bitmap serves the error messages below and is where the main loop starts.
    while (bitmap && !bdrv_dirty_bitmap_name(bitmap)) {
        bitmap = bdrv_dirty_bitmap_next(bitmap);
    }
    if (!bs_name || !*bs_name) {
        error_setg(errp, "Bitmap '%s' in unnamed node can't be migrated",
                   bitmap ? bdrv_dirty_bitmap_name(bitmap) : "");
        return false;
    }
    const AliasMapInnerNode *amin = nullptr;
    const char *node_alias = bs_name;
    if (alias_map) {
        auto it = alias_map->find(bs_name);
        if (it == alias_map->end()) {
            return true;
        }
        amin = &it->second;
        node_alias = amin->string.c_str();
    }
    // The alias is tested, not the node's own name, so a node with a generated name can go once
    // the mapping gives it another alias.
    if (node_alias[0] == '#') {
        error_setg(errp, "Bitmap '%s' in a node with auto-generated name '%s' can't be migrated",
                   bitmap ? bdrv_dirty_bitmap_name(bitmap) : "", node_alias);
        return false;
    }
    for (; bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        const char *name = bdrv_dirty_bitmap_name(bitmap);
        if (!name) {
            continue;
        }
        // This comes before the mapping is consulted, so a bitmap that is refused here fails the
        // setup even if the mapping leaves it out.
        if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_DEFAULT, errp)) {
            return false;
        }
        const char *bitmap_alias = name;
        const BitmapAlias *bmap_inner = nullptr;
        if (amin) {
            auto bit = amin->subtree.find(name);
            // A mapped node sends only the bitmaps its entry lists; the others are passed over
            // without an error.
            if (bit == amin->subtree.end()) {
                continue;
            }
            bmap_inner = &bit->second;
            bitmap_alias = bmap_inner->alias.c_str();
        } else if (strlen(name) > kMaxAliasLen) {
            error_setg(errp,
                       "Cannot migrate bitmap '%s' on node '%s': Name is longer than %u bytes",
                       name, bs_name, (unsigned)kMaxAliasLen);
            return false;
        }

        // Reference and busy mark are taken together, right before the entry is listed, so the
        // cleanup can treat all entries alike however far setup came.
        bdrv_ref(bs);
        bdrv_dirty_bitmap_set_busy(bitmap, true);
        SaveBitmapState dbms;
        dbms.bs = bs;
        dbms.node_alias = node_alias;
        dbms.bitmap_alias = bitmap_alias;
        dbms.bitmap = bitmap;
        // Rounded up so that a partial last sector is still covered: 1000 bytes make 2 sectors.
        dbms.total_sectors =
            DIV_ROUND_UP((uint64_t)bdrv_dirty_bitmap_size(bitmap), (uint64_t)BDRV_SECTOR_SIZE);
        dbms.sectors_per_chunk =
            (uint64_t)kChunkBits * (bdrv_dirty_bitmap_granularity(bitmap) >> kSectorBits);
        assert(dbms.sectors_per_chunk != 0 && "granularities are at least 512");
        if (bdrv_dirty_bitmap_enabled(bitmap)) {
            dbms.flags |= DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
        }
        bool persistent = bdrv_dirty_bitmap_get_persistence(bitmap);
        if (bmap_inner && bmap_inner->has_transform && bmap_inner->has_persistent) {
            persistent = bmap_inner->persistent;
        }
        if (persistent) {
            dbms.flags |= DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
        }
        s->dbms_list.push_back(std::move(dbms));
    }
    return true;
}

// Without a mapping, bitmaps go under their backend's name where there is one, and otherwise under
// the node name; handled keeps the second pass from listing a node again. With a mapping the first
// pass is skipped, since the mapping is keyed by node name.
bool init_dirty_bitmap_migration(DBMSaveState *s, Error **errp)
{
    std::unique_ptr<AliasMap> alias_map = mapping_alias_map(true);
    s->bulk_completed = false;
    s->no_bitmaps = false;
    // Forgotten so that the first header of this migration carries both names, whatever an earlier
    // one sent last.
    s->prev_bs = nullptr;
    s->prev_bitmap = nullptr;

    std::vector<BlockDriverState *> handled;
    bool ok = true;
    if (!alias_map) {
        // Backends first, under their names, through filters that hold no
        // named bitmaps of their own.
        for (BlockBackend *blk = blk_next(nullptr); blk && ok; blk = blk_next(blk)) {
            const char *name = blk_name(blk);
            if (!name || !*name) {
                continue;
            }
            BlockDriverState *bs = blk_bs(blk);
            // For a backend on a filter on a disk node this steps down to the disk node, whose
            // bitmaps then go under the backend's name. A filter with named bitmaps stops the
            // walk; the test below passes it over, which leaves it to the second pass under its
            // node name.
            while (bs && bs->drv && bs->drv->is_filter && !bdrv_has_named_bitmaps(bs)) {
                BdrvChild *c = bdrv_filter_child(bs);
                bs = c ? c->bs : nullptr;
            }
            if (bs && bs->drv && !bs->drv->is_filter) {
                ok = add_bitmaps_to_list(s, bs, name, nullptr, errp);
                handled.push_back(bs);
            }
        }
    }
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs && ok;
         bs = bdrv_next_all_states(bs)) {
        bool seen = false;
        for (BlockDriverState *h : handled) {
            seen |= h == bs;
        }
        if (!seen) {
            ok = add_bitmaps_to_list(s, bs, bdrv_get_node_name(bs), alias_map.get(), errp);
        }
    }
    if (!ok) {
        dirty_bitmap_do_save_cleanup(s);
        return false;
    }
    // Marked only after the whole list stands, so a failed setup leaves no bitmap with the mark.
    for (SaveBitmapState &dbms : s->dbms_list) {
        bdrv_dirty_bitmap_skip_store(dbms.bitmap, true);
    }
    if (s->dbms_list.empty()) {
        s->no_bitmaps = true;
    }
    return true;
}

// Sends the next chunk and moves cur_sector on; the last chunk is cut to what is left. With
// 1500000 sectors and 1048576 per chunk, the first call sends 1048576 and the second 451424, which
// sets bulk_completed.
void bulk_phase_send_chunk(ZUVOFile *f, DBMSaveState *s, SaveBitmapState *dbms)
{
    uint32_t nr_sectors =
        (uint32_t)MIN(dbms->sectors_per_chunk, dbms->total_sectors - dbms->cur_sector);
    send_bitmap_bits(f, s, dbms, dbms->cur_sector, nr_sectors);
    dbms->cur_sector += nr_sectors;
    if (dbms->cur_sector >= dbms->total_sectors) {
        dbms->bulk_completed = true;
    }
}

// Finishes one bitmap before it starts the next. With limit set, the rate is looked at after each
// chunk, so a call with work left sends at least one. If the limit is hit on the very last chunk,
// s->bulk_completed stays false until the next call finds nothing left and sets it.
void bulk_phase(ZUVOFile *f, DBMSaveState *s, bool limit)
{
    for (SaveBitmapState &dbms : s->dbms_list) {
        while (!dbms.bulk_completed) {
            bulk_phase_send_chunk(f, s, &dbms);
            if (limit && migration_rate_exceeded(f)) {
                return;
            }
        }
    }
    s->bulk_completed = true;
}

void dirty_bitmap_save_cleanup(void *opaque)
{
    dirty_bitmap_do_save_cleanup(&static_cast<DBMState *>(opaque)->save);
}

int dirty_bitmap_save_iterate(ZUVOFile *f, void *opaque)
{
    DBMSaveState *s = &static_cast<DBMState *>(opaque)->save;
    // Before postcopy an iteration writes just the end mark; whatever is still unsent at the end
    // falls to dirty_bitmap_save_complete.
    if (migration_in_postcopy() && !s->bulk_completed) {
        bulk_phase(f, s, true);
    }
    // Setup, iteration and completion each close with this mark, since dirty_bitmap_load reads
    // records until it meets one.
    zuvo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return s->bulk_completed;
}

// Sends what is left without a rate limit, then the complete records. These must follow the
// contents, because the destination finishes a bitmap as soon as it reads its record. The list is
// released last, as the records still need its entries.
int dirty_bitmap_save_complete(ZUVOFile *f, void *opaque)
{
    DBMSaveState *s = &static_cast<DBMState *>(opaque)->save;
    if (!s->bulk_completed) {
        bulk_phase(f, s, false);
    }
    for (SaveBitmapState &dbms : s->dbms_list) {
        send_bitmap_complete(f, s, &dbms);
    }
    zuvo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    dirty_bitmap_do_save_cleanup(s);
    return 0;
}

void dirty_bitmap_state_pending(void *opaque, MigPendingData *pending, bool, bool final)
{
    DBMSaveState *s = &static_cast<DBMState *>(opaque)->save;
    // The list is walked under the BZL unless the query is final. A caller that holds the lock
    // already must not take it again, and only a lock taken here is released below.
    bool take_lock = !final && !bzl_locked();
    if (take_lock) {
        bzl_lock();
    }
    uint64_t pending_bits = 0;
    for (SaveBitmapState &dbms : s->dbms_list) {
        if (dbms.bulk_completed) {
            continue;
        }
        uint64_t gran = bdrv_dirty_bitmap_granularity(dbms.bitmap);
        uint64_t remaining = (dbms.total_sectors - dbms.cur_sector) * BDRV_SECTOR_SIZE;
        // A partial granule counts as a whole one: 1000000 bytes left at 64 KiB granularity are 16
        // bits.
        pending_bits += DIV_ROUND_UP(remaining, gran);
    }
    if (take_lock) {
        bzl_unlock();
    }
    pending->postcopy_bytes += pending_bits;
}

// Start records go out for the whole list before any contents, so the destination has created a
// bitmap by the time its first chunk arrives. The graph lock covers only the walk over the nodes;
// afterwards the entries hold their own references.
int dirty_bitmap_save_setup(ZUVOFile *f, void *opaque, Error **errp)
{
    DBMSaveState *s = &static_cast<DBMState *>(opaque)->save;
    bdrv_graph_rdlock_main_loop();
    bool ok = init_dirty_bitmap_migration(s, errp);
    bdrv_graph_rdunlock_main_loop();
    if (!ok) {
        return -1;
    }
    for (SaveBitmapState &dbms : s->dbms_list) {
        send_bitmap_start(f, s, &dbms);
    }
    zuvo_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return 0;
}

bool dirty_bitmap_is_active(void *opaque)
{
    DBMSaveState *s = &static_cast<DBMState *>(opaque)->save;
    return migrate_dirty_bitmaps() && !s->no_bitmaps;
}

// Stays false while the guest runs. Each chunk is sent once, so bits set in it later would not
// reach the destination.
bool dirty_bitmap_is_active_iterate(void *opaque)
{
    return dirty_bitmap_is_active(opaque) && !runstate_is_running();
}

bool dirty_bitmap_has_postcopy(void *)
{
    return true;
}

// ---- Loading -------------------------------------------------------------------------

void cancel_incoming_locked(DBMLoadState *s)
{
    // A second cancel ends here, as the first has already emptied the list.
    if (s->cancelled) {
        return;
    }
    // Later records are still parsed but change nothing; only reset_incoming_locked clears the
    // flag.
    s->cancelled = true;
    s->bs = nullptr;
    s->bitmap = nullptr;
    for (LoadBitmapState &b : s->bitmaps) {
        assert(!(b.migrated && s->before_vm_start_handled) && "handled entries are gone");
        // Each bitmap is taken out of use before it is released: a successor is merged back, or
        // else the busy mark from the start record is cleared. Bitmaps that are complete but still
        // wait for the before-start step are deleted as well.
        if (bdrv_dirty_bitmap_has_successor(b.bitmap)) {
            bdrv_reclaim_dirty_bitmap(b.bitmap, &error_abort);
        } else {
            bdrv_dirty_bitmap_set_busy(b.bitmap, false);
        }
        bdrv_release_dirty_bitmap(b.bitmap);
    }
    s->bitmaps.clear();
}

// The start record's bitmap: created disabled, with a successor when the
// source's records writes.
int dirty_bitmap_load_start(ZUVOFile *f, DBMLoadState *s)
{
    // Both fields are read before the cancelled test, so the stream stands at the next record
    // either way.
    uint32_t granularity = zuvo_get_be32(f);
    uint8_t flags = (uint8_t)zuvo_get_byte(f);
    if (s->cancelled) {
        return 0;
    }
    // For a start record the header code looked the name up on the node itself, so a hit is a
    // bitmap that was there before this record.
    if (s->bitmap) {
        error_report("Bitmap with the same name ('%s') already exists on destination",
                     bdrv_dirty_bitmap_name(s->bitmap));
        return -EINVAL;
    }
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK) {
        error_report("Unknown flags in migrated dirty bitmap header: %x", flags);
        return -EINVAL;
    }
    // Bitmap creation asserts on other granularities.
    if (granularity < BDRV_SECTOR_SIZE || !is_power_of_2(granularity)) {
        error_report("Invalid granularity %u in migrated dirty bitmap header", granularity);
        return -EINVAL;
    }
    bool persistent = flags & DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
    // The destination's own mapping has the last word on persistence, after any change the
    // source's mapping made to the flag.
    if (s->bmap_inner && s->bmap_inner->has_transform && s->bmap_inner->has_persistent) {
        persistent = s->bmap_inner->persistent;
    }
    if (persistent && bdrv_is_read_only(s->bs)) {
        error_report("Cannot make migrated bitmap '%s' persistent on read-only node '%s'",
                     s->bitmap_name.c_str(), bdrv_get_device_or_node_name(s->bs));
        return -EINVAL;
    }
    Error *local_err = nullptr;
    s->bitmap = bdrv_create_dirty_bitmap(s->bs, granularity, s->bitmap_name.c_str(), &local_err);
    if (!s->bitmap) {
        error_report_err(local_err);
        return -EINVAL;
    }
    if (persistent) {
        bdrv_dirty_bitmap_set_persistence(s->bitmap, true);
    }
    // An enabled bitmap gets its successor only if the machine starts before
    // its complete record (before_vm_start_handle_item): until then nothing
    // would record into it.
    bdrv_disable_dirty_bitmap(s->bitmap);
    bdrv_dirty_bitmap_set_busy(s->bitmap, true);
    // The entry is what later records, the before-start step and a cancel find the bitmap by. It
    // keeps the node alias because records other than start ones look their node up by it.
    LoadBitmapState b;
    b.bs = s->bs;
    b.bitmap = s->bitmap;
    b.migrated = false;
    b.enabled = flags & DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
    b.node_alias = s->node_alias;
    s->bitmaps.push_front(std::move(b));
    return 0;
}

// A migrated bitmap's entry at the before-start step: enables it, or gives
// it an enabled successor that records the guest's writes while its
// contents still come.  False when no successor could be made.
bool before_vm_start_handle_item(LoadBitmapState *b)
{
    if (!b->enabled) {
        return true;
    }
    if (b->migrated) {
        bdrv_enable_dirty_bitmap(b->bitmap);
        return true;
    }
    Error *local_err = nullptr;
    // Cleared for the creation of the successor and set again if that fails, so the entry is then
    // as its start record left it.
    bdrv_dirty_bitmap_set_busy(b->bitmap, false);
    if (bdrv_dirty_bitmap_create_successor(b->bitmap, &local_err)) {
        bdrv_dirty_bitmap_set_busy(b->bitmap, true);
        error_report_err(local_err);
        return false;
    }
    bdrv_dirty_bitmap_enable_successor(b->bitmap);
    return true;
}

// With a successor, the guest's writes recorded so far are merged into the received contents.
// Without one the bitmap merely stops being busy, and enabling it is left to the before-start
// step.
void dirty_bitmap_load_complete(DBMLoadState *s)
{
    if (s->cancelled) {
        return;
    }
    bdrv_dirty_bitmap_deserialize_finish(s->bitmap);
    if (bdrv_dirty_bitmap_has_successor(s->bitmap)) {
        bdrv_reclaim_dirty_bitmap(s->bitmap, &error_abort);
    } else {
        bdrv_dirty_bitmap_set_busy(s->bitmap, false);
    }
    for (auto it = s->bitmaps.begin(); it != s->bitmaps.end(); ++it) {
        if (it->bitmap == s->bitmap) {
            it->migrated = true;
            // After the before-start step the entry has no further use. Before it, the entry stays
            // with migrated set, so that the step can enable the bitmap. The erase invalidates the
            // iterator, hence the break right after.
            if (s->before_vm_start_handled) {
                s->bitmaps.erase(it);
            }
            break;
        }
    }
}

// A bits record's range, checked before it reaches the serialisation
// calls: inside the bitmap, on the serialisation alignment (a last chunk
// may end at the node's end) and free of overflow.
bool bits_range_valid(BdrvDirtyBitmap *bitmap, uint64_t first_sector, uint32_t nr_sectors,
                      uint64_t *offset, uint64_t *bytes)
{
    // Sectors above UINT64_MAX >> 9 would lose their top bits in the shift to bytes.
    if (nr_sectors == 0 || first_sector > (UINT64_MAX >> kSectorBits)) {
        return false;
    }
    *offset = first_sector << kSectorBits;
    *bytes = (uint64_t)nr_sectors << kSectorBits;
    // Sector 2^55 - 1 passes the first test and gives offset 2^64 - 512; a length of one sector
    // then wraps the sum to 0, which is caught here.
    if (*offset + *bytes < *offset) {
        return false;
    }
    uint64_t size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    uint64_t end = *offset + *bytes;
    // The source counts whole sectors, so the last chunk for a 1000-byte node may end at 1024 but
    // not beyond.
    if (end > ROUND_UP(size, (uint64_t)BDRV_SECTOR_SIZE)) {
        return false;
    }
    // A power of two.
    uint64_t align_mask = bdrv_dirty_bitmap_serialization_align(bitmap) - 1;
    if (*offset & align_mask) {
        return false;
    }
    // An unaligned length is accepted only for the last chunk, whose end reaches or passes the
    // bitmap's size.
    return (*bytes & align_mask) == 0 || end >= size;
}

// A range or size that does not fit costs the bitmaps, not the migration: the callers return 0
// after this, and the records that follow are read and dropped.
void report_granularity_mismatch(DBMLoadState *s)
{
    error_report("Migrated bitmap granularity doesn't match the destination bitmap '%s' "
                 "granularity",
                 bdrv_dirty_bitmap_name(s->bitmap));
    cancel_incoming_locked(s);
}

int dirty_bitmap_load_bits(ZUVOFile *f, DBMLoadState *s)
{
    uint64_t first_sector = zuvo_get_be64(f);
    uint32_t nr_sectors = zuvo_get_be32(f);
    // A failed read is caught before its numbers are used as a range.
    if (zuvo_file_get_error(f)) {
        return zuvo_file_get_error(f);
    }
    uint64_t offset = 0;
    uint64_t bytes = 0;
    // After a cancel s->bitmap is null, so the range check must be skipped; valid is then true but
    // unused.
    bool valid =
        s->cancelled || bits_range_valid(s->bitmap, first_sector, nr_sectors, &offset, &bytes);

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        if (s->cancelled) {
            return 0;
        }
        if (!valid) {
            report_granularity_mismatch(s);
            return 0;
        }
        bdrv_dirty_bitmap_deserialize_zeroes(s->bitmap, offset, bytes, false);
        return 0;
    }

    uint64_t buf_size = zuvo_get_be64(f);
    // Tested before a buffer is sized from it. Too large a value fails the load outright, even
    // after a cancel, because the data could not be skipped without reading it.
    if (buf_size > kDirtyBitmapMaxChunkData) {
        error_report("Bitmap migration stream buffer allocation request is too large");
        return -EIO;
    }
    uint64_t needed = 0;
    if (!s->cancelled && valid) {
        needed = bdrv_dirty_bitmap_serialization_size(s->bitmap, offset, bytes);
        // The size must be what the source sends for this range, with or without its padding: for
        // 1000 needed bytes, 1000 to 1008 pass.
        valid = buf_size >= needed && buf_size <= ROUND_UP(needed, 16);
    }
    // A chunk for the bitmap goes straight into its words (the serialised
    // form on a little-endian host; their padding is dropped); any other
    // record's data is read and dropped.
    uint8_t *words = nullptr;
    if (!s->cancelled && valid) {
        words = bdrv_dirty_bitmap_serialized_words(s->bitmap);
    }
    std::vector<uint8_t> buf;
    uint8_t *dest = nullptr;
    uint64_t direct = 0;
    if (words) {
        dest = words + (offset >> ctz32(bdrv_dirty_bitmap_granularity(s->bitmap)) >> 3);
        direct = needed;
    }
    // Only what does not go straight into the bitmap gets a buffer: with 1000 needed of 1008 sent,
    // the 8 bytes of padding, or all 1008 if there are no direct words or the record is to be
    // dropped.
    buf.resize(buf_size - direct);
    if ((direct && zuvo_get_buffer(f, dest, direct) != direct) ||
        (!buf.empty() && zuvo_get_buffer(f, buf.data(), buf.size()) != buf.size())) {
        error_report("Failed to read bitmap bits");
        return -EIO;
    }
    if (s->cancelled) {
        return 0;
    }
    // A bad chunk is reported only now that its data has been read, so that the next record is
    // read from the right place.
    if (!valid) {
        report_granularity_mismatch(s);
        return 0;
    }
    bdrv_dirty_bitmap_deserialize_part(s->bitmap, dest ? dest : buf.data(), offset, bytes, false);
    return 0;
}

// A start record may name a node anywhere in the graph, so it is looked up by name. Other records
// may only name a node that still has an entry in the list, found by s->node_alias. Null means
// that the error has been reported, and the header code then cancels.
BlockDriverState *dirty_bitmap_load_find_bs(DBMLoadState *s, const char *node_name, bool start)
{
    if (start) {
        Error *local_err = nullptr;
        BlockDriverState *bs = bdrv_lookup_bs(node_name, node_name, &local_err);
        if (!bs) {
            error_report_err(local_err);
        }
        return bs;
    }
    for (LoadBitmapState &b : s->bitmaps) {
        if (b.node_alias == s->node_alias) {
            return b.bs;
        }
    }
    error_report("no migrated bitmaps on node alias '%s'", s->node_alias.c_str());
    return nullptr;
}

// The names of the record's header; false when the record cannot be read
// on (the load fails with -EINVAL).
bool dirty_bitmap_load_header(ZUVOFile *f, DBMLoadState *s, const AliasMap *alias_map)
{
    // A record with no flags, or with the end mark alone, concerns no bitmap, so missing names are
    // no error for it.
    bool nothing = s->flags == 0 || s->flags == DIRTY_BITMAP_MIG_FLAG_EOS;
    bool start = s->flags & DIRTY_BITMAP_MIG_FLAG_START;
    const std::map<std::string, BitmapAlias> *bitmap_alias_map = nullptr;
    // Takes an alias of kMaxAliasLen, 255 bytes, and its terminating zero.
    char buf[256];

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        if (!zuvo_get_counted_string(f, buf)) {
            error_report("Unable to read node alias string");
            return false;
        }
        // The name has been taken off the stream in any case; it is looked up only while the load
        // is not cancelled.
        if (!s->cancelled) {
            std::string node_name;
            bool known = true;
            if (alias_map) {
                auto it = alias_map->find(buf);
                if (it == alias_map->end()) {
                    error_report("Error: Unknown node alias '%s'", buf);
                    known = false;
                } else {
                    node_name = it->second.string;
                    bitmap_alias_map = &it->second.subtree;
                }
            } else {
                node_name = buf;
            }
            // Set before the lookup, because dirty_bitmap_load_find_bs compares against
            // s->node_alias for records other than start ones.
            s->node_alias = buf;
            s->bs = known ? dirty_bitmap_load_find_bs(s, node_name.c_str(), start) : nullptr;
            if (!s->bs) {
                cancel_incoming_locked(s);
            }
        }
    } else if (s->bs) {
        // The node is the last record's. Its bitmap aliases are looked up again, since
        // bitmap_alias_map lasts for one header only.
        if (alias_map) {
            auto it = alias_map->find(s->node_alias);
            assert(it != alias_map->end() && "the current node alias is mapped");
            bitmap_alias_map = &it->second.subtree;
        }
    } else if (!nothing && !s->cancelled) {
        error_report("Error: block device name is not set");
        cancel_incoming_locked(s);
    }

    assert(nothing || s->cancelled || s->bs);

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        if (!zuvo_get_counted_string(f, buf)) {
            error_report("Unable to read bitmap alias string");
            return false;
        }
        const char *bitmap_name = buf;
        if (!s->cancelled) {
            if (bitmap_alias_map) {
                auto it = bitmap_alias_map->find(buf);
                if (it == bitmap_alias_map->end()) {
                    error_report("Error: Unknown bitmap alias '%s' on node '%s' (alias '%s')", buf,
                                 bdrv_get_device_or_node_name(s->bs), s->node_alias.c_str());
                    cancel_incoming_locked(s);
                } else {
                    s->bmap_inner = it->second;
                    bitmap_name = it->second.name.c_str();
                }
            } else {
                s->bmap_inner.reset();
            }
        }
        if (!s->cancelled) {
            s->bitmap_alias = buf;
            s->bitmap_name = bitmap_name;
            // For a start record a hit means that the name is taken, which dirty_bitmap_load_start
            // refuses. For other records only bitmaps this load has listed count, so contents
            // cannot land in a local bitmap that happens to share the name.
            if (start) {
                s->bitmap = bdrv_find_dirty_bitmap(s->bs, s->bitmap_name.c_str());
            } else {
                s->bitmap = nullptr;
                for (LoadBitmapState &b : s->bitmaps) {
                    if (b.bs == s->bs && s->bitmap_name == bdrv_dirty_bitmap_name(b.bitmap)) {
                        s->bitmap = b.bitmap;
                        break;
                    }
                }
                if (!s->bitmap) {
                    error_report("Error: unknown dirty bitmap '%s' for block device '%s'",
                                 s->bitmap_name.c_str(), bdrv_get_device_or_node_name(s->bs));
                    cancel_incoming_locked(s);
                }
            }
        }
    } else if (!s->bitmap && !nothing && !s->cancelled) {
        error_report("Error: block device name is not set");
        cancel_incoming_locked(s);
    }
    return true;
}

// The record's flags: one byte, or a further byte or 16-bit word when the
// extra-flags bit is set.
uint32_t dirty_bitmap_read_flags(ZUVOFile *f)
{
    uint32_t flags = (uint32_t)zuvo_get_byte(f);
    if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
        flags = (uint32_t)zuvo_get_byte(f);
        if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
            flags = zuvo_get_be16(f) & 0xff;
        }
    }
    return flags;
}

// Leaves the list of bitmaps alone; both callers make sure that it is empty first.
void reset_incoming_locked(DBMLoadState *s)
{
    s->flags = 0;
    s->node_alias.clear();
    s->bitmap_alias.clear();
    s->bitmap_name.clear();
    s->bs = nullptr;
    s->bitmap = nullptr;
    s->before_vm_start_handled = false;
    s->bmap_inner.reset();
    s->cancelled = false;
}

// A load starts from no record: a record may leave out the names its
// predecessor gave, so nothing of an earlier load (its node, bitmap or
// cancel) may carry over.  Bitmaps it finished stay as they are; those it
// left unfinished are deleted.
int dirty_bitmap_load_setup(ZUVOFile *, void *opaque, Error **)
{
    DBMLoadState *s = &static_cast<DBMState *>(opaque)->load;
    zuvo_mutex_lock(&s->lock);
    // Finished bitmaps leave the list first, as the cancel below would delete them with the rest.
    s->bitmaps.remove_if([](const LoadBitmapState &b) { return b.migrated; });
    cancel_incoming_locked(s);
    // Comes after the cancel, which has set cancelled; left set, it would make the new load drop
    // its records.
    reset_incoming_locked(s);
    zuvo_mutex_unlock(&s->lock);
    return 0;
}

// Handles records up to the end mark and takes the lock anew for each, so a cancel or the
// before-start step can come in between two records.
int dirty_bitmap_load(ZUVOFile *f, void *opaque, int version_id)
{
    DBMLoadState *s = &static_cast<DBMState *>(opaque)->load;
    if (version_id != kSectionVersion) {
        zuvo_mutex_lock(&s->lock);
        cancel_incoming_locked(s);
        zuvo_mutex_unlock(&s->lock);
        return -EINVAL;
    }
    std::unique_ptr<AliasMap> alias_map = mapping_alias_map(false);
    int ret = 0;
    do {
        zuvo_mutex_lock(&s->lock);
        s->flags = dirty_bitmap_read_flags(f);
        if (!dirty_bitmap_load_header(f, s, alias_map.get())) {
            cancel_incoming_locked(s);
            zuvo_mutex_unlock(&s->lock);
            return -EINVAL;
        }
        // At most one of the three kinds is acted on per record; an end mark alone matches none
        // and just ends the loop.
        if (s->flags & DIRTY_BITMAP_MIG_FLAG_START) {
            ret = dirty_bitmap_load_start(f, s);
        } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_COMPLETE) {
            dirty_bitmap_load_complete(s);
        } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITS) {
            ret = dirty_bitmap_load_bits(f, s);
        }
        if (!ret) {
            ret = zuvo_file_get_error(f);
        }
        // A non-zero ret fails the load itself. Errors that cost only the bitmaps have cancelled
        // them already and left ret at 0.
        if (ret) {
            cancel_incoming_locked(s);
            zuvo_mutex_unlock(&s->lock);
            return ret;
        }
        zuvo_mutex_unlock(&s->lock);
    } while (!(s->flags & DIRTY_BITMAP_MIG_FLAG_EOS));
    return 0;
}

// The hooks that use their opaque argument expect &dbm_state, as passed at registration, and pick
// its save or load half.
const SaveVMHandlers savevm_dirty_bitmap_handlers = [] {
    SaveVMHandlers h;
    h.save_setup = dirty_bitmap_save_setup;
    h.save_cleanup = dirty_bitmap_save_cleanup;
    h.save_complete = dirty_bitmap_save_complete;
    h.is_active = dirty_bitmap_is_active;
    h.has_postcopy = dirty_bitmap_has_postcopy;
    h.is_active_iterate = dirty_bitmap_is_active_iterate;
    h.save_query_pending = dirty_bitmap_state_pending;
    h.save_live_iterate = dirty_bitmap_save_iterate;
    h.load_setup = dirty_bitmap_load_setup;
    h.load_state = dirty_bitmap_load;
    return h;
}();

} // namespace

void dirty_bitmap_mig_init(void)
{
    dbm_state.save.dbms_list.clear();
    // The lock must be ready before the registration below makes the load hooks reachable.
    zuvo_mutex_init(&dbm_state.load.lock);
    register_savevm_live("dirty-bitmap", 0, kSectionVersion, &savevm_dirty_bitmap_handlers,
                         &dbm_state);
}

// Both directions are built because each finds duplicates only among its own keys. Two nodes
// mapped to the same alias pass the first call and fail the second, which is keyed by alias.
bool check_dirty_bitmap_mig_alias_map(const BitmapMigrationNodeAliasList *mapping, Error **errp)
{
    AliasMap map;
    return construct_alias_map(mapping, true, &map, errp) &&
           construct_alias_map(mapping, false, &map, errp);
}

// Lets enabled bitmaps record from the guest's start on. Entries that are already complete leave
// the list here; the others stay until their complete record.
void dirty_bitmap_mig_before_vm_start(void)
{
    DBMLoadState *s = &dbm_state.load;
    zuvo_mutex_lock(&s->lock);
    assert(!s->before_vm_start_handled && "the before-start step runs once");
    bool ok = true;
    for (auto it = s->bitmaps.begin(); it != s->bitmaps.end() && ok;) {
        ok = before_vm_start_handle_item(&*it);
        if (ok && it->migrated) {
            it = s->bitmaps.erase(it);
        } else {
            ++it;
        }
    }
    // The flag below is set after this cancel, not before. On a failure, complete entries may
    // still be listed behind the failed one, and cancel_incoming_locked asserts that there are
    // none once the flag is set.
    if (!ok) {
        cancel_incoming_locked(s);
    }
    s->before_vm_start_handled = true;
    zuvo_mutex_unlock(&s->lock);
}

void dirty_bitmap_mig_cancel_outgoing(void)
{
    dirty_bitmap_do_save_cleanup(&dbm_state.save);
}

void dirty_bitmap_mig_cancel_incoming(void)
{
    DBMLoadState *s = &dbm_state.load;
    zuvo_mutex_lock(&s->lock);
    cancel_incoming_locked(s);
    zuvo_mutex_unlock(&s->lock);
}

// Clears cancelled and before_vm_start_handled, so that another load and another before-start step
// can run. Bitmaps still pending must have been finished or cancelled by then.
void dirty_bitmap_mig_reset_incoming(void)
{
    DBMLoadState *s = &dbm_state.load;
    zuvo_mutex_lock(&s->lock);
    assert(s->bitmaps.empty() && "no incoming bitmap is pending");
    reset_incoming_locked(s);
    zuvo_mutex_unlock(&s->lock);
}
