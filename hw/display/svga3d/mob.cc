// Guest-backed memory: objects built from the guest's page-table
// descriptions (runs of contiguous pages with a cached translation each),
// byte transfers through them, the memory objects (MOBs) that the guest
// numbers, GB_MOB_FENCE, and the six object tables. Every description,
// size, offset and index comes from the guest and is checked here before
// it reads a table page, sizes an allocation or indexes a run.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/pci/pci.h"
#include "util/log.h"
#include "util/rcu.h"

#include <cstring>

namespace
{
// Being 64-bit, this constant widens the products it takes part in: kPage * run->pages is computed
// in 64 bits, so the end of a run that reaches 4 GiB does not wrap to zero in the comparisons
// below.
constexpr uint64_t kPage = 4096;
// Guest page numbers are shifted left by 12 and then cut to this mask, so bits of a table entry
// above it are dropped and do not make the description fail.
constexpr uint64_t kAddressMask = 0xFFFFFFFFFFFull;

// ---- Guest-backed objects ----

bool read_table_page(vmsvga_state_s *s, uint64_t gpa, void *page)
{
    // Without a registered PCI device there is no device address space to read the tables through.
    // Building then fails for the formats that read a table, while the range and depth-0 formats
    // do not come this way.
    if (!vmsvga3d_pci_registered(s)) {
        return false;
    }
    AddressSpace *as = pci_get_address_space(&vmsvga_pci_of(s)->parent_obj);
    return address_space_rw(as, gpa & kAddressMask, MEMTXATTRS_UNSPECIFIED, page, kPage, false) ==
           MEMTX_OK;
}

// Adds one guest page to the object, extending the last run when the page follows it directly in
// guest memory. Pages 0x5000, 0x6000 and 0x9000 give two runs, 0x5000 with two pages and 0x9000
// with one. Pages must arrive in logical order, because a run's position in the array later
// determines its logical offset.
bool add_page(VMSVGA3DGBO *gbo, uint64_t gpa)
{
    // The run array has room for page_count runs, the worst case in which no two pages are
    // adjacent. This check keeps the append below inside that allocation.
    if (gbo->run_count == gbo->page_count) {
        return false;
    }
    gpa &= kAddressMask;
    if (gbo->run_count) {
        VMSVGA3DGBORun *last = &gbo->runs[gbo->run_count - 1];
        if (last->gpa + kPage * last->pages == gpa) {
            last->pages++;
            return true;
        }
    }
    VMSVGA3DGBORun *run = &gbo->runs[gbo->run_count++];
    run->gpa = gpa;
    run->pages = 1;
    return true;
}

// Appends the first COUNT page numbers of the table page at PPN.
bool add_table_entries(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint64_t ppn, bool wide, uint32_t count,
                       uint64_t *entries)
{
    if (!read_table_page(s, ppn << 12, entries)) {
        return false;
    }
    // The same 4 KiB buffer is read as 512 entries of 64 bits or 1024 of 32 bits. COUNT must not
    // exceed the number for the chosen width; build() ensures that.
    const auto *narrow = reinterpret_cast<const uint32_t *>(entries);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = wide ? entries[i] : narrow[i];
        if (!add_page(gbo, entry << 12)) {
            return false;
        }
    }
    return true;
}

// Second stage of creation, after build() has filled in addresses and page counts. It gives the
// runs their logical offsets, checks that together they cover the object's size, and then tries to
// set up a cached translation for each. Offsets ascend without gaps, which the binary search in
// vmsvga3d_gbo_find_run depends on.
bool finalize(vmsvga_state_s *s, VMSVGA3DGBO *gbo)
{
    uint64_t offset = 0;
    for (uint32_t i = 0; i < gbo->run_count; i++) {
        gbo->runs[i].logical_offset = (uint32_t)offset;
        offset += kPage * gbo->runs[i].pages;
        // Logical offsets are stored in 32 bits, so the runs may span 4 GiB at most. A run placed
        // after exactly 4 GiB would have its offset truncated to 0, but adding its length exceeds
        // the limit here and the object is refused.
        if (offset > UINT32_MAX + 1ull) {
            return false;
        }
    }
    if (offset < gbo->size) {
        return false;
    }
    gbo->cached_run_count = 0;
    gbo->direct_run_count = 0;
    bool non_direct = false;
    for (uint32_t i = 0; i < gbo->run_count; i++) {
        VMSVGA3DGBORun *run = &gbo->runs[i];
        hwaddr len = kPage * run->pages;
        int64_t got =
            address_space_cache_init(&run->cache, &address_space_memory, run->gpa, len, true);
        // A translation counts only if it covers the whole run, since later accesses use offsets
        // up to the run's end. A shorter one is released and the run falls back to plain guest
        // memory accesses; creation still succeeds.
        if (got >= 0 && (hwaddr)got >= len) {
            run->cache_valid = true;
            gbo->cached_run_count++;
            // A non-null pointer means the run is mapped in host memory and can be copied with
            // memcpy. A valid cache without a pointer must go through the slow cached accessors.
            if (run->cache.ptr) {
                gbo->direct_run_count++;
            } else {
                non_direct = true;
            }
        } else {
            address_space_cache_destroy(&run->cache);
            run->cache = MEMORY_REGION_CACHE_INVALID;
            non_direct = true;
        }
    }
    // The flag is set on the device state, not on this object, and destroying the object leaves it
    // set.
    if (non_direct) {
        s->gbo_has_non_direct = true;
    }
    return true;
}

