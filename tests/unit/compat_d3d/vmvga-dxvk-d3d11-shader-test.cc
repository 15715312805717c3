// The renderer's Direct3D 11 shaders, stream output, input layouts, queries,
// copies and readbacks on the real layer (lavapipe). Shaders come from
// guest-style token streams through the DX layer's parser and container
// builder, as the DX layer hands them over; device calls are counted in the
// layer's call log; counts and pixels are read back from the device.
#include <glib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "d3d-test-util.h"
#include "vmvga-d3d11-renderer-fixture.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "hw/display/include/svga3d_types.h"
#include "hw_display_dx_shader/dx-shader-asm.h"
#include "system/fresh-process.h"
#include "util/error.h"

namespace
{

using namespace dxs;

// Stands for absence wherever an id is expected: no stream output, no depth view, no input layout,
// no shader of a stage.
constexpr uint32_t NONE = 0xFFFFFFFFu;
constexpr uint32_t RGBA8 = DXGI_FORMAT_R8G8B8A8_UNORM;
constexpr uint32_t CID = 1;

// Opcode numbers of the Shader Model 4 token format. They go into the streams as they are, so they
// must not be renumbered.
enum : uint32_t {
    EMIT = 19,
    MOV = 54,
    RET = 62,
    DCL_GS_OUTPUT = 92,
    DCL_GS_INPUT = 93,
    DCL_MAXOUT = 94,
    DCL_INPUT = 95,
    DCL_INPUT_SIV = 97,
    DCL_INPUT_PS = 98,
    DCL_OUTPUT = 101,
    DCL_OUTPUT_SIV = 103,
    DCL_TEMPS = 104,
};
constexpr uint32_t SV_POSITION = 1;

// v0 to the position, v1 to ATTRIB1.
Tokens vs_passthrough()
{
    // Declarations come before the instructions that use the registers. Output 1 is the one
    // realize_with_output_index renames to get new variants out of the same program.
    return program(vs_4_0,
                   {ins(DCL_INPUT, {dst(INPUT, 0)}), ins(DCL_INPUT, {dst(INPUT, 1)}),
                    ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({SV_POSITION})}),
                    ins(DCL_OUTPUT, {dst(OUTPUT, 1)}), ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}),
                    ins(MOV, {dst(OUTPUT, 1), src(INPUT, 1)}), ins(RET)});
}

// No inputs: the origin.
Tokens vs_origin()
{
    // Immediates are raw bits, hence f2u for 1.0, while a plain 0 has the same bits as 0.0. Having
    // no inputs, this shader accepts an input layout without elements.
    return program(vs_4_0, {ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({SV_POSITION})}),
                            ins(MOV, {dst(OUTPUT, 0), imm(0, 0, 0, f2u(1))}), ins(RET)});
}

// Opaque red.
Tokens ps_red()
{
    // Reads no input, so it does not depend on what the stage before it writes.
    return program(ps_4_0, {ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
                            ins(MOV, {dst(OUTPUT, 0), imm(f2u(1), 0, 0, f2u(1))}), ins(RET)});
}

// Points in, the point out again.
Tokens gs_point()
{
    // The trailing 1 of the first two declarations selects points, in and out. At most one vertex
    // is emitted, and src2 reads register 0 of input vertex 0.
    return program(gs_4_0, {ins(DCL_GS_INPUT, {}, 1), ins(DCL_GS_OUTPUT, {}, 1),
                            ins(DCL_INPUT_SIV, {raw({0x002010F2, 1, 0}), raw({SV_POSITION})}),
                            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({SV_POSITION})}),
                            ins(DCL_MAXOUT, {raw({1})}),
                            ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}), ins(EMIT), ins(RET)});
}

VMSVGA3DD3D10StreamOutputPlan position_plan()
{
    VMSVGA3DD3D10StreamOutputPlan p = {};
    p.declaration_count = 1;
    // Stream 0, all four components of SV_Position from the first, into buffer slot 0. Four floats
    // make the stride of 16 bytes.
    p.declarations[0] = {0, "SV_Position", 0, 0, 4, 0};
    p.strides[0] = 16;
    p.stride_count = 1;
    p.use_explicit_strides = true;
    // Draws with this plan only fill the buffer; no pixels come of them.
    p.rasterized_stream = D3D11_SO_NO_RASTERIZED_STREAM;
    p.all_semantics_resolved = true;
    return p;
}

// SAMPLES above 1 gives a multisampled texture, which can be resolved but which the box readback
// refuses.
VMSVGA3DD3D10CreateDesc texture_desc(uint32_t w, uint32_t h, uint32_t bind, uint32_t samples = 1)
{
    VMSVGA3DD3D10CreateDesc d = {};
    d.valid = true;
    d.resource_dimension = 3;
    d.width = w;
    d.height = h;
    d.depth = 1;
    d.mip_levels = 1;
    d.array_size = 1;
    d.format = RGBA8;
    d.sample_count = samples;
    d.bind_flags = bind;
    return d;
}

// Polls query ID of context CID until its result is there (the device
// works on its own time: no bound on how many polls that takes).
bool wait_query(VMSVGA3DDxvk *dxvk, uint32_t id, void *data, uint32_t size)
{
    bool ready = false;
    // Bounded so that a result that never comes ends in false and not in a hang: 120,000 rounds
    // with a sleep of a millisecond are two minutes at the least.
    for (int i = 0; i < 120000 && !ready; i++) {
        if (!vmsvga3d_dxvk_renderer_d3d11_query_get_data(dxvk, CID, id, data, size, 0, &ready)) {
            // A failed call ends the wait at once, with the same false as running out of rounds.
            return false;
        }
        if (!ready) {
            g_usleep(1000);
        }
    }
    return ready;
}

// Common steps for tests that call the renderer's functions directly, not through its table. A
// shader goes through parse, define, bind and realise, and it can be set only once realised.
// Device calls are checked by emptying the log, acting, and counting one method.
class VmvgaDxvkD3D11ShaderTest : public VmvgaD3D11RendererTest
{
  protected:
    // Shader ID of TYPE defined and given the parsed TOKENS.
    VMSVGA3DDxvkShader *shader(uint32_t id, uint32_t type, const Tokens &tokens)
    {
        // The record returned is bound but not yet realised: no device shader exists until the
        // test asks for one. The pointer stays the renderer's and ends with the record.
        VMSVGA3DD3D10ShaderInfo info;
        ShaderError err;
        EXPECT_NE(
            vmsvga3d_d3d10_shader_parse(tokens.data(), uint32_t(tokens.size() * 4), &info, &err),
            0u)
            << shader_refusal_name(err.reason) << " at " << err.offset;
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_object_define(dxvk, CID, id, type));
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(dxvk, CID, id, &info));
        // The bind takes the code out of INFO and leaves it empty, so the same INFO cannot be
        // bound twice. The table's bind copies it instead.
        EXPECT_TRUE(info.rewritten_bytecode.empty());
        return vmsvga3d_dxvk_d3d11_shader_find(dxvk, CID, id);
    }
    VMSVGA3DDxvkSurface *surface(uint32_t sid, const VMSVGA3DD3D10CreateDesc &d,
                                 const void *bytes = nullptr, uint32_t pitch = 0)
    {
        VMSVGA3DDxvkSurface *s = vmsvga3d_dxvk_renderer_surface_create(dxvk, sid);
        EXPECT_NE(s, nullptr);
        surfaces.push_back(s);
        // Buffers have a height of 0 and count as one row: 128 bytes of vertices make a slice of
        // 128.
        VMSVGA3DDxvkSubresourceData init = {bytes, pitch, pitch * (d.height ? d.height : 1)};
        // A copy, because the number of initial subresources follows from whether BYTES was given,
        // whatever the caller's description says.
        VMSVGA3DD3D10CreateDesc with = d;
        with.initial_subresource_count = bytes ? 1 : 0;
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &with, bytes ? &init : nullptr,
                                                            bytes ? 1 : 0));
        return s;
    }
    static void log_calls()
    {
        // Records left from an earlier stretch are dropped first, so the next count starts at
        // zero.
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
    }
    // Empties the log as it counts, so only one method can be counted for a stretch of calls.
    // Tests that need two take the log themselves.
    static size_t calls(const std::string &method)
    {
        size_t n = 0;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            n += c.method == method;
        }
        return n;
    }
    // Invalidates vertex shader SH, names its ATTRIB1 output INDEX and
    // realises it again.
    bool realize_with_output_index(VMSVGA3DDxvkShader *sh, uint32_t index,
                                   const VMSVGA3DD3D10PipelineVariantKey *key = nullptr)
    {
        // Needed first: for a shader that is still realised the info call below succeeds but hands
        // out no info to change.
        vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, sh->shader_id);
        VMSVGA3DD3D10ShaderInfo *info = nullptr;
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_info_for_realize(dxvk, CID, sh->shader_id,
                                                                         1, &info));
        EXPECT_NE(info, nullptr);
        if (!info) {
            return false;
        }
        // The output's semantic index goes into the built signature, so another INDEX is another
        // variant and a repeated one finds the kept variant.
        info->output_semantic[1].semantic_index = index;
        return vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, sh->shader_id, NONE, nullptr,
                                                           key);
    }

};

