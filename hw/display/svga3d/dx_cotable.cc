// The context object tables (COTables) of DX contexts: DX_SET_COTABLE,
// DX_GROW_COTABLE and DX_READBACK_COTABLE, the host copy of each bound
// table (authoritative between commands; the DX layer changes entries in
// it and the guest sees them after a readback), the entry accessor of the
// DX layer, and the zeroing of a destroyed view's entry.
#include "util/osdep.h"
#include "hw/display/svga3d/dx-seam.h"
#include "util/log.h"

#include <algorithm>
#include <cstring>

// Holds the byte size of one entry for each table type, which the code below uses to turn a guest
// MOB into an array of entries held in host memory. SET fills a new host copy from the MOB and
// GROW fills it from the previous copy; either way the new copy replaces the old one only after it
// has been filled. Entry lookups and view destruction then work on that copy, and a readback
// writes it to the MOB. Each context owns its copies and releases them when it is freed.
const uint32_t vmsvga3d_dx_cotable_entry_sizes[SVGA_COTABLE_MAX] = {
    32, 32, 32, 1024, 128, 16, 32, 64, 2048, 16, 32, 64,
};

void vmsvga3d_dx_cotables_free(VMSVGA3DDXContext *context)
{
    for (VMSVGA3DDXCOTable &table : context->cotables) {
        g_free(table.host);
        // capacity_entries is left as it was; the null host pointer is what makes the entry
        // accessor refuse the table from now on.
        table.host = nullptr;
        table.host_size = 0;
    }
}

void *vmsvga3d_dx_cotable_entry_ptr(vmsvga_state_s *s, uint32_t cid, uint32_t type,
                                    uint32_t index)
{
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || type >= SVGA_COTABLE_MAX) {
        return nullptr;
    }
    const VMSVGA3DDXCOTable &table = context->cotables[type];
    // The product is taken in 64 bits so that a large index cannot wrap past the check. Entry 3 of
    // a 32-byte table occupies bytes 96 to 127 and needs a host_size of at least 128. The pointer
    // returned is good until a SET or GROW replaces the table or the context is freed.
    if (index >= table.capacity_entries || table.entry_size == 0 || !table.host ||
        (uint64_t)index * table.entry_size + table.entry_size > table.host_size) {
        return nullptr;
    }
    return table.host + (size_t)index * table.entry_size;
}

namespace
{
// SET: the valid entries from the start of the MOB, sanitised.
void fill_from_guest(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t type, uint32_t valid_size,
                     VMSVGA3DDXCOTable *t)
{
    // A partial last entry is dropped: 100 valid bytes of 32-byte entries give 3 entries and 96
    // bytes.
    t->valid_entries = std::min(valid_size / t->entry_size, t->capacity_entries);
    t->valid_size = t->valid_entries * t->entry_size;
    if (!t->valid_size) {
        return;
    }
    if (!vmsvga3d_mob_read(s, mob, 0, t->host, t->valid_size)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: COTable %u unreadable from MOB %u\n", type,
                      mob->mobid);
        // A failed read may have filled part of the buffer, so it is cleared; the entries still
        // count as valid but are all zero.
        memset(t->host, 0, t->valid_size);
        return;
    }
    vmsvga3d_d3d10_cotable_sanitize_live(t, type);
}

// GROW: the valid entries of the old host copy (not guest memory); false
// when the old copy cannot supply them.
bool fill_from_old(vmsvga_state_s *s, const VMSVGA3DDXCOTable &old, uint32_t valid_size,
                   VMSVGA3DDXCOTable *t)
{
    VMSVGA3DMob *old_mob = old.mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, old.mobid);
    // With no old MOB there is nothing to carry over, which is not an error; the new zero-filled
    // copy is used as it is.
    if (!old_mob) {
        return true;
    }
    uint32_t bytes = std::min(valid_size, old_mob->gbo.size);
    t->valid_entries = std::min(bytes / t->entry_size, t->capacity_entries);
    // The count is held to the valid size, the old MOB, the new capacity and the old capacity in
    // turn. With 4096 valid bytes, an old MOB of 8192, 32-byte entries and a new capacity of 64,
    // it keeps 64 entries or 2048 bytes.
    uint64_t copy = std::min<uint64_t>((uint64_t)t->valid_entries * t->entry_size,
                                       (uint64_t)old.entry_size * old.capacity_entries);
    if (copy && (!old.host || old.host_size < copy)) {
        return false;
    }
    t->valid_entries = (uint32_t)(copy / t->entry_size);
    t->valid_size = (uint32_t)copy;
    if (copy) {
        memcpy(t->host, old.host, copy);
    }
    return true;
}
} // namespace

