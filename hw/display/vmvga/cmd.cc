// The 2D command table of the FIFO: for ids 0 to 47 the words a command
// needs before it runs and its handler.
//
// Kept on purpose: a guest can halt its own ring (ids 0, 43, 44, 47, an
// object definition with a size outside 1..8192) until it rewrites it; ids
// 31 and 32 belong to the SVGA3D layer.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "util/log.h"

#include <array>

namespace
{
using CmdRow = vmsvga_fifo_cmd_row_s;

// Takes no argument and leaves *len to the put-back, so the command is not consumed and stays at
// the head of the ring.
void halt(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    vmsvga_fifo_put_back(s, cmd_start, len);
}

// Same effect as halt, but it leaves a guest error in the log and a line in the trace.
void cmd_invalid(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: FIFO command 0 halts the ring\n");
    vmsvga_trace_line("VMVGA-WARN invalid FIFO command=%u\n", 0u);
    vmsvga_fifo_put_back(s, cmd_start, len);
}

// *len counts the words still available, the command word included, so a handler takes off its
// arguments plus one. Here that is just the one.
void cmd_nop(vmsvga_state_s *, int32_t *len, uint32_t, uint32_t *)
{
    *len -= 1;
}

void cmd_nop_error(vmsvga_state_s *, int32_t *len, uint32_t, uint32_t *)
{
    *len -= 1;
    vmsvga_trace_line("VMVGA-WARN NOP_ERROR command received cmd=%u\n", SVGA_CMD_NOP_ERROR);
}

// Ids 4 and 6: the arguments, then the image streamed by the upload.
void define_object(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t type)
{
    // A bitmap command has no depth word; reading one would shift all that follows, so its depth
    // is fixed at 1 here.
    bool pixmap = type == VMSVGA_OBJECT_PIXMAP;
    uint32_t id = vmsvga_fifo_read(s);
    uint32_t width = vmsvga_fifo_read(s);
    uint32_t height = vmsvga_fifo_read(s);
    uint32_t depth = pixmap ? vmsvga_fifo_read(s) : 1;
    uint32_t stride;
    uint64_t size;
    // Checked before *len is changed, so the put-back hands the ring back as the handler found it.
    if (!vmsvga_object_layout(type, width, height, depth, &stride, &size)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: object %u of %ux%ux%u halts the ring\n", id, width,
                      height, depth);
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    *len -= pixmap ? 5 : 4;
    // *len has already lost the arguments, so what remains is what the upload may take in this
    // pass. The consume call returns how many words it used, and only these are taken off.
    vmsvga_fifo_upload_begin(s, type, id, width, height, depth);
    *len -= (int32_t)vmsvga_fifo_upload_consume(s, (uint32_t)std::max(*len, 0));
}

void cmd_define_bitmap(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    define_object(s, len, cmd_start, VMSVGA_OBJECT_BITMAP);
}

void cmd_define_pixmap(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    define_object(s, len, cmd_start, VMSVGA_OBJECT_PIXMAP);
}

// Ids 5 and 7: one row of an object, which is made when it does not match.
void define_row(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t type)
{
    bool pixmap = type == VMSVGA_OBJECT_PIXMAP;
    uint32_t id = vmsvga_fifo_read(s);
    uint32_t width = vmsvga_fifo_read(s);
    uint32_t height = vmsvga_fifo_read(s);
    uint32_t depth = pixmap ? vmsvga_fifo_read(s) : 1;
    uint32_t line = vmsvga_fifo_read(s);
    uint32_t stride;
    uint64_t size;
    if (!vmsvga_object_layout(type, width, height, depth, &stride, &size)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: object row %u of %ux%ux%u halts the ring\n", id,
                      width, height, depth);
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    // A row is padded to whole 32-bit words: 33 pixels of depth 1 need (33+31)/32 = 2 words. The
    // product is made in 64 bits.
    uint32_t row = (uint32_t)((((uint64_t)width * depth + 31) / 32) & 0x3FFFFFFF);
    // The command word and its arguments: id, width, height and line, plus the depth for a pixmap.
    uint32_t head = pixmap ? 6 : 5;
    // Unlike the full definitions, a row is not streamed: the command waits until the whole row is
    // in the ring. The comparison is in 64 bits so that the sum cannot overflow.
    if ((int64_t)*len < (int64_t)row + head) {
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    *len -= (int32_t)(head + row);
    vmsvga_object_s *o = nullptr;
    // A line outside the object neither makes nor replaces anything; its words are still skipped
    // below.
    if (line < height) {
        o = vmsvga_object_get(s, id, type);
        // An object of another size is replaced, not resized. The depth is compared for pixmaps
        // only, as a bitmap has just one.
        if (!o || o->width != width || o->height != height || (pixmap && o->depth != depth)) {
            o = vmsvga_object_create(s, id, type, width, height, depth);
        }
    }
    // Null here means a line out of range or a failed creation. Both ways use up exactly the row's
    // words, which *len has already lost, so the next command is read from the right place.
    if (o) {
        vmsvga_fifo_read_raw_data(s, o->data + (uint64_t)line * o->stride, row);
    } else {
        vmsvga_fifo_skip(s, row);
    }
}

void cmd_define_bitmap_scanline(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    define_row(s, len, cmd_start, VMSVGA_OBJECT_BITMAP);
}

void cmd_define_pixmap_scanline(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    define_row(s, len, cmd_start, VMSVGA_OBJECT_PIXMAP);
}

// The id is handed on without a check here; the command is consumed whatever the id is.
void cmd_free_object(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t id = vmsvga_fifo_read(s);
    *len -= 2;
    vmsvga_trace_line("VMVGA-OBJECT_FREE id=%u\n", id);
    vmsvga_object_free(s, id);
}

// Word I of the guest's own FIFO while a command buffer runs over the
// temporary one, when the guest's MIN covers it; null otherwise.
uint32_t *guest_fifo_word(vmsvga_state_s *s, uint32_t i)
{
    if (!s->cb_guest_fifo) {
        return nullptr;
    }
    uint32_t min = __atomic_load_n(&s->cb_guest_fifo[SVGA_FIFO_MIN], __ATOMIC_ACQUIRE);
    return min <= s->cb_guest_fifo_size && (uint64_t)min >= 4ull * (i + 1) ? &s->cb_guest_fifo[i]
                                                                           : nullptr;
}

void cmd_fence(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *flags)
{
    uint32_t value = vmsvga_fifo_read(s);
    *len -= 2;
    // Memory changes of earlier 3D commands are in place before the guest
    // sees the fence, the results of the DX queries ended before it too.
    vmsvga3d_dx_finish_pending_queries_live(s, "FENCE");
    vmsvga3d_gart_txn_flush(s);
    s->fence = value;
    // This register belongs to the FIFO now being read, which is the temporary one while a command
    // buffer runs; the guest's own is written separately below.
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_FENCE)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_FENCE, value);
    }
    // In a command buffer the guest reads the fence from its own FIFO when
    // the interrupt this raises arrives: it is there already, and the goal
    // is the one the guest set last.
    if (uint32_t *fence = guest_fifo_word(s, SVGA_FIFO_FENCE)) {
        // The release order makes the writes done before it visible to a guest processor that
        // reads this value with acquire order.
        __atomic_store_n(fence, value, __ATOMIC_RELEASE);
    }
    *flags = SVGA_IRQFLAG_ANY_FENCE;
    // While a command buffer runs the goal comes only from the guest's own FIFO, and counts as
    // absent when its MIN does not cover that word. The temporary FIFO's goal is not used as a
    // substitute.
    bool goal_present;
    uint32_t goal = 0;
    if (s->cb_guest_fifo) {
        uint32_t *word = guest_fifo_word(s, SVGA_FIFO_FENCE_GOAL);
        goal_present = word != nullptr;
        goal = word ? __atomic_load_n(word, __ATOMIC_ACQUIRE) : 0;
    } else {
        goal_present = vmsvga_fifo_has_reg(s, SVGA_FIFO_FENCE_GOAL);
        goal = goal_present ? vmsvga_fifo_reg(s, SVGA_FIFO_FENCE_GOAL) : 0;
    }
    // Only an exact match counts: with a goal of 10, fence 11 does not raise the goal flag.
    // Without a goal word the 0 in goal is not compared, so fence 0 cannot match by accident.
    bool hit = goal_present && goal == value;
    if (hit) {
        *flags |= SVGA_IRQFLAG_FENCE_GOAL;
    }
    vmsvga_trace_line("VMVGA-FENCE value=%u fifo-fence=%u fifo-goal-present=%u fifo-goal=%u "
                      "reg-goal=%u goal-hit=%u generated=0x%08x mask=0x%08x status-before=0x%08x\n",
                      value, s->fence, goal_present, goal, s->fence_goal, hit, *flags, s->irq_mask,
                      s->irq_status);
}

