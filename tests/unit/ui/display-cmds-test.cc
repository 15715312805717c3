// The display commands: screen dumps of the fake graphic device checked by
// netpbm, pngcheck and Python's imaging library, their failures, the
// remote-display refusals, and the human monitor's key, mouse and
// screendump commands.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "hw/core/zdev.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_bridge_dev.h"
#include "system/memory-access.h"
#include "test-pci.h"
#include "monitor/hmp.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "ui/ui-zmp-cmds.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-ui.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A file that cannot be opened reads as an empty string, the same as an empty file, so a test that
// cares whether the file is there asks exists() instead.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    // lstat looks at the name itself and not at what a link points to, so a symbolic link counts
    // as present until the link is removed, even a dangling one.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs CMD through the shell; its exit status and standard output.
int run_tool(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out->clear();
    // The pipe is drained to its end before pclose waits for the tool, so the tool can print more
    // than a pipe holds without being stuck or cut off. Standard error is not captured.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out->append(buf, n);
    }
    int st = pclose(p);
    // A tool that did not exit by itself, for instance one killed by a signal, gives -1, which no
    // exit status (0 to 255) can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The surface's pixel at (x, y) as R, G, B, read from its memory with the
// low bits of narrow channels filled by repeating the high ones.
void surface_rgb(DisplaySurface *s, int x, int y, uint8_t rgb[3])
{
    // The stride counts bytes and includes the padding after each row, so it is applied to a byte
    // pointer and never derived from the width.
    const uint8_t *row = reinterpret_cast<const uint8_t *>(surface_data(s)) + y * surface_stride(s);
    // Widens a channel to eight bits so that full scale stays full scale. With 5 bits, 31 becomes
    // 248 | 7 = 255 and 16 becomes 128 | 4 = 132; with 6 bits, 32 becomes 128 | 2 = 130. The
    // second shift needs at least 4 bits, or its count would be negative.
    auto expand = [](uint32_t v, int bits) {
        return uint8_t(v << (8 - bits) | v >> (2 * bits - 8));
    };
    switch (surface_format(s)) {
    case PIXMAN_x8r8g8b8: {
        uint32_t v;
        // memcpy loads the pixel whatever its alignment, in host byte order, which is how pixman
        // defines its packed formats.
        memcpy(&v, row + x * 4, 4);
        rgb[0] = uint8_t(v >> 16), rgb[1] = uint8_t(v >> 8), rgb[2] = uint8_t(v);
        break;
    }
    case PIXMAN_r5g6b5: {
        uint16_t v;
        memcpy(&v, row + x * 2, 2);
        // Shifts bind tighter than &, so each channel is moved down first and masked afterwards:
        // 0xF800 gives 31, 0, 0 and thus 255, 0, 0.
        rgb[0] = expand(v >> 11 & 31, 5), rgb[1] = expand(v >> 5 & 63, 6),
        rgb[2] = expand(v & 31, 5);
        break;
    }
    case PIXMAN_x1r5g5b5: {
        uint16_t v;
        memcpy(&v, row + x * 2, 2);
        // The mask of 31 also drops the unused top bit from the red channel.
        rgb[0] = expand(v >> 10 & 31, 5), rgb[1] = expand(v >> 5 & 31, 5),
        rgb[2] = expand(v & 31, 5);
        break;
    }
    default:
        // FAIL returns from the function and compiles only where the return type is void, so the
        // result has to go through the rgb parameter. That parameter stays unwritten on this path.
        FAIL() << "format";
    }
}