// Turns the guest's description into runs. A range is one run, depth 0 names the single data page
// itself, depth 1 names a table of data pages, and depth 2 names a table of such tables. The
// caller has already rejected formats above SVGA3D_MOBFMT_PT64_2 and allocated page_count zeroed
// runs.
bool build(vmsvga_state_s *s, VMSVGA3DGBO *gbo)
{
    SVGAMobFormat format = gbo->format;
    if (format == SVGA3D_MOBFMT_RANGE) {
        // A range is contiguous by definition, so it is stored as one run without reading guest
        // tables. page_count is at least 1 here, which means runs[0] exists.
        gbo->runs[0].gpa = (gbo->base << 12) & kAddressMask;
        gbo->runs[0].pages = gbo->page_count;
        gbo->run_count = 1;
        return true;
    }
    if (format == SVGA3D_MOBFMT_PT_0 || format == SVGA3D_MOBFMT_PT64_0) {
        return gbo->page_count == 1 && add_page(gbo, gbo->base << 12);
    }
    // The 64-bit formats are numbered from SVGA3D_MOBFMT_PT64_0 upwards, so one comparison gives
    // the entry width. The range format has to be handled before this point because it is not a
    // table format.
    bool wide = format >= SVGA3D_MOBFMT_PT64_0;
    uint32_t per_page = wide ? 512 : 1024;
    bool depth2 = format == SVGA3D_MOBFMT_PT_2 || format == SVGA3D_MOBFMT_PT64_2;
    uint64_t limit = depth2 ? (uint64_t)per_page * per_page : per_page;
    // With 64-bit entries, one table page describes 512 pages (2 MiB) and two levels 262144 pages
    // (1 GiB); with 32-bit entries it is 1024 pages (4 MiB) and 1048576 (4 GiB). Without this
    // check the entry loops would read past the 4 KiB buffers.
    if (gbo->page_count > limit) {
        return false;
    }
    // One table page of 64-bit room serves either entry width.
    uint64_t *entries = static_cast<uint64_t *>(g_try_malloc(kPage));
    // Depth 2 needs a second buffer, because the root page must stay intact while the leaf tables
    // are read one after another into entries.
    uint64_t *root = depth2 ? static_cast<uint64_t *>(g_try_malloc(kPage)) : nullptr;
    bool ok = entries && (!depth2 || root);
    if (ok && !depth2) {
        ok = add_table_entries(s, gbo, gbo->base, wide, gbo->page_count, entries);
    } else if (ok) {
        ok = read_table_page(s, gbo->base << 12, root);
        // Rounds up so that a partly used last leaf is read too. For 1000 pages with 64-bit
        // entries this gives 2 leaves, and the loop takes 512 entries from the first and the
        // remaining 488 from the second.
        uint32_t leaves = (gbo->page_count + per_page - 1) / per_page;
        const auto *narrow = reinterpret_cast<const uint32_t *>(root);
        for (uint32_t i = 0; ok && i < leaves; i++) {
            uint64_t leaf = wide ? root[i] : narrow[i];
            uint32_t count = std::min(per_page, gbo->page_count - i * per_page);
            ok = add_table_entries(s, gbo, leaf, wide, count, entries);
        }
    }
    // Both buffers are freed on success and failure alike; g_free accepts null, which covers a
    // failed allocation and the absent root of depth 1.
    g_free(entries);
    g_free(root);
    return ok;
}

// Finds the run holding OFFSET, starting from a valid cursor when given.
uint32_t first_run(const VMSVGA3DGBO *gbo, const VMSVGA3DGBOCursor *cursor, uint32_t offset)
{
    // A cursor only saves the search; it does not affect the result. It is used when its run
    // starts at or before OFFSET, and the walk then goes forward from there, which suits
    // sequential transfers. If OFFSET lies before the cursor's run, the binary search takes over.
    if (cursor && cursor->valid && cursor->run_index < gbo->run_count) {
        uint32_t i = cursor->run_index;
        if (gbo->runs[i].logical_offset <= offset) {
            while (i < gbo->run_count) {
                const VMSVGA3DGBORun *run = &gbo->runs[i];
                if ((uint64_t)offset < run->logical_offset + kPage * run->pages) {
                    return i;
                }
                i++;
            }
        }
    }
    return vmsvga3d_gbo_find_run(gbo, offset);
}
} // namespace

bool vmsvga3d_pci_registered(vmsvga_state_s *s)
{
    return vmsvga_pci_of(s)->parent_obj.config != nullptr;
}

bool vmsvga3d_guest_memory_read(vmsvga_state_s *, uint64_t gpa, void *buf, uint32_t size)
{
    return address_space_read_full(&address_space_memory, gpa, MEMTXATTRS_UNSPECIFIED, buf, size) ==
           MEMTX_OK;
}

