// Legacy contexts: definition and destruction, and every state command's
// record with the dirty bits the renderer's legacy draw replays from.
#include "fixture.h"

#include <cmath>

namespace
{
// Commands are sent to the device and the context record they leave behind is read directly from
// its state. A record has two sides, the stored values and the dirty marks, so a typical test
// defines a context, wipes the marks with clean, sends a command and compares both sides. The wipe
// has to follow the definition, because a new context starts fully dirty. Some tests also follow
// effects beyond one context, such as a surface redefinition that empties bindings elsewhere or
// calls made to the renderer. Floats enter payloads through bits, which keeps their exact pattern.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

class VmvgaLegacyContextTest : public VmvgaLegacyTest
{
  protected:
    // Looks the record up anew on each call and gives null for a cid that has no context, which
    // the destruction and range checks rely on.
    VMSVGA3DContext *ctx(uint32_t cid) { return vmsvga3d_legacy_context(a.s.get(), cid); }
    // Defining a cid that is already in use resets its record, so callers go on with the pointer
    // returned here instead of one they held before.
    VMSVGA3DContext *define_context(uint32_t cid)
    {
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {cid});
        return ctx(cid);
    }
    // Clears every dirty mark, as the renderer's draw does once it replayed.
    static void clean(VMSVGA3DContext *c)
    {
        VMSVGA3DContext fresh{};
        // Only marks are reset and recorded values stay. That is what lets a repeated command show
        // that an unchanged value marks nothing.
        c->legacy_pipeline_dirty = 0;
        c->legacy_target_dirty = 0;
        c->legacy_transform_dirty = 0;
        memset(c->legacy_render_state_dirty, 0, sizeof(c->legacy_render_state_dirty));
        memset(c->legacy_texture_state_dirty, 0, sizeof(c->legacy_texture_state_dirty));
        c->legacy_material_dirty = c->legacy_light_data_dirty = 0;
        c->legacy_light_enable_dirty = c->legacy_clip_plane_dirty = c->legacy_shader_dirty = 0;
        c->legacy_viewport_dirty = c->legacy_scissor_dirty = c->legacy_full_replay = false;
        (void)fresh;
    }
    bool rs_dirty(VMSVGA3DContext *c, uint32_t n)
    {
        // The marks are packed 64 to a word: state 87 is bit 23 of word 1.
        return c->legacy_render_state_dirty[n / 64] >> (n % 64) & 1;
    }
};

TEST_F(VmvgaLegacyContextTest, NewContextStartsEmptyAndFullyDirty)
{
    VMSVGA3DContext *c = define_context(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cid, 3u);
    // An unbound slot holds SVGA3D_INVALID_ID, not zero, so a zero-filled record would not pass
    // for an empty context.
    for (const SVGA3dSurfaceImageId &rt : c->render_targets) {
        EXPECT_EQ(rt.sid, SVGA3D_INVALID_ID);
    }
    EXPECT_EQ(c->bound_shader[0], SVGA3D_INVALID_ID);
    EXPECT_EQ(c->bound_shader[1], SVGA3D_INVALID_ID);
    // All four low pipeline bits are set, so the first draw has every group to replay. Tests that
    // look for a single bit must call clean first.
    EXPECT_EQ(c->legacy_pipeline_dirty, 0xFu);
    EXPECT_TRUE(c->legacy_full_replay);
    // cid 256 is never a context.
    send(SVGA_3D_CMD_CONTEXT_DEFINE, {256});
    EXPECT_EQ(ctx(256), nullptr);
}

