// RAM discard manager and RAM-block attributes.  The manager's combined
// state is populated where every source says so; listeners hear about
// ranges that change state, with compensating notifications when one of
// them refuses a change, so every listener ends in the state it was told.
#include "util/osdep.h"
#include "system/ram-discard.h"
#include "system/ramblock.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/module.h"

#include "trace/trace-system.h"

// ---- Sources --------------------------------------------------------------------

uint64_t ram_discard_source_get_min_granularity(const RamDiscardSource *rds,
                                                const MemoryRegion *mr)
{
    RamDiscardSourceClass *rdsc = RAM_DISCARD_SOURCE_GET_CLASS(rds);
    // A source class must fill in both hooks; a missing one ends the program here instead of
    // jumping through a null pointer.
    g_assert(rdsc->get_min_granularity);
    return rdsc->get_min_granularity(rds, mr);
}

bool ram_discard_source_is_populated(const RamDiscardSource *rds,
                                     const MemoryRegionSection *section)
{
    RamDiscardSourceClass *rdsc = RAM_DISCARD_SOURCE_GET_CLASS(rds);
    // The answer covers the whole section: replay_by_populated_state and replay_source_discarded
    // take a false result to mean that the entire chunk counts as discarded.
    g_assert(rdsc->is_populated);
    return rdsc->is_populated(rds, section);
}

// ---- Section arithmetic -------------------------------------------------------------

// SECTION narrowed to [start, end) of its region, address moved alike.
static MemoryRegionSection section_narrow(const MemoryRegionSection *section, uint64_t start,
                                          uint64_t end)
{
    MemoryRegionSection s = *section;
    // The address moves by the same distance as the region offset. With region offset 0x2000 at
    // address 0x102000, narrowing to [0x3000, 0x5000) gives address 0x103000 and size 0x2000.
    // START may also lie below the section, as in replay_source_discarded: the unsigned difference
    // wraps, and the addition wraps back to a lower address.
    s.offset_within_address_space += start - section->offset_within_region;
    s.offset_within_region = start;
    s.size = int128_make64(end - start);
    return s;
}

// Ends are exclusive throughout: the result is the first region offset after the section.
static uint64_t section_end(const MemoryRegionSection *s)
{
    return s->offset_within_region + int128_get64(s->size);
}

// The part of BASE that lies in [start, end) of the region; false when empty.
static bool section_clip(const MemoryRegionSection *base, uint64_t start, uint64_t end,
                         MemoryRegionSection *out)
{
    // Intersects the two half-open ranges. A base of [0x2000, 0x6000) and a request for [0x5000,
    // 0x9000) give [0x5000, 0x6000).
    uint64_t s = MAX(start, base->offset_within_region);
    uint64_t e = MIN(end, section_end(base));
    // Ranges that merely touch count as empty, and OUT is left unwritten, so callers must test the
    // result before reading it.
    if (e <= s) {
        return false;
    }
    *out = section_narrow(base, s, e);
    return true;
}

// ---- Replays --------------------------------------------------------------------------

static bool chunk_populated(const RamDiscardManager *rdm, const MemoryRegionSection *chunk,
                            const RamDiscardSource *skip)
{
    // The combined state is a logical AND over the sources, so one source that says "discarded"
    // settles it. SKIP leaves one source out of the vote, and null leaves out none. With no source
    // left to ask, the chunk counts as populated.
    RamDiscardSourceEntry *entry;
    ZLIST_FOREACH(entry, &rdm->source_list, next) {
        if (entry->rds != skip && !ram_discard_source_is_populated(entry->rds, chunk)) {
            return false;
        }
    }
    return true;
}

