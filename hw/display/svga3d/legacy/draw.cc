// Legacy draws: DRAW_PRIMITIVES, and DRAW and DRAW_INDEXED, which build the
// same arguments from the context's vertex layout. A draw is checked
// against the recorded state and the surfaces, then handed to the
// renderer's legacy draw, which replays what the dirty bits name; there is
// no CPU rasteriser, so without a renderer a valid draw is dropped. The
// screen-target hooks around the renderer call keep the write tracking and
// the presentation in step with what the draw touched.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/trace.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// Index into a context's render_state table. The draw note reads it to decide whether the scissor
// rectangle narrows the written area.
constexpr uint32_t kScissorTestEnable = 55;
// Indexes into one stage's row of texture_state. Slot 1 of the same row is read below as the id of
// the bound surface.
constexpr uint32_t kTextureTransformFlags = 15, kTexCoordGen = 16;
// Flag bits in the top of a divisor word. A word may carry either one but not both; the draw check
// refuses the pair.
constexpr uint32_t kIndexedData = 1u << 30, kInstanceData = 1u << 31;

// The range test has to come first, since it keeps an arbitrary id from a command from indexing
// past the surfaces table.
bool surface_exists(vmsvga3d_state_s *state, uint32_t sid)
{
    return sid < SVGA3D_MAX_SURFACE_IDS && state->surfaces[sid];
}

// The render targets of CID that are SID's image 0 (colour 0 to 3).
bool targets_sid(VMSVGA3DContext *c, uint32_t sid)
{
    // Slots 2 to 5 are the colour targets; the depth and stencil slots below them are not looked
    // at.
    for (uint32_t t = 2; t <= 5; t++) {
        const SVGA3dSurfaceImageId &rt = c->render_targets[t];
        if (rt.sid == sid && rt.face == 0 && rt.mipmap == 0) {
            return true;
        }
    }
    return false;
}

// ---- The detailed draw diagnostics (debug_log with debug_detail) ----

constexpr uint32_t kTransformWorld = 1, kTransformView = 2, kTransformTexture0 = 3;
constexpr uint32_t kCubeMapFlag = 1;
// Bytes hashed per cube line, 2 MiB shared by the six faces, so that tracing a large cube map does
// not stall each draw for long.
constexpr size_t kCubeHashBudget = 2 << 20;

// FNV-1a: each byte is xored in before the multiply, so byte order matters. With n at 0 the result
// is the starting constant. It serves to tell image contents apart in the log.
uint64_t fnv1a64(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

// Appends one " key=a,b,c" group of N floats. V must hold at least N values; a single scalar is
// passed by address with N at 1.
void append_floats(GString *line, const char *key, const float *v, int n)
{
    g_string_append_printf(line, " %s=", key);
    for (int i = 0; i < n; i++) {
        g_string_append_printf(line, "%s%.7g", i ? "," : "", v[i]);
    }
}

// Ends the line, writes it with one fputs and frees it. The caller gives up LINE here and must not
// touch it afterwards.
void emit(GString *line)
{
    g_string_append_c(line, '\n');
    fputs(line->str, stderr);
    g_string_free(line, true);
}

// Starts a line with the tag and the frame, sequence and context ids, so the lines of one draw can
// be matched up. The caller owns the result until it passes it to emit.
GString *line_start(vmsvga_state_s *s, const char *tag, uint32_t cid)
{
    GString *line = g_string_new(tag);
    g_string_append_printf(line, " frame=%llu seq=%llu cid=%u",
                           (unsigned long long)s->trace_frame_id,
                           (unsigned long long)s->trace_activity_seq, cid);
    return line;
}

// True when the recorded state asks for generated or transformed coordinates. A slot that was
// never set does not count, whatever its value holds. For the flags just the bits in 0xC matter:
// 0x4 counts, 0x2 does not.
bool stage_generates(const VMSVGA3DContext *c, uint32_t stage)
{
    const VMSVGA3DStateValue &flags = c->texture_state[stage][kTextureTransformFlags];
    const VMSVGA3DStateValue &gen = c->texture_state[stage][kTexCoordGen];
    return (flags.valid && flags.value & 0xC) || (gen.valid && gen.value);
}

// Averages the first three bytes of each pixel and returns a status word. RGB is written only when
// that word is "ok", so callers must compare it before printing. The results are in memory order,
// which the host line labels B,G,R.
const char *cube_avg(const VMSVGA3DSurface *surface, const VMSVGA3DSurfaceImage &img,
                     uint32_t rgb[3])
{
    if (surface->format != SVGA3D_X8R8G8B8 && surface->format != SVGA3D_A8R8G8B8) {
        return "unsupported-format";
    }
    uint32_t w = img.size.width, h = img.size.height;
    // The zero tests also protect the division by w * h below. The products are widened to 64
    // bits, as a width of 0x40000000 times 4 would wrap to 0 in 32 bits and pass the pitch test.
    if (!img.data || !w || !h || img.pitch < 4ull * w || img.data_size < (uint64_t)h * img.pitch) {
        return "invalid-layout";
    }
    // 64-bit sums, because a 32-bit sum of 255s would wrap for an image slightly larger than
    // 4096x4096.
    uint64_t sum[3] = {};
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t *row = img.data + (size_t)y * img.pitch;
        for (uint32_t x = 0; x < w; x++) {
            // Byte 3, alpha or padding, is left out, which lets both accepted formats share the
            // loop.
            for (int k = 0; k < 3; k++) {
                sum[k] += row[4 * x + k];
            }
        }
    }
    for (int k = 0; k < 3; k++) {
        rgb[k] = (uint32_t)(sum[k] / ((uint64_t)w * h));
    }
    return "ok";
}

