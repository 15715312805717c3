// The window's picture path, by default on SDL's dummy video driver with
// the software renderer (SDL_VIDEODRIVER and SDL_RENDER_DRIVER set outside
// choose others, "x11" and "opengl" under Xvfb say): a full 1024x768 update
// and present through the console's listener operations, against a bare
// SDL_UpdateTexture + SDL_RenderCopy + SDL_RenderPresent loop on the same
// renderer in the same run (goal: at most 1.2 times it); a 16-row strip
// against the full frame, the front end's own work (goal: at most a tenth of
// it) and with the present, which composes the whole window whatever
// changed; and the present alone, the renderer's share, with the number of
// presents a tick makes of four strips (one).
#include "util/osdep.h"
#include "ui/console.h"
#include "ui/sdl2.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace
{
constexpr int W = 1024, H = 768;
const GraphicHwOps no_ops = {};
DisplayOptions opts;

sdl2_console *window()
{
    static ZuvoConsole *con;
    if (!con) {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        setenv("SDL_RENDER_DRIVER", "software", 0);
        zuvo_init_exec_dir(nullptr); // where the window icon is looked for
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        con = zuvo_graphic_console_create(nullptr, 0, &no_ops, nullptr);
        zuvo_console_resize(con, W, H);
        opts.type = DISPLAY_TYPE_SDL;
        sdl2_display_init(nullptr, &opts);
    }
    return &sdl2_console_records[0];
}

// The console's surface changed in rows [Y, Y + ROWS): damage, then the
// refresh tick presents.
void frame(sdl2_console *scon, int y, int rows)
{
    zuvo_console_update(scon->dcl.con, 0, y, W, rows);
    scon->dcl.ops->dpy_refresh(&scon->dcl);
}

using Clock = std::chrono::steady_clock;

void BM_FullFrameAgainstBareSdl(benchmark::State &state)
{
    sdl2_console *scon = window();
    DisplaySurface *surf = scon->surface;
    SDL_Texture *bare = SDL_CreateTexture(scon->real_renderer, SDL_PIXELFORMAT_ARGB8888,
                                          SDL_TEXTUREACCESS_STREAMING, W, H);
    Clock::duration ours{}, sdl{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        frame(scon, 0, H);
        auto t1 = Clock::now();
        SDL_UpdateTexture(bare, nullptr, surface_data(surf), surface_stride(surf));
        SDL_RenderCopy(scon->real_renderer, bare, nullptr, nullptr);
        SDL_RenderPresent(scon->real_renderer);
        auto t2 = Clock::now();
        ours += t1 - t0;
        sdl += t2 - t1;
    }
    SDL_DestroyTexture(bare);
    double ratio = double(ours.count()) / double(sdl.count());
    state.counters["frame_per_bare_sdl"] = ratio;
    state.counters["goal_max"] = 1.2;
    state.SetLabel(ratio <= 1.2 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_FullFrameAgainstBareSdl);

void BM_StripAgainstFullFrame(benchmark::State &state)
{
    sdl2_console *scon = window();
    Clock::duration strip{}, full{}, strip_copy{}, full_copy{};
    int y = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        frame(scon, y, 16);
        auto t1 = Clock::now();
        frame(scon, 0, H);
        auto t2 = Clock::now();
        // The copies into the texture alone, without the present.
        zuvo_console_update(scon->dcl.con, 0, y, W, 16);
        auto t3 = Clock::now();
        zuvo_console_update(scon->dcl.con, 0, 0, W, H);
        auto t4 = Clock::now();
        strip += t1 - t0;
        full += t2 - t1;
        strip_copy += t3 - t2;
        full_copy += t4 - t3;
        y = (y + 16) % H;
    }
    // The goal is on the front end's own work: the present composes the
    // whole window in the renderer whatever changed.
    double own = double(strip_copy.count()) / double(full_copy.count());
    state.counters["strip_per_frame"] = double(strip.count()) / double(full.count());
    state.counters["strip_copy_per_frame_copy"] = own;
    state.counters["goal_max"] = 0.1;
    state.SetLabel(own <= 0.1 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_StripAgainstFullFrame);

// The renderer's share of a frame: a present of the unchanged texture, and
// the presents one refresh tick makes of four strips damaged before it.
void BM_PresentAlone(benchmark::State &state)
{
    sdl2_console *scon = window();
    SDL_RendererInfo info = {};
    SDL_GetRendererInfo(scon->real_renderer, &info);
    for (auto _ : state) {
        sdl2_2d_present(scon);
    }
    int presents = 0;
    const int ticks = 20;
    for (int t = 0; t < ticks; t++) {
        for (int i = 0; i < 4; i++) {
            zuvo_console_update(scon->dcl.con, 0, i * 100, W, 16);
        }
        presents += scon->present_dirty ? 1 : 0;
        scon->dcl.ops->dpy_refresh(&scon->dcl);
        if (scon->present_dirty) {
            presents = -1000; // the tick did not present what was damaged
        }
    }
    state.counters["presents_per_tick_of_four_strips"] = double(presents) / ticks;
    state.SetLabel(std::string("renderer ") + (info.name ? info.name : "?"));
}
BENCHMARK(BM_PresentAlone)->Unit(benchmark::kMicrosecond);
} // namespace
