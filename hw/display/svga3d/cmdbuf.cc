// Command buffers: the 64-byte headers the guest passes through the
// command registers, the device context with its stop and preempt
// commands, the queue run by a bottom half within a budget, execution over
// a temporary FIFO with the adapter's own FIFO state put back afterwards,
// cooperative yields with their retry timer, the status words, error
// offsets and the interrupt.
//
// Headers and buffers live in guest memory: every field is checked before
// it sizes an allocation or a copy, and the guest learns the outcome only
// from the status word written back into its header.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/pci/pci.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/perf-stat.h"
#include "util/timer.h"

#include <algorithm>

namespace
{
// Takes command buffers from the guest, queues them and runs them later through the ordinary FIFO
// runner. Submission checks and copies header and commands, runs device context buffers on the
// spot and links context 0 buffers to the prepend or the normal list. The bottom half resumes
// cb_active_work or pops a buffer; execution ends in a status write and then an interrupt, or in a
// yield that a timer retries. Drain runs what waits without yielding, discard drops it.
// cb_queue_count covers the two lists but not the active buffer, and cb_bh_running keeps the run
// loops from nesting.
constexpr uint32_t kStatusOffset = offsetof(SVGACBHeader, status);
constexpr uint32_t kErrorOffsetOffset = offsetof(SVGACBHeader, errorOffset);

const char *kind_name(bool prepend)
{
    return prepend ? "PREPEND" : "COMMAND";
}

uint32_t queue_depth(vmsvga_state_s *s)
{
    return s->cb_queue_count;
}

// Writes STATUS (after ERROR_OFFSET for a command error) into the guest's
// header; a header that cannot be written is reported and left alone.
void write_status(vmsvga_state_s *s, uint64_t header_gpa, uint32_t status, uint32_t error_offset)
{
    // The offset goes first, so a guest watching the status does not see a command error while the
    // offset is still stale. If the offset cannot be written, the status is not attempted.
    bool ok = status != SVGA_CB_STATUS_COMMAND_ERROR ||
              vmsvga3d_guest_memory_write(s, header_gpa + kErrorOffsetOffset, &error_offset, 4);
    if (ok && vmsvga3d_guest_memory_write(s, header_gpa + kStatusOffset, &status, 4)) {
        return;
    }
    zuvo_log_mask(LOG_GUEST_ERROR,
                  "vmvga: command buffer header 0x%016llx cannot be written back\n",
                  (unsigned long long)header_gpa);
    vmsvga_trace_line("VMVGA-CB-COMPLETE header=0x%016llx status=%u result=REJECT "
                      "reason=header-write\n",
                      (unsigned long long)header_gpa, status);
}

// The interrupt bits of an outcome.
uint32_t outcome_irq(uint32_t status, uint32_t flags)
{
    uint32_t irq = 0;
    // NO_IRQ silences only the completion bit; a command error still raises the error bit.
    if (!(flags & SVGA_CB_FLAG_NO_IRQ)) {
        irq |= SVGA_IRQFLAG_COMMAND_BUFFER;
    }
    if (status == SVGA_CB_STATUS_COMMAND_ERROR) {
        irq |= SVGA_IRQFLAG_ERROR;
    }
    return irq;
}

// A status written at submission, with its line and interrupt.
void finish_at_submit(vmsvga_state_s *s, bool prepend, uint64_t gpa, uint32_t context,
                      const SVGACBHeader &h, uint32_t status, uint32_t processed,
                      uint32_t error_offset, uint32_t irq)
{
    // The status has to be in guest memory before the interrupt, since that is where the guest
    // looks for the outcome. PROCESSED goes only to the trace.
    write_status(s, gpa, status, error_offset);
    vmsvga_trace_line("VMVGA-CB-COMPLETE kind=%s header=0x%016llx context=%u id=0x%016llx "
                      "status=%u processed=%u errorOffset=%u irq=0x%08x depth=%u\n",
                      kind_name(prepend), (unsigned long long)gpa, context,
                      (unsigned long long)h.id, status, processed, error_offset, irq,
                      queue_depth(s));
    if (irq) {
        vmsvga3d_command_buffer_raise_irq(s, irq);
    }
}

// The work owns its copy of the commands, so both go together. A buffer of length 0 has null
// commands, which g_free accepts.
void work_free(vmsvga_command_buffer_work_s *work)
{
    g_free(work->commands);
    delete work;
}

// Uses memcpy because a device command may start at an unaligned byte: the header's offset is only
// checked against the length.
uint32_t read_word(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The device context's commands from OFFSET on; false with the failing
// command's offset in *ERROR_AT.
bool run_device_commands(vmsvga_state_s *s, const SVGACBHeader &h, const uint8_t *commands,
                         uint32_t *error_at)
{
    uint32_t at = h.offset;
    // Submission has made sure that the offset does not exceed the length, so the subtraction
    // cannot wrap. A buffer of length 0 skips the loop and succeeds without touching COMMANDS,
    // which is null then.
    while (h.length - at >= 4) {
        uint32_t id = read_word(commands + at);
        if (id == SVGA_DC_CMD_NOP) {
            at += 4;
            continue;
        }
        // Start/stop and preempt both take three words, 12 bytes, so an unknown id and a command
        // cut short fail alike. Commands ahead of the failing one have already taken effect and
        // are not undone.
        if ((id != SVGA_DC_CMD_START_STOP_CONTEXT && id != SVGA_DC_CMD_PREEMPT) ||
            h.length - at < 12) {
            *error_at = at;
            return false;
        }
        uint32_t a = read_word(commands + at + 4), b = read_word(commands + at + 8);
        if (id == SVGA_DC_CMD_START_STOP_CONTEXT) {
            // enable, context
            if (b != SVGA_CB_CONTEXT_0) {
                *error_at = at;
                return false;
            }
            // Only a stop has anything to do: it preempts each waiting buffer, those with id 0
            // included. A buffer in cb_active_work has already left the lists and is not touched.
            if (!a) {
                uint32_t n = vmsvga3d_command_buffer_preempt_list(s, &s->cb_prepend_head,
                                                                  &s->cb_prepend_tail, false);
                n += vmsvga3d_command_buffer_preempt_list(s, &s->cb_queue_head, &s->cb_queue_tail,
                                                          false);
                vmsvga_trace_line("VMVGA-CB-ASYNC phase=context-stop context=%u preempted=%u "
                                  "depth=%u\n",
                                  b, n, queue_depth(s));
            }
        } else {
            // context, ignoreIDZero
            if (a != SVGA_CB_CONTEXT_0) {
                *error_at = at;
                return false;
            }
            // A nonzero second word spares buffers whose id is 0: of waiting ids 0, 7 and 0 only
            // the 7 is preempted.
            uint32_t n = vmsvga3d_command_buffer_preempt_list(s, &s->cb_prepend_head,
                                                              &s->cb_prepend_tail, b != 0);
            n += vmsvga3d_command_buffer_preempt_list(s, &s->cb_queue_head, &s->cb_queue_tail,
                                                      b != 0);
            vmsvga_trace_line("VMVGA-CB-ASYNC phase=preempt-request context=%u ignore-id-zero=%u "
                              "preempted=%u depth=%u\n",
                              a, b != 0, n, queue_depth(s));
        }
        at += 12;
    }
    // One to three bytes left over make no whole word and are an error at their own offset: a
    // length of 6 holding one NOP fails at 4.
    if (at != h.length) {
        *error_at = at;
        return false;
    }
    return true;
}

// Copies the whole buffer of H into COMMANDS from its MOB or from guest
// memory; false (with its line) when it cannot.
bool copy_buffer(vmsvga_state_s *s, bool prepend, const SVGACBHeader &h, uint8_t *commands)
{
    if (h.flags & SVGA_CB_FLAG_MOB) {
        uint32_t mobid = h.ptr.mob.mobid, offset = h.ptr.mob.mobOffset;
        VMSVGA3DMob *mob = mobid != SVGA3D_INVALID_ID ? vmsvga3d_mob_get(s, mobid) : nullptr;
        // A MOB source is turned down only when 3D is offered without DX and the generation is not
        // VMSVGA_VGPU_9.
        bool allowed =
            !s->svga3d_capable || s->svga3d_dx_capable || s->vgpu_generation == VMSVGA_VGPU_9;
        // The sum is made in 64 bits: offset 0xfffffff0 with length 0x20 gives 0x100000010, where
        // 32 bits would wrap to 0x10 and look like a range at the start of the MOB.
        bool ok = allowed && mob && (uint64_t)offset + h.length <= mob->gbo.size &&
                  vmsvga3d_mob_read(s, mob, offset, commands, h.length);
        vmsvga_trace_line("VMVGA-CB-SOURCE kind=%s source=MOB mobid=%u offset=0x%08x length=%u "
                          "result=%s\n",
                          kind_name(prepend), mobid, offset, h.length, ok ? "OK" : "REJECT");
        if (!ok) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: command buffer in MOB %u at 0x%x (%u bytes) is not readable\n",
                          mobid, offset, h.length);
        }
        return ok;
    }
    bool ok = vmsvga3d_guest_memory_read(s, h.ptr.pa, commands, h.length);
    vmsvga_trace_line("VMVGA-CB-SOURCE kind=%s source=PA gpa=0x%016llx length=%u result=%s\n",
                      kind_name(prepend), (unsigned long long)h.ptr.pa, h.length,
                      ok ? "OK" : "REJECT");
    if (!ok) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: command buffer at 0x%016llx (%u bytes) is not readable\n",
                      (unsigned long long)h.ptr.pa, h.length);
    }
    return ok;
}

