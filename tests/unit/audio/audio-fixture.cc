/*
 * Registers a playback driver that logs what it is given and builds back ends on a clock that
 * moves only when a test steps it. SetUp registers the types and must run before test_backend,
 * which creates the driver by type name. From then on step fires the timers, a card's out_cb
 * answers an offer through play, and the bytes the driver accepts collect in the global
 * test_driver, which SetUp resets for each test.
 */
#include "audio-fixture.h"

#include "util/module.h"
#include "zom/object.h"
#include "main-loop-util.h"

TestDriverLog test_driver;

namespace
{

constexpr const char *TYPE_AUDIO_TEST = "audio-test";

int test_init_out(HWVoiceOut *hw, audsettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    test_driver.inits++;
    return 0;
}

void test_fini_out(HWVoiceOut *)
{
    test_driver.finis++;
}

size_t test_write(HWVoiceOut *, void *buf, size_t size)
{
    // A short count stands for a device that is full: with budget 1000 and size 4096 it takes 1000
    // bytes, and later calls take 0 until a test raises the budget.
    size_t n = MIN(size, test_driver.budget);
    test_driver.budget -= n;
    test_driver.played.append(static_cast<char *>(buf), n);
    return n;
}

void test_enable_out(HWVoiceOut *, bool on)
{
    test_driver.enables.push_back(on);
}

void audio_test_class_init(ObjectClass *oc, const void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    k->max_voices_out = 4;
    k->max_voices_in = 0;
    k->voice_size_out = sizeof(HWVoiceOut);
    k->init_out = test_init_out;
    k->fini_out = test_fini_out;
    k->write = test_write;
    k->run_buffer_out = audio_generic_run_buffer_out;
    k->buffer_get_free = audio_generic_buffer_get_free;
    k->enable_out = test_enable_out;
}

void audio_test_register(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_TEST,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .class_init = audio_test_class_init,
    };
    type_register_static(&info);
}
type_init(audio_test_register)

    bool clocks_ready;

} // namespace

std::string audio_test_run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        pclose(p);
    }
    return out;
}

std::string audio_test_file(const char *path)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path, &text, &len, nullptr)) {
        return "";
    }
    // The explicit length keeps zero bytes, which binary files such as WAV contain.
    std::string s(text, len);
    g_free(text);
    return s;
}

Audiodev *audiodev_from(const char *text)
{
    // A leading value without a key is read as "driver", so "none,id=t" means driver=none,id=t.
    // Malformed text aborts the process, even when called from backend_from with an errp.
    Visitor *v = zobject_input_visitor_new_str(text, "driver", &error_abort);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_abort);
    visit_free(v);
    return dev;
}

AudioBackend *test_backend(const char *options)
{
    g_autofree char *text = g_strdup_printf("none,%s", options);
    Audiodev *dev = audiodev_from(text);
    if (!audio_validate_opts(dev, &error_abort)) {
        return nullptr;
    }
    // Created directly rather than through audio_be_new, so the options can name "none" while the
    // object is the recording driver. Realize is then called by hand, and the caller owns the
    // reference.
    AudioBackend *be = static_cast<AudioBackend *>(static_cast<void *>(object_new("audio-test")));
    AudioBackendClass *k = OBJECT_GET_CLASS(AudioBackendClass, be, TYPE_AUDIO_BACKEND);
    EXPECT_TRUE(k->realize(be, dev, &error_abort));
    return be;
}

AudioBackend *backend_from(const char *text, Error **errp)
{
    Audiodev *dev = audiodev_from(text);
    if (!audio_validate_opts(dev, errp)) {
        zapi_free_Audiodev(dev);
        return nullptr;
    }
    return audio_be_new(dev, errp);
}

void AudioTest::SetUp()
{
    module_call_init(MODULE_INIT_ZOM);
    // The main loop, run state and accelerator are process-wide, so only the first test sets them
    // up.
    if (!clocks_ready) {
        zuvo_test_init_main_loop();
        runstate_init();
        ObjectClass *oc = object_class_by_name("ztest-accel-ops");
        ASSERT_TRUE(oc);
        cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
        clocks_ready = true;
    }
    ztest_clock_counter = 1000000000;
    test_driver = {};
    set_running(true);
}

void AudioTest::TearDown()
{
    set_running(false);
}

void AudioTest::set_running(bool running)
{
    RunState want = running ? RUN_STATE_RUNNING : RUN_STATE_PAUSED;
    if (running != runstate_is_running()) {
        runstate_set(want);
    }
    // The clock is switched before the handlers are told, so they already see it in its new state.
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, running);
    vm_state_notify(running, want);
}

void AudioTest::step(int64_t ns)
{
    // Time jumps by the whole NS first, so each callback sees the end time.
    ztest_clock_counter += ns;
    zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
}

void TestCard::out_cb(void *opaque, int avail)
{
    TestCard *c = static_cast<TestCard *>(opaque);
    c->offers.push_back(avail);
    if (c->write_on_callback) {
        c->play(avail);
    }
}

void TestCard::in_cb(void *opaque, int avail)
{
    TestCard *c = static_cast<TestCard *>(opaque);
    // Without the mixing engine the offer is unbounded.
    std::string buf(MIN(avail, 1 << 16), '\0');
    size_t n = audio_be_read(c->be, c->in, buf.data(), buf.size());
    c->captured.append(buf.data(), n);
}

size_t TestCard::play(int avail)
{
    int bpf = as.nchannels * 2;
    std::vector<int16_t> buf(avail / 2);
    // Whole frames only: in stereo, 1026 bytes offered give 256 frames, or 1024 bytes.
    size_t frames = avail / bpf;
    for (size_t f = 0; f < frames; f++) {
        for (int ch = 0; ch < as.nchannels; ch++) {
            buf[f * as.nchannels + ch] = gen((produced / as.nchannels) + f);
        }
    }
    size_t n = audio_be_write(be, out, buf.data(), frames * bpf);
    // Advances by samples taken, not offered, so the signal resumes without a gap after a short
    // write: 400 bytes taken add 200 samples, and in stereo the next call starts at index 100.
    produced += n / 2;
    return n;
}
