// The overlay's CD/DVD and floppy dialogs: image browsers that insert the
// chosen image into the machine's CD-ROM or floppy drive, or take the
// medium out.  The disc in the CD-ROM is not remembered; the floppy's path
// is saved in the preferences after every change, so that the next start
// inserts the same floppy.
#include "util/osdep.h"
#include "ui/ombrix-media.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"

#include <imgui.h>

namespace fs = std::filesystem;

namespace
{

// A glue result on the error line: cleared on success, else the glue's
// message (freed) or FALLBACK when there is none.
bool take(bool ok, char *message, const char *fallback, std::string &error)
{
    if (ok) {
        error.clear();
    } else {
        error = message ? message : fallback;
    }
    g_free(message);
    return ok;
}

// The start of a media dialog: the modal opened on request, drawn with its
// initial width and its intro line.  False while it is closed.
bool begin(const OmbrixBrowserFamily &f, bool &show)
{
    if (show) {
        ImGui::OpenPopup(f.modal);
        show = false;
    }
    ImGui::SetNextWindowSize(ImVec2(f.initial_width, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(f.modal, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return false;
    }
    ImGui::TextUnformatted(f.intro);
    ImGui::Separator();
    return true;
}

// The end of a media dialog: the error line and the close button.
void end(const OmbrixBrowserFamily &f, const std::string &error)
{
    if (!error.empty()) {
        ImGui::TextWrapped("%s", error.c_str());
    }
    if (ImGui::Button(f.close_label)) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

bool ombrix_ui_cd_select(const fs::path &path, std::string &error)
{
    const OmbrixBrowserFamily &f = ombrix_ui_cd_family;
    std::string utf8;
    if (!ombrix_ui_browser_choice_valid(f, path, &utf8)) {
        error = f.invalid_choice;
        return false;
    }
    char *message = nullptr;
    bool ok = ombrix_cdrom_mount_image(utf8.c_str(), &message);
    return take(ok, message, "Unable to mount disc image.", error);
}

void ombrix_ui_cd_eject(std::string &error)
{
    char *message = nullptr;
    bool ok = ombrix_cdrom_eject(&message);
    take(ok, message, "Unable to eject CD-ROM.", error);
}

bool ombrix_ui_floppy_select(const fs::path &path, std::string &image, bool &image_missing,
                             std::string &error)
{
    const OmbrixBrowserFamily &f = ombrix_ui_floppy_family;
    std::string utf8;
    if (!ombrix_ui_browser_choice_valid(f, path, &utf8)) {
        error = f.invalid_choice;
        return false;
    }
    char *message = nullptr;
    bool ok = ombrix_floppy_mount_image(utf8.c_str(), &message);
    if (!take(ok, message, "Unable to mount floppy image.", error)) {
        return false;
    }
    // The floppy is in: the overlay says so whatever the save gives.
    image = utf8;
    image_missing = false;
    if (!ombrix_preferences_set_floppy_image(utf8.c_str())) {
        error = "Floppy mounted, but preferences.ini could not be saved.";
        return false;
    }
    return true;
}

void ombrix_ui_floppy_eject(std::string &image, bool &image_missing, std::string &error)
{
    char *message = nullptr;
    bool ok = ombrix_floppy_eject(&message);
    if (!take(ok, message, "Unable to eject floppy image.", error)) {
        return;
    }
    image.clear();
    image_missing = false;
    if (!ombrix_preferences_set_floppy_image("")) {
        error = "Floppy ejected, but its saved path could not be cleared.";
    }
}

void ombrix_ui_render_cdrom_dialog(bool &show, std::string &directory, std::string &error)
{
    const OmbrixBrowserFamily &f = ombrix_ui_cd_family;
    if (!begin(f, show)) {
        return;
    }
    ImGui::TextWrapped("%s", directory.c_str());
    if (ImGui::Button(f.up_label)) {
        ombrix_ui_browser_up(directory);
    }
    ImGui::SameLine();
    if (ImGui::Button(f.eject_label)) {
        ombrix_ui_cd_eject(error);
    }
    fs::path chosen;
    if (ombrix_ui_browser_draw_list(f, directory, &chosen) && ombrix_ui_cd_select(chosen, error)) {
        ImGui::CloseCurrentPopup();
    }
    end(f, error);
}

void ombrix_ui_render_floppy_dialog(bool &show, std::string &directory, std::string &image,
                                    bool &image_missing, std::string &error)
{
    const OmbrixBrowserFamily &f = ombrix_ui_floppy_family;
    if (!begin(f, show)) {
        return;
    }
    ImGui::TextUnformatted(image_missing ? "The saved floppy image was not found:"
                                         : "Current floppy image:");
    ImGui::TextWrapped("%s", image.empty() ? "(none)" : image.c_str());
    ImGui::TextWrapped("%s", directory.c_str());
    if (ImGui::Button(f.up_label)) {
        ombrix_ui_browser_up(directory);
    }
    ImGui::SameLine();
    if (ImGui::Button(f.eject_label)) {
        ombrix_ui_floppy_eject(image, image_missing, error);
    }
    fs::path chosen;
    if (ombrix_ui_browser_draw_list(f, directory, &chosen) &&
        ombrix_ui_floppy_select(chosen, image, image_missing, error)) {
        ImGui::CloseCurrentPopup();
    }
    end(f, error);
}
