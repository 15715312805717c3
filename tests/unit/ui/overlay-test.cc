// The GUI overlay with a real Dear ImGui context on SDL's dummy video
// driver and the software renderer: which input it takes, when it is
// drawn, the logical pointer of a scaled window, the start rule of the
// machine, the menu bar's words and the media dialogs read back by
// tesseract (the dialogs on SDL's offscreen driver).
#include <gtest/gtest.h>

#include "test-util.h"
#include "system/runstate.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "util/osdep.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace
{
// Whether the modal window NAME is open, asked between frames.
bool modal_open(const char *name)
{
    for (const ImGuiPopupData &p : GImGui->OpenPopupStack) {
        if (p.Window && strcmp(p.Window->Name, name) == 0) {
            return true;
        }
    }
    return false;
}

class Overlay : public ::testing::Test
{
  protected:
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    std::string base;

    virtual const char *video_driver() { return "dummy"; }

    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", video_driver(), 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        base = zuvo_test_tmpdir() + "/base/";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ombrix_preferences_override_base_dir(base.c_str());
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
    }

    void TearDown() override
    {
        ombrix_ui_shutdown();
        if (renderer) {
            SDL_DestroyRenderer(renderer);
        }
        if (window) {
            SDL_DestroyWindow(window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        ombrix_preferences_override_base_dir(nullptr);
    }

    void preferences(const std::string &text) { std::ofstream(base + "preferences.ini") << text; }

    // A window of W x H showing a guest surface of 1024 x 768, and the
    // overlay on it; HIDE keeps the usage guide from opening.
    void open(int w = 1024, int h = 768, bool hide = true)
    {
        if (hide) {
            preferences("[General]\nHideUsageGuide=true\n");
        }
        window = SDL_CreateWindow("overlay", 0, 0, w, h, 0);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
        ASSERT_NE(renderer, nullptr) << SDL_GetError();
        ASSERT_EQ(SDL_RenderSetLogicalSize(renderer, 1024, 768), 0);
        ASSERT_TRUE(ombrix_ui_init(window, renderer));
    }

    void frame()
    {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        if (ombrix_ui_needs_render(renderer)) {
            ombrix_ui_render(renderer, 1024, 768);
        }
        SDL_RenderPresent(renderer);
    }

    // Pointer events at window coordinates; the pointer itself goes there
    // too, as the library reads it from SDL when a frame starts.
    void pointer(Uint32 type, int x, int y)
    {
        SDL_WarpMouseInWindow(window, x, y);
        SDL_Event ev = {};
        ev.type = type;
        if (type == SDL_MOUSEMOTION) {
            ev.motion.windowID = SDL_GetWindowID(window);
            ev.motion.x = x;
            ev.motion.y = y;
        } else {
            ev.button.windowID = SDL_GetWindowID(window);
            ev.button.button = SDL_BUTTON_LEFT;
            ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
            ev.button.x = x;
            ev.button.y = y;
        }
        ombrix_ui_process_event(&ev);
    }

    // The pointer away from the bar and the frames that forget it (the
    // library remembers the last frame's hovered item).
    void idle()
    {
        SDL_WarpMouseInWindow(window, 500, 400);
        ombrix_ui_mouse_in_menu_bar = false;
        frame();
        frame();
    }

    // A click as the library sees one: the press in one frame, the release
    // in the next, and a frame for the menu to follow.
    void press_release(int x, int y)
    {
        pointer(SDL_MOUSEBUTTONDOWN, x, y);
        frame();
        pointer(SDL_MOUSEBUTTONUP, x, y);
        frame();
        frame();
    }

    // What tesseract reads in AREA of the last frame, scaled three times
    // and inverted (dark text on light), with page segmentation PSM.  With
    // THRESHOLD, pixels brighter than it are the text and all else the
    // paper (for text on buttons and title bars).
    // AREA of the last frame as a PGM file for tesseract, scaled three
    // times and inverted (dark text on light); with THRESHOLD, pixels
    // brighter than it are the text and all else the paper.
    std::string area_pgm(SDL_Rect area, int threshold, const char *name)
    {
        const int k = 3;
        std::vector<Uint32> px(size_t(area.w) * area.h);
        EXPECT_EQ(
            SDL_RenderReadPixels(renderer, &area, SDL_PIXELFORMAT_ARGB8888, px.data(), area.w * 4),
            0)
            << SDL_GetError();
        std::string pgm = zuvo_test_tmpdir() + "/" + name;
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << area.w * k << " " << area.h * k << "\n255\n";
        for (int y = 0; y < area.h * k; y++) {
            for (int x = 0; x < area.w * k; x++) {
                Uint32 p = px[size_t(y / k) * area.w + x / k];
                int grey = (((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255)) / 3;
                if (threshold >= 0) {
                    grey = grey > threshold ? 255 : 0;
                }
                out.put(char(255 - grey));
            }
        }
        return pgm;
    }

    // What tesseract reads in AREA of the last frame with page segmentation
    // PSM (THRESHOLD as for area_pgm: for text on buttons and title bars).
    std::string read_text(SDL_Rect area, int psm, int threshold = -1)
    {
        std::string pgm = area_pgm(area, threshold, "area.pgm");
        // One thread: tesseract's thread team spins while it waits, and on a
        // busy machine that takes minutes for one small picture.
        std::string cmd = "OMP_THREAD_LIMIT=1 tesseract '" + pgm + "' - --psm " +
                          std::to_string(psm) + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string text;
        char buf[256];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) {
            text.append(buf, n);
        }
        EXPECT_EQ(p ? pclose(p) : -1, 0);
        return text;
    }

    // Where tesseract finds WORD in AREA of the last frame (window
    // coordinates of the word's centre), or {-1, -1}; the N-th hit when the
    // word appears more than once.
    SDL_Point word_at(SDL_Rect area, const char *word, int threshold = -1, int n = 0)
    {
        const int k = 3;
        std::string pgm = area_pgm(area, threshold, "words.pgm");
        std::string cmd = "OMP_THREAD_LIMIT=1 tesseract '" + pgm + "' - --psm 11 tsv 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        char line[1024];
        SDL_Point found = {-1, -1};
        while (p && fgets(line, sizeof line, p)) {
            // level page block par line word left top width height conf text
            int f[10];
            char text[512] = "";
            if (sscanf(line, "%d %d %d %d %d %d %d %d %d %d %*s %511s", &f[0], &f[1], &f[2], &f[3],
                       &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], text) == 11 &&
                strcmp(text, word) == 0 && found.x < 0 && n-- == 0) {
                found = {area.x + (f[6] + f[8] / 2) / k, area.y + (f[7] + f[9] / 2) / k};
            }
        }
        if (p) {
            pclose(p);
        }
        return found;
    }

    void key(SDL_Scancode sc)
    {
        SDL_Event ev = {};
        ev.type = SDL_KEYDOWN;
        ev.key.windowID = SDL_GetWindowID(window);
        ev.key.keysym.scancode = sc;
        ombrix_ui_process_event(&ev);
    }
};

TEST_F(Overlay, StartAndStopAreIdempotent)
{
    ombrix_ui_shutdown(); // nothing to stop
    EXPECT_FALSE(ombrix_ui_initialized);
    EXPECT_FALSE(ombrix_ui_init(nullptr, nullptr));
    open();
    ImGuiContext *ctx = ImGui::GetCurrentContext();
    EXPECT_TRUE(ombrix_ui_init(window, renderer)) << "a second start";
    EXPECT_EQ(ImGui::GetCurrentContext(), ctx) << "changes nothing";
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    EXPECT_GT(ombrix_ui_menu_bar_height, 10.0f);
    EXPECT_FALSE(ombrix_ui_has_active_overlay());
    ombrix_ui_shutdown();
    ombrix_ui_shutdown();
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_FALSE(ombrix_ui_needs_render(renderer));
    EXPECT_FALSE(ombrix_ui_wants_capture_mouse());
    EXPECT_FALSE(ombrix_ui_has_active_overlay());
    ombrix_ui_render(renderer, 1024, 768); // ignored without an overlay
}

TEST_F(Overlay, PreferencesAtStart)
{
    std::ofstream(base + "there.zcow2") << "x";
    preferences("[System]\nHDDImage=gone.zcow2\nFloppyImage=there.zcow2\nDiagnosticLogging=2\n"
                "[Display]\nStartFullscreen=true\n");
    open(1024, 768, false);
    EXPECT_EQ(ombrix_ui_hdd_image, base + "gone.zcow2");
    EXPECT_TRUE(ombrix_ui_hdd_image_missing);
    EXPECT_TRUE(ombrix_ui_show_missing_hdd_dialog);
    EXPECT_EQ(ombrix_ui_floppy_image, base + "there.zcow2");
    EXPECT_FALSE(ombrix_ui_floppy_image_missing);
    EXPECT_EQ(ombrix_ui_diagnostic_mode, 2);
    EXPECT_TRUE(ombrix_ui_start_fullscreen);
    EXPECT_TRUE(ombrix_ui_show_usage_guide) << "not hidden: open in the first frame";
    EXPECT_TRUE(ombrix_ui_has_active_overlay());
    frame();
    EXPECT_FALSE(ombrix_ui_show_missing_hdd_dialog) << "the request is taken by the frame";
    EXPECT_TRUE(ombrix_ui_show_usage_guide);
}

TEST_F(Overlay, PressOnTheMenuBarClaimsInputUntilTheNextFrameEnds)
{
    open();
    frame();
    EXPECT_FALSE(ombrix_ui_has_active_overlay());
    unsigned seen = ombrix_ui_forwarded_events();
    pointer(SDL_MOUSEBUTTONDOWN, 500, 5);
    EXPECT_EQ(ombrix_ui_forwarded_events(), seen + 1);
    EXPECT_TRUE(ombrix_ui_pending_mouse_capture);
    EXPECT_TRUE(ombrix_ui_pending_keyboard_capture);
    EXPECT_TRUE(ombrix_ui_wants_capture_keyboard());
    EXPECT_TRUE(ombrix_ui_wants_capture_mouse());
    EXPECT_TRUE(ombrix_ui_has_active_overlay());
    key(SDL_SCANCODE_A);
    EXPECT_EQ(ombrix_ui_forwarded_events(), seen + 2) << "a busy overlay sees keys";
    frame();
    EXPECT_FALSE(ombrix_ui_pending_mouse_capture);
    EXPECT_FALSE(ombrix_ui_pending_keyboard_capture);
    EXPECT_EQ(ombrix_ui_wants_capture_keyboard(), ImGui::GetIO().WantCaptureKeyboard);

    // Away from the bar, with nothing open, the library's wishes rule.
    pointer(SDL_MOUSEBUTTONUP, 500, 400);
    pointer(SDL_MOUSEMOTION, 500, 400);
    for (int i = 0; i < 3; i++) {
        frame();
    }
    EXPECT_FALSE(ombrix_ui_wants_capture_mouse());
    EXPECT_FALSE(ombrix_ui_wants_capture_keyboard());
}

TEST_F(Overlay, StripEdgesAndIdleRouting)
{
    open();
    frame();
    const int bar = int(ombrix_ui_menu_bar_height);
    ASSERT_EQ(float(bar), ombrix_ui_menu_bar_height);
    const struct {
        Uint32 type;
        int x, y;
        bool inside;
    } cases[] = {
        {SDL_MOUSEMOTION, 0, 0, true},       {SDL_MOUSEMOTION, 1023, bar - 1, true},
        {SDL_MOUSEMOTION, 1024, 0, false}, // x = logical width
        {SDL_MOUSEMOTION, 10, bar, false}, // y = menu bar height
        {SDL_MOUSEMOTION, 10, 400, false},   {SDL_MOUSEBUTTONUP, 10, 1, true},
        {SDL_MOUSEBUTTONUP, 10, 600, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // From idle each time: pointer away and a frame to forget it.
        idle();
        ASSERT_FALSE(ombrix_ui_has_active_overlay());
        unsigned seen = ombrix_ui_forwarded_events();
        pointer(c.type, c.x, c.y);
        EXPECT_EQ(ombrix_ui_mouse_in_menu_bar, c.inside);
        EXPECT_EQ(ombrix_ui_wants_capture_mouse(), c.inside);
        EXPECT_EQ(ombrix_ui_forwarded_events(), seen + (c.inside ? 1 : 0));
        EXPECT_FALSE(ombrix_ui_pending_mouse_capture) << "only a press claims";
    }
    // An idle overlay sees no key.
    idle();
    unsigned seen = ombrix_ui_forwarded_events();
    key(SDL_SCANCODE_B);
    EXPECT_EQ(ombrix_ui_forwarded_events(), seen);
    EXPECT_FALSE(ombrix_ui_wants_capture_keyboard());
    ombrix_ui_process_event(nullptr);
}

TEST_F(Overlay, FullScreenWithNothingOpenCostsNothing)
{
    open();
    frame();
    pointer(SDL_MOUSEMOTION, 10, 5);
    ASSERT_TRUE(ombrix_ui_mouse_in_menu_bar);
    ASSERT_EQ(SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN), 0) << SDL_GetError();
    ASSERT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN);
    // The last windowed frame ends the overlay's use of the pointer.
    frame();
    frame();
    EXPECT_FALSE(ombrix_ui_needs_render(renderer));
    EXPECT_EQ(ombrix_ui_menu_bar_height, 0.0f);
    EXPECT_FALSE(ombrix_ui_mouse_in_menu_bar);
    unsigned seen = ombrix_ui_forwarded_events();
    pointer(SDL_MOUSEBUTTONDOWN, 10, 1);
    key(SDL_SCANCODE_C);
    EXPECT_EQ(ombrix_ui_forwarded_events(), seen) << "nothing forwarded";
    EXPECT_FALSE(ombrix_ui_pending_mouse_capture);
    EXPECT_FALSE(ombrix_ui_wants_capture_mouse());
    EXPECT_FALSE(ombrix_ui_has_active_overlay());

    // An open window keeps the overlay usable in full screen.
    ombrix_ui_show_about = true;
    EXPECT_TRUE(ombrix_ui_needs_render(renderer));
    key(SDL_SCANCODE_C);
    EXPECT_EQ(ombrix_ui_forwarded_events(), seen + 1);
    frame();
    EXPECT_EQ(ombrix_ui_menu_bar_height, 0.0f) << "still no menu bar";
    ombrix_ui_show_about = false;
}

