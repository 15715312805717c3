// Copy planning of DX surface copies: boxes and their clipping, the copy
// plans, which format pairs the byte route can copy (block-compressed
// blocks reinterpreted as texels, members of one typeless family, convert
// copies), and the diagnostics that name the route a copy took. Pure
// except for the diagnostic lines.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <algorithm>

namespace dxgi = vmsvga_dxgi;

namespace
{
// Surface flag that plain() tests to keep depth-stencil surfaces off the raw and same-format byte
// routes.
constexpr SVGA3dSurfaceAllFlags kBindDepthStencil = 1ull << 25;
// Number of rows in the descriptor table; storage_desc() checks a format against it before
// indexing.
constexpr uint32_t kDescCount = sizeof(svga3d_surface_descs) / sizeof(svga3d_surface_descs[0]);

// Two ranges are needed because the DXGI numbering puts uncompressed formats such as B5G6R5_UNORM
// between BC5_SNORM and BC6H_TYPELESS. Both tests rely on the enum values of a family being
// contiguous.
bool in_bc_class(uint32_t dxgi_format)
{
    return (dxgi_format >= dxgi::BC1_TYPELESS && dxgi_format <= dxgi::BC5_SNORM) ||
           (dxgi_format >= dxgi::BC6H_TYPELESS && dxgi_format <= dxgi::BC7_UNORM_SRGB);
}

// Accepts the uncompressed formats whose texel can stand for one compressed block: four 32-bit
// channels (16 bytes), or 16-bit by four and 32-bit by two (8 bytes). The 96-bit R32G32B32 formats
// lie between the ranges and are left out. Only the class is tested here, so BC1 against
// R32G32B32A32 gets past this and is turned down later by the block byte comparison.
bool in_partner_class(uint32_t dxgi_format)
{
    return (dxgi_format >= dxgi::R32G32B32A32_TYPELESS && dxgi_format <= dxgi::R32G32B32A32_SINT) ||
           (dxgi_format >= dxgi::R16G16B16A16_TYPELESS && dxgi_format <= dxgi::R32G32_SINT);
}

// Translates a guest format to its DXGI number. Callers treat zero as "no mapping" and refuse the
// copy.
uint32_t mapped(uint32_t format)
{
    return vmsvga3d_d3d10_surface_format_map(format).dxgi_format;
}

// The descriptor row of FORMAT when it is one a byte copy can step through:
// the row is the format's own and a block's bytes are its pitch bytes.
const svga3d_surface_desc *storage_desc(uint32_t format)
{
    // The bound has to be tested before the table is indexed, since the format value is used
    // directly as the row number.
    if (format >= kDescCount) {
        return nullptr;
    }
    const svga3d_surface_desc *d = &svga3d_surface_descs[format];
    if ((uint32_t)d->format != format || !d->bytes_per_block ||
        d->bytes_per_block != d->pitch_bytes_per_block) {
        return nullptr;
    }
    return d;
}

bool texel_block(const svga3d_surface_desc *d)
{
    return d->block_size.width == 1 && d->block_size.height == 1 && d->block_size.depth == 1;
}

bool bc_block(const svga3d_surface_desc *d)
{
    return d->block_size.width == 4 && d->block_size.height == 4 && d->block_size.depth == 1;
}

// Also serves as the null check for its callers. A sample count of 0 and of 1 both mean
// single-sampled.
bool plain(const VMSVGA3DSurface *s)
{
    return s && s->multisample_count <= 1 && !(s->surface_flags & kBindDepthStencil);
}

// Hands the two descriptor rows to the caller, either of which may be declined with null. The
// compatibility tests call it only once everything has passed, so a refused pair leaves the
// caller's pointers as they were. The rows belong to the static table and must not be freed.
void give(const svga3d_surface_desc *sd, const svga3d_surface_desc *dd,
          const svga3d_surface_desc **source_desc, const svga3d_surface_desc **destination_desc)
{
    if (source_desc) {
        *source_desc = sd;
    }
    if (destination_desc) {
        *destination_desc = dd;
    }
}

// Index of the last block along one axis, which is the block count rounded up, minus one. With
// 4-wide blocks, a width of 5 gives 4 / 4 = 1, the same as a width of 2 in single texels. The size
// must be at least 1, because 0 - 1 would wrap to a huge unsigned value. A zero block size yields
// 0 rather than a division by zero.
uint32_t extent(uint32_t size, uint32_t block)
{
    return block ? (size - 1) / block : 0;
}

VMSVGA3DD3D10ResourceCreateKind create_kind(uint32_t format)
{
    return format == SVGA3D_BUFFER ? VMSVGA3D_D3D10_CREATE_BUFFER : VMSVGA3D_D3D10_CREATE_TEXTURE;
}

// The fields both copy plans start with.
template <class Plan>
void plan_head(Plan *plan, uint32_t source_format, uint32_t destination_format, bool source_exists,
               bool destination_exists)
{
    *plan = {};
    // The plan is cleared before this, so any flag not set here or by the caller stays false. A
    // resource that does not exist yet is only recorded as needed; nothing is created here.
    plan->ensure_source_resource = !source_exists;
    plan->ensure_destination_resource = !destination_exists;
    plan->source_create_kind = create_kind(source_format);
    plan->destination_create_kind = create_kind(destination_format);
}
} // namespace

