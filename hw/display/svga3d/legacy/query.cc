// Occlusion queries of the legacy and guest-backed command sets. A legacy
// query keeps its state in its context and writes its 12-byte result
// through a GMR when the guest waits for it. A guest-backed query's record
// lives in a MOB: END marks it pending and queues the host query; polls on
// END, WAIT, GB_MOB_FENCE and every display refresh publish finished ones,
// the count before the state, into the record as long as it is still the
// one the guest pointed at. Waits are bounded by the renderer: a host query
// that has no answer by then is reported FAILED instead of stalling the
// guest's command stream.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"

namespace
{
// These are Direct3D 9's D3DISSUE_BEGIN, D3DISSUE_END and D3DGETDATA_FLUSH, and the four bytes of
// an occlusion count. They go to the renderer unchanged.
constexpr uint32_t kBeginFlags = 2, kEndFlags = 1, kFlush = 1, kDataSize = 4;
constexpr uint32_t kD3D9Occlusion = 9;

// Null when CID names no legacy context. The pointer leads into the context itself, so it must not
// be kept past the context's destruction.
VMSVGA3DQuery *occlusion(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    return c ? &c->occlusion : nullptr;
}

// Reports a finished legacy query to the guest. A rejected range or a failed transfer is traced
// and otherwise dropped, so the caller gets no sign of it and the command stream goes on.
void write_legacy_result(vmsvga_state_s *s, uint32_t gmr, uint32_t offset, uint32_t state,
                         uint32_t result)
{
    SVGA3dQueryResult r = {sizeof(SVGA3dQueryResult), state, result};
    if (!vmsvga_gmr_validate_range(s, gmr, offset, sizeof(r)) ||
        !vmsvga_gmr_transfer(s, gmr, offset, &r, nullptr, sizeof(r), true)) {
        vmsvga_trace_line("VMVGA-QUERY phase=write gmr=%u offset=0x%08x result=REJECT\n", gmr,
                          offset);
    }
}

// Takes a null MOB and answers false, so callers can pass the outcome of a lookup straight in. OUT
// holds a usable record only when this returns true.
bool read_record(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, SVGA3dQueryResult *out)
{
    return mob && vmsvga3d_mob_read(s, mob, offset, out, sizeof(*out));
}

// OFFSET is 64 bits wide so that a field offset added to a record near the top of the range does
// not wrap: record 0xfffffff8 plus 8 is 0x100000000, which is refused here, where 32 bits would
// have made it 0.
bool write_word(vmsvga_state_s *s, VMSVGA3DMob *mob, uint64_t offset, uint32_t value)
{
    return mob && offset + 4 <= UINT32_MAX &&
           vmsvga3d_mob_write(s, mob, (uint32_t)offset, &value, sizeof(value));
}

void trace_cancel(const VMSVGA3DGBQuery *q, const char *reason)
{
    vmsvga_trace_line("VMVGA-GB-QUERY phase=cancel cid=%u type=%u token=%llu mobid=%u "
                      "offset=0x%08x reason=%s\n",
                      q->cid, q->type, (unsigned long long)q->token, q->mobid, q->offset, reason);
}

// Unlinks, with cancellation, every pending query PRED accepts.
template <typename P> void cancel_where(vmsvga_state_s *s, const char *reason, P pred)
{
    if (!s->svga3d) {
        return;
    }
    VMSVGA3DGBQuery **link = &s->svga3d->gb_queries;
    // LINK is the address of the pointer that leads to the current entry. After a removal that
    // pointer already holds the successor, so LINK moves on only past entries that stay. Removing
    // B from A, B, C leaves LINK at A's next field, which now leads to C.
    while (*link) {
        if (pred(**link)) {
            // This drops the host query and the list entry. The guest's record is not written on
            // this path.
            vmsvga3d_gb_query_unlink_at(s, link, true, reason);
        } else {
            link = &(*link)->next;
        }
    }
}
} // namespace

