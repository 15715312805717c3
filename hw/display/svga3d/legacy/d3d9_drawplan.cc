// Legacy draw and transfer plans for the Direct3D 9 device: vertex layouts
// and streams, primitive ranges, index bounds, clears, surface copies,
// surface DMA, presents and queries. Pure functions of their arguments.
#include "hw/display/vmware_vga_d3d9_drawplan.h"

#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <emmintrin.h>

#include <cstring>

namespace
{

// SVGA3D primitive types.
constexpr uint32_t PRIM_TRIANGLELIST = 1, PRIM_POINTLIST = 2, PRIM_LINELIST = 3, PRIM_LINESTRIP = 4,
                   PRIM_TRIANGLESTRIP = 5, PRIM_TRIANGLEFAN = 6;
// D3DPRIMITIVETYPE.
constexpr uint32_t D3DPT_POINTLIST = 1, D3DPT_LINELIST = 2, D3DPT_LINESTRIP = 3,
                   D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLESTRIP = 5, D3DPT_TRIANGLEFAN = 6;
constexpr uint32_t D3DFMT_INDEX16 = 101, D3DFMT_INDEX32 = 102;
constexpr uint32_t D3DDECLTYPE_UNUSED = 17;
// Caps the streams and declarations of one batch, and the stream count the geometry decoder
// accepts. The element reader's own test, a stream number above 31, draws the same line.
constexpr uint32_t MAX_STREAMS = 32;
// Upper bound on the work of one index scan. A larger count is refused outright, not scanned in
// part, so reported bounds cover the full range asked for.
constexpr uint32_t MAX_SCAN_INDICES = 65536;

constexpr uint32_t SURFACE_CUBEMAP = 0x1, SURFACE_VOLUME = 0x8000;
constexpr uint32_t HINT_TEXTURE = 0x20, HINT_RENDERTARGET = 0x40;
constexpr uint32_t D3DUSAGE_RENDERTARGET = 0x1;
constexpr uint32_t D3DTEXF_NONE = 0, D3DTEXF_POINT = 1;

// Either sign is enough: the host resource type, or the guest's surface flag. The flag also
// catches a surface that is not resident and so may have no volume resource to show yet.
bool is_volume(const VMSVGA3DD3D9TransferSurface *s)
{
    return s->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE ||
           (s->surface_flags & SURFACE_VOLUME);
}

// Volume textures are left out on purpose. The copy plan turns them away through is_volume before
// asking this, and the DMA plan asks only after its switch has picked plain surfaces, textures and
// cubes.
bool is_texture(const VMSVGA3DD3D9TransferSurface *s)
{
    return s->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE ||
           s->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE;
}

} // namespace

// Size in bytes of one vertex element, indexed by declaration type 0 to 16. The terminator type 17
// has no entry, so a reader has to check the type before indexing.
const uint8_t vmsvga3d_d3d9_decl_type_size[17] = {4, 8, 12, 16, 4, 4, 4, 8, 4,
                                                  4, 8, 4,  8,  4, 4, 4, 8};

// Groups consecutive declarations of one surface into streams and writes one element per
// declaration, in the same order, so elements[i] describes decls[i]; the bounds decoder relies on
// that pairing. Only neighbours are merged: surfaces A, B, A give three streams. On failure
// stream_count is left unwritten, though streams and elements may already be partly filled.
bool vmsvga3d_d3d9_vertex_layout(const SVGA3dVertexDecl *decls, uint32_t decl_count,
                                 const SVGA3dVertexDivisor *divisors, uint32_t divisor_count,
                                 VMSVGA3DD3D9VertexElement *elements, uint32_t element_capacity,
                                 VMSVGA3DD3D9VertexStream *streams, uint32_t stream_capacity,
                                 uint32_t *stream_count)
{
    // The element array needs one slot more than there are declarations, for the terminator; the
    // sum is taken in 64 bits so that a count of UINT32_MAX cannot wrap to zero. Divisors are
    // either absent or given one per declaration.
    if (!decls || !elements || !streams || !stream_count || decl_count == 0 ||
        uint64_t(element_capacity) < uint64_t(decl_count) + 1 ||
        (divisor_count && (!divisors || divisor_count != decl_count))) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < decl_count;) {
        const SVGA3dVertexDecl &first = decls[i];
        uint32_t lo = first.offset, hi = first.offset;
        uint32_t end = i + 1;
        while (end < decl_count && decls[end].surfaceId == first.surfaceId) {
            // With a stride, a declaration joins the run only while the span of offsets stays
            // below that stride. For stride 24, offsets 0, 12 and 20 share one stream, but offset
            // 24 gives 24 - 0 >= 24 and starts a new one. That separates interleaved attributes
            // from arrays laid one after another in the same buffer.
            if (first.stride) {
                uint32_t nlo = decls[end].offset < lo ? decls[end].offset : lo;
                uint32_t nhi = decls[end].offset > hi ? decls[end].offset : hi;
                if (uint64_t(nhi) - nlo >= first.stride) {
                    break;
                }
                lo = nlo;
                hi = nhi;
            } else {
                // Without a stride there is no vertex size to limit the run, so only the lowest
                // offset matters and the whole run of this surface becomes one stream.
                lo = decls[end].offset < lo ? decls[end].offset : lo;
            }
            ++end;
        }
        if (n >= stream_capacity) {
            return false;
        }
        // The divisor of the run's first declaration stands for the stream. Zero, or no divisors,
        // becomes 1, the plain frequency that the bounds decoder insists on.
        uint32_t frequency = divisor_count ? divisors[i] : 0;
        streams[n] = {first.surfaceId, lo, first.stride, frequency ? frequency : 1, i, end - i};
        // Offsets are rebased on the stream's lowest one, which the stream itself carries as its
        // source offset. With declarations at 32 and 44 the stream starts at 32 and the elements
        // sit at 0 and 12. This has to wait until the run is complete, because a later declaration
        // can still lower lo.
        for (uint32_t k = i; k < end; ++k) {
            elements[k] = {uint16_t(n),
                           uint16_t(decls[k].offset - lo),
                           uint8_t(decls[k].type),
                           uint8_t(decls[k].method),
                           uint8_t(decls[k].usage),
                           uint8_t(decls[k].usageIndex)};
        }
        ++n;
        i = end;
    }
    // Direct3D 9 reads a declaration array until it meets this end marker, stream 0xFF with the
    // unused type, so it must follow the last real element.
    elements[decl_count] = {0xFF, 0, uint8_t(D3DDECLTYPE_UNUSED), 0, 0, 0};
    *stream_count = n;
    return true;
}

