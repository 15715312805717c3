// The DX surface-to-surface commands: predicated copies of whole surfaces
// and regions, whole-surface copies, convert copies and resolves. Each
// picks a route by format compatibility: a native Direct3D 11 copy, or the
// byte route, which reads the source subresource into its CPU image and
// uploads a block-aligned region of it into the destination, blocks
// reinterpreted as texels where the formats demand it.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/svga3d/dx/query.h"
#include "util/log.h"

#include <algorithm>

namespace
{
// open_pair turns away ids above this bound before it indexes the surface table; the bound itself
// is still a valid id, because the test there is a greater-than.
constexpr uint32_t kMaxSid = SVGA3D_MAX_SURFACE_IDS - 1;

// The pointers are tested before the two calls that use s->dxvk, so a null state or a device that
// was not set up answers false instead of being dereferenced.
bool renderer_ready(const vmsvga_state_s *s)
{
    return s && s->svga3d && s->dxvk && vmsvga3d_dxvk_ready(s->dxvk) &&
           vmsvga3d_dxvk_d3d11_ready(s->dxvk);
}

// Zero stands for a surface with no resident Direct3D 11 resource. The copy code uses the value in
// trace lines alone, so no route depends on it.
uint32_t native_format(const VMSVGA3DSurface *surface)
{
    const VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    return host && host->d3d11_resident ? host->d3d11_desc.format : 0;
}

// Tells only that a query is bound as predicate, not what the query answered. The answer comes
// from vmsvga3d_d3d10_predicate_write_executed_live.
bool predication_active(const VMSVGA3DDXContext *context)
{
    return context->shadow.predication.queryID != SVGA3D_INVALID_ID;
}

VMSVGA3DD3D10ResourceCreateKind kind_of(const VMSVGA3DSurface *surface)
{
    return surface->format == SVGA3D_BUFFER ? VMSVGA3D_D3D10_CREATE_BUFFER
                                            : VMSVGA3D_D3D10_CREATE_TEXTURE;
}

// The checks every copy command makes first.
struct Pair {
    // The three pointers are borrowed from the device's tables and are not freed here. They mean
    // something only after open_pair returned true; after a failure any of them may still be null.
    VMSVGA3DDXContext *context = nullptr;
    VMSVGA3DSurface *source = nullptr;
    VMSVGA3DSurface *destination = nullptr;
};

bool open_pair(vmsvga_state_s *s, uint32_t cid, uint32_t destination_sid, uint32_t source_sid,
               Pair *pair)
{
    // renderer_ready comes first because the lines below dereference s->svga3d, and the id tests
    // come before the ids are used as array indexes. An id in range can still name an empty slot,
    // which the final test for null catches.
    if (!renderer_ready(s) || destination_sid > kMaxSid || source_sid > kMaxSid || cid > 255) {
        return false;
    }
    pair->context = vmsvga3d_dx_context_get(s, cid);
    pair->source = s->svga3d->surfaces[source_sid];
    pair->destination = s->svga3d->surfaces[destination_sid];
    return pair->context && pair->source && pair->destination;
}

// Subresources are numbered in one flat run up to mip_count, so a count of 6 admits 0 to 5. The
// mips array itself is not tested here; callers that index it check it for null separately.
bool subresources_exist(const Pair &p, uint32_t destination_subresource,
                        uint32_t source_subresource)
{
    return source_subresource < p.source->mip_count &&
           destination_subresource < p.destination->mip_count;
}

// With by_format, a buffer gets a buffer resource and everything else a texture, which the copies
// and resolves ask for. Without it both sides are requested as textures, as the convert commands
// do. The kind matters only for a surface that is not resident yet.
bool materialize_pair(vmsvga_state_s *s, const Pair &p, bool by_format)
{
    auto kind = [by_format](const VMSVGA3DSurface *surface) {
        return by_format ? kind_of(surface) : VMSVGA3D_D3D10_CREATE_TEXTURE;
    };
    return vmsvga3d_d3d10_copy_surface_materialize_live(s, p.source, kind(p.source)) &&
           vmsvga3d_d3d10_copy_surface_materialize_live(s, p.destination, kind(p.destination));
}

// The markers of subresource 0 (the whole surface) after a copy into it.
void whole_written(vmsvga_state_s *s, VMSVGA3DSurface *destination, const char *reason, bool report)
{
    // The cached depth-stencil shadows are dropped and the indirect-arguments shadow loses its
    // authority even when report is false. Callers pass false when they cannot tell that a
    // predicated copy ran: the old shadows can't be relied on then, but a change can't be claimed
    // either.
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate_all(destination, reason);
    destination->d3d11_indirect_args_shadow_authoritative = false;
    if (report) {
        vmsvga3d_d3d10_surface_changed_full_live_internal(s, destination->sid, 0, true);
    }
}

// The markers of one subresource after a copy of BOX into it.
void region_written(vmsvga_state_s *s, VMSVGA3DSurface *destination, uint32_t subresource,
                    const char *reason, const SVGA3dBox *box)
{
    vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(destination, subresource, reason);
    // The indirect-arguments flag is kept once per surface and is tied to subresource 0, so a
    // write to another subresource leaves it alone.
    if (subresource == 0) {
        destination->d3d11_indirect_args_shadow_authoritative = false;
    }
    // The box is in destination texels. A null box still drops the shadows above but reports no
    // rendered area.
    if (box) {
        vmsvga3d_surface_rendered_live(s, destination->sid, subresource, box);
    }
}

// Rounds up without the overflow that size + block - 1 could have: 5 texels in blocks of 4 give 4
// / 4 + 1 = 2, and 8 give 7 / 4 + 1 = 2. Size must not be zero, since size - 1 would wrap; the
// callers rule that out first.
uint32_t blocks(uint32_t size, uint32_t block)
{
    return (size - 1) / block + 1;
}

// True means the sum fitted. On overflow the wrapped value is still stored in out, so a caller
// must stop at false and not read it. checked_mul below keeps the same contract.
bool checked_add(uint64_t a, uint64_t b, uint64_t *out)
{
    return !__builtin_add_overflow(a, b, out);
}

bool checked_mul(uint64_t a, uint64_t b, uint64_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}

// One axis of a copy box in blocks: the source and destination block
// origins and the block count; false when the box breaks the block rules.
bool box_axis(uint32_t src, uint32_t dst, uint32_t size, uint32_t src_size, uint32_t dst_size,
              uint32_t src_block, uint32_t dst_block, uint32_t *src_origin, uint32_t *dst_origin,
              uint32_t *count)
{
    // Both origins must lie inside their images and on a block corner. Passing src >= src_size
    // here also keeps src_size - src below from wrapping and src_size from being zero.
    if (!size || src >= src_size || dst >= dst_size || src % src_block || dst % dst_block) {
        return false;
    }
    // The size is cut at the source edge before the block rule is applied. With a source of 10
    // texels and blocks of 4, a box at 4 of size 6 or more becomes 6 and is accepted as two
    // blocks, the last one partial; size 5 ends at 9, inside a block, and is refused.
    uint32_t clipped = std::min(size, src_size - src);
    if (clipped % src_block && src + clipped != src_size) {
        return false;
    }
    // From here the axis is counted in blocks, which is what lets a compressed block land on a
    // single texel. The two images may therefore have quite different sizes in texels.
    uint32_t src_blocks = blocks(src_size, src_block), dst_blocks = blocks(dst_size, dst_block);
    *src_origin = src / src_block;
    *dst_origin = dst / dst_block;
    if (*dst_origin >= dst_blocks) {
        return false;
    }
    // The count is cut to the room left in the destination instead of failing. Two wanted source
    // blocks with a destination of 2 blocks and an origin of 1 give a count of 1.
    uint32_t want = clipped / src_block + (clipped % src_block ? 1 : 0);
    *count = std::min(dst_blocks - *dst_origin, want);
    return *count && *src_origin < src_blocks && src_blocks - *src_origin >= *count;
}

// Shared by all devices in the process. While it is null the real predicate is asked.
int (*predicate_hook)(vmsvga_state_s *, uint32_t) = nullptr;
} // namespace

