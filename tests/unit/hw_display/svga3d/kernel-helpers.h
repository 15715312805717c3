// The vmwgfx driver's surface helpers as the agreement tests call them
// (kernel-helpers.c, built and loaded by the tests as they run).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned zuvo_kernel_surface_desc_count(void);
// format, block desc, block w/h/d, bytes per block, pitch bytes per block,
// four bit depths, four bit offsets.
void zuvo_kernel_surface_desc(unsigned format, uint32_t out[15]);
uint32_t zuvo_kernel_serialized_size(uint32_t format, uint32_t width, uint32_t height,
                                     uint32_t depth, uint32_t levels, uint32_t layers,
                                     uint32_t samples);
uint32_t zuvo_kernel_image_offset(uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                                  uint32_t levels, uint32_t face, uint32_t mip);
#ifdef __cplusplus
}
#endif
