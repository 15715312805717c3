// The renderer's Direct3D 11 queries and predication of DX contexts, and the
// data moves between host surfaces and memory: copies, resolves, uploads,
// structure counts, the blocking readback of a subresource or a box of it
// (through a staging texture kept per surface), and the asynchronous shadow
// readback that is polled instead of waited for.
//
// Deliberate behaviour: predicates are never pending; a failed GetData is
// cached as a failed completion; a query type outside 1..15 and a null
// structure-count destination are refused before any device call; every
// readback copies only what the mapped staging holds (its pitches bound the
// rows and planes read), so a caller's layout can never read past it.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "compat/d3d/formats.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Issues queries, copies and readbacks on the renderer's immediate context and answers what the
// void device calls cannot, by testing their arguments first. Query records sit in a list in the
// VMSVGA3DDxvk, found by context id and query id; End marks one pending, and GetData settles it
// and caches the outcome for later reading without the device. A blocking readback copies the
// subresource into a staging resource, maps it and moves rows into the caller's layout. The
// asynchronous form spreads these steps over several calls, with its state held in the surface
// until the map succeeds, fails or is cancelled.
typedef HRESULT (*CreateQueryFn)(void *, const D3D11_QUERY_DESC *desc, void **query);
// Begin and End share this signature.
typedef void (*AsyncFn)(void *, void *async);
typedef HRESULT (*GetDataFn)(void *, void *async, void *data, UINT size, UINT flags);
typedef void (*SetPredicationFn)(void *, void *predicate, BOOL value);
typedef void (*CopySubresourceRegionFn)(void *, void *dst, UINT dst_sub, UINT x, UINT y, UINT z,
                                        void *src, UINT src_sub, const D3D11_BOX *box);
typedef void (*CopyResourceFn)(void *, void *dst, void *src);
typedef void (*ResolveFn)(void *, void *dst, UINT dst_sub, void *src, UINT src_sub,
                          DXGI_FORMAT format);
typedef void (*CopyStructureCountFn)(void *, void *dst, UINT offset, void *uav);
typedef void (*UpdateSubresourceFn)(void *, void *dst, UINT sub, const D3D11_BOX *box,
                                    const void *data, UINT row_pitch, UINT depth_pitch);
typedef void (*FlushFn)(void *);
typedef HRESULT (*MapFn)(void *, void *resource, UINT sub, D3D11_MAP type, UINT flags,
                         D3D11_MAPPED_SUBRESOURCE *mapped);
typedef void (*UnmapFn)(void *, void *resource, UINT sub);
typedef HRESULT (*CreateBufferFn)(void *, const D3D11_BUFFER_DESC *, const D3D11_SUBRESOURCE_DATA *,
                                  void **);
typedef HRESULT (*CreateTexture1DFn)(void *, const D3D11_TEXTURE1D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
typedef HRESULT (*CreateTexture2DFn)(void *, const D3D11_TEXTURE2D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
typedef HRESULT (*CreateTexture3DFn)(void *, const D3D11_TEXTURE3D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);

// Given as a view id to the structure count copy, this means that no view is meant.
constexpr uint32_t INVALID_ID = 0xFFFFFFFFu;

// Used where objects are created, whereas context_ready guards commands. Readbacks need both and
// test the context in addition.
bool device_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_device;
}

bool context_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_context;
}

bool resident(const VMSVGA3DDxvkSurface *s)
{
    return s && s->d3d11_resident && s->d3d11_resource;
}

// Whether the device's resolve takes SOURCE's subresource into
// DESTINATION's as FORMAT, which the call itself does not answer: a
// multisampled 2D source, a single-sampled 2D destination of the source's
// size at that level, both of formats that resolve as FORMAT.
bool resolvable(const VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
                const VMSVGA3DDxvkSurface *source, uint32_t source_subresource, uint32_t format)
{
    // Both surfaces must have passed resident() already, since their descriptions are read here
    // without a null test.
    const VMSVGA3DD3D10CreateDesc &d = destination->d3d11_desc, &s = source->d3d11_desc;
    // Dimension 3 is a 2D texture. The subresource limits are computed in 64 bits so that the
    // products cannot wrap. A source with zero levels needs no test of its own: its product is 0,
    // which refuses each subresource number.
    if (!d.valid || !s.valid || d.resource_dimension != 3 || s.resource_dimension != 3 ||
        d.sample_count != 1 || s.sample_count < 2 || !d.mip_levels ||
        uint64_t(destination_subresource) >= uint64_t(d.mip_levels) * d.array_size ||
        uint64_t(source_subresource) >= uint64_t(s.mip_levels) * s.array_size) {
        return false;
    }
    const zuvo_d3d::FormatInfo *as = zuvo_d3d::format_dxgi(format);
    const uint32_t level = destination_subresource % d.mip_levels;
    // The destination is measured at its level and the source at full size, since a multisampled
    // texture has a single level. Level 1 of a 1024 wide destination therefore takes a source 512
    // wide.
    return zuvo_d3d::format_resolves_as(zuvo_d3d::format_dxgi(d.format), as) &&
           zuvo_d3d::format_resolves_as(zuvo_d3d::format_dxgi(s.format), as) &&
           std::max(1u, d.width >> level) == s.width && std::max(1u, d.height >> level) == s.height;
}

// Whether the device's copy takes SOURCE's bytes into DESTINATION, which
// the call itself does not answer: resources of one dimension and sample
// count, and textures of formats whose blocks it moves unchanged.
bool copyable(const VMSVGA3DDxvkSurface *destination, const VMSVGA3DDxvkSurface *source)
{
    // Reads both descriptions without a null test, so the callers check resident() first.
    const VMSVGA3DD3D10CreateDesc &d = destination->d3d11_desc, &s = source->d3d11_desc;
    if (!d.valid || !s.valid || d.resource_dimension != s.resource_dimension ||
        d.sample_count != s.sample_count) {
        return false;
    }
    // Dimension 1 is a buffer: its bytes have no format to compare, so equal dimension and sample
    // count are enough.
    return d.resource_dimension == 1 ||
           zuvo_d3d::format_copy_compatible(zuvo_d3d::format_dxgi(d.format),
                                            zuvo_d3d::format_dxgi(s.format));
}

// ---- Queries ----

VMSVGA3DDxvkQuery **query_link(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id)
{
    // Returns the address of the pointer that leads to the record, not the record itself, so that
    // a caller can unlink it without walking the list again. The result is null when no record has
    // both ids.
    return vmsvga3d_dxvk_list_find(&dxvk->d3d11_queries, [&](VMSVGA3DDxvkQuery *q) {
        return q->cid == cid && q->query_id == query_id;
    });
}

// Stricter than query_link: the record must also hold a native query, so callers can hand it to
// the device without a further test. A null renderer finds nothing.
VMSVGA3DDxvkQuery *query_find(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id)
{
    VMSVGA3DDxvkQuery **link = dxvk ? query_link(dxvk, cid, query_id) : nullptr;
    return link && (*link)->query ? *link : nullptr;
}