// The predication code resolves the context's predicate (a hook installed
// by a test answers instead); a context without one, or a predicate that
// cannot be resolved, fails the question, and callers then treat the
// copy's effect as unknown.
int vmsvga3d_d3d10_predicate_write_executed_live(vmsvga_state_s *s, uint32_t cid)
{
    // The hook is asked before the context lookup, so it also answers for a context id that does
    // not exist, and its value is passed on unchanged.
    if (predicate_hook) {
        return predicate_hook(s, cid);
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    bool executed = false;
    // The overload with four arguments does the resolving and reports through executed. The result
    // is 1 for a write that ran, 0 for one that was skipped and -1 for no answer, so callers must
    // not treat it as a plain boolean.
    if (!context || !vmsvga3d_d3d10_predicate_write_executed_live(s, cid, context, &executed)) {
        return -1;
    }
    return executed ? 1 : 0;
}

// Passing null removes the hook and brings back the real predicate.
void vmsvga3d_d3d10_predicate_write_executed_set_hook(int (*hook)(vmsvga_state_s *, uint32_t))
{
    predicate_hook = hook;
}

namespace
{
// The predicate of a copy the CPU makes: 1 copy, 0 skip, -1 fail.
int convert_predicate(vmsvga_state_s *s, uint32_t cid, const Pair &p)
{
    // A copy made through the CPU image is not skipped by the device on its own, so the predicate
    // has to be settled here before any byte is moved. With no predicate bound the copy goes ahead
    // without a question.
    if (!predication_active(p.context)) {
        return 1;
    }
    int executed = vmsvga3d_d3d10_predicate_write_executed_live(s, cid);
    return executed < 0 ? -1 : executed;
}

// A copy that cannot be made: a line for the guest's fault, and the
// command counts as done, so the commands after it run.
bool refuse_copy(const char *command, uint32_t cid, uint32_t source, uint32_t source_subresource,
                 uint32_t destination, uint32_t destination_subresource, const char *why)
{
    zuvo_log_mask(LOG_GUEST_ERROR,
                  "vmvga: %s of surface %u:%u into %u:%u (context %u) refused: %s\n", command,
                  source, source_subresource, destination, destination_subresource, cid, why);
    vmsvga_trace_line("VMVGA-DX-COPY-REFUSED cmd=%s cid=%u src=%u:%u dst=%u:%u reason=%s\n",
                      command, cid, source, source_subresource, destination,
                      destination_subresource, why);
    return true;
}

// One axis of a region on blocks of BLOCK texels: at a block's corner on
// both sides, and whole blocks or reaching the edge of both images.
bool axis_on_blocks(uint32_t src, uint32_t dst, uint32_t size, uint32_t src_image,
                    uint32_t dst_image, uint32_t block)
{
    // An unfinished last block is accepted only if it is the last block on both sides. With blocks
    // of 4, a copy from 8 to 0 of size 6 passes when the source is 14 wide and the destination 6,
    // and fails if either image goes on past that point.
    return !(src % block) && !(dst % block) &&
           (!(size % block) || (src + size == src_image && dst + size == dst_image));
}

// Whether clipped box C of a copy between surfaces of FORMAT's blocks
// starts and ends on blocks.
bool region_on_blocks(uint32_t format, const SVGA3dCopyBox &c, const SVGA3dSize &source,
                      const SVGA3dSize &destination)
{
    // One format is enough for both sides because the caller has already found the block shapes
    // equal through same_block. A format without a descriptor counts as off its blocks.
    const svga3d_surface_desc *d = svga3dsurface_get_desc(format);
    return d &&
           axis_on_blocks(c.srcx, c.x, c.w, source.width, destination.width, d->block_size.width) &&
           axis_on_blocks(c.srcy, c.y, c.h, source.height, destination.height,
                          d->block_size.height) &&
           axis_on_blocks(c.srcz, c.z, c.d, source.depth, destination.depth, d->block_size.depth);
}

bool refuse_region(uint32_t cid, const SVGA3dCmdDXPredCopyRegion *cmd, const char *why)
{
    return refuse_copy("DX_PRED_COPY_REGION", cid, cmd->srcSid, cmd->srcSubResource, cmd->dstSid,
                       cmd->dstSubResource, why);
}

// Whether the blocks of both surfaces' formats have one shape and size.
bool same_block(const VMSVGA3DSurface *a, const VMSVGA3DSurface *b)
{
    // The formats themselves may differ; only the shape and byte size of their blocks count. A 4x4
    // block of 8 bytes and a single texel of 8 bytes are not alike here although their bytes
    // match, and such a pair is left to the byte route. A zero block size or an unknown format
    // also answers false.
    const svga3d_surface_desc *x = svga3dsurface_get_desc(a->format);
    const svga3d_surface_desc *y = svga3dsurface_get_desc(b->format);
    return x && y && x->bytes_per_block && x->bytes_per_block == y->bytes_per_block &&
           x->block_size.width == y->block_size.width &&
           x->block_size.height == y->block_size.height &&
           x->block_size.depth == y->block_size.depth;
}
} // namespace

// Gives the surface its Direct3D 11 resource when it has none, filled with its present contents,
// so a copy can name it on either side. Calling it again for a resident surface costs a trace line
// and changes nothing.
bool vmsvga3d_d3d10_copy_surface_materialize_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                                  VMSVGA3DD3D10ResourceCreateKind kind)
{
    if (!s || !s->svga3d || !surface || !surface->dxvk_surface || !renderer_ready(s)) {
        return false;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // An existing resource is taken as it is: kind is not compared with how it was made.
    if (host->d3d11_resident) {
        vmsvga_trace_line("VMVGA-DX-RESOURCE-MATERIALIZE sid=%u guest=%u kind=%u reuse=1 "
                          "native=%u\n",
                          surface->sid, surface->format, (uint32_t)kind, host->d3d11_desc.format);
        return true;
    }
    VMSVGA3DD3D10SurfaceInfo info;
    VMSVGA3DD3D10ResourcePlan plan;
    VMSVGA3DD3D10ResourceUse use = kind == VMSVGA3D_D3D10_CREATE_BUFFER
                                       ? VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER
                                       : VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE;
    // The handoff has to succeed before the initial data are gathered below, since those are meant
    // to hold the surface's latest contents. No array has been allocated yet, so a failure here
    // can return directly.
    if (!vmsvga3d_d3d10_surface_info_live(surface, &info) ||
        !vmsvga3d_dx_resource_plan_live(s, surface, use, &plan) ||
        !vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, surface)) {
        return false;
    }
    VMSVGA3DDxvkSubresourceData *data = nullptr;
    uint32_t count = 0;
    if (!vmsvga3d_d3d10_initial_subresources_live(surface, &plan.primary, &data, &count)) {
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-RESOURCE-MATERIALIZE sid=%u guest=%u kind=%u reuse=0 "
                      "requested=%u resource=%u primary=%u dim=%u bind=0x%08x init=%u\n",
                      surface->sid, surface->format, (uint32_t)kind, plan.requested_format,
                      plan.resource_format, plan.primary.format, plan.primary.resource_dimension,
                      plan.primary.bind_flags, count);
    // The descriptor array must stay alive until this call returns. It is freed below whether or
    // not the resource was made; the free covers the array itself, not the image bytes its entries
    // may point to.
    bool ok = vmsvga3d_dxvk_d3d11_surface_materialize(s->dxvk, host, &plan.primary, data, count);
    vmsvga_trace_line("VMVGA-DX-RESOURCE-MATERIALIZE-RESULT sid=%u guest=%u kind=%u result=%s "
                      "native=%u\n",
                      surface->sid, surface->format, (uint32_t)kind, ok ? "OK" : "FAIL",
                      host->d3d11_resident ? host->d3d11_desc.format : 0);
    g_free(data);
    return ok;
}