// Turns an origin and size into a start and an exclusive end: x = 4 with w = 8 becomes 4 and 12.
// No clipping against a surface takes place here.
VMSVGA3DD3D10Level vmsvga3d_d3d10_box(const SVGA3dBox *box, VMSVGA3DD3D10Box *out)
{
    if (!box || !out) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *out = {box->x, box->y, box->z, box->x + box->w, box->y + box->h, box->z + box->d};
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Clips a copy box against the source and then the destination, shrinking one shared size so both
// sides stay equal. For a source width of 64 with srcx 48 and w 32, w drops to 16; a destination
// width of 100 with x 90 then cuts it to 10, and the source box runs from 48 to 58. An origin past
// the edge gives an empty box, which still counts as success.
VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_region_plan(const SVGA3dSize *source_size,
                                                   const SVGA3dSize *destination_size,
                                                   const SVGA3dCopyBox *box,
                                                   VMSVGA3DD3D10CopyRegionPlan *plan)
{
    if (!source_size || !destination_size || !box || !plan) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Work on a copy so that the caller's box is left unchanged.
    SVGA3dCopyBox b = *box;
    // On each axis the origin is clamped before the size. That order keeps the subtraction on the
    // following line from going below zero and wrapping.
    b.srcx = std::min(b.srcx, source_size->width);
    b.w = std::min(b.w, source_size->width - b.srcx);
    b.srcy = std::min(b.srcy, source_size->height);
    b.h = std::min(b.h, source_size->height - b.srcy);
    b.srcz = std::min(b.srcz, source_size->depth);
    b.d = std::min(b.d, source_size->depth - b.srcz);
    b.x = std::min(b.x, destination_size->width);
    b.w = std::min(b.w, destination_size->width - b.x);
    b.y = std::min(b.y, destination_size->height);
    b.h = std::min(b.h, destination_size->height - b.y);
    b.z = std::min(b.z, destination_size->depth);
    b.d = std::min(b.d, destination_size->depth - b.z);
    plan->clipped_box = b;
    plan->destination_x = b.x;
    plan->destination_y = b.y;
    plan->destination_z = b.z;
    // Built last because the end corners need the size left after both clips; computed earlier,
    // they could cover more than the destination can take.
    plan->source_box = {b.srcx, b.srcy, b.srcz, b.srcx + b.w, b.srcy + b.h, b.srcz + b.d};
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Plans a whole-resource copy. The formats only choose the create kinds; whether the pair can be
// copied is not judged here.
VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_resource_plan(uint32_t source_format,
                                                     uint32_t destination_format,
                                                     bool source_exists, bool destination_exists,
                                                     VMSVGA3DD3D10CopyResourcePlan *plan)
{
    if (!plan) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    plan_head(plan, source_format, destination_format, source_exists, destination_exists);
    plan->issue_copy_resource = true;
    plan->mark_destination_drawing_context = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_copy_subresource_plan(
    uint32_t source_format, uint32_t destination_format, bool source_exists,
    bool destination_exists, uint32_t destination_subresource, uint32_t source_subresource,
    const SVGA3dSize *source_size, const SVGA3dSize *destination_size, const SVGA3dCopyBox *box,
    VMSVGA3DD3D10CopySubresourcePlan *plan)
{
    if (!plan) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    plan_head(plan, source_format, destination_format, source_exists, destination_exists);
    plan->destination_subresource = destination_subresource;
    plan->source_subresource = source_subresource;
    // A null size or box makes this fail. The plan then still holds its create kinds and
    // subresource numbers, but the issue flag stays false from the initial clearing, so callers
    // must look at the returned level or that flag.
    VMSVGA3DD3D10Level level =
        vmsvga3d_d3d10_copy_region_plan(source_size, destination_size, box, &plan->region);
    if (level != VMSVGA3D_D3D10_LEVEL_INVALID) {
        plan->issue_copy_subresource_region = true;
        plan->mark_destination_drawing_context = true;
    }
    return level;
}

// Accepts a pair where exactly one side is block-compressed and one 4x4 block has as many bytes as
// one texel of the other, for example BC1 with R16G16B16A16 at 8 bytes each. The checks run in
// order and the first failure supplies the reason, a static string. Either direction is allowed.
bool vmsvga3d_d3d10_bc_copy_compatible(const VMSVGA3DSurface *source,
                                       const VMSVGA3DSurface *destination,
                                       const svga3d_surface_desc **source_desc,
                                       const svga3d_surface_desc **destination_desc,
                                       const char **reason)
{
    auto fail = [reason](const char *why) {
        if (reason) {
            *reason = why;
        }
        return false;
    };
    if (reason) {
        *reason = "compatible";
    }
    if (!source || !destination || source->multisample_count > 1 ||
        destination->multisample_count > 1) {
        return fail("null-or-msaa");
    }
    uint32_t sf = mapped(source->format), df = mapped(destination->format);
    if (!sf || !df) {
        return fail("format-map");
    }
    bool sbc = in_bc_class(sf), dbc = in_bc_class(df);
    // Equal flags mean both sides are compressed or neither is, so there is no block-to-texel
    // reinterpretation to do.
    if (sbc == dbc) {
        return fail("same-bc-class");
    }
    if (sbc && !in_partner_class(df)) {
        return fail("destination-class");
    }
    if (dbc && !in_partner_class(sf)) {
        return fail("source-class");
    }
    const svga3d_surface_desc *sd = storage_desc(source->format);
    const svga3d_surface_desc *dd = storage_desc(destination->format);
    if (!sd || !dd || sd->bytes_per_block != dd->bytes_per_block) {
        return fail("storage-width");
    }
    // The compressed side must have 4x4x1 blocks and the other 1x1x1; which side is which follows
    // from sbc.
    if (sbc ? !(bc_block(sd) && texel_block(dd)) : !(texel_block(sd) && bc_block(dd))) {
        return fail("block-geometry");
    }
    give(sd, dd, source_desc, destination_desc);
    return true;
}

// Looser than the full test: it ignores sample counts, partner class and block bytes. The route
// trace uses it as its filter, so pairs that cross the compressed boundary but fail the full test
// are logged too, with their reason.
bool vmsvga3d_d3d10_bc_copy_candidate(const VMSVGA3DSurface *source,
                                      const VMSVGA3DSurface *destination)
{
    if (!source || !destination) {
        return false;
    }
    uint32_t sf = mapped(source->format), df = mapped(destination->format);
    return sf && df && in_bc_class(sf) != in_bc_class(df);
}

// Accepts two different single-texel formats whose bytes can be moved unchanged. A region copy
// from R8G8B8A8_UNORM to R8G8B8A8_UINT passes, while the same pair as a whole-resource copy does
// not. Identical formats are refused here and are picked up by the convert test instead.
bool vmsvga3d_d3d10_raw_copy_compatible(const VMSVGA3DSurface *source,
                                        const VMSVGA3DSurface *destination, bool whole_resource,
                                        const svga3d_surface_desc **source_desc,
                                        const svga3d_surface_desc **destination_desc)
{
    if (!plain(source) || !plain(destination)) {
        return false;
    }
    uint32_t sf = mapped(source->format), df = mapped(destination->format);
    if (!sf || !df || sf == df) {
        return false;
    }
    uint32_t st = vmsvga3d_d3d10_typeless_format(sf), dt = vmsvga3d_d3d10_typeless_format(df);
    // The one pair allowed across families, and the one that also passes for whole resources. It
    // works in this direction only: the source must be exactly R9G9B9E5, the destination any
    // member of the R32 family.
    bool shared_exponent = dt == dxgi::R32_TYPELESS && sf == dxgi::R9G9B9E5_SHAREDEXP;
    if (!shared_exponent && (st != dt || whole_resource)) {
        return false;
    }
    const svga3d_surface_desc *sd = storage_desc(source->format);
    const svga3d_surface_desc *dd = storage_desc(destination->format);
    // Requiring 1x1x1 blocks on both sides keeps out compressed pairs of one family, such as
    // BC1_UNORM with BC1_UNORM_SRGB.
    if (!sd || !dd || sd->bytes_per_block != dd->bytes_per_block || !texel_block(sd) ||
        !texel_block(dd)) {
        return false;
    }
    give(sd, dd, source_desc, destination_desc);
    return true;
}

// Widest of the three tests: it takes what the block or raw test takes, plus two surfaces of the
// same guest format. The earlier tests write the descriptors only on success, so falling through
// to the last case is harmless.
bool vmsvga3d_d3d10_convert_copy_compatible(const VMSVGA3DSurface *source,
                                            const VMSVGA3DSurface *destination, bool whole_resource,
                                            const svga3d_surface_desc **source_desc,
                                            const svga3d_surface_desc **destination_desc)
{
    if (vmsvga3d_d3d10_bc_copy_compatible(source, destination, source_desc, destination_desc,
                                          nullptr) ||
        vmsvga3d_d3d10_raw_copy_compatible(source, destination, whole_resource, source_desc,
                                           destination_desc)) {
        return true;
    }
    if (!plain(source) || !plain(destination) || source->format != destination->format ||
        !mapped(source->format)) {
        return false;
    }
    // Block shape is not checked for identical formats, so compressed surfaces qualify here; both
    // sides then share one descriptor row.
    const svga3d_surface_desc *d = storage_desc(source->format);
    if (!d) {
        return false;
    }
    give(d, d, source_desc, destination_desc);
    return true;
}

// Decides whether whole resources can be copied byte for byte, by requiring equal array, level and
// image counts and then equal block counts in each image. A 64x64 BC1 image matches a 16x16 image
// of 8-byte texels, since 63 / 4 and 15 / 1 are both 15.
bool vmsvga3d_d3d10_raw_copy_resource_geometry_compatible(const VMSVGA3DSurface *source,
                                                          const VMSVGA3DSurface *destination,
                                                          bool convert_copy)
{
    if (!source || !destination || !source->mips || !destination->mips || !source->array_elements ||
        source->array_elements != destination->array_elements || !source->face[0].numMipLevels ||
        source->face[0].numMipLevels != destination->face[0].numMipLevels || !source->mip_count ||
        source->mip_count != destination->mip_count) {
        return false;
    }
    const svga3d_surface_desc *sd = nullptr, *dd = nullptr;
    // The pair is tested as a whole resource, so without convert_copy only block reinterpretation
    // and the shared-exponent case get through. Whichever test succeeds fills sd and dd, which the
    // loop below depends on.
    bool compatible =
        convert_copy ? vmsvga3d_d3d10_convert_copy_compatible(source, destination, true, &sd, &dd)
                     : vmsvga3d_d3d10_bc_copy_compatible(source, destination, &sd, &dd, nullptr) ||
                           vmsvga3d_d3d10_raw_copy_compatible(source, destination, true, &sd, &dd);
    if (!compatible) {
        return false;
    }
    for (uint32_t i = 0; i < source->mip_count; i++) {
        // Zero dimensions are rejected ahead of the comparisons because extent() cannot take a
        // size of 0. Small levels round up to one block, so a 2x2 compressed level pairs with a
        // 1x1 texel level.
        const SVGA3dSize &a = source->mips[i].size, &b = destination->mips[i].size;
        if (!a.width || !a.height || !a.depth || !b.width || !b.height || !b.depth ||
            extent(a.width, sd->block_size.width) != extent(b.width, dd->block_size.width) ||
            extent(a.height, sd->block_size.height) != extent(b.height, dd->block_size.height) ||
            extent(a.depth, sd->block_size.depth) != extent(b.depth, dd->block_size.depth)) {
            return false;
        }
    }
    return true;
}

// Returns static strings, so the result needs no freeing. Unlisted values give UNKNOWN, and the
// trace lines print the number beside the name so such a route can still be identified.
const char *vmsvga3d_d3d10_copy_diag_route_name(uint32_t route)
{
    switch (route) {
    case VMSVGA3D_COPY_ROUTE_PRED_COPY_REGION:
        return "DX_PRED_COPY_REGION";
    case VMSVGA3D_COPY_ROUTE_PRED_COPY:
        return "DX_PRED_COPY";
    case VMSVGA3D_COPY_ROUTE_PRED_CONVERT_REGION:
        return "DX_PRED_CONVERT_REGION";
    case VMSVGA3D_COPY_ROUTE_PRED_CONVERT:
        return "DX_PRED_CONVERT";
    case VMSVGA3D_COPY_ROUTE_WHOLE_SURFACE_COPY:
        return "WHOLE_SURFACE_COPY";
    case VMSVGA3D_COPY_ROUTE_PRED_STAGING_COPY:
        return "DX_PRED_STAGING_COPY";
    case VMSVGA3D_COPY_ROUTE_STAGING_COPY:
        return "DX_STAGING_COPY";
    case VMSVGA3D_COPY_ROUTE_PRED_STAGING_COPY_REGION:
        return "DX_PRED_STAGING_COPY_REGION";
    default:
        return "UNKNOWN";
    }
}

void vmsvga3d_d3d10_copy_diag_trace_route(uint32_t route, uint32_t cid,
                                          const VMSVGA3DDXContext *context,
                                          const VMSVGA3DSurface *source,
                                          const VMSVGA3DSurface *destination, bool whole_resource,
                                          bool raw_compatible, bool raw_selected,
                                          bool native_predicate_was_suspended)
{
    // The candidate test also rejects null surfaces, which is what allows both to be dereferenced
    // below. Copies that do not cross the compressed boundary produce no line.
    if (!vmsvga_trace_enabled() || !vmsvga3d_d3d10_bc_copy_candidate(source, destination)) {
        return;
    }
    const char *reason = "not-bc-compatible";
    // Block compatibility is worked out afresh here, while raw_compatible and raw_selected are
    // printed as the caller passed them.
    bool bc = vmsvga3d_d3d10_bc_copy_compatible(source, destination, nullptr, nullptr, &reason);
    vmsvga_trace_line(
        "VMVGA-COPYDIAG route=%s cmd=%u cid=%u op=%s src=%u guest=%u dxgi=%u flags=0x%016llx "
        "mips=%u arrays=%u msaa=%u dst=%u guest=%u dxgi=%u flags=0x%016llx mips=%u arrays=%u "
        "msaa=%u pred-shadow=%u native-pred-suspended=%u bc-compatible=%u raw-compatible=%u "
        "reason=%s selected=%s\n",
        vmsvga3d_d3d10_copy_diag_route_name(route), route, cid,
        whole_resource ? "resource" : "region", source->sid, (uint32_t)source->format,
        mapped(source->format), (unsigned long long)source->surface_flags, source->mip_count,
        source->array_elements, source->multisample_count, destination->sid,
        (uint32_t)destination->format, mapped(destination->format),
        (unsigned long long)destination->surface_flags, destination->mip_count,
        destination->array_elements, destination->multisample_count,
        context ? context->shadow.predication.queryID : SVGA3D_INVALID_ID,
        native_predicate_was_suspended, bc, raw_compatible, reason,
        raw_selected ? "raw" : "native");
}

// Logs a fingerprint of one image so that its contents can be compared between stages of a copy.
// It reads each byte of the image, a cost paid only while tracing is enabled.
void vmsvga3d_d3d10_copy_diag_trace_image(uint32_t route, const char *stage,
                                          const VMSVGA3DSurface *surface, uint32_t subresource)
{
    if (!vmsvga_trace_enabled() || !surface || !surface->mips ||
        subresource >= surface->mip_count) {
        return;
    }
    const VMSVGA3DSurfaceImage &image = surface->mips[subresource];
    // Both stay zero when the image has no data in memory. An image that is present but blank also
    // reports nonzero=0, but its hash starts from the seed below.
    uint32_t hash = 0, nonzero = 0;
    if (image.data) {
        // 32-bit FNV-1a: start from the offset basis, then xor in each byte before multiplying by
        // the prime. The unsigned multiplication is meant to wrap. Byte order affects the result,
        // so moved data shows up even when the nonzero count is unchanged.
        hash = 0x811c9dc5u;
        for (uint32_t i = 0; i < image.data_size; i++) {
            hash = (hash ^ image.data[i]) * 16777619u;
            nonzero += image.data[i] != 0;
        }
    }
    vmsvga_trace_line("VMVGA-COPYDIAG route=%s cmd=%u stage=%s sid=%u sub=%u guest=%u bytes=%u "
                      "pitch=%u plane=%u hash=0x%08x nonzero=%u\n",
                      vmsvga3d_d3d10_copy_diag_route_name(route), route, stage, surface->sid,
                      subresource, (uint32_t)surface->format, image.data_size, image.pitch,
                      image.plane_size, hash, nonzero);
}
