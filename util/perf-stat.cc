// The performance counters of the diagnostic capture: every update is a
// handful of atomic read-modify-writes, so the vCPU thread, the main loop
// and workers may feed them at once; when the capture is off, begin yields
// 0 and an end with start 0 does nothing.
#include "util/osdep.h"
#include "util/atomic.h"
#include "util/perf-stat.h"

const char *const perf_stat_names[ZUVO_PERF_STAT__MAX] = {
    "cpu.exec",
    "cpu.exec_gap",
    "tcg.tb_flush",
    "tcg.tb_invalidate_range",
    "tcg.tlb_reset_dirty",
    "vmvga.fifo_run",
    "vmvga.command_dispatch",
    "vmvga.gart_map_resolve",
    "vmvga.gart_map_alias",
    "vmvga.gart_map_commit",
    "vmvga.gart_unmap_alias",
    "vmvga.gart_unmap_commit",
    "memory.txn_coalesced_flush",
    "memory.txn_flatviews_reset",
    "memory.txn_listener_begin",
    "memory.txn_address_space_flatview",
    "memory.txn_ioeventfd_update",
    "memory.txn_listener_commit",
    "memory.topology_total",
    "memory.topology_render",
    "memory.topology_simplify",
    "memory.topology_dispatch_build",
    "memory.topology_dispatch_compact",
    "memory.topology_flat_ranges",
    "memory.topology_simplified_ranges",
    "memory.topology_roots",
    "memory.flatview_insert",
    "memory.flatview_range_realloc",
    "memory.flatview_scan",
    "memory.flatview_memmove",
    "memory.flatview_ref",
    "memory.flatview_size",
    "memory.flatview_simplified_size",
    "memory.flatview_search",
    "memory.flatview_merge",
    "memory.flatview_batch_ranges",
    "memory.flatview_tree_insert",
    "memory.flatview_tree_flatten",
    "vmvga.display_update",
    "vmvga.display_fifo",
    "vmvga.display_queries",
    "vmvga.display_deferred_flush",
    "vmvga.display_scan_prep",
    "vmvga.display_dirty_scan",
    "vmvga.display_frontend",
    "vmvga.display_legacy_present",
    "vmvga.display_screen_target",
    "vmvga.clear_accel",
    "vmvga.clear_fallback",
    "vmvga.clear_note",
    "vmvga.screen_target_retire",
    "vmvga.screen_target_flush_mode",
    "vmvga.screen_target_quiesce",
    "vmvga.screen_target_async_poll",
    "vmvga.clear_materialize",
    "vmvga.clear_shadow",
    "vmvga.clear_backend",
    "vmvga.clear_cpu_sync",
    "vmvga.screen_target_async_submit",
    "vmvga.screen_target_sync_readback",
    "vmvga.screen_target_present",
    "vmvga.clear_shadow_color",
    "vmvga.clear_shadow_depth",
    "vmvga.clear_depth_only_pixels",
    "vmvga.clear_stencil_only_pixels",
    "vmvga.clear_depth_stencil_pixels",
    "dxvk.readback_full_surface",
    "dxvk.readback_stretch_rect",
    "dxvk.readback_get_render_target_data",
    "dxvk.readback_lock_copy",
    "dxvk.readback_full_lock",
    "dxvk.readback_full_copy",
    "dxvk.readback_full_unlock",
    "dxvk.readback_trace_lock",
    "dxvk.readback_trace_copy",
    "dxvk.readback_trace_unlock",
    "dxvk.readback_trace_create_rt",
    "dxvk.readback_trace_create_staging",
    "dxvk.readback_trace_stretch",
    "dxvk.readback_trace_get_data",
    "dxvk.readback_trace_hash",
    "dxvk.readback_trace_release",
    "vmvga.present_copy",
    "vmvga.present_convert",
    "vmvga.present_source_format",
    "vmvga.clear_depth_format",
    "dxvk.readback_trace_band",
    "dxvk.readback_secondary_copy",
    "vmvga.d3d9_draw_handler",
    "vmvga.d3d9_draw_validate",
    "vmvga.d3d9_draw_prepare",
    "vmvga.d3d9_draw_note",
    "vmvga.d3d9_draw_trace",
    "vmvga.d3d9_draw_tail_total",
    "vmvga.d3d9_draw_tail_end_scene",
    "vmvga.d3d9_draw_tail_reset_state",
    "vmvga.d3d9_draw_tail_state",
    "vmvga.d3d9_draw_tail_trace",
    "vmvga.d3d9_draw_total",
    "vmvga.d3d9_draw_layout",
    "vmvga.d3d9_draw_state",
    "vmvga.d3d9_draw_resource",
    "vmvga.d3d9_draw_submit",
    "vmvga.gb_update_preserve",
    "vmvga.gb_update_mob_read",
    "vmvga.gb_update_native_upload",
    "vmvga.gb_update_cb_refresh",
    "vmvga.gb_update_total",
    "vmvga.gb_update_lookup",
    "vmvga.gb_update_layout",
    "vmvga.gb_update_backend",
    "vmvga.gb_update_surface_changed",
    "dxvk.d3d9_shader_create",
    "audio.mix_out",
    "audio.mix_out_gap",
    "audio.sdl_callback_out",
    "audio.sdl_callback_gap",
    "dxvk.upload_buffer_lock",
    "dxvk.upload_buffer_lock_vertex",
    "dxvk.upload_buffer_lock_index",
    "dxvk.upload_buffer_lock_full_range",
    "dxvk.upload_buffer_lock_partial_range",
    "dxvk.upload_buffer_lock_discard",
    "dxvk.upload_buffer_lock_discard_invalidate",
    "dxvk.upload_buffer_lock_nooverwrite",
    "dxvk.upload_buffer_lock_flags_zero",
    "dxvk.upload_buffer_lock_overlap",
    "dxvk.upload_buffer_invalidate",
    "dxvk.upload_buffer_lock_size_le_4k",
    "dxvk.upload_buffer_lock_size_le_64k",
    "dxvk.upload_buffer_lock_size_le_256k",
    "dxvk.upload_buffer_lock_size_gt_256k",
    "dxvk.upload_buffer_copy",
    "dxvk.upload_buffer_unlock",
    "dxvk.upload_buffer_deferred",
    "dxvk.upload_buffer_flush",
    "dxvk.upload_buffer_deferred_merge",
    "dxvk.upload_buffer_flush_draw",
    "dxvk.upload_buffer_flush_evict",
    "dxvk.upload_buffer_flush_replace",
    "dxvk.upload_buffer_flush_updates",
    "dxvk.upload_buffer_discard_supersede",
    "dxvk.upload_texture_lock",
    "dxvk.upload_texture_copy",
    "dxvk.upload_texture_unlock",
    "dxvk.upload_texture_update",
    "tcg.tb_gen_code",
    "tcg.tb_exec_loops",
    "tcg.cpu_exception",
    "tcg.cpu_interrupt",
    "tcg.tlb_fill",
    "tcg.mmio_bzl_wait",
    "tcg.pio_in",
    "tcg.pio_out",
};