TEST_F(VmvgaLegacyContextTest, RenderStatesRecordChangesOnly)
{
    VMSVGA3DContext *c = define_context(1);
    clean(c);
    // After the cid the payload is a list of name and value pairs, here state 7 with value 1.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 7, 1});
    EXPECT_TRUE(rs_dirty(c, 7));
    EXPECT_EQ(c->legacy_pipeline_dirty, VMSVGA3D_LEGACY_DIRTY_FIXED);
    clean(c);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 7, 1});
    EXPECT_FALSE(rs_dirty(c, 7));
    EXPECT_EQ(c->legacy_pipeline_dirty, 0u);

    // Floats compare by their bits: -0.0 after 0.0 is a change; a NaN is
    // stored as sent.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 16, bits(0.0f)});
    // Cleaning after 0.0 is stored makes sure the mark seen next comes from -0.0 alone.
    clean(c);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 16, bits(-0.0f)});
    // A comparison as floats would take 0.0 and -0.0 for equal and miss this change.
    EXPECT_TRUE(rs_dirty(c, 16));
    EXPECT_EQ(c->render_state[16].value, 0x80000000u);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 17, 0x7FC00001u});
    EXPECT_EQ(c->render_state[17].value, 0x7FC00001u);

    // A name past the table stops the list.
    clean(c);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 8, 1, 120, 0, 9, 1});
    // Entries ahead of the bad name keep their effect, so a list can be applied in part.
    EXPECT_TRUE(rs_dirty(c, 8));
    EXPECT_FALSE(c->render_state[9].valid);
    EXPECT_FALSE(rs_dirty(c, 9));
    // A payload that is not whole entries is ignored entirely.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 10, 1, 11}, 16);
    // After the cid, 12 bytes remain, which is one and a half entries. Even the complete pair for
    // state 10 is dropped, because the size is judged before any entry is applied.
    EXPECT_FALSE(c->render_state[10].valid);
}

// Changing one state can mark another for replay. State 28 does so for 46 and state 48 for 87, but
// only once the dependent state has been recorded.
TEST_F(VmvgaLegacyContextTest, RenderStateCouplings)
{
    VMSVGA3DContext *c = define_context(1);
    // Fog mode marks range fog only when that was ever set.
    clean(c);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 28, 1});
    EXPECT_FALSE(rs_dirty(c, 46));
    // State 46 is now recorded, while 87 still is not, so setting 48 leaves 87 unmarked.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 46, 1, 48, 1});
    EXPECT_FALSE(rs_dirty(c, 87));
    // A value of 0 is enough: what counts is that 87 has been set at all, not what it holds.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 87, 0});
    clean(c);
    // Neither 46 nor 87 is in this payload. Their marks come purely from the new values of 28 and
    // 48.
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 28, 2, 48, 0});
    EXPECT_TRUE(rs_dirty(c, 46));
    EXPECT_TRUE(rs_dirty(c, 87));
    // An unchanged fog mode marks nothing.
    clean(c);
    send(SVGA_3D_CMD_SETRENDERSTATE, {1, 28, 2});
    EXPECT_FALSE(rs_dirty(c, 46));
}

