// The Direct3D 11.1 interfaces the host renderer calls, as this layer
// declares them: constants, descriptions, and every interface with its
// methods in their published order.  compat/d3d implements them over Vulkan.
#pragma once

#include <stdint.h>

#include "compat/win32/com-interface.h"
#include "compat/win32/crt.h"
#include "compat/win32/dxgiformat.h"

// Fixed-width names keep the structures below at the sizes Direct3D publishes, whatever the host
// compiler's own int or long is. UINT, used throughout, comes from crt.h.
typedef int32_t INT;
typedef float FLOAT;
typedef uint64_t UINT64;
typedef uint8_t UINT8;
typedef size_t SIZE_T;
typedef void *HMODULE_D3D11;
typedef const char *LPCSTR;
// wchar_t is four bytes on Linux but two on Windows, so a wide string passed through this type
// holds 32-bit units, not UTF-16.
typedef const wchar_t *LPCWSTR;

// The cast matters: these constants do not fit a signed 32-bit integer, and as an HRESULT they
// become negative, which is what a failure test looks for. 0x887A0001 turns into -2005270527, for
// instance.
#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005)
// The answer of Map when the caller passed D3D11_MAP_FLAG_DO_NOT_WAIT and the GPU still uses the
// resource; it means try again later, not that the device failed.
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000A)
// Comes from the Direct3D 11 range, 0x887C, while the codes above share the DXGI range 0x887A; a
// test on the upper half tells the two families apart.
#define D3D11_ERROR_TOO_MANY_UNIQUE_STATE_OBJECTS ((HRESULT)0x887C0001)

#define D3D11_SDK_VERSION 7u

// The fixed uint32_t base keeps the enum at four bytes in structures and signatures, and lets it
// hold a number outside the list without undefined behaviour, so a bad value from a caller can be
// tested and refused. The other enums here use the same form.
typedef enum D3D_DRIVER_TYPE : uint32_t {
    D3D_DRIVER_TYPE_UNKNOWN = 0,
    D3D_DRIVER_TYPE_HARDWARE = 1,
    D3D_DRIVER_TYPE_REFERENCE = 2,
    D3D_DRIVER_TYPE_NULL = 3,
    D3D_DRIVER_TYPE_SOFTWARE = 4,
    D3D_DRIVER_TYPE_WARP = 5,
} D3D_DRIVER_TYPE;

// The major version sits in the top hex digit and the minor in the next, so 0xb100 is 11.1 and
// levels can be compared with < and >.
typedef enum D3D_FEATURE_LEVEL : uint32_t {
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
} D3D_FEATURE_LEVEL;