// The flags outlive the run that set them: the retry timer tests them while the buffer waits, and
// the next execution clears them.
bool yield_flag(vmsvga_state_s *s)
{
    return s->cb_shadow_yield_pending || s->cb_screen_target_yield_pending;
}

// Called before a fresh buffer and after a finished one, but not when a buffer resumes after a
// shadow yield, which has to find the journal as it left it.
void journal_reset(vmsvga_state_s *s)
{
    s->cb_shadow_journal_count = 0;
    s->cb_shadow_journal_oom = false;
    s->cb_shadow_packet_valid = false;
    s->cb_shadow_packet_side_effect_done = false;
}

// Completed means STOP reached the end of the commands, Unfinished that a yield flag ended the run
// early. Error covers the rest, including a failed allocation and a command that makes no
// progress.
enum class Outcome { Completed, Error, Unfinished };

// The adapter's FIFO as the guest set it up, kept across one execution.
struct SavedFifo {
    uint32_t *fifo;
    uint32_t size, min, max, next, stop, sync;
    bool stop_deferred;
    vmsvga_fifo_upload_s upload;
};

// Must be taken before process points the fields at its temporary buffer. What the runner then
// does to them is undone by fifo_restore, so the guest's FIFO position survives the run.
SavedFifo fifo_save(vmsvga_state_s *s)
{
    return {s->fifo,      s->fifo_size,   s->fifo_min,           s->fifo_max,   s->fifo_next,
            s->fifo_stop, s->sync.load(), s->fifo_stop_deferred, s->fifo_upload};
}

