// Display consoles: the heads that devices draw into and front ends show.
// A device creates a graphic console per head, hands it its hardware
// operations and pushes surfaces, damage, text and cursor changes; a front
// end registers a listener on one console and receives them as callbacks.
// One display state holds the listeners and the refresh timer.  The
// registry of display front ends lives here too.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"
#include "util/queue.h"
#include "util/coroutine.h"
#include "ui/surface.h"
#include "zapi/zapi-types-ui.h"
#include "zom/object.h"

// Connects devices that produce display output with front ends that show it, using tables of
// function pointers on both sides. A device describes itself with GraphicHwOps plus an opaque
// pointer, and a front end with DisplayChangeListenerOps. Output takes one of two routes to a
// listener: pixel surfaces through the dpy_gfx_ callbacks, or textures and dmabufs through the
// dpy_gl_ callbacks, with text cells and the cursor alongside. Requests such as refresh,
// invalidate and window hints go the other way, through the zuvo_console_hw_ and ui_info calls. A
// console needs its hardware operations and a listener its ops table before either direction has
// anything to call.
typedef struct DeviceState DeviceState;
typedef struct Error Error;

#define TYPE_ZUVO_CONSOLE "zuvo-console"
#define TYPE_ZUVO_GRAPHIC_CONSOLE "zuvo-graphic-console"
#define TYPE_ZUVO_TEXT_CONSOLE "zuvo-text-console"
#define TYPE_ZUVO_FIXED_TEXT_CONSOLE "zuvo-fixed-text-console"

typedef struct ZuvoConsole ZuvoConsole;
typedef struct ZuvoConsoleClass ZuvoConsoleClass;
typedef struct ZuvoGraphicConsole ZuvoGraphicConsole;
typedef struct ZuvoTextConsole ZuvoTextConsole;
typedef struct DisplayState DisplayState;
typedef struct DisplayGLCtx DisplayGLCtx;

// The base type gets casts for both instance and class, the graphic console for the instance
// alone. The ZUVO_IS_ macros yield the result of object_dynamic_cast, not a bool, so use them as
// conditions and do not compare them with true.
DECLARE_OBJ_CHECKERS(ZuvoConsole, ZuvoConsoleClass, ZUVO_CONSOLE, TYPE_ZUVO_CONSOLE)
DECLARE_INSTANCE_CHECKER(ZuvoGraphicConsole, ZUVO_GRAPHIC_CONSOLE, TYPE_ZUVO_GRAPHIC_CONSOLE)
#define ZUVO_IS_GRAPHIC_CONSOLE(c) (object_dynamic_cast(OBJECT(c), TYPE_ZUVO_GRAPHIC_CONSOLE))
#define ZUVO_IS_TEXT_CONSOLE(c) (object_dynamic_cast(OBJECT(c), TYPE_ZUVO_TEXT_CONSOLE))
#define ZUVO_IS_FIXED_TEXT_CONSOLE(c) (object_dynamic_cast(OBJECT(c), TYPE_ZUVO_FIXED_TEXT_CONSOLE))

// ---- Window hints, texture scan-out, GL ----

typedef struct ZuvoUIInfo {
    // The field order keeps the struct free of padding: two 16-bit sizes fill the first 4 bytes
    // and five 32-bit fields follow, 2 * 2 + 5 * 4 = 24. One more uint16_t at the end would make
    // 26 bytes, rounded up to 28, and the two stray bytes could make equal hints compare as
    // different.
    uint16_t width_mm = 0;
    uint16_t height_mm = 0;
    int32_t xoff = 0;
    int32_t yoff = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refresh_rate = 0;
} ZuvoUIInfo;
// Hints compare by their bytes: no padding may hide a difference.
static_assert(sizeof(ZuvoUIInfo) == 24, "ZuvoUIInfo has no padding");