// Where the first pixel differs from the surface, or "" when none does.
std::string compare_pixels(DisplaySurface *s, const std::string &rgb)
{
    int w = surface_width(s), h = surface_height(s);
    // The size is checked first because the memcmp below relies on it to stay inside the string. A
    // 641 by 480 picture must have 923040 bytes.
    if (rgb.size() != size_t(w) * h * 3) {
        return "size " + std::to_string(rgb.size());
    }
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t want[3];
            surface_rgb(s, x, y, want);
            // The dumped rows are packed without padding: in a picture 641 wide, pixel (1, 2)
            // starts at byte (2 * 641 + 1) * 3 = 3849.
            if (memcmp(want, rgb.data() + (size_t(y) * w + x) * 3, 3)) {
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    return "";
}

// The arguments and the outcome of one zmp_screendump call. Tests fill it by position, so the
// order of the members matters: {file, "twoheads", true, 1} sets has_head and head. It must
// outlive the coroutine that works on it, and error_text() releases err.
struct DumpCall {
    const char *filename;
    const char *device = nullptr;
    bool has_head = false;
    int64_t head = 0;
    bool has_format = false;
    ImageFormat format = IMAGE_FORMAT_PPM;
    Error *err = nullptr;
    bool done = false;
};

// Done is set only after the command has returned, even if the coroutine was suspended on the way,
// so a waiting test can tell a finished dump from a pending one.
void coroutine_fn dump_entry(void *opaque)
{
    auto *c = static_cast<DumpCall *>(opaque);
    zmp_screendump(c->filename, c->device, c->has_head, c->head, c->has_format, c->format, &c->err);
    c->done = true;
}

// The guest's clock, stepped by the tests.
int64_t virtual_ns;
// Installed by SetUp as the source of the virtual clock, so guest time stands still until
// step_ms() moves it. The value is not reset between tests and so never runs backwards.
int64_t test_virtual_clock()
{
    return virtual_ns;
}

// The log shared by all recording handlers, one entry for each event or sync in order of arrival.
// It is global, so a test has to empty it before it looks at the effect of its next command.
std::vector<std::string> received;

// Writes events as text that tests can compare whole. Neither the device nor the console is
// recorded, and other kinds of event, such as absolute moves, leave no trace.
void record_event(DeviceState *, ZuvoConsole *, ZuvoInputEvent *evt)
{
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        received.push_back("key " + std::to_string(evt->key.key) +
                           (evt->key.down ? " down" : " up"));
        break;
    case INPUT_EVENT_KIND_BTN:
        received.push_back(std::string("btn ") +
                           zapi_enum_lookup(&InputButton_lookup, evt->btn.button) +
                           (evt->btn.down ? " down" : " up"));
        break;
    case INPUT_EVENT_KIND_REL:
        received.push_back(std::string("rel ") +
                           zapi_enum_lookup(&InputAxis_lookup, evt->move.axis) + "=" +
                           std::to_string(evt->move.value));
        break;
    default:
        break;
    }
}

// Marks the end of a batch, which lets the tests check which events were delivered together and
// not just their order.
void record_sync(DeviceState *)
{
    received.push_back("sync");
}

// Joins the log with "; " and empties it, so that each call covers only what arrived since the
// last one. An empty result means that no event and no sync came.
std::string take()
{
    std::string s;
    for (const std::string &e : received) {
        s += s.empty() ? e : "; " + e;
    }
    received.clear();
    return s;
}

class DisplayCmdsTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        // The human monitor runs commands like these only on a ready machine.
        for (MachineInitPhase p :
             {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
              PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
            // Phases belong to the process and not to the fixture, so those already reached by an
            // earlier test are skipped.
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
        // Static, because the address is handed to cpus_register_accel and has to stay valid after
        // SetUp returns.
        static AccelOpsClass ops = {};
        ops.get_virtual_clock = test_virtual_clock;
        // The two empty hooks mean that no thread is started for a CPU and that interrupt requests
        // are dropped.
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        cpus_register_accel(&ops);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        received.clear();
        // A writable array and not a pointer to a literal, since mkdtemp puts the final name into
        // it.
        char tmpl[] = "/tmp/zuvo-dump-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        // Registrations outlast the fixture object. A handler left behind would go on recording in
        // later tests and would spoil the check that no mouse is connected.
        for (ZuvoInputHandlerState *s : handlers) {
            zuvo_input_handler_unregister(s);
        }
        std::string out;
        run_tool("rm -rf '" + dir + "'", &out);
    }

    // One turn of the main loop with the big lock held around it, as the hmp() helper also does
    // for its command.
    static void run_main_loop_once()
    {
        bzl_lock();
        main_loop_wait(true);
        bzl_unlock();
    }

    // Runs the command in a coroutine and the main loop until it is done.
    static void dump(DumpCall *c)
    {
        zuvo_coroutine_enter(zuvo_coroutine_create(dump_entry, c));
        // The limit of 20 turns makes a dump that never completes fail the test instead of hanging
        // it. A dump that finishes without being suspended needs no turn at all.
        for (int i = 0; i < 20 && !c->done; i++) {
            run_main_loop_once();
        }
        // A failed assertion leaves only this function; the calling test goes on.
        ASSERT_TRUE(c->done);
    }

    // Gives the message, or an empty string for success, and releases the error. Clearing the
    // pointer lets the same DumpCall be asked again without touching freed memory.
    static std::string error_text(DumpCall &c)
    {
        std::string s = c.err ? error_get_pretty(c.err) : "";
        error_free(c.err);
        c.err = nullptr;
        return s;
    }

    // Runs one line in a fresh monitor and returns all that it printed. Because each call has its
    // own monitor object, anything remembered from one command to the next, such as pressed mouse
    // buttons, is not kept there.
    std::string hmp(const std::string &line)
    {
        bzl_lock();
        MonitorHMP *mon = monitor_hmp_new_detached();
        handle_hmp_command(mon, line.c_str());
        char *out = monitor_hmp_take_output(mon);
        // The text is copied before the buffer, which the caller owns, is freed.
        std::string s = out;
        g_free(out);
        object_unref(OBJECT(mon));
        bzl_unlock();
        return s;
    }

    // Keeps the returned state for TearDown. The order of the calls counts in the mouse test,
    // where the first mouse registered starts as the current one.
    void add_handler(const ZuvoInputHandler *h)
    {
        handlers.push_back(zuvo_input_handler_register(nullptr, h));
    }

    static void step_ms(int64_t ms)
    {
        // The clock moves before the timers run, so that a timer due exactly at the new time fires
        // in this step and not in the next one.
        virtual_ns += ms * SCALE_MS;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }

    std::string dir;
    std::vector<ZuvoInputHandlerState *> handlers;
};

