// Frame benchmarks of scenes: a warm scene's frame rate, and the ratio of
// a layer's frame rate to plain Vulkan's drawing the same scene, timed in
// turn in the same run.  A scene opens (false when it cannot) and draws a
// frame, waited for.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace frame_bench
{

inline double seconds_of(auto &&work, int n)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        work();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The frame rate of SCENE once a first frame has warmed it.
template <class Scene> void warm_frames(benchmark::State &state, Scene &scene, const char *why)
{
    if (!scene.open()) {
        state.SkipWithError(why);
        return;
    }
    scene.frame();
    for (auto _ : state) {
        scene.frame();
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// LAYER and PLAIN in turn, warm, each over 3 frames per iteration.  SAME,
// when given, is asked once both are warm whether their frames agree
// (nothing is timed when not).
template <class Layer, class Plain>
void frame_ratio(benchmark::State &state, Layer &layer, Plain &plain,
                 bool (*same)(Layer &, Plain &) = nullptr)
{
    if (!layer.open() || !plain.open()) {
        state.SkipWithError("no device");
        return;
    }
    layer.frame();
    plain.frame();
    if (same && !same(layer, plain)) {
        state.SkipWithError("the layer's frame is not plain Vulkan's");
        return;
    }
    double layer_s = 0, plain_s = 0;
    for (auto _ : state) {
        layer_s += seconds_of([&] { layer.frame(); }, 3);
        plain_s += seconds_of([&] { plain.frame(); }, 3);
    }
    const double frames = 3.0 * double(state.iterations());
    state.counters["layer_fps"] = frames / layer_s;
    state.counters["plain_fps"] = frames / plain_s;
    state.counters["ratio"] = plain_s / layer_s;
}

} // namespace frame_bench
