// The Direct3D 9 interfaces the host renderer calls, as this layer declares
// them: the constants, structures and formats it passes, and every interface
// with its methods in their published order (methods nobody calls still hold
// their slots, up to the last one used).  compat/d3d implements them over
// Vulkan.
#pragma once

#include <stdint.h>

#include "compat/win32/com-interface.h"
#include "compat/win32/crt.h"

// INT is signed and exactly 32 bits. That matters for the pitches below and for base_vertex in
// DrawIndexedPrimitive, which may be negative.
typedef int32_t INT;
// A packed colour in 0xAARRGGBB order, so 0x80FF0000 is red at about half opacity. Clear and
// ColorFill take this form, while lights and materials use the four floats of D3DCOLORVALUE.
typedef uint32_t D3DCOLOR;
// HMONITOR and HDC are both plain void pointers, so the compiler cannot tell one from the other,
// or from any other data pointer, when a call mixes them up.
typedef void *HMONITOR;
typedef void *HDC;

#ifndef ZUVO_WIN32_RECT_DEFINED
#define ZUVO_WIN32_RECT_DEFINED
// The guard lets another header that sets the same macro supply these types first, in which case
// this block is skipped. The fields are int32_t because long is 8 bytes on 64-bit Linux, which
// would double the size of the structure. Right and bottom are exclusive: {10, 20, 110, 70} covers
// 100 by 50 pixels.
typedef struct RECT {
    int32_t left, top, right, bottom;
} RECT;
typedef struct POINT {
    int32_t x, y;
} POINT;
// Left incomplete: the one use is the const pointer in Present, which needs no fields. Code that
// wants to read the region has to define the structure first.
typedef struct RGNDATA RGNDATA;
#endif

// The value a caller hands to Direct3DCreate9 as sdk_version.
#define D3D_SDK_VERSION 32u

// Result codes (facility 0x876).
#define D3D_OK S_OK
// The code sits in the low 16 bits and the facility in the bits above it, with bit 31 set to mark
// failure: 0x88760818 is failure, facility 0x876, code 0x818. The cast is needed because the
// literal is unsigned and does not fit a signed 32-bit HRESULT as written.
#define D3DERR_WRONGTEXTUREFORMAT ((HRESULT)0x88760818)
#define D3DERR_UNSUPPORTEDCOLOROPERATION ((HRESULT)0x88760819)
#define D3DERR_TOOMANYOPERATIONS ((HRESULT)0x8876081D)
#define D3DERR_CONFLICTINGRENDERSTATE ((HRESULT)0x88760822)
#define D3DERR_NOTFOUND ((HRESULT)0x88760866)
#define D3DERR_MOREDATA ((HRESULT)0x88760867)
// DEVICELOST and DEVICENOTRESET are two stages of one state in Direct3D 9. While
// TestCooperativeLevel reports the first, Reset cannot succeed yet; once it reports the second,
// the application may call Reset.
#define D3DERR_DEVICELOST ((HRESULT)0x88760868)
#define D3DERR_DEVICENOTRESET ((HRESULT)0x88760869)
#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086A)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017C)
#define D3DERR_INVALIDDEVICE ((HRESULT)0x8876086B)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086C)
#define D3DERR_DRIVERINVALIDCALL ((HRESULT)0x8876086D)
// A retry result and not a real failure: a Lock or LockRect made with D3DLOCK_DONOTWAIT returns it
// when the resource is still in use by the GPU.
#define D3DERR_WASSTILLDRAWING ((HRESULT)0x8876021C)
// Bit 31 is clear here (0x08... and not 0x88...), so SUCCEEDED holds although the value differs
// from D3D_OK. Code that tests a result with == D3D_OK would take this success for a failure. It
// says that the resource is usable but gets no automatically generated mipmaps.
#define D3DOK_NOAUTOGEN ((HRESULT)0x0876086F)

// Packs four characters with the first in the lowest byte, so they read in order in little-endian
// memory: 'D', 'X', 'T', '1' gives 0x31545844. The cast to uint8_t comes first so that a negative
// char cannot sign-extend over the other bytes, and the cast to uint32_t comes before the shift so
// that a fourth byte of 0x80 or more does not shift into the sign bit of an int.
#define MAKEFOURCC(a, b, c, d)                                                                     \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) |    \
     ((uint32_t)(uint8_t)(d) << 24))

// Small numbers are the classic formats and large ones are four-character codes. The fixed
// uint32_t base makes the size 4 bytes in every structure that embeds a format, and lets a
// variable legally hold a code that is not listed, so a switch over formats needs a default case.
typedef enum D3DFORMAT : uint32_t {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    // Channel names run from the highest bits to the lowest. On a little-endian machine A8R8G8B8
    // therefore lies in memory as B, G, R, A, while A8B8G8R8 lies as R, G, B, A. Mapping to an API
    // that names channels in byte order has to reverse the name.
    D3DFMT_A8R8G8B8 = 21,
    // X marks bits that are present but carry no meaning. The pixel is still 4 bytes, and sampling
    // yields alpha 1 whatever the stored byte is, so a backing format with real alpha needs that
    // channel forced to one.
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_R5G6B5 = 23,
    D3DFMT_X1R5G5B5 = 24,
    D3DFMT_A1R5G5B5 = 25,
    D3DFMT_A4R4G4B4 = 26,
    D3DFMT_R3G3B2 = 27,
    D3DFMT_A8 = 28,
    D3DFMT_A8R3G3B2 = 29,
    D3DFMT_X4R4G4B4 = 30,
    D3DFMT_A2B10G10R10 = 31,
    D3DFMT_A8B8G8R8 = 32,
    D3DFMT_X8B8G8R8 = 33,
    // Red is in the low 16 bits, so memory order is R then G, despite the name.
    D3DFMT_G16R16 = 34,
    D3DFMT_A2R10G10B10 = 35,
    D3DFMT_A16B16G16R16 = 36,
    D3DFMT_A8P8 = 40,
    D3DFMT_P8 = 41,
    D3DFMT_L8 = 50,
    D3DFMT_A8L8 = 51,
    D3DFMT_A4L4 = 52,
    // V and U formats hold signed components, used for bump and normal maps. As with colours the
    // last name is the lowest: U is the first byte and V the second.
    D3DFMT_V8U8 = 60,
    D3DFMT_L6V5U5 = 61,
    D3DFMT_X8L8V8U8 = 62,
    D3DFMT_Q8W8V8U8 = 63,
    D3DFMT_V16U16 = 64,
    D3DFMT_A2W10V10U10 = 67,
    D3DFMT_D16_LOCKABLE = 70,
    D3DFMT_D32 = 71,
    D3DFMT_D15S1 = 73,
    D3DFMT_D24S8 = 75,
    D3DFMT_D24X8 = 77,
    D3DFMT_D24X4S4 = 79,
    D3DFMT_D16 = 80,
    D3DFMT_L16 = 81,
    D3DFMT_D32F_LOCKABLE = 82,
    D3DFMT_D24FS8 = 83,
    // VERTEXDATA, INDEX16 and INDEX32 describe buffers and not pixels. The index formats are what
    // CreateIndexBuffer and DrawIndexedPrimitiveUP take to tell 2-byte from 4-byte indices.
    D3DFMT_VERTEXDATA = 100,
    D3DFMT_INDEX16 = 101,
    D3DFMT_INDEX32 = 102,
    D3DFMT_Q16W16V16U16 = 110,
    D3DFMT_R16F = 111,
    D3DFMT_G16R16F = 112,
    D3DFMT_A16B16G16R16F = 113,
    D3DFMT_R32F = 114,
    D3DFMT_G32R32F = 115,
    D3DFMT_A32B32G32R32F = 116,
    D3DFMT_CxV8U8 = 117,
    D3DFMT_UYVY = MAKEFOURCC('U', 'Y', 'V', 'Y'),
    D3DFMT_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2'),
    // The DXT formats store 4 by 4 texel blocks: 8 bytes a block for DXT1 and 16 for DXT2 to DXT5.
    // A 256 by 256 DXT1 level has 64 by 64 blocks and takes 32768 bytes. DXT2 and DXT4 decode like
    // DXT3 and DXT5 but state that colour is premultiplied by alpha.
    D3DFMT_DXT1 = MAKEFOURCC('D', 'X', 'T', '1'),
    D3DFMT_DXT2 = MAKEFOURCC('D', 'X', 'T', '2'),
    D3DFMT_DXT3 = MAKEFOURCC('D', 'X', 'T', '3'),
    D3DFMT_DXT4 = MAKEFOURCC('D', 'X', 'T', '4'),
    D3DFMT_DXT5 = MAKEFOURCC('D', 'X', 'T', '5'),
    D3DFMT_ATI1 = MAKEFOURCC('A', 'T', 'I', '1'),
    D3DFMT_ATI2 = MAKEFOURCC('A', 'T', 'I', '2'),
    // INTZ, DF16 and DF24 are driver extensions, found by asking CheckDeviceFormat: depth buffers
    // that can also be bound as textures and read by a shader.
    D3DFMT_INTZ = MAKEFOURCC('I', 'N', 'T', 'Z'),
    D3DFMT_DF16 = MAKEFOURCC('D', 'F', '1', '6'),
    D3DFMT_DF24 = MAKEFOURCC('D', 'F', '2', '4'),
    D3DFMT_NV12 = MAKEFOURCC('N', 'V', '1', '2'),
    D3DFMT_YV12 = MAKEFOURCC('Y', 'V', '1', '2'),
    // A driver extension for a colour target without real storage. It fills the mandatory render
    // target slot while only depth is being drawn. Its value is the four letters packed, and not
    // zero, so it is distinct from D3DFMT_UNKNOWN.
    D3DFMT_NULL = MAKEFOURCC('N', 'U', 'L', 'L'),
    D3DFMT_FORCE_DWORD = 0x7fffffff,
} D3DFORMAT;

