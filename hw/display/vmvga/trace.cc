// What the adapter tells a diagnostic capture: the per-command counts and
// first occurrences, the flight and final reports, the snapshots of the
// console surface, the VGA state and the device's resources, the monitor
// of GMR2 region 1's pages, frame boundaries and superseded readbacks.
//
// Every line is printed only while some adapter captures (one atomic load
// when none does), each with one fprintf, and none changes what the guest
// sees. Kept on purpose: pointers are printed with %p.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_dma.h"
#include "system/memory.h"
#include "ui/console.h"
#include "ui/surface.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace
{
constexpr uint32_t kFnvBasis = 0x811c9dc5u;

uint32_t fnv_update(uint32_t h, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 16777619u;
    }
    return h;
}

// The ring words of the register area, read only where they exist.
struct FifoView {
    uint32_t min = 0, max = 0, next = 0, stop = 0, caps = 0, busy = 0;
};

FifoView fifo_view(vmsvga_state_s *s)
{
    FifoView v;
    if (!s->fifo || !s->config) {
        return v;
    }
    v.min = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_MIN]);
    v.max = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_MAX]);
    v.next = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_NEXT_CMD]);
    v.stop = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_STOP]);
    if (v.min >= 20) {
        v.caps = GUINT32_FROM_LE(s->fifo[4]);
    }
    if (v.min >= 1164) {
        v.busy = GUINT32_FROM_LE(s->fifo[290]);
    }
    return v;
}

void gmr2_free(vmsvga_state_s *s)
{
    g_free(s->trace_gmr2_gpa);
    g_free(s->trace_gmr2_page_hash);
    g_free(s->trace_gmr2_page_hash_valid);
    s->trace_gmr2_gpa = nullptr;
    s->trace_gmr2_page_hash = nullptr;
    s->trace_gmr2_page_hash_valid = nullptr;
}

// The page list of a REMAP_GMR2 at the FIFO's read position, without
// moving it: BYTES bytes into DST.
bool fifo_peek(vmsvga_state_s *s, uint8_t *dst, size_t bytes)
{
    if (!s->fifo || s->fifo_max <= s->fifo_min || s->fifo_stop < s->fifo_min ||
        s->fifo_stop >= s->fifo_max) {
        return false;
    }
    const uint8_t *ring = reinterpret_cast<const uint8_t *>(s->fifo);
    uint32_t at = s->fifo_stop;
    for (size_t i = 0; i < bytes; i++) {
        dst[i] = ring[at];
        if (++at >= s->fifo_max) {
            at = s->fifo_min;
        }
    }
    return true;
}
} // namespace

void vmsvga_trace_reset(vmsvga_state_s *s)
{
    s->trace_now = {};
    s->trace_last = {};
    std::fill(std::begin(s->trace_cmd), std::end(s->trace_cmd), vmsvga_trace_cmd_counter_s{});
    s->trace_cmd_count = 0;
    std::fill(std::begin(s->trace_devcap), std::end(s->trace_devcap), vmsvga_trace_devcap_s{});
    s->trace_devcap_count = 0;
    s->trace_activity_seq = 0;
    s->trace_last_report_seq = 0;
    s->trace_last_report_us = 0;
    s->trace_fifo_have_stall = false;
    s->trace_fifo_last_stall_cmd = 0;
    s->trace_fifo_last_stall_stop = 0;
    s->trace_fifo_last_stall_stage = nullptr;
    s->trace_fifo_stall_repeat = 0;
    s->trace_3d_cmd_sample_count = 0;
    memset(s->trace_key_reg_seen, 0, sizeof(s->trace_key_reg_seen));
    memset(s->trace_key_reg_write_seen, 0, sizeof(s->trace_key_reg_write_seen));
    memset(s->trace_key_reg_value, 0, sizeof(s->trace_key_reg_value));
    memset(s->trace_key_reg_write_value, 0, sizeof(s->trace_key_reg_write_value));
    s->trace_bar1_dirty_scans = 0;
    s->trace_bar1_last_hash = 0;
    s->trace_bar1_hash_valid = s->trace_bar1_change_seen = s->trace_bar1_dirty_seen = false;
    s->trace_bar1_probe_slot = 0;
    s->trace_screen_updates = 0;
    s->trace_bar1_probe_valid = 0;
    memset(s->trace_bar1_probe_hash, 0, sizeof(s->trace_bar1_probe_hash));
    s->trace_3d_version_seen = false;
    s->trace_last_guest_3d_hwversion = s->trace_last_host_3d_hwversion = 0;
    s->trace_last_revised_3d_hwversion = 0;
}