// Hands a host count to a query that is waiting for one. The ISSUED test makes this a one-time
// step: the state becomes SIGNALED, so a second call before the next END returns false and cannot
// add the count twice.
bool vmsvga3d_state_query_complete(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t result)
{
    VMSVGA3DQuery *q = occlusion(s, cid);
    if (type != SVGA3D_QUERYTYPE_OCCLUSION || !q || !q->defined ||
        q->state != VMSVGA3D_QUERY_ISSUED) {
        return false;
    }
    q->result += result;
    q->state = VMSVGA3D_QUERY_SIGNALED;
    return true;
}

// ---- Legacy queries ----

bool vmsvga3d_handle_begin_query(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size < 8) {
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), type = vmsvga3d_payload_word(p, 1);
        VMSVGA3DQuery *q = occlusion(s, cid);
        if (q && type == SVGA3D_QUERYTYPE_OCCLUSION) {
            // The state is reset, count included, only after the renderer has accepted the begin.
            // A refusal clears DEFINED, which makes a later END skip the query and a later WAIT
            // report FAILED.
            if (vmsvga3d_dxvk_d3d9_query_begin(s->dxvk, cid, kD3D9Occlusion, kBeginFlags)) {
                *q = {VMSVGA3D_QUERY_BUILDING, 0, true};
            } else {
                q->defined = false;
            }
        }
        vmsvga_trace_line("VMVGA-QUERY phase=begin cid=%u type=%u context=%u defined=%u\n", cid,
                          type, q != nullptr, q && q->defined);
    });
}

bool vmsvga3d_handle_end_query(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // Four words: context, type, and the guest's GMR and offset. END only traces the last two;
        // the result goes to the place that WAIT names in its own payload.
        if (size < 16) {
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), type = vmsvga3d_payload_word(p, 1);
        VMSVGA3DQuery *q = occlusion(s, cid);
        if (q && q->defined && type == SVGA3D_QUERYTYPE_OCCLUSION) {
            // ISSUED tells WAIT that a host count is still outstanding. If the renderer refuses
            // the end there will be no count, so the query becomes undefined instead.
            if (vmsvga3d_dxvk_d3d9_query_end(s->dxvk, cid, kEndFlags)) {
                q->state = VMSVGA3D_QUERY_ISSUED;
            } else {
                q->defined = false;
            }
        }
        vmsvga_trace_line("VMVGA-QUERY phase=end cid=%u type=%u context=%u defined=%u "
                          "guest=%u:0x%08x\n",
                          cid, type, q != nullptr, q && q->defined, vmsvga3d_payload_word(p, 2),
                          vmsvga3d_payload_word(p, 3));
    });
}

bool vmsvga3d_handle_wait_for_query(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size < 16) {
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), type = vmsvga3d_payload_word(p, 1);
        uint32_t gmr = vmsvga3d_payload_word(p, 2), offset = vmsvga3d_payload_word(p, 3);
        VMSVGA3DQuery *q = occlusion(s, cid);
        // Starting from FAILED means that an unknown context, another query type or an undefined
        // query still gets a final record, with a count of 0, and the guest is not left polling.
        VMSVGA3DQueryWaitStatus status = VMSVGA3D_QUERY_WAIT_FAILED;
        uint32_t result = 0;
        if (q && q->defined && type == SVGA3D_QUERYTYPE_OCCLUSION) {
            // Outside ISSUED the stored count is the answer. A second WAIT after a finished one
            // therefore returns the same count without asking the renderer again.
            if (q->state != VMSVGA3D_QUERY_ISSUED) {
                status = VMSVGA3D_QUERY_WAIT_READY;
                result = q->result;
            } else {
                // The renderer bounds this wait; no answer by then fails
                // the query rather than the guest's stream.
                uint32_t samples = 0;
                // The count is fetched first and then folded into the query, which also moves it
                // to SIGNALED. RESULT is read back from the query because the stored count, not
                // SAMPLES, is what later waits will return.
                if (vmsvga3d_dxvk_d3d9_query_get_data(s->dxvk, cid, kDataSize, kFlush, &samples) &&
                    vmsvga3d_state_query_complete(s, cid, type, samples)) {
                    status = VMSVGA3D_QUERY_WAIT_READY;
                    result = q->result;
                } else {
                    q->defined = false;
                }
            }
        }
        // Runs for any payload of sufficient size, whether or not the query was found.
        write_legacy_result(s, gmr, offset,
                            status == VMSVGA3D_QUERY_WAIT_READY ? SVGA3D_QUERYSTATE_SUCCEEDED
                                                                : SVGA3D_QUERYSTATE_FAILED,
                            result);
        vmsvga_trace_line("VMVGA-QUERY phase=wait cid=%u type=%u status=%u result=%u defined=%u "
                          "guest=%u:0x%08x\n",
                          cid, type, status, result, q && q->defined, gmr, offset);
    });
}

