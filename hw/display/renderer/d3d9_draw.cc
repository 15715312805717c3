// A legacy draw on the host's Direct3D 9 device: the context's recorded
// state applied (all of it after a context switch or a failure), the
// vertex layout and its declaration, every stream and index buffer made
// resident and flushed only as far as the draw reads, then one draw per
// range between BeginScene and EndScene, each range's bytes reported to
// the vertex-buffer ring. Any failure after the preconditions ends an open
// scene, puts the device back into its pristine state and leaves the
// context for a full replay; nothing is reported to the guest. With the
// adapter's detailed tracing on, each step of a draw prints what it worked
// on (host copies named by their serials), and each range the bounds of the
// positions and texture coordinates its shadow vertices hold.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_state.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

// Surface ids above this are refused before any lookup in the draw path. surface_of checks the
// size of the table separately.
constexpr uint32_t kMaxSid = 0x7FFF;
// All ones stands for "none" in several roles here: a target or texture slot to clear, no range
// that failed, and no context active on the device. A context id is at most 255 by the time it is
// compared, so it cannot equal this value.
constexpr uint32_t kNoSid = 0xFFFFFFFFu;
// The element array keeps one slot beyond 32 for the entry whose stream is 0xFF, which ends the
// list. A draw with more than 32 ranges is still drawn, but its ranges are planned one at a time
// in issue_range and its streams are flushed without a bound.
constexpr uint32_t kMaxElements = 33, kMaxStreams = 32, kMaxPlannedRanges = 32;
// Caps the cost of reading indices on the CPU. A range with more indices counts as unbounded,
// which costs a wider flush and not a failed draw.
constexpr uint32_t kMaxScannedIndices = 4096;
// Sizes are cast to uint32_t in many places below. Refusing anything at or above this keeps those
// casts lossless.
constexpr uint64_t k4G = uint64_t(1) << 32;

// Gives null for a device without 3D state, for an id outside the table and for an empty slot, so
// callers need a single test.
VMSVGA3DSurface *surface_of(vmsvga_state_s *s, uint32_t sid)
{
    return s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
}

// ---- The context state's device: the recorded state onto Direct3D 9 ----

bool surface_facts(void *opaque, uint32_t sid, uint32_t level, VMSVGA3DD3D9StateSurface *out)
{
    // LEVEL is the flat index into the surface's images, the kind image_level produces, and not a
    // mip number within a face. OUT is written only when the image exists.
    VMSVGA3DSurface *surface = surface_of(static_cast<vmsvga_state_s *>(opaque), sid);
    if (!surface || !surface->mips || level >= surface->mip_count) {
        return false;
    }
    const VMSVGA3DSurfaceImage &image = surface->mips[level];
    *out = {};
    out->format = surface->format;
    out->width = image.size.width;
    out->height = image.size.height;
    out->depth = image.size.depth;
    out->pitch = image.pitch;
    out->data_size = image.data_size;
    out->image_count = surface->mip_count;
    out->storage_bytes = surface->storage_bytes;
    // Without a host copy, the described, resident and host fields keep the zeros assigned above,
    // so the state step sees a surface known only by its guest side.
    if (VMSVGA3DDxvkSurface *host = surface->dxvk_surface) {
        VMSVGA3DD3D9TransferSurface info = {};
        out->described = vmsvga3d_dxvk_surface_info(host, &info);
        out->resident = info.resident;
        out->host_type = info.resource_type;
        out->host_format = info.format;
        out->host_serial = host->serial;
    }
    return true;
}

// Turns a face and mip pair into the flat index that surface_facts and bind_target take. A missing
// surface gives false and leaves LEVEL untouched.
bool image_level(void *opaque, uint32_t sid, uint32_t face, uint32_t mip, uint32_t *level)
{
    VMSVGA3DSurface *surface = surface_of(static_cast<vmsvga_state_s *>(opaque), sid);
    SVGA3dSurfaceImageId id = {sid, face, mip};
    VMSVGA3DSurfaceImage *image = nullptr;
    return surface && vmsvga3d_dxvk_surface_level_index(surface, &id, &image, level);
}

// A surface with no images is refused here, before the renderer is asked for a host resource.
bool materialize(void *opaque, uint32_t sid, VMSVGA3DD3D9ResourceUse use)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    VMSVGA3DSurface *surface = surface_of(s, sid);
    return surface && surface->mip_count &&
           vmsvga3d_dxvk_materialize_surface_ex(s, surface, use, true, true);
}

// The sid kNoSid passes a null host surface on, which asks for the slot to be cleared. Any other
// sid must already have a host copy, so materialize has to come before this for a new surface.
// COLOR_INDEX plays no part when DEPTH_STENCIL is set.
bool bind_target(void *opaque, uint32_t sid, uint32_t level, uint32_t color_index,
                 bool depth_stencil)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    VMSVGA3DDxvkSurface *host = nullptr;
    if (sid != kNoSid) {
        VMSVGA3DSurface *surface = surface_of(s, sid);
        if (!surface || !surface->dxvk_surface) {
            return false;
        }
        host = surface->dxvk_surface;
    }
    return depth_stencil ? vmsvga3d_dxvk_set_depth_stencil(s->dxvk, host, level)
                         : vmsvga3d_dxvk_set_render_target(s->dxvk, color_index, host, level);
}

// This and the plain forwarders after it rely on OPAQUE being the vmsvga_state_s that state_device
// stored. They add no checks of their own and return the renderer's result unchanged, so a refused
// call ends the apply step that made it.
bool set_viewport(void *opaque, const VMSVGA3DD3D9Viewport *v)
{
    return vmsvga3d_dxvk_set_viewport(static_cast<vmsvga_state_s *>(opaque)->dxvk, v);
}

bool set_scissor(void *opaque, const VMSVGA3DD3D9Rect *r)
{
    return vmsvga3d_dxvk_set_scissor(static_cast<vmsvga_state_s *>(opaque)->dxvk, r);
}

bool set_transform(void *opaque, uint32_t type, const float matrix[16])
{
    return vmsvga3d_dxvk_set_transform(static_cast<vmsvga_state_s *>(opaque)->dxvk, type, matrix);
}

bool set_render_state(void *opaque, uint32_t state, uint32_t value)
{
    return vmsvga3d_dxvk_set_render_state(static_cast<vmsvga_state_s *>(opaque)->dxvk, state,
                                          value);
}

bool set_material(void *opaque, const VMSVGA3DD3D9Material *material)
{
    return vmsvga3d_dxvk_set_material(static_cast<vmsvga_state_s *>(opaque)->dxvk, material);
}

bool set_light(void *opaque, uint32_t index, const VMSVGA3DD3D9Light *light)
{
    return vmsvga3d_dxvk_set_light(static_cast<vmsvga_state_s *>(opaque)->dxvk, index, light);
}

bool light_enable(void *opaque, uint32_t index, bool enable)
{
    return vmsvga3d_dxvk_light_enable(static_cast<vmsvga_state_s *>(opaque)->dxvk, index, enable);
}