typedef enum D3DDEVTYPE : uint32_t {
    D3DDEVTYPE_HAL = 1,
    D3DDEVTYPE_REF = 2,
    D3DDEVTYPE_SW = 3,
    D3DDEVTYPE_NULLREF = 4,
} D3DDEVTYPE;

// Returned by GetType, stored in the Type field of the description structures and passed to
// CheckDeviceFormat to say what kind of resource a format is wanted for.
typedef enum D3DRESOURCETYPE : uint32_t {
    D3DRTYPE_SURFACE = 1,
    D3DRTYPE_VOLUME = 2,
    D3DRTYPE_TEXTURE = 3,
    D3DRTYPE_VOLUMETEXTURE = 4,
    D3DRTYPE_CUBETEXTURE = 5,
    D3DRTYPE_VERTEXBUFFER = 6,
    D3DRTYPE_INDEXBUFFER = 7,
} D3DRESOURCETYPE;

// The pool decides which copies are allowed. UpdateSurface and UpdateTexture go from SYSTEMMEM to
// DEFAULT, and GetRenderTargetData goes from a DEFAULT target to SYSTEMMEM. DEFAULT resources have
// to be released before Reset, while MANAGED ones survive it. DEFAULT is zero, so a zeroed
// description reads as DEFAULT.
typedef enum D3DPOOL : uint32_t {
    D3DPOOL_DEFAULT = 0,
    D3DPOOL_MANAGED = 1,
    D3DPOOL_SYSTEMMEM = 2,
    D3DPOOL_SCRATCH = 3,
} D3DPOOL;

// From 2 upwards the value equals the number of samples, but 1 does not mean one sample:
// NONMASKABLE leaves the choice to the quality level that goes with it. Code that converts the
// value straight to a sample count has to treat 0 and 1 apart.
typedef enum D3DMULTISAMPLE_TYPE : uint32_t {
    D3DMULTISAMPLE_NONE = 0,
    D3DMULTISAMPLE_NONMASKABLE = 1,
    D3DMULTISAMPLE_2_SAMPLES = 2,
    D3DMULTISAMPLE_4_SAMPLES = 4,
    D3DMULTISAMPLE_8_SAMPLES = 8,
    D3DMULTISAMPLE_16_SAMPLES = 16,
} D3DMULTISAMPLE_TYPE;

// StretchRect takes one of these as its filter and SetAutoGenFilterType uses one for building
// mipmaps. The sampler states carry the same numbers as plain DWORD values.
typedef enum D3DTEXTUREFILTERTYPE : uint32_t {
    D3DTEXF_NONE = 0,
    D3DTEXF_POINT = 1,
    D3DTEXF_LINEAR = 2,
    D3DTEXF_ANISOTROPIC = 3,
} D3DTEXTUREFILTERTYPE;

// Opposite faces differ in the lowest bit, so face ^ 1 flips direction: 2 (+Y) becomes 3 (-Y). The
// order +X, -X, +Y, -Y, +Z, -Z is also the layer order of a Vulkan cube image, so the value can
// serve as a layer index.
typedef enum D3DCUBEMAP_FACES : uint32_t {
    D3DCUBEMAP_FACE_POSITIVE_X = 0,
    D3DCUBEMAP_FACE_NEGATIVE_X = 1,
    D3DCUBEMAP_FACE_POSITIVE_Y = 2,
    D3DCUBEMAP_FACE_NEGATIVE_Y = 3,
    D3DCUBEMAP_FACE_POSITIVE_Z = 4,
    D3DCUBEMAP_FACE_NEGATIVE_Z = 5,
} D3DCUBEMAP_FACES;

// The type fixes what GetData writes: a BOOL for EVENT, a DWORD count of passed pixels for
// OCCLUSION, a 64-bit tick value for TIMESTAMP. Ticks become seconds only when divided by the
// TIMESTAMPFREQ result, and only if TIMESTAMPDISJOINT reports that the clock held steady.
typedef enum D3DQUERYTYPE : uint32_t {
    D3DQUERYTYPE_VCACHE = 4,
    D3DQUERYTYPE_RESOURCEMANAGER = 5,
    D3DQUERYTYPE_VERTEXSTATS = 6,
    D3DQUERYTYPE_EVENT = 8,
    D3DQUERYTYPE_OCCLUSION = 9,
    D3DQUERYTYPE_TIMESTAMP = 10,
    D3DQUERYTYPE_TIMESTAMPDISJOINT = 11,
    D3DQUERYTYPE_TIMESTAMPFREQ = 12,
} D3DQUERYTYPE;

// Selects how much device state CreateStateBlock records. Numbering starts at 1, so a zeroed
// variable is not a valid type.
typedef enum D3DSTATEBLOCKTYPE : uint32_t {
    D3DSBT_ALL = 1,
    D3DSBT_PIXELSTATE = 2,
    D3DSBT_VERTEXSTATE = 3,
} D3DSTATEBLOCKTYPE;

typedef enum D3DSWAPEFFECT : uint32_t {
    D3DSWAPEFFECT_DISCARD = 1,
    D3DSWAPEFFECT_FLIP = 2,
    D3DSWAPEFFECT_COPY = 3,
} D3DSWAPEFFECT;

// Enumerations whose values this layer only stores or passes through.
typedef uint32_t D3DRENDERSTATETYPE;
// These are aliases of one integer type, so the compiler accepts a sampler state where a render
// state is expected, and overloads cannot be told apart by them. The value alone carries the
// meaning.
typedef uint32_t D3DTRANSFORMSTATETYPE;
typedef uint32_t D3DTEXTURESTAGESTATETYPE;
typedef uint32_t D3DSAMPLERSTATETYPE;
// The primitive type decides how many vertices a primitive_count stands for. Ten triangles need 30
// vertices as a list but 12 as a strip or a fan.
typedef uint32_t D3DPRIMITIVETYPE;
typedef uint32_t D3DBACKBUFFER_TYPE;
typedef uint32_t D3DBASISTYPE;

// Bit flags for the behavior_flags of CreateDevice. SOFTWARE, HARDWARE and MIXED vertex processing
// exclude one another and one of them has to be present; the others are added to it, as in 0x40 |
// 0x04 = 0x44 for a hardware device used from several threads.
#define D3DCREATE_FPU_PRESERVE 0x02u
#define D3DCREATE_MULTITHREADED 0x04u
// Goes together with HARDWARE_VERTEXPROCESSING. A pure device does not keep a readable copy of its
// state, so many Get methods for state fail on it.
#define D3DCREATE_PUREDEVICE 0x10u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x20u
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x40u
#define D3DCREATE_MIXED_VERTEXPROCESSING 0x80u