ZuvoPerfStatCounter perf_stats[ZUVO_PERF_STAT__MAX];
ZuvoPerfStatCounter perf_command_stats[ZUVO_PERF_COMMAND_MAX];
const char *perf_command_names[ZUVO_PERF_COMMAND_MAX];
ZuvoPerfPioCounter perf_pio_stats[ZUVO_PERF_PIO_SLOTS];
bool perf_stats_enabled;
static uint64_t perf_stats_start_ns;
static uint64_t perf_stats_last_mark_ns[ZUVO_PERF_STAT__MAX];
static void (*perf_vcpu_profile_start_hook)(void);
static void (*perf_vcpu_profile_stop_hook)(void);

// Whole microseconds expressed in nanoseconds.
static uint64_t perf_now_ns(void)
{
    return (uint64_t)g_get_monotonic_time() * 1000;
}

static bool perf_stat_valid(ZuvoPerfStat stat)
{
    return (unsigned)stat < ZUVO_PERF_STAT__MAX;
}

static void perf_raise_max(uint64_t *field, uint64_t value)
{
    uint64_t cur = zatomic_read(field);
    while (cur < value) {
        uint64_t seen = zatomic_cmpxchg(field, cur, value);
        if (seen == cur) {
            return;
        }
        cur = seen;
    }
}

void zuvo_perf_counter_record(ZuvoPerfStatCounter *counter, uint64_t duration_ns)
{
    zatomic_inc(&counter->count);
    zatomic_add(&counter->total_ns, duration_ns);
    if (duration_ns > 999999) {
        zatomic_inc(&counter->over_1ms);
        if (duration_ns > 9999999) {
            zatomic_inc(&counter->over_10ms);
            if (duration_ns > 99999999) {
                zatomic_inc(&counter->over_100ms);
            }
        }
    }
    perf_raise_max(&counter->max_ns, duration_ns);
}

uint64_t zuvo_perf_stats_begin(ZuvoPerfStat stat)
{
    if (!zatomic_read(&perf_stats_enabled) || !perf_stat_valid(stat)) {
        return 0;
    }
    return perf_now_ns();
}

void zuvo_perf_stats_end(ZuvoPerfStat stat, uint64_t start_ns)
{
    if (!start_ns || !perf_stat_valid(stat)) {
        return;
    }
    zuvo_perf_counter_record(&perf_stats[stat], perf_now_ns() - start_ns);
}