void fifo_restore(vmsvga_state_s *s, const SavedFifo &f)
{
    s->fifo = f.fifo;
    s->fifo_size = f.size;
    s->fifo_min = f.min;
    s->fifo_max = f.max;
    s->fifo_next = f.next;
    s->fifo_stop = f.stop;
    s->sync.store(f.sync, std::memory_order_release);
    s->fifo_stop_deferred = f.stop_deferred;
    s->fifo_upload = f.upload;
}

// The register area of the temporary FIFO: the guest's MIN when usable.
uint32_t register_area(vmsvga_state_s *s)
{
    if (!s->fifo) {
        return 16;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    // The value comes from the guest, so it is used only when aligned and in range. A MIN of 1170
    // is no multiple of 4 and gives 16, the room for the MIN, MAX, NEXT and STOP words; 4096 is
    // taken if the FIFO is at least that large.
    return !(min & 3) && min >= 16 && min <= 65536 && min <= s->fifo_size ? min : 16;
}

// The DX context of a buffer made current; false is a command error.
bool dx_context_ready(vmsvga_state_s *s, uint32_t dx)
{
    if (dx == SVGA3D_INVALID_ID) {
        return true;
    }
    // The id is the guest's, so its range is tested before it indexes dx_contexts. A context that
    // is already active needs no switch.
    if (!s->svga3d_capable || dx >= SVGA3D_MAX_CONTEXT_IDS || !s->svga3d ||
        !s->svga3d->dx_contexts[dx]) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: command buffer names DX context %u, not defined\n",
                      dx);
        return false;
    }
    return dx == s->svga3d->active_dx_context_id || vmsvga3d_d3d10_context_switch_live(s, dx);
}

// Runs SIZE bytes of WORK's commands from its offset through the FIFO
// runner over a temporary FIFO; *CONSUMED is how far it got.
Outcome process(vmsvga_state_s *s, vmsvga_command_buffer_work_s *work, uint32_t dx, uint32_t size,
                uint32_t *consumed)
{
    *consumed = 0;
    uint32_t regs = register_area(s);
    // The extra word keeps NEXT below MAX: with 16 register bytes and 20 of commands, NEXT is 36
    // and MAX at least 40. Without it NEXT could equal MAX, the point where a FIFO wraps back to
    // MIN.
    uint32_t ring = std::max(size + 4, VMSVGA_CB_MIN_RING);
    ring = (ring + 3) & ~3u;
    size_t total = (size_t)regs + ring;
    uint8_t *buf;
    // A buffer run from inside another finds the scratch taken and allocates its own block.
    // Sharing it would overwrite commands the outer run is still reading, and growing it could
    // move them.
    bool scratch = !s->cb_fifo_scratch_in_use;
    if (scratch) {
        if (s->cb_fifo_scratch_capacity < total) {
            // Rounding up to whole steps spares a reallocation for each slightly larger buffer. If
            // the call fails, the old block and its capacity still match and the in-use mark is
            // not yet set, so nothing needs undoing.
            size_t grown = (total + VMSVGA_CB_SCRATCH_STEP - 1) / VMSVGA_CB_SCRATCH_STEP *
                           VMSVGA_CB_SCRATCH_STEP;
            void *p = g_try_realloc(s->cb_fifo_scratch, grown);
            if (!p) {
                return Outcome::Error;
            }
            s->cb_fifo_scratch = static_cast<uint8_t *>(p);
            s->cb_fifo_scratch_capacity = grown;
        }
        buf = s->cb_fifo_scratch;
        s->cb_fifo_scratch_in_use = true;
    } else {
        buf = static_cast<uint8_t *>(g_try_malloc(total));
        if (!buf) {
            return Outcome::Error;
        }
    }
    memset(buf, 0, regs);
    // Commands see the guest's registers through this copy. register_area can answer 16 for a FIFO
    // smaller than that, hence the size test; the registers then stay zero.
    if (s->fifo && s->fifo_size >= regs) {
        memcpy(buf, s->fifo, regs);
    }
    auto *words = reinterpret_cast<uint32_t *>(buf);
    words[SVGA_FIFO_MIN] = regs;
    words[SVGA_FIFO_MAX] = (uint32_t)total;
    words[SVGA_FIFO_NEXT_CMD] = regs + size;
    words[SVGA_FIFO_STOP] = regs;
    // After a yield header.offset names the command to resume at, so only the remaining commands
    // are copied.
    memcpy(buf + regs, work->commands + work->header.offset, size);

    SavedFifo saved = fifo_save(s);
    uint32_t *outer_guest = s->cb_guest_fifo, outer_guest_size = s->cb_guest_fifo_size;
    // cb_guest_fifo keeps the guest's own FIFO reachable while s->fifo points at the copy. Only
    // the outermost run sets it; a nested run would otherwise record its caller's temporary
    // buffer.
    if (!outer_guest && s->fifo) {
        s->cb_guest_fifo = s->fifo;
        s->cb_guest_fifo_size = s->fifo_size;
    }
    s->fifo = words;
    s->fifo_size = (uint32_t)total;
    s->fifo_min = regs;
    s->fifo_max = (uint32_t)total;
    s->fifo_next = regs + size;
    s->fifo_stop = regs;
    s->fifo_stop_deferred = false;
    s->fifo_upload = {};

    Outcome outcome = Outcome::Error;
    // When the context is not ready the outcome stays Error with nothing consumed, so the error
    // offset is the point where this run began.
    if (dx_context_ready(s, dx)) {
        for (;;) {
            uint32_t before = s->fifo_stop;
            uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_FIFO);
            vmsvga_fifo_run_impl(s, dx);
            zuvo_perf_stats_end(ZUVO_PERF_VMVGA_FIFO, t);
            // The ring never wraps: it holds the whole buffer and a word.
            uint32_t stop = s->fifo_stop;
            *consumed = stop >= regs && stop <= regs + size ? stop - regs : 0;
            // Completion is tested first, so a yield flag raised by the last command does not hold
            // back a finished buffer. The flag comes before the stall test because a yielding
            // command may leave STOP where it was. Without the stall test a command that makes no
            // progress would be retried forever.
            if (stop == regs + size) {
                outcome = Outcome::Completed;
                break;
            }
            if (yield_flag(s)) {
                outcome = Outcome::Unfinished;
                break;
            }
            if (stop == before) {
                zuvo_log_mask(LOG_GUEST_ERROR,
                              "vmvga: command buffer command at offset %u cannot run\n",
                              work->header.offset + *consumed);
                break;
            }
        }
    }
    fifo_restore(s, saved);
    s->cb_guest_fifo = outer_guest;
    s->cb_guest_fifo_size = outer_guest_size;
    // The runner had only the temporary registers in front of it, so the current fence is now
    // published in the guest's own. Done before fifo_restore, this would land in the buffer that
    // is about to be freed or reused.
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_FENCE)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_FENCE, s->fence);
    }
    if (scratch) {
        s->cb_fifo_scratch_in_use = false;
    } else {
        g_free(buf);
    }
    return outcome;
}