bool vmsvga3d_guest_memory_write(vmsvga_state_s *, uint64_t gpa, const void *buf, uint32_t size)
{
    return address_space_write(&address_space_memory, gpa, MEMTXATTRS_UNSPECIFIED, buf, size) ==
           MEMTX_OK;
}

// Builds GBO from a guest description and returns whether that worked. GBO is overwritten at the
// start without being released, so it must not hold runs that still need freeing. After a failure
// it is zeroed and owns nothing, so callers need no cleanup of it; after success the caller must
// eventually pass it to vmsvga3d_gbo_destroy.
bool vmsvga3d_gbo_create(vmsvga_state_s *s, SVGAMobFormat format, PPN64 base, uint32_t size,
                         VMSVGA3DGBO *gbo)
{
    *gbo = {};
    if (size > SVGA3D_MOB_MAX_SIZE) {
        return false;
    }
    // The empty format is accepted with size 0 and base 1 and yields an object without runs.
    // Transfers of zero bytes at offset 0 succeed on it, and longer ones fail the size check.
    if (format == SVGA3D_MOBFMT_EMPTY) {
        if (size != 0 || base != 1) {
            return false;
        }
        gbo->format = format;
        gbo->base = 1;
        return true;
    }
    if (size == 0 || format > SVGA3D_MOBFMT_PT64_2) {
        return false;
    }
    gbo->format = format;
    gbo->base = base;
    gbo->size = size;
    // Rounds up to whole pages: 5000 bytes need (5000 + 4095) / 4096 = 2 pages. kPage makes the
    // sum 64-bit, so it cannot wrap for sizes near the 32-bit limit.
    gbo->page_count = (uint32_t)((size + kPage - 1) / kPage);
    // The size comes from the guest, so the allocation must be able to fail with null instead of
    // aborting the process. Zero filling matters as well: cache_valid stays false until finalize()
    // sets it, which lets vmsvga3d_gbo_destroy clean up a half-built object.
    gbo->runs =
        static_cast<VMSVGA3DGBORun *>(g_try_malloc0_n(gbo->page_count, sizeof(VMSVGA3DGBORun)));
    if (!gbo->runs) {
        *gbo = {};
        return false;
    }
    if (!build(s, gbo) || !finalize(s, gbo)) {
        vmsvga3d_gbo_destroy(gbo);
        return false;
    }
    return true;
}

// Releases the cached translations that were set up, then the run array, and zeroes the object.
// That makes it usable on an empty, partly built or already destroyed object.
void vmsvga3d_gbo_destroy(VMSVGA3DGBO *gbo)
{
    for (uint32_t i = 0; gbo->runs && i < gbo->run_count; i++) {
        if (gbo->runs[i].cache_valid) {
            address_space_cache_destroy(&gbo->runs[i].cache);
        }
    }
    g_free(gbo->runs);
    *gbo = {};
}

// Binary search over the half-open range lo to hi. The result equals run_count when no run holds
// OFFSET, so callers must compare it before using it as an index.
uint32_t vmsvga3d_gbo_find_run(const VMSVGA3DGBO *gbo, uint32_t offset)
{
    uint32_t lo = 0, hi = gbo->run_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const VMSVGA3DGBORun *run = &gbo->runs[mid];
        if ((uint64_t)offset >= run->logical_offset + kPage * run->pages) {
            lo = mid + 1;
        } else if (offset < run->logical_offset) {
            hi = mid;
        } else {
            return mid;
        }
    }
    return gbo->run_count;
}

bool vmsvga3d_gbo_page_gpa(const VMSVGA3DGBO *gbo, uint32_t page_index, uint64_t *gpa)
{
    // The bound also keeps the multiplication below within 32 bits: the last valid index times
    // 4096 is still less than the object's size.
    if (page_index >= gbo->page_count) {
        return false;
    }
    uint32_t offset = page_index * (uint32_t)kPage;
    uint32_t i = vmsvga3d_gbo_find_run(gbo, offset);
    if (i >= gbo->run_count) {
        return false;
    }
    *gpa = gbo->runs[i].gpa + (offset - gbo->runs[i].logical_offset);
    return true;
}

