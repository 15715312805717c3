// The diagnostic log capture end to end: the window on SDL's offscreen
// driver, a console of the fake graphic device, a test adapter with the
// three switches, and the hot key pushed through SDL's queue.  A capture
// moves descriptor 2, which the test runner writes its results to, so
// every case runs in a child process of its own and reports from there.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "test-util.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "ui/sdl2-log-capture.h"
#include "ui/sdl2-seams.h"
#include "ui/sdl2.h"
#include "ui/vcpu-profile.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/timer.h"
#include "zom/object.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// ---- The test adapter: the three switches, a reporting "debug-log" and
// refusals on request ----

struct TestAdapter {
    // Must stay the first member: the object system works on the start of the instance, and
    // adapter_of() casts between the two types on that ground.
    Object parent_obj;
    bool debug;
    bool debug_detail;
    bool debug_log;
};

// Each flag makes one setter fail. "debug-log" has a flag per direction, so a test can let a
// capture start and then refuse its stop.
struct Refusals {
    bool debug = false, detail = false, log_on = false, log_off = false;
} refuse;
// The sets of "debug" and "debug-detail" in the order they were tried, refused ones included. Sets
// of "debug-log" are not recorded.
std::vector<std::string> property_sets;

TestAdapter *adapter_of(Object *obj)
{
    return reinterpret_cast<TestAdapter *>(obj);
}

// Gives the flag back, so a setter can skip its assignment and leave the old value in place when
// it has reported an error.
bool set_refused(bool refused, const char *what, Error **errp)
{
    if (refused) {
        error_setg(errp, "test adapter refuses %s", what);
    }
    return refused;
}

const TypeInfo test_adapter_type = {
    .name = "log-capture-test-adapter",
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(TestAdapter),
    .class_init =
        [](ObjectClass *oc, const void *) {
            object_class_property_add_bool(
                oc, "debug", [](Object *o, Error **) { return adapter_of(o)->debug; },
                [](Object *o, bool v, Error **errp) {
                    // Recorded before the refusal is looked at, so that a test can tell a setter
                    // that failed from one that was not called.
                    property_sets.push_back(std::string("debug=") + (v ? "1" : "0"));
                    if (!set_refused(refuse.debug, "debug", errp)) {
                        adapter_of(o)->debug = v;
                    }
                });
            object_class_property_add_bool(
                oc, "debug-detail", [](Object *o, Error **) { return adapter_of(o)->debug_detail; },
                [](Object *o, bool v, Error **errp) {
                    property_sets.push_back(std::string("debug-detail=") + (v ? "1" : "0"));
                    if (!set_refused(refuse.detail, "debug-detail", errp)) {
                        adapter_of(o)->debug_detail = v;
                    }
                });
            object_class_property_add_bool(
                oc, "debug-log", [](Object *o, Error **) { return adapter_of(o)->debug_log; },
                [](Object *o, bool v, Error **errp) {
                    if (set_refused(v ? refuse.log_on : refuse.log_off, "debug-log", errp)) {
                        return;
                    }
                    // The line marks a real change only. It goes through stderr, so its place in
                    // the log shows whether the switch was turned while descriptor 2 was
                    // redirected.
                    if (v != adapter_of(o)->debug_log) {
                        fprintf(stderr,
                                v ? "TEST-ADAPTER capture-start\n" : "TEST-ADAPTER final-report\n");
                    }
                    adapter_of(o)->debug_log = v;
                });
        },
};

// Set by child_setup(). It is global because the lookup hook and the case bodies both need to
// reach it.
Object *the_adapter;

// ---- The child's checks: collected, printed on its standard error at the
// end, and turned into its exit status ----

std::vector<std::string> failures;

// Collects instead of printing, because descriptor 2 may point into a capture's log at this
// moment. child_finish() prints the list once the case is over.
void check(bool ok, const std::string &what)
{
    if (!ok) {
        failures.push_back(what);
    }
}