// A table of single commands, each run on a fresh context. A row gives the payload, a check on the
// stored record and the pipeline bits expected, where 0 means that the command must be ignored.
TEST_F(VmvgaLegacyContextTest, FixedSizeRecordsAndTheirRefusals)
{
    VMSVGA3DContext *c = define_context(2);
    // Two levels, so that a mipmap-1 target names an existing image.
    send(SVGA_3D_CMD_SURFACE_DEFINE, {10, 0, SVGA3D_A8R8G8B8, 2, 0, 0, 0, 0, 0, 4, 4, 1, 2, 2, 1});
    // The definition lists a mip count for each of six faces, the first being 2, then one size per
    // level: 4x4x1 and 2x2x1. The rows on mipmap 1 and on a missing level 2 depend on this count.
    ASSERT_EQ(surface(10)->mip_count, 2u);
    const uint32_t one = bits(1.0f);
    // The lengths are the words each record needs after the cid and index: 16 for a matrix, 29 for
    // a light and 17 for a material.
    std::vector<uint32_t> matrix(16, one), light(29, one), material(17, one);
    light[0] = 1; // point
    // The head is taken by value and extended, so the shared matrix, light and material vectors
    // stay as they are for other rows.
    auto with = [](std::vector<uint32_t> head, const std::vector<uint32_t> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        const char *what;
        uint32_t cmd;
        std::vector<uint32_t> payload;
        // The value -1 leaves the size to the payload itself.
        int64_t size;
        // Tells whether the value was stored. Ignored rows whose index has no slot to inspect
        // simply return false.
        std::function<bool(VMSVGA3DContext *)> recorded;
        uint32_t pipeline;
    } rows[] = {
        {"transform 14", SVGA_3D_CMD_SETTRANSFORM, with({2, 14}, matrix), -1,
         [](VMSVGA3DContext *c) {
             // The mask is compared as a whole, so the check also fails if some other transform
             // was marked.
             return c->transform[14].valid && c->legacy_transform_dirty == 1ull << 14;
         },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"transform 0 ignored", SVGA_3D_CMD_SETTRANSFORM, with({2, 0}, matrix), -1,
         [](VMSVGA3DContext *c) { return c->transform[0].valid; }, 0},
        {"transform 15 ignored", SVGA_3D_CMD_SETTRANSFORM, with({2, 15}, matrix), -1,
         [](VMSVGA3DContext *) { return false; }, 0},
        {"z range",
         SVGA_3D_CMD_SETZRANGE,
         {2, 0, one},
         -1,
         [](VMSVGA3DContext *c) { return c->z_range_valid && c->legacy_viewport_dirty; },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"z range of 16 bytes ignored",
         SVGA_3D_CMD_SETZRANGE,
         {2, 0, one, 0},
         -1,
         [](VMSVGA3DContext *c) { return c->z_range_valid; },
         0},
        {"material 4", SVGA_3D_CMD_SETMATERIAL, with({2, 4}, material), -1,
         [](VMSVGA3DContext *c) {
             // Each kind of record has its own mask with one bit per index: material 4 is 0x10,
             // light 7 is 0x80, light enable 3 is 8 and clip plane 5 is 0x20.
             return c->material[4].valid && c->legacy_material_dirty == 0x10;
         },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"material 5 ignored", SVGA_3D_CMD_SETMATERIAL, with({2, 5}, material), -1,
         [](VMSVGA3DContext *) { return false; }, 0},
        {"point light 7", SVGA_3D_CMD_SETLIGHTDATA, with({2, 7}, light), -1,
         [](VMSVGA3DContext *c) {
             return c->light[7].data_valid && c->legacy_light_data_dirty == 0x80;
         },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"spot2 light ignored", SVGA_3D_CMD_SETLIGHTDATA,
         with({2, 1, 3}, std::vector<uint32_t>(light.begin() + 1, light.end())), -1,
         [](VMSVGA3DContext *c) { return c->light[1].data_valid; }, 0},
        {"light 8 ignored", SVGA_3D_CMD_SETLIGHTDATA, with({2, 8}, light), -1,
         [](VMSVGA3DContext *) { return false; }, 0},
        {"light enabled",
         SVGA_3D_CMD_SETLIGHTENABLED,
         {2, 3, 1},
         -1,
         [](VMSVGA3DContext *c) {
             return c->light[3].enabled_valid && c->legacy_light_enable_dirty == 8;
         },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"clip plane 5",
         SVGA_3D_CMD_SETCLIPPLANE,
         {2, 5, one, one, one, one},
         -1,
         [](VMSVGA3DContext *c) {
             return c->clip_plane[5].valid && c->legacy_clip_plane_dirty == 0x20;
         },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"clip plane 6 ignored",
         SVGA_3D_CMD_SETCLIPPLANE,
         {2, 6, one, one, one, one},
         -1,
         [](VMSVGA3DContext *) { return false; },
         0},
        {"viewport",
         SVGA_3D_CMD_SETVIEWPORT,
         {2, 0, 0, 4, 4},
         -1,
         [](VMSVGA3DContext *c) { return c->viewport_valid && c->legacy_viewport_dirty; },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"scissor",
         SVGA_3D_CMD_SETSCISSORRECT,
         {2, 1, 1, 2, 2},
         -1,
         [](VMSVGA3DContext *c) { return c->scissor_valid && c->legacy_scissor_dirty; },
         VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"scissor short",
         SVGA_3D_CMD_SETSCISSORRECT,
         {2, 1, 1, 2},
         -1,
         [](VMSVGA3DContext *c) { return c->scissor_valid; },
         0},
        {"depth target with mipmap 1 ignored",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 0, 10, 0, 1},
         -1,
         [](VMSVGA3DContext *c) { return c->render_targets[0].sid != SVGA3D_INVALID_ID; },
         0},
        {"colour 0 of a missing surface ignored",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 2, 11, 0, 0},
         -1,
         [](VMSVGA3DContext *c) { return c->render_targets[2].sid != SVGA3D_INVALID_ID; },
         0},
        {"colour 0",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 2, 10, 0, 0},
         -1,
         [](VMSVGA3DContext *c) {
             // Slot 2 gives target bit 4. Colour 0 also marks viewport and scissor, which is why
             // the row expects the FIXED bit besides TARGETS; the colour 4 row below marks
             // neither.
             return c->render_targets[2].sid == 10 && c->legacy_target_dirty == 4 &&
                    c->legacy_viewport_dirty && c->legacy_scissor_dirty;
         },
         VMSVGA3D_LEGACY_DIRTY_TARGETS | VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"colour 0 at mipmap 1",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 2, 10, 0, 1},
         -1,
         [](VMSVGA3DContext *c) {
             // The same surface at another level still counts as a full target change, with
             // viewport and scissor marked again.
             return c->render_targets[2].mipmap == 1 && c->legacy_viewport_dirty &&
                    c->legacy_scissor_dirty;
         },
         VMSVGA3D_LEGACY_DIRTY_TARGETS | VMSVGA3D_LEGACY_DIRTY_FIXED},
        {"a level the surface lacks ignored",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 2, 10, 0, 2},
         -1,
         [](VMSVGA3DContext *c) { return c->render_targets[2].sid != SVGA3D_INVALID_ID; },
         0},
        {"colour 4 marks only its target",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 6, 10, 0, 0},
         -1,
         [](VMSVGA3DContext *c) {
             return c->render_targets[6].sid == 10 && c->legacy_target_dirty == 0x40 &&
                    !c->legacy_viewport_dirty;
         },
         VMSVGA3D_LEGACY_DIRTY_TARGETS},
        {"type 10 ignored",
         SVGA_3D_CMD_SETRENDERTARGET,
         {2, 10, 10, 0, 0},
         -1,
         [](VMSVGA3DContext *) { return false; },
         0},
        {"another cid's state",
         SVGA_3D_CMD_SETVIEWPORT,
         {9, 0, 0, 4, 4},
         -1,
         [](VMSVGA3DContext *) { return false; },
         0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Redefining the context drops what earlier rows stored. Otherwise the valid scissor row
        // would leave scissor_valid set and the short one after it would seem to have been
        // accepted.
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {2});
        c = ctx(2);
        // The new context has its four pipeline bits set, so without this the comparison with
        // r.pipeline could not hold.
        clean(c);
        send(r.cmd, r.payload, r.size);
        // A row that expects pipeline bits must have stored its value, and a row that expects none
        // must not have.
        EXPECT_TRUE(r.recorded(c) == (r.pipeline != 0));
        EXPECT_EQ(c->legacy_pipeline_dirty, r.pipeline);
        // The same record again marks nothing.
        clean(c);
        // For accepted rows this shows that equal values are recognised; for ignored rows, that a
        // second try is ignored as well.
        send(r.cmd, r.payload, r.size);
        EXPECT_EQ(c->legacy_pipeline_dirty, 0u);
    }
}

