// The adapter's register file: the four BAR0 ports, the register table
// behind the index port with the palette and scratch banks, the pending
// mode and its commit, the FIFO handshake registers and the interrupt lines.
//
// Deliberate quirks: WIDTH and HEIGHT writes enforce the advertised
// 2560x1600 while the validity test allows 8192; a mode is committed as soon
// as it is valid, whether SVGA is on or not; DEPTH reads 24 for 32-bit modes
// (the interface's depth, not bits per pixel).
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "exec/cpu-common.h"
#include "trace/trace-hw_display_vmvga.h"
#include "ui/console.h"
#include "ui/surface.h"
#include "util/aio.h"
#include "util/log.h"
#include "util/perf-stat.h"

#include <array>

// ---- Pitch, validity, commit ----

uint32_t vmsvga_bytes_per_pixel(uint32_t depth)
{
    // Depth 15 takes two bytes like 16. The 0 for an unlisted depth, including the unset depth 0,
    // is what the mode checks below treat as invalid.
    switch (depth) {
    case 8:
        return 1;
    case 15:
    case 16:
        return 2;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 0;
    }
}

namespace
{
// Bytes in an unpadded row of the pending mode, multiplied in 64 bits. It is 0 while the width or
// depth is unset.
uint64_t natural_pitch(vmsvga_state_s *s)
{
    return (uint64_t)s->new_width * vmsvga_bytes_per_pixel(s->new_depth);
}

// Null when there is no console; the callers then fall back to fixed values.
DisplaySurface *console_surface(vmsvga_state_s *s)
{
    return s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
}
} // namespace

// Tests a locked pitch against the pending mode: it must cover a full row, and all rows must fit
// in VRAM. For 1024x768 at depth 32 the natural pitch is 4096, so 2048 is refused and 8192 passes
// if VRAM holds 8192 * 768 = 6291456 bytes.
bool vmsvga_pending_pitch_valid(vmsvga_state_s *s, uint64_t pitch)
{
    uint32_t bpp = vmsvga_bytes_per_pixel(s->new_depth);
    return pitch && s->new_width && bpp && pitch >= natural_pitch(s) && s->new_height &&
           pitch * s->new_height <= s->vga.vram_size;
}

// Picks the pitch in order of precedence: the PITCHLOCK register, the FIFO's PITCHLOCK word, then
// the natural pitch. A lock that doesn't suit the pending mode is passed over, not treated as an
// error. 0 means there is no usable pitch.
uint64_t vmsvga_pending_stride(vmsvga_state_s *s)
{
    if (vmsvga_pending_pitch_valid(s, s->pitchlock)) {
        return s->pitchlock;
    }
    // The FIFO word counts only after CONFIG_DONE is set and if the register area reaches that
    // far.
    if (s->config && vmsvga_fifo_has_reg(s, SVGA_FIFO_PITCHLOCK)) {
        uint32_t fifo_pitch = vmsvga_fifo_reg(s, SVGA_FIFO_PITCHLOCK);
        if (vmsvga_pending_pitch_valid(s, fifo_pitch)) {
            return fifo_pitch;
        }
    }
    uint64_t natural = natural_pitch(s);
    // Callers narrow the result to 32 bits, so a pitch that would not survive the cast is reported
    // as none.
    if (natural == 0 || natural >= (1ull << 32)) {
        return 0;
    }
    return natural;
}

// The VRAM test is needed here as well, since vmsvga_pending_stride checks it for locked pitches
// but returns the natural one untested.
bool vmsvga_mode_valid(vmsvga_state_s *s)
{
    uint64_t pitch = vmsvga_pending_stride(s);
    return pitch && s->new_width >= 1 && s->new_width <= SVGA_MODE_TEST_LIMIT &&
           s->new_height >= 1 && s->new_height <= SVGA_MODE_TEST_LIMIT &&
           vmsvga_bytes_per_pixel(s->new_depth) && pitch >= natural_pitch(s) &&
           (uint64_t)s->new_height * pitch <= s->vga.vram_size;
}

bool vmsvga_pending_mode_valid(vmsvga_state_s *s)
{
    return vmsvga_mode_valid(s);
}

// Copies the pending mode into the active_* fields. True means the active mode now equals the
// pending one, whether or not anything changed; false leaves the active mode as it was.
bool vmsvga_try_commit_mode(vmsvga_state_s *s)
{
    // While a screen is defined, the mode registers only collect pending values and leave the
    // active mode alone.
    if (s->screen_defined) {
        return false;
    }
    if (s->new_depth < 8 || s->new_depth > 32 || !vmsvga_pending_mode_valid(s)) {
        return false;
    }
    uint32_t pitch = (uint32_t)vmsvga_pending_stride(s);
    // Reached often, because the mode registers and BUSY reads all try a commit. Returning here
    // spares an unchanged mode the quiesce and the full invalidation, and also leaves the handoff
    // flags as they are.
    if (s->active_valid && s->new_width == s->active_width && s->new_height == s->active_height &&
        s->new_depth == s->active_depth && pitch == s->active_stride) {
        return true;
    }
    // Done before the active_* fields change, so the call still finds the old mode in them.
    vmsvga3d_legacy_present_mode_quiesce_live(s);
    s->active_width = s->new_width;
    s->active_height = s->new_height;
    s->active_depth = s->new_depth;
    s->active_stride = pitch;
    s->active_valid = true;
    // A changed mode ends a running handoff at once, along with its timeout and held frames.
    if (s->legacy_handoff_active || s->legacy_handoff_rebind) {
        s->legacy_handoff_active = false;
        s->legacy_handoff_rebind = false;
        s->legacy_handoff_timeout_armed = false;
        s->legacy_handoff_hold_frames = 0;
    }
    vmsvga_invalidate(s, "mode-commit");
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-MODE_COMMIT width=%u height=%u depth=%u stride=%u\n",
                          s->active_width, s->active_height, s->active_depth, s->active_stride);
        vmsvga_trace_line(
            "VMVGA-MODE reason=%s enable=%u config=%u pending=%ux%u/%u/%u pending-valid=%u "
            "active=%ux%u/%u/%u active-valid=%u fb-size=0x%08x pitchlock=%u screen=%u "
            "handoff=%u\n",
            "commit", s->enable, s->config, s->new_width, s->new_height, s->new_depth, pitch,
            vmsvga_pending_mode_valid(s), s->active_width, s->active_height, s->active_depth,
            s->active_stride, s->active_valid, vmsvga_framebuffer_size(s), s->pitchlock,
            s->screen_defined, s->screen_handoff_active);
    }
    return true;
}

