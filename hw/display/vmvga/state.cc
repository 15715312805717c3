// The adapter's saved state: the "vmvga" and "vmvga_internal" descriptions,
// the records through which the 2D objects, the cursors and the host screen
// buffer travel, and the hooks that lend the live buffers while saving and
// rebuild (or refuse) the heap state after a load.
//
// A stream is untrusted: every size that sizes a loader allocation is
// bounded by a check row right before the buffer, so a crafted stream fails
// at that row, naming it, before anything large is asked for.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "ui/console.h"
#include "util/error-report.h"
#include "util/main-loop.h"

#include <algorithm>

namespace
{
// Both values are negative errno numbers, so callers test for ret < 0. vmsvga_post_load also tells
// them apart to report "out of memory" or "inconsistent".
constexpr int kEinval = -22;
constexpr int kEnomem = -12;
// 8192 * 8192 * 4 is 268435456 bytes (256 MiB), well inside the 32-bit data_size field it bounds.
constexpr uint64_t kMaxObjectBytes = 8192ull * 8192 * 4;
constexpr uint32_t kMaxCursorPixels = VMSVGA_CURSOR_MAX_DIMENSION * VMSVGA_CURSOR_MAX_DIMENSION;
// Four bytes per pixel covers a 32 bpp mask of the largest cursor, with no row padding beyond
// that.
constexpr uint32_t kMaxCursorMaskBytes = kMaxCursorPixels * 4;
constexpr uint64_t kMaxScreenBytes = 8192ull * 8192 * 4;
// 512 KiB. vmsvga_pre_load clears this many bytes at legacy_vga_ptr, so that buffer has to be at
// least this long.
constexpr uint32_t kLegacyShadowBytes = 0x80000;

uint32_t shadow_span(vmsvga_state_s *s)
{
    // A 16 MiB VRAM gives 524288 bytes, while a VRAM smaller than the shadow gives its own size.
    return std::min<uint32_t>(s->vga.vram_size, kLegacyShadowBytes);
}

// ---- Check rows: each bounds the size field of the buffer after it ----

bool object_data_size_valid(void *opaque, int)
{
    // By the time this row runs the loader has already stored data_size in the record. Returning
    // false stops the load before the data row allocates. A size equal to the limit passes.
    auto *r = static_cast<vmsvga_object_migration_s *>(opaque);
    if (r->data_size > kMaxObjectBytes) {
        error_report("vmvga: object record data_size %u exceeds %llu", r->data_size,
                     (unsigned long long)kMaxObjectBytes);
        return false;
    }
    return true;
}

bool cursor_pixel_count_valid(void *opaque, int)
{
    auto *r = static_cast<vmsvga_cursor_migration_s *>(opaque);
    if (r->pixel_count > kMaxCursorPixels) {
        error_report("vmvga: cursor record pixel_count %u exceeds %u", r->pixel_count,
                     kMaxCursorPixels);
        return false;
    }
    return true;
}

bool cursor_mask_sizes_valid(void *opaque, int)
{
    auto *r = static_cast<vmsvga_cursor_migration_s *>(opaque);
    // Either mask alone can refuse the record, because each size drives its own allocation in the
    // two rows that follow.
    if (r->and_size > kMaxCursorMaskBytes || r->xor_size > kMaxCursorMaskBytes) {
        error_report("vmvga: cursor record mask sizes %u/%u exceed %u", r->and_size, r->xor_size,
                     kMaxCursorMaskBytes);
        return false;
    }
    return true;
}

bool legacy_vga_size_check(void *opaque, int)
{
    return vmsvga_legacy_vga_size_valid(static_cast<vmsvga_state_s *>(opaque));
}

bool screen_base_size_valid(void *opaque, int)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    if (s->screen_base_migration_size > kMaxScreenBytes) {
        error_report("vmvga: host screen buffer of %u bytes exceeds %llu",
                     s->screen_base_migration_size, (unsigned long long)kMaxScreenBytes);
        return false;
    }
    return true;
}

// The order and width of these rows are the wire format. Reordering, inserting or resizing one
// breaks loading of existing streams unless the version changes with it. The same holds for the
// other tables here.
const VMStateField fifo_upload_fields[] = {
    VMSTATE_BOOL(active, vmsvga_fifo_upload_s),
    VMSTATE_BOOL(discard, vmsvga_fifo_upload_s),
    VMSTATE_UINT32(type, vmsvga_fifo_upload_s),
    VMSTATE_UINT32(id, vmsvga_fifo_upload_s),
    VMSTATE_UINT32(total_words, vmsvga_fifo_upload_s),
    VMSTATE_UINT32(received_words, vmsvga_fifo_upload_s),
    VMSTATE_END_OF_LIST(),
};

// data_size has to come before its check row, and the check row before the buffer. On load the
// buffer row allocates data, which the record then owns. A size of zero allocates nothing and
// leaves data null, which objects_post_load expects of an absent record.
const VMStateField object_fields[] = {
    VMSTATE_BOOL(present, vmsvga_object_migration_s),
    VMSTATE_UINT32(type, vmsvga_object_migration_s),
    VMSTATE_UINT32(width, vmsvga_object_migration_s),
    VMSTATE_UINT32(height, vmsvga_object_migration_s),
    VMSTATE_UINT32(depth, vmsvga_object_migration_s),
    VMSTATE_UINT32(stride, vmsvga_object_migration_s),
    VMSTATE_UINT32(data_size, vmsvga_object_migration_s),
    VMSTATE_VALIDATE("object data size", object_data_size_valid),
    VMSTATE_VBUFFER_ALLOC_UINT32(data, vmsvga_object_migration_s, 0, data_size),
    VMSTATE_END_OF_LIST(),
};