// Frees the cached bytes and returns the record to having no known outcome. The pending flag is
// separate and stays as it is; callers set it themselves.
void completion_reset(VMSVGA3DDxvkQuery *q)
{
    g_free(q->completion_data);
    q->completion_data = nullptr;
    q->completion_size = 0;
    q->completion_valid = false;
    q->completion_failed = false;
}

// Valid and failed are set together: the outcome is known, and it is a failure. Valid alone would
// promise data.
void completion_store_failure(VMSVGA3DDxvkQuery *q)
{
    completion_reset(q);
    q->completion_valid = true;
    q->completion_failed = true;
}

// False (with a failure cached) when the copy cannot be allocated.
bool completion_store(VMSVGA3DDxvkQuery *q, const void *data, uint32_t size)
{
    // g_try_malloc returns null instead of ending the process, and it also does so for a size of
    // 0; get_data refuses that size beforehand.
    void *copy = g_try_malloc(size);
    if (!copy) {
        completion_store_failure(q);
        return false;
    }
    // The new copy is complete before the old result is freed, so DATA could even point into the
    // old one.
    memcpy(copy, data, size);
    completion_reset(q);
    q->completion_data = copy;
    q->completion_size = size;
    q->completion_valid = true;
    return true;
}

// Does not touch the list: the record must already be unlinked, or, as in a failed define, not yet
// linked.
void query_free(VMSVGA3DDxvkQuery *q)
{
    vmsvga3d_dxvk_release(&q->query);
    completion_reset(q);
    delete q;
}

// The hint given at definition decides whether the native object is a predicate, so the record's
// flags are enough to tell.
bool predicate(const VMSVGA3DDxvkQuery *q)
{
    return q->misc_flags & D3D11_QUERY_MISC_PREDICATEHINT;
}

// ---- Staging resources of readbacks ----

uint32_t staging_format(const VMSVGA3DDxvkSurface *s)
{
    // A readback format of 0 means that none was chosen, and the resource's own format is used.
    // Staging size checks compare against this result, not against the resource format.
    return s->d3d11_desc.readback_format ? s->d3d11_desc.readback_format : s->d3d11_desc.format;
}

// Size of one level, at least 1: a size of 5 is 2 at level 1 and 1 at level 3, where the shift
// alone gives 0. Levels from 32 up skip the shift, which would be undefined on 32 bits.
uint32_t mip_extent(uint32_t size, uint32_t mip)
{
    return std::max(1u, mip < 32 ? size >> mip : 0u);
}

// HR is written on each path, so callers may pass an uninitialised one and trace it after a
// failure. On false nothing is left in OUT for the caller to release.
bool create_staging_2d(VMSVGA3DDxvk *dxvk, uint32_t w, uint32_t h, uint32_t format, HRESULT *hr,
                       void **out)
{
    CreateTexture2DFn create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateTexture2D)) {
        *hr = E_NOTIMPL;
        return false;
    }
    // One level, one slice and one sample, enough for a single subresource. Staging usage permits
    // no bind flags, and CPU read access is what the later map needs.
    const D3D11_TEXTURE2D_DESC d = {
        w, h, 1, 1, DXGI_FORMAT(format), {1, 0}, D3D11_USAGE_STAGING, 0u, D3D11_CPU_ACCESS_READ,
        0u};
    *hr = create(dxvk->d3d11_device, &d, nullptr, out);
    if (!vmsvga3d_dxvk_succeeded(*hr) || !*out) {
        vmsvga3d_dxvk_release(out);
        return false;
    }
    return true;
}

// DIMENSION uses the Direct3D numbering: 1 buffer, 2 1D, 3 2D, 4 3D texture. For a buffer W is a
// byte count and the other extents and the format are ignored.
bool create_staging(VMSVGA3DDxvk *dxvk, uint32_t dimension, uint32_t w, uint32_t h, uint32_t d,
                    uint32_t format, void **out)
{
    void *device = dxvk->d3d11_device;
    // Starting from a failure code means that a missing method or an unknown dimension ends in the
    // common failure path below without a branch of its own.
    HRESULT hr = E_FAIL;
    switch (dimension) {
    case 1: {
        CreateBufferFn create = nullptr;
        const D3D11_BUFFER_DESC bd = {w, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        if (VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateBuffer)) {
            hr = create(device, &bd, nullptr, out);
        }
        break;
    }
    case 2: {
        CreateTexture1DFn create = nullptr;
        const D3D11_TEXTURE1D_DESC td = {
            w, 1, 1, DXGI_FORMAT(format), D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0};
        if (VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateTexture1D)) {
            hr = create(device, &td, nullptr, out);
        }
        break;
    }
    case 3:
        return create_staging_2d(dxvk, w, h, format, &hr, out);
    case 4: {
        CreateTexture3DFn create = nullptr;
        const D3D11_TEXTURE3D_DESC td = {
            w, h, d, 1, DXGI_FORMAT(format), D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0};
        if (VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateTexture3D)) {
            hr = create(device, &td, nullptr, out);
        }
        break;
    }
    default:
        break;
    }
    if (!vmsvga3d_dxvk_succeeded(hr) || !*out) {
        vmsvga3d_dxvk_release(out);
        return false;
    }
    return true;
}

// The layout a readback writes.
struct Layout {
    // The caller's side of the copy. Each row receives row_bytes bytes and the next begins
    // row_pitch further on; any bytes between the two are left as they were. Planes are
    // depth_pitch apart.
    uint8_t *data;
    uint32_t row_bytes, row_pitch, row_count, depth_pitch, depth_count;
};

// Guarantees at least one row and one plane, which copy_rows depends on when it subtracts 1 from
// the row count. A depth pitch is demanded even for a single plane.
bool layout_valid(const Layout &l)
{
    return l.data && l.row_bytes && l.row_bytes <= l.row_pitch && l.row_count && l.depth_pitch &&
           l.depth_count;
}

// Copies the layout's rows out of a mapped texture of DEPTH planes: false,
// with nothing copied, when a row or a plane lies outside what was mapped.
bool copy_rows(const D3D11_MAPPED_SUBRESOURCE &m, uint32_t depth, const Layout &l)
{
    if (!m.pData || m.RowPitch < l.row_bytes) {
        return false;
    }
    // The last row needs just its own bytes, not a full pitch: 4 rows of 200 bytes at a mapped
    // pitch of 256 need 3 * 256 + 200 = 968.
    uint64_t plane_bytes = uint64_t(l.row_count - 1) * m.RowPitch + l.row_bytes;
    // A mapped depth pitch of 0 is taken as not given. That is acceptable for one plane, where it
    // is not used as a step, but several planes cannot be found without it.
    if (l.depth_count > depth || (l.depth_count > 1 && !m.DepthPitch) ||
        (m.DepthPitch && plane_bytes > m.DepthPitch)) {
        return false;
    }
    const auto *src = static_cast<const uint8_t *>(m.pData);
    for (uint32_t z = 0; z < l.depth_count; z++) {
        for (uint32_t y = 0; y < l.row_count; y++) {
            // Both sides step by their own pitch, since the driver's rows are often wider than the
            // caller's. The offsets are widened to 64 bits before multiplying, so large pictures
            // do not wrap.
            memcpy(l.data + uint64_t(z) * l.depth_pitch + uint64_t(y) * l.row_pitch,
                   src + uint64_t(z) * m.DepthPitch + uint64_t(y) * m.RowPitch, l.row_bytes);
        }
    }
    return true;
}

