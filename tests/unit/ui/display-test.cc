// The registry of display front ends: the default choice, early and late
// initialisation, the text-console device spec, the help text, clean-up.
#include <gtest/gtest.h>

#include "ui/console.h"

namespace
{
// The hooks below add to these counters and nothing resets them, so each expected value is a
// running total for the process.
int inits, early_inits;
// Each clean-up hook appends its own name and a space, so the string shows which hooks ran and in
// what order.
std::string cleanups;

// Leaves out the early hook and the device string, which designated initialisers set to null: the
// registry has to cope with both.
ZuvoDisplay curses_display = {
    .type = DISPLAY_TYPE_CURSES,
    .init = [](DisplayState *, DisplayOptions *) { inits++; },
    .cleanup = [] { cleanups += "curses "; },
};
// The only one of these three with its own console device string.
ZuvoDisplay dbus_display = {
    .type = DISPLAY_TYPE_DBUS,
    .early_init = [](DisplayOptions *) { early_inits++; },
    .init = [](DisplayState *, DisplayOptions *) { inits++; },
    .cleanup = [] { cleanups += "dbus "; },
    .vc = "vc",
};
ZuvoDisplay sdl_display = {
    .type = DISPLAY_TYPE_SDL,
    .early_init = [](DisplayOptions *) { early_inits++; },
    .init = [](DisplayState *, DisplayOptions *) { inits++; },
    .cleanup = [] { cleanups += "sdl "; },
};

// Everything but the type is zeroed, so the type alone drives the registry calls.
DisplayOptions opts(DisplayType t)
{
    DisplayOptions o = {};
    o.type = t;
    return o;
}

TEST(DisplayRegistry, UnavailableDisplaysEndTheProgram)
{
    // Every front end is built in: the child forgets the D-Bus one.
    DisplayOptions o = opts(DISPLAY_TYPE_DBUS);
    // The block runs in a child process, so the forgotten entry is missing only there and the
    // parent's registry still has it.
    EXPECT_EXIT(
        {
            zuvo_display_forget_for_test(DISPLAY_TYPE_DBUS);
            zuvo_display_early_init(&o);
        },
        testing::ExitedWithCode(1), "Display 'dbus' is not available\\.");
    DisplayOptions none = opts(DISPLAY_TYPE_NONE);
    // "none" goes through both steps without ending the program, even with a null display state.
    zuvo_display_early_init(&none);
    zuvo_display_init(nullptr, &none);
    DisplayOptions def = opts(DISPLAY_TYPE_DEFAULT);
    // The choice is written back into the options, replacing DISPLAY_TYPE_DEFAULT.
    EXPECT_TRUE(zuvo_display_find_default(&def));
    EXPECT_EQ(def.type, DISPLAY_TYPE_SDL);
}

TEST(DisplayRegistry, RegisteredDisplaysInitAndCleanUp)
{
    zuvo_display_register(&curses_display);
    zuvo_display_register(&dbus_display);
    DisplayOptions def = opts(DISPLAY_TYPE_DEFAULT);
    // Only the window front end is a default.
    EXPECT_TRUE(zuvo_display_find_default(&def));
    EXPECT_EQ(def.type, DISPLAY_TYPE_SDL);
    // The search above overwrote the type; setting it back makes the search after the SDL
    // registration a real one.
    def = opts(DISPLAY_TYPE_DEFAULT);

    DisplayOptions curses = opts(DISPLAY_TYPE_CURSES), dbus = opts(DISPLAY_TYPE_DBUS);
    zuvo_display_early_init(&curses); // no early hook: nothing
    zuvo_display_early_init(&dbus);
    // Curses added nothing, D-Bus added one.
    EXPECT_EQ(early_inits, 1);
    zuvo_display_init(nullptr, &curses);
    EXPECT_EQ(inits, 1);
    EXPECT_STREQ(zuvo_display_get_vc(&curses), "vc:80Cx24C");
    EXPECT_STREQ(zuvo_display_get_vc(&dbus), "vc");
    DisplayOptions sdl = opts(DISPLAY_TYPE_SDL);
    EXPECT_STREQ(zuvo_display_get_vc(&sdl), "vc:80Cx24C"); // no device string of its own

    zuvo_display_register(&sdl_display);
    EXPECT_TRUE(zuvo_display_find_default(&def));
    EXPECT_EQ(def.type, DISPLAY_TYPE_SDL);
    EXPECT_STREQ(zuvo_display_get_vc(&sdl), "vc:80Cx24C");
    zuvo_display_cleanup();
    // Clean-up does not follow the order of registration, which was curses, dbus, sdl; it matches
    // the order of the help text below.
    EXPECT_EQ(cleanups, "sdl curses dbus ");

    testing::internal::CaptureStdout();
    zuvo_display_help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Available display backend types:\n"
              "none\n"
              "sdl\n"
              "curses\n"
              "dbus\n"
              "\n"
              "Some display backends support suboptions, which can be set with\n"
              "   -display backend,option=value,option=value...\n"
              "For a short list of the suboptions for each display, see the top-level -help "
              "output; more detail is in the documentation.\n");

    // A later registration for the same type replaces the earlier.
    static ZuvoDisplay curses2 = {.type = DISPLAY_TYPE_CURSES, .vc = "vc:1x1"};
    // This entry is static because it is still registered when the test body returns.
    zuvo_display_register(&curses2);
    EXPECT_STREQ(zuvo_display_get_vc(&curses), "vc:1x1");
    // Type 5 lies outside the valid range, and the failed check names the limit.
    static ZuvoDisplay bad = {.type = DisplayType(5)};
    EXPECT_DEATH(zuvo_display_register(&bad), "DISPLAY_TYPE__MAX");
}
} // namespace
