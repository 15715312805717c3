// DX predication. SET_PREDICATION records a context's predicate and hands
// it to the host device, which skips the predicated draws itself. The
// copies the DX layer carries out on its own paths resolve the predicate
// here, waiting a bounded time for its result; while they wait the big
// lock is given up where the adapter's locking allows it, so that the
// display and the other vCPU work go on.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/query.h"
#include "util/log.h"

#include <glib.h>

namespace
{
constexpr uint32_t kResolvePolls = 1000;
constexpr gulong kResolveSleepUs = 1000;

} // namespace

// Without the big lock when the adapter may let it go here (the command
// path of the FIFO runner, which then keeps the device lock); otherwise
// under it.
void vmsvga3d_dx_wait_pause(vmsvga_state_s *s)
{
    bool released = !vmsvga_trace_enabled() && !s->cb_fifo_scratch_in_use && s->enable &&
                    s->config && vmsvga_bzl_release_begin(s);
    g_usleep(kResolveSleepUs);
    if (released) {
        vmsvga_bzl_release_end(s);
    }
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_predication_plan(bool enabled, uint32_t type, uint32_t flags,
                                                   uint32_t value,
                                                   VMSVGA3DD3D10PredicationPlan *out)
{
    if (!out) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *out = {};
    out->predicate_value = value != 0;
    if (!enabled) {
        return VMSVGA3D_D3D10_LEVEL_10_0;
    }
    VMSVGA3DD3D10QueryInfo info;
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_query_info(type, flags, &info);
    if (!level) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    out->enabled = true;
    out->d3d_query = info.d3d_query;
    out->misc_flags = flags & SVGA3D_DXQUERY_FLAG_PREDICATEHINT;
    return level;
}

bool vmsvga3d_d3d10_query_detach_predication_live(vmsvga_state_s *s, uint32_t cid,
                                                  uint32_t query_id)
{
    if (cid >= SVGA3D_MAX_CONTEXT_IDS || !s || !s->svga3d) {
        return false;
    }
    VMSVGA3DDXContext *context = vmsvga3d_dx_context_get(s, cid);
    if (!context) {
        return false;
    }
    auto &predication = context->shadow.predication;
    if (predication.queryID != query_id) {
        return true;
    }
    if (s->svga3d->active_dx_context_id == cid &&
        !vmsvga3d_dxvk_d3d11_set_predication(s->dxvk, cid, SVGA3D_INVALID_ID, false, false)) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX context %u: host predication by query %u not turned off\n", cid,
                      query_id);
        return false;
    }
    predication.queryID = SVGA3D_INVALID_ID;
    predication.value = 0;
    return true;
}

bool vmsvga3d_d3d10_predicate_write_executed_live(vmsvga_state_s *s, uint32_t cid,
                                                  VMSVGA3DDXContext *context, bool *executed)
{
    if (!s || !context || !executed) {
        return false;
    }
    uint32_t qid = context->shadow.predication.queryID;
    uint32_t value = context->shadow.predication.value;
    if (qid == SVGA3D_INVALID_ID) {
        return false;
    }
    SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, qid);
    VMSVGA3DD3D10QueryInfo info;
    if (!e || !vmsvga3d_d3d10_query_info(e->type, e->flags, &info) || !info.boolean_result ||
        info.d3d_result_size != 4) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX context %u: predicate query %u cannot be resolved\n", cid, qid);
        return false;
    }
    vmsvga3d_dxvk_d3d11_flush(s->dxvk);
    uint32_t raw = 0;
    uint32_t attempts = 0;
    for (;;) {
        bool ready = false;
        attempts++;
        if (!vmsvga3d_dxvk_d3d11_query_get_data(s->dxvk, cid, qid, &raw, sizeof(raw), 0, &ready)) {
            return false;
        }
        if (ready) {
            break;
        }
        if (attempts >= kResolvePolls) {
            vmsvga_trace_line("VMVGA-DX-PREDICATE-RESOLVE cid=%u query=%u result=FAIL "
                              "reason=timeout\n",
                              cid, qid);
            return false;
        }
        vmsvga3d_dx_wait_pause(s);
    }
    // The rule the device applies to predicated draws: skipped when the
    // predicate's result equals the value given with it.
    *executed = (raw != 0) != (value != 0);
    vmsvga_trace_line("VMVGA-DX-PREDICATE-RESOLVE cid=%u query=%u raw=%u value=%u executed=%u "
                      "attempts=%u\n",
                      cid, qid, raw, value != 0, *executed, attempts);
    return true;
}

bool vmsvga3d_dx_query_row_set_predication(vmsvga_state_s *s, VMSVGA3DDXContext *context,
                                           const void *payload, uint32_t)
{
    SVGA3dCmdDXSetPredication cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    uint32_t cid = context->cid;
    bool enabled = cmd.queryId != SVGA3D_INVALID_ID;
    if (enabled) {
        SVGACOTableDXQueryEntry *e = vmsvga3d_dx_query_entry(s, cid, cmd.queryId);
        VMSVGA3DD3D10PredicationPlan plan;
        if (!e || !vmsvga3d_dx_query_type_usable(s, e->type) ||
            !vmsvga3d_d3d10_predication_plan(true, e->type, e->flags, cmd.predicateValue, &plan)) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: SET_PREDICATION of DX context %u: query %u is no predicate "
                          "here\n",
                          cid, cmd.queryId);
            return false;
        }
    }
    context->shadow.predication.queryID = cmd.queryId;
    context->shadow.predication.value = cmd.predicateValue;
    return vmsvga3d_dxvk_d3d11_set_predication(s->dxvk, cid, cmd.queryId, enabled,
                                               cmd.predicateValue != 0);
}