struct ContextCalls {
    CopySubresourceRegionFn copy = nullptr;
    MapFn map = nullptr;
    UnmapFn unmap = nullptr;
};

// Fetches the three context methods a readback uses, so that a missing one is noticed before a
// staging resource is made. The context itself must be non-null.
bool context_calls(VMSVGA3DDxvk *dxvk, ContextCalls *c)
{
    void *ctx = dxvk->d3d11_context;
    return VMSVGA3D_DXVK_METHOD(c->copy, ctx, ID3D11DeviceContext1, CopySubresourceRegion) &&
           VMSVGA3D_DXVK_METHOD(c->map, ctx, ID3D11DeviceContext1, Map) &&
           VMSVGA3D_DXVK_METHOD(c->unmap, ctx, ID3D11DeviceContext1, Unmap);
}

// The surface's box staging, grown to at least W x H.
bool persistent_staging(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t w, uint32_t h)
{
    // Keeps one staging texture per surface for box readbacks. A larger one than asked for is
    // reused as it is, so a reader must go by the mapped pitch and not by the box width.
    uint32_t format = staging_format(s);
    if (s->d3d11_readback_staging_2d && s->d3d11_readback_staging_width >= w &&
        s->d3d11_readback_staging_height >= h && s->d3d11_readback_staging_format == format) {
        return true;
    }
    // Growth keeps the larger of each extent: holding 100x400 and asked for 300x50, it makes
    // 300x400. Otherwise alternating wide and tall boxes would recreate the texture each time.
    // After a change of format the old size no longer counts.
    if (s->d3d11_readback_staging_format == format) {
        w = std::max(w, s->d3d11_readback_staging_width);
        h = std::max(h, s->d3d11_readback_staging_height);
    }
    void *staging = nullptr;
    HRESULT hr;
    // The new texture is created before the old one is released, so a failure leaves the surface
    // with a usable staging texture and matching size fields.
    if (!create_staging_2d(dxvk, w, h, format, &hr, &staging)) {
        return false;
    }
    vmsvga3d_dxvk_release(&s->d3d11_readback_staging_2d);
    s->d3d11_readback_staging_2d = staging;
    s->d3d11_readback_staging_width = w;
    s->d3d11_readback_staging_height = h;
    s->d3d11_readback_staging_format = format;
    return true;
}

} // namespace

// ---- Queries and predication ----

bool vmsvga3d_dxvk_renderer_d3d11_query_define(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                               uint32_t d3d_query, uint32_t misc_flags)
{
    if (!device_ready(dxvk) || d3d_query < 1 || d3d_query > 15) {
        return false;
    }
    // Defining an id again replaces its record, which keeps one record per context and query id.
    // The old one is gone even if the creation below fails.
    vmsvga3d_dxvk_renderer_d3d11_query_destroy(dxvk, cid, query_id);
    CreateQueryFn create = nullptr;
    bool is_predicate = misc_flags & D3D11_QUERY_MISC_PREDICATEHINT;
    // SetPredication takes a predicate object, which CreatePredicate makes; both methods accept
    // the same description, so one pointer serves either.
    bool found =
        is_predicate
            ? VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreatePredicate)
            : VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateQuery);
    if (!found) {
        return false;
    }
    // Value initialisation leaves the query pointer and the cached data null, so query_free can
    // take the record even when creation failed.
    auto *q = new (std::nothrow) VMSVGA3DDxvkQuery{};
    if (!q) {
        return false;
    }
    const D3D11_QUERY_DESC desc = {D3D11_QUERY(d3d_query), misc_flags};
    HRESULT hr = create(dxvk->d3d11_device, &desc, &q->query);
    bool ok = vmsvga3d_dxvk_succeeded(hr) && q->query;
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-DEFINE cid=%u query=%u d3d=%u misc=0x%08x "
                          "hr=0x%08x native=%u result=%s\n",
                          cid, query_id, d3d_query, misc_flags, unsigned(hr), q->query ? 1u : 0u,
                          ok ? "OK" : "FAIL");
    }
    // The record is not in the list yet, so freeing it is all the cleanup there is.
    if (!ok) {
        query_free(q);
        return false;
    }
    // The ids are filled in and the record is linked only once the native query exists, so a
    // failed define leaves no trace in the list.
    q->cid = cid;
    q->query_id = query_id;
    q->d3d_query = d3d_query;
    q->misc_flags = misc_flags;
    q->next = dxvk->d3d11_queries;
    dxvk->d3d11_queries = q;
    return true;
}

// Destroying an unknown id succeeds; only a missing renderer fails. Device readiness is not
// tested, so records can be dropped when the device is no longer usable, and query_define can call
// this without asking first.
bool vmsvga3d_dxvk_renderer_d3d11_query_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkQuery **link = query_link(dxvk, cid, query_id)) {
        // The predecessor's pointer is moved on before the record is freed, as the next field is
        // gone afterwards.
        VMSVGA3DDxvkQuery *q = *link;
        *link = q->next;
        query_free(q);
    }
    return true;
}

// Drops the records of one context in a single pass; query ids of other contexts are unaffected
// even where the numbers are equal.
void vmsvga3d_dxvk_renderer_d3d11_query_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (dxvk) {
        vmsvga3d_dxvk_list_remove_if(
            &dxvk->d3d11_queries, [&](VMSVGA3DDxvkQuery *q) { return q->cid == cid; }, query_free);
    }
}

// Empties the list for all contexts, releasing each native query and its cached result.
void vmsvga3d_dxvk_d3d11_queries_purge(VMSVGA3DDxvk *dxvk)
{
    if (dxvk) {
        vmsvga3d_dxvk_list_remove_if(
            &dxvk->d3d11_queries, [](VMSVGA3DDxvkQuery *) { return true; }, query_free);
    }
}

bool vmsvga3d_dxvk_renderer_d3d11_query_exists(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id)
{
    return query_find(dxvk, cid, query_id) != nullptr;
}