void vmsvga_trace_fifo_record(vmsvga_state_s *s, uint32_t cmd, bool is3d, bool supported3d)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    vmsvga_trace_counters_s &c = s->trace_now;
    c.fifo_cmds++;
    (is3d ? c.fifo_3d_cmds : c.fifo_2d_cmds)++;
    if (cmd == SVGA_CMD_UPDATE || cmd == SVGA_CMD_UPDATE_VERBOSE) {
        c.fifo_updates++;
    } else if (cmd >= 26 && cmd <= 28) {
        c.fifo_surface_2d++;
    } else if (cmd == SVGA_CMD_FENCE) {
        c.fifo_fences++;
    } else if (cmd >= 34 && cmd <= 40) {
        c.fifo_screen_blits++;
    } else if (cmd == 41 || cmd == 42) {
        c.fifo_gmr++;
    }
    s->trace_activity_seq++;
    for (uint32_t i = 0; i < s->trace_cmd_count; i++) {
        if (s->trace_cmd[i].cmd == cmd) {
            s->trace_cmd[i].count++;
            return;
        }
    }
    // Once 256 ids are known a new one is reported every time it comes.
    if (s->trace_cmd_count < 256) {
        s->trace_cmd[s->trace_cmd_count++] = {cmd, 1};
    }
    const char *name = vmsvga_trace_fifo_cmd_name(cmd);
    vmsvga_trace_line("VMVGA-FIFO-FIRST cmd=%u name=%s class=%s supported3d=%u stop=0x%08x "
                      "next=0x%08x sync=%u\n",
                      cmd, name ? name : is3d ? "SVGA3D" : "UNKNOWN", is3d ? "3D" : "2D",
                      supported3d, s->fifo_stop, s->fifo_next, s->sync.load());
}

void vmsvga_trace_flight_report(vmsvga_state_s *s, const char *reason, bool force)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    int64_t now = g_get_monotonic_time();
    if (!force && (s->trace_activity_seq == s->trace_last_report_seq ||
                   (s->trace_last_report_us && now - s->trace_last_report_us <= 999999))) {
        return;
    }
    FifoView f = fifo_view(s);
    const vmsvga_trace_counters_s &n = s->trace_now, &l = s->trace_last;
    auto pair = [](uint64_t a, uint64_t b) { return std::pair<unsigned long long, unsigned long long>(a, a - b); };
    auto fifo = pair(n.fifo_cmds, l.fifo_cmds), d2 = pair(n.fifo_2d_cmds, l.fifo_2d_cmds);
    auto d3 = pair(n.fifo_3d_cmds, l.fifo_3d_cmds), up = pair(n.fifo_updates, l.fifo_updates);
    auto sf = pair(n.fifo_surface_2d, l.fifo_surface_2d);
    auto sb = pair(n.fifo_screen_blits, l.fifo_screen_blits), gm = pair(n.fifo_gmr, l.fifo_gmr);
    auto fe = pair(n.fifo_fences, l.fifo_fences), sy = pair(n.sync_writes, l.sync_writes);
    auto br = pair(n.busy_reads, l.busy_reads), st = pair(n.fifo_stalls, l.fifo_stalls);
    auto pf = pair(n.fifo_prefilter_stalls, l.fifo_prefilter_stalls);
    auto dp = pair(n.dirty_pages, l.dirty_pages), dm = pair(n.damage_rects, l.damage_rects);
    vmsvga_trace_line(
        "VMVGA-FLIGHT reason=%s seq=%llu fifo=%llu(+%llu) 2d=%llu(+%llu) 3d=%llu(+%llu) "
        "update=%llu(+%llu) surface2d=%llu(+%llu) screenblit=%llu(+%llu) gmr=%llu(+%llu) "
        "fence=%llu(+%llu) sync=%llu(+%llu) busyread=%llu(+%llu) stalls=%llu(+%llu) "
        "prefilter=%llu(+%llu) dirtypages=%llu(+%llu) damage=%llu(+%llu) pending=%u fifo_busy=%u "
        "min=0x%08x max=0x%08x stop=0x%08x next=0x%08x fifo_caps=0x%08x sync_state=%u\n",
        reason, (unsigned long long)s->trace_activity_seq, fifo.first, fifo.second, d2.first,
        d2.second, d3.first, d3.second, up.first, up.second, sf.first, sf.second, sb.first,
        sb.second, gm.first, gm.second, fe.first, fe.second, sy.first, sy.second, br.first,
        br.second, st.first, st.second, pf.first, pf.second, dp.first, dp.second, dm.first,
        dm.second, f.next != f.stop, f.busy, f.min, f.max, f.stop, f.next, f.caps, s->sync.load());
    vmsvga_trace_line("VMVGA-SYNC-STATS fifo_busy_before_sync: zero=%llu one=%llu "
                      "unavailable=%llu\n",
                      (unsigned long long)n.sync_fifo_busy_zero,
                      (unsigned long long)n.sync_fifo_busy_one,
                      (unsigned long long)(n.sync_writes - n.sync_fifo_busy_zero -
                                           n.sync_fifo_busy_one));
    if (n.screen_defines || n.screen_destroys || n.gmrfb_defines || n.gmrfb_to_screen ||
        n.screen_to_gmrfb || n.annotation_fills || n.annotation_copies || n.surface_to_screen) {
        vmsvga_trace_line("VMVGA-SCREEN-STATS define=%llu destroy=%llu gmrfb=%llu g2s=%llu "
                          "s2g=%llu annotation_fill=%llu annotation_copy=%llu "
                          "surface_to_screen=%llu\n",
                          (unsigned long long)n.screen_defines,
                          (unsigned long long)n.screen_destroys,
                          (unsigned long long)n.gmrfb_defines,
                          (unsigned long long)n.gmrfb_to_screen,
                          (unsigned long long)n.screen_to_gmrfb,
                          (unsigned long long)n.annotation_fills,
                          (unsigned long long)n.annotation_copies,
                          (unsigned long long)n.surface_to_screen);
    }
    // The vgpu9 frame lines need an SVGA3D state, which this build has not.
    s->trace_last = s->trace_now;
    s->trace_last_report_seq = s->trace_activity_seq;
    s->trace_last_report_us = now;
}