// Has an effect mainly after a commit that found the mode unchanged, since a changed one has
// already cleared legacy_handoff_active. The armed flag keeps later register writes from
// restarting the count of 8 frames, and a handoff marked for rebind is left alone.
void vmsvga_legacy_handoff_arm_timeout(vmsvga_state_s *s)
{
    if (!s->screen_defined && s->legacy_handoff_active && !s->legacy_handoff_rebind &&
        !s->legacy_handoff_timeout_armed) {
        s->legacy_handoff_timeout_armed = true;
        s->legacy_handoff_hold_frames = 8;
    }
}

namespace
{
// Used by the register writes that can complete a mode. Since each write commits by itself, going
// from 800x600 to 1024x768 passes through 1024x600 when WIDTH is written first and that mode is
// valid.
void commit_and_arm(vmsvga_state_s *s)
{
    if (vmsvga_try_commit_mode(s)) {
        vmsvga_legacy_handoff_arm_timeout(s);
    }
}
} // namespace

// Takes the first size available: the pending mode, the active mode, the console surface, then 1
// MiB. The first two need SVGA enabled. 1024x768 at depth 32 gives 768 * 4096 = 3145728 bytes, and
// the result never exceeds VRAM.
uint32_t vmsvga_framebuffer_size(vmsvga_state_s *s)
{
    uint64_t size;
    DisplaySurface *surface = console_surface(s);
    if (s->enable && vmsvga_pending_mode_valid(s)) {
        size = (uint64_t)s->new_height * vmsvga_pending_stride(s);
    } else if (s->enable && s->active_valid) {
        size = (uint64_t)s->active_height * s->active_stride;
    } else if (surface && surface_stride(surface) > 0 && surface_height(surface) > 0) {
        // The surface size is raised to at least 1 MiB: 400 rows of 2560 bytes are 1024000, so
        // 1048576 is reported.
        size = std::max<uint64_t>((uint64_t)surface_stride(surface) * surface_height(surface),
                                  0x100000);
    } else {
        size = 0x100000;
    }
    return (uint32_t)std::min<uint64_t>(size, s->vga.vram_size);
}

// ---- Palette and interrupts ----

void vmsvga_palette_update_entry(vmsvga_state_s *s, uint32_t entry)
{
    // The palette bank holds three words per entry, so entry 5 is built from words 15 to 17. Words
    // 0x12, 0x34, 0x56 become 0xFF123456. The shifts rely on each word being at most 0xFF, which
    // vmsvga_palette_write ensures by masking.
    const uint32_t *rgb = &s->svgapalettebase[entry * 3];
    s->indexed_palette.rgba[entry] = 0xFF000000u | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
}

// Rebuilds all 256 entries from the register bank. The memset clears the whole structure, so color
// has to be set after it.
void vmsvga_palette_rebuild(vmsvga_state_s *s)
{
    memset(&s->indexed_palette, 0, sizeof(s->indexed_palette));
    s->indexed_palette.color = 1;
    for (uint32_t e = 0; e < 256; e++) {
        vmsvga_palette_update_entry(s, e);
    }
}

void vmsvga_update_irq(vmsvga_state_s *s)
{
    // The line is a level: it stays up as long as some status bit is also set in the mask. It has
    // to be recomputed after each change of irq_mask or irq_status, as the two writers below do.
    pci_set_irq(&vmsvga_pci_of(s)->parent_obj, (s->irq_mask & s->irq_status) != 0);
}

// ---- Register table ----