// The window's pixels after a present over a guest picture that is not one
// colour, so that a translucent or misplaced overlay pixel shows.
std::vector<Uint32> present_over_pattern(SDL_Renderer *renderer)
{
    for (int y = 0; y < 768; y += 16) {
        for (int x = 0; x < 1024; x += 16) {
            SDL_SetRenderDrawColor(renderer, Uint8(x * 7), Uint8(y * 5), Uint8((x ^ y) * 3), 255);
            SDL_Rect r = {x, y, 16, 16};
            SDL_RenderFillRect(renderer, &r);
        }
    }
    if (ombrix_ui_needs_render(renderer)) {
        ombrix_ui_render(renderer, 1024, 768);
    }
    std::vector<Uint32> px(size_t(1024) * 768);
    EXPECT_EQ(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), 4096), 0)
        << SDL_GetError();
    SDL_RenderPresent(renderer);
    return px;
}

// Pixels of A and B that differ by more than the rounding of an 8-bit blend
// (one step in a channel): a partly covered pixel of the composited overlay
// is blended once where the direct frame blended it layer by layer.
size_t differing_pixels(const std::vector<Uint32> &a, const std::vector<Uint32> &b)
{
    EXPECT_EQ(a.size(), b.size());
    size_t n = 0;
    for (size_t i = 0; i < MIN(a.size(), b.size()); i++) {
        for (int shift = 0; shift < 32; shift += 8) {
            int d = int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255);
            if (d > 1 || d < -1) {
                n++;
                break;
            }
        }
    }
    return n;
}

