// The vgpu10 decoder's rows that define and destroy a context's objects
// (hw/display/svga3d/dx/cmd_define.cc) and that set its pipeline state
// (hw/display/svga3d/dx/cmd_state.cc), with the guest records only
// they read. Each takes context CID and a payload of SIZE bytes, at least
// its record (the decoder checks both).
#pragma once

#include "hw/display/svga3d/dx/misc.h"

#include <cstdint>

#pragma pack(push, 1)
typedef struct SVGA3dCmdDXDestroyObject {
    uint32_t id;
} SVGA3dCmdDXDestroyObject;

typedef struct SVGA3dCmdDXDefineDepthStencilView {
    uint32_t depthStencilViewId;
    uint32_t sid;
    uint32_t format;
    SVGA3dResourceType resourceDimension;
    uint32_t mipSlice;
    uint32_t firstArraySlice;
    uint32_t arraySize;
    uint32_t pad;
} SVGA3dCmdDXDefineDepthStencilView;

typedef struct SVGA3dCmdDXBindStreamOutput {
    uint32_t soid;
    uint32_t mobid;
    uint32_t offsetInBytes;
    uint32_t sizeInBytes;
} SVGA3dCmdDXBindStreamOutput;

typedef struct SVGA3dCmdDXSetSingleConstantBuffer {
    uint32_t slot;
    uint32_t type;
    uint32_t sid;
    uint32_t offsetInBytes;
    uint32_t sizeInBytes;
} SVGA3dCmdDXSetSingleConstantBuffer;

typedef struct SVGA3dVertexBuffer_v2 {
    uint32_t sid;
    uint32_t stride;
    uint32_t offset;
    uint32_t sizeInBytes;
} SVGA3dVertexBuffer_v2;

typedef struct SVGA3dVertexBufferOffsetAndSize {
    uint32_t stride;
    uint32_t offset;
    uint32_t sizeInBytes;
} SVGA3dVertexBufferOffsetAndSize;

typedef struct SVGA3dCmdDXSetIndexBuffer {
    uint32_t sid;
    uint32_t format;
    uint32_t offset;
} SVGA3dCmdDXSetIndexBuffer;

typedef struct SVGA3dCmdDXSetIndexBuffer_v2 {
    uint32_t sid;
    uint32_t format;
    uint32_t offset;
    uint32_t sizeInBytes;
} SVGA3dCmdDXSetIndexBuffer_v2;

typedef struct SVGA3dCmdDXSetIndexBufferOffsetAndSize {
    uint32_t format;
    uint32_t offset;
    uint32_t sizeInBytes;
} SVGA3dCmdDXSetIndexBufferOffsetAndSize;
#pragma pack(pop)

static_assert(sizeof(SVGA3dCmdDXDefineDepthStencilView) == 32);
static_assert(sizeof(SVGA3dCmdDXBindStreamOutput) == 16);
static_assert(sizeof(SVGA3dCmdDXSetSingleConstantBuffer) == 20);
static_assert(sizeof(SVGA3dVertexBuffer_v2) == 16);
static_assert(sizeof(SVGA3dVertexBufferOffsetAndSize) == 12);
static_assert(sizeof(SVGA3dCmdDXSetIndexBuffer_v2) == 16);

typedef bool (*VMSVGA3DDXRowFn)(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                uint32_t size);

// One row of the decoder: command id, smallest payload, the step.
typedef struct VMSVGA3DDXCidRow {
    uint32_t id;
    uint32_t min;
    VMSVGA3DDXRowFn run;
} VMSVGA3DDXCidRow;

// The definition rows and the state rows, COUNT of each.
const VMSVGA3DDXCidRow *vmsvga3d_dx_define_rows(uint32_t *count);
const VMSVGA3DDXCidRow *vmsvga3d_dx_state_rows(uint32_t *count);
