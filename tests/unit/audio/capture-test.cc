// Captures of the mixed playback with the recording test driver: the taps,
// their activity notifications, the WAV files and the monitor commands.
#include "audio-fixture.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include "hw/core/zdev.h"
#include "monitor/hmp.h"
#include "zom/object.h"

namespace
{

using testing::HasSubstr;
using testing::Not;

uint32_t le32(const std::string &s, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | static_cast<uint8_t>(s.at(off + i));
    }
    return v;
}

// Every deprecation warning printed in this process, counted over all the
// commands the tests below run.
int deprecations[3];
const char *const deprecation_texts[3] = {
    "'wavcapture' is deprecated since v10.2, to be removed",
    "'stopcapture' is deprecated since v10.2, to be removed",
    "'info capture' is deprecated since v10.2, to be removed",
};

// The monitor's output and what went to standard error, together.
std::string hmp(const std::string &line)
{
    testing::internal::CaptureStderr();
    MonitorHMP *mon = monitor_hmp_new_detached();
    handle_hmp_command(mon, line.c_str());
    char *out = monitor_hmp_take_output(mon);
    object_unref(OBJECT(mon));
    std::string s;
    for (const char *c = out; *c; c++) {
        if (*c != '\r') {
            s += *c;
        }
    }
    g_free(out);
    s += testing::internal::GetCapturedStderr();
    // The warnings are counted and taken out of what the test compares.
    for (int i = 0; i < 3; i++) {
        for (size_t p = s.find(deprecation_texts[i]); p != std::string::npos;
             p = s.find(deprecation_texts[i])) {
            deprecations[i]++;
            size_t start = s.rfind('\n', p);
            start = start == std::string::npos ? 0 : start + 1;
            size_t end = s.find('\n', p);
            s.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        }
    }
    return s;
}

struct Consumer {
    std::vector<audcnotification_e> notes;
    std::string bytes;
    int destroyed = 0;

    static void notify(void *o, audcnotification_e cmd)
    {
        static_cast<Consumer *>(o)->notes.push_back(cmd);
    }
    static void capture(void *o, const void *buf, int size)
    {
        static_cast<Consumer *>(o)->bytes.append(static_cast<const char *>(buf), size);
    }
    static void destroy(void *o) { static_cast<Consumer *>(o)->destroyed++; }
    static constexpr audio_capture_ops ops = {
        .notify = notify, .capture = capture, .destroy = destroy};
};

class CaptureTest : public AudioTest
{
  protected:
    AudioBackend *be = nullptr;
    AudioMixengBackend *s() { return AUDIO_MIXENG_BACKEND(be); }