// ---- Shader records and variants ----

TEST_F(VmvgaDxvkD3D11ShaderTest, RealisingTwiceAndAfterInvalidationMakesOneShader)
{
    // The type numbers are 1 for vertex, 2 for pixel and 3 for geometry. Id 7 is vertex here, so
    // the generation query with type 2 is refused although the record exists.
    VMSVGA3DDxvkShader *sh = shader(7, 1, vs_passthrough());
    ASSERT_NE(sh, nullptr);
    uint64_t generation = 0;
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_generation(dxvk, CID, 7, 1, &generation));
    EXPECT_NE(generation, 0u);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_generation(dxvk, CID, 7, 2, &generation));
    // Defining the key again fails and keeps the record.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_object_define(dxvk, CID, 7, 2));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_shader_find(dxvk, CID, 7), sh);
    log_calls();
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 7, NONE, nullptr, nullptr));
    EXPECT_EQ(calls("CreateVertexShader"), 1u);
    void *native = sh->shader;
    ASSERT_NE(native, nullptr);
    // Already realised: nothing is built and the device is not asked.
    VMSVGA3DD3D10ShaderInfo *info = reinterpret_cast<VMSVGA3DD3D10ShaderInfo *>(1);
    // INFO goes in as a non-null marker, so the null afterwards was written by the call and means
    // that nothing has to be built.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_info_for_realize(dxvk, CID, 7, 1, &info));
    EXPECT_EQ(info, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 7, NONE, nullptr, nullptr));
    EXPECT_EQ(calls("CreateVertexShader"), 0u);
    // Invalidated and realised with the same linkage: the cached variant.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 7));
    // Invalidating detaches the device shader from the record but keeps the variant. Until the
    // next realise there is nothing to set, so the set fails.
    EXPECT_EQ(sh->shader, nullptr);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 7, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 7, NONE, nullptr, nullptr));
    EXPECT_EQ(calls("CreateVertexShader"), 0u);
    // The same device object as before, not an equal one made anew.
    EXPECT_EQ(sh->shader, native);
    EXPECT_EQ(sh->variant_count, 1u);
    const void *code = nullptr;
    uint32_t size = 0;
    // The bytecode is the built container, recognised by its four-letter tag, not the guest's
    // token stream.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_bytecode(dxvk, CID, 7, 1, &code, &size));
    EXPECT_EQ(memcmp(code, "DXBC", 4), 0);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 7, 1));
    EXPECT_EQ(calls("VSSetShader"), 1u);
    // New code: a new generation and every variant dropped.
    VMSVGA3DD3D10ShaderInfo again;
    Tokens t = vs_passthrough();
    ASSERT_NE(vmsvga3d_d3d10_shader_parse(t.data(), uint32_t(t.size() * 4), &again), 0u);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(dxvk, CID, 7, &again));
    uint64_t next = 0;
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_generation(dxvk, CID, 7, 1, &next));
    // A generation held from before the bind no longer matches, so a user of the old code can tell
    // that it changed.
    EXPECT_GT(next, generation);
    EXPECT_EQ(sh->variant_count, 0u);
    EXPECT_EQ(sh->active_variant, nullptr);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_destroy(dxvk, CID, 7));
    // Destroying an id that is gone succeeds as well, so callers need not track whether the record
    // exists.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_destroy(dxvk, CID, 7));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_shader_find(dxvk, CID, 7), nullptr);
}

// Four variants each activated once, one of them again: the fifth evicts
// the least recently activated, and the active one stays.
TEST_F(VmvgaDxvkD3D11ShaderTest, TheFifthVariantEvictsTheLeastRecentlyUsed)
{
    VMSVGA3DDxvkShader *sh = shader(3, 1, vs_passthrough());
    ASSERT_NE(sh, nullptr);
    log_calls();
    // Four different indices fill the four places a shader has for variants, so four device
    // shaders are made.
    for (uint32_t index = 1; index <= 4; index++) {
        ASSERT_TRUE(realize_with_output_index(sh, index)) << index;
    }
    EXPECT_EQ(calls("CreateVertexShader"), 4u);
    EXPECT_EQ(sh->variant_count, 4u);
    // Index 1 again: a hit, so index 2 is now the oldest.
    ASSERT_TRUE(realize_with_output_index(sh, 1));
    EXPECT_EQ(calls("CreateVertexShader"), 0u);
    // From oldest to newest the variants are now 2, 3, 4, 1. Index 5 pushes out 2 and leaves 3, 4,
    // 1, 5.
    ASSERT_TRUE(realize_with_output_index(sh, 5));
    EXPECT_EQ(calls("CreateVertexShader"), 1u);
    EXPECT_EQ(sh->variant_count, 4u);
    ASSERT_NE(sh->active_variant, nullptr);
    EXPECT_NE(sh->shader, nullptr);
    struct Case {
        uint32_t index;
        size_t creations;
    } cases[] = {{1, 0}, {3, 0}, {4, 0}, {5, 0}, {2, 1}};
    // Index 2 must come last: the four before it are hits and evict nothing, while building 2
    // again pushes one of them out.
    for (const Case &c : cases) {
        ASSERT_TRUE(realize_with_output_index(sh, c.index));
        EXPECT_EQ(calls("CreateVertexShader"), c.creations) << "index " << c.index;
        EXPECT_LE(sh->variant_count, 4u);
    }
}

TEST_F(VmvgaDxvkD3D11ShaderTest, PipelineKeysRestoreLinkageAndTheFifthReplacesTheFirst)
{
    VMSVGA3DDxvkShader *vs = shader(1, 1, vs_passthrough());
    VMSVGA3DDxvkShader *ps = shader(2, 2, ps_red());
    ASSERT_TRUE(vs && ps);
    // Keys are compared as bytes: built zeroed, absent stages NONE.
    VMSVGA3DD3D10PipelineVariantKey keys[6];
    // Padding takes part in a byte comparison too, so it has to be zero and not whatever the stack
    // held.
    memset(keys, 0, sizeof(keys));
    for (uint32_t i = 0; i < 6; i++) {
        std::fill(std::begin(keys[i].shader_ids), std::end(keys[i].shader_ids), NONE);
        keys[i].shader_ids[0] = 1;
        keys[i].shader_ids[1] = 2;
        // The single difference between the keys: 10 for the first up to 15 for the sixth.
        keys[i].ps_output_types[0] = 10 + i;
    }
    // Each key recorded on the same variant with its own linkage.
    for (uint32_t i = 0; i < 5; i++) {
        // Both stages are realised again under the same key, because activating a key later needs
        // it recorded in all the stages it names.
        vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 1);
        vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 2);
        // A value of its own for each key, 0x100 to 0x104, so the loop below can tell which key's
        // linkage came back.
        vs->info.pipeline_linked_output_component_mask = 0x100 + i;
        ASSERT_TRUE(
            vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, &keys[i]));
        ASSERT_TRUE(
            vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, &keys[i]));
    }
    // Neither the keys nor the linkage mask changes the built code, so there is one variant. It
    // remembers four keys and no more.
    EXPECT_EQ(vs->variant_count, 1u);
    EXPECT_EQ(vs->active_variant->pipeline_key_count, 4u);
    log_calls();
    // The first key was replaced by the fifth; the others switch back
    // without a device call and restore their linkage.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(dxvk, CID, &keys[0], NONE));
    for (uint32_t i = 1; i < 5; i++) {
        // Cleared by hand first, so the value checked below can only have come from the key's
        // record.
        vs->info.pipeline_linked_output_component_mask = 0;
        EXPECT_TRUE(
            vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(dxvk, CID, &keys[i], NONE));
        EXPECT_EQ(vs->info.pipeline_linked_output_component_mask, 0x100 + i);
    }
    EXPECT_EQ(zuvo_d3d_test::call_log_take().size(), 0u);
    // The next new key replaces the second recorded one.
    vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 1);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, &keys[5]));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, &keys[5]));
    // Keys 0 to 4 left 4, 1, 2 and 3 recorded. Key 5 takes the place of 1, while 2 still answers.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(dxvk, CID, &keys[1], NONE));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(dxvk, CID, &keys[2], NONE));
    // A stage without the key fails the whole call and activates nothing.
    VMSVGA3DD3D10PipelineVariantKey partial = keys[5];
    // No shader 9 was defined, so the pixel stage of this key cannot be found.
    partial.shader_ids[1] = 9;
    vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 1);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(dxvk, CID, &partial, NONE));
    // The vertex shader was invalidated just before, so a null here shows that the failed call
    // left that stage alone too.
    EXPECT_EQ(vs->active_variant, nullptr);
}

