// DX queries. A query is one entry of its context's query table plus a
// Direct3D 11 query (or predicate) of the host renderer. The guest names a
// MOB and an offset for a 32-bit state word followed by the result; a
// result reaches it when a poll finds the host query done: right after
// END, on a MOVE, after each command buffer and on each display refresh,
// except that while a command buffer runs (or waits part-way) END and the
// refresh leave it to the buffer's end, since a later command of it may
// begin the query again. Polls never wait, and the state word is always
// written after the data.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/query.h"
#include "util/log.h"

#include <algorithm>
#include <cstring>

namespace
{
// Host and guest sizes are kept apart because they can differ: a plain occlusion count takes 8
// bytes on the host and 4 in the guest.
struct TypeRow {
    const char *name;
    // Several guest types can share one host kind; OCCLUSION and OCCLUSION64 both use kind 1 and
    // differ only in how much of the count the guest receives.
    uint32_t d3d_query;
    uint32_t d3d_size;
    uint32_t svga_size;
    bool boolean_result;
};

// By SVGA3D query type: the trace name, the Direct3D 11 query kind and
// the result sizes of both sides.
constexpr TypeRow kTypes[SVGA3D_QUERYTYPE_DX_MAX] = {
    {"OCCLUSION", 1, 8, 4, false},
    {"TIMESTAMP", 2, 8, 8, false},
    {"TIMESTAMP_DISJOINT", 3, 16, 16, false},
    {"PIPELINE_STATS", 4, 88, 88, false},
    {"OCCLUSION_PREDICATE", 5, 4, 4, true},
    {"SO_STATS", 6, 16, 16, false},
    {"SO_OVERFLOW_PREDICATE", 7, 4, 4, true},
    {"OCCLUSION64", 1, 8, 8, false},
    {"SO_STATS_STREAM0", 8, 16, 16, false},
    {"SO_STATS_STREAM1", 10, 16, 16, false},
    {"SO_STATS_STREAM2", 12, 16, 16, false},
    {"SO_STATS_STREAM3", 14, 16, 16, false},
    {"SO_PRED_STREAM0", 9, 4, 4, true},
    {"SO_PRED_STREAM1", 11, 4, 4, true},
    {"SO_PRED_STREAM2", 13, 4, 4, true},
    {"SO_PRED_STREAM3", 15, 4, 4, true},
};

// The stride of the query table. query_table rejects a table whose recorded entry size differs
// from it.
constexpr uint32_t kEntrySize = sizeof(SVGACOTableDXQueryEntry);
// The bound for context ids used to index dx_contexts or taken from a command.
constexpr uint32_t kMaxContexts = 256;

bool hint(uint32_t flags)
{
    return flags & SVGA3D_DXQUERY_FLAG_PREDICATEHINT;
}

// The level of TYPE with FLAGS: a predicate hint belongs to the occlusion
// predicate among the vgpu10 types; the vgpu11 ones take any flags.
VMSVGA3DD3D10Level type_level(uint32_t type, uint32_t flags)
{
    // This bound also guards kTypes: callers index the table only after this function has returned
    // a valid level.
    if (type >= SVGA3D_QUERYTYPE_DX_MAX) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Relies on the stream types having the highest numbers. They return before the hint test, so
    // a hint is not refused for them.
    if (type >= SVGA3D_QUERYTYPE_SOSTATS_STREAM0) {
        return VMSVGA3D_D3D10_LEVEL_11_0;
    }
    if (hint(flags) && type != SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

bool renderer_ready(vmsvga_state_s *s)
{
    // The state pointers are tested first because both readiness calls read the host renderer
    // through s.
    return s && s->svga3d && vmsvga3d_dxvk_ready(s->dxvk) && vmsvga3d_dxvk_d3d11_ready(s->dxvk);
}

const char *name_of(uint32_t type)
{
    return vmsvga3d_dx_query_type_name(type);
}

VMSVGA3DMob *mob_of(vmsvga_state_s *s, uint32_t mobid)
{
    // The invalid id means that no MOB is bound and is answered without a lookup. Callers treat it
    // the same as a MOB that no longer exists, apart from logging.
    return mobid == SVGA3D_INVALID_ID ? nullptr : vmsvga3d_mob_get(s, mobid);
}

// SIZE bytes at OFFSET of MOB, into the guest (WRITE) or out of it; false
// when any byte would fall outside the MOB.
bool mob_transfer(vmsvga_state_s *s, VMSVGA3DMob *mob, uint64_t offset, const void *src, void *dst,
                  uint32_t size, bool write)
{
    // The offset is 64 bits wide so that an entry offset near the top of the 32-bit range, plus 4
    // for the state word, plus the size, cannot wrap to a small number and pass. A null MOB fails
    // here too, so callers need not test for it.
    if (!mob || offset + size > mob->gbo.size) {
        return false;
    }
    // One of src and dst is null, according to the direction of the transfer.
    VMSVGA3DGBOCursor cursor;
    return vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, &cursor, (uint32_t)offset, src, dst, size,
                                        write);
}

bool write_state(vmsvga_state_s *s, VMSVGA3DMob *mob, uint32_t offset, uint32_t state)
{
    // Fails quietly without a MOB or when the four bytes do not fit; the caller decides whether
    // that matters.
    return mob_transfer(s, mob, offset, &state, nullptr, sizeof(state), true);
}

const char *ok(bool b)
{
    return b ? "OK" : "FAIL";
}

// Diagnostics: the state word read back after a write.
void trace_state_verify(vmsvga_state_s *s, const char *stage, uint32_t cid, uint32_t query_id,
                        uint32_t mobid, uint32_t offset, VMSVGA3DMob *mob, bool written,
                        uint32_t expected)
{
    // Reading guest memory back costs a transfer, so nothing is done unless tracing is on.
    if (!vmsvga_trace_enabled()) {
        return;
    }
    uint32_t state = 0xFFFFFFFFu;
    // On a failed read the word is put back to all ones, so that a partial transfer is not printed
    // as a state.
    bool read = mob_transfer(s, mob, offset, nullptr, &state, sizeof(state), false);
    if (!read) {
        state = 0xFFFFFFFFu;
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-GUEST-STATE stage=%s cid=%u query=%u mobid=%u offset=%u "
                      "write=%s verify=%s state=0x%08x expected=0x%08x match=%u\n",
                      stage, cid, query_id, mobid, offset, ok(written), ok(read), state, expected,
                      read && state == expected);
}

// The result record (state word, then SIZE bytes of DATA) read back and
// compared, for diagnostics only.
void trace_record_verify(vmsvga_state_s *s, const char *source, const char *stage, uint32_t cid,
                         uint32_t query_id, uint32_t type, VMSVGA3DMob *mob, uint32_t mobid,
                         uint32_t offset, uint32_t expected, const uint8_t *data, uint32_t size)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    // Sized for the largest record: the state word plus the largest result. The size is clamped to
    // match before anything is read.
    uint8_t record[4 + VMSVGA3D_DXQUERY_MAX_RESULT] = {};
    size = std::min(size, VMSVGA3D_DXQUERY_MAX_RESULT);
    bool read = mob_transfer(s, mob, offset, nullptr, record, 4 + size, false);
    uint32_t state = 0xFFFFFFFFu;
    if (read) {
        memcpy(&state, record, sizeof(state));
    }
    // A record without data, as after a failed query, counts as a data match once the read itself
    // succeeded.
    bool data_match = read && (!size || memcmp(record + 4, data, size) == 0);
    vmsvga_trace_line("VMVGA-DX-QUERY-VERIFY source=%s cid=%u query=%u mobid=%u offset=%u "
                      "read=%s state=0x%08x expected=0x%08x state-match=%u data-match=%u\n",
                      source, cid, query_id, mobid, offset, ok(read), state, expected,
                      read && state == expected, data_match);
    if (read && size) {
        vmsvga3d_d3d10_query_trace_data(stage, cid, query_id, type, record + 4, size);
    }
}

// What a finished query leaves in the guest: the converted result and
// then SUCCEEDED, or FAILED alone. A result that does not fit in the MOB
// leaves no SUCCEEDED word either (state_written false).
struct Published {
    bool state_written = false;
    bool data_written = false;
    // Lets the trace tell a write that was not attempted (SKIP) from one that failed (FAIL).
    bool mob_present = false;
};

Published publish(vmsvga_state_s *s, uint32_t cid, uint32_t query_id, uint32_t mobid,
                  uint32_t offset, const uint8_t *svga, uint32_t svga_size, bool failed)
{
    Published p;
    // The MOB is looked up now and not remembered from BEGIN, because the guest may have destroyed
    // or rebound it while the host query was running.
    VMSVGA3DMob *mob = mob_of(s, mobid);
    p.mob_present = mob != nullptr;
    if (!mob) {
        // A query with no MOB bound is legitimate and passes silently; only an id that no longer
        // resolves is logged.
        if (mobid != SVGA3D_INVALID_ID) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: DX query %u of context %u finished after its MOB %u went away; "
                          "result dropped\n",
                          query_id, cid, mobid);
        }
        return p;
    }
    if (!failed) {
        // Data goes in before the state word, since a guest that sees SUCCEEDED may read the
        // result at once. For an occlusion query at offset 64, the count lands at 68 to 71 first
        // and then the state at 64.
        p.data_written = mob_transfer(s, mob, (uint64_t)offset + 4, svga, nullptr, svga_size, true);
    }
    // If the data could not be written the state word is withheld as well, so the guest is never
    // told of a result that is not there.
    if (failed || p.data_written) {
        p.state_written = write_state(
            s, mob, offset, failed ? SVGA3D_QUERYSTATE_FAILED : SVGA3D_QUERYSTATE_SUCCEEDED);
    }
    if (!p.state_written) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX query %u of context %u: record at %u (%u bytes) outside MOB %u\n",
                      query_id, cid, offset, 4 + svga_size, mobid);
    }
    return p;
}