// Both arguments are evaluated twice, for the comparison and for the message, so they must have no
// side effects.
#define CHECK_EQ_STR(a, b)                                                                         \
    check((a) == (b), std::string(#a " == " #b ": '") + std::string(a) + "' vs '" +                \
                          std::string(b) + "' (line " + std::to_string(__LINE__) + ")")
#define CHECK_TRUE(c, what)                                                                        \
    check((c), std::string(what) + " (line " + std::to_string(__LINE__) + ")")

// Identity of the file behind descriptor 2, taken at the start of child_setup() before a capture
// can move it.
struct stat original_stderr;

bool stderr_is_original()
{
    // Device and inode together identify a file, so this still holds after descriptor 2 was
    // duplicated away and back. A closed descriptor makes fstat fail and counts as not original.
    struct stat now;
    return fstat(2, &now) == 0 && now.st_dev == original_stderr.st_dev &&
           now.st_ino == original_stderr.st_ino;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file; callers
    // that care ask exists() as well.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names in the current directory that start with "ombrix-log-", in
// the order of their creation within one second (shorter names first).
std::vector<std::string> capture_files()
{
    std::vector<std::string> names;
    DIR *d = opendir(".");
    // A directory that cannot be opened gives a null entry at once, and the result is an empty
    // list.
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        if (!strncmp(e->d_name, "ombrix-log-", 11)) {
            names.push_back(e->d_name);
        }
    }
    if (d) {
        closedir(d);
    }
    // Length comes first so that "-1.log" sorts after the plain ".log" of the same stamp; by
    // characters alone "-" would come before ".". Names of equal length sort by their text, which
    // for stamps is by time.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Runs CMD through the shell, so callers quote file names themselves. Gives the exit status, or -1
// when the tool could not be started or did not exit normally. OUT receives standard output and
// standard error mixed.
int run_tool(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose(), as a tool blocked on a full pipe would not
    // exit and the wait would not return.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        text.append(buf, n);
    }
    int status = pclose(p);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What FN writes on descriptor 2 (at most a pipe's worth), with FN's result.
template <typename Fn> bool with_stderr(Fn fn, std::string *msg)
{
    int fds[2];
    // Without a pipe FN still runs and its result counts; MSG is then left as it was.
    if (pipe(fds) != 0) {
        return fn();
    }
    int saved_fd = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the sole writer in this process. Restoring it below closes the pipe's
    // last write end, so the read of an empty pipe returns 0 and does not block.
    close(fds[1]);
    bool result = fn();
    // Anything the stream still buffers has to go out before descriptor 2 moves back, or it would
    // miss the pipe.
    fflush(stderr);
    dup2(saved_fd, 2);
    close(saved_fd);
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    msg->assign(buf, n > 0 ? size_t(n) : 0);
    return result;
}

// ---- The window of one fake console ----

const Sdl2OverlayDouble no_overlay = {
    .init = [](SDL_Window *, SDL_Renderer *) { return true; },
    .shutdown = [] {},
    .process_event = [](const SDL_Event *) {},
    .wants_capture_keyboard = [] { return false; },
    .wants_capture_mouse = [] { return false; },
    .has_active_overlay = [] { return false; },
    .needs_render = [](SDL_Renderer *) { return false; },
    .render = [](SDL_Renderer *, int, int) {},
};

// A deque does not move its elements when it grows at the end, which matters because the console
// is attached with a pointer to its element.
std::deque<FakeGraphic> fakes;
DisplayOptions opts;
constexpr int surface_w = 80, surface_h = 60;

// SDL scancodes follow the USB HID usages of the keyboard page, so L is 15 and the modifiers start
// at 224.
enum : int { SC_L = 15, SC_LCTRL = 224, SC_LSHIFT = 225, SC_LALT = 226, SC_RCTRL = 228 };

// One choice of hot key. With neither "alt" nor "ctrl" set, child_setup() leaves the grab-mod
// option unset, which tests the default of left Ctrl with left Alt.
struct GrabMod {
    const char *name;
    bool alt, ctrl;
    std::vector<int> keys; // pressed in this order, with L last
    uint16_t mod;
};
const GrabMod grab_mods[] = {
    {"lctrl-lalt", false, false, {SC_LCTRL, SC_LALT}, KMOD_LCTRL | KMOD_LALT},
    {"lshift-lctrl-lalt",
     true,
     false,
     {SC_LSHIFT, SC_LCTRL, SC_LALT},
     KMOD_LSHIFT | KMOD_LCTRL | KMOD_LALT},
    {"rctrl", false, true, {SC_RCTRL}, KMOD_RCTRL},
};

sdl2_console &rec()
{
    return sdl2_console_records[0];
}

// A key with modifier state MOD as SDL gives it (in the event and as its
// state after the event), queued for the window.
void queue_key(int sc, bool down, uint16_t mod)
{
    SDL_SetModState(SDL_Keymod(mod));
    SDL_Event e = {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    // The event carries the id of the window under test, so that it can be told apart from events
    // of another window.
    e.key.windowID = SDL_GetWindowID(rec().real_window);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = SDL_Scancode(sc);
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

// A key the window handles on its own.
void key(int sc, bool down, uint16_t mod)
{
    // Queued and handled one at a time, so the modifier state set in SDL still agrees with the
    // event when the window sees it. hot_key_in_one_batch() tests the opposite.
    queue_key(sc, down, mod);
    sdl2_poll_events(&rec());
}

void press_combination(const GrabMod &g)
{
    // The modifier presses already carry the whole mask of the combination, even the first of
    // several. Cases that need a mask growing key by key build it with mod_of().
    for (int k : g.keys) {
        key(k, true, g.mod);
    }
    key(SC_L, true, g.mod);
}

// L first, then the modifiers in the reverse order of their press.
void release_combination(const GrabMod &g)
{
    // L goes up with the modifiers still set; the modifier releases that follow carry no modifiers
    // at all, even while another key of the combination is down.
    key(SC_L, false, g.mod);
    for (auto k = g.keys.rbegin(); k != g.keys.rend(); ++k) {
        key(*k, false, KMOD_NONE);
    }
}

void hot_key(const GrabMod &g = grab_mods[0])
{
    press_combination(g);
    release_combination(g);
}

uint16_t mod_of(int sc)
{
    switch (sc) {
    case SC_LCTRL:
        return KMOD_LCTRL;
    case SC_LSHIFT:
        return KMOD_LSHIFT;
    case SC_LALT:
        return KMOD_LALT;
    case SC_RCTRL:
        return KMOD_RCTRL;
    default:
        return KMOD_NONE;
    }
}

// The hot key as a typing tool sends it (the modifiers down, L, the
// modifiers up, L up) and one pump reads at once: the window handles every
// key after the last, SDL's state then being that of no key held.
void hot_key_in_one_batch(const GrabMod &g)
{
    // For left Ctrl and left Alt the masks run Ctrl, Ctrl+Alt, Ctrl+Alt with L, Ctrl, none, and
    // none for L's release. Each event thus has the state of its own moment, while SDL ends up
    // with none.
    uint16_t held = KMOD_NONE;
    for (int k : g.keys) {
        held |= mod_of(k);
        queue_key(k, true, held);
    }
    queue_key(SC_L, true, held);
    for (auto k = g.keys.rbegin(); k != g.keys.rend(); ++k) {
        held &= ~mod_of(*k);
        queue_key(*k, false, held);
    }
    queue_key(SC_L, false, held);
    sdl2_poll_events(&rec());
}

// Runs the main loop until PRED holds or MS milliseconds have passed.
template <typename Pred> bool run_until(Pred pred, int64_t ms)
{
    int64_t end = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + ms;
    // The condition is tested before the clock, so a condition that has come true wins over a
    // deadline that has passed.
    while (!pred()) {
        if (zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) > end) {
            return false;
        }
        // The lock is held for the loop's pass only. The 2 ms sleep lies outside it, which lets
        // other threads take the lock and keeps this loop from spinning.
        bzl_lock();
        main_loop_wait(true);
        bzl_unlock();
        g_usleep(2000);
    }
    return true;
}

// Builds the world of one case and must run first in the child. The order matters: drivers are
// chosen before SDL starts, the adapter and the console exist before the display does, and the
// case's own switches are set last.
void child_setup(bool debug, bool detail, const GrabMod &g = grab_mods[0])
{
    // Has to come before anything can redirect descriptor 2, as stderr_is_original() compares with
    // this record.
    fstat(2, &original_stderr);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    zuvo_init_exec_dir(nullptr);
    zuvo_test_init_main_loop();
    test_devtypes_machine();
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    vcpu_profile_register_hooks();
    // Any window that exists counts as focused, so key handling does not depend on what the
    // offscreen driver says about focus.
    sdl2_window_has_focus = [](SDL_Window *w) { return w != nullptr; };
    sdl2_overlay_set_double(&no_overlay);
    // Keeps saved preferences, such as the diagnostic mode, in the test's own directory and out of
    // the user's.
    ombrix_preferences_override_base_dir(zuvo_test_tmpdir().c_str());

    type_register_static(&test_adapter_type);
    the_adapter = object_new("log-capture-test-adapter");
    object_property_add_child(object_get_root(), "test-adapter", the_adapter);
    sdl_log_capture_set_adapter_lookup([] { return the_adapter; });

    fakes.emplace_back();
    fake_graphic_attach(&fakes.back(), nullptr, 0);
    fake_graphic_show_pattern(&fakes.back(), surface_w, surface_h, PIXMAN_x8r8g8b8, surface_w * 4,
                              false);
    opts.type = DISPLAY_TYPE_SDL;
    // Left false for the first entry of grab_mods, whose case is to work without the option.
    opts.u.sdl.has_grab_mod = g.alt || g.ctrl;
    opts.u.sdl.grab_mod = g.alt ? HOT_KEY_MOD_LSHIFT_LCTRL_LALT : HOT_KEY_MOD_RCTRL;
    sdl2_display_init(nullptr, &opts);
    SDL_Event e;
    // Throws away what start-up queued, so the first poll of a case sees just the keys that the
    // case sends.
    while (SDL_PollEvent(&e)) {
    }
    // The display's start-up applied the preference (simple mode); the
    // case's switches come after it.
    adapter_of(the_adapter)->debug = debug;
    // Written straight into the fields, past the setters, so no refusal applies and nothing is
    // recorded. The clear below drops what start-up itself recorded.
    adapter_of(the_adapter)->debug_detail = detail;
    property_sets.clear();
}

[[noreturn]] void child_finish()
{
    // Comes first for two reasons: a case that leaves a capture running is a failure, and the
    // messages below reach the test's output only through the original descriptor.
    CHECK_TRUE(stderr_is_original(), "descriptor 2 is the original file");
    for (const std::string &f : failures) {
        fprintf(stderr, "FAILED: %s\n", f.c_str());
    }
    fflush(stderr);
    // Ends the child without exit handlers or static destructors, so no clean-up can change the
    // outcome after the status is fixed.
    _exit(failures.empty() ? 0 : 1);
}

// Takes the name of a function without arguments. The exit status alone decides, since the empty
// pattern accepts whatever the child prints.
#define IN_CHILD(body)                                                                             \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            body();                                                                                \
            child_finish();                                                                        \
        },                                                                                         \
        testing::ExitedWithCode(0), "")

// BODY for each grab-mod, each in a child of its own.
void in_child_for_each_grab_mod(void (*body)(const GrabMod &))
{
    for (const GrabMod &g : grab_mods) {
        // The parent sees an exit status and not which entry failed; the trace adds the entry's
        // name to the report.
        SCOPED_TRACE(g.name);
        EXPECT_EXIT(
            {
                body(g);
                child_finish();
            },
            testing::ExitedWithCode(0), "");
    }
}

// Index of NEEDLE in TEXT, npos-checked.
size_t at(const std::string &text, const std::string &needle)
{
    // A missing text records a failure and returns npos, the largest value, so an order check that
    // expects something after it fails too.
    size_t i = text.find(needle);
    CHECK_TRUE(i != std::string::npos, "log holds '" + needle + "'");
    return i;
}

// Eight digits of date and six of time, with no suffix: the name of a capture that found its first
// choice free.
const std::regex log_name_re("ombrix-log-[0-9]{8}-[0-9]{6}\\.log");

// ---- Simple mode ----

void simple_capture_body()
{
    child_setup(true, false);
    hot_key();
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "the hot key started a capture");
    CHECK_TRUE(!ombrix_sdl_full_capture_enabled(), "a simple capture is not a full one");
    CHECK_TRUE(!stderr_is_original(), "descriptor 2 is redirected while the capture runs");
    // Two ways into one log, the stdio stream and the capture's own function. The check below
    // wants both lines next to each other in this order.
    fprintf(stderr, "marker through the stream\n");
    ombrix_sdl_log_capture_message("marker through the capture");
    char *full = g_strdup("only in full captures");
    ombrix_sdl_log_full_capture_message(full);
    hot_key();
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "the second hot key stopped it");
    // Has to go to the original standard error; the check of the log's last bytes below would
    // notice it otherwise.
    fprintf(stderr, "after the stop\n");

    std::vector<std::string> files = capture_files();
    CHECK_TRUE(files.size() == 1, "one file: " + std::to_string(files.size()));
    // The checks below index the first file, so there is nothing more to do without it.
    if (files.size() != 1) {
        return;
    }
    CHECK_TRUE(std::regex_match(files[0], log_name_re), "log name " + files[0]);
    std::string log = read_file(files[0]);
    // 32 is the length of that line with its newline, so this demands that the probe is the very
    // first thing in the log.
    CHECK_EQ_STR(log.substr(0, 32), std::string("OMBRIX-DIAG fd_probe=redirected\n"));
    size_t probe = at(log, "OMBRIX-DIAG stdio_probe=written\n");
    // "fprintf:32" is the number of characters the stream reported for the stdio_probe line above,
    // newline included.
    size_t result = at(log, "OMBRIX-DIAG stdio_probe_result=fd:2 fd2_handle:2 stream_handle:2 "
                            "before:0 fprintf:32/0/0 fflush:0/0/0\n");
    size_t start = at(log, "TEST-ADAPTER capture-start\n");
    size_t status = at(log, "OMBRIX-PROF-STATUS available=0 reason=not_tcg\n");
    size_t mode = at(log, "OMBRIX-DIAG capture_mode=simple\n");
    size_t marker = at(log, "marker through the stream\nmarker through the capture\n");
    size_t report = at(log, "TEST-ADAPTER final-report\n");
    size_t perf = at(log, "OMBRIX-PERF");
    size_t restore = at(log, "OMBRIX-DIAG fd_probe=before_restore\n");
    // Strict comparisons over the positions found: probes, adapter start, status and mode, the
    // case's own lines, the adapter's report, the performance report and last the restore.
    CHECK_TRUE(probe < result && result < start && start < status && status < mode &&
                   mode < marker && marker < report && report < perf && perf < restore,
               "the log's lines come in the capture's order");
    // The before_restore line is 36 characters with its newline, and comparing the log's last 36
    // proves that nothing follows it.
    CHECK_TRUE(log.size() >= 36 &&
                   log.substr(log.size() - 36) == "OMBRIX-DIAG fd_probe=before_restore\n",
               "nothing lands in the log after the restore");
    CHECK_TRUE(log.find("only in full captures") == std::string::npos,
               "full-capture lines stay out of a simple capture");
    CHECK_TRUE(log.find("pixel_snapshot") == std::string::npos, "no snapshot in simple mode");
    CHECK_TRUE(!adapter_of(the_adapter)->debug_log, "the adapter's log is off again");

    // Two more captures within the second of the first take the suffixes.
    std::string stamp = files[0].substr(11, 15);
    // In simple mode the first hot key starts a capture and the second stops it, so each round
    // makes one log.
    for (int i = 0; i < 2; i++) {
        hot_key();
        hot_key();
    }
    files = capture_files();
    CHECK_TRUE(files.size() == 3, "three logs: " + std::to_string(files.size()));
    char now[32];
    time_t t = time(nullptr);
    strftime(now, sizeof(now), "%Y%m%d-%H%M%S", localtime(&t));
    // Suffixes arise only within one second. If the clock still shows the first log's stamp, all
    // three captures fell into it and the names are known; otherwise just the count is checked.
    if (files.size() == 3 && stamp == now) {
        CHECK_EQ_STR(files[1], "ombrix-log-" + stamp + "-1.log");
        CHECK_EQ_STR(files[2], "ombrix-log-" + stamp + "-2.log");
    }
    for (const std::string &f : files) {
        CHECK_TRUE(!g_str_has_suffix(f.c_str(), ".png") && !g_str_has_suffix(f.c_str(), ".gz"),
                   "a simple capture leaves only logs: " + f);
    }
}

