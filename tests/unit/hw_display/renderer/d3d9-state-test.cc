// Applying a legacy context's dirty state: the calls each step makes (a
// device that records them), their order, what a failure stops at and the
// lines it prints, and the dirty state each step consumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_state.h"
#include "hw/display/vmware_vga_dxvk.h"

namespace
{

// Checks the steps that push a context's dirty state to the device by running them against
// callbacks that write each call down as a line of text. A test builds a context, sets state and
// its dirty bits by hand, applies one step, then compares the recorded calls, the traced text and
// the dirty bits left behind. The recorder is the state the callbacks share: it is reached through
// the device's opaque pointer, so it must outlive the device, and its fields decide which calls
// fail. A step does nothing unless its pipeline bit is set or a full replay is asked for, so tests
// set that bit again before reusing a context.
struct Recorder {
    std::vector<std::string> calls;
    std::string fail_prefix; // a call starting with this fails
    bool refuse_raw_shaders = false;
    bool refuse_all_shaders = false;
    int shader_objects = 0;

    // The call is stored before the verdict, so a failing call still shows up in the list. The
    // prefix is matched at position 0 only: "make" fails "make 7 1", and "color0" leaves "color2
    // -1" alone. The empty test is needed because an empty prefix would match every call.
    bool log(std::string c)
    {
        calls.push_back(c);
        return fail_prefix.empty() || c.rfind(fail_prefix, 0) != 0;
    }
};

Recorder &rec(void *o)
{
    return *static_cast<Recorder *>(o);
}

// Declared apart from its definition because GCC takes the format attribute after the declarator
// on a declaration, not on a definition. With it the compiler checks the arguments of each call.
// Output longer than 255 characters is cut.
std::string fmt(const char *f, ...) G_GNUC_PRINTF(1, 2);
std::string fmt(const char *f, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}

// Fills the callback table. The lambdas capture nothing, so they convert to plain function
// pointers and must find their recorder through the opaque argument. With a null trace the steps
// still run but print nothing.
VMSVGA3DD3D9StateDevice device(Recorder *r, FILE *trace = nullptr)
{
    VMSVGA3DD3D9StateDevice d = {};
    d.opaque = r;
    d.trace = trace;
    // Surface 404 does not exist; every other has two images (one face),
    // 320x200 and 160x100, and a host copy numbered 40 + its id.
    d.surface = [](void *, uint32_t sid, uint32_t level, VMSVGA3DD3D9StateSurface *f) {
        // Level 1 halves each side and the pitch and quarters the byte count: 320x200, 1280 and
        // 256000 become 160x100, 640 and 64000. Levels from 2 up are refused, which the rows with
        // mip 2 rely on.
        if (sid == 404 || level > 1) {
            return false;
        }
        *f = {2,    320u >> level, 200u >> level, 1,  1280u >> level, 256000u >> (2 * level), 2,
              1000, true,          true,          2,  21,             40u + sid};
        return true;
    };
    // Numbers images face by face with two mips each, so face 0 gives 0 and 1. The result counts
    // only when true is returned; the level is written even for a surface that is refused.
    d.image_level = [](void *, uint32_t sid, uint32_t face, uint32_t mip, uint32_t *level) {
        *level = face * 2 + mip;
        return sid != 404 && face == 0 && mip < 2;
    };
    // The use is recorded as its number: in the expected lists 0 goes with a texture, 1 with a
    // colour target and 2 with the depth target.
    d.materialize = [](void *o, uint32_t sid, VMSVGA3DD3D9ResourceUse use) {
        return rec(o).log(fmt("make %u %u", sid, unsigned(use)));
    };
    // The id is printed signed, so an unbound slot (0xFFFFFFFF) reads as -1. The level is added
    // only when it is not 0: surface 7 at level 1 on colour 0 gives "color0 7@1".
    d.bind_target = [](void *o, uint32_t sid, uint32_t level, uint32_t ci, bool depth) {
        std::string at = level ? fmt("@%u", level) : "";
        return rec(o).log(depth ? fmt("depth %d", int(sid)) + at
                                : fmt("color%u %d", ci, int(sid)) + at);
    };
    d.set_viewport = [](void *o, const VMSVGA3DD3D9Viewport *v) {
        return rec(o).log(
            fmt("viewport %u,%u %ux%u %g-%g", v->x, v->y, v->width, v->height, v->min_z, v->max_z));
    };
    d.set_scissor = [](void *o, const VMSVGA3DD3D9Rect *r) {
        return rec(o).log(fmt("scissor %d,%d-%d,%d", r->left, r->top, r->right, r->bottom));
    };
    d.set_transform = [](void *o, uint32_t t, const float *) {
        return rec(o).log(fmt("transform %u", t));
    };
    d.set_render_state = [](void *o, uint32_t s, uint32_t v) {
        return rec(o).log(fmt("rs %u=%u", s, v));
    };
    d.set_material = [](void *o, const VMSVGA3DD3D9Material *m) {
        return rec(o).log(fmt("material %g", m->power));
    };
    d.set_light = [](void *o, uint32_t i, const VMSVGA3DD3D9Light *l) {
        return rec(o).log(fmt("light %u type=%u", i, l->type));
    };
    d.light_enable = [](void *o, uint32_t i, bool e) {
        return rec(o).log(fmt("enable %u=%d", i, e));
    };
    d.set_clip_plane = [](void *o, uint32_t i, const float *) {
        return rec(o).log(fmt("clip %u", i));
    };
    // Values are in hex with a 0x prefix, except that zero prints as a bare 0, which is how %#x
    // formats it.
    d.set_texture_stage_state = [](void *o, uint32_t st, uint32_t s, uint32_t v) {
        return rec(o).log(fmt("tss %u:%u=%#x", st, s, v));
    };
    d.set_sampler_state = [](void *o, uint32_t st, uint32_t s, uint32_t v) {
        return rec(o).log(fmt("samp %u:%u=%#x", st, s, v));
    };
    d.set_texture = [](void *o, uint32_t st, uint32_t sid) {
        return rec(o).log(fmt("tex %u=%d", st, int(sid)));
    };
    // Success hands back the address of a member of the recorder, so a non-null pointer stands for
    // a created shader and there is nothing to release. Creation ignores what log() returns: a
    // fail_prefix cannot make it fail, only the two refuse flags can.
    d.shader_create = [](void *o, VMSVGA3DD3D9ShaderStage st, const uint32_t *t, uint32_t n,
                         uint32_t *hr) -> void * {
        Recorder &r = rec(o);
        // Streams with a 1.x vertex input read before any dcl are refused,
        // as the layer refuses them.
        bool raw = n > 1 && t[1] != 0x1F;
        // The first word after the version decides: a stream that opens with a dcl (0x1F) passes
        // refuse_raw_shaders, so the normalised form is accepted where the guest's is not.
        // refuse_all_shaders turns both away.
        bool refused = (raw && r.refuse_raw_shaders) || r.refuse_all_shaders;
        r.log(fmt("create %u %u%s", st, n, refused ? " refused" : ""));
        if (refused) {
            *hr = 0x8876086C;
            return nullptr;
        }
        *hr = 0;
        return &r.shader_objects;
    };
    d.shader_bind = [](void *o, VMSVGA3DD3D9ShaderStage st, void *s) {
        return rec(o).log(fmt("bind %u %s", st, s ? "shader" : "none"));
    };
    // Records the first register, the number of registers and the first word of the data as an
    // integer. The tests store each register's own number in that word, so a run sent from the
    // wrong offset shows as a wrong "first".
    d.shader_constants = [](void *o, VMSVGA3DD3D9ShaderConstTarget t, uint32_t first, uint32_t n,
                            const uint32_t *v) {
        return rec(o).log(fmt("const %u %u+%u first=%u", t, first, n, v[0]));
    };
    return d;
}

// A context with nothing bound and nothing dirty. The id 3 is the cid=3 in the expected trace
// lines.
std::unique_ptr<VMSVGA3DContext> context()
{
    auto c = std::make_unique<VMSVGA3DContext>();
    c->cid = 3;
    // Zero is a usable surface id, which the device above would report as existing, so an empty
    // slot has to be marked with 0xFFFFFFFF. The shader slots below are marked the same way.
    for (SVGA3dSurfaceImageId &rt : c->render_targets) {
        rt.sid = 0xFFFFFFFF;
    }
    c->bound_shader[0] = c->bound_shader[1] = 0xFFFFFFFF;
    return c;
}

// SH, holding the BYTES bytes of CODE, bound as C's vertex shader SHID.
void bind_vertex_shader(VMSVGA3DContext *c, VMSVGA3DShader *sh, uint32_t shid, uint32_t *code,
                        uint32_t bytes)
{
    sh->shid = shid;
    // The code array is borrowed, not copied, so it must stay alive while the shader is in use,
    // and the pointer is cleared before the shader object is destroyed. Index 0 of the tables is
    // the vertex stage, which the recorded calls number 1.
    sh->bytecode = code;
    sh->bytecode_size = bytes;
    c->shader[0][shid] = sh;
    c->bound_shader[0] = shid;
}

// Collects a trace in memory. The buffer and length are declared before the stream because members
// are initialised in that order: open_memstream takes their addresses, and initialising them
// afterwards would overwrite what it stored.
struct Trace {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    std::string text()
    {
        // The buffer pointer and length are brought up to date only by a flush or close. The text
        // is everything written since the stream was opened, not just the latest step's.
        fflush(f);
        return std::string(buf, len);
    }
    ~Trace()
    {
        // Closing comes first because it may still write to the buffer, which then belongs to the
        // caller to free.
        fclose(f);
        free(buf);
    }
};

TEST(VmvgaD3D9State, TargetsBindColourAndDepthSlots)
{
    Recorder r;
    Trace t;
    VMSVGA3DD3D9StateDevice d = device(&r, t.f);
    auto c = context();
    c->render_targets[2].sid = 7; // colour 0
    c->render_targets[0].sid = 9; // depth
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_TARGETS;
    // Slot 2 is colour 0, slot 4 is colour 2 and slot 0 is depth. The expected calls show that
    // colours go before depth although depth has the lowest bit, and that the empty slot 4 is
    // unbound on the device without a surface being made resident.
    c->legacy_target_dirty = 1u << 2 | 1u << 4 | 1u << 0;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_targets(&d, c.get(), false));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"make 7 1", "color0 7", "color2 -1", "make 9 2",
                                                 "depth 9"}));
    EXPECT_EQ(c->legacy_target_dirty, 0u);
    EXPECT_EQ(c->legacy_pipeline_dirty, 0u);

    // Nothing dirty, nothing sent.
    r.calls.clear();
    ASSERT_TRUE(vmsvga3d_d3d9_apply_targets(&d, c.get(), false));
    EXPECT_TRUE(r.calls.empty());

    // Colour 0 unbound fails the step; the dirty state stays for the retry.
    c->render_targets[2].sid = 0xFFFFFFFF;
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_TARGETS;
    c->legacy_target_dirty = 1u << 2;
    // The refusal comes before the device is called at all, hence the empty list.
    EXPECT_FALSE(vmsvga3d_d3d9_apply_targets(&d, c.get(), false));
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(c->legacy_target_dirty, 1u << 2);

    // A failing bind prints the surface id and the stage.
    c->render_targets[2].sid = 7;
    // The dirty bits are not set again here: those kept by the failed attempt above are what make
    // this call do its work.
    r.fail_prefix = "color0";
    EXPECT_FALSE(vmsvga3d_d3d9_apply_targets(&d, c.get(), false));
    // The stream has been open since the start of the test, so a single line also shows that the
    // successful binds and the unbound colour 0 printed nothing.
    EXPECT_EQ(t.text(), "VMVGA-D3D9-TARGET fail sid=7 stage=set-color\n");
}

