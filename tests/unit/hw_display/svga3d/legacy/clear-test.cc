// Legacy CLEAR and the zero-surface commands: the packing of colour, depth
// and stencil into each target format (checked against pixman fills for the
// colour formats pixman has), rectangle clipping, the all-or-nothing CPU
// clear, the device's attempt first, a target held by Direct3D 11 and the
// host copy of a zeroed surface.
#include "fixture.h"

#include <cmath>
#include <pixman.h>

namespace
{
// The tests drive a single context, kCid, with legacy commands and judge the outcome from three
// places: the CPU image of the surface, the recording renderer's call log, and the diagnostic text
// that a command returns. A clear test defines a surface, binds it to a target slot, presets its
// bytes, clears, and compares. The zero-surface tests name the surface directly and need no
// binding. The renderer's log and scripted results are static, so a test empties the log just
// before the step whose calls it checks.
constexpr uint32_t kCid = 3;

class VmvgaLegacyClearTest : public VmvgaLegacyTest
{
  protected:
    // The context has to exist before bind and clear name it, so it is defined as soon as the base
    // fixture is ready.
    void SetUp() override
    {
        VmvgaLegacyTest::SetUp();
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {kCid});
    }
    // Type is the target slot and the two trailing zeros are face and mipmap. Passing
    // SVGA3D_INVALID_ID as the sid empties the slot again.
    void bind(uint32_t type, uint32_t sid)
    {
        send(SVGA_3D_CMD_SETRENDERTARGET, {kCid, type, sid, 0, 0});
    }
    // Builds a header of five words, 20 bytes, followed by 16 bytes for each rectangle, so one
    // rectangle makes 36. An empty list asks for the whole image. The returned text is what the
    // tests search for diagnostic lines.
    std::string clear(uint32_t flags, uint32_t color, float depth, uint32_t stencil,
                      const std::vector<SVGA3dRect> &rects = {})
    {
        uint32_t d;
        // The depth travels as its bit pattern: 0.5f goes out as 0x3F000000, where a numeric
        // conversion would send 0, and a NaN arrives intact.
        memcpy(&d, &depth, 4);
        std::vector<uint32_t> p = {kCid, flags, color, d, stencil};
        for (const SVGA3dRect &r : rects) {
            p.insert(p.end(), {r.x, r.y, r.w, r.h});
        }
        return send(SVGA_3D_CMD_CLEAR, p);
    }
    uint32_t pixel(uint32_t sid, uint32_t x, uint32_t y)
    {
        VMSVGA3DSurfaceImage &img = surface(sid)->mips[0];
        // A four-wide 16-bit row has pitch 8, giving 8 / 4 = 2 bytes. The division holds while row
        // padding is smaller than the width, and it has no meaning for block-compressed formats.
        uint32_t bytes = img.pitch / img.size.width;
        // Narrow formats copy fewer than four bytes, so the rest must already be zero for the
        // comparison with a full word.
        uint32_t v = 0;
        memcpy(&v, img.data + y * img.pitch + x * bytes, bytes);
        return v;
    }
    void fill(uint32_t sid, uint8_t byte)
    {
        VMSVGA3DSurfaceImage &img = surface(sid)->mips[0];
        // Presets the whole of mip 0, so a byte of 0x11 reads back as 0x11111111 from a 32-bit
        // pixel.
        memset(img.data, byte, img.data_size);
    }
};

