// One frame of the image browser's listing over a directory of 100 and of
// 10 000 entries (the enumeration, each entry's type and the list drawn
// into a library frame), against the bare enumeration with one status
// query an entry over the same directory, in the same run.
#include "util/osdep.h"
#include "ui/ombrix-ui-browser.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace
{

// The directories made, removed when the program ends.
struct Made : std::map<int, std::string> {
    ~Made()
    {
        for (auto &[n, dir] : *this) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

// A directory of N entries, a tenth of them directories, made once.
const std::string &directory(int n)
{
    static Made made;
    auto it = made.find(n);
    if (it != made.end()) {
        return it->second;
    }
    char tmpl[] = "/tmp/zuvo-bench-browser-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (int i = 0; i < n; i++) {
        std::string p = dir + "/entry" + std::to_string(i);
        if (i % 10 == 0) {
            fs::create_directory(p);
        } else {
            std::ofstream(p + (i % 3 ? ".zcow2" : ".txt")) << "x";
        }
    }
    return made[n] = dir;
}

void BM_ListingFrame(benchmark::State &state)
{
    std::string dir = directory(int(state.range(0)));
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1024, 768);
    unsigned char *pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::Begin("bench");
        fs::path chosen;
        std::string d = dir;
        benchmark::DoNotOptimize(ombrix_ui_browser_draw_list(ombrix_ui_hdd_family, d, &chosen));
        ImGui::End();
        ImGui::EndFrame();
    }
    ImGui::DestroyContext();
}
BENCHMARK(BM_ListingFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_EnumerationAndStatus(benchmark::State &state)
{
    std::string dir = directory(int(state.range(0)));
    for (auto _ : state) {
        std::error_code ec;
        size_t dirs = 0;
        for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
            dirs += fs::status(e.path(), ec).type() == fs::file_type::directory;
        }
        benchmark::DoNotOptimize(dirs);
    }
}
BENCHMARK(BM_EnumerationAndStatus)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
