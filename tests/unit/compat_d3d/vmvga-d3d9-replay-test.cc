// A legacy context's state applied on the real device (the layer on
// lavapipe) through the adapter's draw path:
// - after another context drew, the device is first put back into its
//   state right after creation, so nothing the other context set survives
//   into the replay, and everything the replaying context set is sent
//   again whether dirty or not. Each case gives the other context one kind
//   of state that would change the picture; the replaying context must
//   draw exactly what it drew on the fresh device;
// - the state steps as the layer's call log records them, and the stages
//   that stop a draw.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "vmvga-fifo-adapter.h"

namespace
{

// The SVGA3D numbers used here.
enum : uint32_t {
    RS_ALPHATESTENABLE = 3,
    RS_BLENDENABLE = 5,
    RS_SHADEMODE = 30,
    RS_SRCBLEND = 32,
    RS_DSTBLEND = 33,
    RS_ALPHAFUNC = 37,
    RS_COLORWRITEENABLE = 47,
    RS_TEXTUREFACTOR = 53,
    RS_SCISSORTESTENABLE = 55,
    TS_COLOROP = 2,
    TS_COLORARG1 = 3,
    TS_ALPHAOP = 5,
    TS_ALPHAARG1 = 6,
    TC_SELECTARG1 = 2,
    TA_CONSTANT = 1,
    TA_DIFFUSE = 3,
    CMP_NEVER = 1,
    BLEND_ZERO = 1,
    BLEND_ONE = 2,
    SHADE_FLAT = 1,
    DECL_FLOAT4 = 3,
    DECL_COLOR = 4,
    USAGE_POSITIONT = 9,
    USAGE_COLOR = 10,
    PRIM_TRIANGLELIST = 1,
};
constexpr uint32_t kRt = 1, kVb = 2, kPlain = 1, kOther = 2;
constexpr uint32_t kHintVertexBuffer = 0x10, kHintRenderTarget = 0x40;
constexpr uint32_t W = 32, H = 24;

struct ScreenVertex {
    float x, y, z, rhw;
    uint32_t colour;
};
// Clockwise on the screen, each corner a colour of its own.
const ScreenVertex triangle[3] = {{2.5f, 1.5f, 0.5f, 1, 0xffd02010},
                                  {29.5f, 4.5f, 0.5f, 1, 0xff10c040},
                                  {9.5f, 22.5f, 0.5f, 1, 0xff2040e0}};

template <class T> std::vector<uint32_t> words(const T &v)
{
    static_assert(sizeof(T) % 4 == 0);
    std::vector<uint32_t> w(sizeof(T) / 4);
    memcpy(w.data(), &v, sizeof(T));
    return w;
}

class VmvgaD3D9ReplayTest : public FifoRendererTest
{
  protected:
    void SetUp() override
    {
        FifoRendererTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (auto [sid, format, flags, w, h] :
             {std::array<uint32_t, 5>{kRt, SVGA3D_A8R8G8B8, kHintRenderTarget, W, H},
              std::array<uint32_t, 5>{kVb, SVGA3D_BUFFER, kHintVertexBuffer, 4096, 1}}) {
            define_surface(sid, format, flags, w, h);
        }
        VMSVGA3DSurface *vb = surface(kVb);
        memcpy(vb->mips[0].data, triangle, sizeof(triangle));
        vmsvga3d_dxvk_sync_surface_from_cpu(a.s, vb);
    }
    // A context drawing the triangle's colours straight from its vertices.
    void define(uint32_t cid)
    {
        a.run(SVGA_3D_CMD_CONTEXT_DEFINE, {cid});
        a.run(SVGA_3D_CMD_SETRENDERTARGET, {cid, 2, kRt, 0, 0});
        a.run(SVGA_3D_CMD_SETTEXTURESTATE,
              {cid, 0, TS_COLOROP, TC_SELECTARG1, 0, TS_COLORARG1, TA_DIFFUSE, 0, TS_ALPHAOP,
               TC_SELECTARG1, 0, TS_ALPHAARG1, TA_DIFFUSE});
    }
    // Clears the target, draws the triangle with context CID and reads the
    // target back (B, G, R, A rows from the top).
    // PRINTED, when given, gets the draw's lines; else it must print no
    // failure.
    std::vector<uint8_t> draw(uint32_t cid, std::string *printed = nullptr)
    {
        a.run(SVGA_3D_CMD_CLEAR, {cid, SVGA3D_CLEAR_COLOR, 0xff302820, 0, 0, 0, 0, W, H});
        const SVGA3dVertexDecl decls[2] = {
            {DECL_FLOAT4, 0, USAGE_POSITIONT, 0, kVb, 0, sizeof(ScreenVertex), 0, 0},
            {DECL_COLOR, 0, USAGE_COLOR, 0, kVb, 16, sizeof(ScreenVertex), 0, 0}};
        const SVGA3dPrimitiveRange range = {PRIM_TRIANGLELIST, 1, SVGA3D_INVALID_ID, 0, 0, 0, 0};
        std::vector<uint32_t> w = {cid, 2, 1};
        for (const SVGA3dVertexDecl &d : decls) {
            std::vector<uint32_t> dw = words(d);
            w.insert(w.end(), dw.begin(), dw.end());
        }
        std::vector<uint32_t> rw = words(range);
        w.insert(w.end(), rw.begin(), rw.end());
        std::string lines = a.run(SVGA_3D_CMD_DRAW_PRIMITIVES, w);
        if (printed) {
            *printed = lines;
        } else {
            EXPECT_EQ(lines.find(" fail"), std::string::npos) << lines;
        }
        VMSVGA3DSurface *rt = surface(kRt);
        EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(a.s, rt, &rt->mips[0], 0));
        std::vector<uint8_t> out(W * H * 4);
        for (uint32_t y = 0; y < H; y++) {
            memcpy(&out[y * W * 4], rt->mips[0].data + uint64_t(y) * rt->mips[0].pitch, W * 4);
        }
        return out;
    }
    void render_states(uint32_t cid, std::initializer_list<std::pair<uint32_t, uint32_t>> states)
    {
        std::vector<uint32_t> w = {cid};
        for (auto [state, value] : states) {
            w.push_back(state);
            w.push_back(value);
        }
        a.run(SVGA_3D_CMD_SETRENDERSTATE, w);
    }
};