// Logs the top level of each face as held in CPU memory. Images are stored face by face, so face k
// starts at k * levels: with 10 levels, face 2 is image 20. The level count of face 0 is used for
// all six.
void trace_cube_shadow(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t stage,
                       const VMSVGA3DSurface *surface, uint32_t sid)
{
    static const char *const names[6] = {"+X", "-X", "+Y", "-Y", "+Z", "-Z"};
    uint32_t levels = surface->face[0].numMipLevels;
    GString *line = line_start(s, "VMVGA-CUBEMAP-SHADOW", c->cid);
    g_string_append_printf(line, " stage=%u sid=%u levels=%u faces=6 source=cpu-shadow format=%u",
                           stage, sid, levels, surface->format);
    size_t budget = kCubeHashBudget;
    for (uint32_t k = 0; k < 6; k++) {
        uint64_t index = (uint64_t)k * levels;
        // Without the levels test a count of 0 would make every index 0 and report the first image
        // six times. A face without an image or CPU data is printed as missing.
        const VMSVGA3DSurfaceImage *img =
            surface->mips && levels && index < surface->mip_count ? &surface->mips[index] : nullptr;
        if (!img || !img->data) {
            g_string_append_printf(line, " f%u=missing", k);
            continue;
        }
        g_string_append_printf(line, " f%u(%s)=%ux%u/p%u/b%u", k, names[k], img->size.width,
                               img->size.height, img->pitch, img->data_size);
        // A face that does not fit the remaining budget is skipped without using any of it, so a
        // later, smaller face may still be hashed. With faces of 1 MiB, two are hashed and the
        // other four print budget.
        if (img->data_size > budget) {
            g_string_append(line, "/hash=budget/avg=budget");
            continue;
        }
        budget -= img->data_size;
        uint64_t hash = fnv1a64(img->data, img->data_size);
        uint32_t rgb[3];
        const char *status = cube_avg(surface, *img, rgb);
        // The hash is printed in either case, so faces in a format that cannot be averaged can
        // still be compared.
        if (strcmp(status, "ok") == 0) {
            g_string_append_printf(line, "/avg_rgb=%u,%u,%u", rgb[0], rgb[1], rgb[2]);
        } else {
            g_string_append_printf(line, "/avg=%s", status);
        }
        g_string_append_printf(line, "/hash=%016llx", (unsigned long long)hash);
    }
    emit(line);
}

// The host lines of a run of the activity sequence: at most two.
uint64_t cube_host_seq = 0;
// Both counters are file-wide, not per device or per context, and are kept between draws.
uint32_t cube_host_lines = 0;