// Each colour format against pixman's own fill of the same colour (where
// pixman has the format), and the packed values the device defines.
TEST_F(VmvgaLegacyClearTest, ColourIsPackedIntoEachFormat)
{
    // pixman converts by truncation, the device rounds: the reference is
    // used where both agree by construction (8-bit channels, or channel
    // values 0x00 and 0xFF).
    const struct {
        // Channels are scaled and rounded. For A4R4G4B4, 0x7F10F0A0 gives 127*15/255 = 7.47, 0.94,
        // 14.1 and 9.41, hence 0x71E9; plain truncation of the blue byte 0xA0 to its top four bits
        // would give A instead of 9. For ten bits, 0x80 gives 513.5 and is stored as 514.
        uint32_t format, color, expect;
        pixman_format_code_t pixman; // 0: no reference
    } rows[] = {
        {SVGA3D_R5G6B5, 0xFF00FF00, 0x07E0, PIXMAN_r5g6b5},
        {SVGA3D_R5G6B5, 0xFF123456, 0x11AA, (pixman_format_code_t)0},
        {SVGA3D_A8R8G8B8, 0x80123456, 0x80123456, PIXMAN_a8r8g8b8},
        {SVGA3D_X8R8G8B8, 0x80123456, 0x00123456, PIXMAN_x8r8g8b8},
        {SVGA3D_A1R5G5B5, 0x80FF0000, 0xFC00, (pixman_format_code_t)0},
        {SVGA3D_A1R5G5B5, 0xFFFF00FF, 0xFC1F, PIXMAN_a1r5g5b5},
        {SVGA3D_A4R4G4B4, 0x7F10F0A0, 0x71E9, (pixman_format_code_t)0},
        {SVGA3D_ALPHA8, 0x80000000, 0x80, PIXMAN_a8},
        {SVGA3D_A2R10G10B10, 0xFF804020, 0xE0240480u, (pixman_format_code_t)0},
    };
    // Each row takes a new sid, so no format inherits the bytes or the binding of the row before.
    uint32_t sid = 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "format " << r.format << " colour " << std::hex << r.color);
        define(sid, r.format, 4, 2);
        bind(SVGA3D_RT_COLOR0, sid);
        clear(SVGA3D_CLEAR_COLOR, r.color, 0, 0);
        uint32_t expect = r.expect & 0xFFFFFFFFu;
        for (uint32_t y = 0; y < 2; y++) {
            for (uint32_t x = 0; x < 4; x++) {
                EXPECT_EQ(pixel(sid, x, y), expect) << x << "," << y;
            }
        }
        if (r.pixman) {
            uint32_t ref[4] = {};
            // The stride of 16 bytes matches the four words of ref. Pixman does not own bits
            // supplied by the caller, so ref can still be read after the image is released.
            pixman_image_t *img = pixman_image_create_bits(r.pixman, 1, 1, ref, 16);
            // Pixman takes 16 bits per channel, ordered red, green, blue, alpha. Multiplying by
            // 0x101 repeats the byte, so 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
            pixman_color_t c = {(uint16_t)(((r.color >> 16) & 0xFF) * 0x101),
                                (uint16_t)(((r.color >> 8) & 0xFF) * 0x101),
                                (uint16_t)((r.color & 0xFF) * 0x101),
                                (uint16_t)((r.color >> 24) * 0x101)};
            pixman_box32_t box = {0, 0, 1, 1};
            pixman_image_fill_boxes(PIXMAN_OP_SRC, img, &c, 1, &box);
            pixman_image_unref(img);
            uint32_t bytes = PIXMAN_FORMAT_BPP(r.pixman) / 8;
            // Four bytes need their own case because shifting a 32-bit value by 32 is undefined.
            // Two bytes give (1 << 16) - 1 = 0xFFFF.
            uint32_t mask = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
            uint32_t pix_value = ref[0] & mask;
            if (r.format == SVGA3D_X8R8G8B8) {
                pix_value &= 0x00FFFFFF; // pixman leaves the padding as it was
            }
            EXPECT_EQ(pixel(sid, 0, 0), pix_value) << "pixman";
        }
        sid++;
    }
}