TEST(VmvgaD3D9State, FixedStateInStageOrder)
{
    Recorder r;
    Trace t;
    VMSVGA3DD3D9StateDevice d = device(&r, t.f);
    auto c = context();
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_FIXED;
    c->viewport = {10, 20, 300, 100};
    c->viewport_valid = true;
    c->legacy_viewport_dirty = true;
    // Stored as x, y, width and height, while the device takes edges: right is 1+3=4 and bottom is
    // 2+4=6, giving "scissor 1,2-4,6".
    c->scissor = {1, 2, 3, 4};
    c->scissor_valid = true;
    c->legacy_scissor_dirty = true;
    c->transform[1].valid = true;
    c->legacy_transform_dirty = 1u << 1 | 1u << 2; // view dirty but never set
    c->render_state[35] = {2, true};               // CULLMODE
    // State 36 is dirty but holds no valid value, so it must be skipped, as the second transform
    // is. The cast matters because shifting a 32-bit int by 35 is undefined.
    c->legacy_render_state_dirty[0] = uint64_t(1) << 35 | uint64_t(1) << 36;
    // Back (3) and both faces (4): both faces come first.
    c->material[3].valid = c->material[4].valid = true;
    c->material[3].material.shininess = 5;
    c->material[4].material.shininess = 7;
    // The bit set is that of slot 0, while the valid materials sit in 3 and 4, and one is still
    // sent. The mask therefore does not pick slots; the choice among faces follows validity.
    c->legacy_material_dirty = 1;
    c->light[1].data.type = 4; // directional
    c->light[1].data_valid = c->light[1].enabled_valid = true;
    c->light[1].enabled = 1;
    c->legacy_light_data_dirty = c->legacy_light_enable_dirty = 0x2;
    c->clip_plane[4].valid = true;
    c->legacy_clip_plane_dirty = 1u << 4;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_fixed_state(&d, c.get(), false));
    ASSERT_GE(r.calls.size(), 7u);
    // No depth range was set in the context, so the viewport gets the default of 0 to 1.
    EXPECT_EQ(r.calls[0], "viewport 10,20 300x100 0-1");
    EXPECT_EQ(r.calls[1], "scissor 1,2-4,6");
    // Guest numbers are translated on the way out: transform 1 becomes 256, render state 35
    // becomes 22 and light type 4 becomes 3. The recorded calls hold the host's numbers.
    EXPECT_EQ(r.calls[2], "transform 256");
    EXPECT_EQ(r.calls[3].substr(0, 6), "rs 22=");
    EXPECT_EQ(r.calls[4], "material 7");
    EXPECT_EQ(r.calls[5], "light 1 type=3");
    EXPECT_EQ(r.calls[6], "enable 1=1");
    EXPECT_EQ(r.calls[7], "clip 4");
    EXPECT_EQ(r.calls.size(), 8u);
    EXPECT_EQ(c->legacy_pipeline_dirty, 0u);
    EXPECT_FALSE(c->legacy_viewport_dirty);

    // Each row sets one value that the step must refuse, together with the exact line it prints.
    // Render state and light failures name the guest's own state number or index, since
    // translation fails before a host call exists.
    struct Bad {
        const char *what;
        std::function<void(VMSVGA3DContext *)> set;
        const char *line;
    } bad[] = {
        {"viewport of width 0",
         [](VMSVGA3DContext *c) {
             c->viewport = {0, 0, 0, 100};
             c->viewport_valid = true;
             c->legacy_viewport_dirty = true;
         },
         "VMVGA-D3D9-FIXED fail stage=viewport\n"},
        {"CULLMODE 7",
         [](VMSVGA3DContext *c) {
             c->render_state[35] = {7, true};
             c->legacy_render_state_dirty[0] = uint64_t(1) << 35;
         },
         "VMVGA-D3D9-FIXED fail stage=render-translate svga_state=35 value=0x00000007\n"},
        {"a light of the second spot kind",
         [](VMSVGA3DContext *c) {
             c->light[6].data_valid = true;
             // Guest and host light types are numbered differently: the 3 refused here is the
             // guest's, not the 3 that the directional light above was translated to.
             c->light[6].data.type = 3;
             c->legacy_light_data_dirty = 1u << 6;
         },
         "VMVGA-D3D9-FIXED fail stage=light-translate index=6\n"},
    };
    for (const Bad &b : bad) {
        Trace bt;
        Recorder br;
        VMSVGA3DD3D9StateDevice bd = device(&br, bt.f);
        // Every row gets a new context, recorder and trace, so a value left dirty by one failure
        // cannot cause the next.
        auto bc = context();
        bc->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_FIXED;
        b.set(bc.get());
        EXPECT_FALSE(vmsvga3d_d3d9_apply_fixed_state(&bd, bc.get(), false)) << b.what;
        EXPECT_EQ(bt.text(), b.line) << b.what;
        // The step's bit survives a failure, so the next attempt runs the step again instead of
        // taking the state as applied.
        EXPECT_EQ(bc->legacy_pipeline_dirty, VMSVGA3D_LEGACY_DIRTY_FIXED) << b.what;
    }

    // Neither viewport nor depth range: no viewport call.
    Recorder nr;
    VMSVGA3DD3D9StateDevice nd = device(&nr);
    auto nc = context();
    nc->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_FIXED;
    nc->legacy_viewport_dirty = true;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_fixed_state(&nd, nc.get(), false));
    EXPECT_TRUE(nr.calls.empty());
}

