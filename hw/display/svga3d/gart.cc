// The GART: an aperture in BAR1 through which the guest reaches the pages
// of its memory objects. Under the translator an IOMMU region over BAR1
// translates each aperture page through the adapter's address table (read
// by vCPU threads at any time, so it changes only under gart_iommu_lock);
// otherwise each mapped page is a 4 KiB alias laid over BAR1's VRAM. Map
// and unmap changes may be batched into one memory transaction that the
// FIFO runner or a fence commits.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "system/iommu.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "util/rcu.h"
#include "zom/object.h"

#include <cstring>

namespace
{
// One aperture page covers this many bytes, so a byte offset turns into a page index by division.
// A guest offset of 0x5000 is page 5, and page 5 starts again at index * kPage. The 64-bit type
// also keeps that product from wrapping at 32 bits.
constexpr uint64_t kPage = 4096;

pci_vmsvga_state_s *pci_of(vmsvga_state_s *s)
{
    return vmsvga_pci_of(s);
}

// Map, unmap, refresh and disable all branch on this flag, and the two modes keep different state.
// With the IOMMU, alias_active merely marks a page as mapped and page->alias stays null. Without
// it, alias_active promises that page->alias is a region installed in BAR1.
bool iommu_mode(vmsvga_state_s *s)
{
    return pci_of(s)->bar1_gart_iommu_init;
}

// Clears the record of what the page shows but leaves alias and alias_active alone. The caller has
// to settle those itself, through remove_alias or by clearing the flag. The id must become
// SVGA3D_INVALID_ID rather than 0, because vmsvga3d_gart_refresh_mob picks out pages by comparing
// this field.
void unmapped(VMSVGA3DGARTPage *page)
{
    page->gpa = 0;
    page->mobid = SVGA3D_INVALID_ID;
    page->mob_page = 0;
}

// Opens the batch transaction when batching is allowed, else a local one
// (LOCAL_OPEN says whether it is open).
void txn_open(vmsvga_state_s *s, bool *local_open)
{
    // In a batch the transaction outlives the command that opened it. gart_txn_active remembers
    // that it is open, so further commands join it instead of nesting another level, and
    // vmsvga3d_layer_gart_txn_flush closes it once. The caller's local flag stays false, which
    // tells the caller not to commit.
    if (s->gart_txn_batch_allowed) {
        if (!s->gart_txn_active) {
            memory_region_transaction_begin();
            s->gart_txn_active = true;
        }
        return;
    }
    if (!*local_open) {
        memory_region_transaction_begin();
        *local_open = true;
    }
}

// Puts one page of guest memory at its place in BAR1; index 3 lands at 0x3000. Priority 1 raises
// it above the VRAM it overlaps. The old alias must be removed first, because page->alias is
// simply overwritten. On false nothing was added and the page has no alias, but its address and
// MOB fields are still the old ones, so the caller clears them.
bool install_alias(vmsvga_state_s *s, VMSVGA3DGARTPage *page, uint32_t index,
                   const MemoryRegionSection *section)
{
    pci_vmsvga_state_s *d = pci_of(s);
    auto *alias = static_cast<MemoryRegion *>(g_try_malloc0(sizeof(MemoryRegion)));
    if (!alias) {
        return false;
    }
    char name[32];
    snprintf(name, sizeof(name), "vmsvga-gart-%u", index);
    memory_region_init_alias(alias, OBJECT(d), name, section->mr, section->offset_within_region,
                             kPage);
    memory_region_add_subregion_overlap(&d->bar1, index * kPage, alias, 1);
    page->alias = alias;
    page->alias_active = true;
    return true;
}

// Takes the page's alias out of BAR1 and queues its memory for freeing. Does nothing for a page
// without an active alias, so callers may use it on a page in either state. A transaction should
// be open around it, as the freeing is tied to the commit that follows.
void remove_alias(vmsvga_state_s *s, VMSVGA3DGARTPage *page, uint32_t index)
{
    if (!page->alias_active) {
        return;
    }
    pci_vmsvga_state_s *d = pci_of(s);
    MemoryRegion *alias = page->alias;
    // The region leaves its container before it loses its parent object, since a region must not
    // be finalized while it is still mapped as a subregion.
    memory_region_del_subregion(&d->bar1, alias);
    char name[40];
    // A memory region becomes a child property of its owner with an array suffix, so page 5 is
    // normally found as "vmsvga-gart-5[0]". Looking it up by name avoids a search through the
    // owner's children, which may number in the thousands.
    snprintf(name, sizeof(name), "vmsvga-gart-%u[0]", index);
    ObjectProperty *prop = object_property_find(OBJECT(d), name);
    // The name alone is not proof: the slot may belong to another region that had the same base
    // name. If the property does not hold this alias, object_unparent finds the right one the slow
    // way.
    if (prop && prop->opaque == OBJECT(alias)) {
        object_property_del(OBJECT(d), name);
    } else {
        object_unparent(OBJECT(alias));
    }
    // The memory cannot be freed here. Until the transaction commits, and for an RCU grace period
    // after that, flat views in use by other threads may still point at the region.
    // retire_committed empties this list.
    s->svga3d->gart_retired_aliases = g_slist_prepend(s->svga3d->gart_retired_aliases, alias);
    page->alias = nullptr;
    page->alias_active = false;
}

// Carries one removed alias through call_rcu. The head is the first member, so the address RCU
// hands back to the callback is also the address of the whole record.
struct RetiredAlias {
    struct rcu_head rcu;
    MemoryRegion *mr;
};

void retired_alias_free(RetiredAlias *r)
{
    g_free(r->mr);
    g_free(r);
}

// After the commit that took them out of BAR1, the removed aliases are
// freed once the flat views that knew them are gone.
void retire_committed(vmsvga_state_s *s)
{
    if (!s->svga3d || !s->svga3d->gart_retired_aliases) {
        return;
    }
    GSList *list = s->svga3d->gart_retired_aliases;
    // The list is detached before it is walked, so an alias retired later starts a new list and
    // waits for its own commit.
    s->svga3d->gart_retired_aliases = nullptr;
    bool waited = false;
    for (GSList *l = list; l; l = l->next) {
        auto *r = static_cast<RetiredAlias *>(g_try_malloc0(sizeof(RetiredAlias)));
        if (!r) {
            // Without memory for a record the alias is freed on the spot, after waiting for
            // readers directly. One wait covers the rest of the list too, because every alias on
            // it left BAR1 before the commit that preceded this call.
            if (!waited) {
                synchronize_rcu();
                waited = true;
            }
            g_free(l->data);
            continue;
        }
        r->mr = static_cast<MemoryRegion *>(l->data);
        call_rcu(r, retired_alias_free, rcu);
    }
    g_slist_free(list);
}

// Commits one level; the removed aliases retire only once no transaction
// of any caller is left open, since only then is the new view in place.
void commit(vmsvga_state_s *s)
{
    memory_region_transaction_commit();
    // A nonzero depth means an outer transaction is still open and the old view is still in use.
    // The aliases then stay on the list until a later commit here reaches depth zero.
    if (!memory_region_transaction_depth) {
        retire_committed(s);
    }
}

// Swaps the address table under the lock; returns the old one.
uint64_t *iommu_table_swap(pci_vmsvga_state_s *d, uint64_t *table, uint32_t count)
{
    // Pointer and count change in one critical section, so a reader holding the lock cannot pair a
    // new count with an old, shorter table. The old table is returned so that the caller can free
    // it after the lock is dropped.
    zuvo_spin_lock(&d->gart_iommu_lock);
    uint64_t *old = d->gart_iommu_gpas;
    d->gart_iommu_gpas = table;
    d->gart_iommu_page_count = count;
    zuvo_spin_unlock(&d->gart_iommu_lock);
    return old;
}

void reject_size(uint32_t cmd, uint32_t size)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GART command %u of %u bytes\n", cmd, size);
    vmsvga_trace_line("VMVGA-GART cmd=%u size=%u result=REJECT-SIZE\n", cmd, size);
}
} // namespace