const char *written(bool attempted, bool done)
{
    // The first argument says whether the write was tried at all, the second how it ended.
    return !attempted ? "SKIP" : ok(done);
}

// The query table of CONTEXT when its layout is whole: 16-byte entries
// and a host copy holding every one of them.
const VMSVGA3DDXCOTable *query_table(VMSVGA3DDXContext *context)
{
    // Accepts null so that callers can pass the result of a context lookup, or a raw slot of
    // dx_contexts, directly.
    if (!context) {
        return nullptr;
    }
    const VMSVGA3DDXCOTable &t = context->cotables[SVGA_COTABLE_DXQUERY];
    // The product is computed in 64 bits, so a huge capacity cannot wrap and appear to fit. With
    // 16-byte entries, 256 entries need a host copy of at least 4096 bytes. table_entry depends on
    // this check.
    if (t.entry_size != kEntrySize || !t.host ||
        (uint64_t)t.host_size < (uint64_t)t.capacity_entries * kEntrySize) {
        return nullptr;
    }
    return &t;
}

SVGACOTableDXQueryEntry *table_entry(const VMSVGA3DDXCOTable *t, uint32_t index)
{
    // Does no range check: index must be below capacity_entries of a table that query_table
    // returned. The pointer leads into the table's host copy, so writes through it change the
    // table itself.
    return reinterpret_cast<SVGACOTableDXQueryEntry *>(t->host + (size_t)index * kEntrySize);
}

// The checks BEGIN and END share: the renderer, the entry, a type this
// adapter accepts and a valid plan.
SVGACOTableDXQueryEntry *checked_entry(vmsvga_state_s *s, uint32_t cid, uint32_t query_id,
                                       VMSVGA3DD3D10QueryExecutionPlan *plan)
{
    // The caller may use the plan only when an entry is returned; on every null return it may be
    // unset.
    if (!renderer_ready(s)) {
        return nullptr;
    }
    SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, query_id);
    if (!e) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX context %u has no query %u\n", cid, query_id);
        return nullptr;
    }
    // Type and flags are read from the table entry, not from the command, so they are validated
    // again on each BEGIN and END.
    if (!vmsvga3d_dx_query_type_usable(s, e->type) ||
        !vmsvga3d_d3d10_query_execution_plan(e->type, e->flags, plan)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX query %u of context %u has type %u flags 0x%x\n",
                      query_id, cid, e->type, e->flags);
        return nullptr;
    }
    return e;
}
} // namespace

// ---- Pure steps ----