// The largest difference of a channel between A and B.
int largest_difference(const std::vector<Uint32> &a, const std::vector<Uint32> &b)
{
    EXPECT_EQ(a.size(), b.size());
    int most = 0;
    for (size_t i = 0; i < MIN(a.size(), b.size()); i++) {
        for (int shift = 0; shift < 32; shift += 8) {
            most = MAX(most, abs(int((a[i] >> shift) & 255) - int((b[i] >> shift) & 255)));
        }
    }
    return most;
}

// The overlay's own blend against SDL's software blit of a blended surface,
// bit for bit: every alpha value with varied colours, over both window
// layouts (with and without an alpha byte), into a part of a wider
// destination, widths that leave a tail of one to three pixels.
TEST(OverlayBlend, GivesTheSoftwareBlitsPixels)
{
    Uint32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) ^ (seed << 13);
    };
    for (Uint32 format : {SDL_PIXELFORMAT_ARGB8888, SDL_PIXELFORMAT_RGB888}) {
        for (int w : {64, 65, 66, 67}) {
            const int h = 24, dw = 80, dh = 30, ox = 5, oy = 3;
            SDL_Surface *src =
                SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
            SDL_Surface *dst = SDL_CreateRGBSurfaceWithFormat(0, dw, dh, 32, format);
            ASSERT_TRUE(src && dst) << SDL_GetError();
            auto *sp = static_cast<Uint32 *>(src->pixels);
            for (int i = 0; i < w * h; i++) {
                Uint32 a = Uint32(i) & 255; // each alpha, 0 and 255 among them
                sp[i] = (a << 24) | (next() & 0xffffff);
            }
            // Whole groups of four that are clear or solid take short cuts.
            for (int i = 0; i < 8; i++) {
                sp[i] = (i < 4 ? 0 : 0xff000000u) | (next() & 0xffffff);
            }
            auto *dp = static_cast<Uint32 *>(dst->pixels);
            for (int i = 0; i < dw * dh; i++) {
                dp[i] = next();
            }
            std::vector<Uint32> mine(dp, dp + dw * dh);
            ASSERT_EQ(SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_BLEND), 0);
            SDL_Rect at = {ox, oy, w, h};
            ASSERT_EQ(SDL_BlitSurface(src, nullptr, dst, &at), 0) << SDL_GetError();
            ombrix_ui_blend_over(mine.data() + oy * dw + ox, dw, sp, w, w, h);
            size_t differ = 0;
            for (int i = 0; i < dw * dh; i++) {
                differ += mine[size_t(i)] != dp[i];
            }
            EXPECT_EQ(differ, 0u) << SDL_GetPixelFormatName(format) << " width " << w;
            SDL_FreeSurface(src);
            SDL_FreeSurface(dst);
        }
    }
}