// With ISSUE_BEGIN false this just answers whether a begin could be issued: the query exists and
// the context has the method. Neither the record nor the device is touched.
bool vmsvga3d_dxvk_renderer_d3d11_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                              bool issue_begin)
{
    VMSVGA3DDxvkQuery *q = context_ready(dxvk) ? query_find(dxvk, cid, query_id) : nullptr;
    AsyncFn begin = nullptr;
    if (!q || !VMSVGA3D_DXVK_METHOD(begin, dxvk->d3d11_context, ID3D11DeviceContext1, Begin)) {
        return false;
    }
    if (!issue_begin) {
        return true;
    }
    // The cached result belongs to the previous run. Left in place, it would be reported by
    // query_cached_result as the outcome of the new one.
    completion_reset(q);
    begin(dxvk->d3d11_context, q->query);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-BEGIN cid=%u query=%u d3d=%u issue=1 result=OK\n",
                          cid, query_id, q->d3d_query);
    }
    return true;
}

// As with begin, a false ISSUE_END asks for the checks alone and changes nothing.
bool vmsvga3d_dxvk_renderer_d3d11_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id,
                                            bool issue_end)
{
    VMSVGA3DDxvkQuery *q = context_ready(dxvk) ? query_find(dxvk, cid, query_id) : nullptr;
    AsyncFn end = nullptr;
    if (!q || !VMSVGA3D_DXVK_METHOD(end, dxvk->d3d11_context, ID3D11DeviceContext1, End)) {
        return false;
    }
    if (!issue_end) {
        return true;
    }
    // Query types that have no begin start their run here, so the old result has to be dropped at
    // this point as well.
    completion_reset(q);
    end(dxvk->d3d11_context, q->query);
    // Marks the record as waiting for get_data, which clears the mark on a result or an error. A
    // predicate is exempt, since the device can consume its outcome through SetPredication without
    // a poll.
    q->pending = !predicate(q);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-END cid=%u query=%u d3d=%u issue=1 pending=%u "
                          "result=OK\n",
                          cid, query_id, q->d3d_query, q->pending ? 1u : 0u);
    }
    return true;
}

// Three outcomes: true with READY set when the data has arrived, true with READY clear when the
// device has not finished, and false on an error. Callers must therefore look at READY before
// using DATA.
bool vmsvga3d_dxvk_renderer_d3d11_query_get_data(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t query_id, void *data, uint32_t data_size,
                                                 uint32_t getdata_flags, bool *ready)
{
    if (ready) {
        *ready = false;
    }
    if (!context_ready(dxvk) || !data || !data_size || !ready) {
        return false;
    }
    VMSVGA3DDxvkQuery *q = query_find(dxvk, cid, query_id);
    GetDataFn get = nullptr;
    if (!q || !VMSVGA3D_DXVK_METHOD(get, dxvk->d3d11_context, ID3D11DeviceContext1, GetData)) {
        return false;
    }
    bool pending_before = q->pending;
    HRESULT hr = get(dxvk->d3d11_context, q->query, data, data_size, getdata_flags);
    const bool trace = vmsvga_trace_enabled();
    if (trace) {
        vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-GETDATA cid=%u query=%u d3d=%u size=%u "
                          "flags=0x%08x hr=0x%08x pending-before=%u\n",
                          cid, query_id, q->d3d_query, data_size, getdata_flags, unsigned(hr),
                          pending_before ? 1u : 0u);
    }
    // Compared with S_OK itself rather than by a success test, because S_FALSE is a success code
    // too and means that the data is not there yet.
    if (hr == S_OK) {
        // A failed cache allocation does not fail the call, since DATA already holds the result. A
        // later query_cached_result will then report a failure for it, though.
        bool cached = completion_store(q, data, data_size);
        q->pending = false;
        *ready = true;
        if (trace) {
            vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-GETDATA cid=%u query=%u hr=S_OK ready=1 "
                              "pending-after=0 cache=%s size=%u\n",
                              cid, query_id, cached ? "OK" : "FAILED", data_size);
        }
        return true;
    }
    // The record is left as it was, so the caller can simply ask again.
    if (hr == S_FALSE) {
        if (trace) {
            vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-GETDATA cid=%u query=%u hr=S_FALSE ready=0 "
                              "pending-after=1\n",
                              cid, query_id);
        }
        return true;
    }
    // An error ends the wait: without clearing the flag, a poller that goes by query_pending would
    // keep asking for a result that is not coming.
    q->pending = false;
    completion_store_failure(q);
    if (trace) {
        vmsvga_trace_line("VMVGA-DX-QUERY-NATIVE-GETDATA cid=%u query=%u hr=0x%08x ready=0 "
                          "pending-after=0 result=FAIL cache=FAILED\n",
                          cid, query_id, unsigned(hr));
    }
    return false;
}

// Reads the last outcome without a device call, so it uses query_link and needs no ready context.
// The bytes returned belong to the record and last until its result is replaced, reset by an
// issued begin or end, or destroyed with it.
bool vmsvga3d_dxvk_renderer_d3d11_query_cached_result(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t query_id, const void **data,
                                                      uint32_t *data_size, bool *failed)
{
    if (data) {
        *data = nullptr;
    }
    if (data_size) {
        *data_size = 0;
    }
    if (failed) {
        *failed = false;
    }
    VMSVGA3DDxvkQuery **link = dxvk ? query_link(dxvk, cid, query_id) : nullptr;
    if (!link || !(*link)->completion_valid) {
        return false;
    }
    const VMSVGA3DDxvkQuery *q = *link;
    if (failed) {
        *failed = q->completion_failed;
    }
    // A failed outcome still returns true, with FAILED set, the data null and the size 0. False
    // means that no outcome is known at all.
    if (!q->completion_failed) {
        if (data) {
            *data = q->completion_data;
        }
        if (data_size) {
            *data_size = q->completion_size;
        }
    }
    return true;
}

// An unknown id answers false, the same as a finished query;
// vmsvga3d_dxvk_renderer_d3d11_query_exists tells the two apart.
bool vmsvga3d_dxvk_renderer_d3d11_query_pending(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t query_id)
{
    VMSVGA3DDxvkQuery *q = query_find(dxvk, cid, query_id);
    return q && q->pending;
}

// With ENABLED false the query id is ignored and a null predicate is set, which turns predication
// off. Otherwise the id must name a query defined with the predicate hint, since the device call
// takes a predicate object.
bool vmsvga3d_dxvk_renderer_d3d11_set_predication(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t query_id, bool enabled,
                                                  bool predicate_value)
{
    SetPredicationFn set = nullptr;
    if (!context_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d11_context, ID3D11DeviceContext1, SetPredication)) {
        return false;
    }
    void *native = nullptr;
    if (enabled) {
        VMSVGA3DDxvkQuery *q = query_find(dxvk, cid, query_id);
        // An unknown query fails before the device call, so the predication already in force
        // stays.
        if (!q) {
            return false;
        }
        native = q->query;
    }
    set(dxvk->d3d11_context, native, predicate_value ? TRUE : FALSE);
    return true;
}

// ---- Copies and uploads ----