void zuvo_perf_stats_add_work(ZuvoPerfStat stat, uint64_t amount)
{
    if (!zatomic_read(&perf_stats_enabled) || !perf_stat_valid(stat)) {
        return;
    }
    zatomic_add(&perf_stats[stat].work_units, amount);
}

void zuvo_perf_stats_record_work(ZuvoPerfStat stat, uint64_t amount)
{
    if (!zatomic_read(&perf_stats_enabled) || !perf_stat_valid(stat)) {
        return;
    }
    ZuvoPerfStatCounter *c = &perf_stats[stat];
    zatomic_inc(&c->count);
    zatomic_add(&c->work_units, amount);
    perf_raise_max(&c->max_work_units, amount);
}

void zuvo_perf_stats_mark(ZuvoPerfStat stat)
{
    if (!zatomic_read(&perf_stats_enabled) || !perf_stat_valid(stat)) {
        return;
    }
    uint64_t now = perf_now_ns();
    uint64_t *last = &perf_stats_last_mark_ns[stat];
    uint64_t prev = zatomic_read(last);
    for (;;) {
        uint64_t seen = zatomic_cmpxchg(last, prev, now);
        if (seen == prev) {
            break;
        }
        prev = seen;
    }
    // The first mark after a start only sets the reference.
    if (prev) {
        zuvo_perf_counter_record(&perf_stats[stat], now - prev);
    }
}

static void perf_pio_record(ZuvoPerfPioCounter *slot, uint64_t elapsed)
{
    zatomic_inc(&slot->count);
    zatomic_add(&slot->total_ns, elapsed);
    if (elapsed > 999999) {
        zatomic_inc(&slot->over_1ms);
    }
    perf_raise_max(&slot->max_ns, elapsed);
}

void zuvo_perf_stats_pio_end(uint32_t port, bool is_write, uint64_t start_ns)
{
    if (!start_ns) {
        return;
    }
    uint64_t elapsed = perf_now_ns() - start_ns;
    zuvo_perf_counter_record(&perf_stats[is_write ? ZUVO_PERF_TCG_PIO_OUT : ZUVO_PERF_TCG_PIO_IN],
                             elapsed);

    uint32_t key = 0x80000000u | ((port & 0xffffu) << 1) | (is_write ? 1u : 0u);
    uint32_t slot = ((uint32_t)(port * 0x9e3779b1u) ^ (is_write ? 0x5au : 0u)) %
                    ZUVO_PERF_PIO_SLOTS;
    for (int probe = 0; probe < ZUVO_PERF_PIO_SLOTS; probe++) {
        ZuvoPerfPioCounter *s = &perf_pio_stats[slot];
        uint32_t cur = zatomic_read(&s->key);
        if (cur == 0) {
            // A lost race leaves the winner's key to compare against.
            cur = zatomic_cmpxchg(&s->key, 0u, key);
            if (cur == 0) {
                cur = key;
            }
        }
        if (cur == key) {
            perf_pio_record(s, elapsed);
            return;
        }
        slot = (slot + 1) % ZUVO_PERF_PIO_SLOTS;
    }
    // Table full: the access stays counted in the in/out counter only.
}

void zuvo_perf_stats_command_end(uint32_t command_id, const char *name, uint64_t start_ns)
{
    if (!start_ns || command_id >= ZUVO_PERF_COMMAND_MAX) {
        return;
    }
    if (name && !zatomic_read(&perf_command_names[command_id])) {
        // The first name given wins; a lost race keeps the winner's.
        zatomic_cmpxchg(&perf_command_names[command_id], (const char *)nullptr, name);
    }
    zuvo_perf_counter_record(&perf_command_stats[command_id], perf_now_ns() - start_ns);
}

void zuvo_perf_stats_start(void)
{
    // Concurrent writers are not stopped; their updates may land on
    // either side of the reset.
    for (int i = 0; i < ZUVO_PERF_STAT__MAX; i++) {
        perf_stats[i] = {};
        zatomic_set(&perf_stats_last_mark_ns[i], UINT64_C(0));
    }
    for (int i = 0; i < ZUVO_PERF_COMMAND_MAX; i++) {
        perf_command_stats[i] = {};
        zatomic_set(&perf_command_names[i], (const char *)nullptr);
    }
    for (int i = 0; i < ZUVO_PERF_PIO_SLOTS; i++) {
        perf_pio_stats[i] = {};
    }
    perf_stats_start_ns = perf_now_ns();
    zatomic_set(&perf_stats_enabled, true);
    if (perf_vcpu_profile_start_hook) {
        perf_vcpu_profile_start_hook();
    }
}