TEST_F(VmvgaDxvkD3D11ShaderTest, StreamOutputSevenAfterFiveIsASecondVariant)
{
    VMSVGA3DDxvkShader *gs = shader(4, 3, gs_point());
    ASSERT_NE(gs, nullptr);
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
    log_calls();
    // The plan is the same in both calls; the stream-output id alone makes the second one a
    // variant of its own.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 5, &plan, nullptr));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 7, &plan, nullptr));
    EXPECT_EQ(calls("CreateGeometryShaderWithStreamOutput"), 2u);
    EXPECT_EQ(gs->variant_count, 2u);
    EXPECT_EQ(gs->stream_output_id, 7u);
    // Both variants share the DXBC: only the stream output differs.
    EXPECT_EQ(gs->variants->bytecode_size, gs->variants->next->bytecode_size);
    EXPECT_EQ(
        memcmp(gs->variants->bytecode, gs->variants->next->bytecode, gs->variants->bytecode_size),
        0);
    // Without a plan no stream output can be made.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 8, nullptr, nullptr));
    // Destroying record 7 removes its variant and detaches it.
    VMSVGA3DD3D10ShaderOutputSemantic out = {0, 0xf, "SV_Position", 0};
    // The destroy below works on a cached record, so one is made for id 7 first. Variant 5 has no
    // such record and is not touched.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(dxvk, CID, 7, &out, 1, &plan));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_destroy(dxvk, CID, 7));
    EXPECT_EQ(gs->variant_count, 1u);
    EXPECT_EQ(gs->active_variant, nullptr);
    EXPECT_EQ(gs->stream_output_id, NONE);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 5, &plan, nullptr));
    // Variant 5 outlived the removal of 7 and is found again, so the device is not asked.
    EXPECT_EQ(calls("CreateGeometryShaderWithStreamOutput"), 0u);
    // Declarations the shader's outputs cannot feed are the layer's refusal.
    VMSVGA3DD3D10StreamOutputPlan bad = plan;
    // The shader writes no TEXCOORD, so this entry names an output that does not exist.
    bad.declarations[0].semantic_name = "TEXCOORD";
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 9, &bad, nullptr));
    bad = plan;
    // Direct3D 11 limits a stream-output stride to 2048 bytes.
    bad.strides[0] = 4096;
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 4, 9, &bad, nullptr));
    // Neither failed attempt changed the record: variant 5 is still the current one.
    EXPECT_EQ(gs->stream_output_id, 5u);
}

TEST_F(VmvgaDxvkD3D11ShaderTest, StreamOutputRecordsMatchOnEveryOutputField)
{
    // A record is found by its id together with the list of outputs it was made for. A change in
    // the shader's outputs is then a miss, and the plan is worked out again.
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan(), got = {};
    VMSVGA3DD3D10ShaderOutputSemantic outs[2] = {{0, 0xf, "SV_Position", 0}, {1, 0x3, "ATTRIB", 1}};
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(dxvk, CID, 2, outs, 2, &got));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(dxvk, CID, 2, outs, 2, &plan));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(dxvk, CID, 2, outs, 2, &got));
    EXPECT_EQ(got.declaration_count, 1u);
    VMSVGA3DD3D10ShaderOutputSemantic other[2] = {outs[0], outs[1]};
    // One field at a time is changed from the stored list, here the semantic index and below the
    // name, which may also be null without harm to the lookup.
    other[1].semantic_index = 2;
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(dxvk, CID, 2, other, 2, &got));
    other[1] = outs[1];
    other[1].semantic_name = nullptr;
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(dxvk, CID, 2, other, 2, &got));
    // A shorter list is a miss even though its one entry equals the first one stored.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(dxvk, CID, 2, outs, 1, &got));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(dxvk, CID, 2, nullptr, 1, &plan));
    // The array holds two entries and the count says 33, so the refusal has to come from the count
    // before the entries are read.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(dxvk, CID, 2, outs, 33, &plan));
}

TEST_F(VmvgaDxvkD3D11ShaderTest, AVertexShaderGetsOneStreamOutputProxy)
{
    ASSERT_NE(shader(1, 1, vs_passthrough()), nullptr);
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
    // The proxy is a geometry shader made from the vertex shader's own container, and that does
    // not exist before the vertex shader is realised.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(dxvk, CID, 1, 3, &plan));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    log_calls();
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(dxvk, CID, 1, 3, &plan));
    // The second call finds the proxy and only sets it again: one creation, two GSSetShader.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(dxvk, CID, 1, 3, &plan));
    std::vector<zuvo_d3d_test::CallRecord> log = zuvo_d3d_test::call_log_take();
    auto count = [&](const char *m) {
        return std::count_if(log.begin(), log.end(), [&](const auto &c) { return c.method == m; });
    };
    EXPECT_EQ(count("CreateGeometryShaderWithStreamOutput"), 1);
    EXPECT_EQ(count("GSSetShader"), 2);
    // A proxy exists to capture, so a call without a stream-output id is refused.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(dxvk, CID, 1, NONE, &plan));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(dxvk, CID, 1));
    // The proxy was built from the variant's container, so it goes when the shader is invalidated.
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_shader_find(dxvk, CID, 1)->stream_output_proxy, nullptr);
}

// A layout is kept under its own id, the argument before the shader's. The shader matters at
// creation, when the device checks the elements against its input signature.
TEST_F(VmvgaDxvkD3D11ShaderTest, InputLayoutsAgainstTheVertexShader)
{
    ASSERT_NE(shader(1, 1, vs_passthrough()), nullptr);
    ASSERT_NE(shader(2, 1, vs_origin()), nullptr);
    // No DXBC yet: refused before the device.
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 5, 2, nullptr, 0));
    EXPECT_EQ(calls("CreateInputLayout"), 0u);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, nullptr));
    // No elements for a shader without inputs; the one with inputs needs
    // its elements (the device refuses).
    log_calls();
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 5, 2, nullptr, 0));
    EXPECT_NE(dxvk->d3d11_input_layouts, nullptr);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 8, 1, nullptr, 0));
    // Both requests got as far as the device. The one for shader 1 failed there, unlike the first
    // request of this test, which was stopped before it.
    EXPECT_EQ(calls("CreateInputLayout"), 2u);
    // Two float4 of one 32-byte vertex in slot 0: register 0 at offset 0 and register 1 at offset
    // 16.
    VMSVGA3DD3D10HostInputElement e[2] = {{0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, 0, 0},
                                          {1, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, 0, 0}};
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 6, 1, e, 2));
    // A present key is not made again, whatever the elements.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 6, 1, nullptr, 0));
    EXPECT_EQ(calls("CreateInputLayout"), 1u);
    // Refused on the count, as E holds just two elements. The next line is the opposite: a count
    // of one and no elements.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 7, 1, e, 33));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 7, 1, nullptr, 1));
    // Binding: a known layout, an unknown one (none bound), none.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, CID, 6));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, CID, 99));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, CID, NONE));
    // All three reach the device. An id that is not known binds no layout, as NONE does, and
    // leaves no stale one in place.
    EXPECT_EQ(calls("IASetInputLayout"), 3u);
    // Layouts and shaders of the context go in the same call, layout 5 and layout 6 alike.
    vmsvga3d_dxvk_renderer_d3d11_shader_context_destroy(dxvk, CID);
    EXPECT_EQ(dxvk->d3d11_input_layouts, nullptr);
    EXPECT_EQ(dxvk->d3d11_shaders, nullptr);
}

// A container the layer's validator refuses fails the realisation before
// the device is asked, and the process goes on.
TEST_F(VmvgaDxvkD3D11ShaderTest, ARefusedContainerFailsWithoutADeviceCall)
{
    // The undeclared temp is written straight into the bound record, past the parser, which sees
    // only the good program. That leaves the refusal to the validator.
    VMSVGA3DDxvkShader *sh = shader(1, 2, ps_red());
    ASSERT_NE(sh, nullptr);
    // A write to a temp the program never declares.
    sh->info.rewritten_bytecode = program(
        ps_4_0, {ins(DCL_OUTPUT, {dst(OUTPUT, 0)}), ins(MOV, {dst(TEMP, 3), imm(0, 0, 0, 0)}),
                 ins(MOV, {dst(OUTPUT, 0), src(TEMP, 3)}), ins(RET)});
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    EXPECT_EQ(calls("CreatePixelShader"), 0u);
    EXPECT_EQ(sh->active_variant, nullptr);
    // The failed build leaves no half-made variant behind to be found by a later realise.
    EXPECT_EQ(sh->variant_count, 0u);
}