// Ids 1 and 25: a rectangle the guest drew into the frame buffer.
void update_area(vmsvga_state_s *s, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // The screen objects are offered the rectangle first; the plain update runs only when that
    // call returns false.
    if (!vmsvga_screen_update_from_legacy_gfb(s, x, y, w, h)) {
        vmsvga_update_rect(s, x, y, w, h);
    }
}

void cmd_update(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // Each declarator is finished before the next begins, so the words are taken in ring order.
    // Moving these reads into the argument list of a call would lose that, as C++ does not fix the
    // order there. The other handlers rely on the same thing.
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    *len -= 5;
    vmsvga_trace_line("VMVGA-UPDATE x=%u y=%u w=%u h=%u\n", x, y, w, h);
    update_area(s, x, y, w, h);
}

void cmd_update_verbose(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    // Only traced, but it has to be read to reach the end of the command.
    uint32_t reason = vmsvga_fifo_read(s);
    *len -= 6;
    vmsvga_trace_line("VMVGA-UPDATE_VERBOSE x=%u y=%u w=%u h=%u reason=%u\n", x, y, w, h, reason);
    update_area(s, x, y, w, h);
}

// Id 29: the guest has filled the frame buffer itself; only a copy fill
// inside the mode is refreshed. The colour is not used.
void cmd_front_rop_fill(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The colour is read to step over it.
    vmsvga_fifo_read(s);
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    uint32_t rop = vmsvga_fifo_read(s);
    *len -= 7;
    // All seven words are accounted for by now, so a refusal costs the guest only the refresh and
    // does not stop the ring.
    if (rop == 3 && vmsvga_verify_rect(s, x, y, w, h)) {
        vmsvga_update_rect(s, x, y, w, h);
        return;
    }
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: FRONT_ROP_FILL %u,%u %ux%u rop %u refused\n", x, y, w, h,
                  rop);
    vmsvga_trace_line("VMVGA-WARN FRONT_ROP_FILL ignored invalid rectangle or ROP\n");
}

// Ids 2, 3, 13 and 14: a refused rectangle is consumed with its warning.
void refused(const char *what)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: %s refused\n", what);
}

void cmd_rect_fill(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The colour comes before the rectangle here, as it does in RECT_ROP_FILL.
    uint32_t c = vmsvga_fifo_read(s), x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    *len -= 6;
    vmsvga_trace_line("VMVGA-RECT_FILL color=0x%08x x=%u y=%u w=%u h=%u\n", c, x, y, w, h);
    // The fill does its own checking and reports a refusal through its result; the words are gone
    // either way.
    if (!vmsvga_fill_rect(s, c, x, y, w, h)) {
        refused("RECT_FILL");
        vmsvga_trace_line("VMVGA-WARN RECT_FILL ignored invalid rectangle\n");
    }
}

void cmd_rect_copy(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t sx = vmsvga_fifo_read(s), sy = vmsvga_fifo_read(s);
    uint32_t dx = vmsvga_fifo_read(s), dy = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    *len -= 7;
    // Traced only at the detail level, unlike the fills and the raster copy, which trace each
    // command.
    if (vmsvga_trace_detail_enabled(s)) {
        vmsvga_trace_line("VMVGA-RECT_COPY src=%u,%u dst=%u,%u size=%ux%u\n", sx, sy, dx, dy, w, h);
    }
    if (!vmsvga_copy_rect(s, sx, sy, dx, dy, w, h)) {
        refused("RECT_COPY");
        vmsvga_trace_line("VMVGA-WARN RECT_COPY ignored invalid rectangle\n");
    }
}