TEST(LogCapture, SimpleCaptureWritesItsProbesAndReportsIntoOneLog)
{
    IN_CHILD(simple_capture_body);
}

// Taken names are skipped whatever the clock: a log of the current second
// and its first suffix exist, so the capture takes the second suffix.
void taken_names_body()
{
    child_setup(true, false);
    char stamp[32];
    time_t t = time(nullptr);
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", localtime(&t));
    // The foreign content lets the check below see an overwrite as well as a wrong choice of name.
    for (const std::string &n : {std::string("ombrix-log-") + stamp + ".log",
                                 std::string("ombrix-log-") + stamp + "-1.log"}) {
        std::ofstream(n) << "someone else's";
    }
    hot_key();
    hot_key();
    time_t after = time(nullptr);
    // If the second turned meanwhile, the capture may have used a free later stamp, so there is no
    // name to expect and the checks are left out.
    if (after == t) {
        std::string mine = std::string("ombrix-log-") + stamp + "-2.log";
        CHECK_TRUE(exists(mine), mine + " was written");
        CHECK_EQ_STR(read_file(std::string("ombrix-log-") + stamp + ".log"),
                     std::string("someone else's"));
    }
}

TEST(LogCapture, ATakenNameIsNeverWrittenOver)
{
    IN_CHILD(taken_names_body);
}