#define D3DADAPTER_DEFAULT 0u

// Usage bits go in at creation and come back in the Usage field of the descriptions. RENDERTARGET
// and DEPTHSTENCIL demand the DEFAULT pool, since the GPU writes such resources.
#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DEPTHSTENCIL 0x00000002u
#define D3DUSAGE_WRITEONLY 0x00000008u
#define D3DUSAGE_SOFTWAREPROCESSING 0x00000010u
#define D3DUSAGE_DONOTCLIP 0x00000020u
#define D3DUSAGE_POINTS 0x00000040u
#define D3DUSAGE_RTPATCHES 0x00000080u
#define D3DUSAGE_NPATCHES 0x00000100u
// Promises frequent writes by the CPU. It is what makes D3DLOCK_DISCARD and D3DLOCK_NOOVERWRITE
// valid, and it cannot be combined with the MANAGED pool.
#define D3DUSAGE_DYNAMIC 0x00000200u
// The lower levels are produced from level 0 instead of being uploaded. GetLevelCount then reports
// 1 and the lower levels cannot be locked. GenerateMipSubLevels asks for the work early, and
// SetAutoGenFilterType sets the filter for it.
#define D3DUSAGE_AUTOGENMIPMAP 0x00000400u
#define D3DUSAGE_DMAP 0x00004000u
// Usages that only CheckDeviceFormat takes.
#define D3DUSAGE_QUERY_LEGACYBUMPMAP 0x00008000u
// The QUERY bits ask whether a format supports an operation and create nothing. They start above
// the creation usages, so both kinds can be combined in one CheckDeviceFormat call.
#define D3DUSAGE_QUERY_SRGBREAD 0x00010000u
#define D3DUSAGE_QUERY_FILTER 0x00020000u
#define D3DUSAGE_QUERY_SRGBWRITE 0x00040000u
#define D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING 0x00080000u
#define D3DUSAGE_QUERY_VERTEXTEXTURE 0x00100000u
#define D3DUSAGE_QUERY_WRAPANDMIP 0x00200000u

// Promises that the caller will not write, so the implementation has nothing to copy back on
// unlock.
#define D3DLOCK_READONLY 0x00000010u
// Gives up the old contents of the whole resource, so the driver can hand out fresh memory while
// the GPU still reads the old. The caller must not count on finding earlier data behind the
// returned pointer.
#define D3DLOCK_DISCARD 0x00002000u
// Promises not to touch data that earlier draws may still be reading, so no wait is needed. The
// usual pattern for a streaming buffer appends with NOOVERWRITE and switches to DISCARD when the
// next batch would run past the end.
#define D3DLOCK_NOOVERWRITE 0x00001000u
#define D3DLOCK_NOSYSLOCK 0x00000800u
// Returns D3DERR_WASSTILLDRAWING instead of blocking, so the caller has to be ready for a failed
// lock and must not use the pointer in that case.
#define D3DLOCK_DONOTWAIT 0x00004000u
// Keeps the locked area out of the dirty region. The caller then has to report the change through
// AddDirtyRect or AddDirtyBox, or a later UpdateTexture may leave it out.
#define D3DLOCK_NO_DIRTY_UPDATE 0x00008000u

// Flags for Clear, which can be combined: 0x7 clears colour, depth and stencil. Asking for a depth
// or stencil clear without a bound surface that has that part makes the call fail. With a count of
// 0 and null rects the whole viewport is cleared, and not the whole target.
#define D3DCLEAR_TARGET 0x1u
#define D3DCLEAR_ZBUFFER 0x2u
#define D3DCLEAR_STENCIL 0x4u

// END is the lower bit (1) and BEGIN the higher (2), the reverse of the order in which they are
// issued. Occlusion queries use both, while event and timestamp queries take END alone.
#define D3DISSUE_END (1u << 0)
#define D3DISSUE_BEGIN (1u << 1)
// Has the same value as D3DISSUE_END but belongs to GetData and not to Issue. It pushes pending
// commands to the GPU, without which a loop that polls for the result might never see it finish.
#define D3DGETDATA_FLUSH (1u << 0)

#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000u
// Presents without waiting for vertical sync. The value uses bit 31, so the field that holds it
// has to be unsigned.
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000u

// A value for D3DRENDERSTATETYPE, which is a bare integer here. The rectangle given to
// SetScissorRect takes effect only while this state is nonzero.
#define D3DRS_SCISSORTESTENABLE 174u

// Pitch is the distance in bytes between rows and may be larger than the visible row, so copy row
// by row and step by Pitch. A 256 pixel wide A8R8G8B8 row holds 1024 bytes of pixels. For DXT
// formats a row is a row of blocks: 256 texels of DXT1 are 64 blocks, or 512 bytes.
typedef struct D3DLOCKED_RECT {
    INT Pitch;
    void *pBits;
} D3DLOCKED_RECT;

// The fields do not pair up as minimum and maximum corners: Right and Bottom come before Front.
// Right, Bottom and Back are exclusive, so the depth of the box is Back - Front.
typedef struct D3DBOX {
    UINT Left, Top, Right, Bottom, Front, Back;
} D3DBOX;

// Texel row y of slice z begins at pBits + z * SlicePitch + y * RowPitch for uncompressed formats.
// Both pitches are in bytes and may include padding, so neither should be worked out from the
// width.
typedef struct D3DLOCKED_BOX {
    INT RowPitch;
    INT SlicePitch;
    void *pBits;
} D3DLOCKED_BOX;

// The field order is part of the binary interface. The multisample fields sit between Pool and
// Width, which places Width at byte 24, where D3DVOLUME_DESC has it at byte 16. The two share only
// their first four fields and cannot be cast to each other beyond those.
typedef struct D3DSURFACE_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    UINT Width;
    UINT Height;
} D3DSURFACE_DESC;

typedef struct D3DVOLUME_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Width;
    UINT Height;
    UINT Depth;
} D3DVOLUME_DESC;

// Size is in bytes, not vertices. FVF is zero for a buffer created without a fixed vertex format,
// whose layout then comes from a vertex declaration.
typedef struct D3DVERTEXBUFFER_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Size;
    DWORD FVF;
} D3DVERTEXBUFFER_DESC;

// Format tells the width of an index, and Size is in bytes: 1200 bytes are 600 indices with
// D3DFMT_INDEX16 but 300 with D3DFMT_INDEX32.
typedef struct D3DINDEXBUFFER_DESC {
    D3DFORMAT Format;
    D3DRESOURCETYPE Type;
    DWORD Usage;
    D3DPOOL Pool;
    UINT Size;
} D3DINDEXBUFFER_DESC;

// X and Y are unsigned, so a viewport cannot start left of or above the target. MinZ and MaxZ give
// the depth range that clip-space 0 to 1 is mapped to and lie between 0 and 1.
typedef struct D3DVIEWPORT9 {
    DWORD X, Y, Width, Height;
    float MinZ, MaxZ;
} D3DVIEWPORT9;

// Read and written: CreateDevice, CreateAdditionalSwapChain and Reset take a non-const pointer
// because Direct3D fills in values the caller left open. In windowed mode a zero width or height
// is replaced by that of the window's client area, so the structure after the call can differ from
// the one passed in.
typedef struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    D3DFORMAT BackBufferFormat;
    UINT BackBufferCount;
    D3DMULTISAMPLE_TYPE MultiSampleType;
    DWORD MultiSampleQuality;
    D3DSWAPEFFECT SwapEffect;
    HWND hDeviceWindow;
    BOOL Windowed;
    // Turns on a depth buffer that the device creates and binds by itself. AutoDepthStencilFormat
    // counts only when this is true.
    BOOL EnableAutoDepthStencil;
    D3DFORMAT AutoDepthStencilFormat;
    DWORD Flags;
    // Has to be 0 in windowed mode, where the desktop sets the rate.
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
} D3DPRESENT_PARAMETERS;

// Holds the arguments of CreateDevice as GetCreationParameters returns them, without the
// presentation parameters.
typedef struct D3DDEVICE_CREATION_PARAMETERS {
    UINT AdapterOrdinal;
    D3DDEVTYPE DeviceType;
    HWND hFocusWindow;
    DWORD BehaviorFlags;
} D3DDEVICE_CREATION_PARAMETERS;