// Copies SIZE bytes between a host buffer and the object, splitting the copy at run boundaries.
// SRC is used when write_guest is set and DST otherwise; the other may be null. Failure partway
// leaves the earlier pieces copied, so a false result does not mean that nothing changed. CURSOR
// may be null.
bool vmsvga3d_gbo_transfer_cursor(vmsvga_state_s *s, VMSVGA3DGBO *gbo, VMSVGA3DGBOCursor *cursor,
                                  uint32_t offset, const void *src, void *dst, uint32_t size,
                                  bool write_guest)
{
    // Subtracting after the comparison avoids the wrap that offset + size could produce in 32
    // bits. The limit is the byte size the guest gave, not the page-rounded space of the runs, so
    // the unused tail of the last page stays out of reach.
    if (!s || offset > gbo->size || gbo->size - offset < size) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    if (write_guest ? !src : !dst) {
        return false;
    }
    // Held until the function returns, because the cached translations and the host pointers
    // behind them may only be used inside an RCU read section.
    RCU_READ_LOCK_GUARD();
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t done = 0;
    for (uint32_t i = first_run(gbo, cursor, offset); i < gbo->run_count; i++) {
        VMSVGA3DGBORun *run = &gbo->runs[i];
        uint64_t at = offset + done;
        uint64_t run_end = run->logical_offset + kPage * run->pages;
        // The first run comes from the search and later ones follow without gaps, so the position
        // should fall inside the run. The test also guards the unsigned subtraction for within.
        if (at < run->logical_offset || at >= run_end) {
            return false;
        }
        hwaddr within = at - run->logical_offset;
        // Takes what is left of the transfer or of the run, whichever is smaller. With a first run
        // of one page, 200 bytes at offset 4000 are split into 96 from this run and 104 from the
        // next.
        uint32_t piece = (uint32_t)std::min<uint64_t>(size - done, run_end - at);
        bool ok;
        if (run->cache_valid && run->cache.ptr) {
            if (write_guest) {
                memcpy(run->cache.ptr + within, in + done, piece);
                // Storing through the host pointer bypasses the memory API, so the written range
                // has to be reported separately. Otherwise dirty tracking would miss the change.
                address_space_cache_invalidate(&run->cache, within, piece);
            } else {
                memcpy(out + done, run->cache.ptr + within, piece);
            }
            ok = true;
        } else if (run->cache_valid) {
            ok = (write_guest
                      ? address_space_write_cached_slow(&run->cache, within, in + done, piece)
                      : address_space_read_cached_slow(&run->cache, within, out + done, piece)) ==
                 MEMTX_OK;
        } else {
            ok = write_guest ? vmsvga3d_guest_memory_write(s, run->gpa + within, in + done, piece)
                             : vmsvga3d_guest_memory_read(s, run->gpa + within, out + done, piece);
        }
        if (!ok) {
            return false;
        }
        done += piece;
        if (cursor) {
            // The cursor stays on the run just used even if the piece reached its end. The next
            // lookup then steps forward by itself when the offset lies in the following run.
            cursor->run_index = i;
            cursor->valid = true;
        }
        if (done == size) {
            return true;
        }
    }
    return false;
}

bool vmsvga3d_gbo_transfer(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, const void *src,
                           void *dst, uint32_t size, bool write_guest)
{
    return vmsvga3d_gbo_transfer_cursor(s, gbo, nullptr, offset, src, dst, size, write_guest);
}

bool vmsvga3d_gbo_read(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, void *dst,
                       uint32_t size)
{
    return vmsvga3d_gbo_transfer(s, gbo, offset, nullptr, dst, size, false);
}

bool vmsvga3d_gbo_write(vmsvga_state_s *s, VMSVGA3DGBO *gbo, uint32_t offset, const void *src,
                        uint32_t size)
{
    return vmsvga3d_gbo_transfer(s, gbo, offset, src, nullptr, size, true);
}

// Copies the first SIZE bytes of SRC to the start of DST through a one-page stack buffer, as the
// two objects generally have different run boundaries. If a piece fails, DST keeps what was
// already written.
bool vmsvga3d_gbo_copy(vmsvga_state_s *s, VMSVGA3DGBO *dst, VMSVGA3DGBO *src, uint32_t size)
{
    if (dst->size < size || src->size < size) {
        return false;
    }
    uint8_t buf[4096];
    for (uint32_t at = 0; at < size;) {
        uint32_t piece = std::min<uint32_t>(sizeof(buf), size - at);
        if (!vmsvga3d_gbo_read(s, src, at, buf, piece) ||
            !vmsvga3d_gbo_write(s, dst, at, buf, piece)) {
            return false;
        }
        at += piece;
    }
    return true;
}

// ---- Memory objects ----

namespace
{
// Shifts ids by one so that MOB 0 gets the pointer value 1 and not NULL. The id 0xFFFFFFFF would
// wrap to NULL. Lookups, inserts and removals must go through this helper to agree on the key.
gpointer mob_key(uint32_t mobid)
{
    return GUINT_TO_POINTER(mobid + 1u);
}

void mob_reject(const char *op, uint32_t mobid, SVGAMobFormat format, PPN64 base, uint32_t size,
                const char *reason)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: MOB %u %s refused (%s)\n", mobid, op, reason);
    vmsvga_trace_line("VMVGA-MOB %s mobid=%u format=%u base=0x%016llx size=%u result=REJECT "
                      "reason=%s\n",
                      op, mobid, format, (unsigned long long)base, size, reason);
}

// Mirrors the MOB's description into the guest's MOB table, or writes a zeroed entry when GBO is
// null. It fails if no MOB table is set or the id lies beyond it, so the table's size also bounds
// the ids that can be defined.
bool mob_entry_write(vmsvga_state_s *s, uint32_t mobid, const VMSVGA3DGBO *gbo)
{
    SVGAOTableMobEntry entry = {};
    if (gbo) {
        entry.ptDepth = gbo->format;
        entry.sizeInBytes = gbo->size;
        entry.base = gbo->base;
    }
    return vmsvga3d_otable_write(s, SVGA_OTABLE_MOB, mobid, sizeof(entry), &entry, sizeof(entry));
}
} // namespace