void vmsvga_trace_final_report(vmsvga_state_s *s, const char *reason)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    vmsvga_trace_flight_report(s, reason, true);
    const vmsvga_trace_counters_s &n = s->trace_now;
    if (n.screen_readback_supersede) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK-STATS reason=%s supersede-flip=%llu "
                          "first-sid=%u last-sid=%u event-lines=%u other-sid-events=%llu\n",
                          reason, (unsigned long long)n.screen_readback_supersede,
                          n.screen_readback_supersede_first_sid,
                          n.screen_readback_supersede_last_sid,
                          n.screen_readback_supersede_event_lines,
                          (unsigned long long)n.screen_readback_supersede_other_sid);
        for (uint32_t i = 0; i < n.screen_readback_supersede_sid_count && i < 4; i++) {
            vmsvga_trace_line("VMVGA-SCREEN-READBACK-STATS sid=%u count=%llu\n",
                              n.screen_readback_supersede_sid[i],
                              (unsigned long long)n.screen_readback_supersede_sid_hits[i]);
        }
    }
    for (uint32_t i = 0; i < s->trace_cmd_count; i++) {
        const char *name = vmsvga_trace_fifo_cmd_name(s->trace_cmd[i].cmd);
        vmsvga_trace_line("VMVGA-FIFO-COUNT cmd=%u name=%s count=%llu\n", s->trace_cmd[i].cmd,
                          name ? name : "SVGA3D/UNKNOWN",
                          (unsigned long long)s->trace_cmd[i].count);
    }
}

void vmsvga_trace_frontend_snapshot(vmsvga_state_s *s, const char *phase)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    DisplaySurface *sf = s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
    const uint8_t *data = sf ? static_cast<const uint8_t *>(surface_data(sf)) : nullptr;
    uint32_t w = sf && surface_width(sf) > 0 ? uint32_t(surface_width(sf)) : 0;
    uint32_t h = sf && surface_height(sf) > 0 ? uint32_t(surface_height(sf)) : 0;
    uint32_t bypp = sf ? uint32_t(surface_bits_per_pixel(sf) + 7) / 8 : 0;
    uint32_t stride = sf && surface_stride(sf) > 0 ? uint32_t(surface_stride(sf)) : 0;
    uint32_t hash = kFnvBasis, nonzero = 0;
    bool valid = false;
    size_t row = size_t(w) * bypp;
    if (data && w && h && bypp && stride >= row) {
        for (uint32_t y = 0; y < h; y++) {
            const uint8_t *p = data + size_t(y) * stride;
            hash = fnv_update(hash, p, row);
            for (size_t i = 0; i < row; i++) {
                if (p[i]) {
                    nonzero++;
                    break;
                }
            }
        }
        valid = true;
    }
    vmsvga_trace_line("VMVGA-FRONTEND-SNAPSHOT phase=%s data=%p size=%ux%u bpp=%u stride=%u "
                      "hash=0x%08x hash-valid=%u nonzero-rows=%u invalidated=%u screen=%u bound=%u "
                      "deferred=%u\n",
                      phase, (const void *)data, w, h, bypp * 8, stride, hash, valid, nonzero,
                      s->invalidated, s->screen_defined, s->svga_surface_bound,
                      s->screen_frontend_deferred);
    s->trace_activity_seq++;
}