// Finds the memory behind one guest page. On true, section->mr carries a reference from
// memory_region_find that the caller must drop with memory_region_unref. On false the reference
// has already been dropped and the section is zeroed, so there is nothing to release.
bool vmsvga3d_gart_resolve_page(vmsvga_state_s *s, uint64_t gpa, MemoryRegionSection *section)
{
    pci_vmsvga_state_s *d = pci_of(s);
    *section = memory_region_find(get_system_memory(), gpa, kPage);
    MemoryRegion *found = section->mr;
    MemoryRegion *final = found;
    // The region found may itself be an alias, so the chain is followed to the region that really
    // backs it before testing for an IOMMU.
    while (final && final->alias) {
        final = final->alias;
    }
    // Refused are addresses with nothing behind them, pages behind an IOMMU, and BAR1 or its VRAM,
    // which would let the aperture show itself. The size test catches a page only partly backed:
    // if the region ends 2048 bytes into the page, the section comes back with size 2048.
    if (!found || memory_region_is_iommu(final) || found == &d->bar1 || found == &d->bar1_vram ||
        int128_lt(section->size, int128_make64(kPage))) {
        if (found) {
            memory_region_unref(found);
        }
        *section = {};
        return false;
    }
    return true;
}

// Tells listeners on the aperture to drop the translations they have cached. It must follow the
// table change: if it ran first, a listener could fetch the old entry again. Callers also release
// gart_iommu_lock before calling it.
void vmsvga3d_gart_iommu_notify_unmap(vmsvga_state_s *s)
{
    pci_vmsvga_state_s *d = pci_of(s);
    if (!d->bar1_gart_iommu_attached || !s->vga.vram_size) {
        return;
    }
    IOMMUTLBEvent event = {};
    event.type = IOMMU_NOTIFIER_UNMAP;
    event.entry.target_as = &address_space_memory;
    event.entry.iova = 0;
    event.entry.translated_addr = 0;
    // The event covers the aperture as one range starting at 0, with the length given as a mask. A
    // vram_size of 128 MiB gives 0x7FFFFFF. One event serves any number of changed pages.
    event.entry.addr_mask = s->vga.vram_size - 1;
    event.entry.perm = IOMMU_NONE;
    memory_region_notify_iommu(&d->bar1_gart_iommu.parent_obj, 0, event);
}

