// The command FIFO: which words of the register area exist for the guest's
// MIN, the ring arithmetic and reads, one run of the command loop with its
// budget, completion and interrupts, the hand-off of the BZL around long 3D
// commands, the bottom half and the words the device publishes.
//
// The guest owns the FIFO memory and may change any word at any time, so
// every word is read once into a local and checked before it is used.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "exec/cpu-common.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/log.h"
#include "util/perf-stat.h"

// Acquire and release pair the device's reads with a guest on another
// thread: the words before NEXT_CMD are written when NEXT_CMD is, and the
// words before STOP are read when STOP is published (plain moves on x86).
uint32_t vmsvga_fifo_reg(vmsvga_state_s *s, uint32_t i)
{
    return __atomic_load_n(&s->fifo[i], __ATOMIC_ACQUIRE);
}

void vmsvga_fifo_set_reg(vmsvga_state_s *s, uint32_t i, uint32_t v)
{
    __atomic_store_n(&s->fifo[i], v, __ATOMIC_RELEASE);
}

// A word exists when the guest's MIN leaves room for all four of its bytes: word 31 needs MIN of
// at least 128. The sum is done in 64 bits so that a large index cannot wrap. Without FIFO memory
// the answer is false, so callers need no null check of their own.
bool vmsvga_fifo_has_reg(vmsvga_state_s *s, uint32_t i)
{
    if (!s->fifo) {
        return false;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    return min <= s->fifo_size && (uint64_t)min >= 4ull * (i + 1);
}

// Does nothing when the BUSY word does not exist or there is no FIFO memory, so it may be called
// in any device state.
void vmsvga_fifo_set_busy(vmsvga_state_s *s, uint32_t v)
{
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_BUSY)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_BUSY, v);
    }
}

namespace
{
// The consistent ring bounds of the guest's words, read once each.
bool vmsvga_fifo_bounds_read(vmsvga_state_s *s, uint32_t *next_out)
{
    if (!s->fifo) {
        return false;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    uint32_t max = vmsvga_fifo_reg(s, SVGA_FIFO_MAX);
    uint32_t next = vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD);
    *next_out = next;
    // STOP is not part of this test. NEXT_OUT is written even when the result is false, so a
    // caller must look at the result first. The lower limit of 16 keeps the ring clear of the
    // first four words, which hold the bounds and positions themselves.
    return !(min & 3) && !(max & 3) && !(next & 3) && min >= 16 && min < max &&
           max <= s->fifo_size && next >= min && next < max;
}
} // namespace

bool vmsvga_fifo_bounds_consistent(vmsvga_state_s *s)
{
    uint32_t next;
    return vmsvga_fifo_bounds_read(s, &next);
}

// Empties the ring by moving STOP up to the one value of NEXT_CMD that was checked. With
// inconsistent bounds STOP stays as it is, but the upload state, SYNC and BUSY are still cleared.
void vmsvga_fifo_discard_pending(vmsvga_state_s *s)
{
    uint32_t next;
    if (vmsvga_fifo_bounds_read(s, &next)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_STOP, next);
        s->fifo_stop = next;
    }
    vmsvga_fifo_upload_reset(s);
    s->sync.store(0, std::memory_order_release);
    vmsvga_fifo_set_busy(s, 0);
}

// Compares the two positions without checking the bounds, so it can be true for a ring whose
// length vmsvga_fifo_length reports as 0.
bool vmsvga_fifo_pending(vmsvga_state_s *s)
{
    return s->enable && s->config && s->fifo &&
           vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD) != vmsvga_fifo_reg(s, SVGA_FIFO_STOP);
}

// ---- Ring arithmetic and reads ----

int32_t vmsvga_fifo_length(vmsvga_state_s *s)
{
    // Returns the number of waiting words and refreshes the cached positions and bounds that the
    // read functions below work from. A result of 0 means empty, switched off or inconsistent;
    // callers cannot tell which, and the cached fields may then hold unchecked values, so nothing
    // may be read from the ring.
    if (!s->enable || !s->config || !s->fifo) {
        return 0;
    }
    s->fifo_next = vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD);
    s->fifo_stop = vmsvga_fifo_reg(s, SVGA_FIFO_STOP);
    if (s->fifo_next == s->fifo_stop) {
        return 0;
    }
    s->fifo_min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    s->fifo_max = vmsvga_fifo_reg(s, SVGA_FIFO_MAX);
    uint32_t min = s->fifo_min, max = s->fifo_max, next = s->fifo_next, stop = s->fifo_stop;
    // One OR tests all four offsets for word alignment.
    if ((min | max | next | stop) & 3) {
        return 0;
    }
    // MIN below MAX is tested first, so the subtraction that gives the ring size cannot wrap.
    if (min >= max || min < 16 || max > s->fifo_size || max - min < SVGA_FIFO_MIN_RING) {
        return 0;
    }
    if (next < min || next >= max || stop < min || stop >= max) {
        return 0;
    }
    // A negative difference means the waiting words run past MAX and go on at MIN. With MIN 4096,
    // MAX 8192, STOP 8188 and NEXT_CMD 4100 it is -4088, plus 4096 gives 8 bytes, so 2 words.
    int32_t n = (int32_t)(next - stop);
    if (n < 0) {
        n += (int32_t)(max - min);
    }
    return n / 4;
}