// Maps by an explicit switch because the two numberings differ: a triangle list is 1 in SVGA3D and
// 4 in Direct3D. An unknown type returns false and leaves the output untouched.
bool vmsvga3d_d3d9_primitive_type(uint32_t type, uint32_t primitive_count, uint32_t *d3d_primitive)
{
    if (!d3d_primitive) {
        return false;
    }
    uint32_t p;
    switch (type) {
    case PRIM_TRIANGLELIST:
        p = D3DPT_TRIANGLELIST;
        break;
    case PRIM_POINTLIST:
        p = D3DPT_POINTLIST;
        break;
    case PRIM_LINELIST:
        p = D3DPT_LINELIST;
        break;
    case PRIM_LINESTRIP:
        p = D3DPT_LINESTRIP;
        break;
    case PRIM_TRIANGLESTRIP:
        p = D3DPT_TRIANGLESTRIP;
        break;
    case PRIM_TRIANGLEFAN:
        p = D3DPT_TRIANGLEFAN;
        break;
    default:
        return false;
    }
    // A strip or fan of one triangle uses the same three vertices in the same order as a list of
    // one, so it is issued as a list. Both formulas agree on the count: 1 + 2 and 3 * 1.
    if ((p == D3DPT_TRIANGLESTRIP || p == D3DPT_TRIANGLEFAN) && primitive_count == 1) {
        p = D3DPT_TRIANGLELIST;
    }
    *d3d_primitive = p;
    return true;
}

// Takes the Direct3D numbering, not the SVGA3D one, so a guest type must first pass through
// vmsvga3d_d3d9_primitive_type. Zero stands for an empty draw, an unknown type and a count beyond
// 32 bits alike; callers treat it as nothing to decode.
uint32_t vmsvga3d_d3d9_primitive_vertex_count(uint32_t d3d_primitive, uint32_t primitive_count)
{
    if (primitive_count == 0) {
        return 0;
    }
    // The products are formed in 64 bits so that overflow can be seen. A list of 0x60000000
    // triangles needs 0x120000000 vertices, which in 32 bits would look like a modest 0x20000000;
    // here it ends as 0.
    uint64_t n = primitive_count;
    uint64_t v;
    switch (d3d_primitive) {
    case D3DPT_POINTLIST:
        v = n;
        break;
    case D3DPT_LINELIST:
        v = 2 * n;
        break;
    case D3DPT_LINESTRIP:
        v = n + 1;
        break;
    case D3DPT_TRIANGLELIST:
        v = 3 * n;
        break;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN:
        v = n + 2;
        break;
    default:
        return 0;
    }
    return v > UINT32_MAX ? 0 : uint32_t(v);
}

// Any width other than 2 maps to the 32-bit format, so the caller has to have ruled out odd
// widths, as the draw range plan does before it calls this.
uint32_t vmsvga3d_d3d9_index_format(uint32_t index_width)
{
    return index_width == 2 ? D3DFMT_INDEX16 : D3DFMT_INDEX32;
}

// The vertex range an indexed draw may touch, in 64 bits: a count that is
// negative, or larger than the vertex buffer holds, is refused rather than
// wrapped into a huge flush and draw.
bool vmsvga3d_d3d9_indexed_draw(const SVGA3dVertexDecl *first_decl,
                                const SVGA3dPrimitiveRange *range, uint32_t vertex_buffer_bytes,
                                VMSVGA3DD3D9IndexedDraw *draw)
{
    if (!first_decl || !range || !draw || range->indexWidth == 0) {
        return false;
    }
    int64_t count;
    if (first_decl->last) {
        // The guest's hint bounds the draw no further than the buffer.
        count = int64_t(first_decl->last) - int64_t(first_decl->first);
        uint32_t stride = first_decl->stride;
        if (count < 0 || (stride && count > int64_t(vertex_buffer_bytes / stride))) {
            return false;
        }
    } else {
        // No hint was given, so the vertex count is worked out from the buffer, which needs a
        // stride to divide by.
        uint32_t stride = first_decl->stride;
        if (stride == 0) {
            return false;
        }
        // Whole vertices in the buffer, less those before the draw's start. For 1200 bytes at
        // stride 12 that is 100 held; with first 0, bias 10 and offset 24 it leaves 100 - 10 - 2 =
        // 88.
        int64_t held = vertex_buffer_bytes / stride;
        count = held - int64_t(first_decl->first) - int64_t(range->indexBias) -
                int64_t(first_decl->offset / stride);
        // A negative bias can push the result above what the buffer holds: 100 held with a bias of
        // -10 gives 110. That is refused here, just like a start beyond the end, which makes the
        // count negative.
        if (count < 0 || count > held) {
            return false;
        }
    }
    draw->num_vertices = uint32_t(count);
    // The minimum stays 0 because the bias travels separately as the base vertex, which Direct3D
    // adds to each index. The guest gives the index position in bytes, so it is divided into index
    // units: byte 12 at width 2 is index 6.
    draw->min_vertex_index = 0;
    draw->base_vertex_index = range->indexBias;
    draw->start_index = range->indexOffset / range->indexWidth;
    draw->primitive_count = range->primitiveCount;
    return true;
}