// ---- Screen dumps ----

struct FormatRow {
    pixman_format_code_t format;
    int stride; // with padding after each row
};

TEST_F(DisplayCmdsTest, ScreendumpWritesEveryRowInPpmAndPng)
{
    TestGraphicDev *d = test_graphic_dev_create("dumped", 1);
    FakeGraphic *g = &d->fakes[0];
    // The padding exposes a writer that takes rows to be adjacent: 2576 bytes a row for 2564 of
    // pixels, then 1288 and 1292 for 1282. All three strides are multiples of four, as pixman
    // requires.
    for (const FormatRow &row :
         {FormatRow{PIXMAN_x8r8g8b8, 641 * 4 + 12}, FormatRow{PIXMAN_r5g6b5, 641 * 2 + 6},
          FormatRow{PIXMAN_x1r5g5b5, 641 * 2 + 10}}) {
        SCOPED_TRACE(row.format);
        DisplaySurface *s = fake_graphic_show_pattern(g, 641, 480, row.format, row.stride, true);
        // Only this format has eight bits for each channel, so only here can the pixel be compared
        // with the pattern's colour without loss.
        if (row.format == PIXMAN_x8r8g8b8) {
            // The reading back agrees with the pattern itself.
            uint8_t rgb[3];
            surface_rgb(s, 300, 200, rgb);
            EXPECT_EQ(uint32_t(rgb[0] << 16 | rgb[1] << 8 | rgb[2]), fake_pattern_pixel(300, 200));
        }

        // A ".png" name without a format still gives PPM.
        std::string ppm = dir + "/shot.png";
        DumpCall c{ppm.c_str(), "dumped"};
        dump(&c);
        ASSERT_EQ(error_text(c), "");
        std::string data = read_file(ppm);
        // The header takes 3 + 8 + 4 = 15 bytes and the pixels 923040. This has to be an
        // assertion, since the substr(15) below would throw on a shorter file.
        ASSERT_EQ(data.size(), 15u + 641u * 480u * 3u);
        EXPECT_EQ(data.substr(0, 15), "P6\n641 480\n255\n");
        EXPECT_EQ(compare_pixels(s, data.substr(15)), "");
        std::string out;
        EXPECT_EQ(run_tool("pnmfile '" + ppm + "'", &out), 0);
        EXPECT_NE(out.find("PPM raw, 641 by 480  maxval 255"), std::string::npos) << out;

        // The opposite case: the name has no suffix and the format is asked for outright.
        std::string png = dir + "/shot-png";
        DumpCall p{png.c_str(), "dumped", false, 0, true, IMAGE_FORMAT_PNG};
        dump(&p);
        ASSERT_EQ(error_text(p), "");
        EXPECT_EQ(run_tool("pngcheck '" + png + "'", &out), 0) << out;
        std::string raw = dir + "/raw";
        // Decodes the picture with an independent reader and writes its pixels as packed RGB
        // bytes, the layout that compare_pixels() takes. The printed line also proves that there
        // is no alpha channel and no interlacing.
        ASSERT_EQ(
            run_tool(std::string("/usr/bin/python3") +
                         " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]);"
                         " print(im.mode, im.size, im.info.get(\"interlace\", 0));"
                         " open(sys.argv[2], \"wb\").write(im.tobytes())' '" +
                         png + "' '" + raw + "'",
                     &out),
            0);
        EXPECT_EQ(out, "RGB (641, 480) 0\n");
        EXPECT_EQ(compare_pixels(s, read_file(raw)), "");
    }
}

