// The text-terminal front end on a pseudo-terminal: a full 80 x 25 update
// (cells through the glyph table into the pad, then the terminal refresh)
// against the same 2000 cells written with mvwadd_wchnstr and refreshed
// with pnoutrefresh/doupdate directly.  The goal: the front end within 1.5
// times the direct writes, in the same run.
#include <benchmark/benchmark.h>

#include "ui/console.h"

#include <atomic>
#include <clocale>
#include <pty.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: ncurses defines OK, ERR and the KEY_ names as macros.
#include "ui/curses.h"

namespace
{
constexpr int COLS_ = 80, ROWS_ = 25;

// A curses screen on a pseudo-terminal whose output a thread drains.
class PtyTerminal
{
  public:
    PtyTerminal()
    {
        setlocale(LC_CTYPE, "C.UTF-8");
        struct winsize ws = {ROWS_, COLS_, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
            return;
        }
        drain_ = std::thread([this] {
            char buf[65536];
            while (!stop_ && read(master_, buf, sizeof(buf)) > 0) {
            }
        });
        out_ = fdopen(dup(slave_), "w");
        in_ = fdopen(dup(slave_), "r");
        screen_ = newterm("xterm-256color", out_, in_);
        if (screen_) {
            start_color();
            for (int n = 1; n < 64 && n < COLOR_PAIRS; n++) {
                init_pair(short(n), short(n & 7), short(n >> 3));
            }
        }
    }
    ~PtyTerminal()
    {
        if (screen_) {
            endwin();
            delscreen(screen_);
        }
        if (out_) {
            fclose(out_);
            fclose(in_);
        }
        stop_ = true;
        if (slave_ >= 0) {
            close(slave_);
        }
        if (drain_.joinable()) {
            drain_.join();
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    bool ok() const { return screen_ != nullptr; }

  private:
    int master_ = -1, slave_ = -1;
    FILE *out_ = nullptr, *in_ = nullptr;
    SCREEN *screen_ = nullptr;
    std::thread drain_;
    std::atomic<bool> stop_{false};
};

// Two full screens of cells that differ in every cell, so that each
// refresh writes the whole terminal.
std::vector<uint32_t> cells(int phase)
{
    std::vector<uint32_t> s(ZUVO_TEXT_CELLS_MAX);
    for (int i = 0; i < COLS_ * ROWS_; i++) {
        uint32_t ch = 0x21 + uint32_t((i + phase * 7) % 94);
        uint32_t pair = uint32_t((i / COLS_ + phase) % 63 + 1);
        s[size_t(i)] = ch | pair << 8;
    }
    return s;
}

void BM_CursesFrontEndUpdate(benchmark::State &state)
{
    PtyTerminal term;
    if (!term.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::vector<cchar_t> glyphs(256);
    curses_make_glyphs("CP437", "UTF-8", glyphs.data());
    const std::vector<uint32_t> screens[2] = {cells(0), cells(1)};
    WINDOW *pad = newpad(ROWS_, COLS_);
    int phase = 0;
    for (auto _ : state) {
        curses_draw_rows(pad, COLS_, screens[phase].data(), COLS_, 0, ROWS_, glyphs.data());
        pnoutrefresh(pad, 0, 0, 0, 0, ROWS_ - 1, COLS_ - 1);
        doupdate();
        phase ^= 1;
    }
    delwin(pad);
    state.SetItemsProcessed(int64_t(state.iterations()) * COLS_ * ROWS_);
}
BENCHMARK(BM_CursesFrontEndUpdate);

void BM_CursesDirectWrite(benchmark::State &state)
{
    PtyTerminal term;
    if (!term.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    // The same cells as ready curses characters.
    std::vector<cchar_t> rows[2];
    for (int p = 0; p < 2; p++) {
        std::vector<uint32_t> s = cells(p);
        rows[p].resize(COLS_ * ROWS_);
        for (int i = 0; i < COLS_ * ROWS_; i++) {
            wchar_t wch[2] = {wchar_t(s[size_t(i)] & 0xff), 0};
            setcchar(&rows[p][size_t(i)], wch, attr_t(s[size_t(i)] & ~0xffu),
                     short((s[size_t(i)] >> 8) & 0xff), nullptr);
        }
    }
    WINDOW *pad = newpad(ROWS_, COLS_);
    int phase = 0;
    for (auto _ : state) {
        for (int y = 0; y < ROWS_; y++) {
            mvwadd_wchnstr(pad, y, 0, &rows[phase][size_t(y * COLS_)], COLS_);
        }
        pnoutrefresh(pad, 0, 0, 0, 0, ROWS_ - 1, COLS_ - 1);
        doupdate();
        phase ^= 1;
    }
    delwin(pad);
    state.SetItemsProcessed(int64_t(state.iterations()) * COLS_ * ROWS_);
}
BENCHMARK(BM_CursesDirectWrite);
} // namespace
