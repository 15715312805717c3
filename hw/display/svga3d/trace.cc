// The 3D layer's diagnostic traces. Lines go out only during a capture;
// the instruments read emulation state and change nothing but their own
// counters, and every buffer they touch is checked against its size.
#include "util/osdep.h"
#include "hw/display/svga3d/trace.h"

#include <algorithm>
#include <cstring>

namespace
{
// Links each present to the writes that preceded it, measures what a blit changed on the screen,
// and logs colour samples of surfaces and the scan-out. Write and present counters live on the
// surfaces and the shared 3D state, and their time unit is the count of FIFO 3D commands, not wall
// time. A blit is traced through one struct in a fixed order: capture before it, report after it,
// then cleanup. Both colour samplers share one grid walker and differ only in how they fetch a
// pixel; the stage function picks one and logs the result.
uint64_t clock_now(vmsvga_state_s *s)
{
    return s->trace_now.fifo_3d_cmds;
}

// Returns null when the trace is off, when there is no 3D state, when SID is out of range or when
// the slot is empty, so callers need only test the pointer. The range test must come before the
// array is indexed.
VMSVGA3DSurface *traced_surface(vmsvga_state_s *s, uint32_t sid)
{
    if (!vmsvga3d_trace_vgpu9_enabled(s) || !s->svga3d || sid >= SVGA3D_MAX_SURFACE_IDS) {
        return nullptr;
    }
    return s->svga3d->surfaces[sid];
}

uint32_t hash(uint32_t h, const uint8_t *p, size_t n)
{
    return vmsvga_diag_hash_step(h, p, n);
}

} // namespace

// ---- vGPU 9 counters ----

const char *vmsvga3d_trace_vgpu9_write_name(uint32_t kind)
{
    // Indexed by VMSVGA3DTraceVgpu9WriteKind, so the order must follow the enum; a kind past the
    // end reads as "none".
    static const char *const names[] = {"none", "draw", "copy", "dma", "clear", "stretch"};
    return kind < G_N_ELEMENTS(names) ? names[kind] : "none";
}

bool vmsvga3d_trace_vgpu9_enabled(vmsvga_state_s *s)
{
    return s && s->vgpu_generation == VMSVGA_VGPU_9 && vmsvga_trace_enabled();
}

// Each write raises the total and exactly one counter per kind, so the kind counters add up to the
// total as long as both start equal.
void vmsvga3d_trace_vgpu9_surface_write(vmsvga_state_s *s, uint32_t sid, uint32_t kind,
                                        uint32_t cid, bool full_copy)
{
    VMSVGA3DSurface *surface = traced_surface(s, sid);
    if (!surface) {
        return;
    }
    surface->trace_vgpu9_write_count++;
    surface->trace_vgpu9_last_write_kind = kind;
    surface->trace_vgpu9_last_write_3d_cmd = clock_now(s);
    surface->trace_vgpu9_last_write_cid = cid;
    switch (kind) {
    case VMSVGA3D_TRACE_VGPU9_WRITE_COPY:
        surface->trace_vgpu9_copy_count++;
        // Full copies are a subset of the copies: the bool adds 1 or 0 on top of the copy count.
        surface->trace_vgpu9_full_copy_count += full_copy;
        break;
    case VMSVGA3D_TRACE_VGPU9_WRITE_DMA:
        surface->trace_vgpu9_dma_write_count++;
        break;
    case VMSVGA3D_TRACE_VGPU9_WRITE_CLEAR:
        surface->trace_vgpu9_clear_count++;
        break;
    case VMSVGA3D_TRACE_VGPU9_WRITE_STRETCH:
        surface->trace_vgpu9_stretch_count++;
        break;
    // Draws have no case of their own, so a kind that is not listed above is counted as a draw
    // too.
    default:
        surface->trace_vgpu9_draw_count++;
        break;
    }
}