// The byte route for one subresource. It settles formats, block ranges and byte ranges first, then
// reads the source back, and uploads last, so a refusal on any check leaves the destination
// untouched. A null box means the whole subresource, and written, if given, is filled on success
// alone.
bool vmsvga3d_d3d10_raw_copy_subresource_live(vmsvga_state_s *s, VMSVGA3DSurface *source,
                                              uint32_t source_subresource,
                                              VMSVGA3DSurface *destination,
                                              uint32_t destination_subresource,
                                              const SVGA3dCopyBox *box, SVGA3dBox *written,
                                              uint32_t route, bool convert_copy)
{
    if (!s || !s->svga3d || !source || !destination || !source->mips || !destination->mips ||
        source_subresource >= source->mip_count ||
        destination_subresource >= destination->mip_count || !destination->dxvk_surface) {
        return false;
    }
    const svga3d_surface_desc *sd = nullptr, *dd = nullptr;
    bool whole = box == nullptr;
    // The conditional splits the convert rule from the two copy rules: a plain copy passes if
    // either the compressed-block test or the raw test accepts the pair. Whichever test passes
    // supplies the descriptors sd and dd used below, so nothing may read them before this check.
    bool compatible =
        convert_copy ? vmsvga3d_d3d10_convert_copy_compatible(source, destination, whole, &sd, &dd)
                     : vmsvga3d_d3d10_bc_copy_compatible(source, destination, &sd, &dd, nullptr) ||
                           vmsvga3d_d3d10_raw_copy_compatible(source, destination, whole, &sd, &dd);
    if (!compatible) {
        return false;
    }
    VMSVGA3DSurfaceImage &si = source->mips[source_subresource];
    const SVGA3dSize &ss = si.size, &ds = destination->mips[destination_subresource].size;
    // Pitch and plane size are tested for zero before they serve as divisors, and the order of the
    // conditions matters for that. The image must consist of whole rows per plane and whole
    // planes, and no extent may be zero, which blocks() relies on.
    if (!si.data || !si.pitch || !si.plane_size || !si.data_size || si.plane_size % si.pitch ||
        si.data_size % si.plane_size || !ss.width || !ss.height || !ss.depth || !ds.width ||
        !ds.height || !ds.depth) {
        return false;
    }
    const SVGA3dSize &sb = sd->block_size, &db = dd->block_size;
    uint32_t sx = 0, sy = 0, sz = 0, dx = 0, dy = 0, dz = 0, ex, ey, ez;
    // A whole copy compares the images in blocks, not in texels: a 64x64 source in 4x4 blocks
    // makes 16x16 blocks and so fits a 16x16 destination with one texel per block. Any difference
    // on an axis is refused rather than clipped, unlike a copy with a box.
    if (whole) {
        ex = blocks(ss.width, sb.width);
        ey = blocks(ss.height, sb.height);
        ez = blocks(ss.depth, sb.depth);
        if (ex != blocks(ds.width, db.width) || ey != blocks(ds.height, db.height) ||
            ez != blocks(ds.depth, db.depth)) {
            return false;
        }
    } else if (!box_axis(box->srcx, box->x, box->w, ss.width, ds.width, sb.width, db.width, &sx,
                         &dx, &ex) ||
               !box_axis(box->srcy, box->y, box->h, ss.height, ds.height, sb.height, db.height, &sy,
                         &dy, &ey) ||
               !box_axis(box->srcz, box->z, box->d, ss.depth, ds.depth, sb.depth, db.depth, &sz,
                         &dz, &ez)) {
        return false;
    }
    // Every byte read lies inside the source image.
    uint64_t row_bytes = (uint64_t)ex * sd->bytes_per_block, start, t0, t1, t2, end;
    // All offsets are built with overflow checks in 64 bits. For 8-byte blocks, pitch 128, origin
    // (2, 3, 0) and 4x2x1 blocks, row_bytes is 32, start is 16 + 384 = 400, and end is 400 + 128 +
    // 32 = 560, which must not exceed data_size. The counts are at least 1, so ey - 1 and ez - 1
    // can't wrap.
    if (!row_bytes || row_bytes > 0xFFFFFFFFull || row_bytes > si.pitch ||
        !checked_mul(sx, sd->bytes_per_block, &t0) || !checked_mul(sy, si.pitch, &t1) ||
        !checked_mul(sz, si.plane_size, &t2) || !checked_add(t0, t1, &start) ||
        !checked_add(start, t2, &start) || !checked_mul(ey - 1, si.pitch, &t1) ||
        !checked_mul(ez - 1, si.plane_size, &t2) || !checked_add(start, t1, &end) ||
        !checked_add(end, t2, &end) || !checked_add(end, row_bytes, &end) || end > si.data_size) {
        return false;
    }
    // The CPU image may be older than the device's copy, so it is refreshed before its bytes are
    // used. This follows the checks so that a refused box costs no readback. A false result can
    // also mean that the readback is not finished, which the region command tells apart through
    // cb_shadow_yield_pending.
    if (!vmsvga3d_surface_readback_to_shadow(s, source, &si, source_subresource)) {
        return false;
    }
    if (vmsvga3d_d3d10_bc_copy_candidate(source, destination)) {
        vmsvga3d_d3d10_copy_diag_trace_image(route, "source-post-existing-readback", source,
                                             source_subresource);
    }
    // Turns a run of blocks into its end in texels, cut at the image edge: origin 1 and count 2
    // with blocks of 4 end at 12, but at 10 in an image 10 wide. The sum and product are taken in
    // 64 bits so they can't wrap before the cut.
    auto span = [](uint32_t origin, uint32_t count, uint32_t block, uint32_t size) {
        return std::min<uint64_t>(size, ((uint64_t)origin + count) * block);
    };
    // The upload box is in destination texels, with the far edges exclusive. Its block counts are
    // those of the source, so 4 source blocks of 4 texels become a box 4 texels wide when the
    // destination has one texel per block.
    VMSVGA3DD3D10Box dst = {dx * db.width,
                            dy * db.height,
                            dz * db.depth,
                            (uint32_t)span(dx, ex, db.width, ds.width),
                            (uint32_t)span(dy, ey, db.height, ds.height),
                            (uint32_t)span(dz, ez, db.depth, ds.depth)};
    vmsvga_trace_line(
        "VMVGA-DX-COPY-BLOCK src=%u:%u fmt=%u block=%ux%ux%u dst=%u:%u fmt=%u "
        "block=%ux%ux%u blocks=%ux%ux%u src-box=%u,%u,%u-%u,%u,%u "
        "dst-box=%u,%u,%u-%u,%u,%u\n",
        source->sid, source_subresource, (uint32_t)source->format, sb.width, sb.height, sb.depth,
        destination->sid, destination_subresource, (uint32_t)destination->format, db.width,
        db.height, db.depth, ex, ey, ez, sx * sb.width, sy * sb.height, sz * sb.depth,
        (uint32_t)span(sx, ex, sb.width, ss.width), (uint32_t)span(sy, ey, sb.height, ss.height),
        (uint32_t)span(sz, ez, sb.depth, ss.depth), dst.left, dst.top, dst.front, dst.right,
        dst.bottom, dst.back);
    VMSVGA3DDxvkSurface *host = destination->dxvk_surface;
    // The pointer starts at the first block wanted while the pitches stay those of the full source
    // image, so the upload steps over the bytes beside the region. No row is repacked and no texel
    // is converted.
    if (!vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, destination_subresource, &dst,
                                                si.data + start, si.pitch, si.plane_size)) {
        return false;
    }
    // The box handed back is the area truly written, after clipping and in destination texels. It
    // can differ from the guest's box in size, so callers must mark this one as rendered.
    if (written) {
        *written = {dst.left,
                    dst.top,
                    dst.front,
                    dst.right - dst.left,
                    dst.bottom - dst.top,
                    dst.back - dst.front};
    }
    return true;
}