void trace_cube_host(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t stage,
                     const VMSVGA3DSurface *surface, uint32_t sid)
{
    // A sequence number lower than the last one seen means the sequence started over, which grants
    // two more lines. This runs ahead of the early return, so the last number stays current even
    // when nothing is logged.
    if (s->trace_activity_seq < cube_host_seq) {
        cube_host_lines = 0;
    }
    cube_host_seq = s->trace_activity_seq;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // These tests come before the count goes up, so a surface with no renderer copy or an
    // unsupported format does not use up one of the two lines.
    if (cube_host_lines >= 2 || !host || !vmsvga3d_dxvk_ready(s->dxvk) ||
        (surface->format != SVGA3D_X8R8G8B8 && surface->format != SVGA3D_A8R8G8B8)) {
        return;
    }
    cube_host_lines++;
    uint32_t levels = surface->face[0].numMipLevels;
    GString *line = line_start(s, "VMVGA-CUBEMAP-HOST", c->cid);
    g_string_append_printf(line, " stage=%u sid=%u levels=%u source=dxvk-readback bytes012=B,G,R",
                           stage, sid, levels);
    for (uint32_t k = 0; k < 6; k++) {
        uint64_t index = (uint64_t)k * levels;
        const VMSVGA3DSurfaceImage *img =
            surface->mips && levels && index < surface->mip_count ? &surface->mips[index] : nullptr;
        // Readback is limited to 1 MiB per face. The CPU image is needed here for its size and
        // pitch, not for its pixels, so its data pointer is not tested.
        if (!img || !img->data_size || img->data_size > (1u << 20)) {
            g_string_append_printf(line, " f%u=skipped", k);
            continue;
        }
        // The copy keeps the size and pitch but gets a buffer of its own, so the readback lands in
        // scratch memory and the CPU shadow is not overwritten by a diagnostic.
        VMSVGA3DSurfaceImage copy = *img;
        // g_try_malloc returns null on failure where g_malloc would abort the process; a trace
        // line is not worth that.
        copy.data = static_cast<uint8_t *>(g_try_malloc(img->data_size));
        if (!copy.data) {
            g_string_append_printf(line, " f%u=alloc-failed", k);
            continue;
        }
        uint32_t rgb[3];
        if (!vmsvga3d_dxvk_readback_image(s->dxvk, host, surface->format, (uint32_t)index, &copy)) {
            g_string_append_printf(line, " f%u=readback-failed", k);
        } else if (const char *status = cube_avg(surface, copy, rgb); strcmp(status, "ok")) {
            g_string_append_printf(line, " f%u=%s", k, status);
        } else {
            g_string_append_printf(line, " f%u=avg=%u,%u,%u", k, rgb[0], rgb[1], rgb[2]);
        }
        g_free(copy.data);
    }
    emit(line);
}

