// The DX shader path: guest SM4/SM5 token streams (with the one private
// opcode and the optional signature appendix) parsed strictly, rewritten
// into a program the host compiler runs, given signatures with inferred
// component types, wrapped into a DXBC container and linked across stages.
// Every byte of a guest stream is untrusted: each refusal carries a reason
// and the token offset where it was found.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// ---- Token parser ----

constexpr uint32_t vmsvga3d_shader_max_opcode = 217;
constexpr uint32_t vmsvga3d_shader_max_signatures = 32;
constexpr uint32_t vmsvga3d_shader_max_blob = 8u << 20;
constexpr uint32_t vmsvga3d_shader_writer_cap = 16u << 20;

// Why a shader was refused.
enum class ShaderRefusal : uint8_t {
    NONE,
    BLOB_SIZE,       // under 8 bytes, over 8 MiB or not whole tokens
    BAD_HEADER,      // version or length token
    TRUNCATED,       // a token read past the end of the stream
    BAD_LENGTH,      // an instruction length of 0 or past the end
    EXTENDED_CHAIN,  // an extended-token chain past the instruction
    BAD_OPCODE,      // 112 or above 217
    BAD_OPERAND,     // component count, selection or type
    BAD_INDEX,       // index representation or too many nested operands
    BAD_DECLARATION, // a declaration of the wrong form
    INDEX_RANGE,     // a register outside what the program declares
    CONTROL_FLOW,    // unbalanced blocks
    TOO_MANY_SIGNATURES,
    BAD_APPENDIX,
    WRITER_CAP,
    SIGNATURE_TYPE, // a generic entry of ambiguous or conflicting type
};
const char *shader_refusal_name(ShaderRefusal r);

struct ShaderError {
    ShaderRefusal reason = ShaderRefusal::NONE;
    uint32_t offset = 0; // tokens from the start of the guest stream
};

struct ShaderTokenReader {
    const uint32_t *base = nullptr; // first token of the stream (for offsets)
    const uint32_t *token = nullptr;
    uint32_t total = 0;
    uint32_t remaining = 0;
};

struct ShaderOperandIndex {
    uint32_t representation;
    uint64_t immediate;
};

struct ShaderOperand {
    uint32_t num_components;
    uint32_t selection_mode;
    uint32_t mask;
    uint32_t operand_type;
    uint32_t index_dimension;
    ShaderOperandIndex index[3];
    // Slot of the nested operand of each relative index, or 0xff.
    uint8_t relative[3];
    const uint32_t *tokens;
    uint32_t token_count;
};

struct ShaderOpcode {
    const uint32_t *tokens;
    uint32_t token_count;
    uint32_t opcode_type;
    uint32_t opcode_subtype;
    uint32_t semantic_name;
    uint32_t operand_count;
    uint32_t operand_index[8];
    ShaderOperand operands[16];
};

// Top-level operand counts per opcode; 255 marks opcodes decoded specially.
extern const uint8_t shader_opcode_operand_count[218];

// The components an operand writes (mask) or reads (swizzle, select).
uint32_t shader_operand_component_mask(const ShaderOperand &o);

// Decodes one instruction and leaves the cursor at its start plus its
// length.  False (with ERR filled when given) on any malformed input.
bool shader_parse_opcode(ShaderTokenReader *r, ShaderOpcode *op, ShaderError *err = nullptr);

// ---- Parsed shader ----

struct SVGA3dDXShaderSignatureEntry {
    uint32_t registerIndex;
    uint32_t semanticName;
    uint32_t mask;
    uint32_t componentType;
    uint32_t minPrecision;
};
static_assert(sizeof(SVGA3dDXShaderSignatureEntry) == 20);

struct VMSVGA3DD3D10ShaderSemantic {
    const char *semantic_name;
    uint32_t semantic_index;
    uint32_t read_write_mask;
    // The container's system-value code for outputs that have no register
    // (depth, coverage, conservative depth); 0 otherwise.
    uint32_t register_less;
};

enum : uint32_t {
    VMSVGA3D_PS = 0,
    VMSVGA3D_VS = 1,
    VMSVGA3D_GS = 2,
    VMSVGA3D_HS = 3,
    VMSVGA3D_DS = 4,
    VMSVGA3D_CS = 5
};

