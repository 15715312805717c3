// Host format capabilities: the guest's format capability words narrowed to
// what the host's Direct3D 9 and Direct3D 11 devices really accept. Bits are
// only removed, except the Direct3D 9 bits that state a missing feature
// (NOFILTER, NOALPHABLEND, NOTEXCOORDWRAPNORMIP), which are added when the
// device lacks it. Pure queries: no state changes, nothing held. A missing
// device or method, or a failed call, reads as no support.
//
// A Direct3D 9 usage query counts as support only when it answers exactly
// D3D_OK: the positive D3DOK_NOAUTOGEN (and any other positive answer) means
// the device accepts the format without the usage asked about.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga_dxvk.h"

namespace
{

// Bits of the legacy (Direct3D 9 side) format capability word.
constexpr uint32_t OP_TEXTURE = 0x1;
constexpr uint32_t OP_VOLUMETEXTURE = 0x2;
constexpr uint32_t OP_CUBETEXTURE = 0x4;
// Three bits that are asked for and dropped as one group: 0x100, 0x10 and 0x8. Having any one of
// them starts the render-target test, and a refusal clears all three.
constexpr uint32_t OP_RENDERTARGETS = 0x118;
constexpr uint32_t OP_ZSTENCIL = 0x40;
constexpr uint32_t OP_ZSTENCIL_WITH_ARBITRARY_COLOR_DEPTH = 0x80;
constexpr uint32_t OP_CONVERT_TO_ARGB = 0x2000;
constexpr uint32_t OP_OFFSCREENPLAIN = 0x4000;
constexpr uint32_t OP_SRGBREAD = 0x8000;
constexpr uint32_t OP_BUMPMAP = 0x10000;
constexpr uint32_t OP_DMAP = 0x20000;
constexpr uint32_t OP_NOFILTER = 0x40000;
constexpr uint32_t OP_SRGBWRITE = 0x100000;
constexpr uint32_t OP_NOALPHABLEND = 0x200000;
constexpr uint32_t OP_AUTOGENMIPMAP = 0x400000;
constexpr uint32_t OP_VERTEXTEXTURE = 0x800000;
constexpr uint32_t OP_NOTEXCOORDWRAPNORMIP = 0x1000000;
// The bits that make a format usable as some kind of resource: 0x1, 0x2, 0x4, 0x118, 0x40, 0x80
// and 0x4000 add up to 0x41df. A word that ends up with none of them is returned as 0, so modifier
// bits such as OP_SRGBREAD or OP_NOFILTER never stand alone. OP_CONVERT_TO_ARGB (0x2000) is not in
// the mask.
constexpr uint32_t OP_RESOURCES = 0x41df;

// Bits of the DX format capability word.
constexpr uint32_t DXFMT_MULTISAMPLE = 0x200;

bool video_format(uint32_t format)
{
    return format == D3DFMT_NV12 || format == D3DFMT_YV12 || format == D3DFMT_YUY2 ||
           format == D3DFMT_UYVY;
}

bool d3d9_answer_ok(HRESULT hr)
{
    return hr == D3D_OK;
}

// Removes BITS from *CAPS unless the test passes; tests only what is asked.
template <typename Test> void keep_if(uint32_t *caps, uint32_t bits, Test test)
{
    // With a mask of several bits, one set bit is enough to run the test, and a failed test clears
    // the whole mask. When no bit is set the test is not run, which saves a device call.
    if ((*caps & bits) && !test()) {
        *caps &= ~bits;
    }
}

} // namespace

bool vmsvga3d_dxvk_d3d9_check_format(VMSVGA3DDxvk *dxvk, uint32_t format, uint32_t usage,
                                     uint32_t resource_type)
{
    VMSVGA3DDxvkCheckDeviceFormat check = nullptr;
    // The order matters: the renderer is checked before dxvk->d3d9 is read, and format 0 is
    // refused here so that the device is not asked about an unknown format.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !format ||
        !VMSVGA3D_DXVK_METHOD(check, dxvk->d3d9, IDirect3D9, CheckDeviceFormat)) {
        return false;
    }
    return d3d9_answer_ok(check(dxvk->d3d9, D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8,
                                usage, D3DRESOURCETYPE(resource_type), D3DFORMAT(format)));
}