// Logs the fixed-function inputs of coordinate generation: matrices, materials, enabled lights,
// then each generating stage with its cube map, if it has one. The first three groups belong to
// the whole context, so the caller runs this once per draw, not once per stage.
void trace_texgen(vmsvga_state_s *s, const VMSVGA3DContext *c)
{
    static const struct {
        uint32_t type;
        const char *name;
    } matrices[] = {
        {kTransformWorld, "WORLD"}, {kTransformView, "VIEW"}, {kTransformTexture0, "TEXTURE0"}};
    for (const auto &m : matrices) {
        GString *line = line_start(s, "VMVGA-D3D9-TEXGEN-MATRIX", c->cid);
        const VMSVGA3DTransformState &t = c->transform[m.type];
        g_string_append_printf(line, " name=%s valid=%u", m.name, t.valid);
        // A matrix that was never set still gets its line, with valid=0 and no values, so its
        // absence shows in the log.
        if (t.valid) {
            g_string_append(line, " m=");
            for (int i = 0; i < 16; i++) {
                g_string_append_printf(line, "%s%.9g", i ? "," : "", t.matrix[i]);
            }
        }
        emit(line);
    }
    for (uint32_t f = 0; f < VMSVGA3D_MATERIALS; f++) {
        const VMSVGA3DMaterialState &m = c->material[f];
        if (!m.valid) {
            continue;
        }
        GString *line = line_start(s, "VMVGA-D3D9-TEXGEN-MATERIAL", c->cid);
        g_string_append_printf(line, " face=%u valid=1", f);
        append_floats(line, "diffuse", m.material.diffuse, 4);
        append_floats(line, "ambient", m.material.ambient, 4);
        append_floats(line, "specular", m.material.specular, 4);
        append_floats(line, "emissive", m.material.emissive, 4);
        append_floats(line, "power", &m.material.shininess, 1);
        emit(line);
    }
    for (uint32_t i = 0; i < VMSVGA3D_LIGHTS; i++) {
        const VMSVGA3DLightState &l = c->light[i];
        // Lights that are off or were never switched are skipped. The enable and the light data
        // have separate valid marks, so data_valid=0 in the line means the values printed were not
        // set.
        if (!l.enabled_valid || !l.enabled) {
            continue;
        }
        GString *line = line_start(s, "VMVGA-D3D9-TEXGEN-LIGHT", c->cid);
        g_string_append_printf(line, " index=%u enabled=1 data_valid=%u type=%u", i, l.data_valid,
                               l.data.type);
        append_floats(line, "pos", l.data.position, 3);
        append_floats(line, "dir", l.data.direction, 3);
        append_floats(line, "diffuse", l.data.diffuse, 4);
        append_floats(line, "ambient", l.data.ambient, 4);
        append_floats(line, "specular", l.data.specular, 4);
        emit(line);
    }
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        if (!stage_generates(c, stage)) {
            continue;
        }
        const VMSVGA3DStateValue &bind = c->texture_state[stage][1];
        const VMSVGA3DStateValue &flags = c->texture_state[stage][kTextureTransformFlags];
        const VMSVGA3DStateValue &gen = c->texture_state[stage][kTexCoordGen];
        // An unset binding becomes the invalid id, which then fails the range test below and gives
        // no surface.
        uint32_t sid = bind.valid ? bind.value : SVGA3D_INVALID_ID;
        GString *line = line_start(s, "VMVGA-D3D9-TEXGEN-STATE", c->cid);
        // The "invalid/" prefix marks a raw value whose slot was never set, so a stray number is
        // not read as real state.
        g_string_append_printf(line, " stage=%u sid=%u transformflags=%s%08x texcoordgen=%s%08x",
                               stage, sid, flags.valid ? "" : "invalid/", flags.value,
                               gen.valid ? "" : "invalid/", gen.value);
        emit(line);
        VMSVGA3DSurface *surface =
            sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
        if (surface && surface->surface_flags & kCubeMapFlag) {
            trace_cube_shadow(s, c, stage, surface, sid);
            trace_cube_host(s, c, stage, surface, sid);
        }
    }
}

