/* The vmwgfx driver's own surface tables and size helpers, for the SVGA3D
 * layer's agreement tests: the descriptor rows, and the image offsets and
 * serialized sizes by which the guest driver sizes a surface's backing.  The
 * tests build this file as they run, against the driver's headers fetched
 * from Debian's kernel source (see vmwgfx/README.md), and load it. */
#include "vmw_surface_cache.h"

#include "kernel-helpers.h"

unsigned zuvo_kernel_surface_desc_count(void)
{
    return ARRAY_SIZE(g_SVGA3dSurfaceDescs);
}

void zuvo_kernel_surface_desc(unsigned format, uint32_t out[15])
{
    const SVGA3dSurfaceDesc *d = vmw_surface_get_desc((SVGA3dSurfaceFormat)format);
    const uint8_t *bd = (const uint8_t *)&d->bitDepth;
    const uint8_t *bo = (const uint8_t *)&d->bitOffset;
    out[0] = d->format;
    out[1] = d->blockDesc;
    out[2] = d->blockSize.width;
    out[3] = d->blockSize.height;
    out[4] = d->blockSize.depth;
    out[5] = d->bytesPerBlock;
    out[6] = d->pitchBytesPerBlock;
    for (int i = 0; i < 4; i++) {
        out[7 + i] = bd[i];
        out[11 + i] = bo[i];
    }
}

uint32_t zuvo_kernel_serialized_size(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t depth, uint32_t levels, uint32_t layers,
                                     uint32_t samples)
{
    struct drm_vmw_size base = {width, height, depth, 0};
    return vmw_surface_get_serialized_size_extended((SVGA3dSurfaceFormat)format, base, levels,
                                                    layers, samples);
}

uint32_t zuvo_kernel_image_offset(uint32_t format, uint32_t width, uint32_t height,
                                  uint32_t depth, uint32_t levels, uint32_t face, uint32_t mip)
{
    struct drm_vmw_size base = {width, height, depth, 0};
    return vmw_surface_get_image_offset((SVGA3dSurfaceFormat)format, base, levels, face, mip);
}