// While publication is deferred the guest keeps seeing the old STOP, so the words of the running
// command still count as unread and the command can be put back. The run publishes the final
// position at completion.
void vmsvga_fifo_publish_stop(vmsvga_state_s *s)
{
    if (!s->fifo_stop_deferred) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_STOP, s->fifo_stop);
    }
}

// Does not check that a word is waiting: the caller must know that from the length. The position
// wraps at the cached MAX, which keeps the next index inside the bounds checked by
// vmsvga_fifo_length even if the guest has changed its words since.
uint32_t vmsvga_fifo_read_raw(vmsvga_state_s *s)
{
    uint32_t w = vmsvga_fifo_reg(s, s->fifo_stop / 4);
    s->fifo_stop += 4;
    if (s->fifo_stop >= s->fifo_max) {
        s->fifo_stop = s->fifo_min;
    }
    vmsvga_fifo_publish_stop(s);
    return w;
}

uint32_t vmsvga_fifo_read(vmsvga_state_s *s)
{
    return vmsvga_fifo_read_raw(s);
}

// Copies WORDS words and moves the read position past them; a null DST only moves it. With 8 bytes
// left before MAX and 5 words wanted, the first piece is 8 bytes and the second is 12 bytes from
// MIN.
void vmsvga_fifo_read_raw_data(vmsvga_state_s *s, void *dst, uint32_t words)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint64_t left = (uint64_t)words * 4;
    // Callers checked WORDS against the words available, which never
    // exceed the ring: at most two pieces.
    for (int piece = 0; piece < 2 && left; piece++) {
        uint32_t chunk = (uint32_t)std::min<uint64_t>(left, s->fifo_max - s->fifo_stop);
        if (out) {
            memcpy(out, reinterpret_cast<uint8_t *>(s->fifo) + s->fifo_stop, chunk);
            out += chunk;
        }
        s->fifo_stop += chunk;
        // A chunk is never longer than the distance to MAX, so the position can meet MAX but not
        // pass it.
        if (s->fifo_stop == s->fifo_max) {
            s->fifo_stop = s->fifo_min;
        }
        left -= chunk;
    }
    // Published once, after the whole copy: an earlier STOP would let the guest overwrite words
    // that are still being copied.
    vmsvga_fifo_publish_stop(s);
}

void vmsvga_fifo_skip(vmsvga_state_s *s, uint32_t words)
{
    vmsvga_fifo_read_raw_data(s, nullptr, words);
}

// Puts the command that starts at CMD_START back: the ring stops there.
void vmsvga_fifo_put_back(vmsvga_state_s *s, uint32_t cmd_start, int32_t *len)
{
    // A length of 0 ends the loop of the run, and the next run starts again at the command's first
    // word. While STOP is deferred, the guest's word has not moved and only the local position
    // changes.
    s->fifo_stop = cmd_start;
    vmsvga_fifo_publish_stop(s);
    *len = 0;
}

// ---- Dropping and retaking the BZL around long 3D commands ----

bool vmsvga3d_fifo_cmd_allows_bzl_release(vmsvga_state_s *s, uint32_t cmd)
{
    // Tells whether a command may run with just the device lock held. Anything not listed keeps
    // the BZL, so a new command is added here only if its handler touches nothing that the BZL
    // guards.
    if (!s->svga3d_capable || !s->svga3d) {
        return false;
    }
    switch (cmd) {
    case 1042: // SURFACE_COPY
    case 1047: // SETTRANSFORM
    case 1048: // SETZRANGE
    case 1049: // SETRENDERSTATE
    case 1050: // SETRENDERTARGET
    case 1051: // SETTEXTURESTATE
    case 1055: // SETVIEWPORT
    case 1057: // CLEAR
    case 1062: // SET_SHADER_CONST
    case 1063: // DRAW_PRIMITIVES
    case 1064: // SETSCISSORRECT
    case 1130: // SET_GB_SHADERCONSTS_INLINE
        return true;
    case 1061: // SET_SHADER
    case 1101: // UPDATE_GB_IMAGE
        // These two qualify only as long as gbo_has_non_direct is false.
        return !s->gbo_has_non_direct;
    default:
        return false;
    }
}