TEST_F(Overlay, TheIdleMenuBarIsCompositedFromItsLastRenderingWithTheSamePixels)
{
    open();
    idle();
    ombrix_ui_idle_cache_enabled = false;
    std::vector<Uint32> direct = present_over_pattern(renderer);
    int built = ImGui::GetFrameCount();
    present_over_pattern(renderer);
    EXPECT_EQ(ImGui::GetFrameCount(), built + 1) << "without the cache every present builds";

    ombrix_ui_idle_cache_enabled = true;
    present_over_pattern(renderer); // two idle frames in a row fill the cache
    present_over_pattern(renderer);
    built = ImGui::GetFrameCount();
    for (int i = 0; i < 5; i++) {
        std::vector<Uint32> cached = present_over_pattern(renderer);
        ASSERT_EQ(cached.size(), direct.size());
        EXPECT_EQ(differing_pixels(cached, direct), 0u) << "present " << i;
    }
    EXPECT_EQ(ImGui::GetFrameCount(), built) << "idle presents build no frame";

    // The pointer on the bar: frames are built again and it is highlighted
    // as without the cache.
    pointer(SDL_MOUSEMOTION, 20, 8);
    std::vector<Uint32> hovered = present_over_pattern(renderer);
    EXPECT_GT(ImGui::GetFrameCount(), built);
    ombrix_ui_idle_cache_enabled = false;
    pointer(SDL_MOUSEMOTION, 20, 8);
    EXPECT_EQ(differing_pixels(present_over_pattern(renderer), hovered), 0u);
    ombrix_ui_idle_cache_enabled = true;

    // Away again, it settles and stops building; a dialog opened from
    // elsewhere is drawn at the next present.
    idle();
    present_over_pattern(renderer);
    built = ImGui::GetFrameCount();
    present_over_pattern(renderer);
    EXPECT_EQ(ImGui::GetFrameCount(), built);
    ombrix_ui_show_about = true;
    present_over_pattern(renderer);
    EXPECT_EQ(ImGui::GetFrameCount(), built + 1);
    ombrix_ui_show_about = false;
    present_over_pattern(renderer);
    EXPECT_EQ(ImGui::GetFrameCount(), built + 2);
}

