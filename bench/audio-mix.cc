// Frames per second through the mixing engine: cards' writes (conversion,
// volume, resampling, addition) and the run's clipping into the null
// driver, against a plain loop doing the same conversion, sum and clip.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <vector>

namespace
{

constexpr int frames_per_round = 512;

void setup_once()
{
    // The library may call a benchmark function several times, for each argument set and while it
    // settles the iteration count, but the accelerator must be registered just once per process.
    static bool done;
    if (done) {
        return;
    }
    done = true;
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
}

void noop_cb(void *, int) {}

// Arguments are the number of voices and the card's sample rate. Each round writes one block to
// every voice, then runs the engine once to mix them.
void BM_EngineIntoNull(benchmark::State &state)
{
    setup_once();
    int voices = int(state.range(0));
    int card_rate = int(state.range(1));
    Visitor *v = zobject_input_visitor_new_str("none,id=b", "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    if (!audio_validate_opts(dev, &error_abort)) {
        return;
    }
    AudioBackend *be = audio_be_new(dev, &error_abort);
    audsettings as = {.freq = card_rate, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    std::vector<SWVoiceOut *> sws;
    for (int i = 0; i < voices; i++) {
        sws.push_back(audio_be_open_out(be, nullptr, "bench", nullptr, noop_cb, &as));
        audio_be_set_active_out(be, sws.back(), true);
    }
    std::vector<int16_t> pcm(frames_per_round * 2 * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        // The narrowing wraps, so the ramp covers both signs: sample 338 is 32786, stored as
        // -32750.
        pcm[i] = int16_t(i * 97);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        // Moves the test clock by 512 frames at 44100 Hz, 11609977 ns, whatever the card's rate.
        // At 48000 Hz the same 512 frames last only about 10.67 ms.
        ztest_clock_counter += int64_t(frames_per_round) * NANOSECONDS_PER_SECOND / 44100;
        for (SWVoiceOut *sw : sws) {
            // The write returns the bytes accepted, so a short write adds only what was taken.
            // Frames count per voice: four voices give at most 2048 a round.
            frames += audio_be_write(be, sw, pcm.data(), frames_per_round * 4) / 4;
        }
        audio_run(AUDIO_MIXENG_BACKEND(be), "bench");
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    for (SWVoiceOut *sw : sws) {
        audio_be_close_out(be, sw);
    }
    object_unref(OBJECT(be));
}
BENCHMARK(BM_EngineIntoNull)
    ->Args({1, 44100})
    ->Args({4, 44100})
    ->Args({1, 48000})
    ->Args({4, 48000});

// The same conversion, addition and clipping written as one loop.
void BM_PlainLoop(benchmark::State &state)
{
    int voices = int(state.range(0));
    std::vector<int16_t> pcm(frames_per_round * 2), out(frames_per_round * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = int16_t(i * 97);
    }
    std::vector<int64_t> mix(frames_per_round * 2);
    int64_t frames = 0;
    for (auto _ : state) {
        // Without clearing, each round would add to the last one's sums.
        std::fill(mix.begin(), mix.end(), 0);
        for (int vo = 0; vo < voices; vo++) {
            for (size_t i = 0; i < pcm.size(); i++) {
                // Scaling puts the sample in the top half of a 32-bit range; the 64-bit sum leaves
                // headroom for clipping later.
                mix[i] += int64_t(pcm[i]) * 65536;
            }
            frames += frames_per_round;
        }
        for (size_t i = 0; i < mix.size(); i++) {
            int64_t x = mix[i];
            // Four voices at 20000 sum to 80000 * 65536, above INT32_MAX, and give 32767; one
            // voice comes back unchanged.
            out[i] = x >= INT32_MAX ? 32767 : x < INT32_MIN ? -32768 : int16_t(x >> 16);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
// Same voice counts as the engine's runs; nothing is resampled here, so the 44100 Hz rows are the
// closest match.
BENCHMARK(BM_PlainLoop)->Arg(1)->Arg(4);

} // namespace