// The material set is the front face's, else the one for both faces (face
// 4), else the back face's; the slot of face 1 (no face) is never read.
TEST(VmvgaD3D9State, MaterialFaceOrder)
{
    // A null call means that the step succeeds and sends no material, which covers both no valid
    // face and only face 1 being valid.
    struct {
        std::vector<uint32_t> faces;
        const char *call;
    } rows[] = {
        {{2, 3, 4}, "material 2"}, {{3, 4}, "material 4"}, {{3}, "material 3"},
        {{1, 3}, "material 3"},    {{1}, nullptr},         {{}, nullptr},
    };
    for (const auto &row : rows) {
        Recorder r;
        VMSVGA3DD3D9StateDevice d = device(&r);
        auto c = context();
        for (uint32_t f : row.faces) {
            c->material[f].valid = true;
            // The shininess is the face number, so the recorded power tells which slot was chosen:
            // faces 3 and 4 valid gives "material 4".
            c->material[f].material.shininess = float(f);
        }
        c->legacy_material_dirty = 0x1F;
        c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_FIXED;
        ASSERT_TRUE(vmsvga3d_d3d9_apply_fixed_state(&d, c.get(), false));
        if (row.call) {
            ASSERT_EQ(r.calls.size(), 1u) << row.call;
            EXPECT_EQ(r.calls[0], row.call);
        } else {
            EXPECT_TRUE(r.calls.empty()) << (r.calls.empty() ? "" : r.calls[0]);
        }
    }
}