// ---- Queries and predication ----

TEST_F(VmvgaDxvkD3D11ShaderTest, QueryTypesOutsideTheRangeAreRefusedBeforeTheDevice)
{
    log_calls();
    // 0 is Direct3D's event query, refused here as well, and 16 is one past its last query type.
    // The largest value catches a comparison that wraps.
    for (uint32_t type : {0u, 16u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_define(dxvk, CID, 1, type, 0)) << type;
    }
    EXPECT_EQ(zuvo_d3d_test::call_log_take().size(), 0u);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(dxvk, CID, 1, D3D11_QUERY_OCCLUSION, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_exists(dxvk, CID, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_destroy(dxvk, CID, 1));
    // The second destroy finds nothing and still succeeds, as with shaders.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_destroy(dxvk, CID, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_exists(dxvk, CID, 1));
}

TEST_F(VmvgaDxvkD3D11ShaderTest, GetDataPendingFailureAndPredicates)
{
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(dxvk, CID, 1, D3D11_QUERY_OCCLUSION, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_begin(dxvk, CID, 1, true));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_end(dxvk, CID, 1, true));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_pending(dxvk, CID, 1));
    // The list holds this one query, so its head is the query just defined.
    VMSVGA3DDxvkQuery *q = dxvk->d3d11_queries;
    uint64_t count = 77;
    // Set to true, and COUNT to 77, so that the not-ready answer and the result below must have
    // been written by the calls.
    bool ready = true;
    // Not ready yet: pending stays, nothing cached.
    zuvo_d3d_test::script_pending(q->query, 1);
    // Not ready is a success with READY false. A false return is kept for real failures, as
    // further down.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_get_data(dxvk, CID, 1, &count, 8, 0, &ready));
    EXPECT_FALSE(ready);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_pending(dxvk, CID, 1));
    const void *data = nullptr;
    uint32_t size = 0;
    bool failed = true;
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d11_query_cached_result(dxvk, CID, 1, &data, &size, &failed));
    // Ready: the result is cached.
    ASSERT_TRUE(wait_query(dxvk, 1, &count, 8));
    // Nothing was drawn between begin and end, so the right answer is zero and not the 77 put
    // there.
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_pending(dxvk, CID, 1));
    ASSERT_TRUE(
        vmsvga3d_dxvk_renderer_d3d11_query_cached_result(dxvk, CID, 1, &data, &size, &failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(size, 8u);
    // A failing GetData caches a failure.
    zuvo_d3d_test::fail_call("ID3D11DeviceContext", "GetData", 1, E_FAIL);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_get_data(dxvk, CID, 1, &count, 8, 0, &ready));
    ASSERT_TRUE(
        vmsvga3d_dxvk_renderer_d3d11_query_cached_result(dxvk, CID, 1, &data, &size, &failed));
    // The failure is stored like a result, but without data, so a later reader learns that the
    // query failed and does not wait for it.
    EXPECT_TRUE(failed);
    EXPECT_EQ(data, nullptr);
    // Begin forgets the completion.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_begin(dxvk, CID, 1, true));
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d11_query_cached_result(dxvk, CID, 1, &data, &size, &failed));
    // A size of 8 with no place to put the bytes is refused. The query is still open here and is
    // ended on the next line.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_get_data(dxvk, CID, 1, nullptr, 8, 0, &ready));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_end(dxvk, CID, 1, true));
    // A predicate is never pending after End.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(
        dxvk, CID, 2, D3D11_QUERY_OCCLUSION_PREDICATE, D3D11_QUERY_MISC_PREDICATEHINT));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_begin(dxvk, CID, 2, true));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_end(dxvk, CID, 2, true));
    // The device reads a predicate itself when drawing, so nobody has to poll for it and it is not
    // marked as pending.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_query_pending(dxvk, CID, 2));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, 2, true, false));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, 9, true, false));
    // With predication switched off the id is not looked up, so the unknown 9, refused a line
    // above, is accepted.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, 9, false, false));
    vmsvga3d_dxvk_renderer_d3d11_query_context_destroy(dxvk, CID);
    EXPECT_EQ(dxvk->d3d11_queries, nullptr);
}

// A quad of 100 x 50 pixels drawn through shaders and an input layout made
// here: the occlusion query counts 5,000 samples, the pixels are the pixel
// shader's, and a draw predicated on the quad being visible is skipped.
TEST_F(VmvgaDxvkD3D11ShaderTest, OcclusionCountAndPredicatedDraw)
{
    ASSERT_NE(shader(1, 1, vs_passthrough()), nullptr);
    ASSERT_NE(shader(2, 2, ps_red()), nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, nullptr));
    VMSVGA3DD3D10HostInputElement e[2] = {{0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, 0, 0},
                                          {1, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, 0, 0}};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 1, 1, e, 2));
    // 100 pixels of 128 are 200/128 of the two clip-space units, so x1 is 0.5625. 50 rows of 64
    // are 100/64 downwards, so y1 is -0.5625.
    const float x1 = -1 + 200.0f / 128, y1 = 1 - 100.0f / 64;
    // A vertex is a position and an attribute of zeros, 32 bytes in all. The order top left, top
    // right, bottom left, bottom right suits a triangle strip.
    const float quad[4][8] = {{-1, 1, 0, 1, 0, 0, 0, 0},
                              {x1, 1, 0, 1, 0, 0, 0, 0},
                              {-1, y1, 0, 1, 0, 0, 0, 0},
                              {x1, y1, 0, 1, 0, 0, 0, 0}};
    VMSVGA3DD3D10CreateDesc bd = {};
    bd.valid = true;
    // 1 is Direct3D's number for a buffer, which is sized by byte_width and has no height.
    bd.resource_dimension = 1;
    bd.byte_width = sizeof(quad);
    bd.bind_flags = D3D11_BIND_VERTEX_BUFFER;
    bd.initial_subresource_count = 1;
    VMSVGA3DDxvkSurface *vb = surface(10, bd, quad, sizeof(quad));
    VMSVGA3DDxvkSurface *rt = surface(11, texture_desc(128, 64, D3D11_BIND_RENDER_TARGET));
    VMSVGA3DD3D10RTVDesc rd = {};
    rd.format = RGBA8;
    rd.view_dimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, CID, 1, rt, &rd));
    const float clear[4] = {0, 0, 0, 0};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, CID, 1, clear));
    uint32_t rtv = 1, stride = 32, offset = 0;
    const VMSVGA3DDxvkSurface *vbs[1] = {vb};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, CID, 1, &rtv, NONE, 0));
    const D3D11_VIEWPORT vp = {0, 0, 128, 64, 0, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_viewports(dxvk, 1, &vp));
    // 5 is the triangle strip, so four vertices make the two triangles of the quad.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_primitive_topology(dxvk, 5));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 1, vbs, &stride, &offset));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, CID, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 1, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 2, 2));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(dxvk, CID, 1, D3D11_QUERY_OCCLUSION, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(
        dxvk, CID, 2, D3D11_QUERY_OCCLUSION_PREDICATE, D3D11_QUERY_MISC_PREDICATEHINT));
    // One occlusion query at a time (the device counts one per draw).
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_begin(dxvk, CID, 1, true));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 4, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_end(dxvk, CID, 1, true));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_begin(dxvk, CID, 2, true));
    // The same quad again, now for the predicate, which becomes true because samples pass.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 4, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_end(dxvk, CID, 2, true));
    uint64_t samples = 0;
    ASSERT_TRUE(wait_query(dxvk, 1, &samples, 8));
    // 100 x 50 pixels with one sample each. The triangles' shared edge must not be counted twice.
    EXPECT_EQ(samples, 5000u);
    // Rows 10 to 19 of the target through the box readback: red inside
    // the quad's 100 columns, clear outside.
    std::vector<uint8_t> rows(128 * 4 * 10, 0xcc);
    // Left, top, front, then right, bottom, back, the last three exclusive: rows 10 to 19 are ten
    // rows.
    VMSVGA3DD3D10Box box = {0, 10, 0, 128, 20, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, rt, 0, &box, rows.data(), 128 * 4, 128 * 4, 10, 128 * 4 * 10, 1));
    for (uint32_t y = 0; y < 10; y++) {
        // Columns 99 and 100 are the last one inside and the first one outside, so a quad one
        // pixel too wide or too narrow fails.
        for (uint32_t x : {0u, 99u, 100u, 127u}) {
            const uint8_t *p = &rows[(y * 128 + x) * 4];
            uint8_t want = x < 100 ? 0xff : 0;
            EXPECT_EQ(p[0], want) << x << "," << y + 10;
            EXPECT_EQ(p[3], want) << x << "," << y + 10;
        }
    }
    // Predicated on "visible": the second draw, in another colour, is
    // skipped; predicated on "hidden" it draws.
    const float green[4] = {0, 1, 0, 1};
    // Cleared before the predicate is set, because Direct3D 11 applies predication to clears as
    // well as draws.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, CID, 1, green));
    // Direct3D skips the draw when the predicate's result equals the value given. The quad was
    // visible, so with true the draw is left out and the green stays.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, 2, true, true));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 4, 0));
    // Taken off before the readback, whose copy to the staging texture would be subject to the
    // predicate too.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, NONE, false, false));
    uint8_t px[4] = {};
    VMSVGA3DD3D10Box one = {5, 5, 0, 6, 6, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, rt, 0, &one, px, 4, 4,
                                                                      1, 4, 1));
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[1], 0xffu);
    // The result is still true and no longer equals the value, so this draw goes ahead and pixel
    // (5, 5) turns red.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, 2, true, false));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 4, 0));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_predication(dxvk, CID, NONE, false, false));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, rt, 0, &one, px, 4, 4,
                                                                      1, 4, 1));
    EXPECT_EQ(px[0], 0xffu);
    EXPECT_EQ(px[1], 0u);
}