// Depth occupies the upper 24 bits of a combined word and stencil the low 8, so a full depth over
// 0x5A leaves 0xFFFFFF5A. Depth is scaled by the largest integer of the format and rounded: 0.5 *
// 65535 = 32767.5 becomes 0x8000. Values above 1 end at the maximum, while negative values and NaN
// become 0.
TEST_F(VmvgaLegacyClearTest, DepthAndStencilPackingKeepsTheOtherChannel)
{
    const float nan = std::nanf("");
    const struct {
        const char *what;
        uint32_t format, flags;
        float depth;
        uint32_t stencil, before, expect;
    } rows[] = {
        {"D16 0.5", SVGA3D_Z_D16, SVGA3D_CLEAR_DEPTH, 0.5f, 0, 0x1234, 0x8000},
        {"D16 1.5 clamps", SVGA3D_Z_D16, SVGA3D_CLEAR_DEPTH, 1.5f, 0, 0x1234, 0xFFFF},
        {"D16 NaN", SVGA3D_Z_D16, SVGA3D_CLEAR_DEPTH, nan, 0, 0x1234, 0},
        {"D16 negative", SVGA3D_Z_D16, SVGA3D_CLEAR_DEPTH, -1.0f, 0, 0x1234, 0},
        {"D24S8 depth 1 keeps stencil", SVGA3D_Z_D24S8, SVGA3D_CLEAR_DEPTH, 1.0f, 0, 0x5A,
         0xFFFFFF5Au},
        {"D24S8 stencil 0x1FF", SVGA3D_Z_D24S8, SVGA3D_CLEAR_STENCIL, 0, 0x1FF, 0x12345600u,
         0x123456FFu},
        {"D24S8 both", SVGA3D_Z_D24S8, SVGA3D_CLEAR_DEPTH | SVGA3D_CLEAR_STENCIL, 0.5f, 7,
         0xFFFFFFFFu, 0x80000007u},
        {"D24X8 padding becomes 0", SVGA3D_Z_D24X8, SVGA3D_CLEAR_DEPTH, 1.0f, 0, 0xFFFFFFFFu,
         0xFFFFFF00u},
        {"DF24 like D24X8", SVGA3D_Z_DF24, SVGA3D_CLEAR_DEPTH, 1.0f, 0, 0xFFu, 0xFFFFFF00u},
        {"D32 0.5", SVGA3D_Z_D32, SVGA3D_CLEAR_DEPTH, 0.5f, 0, 0, 0x80000000u},
    };
    uint32_t sid = 20;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        VMSVGA3DSurface *surf = define(sid, r.format, 2, 2);
        ASSERT_NE(surf, nullptr);
        VMSVGA3DSurfaceImage &img = surf->mips[0];
        uint32_t bytes = img.pitch / 2;
        for (uint32_t i = 0; i < 4; i++) {
            // A 16-bit format takes just the low half of before. The surface is two pixels wide
            // and bytes is half the pitch, so the four pixels follow one another without a gap.
            memcpy(img.data + i * bytes, &r.before, bytes);
        }
        bind(SVGA3D_RT_DEPTH, sid);
        // Both slots hold the same surface in every row, so the flags alone decide which channel
        // changes.
        bind(SVGA3D_RT_STENCIL, sid);
        clear(r.flags, 0, r.depth, r.stencil);
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(pixel(sid, i % 2, i / 2), r.expect);
        }
        sid++;
    }
}

// The colour target is one the CPU clear can handle by itself, as the last step shows. Its
// unchanged bytes therefore prove that the targets are checked before the first one is written.
TEST_F(VmvgaLegacyClearTest, RefusedTargetLeavesEveryTargetAsItWas)
{
    define(1, SVGA3D_A8R8G8B8, 4, 4);
    define(2, SVGA3D_D32_FLOAT, 4, 4);
    define(3, SVGA3D_DXT1, 4, 4);
    fill(1, 0x11);
    fill(2, 0x22);
    bind(SVGA3D_RT_COLOR0, 1);
    bind(SVGA3D_RT_DEPTH, 2);
    // A floating-point depth target refuses the whole CPU clear.
    DiagnosticGate gate;
    std::string err =
        clear(SVGA3D_CLEAR_COLOR | SVGA3D_CLEAR_DEPTH, 0xFFFFFFFF, 0.5f, 0, {{0, 0, 4, 4}});
    EXPECT_EQ(pixel(1, 0, 0), 0x11111111u);
    EXPECT_EQ(pixel(2, 0, 0), 0x22222222u);
    EXPECT_NE(err.find("VMVGA-D3D9-CLEAR result cid=3 accel=0 wrote=0"), std::string::npos) << err;
    // Nothing was written, so there is no new CPU content to pass to the host copies.
    EXPECT_TRUE(RecordingRenderer::calls("sync_clear_targets_from_cpu").empty());
    // A block-compressed colour slot 4 refuses it too; slot 2 stays.
    bind(SVGA3D_RT_DEPTH, SVGA3D_INVALID_ID);
    // Types count depth as 0, stencil as 1 and colour 0 as 2, so surface 1 sits in slot 2 and the
    // compressed surface becomes the third colour target.
    bind(4, 3);
    clear(SVGA3D_CLEAR_COLOR, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(pixel(1, 0, 0), 0x11111111u);
    // Without it the clear goes through and the host copies are synced.
    bind(4, SVGA3D_INVALID_ID);
    RecordingRenderer::log.clear();
    clear(SVGA3D_CLEAR_COLOR, 0xFFFFFFFF, 0, 0);
    EXPECT_EQ(pixel(1, 3, 3), 0xFFFFFFFFu);
    EXPECT_EQ(RecordingRenderer::calls("sync_clear_targets_from_cpu"),
              std::vector<std::string>{"sync_clear_targets_from_cpu(3, 1)"});
}

TEST_F(VmvgaLegacyClearTest, RectanglesAreClippedToEachTarget)
{
    const struct {
        const char *what;
        std::vector<SVGA3dRect> rects;
        // The bounds are half open. In the wrapping row 110 + 0xFFFFFFF8 comes to 102 in 32 bits,
        // which would lie left of the start; the expected end of 120 needs the sum to be taken
        // without that wrap.
        uint32_t x0, y0, x1, y1; // the written area; x0 == x1: nothing
    } rows[] = {
        {"corner", {{100, 100, 50, 50}}, 100, 100, 120, 120},
        {"outside", {{130, 0, 5, 5}}, 0, 0, 0, 0},
        {"zero width", {{0, 0, 0, 5}}, 0, 0, 0, 0},
        {"wrapping width", {{110, 10, 0xFFFFFFF8u, 2}}, 110, 10, 120, 12},
        {"none: whole image", {}, 0, 0, 120, 120},
    };
    VMSVGA3DSurface *surf = define(5, SVGA3D_ALPHA8, 120, 120);
    bind(SVGA3D_RT_COLOR0, 5);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Without this reset the area written by the previous row would count as written by this
        // one.
        fill(5, 0);
        // The ALPHA8 target stores only the alpha byte of the colour, hence 0xFF in the covered
        // area.
        clear(SVGA3D_CLEAR_COLOR, 0xFF000000, 0, 0, r.rects);
        VMSVGA3DSurfaceImage &img = surf->mips[0];
        for (uint32_t y = 0; y < 120; y++) {
            for (uint32_t x = 0; x < 120; x++) {
                bool in = x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
                // An ASSERT ends the test at the first wrong byte, where an EXPECT could report up
                // to 14400 of them for one row.
                ASSERT_EQ(img.data[y * img.pitch + x], in ? 0xFF : 0) << x << "," << y;
            }
        }
    }
}