// Two sizes live here: the whole backing texture, and the rectangle at x, y of width by height to
// show from it. Unlike ZuvoUIInfo this struct has padding, after the bool, so compare it field by
// field and not by its bytes.
typedef struct ScanoutTexture {
    uint32_t backing_id = 0;
    bool backing_y_0_top = false;
    uint32_t backing_width = 0;
    uint32_t backing_height = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    void *d3d_tex2d = nullptr;
} ScanoutTexture;

typedef enum {
    SCANOUT_NONE = 0,
    SCANOUT_SURFACE = 1,
    SCANOUT_TEXTURE = 2,
    SCANOUT_DMABUF = 3,
} DisplayScanoutKind;

// The kind tells which member counts. The members are not a union, so setting one does not clear
// the other; read texture or dmabuf only after checking kind. SCANOUT_SURFACE has no member of its
// own here.
typedef struct DisplayScanout {
    DisplayScanoutKind kind = SCANOUT_NONE;
    ScanoutTexture texture = {};
    ZuvoDmaBuf *dmabuf = nullptr;
} DisplayScanout;

// Being a plain void pointer, a context converts from any object pointer without a compiler
// complaint, so passing the wrong handle goes unnoticed at build time.
typedef void *ZUVOGLContext;
typedef struct ZUVOGLParams {
    int major_ver = 0;
    int minor_ver = 0;
} ZUVOGLParams;

// Each entry is null unless the table sets it. Every call gets the DisplayGLCtx itself, so an
// implementation can embed that struct in a larger one and reach its own state from dgc.
typedef struct DisplayGLCtxOps {
    bool (*dpy_gl_ctx_is_compatible_dcl)(DisplayGLCtx *dgc, DisplayChangeListener *dcl) = nullptr;
    ZUVOGLContext (*dpy_gl_ctx_create)(DisplayGLCtx *dgc, ZUVOGLParams *params) = nullptr;
    void (*dpy_gl_ctx_destroy)(DisplayGLCtx *dgc, ZUVOGLContext ctx) = nullptr;
    int (*dpy_gl_ctx_make_current)(DisplayGLCtx *dgc, ZUVOGLContext ctx) = nullptr;
    void (*dpy_gl_ctx_create_texture)(DisplayGLCtx *dgc, DisplaySurface *surface) = nullptr;
    void (*dpy_gl_ctx_destroy_texture)(DisplayGLCtx *dgc, DisplaySurface *surface) = nullptr;
    void (*dpy_gl_ctx_update_texture)(DisplayGLCtx *dgc, DisplaySurface *surface, int x, int y,
                                      int w, int h) = nullptr;
} DisplayGLCtxOps;

struct DisplayGLCtx {
    const DisplayGLCtxOps *ops = nullptr;
};

// ---- Listeners (front ends) ----

