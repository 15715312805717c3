// Random legacy command streams against the recording renderer: surfaces
// come and go, contexts record state, DMA moves bytes between random boxes
// and the framebuffer, and draws are sent with random layouts. Run under
// the sanitizers this finds reads and writes outside payloads, images and
// guest memory; after every command, each draw the renderer received must
// name a live context and live surfaces with the counts, types and index
// widths the layer promises.
#include "fixture.h"

#include <random>

namespace
{
class VmvgaLegacyFuzzTest : public VmvgaLegacyTest
{
  protected:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    // Mostly small ids, sometimes the edges and past them.
    uint32_t id(uint32_t small, uint32_t limit)
    {
        switch (pick(8)) {
        case 0:
            return limit - 1 + pick(3);
        case 1:
            return 0xFFFFFFFFu;
        default:
            return pick(small);
        }
    }
    // A value below VALID, now and then one up to WILD.
    uint32_t mostly(uint32_t valid, uint32_t wild) { return pick(16) ? pick(valid) : pick(wild); }
    uint32_t any() { return pick(4) ? pick(40) : (uint32_t)rng(); }

    // Checks the draws that arrived since the last call against the state.
    void check_draws()
    {
        vmsvga3d_state_s *st = a.s->svga3d;
        for (; checked < RecordingRenderer::draws.size(); checked++) {
            const RecordingRenderer::Draw &d = RecordingRenderer::draws[checked];
            ASSERT_TRUE(st && d.cid < SVGA3D_MAX_CONTEXT_IDS && st->contexts[d.cid]);
            size_t decls = d.decls.size() / 9, ranges = d.ranges.size() / 7;
            ASSERT_TRUE(decls >= 1 && decls <= 32 && ranges >= 1 && ranges <= 32);
            ASSERT_TRUE(d.divisors.empty() || d.divisors.size() == decls);
            for (size_t i = 0; i < decls; i++) {
                const uint32_t *w = &d.decls[9 * i];
                ASSERT_LE(w[0], 16u);
                ASSERT_LE(w[1], 6u);
                ASSERT_LE(w[2], 13u);
                ASSERT_LE(w[3], 15u);
                ASSERT_TRUE(w[4] < SVGA3D_MAX_SURFACE_IDS && st->surfaces[w[4]]);
            }
            for (size_t i = 0; i < ranges; i++) {
                const uint32_t *w = &d.ranges[7 * i];
                ASSERT_TRUE(w[0] >= 1 && w[0] <= 6);
                if (w[2] != SVGA3D_INVALID_ID) {
                    ASSERT_TRUE(w[2] < SVGA3D_MAX_SURFACE_IDS && st->surfaces[w[2]]);
                    ASSERT_TRUE(w[5] == 2 || w[5] == 4);
                }
            }
            for (uint32_t v : d.divisors) {
                ASSERT_NE(v & 0xC0000000u, 0xC0000000u);
            }
        }
    }