// The low half of the value is the coordinate index and the high half the generation mode. Guest
// mode 1 becomes 0x20000 and mode 2 becomes 0x10000, so the two swap places, while 4 becomes
// 0x40000.
TEST(VmvgaD3D9State, TexcoordIndexCarriesGeneration)
{
    struct Case {
        bool idx_valid;
        uint32_t idx;
        bool gen_valid;
        uint32_t gen;
        uint32_t want;
    } cases[] = {
        {true, 1, true, 2, 0x10001}, {false, 0, true, 2, 0x10003}, {true, 1, false, 0, 1},
        {true, 2, true, 1, 0x20002}, {true, 0, true, 4, 0x40000},  {true, 5, true, 9, 5},
    };
    for (const Case &c : cases) {
        // The stage passed is 3, and it replaces an index that is not set: mode 2 alone gives
        // 0x10003. A mode that is not known adds nothing, so index 5 with mode 9 stays 5.
        EXPECT_EQ(vmsvga3d_d3d9_texcoord_index_value(3, c.idx_valid, c.idx, c.gen_valid, c.gen),
                  c.want);
    }
    Recorder r;
    VMSVGA3DD3D9StateDevice d = device(&r);
    auto c = context();
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_TEXTURES;
    c->texture_state[3][16] = {2, true}; // generation only
    c->legacy_texture_state_dirty[3] = uint64_t(1) << 16;
    // The recording device reports a surface for 0x9000, so the refusal has to come from the
    // step's own check of the id.
    c->texture_state[0][1] = {0x9000, true}; // a surface that cannot exist
    c->legacy_texture_state_dirty[0] = uint64_t(1) << 1;
    EXPECT_FALSE(vmsvga3d_d3d9_apply_textures(&d, c.get(), false));
    // Only the value changes. The dirty bits of both stages outlived the failure, so the second
    // call sends them without being told again, and the list below shows that the first call sent
    // nothing.
    c->texture_state[0][1] = {12, true};
    ASSERT_TRUE(vmsvga3d_d3d9_apply_textures(&d, c.get(), false));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"make 12 0", "tex 0=12", "tss 3:11=0x10003"}));
    EXPECT_EQ(c->legacy_texture_state_dirty[3], 0u);
}