// Walks SECTION in chunks and merges neighbours of the wanted state into runs, so REPLAY_FN gets
// maximal ranges. With granularity 0x1000 over [0, 0x4000) and chunks populated, populated,
// discarded, populated, a populated replay calls it for [0, 0x2000) and [0x3000, 0x4000). A
// non-zero return ends the walk and is passed up; undoing the runs already reported is left to the
// caller.
static int replay_by_populated_state(const RamDiscardManager *rdm,
                                     const MemoryRegionSection *section,
                                     const RamDiscardSource *skip, bool want_populated,
                                     ReplayRamDiscardState replay_fn, void *opaque)
{
    // Without sources all memory counts as populated: one call covers the section, and a replay of
    // discarded parts reports nothing. This must come before the granularity assertion, because
    // min_granularity is 0 while the list is empty.
    if (ZLIST_EMPTY(&rdm->source_list)) {
        if (!want_populated) {
            return 0;
        }
        // The callback takes a non-const section, so it is handed a copy.
        MemoryRegionSection whole = *section;
        return replay_fn(&whole, opaque);
    }

    // This is the smallest granularity among the sources, so a chunk is no larger than the unit in
    // which one of them can change state.
    const uint64_t granularity = rdm->min_granularity;
    g_assert(granularity != 0);
    const uint64_t end = section_end(section);
    bool in_run = false;
    uint64_t run_start = 0;

    for (uint64_t off = section->offset_within_region; off < end;) {
        // The last chunk may be short: a section of 0x2800 bytes with granularity 0x1000 is walked
        // as 0x1000, 0x1000 and 0x800.
        uint64_t len = MIN(granularity, end - off);
        MemoryRegionSection chunk = section_narrow(section, off, off + len);
        if (chunk_populated(rdm, &chunk, skip) == want_populated) {
            if (!in_run) {
                in_run = true;
                run_start = off;
            }
        } else if (in_run) {
            in_run = false;
            // The chunk at OFF has the other state, so the run ends just before it.
            MemoryRegionSection run = section_narrow(section, run_start, off);
            int ret = replay_fn(&run, opaque);
            if (ret) {
                return ret;
            }
        }
        off += len;
    }
    // A run that reaches the end of the section has no following chunk to close it in the loop, so
    // it is reported here.
    if (in_run) {
        MemoryRegionSection run = section_narrow(section, run_start, end);
        return replay_fn(&run, opaque);
    }
    return 0;
}

// Reports the runs SOURCE alone considers discarded, clipped to SECTION.
static int replay_source_discarded(const RamDiscardSource *source,
                                   const MemoryRegionSection *section,
                                   ReplayRamDiscardState replay_fn, void *opaque)
{
    // The source's own granularity is used, not the manager's: a source that is being added has
    // not been counted in min_granularity yet.
    const uint64_t granularity = ram_discard_source_get_min_granularity(source, section->mr);
    g_assert(granularity != 0);
    const uint64_t end = section_end(section);
    bool in_run = false;
    uint64_t run_start = 0;

    // Starting on a granule boundary asks the source about whole granules. For granularity 0x1000
    // and section [0x1800, 0x3800), the chunks start at 0x1000, 0x2000 and 0x3000; if all are
    // discarded, the run [0x1000, 0x3800) is clipped back to the section before it is reported.
    for (uint64_t off = ROUND_DOWN(section->offset_within_region, granularity); off < end;
         off += granularity) {
        MemoryRegionSection chunk = section_narrow(section, off, off + granularity);
        if (!ram_discard_source_is_populated(source, &chunk)) {
            if (!in_run) {
                in_run = true;
                run_start = off;
            }
        } else if (in_run) {
            in_run = false;
            MemoryRegionSection run;
            // The first run may start below the section because of the rounding, so it is clipped
            // before the callback sees it.
            if (section_clip(section, run_start, off, &run)) {
                int ret = replay_fn(&run, opaque);
                if (ret) {
                    return ret;
                }
            }
        }
    }
    if (in_run) {
        MemoryRegionSection run;
        if (section_clip(section, run_start, end, &run)) {
            return replay_fn(&run, opaque);
        }
    }
    return 0;
}