const char *vmsvga3d_dx_query_type_name(uint32_t type)
{
    // Any number is accepted, so trace lines can pass the type of an entry that was destroyed or
    // never defined.
    return type < SVGA3D_QUERYTYPE_DX_MAX ? kTypes[type].name : "INVALID";
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_info(uint32_t type, uint32_t flags,
                                             VMSVGA3DD3D10QueryInfo *out)
{
    VMSVGA3DD3D10Level level = type_level(type, flags);
    // The level must be tested before the table is indexed, as an invalid level may mean a type
    // beyond its end.
    if (!out || !level) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    const TypeRow &row = kTypes[type];
    *out = {};
    out->d3d_query = row.d3d_query;
    out->svga_result_size = row.svga_size;
    out->d3d_result_size = row.d3d_size;
    out->boolean_result = row.boolean_result;
    out->predicate_hint = hint(flags);
    return level;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_query_info(uint32_t type, uint32_t flags,
                                             VMSVGA3DD3D10QueryInfo *out)
{
    // Reports the one feature level for whatever the vgpu10 lookup accepts, the stream types
    // included, and fills out in the same way.
    return vmsvga3d_d3d10_query_info(type, flags, out) ? VMSVGA3D_D3D11_LEVEL_11_0
                                                       : VMSVGA3D_D3D11_LEVEL_INVALID;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_execution_plan(uint32_t type, uint32_t flags,
                                                       VMSVGA3DD3D10QueryExecutionPlan *out)
{
    VMSVGA3DD3D10QueryInfo info;
    // The plan is derived from the type and flags alone and touches no state, so it can be
    // recomputed whenever an entry is used.
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_query_info(type, flags, &info);
    if (!out || !level) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *out = {};
    out->d3d_query = info.d3d_query;
    // The hint is the only flag passed on to the host when the query is created.
    out->misc_flags = flags & SVGA3D_DXQUERY_FLAG_PREDICATEHINT;
    out->svga_result_size = info.svga_result_size;
    out->d3d_result_size = info.d3d_result_size;
    // A timestamp is a single point in time, so it has no BEGIN. BEGIN and END both branch on this
    // field.
    out->issue_begin = type != SVGA3D_QUERYTYPE_TIMESTAMP;
    out->issue_end = true;
    // A hinted predicate has no result to fetch, so nothing polls it: END returns without a poll,
    // and the pending scan and MOVE pass over it.
    out->get_data_after_end = !info.predicate_hint;
    out->readback_is_noop = true;
    return level;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_result(uint32_t type, const void *data, uint32_t size,
                                               void *out, uint32_t *out_size)
{
    // The flags do not affect the layout, so the type is looked up without them.
    VMSVGA3DD3D10Level level = type_level(type, 0);
    // The size comparison comes last, because it indexes the table and is valid only for a type
    // that got a level. Host data shorter than the type's result is refused; longer data is
    // accepted and the excess ignored.
    if (!level || !data || !out || !out_size || size < kTypes[type].d3d_size) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    const auto *src = static_cast<const uint8_t *>(data);
    auto *dst = static_cast<uint8_t *>(out);
    uint32_t svga_size = kTypes[type].svga_size;
    // The output buffer must hold the guest size of the type, at most 88 bytes.
    memset(dst, 0, svga_size);
    switch (type) {
    case SVGA3D_QUERYTYPE_OCCLUSION:
        // The guest's occlusion count is 32 bits: the low half of the host's.
        memcpy(dst, src, 4);
        break;
    case SVGA3D_QUERYTYPE_TIMESTAMPDISJOINT: {
        SVGADXTimestampDisjointQueryResult r = {};
        // Field by field: 8 bytes of frequency, then the 4-byte flag. The host structure ends in 4
        // bytes of padding, which are not copied, so the guest sees zeros and not leftover bytes.
        memcpy(&r.realFrequency, src, 8);
        memcpy(&r.disjoint, src + 8, 4);
        memcpy(dst, &r, sizeof(r));
        break;
    }
    default:
        // Timestamps, 64-bit occlusion counts, the eleven pipeline counters,
        // the two stream-output counts and the predicates' booleans are laid
        // out alike on both sides.
        memcpy(dst, src, svga_size);
        break;
    }
    *out_size = svga_size;
    return level;
}

// ---- Entry operations ----

namespace
{
VMSVGA3DD3D10Level define_entry(const SVGA3dCmdDXDefineQuery *cmd, SVGACOTableDXQueryEntry *entry,
                                uint32_t type_limit)
{
    // type_limit is exclusive and is the only difference between the two public variants. It also
    // keeps the type small enough for the 8-bit field below.
    if (!cmd || !entry || cmd->type >= type_limit) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // A refused combination leaves the entry exactly as it was.
    VMSVGA3DD3D10Level level = type_level(cmd->type, cmd->flags);
    if (!level) {
        return level;
    }
    entry->type = (uint8_t)cmd->type;
    entry->state = VMSVGA3D_DXQUERY_STATE_IDLE;
    entry->flags = cmd->flags;
    // A new query has no place for its result until the guest binds a MOB. Redefining an existing
    // entry drops its old binding and offset too.
    entry->mobid = SVGA3D_INVALID_ID;
    entry->offset = 0;
    return level;
}
} // namespace

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_define_entry(const SVGA3dCmdDXDefineQuery *cmd,
                                                     SVGACOTableDXQueryEntry *entry)
{
    // Stops at the first stream type, so this variant accepts the vgpu10 types only.
    return define_entry(cmd, entry, SVGA3D_QUERYTYPE_SOSTATS_STREAM0);
}

VMSVGA3DD3D10Level vmsvga3d_d3d11_query_define_entry(const SVGA3dCmdDXDefineQuery *cmd,
                                                     SVGACOTableDXQueryEntry *entry)
{
    // Accepts every type in the table, the per-stream ones included.
    return define_entry(cmd, entry, SVGA3D_QUERYTYPE_DX_MAX);
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_destroy_entry(SVGACOTableDXQueryEntry *entry)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Marking the type as none makes the bulk bind pass over the entry, and the invalid state
    // makes BEGIN, END and MOVE refuse it.
    entry->type = VMSVGA3D_DXQUERY_TYPE_NONE;
    entry->state = VMSVGA3D_DXQUERY_STATE_INVALID;
    entry->flags = 0;
    entry->mobid = SVGA3D_INVALID_ID;
    entry->offset = 0;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_bind_entry(SVGACOTableDXQueryEntry *entry, uint32_t mobid)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Stores the id as given. Whether it names a MOB is the caller's concern, and it is resolved
    // again when a result is written.
    entry->mobid = mobid;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_set_offset(SVGACOTableDXQueryEntry *entry, uint32_t offset)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // The offset is not compared with the MOB here, as the two may be set in either order. The
    // range check happens when something is written.
    entry->offset = offset;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_query_bind_all(SVGACOTableDXQueryEntry *entries, uint32_t count,
                                                 uint32_t mobid)
{
    // A null array is acceptable only when the count is zero.
    if (!entries && count) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Unused entries keep their invalid binding.
        if (entries[i].type != VMSVGA3D_DXQUERY_TYPE_NONE) {
            entries[i].mobid = mobid;
        }
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

SVGACOTableDXQueryEntry *vmsvga3d_dx_query_entry(vmsvga_state_s *s, uint32_t cid, uint32_t query_id)
{
    // One lookup covers a missing context, a table with a bad layout and an id beyond the
    // capacity: all give null. The result points into the table, so it should not be kept across
    // anything that may replace the table.
    const VMSVGA3DDXCOTable *t = query_table(vmsvga3d_dx_context_get(s, cid));
    return t && query_id < t->capacity_entries ? table_entry(t, query_id) : nullptr;
}

bool vmsvga3d_dx_query_type_usable(const vmsvga_state_s *s, uint32_t type)
{
    // Without a state pointer only the vgpu10 types are usable, because the generation cannot be
    // known.
    return type < SVGA3D_QUERYTYPE_SOSTATS_STREAM0 ||
           (type < SVGA3D_QUERYTYPE_DX_MAX && s && s->vgpu_generation == VMSVGA_VGPU_11);
}

// ---- Diagnostics ----

void vmsvga3d_d3d10_query_trace_data(const char *stage, uint32_t cid, uint32_t query_id,
                                     uint32_t type, const void *data, uint32_t size)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    // Eleven 64-bit words are 88 bytes, the size of the largest result, the pipeline counters.
    // Shorter results leave the remaining words zero, and a null data pointer prints zeros
    // throughout.
    unsigned long long q[11] = {};
    if (data) {
        memcpy(q, data, std::min<uint32_t>(size, sizeof(q)));
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-DATA stage=%s cid=%u query=%u type=%u(%s) size=%u "
                      "q0=0x%016llx q1=0x%016llx q2=0x%016llx q3=0x%016llx q4=0x%016llx "
                      "q5=0x%016llx q6=0x%016llx q7=0x%016llx q8=0x%016llx q9=0x%016llx "
                      "q10=0x%016llx\n",
                      stage, cid, query_id, type, name_of(type), size, q[0], q[1], q[2], q[3], q[4],
                      q[5], q[6], q[7], q[8], q[9], q[10]);
}

// ---- BEGIN, END, polls ----

bool vmsvga3d_d3d10_query_begin_live(vmsvga_state_s *s, uint32_t cid,
                                     const SVGA3dCmdDXBeginQuery *cmd)
{
    VMSVGA3DD3D10QueryExecutionPlan plan;
    // A null command gives a null entry, so one test below covers both.
    SVGACOTableDXQueryEntry *e = cmd ? checked_entry(s, cid, cmd->queryId, &plan) : nullptr;
    if (!e) {
        return false;
    }
    uint32_t qid = cmd->queryId, type = e->type;
    // BEGIN on a timestamp succeeds without doing anything; its state changes only at END.
    if (!plan.issue_begin) {
        return true;
    }
    // A second BEGIN without an END closes the running query first. That END leaves the entry
    // PENDING, or FINISHED if its poll already found the result, and the state test below accepts
    // either.
    if (e->state == VMSVGA3D_DXQUERY_STATE_ACTIVE) {
        SVGA3dCmdDXEndQuery end = {qid};
        if (!vmsvga3d_d3d10_query_end_live(s, cid, &end)) {
            return false;
        }
    }
    // PENDING is accepted, so a guest may start again before the last result was collected. Only
    // the new sample is then reported.
    if (e->state != VMSVGA3D_DXQUERY_STATE_IDLE && e->state != VMSVGA3D_DXQUERY_STATE_PENDING &&
        e->state != VMSVGA3D_DXQUERY_STATE_FINISHED) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: BEGIN of DX query %u of context %u in state %u\n",
                      qid, cid, e->state);
        return false;
    }
    // May be null. The query still runs on the host, and a MOB bound before it finishes will
    // receive the result.
    VMSVGA3DMob *mob = mob_of(s, e->mobid);
    vmsvga_trace_line("VMVGA-DX-QUERY-BEGIN cid=%u query=%u type=%u(%s) qdstate=%u flags=0x%08x "
                      "mobid=%u offset=%u issue=1\n",
                      cid, qid, type, name_of(type), e->state, e->flags, e->mobid, e->offset);
    // On failure the guest's word becomes FAILED, so that it does not wait for a result that will
    // not come. The entry's state stays as it was.
    if (!vmsvga3d_dxvk_d3d11_query_begin(s->dxvk, cid, qid, true)) {
        bool state_written = write_state(s, mob, e->offset, SVGA3D_QUERYSTATE_FAILED);
        vmsvga_trace_line("VMVGA-DX-QUERY-BEGIN cid=%u query=%u type=%u(%s) result=FAIL "
                          "state-write=%s\n",
                          cid, qid, type, name_of(type), written(mob, state_written));
        return false;
    }
    // Set only after the host has begun the query, so ACTIVE always has a host query behind it
    // when END arrives.
    e->state = VMSVGA3D_DXQUERY_STATE_ACTIVE;
    if (mob) {
        // This replaces the SUCCEEDED of an earlier run, which the guest could otherwise take for
        // the new result. A failed write is only traced; BEGIN still succeeds.
        bool state_written = write_state(s, mob, e->offset, SVGA3D_QUERYSTATE_PENDING);
        trace_state_verify(s, "BEGIN", cid, qid, e->mobid, e->offset, mob, state_written,
                           SVGA3D_QUERYSTATE_PENDING);
    } else {
        vmsvga_trace_line("VMVGA-DX-QUERY-GUEST-STATE stage=BEGIN cid=%u query=%u mobid=%u "
                          "offset=%u write=SKIP reason=missing-mob\n",
                          cid, qid, e->mobid, e->offset);
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-BEGIN cid=%u query=%u type=%u(%s) result=OK qdstate=%u\n",
                      cid, qid, type, name_of(type), e->state);
    return true;
}

bool vmsvga3d_d3d10_query_end_live(vmsvga_state_s *s, uint32_t cid, const SVGA3dCmdDXEndQuery *cmd)
{
    VMSVGA3DD3D10QueryExecutionPlan plan;
    SVGACOTableDXQueryEntry *e = cmd ? checked_entry(s, cid, cmd->queryId, &plan) : nullptr;
    if (!e) {
        return false;
    }
    uint32_t qid = cmd->queryId, type = e->type;
    // A query without a Begin (the timestamp) is issued by each END anew,
    // so a finished one takes the next END as the start of a new sample.
    if (e->state == VMSVGA3D_DXQUERY_STATE_FINISHED && plan.issue_begin) {
        return true;
    }
    // An END while the previous one is still PENDING is refused, for timestamps as well: the host
    // query is still busy with the first sample.
    if (e->state != VMSVGA3D_DXQUERY_STATE_IDLE && e->state != VMSVGA3D_DXQUERY_STATE_ACTIVE &&
        !(e->state == VMSVGA3D_DXQUERY_STATE_FINISHED && !plan.issue_begin)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: END of DX query %u of context %u in state %u\n", qid,
                      cid, e->state);
        return false;
    }
    // Other types get their PENDING word at BEGIN. A timestamp has no such step, so the word is
    // written here, before the query is issued, to clear the state of the previous sample.
    if (type == SVGA3D_QUERYTYPE_TIMESTAMP) {
        VMSVGA3DMob *mob = mob_of(s, e->mobid);
        if (mob) {
            bool state_written = write_state(s, mob, e->offset, SVGA3D_QUERYSTATE_PENDING);
            trace_state_verify(s, "TIMESTAMP-END", cid, qid, e->mobid, e->offset, mob,
                               state_written, SVGA3D_QUERYSTATE_PENDING);
        }
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-END cid=%u query=%u type=%u(%s) qdstate=%u flags=0x%08x "
                      "mobid=%u offset=%u issue=%u\n",
                      cid, qid, type, name_of(type), e->state, e->flags, e->mobid, e->offset,
                      plan.issue_end);
    // Changed before the host call, so that the scan over ended queries covers the entry. It is
    // not set back if the call fails.
    e->state = VMSVGA3D_DXQUERY_STATE_PENDING;
    if (!vmsvga3d_dxvk_d3d11_query_end(s->dxvk, cid, qid, plan.issue_end)) {
        vmsvga_trace_line("VMVGA-DX-QUERY-END cid=%u query=%u type=%u(%s) result=FAIL\n", cid, qid,
                          type, name_of(type));
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-END cid=%u query=%u type=%u(%s) result=OK "
                      "native-pending=%u\n",
                      cid, qid, type, name_of(type),
                      vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cid, qid));
    // Inside a command buffer the poll waits for the buffer's end: a later
    // command of it may begin this query again, and a result published
    // before that BEGIN is seen by the guest, which already waits for the
    // new query on the same record, as the new query's.
    return !plan.get_data_after_end || vmsvga3d_dx_query_polls_deferred(s) ||
           vmsvga3d_d3d10_query_poll_live(s, cid, qid, "END") != VMSVGA3D_D3D10_QUERY_POLL_FAILED;
}

bool vmsvga3d_dx_query_polls_deferred(const vmsvga_state_s *s)
{
    // True while the state holds a command buffer in progress. Without a state pointer nothing is
    // deferred.
    return s && s->cb_active_work;
}

VMSVGA3DD3D10QueryPollResult vmsvga3d_d3d10_query_poll_live(vmsvga_state_s *s, uint32_t cid,
                                                            uint32_t query_id, const char *source)
{
    if (!renderer_ready(s)) {
        vmsvga_trace_line("VMVGA-DX-QUERY-POLL source=%s cid=%u query=%u result=FAIL "
                          "reason=not-ready\n",
                          source, cid, query_id);
        return VMSVGA3D_D3D10_QUERY_POLL_FAILED;
    }
    SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, query_id);
    if (!e) {
        vmsvga_trace_line("VMVGA-DX-QUERY-POLL source=%s cid=%u query=%u result=FAIL "
                          "reason=no-entry\n",
                          source, cid, query_id);
        return VMSVGA3D_D3D10_QUERY_POLL_FAILED;
    }
    // The host keeps its own record of which queries were ended and not yet collected. Asking for
    // data outside that span is refused without touching the guest's record.
    if (!vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cid, query_id)) {
        vmsvga_trace_line("VMVGA-DX-QUERY-POLL source=%s cid=%u query=%u qdstate=%u result=FAIL "
                          "reason=native-not-pending\n",
                          source, cid, query_id, e->state);
        return VMSVGA3D_D3D10_QUERY_POLL_FAILED;
    }
    // Copied out once, so that the publishing, the trace and the verification below all refer to
    // the same place in guest memory.
    uint32_t type = e->type, flags = e->flags, mobid = e->mobid, offset = e->offset;
    vmsvga_trace_line("VMVGA-DX-QUERY-POLL source=%s cid=%u query=%u type=%u(%s) qdstate=%u "
                      "flags=0x%08x mobid=%u offset=%u native-pending=1 action=GETDATA\n",
                      source, cid, query_id, type, name_of(type), e->state, flags, mobid, offset);
    VMSVGA3DD3D10QueryExecutionPlan plan;
    // The size test protects the fixed buffer below. A hinted predicate is turned away here as
    // well, because it has no data to fetch.
    if (!vmsvga3d_dx_query_type_usable(s, type) ||
        !vmsvga3d_d3d10_query_execution_plan(type, flags, &plan) || !plan.get_data_after_end ||
        plan.d3d_result_size > VMSVGA3D_DXQUERY_MAX_RESULT) {
        vmsvga_trace_line("VMVGA-DX-QUERY-POLL source=%s cid=%u query=%u type=%u(%s) result=FAIL "
                          "reason=invalid-plan\n",
                          source, cid, query_id, type, name_of(type));
        return VMSVGA3D_D3D10_QUERY_POLL_FAILED;
    }
    uint8_t data[VMSVGA3D_DXQUERY_MAX_RESULT] = {};
    bool ready = false;
    bool call = vmsvga3d_dxvk_d3d11_query_get_data(
        s->dxvk, cid, query_id, data, plan.d3d_result_size, plan.getdata_flags, &ready);
    vmsvga_trace_line("VMVGA-DX-QUERY-POLL-RESULT source=%s cid=%u query=%u type=%u(%s) call=%s "
                      "ready=%u d3d-size=%u\n",
                      source, cid, query_id, type, name_of(type), ok(call), ready,
                      plan.d3d_result_size);
    // Not ready is the one outcome that changes nothing: entry and guest record stay PENDING and
    // the next poll asks again.
    if (call && !ready) {
        return VMSVGA3D_D3D10_QUERY_POLL_PENDING;
    }
    uint8_t svga[VMSVGA3D_DXQUERY_MAX_RESULT] = {};
    uint32_t svga_size = 0;
    // A failed host call is final. The guest gets FAILED and the entry becomes FINISHED, so later
    // scans do not retry it.
    bool failed = !call;
    if (call) {
        vmsvga3d_d3d10_query_trace_data("NATIVE", cid, query_id, type, data, plan.d3d_result_size);
        // A result that cannot be converted is reported to the guest in the same way as a failed
        // host call.
        failed = !vmsvga3d_d3d10_query_result(type, data, plan.d3d_result_size, svga, &svga_size);
    }
    if (!failed) {
        vmsvga3d_d3d10_query_trace_data("SVGA", cid, query_id, type, svga, svga_size);
    }
    // The outcome of the guest write does not affect the return value. If the MOB was missing the
    // query still counts as finished, and a later MOVE can write the result from the host's cache.
    Published p = publish(s, cid, query_id, mobid, offset, svga, svga_size, failed);
    e->state = VMSVGA3D_DXQUERY_STATE_FINISHED;
    // Recomputed for the trace and the verification only; publish has already written the word.
    uint32_t state = failed ? SVGA3D_QUERYSTATE_FAILED : SVGA3D_QUERYSTATE_SUCCEEDED;
    vmsvga_trace_line("VMVGA-DX-QUERY-WRITE source=%s cid=%u query=%u type=%u(%s) mobid=%u "
                      "offset=%u state=%u state-write=%s data-size=%u data-write=%s mob=%s\n",
                      source, cid, query_id, type, name_of(type), mobid, offset, state,
                      written(p.mob_present, p.state_written), failed ? 0 : svga_size,
                      written(p.mob_present && !failed, p.data_written),
                      p.mob_present ? "present" : "missing");
    // The MOB is looked up again here, and the comparison takes no data for a failed query.
    if (p.mob_present) {
        trace_record_verify(s, source, "GUEST-VERIFY", cid, query_id, type, mob_of(s, mobid), mobid,
                            offset, state, svga, failed ? 0 : svga_size);
    }
    return failed ? VMSVGA3D_D3D10_QUERY_POLL_FAILED : VMSVGA3D_D3D10_QUERY_POLL_FINISHED;
}