// Swaps the BZL for the device lock. On false nothing has changed and the caller still runs under
// whatever it held before. It refuses when another access is already waiting or when gart work is
// still open.
bool vmsvga_bzl_release_begin(vmsvga_state_s *s)
{
    if (!tcg_allowed || !s->device_lock_initialized || !bzl_locked() ||
        s->device_lock_owned.load(std::memory_order_acquire) ||
        s->io_waiters.load(std::memory_order_acquire) || s->gart_txn_active ||
        s->gart_iommu_dirty) {
        return false;
    }
    // The device lock is taken before the BZL is dropped, so there is no moment at which neither
    // protects the device.
    zuvo_mutex_lock(&s->device_lock);
    s->device_lock_owned.store(true, std::memory_order_release);
    if (s->reentrancy_guard) {
        s->saved_engaged_in_io = s->reentrancy_guard->engaged_in_io;
        // Other threads may enter the device while the BZL is dropped, and a flag left set would
        // make their accesses look like re-entry. The old value is kept for
        // vmsvga_bzl_release_end.
        s->reentrancy_guard->engaged_in_io = false;
    }
    s->bzl_released.store(true, std::memory_order_release);
    bzl_unlock();
    return true;
}

void vmsvga_bzl_release_end(vmsvga_state_s *s)
{
    s->device_lock_owned.store(false, std::memory_order_release);
    // Cleared before the BZL is retaken: a SYNC write from now on takes the
    // locked path, which waits for the device lock like any access.
    s->bzl_released.store(false, std::memory_order_release);
    // The device lock goes first: a thread that holds the BZL may be waiting for it, and waiting
    // for the BZL with it held would deadlock. In between this thread holds neither, so other
    // threads can change the device, and callers must check its state and read the ring again.
    zuvo_mutex_unlock(&s->device_lock);
    bzl_lock();
    if (s->reentrancy_guard) {
        s->reentrancy_guard->engaged_in_io = s->saved_engaged_in_io;
    }
    s->saved_engaged_in_io = false;
}

namespace
{
bool ring_usable(vmsvga_state_s *s)
{
    return s->enable && s->config && s->fifo && !s->cb_fifo_scratch_in_use;
}
} // namespace

// Takes the BZL back if it was dropped and reads the ring afresh, since the device may have been
// switched off or its ring changed meanwhile. False means that the run has to stop; DROPPED is
// false afterwards in either case. Lengths and peeked words from before the call are stale.
bool vmsvga_fifo_reacquire_bzl(vmsvga_state_s *s, bool *dropped, int32_t *len)
{
    if (*dropped) {
        vmsvga_bzl_release_end(s);
        *dropped = false;
    }
    if (!ring_usable(s)) {
        *len = 0;
        return false;
    }
    *len = vmsvga_fifo_length(s);
    return *len > 0;
}

// ---- One run ----

