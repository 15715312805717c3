// The 3D diagnostic traces through the FIFO of a 3D adapter (recording
// renderer, CPU road): the vGPU 9 present link and its gate, the
// screen-blit difference, the RGB sampler's grid and sums checked against
// an FNV-1a of its own, and the capture changing nothing the guest sees.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"

#include "hw/display/svga3d/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The screen's pixels start here in VRAM: define_screen() gives this offset to the adapter and
// screen() reads back from it, so the two must stay in step.
constexpr uint32_t kScreenOffset = 0x100000;
// At four bytes a pixel the screen takes 64 * 32 * 4 = 8192 bytes, with a pitch of 256.
constexpr uint32_t kScreenW = 64, kScreenH = 32;

// Takes the running hash in H and returns the new one, so calls can be chained: hashing two rows
// one after the other equals hashing their bytes joined. Callers pass 0x811C9DC5 to begin; with N
// zero, H comes back unchanged. The product wraps modulo 2^32 by unsigned arithmetic.
uint32_t fnv(uint32_t h, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

// The key=value fields of the first line with TAG in TEXT (empty: none).
std::map<std::string, std::string> line_fields(const std::string &text, const std::string &tag,
                                               size_t nth = 0)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The space after the tag keeps "VMVGA-SCREEN-BLIT3D" from matching
        // "VMVGA-SCREEN-BLIT3D-DIFF". The short circuit lowers nth for matching lines only, so nth
        // = 1 skips one match and takes the second.
        if (line.rfind(tag + " ", 0) != 0 || nth-- > 0) {
            continue;
        }
        std::map<std::string, std::string> out;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            // Words without an equals sign, such as the tag itself, are dropped. The split is at
            // the first sign, and a key that comes twice keeps its last value.
            size_t eq = w.find('=');
            if (eq != std::string::npos) {
                out[w.substr(0, eq)] = w.substr(eq + 1);
            }
        }
        return out;
    }
    // Looking up a key in this empty map yields an empty string, so comparisons fail plainly, but
    // std::stoull on it would throw. Hence the ASSERT_FALSE(f.empty()) before the first fields are
    // read.
    return {};
}

// Starts a 3D adapter on the recording renderer and builds the commands the tests send. present()
// and blit() only return the words, so that a test can hand them to run(), or to traced() when it
// wants the printed text back. Tracing starts off; a test turns it on with capture(true), usually
// after its set-up commands so that these print nothing into the text it checks.
class Vmvga3DTraceTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        // The renderer and the headless setting have to be in place before start(), which brings
        // up the adapter. A fatal failure of the check after it makes gtest skip the test body.
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        object_property_set_bool(OBJECT(dev), "debug", true, &error_abort);
        // Surfaces are defined through the surface object table, so its base is set before a test
        // calls surface(). The size word counts the body alone: 24 bytes are the six words type,
        // page number in two halves (page 2), table size, valid size and format.
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_SURFACE, 2, 0, 8192, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    void TearDown() override
    {
        // Switched off while the device still exists, as the base class takes it down next.
        capture(false);
        VmvgaGuestMemoryTest::TearDown();
    }

  public:
    void capture(bool on)
    {
        // TearDown() also runs when SetUp() gave up early, so there may be no device to set the
        // property on.
        if (dev) {
            object_property_set_bool(OBJECT(dev), "debug-log", on, &error_abort);
        }
    }
    // Defines a surface with a single mip level and returns that level's image. The reference
    // points into the surface object, so it must not be used after the surface is destroyed or
    // defined again.
    VMSVGA3DSurfaceImage &surface(uint32_t sid, uint32_t format, uint32_t w, uint32_t h)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, 0, format, 1, 0, 0, w, h, 1, 0, 0});
        EXPECT_NE(s->svga3d->surfaces[sid], nullptr);
        return s->svga3d->surfaces[sid]->mips[0];
    }
    void define_screen()
    {
        // Here 44 is the first field of the screen structure and counts itself, eleven words in
        // all. In the 3D commands the size word leaves itself out.
        run({SVGA_CMD_DEFINE_SCREEN, 44, 0, 3, kScreenW, kScreenH, 0, 0, VMSVGA_GMR_FRAMEBUFFER,
             kScreenOffset, kScreenW * 4, 0});
        ASSERT_TRUE(s->screen_defined);
    }
    std::vector<uint32_t> present(uint32_t sid)
    {
        // The body is the surface id and one copy rectangle, seven words or 28 bytes. The
        // rectangle is 4x2 so that it fits the smallest surface presented here, surface 2.
        return {SVGA_3D_CMD_PRESENT, 28, sid, 0, 0, 4, 2, 0, 0};
    }
    std::vector<uint32_t> blit(uint32_t sid)
    {
        // Twelve words: source image (surface, face, mip), source rectangle, screen id and
        // destination rectangle. Both rectangles cover the whole screen, so the copy is one to
        // one, and no clip rectangles follow.
        return {SVGA_3D_CMD_BLIT_SURFACE_TO_SCREEN, 48, sid, 0, 0, 0, 0, kScreenW, kScreenH, 0, 0,
                0, kScreenW, kScreenH};
    }
    uint8_t *screen(uint32_t x, uint32_t y)
    {
        // Pixel (5, 7) lies 7 * 256 + 20 = 1812 bytes past kScreenOffset.
        return vram() + kScreenOffset + y * kScreenW * 4 + 4 * x;
    }
};