// Unlinks and returns the head of one list.
vmsvga_command_buffer_work_s *unlink_head(vmsvga_command_buffer_work_s **head,
                                          vmsvga_command_buffer_work_s **tail)
{
    vmsvga_command_buffer_work_s *work = *head;
    if (work) {
        *head = work->next;
        if (!*head) {
            *tail = nullptr;
        }
        // Cleared so that the node can be appended to another list, as
        // vmsvga3d_command_buffer_preempt_list does with the buffers it keeps.
        work->next = nullptr;
    }
    return work;
}

// Must choose in the same order as vmsvga3d_command_buffer_pop, or the byte budget would be tested
// against a different buffer than the one run next. Null when both lists are empty.
const vmsvga_command_buffer_work_s *peek(vmsvga_state_s *s)
{
    return s->cb_prepend_head ? s->cb_prepend_head : s->cb_queue_head;
}

// The bytes still to run. This cannot wrap: submission requires offset <= length, and a yield
// advances the offset by no more than what was left.
uint32_t work_bytes(const vmsvga_command_buffer_work_s *work)
{
    return work->header.length - work->header.offset;
}
// No run of the queue pending: neither the bottom half, nor the retry of
// a yielded buffer, nor the delayed start.
void cancel_runs(vmsvga_state_s *s)
{
    if (s->cb_retry_timer) {
        timer_del(s->cb_retry_timer);
    }
    if (s->cb_start_timer) {
        timer_del(s->cb_start_timer);
    }
    if (s->cb_bh) {
        zuvo_bh_cancel(s->cb_bh);
    }
}

// A submitted buffer runs a little later, never within the submitting
// register write's aftermath: Linux's vmwgfx reads the fence back right
// after it submits a fence and only then creates the fence object, and a
// buffer released soon after asks the object whether it passed; a fence
// that passed in between is marked signalled but stays on the driver's
// list, and its unload then stops at a kernel BUG in vmw_fence_fifo_down.
// Each submission pushes the start back to VMSVGA_CB_START_NS after it, but
// never beyond four times that after the first buffer waiting.
void schedule_start(vmsvga_state_s *s)
{
    // Without a start timer the bottom half is scheduled directly, with no delay.
    if (!s->cb_start_timer) {
        if (s->cb_bh) {
            zuvo_bh_schedule(s->cb_bh);
        }
        return;
    }
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    if (!timer_pending(s->cb_start_timer)) {
        s->cb_start_first_ns = now;
    }
    // With T for VMSVGA_CB_START_NS, submissions at 0, 0.9T, 1.8T, 2.7T and 3.6T move the start to
    // T, 1.9T, 2.8T, 3.7T and finally 4T. The cap keeps a steady stream of buffers from postponing
    // the start without end.
    timer_mod(s->cb_start_timer,
              std::min(now + VMSVGA_CB_START_NS, s->cb_start_first_ns + 4 * VMSVGA_CB_START_NS));
}

} // namespace

uint32_t vmsvga3d_command_buffer_max_size(vmsvga_state_s *s)
{
    return s->svga3d_dx_capable || vmsvga_vgpu9_modern_3d_capable(s) ? VMSVGA_CB_MAX_SIZE_DX
                                                                     : VMSVGA_CB_MAX_SIZE;
}

void vmsvga3d_command_buffer_raise_irq(vmsvga_state_s *s, uint32_t flags)
{
    vmsvga_trace_line("VMVGA-IRQ event=cb-request flags=0x%08x mask=0x%08x status=0x%08x "
                      "enabled=%u\n",
                      flags, s->irq_mask, s->irq_status, (s->irq_mask & flags) != 0);
    // If no bit of FLAGS is enabled, nothing is latched, so enabling the bit later does not bring
    // this event back. One enabled bit is enough to latch all of FLAGS.
    if (!(flags & s->irq_mask)) {
        return;
    }
    s->irq_status |= flags;
    if (vmsvga3d_pci_registered(s)) {
        pci_set_irq(&vmsvga_pci_of(s)->parent_obj, 1);
    }
    vmsvga_trace_line("VMVGA-IRQ event=raise reason=command-buffer flags=0x%08x mask=0x%08x "
                      "status=0x%08x line=1\n",
                      flags, s->irq_mask, s->irq_status);
}