// The pointer is borrowed from the hash table. It survives a redefine, which swaps the contents in
// place, but must not be kept across a define or destroy of the same id.
VMSVGA3DMob *vmsvga3d_mob_get(vmsvga_state_s *s, uint32_t mobid)
{
    if (!s || !s->svga3d || !s->svga3d->mobs) {
        return nullptr;
    }
    return static_cast<VMSVGA3DMob *>(g_hash_table_lookup(s->svga3d->mobs, mob_key(mobid)));
}

bool vmsvga3d_mob_read(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, void *dst,
                       uint32_t size)
{
    return mob && vmsvga3d_gbo_read(s, &mob->gbo, offset, dst, size);
}

bool vmsvga3d_mob_write(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, const void *src,
                        uint32_t size)
{
    return mob && vmsvga3d_gbo_write(s, &mob->gbo, offset, src, size);
}

void vmsvga3d_mob_free(gpointer p)
{
    auto *mob = static_cast<VMSVGA3DMob *>(p);
    if (mob) {
        vmsvga3d_gbo_destroy(&mob->gbo);
        g_free(mob);
    }
}

// Creates a MOB, replacing one with the same id. The new object is built and entered in the
// guest's table before the hash table is touched, so a failure up to that point leaves the
// previous MOB registered.
bool vmsvga3d_mob_define(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                         uint32_t size)
{
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state || mobid == SVGA3D_INVALID_ID) {
        return false;
    }
    auto *mob = static_cast<VMSVGA3DMob *>(g_try_malloc0(sizeof(VMSVGA3DMob)));
    if (!mob) {
        mob_reject("define", mobid, format, base, size, "alloc");
        return false;
    }
    mob->mobid = mobid;
    if (size > SVGA3D_MOB_MAX_SIZE || !vmsvga3d_gbo_create(s, format, base, size, &mob->gbo)) {
        mob_reject("define", mobid, format, base, size, "gbo-create");
        // A plain g_free suffices here because a failed vmsvga3d_gbo_create leaves nothing inside
        // the object to release. The later failure paths hold a complete object and need
        // vmsvga3d_mob_free.
        g_free(mob);
        return false;
    }
    // On a device without 3D, the 2D side may have a mapping of the MOB that is about to be
    // replaced. It must be invalidated while the old object still exists, and if that is refused
    // the define is abandoned.
    if (!s->svga3d_capable && vmsvga3d_mob_get(s, mobid) &&
        !vmsvga2d_mob_mapping_invalidate_live(s, mobid, vmsvga3d_mob_get(s, mobid),
                                              "2d-mob-define-replace")) {
        vmsvga3d_mob_free(mob);
        return false;
    }
    if (!mob_entry_write(s, mobid, &mob->gbo)) {
        mob_reject("define", mobid, format, base, size, "otable-write");
        vmsvga3d_mob_free(mob);
        return false;
    }
    vmsvga3d_gb_query_unlink(s, mobid, "mob-define");
    g_hash_table_replace(state->mobs, mob_key(mobid), mob);
    vmsvga_trace_line("VMVGA-MOB define mobid=%u format=%u base=0x%016llx size=%u pages=%u "
                      "runs=%u cached-runs=%u direct-runs=%u result=OK\n",
                      mobid, format, (unsigned long long)base, size, mob->gbo.page_count,
                      mob->gbo.run_count, mob->gbo.cached_run_count, mob->gbo.direct_run_count);
    return true;
}

// Recreates a MOB whose entry is expected to be in the guest's table already. Unlike define it
// does not write that entry, refuses an id that is in use, and requires the id to fit the MOB
// table, so the table must be restored first.
bool vmsvga3d_mob_restore(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                          uint32_t size)
{
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state || mobid == SVGA3D_INVALID_ID || vmsvga3d_mob_get(s, mobid) ||
        !vmsvga3d_otable_index_valid(s, SVGA_OTABLE_MOB, mobid, sizeof(SVGAOTableMobEntry))) {
        mob_reject("restore", mobid, format, base, size, "id");
        return false;
    }
    auto *mob = static_cast<VMSVGA3DMob *>(g_try_malloc0(sizeof(VMSVGA3DMob)));
    if (!mob) {
        mob_reject("restore", mobid, format, base, size, "alloc");
        return false;
    }
    mob->mobid = mobid;
    if (!vmsvga3d_gbo_create(s, format, base, size, &mob->gbo)) {
        mob_reject("restore", mobid, format, base, size, "gbo-create");
        g_free(mob);
        return false;
    }
    g_hash_table_replace(state->mobs, mob_key(mobid), mob);
    return true;
}