void cmd_rect_rop_fill(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t c = vmsvga_fifo_read(s), x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    // The raster code is the last word, after the rectangle. It is not checked here:
    // vmsvga_rop_fill_rect returns false for what it refuses.
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s), rop = vmsvga_fifo_read(s);
    *len -= 7;
    vmsvga_trace_line("VMVGA-ROP_FILL color=0x%08x x=%u y=%u w=%u h=%u rop=0x%02x\n", c, x, y, w, h,
                      rop);
    if (!vmsvga_rop_fill_rect(s, c, x, y, w, h, rop)) {
        refused("RECT_ROP_FILL");
        vmsvga_trace_line("VMVGA-WARN RECT_ROP_FILL ignored invalid rectangle or ROP\n");
    }
}

void cmd_rect_rop_copy(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t sx = vmsvga_fifo_read(s), sy = vmsvga_fifo_read(s);
    uint32_t dx = vmsvga_fifo_read(s), dy = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s), rop = vmsvga_fifo_read(s);
    *len -= 8;
    vmsvga_trace_line("VMVGA-ROP_COPY src=%u,%u dst=%u,%u w=%u h=%u rop=0x%02x\n", sx, sy, dx, dy,
                      w, h, rop);
    // Differs from RECT_COPY by one more word, the raster code, hence 8 words against 7.
    if (!vmsvga_rop_copy_rect(s, sx, sy, dx, dy, w, h, rop)) {
        refused("RECT_ROP_COPY");
        vmsvga_trace_line("VMVGA-WARN RECT_ROP_COPY ignored invalid rectangle or ROP\n");
    }
}

// Ids 8-11 and 15-18: object blits; the blit reports its own refusals.
template <uint32_t Type, bool Pattern, bool Rop>
void cmd_object_blit(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The template arguments choose which optional words exist: a source origin unless Pattern,
    // two colours for a bitmap, a raster code if Rop. Reads, word count and the table's minimum
    // must agree for each of the eight forms.
    bool bitmap = Type == VMSVGA_OBJECT_BITMAP;
    uint32_t id = vmsvga_fifo_read(s);
    uint32_t sx = 0, sy = 0;
    if (!Pattern) {
        sx = vmsvga_fifo_read(s);
        sy = vmsvga_fifo_read(s);
    }
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    uint32_t fg = 0, bg = 0;
    if (bitmap) {
        fg = vmsvga_fifo_read(s);
        bg = vmsvga_fifo_read(s);
    }
    // Forms without a raster code use 3, the plain copy. In the count below, 6 stands for the
    // command, id, x, y, w and h. A bitmap copy with a raster code makes 6+2+2+1 = 11 words, a
    // plain pixmap fill 6.
    uint32_t rop = Rop ? vmsvga_fifo_read(s) : 3;
    *len -= int32_t(6 + (Pattern ? 0 : 2) + (bitmap ? 2 : 0) + (Rop ? 1 : 0));
    vmsvga_object_blit(s, id, Type, Pattern, sx, sy, x, y, w, h, fg, bg, rop);
}

// Ids 26-28: surfaces in VRAM; a refusal is consumed with its warning.
template <size_t N> std::array<uint32_t, N> read_args(vmsvga_state_s *s, int32_t *len)
{
    // Filled in index order, so a[0] is the first word after the command. N leaves out the command
    // word, which the extra one in the count covers.
    std::array<uint32_t, N> a;
    for (uint32_t &v : a) {
        v = vmsvga_fifo_read(s);
    }
    *len -= int32_t(N + 1);
    return a;
}

// The trace text goes through "%s", so a percent sign in it would not be taken as a format.
void surface_refused(const char *what, const char *line)
{
    refused(what);
    vmsvga_trace_line("%s", line);
}

void cmd_surface_fill(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The order is colour, surface, x, y, width, height, raster code; the trace prints the colour
    // after the rectangle.
    auto a = read_args<7>(s, len);
    if (vmsvga_trace_detail_enabled(s)) {
        vmsvga_trace_line("VMVGA-SURFACE_FILL dst=%u rect=%u,%u/%ux%u color=0x%08x rop=%u\n", a[1],
                          a[2], a[3], a[4], a[5], a[0], a[6]);
    }
    if (!vmsvga_surface_fill(s, a[0], a[1], a[2], a[3], a[4], a[5], a[6])) {
        surface_refused("SURFACE_FILL", "VMVGA-WARN SURFACE_FILL ignored invalid surface or ROP\n");
    }
}

void cmd_surface_copy(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // Both surface numbers come first, then the two origins, the size and the raster code: 9
    // arguments, 10 words with the command.
    auto a = read_args<9>(s, len);
    if (vmsvga_trace_detail_enabled(s)) {
        vmsvga_trace_line("VMVGA-SURFACE_COPY src=%u dst=%u src_xy=%u,%u dst_xy=%u,%u size=%ux%u "
                          "rop=%u\n",
                          a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    }
    if (!vmsvga_surface_copy(s, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8])) {
        surface_refused("SURFACE_COPY", "VMVGA-WARN SURFACE_COPY ignored invalid surface or ROP\n");
    }
}

void cmd_surface_alpha_blend(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The twelve words are passed on in ring order without a look at them; a false result is the
    // only sign that the surface or blend operation was refused.
    auto a = read_args<12>(s, len);
    if (!vmsvga_surface_alpha_blend(s, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                    a[10], a[11])) {
        surface_refused("SURFACE_ALPHA_BLEND", "VMVGA-WARN SURFACE_ALPHA_BLEND ignored invalid "
                                               "surface or blend operation\n");
    }
}

