// What host Direct3D 11 resource a guest surface gets: dimension, size,
// DXGI formats, usage, bind, CPU-access and misc flags and initial data,
// from the surface's SVGA3D flags and format and the use the caller has
// in mind, and the vgpu11 policy laid over it on a vgpu11 adapter.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/dx.h"

#include <algorithm>

namespace dxgi = vmsvga_dxgi;

namespace
{
constexpr uint32_t kUsageDefault = 0, kUsageDynamic = 2, kUsageStaging = 3;
constexpr uint32_t kBindVertex = 0x1, kBindIndex = 0x2, kBindConstant = 0x4,
                   kBindShaderResource = 0x8, kBindStreamOutput = 0x10, kBindRenderTarget = 0x20,
                   kBindDepthStencil = 0x40, kBindUnorderedAccess = 0x80, kBindDecoder = 0x200;
constexpr uint32_t kCpuWrite = 0x10000, kCpuRead = 0x20000;
constexpr uint32_t kMiscGenerateMips = 0x1, kMiscTextureCube = 0x4, kMiscDrawIndirect = 0x10,
                   kMiscRawViews = 0x20, kMiscStructured = 0x40, kMiscResourceClamp = 0x80;
constexpr uint32_t kDimBuffer = 1, kDim1D = 2, kDim2D = 3, kDim3D = 4;

constexpr bool bit(SVGA3dSurfaceAllFlags flags, unsigned n)
{
    return (flags >> n) & 1;
}

// The bindings both policies take from the same flags.
uint32_t common_bind_flags(SVGA3dSurfaceAllFlags f)
{
    uint32_t bind = 0;
    bind |= bit(f, 3) || bit(f, 21) ? kBindIndex : 0;
    bind |= bit(f, 4) || bit(f, 20) ? kBindVertex : 0;
    bind |= bit(f, 22) ? kBindConstant : 0;
    bind |= bit(f, 16) || bit(f, 23) ? kBindShaderResource : 0;
    bind |= bit(f, 24) ? kBindRenderTarget : 0;
    bind |= bit(f, 25) ? kBindDepthStencil : 0;
    bind |= bit(f, 26) ? kBindStreamOutput : 0;
    return bind;
}

bool needs_11_1(SVGA3dSurfaceAllFlags f)
{
    return bit(f, 31) || bit(f, 35);
}
} // namespace