TEST_F(DisplayCmdsTest, ScreendumpPicksTheConsoleOrSaysWhyNot)
{
    TestGraphicDev *d = test_graphic_dev_create("twoheads", 2);
    fake_graphic_show_pattern(&d->fakes[0], 8, 4, PIXMAN_x8r8g8b8, 32, false);
    fake_graphic_show_pattern(&d->fakes[1], 16, 2, PIXMAN_x8r8g8b8, 64, false);
    std::string f = dir + "/f.ppm";

    // The heads differ in size, 8 by 4 against 16 by 2, so the header alone tells which one was
    // dumped.
    DumpCall second{f.c_str(), "twoheads", true, 1};
    dump(&second);
    EXPECT_EQ(error_text(second), "");
    // The header is 3 + 5 + 4 = 12 bytes and the pixels are 96, which makes 108.
    EXPECT_EQ(read_file(f).size(), 12u + 16 * 2 * 3);
    EXPECT_EQ(read_file(f).substr(0, 12), "P6\n16 2\n255\n");
    // Removed so that the checks below, that refused calls leave no file, do not find this one.
    unlink(f.c_str());

    struct Row {
        DumpCall call;
        const char *message;
    } rows[] = {
        {{f.c_str(), nullptr, true, 0}, "'head' must be specified together with 'device'"},
        {{f.c_str(), "nosuch"}, "Device 'nosuch' not found"},
        {{f.c_str(), "twoheads", true, 5},
         "Device twoheads (head 5) is not bound to a ZuvoConsole"},
    };
    for (Row &row : rows) {
        dump(&row.call);
        EXPECT_EQ(error_text(row.call), row.message);
        EXPECT_FALSE(exists(f)) << row.message;
    }

    // A directory that does not exist fails at the open and leaves nothing.
    std::string missing = dir + "/no/such.png";
    DumpCall m{missing.c_str(), "twoheads", false, 0, true, IMAGE_FORMAT_PNG};
    dump(&m);
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // rest of the system's wording open.
    EXPECT_EQ(error_text(m).rfind("Could not create '" + missing + "': No such file", 0), 0u);
    EXPECT_FALSE(exists(dir + "/no"));

    // A console showing no surface.
    zuvo_console_gl_scanout_texture(d->fakes[1].con, 1, false, 16, 2, 0, 0, 16, 2, nullptr);
    DumpCall n{f.c_str(), "twoheads", true, 1};
    dump(&n);
    EXPECT_EQ(error_text(n), "no surface");
    EXPECT_FALSE(exists(f));
}

TEST_F(DisplayCmdsTest, ScreendumpWaitsForALateUpdate)
{
    TestGraphicDev *d = test_graphic_dev_create("late", 1);
    FakeGraphic *g = &d->fakes[0];
    // The device now takes the update request without reporting it complete; the test does that
    // itself further down.
    g->complete_late = true;
    fake_graphic_show_pattern(g, 4, 4, PIXMAN_x8r8g8b8, 16, false);
    std::string f = dir + "/late.ppm";
    DumpCall c{f.c_str(), "late"};
    // The coroutine is entered directly because dump() would insist on completion, which cannot
    // happen before the device reports its update.
    zuvo_coroutine_enter(zuvo_coroutine_create(dump_entry, &c));
    for (int i = 0; i < 5; i++) {
        run_main_loop_once();
    }
    // The update was requested once, the command is still suspended, and no file has been created
    // in the meantime.
    EXPECT_EQ(g->gfx_updates, 1);
    EXPECT_FALSE(c.done);
    EXPECT_FALSE(exists(f));
    // The device draws the new frame, then completes.
    fake_graphic_show_pattern(g, 6, 3, PIXMAN_x8r8g8b8, 24, false);
    zuvo_console_hw_update_done(g->con);
    // No turn of the main loop comes between the completion and this check, so reporting the
    // update must itself resume the command and carry it to its end.
    EXPECT_TRUE(c.done);
    EXPECT_EQ(error_text(c), "");
    // 11 bytes of header and 54 of pixels make 65. The earlier 4 by 4 frame would have given 59,
    // so the size shows that the new frame was dumped.
    EXPECT_EQ(read_file(f).size(), 11u + 6 * 3 * 3);
}