// Replay callback that passes a populated range on to one listener, cut to the section it
// registered for. A range outside that section returns 0 so that the replay goes on, while an
// error from the listener stops the replay and travels up to the caller.
static int rdl_populate_cb(MemoryRegionSection *section, void *opaque)
{
    RamDiscardListener *rdl = static_cast<RamDiscardListener *>(opaque);
    g_assert(section->mr == rdl->section->mr);
    MemoryRegionSection tmp;
    if (!section_clip(rdl->section, section->offset_within_region, section_end(section),
                      &tmp)) {
        return 0;
    }
    return rdl->notify_populate(rdl, &tmp);
}

// Counterpart of rdl_populate_cb for discards. A listener has no way to refuse a discard, so this
// returns 0 and the replay visits all its runs; the undo loops depend on that.
static int rdl_discard_cb(MemoryRegionSection *section, void *opaque)
{
    RamDiscardListener *rdl = static_cast<RamDiscardListener *>(opaque);
    g_assert(section->mr == rdl->section->mr);
    MemoryRegionSection tmp;
    if (section_clip(rdl->section, section->offset_within_region, section_end(section),
                     &tmp)) {
        rdl->notify_discard(rdl, &tmp);
    }
    return 0;
}

// ---- The manager ---------------------------------------------------------------------------

typedef struct SourceNotifyCtx {
    // A replay callback gets a single opaque pointer, so this context carries what the nested
    // replay needs: the outer replay walks one source's discarded runs, the inner one asks the
    // manager's sources about each run.
    RamDiscardManager *rdm = nullptr;
    RamDiscardListener *rdl = nullptr;
    // The source to leave out of the inner replay; null while a source is being added, since it is
    // not in the list then.
    RamDiscardSource *source = nullptr;
} SourceNotifyCtx;

// The caller gets the reference that object_new created. The region is stored as a plain pointer,
// with no reference taken here.
RamDiscardManager *ram_discard_manager_new(MemoryRegion *mr)
{
    RamDiscardManager *rdm = RAM_DISCARD_MANAGER(object_new(TYPE_RAM_DISCARD_MANAGER));
    rdm->mr = mr;
    return rdm;
}

// Compares by pointer and returns null for a source that is not registered. Adding uses it to
// reject duplicates, and the notify functions use it to assert that the caller is registered.
static RamDiscardSourceEntry *ram_discard_manager_find_source(RamDiscardManager *rdm,
                                                              RamDiscardSource *source)
{
    RamDiscardSourceEntry *entry;
    ZLIST_FOREACH(entry, &rdm->source_list, next) {
        if (entry->rds == source) {
            return entry;
        }
    }
    return nullptr;
}

// Recomputes the minimum from scratch, so it serves both adding and removing. Sources of 4 KiB and
// 2 MiB give 4 KiB, and an empty list gives 0. It must run after each change of the source list,
// because the replays cut their chunks by this value.
static void ram_discard_manager_update_granularity(RamDiscardManager *rdm)
{
    uint64_t granularity = 0;
    RamDiscardSourceEntry *entry;
    ZLIST_FOREACH(entry, &rdm->source_list, next) {
        uint64_t src_granularity = ram_discard_source_get_min_granularity(entry->rds, rdm->mr);
        g_assert(src_granularity != 0);
        if (!granularity || src_granularity < granularity) {
            granularity = src_granularity;
        }
    }
    rdm->min_granularity = granularity;
}

// The new source's discarded parts that are populated now become discarded.
static int add_source_check_discard_cb(MemoryRegionSection *section, void *opaque)
{
    SourceNotifyCtx *ctx = static_cast<SourceNotifyCtx *>(opaque);
    // Nothing is skipped: the new source is not in the list yet, so this replay sees the state
    // before the addition. A range that an older source already holds discarded is left out, as
    // the listener has been told of it before.
    return replay_by_populated_state(ctx->rdm, section, nullptr, true, rdl_discard_cb,
                                     ctx->rdl);
}