bool set_clip_plane(void *opaque, uint32_t index, const float plane[4])
{
    return vmsvga3d_dxvk_set_clip_plane(static_cast<vmsvga_state_s *>(opaque)->dxvk, index, plane);
}

bool set_texture_stage_state(void *opaque, uint32_t stage, uint32_t state, uint32_t value)
{
    return vmsvga3d_dxvk_set_texture_stage_state(static_cast<vmsvga_state_s *>(opaque)->dxvk, stage,
                                                 state, value);
}

bool set_sampler_state(void *opaque, uint32_t sampler, uint32_t state, uint32_t value)
{
    return vmsvga3d_dxvk_set_sampler_state(static_cast<vmsvga_state_s *>(opaque)->dxvk, sampler,
                                           state, value);
}

// Follows the same convention as bind_target: kNoSid clears the sampler, and a real sid without a
// host copy is an error and not an empty slot.
bool set_texture(void *opaque, uint32_t sampler, uint32_t sid)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    VMSVGA3DDxvkSurface *host = nullptr;
    if (sid != kNoSid) {
        VMSVGA3DSurface *surface = surface_of(s, sid);
        if (!surface || !surface->dxvk_surface) {
            return false;
        }
        host = surface->dxvk_surface;
    }
    return vmsvga3d_dxvk_set_texture(s->dxvk, sampler, host);
}

// DWORDS is used only to refuse an empty stream, since the renderer call takes no length. In that
// case HR is set to all ones, because no device call was made that could supply a result.
void *shader_create(void *opaque, VMSVGA3DD3D9ShaderStage stage, const uint32_t *tokens,
                    uint32_t dwords, uint32_t *hr)
{
    // The device reads the token stream up to its end token; the state
    // step hands over only streams that end within DWORDS.
    if (dwords == 0) {
        *hr = UINT32_MAX;
        return nullptr;
    }
    return vmsvga3d_dxvk_shader_create_with_hr(static_cast<vmsvga_state_s *>(opaque)->dxvk, stage,
                                               tokens, hr);
}

bool shader_bind(void *opaque, VMSVGA3DD3D9ShaderStage stage, void *shader)
{
    return vmsvga3d_dxvk_shader_bind(static_cast<vmsvga_state_s *>(opaque)->dxvk, stage, shader);
}

// The callback passes the count before the values while the renderer takes the values before the
// count, so the two arguments change places here.
bool shader_constants(void *opaque, VMSVGA3DD3D9ShaderConstTarget target, uint32_t first,
                      uint32_t count, const uint32_t *values)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    return vmsvga3d_dxvk_shader_constants(s->dxvk, target, first, values, count);
}

// Builds the callback table through which the shared state steps reach this renderer. The table
// only borrows S, and the draw makes a new one each time, so the trace settings are those in force
// at that draw.
VMSVGA3DD3D9StateDevice state_device(vmsvga_state_s *s)
{
    VMSVGA3DD3D9StateDevice dev = {};
    dev.opaque = s;
    dev.surface = surface_facts;
    dev.image_level = image_level;
    dev.materialize = materialize;
    dev.bind_target = bind_target;
    dev.set_viewport = set_viewport;
    dev.set_scissor = set_scissor;
    dev.set_transform = set_transform;
    dev.set_render_state = set_render_state;
    dev.set_material = set_material;
    dev.set_light = set_light;
    dev.light_enable = light_enable;
    dev.set_clip_plane = set_clip_plane;
    dev.set_texture_stage_state = set_texture_stage_state;
    dev.set_sampler_state = set_sampler_state;
    dev.set_texture = set_texture;
    dev.shader_create = shader_create;
    dev.shader_bind = shader_bind;
    dev.shader_constants = shader_constants;
    // A null stream tells the state steps that tracing is off. They write to stderr directly,
    // which is why the draw flushes its own held lines before calling them.
    dev.trace = vmsvga_trace_enabled() ? stderr : nullptr;
    dev.detail = vmsvga_trace_detail_enabled(s);
    return dev;
}

// ---- One draw ----

// The index scan of one range, made once per draw.
struct IndexBounds {
    // SCANNED is set even when the scan is refused, so a range that cannot be bounded is not tried
    // again. MIN and MAX mean something only while OK is true.
    bool scanned = false, ok = false;
    uint32_t min = 0, max = 0;
};

// Everything the steps of one draw share. The pointers are borrowed from the caller and the device
// state for the length of the call, and nothing here is owned or released. The stream arrays run
// in parallel, indexed by stream number, and are filled one stream at a time in step 6.
struct DrawCall {
    vmsvga_state_s *s;
    const VMSVGA3DContext *ctx;
    uint32_t cid;
    // The detailed lines: tracing on and the adapter's detail logging.
    bool detail;
    const SVGA3dVertexDecl *decls;
    uint32_t decl_count;
    const SVGA3dPrimitiveRange *ranges;
    uint32_t range_count;
    // Filled by the vertex layout and ended by an entry whose stream is 0xFF. Readers stop at that
    // entry.
    VMSVGA3DD3D9VertexElement elements[kMaxElements];
    VMSVGA3DD3D9VertexStream streams[kMaxStreams];
    VMSVGA3DSurface *stream_surfaces[kMaxStreams] = {};
    // Where the bytes of one vertex end, counted from that vertex's start. It is at least the
    // stride and larger when an element reaches past it.
    uint32_t stream_elem_end[kMaxStreams] = {};
    // True when the bytes read follow directly from the vertex number: frequency 1, a nonzero
    // stride and only element types of known size. Otherwise the stream is flushed without a
    // bound.
    bool stream_exact[kMaxStreams] = {};
    uint32_t stream_count = 0;
    // Valid as a set or not at all. Unless plans_cached is true, no entry may be used, even if
    // some were filled.
    VMSVGA3DD3D9DrawRangePlan plans[kMaxPlannedRanges];
    IndexBounds bounds[kMaxPlannedRanges];
    bool plans_cached = false;
    // Storage size of the surface named by the first declaration. It is known to be below 4 GiB
    // before any range plan receives it as 32 bits.
    uint64_t vertex_buffer_bytes = 0;
};

const char *fail(const DrawCall &d, const char *stage)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-D3D9-DRAW fail cid=%u stage=%s\n", d.cid, stage);
    }
    return stage;
}

// ---- The detailed lines of a draw, only while they are asked for ----

unsigned long long host_serial(const VMSVGA3DSurface *surface)
{
    // Zero means the surface is missing or has no host copy.
    return surface && surface->dxvk_surface ? surface->dxvk_surface->serial : 0;
}

const SVGA3dSurfaceImageId &target(const DrawCall &d, uint32_t slot)
{
    return d.ctx->render_targets[slot];
}