// Turns one guest range into either a plain or an indexed draw. When it fails with valid pointers,
// plan->failure names the stage that refused; with a null argument the plan is not written at all.
// After a failure past the primitive type, the fields set so far stay filled, so the return value
// decides whether the plan may be used.
bool vmsvga3d_d3d9_draw_range_plan(const SVGA3dVertexDecl *first_decl,
                                   const SVGA3dPrimitiveRange *range, uint32_t vertex_buffer_bytes,
                                   VMSVGA3DD3D9DrawRangePlan *plan)
{
    if (!first_decl || !range || !plan) {
        return false;
    }
    uint32_t prim;
    if (!vmsvga3d_d3d9_primitive_type(range->primType, range->primitiveCount, &prim)) {
        memset(plan, 0, sizeof(*plan));
        plan->failure = "primitive-type";
        return false;
    }
    memset(plan, 0, sizeof(*plan));
    plan->primitive_type = prim;
    plan->primitive_count = range->primitiveCount;
    plan->index_surface_id = range->indexSurfaceId;
    // An invalid index surface id is the guest's way of asking for a draw without indices. The
    // bias then serves as the first vertex, and the width and vertex range checks below do not
    // apply.
    if (range->indexSurfaceId == SVGA3D_INVALID_ID) {
        plan->unbind_indices = true;
        plan->start_vertex = uint32_t(range->indexBias);
        plan->action = VMSVGA3D_D3D9_DRAW_ACTION_NONINDEXED;
        return true;
    }
    // The width is tested before the indexed plan because that function refuses only a width of
    // zero, and before the format mapping, which takes anything but 2 as 32-bit.
    if (range->indexWidth != 2 && range->indexWidth != 4) {
        plan->failure = "index-width";
        return false;
    }
    if (!vmsvga3d_d3d9_indexed_draw(first_decl, range, vertex_buffer_bytes, &plan->indexed)) {
        plan->failure = "vertex-range";
        return false;
    }
    plan->action = VMSVGA3D_D3D9_DRAW_ACTION_INDEXED;
    plan->sync_index_buffer = true;
    plan->index_format = vmsvga3d_d3d9_index_format(range->indexWidth);
    return true;
}

// Checks the counts of a whole batch and sets the steps that frame it. The stream count cannot
// exceed the declaration count, since the layout builds each stream from at least one declaration,
// and divisors follow the layout's rule of none or one each.
bool vmsvga3d_d3d9_draw_batch_plan(uint32_t stream_count, uint32_t vertex_decl_count,
                                   uint32_t divisor_count, VMSVGA3DD3D9DrawBatchPlan *plan)
{
    if (!plan || stream_count < 1 || stream_count > MAX_STREAMS || vertex_decl_count < 1 ||
        vertex_decl_count > MAX_STREAMS || vertex_decl_count < stream_count ||
        (divisor_count && divisor_count != vertex_decl_count)) {
        return false;
    }
    *plan = {};
    plan->sync_vertex_buffers = plan->create_or_reuse_vertex_declaration = plan->begin_scene = true;
    // The scene is ended and the streams are reset after a failed draw too, so a failure does not
    // leave the device inside a scene or with this batch's buffers bound. Dirty flags, in
    // contrast, are cleared only on success, which keeps a failed batch's uploads pending.
    plan->end_scene = plan->end_scene_after_draw_failure = true;
    plan->stream_count = stream_count;
    plan->reset_stream_sources = plan->reset_streams_after_draw_failure = true;
    // Stream frequencies are device state that outlives the draw, so they need resetting only when
    // this batch carried divisors.
    plan->reset_stream_frequencies = divisor_count != 0;
    plan->clear_vertex_dirty_on_success = plan->clear_index_dirty_on_success = true;
    plan->track_context_usage_on_success = true;
    return true;
}

namespace
{

// Unsigned minimum and maximum through signed compares: flipping the top bit
// maps unsigned order onto signed order.
template <typename T> void scan_tail(const uint8_t *p, uint32_t n, uint32_t *lo, uint32_t *hi)
{
    // Values are copied out by memcpy because the index data may start at any byte address. The
    // bounds are widened, never restarted, so the vector loops can hand over their partial result
    // and let this finish the last few.
    for (uint32_t i = 0; i < n; ++i) {
        T v;
        memcpy(&v, p + i * sizeof(T), sizeof(T));
        *lo = v < *lo ? v : *lo;
        *hi = v > *hi ? v : *hi;
    }
}

// Handles 16 indices, or 32 bytes, per round and leaves the rest to scan_tail. With n = 37 there
// are two rounds, and the tail reads 5 indices from byte 64.
void scan16(const uint8_t *p, uint32_t n, uint32_t *lo, uint32_t *hi)
{
    // SSE2 has 16-bit minimum and maximum only for signed values. With the flip, 1 becomes 0x8001
    // (-32767) and 0xFFFF becomes 0x7FFF (32767), so their unsigned order survives the signed
    // compare.
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    // Starting values are the extremes in flipped form: the minimum begins at the largest signed
    // value and the maximum at the smallest, so the first block replaces or equals them.
    __m128i vmin = _mm_set1_epi16(0x7FFF), vmax = _mm_set1_epi16(int16_t(0x8000));
    uint32_t blocks = n / 16;
    for (uint32_t b = 0; b < blocks; ++b) {
        __m128i a =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + b * 32)), flip);
        __m128i c = _mm_xor_si128(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + b * 32 + 16)), flip);
        vmin = _mm_min_epi16(vmin, _mm_min_epi16(a, c));
        vmax = _mm_max_epi16(vmax, _mm_max_epi16(a, c));
    }
    // Folds the eight lanes into the scalar bounds, undoing the flip with the same XOR first. With
    // no full block the vectors hold just their starting values, so there is nothing to fold.
    if (blocks) {
        uint16_t mins[8], maxs[8];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mins), _mm_xor_si128(vmin, flip));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(maxs), _mm_xor_si128(vmax, flip));
        for (int i = 0; i < 8; ++i) {
            *lo = mins[i] < *lo ? mins[i] : *lo;
            *hi = maxs[i] > *hi ? maxs[i] : *hi;
        }
    }
    scan_tail<uint16_t>(p + blocks * 32, n % 16, lo, hi);
}

// Picks a where the mask lane is all ones and b where it is zero. SSE2 has no 32-bit minimum or
// maximum, so scan32 builds them from a compare and this blend.
__m128i select32(__m128i take_a, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b));
}

