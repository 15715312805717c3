// zuvo-d3dinfo: what the Direct3D layer finds on this host, the first stop
// when 3D is unavailable.  Prints the Vulkan device the layer would use, its
// driver and version, each required feature present or missing, and the
// format table with the answers of the capability queries.  Exits 1 when no
// usable device was found.
#include <stdio.h>

#include "compat/d3d/d3d.h"
#include "compat/d3d/formats.h"
#include "compat/d3d/vk-core.h"
#include "compat/win32/d3d11.h"
#include "compat/win32/d3d9.h"

namespace
{

// D3DOK_NOAUTOGEN is a success code, so a plain SUCCEEDED test would merge it with "yes"; it gets
// its own word, and every other result, failures included, becomes "-".
const char *answer9(HRESULT hr)
{
    switch (hr) {
    case D3D_OK:
        return "yes";
    case D3DOK_NOAUTOGEN:
        return "noautogen";
    default:
        return "-";
    }
}

// Either pointer may be null: that API's queries are then skipped, while each row still shows the
// format's name and Vulkan number. The references stay the caller's to release.
void print_formats(IDirect3D9 *d3d9, ID3D11Device *d3d11)
{
    printf("\nformats (Direct3D 9: texture, render target, depth-stencil, autogen; "
           "Direct3D 11: support bits, 4x MSAA quality levels):\n");
    size_t count = 0;
    const zuvo_d3d::FormatInfo *table = zuvo_d3d::format_table(&count);
    for (size_t i = 0; i < count; i++) {
        const auto &f = table[i];
        printf("  %-24s vk=%-4d", f.name, int(f.vk));
        if (f.d3d9 && d3d9) {
            D3DFORMAT fmt = D3DFORMAT(f.d3d9);
            // Adapter, device type and display format stay fixed, so the four answers on a row
            // differ only by usage and resource type.
            auto check = [&](DWORD usage, D3DRESOURCETYPE type) {
                return d3d9->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, usage, type,
                                               fmt);
            };
            printf(" d3d9 tex=%-3s rt=%-3s ds=%-3s autogen=%-9s",
                   answer9(check(0, D3DRTYPE_TEXTURE)),
                   answer9(check(D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE)),
                   answer9(check(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE)),
                   answer9(check(D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE)));
        } else {
            printf(" %46s", "");
        }
        if (f.dxgi && d3d11) {
            // Neither query's result is checked; starting from zero keeps a call that writes
            // nothing from printing an indeterminate value.
            UINT support = 0, quality = 0;
            d3d11->CheckFormatSupport(DXGI_FORMAT(f.dxgi), &support);
            // Zero levels means the format has no 4x multisampling.
            d3d11->CheckMultisampleQualityLevels(DXGI_FORMAT(f.dxgi), 4, &quality);
            printf(" d3d11 support=0x%08x msaa4=%u", support, quality);
        }
        printf("\n");
    }
}

} // namespace

int main()
{
    zuvo_d3d::VkDeviceReport report = zuvo_d3d::vk_probe();
    // An empty name means there is no device to describe, so only the reason is printed.
    if (report.device_name.empty()) {
        fprintf(stderr, "zuvo-d3dinfo: %s\n", report.reason.c_str());
        return 1;
    }
    printf("device: %s\n", report.device_name.c_str());
    printf("driver: %s (%s)\n", report.driver_name.c_str(), report.driver_info.c_str());
    printf("Vulkan API version: %u.%u.%u\n", VK_API_VERSION_MAJOR(report.api_version),
           VK_API_VERSION_MINOR(report.api_version), VK_API_VERSION_PATCH(report.api_version));
    printf("required features:\n");
    for (const auto &r : report.requirements) {
        printf("  %-40s %s\n", r.name, r.present ? "present" : "MISSING");
    }
    // A named device can still be unusable. This test follows the feature list so that the missing
    // entries are shown before the exit.
    if (!report.ok) {
        fprintf(stderr, "zuvo-d3dinfo: %s\n", report.reason.c_str());
        return 1;
    }
    IDirect3D9 *d3d9 = Direct3DCreate9(D3D_SDK_VERSION);
    ID3D11Device *d3d11 = nullptr;
    // The HRESULT is dropped: d3d11 staying null is what marks failure, and the exit code remains
    // 0.
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                      &d3d11, nullptr, nullptr);
    print_formats(d3d9, d3d11);
    if (d3d11) {
        d3d11->Release();
    }
    if (d3d9) {
        d3d9->Release();
    }
    return 0;
}