TEST_F(VmvgaLegacyClearTest, PayloadSizeAndTheDeviceFirst)
{
    define(1, SVGA3D_A8R8G8B8, 2, 2);
    bind(SVGA3D_RT_COLOR0, 1);
    // 21 bytes is not 20 plus a multiple of 16.
    fill(1, 0);
    // The last argument sets the payload size in bytes. Six words hold 24, so the 21 stay within
    // the vector.
    send(SVGA_3D_CMD_CLEAR, {kCid, 1, 0xFFFFFFFF, 0, 0, 0}, 21);
    EXPECT_EQ(pixel(1, 0, 0), 0u);
    // A device that clears leaves the CPU alone; one that fails is not retried.
    for (auto result : {VMSVGA3D_D3D9_ACCEL_COMPLETE, VMSVGA3D_D3D9_ACCEL_FAILED}) {
        // The result is captured by copy because the static script table outlives the loop
        // variable.
        RecordingRenderer::script["d3d9_runtime_clear"] = [=](auto &) { return result; };
        RecordingRenderer::log.clear();
        DiagnosticGate gate;
        std::string err = clear(SVGA3D_CLEAR_COLOR, 0xFFFFFFFF, 0, 0, {{0, 0, 1, 1}});
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_clear"),
                  std::vector<std::string>{"d3d9_runtime_clear(3, 1, 1)"});
        // The recording renderer draws nothing, so a CPU clear after either result would show up
        // here as 0xFFFFFFFF.
        EXPECT_EQ(pixel(1, 0, 0), 0u);
        EXPECT_TRUE(RecordingRenderer::calls("sync_clear_targets_from_cpu").empty());
        // Compares two truths: the accel=2 line must appear for the failed attempt and must be
        // absent for the completed one.
        EXPECT_EQ(err.find("accel=2 wrote=0") != std::string::npos,
                  result == VMSVGA3D_D3D9_ACCEL_FAILED)
            << err;
    }
}

