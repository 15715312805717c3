// The VGA core's mode queries, palettes and line drawers, shared by the
// display update and its tests.
#pragma once

#include "hw/display/vga_int.h"

int vga_get_bpp(VGACommonState *s);
void vga_get_params(VGACommonState *s, VGADisplayParams *params);
void vga_get_resolution(VGACommonState *s, int *pwidth, int *pheight);
// Fetches the scan-out parameters into s->params; whether they changed.
bool update_basic_params(VGACommonState *s);
// Refresh last_palette; whether any entry changed.
bool update_palette16(VGACommonState *s);
bool update_palette256(VGACommonState *s);

// Draws WIDTH x8r8g8b8 pixels of the line at VRAM address ADDR into D.
// With a non-zero PAN (the palette drawers only) the line and one more
// character group go to panning_buf instead, and the result is the pixel
// position in it where the panned line starts; otherwise 0.
typedef int vga_draw_line_func(VGACommonState *s, uint8_t *d, uint32_t addr, int width, int pan);

enum {
    VGA_DRAW_LINE2,
    VGA_DRAW_LINE2D2,
    VGA_DRAW_LINE4,
    VGA_DRAW_LINE4D2,
    VGA_DRAW_LINE8D2,
    VGA_DRAW_LINE8,
    VGA_DRAW_LINE15_LE,
    VGA_DRAW_LINE16_LE,
    VGA_DRAW_LINE24_LE,
    VGA_DRAW_LINE32_LE,
    VGA_DRAW_LINE15_BE,
    VGA_DRAW_LINE16_BE,
    VGA_DRAW_LINE24_BE,
    VGA_DRAW_LINE32_BE,
    VGA_DRAW_LINE_NB,
};

extern vga_draw_line_func *const vga_draw_line_table[VGA_DRAW_LINE_NB];

// Address mask of the drawers: never beyond the memory behind vram_ptr.
uint32_t vga_draw_mask(const VGACommonState *s);

// Draws the graphics mode into the console; FULL redraws every line.
void vga_draw_graphic(VGACommonState *s, bool full_update);
// Draws the text mode into the console; FULL redraws every cell.
void vga_draw_text(VGACommonState *s, bool full_update);
// The console's graphic update: blank, text or graphics by the mode.
bool vga_update_display(void *opaque);
// The console's text update: the character-cell image of the screen.
void vga_update_text(void *opaque, uint32_t *chardata);
extern const GraphicHwOps vga_ops;