void detail_begin(const DrawCall &d, uint32_t divisor_count, const uint32_t *divisors)
{
    const VMSVGA3DContext *c = d.ctx;
    const SVGA3dSurfaceImageId &rt0 = target(d, SVGA3D_RT_COLOR0);
    const SVGA3dSurfaceImageId &depth = target(d, SVGA3D_RT_DEPTH);
    vmsvga_trace_line("VMVGA-D3D9-DRAW begin cid=%u decls=%u ranges=%u divisors=%u "
                      "rt0=%u:%u:%u depth=%u:%u:%u viewport=%u,%u/%ux%u viewport_valid=%u "
                      "scissor=%u,%u/%ux%u scissor_valid=%u vs=%u ps=%u\n",
                      d.cid, d.decl_count, d.range_count, divisor_count, rt0.sid, rt0.face,
                      rt0.mipmap, depth.sid, depth.face, depth.mipmap, c->viewport.x, c->viewport.y,
                      c->viewport.w, c->viewport.h, unsigned(c->viewport_valid), c->scissor.x,
                      c->scissor.y, c->scissor.w, c->scissor.h, unsigned(c->scissor_valid),
                      c->bound_shader[0], c->bound_shader[1]);
    for (uint32_t i = 0; i < d.decl_count; i++) {
        const SVGA3dVertexDecl &v = d.decls[i];
        vmsvga_trace_line("VMVGA-D3D9-DRAW decl[%u] sid=%u offset=%u stride=%u type=%u "
                          "method=%u usage=%u usage_index=%u first=%u last=%u\n",
                          i, v.surfaceId, v.offset, v.stride, v.type, v.method, v.usage,
                          v.usageIndex, v.first, v.last);
    }
    for (uint32_t i = 0; i < d.range_count; i++) {
        const SVGA3dPrimitiveRange &r = d.ranges[i];
        vmsvga_trace_line("VMVGA-D3D9-DRAW range[%u] prim=%u count=%u index_sid=%u "
                          "index_offset=%u index_stride=%u index_width=%u index_bias=%d\n",
                          i, r.primType, r.primitiveCount, r.indexSurfaceId, r.indexOffset,
                          r.indexStride, r.indexWidth, r.indexBias);
    }
    // The top bit marks instance data, the next one indexed data, and the low 30 bits are the
    // count. So 0x40000004 prints count=4 indexed=1 instance=0, and 0x80000001 prints count=1
    // indexed=0 instance=1.
    for (uint32_t i = 0; i < divisor_count; i++) {
        uint32_t v = divisors[i];
        vmsvga_trace_line("VMVGA-D3D9-DRAW divisor[%u] value=0x%08x count=%u indexed=%u "
                          "instance=%u\n",
                          i, v, v & 0x3FFFFFFFu, v >> 30 & 1, v >> 31);
    }
}

void detail_layout(const DrawCall &d)
{
    vmsvga_trace_line("VMVGA-D3D9-DRAW layout streams=%u\n", d.stream_count);
    for (uint32_t e = 0; e < d.decl_count; e++) {
        const VMSVGA3DD3D9VertexElement &el = d.elements[e];
        vmsvga_trace_line("VMVGA-D3D9-DRAW element[%u] stream=%u offset=%u type=%u method=%u "
                          "usage=%u usage_index=%u\n",
                          e, el.stream, el.offset, el.type, el.method, el.usage, el.usage_index);
    }
    for (uint32_t k = 0; k < d.stream_count; k++) {
        const VMSVGA3DD3D9VertexStream &st = d.streams[k];
        vmsvga_trace_line("VMVGA-D3D9-DRAW stream[%u] sid=%u offset=%u stride=%u "
                          "frequency=0x%08x first_decl=%u decls=%u\n",
                          k, st.surface_id, st.source_offset, st.stride, st.frequency,
                          st.first_decl, st.decl_count);
    }
}

// NEEDED is the end handed to the flush, so 0xFFFFFFFF is printed as bounded=0.
void detail_stream_bind(const DrawCall &d, uint32_t k, uint32_t needed)
{
    const VMSVGA3DD3D9VertexStream &st = d.streams[k];
    vmsvga_trace_line("VMVGA-D3D9-DRAW stream-bind[%u] sid=%u surface=#%llu offset=%u stride=%u "
                      "frequency=0x%08x element_end=%u exact=%u bounded=%u needed_end=%u\n",
                      k, st.surface_id, host_serial(d.stream_surfaces[k]), st.source_offset,
                      st.stride, st.frequency, d.stream_elem_end[k], unsigned(d.stream_exact[k]),
                      unsigned(needed != 0xFFFFFFFFu), needed);
}

// Appends to a line of ROOM bytes, never past its end.
void put(char *line, size_t room, size_t *used, const char *fmt, ...) G_GNUC_PRINTF(4, 5);
void put(char *line, size_t room, size_t *used, const char *fmt, ...)
{
    // USED reaches ROOM once a piece did not fit, and every later piece is then dropped whole.
    // With 1000 of 1024 bytes used and a 50-byte piece, vsnprintf cuts the text, ends it with a
    // zero and returns 50, and USED becomes 1024 and not 1050.
    if (*used >= room) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + *used, room - *used, fmt, ap);
    va_end(ap);
    *used = n < 0 ? room : std::min(room, *used + size_t(n));
}

// The positions and first texture coordinates range I draws, as the
// guest's shadow copies hold them.
void detail_geometry(const DrawCall &d, uint32_t i, const VMSVGA3DD3D9DrawRangePlan &plan)
{
    const SVGA3dPrimitiveRange &r = d.ranges[i];
    bool indexed = plan.action == VMSVGA3D_D3D9_DRAW_ACTION_INDEXED;
    // A missing index surface reaches the decoder as null and does not stop the line. The draw
    // itself checks for it later and fails under its own stage name.
    VMSVGA3DSurface *is =
        indexed && r.indexSurfaceId <= kMaxSid ? surface_of(d.s, r.indexSurfaceId) : nullptr;
    VMSVGA3DD3D9VertexBounds pos, uv;
    const char *reason = nullptr;
    bool ok = vmsvga3d_d3d9_decode_geometry_bounds(d.stream_surfaces, d.streams, d.elements,
                                                   d.decls, d.decl_count, &plan, &r, is,
                                                   d.stream_count, &pos, &uv, &reason);
    const SVGA3dSurfaceImageId &rt0 = target(d, SVGA3D_RT_COLOR0);
    const SVGA3dRect &vp = d.ctx->viewport;
    // For an indexed draw this is the signed base vertex shown as unsigned, so a base of -1
    // appears as 4294967295. The plan line prints the same value with its sign.
    uint32_t start = indexed ? uint32_t(plan.indexed.base_vertex_index) : plan.start_vertex;
    uint32_t min = indexed ? plan.indexed.min_vertex_index : plan.start_vertex;
    uint32_t count =
        indexed ? plan.indexed.num_vertices
                : vmsvga3d_d3d9_primitive_vertex_count(plan.primitive_type, plan.primitive_count);
    char line[1024];
    size_t n = 0;
    put(line, sizeof(line), &n,
        "VMVGA-D3D9-GEOMETRY seq=%llu cid=%u range=%u target=%u:%u:%u viewport=%u,%u/%ux%u "
        "prim=%u count=%u indexed=%u start_vertex=%u min_vertex=%u vertex_count=%u "
        "index_sid=%u index_offset=%u index_width=%u streams=%u position_bounds=",
        (unsigned long long)d.s->trace_activity_seq, d.cid, i, rt0.sid, rt0.face, rt0.mipmap, vp.x,
        vp.y, vp.w, vp.h, plan.primitive_type, plan.primitive_count, unsigned(indexed), start, min,
        count, r.indexSurfaceId, r.indexOffset, r.indexWidth, d.stream_count);
    // A box is shown only when the whole range decoded.
    if (ok && pos.valid) {
        put(line, sizeof(line), &n, "x=%.6g..%.6g,y=%.6g..%.6g", pos.min[0], pos.max[0], pos.min[1],
            pos.max[1]);
        // Positions with two components have no z to show.
        if (pos.components > 2) {
            put(line, sizeof(line), &n, ",z=%.6g..%.6g", pos.min[2], pos.max[2]);
        }
    } else {
        put(line, sizeof(line), &n, "unavailable");
    }
    put(line, sizeof(line), &n, " uv_bounds=");
    if (ok && uv.valid) {
        put(line, sizeof(line), &n, "u=%.6g..%.6g,v=%.6g..%.6g", uv.min[0], uv.max[0], uv.min[1],
            uv.max[1]);
    } else {
        put(line, sizeof(line), &n, "unavailable");
    }
    put(line, sizeof(line), &n, " position_refs=%u uv_refs=%u bounds_ok=%u bounds_reason=%s",
        pos.samples, uv.samples, unsigned(ok), reason ? reason : "");
    vmsvga_trace_line("%s\n", line);
}