// Copies subresource i of the source into subresource i of the destination, for all of them. The
// geometry test comes first, because the loop takes its count from the source and uses the same
// index on both sides.
bool vmsvga3d_d3d10_raw_copy_resource_live(vmsvga_state_s *s, VMSVGA3DSurface *source,
                                           VMSVGA3DSurface *destination, uint32_t route,
                                           bool convert_copy)
{
    if (!vmsvga3d_d3d10_raw_copy_resource_geometry_compatible(source, destination, convert_copy)) {
        return false;
    }
    bool ok = false;
    // The loop stops at the first failure, and subresources uploaded before it stay written. A
    // count of zero leaves ok false, so an empty surface is not reported as copied.
    for (uint32_t i = 0; i < source->mip_count; i++) {
        ok = vmsvga3d_d3d10_raw_copy_subresource_live(s, source, i, destination, i, nullptr,
                                                      nullptr, route, convert_copy);
        if (!ok) {
            break;
        }
    }
    return ok;
}

// Copies a whole resource under the context's predicate. The return value tells whether the
// command is finished, not whether bytes moved: a predicate that says skip and a refused pair both
// return true, while a failed setup or copy returns false.
bool vmsvga3d_d3d10_pred_copy_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXPredCopy *cmd,
                                   uint32_t route, bool native_predicate_was_suspended)
{
    Pair p;
    if (!cmd || !open_pair(s, cid, cmd->dstSid, cmd->srcSid, &p)) {
        return false;
    }
    bool predicated = predication_active(p.context);
    // Raw means the byte route could carry the pair. Without a predicate such a pair takes that
    // route even if the blocks are alike; with a predicate, alike blocks go to the device. A pair
    // that is not raw but has alike blocks goes to the device in both cases.
    bool raw =
        vmsvga3d_d3d10_bc_copy_compatible(p.source, p.destination, nullptr, nullptr, nullptr) ||
        vmsvga3d_d3d10_raw_copy_compatible(p.source, p.destination, true, nullptr, nullptr);
    // The device copies predicated, but not between block shapes: those
    // ask the predicate and take the byte route.
    bool selected = raw && (!predicated || !same_block(p.source, p.destination));
    vmsvga3d_d3d10_copy_diag_trace_route(route, cid, p.context, p.source, p.destination, true, raw,
                                         selected, native_predicate_was_suspended);
    // Neither route can take this pair. The refusal stands before materialize_pair so that no host
    // resource is created for a copy that will not happen.
    if (!raw && !same_block(p.source, p.destination)) {
        return refuse_copy("DX_PRED_COPY", cid, cmd->srcSid, 0, cmd->dstSid, 0,
                           "formats of different texel sizes");
    }
    if (!materialize_pair(s, p, true)) {
        return false;
    }
    if (selected) {
        // The question is put before the first readback, so a skipped copy moves no bytes and
        // leaves the destination's shadows and markers as they were.
        int go = convert_predicate(s, cid, p);
        if (go < 0) {
            return refuse_copy("DX_PRED_COPY", cid, cmd->srcSid, 0, cmd->dstSid, 0,
                               "predicate without an answer");
        }
        if (go == 0) {
            return true;
        }
        if (!vmsvga3d_d3d10_raw_copy_resource_live(s, p.source, p.destination, route, false)) {
            return false;
        }
        vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=resource-raw-compatible cid=%u src=%u "
                          "guest=%u native=%u dst=%u guest=%u native=%u\n",
                          cid, cmd->srcSid, (uint32_t)p.source->format, native_format(p.source),
                          cmd->dstSid, (uint32_t)p.destination->format,
                          native_format(p.destination));
        whole_written(s, p.destination, "pred-copy-resource-raw", true);
        return true;
    }
    vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=resource cid=%u src=%u guest=%u native=%u "
                      "dst=%u guest=%u native=%u src-kind=%u dst-kind=%u\n",
                      cid, cmd->srcSid, (uint32_t)p.source->format, native_format(p.source),
                      cmd->dstSid, (uint32_t)p.destination->format, native_format(p.destination),
                      (uint32_t)kind_of(p.source), (uint32_t)kind_of(p.destination));
    if (!vmsvga3d_dxvk_d3d11_copy_resource(s->dxvk, p.destination->dxvk_surface,
                                           p.source->dxvk_surface)) {
        return false;
    }
    // With no predicate the copy certainly took effect, so the change can be reported at once.
    if (!predicated) {
        whole_written(s, p.destination, "pred-copy-resource", true);
        return true;
    }
    // The host may or may not have copied: a shadow that still matches the
    // surface is kept only when the predicate says the copy did not run.
    if (vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(p.destination) &&
        p.destination->d3d11_1d_d24s8_shadow_valid_mask) {
        // Three answers, three outcomes: 0 keeps the depth-stencil shadow and gives up only the
        // indirect-arguments flag, 1 drops the shadows and reports the change, and -1 drops them
        // without reporting, since the write is not proven.
        int executed = vmsvga3d_d3d10_predicate_write_executed_live(s, cid);
        if (executed == 0) {
            p.destination->d3d11_indirect_args_shadow_authoritative = false;
        } else {
            whole_written(s, p.destination, "pred-copy-resource", executed == 1);
        }
        return true;
    }
    // There is no valid depth-stencil shadow to save here, so the predicate is not asked. The
    // shadows are dropped as a precaution and no change is reported.
    whole_written(s, p.destination, "pred-copy-resource", false);
    return true;
}