// Writes the recorded state of the context as one long line. Slots that were never set are left
// out, which keeps the line to what the context really holds.
void trace_snapshot(vmsvga_state_s *s, const VMSVGA3DContext *c)
{
    vmsvga3d_state_s *state = s->svga3d;
    GString *line = line_start(s, "VMVGA-D3D9-STATE-SNAPSHOT", c->cid);
    g_string_append_printf(line,
                           " viewport_valid=%u viewport=%u,%u/%ux%u scissor_valid=%u "
                           "scissor=%u,%u/%ux%u targets=",
                           c->viewport_valid, c->viewport.x, c->viewport.y, c->viewport.w,
                           c->viewport.h, c->scissor_valid, c->scissor.x, c->scissor.y,
                           c->scissor.w, c->scissor.h);
    // The separator is empty before the first entry of a list and a comma after it. Each list
    // below resets it, so skipped slots leave no stray commas.
    const char *sep = "";
    for (uint32_t t = 0; t < VMSVGA3D_RENDER_TARGETS; t++) {
        const SVGA3dSurfaceImageId &rt = c->render_targets[t];
        if (rt.sid == SVGA3D_INVALID_ID) {
            continue;
        }
        VMSVGA3DSurface *surface =
            rt.sid < SVGA3D_MAX_SURFACE_IDS ? state->surfaces[rt.sid] : nullptr;
        g_string_append_printf(line, "%s%u:%u/%u/%u@", sep, t, rt.sid, rt.face, rt.mipmap);
        // The size comes from image 0 of the surface, also when the target names another face or
        // mipmap; those two numbers are printed before the @.
        if (surface && surface->mips && surface->mip_count) {
            g_string_append_printf(line, "%ux%u/f%u", surface->mips[0].size.width,
                                   surface->mips[0].size.height, surface->format);
        } else {
            g_string_append(line, "missing");
        }
        sep = ",";
    }
    g_string_append(line, " shaders=");
    sep = "";
    for (uint32_t t = 0; t < 2; t++) {
        if (c->bound_shader[t] != SVGA3D_INVALID_ID) {
            g_string_append_printf(line, "%s%u:%u", sep, t, c->bound_shader[t]);
            sep = ",";
        }
    }
    g_string_append(line, " textures=");
    sep = "";
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        const VMSVGA3DStateValue &bind = c->texture_state[stage][1];
        if (!bind.valid) {
            continue;
        }
        VMSVGA3DSurface *surface =
            bind.value < SVGA3D_MAX_SURFACE_IDS ? state->surfaces[bind.value] : nullptr;
        // Three cases are kept apart: a binding never set is skipped above, one set to the invalid
        // id prints unbound, and an id with no surface or images prints missing.
        if (bind.value == SVGA3D_INVALID_ID) {
            g_string_append_printf(line, "%s%u:unbound", sep, stage);
        } else if (surface && surface->mips && surface->mip_count) {
            g_string_append_printf(line, "%s%u:%u@%ux%u/f%u/m%u", sep, stage, bind.value,
                                   surface->mips[0].size.width, surface->mips[0].size.height,
                                   surface->format, surface->mip_count);
        } else {
            g_string_append_printf(line, "%s%u:%u@missing", sep, stage, bind.value);
        }
        sep = ",";
    }
    g_string_append(line, " texture_states=");
    sep = "";
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        for (uint32_t n = 0; n < VMSVGA3D_TEXTURE_STATES; n++) {
            const VMSVGA3DStateValue &v = c->texture_state[stage][n];
            // Slot 1 is the binding, already listed under textures.
            if (n != 1 && v.valid) {
                g_string_append_printf(line, "%s%u/%u=%08x", sep, stage, n, v.value);
                sep = ",";
            }
        }
    }
    g_string_append(line, " render_states=");
    sep = "";
    for (uint32_t n = 0; n < VMSVGA3D_RENDER_STATES; n++) {
        if (c->render_state[n].valid) {
            g_string_append_printf(line, "%s%u=%08x", sep, n, c->render_state[n].value);
            sep = ",";
        }
    }
    emit(line);
}

void trace_detail(vmsvga_state_s *s, const VMSVGA3DContext *c)
{
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        if (stage_generates(c, stage)) {
            trace_texgen(s, c);
            // One generating stage is enough, since trace_texgen walks all stages itself; going on
            // would repeat its lines.
            break;
        }
    }
    trace_snapshot(s, c);
}

// Times STAT around FN when COUNTED.
template <typename F> auto timed(bool counted, ZuvoPerfStat stat, F fn)
{
    // FN must return a value, because the result is held while the timer is closed. Callers with
    // nothing to return give back 0.
    uint64_t start = counted ? zuvo_perf_stats_begin(stat) : 0;
    auto r = fn();
    if (counted) {
        zuvo_perf_stats_end(stat, start);
    }
    return r;
}

// The common path of all three draw commands. The order matters: check, prepare the screen target,
// render, then report what was written. A refused draw leaves before any tracking changes.
void draw(vmsvga_state_s *s, uint32_t cid, uint32_t decl_count, const SVGA3dVertexDecl *decls,
          uint32_t range_count, const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
          const uint32_t *divisors, bool counted)
{
    if (!timed(counted, ZUVO_PERF_VMVGA_D3D9_DRAW_VALIDATE, [&] {
            return vmsvga3d_state_draw_primitives(s, cid, decl_count, decls, range_count, ranges,
                                                  divisor_count, divisors);
        })) {
        return;
    }
    // Has to run before the renderer call, as it settles the write tracking for a screen target
    // that this draw is about to change.
    timed(counted, ZUVO_PERF_VMVGA_D3D9_DRAW_PREPARE, [&] {
        vmsvga3d_screen_target_prepare_d3d9_draw_live(s, cid);
        return 0;
    });
    // Written areas are reported only for a completed draw; any other result leaves the surfaces
    // marked as they were.
    if (vmsvga3d_d3d9_runtime_draw_primitives(s, cid, decl_count, decls, range_count, ranges,
                                              divisor_count,
                                              divisors) == VMSVGA3D_D3D9_ACCEL_COMPLETE) {
        timed(counted, ZUVO_PERF_VMVGA_D3D9_DRAW_NOTE, [&] {
            vmsvga3d_screen_target_note_d3d9_draw_live(s, cid);
            return 0;
        });
        // Relaxed order is enough, since the flag just switches tracing on and no other data is
        // published through it.
        if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
            timed(counted, ZUVO_PERF_VMVGA_D3D9_DRAW_TRACE, [&] {
                vmsvga3d_trace_vgpu9_render_target_write(s, cid, VMSVGA3D_TRACE_VGPU9_WRITE_DRAW);
                return 0;
            });
        }
    }
}
} // namespace