// Ids 23 and 24: the arguments, then the glyph's rows of whole bytes in
// whole words; the command waits until all of them are in the ring.
void draw_glyph(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, bool clipped)
{
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    uint32_t w = vmsvga_fifo_read(s), h = vmsvga_fifo_read(s);
    // The plain form has no background word and passes all ones; in the clipped form the word read
    // below replaces it.
    uint32_t fg = vmsvga_fifo_read(s), bg = 0xFFFFFFFFu;
    uint32_t clip[4] = {};
    if (clipped) {
        bg = vmsvga_fifo_read(s);
        for (uint32_t &c : clip) {
            c = vmsvga_fifo_read(s);
        }
    }
    // Each row takes whole bytes, and only the total is rounded up to words. A 9x5 glyph has 2
    // bytes a row, 10 in all, so 3 words. The 64-bit arithmetic holds for any 32-bit w and h.
    uint64_t payload = (((uint64_t)w + 7) / 8 * h + 3) / 4;
    uint64_t head = clipped ? 11 : 6;
    // *len is a signed 32-bit count, so a payload this large could never be present. It is logged
    // as a halt, while a glyph that is merely incomplete waits in silence.
    if (payload > 0x7FFFFFFF) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: glyph of %ux%u halts the ring\n", w, h);
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    // Once this passes, payload + head is no larger than *len, so the cast in the subtraction
    // loses nothing.
    if ((int64_t)*len < (int64_t)(payload + head)) {
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    *len -= (int32_t)(payload + head);
    // The glyph's rows are still unread in the ring at this point; payload tells the drawing code
    // how many words belong to them. They have already been taken off *len.
    vmsvga_draw_glyph(s, x, y, w, h, fg, bg, clipped, clip[0], clip[1], clip[2], clip[3],
                      (uint32_t)payload);
}

void cmd_draw_glyph(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    draw_glyph(s, len, cmd_start, false);
}

void cmd_draw_glyph_clipped(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    draw_glyph(s, len, cmd_start, true);
}

// Whether a command of WORDS words can never fit in the ring.
bool larger_than_ring(vmsvga_state_s *s, uint64_t words)
{
    // The limits are byte offsets. One byte is held back because a completely full ring would look
    // the same as an empty one: in a ring of 4096 bytes 1023 words fit and 1024 do not. Limits in
    // the wrong order count as no room at all.
    uint64_t ring = s->fifo_max > s->fifo_min ? uint64_t(s->fifo_max) - s->fifo_min : 0;
    return words * 4 > (ring ? ring - 1 : 0);
}

// Whether all WORDS of a cursor definition are in the ring.  If not, the
// command waits for the rest, unless it can never fit: then everything the
// guest has written so far is dropped.
bool cursor_words_present(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint64_t words,
                          uint32_t id, const char *name)
{
    // WORDS is the whole command with its first word, as *len has not been reduced yet.
    if (int64_t(*len) >= int64_t(words)) {
        return true;
    }
    if (larger_than_ring(s, words)) {
        // Waiting would block the ring for good, as the rest can never arrive. The read position
        // jumps to the guest's write position and is published so that the guest sees the space.
        // *len becomes 0 because no word is left, which also drops commands queued behind this
        // one.
        s->fifo_stop = s->fifo_next;
        vmsvga_fifo_publish_stop(s);
        *len = 0;
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: oversized %s dropped\n", name);
        vmsvga_trace_line("VMVGA-WARN oversized %s command=%u discarded\n", name, id);
    } else {
        vmsvga_fifo_put_back(s, cmd_start, len);
    }
    return false;
}

// The arguments both cursor definitions begin with.
vmsvga_cursor_definition_s read_cursor_head(vmsvga_state_s *s)
{
    // Starting from all zeros leaves the mask pointers null and the word counts 0, so a definition
    // can be cleared before both masks have been allocated.
    vmsvga_cursor_definition_s def = {};
    def.id = vmsvga_fifo_read(s);
    def.hot_x = vmsvga_fifo_read(s);
    def.hot_y = vmsvga_fifo_read(s);
    def.width = vmsvga_fifo_read(s);
    def.height = vmsvga_fifo_read(s);
    return def;
}

// Id 19: the arguments, then the AND mask and the XOR mask.
void cmd_define_cursor(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    vmsvga_cursor_definition_s def = read_cursor_head(s);
    def.and_mask_bpp = vmsvga_fifo_read(s);
    def.xor_mask_bpp = vmsvga_fifo_read(s);
    // Must come before the hot spot is clamped: a width or height of 0 would make the "- 1" below
    // wrap. It also keeps unsupported depths away from the row size calculation.
    if (def.width < 1 || def.width > VMSVGA_CURSOR_MAX_DIMENSION || def.height < 1 ||
        def.height > VMSVGA_CURSOR_MAX_DIMENSION || !vmsvga_cursor_bpp_supported(def.and_mask_bpp) ||
        !vmsvga_cursor_bpp_supported(def.xor_mask_bpp)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: cursor of %ux%u depths %u/%u halts the ring\n",
                      def.width, def.height, def.and_mask_bpp, def.xor_mask_bpp);
        vmsvga_fifo_put_back(s, cmd_start, len);
        vmsvga_trace_line("VMVGA-WARN invalid DEFINE_CURSOR command=%u\n", SVGA_CMD_DEFINE_CURSOR);
        return;
    }
    // A hot spot outside the image is moved to its edge, not refused: 40 in a cursor 32 wide
    // becomes 31.
    def.hot_x = MIN(def.hot_x, def.width - 1);
    def.hot_y = MIN(def.hot_y, def.height - 1);
    // The row size is counted in whole words, so each mask's length is its height times the words
    // of a row. The two masks can have different depths and so different lengths.
    def.and_words = def.height * (vmsvga_cursor_row_bytes(def.width, def.and_mask_bpp) / 4);
    def.xor_words = def.height * (vmsvga_cursor_row_bytes(def.width, def.xor_mask_bpp) / 4);
    // The 8 is the command word and its seven arguments.
    uint64_t words = uint64_t(def.and_words) + def.xor_words + 8;
    if (!cursor_words_present(s, len, cmd_start, words, SVGA_CMD_DEFINE_CURSOR, "DEFINE_CURSOR")) {
        return;
    }
    // Allocated only once the whole command is in the ring, so a waiting command holds no memory.
    // g_try_malloc returns null where g_malloc would end the process, which matters for sizes the
    // guest chooses.
    def.and_mask = static_cast<uint8_t *>(g_try_malloc(size_t(def.and_words) * 4));
    def.xor_mask = static_cast<uint8_t *>(g_try_malloc(size_t(def.xor_words) * 4));
    *len -= int32_t(words);
    // g_try_malloc also returns null for zero bytes, so an empty XOR mask is not taken for a
    // failed allocation.
    if (!def.and_mask || (!def.xor_mask && def.xor_words)) {
        // The words were already taken off *len, so the mask data must be skipped or it would be
        // read as commands.
        vmsvga_fifo_skip(s, def.and_words + def.xor_words);
        vmsvga_cursor_definition_clear(&def);
        vmsvga_trace_line("VMVGA-WARN DEFINE_CURSOR command=%u dropped: allocation failed\n",
                          SVGA_CMD_DEFINE_CURSOR);
        return;
    }
    // The AND mask comes first in the ring, so these two reads cannot change places.
    vmsvga_fifo_read_raw_data(s, def.and_mask, def.and_words);
    vmsvga_fifo_read_raw_data(s, def.xor_mask, def.xor_words);
    // Every way out after the allocation, this one and the failure above, passes through
    // vmsvga_cursor_definition_clear.
    vmsvga_cursor_define(s, &def);
    vmsvga_cursor_definition_clear(&def);
}

