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

// ---- Guest-backed memory ----

typedef uint32_t SVGAMobId;
typedef uint32_t SVGAMobFormat;
typedef uint64_t PPN64;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT_0 = 0;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT_1 = 1;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT_2 = 2;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_RANGE = 3;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT64_0 = 4;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT64_1 = 5;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_PT64_2 = 6;
inline constexpr SVGAMobFormat SVGA3D_MOBFMT_EMPTY = 7;
inline constexpr uint32_t SVGA3D_MOB_MAX_SIZE = 0x8000000;

typedef uint32_t SVGAOTableType;
inline constexpr SVGAOTableType SVGA_OTABLE_MOB = 0;
inline constexpr SVGAOTableType SVGA_OTABLE_SURFACE = 1;
inline constexpr SVGAOTableType SVGA_OTABLE_CONTEXT = 2;
inline constexpr SVGAOTableType SVGA_OTABLE_SHADER = 3;
inline constexpr SVGAOTableType SVGA_OTABLE_SCREENTARGET = 4;
inline constexpr SVGAOTableType SVGA_OTABLE_DXCONTEXT = 5;
inline constexpr SVGAOTableType SVGA_OTABLE_DX_MAX = 6;

#pragma pack(push, 1)
typedef struct SVGAOTableMobEntry {
    SVGAMobFormat ptDepth;
    uint32_t sizeInBytes;
    PPN64 base;
} SVGAOTableMobEntry;
static_assert(sizeof(SVGAOTableMobEntry) == 16);

typedef struct SVGA3dCmdSetOTableBase {
    SVGAOTableType type;
    uint32_t baseAddress;
    uint32_t sizeInBytes;
    uint32_t validSizeInBytes;
    SVGAMobFormat ptDepth;
} SVGA3dCmdSetOTableBase;
static_assert(sizeof(SVGA3dCmdSetOTableBase) == 20);

// SET_OTABLE_BASE64 and GROW_OTABLE.
typedef struct SVGA3dCmdSetOTableBase64 {
    SVGAOTableType type;
    PPN64 baseAddress;
    uint32_t sizeInBytes;
    uint32_t validSizeInBytes;
    SVGAMobFormat ptDepth;
} SVGA3dCmdSetOTableBase64;
static_assert(sizeof(SVGA3dCmdSetOTableBase64) == 24);

typedef struct SVGA3dCmdDefineGBMob {
    SVGAMobId mobid;
    SVGAMobFormat ptDepth;
    uint32_t base;
    uint32_t sizeInBytes;
} SVGA3dCmdDefineGBMob;
static_assert(sizeof(SVGA3dCmdDefineGBMob) == 16);

// DEFINE_GB_MOB64 and REDEFINE_GB_MOB64.
typedef struct SVGA3dCmdDefineGBMob64 {
    SVGAMobId mobid;
    SVGAMobFormat ptDepth;
    PPN64 base;
    uint32_t sizeInBytes;
} SVGA3dCmdDefineGBMob64;
static_assert(sizeof(SVGA3dCmdDefineGBMob64) == 20);

typedef struct SVGA3dCmdDestroyGBMob {
    SVGAMobId mobid;
} SVGA3dCmdDestroyGBMob;

typedef struct SVGA3dCmdGBMobFence {
    uint32_t value;
    SVGAMobId mobId;
    uint32_t mobOffset;
} SVGA3dCmdGBMobFence;
static_assert(sizeof(SVGA3dCmdGBMobFence) == 12);

typedef struct SVGA3dCmdEnableGart {
    SVGAMobId mobid;
    uint32_t mustBeZero;
    uint32_t initialized;
} SVGA3dCmdEnableGart;
static_assert(sizeof(SVGA3dCmdEnableGart) == 12);

typedef struct SVGA3dCmdMapMobIntoGart {
    SVGAMobId mobid;
    uint32_t gartOffset;
} SVGA3dCmdMapMobIntoGart;

typedef struct SVGA3dCmdUnmapGartRange {
    uint32_t gartOffset;
    uint32_t numPages;
} SVGA3dCmdUnmapGartRange;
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

// ---- Guest-backed surfaces ----

inline constexpr uint32_t SVGA3D_SURFACE_MOB_PITCH = 1u << 12;
inline constexpr uint32_t SVGA3D_SURFACE_ALIGN16 = 1u << 17;

#pragma pack(push, 1)
typedef struct SVGA3dBox {
    uint32_t x, y, z, w, h, d;
} SVGA3dBox;
static_assert(sizeof(SVGA3dBox) == 24);

typedef struct SVGAOTableSurfaceEntry {
    uint32_t format;
    uint32_t surface1Flags;
    uint32_t numMipLevels;
    uint32_t multisampleCount;
    uint32_t autogenFilter;
    SVGA3dSize size;
    SVGAMobId mobid;
    uint32_t arraySize;
    uint32_t mobPitch;
    uint32_t surface2Flags;
    uint8_t multisamplePattern;
    uint8_t qualityLevel;
    uint16_t bufferByteStride;
    float minLOD;
    uint32_t pad0[2];
} SVGAOTableSurfaceEntry;
static_assert(sizeof(SVGAOTableSurfaceEntry) == 64);