namespace
{
// Polls every ended query once; how many are still pending.
uint32_t poll_pending(vmsvga_state_s *s, const char *source)
{
    uint32_t left = 0;
    for (uint32_t cid = 0; cid < kMaxContexts; cid++) {
        // Slots without a context hold null, which query_table turns into a skip.
        const VMSVGA3DDXCOTable *t = query_table(s->svga3d->dx_contexts[cid]);
        if (!t) {
            continue;
        }
        for (uint32_t i = 0; i < t->capacity_entries; i++) {
            const SVGACOTableDXQueryEntry *e = table_entry(t, i);
            // Only ended queries: a host query begun again after its END
            // still counts as pending there, but its result is the next one.
            if (e->state != VMSVGA3D_DXQUERY_STATE_PENDING ||
                !vmsvga3d_dx_query_type_usable(s, e->type) || hint(e->flags) ||
                !vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cid, i)) {
                continue;
            }
            // Adds one for each query still not ready. Finished and failed ones add nothing, so
            // zero means there is nothing left to wait for.
            left += vmsvga3d_d3d10_query_poll_live(s, cid, i, source) ==
                    VMSVGA3D_D3D10_QUERY_POLL_PENDING;
        }
    }
    return left;
}
} // namespace

void vmsvga3d_d3d10_process_pending_queries(vmsvga_state_s *s, const char *source)
{
    if (renderer_ready(s)) {
        // A single pass that does not wait; the number still pending is of no interest here.
        poll_pending(s, source);
    }
}