// Id 22: the arguments, then width x height pixel words.
void cmd_define_alpha_cursor(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    vmsvga_cursor_definition_s def = read_cursor_head(s);
    // The pixels travel in the XOR mask's fields at 32 bits each; the AND mask stays empty.
    def.xor_mask_bpp = 32;
    if (def.width < 1 || def.width > VMSVGA_CURSOR_MAX_DIMENSION || def.height < 1 ||
        def.height > VMSVGA_CURSOR_MAX_DIMENSION) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: alpha cursor of %ux%u halts the ring\n", def.width,
                      def.height);
        vmsvga_fifo_put_back(s, cmd_start, len);
        vmsvga_trace_line("VMVGA-WARN invalid DEFINE_ALPHA_CURSOR command=%u\n",
                          SVGA_CMD_DEFINE_ALPHA_CURSOR);
        return;
    }
    def.hot_x = MIN(def.hot_x, def.width - 1);
    def.hot_y = MIN(def.hot_y, def.height - 1);
    def.xor_words = def.width * def.height;
    // The 6 is the command word and the five arguments of the head: a 32x32 cursor takes 1024 + 6
    // = 1030 words.
    uint64_t words = uint64_t(def.xor_words) + 6;
    if (!cursor_words_present(s, len, cmd_start, words, SVGA_CMD_DEFINE_ALPHA_CURSOR, "DEFINE_ALPHA_CURSOR")) {
        return;
    }
    def.xor_mask = static_cast<uint8_t *>(g_try_malloc(size_t(def.xor_words) * 4));
    *len -= int32_t(words);
    // As in DEFINE_CURSOR, a failed allocation loses the cursor but not the place in the ring.
    if (!def.xor_mask) {
        vmsvga_fifo_skip(s, def.xor_words);
        vmsvga_cursor_definition_clear(&def);
        vmsvga_trace_line("VMVGA-WARN DEFINE_ALPHA_CURSOR command=%u dropped: allocation failed\n",
                          SVGA_CMD_DEFINE_ALPHA_CURSOR);
        return;
    }
    vmsvga_fifo_read_raw_data(s, def.xor_mask, def.xor_words);
    vmsvga_rgba_cursor_define(s, &def);
    vmsvga_cursor_definition_clear(&def);
}

// Id 20: select and show or hide a cached cursor.
void cmd_display_cursor(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t id = vmsvga_fifo_read(s), state = vmsvga_fifo_read(s);
    *len -= 3;
    // Any non-zero state means shown. It is reduced to 0 or 1 so that the comparisons with the
    // stored values work.
    uint32_t on = state != 0;
    // Skips the work only when nothing at all would change: the stored and the active copies both
    // agree, no id is pending and no MOB cursor is active. Any one difference takes the full path.
    if (!s->mob_cursor_active && !s->cursor_id_pending && id == s->cursor &&
        id == s->active_cursor && on == s->cursor_on && on == s->active_cursor_on) {
        return;
    }
    s->cursor = s->active_cursor = id;
    s->cursor_id_pending = s->mob_cursor_active = false;
    s->cursor_on = s->active_cursor_on = on;
    // The cached image is selected now only if the device is enabled, configured and not hidden,
    // the cursor is on and its position is known. Otherwise just the state and the dirty flag are
    // set.
    if (s->enable && s->config && !s->hidden && on && s->active_cursor_position_valid) {
        vmsvga_cursor_select(s);
    }
    s->cursor_dirty = true;
}

// Id 21: the position, given to the console at the next apply.
void cmd_move_cursor(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t x = vmsvga_fifo_read(s), y = vmsvga_fifo_read(s);
    *len -= 3;
    // Recorded even when the position turns out to be unchanged, so these fields hold the last
    // position the guest sent.
    s->cursor_x = x;
    s->cursor_y = y;
    s->cursor_x_valid = s->cursor_y_valid = true;
    // Before a position is known, 0,0 is not taken as a move and the active position stays
    // invalid, which also keeps cmd_display_cursor from selecting the image. After that, only a
    // repeat of the same position is dropped.
    if ((!s->active_cursor_position_valid && x == 0 && y == 0) ||
        (s->active_cursor_position_valid && x == s->active_cursor_x &&
         y == s->active_cursor_y)) {
        return;
    }
    s->active_cursor_x = x;
    s->active_cursor_y = y;
    s->active_cursor_position_valid = true;
    s->cursor_dirty = true;
}

