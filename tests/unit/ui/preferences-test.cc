// The preferences file in a private base directory: defaults, refused
// values, paths stored relative below the base and absolute elsewhere,
// unknown content kept byte for byte, and every written file read back by
// Python's configparser.
#include <gtest/gtest.h>

#include "test-util.h"
#include "ui/preferences.h"
#include "util/osdep.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace
{
// Exercises the ombrix_preferences getters and setters on a real file, from both sides: a test
// writes raw text and asks the getters, or calls a setter and inspects the bytes it left. The
// fixture creates the base directory and points the module at it before a test body runs, and
// drops that override afterwards. Tests compare exact bytes through slurp, meaning through the
// fixture's configparser, and returned paths through take, which also frees them. The override is
// shared module state, so a test that changes it affects the calls that follow.
std::string slurp(const std::string &file)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // so a missing file and an empty one look alike here.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &file, const std::string &text)
{
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller reads the file. Earlier content is truncated.
    std::ofstream(file, std::ios::binary) << text;
}

// Takes ownership of a getter's string and releases it with g_free, which accepts null. Null
// becomes "(null)", so a missing value shows up as a failed comparison instead of being passed to
// std::string.
std::string take(char *s)
{
    std::string r = s ? s : "(null)";
    g_free(s);
    return r;
}

class Preferences : public ::testing::Test
{
  protected:
    std::string base; // with a trailing separator, as SDL gives it
    // Only the path is set up; the file itself does not exist until a test or a setter writes it.
    std::string file;

    void SetUp() override
    {
        // The base directory is not the current one, so that a path taken
        // against the wrong one shows.
        base = zuvo_test_tmpdir() + "/base/";
        // mkdir fails if the directory is already there, so no file from an earlier run can leak
        // in. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        file = base + "preferences.ini";
        ombrix_preferences_override_base_dir(base.c_str());
    }
    // Null returns to the program's own directory, whereas "" means no base directory at all.
    void TearDown() override { ombrix_preferences_override_base_dir(nullptr); }

    // What Python's configparser reads: "group.key=value" lines, sorted.
    std::string configparser()
    {
        std::string script = zuvo_test_tmpdir() + "/read.py";
        // configparser lower-cases keys by default; setting optionxform to str keeps HDDImage from
        // coming out as hddimage. The raw parser also leaves percent signs in values alone.
        spit(script, "import configparser, sys\n"
                     "c = configparser.RawConfigParser()\n"
                     "c.optionxform = str\n"
                     "c.read_file(open(sys.argv[1]))\n"
                     "for s in sorted(c.sections()):\n"
                     "    for k in sorted(c[s]):\n"
                     "        print(f'{s}.{k}={c[s][k]}')\n");
        std::string cmd = std::string(ZUVO_PYTHON) + " '" + script + "' '" + file + "'";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        // Reads to the end of the output before pclose, so the script is never cut off while
        // printing.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        // A parse error ends Python with a non-zero status, which pclose returns. The check is not
        // fatal, so the caller still gets whatever was printed.
        EXPECT_EQ(pclose(p), 0) << "configparser could not read:\n" << slurp(file);
        return out;
    }
};

TEST_F(Preferences, DefaultsWithoutFileOrBase)
{
    // The order matters: the second pass leaves the empty base in force, and the checks after the
    // loop rely on it.
    for (bool has_base : {true, false}) {
        SCOPED_TRACE(has_base ? "no file" : "no base directory");
        if (!has_base) {
            ombrix_preferences_override_base_dir("");
        }
        EXPECT_EQ(ombrix_preferences_get_hdd_image(), nullptr);
        EXPECT_EQ(ombrix_preferences_get_floppy_image(), nullptr);
        EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), 1);
        EXPECT_FALSE(ombrix_preferences_get_hide_usage_guide());
        EXPECT_FALSE(ombrix_preferences_get_start_fullscreen());
    }
    EXPECT_EQ(ombrix_preferences_base_dir(), nullptr);
    EXPECT_FALSE(ombrix_preferences_set_start_fullscreen(true)) << "nowhere to write";
    EXPECT_FALSE(ombrix_preferences_set_hdd_image("/x.img"));
    ombrix_preferences_override_base_dir(base.c_str());
    // Neither reading defaults nor the refused sets may create the file.
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Preferences, ProgramsOwnBaseDirectory)
{
    ombrix_preferences_override_base_dir(nullptr);
    std::string own = take(ombrix_preferences_base_dir());
    char *exe = g_file_read_link("/proc/self/exe", nullptr);
    char *dir = g_path_get_dirname(exe);
    // g_path_get_dirname gives no trailing separator, but the base directory must have one.
    EXPECT_EQ(own, std::string(dir) + "/");
    g_free(dir);
    g_free(exe);
}

