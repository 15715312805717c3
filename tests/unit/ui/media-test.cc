// The media dialogs' glue and steps against recording doubles of the block
// management commands and the CUE parser (the parser double hands sheets
// to the real parser): what reaches the drives, what the error line says,
// and the floppy path in a real preferences file that can be made
// unwritable.
#include <gtest/gtest.h>

#include "hw/ide/cdrom-cue.h"
#include "test-util.h"
#include "ui/ombrix-media.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/preferences.h"
#include "util/error.h"
#include "util/osdep.h"

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

struct Call {
    std::string what; // "change", "eject", "cue-open", "cue-close"
    std::string device, filename, format;
    bool id, has_force, force, has_ro;
    BlockdevChangeReadOnlyMode ro;
};
std::vector<Call> calls;
// What the next block-management call answers: nothing (success), or an
// error with this text ("" is an error without text).
const char *block_error;
bool cue_null_without_error;
CdromCueImage *open_sheet;

void set_error(Error **errp)
{
    if (block_error) {
        error_setg(errp, "%s", block_error);
    }
}

const OmbrixMediaDouble recording = {
    .change_medium =
        [](const char *device, const char *id, const char *filename, const char *format,
           bool has_force, bool force, bool has_ro, BlockdevChangeReadOnlyMode ro, Error **errp) {
            calls.push_back({"change", device, filename, format ? format : "(probe)", id != nullptr,
                             has_force, force, has_ro, ro});
            set_error(errp);
        },
    .eject =
        [](const char *device, const char *id, bool has_force, bool force, Error **errp) {
            calls.push_back({"eject", device, "", "", id != nullptr, has_force, force, false,
                             BLOCKDEV_CHANGE_READ_ONLY_MODE__MAX});
            set_error(errp);
        },
    .cue_open =
        [](const char *path, Error **errp) -> CdromCueImage * {
            calls.push_back({"cue-open", "", path, "", false, false, false, false,
                             BLOCKDEV_CHANGE_READ_ONLY_MODE__MAX});
            if (cue_null_without_error) {
                return nullptr;
            }
            open_sheet = cdrom_cue_open(path, errp);
            return open_sheet;
        },
    .cue_close =
        [](CdromCueImage *img) {
            EXPECT_EQ(img, open_sheet);
            calls.push_back({"cue-close", "", "", "", false, false, false, false,
                             BLOCKDEV_CHANGE_READ_ONLY_MODE__MAX});
            cdrom_cue_close(img);
            open_sheet = nullptr;
        },
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> kinds()
{
    std::vector<std::string> k;
    for (const Call &c : calls) {
        k.push_back(c.what);
    }
    return k;
}

class Media : public ::testing::Test
{
  protected:
    std::string base;

    void SetUp() override
    {
        base = zuvo_test_tmpdir() + "/base/";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ombrix_preferences_override_base_dir(base.c_str());
        ombrix_media_set_double(&recording);
        calls.clear();
        block_error = nullptr;
        cue_null_without_error = false;
    }
    void TearDown() override
    {
        ombrix_media_set_double(nullptr);
        ombrix_preferences_override_base_dir(nullptr);
    }
    void touch(const std::string &name, const std::string &text = "x")
    {
        std::ofstream(base + name) << text;
    }
    void sheet(const std::string &name, const std::string &track)
    {
        touch(name, "FILE \"" + track + "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n");
    }
};

TEST_F(Media, DiscImageExtension)
{
    const struct {
        const char *path;
        bool disc;
    } names[] = {
        {"a.iso", true},    {"B.ISO", true},    {"DISC.CUE", true},      {"/d/x.Cue", true},
        {".iso", false},    {"a.iso.gz", false}, {"track01.bin", false}, {"noext", false},
        {"a.is", false},    {"dir.cue/", false},
    };
    for (const auto &n : names) {
        EXPECT_EQ(ombrix_ui_is_disc_image(n.path), n.disc) << n.path;
    }
    EXPECT_FALSE(ombrix_ui_is_disc_image(nullptr));
}

TEST_F(Media, CdMountAndEjectReachTheDrive)
{
    touch("track01.bin", std::string(2048, '\0'));
    sheet("DISC.CUE", "track01.bin");
    sheet("broken.cue", "missing.bin");
    touch("a.iso");
    touch("B.ISO");

    // A sheet: parsed and closed before the drive is touched, then raw.
    std::string error = "old";
    EXPECT_TRUE(ombrix_ui_cd_select(base + "DISC.CUE", error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"cue-open", "cue-close", "change"}));
    EXPECT_EQ(calls[0].filename, base + "DISC.CUE");
    const Call &c = calls[2];
    EXPECT_EQ(c.device, "cdrom");
    EXPECT_EQ(c.filename, base + "DISC.CUE");
    EXPECT_EQ(c.format, "raw");
    EXPECT_FALSE(c.id || c.has_force || c.force || c.has_ro);
    EXPECT_EQ(c.ro, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN);

    // ISO images: raw, never probed, whatever the letter case.
    for (const char *iso : {"a.iso", "B.ISO"}) {
        calls.clear();
        EXPECT_TRUE(ombrix_ui_cd_select(base + iso, error)) << iso;
        ASSERT_EQ(kinds(), std::vector<std::string>{"change"}) << iso;
        EXPECT_EQ(calls[0].format, "raw") << iso;
        EXPECT_EQ(calls[0].filename, base + iso);
    }

    // A sheet naming a missing track: the parser's own words, no change.
    calls.clear();
    EXPECT_FALSE(ombrix_ui_cd_select(base + "broken.cue", error));
    EXPECT_EQ(kinds(), std::vector<std::string>{"cue-open"});
    EXPECT_EQ(error, "cdrom-cue: referenced file 'missing.bin' not found for '" + base +
                         "broken.cue'");
    // A parser failing without words: the glue's own.
    calls.clear();
    cue_null_without_error = true;
    EXPECT_FALSE(ombrix_ui_cd_select(base + "DISC.CUE", error));
    EXPECT_EQ(error, "Unable to parse CUE disc image.");
    EXPECT_EQ(kinds(), std::vector<std::string>{"cue-open"});
    cue_null_without_error = false;

    // Not a listed regular file (a track file, a directory, a vanished
    // entry): refused before any call, the dialog stays open.
    ASSERT_EQ(mkdir((base + "dir.iso").c_str(), 0700), 0);
    for (std::string bad : {base + "track01.bin", base + "dir.iso", base + "gone.iso"}) {
        calls.clear();
        error.clear();
        EXPECT_FALSE(ombrix_ui_cd_select(bad, error)) << bad;
        EXPECT_EQ(error, "Select an existing .iso or .cue disc image.") << bad;
        EXPECT_TRUE(calls.empty()) << bad;
    }

    // Eject of an empty drive: no error, the line cleared.
    calls.clear();
    error = "old";
    ombrix_ui_cd_eject(error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(kinds(), std::vector<std::string>{"eject"});
    EXPECT_EQ(calls[0].device, "cdrom");
    EXPECT_FALSE(calls[0].id || calls[0].has_force || calls[0].force);
}

TEST_F(Media, BlockLayerWordsAndFallbacks)
{
    touch("a.iso");
    touch("floppy.img");
    const char *locked = "Device 'cdrom' is locked and force was not specified, wait for tray to "
                         "open and try again";
    std::string image, error;
    bool missing = false;
    // Each failing step: with the block layer's text, and without any.
    const struct {
        const char *text, *want;
        std::function<bool()> step;
    } rows[] = {
        {locked, locked, [&] { return ombrix_ui_cd_select(base + "a.iso", error); }},
        {"", "Unable to mount disc image.",
         [&] { return ombrix_ui_cd_select(base + "a.iso", error); }},
        {locked, locked, [&] { return ombrix_ui_cd_eject(error), false; }},
        {"", "Unable to eject CD-ROM.", [&] { return ombrix_ui_cd_eject(error), false; }},
        {"", "Unable to mount floppy image.",
         [&] { return ombrix_ui_floppy_select(base + "floppy.img", image, missing, error); }},
        {"Could not open 'x': No such file", "Could not open 'x': No such file",
         [&] { return ombrix_ui_floppy_select(base + "floppy.img", image, missing, error); }},
        {"", "Unable to eject floppy image.",
         [&] { return ombrix_ui_floppy_eject(image, missing, error), false; }},
    };
    for (const auto &r : rows) {
        block_error = r.text;
        image = "/old.img";
        missing = true;
        error.clear();
        EXPECT_FALSE(r.step()) << r.want;
        EXPECT_EQ(error, r.want);
        EXPECT_EQ(image, "/old.img") << "a failed change keeps the overlay's floppy";
        EXPECT_TRUE(missing);
    }
    EXPECT_FALSE(g_file_test((base + "preferences.ini").c_str(), G_FILE_TEST_EXISTS))
        << "no failed change touches the preferences";
}

TEST_F(Media, FloppyPathFollowsTheDrive)
{
    touch("floppy.img");
    ASSERT_EQ(mkdir((base + "sub").c_str(), 0700), 0);
    touch("sub/boot.vfd");
    std::string image, error = "old";
    bool missing = true;

    // Any regular file: probed, taken, saved relative below the base.
    EXPECT_TRUE(ombrix_ui_floppy_select(base + "sub/boot.vfd", image, missing, error));
    ASSERT_EQ(kinds(), std::vector<std::string>{"change"});
    EXPECT_EQ(calls[0].device, "floppy");
    EXPECT_EQ(calls[0].format, "(probe)");
    EXPECT_EQ(calls[0].ro, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN);
    EXPECT_FALSE(calls[0].id || calls[0].has_force || calls[0].has_ro);
    EXPECT_EQ(image, base + "sub/boot.vfd");
    EXPECT_FALSE(missing);
    EXPECT_EQ(error, "");
    EXPECT_NE(slurp(base + "preferences.ini").find("FloppyImage=sub/boot.vfd"), std::string::npos)
        << slurp(base + "preferences.ini");

    // A directory is no floppy.
    calls.clear();
    EXPECT_FALSE(ombrix_ui_floppy_select(base + "sub", image, missing, error));
    EXPECT_EQ(error, "Select an existing floppy image file. ZUVO will probe its format.");
    EXPECT_TRUE(calls.empty());

    // Eject: the drive emptied, the key removed, the line cleared.
    calls.clear();
    missing = true;
    ombrix_ui_floppy_eject(image, missing, error);
    ASSERT_EQ(kinds(), std::vector<std::string>{"eject"});
    EXPECT_EQ(calls[0].device, "floppy");
    EXPECT_EQ(image, "");
    EXPECT_FALSE(missing);
    EXPECT_EQ(error, "");
    EXPECT_EQ(slurp(base + "preferences.ini").find("FloppyImage"), std::string::npos);

    // The preferences cannot be replaced (a directory of that name): the
    // drive is changed all the same and the line says what was not saved.
    ASSERT_EQ(unlink((base + "preferences.ini").c_str()), 0);
    ASSERT_EQ(mkdir((base + "preferences.ini").c_str(), 0700), 0);
    calls.clear();
    EXPECT_FALSE(ombrix_ui_floppy_select(base + "floppy.img", image, missing, error))
        << "the dialog stays open";
    EXPECT_EQ(kinds(), std::vector<std::string>{"change"});
    EXPECT_EQ(image, base + "floppy.img");
    EXPECT_EQ(error, "Floppy mounted, but preferences.ini could not be saved.");
    calls.clear();
    ombrix_ui_floppy_eject(image, missing, error);
    EXPECT_EQ(kinds(), std::vector<std::string>{"eject"});
    EXPECT_EQ(image, "");
    EXPECT_EQ(error, "Floppy ejected, but its saved path could not be cleared.");
}

TEST_F(Media, GlueMessagesAreOwnedByTheCaller)
{
    // The glue on its own: null on success, a new copy of the text else.
    touch("a.iso");
    char *m = reinterpret_cast<char *>(1);
    EXPECT_TRUE(ombrix_cdrom_mount_image((base + "a.iso").c_str(), &m));
    EXPECT_EQ(m, nullptr);
    block_error = "boom";
    for (auto fn : {+[](char **mm) { return ombrix_cdrom_eject(mm); },
                    +[](char **mm) { return ombrix_floppy_eject(mm); },
                    +[](char **mm) { return ombrix_floppy_mount_image("f", mm); }}) {
        m = nullptr;
        EXPECT_FALSE(fn(&m));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m, "boom");
        g_free(m);
    }
}

} // namespace