namespace
{
// The part of the release condition that another thread can change while the locks are exchanged,
// so the run asks again each time it has retaken the BZL.
bool vmsvga_may_release(vmsvga_state_s *s)
{
    return s->enable && s->config && s->svga3d_capable && s->svga3d;
}

void vmsvga_raise(vmsvga_state_s *s, uint32_t raise, const char *reason)
{
    uint32_t before = s->irq_status;
    // The status bit is set even when the mask hides it; the mask decides only whether the
    // interrupt line goes up. Callers must hold the BZL for that.
    s->irq_status |= raise;
    vmsvga_trace_line("VMVGA-IRQ event=raise reason=%s flags=0x%08x mask=0x%08x "
                      "status-before=0x%08x status-after=0x%08x line=1 fence=%u\n",
                      reason, raise, s->irq_mask, before, s->irq_status, s->fence);
    if (s->irq_mask & raise) {
        pci_set_irq(&vmsvga_pci_of(s)->parent_obj, 1);
    }
}

// Consumes up to LIMIT consecutive NOP words at the read position; at least
// one is there. Returns how many.
uint32_t vmsvga_fifo_skip_nops(vmsvga_state_s *s, uint32_t limit)
{
    uint32_t *fifo = s->fifo;
    uint32_t stop = s->fifo_stop, min = s->fifo_min, max = s->fifo_max;
    uint32_t n = 0;
    // The limit keeps the loop off words that the guest has not handed over yet. STOP is stored
    // directly, not through vmsvga_fifo_publish_stop, because the run comes here only with the BZL
    // held, when publication is not deferred.
    while (n < limit && __atomic_load_n(&fifo[stop / 4], __ATOMIC_RELAXED) == SVGA_CMD_NOP) {
        stop += 4;
        if (stop >= max) {
            stop = min;
        }
        __atomic_store_n(&fifo[SVGA_FIFO_STOP], stop, __ATOMIC_RELEASE);
        n++;
    }
    s->fifo_stop = stop;
    return n;
}

bool is_3d_id(uint32_t cmd)
{
    return cmd >= 1040 && cmd <= 1302;
}

bool supported_3d(uint32_t cmd)
{
    // Ids outside the 3D range are not looked up and count as unsupported.
    const vmsvga3d_command_info_s *info = is_3d_id(cmd) ? vmsvga3d_command_info(cmd) : nullptr;
    return info && info->supported;
}

const char *cmd_class_name(uint32_t cmd)
{
    const char *name = vmsvga_trace_fifo_cmd_name(cmd);
    return name ? name : is_3d_id(cmd) ? "SVGA3D" : "UNKNOWN";
}

void vmsvga_trace_fifo_command(vmsvga_state_s *s, uint32_t cmd, uint32_t cmd_start, int32_t len)
{
    bool is3d = is_3d_id(cmd);
    vmsvga_trace_fifo_record(s, cmd, is3d, supported_3d(cmd));
    if (!vmsvga_trace_detail_enabled(s)) {
        return;
    }
    const char *name = vmsvga_trace_fifo_cmd_name(cmd);
    if (name) {
        vmsvga_trace_line("VMVGA-FIFO seq=%llu name=%s cmd=%u stop=0x%08x next=0x%08x words=%d "
                          "sync=%u\n",
                          (unsigned long long)s->trace_activity_seq, name, cmd, cmd_start,
                          s->fifo_next, len, s->sync.load());
    } else {
        vmsvga_trace_line("VMVGA-FIFO seq=%llu cmd=%u stop=0x%08x next=0x%08x words=%d sync=%u\n",
                          (unsigned long long)s->trace_activity_seq, cmd, cmd_start, s->fifo_next,
                          len, s->sync.load());
    }
}

// Repeated stalls at the same command print at powers of two only.
void vmsvga_trace_fifo_stall(vmsvga_state_s *s, uint32_t cmd, uint32_t cmd_start, int32_t len)
{
    s->trace_now.fifo_stalls++;
    s->trace_activity_seq++;
    if (s->trace_fifo_have_stall && s->trace_fifo_last_stall_cmd == cmd &&
        s->trace_fifo_last_stall_stop == cmd_start && s->trace_fifo_last_stall_stage &&
        !strcmp(s->trace_fifo_last_stall_stage, "handler")) {
        uint64_t n = ++s->trace_fifo_stall_repeat;
        // N & (N - 1) is zero just for powers of two: repeats 2, 4 and 8 print, while 3, 5, 6 and
        // 7 return here. A stall at a new place starts at 1 and prints.
        if (n & (n - 1)) {
            return;
        }
    } else {
        s->trace_fifo_have_stall = true;
        s->trace_fifo_last_stall_cmd = cmd;
        s->trace_fifo_last_stall_stop = cmd_start;
        s->trace_fifo_last_stall_stage = "handler";
        s->trace_fifo_stall_repeat = 1;
    }
    bool is3d = is_3d_id(cmd);
    vmsvga_trace_line(
        "VMVGA-FIFO-STALL stage=%s cmd=%u name=%s class=%s supported3d=%u "
        "stop=0x%08x next=0x%08x words=%d sync=%u repeat=%llu total=%llu "
        "sync_writes=%llu busy_reads=%llu\n",
        "handler", cmd, cmd_class_name(cmd), is3d ? "3D" : "2D", supported_3d(cmd), cmd_start,
        s->fifo_next, len, s->sync.load(), (unsigned long long)s->trace_fifo_stall_repeat,
        (unsigned long long)s->trace_now.fifo_stalls, (unsigned long long)s->trace_now.sync_writes,
        (unsigned long long)s->trace_now.busy_reads);
}

// Pending legacy 3D presents reach the screen before 2D drawing that may
// overwrite it.
void vmsvga_legacy_present_barrier(vmsvga_state_s *s, uint32_t cmd)
{
    // One bit for each command id: 1 to 3, 8 to 11, 13 to 18, 23 to 29, 34, 35 and 37. These flush
    // the pending presents and drop the snapshot too; 38 only flushes.
    static constexpr uint64_t kFlushAndForget = (1ull << 1) | (1ull << 2) | (1ull << 3) |
                                                (0xFull << 8) | (0x3Full << 13) | (0x7Full << 23) |
                                                (1ull << 34) | (1ull << 35) | (1ull << 37);
    // A shift by 64 or more is undefined, so larger ids leave before the mask is tested.
    if (cmd >= 64) {
        return;
    }
    if (kFlushAndForget & (1ull << cmd)) {
        vmsvga3d_legacy_present_flush_live(s);
        vmsvga3d_legacy_present_snapshot_invalidate_live(s);
    } else if (cmd == 38) {
        vmsvga3d_legacy_present_flush_live(s);
    }
}

// A 3D id (and 31, 32): the SVGA3D layer's, put back when not handled.
void vmsvga3d_fifo_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, int32_t *len,
                           uint32_t cmd_start)
{
    const vmsvga3d_command_info_s *info = vmsvga3d_command_info(cmd);
    uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_COMMAND_DISPATCH);
    bool handled = vmsvga3d_fifo_command_impl(s, dx_context, cmd, len, cmd_start);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_COMMAND_DISPATCH, t);
    zuvo_perf_stats_command_end(cmd, info ? info->name : nullptr, t);
    if (handled) {
        return;
    }
    // This has to come before the put-back, which sets the length to 0 and would hide the message.
    if (*len > 0 && (cmd < 1040 || cmd > 1302)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: unknown FIFO command %u\n", cmd);
        vmsvga_trace_line("VMVGA-WARN unknown FIFO command=%u\n", cmd);
    }
    vmsvga_fifo_put_back(s, cmd_start, len);
}
} // namespace

