// The diagnostic capture's two heavy steps against the same work done by
// their reference in the same run: the worker's compression of a 64 MiB
// log against `gzip -9` on the same file (goal: within 1.1 times), and the
// full-mode snapshot of a 1920x1080 console against libpng writing the
// same RGB rows directly (goal: within 1.2 times).
#include "util/osdep.h"
#include "bench-tmpdir.h"
#include "ui/sdl2-log-capture.h"
#include "ui/sdl2.h"
#include "ui/surface.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
constexpr size_t log_bytes = size_t(64) << 20;
constexpr int W = 1920, H = 1080;

// A log's worth of capture lines: counters and addresses that repeat in
// shape but not in value, as a real capture's do.
const std::string &log_text()
{
    static const std::string text = [] {
        std::string t;
        t.reserve(log_bytes + 256);
        char line[256];
        for (uint32_t i = 0; t.size() < log_bytes; i++) {
            uint32_t h = i * 2654435761u;
            int n = snprintf(line, sizeof(line),
                             "OMBRIX-PERF name=counter_%u count=%u total_ns=%u max_ns=%u "
                             "VMVGA-FIFO-COUNT cmd=%u addr=0x%08x\n",
                             i % 97, h >> 12, h, h >> 20, i % 41, h ^ 0xc0000000u);
            t.append(line, size_t(n));
        }
        t.resize(log_bytes);
        return t;
    }();
    return text;
}

void write_log(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(log_text().data(), 1, log_text().size(), f);
    fclose(f);
}

void BM_CompressWorker(benchmark::State &state)
{
    std::string log = bench_tmpdir() + "/worker.log";
    for (auto _ : state) {
        state.PauseTiming();
        write_log(log);
        state.ResumeTiming();
        sdl_compress_log_capture(log.c_str());
        state.PauseTiming();
        unlink((log + ".gz").c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * log_bytes));
}
BENCHMARK(BM_CompressWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gzip9SameFile(benchmark::State &state)
{
    std::string log = bench_tmpdir() + "/gzip.log";
    write_log(log);
    std::string cmd = "gzip -9 -c '" + log + "' > '" + log + ".gz'";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("gzip -9 failed");
            break;
        }
    }
    unlink(log.c_str());
    unlink((log + ".gz").c_str());
    state.SetBytesProcessed(int64_t(state.iterations() * log_bytes));
}
BENCHMARK(BM_Gzip9SameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Screen {
    DisplaySurface *surface = zuvo_create_displaysurface(W, H);
    std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(W) * 3 * H);

    Screen()
    {
        auto *px = reinterpret_cast<uint32_t *>(surface_data(surface));
        for (int i = 0; i < W * H; i++) {
            px[i] = uint32_t(i) * 2654435761u;
            rgb[size_t(i) * 3] = uint8_t(px[i] >> 16);
            rgb[size_t(i) * 3 + 1] = uint8_t(px[i] >> 8);
            rgb[size_t(i) * 3 + 2] = uint8_t(px[i]);
        }
    }
};

Screen &screen()
{
    static Screen s;
    return s;
}

void BM_Snapshot1080p(benchmark::State &state)
{
    sdl2_console scon;
    scon.surface = screen().surface;
    std::string log = bench_tmpdir() + "/snap.log";
    std::string png = bench_tmpdir() + "/snap.png";
    // The snapshot's success line goes nowhere.
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    for (auto _ : state) {
        if (!sdl_save_log_capture_png(log.c_str(), &scon)) {
            state.SkipWithError("the snapshot failed");
            break;
        }
        state.PauseTiming();
        unlink(png.c_str());
        state.ResumeTiming();
    }
    dup2(saved, 2);
    close(saved);
}
BENCHMARK(BM_Snapshot1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibpngSameRows(benchmark::State &state)
{
    std::string png = bench_tmpdir() + "/direct.png";
    const uint8_t *rgb = screen().rgb.data();
    for (auto _ : state) {
        FILE *fp = fopen(png.c_str(), "wb");
        png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(p);
        if (setjmp(png_jmpbuf(p))) {
            state.SkipWithError("libpng failed");
            break;
        }
        png_init_io(p, fp);
        png_set_IHDR(p, info, W, H, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(p, info);
        for (int y = 0; y < H; y++) {
            png_write_row(p, rgb + size_t(y) * W * 3);
        }
        png_write_end(p, info);
        png_destroy_write_struct(&p, &info);
        fclose(fp);
        state.PauseTiming();
        unlink(png.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LibpngSameRows)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
