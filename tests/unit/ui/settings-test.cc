// The boot-disk chooser's rules and the image browser's listing, without a
// frame: the zcow2 test, "Up", the listing of a real directory against
// find(1) with the same rules, the selection rules over a real preferences
// file that can be made unwritable, and the diagnostic mode change against
// an adapter that can refuse.
#include <gtest/gtest.h>

#include "test-util.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "ui/sdl2-seams.h"
#include "util/osdep.h"

#include <fstream>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Settings : public ::testing::Test
{
  protected:
    std::string base;

    void SetUp() override
    {
        base = zuvo_test_tmpdir() + "/base/";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ombrix_preferences_override_base_dir(base.c_str());
        ombrix_ui_hdd_image.clear();
        ombrix_ui_hdd_image_missing = false;
        ombrix_ui_hdd_restart_required = false;
        ombrix_ui_show_restart_warning = false;
        ombrix_ui_show_diagnostic_restart_warning = false;
        ombrix_ui_browser_error.clear();
        ombrix_ui_settings_error.clear();
        ombrix_ui_diagnostic_mode = 1;
    }
    void TearDown() override
    {
        sdl2_capture_set_double(nullptr);
        ombrix_preferences_override_base_dir(nullptr);
    }
    void touch(const std::string &path) { std::ofstream(path) << "x"; }
    // Makes every save of the preferences fail: the file is a directory.
    void unwritable() { ASSERT_EQ(mkdir((base + "preferences.ini").c_str(), 0700), 0); }
};

TEST_F(Settings, Zcow2ExtensionAndUp)
{
    const struct {
        const char *path;
        bool zcow2;
    } names[] = {
        {"X.ZCOW2", true},      {"a.zcow2", true},     {"/d/a.Zcow2", true}, {".zcow2", false},
        {"a.zcow2.bak", false}, {"dir.zcow2/", false}, {"noext", false},     {"a.zcow", false},
    };
    for (const auto &n : names) {
        EXPECT_EQ(ombrix_ui_is_zcow2(n.path), n.zcow2) << n.path;
    }
    EXPECT_FALSE(ombrix_ui_is_zcow2(nullptr));

    const struct {
        const char *from, *to;
    } ups[] = {
        {"/", "/"}, {".", "."}, {"/a/b/", "/a/b"}, {"/a/b", "/a"}, {"/a", "/"}, {"name", "name"},
    };
    for (const auto &u : ups) {
        std::string dir = u.from;
        ombrix_ui_browser_up(dir);
        EXPECT_EQ(dir, u.to) << "Up from " << u.from;
    }
    // The start directory is the base directory with its separator, so the
    // first Up lists the same directory again.
    std::string dir = ombrix_ui_browser_start_directory();
    EXPECT_EQ(dir, base);
    ombrix_ui_browser_up(dir);
    EXPECT_EQ(dir + "/", base);
    ombrix_preferences_override_base_dir("");
    EXPECT_EQ(ombrix_ui_browser_start_directory(), ".");
}

TEST_F(Settings, ListingAgainstFind)
{
    std::string d = base + "list";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    for (const char *f : {"a.zcow2", "B.ZCOW2", "notes.txt", "disc.iso", "noext"}) {
        touch(d + "/" + f);
    }
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((d + "/sub").c_str(), (d + "/to-sub").c_str()), 0);
    ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/broken.zcow2").c_str()), 0);
    ASSERT_EQ(symlink((d + "/a.zcow2").c_str(), (d + "/link.zcow2").c_str()), 0);
    touch(d + "/caf\xe9.zcow2"); // Latin-1: no UTF-8 name

    bool error = true;
    std::vector<OmbrixBrowserEntry> got = ombrix_ui_browser_list(d, &error);
    EXPECT_FALSE(error);
    std::set<std::string> listed;
    for (const OmbrixBrowserEntry &e : got) {
        EXPECT_EQ(e.path, fs::path(d) / e.name);
        listed.insert(std::string(e.directory ? "d " : "f ") + e.name);
    }
    // find's view with the same rules: types following links, broken links
    // and names that are not UTF-8 left out.
    std::set<std::string> want;
    std::string cmd = "find '" + d + "' -mindepth 1 -maxdepth 1 -printf '%Y %f\\n'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        l.pop_back();
        char type = l[0];
        std::string name = l.substr(2);
        if (type == 'N' || type == 'L' || !g_utf8_validate(name.c_str(), -1, nullptr)) {
            continue;
        }
        want.insert(std::string(type == 'd' ? "d " : "f ") + name);
    }
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(listed, want);
    EXPECT_EQ(want.size(), 8u) << "five files, two directories and the good link";
    EXPECT_TRUE(listed.count("d to-sub")) << "a link to a directory is a directory";

    // The chooser's filter over them.
    std::set<std::string> shown;
    for (const OmbrixBrowserEntry &e : got) {
        if (e.directory || ombrix_ui_hdd_family.listed(e.path.filename())) {
            shown.insert(e.name);
        }
    }
    EXPECT_EQ(shown, (std::set<std::string>{"a.zcow2", "B.ZCOW2", "sub", "to-sub", "link.zcow2"}));

    // A directory that cannot be read: an error and nothing listed.
    for (std::string bad : {d + "/missing", d + "/notes.txt"}) {
        got = ombrix_ui_browser_list(bad, &error);
        EXPECT_TRUE(error) << bad;
        EXPECT_TRUE(got.empty()) << bad;
    }
}

