// The GUI overlay of console 0: Dear ImGui over the SDL renderer, drawn in
// the guest surface's logical coordinates.  It takes only the input it
// owns: while idle it sees nothing but pointer events on its menu bar, and
// in full screen with nothing open it is neither drawn nor fed.
#include "util/osdep.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "system/runstate.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

bool ombrix_ui_initialized;
SDL_Renderer *ombrix_ui_renderer;
int ombrix_ui_logical_width;
int ombrix_ui_logical_height;
float ombrix_ui_menu_bar_height;

bool ombrix_ui_mouse_in_menu_bar;
bool ombrix_ui_pending_keyboard_capture;
bool ombrix_ui_pending_mouse_capture;
bool ombrix_ui_active_overlay;

bool ombrix_ui_show_system_settings;
bool ombrix_ui_show_display_settings;
bool ombrix_ui_show_usage_guide;
bool ombrix_ui_show_about;

bool ombrix_ui_show_hdd_browser;
bool ombrix_ui_show_missing_hdd_dialog;
bool ombrix_ui_show_cd_browser;
bool ombrix_ui_show_floppy_browser;
bool ombrix_ui_show_restart_warning;
bool ombrix_ui_show_diagnostic_restart_warning;

std::string ombrix_ui_hdd_image;
bool ombrix_ui_hdd_image_missing;
bool ombrix_ui_hdd_restart_required;
std::string ombrix_ui_browser_directory;
std::string ombrix_ui_browser_error;
std::string ombrix_ui_cd_directory;
std::string ombrix_ui_cd_error;
std::string ombrix_ui_floppy_directory;
std::string ombrix_ui_floppy_image;
std::string ombrix_ui_floppy_error;
bool ombrix_ui_floppy_image_missing;

int ombrix_ui_diagnostic_mode = 1;
std::string ombrix_ui_settings_error;
bool ombrix_ui_start_fullscreen;
std::string ombrix_ui_display_error;
bool ombrix_ui_hide_usage_guide;
bool ombrix_ui_usage_guide_save_error;

const OmbrixUiLink ombrix_ui_links[2] = {
    {"FAQ", "https://zuvo.example/faq"},
    {"Contribute", "https://zuvo.example/contribute"},
};

namespace
{
const Sdl2OverlayDouble *overlay_double;
unsigned forwarded;

// Where "Alpha" stands, from the right edge of the menu bar.
constexpr float alpha_from_right = 96.0f;

// A preference path as a string, and whether it names no regular file.
bool load_image(char *path, std::string *out)
{
    *out = path ? path : "";
    g_free(path);
    return !out->empty() && !g_file_test(out->c_str(), G_FILE_TEST_IS_REGULAR);
}

bool window_is_fullscreen(SDL_Renderer *renderer)
{
    SDL_Window *window = SDL_RenderGetWindow(renderer);
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN);
}

bool pending_capture(void)
{
    return ombrix_ui_pending_keyboard_capture || ombrix_ui_pending_mouse_capture;
}

bool in_use(void)
{
    return ombrix_ui_active_overlay || ombrix_ui_any_dialog_open() || pending_capture();
}

// The directory a media dialog opens in: the program's own.
std::string base_directory(void)
{
    char *base = ombrix_preferences_base_dir();
    std::string dir = base ? base : ".";
    g_free(base);
    return dir;
}

void draw_menu_bar(void)
{
    if (!ImGui::BeginMainMenuBar()) {
        return;
    }
    if (ImGui::BeginMenu("Machine")) {
        if (ImGui::MenuItem("Mount/Eject Disc Image")) {
            ombrix_ui_cd_directory = base_directory();
            ombrix_ui_cd_error.clear();
            ombrix_ui_show_cd_browser = true;
        }
        if (ImGui::MenuItem("Mount/Eject Floppy Image")) {
            ombrix_ui_floppy_directory = base_directory();
            ombrix_ui_floppy_error.clear();
            ombrix_ui_show_floppy_browser = true;
        }
        if (ImGui::MenuItem("Start Machine", nullptr, false, ombrix_ui_can_start_machine())) {
            vm_start();
        }
        if (ImGui::MenuItem("Pause Machine", nullptr, false, runstate_is_running())) {
            vm_stop(RUN_STATE_PAUSED);
        }
        if (ImGui::MenuItem("Stop and quit")) {
            zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
        }
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Settings")) {
        if (ImGui::MenuItem("System")) {
            ombrix_ui_show_system_settings = true;
        }
        if (ImGui::MenuItem("Display")) {
            ombrix_ui_show_display_settings = true;
        }
        ImGui::MenuItem("Diagnostics", nullptr, false, false);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem("Usage Guide")) {
            ombrix_ui_show_usage_guide = true;
        }
        for (const OmbrixUiLink &link : ombrix_ui_links) {
            if (ImGui::MenuItem(link.label)) {
                // Without a browser there is nothing to do about it.
                SDL_OpenURL(link.url);
            }
        }
        if (ImGui::MenuItem("About Ombrix")) {
            ombrix_ui_show_about = true;
        }
        ImGui::EndMenu();
    }
    ImGui::SetCursorPosX(float(ombrix_ui_logical_width) - alpha_from_right);
    ImGui::TextUnformatted("Alpha");
    ImGui::EndMainMenuBar();
}
} // namespace

