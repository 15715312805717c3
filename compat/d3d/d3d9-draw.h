// Direct3D 9 draws on the Direct3D 11 side's pipeline cache: the device
// state read at draw time (never at each Set call) and turned into a
// DrawCall.  Guest programs are up-converted to SM4 and compiled per
// variant, the vertex program once for each pixel program's inputs it is
// linked to; without a program the fixed-function generator supplies one.
// Constants are written to a ring of host memory for each draw.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "compat/d3d/d3d11-draw.h"
#include "compat/d3d/d3d9-state.h"
#include "compat/d3d/sm3-to-sm4.h"
#include "compat/d3d/sm3-validate.h"
#include "compat/win32/d3d9.h"

namespace zuvo_d3d
{

// A guest program the token check accepted, with the compiled variants
// made of it (a bounded number, then started afresh).
class D3D9Program
{
  public:
    D3D9Program(std::span<const uint32_t> tokens, const Sm3Program &program)
        : tokens_(tokens.begin(), tokens.end()), program_(program)
    {
    }
    const std::vector<uint32_t> &tokens() const { return tokens_; }
    const Sm3Program &program() const { return program_; }
    // The program compiled with LINK (vertex programs; null for pixel
    // ones) and ALPHA_FUNC (pixel programs: the alpha test's comparison,
    // ALWAYS for none), with CLIP_PLANES (a bit per user clip plane, both
    // stages), FOG (pixel programs below 3.0, as sm3_to_sm4 takes it) and
    // FLAT_COLOURS (pixel programs: flat shading), UNIT_W_INPUTS (vertex
    // programs: the inputs whose w reads as 1), SAMPLER_KINDS (pixel
    // programs that declare no sampler) and PROJECTED (ps_1_1-1_3's
    // projected stages), as sm3_to_sm4 takes them.
    // Null, logged once per variant, when it cannot be.
    const CompiledShader *variant(const std::vector<Sm4LinkedInput> *link, uint32_t alpha_func = 8,
                                  uint32_t clip_planes = 0, uint32_t fog = 0,
                                  bool flat_colours = false, uint32_t unit_w_inputs = 0,
                                  uint32_t sampler_kinds = 0, uint32_t projected = 0);
    size_t variants() const { return variants_.size(); }

  private:
    std::vector<uint32_t> tokens_;
    Sm3Program program_;
    std::map<std::string, std::unique_ptr<CompiledShader>> variants_; // null: refused
};

// Variants kept per program before the set is started afresh.
constexpr size_t d3d9_program_variant_cap = 32;

// A texture bound to a sampler, as the draw reads it.
struct D3D9BoundTexture {
    Texture *texture = nullptr;
    D3DRESOURCETYPE type = D3DRTYPE_TEXTURE;
    uint32_t levels = 1;
};

// The objects behind the device state, resolved by the device.
struct D3D9DrawInputs {
    const DeviceState9 *state = nullptr;
    D3D9Program *vs = nullptr, *ps = nullptr; // null: fixed function
    std::span<const D3DVERTEXELEMENT9> declaration;
    Buffer *streams[d3d9_streams] = {};
    Buffer *indices = nullptr;
    uint32_t index_bytes = 0, index_offset = 0;
    D3D9BoundTexture textures[d3d9_samplers];
    DrawTarget targets[4];
    DrawTarget depth;
};

// One draw: PRIMITIVES of TYPE from vertex START (or, indexed, from index
// START with BASE_VERTEX added to each).
struct D3D9DrawRange {
    D3DPRIMITIVETYPE type = 4; // a triangle list
    uint32_t start = 0, primitives = 0;
    bool indexed = false;
    int32_t base_vertex = 0;
};

// The declaration an FVF stands for (empty with REASON set when the FVF is
// refused).
bool d3d9_fvf_declaration(DWORD fvf, std::vector<D3DVERTEXELEMENT9> *out, const char **reason);

// Vertices a draw of PRIMITIVES of TYPE reads; false for an unknown type.
bool d3d9_vertex_count(D3DPRIMITIVETYPE type, uint32_t primitives, uint32_t *vertices);

class D3D9Renderer
{
  public:
    explicit D3D9Renderer(VkCore *core);
    ~D3D9Renderer();
    // Records the draw.  D3D_OK also when nothing is drawn (no primitives);
    // D3DERR_INVALIDCALL, logged, when the state cannot draw.
    HRESULT draw(const D3D9DrawInputs &in, const D3D9DrawRange &range);
    // Copies SIZE bytes of vertices or indices the caller holds (the UP
    // draws) into memory the next draw reads; null when it cannot.
    Buffer *upload(const void *data, uint64_t size, uint32_t *offset);
    PipelineCache &pipelines() { return pipelines_; }
    // Fixed-function programs made so far and kept now.
    uint64_t fixed_function_misses() const { return ff_misses_; }
    size_t fixed_function_cached() const { return ff_cache_.size(); }

  private:
    // Reserves SIZE bytes of the ring; null when it cannot grow.
    uint8_t *reserve(uint64_t size, Buffer **buffer, uint32_t *offset);

    // Whether STATE holds the render, sampler and stage states last found
    // drawable (and at most 8 lights enabled); when not, checks them and
    // keeps them if they are: a refusal's reason in *ERROR.
    bool states_drawable(const DeviceState9 &state, std::string *error);
    // The draw call this renderer fills, reset where a draw may have left
    // something: the one for each draw, never freed between them.
    DrawCall &blank_call();

    VkCore *core_;
    PipelineCache pipelines_;
    std::unique_ptr<Buffer> ring_;
    uint64_t ring_used_ = 0;
    // Counts the ring's fresh storages: windows written before one are
    // gone.
    uint64_t ring_storage_ = 0;
    // The constant blocks last uploaded and where, so that a draw whose
    // block is the same binds the bytes already in the ring.
    struct UploadedBlock {
        std::vector<uint8_t> bytes;
        uint64_t storage = 0;
        uint32_t offset = 0;
        bool valid = false;
    };
    UploadedBlock blocks_[6];
    // The states last found drawable.
    struct CheckedStates {
        DWORD render[d3d9_render_state_count];
        DWORD sampler[d3d9_samplers][d3d9_sampler_state_count];
        DWORD stage[d3d9_stages][d3d9_stage_state_count];
    };
    std::unique_ptr<CheckedStates> checked_;
    std::unique_ptr<DrawCall> call_;
    std::unique_ptr<Buffer> zeros_; // read by inputs no element feeds
    struct FixedEntry {
        std::unique_ptr<D3D9Program> program;
        std::list<std::string>::iterator age;
    };
    std::map<std::string, FixedEntry> ff_cache_;
    std::list<std::string> ff_ages_; // most recent first
    // Programs edited for point lists: vertex programs writing a point
    // size (by program, where the size comes from and its bounds or value)
    // and pixel programs reading sprite coordinates (by program and the
    // inputs replaced).
    using PointKey = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>;
    std::map<PointKey, std::unique_ptr<CompiledShader>> point_programs_;
    // A program of the cache above: BASE edited by EDIT, made once per KEY;
    // null when the edit or the result's checks fail.
    const CompiledShader *point_program(const PointKey &key, const CompiledShader *base,
                                        ShaderStage stage,
                                        bool (*edit)(std::vector<uint32_t> *, const uint32_t *),
                                        const uint32_t *args);
    uint64_t ff_misses_ = 0;
};

// Fixed-function programs kept before the least recently used goes.
constexpr size_t d3d9_fixed_function_cap = 256;

} // namespace zuvo_d3d