    // The recording driver, listed under ID for the monitor commands.
    void make(const char *id, const char *extra = "")
    {
        // The human monitor runs these commands only on a ready machine.
        for (MachineInitPhase p :
             {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
              PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
        g_autofree char *opts = g_strdup_printf("id=%s%s", id, extra);
        be = test_backend(opts);
        ASSERT_TRUE(be);
        ASSERT_TRUE(object_property_try_add_child(object_get_container("audiodevs"), id, OBJECT(be),
                                                  &error_abort));
        object_unref(OBJECT(be));
    }
    void open(TestCard &c, int freq = 44100, int nch = 2)
    {
        c.be = be;
        c.as = {.freq = freq, .nchannels = nch, .fmt = AUDIO_FORMAT_S16, .big_endian = false};
        if (!c.gen) {
            c.gen = [](uint64_t i) {
                return int16_t(lrint(12000 * sin(2 * M_PI * 1000.0 * double(i) / 44100)));
            };
        }
        c.out = audio_be_open_out(be, nullptr, "card", &c, TestCard::out_cb, &c.as);
        ASSERT_TRUE(c.out);
    }
    int ncaptures()
    {
        int n = 0;
        CaptureVoiceOut *cap;
        ZLIST_FOREACH(cap, &s()->cap_head, entries)
        {
            n++;
        }
        return n;
    }
    void TearDown() override
    {
        // Any capture left is ended with its back end.
        audio_reset_config_for_test();
        AudioTest::TearDown();
    }
};

// Two captures of one format share one capture voice with its own ring
// beside the host voice; both files get what the driver played, byte for
// byte, across wraps of both rings.  A capture in another format gets its
// own voice and the same sound at its rate.
TEST_F(CaptureTest, OneFormatOneVoiceAndTheDriversBytes)
{
    make("t");
    TestCard c;
    open(c);
    EXPECT_EQ(hmp("wavcapture a.wav t"), "");
    EXPECT_EQ(hmp("wavcapture b.wav t 44100 16 2"), "");
    EXPECT_EQ(hmp("wavcapture m.wav t 22050 8 1"), "");
    ASSERT_EQ(ncaptures(), 2);
    CaptureVoiceOut *s16 = ZLIST_NEXT(ZLIST_FIRST(&s()->cap_head), entries);
    EXPECT_EQ(s16->hw.mix_buf.size, 16384u);
    EXPECT_EQ(s16->hw.info.freq, 44100);
    HWVoiceOut *host = c.out->hw;
    EXPECT_NE(&s16->hw, host);
    EXPECT_EQ(ZLIST_FIRST(&s()->hw_head_out), host);
    EXPECT_EQ(ZLIST_NEXT(host, entries), nullptr) << "no driver sees a capture's voice";

    audio_be_set_active_out(be, c.out, true);
    for (int i = 0; i < 100; i++) {
        step(10 * SCALE_MS);
    }
    audio_be_set_active_out(be, c.out, false);
    step(10 * SCALE_MS);
    step(10 * SCALE_MS);
    ASSERT_FALSE(host->enabled);
    EXPECT_EQ(hmp("stopcapture 0"), "");
    EXPECT_EQ(hmp("stopcapture 0"), "");
    EXPECT_EQ(hmp("stopcapture 0"), "");
    EXPECT_EQ(ncaptures(), 0);
    EXPECT_EQ(ZLIST_FIRST(&host->cap_head), nullptr) << "the taps go with the last consumer";

    std::string a = audio_test_file("a.wav"), b = audio_test_file("b.wav");
    ASSERT_GT(test_driver.played.size(), 150000u) << "a second has wrapped both rings";
    ASSERT_EQ(a.size(), 44 + test_driver.played.size());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.compare(44, std::string::npos, test_driver.played) == 0);
    std::string m = audio_test_file("m.wav");
    size_t frames = test_driver.played.size() / 4;
    EXPECT_NEAR(double(m.size() - 44), frames / 2.0, 2);
    EXPECT_EQ(audio_test_run("soxi -r m.wav; soxi -c m.wav; soxi -b m.wav"), "22050\n1\n8\n");
    std::string stat = audio_test_run("sox m.wav -n stat 2>&1");
    EXPECT_THAT(stat, HasSubstr("Rough   frequency:"));
    double hz = 0;
    size_t p = stat.find("Rough   frequency:");
    if (p != std::string::npos) {
        hz = atof(stat.c_str() + p + strlen("Rough   frequency:"));
    }
    EXPECT_NEAR(hz, 1000, 10) << stat;
}

// Activity follows the host voice: nothing while nothing plays, ENABLE
// when a card starts, DISABLE only after the stopped voice's play-out, and
// each change once.
TEST_F(CaptureTest, NotificationsFollowTheHostVoice)
{
    make("t");
    TestCard c;
    open(c);
    Consumer k;
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    CaptureVoiceOut *cap = audio_be_add_capture(be, &as, &Consumer::ops, &k);
    ASSERT_TRUE(cap);
    step(10 * SCALE_MS);
    step(10 * SCALE_MS);
    EXPECT_TRUE(k.notes.empty());
    EXPECT_FALSE(cap->hw.enabled);
    EXPECT_EQ(k.bytes.size(), 0u);

    c.write_on_callback = false;
    audio_be_set_active_out(be, c.out, true);
    EXPECT_EQ(k.notes, std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE});
    EXPECT_TRUE(cap->hw.enabled);
    ASSERT_EQ(c.play(500 * 4), 500u * 4);
    audio_be_set_active_out(be, c.out, false);
    EXPECT_EQ(k.notes.size(), 1u) << "the host voice still plays out";
    step(10 * SCALE_MS);
    EXPECT_EQ(k.bytes.size(), 500u * 4);
    EXPECT_EQ(k.bytes, test_driver.played);
    step(10 * SCALE_MS);
    EXPECT_EQ(k.notes, (std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE, AUD_CNOTIFY_DISABLE}));
    EXPECT_FALSE(cap->hw.enabled);

    // A second consumer of the format joins the running capture; a capture
    // made while the card plays is enabled at once.
    audio_be_set_active_out(be, c.out, true);
    Consumer k2, k3;
    EXPECT_EQ(audio_be_add_capture(be, &as, &Consumer::ops, &k2), cap);
    EXPECT_TRUE(k2.notes.empty());
    audsettings mono = {.freq = 8000, .nchannels = 1, .fmt = AUDIO_FORMAT_S16};
    CaptureVoiceOut *cap3 = audio_be_add_capture(be, &mono, &Consumer::ops, &k3);
    ASSERT_TRUE(cap3);
    EXPECT_NE(cap3, cap);
    EXPECT_EQ(k3.notes, std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE});
    EXPECT_EQ(k.notes.size(), 3u) << "the other capture is left alone";

    // Removing an unknown consumer does nothing; the last one frees the
    // capture and its taps.
    int other;
    audio_be_del_capture(be, cap, &other);
    EXPECT_EQ(k.destroyed + k2.destroyed, 0);
    audio_be_del_capture(be, cap, &k2);
    EXPECT_EQ(k2.destroyed, 1);
    EXPECT_EQ(ncaptures(), 2);
    audio_be_del_capture(be, cap, &k);
    EXPECT_EQ(k.destroyed, 1);
    EXPECT_EQ(ncaptures(), 1);
    // Closing the card's voice frees the host voice and its taps: the
    // remaining capture hears it stop.
    audio_be_close_out(be, c.out);
    EXPECT_EQ(k3.notes, (std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE, AUD_CNOTIFY_DISABLE}));
    EXPECT_EQ(ZLIST_FIRST(&cap3->hw.sw_head), nullptr);
    // The back end's end calls the consumer's destroy.
    audio_reset_config_for_test();
    EXPECT_EQ(k3.destroyed, 1);
}