void vmsvga3d_layer_gart_txn_flush(vmsvga_state_s *s)
{
    if (!s->gart_txn_active && !s->gart_iommu_dirty) {
        return;
    }
    uint32_t map_pages = s->gart_txn_map_pages, unmap_pages = s->gart_txn_unmap_pages;
    bool open = s->gart_txn_active;
    // The counters and flags are read and cleared before the commit, so a flush entered again
    // while the commit runs finds nothing pending and returns at once.
    s->gart_txn_map_pages = 0;
    s->gart_txn_unmap_pages = 0;
    s->gart_txn_active = false;
    s->gart_iommu_dirty = false;
    zuvo_perf_stats_add_work(ZUVO_PERF_GART_MAP_COMMIT, map_pages);
    zuvo_perf_stats_add_work(ZUVO_PERF_GART_UNMAP_COMMIT, unmap_pages);
    // Both work counters receive their own page counts, but the time goes to one of them. With 3
    // pages mapped and 5 unmapped, the map counter gets the whole duration.
    ZuvoPerfStat counter = map_pages ? ZUVO_PERF_GART_MAP_COMMIT : ZUVO_PERF_GART_UNMAP_COMMIT;
    int64_t t = zuvo_perf_stats_begin(counter);
    // An open transaction means aliases changed, and its commit publishes them. Otherwise just the
    // address table changed, and listeners need the notification instead.
    if (open) {
        commit(s);
    } else {
        vmsvga3d_gart_iommu_notify_unmap(s);
    }
    zuvo_perf_stats_end(counter, t);
}