static void perf_report_pio(void)
{
    // Sorted on a copy: the slots may still be updated while we print.
    ZuvoPerfPioCounter busy[ZUVO_PERF_PIO_SLOTS];
    int n = 0;
    for (int i = 0; i < ZUVO_PERF_PIO_SLOTS; i++) {
        ZuvoPerfPioCounter c;
        c.key = zatomic_read(&perf_pio_stats[i].key);
        c.count = zatomic_read(&perf_pio_stats[i].count);
        c.total_ns = zatomic_read(&perf_pio_stats[i].total_ns);
        c.max_ns = zatomic_read(&perf_pio_stats[i].max_ns);
        c.over_1ms = zatomic_read(&perf_pio_stats[i].over_1ms);
        if (c.key && c.count) {
            busy[n++] = c;
        }
    }
    // Selection sort, largest total first; the first found wins a tie.
    for (int i = 0; i < n; i++) {
        int best = i;
        for (int j = i + 1; j < n; j++) {
            if (busy[j].total_ns > busy[best].total_ns) {
                best = j;
            }
        }
        if (best != i) {
            ZuvoPerfPioCounter t = busy[i];
            busy[i] = busy[best];
            busy[best] = t;
        }
    }
    for (int i = 0; i < n && i < 16; i++) {
        const ZuvoPerfPioCounter *c = &busy[i];
        fprintf(stderr,
                "OMBRIX-PERF pio_port=0x%04x dir=%s count=%llu total_us=%llu max_us=%llu "
                "over_1ms=%llu\n",
                (c->key >> 1) & 0xffffu, (c->key & 1) ? "out" : "in",
                (unsigned long long)c->count, (unsigned long long)(c->total_ns / 1000),
                (unsigned long long)(c->max_ns / 1000), (unsigned long long)c->over_1ms);
    }
}

void zuvo_perf_stats_stop(void)
{
    if (!perf_stats_enabled) {
        return;
    }
    zatomic_set(&perf_stats_enabled, false);

    uint64_t now = perf_now_ns();
    fprintf(stderr, "OMBRIX-PERF capture_ms=%llu\n",
            (unsigned long long)((now - perf_stats_start_ns) / 1000000));
    for (int i = 0; i < ZUVO_PERF_STAT__MAX; i++) {
        const ZuvoPerfStatCounter *c = &perf_stats[i];
        fprintf(stderr,
                "OMBRIX-PERF stat=%s count=%llu work_units=%llu max_work_units=%llu "
                "total_us=%llu max_us=%llu over_1ms=%llu over_10ms=%llu over_100ms=%llu\n",
                perf_stat_names[i], (unsigned long long)zatomic_read(&c->count),
                (unsigned long long)zatomic_read(&c->work_units),
                (unsigned long long)zatomic_read(&c->max_work_units),
                (unsigned long long)(zatomic_read(&c->total_ns) / 1000),
                (unsigned long long)(zatomic_read(&c->max_ns) / 1000),
                (unsigned long long)zatomic_read(&c->over_1ms),
                (unsigned long long)zatomic_read(&c->over_10ms),
                (unsigned long long)zatomic_read(&c->over_100ms));
    }
    for (int i = 0; i < ZUVO_PERF_COMMAND_MAX; i++) {
        const ZuvoPerfStatCounter *c = &perf_command_stats[i];
        uint64_t count = zatomic_read(&c->count);
        if (!count) {
            continue;
        }
        const char *name = zatomic_read(&perf_command_names[i]);
        fprintf(stderr,
                "OMBRIX-PERF command_id=%d command=%s count=%llu total_us=%llu max_us=%llu "
                "over_1ms=%llu over_10ms=%llu over_100ms=%llu\n",
                i, name ? name : "UNKNOWN", (unsigned long long)count,
                (unsigned long long)(zatomic_read(&c->total_ns) / 1000),
                (unsigned long long)(zatomic_read(&c->max_ns) / 1000),
                (unsigned long long)zatomic_read(&c->over_1ms),
                (unsigned long long)zatomic_read(&c->over_10ms),
                (unsigned long long)zatomic_read(&c->over_100ms));
    }
    perf_report_pio();
    // Counters nest (a FIFO run holds its commands), so their times do not add up.
    fprintf(stderr, "OMBRIX-PERF note=category_times_overlap_do_not_sum\n");

    if (perf_vcpu_profile_stop_hook) {
        perf_vcpu_profile_stop_hook();
    }
}

uint64_t zuvo_perf_stats_get_count(ZuvoPerfStat stat)
{
    return perf_stat_valid(stat) ? zatomic_read(&perf_stats[stat].count) : 0;
}

uint64_t zuvo_perf_stats_get_work_units(ZuvoPerfStat stat)
{
    return perf_stat_valid(stat) ? zatomic_read(&perf_stats[stat].work_units) : 0;
}

void zuvo_perf_stats_set_vcpu_profile_hooks(void (*start_hook)(void), void (*stop_hook)(void))
{
    perf_vcpu_profile_start_hook = start_hook;
    perf_vcpu_profile_stop_hook = stop_hook;
}