// ---- Copies and readbacks ----

// A 64 x 32 texture whose texel (x, y) is (x, y, x ^ y, 0xff).
std::vector<uint8_t> pattern(uint32_t w, uint32_t h)
{
    // Below 256 in both directions a texel spells out its own position, so wrong bytes show which
    // texel was read. Texel (5, 3) is 5, 3, 6, 255.
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *t = &p[(size_t(y) * w + x) * 4];
            t[0] = uint8_t(x);
            t[1] = uint8_t(y);
            t[2] = uint8_t(x ^ y);
            t[3] = 0xff;
        }
    }
    return p;
}

TEST_F(VmvgaDxvkD3D11ShaderTest, BoxReadbackRowsTenToNineteenAndTheKeptStaging)
{
    std::vector<uint8_t> texels = pattern(64, 32);
    VMSVGA3DDxvkSurface *s =
        surface(1, texture_desc(64, 32, D3D11_BIND_SHADER_RESOURCE), texels.data(), 64 * 4);
    std::vector<uint8_t> out(64 * 4 * 10);
    VMSVGA3DD3D10Box box = {0, 10, 0, 64, 20, 1};
    // Nine rows are announced for a box of ten. The refusal comes before any staging texture is
    // made, as the next check shows.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, s, 0, &box, out.data(),
                                                                       256, 256, 9, 2560, 1));
    EXPECT_EQ(s->d3d11_readback_staging_2d, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, s, 0, &box, out.data(),
                                                                      256, 256, 10, 2560, 1));
    EXPECT_EQ(memcmp(out.data(), texels.data() + 10 * 256, out.size()), 0);
    void *staging = s->d3d11_readback_staging_2d;
    ASSERT_NE(staging, nullptr);
    // At least the box and not exactly its size: the staging texture may be made larger, to serve
    // later boxes.
    EXPECT_GE(s->d3d11_readback_staging_height, 10u);
    EXPECT_GE(s->d3d11_readback_staging_width, 64u);
    // A smaller box reuses it.
    log_calls();
    VMSVGA3DD3D10Box small = {3, 1, 0, 7, 3, 1};
    uint8_t two[2][16];
    // Four texels of 4 bytes in two rows: a 16-byte pitch and 32 bytes in all.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, s, 0, &small, &two[0][0], 16, 16, 2, 32, 1));
    EXPECT_EQ(calls("CreateTexture2D"), 0u);
    EXPECT_EQ(s->d3d11_readback_staging_2d, staging);
    // The second row read is source row 2, from column 3.
    EXPECT_EQ(memcmp(two[1], texels.data() + 2 * 256 + 3 * 4, 16), 0);
    // Boxes outside the subresource, and layouts that do not add up.
    struct Case {
        const char *name;
        VMSVGA3DD3D10Box box;
        uint32_t row_bytes, row_pitch, rows;
    } bad[] = {
        {"right past the width", {60, 0, 0, 65, 1, 1}, 20, 20, 1},
        {"bottom past the height", {0, 31, 0, 4, 33, 1}, 16, 16, 2},
        {"empty", {4, 0, 0, 4, 1, 1}, 16, 16, 1},
        {"wrapped", {0xFFFFFFF0u, 0, 0, 0x10, 1, 1}, 16, 16, 1},
        {"back 2", {0, 0, 0, 4, 1, 2}, 16, 16, 1},
        {"row bytes over the pitch", {0, 0, 0, 4, 1, 1}, 32, 16, 1},
    };
    // In the wrapped case, right minus left comes out as 0x20 in 32 bits and looks like a plain
    // width, so the edges themselves have to be checked against the texture.
    for (const Case &c : bad) {
        EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
            dxvk, s, 0, &c.box, out.data(), c.row_bytes, c.row_pitch, c.rows, 2560, 1))
            << c.name;
    }
    // The whole subresource without a box, and more rows than it has.
    std::vector<uint8_t> all(texels.size());
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, s, 0, nullptr, all.data(), 256, 256, 32, 256 * 32, 1));
    EXPECT_EQ(all, texels);
    std::vector<uint8_t> more(256 * 40);
    // The buffer is large enough for 40 rows but the texture has 32. Without a box the row count
    // is still held to the subresource.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, s, 0, nullptr, more.data(), 256, 256, 40, 256 * 40, 1));
}

TEST_F(VmvgaDxvkD3D11ShaderTest, AsyncReadbackPendingThenCompleteAndAnotherSubresourceFails)
{
    std::vector<uint8_t> texels = pattern(16, 8);
    // Made by hand, since surface() passes initial data for one level only.
    VMSVGA3DD3D10CreateDesc d = texture_desc(16, 8, D3D11_BIND_SHADER_RESOURCE);
    d.mip_levels = 2;
    d.initial_subresource_count = 2;
    VMSVGA3DDxvkSurface *s = vmsvga3d_dxvk_renderer_surface_create(dxvk, 1);
    surfaces.push_back(s);
    std::vector<uint8_t> mip1(8 * 4 * 4, 0x40);
    // Level 0 has 8 rows of 64 bytes, and level 1 is half that in both directions: 4 rows of 32.
    VMSVGA3DDxvkSubresourceData init[2] = {{texels.data(), 64, 512}, {mip1.data(), 32, 128}};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, init, 2));
    std::vector<uint8_t> out(texels.size());
    // Polled with the same arguments until the copy is done, as the
    // command-buffer executor polls it.
    auto poll = [&](uint32_t sub, uint8_t *data, uint32_t row_bytes, uint32_t rows) {
        // Starts as in flight so that the loop is entered. A copy that never finishes comes back
        // as in flight after all the rounds and fails the comparison at the caller.
        VMSVGA3DDxvkAsyncReadbackResult r = VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT;
        for (int i = 0; i < 120000 && r == VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT; i++) {
            // The first try is made at once and the sleeps come between tries.
            if (i) {
                g_usleep(1000);
            }
            r = vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(
                dxvk, s, sub, data, row_bytes, row_bytes, rows, row_bytes * rows, 1);
        }
        return r;
    };
    // Makes the Map answer that the device is still busy, so the in-flight state is reached
    // however quick the device is.
    zuvo_d3d_test::fail_call("ID3D11DeviceContext", "Map", 1, DXGI_ERROR_WAS_STILL_DRAWING);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(dxvk, s, 0, out.data(), 64,
                                                                      64, 8, 512, 1),
              VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT);
    EXPECT_TRUE(s->d3d11_shadow_readback_pending);
    // The staging texture is kept on the surface between calls and ties the later polls to the
    // copy already under way.
    void *staging = s->d3d11_shadow_readback_staging;
    ASSERT_NE(staging, nullptr);
    log_calls();
    EXPECT_EQ(poll(0, out.data(), 64, 8), VMSVGA3D_DXVK_ASYNC_READBACK_DONE);
    // The polls copied nothing again.
    EXPECT_EQ(calls("CopySubresourceRegion"), 0u);
    EXPECT_EQ(out, texels);
    EXPECT_FALSE(s->d3d11_shadow_readback_pending);
    // Released on completion, so the next readback starts with a copy of its own.
    EXPECT_EQ(s->d3d11_shadow_readback_staging, nullptr);
    // Pending for level 0, polled for level 1: failed, and dropped.
    zuvo_d3d_test::fail_call("ID3D11DeviceContext", "Map", 1, DXGI_ERROR_WAS_STILL_DRAWING);
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(dxvk, s, 0, out.data(), 64,
                                                                      64, 8, 512, 1),
              VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT);
    // One readback can be pending on a surface. This call asks for level 1 with other sizes, so
    // its answer cannot come from the copy of level 0, and the pending state is cleared for a
    // fresh start.
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(dxvk, s, 1, out.data(), 32,
                                                                      32, 4, 128, 1),
              VMSVGA3D_DXVK_ASYNC_READBACK_FAILED);
    EXPECT_FALSE(s->d3d11_shadow_readback_pending);
    EXPECT_EQ(s->d3d11_shadow_readback_staging, nullptr);
    // Level 1 on its own.
    std::vector<uint8_t> small(mip1.size());
    EXPECT_EQ(poll(1, small.data(), 32, 4), VMSVGA3D_DXVK_ASYNC_READBACK_DONE);
    EXPECT_EQ(small, mip1);
    // A subresource past the last fails; more rows than the mip has too.
    EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_async(dxvk, s, 2, out.data(), 64,
                                                                      64, 8, 512, 1),
              VMSVGA3D_DXVK_ASYNC_READBACK_FAILED);
    std::vector<uint8_t> big(64 * 20);
    EXPECT_EQ(poll(0, big.data(), 64, 20), VMSVGA3D_DXVK_ASYNC_READBACK_FAILED);
    // What only the blocking readback serves.
    s->d3d9_resident = true;
    // With a Direct3D 9 copy in play the asynchronous path declines: this answer is not a failure
    // and sends the caller to the blocking readback.
    EXPECT_EQ(poll(0, out.data(), 64, 8), VMSVGA3D_DXVK_ASYNC_READBACK_SYNC);
    // The flag was set by hand and no such copy exists, so it is put back before anything else
    // looks at the surface.
    s->d3d9_resident = false;
}

