// The overlay's image browsers: one listing and one modal shape, set by a
// family row (the boot-disk chooser, the CD/DVD dialog, the floppy dialog).
// The listing is read afresh on every frame.
#pragma once

#include "util/osdep.h"

#include <filesystem>
#include <string>
#include <vector>

struct OmbrixBrowserFamily {
    const char *modal;
    float initial_width; // 0: none
    const char *intro;
    const char *up_label;
    const char *eject_label; // null: none
    const char *list_name;
    float list_width, list_height;
    // Whether a non-directory of this name is listed.
    bool (*listed)(const std::filesystem::path &name);
    const char *invalid_choice;
    const char *close_label;
};

extern const OmbrixBrowserFamily ombrix_ui_hdd_family;
extern const OmbrixBrowserFamily ombrix_ui_cd_family;
extern const OmbrixBrowserFamily ombrix_ui_floppy_family;

// True when PATH's extension is ".zcow2" in any letter case.
bool ombrix_ui_is_zcow2(const char *path);
// True when PATH's extension is ".iso" or ".cue" in any letter case.
bool ombrix_ui_is_disc_image(const char *path);

struct OmbrixBrowserEntry {
    std::filesystem::path path; // the entry's full path
    std::string name;           // its file name in UTF-8
    bool directory;
};

// The entries of DIR (UTF-8) in the order the enumeration gives them, each
// with its type (links followed); entries whose type cannot be had, or
// whose name is not UTF-8, are left out.  *ERROR tells whether the
// enumeration ended on an error (the entries read before it are kept).
std::vector<OmbrixBrowserEntry> ombrix_ui_browser_list(const std::string &dir, bool *error);

// DIR's parent directory, unless that is empty (".", a bare name).
void ombrix_ui_browser_up(std::string &dir);

// The start directory of every browser: the program's base directory, or
// "." when there is none.
std::string ombrix_ui_browser_start_directory(void);

// Draws the list region of FAMILY over DIR.  A chosen directory becomes
// DIR (for the next frame); a chosen listed file is returned in *CHOSEN.
bool ombrix_ui_browser_draw_list(const OmbrixBrowserFamily &family, std::string &dir,
                                 std::filesystem::path *chosen);

// Whether PATH, made absolute, names a regular file FAMILY lists; its
// absolute UTF-8 form in *UTF8.
bool ombrix_ui_browser_choice_valid(const OmbrixBrowserFamily &family,
                                    const std::filesystem::path &path, std::string *utf8);

// The boot-disk chooser's selection of PATH: true when the chooser closes.
bool ombrix_ui_hdd_select(const std::filesystem::path &path);
// The media dialogs' steps, on the state they are drawn with.  A choice
// or an eject that fails leaves its message in ERROR; the selections tell
// whether the dialog closes.
bool ombrix_ui_cd_select(const std::filesystem::path &path, std::string &error);
void ombrix_ui_cd_eject(std::string &error);
bool ombrix_ui_floppy_select(const std::filesystem::path &path, std::string &image,
                             bool &image_missing, std::string &error);
void ombrix_ui_floppy_eject(std::string &image, bool &image_missing, std::string &error);
// The diagnostic mode change: the adapter first, then the preference.
void ombrix_ui_change_diagnostic_mode(int mode);
// The one hint line under the diagnostic mode list.
const char *ombrix_ui_diagnostic_hint(void);