typedef struct DisplayChangeListenerOps {
    const char *dpy_name = nullptr;
    void (*dpy_refresh)(DisplayChangeListener *dcl) = nullptr;
    // Surface damage is in signed ints while dpy_gl_update takes uint32_t. A negative coordinate
    // handed from one route to the other turns into a huge value, so clip before converting.
    void (*dpy_gfx_update)(DisplayChangeListener *dcl, int x, int y, int w, int h) = nullptr;
    void (*dpy_gfx_switch)(DisplayChangeListener *dcl, DisplaySurface *new_surface) = nullptr;
    bool (*dpy_gfx_check_format)(DisplayChangeListener *dcl, pixman_format_code_t format) = nullptr;
    void (*dpy_text_cursor)(DisplayChangeListener *dcl, int x, int y) = nullptr;
    void (*dpy_text_resize)(DisplayChangeListener *dcl, int w, int h) = nullptr;
    void (*dpy_text_update)(DisplayChangeListener *dcl, int x, int y, int w, int h) = nullptr;
    void (*dpy_mouse_set)(DisplayChangeListener *dcl, int x, int y, bool on) = nullptr;
    void (*dpy_cursor_define)(DisplayChangeListener *dcl, ZUVOCursor *cursor) = nullptr;
    void (*dpy_gl_scanout_disable)(DisplayChangeListener *dcl) = nullptr;
    // The arguments after dcl follow the order of the ScanoutTexture fields. Seven of them are
    // uint32_t, so two swapped values still compile; keep this list, the struct and
    // zuvo_console_gl_scanout_texture in step.
    void (*dpy_gl_scanout_texture)(DisplayChangeListener *dcl, uint32_t backing_id,
                                   bool backing_y_0_top, uint32_t backing_width,
                                   uint32_t backing_height, uint32_t x, uint32_t y, uint32_t w,
                                   uint32_t h, void *d3d_tex2d) = nullptr;
    bool (*dpy_has_dmabuf)(DisplayChangeListener *dcl) = nullptr;
    void (*dpy_gl_scanout_dmabuf)(DisplayChangeListener *dcl, ZuvoDmaBuf *dmabuf) = nullptr;
    // A hotspot of 0, 0 is a valid one, so have_hot is what tells it from no hotspot at all.
    void (*dpy_gl_cursor_dmabuf)(DisplayChangeListener *dcl, ZuvoDmaBuf *dmabuf, bool have_hot,
                                 uint32_t hot_x, uint32_t hot_y) = nullptr;
    // The position is unsigned and cannot express a cursor partly off the left or top edge, which
    // dpy_mouse_set can with its signed x and y.
    void (*dpy_gl_cursor_position)(DisplayChangeListener *dcl, uint32_t pos_x,
                                   uint32_t pos_y) = nullptr;
    void (*dpy_gl_release_dmabuf)(DisplayChangeListener *dcl, ZuvoDmaBuf *dmabuf) = nullptr;
    void (*dpy_gl_update)(DisplayChangeListener *dcl, uint32_t x, uint32_t y, uint32_t w,
                          uint32_t h) = nullptr;
} DisplayChangeListenerOps;

struct DisplayChangeListener {
    // At the default of 30 ms a listener is refreshed about 1000 / 30 = 33 times a second. A
    // larger value means fewer refreshes.
    uint64_t update_interval = 0; // ms; 0 = the default of 30 ms
    const DisplayChangeListenerOps *ops = nullptr;
    DisplayState *ds = nullptr;
    ZuvoConsole *con = nullptr;
    // The list link is part of the listener itself, so a listener can be on one such list at a
    // time and its memory must stay valid until it is unregistered.
    ZLIST_ENTRY(DisplayChangeListener) next = {};
};

// ---- Devices ----

#define GRAPHIC_FLAGS_NONE 0
// The flags are separate bits and combine: a device with both GL and dmabuf reports 1 | 2 = 3.
// Test them with a bitwise and, not with equality.
#define GRAPHIC_FLAGS_GL (1 << 0)
#define GRAPHIC_FLAGS_DMABUF (1 << 1)

// The opaque pointer given along with this table is the first argument of each entry. The
// functions cast it back to their own type, so table and pointer must match.
typedef struct GraphicHwOps {
    int (*get_flags)(void *opaque) = nullptr;
    void (*invalidate)(void *opaque) = nullptr;
    bool (*gfx_update)(void *opaque) = nullptr;
    // No length comes with chardata, so the writer has to keep to ZUVO_TEXT_CELLS_MAX by itself.
    // At one uint32_t per cell that limit is 16000 * 4 = 64000 bytes.
    void (*text_update)(void *opaque, uint32_t *chardata) = nullptr;
    // The head number lets a device with several heads share one opaque pointer among its consoles
    // and still tell which window the hints describe.
    void (*ui_info)(void *opaque, uint32_t head, const ZuvoUIInfo *info) = nullptr;
    void (*gl_block)(void *opaque, bool block) = nullptr;
} GraphicHwOps;

typedef enum {
    ZUVO_CONSOLE_ADDED = 0,
    ZUVO_CONSOLE_REMOVED = 1,
} ZuvoConsoleEventType;