void debug_off_body()
{
    // "debug-detail" is on and "debug" off, which shows that detail alone does not enable the hot
    // key.
    child_setup(false, true);
    hot_key();
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "no capture without \"debug\"");
    CHECK_TRUE(capture_files().empty(), "no file without \"debug\"");
    CHECK_TRUE(!adapter_of(the_adapter)->debug_log, "the adapter's log stays off");
    // Nor without any adapter.
    adapter_of(the_adapter)->debug = true;
    // The return type is spelled out because a lambda returning nullptr would otherwise have the
    // type of nullptr and not fit the hook.
    sdl_log_capture_set_adapter_lookup([]() -> Object * { return nullptr; });
    hot_key();
    CHECK_TRUE(capture_files().empty(), "no file without an adapter");
    CHECK_TRUE(!ombrix_sdl_set_diagnostic_mode(1), "no mode without an adapter");
}

TEST(LogCapture, WithoutTheAdapterSwitchTheHotKeyDoesNothing)
{
    IN_CHILD(debug_off_body);
}

// "debug-log" refusing at the start leaves no capture and standard error
// restored; refusing at a simple stop keeps the capture running.
void refusals_body()
{
    // Simple mode, where the hot key itself asks for the stop, so a refusal can be followed by
    // another try at once.
    child_setup(true, false);
    refuse.log_on = true;
    hot_key();
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "a refused start leaves no capture");
    CHECK_TRUE(stderr_is_original(), "a refused start restores descriptor 2");
    refuse.log_on = false;

    hot_key();
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "the next start works");
    refuse.log_off = true;
    // This press asks for a stop. The adapter refuses, so its log is still on and the capture must
    // stay, or the two would disagree.
    hot_key();
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "a refused stop keeps the capture");
    CHECK_TRUE(!stderr_is_original(), "and the redirection");
    refuse.log_off = false;
    hot_key();
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "the next stop works");
    std::vector<std::string> files = capture_files();
    // The refused start had already created its file, so the capture that worked is the second one
    // in the sorted list.
    CHECK_TRUE(files.size() == 2, "two logs: " + std::to_string(files.size()));
    if (files.size() == 2) {
        std::string log = read_file(files[1]);
        // The error text lands in the log because standard error is still redirected when the stop
        // is refused.
        CHECK_TRUE(log.find("test adapter refuses debug-log") != std::string::npos,
                   "the refused stop is reported into the log");
        CHECK_TRUE(log.find("TEST-ADAPTER final-report") != std::string::npos,
                   "the second stop ran");
    }
}