// The device copies the region wherever it moves both formats' blocks
// unchanged (one texel size or one compressed block size), predicated or
// not, in order with the context's other work. Pairs it cannot copy but
// whose bytes the CPU images can carry (compressed blocks as texels) take
// the byte route, which reads the source back first; when that readback
// is still on its way the command runs again after it (a yield of the
// command buffer), and any other refusal is a line and a done command.
bool vmsvga3d_d3d10_pred_copy_region_live(vmsvga_state_s *s, uint32_t cid,
                                          const SVGA3dCmdDXPredCopyRegion *cmd, uint32_t route)
{
    // A missing command or a renderer that is not ready returns false, whereas the guest's own
    // mistakes below, such as a bad id or box, are refused and count as done. This test must stay
    // ahead of open_pair, which would fold both cases into one.
    if (!cmd || !renderer_ready(s)) {
        return false;
    }
    Pair p;
    if (!open_pair(s, cid, cmd->dstSid, cmd->srcSid, &p)) {
        return refuse_region(cid, cmd, "no such context or surface");
    }
    // The mips arrays are tested for null here because the plan below takes the sizes of both
    // subresources straight from them.
    if (!subresources_exist(p, cmd->dstSubResource, cmd->srcSubResource) || !p.source->mips ||
        !p.destination->mips) {
        return refuse_region(cid, cmd, "no such subresource");
    }
    bool predicated = predication_active(p.context);
    bool raw =
        vmsvga3d_d3d10_bc_copy_compatible(p.source, p.destination, nullptr, nullptr, nullptr) ||
        vmsvga3d_d3d10_raw_copy_compatible(p.source, p.destination, false, nullptr, nullptr);
    if (!raw && !same_block(p.source, p.destination)) {
        return refuse_region(cid, cmd, "formats of different texel sizes");
    }
    uint32_t ds = cmd->dstSubResource, ss = cmd->srcSubResource;
    VMSVGA3DD3D10CopyRegionPlan plan;
    // The plan turns the guest's box into the clipped box, the source box and the destination
    // corner that the device copy uses. An extent of zero in the clipped box means that nothing is
    // left to copy.
    vmsvga3d_d3d10_copy_region_plan(&p.source->mips[ss].size, &p.destination->mips[ds].size,
                                    &cmd->box, &plan);
    const SVGA3dCopyBox &c = plan.clipped_box;
    if (!c.w || !c.h || !c.d) {
        return refuse_region(cid, cmd, "box outside the surfaces");
    }
    bool blocks_alike = same_block(p.source, p.destination);
    // Only alike blocks are checked on the clipped box, as it goes to the device in texels. For
    // unlike blocks one texel grid does not describe both sides, and box_axis applies the rules
    // for each side later.
    if (blocks_alike && !region_on_blocks(p.source->format, c, p.source->mips[ss].size,
                                          p.destination->mips[ds].size)) {
        return refuse_region(cid, cmd, "box breaks the blocks");
    }
    if (!materialize_pair(s, p, true)) {
        return false;
    }
    const VMSVGA3DD3D10Box &sb = plan.source_box;
    // The device is tried first here, unlike in the whole-resource copy, where an unpredicated raw
    // pair goes to the byte route. The call is not made for unlike blocks, and if it fails for
    // alike ones the byte route below still gets its chance.
    bool device = blocks_alike &&
                  vmsvga3d_dxvk_d3d11_copy_subresource_region(
                      s->dxvk, p.destination->dxvk_surface, ds, plan.destination_x,
                      plan.destination_y, plan.destination_z, p.source->dxvk_surface, ss, &sb);
    vmsvga3d_d3d10_copy_diag_trace_route(route, cid, p.context, p.source, p.destination, false, raw,
                                         !device, false);
    if (!device) {
        // The device did not take the copy, and the bytes can't stand in for it either, so no
        // route remains.
        if (!raw) {
            return refuse_region(cid, cmd, "formats the device does not copy between");
        }
        int go = convert_predicate(s, cid, p);
        if (go < 0) {
            return refuse_region(cid, cmd, "predicate without an answer");
        }
        if (go == 0) {
            return true;
        }
        SVGA3dBox written;
        // The guest's box is passed, not the clipped one, because the byte route clips in blocks.
        // A source box 16 texels wide in blocks of 4 fills 4 destination texels; cutting it to a
        // 4-texel destination beforehand would leave a single block.
        if (!vmsvga3d_d3d10_raw_copy_subresource_live(s, p.source, ss, p.destination, ds, &cmd->box,
                                                      &written, route, false)) {
            // A readback still on its way runs the command again later.
            return s->cb_shadow_yield_pending
                       ? false
                       : refuse_region(cid, cmd, "the byte route cannot copy the box");
        }
        vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=region-raw-compatible cid=%u src=%u:%u "
                          "guest=%u native=%u dst=%u:%u guest=%u native=%u\n",
                          cid, cmd->srcSid, ss, (uint32_t)p.source->format, native_format(p.source),
                          cmd->dstSid, ds, (uint32_t)p.destination->format,
                          native_format(p.destination));
        region_written(s, p.destination, ds, "pred-copy-region-raw", &written);
        return true;
    }
    vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=region cid=%u src=%u:%u guest=%u native=%u "
                      "dst=%u:%u guest=%u native=%u src-kind=%u dst-kind=%u guest-dst=%u,%u,%u "
                      "guest-size=%u,%u,%u guest-src=%u,%u,%u applied-dst=%u,%u,%u "
                      "applied-src=%u,%u,%u-%u,%u,%u\n",
                      cid, cmd->srcSid, ss, (uint32_t)p.source->format, native_format(p.source),
                      cmd->dstSid, ds, (uint32_t)p.destination->format,
                      native_format(p.destination), (uint32_t)kind_of(p.source),
                      (uint32_t)kind_of(p.destination), cmd->box.x, cmd->box.y, cmd->box.z,
                      cmd->box.w, cmd->box.h, cmd->box.d, cmd->box.srcx, cmd->box.srcy,
                      cmd->box.srcz, plan.destination_x, plan.destination_y, plan.destination_z,
                      sb.left, sb.top, sb.front, sb.right, sb.bottom, sb.back);
    // The device path marks the clipped box, in destination coordinates, since the guest's box may
    // reach past the images.
    SVGA3dBox box = {c.x, c.y, c.z, c.w, c.h, c.d};
    if (!predicated) {
        region_written(s, p.destination, ds, "pred-copy-region", &box);
        return true;
    }
    VMSVGA3DSurface *d = p.destination;
    // The valid mask holds one bit per subresource in 64 bits: subresource 3 is bit value 8. The
    // test ds < 64 comes before the shift, because shifting a 64-bit value by 64 or more is
    // undefined.
    if (vmsvga3d_d3d10_is_1d_d24s8_shadow_surface(d) && ds < 64 &&
        (d->d3d11_1d_d24s8_shadow_valid_mask & (1ull << ds))) {
        int executed = vmsvga3d_d3d10_predicate_write_executed_live(s, cid);
        // Only a definite 0 keeps the shadow of this subresource. An unknown answer drops it like
        // a write would, but the region is reported as rendered for a proven write alone.
        if (executed != 0) {
            vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(d, ds, "pred-copy-region");
            if (executed == 1) {
                vmsvga3d_surface_rendered_live(s, d->sid, ds, &box);
            }
        }
    } else {
        // The shadow bit was not set or does not apply, so there is nothing worth asking the
        // predicate for, and no rendered region is reported.
        vmsvga3d_d3d10_1d_d24s8_shadow_invalidate(d, ds, "pred-copy-region");
    }
    // This is cleared whatever the predicate answered, even for a skipped copy. Losing the flag
    // needlessly is accepted here; keeping it after a write would leave old arguments in force.
    if (ds == 0) {
        d->d3d11_indirect_args_shadow_authoritative = false;
    }
    return true;
}