void vmsvga3d_gart_disable_live(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return;
    }
    vmsvga3d_gart_txn_flush(s);
    pci_vmsvga_state_s *d = pci_of(s);
    if (!state->gart_pages) {
        // Never enabled since the last disable: no table, no alias.
    } else if (iommu_mode(s)) {
        // Readers are given an empty table before the old one is freed, so no vCPU thread can be
        // left using freed memory.
        g_free(iommu_table_swap(d, nullptr, 0));
        if (d->bar1_gart_iommu_attached) {
            memory_region_transaction_begin();
            memory_region_del_subregion(&d->bar1, &d->bar1_gart_iommu.parent_obj.parent_obj);
            memory_region_transaction_commit();
            d->bar1_gart_iommu_attached = false;
        }
    } else if (state->gart_pages) {
        // One transaction around the loop makes the memory core rebuild its view once, not once
        // for each removed page.
        memory_region_transaction_begin();
        for (uint32_t i = 0; i < state->gart_page_count; i++) {
            remove_alias(s, &state->gart_pages[i], i);
        }
        commit(s);
    }
    g_free(state->gart_pages);
    state->gart_enabled = false;
    state->gart_pages = nullptr;
    state->gart_mobid = SVGA3D_INVALID_ID;
    state->gart_page_count = 0;
}

// Turns the aperture on with a size taken from the table MOB. Invalid arguments are refused before
// any state changes, so a refused command leaves an aperture that was already enabled as it was.
void vmsvga3d_gart_enable_live(vmsvga_state_s *s, const SVGA3dCmdEnableGart &c)
{
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    VMSVGA3DMob *mob = c.mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, c.mobid);
    if (!state || !vmsvga3d_pci_registered(s) || c.mustBeZero != 0 || c.initialized > 1 || !mob ||
        mob->gbo.size < 8 || mob->gbo.size % 8) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: ENABLE_GART with MOB %u refused\n", c.mobid);
        vmsvga_trace_line("VMVGA-GART enable mobid=%u mustBeZero=%u initialized=%u "
                          "result=REJECT\n",
                          c.mobid, c.mustBeZero, c.initialized);
        return;
    }
    // The MOB is sized as a table of 8-byte entries, one for each aperture page. A MOB of 4096
    // bytes therefore gives 512 pages, an aperture of 2 MiB.
    uint32_t pages = mob->gbo.size / 8;
    // The aperture lies over the VRAM in BAR1 and may not be larger. With 128 MiB of VRAM the
    // limit is 32768 pages.
    uint32_t max_pages = s->vga.vram_size / kPage;
    if (pages == 0 || pages > max_pages) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: ENABLE_GART of %u pages refused\n", pages);
        vmsvga_trace_line("VMVGA-GART enable mobid=%u pages=%u max-pages=%u result=REJECT-RANGE\n",
                          c.mobid, pages, max_pages);
        return;
    }
    // Existing mappings survive only when the guest says the table is initialized and the same MOB
    // with the same page count is already in force. Any other case starts with every page
    // unmapped.
    bool preserve = c.initialized == 1 && state->gart_enabled && state->gart_mobid == c.mobid &&
                    state->gart_page_count == pages && state->gart_pages;
    if (!preserve) {
        if (state->gart_pages) {
            vmsvga3d_gart_disable_live(s);
            state = vmsvga3d_state_ensure(s);
        }
        auto *array =
            static_cast<VMSVGA3DGARTPage *>(g_try_malloc0_n(pages, sizeof(VMSVGA3DGARTPage)));
        if (!array) {
            return;
        }
        pci_vmsvga_state_s *d = pci_of(s);
        if (iommu_mode(s)) {
            auto *table = static_cast<uint64_t *>(g_try_malloc_n(pages, sizeof(uint64_t)));
            if (!table) {
                g_free(array);
                return;
            }
            // Filling with 0xFF bytes makes each 64-bit entry UINT64_MAX, the same value unmap
            // writes for a page without memory.
            memset(table, 0xFF, pages * sizeof(uint64_t));
            // The table goes in before the region is attached, so the first access through the
            // region already finds entries to read.
            g_free(iommu_table_swap(d, table, pages));
            if (!d->bar1_gart_iommu_attached) {
                memory_region_transaction_begin();
                memory_region_add_subregion_overlap(&d->bar1, 0,
                                                    &d->bar1_gart_iommu.parent_obj.parent_obj, 1);
                memory_region_transaction_commit();
                d->bar1_gart_iommu_attached = true;
            }
        }
        // The zeroed array is not yet a valid empty table: mobid 0 could be a real MOB. Each
        // record is set to the invalid id before the array becomes visible in the state.
        for (uint32_t i = 0; i < pages; i++) {
            unmapped(&array[i]);
        }
        state->gart_pages = array;
        state->gart_page_count = pages;
    }
    state->gart_mobid = c.mobid;
    state->gart_enabled = true;
    vmsvga_trace_line("VMVGA-GART enable mobid=%u pages=%u max-pages=%u initialized=%u "
                      "preserve=%u result=OK\n",
                      c.mobid, pages, max_pages, c.initialized, preserve);
}