namespace
{
using RegRead = uint32_t (*)(vmsvga_state_s *s);
using RegWrite = void (*)(vmsvga_state_s *s, uint32_t v);

// One register's handlers. A null handler sends the access to the undefined-register path, which
// logs a guest error and, for reads, returns 0.
struct RegRow {
    RegRead read = nullptr;   // null: undefined
    RegWrite write = nullptr; // null: undefined
};

// For registers whose writes are accepted without effect; a null handler would report each such
// write as a guest error.
void ignore_write(vmsvga_state_s *, uint32_t) {}

// Before the guest has set a width, the console's current one is reported, or 1024 if there is no
// usable surface. This fallback is only for reading: new_width stays 0, so no mode becomes valid
// through it.
uint32_t read_width(vmsvga_state_s *s)
{
    if (s->new_width) {
        return s->new_width;
    }
    DisplaySurface *surface = console_surface(s);
    return surface && surface_width(surface) > 0 ? surface_width(surface) : 1024;
}

uint32_t read_height(vmsvga_state_s *s)
{
    if (s->new_height) {
        return s->new_height;
    }
    DisplaySurface *surface = console_surface(s);
    return surface && surface_height(surface) > 0 ? surface_height(surface) : 768;
}

// The stride in use now, as opposed to the pending one: the active mode's, else the console
// surface's, else 0.
uint32_t vmsvga_stride(vmsvga_state_s *s)
{
    if (s->active_valid) {
        return s->active_stride;
    }
    DisplaySurface *surface = console_surface(s);
    return surface && surface_stride(surface) > 0 ? surface_stride(surface) : 0;
}

uint32_t vmsvga_memory_size(vmsvga_state_s *s)
{
    return s->vga.vram_size + SVGA_OBJECT_BUDGET;
}

// The register is 32 bits wide, so only the low half of the BAR address is reported.
uint32_t bar_address(vmsvga_state_s *s, int bar)
{
    return (uint32_t)pci_get_bar_addr(&vmsvga_pci_of(s)->parent_obj, bar);
}

// Masks of the pixel formats by depth: red, green, blue.
uint32_t colour_mask(uint32_t depth, int channel)
{
    static constexpr uint32_t masks[4][3] = {{0x07, 0x38, 0xC0},
                                             {0x7C00, 0x03E0, 0x1F},
                                             {0xF800, 0x07E0, 0x1F},
                                             {0xFF0000, 0xFF00, 0xFF}};
    // Any depth other than 8, 15 and 16 uses the last row. That includes the unset depth 0, in
    // line with BITS_PER_PIXEL reading 32 for it.
    int row = depth == 8 ? 0 : depth == 15 ? 1 : depth == 16 ? 2 : 3;
    return masks[row][channel];
}

// Stores the interface version the guest asks for. One outside the known range is ignored, so the
// guest reads back the earlier value and can tell that it was refused.
void write_id(vmsvga_state_s *s, uint32_t v)
{
    if (v < SVGA_ID_0 || v > SVGA_ID_2) {
        return;
    }
    s->svgaid = v;
    // The shadow is taken at the first accepted ID write while SVGA is off. A nonzero
    // legacy_vga_size means a copy exists, so later ID writes don't overwrite it, and
    // vmsvga_legacy_vga_enter keeps it too.
    if (!s->enable && !s->legacy_vga_size) {
        vmsvga_legacy_vga_prime(s);
    }
}

// Bit 0 turns SVGA on and bit 1 hides it: 3 is on and hidden, while 2 is simply off, as hidden is
// dropped without bit 0. The two branches run only when the enable bit changes; what follows them
// runs on each write.
void write_enable(vmsvga_state_s *s, uint32_t v)
{
    uint32_t previous_enable = s->enable;
    bool previous_hidden = s->hidden;
    if (!previous_enable && (v & 1)) {
        // The VGA picture is drawn a last time while the core still owns VRAM;
        // vmsvga_legacy_vga_enter then saves the contents, if that hasn't been done, and hands
        // VRAM to SVGA.
        vmsvga_legacy_vga_gfx_update(s);
        vmsvga_trace_vga_state(s, "svga-enable-before");
        vmsvga_legacy_vga_enter(s);
        s->enable = 1;
    } else if (previous_enable && !(v & 1)) {
        // Teardown runs with s->enable still set, since it is cleared only after this branch.
        // Queued command buffers are drained first, while the state they work on is still in
        // place.
        vmsvga3d_command_buffer_drain(s, "svga-disable");
        vmsvga3d_legacy_present_mode_quiesce_live(s);
        vmsvga_trace_vga_state(s, "svga-disable-before");
        vmsvga_console_hide_cursor(s);
        vmsvga_set_dirty_log(s, true);
        // The scheduled runner is cancelled before the pending commands are dropped, so no run is
        // left queued for a FIFO that has just been emptied.
        zuvo_bh_cancel(s->fifo_bh);
        vmsvga_fifo_discard_pending(s);
        // Copies the shadow back over VRAM, so it comes after the drain and the FIFO discard:
        // drawing done later would land on the restored VGA contents.
        vmsvga_legacy_vga_leave(s);
        // A handoff that was still open is marked for rebind, which also stops
        // vmsvga_legacy_handoff_arm_timeout from arming a timeout for it.
        if (s->legacy_handoff_active) {
            s->legacy_handoff_rebind = true;
        }
        vmsvga_trace_vga_state(s, "svga-disable-after");
    }
    s->enable = v & 1;
    if (s->enable) {
        s->hidden = (v >> 1) & 1;
        // Values written to the mode registers beforehand may already be committed; trying again
        // here also arms the timeout of a handoff still open.
        commit_and_arm(s);
    } else {
        s->hidden = false;
    }
    vmsvga_update_dirty_log(s);
    // Switching SVGA on, or changing hidden while it is on, refreshes the cursor. Switching off
    // needs nothing here because that branch has already hidden it.
    if (s->enable && (s->enable != previous_enable || s->hidden != previous_hidden)) {
        s->cursor_dirty = true;
        cursor_update_from_fifo(s);
    }
    vmsvga_invalidate(s, "enable-register");
    vmsvga_trace_resource_snapshot(s, "enable");
}

// There are three cases: 0 while configured tears the FIFO state down, 0 while unconfigured only
// refreshes the dirty log, and a nonzero value publishes the FIFO registers and starts using them.
void write_config_done(vmsvga_state_s *s, uint32_t v)
{
    uint32_t previous = s->config;
    if (v == 0 && s->config) {
        // Draining and quiescing come before config is cleared, so they still run against a
        // configured FIFO.
        vmsvga3d_command_buffer_drain(s, "config-done-clear");
        vmsvga3d_legacy_present_mode_quiesce_live(s);
        vmsvga3d_legacy_present_reset_live(s);
        s->config = 0;
        zuvo_bh_cancel(s->fifo_bh);
        // With the runner cancelled nothing would clear a sync request later, and a guest polling
        // BUSY would go on seeing it.
        s->sync.store(0, std::memory_order_release);
        // An image still being streamed is abandoned; otherwise the first words of the next FIFO
        // session would be taken as the rest of it.
        vmsvga_fifo_upload_reset(s);
        vmsvga_fifo_set_busy(s, 0);
        vmsvga_trace_vga_state(s, "config-done-cleared");
        if (s->vga.hw_ops && s->vga.hw_ops->invalidate) {
            s->vga.hw_ops->invalidate(&s->vga);
        }
    } else {
        // Any nonzero value is stored as 1, which keeps the comparison with previous below exact:
        // writing 5 while config is 1 is not a change.
        s->config = v != 0;
        if (v == 0) {
            vmsvga_update_dirty_log(s);
            vmsvga_trace_vga_state(s, "config-done-cleared");
            return;
        }
        vmsvga_publish_fifo_registers(s);
        // BUSY is cleared only on the step from 0 to 1. A repeated nonzero write must not tell the
        // guest that a FIFO with work in progress is idle.
        if (!previous) {
            vmsvga_fifo_set_busy(s, 0);
        }
        // Setting config makes the FIFO's PITCHLOCK word count in vmsvga_pending_stride, so the
        // pending mode can get another pitch, or become valid, at this point.
        commit_and_arm(s);
    }
    if (s->config != previous) {
        s->cursor_dirty = true;
        vmsvga_cursor_apply(s);
    }
    vmsvga_update_dirty_log(s);
    vmsvga_trace_resource_snapshot(s, "config-done");
}

// A FIFO word for the diagnostic lines: 0 when the register area does not
// hold it.
uint32_t fifo_word_or_0(vmsvga_state_s *s, uint32_t word)
{
    return vmsvga_fifo_has_reg(s, word) ? vmsvga_fifo_reg(s, word) : 0;
}

// Requests a FIFO run without performing it: sync is set and the bottom half scheduled. The guest
// then polls BUSY, and read_busy may do the work before the bottom half gets to it. The written
// value is only traced.
void write_sync(vmsvga_state_s *s, uint32_t value)
{
    bool diagnostics = vmsvga_trace_enabled();
    bool lines = false;
    if (diagnostics) {
        s->trace_now.sync_writes++;
        // Without detailed tracing, full lines are printed for the first four counted writes;
        // after that only for unusual states, such as a sync still outstanding.
        lines = vmsvga_trace_detail_enabled(s) || s->trace_now.sync_writes <= 4;
        if (lines || s->sync.load() || !s->enable || !s->config) {
            vmsvga_trace_line(
                "VMVGA-SYNC value=%u enable=%u config=%u sync-before=%u fifo-stop=0x%08x "
                "fifo-next=0x%08x busy=%u fence=%u fifo-goal=%u reg-goal=%u mask=0x%08x "
                "status=0x%08x\n",
                value, s->enable, s->config, s->sync.load(), s->fifo_stop, s->fifo_next,
                fifo_word_or_0(s, SVGA_FIFO_BUSY), fifo_word_or_0(s, SVGA_FIFO_FENCE),
                fifo_word_or_0(s, SVGA_FIFO_FENCE_GOAL), s->fence_goal, s->irq_mask, s->irq_status);
        }
        if (s->fifo && s->config) {
            if (fifo_word_or_0(s, SVGA_FIFO_BUSY)) {
                s->trace_now.sync_fifo_busy_one++;
            } else {
                s->trace_now.sync_fifo_busy_zero++;
            }
        }
    }
    bool scheduled = false;
    if (s->enable && s->config) {
        if (vmsvga_fifo_pending(s)) {
            // The request is stored before the bottom half is scheduled, so a handler that starts
            // at once already sees it.
            s->sync.store(1, std::memory_order_release);
            zuvo_bh_schedule(s->fifo_bh);
            scheduled = true;
        } else {
            // With an empty FIFO there is nothing to wait for, so both busy indications are
            // cleared here and the guest's first poll succeeds.
            s->sync.store(0, std::memory_order_release);
            vmsvga_fifo_set_busy(s, 0);
        }
    }
    if (diagnostics &&
        (lines || !s->enable || !s->config || (!scheduled && vmsvga_fifo_pending(s)))) {
        vmsvga_trace_line("VMVGA-SYNC result sync-after=%u scheduled=%u mask=0x%08x "
                          "status=0x%08x\n",
                          s->sync.load(), scheduled, s->irq_mask, s->irq_status);
    }
}

// Reading BUSY does work: an outstanding sync is served in the reading thread instead of waiting
// for the bottom half. The flag is loaded again afterwards, so the guest keeps polling if the run
// left it set.
uint32_t read_busy(vmsvga_state_s *s)
{
    if (vmsvga_trace_enabled()) {
        s->trace_now.busy_reads++;
    }
    if (s->sync.load(std::memory_order_acquire)) {
        // The mode is committed before the run, so that the commands find the newest valid mode.
        // The result is ignored, since the FIFO has to advance either way.
        vmsvga_try_commit_mode(s);
        vmsvga_fifo_run(s, SVGA_DX_CONTEXT_NONE);
    }
    return s->sync.load(std::memory_order_acquire);
}

// Unmasking a status bit that is already pending raises the line at once: with status 0x1,
// changing the mask from 0 to 1 asserts it. The status itself is untouched.
void write_irqmask(vmsvga_state_s *s, uint32_t v)
{
    uint32_t old = s->irq_mask;
    s->irq_mask = v;
    vmsvga_update_irq(s);
    vmsvga_trace_line("VMVGA-IRQ event=mask-write old=0x%08x new=0x%08x status=0x%08x "
                      "line-before=%u line-after=%u\n",
                      old, v, s->irq_status, (old & s->irq_status) != 0, (v & s->irq_status) != 0);
}

// The first value seen for an index and every later change, remembered for
// up to 256 indices.
void vmsvga_trace_devcap(vmsvga_state_s *s, uint32_t index, uint32_t value)
{
    const char *name = vmsvga3d_devcap_name(index);
    vmsvga_trace_line("VMVGA-DEVCAP index=%u name=%s value=0x%08x\n", index,
                      name ? name : "UNKNOWN", value);
    s->trace_activity_seq++;
    // A linear search by index; a known index returns from inside the loop, so only new ones reach
    // the append below.
    for (uint32_t i = 0; i < s->trace_devcap_count; i++) {
        vmsvga_trace_devcap_s &e = s->trace_devcap[i];
        if (e.index != index) {
            continue;
        }
        if (e.value != value) {
            vmsvga_trace_line("VMVGA-DEVCAP-CHANGE index=%u old=0x%08x new=0x%08x\n", index,
                              e.value, value);
            s->trace_activity_seq++;
            e.value = value;
        }
        return;
    }
    vmsvga_trace_line("VMVGA-DEVCAP-FIRST index=%u value=0x%08x\n", index, value);
    s->trace_activity_seq++;
    // When the table is full the value is still logged but not remembered, which keeps the append
    // within the array.
    if (s->trace_devcap_count < std::size(s->trace_devcap)) {
        s->trace_devcap[s->trace_devcap_count++] = {index, value};
    }
}

// The value is worked out when the index is written and latched in devcap_val, so reading DEV_CAP
// returns the answer for the last index written.
void write_devcap(vmsvga_state_s *s, uint32_t v)
{
    if (!s->svga3d_capable) {
        // Without 3D only indices 19 and 20 have a value; all others read 0.
        s->devcap_val = (v == 19 || v == 20) ? 4096 : 0;
    } else if (v > 261) {
        s->devcap_val = 0;
    } else if (v <= 94) {
        // Indices up to 94 need only 3D, while 95 to 261 also need DX and read 0 without it. Of
        // these, 136 is fixed at 1 and not queried.
        s->devcap_val = vmsvga3d_get_devcap(s, v);
    } else if (s->svga3d_dx_capable) {
        s->devcap_val = v == 136 ? 1 : vmsvga3d_get_devcap(s, v);
    } else {
        s->devcap_val = 0;
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_devcap(s, v, s->devcap_val);
    }
}

// Writing the low half submits the command buffer, combining it with the high half stored earlier.
// The guest must therefore write COMMAND_HIGH first. Without command buffer support the value is
// only stored for reading back.
void write_command_low(vmsvga_state_s *s, uint32_t v)
{
    s->cmd_low = v;
    if (vmsvga_command_buffers_capable(s)) {
        vmsvga3d_command_buffer_submit(s, v, s->cmd_high, false);
    }
}

// Works like write_command_low, but with a register pair of its own and the last argument true.
// The two pairs don't share their high halves.
void write_prepend_low(vmsvga_state_s *s, uint32_t v)
{
    s->cmd_prepend_low = v;
    if (vmsvga_command_buffers_capable(s)) {
        vmsvga3d_command_buffer_submit(s, v, s->cmd_prepend_high, true);
    }
}

// Serves the trace lines only; before CONFIG_DONE the FIFO word isn't looked at and 0 is shown.
uint32_t fifo_goal(vmsvga_state_s *s)
{
    return s->config ? fifo_word_or_0(s, SVGA_FIFO_FENCE_GOAL) : 0;
}

// The write is traced and dropped, and s->fence_goal keeps its value. A handler is still needed,
// as a null one would report the register as undefined.
void write_fence_goal(vmsvga_state_s *s, uint32_t v)
{
    vmsvga_trace_line("VMVGA-FENCE-GOAL event=reg-write value=%u action=ignored stored=%u "
                      "fifo-goal=%u fence=%u mask=0x%08x status=0x%08x\n",
                      v, s->fence_goal, fifo_goal(s), s->fence, s->irq_mask, s->irq_status);
    vmsvga_trace_line("VMVGA-WARN FENCE_GOAL register=%u ignored value=%u\n", SVGA_REG_FENCE_GOAL,
                      v);
}

// Reads 0 whatever s->fence_goal holds; the stored and FIFO goals only go to the trace.
uint32_t read_fence_goal(vmsvga_state_s *s)
{
    vmsvga_trace_line("VMVGA-FENCE-GOAL event=reg-read returned=%u stored=%u fifo-goal=%u "
                      "mask=0x%08x status=0x%08x\n",
                      0u, s->fence_goal, fifo_goal(s), s->irq_mask, s->irq_status);
    return 0;
}

uint32_t read_irqmask(vmsvga_state_s *s)
{
    vmsvga_trace_line("VMVGA-IRQ event=mask-read mask=0x%08x status=0x%08x line=%u\n", s->irq_mask,
                      s->irq_status, (s->irq_mask & s->irq_status) != 0);
    return s->irq_mask;
}

// 1 while the display selection is display 0.
bool display0(vmsvga_state_s *s)
{
    return s->display_id == 0;
}

constexpr uint32_t kConst(uint32_t v)
{
    return v;
}

// Makes a read handler for a fixed value. The lambda captures nothing, which lets it convert to a
// RegRead pointer, so v has to be a constant expression and not a local variable.
#define CONST_READ(v) [](vmsvga_state_s *) -> uint32_t { return kConst(v); }

// Builds the table at compile time. Rows that are not assigned keep two null handlers and so count
// as undefined, and for the same reason a null write handler makes a register read-only with a
// logged guest error. Handlers must be captureless and take all state from s.
constexpr std::array<RegRow, SVGA_REG_TOP> make_register_table()
{
    std::array<RegRow, SVGA_REG_TOP> t{};
    t[SVGA_REG_ID] = {[](vmsvga_state_s *s) { return s->svgaid; }, write_id};
    // Uses the layout write_enable accepts, so writing 3 reads back as 3.
    t[SVGA_REG_ENABLE] = {[](vmsvga_state_s *s) { return (uint32_t)s->hidden << 1 | s->enable; },
                          write_enable};
    // A value out of range, including 0, is dropped and the earlier width stays pending. HEIGHT
    // works the same way.
    t[SVGA_REG_WIDTH] = {read_width, [](vmsvga_state_s *s, uint32_t v) {
                             if (v >= 1 && v <= SVGA_MAX_WIDTH) {
                                 s->new_width = v;
                                 commit_and_arm(s);
                             }
                         }};
    t[SVGA_REG_HEIGHT] = {read_height, [](vmsvga_state_s *s, uint32_t v) {
                              if (v >= 1 && v <= SVGA_MAX_HEIGHT) {
                                  s->new_height = v;
                                  commit_and_arm(s);
                              }
                          }};
    t[SVGA_REG_MAX_WIDTH] = {CONST_READ(SVGA_MAX_WIDTH), nullptr};
    t[SVGA_REG_MAX_HEIGHT] = {CONST_READ(SVGA_MAX_HEIGHT), nullptr};
    t[SVGA_REG_DEPTH] = {[](vmsvga_state_s *s) {
                             return s->new_depth == 0 || s->new_depth == 32 ? 24u : s->new_depth;
                         },
                         nullptr};
    // Only 8, 15, 16 and 32 are accepted, so a guest can't select 24 here although
    // vmsvga_bytes_per_pixel knows it. An unset depth reads as 32, yet no mode is committed until
    // one has been written.
    t[SVGA_REG_BITS_PER_PIXEL] = {
        [](vmsvga_state_s *s) { return s->new_depth ? s->new_depth : 32; },
        [](vmsvga_state_s *s, uint32_t v) {
            if (v == 8 || v == 15 || v == 16 || v == 32) {
                s->new_depth = v;
                commit_and_arm(s);
            }
        }};
    t[SVGA_REG_PSEUDOCOLOR] = {[](vmsvga_state_s *s) { return (uint32_t)(s->new_depth == 8); },
                               nullptr};
    t[SVGA_REG_RED_MASK] = {[](vmsvga_state_s *s) { return colour_mask(s->new_depth, 0); },
                            nullptr};
    t[SVGA_REG_GREEN_MASK] = {[](vmsvga_state_s *s) { return colour_mask(s->new_depth, 1); },
                              nullptr};
    t[SVGA_REG_BLUE_MASK] = {[](vmsvga_state_s *s) { return colour_mask(s->new_depth, 2); },
                             nullptr};
    // Shows the stride the pending mode would get, even if it isn't committed, for instance while
    // a screen is defined. Only when the pending mode is invalid is the stride in use reported.
    t[SVGA_REG_BYTES_PER_LINE] = {[](vmsvga_state_s *s) {
                                      return vmsvga_pending_mode_valid(s)
                                                 ? (uint32_t)vmsvga_pending_stride(s)
                                                 : vmsvga_stride(s);
                                  },
                                  ignore_write};
    t[SVGA_REG_FB_START] = {[](vmsvga_state_s *s) { return bar_address(s, 1); }, nullptr};
    t[SVGA_REG_FB_OFFSET] = {CONST_READ(0), nullptr};
    t[SVGA_REG_VRAM_SIZE] = {[](vmsvga_state_s *s) { return s->vga.vram_size; }, nullptr};
    t[SVGA_REG_FB_SIZE] = {vmsvga_framebuffer_size, nullptr};
    t[SVGA_REG_CAPABILITIES] = {vmsvga_get_capabilities, nullptr};
    t[SVGA_REG_MEM_START] = {[](vmsvga_state_s *s) { return bar_address(s, 2); }, nullptr};
    t[SVGA_REG_MEM_SIZE] = {[](vmsvga_state_s *s) { return s->fifo_size; }, nullptr};
    t[SVGA_REG_CONFIG_DONE] = {[](vmsvga_state_s *s) { return s->config; }, write_config_done};
    // Write-only in effect: progress is read from BUSY, and SYNC itself reads 0.
    t[SVGA_REG_SYNC] = {CONST_READ(0), write_sync};
    t[SVGA_REG_BUSY] = {read_busy, ignore_write};
    t[SVGA_REG_GUEST_ID] = {[](vmsvga_state_s *s) { return s->guest; },
                            [](vmsvga_state_s *s, uint32_t v) { s->guest = v; }};
    // Cursor id and position are only stored here, each with a flag saying that it was written.
    // The CURSOR_ON write is the one that calls vmsvga_cursor_latch, so id, X and Y are to be
    // written before it.
    t[SVGA_REG_CURSOR_ID] = {[](vmsvga_state_s *s) { return s->cursor; },
                             [](vmsvga_state_s *s, uint32_t v) {
                                 s->cursor = v;
                                 s->cursor_id_pending = true;
                             }};
    t[SVGA_REG_CURSOR_X] = {[](vmsvga_state_s *s) { return s->cursor_x; },
                            [](vmsvga_state_s *s, uint32_t v) {
                                s->cursor_x = v;
                                s->cursor_x_valid = true;
                            }};
    t[SVGA_REG_CURSOR_Y] = {[](vmsvga_state_s *s) { return s->cursor_y; },
                            [](vmsvga_state_s *s, uint32_t v) {
                                s->cursor_y = v;
                                s->cursor_y_valid = true;
                            }};
    // Values above 3 are ignored, and they don't latch the position either.
    t[SVGA_REG_CURSOR_ON] = {[](vmsvga_state_s *s) { return s->cursor_on; },
                             [](vmsvga_state_s *s, uint32_t v) {
                                 if (v <= 3) {
                                     s->cursor_on = v;
                                     vmsvga_cursor_latch(s);
                                 }
                             }};
    t[SVGA_REG_HOST_BITS_PER_PIXEL] = {CONST_READ(32), nullptr};
    t[SVGA_REG_SCRATCH_SIZE] = {[](vmsvga_state_s *s) { return s->scratch_size; }, nullptr};
    t[SVGA_REG_MEM_REGS] = {CONST_READ(SVGA_FIFO_NUM_REGS), nullptr};
    t[SVGA_REG_NUM_DISPLAYS] = {CONST_READ(1), nullptr};
    // 0 removes the lock, and a pitch larger than VRAM is ignored. Any other value is stored even
    // if it doesn't suit the current mode, because vmsvga_pending_stride tests it afresh against
    // each pending mode.
    t[SVGA_REG_PITCHLOCK] = {[](vmsvga_state_s *s) { return s->pitchlock; },
                             [](vmsvga_state_s *s, uint32_t v) {
                                 if (v == 0 || v <= s->vga.vram_size) {
                                     s->pitchlock = v;
                                     commit_and_arm(s);
                                 }
                             }};
    t[SVGA_REG_IRQMASK] = {read_irqmask, write_irqmask};
    t[SVGA_REG_NUM_GUEST_DISPLAYS] = {[](vmsvga_state_s *s) { return s->num_gd; },
                                      [](vmsvga_state_s *s, uint32_t v) { s->num_gd = v != 0; }};
    // Only 0 and 0xFFFFFFFF can be selected. With the latter, the per-display registers below read
    // 0 and ignore writes, which display0 decides.
    t[SVGA_REG_DISPLAY_ID] = {[](vmsvga_state_s *s) { return s->display_id; },
                              [](vmsvga_state_s *s, uint32_t v) {
                                  if (v == 0 || v == 0xFFFFFFFF) {
                                      s->display_id = v;
                                  }
                              }};
    t[SVGA_REG_DISPLAY_IS_PRIMARY] = {
        [](vmsvga_state_s *s) { return display0(s) ? s->disp_prim : 0; },
        [](vmsvga_state_s *s, uint32_t v) {
            if (display0(s)) {
                s->disp_prim = v != 0;
            }
        }};
    t[SVGA_REG_DISPLAY_POSITION_X] = {[](vmsvga_state_s *s) { return display0(s) ? s->disp_x : 0; },
                                      [](vmsvga_state_s *s, uint32_t v) {
                                          if (display0(s)) {
                                              s->disp_x = v;
                                          }
                                      }};
    t[SVGA_REG_DISPLAY_POSITION_Y] = {[](vmsvga_state_s *s) { return display0(s) ? s->disp_y : 0; },
                                      [](vmsvga_state_s *s, uint32_t v) {
                                          if (display0(s)) {
                                              s->disp_y = v;
                                          }
                                      }};
    // A stored 0 means unset, in which case the width follows read_width. A guest can therefore
    // write 0 to go back to the mode's own width; DISPLAY_HEIGHT does likewise.
    t[SVGA_REG_DISPLAY_WIDTH] = {[](vmsvga_state_s *s) {
                                     if (!display0(s)) {
                                         return 0u;
                                     }
                                     return s->disp_width ? s->disp_width : read_width(s);
                                 },
                                 [](vmsvga_state_s *s, uint32_t v) {
                                     if (display0(s) && v <= SVGA_MODE_TEST_LIMIT) {
                                         s->disp_width = v;
                                     }
                                 }};
    t[SVGA_REG_DISPLAY_HEIGHT] = {[](vmsvga_state_s *s) {
                                      if (!display0(s)) {
                                          return 0u;
                                      }
                                      return s->disp_height ? s->disp_height : read_height(s);
                                  },
                                  [](vmsvga_state_s *s, uint32_t v) {
                                      if (display0(s) && v <= SVGA_MODE_TEST_LIMIT) {
                                          s->disp_height = v;
                                      }
                                  }};
    t[SVGA_REG_GMR_ID] = {[](vmsvga_state_s *s) { return s->gmrid; },
                          [](vmsvga_state_s *s, uint32_t v) { s->gmrid = v; }};
    // No read handler: a read is logged as undefined and returns 0.
    t[SVGA_REG_GMR_DESCRIPTOR] = {nullptr, vmsvga_gmr_descriptor_write};
    t[SVGA_REG_GMR_MAX_IDS] = {CONST_READ(VMSVGA_MAX_GMRS), nullptr};
    t[SVGA_REG_GMR_MAX_DESCRIPTOR_LENGTH] = {CONST_READ(0x100000), nullptr};
    // The dirty log is updated at once, so the new setting takes effect without waiting for
    // another register write.
    t[SVGA_REG_TRACES] = {[](vmsvga_state_s *s) { return s->traces; },
                          [](vmsvga_state_s *s, uint32_t v) {
                              s->traces = v != 0;
                              vmsvga_update_dirty_log(s);
                          }};
    t[SVGA_REG_GMRS_MAX_PAGES] = {CONST_READ(0x100000), nullptr};
    t[SVGA_REG_MEMORY_SIZE] = {vmsvga_memory_size, nullptr};
    t[SVGA_REG_COMMAND_LOW] = {[](vmsvga_state_s *s) { return s->cmd_low; }, write_command_low};
    t[SVGA_REG_COMMAND_HIGH] = {[](vmsvga_state_s *s) { return s->cmd_high; },
                                [](vmsvga_state_s *s, uint32_t v) { s->cmd_high = v; }};
    t[SVGA_REG_MAX_PRIMARY_BOUNDING_BOX_MEM] = {CONST_READ(0x10000000), nullptr};
    t[SVGA_REG_SUGGESTED_GBOBJECT_MEM_SIZE_KB] = {CONST_READ(0x100000), nullptr};
    t[SVGA_REG_DEV_CAP] = {[](vmsvga_state_s *s) { return s->devcap_val; }, write_devcap};
    t[SVGA_REG_CMD_PREPEND_LOW] = {[](vmsvga_state_s *s) { return s->cmd_prepend_low; },
                                   write_prepend_low};
    t[SVGA_REG_CMD_PREPEND_HIGH] = {[](vmsvga_state_s *s) { return s->cmd_prepend_high; },
                                    [](vmsvga_state_s *s, uint32_t v) { s->cmd_prepend_high = v; }};
    t[SVGA_REG_SCREENTARGET_MAX_WIDTH] = {CONST_READ(8192), nullptr};
    t[SVGA_REG_SCREENTARGET_MAX_HEIGHT] = {CONST_READ(8192), nullptr};
    t[SVGA_REG_MOB_MAX_SIZE] = {CONST_READ(0x8000000), nullptr};
    t[SVGA_REG_BLANK_SCREEN_TARGETS] = {CONST_READ(0), nullptr};
    t[SVGA_REG_CAP2] = {vmsvga_get_cap2, nullptr};
    // The loop relies on the driver identification registers having consecutive indices. Their
    // writes are accepted and dropped without a guest error.
    for (uint32_t i = SVGA_REG_GUEST_DRIVER_ID; i <= SVGA_REG_GUEST_DRIVER_VERSION3; i++) {
        t[i] = {CONST_READ(0), ignore_write};
    }
    // The write acts as a command: it defines the cursor from the given MOB immediately and stores
    // nothing, so reads give 0xFFFFFFFF. Writing 0xFFFFFFFF itself does nothing.
    t[SVGA_REG_CURSOR_MOBID] = {CONST_READ(0xFFFFFFFF), [](vmsvga_state_s *s, uint32_t v) {
                                    if (vmsvga_command_buffers_capable(s) && v != 0xFFFFFFFF) {
                                        vmsvga_cursor_define_from_mob(s, v);
                                    }
                                }};
    // Both cursor limits depend on command buffer support, the same condition under which
    // CURSOR_MOBID takes effect; without it they read 0.
    t[SVGA_REG_CURSOR_MAX_BYTE_SIZE] = {
        [](vmsvga_state_s *s) { return vmsvga_command_buffers_capable(s) ? 0x200020u : 0u; },
        nullptr};
    t[SVGA_REG_CURSOR_MAX_DIMENSION] = {
        [](vmsvga_state_s *s) { return vmsvga_command_buffers_capable(s) ? 512u : 0u; }, nullptr};
    t[SVGA_REG_FIFO_CAPS] = {CONST_READ(0), nullptr};
    t[SVGA_REG_FENCE] = {CONST_READ(0), nullptr};
    t[SVGA_REG_SCREENDMA] = {CONST_READ(1), nullptr};
    t[SVGA_REG_GBOBJECT_MEM_SIZE_KB] = {CONST_READ(0x100000), nullptr};
    t[SVGA_REG_MSHINT] = {CONST_READ(0), nullptr};
    t[SVGA_REG_FENCE_GOAL] = {read_fence_goal, write_fence_goal};
    return t;
}

// A constant evaluated at compile time, so it needs no start-up initialisation and can be shared
// by several adapters.
constexpr std::array<RegRow, SVGA_REG_TOP> vmsvga_registers = make_register_table();

uint32_t vmsvga_undefined_read(uint32_t index)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: read of undefined register %u\n", index);
    vmsvga_trace_line("VMVGA-WARN unknown register read index=%u\n", index);
    return 0;
}

