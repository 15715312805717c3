// The layer's own check of a DXBC container and its SM4/SM5 token program,
// run before any byte reaches the shader compiler.  The compiler aborts the
// process on some malformed programs (a temp beyond dcl_temps, relative
// addressing on an input, a second index on a one-dimensional register, an
// empty write mask), so acceptance here is meant to imply that the compiler
// neither aborts nor emits invalid SPIR-V: anything this check does not
// understand completely is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zuvo_d3d
{

// Why a container was refused.  The names are printed in diagnostics.
enum class DxbcReason : uint8_t {
    OK,
    TOO_SMALL,
    BAD_MAGIC,
    BAD_CHECKSUM,
    BAD_VERSION,
    BAD_TOTAL_SIZE,
    BAD_CHUNK_OFFSET,
    BAD_CHUNK,
    BAD_SIGNATURE,
    NO_PROGRAM,
    BAD_PROGRAM_HEADER,
    PROGRAM_TYPE,
    BAD_LENGTH,
    UNSUPPORTED_OPCODE,
    UNSUPPORTED_FEATURE,
    BAD_OPERAND,
    BAD_INDEX_DIMENSION,
    BAD_RELATIVE,
    INDEX_OUT_OF_RANGE,
    EMPTY_MASK,
    UNDECLARED,
    BAD_DECLARATION,
    CONTROL_FLOW,
    BAD_STREAM_OUTPUT,
    INVALID_SPIRV,
    COMPILE_FAILED,
};
const char *dxbc_reason_name(DxbcReason reason);

// Program types of the version token, which are also the creation calls.
enum class ShaderStage : uint8_t {
    pixel = 0,
    vertex = 1,
    geometry = 2,
    hull = 3,
    domain = 4,
    compute = 5
};

// The register of a pixel shader's output-signature element for a system
// value with a register of its own (depth, coverage, stencil reference):
// such an element indexes no register table.
constexpr uint32_t dxbc_no_register = 0xffffffff;

struct DxbcSignatureElement {
    const char *name; // inside the container
    uint32_t semantic_index, system_value, component_type;
    uint32_t register_index; // below 32, or dxbc_no_register
    uint8_t mask, rw_mask;
};

// What a container that passed holds.  Pointers point into the container.
struct DxbcProgram {
    ShaderStage stage = ShaderStage::pixel;
    uint32_t major = 0, minor = 0;
    std::vector<DxbcSignatureElement> inputs, outputs, patch_constants;
    const uint32_t *tokens = nullptr; // the code chunk's program
    uint32_t token_count = 0;
    // Slots the program declares.
    uint32_t temps = 0;
    uint16_t constant_buffers = 0; // bit per slot
    uint64_t uavs = 0;             // bit per slot
    uint64_t uav_counters = 0;     // structured UAVs declared with a counter
    uint16_t samplers = 0;         // bit per slot
    uint64_t resources[2] = {};    // bit per slot
    // The declared kind of each resource and UAV slot: the dimension of
    // the token format (1 buffer, 2 1D, 3 2D, 4 2D multisampled, 5 3D,
    // 6 cube, 7 1D array, 8 2D array, 9 2D multisampled array, 10 cube
    // array), dxbc_kind_raw or dxbc_kind_structured; 0 undeclared.
    uint8_t resource_kinds[128] = {}, uav_kinds[64] = {};
    bool uses_streams = false;
    // Geometry shaders: the input primitive (1 point, 2 line, 3 triangle,
    // 6 line with adjacency, 7 triangle with adjacency).
    uint8_t gs_input_primitive = 0;
    // Hull and domain shaders: the control points of a patch (in, and out
    // of a hull shader), the tessellator's domain (1 isoline, 2 triangle,
    // 3 quad) and, of a hull shader, its partitioning (1 integer, 2 pow2,
    // 3 fractional odd, 4 fractional even) and output primitive (1 point,
    // 2 line, 3 clockwise triangle, 4 counter-clockwise triangle).
    uint8_t input_control_points = 0, output_control_points = 0;
    uint8_t tess_domain = 0, tess_partitioning = 0, tess_output_primitive = 0;
    // The clip and cull distances the output signature gives (components
    // of each built-in array).
    uint8_t clip_distances = 0, cull_distances = 0;
    // Inputs or outputs read or written by a relative index inside a
    // declared range: the shader compiler takes such a program only once
    // the layer has lowered those operands to plain registers.
    bool index_ranges = false;
    // A domain shader reading tessellation factors: the shader compiler
    // takes it only once the layer reads them as plain patch constants.
    bool tess_factors_read = false;
};

constexpr uint8_t dxbc_kind_buffer = 1, dxbc_kind_raw = 11, dxbc_kind_structured = 12;

// The verdict: a reason, and where: the token offset inside the program
// for program faults, the byte offset inside the container otherwise.
struct DxbcVerdict {
    DxbcReason reason = DxbcReason::OK;
    uint32_t offset = 0;
    bool in_program = false; // the offset counts tokens of the program
    bool ok() const { return reason == DxbcReason::OK; }
};

DxbcVerdict dxbc_validate(const void *data, size_t size, ShaderStage stage, DxbcProgram *out);

// The container checksum (MD5 with its own final padding) over bytes 20 to
// the end of DATA.
void dxbc_checksum(const uint8_t *data, size_t size, uint8_t out[16]);

// One row of the opcode table: what the back end compiles.
struct DxbcOpcodeInfo {
    uint16_t opcode;
    const char *name;
    // Operand roles, one letter each (see the table in the source), for
    // instructions; empty for declarations and operand-less instructions.
    const char *operands;
    uint8_t stages; // bit (1 << ShaderStage)
    uint8_t min_major;
    bool declaration;
};
// The opcodes this check accepts (sorted by opcode).
const std::vector<DxbcOpcodeInfo> &dxbc_supported_opcodes();

} // namespace zuvo_d3d
