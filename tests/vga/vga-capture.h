// A listener on the test owner's console that keeps what the VGA display
// update hands the console: surfaces, update rectangles, text cells and
// cursor positions; and the BIOS register tables of the standard modes,
// programmed through the ports.
#pragma once

#include "ui/console.h"

#include <string>
#include <vector>

struct VgaRect {
    int x, y, w, h;
    bool operator==(const VgaRect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

struct VgaCapture : DisplayChangeListener {
    DisplayChangeListenerOps cops = {};
    std::vector<VgaRect> updates;
    std::vector<VgaRect> text_updates;
    std::vector<std::pair<int, int>> cursors;
    std::vector<std::pair<int, int>> text_sizes;
    int switches = 0;
    DisplaySurface *surface = nullptr;
    bool refuse_format = false;

    VgaCapture();
    void reg(ZuvoConsole *con) { zuvo_console_register_listener(con, this, &cops); }
    void clear()
    {
        updates.clear();
        text_updates.clear();
        cursors.clear();
        text_sizes.clear();
        switches = 0;
    }
    // The surface pixel at (x, y) as 0x00RRGGBB (the surface is x8r8g8b8).
    uint32_t pixel(int x, int y) const;
};

// One mode's registers as a BIOS sets them.
struct VgaModeTable {
    uint8_t misc;
    uint8_t seq[5];
    uint8_t crtc[25];
    uint8_t gfx[9];
    uint8_t attr[21];
};

extern const VgaModeTable vga_mode_03h;
extern const VgaModeTable vga_mode_12h;
extern const VgaModeTable vga_mode_13h;
extern const VgaModeTable vga_mode_x;