// With two host voices the capture stays enabled while either plays: the
// first to stop and the second to start change nothing.
TEST_F(CaptureTest, TwoHostVoicesOneActivity)
{
    make("t", ",out.voices=2");
    TestCard a, b;
    open(a);
    open(b);
    ASSERT_NE(a.out->hw, b.out->hw);
    Consumer k;
    audsettings as = {.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16};
    CaptureVoiceOut *cap = audio_be_add_capture(be, &as, &Consumer::ops, &k);
    ASSERT_TRUE(cap);
    audio_be_set_active_out(be, a.out, true);
    audio_be_set_active_out(be, b.out, true);
    step(10 * SCALE_MS);
    audio_be_set_active_out(be, a.out, false);
    for (int i = 0; i < 3; i++) {
        step(10 * SCALE_MS);
    }
    ASSERT_FALSE(a.out->hw->enabled);
    audio_be_set_active_out(be, a.out, true);
    audio_be_close_out(be, a.out);
    EXPECT_EQ(k.notes, std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE});
    EXPECT_TRUE(cap->hw.enabled);
    audio_be_set_active_out(be, b.out, false);
    for (int i = 0; i < 3; i++) {
        step(10 * SCALE_MS);
    }
    EXPECT_EQ(k.notes, (std::vector<audcnotification_e>{AUD_CNOTIFY_ENABLE, AUD_CNOTIFY_DISABLE}));
    EXPECT_GT(k.bytes.size(), 0u);
    audio_be_close_out(be, b.out);
    audio_be_del_capture(be, cap, &k);
}