// Gives an existing MOB new backing while keeping the VMSVGA3DMob itself, so pointers to it stay
// valid. A missing MOB is defined instead. The new backing is complete and the guest's table
// updated before the swap; earlier failures destroy the new backing and leave the old one in use.
bool vmsvga3d_mob_redefine(vmsvga_state_s *s, uint32_t mobid, SVGAMobFormat format, PPN64 base,
                           uint32_t size)
{
    if (!s->svga3d || mobid == SVGA3D_INVALID_ID) {
        return false;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, mobid);
    if (!mob) {
        bool ok = vmsvga3d_mob_define(s, mobid, format, base, size);
        vmsvga_trace_line("VMVGA-MOB redefine mobid=%u format=%u base=0x%016llx size=%u "
                          "missing-mob=1 recovery=%s\n",
                          mobid, format, (unsigned long long)base, size,
                          ok ? "DEFINE-OK" : "DEFINE-FAIL");
        return ok;
    }
    VMSVGA3DGBO fresh = {};
    if (size > SVGA3D_MOB_MAX_SIZE || !vmsvga3d_gbo_create(s, format, base, size, &fresh)) {
        mob_reject("redefine", mobid, format, base, size, "gbo-create");
        return false;
    }
    if (!s->svga3d_capable && !vmsvga2d_mob_mapping_invalidate_live(
                                  s, mobid, vmsvga3d_mob_get(s, mobid), "2d-mob-redefine")) {
        vmsvga3d_gbo_destroy(&fresh);
        return false;
    }
    if (!mob_entry_write(s, mobid, &fresh)) {
        vmsvga3d_gbo_destroy(&fresh);
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: MOB %u redefine refused (otable-write)\n", mobid);
        vmsvga_trace_line("VMVGA-MOB redefine mobid=%u result=REJECT reason=otable-write\n", mobid);
        return false;
    }
    vmsvga3d_gb_query_unlink(s, mobid, "mob-redefine");
    uint32_t refreshed = 0, invalidated = 0;
    // Ownership of the new runs passes to the MOB here. The local copy fresh is still read for its
    // scalar fields in the trace but must not be destroyed, while old now belongs to this function
    // and is released at the end.
    VMSVGA3DGBO old = vmsvga3d_mob_swap_gbo(s, mob, fresh, &refreshed, &invalidated);
    vmsvga_trace_line("VMVGA-MOB redefine mobid=%u old-format=%u old-base=0x%016llx old-size=%u "
                      "new-format=%u new-base=0x%016llx new-size=%u new-runs=%u cached-runs=%u "
                      "direct-runs=%u gart-refreshed=%u gart-invalidated=%u result=OK\n",
                      mobid, old.format, (unsigned long long)old.base, old.size, fresh.format,
                      (unsigned long long)fresh.base, fresh.size, fresh.run_count,
                      fresh.cached_run_count, fresh.direct_run_count, refreshed, invalidated);
    vmsvga3d_gbo_destroy(&old);
    return true;
}

// Exchanges the backing by shallow copy and hands the old one to the caller, who must destroy it.
// Requires s->svga3d to be set. The two counters are zero when the GART is disabled.
VMSVGA3DGBO vmsvga3d_mob_swap_gbo(vmsvga_state_s *s, VMSVGA3DMob *mob, const VMSVGA3DGBO &fresh,
                                  uint32_t *refreshed, uint32_t *invalidated)
{
    VMSVGA3DGBO old = mob->gbo;
    mob->gbo = fresh;
    *refreshed = *invalidated = 0;
    // The refresh has to follow the assignment so that it sees the new runs. The old ones are
    // still alive at this point because the caller releases them only after this returns.
    if (s->svga3d->gart_enabled) {
        vmsvga3d_gart_refresh_mob(s, mob->mobid, refreshed, invalidated);
    }
    return old;
}

void vmsvga3d_mob_destroy(vmsvga_state_s *s, uint32_t mobid)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state || !state->mobs || mobid == SVGA3D_INVALID_ID) {
        return;
    }
    if (!s->svga3d_capable && vmsvga3d_mob_get(s, mobid) &&
        !vmsvga2d_mob_mapping_invalidate_live(s, mobid, vmsvga3d_mob_get(s, mobid),
                                              "2d-mob-destroy")) {
        return;
    }
    mob_entry_write(s, mobid, nullptr);
    // If this MOB backs the GART, the GART is disabled first, while the MOB can still be looked
    // up. Removing the MOB earlier would leave the GART enabled on an id that no longer resolves.
    if (state->gart_enabled && state->gart_mobid == mobid) {
        vmsvga_trace_line("VMVGA-GART backing-mob-destroy mobid=%u action=DISABLE\n", mobid);
        vmsvga3d_gart_disable_live(s);
    }
    vmsvga3d_gb_query_unlink(s, mobid, "mob-destroy");
    g_hash_table_remove(state->mobs, mob_key(mobid));
}

bool vmsvga3d_layer_mob_size(vmsvga_state_s *s, uint32_t mobid, uint32_t *size)
{
    VMSVGA3DMob *mob = mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, mobid);
    if (!mob) {
        return false;
    }
    *size = mob->gbo.size;
    return true;
}

bool vmsvga3d_layer_mob_read(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst,
                             uint32_t len)
{
    VMSVGA3DMob *mob = mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, mobid);
    return vmsvga3d_mob_read(s, mob, offset, dst, len);
}

// ---- Handlers of the MOB commands ----

namespace
{
// The payload of a command whose handler only needs its first bytes.
struct Payload {
    vmsvga_state_s *s;
    void *data = nullptr;
    uint32_t size = 0;
    // Runs on every return path of a handler, including short packets and a failed read. A Payload
    // must not be copied, since each copy would release the same data.
    ~Payload() { vmsvga3d_fifo_release_payload(s, data); }
};

void short_payload(uint32_t cmd, uint32_t size, uint32_t need)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: SVGA3D command %u of %u bytes (needs %u)\n", cmd, size,
                  need);
}
} // namespace