typedef enum D3D11_USAGE : uint32_t {
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

// The value ID3D11Resource::GetType reports. A caller holding just the base interface needs it to
// know which GetDesc applies, because each kind of resource has a description of its own.
typedef enum D3D11_RESOURCE_DIMENSION : uint32_t {
    D3D11_RESOURCE_DIMENSION_UNKNOWN = 0,
    D3D11_RESOURCE_DIMENSION_BUFFER = 1,
    D3D11_RESOURCE_DIMENSION_TEXTURE1D = 2,
    D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3,
    D3D11_RESOURCE_DIMENSION_TEXTURE3D = 4,
} D3D11_RESOURCE_DIMENSION;

// Single bits that combine in BindFlags: a texture both rendered to and sampled carries 0x20 | 0x8
// = 0x28. A view can be made only for a use named here when the resource was created.
#define D3D11_BIND_VERTEX_BUFFER 0x1u
#define D3D11_BIND_INDEX_BUFFER 0x2u
#define D3D11_BIND_CONSTANT_BUFFER 0x4u
#define D3D11_BIND_SHADER_RESOURCE 0x8u
#define D3D11_BIND_STREAM_OUTPUT 0x10u
#define D3D11_BIND_RENDER_TARGET 0x20u
#define D3D11_BIND_DEPTH_STENCIL 0x40u
#define D3D11_BIND_UNORDERED_ACCESS 0x80u

#define D3D11_CPU_ACCESS_WRITE 0x10000u
#define D3D11_CPU_ACCESS_READ 0x20000u

#define D3D11_RESOURCE_MISC_GENERATE_MIPS 0x1u
#define D3D11_RESOURCE_MISC_SHARED 0x2u
#define D3D11_RESOURCE_MISC_TEXTURECUBE 0x4u
#define D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS 0x10u
#define D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS 0x20u
#define D3D11_RESOURCE_MISC_BUFFER_STRUCTURED 0x40u
#define D3D11_RESOURCE_MISC_RESOURCE_CLAMP 0x80u

// Values, not bit flags, although READ_WRITE happens to equal READ | WRITE.
// D3D11_MAP_WRITE_NO_OVERWRITE is 5, so a test such as type & D3D11_MAP_READ would wrongly match
// it; compare for equality.
typedef enum D3D11_MAP : uint32_t {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5,
} D3D11_MAP;
#define D3D11_MAP_FLAG_DO_NOT_WAIT 0x100000u

#define D3D11_CLEAR_DEPTH 0x1u
#define D3D11_CLEAR_STENCIL 0x2u

#define D3D11_ASYNC_GETDATA_DONOTFLUSH 0x1u

// The kind of query fixes what GetData writes: one 64-bit count for OCCLUSION and TIMESTAMP, a
// BOOL for EVENT and the predicates, and the structures below for the disjoint, pipeline and
// stream-output statistics kinds.
typedef enum D3D11_QUERY : uint32_t {
    D3D11_QUERY_EVENT = 0,
    D3D11_QUERY_OCCLUSION = 1,
    D3D11_QUERY_TIMESTAMP = 2,
    D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
    D3D11_QUERY_PIPELINE_STATISTICS = 4,
    D3D11_QUERY_OCCLUSION_PREDICATE = 5,
    D3D11_QUERY_SO_STATISTICS = 6,
    D3D11_QUERY_SO_OVERFLOW_PREDICATE = 7,
    // From here on the numbers run in pairs per stream: statistics at 8 + 2n, overflow at 9 + 2n.
    // Stream 2 thus has 12 and 13.
    D3D11_QUERY_SO_STATISTICS_STREAM0 = 8,
    D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM0 = 9,
    D3D11_QUERY_SO_STATISTICS_STREAM1 = 10,
    D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM1 = 11,
    D3D11_QUERY_SO_STATISTICS_STREAM2 = 12,
    D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM2 = 13,
    D3D11_QUERY_SO_STATISTICS_STREAM3 = 14,
    D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM3 = 15,
} D3D11_QUERY;
#define D3D11_QUERY_MISC_PREDICATEHINT 0x1u

// The number selects the structure CheckFeatureSupport fills, so DATA and SIZE must be those of
// the matching type; for D3D11_OPTIONS that is D3D11_FEATURE_DATA_D3D11_OPTIONS below.
typedef enum D3D11_FEATURE : uint32_t {
    D3D11_FEATURE_THREADING = 0,
    D3D11_FEATURE_DOUBLES = 1,
    D3D11_FEATURE_FORMAT_SUPPORT = 2,
    D3D11_FEATURE_FORMAT_SUPPORT2 = 3,
    D3D11_FEATURE_D3D10_X_HARDWARE_OPTIONS = 4,
    D3D11_FEATURE_D3D11_OPTIONS = 5,
} D3D11_FEATURE;

typedef enum D3D11_DEVICE_CONTEXT_TYPE : uint32_t {
    D3D11_DEVICE_CONTEXT_IMMEDIATE = 0,
    D3D11_DEVICE_CONTEXT_DEFERRED = 1,
} D3D11_DEVICE_CONTEXT_TYPE;

typedef uint32_t D3D11_PRIMITIVE_TOPOLOGY;

// Format support bits (CheckFormatSupport).
#define D3D11_FORMAT_SUPPORT_BUFFER 0x1u
// Answers of CheckFormatSupport combine several bits, so a caller needing two uses at once has to
// compare the masked value with the whole mask: (support & 0x4200) == 0x4200 for a format that is
// both rendered to and sampled.
#define D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER 0x2u
#define D3D11_FORMAT_SUPPORT_IA_INDEX_BUFFER 0x4u
#define D3D11_FORMAT_SUPPORT_SO_BUFFER 0x8u
#define D3D11_FORMAT_SUPPORT_TEXTURE1D 0x10u
#define D3D11_FORMAT_SUPPORT_TEXTURE2D 0x20u
#define D3D11_FORMAT_SUPPORT_TEXTURE3D 0x40u
#define D3D11_FORMAT_SUPPORT_TEXTURECUBE 0x80u
#define D3D11_FORMAT_SUPPORT_SHADER_LOAD 0x100u
#define D3D11_FORMAT_SUPPORT_SHADER_SAMPLE 0x200u
#define D3D11_FORMAT_SUPPORT_SHADER_SAMPLE_COMPARISON 0x400u
// Bit 0x800 is passed over here, and 0x1000000 and 0x2000000 before the last entry. The values are
// fixed by Direct3D, so a new constant takes its published number, not the next free bit.
#define D3D11_FORMAT_SUPPORT_MIP 0x1000u
#define D3D11_FORMAT_SUPPORT_MIP_AUTOGEN 0x2000u
#define D3D11_FORMAT_SUPPORT_RENDER_TARGET 0x4000u
#define D3D11_FORMAT_SUPPORT_BLENDABLE 0x8000u
#define D3D11_FORMAT_SUPPORT_DEPTH_STENCIL 0x10000u
#define D3D11_FORMAT_SUPPORT_CPU_LOCKABLE 0x20000u
#define D3D11_FORMAT_SUPPORT_MULTISAMPLE_RESOLVE 0x40000u
#define D3D11_FORMAT_SUPPORT_DISPLAY 0x80000u
#define D3D11_FORMAT_SUPPORT_CAST_WITHIN_BIT_LAYOUT 0x100000u
#define D3D11_FORMAT_SUPPORT_MULTISAMPLE_RENDERTARGET 0x200000u
#define D3D11_FORMAT_SUPPORT_MULTISAMPLE_LOAD 0x400000u
#define D3D11_FORMAT_SUPPORT_SHADER_GATHER 0x800000u
#define D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW 0x4000000u

typedef struct D3D11_BUFFER_DESC {
    UINT ByteWidth;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
    UINT StructureByteStride;
} D3D11_BUFFER_DESC;

// Field order and widths are the published ones, and callers may fill these descriptions by
// position as well as by name, so a field can be neither moved nor added.
typedef struct D3D11_TEXTURE1D_DESC {
    UINT Width;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_FORMAT Format;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
} D3D11_TEXTURE1D_DESC;

typedef struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    // 0 asks for the full chain down to 1x1: a 256x256 texture gets 9 levels, since 256 is 2 to
    // the 8th. Views and subresource numbers then use the real count, which GetDesc reports.
    UINT MipLevels;
    // Part of the subresource number used by Map and the copy calls: mip + slice * MipLevels. With
    // 9 levels, mip 2 of slice 3 is 2 + 3 * 9 = 29.
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_TEXTURE3D_DESC {
    UINT Width;
    UINT Height;
    UINT Depth;
    UINT MipLevels;
    DXGI_FORMAT Format;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
} D3D11_TEXTURE3D_DESC;

// Initial contents for one subresource. A texture's Create call takes an array with one entry per
// mip and slice in subresource order, so 9 mips and 2 slices mean 18 entries.
typedef struct D3D11_SUBRESOURCE_DATA {
    const void *pSysMem;
    // Distance in bytes from one row to the next, which may exceed the row's own size. For
    // block-compressed formats a row is a row of 4x4 blocks.
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

// Filled by Map and valid until the matching Unmap. Rows must be stepped by RowPitch and not by
// width times texel size, since the memory may be padded: 100 texels of 4 bytes take 400 bytes,
// but the pitch may be 512.
typedef struct D3D11_MAPPED_SUBRESOURCE {
    void *pData;
    UINT RowPitch;
    UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

// right, bottom and back are exclusive: left 16 and right 48 cover 32 texels. In Direct3D a box
// with no extent on some axis copies nothing, while a null box pointer means the whole
// subresource.
typedef struct D3D11_BOX {
    UINT left, top, front, right, bottom, back;
} D3D11_BOX;

// The origin is the top left corner, but Direct3D clip space has Y up where Vulkan has it down, so
// a translation to Vulkan has to flip the sign somewhere.
typedef struct D3D11_VIEWPORT {
    FLOAT TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
} D3D11_VIEWPORT;

// The far edges are exclusive here too. Vulkan's VkRect2D holds an offset and an extent instead,
// so 10, 10, 30, 20 becomes an extent of 20 by 10.
typedef struct D3D11_RECT {
    int32_t left, top, right, bottom;
} D3D11_RECT;

typedef struct D3D11_QUERY_DESC {
    D3D11_QUERY Query;
    UINT MiscFlags;
} D3D11_QUERY_DESC;

// Turns timestamps into time: (end - begin) / Frequency seconds. At a Frequency of 1000000000, a
// difference of 2500000 is 2.5 ms. When Disjoint is true, the timestamps taken inside the query
// cannot be compared and are to be thrown away.
typedef struct D3D11_QUERY_DATA_TIMESTAMP_DISJOINT {
    UINT64 Frequency;
    BOOL Disjoint;
} D3D11_QUERY_DATA_TIMESTAMP_DISJOINT;

typedef struct D3D11_QUERY_DATA_PIPELINE_STATISTICS {
    // Readers take the counters at fixed offsets, so the order is part of the interface:
    // PSInvocations is the eighth, at byte 56.
    UINT64 IAVertices, IAPrimitives, VSInvocations, GSInvocations, GSPrimitives, CInvocations,
        CPrimitives, PSInvocations, HSInvocations, DSInvocations, CSInvocations;
} D3D11_QUERY_DATA_PIPELINE_STATISTICS;
// Eleven counters of 8 bytes. The check stops the build if padding or an extra field changes the
// size that GetData callers pass.
static_assert(sizeof(D3D11_QUERY_DATA_PIPELINE_STATISTICS) == 88);

typedef struct D3D11_QUERY_DATA_SO_STATISTICS {
    UINT64 NumPrimitivesWritten, PrimitivesStorageNeeded;
} D3D11_QUERY_DATA_SO_STATISTICS;
static_assert(sizeof(D3D11_QUERY_DATA_SO_STATISTICS) == 16);

// Filled as a whole by CheckFeatureSupport, whose SIZE has to be the sizeof of this structure. The
// meaning of each flag lies in its position, so the order has to stay as published.
typedef struct D3D11_FEATURE_DATA_D3D11_OPTIONS {
    BOOL OutputMergerLogicOp;
    BOOL UAVOnlyRenderingForcedSampleCount;
    BOOL DiscardAPIsSeenByDriver;
    BOOL FlagsForUpdateAndCopySeenByDriver;
    BOOL ClearView;
    BOOL CopyWithOverlap;
    BOOL ConstantBufferPartialUpdate;
    BOOL ConstantBufferOffsetting;
    BOOL MapNoOverwriteOnDynamicConstantBuffer;
    BOOL MapNoOverwriteOnDynamicBufferSRV;
    BOOL MultisampleRTVWithForcedSampleCountOne;
    BOOL SAD4ShaderInstructions;
    BOOL ExtendedDoublesShaderInstructions;
    BOOL ExtendedResourceSharing;
} D3D11_FEATURE_DATA_D3D11_OPTIONS;

// Numbers are shared with the shader-resource and unordered-access lists where those have the same
// kind: TEXTURE2D is 4 in each. Depth-stencil views have no buffer kind and count from TEXTURE1D =
// 1, so their TEXTURE2D is 3 and must not be carried over.
typedef enum D3D11_RTV_DIMENSION : uint32_t {
    D3D11_RTV_DIMENSION_UNKNOWN = 0,
    D3D11_RTV_DIMENSION_BUFFER = 1,
    D3D11_RTV_DIMENSION_TEXTURE1D = 2,
    D3D11_RTV_DIMENSION_TEXTURE1DARRAY = 3,
    D3D11_RTV_DIMENSION_TEXTURE2D = 4,
    D3D11_RTV_DIMENSION_TEXTURE2DARRAY = 5,
    D3D11_RTV_DIMENSION_TEXTURE2DMS = 6,
    D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY = 7,
    D3D11_RTV_DIMENSION_TEXTURE3D = 8,
} D3D11_RTV_DIMENSION;

// The small structures from here to D3D11_VIEW_ELEMENTS name the shapes that view descriptions
// need, and several union members below share one; a change to a shape reaches every view kind
// that uses it.
typedef struct D3D11_VIEW_MIP {
    UINT MipSlice;
} D3D11_VIEW_MIP;
// A run of array slices at one mip: FirstArraySlice 2 with ArraySize 3 covers slices 2, 3 and 4.
// ArraySize is a count from the first slice, not an end index.
typedef struct D3D11_VIEW_MIP_SLICES {
    UINT MipSlice;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D11_VIEW_MIP_SLICES;
typedef struct D3D11_VIEW_MS_SLICES {
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D11_VIEW_MS_SLICES;
typedef struct D3D11_VIEW_MIP_W {
    UINT MipSlice;
    UINT FirstWSlice;
    UINT WSize;
} D3D11_VIEW_MIP_W;
// Counted in elements of the view's format or stride, not bytes: FirstElement 4 in a buffer of
// 16-byte elements starts at byte 64.
typedef struct D3D11_VIEW_ELEMENTS {
    UINT FirstElement;
    UINT NumElements;
} D3D11_VIEW_ELEMENTS;

// ViewDimension says which union member is valid; reading another one yields unrelated numbers.
// TEXTURE2DMS has no member because there is no mip or slice to choose.
typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_RTV_DIMENSION ViewDimension;
    union {
        D3D11_VIEW_ELEMENTS Buffer;
        D3D11_VIEW_MIP Texture1D;
        D3D11_VIEW_MIP_SLICES Texture1DArray;
        D3D11_VIEW_MIP Texture2D;
        D3D11_VIEW_MIP_SLICES Texture2DArray;
        D3D11_VIEW_MS_SLICES Texture2DMSArray;
        D3D11_VIEW_MIP_W Texture3D;
    };
} D3D11_RENDER_TARGET_VIEW_DESC;

typedef enum D3D11_DSV_DIMENSION : uint32_t {
    D3D11_DSV_DIMENSION_UNKNOWN = 0,
    D3D11_DSV_DIMENSION_TEXTURE1D = 1,
    D3D11_DSV_DIMENSION_TEXTURE1DARRAY = 2,
    D3D11_DSV_DIMENSION_TEXTURE2D = 3,
    D3D11_DSV_DIMENSION_TEXTURE2DARRAY = 4,
    D3D11_DSV_DIMENSION_TEXTURE2DMS = 5,
    D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY = 6,
} D3D11_DSV_DIMENSION;

#define D3D11_DSV_READ_ONLY_DEPTH 0x1u
#define D3D11_DSV_READ_ONLY_STENCIL 0x2u

// Unlike the other view descriptions it has Flags between the dimension and the union, which moves
// the union one UINT further on; code shared between view kinds cannot assume one layout.
typedef struct D3D11_DEPTH_STENCIL_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_DSV_DIMENSION ViewDimension;
    UINT Flags;
    union {
        D3D11_VIEW_MIP Texture1D;
        D3D11_VIEW_MIP_SLICES Texture1DArray;
        D3D11_VIEW_MIP Texture2D;
        D3D11_VIEW_MIP_SLICES Texture2DArray;
        D3D11_VIEW_MS_SLICES Texture2DMSArray;
    };
} D3D11_DEPTH_STENCIL_VIEW_DESC;

// A plain integer with macros in place of an enum. 6 and 7 are left out because they are the
// multisampled kinds in the other lists, and so TEXTURE3D keeps 8.
typedef uint32_t D3D11_UAV_DIMENSION;
#define D3D11_UAV_DIMENSION_BUFFER 1u
#define D3D11_UAV_DIMENSION_TEXTURE1D 2u
#define D3D11_UAV_DIMENSION_TEXTURE1DARRAY 3u
#define D3D11_UAV_DIMENSION_TEXTURE2D 4u
#define D3D11_UAV_DIMENSION_TEXTURE2DARRAY 5u
#define D3D11_UAV_DIMENSION_TEXTURE3D 8u

#define D3D11_BUFFER_UAV_FLAG_RAW 0x1u
// These two go in place of a count in OMSetRenderTargetsAndUnorderedAccessViews: the first as the
// render-target count, the second as the UAV count. They leave that half of the bindings as it is,
// where a count of 0 would unbind it.
#define D3D11_KEEP_RENDER_TARGETS_AND_DEPTH_STENCIL 0xffffffffu
#define D3D11_KEEP_UNORDERED_ACCESS_VIEWS 0xffffffffu
// APPEND and COUNTER both attach a hidden counter to a structured buffer view. It is set by the
// initial_counts arguments, where 0xffffffff keeps the present value, and read back with
// CopyStructureCount.
#define D3D11_BUFFER_UAV_FLAG_APPEND 0x2u
#define D3D11_BUFFER_UAV_FLAG_COUNTER 0x4u

typedef struct D3D11_BUFFER_UAV {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
} D3D11_BUFFER_UAV;

// In Direct3D a null description means a default view, built from the resource itself: mip 0 and
// every slice for this kind of view, all mips for a shader resource view.
typedef struct D3D11_UNORDERED_ACCESS_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_UAV_DIMENSION ViewDimension;
    union {
        D3D11_BUFFER_UAV Buffer;
        D3D11_VIEW_MIP Texture1D;
        D3D11_VIEW_MIP_SLICES Texture1DArray;
        D3D11_VIEW_MIP Texture2D;
        D3D11_VIEW_MIP_SLICES Texture2DArray;
        D3D11_VIEW_MIP_W Texture3D;
    };
} D3D11_UNORDERED_ACCESS_VIEW_DESC;

typedef uint32_t D3D11_SRV_DIMENSION;
#define D3D11_SRV_DIMENSION_BUFFER 1u
#define D3D11_SRV_DIMENSION_TEXTURE1D 2u
#define D3D11_SRV_DIMENSION_TEXTURE1DARRAY 3u
#define D3D11_SRV_DIMENSION_TEXTURE2D 4u
#define D3D11_SRV_DIMENSION_TEXTURE2DARRAY 5u
#define D3D11_SRV_DIMENSION_TEXTURE2DMS 6u
#define D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY 7u
#define D3D11_SRV_DIMENSION_TEXTURE3D 8u
#define D3D11_SRV_DIMENSION_TEXTURECUBE 9u
#define D3D11_SRV_DIMENSION_TEXTURECUBEARRAY 10u
// A second buffer kind, which adds flags to the first one: raw views need it, since
// D3D11_VIEW_ELEMENTS has no place for D3D11_BUFFEREX_SRV_FLAG_RAW.
#define D3D11_SRV_DIMENSION_BUFFEREX 11u

// A range of mips, where the target views pick one. MostDetailedMip 2 with MipLevels 3 gives
// levels 2 to 4, and 0xffffffff means all from the first down to the smallest.
typedef struct D3D11_VIEW_MIPS {
    UINT MostDetailedMip;
    UINT MipLevels;
} D3D11_VIEW_MIPS;
// Also serves cube arrays, where ArraySize counts cubes and not faces: a first face of 6 and 2
// cubes cover slices 6 to 17.
typedef struct D3D11_VIEW_MIPS_SLICES {
    UINT MostDetailedMip;
    UINT MipLevels;
    UINT FirstArraySlice;
    UINT ArraySize;
} D3D11_VIEW_MIPS_SLICES;
#define D3D11_BUFFEREX_SRV_FLAG_RAW 0x1u
typedef struct D3D11_BUFFEREX_SRV {
    UINT FirstElement;
    UINT NumElements;
    UINT Flags;
} D3D11_BUFFEREX_SRV;

// Buffer and BufferEx begin with the same two fields, but Flags exists just in the latter, so
// check ViewDimension for BUFFEREX before reading it.
typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format;
    D3D11_SRV_DIMENSION ViewDimension;
    union {
        D3D11_VIEW_ELEMENTS Buffer;
        D3D11_VIEW_MIPS Texture1D;
        D3D11_VIEW_MIPS_SLICES Texture1DArray;
        D3D11_VIEW_MIPS Texture2D;
        D3D11_VIEW_MIPS_SLICES Texture2DArray;
        D3D11_VIEW_MS_SLICES Texture2DMSArray;
        D3D11_VIEW_MIPS Texture3D;
        D3D11_VIEW_MIPS TextureCube;
        // MostDetailedMip, MipLevels, First2DArrayFace, NumCubes.
        D3D11_VIEW_MIPS_SLICES TextureCubeArray;
        D3D11_BUFFEREX_SRV BufferEx;
    };
} D3D11_SHADER_RESOURCE_VIEW_DESC;

// Pipeline object descriptions.
typedef uint32_t D3D11_INPUT_CLASSIFICATION;
#define D3D11_INPUT_PER_VERTEX_DATA 0u
#define D3D11_INPUT_PER_INSTANCE_DATA 1u
// As AlignedByteOffset it means right after the previous element of the same slot, with alignment
// if needed. With a 12-byte position first, a following float element lands at 12.
#define D3D11_APPEND_ALIGNED_ELEMENT 0xffffffffu
#define D3D11_IA_VERTEX_INPUT_STRUCTURE_ELEMENT_COUNT 32u
// SemanticName and SemanticIndex are matched against the vertex shader's input signature, which is
// why CreateInputLayout also takes the shader bytecode. The match on names ignores case.
typedef struct D3D11_INPUT_ELEMENT_DESC {
    const char *SemanticName;
    UINT SemanticIndex;
    DXGI_FORMAT Format;
    UINT InputSlot;
    UINT AlignedByteOffset;
    D3D11_INPUT_CLASSIFICATION InputSlotClass;
    UINT InstanceDataStepRate;
} D3D11_INPUT_ELEMENT_DESC;

#define D3D11_SO_STREAM_COUNT 4u
#define D3D11_SO_BUFFER_SLOT_COUNT 4u
#define D3D11_SO_OUTPUT_COMPONENT_COUNT 128u
#define D3D11_SO_NO_RASTERIZED_STREAM 0xffffffffu
// Components are numbered 0 to 3 within one semantic: StartComponent 1 with ComponentCount 2
// writes y and z. A null SemanticName leaves a gap of ComponentCount components in the output.
typedef struct D3D11_SO_DECLARATION_ENTRY {
    UINT Stream;
    const char *SemanticName;
    UINT SemanticIndex;
    uint8_t StartComponent;
    uint8_t ComponentCount;
    uint8_t OutputSlot;
} D3D11_SO_DECLARATION_ENTRY;

// Plain integers like these accept any 32-bit value from a caller, so code that turns them into
// Vulkan enums has to handle numbers outside the ranges given here. 12 and 13 lie inside the blend
// range and need the same care.
typedef uint32_t D3D11_BLEND;            // 1 ZERO ... 19 INV_SRC1_ALPHA; 12 and 13 unused
typedef uint32_t D3D11_BLEND_OP;         // 1 ADD, 2 SUBTRACT, 3 REV_SUBTRACT, 4 MIN, 5 MAX
typedef uint32_t D3D11_LOGIC_OP;         // 0 CLEAR ... 15 OR_INVERTED
// A zeroed description is therefore not a default: 0 names no comparison, blend factor, stencil
// operation or address mode.
typedef uint32_t D3D11_COMPARISON_FUNC;  // 1 NEVER ... 8 ALWAYS
typedef uint32_t D3D11_STENCIL_OP;       // 1 KEEP ... 8 DECR
typedef uint32_t D3D11_DEPTH_WRITE_MASK; // 0 ZERO, 1 ALL
typedef uint32_t D3D11_FILL_MODE;        // 2 WIREFRAME, 3 SOLID
typedef uint32_t D3D11_CULL_MODE;        // 1 NONE, 2 FRONT, 3 BACK
typedef uint32_t D3D11_FILTER;
typedef uint32_t D3D11_TEXTURE_ADDRESS_MODE; // 1 WRAP ... 5 MIRROR_ONCE
#define D3D11_BLEND_ZERO 1u
#define D3D11_BLEND_ONE 2u
#define D3D11_BLEND_SRC_ALPHA 5u
#define D3D11_BLEND_INV_SRC_ALPHA 6u
#define D3D11_BLEND_DEST_ALPHA 7u
#define D3D11_BLEND_INV_DEST_ALPHA 8u
#define D3D11_STANDARD_MULTISAMPLE_PATTERN 0xffffffffu
#define D3D11_BLEND_OP_ADD 1u
#define D3D11_LOGIC_OP_COPY 2u
#define D3D11_COMPARISON_NEVER 1u
#define D3D11_COMPARISON_LESS 2u
#define D3D11_COMPARISON_ALWAYS 8u
#define D3D11_STENCIL_OP_KEEP 1u
#define D3D11_DEPTH_WRITE_MASK_ALL 1u
#define D3D11_FILL_SOLID 3u
#define D3D11_CULL_NONE 1u
#define D3D11_CULL_BACK 3u
// The filter is a bit field: bit 0 makes mip filtering linear, bit 2 magnification and bit 4
// minification, which together give 0x15. Bit 6 adds anisotropy (0x55) and bit 7 comparison, so
// 0x80 | 0x15 = 0x95.
#define D3D11_FILTER_MIN_MAG_MIP_POINT 0x0u
#define D3D11_FILTER_MIN_MAG_MIP_LINEAR 0x15u
#define D3D11_FILTER_ANISOTROPIC 0x55u
#define D3D11_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR 0x95u
#define D3D11_TEXTURE_ADDRESS_WRAP 1u
#define D3D11_TEXTURE_ADDRESS_CLAMP 3u
#define D3D11_TEXTURE_ADDRESS_BORDER 4u
// One bit per channel, red 1, green 2, blue 4 and alpha 8; a mask of 0 writes no colour to the
// target, which a zeroed description would give.
#define D3D11_COLOR_WRITE_ENABLE_ALL 0xfu
#define D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT 8u
#define D3D11_MAX_MAXANISOTROPY 16u

typedef struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable;
    D3D11_BLEND SrcBlend;
    D3D11_BLEND DestBlend;
    D3D11_BLEND_OP BlendOp;
    D3D11_BLEND SrcBlendAlpha;
    D3D11_BLEND DestBlendAlpha;
    D3D11_BLEND_OP BlendOpAlpha;
    // A single byte after 32-bit fields, so three bytes of padding follow in each array entry.
    // Code that hashes or compares descriptions has to go field by field or clear that padding
    // first.
    uint8_t RenderTargetWriteMask;
} D3D11_RENDER_TARGET_BLEND_DESC;
typedef struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable;
    // When false, Direct3D uses RenderTarget[0] for every target and ignores the other seven
    // entries, whatever they hold.
    BOOL IndependentBlendEnable;
    // The 8 matches D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; the two have to agree, since
    // render-target slots index this array.
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
} D3D11_BLEND_DESC;
// Not the older structure with a tail added: LogicOpEnable comes second and LogicOp before the
// mask, which shifts the other fields. Convert between the two field by field, never by a cast or
// memcpy.
typedef struct D3D11_RENDER_TARGET_BLEND_DESC1 {
    BOOL BlendEnable;
    BOOL LogicOpEnable;
    D3D11_BLEND SrcBlend;
    D3D11_BLEND DestBlend;
    D3D11_BLEND_OP BlendOp;
    D3D11_BLEND SrcBlendAlpha;
    D3D11_BLEND DestBlendAlpha;
    D3D11_BLEND_OP BlendOpAlpha;
    D3D11_LOGIC_OP LogicOp;
    uint8_t RenderTargetWriteMask;
} D3D11_RENDER_TARGET_BLEND_DESC1;
typedef struct D3D11_BLEND_DESC1 {
    BOOL AlphaToCoverageEnable;
    BOOL IndependentBlendEnable;
    D3D11_RENDER_TARGET_BLEND_DESC1 RenderTarget[8];
} D3D11_BLEND_DESC1;