bool vmsvga3d_dxvk_renderer_d3d11_copy_subresource_region(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *destination, uint32_t destination_subresource,
    uint32_t destination_x, uint32_t destination_y, uint32_t destination_z,
    VMSVGA3DDxvkSurface *source, uint32_t source_subresource, const VMSVGA3DD3D10Box *source_box)
{
    // The device call returns nothing, so everything that can be refused is tested first, and true
    // means that the copy was issued, not that it has finished. The box is required here, although
    // the device would accept null for a whole subresource.
    CopySubresourceRegionFn copy = nullptr;
    if (!context_ready(dxvk) || !resident(destination) || !resident(source) || !source_box ||
        !copyable(destination, source) ||
        !VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d11_context, ID3D11DeviceContext1,
                              CopySubresourceRegion)) {
        return false;
    }
    D3D11_BOX box;
    // The renderer's box is handed over as raw bytes, which needs the same size and the same field
    // order as D3D11_BOX. The assertion covers the size; the order has to be kept by hand.
    static_assert(sizeof(box) == sizeof(*source_box));
    memcpy(&box, source_box, sizeof(box));
    copy(dxvk->d3d11_context, destination->d3d11_resource, destination_subresource, destination_x,
         destination_y, destination_z, source->d3d11_resource, source_subresource, &box);
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_copy_resource(VMSVGA3DDxvk *dxvk,
                                                VMSVGA3DDxvkSurface *destination,
                                                VMSVGA3DDxvkSurface *source)
{
    // CopyResource copies each subresource and requires equal extents. copyable() compares
    // dimension, sample count and format, so matching the extents remains the caller's duty.
    CopyResourceFn copy = nullptr;
    if (!context_ready(dxvk) || !resident(destination) || !resident(source) ||
        !copyable(destination, source) ||
        !VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d11_context, ID3D11DeviceContext1, CopyResource)) {
        return false;
    }
    copy(dxvk->d3d11_context, destination->d3d11_resource, source->d3d11_resource);
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_resolve_subresource(VMSVGA3DDxvk *dxvk,
                                                      VMSVGA3DDxvkSurface *destination,
                                                      uint32_t destination_subresource,
                                                      VMSVGA3DDxvkSurface *source,
                                                      uint32_t source_subresource, uint32_t format)
{
    // Averages the samples of one source subresource into one destination subresource.
    // resolvable() comes after the residency tests because it reads both descriptions, and before
    // the lookup so that a refused pair costs no device work.
    ResolveFn resolve = nullptr;
    if (!context_ready(dxvk) || !resident(destination) || !resident(source) ||
        !resolvable(destination, destination_subresource, source, source_subresource, format) ||
        !VMSVGA3D_DXVK_METHOD(resolve, dxvk->d3d11_context, ID3D11DeviceContext1,
                              ResolveSubresource)) {
        return false;
    }
    resolve(dxvk->d3d11_context, destination->d3d11_resource, destination_subresource,
            source->d3d11_resource, source_subresource, DXGI_FORMAT(format));
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_copy_structure_count(VMSVGA3DDxvk *dxvk,
                                                       VMSVGA3DDxvkSurface *destination,
                                                       uint32_t destination_byte_offset,
                                                       uint32_t cid, uint32_t source_view_id)
{
    CopyStructureCountFn copy = nullptr;
    // The count is written as four bytes into a buffer, so the destination must have dimension 1;
    // a texture is refused.
    if (!context_ready(dxvk) || !resident(destination) || !destination->d3d11_desc.valid ||
        destination->d3d11_desc.resource_dimension != 1 ||
        !VMSVGA3D_DXVK_METHOD(copy, dxvk->d3d11_context, ID3D11DeviceContext1,
                              CopyStructureCount)) {
        return false;
    }
    void *uav = nullptr;
    // INVALID_ID goes on to the device as a null view. Any other id must name an unordered access
    // view of this context, and an unknown one fails before the copy is issued.
    if (source_view_id != INVALID_ID) {
        uav = vmsvga3d_dxvk_d3d11_view_object(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid,
                                              source_view_id);
        if (!uav) {
            return false;
        }
    }
    copy(dxvk->d3d11_context, destination->d3d11_resource, destination_byte_offset, uav);
    return true;
}

// Does nothing when the context is not ready or lacks the method; there is no result to tell the
// caller so.
void vmsvga3d_dxvk_renderer_d3d11_flush(VMSVGA3DDxvk *dxvk)
{
    FlushFn flush = nullptr;
    if (context_ready(dxvk) &&
        VMSVGA3D_DXVK_METHOD(flush, dxvk->d3d11_context, ID3D11DeviceContext1, Flush)) {
        flush(dxvk->d3d11_context);
    }
}

bool vmsvga3d_dxvk_renderer_d3d11_update_subresource(VMSVGA3DDxvk *dxvk,
                                                     VMSVGA3DDxvkSurface *surface,
                                                     uint32_t subresource,
                                                     const VMSVGA3DD3D10Box *box, const void *data,
                                                     uint32_t row_pitch, uint32_t depth_pitch)
{
    // A surface held by Direct3D 9 is refused, since its contents live in another resource. The
    // pitches must be nonzero even for a single row or plane.
    if (!surface || !box || !data || !row_pitch || !depth_pitch || surface->d3d9_resident) {
        return false;
    }
    // Without a Direct3D 11 resource there is nothing to bring up to date, so this counts as done.
    // It is tested before the context, so it succeeds even while the renderer is not ready.
    if (!surface->d3d11_resident) {
        return true;
    }
    UpdateSubresourceFn update = nullptr;
    if (!context_ready(dxvk) || !surface->d3d11_resource ||
        !VMSVGA3D_DXVK_METHOD(update, dxvk->d3d11_context, ID3D11DeviceContext1,
                              UpdateSubresource)) {
        return false;
    }
    D3D11_BOX b;
    memcpy(&b, box, sizeof(b));
    // BOX is the region written in the destination, while DATA points at the first byte of that
    // region and not at the start of the whole picture.
    update(dxvk->d3d11_context, surface->d3d11_resource, subresource, &b, data, row_pitch,
           depth_pitch);
    return true;
}

// ---- Readbacks ----

bool vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t subresource, const VMSVGA3DD3D10Box *box,
    uint8_t *data, uint32_t row_bytes, uint32_t row_pitch, uint32_t row_count, uint32_t depth_pitch,
    uint32_t depth_count)
{
    // The blocking readback works in four steps: choose or create a staging resource for the
    // surface's dimension, copy into it, map it and wait, then move the rows out. The switch
    // decides just the first step and the copy box; the rest is shared.
    const Layout l = {data, row_bytes, row_pitch, row_count, depth_pitch, depth_count};
    ContextCalls c;
    // Each test relies on those before it: context_calls reads the context, so the context's null
    // test has to come first.
    if (!device_ready(dxvk) || !dxvk->d3d11_context || !context_calls(dxvk, &c) || !s ||
        !layout_valid(l) || s->d3d9_resident) {
        return false;
    }
    // True with the caller's bytes untouched: there is no host copy that could be newer than what
    // the caller holds.
    if (!s->d3d11_resident) {
        return true;
    }
    const VMSVGA3DD3D10CreateDesc &d = s->d3d11_desc;
    if (!s->d3d11_resource || !d.valid) {
        return false;
    }
    void *ctx = dxvk->d3d11_context;
    void *staging = nullptr;
    // Tells who owns the staging resource. One made for this call is released at the end; the
    // surface's own resource or its kept staging texture must survive.
    bool transient = true;
    uint32_t depth = 1;
    uint32_t source_sub = subresource;
    D3D11_BOX copy_box = {};
    const D3D11_BOX *copy_box_ptr = nullptr;
    const bool tex2d_trace = d.resource_dimension == 3 && !box && vmsvga_trace_enabled();
    switch (d.resource_dimension) {
    case 1:
        // A buffer is read from its first byte as one row, so a box, a subresource number or
        // further rows make no sense, and the request may not exceed the buffer's size.
        if (box || subresource || row_count != 1 || depth_count != 1 || d.byte_width < row_bytes) {
            return false;
        }
        // A buffer that the CPU can already read is mapped directly. Making it the staging
        // resource also skips the copy below, which runs only when the two differ.
        if (d.usage == D3D11_USAGE_STAGING && (d.cpu_access_flags & D3D11_CPU_ACCESS_READ)) {
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-DX-READBACK-BUFFER path=direct-staging sid=%u bytes=%u\n",
                                  s->sid, row_bytes);
            }
            staging = s->d3d11_resource;
            transient = false;
            break;
        }
        if (!create_staging(dxvk, 1, row_bytes, 1, 1, 0, &staging)) {
            return false;
        }
        // The staging buffer is just row_bytes long, so the copy must be bounded; a null box would
        // ask for the whole source. For buffers the box counts bytes in x, with one row and one
        // plane.
        copy_box = {0, 0, 0, row_bytes, 1, 1};
        copy_box_ptr = &copy_box;
        break;
    case 2: {
        // A box is not supported for 1D textures: the whole level is copied, and row_bytes decides
        // how much of it reaches the caller.
        if (box || !d.mip_levels || !d.array_size ||
            uint64_t(subresource) >= uint64_t(d.mip_levels) * d.array_size) {
            return false;
        }
        uint32_t mip = subresource % d.mip_levels;
        if (!create_staging(dxvk, 2, mip_extent(d.width, mip), 1, 1, staging_format(s), &staging)) {
            return false;
        }
        break;
    }
    case 3: {
        if (!d.mip_levels || !d.array_size || d.sample_count > 1 ||
            uint64_t(subresource) >= uint64_t(d.mip_levels) * d.array_size) {
            return false;
        }
        uint32_t mip = subresource % d.mip_levels;
        uint32_t w = mip_extent(d.width, mip), h = mip_extent(d.height, mip);
        // A box has to lie within the level, be one plane deep and match the caller's row count.
        // These tests come before persistent_staging in the chain, so the widths computed there
        // cannot wrap.
        if (box) {
            if (box->front != 0 || box->back != 1 || box->left >= box->right || box->right > w ||
                box->top >= box->bottom || box->bottom > h ||
                uint64_t(box->bottom) - box->top != row_count || depth_count != 1 ||
                !persistent_staging(dxvk, s, box->right - box->left, row_count)) {
                return false;
            }
            // This texture belongs to the surface and may be larger than the box. The copy places
            // the box at its origin, so the rows still start at the first mapped byte.
            staging = s->d3d11_readback_staging_2d;
            transient = false;
            copy_box = {box->left, box->top, 0, box->right, box->bottom, 1};
            copy_box_ptr = &copy_box;
            break;
        }
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=create sid=%u sub=%u native=%u "
                              "staging=%u size=%ux%u\n",
                              s->sid, subresource, d.format, staging_format(s), w, h);
        }
        HRESULT hr;
        // A whole level gets a texture of its own for this call, while the surface's kept one
        // stays at the size that box readbacks need.
        if (!create_staging_2d(dxvk, w, h, staging_format(s), &hr, &staging)) {
            if (tex2d_trace) {
                vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=create-result sid=%u sub=%u "
                                  "result=FAIL hr=0x%08x\n",
                                  s->sid, subresource, unsigned(hr));
            }
            return false;
        }
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=create-result sid=%u sub=%u "
                              "result=OK\n",
                              s->sid, subresource);
        }
        break;
    }
    case 4: {
        // A 3D texture has no array slices, so its subresource number is the mip level itself.
        if (box || !d.mip_levels || subresource >= d.mip_levels) {
            return false;
        }
        // Depth shrinks with the level like the other extents: 16 planes are 4 at level 2. The
        // value also tells copy_rows how many planes were mapped.
        depth = mip_extent(d.depth, subresource);
        if (!create_staging(dxvk, 4, mip_extent(d.width, subresource),
                            mip_extent(d.height, subresource), depth, staging_format(s),
                            &staging)) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    if (staging != s->d3d11_resource) {
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=copy sid=%u sub=%u\n", s->sid,
                              subresource);
        }
        // The source subresource lands in subresource 0 of the staging resource, at its origin,
        // whichever level or slice it came from.
        c.copy(ctx, staging, 0, 0, 0, 0, s->d3d11_resource, source_sub, copy_box_ptr);
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=copy-result sid=%u sub=%u result=OK\n",
                              s->sid, subresource);
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=map sid=%u sub=%u\n", s->sid,
                              subresource);
        }
    }
    D3D11_MAPPED_SUBRESOURCE m = {};
    // Without the do-not-wait flag this call blocks until the device has finished the copy, which
    // is what makes the readback synchronous.
    HRESULT hr = c.map(ctx, staging, 0, D3D11_MAP_READ, 0, &m);
    bool ok = false;
    if (!vmsvga3d_dxvk_succeeded(hr) || !m.pData) {
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=map-result sid=%u sub=%u result=FAIL "
                              "hr=0x%08x data=%u\n",
                              s->sid, subresource, unsigned(hr), m.pData ? 1u : 0u);
        }
        // A map that succeeded must be undone even if it gave no pointer; otherwise the resource
        // would stay mapped.
        if (vmsvga3d_dxvk_succeeded(hr)) {
            c.unmap(ctx, staging, 0);
        }
    } else {
        if (tex2d_trace) {
            vmsvga_trace_line("VMVGA-DX-READBACK-TEX2D stage=map-result sid=%u sub=%u result=OK "
                              "rowPitch=%u depthPitch=%u\n",
                              s->sid, subresource, m.RowPitch, m.DepthPitch);
        }
        // A buffer is a single row, so one comparison with the mapped size and one copy do the
        // work. Textures go through copy_rows, which checks planes as well.
        if (d.resource_dimension == 1) {
            ok = m.RowPitch >= row_bytes;
            if (ok) {
                memcpy(data, m.pData, row_bytes);
            }
        } else {
            ok = copy_rows(m, depth, l);
        }
        c.unmap(ctx, staging, 0);
    }
    // Reached on success and failure alike, after the unmap, so a staging resource made for this
    // call does not outlive it.
    if (transient) {
        vmsvga3d_dxvk_release(&staging);
    }
    return ok;
}