TEST(LogCapture, RefusedSwitchesKeepStandardErrorConsistent)
{
    IN_CHILD(refusals_body);
}

// ---- Full mode ----

// The current directory's PNG decoded by Debian's PIL into raw RGB.
std::string decode_png(const std::string &png, std::string *mode)
{
    // The pixels travel through a file, since run_tool() gives back printed text, which here holds
    // the mode and the size. The raw file is removed afterwards, as its name has the capture
    // prefix and capture_files() would count it.
    std::string raw = png + ".raw";
    std::string out;
    run_tool("/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]);"
             " print(im.mode, im.size[0], im.size[1]);"
             " open(sys.argv[2], \"wb\").write(im.tobytes())' '" +
                 png + "' '" + raw + "'",
             &out);
    *mode = out;
    std::string data = read_file(raw);
    unlink(raw.c_str());
    return data;
}

std::string pattern_rgb(int w, int h)
{
    std::string rgb;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // The pixel holds red, green and blue from bit 16 downwards and the bytes are appended
            // in that order, so 0x112233 gives 11 22 33. The top byte is not used.
            uint32_t p = fake_pattern_pixel(x, y);
            rgb += char(p >> 16);
            rgb += char(p >> 8);
            rgb += char(p);
        }
    }
    return rgb;
}

// A finished full capture: the compressed log and the PNG of BASE.
void check_full_outputs(const std::string &base)
{
    std::string out;
    // Valid only once the worker is done: it compresses the log and removes the plain one, so
    // callers run the clean-up, which waits for it, before they come here.
    CHECK_TRUE(!exists(base + ".log"), base + ".log is gone");
    CHECK_TRUE(run_tool("gzip -t '" + base + ".log.gz'", &out) == 0, "gzip -t: " + out);
    std::string log;
    run_tool("zcat '" + base + ".log.gz'", &log);
    CHECK_EQ_STR(log.substr(0, 32), std::string("OMBRIX-DIAG fd_probe=redirected\n"));
    size_t mode = at(log, "OMBRIX-DIAG capture_mode=on\n");
    size_t snap = at(log, "OMBRIX-DIAG pixel_snapshot=one_png_on_stop "
                          "source=cpu-display-surface\n");
    size_t limit = at(log, "Full diagnostic capture reached its 2-second limit; stopping and "
                           "compressing the log.");
    size_t restore = at(log, "OMBRIX-DIAG fd_probe=before_restore\n");
    CHECK_TRUE(mode < snap && snap < limit && limit < restore, "full capture lines in order");
    std::string tail = "OMBRIX-DIAG fd_probe=before_restore\nOMBRIX-DIAG "
                       "pixel_snapshot_result=saved\n";
    // The snapshot result follows before_restore, so it is added after descriptor 2 has gone back;
    // in simple mode before_restore is the last line.
    CHECK_TRUE(log.size() > tail.size() && log.substr(log.size() - tail.size()) == tail,
               "the snapshot result closes the log");

    CHECK_TRUE(run_tool("pngcheck '" + base + ".png'", &out) == 0, "pngcheck: " + out);
    std::string im_mode;
    std::string rgb = decode_png(base + ".png", &im_mode);
    // For the 80 by 60 surface the script prints "RGB 80 60" and a newline. The mode also shows
    // that the PNG has no alpha channel.
    CHECK_EQ_STR(im_mode,
                 "RGB " + std::to_string(surface_w) + " " + std::to_string(surface_h) + "\n");
    CHECK_TRUE(rgb == pattern_rgb(surface_w, surface_h), "the PNG's pixels are the surface's");
}

std::string only_base()
{
    std::vector<std::string> files = capture_files();
    CHECK_TRUE(!files.empty(), "a capture file exists");
    if (files.empty()) {
        return "";
    }
    std::string f = files[0];
    // Cut at the first dot, which the stamp does not contain, so the same base serves for ".log",
    // ".log.gz" and ".png".
    return f.substr(0, f.find('.'));
}