// One second of 44100 Hz 16-bit stereo: 176400 data bytes, and the lengths
// sox reads.
TEST_F(CaptureTest, OneSecondFile)
{
    make("t");
    TestCard c;
    open(c);
    c.write_on_callback = false;
    ASSERT_EQ(hmp("wavcapture one.wav t"), "");
    uint64_t left = 44100;
    audio_be_set_active_out(be, c.out, true);
    while (left) {
        size_t n = c.play(int(MIN(left, 512) * 4)) / 4;
        left -= n;
        step(10 * SCALE_MS);
    }
    audio_be_set_active_out(be, c.out, false);
    step(10 * SCALE_MS);
    step(10 * SCALE_MS);
    EXPECT_THAT(hmp("info capture"), HasSubstr("[0]: Capturing audio(44100,16,2) to one.wav: "
                                               "176400 bytes\n"));
    EXPECT_EQ(hmp("stopcapture 0"), "");
    std::string f = audio_test_file("one.wav");
    ASSERT_EQ(f.size(), 44u + 176400);
    EXPECT_EQ(le32(f, 4), 176436u);
    EXPECT_EQ(le32(f, 40), 176400u);
    EXPECT_EQ(audio_test_run("soxi -s one.wav; soxi -r one.wav; soxi -c one.wav; soxi -b one.wav"),
              "44100\n44100\n2\n16\n");
    EXPECT_EQ(hmp("info capture"), "");
}

// The argument checks in order with their texts; nothing is listed after a
// refusal and the monitor says so.
TEST_F(CaptureTest, RefusedArguments)
{
    make("t");
    make("m", ",out.mixing-engine=off");
    struct Row {
        const char *line;
        std::vector<const char *> want;
        bool failed_line;
        const char *not_also = "incorrect channel";
    } rows[] = {
        {"wavcapture x.wav t 44100 24", {"incorrect bit count 24, must be 8 or 16"}, true},
        {"wavcapture x.wav t 0 24 3", {"incorrect bit count 24, must be 8 or 16"}, true},
        {"wavcapture x.wav t 0 16 3",
         {"incorrect channel count 3, must be 1 or 2"},
         true,
         "invalid frequency"},
        {"wavcapture x.wav t 44100 16 3", {"incorrect channel count 3, must be 1 or 2"}, true},
        {"wavcapture x.wav t 0", {"invalid frequency 0, must be between 1 and 384000"}, true},
        {"wavcapture x.wav t 384001",
         {"invalid frequency 384001, must be between 1 and 384000"},
         true},
        {"wavcapture x.wav t 3000000000",
         {"invalid frequency 2147483647, must be between 1 and 384000"},
         true},
        {"wavcapture no/such/dir.wav t",
         {"Failed to open wave file `no/such/dir.wav': No such file or directory"},
         true},
        {"wavcapture x.wav m",
         {"audio: Can't capture with mixeng disabled", "Failed to add audio capture"},
         true},
        {"wavcapture x.wav nope", {"audiodev 'nope' not found"}, false},
    };
    for (const Row &r : rows) {
        std::string out = hmp(r.line);
        for (const char *w : r.want) {
            EXPECT_THAT(out, HasSubstr(w)) << r.line;
        }
        if (r.failed_line) {
            EXPECT_THAT(out, HasSubstr("Failed to add wave capture\n")) << r.line;
        } else {
            EXPECT_THAT(out, Not(HasSubstr("Failed to add wave capture"))) << r.line;
        }
        if (!strstr(r.want[0], r.not_also)) {
            EXPECT_THAT(out, Not(HasSubstr(r.not_also))) << r.line << ": one refusal per command";
        }
        EXPECT_EQ(hmp("info capture"), "") << r.line;
    }
    EXPECT_EQ(ncaptures(), 0);
    // Settings the engine cannot mix are refused with the engine's check.
    Consumer k;
    audsettings bad = {.freq = 44100, .nchannels = 17, .fmt = AUDIO_FORMAT_S16, .big_endian = true};
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_be_add_capture(audio_be_by_name("t", &error_abort), &bad, &Consumer::ops, &k),
              nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: Invalid audio settings when trying to add capture: "
                          "frequency=44100 nchannels=17 fmt=s16 endian=big"));
    EXPECT_EQ(ncaptures(), 0);
}

