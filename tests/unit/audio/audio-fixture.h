// A back end on the test accelerator's virtual clock, a recording test
// driver ("audio-test") and a test sound card that plays a known signal.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "audio/audio_int.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/visitor.h"
#include "test-util.h"

#include <functional>
#include <string>
#include <vector>

// The standard output of a peer command line (sox, soxi).
std::string audio_test_run(const std::string &cmd);
// A file's bytes, empty when it cannot be read.
std::string audio_test_file(const char *path);

// What the test driver saw.
struct TestDriverLog {
    std::vector<bool> enables; // enable_out calls in order
    std::string played;        // bytes taken by its write
    size_t budget = SIZE_MAX;  // bytes its write takes from now on
    int inits = 0, finis = 0;
};
extern TestDriverLog test_driver;

Audiodev *audiodev_from(const char *text);
// A realized back end of TEXT's options (null with the error on failure).
AudioBackend *backend_from(const char *text, Error **errp = &error_abort);
// The recording test driver with the options of the text after "none,".
AudioBackend *test_backend(const char *options);

class AudioTest : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Advances the virtual clock by NS and runs the timers due.
    void step(int64_t ns);
    void set_running(bool running);
};

// A card voice playing 16-bit samples from a generator when called back.
struct TestCard {
    AudioBackend *be = nullptr;
    SWVoiceOut *out = nullptr;
    SWVoiceIn *in = nullptr;
    audsettings as = {};
    std::function<int16_t(uint64_t)> gen; // sample for index
    uint64_t produced = 0;                // samples taken by the back end
    std::string captured;
    bool write_on_callback = true;
    std::vector<int> offers;

    static void out_cb(void *opaque, int avail);
    static void in_cb(void *opaque, int avail);
    // Writes up to AVAIL bytes of the signal; returns the bytes taken.
    size_t play(int avail);
};