TEST_F(DisplayCmdsTest, AFailedWriteRemovesTheFileWithoutEndingTheProcess)
{
    TestGraphicDev *d = test_graphic_dev_create("full", 1);
    fake_graphic_show_pattern(&d->fakes[0], 320, 200, PIXMAN_x8r8g8b8, 1280, false);
    std::string link = dir + "/full";
    for (ImageFormat fmt : {IMAGE_FORMAT_PNG, IMAGE_FORMAT_PPM}) {
        // On Linux every write to /dev/full fails for lack of space. The link is made anew for
        // each format, which works only if the previous dump removed it, as symlink refuses an
        // existing name.
        ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
        DumpCall c{link.c_str(), "full", false, 0, true, fmt};
        dump(&c);
        std::string msg = error_text(c);
        if (fmt == IMAGE_FORMAT_PNG) {
            EXPECT_EQ(msg.rfind("PNG creation failed. Unable to ", 0), 0u) << msg;
        } else {
            EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
        }
        EXPECT_FALSE(exists(link));
    }
}

// ---- Remote-display refusals ----

TEST_F(DisplayCmdsTest, RemoteDisplayCommandsFailInTheirOrder)
{
    // Whether a time is well formed. Even an accepted one ends in an error here, as neither
    // display is available. The limits are those of a signed 64-bit number: 9223372036854775807
    // passes and one more does not, while the same number after "+" is refused, since adding it to
    // any positive current time would overflow.
    struct TimeRow {
        const char *time;
        bool parses;
    } times[] = {
        {"+60", true},
        {"now", true},
        {"never", true},
        {"12345", true},
        {"12x", false},
        {"+18446744073709551615", false},
        {"9223372036854775807", true},
        {"9223372036854775808", false},
        {"+9223372036854775807", false},
        {"", false},
        {"+", false},
        {"-5", false},
        {" 5", false},
    };
    for (const TimeRow &row : times) {
        for (DisplayProtocol proto : {DISPLAY_PROTOCOL_VNC, DISPLAY_PROTOCOL_SPICE}) {
            ExpirePasswordOptions opts = {};
            opts.protocol = proto;
            opts.time = const_cast<char *>(row.time);
            Error *err = nullptr;
            zmp_expire_password(&opts, &err);
            ASSERT_NE(err, nullptr);
            // The time is examined before the protocol, so a malformed one gives the same message
            // for both; only a good one gets as far as the refusal of the display.
            std::string want =
                !row.parses ? std::string("Parameter 'time' doesn't take value '") + row.time + "'"
                : proto == DISPLAY_PROTOCOL_SPICE ? "SPICE is not in use"
                                                  : "vnc is invalid, missing 'CONFIG_VNC'";
            EXPECT_EQ(error_get_pretty(err), want) << row.time;
            // Only the SPICE refusal has a class of its own; callers can tell it from the others
            // without reading the message.
            EXPECT_EQ(error_get_class(err), row.parses && proto == DISPLAY_PROTOCOL_SPICE
                                                ? ERROR_CLASS_DEVICE_NOT_ACTIVE
                                                : ERROR_CLASS_GENERIC_ERROR);
            error_free(err);
        }
    }

    Error *err = nullptr;
    SetPasswordOptions sp = {};
    sp.protocol = DISPLAY_PROTOCOL_VNC;
    sp.password = const_cast<char *>("pw");
    // For VNC the 'connected' action is judged before the availability of the display, so "fail"
    // and "keep" give different errors. With SPICE, "fail" passes that check and the display
    // itself is refused.
    sp.has_connected = true;
    sp.connected = SET_PASSWORD_ACTION_FAIL;
    zmp_set_password(&sp, &err);
    EXPECT_STREQ(error_get_pretty(err),
                 "parameter 'connected' must be 'keep' when 'protocol' is 'vnc'");
    // One err variable serves all the calls that follow, so it is freed and set to null after
    // each; a stale pointer would otherwise be read by the next check.
    error_free(err), err = nullptr;
    sp.connected = SET_PASSWORD_ACTION_KEEP;
    zmp_set_password(&sp, &err);
    EXPECT_STREQ(error_get_pretty(err), "vnc is invalid, missing 'CONFIG_VNC'");
    error_free(err), err = nullptr;
    sp.protocol = DISPLAY_PROTOCOL_SPICE;
    sp.connected = SET_PASSWORD_ACTION_FAIL;
    zmp_set_password(&sp, &err);
    EXPECT_STREQ(error_get_pretty(err), "SPICE is not in use");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_ACTIVE);
    error_free(err), err = nullptr;

    zmp_client_migrate_info("vnc", "host", true, 1, false, -1, nullptr, &err);
    EXPECT_STREQ(error_get_pretty(err), "Parameter 'protocol' expects 'spice'");
    error_free(err), err = nullptr;
    zmp_client_migrate_info("spice", "host", true, 1, false, -1, nullptr, &err);
    EXPECT_STREQ(error_get_pretty(err), "SPICE is not in use");
    error_free(err), err = nullptr;

    DisplayReloadOptions reload = {};
    zmp_display_reload(&reload, &err);
    EXPECT_STREQ(error_get_pretty(err), "vnc is invalid, missing 'CONFIG_VNC'");
    error_free(err), err = nullptr;
    DisplayUpdateOptions update = {};
    zmp_display_update(&update, &err);
    EXPECT_STREQ(error_get_pretty(err), "vnc is invalid, missing 'CONFIG_VNC'");
    error_free(err), err = nullptr;

    EXPECT_FALSE(zmp_add_client_spice(-1, false, false, false, false, &err));
    EXPECT_STREQ(error_get_pretty(err), "SPICE is not in use");
    error_free(err), err = nullptr;
    EXPECT_FALSE(zmp_add_client_dbus_display(-1, false, false, false, false, &err));
    EXPECT_STREQ(error_get_pretty(err), "D-Bus display is not in use");
    error_free(err), err = nullptr;
    // In use, the D-Bus display's own hook answers: no display object
    // accepts peer-to-peer clients.
    zuvo_dbus_display_in_use = true;
    EXPECT_FALSE(zmp_add_client_dbus_display(-1, false, false, false, false, &err));
    EXPECT_STREQ(error_get_pretty(err), "p2p connections not accepted in bus mode");
    error_free(err), err = nullptr;
    // This switch is global, so it is put back for the tests that run afterwards.
    zuvo_dbus_display_in_use = false;
}