// Copies a whole surface without looking at the context's predicate: the context must exist for
// open_pair to succeed, but no predicate is asked before the byte route, and the change is
// reported on success.
bool vmsvga3d_d3d10_whole_surface_copy_live(vmsvga_state_s *s, uint32_t cid,
                                            const SVGA3dCmdWholeSurfaceCopy *cmd)
{
    Pair p;
    if (!cmd || !open_pair(s, cid, cmd->destSid, cmd->srcSid, &p)) {
        return false;
    }
    // Copying a surface onto itself changes nothing, so it is done at once, without a readback or
    // a marker. It stands after open_pair, so a bad id or context still fails.
    if (cmd->srcSid == cmd->destSid) {
        return true;
    }
    constexpr uint32_t route = VMSVGA3D_COPY_ROUTE_WHOLE_SURFACE_COPY;
    bool raw =
        vmsvga3d_d3d10_bc_copy_compatible(p.source, p.destination, nullptr, nullptr, nullptr) ||
        vmsvga3d_d3d10_raw_copy_compatible(p.source, p.destination, true, nullptr, nullptr);
    vmsvga3d_d3d10_copy_diag_trace_route(route, cid, p.context, p.source, p.destination, true, raw,
                                         raw, false);
    if (!raw && !same_block(p.source, p.destination)) {
        return refuse_copy("WHOLE_SURFACE_COPY", cid, cmd->srcSid, 0, cmd->destSid, 0,
                           "formats of different texel sizes");
    }
    if (!materialize_pair(s, p, true)) {
        return false;
    }
    // Whenever the bytes can be carried, the byte route is taken, even for alike blocks. The
    // device copy serves the pairs that passed the block test above but not the raw test.
    if (raw) {
        if (!vmsvga3d_d3d10_raw_copy_resource_live(s, p.source, p.destination, route, false)) {
            return false;
        }
        vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=whole-resource-raw-compatible cid=%u src=%u "
                          "guest=%u native=%u dst=%u guest=%u native=%u\n",
                          cid, cmd->srcSid, (uint32_t)p.source->format, native_format(p.source),
                          cmd->destSid, (uint32_t)p.destination->format,
                          native_format(p.destination));
    } else {
        vmsvga_trace_line("VMVGA-DX-COPY-FORMAT kind=whole-resource cid=%u src=%u guest=%u "
                          "native=%u dst=%u guest=%u native=%u src-kind=%u dst-kind=%u\n",
                          cid, cmd->srcSid, (uint32_t)p.source->format, native_format(p.source),
                          cmd->destSid, (uint32_t)p.destination->format,
                          native_format(p.destination), (uint32_t)kind_of(p.source),
                          (uint32_t)kind_of(p.destination));
        if (!vmsvga3d_dxvk_d3d11_copy_resource(s->dxvk, p.destination->dxvk_surface,
                                               p.source->dxvk_surface)) {
            return false;
        }
    }
    // Both routes meet here, after their copies succeeded, so the shadows are dropped and the
    // change reported once for either.
    whole_written(s, p.destination, "whole-surface-copy", true);
    return true;
}