// Maps COUNT pages of a MOB, starting at MOB_PAGE, to aperture pages from FIRST on. It works in
// two passes: the first resolves every page and changes nothing, the second installs them. An
// unresolvable page therefore makes the call return false with the earlier mappings intact.
bool vmsvga3d_gart_map_pages_live(vmsvga_state_s *s, uint32_t mobid, uint32_t first,
                                  uint32_t mob_page, uint32_t count)
{
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DMob *mob = mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, mobid);
    // The limits are compared by subtraction because first + count could wrap. With 12 pages,
    // first 10 and count 0xFFFFFFFF, the room left is 2 and the request is refused. The test of
    // first before it keeps the subtraction from going below zero.
    if (!state || !state->gart_enabled || !state->gart_pages || !mob ||
        first >= state->gart_page_count || count > state->gart_page_count - first ||
        mob_page > mob->gbo.page_count || count > mob->gbo.page_count - mob_page) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    auto *sections =
        static_cast<MemoryRegionSection *>(g_try_malloc0_n(count, sizeof(MemoryRegionSection)));
    auto *gpas = static_cast<uint64_t *>(g_try_malloc0_n(count, sizeof(uint64_t)));
    if (!sections || !gpas) {
        g_free(sections);
        g_free(gpas);
        return false;
    }
    uint32_t resolved = 0;
    int64_t t = zuvo_perf_stats_begin(ZUVO_PERF_GART_MAP_RESOLVE);
    zuvo_perf_stats_add_work(ZUVO_PERF_GART_MAP_RESOLVE, count);
    bool ok = true;
    while (ok && resolved < count) {
        ok = vmsvga3d_gbo_page_gpa(&mob->gbo, mob_page + resolved, &gpas[resolved]) &&
             vmsvga3d_gart_resolve_page(s, gpas[resolved], &sections[resolved]);
        // Adds 1 on success and 0 on failure, so resolved is exactly the number of sections that
        // hold a reference. If the third of four pages fails it stays at 2, and the cleanup loop
        // releases two.
        resolved += ok;
    }
    zuvo_perf_stats_end(ZUVO_PERF_GART_MAP_RESOLVE, t);
    if (ok) {
        bool iommu = iommu_mode(s);
        pci_vmsvga_state_s *d = pci_of(s);
        bool local = false;
        t = zuvo_perf_stats_begin(ZUVO_PERF_GART_MAP_ALIAS);
        zuvo_perf_stats_add_work(ZUVO_PERF_GART_MAP_ALIAS, count);
        if (iommu) {
            // The lock is held for the whole run, so readers see the range either before or after
            // the change. The alias branch never runs under it; changing regions and allocating
            // memory do not belong inside a spinlock.
            zuvo_spin_lock(&d->gart_iommu_lock);
        }
        for (uint32_t i = 0; i < count; i++) {
            VMSVGA3DGARTPage *page = &state->gart_pages[first + i];
            if (!iommu) {
                txn_open(s, &local);
                remove_alias(s, page, first + i);
                if (!install_alias(s, page, first + i, &sections[i])) {
                    // The old alias is already gone here, so the record is cleared to match an
                    // aperture page that shows nothing.
                    unmapped(page);
                    continue;
                }
            } else {
                page->alias_active = true;
                if (first + i < d->gart_iommu_page_count) {
                    d->gart_iommu_gpas[first + i] = gpas[i];
                }
            }
            page->gpa = gpas[i];
            page->mob_page = mob_page + i;
            page->mobid = mobid;
        }
        if (iommu) {
            zuvo_spin_unlock(&d->gart_iommu_lock);
        }
        zuvo_perf_stats_end(ZUVO_PERF_GART_MAP_ALIAS, t);
        // Outside a batch the change has to be visible when the call returns. Inside one, the
        // counts and the dirty flag are left for the flush to pick up.
        if (!s->gart_txn_batch_allowed) {
            t = zuvo_perf_stats_begin(ZUVO_PERF_GART_MAP_COMMIT);
            zuvo_perf_stats_add_work(ZUVO_PERF_GART_MAP_COMMIT, count);
            if (local) {
                commit(s);
            } else if (iommu) {
                vmsvga3d_gart_iommu_notify_unmap(s);
            }
            zuvo_perf_stats_end(ZUVO_PERF_GART_MAP_COMMIT, t);
        } else {
            s->gart_txn_map_pages += count;
            s->gart_iommu_dirty |= iommu;
        }
    }
    // Drops the references taken while resolving, on success as well as on failure.
    for (uint32_t i = 0; i < resolved; i++) {
        memory_region_unref(sections[i].mr);
    }
    g_free(sections);
    g_free(gpas);
    return ok;
}