bool vmsvga3d_handle_define_gb_mob(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                   uint32_t fifo_start)
{
    Payload p{s};
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &p.data, &p.size)) {
        return true;
    }
    // The narrow define has its own layout. The other two commands share the 64-bit one, so a
    // single size check and copy serve both before they part. The handler returns true in refused
    // cases too, and the outcome shows up in the log.
    if (cmd == SVGA_3D_CMD_DEFINE_GB_MOB) {
        if (p.size < sizeof(SVGA3dCmdDefineGBMob)) {
            short_payload(cmd, p.size, sizeof(SVGA3dCmdDefineGBMob));
            return true;
        }
        SVGA3dCmdDefineGBMob c;
        // The payload is copied into a local struct after the size check, which avoids assumptions
        // about the alignment of the raw command bytes.
        memcpy(&c, p.data, sizeof(c));
        vmsvga3d_mob_define(s, c.mobid, c.ptDepth, c.base, c.sizeInBytes);
        return true;
    }
    if (p.size < sizeof(SVGA3dCmdDefineGBMob64)) {
        short_payload(cmd, p.size, sizeof(SVGA3dCmdDefineGBMob64));
        return true;
    }
    SVGA3dCmdDefineGBMob64 c;
    memcpy(&c, p.data, sizeof(c));
    if (cmd == SVGA_3D_CMD_REDEFINE_GB_MOB64) {
        vmsvga3d_mob_redefine(s, c.mobid, c.ptDepth, c.base, c.sizeInBytes);
    } else {
        vmsvga3d_mob_define(s, c.mobid, c.ptDepth, c.base, c.sizeInBytes);
    }
    return true;
}

bool vmsvga3d_handle_destroy_gb_mob(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                    uint32_t fifo_start)
{
    Payload p{s};
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &p.data, &p.size)) {
        return true;
    }
    if (p.size < sizeof(SVGA3dCmdDestroyGBMob)) {
        short_payload(cmd, p.size, sizeof(SVGA3dCmdDestroyGBMob));
        return true;
    }
    SVGA3dCmdDestroyGBMob c;
    memcpy(&c, p.data, sizeof(c));
    vmsvga3d_mob_destroy(s, c.mobid);
    return true;
}

bool vmsvga_handle_gb_mob_fence(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    const char *tag = s->svga3d_capable ? "VMVGA-GB-MOB-FENCE" : "VMVGA-2D-GB-MOB-FENCE";
    Payload p{s};
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &p.data, &p.size)) {
        vmsvga_trace_line("%s result=REJECT reason=PAYLOAD_READ fifo=0x%08x\n", tag, fifo_start);
        return true;
    }
    if (p.size < sizeof(SVGA3dCmdGBMobFence)) {
        short_payload(cmd, p.size, sizeof(SVGA3dCmdGBMobFence));
        vmsvga_trace_line("%s result=REJECT reason=PACKET_SHORT fifo=0x%08x bytes=%u "
                          "expected=%zu\n",
                          tag, fifo_start, p.size, sizeof(SVGA3dCmdGBMobFence));
        return true;
    }
    SVGA3dCmdGBMobFence c;
    memcpy(&c, p.data, sizeof(c));
    if (s->svga3d_capable && vmsvga3d_gb_queries_pending(s)) {
        vmsvga3d_d3d9_process_pending_gb_queries(s, "GB_MOB_FENCE");
    }
    // This and the query processing above come before the fence write. Were the value written
    // first, a guest polling the MOB could see the fence before the effects of that work.
    vmsvga3d_gart_txn_flush(s);
    VMSVGA3DMob *mob = c.mobId == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, c.mobId);
    // An invalid or unknown id yields a null MOB, which the write rejects. The offset is checked
    // against the MOB's size in the transfer, so a fence that does not fit whole is refused.
    bool ok = vmsvga3d_mob_write(s, mob, c.mobOffset, &c.value, sizeof(c.value));
    if (!ok) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: GB_MOB_FENCE into MOB %u at 0x%x refused\n", c.mobId,
                      c.mobOffset);
    }
    vmsvga_trace_line("%s value=0x%08x mobid=%u offset=0x%08x result=%s\n", tag, c.value, c.mobId,
                      c.mobOffset, ok ? "OK" : "REJECT");
    return true;
}

// ---- Object tables ----

namespace
{
bool index_valid(const VMSVGA3DGBO *table, uint32_t index, uint32_t entry_size)
{
    // Division leaves out a partial entry at the end: a 100-byte table of 16-byte entries accepts
    // indexes 0 to 5. It also ensures that index * entry_size in the caller stays below the table
    // size and cannot overflow.
    return table->run_count && index < table->size / entry_size;
}

bool otable_access(vmsvga_state_s *s, SVGAOTableType type, uint32_t index, uint32_t entry_size,
                   const void *src, void *dst, uint32_t data_size, bool write)
{
    // data_size may be smaller than entry_size, for access to the leading part of an entry, but
    // not larger, as that would run into the next one.
    if (!s || !s->svga3d || type >= VMSVGA3D_OTABLE_COUNT || entry_size == 0 ||
        data_size > entry_size) {
        return false;
    }
    VMSVGA3DGBO *table = &s->svga3d->otables[type];
    if (!index_valid(table, index, entry_size)) {
        return false;
    }
    return vmsvga3d_gbo_transfer(s, table, index * entry_size, src, dst, data_size, write);
}
} // namespace