typedef struct D3DDISPLAYMODE {
    UINT Width, Height, RefreshRate;
    D3DFORMAT Format;
} D3DDISPLAYMODE;

// Same layout as RECT but a distinct type, so the array given to Clear needs a cast if it is built
// from RECT values. The second corner is exclusive.
typedef struct D3DRECT {
    int32_t x1, y1, x2, y2;
} D3DRECT;

// Indexed as m[row][column] for row vectors: a point is multiplied from the left and translation
// sits in m[3][0] to m[3][2]. Shaders or math code written for column vectors need the transpose.
typedef struct D3DMATRIX {
    float m[4][4];
} D3DMATRIX;

typedef struct D3DCOLORVALUE {
    float r, g, b, a;
} D3DCOLORVALUE;

typedef struct D3DVECTOR {
    float x, y, z;
} D3DVECTOR;

// The order is Diffuse, Ambient, Specular, Emissive, while D3DLIGHT9 has Specular before Ambient.
// Copying the colours between the two as one block would swap them, so they have to be assigned by
// name.
typedef struct D3DMATERIAL9 {
    D3DCOLORVALUE Diffuse, Ambient, Specular, Emissive;
    float Power;
} D3DMATERIAL9;

// The light fades as 1 / (Attenuation0 + Attenuation1 * d + Attenuation2 * d * d) and stops at
// Range; with 1, 0.5 and 0 the factor at distance 2 is 0.5. All three at zero would divide by
// zero. Theta and Phi are the inner and outer spotlight cone angles in radians.
typedef struct D3DLIGHT9 {
    uint32_t Type;
    D3DCOLORVALUE Diffuse, Specular, Ambient;
    D3DVECTOR Position, Direction;
    float Range, Falloff, Attenuation0, Attenuation1, Attenuation2, Theta, Phi;
} D3DLIGHT9;

// Packs into 8 bytes without padding: two 16-bit fields and four bytes. CreateVertexDeclaration
// receives an array without a count, so the array must end with the marker element whose Stream is
// 0xFF; a reader that misses it runs past the end.
typedef struct D3DVERTEXELEMENT9 {
    uint16_t Stream;
    uint16_t Offset;
    uint8_t Type;
    uint8_t Method;
    uint8_t Usage;
    uint8_t UsageIndex;
} D3DVERTEXELEMENT9;

// Records of methods this layer does not implement; only pointers to them
// are ever passed.
struct D3DCAPS9;
struct D3DADAPTER_IDENTIFIER9;
struct D3DGAMMARAMP;
struct D3DRASTER_STATUS;
struct D3DCLIPSTATUS9;
struct PALETTEENTRY;
struct D3DRECTPATCH_INFO;
struct D3DTRIPATCH_INFO;

// Declared ahead because the interfaces refer to one another: CreateDevice returns an
// IDirect3DDevice9 and GetDirect3D on that device returns an IDirect3D9. IDirect3DSwapChain9 gets
// no definition below, so it can be passed by pointer but not called.
struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DSwapChain9;
struct IDirect3DResource9;
struct IDirect3DBaseTexture9;
struct IDirect3DTexture9;
struct IDirect3DVolumeTexture9;
struct IDirect3DCubeTexture9;
struct IDirect3DSurface9;
struct IDirect3DVolume9;
struct IDirect3DVertexBuffer9;
struct IDirect3DIndexBuffer9;
struct IDirect3DStateBlock9;
struct IDirect3DVertexDeclaration9;
struct IDirect3DVertexShader9;
struct IDirect3DPixelShader9;
struct IDirect3DQuery9;

// Each entry is X(return type, name, (parameters)). The inner parentheses keep the commas of the
// parameters from splitting the macro arguments. The list expands once with ZUVO_COM_PURE to
// declare the methods and once with ZUVO_COM_SLOT to number them, so both follow one order. The
// first entry takes slot 3, after the three of IUnknown. Inserting, removing or moving an entry
// shifts the slots after it and breaks callers that were built against the published order.
#define ZUVO_IDirect3D9_METHODS(X)                                                                 \
    X(HRESULT, RegisterSoftwareDevice, (void *initialize_function))                                \
    X(UINT, GetAdapterCount, ())                                                                   \
    X(HRESULT, GetAdapterIdentifier,                                                               \
      (UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9 *identifier))                             \
    X(UINT, GetAdapterModeCount, (UINT adapter, D3DFORMAT format))                                 \
    X(HRESULT, EnumAdapterModes, (UINT adapter, D3DFORMAT format, UINT mode, D3DDISPLAYMODE *out)) \
    X(HRESULT, GetAdapterDisplayMode, (UINT adapter, D3DDISPLAYMODE *mode))                        \
    X(HRESULT, CheckDeviceType,                                                                    \
      (UINT adapter, D3DDEVTYPE type, D3DFORMAT display_format, D3DFORMAT back_buffer_format,      \
       BOOL windowed))                                                                             \
    X(HRESULT, CheckDeviceFormat,                                                                  \
      (UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, DWORD usage,                       \
       D3DRESOURCETYPE resource_type, D3DFORMAT check_format))                                     \
    X(HRESULT, CheckDeviceMultiSampleType,                                                         \
      (UINT adapter, D3DDEVTYPE type, D3DFORMAT surface_format, BOOL windowed,                     \
       D3DMULTISAMPLE_TYPE samples, DWORD *quality_levels))                                        \
    X(HRESULT, CheckDepthStencilMatch,                                                             \
      (UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format,                                    \
       D3DFORMAT render_target_format, D3DFORMAT depth_stencil_format))                            \
    X(HRESULT, CheckDeviceFormatConversion,                                                        \
      (UINT adapter, D3DDEVTYPE type, D3DFORMAT source_format, D3DFORMAT target_format))           \
    X(HRESULT, GetDeviceCaps, (UINT adapter, D3DDEVTYPE type, D3DCAPS9 *caps))                     \
    X(HMONITOR, GetAdapterMonitor, (UINT adapter))                                                 \
    X(HRESULT, CreateDevice,                                                                       \
      (UINT adapter, D3DDEVTYPE type, HWND focus_window, DWORD behavior_flags,                     \
       D3DPRESENT_PARAMETERS *parameters, IDirect3DDevice9 **device))

