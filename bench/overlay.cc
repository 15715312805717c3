// The overlay's cost on SDL's dummy video driver with the software
// renderer: a 1024 x 768 present of a fully updated guest picture without
// the overlay, with the menu bar drawn over it, and with the usage guide
// open as well (goal: within 2 times the menu-bar frame); and a preference
// getter against GLib's key-file load of the same file alone.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"

#include <fstream>
#include <vector>

namespace
{
constexpr int kWidth = 1024, kHeight = 768;

const std::string &base_dir()
{
    static const std::string dir = [] {
        std::string d = bench_tmpdir() + "/";
        std::ofstream(d + "preferences.ini")
            << "# settings\n\n[System]\nHDDImage=disk.zcow2\nDiagnosticLogging=2\n"
               "[General]\nHideUsageGuide=true\n[Display]\nStartFullscreen=false\n";
        // The disk exists, so that no dialog about a missing one opens: what
        // is measured is the menu bar alone.
        std::ofstream(d + "disk.zcow2") << "";
        return d;
    }();
    return dir;
}

void BM_Present(benchmark::State &state)
{
    const bool overlay = state.range(0) != 0;
    const bool guide = state.range(0) == 2;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ombrix_preferences_override_base_dir(base_dir().c_str());
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    SDL_Window *win = SDL_CreateWindow("bench", 0, 0, kWidth, kHeight, 0);
    SDL_Renderer *r = win ? SDL_CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    SDL_Texture *tex = r ? SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888,
                                             SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight)
                         : nullptr;
    if (!tex || (overlay && !ombrix_ui_init(win, r))) {
        state.SkipWithError("no window, renderer, texture or overlay");
    } else {
        SDL_RenderSetLogicalSize(r, kWidth, kHeight);
        ombrix_ui_show_usage_guide = guide;
        // The pointer over the guest picture, not on a menu of the bar.
        SDL_WarpMouseInWindow(win, kWidth / 2, kHeight / 2);
        std::vector<Uint32> pixels(size_t(kWidth) * kHeight);
        Uint32 shade = 0;
        for (auto _ : state) {
            // A picture that changed everywhere, as a busy guest gives it.
            std::fill(pixels.begin(), pixels.end(), 0xff000000u | (shade++ & 0xffffff));
            SDL_UpdateTexture(tex, nullptr, pixels.data(), kWidth * 4);
            SDL_RenderCopy(r, tex, nullptr, nullptr);
            if (overlay && ombrix_ui_needs_render(r)) {
                ombrix_ui_render(r, kWidth, kHeight);
            }
            SDL_RenderPresent(r);
        }
        state.SetItemsProcessed(state.iterations());
    }
    ombrix_ui_shutdown();
    if (r) {
        SDL_DestroyRenderer(r);
    }
    if (win) {
        SDL_DestroyWindow(win);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    ombrix_preferences_override_base_dir(nullptr);
}
// 0: the picture alone; 1: the menu bar; 2: the menu bar and the usage guide.
BENCHMARK(BM_Present)->ArgName("overlay")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_PreferenceGetter(benchmark::State &state)
{
    ombrix_preferences_override_base_dir(base_dir().c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ombrix_preferences_get_diagnostic_mode());
    }
    ombrix_preferences_override_base_dir(nullptr);
}
BENCHMARK(BM_PreferenceGetter);

void BM_KeyFileLoadAlone(benchmark::State &state)
{
    const std::string file = base_dir() + "preferences.ini";
    for (auto _ : state) {
        GKeyFile *kf = g_key_file_new();
        benchmark::DoNotOptimize(
            g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr));
        g_key_file_free(kf);
    }
}
BENCHMARK(BM_KeyFileLoadAlone);
} // namespace
