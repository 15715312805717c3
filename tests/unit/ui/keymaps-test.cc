// Keyboard layout files: the line rules, the four-code limit, and the
// choice among a keysym's codes by held modifiers and keys.
#include <gtest/gtest.h>

#include "ui/keymaps.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "test-util.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace
{
// The keysym table handed to the loader, ended by the null name. "multi" stands in no layout
// below, so it serves the lookup that finds nothing; "nosuchname" in the first layout is missing
// here on purpose.
const name2keysym_t names[] = {
    {"a", 0x61},        {"A", 0x41},       {"b", 0x62},          {"exclam", 0x21}, {"1", 0x31},
    {"Return", 0xff0d}, {"multi", 0x7000}, {"EuroSign", 0x20ac}, {"KP_1", 0xffb1}, {nullptr, 0},
};

void write_layout(const char *path, const std::string &text)
{
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before a loader opens it. An existing file is truncated.
    std::ofstream(path) << text;
}

TEST(Keymaps, LineRules)
{
    // Usable lines are mixed with ones the loader has to pass over without an error: a comment,
    // "map", an unknown name, an empty line and a line with no name.
    write_layout("test-layout", "# a comment line\n"
                                "map 0x409\n"
                                "a 0x1e addupper\n"
                                "nosuchname 0x30\n"
                                "\n"
                                " 0x10\n"
                                "exclam 0x02 shift\n"
                                "1 0x02\n"
                                "Return 0x1c\n"
                                "U20AC 0x12 altgr\n"
                                "U00 0x13\n"
                                "b 0x30 ctrl\n");
    kbd_layout_t *k = kbd_layout_new(names, "test-layout", &error_abort);
    ASSERT_NE(k, nullptr);
    // The low byte is the key number and higher bits are modifiers: shift 0x100, ctrl 0x200, altgr
    // 0x800. So "exclam 0x02 shift" gives 0x102 and "U20AC 0x12 altgr" 0x812. "addupper" on a also
    // defines A, as 0x1e with shift: 0x11e.
    struct Case {
        int keysym;
        int code;
    } cases[] = {{0x61, 0x1e},   {0x41, 0x11e},   {0x21, 0x102}, {0x31, 0x02},
                 {0xff0d, 0x1c}, {0x20ac, 0x812}, {0x62, 0x230}};
    for (const Case &c : cases) {
        EXPECT_EQ(keysym2scancode(k, c.keysym, nullptr, true), c.code) << std::hex << c.keysym;
    }
    // The capture encloses this single lookup, so the warning can come from nowhere else; 28672 is
    // 0x7000 in decimal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(keysym2scancode(k, 0x7000, nullptr, true), 0); // named, but not in the file
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("warning: no scancode found for keysym 28672"),
        std::string::npos);
    kbd_layout_free(k);
    kbd_layout_free(nullptr);
}