void vmsvga_trace_vga_state(vmsvga_state_s *s, const char *reason)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    VGACommonState *v = &s->vga;
    DisplaySurface *sf = v->con ? zuvo_console_surface(v->con) : nullptr;
    const uint8_t *data = sf ? static_cast<const uint8_t *>(surface_data(sf)) : nullptr;
    long long off = -1;
    if (data && v->vram_ptr && data >= v->vram_ptr && data < v->vram_ptr + v->vram_size) {
        off = (long long)(data - v->vram_ptr);
    }
    int rw = -1, rh = -1, rd = -1;
    if (v->get_resolution) {
        v->get_resolution(v, &rw, &rh);
    }
    if (v->get_bpp) {
        rd = v->get_bpp(v);
    }
    VGADisplayParams p;
    if (v->get_params) {
        v->get_params(v, &p);
    }
    vmsvga_trace_line(
        "VMVGA-VGA-STATE reason=%s enable=%u config=%u hidden=%u surface=%p surface-vram-off=%lld "
        "surface-mode=%ux%u/%u/%u vram-ptr=%p real-vram=%p vram-size=0x%x legacy-ptr=%p "
        "legacy-size=%u render-mode=%dx%d/%d render-line=%u render-start=0x%08x "
        "render-compare=0x%08x render-hpel=%u render-hpel-split=%u cached-line=%u "
        "cached-start=0x%08x cached-compare=0x%08x cached-hpel=%u cached-hpel-split=%u "
        "last=%ux%u/%u/%u graphic=%d shift=%u double-scan=%u bank-offset=%d\n",
        reason, s->enable, s->config, s->hidden, (const void *)data, off,
        sf ? uint32_t(surface_width(sf)) : 0, sf ? uint32_t(surface_height(sf)) : 0,
        sf ? uint32_t(surface_bits_per_pixel(sf)) : 0, sf ? uint32_t(surface_stride(sf)) : 0,
        (void *)v->vram_ptr, memory_region_get_ram_ptr(&v->vram), v->vram_size,
        (void *)s->legacy_vga_ptr, s->legacy_vga_size, rw, rh, rd, p.line_offset, p.start_addr,
        p.line_compare, p.hpel, p.hpel_split, v->params.line_offset, v->params.start_addr,
        v->params.line_compare, v->params.hpel, v->params.hpel_split, v->last_width,
        v->last_height, v->last_depth, v->last_line_offset, v->graphic_mode, v->shift_control,
        v->double_scan, v->bank_offset);
    const uint16_t *r = v->vbe_regs;
    vmsvga_trace_line("VMVGA-VGA-VBE reason=%s index=0x%04x id=0x%04x xres=%u yres=%u bpp=%u "
                      "enable=0x%04x bank=%u virt=%ux%u offset=%u,%u line=%u start=0x%08x "
                      "bank-mask=0x%08x\n",
                      reason, v->vbe_index, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8],
                      r[9], v->vbe_line_offset, v->vbe_start_addr, v->vbe_bank_mask);
    const uint8_t *sr = v->sr, *sv = v->sr_vbe, *gr = v->gr, *ar = v->ar, *cr = v->cr;
    vmsvga_trace_line(
        "VMVGA-VGA-REGS reason=%s msr=%02x fcr=%02x st00=%02x st01=%02x sr-idx=%02x "
        "sr=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x srvbe=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x "
        "gr-idx=%02x gr=%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x ar-idx=%02x ar10=%02x "
        "ar12=%02x ar13=%02x ar14=%02x cr-idx=%02x cr00=%02x cr01=%02x cr06=%02x cr07=%02x "
        "cr09=%02x cr0c=%02x cr0d=%02x cr12=%02x cr13=%02x cr17=%02x cr18=%02x\n",
        reason, v->msr, v->fcr, v->st00, v->st01, v->sr_index, sr[0], sr[1], sr[2], sr[3], sr[4],
        sr[5], sr[6], sr[7], sv[0], sv[1], sv[2], sv[3], sv[4], sv[5], sv[6], sv[7], v->gr_index,
        gr[0], gr[1], gr[2], gr[3], gr[4], gr[5], gr[6], gr[7], gr[8], v->ar_index, ar[0x10],
        ar[0x12], ar[0x13], ar[0x14], v->cr_index, cr[0x00], cr[0x01], cr[0x06], cr[0x07],
        cr[0x09], cr[0x0c], cr[0x0d], cr[0x12], cr[0x13], cr[0x17], cr[0x18]);
    vmsvga_trace_frontend_snapshot(s, reason);
    s->trace_activity_seq++;
}