TEST_F(Overlay, PointerIsLogicalInAScaledWindow)
{
    // 1024 x 768 shown at 1.40625 times in 1920 x 1080, 240 pixels of bars
    // on each side.
    open(1920, 1080);
    const struct {
        int wx, wy;
        float lx, ly;
    } cases[] = {
        {240, 0, 0, 0},
        {943, 540, 499.9f, 384},
        {1679, 1079, 1023.3f, 767.3f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.wx) + "," + std::to_string(c.wy));
        SDL_WarpMouseInWindow(window, c.wx, c.wy);
        frame();
        EXPECT_NEAR(ImGui::GetIO().MousePos.x, c.lx, 0.5f);
        EXPECT_NEAR(ImGui::GetIO().MousePos.y, c.ly, 0.5f);
        EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 1024.0f);
        EXPECT_EQ(ImGui::GetIO().DisplaySize.y, 768.0f);
        EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.x, 1.0f);
    }
    // The strip's hit test is logical too: window y 20 is logical 14.
    pointer(SDL_MOUSEMOTION, 300, 20);
    EXPECT_TRUE(ombrix_ui_mouse_in_menu_bar);
    pointer(SDL_MOUSEMOTION, 239, 5);
    EXPECT_FALSE(ombrix_ui_mouse_in_menu_bar) << "the bar left of the picture";
}

TEST_F(Overlay, StartMachineNeedsAUsableDiskAndAStoppedMachine)
{
    std::ofstream(base + "disk.zcow2") << "x";
    preferences("[General]\nHideUsageGuide=true\n[System]\nHDDImage=disk.zcow2\n");
    open(1024, 768, false);
    runstate_set(RUN_STATE_PAUSED);
    ASSERT_TRUE(ombrix_ui_can_start_machine());
    const struct {
        const char *why;
        void (*set)(void);
    } cases[] = {
        {"no disk", [] { ombrix_ui_hdd_image.clear(); }},
        {"missing disk", [] { ombrix_ui_hdd_image_missing = true; }},
        {"disk changed in this run", [] { ombrix_ui_hdd_restart_required = true; }},
        {"running", [] { runstate_set(RUN_STATE_RUNNING); }},
    };
    const std::string disk = ombrix_ui_hdd_image;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        c.set();
        EXPECT_FALSE(ombrix_ui_can_start_machine());
        ombrix_ui_hdd_image = disk;
        ombrix_ui_hdd_image_missing = ombrix_ui_hdd_restart_required = false;
        runstate_set(RUN_STATE_PAUSED);
        EXPECT_TRUE(ombrix_ui_can_start_machine());
    }
}

TEST_F(Overlay, MenuItemsActAndUndrawnDialogsLetGo)
{
    open();
    idle();
    // The Machine menu opens under the bar; its items are one font line
    // and the item spacing apart, below the popup's padding.
    const ImGuiStyle &style = ImGui::GetStyle();
    const int bar = int(ombrix_ui_menu_bar_height);
    const int pitch = int(ImGui::GetFontSize() + style.ItemSpacing.y);
    auto item_y = [&](int i) { return bar + int(style.WindowPadding.y) + i * pitch + pitch / 2; };

    ombrix_ui_cd_error = "old";
    press_release(20, bar / 2);
    EXPECT_TRUE(ombrix_ui_active_overlay) << "an open menu keeps the overlay in use";
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup));
    press_release(60, item_y(0)); // "Mount/Eject Disc Image"
    EXPECT_EQ(ombrix_ui_cd_directory, base);
    EXPECT_EQ(ombrix_ui_cd_error, "");
    EXPECT_FALSE(ombrix_ui_show_cd_browser) << "the dialog took its request";
    EXPECT_TRUE(modal_open("Mount/Eject Disc Image"));
    ImGui::ClosePopupToLevel(0, false);
    idle();

    ombrix_ui_floppy_error = "old";
    press_release(20, bar / 2);
    press_release(60, item_y(1)); // "Mount/Eject Floppy Image"
    EXPECT_EQ(ombrix_ui_floppy_directory, base);
    EXPECT_EQ(ombrix_ui_floppy_error, "");
    EXPECT_FALSE(ombrix_ui_show_floppy_browser);
    EXPECT_TRUE(modal_open("Mount/Eject Floppy Image"));
    ImGui::ClosePopupToLevel(0, false);
    idle();

    // The help dialogs take the two restart notices; the second takes the
    // first's place at the top level and stays until it is answered.
    ombrix_ui_show_restart_warning = ombrix_ui_show_diagnostic_restart_warning = true;
    EXPECT_TRUE(ombrix_ui_has_active_overlay());
    idle();
    EXPECT_FALSE(ombrix_ui_show_restart_warning);
    EXPECT_FALSE(ombrix_ui_show_diagnostic_restart_warning);
    EXPECT_TRUE(modal_open("Diagnostic Logging Restart Required"));
    EXPECT_FALSE(modal_open("Restart Required"));
    ImGui::ClosePopupToLevel(0, false);
    idle();
    EXPECT_FALSE(ombrix_ui_has_active_overlay()) << "nothing left open";
}