TEST_F(VmvgaLegacyContextTest, TextureStatesWalkTheirEntries)
{
    VMSVGA3DContext *c = define_context(1);
    define(20, SVGA3D_A8R8G8B8, 4, 4);
    clean(c);
    // Stage 25 is skipped, the next entry recorded; name 0 and 33 skipped.
    send(SVGA_3D_CMD_SETTEXTURESTATE, {1, 25, 2, 5, 3, 2, 7, 3, 0, 1, 3, 33, 1});
    // After the cid the words form triples of stage, name and value: (25, 2, 5), (3, 2, 7), (3, 0,
    // 1) and (3, 33, 1). Only the second is acceptable.
    EXPECT_EQ(c->texture_state[3][2].value, 7u);
    // Equality with one bit shows that names 0 and 33 left no mark on stage 3 either.
    EXPECT_EQ(c->legacy_texture_state_dirty[3], 1ull << 2);
    EXPECT_EQ(c->legacy_pipeline_dirty, VMSVGA3D_LEGACY_DIRTY_TEXTURES);
    // A bind of a missing surface ends the list.
    send(SVGA_3D_CMD_SETTEXTURESTATE, {1, 0, 1, 20, 1, 1, 21, 1, 2, 9});
    // Name 1 binds a texture. Stage 0 gets surface 20, which exists, and the following bind names
    // 21, which does not.
    EXPECT_EQ(c->texture_state[0][1].value, 20u);
    EXPECT_FALSE(c->texture_state[1][1].valid);
    // This entry would be acceptable by itself. It stays unset because the failed bind before it
    // ended the walk, unlike the skipped entries above.
    EXPECT_FALSE(c->texture_state[1][2].valid);
}