void vmsvga_trace_resource_snapshot(vmsvga_state_s *s, const char *reason)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    PCIDevice *d = &vmsvga_pci_of(s)->parent_obj;
    unsigned long long bar[3][2];
    unsigned type[3];
    for (int i = 0; i < 3; i++) {
        bar[i][0] = (unsigned long long)pci_get_bar_addr(d, i);
        bar[i][1] = (unsigned long long)d->io_regions[i].size;
        type[i] = d->io_regions[i].type;
    }
    uint32_t min = 0, max = 0, stop = 0, next = 0, caps = 0;
    if (s->fifo) {
        min = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_MIN]);
        max = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_MAX]);
        stop = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_STOP]);
        next = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_NEXT_CMD]);
        if (min >= 20 && min <= s->fifo_size) {
            caps = GUINT32_FROM_LE(s->fifo[4]);
        }
    }
    bool backing = s->screen_backing_gmr_id != VMSVGA_GMR_NONE;
    unsigned long long screen_bytes =
        s->screen_defined ? (unsigned long long)s->screen_height *
                                (backing ? s->screen_backing_pitch : s->screen_stride)
                          : 0;
    vmsvga_trace_line(
        "VMVGA-RESOURCE reason=%s pci-command=0x%04x bar0=0x%llx/0x%llx/0x%x "
        "bar1=0x%llx/0x%llx/0x%x bar2=0x%llx/0x%llx/0x%x vram-advertised=0x%llx vram-mr=0x%llx "
        "fb-size=0x%08x memory-size=0x%08x surface-budget=0x%zx fifo-advertised=0x%08x "
        "fifo-mr=0x%llx fifo-min=0x%08x fifo-max=0x%08x fifo-stop=0x%08x fifo-next=0x%08x "
        "fifo-caps=0x%08x scratch=%u gmr-ids=%u gmr-pages=0x%x gmr-desc=0x%x screen-bytes=0x%llx "
        "screen-backing=%u:0x%08x/%u\n",
        reason, pci_get_word(d->config + PCI_COMMAND), bar[0][0], bar[0][1], type[0], bar[1][0],
        bar[1][1], type[1], bar[2][0], bar[2][1], type[2], (unsigned long long)s->vga.vram_size,
        (unsigned long long)memory_region_size(&s->vga.vram), vmsvga_framebuffer_size(s),
        uint32_t(s->vga.vram_size + 0x20000000u), size_t(0x20000000), s->fifo_size,
        (unsigned long long)memory_region_size(&s->fifo_ram), min, max, stop, next, caps,
        s->scratch_size, VMSVGA_MAX_GMRS, VMSVGA_GMR_TOTAL_PAGES, 0x100000u, screen_bytes,
        s->screen_backing_gmr_id, s->screen_backing_offset, s->screen_backing_pitch);
    s->trace_activity_seq++;
}

void vmsvga_trace_gmr2_clear(vmsvga_state_s *s)
{
    gmr2_free(s);
    s->trace_gmr2_tracked_pages = 0;
    s->trace_gmr2_id = 0xFFFFFFFFu;
    s->trace_gmr2_defined_pages = 0;
    s->trace_gmr2_samples = s->trace_gmr2_changes = 0;
    s->trace_gmr2_last_sample_us = 0;
    s->trace_gmr2_last_hash = 0;
    s->trace_gmr2_hash_valid = false;
    s->trace_gmr2_last_scanout_hash = 0;
    s->trace_gmr2_scanout_hash_valid = false;
}

void vmsvga_trace_gmr2_define(vmsvga_state_s *s, uint32_t gmr_id, uint32_t pages)
{
    if (!vmsvga_trace_enabled() || gmr_id != 1) {
        return;
    }
    vmsvga_trace_gmr2_clear(s);
    s->trace_gmr2_id = 1;
    s->trace_gmr2_defined_pages = pages;
    if (!pages) {
        vmsvga_trace_line("VMVGA-GMR2-MONITOR define id=%u pages=0 tracked=0\n", gmr_id);
        return;
    }
    uint32_t tracked = MIN(pages, VMSVGA_TRACE_GMR2_MAX_PAGES);
    s->trace_gmr2_gpa = g_try_new(uint64_t, tracked);
    s->trace_gmr2_page_hash = g_try_new0(uint32_t, tracked);
    s->trace_gmr2_page_hash_valid = g_try_new0(uint8_t, tracked);
    if (!s->trace_gmr2_gpa || !s->trace_gmr2_page_hash || !s->trace_gmr2_page_hash_valid) {
        vmsvga_trace_line("VMVGA-GMR2-MONITOR define id=%u pages=%u allocation-failed=1\n", gmr_id,
                          pages);
        vmsvga_trace_gmr2_clear(s);
        return;
    }
    for (uint32_t i = 0; i < tracked; i++) {
        s->trace_gmr2_gpa[i] = ~uint64_t(0);
    }
    s->trace_gmr2_tracked_pages = tracked;
    vmsvga_trace_line("VMVGA-GMR2-MONITOR define id=%u pages=%u tracked=%u truncated=%u\n", gmr_id,
                      pages, tracked, pages > VMSVGA_TRACE_GMR2_MAX_PAGES);
}