// Three writes and a present link with pending=3; a second present finds
// nothing pending and measures the age from the last write; a blit links
// as "screen-blit"; a surface never written prints last=none.
TEST_F(Vmvga3DTraceTest, PresentLinkCountsTheWritesSinceThePreviousPresent)
{
    s->vgpu_generation = VMSVGA_VGPU_9;
    surface(1, SVGA3D_A8R8G8B8, kScreenW, kScreenH);
    surface(2, SVGA3D_A8R8G8B8, 4, 2);
    capture(true);
    // The writes are reported by direct calls, so the test knows exactly how many there were and
    // of which kind. The last argument marks a full copy: the second call raises both copies and
    // fullcopies.
    vmsvga3d_trace_vgpu9_surface_write(s, 1, VMSVGA3D_TRACE_VGPU9_WRITE_DMA, SVGA3D_INVALID_ID,
                                       false);
    vmsvga3d_trace_vgpu9_surface_write(s, 1, VMSVGA3D_TRACE_VGPU9_WRITE_COPY, SVGA3D_INVALID_ID,
                                       true);
    vmsvga3d_trace_vgpu9_surface_write(s, 1, VMSVGA3D_TRACE_VGPU9_WRITE_STRETCH, 7, false);
    // No surface 40000 is defined, so this write must count nowhere: the link below still shows
    // three writes and no draws.
    vmsvga3d_trace_vgpu9_surface_write(s, 40000, VMSVGA3D_TRACE_VGPU9_WRITE_DRAW, 7, false);
    std::string out = traced(present(1));
    auto f = line_fields(out, "VMVGA-VGPU9-PRESENT-LINK");
    ASSERT_FALSE(f.empty()) << out;
    EXPECT_EQ(f["seq"], "1");
    EXPECT_EQ(f["kind"], "present");
    EXPECT_EQ(f["sid"], "1");
    EXPECT_EQ(f["writes"], "3");
    EXPECT_EQ(f["pending"], "3");
    EXPECT_EQ(f["dma"], "1");
    EXPECT_EQ(f["copies"], "1");
    EXPECT_EQ(f["fullcopies"], "1");
    EXPECT_EQ(f["stretch"], "1");
    EXPECT_EQ(f["draws"], "0");
    EXPECT_EQ(f["last"], "stretch");
    EXPECT_EQ(f["cid"], "7");
    uint64_t age1 = std::stoull(f["write-age-3d"]);
    // One more 3D command passes before the second present. A present clears the pending count but
    // not the record of the last write, so the age goes on growing beyond age1.
    run({SVGA_3D_CMD_DX_READBACK_CONTEXT, 4, 300});
    out = traced(present(1));
    f = line_fields(out, "VMVGA-VGPU9-PRESENT-LINK");
    EXPECT_EQ(f["seq"], "2");
    EXPECT_EQ(f["pending"], "0");
    EXPECT_GT(std::stoull(f["write-age-3d"]), age1) << "from the last write, not the present";
    out = traced(present(2));
    f = line_fields(out, "VMVGA-VGPU9-PRESENT-LINK");
    EXPECT_EQ(f["last"], "none");
    EXPECT_EQ(f["write-age-3d"], "0");
    EXPECT_EQ(s->svga3d->trace_vgpu9_last_present_sid, 2u);
    EXPECT_EQ(s->svga3d->surfaces[1]->trace_vgpu9_present_count, 2u);
    // The presents above needed no screen, but the blit does.
    define_screen();
    out = traced(blit(1));
    f = line_fields(out, "VMVGA-VGPU9-PRESENT-LINK");
    EXPECT_EQ(f["kind"], "screen-blit");
    // The sequence number belongs to the adapter, not to a surface or a kind: three presents came
    // first, two of surface 1 and one of surface 2, so the blit is the fourth.
    EXPECT_EQ(f["seq"], "4");
}