TEST_F(VmvgaD3D9ReplayTest, AnotherContextsStateIsGoneBeforeAFullReplay)
{
    const struct {
        const char *what;
        std::function<void(uint32_t)> set;
    } cases[] = {
        {"alpha test refusing every pixel",
         [this](uint32_t cid) {
             render_states(cid, {{RS_ALPHATESTENABLE, 1}, {RS_ALPHAFUNC, CMP_NEVER}});
         }},
        {"blending that keeps the target",
         [this](uint32_t cid) {
             render_states(
                 cid, {{RS_BLENDENABLE, 1}, {RS_SRCBLEND, BLEND_ZERO}, {RS_DSTBLEND, BLEND_ONE}});
         }},
        {"red alone written",
         [this](uint32_t cid) {
             render_states(cid, {{RS_COLORWRITEENABLE, 0x1}});
         }},
        {"flat shading",
         [this](uint32_t cid) {
             render_states(cid, {{RS_SHADEMODE, SHADE_FLAT}});
         }},
        {"a second stage replacing the colour",
         [this](uint32_t cid) {
             render_states(cid, {{RS_TEXTUREFACTOR, 0xff00ff00}});
             a.run(SVGA_3D_CMD_SETTEXTURESTATE,
                   {cid, 1, TS_COLOROP, TC_SELECTARG1, 1, TS_COLORARG1, TA_CONSTANT});
         }},
        {"a scissor rectangle",
         [this](uint32_t cid) {
             render_states(cid, {{RS_SCISSORTESTENABLE, 1}});
             a.run(SVGA_3D_CMD_SETSCISSORRECT, {cid, 4, 4, 8, 6});
         }},
        {"a viewport of part of the target",
         [this](uint32_t cid) {
             a.run(SVGA_3D_CMD_SETVIEWPORT, {cid, 0, 0, W / 2, H / 2});
         }},
    };
    define(kPlain);
    const std::vector<uint8_t> fresh = draw(kPlain);
    size_t lit = 0;
    for (size_t i = 0; i < fresh.size(); i += 4) {
        lit += fresh[i + 1] != 0x28;
    }
    ASSERT_GT(lit, size_t(W * H / 4)) << "the triangle covers part of the target";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        define(kOther);
        c.set(kOther);
        // The other context's own draw shows its state is on the device.
        EXPECT_NE(draw(kOther), fresh);
        EXPECT_EQ(draw(kPlain), fresh);
        a.run(SVGA_3D_CMD_CONTEXT_DESTROY, {kOther});
    }
}