void vmsvga3d_d3d10_finish_pending_queries(vmsvga_state_s *s, const char *source)
{
    if (!renderer_ready(s)) {
        return;
    }
    uint32_t left = 0;
    // Unlike the function above, this one repeats the pass with a pause between rounds, up to a
    // fixed number of rounds, so a host query that never completes cannot hold the caller forever.
    for (uint32_t round = 0; round < VMSVGA3D_DXQUERY_FINISH_POLLS; round++) {
        left = poll_pending(s, source);
        if (!left) {
            return;
        }
        vmsvga3d_dx_wait_pause(s);
    }
    // After the last round the queries stay PENDING, and ordinary polls can still deliver them
    // later.
    vmsvga_trace_line("VMVGA-DX-QUERY-FINISH source=%s pending=%u result=TIMEOUT\n", source, left);
}

// ---- MOVE, BIND_ALL, READBACK_ALL ----

namespace
{
// Writes the host's cached completion of a finished query at the entry's
// (new) place.
bool replay_cache(vmsvga_state_s *s, uint32_t cid, uint32_t qid, const SVGACOTableDXQueryEntry *e,
                  const VMSVGA3DD3D10QueryExecutionPlan &plan, const char *source)
{
    uint32_t type = e->type;
    const void *cached = nullptr;
    uint32_t cached_size = 0;
    bool cached_failed = false;
    // The host query was already collected, so its result can only come from what the host kept at
    // that time.
    if (!vmsvga3d_dxvk_d3d11_query_cached_result(s->dxvk, cid, qid, &cached, &cached_size,
                                                 &cached_failed)) {
        vmsvga_trace_line("VMVGA-DX-QUERY-CACHE-REPLAY source=%s cid=%u query=%u type=%u(%s) "
                          "result=FAIL reason=no-cache\n",
                          source, cid, qid, type, name_of(type));
        return false;
    }
    uint8_t svga[VMSVGA3D_DXQUERY_MAX_RESULT] = {};
    uint32_t svga_size = 0;
    // A cached failure has no data to convert; publish then writes the FAILED word alone, with a
    // size of zero.
    if (!cached_failed) {
        // The cached size must equal the planned size exactly. A mismatch means the bytes do not
        // belong to this query type and they are not converted.
        if (cached_size != plan.d3d_result_size || !cached) {
            vmsvga_trace_line("VMVGA-DX-QUERY-CACHE-REPLAY source=%s cid=%u query=%u "
                              "type=%u(%s) result=FAIL reason=size cached=%u expected=%u\n",
                              source, cid, qid, type, name_of(type), cached_size,
                              plan.d3d_result_size);
            return false;
        }
        vmsvga3d_d3d10_query_trace_data("NATIVE-CACHE", cid, qid, type, cached, cached_size);
        if (!vmsvga3d_d3d10_query_result(type, cached, cached_size, svga, &svga_size)) {
            return false;
        }
        vmsvga3d_d3d10_query_trace_data("SVGA-CACHE", cid, qid, type, svga, svga_size);
    }
    // Tested before publishing, so a missing destination is a failure here and MOVE can put the
    // old place back. In a poll, the same situation is only logged.
    VMSVGA3DMob *mob = mob_of(s, e->mobid);
    if (!mob) {
        vmsvga_trace_line("VMVGA-DX-QUERY-CACHE-REPLAY source=%s cid=%u query=%u type=%u(%s) "
                          "mobid=%u offset=%u result=FAIL reason=destination\n",
                          source, cid, qid, type, name_of(type), e->mobid, e->offset);
        return false;
    }
    Published p = publish(s, cid, qid, e->mobid, e->offset, svga, svga_size, cached_failed);
    if (!p.state_written) {
        return false;
    }
    uint32_t state = cached_failed ? SVGA3D_QUERYSTATE_FAILED : SVGA3D_QUERYSTATE_SUCCEEDED;
    // Everything in this block serves the trace. Its outcome does not change the return value.
    if (vmsvga_trace_enabled()) {
        uint8_t record[4 + VMSVGA3D_DXQUERY_MAX_RESULT] = {};
        bool read = mob_transfer(s, mob, e->offset, nullptr, record, 4 + svga_size, false);
        uint32_t got = 0xFFFFFFFFu;
        if (read) {
            memcpy(&got, record, 4);
        }
        vmsvga_trace_line("VMVGA-DX-QUERY-CACHE-REPLAY source=%s cid=%u query=%u type=%u(%s) "
                          "mobid=%u offset=%u state=%u cached=%s data-size=%u state-write=OK "
                          "data-write=%s verify=%s state-match=%u data-match=%u result=OK\n",
                          source, cid, qid, type, name_of(type), e->mobid, e->offset, state,
                          cached_failed ? "FAILED" : "READY", svga_size,
                          written(!cached_failed, p.data_written), ok(read), read && got == state,
                          read && memcmp(record + 4, svga, svga_size) == 0);
        if (read && svga_size) {
            vmsvga3d_d3d10_query_trace_data("GUEST-CACHE-VERIFY", cid, qid, type, record + 4,
                                            svga_size);
        }
    }
    return true;
}
} // namespace