// Id 33: an escape to a namespace. The video overlay's register sets and
// flushes are read and dropped (no overlay exists); the rest is skipped.
void cmd_escape(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    uint32_t ns = vmsvga_fifo_read(s), size = vmsvga_fifo_read(s);
    // The size is in bytes and is rounded up to words: 9 bytes take 3. The extra 3 in the test
    // below are the command, the namespace and the size itself.
    uint64_t payload = (uint64_t(size) + 3) / 4;
    if (int64_t(*len) < int64_t(payload) + 3) {
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    *len -= int32_t(payload + 3);
    // Counts the payload words read one by one, so that the final skip covers exactly the rest. It
    // must never exceed payload, or that subtraction would wrap.
    uint64_t read = 0;
    if (ns == 0 && size >= 4) {
        uint32_t command = vmsvga_fifo_read(s);
        read = 1;
        if (command == 0x20001 && size >= 8) {
            vmsvga_fifo_read(s);
            read++;
            // The payload is taken as pairs of words, the first pair being the command and the
            // word after it. For 24 bytes there are 3 pairs, so the loop runs twice and read ends
            // at 2 + 4 = 6, the whole payload.
            for (uint32_t i = 0; i + 1 < size / 8; i++) {
                vmsvga_fifo_read(s);
                vmsvga_fifo_read(s);
                read += 2;
            }
        } else if (command == 0x20002 && size >= 8) {
            vmsvga_fifo_read(s);
            // A 0x20001 or 0x20002 too short for its second word matches none of the branches: it
            // is skipped without the warning for unknown commands.
            read++;
        } else if (command != 0x20001 && command != 0x20002) {
            vmsvga_trace_line("VMVGA-WARN unknown VMware escape=0x%x\n", command);
        }
    }
    vmsvga_fifo_skip(s, uint32_t(payload - read));
}

// Id 34: a screen record of 28, 40 or 44 to 0x40000 bytes.
void cmd_define_screen(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    uint32_t size = vmsvga_fifo_read(s);
    // The size covers its own word but not the command word, so 28 bytes are 7 words in the record
    // and 8 in the ring.
    uint32_t record = (size + 3) / 4;
    bool accepted = size == 28 || size == 40 || (size >= 44 && size <= 0x40000);
    // Two cases share this exit: a size that is not accepted, which halts, and a record not yet
    // complete, which waits. Testing the size first also means the cast is only relied on for
    // records of up to 0x10000 words.
    if (!accepted || *len < int32_t(record) + 1) {
        vmsvga_trace_line("VMVGA-SCREEN-REJECT define reason=fifo-size size=%u remaining=%d\n",
                          size, *len);
        vmsvga_fifo_put_back(s, cmd_start, len);
        vmsvga_trace_line("VMVGA-WARN invalid DEFINE_SCREEN size=%u\n", size);
        // Only the unaccepted size is the guest's error; an incomplete record is traced but not
        // logged.
        if (!accepted) {
            zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: a screen record of %u bytes halts the ring\n",
                          size);
        }
        return;
    }
    uint32_t id = vmsvga_fifo_read(s), flags = vmsvga_fifo_read(s);
    uint32_t width = vmsvga_fifo_read(s), height = vmsvga_fifo_read(s);
    int32_t root_x = int32_t(vmsvga_fifo_read(s)), root_y = int32_t(vmsvga_fifo_read(s));
    // A 28-byte record has no backing store, so these defaults stand for it. read starts at 7: the
    // size word and the six fields above.
    uint32_t gmr = VMSVGA_GMR_NONE, offset = 0, pitch = 0, clone = 0, read = 7;
    if (size >= 40) {
        gmr = vmsvga_fifo_read(s);
        offset = vmsvga_fifo_read(s);
        pitch = vmsvga_fifo_read(s);
        read += 3;
    }
    if (size >= 44) {
        clone = vmsvga_fifo_read(s);
        read++;
    }
    // The fields read add up to 7, 10 or 11 words, which is all of a 28, 40 or 44-byte record. In
    // a longer one the rest is stepped over: 48 bytes leave one word.
    vmsvga_fifo_skip(s, record - read);
    *len -= int32_t(record) + 1;
    // Whether a backing store was given is told by the id, so a longer record that names
    // VMSVGA_GMR_NONE is treated like a short one.
    vmsvga_screen_define(s, id, flags, width, height, root_x, root_y, gmr != VMSVGA_GMR_NONE, gmr,
                         offset, pitch, clone, false);
}

// Id 35.
void cmd_destroy_screen(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // The id goes straight to the screen code; two words are consumed whether or not such a screen
    // exists.
    uint32_t id = vmsvga_fifo_read(s);
    *len -= 2;
    vmsvga_screen_destroy(s, id);
}

// Id 36: the GMRFB, taken as given; the blits check it.
void cmd_define_gmrfb(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t gmr = vmsvga_fifo_read(s), offset = vmsvga_fifo_read(s);
    uint32_t pitch = vmsvga_fifo_read(s), format = vmsvga_fifo_read(s);
    *len -= 5;
    // Compared before the fields are overwritten, and used only to thin out the trace. The offset
    // is left out, so a definition that moves only the offset still counts as a repeat.
    bool same = s->gmrfb_defined && s->gmrfb_gmr_id == gmr && s->gmrfb_bytes_per_line == pitch &&
                s->gmrfb_format == format;
    s->gmrfb_defined = true;
    s->gmrfb_gmr_id = gmr;
    s->gmrfb_offset = offset;
    s->gmrfb_bytes_per_line = pitch;
    s->gmrfb_format = format;
    // The state is complete here; what follows is for the trace, and its counters stand still
    // while tracing is off.
    if (!vmsvga_trace_enabled()) {
        return;
    }
    uint32_t bpp = 0, depth = 0, bypp = 0;
    bool valid = vmsvga_screen_format_decode(format, &bpp, &depth, &bypp);
    uint64_t seq = ++s->trace_now.gmrfb_defines;
    s->trace_activity_seq++;
    // A changed definition is printed, as are the first 24 and then each 64th. An unchanged one
    // with seq 25 to 63 is left out here, and 64 is printed again.
    if (!(same && seq > 24 && seq % 64 != 0)) {
        vmsvga_trace_line("VMVGA-GMR-DIAG gmrfb seq=%llu source=%s gmr=%u offset=0x%08x pitch=%u "
                          "format=0x%08x bpp=%u depth=%u format-valid=%u\n",
                          (unsigned long long)seq,
                          gmr == VMSVGA_GMR_FRAMEBUFFER ? "framebuffer" : "gmr-v1", gmr, offset,
                          pitch, format, bpp, depth, valid ? 1u : 0u);
    }
    vmsvga_trace_line("VMVGA-GMRFB_DEFINE gmr=%u offset=0x%08x pitch=%u format=0x%08x\n", gmr,
                      offset, pitch, format);
}

// Ids 37 and 38: a point, a rectangle and a screen id for BLIT.
template <bool (*BLIT)(vmsvga_state_s *, const SVGASignedPoint *, const SVGASignedRect *,
                       uint32_t)>