// For each grab-mod: a second hot key during the 2 s does nothing, the
// capture stops itself, and the combination held through that stop starts
// nothing until it is released.
void full_capture_body(const GrabMod &g)
{
    child_setup(true, true, g);
    // Read before the press, so the time measured below covers the whole capture.
    int64_t started = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    press_combination(g);
    CHECK_TRUE(ombrix_sdl_full_capture_enabled(), std::string(g.name) + ": a full capture runs");
    CHECK_TRUE(sdl2_capture_hotkey.latched, "the hot key is latched");
    release_combination(g);
    // In full mode letting go of the keys is not enough to clear the latch, and this is what makes
    // the next hot key do nothing.
    CHECK_TRUE(sdl2_capture_hotkey.latched, "a full capture keeps the latch");
    hot_key(g);
    CHECK_TRUE(ombrix_sdl_full_capture_enabled(), "a second hot key does not stop it");
    CHECK_TRUE(capture_files().size() == 1, "nor starts another");
    std::string base = only_base();

    press_combination(g); // held through the stop
    // The wait allows twice the 2 s limit, so a slow machine does not fail the case but a timer
    // that is not running does.
    CHECK_TRUE(run_until([] { return !ombrix_sdl_diagnostic_capture_active(); }, 4000),
               "the capture stops itself");
    int64_t took = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - started;
    CHECK_TRUE(took >= 2000, "not before 2 s: " + std::to_string(took));
    CHECK_TRUE(sdl2_capture_hotkey.latched, "the held combination stays latched");
    key(SC_L, false, g.mod);
    key(SC_L, true, g.mod); // L again, the modifiers still held
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "L with the modifiers held does nothing");
    key(SC_L, false, g.mod);
    // The latch holds while any key of the grab-mod's combination is down.
    for (auto k = g.keys.rbegin(); k != g.keys.rend(); ++k) {
        // Checked before each release, so the latch is seen to outlast all but the last key. With
        // three modifiers that makes three checks.
        CHECK_TRUE(sdl2_capture_hotkey.latched, "latched while a modifier is held");
        key(*k, false, KMOD_NONE);
    }
    CHECK_TRUE(!sdl2_capture_hotkey.latched, "releasing every key clears the latch");

    sdl_log_capture_cleanup(&rec()); // waits for the worker
    check_full_outputs(base);
    CHECK_TRUE(capture_files().size() == 2, "only the .log.gz and the .png");

    // A fresh press starts the next capture.
    adapter_of(the_adapter)->debug_detail = false;
    // Detail is off now, so this capture is a simple one. The last hot key can therefore stop it
    // at once and child_finish() finds descriptor 2 restored.
    hot_key(g);
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "a fresh press starts again");
    hot_key(g);
}

TEST(LogCapture, FullCaptureStopsAfterTwoSecondsWithSnapshotAndCompressedLog)
{
    in_child_for_each_grab_mod(full_capture_body);
}

// Whether a key is the hot key is told by the modifiers of its own event,
// not by SDL's state once the batch it came in is read: a chord read at
// once is the hot key though its modifiers are up again; L pressed before
// the modifiers is none though they are held when it is handled.
void one_batch_body(const GrabMod &g)
{
    // Simple mode, so that a second chord stops the capture and the case needs no timer.
    child_setup(true, false, g);
    hot_key_in_one_batch(g);
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "a chord read at once starts a capture");
    hot_key_in_one_batch(g);
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "and the next one stops it");
    CHECK_TRUE(capture_files().size() == 1, "one log");

    // L carries no modifiers of its own, but all five or fewer events are queued before one poll,
    // so SDL's state already shows the modifiers when L is handled. Code that asked SDL would
    // start a capture here.
    queue_key(SC_L, true, KMOD_NONE);
    uint16_t held = KMOD_NONE;
    for (int k : g.keys) {
        held |= mod_of(k);
        queue_key(k, true, held);
    }
    sdl2_poll_events(&rec());
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "L before its modifiers starts nothing");
    // Brings the keys back up through the window, so the count below also covers the releases.
    release_combination(g);
    CHECK_TRUE(capture_files().size() == 1, "still one log");
}

TEST(LogCapture, TheHotKeyIsToldByTheModifiersOfItsOwnEvent)
{
    in_child_for_each_grab_mod(one_batch_body);
}

// The SDL clean-up at exit stops a full capture at once, still writes both
// outputs and returns only once the worker is done.
void quit_during_full_body()
{
    child_setup(true, true);
    hot_key();
    CHECK_TRUE(ombrix_sdl_full_capture_enabled(), "a full capture runs");
    std::string base = only_base();
    // Enough log that its compression takes a while.
    for (uint32_t i = 0; i < 400000; i++) {
        // The multiplication wraps around 32 bits and scatters the values, which keeps the lines
        // from being alike and gives the compression real work.
        fprintf(stderr, "OMBRIX-PERF filler=%u value=%u\n", i, i * 2654435761u);
    }
    // Stands for the exit: no main loop runs between the start and this call, so the capture's
    // timer cannot be what stops it.
    sdl_cleanup();
    CHECK_TRUE(!ombrix_sdl_diagnostic_capture_active(), "no capture after the clean-up");
    std::string log;
    run_tool("zcat '" + base + ".log.gz'", &log);
    // The time-out line belongs to the timer's stop, so its absence shows that the clean-up ended
    // the capture.
    CHECK_TRUE(log.find("2-second limit") == std::string::npos, "stopped before the timer");
    // Everything but the time-out line.
    CHECK_TRUE(!exists(base + ".log"), base + ".log is gone");
    CHECK_TRUE(exists(base + ".png"), base + ".png is written");
    std::string out;
    CHECK_TRUE(run_tool("gzip -t '" + base + ".log.gz'", &out) == 0, "gzip -t: " + out);
    CHECK_TRUE(log.find("pixel_snapshot_result=saved\n") != std::string::npos, "saved status");
}

TEST(LogCapture, QuittingDuringAFullCaptureWritesBothAndWaitsForTheWorker)
{
    IN_CHILD(quit_during_full_body);
}