bool vmsvga3d_d3d10_move_query_live(vmsvga_state_s *s, uint32_t cid,
                                    const SVGA3dCmdDXMoveQuery *cmd)
{
    if (!cmd || !renderer_ready(s) || cid >= kMaxContexts || !vmsvga3d_dx_context_get(s, cid)) {
        return false;
    }
    uint32_t qid = cmd->queryId;
    SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, qid);
    VMSVGA3DD3D10QueryExecutionPlan plan;
    // The host query must exist too: an entry in the table alone is not enough to move.
    if (!e || !vmsvga3d_dxvk_d3d11_query_exists(s->dxvk, cid, qid) ||
        !vmsvga3d_dx_query_type_usable(s, e->type) ||
        !vmsvga3d_d3d10_query_execution_plan(e->type, e->flags, &plan)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: MOVE of DX query %u of context %u refused\n", qid,
                      cid);
        return false;
    }
    uint32_t type = e->type;
    VMSVGA3DMob *dst = mob_of(s, cmd->mobid);
    // Room for the whole record is required even if only the state word is written now, because
    // the result will follow at the same place. In a MOB of 4096 bytes, an occlusion record (4 + 4
    // bytes) fits at offset 4088 but not at 4092.
    if (!dst || (uint64_t)cmd->mobOffset + 4 + plan.svga_result_size > dst->gbo.size) {
        vmsvga_trace_line("VMVGA-DX-QUERY-MOVE cid=%u query=%u type=%u(%s) payload-mobid=%u "
                          "payload-offset=%u result=FAIL reason=destination\n",
                          cid, qid, type, name_of(type), cmd->mobid, cmd->mobOffset);
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: MOVE of DX query %u of context %u to MOB %u offset %u: no room for "
                      "%u bytes\n",
                      qid, cid, cmd->mobid, cmd->mobOffset, 4 + plan.svga_result_size);
        return false;
    }
    bool native_pending = vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cid, qid);
    vmsvga_trace_line("VMVGA-DX-QUERY-MOVE cid=%u query=%u type=%u(%s) payload-mobid=%u "
                      "payload-offset=%u entry-mobid=%u entry-offset=%u qdstate=%u "
                      "native-pending=%u action=RELOCATE\n",
                      cid, qid, type, name_of(type), cmd->mobid, cmd->mobOffset, e->mobid,
                      e->offset, e->state, native_pending);
    uint32_t old_mobid = e->mobid, old_offset = e->offset;
    // The entry is changed before anything is written, because the poll and the cache replay both
    // take the destination from it.
    e->mobid = cmd->mobid;
    e->offset = cmd->mobOffset;
    // Puts the old place back and returns false, so a refused move leaves the query reporting
    // where it did before.
    auto restore = [&] {
        e->mobid = old_mobid;
        e->offset = old_offset;
        return false;
    };
    bool pending_written = false;
    switch (e->state) {
    // Nothing has been issued, so there is no state to carry over. The new place stays untouched
    // until BEGIN or END writes it.
    case VMSVGA3D_DXQUERY_STATE_IDLE:
        break;
    case VMSVGA3D_DXQUERY_STATE_ACTIVE:
    case VMSVGA3D_DXQUERY_STATE_PENDING:
        // The guest will watch the new record, which may hold anything, so it is marked PENDING
        // before a poll can replace it with the result. The old record is not updated.
        if (!write_state(s, dst, e->offset, SVGA3D_QUERYSTATE_PENDING)) {
            return restore();
        }
        pending_written = true;
        // The result may be ready already, so it is tried at once. A failed poll returns without
        // restoring: by then the entry and the PENDING word both refer to the new place.
        if (e->state == VMSVGA3D_DXQUERY_STATE_PENDING && plan.get_data_after_end &&
            native_pending &&
            vmsvga3d_d3d10_query_poll_live(s, cid, qid, "MOVE") ==
                VMSVGA3D_D3D10_QUERY_POLL_FAILED) {
            return false;
        }
        break;
    case VMSVGA3D_DXQUERY_STATE_FINISHED:
        // A finished query is not polled again, so the result has to be written to the new place
        // from the cache.
        if (!replay_cache(s, cid, qid, e, plan, "MOVE")) {
            return restore();
        }
        break;
    default:
        return restore();
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-MOVE cid=%u query=%u type=%u(%s) old=%u/%u new=%u/%u "
                      "qdstate=%u pending-write=%s result=OK\n",
                      cid, qid, type, name_of(type), old_mobid, old_offset, e->mobid, e->offset,
                      e->state, pending_written ? "OK" : "SKIP");
    // A successful MOVE also gives every other ended query a chance to finish, in all contexts.
    vmsvga3d_d3d10_process_pending_queries(s, "MOVE");
    return true;
}