// These 116 entries fill slots 3 to 118. Methods that return void, BOOL, UINT or float have to
// keep those types, since the caller reads the result according to the published signature. By COM
// custom an interface returned through a double pointer carries a reference that the caller must
// release, which applies to getters such as GetRenderTarget as well as to the Create methods.
#define ZUVO_IDirect3DDevice9_METHODS(X)                                                           \
    X(HRESULT, TestCooperativeLevel, ())                                                           \
    X(UINT, GetAvailableTextureMem, ())                                                            \
    X(HRESULT, EvictManagedResources, ())                                                          \
    X(HRESULT, GetDirect3D, (IDirect3D9 * *d3d9))                                                  \
    X(HRESULT, GetDeviceCaps, (D3DCAPS9 * caps))                                                   \
    X(HRESULT, GetDisplayMode, (UINT swap_chain, D3DDISPLAYMODE *mode))                            \
    X(HRESULT, GetCreationParameters, (D3DDEVICE_CREATION_PARAMETERS * parameters))                \
    X(HRESULT, SetCursorProperties, (UINT x, UINT y, IDirect3DSurface9 *bitmap))                   \
    X(void, SetCursorPosition, (int x, int y, DWORD flags))                                        \
    X(BOOL, ShowCursor, (BOOL show))                                                               \
    X(HRESULT, CreateAdditionalSwapChain,                                                          \
      (D3DPRESENT_PARAMETERS * parameters, IDirect3DSwapChain9 **swap_chain))                      \
    X(HRESULT, GetSwapChain, (UINT index, IDirect3DSwapChain9 **swap_chain))                       \
    X(UINT, GetNumberOfSwapChains, ())                                                             \
    X(HRESULT, Reset, (D3DPRESENT_PARAMETERS * parameters))                                        \
    X(HRESULT, Present,                                                                            \
      (const RECT *source, const RECT *dest, HWND override_window, const RGNDATA *dirty))          \
    X(HRESULT, GetBackBuffer,                                                                      \
      (UINT swap_chain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9 **surface))         \
    X(HRESULT, GetRasterStatus, (UINT swap_chain, D3DRASTER_STATUS * status))                      \
    X(HRESULT, SetDialogBoxMode, (BOOL enable))                                                    \
    X(void, SetGammaRamp, (UINT swap_chain, DWORD flags, const D3DGAMMARAMP *ramp))                \
    X(void, GetGammaRamp, (UINT swap_chain, D3DGAMMARAMP * ramp))                                  \
    X(HRESULT, CreateTexture,                                                                      \
      (UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,          \
       IDirect3DTexture9 **texture, HANDLE *shared))                                               \
    X(HRESULT, CreateVolumeTexture,                                                                \
      (UINT width, UINT height, UINT depth, UINT levels, DWORD usage, D3DFORMAT format,            \
       D3DPOOL pool, IDirect3DVolumeTexture9 **texture, HANDLE *shared))                           \
    X(HRESULT, CreateCubeTexture,                                                                  \
      (UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,                        \
       IDirect3DCubeTexture9 **texture, HANDLE *shared))                                           \
    X(HRESULT, CreateVertexBuffer,                                                                 \
      (UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9 **buffer,         \
       HANDLE *shared))                                                                            \
    X(HRESULT, CreateIndexBuffer,                                                                  \
      (UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool, IDirect3DIndexBuffer9 **buffer,   \
       HANDLE *shared))                                                                            \
    X(HRESULT, CreateRenderTarget,                                                                 \
      (UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE samples, DWORD quality,      \
       BOOL lockable, IDirect3DSurface9 **surface, HANDLE *shared))                                \
    X(HRESULT, CreateDepthStencilSurface,                                                          \
      (UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE samples, DWORD quality,      \
       BOOL discard, IDirect3DSurface9 **surface, HANDLE *shared))                                 \
    X(HRESULT, UpdateSurface,                                                                      \
      (IDirect3DSurface9 * source, const RECT *source_rect, IDirect3DSurface9 *dest,               \
       const POINT *dest_point))                                                                   \
    X(HRESULT, UpdateTexture, (IDirect3DBaseTexture9 * source, IDirect3DBaseTexture9 *dest))       \
    X(HRESULT, GetRenderTargetData, (IDirect3DSurface9 * render_target, IDirect3DSurface9 *dest))  \
    X(HRESULT, GetFrontBufferData, (UINT swap_chain, IDirect3DSurface9 * dest))                    \
    X(HRESULT, StretchRect,                                                                        \
      (IDirect3DSurface9 * source, const RECT *source_rect, IDirect3DSurface9 *dest,               \
       const RECT *dest_rect, D3DTEXTUREFILTERTYPE filter))                                        \
    X(HRESULT, ColorFill, (IDirect3DSurface9 * surface, const RECT *rect, D3DCOLOR color))         \
    X(HRESULT, CreateOffscreenPlainSurface,                                                        \
      (UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, IDirect3DSurface9 **surface,       \
       HANDLE *shared))                                                                            \
    X(HRESULT, SetRenderTarget, (DWORD index, IDirect3DSurface9 * surface))                        \
    X(HRESULT, GetRenderTarget, (DWORD index, IDirect3DSurface9 * *surface))                       \
    X(HRESULT, SetDepthStencilSurface, (IDirect3DSurface9 * surface))                              \
    X(HRESULT, GetDepthStencilSurface, (IDirect3DSurface9 * *surface))                             \
    X(HRESULT, BeginScene, ())                                                                     \
    X(HRESULT, EndScene, ())                                                                       \
    X(HRESULT, Clear,                                                                              \
      (DWORD count, const D3DRECT *rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil))    \
    X(HRESULT, SetTransform, (D3DTRANSFORMSTATETYPE state, const D3DMATRIX *matrix))               \
    X(HRESULT, GetTransform, (D3DTRANSFORMSTATETYPE state, D3DMATRIX * matrix))                    \
    X(HRESULT, MultiplyTransform, (D3DTRANSFORMSTATETYPE state, const D3DMATRIX *matrix))          \
    X(HRESULT, SetViewport, (const D3DVIEWPORT9 *viewport))                                        \
    X(HRESULT, GetViewport, (D3DVIEWPORT9 * viewport))                                             \
    X(HRESULT, SetMaterial, (const D3DMATERIAL9 *material))                                        \
    X(HRESULT, GetMaterial, (D3DMATERIAL9 * material))                                             \
    X(HRESULT, SetLight, (DWORD index, const D3DLIGHT9 *light))                                    \
    X(HRESULT, GetLight, (DWORD index, D3DLIGHT9 * light))                                         \
    X(HRESULT, LightEnable, (DWORD index, BOOL enable))                                            \
    X(HRESULT, GetLightEnable, (DWORD index, BOOL * enable))                                       \
    X(HRESULT, SetClipPlane, (DWORD index, const float *plane))                                    \
    X(HRESULT, GetClipPlane, (DWORD index, float *plane))                                          \
    X(HRESULT, SetRenderState, (D3DRENDERSTATETYPE state, DWORD value))                            \
    X(HRESULT, GetRenderState, (D3DRENDERSTATETYPE state, DWORD * value))                          \
    X(HRESULT, CreateStateBlock, (D3DSTATEBLOCKTYPE type, IDirect3DStateBlock9 * *block))          \
    X(HRESULT, BeginStateBlock, ())                                                                \
    X(HRESULT, EndStateBlock, (IDirect3DStateBlock9 * *block))                                     \
    X(HRESULT, SetClipStatus, (const D3DCLIPSTATUS9 *status))                                      \
    X(HRESULT, GetClipStatus, (D3DCLIPSTATUS9 * status))                                           \
    X(HRESULT, GetTexture, (DWORD stage, IDirect3DBaseTexture9 * *texture))                        \
    X(HRESULT, SetTexture, (DWORD stage, IDirect3DBaseTexture9 * texture))                         \
    X(HRESULT, GetTextureStageState, (DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD * value))  \
    X(HRESULT, SetTextureStageState, (DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value))    \
    X(HRESULT, GetSamplerState, (DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD * value))          \
    X(HRESULT, SetSamplerState, (DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value))            \
    X(HRESULT, ValidateDevice, (DWORD * passes))                                                   \
    X(HRESULT, SetPaletteEntries, (UINT palette, const PALETTEENTRY *entries))                     \
    X(HRESULT, GetPaletteEntries, (UINT palette, PALETTEENTRY * entries))                          \
    X(HRESULT, SetCurrentTexturePalette, (UINT palette))                                           \
    X(HRESULT, GetCurrentTexturePalette, (UINT * palette))                                         \
    X(HRESULT, SetScissorRect, (const RECT *rect))                                                 \
    X(HRESULT, GetScissorRect, (RECT * rect))                                                      \
    X(HRESULT, SetSoftwareVertexProcessing, (BOOL software))                                       \
    X(BOOL, GetSoftwareVertexProcessing, ())                                                       \
    X(HRESULT, SetNPatchMode, (float segments))                                                    \
    X(float, GetNPatchMode, ())                                                                    \
    X(HRESULT, DrawPrimitive, (D3DPRIMITIVETYPE type, UINT start_vertex, UINT primitive_count))    \
    X(HRESULT, DrawIndexedPrimitive,                                                               \
      (D3DPRIMITIVETYPE type, INT base_vertex, UINT min_vertex, UINT vertex_count,                 \
       UINT start_index, UINT primitive_count))                                                    \
    X(HRESULT, DrawPrimitiveUP,                                                                    \
      (D3DPRIMITIVETYPE type, UINT primitive_count, const void *data, UINT stride))                \
    X(HRESULT, DrawIndexedPrimitiveUP,                                                             \
      (D3DPRIMITIVETYPE type, UINT min_vertex, UINT vertex_count, UINT primitive_count,            \
       const void *index_data, D3DFORMAT index_format, const void *vertex_data, UINT stride))      \
    X(HRESULT, ProcessVertices,                                                                    \
      (UINT source_start, UINT dest_index, UINT vertex_count, IDirect3DVertexBuffer9 * dest,       \
       IDirect3DVertexDeclaration9 * declaration, DWORD flags))                                    \
    X(HRESULT, CreateVertexDeclaration,                                                            \
      (const D3DVERTEXELEMENT9 *elements, IDirect3DVertexDeclaration9 **declaration))              \
    X(HRESULT, SetVertexDeclaration, (IDirect3DVertexDeclaration9 * declaration))                  \
    X(HRESULT, GetVertexDeclaration, (IDirect3DVertexDeclaration9 * *declaration))                 \
    X(HRESULT, SetFVF, (DWORD fvf))                                                                \
    X(HRESULT, GetFVF, (DWORD * fvf))                                                              \
    X(HRESULT, CreateVertexShader, (const DWORD *function, IDirect3DVertexShader9 **shader))       \
    X(HRESULT, SetVertexShader, (IDirect3DVertexShader9 * shader))                                 \
    X(HRESULT, GetVertexShader, (IDirect3DVertexShader9 * *shader))                                \
    X(HRESULT, SetVertexShaderConstantF, (UINT start, const float *data, UINT count))              \
    X(HRESULT, GetVertexShaderConstantF, (UINT start, float *data, UINT count))                    \
    X(HRESULT, SetVertexShaderConstantI, (UINT start, const int *data, UINT count))                \
    X(HRESULT, GetVertexShaderConstantI, (UINT start, int *data, UINT count))                      \
    X(HRESULT, SetVertexShaderConstantB, (UINT start, const BOOL *data, UINT count))               \
    X(HRESULT, GetVertexShaderConstantB, (UINT start, BOOL * data, UINT count))                    \
    X(HRESULT, SetStreamSource,                                                                    \
      (UINT stream, IDirect3DVertexBuffer9 * buffer, UINT offset, UINT stride))                    \
    X(HRESULT, GetStreamSource,                                                                    \
      (UINT stream, IDirect3DVertexBuffer9 * *buffer, UINT * offset, UINT * stride))               \
    X(HRESULT, SetStreamSourceFreq, (UINT stream, UINT setting))                                   \
    X(HRESULT, GetStreamSourceFreq, (UINT stream, UINT * setting))                                 \
    X(HRESULT, SetIndices, (IDirect3DIndexBuffer9 * buffer))                                       \
    X(HRESULT, GetIndices, (IDirect3DIndexBuffer9 * *buffer))                                      \
    X(HRESULT, CreatePixelShader, (const DWORD *function, IDirect3DPixelShader9 **shader))         \
    X(HRESULT, SetPixelShader, (IDirect3DPixelShader9 * shader))                                   \
    X(HRESULT, GetPixelShader, (IDirect3DPixelShader9 * *shader))                                  \
    X(HRESULT, SetPixelShaderConstantF, (UINT start, const float *data, UINT count))               \
    X(HRESULT, GetPixelShaderConstantF, (UINT start, float *data, UINT count))                     \
    X(HRESULT, SetPixelShaderConstantI, (UINT start, const int *data, UINT count))                 \
    X(HRESULT, GetPixelShaderConstantI, (UINT start, int *data, UINT count))                       \
    X(HRESULT, SetPixelShaderConstantB, (UINT start, const BOOL *data, UINT count))                \
    X(HRESULT, GetPixelShaderConstantB, (UINT start, BOOL * data, UINT count))                     \
    X(HRESULT, DrawRectPatch, (UINT handle, const float *segments, const D3DRECTPATCH_INFO *info)) \
    X(HRESULT, DrawTriPatch, (UINT handle, const float *segments, const D3DTRIPATCH_INFO *info))   \
    X(HRESULT, DeletePatch, (UINT handle))                                                         \
    X(HRESULT, CreateQuery, (D3DQUERYTYPE type, IDirect3DQuery9 * *query))