TEST_F(Overlay, MenuBarWordsReadByTesseract)
{
    open();
    frame();
    frame();
    // The top strip.
    std::string text = read_text({0, 0, 1024, int(ombrix_ui_menu_bar_height) + 2}, 7);
    for (const char *word : {"Machine", "Settings", "Help", "Alpha"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word << " in: " << text;
    }
    // "Alpha" stands at the right end of the bar.
    EXPECT_LT(text.find("Help"), text.find("Alpha"));
}

TEST_F(Overlay, SystemSettingsWithoutADiskReadByTesseract)
{
    open();
    ombrix_ui_show_system_settings = true;
    frame();
    frame();
    EXPECT_TRUE(ombrix_ui_has_active_overlay()) << "an open window keeps the overlay in use";
    std::string text = read_text({0, 0, 700, 420}, 3);
    // (tesseract reads the final full stops as commas.)
    for (const char *line : {"No disk image selected",
                             "Select a disk image before starting the machine",
                             "Diagnostic Logging", "Simple"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in: " << text;
    }
    // Closed, the overlay is idle again without a click on the guest's area.
    ombrix_ui_show_system_settings = false;
    idle();
    EXPECT_FALSE(ombrix_ui_has_active_overlay());
    EXPECT_FALSE(ombrix_ui_wants_capture_keyboard());
}

// The media dialogs as a user sees them, on the offscreen driver.
class MediaDialogs : public Overlay
{
  protected:
    const char *video_driver() override { return "offscreen"; }
    void SetUp() override
    {
        // The software renderer draws into the driver's own framebuffer,
        // not into a GL texture the driver would make for it.
        setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
        Overlay::SetUp();
    }
    void TearDown() override
    {
        Overlay::TearDown();
        unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    }

    // The words of the dialog centred on the screen.
    std::string dialog_text()
    {
        frame();
        frame();
        return read_text({180, 120, 664, 560}, 3, 150);
    }
};

// The fewest edits that turn WANT into some stretch of TEXT (spaces left
// out of both): tesseract reads the overlay's font's "t" as "k" and a "."
// as ","; now and then.
size_t edits_to_find(const std::string &text, const std::string &want)
{
    auto squeeze = [](const std::string &s) {
        std::string out;
        for (char c : s) {
            if (!isspace((unsigned char)c)) {
                out += c;
            }
        }
        return out;
    };
    std::string t = squeeze(text), w = squeeze(want);
    // Row j of the table: the edits of w[0..j) ending at each place of t,
    // a match starting anywhere.
    std::vector<size_t> prev(t.size() + 1, 0), cur(t.size() + 1);
    for (size_t j = 1; j <= w.size(); j++) {
        cur[0] = j;
        for (size_t i = 1; i <= t.size(); i++) {
            cur[i] = std::min({prev[i] + 1, cur[i - 1] + 1,
                               prev[i - 1] + (t[i - 1] == w[j - 1] ? 0 : 1)});
        }
        std::swap(prev, cur);
    }
    return *std::min_element(prev.begin(), prev.end());
}

void expect_lines(const std::string &text, std::initializer_list<const char *> lines,
                  std::initializer_list<const char *> absent = {})
{
    for (const char *line : lines) {
        EXPECT_LE(edits_to_find(text, line), (strlen(line) + 2) / 4) << line << " in: " << text;
    }
    for (const char *line : absent) {
        EXPECT_GT(edits_to_find(text, line), strlen(line) / 3) << line << " in: " << text;
    }
}

TEST_F(MediaDialogs, CdDialogReadByTesseract)
{
    open();
    for (const char *f : {"alpine.iso", "track01.bin"}) {
        std::ofstream(base + f) << "x";
    }
    ASSERT_EQ(mkdir((base + "images").c_str(), 0700), 0);
    ombrix_ui_cd_directory = base;
    ombrix_ui_cd_error.clear();
    ombrix_ui_show_cd_browser = true;
    std::string text = dialog_text();
    EXPECT_TRUE(modal_open("Mount/Eject Disc Image"));
    expect_lines(text,
                 {"Mount/Eject Disc Image", "Select an ISO or CUE disc image to insert into the",
                  "Up", "Eject Disc", "alpine.iso", "[DIR] images", "Close"},
                 {"track01", "##"});
    ImGui::ClosePopupToLevel(0, false);
}

TEST_F(MediaDialogs, FloppyDialogReadByTesseract)
{
    open();
    std::ofstream(base + "notes.txt") << "x";
    ombrix_ui_floppy_directory = base;
    ombrix_ui_floppy_error.clear();
    // A saved floppy that is gone: its line and its path.
    ombrix_ui_floppy_image = "/srv/floppies/dos622.img";
    ombrix_ui_floppy_image_missing = true;
    ombrix_ui_show_floppy_browser = true;
    std::string text = dialog_text();
    expect_lines(text,
                 {"Mount/Eject Floppy Image", "Select a floppy image", "ZUVO probes the image",
                  "The saved floppy image was not found:", "/srv/floppies/dos622.img", "Up",
                  "Eject Floppy", "notes.txt", "Close"},
                 {"Current floppy", "##"});

    // No floppy: the current line and "(none)".
    ombrix_ui_floppy_image.clear();
    ombrix_ui_floppy_image_missing = false;
    text = dialog_text();
    expect_lines(text, {"Current floppy image:", "(none)"}, {"was not found"});
    ImGui::ClosePopupToLevel(0, false);
}

// The help windows as a user sees them: notices, the usage guide, the
// about window, and the keyboard given back when the last window closes.
class HelpDialogs : public MediaDialogs
{
  protected:
    ImGuiWindow *guide() { return ImGui::FindWindowByName("Ombrix Usage Guide"); }
    std::string ini() { return base + "preferences.ini"; }
    // The preference as another program reads the file.
    std::string hide_value()
    {
        std::string cmd = "/usr/bin/python3 -c \"import configparser,sys; c=configparser."
                          "ConfigParser(); c.optionxform=str; c.read(sys.argv[1]); "
                          "print(c.get('General','HideUsageGuide',fallback='absent'))\" '" +
                          ini() + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[64] = "";
        if (p && fgets(buf, sizeof buf, p)) {
            buf[strcspn(buf, "\n")] = 0;
        }
        if (p) {
            pclose(p);
        }
        return buf;
    }
    // Clicks WORD inside the guide as tesseract finds it.
    void click_word(const char *word, int n = 0)
    {
        frame();
        ImGuiWindow *w = guide();
        ASSERT_NE(w, nullptr);
        SDL_Rect area = {int(w->Pos.x), int(w->Pos.y), int(w->Size.x), int(w->Size.y)};
        SDL_Point at = word_at(area, word, 150, n);
        ASSERT_GE(at.x, 0) << word << " not read in the guide";
        press_release(at.x, at.y);
        idle();
    }
};

TEST_F(HelpDialogs, FirstStartOpensTheGuideCentredAndItsBoxIsSaved)
{
    open(1024, 768, false);
    frame();
    ASSERT_TRUE(ombrix_ui_show_usage_guide);
    ImGuiWindow *w = guide();
    ASSERT_NE(w, nullptr) << "the guide is drawn in the very first frame";
    EXPECT_NEAR(w->Pos.x, (1024 - 600) / 2, 1);
    EXPECT_NEAR(w->Pos.y, (768 - 400) / 2, 1);
    EXPECT_EQ(w->Size.x, 600);
    EXPECT_EQ(w->Size.y, 400);
    frame();
    std::string text = read_text({212, 184, 600, 400}, 3, 150);
    expect_lines(text, {"Ombrix Usage Guide", "Usage", "Additional Info",
                        "1. Create a virtual hard disk using zuvo-img", "Do not show this again",
                        "Close"});
    EXPECT_EQ(hide_value(), "absent");
    click_word("Do");
    EXPECT_TRUE(ombrix_ui_hide_usage_guide);
    EXPECT_EQ(hide_value(), "true");
    EXPECT_TRUE(ombrix_ui_show_usage_guide) << "ticking the box does not close the guide";
    // The next start opens no guide.
    ombrix_ui_shutdown();
    ASSERT_TRUE(ombrix_ui_init(window, renderer));
    frame();
    EXPECT_FALSE(ombrix_ui_show_usage_guide);
    EXPECT_EQ(guide() ? guide()->Active : false, false);
}

TEST_F(HelpDialogs, AFailedSaveRevertsTheBoxUntilASaveSucceeds)
{
    open(1024, 768, false);
    unlink(ini().c_str());
    // A directory of that name cannot be replaced, even by root.
    ASSERT_EQ(mkdir(ini().c_str(), 0700), 0);
    frame();
    click_word("Do");
    EXPECT_FALSE(ombrix_ui_hide_usage_guide);
    EXPECT_TRUE(ombrix_ui_usage_guide_save_error);
    frame();
    std::string text = read_text({212, 184, 600, 400}, 3, 150);
    expect_lines(text, {"Could not save this preference to preferences.ini."});
    // It stays until a save succeeds.
    frame();
    EXPECT_TRUE(ombrix_ui_usage_guide_save_error);
    ASSERT_EQ(rmdir(ini().c_str()), 0);
    click_word("Do");
    EXPECT_TRUE(ombrix_ui_hide_usage_guide);
    EXPECT_FALSE(ombrix_ui_usage_guide_save_error);
    EXPECT_EQ(hide_value(), "true");
}

TEST_F(HelpDialogs, TheCloseBoxAndCloseLeaveThePreferenceAlone)
{
    for (const char *how : {"close box", "Close"}) {
        SCOPED_TRACE(how);
        open(1024, 768, false);
        unlink(ini().c_str());
        frame();
        frame();
        ASSERT_TRUE(ombrix_ui_show_usage_guide);
        if (!strcmp(how, "Close")) {
            click_word("Close");
        } else {
            ImGuiWindow *w = guide();
            ASSERT_NE(w, nullptr);
            // The close box at the right end of the title bar.
            press_release(int(w->Pos.x + w->Size.x - w->TitleBarHeight() / 2),
                          int(w->Pos.y + w->TitleBarHeight() / 2));
            idle();
        }
        EXPECT_FALSE(ombrix_ui_show_usage_guide);
        EXPECT_FALSE(ombrix_ui_hide_usage_guide);
        EXPECT_EQ(access(ini().c_str(), F_OK), -1) << "no preference was written";
        // The keyboard goes back to the guest in the next frame.
        EXPECT_FALSE(ombrix_ui_wants_capture_keyboard());
        ombrix_ui_shutdown();
        SDL_DestroyRenderer(renderer);
        SDL_DestroyWindow(window);
        renderer = nullptr;
        window = nullptr;
    }
}

TEST_F(HelpDialogs, NoticesStackOverTheGuideAndTheAdditionalTab)
{
    open(1024, 768, false);
    frame();
    click_word("Additional");
    std::string text = read_text({212, 184, 600, 400}, 3, 150);
    expect_lines(text, {"Display refresh rate: In Windows XP, open Display Properties"});
    // A boot-disk change while the guide is open: the notice on top, the
    // guide behind it.
    ombrix_ui_show_restart_warning = true;
    frame();
    EXPECT_TRUE(modal_open("Restart Required"));
    EXPECT_FALSE(ombrix_ui_show_restart_warning) << "the request is taken";
    EXPECT_TRUE(ombrix_ui_show_usage_guide);
    text = dialog_text();
    expect_lines(text, {"Restart Required", "The HDD image setting has been saved.",
                        "Restart Ombrix for the new boot disk selection to take effect.", "OK"});
    ImGui::ClosePopupToLevel(0, false);
    frame();
    ombrix_ui_show_diagnostic_restart_warning = true;
    frame();
    EXPECT_TRUE(modal_open("Diagnostic Logging Restart Required"));
    text = dialog_text();
    expect_lines(text, {"The diagnostic logging preference has been saved.",
                        "Restart Ombrix for the new diagnostic mode to take effect."});
    ImGui::ClosePopupToLevel(0, false);
}

TEST_F(HelpDialogs, TheAboutWindowAndClosedWindowsGiveTheKeyboardBack)
{
    open();
    ombrix_ui_show_about = true;
    frame();
    frame();
    ImGuiWindow *w = ImGui::FindWindowByName("About Ombrix");
    ASSERT_NE(w, nullptr);
    std::string text = read_text({int(w->Pos.x), int(w->Pos.y), int(w->Size.x) + 8,
                                  int(w->Size.y) + 8},
                                 3, 150);
    expect_lines(text, {"About Ombrix", "A Windows XP experience in a box.",
                        "ZUVO + SDL2 + Dear ImGui", "Frontend integration preview"});
    // It sizes itself to its lines.
    EXPECT_LT(w->Size.x, 600);
    // The settings window closed with the mouse: the next frame lets go of
    // the keyboard without a click on the guest's area.
    ombrix_ui_show_about = false;
    idle();
    ombrix_ui_show_system_settings = true;
    frame();
    frame();
    ImGuiWindow *sw = ImGui::GetCurrentContext()->NavWindow;
    ASSERT_NE(sw, nullptr) << "the settings window has the focus";
    press_release(int(sw->Pos.x + sw->Size.x - sw->TitleBarHeight() / 2),
                  int(sw->Pos.y + sw->TitleBarHeight() / 2));
    EXPECT_FALSE(ombrix_ui_show_system_settings);
    frame();
    EXPECT_FALSE(ombrix_ui_wants_capture_keyboard());
}
} // namespace

// A guide that does not change is composited from the rendering of its
// last frame, piece by piece: the pixels drawn directly, the guest picture
// showing between the menu bar and the window and through the window's
// translucent background (its layers blended at once rather than one after
// the other: within two steps of a channel).
TEST_F(HelpDialogs, AnUnchangedGuideIsCompositedWithTheSamePixels)
{
    open(1024, 768, false);
    ombrix_ui_idle_cache_enabled = false;
    present_over_pattern(renderer);
    present_over_pattern(renderer);
    std::vector<Uint32> direct = present_over_pattern(renderer);
    ombrix_ui_idle_cache_enabled = true;
    for (int i = 0; i < 4; i++) {
        std::vector<Uint32> cached = present_over_pattern(renderer);
        EXPECT_LE(largest_difference(cached, direct), 2) << "present " << i;
    }
    ASSERT_TRUE(ombrix_ui_show_usage_guide);
}