// The three operations cover the outcomes of one sample in order: stencil test failed, stencil
// passed but depth failed, both passed. StencilFunc compares the masked reference on the left with
// the masked stored value.
typedef struct D3D11_DEPTH_STENCILOP_DESC {
    D3D11_STENCIL_OP StencilFailOp;
    D3D11_STENCIL_OP StencilDepthFailOp;
    D3D11_STENCIL_OP StencilPassOp;
    D3D11_COMPARISON_FUNC StencilFunc;
} D3D11_DEPTH_STENCILOP_DESC;
typedef struct D3D11_DEPTH_STENCIL_DESC {
    BOOL DepthEnable;
    D3D11_DEPTH_WRITE_MASK DepthWriteMask;
    D3D11_COMPARISON_FUNC DepthFunc;
    BOOL StencilEnable;
    // The masks are shared by both faces, and so is the reference value, which comes separately
    // through OMSetDepthStencilState. The two bytes leave two more of padding before FrontFace.
    uint8_t StencilReadMask;
    uint8_t StencilWriteMask;
    D3D11_DEPTH_STENCILOP_DESC FrontFace;
    D3D11_DEPTH_STENCILOP_DESC BackFace;
} D3D11_DEPTH_STENCIL_DESC;

typedef struct D3D11_RASTERIZER_DESC {
    D3D11_FILL_MODE FillMode;
    D3D11_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    // Integer steps of the depth buffer's smallest unit, not a depth: with a 24-bit normalized
    // buffer one step is about 1 / 2^24.
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
} D3D11_RASTERIZER_DESC;
// Same fields in the same order as D3D11_RASTERIZER_DESC with ForcedSampleCount added at the end,
// so the older structure converts by copying its fields and setting the count to 0, which means no
// forcing.
typedef struct D3D11_RASTERIZER_DESC1 {
    D3D11_FILL_MODE FillMode;
    D3D11_CULL_MODE CullMode;
    BOOL FrontCounterClockwise;
    INT DepthBias;
    FLOAT DepthBiasClamp;
    FLOAT SlopeScaledDepthBias;
    BOOL DepthClipEnable;
    BOOL ScissorEnable;
    BOOL MultisampleEnable;
    BOOL AntialiasedLineEnable;
    UINT ForcedSampleCount;
} D3D11_RASTERIZER_DESC1;