void vmsvga3d_dx_cotable_set_or_grow(vmsvga_state_s *s, uint32_t cid, uint32_t mobid,
                                     uint32_t type, uint32_t valid_size, bool grow)
{
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || type >= SVGA_COTABLE_MAX) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: COTable %u of DX context %u refused\n", type, cid);
        return;
    }
    VMSVGA3DDXCOTable &table = context->cotables[type];
    // Saved now because the table is overwritten below, while the cleanup at the end still needs
    // the old range.
    uint32_t old_capacity = table.capacity_entries;
    uint32_t entry_size = vmsvga3d_dx_cotable_entry_sizes[type];
    VMSVGA3DMob *mob = mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, mobid);
    // An invalid id and an id without a MOB both lead to the else branch, which empties the table
    // for SET and GROW alike.
    if (mob) {
        uint32_t mob_size = mob->gbo.size;
        if (mob_size < valid_size) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: COTable %u valid size %u beyond MOB %u of %u bytes\n", type,
                          valid_size, mobid, mob_size);
            return;
        }
        VMSVGA3DDXCOTable fresh;
        fresh.mobid = mobid;
        fresh.entry_size = entry_size;
        fresh.capacity_entries = std::min(mob_size / entry_size, SVGA_COTABLE_MAX_ENTRIES);
        // The copy spans the whole MOB and starts zeroed, so entries past the valid size read as
        // empty. A MOB of 0 bytes gives a null pointer that is not an allocation failure, hence
        // the size test below.
        fresh.host = static_cast<uint8_t *>(g_try_malloc0(mob_size));
        fresh.host_size = fresh.host ? mob_size : 0;
        if (!fresh.host && mob_size) {
            return;
        }
        if (!grow) {
            fill_from_guest(s, mob, type, valid_size, &fresh);
        } else if (!fill_from_old(s, table, valid_size, &fresh)) {
            g_free(fresh.host);
            return;
        }
        // The old buffer is freed only after the fill, since a GROW copies out of it. The
        // assignment then hands the new buffer to the table.
        g_free(table.host);
        table = fresh;
    } else {
        g_free(table.host);
        table = {};
        table.mobid = SVGA3D_INVALID_ID;
        table.entry_size = entry_size;
    }
    context->shadow.cotables[type] = table.mobid;
    // The host objects of entries that are gone: all old ones after a
    // SET, those past the kept entries after a GROW.
    uint32_t first = grow ? std::min(table.valid_entries, old_capacity) : 0;
    if (first < old_capacity || !grow) {
        uint32_t predicate = context->shadow.predication.queryID;
        // A query that still controls host predication is detached before the replay below handles
        // its range. The invalid id lies above any table capacity, so a context without
        // predication does not get here.
        if (type == SVGA_COTABLE_DXQUERY && predicate >= first && predicate < old_capacity &&
            !vmsvga3d_dx_query_detach_predication(s, cid, predicate)) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: DX context %u: host predication by dropped query %u stays on\n",
                          cid, predicate);
        }
        vmsvga3d_d3d10_state_cotable_replay_live(s, cid, type, first, old_capacity, !grow);
    }
    if (!grow && table.valid_entries) {
        // After a SET, the view and state ids already bound in the context may name different
        // entries, so the bindings have to be applied again.
        context->renderer_dirty |= VMSVGA3D_DX_DIRTY_REAPPLY;
    }
}

void vmsvga3d_dx_cotable_readback(vmsvga_state_s *s, uint32_t cid, uint32_t type)
{
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || type >= SVGA_COTABLE_MAX) {
        return;
    }
    const VMSVGA3DDXCOTable &table = context->cotables[type];
    VMSVGA3DMob *mob =
        table.mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, table.mobid);
    // All entries up to the capacity go back, not just the valid ones, because the DX layer may
    // have changed entries beyond those the guest supplied.
    uint64_t bytes = (uint64_t)table.entry_size * table.capacity_entries;
    if (!mob || !table.host || !table.entry_size || table.host_size < bytes) {
        return;
    }
    bytes = std::min<uint64_t>(bytes, mob->gbo.size);
    if (bytes && !vmsvga3d_mob_write(s, mob, 0, table.host, (uint32_t)bytes)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: COTable %u readback into MOB %u failed\n", type,
                      table.mobid);
    }
}

bool vmsvga3d_handle_dx_cotable(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                uint32_t fifo_start)
{
    void *data = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &data, &size)) {
        return true;
    }
    if (cmd == SVGA_3D_CMD_DX_READBACK_COTABLE) {
        SVGA3dCmdDXReadbackCOTable c;
        if (vmsvga3d_payload_as(data, size, &c)) {
            vmsvga3d_dx_cotable_readback(s, c.cid, c.type);
        } else {
            zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX_READBACK_COTABLE of %u bytes\n", size);
        }
    } else {
        // SET and GROW share this payload; any command other than a readback is taken as a SET
        // unless it is the GROW one.
        SVGA3dCmdDXSetCOTable c;
        if (vmsvga3d_payload_as(data, size, &c)) {
            vmsvga3d_dx_cotable_set_or_grow(s, c.cid, c.mobid, c.type, c.validSizeInBytes,
                                            cmd == SVGA_3D_CMD_DX_GROW_COTABLE);
        } else {
            zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: COTable command %u of %u bytes\n", cmd, size);
        }
    }
    vmsvga3d_fifo_release_payload(s, data);
    return true;
}

void vmsvga3d_surface_destroy_view_live(void *opaque, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                        uint32_t view_id)
{
    // The rows are indexed by the view kind, so their order must match the values of
    // VMSVGA3DDxvkViewKind.
    static constexpr struct {
        SVGACOTableType type;
        uint32_t entry_size;
    } tables[] = {
        {SVGA_COTABLE_SRVIEW, 32},
        {SVGA_COTABLE_RTVIEW, 32},
        {SVGA_COTABLE_DSVIEW, 32},
        {SVGA_COTABLE_UAVIEW, 64},
    };
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context || (uint32_t)kind >= G_N_ELEMENTS(tables)) {
        return;
    }
    const VMSVGA3DDXCOTable &table = context->cotables[tables[kind].type];
    // The entry size must equal the one expected for the kind, which also turns away a table that
    // was never set. Only the host copy is zeroed; the guest sees it after a readback.
    if (view_id < table.capacity_entries && table.host &&
        table.entry_size == tables[kind].entry_size &&
        (uint64_t)view_id * table.entry_size + table.entry_size <= table.host_size) {
        memset(table.host + (size_t)view_id * table.entry_size, 0, table.entry_size);
    }
}