TEST_F(VmvgaDxvkD3D11ShaderTest, CopiesResolveAndStructureCount)
{
    std::vector<uint8_t> texels = pattern(16, 8);
    VMSVGA3DDxvkSurface *src =
        surface(1, texture_desc(16, 8, D3D11_BIND_SHADER_RESOURCE), texels.data(), 64);
    VMSVGA3DDxvkSurface *dst = surface(2, texture_desc(16, 8, D3D11_BIND_SHADER_RESOURCE));
    // Columns 4 to 7 of rows 2 and 3, which the copy places at (1, 1): source (4, 2) lands on
    // destination (1, 1).
    VMSVGA3DD3D10Box box = {4, 2, 0, 8, 4, 1};
    ASSERT_TRUE(
        vmsvga3d_dxvk_renderer_d3d11_copy_subresource_region(dxvk, dst, 0, 1, 1, 0, src, 0, &box));
    // The region copy needs an explicit box; copying all of a surface is copy_resource's work.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_copy_subresource_region(dxvk, dst, 0, 1, 1, 0, src, 0,
                                                                      nullptr));
    uint8_t px[16];
    VMSVGA3DD3D10Box at = {1, 2, 0, 5, 3, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, dst, 0, &at, px, 16, 16,
                                                                      1, 16, 1));
    // Destination row 2 came from source row 3, starting at column 4.
    EXPECT_EQ(memcmp(px, texels.data() + 3 * 64 + 4 * 4, 16), 0);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_copy_resource(dxvk, dst, src));
    std::vector<uint8_t> all(texels.size());
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, dst, 0, nullptr, all.data(), 64, 64, 8, 512, 1));
    EXPECT_EQ(all, texels);
    // A 4-sample target cleared to one colour resolves to it.
    VMSVGA3DDxvkSurface *ms = surface(3, texture_desc(16, 8, D3D11_BIND_RENDER_TARGET, 4));
    VMSVGA3DD3D10RTVDesc rd = {};
    rd.format = RGBA8;
    // The view has to be of the multisampled kind to match a texture with four samples.
    rd.view_dimension = D3D11_RTV_DIMENSION_TEXTURE2DMS;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, CID, 1, ms, &rd));
    // Times 255 these are 51, 102, 153 and 255 exactly, so the comparison does not hang on how the
    // device rounds.
    const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, CID, 1, colour));
    // The destination held the copied pattern until here, so the uniform colour read back is the
    // resolve's doing.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_resolve_subresource(dxvk, dst, 0, ms, 0, RGBA8));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, dst, 0, nullptr, all.data(), 64, 64, 8, 512, 1));
    for (size_t i = 0; i < all.size(); i += 4) {
        ASSERT_EQ(all[i + 0], 51) << i;
        ASSERT_EQ(all[i + 1], 102) << i;
        ASSERT_EQ(all[i + 2], 153) << i;
        ASSERT_EQ(all[i + 3], 255) << i;
    }
    // The readback of a multisampled surface is refused.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, ms, 0, nullptr, all.data(), 64, 64, 8, 512, 1));
    // No destination, or one that is not a buffer: no device call.
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_copy_structure_count(dxvk, nullptr, 0, CID, NONE));
    // DST is a texture, and a structure count can be written only to a buffer.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_copy_structure_count(dxvk, dst, 0, CID, NONE));
    EXPECT_EQ(calls("CopyStructureCount"), 0u);
}

// Uploads: a host-less surface needs nothing; a Direct3D 9 one is refused.
TEST_F(VmvgaDxvkD3D11ShaderTest, UpdateSubresourceByResidency)
{
    // Created but not materialised, so the CPU image is all there is. The upload succeeds without
    // a device call because there is no host copy to keep up to date.
    VMSVGA3DDxvkSurface *cpu = vmsvga3d_dxvk_renderer_surface_create(dxvk, 5);
    surfaces.push_back(cpu);
    uint8_t bytes[16] = {1, 2, 3, 4};
    VMSVGA3DD3D10Box box = {0, 0, 0, 1, 1, 1};
    log_calls();
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_update_subresource(dxvk, cpu, 0, &box, bytes, 16, 16));
    EXPECT_EQ(zuvo_d3d_test::call_log_take().size(), 0u);
    // Now marked as held by Direct3D 9: this function cannot reach that copy and says so, where
    // success would leave the copy out of date.
    cpu->d3d9_resident = true;
    EXPECT_FALSE(
        vmsvga3d_dxvk_renderer_d3d11_update_subresource(dxvk, cpu, 0, &box, bytes, 16, 16));
    cpu->d3d9_resident = false;
    VMSVGA3DDxvkSurface *s = surface(6, texture_desc(4, 4, D3D11_BIND_SHADER_RESOURCE));
    // A row pitch of 0 is refused even though the box is a single row.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_update_subresource(dxvk, s, 0, &box, bytes, 0, 16));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_update_subresource(dxvk, s, 0, &box, bytes, 16, 16));
    uint8_t px[4];
    ASSERT_TRUE(
        vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(dxvk, s, 0, &box, px, 4, 4, 1, 4, 1));
    EXPECT_EQ(memcmp(px, bytes, 4), 0);
}

} // namespace

