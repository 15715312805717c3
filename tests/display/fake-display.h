// Test doubles of the display consoles: a fake graphic device whose heads
// count every hardware call and can finish an update late, draw a known
// pattern into own or caller memory of any pixel format and take window
// hints; and a listener that records every callback in order.
#pragma once

#include "ui/console.h"
#include "hw/core/sysbus.h"

#include <string>
#include <vector>

// ---- Fake graphic device ----

struct FakeGraphic {
    ZuvoConsole *con = nullptr;
    // The device's operations; clear a slot before attaching to leave it out.
    GraphicHwOps ops = {};
    int flags = GRAPHIC_FLAGS_NONE;
    bool complete_late = false; // gfx_update leaves the update pending
    int gfx_updates = 0;
    int invalidates = 0;
    int text_updates = 0;
    std::vector<ZuvoUIInfo> ui_infos;
    std::vector<uint32_t> ui_heads;
    std::vector<bool> gl_blocks;
    std::vector<uint8_t> memory; // caller memory of the last pattern surface

    FakeGraphic();
};

// Creates the head's console for `dev` (or none).
void fake_graphic_attach(FakeGraphic *fg, DeviceState *dev, uint32_t head);
// Gives the console a w x h surface of `format` showing the test pattern,
// over caller memory (a row stride of `stride` bytes) or own memory.
DisplaySurface *fake_graphic_show_pattern(FakeGraphic *fg, int w, int h,
                                          pixman_format_code_t format, int stride,
                                          bool caller_memory);
// The pattern's colour at (x, y) as 0x00RRGGBB.
uint32_t fake_pattern_pixel(int x, int y);

#define TYPE_TEST_GRAPHIC_DEV "test-graphic-dev"

// A system-bus device with "heads" fake heads, one console each.
struct TestGraphicDev {
    SysBusDevice parent_obj = {};
    uint32_t heads = 1;
    FakeGraphic *fakes = nullptr;
};
DECLARE_INSTANCE_CHECKER(TestGraphicDev, TEST_GRAPHIC_DEV, TYPE_TEST_GRAPHIC_DEV)

// Creates, names (id may be none) and realizes a device on the main bus.
TestGraphicDev *test_graphic_dev_create(const char *id, uint32_t heads);

// ---- Recording listener ----

struct RecordingListener : DisplayChangeListener {
    // Every callback slot filled; clear one before registering to leave it out.
    DisplayChangeListenerOps rops = {};
    std::vector<std::string> log;
    DisplaySurface *surface = nullptr;
    ZUVOCursor *cursor = nullptr;
    int refreshes = 0;
    int updates = 0;
    bool accept_format = true;
    // Called from inside dpy_refresh, once, when set.
    void (*on_refresh)(RecordingListener *rl) = nullptr;

    explicit RecordingListener(const char *name = "recorder");
    void reg(ZuvoConsole *con) { zuvo_console_register_listener(con, this, &rops); }
    void unreg() { zuvo_console_unregister_listener(this); }
    // The log so far as one string, entries separated by "; ", then cleared.
    std::string take();
};