TEST(VmvgaD3D9State, ShadersAndConstantRuns)
{
    Recorder r;
    r.refuse_raw_shaders = true;
    Trace t;
    VMSVGA3DD3D9StateDevice d = device(&r, t.f);
    auto c = context();
    // vs_1_1 reading v0 without a dcl: mov oPos, v0.
    uint32_t code[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};
    VMSVGA3DShader sh;
    bind_vertex_shader(c.get(), &sh, 4, code, sizeof(code));
    c->legacy_shader_dirty = 1;
    // Six dirty registers with a gap after 3 must go out as two runs, 0 to 3 and 8 to 9. Register
    // 5, valid but clean, must not be drawn into either.
    for (uint32_t reg : {0u, 1u, 2u, 3u, 8u, 9u}) {
        c->shader_float[0][reg].valid = true;
        c->shader_float[0][reg].values[0] = reg;
        c->legacy_shader_float_dirty[0][0] |= uint64_t(1) << reg;
    }
    c->shader_float[0][5].valid = true; // valid but clean
    c->shader_float[0][5].values[0] = 5;
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    // The refused stream has 5 words. Normalising adds one three-word dcl for v0, so the second
    // creation gets 8.
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, c.get(), false, nullptr, 0));
    EXPECT_EQ(r.calls,
              (std::vector<std::string>{"create 1 5 refused", "create 1 8", "bind 1 shader",
                                        "const 1 0+4 first=0", "const 1 8+2 first=8"}));
    EXPECT_EQ(t.text(),
              "VMVGA-D3D9-SHADER normalized cid=3 shid=4 stage=1 raw_hr=0x8876086c src_dwords=5 "
              "dst_dwords=8\n");
    EXPECT_NE(sh.d3d9_native_shader, nullptr);
    EXPECT_EQ(c->legacy_pipeline_dirty, 0u);

    // Kept: a later bind does not create again. A full replay resends
    // every valid constant, clean or not.
    r.calls.clear();
    // Nothing is dirty now, so the full replay alone causes these calls. Register 5 becomes a run
    // of its own because 4 and 6 were never set, and the empty pixel stage is unbound explicitly.
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, c.get(), true, nullptr, 0));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"bind 1 shader", "const 1 0+4 first=0",
                                                 "const 1 5+1 first=5", "const 1 8+2 first=8",
                                                 "bind 2 none"}));

    // A failing bind names the host object by serial, not by address.
    Trace bt;
    VMSVGA3DD3D9StateDevice bd = device(&r, bt.f);
    // The host shader is kept from the first call, so the step goes straight to the bind and that
    // is where it fails.
    r.fail_prefix = "bind 1";
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    c->legacy_shader_dirty = 1;
    EXPECT_FALSE(vmsvga3d_d3d9_apply_shaders(&bd, c.get(), false, nullptr, 0));
    EXPECT_EQ(bt.text(), fmt("VMVGA-D3D9-SHADER bind-fail cid=3 shid=4 stage=1 native=#%llu\n",
                             (unsigned long long)sh.d3d9_native_serial));
    // This points into the recorder rather than at a real host object, so it is dropped before the
    // shader object is destroyed.
    sh.d3d9_native_shader = nullptr;
    sh.bytecode = nullptr; // the shader object must not free the fixture
    // sh is declared after the context and so is destroyed first; the table must not keep a
    // pointer to it.
    c->shader[0][4] = nullptr;
    // No shader was put in slot 77, so the lookup fails. The prefix is cleared so that the failure
    // cannot come from a bind, and the dirty bits left by the failed bind make the step run.
    c->bound_shader[0] = 77;
    r.fail_prefix.clear();
    Trace mt;
    VMSVGA3DD3D9StateDevice md = device(&r, mt.f);
    EXPECT_FALSE(vmsvga3d_d3d9_apply_shaders(&md, c.get(), false, nullptr, 0));
    EXPECT_EQ(mt.text(), "VMVGA-D3D9-SHADER missing cid=3 shid=77 stage=1\n");
}