typedef struct D3D11_SAMPLER_DESC {
    D3D11_FILTER Filter;
    D3D11_TEXTURE_ADDRESS_MODE AddressU;
    D3D11_TEXTURE_ADDRESS_MODE AddressV;
    D3D11_TEXTURE_ADDRESS_MODE AddressW;
    FLOAT MipLODBias;
    UINT MaxAnisotropy;
    D3D11_COMPARISON_FUNC ComparisonFunc;
    FLOAT BorderColor[4];
    FLOAT MinLOD;
    FLOAT MaxLOD;
} D3D11_SAMPLER_DESC;
// Named just so that the method signatures compile: the types in this group without a definition
// below are passed by pointer alone, and code that has only this header cannot look inside them.
struct D3D11_COUNTER_DESC;
struct D3D11_COUNTER_INFO;
typedef uint32_t D3D11_COUNTER_TYPE;
struct ID3D11ClassLinkage;
struct ID3D11ClassInstance;
struct ID3D11Counter;
struct ID3D11CommandList;
struct ID3DDeviceContextState;
struct IDXGIAdapter;

// The interfaces refer to each other in a ring: the device creates resources and a resource
// returns its device. Declaring the names first lets the method lists mention them before the
// structures are defined.
struct ID3D11Device;
struct ID3D11Device1;
struct ID3D11DeviceContext;
struct ID3D11DeviceContext1;
struct ID3D11Resource;
struct ID3D11Buffer;
struct ID3D11Texture1D;
struct ID3D11Texture2D;
struct ID3D11Texture3D;
struct ID3D11View;
struct ID3D11ShaderResourceView;
struct ID3D11RenderTargetView;
struct ID3D11DepthStencilView;
struct ID3D11UnorderedAccessView;
struct ID3D11InputLayout;
struct ID3D11VertexShader;
struct ID3D11HullShader;
struct ID3D11DomainShader;
struct ID3D11GeometryShader;
struct ID3D11PixelShader;
struct ID3D11ComputeShader;
struct ID3D11BlendState;
struct ID3D11BlendState1;
struct ID3D11DepthStencilState;
struct ID3D11RasterizerState;
struct ID3D11RasterizerState1;
struct ID3D11SamplerState;
struct ID3D11Asynchronous;
struct ID3D11Query;
struct ID3D11Predicate;

// Each list takes a macro X and applies it as X(return type, name, parameters). One list thus
// yields the interface methods, through ZUVO_COM_PURE, and the slot numbers, through
// ZUVO_COM_SLOT, and the two cannot drift apart. Order is the binary interface: inserting an entry
// moves each one after it. The parameters are in parentheses so that their commas do not split the
// macro argument.
#define ZUVO_ID3D11DeviceChild_METHODS(X)                                                          \
    X(void, GetDevice, (ID3D11Device * *device))                                                   \
    X(HRESULT, GetPrivateData, (REFIID guid, UINT * size, void *data))                             \
    X(HRESULT, SetPrivateData, (REFIID guid, UINT size, const void *data))                         \
    X(HRESULT, SetPrivateDataInterface, (REFIID guid, const IUnknown *data))

// Follows the three IUnknown slots and the four of ID3D11DeviceChild, so GetType is slot 7 and
// GetEvictionPriority slot 9.
#define ZUVO_ID3D11Resource_METHODS(X)                                                             \
    X(void, GetType, (D3D11_RESOURCE_DIMENSION * dimension))                                       \
    X(void, SetEvictionPriority, (UINT priority))                                                  \
    X(UINT, GetEvictionPriority, ())

// The four GetDesc methods differ in their parameter type, so each is declared by its own
// interface and not by ID3D11Resource; in the buffer it is slot 10, after the three resource
// methods.
#define ZUVO_ID3D11Buffer_METHODS(X) X(void, GetDesc, (D3D11_BUFFER_DESC * desc))
#define ZUVO_ID3D11Texture1D_METHODS(X) X(void, GetDesc, (D3D11_TEXTURE1D_DESC * desc))
#define ZUVO_ID3D11Texture2D_METHODS(X) X(void, GetDesc, (D3D11_TEXTURE2D_DESC * desc))
#define ZUVO_ID3D11Texture3D_METHODS(X) X(void, GetDesc, (D3D11_TEXTURE3D_DESC * desc))

// By the COM rule the resource returned carries a new reference, which the caller has to release.
// The context's getters that return interfaces follow the same rule.
#define ZUVO_ID3D11View_METHODS(X) X(void, GetResource, (ID3D11Resource * *resource))
#define ZUVO_ID3D11ShaderResourceView_METHODS(X)                                                   \
    X(void, GetDesc, (D3D11_SHADER_RESOURCE_VIEW_DESC * desc))
#define ZUVO_ID3D11RenderTargetView_METHODS(X)                                                     \
    X(void, GetDesc, (D3D11_RENDER_TARGET_VIEW_DESC * desc))
#define ZUVO_ID3D11DepthStencilView_METHODS(X)                                                     \
    X(void, GetDesc, (D3D11_DEPTH_STENCIL_VIEW_DESC * desc))
#define ZUVO_ID3D11UnorderedAccessView_METHODS(X)                                                  \
    X(void, GetDesc, (D3D11_UNORDERED_ACCESS_VIEW_DESC * desc))

