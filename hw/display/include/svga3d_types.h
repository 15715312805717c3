// SVGA3D protocol records the SVGA3D layer reads from the guest: sizes,
// image ids, the surface descriptor row, surface flags and the legacy
// surface command payloads. Layouts are the published ones (packed,
// little-endian); the numbers and names are in svga3d_protocol_ids.h.
#pragma once

#include "hw/display/include/svga3d_protocol_ids.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SVGA3D_INVALID_ID = 0xFFFFFFFFu;
inline constexpr uint32_t SVGA3D_MAX_SURFACE_FACES = 6;
inline constexpr uint32_t SVGA3D_MAX_MIP_LEVELS = 16;
inline constexpr uint32_t SVGA3D_MAX_SURFACE_IDS = 32768;
inline constexpr uint32_t SVGA3D_MAX_CONTEXT_IDS = 256;
inline constexpr uint32_t SVGA3D_FORMAT_COUNT = 154;

typedef uint64_t SVGA3dSurfaceAllFlags;
inline constexpr SVGA3dSurfaceAllFlags SVGA3D_SURFACE_CUBEMAP = 1u << 0;
inline constexpr SVGA3dSurfaceAllFlags SVGA3D_SURFACE_VOLUME = 1u << 15;
inline constexpr SVGA3dSurfaceAllFlags SVGA3D_SURFACE_SCREENTARGET = 1u << 16;
inline constexpr SVGA3dSurfaceAllFlags SVGA3D_SURFACE_1D = 1u << 18;

typedef uint32_t SVGA3dMSPattern;
inline constexpr SVGA3dMSPattern SVGA3D_MS_PATTERN_NONE = 0;
inline constexpr SVGA3dMSPattern SVGA3D_MS_PATTERN_STANDARD = 1;
inline constexpr SVGA3dMSPattern SVGA3D_MS_PATTERN_CENTER = 2;
inline constexpr SVGA3dMSPattern SVGA3D_MS_PATTERN_MAX = 3;

typedef uint32_t SVGA3dTextureFilter;
inline constexpr SVGA3dTextureFilter SVGA3D_TEX_FILTER_NONE = 0;

#pragma pack(push, 1)
typedef struct SVGA3dSize {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
} SVGA3dSize;
static_assert(sizeof(SVGA3dSize) == 12);

typedef struct SVGA3dSurfaceFace {
    uint32_t numMipLevels;
} SVGA3dSurfaceFace;

typedef struct SVGA3dSurfaceImageId {
    uint32_t sid;
    uint32_t face;
    uint32_t mipmap;
} SVGA3dSurfaceImageId;

typedef struct SVGA3dRect {
    uint32_t x, y, w, h;
} SVGA3dRect;

typedef struct SVGA3dCopyRect {
    uint32_t x, y, w, h, srcx, srcy;
} SVGA3dCopyRect;

// Followed by one SVGA3dSize per image.
typedef struct SVGA3dCmdDefineSurface {
    uint32_t sid;
    uint32_t surfaceFlags;
    uint32_t format;
    SVGA3dSurfaceFace face[SVGA3D_MAX_SURFACE_FACES];
} SVGA3dCmdDefineSurface;
static_assert(sizeof(SVGA3dCmdDefineSurface) == 36);

typedef struct SVGA3dCmdDefineSurface_v2 {
    uint32_t sid;
    uint32_t surfaceFlags;
    uint32_t format;
    SVGA3dSurfaceFace face[SVGA3D_MAX_SURFACE_FACES];
    uint32_t multisampleCount;
    uint32_t autogenFilter;
} SVGA3dCmdDefineSurface_v2;
static_assert(sizeof(SVGA3dCmdDefineSurface_v2) == 44);

typedef struct SVGA3dCmdDestroySurface {
    uint32_t sid;
} SVGA3dCmdDestroySurface;

typedef struct SVGA3dCmdActivateSurface {
    uint32_t sid;
} SVGA3dCmdActivateSurface;
#pragma pack(pop)

// Four 8-bit channel values (depths or bit offsets), in the protocol's
// order: blue, green, red, alpha (or the bump, video and depth channels
// that share their places).
typedef struct SVGA3dChannelDef {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} SVGA3dChannelDef;

// One row of the surface descriptor table.
struct svga3d_surface_desc {
    SVGA3dSurfaceFormat format;
    uint32_t block_desc; // svga3d_block_desc bits
    SVGA3dSize block_size;
    uint32_t bytes_per_block;
    uint32_t pitch_bytes_per_block;
    SVGA3dChannelDef bitDepth;
    SVGA3dChannelDef bitOffset;
};