// OUT must have room for VMSVGA3D_VERTEX_ARRAYS entries. At most that many are written, but the
// count returned is the unclamped one: an oversized layout thus fails the count test in
// vmsvga3d_state_draw_primitives instead of being drawn cut short.
uint32_t vmsvga3d_build_vertex_decls(const VMSVGA3DContext *c, SVGA3dVertexDecl *out)
{
    uint32_t n = std::min(c->num_vertex_decls, VMSVGA3D_VERTEX_ARRAYS);
    uint32_t streams = std::min(c->num_vertex_streams, VMSVGA3D_VERTEX_ARRAYS);
    for (uint32_t i = 0; i < n; i++) {
        const SVGA3dVertexElement &e = c->vertex_decls[i];
        SVGA3dVertexDecl &d = out[i];
        d = {};
        d.type = e.type;
        d.method = e.method;
        d.usage = e.usage;
        d.usageIndex = e.usageIndex;
        if (e.stream < streams) {
            const SVGA3dVertexStream &t = c->vertex_streams[e.stream];
            d.surfaceId = t.sid;
            // The element's offset is relative to its stream, so the two add up: an element at 12
            // in a stream starting at 256 reads from byte 268 of the surface.
            d.offset = e.streamOffset + t.offset;
            d.stride = t.stride;
        } else {
            // A declaration naming a stream that is not there gets the invalid id, which makes the
            // draw check refuse the whole draw.
            d.surfaceId = SVGA3D_INVALID_ID;
        }
    }
    return c->num_vertex_decls;
}

bool vmsvga3d_state_draw_primitives(vmsvga_state_s *s, uint32_t cid, uint32_t decl_count,
                                    const SVGA3dVertexDecl *decls, uint32_t range_count,
                                    const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                    const uint32_t *divisors)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    // The counts are tested before any array is read, which matters because a built layout may
    // report more entries than its array holds. Divisors are either absent or exactly one per
    // declaration.
    if (!c || decl_count < 1 || decl_count > VMSVGA3D_VERTEX_ARRAYS || range_count < 1 ||
        range_count > VMSVGA3D_VERTEX_ARRAYS ||
        (divisor_count && (divisor_count != decl_count || !divisors))) {
        return false;
    }
    vmsvga3d_state_s *state = s->svga3d;
    for (uint32_t i = 0; i < decl_count; i++) {
        const SVGA3dVertexDecl &d = decls[i];
        if (d.type > 16 || d.method > 6 || d.usage > 13 || d.usageIndex > 15 ||
            !surface_exists(state, d.surfaceId)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < range_count; i++) {
        const SVGA3dPrimitiveRange &r = ranges[i];
        // The invalid id as index surface means a draw without indices, and the index width is
        // then not looked at. With a real surface the width must be 2 or 4 bytes.
        if (r.primType < 1 || r.primType > 6 ||
            (r.indexSurfaceId != SVGA3D_INVALID_ID && (!surface_exists(state, r.indexSurfaceId) ||
                                                       (r.indexWidth != 2 && r.indexWidth != 4)))) {
            return false;
        }
    }
    for (uint32_t i = 0; i < divisor_count; i++) {
        if ((divisors[i] & kIndexedData) && (divisors[i] & kInstanceData)) {
            return false;
        }
    }
    // Placed after all checks, so the log holds accepted draws only, with the state as it stands
    // before the renderer runs.
    if (s->debug_log && s->debug_detail) {
        trace_detail(s, c);
    }
    return true;
}