// CACHED tells whether the plan came from step 5 or was made on the spot in issue_range.
void detail_plan(uint32_t i, const VMSVGA3DD3D9DrawRangePlan &plan, bool cached)
{
    const VMSVGA3DD3D9IndexedDraw &x = plan.indexed;
    vmsvga_trace_line("VMVGA-D3D9-DRAW plan[%u] action=%s prim=%u count=%u start_vertex=%u "
                      "unbind_indices=%u index_format=%u base_vertex=%d min_vertex=%u "
                      "num_vertices=%u start_index=%u cached=%u\n",
                      i,
                      plan.action == VMSVGA3D_D3D9_DRAW_ACTION_INDEXED ? "indexed" : "nonindexed",
                      plan.primitive_type, plan.primitive_count, plan.start_vertex,
                      unsigned(plan.unbind_indices), plan.index_format, x.base_vertex_index,
                      x.min_vertex_index, x.num_vertices, x.start_index, unsigned(cached));
}

// The smallest and largest index of range I (at most 4096 of them), from
// the index surface's single shadow image; cached per planned range.
bool index_bounds(DrawCall &d, uint32_t i, const VMSVGA3DD3D9DrawRangePlan &plan, uint32_t *min,
                  uint32_t *max)
{
    // Ranges past the planned ones have no slot to remember their result, so they use this local
    // one and are scanned on each call.
    IndexBounds local;
    IndexBounds &b = i < kMaxPlannedRanges ? d.bounds[i] : local;
    if (!b.scanned) {
        // Set before the checks so that a refusal is remembered too. A range refused in step 6
        // because Direct3D 11 held the indices stays unbounded when issue_range asks again, even
        // though its index buffer has been made resident by then.
        b.scanned = true;
        const SVGA3dPrimitiveRange &r = d.ranges[i];
        uint32_t count =
            vmsvga3d_d3d9_primitive_vertex_count(plan.primitive_type, plan.primitive_count);
        VMSVGA3DSurface *is =
            r.indexSurfaceId <= kMaxSid ? surface_of(d.s, r.indexSurfaceId) : nullptr;
        uint32_t width = r.indexWidth;
        // The scan counts in whole indices, so the byte offset must divide by the width. Offset 6
        // with width 2 starts at index 3, while offset 6 with width 4 leaves a remainder of 2 and
        // is not scanned. The index surface must also be a single image with a shadow copy.
        if (count >= 1 && count <= kMaxScannedIndices && is && is->mip_count == 1 && is->mips &&
            is->mips[0].data && (width == 2 || width == 4) && r.indexOffset % width == 0) {
            // While Direct3D 11 holds the contents, the shadow may be out of date, and bounds read
            // from it could be too small for the draw.
            bool held_by_d3d11 = is->dxvk_surface && is->dxvk_surface->d3d11_resident;
            b.ok = !held_by_d3d11 && vmsvga3d_d3d9_scan_index_bounds(
                                         is->mips[0].data, uint32_t(is->mips[0].data_size), width,
                                         r.indexOffset / width, count, &b.min, &b.max);
        }
    }
    *min = b.min;
    *max = b.max;
    return b.ok;
}

// The highest vertex range I can read, or false when it cannot be bounded.
bool highest_vertex(DrawCall &d, uint32_t i, uint64_t *highest)
{
    // Reads the cached plan, so it may be called only for planned ranges while plans_cached is
    // true. needed_end checks this before its loop.
    const VMSVGA3DD3D9DrawRangePlan &plan = d.plans[i];
    uint32_t count =
        vmsvga3d_d3d9_primitive_vertex_count(plan.primitive_type, plan.primitive_count);
    // Vertices are read in sequence, so a start of 10 and a count of 6 end at vertex 15. A count
    // of zero is turned away first, because subtracting one could then wrap.
    if (plan.action == VMSVGA3D_D3D9_DRAW_ACTION_NONINDEXED) {
        if (plan.primitive_count == 0 || count == 0) {
            return false;
        }
        *highest = uint64_t(plan.start_vertex) + count - 1;
        return *highest <= UINT32_MAX;
    }
    uint32_t min = 0, max = 0;
    if (!index_bounds(d, i, plan, &min, &max)) {
        return false;
    }
    uint64_t top = max;
    // With software vertex processing, the device may process the whole span the draw call
    // declares and not just the vertices the indices name. With a minimum of 0, 100 vertices
    // declared and a largest index of 40, the top is therefore 99.
    if (vmsvga3d_dxvk_d3d9_software_vp(d.s->dxvk)) {
        const VMSVGA3DD3D9IndexedDraw &x = plan.indexed;
        uint64_t last = uint64_t(x.min_vertex_index) + x.num_vertices;
        if (x.num_vertices == 0 || last - 1 > UINT32_MAX) {
            return false;
        }
        top = std::max<uint64_t>(top, last - 1);
    }
    // The base vertex may be negative, so the sum is made in signed 64 bits. A base of -4 with top
    // 10 gives vertex 6, while a base of -20 gives -10 and the range counts as unbounded.
    int64_t h = int64_t(plan.indexed.base_vertex_index) + int64_t(top);
    if (h < 0 || h > int64_t(UINT32_MAX)) {
        return false;
    }
    *highest = uint64_t(h);
    return true;
}