#define ZUVO_ID3D11BlendState_METHODS(X) X(void, GetDesc, (D3D11_BLEND_DESC * desc))
// Named GetDesc1 and added after GetDesc, so the derived interface has both. An overload with the
// old name would hide the inherited one.
#define ZUVO_ID3D11BlendState1_METHODS(X) X(void, GetDesc1, (D3D11_BLEND_DESC1 * desc))
#define ZUVO_ID3D11DepthStencilState_METHODS(X) X(void, GetDesc, (D3D11_DEPTH_STENCIL_DESC * desc))
#define ZUVO_ID3D11RasterizerState_METHODS(X) X(void, GetDesc, (D3D11_RASTERIZER_DESC * desc))
#define ZUVO_ID3D11RasterizerState1_METHODS(X) X(void, GetDesc1, (D3D11_RASTERIZER_DESC1 * desc))
#define ZUVO_ID3D11SamplerState_METHODS(X) X(void, GetDesc, (D3D11_SAMPLER_DESC * desc))

#define ZUVO_ID3D11Asynchronous_METHODS(X) X(UINT, GetDataSize, ())
#define ZUVO_ID3D11Query_METHODS(X) X(void, GetDesc, (D3D11_QUERY_DESC * desc))

// Forty methods, slots 3 to 42. The private-data trio is repeated here because a device derives
// straight from IUnknown and not from ID3D11DeviceChild. Each Create method returns its object
// through the last parameter; in Direct3D, CreateBuffer and the texture calls accept null there,
// to check the arguments without making anything.
#define ZUVO_ID3D11Device_METHODS(X)                                                               \
    X(HRESULT, CreateBuffer,                                                                       \
      (const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,                       \
       ID3D11Buffer **buffer))                                                                     \
    X(HRESULT, CreateTexture1D,                                                                    \
      (const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,                    \
       ID3D11Texture1D **texture))                                                                 \
    X(HRESULT, CreateTexture2D,                                                                    \
      (const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,                    \
       ID3D11Texture2D **texture))                                                                 \
    X(HRESULT, CreateTexture3D,                                                                    \
      (const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,                    \
       ID3D11Texture3D **texture))                                                                 \
    X(HRESULT, CreateShaderResourceView,                                                           \
      (ID3D11Resource * resource, const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,                     \
       ID3D11ShaderResourceView **view))                                                           \
    X(HRESULT, CreateUnorderedAccessView,                                                          \
      (ID3D11Resource * resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,                    \
       ID3D11UnorderedAccessView **view))                                                          \
    X(HRESULT, CreateRenderTargetView,                                                             \
      (ID3D11Resource * resource, const D3D11_RENDER_TARGET_VIEW_DESC *desc,                       \
       ID3D11RenderTargetView **view))                                                             \
    X(HRESULT, CreateDepthStencilView,                                                             \
      (ID3D11Resource * resource, const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,                       \
       ID3D11DepthStencilView **view))                                                             \
    X(HRESULT, CreateInputLayout,                                                                  \
      (const D3D11_INPUT_ELEMENT_DESC *elements, UINT count, const void *bytecode, SIZE_T length,  \
       ID3D11InputLayout **layout))                                                                \
    X(HRESULT, CreateVertexShader,                                                                 \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11VertexShader **shader))                                                               \
    X(HRESULT, CreateGeometryShader,                                                               \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11GeometryShader **shader))                                                             \
    X(HRESULT, CreateGeometryShaderWithStreamOutput,                                               \
      (const void *bytecode, SIZE_T length, const D3D11_SO_DECLARATION_ENTRY *entries,             \
       UINT entry_count, const UINT *strides, UINT stride_count, UINT rasterized_stream,           \
       ID3D11ClassLinkage *linkage, ID3D11GeometryShader **shader))                                \
    X(HRESULT, CreatePixelShader,                                                                  \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11PixelShader **shader))                                                                \
    X(HRESULT, CreateHullShader,                                                                   \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11HullShader **shader))                                                                 \
    X(HRESULT, CreateDomainShader,                                                                 \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11DomainShader **shader))                                                               \
    X(HRESULT, CreateComputeShader,                                                                \
      (const void *bytecode, SIZE_T length, ID3D11ClassLinkage *linkage,                           \
       ID3D11ComputeShader **shader))                                                              \
    X(HRESULT, CreateClassLinkage, (ID3D11ClassLinkage * *linkage))                                \
    X(HRESULT, CreateBlendState, (const D3D11_BLEND_DESC *desc, ID3D11BlendState **state))         \
    X(HRESULT, CreateDepthStencilState,                                                            \
      (const D3D11_DEPTH_STENCIL_DESC *desc, ID3D11DepthStencilState **state))                     \
    X(HRESULT, CreateRasterizerState,                                                              \
      (const D3D11_RASTERIZER_DESC *desc, ID3D11RasterizerState **state))                          \
    X(HRESULT, CreateSamplerState, (const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **state))   \
    X(HRESULT, CreateQuery, (const D3D11_QUERY_DESC *desc, ID3D11Query **query))                   \
    X(HRESULT, CreatePredicate, (const D3D11_QUERY_DESC *desc, ID3D11Predicate **predicate))       \
    X(HRESULT, CreateCounter, (const D3D11_COUNTER_DESC *desc, ID3D11Counter **counter))           \
    X(HRESULT, CreateDeferredContext, (UINT flags, ID3D11DeviceContext * *context))                \
    X(HRESULT, OpenSharedResource, (HANDLE resource, REFIID iid, void **object))                   \
    X(HRESULT, CheckFormatSupport, (DXGI_FORMAT format, UINT * support))                           \
    X(HRESULT, CheckMultisampleQualityLevels,                                                      \
      (DXGI_FORMAT format, UINT sample_count, UINT * quality_levels))                              \
    X(void, CheckCounterInfo, (D3D11_COUNTER_INFO * info))                                         \
    X(HRESULT, CheckCounter,                                                                       \
      (const D3D11_COUNTER_DESC *desc, D3D11_COUNTER_TYPE *type, UINT *active, char *name,         \
       UINT *name_length, char *units, UINT *units_length, char *description,                      \
       UINT *description_length))                                                                  \
    X(HRESULT, CheckFeatureSupport, (D3D11_FEATURE feature, void *data, UINT size))                \
    X(HRESULT, GetPrivateData, (REFIID guid, UINT * size, void *data))                             \
    X(HRESULT, SetPrivateData, (REFIID guid, UINT size, const void *data))                         \
    X(HRESULT, SetPrivateDataInterface, (REFIID guid, const IUnknown *data))                       \
    X(D3D_FEATURE_LEVEL, GetFeatureLevel, ())                                                      \
    X(UINT, GetCreationFlags, ())                                                                  \
    X(HRESULT, GetDeviceRemovedReason, ())                                                         \
    X(void, GetImmediateContext, (ID3D11DeviceContext * *context))                                 \
    X(HRESULT, SetExceptionMode, (UINT flags))                                                     \
    X(UINT, GetExceptionMode, ())

// Continues at slot 43 after the last ID3D11Device method. An ID3D11Device1 pointer therefore
// works wherever an ID3D11Device is expected, while the reverse needs QueryInterface.
#define ZUVO_ID3D11Device1_METHODS(X)                                                              \
    X(void, GetImmediateContext1, (ID3D11DeviceContext1 * *context))                               \
    X(HRESULT, CreateDeferredContext1, (UINT flags, ID3D11DeviceContext1 * *context))              \
    X(HRESULT, CreateBlendState1, (const D3D11_BLEND_DESC1 *desc, ID3D11BlendState1 **state))      \
    X(HRESULT, CreateRasterizerState1,                                                             \
      (const D3D11_RASTERIZER_DESC1 *desc, ID3D11RasterizerState1 **state))                        \
    X(HRESULT, CreateDeviceContextState,                                                           \
      (UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count, UINT sdk_version,            \
       REFIID emulated, D3D_FEATURE_LEVEL *chosen, ID3DDeviceContextState **state))                \
    X(HRESULT, OpenSharedResource1, (HANDLE resource, REFIID iid, void **object))                  \
    X(HRESULT, OpenSharedResourceByName, (LPCWSTR name, DWORD access, REFIID iid, void **object))