// Empties the list node by node and rebuilds it from the buffers to keep, which stay in their
// order. Returns how many were preempted; kept ones remain in cb_queue_count.
uint32_t vmsvga3d_command_buffer_preempt_list(vmsvga_state_s *s,
                                              vmsvga_command_buffer_work_s **head,
                                              vmsvga_command_buffer_work_s **tail,
                                              bool ignore_id_zero)
{
    uint32_t n = 0;
    vmsvga_command_buffer_work_s *kept = nullptr, *kept_tail = nullptr;
    while (vmsvga_command_buffer_work_s *work = unlink_head(head, tail)) {
        if (ignore_id_zero && work->header.id == 0) {
            if (kept_tail) {
                kept_tail->next = work;
            } else {
                kept = work;
            }
            kept_tail = work;
            continue;
        }
        g_assert(s->cb_queue_count != 0);
        s->cb_queue_count--;
        // The header address comes from WORK, so the write precedes work_free. No interrupt is
        // raised for a preempted buffer; the status alone tells the guest.
        write_status(s, work->header_gpa, SVGA_CB_STATUS_PREEMPTED, 0);
        vmsvga_trace_line("VMVGA-CB-ASYNC phase=preempt seq=%llu header=0x%016llx context=%u "
                          "id=0x%016llx depth=%u\n",
                          (unsigned long long)work->sequence, (unsigned long long)work->header_gpa,
                          work->context, (unsigned long long)work->header.id, queue_depth(s));
        work_free(work);
        n++;
    }
    *head = kept;
    *tail = kept_tail;
    return n;
}

// Prepended buffers run before all normal ones but in submission order among themselves, since
// both lists are filled at the tail. The caller must have seen a nonzero cb_queue_count and takes
// over the returned work.
vmsvga_command_buffer_work_s *vmsvga3d_command_buffer_pop(vmsvga_state_s *s)
{
    g_assert(s->cb_queue_count != 0);
    vmsvga_command_buffer_work_s *work = unlink_head(&s->cb_prepend_head, &s->cb_prepend_tail);
    if (!work) {
        work = unlink_head(&s->cb_queue_head, &s->cb_queue_tail);
    }
    g_assert(work != nullptr);
    s->cb_queue_count--;
    return work;
}

void vmsvga3d_command_buffer_shadow_pending_cancel(vmsvga_state_s *s)
{
    // The set flag stands for a readback still to be released. That has to happen before the flag
    // is cleared, because a later call returns here at once. If the surface is gone by now, only
    // the flag is dropped.
    if (!s->cb_shadow_yield_pending) {
        return;
    }
    uint32_t sid = s->cb_shadow_yield_sid;
    VMSVGA3DSurface *surface =
        s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
    if (surface && surface->dxvk_surface) {
        vmsvga3d_dxvk_d3d11_shadow_readback_release(surface->dxvk_surface->renderer,
                                                    surface->dxvk_surface);
    }
    s->cb_shadow_yield_pending = false;
}