// ---- Human monitor ----

const ZuvoInputHandler keyboard = {"kbd", INPUT_EVENT_MASK_KEY, record_event, record_sync};
// The mask decides which events a handler gets: this one takes relative moves and the tablet
// absolute ones. The names appear unchanged in the output of "info mice".
const ZuvoInputHandler mouse = {"ZUVO PS/2 Mouse", INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_BTN,
                                record_event, record_sync};
const ZuvoInputHandler tablet = {"ZUVO Tablet", INPUT_EVENT_MASK_ABS | INPUT_EVENT_MASK_BTN,
                                 record_event, record_sync};

TEST_F(DisplayCmdsTest, SendkeyParsesEachPartOrSendsNothing)
{
    add_handler(&keyboard);
    // An unknown part anywhere stops the whole line: "ctrl-foo" does not even press ctrl. Parts
    // must match in full, so "ctr" and "altx" are both refused. A number is taken as a key code,
    // and 0x1d is 29, the same code as ctrl.
    struct Row {
        const char *line;
        const char *output;
        const char *keys; // the presses, in order
    } rows[] = {
        {"sendkey ctrl-alt-delete", "", "key 29 down; key 56 down; key 111 down"},
        {"sendkey ctrl-0x1d", "", "key 29 down; key 29 down"},
        {"sendkey ctrl-<", "", "key 29 down; key 86 down"},
        {"sendkey ctrl-foo", "invalid parameter: foo\r\n", ""},
        {"sendkey ctrl-0x1dz", "invalid parameter: 0x1dz\r\n", ""},
        {"sendkey ctr-alt", "invalid parameter: ctr\r\n", ""},
        {"sendkey ctrl-altx", "invalid parameter: altx\r\n", ""},
        {"sendkey a 20", "", "key 30 down"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(hmp(row.line), row.output) << row.line;
        std::string presses;
        // The keys come out over time by way of timers. 40 steps of 10 ms give 400 ms of guest
        // time, and the small steps let a timer that is armed by an earlier one fire in its turn.
        for (int i = 0; i < 40; i++) {
            step_ms(10);
        }
        for (const std::string &e : received) {
            // Only presses are compared; releases and syncs are left out.
            if (e.find("down") != std::string::npos) {
                presses += presses.empty() ? e : "; " + e;
            }
        }
        received.clear();
        EXPECT_EQ(presses, row.keys) << row.line;
    }

    ReadLineState *rs = readline_init(nullptr, nullptr, nullptr, nullptr);
    // Only the part after the last "-" is completed: "al" matches alt and alt_r, and the
    // completion index of 2 is the length of that part.
    sendkey_completion(rs, 2, "ctrl-al");
    std::vector<std::string> got;
    for (int i = 0; i < rs->nb_completions; i++) {
        got.push_back(rs->completions[i]);
        g_free(rs->completions[i]);
    }
    rs->nb_completions = 0;
    EXPECT_EQ(got, (std::vector<std::string>{"alt", "alt_r"}));
    EXPECT_EQ(rs->completion_index, 2);
    readline_free(rs);
    rs = readline_init(nullptr, nullptr, nullptr, nullptr);
    // With a count of 3 the key argument is already past, so nothing is offered although "al"
    // would match key names.
    sendkey_completion(rs, 3, "al");
    EXPECT_EQ(rs->nb_completions, 0);
    readline_free(rs);
}

TEST_F(DisplayCmdsTest, MouseCommandsAndInfoMice)
{
    EXPECT_EQ(hmp("info mice"), "No mouse devices connected\r\n");
    add_handler(&mouse);
    add_handler(&tablet);
    // The index is read from the query and not written into the test. The current mouse comes
    // last, so the second entry is the PS/2 mouse, and the tablet, registered right after it, has
    // the next number.
    MouseInfoList *mice = zmp_query_mice(&error_abort);
    int ps2 = int(mice->next->value->index);
    zapi_free_MouseInfoList(mice);
    std::string p = std::to_string(ps2), t = std::to_string(ps2 + 1);
    // The list comes out with the current (first registered) mouse last.
    EXPECT_EQ(hmp("info mice"), "  Mouse #" + t + ": ZUVO Tablet (absolute)\r\n* Mouse #" + p +
                                    ": ZUVO PS/2 Mouse\r\n");
    EXPECT_EQ(hmp("mouse_set " + t), "");
    EXPECT_EQ(hmp("info mice"), "  Mouse #" + p + ": ZUVO PS/2 Mouse\r\n* Mouse #" + t +
                                    ": ZUVO Tablet (absolute)\r\n");
    // Back to the relative mouse, because the tablet's mask has no relative moves and the
    // mouse_move checks below would record none.
    EXPECT_EQ(hmp("mouse_set " + p), "");
    EXPECT_EQ(hmp("mouse_set 999"), "Error: Mouse at index '999' not found\r\n");
    take();

    // The argument is the set of buttons held down, 1 for left, 2 for right and 4 for middle, and
    // only changes from the previous set are sent. So 1 then 3 adds right, 3 again sends nothing,
    // not even a sync, and 3 then 4 changes all three. These commands depend on their order.
    hmp("mouse_button 1");
    EXPECT_EQ(take(), "btn left down; sync");
    hmp("mouse_button 3");
    EXPECT_EQ(take(), "btn right down; sync");
    hmp("mouse_button 3");
    EXPECT_EQ(take(), "");
    hmp("mouse_button 4");
    EXPECT_EQ(take(), "btn left up; btn middle down; btn right up; sync");
    hmp("mouse_button 0");
    EXPECT_EQ(take(), "btn middle up; sync");

    // A wheel step is a press and a release, each with its own sync, and the motion shares the
    // first of these.
    hmp("mouse_move 10 -5 -1");
    EXPECT_EQ(take(), "rel x=10; rel y=-5; btn wheel-down down; sync; btn wheel-down up; sync");
    // Numbers follow C notation, so 0x10 is 16 and 010 is octal 8. A wheel value of 2 still gives
    // a single step: only its sign counts.
    hmp("mouse_move 0x10 010 2");
    EXPECT_EQ(take(), "rel x=16; rel y=8; btn wheel-up down; sync; btn wheel-up up; sync");
    // Text that is no number counts as 0 and the move is still sent. A wheel value of 0 adds no
    // button events.
    hmp("mouse_move junk 3 0");
    EXPECT_EQ(take(), "rel x=0; rel y=3; sync");
}

TEST_F(DisplayCmdsTest, HumanScreendumpAndRemoteDisplayCommands)
{
    TestGraphicDev *d = test_graphic_dev_create("hmpdump", 1);
    fake_graphic_show_pattern(&d->fakes[0], 8, 2, PIXMAN_x8r8g8b8, 32, false);
    std::string f = dir + "/h.png";
    EXPECT_EQ(hmp("screendump " + f + " -f png hmpdump"), "");
    // A PNG file starts with a byte outside ASCII followed by these three letters, so the
    // comparison begins at offset 1.
    EXPECT_EQ(read_file(f).substr(1, 3), "PNG");
    // The same name without -f now gives PPM, replacing the PNG file; the last argument is the
    // head.
    EXPECT_EQ(hmp("screendump " + f + " hmpdump 0"), "");
    EXPECT_EQ(read_file(f).substr(0, 3), "P6\n");
    EXPECT_EQ(hmp("screendump " + f + " -f gif hmpdump"),
              "Error: invalid parameter value: gif\r\n");
    EXPECT_EQ(hmp("expire_password spice soon"),
              "Error: Parameter 'time' doesn't take value 'soon'\r\n");
    EXPECT_EQ(hmp("expire_password spice now"), "Error: SPICE is not in use\r\n");
    EXPECT_EQ(hmp("set_password vnc pw -d 0 fail"),
              "Error: parameter 'connected' must be 'keep' when 'protocol' is 'vnc'\r\n");
    EXPECT_EQ(hmp("client_migrate_info vnc host 5900"),
              "Error: Parameter 'protocol' expects 'spice'\r\n");
}

} // namespace