// Same scheme as scan16 with four lanes: each round covers 8 indices as two 16-byte halves, so
// both scans advance 32 bytes per block and the tail begins at blocks * 32.
void scan32(const uint8_t *p, uint32_t n, uint32_t *lo, uint32_t *hi)
{
    const __m128i flip = _mm_set1_epi32(int32_t(0x80000000u));
    __m128i vmin = _mm_set1_epi32(0x7FFFFFFF), vmax = _mm_set1_epi32(int32_t(0x80000000u));
    uint32_t blocks = n / 8;
    for (uint32_t b = 0; b < blocks; ++b) {
        for (int half = 0; half < 2; ++half) {
            __m128i a = _mm_xor_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + b * 32 + half * 16)), flip);
            vmin = select32(_mm_cmplt_epi32(a, vmin), a, vmin);
            vmax = select32(_mm_cmpgt_epi32(a, vmax), a, vmax);
        }
    }
    if (blocks) {
        uint32_t mins[4], maxs[4];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(mins), _mm_xor_si128(vmin, flip));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(maxs), _mm_xor_si128(vmax, flip));
        for (int i = 0; i < 4; ++i) {
            *lo = mins[i] < *lo ? mins[i] : *lo;
            *hi = maxs[i] > *hi ? maxs[i] : *hi;
        }
    }
    scan_tail<uint32_t>(p + blocks * 32, n % 8, lo, hi);
}

} // namespace

// Finds the smallest and largest index in a range of an index buffer. Both outputs are written
// only on success. A strip-restart value such as 0xFFFF gets no special treatment and counts as an
// ordinary index.
bool vmsvga3d_d3d9_scan_index_bounds(const uint8_t *data, uint32_t data_size, uint32_t index_width,
                                     uint32_t start_index, uint32_t index_count,
                                     uint32_t *min_index_out, uint32_t *max_index_out)
{
    if (!data || !min_index_out || !max_index_out || index_count == 0 ||
        index_count > MAX_SCAN_INDICES || (index_width != 2 && index_width != 4)) {
        return false;
    }
    // Byte positions are computed in 64 bits, as start_index * 4 can exceed 32. For width 2, start
    // 10 and count 6 the range is bytes 20 to 32, so a 32-byte buffer passes and a 31-byte one is
    // refused.
    uint64_t begin = uint64_t(index_width) * start_index;
    uint64_t end = begin + uint64_t(index_width) * index_count;
    if (end > data_size) {
        return false;
    }
    // These starting values cannot reach the caller, because index_count is at least 1 here and
    // the first index replaces both.
    uint32_t lo = UINT32_MAX, hi = 0;
    if (index_width == 2) {
        scan16(data + begin, index_count, &lo, &hi);
    } else {
        scan32(data + begin, index_count, &lo, &hi);
    }
    *min_index_out = lo;
    *max_index_out = hi;
    return true;
}

// Reads one float element of one vertex from the CPU copy of its stream. The arrays carry no
// length, so the caller has to make sure that element->stream lies within them. On failure values
// may be partly overwritten, while component_count changes only on success.
bool vmsvga3d_d3d9_vertex_element_values(VMSVGA3DSurface *const *stream_surfaces,
                                         const VMSVGA3DD3D9VertexStream *streams,
                                         const VMSVGA3DD3D9VertexElement *element,
                                         uint32_t vertex_index, float values[4],
                                         uint32_t *component_count)
{
    if (!stream_surfaces || !streams || !element || !values || !component_count ||
        element->stream > 31) {
        return false;
    }
    const VMSVGA3DD3D9VertexStream &st = streams[element->stream];
    const VMSVGA3DSurface *surf = stream_surfaces[element->stream];
    if (st.stride == 0 || !surf || surf->mip_count != 1 || !surf->mips || !surf->mips[0].data) {
        return false;
    }
    const VMSVGA3DSurfaceImage &img = surf->mips[0];
    // Vertex 3 at stride 20 with element offset 12 and source offset 0 lies at byte 72; a
    // two-float element then needs a buffer of at least 80 bytes. The first factor is widened
    // before multiplying, so a large vertex index does not wrap back into the buffer.
    uint64_t at = uint64_t(vertex_index) * st.stride + st.source_offset + element->offset;
    // Order matters: at is compared with the size first so that the later subtraction cannot go
    // below zero, and the type is checked before it indexes the size table.
    if (at > img.data_size || element->type > 16 ||
        img.data_size - at < vmsvga3d_d3d9_decl_type_size[element->type]) {
        return false;
    }
    // Only types 0 to 3, one to four plain floats, are decoded; packed and normalised formats are
    // refused. This is what makes type + 1 the component count below.
    if (element->type > 3) {
        return false;
    }
    uint32_t n = element->type + 1u;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, img.data + at + 4 * i, 4);
        // An exponent of all ones means infinity or NaN. Either would spoil the minimum and
        // maximum, NaN because its comparisons are false, so the whole read fails instead.
        if ((bits & 0x7F800000u) == 0x7F800000u) {
            return false;
        }
        memcpy(&values[i], &bits, 4);
    }
    *component_count = n;
    return true;
}

namespace
{

constexpr uint32_t DECLUSAGE_POSITION = 0, DECLUSAGE_TEXCOORD = 5, DECLUSAGE_POSITIONT = 9;
// Limits the per-vertex loop of the bounds decoder, which reads up to two elements for each vertex
// the draw refers to and does not merge repeated indices.
constexpr uint32_t MAX_DECODED_VERTICES = 65536;

// The decoder works on mips[0] alone, so a surface qualifies only with exactly one image whose
// data is present in CPU memory.
bool single_image(const VMSVGA3DSurface *s)
{
    return s && s->mip_count == 1 && s->mips && s->mips[0].data;
}

// Adds one decoded sample of N components to B, which tracks at most
// LIMIT of them.
void add_sample(VMSVGA3DD3D9VertexBounds *b, const float *v, uint32_t n, uint32_t limit)
{
    // The first sample fixes how many components are tracked, and later ones can only update
    // those. A four-float position with limit 3 keeps x, y and z and drops w.
    uint32_t k = n < limit ? n : limit;
    if (!b->valid) {
        for (uint32_t i = 0; i < k; ++i) {
            b->min[i] = b->max[i] = v[i];
        }
        b->components = k;
        b->valid = true;
    } else {
        for (uint32_t i = 0; i < k && i < b->components; ++i) {
            b->min[i] = v[i] < b->min[i] ? v[i] : b->min[i];
            b->max[i] = v[i] > b->max[i] ? v[i] : b->max[i];
        }
    }
    b->samples++;
}

} // namespace

