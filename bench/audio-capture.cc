// The cost of a WAV capture on the mixing engine: one AC97-like card voice
// (48000 Hz stereo s16, resampled to the back end's 44100 Hz) written and
// run on a "none" back end that a capture taps into /dev/null, interleaved
// round by round with the same voice on a back end without a capture.
// "ratio" is the time without the capture over the time with it, so 1
// means free; "goal" is the least ratio wanted (the capture at most 1.5
// times the plain run).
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

#include <chrono>
#include <vector>

namespace
{

constexpr int frames_per_round = 480; // 10 ms at the card's rate

void setup_once()
{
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

struct Engine {
    AudioBackend *be = nullptr;
    SWVoiceOut *sw = nullptr;
    CaptureState cap = {};

    explicit Engine(const char *id, bool capture)
    {
        g_autofree char *text = g_strdup_printf("none,id=%s", id);
        Visitor *v = zobject_input_visitor_new_str(text, "driver", &error_abort);
        Audiodev *dev = nullptr;
        visit_type_Audiodev(v, nullptr, &dev, &error_abort);
        visit_free(v);
        if (!audio_validate_opts(dev, &error_abort)) {
            abort();
        }
        be = audio_be_new(dev, &error_abort);
        audsettings as = {.freq = 48000, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
        sw = audio_be_open_out(be, nullptr, "ac97.po", nullptr, noop_cb, &as);
        audio_be_set_active_out(be, sw, true);
        if (capture && wav_start_capture(be, &cap, "/dev/null", 44100, 16, 2)) {
            abort();
        }
    }
    ~Engine()
    {
        if (cap.ops.destroy) {
            cap.ops.destroy(cap.opaque);
        }
        audio_be_close_out(be, sw);
        object_unref(OBJECT(be));
    }
    // One period: the card's write and the engine's run.
    double round(const std::vector<int16_t> &pcm)
    {
        auto t0 = std::chrono::steady_clock::now();
        audio_be_write(be, sw, const_cast<int16_t *>(pcm.data()), pcm.size() * 2);
        audio_run(AUDIO_MIXENG_BACKEND(be), "bench");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

void BM_CaptureCost(benchmark::State &state)
{
    setup_once();
    Engine plain("plain", false), tapped("tapped", true);
    std::vector<int16_t> pcm(frames_per_round * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = int16_t(i * 97);
    }
    double t_plain = 0, t_tapped = 0;
    for (auto _ : state) {
        ztest_clock_counter += int64_t(frames_per_round) * NANOSECONDS_PER_SECOND / 48000;
        t_plain += plain.round(pcm);
        t_tapped += tapped.round(pcm);
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * frames_per_round,
                                                    benchmark::Counter::kIsRate);
    state.counters["ratio"] = t_tapped > 0 ? t_plain / t_tapped : 0;
    state.counters["goal"] = 1 / 1.5;
}
BENCHMARK(BM_CaptureCost);

} // namespace