// The byte end stream K's draws read, 0xFFFFFFFF when unbounded.
uint32_t needed_end(DrawCall &d, uint32_t k)
{
    // The stream's surface, element end and exact flag must be set before this is called, and the
    // surface must have a host copy, which the caller checks.
    VMSVGA3DSurface *surface = d.stream_surfaces[k];
    const VMSVGA3DD3D9VertexStream &st = d.streams[k];
    // Any of these conditions means that a byte end cannot be worked out or is not wanted. The
    // answer is then the unbounded one, which costs a larger flush but leaves no byte of the draw
    // behind.
    if (!d.stream_exact[k] || !d.plans_cached || surface->storage_bytes >= k4G ||
        !vmsvga3d_dxvk_surface_wants_bounded_draw_flush(surface->dxvk_surface)) {
        return 0xFFFFFFFFu;
    }
    uint64_t end = 0;
    for (uint32_t i = 0; i < d.range_count; i++) {
        uint64_t highest = 0;
        // One range without a bound makes the whole stream unbounded, since a single flush serves
        // all the ranges of the draw.
        if (!highest_vertex(d, i, &highest)) {
            return 0xFFFFFFFFu;
        }
        // For highest vertex 15, stride 32, source offset 64 and element end 32, the end is 15 *
        // 32 + 64 + 32 = 576. With all four values within 32 bits, the sum still fits in 64.
        uint64_t e = highest * st.stride + st.source_offset + d.stream_elem_end[k];
        end = std::max(end, std::min<uint64_t>(surface->storage_bytes, e));
    }
    // An end at the storage size covers the whole buffer, so it is reported as unbounded. This
    // also covers the case where END stayed zero for an empty surface.
    return end >= surface->storage_bytes ? 0xFFFFFFFFu : uint32_t(end);
}