VMSVGA3DDxvkAsyncReadbackResult vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t subresource, uint8_t *data,
    uint32_t row_bytes, uint32_t row_pitch, uint32_t row_count, uint32_t depth_pitch,
    uint32_t depth_count)
{
    // The first call for a subresource submits the copy and tries to map it at once; while that
    // answers IN_FLIGHT, the caller repeats the call with the same subresource. DATA is written
    // only by the call that returns DONE, so each call may pass its own buffer.
    const Layout l = {data, row_bytes, row_pitch, row_count, depth_pitch, depth_count};
    if (!s || !layout_valid(l) || !device_ready(dxvk) || !dxvk->d3d11_context) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    // SYNC is the answer for surfaces this path does not handle, as opposed to FAILED for a
    // request that is wrong or could not be carried out.
    if (s->d3d9_resident) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_SYNC;
    }
    if (!s->d3d11_resident) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_DONE;
    }
    const VMSVGA3DD3D10CreateDesc &d = s->d3d11_desc;
    if (!s->d3d11_resource || !d.valid) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    // Only single-sampled 2D textures of one plane are taken here, and a staging resource is left
    // out because it needs no copy to be read.
    if (d.resource_dimension != 3 || d.sample_count > 1 || !d.mip_levels || !d.array_size ||
        depth_count != 1 || d.usage == D3D11_USAGE_STAGING) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_SYNC;
    }
    if (uint64_t(subresource) >= uint64_t(d.mip_levels) * d.array_size) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    ContextCalls c;
    FlushFn flush = nullptr;
    // Looked up just to learn that the method exists, before any state of the surface changes;
    // create_staging_2d fetches it again for its own use.
    CreateTexture2DFn probe = nullptr;
    void *ctx = dxvk->d3d11_context;
    if (!context_calls(dxvk, &c) ||
        !VMSVGA3D_DXVK_METHOD(flush, ctx, ID3D11DeviceContext1, Flush) ||
        !VMSVGA3D_DXVK_METHOD(probe, dxvk->d3d11_device, ID3D11Device1, CreateTexture2D)) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    uint32_t mip = subresource % d.mip_levels;
    uint32_t w = mip_extent(d.width, mip), h = mip_extent(d.height, mip);
    uint32_t format = staging_format(s);
    // The pending flag separates the two phases: clear means submit now, set means a copy is on
    // its way and this call polls it.
    if (!s->d3d11_shadow_readback_pending) {
        // The size must match exactly, unlike in persistent_staging, because a poll compares these
        // fields with the level it was asked for.
        if (!s->d3d11_shadow_readback_staging || s->d3d11_shadow_readback_width != w ||
            s->d3d11_shadow_readback_height != h || s->d3d11_shadow_readback_format != format) {
            void *staging = nullptr;
            HRESULT hr;
            if (!create_staging_2d(dxvk, w, h, format, &hr, &staging)) {
                return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
            }
            vmsvga3d_dxvk_release(&s->d3d11_shadow_readback_staging);
            s->d3d11_shadow_readback_staging = staging;
            s->d3d11_shadow_readback_width = w;
            s->d3d11_shadow_readback_height = h;
            s->d3d11_shadow_readback_format = format;
        }
        c.copy(ctx, s->d3d11_shadow_readback_staging, 0, 0, 0, 0, s->d3d11_resource, subresource,
               nullptr);
        // Recorded so that a later call can tell whether it is asking for this copy or for another
        // subresource.
        s->d3d11_shadow_readback_pending = true;
        s->d3d11_shadow_readback_subresource = subresource;
        // Commands may otherwise sit in the context's queue. The map below does not wait, so
        // without a flush the polls could keep finding the copy unfinished.
        flush(ctx);
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SHADOW-READBACK phase=submit sid=%u sub=%u size=%ux%u\n",
                              s->sid, subresource, w, h);
        }
    } else if (s->d3d11_shadow_readback_subresource != subresource ||
               s->d3d11_shadow_readback_width != w || s->d3d11_shadow_readback_height != h ||
               s->d3d11_shadow_readback_format != format || !s->d3d11_shadow_readback_staging) {
        // A copy is pending, but not of what this call wants: its bytes would be wrong here. It is
        // abandoned and the call fails, and a new call can then submit afresh.
        vmsvga3d_dxvk_d3d11_readback_async_cancel(s);
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    D3D11_MAPPED_SUBRESOURCE m = {};
    HRESULT hr = c.map(ctx, s->d3d11_shadow_readback_staging, 0, D3D11_MAP_READ,
                       D3D11_MAP_FLAG_DO_NOT_WAIT, &m);
    // Not an error: the device is still working on the copy. The pending flag stays set, so the
    // next call skips the submission and maps again.
    if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SHADOW-READBACK phase=pending sid=%u sub=%u\n", s->sid,
                              subresource);
        }
        return VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT;
    }
    if (!vmsvga3d_dxvk_succeeded(hr) || !m.pData) {
        if (vmsvga3d_dxvk_succeeded(hr)) {
            c.unmap(ctx, s->d3d11_shadow_readback_staging, 0);
        }
        // A failed map ends this readback. Were the state kept, each later call would poll the
        // same copy again.
        vmsvga3d_dxvk_d3d11_readback_async_cancel(s);
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SHADOW-READBACK phase=map-fail sid=%u sub=%u hr=0x%08x\n",
                              s->sid, subresource, unsigned(hr));
        }
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    bool ok = copy_rows(m, 1, l);
    c.unmap(ctx, s->d3d11_shadow_readback_staging, 0);
    // Called on success too, since the copy has now been consumed. The next request must submit a
    // new one to see newer contents, whether or not the rows fitted the layout.
    vmsvga3d_dxvk_d3d11_readback_async_cancel(s);
    if (!ok) {
        return VMSVGA3D_DXVK_ASYNC_READBACK_FAILED;
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-SHADOW-READBACK phase=ready sid=%u sub=%u\n", s->sid,
                          subresource);
    }
    return VMSVGA3D_DXVK_ASYNC_READBACK_DONE;
}