TEST_F(Preferences, DiagnosticLoggingReadsOneOrTwo)
{
    // Anything but 1 or 2 reads as the default 1, whether out of range, not a number or empty. The
    // blank in " 2" does not count.
    const struct {
        const char *stored;
        int mode;
    } cases[] = {
        {"1", 1}, {"2", 2}, {"0", 1}, {"3", 1}, {"-1", 1}, {"two", 1}, {"", 1}, {" 2", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        spit(file, std::string("[System]\nDiagnosticLogging=") + c.stored + "\n");
        EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), c.mode);
    }

    // The comment, the blank line and the second key are there to expose a setter that rebuilds
    // the file instead of changing one value.
    const std::string before = "# mine\n\n[System]\nDiagnosticLogging=2\nHDDImage=a b.img\n";
    spit(file, before);
    for (int refused : {3, 0, -1}) {
        EXPECT_FALSE(ombrix_preferences_set_diagnostic_mode(refused)) << refused;
        EXPECT_EQ(slurp(file), before) << "a refused mode leaves the file alone";
    }
    // Mode 1 is also the default, yet it is stored explicitly and its key is not removed.
    ASSERT_TRUE(ombrix_preferences_set_diagnostic_mode(1));
    EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), 1);
    EXPECT_EQ(slurp(file), "# mine\n\n[System]\nDiagnosticLogging=1\nHDDImage=a b.img\n");
    EXPECT_EQ(configparser(), "System.DiagnosticLogging=1\nSystem.HDDImage=a b.img\n");
}

TEST_F(Preferences, PathsRelativeBelowTheBaseAbsoluteElsewhere)
{
    const std::string tmp = zuvo_test_tmpdir();
    // With a base of "/t/base/" this is "/t/base", and the case below becomes "/t/base2/d.img". A
    // plain prefix match would take that for a path below the base.
    const std::string canon_base = base.substr(0, base.size() - 1);
    const struct {
        std::string argument;
        std::string stored; // what the file holds
        std::string read;   // what the getter gives back
    } cases[] = {
        {base + "sub/disk.zcow2", "sub/disk.zcow2", base + "sub/disk.zcow2"},
        {base + "sub//./x/../disk.zcow2", "sub/disk.zcow2", base + "sub/disk.zcow2"},
        {tmp + "/other/../outside.img", tmp + "/outside.img", tmp + "/outside.img"},
        {base + "../sibling/d.img", tmp + "/sibling/d.img", tmp + "/sibling/d.img"},
        // Relative arguments go against the base, never the current
        // directory (which is the test's own).
        {"rel/d.img", "rel/d.img", base + "rel/d.img"},
        {"../up.img", tmp + "/up.img", tmp + "/up.img"},
        // A name that only starts like the base is not below it.
        {canon_base + "2/d.img", canon_base + "2/d.img", canon_base + "2/d.img"},
        {"/", "/", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        // The test creates none of these paths, so cleaning has to work on the text alone: in
        // "sub//./x/../disk.zcow2" the doubled separator and the dot drop out and "x/.." cancels,
        // leaving "sub/disk.zcow2".
        ASSERT_TRUE(ombrix_preferences_set_hdd_image(c.argument.c_str()));
        ASSERT_TRUE(ombrix_preferences_set_floppy_image(c.argument.c_str()));
        // The file is not reset between cases, so each set must replace the previous value; a
        // leftover or doubled key would fail here.
        EXPECT_EQ(configparser(),
                  "System.FloppyImage=" + c.stored + "\nSystem.HDDImage=" + c.stored + "\n");
        EXPECT_EQ(take(ombrix_preferences_get_hdd_image()), c.read);
        EXPECT_EQ(take(ombrix_preferences_get_floppy_image()), c.read);
    }
    // A stored value written by hand with dots and doubled separators.
    spit(file, "[System]\nHDDImage=./a//b/../c.img\nFloppyImage=" + tmp + "//x/./../f.img\n");
    // The getter cleans stored text as well: "./a//b/../c.img" becomes "a/c.img" and is then put
    // below the base.
    EXPECT_EQ(take(ombrix_preferences_get_hdd_image()), base + "a/c.img");
    EXPECT_EQ(take(ombrix_preferences_get_floppy_image()), tmp + "/f.img");
}

TEST_F(Preferences, EmptyPathRemovesOnlyItsKey)
{
    // In the form GLib writes (a blank line after the leading comment, no
    // blanks around "="), so that every byte must survive.
    const std::string kept_head = "# written by hand\n"
                                  "\n"
                                  "[System]\n";
    // Starts with a comment directly after the removed key, which must stay with FloppyImage. The
    // trailing blanks after "value" must survive in the file, though configparser strips them when
    // reading.
    const std::string kept_tail = "# the floppy\n"
                                  "FloppyImage=fd.img\n"
                                  "Extra=keep me ; really\n"
                                  "\n"
                                  "[Custom]\n"
                                  "# inside\n"
                                  "List=1;2;3\n"
                                  "Spaced=value  \n";
    for (const char *empty : {"", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(empty ? "empty" : "null");
        // The key sits between head and tail, so a correct removal leaves exactly the two joined.
        spit(file, kept_head + "HDDImage=disk.zcow2\n" + kept_tail);
        ASSERT_TRUE(ombrix_preferences_set_hdd_image(empty));
        EXPECT_EQ(slurp(file), kept_head + kept_tail);
        EXPECT_EQ(ombrix_preferences_get_hdd_image(), nullptr);
        EXPECT_EQ(take(ombrix_preferences_get_floppy_image()), base + "fd.img");
        // Removing it again is no error and changes nothing.
        ASSERT_TRUE(ombrix_preferences_set_hdd_image(empty));
        EXPECT_EQ(slurp(file), kept_head + kept_tail);
    }
    EXPECT_EQ(configparser(), "Custom.List=1;2;3\nCustom.Spaced=value\n"
                              "System.Extra=keep me ; really\nSystem.FloppyImage=fd.img\n");
}

TEST_F(Preferences, BooleansRoundTripBesideOtherGroups)
{
    spit(file, "[General]\nHideUsageGuide=maybe\n[Display]\nStartFullscreen=1\n");
    EXPECT_FALSE(ombrix_preferences_get_hide_usage_guide()) << "unreadable counts as absent";
    EXPECT_TRUE(ombrix_preferences_get_start_fullscreen()) << "GLib reads 1 as true";
    // Replaces the unreadable "maybe"; the mode set below has to create the System group, which
    // the file lacks.
    ASSERT_TRUE(ombrix_preferences_set_hide_usage_guide(true));
    ASSERT_TRUE(ombrix_preferences_set_start_fullscreen(false));
    ASSERT_TRUE(ombrix_preferences_set_diagnostic_mode(2));
    EXPECT_TRUE(ombrix_preferences_get_hide_usage_guide());
    EXPECT_FALSE(ombrix_preferences_get_start_fullscreen());
    EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), 2);
    EXPECT_EQ(configparser(), "Display.StartFullscreen=false\nGeneral.HideUsageGuide=true\n"
                              "System.DiagnosticLogging=2\n");
}