void vmsvga_trace_gmr2_remap(vmsvga_state_s *s, uint32_t gmr_id, uint32_t flags, uint32_t offset,
                             uint32_t pages)
{
    if (!vmsvga_trace_enabled() || gmr_id != 1) {
        return;
    }
    if (!s->trace_gmr2_gpa || s->trace_gmr2_id != 1) {
        vmsvga_trace_line("VMVGA-GMR2-MONITOR remap id=%u state=undefined offset=%u pages=%u "
                          "flags=0x%08x\n",
                          gmr_id, offset, pages, flags);
        return;
    }
    size_t width = (flags & SVGA_REMAP_GMR2_PPN64) ? 8 : 4;
    uint64_t entries = (flags & SVGA_REMAP_GMR2_SINGLE_PPN) ? 1 : pages;
    // Only the entries that land in the tracked range are read.
    uint64_t wanted = 0;
    if (offset < s->trace_gmr2_tracked_pages) {
        wanted = (flags & SVGA_REMAP_GMR2_SINGLE_PPN)
                     ? 1
                     : MIN(entries, uint64_t(s->trace_gmr2_tracked_pages - offset));
    }
    size_t bytes = size_t(wanted) * width;
    uint8_t *list = bytes ? static_cast<uint8_t *>(g_try_malloc(bytes)) : nullptr;
    bool read = entries && !wanted;
    if (list) {
        if (flags & SVGA_REMAP_GMR2_VIA_GMR) {
            uint32_t ptr[2];
            read = fifo_peek(s, reinterpret_cast<uint8_t *>(ptr), sizeof(ptr)) &&
                   vmsvga_gmr_read(s, GUINT32_FROM_LE(ptr[0]), GUINT32_FROM_LE(ptr[1]), list,
                                   bytes);
        } else {
            read = fifo_peek(s, list, bytes);
        }
    }
    if (!entries || !read) {
        g_free(list);
        vmsvga_trace_line("VMVGA-GMR2-MONITOR remap id=%u ppn-read-failed=1 offset=%u pages=%u "
                          "flags=0x%08x\n",
                          gmr_id, offset, pages, flags);
        return;
    }
    uint32_t remapped = 0, mapped = 0, invalid = 0;
    uint64_t first = 0;
    for (uint64_t i = 0; i < pages && offset + i < s->trace_gmr2_tracked_pages; i++) {
        uint64_t e = (flags & SVGA_REMAP_GMR2_SINGLE_PPN) ? 0 : i;
        uint64_t ppn;
        bool bad;
        if (width == 8) {
            uint64_t v;
            memcpy(&v, list + e * 8, 8);
            ppn = GUINT64_FROM_LE(v);
            bad = ppn >= (uint64_t(1) << 52);
        } else {
            uint32_t v;
            memcpy(&v, list + e * 4, 4);
            ppn = GUINT32_FROM_LE(v);
            bad = ppn == 0xFFFFFFFFu;
        }
        uint64_t gpa = bad ? ~uint64_t(0) : ppn << 12;
        s->trace_gmr2_gpa[offset + i] = gpa;
        s->trace_gmr2_page_hash_valid[offset + i] = 0;
        remapped++;
        if (bad) {
            invalid++;
        } else {
            if (!mapped) {
                first = gpa;
            }
            mapped++;
        }
    }
    g_free(list);
    s->trace_gmr2_hash_valid = false;
    s->trace_gmr2_last_sample_us = 0;
    vmsvga_trace_line("VMVGA-GMR2-MONITOR remap id=%u flags=0x%08x offset=%u pages=%u "
                      "tracked-remap=%u mapped=%u invalid=%u ppn-bytes=%zu first-gpa=0x%llx\n",
                      gmr_id, flags, offset, pages, remapped, mapped, invalid,
                      size_t(entries * width), (unsigned long long)first);
}

void vmsvga_trace_frame_boundary(vmsvga_state_s *s, const char *kind, uint32_t sid)
{
    if (!vmsvga_trace_enabled() || !vmsvga_trace_detail_enabled(s)) {
        return;
    }
    vmsvga_trace_line("VMVGA-FRAME boundary=%s frame_id=%llu seq=%llu sid=%u\n", kind,
                      (unsigned long long)s->trace_frame_id,
                      (unsigned long long)s->trace_activity_seq, sid);
    s->trace_frame_id++;
}

void vmsvga_trace_screen_readback_supersede(vmsvga_state_s *s, uint32_t old_sid)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    vmsvga_trace_counters_s &c = s->trace_now;
    if (!c.screen_readback_supersede) {
        c.screen_readback_supersede_first_sid = old_sid;
    }
    c.screen_readback_supersede_last_sid = old_sid;
    c.screen_readback_supersede++;
    bool found = false;
    for (uint32_t i = 0; i < c.screen_readback_supersede_sid_count; i++) {
        if (c.screen_readback_supersede_sid[i] == old_sid) {
            c.screen_readback_supersede_sid_hits[i]++;
            found = true;
            break;
        }
    }
    if (!found) {
        if (c.screen_readback_supersede_sid_count < 4) {
            uint32_t i = c.screen_readback_supersede_sid_count++;
            c.screen_readback_supersede_sid[i] = old_sid;
            c.screen_readback_supersede_sid_hits[i] = 1;
        } else {
            c.screen_readback_supersede_other_sid++;
        }
    }
    bool detail = vmsvga_trace_detail_enabled(s);
    if (detail || c.screen_readback_supersede_event_lines < 2) {
        vmsvga_trace_line("VMVGA-SCREEN-READBACK backend=d3d9 phase=supersede-flip old-sid=%u\n",
                          old_sid);
        c.screen_readback_supersede_event_lines++;
    }
    if (detail) {
        vmsvga_trace_line("VMVGA-RENDER-CORRELATION event=screen-readback-supersede "
                          "last_fifo_seq=%llu sid=%u\n",
                          (unsigned long long)s->trace_activity_seq, old_sid);
    }
}