bool vmsvga3d_trace_vgpu9_full_surface(vmsvga_state_s *s, const VMSVGA3DSurface *surface)
{
    // Without a valid active mode the answer is false, even if a screen is defined.
    if (!s || !surface || !surface->mips || !surface->mip_count || !s->active_valid) {
        return false;
    }
    // A defined screen takes precedence over the active mode, and only the size of the first mip
    // is compared with it.
    uint32_t w = s->screen_defined ? s->screen_width : s->active_width;
    uint32_t h = s->screen_defined ? s->screen_height : s->active_height;
    return surface->mips[0].size.width == w && surface->mips[0].size.height == h;
}

void vmsvga3d_trace_vgpu9_present(vmsvga_state_s *s, uint32_t sid, const char *kind)
{
    VMSVGA3DSurface *surface = traced_surface(s, sid);
    if (!surface) {
        return;
    }
    vmsvga3d_state_s *state = s->svga3d;
    uint64_t now = clock_now(s);
    // Writes since this surface was last presented: with 7 writes in total and 5 at the last
    // present, 2 are pending. A result of 0 means the same content is presented again.
    uint64_t pending =
        surface->trace_vgpu9_write_count - surface->trace_vgpu9_last_present_write_count;
    // A surface that was never written has no meaningful last-write time, so its age is reported
    // as 0; the writes field tells this apart from a fresh write.
    uint64_t age =
        surface->trace_vgpu9_write_count ? now - surface->trace_vgpu9_last_write_3d_cmd : 0;
    // The sequence number runs across all surfaces, while the present count belongs to this one.
    state->trace_vgpu9_present_seq++;
    surface->trace_vgpu9_present_count++;
    vmsvga_trace_line(
        "VMVGA-VGPU9-PRESENT-LINK seq=%llu kind=%s sid=%u full=%u active=%u writes=%llu "
        "pending=%llu draws=%llu copies=%llu fullcopies=%llu dma=%llu clears=%llu stretch=%llu "
        "last=%s cid=%u write-age-3d=%llu\n",
        (unsigned long long)state->trace_vgpu9_present_seq, kind, sid,
        vmsvga3d_trace_vgpu9_full_surface(s, surface), surface->legacy_active,
        (unsigned long long)surface->trace_vgpu9_write_count, (unsigned long long)pending,
        (unsigned long long)surface->trace_vgpu9_draw_count,
        (unsigned long long)surface->trace_vgpu9_copy_count,
        (unsigned long long)surface->trace_vgpu9_full_copy_count,
        (unsigned long long)surface->trace_vgpu9_dma_write_count,
        (unsigned long long)surface->trace_vgpu9_clear_count,
        (unsigned long long)surface->trace_vgpu9_stretch_count,
        vmsvga3d_trace_vgpu9_write_name(surface->trace_vgpu9_last_write_kind),
        surface->trace_vgpu9_last_write_cid, (unsigned long long)age);
    // The baseline moves only after the line is printed; moved earlier, the next present would
    // still work but nothing here would show what was pending.
    surface->trace_vgpu9_last_present_write_count = surface->trace_vgpu9_write_count;
    surface->trace_vgpu9_last_present_3d_cmd = now;
    state->trace_vgpu9_last_present_3d_cmd = now;
    state->trace_vgpu9_last_present_sid = sid;
}

// ---- The screen-blit difference ----