// ---- Guest-backed queries ----

void vmsvga3d_gb_query_unlink_at(vmsvga_state_s *s, VMSVGA3DGBQuery **link, bool cancel_native,
                                 const char *reason)
{
    // LINK must be the address of the pointer that holds the entry, either the list head or a
    // predecessor's next field. REASON may be null only when CANCEL_NATIVE is false, because the
    // cancel trace prints it.
    if (!s->svga3d || !link || !*link) {
        return;
    }
    VMSVGA3DGBQuery *q = *link;
    // The token and the traced fields are read from the entry, so this has to come before the
    // delete.
    if (cancel_native) {
        vmsvga3d_dxvk_d3d9_gb_query_cancel(s->dxvk, q->token);
        trace_cancel(q, reason);
    }
    *link = q->next;
    // The caller's LINK now leads to the successor, so a walk goes on from the same LINK. Any
    // other copy of the entry's pointer is dead from here on.
    delete q;
}

void vmsvga3d_gb_query_cancel_context(vmsvga_state_s *s, uint32_t cid, const char *reason)
{
    cancel_where(s, reason, [&](const VMSVGA3DGBQuery &q) { return q.cid == cid; });
}

// Matches the exact start of a record. A query whose record merely overlaps this one at another
// offset is left alone.
void vmsvga3d_gb_query_cancel_target(vmsvga_state_s *s, const char *reason, uint32_t mobid,
                                     uint32_t offset)
{
    cancel_where(s, reason,
                 [&](const VMSVGA3DGBQuery &q) { return q.mobid == mobid && q.offset == offset; });
}

void vmsvga3d_gb_query_cancel_all(vmsvga_state_s *s, const char *reason)
{
    cancel_where(s, reason, [](const VMSVGA3DGBQuery &) { return true; });
}

void vmsvga3d_gb_query_unlink(vmsvga_state_s *s, uint32_t mobid, const char *reason)
{
    // Covers all pending queries whose records lie in MOBID, at whatever offset and from whatever
    // context.
    cancel_where(s, reason, [&](const VMSVGA3DGBQuery &q) { return q.mobid == mobid; });
}

bool vmsvga3d_gb_queries_pending(vmsvga_state_s *s)
{
    return s->svga3d && s->svga3d->gb_queries;
}

// Decides whether a late result may still be written. The record must lie in the same MOB object
// as at END, still say PENDING and still carry the cookie, which is the result32 value found there
// at END. If that was 0x2a and the guest has since put 0x2b there, the record belongs to something
// else and the result is dropped.
bool vmsvga3d_gb_query_target_current(vmsvga_state_s *s, const VMSVGA3DGBQuery *q)
{
    if (!s->svga3d || !s->svga3d->mobs || q->mobid == SVGA3D_INVALID_ID) {
        return false;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, q->mobid);
    SVGA3dQueryResult r;
    // Comparing the object as well as the id catches an id that has been destroyed and now names
    // another MOB.
    return mob && mob == q->mob && read_record(s, mob, q->offset, &r) && r.totalSize >= sizeof(r) &&
           r.state == SVGA3D_QUERYSTATE_PENDING && r.result32 == q->query_cookie;
}