// Slots 3 to 10, the common front part of textures, surfaces and both buffer types. SetPriority
// returns the former priority and not an HRESULT, so its result must not be tested for failure.
#define ZUVO_IDirect3DResource9_METHODS(X)                                                         \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(HRESULT, SetPrivateData, (REFIID guid, const void *data, DWORD size, DWORD flags))           \
    X(HRESULT, GetPrivateData, (REFIID guid, void *data, DWORD *size))                             \
    X(HRESULT, FreePrivateData, (REFIID guid))                                                     \
    X(DWORD, SetPriority, (DWORD priority))                                                        \
    X(DWORD, GetPriority, ())                                                                      \
    X(void, PreLoad, ())                                                                           \
    X(D3DRESOURCETYPE, GetType, ())

// Slots 11 to 16, present in all three texture kinds, so SetTexture can take any of them through
// the base pointer. GetType tells which kind lies behind it.
#define ZUVO_IDirect3DBaseTexture9_METHODS(X)                                                      \
    X(DWORD, SetLOD, (DWORD lod))                                                                  \
    X(DWORD, GetLOD, ())                                                                           \
    X(DWORD, GetLevelCount, ())                                                                    \
    X(HRESULT, SetAutoGenFilterType, (D3DTEXTUREFILTERTYPE filter))                                \
    X(D3DTEXTUREFILTERTYPE, GetAutoGenFilterType, ())                                              \
    X(void, GenerateMipSubLevels, ())

// Continues at slot 17. A level locked with LockRect has to be unlocked with the same level
// number. A null rect means the whole level.
#define ZUVO_IDirect3DTexture9_METHODS(X)                                                          \
    X(HRESULT, GetLevelDesc, (UINT level, D3DSURFACE_DESC * desc))                                 \
    X(HRESULT, GetSurfaceLevel, (UINT level, IDirect3DSurface9 * *surface))                        \
    X(HRESULT, LockRect, (UINT level, D3DLOCKED_RECT * locked, const RECT *rect, DWORD flags))     \
    X(HRESULT, UnlockRect, (UINT level))                                                           \
    X(HRESULT, AddDirtyRect, (const RECT *rect))

// Mirrors the list of the flat texture with the face put before the level. The names and slots
// agree but the parameters do not, so a cube texture must not be called through an
// IDirect3DTexture9 pointer.
#define ZUVO_IDirect3DCubeTexture9_METHODS(X)                                                      \
    X(HRESULT, GetLevelDesc, (UINT level, D3DSURFACE_DESC * desc))                                 \
    X(HRESULT, GetCubeMapSurface,                                                                  \
      (D3DCUBEMAP_FACES face, UINT level, IDirect3DSurface9 * *surface))                           \
    X(HRESULT, LockRect,                                                                           \
      (D3DCUBEMAP_FACES face, UINT level, D3DLOCKED_RECT * locked, const RECT *rect, DWORD flags)) \
    X(HRESULT, UnlockRect, (D3DCUBEMAP_FACES face, UINT level))                                    \
    X(HRESULT, AddDirtyRect, (D3DCUBEMAP_FACES face, const RECT *rect))

// The counterpart with boxes: depth is halved from level to level along with width and height,
// down to 1, so a 16 by 16 by 4 texture has a level 1 of 8 by 8 by 2.
#define ZUVO_IDirect3DVolumeTexture9_METHODS(X)                                                    \
    X(HRESULT, GetLevelDesc, (UINT level, D3DVOLUME_DESC * desc))                                  \
    X(HRESULT, GetVolumeLevel, (UINT level, IDirect3DVolume9 * *volume))                           \
    X(HRESULT, LockBox, (UINT level, D3DLOCKED_BOX * locked, const D3DBOX *box, DWORD flags))      \
    X(HRESULT, UnlockBox, (UINT level))                                                            \
    X(HRESULT, AddDirtyBox, (const D3DBOX *box))

// Follows the eight resource methods, so GetContainer is slot 11. A surface may belong to a
// texture, and GetContainer finds that owner by the interface identifier it is given. A device
// context from GetDC has to go back through ReleaseDC before the surface is used again.
#define ZUVO_IDirect3DSurface9_METHODS(X)                                                          \
    X(HRESULT, GetContainer, (REFIID iid, void **container))                                       \
    X(HRESULT, GetDesc, (D3DSURFACE_DESC * desc))                                                  \
    X(HRESULT, LockRect, (D3DLOCKED_RECT * locked, const RECT *rect, DWORD flags))                 \
    X(HRESULT, UnlockRect, ())                                                                     \
    X(HRESULT, GetDC, (HDC * dc))                                                                  \
    X(HRESULT, ReleaseDC, (HDC dc))