bool vmsvga3d_d3d10_surface_info_live(const VMSVGA3DSurface *surface, VMSVGA3DD3D10SurfaceInfo *out)
{
    if (!surface || !out || !surface->mips || !surface->mip_count) {
        return false;
    }
    uint32_t levels = surface->face[0].numMipLevels;
    uint64_t images = (uint64_t)levels * surface->array_elements;
    if (!levels || !surface->array_elements || images != surface->mip_count) {
        return false;
    }
    *out = {};
    out->surface_flags = surface->surface_flags;
    out->format = surface->format;
    out->size = surface->mips[0].size;
    out->mip_levels = levels;
    out->array_elements = surface->array_elements;
    out->multisample_count = surface->multisample_count;
    out->multisample_quality = surface->multisample_quality;
    if (surface->multisample_count > 1 && surface->multisample_pattern == 1) {
        out->multisample_quality = 0xFFFFFFFF;
    } else if (surface->multisample_count > 1 && surface->multisample_pattern == 2) {
        out->multisample_quality = 0xFFFFFFFE;
    }
    out->autogen_filter = surface->autogen_filter;
    out->surface_bytes = surface->mips[0].data_size;
    out->buffer_byte_stride = surface->buffer_byte_stride;
    out->has_initial_data = true;
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        out->has_initial_data = out->has_initial_data && surface->mips[i].data;
    }
    return true;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_resource_policy(SVGA3dSurfaceAllFlags f, bool texture,
                                                  VMSVGA3DD3D10ResourcePolicy *out)
{
    if (!out) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *out = {};
    if (!texture) {
        out->usage = bit(f, 27) || bit(f, 28) ? kUsageStaging
                     : bit(f, 2)              ? kUsageDynamic
                                              : kUsageDefault;
    }
    out->bind_flags = common_bind_flags(f);
    out->cpu_access_flags = out->usage == kUsageStaging   ? kCpuWrite | kCpuRead
                            : out->usage == kUsageDynamic ? kCpuWrite
                                                          : 0;
    out->misc_flags = bit(f, 0) && texture ? kMiscTextureCube : 0;
    if (needs_11_1(f)) {
        return VMSVGA3D_D3D10_LEVEL_11_1;
    }
    if (bit(f, 33) || bit(f, 36) || bit(f, 37) || bit(f, 38) || bit(f, 39)) {
        return VMSVGA3D_D3D10_LEVEL_11_0;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_resource_policy(SVGA3dSurfaceAllFlags f, bool texture,
                                                  uint32_t buffer_byte_stride,
                                                  VMSVGA3DD3D11ResourcePolicy *out)
{
    VMSVGA3DD3D10ResourcePolicy base;
    if (!out || !vmsvga3d_d3d10_resource_policy(f, texture, &base)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    *out = {};
    out->usage = base.usage;
    out->cpu_access_flags = base.cpu_access_flags;
    out->bind_flags = common_bind_flags(f);
    out->bind_flags |= bit(f, 33) ? kBindUnorderedAccess : 0;
    out->bind_flags |= bit(f, 31) ? kBindDecoder : 0;
    out->misc_flags |= bit(f, 0) ? kMiscTextureCube : 0;
    out->misc_flags |= bit(f, 38) ? kMiscDrawIndirect : 0;
    out->misc_flags |= bit(f, 36) ? kMiscRawViews : 0;
    out->misc_flags |= bit(f, 37) ? kMiscStructured : 0;
    out->misc_flags |= bit(f, 39) ? kMiscResourceClamp : 0;
    out->structure_byte_stride = bit(f, 37) && !texture ? buffer_byte_stride : 0;
    uint32_t sr_rt = kBindShaderResource | kBindRenderTarget;
    if (texture && bit(f, 10) && (out->bind_flags & sr_rt) == sr_rt) {
        out->misc_flags |= kMiscGenerateMips;
    }
    return needs_11_1(f) ? VMSVGA3D_D3D11_LEVEL_11_1 : VMSVGA3D_D3D11_LEVEL_11_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_resource_plan(const VMSVGA3DD3D10SurfaceInfo *info,
                                                VMSVGA3DD3D10ResourceUse use,
                                                VMSVGA3DD3D10ResourcePlan *plan)
{
    constexpr VMSVGA3DD3D10Level kReject = VMSVGA3D_D3D10_LEVEL_INVALID;
    if (!info || !plan || !info->mip_levels || !info->array_elements) {
        return kReject;
    }
    *plan = {};
    plan->use = use;
    SVGA3dSurfaceAllFlags f = info->surface_flags;
    VMSVGA3DD3D10ResourcePolicy policy;
    VMSVGA3DD3D10CreateDesc &p = plan->primary;

    if (use != VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE) {
        bool fits = use == VMSVGA3D_D3D10_RESOURCE_USE_BUFFER
                        ? bit(f, 3) || bit(f, 4) || bit(f, 20) || bit(f, 21)
                    : use == VMSVGA3D_D3D10_RESOURCE_USE_STREAM_OUTPUT_BUFFER ? bit(f, 26)
                    : use == VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER
                        ? info->format == SVGA3D_BUFFER
                        : false;
        VMSVGA3DD3D10Level level =
            fits ? vmsvga3d_d3d10_resource_policy(f, false, &policy) : kReject;
        if (level == kReject) {
            return kReject;
        }
        p.valid = true;
        p.resource_dimension = kDimBuffer;
        p.byte_width = info->surface_bytes;
        // A stream-output buffer keeps what it held too: the output
        // overwrites only what it writes.
        p.initial_subresource_count = info->has_initial_data;
        p.bind_flags = policy.bind_flags;
        if (use == VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER) {
            p.usage = policy.usage;
            p.cpu_access_flags = policy.cpu_access_flags;
        }
        plan->uses_common_staging_buffer = true;
        return level;
    }

    VMSVGA3DD3D10Format format = vmsvga3d_d3d10_surface_format_map(info->format);
    if (format.min_level == kReject) {
        return kReject;
    }
    VMSVGA3DD3D10Level level =
        std::max(format.min_level, vmsvga3d_d3d10_resource_policy(f, true, &policy));
    uint32_t sr_rt = kBindShaderResource | kBindRenderTarget;
    if (info->mip_levels > 1 && (policy.bind_flags & sr_rt) == sr_rt) {
        policy.misc_flags |= kMiscGenerateMips;
    }
    plan->requested_format = format.dxgi_format;
    plan->resource_format = vmsvga3d_d3d10_resource_format(info->format, f);
    plan->staging_format = vmsvga3d_d3d10_typeless_format(format.dxgi_format);
    plan->dynamic_format = plan->staging_format == dxgi::R24G8_TYPELESS      ? dxgi::R32_UINT
                           : plan->staging_format == dxgi::R32G8X24_TYPELESS ? dxgi::R32G32_UINT
                                                                             : plan->staging_format;

    bool multisampled = info->multisample_count > 1;
    uint32_t dimension;
    if (bit(f, 0)) {
        if (multisampled) {
            return kReject;
        }
        dimension = kDim2D;
        if (info->array_elements > 6) {
            level = std::max(level, VMSVGA3D_D3D10_LEVEL_10_1);
        }
    } else if (bit(f, 18) || bit(f, 15)) {
        if (multisampled) {
            return kReject;
        }
        dimension = bit(f, 18) ? kDim1D : kDim3D;
    } else {
        if (multisampled && info->mip_levels != 1) {
            return kReject;
        }
        dimension = kDim2D;
    }

    p.valid = true;
    p.resource_dimension = dimension;
    p.width = info->size.width;
    p.height = info->size.height;
    p.depth = info->size.depth;
    p.mip_levels = info->mip_levels;
    p.array_size = info->array_elements;
    p.format = plan->resource_format;
    p.bind_flags = policy.bind_flags;
    p.misc_flags = policy.misc_flags;
    p.usage = kUsageDefault;
    p.cpu_access_flags = 0;
    uint64_t images = (uint64_t)info->mip_levels * info->array_elements;
    p.initial_subresource_count = info->has_initial_data && images <= UINT32_MAX ? images : 0;
    if (dimension == kDim1D) {
        p.height = 0;
        p.depth = 0;
    } else if (dimension == kDim2D) {
        p.depth = 0;
        p.sample_count = info->multisample_count ? info->multisample_count : 1;
        p.sample_quality = info->multisample_quality;
        if (multisampled) {
            p.initial_subresource_count = 0;
        }
    } else {
        p.array_size = 0;
    }
    p.readback_format = plan->requested_format;
    if (multisampled) {
        return level;
    }
    plan->dynamic = p;
    plan->dynamic.mip_levels = 1;
    if (dimension != kDim3D) {
        plan->dynamic.array_size = 1;
    }
    plan->dynamic.format = plan->dynamic_format;
    plan->dynamic.usage = kUsageDynamic;
    plan->dynamic.bind_flags = kBindShaderResource;
    plan->dynamic.cpu_access_flags = kCpuWrite;
    plan->dynamic.misc_flags = 0;
    plan->dynamic.initial_subresource_count = info->has_initial_data;
    plan->staging = plan->dynamic;
    plan->staging.format = plan->staging_format;
    plan->staging.usage = kUsageStaging;
    plan->staging.bind_flags = 0;
    plan->staging.cpu_access_flags = kCpuWrite | kCpuRead;
    plan->has_dynamic = true;
    plan->has_staging = true;
    return level;
}

bool vmsvga3d_dx_resource_plan_info(const vmsvga_state_s *s, const VMSVGA3DD3D10SurfaceInfo *info,
                                    VMSVGA3DD3D10ResourceUse use, VMSVGA3DD3D10ResourcePlan *plan)
{
    if (!s || !info || !plan) {
        return false;
    }
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_resource_plan(info, use, plan);
    if (level == VMSVGA3D_D3D10_LEVEL_INVALID || !plan->primary.valid) {
        return false;
    }
    if (s->vgpu_generation != VMSVGA_VGPU_11) {
        return level == VMSVGA3D_D3D10_LEVEL_10_0 || level == VMSVGA3D_D3D10_LEVEL_10_1;
    }
    bool texture = use == VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE;
    VMSVGA3DD3D11ResourcePolicy policy;
    if (vmsvga3d_d3d11_resource_policy(info->surface_flags, texture, info->buffer_byte_stride,
                                       &policy) == VMSVGA3D_D3D11_LEVEL_INVALID) {
        return false;
    }
    VMSVGA3DD3D10CreateDesc &p = plan->primary;
    p.bind_flags = policy.bind_flags;
    if (texture) {
        bool keep_mips = !bit(info->surface_flags, 39) && (p.misc_flags & kMiscGenerateMips);
        p.misc_flags = policy.misc_flags | (keep_mips ? kMiscGenerateMips : 0);
        p.structure_byte_stride = policy.structure_byte_stride;
    } else {
        p.misc_flags = policy.misc_flags;
        p.structure_byte_stride = policy.structure_byte_stride;
        if (use == VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER) {
            p.usage = policy.usage;
            p.cpu_access_flags = policy.cpu_access_flags;
        }
    }
    return true;
}

bool vmsvga3d_dx_resource_plan_live(const vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                    VMSVGA3DD3D10ResourceUse use, VMSVGA3DD3D10ResourcePlan *plan)
{
    VMSVGA3DD3D10SurfaceInfo info;
    return s && vmsvga3d_d3d10_surface_info_live(surface, &info) &&
           vmsvga3d_dx_resource_plan_info(s, &info, use, plan);
}