// Surface 30 is bound in two contexts, as target and as texture, and 31 once beside it, so the
// test shows both that the reset reaches every context and that it spares other surfaces.
TEST_F(VmvgaLegacyContextTest, SurfaceRedefinitionResetsEveryBindingOfIt)
{
    define(30, SVGA3D_A8R8G8B8, 4, 4);
    define(31, SVGA3D_A8R8G8B8, 4, 4);
    VMSVGA3DContext *c1 = define_context(1), *c2 = define_context(2);
    send(SVGA_3D_CMD_SETRENDERTARGET, {1, 2, 30, 0, 0});
    send(SVGA_3D_CMD_SETRENDERTARGET, {2, 0, 30, 0, 0});
    send(SVGA_3D_CMD_SETRENDERTARGET, {2, 3, 31, 0, 0});
    send(SVGA_3D_CMD_SETTEXTURESTATE, {2, 4, 1, 30});
    clean(c1);
    clean(c2);
    // Defining a sid that is in use replaces the surface, so bindings made to the old one may not
    // survive.
    define(30, SVGA3D_A8R8G8B8, 8, 8);
    EXPECT_EQ(c1->render_targets[2].sid, SVGA3D_INVALID_ID);
    EXPECT_EQ(c1->legacy_target_dirty, 4u);
    EXPECT_TRUE(c1->legacy_viewport_dirty);
    EXPECT_EQ(c2->render_targets[0].sid, SVGA3D_INVALID_ID);
    EXPECT_EQ(c2->render_targets[3].sid, 31u);
    // Only bit 0 is set: slot 3 holds surface 31 and is neither reset nor marked.
    EXPECT_EQ(c2->legacy_target_dirty, 1u);
    EXPECT_EQ(c2->texture_state[4][1].value, SVGA3D_INVALID_ID);
    // The binding is texture state 1, so its mark is 1 << 1 = 2.
    EXPECT_EQ(c2->legacy_texture_state_dirty[4], 2u);
    // FIXED is absent because the slot that was reset here is the depth target. In the first
    // context it was colour 0, which marked the viewport too.
    EXPECT_EQ(c2->legacy_pipeline_dirty,
              VMSVGA3D_LEGACY_DIRTY_TARGETS | VMSVGA3D_LEGACY_DIRTY_TEXTURES);
    // Marking for rebinding keeps the binding.
    clean(c2);
    // Called directly, without a command. Slot 3 is marked as 1 << 3 = 8 while its sid stays in
    // place.
    vmsvga3d_legacy_surface_bindings_dirty(a.s.get(), 31);
    EXPECT_EQ(c2->render_targets[3].sid, 31u);
    EXPECT_EQ(c2->legacy_target_dirty, 8u);
}