void vmsvga_undefined_write(uint32_t index, uint32_t value)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: write of undefined register %u value 0x%x\n", index,
                  value);
    vmsvga_trace_line("VMVGA-WARN unknown register write index=%u value=%u\n", index, value);
}

// The index must lie within both the advertised scratch size and the capacity of the array. The
// first comparison keeps the unsigned subtractions from wrapping for lower indices.
bool scratch_index(vmsvga_state_s *s, uint32_t index)
{
    return index >= SVGA_SCRATCH_BASE && index - SVGA_SCRATCH_BASE < s->scratch_size &&
           index - SVGA_SCRATCH_BASE < VMSVGA_SCRATCH_SIZE;
}

// First values and changes of the named registers, per direction.
void vmsvga_trace_key_reg(vmsvga_state_s *s, bool write, uint32_t index, uint32_t value)
{
    // The limit of 128 matches the seen bitmap, which is addressed as 64-bit words: index 70 is
    // bit 6 of word 1. Registers without a name are not followed.
    const char *name = index < 128 ? vmsvga_trace_reg_name(index) : nullptr;
    if (!name) {
        return;
    }
    // Reads and writes keep separate records, so a register that reads back something other than
    // what was written doesn't show up as changing on each access.
    uint64_t *seen = write ? s->trace_key_reg_write_seen : s->trace_key_reg_seen;
    uint32_t *values = write ? s->trace_key_reg_write_value : s->trace_key_reg_value;
    const char *dir = write ? "write" : "read";
    uint64_t bit = 1ull << (index & 63);
    if (!(seen[index >> 6] & bit)) {
        seen[index >> 6] |= bit;
        values[index] = value;
        zuvo_log("VMVGA-REG-FIRST %s name=%s reg=%u value=0x%08x\n", dir, name, index, value);
        s->trace_activity_seq++;
        if (!write && index == SVGA_REG_CAPABILITIES) {
            zuvo_log("VMVGA-CAP capabilities=0x%08x 3d=%u gmr=%u gmr2=%u extfifo=%u irqmask=%u "
                     "traces=%u\n",
                     value, (value >> 14) & 1, (value >> 20) & 1, (value >> 22) & 1,
                     (value >> 15) & 1, (value >> 18) & 1, (value >> 21) & 1);
            s->trace_activity_seq++;
        }
        return;
    }
    if (values[index] != value) {
        zuvo_log("VMVGA-REG-CHANGE %s name=%s reg=%u old=0x%08x new=0x%08x\n", dir, name, index,
                 values[index], value);
        values[index] = value;
        s->trace_activity_seq++;
    }
}