// Draws one range, in a fixed order: plan, index buffer, in-flight marks, draw call. Each false
// return sets STAGE first, because the caller takes a null stage as success.
bool issue_range(DrawCall &d, uint32_t i, const char **stage)
{
    vmsvga_state_s *s = d.s;
    VMSVGA3DD3D9DrawRangePlan local;
    // The local plan is used when the draw has more than 32 ranges or when any plan failed in step
    // 5. A bad range is then reported here under its own number, after the ranges before it have
    // already been issued.
    const VMSVGA3DD3D9DrawRangePlan *plan =
        i < kMaxPlannedRanges && d.plans_cached ? &d.plans[i] : &local;
    if (plan == &local && !vmsvga3d_d3d9_draw_range_plan(&d.decls[0], &d.ranges[i],
                                                         uint32_t(d.vertex_buffer_bytes), &local)) {
        *stage = "range-plan";
        return false;
    }
    if (d.detail) {
        detail_geometry(d, i, *plan);
        detail_plan(i, *plan, plan != &local);
    }
    const SVGA3dPrimitiveRange &r = d.ranges[i];
    uint32_t count =
        vmsvga3d_d3d9_primitive_vertex_count(plan->primitive_type, plan->primitive_count);
    // Stays true only if the whole buffer of every stream is already marked as in flight. The
    // indexed path then skips the index scan and the marking, as there is nothing left to mark.
    bool all_inflight = true;
    for (uint32_t k = 0; k < d.stream_count; k++) {
        all_inflight &=
            vmsvga3d_dxvk_surface_buffer_fully_inflight(d.stream_surfaces[k]->dxvk_surface);
    }
    uint64_t t0;
    bool ok;
    if (plan->action == VMSVGA3D_D3D9_DRAW_ACTION_INDEXED) {
        if (r.indexSurfaceId > kMaxSid) {
            *stage = "index-sid-range";
            return false;
        }
        VMSVGA3DSurface *is = surface_of(s, r.indexSurfaceId);
        if (!is) {
            *stage = "index-surface-missing";
            return false;
        }
        // The timer is closed before the result is looked at, so a failure cannot leave it
        // running. The other timed calls keep the same order.
        t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_RESOURCE);
        // The nonzero width asks for an index buffer, and the end of 0xFFFFFFFF asks for a flush
        // without a bound.
        ok = vmsvga3d_dxvk_materialize_buffer_bounded(s, is, r.indexWidth, 0xFFFFFFFFu);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_RESOURCE, t0);
        if (!ok) {
            *stage = "materialize-index-buffer";
            return false;
        }
        // Must follow the step above, which may replace the host resource behind this surface.
        if (!vmsvga3d_dxvk_set_indices(s->dxvk, is->dxvk_surface)) {
            *stage = "set-indices";
            return false;
        }
        // The plan counts in indices while the marks count in bytes: start index 300 with 6
        // indices of width 2 marks 12 bytes from byte 600. When the end does not fit in 32 bits,
        // or no indices are counted, the whole buffer is marked instead.
        uint64_t start = uint64_t(plan->indexed.start_index) * r.indexWidth;
        uint64_t bytes = uint64_t(count) * r.indexWidth;
        bool whole = !count || start + bytes > UINT32_MAX;
        if (!whole) {
            vmsvga3d_dxvk_surface_mark_buffer_drawn_range(is->dxvk_surface, uint32_t(start),
                                                          uint32_t(bytes));
        } else {
            vmsvga3d_dxvk_surface_mark_buffer_drawn_all(is->dxvk_surface);
        }
        if (d.detail) {
            vmsvga_trace_line("VMVGA-D3D9-DRAW index-bind[%u] sid=%u surface=#%llu width=%u "
                              "format=%u start_index=%u indices=%u marked=%s\n",
                              i, r.indexSurfaceId, host_serial(is), r.indexWidth,
                              plan->index_format, plan->indexed.start_index, count,
                              whole ? "whole" : "range");
        }
        if (!all_inflight) {
            uint32_t min = 0, max = 0;
            bool exact = index_bounds(d, i, *plan, &min, &max);
            uint64_t top = max;
            const VMSVGA3DD3D9IndexedDraw &x = plan->indexed;
            // Widens the top for software vertex processing, as highest_vertex does. If
            // num_vertices is 0, LAST - 1 may wrap, but EXACT is already false by then and the
            // value is not passed on.
            if (exact && vmsvga3d_dxvk_d3d9_software_vp(s->dxvk)) {
                uint64_t last = uint64_t(x.min_vertex_index) + x.num_vertices;
                exact = x.num_vertices != 0 && last - 1 <= UINT32_MAX;
                top = std::max<uint64_t>(top, last - 1);
            }
            // Indices are relative to the base vertex, so indices 0 to 23 with base 100 mark
            // vertices 100 to 123. A span that leaves the 32-bit range at either end is not exact,
            // and zeros are passed in its place.
            int64_t lo = int64_t(x.base_vertex_index) + int64_t(min);
            int64_t hi = int64_t(x.base_vertex_index) + int64_t(top);
            exact = exact && lo >= 0 && hi <= int64_t(UINT32_MAX) && lo <= hi;
            // The marks are made before the draw is submitted, from the same element ends and
            // exact flags that bounded the flush.
            vmsvga3d_d3d9_mark_streams_inflight(d.stream_surfaces, d.streams, d.stream_elem_end,
                                                d.stream_exact, d.stream_count, exact,
                                                exact ? uint32_t(lo) : 0, exact ? uint32_t(hi) : 0);
        }
        t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT);
        ok = vmsvga3d_dxvk_draw_indexed_primitive(
            s->dxvk, plan->primitive_type, plan->indexed.base_vertex_index,
            plan->indexed.min_vertex_index, plan->indexed.num_vertices, plan->indexed.start_index,
            plan->indexed.primitive_count);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT, t0);
        zuvo_perf_stats_add_work(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT, plan->primitive_count);
        if (!ok) {
            *stage = "draw-indexed-primitive";
            return false;
        }
        if (d.detail) {
            const VMSVGA3DD3D9IndexedDraw &x = plan->indexed;
            vmsvga_trace_line("VMVGA-D3D9-DRAW issued[%u] indexed prim=%u base_vertex=%d "
                              "min_vertex=%u num_vertices=%u start_index=%u count=%u\n",
                              i, plan->primitive_type, x.base_vertex_index, x.min_vertex_index,
                              x.num_vertices, x.start_index, x.primitive_count);
        }
        return true;
    }
    // A range without indices may follow an indexed one, so the plan can ask for the index buffer
    // left on the device to be removed.
    if (plan->unbind_indices && !vmsvga3d_dxvk_set_indices(s->dxvk, nullptr)) {
        *stage = "unbind-indices";
        return false;
    }
    // LAST is one past the final vertex: start 10 and count 6 give 16, and vertices 10 to 15 are
    // marked. A zero count is not exact. Unlike the indexed path, this one marks without looking
    // at all_inflight, since it has no scan to save.
    uint64_t last = uint64_t(plan->start_vertex) + count;
    bool exact = count != 0 && last - 1 <= UINT32_MAX;
    vmsvga3d_d3d9_mark_streams_inflight(d.stream_surfaces, d.streams, d.stream_elem_end,
                                        d.stream_exact, d.stream_count, exact, plan->start_vertex,
                                        exact ? uint32_t(last - 1) : 0);
    t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT);
    ok = vmsvga3d_dxvk_draw_primitive(s->dxvk, plan->primitive_type, plan->start_vertex,
                                      plan->primitive_count);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT, t0);
    zuvo_perf_stats_add_work(ZUVO_PERF_VMVGA_D3D9_DRAW_SUBMIT, plan->primitive_count);
    if (!ok) {
        *stage = "draw-primitive";
        return false;
    }
    if (d.detail) {
        vmsvga_trace_line("VMVGA-D3D9-DRAW issued[%u] nonindexed prim=%u start_vertex=%u "
                          "count=%u\n",
                          i, plan->primitive_type, plan->start_vertex, plan->primitive_count);
    }
    return true;
}

} // namespace
// Makes SURFACE a Direct3D 9 buffer that holds the guest's bytes. An INDEX_WIDTH of 0 asks for a
// vertex buffer, and 2 or 4 for an index buffer of that width. MAX_NEEDED_END limits only the
// flush of a buffer that already fits; a newly made one is uploaded whole.
bool vmsvga3d_dxvk_materialize_buffer_bounded(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                              uint32_t index_width, uint32_t max_needed_end)
{
    // A host surface record must already exist, as this function fills one and does not create it.
    // An empty surface fails, since no buffer can have zero size.
    if (!s || !surface || !surface->dxvk_surface || surface->storage_bytes == 0 ||
        surface->storage_bytes >= k4G || !vmsvga3d_dxvk_renderer_ready(s->dxvk)) {
        return false;
    }
    bool index = index_width != 0;
    if (index && index_width != 2 && index_width != 4) {
        return false;
    }
    uint32_t format = !index             ? 0
                      : index_width == 2 ? uint32_t(D3DFMT_INDEX16)
                                         : uint32_t(D3DFMT_INDEX32);
    uint32_t size = uint32_t(surface->storage_bytes);
    VMSVGA3DDxvk *dxvk = s->dxvk;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // Only a surface with a single image can serve as the source of a buffer. A null image is
    // still accepted when a fitting host buffer exists, but the rebuild further down refuses it.
    const VMSVGA3DSurfaceImage *image =
        surface->mip_count == 1 && surface->mips ? &surface->mips[0] : nullptr;
    // The usual path for repeated draws: kind, size and format already match, so the resource
    // stays and only pending bytes up to MAX_NEEDED_END are flushed.
    if (vmsvga3d_dxvk_d3d9_buffer_compatible(host, index, size, format)) {
        return vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
            dxvk, host, image ? image->data : nullptr, image ? image->data_size : 0, true,
            VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW, max_needed_end);
    }
    // Contents held by Direct3D 11 come back to the shadow first.
    if (!vmsvga3d_dxvk_handoff_d3d11_to_shadow(s, surface) || !image || !image->data ||
        image->data_size < size) {
        return false;
    }
    // From here on the host resource is missing or of the wrong kind, size or format, so a new one
    // is planned from the guest's description. A buffer has one level, and its size in bytes is
    // the whole storage.
    VMSVGA3DD3D9SurfaceInfo info = {};
    info.surface_flags = uint32_t(surface->surface_flags);
    info.format = surface->format;
    info.width = image->size.width;
    info.height = image->size.height;
    info.depth = image->size.depth;
    info.mip_levels = 1;
    info.multisample_count = surface->multisample_count;
    info.autogen_filter = surface->autogen_filter;
    info.surface_bytes = size;
    info.index_width = index_width;
    VMSVGA3DD3D9ResourceCaps caps = {};
    VMSVGA3DD3D9ResourcePlan plan;
    if (!vmsvga3d_d3d9_resource_plan(&info,
                                     index ? VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER
                                           : VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER,
                                     &caps, &plan)) {
        return false;
    }
    // True for either kind of buffer, including one of the other kind, such as a vertex buffer now
    // wanted for indices. Its pending bytes are dealt with before it is replaced, while the old
    // resource is still there.
    bool buffer = host->d3d9_resident &&
                  (host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
                   host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER);
    if (buffer &&
        !vmsvga3d_dxvk_surface_flush_buffer_range(dxvk, host, image->data, image->data_size, false,
                                                  VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE)) {
        return false;
    }
    if (!vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan)) {
        return false;
    }
    // The new resource has no contents until this upload succeeds. If it stayed resident after a
    // failure, the next call could find it compatible and take the short path, which only flushes,
    // so it is evicted and the next call builds it again.
    if (!vmsvga3d_dxvk_surface_upload_buffer_impl(dxvk, host, image->data, size, true)) {
        vmsvga3d_dxvk_surface_evict_d3d9(host);
        return false;
    }
    return true;
}