void vmsvga3d_gart_map_mob_live(vmsvga_state_s *s, const SVGA3dCmdMapMobIntoGart &c)
{
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DMob *mob = c.mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, c.mobid);
    uint32_t first = c.gartOffset / kPage;
    auto refuse = [&] {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: MAP_MOB_INTO_GART of MOB %u at 0x%x refused\n",
                      c.mobid, c.gartOffset);
        vmsvga_trace_line("VMVGA-GART map mobid=%u offset=0x%08x result=REJECT\n", c.mobid,
                          c.gartOffset);
    };
    // The MOB has to fit as a whole, because it is mapped from its first page to its last. A
    // 16-page MOB placed at page 1020 of 1024 is refused, since just 4 pages remain.
    if (!state || !state->gart_enabled || !state->gart_pages || c.gartOffset % kPage || !mob ||
        first >= state->gart_page_count || mob->gbo.page_count > state->gart_page_count - first) {
        refuse();
        return;
    }
    uint32_t count = mob->gbo.page_count;
    if (!vmsvga3d_gart_map_pages_live(s, c.mobid, first, 0, count)) {
        refuse();
        return;
    }
    vmsvga_trace_line("VMVGA-GART map mobid=%u offset=0x%08x first=%u pages=%u result=OK\n",
                      c.mobid, c.gartOffset, first, count);
}