// The selected index is tried against the palette bank, the scratch bank and then the register
// table. vmsvga_value_write uses the same order, so an index means the same thing in both
// directions.
uint32_t vmsvga_value_read(vmsvga_state_s *s)
{
    uint32_t index = s->index;
    if (index >= SVGA_PALETTE_BASE && index < SVGA_PALETTE_END) {
        uint32_t v = s->svgapalettebase[index - SVGA_PALETTE_BASE];
        trace_vmware_palette_read(index, v);
        return v;
    }
    if (scratch_index(s, index)) {
        uint32_t v = s->scratch[index - SVGA_SCRATCH_BASE];
        trace_vmware_scratch_read(index, v);
        return v;
    }
    // The bound is tested before the table is indexed, because the guest can put any 32-bit number
    // in the index port.
    if (index >= SVGA_REG_TOP || !vmsvga_registers[index].read) {
        return vmsvga_undefined_read(index);
    }
    uint32_t v = vmsvga_registers[index].read(s);
    // Guests poll BUSY in a loop, so it is kept out of the value trace.
    if (index != SVGA_REG_BUSY) {
        trace_vmware_value_read(index, v);
        if (trace_event_get_state_vmware_value_read() && (zuvo_loglevel & LOG_TRACE)) {
            vmsvga_trace_key_reg(s, false, index, v);
        }
    }
    return v;
}

