// The GUI overlay of console 0: its shared state, read and written by the
// overlay core and by the windows and dialogs it draws.  The entry points
// the window front end calls are in "ui/sdl2-seams.h".
#pragma once

#include "ui/sdl2-seams.h"

#include <string>

// Life cycle and geometry.
extern bool ombrix_ui_initialized;
// Whether the idle overlay is composited from its last rendering (on by
// default; tests turn it off to compare with frames drawn directly).
extern bool ombrix_ui_idle_cache_enabled;
extern SDL_Renderer *ombrix_ui_renderer;
// Blends W x H pixels of SRC (ARGB8888, straight alpha) over DST (32 bits
// a pixel, red, green and blue where ARGB8888 has them), the pitches in
// pixels, giving the pixels SDL's software blit of SDL_BLENDMODE_BLEND
// gives: each channel (s * a >> 8) + (d * (255 - a) >> 8), the alpha byte
// with 255 for a; a pixel of alpha 0 leaves DST, one of 255 replaces it.
void ombrix_ui_blend_over(Uint32 *dst, int dst_pitch, const Uint32 *src, int src_pitch, int w,
                          int h);
extern int ombrix_ui_logical_width;
extern int ombrix_ui_logical_height;
extern float ombrix_ui_menu_bar_height;

// Input ownership.
extern bool ombrix_ui_mouse_in_menu_bar;
extern bool ombrix_ui_pending_keyboard_capture;
extern bool ombrix_ui_pending_mouse_capture;
extern bool ombrix_ui_active_overlay;

// Windows shown while set (their close boxes clear them).
extern bool ombrix_ui_show_system_settings;
extern bool ombrix_ui_show_display_settings;
extern bool ombrix_ui_show_usage_guide;
extern bool ombrix_ui_show_about;

// Open requests, cleared by the frame that opens their modal dialog.
extern bool ombrix_ui_show_hdd_browser;
extern bool ombrix_ui_show_missing_hdd_dialog;
extern bool ombrix_ui_show_cd_browser;
extern bool ombrix_ui_show_floppy_browser;
extern bool ombrix_ui_show_restart_warning;
extern bool ombrix_ui_show_diagnostic_restart_warning;

// Boot disk and media; an empty string is no path or no message.
extern std::string ombrix_ui_hdd_image;
extern bool ombrix_ui_hdd_image_missing;
extern bool ombrix_ui_hdd_restart_required;
extern std::string ombrix_ui_browser_directory;
extern std::string ombrix_ui_browser_error;
extern std::string ombrix_ui_cd_directory;
extern std::string ombrix_ui_cd_error;
extern std::string ombrix_ui_floppy_directory;
extern std::string ombrix_ui_floppy_image;
extern std::string ombrix_ui_floppy_error;
extern bool ombrix_ui_floppy_image_missing;

// Preference mirrors and their messages.
extern int ombrix_ui_diagnostic_mode;
extern std::string ombrix_ui_settings_error;
extern bool ombrix_ui_start_fullscreen;
extern std::string ombrix_ui_display_error;
extern bool ombrix_ui_hide_usage_guide;
extern bool ombrix_ui_usage_guide_save_error;

// Any window shown or any dialog requested.
bool ombrix_ui_any_dialog_open(void);
// Whether "Start Machine" can be chosen now.
bool ombrix_ui_can_start_machine(void);
// Events handed to the library's input back end so far.
unsigned ombrix_ui_forwarded_events(void);

// The web pages the Help menu opens.
struct OmbrixUiLink {
    const char *label;
    const char *url;
};
extern const OmbrixUiLink ombrix_ui_links[2];
// The usage guide's buttons: the driver archive, the tools image, the
// web-archive proxy's settings page.
extern const OmbrixUiLink ombrix_ui_guide_links[3];

// The windows and dialogs drawn inside a frame, in this order.
void ombrix_ui_render_system_settings(void);
void ombrix_ui_render_display_settings(void);
// The media dialogs take their state by reference: the open request, the
// directory shown, (the floppy image and its missing mark,) the error line.
void ombrix_ui_render_cdrom_dialog(bool &show, std::string &directory, std::string &error);
void ombrix_ui_render_floppy_dialog(bool &show, std::string &directory, std::string &image,
                                    bool &image_missing, std::string &error);
void ombrix_ui_render_missing_hdd_dialog(void);
void ombrix_ui_render_hdd_browser(void);
// The restart notices, the usage guide and the about window, by their flags.
void ombrix_ui_render_help_dialogs(bool &show_restart_warning, bool &show_diagnostic_restart_warning,
                                   bool &show_usage_guide, bool &hide_usage_guide,
                                   bool &usage_guide_save_error, bool &show_about);