// Walks the vertices a draw plan refers to and gathers the bounds of position and texture
// coordinate 0. The plan must come from the same range, since the index width is taken from range
// and the start and limits from plan. Use the bounds only when it returns true: a failure midway
// leaves those of the vertices read so far, with valid set. A null reason is allowed.
bool vmsvga3d_d3d9_decode_geometry_bounds(VMSVGA3DSurface *const *stream_surfaces,
                                          const VMSVGA3DD3D9VertexStream *streams,
                                          const VMSVGA3DD3D9VertexElement *elements,
                                          const SVGA3dVertexDecl *decls, uint32_t decl_count,
                                          const VMSVGA3DD3D9DrawRangePlan *plan,
                                          const SVGA3dPrimitiveRange *range,
                                          VMSVGA3DSurface *index_surface, uint32_t stream_count,
                                          VMSVGA3DD3D9VertexBounds *position,
                                          VMSVGA3DD3D9VertexBounds *uv, const char **reason)
{
    const char *unused;
    reason = reason ? reason : &unused;
    *reason = "invalid-arguments";
    if (!position || !uv) {
        return false;
    }
    memset(position, 0, sizeof(*position));
    memset(uv, 0, sizeof(*uv));
    if (!stream_surfaces || !streams || !elements || !plan || !range ||
        stream_count > MAX_STREAMS) {
        return false;
    }
    const VMSVGA3DD3D9VertexElement *pos_el = nullptr, *uv_el = nullptr;
    // The first match wins for each kind, and either one alone is enough to go on. Null
    // declarations skip the loop and end in the missing-declaration reason below, not as an
    // invalid argument.
    for (uint32_t i = 0; decls && i < decl_count; ++i) {
        uint32_t usage = decls[i].usage;
        if (!pos_el && (usage == DECLUSAGE_POSITION || usage == DECLUSAGE_POSITIONT)) {
            pos_el = &elements[i];
        }
        if (!uv_el && usage == DECLUSAGE_TEXCOORD && decls[i].usageIndex == 0) {
            uv_el = &elements[i];
        }
    }
    if (!pos_el && !uv_el) {
        *reason = "no-position-or-texcoord-declaration";
        return false;
    }
    if (stream_count == 0) {
        *reason = "no-vertex-streams";
        return false;
    }
    // Each stream of the draw must qualify, even one that feeds neither position nor texture
    // coordinate. Any frequency but 1 is refused, because the loop below advances all attributes
    // by the same vertex number.
    for (uint32_t k = 0; k < stream_count; ++k) {
        if (streams[k].frequency != 1) {
            *reason = "instanced-stream-unsupported";
            return false;
        }
        if (!single_image(stream_surfaces[k])) {
            *reason = "cpu-shadow-unavailable";
            return false;
        }
    }
    bool indexed = plan->action == VMSVGA3D_D3D9_DRAW_ACTION_INDEXED;
    uint32_t width = range->indexWidth;
    uint32_t count;
    // The index surface is touched only for an indexed draw, so it may be null otherwise. The
    // count here is of indices to read, which for a triangle list is three per triangle however
    // many vertices they share.
    if (indexed) {
        count = vmsvga3d_d3d9_primitive_vertex_count(plan->primitive_type,
                                                     plan->indexed.primitive_count);
        if (!single_image(index_surface)) {
            *reason = "index-cpu-shadow-unavailable";
            return false;
        }
        if (width != 2 && width != 4) {
            *reason = "unsupported-index-width";
            return false;
        }
    } else {
        count = vmsvga3d_d3d9_primitive_vertex_count(plan->primitive_type, plan->primitive_count);
    }
    if (count == 0) {
        *reason = "empty-or-unsupported-primitive";
        return false;
    }
    if (count > MAX_DECODED_VERTICES) {
        *reason = "vertex-decode-limit";
        return false;
    }
    // An element of a stream the draw does not have reads nothing.
    auto read = [&](const VMSVGA3DD3D9VertexElement *el, uint32_t vertex, float *v, uint32_t *n) {
        // The stream number is tested before the reader uses it to index the arrays, whose length
        // only this function knows. At least two components are required, so a single-float
        // position or coordinate counts as unreadable.
        return el->stream < stream_count &&
               vmsvga3d_d3d9_vertex_element_values(stream_surfaces, streams, el, vertex, v, n) &&
               *n >= 2;
    };
    for (uint32_t j = 0; j < count; ++j) {
        uint64_t vertex;
        if (indexed) {
            const VMSVGA3DSurfaceImage &img = index_surface->mips[0];
            uint64_t at = uint64_t(width) * (uint64_t(plan->indexed.start_index) + j);
            if (at + width > img.data_size) {
                *reason = "index-buffer-out-of-bounds";
                return false;
            }
            uint32_t index;
            if (width == 2) {
                uint16_t i16;
                memcpy(&i16, img.data + at, 2);
                index = i16;
            } else {
                memcpy(&index, img.data + at, 4);
            }
            // The index is held against the plan's range as stored, before the base vertex is
            // added, since that range is expressed in raw index values.
            uint64_t lo = plan->indexed.min_vertex_index;
            if (index < lo || index >= lo + plan->indexed.num_vertices) {
                *reason = "index-outside-draw-vertex-range";
                return false;
            }
            // The base may be negative, so the sum is signed and 64 bits wide. With base -2, index
            // 5 reads vertex 3, while index 1 would give -1 and ends the decode.
            int64_t v = int64_t(index) + plan->indexed.base_vertex_index;
            if (v < 0 || v > int64_t(UINT32_MAX)) {
                *reason = "vertex-index-out-of-range";
                return false;
            }
            vertex = uint64_t(v);
        } else {
            // A start vertex near the top of the 32-bit range would wrap to the beginning of the
            // buffer; the 64-bit sum makes that visible and stops instead.
            vertex = uint64_t(j) + plan->start_vertex;
            if (vertex > UINT32_MAX) {
                *reason = "vertex-index-overflow";
                return false;
            }
        }
        float v[4];
        uint32_t n = 0;
        if (pos_el) {
            if (!read(pos_el, uint32_t(vertex), v, &n)) {
                *reason = "position-format-or-shadow-unavailable";
                return false;
            }
            add_sample(position, v, n, 3);
        }
        if (uv_el) {
            if (!read(uv_el, uint32_t(vertex), v, &n)) {
                *reason = "uv-format-or-shadow-unavailable";
                return false;
            }
            add_sample(uv, v, n, 2);
        }
    }
    if ((pos_el && !position->valid) || (uv_el && !uv->valid)) {
        *reason = "no-vertices-decoded";
        return false;
    }
    *reason = "ok";
    return true;
}

