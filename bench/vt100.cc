// The text console's terminal on a kernel log: 1 MiB of 80-column lines
// through vt100_input on an 80 x 24 screen, scrolling all the way, against
// copying the pixel bytes that output draws (8 x 16 x 4 bytes a character
// and the screen less a row for each scroll) with memcpy in the same run.
// Goal: at most three times the copies.
#include "util/osdep.h"

#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "ui/vt100.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int kCols = 80, kRows = 24;
constexpr int kLineChars = 78; // and CR LF: 80 bytes a line

std::string kernel_log()
{
    std::string log;
    const std::string words = "[    1.234567] pci 0000:00:01.1: reg 0x20: [io  0xc040-0xc04f] "
                              "usb usb1: New USB device found, idVendor=1d6b ";
    for (int n = 0; log.size() < (1u << 20); n++) {
        std::string line = words.substr(size_t(n) % 20);
        line.resize(kLineChars, '.');
        log += line + "\r\n";
    }
    return log;
}

void noop_update(ZuvoVT100 *, int, int, int, int) {}
void noop_flush(ZuvoVT100 *) {}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_KernelLogThroughTheTerminal(benchmark::State &state)
{
    module_call_init(MODULE_INIT_ZOM);
    if (!zuvo_get_aio_context()) {
        zuvo_init_main_loop(&error_abort);
    }
    pixman_image_t *image =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, kCols * 8, kRows * 16, nullptr, 0);
    ZuvoVT100 vt = {};
    vt100_init(&vt, image, CHARDEV_VC_ENCODING_UTF8, noop_update, noop_flush);
    const std::string log = kernel_log();
    const size_t lines = log.size() / (kLineChars + 2);
    const size_t chars = lines * kLineChars;

    // The same pixel bytes copied plainly: one cell at a time, and the
    // screen less a row for each line feed at the bottom.
    const size_t cell = 8 * 16 * 4, stride = kCols * 8 * 4;
    const size_t move = stride * (kRows - 1) * 16;
    std::vector<uint8_t> frame(stride * kRows * 16), glyph(cell, 0xaa);

    double terminal = 0, copies = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        vt100_input(&vt, reinterpret_cast<const uint8_t *>(log.data()), int(log.size()));
        terminal += seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        for (size_t l = 0; l < lines; l++) {
            for (int c = 0; c < kLineChars; c++) {
                memcpy(frame.data() + size_t(c % kCols) * 32, glyph.data(), cell);
            }
            memmove(frame.data(), frame.data() + stride * 16, move);
            benchmark::DoNotOptimize(frame.data());
        }
        copies += seconds_since(t0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
    state.counters["chars"] = double(chars);
    state.counters["ns_per_char"] = terminal * 1e9 / double(chars) / double(state.iterations());
    state.counters["memcpy_ms"] = copies * 1e3 / double(state.iterations());
    state.counters["terminal_ms"] = terminal * 1e3 / double(state.iterations());
    state.counters["ratio_to_memcpy"] = terminal / copies;
    vt100_fini(&vt);
    pixman_image_unref(image);
}
BENCHMARK(BM_KernelLogThroughTheTerminal)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