bool vmsvga3d_dxvk_d3d9_check_depth_match(VMSVGA3DDxvk *dxvk, uint32_t format)
{
    VMSVGA3DDxvkCheckDepthStencilMatch check = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !format ||
        !VMSVGA3D_DXVK_METHOD(check, dxvk->d3d9, IDirect3D9, CheckDepthStencilMatch)) {
        return false;
    }
    return d3d9_answer_ok(check(dxvk->d3d9, D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8,
                                D3DFMT_X8R8G8B8, D3DFORMAT(format)));
}

bool vmsvga3d_dxvk_d3d9_supports_video(VMSVGA3DDxvk *dxvk, uint32_t format)
{
    VMSVGA3DDxvkCheckDeviceFormatConversion convert = nullptr;
    // A video format needs all of this: one of the four known codes, plain use as a texture and as
    // a surface, and a conversion to A8R8G8B8 on the device. The conversion method is fetched
    // last, after the format checks have shown that the renderer is ready.
    if (!video_format(format) ||
        !vmsvga3d_dxvk_d3d9_check_format(dxvk, format, 0, D3DRTYPE_TEXTURE) ||
        !vmsvga3d_dxvk_d3d9_check_format(dxvk, format, 0, D3DRTYPE_SURFACE) ||
        !VMSVGA3D_DXVK_METHOD(convert, dxvk->d3d9, IDirect3D9, CheckDeviceFormatConversion)) {
        return false;
    }
    return d3d9_answer_ok(convert(dxvk->d3d9, D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, D3DFORMAT(format),
                                  D3DFMT_A8R8G8B8));
}

bool vmsvga3d_dxvk_d3d9_supports_intz(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_d3d9_check_format(dxvk, D3DFMT_INTZ, D3DUSAGE_DEPTHSTENCIL,
                                           D3DRTYPE_TEXTURE);
}