// Keeps the three low bits, which are the Direct3D 9 target, depth and stencil clears, and drops
// whatever else the guest set: 0x9 becomes 0x1. The result can be 0, which the clear plan still
// accepts.
uint32_t vmsvga3d_d3d9_clear_flags(uint32_t flags)
{
    return flags & 0x7;
}

bool vmsvga3d_d3d9_clear_plan(uint32_t flags, uint32_t color, float depth, uint32_t stencil,
                              uint32_t rect_count, uint32_t target_width, uint32_t target_height,
                              uint32_t active_render_target_mask, VMSVGA3DD3D9ClearPlan *plan)
{
    // The top bit is refused because the size is cast to int32_t for the scissor rectangle, where
    // it would turn negative.
    if (!plan || target_width == 0 || (target_width & 0x80000000u) || target_height == 0 ||
        (target_height & 0x80000000u)) {
        return false;
    }
    *plan = {};
    plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
    plan->cpu_fallback_allowed = plan->require_color0 = true;
    // The scissor is replaced by one covering the full target, from 0 to width and height, so that
    // a rectangle left from an earlier draw does not cut the clear short. Saving and restoring
    // keep the guest's own setting intact.
    plan->save_scissor = plan->override_scissor = plan->restore_scissor = true;
    plan->clear = plan->track_active_render_targets = true;
    plan->flags = vmsvga3d_d3d9_clear_flags(flags);
    plan->color = color;
    plan->depth = depth;
    plan->stencil = stencil;
    plan->rect_count = rect_count;
    plan->active_render_target_mask = active_render_target_mask;
    plan->convert_rectangles = rect_count != 0;
    plan->clear_scissor = {0, 0, int32_t(target_width), int32_t(target_height)};
    return true;
}

// Chooses how to copy from where each surface lives: CPU memory, host resource or both. A true
// result does not promise a GPU copy; the caller has to follow the execution and the step flags.
bool vmsvga3d_d3d9_surface_copy_plan(const VMSVGA3DD3D9TransferSurface *source,
                                     const VMSVGA3DD3D9TransferSurface *destination,
                                     VMSVGA3DD3D9SurfaceCopyPlan *plan)
{
    if (!source || !destination || !plan) {
        return false;
    }
    *plan = {};
    plan->cpu_fallback_allowed = plan->reject_volume_texture = plan->require_identical_layout =
        true;
    plan->skip_identical_self_copy = plan->require_zero_z = true;
    // Volumes go to the CPU before the layout test, so a volume pair with differing blocks still
    // yields a plan, while a pair of other surfaces is refused.
    if (is_volume(source) || is_volume(destination)) {
        plan->execution = VMSVGA3D_D3D9_EXECUTION_CPU;
        return true;
    }
    // Blocks are copied as they are, with no format conversion, so their dimensions and byte size
    // must agree.
    if (source->block_width != destination->block_width ||
        source->block_height != destination->block_height ||
        source->block_depth != destination->block_depth ||
        source->bytes_per_block != destination->bytes_per_block) {
        return false;
    }
    // Four cases of residency. Source only: a destination hinted as a texture is created and falls
    // through to the GPU path, otherwise the source is locked for reading and copied into CPU
    // memory. Neither: a plain memory copy. Destination only: it is locked and written. Both: the
    // GPU path after this chain.
    if (source->resident && !destination->resident) {
        if (!(destination->surface_flags & HINT_TEXTURE)) {
            // The source is flushed before it is locked so that pending GPU work on it is seen by
            // the read. The copy then lands in CPU memory, hence the dirty mark on the
            // destination.
            plan->flush_source = plan->lock_single_gpu_surface = plan->lock_source_readonly = true;
            plan->mark_cpu_destination_dirty = true;
            return true;
        }
        plan->create_destination_texture = true;
    } else if (!source->resident && !destination->resident) {
        plan->mark_cpu_destination_dirty = true;
        return true;
    } else if (!source->resident) {
        plan->lock_single_gpu_surface = plan->flush_destination = true;
        // A texture with a bounce surface is written through that bounce, so the result must still
        // be pushed into the texture and that GPU work tracked.
        if (is_texture(destination) && destination->has_bounce) {
            plan->update_destination_texture = plan->track_destination = true;
        }
        return true;
    }
    plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
    plan->flush_source = plan->flush_destination = plan->stretch_rect = true;
    plan->track_source = plan->track_destination = true;
    plan->stretch_filter = D3DTEXF_NONE;
    // Decides what remains if the stretch fails. A render target source can be read back only
    // through a bounce surface, so without one there is no fallback. For other sources both
    // surfaces are locked, unless the destination is a render target, which again leaves none.
    if (source->usage & D3DUSAGE_RENDERTARGET) {
        plan->gpu_failure_fallback = source->has_bounce
                                         ? VMSVGA3D_D3D9_COPY_FALLBACK_READBACK_UPDATE
                                         : VMSVGA3D_D3D9_COPY_FALLBACK_NONE;
    } else {
        plan->gpu_failure_fallback = (destination->usage & D3DUSAGE_RENDERTARGET)
                                         ? VMSVGA3D_D3D9_COPY_FALLBACK_NONE
                                         : VMSVGA3D_D3D9_COPY_FALLBACK_LOCK_BOTH;
    }
    return true;
}

