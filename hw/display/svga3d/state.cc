// The saved state of the guest-backed objects of an adapter without 3D: an
// optional subsection of "vmvga_internal" with the object tables, the
// memory objects, the GART and its mappings, the CPU-only guest-backed
// surfaces with their shadows and MOB bindings, and the screen target's
// binding.
//
// Only descriptions travel for the guest's memory: object tables and MOBs
// are built again from the guest's page tables at load, and GART pages are
// mapped again from their MOB pages. Object table entries stay in guest
// memory, which the stream carries anyway. A stream is untrusted: counts
// are bounded by check rows before the arrays they size, the shadow bytes
// must match the surfaces' layouts before they are read, and every object
// is checked again as the command that made it checks it. A refused load
// leaves no guest-backed object behind.
//
// Objects that live in the host renderer (legacy and DX contexts, queries,
// surfaces of a 3D adapter) have no saved form: a save is refused while
// one exists.
#include "util/osdep.h"
#include "hw/display/svga3d/state.h"
#include "migration/vmstate.h"
#include "util/error-report.h"

#include <algorithm>
#include <vector>

namespace
{
constexpr int kEinval = -22;
constexpr uint64_t kPage = 4096;
// At most one run per aperture page of the largest VRAM (512 MiB).
constexpr uint32_t kMaxGartRuns = 0x20000000u / kPage;

// Only reports; it changes no state and stops nothing, so each loader that calls it must still
// return false itself. post_load then does the cleanup.
void refuse(const char *what)
{
    error_report("vmvga: saved guest-backed state refused: %s", what);
}

// Frees the four arrays but not the struct that holds them. Zeroing the struct resets the counts
// together with the pointers, so no count outlives its array, and a second call is harmless
// because g_free accepts null.
void records_free(vmsvga3d_gb_migration_s *m)
{
    g_free(m->mobs);
    g_free(m->gart_runs);
    g_free(m->surfaces);
    g_free(m->shadow);
    *m = {};
}

// ---- Check rows ----

// A refused count or size ends the load before post-load runs: the records
// read so far go at once rather than at the next load, save or unplug.
bool refuse_records(vmsvga3d_gb_migration_s *m)
{
    records_free(m);
    return false;
}

bool mob_count_valid(void *opaque, int)
{
    // Each MOB has its own entry in the MOB table, which comes first.
    auto *m = static_cast<vmsvga3d_gb_migration_s *>(opaque);
    // The division drops a partial entry at the end of the table, and an absent table of size 0
    // leaves room for no MOBs at all. If an entry took 16 bytes, a table of 4096 bytes would allow
    // 256 MOBs.
    uint32_t entries = m->otables[SVGA_OTABLE_MOB].size / sizeof(SVGAOTableMobEntry);
    if (m->mob_count > entries) {
        error_report("vmvga: saved state has %u MOBs for a MOB table of %u entries",
                     m->mob_count, entries);
        return refuse_records(m);
    }
    return true;
}

bool gart_run_count_valid(void *opaque, int)
{
    auto *m = static_cast<vmsvga3d_gb_migration_s *>(opaque);
    // A run covers at least one page, so there can't be more runs than pages. The page count comes
    // from the stream too, so it can't be the only limit: with a page count of 0xFFFFFFFF the
    // fixed cap of 131072 runs still bounds the array that is allocated next.
    if (m->gart_run_count > std::min(m->gart_page_count, kMaxGartRuns)) {
        error_report("vmvga: saved state has %u GART runs for %u pages", m->gart_run_count,
                     m->gart_page_count);
        return refuse_records(m);
    }
    return true;
}

// A surface occupies one slot of the surface table, so the table's length is the limit. Duplicate
// ids within that limit pass here and are caught later by the ordering test in surfaces_load.
bool surface_count_valid(void *opaque, int)
{
    auto *m = static_cast<vmsvga3d_gb_migration_s *>(opaque);
    if (m->surface_count > SVGA3D_MAX_SURFACE_IDS) {
        error_report("vmvga: saved state has %u surfaces, more than %u", m->surface_count,
                     SVGA3D_MAX_SURFACE_IDS);
        return refuse_records(m);
    }
    return true;
}

// The bytes of the images a definition describes, as DEFINE_GB_SURFACE
// lays them out; false when it describes none that could be made.
bool layout_bytes(const vmsvga3d_gb_surface_record_s &r, uint64_t *out)
{
    // Tested before the loop because mip_levels drives both the number of rounds and the shift
    // applied to the dimensions. A count of 0 is refused, since a surface needs at least its base
    // image.
    if (r.mip_levels < 1 || r.mip_levels > SVGA3D_MAX_MIP_LEVELS || r.array_size > 2048) {
        return false;
    }
    bool cube = r.flags & SVGA3D_SURFACE_CUBEMAP;
    // An explicit array size wins, even for a cube map. Only a size of 0 falls back to the shape:
    // 6 faces for a cube map, otherwise 1. So a cube map saved with 12 elements counts 12 images
    // per level, not 72.
    uint32_t elements = r.array_size ? r.array_size : cube ? 6 : 1;
    uint64_t total = 0;
    for (uint32_t m = 0; m < r.mip_levels; m++) {
        // Each level halves the dimensions but never goes below 1, because a plain shift would
        // reach 0 on the short sides first. An 8x2x1 surface gives 8x2x1, 4x1x1, 2x1x1 and 1x1x1.
        SVGA3dSize size = {std::max(1u, r.width >> m), std::max(1u, r.height >> m),
                           std::max(1u, r.depth >> m)};
        VMSVGA3DSurfaceImage image;
        if (!vmsvga3d_surface_image_layout(r.format, size, r.multisample_count, &image)) {
            return false;
        }
        // Widened to 64 bits before multiplying, since an image size times up to 2048 elements can
        // pass 32 bits. Testing the limit after each level ends the loop as soon as the surface is
        // too large.
        total += (uint64_t)image.data_size * elements;
        if (total > VMSVGA3D_GB_SURFACE_MEMORY) {
            return false;
        }
    }
    *out = total;
    return true;
}

// Each record's shadow is its layout, and together they are the shadow
// bytes that follow; checked before those bytes are allocated.
bool shadow_size_valid(void *opaque, int)
{
    auto *m = static_cast<vmsvga3d_gb_migration_s *>(opaque);
    uint64_t total = 0;
    for (uint32_t i = 0; i < m->surface_count; i++) {
        const vmsvga3d_gb_surface_record_s &r = m->surfaces[i];
        uint64_t bytes = 0;
        // The size is worked out again from the description rather than taken from the record. A
        // record whose layout can't be computed is refused with the same message as one whose size
        // differs.
        if (!layout_bytes(r, &bytes) || bytes != r.shadow_size) {
            error_report("vmvga: saved surface %u has %u shadow bytes, not its layout's", r.sid,
                         r.shadow_size);
            return refuse_records(m);
        }
        total += bytes;
        if (total > VMSVGA3D_GB_SURFACE_MEMORY) {
            error_report("vmvga: saved surfaces exceed the guest-backed surface memory");
            return refuse_records(m);
        }
    }
    // The match must be exact in both directions. shadow_size sets how many bytes are allocated
    // and read next, and surfaces_load later walks that buffer surface by surface and expects to
    // end exactly at its end.
    if (total != m->shadow_size) {
        error_report("vmvga: saved shadows of %u bytes, their surfaces' layouts %llu",
                     m->shadow_size, (unsigned long long)total);
        return refuse_records(m);
    }
    return true;
}

// ---- Descriptions ----

const VMStateField mob_fields[] = {
    VMSTATE_UINT32(mobid, vmsvga3d_gb_mob_record_s),
    VMSTATE_UINT32(format, vmsvga3d_gb_mob_record_s),
    VMSTATE_UINT64(base, vmsvga3d_gb_mob_record_s),
    VMSTATE_UINT32(size, vmsvga3d_gb_mob_record_s),
    VMSTATE_END_OF_LIST(),
};

// Describes one element of the mobs array. The order and width of its fields are the stream
// format, so changing them makes existing streams unreadable unless the version is handled as
// well.
const VMStateDescription mob_description = {
    .name = "vmvga_gb_mob",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mob_fields,
};

const VMStateField otable_fields[] = {
    VMSTATE_UINT32(format, vmsvga3d_gb_otable_record_s),
    VMSTATE_UINT64(base, vmsvga3d_gb_otable_record_s),
    VMSTATE_UINT32(size, vmsvga3d_gb_otable_record_s),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription otable_description = {
    .name = "vmvga_gb_otable",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = otable_fields,
};

// One run maps count consecutive aperture pages, starting at first, to equally many consecutive
// pages of one MOB, starting at mob_page.
const VMStateField gart_fields[] = {
    VMSTATE_UINT32(first, vmsvga3d_gb_gart_record_s),
    VMSTATE_UINT32(count, vmsvga3d_gb_gart_record_s),
    VMSTATE_UINT32(mobid, vmsvga3d_gb_gart_record_s),
    VMSTATE_UINT32(mob_page, vmsvga3d_gb_gart_record_s),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription gart_description = {
    .name = "vmvga_gb_gart_run",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gart_fields,
};

// Shorthand for the 32-bit members only. The 64-bit flags and the two booleans are written out in
// the list because they need a different macro.
#define SURFACE_U32(f) VMSTATE_UINT32(f, vmsvga3d_gb_surface_record_s)
const VMStateField surface_fields[] = {
    SURFACE_U32(sid),
    VMSTATE_UINT64(flags, vmsvga3d_gb_surface_record_s),
    SURFACE_U32(format),
    SURFACE_U32(mip_levels),
    SURFACE_U32(array_size),
    SURFACE_U32(multisample_count),
    SURFACE_U32(multisample_pattern),
    SURFACE_U32(multisample_quality),
    SURFACE_U32(autogen_filter),
    SURFACE_U32(buffer_byte_stride),
    SURFACE_U32(width),
    SURFACE_U32(height),
    SURFACE_U32(depth),
    SURFACE_U32(mobid),
    VMSTATE_BOOL(mob_authoritative, vmsvga3d_gb_surface_record_s),
    VMSTATE_BOOL(content_valid, vmsvga3d_gb_surface_record_s),
    SURFACE_U32(shadow_size),
    VMSTATE_END_OF_LIST(),
};
#undef SURFACE_U32

const VMStateDescription surface_description = {
    .name = "vmvga_gb_surface",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = surface_fields,
};

#define GB_U32(f) VMSTATE_UINT32(f, vmsvga3d_gb_migration_s)
// The order is essential: a count is read, its check row runs, and only then is the array of that
// length allocated and filled. The MOB check also needs the object tables in front of it, and the
// shadow check needs the complete surface records. Moving a check row behind its array would let
// an unchecked count size the allocation.
const VMStateField records_fields[] = {
    VMSTATE_STRUCT_ARRAY(otables, vmsvga3d_gb_migration_s, VMSVGA3D_OTABLE_COUNT, 0,
                         otable_description, vmsvga3d_gb_otable_record_s),
    GB_U32(mob_count),
    VMSTATE_VALIDATE("MOB count", mob_count_valid),
    VMSTATE_STRUCT_VARRAY_ALLOC(mobs, vmsvga3d_gb_migration_s, mob_count, 0, mob_description,
                                vmsvga3d_gb_mob_record_s),
    VMSTATE_BOOL(gart_enabled, vmsvga3d_gb_migration_s),
    GB_U32(gart_mobid),
    GB_U32(gart_page_count),
    GB_U32(gart_run_count),
    VMSTATE_VALIDATE("GART run count", gart_run_count_valid),
    VMSTATE_STRUCT_VARRAY_ALLOC(gart_runs, vmsvga3d_gb_migration_s, gart_run_count, 0,
                                gart_description, vmsvga3d_gb_gart_record_s),
    GB_U32(surface_count),
    VMSTATE_VALIDATE("surface count", surface_count_valid),
    VMSTATE_STRUCT_VARRAY_ALLOC(surfaces, vmsvga3d_gb_migration_s, surface_count, 0,
                                surface_description, vmsvga3d_gb_surface_record_s),
    GB_U32(shadow_size),
    VMSTATE_VALIDATE("surface shadow sizes", shadow_size_valid),
    VMSTATE_VBUFFER_ALLOC_UINT32(shadow, vmsvga3d_gb_migration_s, 0, shadow_size),
    GB_U32(active_screen_target_sid),
    GB_U32(last_presented_sid),
    VMSTATE_END_OF_LIST(),
};
#undef GB_U32

const VMStateDescription records_description = {
    .name = "vmvga_gb_records",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = records_fields,
};

// ---- Saving ----

bool state_empty(const vmsvga3d_state_s *state)
{
    if (state->mobs && g_hash_table_size(state->mobs)) {
        return false;
    }
    // A table counts as present when either its size or its format is set, so a partly described
    // table still causes the subsection to be written.
    for (const VMSVGA3DGBO &t : state->otables) {
        if (t.size || t.format) {
            return false;
        }
    }
    for (uint32_t i = 0; i < SVGA3D_MAX_CONTEXT_IDS; i++) {
        if (state->contexts[i] || state->dx_contexts[i]) {
            return false;
        }
    }
    for (const VMSVGA3DSurface *surface : state->surfaces) {
        if (surface) {
            return false;
        }
    }
    return !state->gart_enabled && !state->gb_queries &&
           state->active_screen_target_sid == VMSVGA3D_NO_SID;
}

// A false answer leaves the whole subsection out of the stream. Contexts and queries count as
// content here although they can't be saved: that way pre_save runs and refuses the save, instead
// of the objects being dropped silently.
bool needed(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    return s->svga3d && !state_empty(s->svga3d);
}

// True (with its message) when something keeps the state from being saved.
bool save_refused(vmsvga_state_s *s)
{
    const vmsvga3d_state_s *state = s->svga3d;
    // The records have no place for command buffers, so work that is queued or still active stops
    // the save.
    if (s->cb_queue_count || s->cb_active_work || s->cb_queue_head || s->cb_prepend_head) {
        error_report("vmvga: command buffers are still queued; not saved");
        return true;
    }
    for (uint32_t i = 0; i < SVGA3D_MAX_CONTEXT_IDS; i++) {
        if (state->contexts[i] || state->dx_contexts[i]) {
            error_report("vmvga: 3D context %u lives in the host renderer, whose state "
                         "snapshots do not carry yet; not saved",
                         i);
            return true;
        }
    }
    if (state->gb_queries) {
        error_report("vmvga: guest-backed queries are pending in the host renderer, whose "
                     "state snapshots do not carry yet; not saved");
        return true;
    }
    for (uint32_t sid = 0; sid < SVGA3D_MAX_SURFACE_IDS; sid++) {
        const VMSVGA3DSurface *surface = state->surfaces[sid];
        // A surface can be saved only if the adapter has no 3D, the surface is guest-backed and it
        // has no host surface attached. Failing one of the three is enough to refuse.
        if (surface && (s->svga3d_capable || !surface->guest_backed || surface->dxvk_surface)) {
            error_report("vmvga: surface %u lives in the host renderer, whose state snapshots "
                         "do not carry yet; not saved",
                         sid);
            return true;
        }
    }
    return false;
}

void fill_mobs(vmsvga3d_state_s *state, vmsvga3d_gb_migration_s *m)
{
    std::vector<const VMSVGA3DMob *> mobs;
    if (state->mobs) {
        GHashTableIter it;
        gpointer value;
        g_hash_table_iter_init(&it, state->mobs);
        while (g_hash_table_iter_next(&it, nullptr, &value)) {
            mobs.push_back(static_cast<const VMSVGA3DMob *>(value));
        }
    }
    // A hash table yields its entries in no useful order. Sorting by id gives the rising sequence
    // that mobs_load insists on; without it a valid save could be refused at load.
    std::sort(mobs.begin(), mobs.end(),
              [](const VMSVGA3DMob *a, const VMSVGA3DMob *b) { return a->mobid < b->mobid; });
    m->mob_count = (uint32_t)mobs.size();
    // g_new0 returns null for zero elements, so at least one is allocated to keep the array
    // pointer real even when the count is 0.
    m->mobs = g_new0(vmsvga3d_gb_mob_record_s, std::max<size_t>(mobs.size(), 1));
    for (size_t i = 0; i < mobs.size(); i++) {
        const VMSVGA3DGBO &g = mobs[i]->gbo;
        m->mobs[i] = {mobs[i]->mobid, g.format, g.base, g.size};
    }
}

void fill_gart(vmsvga3d_state_s *state, vmsvga3d_gb_migration_s *m)
{
    m->gart_enabled = state->gart_enabled;
    // A disabled GART is written with the invalid id and no pages, and the loop below then adds no
    // runs. gart_load refuses a disabled GART described in any other way.
    m->gart_mobid = state->gart_enabled ? state->gart_mobid : SVGA3D_INVALID_ID;
    m->gart_page_count = state->gart_enabled ? state->gart_page_count : 0;
    std::vector<vmsvga3d_gb_gart_record_s> runs;
    for (uint32_t i = 0; state->gart_enabled && state->gart_pages && i < state->gart_page_count;
         i++) {
        const VMSVGA3DGARTPage &p = state->gart_pages[i];
        // Unmapped pages are left out, and the gap they leave ends the current run because the
        // next page no longer follows it.
        if (!p.alias_active || p.mobid == SVGA3D_INVALID_ID) {
            continue;
        }
        if (!runs.empty()) {
            vmsvga3d_gb_gart_record_s &last = runs.back();
            // A page joins the last run only if it is next in the aperture, uses the same MOB and
            // is next inside that MOB. Aperture pages 4, 5 and 6 on pages 10, 11 and 12 of MOB 7
            // become the one run {4, 3, 7, 10}; if page 7 maps MOB page 20, it starts a new run.
            if (last.first + last.count == i && last.mobid == p.mobid &&
                last.mob_page + last.count == p.mob_page) {
                last.count++;
                continue;
            }
        }
        runs.push_back({i, 1, p.mobid, p.mob_page});
    }
    m->gart_run_count = (uint32_t)runs.size();
    m->gart_runs = g_new0(vmsvga3d_gb_gart_record_s, std::max<size_t>(runs.size(), 1));
    std::copy(runs.begin(), runs.end(), m->gart_runs);
}

// False when a surface's images disagree with its storage size.
bool fill_surfaces(vmsvga3d_state_s *state, vmsvga3d_gb_migration_s *m)
{
    uint32_t count = 0;
    uint64_t bytes = 0;
    // The first pass only counts and sums, so that both arrays can be allocated once at their
    // final size. The second pass checks the images against that sum as it copies them.
    for (const VMSVGA3DSurface *surface : state->surfaces) {
        if (surface) {
            count++;
            bytes += surface->storage_bytes;
        }
    }
    if (bytes > VMSVGA3D_GB_SURFACE_MEMORY) {
        return false;
    }
    m->surfaces = g_new0(vmsvga3d_gb_surface_record_s, std::max(count, 1u));
    // Unlike g_malloc, this returns null when memory is short. A large shadow then fails the save
    // instead of ending the process.
    m->shadow = static_cast<uint8_t *>(g_try_malloc(std::max<uint64_t>(bytes, 1)));
    if (!m->shadow) {
        return false;
    }
    uint64_t at = 0;
    for (const VMSVGA3DSurface *surface : state->surfaces) {
        if (!surface) {
            continue;
        }
        if (!surface->mips || !surface->mip_count) {
            return false;
        }
        uint64_t own = 0;
        for (uint32_t i = 0; i < surface->mip_count; i++) {
            const VMSVGA3DSurfaceImage &image = surface->mips[i];
            own += image.data_size;
            // Tested before the copy, with own already including the current image, so the write
            // can't pass the end of the buffer even if the images add up to more than
            // storage_bytes said.
            if (!image.data || at + own > bytes) {
                return false;
            }
            // Images are packed without gaps in the order of mips. As own already counts this
            // image, its size is subtracted to find the start: images of 64, 16 and 4 bytes land
            // at offsets 0, 64 and 80 of the surface's part.
            memcpy(m->shadow + at + own - image.data_size, image.data, image.data_size);
        }
        if (own != surface->storage_bytes) {
            return false;
        }
        at += own;
        const SVGA3dSize &base = surface->mips[0].size;
        // The table is walked by slot, which gives the rising ids surfaces_load requires. Width,
        // height and depth come from the first image, since the smaller levels can be derived from
        // it.
        m->surfaces[m->surface_count++] = {
            surface->sid,
            surface->surface_flags,
            surface->format,
            surface->face[0].numMipLevels,
            surface->array_elements,
            surface->multisample_count,
            surface->multisample_pattern,
            surface->multisample_quality,
            surface->autogen_filter,
            surface->buffer_byte_stride,
            base.width,
            base.height,
            base.depth,
            surface->vmsvga2d_mobid,
            surface->vmsvga2d_mob_authoritative,
            surface->screen_target_content_valid,
            (uint32_t)own,
        };
    }
    m->shadow_size = (uint32_t)bytes;
    return true;
}

int pre_save(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // Drops records left by an earlier save or load before a new set is built, so the pointer set
    // below never overwrites a live one.
    vmsvga3d_gb_migration_free(s);
    if (save_refused(s)) {
        return kEinval;
    }
    vmsvga3d_state_s *state = s->svga3d;
    auto *m = g_new0(vmsvga3d_gb_migration_s, 1);
    // Attached before it is filled, so the failure path below can release everything through
    // vmsvga3d_gb_migration_free, including arrays that were filled before the error.
    s->gb_migration = m;
    for (uint32_t t = 0; t < VMSVGA3D_OTABLE_COUNT; t++) {
        const VMSVGA3DGBO &g = state->otables[t];
        m->otables[t] = {g.format, g.base, g.size};
    }
    fill_mobs(state, m);
    fill_gart(state, m);
    if (!fill_surfaces(state, m)) {
        error_report("vmvga: a guest-backed surface is inconsistent; not saved");
        vmsvga3d_gb_migration_free(s);
        return kEinval;
    }
    m->active_screen_target_sid = state->active_screen_target_sid;
    m->last_presented_sid = state->last_presented_sid;
    return 0;
}

// The records are a copy made for the stream, so they can go once it is written. The live objects
// they were copied from are not touched.
int post_save(void *opaque)
{
    vmsvga3d_gb_migration_free(static_cast<vmsvga_state_s *>(opaque));
    return 0;
}

// ---- Loading ----

int pre_load(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    vmsvga3d_gb_migration_free(s);
    // The field list reaches the records through a pointer and does not allocate the struct
    // itself, so it must exist before the first field is read. Zeroed, it also has null arrays,
    // which records_free can handle if the load stops early.
    s->gb_migration = g_new0(vmsvga3d_gb_migration_s, 1);
    return 0;
}

bool otables_load(vmsvga_state_s *s, const vmsvga3d_gb_migration_s *m)
{
    for (uint32_t t = 0; t < VMSVGA3D_OTABLE_COUNT; t++) {
        const vmsvga3d_gb_otable_record_s &r = m->otables[t];
        // Size 0 means the table is absent. Its format and base must then be 0 too, so that a
        // damaged description is refused rather than skipped.
        if (r.size == 0) {
            if (r.format || r.base) {
                refuse("an empty object table with a description");
                return false;
            }
            continue;
        }
        if (!vmsvga3d_otable_set_or_grow(s, (SVGAOTableType)t, r.base, r.size, 0, r.format,
                                         false)) {
            refuse("an object table that cannot be built");
            return false;
        }
    }
    return true;
}

bool mobs_load(vmsvga_state_s *s, const vmsvga3d_gb_migration_s *m)
{
    for (uint32_t i = 0; i < m->mob_count; i++) {
        const vmsvga3d_gb_mob_record_s &r = m->mobs[i];
        // Requiring strictly rising ids rules out duplicates by comparing neighbours alone: after
        // id 5, another 5 or a 3 is refused, while 6 or 9 passes.
        if (i && r.mobid <= m->mobs[i - 1].mobid) {
            refuse("MOBs out of order");
            return false;
        }
        if (r.size > SVGA3D_MOB_MAX_SIZE ||
            !vmsvga3d_mob_restore(s, r.mobid, r.format, r.base, r.size)) {
            refuse("a MOB that cannot be built");
            return false;
        }
    }
    return true;
}

bool gart_load(vmsvga_state_s *s, const vmsvga3d_gb_migration_s *m)
{
    if (!m->gart_enabled) {
        if (m->gart_mobid != SVGA3D_INVALID_ID || m->gart_page_count || m->gart_run_count) {
            refuse("a disabled GART with mappings");
            return false;
        }
        return true;
    }
    vmsvga3d_gart_enable_live(s, SVGA3dCmdEnableGart{m->gart_mobid, 0, 0});
    const vmsvga3d_state_s *state = s->svga3d;
    // The enable call gives no result that is used here, so success is read back from the state.
    // The page count must match as well, because the saved runs were made for an aperture of that
    // length.
    if (!state || !state->gart_enabled || state->gart_mobid != m->gart_mobid ||
        state->gart_page_count != m->gart_page_count) {
        refuse("a GART that cannot be enabled");
        return false;
    }
    uint64_t end = 0;
    for (uint32_t i = 0; i < m->gart_run_count; i++) {
        const vmsvga3d_gb_gart_record_s &r = m->gart_runs[i];
        // Runs must be non-empty, rising and free of overlap. After a run with first 4 and count
        // 3, end is 7: a run starting at 6 is refused, one starting at 7 is accepted.
        if (r.count == 0 || r.first < end ||
            !vmsvga3d_gart_map_pages_live(s, r.mobid, r.first, r.mob_page, r.count)) {
            refuse("a GART mapping outside the aperture or its MOB");
            return false;
        }
        // Added in 64 bits, because first plus count can exceed 32 bits and a wrapped end would
        // let a later run overlap an earlier one.
        end = (uint64_t)r.first + r.count;
    }
    vmsvga3d_gart_txn_flush(s);
    return true;
}

bool surfaces_load(vmsvga_state_s *s, const vmsvga3d_gb_migration_s *m)
{
    if (m->surface_count && s->svga3d_capable) {
        refuse("CPU-only surfaces for an adapter with 3D");
        return false;
    }
    uint64_t at = 0;
    for (uint32_t i = 0; i < m->surface_count; i++) {
        const vmsvga3d_gb_surface_record_s &r = m->surfaces[i];
        if (i && r.sid <= m->surfaces[i - 1].sid) {
            refuse("surfaces out of order");
            return false;
        }
        // Relies on mobs_load having run. Only a surface whose MOB holds the current picture needs
        // that MOB to exist; otherwise the shadow holds the picture and the saved id is kept
        // without this test.
        if (r.mob_authoritative && !vmsvga3d_mob_get(s, r.mobid)) {
            refuse("a surface whose picture is in a MOB that does not exist");
            return false;
        }
        VMSVGA3DSurface *surface = vmsvga2d_gb_surface_restore(
            s, r.sid, r.flags, r.format, r.mip_levels, r.multisample_count,
            (SVGA3dMSPattern)r.multisample_pattern, r.multisample_quality,
            (SVGA3dTextureFilter)r.autogen_filter, SVGA3dSize{r.width, r.height, r.depth},
            r.array_size, r.buffer_byte_stride);
        if (!surface) {
            refuse("a surface that cannot be defined");
            return false;
        }
        // Compares the storage that was really created with the saved size, and checks that enough
        // shadow is left, before anything is copied. The sum is 64-bit, so it can't wrap.
        if (surface->storage_bytes != r.shadow_size || at + r.shadow_size > m->shadow_size) {
            refuse("a surface whose shadow disagrees with its layout");
            return false;
        }
        // Takes the images in the same order in which fill_surfaces packed them; a different order
        // would put one image's bytes into another.
        for (uint32_t k = 0; k < surface->mip_count; k++) {
            VMSVGA3DSurfaceImage &image = surface->mips[k];
            memcpy(image.data, m->shadow + at, image.data_size);
            at += image.data_size;
        }
        // The binding and both flags are set directly on the new surface, after its images are
        // filled, so they describe the restored content.
        surface->vmsvga2d_mobid = r.mobid;
        surface->vmsvga2d_mob_authoritative = r.mob_authoritative;
        surface->screen_target_content_valid = r.content_valid;
    }
    if (at != m->shadow_size) {
        refuse("shadow bytes that belong to no surface");
        return false;
    }
    return true;
}

bool screen_target_load(vmsvga_state_s *s, const vmsvga3d_gb_migration_s *m)
{
    uint32_t sid = m->active_screen_target_sid, last = m->last_presented_sid;
    // The invalid id stands for no presented surface and is accepted. Other values must lie within
    // the surface table, though the surface itself need not exist any more.
    if (last != SVGA3D_INVALID_ID && last >= SVGA3D_MAX_SURFACE_IDS) {
        refuse("a presented surface id out of range");
        return false;
    }
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state) {
        return false;
    }
    state->last_presented_sid = last;
    // Without a bound target there is nothing to show again, so the load ends here successfully
    // with only the last presented id restored.
    if (sid == VMSVGA3D_NO_SID) {
        return true;
    }
    // Looks the target up among the restored surfaces, which is why this step comes after
    // surfaces_load.
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, sid);
    if (!surface || !vmsvga3d_screen_target_surface_bindable(surface)) {
        refuse("a screen target bound to a surface it cannot show");
        return false;
    }
    state->active_screen_target_sid = sid;
    // The whole target is shown again from its surface, which brings back
    // direct scan-out where it applies.
    SVGA3dRect full = {0, 0, surface->mips[0].size.width, surface->mips[0].size.height};
    // Pending rectangles are cleared first, so that the single full-size one queued below is the
    // whole dirty list and belongs to this surface.
    vmsvga3d_screen_target_dirty_clear(state);
    state->screen_target_dirty_sid = sid;
    state->screen_target_dirty_rects[0] = full;
    state->screen_target_dirty_count = 1;
    return true;
}

int post_load(void *opaque, int)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    const vmsvga3d_gb_migration_s *m = s->gb_migration;
    // What the device held before the load went with the load's first
    // step; everything here is built from the records alone.
    vmsvga3d_reset(s);
    bool offered = vmsvga_command_buffers_capable(s);
    if (!offered) {
        refuse("an adapter that does not offer guest-backed objects");
    }
    // The chain stops at the first failure, and its order follows the dependencies: tables before
    // the MOBs entered in them, MOBs before the GART pages and surfaces that refer to them,
    // surfaces before the screen target that shows one.
    bool ok = m && offered && vmsvga3d_state_ensure(s) && otables_load(s, m) && mobs_load(s, m) &&
              gart_load(s, m) && surfaces_load(s, m) && screen_target_load(s, m);
    // Released on success and failure alike; by now whatever was accepted has been copied into the
    // device state.
    vmsvga3d_gb_migration_free(s);
    if (!ok) {
        // A failure can come halfway, for example with the MOBs built but a surface refused, so a
        // second reset removes the part that was already restored.
        vmsvga3d_reset(s);
        return kEinval;
    }
    return 0;
}

const VMStateField guest_backed_fields[] = {
    VMSTATE_STRUCT_POINTER(gb_migration, vmsvga_state_s, 0, records_description,
                           vmsvga3d_gb_migration_s),
    VMSTATE_END_OF_LIST(),
};
} // namespace

// Shared by the save and load hooks. Because it clears the pointer, it may be called at any stage,
// also twice in a row or before any records exist.
void vmsvga3d_gb_migration_free(vmsvga_state_s *s)
{
    if (s->gb_migration) {
        records_free(s->gb_migration);
        g_free(s->gb_migration);
        s->gb_migration = nullptr;
    }
}

// The name must begin with the parent's name and a slash, since that is how QEMU matches a
// subsection to its parent. On a save, needed decides first, then pre_save fills the records and
// post_save frees them; on a load, pre_load allocates them and post_load turns them into objects.
const VMStateDescription vmstate_vmvga_guest_backed = {
    .name = "vmvga_internal/guest_backed",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = pre_load,
    .post_load = post_load,
    .pre_save = pre_save,
    .post_save = post_save,
    .needed = needed,
    .fields = guest_backed_fields,
};