// A shader refused as sent and after normalisation: the failure line
// with both results, the draw's declaration list and the dumps of both
// streams, once per shader while tracing stays on.
TEST(VmvgaD3D9State, RefusedShaderTracesItsDeclarationsAndStreamsOnce)
{
    Recorder r;
    r.refuse_all_shaders = true;
    auto c = context();
    // vs_1_1 reading v0 and v3 without a dcl.
    uint32_t code[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000,
                       0x00000001, 0xD00F0000, 0x90E40003, 0x0000FFFF};
    VMSVGA3DShader sh;
    bind_vertex_shader(c.get(), &sh, 9, code, sizeof(code));
    SVGA3dVertexDecl decls[2] = {};
    // Going by the trace below, the first four values are type, method, usage and usage index, and
    // the sixth and seventh are offset and stride.
    decls[0] = {2, 0, 0, 0, 7, 0, 28, 0, 0};  // FLOAT4 POSITION0
    // This entry supplies the dcl for v3: usage 10 with index 1 gives the word 0x8001000a in the
    // normalised dump. Two such dcls of three words each grow the stream from 8 words to 14.
    decls[1] = {4, 0, 10, 1, 7, 16, 28, 0, 0}; // D3DCOLOR COLOR1 at 16
    // Runs the step again on the same context and shader with a trace of the caller's choice. The
    // mark that a failure was already traced lives in the shader, so it carries over from one call
    // to the next.
    auto apply = [&](FILE *trace) {
        VMSVGA3DD3D9StateDevice d = device(&r, trace);
        c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
        c->legacy_shader_dirty = 1;
        return vmsvga3d_d3d9_apply_shaders(&d, c.get(), false, decls, 2);
    };
    Trace t;
    EXPECT_FALSE(apply(t.f));
    // Both forms are offered once and no bind follows, since there is nothing to bind.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"create 1 8 refused", "create 1 14 refused"}));
    EXPECT_EQ(t.text(),
              "VMVGA-D3D9-SHADER create-fail cid=3 shid=9 stage=1 raw_hr=0x8876086c norm_tried=1 "
              "norm_hr=0x8876086c src_dwords=8 norm_dwords=14 ver=0xfffe0101 decls=2\n"
              "VMVGA-D3D9-SHADER decls=[0:u=0.0 t=2 m=0 off=0 str=28] "
              "[1:u=10.1 t=4 m=0 off=16 str=28]\n"
              "VMVGA-D3D9-SHADER raw[0..7]=0xfffe0101 0x00000001 0xc00f0000 0x90e40000 "
              "0x00000001 0xd00f0000 0x90e40003 0x0000ffff\n"
              "VMVGA-D3D9-SHADER norm[0..7]=0xfffe0101 0x0000001f 0x80000000 0x900f0000 "
              "0x0000001f 0x8001000a 0x900f0003 0x00000001\n"
              "VMVGA-D3D9-SHADER norm[8..13]=0xc00f0000 0x90e40000 0x00000001 0xd00f0000 "
              "0x90e40003 0x0000ffff\n");
    EXPECT_EQ(sh.d3d9_native_shader, nullptr);
    EXPECT_TRUE(sh.d3d9_failure_traced);

    // Traced once: the next failing attempt is silent.
    Trace again;
    EXPECT_FALSE(apply(again.f));
    EXPECT_EQ(again.text(), "");
    // With tracing off the mark goes, so the next traced failure prints.
    EXPECT_FALSE(apply(nullptr));
    EXPECT_FALSE(sh.d3d9_failure_traced);
    Trace third;
    EXPECT_FALSE(apply(third.f));
    // Only the start of the line is compared; that the mark was cleared is what matters here, and
    // the full text is pinned above.
    EXPECT_EQ(third.text().rfind("VMVGA-D3D9-SHADER create-fail cid=3 shid=9 ", 0), 0u);

    // Without declarations the list is empty but still printed.
    sh.d3d9_failure_traced = false;
    // The third failure set the mark again, so it is cleared by hand; otherwise this attempt would
    // print nothing.
    Trace none;
    VMSVGA3DD3D9StateDevice d = device(&r, none.f);
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    c->legacy_shader_dirty = 1;
    EXPECT_FALSE(vmsvga3d_d3d9_apply_shaders(&d, c.get(), false, nullptr, 0));
    EXPECT_NE(none.text().find(" decls=0\nVMVGA-D3D9-SHADER decls=\nVMVGA-D3D9-SHADER raw[0..7]="),
              std::string::npos)
        << none.text();
    sh.bytecode = nullptr; // the shader object must not free the fixture
    c->shader[0][9] = nullptr;
}