uint32_t vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                         uint32_t caps)
{
    if (!format || !caps || !vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return 0;
    }
    auto check = [&](uint32_t f, uint32_t usage, uint32_t type) {
        // The returned closure runs after the outer lambda has returned, so it copies f, usage and
        // type; references to those parameters would dangle. Nothing is queried until the closure
        // is called, which lets keep_if skip the query when the bit is not set.
        return [=] { return vmsvga3d_dxvk_d3d9_check_format(dxvk, f, usage, type); };
    };
    if (video_format(format)) {
        // Video surfaces are converted into A8R8G8B8 textures.
        if (!check(D3DFMT_A8R8G8B8, 0, D3DRTYPE_TEXTURE)() ||
            !check(D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE)()) {
            return 0;
        }
        // The video path drops the other bits, since the guest surface is backed by an A8R8G8B8
        // texture. For example caps 0x6001 becomes 0x6000 here. If the plain A8R8G8B8 surface is
        // then refused, 0x2000 is left, which has no bit of OP_RESOURCES, so the result is 0.
        caps &= OP_CONVERT_TO_ARGB | OP_OFFSCREENPLAIN | OP_NOFILTER | OP_NOALPHABLEND |
                OP_NOTEXCOORDWRAPNORMIP;
        keep_if(&caps, OP_OFFSCREENPLAIN, check(D3DFMT_A8R8G8B8, 0, D3DRTYPE_SURFACE));
        return caps & OP_RESOURCES ? caps : 0;
    }
    keep_if(&caps, OP_TEXTURE, check(format, 0, D3DRTYPE_TEXTURE));
    keep_if(&caps, OP_VOLUMETEXTURE, check(format, 0, D3DRTYPE_VOLUMETEXTURE));
    // Taken after the texture and volume texture tests and before the others, so the later steps
    // see what the guest word asked for whatever the tests between have removed.
    const uint32_t requested = caps;
    keep_if(&caps, OP_CUBETEXTURE, check(format, 0, D3DRTYPE_CUBETEXTURE));
    keep_if(&caps, OP_OFFSCREENPLAIN, check(format, 0, D3DRTYPE_SURFACE));
    if (requested & OP_RENDERTARGETS) {
        keep_if(&caps, OP_RENDERTARGETS, check(format, D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE));
    }
    // Without a depth-stencil surface the arbitrary-colour-depth bit has no meaning, so both go
    // together and the depth match query below is skipped. When only the arbitrary bit was set,
    // that query alone decides it.
    if ((requested & OP_ZSTENCIL) && !check(format, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE)()) {
        caps &= ~(OP_ZSTENCIL | OP_ZSTENCIL_WITH_ARBITRARY_COLOR_DEPTH);
    }
    keep_if(&caps, OP_ZSTENCIL_WITH_ARBITRARY_COLOR_DEPTH,
            [&] { return vmsvga3d_dxvk_d3d9_check_depth_match(dxvk, format); });
    const struct {
        uint32_t bit, usage;
    } usages[] = {
        {OP_SRGBREAD, D3DUSAGE_QUERY_SRGBREAD},
        {OP_SRGBWRITE, D3DUSAGE_QUERY_SRGBWRITE},
        {OP_AUTOGENMIPMAP, D3DUSAGE_AUTOGENMIPMAP},
        {OP_VERTEXTEXTURE, D3DUSAGE_QUERY_VERTEXTEXTURE},
        {OP_DMAP, D3DUSAGE_DMAP},
        {OP_BUMPMAP, D3DUSAGE_QUERY_LEGACYBUMPMAP},
    };
    // Each usage is asked on a texture, whether or not OP_TEXTURE survived. A refusal removes only
    // its own bit.
    for (const auto &u : usages) {
        if (requested & u.bit) {
            keep_if(&caps, u.bit, check(format, u.usage, D3DRTYPE_TEXTURE));
        }
    }
    // From here on bits are added, because they state a lack. Each is tested only when the base
    // use has survived and the guest word does not already state the lack, so a restriction passed
    // in is never lifted.
    if ((caps & OP_TEXTURE) && !(caps & OP_NOFILTER) &&
        !check(format, D3DUSAGE_QUERY_FILTER, D3DRTYPE_TEXTURE)()) {
        caps |= OP_NOFILTER;
    }
    if ((caps & OP_RENDERTARGETS) && !(caps & OP_NOALPHABLEND) &&
        !check(format, D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING, D3DRTYPE_SURFACE)()) {
        caps |= OP_NOALPHABLEND;
    }
    if ((caps & OP_TEXTURE) && !(caps & OP_NOTEXCOORDWRAPNORMIP) &&
        !check(format, D3DUSAGE_QUERY_WRAPANDMIP, D3DRTYPE_TEXTURE)()) {
        caps |= OP_NOTEXCOORDWRAPNORMIP;
    }
    return caps & OP_RESOURCES ? caps : 0;
}

bool vmsvga3d_dxvk_d3d11_multisample_format_supported(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                      uint32_t samples)
{
    VMSVGA3DDxvkD3D11CheckMultisampleQualityLevels check = nullptr;
    // A sample count of 0 or 1 is not multisampling and reads as unsupported, even for a format
    // the device can otherwise use.
    if (!vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) || samples < 2 || !format ||
        !VMSVGA3D_DXVK_METHOD(check, dxvk->d3d11_device, ID3D11Device1,
                              CheckMultisampleQualityLevels)) {
        return false;
    }
    // The device can succeed and still report zero quality levels, which means that the format and
    // count cannot be combined, so both the result and the number are tested.
    UINT levels = 0;
    return vmsvga3d_dxvk_succeeded(
               check(dxvk->d3d11_device, DXGI_FORMAT(format), samples, &levels)) &&
           levels > 0;
}

bool vmsvga3d_dxvk_renderer_d3d11_supports_multisample(VMSVGA3DDxvk *dxvk, uint32_t samples)
{
    return samples > 1 &&
           vmsvga3d_dxvk_d3d11_multisample_format_supported(dxvk, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                            samples) &&
           vmsvga3d_dxvk_d3d11_multisample_format_supported(dxvk, DXGI_FORMAT_D24_UNORM_S8_UINT,
                                                            samples);
}