bool vmsvga3d_handle_draw_primitives(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        uint32_t head[3];
        if (!vmsvga3d_payload_as(p, size, &head)) {
            return;
        }
        uint32_t decls = head[1], ranges = head[2];
        // Capping the counts first bounds the vectors allocated below and keeps the 32-bit
        // products in the copies from wrapping.
        if (decls > VMSVGA3D_VERTEX_ARRAYS || ranges > VMSVGA3D_VERTEX_ARRAYS) {
            return;
        }
        // A 12-byte head, 36 bytes per declaration and 28 per range. Two declarations and one
        // range make 12 + 72 + 28 = 112 bytes.
        uint64_t base = 12 + 36ull * decls + 28ull * ranges;
        uint32_t divisors;
        if (size == base) {
            divisors = 0;
        } else if (size == base + 4ull * decls) {
            divisors = decls;
        } else {
            return;
        }
        std::vector<SVGA3dVertexDecl> d(decls);
        std::vector<SVGA3dPrimitiveRange> r(ranges);
        std::vector<uint32_t> v(divisors);
        // Empty arrays have no storage to copy into.
        if (decls) {
            memcpy(d.data(), p + 12, 36 * decls);
        }
        if (ranges) {
            memcpy(r.data(), p + 12 + 36 * decls, 28 * ranges);
        }
        if (divisors) {
            memcpy(v.data(), p + base, 4 * divisors);
        }
        // This timer encloses the ones inside draw, so its time includes theirs. The single-range
        // commands pass false and add to none of them.
        timed(true, ZUVO_PERF_VMVGA_D3D9_DRAW_HANDLER, [&] {
            draw(s, head[0], decls, d.data(), ranges, r.data(), divisors,
                 divisors ? v.data() : nullptr, true);
            return 0;
        });
    });
}

namespace
{
// DRAW and DRAW_INDEXED: the context's layout and divisors, one range.
void draw_one_range(vmsvga_state_s *s, uint32_t cid, const SVGA3dPrimitiveRange &range)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    if (!c) {
        return;
    }
    SVGA3dVertexDecl decls[VMSVGA3D_VERTEX_ARRAYS];
    // N can exceed the array size here; draw hands it to the check, which refuses it before
    // reading DECLS.
    uint32_t n = vmsvga3d_build_vertex_decls(c, decls);
    uint32_t divisors[VMSVGA3D_VERTEX_ARRAYS];
    // Any nonzero count must equal the number of declarations, or the check refuses the draw. With
    // zero, a null pointer is passed and the copied words go unused.
    uint32_t dn = std::min(c->num_vertex_divisors, VMSVGA3D_VERTEX_ARRAYS);
    memcpy(divisors, c->vertex_divisors, sizeof(divisors));
    draw(s, cid, n, decls, 1, &range, dn, dn ? divisors : nullptr, false);
}

// Copies through memcpy because the fields of DRAW_INDEXED sit at odd offsets such as 5 and 9,
// where a direct 32-bit load would be misaligned.
uint32_t word_at(const uint8_t *p, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}
} // namespace

bool vmsvga3d_handle_draw(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size != 16) {
            return;
        }
        // The primitive type is a single byte at 12, after the three words. The index surface is
        // the invalid id, so the zero index width passes the check.
        SVGA3dPrimitiveRange r = {p[12], word_at(p, 4),         SVGA3D_INVALID_ID, 0, 0,
                                  0,     (int32_t)word_at(p, 8)};
        draw_one_range(s, word_at(p, 0), r);
    });
}

bool vmsvga3d_handle_draw_indexed(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size != 28) {
            return;
        }
        // The fields are packed without padding: a type byte at 4 shifts the words to 5 and 9, and
        // a byte at 13 shifts the rest to 14 and 18. Byte 13 fills two fields, one of them the
        // index width, so it must be 2 or 4. The last 6 bytes are not read.
        SVGA3dPrimitiveRange r = {p[4],  word_at(p, 18), word_at(p, 5),          word_at(p, 9),
                                  p[13], p[13],          (int32_t)word_at(p, 14)};
        draw_one_range(s, word_at(p, 0), r);
    });
}

// ---- The screen-target hooks of a Direct3D 9 draw ----