void vmsvga3d_layer_command_buffer_submit(vmsvga_state_s *s, uint32_t command_low,
                                          uint32_t command_high, bool prepend)
{
    // Header addresses are multiples of 64, which leaves the low six bits for the context: low
    // 0x12345041 with high 2 means header 0x212345040 and context 1.
    uint64_t gpa = (uint64_t)command_high << 32 | (command_low & ~0x3Fu);
    uint32_t context = command_low & 0x3F;
    const char *kind = kind_name(prepend);
    vmsvga_trace_line("VMVGA-CB-SUBMIT kind=%s low=0x%08x high=0x%08x header=0x%016llx "
                      "context=%u enable=%u config=%u depth=%u\n",
                      kind, command_low, command_high, (unsigned long long)gpa, context, s->enable,
                      s->config, queue_depth(s));
    // Device context buffers are taken even while the device is not enabled, as long as config is
    // set. An ignored buffer gets no status, so its header stays as the guest wrote it.
    if (!s->config || (!s->enable && context != SVGA_CB_CONTEXT_DEVICE)) {
        vmsvga_trace_line("VMVGA-CB-COMPLETE kind=%s header=0x%016llx context=%u result=IGNORED "
                          "reason=fifo-disabled\n",
                          kind, (unsigned long long)gpa, context);
        return;
    }
    SVGACBHeader h;
    // The header is read once and judged from this copy alone, so a guest that rewrites it
    // meanwhile cannot change a value after its check.
    if (!vmsvga3d_guest_memory_read(s, gpa, &h, sizeof(h))) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: command buffer header 0x%016llx is not readable\n",
                      (unsigned long long)gpa);
        vmsvga_trace_line("VMVGA-CB-COMPLETE kind=%s header=0x%016llx context=%u result=REJECT "
                          "reason=header-read\n",
                          kind, (unsigned long long)gpa, context);
        return;
    }
    vmsvga_trace_line("VMVGA-CB-HEADER kind=%s header=0x%016llx context=%u status=%u "
                      "id=0x%016llx flags=0x%08x length=%u offset=%u dxContext=%u source=%s\n",
                      kind, (unsigned long long)gpa, context, h.status, (unsigned long long)h.id,
                      h.flags, h.length, h.offset, h.dxContext,
                      h.flags & SVGA_CB_FLAG_MOB ? "MOB" : "PA");
    uint32_t reserved = 0;
    for (uint32_t w : h.mustBeZero) {
        reserved |= w;
    }
    // Only the low three flag bits are accepted, and a single nonzero reserved word is enough to
    // refuse. The offset test is what work_bytes and run_device_commands rely on.
    if (h.status != SVGA_CB_STATUS_NONE || h.flags >= 8 ||
        h.length > vmsvga3d_command_buffer_max_size(s) || h.offset > h.length || reserved) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: command buffer header 0x%016llx refused (status %u flags 0x%x "
                      "length %u offset %u)\n",
                      (unsigned long long)gpa, h.status, h.flags, h.length, h.offset);
        vmsvga_trace_line("VMVGA-CB-HEADER kind=%s header=0x%016llx result=REJECT status=%u "
                          "flags=0x%08x length=%u offset=%u reserved=%u\n",
                          kind, (unsigned long long)gpa, h.status, h.flags, h.length, h.offset,
                          reserved);
        // The interrupt bits are given outright and not taken from outcome_irq, so NO_IRQ in a
        // refused header has no effect.
        finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_CB_HEADER_ERROR, 0, 0,
                         SVGA_IRQFLAG_COMMAND_BUFFER | SVGA_IRQFLAG_ERROR);
        return;
    }
    // Device buffers run at once and never enter the queue, so its limit does not concern them. An
    // unknown context gets the same answer as a full queue: a status and no interrupt.
    if ((context != SVGA_CB_CONTEXT_0 && context != SVGA_CB_CONTEXT_DEVICE) ||
        (context == SVGA_CB_CONTEXT_0 && s->cb_queue_count >= VMSVGA_CB_QUEUE_MAX)) {
        finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_QUEUE_FULL, 0, 0, 0);
        return;
    }
    uint8_t *commands = nullptr;
    if (h.length) {
        // The commands are copied now because a context 0 buffer runs later, when the guest's
        // memory may hold something else.
        commands = static_cast<uint8_t *>(g_try_malloc(h.length));
        if (!commands) {
            finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_QUEUE_FULL, 0, 0, 0);
            return;
        }
        if (!copy_buffer(s, prepend, h, commands)) {
            g_free(commands);
            finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_CB_HEADER_ERROR, 0, 0,
                             SVGA_IRQFLAG_COMMAND_BUFFER | SVGA_IRQFLAG_ERROR);
            return;
        }
    }
    if (context == SVGA_CB_CONTEXT_DEVICE) {
        uint32_t error_at = 0;
        bool ok = run_device_commands(s, h, commands, &error_at);
        g_free(commands);
        uint32_t status = ok ? SVGA_CB_STATUS_COMPLETED : SVGA_CB_STATUS_COMMAND_ERROR;
        if (!ok) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: device command buffer 0x%016llx fails at offset %u\n",
                          (unsigned long long)gpa, error_at);
        }
        // On failure the error offset also serves as the processed count, since everything before
        // it has run.
        finish_at_submit(s, prepend, gpa, context, h, status, ok ? h.length : error_at,
                         ok ? 0 : error_at, outcome_irq(status, h.flags));
        return;
    }
    // FIFO commands written before the buffer run first.
    if (s->sync.load(std::memory_order_acquire) && s->enable && vmsvga_fifo_pending(s)) {
        uint64_t t = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_FIFO);
        vmsvga_fifo_run_impl(s, SVGA3D_INVALID_ID);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_FIFO, t);
    }
    // Tested again because the FIFO run stands between the first test and the increment below, and
    // the count must not pass VMSVGA_CB_QUEUE_MAX.
    if (s->cb_queue_count >= VMSVGA_CB_QUEUE_MAX) {
        g_free(commands);
        finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_QUEUE_FULL, 0, 0, 0);
        return;
    }
    auto *work = new (std::nothrow) vmsvga_command_buffer_work_s;
    if (!work) {
        g_free(commands);
        finish_at_submit(s, prepend, gpa, context, h, SVGA_CB_STATUS_QUEUE_FULL, 0, 0, 0);
        return;
    }
    work->header = h;
    work->header_gpa = gpa;
    work->sequence = ++s->cb_queue_sequence;
    work->context = SVGA_CB_CONTEXT_0;
    work->prepend = prepend;
    work->commands = commands;
    vmsvga_command_buffer_work_s **head = prepend ? &s->cb_prepend_head : &s->cb_queue_head;
    vmsvga_command_buffer_work_s **tail = prepend ? &s->cb_prepend_tail : &s->cb_queue_tail;
    if (*tail) {
        (*tail)->next = work;
    } else {
        *head = work;
    }
    *tail = work;
    s->cb_queue_count++;
    s->cb_queue_depth_max = std::max(s->cb_queue_depth_max, s->cb_queue_count);
    s->cb_queue_submitted++;
    s->cb_queue_bytes += work_bytes(work);
    vmsvga_trace_line("VMVGA-CB-ASYNC phase=enqueue seq=%llu kind=%s header=0x%016llx "
                      "context=%u id=0x%016llx bytes=%u depth=%u max-depth=%u\n",
                      (unsigned long long)work->sequence, kind, (unsigned long long)gpa,
                      work->context, (unsigned long long)h.id, work_bytes(work), queue_depth(s),
                      s->cb_queue_depth_max);
    // Only an idle queue needs a start. A running loop looks at the count again after each buffer,
    // and a yielded buffer is brought back by the retry timer, after which the queue goes on.
    if (!s->cb_bh_running && !s->cb_yield_waiting) {
        schedule_start(s);
    }
}

