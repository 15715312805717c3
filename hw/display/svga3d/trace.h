// The 3D layer's diagnostic traces: vGPU 9 write and present counters, the
// screen-blit difference trace and the RGB sample trace of the
// screen-target presentation. They only read emulation state and keep
// their own counters; with the capture off each entry point is a test.
#pragma once

#include "hw/display/svga3d/svga3d.h"

typedef enum VMSVGA3DTraceVgpu9WriteKind {
    VMSVGA3D_TRACE_VGPU9_WRITE_NONE = 0,
    VMSVGA3D_TRACE_VGPU9_WRITE_DRAW = 1,
    VMSVGA3D_TRACE_VGPU9_WRITE_COPY = 2,
    VMSVGA3D_TRACE_VGPU9_WRITE_DMA = 3,
    VMSVGA3D_TRACE_VGPU9_WRITE_CLEAR = 4,
    VMSVGA3D_TRACE_VGPU9_WRITE_STRETCH = 5,
} VMSVGA3DTraceVgpu9WriteKind;

const char *vmsvga3d_trace_vgpu9_write_name(uint32_t kind);
bool vmsvga3d_trace_vgpu9_enabled(vmsvga_state_s *s);
// Counts a legacy write of KIND into SID (CID 0xFFFFFFFF from the copy and
// DMA paths).
void vmsvga3d_trace_vgpu9_surface_write(vmsvga_state_s *s, uint32_t sid, uint32_t kind,
                                        uint32_t cid, bool full_copy);
// Counts a legacy write of KIND by context CID into each of its colour
// targets 0 to 3 that is bound (draws and clears).
void vmsvga3d_trace_vgpu9_render_target_write(vmsvga_state_s *s, uint32_t cid, uint32_t kind);
bool vmsvga3d_trace_vgpu9_full_surface(vmsvga_state_s *s, const VMSVGA3DSurface *surface);
// Prints the link of a present (KIND "present" or "screen-blit") to the
// writes of SID since the previous one.
void vmsvga3d_trace_vgpu9_present(vmsvga_state_s *s, uint32_t sid, const char *kind);

// One BLIT_SURFACE_TO_SCREEN's view of the screen before and after.
typedef struct VMSVGA3DScreenBlitTrace {
    uint8_t *before;
    size_t row_bytes, snapshot_size, source_bytes;
    uint32_t width, height;
    uint32_t source_hash, screen_before_hash, damage_before;
    bool enabled, captured, source_hash_valid;
} VMSVGA3DScreenBlitTrace;

void vmsvga3d_screen_blit_trace_capture(vmsvga_state_s *s, const VMSVGA3DSurfaceImage *image,
                                        VMSVGA3DScreenBlitTrace *trace);
void vmsvga3d_screen_blit_trace_report(vmsvga_state_s *s, uint32_t sid,
                                       const VMSVGA3DScreenBlitTrace *trace);
void vmsvga3d_screen_blit_trace_cleanup(VMSVGA3DScreenBlitTrace *trace);

// Colours sampled on a grid of at most 32 x 32 points.
typedef struct VMSVGA3DScreenRGBTrace {
    uint32_t red_hash, green_hash, blue_hash;
    uint32_t samples, chromatic, nonzero;
    uint64_t red_sum, green_sum, blue_sum;
} VMSVGA3DScreenRGBTrace;

void vmsvga3d_screen_rgb_trace_init(VMSVGA3DScreenRGBTrace *trace);
void vmsvga3d_screen_rgb_trace_add(VMSVGA3DScreenRGBTrace *trace, uint8_t red, uint8_t green,
                                   uint8_t blue);
bool vmsvga3d_screen_rgb_trace_surface(const VMSVGA3DSurface *surface,
                                       const VMSVGA3DSurfaceImage *image,
                                       const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                       VMSVGA3DScreenRGBTrace *trace);
bool vmsvga3d_screen_rgb_trace_scanout(vmsvga_state_s *s, const SVGA3dCopyRect *rect,
                                       VMSVGA3DScreenRGBTrace *trace);
void vmsvga3d_screen_rgb_trace_log(const char *stage, uint32_t sid, uint32_t format,
                                   const SVGA3dCopyRect *rect, bool readback, bool copy_to_screen,
                                   const VMSVGA3DScreenRGBTrace *trace);
// One stage of the screen-target presentation's RGB trace: for a
// B8G8R8A8_UNORM surface during a capture, samples RECT of the surface's
// IMAGE (SHADOW) or of the scan-out and logs them under STAGE.
void vmsvga3d_screen_rgb_trace_stage(vmsvga_state_s *s, const char *stage, bool shadow,
                                     const VMSVGA3DSurface *surface,
                                     const VMSVGA3DSurfaceImage *image,
                                     const svga3d_surface_desc *desc, const SVGA3dCopyRect *rect,
                                     bool readback, bool copy_to_screen);