TEST_F(Settings, ChooserSelectionRules)
{
    touch(base + "disk.zcow2");
    touch(base + "other.zcow2");
    touch(base + "notes.txt");
    ASSERT_EQ(mkdir((base + "dir.zcow2").c_str(), 0700), 0);

    // Not a regular zcow2 file: refused with the family's line.
    for (std::string bad : {base + "notes.txt", base + "dir.zcow2", base + "gone.zcow2"}) {
        ombrix_ui_browser_error.clear();
        EXPECT_FALSE(ombrix_ui_hdd_select(bad)) << bad;
        EXPECT_EQ(ombrix_ui_browser_error, "Select an existing .zcow2 disk image.") << bad;
    }
    EXPECT_FALSE(ombrix_ui_hdd_restart_required);

    // A new disk: saved (relative under the base directory), taken, the
    // notice requested, the chooser closed.
    ombrix_ui_browser_error.clear();
    EXPECT_TRUE(ombrix_ui_hdd_select(base + "disk.zcow2"));
    EXPECT_EQ(ombrix_ui_hdd_image, base + "disk.zcow2");
    EXPECT_TRUE(ombrix_ui_hdd_restart_required);
    EXPECT_TRUE(ombrix_ui_show_restart_warning);
    EXPECT_NE(slurp(base + "preferences.ini").find("HDDImage=disk.zcow2"), std::string::npos);
    EXPECT_FALSE(ombrix_ui_can_start_machine()) << "for the rest of the run";

    // The configured, present disk again: nothing, the chooser stays open.
    ombrix_ui_show_restart_warning = false;
    std::string before = slurp(base + "preferences.ini");
    EXPECT_FALSE(ombrix_ui_hdd_select(base + "disk.zcow2"));
    EXPECT_FALSE(ombrix_ui_show_restart_warning);
    EXPECT_EQ(slurp(base + "preferences.ini"), before);

    // The configured disk while marked missing: the mark goes, a restart.
    ombrix_ui_hdd_image_missing = true;
    ombrix_ui_hdd_restart_required = false;
    EXPECT_TRUE(ombrix_ui_hdd_select(base + "disk.zcow2"));
    EXPECT_FALSE(ombrix_ui_hdd_image_missing);
    EXPECT_TRUE(ombrix_ui_hdd_restart_required);
    EXPECT_TRUE(ombrix_ui_show_restart_warning);

    // A relative entry is made absolute first.
    std::string cwd = fs::current_path();
    fs::current_path(base);
    EXPECT_TRUE(ombrix_ui_hdd_select("other.zcow2"));
    fs::current_path(cwd);
    EXPECT_EQ(ombrix_ui_hdd_image, base + "other.zcow2");

    // A save that fails changes nothing and keeps the chooser open.
    ASSERT_EQ(unlink((base + "preferences.ini").c_str()), 0);
    unwritable();
    EXPECT_FALSE(ombrix_ui_hdd_select(base + "disk.zcow2"));
    EXPECT_EQ(ombrix_ui_browser_error, "Could not save preferences.ini.");
    EXPECT_EQ(ombrix_ui_hdd_image, base + "other.zcow2");
}

// The adapter's side of the diagnostic mode, as a double.
std::vector<int> adapter_modes;
bool adapter_refuses;
bool capturing;

TEST_F(Settings, DiagnosticModeChange)
{
    static const Sdl2CaptureDouble d = {
        .full_capture_enabled = [] { return false; },
        .log_full_capture_message = nullptr,
        .set_diagnostic_mode =
            [](int mode) {
                adapter_modes.push_back(mode);
                return !adapter_refuses;
            },
        .capture_active = [] { return capturing; },
    };
    sdl2_capture_set_double(&d);
    adapter_modes.clear();

    // The adapter refuses: nothing else happens, no message.
    adapter_refuses = true;
    ombrix_ui_change_diagnostic_mode(2);
    EXPECT_EQ(adapter_modes, std::vector<int>{2});
    EXPECT_EQ(ombrix_ui_diagnostic_mode, 1);
    EXPECT_EQ(ombrix_ui_settings_error, "");
    EXPECT_FALSE(g_file_test((base + "preferences.ini").c_str(), G_FILE_TEST_EXISTS));

    // Saved: the mode is taken and the notice requested.
    adapter_refuses = false;
    adapter_modes.clear();
    ombrix_ui_change_diagnostic_mode(2);
    EXPECT_EQ(adapter_modes, std::vector<int>{2});
    EXPECT_EQ(ombrix_ui_diagnostic_mode, 2);
    EXPECT_TRUE(ombrix_ui_show_diagnostic_restart_warning);
    EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), 2);

    // The save fails: the adapter goes back to the old mode.
    ASSERT_EQ(unlink((base + "preferences.ini").c_str()), 0);
    unwritable();
    adapter_modes.clear();
    ombrix_ui_show_diagnostic_restart_warning = false;
    ombrix_ui_change_diagnostic_mode(1);
    EXPECT_EQ(adapter_modes, (std::vector<int>{1, 2}));
    EXPECT_EQ(ombrix_ui_diagnostic_mode, 2);
    EXPECT_EQ(ombrix_ui_settings_error, "Could not save diagnostic logging preference.");
    EXPECT_FALSE(ombrix_ui_show_diagnostic_restart_warning);

    // The one hint line.
    EXPECT_STREQ(ombrix_ui_diagnostic_hint(), "Ctrl+Alt+L starts a full 2-second diagnostic capture.");
    ombrix_ui_diagnostic_mode = 1;
    EXPECT_STREQ(ombrix_ui_diagnostic_hint(), "Ctrl+Alt+L starts/stops a compact performance log.");
    capturing = true;
    EXPECT_STREQ(ombrix_ui_diagnostic_hint(), "Stop the active capture before changing this setting.");
    capturing = false;
}

} // namespace