void vmsvga3d_screen_blit_trace_capture(vmsvga_state_s *s, const VMSVGA3DSurfaceImage *image,
                                        VMSVGA3DScreenBlitTrace *trace)
{
    // With the capture off, *TRACE is left untouched, yet report reads its enabled flag and
    // cleanup frees its pointer, so the caller must pass a zeroed struct. An earlier snapshot must
    // be cleaned up first, because the reset drops the pointer without freeing it.
    if (!vmsvga_trace_enabled()) {
        return;
    }
    *trace = {};
    trace->enabled = true;
    trace->damage_before = s->damage_count;
    // The source is hashed before the screen is examined, so the report can still print it when no
    // snapshot could be taken.
    if (image && image->data && image->data_size) {
        trace->source_hash = hash(kVmsvgaDiagHashBasis, image->data, image->data_size);
        trace->source_bytes = image->data_size;
        trace->source_hash_valid = true;
    }
    uint8_t *data = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    uint32_t w = s->screen_width, h = s->screen_height;
    // The width limit keeps four bytes per pixel within 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC.
    // Zero sizes are refused here because the range check below uses h - 1.
    if (!w || !h || w > 0x3FFFFFFF || !vmsvga_screen_storage(s, &data, &stride, &size)) {
        return;
    }
    size_t row_bytes = (size_t)w * 4;
    // The last row needs only its pixels, not a whole stride. For 800 x 600 with a stride of 4096,
    // the storage must hold 599 * 4096 + 3200 = 2456704 bytes.
    if (stride < row_bytes || size < (size_t)(h - 1) * stride + row_bytes) {
        return;
    }
    size_t snapshot = (size_t)h * row_bytes;
    // g_try_malloc returns null where g_malloc would abort, so running out of memory costs only
    // the snapshot and not the process.
    trace->before = static_cast<uint8_t *>(g_try_malloc(snapshot));
    if (!trace->before) {
        return;
    }
    trace->row_bytes = row_bytes;
    trace->snapshot_size = snapshot;
    trace->width = w;
    trace->height = h;
    // Rows are packed without the stride's padding, so the snapshot can be compared even if the
    // stride differs at report time.
    for (uint32_t y = 0; y < h; y++) {
        memcpy(trace->before + (size_t)y * row_bytes, data + (size_t)y * stride, row_bytes);
    }
    trace->screen_before_hash = hash(kVmsvgaDiagHashBasis, trace->before, snapshot);
    // Set last: the report relies on it to mean that the snapshot, its size and its hash are all
    // filled in.
    trace->captured = true;
}