// The lines of binding targets and textures, at both trace levels, for
// each stage that can fail: surfaces named by id, host copies by serial.
TEST(VmvgaD3D9State, TargetAndTextureLinesAtBothLevels)
{
    // One case: what to set, which step to run, which call fails and the exact text expected at
    // each trace level. A failure line appears at both levels; the lines of a successful bind
    // appear only with detail.
    struct Row {
        const char *what;
        std::function<void(VMSVGA3DContext *)> set;
        bool targets; // the targets step, else the textures step
        std::string fail_prefix;
        bool ok;
        const char *lines;        // tracing without detail
        const char *detail_lines; // with detail
    };
    auto colour0 = [](uint32_t sid, uint32_t mip) {
        // Sid and mip are captured by value because the returned setter runs long after the outer
        // call has ended.
        return [=](VMSVGA3DContext *c) {
            c->render_targets[2] = {sid, 0, mip};
            c->legacy_target_dirty = 1u << 2;
        };
    };
    auto depth = [](VMSVGA3DContext *c) {
        c->render_targets[0] = {9, 0, 0};
        c->legacy_target_dirty = 1u << 0;
    };
    auto texture = [](uint32_t sid) {
        return [=](VMSVGA3DContext *c) {
            c->texture_state[0][1] = {sid, true};
            c->legacy_texture_state_dirty[0] = uint64_t(1) << 1;
        };
    };
    // Host copies are numbered 40 plus the surface id by the device above, so surface 7 prints as
    // #47 and 9 as #49. A surface that does not exist prints as #0.
    const Row rows[] = {
        {"colour target bound", colour0(7, 1), true, "", true, "",
         "VMVGA-D3D9-TARGET bind sid=7 face=0 mip=1 use=1 depth=0 surface=#47\n"
         "VMVGA-D3D9-TARGET image sid=7 level=1 image=1\n"
         "VMVGA-D3D9-TARGET materialized sid=7 dxvk_surface=#47\n"},
        {"missing target surface", colour0(404, 0), true, "", false,
         "VMVGA-D3D9-TARGET fail sid=404 stage=surface-level-index\n",
         "VMVGA-D3D9-TARGET bind sid=404 face=0 mip=0 use=1 depth=0 surface=#0\n"
         "VMVGA-D3D9-TARGET fail sid=404 stage=surface-level-index\n"},
        {"a mip level the target does not have", colour0(7, 2), true, "", false,
         "VMVGA-D3D9-TARGET fail sid=7 stage=surface-level-index\n",
         "VMVGA-D3D9-TARGET bind sid=7 face=0 mip=2 use=1 depth=0 surface=#47\n"
         "VMVGA-D3D9-TARGET fail sid=7 stage=surface-level-index\n"},
        {"target not made resident", colour0(7, 0), true, "make", false,
         "VMVGA-D3D9-TARGET fail sid=7 stage=materialize\n",
         "VMVGA-D3D9-TARGET bind sid=7 face=0 mip=0 use=1 depth=0 surface=#47\n"
         "VMVGA-D3D9-TARGET image sid=7 level=0 image=0\n"
         "VMVGA-D3D9-TARGET fail sid=7 stage=materialize\n"},
        {"depth surface refused", depth, true, "depth 9", false,
         "VMVGA-D3D9-TARGET fail sid=9 stage=set-depth\n",
         "VMVGA-D3D9-TARGET bind sid=9 face=0 mip=0 use=2 depth=1 surface=#49\n"
         "VMVGA-D3D9-TARGET image sid=9 level=0 image=0\n"
         "VMVGA-D3D9-TARGET materialized sid=9 dxvk_surface=#49\n"
         "VMVGA-D3D9-TARGET fail sid=9 stage=set-depth\n"},
        {"sampler emptied", texture(0xFFFFFFFF), false, "", true, "",
         "VMVGA-D3D9-TEXTURE stage=unbind sampler=0 result=OK\n"},
        {"sampler not emptied", texture(0xFFFFFFFF), false, "tex", false,
         "VMVGA-D3D9-TEXTURE stage=unbind sampler=0 result=FAIL\n",
         "VMVGA-D3D9-TEXTURE stage=unbind sampler=0 result=FAIL\n"},
        {"texture bound", texture(12), false, "", true, "",
         "VMVGA-D3D9-TEXTURE stage=bind sampler=0 sid=12 format=2 size=320x200x1 pitch=1280 "
         "data=256000 mips=2 storage=1000 resident=1 host_type=2 host_format=21 result=OK\n"},
        {"missing texture", texture(404), false, "", false,
         "VMVGA-D3D9-TEXTURE stage=lookup sampler=0 sid=404 result=FAIL\n",
         "VMVGA-D3D9-TEXTURE stage=lookup sampler=0 sid=404 result=FAIL\n"},
        {"a surface id past the table", texture(0x8000), false, "", false,
         "VMVGA-D3D9-TEXTURE stage=lookup sampler=0 sid=32768 result=FAIL\n",
         "VMVGA-D3D9-TEXTURE stage=lookup sampler=0 sid=32768 result=FAIL\n"},
        {"texture not made resident", texture(12), false, "make", false,
         "VMVGA-D3D9-TEXTURE stage=materialize sampler=0 sid=12 format=2 result=FAIL\n",
         "VMVGA-D3D9-TEXTURE stage=materialize sampler=0 sid=12 format=2 result=FAIL\n"},
        {"texture refused", texture(12), false, "tex", false,
         "VMVGA-D3D9-TEXTURE stage=bind sampler=0 sid=12 format=2 result=FAIL\n",
         "VMVGA-D3D9-TEXTURE stage=bind sampler=0 sid=12 format=2 result=FAIL\n"},
    };
    for (const Row &row : rows) {
        for (bool with_detail : {false, true}) {
            Recorder r;
            r.fail_prefix = row.fail_prefix;
            Trace t;
            VMSVGA3DD3D9StateDevice d = device(&r, t.f);
            d.detail = with_detail;
            auto c = context();
            // Colour 0 is bound first because the targets step fails without it, which the depth
            // row would otherwise run into. Its slot is not marked dirty, so it adds no lines, and
            // a row that sets colour 0 itself overwrites it.
            c->render_targets[2] = {7, 0, 0};
            c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_TARGETS | VMSVGA3D_LEGACY_DIRTY_TEXTURES;
            row.set(c.get());
            bool ok = row.targets ? vmsvga3d_d3d9_apply_targets(&d, c.get(), false)
                                  : vmsvga3d_d3d9_apply_textures(&d, c.get(), false);
            EXPECT_EQ(ok, row.ok) << row.what;
            EXPECT_EQ(t.text(), with_detail ? row.detail_lines : row.lines)
                << row.what << (with_detail ? ", detailed" : "");
        }
    }
    // Detail without tracing prints nothing.
    Recorder r;
    VMSVGA3DD3D9StateDevice d = device(&r);
    d.detail = true;
    auto c = context();
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_TEXTURES;
    // The first call builds the setter and the second runs it on the context. With no stream there
    // is no text to compare; the check is that the step still succeeds.
    texture(12)(c.get());
    EXPECT_TRUE(vmsvga3d_d3d9_apply_textures(&d, c.get(), false));
}