// The register of outputs that have none.
constexpr uint32_t vmsvga3d_shader_no_register = 0xFFFFFFFF;

struct VMSVGA3DD3D10ShaderInfo {
    uint32_t program_type = 0;
    uint32_t major_version = 0, minor_version = 0;
    uint32_t token_count = 0;
    uint32_t bytecode_size = 0;
    std::vector<uint32_t> rewritten_bytecode;
    uint32_t resource_declaration_count = 0;
    uint32_t resource_declaration_offsets[128] = {};
    bool guest_signatures = false;
    bool semantics_complete = true;
    bool match_masks_covered = true;
    bool input_signature_synthesized = false, output_signature_synthesized = false;
    uint32_t pipeline_linked_input_semantic_mask = 0;
    uint32_t pipeline_linked_input_component_mask = 0;
    uint32_t pipeline_linked_output_component_mask = 0;
    uint32_t pipeline_linked_patch_component_mask = 0;
    uint32_t input_signature_count = 0, output_signature_count = 0, patch_signature_count = 0;
    SVGA3dDXShaderSignatureEntry input_signature[32] = {}, output_signature[32] = {},
                                 patch_signature[32] = {};
    VMSVGA3DD3D10ShaderSemantic input_semantic[32] = {}, output_semantic[32] = {},
                                patch_semantic[32] = {};
};

// Parses, rewrites and names a guest shader blob.  Returns the device level
// (1 for vertex, pixel and geometry programs, 3 for hull, domain and
// compute), 0 on refusal with INFO reset and ERR filled.
uint32_t vmsvga3d_d3d10_shader_parse(const void *blob, uint32_t size, VMSVGA3DD3D10ShaderInfo *info,
                                     ShaderError *err = nullptr);
uint32_t vmsvga3d_d3d10_shader_blob_info(const void *blob, uint32_t size,
                                         VMSVGA3DD3D10ShaderInfo *info, ShaderError *err);
bool shader_parse_and_rewrite(const uint32_t *tokens, uint32_t size, VMSVGA3DD3D10ShaderInfo *info,
                              ShaderError *err);
void vmsvga3d_d3d10_shader_release(VMSVGA3DD3D10ShaderInfo *info);

// The growable output, capped at 16 MiB.
struct ShaderByteWriter {
    std::vector<uint8_t> data;
    uint32_t offset = 0;
    uint32_t written = 0;
    bool failed = false;
};
bool shader_writer_add_tokens(ShaderByteWriter *w, const uint32_t *tokens, uint32_t count);

struct VMSVGA3DD3D10ShaderResourceBinding {
    uint32_t resource_dimension;
    uint32_t return_type;
    uint32_t format;
};
typedef struct SVGACOTableDXSRViewEntry SVGACOTableDXSRViewEntry;
// The binding a shader-resource view gives a pixel shader's resource
// declaration: the view's format with its return type, and a dimension
// from the view's resource type with the resource's ARRAY_SIZE and
// SAMPLE_COUNT. 1, or 0 without an entry or output.
uint32_t vmsvga3d_d3d10_shader_resource_binding(const SVGACOTableDXSRViewEntry *entry,
                                                uint32_t array_size, uint32_t sample_count,
                                                VMSVGA3DD3D10ShaderResourceBinding *out);
// Patches a copy of a pixel shader's resource declarations for one variant.
uint32_t vmsvga3d_d3d10_shader_update_resources(const VMSVGA3DD3D10ShaderInfo *info,
                                                std::vector<uint32_t> *program,
                                                const VMSVGA3DD3D10ShaderResourceBinding *bindings,
                                                uint32_t count);

// ---- Signatures and component types ----

uint32_t vmsvga3d_d3d10_shader_guest_signatures(const void *blob, uint32_t size,
                                                VMSVGA3DD3D10ShaderInfo *info, ShaderError *err);
uint32_t vmsvga3d_d3d10_shader_finalize_signatures(VMSVGA3DD3D10ShaderInfo *info);

uint8_t shader_infer_type_combine(uint8_t c, uint8_t t);