// When the device cannot be put back into its first state, the replay
// does not go on over the other context's state: the draw fails at that
// stage, draws nothing, and the next draw replays from the first state.
TEST_F(VmvgaD3D9ReplayTest, FailedResetStopsTheReplay)
{
    define(kPlain);
    const std::vector<uint8_t> fresh = draw(kPlain);
    define(kOther);
    render_states(kOther, {{RS_COLORWRITEENABLE, 0x1}});
    const std::vector<uint8_t> red = draw(kOther);
    ASSERT_NE(red, fresh);
    zuvo_d3d_test::fail_call("IDirect3DStateBlock9", "Apply", 1, E_FAIL);
    std::string printed;
    const std::vector<uint8_t> failed = draw(kPlain, &printed);
    EXPECT_NE(printed.find("VMVGA-D3D9-DRAW fail cid=1 stage=reset-state-before\n"),
              std::string::npos)
        << printed;
    // Only the clear reached the target (a draw going on with red alone
    // written would change red).
    for (size_t i = 0; i < failed.size(); i += 4) {
        ASSERT_EQ((std::vector<uint8_t>(&failed[i], &failed[i + 4])),
                  (std::vector<uint8_t>{0x20, 0x28, 0x30, 0xff}))
            << "pixel " << i / 4;
    }
    EXPECT_EQ(draw(kPlain), fresh);
}