void vmsvga3d_screen_blit_trace_report(vmsvga_state_s *s, uint32_t sid,
                                       const VMSVGA3DScreenBlitTrace *t)
{
    if (!t->enabled) {
        return;
    }
    uint32_t damage_after = s->damage_count;
    uint8_t *data = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    // The storage is looked up again, since the pointer and stride from the capture are not kept.
    // A screen resized in between cannot be compared pixel by pixel, so only the source hash and
    // the damage counts are printed.
    if (!t->captured || s->screen_width != t->width || s->screen_height != t->height ||
        !vmsvga_screen_storage(s, &data, &stride, &size) || stride < t->row_bytes) {
        vmsvga_trace_line("VMVGA-SCREEN-BLIT3D-DIFF sid=%u capture=0 source-hash=0x%08x "
                          "source-valid=%u source-bytes=0x%zx damage-before=%u damage-after=%u\n",
                          sid, t->source_hash, t->source_hash_valid, t->source_bytes,
                          t->damage_before, damage_after);
        return;
    }
    // Same range rule as in the capture, applied to the current stride and size; the reason field
    // tells this case from the one above.
    if (size < (size_t)(t->height - 1) * stride + t->row_bytes) {
        vmsvga_trace_line("VMVGA-SCREEN-BLIT3D-DIFF sid=%u capture=0 reason=screen-range "
                          "source-hash=0x%08x source-valid=%u source-bytes=0x%zx "
                          "damage-before=%u damage-after=%u\n",
                          sid, t->source_hash, t->source_hash_valid, t->source_bytes,
                          t->damage_before, damage_after);
        return;
    }
    // Chained row by row over the pixels alone, so it covers the same bytes in the same order as
    // the packed snapshot behind screen_before_hash.
    uint32_t after_hash = kVmsvgaDiagHashBasis;
    uint64_t raw = 0, rgb = 0;
    // The minima start at the largest value so that the first changed pixel sets both ends of the
    // box.
    uint32_t rgb_rows = 0, min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
    for (uint32_t y = 0; y < t->height; y++) {
        const uint8_t *now = data + (size_t)y * stride;
        const uint8_t *was = t->before + (size_t)y * t->row_bytes;
        after_hash = hash(after_hash, now, t->row_bytes);
        bool row_changed = false;
        for (uint32_t x = 0; x < t->width; x++) {
            const uint8_t *a = now + 4 * (size_t)x, *b = was + 4 * (size_t)x;
            // All four bytes count as raw, but only the first three as RGB. A pixel going from 10
            // 20 30 00 to 10 20 30 FF raises raw and leaves rgb and the box alone.
            raw += memcmp(a, b, 4) != 0;
            if (memcmp(a, b, 3) != 0) {
                rgb++;
                row_changed = true;
                min_x = std::min(min_x, x);
                max_x = std::max(max_x, x);
                min_y = std::min(min_y, y);
                max_y = std::max(max_y, y);
            }
        }
        rgb_rows += row_changed;
    }
    bool bbox = rgb != 0;
    uint32_t region_before = 0, region_after = 0;
    if (bbox) {
        region_before = region_after = kVmsvgaDiagHashBasis;
        // The maxima are inclusive, hence the + 1. With min_x 2 and max_x 5, from is 8 and n is 24
        // - 8 = 16 bytes, or four pixels.
        size_t from = 4 * (size_t)min_x, n = 4 * ((size_t)max_x + 1) - from;
        for (uint32_t y = min_y; y <= max_y; y++) {
            region_before = hash(region_before, t->before + (size_t)y * t->row_bytes + from, n);
            region_after = hash(region_after, data + (size_t)y * stride + from, n);
        }
    } else {
        // With no RGB change, the + 1 in the print wraps UINT32_MAX to 0, so the box reads 0,0-0,0
        // beside bbox-valid=0.
        min_x = min_y = 0;
        max_x = max_y = UINT32_MAX;
    }
    vmsvga_trace_line("VMVGA-SCREEN-BLIT3D-DIFF sid=%u capture=1 source-hash=0x%08x "
                      "source-valid=%u source-bytes=0x%zx screen-before=0x%08x "
                      "screen-after=0x%08x raw-pixels=%llu rgb-pixels=%llu rgb-rows=%u "
                      "bbox-valid=%u bbox=%u,%u-%u,%u region-before=0x%08x region-after=0x%08x "
                      "damage-before=%u damage-after=%u\n",
                      sid, t->source_hash, t->source_hash_valid, t->source_bytes,
                      t->screen_before_hash, after_hash, (unsigned long long)raw,
                      (unsigned long long)rgb, rgb_rows, bbox, min_x, min_y, max_x + 1, max_y + 1,
                      region_before, region_after, t->damage_before, damage_after);
}

// Accepts a trace without a snapshot, since g_free ignores null, and may be repeated. The captured
// flag stays set, so the report must not run after this.
void vmsvga3d_screen_blit_trace_cleanup(VMSVGA3DScreenBlitTrace *trace)
{
    g_free(trace->before);
    trace->before = nullptr;
}

// ---- RGB samples ----

void vmsvga3d_screen_rgb_trace_init(VMSVGA3DScreenRGBTrace *trace)
{
    *trace = {};
    // The channel hashes must start at the basis rather than zero; the sums and counts start at
    // zero from the reset.
    trace->red_hash = trace->green_hash = trace->blue_hash = kVmsvgaDiagHashBasis;
}