// True means WORK is finished and freed; the caller must not touch it again. False means it
// yielded and still belongs to the caller, with its header offset moved to the command to resume
// at. Without ALLOW_YIELD the result is always true.
bool vmsvga3d_command_buffer_execute_work(vmsvga_state_s *s, vmsvga_command_buffer_work_s *work,
                                          bool allow_yield)
{
    g_assert(s != nullptr);
    g_assert(work->context < SVGA_CB_CONTEXT_MAX);
    SVGACBHeader &h = work->header;
    if (s->cb_retry_timer) {
        timer_del(s->cb_retry_timer);
    }
    uint32_t dx = h.flags & SVGA_CB_FLAG_DX_CONTEXT ? h.dxContext : SVGA3D_INVALID_ID;
    vmsvga_trace_line("VMVGA-CB-ASYNC phase=execute seq=%llu kind=%s header=0x%016llx "
                      "context=%u id=0x%016llx bytes=%u depth=%u\n",
                      (unsigned long long)work->sequence, kind_name(work->prepend),
                      (unsigned long long)work->header_gpa, work->context, (unsigned long long)h.id,
                      work_bytes(work), queue_depth(s));
    // A run that may not yield cannot wait for an earlier readback, so that is released first.
    // This must come before the flags are cleared below, since the cancel does nothing once its
    // flag is clear.
    if (!allow_yield) {
        vmsvga3d_command_buffer_shadow_pending_cancel(s);
        s->cb_screen_target_yield_pending = false;
    }
    if (!work->shadow_yielded) {
        journal_reset(s);
    }
    s->cb_shadow_yield_allowed = allow_yield;
    s->cb_shadow_yield_pending = false;
    s->cb_screen_target_yield_pending = false;
    s->cb_shadow_exec_base_offset = h.offset;
    uint32_t size = work_bytes(work);
    uint32_t consumed = 0;
    Outcome outcome;
    // An empty remainder completes without its DX context being looked at. A size that is not a
    // multiple of 4 fails before any command runs, with the error at the starting offset.
    if (!size) {
        outcome = Outcome::Completed;
    } else if (size % 4 || !work->commands) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: command buffer of %u bytes from offset %u is not whole words\n",
                      h.length, h.offset);
        outcome = Outcome::Error;
    } else {
        outcome = process(s, work, dx, size, &consumed);
    }
    s->cb_shadow_yield_allowed = false;
    // Counted from the start of the buffer: a run from offset 24 that consumes 16 bytes gives 40,
    // both for resuming and for an error offset.
    uint32_t processed = h.offset + consumed;
    if (outcome == Outcome::Unfinished) {
        if (allow_yield && yield_flag(s)) {
            h.offset = processed;
            // Marks the journal as belonging to this buffer, so its next execution does not reset
            // it. A screen target yield alone leaves the mark as it was.
            if (s->cb_shadow_yield_pending) {
                work->shadow_yielded = true;
            }
            s->cb_yield_waiting = true;
            uint32_t delay = VMSVGA_CB_RETRY_MS;
            if (s->cb_screen_target_yield_pending && s->svga3d &&
                s->svga3d->screen_target_barrier_active) {
                // The wait doubles with each retry up to 8 ms: a stored value of 0 or 1 gives
                // waits of 1, 2, 4, 8 and 8 ms.
                delay = std::clamp(s->svga3d->screen_target_barrier_retry_ms, 1u, 8u);
                s->svga3d->screen_target_barrier_retry_ms = std::min(delay * 2, 8u);
            }
            if (s->cb_retry_timer) {
                timer_mod(s->cb_retry_timer, zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + delay);
            }
            vmsvga_trace_line("VMVGA-CB-ASYNC phase=yield seq=%llu header=0x%016llx offset=%u "
                              "depth=%u\n",
                              (unsigned long long)work->sequence,
                              (unsigned long long)work->header_gpa, h.offset, queue_depth(s));
            return false;
        }
        // A yield that was not allowed cannot be waited for, so the buffer ends as a command error
        // at the place it reached.
        outcome = Outcome::Error;
    }
    uint32_t status =
        outcome == Outcome::Completed ? SVGA_CB_STATUS_COMPLETED : SVGA_CB_STATUS_COMMAND_ERROR;
    uint32_t error_offset = outcome == Outcome::Completed ? 0 : processed;
    // Results of the buffer's DX queries that are ready reach the guest
    // before its completion does.
    vmsvga3d_dx_process_pending_queries_live(s, "CB");
    // The status is written before the interrupt is raised, so a guest woken by it finds the
    // outcome in the header. WORK supplies the address and trace values and is therefore freed
    // last.
    write_status(s, work->header_gpa, status, error_offset);
    journal_reset(s);
    s->cb_shadow_yield_pending = false;
    s->cb_screen_target_yield_pending = false;
    uint32_t irq = outcome_irq(status, h.flags);
    vmsvga_trace_line("VMVGA-CB-COMPLETE kind=%s header=0x%016llx context=%u id=0x%016llx "
                      "status=%u processed=%u errorOffset=%u irq=0x%08x seq=%llu depth=%u\n",
                      kind_name(work->prepend), (unsigned long long)work->header_gpa, work->context,
                      (unsigned long long)h.id, status, processed, error_offset, irq,
                      (unsigned long long)work->sequence, queue_depth(s));
    if (irq) {
        vmsvga3d_command_buffer_raise_irq(s, irq);
    }
    s->cb_queue_executed++;
    work_free(work);
    return true;
}