namespace
{
// ---- Device addresses ----

PCIDevice *add_pci(PCIBus *bus, const char *type, int devfn)
{
    DeviceState *dev = zdev_new(type);
    if (!strcmp(type, TYPE_PCI_BRIDGE_DEV)) {
        object_property_set_int(OBJECT(dev), "chassis_nr", 1, &error_abort);
    }
    // Properties, here and above, are set before the device is realized. The devfn packs the slot
    // above three bits of function, so PCI_DEVFN(0x1f, 5) is 253.
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    // This gives up the reference from creation; the pointer returned below relies on the bus
    // keeping the device alive.
    zdev_realize_and_unref(dev, BUS(bus), &error_abort);
    return PCI_DEVICE(dev);
}

std::string address_of(ZuvoConsole *con, size_t size)
{
    // One byte more than the callee is told about, filled with '#', so that a write past the given
    // size shows up.
    std::vector<char> buf(size + 1, '#');
    Error *err = nullptr;
    bool ok = zuvo_console_fill_device_address(con, buf.data(), size, &err);
    std::string s = ok ? std::string(buf.data()) : error_get_pretty(err);
    // The return value and the error must agree: success without an error, failure with one.
    EXPECT_EQ(ok, err == nullptr);
    EXPECT_EQ(buf[size], '#') << "written beyond the buffer";
    error_free(err);
    return s;
}

TEST_F(DisplayCmdsTest, PciAddressesOfConsoles)
{
    bzl_lock(); // memory and device changes happen under the big lock
    // The memory is set up once in a process, however often the test is repeated in it.
    static bool memory_ready;
    if (!memory_ready) {
        machine_memory_init();
        memory_ready = true;
    }
    PCIHostState *host = test_pci_host_new(0);
    GraphicHwOps ops = {};
    PCIDevice *on_root = add_pci(host->bus, TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0));
    PCIDevice *bridge = add_pci(host->bus, TYPE_PCI_BRIDGE_DEV, PCI_DEVFN(0x1e, 0));
    PCIDevice *behind =
        add_pci(pci_bridge_get_sec_bus(PCI_BRIDGE(bridge)), TYPE_TEST_PCI_FN, PCI_DEVFN(2, 0));
    PCIDevice *fn5 = add_pci(host->bus, TYPE_TEST_PCI_FN, PCI_DEVFN(0x1f, 5));
    ZuvoConsole *c1 = zuvo_graphic_console_create(DEVICE(on_root), 0, &ops, nullptr);
    ZuvoConsole *c2 = zuvo_graphic_console_create(DEVICE(behind), 0, &ops, nullptr);
    ZuvoConsole *c3 = zuvo_graphic_console_create(DEVICE(fn5), 0, &ops, nullptr);
    // Two consoles without a PCI address: one whose device is not on a PCI bus and, below, one
    // with no device at all.
    TestGraphicDev *sysbus = test_graphic_dev_create(nullptr, 1);
    FakeGraphic none;
    fake_graphic_attach(&none, nullptr, 0);