// "stopcapture" counts from the newest; an index beyond the list does
// nothing; "info capture" lists newest first.
TEST_F(CaptureTest, StopAndInfoIndexes)
{
    make("t");
    ASSERT_EQ(hmp("wavcapture first.wav t"), "");
    ASSERT_EQ(hmp("wavcapture second.wav t 8000 8 1"), "");
    EXPECT_EQ(hmp("info capture"), "[0]: Capturing audio(8000,8,1) to second.wav: 0 bytes\n"
                                   "[1]: Capturing audio(44100,16,2) to first.wav: 0 bytes\n");
    EXPECT_EQ(hmp("stopcapture 5"), "");
    EXPECT_EQ(ncaptures(), 2);
    EXPECT_EQ(hmp("stopcapture 1"), "");
    EXPECT_EQ(hmp("info capture"), "[0]: Capturing audio(8000,8,1) to second.wav: 0 bytes\n");
    std::string f = audio_test_file("first.wav");
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(le32(f, 4), 36u);
    EXPECT_EQ(le32(f, 40), 0u);
    EXPECT_EQ(ncaptures(), 1);
}

// A back end removed while it is captured completes the file and takes the
// monitor's record with it: nothing dangles for "stopcapture".
TEST_F(CaptureTest, BackendRemovedStopsItsCaptures)
{
    make("t");
    TestCard c;
    open(c);
    ASSERT_EQ(hmp("wavcapture gone.wav t"), "");
    audio_be_set_active_out(be, c.out, true);
    for (int i = 0; i < 5; i++) {
        step(10 * SCALE_MS);
    }
    audio_be_close_out(be, c.out);
    std::string played = test_driver.played;
    audio_reset_config_for_test();
    be = nullptr;
    EXPECT_EQ(hmp("info capture"), "");
    EXPECT_EQ(hmp("stopcapture 0"), "");
    std::string f = audio_test_file("gone.wav");
    ASSERT_GT(played.size(), 0u);
    ASSERT_EQ(f.size(), 44 + played.size());
    EXPECT_EQ(le32(f, 40), played.size());
    EXPECT_EQ(le32(f, 4), played.size() + 36);
}

// The byte count is 64-bit and goes on after failed writes; the header's
// lengths saturate.  Past its first pages the data lies in pages the
// kernel refuses to read, so the writes fail and the file stays small.
TEST_F(CaptureTest, CountBeyondFourGigabytesSaturatesTheHeader)
{
    make("t");
    ASSERT_EQ(hmp("wavcapture big.wav t"), "");
    CaptureVoiceOut *cap = ZLIST_FIRST(&s()->cap_head);
    ASSERT_TRUE(cap);
    capture_callback *cb = ZLIST_FIRST(&cap->cb_head);
    const size_t chunk = INT_MAX;
    void *hole =
        mmap(nullptr, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    // The stream's buffer takes its fill from the first pages.
    ASSERT_EQ(mprotect(hole, 1 << 16, PROT_READ), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        cb->ops.capture(cb->opaque, hole, int(chunk));
    }
    std::string err = testing::internal::GetCapturedStderr();
    munmap(hole, chunk);
    EXPECT_THAT(err, HasSubstr("wav_capture: fwrite error: Bad address"));
    EXPECT_THAT(hmp("info capture"), HasSubstr("to big.wav: 6442450941 bytes\n"));
    hmp("stopcapture 0");
    std::string f = audio_test_file("big.wav");
    ASSERT_GE(f.size(), 44u);
    EXPECT_LT(f.size(), 1u << 20);
    EXPECT_EQ(le32(f, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(f, 40), 0xFFFFFFFFu);
}

// Each command warns of its deprecation once per process, however often
// it runs (the count covers every command of the tests above).
TEST_F(CaptureTest, DeprecationWarningsOnceEach)
{
    make("t");
    for (int i = 0; i < 2; i++) {
        hmp("wavcapture d.wav t");
        hmp("info capture");
        hmp("stopcapture 0");
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(deprecations[i], 1) << deprecation_texts[i];
    }
}

} // namespace
