// The overlay's settings windows and the boot disk: System Settings (the
// boot disk and the diagnostic logging mode), Display Settings (the full-
// screen start), the dialog shown at start when the configured boot disk
// is missing, and the boot-disk chooser.  A changed boot disk is saved at
// once and used at the next start, so every change asks for the restart
// notice and keeps "Start Machine" disabled for the rest of the run.
#include "util/osdep.h"
#include "system/runstate.h"
#include "ui/ombrix-ui-browser.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "ui/sdl2-seams.h"

#include <imgui.h>

namespace
{

// Draws the settings windows, the missing-disk dialog and the boot-disk chooser, and applies what
// the user picks in them. State lives in the shared ombrix_ui_* variables: a change is written to
// the preferences first, and the variable the window shows follows only if that worked. The
// windows do not open one another directly; they set a show flag that the matching render function
// turns into a popup when it runs. The chooser and the missing-disk dialog share
// ombrix_ui_browser_error for their messages.
const char *const modes[] = {"Simple", "Full"};

// TextDisabled does not wrap, so its colour is borrowed for TextWrapped. The push and pop must
// stay paired, or the grey would spread to later widgets.
void greyed_wrapped(const char *text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// Starts in the preferences' base directory each time, not where the user last browsed, and drops
// any old message. It only raises a flag: a popup opened from inside the calling window would get
// an identity that ombrix_ui_render_hdd_browser does not look for.
void open_chooser(void)
{
    ombrix_ui_browser_directory = ombrix_ui_browser_start_directory();
    ombrix_ui_browser_error.clear();
    ombrix_ui_show_hdd_browser = true;
}

} // namespace

// The mode is applied to the SDL side first, which may refuse it; then nothing changes. If the
// save fails, the SDL side is set back. Going from 1 to 2 with a failed save sets 2, then 1 again,
// and ombrix_ui_diagnostic_mode stays 1 throughout, so the combo box returns to Simple.
void ombrix_ui_change_diagnostic_mode(int mode)
{
    int previous = ombrix_ui_diagnostic_mode;
    if (!ombrix_sdl_set_diagnostic_mode(mode)) {
        return;
    }
    if (!ombrix_preferences_set_diagnostic_mode(mode)) {
        ombrix_sdl_set_diagnostic_mode(previous);
        ombrix_ui_settings_error = "Could not save diagnostic logging preference.";
        return;
    }
    ombrix_ui_diagnostic_mode = mode;
    ombrix_ui_settings_error.clear();
    ombrix_ui_show_diagnostic_restart_warning = true;
}

// An active capture is tested first, matching the combo box that is disabled meanwhile. The result
// is a string literal and must not be freed.
const char *ombrix_ui_diagnostic_hint(void)
{
    if (ombrix_sdl_diagnostic_capture_active()) {
        return "Stop the active capture before changing this setting.";
    }
    if (ombrix_ui_diagnostic_mode == 1) {
        return "Ctrl+Alt+L starts/stops a compact performance log.";
    }
    return "Ctrl+Alt+L starts a full 2-second diagnostic capture.";
}

// True tells the chooser to close. False keeps it open, either with a message or because the disk
// picked is already the configured one.
bool ombrix_ui_hdd_select(const std::filesystem::path &path)
{
    std::string utf8;
    if (!ombrix_ui_browser_choice_valid(ombrix_ui_hdd_family, path, &utf8)) {
        ombrix_ui_browser_error = ombrix_ui_hdd_family.invalid_choice;
        return false;
    }
    // The chosen path is absolute by now and is compared as text, so another spelling of the same
    // file, such as a relative path or a link, counts as a new disk.
    if (utf8 == ombrix_ui_hdd_image) {
        // The configured disk again: only a missing mark changes anything.
        if (!ombrix_ui_hdd_image_missing) {
            return false;
        }
        // The path is already configured and the check above has just found the file, so nothing
        // needs saving; only the mark goes and a restart is asked for.
        ombrix_ui_hdd_image_missing = false;
        ombrix_ui_hdd_restart_required = true;
        ombrix_ui_show_restart_warning = true;
        return true;
    }
    // Saved before any variable changes, so a failure leaves the shown disk, the missing mark and
    // the restart state as they were.
    if (!ombrix_preferences_set_hdd_image(utf8.c_str())) {
        ombrix_ui_browser_error = "Could not save preferences.ini.";
        return false;
    }
    ombrix_ui_hdd_image = utf8;
    ombrix_ui_hdd_image_missing = false;
    ombrix_ui_hdd_restart_required = true;
    ombrix_ui_show_restart_warning = true;
    return true;
}

void ombrix_ui_render_system_settings(void)
{
    ImGui::SetNextWindowSize(ImVec2(560, 270), ImGuiCond_FirstUseEver);
    if (!ImGui::Begin("System Settings", &ombrix_ui_show_system_settings)) {
        ImGui::End();
        return;
    }
    ImGui::TextUnformatted("Hard Disk Drive");
    ImGui::Separator();
    ImGui::TextUnformatted("HDD Image");
    ImGui::SameLine(120);
    // The group keeps the path and the buttons below it aligned at column 120; without it the next
    // line would start at the left edge.
    ImGui::BeginGroup();
    if (ombrix_ui_hdd_image.empty()) {
        ImGui::TextDisabled("No disk image selected");
    } else {
        ImGui::TextWrapped("%s", ombrix_ui_hdd_image.c_str());
    }
    if (ImGui::Button("Browse...")) {
        open_chooser();
    }
    ImGui::SameLine();
    // The button has to be tested first, since that call also draws it. With no disk set, a click
    // neither writes the preferences nor asks for a restart.
    if (ImGui::Button("Clear") && !ombrix_ui_hdd_image.empty() &&
        ombrix_preferences_set_hdd_image("")) {
        ombrix_ui_hdd_image.clear();
        ombrix_ui_hdd_image_missing = false;
        ombrix_ui_hdd_restart_required = true;
        ombrix_ui_show_restart_warning = true;
    }
    ImGui::EndGroup();

    ImGui::Spacing();
    greyed_wrapped("The selected .zcow2 image is used as the boot disk.");
    if (ombrix_ui_hdd_image.empty()) {
        ImGui::TextWrapped("Select a disk image before starting the machine.");
    }

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::TextUnformatted("Diagnostic Logging");
    ImGui::SameLine(160);
    // Read once, so that the greying and the check on the combo box agree within the frame.
    bool capturing = ombrix_sdl_diagnostic_capture_active();
    ImGui::BeginDisabled(capturing);
    // Modes count from 1 and the list from 0: mode 2 shows entry 1, Full, and picking entry 0
    // requests mode 1.
    int index = ombrix_ui_diagnostic_mode - 1;
    if (ImGui::Combo("##DiagnosticLogging", &index, modes, IM_ARRAYSIZE(modes)) && !capturing) {
        ombrix_ui_change_diagnostic_mode(index + 1);
    }
    ImGui::EndDisabled();
    if (!ombrix_ui_settings_error.empty()) {
        ImGui::TextWrapped("%s", ombrix_ui_settings_error.c_str());
    }
    greyed_wrapped(ombrix_ui_diagnostic_hint());
    ImGui::End();
}

void ombrix_ui_render_display_settings(void)
{
    ImGui::SetNextWindowSize(ImVec2(480, 150), ImGuiCond_FirstUseEver);
    if (!ImGui::Begin("Display Settings", &ombrix_ui_show_display_settings)) {
        ImGui::End();
        return;
    }
    // The checkbox works on a copy. If the save fails, the copy is dropped and the next frame
    // draws the old state again, with the error below it.
    bool value = ombrix_ui_start_fullscreen;
    if (ImGui::Checkbox("Start in Fullscreen mode", &value)) {
        if (ombrix_preferences_set_start_fullscreen(value)) {
            ombrix_ui_start_fullscreen = value;
            ombrix_ui_display_error.clear();
        } else {
            ombrix_ui_display_error = "Could not save display preference.";
        }
    }
    greyed_wrapped("Applies the next time Ombrix is launched.");
    if (!ombrix_ui_display_error.empty()) {
        ImGui::TextWrapped("%s", ombrix_ui_display_error.c_str());
    }
    ImGui::End();
}

// The modal gets no close box, so the user leaves through one of its buttons. Reset Path closes it
// only when the empty path was saved; otherwise it stays up with the message.
void ombrix_ui_render_missing_hdd_dialog(void)
{
    const char *name = "HDD Image Not Found";
    if (ombrix_ui_show_missing_hdd_dialog) {
        ImGui::OpenPopup(name);
        ombrix_ui_show_missing_hdd_dialog = false;
    }
    ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextWrapped("The configured HDD image could not be found:");
    ImGui::TextWrapped("%s", ombrix_ui_hdd_image.c_str());
    ImGui::Separator();
    if (ImGui::Button("Browse...")) {
        // Raises the chooser's flag and closes this modal, so the chooser takes its place rather
        // than opening on top of it.
        open_chooser();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Reset Path")) {
        if (ombrix_preferences_set_hdd_image("")) {
            ombrix_ui_hdd_image_missing = false;
            ombrix_ui_hdd_image.clear();
            ImGui::CloseCurrentPopup();
        } else {
            ombrix_ui_browser_error = "Could not update preferences.ini.";
        }
    }
    ImGui::SameLine();
    if (ImGui::Button("Exit")) {
        // This is a request, not an immediate exit: the call returns and the rest of the frame is
        // still drawn.
        zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
        ImGui::CloseCurrentPopup();
    }
    if (!ombrix_ui_browser_error.empty()) {
        ImGui::TextWrapped("%s", ombrix_ui_browser_error.c_str());
    }
    ImGui::EndPopup();
}

void ombrix_ui_render_hdd_browser(void)
{
    const OmbrixBrowserFamily &f = ombrix_ui_hdd_family;
    if (ombrix_ui_show_hdd_browser) {
        ImGui::OpenPopup(f.modal);
        ombrix_ui_show_hdd_browser = false;
    }
    if (!ImGui::BeginPopupModal(f.modal, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextUnformatted(f.intro);
    ImGui::Separator();
    ImGui::TextWrapped("%s", ombrix_ui_browser_directory.c_str());
    // Handled before the list is drawn, so the parent directory's entries appear in the same
    // frame.
    if (ImGui::Button(f.up_label)) {
        ombrix_ui_browser_up(ombrix_ui_browser_directory);
    }
    std::filesystem::path chosen;
    // chosen is set only when the list reports a pick, so the order of the two tests matters.
    // Opening a directory changes ombrix_ui_browser_directory and reports no pick, which keeps the
    // chooser open.
    if (ombrix_ui_browser_draw_list(f, ombrix_ui_browser_directory, &chosen) &&
        ombrix_ui_hdd_select(chosen)) {
        ImGui::CloseCurrentPopup();
    }
    if (!ombrix_ui_browser_error.empty()) {
        ImGui::TextWrapped("%s", ombrix_ui_browser_error.c_str());
    }
    if (ImGui::Button(f.close_label)) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
