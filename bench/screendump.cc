// Screen dumps of a 1024x768 console, command to closed file, against the
// same work done directly in the same run: for PPM the row conversion plus
// one write of the 2.25 MiB (goal: within 1.5 times), for PNG libpng
// writing the same rows (goal: within 1.2 times).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "system/bzl.h"
#include "ui/console.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-commands-ui.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace
{
constexpr int W = 1024, H = 768;

struct Setup {
    ZuvoConsole *con = nullptr;
    DisplaySurface *surface = nullptr;
    std::string path;

    Setup()
    {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        static const GraphicHwOps ops = {};
        con = zuvo_graphic_console_create(nullptr, 0, &ops, nullptr);
        surface = zuvo_create_displaysurface(W, H);
        auto *px = reinterpret_cast<uint32_t *>(surface_data(surface));
        for (int i = 0; i < W * H; i++) {
            px[i] = uint32_t(i * 2654435761u);
        }
        zuvo_console_set_surface(con, surface);
        path = bench_tmpdir() + "/dump";
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

struct Call {
    const char *path;
    ImageFormat format;
    bool done = false;
};

void coroutine_fn dump_entry(void *opaque)
{
    auto *c = static_cast<Call *>(opaque);
    zmp_screendump(c->path, nullptr, false, 0, true, c->format, &error_abort);
    c->done = true;
}

void dump_through_command(ImageFormat format)
{
    Call c{setup().path.c_str(), format};
    zuvo_coroutine_enter(zuvo_coroutine_create(dump_entry, &c));
    // Polled without blocking: the cost of the command, not the loop's wake-up.
    while (!c.done) {
        bzl_lock();
        main_loop_wait(false);
        bzl_unlock();
    }
}

void BM_ScreendumpPpm(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        dump_through_command(IMAGE_FORMAT_PPM);
    }
}
BENCHMARK(BM_ScreendumpPpm)->Unit(benchmark::kMillisecond);

void BM_DirectPpm(benchmark::State &state)
{
    Setup &s = setup();
    std::vector<uint8_t> out(size_t(W) * H * 3 + 32);
    pixman_image_t *linebuf = zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, W);
    for (auto _ : state) {
        int n = snprintf(reinterpret_cast<char *>(out.data()), 32, "P6\n%d %d\n255\n", W, H);
        for (int y = 0; y < H; y++) {
            zuvo_pixman_linebuf_fill(linebuf, s.surface->image, W, 0, y);
            memcpy(out.data() + n + size_t(y) * W * 3, pixman_image_get_data(linebuf), W * 3);
        }
        int fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        benchmark::DoNotOptimize(write(fd, out.data(), n + size_t(W) * H * 3));
        close(fd);
    }
    pixman_image_unref(linebuf);
}
BENCHMARK(BM_DirectPpm)->Unit(benchmark::kMillisecond);

void BM_ScreendumpPng(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        dump_through_command(IMAGE_FORMAT_PNG);
    }
}
BENCHMARK(BM_ScreendumpPng)->Unit(benchmark::kMillisecond);

void BM_DirectPng(benchmark::State &state)
{
    Setup &s = setup();
    pixman_image_t *linebuf = zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, W);
    for (auto _ : state) {
        FILE *f = fopen(s.path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < H; y++) {
            zuvo_pixman_linebuf_fill(linebuf, s.surface->image, W, 0, y);
            png_write_row(png, reinterpret_cast<png_const_bytep>(pixman_image_get_data(linebuf)));
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        fclose(f);
    }
    pixman_image_unref(linebuf);
}
BENCHMARK(BM_DirectPng)->Unit(benchmark::kMillisecond);
} // namespace
