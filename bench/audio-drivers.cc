// Frames per second through the mixing engine into each host driver's ring
// and out through its playback callback, on SDL's disk driver writing to
// /dev/null without its pacing delay, against SDL's own ceiling on the same
// driver (goal: at least half of it) and, as before, memcpy of the bytes.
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
#include "audio/sdlaudio.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"

#include <SDL.h>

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

// SDL's own ceiling on the same disk driver: a bare callback that drains a
// ring of the driver's size (four buffers of what SDL obtained), fed with the
// same rounds under the device lock, with no engine in between.  The
// drivers' rates are measured against this one.
struct BareRing {
    std::vector<uint8_t> bytes;
    size_t pos = 0;     // where the next write goes
    size_t pending = 0; // bytes waiting for the callback
};

void bare_callback(void *opaque, Uint8 *buf, int len)
{
    BareRing *r = static_cast<BareRing *>(opaque);
    size_t size = r->bytes.size();
    while (r->pending && len) {
        size_t start = (r->pos + size - r->pending) % size;
        size_t n = MIN(r->pending, size_t(len));
        n = MIN(n, size - start);
        memcpy(buf, r->bytes.data() + start, n);
        r->pending -= n;
        buf += n;
        len -= int(n);
    }
    if (len) {
        memset(buf, 0, size_t(len));
    }
}

void BM_SdlCallbackCeiling(benchmark::State &state)
{
    setup_once();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    AudiodevPerDirectionOptions pdo = {};
    BareRing ring;
    SDL_AudioSpec req = {};
    req.freq = 44100;
    req.format = AUDIO_S16LSB;
    req.channels = 2;
    req.samples = sdl_buffer_frames(&pdo, &as);
    req.callback = bare_callback;
    req.userdata = &ring;
    SDL_AudioSpec obt = {};
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &req, &obt, 0);
    if (!id) {
        state.SkipWithError(SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    ring.bytes.resize(size_t(4) * obt.samples * bytes_per_frame);
    std::vector<int16_t> pcm(frames_per_round * 2);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = int16_t(i * 97);
    }
    SDL_PauseAudioDevice(id, 0);
    int64_t frames = 0;
    for (auto _ : state) {
        SDL_LockAudioDevice(id);
        size_t size = ring.bytes.size();
        size_t n = MIN(pcm.size() * 2, size - ring.pending);
        n -= n % bytes_per_frame;
        const uint8_t *src = reinterpret_cast<const uint8_t *>(pcm.data());
        for (size_t done = 0; done < n;) {
            size_t piece = MIN(n - done, size - ring.pos);
            memcpy(ring.bytes.data() + ring.pos, src + done, piece);
            ring.pos = (ring.pos + piece) % size;
            done += piece;
        }
        ring.pending += n;
        SDL_UnlockAudioDevice(id);
        frames += int64_t(n / bytes_per_frame);
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    SDL_CloseAudioDevice(id);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
BENCHMARK(BM_SdlCallbackCeiling)->UseRealTime();

// The old reference: the same bytes copied once, with no engine and no thread.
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