TEST_F(VmvgaLegacyContextTest, RedefinitionGivesAnEmptyContextAndFreesItsShaders)
{
    VMSVGA3DContext *c = define_context(7);
    send(SVGA_3D_CMD_SETVIEWPORT, {7, 0, 0, 4, 4});
    send(SVGA_3D_CMD_SHADER_DEFINE, {7, 1, 1, 0xFFFE0300, 0x0000FFFF});
    // The code after cid, shader id and type is two words, so 8 bytes are counted.
    EXPECT_EQ(a.s->svga3d->shader_bytes, 8u);
    a.s->svga3d->active_legacy_context_id = 7;
    // With the marks wiped, the full replay flag seen below can only come from the redefinition.
    clean(c);
    c = define_context(7);
    EXPECT_FALSE(c->viewport_valid);
    EXPECT_TRUE(c->legacy_full_replay);
    // The shader had type 1 and id 1 and was kept at index [0][1]; type 1 maps to the first row.
    EXPECT_EQ(c->shader[0][1], nullptr);
    // The byte count is kept for the whole device, so it must fall back when a context takes its
    // shaders with it.
    EXPECT_EQ(a.s->svga3d->shader_bytes, 0u);
    // The device must not go on naming a context whose state has just been emptied.
    EXPECT_EQ(a.s->svga3d->active_legacy_context_id, SVGA3D_INVALID_ID);
}

TEST_F(VmvgaLegacyContextTest, DestroyingTheLastContextEndsTheLegacyPresent)
{
    define_context(1);
    define_context(2);
    vmsvga_state_s *s = a.s.get();
    // The handoff and the pending present are set by hand, so no draw or present is needed. They
    // belong to the device, not to either context.
    s->legacy_handoff_active = true;
    a.s->svga3d->legacy_present_pending = true;
    send(SVGA_3D_CMD_CONTEXT_DESTROY, {1});
    EXPECT_EQ(ctx(1), nullptr);
    // Context 2 still exists, so the pending present is kept and no timeout starts.
    EXPECT_TRUE(a.s->svga3d->legacy_present_pending);
    EXPECT_FALSE(s->legacy_handoff_timeout_armed);
    send(SVGA_3D_CMD_CONTEXT_DESTROY, {2});
    EXPECT_FALSE(a.s->svga3d->legacy_present_pending);
    // With no legacy context left, the present is dropped and the handoff gets a limit of 8 frames
    // instead of ending at once.
    EXPECT_TRUE(s->legacy_handoff_timeout_armed);
    EXPECT_EQ(s->legacy_handoff_hold_frames, 8u);
}

TEST_F(VmvgaLegacyContextTest, VertexLayoutArrays)
{
    VMSVGA3DContext *c = define_context(1);
    // After the cid and the count come three words per stream, here {5, 16, 0} and {6, 8, 4}; the
    // last word is the offset.
    send(SVGA_3D_CMD_SET_VERTEX_STREAMS, {1, 2, 5, 16, 0, 6, 8, 4});
    EXPECT_EQ(c->num_vertex_streams, 2u);
    EXPECT_EQ(c->vertex_streams[1].offset, 4u);
    // A count that disagrees with the size, or above 32, is ignored.
    send(SVGA_3D_CMD_SET_VERTEX_STREAMS, {1, 3, 5, 16, 0, 6, 8, 4});
    // The payload claims three streams and holds two. The earlier layout stays in force instead of
    // being cut or cleared.
    EXPECT_EQ(c->num_vertex_streams, 2u);
    std::vector<uint32_t> many = {1, 33};
    // The size of 2 + 3 * 33 words agrees with the count, so only the limit of 32 can refuse this
    // one.
    many.resize(2 + 3 * 33);
    send(SVGA_3D_CMD_SET_VERTEX_STREAMS, many);
    EXPECT_EQ(c->num_vertex_streams, 2u);
    // The element is packed into two words. 0x02010004 holds offset 4 in its low half, then stream
    // 1 and type 2; the second byte of 0x00000300 is usage 3.
    send(SVGA_3D_CMD_SET_VERTEX_DECLS, {1, 1, 0x02010004, 0x00000300});
    EXPECT_EQ(c->num_vertex_decls, 1u);
    EXPECT_EQ(c->vertex_decls[0].streamOffset, 4u);
    EXPECT_EQ(c->vertex_decls[0].stream, 1u);
    EXPECT_EQ(c->vertex_decls[0].type, 2u);
    EXPECT_EQ(c->vertex_decls[0].usage, 3u);
    send(SVGA_3D_CMD_SET_VERTEX_DIVISORS, {1, 1, 0x40000002});
    EXPECT_EQ(c->num_vertex_divisors, 1u);
    // The divisor is kept as sent, its high bit included.
    EXPECT_EQ(c->vertex_divisors[0], 0x40000002u);
    // The layout carries no dirty bit (the draw rebuilds it every time).
    EXPECT_EQ(c->legacy_pipeline_dirty, 0xFu);
}