void cmd_screen_blit(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // Both directions share this word order: the point, the four edges of the rectangle, the
    // screen. BLIT is a template argument, so each direction becomes a handler of its own with the
    // signature the table needs.
    SVGASignedPoint p;
    SVGASignedRect r;
    p.x = int32_t(vmsvga_fifo_read(s));
    p.y = int32_t(vmsvga_fifo_read(s));
    r.left = int32_t(vmsvga_fifo_read(s));
    r.top = int32_t(vmsvga_fifo_read(s));
    r.right = int32_t(vmsvga_fifo_read(s));
    r.bottom = int32_t(vmsvga_fifo_read(s));
    uint32_t screen = vmsvga_fifo_read(s);
    *len -= 8;
    // The result is not used: all eight words are accounted for, so a refused blit does not hold
    // up the ring.
    BLIT(s, &p, &r, screen);
}

// Id 39: the next blit to the screen is a fill of one colour.
void cmd_annotation_fill(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    s->screen_annotation_color = vmsvga_fifo_read(s);
    *len -= 2;
    // Type 1 marks a fill and type 2 a copy. There is one slot, so a second annotation before the
    // blit replaces the first.
    s->screen_annotation_type = 1;
    if (vmsvga_trace_enabled()) {
        s->trace_now.annotation_fills++;
        s->trace_activity_seq++;
    }
}

// Id 40: the next blit to the screen is a copy from a screen.
void cmd_annotation_copy(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    // Coordinates are signed, so the words are converted. They are kept in fields apart from the
    // fill colour; the type tells which of them count.
    s->screen_annotation_src_x = int32_t(vmsvga_fifo_read(s));
    s->screen_annotation_src_y = int32_t(vmsvga_fifo_read(s));
    s->screen_annotation_src_id = vmsvga_fifo_read(s);
    *len -= 4;
    s->screen_annotation_type = 2;
    if (vmsvga_trace_enabled()) {
        s->trace_now.annotation_copies++;
        s->trace_activity_seq++;
    }
}

// Id 41: declare, resize or remove a GMR2.
void cmd_define_gmr2(vmsvga_state_s *s, int32_t *len, uint32_t, uint32_t *)
{
    uint32_t id = vmsvga_fifo_read(s), pages = vmsvga_fifo_read(s);
    *len -= 3;
    // The page count is passed on as it came, with no limit applied here.
    vmsvga_gmr_define2(s, id, pages);
}

// Id 42: new page numbers for part of a GMR2, read in place from the
// payload, which is skipped afterwards.
void cmd_remap_gmr2(vmsvga_state_s *s, int32_t *len, uint32_t cmd_start, uint32_t *)
{
    uint32_t id = vmsvga_fifo_read(s), flags = vmsvga_fifo_read(s);
    uint32_t offset = vmsvga_fifo_read(s), pages = vmsvga_fifo_read(s);
    // Only the three lowest flag bits are accepted. An unknown flag could change the payload's
    // length, so the command halts the ring instead of guessing where the next one starts.
    if (flags > 7) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: REMAP_GMR2 flags 0x%x halt the ring\n", flags);
        vmsvga_fifo_put_back(s, cmd_start, len);
        vmsvga_trace_line("VMVGA-WARN invalid REMAP_GMR2 flags=%u\n", flags);
        return;
    }
    uint64_t payload;
    // The order of the tests decides when flags are combined: VIA_GMR wins and always has 2 words.
    // SINGLE_PPN has one page number for any number of pages. Otherwise there is one per page, so
    // 100 pages with PPN64 make 200 words, and 205 with the five in front.
    if (flags & SVGA_REMAP_GMR2_VIA_GMR) {
        payload = 2;
    } else if (flags & SVGA_REMAP_GMR2_SINGLE_PPN) {
        payload = (flags & SVGA_REMAP_GMR2_PPN64) ? 2 : 1;
    } else {
        payload = uint64_t(pages) * ((flags & SVGA_REMAP_GMR2_PPN64) ? 2 : 1);
    }
    // Half of 2^32 pages with PPN64 would reach 2^32 words, which the 32-bit skip at the end
    // cannot express. Smaller payloads go on to the test below and wait there if incomplete.
    if (payload >= (uint64_t(1) << 32)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: REMAP_GMR2 payload of %llu words halts the ring\n",
                      (unsigned long long)payload);
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    if (int64_t(*len) < int64_t(payload) + 5) {
        vmsvga_fifo_put_back(s, cmd_start, len);
        return;
    }
    *len -= int32_t(payload + 5);
    vmsvga_trace_line("VMVGA-GMR2-DIAG remap id=%u flags=0x%08x offset-pages=%u pages=%u "
                      "payload-words=%llu advertised=1\n",
                      id, flags, offset, pages, (unsigned long long)payload);
    vmsvga_trace_gmr2_remap(s, id, flags, offset, pages);
    // Has to run before the skip, while the read position still stands at the page numbers. A
    // refused remap skips them all the same.
    bool accepted = vmsvga_gmr_remap2(s, id, flags, offset, pages);
    vmsvga_trace_line("VMVGA-GMR2-DIAG remap-result id=%u accepted=%u via-gmr-supported=1 "
                      "shared-namespace=1\n",
                      id, accepted ? 1u : 0u);
    vmsvga_fifo_skip(s, uint32_t(payload));
}