// Plans a transfer between guest memory and a surface, where a write goes into the surface and a
// read comes out of it. Any other transfer value is refused before the plan is touched.
bool vmsvga3d_d3d9_dma_plan(const VMSVGA3DD3D9TransferSurface *surface, uint32_t transfer,
                            bool first_box, VMSVGA3DD3D9DmaPlan *plan)
{
    if (!surface || !plan ||
        (transfer != SVGA3D_WRITE_HOST_VRAM && transfer != SVGA3D_READ_HOST_VRAM)) {
        return false;
    }
    bool write = transfer == SVGA3D_WRITE_HOST_VRAM;
    *plan = {};
    plan->gmr_transfer = plan->cpu_fallback_allowed = plan->reject_volume_texture = true;
    // With no host resource, the CPU copy is the one in use. A write marks it dirty so that the
    // new contents are known to be pending; a read changes nothing. Only a write to a plain
    // two-dimensional texture asks for the GPU path.
    if (!surface->resident) {
        if (write) {
            plan->mark_mipmap_dirty = plan->mark_surface_dirty = true;
            if ((surface->surface_flags & HINT_TEXTURE) &&
                !(surface->surface_flags & (SURFACE_CUBEMAP | SURFACE_VOLUME))) {
                plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
                plan->path = VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE;
            }
        }
        return true;
    }
    switch (surface->resource_type) {
    case VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER:
    case VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER:
        // Buffers are served from their CPU shadow without locking the host buffer; a write marks
        // the shadow dirty, while a read leaves it as it was.
        plan->path = VMSVGA3D_D3D9_DMA_PATH_BUFFER_SHADOW;
        plan->mark_mipmap_dirty = plan->mark_surface_dirty = write;
        return true;
    case VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE:
        return true;
    case VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE:
    case VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE:
    case VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE:
        plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
        plan->path = VMSVGA3D_D3D9_DMA_PATH_GPU_SURFACE;
        plan->flush_surface = true;
        plan->lock_readonly = !write;
        if (is_texture(surface)) {
            plan->use_bounce_surface = surface->has_bounce;
            if (!write) {
                // The render target is copied into its bounce surface once, on the first box, and
                // later boxes of the same transfer read from that copy. A read of three boxes
                // therefore does one readback, not three.
                plan->readback_render_target_first_box =
                    surface->has_bounce && first_box &&
                    (surface->surface_flags & HINT_RENDERTARGET);
            } else {
                // A write reaches only the locked level, so the texture has to be updated after
                // it. The update is tracked as GPU work just when a bounce surface is the thing
                // being copied from.
                plan->update_texture_after_write = true;
                plan->track_after_update = surface->has_bounce;
            }
        }
        return true;
    default:
        return false;
    }
}

bool vmsvga3d_d3d9_screen_blit_plan(const VMSVGA3DD3D9TransferSurface *surface,
                                    uint32_t destination_screen, bool scaling, uint32_t clip_count,
                                    VMSVGA3DD3D9ScreenBlitPlan *plan)
{
    if (!surface || !plan) {
        return false;
    }
    *plan = {};
    // Falling back to a DMA readback is allowed only for an unscaled blit to screen 0. The present
    // plan asks for exactly that, so there the fallback is always open.
    plan->cpu_fallback_allowed = plan->fallback_to_dma_readback =
        destination_screen == 0 && !scaling;
    plan->destination_screen = destination_screen;
    plan->clip_count = clip_count;
    plan->scaling = scaling;
    plan->clips_relative_to_destination = plan->no_clips_means_full_destination = true;
    plan->force_source_face0_mip0 = plan->require_accelerated_screen = plan->require_2d_source =
        true;
    plan->supports_scaling = true;
    plan->filter = D3DTEXF_POINT;
    // Cubes, volumes and buffers cannot be the source of this two-dimensional blit. They still
    // give a valid plan, but one that runs on the CPU with no texture, flush or scanout steps set.
    if ((surface->surface_flags & (SURFACE_CUBEMAP | SURFACE_VOLUME)) ||
        surface->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE ||
        surface->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE ||
        surface->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
        surface->resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER) {
        plan->execution = VMSVGA3D_D3D9_EXECUTION_CPU;
        return true;
    }
    plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
    // A surface without a host resource needs a texture first and has no GPU work to wait for; a
    // resident one is the reverse, flushed before and tracked after.
    plan->create_source_texture = !surface->resident;
    plan->flush_source = plan->track_source = surface->resident;
    plan->direct_scanout_blit = plan->update_scanout = true;
    return true;
}

// Combines two routes to the screen: the direct blit, and a DMA readback with one transfer per
// rectangle. Both are planned, so the second is ready if the first cannot be used. A false return
// can leave the plan partly filled.
bool vmsvga3d_d3d9_present_plan(const VMSVGA3DD3D9TransferSurface *surface, uint32_t rect_count,
                                uint32_t screen_width, uint32_t screen_height,
                                VMSVGA3DD3D9PresentPlan *plan)
{
    if (!surface || !plan || screen_width == 0 || screen_height == 0) {
        return false;
    }
    *plan = {};
    plan->cpu_fallback_allowed = true;
    plan->input_rect_count = rect_count;
    plan->effective_rect_count = rect_count ? rect_count : 1;
    // No rectangles means the whole screen. The count becomes 1 and a rectangle from 0,0 with the
    // screen's size stands in, so the caller's loop needs no special case.
    if (rect_count == 0) {
        plan->synthesize_full_screen_rect = true;
        plan->full_screen_rect = {0, 0, screen_width, screen_height, 0, 0};
    }
    plan->legacy_d3d9_screen_blit_unimplemented = true;
    if (!vmsvga3d_d3d9_screen_blit_plan(surface, 0, false, 0, &plan->screen_blit)) {
        return false;
    }
    plan->use_surface_dma_readback = true;
    plan->transfer = SVGA3D_READ_HOST_VRAM;
    plan->one_dma_per_rect = plan->dma_first_box_each_rect = plan->update_screen_after_each_rect =
        true;
    plan->prefer_direct_screen_blit =
        plan->screen_blit.execution == VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
    // The first-box argument is true because each rectangle is its own DMA, so each must fetch the
    // render target anew.
    if (!vmsvga3d_d3d9_dma_plan(surface, SVGA3D_READ_HOST_VRAM, true, &plan->dma)) {
        return false;
    }
    // The direct blit decides when it is possible, otherwise the DMA's choice counts. A resident
    // cube texture gets a CPU blit plan, but its DMA prefers the host, so the present does too.
    plan->execution =
        plan->prefer_direct_screen_blit ? VMSVGA3D_D3D9_EXECUTION_PREFER_HOST : plan->dma.execution;
    return true;
}