    std::mt19937 rng{202};
    size_t checked = 0;
};

TEST_F(VmvgaLegacyFuzzTest, RandomStreamsOnlyDrawWhatTheStateAllows)
{
    static const uint32_t formats[] = {SVGA3D_A8R8G8B8, SVGA3D_DXT1,   SVGA3D_NV12,
                                       SVGA3D_YV12,     SVGA3D_BUFFER, SVGA3D_R5G6B5};
    static const uint32_t state_cmds[] = {SVGA_3D_CMD_SETTRANSFORM,
                                          SVGA_3D_CMD_SETZRANGE,
                                          SVGA_3D_CMD_SETRENDERSTATE,
                                          SVGA_3D_CMD_SETRENDERTARGET,
                                          SVGA_3D_CMD_SETTEXTURESTATE,
                                          SVGA_3D_CMD_SETMATERIAL,
                                          SVGA_3D_CMD_SETLIGHTDATA,
                                          SVGA_3D_CMD_SETLIGHTENABLED,
                                          SVGA_3D_CMD_SETVIEWPORT,
                                          SVGA_3D_CMD_SETCLIPPLANE,
                                          SVGA_3D_CMD_SETSCISSORRECT,
                                          SVGA_3D_CMD_SET_VERTEX_STREAMS,
                                          SVGA_3D_CMD_SET_VERTEX_DECLS,
                                          SVGA_3D_CMD_SET_VERTEX_DIVISORS,
                                          SVGA_3D_CMD_SHADER_DEFINE,
                                          SVGA_3D_CMD_SHADER_DESTROY,
                                          SVGA_3D_CMD_SET_SHADER,
                                          SVGA_3D_CMD_SET_SHADER_CONST,
                                          SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE,
                                          SVGA_3D_CMD_GENERATE_MIPMAPS,
                                          SVGA_3D_CMD_DRAW,
                                          SVGA_3D_CMD_DRAW_INDEXED};
    for (int step = 0; step < 8000; step++) {
        SCOPED_TRACE(step);
        std::vector<uint32_t> p;
        uint32_t cmd;
        switch (pick(6)) {
        case 0: // a surface comes or goes
            if (pick(3)) {
                uint32_t w = 1 + pick(16), h = 1 + pick(16);
                uint32_t f = formats[pick(6)];
                if (f == SVGA3D_BUFFER) {
                    h = 1;
                    w *= 16;
                }
                define(pick(8), f, w, h);
            } else {
                send(SVGA_3D_CMD_SURFACE_DESTROY, {pick(8)});
            }
            continue;
        case 1: // a context comes or goes
            send(pick(4) ? SVGA_3D_CMD_CONTEXT_DEFINE : SVGA_3D_CMD_CONTEXT_DESTROY,
                 {id(4, SVGA3D_MAX_CONTEXT_IDS)});
            continue;
        case 2: { // a DMA between a random box and the framebuffer
            cmd = SVGA_3D_CMD_SURFACE_DMA;
            p = {pick(4) ? VMSVGA_GMR_FRAMEBUFFER : any(),
                 any() * 64,
                 any(),
                 pick(8),
                 pick(2),
                 pick(2),
                 1 + pick(2)};
            for (uint32_t b = pick(4); b; b--) {
                for (int k = 0; k < 9; k++) {
                    p.push_back(k == 2 || k == 5 || k == 8 ? pick(2) : any());
                }
            }
            if (pick(3) == 0) {
                p.insert(p.end(), {12, pick(2) ? 0xFFFFFFFFu : any() * 16, pick(5)});
            }
            break;
        }
        case 3: { // a draw with a random layout
            cmd = SVGA_3D_CMD_DRAW_PRIMITIVES;
            uint32_t decls = pick(8) ? 1 + pick(4) : pick(34), ranges = pick(8) ? 1 + pick(3) : 0;
            p = {id(4, SVGA3D_MAX_CONTEXT_IDS), decls, ranges};
            for (uint32_t i = 0; i < decls; i++) {
                p.insert(p.end(), {mostly(17, 18), mostly(7, 8), mostly(14, 15), mostly(16, 17),
                                   id(8, 32768), any(), any(), any(), any()});
            }
            for (uint32_t i = 0; i < ranges; i++) {
                p.insert(p.end(),
                         {1 + mostly(6, 8), any(), pick(2) ? SVGA3D_INVALID_ID : id(8, 32768),
                          any(), any(), pick(4) ? 2 + 2 * pick(2) : pick(6), any()});
            }
            if (pick(2)) {
                for (uint32_t i = 0; i < decls; i++) {
                    p.push_back(pick(4) << 30 | pick(4));
                }
            }
            break;
        }
        default: { // a state command with plausible words
            cmd = state_cmds[pick(sizeof(state_cmds) / 4)];
            p.push_back(id(4, SVGA3D_MAX_CONTEXT_IDS));
            for (uint32_t n = pick(40); n; n--) {
                p.push_back(pick(3) ? pick(40) : (uint32_t)rng());
            }
            break;
        }
        }
        // Sometimes the announced size is cut short or padded.
        int64_t size = -1;
        if (pick(8) == 0 && !p.empty()) {
            size = 4 * (int64_t)p.size() - 1 - pick(8);
            if (size < 0) {
                size = 0;
            }
        }
        send(cmd, p, size);
        check_draws();
        if (HasFatalFailure()) {
            return;
        }
    }
    // The stream drew at least something, or the checks saw nothing.
    EXPECT_FALSE(RecordingRenderer::draws.empty());
}
} // namespace