struct ShaderTypeInference {
    uint8_t temp[4096][4];
    uint8_t input[32], output[32], patch[32];
    bool input_fixed[32], output_fixed[32], patch_fixed[32];
};
void shader_infer_state_init(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st);
bool shader_infer_run_pass(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st);
// Seeds and runs passes until one changes nothing (at most 32).
void shader_infer_run(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st);
uint32_t vmsvga3d_d3d10_shader_resolve_component_types(VMSVGA3DD3D10ShaderInfo *info);

// One row of the inference rule table.
struct ShaderInferRule {
    uint8_t opcode;
    // Per operand 0-5: 0 nothing, 1 unsigned, 2 signed, 3 float, 4 integer.
    uint8_t types[6];
    uint8_t kind; // 0 plain, 1 link 0-1, 2 conditional move, 3 resinfo
};
const ShaderInferRule *shader_infer_rule(uint32_t opcode);

// Component type of a vertex attribute format (SVGA3dSurfaceFormat):
// UINT32, SINT32, else FLOAT32.
uint32_t vmsvga3d_d3d10_shader_component_type_from_format(uint32_t format);
// Return type of a shader-resource view's format: 1 UNORM, 2 SNORM, 3 SINT,
// 4 UINT, 5 FLOAT.
uint32_t vmsvga3d_d3d10_shader_resource_return_type(uint32_t format);

// What the input assembler knows of one input-layout element.
struct VMSVGA3DD3D10InputElement {
    uint32_t input_register;
    uint32_t format;
};
// Types the generic vertex inputs from the layout's formats.
uint32_t vmsvga3d_d3d10_shader_update_vs_input_signature(VMSVGA3DD3D10ShaderInfo *info,
                                                         const VMSVGA3DD3D10InputElement *elements,
                                                         uint32_t count);

struct VMSVGA3DD3D10ShaderOutputSemantic {
    uint32_t register_index;
    uint32_t mask;
    const char *semantic_name;
    uint32_t semantic_index;
};
// The output list for stream output, in list order.
uint32_t vmsvga3d_d3d10_shader_output_semantics(const VMSVGA3DD3D10ShaderInfo *info,
                                                VMSVGA3DD3D10ShaderOutputSemantic *out,
                                                uint32_t capacity, uint32_t *count);

// ---- Container ----

// Builds the container; level as above, 0 with DXBC empty on refusal.
uint32_t vmsvga3d_d3d10_shader_create_dxbc(const VMSVGA3DD3D10ShaderInfo *info,
                                           std::vector<uint8_t> *dxbc, ShaderError *err = nullptr);

// ---- Cross-stage linking ----

bool shader_match_input(VMSVGA3DD3D10ShaderInfo *consumer, const VMSVGA3DD3D10ShaderInfo *producer);
// TYPE is the SVGA3D shader type (1 vertex, 2 pixel, 3 geometry, 4 hull,
// 5 domain, 6 compute).
uint32_t vmsvga3d_d3d10_shader_match_signatures(uint32_t type, VMSVGA3DD3D10ShaderInfo *info,
                                                const VMSVGA3DD3D10ShaderInfo *vs,
                                                const VMSVGA3DD3D10ShaderInfo *hs,
                                                const VMSVGA3DD3D10ShaderInfo *ds,
                                                const VMSVGA3DD3D10ShaderInfo *gs,
                                                const VMSVGA3DD3D10ShaderInfo *ps);
void vmsvga3d_d3d10_shader_unlink(VMSVGA3DD3D10ShaderInfo *info);
// Consumer-to-producer typing: each untyped generic producer entry takes
// the inferred type of the consumer entry of the same register and mask, or
// the combined types of those that overlap it; MARK gets its bit.
void shader_infer_propagate_signature_from_consumer(SVGA3dDXShaderSignatureEntry *producer,
                                                    uint32_t producer_count,
                                                    const SVGA3dDXShaderSignatureEntry *consumer,
                                                    const uint8_t *consumer_types,
                                                    uint32_t consumer_count, uint32_t *mark);
void shader_infer_propagate_output_from_consumer(VMSVGA3DD3D10ShaderInfo *producer,
                                                 const VMSVGA3DD3D10ShaderInfo *consumer,
                                                 const ShaderTypeInference *consumer_state);