// The leaving source's discarded parts that all others hold populated come back.
static int del_source_check_populate_cb(MemoryRegionSection *section, void *opaque)
{
    SourceNotifyCtx *ctx = static_cast<SourceNotifyCtx *>(opaque);
    // The leaving source is still in the list, so it has to be skipped explicitly to see the state
    // that will hold without it.
    return replay_by_populated_state(ctx->rdm, section, ctx->source, true, rdl_populate_cb,
                                     ctx->rdl);
}

// Makes the same selection as del_source_check_populate_cb but sends discards, which takes back
// exactly the ranges that a removal offers as populated.
static int del_source_undo_cb(MemoryRegionSection *section, void *opaque)
{
    SourceNotifyCtx *ctx = static_cast<SourceNotifyCtx *>(opaque);
    return replay_by_populated_state(ctx->rdm, section, ctx->source, true, rdl_discard_cb,
                                     ctx->rdl);
}

// Tells the listeners which populated ranges the new source takes away, and enters the source in
// the list afterwards. A source that is already registered gives -EBUSY and changes nothing.
int ram_discard_manager_add_source(RamDiscardManager *rdm, RamDiscardSource *source)
{
    if (ram_discard_manager_find_source(rdm, source)) {
        return -EBUSY;
    }

    RamDiscardListener *rdl;
    // This has to precede the insertion. With the source already in the list, its discarded ranges
    // would no longer count as populated, the inner replay would find nothing, and no listener
    // would hear of the change.
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        SourceNotifyCtx ctx = { .rdm = rdm, .rdl = rdl, .source = nullptr };
        int ret = replay_source_discarded(source, rdl->section, add_source_check_discard_cb,
                                          &ctx);
        if (ret) {
            // Give back what this and the earlier listeners were told.
            RamDiscardListener *undo;
            ZLIST_FOREACH(undo, &rdm->rdl_list, next) {
                SourceNotifyCtx uctx = { .rdm = rdm, .rdl = undo, .source = nullptr };
                replay_source_discarded(source, undo->section, del_source_check_populate_cb,
                                        &uctx);
                // Listeners after the one that failed have not been told anything, so the undo
                // stops here.
                if (undo == rdl) {
                    break;
                }
            }
            return ret;
        }
    }

    RamDiscardSourceEntry *entry = g_new0(RamDiscardSourceEntry, 1);
    entry->rds = source;
    // The entry belongs to the manager, but no reference is taken on the source, which must
    // therefore stay alive until it is removed.
    ZLIST_INSERT_HEAD(&rdm->source_list, entry, next);
    ram_discard_manager_update_granularity(rdm);
    return 0;
}

// Mirror of adding: ranges held back by this source alone become populated. If it discards pages 1
// and 2 while another source discards page 2, listeners hear of page 1 only. An unknown source
// gives -ENOENT.
int ram_discard_manager_del_source(RamDiscardManager *rdm, RamDiscardSource *source)
{
    RamDiscardSourceEntry *entry = ram_discard_manager_find_source(rdm, source);
    if (!entry) {
        return -ENOENT;
    }

    RamDiscardListener *rdl;
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        SourceNotifyCtx ctx = { .rdm = rdm, .rdl = rdl, .source = source };
        int ret = replay_source_discarded(source, rdl->section, del_source_check_populate_cb,
                                          &ctx);
        if (ret) {
            RamDiscardListener *undo;
            // The failing listener is included, since it may have accepted some runs before
            // refusing one. It can thus receive a discard for a range it never populated and must
            // cope with that.
            ZLIST_FOREACH(undo, &rdm->rdl_list, next) {
                SourceNotifyCtx uctx = { .rdm = rdm, .rdl = undo, .source = source };
                replay_source_discarded(source, undo->section, del_source_undo_cb, &uctx);
                if (undo == rdl) {
                    break;
                }
            }
            return ret;
        }
    }

    // The entry goes only after all listeners have accepted. After a failure the source is still
    // registered, and the combined state is what it was before.
    ZLIST_REMOVE(entry, next);
    g_free(entry);
    ram_discard_manager_update_granularity(rdm);
    return 0;
}

