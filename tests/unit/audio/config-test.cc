// Back-end options: validation and defaults, the queues, the default back
// end, lookup by id, the interface's null-voice rules, and the sound models.
#include "audio-fixture.h"

#include "hw/audio/model.h"
#include "zapi/zapi-commands-audio.h"
#include "util/module.h"
#include "zobject/zobject.h"
#include "util/error-report.h"

namespace
{

using testing::HasSubstr;

// Renders one direction's optional fields with unset kept apart from zero: voices given as 0
// prints "v=0", voices never given prints "v=_", and a direction that is missing altogether prints
// "-". The tests compare this text, so a change of label, order or spacing breaks their expected
// strings.
std::string pdo_str(AudiodevPerDirectionOptions *p)
{
    if (!p) {
        return "-";
    }
    // Widening to long long lets one lambda print flags, enums and counts alike, so true comes out
    // as 1 and a format as its number.
    auto f = [](bool has, long long v) { return has ? std::to_string(v) : std::string("_"); };
    return "me=" + f(p->has_mixing_engine, p->mixing_engine) +
           " fs=" + f(p->has_fixed_settings, p->fixed_settings) +
           " f=" + f(p->has_frequency, p->frequency) + " c=" + f(p->has_channels, p->channels) +
           " v=" + f(p->has_voices, p->voices) + " fmt=" + f(p->has_format, p->format) +
           " bl=" + f(p->has_buffer_length, p->buffer_length);
}

// A canonical text of the record: id, driver, timer period and directions.
std::string describe(Audiodev *dev)
{
    // The driver appears as its enum number, which ties the expected strings to the order of the
    // enumeration: none is 0, sdl 3 and wav 4, the same places they take in the help text checked
    // further down.
    return std::string(dev->id) + " " + std::to_string(dev->driver) +
           " tp=" + (dev->has_timer_period ? std::to_string(dev->timer_period) : "_") + " in[" +
           pdo_str(audio_get_pdo_in(dev)) + "] out[" + pdo_str(audio_get_pdo_out(dev)) + "]";
}

// Parses and validates in one go. The result is the description of the filled record, or an empty
// string on refusal; err is written only on refusal, and only if the caller passed one.
std::string validated(const char *text, std::string *err = nullptr)
{
    Audiodev *dev = audiodev_from(text);
    Error *local = nullptr;
    std::string out;
    // Validation fills the defaults into dev itself, so describing the same record afterwards
    // shows what was added.
    if (audio_validate_opts(dev, &local)) {
        out = describe(dev);
    } else if (err) {
        *err = error_get_pretty(local);
    }
    error_free(local);
    zapi_free_Audiodev(dev);
    return out;
}

const std::string pdo_fixed =
    R"({"mixing-engine": true, "fixed-settings": true, "frequency": 44100, "channels": 2, )";

// Defaults depend on one another as well as on the option text. With in.mixing-engine=off alone,
// fixed-settings comes out 0 and voices 2147483647, where an untouched direction gets 1 and 1. A
// value that was given survives, even in.voices=0.
TEST(AudioConfigTest, ValidationFillsDefaultsOrRefuses)
{
    // A row sets either error or fragment and leaves the other null; the loop chooses its checks
    // by error, so a row with both null would hand a null string to HasSubstr.
    struct Row {
        const char *text;
        const char *error;    // or null
        const char *fragment; // expected in the filled record
    } rows[] = {
        {"sdl,id=audio0,in.voices=0", nullptr,
         "audio0 3 tp=10000 in[me=1 fs=1 f=44100 c=2 v=0 fmt=3 bl=_] "
         "out[me=1 fs=1 f=44100 c=2 v=1 fmt=3 bl=_]"},
        {"sdl,id=a,out.frequency=48000", nullptr, "out[me=1 fs=1 f=48000 c=2 v=1 fmt=3 bl=_]"},
        {"sdl,id=a,out.fixed-settings=off,out.frequency=48000",
         "You can't use frequency, channels or format with fixed-settings=off", nullptr},
        {"none,id=a,in.mixing-engine=off,in.fixed-settings=on",
         "You can't use fixed-settings without mixeng", nullptr},
        {"none,id=a,in.mixing-engine=off", nullptr,
         "in[me=0 fs=0 f=44100 c=2 v=2147483647 fmt=3 bl=_]"},
        {"none,id=a,out.fixed-settings=off", nullptr, "out[me=1 fs=0 f=44100 c=2 v=1 fmt=3 bl=_]"},
        {"none,id=a,out.fixed-settings=off,out.voices=3", nullptr, "out[me=1 fs=0 f=44100 c=2 v=3"},
        {"none,id=a,timer-period=5", nullptr, "tp=5 "},
        // in is checked before out: its error is the one reported.
        {"none,id=a,out.mixing-engine=off,out.fixed-settings=on,in.fixed-settings=off,in.channels="
         "1",
         "You can't use frequency, channels or format with fixed-settings=off", nullptr},
        {"wav,id=w,path=x.wav,out.buffer-length=100,out.format=u8", nullptr,
         "out[me=1 fs=1 f=44100 c=2 v=1 fmt=0 bl=100]"},
    };
    for (const Row &r : rows) {
        std::string err;
        std::string json = validated(r.text, &err);
        if (r.error) {
            // An empty string can only mean refusal, since a described record holds at least its
            // labels.
            EXPECT_EQ(json, "") << r.text;
            EXPECT_EQ(err, r.error) << r.text;
        } else {
            // A substring lets a row pin down just the fields it is about. The blank that ends
            // "tp=5 " matters: without it, tp=50 would match too.
            EXPECT_THAT(json, HasSubstr(r.fragment)) << r.text;
        }
    }
    // A failing in leaves timer-period unset.
    Audiodev *dev = audiodev_from("none,id=a,in.mixing-engine=off,in.fixed-settings=on");
    EXPECT_FALSE(audio_validate_opts(dev, nullptr));
    EXPECT_FALSE(dev->has_timer_period);
    zapi_free_Audiodev(dev);
}

// Nothing is validated here, so the records show what parsing alone sets. Fields that were not
// given stay "_", and out, which the text never mentions, does not exist yet and prints "-";
// validation is what creates it, as the first row of the table above shows.
TEST(AudioConfigTest, OptionTextForms)
{
    // The launcher's string sets exactly driver, id and in.voices.
    Audiodev *dev = audiodev_from("sdl,id=audio0,in.voices=0");
    EXPECT_EQ(describe(dev), "audio0 3 tp=_ in[me=_ fs=_ f=_ c=_ v=0 fmt=_ bl=_] out[-]");
    Audiodev *json = audiodev_from(R"({"driver": "sdl", "id": "audio0", "in": {"voices": 0}})");
    EXPECT_EQ(describe(json), describe(dev));
    zapi_free_Audiodev(dev);
    zapi_free_Audiodev(json);

    struct Row {
        const char *text;
        const char *error;
    } bad[] = {
        {"alsa,id=a", "Parameter 'driver' does not accept value 'alsa'"},
        {"none,id=a,out.buffer-count=2", "Parameter 'out.buffer-count' is unexpected"},
    };
    for (const Row &r : bad) {
        Error *err = nullptr;
        // "driver" is the key taken for a leading word without "=", so "alsa" is reported as a bad
        // value of that parameter. Building the visitor must succeed, hence error_abort; the
        // expected error comes from the visit.
        Visitor *v = zobject_input_visitor_new_str(r.text, "driver", &error_abort);
        Audiodev *d = nullptr;
        EXPECT_FALSE(visit_type_Audiodev(v, nullptr, &d, &err)) << r.text;
        // Released before the ASSERT below, which returns from the test at once when it fails.
        visit_free(v);
        ASSERT_TRUE(err) << r.text;
        EXPECT_EQ(std::string(error_get_pretty(err)), r.error);
        error_free(err);
    }
    // The buffer-count refused for none above is accepted here, because it belongs to the sdl
    // branch of the union and not to the fields shared by the drivers.
    dev = audiodev_from("sdl,id=a,out.buffer-count=2");
    EXPECT_EQ(dev->u.sdl.out->buffer_count, 2u);
    zapi_free_Audiodev(dev);
}

class AudioBackendsTest : public AudioTest
{
  protected:
    void TearDown() override
    {
        // The configured back ends and default candidates are kept outside the fixture. Without
        // this reset they would reach the next test, and the check that the list starts out empty
        // would depend on test order.
        audio_reset_config_for_test();
        AudioTest::TearDown();
    }
};

// Gives one described record per line, in the order the query returns them. The list and its
// records belong to the caller and are freed here once the text is built.
std::string query_json()
{
    AudiodevList *list = zmp_query_audiodevs(&error_abort);
    std::string out;
    for (AudiodevList *l = list; l; l = l->next) {
        out += describe(l->value) + "\n";
    }
    zapi_free_AudiodevList(list);
    return out;
}

TEST_F(AudioBackendsTest, ConfiguredBackEndsAndLookup)
{
    EXPECT_EQ(query_json(), "");
    audio_parse_option("none,id=a");
    audio_add_audiodev(audiodev_from("wav,id=b,path=b.wav"));
    // The query returns the latest addition first, so b precedes a. Both records already carry
    // defaults such as tp=10000, though neither option text gave them and no back end has been
    // created yet.
    EXPECT_EQ(query_json(), "b 4 tp=10000 in[me=1 fs=1 f=44100 c=2 v=1 fmt=3 bl=_] "
                            "out[me=1 fs=1 f=44100 c=2 v=1 fmt=3 bl=_]\n"
                            "a 0 tp=10000 in[me=1 fs=1 f=44100 c=2 v=1 fmt=3 bl=_] "
                            "out[me=1 fs=1 f=44100 c=2 v=1 fmt=3 bl=_]\n");

    audio_init_audiodevs();
    AudioBackend *a = audio_be_by_name("a", &error_abort);
    ASSERT_TRUE(a);
    EXPECT_STREQ(audio_be_get_id(a), "a");
    EXPECT_STREQ(object_get_typename(OBJECT(a)), "audio-none");
    EXPECT_STREQ(object_get_typename(OBJECT(audio_be_by_name("b", &error_abort))), "audio-wav");
    Error *err = nullptr;
    EXPECT_EQ(audio_be_by_name("c", &err), nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "audiodev 'c' not found");
    error_free(err);

    // A card with no back end named, and no default: the hint names the
    // first configured id; the failed search leaves no candidates.
    AudioBackend *slot = nullptr;
    // error_free leaves the old pointer in err, so it has to be cleared before it can take another
    // error.
    err = nullptr;
    EXPECT_FALSE(audio_be_check(&slot, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(error_get_pretty(err)), "no default audio driver available");
    // The hint is not part of the text error_get_pretty returns; it shows up only when the error
    // is reported, so stderr has to be captured.
    testing::internal::CaptureStderr();
    error_report_err(err);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Perhaps you wanted to use -audio or set audiodev=a?"));
    // A slot that is already filled passes the check unchanged, even though no default exists to
    // fall back on.
    slot = a;
    EXPECT_TRUE(audio_be_check(&slot, &error_abort));
    EXPECT_EQ(slot, a);

    // A second back end with an id already taken is refused.
    err = nullptr;
    Audiodev *again = audiodev_from("none,id=a");
    // One record cannot reveal a clash of ids, so validation passes and the refusal comes from
    // audio_init.
    ASSERT_TRUE(audio_validate_opts(again, &error_abort));
    EXPECT_EQ(audio_init(again, &err), nullptr);
    EXPECT_TRUE(err);
    error_free(err);
}

TEST_F(AudioBackendsTest, DefaultBackEndIsFoundOnceAndCandidatesAreUsedUp)
{
    // Without a working SDL audio driver the two host drivers fail and the
    // search passes on, silently, to the null driver.
    setenv("SDL_AUDIODRIVER", "nonexistent", 1);
    audio_create_default_audiodevs();
    AudioBackend *be = audio_get_default_audio_be(&error_abort);
    ASSERT_TRUE(be);
    EXPECT_STREQ(audio_be_get_id(be), "#default");
    EXPECT_STREQ(object_get_typename(OBJECT(be)), "audio-none");
    // The second request returns the same object instead of searching again, and the id lookup
    // finds it too.
    EXPECT_EQ(audio_get_default_audio_be(&error_abort), be);
    EXPECT_EQ(audio_be_by_name("#default", &error_abort), be);
    EXPECT_EQ(query_json(), ""); // defaults are not listed

    // An "-audio" back end without a model is a default candidate; one that
    // fails is skipped silently and leaves the queue.
    audio_reset_config_for_test();
    // This one fails because SDL_AUDIODRIVER still names a driver that does not exist: the reset
    // clears the audio state, not the environment. The wav candidate behind it is then the first
    // to open.
    audio_add_default_audiodev(audiodev_from("dsound,id=gone"), &error_abort);
    audio_add_default_audiodev(audiodev_from("wav,id=first,path=x.wav"), &error_abort);
    audio_add_default_audiodev(audiodev_from("none,id=second"), &error_abort);
    be = audio_get_default_audio_be(&error_abort);
    EXPECT_STREQ(audio_be_get_id(be), "first");
    // Once found it stays; "second" is never tried.
    EXPECT_EQ(audio_get_default_audio_be(&error_abort), be);
    Error *none = nullptr;
    // Lookup by id covers back ends that were opened; a candidate still waiting its turn is not
    // found.
    EXPECT_EQ(audio_be_by_name("second", &none), nullptr);
    error_free(none);

    Error *err = nullptr;
    // Candidates are validated as they are added, so contradictory options are reported here and
    // not passed over later by the search.
    audio_add_default_audiodev(
        audiodev_from("none,id=x,out.mixing-engine=off,out.fixed-settings=on"), &err);
    EXPECT_TRUE(err);
    error_free(err);
}

TEST_F(AudioBackendsTest, DefaultBackEndPrefersTheSoundBuffersDriver)
{
    // SDL's dummy driver has both directions, so the first host driver of
    // the search opens.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    audio_create_default_audiodevs();
    AudioBackend *be = audio_get_default_audio_be(&error_abort);
    ASSERT_TRUE(be);
    // The search tries this driver ahead of sdl, so the type tells which of the two was opened.
    EXPECT_STREQ(object_get_typename(OBJECT(be)), "audio-dsound");
}

TEST_F(AudioBackendsTest, NewBackEndsAndNullVoices)
{
    Error *err = nullptr;
    Audiodev *dev = audiodev_from("dbus,id=d");
    ASSERT_TRUE(audio_validate_opts(dev, &error_abort));
    // The D-Bus back end needs the D-Bus display, which no test machine has.
    EXPECT_EQ(audio_be_new(dev, &err), nullptr); // dev freed (ASan checks)
    EXPECT_EQ(std::string(error_get_pretty(err)), "D-Bus display is not in use");
    error_free(err);
    // A driver whose host service fails frees the options too.
    setenv("SDL_AUDIODRIVER", "nonexistent", 1);
    err = nullptr;
    // A fresh record is needed for each attempt, since audio_be_new takes the options over even
    // when it fails.
    dev = audiodev_from("sdl,id=s");
    ASSERT_TRUE(audio_validate_opts(dev, &error_abort));
    EXPECT_EQ(audio_be_new(dev, &err), nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "SDL failed to initialize audio subsystem");
    error_free(err);
    // Finding a class needs no working host service: sdl is found although creating its back end
    // has just failed.
    EXPECT_NE(audio_be_class_by_name("sdl"), nullptr);
    EXPECT_NE(audio_be_class_by_name("dsound"), nullptr);
    EXPECT_EQ(audio_be_class_by_name("spice"), nullptr);
    EXPECT_NE(audio_be_class_by_name("wav"), nullptr);

    AudioBackend *be = backend_from("none,id=audio0");
    // A null back end has an empty id, not a null one, so the result can be used as a string.
    EXPECT_STREQ(audio_be_get_id(nullptr), "");
    EXPECT_FALSE(audio_be_is_active_out(be, nullptr));
    EXPECT_FALSE(audio_be_is_active_in(be, nullptr));
    char buf[4];
    // With a null voice no bytes are transferred, so it does not matter that buf is uninitialised.
    EXPECT_EQ(audio_be_write(be, nullptr, buf, 4), 0u);
    EXPECT_EQ(audio_be_read(be, nullptr, buf, 4), 0u);
    EXPECT_EQ(audio_be_get_buffer_size_out(be, nullptr), 0);
    // These calls return nothing to compare; the test is that they come back when given a null
    // voice.
    audio_be_set_active_out(be, nullptr, true);
    audio_be_close_out(be, nullptr);
    audio_be_close_in(be, nullptr);
    audio_be_del_capture(be, nullptr, nullptr);
    Volume vol = {};
    audio_be_set_volume_out(be, nullptr, &vol);

    EXPECT_FALSE(audio_be_can_set_dbus_server(be));
    err = nullptr;
    // The pointer leads to plain stack bytes, not to an object. That works only because this back
    // end refuses before looking at it; one that accepts a server must not be given it.
    auto *fake = reinterpret_cast<GDBusObjectManagerServer *>(buf);
    EXPECT_FALSE(audio_be_set_dbus_server(be, fake, false, &err));
    EXPECT_EQ(std::string(error_get_pretty(err)), "Audiodev 'audio0' is not compatible with DBus");
    error_free(err);
    object_unref(OBJECT(be));
}

TEST(AudioConfigTest, HelpListsDriversInEnumerationOrder)
{
    module_call_init(MODULE_INIT_ZOM);
    // Capturing starts after the modules are initialised, so the exact comparison sees the output
    // of audio_help alone.
    testing::internal::CaptureStdout();
    audio_help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Available audio drivers:\nnone\ndbus\ndsound\nsdl\nwav\n");
}

TEST(SoundModelTest, RegistryListsSelectsAndRefuses)
{
    module_call_init(MODULE_INIT_ZOM);
    testing::internal::CaptureStdout();
    audio_print_available_models();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Valid audio device model names:\n"
              "ac97        Intel 82801AA AC97 Audio\n"
              "es1370      ENSONIQ AudioPCI ES1370\n"
              "sb16        Creative Sound Blaster 16\n");
    // The registration lasts beyond this call, and the overflow case below counts on it: three
    // built-in models, this one and five more make nine, while eight still fit.
    audio_register_model("test-card", "A test card", "test-card");
    testing::internal::CaptureStdout();
    audio_print_available_models();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Valid audio device model names:\n"
                                                      "ac97        Intel 82801AA AC97 Audio\n"
                                                      "es1370      ENSONIQ AudioPCI ES1370\n"
                                                      "sb16        Creative Sound Blaster 16\n"
                                                      "test-card   A test card\n");
    // The statement runs in a child process, so neither the exit nor a model selected there
    // affects this one. The name is matched by case: "AC97" is refused although "ac97" is
    // registered.
    EXPECT_EXIT(audio_set_model("AC97", "a"), testing::ExitedWithCode(1),
                "Unknown audio device model `AC97'");
    EXPECT_EXIT(
        {
            audio_set_model("ac97", "a");
            audio_set_model("sb16", "a");
        },
        testing::ExitedWithCode(1), "only one -audio option is allowed");
    // Nine entries are one too many.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 5; i++) {
                // Equal names are not merged; each call uses up an entry, and the fifth one trips
                // the assertion.
                audio_register_model("m", "m", "m");
            }
        },
        "audio_models_count");
}

} // namespace