void vmsvga_fifo_run_impl(vmsvga_state_s *s, uint32_t dx_context)
{
    VmsvgaTraceBatch batch;
    // Step 1: command buffers submitted earlier go first.
    if (!s->cb_fifo_scratch_in_use) {
        // A command buffer that is waiting after a yield must finish before newer ring commands,
        // so the ring is left alone and BUSY tells the guest that work is outstanding.
        if (s->cb_active_work && s->cb_yield_waiting) {
            vmsvga_fifo_set_busy(s, 1);
            return;
        }
        if (s->cb_active_work || s->cb_queue_count) {
            vmsvga3d_command_buffer_drain(s, "fifo-order");
        }
    }
    // Steps 2-3.
    int32_t len = vmsvga_fifo_length(s);
    bool diagnostics = vmsvga_trace_enabled();
    if (diagnostics) {
        s->trace_now.fifo_runs++;
    }
    // Inconsistent bounds end here as well as an empty ring. SYNC and BUSY are cleared in both
    // cases, so a guest that polls them does not wait for a run that has nothing to do.
    if (len <= 0) {
        if (diagnostics) {
            s->trace_now.fifo_empty_runs++;
        }
        cursor_update_from_fifo(s);
        s->sync.store(0, std::memory_order_release);
        vmsvga_fifo_set_busy(s, 0);
        if (diagnostics && (vmsvga_trace_detail_enabled(s) || s->trace_now.fifo_runs <= 4)) {
            vmsvga_trace_line("VMVGA-SYNC fifo-run-end reason=empty sync=%u pending=0 busy=0 "
                              "stop=0x%08x next=0x%08x mask=0x%08x status=0x%08x fence=%u\n",
                              s->sync.load(), s->fifo_stop, s->fifo_next, s->irq_mask,
                              s->irq_status, s->fence);
        }
        return;
    }
    // Step 4.
    vmsvga_fifo_set_busy(s, 1);
    // Restored at the exit, so a caller that had already allowed batching keeps its setting.
    bool saved_batch = s->gart_txn_batch_allowed;
    s->gart_txn_batch_allowed = true;
    // Step 5.
    bool may_release = tcg_allowed && s->device_lock_initialized && bzl_locked() &&
                       !s->device_lock_owned.load(std::memory_order_acquire) &&
                       !vmsvga_trace_enabled() && !s->cb_fifo_scratch_in_use &&
                       vmsvga_may_release(s);
    // True while this run holds the device lock in place of the BZL. Code that needs the BZL has
    // to retake it first, and the exit does so if the loop ends in this state.
    bool dropped = false;
    // Each NOP word, upload step and command costs one, so a guest that keeps adding work cannot
    // hold this thread in the loop. What is left stays in the ring for a later run.
    int budget = SVGA_FIFO_RUN_BUDGET;
    // Step 6.
    while (len > 0 && budget > 0) {
        // Another thread is waiting for the device, so the locks are handed back between two
        // commands rather than after a whole series of them.
        if (dropped && s->io_waiters.load(std::memory_order_acquire)) {
            if (!vmsvga_fifo_reacquire_bzl(s, &dropped, &len)) {
                break;
            }
            may_release = may_release && vmsvga_may_release(s);
        }
        // During an upload the next words are its data and not commands, so they must not be
        // peeked at as command ids. They are consumed with the BZL held.
        if (s->fifo_upload.active) {
            if (dropped) {
                if (!vmsvga_fifo_reacquire_bzl(s, &dropped, &len)) {
                    break;
                }
                // The upload may have ended while the BZL was being retaken; the words are then
                // commands again and the loop starts over.
                if (!s->fifo_upload.active) {
                    continue;
                }
            }
            uint32_t stop0 = s->fifo_stop;
            len -= (int32_t)vmsvga_fifo_upload_consume(s, (uint32_t)len);
            budget--;
            if (s->fifo_stop != stop0 && (s->irq_mask & SVGA_IRQFLAG_FIFO_PROGRESS) &&
                !(s->irq_status & SVGA_IRQFLAG_FIFO_PROGRESS)) {
                vmsvga_raise(s, SVGA_IRQFLAG_FIFO_PROGRESS, "fifo-upload");
            }
            continue;
        }
        // Looks at the command without consuming it, because the choice of lock has to be made
        // before its first word is read.
        uint32_t peek = vmsvga_fifo_reg(s, s->fifo_stop / 4);
        if (may_release && vmsvga3d_fifo_cmd_allows_bzl_release(s, peek)) {
            if (!dropped) {
                // vmsvga_bzl_release_begin refuses while a gart transaction is active, so the
                // batch is flushed first, with the BZL still held. If it refuses for another
                // reason, the command simply runs under the BZL.
                vmsvga3d_gart_txn_flush(s);
                dropped = vmsvga_bzl_release_begin(s);
            }
        } else if (dropped) {
            // The next command needs the BZL. Retaking it makes the peeked word stale, hence the
            // new pass instead of going on with it.
            if (!vmsvga_fifo_reacquire_bzl(s, &dropped, &len)) {
                break;
            }
            may_release = vmsvga_may_release(s);
            continue;
        }
        if (peek == SVGA_CMD_NOP && !dropped && !vmsvga_trace_enabled()) {
            // A run of NOPs (drivers pad with them): the same steps as one
            // NOP each, STOP published after every word, in one pass.
            uint32_t n = vmsvga_fifo_skip_nops(s, (uint32_t)std::min(len, budget));
            len -= (int32_t)n;
            budget -= (int)n;
            uint32_t raise = SVGA_IRQFLAG_FIFO_PROGRESS & s->irq_mask & ~s->irq_status;
            if (raise) {
                vmsvga_raise(s, raise, "fifo");
            }
            continue;
        }
        budget--;
        uint32_t cmd_start = s->fifo_stop;
        // With the BZL dropped, STOP is held back until the command is complete, so the guest
        // cannot reuse its words early.
        s->fifo_stop_deferred = dropped;
        uint32_t cmd = vmsvga_fifo_read(s);
        // The guest changed the word after the peek, and the new command may not be one that can
        // run without the BZL. STOP has not been published, so resetting the local position undoes
        // the read, and the command is chosen again under the BZL.
        if (dropped && cmd != peek) {
            s->fifo_stop = cmd_start;
            s->fifo_stop_deferred = false;
            if (!vmsvga_fifo_reacquire_bzl(s, &dropped, &len)) {
                break;
            }
            may_release = vmsvga_may_release(s);
            continue;
        }
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_fifo_command(s, cmd, cmd_start, len);
        }
        vmsvga_legacy_present_barrier(s, cmd);
        uint32_t flags = 0;
        // The bound comes first because CMD is the guest's and indexes the table. Ids beyond the
        // table and rows marked svga3d go to the 3D layer.
        if (cmd < SVGA_CMD_COUNT && !vmsvga_fifo_commands[cmd].svga3d) {
            const vmsvga_fifo_cmd_row_s &row = vmsvga_fifo_commands[cmd];
            // LEN still counts the command word, since reading it did not lower LEN. A command
            // with too few words is put back to wait for the rest, which also ends the loop.
            if (len < (int32_t)row.words || !row.handler) {
                if (row.truncated && row.handler) {
                    vmsvga_trace_line("VMVGA-SCREEN-REJECT %s reason=fifo-truncated "
                                      "remaining=%d\n",
                                      row.truncated, len);
                }
                vmsvga_fifo_put_back(s, cmd_start, &len);
            } else {
                row.handler(s, &len, cmd_start, &flags);
            }
        } else {
            vmsvga3d_fifo_command(s, dx_context, cmd, &len, cmd_start);
        }
        // Completion of the command.
        if (s->fifo_stop_deferred) {
            s->fifo_stop_deferred = false;
            // A command that was put back leaves the position at its start, which the guest's STOP
            // still shows, so there is nothing to publish.
            if (s->fifo_stop != cmd_start) {
                vmsvga_fifo_set_reg(s, SVGA_FIFO_STOP, s->fifo_stop);
            }
        }
        if (s->fifo_stop == cmd_start && len == 0) {
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-FIFO_STALL cmd=%u stop=0x%08x next=0x%08x words=%d "
                                  "sync=%u\n",
                                  cmd, cmd_start, s->fifo_next, 0, s->sync.load());
                vmsvga_trace_fifo_stall(s, cmd, cmd_start, len);
            }
        } else if (s->fifo_stop != cmd_start) {
            flags |= SVGA_IRQFLAG_FIFO_PROGRESS;
        }
        // Only bits that the guest has enabled and that are not already pending count. With the
        // BZL dropped this lets a series of commands go on without retaking it for each one.
        uint32_t raise = flags & s->irq_mask & ~s->irq_status;
        if (!raise) {
            continue;
        }
        if (!dropped) {
            vmsvga_raise(s, raise, "fifo");
            continue;
        }
        vmsvga_bzl_release_end(s);
        dropped = false;
        // Worked out again because the mask and status may have changed while the locks were
        // exchanged. Commands that run without the BZL go to the 3D layer, which is given no
        // flags, so progress is the only flag to consider.
        raise = (s->fifo_stop != cmd_start ? SVGA_IRQFLAG_FIFO_PROGRESS : 0) & s->irq_mask &
                ~s->irq_status;
        if (raise) {
            vmsvga_raise(s, raise, "fifo");
        }
        // The ring may have been changed or switched off during the exchange, so its length is
        // read again, or set to 0 to leave the loop.
        if (ring_usable(s)) {
            may_release = may_release && vmsvga_may_release(s);
            len = vmsvga_fifo_length(s);
        } else {
            len = 0;
        }
    }
    // Step 7: the exit.
    s->fifo_stop_deferred = false;
    if (dropped) {
        vmsvga_bzl_release_end(s);
    }
    // Batched gart work must not outlive the run; it is flushed after the BZL is back and before
    // the caller's batch setting returns.
    vmsvga3d_gart_txn_flush(s);
    s->gart_txn_batch_allowed = saved_batch;
    // The device may have been switched off while the BZL was dropped; its ring and SYNC are then
    // no longer this run's to update.
    if (!s->enable || !s->config || !s->fifo) {
        return;
    }
    cursor_update_from_fifo(s);
    // Reads the guest's live words, so commands added during the run, left by the budget or put
    // back all count. BUSY then stays 1 and SYNC stays set, which lets the bottom half carry on.
    bool remain = vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD) != vmsvga_fifo_reg(s, SVGA_FIFO_STOP);
    if (remain) {
        vmsvga_fifo_set_busy(s, 1);
    } else {
        s->sync.store(0, std::memory_order_release);
        vmsvga_fifo_set_busy(s, 0);
    }
    if (vmsvga_trace_enabled()) {
        uint32_t busy =
            vmsvga_fifo_has_reg(s, SVGA_FIFO_BUSY) ? vmsvga_fifo_reg(s, SVGA_FIFO_BUSY) : 0;
        uint32_t goal = vmsvga_fifo_has_reg(s, SVGA_FIFO_FENCE_GOAL)
                            ? vmsvga_fifo_reg(s, SVGA_FIFO_FENCE_GOAL)
                            : 0;
        if (vmsvga_trace_detail_enabled(s) || s->trace_now.fifo_runs <= 4 || remain || busy) {
            vmsvga_trace_line("VMVGA-SYNC fifo-run-end reason=processed sync=%u pending=%u "
                              "busy=%u stop=0x%08x next=0x%08x mask=0x%08x status=0x%08x "
                              "fence=%u fifo-goal=%u reg-goal=%u\n",
                              s->sync.load(), remain, busy, s->fifo_stop, s->fifo_next, s->irq_mask,
                              s->irq_status, s->fence, goal, s->fence_goal);
        }
    }
}