// Whether BOX fits a picture of PITCH and SIZE bytes at BPP bytes a pixel.
static bool box_fits(const VMSVGA3DD3D10Box &box, uint32_t bpp, uint32_t pitch, size_t size)
{
    // The box must not be empty or reversed, as the subtractions are unsigned; the caller tests
    // that first. Example at 4 bytes a pixel and pitch 100, for left 10, top 2, right 20, bottom
    // 5: 40 + 200 + 200 + 40 = 480, the end of the last row.
    uint64_t width = uint64_t(box.right - box.left) * bpp;
    uint64_t end = uint64_t(box.left) * bpp + uint64_t(pitch) * box.top +
                   uint64_t(pitch) * (box.bottom - box.top - 1) + width;
    // The pitch test keeps a row from running into the next one, and the size test keeps the last
    // row inside the memory.
    return uint64_t(pitch) >= uint64_t(box.right) * bpp && end <= size;
}

bool vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *s, uint32_t subresource, const VMSVGA3DD3D10Box *boxes,
    uint32_t box_count, uint8_t *data, uint32_t row_pitch, uint32_t data_size,
    const VMSVGA3DScreenReadbackTarget *secondary)
{
    // Reads several boxes of one subresource with a single map, and so a single wait. DATA and the
    // optional second target are whole pictures: each box is written at its own position in them,
    // and pixels outside the boxes stay as they are.
    if (!dxvk || !s || !boxes || !box_count || !data || !row_pitch || !data_size ||
        (secondary && (!secondary->data || !secondary->row_pitch || !secondary->data_size)) ||
        s->d3d9_resident) {
        return false;
    }
    // With nothing on the host there is nothing to fetch for DATA, which counts as done. A second
    // target would be left without its pixels, so asking for one fails.
    if (!s->d3d11_resident) {
        return !secondary;
    }
    const VMSVGA3DD3D10CreateDesc &d = s->d3d11_desc;
    VMSVGA3DDxvkScreenPixelLayout pixel = {};
    ContextCalls c;
    // The layout lookup supplies the bytes per pixel of the staging format. The second target must
    // use the same number, since rows are copied to it without conversion.
    if (!device_ready(dxvk) || !dxvk->d3d11_context || !s->d3d11_resource || !d.valid ||
        d.resource_dimension != 3 || d.sample_count > 1 || !d.mip_levels || !d.array_size ||
        uint64_t(subresource) >= uint64_t(d.mip_levels) * d.array_size ||
        !context_calls(dxvk, &c) ||
        !vmsvga3d_dxvk_screen_pixel_layout_from_format(staging_format(s), &pixel) ||
        (secondary && secondary->bytes_per_pixel != pixel.bytes_per_pixel)) {
        return false;
    }
    const uint32_t bpp = pixel.bytes_per_pixel;
    uint32_t mip = subresource % d.mip_levels;
    uint32_t w = mip_extent(d.width, mip), h = mip_extent(d.height, mip);
    VMSVGA3DD3D10Box all = boxes[0];
    for (uint32_t i = 0; i < box_count; i++) {
        const VMSVGA3DD3D10Box &b = boxes[i];
        // All boxes are checked before anything is copied, so one bad box leaves both targets
        // unchanged. The emptiness tests come ahead of box_fits, which depends on them.
        if (b.front != 0 || b.back != 1 || b.left >= b.right || b.right > w || b.top >= b.bottom ||
            b.bottom > h || !box_fits(b, bpp, row_pitch, data_size) ||
            (secondary && !box_fits(b, bpp, secondary->row_pitch, secondary->data_size))) {
            return false;
        }
        // Grows ALL into the smallest rectangle around the boxes: x ranges 10..20 and 50..60 give
        // 10..60, so the staging texture needs a width of 50.
        all.left = std::min(all.left, b.left);
        all.top = std::min(all.top, b.top);
        all.right = std::max(all.right, b.right);
        all.bottom = std::max(all.bottom, b.bottom);
    }
    // Sized by the surrounding rectangle, not by the sum of the boxes, which lets each box keep
    // its place relative to the others.
    if (!persistent_staging(dxvk, s, all.right - all.left, all.bottom - all.top)) {
        return false;
    }
    void *ctx = dxvk->d3d11_context;
    void *staging = s->d3d11_readback_staging_2d;
    for (uint32_t i = 0; i < box_count; i++) {
        const VMSVGA3DD3D10Box &b = boxes[i];
        const D3D11_BOX box = {b.left, b.top, 0, b.right, b.bottom, 1};
        // Just the boxes are copied, each at its offset from the corner of ALL. The gaps between
        // them hold whatever the staging texture had before and are not read below.
        c.copy(ctx, staging, 0, b.left - all.left, b.top - all.top, 0, s->d3d11_resource,
               subresource, &box);
    }
    D3D11_MAPPED_SUBRESOURCE m = {};
    HRESULT hr = c.map(ctx, staging, 0, D3D11_MAP_READ, 0, &m);
    if (!vmsvga3d_dxvk_succeeded(hr) || !m.pData) {
        if (vmsvga3d_dxvk_succeeded(hr)) {
            c.unmap(ctx, staging, 0);
        }
        return false;
    }
    bool ok = true;
    for (uint32_t i = 0; i < box_count && ok; i++) {
        const VMSVGA3DD3D10Box &b = boxes[i];
        const uint32_t rows = b.bottom - b.top, bytes = (b.right - b.left) * bpp;
        const uint64_t x = uint64_t(b.left - all.left) * bpp;
        // The box's last byte must lie within the mapped row and, where a depth pitch is given,
        // within the mapped plane. A failure here stops the loop, but boxes handled before it have
        // already been written.
        ok = uint64_t(m.RowPitch) >= x + bytes &&
             (!m.DepthPitch ||
              uint64_t(b.bottom - all.top - 1) * m.RowPitch + x + bytes <= m.DepthPitch);
        const auto *src = static_cast<const uint8_t *>(m.pData);
        for (uint32_t y = 0; y < rows && ok; y++) {
            // The source offset counts from the corner of ALL, the target offset from the corner
            // of the picture. With ALL at (10, 1), a box at (50, 3) and 4 bytes a pixel, staging
            // row 2, byte 160 goes to picture row 3, byte 200.
            const uint8_t *row = src + uint64_t(b.top - all.top + y) * m.RowPitch + x;
            const uint64_t at = uint64_t(b.top + y) * row_pitch + uint64_t(b.left) * bpp;
            memcpy(data + at, row, bytes);
            if (secondary) {
                // The second target receives the same row at the same pixel position, but steps by
                // its own pitch.
                memcpy(secondary->data + uint64_t(b.top + y) * secondary->row_pitch +
                           uint64_t(b.left) * bpp,
                       row, bytes);
            }
        }
    }
    c.unmap(ctx, staging, 0);
    return ok;
}

// Ends an asynchronous readback in any state.
// vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async calls it after a mismatch, a failed map
// and a finished copy, and depends on it to let the next call submit again. No renderer is needed,
// so null is passed for it.
void vmsvga3d_dxvk_d3d11_readback_async_cancel(VMSVGA3DDxvkSurface *surface)
{
    vmsvga3d_dxvk_renderer_d3d11_shadow_readback_release(nullptr, surface);
}

#endif