TEST_F(Preferences, UnparsableFileGivesDefaultsThenOneKey)
{
    // "[General" has no closing bracket. The whole file is then rejected, so even the valid System
    // keys ahead of it read as defaults.
    spit(file, "[System]\nHDDImage=disk.zcow2\nDiagnosticLogging=2\n[General\nHideUsageGuide=true\n"
               "[Display]\nStartFullscreen=true\n");
    EXPECT_EQ(ombrix_preferences_get_hdd_image(), nullptr);
    EXPECT_EQ(ombrix_preferences_get_diagnostic_mode(), 1);
    EXPECT_FALSE(ombrix_preferences_get_hide_usage_guide());
    EXPECT_FALSE(ombrix_preferences_get_start_fullscreen());
    ASSERT_TRUE(ombrix_preferences_set_start_fullscreen(true));
    // A set on an unparsable file starts from nothing: the old content is gone and only the new
    // key is written.
    EXPECT_EQ(slurp(file), "[Display]\nStartFullscreen=true\n");
    EXPECT_EQ(configparser(), "Display.StartFullscreen=true\n");
}

TEST_F(Preferences, FailedWriteReportsFalseAndKeepsWhatWasThere)
{
    // A directory where the file should be: loading and replacing both fail.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    // Serves as a witness that the failed write did not remove or replace the directory.
    spit(file + "/inside", "x");
    EXPECT_FALSE(ombrix_preferences_set_hide_usage_guide(true));
    EXPECT_EQ(slurp(file + "/inside"), "x");
    EXPECT_FALSE(ombrix_preferences_get_hide_usage_guide());
    // No temporary file is left behind.
    GDir *d = g_dir_open(base.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    std::string names;
    // The name belongs to the GDir, so it is copied into a string before the next read.
    while (const char *n = g_dir_read_name(d)) {
        names += std::string(n) + " ";
    }
    g_dir_close(d);
    // A single entry is expected, so the unspecified order of directory reads does not matter; a
    // leftover temporary file would add a second name.
    EXPECT_EQ(names, "preferences.ini ");
}
} // namespace
