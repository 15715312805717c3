// The adapter's hardware cursor: 500 cached definitions rendered into
// console cursors, the cursor defined from a guest-backed memory object,
// and the latch that decides which cursor the console shows where.  The
// guest moves and shows it through the cursor registers, through the FIFO
// cursor-bypass words and, for the memory-object cursor, through its id
// register.  Definitions are kept so that a palette change or a load can
// render them again, and compared before rendering, so that a guest that
// redefines the same cursor on every move costs a compare.
//
// Mask and pixel buffers are guest-sized (up to about 1 MiB each): they are
// allocated with the allocator that may fail, and a failure refuses the
// definition rather than stopping the process.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "ui/console.h"
#include "ui/surface.h"

#include <cstring>

namespace
{

// The AND value that leaves the screen unchanged, by AND depth.
uint32_t all_ones(uint32_t bpp)
{
    switch (bpp) {
    case 1:
        return 1;
    case 8:
        return 0xFF;
    case 15:
        return 0x7FFF;
    case 16:
        return 0xFFFF;
    case 24:
        return 0xFFFFFF;
    case 32:
        return 0xFFFFFFFF;
    default:
        return 0;
    }
}

// Built byte by byte, so neither the host's byte order nor the alignment of the guest data
// matters; the wider readers below extend it.
uint32_t le16(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t le24(const uint8_t *p)
{
    return le16(p) | uint32_t(p[2]) << 16;
}

uint32_t le32(const uint8_t *p)
{
    return le24(p) | uint32_t(p[3]) << 24;
}

// The AND value of pixel X of a mask row.
uint32_t and_value(const uint8_t *row, uint32_t bpp, uint32_t x)
{
    switch (bpp) {
    case 1:
        // The leftmost pixel sits in the top bit of its byte: x = 10 reads byte 1, bit 7 - 2 = 5.
        return (row[x / 8] >> (7 - x % 8)) & 1;
    case 8:
        return row[x];
    case 15:
    case 16:
        return le16(row + 2 * x);
    case 24:
        return le24(row + 3 * x);
    case 32:
        return le32(row + 4 * x);
    default:
        return 0;
    }
}

// Whether pixel X of an XOR mask row has no bit set.
bool xor_zero(const uint8_t *row, uint32_t bpp, uint32_t x)
{
    // Tests the stored value, not the colour it stands for. An 8-bit index of 0 counts as zero
    // whatever the palette holds there, and a 32-bit pixel of 0xFF000000 does not, although
    // vmsvga_cursor_color() turns it into black.
    switch (bpp) {
    case 1:
        return !((row[x / 8] >> (7 - x % 8)) & 1);
    case 8:
        return row[x] == 0;
    case 15:
    case 16:
        return le16(row + 2 * x) == 0;
    case 24:
        return le24(row + 3 * x) == 0;
    case 32:
        return le32(row + 4 * x) == 0;
    default:
        return true;
    }
}

// Whether the cursor may be on the console now.
bool showable(vmsvga_state_s *s)
{
    // Until a position has been latched the cursor stays off, even when the guest has switched it
    // on.
    return s->enable && s->config && !s->hidden && s->active_cursor_on &&
           s->active_cursor_position_valid;
}

// Consumes the caller's reference to C. Cached images go to the console directly instead, because
// the cache keeps its own reference to them. With a null C the console is left as it was.
void set_builtin(vmsvga_state_s *s, ZUVOCursor *c)
{
    if (c) {
        zuvo_console_set_cursor(s->vga.con, c);
        cursor_unref(c);
    }
}

// Slot or memory-object image from SRC, or null when it cannot be made.
ZUVOCursor *render(vmsvga_state_s *s, const vmsvga_cursor_source_s *src)
{
    if (src->width == 0 || src->height == 0 || src->width > VMSVGA_CURSOR_MAX_DIMENSION ||
        src->height > VMSVGA_CURSOR_MAX_DIMENSION) {
        return nullptr;
    }
    uint32_t w = src->width, h = src->height;
    if (src->alpha) {
        // Widened before multiplying, so the product cannot wrap and let a short buffer through;
        // the alpha loop below then reads exactly w * h * 4 bytes.
        if (uint64_t(src->xor_size) < uint64_t(w) * h * 4) {
            return nullptr;
        }
    } else {
        // Both sizes are worked out before the depths are vetted. That is only arithmetic, done in
        // 64 bits, and no mask byte is read until depths and sizes have passed.
        uint64_t and_need = uint64_t(vmsvga_cursor_row_bytes(w, src->and_mask_bpp)) * h;
        uint64_t xor_need = uint64_t(vmsvga_cursor_row_bytes(w, src->xor_mask_bpp)) * h;
        if (!vmsvga_cursor_bpp_supported(src->and_mask_bpp) ||
            !vmsvga_cursor_bpp_supported(src->xor_mask_bpp) || src->and_size < and_need ||
            src->xor_size < xor_need) {
            return nullptr;
        }
    }
    ZUVOCursor *c = cursor_alloc(uint16_t(w), uint16_t(h));
    if (!c) {
        return nullptr;
    }
    c->hot_x = int(src->hot_x);
    c->hot_y = int(src->hot_y);
    if (src->alpha) {
        for (uint32_t i = 0; i < w * h; i++) {
            // Alpha images keep their own top byte, unlike the AND/XOR path, which forces it to
            // 0xFF or clears the whole pixel.
            c->data[i] = le32(src->xor_data + 4 * i);
        }
        return c;
    }
    uint32_t and_row = vmsvga_cursor_row_bytes(w, src->and_mask_bpp);
    uint32_t xor_row = vmsvga_cursor_row_bytes(w, src->xor_mask_bpp);
    if (src->and_mask_bpp == 1 && src->xor_mask_bpp == 1) {
        // Tight rows of whole bytes, as the console's mono form takes them.
        uint32_t tight = (w + 7) / 8;
        // Source rows are padded to 32-bit words: for w = 33 a row takes 8 bytes in the source but
        // only 5 here, so the rows are copied one at a time.
        uint8_t *image = static_cast<uint8_t *>(g_try_malloc(size_t(tight) * h));
        uint8_t *mask = static_cast<uint8_t *>(g_try_malloc(size_t(tight) * h));
        if (!image || !mask) {
            // Either allocation may have succeeded alone; g_free() accepts the null one. The
            // half-made cursor goes too, since the caller sees only null.
            g_free(image);
            g_free(mask);
            cursor_unref(c);
            return nullptr;
        }
        for (uint32_t y = 0; y < h; y++) {
            memcpy(image + y * tight, src->xor_data + y * xor_row, tight);
            memcpy(mask + y * tight, src->and_data + y * and_row, tight);
        }
        cursor_set_mono(c, 0xFFFFFF, 0x000000, image, 1, mask);
        g_free(image);
        g_free(mask);
        return c;
    }
    uint32_t transparent = all_ones(src->and_mask_bpp);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t *arow = src->and_data + y * and_row;
        for (uint32_t x = 0; x < w; x++) {
            uint32_t a = and_value(arow, src->and_mask_bpp, x);
            bool zero = xor_zero(src->xor_data + y * xor_row, src->xor_mask_bpp, x);
            // A pixel is clear only when AND is all ones and XOR is zero. One that would invert
            // the screen (AND all ones, XOR not zero) is drawn opaque in its XOR colour: with
            // 16-bit masks, AND 0xFFFF and XOR 0xF800 give 0xFFF80000.
            c->data[y * w + x] =
                a == transparent && zero
                    ? 0
                    : 0xFF000000u | vmsvga_cursor_color(s->svgapalettebase, src->xor_data, xor_row,
                                                        src->xor_mask_bpp, x, y);
        }
    }
    return c;
}

bool same_bytes(const uint8_t *a, const uint8_t *b, uint32_t size)
{
    // Empty masks match whatever their pointers are, so memcmp() is not handed a null pointer.
    return size == 0 || (a && b && memcmp(a, b, size) == 0);
}

// Whether SRC holds exactly this definition.
bool source_matches(const vmsvga_cursor_source_s *src, bool alpha, uint32_t width,
                    uint32_t height, uint32_t hot_x, uint32_t hot_y, uint32_t and_bpp,
                    uint32_t xor_bpp, uint32_t and_size, uint32_t xor_size, const uint8_t *and_data,
                    const uint8_t *xor_data)
{
    // The order matters: the stored sizes are compared before the bytes, so memcmp() stays within
    // the stored buffers. A null SRC, an empty slot, matches nothing.
    return src && src->alpha == alpha && src->width == width && src->height == height &&
           src->hot_x == hot_x && src->hot_y == hot_y && src->and_mask_bpp == and_bpp &&
           src->xor_mask_bpp == xor_bpp && src->and_size == and_size &&
           src->xor_size == xor_size && same_bytes(src->and_data, and_data, and_size) &&
           same_bytes(src->xor_data, xor_data, xor_size);
}

bool sources_equal(const vmsvga_cursor_source_s *a, const vmsvga_cursor_source_s *b)
{
    return source_matches(a, b->alpha, b->width, b->height, b->hot_x, b->hot_y, b->and_mask_bpp,
                          b->xor_mask_bpp, b->and_size, b->xor_size, b->and_data, b->xor_data);
}

// Stores DEF (AND/XOR or alpha) in its slot and renders it.
bool define(vmsvga_state_s *s, vmsvga_cursor_definition_s *def, bool alpha)
{
    uint32_t id = def->id;
    // The word counts are turned into bytes in 32 bits below; the largest one accepted,
    // 0x3FFFFFFF, gives 0xFFFFFFFC and does not wrap.
    if (id >= VMSVGA_MAX_CURSORS || def->and_words >= (1u << 30) ||
        def->xor_words >= (1u << 30)) {
        return false;
    }
    uint32_t and_size = def->and_words * 4, xor_size = def->xor_words * 4;
    vmsvga_cursor_source_s *kept = s->cursor_source[id];
    if (source_matches(kept, alpha, def->width, def->height, def->hot_x, def->hot_y,
                       def->and_mask_bpp, def->xor_mask_bpp, and_size, xor_size, def->and_mask,
                       def->xor_mask)) {
        // A guest that redefines its cursor on every move costs this
        // compare: with the image still cached nothing reaches the console.
        if (s->cursor_cache[id]) {
            return true;
        }
        // The definition is already stored but has no image, as after an earlier render that
        // failed, so sending it again is a retry.
        if (!vmsvga_cursor_render_source(s, id)) {
            return false;
        }
    } else {
        auto *src = static_cast<vmsvga_cursor_source_s *>(g_try_malloc0(sizeof(vmsvga_cursor_source_s)));
        if (!src) {
            return false;
        }
        *src = {};
        src->alpha = alpha;
        src->width = def->width;
        src->height = def->height;
        src->hot_x = def->hot_x;
        src->hot_y = def->hot_y;
        src->and_mask_bpp = def->and_mask_bpp;
        src->xor_mask_bpp = def->xor_mask_bpp;
        src->and_size = and_size;
        src->xor_size = xor_size;
        src->and_data = def->and_mask;
        src->xor_data = def->xor_mask;
        // The slot now owns the masks. Clearing the pointers keeps
        // vmsvga_cursor_definition_clear() from freeing them a second time; on the paths that
        // return earlier, and on a match, they still belong to DEF.
        def->and_mask = def->xor_mask = nullptr;
        vmsvga_cursor_source_free(kept);
        s->cursor_source[id] = src;
        // The old image goes before the render, so that a failure cannot leave the slot showing a
        // picture that belongs to the previous definition. The new source stays stored even then.
        if (s->cursor_cache[id]) {
            cursor_unref(s->cursor_cache[id]);
            s->cursor_cache[id] = nullptr;
        }
        if (!vmsvga_cursor_render_source(s, id)) {
            return false;
        }
    }
    // The render has already handed the image to the console; this also sends the position and
    // visibility. A slot that is not current, or is covered by the memory-object cursor, changes
    // only in the cache.
    if (id == s->active_cursor && !s->mob_cursor_active && showable(s)) {
        s->cursor_dirty = true;
        vmsvga_cursor_apply(s);
    }
    return true;
}

// The FIFO cursor-bypass words: a mapped FIFO whose register area reaches
// CURSOR_LAST_UPDATED, with the capability the adapter always offers.
bool bypass_usable(vmsvga_state_s *s)
{
    // The FIFO pointer is tested here because the register read below needs a mapped FIFO.
    if (!s->enable || !s->config || !s->fifo || !(s->fc & SVGA_FIFO_CAP_CURSOR_BYPASS_3)) {
        return false;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    return min <= s->fifo_size && min > 55;
}

// Latches (X, Y) as the bypass does: a first (0, 0) is not latched.
void bypass_latch(vmsvga_state_s *s, uint32_t x, uint32_t y)
{
    if (!s->active_cursor_position_valid) {
        // Only a first (0, 0) is held back. Once another position has been latched, a move to the
        // top left corner counts like any other.
        if (x == 0 && y == 0) {
            return;
        }
    } else if (x == s->active_cursor_x && y == s->active_cursor_y) {
        // An unchanged position leaves the dirty flag alone, so vmsvga_cursor_apply() has nothing
        // to send on its account.
        return;
    }
    s->active_cursor_position_valid = true;
    s->active_cursor_x = x;
    s->active_cursor_y = y;
    s->cursor_dirty = true;
}

} // namespace

bool vmsvga_cursor_bpp_supported(uint32_t bpp)
{
    return bpp == 1 || bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Rows are padded to whole 32-bit words, and 15-bit pixels occupy 16 bits. Width 33 at 1 bit gives
// (33 + 31) / 32 = 2 words, 8 bytes; width 5 at 24 bits gives 151 / 32 = 4 words, 16 bytes. The
// mask on the word count keeps the final multiplication within 32 bits.
uint32_t vmsvga_cursor_row_bytes(uint32_t width, uint32_t bpp)
{
    uint64_t d = bpp == 15 ? 16 : bpp;
    uint32_t words = uint32_t(((uint64_t(width) * d + 31) / 32) & 0x3FFFFFFF);
    return words * 4;
}

// Frees only what DEF still owns: masks taken over by a slot are null by then. The reset makes a
// second call harmless.
void vmsvga_cursor_definition_clear(vmsvga_cursor_definition_s *def)
{
    g_free(def->and_mask);
    g_free(def->xor_mask);
    *def = {};
}

void vmsvga_cursor_source_free(vmsvga_cursor_source_s *src)
{
    if (src) {
        g_free(src->and_data);
        g_free(src->xor_data);
        g_free(src);
    }
}

// Returns 0xRRGGBB with the top byte clear; render() adds the opaque alpha. X, Y and the depth are
// not checked against the buffer here, so the caller must have checked the sizes first.
uint32_t vmsvga_cursor_color(const uint32_t *palette, const uint8_t *data, uint32_t row_bytes,
                             uint32_t bpp, uint32_t x, uint32_t y)
{
    const uint8_t *row = data + size_t(y) * row_bytes;
    switch (bpp) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1 ? 0xFFFFFF : 0;
    case 8: {
        // The palette holds three entries per colour, red first, of which the low byte counts:
        // index 2 reads entries 6, 7 and 8.
        const uint32_t *rgb = palette + 3 * row[x];
        return (rgb[0] & 0xFF) << 16 | (rgb[1] & 0xFF) << 8 | (rgb[2] & 0xFF);
    }
    case 15: {
        uint32_t w = le16(row + 2 * x);
        // Each 5-bit channel is shifted up without filling the low bits, so 0x7FFF becomes
        // 0xF8F8F8 rather than full white.
        return ((w >> 10) & 31) << 3 << 16 | ((w >> 5) & 31) << 3 << 8 | (w & 31) << 3;
    }
    case 16: {
        uint32_t w = le16(row + 2 * x);
        // Green has six bits here and is shifted by two: 0x07E0 gives 63 << 2 = 0xFC, so 0x00FC00.
        return (w >> 11) << 3 << 16 | ((w >> 5) & 63) << 2 << 8 | (w & 31) << 3;
    }
    case 24:
    case 32: {
        // Bytes are stored blue, green, red; the fourth byte of a 32-bit pixel is ignored.
        const uint8_t *p = row + (bpp / 8) * x;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    default:
        return 0;
    }
}

bool vmsvga_cursor_render_source(vmsvga_state_s *s, uint32_t id)
{
    if (id >= VMSVGA_MAX_CURSORS || !s->cursor_source[id]) {
        return false;
    }
    // The new image is made before the old one is released, so a failed render, for example on a
    // palette change, leaves the slot with the image it had.
    ZUVOCursor *c = render(s, s->cursor_source[id]);
    if (!c) {
        return false;
    }
    if (s->cursor_cache[id]) {
        cursor_unref(s->cursor_cache[id]);
    }
    s->cursor_cache[id] = c;
    // Only the image is sent, and the dirty flag is not touched; position and visibility are left
    // to vmsvga_cursor_apply().
    if (!s->mob_cursor_active && id == s->active_cursor && showable(s)) {
        zuvo_console_set_cursor(s->vga.con, c);
    }
    return true;
}

// Unlike the slot version this leaves the console alone, so a caller that changes the visible
// image has to send it. On failure the cached image stays.
bool vmsvga_cursor_mob_render_source(vmsvga_state_s *s)
{
    if (!s->mob_cursor_source) {
        return false;
    }
    ZUVOCursor *c = render(s, s->mob_cursor_source);
    if (!c) {
        return false;
    }
    if (s->mob_cursor_cache) {
        cursor_unref(s->mob_cursor_cache);
    }
    s->mob_cursor_cache = c;
    return true;
}

// DEF remains the caller's to clear whatever happens; a stored definition has merely taken the
// masks out of it.
void vmsvga_cursor_define(vmsvga_state_s *s, vmsvga_cursor_definition_s *def)
{
    if (!define(s, def, false)) {
        vmsvga_trace_line("VMVGA-WARN cursor-define failed to cache/render cursor=%u\n", def->id);
    }
}

void vmsvga_rgba_cursor_define(vmsvga_state_s *s, vmsvga_cursor_definition_s *def)
{
    if (!define(s, def, true)) {
        vmsvga_trace_line("VMVGA-WARN rgba-cursor-define failed to cache/render cursor=%u\n",
                          def->id);
    }
}

// Sends the image without testing whether the cursor may be shown, so callers test that first. An
// id outside the table, or a slot without an image, gives the built-in arrow.
void vmsvga_cursor_select(vmsvga_state_s *s)
{
    uint32_t id = s->active_cursor;
    if (id < VMSVGA_MAX_CURSORS && s->cursor_cache[id]) {
        zuvo_console_set_cursor(s->vga.con, s->cursor_cache[id]);
    } else {
        set_builtin(s, cursor_builtin_left_ptr());
    }
}

// Brings the console in line with the latched state, at the cost of one test when nothing is
// dirty. Code that changes the latched state must therefore set cursor_dirty first, or the change
// is not sent.
void vmsvga_cursor_apply(vmsvga_state_s *s)
{
    if (!s->cursor_dirty) {
        return;
    }
    bool visible = showable(s);
    if (visible) {
        ZUVOCursor *image = nullptr;
        if (s->mob_cursor_active) {
            image = s->mob_cursor_cache;
        } else if (s->active_cursor < VMSVGA_MAX_CURSORS) {
            image = s->cursor_cache[s->active_cursor];
        }
        if (image) {
            zuvo_console_set_cursor(s->vga.con, image);
        } else {
            set_builtin(s, cursor_builtin_left_ptr());
        }
    } else {
        // A blank image is set as well as the visibility flag, so the old picture is replaced when
        // the cursor goes off.
        set_builtin(s, cursor_builtin_hidden());
    }
    zuvo_console_set_mouse(s->vga.con, int(s->active_cursor_x), int(s->active_cursor_y), visible);
    s->cursor_dirty = false;
}

void vmsvga_cursor_latch(vmsvga_state_s *s)
{
    uint32_t v = s->cursor_on;
    bool changed = false;
    // A position counts only when both coordinates are valid, so a lone X or Y does not move the
    // cursor.
    bool both = s->cursor_x_valid && s->cursor_y_valid;
    if (s->cursor_id_pending) {
        // Must be worked out before the assignments below overwrite what it compares. Selecting
        // slot 3 while slot 3 is already the active id still counts as a change if the
        // memory-object cursor was covering it.
        changed = s->mob_cursor_active || s->cursor != s->active_cursor;
        s->active_cursor = s->cursor;
        s->cursor_id_pending = s->mob_cursor_active = false;
    }
    s->active_cursor_on = v;
    if (both) {
        if (s->active_cursor_position_valid || s->cursor_x != 0 || s->cursor_y != 0) {
            s->active_cursor_position_valid = true;
            s->active_cursor_x = s->cursor_x;
            s->active_cursor_y = s->cursor_y;
        }
    }
    // Comes after the position has been latched, because a first valid position in this same call
    // may be what makes the cursor showable.
    if (changed && s->enable && s->config && !s->hidden && v != 0 &&
        s->active_cursor_position_valid) {
        vmsvga_cursor_select(s);
    }
    // Set unconditionally, so every latch sends image, position and visibility even if no value
    // differs.
    s->cursor_dirty = true;
    vmsvga_cursor_apply(s);
}

void cursor_update_from_fifo(vmsvga_state_s *s)
{
    if (!bypass_usable(s)) {
        vmsvga_cursor_apply(s);
        return;
    }
    uint32_t count = vmsvga_fifo_reg(s, SVGA_FIFO_CURSOR_COUNT);
    // The guest bumps the count when it changes the words; an equal count means they were already
    // taken, and only changes from elsewhere are sent.
    if (count == vmsvga_fifo_reg(s, SVGA_FIFO_CURSOR_LAST_UPDATED)) {
        vmsvga_cursor_apply(s);
        return;
    }
    uint32_t on = vmsvga_fifo_reg(s, SVGA_FIFO_CURSOR_ON) != 0;
    if (on != s->active_cursor_on) {
        s->active_cursor_on = on;
        s->cursor_dirty = true;
    }
    bool position_was_valid = s->active_cursor_position_valid;
    if (s->cursor_id_pending) {
        s->active_cursor = s->cursor;
        s->cursor_id_pending = s->mob_cursor_active = false;
        // The position word is read only further down, so a first position does not count yet. The
        // dirty flag covers that case: vmsvga_cursor_apply() picks the image once the position is
        // latched.
        if (!s->hidden && s->active_cursor_on && position_was_valid) {
            vmsvga_cursor_select(s);
        }
        s->cursor_dirty = true;
    }
    bypass_latch(s, vmsvga_fifo_reg(s, SVGA_FIFO_CURSOR_X), vmsvga_fifo_reg(s, SVGA_FIFO_CURSOR_Y));
    vmsvga_cursor_apply(s);
    // Acknowledges the count read at the start, not the present one. If the guest goes from 7 to 8
    // while the words are being read, 7 is written back and the next call sees a difference and
    // reads them again.
    vmsvga_fifo_set_reg(s, SVGA_FIFO_CURSOR_LAST_UPDATED, count);
}

void vmsvga_cursor_palette_changed(vmsvga_state_s *s)
{
    auto uses_palette = [](const vmsvga_cursor_source_s *src) {
        return src && (src->and_mask_bpp == 8 || src->xor_mask_bpp == 8);
    };
    // Slots out of use are rendered again too, since selecting one later sends its cached image
    // without rendering.
    for (uint32_t id = 0; id < VMSVGA_MAX_CURSORS; id++) {
        if (uses_palette(s->cursor_source[id])) {
            vmsvga_cursor_render_source(s, id);
        }
    }
    if (uses_palette(s->mob_cursor_source)) {
        vmsvga_cursor_mob_render_source(s);
    }
    // Sends the cursor again only if the one in effect, memory-object or slot, uses the palette.
    // The memory-object image needs this step, as its render does not reach the console.
    if ((s->mob_cursor_active ? uses_palette(s->mob_cursor_source)
                              : s->active_cursor < VMSVGA_MAX_CURSORS &&
                                    uses_palette(s->cursor_source[s->active_cursor])) &&
        showable(s)) {
        s->cursor_dirty = true;
        vmsvga_cursor_apply(s);
    }
}

void vmsvga_cursor_define_from_mob(vmsvga_state_s *s, uint32_t mobid)
{
    if (!vmsvga_command_buffers_capable(s) || mobid == 0xFFFFFFFF) {
        return;
    }
    uint32_t mob_size = 0;
    if (!vmsvga3d_mob_size(s, mobid, &mob_size)) {
        return;
    }
    uint32_t hdr[8] = {};
    bool ok = mob_size >= 32 && vmsvga3d_mob_read(s, mobid, 0, hdr, sizeof(hdr));
    // Converts the little-endian header to host order in place; on a little-endian host the values
    // do not change.
    for (uint32_t &w : hdr) {
        w = le32(reinterpret_cast<const uint8_t *>(&w));
    }
    uint32_t type = hdr[0], width = hdr[3], height = hdr[4];
    uint32_t payload = hdr[7];
    // The hotspot is clamped into the image: 40 in a 32-pixel width becomes 31. Zero dimensions
    // are caught here because width - 1 would wrap; they are rejected below, but the trace line
    // still prints the result.
    uint32_t hot_x = width ? MIN(hdr[1], width - 1) : 0;
    uint32_t hot_y = height ? MIN(hdr[2], height - 1) : 0;
    // Added in 64 bits: a payload of 0xFFFFFFF0 plus the 32 header bytes would wrap to 16 in 32
    // bits and pass both limits.
    ok = ok && payload != 0 && uint64_t(payload) + 32 <= VMSVGA_CURSOR_MOB_MAX_BYTES &&
         uint64_t(payload) + 32 <= mob_size;
    ok = ok && width >= 1 && width <= VMSVGA_CURSOR_MAX_DIMENSION && height >= 1 &&
         height <= VMSVGA_CURSOR_MAX_DIMENSION;
    vmsvga_cursor_source_s fresh = {};
    fresh.width = width;
    fresh.height = height;
    fresh.hot_x = hot_x;
    fresh.hot_y = hot_y;
    if (ok && type == 1) {
        ok = payload == width * 4 * height;
        fresh.alpha = true;
        fresh.and_mask_bpp = 0;
        fresh.xor_mask_bpp = 32;
        fresh.xor_size = payload;
        fresh.xor_data = ok ? static_cast<uint8_t *>(g_try_malloc(payload)) : nullptr;
        ok = ok && fresh.xor_data && vmsvga3d_mob_read(s, mobid, 32, fresh.xor_data, payload);
    } else if (ok && type == 0) {
        uint32_t a = hdr[5], x = hdr[6];
        ok = vmsvga_cursor_bpp_supported(a) && vmsvga_cursor_bpp_supported(x);
        uint64_t and_size = uint64_t(vmsvga_cursor_row_bytes(width, a)) * height;
        uint64_t xor_size = uint64_t(vmsvga_cursor_row_bytes(width, x)) * height;
        // The AND mask is followed directly by the XOR mask and the payload must be exactly their
        // sum. A 32x32 cursor with both depths 1 needs 128 + 128 = 256 bytes, with the XOR mask at
        // offset 32 + 128 = 160.
        ok = ok && and_size + xor_size == payload;
        fresh.and_mask_bpp = a;
        fresh.xor_mask_bpp = x;
        fresh.and_size = uint32_t(and_size);
        fresh.xor_size = uint32_t(xor_size);
        if (ok) {
            fresh.and_data = static_cast<uint8_t *>(g_try_malloc(fresh.and_size));
            fresh.xor_data = static_cast<uint8_t *>(g_try_malloc(fresh.xor_size));
        }
        ok = ok && fresh.and_data && fresh.xor_data &&
             vmsvga3d_mob_read(s, mobid, 32, fresh.and_data, fresh.and_size) &&
             vmsvga3d_mob_read(s, mobid, 32 + fresh.and_size, fresh.xor_data, fresh.xor_size);
    } else {
        ok = false;
    }
    if (ok && s->mob_cursor_source && sources_equal(s->mob_cursor_source, &fresh)) {
        // The same definition: it stays; only a missing image is made.
        ok = s->mob_cursor_cache || vmsvga_cursor_mob_render_source(s);
    } else if (ok) {
        auto *src = static_cast<vmsvga_cursor_source_s *>(g_try_malloc0(sizeof(vmsvga_cursor_source_s)));
        ok = src != nullptr;
        if (ok) {
            *src = fresh;
            // The stored source owns the buffers from here on; without this the g_free() calls at
            // the end would release them under it.
            fresh.and_data = fresh.xor_data = nullptr;
            vmsvga_cursor_source_s *previous = s->mob_cursor_source;
            ZUVOCursor *previous_image = s->mob_cursor_cache;
            s->mob_cursor_source = src;
            // Emptied so that the render does not release the previous image, which is still
            // needed if the render fails and the old cursor has to be put back.
            s->mob_cursor_cache = nullptr;
            if (vmsvga_cursor_mob_render_source(s)) {
                vmsvga_cursor_source_free(previous);
                if (previous_image) {
                    cursor_unref(previous_image);
                }
            } else {
                vmsvga_cursor_source_free(src);
                s->mob_cursor_source = previous;
                s->mob_cursor_cache = previous_image;
                ok = false;
            }
        }
    }
    // Reached on every path past the header checks, and frees whatever was not handed over:
    // buffers of a rejected definition, or of one equal to the stored definition.
    g_free(fresh.and_data);
    g_free(fresh.xor_data);
    vmsvga_trace_line("VMVGA-CURSOR-MOB mobid=%u type=%u bytes=%u size=%ux%u hotspot=%u,%u "
                      "result=%s\n",
                      mobid, type, payload, width, height, hot_x, hot_y, ok ? "OK" : "REJECT");
    // A rejected definition leaves the cursor in effect, slot or memory-object, as it was.
    if (!ok) {
        return;
    }
    // Drops a slot id still waiting to be latched; otherwise the next latch would switch straight
    // back from this cursor to that slot.
    s->cursor_id_pending = false;
    s->mob_cursor_active = true;
    s->cursor_dirty = true;
    if (showable(s)) {
        if (s->mob_cursor_cache) {
            zuvo_console_set_cursor(s->vga.con, s->mob_cursor_cache);
        } else {
            set_builtin(s, cursor_builtin_left_ptr());
        }
        zuvo_console_set_mouse(s->vga.con, int(s->active_cursor_x), int(s->active_cursor_y),
                               true);
    } else {
        // With the cursor off or no position latched yet, the image waits in the cache until a
        // later latch or bypass update makes it showable.
        set_builtin(s, cursor_builtin_hidden());
        zuvo_console_set_mouse(s->vga.con, int(s->active_cursor_x), int(s->active_cursor_y),
                               false);
    }
    s->cursor_dirty = false;
}

// Pointers are cleared as they are released, so a repeated call finds nothing to free. The
// selection state is kept: a cursor still selected afterwards has no image and shows as the
// built-in arrow.
void vmsvga_cursors_free(vmsvga_state_s *s)
{
    for (uint32_t id = 0; id < VMSVGA_MAX_CURSORS; id++) {
        if (s->cursor_cache[id]) {
            cursor_unref(s->cursor_cache[id]);
            s->cursor_cache[id] = nullptr;
        }
        vmsvga_cursor_source_free(s->cursor_source[id]);
        s->cursor_source[id] = nullptr;
    }
    if (s->mob_cursor_cache) {
        cursor_unref(s->mob_cursor_cache);
        s->mob_cursor_cache = nullptr;
    }
    vmsvga_cursor_source_free(s->mob_cursor_source);
    s->mob_cursor_source = nullptr;
}