// Returns 0 while no source is registered, so a caller must not divide or round by the result
// unchecked.
uint64_t ram_discard_manager_get_min_granularity(const RamDiscardManager *rdm,
                                                 const MemoryRegion *mr)
{
    g_assert(mr == rdm->mr);
    return rdm->min_granularity;
}

bool ram_discard_manager_is_populated(const RamDiscardManager *rdm,
                                      const MemoryRegionSection *section)
{
    // True only if each source holds the entire section populated, and also when there are no
    // sources.
    return chunk_populated(rdm, section, nullptr);
}

int ram_discard_manager_replay_populated(const RamDiscardManager *rdm,
                                         MemoryRegionSection *section,
                                         ReplayRamDiscardState replay_fn, void *opaque)
{
    return replay_by_populated_state(rdm, section, nullptr, true, replay_fn, opaque);
}

int ram_discard_manager_replay_discarded(const RamDiscardManager *rdm,
                                         MemoryRegionSection *section,
                                         ReplayRamDiscardState replay_fn, void *opaque)
{
    return replay_by_populated_state(rdm, section, nullptr, false, replay_fn, opaque);
}

// Keeps its own copy of the section, so the caller's may go away afterwards, and then reports the
// ranges populated at this moment to bring the new listener up to date.
void ram_discard_manager_register_listener(RamDiscardManager *rdm, RamDiscardListener *rdl,
                                           MemoryRegionSection *section)
{
    g_assert(section->mr == rdm->mr);

    // The listener keeps the manager alive until ram_discard_manager_unregister_listener drops
    // this reference.
    object_ref(OBJECT(rdm));
    rdl->section = memory_region_section_new_copy(section);
    ZLIST_INSERT_HEAD(&rdm->rdl_list, rdl, next);

    int ret = replay_by_populated_state(rdm, rdl->section, nullptr, true, rdl_populate_cb, rdl);
    // A failure is only logged: the function returns nothing, and the listener stays registered.
    if (ret) {
        error_report("%s: Replaying populated ranges failed: %s", __func__, strerror(-ret));
    }
}

void ram_discard_manager_unregister_listener(RamDiscardManager *rdm, RamDiscardListener *rdl)
{
    g_assert(rdl->section);
    g_assert(rdl->section->mr == rdm->mr);

    // The whole section is reported as discarded without asking which parts were populated, so the
    // listener must accept discards of parts it does not hold. The callback reads the section, so
    // this comes before the copy is freed.
    rdl->notify_discard(rdl, rdl->section);
    memory_region_section_free_copy(rdl->section);
    rdl->section = nullptr;
    ZLIST_REMOVE(rdl, next);
    // Last, because this may be the final reference and the list removal above still works on the
    // manager.
    object_unref(OBJECT(rdm));
}