namespace
{
// One sample: a byte of FNV-1a per channel, the sums and the counts.
inline void add_sample(VMSVGA3DScreenRGBTrace &t, uint8_t red, uint8_t green, uint8_t blue)
{
    constexpr uint32_t kPrime = 16777619u;
    // The unsigned product wraps modulo 2^32, as FNV-1a expects. The hash depends on order, so two
    // traces compare only if sampled in the same order.
    t.red_hash = (t.red_hash ^ red) * kPrime;
    t.green_hash = (t.green_hash ^ green) * kPrime;
    t.blue_hash = (t.blue_hash ^ blue) * kPrime;
    t.red_sum += red;
    t.green_sum += green;
    t.blue_sum += blue;
    t.samples++;
    // Any inequality between channels counts as colour: 10,10,10 does not, 10,10,11 does. Black is
    // the only sample left out of nonzero.
    t.chromatic += red != green || green != blue;
    t.nonzero += (red | green | blue) != 0;
}

// The grid of W x H into *OUT: FETCH(x, y, rgb) reads one sample's bytes
// (false ends the sampling). A row's samples are fetched before they are
// added, so that their loads overlap.
template <typename Fetch>
bool sample_grid(uint32_t w, uint32_t h, VMSVGA3DScreenRGBTrace *out, Fetch fetch)
{
    // Rounding the step up keeps each axis to at most 32 samples: a width of 100 gives step 4 and
    // 25 samples, a width of 33 gives step 2 and 17. The 64-bit sum keeps + 31 from wrapping.
    uint32_t step_x = std::max<uint32_t>(1, (uint32_t)(((uint64_t)w + 31) / 32));
    uint32_t step_y = std::max<uint32_t>(1, (uint32_t)(((uint64_t)h + 31) / 32));
    VMSVGA3DScreenRGBTrace t;
    vmsvga3d_screen_rgb_trace_init(&t);
    bool complete = true;
    // The counters are 64-bit so that adding the step near UINT32_MAX cannot wrap and restart the
    // loop.
    for (uint64_t y = 0; y < h && complete; y += step_y) {
        // Its 32 entries hold a row only because of the step above; a finer grid needs a larger
        // array.
        uint8_t row[32][3];
        uint32_t n = 0;
        for (uint64_t x = 0; x < w; x += step_x) {
            if (!fetch((uint32_t)x, (uint32_t)y, row[n])) {
                complete = false;
                break;
            }
            n++;
        }
        // After a failed fetch, the samples already read from that row are still added, and *OUT
        // receives the partial trace along with a false result.
        for (uint32_t i = 0; i < n; i++) {
            add_sample(t, row[i][0], row[i][1], row[i][2]);
        }
    }
    *out = t;
    return complete;
}
} // namespace

// Adds to a running trace, which must first have gone through init for its hashes to be valid.
void vmsvga3d_screen_rgb_trace_add(VMSVGA3DScreenRGBTrace *t, uint8_t red, uint8_t green,
                                   uint8_t blue)
{
    add_sample(*t, red, green, blue);
}

bool vmsvga3d_screen_rgb_trace_scanout(vmsvga_state_s *s, const SVGA3dCopyRect *rect,
                                       VMSVGA3DScreenRGBTrace *trace)
{
    uint8_t *data = nullptr;
    uint32_t stride = 0;
    size_t size = 0;
    if (!s || !vmsvga_screen_storage(s, &data, &stride, &size) || rect->x >= s->screen_width ||
        rect->y >= s->screen_height) {
        return false;
    }
    // The origin was checked to lie on the screen, so the subtraction cannot underflow and only
    // the part of RECT on the screen is sampled.
    uint32_t w = std::min(rect->w, s->screen_width - rect->x);
    uint32_t h = std::min(rect->h, s->screen_height - rect->y);
    if (!w || !h) {
        return false;
    }
    return sample_grid(w, h, trace, [&](uint32_t x, uint32_t y, uint8_t rgb[3]) {
        // Computed in 64 bits and checked for every sample. With RECT at 0,0 and a stride of 4096,
        // sample 10,2 starts at 2 * 4096 + 40 = 8232.
        uint64_t row = ((uint64_t)y + rect->y) * stride + (uint64_t)rect->x * 4;
        uint64_t at = row + 4 * (uint64_t)x;
        if (row >= size || at + 4 > size) {
            return false;
        }
        // The scan-out stores blue first, so red is the third byte of the pixel.
        rgb[0] = data[at + 2];
        rgb[1] = data[at + 1];
        rgb[2] = data[at];
        return true;
    });
}