bool vmsvga3d_otable_read(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                          uint32_t entry_size, void *dst, uint32_t data_size)
{
    return otable_access(s, type, index, entry_size, nullptr, dst, data_size, false);
}

bool vmsvga3d_otable_write(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                           uint32_t entry_size, const void *src, uint32_t data_size)
{
    return otable_access(s, type, index, entry_size, src, nullptr, data_size, true);
}

// Installs new backing for an object table. With GROW, the first valid_size bytes are copied over
// from the old backing; without it, the guest's memory at the new base is taken as it stands. The
// old table is released only once the replacement is complete, so a refused request leaves it in
// use.
bool vmsvga3d_otable_set_or_grow(vmsvga_state_s *s, SVGAOTableType type, PPN64 base, uint32_t size,
                                 uint32_t valid_size, SVGAMobFormat format, bool grow)
{
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state || type >= VMSVGA3D_OTABLE_COUNT || size < valid_size) {
        return false;
    }
    VMSVGA3DGBO *table = &state->otables[type];
    // The old table must hold the bytes to be carried over. Growing from 4096 bytes with a valid
    // size of 8192 is refused here, before anything is allocated.
    if (grow && table->size < valid_size) {
        return false;
    }
    // Size 0 removes the table. As valid_size may not exceed size, it is 0 here as well, and later
    // index checks fail because the table has no runs.
    if (size == 0) {
        vmsvga3d_gbo_destroy(table);
        return true;
    }
    if (size > SVGA3D_MOB_MAX_SIZE) {
        return false;
    }
    VMSVGA3DGBO fresh = {};
    if (!vmsvga3d_gbo_create(s, format, base, size, &fresh)) {
        return false;
    }
    if (grow && valid_size && !vmsvga3d_gbo_copy(s, &fresh, table, valid_size)) {
        vmsvga3d_gbo_destroy(&fresh);
        return false;
    }
    vmsvga3d_gbo_destroy(table);
    *table = fresh;
    return true;
}

void vmsvga3d_otables_destroy(vmsvga3d_state_s *state)
{
    for (VMSVGA3DGBO &table : state->otables) {
        vmsvga3d_gbo_destroy(&table);
    }
}

bool vmsvga3d_handle_set_otable_base(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start)
{
    Payload p{s};
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &p.data, &p.size)) {
        return true;
    }
    SVGA3dCmdSetOTableBase64 c;
    const char *op;
    if (cmd == SVGA_3D_CMD_SET_OTABLE_BASE) {
        if (p.size < sizeof(SVGA3dCmdSetOTableBase)) {
            short_payload(cmd, p.size, sizeof(SVGA3dCmdSetOTableBase));
            return true;
        }
        SVGA3dCmdSetOTableBase narrow;
        memcpy(&narrow, p.data, sizeof(narrow));
        // Widens the narrow command into the 64-bit layout so that both share the code below. The
        // initialiser goes by position, so its order must match the field order of
        // SVGA3dCmdSetOTableBase64.
        c = {narrow.type, narrow.baseAddress, narrow.sizeInBytes, narrow.validSizeInBytes,
             narrow.ptDepth};
        op = "SET";
    } else {
        if (p.size < sizeof(SVGA3dCmdSetOTableBase64)) {
            short_payload(cmd, p.size, sizeof(SVGA3dCmdSetOTableBase64));
            return true;
        }
        memcpy(&c, p.data, sizeof(c));
        op = "SET64";
    }
    bool ok = vmsvga3d_otable_set_or_grow(s, c.type, c.baseAddress, c.sizeInBytes,
                                          c.validSizeInBytes, c.ptDepth, false);
    if (!ok) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: object table %u of %u bytes refused\n", c.type,
                      c.sizeInBytes);
    }
    vmsvga_trace_line("VMVGA-OTABLE op=%s type=%u base=0x%016llx size=%u valid=%u ptDepth=%u "
                      "result=%s\n",
                      op, c.type, (unsigned long long)c.baseAddress, c.sizeInBytes,
                      c.validSizeInBytes, c.ptDepth, ok ? "OK" : "REJECT");
    return true;
}

bool vmsvga3d_handle_grow_otable(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    Payload p{s};
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &p.data, &p.size)) {
        return true;
    }
    // Growing uses the same 64-bit layout as setting a table. The difference lies in the last
    // argument below, which makes the old contents carry over.
    if (p.size < sizeof(SVGA3dCmdSetOTableBase64)) {
        short_payload(cmd, p.size, sizeof(SVGA3dCmdSetOTableBase64));
        return true;
    }
    SVGA3dCmdSetOTableBase64 c;
    memcpy(&c, p.data, sizeof(c));
    if (!vmsvga3d_otable_set_or_grow(s, c.type, c.baseAddress, c.sizeInBytes, c.validSizeInBytes,
                                     c.ptDepth, true)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: growth of object table %u to %u bytes refused\n",
                      c.type, c.sizeInBytes);
    }
    return true;
}