// Filters above 7 are refused. The two cubic ones, 4 and 5, are accepted but flagged for a debug
// assertion, and generation goes ahead even if setting the filter fails.
bool vmsvga3d_d3d9_mipmap_plan(uint32_t filter, VMSVGA3DD3D9MipmapPlan *plan)
{
    constexpr uint32_t FLATCUBIC = 4, GAUSSIANCUBIC = 5;
    if (!plan || filter > 7) {
        return false;
    }
    *plan = {};
    plan->filter = filter;
    plan->store_filter = plan->require_associated_context = plan->create_texture_if_missing = true;
    plan->allow_texture = plan->allow_cube_texture = plan->allow_volume_texture = true;
    plan->set_autogen_filter = plan->generate_after_filter_failure = plan->generate_sublevels =
        true;
    plan->filter_debug_assert = filter == FLATCUBIC || filter == GAUSSIANCUBIC;
    return true;
}

bool vmsvga3d_d3d9_stretch_blt_plan(const VMSVGA3DD3D9TransferSurface *source,
                                    const VMSVGA3DD3D9TransferSurface *destination, uint32_t mode,
                                    VMSVGA3DD3D9StretchBltPlan *plan)
{
    constexpr uint32_t MODE_POINT = 0, MODE_LINEAR = 1;
    if (!source || !destination || !plan) {
        return false;
    }
    *plan = {};
    // One resident surface is enough to prefer the host, since the other one is then created as a
    // texture below. With neither resident there is nothing on the GPU to stretch from or to.
    plan->execution = source->resident || destination->resident
                          ? VMSVGA3D_D3D9_EXECUTION_PREFER_HOST
                          : VMSVGA3D_D3D9_EXECUTION_CPU;
    plan->cpu_fallback_allowed = plan->require_existing_context = plan->reject_volume_texture =
        true;
    plan->flush_source = plan->flush_destination = plan->stretch_rect = plan->require_zero_z = true;
    plan->track_source = plan->track_destination = true;
    plan->create_source_texture = !source->resident && destination->resident;
    plan->create_destination_texture = source->resident && !destination->resident;
    if (mode == MODE_POINT) {
        plan->filter = D3DTEXF_POINT;
    } else if (mode == MODE_LINEAR) {
        plan->filter = 2;
    } else {
        // An unknown mode does not fail the plan: it runs without a filter, and the flag lets
        // debug builds notice it.
        plan->filter = 0;
        plan->filter_debug_assert = true;
    }
    // This comes last because it overrides the choice made above. It changes execution alone, so
    // the flush, stretch and create flags stay set; the caller must look at execution before
    // acting on them.
    if (is_volume(source) || is_volume(destination)) {
        plan->execution = VMSVGA3D_D3D9_EXECUTION_CPU;
    }
    return true;
}

// Turns position and size into left, top, right and bottom edges. Both rectangles take the same
// width and height, so the result never scales: srcx 10 with w 20 gives the edges 10 and 30.
bool vmsvga3d_d3d9_screen_blit_copy_rect(const SVGA3dCopyRect *rect, VMSVGA3DD3D9Rect *source,
                                         VMSVGA3DD3D9Rect *destination)
{
    if (!rect || !source || !destination) {
        return false;
    }
    // The edges are summed in 64 bits and limited to the signed range. Testing right and bottom is
    // enough, as left and top are no larger, so the casts below cannot turn negative.
    uint64_t sr = uint64_t(rect->srcx) + rect->w, sb = uint64_t(rect->srcy) + rect->h;
    uint64_t dr = uint64_t(rect->x) + rect->w, db = uint64_t(rect->y) + rect->h;
    if (sr > 0x7FFFFFFF || sb > 0x7FFFFFFF || dr > 0x7FFFFFFF || db > 0x7FFFFFFF) {
        return false;
    }
    *source = {int32_t(rect->srcx), int32_t(rect->srcy), int32_t(sr), int32_t(sb)};
    *destination = {int32_t(rect->x), int32_t(rect->y), int32_t(dr), int32_t(db)};
    return true;
}

// The box's first position addresses the surface, so it takes the rectangle's source, and its
// source fields take the screen position. The names look swapped because a DMA box describes the
// surface side first, whichever way the data moves. Depth is 1 at z 0.
bool vmsvga3d_d3d9_present_dma_box(const SVGA3dCopyRect *rect, SVGA3dCopyBox *box)
{
    if (!rect || !box) {
        return false;
    }
    *box = {rect->srcx, rect->srcy, 0, rect->w, rect->h, 1, rect->x, rect->y, 0};
    return true;
}

// A fixed plan with no inputs but the output pointer. The fallback does nothing, so when the
// readback is unavailable the CPU framebuffer already has to be coherent, which the last flag
// demands.
bool vmsvga3d_d3d9_present_readback_plan(VMSVGA3DD3D9PresentReadbackPlan *plan)
{
    if (!plan) {
        return false;
    }
    *plan = {};
    plan->execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
    plan->cpu_fallback_allowed = plan->readback_last_presented_content =
        plan->write_cpu_framebuffer = true;
    plan->clip_to_screen = plan->cpu_fallback_is_noop = plan->unavailable_requires_cpu_coherent =
        true;
    return true;
}

// Only query type 0 has a plan; any other type returns false and leaves the output as it was.
bool vmsvga3d_d3d9_query_plan(uint32_t type, VMSVGA3DD3D9QueryPlan *plan)
{
    if (!plan || type != 0) {
        return false;
    }
    *plan = {9, 2, 1, 1, 4, true};
    return true;
}