bool vmsvga3d_screen_rgb_trace_surface(const VMSVGA3DSurface *, const VMSVGA3DSurfaceImage *image,
                                       const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                       VMSVGA3DScreenRGBTrace *trace)
{
    // A block size of zero is refused because every offset below is a multiple of it.
    if (!desc || !image || !image->data || !desc->bytes_per_block) {
        return false;
    }
    uint32_t b = desc->bytes_per_block;
    SVGA3dCopyRect c;
    vmsvga3d_clip_present_rect(rect, image->size, image->size.width, image->size.height, &c);
    if (!c.w || !c.h) {
        return false;
    }
    bool done = sample_grid(c.w, c.h, trace, [&](uint32_t x, uint32_t y, uint8_t rgb[3]) {
        // The clipped source origin is used here, not the destination one, since the samples come
        // from the surface image.
        uint64_t row = ((uint64_t)c.srcy + y) * image->pitch + (uint64_t)c.srcx * b;
        uint64_t at = row + (uint64_t)x * b;
        if (row >= image->data_size || at + b > image->data_size) {
            return false;
        }
        // The pixel is loaded as one integer, and each channel is then cut out by the depth and
        // bit offset of the format's descriptor.
        uint64_t v = vmsvga3d_present_load_pixel(image->data + at, b);
        rgb[0] = (uint8_t)vmsvga3d_present_channel(v, desc->bitDepth.red, desc->bitOffset.red);
        rgb[1] = (uint8_t)vmsvga3d_present_channel(v, desc->bitDepth.green, desc->bitOffset.green);
        rgb[2] = (uint8_t)vmsvga3d_present_channel(v, desc->bitDepth.blue, desc->bitOffset.blue);
        return true;
    });
    // A grid cut short by the range check counts as failure, although *TRACE already holds its
    // samples.
    return done && trace->samples;
}

void vmsvga3d_screen_rgb_trace_log(const char *stage, uint32_t sid, uint32_t format,
                                   const SVGA3dCopyRect *rect, bool readback, bool copy_to_screen,
                                   const VMSVGA3DScreenRGBTrace *t)
{
    // Guards the divisions by the sample count in the averages below.
    if (!t->samples) {
        return;
    }
    vmsvga_trace_line("VMVGA-SCREEN-RGB stage=%s sid=%u format=%u rect=%u,%u/%ux%u readback=%u "
                      "copy=%u samples=%u chromatic=%u nonzero=%u hash-r=0x%08x hash-g=0x%08x "
                      "hash-b=0x%08x avg-r=%llu avg-g=%llu avg-b=%llu\n",
                      stage, sid, format, rect->x, rect->y, rect->w, rect->h, readback,
                      copy_to_screen, t->samples, t->chromatic, t->nonzero, t->red_hash,
                      t->green_hash, t->blue_hash, (unsigned long long)(t->red_sum / t->samples),
                      (unsigned long long)(t->green_sum / t->samples),
                      (unsigned long long)(t->blue_sum / t->samples));
}

void vmsvga3d_screen_rgb_trace_stage(vmsvga_state_s *s, const char *stage, bool shadow,
                                     const VMSVGA3DSurface *surface,
                                     const VMSVGA3DSurfaceImage *image,
                                     const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                     bool readback, bool copy_to_screen)
{
    // The capture test comes first, so SURFACE is not read while the trace is off.
    if (!vmsvga_trace_enabled() || surface->format != SVGA3D_B8G8R8A8_UNORM) {
        return;
    }
    // Left uninitialised, because a sampler can fail before writing it; it is read only when
    // sampling succeeded.
    VMSVGA3DScreenRGBTrace trace;
    bool sampled = shadow ? vmsvga3d_screen_rgb_trace_surface(surface, image, desc, rect, &trace)
                          : vmsvga3d_screen_rgb_trace_scanout(s, rect, &trace);
    if (sampled) {
        vmsvga3d_screen_rgb_trace_log(stage, surface->sid, surface->format, rect, readback,
                                      copy_to_screen, &trace);
    }
}
