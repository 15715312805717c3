// The overlay's informational windows: the two restart notices that follow
// a saved change taking effect at the next start, the usage guide a new
// user sees first, and the about window. Drawn last in every frame, so a
// notice requested in a frame appears in that frame.
#include "util/osdep.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

// Draws the restart notices as modal popups and the usage guide and about box as ordinary windows,
// from flags that the caller owns and passes by reference. ombrix_ui_render_help_dialogs runs the
// notices first, because the two windows check through must_wait_for_modal whether a modal has
// just been opened. Closing a window clears its show flag, while a notice clears its request as
// soon as the popup is opened. The links here are used by index: the first two in usage_tab, the
// third in additional_tab, so their order must match the text around the buttons.
const OmbrixUiLink ombrix_ui_guide_links[3] = {
    {"Open VirtIO 0.1.141 archive", "https://zuvo.example/virtio-drivers"},
    {"Open VMware Tools 10.0.12 ISO", "https://zuvo.example/svga-driver"},
    {"Open the web-archive proxy settings", "https://zuvo.example/web-proxy"},
};

namespace
{

// Runs in every frame, not just when requested, because an open popup has to be submitted again
// each frame to stay visible. The name is both the title and the popup's identity, so OpenPopup
// and BeginPopupModal must get the same string.
void notice(bool &request, const char *name, const char *saved, const char *restart)
{
    if (request) {
        // At the top level this replaces a modal already open there.
        ImGui::OpenPopup(name);
        // Taken once: if the request stayed set, the popup would be opened again in the next frame
        // and OK could not dismiss it.
        request = false;
    }
    // A height of 0 fits the window to its text. The size applies when the popup appears and is
    // not forced on later frames.
    ImGui::SetNextWindowSize(ImVec2(440, 0), ImGuiCond_Appearing);
    // EndPopup may be called only after this returned true, unlike End, which must follow every
    // Begin.
    if (!ImGui::BeginPopupModal(name)) {
        return;
    }
    ImGui::TextWrapped("%s", saved);
    ImGui::TextWrapped("%s", restart);
    if (ImGui::Button("OK")) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The label is also the button's ImGui identity, so links drawn in the same window need different
// labels.
void link_button(const OmbrixUiLink &link)
{
    if (ImGui::Button(link.label)) {
        // Without a browser there is nothing to do about it.
        SDL_OpenURL(link.url);
    }
}

// TextWrapped takes a format string. These texts contain no percent sign; one added later must be
// written as a double percent.
void usage_tab()
{
    ImGui::TextWrapped("1. Create a virtual hard disk using zuvo-img (which is not included with "
                       "Ombrix). Choose the size you want, for example 10 GB:");
    // Drawn unwrapped, so that the command stays on one line as it has to be typed.
    ImGui::TextUnformatted("zuvo-img create -f zcow2 xp.zcow2 10G");
    ImGui::Spacing();
    ImGui::TextWrapped("2. In Ombrix, open Settings > System > HDD Image and select the created "
                       ".zcow2 file. Restart Ombrix after changing the boot disk.");
    ImGui::Spacing();
    ImGui::TextWrapped("3. Obtain the VirtIO driver floppy image virtio-win-0.1.141_x86.vfd:");
    link_button(ombrix_ui_guide_links[0]);
    ImGui::TextWrapped(
        "Keep this floppy attached during Windows XP installation. Press F6 during text-mode "
        "Setup to load an additional storage driver, then select the XP x86 VirtIO Block "
        "(viostor) driver. XP needs this boot-start driver to access and boot from the VirtIO "
        "system disk. Install the XP x86 NetKVM driver from the same floppy for networking. Keep "
        "the floppy mounted until both drivers are installed; you can eject it afterward.");
    ImGui::Spacing();
    ImGui::TextWrapped("4. You also need your own Windows XP installation disc image. Mount it as "
                       "the CD-ROM, start the machine, and choose the CD-ROM from the boot menu "
                       "to begin installation, just like on real hardware.");
    ImGui::Spacing();
    ImGui::TextWrapped("5. Install VMware Tools 10.0.12 to get the VMware SVGA II 12.01.08 "
                       "display driver:");
    link_button(ombrix_ui_guide_links[1]);
    ImGui::TextWrapped("Tip: choose Custom setup and deselect everything except the SVGA Driver "
                       "to avoid installing unnecessary VMware background services.");
}

// Fills the second tab, inside the scrolling child that usage_guide opens. Its texts are format
// strings too, as in usage_tab.
void additional_tab()
{
    ImGui::TextWrapped("Display refresh rate: In Windows XP, open Display Properties > Settings > "
                       "Advanced > Monitor and set the refresh rate to the maximum available for "
                       "the selected resolution and VMware SVGA display mode.");
    ImGui::Spacing();
    ImGui::TextWrapped(
        "Mouse: Ombrix supports and defaults to the PS/2 IntelliMouse. ZUVO-emulated USB "
        "mouse/tablet devices are not recommended; USB absolute-coordinate/tablet and USB HID "
        "mouse paths can cause tracking, camera-recentering, or DirectInput compatibility "
        "problems in some XP-era games. In Control Panel > Mouse > Pointer Options, clear "
        "Enhance pointer precision to disable mouse acceleration.");
    ImGui::Spacing();
    ImGui::TextWrapped("Networking and retro web browsing: Install the XP x86 NetKVM driver from "
                       "virtio-win-0.1.141_x86.vfd before using VirtIO networking.");
    ImGui::TextWrapped("To browse old web sites as they were, use the web-archive proxy: in "
                       "Internet Explorer open Tools > Internet Options > Connections > LAN "
                       "Settings, enable Use a proxy server, and enter proxy.zuvo.example with "
                       "port 8080 as the web proxy.");
    ImGui::TextWrapped("The web-archive proxy changes its server list from time to time; its "
                       "settings page lists the current servers and an optional automatic proxy "
                       "configuration.");
    link_button(ombrix_ui_guide_links[2]);
}

// Whether a window appearing now must wait a frame: the image library
// cannot place a window that appears behind a modal opened in the same
// frame (it asserts), so it comes one frame later, behind the modal.
bool must_wait_for_modal(const char *name)
{
    ImGuiWindow *modal = ImGui::GetTopMostPopupModal();
    ImGuiWindow *w = ImGui::FindWindowByName(name);
    // WasActive tells whether a window was drawn in the previous frame. A modal opened in this
    // frame has it false, so a window that is also new waits; in the next frame the modal has it
    // true and the window may appear. A window that was already visible does not wait, so it does
    // not flicker when a notice opens.
    return modal && !modal->WasActive && !(w && w->WasActive);
}

// show is cleared by the title bar's close box or the Close button. hide is the saved preference
// for later starts; ticking it does not close the guide now. save_error lives with the caller so
// that the message stays up over the following frames.
void usage_guide(bool &show, bool &hide, bool &save_error)
{
    // Must come before the SetNextWindow calls: their values wait for the next window begun, so
    // returning after them would apply them to some other window.
    if (must_wait_for_modal("Ombrix Usage Guide")) {
        return;
    }
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowSize(ImVec2(600, 400), ImGuiCond_FirstUseEver);
    // The pivot of 0.5, 0.5 puts the window's middle, not its top left corner, at the centre of
    // the viewport.
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // False means that the window is collapsed or clipped. End is still required, or the window
    // stack would be left unbalanced.
    if (!ImGui::Begin("Ombrix Usage Guide", &show)) {
        ImGui::End();
        return;
    }
    if (ImGui::BeginTabBar("UsageGuideTabs")) {
        if (ImGui::BeginTabItem("Usage")) {
            // The child's fixed height of 270 makes long text scroll inside it, so the checkbox
            // and Close button stay below it. EndChild is needed whatever BeginChild returns.
            ImGui::BeginChild("UsageGuideUsage", ImVec2(0, 270), false);
            usage_tab();
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Additional Info")) {
            ImGui::BeginChild("UsageGuideAdditional", ImVec2(0, 270), false);
            additional_tab();
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::Separator();
    // Checkbox flips hide at once, so the old value is kept to put back if the save fails. The box
    // then goes on showing what is stored: from false, a click makes it true, and a failed save
    // returns it to false.
    bool before = hide;
    if (ImGui::Checkbox("Do not show this again", &hide)) {
        if (ombrix_preferences_set_hide_usage_guide(hide)) {
            save_error = false;
        } else {
            save_error = true;
            hide = before;
        }
    }
    if (save_error) {
        ImGui::TextUnformatted("Could not save this preference to preferences.ini.");
    }
    ImGui::SameLine();
    if (ImGui::Button("Close")) {
        show = false;
    }
    ImGui::End();
}

// Holds no state besides show, which the title bar's close box clears. The wait for a modal comes
// first for the same reason as in usage_guide.
void about(bool &show)
{
    if (must_wait_for_modal("About Ombrix")) {
        return;
    }
    ImGui::SetNextWindowSize(ImVec2(360, 0), ImGuiCond_FirstUseEver);
    if (!ImGui::Begin("About Ombrix", &show, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::End();
        return;
    }
    ImGui::TextUnformatted("Ombrix");
    ImGui::TextUnformatted("A Windows XP experience in a box.");
    ImGui::Separator();
    ImGui::TextUnformatted("ZUVO + SDL2 + Dear ImGui");
    ImGui::TextUnformatted("Frontend integration preview");
    ImGui::End();
}

} // namespace

// Call once per frame inside an ImGui frame, at the top level and not within another window, since
// popup identities depend on where they are opened.
void ombrix_ui_render_help_dialogs(bool &show_restart_warning, bool &show_diagnostic_restart_warning,
                                   bool &show_usage_guide, bool &hide_usage_guide,
                                   bool &usage_guide_save_error, bool &show_about)
{
    // Both notices are called without testing their flags, because a notice whose request has been
    // taken must still be drawn until OK is pressed.
    notice(show_restart_warning, "Restart Required", "The HDD image setting has been saved.",
           "Restart Ombrix for the new boot disk selection to take effect.");
    notice(show_diagnostic_restart_warning, "Diagnostic Logging Restart Required",
           "The diagnostic logging preference has been saved.",
           "Restart Ombrix for the new diagnostic mode to take effect.");
    if (show_usage_guide) {
        usage_guide(show_usage_guide, hide_usage_guide, usage_guide_save_error);
    }
    if (show_about) {
        about(show_about);
    }
}