typedef struct SVGA3dCmdDefineGBSurface {
    uint32_t sid;
    uint32_t surfaceFlags;
    uint32_t format;
    uint32_t numMipLevels;
    uint32_t multisampleCount;
    uint32_t autogenFilter;
    SVGA3dSize size;
} SVGA3dCmdDefineGBSurface;
static_assert(sizeof(SVGA3dCmdDefineGBSurface) == 36);

typedef struct SVGA3dCmdDefineGBSurface_v2 {
    SVGA3dCmdDefineGBSurface base;
    uint32_t arraySize;
    uint32_t pad;
} SVGA3dCmdDefineGBSurface_v2;
static_assert(sizeof(SVGA3dCmdDefineGBSurface_v2) == 44);

typedef struct SVGA3dCmdDefineGBSurface_v3 {
    uint32_t sid;
    uint64_t surfaceFlags;
    uint32_t format;
    uint32_t numMipLevels;
    uint32_t multisampleCount;
    uint32_t multisamplePattern;
    uint32_t qualityLevel;
    uint32_t autogenFilter;
    SVGA3dSize size;
    uint32_t arraySize;
} SVGA3dCmdDefineGBSurface_v3;
static_assert(sizeof(SVGA3dCmdDefineGBSurface_v3) == 52);

typedef struct SVGA3dCmdDefineGBSurface_v4 {
    SVGA3dCmdDefineGBSurface_v3 v3;
    uint32_t bufferByteStride;
} SVGA3dCmdDefineGBSurface_v4;
static_assert(sizeof(SVGA3dCmdDefineGBSurface_v4) == 56);

typedef struct SVGA3dCmdDestroyGBSurface {
    uint32_t sid;
} SVGA3dCmdDestroyGBSurface;

typedef struct SVGA3dCmdBindGBSurface {
    uint32_t sid;
    SVGAMobId mobid;
} SVGA3dCmdBindGBSurface;

typedef struct SVGA3dCmdBindGBSurfaceWithPitch {
    uint32_t sid;
    SVGAMobId mobid;
    uint32_t baseLevelPitch;
} SVGA3dCmdBindGBSurfaceWithPitch;

typedef struct SVGA3dCmdCondBindGBSurface {
    uint32_t sid;
    SVGAMobId testMobid;
    SVGAMobId mobid;
    uint32_t flags;
} SVGA3dCmdCondBindGBSurface;

typedef struct SVGA3dCmdUpdateGBImage {
    SVGA3dSurfaceImageId image;
    SVGA3dBox box;
} SVGA3dCmdUpdateGBImage;
static_assert(sizeof(SVGA3dCmdUpdateGBImage) == 36);

typedef struct SVGA3dCmdUpdateGBMobMapping {
    SVGAMobId mobid;
} SVGA3dCmdUpdateGBMobMapping;
static_assert(sizeof(SVGA3dCmdUpdateGBMobMapping) == 4);

typedef struct SVGA3dCmdInvalidateGBImagePartial {
    SVGA3dSurfaceImageId image;
    SVGA3dBox box;
    uint32_t invertBox;
} SVGA3dCmdInvalidateGBImagePartial;
static_assert(sizeof(SVGA3dCmdInvalidateGBImagePartial) == 40);

// A box with its source corner: x, y, z is the destination.
typedef struct SVGA3dCopyBox {
    uint32_t x, y, z, w, h, d;
    uint32_t srcx, srcy, srcz;
} SVGA3dCopyBox;
static_assert(sizeof(SVGA3dCopyBox) == 36);

typedef struct SVGA3dCmdIntraSurfaceCopy {
    SVGA3dSurfaceImageId surface;
    SVGA3dCopyBox box;
} SVGA3dCmdIntraSurfaceCopy;
static_assert(sizeof(SVGA3dCmdIntraSurfaceCopy) == 48);

typedef struct SVGA3dCmdReadbackGBImagePartial {
    SVGA3dSurfaceImageId image;
    SVGA3dBox box;
    uint32_t invertBox;
} SVGA3dCmdReadbackGBImagePartial;
static_assert(sizeof(SVGA3dCmdReadbackGBImagePartial) == 40);

typedef struct SVGA3dCmdDXUpdateSubResource {
    uint32_t sid;
    uint32_t subResource;
    SVGA3dBox box;
} SVGA3dCmdDXUpdateSubResource;

typedef struct SVGA3dCmdDXReadbackSubResource {
    uint32_t sid;
    uint32_t subResource;
} SVGA3dCmdDXReadbackSubResource;
#pragma pack(pop)