// The state steps of one draw as the layer sees them: each case's calls
// (method and arguments, in the layer's call log, in this order among the
// others) or the lines of the stage that stops the draw.
TEST_F(VmvgaD3D9ReplayTest, StateStepsInTheLayersCallLog)
{
    static constexpr uint32_t TS_TEXCOORDINDEX = 14, TS_TEXCOORDGEN = 16, RS_CULLMODE = 35;
    static constexpr uint32_t SHADER_VS = 1, CONST_FLOAT = 0, kVs = 6;
    auto floats = [](uint32_t regs) {
        std::vector<uint32_t> w(4 * regs);
        for (uint32_t i = 0; i < w.size(); ++i) {
            float f = 0.5f * i;
            memcpy(&w[i], &f, 4);
        }
        return w;
    };
    const struct {
        const char *what;
        std::function<void(uint32_t)> set;
        std::vector<std::string> calls; // "Method arguments [= result]"
        std::vector<std::string> lines;
        bool draws = true;
    } cases[] = {
        {"colour target 2 detached",
         [this](uint32_t cid) {
             a.run(SVGA_3D_CMD_SETRENDERTARGET, {cid, 4, kRt, 0, 0});
             a.run(SVGA_3D_CMD_SETRENDERTARGET, {cid, 4, SVGA3D_INVALID_ID, 0, 0});
         },
         {"SetRenderTarget index=2 surface=(nil)", "DrawPrimitive"},
         {}},
        {"colour target 0 unbound",
         [this](uint32_t cid) {
             a.run(SVGA_3D_CMD_SETRENDERTARGET, {cid, 2, SVGA3D_INVALID_ID, 0, 0});
         },
         {},
         {"VMVGA-D3D9-DRAW fail cid=%u stage=apply-targets\n"},
         false},
        {"a viewport of width 0",
         [this](uint32_t cid) {
             a.run(SVGA_3D_CMD_SETVIEWPORT, {cid, 0, 0, 0, H});
         },
         {},
         {"VMVGA-D3D9-FIXED fail stage=viewport\n",
          "VMVGA-D3D9-DRAW fail cid=%u stage=apply-fixed-state\n"},
         false},
        {"CULLMODE 7",
         [this](uint32_t cid) {
             render_states(cid, {{RS_CULLMODE, 7}});
         },
         {},
         {"VMVGA-D3D9-FIXED fail stage=render-translate svga_state=35 value=0x00000007\n",
          "VMVGA-D3D9-DRAW fail cid=%u stage=apply-fixed-state\n"},
         false},
        {"coordinate index 1 with generation 2 on stage 3",
         [this](uint32_t cid) {
             a.run(SVGA_3D_CMD_SETTEXTURESTATE,
                   {cid, 3, TS_TEXCOORDINDEX, 1, 3, TS_TEXCOORDGEN, 2});
         },
         {"SetTextureStageState stage=3 type=11 value=0x10001", "DrawPrimitive"},
         {}},
        {"float constants 0..3 and 8..9 in two calls",
         [&](uint32_t cid) {
             std::vector<uint32_t> w = {cid, 0, SHADER_VS, CONST_FLOAT};
             std::vector<uint32_t> four = floats(4), two = floats(2);
             w.insert(w.end(), four.begin(), four.end());
             a.run(SVGA_3D_CMD_SET_SHADER_CONST, w);
             w = {cid, 8, SHADER_VS, CONST_FLOAT};
             w.insert(w.end(), two.begin(), two.end());
             a.run(SVGA_3D_CMD_SET_SHADER_CONST, w);
         },
         {"SetVertexShaderConstantF start=0 count=4", "SetVertexShaderConstantF start=8 count=2",
          "DrawPrimitive"},
         {}},
        {"a 1.1 vertex shader without dcl, created on the second try",
         [this](uint32_t cid) {
             // mov oPos, v0 / mov oD0, v1
             a.run(SVGA_3D_CMD_SHADER_DEFINE, {cid, kVs, SHADER_VS, 0xFFFE0101, 1, 0xC00F0000,
                                               0x90E40000, 1, 0xD00F0000, 0x90E40001, 0xFFFF});
             a.run(SVGA_3D_CMD_SET_SHADER, {cid, SHADER_VS, kVs});
         },
         {"CreateVertexShader  = 0x8876086c", "CreateVertexShader  = 0x0", "SetVertexShader",
          "DrawPrimitive"},
         {"VMVGA-D3D9-SHADER normalized cid=%u shid=6 stage=1 raw_hr=0x8876086c src_dwords=8 "
          "dst_dwords=14\n"}},
    };
    uint32_t cid = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        define(cid);
        c.set(cid);
        zuvo_d3d_test::call_log_take();
        zuvo_d3d_test::call_log_enable(true);
        std::string printed;
        draw(cid, &printed);
        zuvo_d3d_test::call_log_enable(false);
        std::vector<std::string> log;
        for (const zuvo_d3d_test::CallRecord &r : zuvo_d3d_test::call_log_take()) {
            char result[16];
            snprintf(result, sizeof(result), "0x%x", unsigned(r.result));
            log.push_back(r.method + " " + r.arguments + " = " + result);
        }
        size_t at = 0;
        for (const std::string &want : c.calls) {
            while (at < log.size() && log[at].rfind(want, 0) != 0) {
                ++at;
            }
            EXPECT_LT(at, log.size()) << "no " << want << " in order";
            ++at;
        }
        for (const std::string &line : c.lines) {
            char text[256];
            snprintf(text, sizeof(text), line.c_str(), cid);
            EXPECT_NE(printed.find(text), std::string::npos) << text << " in\n" << printed;
        }
        if (c.draws) {
            EXPECT_EQ(printed.find(" fail"), std::string::npos) << printed;
        } else {
            EXPECT_EQ(std::count_if(
                          log.begin(), log.end(),
                          [](const std::string &l) { return l.rfind("DrawPrimitive", 0) == 0; }),
                      0);
        }
        a.run(SVGA_3D_CMD_CONTEXT_DESTROY, {cid});
        ++cid;
    }
}

} // namespace