void vmsvga3d_gart_unmap_live(vmsvga_state_s *s, const SVGA3dCmdUnmapGartRange &c)
{
    vmsvga3d_state_s *state = s->svga3d;
    uint32_t first = c.gartOffset / kPage;
    // Unlike in the map path, first may equal the page count, so an empty range at the very end is
    // accepted. These limits also guarantee that first + numPages in the loop below cannot wrap.
    if (!state || !state->gart_enabled || !state->gart_pages || c.gartOffset % kPage ||
        first > state->gart_page_count || c.numPages > state->gart_page_count - first) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: UNMAP_GART_RANGE at 0x%x of %u pages refused\n",
                      c.gartOffset, c.numPages);
        vmsvga_trace_line("VMVGA-GART unmap offset=0x%08x pages=%u result=REJECT\n", c.gartOffset,
                          c.numPages);
        return;
    }
    bool iommu = iommu_mode(s);
    pci_vmsvga_state_s *d = pci_of(s);
    bool local = false;
    uint32_t was_mapped = 0;
    int64_t t = zuvo_perf_stats_begin(ZUVO_PERF_GART_UNMAP_ALIAS);
    zuvo_perf_stats_add_work(ZUVO_PERF_GART_UNMAP_ALIAS, c.numPages);
    if (iommu) {
        zuvo_spin_lock(&d->gart_iommu_lock);
    }
    for (uint32_t i = first; i < first + c.numPages; i++) {
        VMSVGA3DGARTPage *page = &state->gart_pages[i];
        if (iommu) {
            was_mapped += page->alias_active;
            page->alias_active = false;
            if (i < d->gart_iommu_page_count) {
                d->gart_iommu_gpas[i] = UINT64_MAX;
            }
        } else if (page->alias_active) {
            txn_open(s, &local);
            remove_alias(s, page, i);
            was_mapped++;
        }
        unmapped(page);
    }
    if (iommu) {
        zuvo_spin_unlock(&d->gart_iommu_lock);
    }
    zuvo_perf_stats_end(ZUVO_PERF_GART_UNMAP_ALIAS, t);
    // If no page was mapped, nothing visible changed and the costly commit or notification is
    // skipped. In alias mode was_mapped rises whenever txn_open runs, so a transaction opened
    // locally cannot be left without its commit.
    if (was_mapped) {
        if (!s->gart_txn_batch_allowed) {
            t = zuvo_perf_stats_begin(ZUVO_PERF_GART_UNMAP_COMMIT);
            zuvo_perf_stats_add_work(ZUVO_PERF_GART_UNMAP_COMMIT, c.numPages);
            if (local) {
                commit(s);
            } else if (iommu) {
                vmsvga3d_gart_iommu_notify_unmap(s);
            }
            zuvo_perf_stats_end(ZUVO_PERF_GART_UNMAP_COMMIT, t);
        } else {
            s->gart_txn_unmap_pages += c.numPages;
            s->gart_iommu_dirty |= iommu;
        }
    }
    vmsvga_trace_line("VMVGA-GART unmap offset=0x%08x first=%u pages=%u result=OK\n", c.gartOffset,
                      first, c.numPages);
}