// Stores the low 8 bits and refreshes the one entry the word belongs to: offset 7 is the second
// component, green, of entry 2.
void vmsvga_palette_write(vmsvga_state_s *s, uint32_t index, uint32_t value)
{
    uint32_t i = index - SVGA_PALETTE_BASE;
    s->svgapalettebase[i] = value & 0xFF;
    vmsvga_palette_update_entry(s, i / 3);
    // Palette colours are on screen only in an active 8-bit mode, so other modes are spared the
    // redraw. The cursor code is told in either case.
    if (s->active_valid && s->active_depth == 8) {
        vmsvga_invalidate(s, "palette");
    }
    vmsvga_cursor_palette_changed(s);
}

void vmsvga_value_write(vmsvga_state_s *s, uint32_t value)
{
    uint32_t index = s->index;
    if (index >= SVGA_PALETTE_BASE && index < SVGA_PALETTE_END) {
        trace_vmware_palette_write(index, value);
        vmsvga_palette_write(s, index, value);
        return;
    }
    if (scratch_index(s, index)) {
        trace_vmware_scratch_write(index, value);
        s->scratch[index - SVGA_SCRATCH_BASE] = value;
        return;
    }
    if (index >= SVGA_REG_TOP || !vmsvga_registers[index].write) {
        vmsvga_undefined_write(index, value);
        return;
    }
    // SYNC is as frequent as BUSY is on the read side, and write_sync has trace lines of its own.
    if (index != SVGA_REG_SYNC) {
        trace_vmware_value_write(index, value);
        if (trace_event_get_state_vmware_value_write() && (zuvo_loglevel & LOG_TRACE)) {
            vmsvga_trace_key_reg(s, true, index, value);
        }
    }
    vmsvga_registers[index].write(s, value);
}