// Checks the target again at the moment of writing. Once the final state is in place the record no
// longer says PENDING, so publishing the same entry again is refused. The return value tells
// whether the state word was written.
bool vmsvga3d_gb_query_publish(vmsvga_state_s *s, const VMSVGA3DGBQuery *q, uint32_t state,
                               uint32_t result)
{
    if (!vmsvga3d_gb_query_target_current(s, q)) {
        return false;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, q->mobid);
    // The count first: a guest polling the state never sees a final state
    // with a stale count.
    write_word(s, mob, (uint64_t)q->offset + 8, result);
    // The record is three words: size at 0, state at 4 and count at 8.
    return write_word(s, mob, (uint64_t)q->offset + 4, state);
}

// One walk serves all pollers. FILTER limits it to CID and TYPE, and a nonzero TOKEN limits it to
// one query; 0 means any token. With WAIT set, no entry that matches stays in the list: it is
// published, timed out or dropped as stale.
void vmsvga3d_d3d9_process_pending_gb_queries_filtered(vmsvga_state_s *s, bool filter, uint32_t cid,
                                                       uint32_t type, uint64_t token,
                                                       uint32_t flags, bool wait,
                                                       const char *source)
{
    if (!s->svga3d || !s->dxvk) {
        return;
    }
    VMSVGA3DGBQuery **link = &s->svga3d->gb_queries;
    while (*link) {
        VMSVGA3DGBQuery *q = *link;
        // The two limits are independent and an entry must pass both. Entries that fail are
        // stepped over and stay pending.
        if ((filter && (q->cid != cid || q->type != type)) || (token && q->token != token)) {
            link = &q->next;
            continue;
        }
        // Tested before the poll, so that no time is spent waiting for a count that has nowhere to
        // go. The host query still has to be cancelled because nothing will collect it.
        if (!vmsvga3d_gb_query_target_current(s, q)) {
            vmsvga3d_gb_query_unlink_at(s, link, true, "target-reused");
        } else {
            uint32_t value = 0;
            VMSVGA3DD3D9GBQueryPollResult r =
                vmsvga3d_dxvk_d3d9_gb_query_poll(s->dxvk, q->token, kDataSize, flags, wait, &value);
            // Still running and not asked to wait: the entry keeps its place and a later poll
            // tries again.
            if (r == VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING && !wait) {
                vmsvga_trace_line("VMVGA-GB-QUERY phase=poll cid=%u type=%u token=%llu mobid=%u "
                                  "offset=0x%08x state=PENDING source=%s\n",
                                  q->cid, q->type, (unsigned long long)q->token, q->mobid,
                                  q->offset, source);
                link = &q->next;
            } else {
                // Three outcomes arrive here: READY, FAILED, and PENDING after a wait. The last
                // two are both published as FAILED with a count of 0.
                bool ready = r == VMSVGA3D_D3D9_GB_QUERY_POLL_READY;
                if (r == VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING) {
                    // The bounded wait ran out: the host query is given up
                    // and the guest learns it failed.
                    vmsvga3d_dxvk_d3d9_gb_query_cancel(s->dxvk, q->token);
                    vmsvga_trace_line("VMVGA-GB-QUERY phase=timeout cid=%u type=%u token=%llu "
                                      "mobid=%u offset=0x%08x source=%s\n",
                                      q->cid, q->type, (unsigned long long)q->token, q->mobid,
                                      q->offset, source);
                }
                bool published = vmsvga3d_gb_query_publish(
                    s, q, ready ? SVGA3D_QUERYSTATE_SUCCEEDED : SVGA3D_QUERYSTATE_FAILED,
                    ready ? value : 0);
                vmsvga_trace_line("VMVGA-GB-QUERY phase=complete cid=%u type=%u token=%llu "
                                  "mobid=%u offset=0x%08x poll=%s result=%u publish=%s "
                                  "source=%s\n",
                                  q->cid, q->type, (unsigned long long)q->token, q->mobid,
                                  q->offset, ready ? "READY" : "FAILED", ready ? value : 0,
                                  !published ? "STALE"
                                  : ready    ? "SUCCEEDED"
                                             : "FAILED",
                                  source);
                // No cancel is asked for: the timeout branch has already done it, and a query with
                // a final answer gets none. This comes last because the trace above still reads
                // the entry.
                vmsvga3d_gb_query_unlink_at(s, link, false, nullptr);
            }
        }
        // A token stands for a single query, so once its entry has been handled the rest of the
        // list need not be searched.
        if (token) {
            return;
        }
    }
}