// "debug-log" refusing at the automatic stop: the capture goes on and the
// stop is tried again 2 s later.
void full_refused_stop_body()
{
    child_setup(true, true);
    int64_t started = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    // Set before the start, which is possible because turning the log on is governed by another
    // flag.
    refuse.log_off = true;
    hot_key();
    std::string base = only_base();
    CHECK_TRUE(run_until(
                   [] {
                       // The log is read while the capture still writes to it; the error shows
                       // there because descriptor 2 still points to it.
                       return read_file(capture_files()[0]).find("refuses debug-log") !=
                              std::string::npos;
                   },
                   4000),
               "the refused stop is reported into the log");
    CHECK_TRUE(ombrix_sdl_full_capture_enabled(), "the capture still runs");
    refuse.log_off = false;
    CHECK_TRUE(run_until([] { return !ombrix_sdl_diagnostic_capture_active(); }, 4000),
               "the second attempt stops it");
    int64_t took = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - started;
    // The first attempt comes at 2 s and the next 2 s later, so a stop before 4 s would mean that
    // the retry did not wait.
    CHECK_TRUE(took >= 4000, "the retry came 2 s after the first: " + std::to_string(took));
    sdl_log_capture_cleanup(&rec());
    check_full_outputs(base);
}

TEST(LogCapture, AFullCaptureWhoseStopIsRefusedRetriesTwoSecondsLater)
{
    IN_CHILD(full_refused_stop_body);
}

// ---- Snapshot and compression on their own ----

struct SnapshotCase {
    int w, h;
    bool saved;
};

void snapshot_sizes_body()
{
    child_setup(false, false);
    // The size is counted as width x height x 3 against 67108864 bytes. 8192 x 2730 makes 67092480
    // and fits; one more row makes 67117056 and does not.
    const SnapshotCase cases[] = {
        {4096, 4096, true},  // 48 MiB of RGB
        {4800, 4800, false}, // about 66 MiB
        {8192, 2730, true},  // just below the limit
        {8192, 2731, false}, // just above it
    };
    for (const SnapshotCase &c : cases) {
        std::string name = "snap-" + std::to_string(c.w) + "x" + std::to_string(c.h);
        // A record of its own with nothing but a surface, separate from the window that
        // child_setup() opened. The surface is freed here because the case made it.
        sdl2_console scon;
        scon.surface = zuvo_create_displaysurface(c.w, c.h);
        std::string msg;
        bool saved = with_stderr(
            [&] { return sdl_save_log_capture_png((name + ".log").c_str(), &scon); }, &msg);
        zuvo_free_displaysurface(scon.surface);
        CHECK_TRUE(saved == c.saved, name + " saved=" + std::to_string(saved));
        CHECK_TRUE(exists(name + ".png") == c.saved, name + ".png exists as reported");
        if (c.saved) {
            CHECK_TRUE(msg.find("Saved Full-mode guest display snapshot: " + name + ".png") !=
                           std::string::npos,
                       name + ": " + msg);
            std::string out;
            CHECK_TRUE(run_tool("pngcheck '" + name + ".png'", &out) == 0, "pngcheck: " + out);
            // pngcheck prints the size in brackets as width x height, followed by a comma, so the
            // comma keeps a longer number from matching.
            CHECK_TRUE(out.find("(" + std::to_string(c.w) + "x" + std::to_string(c.h) + ",") !=
                           std::string::npos,
                       out);
            unlink((name + ".png").c_str());
        } else {
            CHECK_TRUE(msg.find("Full diagnostic PNG snapshot skipped: display surface exceeds "
                                "the 64 MiB safety limit.") != std::string::npos,
                       name + ": " + msg);
        }
    }

    // No surface; a taken name; a write that fails inside libpng.
    sdl2_console none;
    CHECK_TRUE(!sdl_save_log_capture_png("none.log", &none), "no surface, no PNG");
    sdl2_console scon;
    scon.surface = zuvo_create_displaysurface(64, 64);
    std::ofstream("taken.png") << "mine";
    CHECK_TRUE(!sdl_save_log_capture_png("taken.log", &scon), "a taken PNG name is refused");
    // The refusal has to leave the other file's content as it was, not merely report false.
    CHECK_EQ_STR(read_file("taken.png"), std::string("mine"));
    zuvo_free_displaysurface(scon.surface);

    scon.surface = zuvo_create_displaysurface(1024, 1024);
    uint32_t *px = reinterpret_cast<uint32_t *>(surface_data(scon.surface));
    for (int i = 0; i < 1024 * 1024; i++) {
        // Pixels that compress badly push the PNG past the 16384-byte limit set below; a plain
        // surface could fit under it and the write would succeed.
        px[i] = uint32_t(i) * 2654435761u; // little for the deflater to fold
    }
    // By default a write beyond the file size limit kills the process with this signal. Ignored,
    // it makes the write fail with an error, which is the case wanted.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {16384, 16384}, old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The hard limit stays as it was, because an unprivileged process cannot raise it again and
    // the old soft limit has to be restored.
    small.rlim_max = old.rlim_max;
    setrlimit(RLIMIT_FSIZE, &small);
    {
        std::string msg;
        bool saved =
            with_stderr([&] { return sdl_save_log_capture_png("short.log", &scon); }, &msg);
        setrlimit(RLIMIT_FSIZE, &old);
        CHECK_TRUE(!saved, "a failed write is no snapshot");
        CHECK_TRUE(!exists("short.png"), "the partial PNG is deleted");
        // Buffering decides whether the failed write shows during encoding or when the file is
        // finished, so either message will do.
        CHECK_TRUE(msg.find("Failed while encoding diagnostic PNG short.png.") !=
                           std::string::npos ||
                       msg.find("Could not finish diagnostic PNG short.png") != std::string::npos,
                   "the failure is reported: " + msg);
    }
    zuvo_free_displaysurface(scon.surface);
}

TEST(LogCapture, SnapshotsUpTo64MiBOfRgbAreSavedLargerOnesSkipped)
{
    IN_CHILD(snapshot_sizes_body);
}