TEST_F(VmvgaLegacyClearTest, TargetOnDirect3D11IsClearedNotDropped)
{
    VMSVGA3DSurface *surf = define(7, SVGA3D_A8R8G8B8, 4, 4);
    bind(SVGA3D_RT_COLOR0, 7);
    // Residency is set by hand, which makes the device treat the Direct3D 11 copy as the current
    // one.
    surf->dxvk_surface->d3d11_resident = true;
    RecordingRenderer::log.clear();
    clear(SVGA3D_CLEAR_COLOR, 0xFF336699, 0, 0, {{1, 1, 2, 2}});
    // The Direct3D 11 bytes came back (the recording renderer's readback
    // fills with the sid), the copy was dropped, then the clear ran on the
    // CPU image and the host copy was made again from it.
    EXPECT_FALSE(surf->dxvk_surface->d3d11_resident);
    // The rectangle covers x and y from 1 to 2, so this corner and (3, 3) keep the bytes that were
    // read back.
    EXPECT_EQ(pixel(7, 0, 0), 0x07070707u);
    EXPECT_EQ(pixel(7, 1, 1), 0xFF336699u);
    EXPECT_EQ(pixel(7, 2, 2), 0xFF336699u);
    EXPECT_EQ(pixel(7, 3, 3), 0x07070707u);
    std::vector<std::string> order;
    for (const std::string &c : RecordingRenderer::log) {
        for (const char *name : {"d3d11_readback", "surface_evict", "d3d9_runtime_clear",
                                 "sync_clear_targets_from_cpu"}) {
            // Log entries carry their arguments, so they are matched by prefix. That also lets
            // either readback variant count as d3d11_readback.
            if (c.rfind(name, 0) == 0) {
                order.push_back(name);
            }
        }
    }
    // The order matters: dropping the copy before the readback would lose its pixels, and syncing
    // before the clear would upload the old ones.
    EXPECT_EQ(order,
              (std::vector<std::string>{"d3d11_readback", "surface_evict", "d3d9_runtime_clear",
                                        "sync_clear_targets_from_cpu"}));
    // A readback that fails keeps the surface and the clear is dropped.
    surf->dxvk_surface->d3d11_resident = true;
    // Both readback variants fail, which leaves no other way to fetch the pixels.
    RecordingRenderer::failing = {"d3d11_readback_subresource_async",
                                  "d3d11_readback_subresource_box"};
    clear(SVGA3D_CLEAR_COLOR, 0xFF000000, 0, 0);
    EXPECT_TRUE(surf->dxvk_surface->d3d11_resident);
    EXPECT_EQ(pixel(7, 1, 1), 0xFF336699u);
}

TEST_F(VmvgaLegacyClearTest, ZeroSurfaceZeroesImagesAndHostCopies)
{
    VMSVGA3DSurface *surf = define(8, SVGA3D_A8R8G8B8, 4, 4);
    fill(8, 0xAB);
    surf->dxvk_surface->d3d11_resident = true;
    RecordingRenderer::log.clear();
    DiagnosticGate gate;
    std::string err = send(SVGA_3D_CMD_WRITE_ZERO_SURFACE, {8});
    EXPECT_EQ(pixel(8, 3, 3), 0u);
    // The trailing numbers follow from the image: 4 pixels of 4 bytes make a row of 16, and 4 rows
    // make 64.
    EXPECT_EQ(RecordingRenderer::calls("d3d11_update_subresource"),
              std::vector<std::string>{"d3d11_update_subresource(8, 0, 0, 0, 0, 4, 4, 1, 16, 64)"});
    EXPECT_NE(err.find("VMVGA-ZERO-SURFACE cmd=1255 kind=WRITE sid=8 result=OK"), std::string::npos)
        << err;
    // A surface without a host copy is left alone and reported PARTIAL.
    VMSVGA3DSurface *bare = define(9, SVGA3D_A8R8G8B8, 4, 4);
    vmsvga3d_dxvk_surface_destroy(bare->dxvk_surface);
    // The pointer is cleared along with the destroy, so nothing later reaches the released host
    // copy through the surface.
    bare->dxvk_surface = nullptr;
    fill(9, 0xCD);
    err = send(SVGA_3D_CMD_UPDATE_ZERO_SURFACE, {9});
    EXPECT_EQ(pixel(9, 0, 0), 0xCDCDCDCDu);
    EXPECT_NE(err.find("VMVGA-ZERO-SURFACE cmd=1256 kind=HINT sid=9 result=PARTIAL"),
              std::string::npos)
        << err;
}
TEST_F(VmvgaLegacyClearTest, ZeroSurfaceWithout3DZeroesTheImages)
{
    VMSVGA3DSurface *surf = define(8, SVGA3D_A8R8G8B8, 4, 4);
    fill(8, 0xAB);
    surf->dxvk_surface->d3d11_resident = true;
    // With 3D off the command takes a different path: the image is zeroed and reported on its own
    // line, and the resident host copy gets no update.
    a.s->svga3d_capable = false;
    RecordingRenderer::log.clear();
    DiagnosticGate gate;
    std::string err = send(SVGA_3D_CMD_WRITE_ZERO_SURFACE, {8});
    // 3D is switched back on before the last command, so the missing surface 99 is reported by the
    // ordinary path.
    a.s->svga3d_capable = true;
    EXPECT_EQ(pixel(8, 3, 3), 0u);
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_update_subresource").empty());
    EXPECT_NE(err.find("VMVGA-2D-GB-ZERO sid=8 result=OK"), std::string::npos) << err;
    err = send(SVGA_3D_CMD_WRITE_ZERO_SURFACE, {99});
    EXPECT_NE(err.find("VMVGA-ZERO-SURFACE cmd=1255 kind=WRITE sid=99 result=PARTIAL"),
              std::string::npos)
        << err;
}
} // namespace