// Per-stage method families of the context.
#define ZUVO_D3D11_STAGE_SET(X, S, SHADER)                                                         \
    X(void, S##SetShaderResources,                                                                 \
      (UINT start, UINT count, ID3D11ShaderResourceView *const *views))                            \
    X(void, S##SetShader,                                                                          \
      (SHADER * shader, ID3D11ClassInstance *const *instances, UINT instance_count))               \
    X(void, S##SetSamplers, (UINT start, UINT count, ID3D11SamplerState *const *samplers))         \
    X(void, S##SetConstantBuffers, (UINT start, UINT count, ID3D11Buffer *const *buffers))
// S is pasted in front of each name, so HS gives HSGetShaderResources. The two families serve the
// hull and domain stages, whose four methods lie together in this order; the other stages have
// theirs scattered or interleaved with more methods and are written out.
#define ZUVO_D3D11_STAGE_GET(X, S, SHADER)                                                         \
    X(void, S##GetShaderResources, (UINT start, UINT count, ID3D11ShaderResourceView * *views))    \
    X(void, S##GetShader,                                                                          \
      (SHADER * *shader, ID3D11ClassInstance * *instances, UINT * instance_count))                 \
    X(void, S##GetSamplers, (UINT start, UINT count, ID3D11SamplerState * *samplers))              \
    X(void, S##GetConstantBuffers, (UINT start, UINT count, ID3D11Buffer * *buffers))

// Slots 7 to 114 of the context. Stages are not grouped: the published order puts
// VSSetConstantBuffers first and VSSetShader four places later, so entries must not be tidied up.
// The family macros each stand for four slots, HS setters 59 to 62 and DS setters 63 to 66.
// Setters with a start and a count touch just that range, so a start of 2 and a count of 3 mean
// slots 2, 3 and 4.
#define ZUVO_ID3D11DeviceContext_METHODS(X)                                                        \
    X(void, VSSetConstantBuffers, (UINT start, UINT count, ID3D11Buffer *const *buffers))          \
    X(void, PSSetShaderResources,                                                                  \
      (UINT start, UINT count, ID3D11ShaderResourceView *const *views))                            \
    X(void, PSSetShader,                                                                           \
      (ID3D11PixelShader * shader, ID3D11ClassInstance *const *instances, UINT instance_count))    \
    X(void, PSSetSamplers, (UINT start, UINT count, ID3D11SamplerState *const *samplers))          \
    X(void, VSSetShader,                                                                           \
      (ID3D11VertexShader * shader, ID3D11ClassInstance *const *instances, UINT instance_count))   \
    X(void, DrawIndexed, (UINT index_count, UINT start_index, INT base_vertex))                    \
    X(void, Draw, (UINT vertex_count, UINT start_vertex))                                          \
    X(HRESULT, Map,                                                                                \
      (ID3D11Resource * resource, UINT subresource, D3D11_MAP type, UINT flags,                    \
       D3D11_MAPPED_SUBRESOURCE * mapped))                                                         \
    X(void, Unmap, (ID3D11Resource * resource, UINT subresource))                                  \
    X(void, PSSetConstantBuffers, (UINT start, UINT count, ID3D11Buffer *const *buffers))          \
    X(void, IASetInputLayout, (ID3D11InputLayout * layout))                                        \
    X(void, IASetVertexBuffers,                                                                    \
      (UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *strides,                  \
       const UINT *offsets))                                                                       \
    X(void, IASetIndexBuffer, (ID3D11Buffer * buffer, DXGI_FORMAT format, UINT offset))            \
    X(void, DrawIndexedInstanced,                                                                  \
      (UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,                   \
       UINT start_instance))                                                                       \
    X(void, DrawInstanced,                                                                         \
      (UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance))            \
    X(void, GSSetConstantBuffers, (UINT start, UINT count, ID3D11Buffer *const *buffers))          \
    X(void, GSSetShader,                                                                           \
      (ID3D11GeometryShader * shader, ID3D11ClassInstance *const *instances, UINT instance_count)) \
    X(void, IASetPrimitiveTopology, (D3D11_PRIMITIVE_TOPOLOGY topology))                           \
    X(void, VSSetShaderResources,                                                                  \
      (UINT start, UINT count, ID3D11ShaderResourceView *const *views))                            \
    X(void, VSSetSamplers, (UINT start, UINT count, ID3D11SamplerState *const *samplers))          \
    X(void, Begin, (ID3D11Asynchronous * async))                                                   \
    X(void, End, (ID3D11Asynchronous * async))                                                     \
    X(HRESULT, GetData, (ID3D11Asynchronous * async, void *data, UINT size, UINT flags))           \
    X(void, SetPredication, (ID3D11Predicate * predicate, BOOL value))                             \
    X(void, GSSetShaderResources,                                                                  \
      (UINT start, UINT count, ID3D11ShaderResourceView *const *views))                            \
    X(void, GSSetSamplers, (UINT start, UINT count, ID3D11SamplerState *const *samplers))          \
    X(void, OMSetRenderTargets,                                                                    \
      (UINT count, ID3D11RenderTargetView *const *views, ID3D11DepthStencilView *depth))           \
    X(void, OMSetRenderTargetsAndUnorderedAccessViews,                                             \
      (UINT count, ID3D11RenderTargetView *const *views, ID3D11DepthStencilView *depth,            \
       UINT uav_start, UINT uav_count, ID3D11UnorderedAccessView *const *uavs,                     \
       const UINT *initial_counts))                                                                \
    X(void, OMSetBlendState, (ID3D11BlendState * state, const FLOAT factor[4], UINT sample_mask))  \
    X(void, OMSetDepthStencilState, (ID3D11DepthStencilState * state, UINT stencil_ref))           \
    X(void, SOSetTargets, (UINT count, ID3D11Buffer *const *targets, const UINT *offsets))         \
    X(void, DrawAuto, ())                                                                          \
    X(void, DrawIndexedInstancedIndirect, (ID3D11Buffer * arguments, UINT offset))                 \
    X(void, DrawInstancedIndirect, (ID3D11Buffer * arguments, UINT offset))                        \
    X(void, Dispatch, (UINT x, UINT y, UINT z))                                                    \
    X(void, DispatchIndirect, (ID3D11Buffer * arguments, UINT offset))                             \
    X(void, RSSetState, (ID3D11RasterizerState * state))                                           \
    X(void, RSSetViewports, (UINT count, const D3D11_VIEWPORT *viewports))                         \
    X(void, RSSetScissorRects, (UINT count, const D3D11_RECT *rects))                              \
    X(void, CopySubresourceRegion,                                                                 \
      (ID3D11Resource * dest, UINT dest_subresource, UINT x, UINT y, UINT z,                       \
       ID3D11Resource * source, UINT source_subresource, const D3D11_BOX *box))                    \
    X(void, CopyResource, (ID3D11Resource * dest, ID3D11Resource * source))                        \
    X(void, UpdateSubresource,                                                                     \
      (ID3D11Resource * dest, UINT subresource, const D3D11_BOX *box, const void *data,            \
       UINT row_pitch, UINT depth_pitch))                                                          \
    X(void, CopyStructureCount,                                                                    \
      (ID3D11Buffer * dest, UINT offset, ID3D11UnorderedAccessView * source))                      \
    X(void, ClearRenderTargetView, (ID3D11RenderTargetView * view, const FLOAT color[4]))          \
    X(void, ClearUnorderedAccessViewUint,                                                          \
      (ID3D11UnorderedAccessView * view, const UINT values[4]))                                    \
    X(void, ClearUnorderedAccessViewFloat,                                                         \
      (ID3D11UnorderedAccessView * view, const FLOAT values[4]))                                   \
    X(void, ClearDepthStencilView,                                                                 \
      (ID3D11DepthStencilView * view, UINT flags, FLOAT depth, UINT8 stencil))                     \
    X(void, GenerateMips, (ID3D11ShaderResourceView * view))                                       \
    X(void, SetResourceMinLOD, (ID3D11Resource * resource, FLOAT min_lod))                         \
    X(FLOAT, GetResourceMinLOD, (ID3D11Resource * resource))                                       \
    X(void, ResolveSubresource,                                                                    \
      (ID3D11Resource * dest, UINT dest_subresource, ID3D11Resource * source,                      \
       UINT source_subresource, DXGI_FORMAT format))                                               \
    X(void, ExecuteCommandList, (ID3D11CommandList * list, BOOL restore))                          \
    ZUVO_D3D11_STAGE_SET(X, HS, ID3D11HullShader)                                                  \
    ZUVO_D3D11_STAGE_SET(X, DS, ID3D11DomainShader)                                                \
    X(void, CSSetShaderResources,                                                                  \
      (UINT start, UINT count, ID3D11ShaderResourceView *const *views))                            \
    X(void, CSSetUnorderedAccessViews,                                                             \
      (UINT start, UINT count, ID3D11UnorderedAccessView *const *uavs,                             \
       const UINT *initial_counts))                                                                \
    X(void, CSSetShader,                                                                           \
      (ID3D11ComputeShader * shader, ID3D11ClassInstance *const *instances, UINT instance_count))  \
    X(void, CSSetSamplers, (UINT start, UINT count, ID3D11SamplerState *const *samplers))          \
    X(void, CSSetConstantBuffers, (UINT start, UINT count, ID3D11Buffer *const *buffers))          \
    X(void, VSGetConstantBuffers, (UINT start, UINT count, ID3D11Buffer * *buffers))               \
    X(void, PSGetShaderResources, (UINT start, UINT count, ID3D11ShaderResourceView * *views))     \
    X(void, PSGetShader,                                                                           \
      (ID3D11PixelShader * *shader, ID3D11ClassInstance * *instances, UINT * instance_count))      \
    X(void, PSGetSamplers, (UINT start, UINT count, ID3D11SamplerState * *samplers))               \
    X(void, VSGetShader,                                                                           \
      (ID3D11VertexShader * *shader, ID3D11ClassInstance * *instances, UINT * instance_count))     \
    X(void, PSGetConstantBuffers, (UINT start, UINT count, ID3D11Buffer * *buffers))               \
    X(void, IAGetInputLayout, (ID3D11InputLayout * *layout))                                       \
    X(void, IAGetVertexBuffers,                                                                    \
      (UINT start, UINT count, ID3D11Buffer * *buffers, UINT * strides, UINT * offsets))           \
    X(void, IAGetIndexBuffer, (ID3D11Buffer * *buffer, DXGI_FORMAT * format, UINT * offset))       \
    X(void, GSGetConstantBuffers, (UINT start, UINT count, ID3D11Buffer * *buffers))               \
    X(void, GSGetShader,                                                                           \
      (ID3D11GeometryShader * *shader, ID3D11ClassInstance * *instances, UINT * instance_count))   \
    X(void, IAGetPrimitiveTopology, (D3D11_PRIMITIVE_TOPOLOGY * topology))                         \
    X(void, VSGetShaderResources, (UINT start, UINT count, ID3D11ShaderResourceView * *views))     \
    X(void, VSGetSamplers, (UINT start, UINT count, ID3D11SamplerState * *samplers))               \
    X(void, GetPredication, (ID3D11Predicate * *predicate, BOOL * value))                          \
    X(void, GSGetShaderResources, (UINT start, UINT count, ID3D11ShaderResourceView * *views))     \
    X(void, GSGetSamplers, (UINT start, UINT count, ID3D11SamplerState * *samplers))               \
    X(void, OMGetRenderTargets,                                                                    \
      (UINT count, ID3D11RenderTargetView * *views, ID3D11DepthStencilView * *depth))              \
    X(void, OMGetRenderTargetsAndUnorderedAccessViews,                                             \
      (UINT count, ID3D11RenderTargetView * *views, ID3D11DepthStencilView * *depth,               \
       UINT uav_start, UINT uav_count, ID3D11UnorderedAccessView * *uavs))                         \
    X(void, OMGetBlendState, (ID3D11BlendState * *state, FLOAT factor[4], UINT * sample_mask))     \
    X(void, OMGetDepthStencilState, (ID3D11DepthStencilState * *state, UINT * stencil_ref))        \
    X(void, SOGetTargets, (UINT count, ID3D11Buffer * *targets))                                   \
    X(void, RSGetState, (ID3D11RasterizerState * *state))                                          \
    X(void, RSGetViewports, (UINT * count, D3D11_VIEWPORT * viewports))                            \
    X(void, RSGetScissorRects, (UINT * count, D3D11_RECT * rects))                                 \
    ZUVO_D3D11_STAGE_GET(X, HS, ID3D11HullShader)                                                  \
    ZUVO_D3D11_STAGE_GET(X, DS, ID3D11DomainShader)                                                \
    X(void, CSGetShaderResources, (UINT start, UINT count, ID3D11ShaderResourceView * *views))     \
    X(void, CSGetUnorderedAccessViews,                                                             \
      (UINT start, UINT count, ID3D11UnorderedAccessView * *uavs))                                 \
    X(void, CSGetShader,                                                                           \
      (ID3D11ComputeShader * *shader, ID3D11ClassInstance * *instances, UINT * instance_count))    \
    X(void, CSGetSamplers, (UINT start, UINT count, ID3D11SamplerState * *samplers))               \
    X(void, CSGetConstantBuffers, (UINT start, UINT count, ID3D11Buffer * *buffers))               \
    X(void, ClearState, ())                                                                        \
    X(void, Flush, ())                                                                             \
    X(D3D11_DEVICE_CONTEXT_TYPE, GetType, ())                                                      \
    X(UINT, GetContextFlags, ())                                                                   \
    X(HRESULT, FinishCommandList, (BOOL restore, ID3D11CommandList * *list))

// Both arrays count shader constants of 16 bytes, not bytes: a first constant of 16 starts at byte
// 256. Direct3D asks for multiples of 16 in each, and null arrays mean whole buffers.
#define ZUVO_D3D11_STAGE_SET1(X, S)                                                                \
    X(void, S##SetConstantBuffers1,                                                                \
      (UINT start, UINT count, ID3D11Buffer *const *buffers, const UINT *first_constants,          \
       const UINT *constant_counts))
// Mirror of the setters, with two more output arrays that return the offset and length of each
// binding in the same 16-byte units.
#define ZUVO_D3D11_STAGE_GET1(X, S)                                                                \
    X(void, S##GetConstantBuffers1,                                                                \
      (UINT start, UINT count, ID3D11Buffer * *buffers, UINT * first_constants,                    \
       UINT * constant_counts))

// Nineteen more slots, 115 to 133. The stages run VS, HS, DS, GS, PS, CS here, unlike the list
// above, first six setters and then six getters; moving a line would send a call to another
// stage's method.
#define ZUVO_ID3D11DeviceContext1_METHODS(X)                                                       \
    X(void, CopySubresourceRegion1,                                                                \
      (ID3D11Resource * dest, UINT dest_subresource, UINT x, UINT y, UINT z,                       \
       ID3D11Resource * source, UINT source_subresource, const D3D11_BOX *box, UINT flags))        \
    X(void, UpdateSubresource1,                                                                    \
      (ID3D11Resource * dest, UINT subresource, const D3D11_BOX *box, const void *data,            \
       UINT row_pitch, UINT depth_pitch, UINT flags))                                              \
    X(void, DiscardResource, (ID3D11Resource * resource))                                          \
    X(void, DiscardView, (ID3D11View * view))                                                      \
    ZUVO_D3D11_STAGE_SET1(X, VS)                                                                   \
    ZUVO_D3D11_STAGE_SET1(X, HS)                                                                   \
    ZUVO_D3D11_STAGE_SET1(X, DS)                                                                   \
    ZUVO_D3D11_STAGE_SET1(X, GS)                                                                   \
    ZUVO_D3D11_STAGE_SET1(X, PS)                                                                   \
    ZUVO_D3D11_STAGE_SET1(X, CS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, VS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, HS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, DS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, GS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, PS)                                                                   \
    ZUVO_D3D11_STAGE_GET1(X, CS)                                                                   \
    X(void, SwapDeviceContextState,                                                                \
      (ID3DDeviceContextState * state, ID3DDeviceContextState * *previous))                        \
    X(void, ClearView,                                                                             \
      (ID3D11View * view, const FLOAT color[4], const D3D11_RECT *rects, UINT count))              \
    X(void, DiscardView1, (ID3D11View * view, const D3D11_RECT *rects, UINT count))

// Single inheritance alone, so each interface has one table of functions, with the base's entries
// first and its own after them. That is what makes the slot numbers checked further down hold for
// derived interfaces too.
struct ID3D11Device : IUnknown {
    ZUVO_ID3D11Device_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Device1 : ID3D11Device {
    ZUVO_ID3D11Device1_METHODS(ZUVO_COM_PURE)
};
// Gives each object made by a device a way back to it and a store for private data, ahead of its
// own methods; hence the first slot such an object adds is 7.
struct ID3D11DeviceChild : IUnknown {
    ZUVO_ID3D11DeviceChild_METHODS(ZUVO_COM_PURE)
};
struct ID3D11DeviceContext : ID3D11DeviceChild {
    ZUVO_ID3D11DeviceContext_METHODS(ZUVO_COM_PURE)
};
struct ID3D11DeviceContext1 : ID3D11DeviceContext {
    ZUVO_ID3D11DeviceContext1_METHODS(ZUVO_COM_PURE)
};
// Base of the buffer and the three texture kinds, so Map, the copy calls and the view creators can
// take each of them through one parameter type.
struct ID3D11Resource : ID3D11DeviceChild {
    ZUVO_ID3D11Resource_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Buffer : ID3D11Resource {
    ZUVO_ID3D11Buffer_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Texture1D : ID3D11Resource {
    ZUVO_ID3D11Texture1D_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Texture2D : ID3D11Resource {
    ZUVO_ID3D11Texture2D_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Texture3D : ID3D11Resource {
    ZUVO_ID3D11Texture3D_METHODS(ZUVO_COM_PURE)
};
// Common base of the four view kinds, which lets ClearView and DiscardView accept each of them
// through one parameter.
struct ID3D11View : ID3D11DeviceChild {
    ZUVO_ID3D11View_METHODS(ZUVO_COM_PURE)
};
struct ID3D11ShaderResourceView : ID3D11View {
    ZUVO_ID3D11ShaderResourceView_METHODS(ZUVO_COM_PURE)
};
struct ID3D11RenderTargetView : ID3D11View {
    ZUVO_ID3D11RenderTargetView_METHODS(ZUVO_COM_PURE)
};
struct ID3D11DepthStencilView : ID3D11View {
    ZUVO_ID3D11DepthStencilView_METHODS(ZUVO_COM_PURE)
};
struct ID3D11UnorderedAccessView : ID3D11View {
    ZUVO_ID3D11UnorderedAccessView_METHODS(ZUVO_COM_PURE)
};
// Shaders and input layouts have no methods of their own.
struct ID3D11VertexShader : ID3D11DeviceChild {
};
// Has the same methods as ID3D11DeviceChild, but as a type of its own it keeps a hull shader from
// being passed where another stage's shader is wanted.
struct ID3D11HullShader : ID3D11DeviceChild {
};
struct ID3D11DomainShader : ID3D11DeviceChild {
};
struct ID3D11GeometryShader : ID3D11DeviceChild {
};
struct ID3D11PixelShader : ID3D11DeviceChild {
};
struct ID3D11ComputeShader : ID3D11DeviceChild {
};
// No GetDesc gives the elements back, so code that needs them later has to keep its own copy from
// CreateInputLayout.
struct ID3D11InputLayout : ID3D11DeviceChild {
};
struct ID3D11BlendState : ID3D11DeviceChild {
    ZUVO_ID3D11BlendState_METHODS(ZUVO_COM_PURE)
};
struct ID3D11BlendState1 : ID3D11BlendState {
    ZUVO_ID3D11BlendState1_METHODS(ZUVO_COM_PURE)
};
struct ID3D11DepthStencilState : ID3D11DeviceChild {
    ZUVO_ID3D11DepthStencilState_METHODS(ZUVO_COM_PURE)
};
struct ID3D11RasterizerState : ID3D11DeviceChild {
    ZUVO_ID3D11RasterizerState_METHODS(ZUVO_COM_PURE)
};
// RSSetState takes the base type, so the newer state needs no binding method of its own.
struct ID3D11RasterizerState1 : ID3D11RasterizerState {
    ZUVO_ID3D11RasterizerState1_METHODS(ZUVO_COM_PURE)
};
struct ID3D11SamplerState : ID3D11DeviceChild {
    ZUVO_ID3D11SamplerState_METHODS(ZUVO_COM_PURE)
};
// What Begin, End and GetData take. Its one method sits at slot 7, ahead of the query's GetDesc at
// 8.
struct ID3D11Asynchronous : ID3D11DeviceChild {
    ZUVO_ID3D11Asynchronous_METHODS(ZUVO_COM_PURE)
};
struct ID3D11Query : ID3D11Asynchronous {
    ZUVO_ID3D11Query_METHODS(ZUVO_COM_PURE)
};
// Adds no method; the separate type is what SetPredication asks for, and as a query it can still
// go through Begin, End and GetData.
struct ID3D11Predicate : ID3D11Query {
};

// Base lists come first, in the order of inheritance; another order would give wrong slot numbers
// while the structures stay correct, since those get their order from the compiler.
#define ZUVO_ID3D11DeviceContext1_ALL(X)                                                           \
    ZUVO_IUnknown_METHODS(X) ZUVO_ID3D11DeviceChild_METHODS(X) ZUVO_ID3D11DeviceContext_METHODS(X) \
        ZUVO_ID3D11DeviceContext1_METHODS(X)

// Generates the constants in zuvo_slot::ID3D11Device1 that the assertions below read, including
// count. The bases have to be spelled out, because each method list holds just what its own
// interface adds.
ZUVO_COM_SLOTS(ID3D11Device1,
               ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT) ZUVO_ID3D11Device_METHODS(ZUVO_COM_SLOT)
                   ZUVO_ID3D11Device1_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(ID3D11DeviceContext1, ZUVO_ID3D11DeviceContext1_ALL(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(ID3D11Buffer,
               ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT) ZUVO_ID3D11DeviceChild_METHODS(ZUVO_COM_SLOT)
                   ZUVO_ID3D11Resource_METHODS(ZUVO_COM_SLOT)
                       ZUVO_ID3D11Buffer_METHODS(ZUVO_COM_SLOT))
ZUVO_COM_SLOTS(ID3D11Query,
               ZUVO_IUnknown_METHODS(ZUVO_COM_SLOT) ZUVO_ID3D11DeviceChild_METHODS(ZUVO_COM_SLOT)
                   ZUVO_ID3D11Asynchronous_METHODS(ZUVO_COM_SLOT)
                       ZUVO_ID3D11Query_METHODS(ZUVO_COM_SLOT))

// The published slots of the methods the renderer calls.
namespace zuvo_slot::d3d11_check
{
namespace D = zuvo_slot::ID3D11Device1;
namespace C = zuvo_slot::ID3D11DeviceContext1;
// Numbers here are written out and not computed, so an entry dropped, added or swapped in a list
// stops the build instead of calling the wrong function. The first device method comes right after
// the three of IUnknown.
static_assert(D::CreateBuffer == 3 && D::CreateTexture1D == 4 && D::CreateTexture2D == 5);
static_assert(D::CreateTexture3D == 6 && D::CreateShaderResourceView == 7);
static_assert(D::CreateUnorderedAccessView == 8 && D::CreateRenderTargetView == 9);
static_assert(D::CreateDepthStencilView == 10 && D::CreateInputLayout == 11);
static_assert(D::CreateVertexShader == 12 && D::CreateGeometryShader == 13);
static_assert(D::CreateGeometryShaderWithStreamOutput == 14 && D::CreatePixelShader == 15);
static_assert(D::CreateHullShader == 16 && D::CreateDomainShader == 17);
// Slot 19 is CreateClassLinkage, between these two; it has no assertion, yet an entry lost there
// would show in CreateBlendState.
static_assert(D::CreateComputeShader == 18 && D::CreateBlendState == 20);
static_assert(D::CreateDepthStencilState == 21 && D::CreateRasterizerState == 22);
static_assert(D::CreateSamplerState == 23 && D::CreateQuery == 24 && D::CreatePredicate == 25);
static_assert(D::CheckFormatSupport == 29 && D::CheckMultisampleQualityLevels == 30);
// 34 to 39 are the three private-data methods, GetFeatureLevel, GetCreationFlags and
// GetDeviceRemovedReason.
static_assert(D::CheckFeatureSupport == 33 && D::GetImmediateContext == 40);
// GetExceptionMode closes the base interface at 42, so the first ID3D11Device1 method is 43 and
// these two are its third and fourth.
static_assert(D::CreateBlendState1 == 45 && D::CreateRasterizerState1 == 46);
// 3 of IUnknown, 40 of ID3D11Device and 7 of ID3D11Device1.
static_assert(D::count == 50);
// Three IUnknown and four ID3D11DeviceChild methods take slots 0 to 6.
static_assert(C::VSSetConstantBuffers == 7 && C::PSSetShaderResources == 8);
static_assert(C::PSSetShader == 9 && C::PSSetSamplers == 10 && C::VSSetShader == 11);
static_assert(C::DrawIndexed == 12 && C::Draw == 13 && C::Map == 14 && C::Unmap == 15);
static_assert(C::PSSetConstantBuffers == 16 && C::IASetInputLayout == 17);
static_assert(C::IASetVertexBuffers == 18 && C::IASetIndexBuffer == 19);
static_assert(C::DrawIndexedInstanced == 20 && C::DrawInstanced == 21);
static_assert(C::GSSetConstantBuffers == 22 && C::GSSetShader == 23);
static_assert(C::IASetPrimitiveTopology == 24 && C::VSSetShaderResources == 25);
static_assert(C::VSSetSamplers == 26 && C::Begin == 27 && C::End == 28 && C::GetData == 29);
static_assert(C::SetPredication == 30 && C::GSSetShaderResources == 31);
static_assert(C::GSSetSamplers == 32 && C::OMSetRenderTargets == 33);
static_assert(C::OMSetRenderTargetsAndUnorderedAccessViews == 34 && C::OMSetBlendState == 35);
static_assert(C::OMSetDepthStencilState == 36 && C::SOSetTargets == 37 && C::DrawAuto == 38);
static_assert(C::DrawIndexedInstancedIndirect == 39 && C::DrawInstancedIndirect == 40);
static_assert(C::Dispatch == 41 && C::DispatchIndirect == 42 && C::RSSetState == 43);
static_assert(C::RSSetViewports == 44 && C::RSSetScissorRects == 45);
static_assert(C::CopySubresourceRegion == 46 && C::CopyResource == 47);
static_assert(C::UpdateSubresource == 48 && C::CopyStructureCount == 49);
static_assert(C::ClearRenderTargetView == 50 && C::ClearUnorderedAccessViewUint == 51);
static_assert(C::ClearUnorderedAccessViewFloat == 52 && C::ClearDepthStencilView == 53);
// 55 and 56 are SetResourceMinLOD and GetResourceMinLOD; 58, just before the hull stage, is
// ExecuteCommandList.
static_assert(C::GenerateMips == 54 && C::ResolveSubresource == 57);
// Checks the expansion of ZUVO_D3D11_STAGE_SET: four methods from 59 on, so the domain stage
// starts at 59 + 4 = 63.
static_assert(C::HSSetShaderResources == 59 && C::HSSetShader == 60 && C::HSSetSamplers == 61);
static_assert(C::DSSetShaderResources == 63 && C::DSSetShader == 64 && C::DSSetSamplers == 65);
// The compute stage has its unordered-access setter at 68, between resources and shader, which is
// why it cannot use the family macro.
static_assert(C::CSSetShaderResources == 67 && C::CSSetUnorderedAccessViews == 68);
static_assert(C::CSSetShader == 69 && C::CSSetSamplers == 70);
static_assert(C::VSGetConstantBuffers == 72 && C::PSGetShader == 74 && C::VSGetShader == 76);
static_assert(C::PSGetConstantBuffers == 77 && C::IAGetInputLayout == 78);
static_assert(C::IAGetVertexBuffers == 79 && C::IAGetIndexBuffer == 80);
static_assert(C::GSGetConstantBuffers == 81 && C::IAGetPrimitiveTopology == 83);
static_assert(C::OMGetRenderTargets == 89 && C::OMGetBlendState == 91);
static_assert(C::RSGetState == 94 && C::RSGetViewports == 95);
// The hull and domain getters take 97 to 104 and the compute getters 105 to 109, which brings
// ClearState to 110.
static_assert(C::ClearState == 110 && C::Flush == 111 && C::FinishCommandList == 114);
// FinishCommandList at 114 ends the base, and four methods of ID3D11DeviceContext1 come before
// this first family entry: 115 + 4 = 119.
static_assert(C::VSSetConstantBuffers1 == 119 && C::HSSetConstantBuffers1 == 120);
static_assert(C::DSSetConstantBuffers1 == 121 && C::GSSetConstantBuffers1 == 122);
static_assert(C::PSSetConstantBuffers1 == 123 && C::CSSetConstantBuffers1 == 124);
// 7 inherited slots, 108 of ID3D11DeviceContext and 19 of ID3D11DeviceContext1.
static_assert(C::count == 134);
// 3 of IUnknown + 4 of ID3D11DeviceChild + 3 of ID3D11Resource.
static_assert(zuvo_slot::ID3D11Buffer::GetDesc == 10);
static_assert(zuvo_slot::ID3D11Query::GetDataSize == 7);
} // namespace zuvo_slot::d3d11_check

// Interface identifiers.
inline constexpr GUID IID_ID3D11Device = {
    0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
// Interfaces are asked for by identifier, so these have to match the published values exactly.
// inline constexpr gives the program one copy, however many sources include the header.
inline constexpr GUID IID_ID3D11Device1 = {
    0xa04bfb29, 0x08ef, 0x43d6, {0xa4, 0x9c, 0xa9, 0xbd, 0xbd, 0xcb, 0xe6, 0x86}};
inline constexpr GUID IID_ID3D11DeviceContext = {
    0xc0bfa96c, 0xe089, 0x44fb, {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};
inline constexpr GUID IID_ID3D11DeviceContext1 = {
    0xbb2c6faa, 0xb5fb, 0x4082, {0x8e, 0x6b, 0x38, 0x8b, 0x8c, 0xfa, 0x90, 0xe1}};
// Shared by the resource kinds: asking a buffer or a texture for it yields the base interface,
// after which GetType tells the kind.
inline constexpr GUID IID_ID3D11Resource = {
    0xdc8e63f3, 0xd12b, 0x4952, {0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d}};
inline constexpr GUID IID_ID3D11Buffer = {
    0x48570b85, 0xd1ee, 0x4fcd, {0xa2, 0x50, 0xeb, 0x35, 0x07, 0x22, 0xb0, 0x37}};
inline constexpr GUID IID_ID3D11Texture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

// The entry point of "d3d11.dll".
typedef HRESULT (*PFN_D3D11_CREATE_DEVICE)(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
                                           HMODULE_D3D11 software, UINT flags,
                                           const D3D_FEATURE_LEVEL *levels, UINT level_count,
                                           UINT sdk_version, ID3D11Device **device,
                                           D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context);
// Must keep the same parameters as PFN_D3D11_CREATE_DEVICE above, so that it can be called through
// such a pointer. LEVELS lists LEVEL_COUNT feature levels in order of preference, and the one
// chosen comes back in LEVEL. In Direct3D each of the three outputs may be null when the caller
// does not want it.
HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
                          HMODULE_D3D11 software, UINT flags, const D3D_FEATURE_LEVEL *levels,
                          UINT level_count, UINT sdk_version, ID3D11Device **device,
                          D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context);