// Works out the counts in force on this device, those that both the common colour and the common
// depth format support, and demands that the format supports each of them. If the device offers 2
// and 4 but not 8, a format with 2 and 4 passes and one with only 4 fails. When no count is in
// force the answer is false.
bool vmsvga3d_dxvk_d3d11_format_supports_advertised_multisample(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                                bool include_8x)
{
    static const uint32_t counts[] = {2, 4, 8};
    bool any = false;
    for (uint32_t samples : counts) {
        if (samples == 8 && !include_8x) {
            break;
        }
        if (!vmsvga3d_dxvk_renderer_d3d11_supports_multisample(dxvk, samples)) {
            continue;
        }
        if (!vmsvga3d_dxvk_d3d11_multisample_format_supported(dxvk, format, samples)) {
            return false;
        }
        any = true;
    }
    return any;
}

uint32_t vmsvga3d_dxvk_renderer_d3d11_qualify_format_caps(VMSVGA3DDxvk *dxvk, uint32_t format,
                                                          bool include_8x, uint32_t caps)
{
    VMSVGA3DDxvkD3D11CheckFormatSupport check = nullptr;
    if (!caps || !vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) || !format ||
        !VMSVGA3D_DXVK_METHOD(check, dxvk->d3d11_device, ID3D11Device1, CheckFormatSupport)) {
        return 0;
    }
    UINT support = 0;
    if (!vmsvga3d_dxvk_succeeded(check(dxvk->d3d11_device, DXGI_FORMAT(format), &support))) {
        return 0;
    }
    // Pairs a bit of the guest word with the device support flag it depends on. Guest bits outside
    // this table and DXFMT_MULTISAMPLE pass through unchanged. For example caps 0x12 on a format
    // that can be sampled but not blended comes back as 0x2.
    static const struct {
        uint32_t bit, support;
    } pairs[] = {
        {0x2, D3D11_FORMAT_SUPPORT_SHADER_SAMPLE}, {0x4, D3D11_FORMAT_SUPPORT_RENDER_TARGET},
        {0x8, D3D11_FORMAT_SUPPORT_DEPTH_STENCIL}, {0x10, D3D11_FORMAT_SUPPORT_BLENDABLE},
        {0x20, D3D11_FORMAT_SUPPORT_MIP},          {0x40, D3D11_FORMAT_SUPPORT_TEXTURE2D},
        {0x80, D3D11_FORMAT_SUPPORT_TEXTURE3D},    {0x100, D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER},
    };
    for (const auto &p : pairs) {
        if (!(support & p.support)) {
            caps &= ~p.bit;
        }
    }
    keep_if(&caps, DXFMT_MULTISAMPLE, [&] {
        return vmsvga3d_dxvk_d3d11_format_supports_advertised_multisample(dxvk, format, include_8x);
    });
    return caps;
}

uint32_t vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count(VMSVGA3DDxvk *dxvk)
{
    VMSVGA3DDxvkD3D11CheckFeatureSupport check = nullptr;
    if (!vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) || !dxvk->d3d11_device ||
        !vmsvga3d_dxvk_d3d11_device1_acquire(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(check, dxvk->d3d11_device, ID3D11Device1, CheckFeatureSupport)) {
        return 0;
    }
    D3D11_FEATURE_DATA_D3D11_OPTIONS options = {};
    // CheckFeatureSupport fails when the size passed does not match the structure it expects, so a
    // header with a different layout must stop the build here.
    static_assert(sizeof(options) == 56);
    if (!vmsvga3d_dxvk_succeeded(
            check(dxvk->d3d11_device, D3D11_FEATURE_D3D11_OPTIONS, &options, sizeof(options)))) {
        return 0;
    }
    // A failed query gives 0, while a working device without the feature gives 1, so callers can
    // tell the two apart.
    return options.UAVOnlyRenderingForcedSampleCount ? 8 : 1;
}

#endif