// Polls the whole list without waiting. The flush flag matters because a host query whose commands
// were never submitted might otherwise stay pending from poll to poll.
void vmsvga3d_d3d9_process_pending_gb_queries(vmsvga_state_s *s, const char *source)
{
    vmsvga3d_d3d9_process_pending_gb_queries_filtered(s, false, 0, 0, 0, kFlush, false, source);
}

void vmsvga3d_layer_process_pending_gb_queries(vmsvga_state_s *s)
{
    // This condition guards the guest-backed list alone. The DX queries below have their own
    // condition and are looked at even when this list is empty.
    if (s->svga3d_capable && vmsvga3d_gb_queries_pending(s)) {
        vmsvga3d_d3d9_process_pending_gb_queries_filtered(s, false, 0, 0, 0, kFlush, false,
                                                          "DISPLAY");
    }
    // A command buffer begun or yielded part-way publishes its DX queries'
    // results at its own end: between an END and a later BEGIN of the same
    // query the guest would take the earlier result for the new query's.
    if (!s->cb_active_work) {
        vmsvga3d_dx_process_pending_queries_live(s, "DISPLAY");
    }
}

namespace
{
// BEGIN names no record, so a refusal cannot be reported to the guest here and is only traced.
void begin_gb_query(vmsvga_state_s *s, uint32_t cid, uint32_t type)
{
    bool ok = vmsvga3d_legacy_context(s, cid) && type == SVGA3D_QUERYTYPE_OCCLUSION &&
              vmsvga3d_dxvk_d3d9_gb_query_begin(s->dxvk, cid, kD3D9Occlusion, kBeginFlags);
    vmsvga_trace_line("VMVGA-GB-QUERY phase=begin cid=%u type=%u result=%s\n", cid, type,
                      ok ? "OK" : "FAIL");
}

// The record is marked PENDING before the entry is queued, because the currency test accepts
// nothing else. Each way this can fail has its own cleanup below, so that no PENDING record is
// left without an entry and no ended host query without an owner.
void end_gb_query(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t mobid, uint32_t offset)
{
    // Whether the host query can run and whether the guest's record can be reached are separate
    // questions. A bad record still lets the host query end, and a missing context still lets the
    // record be marked FAILED.
    bool runs = vmsvga3d_legacy_context(s, cid) && type == SVGA3D_QUERYTYPE_OCCLUSION;
    VMSVGA3DMob *mob = mobid != SVGA3D_INVALID_ID && s->svga3d && s->svga3d->mobs
                           ? vmsvga3d_mob_get(s, mobid)
                           : nullptr;
    SVGA3dQueryResult record;
    bool target = read_record(s, mob, offset, &record);
    uint64_t token = 0;
    bool ended = false, queued = false, rewritten = false;
    if (target) {
        // Must come before the rewrite. The new record keeps the old result32, so an earlier entry
        // for this place would find its cookie and a PENDING state and publish its own count as
        // the new query's.
        vmsvga3d_gb_query_cancel_target(s, "target-reissued", mobid, offset);
        // The result32 word is written back unchanged because it serves as the cookie until the
        // count replaces it. The size is set to 12 whatever the guest had there, which the
        // currency test needs.
        SVGA3dQueryResult pending = {sizeof(pending), SVGA3D_QUERYSTATE_PENDING, record.result32};
        rewritten = vmsvga3d_mob_write(s, mob, offset, &pending, sizeof(pending));
    }
    if (runs) {
        ended = vmsvga3d_dxvk_d3d9_gb_query_end(s->dxvk, cid, kD3D9Occlusion, kEndFlags, &token);
    }
    if (rewritten && ended) {
        // A failed allocation is not fatal: QUEUED stays false and the two cleanups below fail the
        // record and release the host query.
        auto *q = new (std::nothrow) VMSVGA3DGBQuery{};
        if (q) {
            *q = {token, cid, type, mobid, offset, record.result32, mob, s->svga3d->gb_queries};
            // New entries go to the head, so the list runs from the newest query to the oldest.
            s->svga3d->gb_queries = q;
            queued = true;
        }
    }
    // No entry exists that could ever finish this record, so it gets its final state now, again
    // with the count ahead of the state.
    if (rewritten && !queued) {
        write_word(s, mob, (uint64_t)offset + 8, 0);
        write_word(s, mob, (uint64_t)offset + 4, SVGA3D_QUERYSTATE_FAILED);
    }
    if (ended && !queued) {
        // Nothing waits for this host query: end and release it at once so
        // that the host's begins and ends stay paired.
        vmsvga3d_dxvk_d3d9_gb_query_cancel(s->dxvk, token);
    }
    vmsvga_trace_line("VMVGA-GB-QUERY phase=end cid=%u type=%u token=%llu mobid=%u offset=0x%08x "
                      "cookie=0x%08x target=%u queued=%u state=%s result=%s\n",
                      cid, type, (unsigned long long)token, mobid, offset,
                      target ? record.result32 : 0, rewritten, queued,
                      queued ? "PENDING" : "FAILED", ended ? "OK" : "FAIL");
    // Polls just this query, with neither flush nor wait, in case the answer is already there.
    // Otherwise it stays queued for the later polls.
    if (queued) {
        vmsvga3d_d3d9_process_pending_gb_queries_filtered(s, true, cid, type, token, 0, false,
                                                          "END");
    }
}

void wait_gb_query(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t mobid, uint32_t offset)
{
    VMSVGA3DMob *mob = mobid != SVGA3D_INVALID_ID ? vmsvga3d_mob_get(s, mobid) : nullptr;
    SVGA3dQueryResult record;
    // A record that already holds a final state needs no wait, and neither does one that cannot be
    // read.
    bool pending = read_record(s, mob, offset, &record) && record.totalSize >= sizeof(record) &&
                   record.state == SVGA3D_QUERYSTATE_PENDING;
    vmsvga_trace_line("VMVGA-GB-QUERY phase=wait cid=%u type=%u mobid=%u offset=0x%08x "
                      "pending=%u\n",
                      cid, type, mobid, offset, pending);
    if (pending && type == SVGA3D_QUERYTYPE_OCCLUSION) {
        // The token is 0, so this finishes all of the context's pending occlusion queries, not
        // just the one whose record was named. With three ENDs outstanding, one WAIT settles all
        // three.
        vmsvga3d_d3d9_process_pending_gb_queries_filtered(s, true, cid, SVGA3D_QUERYTYPE_OCCLUSION,
                                                          0, kFlush, true, "WAIT");
    }
}
} // namespace

bool vmsvga3d_handle_gb_query(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // BEGIN carries the context and type; the other commands add a MOB id and an offset.
        uint32_t need = cmd == SVGA_3D_CMD_BEGIN_GB_QUERY ? 8 : 16;
        if (size < need) {
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), type = vmsvga3d_payload_word(p, 1);
        if (cmd == SVGA_3D_CMD_BEGIN_GB_QUERY) {
            begin_gb_query(s, cid, type);
        } else if (cmd == SVGA_3D_CMD_END_GB_QUERY) {
            end_gb_query(s, cid, type, vmsvga3d_payload_word(p, 2), vmsvga3d_payload_word(p, 3));
        } else {
            // Any command other than BEGIN and END is handled as a WAIT, so this handler must be
            // registered for the three guest-backed query commands alone.
            wait_gb_query(s, cid, type, vmsvga3d_payload_word(p, 2), vmsvga3d_payload_word(p, 3));
        }
    });
}