namespace
{

// Through the table: the real renderer's entries answer; a table without
// them fails every call, and a destroy of what it cannot hold succeeds.
TEST_F(VmvgaDxvkD3D11ShaderTest, TheTableRoutesTheCalls)
{
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    VMSVGA3DD3D10ShaderInfo info;
    Tokens t = vs_passthrough();
    ASSERT_NE(vmsvga3d_d3d10_shader_parse(t.data(), uint32_t(t.size() * 4), &info), 0u);
    // The table's bind defines the record and copies the info.
    ASSERT_TRUE(ops->d3d11_shader_bind_info(dxvk, CID, 1, 1, &info));
    // The caller's info still has its code after this bind, which is why the same INFO can be
    // bound again below as shader 2.
    EXPECT_FALSE(info.rewritten_bytecode.empty());
    uint32_t type = 0;
    // Returns the record's own info and reports its type through the last argument.
    VMSVGA3DD3D10ShaderInfo *held = ops->d3d11_shader_info(dxvk, CID, 1, &type);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(held->rewritten_bytecode, info.rewritten_bytecode);
    uint64_t generation = 0;
    EXPECT_TRUE(ops->d3d11_shader_generation(dxvk, CID, 1, &generation));
    EXPECT_TRUE(ops->d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    // Bound again as another type: a new record of that type.
    Tokens p = ps_red();
    VMSVGA3DD3D10ShaderInfo pixel;
    ASSERT_NE(vmsvga3d_d3d10_shader_parse(p.data(), uint32_t(p.size() * 4), &pixel), 0u);
    ASSERT_TRUE(ops->d3d11_shader_bind_info(dxvk, CID, 1, 2, &pixel));
    EXPECT_NE(ops->d3d11_shader_info(dxvk, CID, 1, &type), nullptr);
    EXPECT_EQ(type, 2u);
    uint64_t next = 0;
    EXPECT_TRUE(ops->d3d11_shader_generation(dxvk, CID, 1, &next));
    // The counter goes on across the replaced record, so a generation from the old vertex shader
    // cannot match the new pixel shader.
    EXPECT_GT(next, generation);
    // The proxy of a cached stream-output record, by its id.
    ASSERT_TRUE(ops->d3d11_shader_bind_info(dxvk, CID, 2, 1, &info));
    ASSERT_TRUE(ops->d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, nullptr));
    // No stream-output record 4 exists yet. The table's call takes just the id and looks the plan
    // up, where the renderer's own function is handed the plan.
    EXPECT_FALSE(ops->d3d11_stream_output_proxy_set(dxvk, CID, 2, 4));
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
    // An empty output list without a pointer is accepted; a pointer is needed only when the count
    // is above zero.
    ASSERT_TRUE(ops->d3d11_stream_output_cache(dxvk, CID, 4, nullptr, 0, &plan));
    EXPECT_TRUE(ops->d3d11_stream_output_proxy_set(dxvk, CID, 2, 4));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_query_define(dxvk, CID, 1, D3D11_QUERY_OCCLUSION, 0));
    // A table without the entries.
    vmsvga3d_set_renderer(&vmsvga3d_no_renderer);
    // The query is still held by the renderer. The answer is no because this table has no entry to
    // ask.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_query_exists(dxvk, CID, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_shader_destroy(dxvk, CID, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_stream_output_destroy(dxvk, CID, 4));
    // Without a device even a destroy fails, whichever table is set.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_shader_destroy(nullptr, CID, 1));
    SVGA3dBox box = {0, 0, 0, 1, 1, 1};
    SVGA3dSize size = {1, 1, 1};
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_present_blt(dxvk, nullptr, 0, 0, &box, &size, false, nullptr,
                                                 0, 0, &box, &size));
    // Null brings back the table in force before the swap. The query and the shader are there
    // again, so the destroy with the empty table had freed nothing, and the one below really does.
    vmsvga3d_set_renderer(nullptr);
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_query_exists(dxvk, CID, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_shader_destroy(dxvk, CID, 1));
    EXPECT_EQ(vmsvga3d_dxvk_d3d11_shader_find(dxvk, CID, 1), nullptr);
}

// Seeded mutations of guest streams, parsed by the DX layer and realised
// here: whatever the parser lets through, the layer's validator decides
// before the compiler sees it, and the process lives through every case.
// The run is in a process of its own, so that an abort is reported instead
// of ending the test binary; started afresh with a renderer of its own, as
// a child forked from this one would inherit the driver's locks without the
// threads that hold them.
TEST_F(VmvgaDxvkD3D11ShaderTest, MutatedStreamsNeverEndTheProcess)
{
    in_a_fresh_process([&] {
        struct Source {
            Tokens tokens;
            uint32_t type;
        } sources[] = {{vs_passthrough(), 1}, {ps_red(), 2}, {gs_point(), 3}, {vs_origin(), 1}};
        // The seed is fixed, so a failing case comes back with the same number on the next run.
        uint32_t seed = 0x2127u, id = 100, realised = 0;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a few steps, so they are shifted out
            // before the value is used in a remainder.
            return seed >> 8;
        };
        for (const Source &src : sources) {
            for (int round = 0; round < 150; round++) {
                Tokens t = src.tokens;
                // One to three changes a stream, all applied before it is parsed.
                for (uint32_t m = 1 + next() % 3; m; m--) {
                    // Starts at 2 to keep the version and length tokens, without which the parser
                    // would turn away the stream before looking at an instruction.
                    size_t at = 2 + next() % (t.size() - 2);
                    // Three kinds of damage: one flipped bit, a whole token replaced by a small
                    // number that may pass as an index or a count, and a new low byte under intact
                    // upper bits.
                    switch (next() % 3) {
                    case 0:
                        t[at] ^= 1u << (next() % 32);
                        break;
                    case 1:
                        t[at] = next() % 64;
                        break;
                    default:
                        t[at] = (t[at] & ~0xffu) | (next() & 0xff);
                        break;
                    }
                }
                VMSVGA3DD3D10ShaderInfo info;
                if (!vmsvga3d_d3d10_shader_parse(t.data(), uint32_t(t.size() * 4), &info)) {
                    continue;
                }
                // The parser and the renderer have to agree: what parsed must be taken by define
                // and bind. Only realising may still refuse it.
                ASSERT_TRUE(
                    vmsvga3d_dxvk_renderer_d3d11_shader_object_define(dxvk, CID, id, src.type) &&
                    vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(dxvk, CID, id, &info))
                    << "a parsed stream the layer would not take, case " << id;
                VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
                // Adds 1 for a success. A refusal is an allowed outcome here, so it is counted and
                // not asserted. Geometry shaders are given a stream output so that this path is
                // run as well.
                realised += vmsvga3d_dxvk_renderer_d3d11_shader_realize(
                    dxvk, CID, id, src.type == 3 ? 5 : NONE, &plan, nullptr);
                // Dropped after each case, so 600 streams do not pile up device shaders.
                vmsvga3d_dxvk_renderer_d3d11_shader_destroy(dxvk, CID, id);
                // Moves on only for streams that parsed, so ID less 100 is their number in the
                // summary.
                id++;
            }
        }
        fprintf(stderr, "mutated streams: %u parsed, %u realised\n", id - 100, realised);
    });
}

} // namespace

namespace
{

// v0 to the position only.
Tokens vs_position()
{
    // One input and no second output, so the 16-byte points below are a complete vertex.
    return program(vs_4_0, {ins(DCL_INPUT, {dst(INPUT, 0)}),
                            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({SV_POSITION})}),
                            ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}), ins(RET)});
}

// Each point becomes a quad of half a unit: a strip of four vertices.
Tokens gs_point_to_quad()
{
    constexpr uint32_t ADD = 0;
    // Offsets from the point in strip order: top left, top right, bottom left, bottom right. Half
    // a clip-space unit is a quarter of the target, 16 pixels of 64.
    const float corners[4][2] = {
        {-0.25f, 0.25f}, {0.25f, 0.25f}, {-0.25f, -0.25f}, {0.25f, -0.25f}};
    Tokens body[4];
    for (int i = 0; i < 4; i++) {
        // The last two components add 0, so depth and w stay the point's own and the offsets are
        // not scaled.
        body[i] = ins(ADD, {dst(OUTPUT, 0), src2(INPUT, 0, 0),
                            imm(f2u(corners[i][0]), f2u(corners[i][1]), 0, 0)});
    }
    // The output topology 5 is a triangle strip, and the four vertices stay one strip as nothing
    // cuts it between the emits.
    return program(gs_4_0, {ins(DCL_GS_INPUT, {}, 1), ins(DCL_GS_OUTPUT, {}, 5),
                            ins(DCL_INPUT_SIV, {raw({0x002010F2, 1, 0}), raw({SV_POSITION})}),
                            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({SV_POSITION})}),
                            ins(DCL_MAXOUT, {raw({4})}), body[0], ins(EMIT), body[1], ins(EMIT),
                            body[2], ins(EMIT), body[3], ins(EMIT), ins(RET)});
}