// Tells the registered listeners of the populated ranges again, and ends at the first refusal with
// that listener's error.
int ram_discard_manager_replay_populated_to_listeners(RamDiscardManager *rdm)
{
    RamDiscardListener *rdl;
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        int ret =
            replay_by_populated_state(rdm, rdl->section, nullptr, true, rdl_populate_cb, rdl);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

// Calls FN with the part of [offset, offset + size) that lies in the
// listener's section and that every source but SOURCE holds populated.
static int notify_range(RamDiscardManager *rdm, RamDiscardSource *source,
                        RamDiscardListener *rdl, uint64_t offset, uint64_t size,
                        ReplayRamDiscardState fn)
{
    MemoryRegionSection part;
    // A change outside the listener's section is no error: 0 lets the caller move on to the next
    // listener.
    if (!section_clip(rdl->section, offset, offset + size, &part)) {
        return 0;
    }
    // SOURCE is left out because its own state is what is changing. The result is therefore the
    // same whether it updates its records before or after it notifies.
    return replay_by_populated_state(rdm, &part, source, true, fn, rdl);
}

// Announces that SOURCE now holds the range populated. If it populates [0x2000, 0x5000) while
// another source keeps [0x3000, 0x4000) discarded, listeners hear of [0x2000, 0x3000) and [0x4000,
// 0x5000). The first refusal is returned after the listeners told so far have been sent discards.
int ram_discard_manager_notify_populate(RamDiscardManager *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size)
{
    g_assert(ram_discard_manager_find_source(rdm, source));

    RamDiscardListener *rdl;
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        int ret = notify_range(rdm, source, rdl, offset, size, rdl_populate_cb);
        if (ret) {
            RamDiscardListener *undo;
            ZLIST_FOREACH(undo, &rdm->rdl_list, next) {
                notify_range(rdm, source, undo, offset, size, rdl_discard_cb);
                if (undo == rdl) {
                    break;
                }
            }
            return ret;
        }
    }
    return 0;
}

// Only parts that the other sources hold populated are passed on, since the rest was already
// discarded for the listeners. Nothing can fail here, so there is no result and no undo.
void ram_discard_manager_notify_discard(RamDiscardManager *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size)
{
    g_assert(ram_discard_manager_find_source(rdm, source));

    RamDiscardListener *rdl;
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        notify_range(rdm, source, rdl, offset, size, rdl_discard_cb);
    }
}

void ram_discard_manager_notify_discard_all(RamDiscardManager *rdm, RamDiscardSource *source)
{
    g_assert(ram_discard_manager_find_source(rdm, source));

    RamDiscardListener *rdl;
    ZLIST_FOREACH(rdl, &rdm->rdl_list, next) {
        // The other sources are not consulted, so a listener may hear again about parts that are
        // discarded already.
        rdl->notify_discard(rdl, rdl->section);
    }
}

static void ram_discard_manager_initfn(Object *obj)
{
    RamDiscardManager *rdm = RAM_DISCARD_MANAGER(obj);
    ZLIST_INIT(&rdm->source_list);
    ZLIST_INIT(&rdm->rdl_list);
    // Zero belongs to the empty source list; replay_by_populated_state handles that case before it
    // asserts a non-zero value.
    rdm->min_granularity = 0;
}

static void ram_discard_manager_finalize(Object *obj)
{
    RamDiscardManager *rdm = RAM_DISCARD_MANAGER(obj);
    // A registered listener holds a reference, so this can fail only if references are miscounted.
    // Sources hold none, so their owner has to remove them before the last reference goes.
    g_assert(ZLIST_EMPTY(&rdm->rdl_list));
    g_assert(ZLIST_EMPTY(&rdm->source_list));
}

// ---- RAM-block attributes -------------------------------------------------------------------

static size_t ram_block_attributes_page_size(void)
{
    return zuvo_host_page_size();
}

static uint64_t ram_block_attributes_rds_get_min_granularity(const RamDiscardSource *rds,
                                                             const MemoryRegion *mr)
{
    const RamBlockAttributes *attr = RAM_BLOCK_ATTRIBUTES(rds);
    g_assert(mr == attr->ram_block->mr);
    // The bitmap has one bit per host page, so a page is the smallest unit whose state can change.
    return ram_block_attributes_page_size();
}