void compression_body()
{
    child_setup(false, false);
    // Over several 65536-byte chunks and not a multiple of one.
    std::string text;
    // Stops at the first line past 300000 bytes, which is more than four chunks of 65536 with a
    // partial one at the end.
    for (int i = 0; text.size() < 300000; i++) {
        text += "OMBRIX-PERF line " + std::to_string(i * 7919 % 100003) + "\n";
    }
    std::ofstream("a.log", std::ios::binary) << text;
    sdl_compress_log_capture("a.log");
    CHECK_TRUE(!exists("a.log"), "the log is deleted after a good compression");
    std::string out;
    CHECK_TRUE(run_tool("gzip -t a.log.gz", &out) == 0, "gzip -t: " + out);
    std::string unpacked;
    run_tool("zcat a.log.gz", &unpacked);
    // Compared byte for byte, as "gzip -t" accepts an intact archive of a log that was cut short.
    CHECK_TRUE(unpacked == text, "zcat gives back what was written");

    // A taken ".gz" is left alone and the log kept.
    std::ofstream("b.log") << "log";
    std::ofstream("b.log.gz") << "not mine to replace";
    // The log may go only when its compressed copy was made, so a refusal has to leave both files
    // as they were.
    sdl_compress_log_capture("b.log");
    CHECK_EQ_STR(read_file("b.log.gz"), std::string("not mine to replace"));
    CHECK_EQ_STR(read_file("b.log"), std::string("log"));

    // No log: no ".gz" left behind.
    sdl_compress_log_capture("missing.log");
    CHECK_TRUE(!exists("missing.log.gz"), "a failed compression deletes its .gz");

    // A write that fails: the ".gz" goes, the log stays.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {4096, 4096}, old;
    getrlimit(RLIMIT_FSIZE, &old);
    small.rlim_max = old.rlim_max;
    std::string noise;
    for (int i = 0; i < 200000; i++) {
        // The top byte of a scattered product gives data that hardly shrinks, so 200000 bytes
        // cannot be packed into the 4096 allowed.
        noise += char((uint32_t(i) * 2654435761u) >> 24);
    }
    std::ofstream("c.log", std::ios::binary) << noise;
    // Lowered only after c.log is written, since that file is itself larger than the limit, and
    // raised again right after the call so that the checks run without it.
    setrlimit(RLIMIT_FSIZE, &small);
    sdl_compress_log_capture("c.log");
    setrlimit(RLIMIT_FSIZE, &old);
    CHECK_TRUE(!exists("c.log.gz"), "a short write deletes the .gz");
    CHECK_TRUE(read_file("c.log") == noise, "and keeps the log whole");
}

TEST(LogCapture, CompressionReplacesTheLogOnlyWhenItsCopyIsComplete)
{
    IN_CHILD(compression_body);
}

// ---- Mode choice ----

void mode_choice_body()
{
    child_setup(false, false);
    CHECK_TRUE(ombrix_sdl_set_diagnostic_mode(2), "mode 2 is taken");
    // Both setters run even when the value does not change, and detail comes first, so "debug" is
    // turned on with the level already chosen.
    CHECK_TRUE(property_sets == (std::vector<std::string>{"debug-detail=1", "debug=1"}),
               "detail, then debug");
    property_sets.clear();
    CHECK_TRUE(ombrix_sdl_set_diagnostic_mode(1), "mode 1 is taken");
    CHECK_TRUE(property_sets == (std::vector<std::string>{"debug-detail=0", "debug=1"}),
               "detail off, then debug");
    for (int mode : {0, 3, -1}) {
        property_sets.clear();
        // The empty record shows that a bad mode is turned away before either setter is called.
        CHECK_TRUE(!ombrix_sdl_set_diagnostic_mode(mode) && property_sets.empty(),
                   "mode " + std::to_string(mode) + " is refused untouched");
    }

    // The settings window's switch drives the adapter.
    ombrix_ui_diagnostic_mode = 1;
    // The settings window's own variable, the adapter and the saved preference have to agree
    // afterwards; the three checks below look at one each.
    ombrix_ui_change_diagnostic_mode(2);
    CHECK_TRUE(ombrix_ui_diagnostic_mode == 2, "the settings window took mode 2");
    CHECK_TRUE(adapter_of(the_adapter)->debug_detail && adapter_of(the_adapter)->debug,
               "the adapter is in full mode");
    CHECK_TRUE(ombrix_preferences_get_diagnostic_mode() == 2, "the preference is saved");

    // A refusing setter: reported, false, and the settings keep their mode.
    for (bool *r : {&refuse.detail, &refuse.debug}) {
        *r = true;
        std::string msg;
        bool taken = with_stderr(
            [] {
                // The direct call supplies the result, and the call through the settings window
                // tests that its variable keeps mode 2 when the adapter refuses.
                bool t = ombrix_sdl_set_diagnostic_mode(1);
                ombrix_ui_change_diagnostic_mode(1);
                return t;
            },
            &msg);
        CHECK_TRUE(!taken, "a refusing setter fails the mode");
        CHECK_TRUE(msg.find("test adapter refuses") != std::string::npos, "reported: " + msg);
        CHECK_TRUE(ombrix_ui_diagnostic_mode == 2, "the settings keep mode 2");
        *r = false;
    }

    // Refused while a capture runs.
    adapter_of(the_adapter)->debug_detail = false;
    // Detail was just cleared, so this starts a simple capture, which the hot key further down can
    // stop. "debug" is still on, because the refused attempts did not change it.
    hot_key();
    property_sets.clear();
    CHECK_TRUE(ombrix_sdl_diagnostic_capture_active(), "a capture runs");
    // Refused before a setter runs, so the switches that the running capture started with stay as
    // they are.
    CHECK_TRUE(!ombrix_sdl_set_diagnostic_mode(2) && property_sets.empty(),
               "no mode change during a capture");
    hot_key();
    CHECK_TRUE(ombrix_sdl_set_diagnostic_mode(2), "and again after it");
}

TEST(LogCapture, ModeChoiceSetsDetailThenDebugAndReportsRefusals)
{
    IN_CHILD(mode_choice_body);
}
} // namespace