void vmsvga3d_layer_command_buffer_bh(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // Keeps a run started from within a running buffer from popping the next one while the first
    // is only half done.
    if (s->cb_bh_running) {
        return;
    }
    if (s->cb_start_timer) {
        timer_del(s->cb_start_timer);
    }
    s->cb_bh_running = true;
    s->cb_yield_waiting = false;
    uint32_t buffers = 0;
    uint64_t bytes = 0;
    // A yielded buffer goes before anything waiting, prepended ones included, so its commands are
    // not interleaved with another buffer's.
    vmsvga_command_buffer_work_s *work = s->cb_active_work;
    if (!work && s->cb_queue_count) {
        work = vmsvga3d_command_buffer_pop(s);
    }
    while (work) {
        s->cb_active_work = work;
        bytes += work_bytes(work);
        buffers++;
        if (!vmsvga3d_command_buffer_execute_work(s, work, true)) {
            break;
        }
        s->cb_active_work = nullptr;
        work = nullptr;
        // The first buffer runs whatever its size; further ones only while both budgets hold. The
        // count is tested before the peek, which would be null on an empty queue.
        if (buffers >= VMSVGA_CB_RUN_BUFFERS || !s->cb_queue_count ||
            bytes + work_bytes(peek(s)) > VMSVGA_CB_RUN_BYTES) {
            break;
        }
        work = vmsvga3d_command_buffer_pop(s);
    }
    s->cb_bh_running = false;
    vmsvga_trace_line("VMVGA-CB-ASYNC phase=service buffers=%u bytes=%llu depth=%u "
                      "submitted=%llu executed=%llu waiting=%u\n",
                      buffers, (unsigned long long)bytes, queue_depth(s),
                      (unsigned long long)s->cb_queue_submitted,
                      (unsigned long long)s->cb_queue_executed, s->cb_yield_waiting);
    // After a yield the retry timer takes over. Otherwise the remaining buffers get a new bottom
    // half instead of a longer loop, so the main loop can serve other events in between.
    if (!s->cb_yield_waiting && (s->cb_active_work || s->cb_queue_count) && s->cb_bh) {
        zuvo_bh_schedule(s->cb_bh);
    }
}

void vmsvga3d_layer_command_buffer_retry_timer(void *opaque)
{
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    // The conditions are tested again because a drain or discard may have dealt with the buffer
    // since the timer was set; the call then does nothing.
    if (s->cb_yield_waiting && yield_flag(s) && s->cb_active_work && s->cb_bh &&
        !s->cb_bh_running) {
        zuvo_bh_schedule(s->cb_bh);
    }
}

void vmsvga3d_layer_command_buffer_drain(vmsvga_state_s *s, const char *reason)
{
    // Called from within a running buffer, this returns with nothing drained: that buffer cannot
    // be completed from inside itself.
    if (s->cb_bh_running) {
        return;
    }
    cancel_runs(s);
    s->cb_bh_running = true;
    uint32_t buffers = 0;
    uint64_t bytes = 0;
    for (;;) {
        // A buffer that had yielded is finished first, from its saved offset. The loop then runs
        // until the lists are empty, without the bottom half's budgets, so buffers queued
        // meanwhile are included.
        vmsvga_command_buffer_work_s *work = s->cb_active_work;
        if (!work && s->cb_queue_count) {
            work = vmsvga3d_command_buffer_pop(s);
        }
        if (!work) {
            break;
        }
        s->cb_active_work = work;
        bytes += work_bytes(work);
        buffers++;
        if (!vmsvga3d_command_buffer_execute_work(s, work, false)) {
            break;
        }
        s->cb_active_work = nullptr;
        // The finished buffer may be one that was waiting after a yield. Left set, this flag would
        // keep later submissions from scheduling a start.
        s->cb_yield_waiting = false;
    }
    s->cb_bh_running = false;
    if (buffers) {
        s->cb_queue_drains++;
    }
    vmsvga_trace_line("VMVGA-CB-ASYNC phase=drain reason=%s buffers=%u bytes=%llu depth=%u "
                      "drains=%llu\n",
                      reason, buffers, (unsigned long long)bytes, queue_depth(s),
                      (unsigned long long)s->cb_queue_drains);
}

void vmsvga3d_layer_command_buffer_discard(vmsvga_state_s *s, bool publish_preempted,
                                           const char *reason)
{
    // Pending runs are cancelled first, so no timer or bottom half is left to come back for
    // buffers that are about to be freed.
    cancel_runs(s);
    vmsvga3d_screen_target_barrier_restore_live(s, false);
    // Needs the pending flag still set to release the readback, so it comes before the flags are
    // cleared at the end.
    vmsvga3d_command_buffer_shadow_pending_cancel(s);
    journal_reset(s);
    s->cb_shadow_packet_offset = 0;
    s->cb_shadow_exec_base_offset = 0;
    uint32_t buffers = 0;
    auto drop = [&](vmsvga_command_buffer_work_s *work) {
        // Without PUBLISH_PREEMPTED the buffers vanish with no word to the guest, and their
        // headers are not written.
        if (publish_preempted) {
            write_status(s, work->header_gpa, SVGA_CB_STATUS_PREEMPTED, 0);
        }
        work_free(work);
        buffers++;
    };
    if (s->cb_active_work) {
        drop(s->cb_active_work);
        s->cb_active_work = nullptr;
    }
    for (auto *list : {&s->cb_prepend_head, &s->cb_queue_head}) {
        vmsvga_command_buffer_work_s *tail = nullptr;
        while (vmsvga_command_buffer_work_s *work = unlink_head(list, &tail)) {
            drop(work);
        }
    }
    s->cb_prepend_tail = s->cb_queue_tail = nullptr;
    // Set outright because drop does not count down; the active buffer it may also have freed was
    // never part of this count.
    s->cb_queue_count = 0;
    s->cb_yield_waiting = false;
    s->cb_shadow_yield_allowed = false;
    s->cb_shadow_yield_pending = false;
    s->cb_screen_target_yield_pending = false;
    vmsvga_trace_line("VMVGA-CB-ASYNC phase=discard reason=%s buffers=%u publish=%u depth=%u\n",
                      reason, buffers, publish_preempted, queue_depth(s));
}