// Looks up the memory behind every aperture page that shows this MOB once more and installs the
// result. A page whose address can no longer be resolved becomes unmapped. The two counters report
// how many pages went each way, and both are zero on an early return.
void vmsvga3d_gart_refresh_mob(vmsvga_state_s *s, uint32_t mobid, uint32_t *refreshed,
                               uint32_t *invalidated)
{
    *refreshed = 0;
    *invalidated = 0;
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, mobid);
    if (!state || !state->gart_enabled || !state->gart_pages || !mob) {
        return;
    }
    uint32_t n = state->gart_page_count;
    auto *sections =
        static_cast<MemoryRegionSection *>(g_try_malloc0_n(n, sizeof(MemoryRegionSection)));
    auto *gpas = static_cast<uint64_t *>(g_try_malloc0_n(n, sizeof(uint64_t)));
    auto *flags = static_cast<bool *>(g_try_malloc0_n(n, sizeof(bool)));
    if (!sections || !gpas || !flags) {
        g_free(sections);
        g_free(gpas);
        g_free(flags);
        return;
    }
    // All lookups happen before the lock is taken or a transaction opened. flags[i] then records
    // two things: that the page has usable memory, and that sections[i] holds a reference to be
    // dropped at the end.
    for (uint32_t i = 0; i < n; i++) {
        const VMSVGA3DGARTPage *page = &state->gart_pages[i];
        if (page->mobid == mobid && vmsvga3d_gbo_page_gpa(&mob->gbo, page->mob_page, &gpas[i])) {
            flags[i] = vmsvga3d_gart_resolve_page(s, gpas[i], &sections[i]);
        }
    }
    pci_vmsvga_state_s *d = pci_of(s);
    if (iommu_mode(s)) {
        zuvo_spin_lock(&d->gart_iommu_lock);
        for (uint32_t i = 0; i < n; i++) {
            VMSVGA3DGARTPage *page = &state->gart_pages[i];
            if (page->mobid != mobid) {
                continue;
            }
            uint64_t entry = UINT64_MAX;
            if (flags[i]) {
                page->gpa = gpas[i];
                page->alias_active = true;
                entry = gpas[i];
                (*refreshed)++;
            } else {
                unmapped(page);
                page->alias_active = false;
                (*invalidated)++;
            }
            if (i < d->gart_iommu_page_count) {
                d->gart_iommu_gpas[i] = entry;
            }
        }
        zuvo_spin_unlock(&d->gart_iommu_lock);
        if (*refreshed || *invalidated) {
            vmsvga3d_gart_iommu_notify_unmap(s);
        }
    } else {
        // This path opens its own level even during a batch. The depth then stays above zero at
        // the commit, so the removed aliases wait for the batch to close.
        memory_region_transaction_begin();
        for (uint32_t i = 0; i < n; i++) {
            VMSVGA3DGARTPage *page = &state->gart_pages[i];
            if (page->mobid != mobid) {
                continue;
            }
            remove_alias(s, page, i);
            if (flags[i] && install_alias(s, page, i, &sections[i])) {
                page->gpa = gpas[i];
                (*refreshed)++;
            } else {
                unmapped(page);
                (*invalidated)++;
            }
        }
        commit(s);
    }
    for (uint32_t i = 0; i < n; i++) {
        if (flags[i]) {
            memory_region_unref(sections[i].mr);
        }
    }
    g_free(sections);
    g_free(gpas);
    g_free(flags);
}

// Copies the payload into a local structure and passes it to the matching function. It returns
// true on every path, also when the command is refused.
bool vmsvga3d_handle_gart(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    void *data = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &data, &size)) {
        return true;
    }
    switch (cmd) {
    case SVGA_3D_CMD_ENABLE_GART: {
        SVGA3dCmdEnableGart c;
        // A longer payload is accepted and its tail ignored. DISABLE_GART takes no arguments, and
        // there any payload at all is refused.
        if (size < sizeof(c)) {
            reject_size(cmd, size);
            break;
        }
        memcpy(&c, data, sizeof(c));
        vmsvga3d_gart_enable_live(s, c);
        break;
    }
    case SVGA_3D_CMD_DISABLE_GART:
        if (size != 0) {
            reject_size(cmd, size);
            break;
        }
        vmsvga3d_gart_disable_live(s);
        vmsvga_trace_line("VMVGA-GART disable result=OK\n");
        break;
    case SVGA_3D_CMD_MAP_MOB_INTO_GART: {
        SVGA3dCmdMapMobIntoGart c;
        if (size < sizeof(c)) {
            reject_size(cmd, size);
            break;
        }
        memcpy(&c, data, sizeof(c));
        vmsvga3d_gart_map_mob_live(s, c);
        break;
    }
    // Every command not named above is read as an unmap, so the caller must send nothing but the
    // four GART commands here.
    default: {
        SVGA3dCmdUnmapGartRange c;
        if (size < sizeof(c)) {
            reject_size(cmd, size);
            break;
        }
        memcpy(&c, data, sizeof(c));
        vmsvga3d_gart_unmap_live(s, c);
        break;
    }
    }
    // The cases leave by break rather than return, even on a bad size, so the payload is released
    // here in each of them.
    vmsvga3d_fifo_release_payload(s, data);
    return true;
}