// Repeats four methods of the resource list because a volume is not a resource in Direct3D 9: it
// has no priority, PreLoad or GetType. Slot 7 is therefore GetContainer here but SetPriority on a
// resource, so a volume must never be cast to IDirect3DResource9.
#define ZUVO_IDirect3DVolume9_METHODS(X)                                                           \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(HRESULT, SetPrivateData, (REFIID guid, const void *data, DWORD size, DWORD flags))           \
    X(HRESULT, GetPrivateData, (REFIID guid, void *data, DWORD *size))                             \
    X(HRESULT, FreePrivateData, (REFIID guid))                                                     \
    X(HRESULT, GetContainer, (REFIID iid, void **container))                                       \
    X(HRESULT, GetDesc, (D3DVOLUME_DESC * desc))                                                   \
    X(HRESULT, LockBox, (D3DLOCKED_BOX * locked, const D3DBOX *box, DWORD flags))                  \
    X(HRESULT, UnlockBox, ())

// Offset and size are in bytes, and passing 0 for both locks the whole buffer. The pointer is
// valid until Unlock.
#define ZUVO_IDirect3DVertexBuffer9_METHODS(X)                                                     \
    X(HRESULT, Lock, (UINT offset, UINT size, void **data, DWORD flags))                           \
    X(HRESULT, Unlock, ())                                                                         \
    X(HRESULT, GetDesc, (D3DVERTEXBUFFER_DESC * desc))

#define ZUVO_IDirect3DIndexBuffer9_METHODS(X)                                                      \
    X(HRESULT, Lock, (UINT offset, UINT size, void **data, DWORD flags))                           \
    X(HRESULT, Unlock, ())                                                                         \
    X(HRESULT, GetDesc, (D3DINDEXBUFFER_DESC * desc))

// Capture refreshes the recorded values from the current device state, and Apply writes them back
// to the device. Neither changes which states the block covers.
#define ZUVO_IDirect3DStateBlock9_METHODS(X)                                                       \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(HRESULT, Capture, ())                                                                        \
    X(HRESULT, Apply, ())

// The usual order is Issue with BEGIN where the type has one, the draws, Issue with END, then
// GetData until it stops returning S_FALSE. S_FALSE passes SUCCEEDED, so the result has to be
// compared with S_OK before the data is read.
#define ZUVO_IDirect3DQuery9_METHODS(X)                                                            \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(D3DQUERYTYPE, GetType, ())                                                                   \
    X(DWORD, GetDataSize, ())                                                                      \
    X(HRESULT, Issue, (DWORD flags))                                                               \
    X(HRESULT, GetData, (void *data, DWORD size, DWORD flags))

// Calling GetDeclaration with null elements yields just the count, which includes the end marker,
// so the caller can size its array first.
#define ZUVO_IDirect3DVertexDeclaration9_METHODS(X)                                                \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(HRESULT, GetDeclaration, (D3DVERTEXELEMENT9 * elements, UINT * count))

// One list serves both shader interfaces, as their methods agree. GetFunction works in two steps:
// null data returns the size in bytes, and a second call copies the bytecode.
#define ZUVO_IDirect3DShader9_METHODS(X)                                                           \
    X(HRESULT, GetDevice, (IDirect3DDevice9 * *device))                                            \
    X(HRESULT, GetFunction, (void *data, UINT *size))