namespace
{
// One axis of a convert region: inside its image, block-aligned at its
// origin, a whole number of blocks or reaching the edge; the blocks it
// spans.
bool convert_axis(uint32_t origin, uint32_t size, uint32_t image, uint32_t block, uint32_t *span)
{
    // Nothing is clipped: a box that leaves its image is refused. The size is compared with image
    // - origin, which can't wrap since origin < image was tested before it. Origin 8 and size 6 in
    // blocks of 4 span 2 blocks of an image 14 wide, but fail in one 16 wide, where the box ends
    // inside a block.
    if (!size || origin >= image || size > image - origin || origin % block ||
        (size % block && origin + size != image)) {
        return false;
    }
    *span = blocks(size, block);
    return true;
}
} // namespace

// A convert reinterprets the source's bytes in the destination's format and has just the byte
// route. Its failures return false; it does not go through refuse_copy as the plain copies do.
bool vmsvga3d_d3d10_pred_convert_live(vmsvga_state_s *s, uint32_t cid,
                                      const SVGA3dCmdDXPredConvert *cmd)
{
    Pair p;
    if (!cmd || !open_pair(s, cid, cmd->dstSid, cmd->srcSid, &p)) {
        return false;
    }
    constexpr uint32_t route = VMSVGA3D_COPY_ROUTE_PRED_CONVERT;
    bool compatible =
        vmsvga3d_d3d10_convert_copy_compatible(p.source, p.destination, true, nullptr, nullptr);
    vmsvga3d_d3d10_copy_diag_trace_route(route, cid, p.context, p.source, p.destination, true,
                                         compatible, compatible, false);
    // The format test comes first, then the sizes, then the resources, so an unsuitable pair
    // creates nothing on the host. The false argument requests textures for both sides.
    if (!compatible ||
        !vmsvga3d_d3d10_raw_copy_resource_geometry_compatible(p.source, p.destination, true) ||
        !materialize_pair(s, p, false)) {
        return false;
    }
    // The device takes no part in deciding this copy, so the predicate is settled before any byte
    // is read. No answer fails the command instead of guessing, and a skip counts as done with the
    // destination's markers unchanged.
    int go = convert_predicate(s, cid, p);
    if (go < 0) {
        return false;
    }
    if (go == 0) {
        vmsvga_trace_line("VMVGA-DX-CONVERT-FORMAT kind=resource-raw-predicate-skip cid=%u src=%u "
                          "guest=%u dst=%u guest=%u\n",
                          cid, cmd->srcSid, (uint32_t)p.source->format, cmd->dstSid,
                          (uint32_t)p.destination->format);
        return true;
    }
    if (!vmsvga3d_d3d10_raw_copy_resource_live(s, p.source, p.destination, route, true)) {
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-CONVERT-FORMAT kind=resource-raw-compatible cid=%u predicated=%u "
                      "src=%u guest=%u native=%u dst=%u guest=%u native=%u\n",
                      cid, predication_active(p.context), cmd->srcSid, (uint32_t)p.source->format,
                      native_format(p.source), cmd->dstSid, (uint32_t)p.destination->format,
                      native_format(p.destination));
    whole_written(s, p.destination, "pred-convert-resource-raw", true);
    return true;
}