// Without a viewport but with a depth range, the viewport is the size of
// the image colour target 0 names.
TEST(VmvgaD3D9State, ViewportOfTheTargetImage)
{
    // Mip 1 gives the halved size. A surface that does not exist, a mip past the last and an empty
    // slot have no size to take, so the step fails rather than sending a guess.
    const struct {
        SVGA3dSurfaceImageId target;
        const char *call; // null: the step fails
    } rows[] = {
        {{7, 0, 0}, "viewport 0,0 320x200 0.25-0.75"},
        {{7, 0, 1}, "viewport 0,0 160x100 0.25-0.75"},
        {{404, 0, 0}, nullptr},
        {{7, 0, 2}, nullptr},
        {{0xFFFFFFFF, 0, 0}, nullptr},
    };
    for (const auto &row : rows) {
        Recorder r;
        Trace t;
        VMSVGA3DD3D9StateDevice d = device(&r, t.f);
        auto c = context();
        // The target is only named here, not marked dirty: the step reads its size from the
        // device's surface data, and the expected list shows that it neither makes it resident nor
        // binds it.
        c->render_targets[2] = row.target;
        c->z_range = {0.25f, 0.75f};
        c->z_range_valid = true;
        c->legacy_viewport_dirty = true;
        c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_FIXED;
        bool ok = vmsvga3d_d3d9_apply_fixed_state(&d, c.get(), false);
        if (row.call) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(r.calls, std::vector<std::string>{row.call});
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(t.text(), "VMVGA-D3D9-FIXED fail stage=viewport\n");
        }
    }
}

// A guest stream without an end token in its own words never reaches the
// device, which reads a stream up to its end token; the normalised stream,
// which has one, is created instead.
TEST(VmvgaD3D9State, StreamWithoutEndTokenIsNotHandedOver)
{
    // No refuse flag is set, so this device would have accepted the raw stream. The single
    // creation with 8 words thus proves that the 7-word one was never offered.
    Recorder r;
    Trace t;
    VMSVGA3DD3D9StateDevice d = device(&r, t.f);
    auto c = context();
    // dcl_position v0 / mov oPos, v0, and no end.
    uint32_t code[] = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,
                       0x00000001, 0xC00F0000, 0x90E40000};
    VMSVGA3DShader sh;
    bind_vertex_shader(c.get(), &sh, 5, code, sizeof(code));
    c->legacy_shader_dirty = 1;
    c->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, c.get(), false, nullptr, 0));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"create 1 8", "bind 1 shader"}));
    // The raw result is 0xffffffff, which the recorder never returns: it marks that no creation
    // was tried with the guest's stream. The extra word in the normalised stream is the end token.
    EXPECT_EQ(t.text(),
              "VMVGA-D3D9-SHADER normalized cid=3 shid=5 stage=1 raw_hr=0xffffffff src_dwords=7 "
              "dst_dwords=8\n");
    sh.d3d9_native_shader = nullptr;
    sh.bytecode = nullptr; // the shader object must not free the fixture
    c->shader[0][5] = nullptr;
}

} // namespace