// Writing a 1 clears that status bit. With status 0x5, writing 0x1 leaves 0x4, and the line stays
// up if the mask includes 0x4.
void vmsvga_irqstatus_write(vmsvga_state_s *s, uint32_t value)
{
    uint32_t before = s->irq_status;
    s->irq_status &= ~value;
    vmsvga_update_irq(s);
    vmsvga_trace_line("VMVGA-IRQ event=status-ack address=0x%x ack=0x%08x mask=0x%08x "
                      "status-before=0x%08x status-after=0x%08x line-before=%u line-after=%u "
                      "fence=%u\n",
                      SVGA_IRQSTATUS_PORT, value, s->irq_mask, before, s->irq_status,
                      (s->irq_mask & before) != 0, (s->irq_mask & s->irq_status) != 0, s->fence);
}
} // namespace

// The SYNC write that arrives while the FIFO runner has dropped the BZL:
// it must not wait for the device lock, so it only asks for a run.
static bool vmsvga_sync_fast_path(vmsvga_state_s *s)
{
    // The index and the flags are read without the device lock. With tracing on, the normal path
    // is taken so that write_sync can count and log the write.
    if (s->index != SVGA_REG_SYNC || !tcg_allowed ||
        !s->bzl_released.load(std::memory_order_acquire) || vmsvga_trace_enabled()) {
        return false;
    }
    // Stored with release order to pair with the acquire load in read_busy, and before scheduling,
    // as in write_sync.
    s->sync.store(1, std::memory_order_release);
    zuvo_bh_schedule(s->fifo_bh);
    return true;
}