void vmsvga3d_screen_target_prepare_d3d9_draw_live(vmsvga_state_s *s, uint32_t cid)
{
    vmsvga3d_state_s *state = s->svga3d;
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    // Nothing to do unless tracking is valid and the draw can write image 0 of the active screen
    // target. The sentinel is tested before targets_sid so that it is never matched against a
    // bound target.
    if (!c || !state->screen_target_write_tracking_valid ||
        state->active_screen_target_sid == VMSVGA3D_NO_SID ||
        !targets_sid(c, state->active_screen_target_sid)) {
        return;
    }
    VMSVGA3DSurface *surface = vmsvga3d_screen_target_surface(s, state->active_screen_target_sid);
    // The tracking is reset only when the surface's renderer copy is marked as resident in D3D11;
    // in other cases it is left as it stands.
    if (surface && surface->dxvk_surface && surface->dxvk_surface->d3d11_resident) {
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
    }
}

// Reports, for each colour target, the largest area the draw can have touched: the viewport cut to
// the surface and then to the scissor. On a 640x480 surface with an 800x600 viewport at 0,0 and a
// 200x100 scissor at 100,50, the box is 200x100 at 100,50. The geometry itself is not considered.
void vmsvga3d_screen_target_note_d3d9_draw_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    if (!c) {
        return;
    }
    for (uint32_t t = 2; t <= 5; t++) {
        const SVGA3dSurfaceImageId &rt = c->render_targets[t];
        VMSVGA3DSurface *surface =
            rt.sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[rt.sid] : nullptr;
        // Targets on another face or mipmap are skipped, as the report below is made for image 0.
        if (!surface || rt.face || rt.mipmap || !surface->mips || !surface->mip_count) {
            continue;
        }
        const SVGA3dSize &size = surface->mips[0].size;
        SVGA3dRect area =
            c->viewport_valid ? c->viewport : SVGA3dRect{0, 0, size.width, size.height};
        // The edges are held in 64 bits because x + w can pass the 32-bit range: 0xFFFFFFF0 + 0x20
        // would wrap to 0x10 and look like a small valid edge.
        uint64_t x0 = area.x, y0 = area.y;
        uint64_t x1 = std::min<uint64_t>((uint64_t)area.x + area.w, size.width);
        uint64_t y1 = std::min<uint64_t>((uint64_t)area.y + area.h, size.height);
        const VMSVGA3DStateValue &test = c->render_state[kScissorTestEnable];
        // The scissor counts only if its test was set and is nonzero and a rectangle was recorded;
        // otherwise the viewport area stands.
        if (test.valid && test.value && c->scissor_valid) {
            x0 = std::max<uint64_t>(x0, c->scissor.x);
            y0 = std::max<uint64_t>(y0, c->scissor.y);
            x1 = std::min<uint64_t>(x1, (uint64_t)c->scissor.x + c->scissor.w);
            y1 = std::min<uint64_t>(y1, (uint64_t)c->scissor.y + c->scissor.h);
        }
        // An empty area is nothing to report, and the unsigned widths below would wrap. A viewport
        // starting at x 700 on a 640-wide surface gives x0 = 700 and x1 = 640 and stops here.
        if (x0 >= x1 || y0 >= y1) {
            continue;
        }
        SVGA3dBox box = {(uint32_t)x0,        (uint32_t)y0,        0,
                         (uint32_t)(x1 - x0), (uint32_t)(y1 - y0), 1};
        vmsvga3d_surface_rendered_live(s, rt.sid, 0, &box);
    }
}

// The draw trace of every colour target context CID has bound (a draw or a
// clear wrote them).
void vmsvga3d_trace_vgpu9_render_target_write(vmsvga_state_s *s, uint32_t cid, uint32_t kind)
{
    if (!vmsvga3d_trace_vgpu9_enabled(s) || !s->svga3d || cid >= SVGA3D_MAX_CONTEXT_IDS) {
        return;
    }
    const VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    if (!c) {
        return;
    }
    // Every bound colour slot is traced, whatever its face or mipmap. A surface bound to two slots
    // is therefore traced twice.
    for (uint32_t type = SVGA3D_RT_COLOR0; type < SVGA3D_RT_COLOR0 + 4; type++) {
        uint32_t sid = c->render_targets[type].sid;
        if (sid != SVGA3D_INVALID_ID) {
            vmsvga3d_trace_vgpu9_surface_write(s, sid, kind, cid, false);
        }
    }
}