uint64_t vmsvga_trace_event_sequence(vmsvga_state_s *s)
{
    return s ? s->trace_activity_seq : 0;
}

uint64_t vmsvga_trace_frame_id(vmsvga_state_s *s)
{
    return s ? s->trace_frame_id : 0;
}

void vmsvga_trace_gmr2_sample(vmsvga_state_s *s)
{
    if (!vmsvga_trace_enabled() || !s->trace_gmr2_gpa || s->trace_gmr2_id != 1) {
        return;
    }
    int64_t now = g_get_monotonic_time();
    if (s->trace_gmr2_last_sample_us && now - s->trace_gmr2_last_sample_us <= 999999) {
        return;
    }
    s->trace_gmr2_last_sample_us = now;
    PCIDevice *d = &vmsvga_pci_of(s)->parent_obj;
    uint32_t mapped = 0, readable = 0, failures = 0, changed = 0;
    uint32_t hash = kFnvBasis;
    uint8_t page[4096];
    for (uint32_t i = 0; i < s->trace_gmr2_tracked_pages; i++) {
        if (s->trace_gmr2_gpa[i] == ~uint64_t(0)) {
            continue;
        }
        mapped++;
        if (pci_dma_read(d, s->trace_gmr2_gpa[i], page, sizeof(page))) {
            failures++;
            continue;
        }
        readable++;
        uint32_t ph = fnv_update(kFnvBasis, page, sizeof(page));
        uint8_t le[4] = {uint8_t(ph), uint8_t(ph >> 8), uint8_t(ph >> 16), uint8_t(ph >> 24)};
        hash = fnv_update(hash, le, 4);
        if (s->trace_gmr2_page_hash_valid[i] && s->trace_gmr2_page_hash[i] != ph) {
            changed++;
        }
        s->trace_gmr2_page_hash[i] = ph;
        s->trace_gmr2_page_hash_valid[i] = 1;
    }
    bool gmr2_changed = s->trace_gmr2_hash_valid && hash != s->trace_gmr2_last_hash;
    s->trace_gmr2_samples++;
    if (gmr2_changed) {
        s->trace_gmr2_changes++;
        s->trace_activity_seq++;
    }
    DisplaySurface *sf = s->vga.con ? zuvo_console_surface(s->vga.con) : nullptr;
    const uint8_t *data = sf ? static_cast<const uint8_t *>(surface_data(sf)) : nullptr;
    bool comparable = false, scanout_changed = false, frozen = false;
    uint32_t shash = 0;
    size_t sbytes = 0;
    if (s->enable && s->active_valid && data && surface_stride(sf) > 0 && surface_height(sf) > 0) {
        sbytes = size_t(surface_stride(sf)) * size_t(surface_height(sf));
        shash = fnv_update(kFnvBasis, data, sbytes);
        comparable = true;
        scanout_changed =
            s->trace_gmr2_scanout_hash_valid && shash != s->trace_gmr2_last_scanout_hash;
        frozen = gmr2_changed && s->trace_gmr2_scanout_hash_valid && !scanout_changed;
    }
    vmsvga_trace_line(
        "VMVGA-GMR2-ACTIVITY sample=%llu id=%u defined-pages=%u tracked-pages=%u mapped-pages=%u "
        "readable-pages=%u read-failures=%u changed-pages=%u gmr2-hash=0x%08x previous=0x%08x "
        "hash-valid=%u gmr2-changed=%u changes=%llu scanout-data=%p scanout-bytes=0x%zx "
        "scanout-hash=0x%08x scanout-previous=0x%08x scanout-valid=%u comparable=%u "
        "scanout-changed=%u frozen-candidate=%u\n",
        (unsigned long long)s->trace_gmr2_samples, s->trace_gmr2_id, s->trace_gmr2_defined_pages,
        s->trace_gmr2_tracked_pages, mapped, readable, failures, changed, hash,
        s->trace_gmr2_last_hash, s->trace_gmr2_hash_valid, gmr2_changed,
        (unsigned long long)s->trace_gmr2_changes, (const void *)data, sbytes, shash,
        s->trace_gmr2_last_scanout_hash, s->trace_gmr2_scanout_hash_valid, comparable,
        scanout_changed, frozen);
    s->trace_gmr2_last_hash = hash;
    s->trace_gmr2_hash_valid = readable > 0;
    if (comparable) {
        s->trace_gmr2_last_scanout_hash = shash;
        s->trace_gmr2_scanout_hash_valid = true;
    }
}