// A blit's lines: the command as the guest sent it with what the renderer
// knows of the surface, each clip, the acceleration, the shadow readback,
// each planned copy (empty ones marked) and the result, and the adapter's
// blit counter moves; a blit whose surface is missing prints only the
// result.
TEST_F(Vmvga3DTraceTest, BlitLinesNameTheCommandItsClipsAndCopies)
{
    surface(1, SVGA3D_A8R8G8B8, 16, 16);
    define_screen();
    capture(true);
    // The 32 extra bytes are two clip rectangles, 0,0-2,2 and 5,5-9,9, measured from the
    // destination's corner. The first gives a 2x2 copy from (2, 3) to (10, 10). The second starts
    // beyond the 4x4 destination, so nothing is left of it and it is printed as zeros with
    // empty=1.
    std::vector<uint32_t> words = {SVGA_3D_CMD_BLIT_SURFACE_TO_SCREEN, 48 + 32, 1, 0, 0, 2, 3, 6,
                                   7, 0, 10, 10, 14, 14, 0, 0, 2, 2, 5, 5, 9, 9};
    uint64_t blits = s->trace_now.surface_to_screen;
    std::string out = traced(words);
    EXPECT_EQ(s->trace_now.surface_to_screen, blits + 1);
    auto f = line_fields(out, "VMVGA-SCREEN-BLIT3D");
    ASSERT_FALSE(f.empty()) << out;
    EXPECT_EQ(f["sid"], "1");
    EXPECT_EQ(f["src"], "2,3-6,7");
    EXPECT_EQ(f["dst-screen"], "0");
    EXPECT_EQ(f["dst"], "10,10-14,14");
    EXPECT_EQ(f["clips"], "2");
    EXPECT_EQ(f["screen-defined"], "1");
    EXPECT_EQ(f["d3d9-info"], "1");
    EXPECT_EQ(f["d3d9-resident"], "0");
    EXPECT_EQ(f["d3d11-resident"], "0");
    for (const char *line :
         {"VMVGA-SCREEN-BLIT3D clip[0]=0,0-2,2\n", "VMVGA-SCREEN-BLIT3D clip[1]=5,5-9,9\n",
          "VMVGA-SCREEN-BLIT3D accel=unavailable\n",
          "VMVGA-SCREEN-BLIT3D readback sid=1 result=complete\n",
          "VMVGA-SCREEN-BLIT3D copy[0] src=2,3 dst=10,10 size=2x2 empty=0\n",
          "VMVGA-SCREEN-BLIT3D copy[1] src=0,0 dst=0,0 size=0x0 empty=1\n",
          "VMVGA-SCREEN-BLIT3D result sid=1 valid=1 accel=unavailable copies=2\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    // The line break in the search text picks the acceleration line. In the result line
    // "accel=unavailable" is followed by the copy count.
    EXPECT_LT(out.find("clip[1]"), out.find("accel=unavailable\n"));
    EXPECT_LT(out.find("readback sid=1"), out.find("copy[0]"));
    // Surface 9 was never defined. Without clips the whole rectangle is planned as one copy, which
    // is why the result says copies=1 although valid is 0.
    out = traced({SVGA_3D_CMD_BLIT_SURFACE_TO_SCREEN, 48, 9, 0, 0, 0, 0, 4, 4, 0, 0, 0, 4, 4});
    EXPECT_EQ(out.find("VMVGA-SCREEN-BLIT3D sid="), std::string::npos) << out;
    EXPECT_EQ(out.find("readback sid="), std::string::npos) << out;
    EXPECT_NE(out.find("VMVGA-SCREEN-BLIT3D result sid=9 valid=0 accel=unavailable copies=1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(s->trace_now.surface_to_screen, blits + 2) << "counted before the lookup";
}

// vGPU 10, 11 and automatic: no counter moves and no link is printed, but
// the blit difference still is.
TEST_F(Vmvga3DTraceTest, OnlyVgpu9CountsAndLinks)
{
    surface(1, SVGA3D_A8R8G8B8, kScreenW, kScreenH);
    define_screen();
    capture(true);
    for (auto gen : {VMSVGA_VGPU_10, VMSVGA_VGPU_11, VMSVGA_VGPU_AUTO}) {
        s->vgpu_generation = gen;
        // The capture is on at this point, so the generation alone keeps the counter at zero.
        vmsvga3d_trace_vgpu9_surface_write(s, 1, VMSVGA3D_TRACE_VGPU9_WRITE_DMA, 0, false);
        EXPECT_EQ(s->svga3d->surfaces[1]->trace_vgpu9_write_count, 0u) << gen;
        std::string out = traced(present(1));
        // Both outputs are joined so that the search below rules out a link from the present as
        // well as from the blit.
        out += traced(blit(1));
        EXPECT_EQ(out.find("VMVGA-VGPU9-PRESENT-LINK"), std::string::npos) << gen;
        EXPECT_NE(out.find("VMVGA-SCREEN-BLIT3D-DIFF sid=1 capture=1"), std::string::npos)
            << gen << out;
    }
    EXPECT_EQ(s->svga3d->trace_vgpu9_present_seq, 0u);
}

// The blit difference: a change of only the fourth byte is raw, not RGB;
// an RGB change gives its box and the region hashes of before and after.
TEST_F(Vmvga3DTraceTest, BlitDifferenceSeparatesRawFromRgbChanges)
{
    VMSVGA3DSurfaceImage &img = surface(1, SVGA3D_A8R8G8B8, kScreenW, kScreenH);
    for (uint32_t i = 0; i < img.data_size; i++) {
        // The step of 3 makes neighbouring bytes differ: the first pixel is 1, 4, 7, 10 and the
        // second 13, 16, 19, 22.
        img.data[i] = (uint8_t)(i * 3 + 1);
    }
    define_screen();
    // This blit, with the capture still off, makes the screen equal to the surface, so that the
    // differences found later come only from the edits made in between.
    run(blit(1));
    capture(true);
    for (uint32_t x = 0; x < 8; x++) {
        img.data[(3 * kScreenW + x) * 4 + 3] ^= 0xFF; // alpha of 8 pixels on row 3
    }
    std::string out = traced(blit(1));
    auto f = line_fields(out, "VMVGA-SCREEN-BLIT3D-DIFF");
    ASSERT_FALSE(f.empty()) << out;
    EXPECT_EQ(f["capture"], "1");
    EXPECT_EQ(f["raw-pixels"], "8");
    EXPECT_EQ(f["rgb-pixels"], "0");
    EXPECT_EQ(f["rgb-rows"], "0");
    EXPECT_EQ(f["bbox-valid"], "0");
    EXPECT_EQ(f["bbox"], "0,0-0,0");
    // With no RGB change there is no region to hash, and the fields are plain zero, not the hash's
    // starting value.
    EXPECT_EQ(f["region-before"], "0x00000000");
    EXPECT_EQ(f["region-after"], "0x00000000");
    char want[16];
    snprintf(want, sizeof(want), "0x%08x", fnv(0x811C9DC5u, img.data, img.data_size));
    EXPECT_EQ(f["source-hash"], want);

    // The next blit overwrites the screen, so its old contents are kept to work out the two
    // "before" hashes.
    std::vector<uint8_t> before(screen(0, 0), screen(0, 0) + kScreenW * kScreenH * 4);
    img.data[(7 * kScreenW + 5) * 4 + 1] ^= 0x10; // green of (5, 7)
    img.data[(9 * kScreenW + 6) * 4 + 2] ^= 0x10; // red of (6, 9)
    out = traced(blit(1));
    f = line_fields(out, "VMVGA-SCREEN-BLIT3D-DIFF");
    EXPECT_EQ(f["rgb-pixels"], "2");
    EXPECT_EQ(f["rgb-rows"], "2");
    // The right and bottom edges are exclusive: changes at (5, 7) and (6, 9) give 5,7-7,10. Row 8
    // lies inside the box unchanged, so the box is three rows high while rgb-rows is 2.
    EXPECT_EQ(f["bbox"], "5,7-7,10");
    uint32_t rb = 0x811C9DC5u, ra = 0x811C9DC5u;
    for (uint32_t y = 7; y < 10; y++) {
        // Only the box is hashed, two pixels or 8 bytes of each row, with the hash carried from
        // row to row over the rest of the pitch.
        rb = fnv(rb, before.data() + (y * kScreenW + 5) * 4, 8);
        ra = fnv(ra, screen(5, y), 8);
    }
    snprintf(want, sizeof(want), "0x%08x", rb);
    EXPECT_EQ(f["region-before"], want);
    snprintf(want, sizeof(want), "0x%08x", ra);
    EXPECT_EQ(f["region-after"], want);
    snprintf(want, sizeof(want), "0x%08x", fnv(0x811C9DC5u, before.data(), before.size()));
    EXPECT_EQ(f["screen-before"], want);
}

// The sampler's grid: at most 32 steps a side; sums, hashes and the
// chromatic and non-zero counts from the pixels' channels.
TEST_F(Vmvga3DTraceTest, RgbSamplesOnAGridOfAtMost1024)
{
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(SVGA3D_B8G8R8A8_UNORM);
    ASSERT_NE(desc, nullptr);
    struct Case {
        uint32_t w, h, samples;
    };
    // The step on each side is the length divided by 32, rounded up. Width 100 steps by 4 and
    // gives 25 columns, times 10 rows is 250; 33 steps by 2 and gives 17 a side, 289; 1000 steps
    // by 32 and gives 32 columns, times 3 rows is 96.
    for (const Case &c : {Case{100, 10, 250}, Case{64, 64, 1024}, Case{1000, 3, 96},
                          Case{1, 1, 1}, Case{33, 33, 289}}) {
        VMSVGA3DSurfaceImage img = {};
        ASSERT_TRUE(vmsvga3d_surface_image_layout(SVGA3D_B8G8R8A8_UNORM, {c.w, c.h, 1}, 1, &img));
        std::vector<uint8_t> bytes(img.data_size);
        for (uint32_t i = 0; i < c.w * c.h; i++) {
            bytes[4 * i] = 90;      // blue
            bytes[4 * i + 1] = 60;  // green
            bytes[4 * i + 2] = 30;  // red
            bytes[4 * i + 3] = 255; // alpha
        }
        // The image only borrows the vector's memory, so the vector has to outlive the call.
        img.data = bytes.data();
        VMSVGA3DScreenRGBTrace t;
        SVGA3dCopyRect rect = {0, 0, c.w, c.h, 0, 0};
        ASSERT_TRUE(vmsvga3d_screen_rgb_trace_surface(nullptr, &img, desc, &rect, &t));
        EXPECT_EQ(t.samples, c.samples) << c.w << "x" << c.h;
        EXPECT_EQ(t.red_sum, 30ull * c.samples);
        EXPECT_EQ(t.blue_sum, 90ull * c.samples);
        EXPECT_EQ(t.chromatic, c.samples);
        // One green byte goes in per sample. All pixels are alike, so this checks the value and
        // the number of samples but not which pixels were taken.
        uint32_t want = 0x811C9DC5u;
        for (uint32_t i = 0; i < c.samples; i++) {
            uint8_t g = 60;
            want = fnv(want, &g, 1);
        }
        EXPECT_EQ(t.green_hash, want);
    }
    VMSVGA3DScreenRGBTrace t;
    // Single pixels are added by hand here, so the record must be initialised first; the surface
    // sampler above was given a fresh one and sets it up itself.
    vmsvga3d_screen_rgb_trace_init(&t);
    vmsvga3d_screen_rgb_trace_add(&t, 7, 7, 7);
    vmsvga3d_screen_rgb_trace_add(&t, 0, 0, 0);
    EXPECT_EQ(t.nonzero, 1u) << "a grey pixel is non-zero, a black one not";
    EXPECT_EQ(t.chromatic, 0u) << "neither is chromatic";
    // A rectangle outside the image, or an image too short for its rows.
    VMSVGA3DSurfaceImage img = {};
    ASSERT_TRUE(vmsvga3d_surface_image_layout(SVGA3D_B8G8R8A8_UNORM, {8, 8, 1}, 1, &img));
    std::vector<uint8_t> bytes(img.data_size);
    img.data = bytes.data();
    // The last two numbers are the source corner: x = 8 is already one past the last column of an
    // 8 pixel wide image.
    SVGA3dCopyRect outside = {0, 0, 4, 4, 8, 0};
    EXPECT_FALSE(vmsvga3d_screen_rgb_trace_surface(nullptr, &img, desc, &outside, &t));
    // Leaves room for three of the eight rows. The step is 1 at this size, so rows 0 to 2 give 3 *
    // 8 = 24 samples before row 3 fails. A false result can therefore leave a partly filled
    // record.
    img.data_size = 4 * 8 * 3;
    SVGA3dCopyRect all = {0, 0, 8, 8, 0, 0};
    EXPECT_FALSE(vmsvga3d_screen_rgb_trace_surface(nullptr, &img, desc, &all, &t));
    EXPECT_EQ(t.samples, 24u) << "the rows that fit were sampled";
}

// The same stream with the capture off and on leaves the same guest
// memory and scan-out; with it off nothing is printed or counted.
TEST_F(Vmvga3DTraceTest, CaptureChangesNothingTheGuestSees)
{
    s->vgpu_generation = VMSVGA_VGPU_9;
    define_screen();
    // Each run defines surface 1 and destroys it at the end, so the second run begins with a new
    // surface and new counters, just as the first did.
    auto stream = [&] {
        VMSVGA3DSurfaceImage &img = surface(1, SVGA3D_A8R8G8B8, kScreenW, kScreenH);
        for (uint32_t i = 0; i < img.data_size; i++) {
            img.data[i] = (uint8_t)(i * 5 + 3);
        }
        vmsvga3d_trace_vgpu9_surface_write(s, 1, VMSVGA3D_TRACE_VGPU9_WRITE_DMA, 0, false);
        run(present(1));
        run(blit(1));
        run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, 1});
    };
    // The screen is cleared before both runs. Otherwise the second would start from the finished
    // picture, and a blit that drew nothing would go unnoticed.
    memset(vram() + kScreenOffset, 0, kScreenW * kScreenH * 4);
    testing::internal::CaptureStderr();
    stream();
    std::string off = testing::internal::GetCapturedStderr();
    EXPECT_EQ(off.find("VMVGA-"), std::string::npos) << off;
    // Even on vGPU 9, where presents are counted, the sequence stays at zero while the capture is
    // off.
    EXPECT_EQ(s->svga3d->trace_vgpu9_present_seq, 0u);
    std::vector<uint8_t> vram_off(vram(), vram() + kScreenOffset + kScreenW * kScreenH * 4);
    std::vector<uint8_t> ram_off(ram(), ram() + 4 * MiB);

    memset(vram() + kScreenOffset, 0, kScreenW * kScreenH * 4);
    capture(true);
    testing::internal::CaptureStderr();
    stream();
    std::string on = testing::internal::GetCapturedStderr();
    // The traces have to appear in this run, or the equal memory below would prove nothing.
    EXPECT_NE(on.find("VMVGA-VGPU9-PRESENT-LINK"), std::string::npos);
    EXPECT_NE(on.find("VMVGA-SCREEN-BLIT3D-DIFF"), std::string::npos);
    EXPECT_EQ(memcmp(vram_off.data(), vram(), vram_off.size()), 0);
    EXPECT_EQ(memcmp(ram_off.data(), ram(), ram_off.size()), 0);
}
} // namespace