TEST(Keymaps, RefusedFiles)
{
    // The good first line does not help: one include line makes the whole load fail.
    write_layout("with-include", "a 0x1e\ninclude common\n");
    Error *err = nullptr;
    EXPECT_EQ(kbd_layout_new(names, "with-include", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "keymap include files are not supported any more");
    error_free(err);
    // Cleared so that the assertion below speaks of the second load and not of the freed error.
    err = nullptr;
    EXPECT_EQ(kbd_layout_new(names, "no-such-layout", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "could not find keymap file for language 'no-such-layout'");
    error_free(err);
}

// A layout is a name: one that reads as a path is refused even when a file
// stands there, absolute, relative or climbing out of a data directory.
TEST(Keymaps, NamesThatAreFilePathsAreRefused)
{
    write_layout("test-layout", "a 0x1e\n");
    ASSERT_EQ(mkdir("keymaps", 0700), 0);
    write_layout("keymaps/inner", "a 0x1e\n");
    // With the temporary directory as a data directory, keymaps/inner becomes a layout reachable
    // by the plain name "inner".
    zuvo_add_data_dir(g_strdup(zuvo_test_tmpdir().c_str()));
    std::string absolute = zuvo_test_tmpdir() + "/test-layout";
    // The array keeps a pointer into "absolute", so that string has to live as long as the loop.
    const char *refused[] = {
        absolute.c_str(), "./test-layout", "keymaps/inner", "../keymaps/inner", "..",
        "../test-layout"};
    for (const char *name : refused) {
        Error *err = nullptr;
        EXPECT_EQ(kbd_layout_new(names, name, &err), nullptr) << name;
        ASSERT_NE(err, nullptr) << name;
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  std::string("could not find keymap file for language '") + name + "'");
        error_free(err);
    }
    // The same files by their names still load.
    for (const char *name : {"test-layout", "inner"}) {
        kbd_layout_t *k = kbd_layout_new(names, name, &error_abort);
        EXPECT_EQ(keysym2scancode(k, 0x61, nullptr, true), 0x1e) << name;
        kbd_layout_free(k);
    }
}

TEST(Keymaps, AtMostFourCodesAndTheChoiceAmongThem)
{
    // Five lines for one keysym: the first four are kept as 0x1e, 0x11f, 0x820 and 0x221, and 0x22
    // is dropped with a warning.
    write_layout("many", "a 0x1e\n"
                         "a 0x1f shift\n"
                         "a 0x20 altgr\n"
                         "a 0x21 ctrl\n"
                         "a 0x22\n"
                         "KP_1 0x4f\n");
    testing::internal::CaptureStderr();
    kbd_layout_t *k = kbd_layout_new(names, "many", &error_abort);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("warning: more than 4 keycodes for keysym 97"),
        std::string::npos);
    ZKbdState *kbd = zkbd_state_init(nullptr);
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, true), 0x1e);
    zkbd_state_key_event(kbd, 42, true); // shift
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, true), 0x11f);
    zkbd_state_key_event(kbd, 29, true); // and ctrl: no code has both
    // With no exact match for the held modifiers the choice falls back to the first code of the
    // file, 0x1e.
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, true), 0x1e);
    zkbd_state_key_event(kbd, 42, false);
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, true), 0x221);
    zkbd_state_key_event(kbd, 29, false);
    zkbd_state_key_event(kbd, 100, true); // AltGr
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, true), 0x820);
    // A release picks the code whose key is held.
    zkbd_state_key_event(kbd, 33, true); // key number 0x21
    // 33 is 0x21, so the held key selects 0x221 although AltGr is down and ctrl is not. Once that
    // key is up the answer is the first code, not AltGr's 0x820: a release does not look at
    // modifiers here.
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, false), 0x221);
    zkbd_state_key_event(kbd, 33, false);
    EXPECT_EQ(keysym2scancode(k, 0x61, kbd, false), 0x1e);
    EXPECT_EQ(keysym2scancode(k, 0x61, nullptr, false), 0x1e);
    // 0xffae, the keypad's decimal point, counts although the layout does not list it; 0xffad, the
    // keypad's minus, does not.
    EXPECT_TRUE(keysym_is_numlock(k, 0xffb1));
    EXPECT_TRUE(keysym_is_numlock(k, 0xffae));
    EXPECT_FALSE(keysym_is_numlock(k, 0xffad));
    EXPECT_TRUE(keycode_is_keypad(k, 0x4f));
    EXPECT_FALSE(keycode_is_keypad(k, 0x54));
    zkbd_state_free(kbd);
    kbd_layout_free(k);
}

TEST(Keymaps, TheEnglishLayoutTypesWhatItSays)
{
    zuvo_add_data_dir(g_strdup(ZUVO_BUILD_DIR));
    kbd_layout_t *k = kbd_layout_new(names, "en-us", &error_abort);
    ASSERT_NE(k, nullptr);
    struct Case {
        int keysym;
        int code;
        unsigned lnx; // the key it is on
    } cases[] = {{0x61, 0x1e, 30}, {0x41, 0x11e, 30},  {0x21, 0x102, 2},
                 {0x31, 0x02, 2},  {0xff0d, 0x1c, 28}, {0xffb1, 0x4f, 79}};
    for (const Case &c : cases) {
        // Plain codes are looked up as presses and those with modifier bits as releases: 0x1e is
        // below 0x100, 0x11e is not. Without a keyboard state both must give the listed code.
        int code = keysym2scancode(k, c.keysym, nullptr, c.code < 0x100);
        EXPECT_EQ(code, c.code) << std::hex << c.keysym;
        // The mask removes the modifier bits, so 0x11e and 0x1e both lead to Linux key 30.
        EXPECT_EQ(zuvo_input_key_number_to_linux(code & SCANCODE_KEYMASK), c.lnx);
    }
    kbd_layout_free(k);
}
} // namespace