void vmsvga_fifo_run(vmsvga_state_s *s, uint32_t dx_context)
{
    // The timing sits outside the run so that its early returns are measured too.
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_FIFO);
    vmsvga_fifo_run_impl(s, dx_context);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_FIFO, start);
}

void vmsvga_fifo_bh(void *opaque)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    // With the device off nothing will be processed, so SYNC and BUSY are cleared to release a
    // guest that waits for them.
    if (!s->enable || !s->config) {
        s->sync.store(0, std::memory_order_release);
        vmsvga_fifo_set_busy(s, 0);
        return;
    }
    vmsvga_try_commit_mode(s);
    uint32_t stop0 = s->fifo_stop;
    vmsvga_fifo_run(s, SVGA_DX_CONTEXT_NONE);
    // Runs again only if this run moved the read position. Without that test a command put back
    // for missing words would reschedule the bottom half endlessly without getting any further.
    if (s->sync.load(std::memory_order_acquire) && s->enable && s->config && s->fifo &&
        vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD) != vmsvga_fifo_reg(s, SVGA_FIFO_STOP) &&
        s->fifo_stop != stop0) {
        zuvo_bh_schedule(s->fifo_bh);
    }
}

// Writes only the words for which the guest's MIN leaves room, as anything beyond belongs to the
// ring and would overwrite commands.
void vmsvga_publish_fifo_registers(vmsvga_state_s *s)
{
    if (!s->fifo) {
        return;
    }
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_CAPABILITIES)) {
        uint32_t caps = s->fc;
        if (!vmsvga_fifo_has_reg(s, SVGA_FIFO_CURSOR_LAST_UPDATED)) {
            // A capability is withheld when the words it depends on do not fit: 0x7f becomes 0x2f
            // if CURSOR_LAST_UPDATED is missing, and 0x3f if only RESERVED is.
            caps &= ~(0x10u | 0x40u);
        } else if (!vmsvga_fifo_has_reg(s, SVGA_FIFO_RESERVED)) {
            caps &= ~0x40u;
        }
        vmsvga_fifo_set_reg(s, SVGA_FIFO_CAPABILITIES, caps);
    }
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_FLAGS)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_FLAGS, s->ff);
    }
    uint32_t hwversion = s->svga3d_capable ? 0x20001 : 0;
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_3D_HWVERSION)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_HWVERSION, hwversion);
    }
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_3D_HWVERSION_REVISED)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_HWVERSION_REVISED, hwversion);
    }
    // If the last word of the block exists, all lower ones do, so one test covers the loop. The
    // block is cleared first, so without 3D it reads as zeros and with 3D nothing old remains
    // behind the record.
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_3D_CAPS_LAST)) {
        for (uint32_t w = SVGA_FIFO_3D_CAPS; w <= SVGA_FIFO_3D_CAPS_LAST; w++) {
            vmsvga_fifo_set_reg(s, w, 0);
        }
        if (s->svga3d_capable) {
            // The record's length in words: 2 for the header and 84 pairs of index and value, 2 +
            // 168 = 170. The last pair, index 83, lands at offsets 168 and 169.
            vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_CAPS, 170);
            vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_CAPS + 1, SVGA3DCAPS_RECORD_DEVCAPS);
            for (uint32_t i = 0; i < 84; i++) {
                vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_CAPS + 2 + 2 * i, i);
                vmsvga_fifo_set_reg(s, SVGA_FIFO_3D_CAPS + 3 + 2 * i, vmsvga3d_get_devcap(s, i));
            }
        }
    }
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_FENCE)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_FENCE, s->fence);
    }
    if (vmsvga_trace_enabled()) {
        // Gives 0 for a word that does not exist, so that ring contents are not traced as a
        // register.
        auto word = [s](uint32_t w) {
            return vmsvga_fifo_has_reg(s, w) ? vmsvga_fifo_reg(s, w) : 0;
        };
        bool caps_block = vmsvga_fifo_has_reg(s, SVGA_FIFO_3D_CAPS_LAST);
        vmsvga_trace_line("VMVGA-NEGOTIATE capable=%u fifo_min=0x%08x fifo_max=0x%08x "
                          "fifo_caps=0x%08x guest3d=0x%08x host3d=0x%08x revised3d=0x%08x "
                          "caps_len=%u caps_type=%u fc=0x%08x ff=0x%08x\n",
                          s->svga3d_capable, vmsvga_fifo_reg(s, SVGA_FIFO_MIN),
                          vmsvga_fifo_reg(s, SVGA_FIFO_MAX), word(SVGA_FIFO_CAPABILITIES),
                          word(SVGA_FIFO_GUEST_3D_HWVERSION), word(SVGA_FIFO_3D_HWVERSION),
                          word(SVGA_FIFO_3D_HWVERSION_REVISED),
                          caps_block ? vmsvga_fifo_reg(s, SVGA_FIFO_3D_CAPS) : 0,
                          caps_block ? vmsvga_fifo_reg(s, SVGA_FIFO_3D_CAPS + 1) : 0, s->fc, s->ff);
    }
}