// The index port selects a register and the value port accesses it. The selection persists, so
// repeated value accesses reach the same register without writing the index again.
uint64_t vmsvga_io_read(void *opaque, hwaddr addr, unsigned)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    uint32_t v;
    switch (addr) {
    case SVGA_INDEX_PORT:
        // Answered without the device lock, as it only returns the selected index.
        return s->index;
    case SVGA_VALUE_PORT:
        vmsvga_io_lock(s);
        v = vmsvga_value_read(s);
        vmsvga_io_unlock(s);
        return v;
    case SVGA_BIOS_PORT:
        // The result is constant, but taking the lock still makes the read wait for whoever holds
        // the device.
        vmsvga_io_lock(s);
        vmsvga_io_unlock(s);
        return 0;
    case SVGA_IRQSTATUS_PORT:
        vmsvga_io_lock(s);
        // Reading the status doesn't acknowledge it; bits are cleared only by writing them back.
        v = s->irq_status;
        vmsvga_trace_line("VMVGA-IRQ event=status-read address=0x%x status=0x%08x mask=0x%08x "
                          "line=%u fence=%u\n",
                          SVGA_IRQSTATUS_PORT, v, s->irq_mask, (s->irq_mask & v) != 0, s->fence);
        vmsvga_io_unlock(s);
        return v;
    default:
        // Offsets between the ports read as all ones, and writes to them are ignored.
        return 0xFFFFFFFF;
    }
}

void vmsvga_io_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    uint32_t value = (uint32_t)data;
    switch (addr) {
    case SVGA_INDEX_PORT:
        // Stored unchecked; the range is tested at each value access instead.
        s->index = value;
        return;
    case SVGA_VALUE_PORT:
        // Has to be tried before vmsvga_io_lock, since waiting for that lock is what the fast path
        // avoids.
        if (vmsvga_sync_fast_path(s)) {
            return;
        }
        vmsvga_io_lock(s);
        vmsvga_value_write(s, value);
        vmsvga_io_unlock(s);
        return;
    case SVGA_BIOS_PORT:
        vmsvga_io_lock(s);
        vmsvga_trace_line("VMVGA-WARN BIOS write ignored address=%u value=%u\n",
                          (uint32_t)SVGA_BIOS_PORT, value);
        vmsvga_io_unlock(s);
        return;
    case SVGA_IRQSTATUS_PORT:
        vmsvga_io_lock(s);
        vmsvga_irqstatus_write(s, value);
        vmsvga_io_unlock(s);
        return;
    default:
        return;
    }
}