// One record can carry rendered pixels, raw masks or both. raw tells the loader to rebuild from
// the masks. Each variable part follows its own size and check row.
const VMStateField cursor_fields[] = {
    VMSTATE_BOOL(present, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(width, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(height, vmsvga_cursor_migration_s),
    VMSTATE_INT32(hot_x, vmsvga_cursor_migration_s),
    VMSTATE_INT32(hot_y, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(pixel_count, vmsvga_cursor_migration_s),
    VMSTATE_VALIDATE("cursor pixel count", cursor_pixel_count_valid),
    VMSTATE_VARRAY_ALLOC(data, vmsvga_cursor_migration_s, pixel_count, 0, vmstate_info_uint32,
                         uint32_t),
    VMSTATE_BOOL(raw, vmsvga_cursor_migration_s),
    VMSTATE_BOOL(alpha, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(and_mask_bpp, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(xor_mask_bpp, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(and_size, vmsvga_cursor_migration_s),
    VMSTATE_UINT32(xor_size, vmsvga_cursor_migration_s),
    VMSTATE_VALIDATE("cursor mask sizes", cursor_mask_sizes_valid),
    VMSTATE_VBUFFER_ALLOC_UINT32(and_data, vmsvga_cursor_migration_s, 0, and_size),
    VMSTATE_VBUFFER_ALLOC_UINT32(xor_data, vmsvga_cursor_migration_s, 0, xor_size),
    VMSTATE_END_OF_LIST(),
};
} // namespace

const VMStateDescription vmstate_vmsvga_fifo_upload = {
    .name = "vmvga_fifo_upload",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = fifo_upload_fields,
};

// The minimum version equals the current one, so a stream with a lower or higher version is
// refused.
const VMStateDescription vmstate_vmsvga_object_migration = {
    .name = "vmvga_object",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = object_fields,
};

const VMStateDescription vmstate_vmsvga_cursor_migration = {
    .name = "vmvga_cursor",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = cursor_fields,
};

namespace
{
#define VMSVGA_U32(f) VMSTATE_UINT32(f, vmsvga_state_s)
#define VMSVGA_BOOL(f) VMSTATE_BOOL(f, vmsvga_state_s)
#define VMSVGA_I32(f) VMSTATE_INT32(f, vmsvga_state_s)

// The rows from legacy_vga_size down depend on order: each size, then its check, then the bytes.
// The sync row is written by hand because it travels through the plain integer sync_migration,
// while the live sync is accessed with load and store. screen_stride and screen_base_size do not
// travel, so screen_post_load derives them again.
const VMStateField internal_fields[] = {
    VMSTATE_STRUCT(vga, vmsvga_state_s, 0, vmstate_vga_common, VGACommonState),
    VMSTATE_UINT32_ARRAY(svgapalettebase, vmsvga_state_s, 768),
    VMSVGA_U32(enable),
    VMSVGA_BOOL(hidden),
    VMSVGA_U32(config),
    VMSVGA_U32(index),
    VMSVGA_U32(scratch_size),
    VMSTATE_UINT32_ARRAY(scratch, vmsvga_state_s, VMSVGA_SCRATCH_SIZE),
    VMSVGA_U32(new_width),
    VMSVGA_U32(new_height),
    VMSVGA_U32(new_depth),
    VMSVGA_U32(num_gd),
    VMSVGA_U32(disp_prim),
    VMSVGA_U32(disp_x),
    VMSVGA_U32(disp_y),
    VMSVGA_U32(disp_width),
    VMSVGA_U32(disp_height),
    VMSVGA_U32(devcap_val),
    VMSVGA_U32(gmrdesc),
    VMSVGA_U32(gmrid),
    VMSVGA_U32(gmrpage),
    VMSVGA_U32(traces),
    VMSVGA_U32(cmd_low),
    VMSVGA_U32(cmd_high),
    VMSVGA_U32(guest),
    VMSVGA_U32(svgaid),
    VMSVGA_U32(thread),
    VMStateField{.name = "sync",
                 .offset = offsetof(vmsvga_state_s, sync_migration),
                 .size = sizeof(uint32_t),
                 .info = &vmstate_info_uint32,
                 .flags = VMS_SINGLE},
    VMSVGA_U32(fifo_size),
    VMSVGA_U32(fifo_min),
    VMSVGA_U32(fifo_max),
    VMSVGA_U32(fifo_next),
    VMSVGA_U32(fifo_stop),
    VMSVGA_U32(irq_mask),
    VMSVGA_U32(irq_status),
    VMSVGA_U32(display_id),
    VMSVGA_U32(pitchlock),
    VMSVGA_U32(cursor),
    VMSVGA_U32(cursor_x),
    VMSVGA_U32(cursor_y),
    VMSVGA_U32(cursor_on),
    VMSVGA_BOOL(cursor_id_pending),
    VMSVGA_BOOL(mob_cursor_active),
    VMSVGA_U32(active_cursor),
    VMSVGA_U32(active_cursor_x),
    VMSVGA_U32(active_cursor_y),
    VMSVGA_U32(active_cursor_on),
    VMSVGA_U32(fence),
    VMSVGA_U32(fence_goal),
    VMSVGA_U32(fc),
    VMSVGA_U32(ff),
    VMSVGA_BOOL(active_valid),
    VMSVGA_U32(active_width),
    VMSVGA_U32(active_height),
    VMSVGA_U32(active_depth),
    VMSVGA_U32(active_stride),
    VMSVGA_U32(legacy_vga_size),
    VMSTATE_VALIDATE("legacy VGA shadow size", legacy_vga_size_check),
    VMSTATE_VBUFFER_UINT32(legacy_vga_ptr, vmsvga_state_s, 0, legacy_vga_size),
    VMSTATE_STRUCT(fifo_upload, vmsvga_state_s, 0, vmstate_vmsvga_fifo_upload,
                   vmsvga_fifo_upload_s),
    VMSTATE_STRUCT_ARRAY(object_migration, vmsvga_state_s, VMSVGA_MAX_OBJECTS, 0,
                         vmstate_vmsvga_object_migration, vmsvga_object_migration_s),
    VMSTATE_STRUCT_ARRAY(cursor_migration, vmsvga_state_s, VMSVGA_MAX_CURSORS, 0,
                         vmstate_vmsvga_cursor_migration, vmsvga_cursor_migration_s),
    VMSTATE_STRUCT(mob_cursor_migration, vmsvga_state_s, 0, vmstate_vmsvga_cursor_migration,
                   vmsvga_cursor_migration_s),
    VMSVGA_BOOL(screen_defined),
    VMSVGA_U32(screen_flags),
    VMSVGA_U32(screen_width),
    VMSVGA_U32(screen_height),
    VMSVGA_I32(screen_root_x),
    VMSVGA_I32(screen_root_y),
    VMSVGA_BOOL(screen_backing_valid),
    VMSVGA_U32(screen_backing_gmr_id),
    VMSVGA_U32(screen_backing_offset),
    VMSVGA_U32(screen_backing_pitch),
    VMSVGA_U32(screen_clone_count),
    VMSVGA_U32(screen_base_migration_size),
    VMSTATE_VALIDATE("host screen buffer size", screen_base_size_valid),
    VMSTATE_VBUFFER_ALLOC_UINT32(screen_base, vmsvga_state_s, 0, screen_base_migration_size),
    VMSVGA_BOOL(gmrfb_defined),
    VMSVGA_U32(gmrfb_gmr_id),
    VMSVGA_U32(gmrfb_offset),
    VMSVGA_U32(gmrfb_bytes_per_line),
    VMSVGA_U32(gmrfb_format),
    VMSVGA_U32(screen_annotation_type),
    VMSVGA_U32(screen_annotation_color),
    VMSVGA_I32(screen_annotation_src_x),
    VMSVGA_I32(screen_annotation_src_y),
    VMSVGA_U32(screen_annotation_src_id),
    VMSTATE_END_OF_LIST(),
};

#undef VMSVGA_U32
#undef VMSVGA_BOOL
#undef VMSVGA_I32

// The list ends at the null pointer. Subsections follow the main fields in the stream and are read
// before post_load runs.
const VMStateDescription *const internal_subsections[] = {&vmstate_vmvga_guest_backed, nullptr};

const VMStateField vmvga_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, pci_vmsvga_state_s),
    VMSTATE_STRUCT(chip, pci_vmsvga_state_s, 0, vmstate_vmvga_internal, vmsvga_state_s),
    VMSTATE_END_OF_LIST(),
};
} // namespace

// pre_load empties the heap state before the field rows write into the adapter, and post_load
// turns the received records into live objects. pre_save lends live buffers to the records, and
// post_save takes them back.
const VMStateDescription vmstate_vmvga_internal = {
    .name = "vmvga_internal",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = vmsvga_pre_load,
    .post_load = vmsvga_post_load,
    .pre_save = vmsvga_pre_save,
    .post_save = vmsvga_post_save,
    .fields = internal_fields,
    .subsections = internal_subsections,
};

const VMStateDescription vmstate_vmvga = {
    .name = "vmvga",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmvga_fields,
};

// ---- Migration records ----

namespace
{
// For records that own their buffers. Calling it on a borrowed record would free the pixels and
// masks of live cursors. Null pointers are fine for g_free, so an empty record can be passed.
void cursor_record_free(vmsvga_cursor_migration_s *r)
{
    g_free(r->data);
    g_free(r->and_data);
    g_free(r->xor_data);
    *r = {};
}

// Drops the pointers without freeing them, because after records_fill they still belong to the
// live objects and cursors.
void records_forget(vmsvga_state_s *s)
{
    for (auto &r : s->object_migration) {
        r = {};
    }
    for (auto &r : s->cursor_migration) {
        r = {};
    }
    s->mob_cursor_migration = {};
    s->migration_records_borrowed = false;
}

// Mask bytes of a WIDTH x HEIGHT cursor at BPP; false when they pass 2^32.
bool cursor_mask_bytes(uint32_t width, uint32_t height, uint32_t bpp, uint32_t *out)
{
    // The height is widened first so that the product is formed in 64 bits and can be compared
    // with the 32-bit limit before it is narrowed. On false, the output is left untouched.
    uint64_t n = (uint64_t)height * vmsvga_cursor_row_bytes(width, bpp);
    if (n > UINT32_MAX) {
        return false;
    }
    *out = (uint32_t)n;
    return true;
}

bool cursor_geometry_valid(uint32_t w, uint32_t h, int32_t hot_x, int32_t hot_y)
{
    // The hot spot must lie inside the image: a 32 x 32 cursor accepts 0 to 31 on each axis and
    // refuses 32. The sign tests come before the casts to unsigned.
    return w >= 1 && w <= VMSVGA_CURSOR_MAX_DIMENSION && h >= 1 &&
           h <= VMSVGA_CURSOR_MAX_DIMENSION && hot_x >= 0 && hot_y >= 0 && (uint32_t)hot_x < w &&
           (uint32_t)hot_y < h;
}

bool no_backing(vmsvga_state_s *s)
{
    // The rest state of the backing fields. Both the save and the load require it whenever no
    // screen is defined, so stale backing values cannot travel unnoticed.
    return !s->screen_backing_valid && s->screen_backing_gmr_id == VMSVGA_GMR_NONE &&
           s->screen_backing_offset == 0 && s->screen_backing_pitch == 0 &&
           s->screen_clone_count == 0;
}

bool handoff_mirror_mode(vmsvga_state_s *s)
{
    // The modes in which a host buffer may exist without a defined screen. The largest, 2560 x
    // 1600 at 4 bytes per pixel, takes 16384000 bytes.
    return s->active_valid && s->active_width >= 1 && s->active_width <= 2560 &&
           s->active_height >= 1 && s->active_height <= 1600 && s->active_depth == 32;
}

// The upload in progress agrees with the objects.
bool upload_consistent(vmsvga_state_s *s)
{
    // Used on live state before a save and on rebuilt state after a load. In the second case it
    // must run after objects_post_load, since it looks the target up in s->objects.
    const vmsvga_fifo_upload_s *u = &s->fifo_upload;
    // An idle upload must have every other field at zero, so leftovers of a finished upload count
    // as inconsistent.
    if (!u->active) {
        return !u->discard && u->type == 0 && u->id == 0 && u->total_words == 0 &&
               u->received_words == 0;
    }
    // received_words must stay below total_words, because an upload that has received everything
    // is no longer in progress.
    if ((u->type != VMSVGA_OBJECT_BITMAP && u->type != VMSVGA_OBJECT_PIXMAP) ||
        u->total_words == 0 || u->received_words >= u->total_words) {
        return false;
    }
    // A discarded upload has no destination to write to, so its id is not checked and no object is
    // required.
    if (u->discard) {
        return true;
    }
    if (u->id >= VMSVGA_MAX_OBJECTS) {
        return false;
    }
    const vmsvga_object_s *o = s->objects[u->id];
    // The upload must fill the object exactly: a 64-byte object goes with total_words of 16.
    return o && o->type == u->type && o->size / 4 == u->total_words;
}

void legacy_handoff_end(vmsvga_state_s *s)
{
    // None of these fields is in the stream. The load clears them here, and post_load_rebuild arms
    // them again if it finds a mirror.
    s->legacy_handoff_active = s->legacy_handoff_rebind = false;
    s->legacy_handoff_timeout_armed = false;
    s->legacy_handoff_hold_frames = 0;
}

// The host buffers go, and with them the screen's definition; a console
// still showing one of them gets a blank picture of its size first.
void screen_buffers_free(vmsvga_state_s *s)
{
    DisplaySurface *sf = s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
    const void *shown = sf ? surface_data(sf) : nullptr;
    // shown is tested first because a null pointer would otherwise match any of the three bases
    // that is null. The console is moved to a new surface before the reset, since its current one
    // points straight into the buffer about to go.
    if (shown && (shown == s->screen_base || shown == s->screen_retired_base ||
                  shown == s->screen_preseed_base)) {
        zuvo_console_set_surface(s->vga.con,
                                 zuvo_create_displaysurface(surface_width(sf), surface_height(sf)));
    }
    vmsvga_screen_reset(s);
}

// Everything a load may have rebuilt goes.
void heap_state_release(vmsvga_state_s *s)
{
    // Runs when vmsvga_post_load refuses a stream, possibly halfway through the rebuild. Buffers
    // already moved into objects or cursor sources are null in their records, so the final clear
    // frees what the records still own and nothing twice.
    vmsvga_fifo_upload_reset(s);
    vmsvga_cursors_free(s);
    s->mob_cursor_active = false;
    s->cursor_id_pending = false;
    vmsvga_objects_free(s);
    s->object_bytes = 0;
    screen_buffers_free(s);
    s->screen_base_migration_size = 0;
    vmsvga3d_reset(s);
    vmsvga_migration_buffers_clear(s);
}
} // namespace

void vmsvga_migration_buffers_clear(vmsvga_state_s *s)
{
    // Called before a load, at the end of one, on a refusal and before records are filled for a
    // save. The flag decides ownership: borrowed records are forgotten, while loader-allocated
    // ones are freed.
    vmsvga3d_gb_migration_free(s);
    if (s->migration_records_borrowed) {
        records_forget(s);
        return;
    }
    for (auto &r : s->object_migration) {
        g_free(r.data);
        r = {};
    }
    for (auto &r : s->cursor_migration) {
        cursor_record_free(&r);
    }
    cursor_record_free(&s->mob_cursor_migration);
}

// ---- Saving ----

namespace
{
int screen_pre_save(vmsvga_state_s *s)
{
    // Three states can be saved: a defined screen, a legacy hand-off mirror without a defined
    // screen, or no screen storage at all. Anything else is refused. screen_post_load accepts the
    // same three.
    if (s->screen_defined) {
        uint64_t w = s->screen_width, h = s->screen_height;
        uint64_t stride;
        if (s->screen_backing_valid) {
            stride = s->screen_backing_pitch;
        } else {
            // 0x3FFFFFFF is the largest width whose four-byte row still fits 32 bits, at
            // 0xFFFFFFFC bytes.
            if (w > 0x3FFFFFFF) {
                return kEinval;
            }
            stride = w * 4;
        }
        // h is bounded first, so stride * h cannot wrap in 64 bits. The computed stride must also
        // match both stored ones. The loader rebuilds screen_stride by the same rule and compares
        // it with active_stride.
        if (h < 1 || h > 8192 || w < 1 || w > 8192 || stride * h < 1 || stride * h > UINT32_MAX ||
            stride != s->screen_stride || stride != s->active_stride) {
            return kEinval;
        }
        if (s->screen_backing_valid) {
            // With a backing the pixels lie in VRAM, so the last row must end within it. The size
            // is then left at zero, because there is no host buffer to send.
            uint64_t end = (uint64_t)s->screen_backing_offset + h * stride;
            if (stride < w * 4 || s->screen_backing_gmr_id != VMSVGA_GMR_FRAMEBUFFER ||
                end > s->vga.vram_size) {
                return kEinval;
            }
            s->screen_base_migration_size = 0;
        } else {
            if (!s->screen_base || s->screen_base_size != stride * h) {
                return kEinval;
            }
            // An unbacked 1024 x 768 screen has a stride of 4096 and sends 3145728 bytes.
            s->screen_base_migration_size = (uint32_t)(stride * h);
        }
        return 0;
    }
    if (s->screen_base) {
        uint64_t size = (uint64_t)s->active_height * s->screen_stride;
        // Without a defined screen, a host buffer is legitimate only as the hand-off mirror:
        // active, not waiting for a rebind, packed at four bytes per pixel and with no backing.
        if (!s->legacy_handoff_active || s->legacy_handoff_rebind || !handoff_mirror_mode(s) ||
            s->screen_stride != s->active_width * 4 || s->screen_base_size != size ||
            size > UINT32_MAX || !no_backing(s)) {
            return kEinval;
        }
        s->screen_base_migration_size = (uint32_t)size;
        return 0;
    }
    return s->screen_base_size == 0 && s->screen_stride == 0 && no_backing(s) ? 0 : kEinval;
}

// Objects and cursors are whole; the records borrow their buffers.
int records_fill(vmsvga_state_s *s)
{
    // What a failed load left in the records is not this adapter's.
    vmsvga_migration_buffers_clear(s);
    // All checks run before the first record is filled, so a refusal never leaves some records
    // pointing at live buffers. The size limit is there because data_size has 32 bits.
    for (uint32_t i = 0; i < VMSVGA_MAX_OBJECTS; i++) {
        const vmsvga_object_s *o = s->objects[i];
        if (o && (!o->data || o->size > UINT32_MAX)) {
            return kEinval;
        }
    }
    for (uint32_t i = 0; i < VMSVGA_MAX_CURSORS; i++) {
        const ZUVOCursor *c = s->cursor_cache[i];
        if (c && !cursor_geometry_valid(c->width, c->height, c->hot_x, c->hot_y)) {
            return kEinval;
        }
    }
    // If the cursor is active or has a source, it needs both the source and the rendered image.
    // The source travels, and the load renders the image again.
    if ((s->mob_cursor_active || s->mob_cursor_source) &&
        (!s->mob_cursor_source || !s->mob_cursor_cache)) {
        return kEinval;
    }
    for (uint32_t i = 0; i < VMSVGA_MAX_OBJECTS; i++) {
        const vmsvga_object_s *o = s->objects[i];
        if (o) {
            // The initializer is positional and must follow the member order of the record. The
            // data pointer is shared, not copied, so the object must stay alive until the save is
            // over.
            s->object_migration[i] = {true,     o->type,   o->width,          o->height,
                                      o->depth, o->stride, (uint32_t)o->size, o->data};
        }
    }
    // Takes geometry and masks from a source. The mask pointers stay the property of that source.
    auto take_source = [](vmsvga_cursor_migration_s *r, const vmsvga_cursor_source_s *src) {
        r->raw = true;
        r->alpha = src->alpha;
        r->width = src->width;
        r->height = src->height;
        r->hot_x = (int32_t)src->hot_x;
        r->hot_y = (int32_t)src->hot_y;
        r->and_mask_bpp = src->and_mask_bpp;
        r->xor_mask_bpp = src->xor_mask_bpp;
        r->and_size = src->and_size;
        r->xor_size = src->xor_size;
        r->and_data = src->and_data;
        r->xor_data = src->xor_data;
    };
    for (uint32_t i = 0; i < VMSVGA_MAX_CURSORS; i++) {
        ZUVOCursor *c = s->cursor_cache[i];
        const vmsvga_cursor_source_s *src = s->cursor_source[i];
        if (!c && !src) {
            continue;
        }
        vmsvga_cursor_migration_s *r = &s->cursor_migration[i];
        r->present = true;
        if (c) {
            r->width = c->width;
            r->height = c->height;
            r->hot_x = c->hot_x;
            r->hot_y = c->hot_y;
            // A 64 x 64 cursor gives 4096 pixels. This counts pixels, not bytes, because the
            // stream row sends an array of uint32.
            r->pixel_count = (uint32_t)c->width * c->height;
            r->data = c->data;
        }
        // When a slot has both forms, the source's geometry replaces that of the rendered cursor.
        // The load sees raw set, rebuilds from the masks and does not use the pixels sent beside
        // them.
        if (src) {
            take_source(r, src);
        }
    }
    if (s->mob_cursor_source) {
        s->mob_cursor_migration.present = true;
        take_source(&s->mob_cursor_migration, s->mob_cursor_source);
    }
    // Without this flag the next vmsvga_migration_buffers_clear would treat the lent pointers as
    // its own and free live buffers.
    s->migration_records_borrowed = true;
    return 0;
}
} // namespace

namespace
{
int pre_save(vmsvga_state_s *s)
{
    // Step 1.
    s->screen_base_migration_size = 0;
    // Step 2.
    vmsvga3d_command_buffer_drain(s, "pre-save");
    // Pending work is settled before any size or pointer is read, because later steps validate and
    // lend the state as it stands at that moment.
    vmsvga3d_legacy_present_flush_live(s);
    // Step 3.
    if (s->legacy_handoff_active && s->screen_base) {
        vmsvga_check_size(s);
    }
    // Step 4.
    if (s->screen_direct_active) {
        // The quiesce can itself end direct scan-out, so the flag is read again before
        // materializing. If scan-out is still active and cannot be materialized, the save is
        // refused.
        if (!vmsvga3d_screen_target_quiesce_live(s) ||
            (s->screen_direct_active && !vmsvga_screen_direct_materialize(s, "pre-save"))) {
            error_report("vmvga: direct scan-out cannot be saved");
            return kEinval;
        }
    }
    // Step 5.
    if (s->enable || s->legacy_vga_size) {
        s->legacy_vga_size = shadow_span(s);
    }
    // Steps 6-8.
    int ret = screen_pre_save(s);
    // Each refusal from here on resets the screen size before returning, so a failed save leaves
    // no lent size behind.
    if (ret < 0) {
        error_report("vmvga: the screen's storage is inconsistent; not saved");
        s->screen_base_migration_size = 0;
        return ret;
    }
    if (!upload_consistent(s)) {
        error_report("vmvga: the object upload in progress is inconsistent; not saved");
        s->screen_base_migration_size = 0;
        return kEinval;
    }
    // Step 9.
    ret = records_fill(s);
    if (ret < 0) {
        error_report("vmvga: an object or cursor is inconsistent; not saved");
        records_forget(s);
        s->screen_base_migration_size = 0;
        return ret;
    }
    // The snapshot is taken last, once nothing more can refuse the save. vmsvga_post_load stores
    // it back into sync.
    s->sync_migration = s->sync.load();
    return 0;
}
} // namespace

int vmsvga_pre_save(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // The save may run on the migration thread while a screen readback
    // that released the BZL copies into the screen's storage: it waits for
    // the adapter's own lock first.
    vmsvga_io_lock(s);
    // The work sits in a separate function so that its early returns all pass through the unlock
    // below.
    int ret = pre_save(s);
    vmsvga_io_unlock(s);
    return ret;
}

int vmsvga_post_save(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // Undoes what the save lent. screen_base itself stays allocated, and just the size that
    // described it to the stream goes back to zero.
    s->screen_base_migration_size = 0;
    records_forget(s);
    return 0;
}

// ---- Loading ----

int vmsvga_pre_load(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // Step 1.
    vmsvga3d_command_buffer_discard(s, false, "pre-load");
    vmsvga_set_dirty_log(s, true);
    // Step 2.
    if (s->screen_direct_active && !vmsvga_screen_direct_detach(s, "pre-load")) {
        error_report("vmvga: direct scan-out cannot be ended for the load");
        return kEinval;
    }
    s->screen_direct_base = nullptr;
    s->screen_direct_size = 0;
    s->screen_direct_stride = 0;
    s->screen_direct_sid = VMSVGA_GMR_NONE;
    s->screen_direct_active = false;
    // The guest-backed objects are the stream's, or none.
    vmsvga3d_reset(s);
    // Step 3.
    s->vga.vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
    s->legacy_vga_size = 0;
    s->svga_surface_bound = false;
    s->hidden = false;
    // Step 4.
    screen_buffers_free(s);
    legacy_handoff_end(s);
    // The loader stores a new pointer into screen_base, so the old buffer must be gone by now. For
    // a zero size it stores nothing, and screen_post_load then reads the null pointer as "no
    // buffer".
    s->screen_base_migration_size = 0;
    vmsvga_trace_gmr2_clear(s);
    s->trace_frame_id = 0;
    if (vmsvga_trace_enabled()) {
        s->trace_now = {};
        s->trace_last = {};
    }
    // Step 5.
    if (s->legacy_vga_ptr) {
        // The stream may carry fewer bytes than the shadow holds, or none. Clearing the full span
        // keeps old contents out of the remainder.
        memset(s->legacy_vga_ptr, 0, kLegacyShadowBytes);
    }
    vmsvga_fifo_upload_reset(s);
    // Empties the records before the loader allocates into them. A pointer left over would be
    // lost, or would make an absent record look as if it had data.
    vmsvga_migration_buffers_clear(s);
    // Steps 6-7.
    vmsvga_cursors_free(s);
    s->cursor_id_pending = false;
    // Slots must be empty because objects_post_load fills just those present in the stream. The
    // total in object_bytes is counted afresh there.
    vmsvga_objects_free(s);
    s->object_bytes = 0;
    memset(s->scratch, 0, sizeof(s->scratch));
    return 0;
}

namespace
{
int mode_post_load(vmsvga_state_s *s)
{
    // Step 3.
    if (s->active_valid) {
        // Zero means the depth has no pixel size here, so the mode cannot be checked and is
        // refused.
        uint32_t bypp = vmsvga_bytes_per_pixel(s->active_depth);
        if (!bypp) {
            return kEinval;
        }
        uint64_t w = s->active_width, h = s->active_height;
        if (w < 1 || w > 8192 || h < 1 || h > 8192 ||
            (s->active_stride != 0 && s->active_stride < w * bypp)) {
            return kEinval;
        }
        // A stored stride of 0 means packed rows. 1024 x 768 at 4 bytes per pixel then gives 4096
        // per row and needs 3145728 bytes of VRAM. With h at most 8192, the product below cannot
        // wrap.
        uint64_t stride = s->active_stride ? s->active_stride : w * bypp;
        if (h * stride > s->vga.vram_size) {
            return kEinval;
        }
    }
    // Step 4.
    if (!vmsvga_legacy_vga_size_valid(s) || s->active_cursor_on > 3) {
        return kEinval;
    }
    return 0;
}

// Step 5; true in *MIRROR for a legacy hand-off mirror.
int screen_post_load(vmsvga_state_s *s, bool *mirror)
{
    *mirror = false;
    // The byte count the stream announced for screen_base. It has to agree with the geometry in
    // each of the three cases below.
    uint32_t size = s->screen_base_migration_size;
    if (s->screen_defined) {
        uint64_t w = s->screen_width, h = s->screen_height, stride;
        if (s->screen_backing_valid) {
            uint64_t pitch = s->screen_backing_pitch;
            // The height is not yet bounded here, but the sum is still exact: 32-bit height times
            // 32-bit pitch plus a 32-bit offset fits 64 bits. A backed screen must arrive without
            // a host buffer.
            if (s->screen_backing_gmr_id != VMSVGA_GMR_FRAMEBUFFER || w == 0 || w > 0x3FFFFFFF ||
                h == 0 || pitch < w * 4 || h * pitch == 0 ||
                s->screen_backing_offset + h * pitch > s->vga.vram_size || size != 0 ||
                s->screen_base) {
                return kEinval;
            }
            stride = pitch;
            s->screen_base_size = 0;
        } else {
            stride = w * 4;
            if (!s->screen_base || w == 0 || h == 0 || size != h * stride) {
                return kEinval;
            }
            // The length is not a field of its own in the stream, so it is taken from the size
            // just matched against the geometry.
            s->screen_base_size = size;
        }
        uint64_t bytes = h * stride;
        // The bounds shared by both kinds of storage. An active_stride of 0 fails here, although
        // mode_post_load accepts it as packed.
        if (h < 1 || h > 8192 || w > 8192 || stride > UINT32_MAX || bytes < 1 ||
            bytes > UINT32_MAX || stride != s->active_stride) {
            return kEinval;
        }
        s->screen_stride = (uint32_t)stride;
        return 0;
    }
    // No screen and no buffer: the size must be zero and the backing at rest, and the derived
    // fields are cleared to match.
    if (!s->screen_base) {
        if (size != 0 || !no_backing(s)) {
            return kEinval;
        }
        s->screen_base_size = 0;
        s->screen_stride = 0;
        return 0;
    }
    // What is left is a buffer without a defined screen, valid just as a mirror. An active mode of
    // 800 x 600 must come with exactly 1920000 bytes.
    uint64_t expect = (uint64_t)s->active_height * s->active_width * 4;
    if (!handoff_mirror_mode(s) || size != expect || expect > UINT32_MAX || !no_backing(s)) {
        return kEinval;
    }
    s->screen_stride = s->active_width * 4;
    s->screen_base_size = size;
    *mirror = true;
    return 0;
}

// Step 9.
int objects_post_load(vmsvga_state_s *s)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < VMSVGA_MAX_OBJECTS; i++) {
        vmsvga_object_migration_s *r = &s->object_migration[i];
        if (!r->present) {
            // An absent slot has to be completely empty, so data cannot arrive that no object
            // would take over.
            if (r->data_size != 0 || r->data) {
                return kEinval;
            }
            continue;
        }
        // A bitmap is treated as depth 1 whatever the record says; a pixmap keeps the recorded
        // depth.
        uint32_t depth = r->type == VMSVGA_OBJECT_BITMAP ? 1 : r->depth;
        if (r->type != VMSVGA_OBJECT_BITMAP && r->type != VMSVGA_OBJECT_PIXMAP) {
            return kEinval;
        }
        uint32_t stride;
        uint64_t size;
        // Stride and size are computed again from type and geometry, and the record must match
        // them. Later users of the object can then rely on its buffer being as long as its layout
        // says.
        if (!r->data || !vmsvga_object_layout(r->type, r->width, r->height, depth, &stride, &size) ||
            r->stride != stride || r->data_size != size) {
            return kEinval;
        }
        total += size;
        // The budget covers the sum over all objects and is tested before each new one is
        // installed.
        if (total > SVGA_OBJECT_BUDGET) {
            return kEinval;
        }
        // The try variant returns null instead of aborting the process, so lack of memory becomes
        // a refused load.
        auto *o = static_cast<vmsvga_object_s *>(g_try_malloc0(sizeof(vmsvga_object_s)));
        if (!o) {
            return kEnomem;
        }
        *o = {r->type, r->width, r->height, depth, stride, size, r->data};
        // Ownership of the pixels has moved to the object. If the record kept the pointer, the
        // clear at the end of the load would free them under it.
        r->data = nullptr;
        s->objects[i] = o;
    }
    s->object_bytes = total;
    return 0;
}

// The masks of a raw record agree with its geometry (steps 11 and 12).
bool masks_valid(const vmsvga_cursor_migration_s *r)
{
    // For an alpha cursor and_size stays 0, so the record must carry no AND bytes. The XOR part is
    // required in both kinds.
    uint32_t and_size = 0, xor_size = 0;
    if (!r->alpha && !cursor_mask_bytes(r->width, r->height, r->and_mask_bpp, &and_size)) {
        return false;
    }
    if (!cursor_mask_bytes(r->width, r->height, r->xor_mask_bpp, &xor_size)) {
        return false;
    }
    return r->and_size == and_size && r->xor_size == xor_size && xor_size != 0 &&
           (and_size == 0 || r->and_data) && r->xor_data;
}

// A new source from the record, which gives up its masks.
vmsvga_cursor_source_s *source_from(vmsvga_cursor_migration_s *r)
{
    // If this allocation fails, the masks stay with the record and are freed along with it.
    auto *src = static_cast<vmsvga_cursor_source_s *>(g_try_malloc0(sizeof(vmsvga_cursor_source_s)));
    if (!src) {
        return nullptr;
    }
    *src = {r->alpha,        r->width,        r->height,   (uint32_t)r->hot_x,
            (uint32_t)r->hot_y, r->and_mask_bpp, r->xor_mask_bpp, r->and_size,
            r->xor_size,     r->and_data,     r->xor_data};
    // The new source owns the masks now, and clearing both pointers prevents a second free.
    r->and_data = r->xor_data = nullptr;
    return src;
}

// Step 11.
int cursors_post_load(vmsvga_state_s *s)
{
    for (uint32_t i = 0; i < VMSVGA_MAX_CURSORS; i++) {
        vmsvga_cursor_migration_s *r = &s->cursor_migration[i];
        if (!r->present) {
            if (r->pixel_count || r->data || r->and_size || r->xor_size || r->and_data ||
                r->xor_data) {
                return kEinval;
            }
            continue;
        }
        if (!cursor_geometry_valid(r->width, r->height, r->hot_x, r->hot_y)) {
            return kEinval;
        }
        if (!r->raw) {
            // The geometry check above bounds both sides, so this product stays within 32 bits. A
            // 32 x 32 cursor must bring 1024 pixels.
            if (r->pixel_count != r->width * r->height || !r->data) {
                return kEinval;
            }
            ZUVOCursor *c = cursor_alloc((uint16_t)r->width, (uint16_t)r->height);
            if (!c) {
                return kEnomem;
            }
            c->hot_x = r->hot_x;
            c->hot_y = r->hot_y;
            // The pixels are copied, because cursor_alloc supplies its own storage. The record's
            // buffer is freed later by vmsvga_migration_buffers_clear.
            memcpy(c->data, r->data, (size_t)r->pixel_count * 4);
            if (s->cursor_cache[i]) {
                cursor_unref(s->cursor_cache[i]);
            }
            s->cursor_cache[i] = c;
            continue;
        }
        if (!masks_valid(r)) {
            return kEinval;
        }
        vmsvga_cursor_source_s *src = source_from(r);
        if (!src) {
            return kEnomem;
        }
        // The source goes into its slot first because rendering is asked for by index. If
        // rendering fails, the source is already where heap_state_release will find it.
        s->cursor_source[i] = src;
        if (!vmsvga_cursor_render_source(s, i)) {
            return kEnomem;
        }
    }
    return 0;
}

// Step 12.
int mob_cursor_post_load(vmsvga_state_s *s)
{
    vmsvga_cursor_migration_s *r = &s->mob_cursor_migration;
    if (!r->present) {
        // A cursor marked active without a record has nothing to show and is refused, as are stray
        // sizes or buffers.
        if (s->mob_cursor_active || r->pixel_count || r->data || r->and_size || r->xor_size ||
            r->and_data || r->xor_data) {
            return kEinval;
        }
        return 0;
    }
    // This cursor is saved as masks alone, so pixel data in its record is an inconsistency.
    if (!r->raw || r->pixel_count || r->data ||
        !cursor_geometry_valid(r->width, r->height, r->hot_x, r->hot_y)) {
        return kEinval;
    }
    uint32_t depth = s->active_valid ? s->active_depth : 0;
    if (r->alpha) {
        // An alpha image has no AND mask, and its colours are 32 bits per pixel.
        if (r->and_mask_bpp != 0 || r->xor_mask_bpp != 32) {
            return kEinval;
        }
    } else if ((r->and_mask_bpp != 1 && r->and_mask_bpp != depth) ||
               (r->xor_mask_bpp != 1 && r->xor_mask_bpp != depth)) {
        return kEinval;
    }
    if (!masks_valid(r)) {
        return kEinval;
    }
    s->mob_cursor_source = source_from(r);
    if (!s->mob_cursor_source) {
        return kEnomem;
    }
    return vmsvga_cursor_mob_render_source(s) ? 0 : kEnomem;
}

int post_load_rebuild(vmsvga_state_s *s, bool *mirror)
{
    // The mode is checked before the screen, whose checks rely on the active size and stride.
    // Nothing is installed until both pass.
    int ret = mode_post_load(s);
    if (ret == 0) {
        ret = screen_post_load(s, mirror);
    }
    if (ret < 0) {
        return ret;
    }
    // Step 6.
    s->screen_base_migration_size = 0;
    if (s->enable) {
        vmsvga_legacy_vga_enter(s);
    } else {
        s->vga.vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
    }
    // Step 7.
    s->screen_handoff_hold_frames = 0;
    // The hand-off state is not saved, so it is reset and then derived from the mirror found by
    // screen_post_load. The hold count restarts at 8 frames.
    legacy_handoff_end(s);
    if (*mirror) {
        s->legacy_handoff_active = true;
        s->legacy_handoff_timeout_armed = true;
        s->legacy_handoff_hold_frames = 8;
    }
    // Step 8.
    s->cursor_dirty = true;
    s->damage_count = 0;
    // Marks the picture for redrawing just when the adapter is enabled and has a valid mode.
    s->invalidated = s->enable ? s->active_valid : false;
    s->svga_surface_bound = false;
    // Steps 9-12.
    if ((ret = objects_post_load(s)) < 0) {
        return ret;
    }
    if (!upload_consistent(s)) {
        return kEinval;
    }
    if ((ret = cursors_post_load(s)) < 0) {
        return ret;
    }
    return mob_cursor_post_load(s);
}
} // namespace

int vmsvga_post_load(void *opaque, int)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // Step 1.
    zuvo_bh_cancel(s->fifo_bh);
    vmsvga3d_command_buffer_discard(s, false, "post-load");
    // Step 2.
    s->scratch_size = VMSVGA_SCRATCH_SIZE;
    s->fifo_size = SVGA_FIFO_SIZE;
    s->fifo = static_cast<uint32_t *>(memory_region_get_ram_ptr(&s->fifo_ram));
    s->thread = 0;
    // Any nonzero value becomes 1.
    s->traces = s->traces ? 1 : 0;
    if (!s->enable) {
        s->hidden = false;
    }
    // Steps 3-12, step 14 on a refusal.
    bool mirror = false;
    int ret = post_load_rebuild(s, &mirror);
    if (ret < 0) {
        error_report("vmvga: saved state refused (%s)",
                     ret == kEnomem ? "out of memory" : "inconsistent");
        // Loaded scalars stay as they are. The heap state is released, so no partly rebuilt object
        // or cursor remains.
        heap_state_release(s);
        return ret;
    }
    // Step 13.
    cursor_update_from_fifo(s);
    // Safe to place here because the rebuild has already moved out the buffers it keeps. What goes
    // now is the rest, such as pixels that were copied.
    vmsvga_migration_buffers_clear(s);
    vmsvga_palette_rebuild(s);
    // fc and ff travel in the stream, but their loaded values are replaced by these fixed ones.
    s->fc = 0x3D7;
    s->ff = 0;
    vmsvga_publish_fifo_registers(s);
    s->sync.store(s->sync_migration);
    // With the adapter disabled or unconfigured, or nothing left in the FIFO, there is no work to
    // resume, so sync and the busy flag both drop to 0.
    if (!s->enable || !s->config || !vmsvga_fifo_pending(s)) {
        s->sync.store(0);
        vmsvga_fifo_set_busy(s, 0);
    } else if (s->sync.load()) {
        vmsvga_fifo_set_busy(s, 1);
        zuvo_bh_schedule(s->fifo_bh);
    }
    // vmsvga_pre_load switched dirty logging on unconditionally; this settles it for the loaded
    // state. The interrupt line is updated last, after the registers it may depend on are in
    // place.
    vmsvga_update_dirty_log(s);
    vmsvga_update_irq(s);
    return 0;
}