typedef struct ZuvoConsoleEvent {
    ZuvoConsoleEventType type = ZUVO_CONSOLE_ADDED;
    ZuvoConsole *con = nullptr;
} ZuvoConsoleEvent;

ZuvoConsole *zuvo_graphic_console_create(DeviceState *dev, uint32_t head,
                                         const GraphicHwOps *hw_ops, void *opaque);
void zuvo_graphic_console_close(ZuvoConsole *con);
// Operations and opaque pointer are replaced in one call because the old functions must not meet
// the new pointer, nor the new functions the old one.
void zuvo_graphic_console_set_hwops(ZuvoConsole *con, const GraphicHwOps *hw_ops, void *opaque);

void zuvo_console_set_surface(ZuvoConsole *con, DisplaySurface *surface);
void zuvo_console_resize(ZuvoConsole *con, int width, int height);
DisplaySurface *zuvo_console_surface(ZuvoConsole *con);
void zuvo_console_update(ZuvoConsole *con, int x, int y, int w, int h);
void zuvo_console_update_full(ZuvoConsole *con);
bool zuvo_console_check_format(ZuvoConsole *con, pixman_format_code_t format);
void zuvo_console_text_set_cursor(ZuvoConsole *con, int x, int y);
void zuvo_console_text_update(ZuvoConsole *con, int x, int y, int w, int h);
void zuvo_console_text_resize(ZuvoConsole *con, int w, int h);
void zuvo_console_set_mouse(ZuvoConsole *con, int x, int y, bool on);
void zuvo_console_set_cursor(ZuvoConsole *con, ZUVOCursor *cursor);
ZUVOCursor *zuvo_console_get_cursor(ZuvoConsole *con);
void zuvo_console_hw_update_done(ZuvoConsole *con);

void zuvo_console_set_display_gl_ctx(ZuvoConsole *con, DisplayGLCtx *gl);
bool zuvo_console_has_gl(ZuvoConsole *con);
ZUVOGLContext zuvo_console_gl_ctx_create(ZuvoConsole *con, ZUVOGLParams *params);
void zuvo_console_gl_ctx_destroy(ZuvoConsole *con, ZUVOGLContext ctx);
int zuvo_console_gl_ctx_make_current(ZuvoConsole *con, ZUVOGLContext ctx);
void zuvo_console_gl_scanout_disable(ZuvoConsole *con);
void zuvo_console_gl_scanout_texture(ZuvoConsole *con, uint32_t backing_id, bool backing_y_0_top,
                                     uint32_t backing_width, uint32_t backing_height, uint32_t x,
                                     uint32_t y, uint32_t w, uint32_t h, void *d3d_tex2d);
void zuvo_console_gl_scanout_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf);
void zuvo_console_gl_cursor_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf, bool have_hot,
                                   uint32_t hot_x, uint32_t hot_y);