// UNAVAILABLE means that the device was not touched and no state changed. FAILED means that the
// device was reset, although earlier ranges of the draw may have been issued already. COMPLETE
// means that every range was submitted.
VMSVGA3DD3D9AccelResult
vmsvga3d_dxvk_runtime_draw_primitives(vmsvga_state_s *s, uint32_t cid, uint32_t decl_count,
                                      const SVGA3dVertexDecl *decls, uint32_t range_count,
                                      const SVGA3dPrimitiveRange *ranges, uint32_t divisor_count,
                                      const uint32_t *divisors)
{
    uint64_t total = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TOTAL);
    // Step 1: the preconditions; none of them touches the device.
    bool state = s && s->svga3d;
    bool ready = s && vmsvga3d_dxvk_renderer_ready(s->dxvk);
    bool lists = decls && ranges && decl_count && range_count;
    bool divisor_ptr = divisors || !divisor_count;
    // The tests run left to right, so the context is looked up only when the state, the renderer
    // and the lists are all there. The lists must not be empty, which lets later code read
    // decls[0] without a check.
    VMSVGA3DContext *ctx = state && ready && lists && divisor_ptr && cid <= 255
                               ? vmsvga3d_legacy_context(s, cid)
                               : nullptr;
    if (!ctx) {
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-D3D9-DRAW unavailable cid=%u decls=%u ranges=%u divisors=%u "
                              "state=%u dxvk=%u vertex=%u range=%u divisor_ptr=%u context=%u\n",
                              cid, decl_count, range_count, divisor_count, unsigned(state),
                              unsigned(ready), unsigned(decls && decl_count),
                              unsigned(ranges && range_count), unsigned(divisor_ptr),
                              unsigned(state && cid <= 255 && vmsvga3d_legacy_context(s, cid)));
        }
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TOTAL, total);
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    // On the heap because the element, stream and plan arrays are large for a stack frame.
    // make_unique value-initializes it, so the arrays without initializers start as zeros too.
    auto d = std::make_unique<DrawCall>();
    d->s = s;
    d->ctx = ctx;
    d->cid = cid;
    d->detail = vmsvga_trace_enabled() && vmsvga_trace_detail_enabled(s);
    d->decls = decls;
    d->decl_count = decl_count;
    d->ranges = ranges;
    d->range_count = range_count;
    if (d->detail) {
        detail_begin(*d, divisor_count, divisors);
    }
    VMSVGA3DDxvk *dxvk = s->dxvk;
    // These three carry the outcome from the steps to the tail: a null STAGE is success,
    // SCENE_OPEN tells whether a scene must still be ended, and FAILED_RANGE is set only when a
    // range failed.
    const char *stage = nullptr;
    bool scene_open = false;
    uint32_t failed_range = kNoSid;
    // The steps run in a lambda called on the spot, so that a return on failure leaves only the
    // steps. The tail below it then always runs and does the cleanup in one place.
    [&] {
        // Step 2: layout and batch plan.
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_LAYOUT);
        VMSVGA3DD3D9DrawBatchPlan batch;
        // The divisors arrive as plain 32-bit words and are read here as the device's divisor
        // type. The batch plan needs the stream count that this call produces, so it cannot come
        // first.
        bool laid = vmsvga3d_d3d9_vertex_layout(
            decls, decl_count, reinterpret_cast<const SVGA3dVertexDivisor *>(divisors),
            divisor_count, d->elements, kMaxElements, d->streams, kMaxStreams, &d->stream_count);
        bool planned = laid && vmsvga3d_d3d9_draw_batch_plan(d->stream_count, decl_count,
                                                             divisor_count, &batch);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_LAYOUT, t0);
        if (!laid) {
            stage = "vertex-layout";
            return;
        }
        if (d->detail) {
            detail_layout(*d);
        }
        if (!planned) {
            stage = "batch-plan";
            return;
        }
        // Step 3: the context's state; all of it after a switch or a failure.
        if (d->detail) {
            // The state steps write their lines straight out: the draw's
            // held lines go first.
            vmsvga_trace_flush();
        }
        t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_STATE);
        // After a failure the active id is kNoSid, which no context matches, so the next draw
        // replays in full whichever context it uses. Without a full replay, the reset is skipped
        // and the steps work from what is already on the device.
        bool full = ctx->legacy_full_replay || cid != s->svga3d->active_legacy_context_id;
        VMSVGA3DD3D9StateDevice dev = state_device(s);
        // The chain stops at the first step that fails, so STAGE names that step and the later
        // ones do not run. The reset must come before the apply steps, or it would wipe out what
        // they had set.
        if (full && !vmsvga3d_dxvk_renderer_reset_state(dxvk)) {
            stage = "reset-state-before";
        } else if (!vmsvga3d_d3d9_apply_targets(&dev, ctx, full)) {
            stage = "apply-targets";
        } else if (!vmsvga3d_d3d9_apply_fixed_state(&dev, ctx, full)) {
            stage = "apply-fixed-state";
        } else if (!vmsvga3d_d3d9_apply_textures(&dev, ctx, full)) {
            stage = "apply-textures";
        } else if (!vmsvga3d_d3d9_apply_shaders(&dev, ctx, full, decls, decl_count)) {
            stage = "apply-shaders";
        }
        // Step 4: the declaration.
        void *declaration = nullptr;
        if (!stage) {
            // The declaration comes from the renderer's cache, keyed by the element list, and is
            // not released here.
            declaration = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, d->elements);
            if (!declaration) {
                stage = "get-vertex-declaration";
            } else if (!vmsvga3d_dxvk_vertex_declaration_bind(dxvk, declaration)) {
                stage = "bind-vertex-declaration";
            }
        }
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_STATE, t0);
        if (stage) {
            return;
        }
        // The vertex buffer's size bounds every range plan; it is checked
        // before any buffer is locked.
        uint32_t first_sid = decls[0].surfaceId;
        // The table is searched only for an id in range. The two ways to fail are told apart below
        // so that the trace can name the right one.
        VMSVGA3DSurface *first = first_sid <= kMaxSid ? surface_of(s, first_sid) : nullptr;
        if (first_sid > kMaxSid) {
            stage = "vertex-buffer-sid-range";
            return;
        }
        if (!first) {
            stage = "vertex-buffer-missing";
            return;
        }
        // The range plans take this size as 32 bits, and a larger one would be cut to a small,
        // wrong bound.
        if (first->storage_bytes >= k4G) {
            stage = "vertex-buffer-too-large";
            return;
        }
        d->vertex_buffer_bytes = first->storage_bytes;
        // Step 5: the range plans, once.
        if (range_count <= kMaxPlannedRanges) {
            // Planning stops at the first failure, and one bad range leaves the whole set
            // uncached. With three ranges of which the second fails, the streams are flushed
            // without a bound, then issue_range plans and draws the first and reports the second.
            bool all = true;
            for (uint32_t i = 0; all && i < range_count; i++) {
                all = vmsvga3d_d3d9_draw_range_plan(&decls[0], &ranges[i],
                                                    uint32_t(d->vertex_buffer_bytes), &d->plans[i]);
            }
            d->plans_cached = all;
        }
        // Step 6: the streams.
        for (uint32_t k = 0; k < d->stream_count; k++) {
            const VMSVGA3DD3D9VertexStream &st = d->streams[k];
            if (st.surface_id > kMaxSid) {
                stage = "stream-sid-range";
                return;
            }
            VMSVGA3DSurface *surface = surface_of(s, st.surface_id);
            if (!surface) {
                stage = "stream-surface-missing";
                return;
            }
            // Recorded before needed_end runs, and read again by issue_range for the in-flight
            // marks.
            d->stream_surfaces[k] = surface;
            // Starts at the stride and grows when an element reaches past it: with stride 16, a
            // 16-byte element at offset 12 gives an end of 28. Without this, the last vertex's
            // final bytes could be missing from the flush.
            uint32_t elem_end = st.stride;
            // With any other frequency, the vertex number no longer gives the position in the
            // stream, and a stride of 0 reads the same place for every vertex.
            bool exact = st.frequency == 1 && st.stride != 0;
            for (uint32_t e = 0; e < kMaxElements - 1 && d->elements[e].stream != 0xFF; e++) {
                const VMSVGA3DD3D9VertexElement &el = d->elements[e];
                if (el.stream != k) {
                    continue;
                }
                // The size table is read only up to index 16. An element of a higher type has no
                // size to add, so the stream loses its exact flag, but the draw goes on.
                if (el.type > 16) {
                    exact = false;
                    continue;
                }
                elem_end =
                    std::max<uint32_t>(elem_end, el.offset + vmsvga3d_d3d9_decl_type_size[el.type]);
            }
            d->stream_elem_end[k] = elem_end;
            d->stream_exact[k] = exact;
            // needed_end reads the host copy, so it is not called without one. The materialize
            // call below then refuses the surface and names the stage.
            uint32_t needed = surface->dxvk_surface ? needed_end(*d, k) : 0xFFFFFFFFu;
            t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_RESOURCE);
            bool made = vmsvga3d_dxvk_materialize_buffer_bounded(s, surface, 0, needed);
            zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_RESOURCE, t0);
            if (!made) {
                stage = "materialize-vertex-buffer";
                return;
            }
            // The source is bound after the buffer is made, because a rebuild may have replaced
            // the host resource. The bytes are in place by then as well.
            if (!vmsvga3d_dxvk_set_stream_source(dxvk, k, surface->dxvk_surface, st.source_offset,
                                                 st.stride)) {
                stage = "set-stream-source";
                return;
            }
            if (!vmsvga3d_dxvk_set_stream_frequency(dxvk, k, st.frequency)) {
                stage = "set-stream-frequency";
                return;
            }
            if (d->detail) {
                detail_stream_bind(*d, k, needed);
            }
        }
        if (d->detail) {
            vmsvga_trace_line("VMVGA-D3D9-DRAW batch streams=%u begin_scene=%u end_scene=%u "
                              "vertex_buffer_bytes=%u\n",
                              batch.stream_count, unsigned(batch.begin_scene),
                              unsigned(batch.end_scene), uint32_t(d->vertex_buffer_bytes));
        }
        // Steps 8 to 10: the scene and its draws.
        if (batch.begin_scene) {
            if (!vmsvga3d_dxvk_begin_scene(dxvk)) {
                stage = "begin-scene";
                return;
            }
            // Set only after the scene has really begun, so the tail does not end one that never
            // started.
            scene_open = true;
        }
        for (uint32_t i = 0; i < range_count; i++) {
            // The first failing range ends the draw. The ranges before it have already gone to the
            // device and are not taken back.
            if (!issue_range(*d, i, &stage)) {
                failed_range = i;
                return;
            }
        }
        if (batch.end_scene) {
            // Cleared before the call, so that a failed end is not followed by a second one in the
            // tail.
            scene_open = false;
            if (!vmsvga3d_dxvk_end_scene(dxvk)) {
                stage = "end-scene";
            }
        }
    }();
    uint64_t tail = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TOTAL);
    bool trace = vmsvga_trace_enabled();
    if (!stage) {
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_STATE);
        // Only a draw that succeeded to the end may clear the replay flag. From here on, the
        // device holds this context's state and its next draw can apply less.
        ctx->legacy_full_replay = false;
        s->svga3d->active_legacy_context_id = cid;
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_STATE, t0);
        if (d->detail) {
            t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TRACE);
            const SVGA3dSurfaceImageId &rt0 = target(*d, SVGA3D_RT_COLOR0);
            const SVGA3dSurfaceImageId &depth = target(*d, SVGA3D_RT_DEPTH);
            vmsvga_trace_line("VMVGA-D3D9-DRAW result=OK cid=%u ranges=%u streams=%u "
                              "rt0=%u:%u:%u depth=%u:%u:%u vs=%u ps=%u\n",
                              cid, range_count, d->stream_count, rt0.sid, rt0.face, rt0.mipmap,
                              depth.sid, depth.face, depth.mipmap, ctx->bound_shader[0],
                              ctx->bound_shader[1]);
            zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TRACE, t0);
        }
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TOTAL, tail);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TOTAL, total);
        return VMSVGA3D_D3D9_ACCEL_COMPLETE;
    }
    if (trace) {
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TRACE);
        // A failure within a range is printed with the range's number. Every other failure goes
        // through the common line, which has no range to show.
        if (failed_range != kNoSid) {
            vmsvga_trace_line("VMVGA-D3D9-DRAW fail cid=%u range=%u stage=%s\n", cid, failed_range,
                              stage);
        } else {
            fail(*d, stage);
        }
        if (scene_open) {
            vmsvga_trace_line("VMVGA-D3D9-DRAW cleanup cid=%u forced-end-scene\n", cid);
        }
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TRACE, t0);
    }
    if (scene_open) {
        // The next draw must not find a scene begun.
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_END_SCENE);
        vmsvga3d_dxvk_end_scene(dxvk);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_END_SCENE, t0);
    }
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_STATE);
    // Set before the reset, so the next draw replays everything even if the reset itself fails. In
    // that case the full replay also starts with another reset.
    ctx->legacy_full_replay = true;
    s->svga3d->active_legacy_context_id = kNoSid;
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_STATE, t0);
    t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_RESET_STATE);
    // The reset is the left operand on purpose: it runs whether or not tracing is on, and TRACE
    // decides only about the line. A failed reset does not change the result, which is FAILED
    // already.
    if (!vmsvga3d_dxvk_renderer_reset_state(dxvk) && trace) {
        vmsvga_trace_line("VMVGA-D3D9-DRAW fail cid=%u stage=reset-state-after\n", cid);
    }
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_RESET_STATE, t0);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TAIL_TOTAL, tail);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_D3D9_DRAW_TOTAL, total);
    return VMSVGA3D_D3D9_ACCEL_FAILED;
}

// Lets code outside this renderer give back a native shader handle without calling the renderer's
// own destroy function directly.
void vmsvga3d_dxvk_d3d9_shader_release(void *native_shader)
{
    vmsvga3d_dxvk_shader_destroy(native_shader);
}

#endif
