// The listing every image browser of the overlay shows: the current
// directory's entries in enumeration order, directories as "[DIR] " lines
// that open them, the files the browser's family lists, and a greyed line
// when the directory could not be read to its end.  Nothing is cached: the
// directory is read again on every frame the browser is open.
#include "util/osdep.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/preferences.h"

#include <imgui.h>

namespace fs = std::filesystem;

namespace
{

// Whether PATH's extension (as the file system library splits it: a
// leading dot alone begins a name) is one of EXTS in any letter case.
bool extension_is(const char *path, std::initializer_list<const char *> exts)
{
    if (!path) {
        return false;
    }
    std::string ext = fs::path(path).extension().string();
    for (const char *e : exts) {
        if (g_ascii_strcasecmp(ext.c_str(), e) == 0) {
            return true;
        }
    }
    return false;
}

bool lists_zcow2(const fs::path &name)
{
    return ombrix_ui_is_zcow2(name.c_str());
}

bool lists_disc(const fs::path &name)
{
    return ombrix_ui_is_disc_image(name.c_str());
}

bool lists_any(const fs::path &)
{
    return true;
}

// The UTF-8 form of a native name, or false when it has none.
bool to_utf8(const std::string &native, std::string *out)
{
    char *u = g_filename_to_utf8(native.c_str(), gssize(native.size()), nullptr, nullptr,
                                 nullptr);
    if (!u) {
        return false;
    }
    *out = u;
    g_free(u);
    return true;
}

fs::path from_utf8(const std::string &utf8)
{
    char *native = g_filename_from_utf8(utf8.c_str(), -1, nullptr, nullptr, nullptr);
    fs::path p = native ? fs::path(native) : fs::path(utf8);
    g_free(native);
    return p;
}

} // namespace

const OmbrixBrowserFamily ombrix_ui_hdd_family = {
    "Select HDD Image", 0, "Choose an existing ZCOW2 disk image.", "Up", nullptr,
    "HDD file list", 520, 260, lists_zcow2, "Select an existing .zcow2 disk image.", "Cancel",
};

const OmbrixBrowserFamily ombrix_ui_cd_family = {
    "Mount/Eject Disc Image",
    600,
    "Select an ISO or CUE disc image to insert into the emulated CD-ROM.",
    "Up##CD",
    "Eject Disc##CD",
    "CD ISO file list",
    560,
    280,
    lists_disc,
    "Select an existing .iso or .cue disc image.",
    "Close##CD",
};

const OmbrixBrowserFamily ombrix_ui_floppy_family = {
    "Mount/Eject Floppy Image",
    620,
    "Select a floppy image. .vfd is supported; ZUVO probes the image format.",
    "Up##Floppy",
    "Eject Floppy",
    "Floppy image file list",
    580,
    280,
    lists_any,
    "Select an existing floppy image file. ZUVO will probe its format.",
    "Close##Floppy",
};

bool ombrix_ui_is_zcow2(const char *path)
{
    return extension_is(path, {".zcow2"});
}

bool ombrix_ui_is_disc_image(const char *path)
{
    return extension_is(path, {".iso", ".cue"});
}

std::vector<OmbrixBrowserEntry> ombrix_ui_browser_list(const std::string &dir, bool *error)
{
    std::vector<OmbrixBrowserEntry> out;
    std::error_code ec;
    fs::directory_iterator it(from_utf8(dir), ec);
    *error = bool(ec);
    while (!*error && it != fs::directory_iterator()) {
        const fs::directory_entry &e = *it;
        std::error_code sec;
        fs::file_status st = e.symlink_status(sec);
        if (!sec && (st.type() == fs::file_type::symlink || st.type() == fs::file_type::none ||
                     st.type() == fs::file_type::unknown)) {
            st = fs::status(e.path(), sec);
        }
        std::string name;
        if (sec || st.type() == fs::file_type::not_found) {
            // A broken link or an entry gone meanwhile.
        } else if (!to_utf8(e.path().filename().native(), &name)) {
            g_debug("browser: skipping an entry whose name is not UTF-8 in %s", dir.c_str());
        } else {
            out.push_back({e.path(), name, st.type() == fs::file_type::directory});
        }
        it.increment(ec);
        *error = bool(ec);
    }
    return out;
}

void ombrix_ui_browser_up(std::string &dir)
{
    std::string parent = fs::path(dir).parent_path().string();
    if (!parent.empty()) {
        dir = parent;
    }
}

std::string ombrix_ui_browser_start_directory(void)
{
    char *base = ombrix_preferences_base_dir();
    std::string dir = base ? base : ".";
    g_free(base);
    return dir;
}

bool ombrix_ui_browser_draw_list(const OmbrixBrowserFamily &family, std::string &dir,
                                 fs::path *chosen)
{
    bool error = false;
    std::vector<OmbrixBrowserEntry> entries = ombrix_ui_browser_list(dir, &error);
    bool picked = false;
    std::string next_dir;
    ImGui::BeginChild(family.list_name, ImVec2(family.list_width, family.list_height), true);
    for (size_t i = 0; i < entries.size(); i++) {
        const OmbrixBrowserEntry &e = entries[i];
        if (!e.directory && !family.listed(e.path.filename())) {
            continue;
        }
        // The name is drawn as plain text over an unnamed row, so that a
        // name holding "##" shows as it is.
        ImGui::PushID(int(i));
        float x = ImGui::GetCursorPosX();
        if (ImGui::Selectable("##entry")) {
            if (e.directory) {
                to_utf8(e.path.native(), &next_dir);
            } else {
                *chosen = e.path;
                picked = true;
            }
        }
        ImGui::SameLine(x);
        ImGui::TextUnformatted(e.directory ? ("[DIR] " + e.name).c_str() : e.name.c_str());
        ImGui::PopID();
    }
    if (error) {
        ImGui::TextDisabled("Unable to read this directory.");
    }
    ImGui::EndChild();
    if (!next_dir.empty()) {
        dir = next_dir;
    }
    return picked;
}

bool ombrix_ui_browser_choice_valid(const OmbrixBrowserFamily &family, const fs::path &path,
                                    std::string *utf8)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) {
        return false;
    }
    fs::file_status st = fs::status(abs, ec);
    if (ec || st.type() != fs::file_type::regular || !family.listed(abs.filename())) {
        return false;
    }
    return to_utf8(abs.native(), utf8);
}
