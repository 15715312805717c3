// The Direct3D 9 device state the pipeline is built from: render, sampler
// and texture-stage states with their defaults and legal values,
// transforms, lights, material, clip planes, shader constants, streams and
// vertex declarations.  Set calls only store; the checks here run when a
// draw reads the state, as Direct3D 9 leaves them to draw time.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compat/win32/d3d9.h"

namespace zuvo_d3d
{

// Render states the device knows (D3DRENDERSTATETYPE values).
enum : uint32_t {
    D3D9_RS_ZENABLE = 7,
    D3D9_RS_FILLMODE = 8,
    D3D9_RS_SHADEMODE = 9,
    D3D9_RS_CULLMODE = 22,
    D3D9_RS_FOGSTART = 36,
    D3D9_RS_POINTSIZE = 154,
    D3D9_RS_DEPTHBIAS = 195,
};

// What a state's value is.
enum class D3D9StateKind : uint8_t {
    any,   // a DWORD or a BOOL (non-zero is true)
    range, // an enumeration LO..HI
    set,   // one of the listed values
    real,  // a float stored bitwise
    mask,  // bits within LO
};

struct D3D9StateInfo {
    uint32_t state;
    const char *name;
    D3D9StateKind kind;
    uint32_t lo, hi;
    uint32_t default_value;
    std::span<const uint32_t> values = {}; // set
};

// The render states, sorted by state number.
std::span<const D3D9StateInfo> d3d9_render_states();
// Sampler states 1..13 and texture-stage states 1..32 (known ones only).
std::span<const D3D9StateInfo> d3d9_sampler_states();
std::span<const D3D9StateInfo> d3d9_stage_states();
const D3D9StateInfo *d3d9_render_state_info(uint32_t state);
const D3D9StateInfo *d3d9_sampler_state_info(uint32_t state);
const D3D9StateInfo *d3d9_stage_state_info(uint32_t state);
// Whether VALUE is legal for INFO.  Floats must be finite.
bool d3d9_state_value_ok(const D3D9StateInfo &info, uint32_t value);

constexpr uint32_t d3d9_render_state_count = 256;
constexpr uint32_t d3d9_samplers = 20; // 0..15 and the vertex samplers 257..260
constexpr uint32_t d3d9_sampler_state_count = 14;
constexpr uint32_t d3d9_stages = 8, d3d9_stage_state_count = 33;
constexpr uint32_t d3d9_streams = 32;
constexpr uint32_t d3d9_float_constants = 256, d3d9_int_constants = 16, d3d9_bool_constants = 16;
constexpr uint32_t d3d9_clip_planes = 6;
// Lights: any index below the cap may be set; 8 may be enabled at a draw.
constexpr uint32_t d3d9_light_index_cap = 4096, d3d9_active_lights = 8;
// Transforms: VIEW, PROJECTION, TEXTURE0..7 and WORLDMATRIX(0..255).
constexpr uint32_t d3d9_transforms = 2 + 8 + 256;
constexpr uint32_t d3d9_max_declaration_elements = 32;

// The slot of sampler index INDEX (0..15, 257..260), or -1.
int d3d9_sampler_slot(uint32_t index);
// The slot of transform TYPE, or -1.
int d3d9_transform_slot(uint32_t type);

// Vertex declaration element types 0..16 (17 is the end marker's).
struct D3D9DeclTypeInfo {
    const char *name;
    uint32_t size;      // bytes
    uint32_t vk_format; // VkFormat the attribute is read as
};
const D3D9DeclTypeInfo *d3d9_decl_type(uint32_t type);
// The two types whose w is 1, not the format's 2-bit field.
constexpr uint32_t d3d9_decltype_udec3 = 13, d3d9_decltype_dec3n = 14;

// Why a declaration was refused (null when it was not), and its element
// count without the end marker.
const char *d3d9_check_declaration(const D3DVERTEXELEMENT9 *elements, uint32_t *count);

// Stream frequencies: the divider's flags.
constexpr uint32_t D3D9_STREAMSOURCE_INDEXEDDATA = 1u << 30,
                   D3D9_STREAMSOURCE_INSTANCEDATA = 2u << 30;

// A counted reference to a bound object, so that copies of the state
// (state blocks) keep what they name alive.
template <class T> class D3D9Ref
{
  public:
    D3D9Ref() = default;
    explicit D3D9Ref(T *p) : p_(p)
    {
        if (p_) {
            p_->AddRef();
        }
    }
    D3D9Ref(const D3D9Ref &o) : D3D9Ref(o.p_) {}
    D3D9Ref &operator=(const D3D9Ref &o)
    {
        D3D9Ref copy(o);
        std::swap(p_, copy.p_);
        return *this;
    }
    ~D3D9Ref()
    {
        if (p_) {
            p_->Release();
        }
    }
    T *get() const { return p_; }

  private:
    T *p_ = nullptr;
};

struct D3D9Light {
    D3DLIGHT9 light = {};
    bool set = false, enabled = false;
};

struct D3D9Stream {
    D3D9Ref<IDirect3DVertexBuffer9> buffer;
    UINT offset = 0, stride = 0;
    UINT frequency = 1;
};

// Everything a D3DSBT_ALL state block captures.
struct DeviceState9 {
    DWORD render_states[d3d9_render_state_count] = {};
    DWORD sampler_states[d3d9_samplers][d3d9_sampler_state_count] = {};
    DWORD stage_states[d3d9_stages][d3d9_stage_state_count] = {};
    D3DMATRIX transforms[d3d9_transforms] = {};
    D3DMATERIAL9 material = {};
    std::vector<D3D9Light> lights;
    float clip_planes[d3d9_clip_planes][4] = {};
    float vs_float[d3d9_float_constants][4] = {}, ps_float[d3d9_float_constants][4] = {};
    int vs_int[d3d9_int_constants][4] = {}, ps_int[d3d9_int_constants][4] = {};
    BOOL vs_bool[d3d9_bool_constants] = {}, ps_bool[d3d9_bool_constants] = {};
    D3D9Stream streams[d3d9_streams];
    D3D9Ref<IDirect3DIndexBuffer9> indices;
    D3D9Ref<IDirect3DVertexDeclaration9> declaration;
    DWORD fvf = 0;
    // The later of SetFVF and SetVertexDeclaration was SetFVF: draws read
    // the vertices as the FVF lays them out.
    bool draws_fvf = false;
    D3D9Ref<IDirect3DVertexShader9> vertex_shader;
    D3D9Ref<IDirect3DPixelShader9> pixel_shader;
    D3D9Ref<IDirect3DBaseTexture9> textures[d3d9_samplers];
    D3DVIEWPORT9 viewport = {};
    RECT scissor = {};
};

// The state of a new device (ZENABLE on when it has a depth buffer).
void d3d9_default_state(DeviceState9 *state, bool depth_buffer);

// What a draw would refuse in STATE: empty when nothing, else the state
// and its value ("CULLMODE=7", "sampler 3 MINFILTER=12", ...).
std::string d3d9_draw_state_error(const DeviceState9 &state);

} // namespace zuvo_d3d