// Converts one box between two subresources. Unlike a copy region, the command brings separate
// source and destination boxes, which must cover the same number of blocks on each axis.
bool vmsvga3d_d3d10_pred_convert_region_live(vmsvga_state_s *s, uint32_t cid,
                                             const SVGA3dCmdDXPredConvertRegion *cmd)
{
    Pair p;
    if (!cmd || !open_pair(s, cid, cmd->dstSid, cmd->srcSid, &p) ||
        !subresources_exist(p, cmd->dstSubResource, cmd->srcSubResource) || !p.source->mips ||
        !p.destination->mips) {
        return false;
    }
    constexpr uint32_t route = VMSVGA3D_COPY_ROUTE_PRED_CONVERT_REGION;
    const svga3d_surface_desc *sd = nullptr, *dd = nullptr;
    // Besides the verdict, this fills sd and dd, whose block sizes the axis checks below divide
    // by. They may be read only after compatible was found true.
    bool compatible =
        vmsvga3d_d3d10_convert_copy_compatible(p.source, p.destination, false, &sd, &dd);
    vmsvga3d_d3d10_copy_diag_trace_route(route, cid, p.context, p.source, p.destination, false,
                                         compatible, compatible, false);
    if (!compatible) {
        return false;
    }
    uint32_t ds = cmd->dstSubResource, ss = cmd->srcSubResource;
    const SVGA3dSize &si = p.source->mips[ss].size, &di = p.destination->mips[ds].size;
    const SVGA3dBox &sbx = cmd->srcBox, &dbx = cmd->destBox;
    uint32_t s_span[3], d_span[3];
    // Each box is measured in its own format's blocks and against its own image. A source box of
    // 8x8 in 4x4 blocks spans 2x2, so it matches a 2x2 destination box of single texels and not an
    // 8x8 one.
    if (!convert_axis(sbx.x, sbx.w, si.width, sd->block_size.width, &s_span[0]) ||
        !convert_axis(sbx.y, sbx.h, si.height, sd->block_size.height, &s_span[1]) ||
        !convert_axis(sbx.z, sbx.d, si.depth, sd->block_size.depth, &s_span[2]) ||
        !convert_axis(dbx.x, dbx.w, di.width, dd->block_size.width, &d_span[0]) ||
        !convert_axis(dbx.y, dbx.h, di.height, dd->block_size.height, &d_span[1]) ||
        !convert_axis(dbx.z, dbx.d, di.depth, dd->block_size.depth, &d_span[2]) ||
        s_span[0] != d_span[0] || s_span[1] != d_span[1] || s_span[2] != d_span[2]) {
        return false;
    }
    // The byte route takes one box, with the source's extents and both origins. The destination's
    // extents can be left out because the spans were just found equal, and the route derives them
    // again from the block count.
    SVGA3dCopyBox box = {dbx.x, dbx.y, dbx.z, sbx.w, sbx.h, sbx.d, sbx.x, sbx.y, sbx.z};
    if (!materialize_pair(s, p, false)) {
        return false;
    }
    int go = convert_predicate(s, cid, p);
    if (go < 0) {
        return false;
    }
    if (go == 0) {
        vmsvga_trace_line("VMVGA-DX-CONVERT-FORMAT kind=region-raw-predicate-skip cid=%u "
                          "src=%u:%u guest=%u dst=%u:%u guest=%u\n",
                          cid, cmd->srcSid, ss, (uint32_t)p.source->format, cmd->dstSid, ds,
                          (uint32_t)p.destination->format);
        return true;
    }
    SVGA3dBox written;
    // The convert flag makes the byte route apply the convert rule again rather than the copy
    // rules. The result box is read below only after success, because a failure leaves it unset.
    if (!vmsvga3d_d3d10_raw_copy_subresource_live(s, p.source, ss, p.destination, ds, &box,
                                                  &written, route, true)) {
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-CONVERT-FORMAT kind=region-raw-compatible cid=%u predicated=%u "
                      "src=%u:%u guest=%u native=%u src-box=%u,%u,%u/%ux%ux%u dst=%u:%u "
                      "guest=%u native=%u dst-box=%u,%u,%u/%ux%ux%u\n",
                      cid, predication_active(p.context), cmd->srcSid, ss,
                      (uint32_t)p.source->format, native_format(p.source), sbx.x, sbx.y, sbx.z,
                      sbx.w, sbx.h, sbx.d, cmd->dstSid, ds, (uint32_t)p.destination->format,
                      native_format(p.destination), written.x, written.y, written.z, written.w,
                      written.h, written.d);
    region_written(s, p.destination, ds, "pred-convert-region-raw", &written);
    return true;
}

// Resolves one subresource into another on the device. write_proven is the caller's knowledge of
// whether the write took effect; this function doesn't ask the predicate itself.
bool vmsvga3d_d3d10_resolve_copy_live(vmsvga_state_s *s, uint32_t cid,
                                      const SVGA3dCmdDXResolveCopy *cmd, bool write_proven)
{
    Pair p;
    if (!cmd || !open_pair(s, cid, cmd->dstSid, cmd->srcSid, &p) ||
        !subresources_exist(p, cmd->dstSubResource, cmd->srcSubResource) ||
        !p.source->dxvk_surface || !p.destination->dxvk_surface || !materialize_pair(s, p, true)) {
        return false;
    }
    // The format comes from the command, not from either surface, so a resolve can name a format
    // of its own.
    uint32_t format = vmsvga3d_d3d10_surface_format_map(cmd->copyFormat).dxgi_format;
    if (!vmsvga3d_dxvk_d3d11_resolve_subresource(s->dxvk, p.destination->dxvk_surface,
                                                 cmd->dstSubResource, p.source->dxvk_surface,
                                                 cmd->srcSubResource, format)) {
        return false;
    }
    // A successful call shows that the resolve was issued, not that it took effect under a
    // predicate. The whole destination subresource is therefore reported as changed only when the
    // caller vouches for the write; otherwise the command still returns true.
    if (write_proven) {
        vmsvga3d_d3d10_surface_changed_full_live_internal(s, cmd->dstSid, cmd->dstSubResource,
                                                          true);
    }
    return true;
}