void zuvo_console_gl_cursor_position(ZuvoConsole *con, uint32_t pos_x, uint32_t pos_y);
void zuvo_console_gl_release_dmabuf(ZuvoConsole *con, ZuvoDmaBuf *dmabuf);
void zuvo_console_gl_update(ZuvoConsole *con, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void zuvo_console_hw_gl_block(ZuvoConsole *con, bool block);
bool zuvo_console_is_gl_blocked(ZuvoConsole *con);

// ---- Front ends ----

void zuvo_console_register_listener(ZuvoConsole *con, DisplayChangeListener *dcl,
                                    const DisplayChangeListenerOps *ops);
void zuvo_console_unregister_listener(DisplayChangeListener *dcl);
void zuvo_console_listener_set_refresh(DisplayChangeListener *dcl, uint64_t interval);

void zuvo_console_hw_update(ZuvoConsole *con);
void zuvo_console_hw_invalidate(ZuvoConsole *con);
void zuvo_console_hw_text_update(ZuvoConsole *con, uint32_t *chardata);
bool zuvo_console_ui_info_supported(ZuvoConsole *con);
const ZuvoUIInfo *zuvo_console_get_ui_info(ZuvoConsole *con);
int zuvo_console_set_ui_info(ZuvoConsole *con, ZuvoUIInfo *info, bool delay);
int zuvo_console_get_window_id(ZuvoConsole *con);
void zuvo_console_set_window_id(ZuvoConsole *con, int window_id);
// As a coroutine_fn this may be called from coroutine context only, since it can yield while it
// waits.
void coroutine_fn zuvo_console_co_wait_update(ZuvoConsole *con);

void zuvo_console_add_notifier(Notifier *notifier);
void zuvo_console_remove_notifier(Notifier *notifier);
void zuvo_console_notify(ZuvoConsoleEventType type, ZuvoConsole *con);

// ---- Text consoles ----

// The most cells a front end's text buffer holds: the text update never
// writes a cell at or beyond it.
#define ZUVO_TEXT_CELLS_MAX 16000

// These functions take a ZuvoTextConsole, so check a general ZuvoConsole with ZUVO_IS_TEXT_CONSOLE
// before converting it.
void zuvo_text_console_put_keysym(ZuvoTextConsole *s, int keysym);
bool zuvo_text_console_put_linux(ZuvoTextConsole *s, int keycode, bool ctrl);
void zuvo_text_console_put_string(ZuvoTextConsole *s, const char *str, int len);
void zuvo_text_console_handle_keysym(ZuvoTextConsole *s, int keysym);
void zuvo_text_console_update_size(ZuvoTextConsole *s);
void zuvo_text_console_out_flush(ZuvoTextConsole *s);

// ---- Queries ----

ZuvoConsole *zuvo_console_lookup_default(void);
ZuvoConsole *zuvo_console_lookup_by_index(unsigned int index);
ZuvoConsole *zuvo_console_lookup_by_device(DeviceState *dev, uint32_t head);
ZuvoConsole *zuvo_console_lookup_by_device_name(const char *device_id, uint32_t head, Error **errp);
bool zuvo_console_is_graphic(ZuvoConsole *con);
bool zuvo_console_is_fixedsize(ZuvoConsole *con);
char *zuvo_console_get_label(ZuvoConsole *con);
int zuvo_console_get_index(ZuvoConsole *con);
int zuvo_console_get_head(ZuvoConsole *con);
int zuvo_console_get_width(ZuvoConsole *con, int fallback);
int zuvo_console_get_height(ZuvoConsole *con, int fallback);

// ---- Display front ends and start-up ----

typedef struct ZuvoDisplay {
    DisplayType type = DISPLAY_TYPE_DEFAULT;
    // This hook gets the options alone, while init also gets the display state. Anything that
    // needs consoles or listeners therefore belongs in init.
    void (*early_init)(DisplayOptions *opts) = nullptr;
    void (*init)(DisplayState *ds, DisplayOptions *opts) = nullptr;
    void (*cleanup)(void) = nullptr;
    const char *vc = nullptr;
} ZuvoDisplay;

// Front ends are told apart by their type field, which is also the key of
// zuvo_display_forget_for_test, so set it before registering.
void zuvo_display_register(ZuvoDisplay *ui);
bool zuvo_display_find_default(DisplayOptions *opts);
void zuvo_display_early_init(DisplayOptions *opts);
void zuvo_display_init(DisplayState *ds, DisplayOptions *opts);
const char *zuvo_display_get_vc(DisplayOptions *opts);
void zuvo_display_help(void);
void zuvo_display_cleanup(void);
DisplayState *init_displaystate(void);
// Tests only: forget every console (they leave the "backend" container), so
// that the next console created is number 0 of an uninitialised display
// state, as at start-up.
void zuvo_console_reset_for_test(void);
// Tests only: as if the front end of TYPE were not built in.
void zuvo_display_forget_for_test(DisplayType type);
void zuvo_console_early_init(void);