// Looks for a clear bit among the section's pages. With 4 KiB pages, offset 0x3000 and size 0x2000
// cover bits 3 and 4; if bit 4 is clear, the search returns 4, which is below the end 5, and the
// section is not populated.
static bool ram_block_attributes_rds_is_populated(const RamDiscardSource *rds,
                                                  const MemoryRegionSection *section)
{
    const RamBlockAttributes *attr = RAM_BLOCK_ATTRIBUTES(rds);
    const size_t page = ram_block_attributes_page_size();
    const uint64_t first_bit = section->offset_within_region / page;
    const uint64_t last_bit = first_bit + int128_get64(section->size) / page;
    // The search returns its limit when it finds no clear bit, which is why reaching last_bit
    // means fully populated.
    uint64_t first_discarded_bit =
        find_next_zero_bit(attr->bitmap, (uint32_t)last_bit, (uint32_t)first_bit);
    return first_discarded_bit >= last_bit;
}

RamBlockAttributes *ram_block_attributes_create(RAMBlock *ram_block)
{
    const size_t page = ram_block_attributes_page_size();
    MemoryRegion *mr = ram_block->mr;
    RamBlockAttributes *attr = RAM_BLOCK_ATTRIBUTES(object_new(TYPE_RAM_BLOCK_ATTRIBUTES));

    attr->ram_block = ram_block;
    // The region can refuse the source; then the new object is dropped and the caller gets null.
    if (memory_region_add_ram_discard_source(mr, RAM_DISCARD_SOURCE(attr))) {
        object_unref(OBJECT(attr));
        return nullptr;
    }
    // Rounded up so that a partial last page has a bit too: a region of 0x2800 bytes with 4 KiB
    // pages needs 3 bits. A set bit means populated, a clear one discarded.
    attr->bitmap_size = (unsigned)DIV_ROUND_UP(memory_region_size(mr), page);
    attr->bitmap = bitmap_new(attr->bitmap_size);
    return attr;
}

void ram_block_attributes_destroy(RamBlockAttributes *attr)
{
    g_assert(attr);
    g_free(attr->bitmap);
    attr->bitmap = nullptr;
    memory_region_del_ram_discard_source(attr->ram_block->mr, RAM_DISCARD_SOURCE(attr));
    object_unref(OBJECT(attr));
}

static bool ram_block_attributes_is_valid_range(RamBlockAttributes *attr, uint64_t offset,
                                                uint64_t size)
{
    MemoryRegion *mr = attr->ram_block->mr;
    const size_t page = ram_block_attributes_page_size();
    g_assert(mr);
    const uint64_t region_size = memory_region_size(mr);
    // Offset and size must be whole pages, since a bit cannot describe part of one. An empty range
    // is rejected as well.
    if (offset % page || size % page || !size) {
        return false;
    }
    // Catches a sum that wraps: offset 0xfffffffffffff000 plus size 0x2000 gives 0x1000, which
    // would pass the comparison with the region size below.
    if (offset + size < offset) {
        return false;
    }
    return offset + size <= region_size;
}