TEST_F(VmvgaLegacyContextTest, GenerateMipmaps)
{
    VMSVGA3DSurface *surf = define(40, SVGA3D_A8R8G8B8, 4, 4);
    RecordingRenderer::log.clear();
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {40, 2});
    // The filter is remembered on the surface as well as passed to the renderer.
    EXPECT_EQ(surf->autogen_filter, 2u);
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_generate_mipmaps"),
              std::vector<std::string>{"d3d9_runtime_generate_mipmaps(40, 2)"});
    // Filter 8, a missing surface and a short payload do nothing.
    RecordingRenderer::log.clear();
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {40, 8});
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {41, 2});
    // This payload has three words where the accepted one has two, so its size alone rules it out.
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {40, 2, 0});
    EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_generate_mipmaps").empty());
}

TEST_F(VmvgaLegacyContextTest, GenerateMipmapsOnDirect3D11MovesTheSurfaceFirst)
{
    VMSVGA3DSurface *surf = define(42, SVGA3D_A8R8G8B8, 4, 4);
    surf->dxvk_surface->d3d11_resident = true;
    RecordingRenderer::log.clear();
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {42, 1});
    // The CPU image is read back, the Direct3D 11 copy dropped, then the
    // mipmaps are made from the CPU image on the Direct3D 9 side.
    std::vector<std::string> got;
    // Keeps only the three kinds of call whose order matters, so unrelated renderer calls cannot
    // upset the comparison.
    for (const std::string &c : RecordingRenderer::log) {
        if (c.rfind("d3d11_readback", 0) == 0 || c.rfind("surface_evict", 0) == 0 ||
            c.rfind("d3d9_runtime_generate", 0) == 0) {
            got.push_back(c);
        }
    }
    // This must be an ASSERT, because the lines below index three entries.
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(RecordingRenderer::log);
    // Only the prefix is compared, which leaves open which readback variant was used.
    EXPECT_EQ(got[0].rfind("d3d11_readback", 0), 0u);
    EXPECT_EQ(got[1], "surface_evict(42)");
    EXPECT_EQ(got[2], "d3d9_runtime_generate_mipmaps(42, 1)");
    EXPECT_FALSE(surf->dxvk_surface->d3d11_resident);
    EXPECT_EQ(surf->autogen_filter, 1u);
    // A failed readback leaves the surface where it is.
    surf->dxvk_surface->d3d11_resident = true;
    // Both variants fail, so the CPU image cannot be brought up to date; making mipmaps from it
    // would then use stale pixels.
    RecordingRenderer::failing = {"d3d11_readback_subresource_async",
                                  "d3d11_readback_subresource_box"};
    RecordingRenderer::log.clear();
    send(SVGA_3D_CMD_GENERATE_MIPMAPS, {42, 2});
    EXPECT_TRUE(surf->dxvk_surface->d3d11_resident);
    EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_generate_mipmaps").empty());
}
} // namespace