void vmsvga_trace_3d_versions(vmsvga_state_s *s)
{
    if (!vmsvga_trace_enabled() || !s->fifo || !s->config) {
        return;
    }
    uint32_t min = GUINT32_FROM_LE(s->fifo[SVGA_FIFO_MIN]);
    auto reg = [&](uint32_t i) {
        return min <= s->fifo_size && min >= (i + 1) * 4 ? GUINT32_FROM_LE(s->fifo[i]) : 0u;
    };
    uint32_t guest = reg(288), host = reg(7), revised = reg(17);
    if (s->trace_3d_version_seen && guest == s->trace_last_guest_3d_hwversion &&
        host == s->trace_last_host_3d_hwversion && revised == s->trace_last_revised_3d_hwversion) {
        return;
    }
    vmsvga_trace_line("VMVGA-3D-VERSION guest=0x%08x host=0x%08x revised=0x%08x capable=%u\n",
                      guest, host, revised, s->svga3d_capable);
    s->trace_3d_version_seen = true;
    s->trace_last_guest_3d_hwversion = guest;
    s->trace_last_host_3d_hwversion = host;
    s->trace_last_revised_3d_hwversion = revised;
}

void vmsvga_trace_bar1_scan(vmsvga_state_s *s, DirtyBitmapSnapshot *snap,
                            const vmsvga_trace_bar1_scan_s *scan)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    MemoryRegion *mr = &s->vga.vram;
    uint64_t vram = s->vga.vram_size;
    const uint8_t *v = s->vga.vram_ptr;
    // The whole VRAM's dirty pages.
    uint32_t pages = 0;
    uint64_t first = 0, last = 0;
    for (uint64_t block = 0; block < vram; block += 64 * 4096) {
        uint64_t block_end = MIN(block + 64 * 4096, vram);
        if (!memory_region_snapshot_get_dirty(mr, snap, block, block_end - block)) {
            continue;
        }
        for (uint64_t page = block; page < block_end; page += 4096) {
            uint64_t page_end = MIN(page + 4096, block_end);
            if (memory_region_snapshot_get_dirty(mr, snap, page, page_end - page)) {
                if (!pages) {
                    first = page;
                }
                pages++;
                last = page_end;
            }
        }
    }
    uint64_t seq = ++s->trace_bar1_dirty_scans;
    bool periodic = seq % 64 == 0;
    if (v && vram) {
        // The probe: one 4 MiB slot of VRAM a scan, round robin.
        uint32_t slots = uint32_t(MIN((vram + (4u << 20) - 1) / (4u << 20), uint64_t(64)));
        uint32_t slot = s->trace_bar1_probe_slot % slots;
        size_t off = size_t(slot) << 22, len = size_t(MIN(uint64_t(4u << 20), vram - off));
        uint32_t h = fnv_update(kFnvBasis, v + off, len);
        bool valid = s->trace_bar1_probe_valid >> slot & 1;
        uint32_t previous = s->trace_bar1_probe_hash[slot];
        bool changed = valid && h != previous;
        if (!valid || changed || seq <= 4 || periodic) {
            vmsvga_trace_line("VMVGA-BAR1-PROBE seq=%llu slot=%u offset=0x%zx size=0x%zx "
                              "hash=0x%08x previous=0x%08x valid=%u changed=%u\n",
                              (unsigned long long)seq, slot, off, len, h, previous, valid,
                              changed);
        }
        s->trace_bar1_probe_hash[slot] = h;
        s->trace_bar1_probe_valid |= uint64_t(1) << slot;
        s->trace_bar1_probe_slot = (slot + 1) % slots;
    }
    bool first_visible = scan->visible_pages && !s->trace_bar1_dirty_seen;
    bool computed = v && vram && (seq <= 4 || periodic || first_visible);
    uint32_t hash = computed ? fnv_update(kFnvBasis, v, vram) : 0;
    bool hash_changed = computed && s->trace_bar1_hash_valid && hash != s->trace_bar1_last_hash;
    bool print = seq <= 4 || periodic || first_visible ||
                 (hash_changed && !s->trace_bar1_change_seen);
    if (print) {
        vmsvga_trace_line(
            "VMVGA-BAR1-DIRTY seq=%llu visible-pages=%u visible-first=0x%llx visible-last=0x%llx "
            "bar1-pages=%u bar1-first=0x%llx bar1-last=0x%llx visible-base=0x%llx "
            "visible-size=0x%llx bar1-size=0x%llx damage-before=%u damage-after=%u "
            "bar1-hash=0x%08x previous=0x%08x hash-valid=%u hash-changed=%u\n",
            (unsigned long long)seq, scan->visible_pages,
            (unsigned long long)scan->visible_first, (unsigned long long)scan->visible_last,
            pages, (unsigned long long)first, (unsigned long long)last,
            (unsigned long long)scan->base, (unsigned long long)scan->size,
            (unsigned long long)vram, scan->damage_before, s->damage_count, hash,
            s->trace_bar1_last_hash, s->trace_bar1_hash_valid, hash_changed);
        if (scan->visible_pages) {
            s->trace_bar1_dirty_seen = true;
        }
        if (hash_changed) {
            s->trace_bar1_change_seen = true;
        }
    }
    if (computed) {
        s->trace_bar1_last_hash = hash;
        s->trace_bar1_hash_valid = true;
    }
}