// The virtual functions of the structure come from the list alone. A virtual destructor or any
// other virtual function added by hand would take a slot and push the later methods away from
// their published places.
struct IDirect3D9 : IUnknown {
    ZUVO_IDirect3D9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DDevice9 : IUnknown {
    ZUVO_IDirect3DDevice9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DResource9 : IUnknown {
    ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_PURE)
};
// Derivation puts the slots of the base first, so the methods here begin at 11. Single inheritance
// keeps one table, and a pointer to a texture is also a valid pointer to its base.
struct IDirect3DBaseTexture9 : IDirect3DResource9 {
    ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
    ZUVO_IDirect3DTexture9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DCubeTexture9 : IDirect3DBaseTexture9 {
    ZUVO_IDirect3DCubeTexture9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DVolumeTexture9 : IDirect3DBaseTexture9 {
    ZUVO_IDirect3DVolumeTexture9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DSurface9 : IDirect3DResource9 {
    ZUVO_IDirect3DSurface9_METHODS(ZUVO_COM_PURE)
};
// Derives straight from IUnknown, which is why its list carries the private data methods itself.
struct IDirect3DVolume9 : IUnknown {
    ZUVO_IDirect3DVolume9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DVertexBuffer9 : IDirect3DResource9 {
    ZUVO_IDirect3DVertexBuffer9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DIndexBuffer9 : IDirect3DResource9 {
    ZUVO_IDirect3DIndexBuffer9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DStateBlock9 : IUnknown {
    ZUVO_IDirect3DStateBlock9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DQuery9 : IUnknown {
    ZUVO_IDirect3DQuery9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DVertexDeclaration9 : IUnknown {
    ZUVO_IDirect3DVertexDeclaration9_METHODS(ZUVO_COM_PURE)
};
// Separate from IDirect3DPixelShader9 although the methods match, so the compiler refuses a pixel
// shader passed to SetVertexShader.
struct IDirect3DVertexShader9 : IUnknown {
    ZUVO_IDirect3DShader9_METHODS(ZUVO_COM_PURE)
};
struct IDirect3DPixelShader9 : IUnknown {
    ZUVO_IDirect3DShader9_METHODS(ZUVO_COM_PURE)
};

// Numbers the methods from the same lists that declare them. The lists have to be named base first
// and must repeat the inheritance of the structure by hand, since nothing ties the two together:
// if a base changed, both places would have to change. IDirect3DTexture9, for example, needs
// IUnknown (0 to 2), resource (3 to 10), base texture (11 to 16) and then its own (17 to 21).
ZUVO_COM_SLOTS(IDirect3D9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                               ZUVO_IDirect3D9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DDevice9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                     ZUVO_IDirect3DDevice9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DBaseTexture9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                          ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                              ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DTexture9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                      ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                          ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_COM_SLOT)
                                              ZUVO_IDirect3DTexture9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DCubeTexture9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                          ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                              ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_COM_SLOT)
                                                  ZUVO_IDirect3DCubeTexture9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DVolumeTexture9,
               ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT) ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                   ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_COM_SLOT)
                       ZUVO_IDirect3DVolumeTexture9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DSurface9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                      ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                          ZUVO_IDirect3DSurface9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DVertexBuffer9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                           ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                               ZUVO_IDirect3DVertexBuffer9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DIndexBuffer9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                          ZUVO_IDirect3DResource9_METHODS(ZUVO_COM_SLOT)
                                              ZUVO_IDirect3DIndexBuffer9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DStateBlock9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                         ZUVO_IDirect3DStateBlock9_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(IDirect3DQuery9, ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT)
                                    ZUVO_IDirect3DQuery9_METHODS(ZUVO_COM_SLOT))

// The published slots of the methods the renderer calls.
static_assert(zuvo_slot::IDirect3D9::CheckDeviceFormat == 10);
static_assert(zuvo_slot::IDirect3D9::CheckDepthStencilMatch == 12);
static_assert(zuvo_slot::IDirect3D9::CheckDeviceFormatConversion == 13);
static_assert(zuvo_slot::IDirect3D9::CreateDevice == 16);
// The 20 methods before it, TestCooperativeLevel to GetGammaRamp, take slots 3 to 22.
static_assert(zuvo_slot::IDirect3DDevice9::CreateTexture == 23);
static_assert(zuvo_slot::IDirect3DDevice9::CreateVolumeTexture == 24);
static_assert(zuvo_slot::IDirect3DDevice9::CreateCubeTexture == 25);
static_assert(zuvo_slot::IDirect3DDevice9::CreateVertexBuffer == 26);
static_assert(zuvo_slot::IDirect3DDevice9::CreateIndexBuffer == 27);
static_assert(zuvo_slot::IDirect3DDevice9::CreateRenderTarget == 28);
static_assert(zuvo_slot::IDirect3DDevice9::CreateDepthStencilSurface == 29);
static_assert(zuvo_slot::IDirect3DDevice9::UpdateSurface == 30);
static_assert(zuvo_slot::IDirect3DDevice9::UpdateTexture == 31);
static_assert(zuvo_slot::IDirect3DDevice9::GetRenderTargetData == 32);
// Slot 33 between this and the line before is GetFrontBufferData, which is not checked. Numbers
// skipped in this list belong to such methods, and swapping two of them inside one gap, such as
// DrawPrimitiveUP (83) and DrawIndexedPrimitiveUP (84), would still compile.
static_assert(zuvo_slot::IDirect3DDevice9::StretchRect == 34);
static_assert(zuvo_slot::IDirect3DDevice9::CreateOffscreenPlainSurface == 36);
static_assert(zuvo_slot::IDirect3DDevice9::SetRenderTarget == 37);
static_assert(zuvo_slot::IDirect3DDevice9::GetRenderTarget == 38);
static_assert(zuvo_slot::IDirect3DDevice9::SetDepthStencilSurface == 39);
static_assert(zuvo_slot::IDirect3DDevice9::GetDepthStencilSurface == 40);
static_assert(zuvo_slot::IDirect3DDevice9::BeginScene == 41);
static_assert(zuvo_slot::IDirect3DDevice9::EndScene == 42);
static_assert(zuvo_slot::IDirect3DDevice9::Clear == 43);
static_assert(zuvo_slot::IDirect3DDevice9::SetTransform == 44);
static_assert(zuvo_slot::IDirect3DDevice9::SetViewport == 47);
static_assert(zuvo_slot::IDirect3DDevice9::GetViewport == 48);
static_assert(zuvo_slot::IDirect3DDevice9::SetMaterial == 49);
static_assert(zuvo_slot::IDirect3DDevice9::SetLight == 51);
static_assert(zuvo_slot::IDirect3DDevice9::LightEnable == 53);
static_assert(zuvo_slot::IDirect3DDevice9::SetClipPlane == 55);
static_assert(zuvo_slot::IDirect3DDevice9::SetRenderState == 57);
static_assert(zuvo_slot::IDirect3DDevice9::CreateStateBlock == 59);
static_assert(zuvo_slot::IDirect3DDevice9::SetTexture == 65);
static_assert(zuvo_slot::IDirect3DDevice9::SetTextureStageState == 67);
static_assert(zuvo_slot::IDirect3DDevice9::SetSamplerState == 69);
static_assert(zuvo_slot::IDirect3DDevice9::SetScissorRect == 75);
static_assert(zuvo_slot::IDirect3DDevice9::GetScissorRect == 76);
static_assert(zuvo_slot::IDirect3DDevice9::DrawPrimitive == 81);
static_assert(zuvo_slot::IDirect3DDevice9::DrawIndexedPrimitive == 82);
static_assert(zuvo_slot::IDirect3DDevice9::CreateVertexDeclaration == 86);
static_assert(zuvo_slot::IDirect3DDevice9::SetVertexDeclaration == 87);
static_assert(zuvo_slot::IDirect3DDevice9::CreateVertexShader == 91);
static_assert(zuvo_slot::IDirect3DDevice9::SetVertexShader == 92);
static_assert(zuvo_slot::IDirect3DDevice9::SetVertexShaderConstantF == 94);
static_assert(zuvo_slot::IDirect3DDevice9::SetVertexShaderConstantI == 96);
static_assert(zuvo_slot::IDirect3DDevice9::SetVertexShaderConstantB == 98);
static_assert(zuvo_slot::IDirect3DDevice9::SetStreamSource == 100);
// Slot 101 is GetStreamSource. This method sets up instancing: its setting combines a count with
// flag bits, so it is not a plain number of vertices.
static_assert(zuvo_slot::IDirect3DDevice9::SetStreamSourceFreq == 102);
static_assert(zuvo_slot::IDirect3DDevice9::SetIndices == 104);
static_assert(zuvo_slot::IDirect3DDevice9::CreatePixelShader == 106);
static_assert(zuvo_slot::IDirect3DDevice9::SetPixelShader == 107);
static_assert(zuvo_slot::IDirect3DDevice9::SetPixelShaderConstantF == 109);
static_assert(zuvo_slot::IDirect3DDevice9::SetPixelShaderConstantI == 111);
static_assert(zuvo_slot::IDirect3DDevice9::SetPixelShaderConstantB == 113);
static_assert(zuvo_slot::IDirect3DDevice9::CreateQuery == 118);
// Three slots of IUnknown plus the 116 in the list. This catches an entry appended after
// CreateQuery, which no check of a single method would notice.
static_assert(zuvo_slot::IDirect3DDevice9::count == 119);
static_assert(zuvo_slot::IDirect3DStateBlock9::Apply == 5);
// Three IUnknown slots, eight resource slots, GetContainer and GetDesc come first: 3 + 8 + 2 = 13.
// On a texture LockRect is slot 19, so the two are not interchangeable.
static_assert(zuvo_slot::IDirect3DSurface9::LockRect == 13);
static_assert(zuvo_slot::IDirect3DSurface9::UnlockRect == 14);
static_assert(zuvo_slot::IDirect3DBaseTexture9::SetAutoGenFilterType == 14);
static_assert(zuvo_slot::IDirect3DBaseTexture9::GenerateMipSubLevels == 16);
static_assert(zuvo_slot::IDirect3DTexture9::GetSurfaceLevel == 18);
static_assert(zuvo_slot::IDirect3DTexture9::LockRect == 19);
// Equal to the slot of GetSurfaceLevel on a flat texture, but this method takes a face as well;
// the number alone does not make the calls compatible.
static_assert(zuvo_slot::IDirect3DCubeTexture9::GetCubeMapSurface == 18);
static_assert(zuvo_slot::IDirect3DCubeTexture9::LockRect == 19);
static_assert(zuvo_slot::IDirect3DCubeTexture9::UnlockRect == 20);
static_assert(zuvo_slot::IDirect3DVolumeTexture9::LockBox == 19);
static_assert(zuvo_slot::IDirect3DVolumeTexture9::UnlockBox == 20);
// The first slot after the resource methods, 3 + 8 = 11, and the same for the index buffer.
static_assert(zuvo_slot::IDirect3DVertexBuffer9::Lock == 11);
static_assert(zuvo_slot::IDirect3DVertexBuffer9::Unlock == 12);
static_assert(zuvo_slot::IDirect3DIndexBuffer9::Lock == 11);
// IUnknown takes 0 to 2, then come GetDevice, GetType and GetDataSize at 3 to 5.
static_assert(zuvo_slot::IDirect3DQuery9::Issue == 6);
static_assert(zuvo_slot::IDirect3DQuery9::GetData == 7);

// Interface identifiers.
inline constexpr GUID IID_IDirect3D9 = {
    0x81bdcbca, 0x64d4, 0x426d, {0xae, 0x8d, 0xad, 0x01, 0x47, 0xf4, 0x27, 0x5c}};
// Identifiers are compared as whole 16-byte values, so one wrong digit makes a QueryInterface or
// GetContainer request go unrecognised. Being inline constexpr, they can sit in a header included
// by many source files without duplicate definitions.
inline constexpr GUID IID_IDirect3DDevice9 = {
    0xd0223b96, 0xbf7a, 0x43fd, {0x92, 0xbd, 0xa4, 0x3b, 0x0d, 0x82, 0xb9, 0xeb}};
inline constexpr GUID IID_IDirect3DTexture9 = {
    0x85c31227, 0x3de5, 0x4f00, {0x9b, 0x3a, 0xf1, 0x1a, 0xc3, 0x8c, 0x18, 0xb5}};
inline constexpr GUID IID_IDirect3DSurface9 = {
    0x0cfbaf3a, 0x9ff6, 0x429a, {0x99, 0xb3, 0xa2, 0x79, 0x6a, 0xf8, 0xb8, 0x9b}};

// The entry point of "d3d9.dll".
typedef IDirect3D9 *(*PFN_Direct3DCreate9)(UINT sdk_version);
// Returns the interface itself and no HRESULT, so a null pointer is the sole sign of failure and
// has to be checked before use. The caller owns the returned reference and releases it when done.
// The signature must stay equal to PFN_Direct3DCreate9, through which the function can also be
// called by pointer.
IDirect3D9 *Direct3DCreate9(UINT sdk_version);