// Two points expanded to quads by a geometry shader with stream output
// (nothing rasterized), the captured triangles drawn back with DrawAuto:
// the quads' pixels are the pixel shader's and nothing else is.
TEST_F(VmvgaDxvkD3D11ShaderTest, StreamOutputCapturedAndDrawnBackWithDrawAuto)
{
    ASSERT_NE(shader(1, 1, vs_position()), nullptr);
    ASSERT_NE(shader(2, 2, ps_red()), nullptr);
    ASSERT_NE(shader(3, 3, gs_point_to_quad()), nullptr);
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 2, NONE, nullptr, nullptr));
    // The plan belongs to the geometry shader alone, under stream-output id 1; the other two
    // stages are realised without one.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 3, 1, &plan, nullptr));
    VMSVGA3DD3D10HostInputElement e = {0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, 0, 0};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 1, 1, &e, 1));
    const float points[2][4] = {{-0.5f, 0.5f, 0, 1}, {0.5f, -0.5f, 0, 1}};
    VMSVGA3DD3D10CreateDesc bd = {};
    bd.valid = true;
    bd.resource_dimension = 1;
    bd.byte_width = sizeof(points);
    bd.bind_flags = D3D11_BIND_VERTEX_BUFFER;
    VMSVGA3DDxvkSurface *vb = surface(10, bd, points, sizeof(points));
    // Stream output writes a strip as separate triangles, so a quad is 6 vertices and not 4. Two
    // quads of 6 positions of 16 bytes are 192 bytes.
    bd.byte_width = 2 * 6 * 16;
    // Both uses are declared at creation, as the buffer is written in the first pass and read as
    // vertices in the second.
    bd.bind_flags = D3D11_BIND_VERTEX_BUFFER | D3D11_BIND_STREAM_OUTPUT;
    VMSVGA3DDxvkSurface *so = surface(11, bd);
    VMSVGA3DDxvkSurface *rt = surface(12, texture_desc(64, 64, D3D11_BIND_RENDER_TARGET));
    VMSVGA3DD3D10RTVDesc rd = {};
    rd.format = RGBA8;
    rd.view_dimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_render_target_view_ensure(dxvk, CID, 1, rt, &rd));
    const float clear[4] = {0, 0, 0, 0};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_clear_render_target_view(dxvk, CID, 1, clear));
    uint32_t rtv = 1, stride = 16, offset = 0;
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_render_targets(dxvk, CID, 1, &rtv, NONE, 0));
    const D3D11_VIEWPORT vp = {0, 0, 64, 64, 0, 1};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_viewports(dxvk, 1, &vp));
    // Pass 1: points through the geometry shader into the buffer.
    const VMSVGA3DDxvkSurface *vbs[1] = {vb};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 1, vbs, &stride, &offset));
    // 1 is the point list, which is what the geometry shader declares as its input.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_primitive_topology(dxvk, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, CID, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 1, 1));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 3, 3));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, 2, 2));
    const VMSVGA3DDxvkSurface *targets[4] = {so, nullptr, nullptr, nullptr};
    const uint32_t offsets[4] = {0, 0, 0, 0};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_stream_output_targets(dxvk, targets, offsets));
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw(dxvk, 2, 0));
    const VMSVGA3DDxvkSurface *none[4] = {};
    // Unbound before the second pass: Direct3D 11 does not let a buffer be an output and a vertex
    // input at the same time.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_stream_output_targets(dxvk, none, offsets));
    // Filled with a value the target does not hold, so the zeros counted below were read from the
    // device.
    std::vector<uint8_t> pixels(64 * 64 * 4, 0xcc);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, rt, 0, nullptr, pixels.data(), 256, 256, 64, 256 * 64, 1));
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0), long(pixels.size()))
        << "nothing is rasterized while capturing";
    // Pass 2: the captured triangles as vertices.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_set(dxvk, CID, NONE, 3));
    const VMSVGA3DDxvkSurface *captured[1] = {so};
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_vertex_buffers(dxvk, 0, 1, captured, &stride, &offset));
    // 4 is the triangle list, matching the separate triangles in the buffer. With the geometry
    // shader off, they go straight to the rasterizer.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_set_primitive_topology(dxvk, 4));
    // No count is given: the device works it out from what was captured, 192 bytes at a stride of
    // 16, so 12 vertices.
    ASSERT_TRUE(vmsvga3d_dxvk_d3d11_draw_auto(dxvk));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
        dxvk, rt, 0, nullptr, pixels.data(), 256, 256, 64, 256 * 64, 1));
    // Quads over pixels 8..23 of (8..23) and of (40..55) in x and y.
    for (uint32_t y = 0; y < 64; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            // The point at (-0.5, 0.5) spans x from -0.75 to -0.25, which is pixels 8 to 23 of 64,
            // and y from 0.75 down to 0.25, the same rows. The other point gives 40 to 55.
            bool in =
                (x >= 8 && x < 24 && y >= 8 && y < 24) || (x >= 40 && x < 56 && y >= 40 && y < 56);
            ASSERT_EQ(pixels[(y * 64 + x) * 4], in ? 0xff : 0) << x << "," << y;
        }
    }
}

} // namespace

namespace
{

// The renderer's guest-object purge leaves no shader, stream-output record,
// input layout or query behind.
TEST_F(VmvgaDxvkD3D11ShaderTest, TheGuestObjectPurgeFreesEveryRecord)
{
    ASSERT_NE(shader(1, 1, vs_origin()), nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_shader_realize(dxvk, CID, 1, NONE, nullptr, nullptr));
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(dxvk, CID, 1, 1, nullptr, 0));
    VMSVGA3DD3D10StreamOutputPlan plan = position_plan();
    // A record needs no shader of its own, so an empty output list is enough to have one in the
    // list.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(dxvk, CID, 1, nullptr, 0, &plan));
    // Defined in context 2 while the rest is in context 1, so the purge has to cover more than one
    // context.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_query_define(dxvk, 2, 1, D3D11_QUERY_OCCLUSION, 0));
    vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, false);
    EXPECT_EQ(dxvk->d3d11_shaders, nullptr);
    EXPECT_EQ(dxvk->d3d11_input_layouts, nullptr);
    EXPECT_EQ(dxvk->d3d11_stream_outputs, nullptr);
    EXPECT_EQ(dxvk->d3d11_queries, nullptr);
}

} // namespace

namespace
{

// Rectangles of a screen target read back together: only their pixels are
// written, into the image and the second buffer at its own pitch; one bad
// rectangle fails the call before the device does anything.
TEST_F(VmvgaDxvkD3D11ShaderTest, BatchedRectangleReadbackWritesOnlyTheRectangles)
{
    std::vector<uint8_t> texels = pattern(64, 32);
    VMSVGA3DDxvkSurface *s =
        surface(1, texture_desc(64, 32, D3D11_BIND_RENDER_TARGET), texels.data(), 256);
    // Two different fill values, so a byte written outside the rectangles, or to the wrong buffer,
    // is noticed.
    std::vector<uint8_t> image(256 * 32, 0xee), screen(300 * 32, 0xdd);
    // The second buffer has rows of 300 bytes, 44 more than the image, so using the image's pitch
    // for it would shift all rows after the first.
    VMSVGA3DScreenReadbackTarget second = {screen.data(), 4, 300, screen.size()};
    const VMSVGA3DD3D10Box boxes[2] = {{2, 3, 0, 10, 6, 1}, {40, 20, 0, 50, 30, 1}};
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
        dxvk, s, 0, boxes, 2, image.data(), 256, uint32_t(image.size()), &second));
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            bool in =
                (x >= 2 && x < 10 && y >= 3 && y < 6) || (x >= 40 && x < 50 && y >= 20 && y < 30);
            // Null outside the rectangles, where both buffers must still have their own fill
            // value.
            const uint8_t *want = in ? &texels[(y * 64 + x) * 4] : nullptr;
            for (int k = 0; k < 4; k++) {
                ASSERT_EQ(image[y * 256 + x * 4 + k], want ? want[k] : 0xee) << x << "," << y;
                ASSERT_EQ(screen[y * 300 + x * 4 + k], want ? want[k] : 0xdd) << x << "," << y;
            }
        }
    }
    // One box past the width: nothing copied, nothing written.
    std::vector<uint8_t> before = image;
    // The good box comes first on purpose: checking box by box while copying would already have
    // copied it when the bad one is met.
    const VMSVGA3DD3D10Box bad[2] = {{0, 0, 0, 4, 4, 1}, {60, 0, 0, 65, 1, 1}};
    log_calls();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
        dxvk, s, 0, bad, 2, image.data(), 256, uint32_t(image.size()), nullptr));
    EXPECT_EQ(calls("CopySubresourceRegion"), 0u);
    EXPECT_EQ(image, before);
    // A box that does not fit the image's bytes.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
        dxvk, s, 0, boxes, 2, image.data(), 256, 256 * 29, nullptr));
    // A surface held only in its CPU shadow: nothing to read, unless a
    // second buffer waits for pixels.
    VMSVGA3DDxvkSurface *cpu = vmsvga3d_dxvk_renderer_surface_create(dxvk, 9);
    surfaces.push_back(cpu);
    // No device copy means the image in the CPU shadow is already current, so this succeeds
    // without work.
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
        dxvk, cpu, 0, boxes, 2, image.data(), 256, uint32_t(image.size()), nullptr));
    // The second buffer would be left without its pixels, so the same call is a failure once it is
    // passed.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_boxes(
        dxvk, cpu, 0, boxes, 2, image.data(), 256, uint32_t(image.size()), &second));
}

} // namespace