void sdl2_overlay_set_double(const Sdl2OverlayDouble *d)
{
    overlay_double = d;
}

bool ombrix_ui_any_dialog_open(void)
{
    return ombrix_ui_show_system_settings || ombrix_ui_show_display_settings ||
           ombrix_ui_show_usage_guide || ombrix_ui_show_about || ombrix_ui_show_hdd_browser ||
           ombrix_ui_show_missing_hdd_dialog || ombrix_ui_show_cd_browser ||
           ombrix_ui_show_floppy_browser || ombrix_ui_show_restart_warning ||
           ombrix_ui_show_diagnostic_restart_warning;
}

bool ombrix_ui_can_start_machine(void)
{
    return !ombrix_ui_hdd_image.empty() && !ombrix_ui_hdd_image_missing &&
           !ombrix_ui_hdd_restart_required && !runstate_is_running();
}

unsigned ombrix_ui_forwarded_events(void)
{
    return forwarded;
}

bool ombrix_ui_init(SDL_Window *window, SDL_Renderer *renderer)
{
    if (overlay_double) {
        return overlay_double->init(window, renderer);
    }
    if (ombrix_ui_initialized) {
        return true;
    }
    if (!window || !renderer) {
        return false;
    }
    if (!IMGUI_CHECKVERSION()) {
        return false;
    }
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NoMouseCursorChange;
    ImGui::StyleColorsDark();
    ImFont *font = io.Fonts->AddFontDefault();
    io.Fonts->Build(); // the font's size is known once it is built
    if (!ImGui_ImplSDL2_InitForSDLRenderer(window)) {
        ImGui::DestroyContext();
        return false;
    }
    if (!ImGui_ImplSDLRenderer_Init(renderer)) {
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        return false;
    }

    ombrix_ui_hdd_image_missing = ombrix_ui_show_missing_hdd_dialog =
        load_image(ombrix_preferences_get_hdd_image(), &ombrix_ui_hdd_image);
    ombrix_ui_floppy_image_missing =
        load_image(ombrix_preferences_get_floppy_image(), &ombrix_ui_floppy_image);
    ombrix_ui_diagnostic_mode = ombrix_preferences_get_diagnostic_mode();
    ombrix_ui_start_fullscreen = ombrix_preferences_get_start_fullscreen();
    ombrix_ui_hide_usage_guide = ombrix_preferences_get_hide_usage_guide();
    ombrix_ui_show_usage_guide = !ombrix_ui_hide_usage_guide;

    ombrix_ui_renderer = renderer;
    ombrix_ui_show_system_settings = ombrix_ui_show_display_settings = false;
    ombrix_ui_show_about = false;
    ombrix_ui_show_hdd_browser = ombrix_ui_show_cd_browser = false;
    ombrix_ui_show_floppy_browser = false;
    ombrix_ui_show_restart_warning = ombrix_ui_show_diagnostic_restart_warning = false;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    ombrix_ui_active_overlay = false;
    ombrix_ui_logical_width = ombrix_ui_logical_height = 0;
    ombrix_ui_menu_bar_height = font->FontSize + ImGui::GetStyle().FramePadding.y * 2;
    ombrix_ui_initialized = true;
    return true;
}

void ombrix_ui_shutdown(void)
{
    if (overlay_double) {
        overlay_double->shutdown();
        return;
    }
    if (!ombrix_ui_initialized) {
        return;
    }
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    ombrix_ui_initialized = false;
    ombrix_ui_show_about = ombrix_ui_show_system_settings = false;
    ombrix_ui_show_hdd_browser = false;
    ombrix_ui_show_restart_warning = false;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    ombrix_ui_active_overlay = false;
    ombrix_ui_renderer = nullptr;
    ombrix_ui_logical_width = ombrix_ui_logical_height = 0;
    ombrix_ui_menu_bar_height = 0;
}

bool ombrix_ui_needs_render(SDL_Renderer *renderer)
{
    if (overlay_double) {
        return overlay_double->needs_render(renderer);
    }
    if (!ombrix_ui_initialized || !renderer) {
        return false;
    }
    if (!window_is_fullscreen(renderer)) {
        return true; // the menu bar is always there in a window
    }
    if (in_use()) {
        return true;
    }
    ombrix_ui_menu_bar_height = 0;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    return false;
}

