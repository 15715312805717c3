// The console records behind the opaque handles of "ui/console.h": the
// text consoles and the tests that look inside a console reach them here.
#pragma once

#include "ui/console.h"
#include "util/timer.h"

struct ZuvoConsoleClass {
    ObjectClass parent_class = {};
    char *(*get_label)(ZuvoConsole *con) = nullptr;
};

struct ZuvoConsole {
    Object parent_obj = {};
    int index = 0;
    DisplayState *ds = nullptr;
    DisplaySurface *surface = nullptr;
    DisplayScanout scanout = {};
    DisplayGLCtx *gl = nullptr;
    int gl_block = 0;
    ZUVOTimer *gl_unblock_timer = nullptr;
    int window_id = 0;
    ZuvoUIInfo ui_info = {};
    ZUVOTimer *ui_timer = nullptr;
    const GraphicHwOps *hw_ops = nullptr;
    void *hw = nullptr;
    CoQueue dump_queue = {};
    ZTAILQ_ENTRY(ZuvoConsole) next = {};
};

struct ZuvoGraphicConsole {
    ZuvoConsole parent_obj = {};
    Object *device = nullptr;
    uint32_t head = 0;
    ZUVOCursor *cursor = nullptr;
    int cursor_x = 0;
    int cursor_y = 0;
    bool cursor_on = false;
};
static_assert(std::is_standard_layout_v<ZuvoGraphicConsole>);

struct DisplayState {
    ZUVOTimer *gui_timer = nullptr;
    uint64_t last_update = 0;
    uint64_t update_interval = 0;
    bool refreshing = false;
    bool initialized = false;
    ZLIST_HEAD(, DisplayChangeListener) listeners = {};
    NotifierList console_notifiers = {};
};

// What the text consoles add to listener registration: the console's size
// (declared with the text consoles) and one cursor blink step.
void vt100_update_cursor(void);
// The blink back at its off phase, as at start-up (for the console reset of
// tests).
void vt100_reset_cursor_phase(void);
