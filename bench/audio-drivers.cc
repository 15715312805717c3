// Frames per second through the mixing engine into each host driver's ring
// and out through its playback callback, on SDL's disk driver writing to
// /dev/null without its pacing delay, against memcpy of the same bytes.
//
// The engine's own time is the test clock, moved on by one round's frames
// before every run, so that the engine never waits for the wall clock: how
// fast the frames go is then what the driver's write path and SDL's
// callback thread take.  A round whose frames the callback has not drained
// yet is written again; the count is of frames the engine accepted.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr int frames_per_round = 512;
constexpr int bytes_per_frame = 4; // 16-bit stereo

void setup_once()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    // The disk driver, unpaced, into nothing.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The sound objects open a capture device too.
    setenv("SDL_DISKAUDIOFILEIN", "/dev/zero", 1);
    module_call_init(MODULE_INIT_ZOM);
    zuvo_init_clocks(nullptr);
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
    // Drivers start playing only while the machine runs.
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}

void noop_cb(void *, int) {}

void through_driver(benchmark::State &state, const char *options)
{
    setup_once();
    Visitor *v = zobject_input_visitor_new_str(options, "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    if (!audio_validate_opts(dev, &error_abort)) {
        state.SkipWithError("the audio device options were refused");
        return;
    }
    Error *err = nullptr;
    AudioBackend *be = audio_be_new(dev, &err);
    if (!be) {
        state.SkipWithError(error_get_pretty(err));
        error_free(err);
        return;
    }
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    SWVoiceOut *sw = audio_be_open_out(be, nullptr, "bench", nullptr, noop_cb, &as);
    if (!sw) {
        state.SkipWithError("the driver opened no playback voice");
        object_unref(OBJECT(be));
        return;
    }
    audio_be_set_active_out(be, sw, true);
    std::vector<int16_t> pcm(frames_per_round * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = int16_t(i * 97);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        ztest_clock_counter += int64_t(frames_per_round) * NANOSECONDS_PER_SECOND / 44100;
        frames += int64_t(audio_be_write(be, sw, pcm.data(), pcm.size() * 2) / bytes_per_frame);
        audio_run(AUDIO_MIXENG_BACKEND(be), "bench");
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    audio_be_close_out(be, sw);
    object_unref(OBJECT(be));
}

void BM_EngineIntoSdl(benchmark::State &state)
{
    through_driver(state, "sdl,id=s");
}
BENCHMARK(BM_EngineIntoSdl)->UseRealTime();

void BM_EngineIntoDsound(benchmark::State &state)
{
    through_driver(state, "dsound,id=d");
}
BENCHMARK(BM_EngineIntoDsound)->UseRealTime();

// The reference: the same bytes copied once, with no engine and no thread.
void BM_Memcpy(benchmark::State &state)
{
    std::vector<int16_t> pcm(frames_per_round * 2), out(frames_per_round * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = int16_t(i * 97);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        memcpy(out.data(), pcm.data(), pcm.size() * 2);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        frames += frames_per_round;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

} // namespace