bool vmsvga3d_d3d10_bind_all_query_live(vmsvga_state_s *s, const SVGA3dCmdDXBindAllQuery *cmd)
{
    if (!cmd || cmd->cid >= kMaxContexts || !s || !s->svga3d) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cmd->cid);
    if (!context) {
        return false;
    }
    // A context with no query table has nothing to bind and that is success. It must be tested
    // first, since query_table would return null for it and the command would fail.
    if (!context->cotables[SVGA_COTABLE_DXQUERY].capacity_entries) {
        return true;
    }
    const VMSVGA3DDXCOTable *t = query_table(context);
    if (!t) {
        return false;
    }
    for (uint32_t i = 0; i < t->capacity_entries; i++) {
        // Goes by the host query, not by the entry's type as the pure bulk bind does, so entries
        // without a host query keep their binding.
        if (!vmsvga3d_dxvk_d3d11_query_exists(s->dxvk, cmd->cid, i)) {
            continue;
        }
        SVGACOTableDXQueryEntry *e = table_entry(t, i);
        vmsvga_trace_line("VMVGA-DX-QUERY-BIND-ALL cid=%u query=%u type=%u(%s) old-mobid=%u "
                          "new-mobid=%u offset=%u qdstate=%u native-pending=%u\n",
                          cmd->cid, i, e->type, name_of(e->type), e->mobid, cmd->mobid, e->offset,
                          e->state, vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cmd->cid, i));
        // Only the MOB changes; offset and state are kept and nothing is written to the new MOB.
        // The id is not looked up here: if it names no MOB, the next publish finds that out.
        e->mobid = cmd->mobid;
    }
    return true;
}

bool vmsvga3d_d3d10_readback_all_query_live(vmsvga_state_s *s,
                                            const SVGA3dCmdDXReadbackAllQuery *cmd)
{
    if (!cmd || cmd->cid >= kMaxContexts || !s || !s->svga3d) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cmd->cid);
    if (!context) {
        return false;
    }
    // Results reach the guest through polls, so the command has nothing to transfer. The walk over
    // the table only feeds the trace and is skipped when tracing is off.
    if (!vmsvga_trace_enabled()) {
        return true;
    }
    const VMSVGA3DDXCOTable *t = query_table(context);
    // A missing or incomplete table is no error for a command that does nothing.
    if (!t) {
        vmsvga_trace_line("VMVGA-DX-QUERY-READBACK-ALL cid=%u action=NOP active=0 pending=0 "
                          "table=unavailable\n",
                          cmd->cid);
        return true;
    }
    uint32_t active = 0, pending = 0;
    for (uint32_t i = 0; i < t->capacity_entries; i++) {
        if (!vmsvga3d_dxvk_d3d11_query_exists(s->dxvk, cmd->cid, i)) {
            continue;
        }
        const SVGACOTableDXQueryEntry *e = table_entry(t, i);
        bool native_pending = vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cmd->cid, i);
        // The comparisons yield 0 or 1, so these count the entries by state.
        active += e->state == VMSVGA3D_DXQUERY_STATE_ACTIVE;
        pending += e->state == VMSVGA3D_DXQUERY_STATE_PENDING;
        vmsvga_trace_line("VMVGA-DX-QUERY-READBACK-ALL-ENTRY cid=%u query=%u type=%u(%s) "
                          "qdstate=%u mobid=%u offset=%u native-pending=%u\n",
                          cmd->cid, i, e->type, name_of(e->type), e->state, e->mobid, e->offset,
                          native_pending);
    }
    vmsvga_trace_line("VMVGA-DX-QUERY-READBACK-ALL cid=%u action=NOP active=%u pending=%u\n",
                      cmd->cid, active, pending);
    return true;
}

// ---- The decoder's rows ----

namespace
{
template <typename T> T record(const void *payload)
{
    // Copies the record out because the payload carries no alignment guarantee, and so that the
    // fields stay fixed while the command runs. The payload must hold at least sizeof(T) bytes.
    T cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return cmd;
}

SVGACOTableDXQueryEntry *row_entry(vmsvga_state_s *s, uint32_t cid, uint32_t qid,
                                   const char *command)
{
    // The command name is only for the log, which is written here once so that the rows need not
    // repeat it.
    SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, qid);
    if (!e) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: %s of DX context %u: no query %u in its table\n",
                      command, cid, qid);
    }
    return e;
}

// A row on the entry its record's first word names: false without one,
// else RUN (record, entry, context id).
template <typename T, typename F>
bool entry_row(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
               const char *command, F run)
{
    // T must have a queryId field. RUN is not called without an entry, so the lambdas below use e
    // without a test, and its return value becomes the row's.
    auto cmd = record<T>(payload);
    SVGACOTableDXQueryEntry *e = row_entry(s, context->cid, cmd.queryId, command);
    return e && run(cmd, e, context->cid);
}
} // namespace