// Moves a range to one state and tells listeners only about pages that really change. A range
// already in the wanted state returns 0 without a notification, a uniform one is sent as a single
// range, and a mixed one goes page by page. Misaligned, empty or out-of-region ranges give
// -EINVAL.
int ram_block_attributes_state_change(RamBlockAttributes *attr, uint64_t offset, uint64_t size,
                                      bool to_discard)
{
    const size_t page = ram_block_attributes_page_size();

    g_assert(attr->ram_block->mr);
    if (!ram_block_attributes_is_valid_range(attr, offset, size)) {
        error_report("%s, invalid range: offset 0x%llx, size 0x%llx", __func__,
                     (unsigned long long)offset, (unsigned long long)size);
        return -EINVAL;
    }

    MemoryRegion *mr = attr->ram_block->mr;
    RamDiscardManager *rdm = memory_region_get_ram_discard_manager(mr);
    RamDiscardSource *rds = RAM_DISCARD_SOURCE(attr);
    const uint64_t first_bit = offset / page;
    const uint64_t nbits = size / page;
    const uint64_t end_bit = first_bit + nbits;

    uint64_t first_zero = find_next_zero_bit(attr->bitmap, (uint32_t)end_bit,
                                             (uint32_t)first_bit);
    uint64_t first_one = find_next_bit(attr->bitmap, (uint32_t)end_bit, (uint32_t)first_bit);
    // Both searches return end_bit when they find nothing. For bits 4 to 7 with 4 and 5 set,
    // first_zero is 6 and first_one is 4, both below 8, so the range is mixed.
    const bool is_discarded = first_one >= end_bit;
    const bool is_populated = first_zero >= end_bit;

    trace_ram_block_attributes_state_change(offset, size,
                                            is_discarded   ? "discarded"
                                            : is_populated ? "populated"
                                                           : "mixture",
                                            to_discard ? "discarded" : "populated");
    if (to_discard) {
        if (is_discarded) {
            return 0;
        }
        if (is_populated) {
            // The bitmap changes before the notification, so a listener that queries the manager
            // from its callback sees the new state.
            bitmap_clear(attr->bitmap, (int32_t)first_bit, (int32_t)nbits);
            ram_discard_manager_notify_discard(rdm, rds, offset, size);
            return 0;
        }
        // Only pages whose bit is set are reported. Bits 1, 0, 1 lead to two notifications of one
        // page each, and the middle page is not announced a second time.
        for (uint64_t bit = first_bit; bit < end_bit; ++bit) {
            if (test_bit(bit, attr->bitmap)) {
                clear_bit(bit, attr->bitmap);
                ram_discard_manager_notify_discard(rdm, rds, bit * page, page);
            }
        }
        return 0;
    }

    if (is_populated) {
        return 0;
    }
    if (is_discarded) {
        bitmap_set(attr->bitmap, (int32_t)first_bit, (int32_t)nbits);
        return ram_discard_manager_notify_populate(rdm, rds, offset, size);
    }
    for (uint64_t bit = first_bit; bit < end_bit; ++bit) {
        // Pages that are populated already are passed over, so listeners are not asked to populate
        // them twice.
        if (!test_bit(bit, attr->bitmap)) {
            set_bit(bit, attr->bitmap);
            int ret = ram_discard_manager_notify_populate(rdm, rds, bit * page, page);
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

static void ram_block_attributes_init(Object *) {}
static void ram_block_attributes_finalize(Object *) {}

static void ram_block_attributes_class_init(ObjectClass *klass, const void *)
{
    // Fills the interface's hooks, which the two wrappers at the top of the file assert and call.
    RamDiscardSourceClass *rdsc = RAM_DISCARD_SOURCE_CLASS(klass);
    rdsc->get_min_granularity = ram_block_attributes_rds_get_min_granularity;
    rdsc->is_populated = ram_block_attributes_rds_is_populated;
}

static const TypeInfo ram_discard_manager_info = {
    .name = TYPE_RAM_DISCARD_MANAGER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(RamDiscardManager),
    .instance_init = ram_discard_manager_initfn,
    .instance_finalize = ram_discard_manager_finalize,
};

static const TypeInfo ram_discard_source_info = {
    .name = TYPE_RAM_DISCARD_SOURCE,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(RamDiscardSourceClass),
};

static const InterfaceInfo ram_block_attributes_interfaces[] = {
    { .type = TYPE_RAM_DISCARD_SOURCE },
    {},
};

static const TypeInfo ram_block_attributes_info = {
    .name = TYPE_RAM_BLOCK_ATTRIBUTES,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(RamBlockAttributes),
    .instance_init = ram_block_attributes_init,
    .instance_finalize = ram_block_attributes_finalize,
    .class_init = ram_block_attributes_class_init,
    .interfaces = ram_block_attributes_interfaces,
};

static void ram_discard_register_types(void)
{
    type_register_static(&ram_discard_manager_info);
    type_register_static(&ram_discard_source_info);
    type_register_static(&ram_block_attributes_info);
}

type_init(ram_discard_register_types);