bool ombrix_ui_wants_capture_keyboard(void)
{
    if (overlay_double) {
        return overlay_double->wants_capture_keyboard();
    }
    return ombrix_ui_initialized &&
           (ImGui::GetIO().WantCaptureKeyboard || ombrix_ui_pending_keyboard_capture);
}

bool ombrix_ui_wants_capture_mouse(void)
{
    if (overlay_double) {
        return overlay_double->wants_capture_mouse();
    }
    return ombrix_ui_initialized &&
           (ImGui::GetIO().WantCaptureMouse || ombrix_ui_mouse_in_menu_bar ||
            ombrix_ui_pending_mouse_capture);
}

bool ombrix_ui_has_active_overlay(void)
{
    if (overlay_double) {
        return overlay_double->has_active_overlay();
    }
    return ombrix_ui_initialized && in_use();
}

void ombrix_ui_process_event(const SDL_Event *event)
{
    if (overlay_double) {
        overlay_double->process_event(event);
        return;
    }
    if (!ombrix_ui_initialized || !event || !ombrix_ui_needs_render(ombrix_ui_renderer)) {
        return;
    }
    const ImGuiIO &io = ImGui::GetIO();
    bool busy =
        in_use() || io.WantCaptureMouse || io.WantCaptureKeyboard || ombrix_ui_mouse_in_menu_bar;

    int x = 0, y = 0;
    bool pointer = false;
    if (event->type == SDL_MOUSEMOTION) {
        x = event->motion.x;
        y = event->motion.y;
        pointer = true;
    } else if (event->type == SDL_MOUSEBUTTONDOWN || event->type == SDL_MOUSEBUTTONUP) {
        x = event->button.x;
        y = event->button.y;
        pointer = true;
    }
    if (pointer && ombrix_ui_renderer && ombrix_ui_logical_width > 0 &&
        ombrix_ui_logical_height > 0) {
        float lx = 0, ly = 0;
        SDL_RenderWindowToLogical(ombrix_ui_renderer, x, y, &lx, &ly);
        bool inside = lx >= 0 && lx < float(ombrix_ui_logical_width) && ly >= 0 &&
                      ly < ombrix_ui_menu_bar_height;
        ombrix_ui_mouse_in_menu_bar = inside;
        if (inside && event->type == SDL_MOUSEBUTTONDOWN) {
            ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = true;
        }
    }
    if (busy || ombrix_ui_mouse_in_menu_bar) {
        ImGui_ImplSDL2_ProcessEvent(event);
        forwarded++;
    }
}

void ombrix_ui_render(SDL_Renderer *renderer, int logical_width, int logical_height)
{
    if (overlay_double) {
        overlay_double->render(renderer, logical_width, logical_height);
        return;
    }
    if (!ombrix_ui_initialized || !renderer || logical_width <= 0 || logical_height <= 0) {
        return;
    }
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The library's window-space geometry gives way to the guest surface's
    // logical one, whatever the window's scaling.
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(logical_width), float(logical_height));
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    int mx = 0, my = 0;
    SDL_GetMouseState(&mx, &my);
    float lx = 0, ly = 0;
    SDL_RenderWindowToLogical(renderer, mx, my, &lx, &ly);
    io.MousePos = ImVec2(lx, ly);
    ombrix_ui_logical_width = logical_width;
    ombrix_ui_logical_height = logical_height;
    ImGui::NewFrame();

    if (!window_is_fullscreen(renderer)) {
        ombrix_ui_menu_bar_height = ImGui::GetFrameHeight();
        draw_menu_bar();
    } else {
        ombrix_ui_mouse_in_menu_bar = false;
        ombrix_ui_menu_bar_height = 0;
    }
    if (ombrix_ui_show_system_settings) {
        ombrix_ui_render_system_settings();
    }
    if (ombrix_ui_show_display_settings) {
        ombrix_ui_render_display_settings();
    }
    ombrix_ui_render_cdrom_dialog(ombrix_ui_show_cd_browser, ombrix_ui_cd_directory,
                                  ombrix_ui_cd_error);
    ombrix_ui_render_floppy_dialog(ombrix_ui_show_floppy_browser, ombrix_ui_floppy_directory,
                                   ombrix_ui_floppy_image, ombrix_ui_floppy_image_missing,
                                   ombrix_ui_floppy_error);
    ombrix_ui_render_missing_hdd_dialog();
    ombrix_ui_render_hdd_browser();
    ombrix_ui_render_help_dialogs();

    ImGui::Render();
    ombrix_ui_active_overlay = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup) ||
                               ImGui::IsAnyItemActive() || ImGui::IsAnyItemHovered() ||
                               io.WantCaptureMouse || io.WantCaptureKeyboard ||
                               ombrix_ui_any_dialog_open();
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
}