bool vmsvga3d_dx_query_row_define(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                  const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXDefineQuery>(payload);
    uint32_t cid = context->cid;
    // The entry must already exist in the table. DEFINE fills a slot and does not enlarge the
    // table.
    SVGACOTableDXQueryEntry *e = row_entry(s, cid, cmd.queryId, "DEFINE_QUERY");
    if (!e) {
        return false;
    }
    VMSVGA3DD3D10QueryExecutionPlan plan;
    // Only the low eight bits of the flags take part in the plan. All refusals by type or flags
    // happen here, before an existing query under this id is touched.
    VMSVGA3DD3D10Level level =
        vmsvga3d_d3d10_query_execution_plan(cmd.type, cmd.flags & 0xFF, &plan);
    // The plan covers the stream types for either generation, so the generation is tested
    // separately.
    if (!level || (level == VMSVGA3D_D3D10_LEVEL_11_0 && s->vgpu_generation != VMSVGA_VGPU_11)) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DEFINE_QUERY %u of DX context %u: type %u flags 0x%x refused\n",
                      cmd.queryId, cid, cmd.type, cmd.flags);
        return false;
    }
    // The id may already be in use. Predication that refers to the old host query has to be
    // detached before that query is destroyed, and if detaching fails the destruction is not
    // attempted.
    if (!vmsvga3d_d3d10_query_detach_predication_live(s, cid, cmd.queryId) ||
        !vmsvga3d_dxvk_d3d11_query_destroy(s->dxvk, cid, cmd.queryId)) {
        return false;
    }
    // The variant follows the generation, so the type limit matches what the guest may use.
    bool defined = s->vgpu_generation == VMSVGA_VGPU_11
                       ? vmsvga3d_d3d11_query_define_entry(&cmd, e)
                       : vmsvga3d_d3d10_query_define_entry(&cmd, e);
    if (!defined) {
        return false;
    }
    // The host query is created last, once the entry is filled in. The row's result is that of
    // this call.
    bool native = vmsvga3d_dxvk_d3d11_query_define(s->dxvk, cid, cmd.queryId, plan.d3d_query,
                                                   plan.misc_flags);
    vmsvga_trace_line("VMVGA-DX-QUERY-DEFINE cid=%u query=%u type=%u(%s) flags=0x%08x d3d=%u "
                      "d3d-size=%u svga-size=%u predicate=%u native=%u result=%s\n",
                      cid, cmd.queryId, cmd.type, name_of(cmd.type), cmd.flags, plan.d3d_query,
                      plan.d3d_result_size, plan.svga_result_size, plan.misc_flags & 1, native,
                      ok(native));
    return native;
}

bool vmsvga3d_dx_query_row_destroy(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                   const void *payload, uint32_t)
{
    return entry_row<SVGA3dCmdDXDestroyQuery>(
        s, context, payload, "DESTROY_QUERY", [&](const auto &cmd, auto *e, uint32_t cid) {
            // As in DEFINE, predication is detached before the host query goes. Here both steps
            // run whatever the first returns, and a failure is logged but does not stop the
            // command.
            bool detached = vmsvga3d_d3d10_query_detach_predication_live(s, cid, cmd.queryId);
            bool destroyed = vmsvga3d_dxvk_d3d11_query_destroy(s->dxvk, cid, cmd.queryId);
            if (!detached || !destroyed) {
                zuvo_log_mask(LOG_GUEST_ERROR,
                              "vmvga: DESTROY_QUERY %u of DX context %u: host predicate or query "
                              "kept\n",
                              cmd.queryId, cid);
            }
            // The guest's entry is cleared in any case, so the id is free for a new DEFINE, which
            // tries the host side again.
            vmsvga3d_d3d10_query_destroy_entry(e);
            vmsvga_trace_line("VMVGA-DX-QUERY-DESTROY cid=%u query=%u result=%s\n", cid,
                              cmd.queryId, "OK");
            return true;
        });
}

bool vmsvga3d_dx_query_row_bind(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                uint32_t)
{
    return entry_row<SVGA3dCmdDXBindQuery>(
        s, context, payload, "BIND_QUERY", [&](const auto &cmd, auto *e, uint32_t cid) {
            // An unknown MOB does not fail the command. The query is bound to the invalid id
            // instead, so results are dropped until a valid bind or a MOVE.
            bool present = mob_of(s, cmd.mobid) != nullptr;
            uint32_t effective = present ? cmd.mobid : SVGA3D_INVALID_ID;
            if (!present && cmd.mobid != SVGA3D_INVALID_ID) {
                zuvo_log_mask(LOG_GUEST_ERROR,
                              "vmvga: BIND_QUERY %u of DX context %u names MOB %u, which is not "
                              "defined\n",
                              cmd.queryId, cid, cmd.mobid);
            }
            // Only the entry changes: no state word is written to the new MOB. MOVE is the command
            // that carries the state along.
            vmsvga3d_d3d10_query_bind_entry(e, effective);
            vmsvga_trace_line("VMVGA-DX-QUERY-BIND cid=%u query=%u type=%u(%s) requested-mobid=%u "
                              "effective-mobid=%u mob=%s offset=%u qdstate=%u result=%s\n",
                              cid, cmd.queryId, e->type, name_of(e->type), cmd.mobid, effective,
                              present ? "present" : "missing", e->offset, e->state, "OK");
            return true;
        });
}

bool vmsvga3d_dx_query_row_set_offset(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                      const void *payload, uint32_t)
{
    return entry_row<SVGA3dCmdDXSetQueryOffset>(
        s, context, payload, "SET_QUERY_OFFSET", [&](const auto &cmd, auto *e, uint32_t cid) {
            // The offset is neither compared with the MOB nor used for a write here. An offset
            // that does not fit shows up when the record is written.
            vmsvga3d_d3d10_query_set_offset(e, cmd.mobOffset);
            vmsvga_trace_line("VMVGA-DX-QUERY-OFFSET cid=%u query=%u type=%u(%s) mobid=%u "
                              "offset=%u qdstate=%u result=%s\n",
                              cid, cmd.queryId, e->type, name_of(e->type), e->mobid, e->offset,
                              e->state, "OK");
            return true;
        });
}

bool vmsvga3d_dx_query_row_begin(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                 uint32_t)
{
    auto cmd = record<SVGA3dCmdDXBeginQuery>(payload);
    // Entry lookup and checks are left to the function called, so this row does not go through
    // entry_row. The same holds for END and MOVE below.
    return vmsvga3d_d3d10_query_begin_live(s, context->cid, &cmd);
}

bool vmsvga3d_dx_query_row_end(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                               uint32_t)
{
    auto cmd = record<SVGA3dCmdDXEndQuery>(payload);
    return vmsvga3d_d3d10_query_end_live(s, context->cid, &cmd);
}

bool vmsvga3d_dx_query_row_readback(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                    const void *payload, uint32_t)
{
    return entry_row<SVGA3dCmdDXReadbackQuery>(
        s, context, payload, "READBACK_QUERY", [&](const auto &cmd, auto *e, uint32_t cid) {
            // A no-op apart from the trace, yet it still fails when the table has no such entry.
            // Results are delivered by polls and not on request.
            vmsvga_trace_line("VMVGA-DX-QUERY-READBACK cid=%u query=%u type=%u(%s) qdstate=%u "
                              "mobid=%u offset=%u native-pending=%u action=NOP\n",
                              cid, cmd.queryId, e->type, name_of(e->type), e->state, e->mobid,
                              e->offset,
                              vmsvga3d_dxvk_d3d11_query_pending(s->dxvk, cid, cmd.queryId));
            return true;
        });
}

bool vmsvga3d_dx_query_row_move(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload,
                                uint32_t)
{
    auto cmd = record<SVGA3dCmdDXMoveQuery>(payload);
    return vmsvga3d_d3d10_move_query_live(s, context->cid, &cmd);
}

bool vmsvga3d_dx_query_row_bind_all(vmsvga_state_s *s, VMSVGA3DDXContext *, const void *payload,
                                    uint32_t)
{
    // The context parameter is ignored: the record carries its own context id, which may name
    // another context and is checked by the function called.
    auto cmd = record<SVGA3dCmdDXBindAllQuery>(payload);
    return vmsvga3d_d3d10_bind_all_query_live(s, &cmd);
}

bool vmsvga3d_dx_query_row_readback_all(vmsvga_state_s *s, VMSVGA3DDXContext *, const void *payload,
                                        uint32_t)
{
    // Takes the context from the record as well, in the same way as the bulk bind above.
    auto cmd = record<SVGA3dCmdDXReadbackAllQuery>(payload);
    return vmsvga3d_d3d10_readback_all_query_live(s, &cmd);
}