    const char *too_many = "Setting device address of a display device: Too many PCI devices in "
                           "the chain.";
    const char *not_pci = "Setting device address of a display device: Not a PCI device.";
    EXPECT_EQ(address_of(c1, 256), "pci/0000/02.0");
    EXPECT_EQ(address_of(c2, 256), "pci/0000/1e.0/02.0");
    EXPECT_EQ(address_of(c3, 256), "pci/0000/1f.5");
    // The path has 18 characters, so 19 bytes are just enough with the terminating null.
    EXPECT_EQ(address_of(c2, 19), "pci/0000/1e.0/02.0"); // exactly fits with its end
    // Any lack of room gives this message. 18 bytes miss the null, 13 hold the path up to the
    // bridge but not its end, 8 hold just "pci/0000", and with 0 not a single byte may be written.
    EXPECT_EQ(address_of(c2, 18), too_many);
    EXPECT_EQ(address_of(c2, 13), too_many);
    EXPECT_EQ(address_of(c1, 8), too_many);
    EXPECT_EQ(address_of(c1, 0), too_many);
    EXPECT_EQ(address_of(sysbus->fakes[0].con, 256), not_pci);
    EXPECT_EQ(address_of(none.con, 256), not_pci);
    bzl_unlock();
}
} // namespace