constexpr std::array<CmdRow, SVGA_CMD_COUNT> make_command_table()
{
    // Minimum words by id.
    constexpr uint32_t words[SVGA_CMD_COUNT] = {
        1,  5, 6, 7,  4,  5, 5, 6, 8, 6, 10, 8, 2, 7, 8, 9, 7, 11, 9, 8, 3, 3, 6, 6,
        11, 6, 8, 10, 13, 7, 2, 0, 0, 3, 8,  2, 5, 8, 8, 2, 4, 3,  5, 1, 1, 1, 1, 1};
    // Starts with null handlers and labels and svga3d false, so the lines below set only what
    // differs.
    std::array<CmdRow, SVGA_CMD_COUNT> t{};
    for (uint32_t i = 0; i < SVGA_CMD_COUNT; i++) {
        t[i].words = words[i];
    }
    // These two rows get no handler and keep a minimum of 0 words; the flag is all that marks
    // them.
    t[31].svga3d = true;
    t[32].svga3d = true;
    t[0].handler = cmd_invalid;
    t[SVGA_CMD_DEFINE_BITMAP].handler = cmd_define_bitmap;
    t[SVGA_CMD_DEFINE_BITMAP_SCANLINE].handler = cmd_define_bitmap_scanline;
    t[SVGA_CMD_DEFINE_PIXMAP].handler = cmd_define_pixmap;
    t[SVGA_CMD_DEFINE_PIXMAP_SCANLINE].handler = cmd_define_pixmap_scanline;
    t[SVGA_CMD_FREE_OBJECT].handler = cmd_free_object;
    t[SVGA_CMD_FENCE].handler = cmd_fence;
    t[SVGA_CMD_UPDATE].handler = cmd_update;
    t[SVGA_CMD_DEFINE_CURSOR].handler = cmd_define_cursor;
    t[SVGA_CMD_DISPLAY_CURSOR].handler = cmd_display_cursor;
    t[SVGA_CMD_MOVE_CURSOR].handler = cmd_move_cursor;
    t[SVGA_CMD_DEFINE_ALPHA_CURSOR].handler = cmd_define_alpha_cursor;
    t[SVGA_CMD_DRAW_GLYPH].handler = cmd_draw_glyph;
    t[SVGA_CMD_DRAW_GLYPH_CLIPPED].handler = cmd_draw_glyph_clipped;
    t[SVGA_CMD_RECT_FILL].handler = cmd_rect_fill;
    t[SVGA_CMD_RECT_COPY].handler = cmd_rect_copy;
    t[SVGA_CMD_RECT_ROP_FILL].handler = cmd_rect_rop_fill;
    t[SVGA_CMD_RECT_ROP_COPY].handler = cmd_rect_rop_copy;
    t[SVGA_CMD_UPDATE_VERBOSE].handler = cmd_update_verbose;
    t[SVGA_CMD_RECT_BITMAP_FILL].handler = cmd_object_blit<VMSVGA_OBJECT_BITMAP, true, false>;
    t[SVGA_CMD_RECT_PIXMAP_FILL].handler = cmd_object_blit<VMSVGA_OBJECT_PIXMAP, true, false>;
    t[SVGA_CMD_RECT_BITMAP_COPY].handler = cmd_object_blit<VMSVGA_OBJECT_BITMAP, false, false>;
    t[SVGA_CMD_RECT_PIXMAP_COPY].handler = cmd_object_blit<VMSVGA_OBJECT_PIXMAP, false, false>;
    t[SVGA_CMD_RECT_ROP_BITMAP_FILL].handler = cmd_object_blit<VMSVGA_OBJECT_BITMAP, true, true>;
    t[SVGA_CMD_RECT_ROP_PIXMAP_FILL].handler = cmd_object_blit<VMSVGA_OBJECT_PIXMAP, true, true>;
    t[SVGA_CMD_RECT_ROP_BITMAP_COPY].handler = cmd_object_blit<VMSVGA_OBJECT_BITMAP, false, true>;
    t[SVGA_CMD_RECT_ROP_PIXMAP_COPY].handler = cmd_object_blit<VMSVGA_OBJECT_PIXMAP, false, true>;
    t[SVGA_CMD_SURFACE_FILL].handler = cmd_surface_fill;
    t[SVGA_CMD_SURFACE_COPY].handler = cmd_surface_copy;
    t[SVGA_CMD_SURFACE_ALPHA_BLEND].handler = cmd_surface_alpha_blend;
    t[SVGA_CMD_FRONT_ROP_FILL].handler = cmd_front_rop_fill;
    t[SVGA_CMD_ESCAPE].handler = cmd_escape;
    t[SVGA_CMD_DEFINE_SCREEN].handler = cmd_define_screen;
    t[SVGA_CMD_DESTROY_SCREEN].handler = cmd_destroy_screen;
    // A label goes to the screen commands of fixed length. DEFINE_SCREEN has none, as its length
    // varies and its handler traces a short record itself.
    t[SVGA_CMD_DESTROY_SCREEN].truncated = "destroy";
    t[SVGA_CMD_DEFINE_GMRFB].truncated = "gmrfb";
    t[SVGA_CMD_BLIT_GMRFB_TO_SCREEN].truncated = "blit-gmrfb-to-screen";
    t[SVGA_CMD_BLIT_SCREEN_TO_GMRFB].truncated = "blit-screen-to-gmrfb";
    t[SVGA_CMD_ANNOTATION_FILL].truncated = "annotation-fill";
    t[SVGA_CMD_ANNOTATION_COPY].truncated = "annotation-copy";
    t[SVGA_CMD_DEFINE_GMRFB].handler = cmd_define_gmrfb;
    t[SVGA_CMD_BLIT_GMRFB_TO_SCREEN].handler = cmd_screen_blit<vmsvga_screen_blit_gmrfb_to_screen>;
    t[SVGA_CMD_BLIT_SCREEN_TO_GMRFB].handler = cmd_screen_blit<vmsvga_screen_blit_screen_to_gmrfb>;
    t[SVGA_CMD_ANNOTATION_FILL].handler = cmd_annotation_fill;
    t[SVGA_CMD_ANNOTATION_COPY].handler = cmd_annotation_copy;
    t[SVGA_CMD_DEFINE_GMR2].handler = cmd_define_gmr2;
    t[SVGA_CMD_REMAP_GMR2].handler = cmd_remap_gmr2;
    // One word is enough for these to be met, and halt takes nothing, so the ring stops at the
    // command itself.
    t[43].handler = halt;
    t[44].handler = halt;
    t[47].handler = halt;
    t[SVGA_CMD_NOP].handler = cmd_nop;
    t[SVGA_CMD_NOP_ERROR].handler = cmd_nop_error;
    return t;
}

} // namespace

// Worked out entirely by the compiler, so no start-up code fills it, and an id outside the array
// in make_command_table would not compile.
constexpr std::array<vmsvga_fifo_cmd_row_s, SVGA_CMD_COUNT> vmsvga_fifo_commands =
    make_command_table();
// Keeps the table's length tied to SVGA_CMD_COUNT, so an id below that count can be used as an
// index.
static_assert(SVGA_CMD_COUNT == std::tuple_size_v<decltype(vmsvga_fifo_commands)>);
