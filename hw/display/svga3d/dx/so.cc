// Stream output of DX contexts: the stream-output COTable entries (inline
// declarations, or declarations in a MOB), the declaration list keyed by
// the source shader's output semantics that the host fixes when it makes
// the geometry stage, the target buffers bound at draw time, and the case
// where a buffer still bound as a target is about to be bound as an input.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"
#include "util/log.h"

#include <glib.h>

#include <cstring>

namespace
{
// Bit 26 of the surface flags; a surface without it is refused as a target at bind time.
constexpr uint64_t kSurfaceBindStreamOutput = 1ull << 26;
// Size of one declaration, used both to check the size given by a bind and to work out how much to
// read from the MOB.
constexpr uint32_t kDeclBytes = sizeof(SVGA3dStreamOutputDeclarationEntry);

// The 1-based lowest and highest set bits of the low four bits of MASK
// (0 for an empty mask).
void mask_bits(uint32_t mask, uint32_t *first, uint32_t *last)
{
    // The count-zeros builtins are undefined for 0, hence the tests below. Mask 0x6 gives 2 and 3.
    // Mask 0x5 gives 1 and 3, so a gap between the two bits does not show in the result.
    mask &= 0xF;
    *first = mask ? (uint32_t)__builtin_ctz(mask) + 1 : 0;
    *last = mask ? 32 - (uint32_t)__builtin_clz(mask) : 0;
}

// The named output of OUTPUTS on register REG holding every component of
// MASK, or null.
const VMSVGA3DD3D10ShaderOutputSemantic *
output_with(const VMSVGA3DD3D10ShaderOutputSemantic *outputs, uint32_t count, uint32_t reg,
            uint32_t mask)
{
    // The first output that fits decides: if it has no name the answer is null, and later ones are
    // not tried. A mask of 0x3 fits an output with 0x7 but not one with 0x1, and an empty mask
    // fits any output on the register.
    for (uint32_t o = 0; o < count && outputs; o++) {
        if (outputs[o].register_index == reg && (outputs[o].mask & mask) == mask) {
            return outputs[o].semantic_name ? &outputs[o] : nullptr;
        }
    }
    return nullptr;
}

// Checked again on the stored entry and not only at define, because these counts bound the loops,
// the allocation and the plan's arrays.
bool entry_counts_valid(const SVGACOTableDXStreamOutputEntry *entry)
{
    return entry->numOutputStreamEntries <= VMSVGA3D_DX_MAX_SO_DECLS &&
           entry->numOutputStreamStrides <= VMSVGA3D_DX_MAX_SO_STRIDES &&
           vmsvga3d_dx_rasterized_stream_valid(entry->rasterizedStream);
}

// The size must cover every declaration the entry was defined with, and the product is taken in 64
// bits so that it cannot wrap. An entry with no declarations accepts any size. The offset is not
// compared with the MOB until the declarations are read.
uint32_t bind_common(SVGACOTableDXStreamOutputEntry *entry, uint32_t mobid, uint32_t offset,
                     uint32_t size)
{
    if (!entry || (uint64_t)size < (uint64_t)kDeclBytes * entry->numOutputStreamEntries) {
        return 0;
    }
    entry->mobid = mobid;
    entry->offsetInBytes = offset;
    // Also turns an inline entry into one that reads its declarations from the MOB, when the
    // caller lets an inline entry through.
    entry->usesMob = 1;
    return 1;
}
} // namespace

bool vmsvga3d_dx_rasterized_stream_valid(uint32_t stream)
{
    return stream <= 3 || stream == SVGA3D_INVALID_ID;
}

// For declarations carried in the command itself. The limit is the inline one, lower demands on
// the MOB form do not apply, and a refused command leaves the entry untouched.
uint32_t vmsvga3d_d3d10_stream_output_legacy_entry(const SVGA3dCmdDXDefineStreamOutput *cmd,
                                                   SVGACOTableDXStreamOutputEntry *entry)
{
    if (!cmd || !entry || cmd->numOutputStreamEntries > VMSVGA3D_DX_MAX_SO_INLINE_DECLS ||
        !vmsvga3d_dx_rasterized_stream_valid(cmd->rasterizedStream)) {
        return 0;
    }
    // Leaves usesMob at 0, which marks the entry as inline and makes the 10-level bind refuse it.
    memset(entry, 0, sizeof(*entry));
    entry->numOutputStreamEntries = cmd->numOutputStreamEntries;
    // Copies the whole array whatever the count is; the plan reads only the first
    // numOutputStreamEntries of it.
    memcpy(entry->decl, cmd->decl, sizeof(entry->decl));
    memcpy(entry->streamOutputStrideInBytes, cmd->streamOutputStrideInBytes,
           sizeof(entry->streamOutputStrideInBytes));
    entry->rasterizedStream = cmd->rasterizedStream;
    // The inline define gives one stride for each target slot: separate
    // captures stream into slots past the first.
    entry->numOutputStreamStrides = SVGA3D_DX_MAX_SOTARGETS;
    entry->mobid = SVGA3D_INVALID_ID;
    return 1;
}

// Takes counts and strides only. The declarations stay in guest memory and are read when the
// stream output is prepared.
uint32_t vmsvga3d_d3d10_stream_output_mob_entry(const SVGA3dCmdDXDefineStreamOutputWithMob *cmd,
                                                SVGACOTableDXStreamOutputEntry *entry)
{
    if (!cmd || !entry || cmd->numOutputStreamEntries > VMSVGA3D_DX_MAX_SO_DECLS ||
        cmd->numOutputStreamStrides > VMSVGA3D_DX_MAX_SO_STRIDES ||
        !vmsvga3d_dx_rasterized_stream_valid(cmd->rasterizedStream)) {
        return 0;
    }
    memset(entry, 0, sizeof(*entry));
    entry->numOutputStreamEntries = cmd->numOutputStreamEntries;
    memcpy(entry->streamOutputStrideInBytes, cmd->streamOutputStrideInBytes,
           sizeof(entry->streamOutputStrideInBytes));
    entry->rasterizedStream = cmd->rasterizedStream;
    entry->numOutputStreamStrides = cmd->numOutputStreamStrides;
    entry->mobid = SVGA3D_INVALID_ID;
    // Set while the MOB id is still invalid: it allows the later bind, and until that bind comes
    // the prepare step fails because it finds no MOB.
    entry->usesMob = 1;
    return 1;
}

uint32_t vmsvga3d_d3d11_stream_output_mob_entry(const SVGA3dCmdDXDefineStreamOutputWithMob *cmd,
                                                SVGACOTableDXStreamOutputEntry *entry)
{
    return vmsvga3d_d3d10_stream_output_mob_entry(cmd, entry);
}

// Binds only entries defined to use a MOB; an inline entry returns 0 and is not changed.
uint32_t vmsvga3d_d3d10_stream_output_bind_entry(SVGACOTableDXStreamOutputEntry *entry,
                                                 uint32_t mobid, uint32_t offset, uint32_t size)
{
    return entry && entry->usesMob ? bind_common(entry, mobid, offset, size) : 0;
}

// Has no test of usesMob, unlike the 10-level bind, so an inline entry bound here takes its
// declarations from the MOB from then on.
uint32_t vmsvga3d_d3d11_stream_output_bind(SVGACOTableDXStreamOutputEntry *entry, uint32_t mobid,
                                           uint32_t offset, uint32_t size)
{
    return bind_common(entry, mobid, offset, size);
}

// After this the entry reads as an inline one with no declarations and no strides.
uint32_t vmsvga3d_d3d10_stream_output_destroy_entry(SVGACOTableDXStreamOutputEntry *entry)
{
    if (!entry) {
        return 0;
    }
    memset(entry, 0, sizeof(*entry));
    entry->mobid = SVGA3D_INVALID_ID;
    return 1;
}

// SVGA3D_INVALID_ID is accepted as the id that selects no stream output; any other id must be
// below the entry count.
VMSVGA3DD3D10Level vmsvga3d_d3d10_stream_output_set_plan(uint32_t id, uint32_t entry_count,
                                                         VMSVGA3DD3D10StreamOutputSetPlan *plan)
{
    if (!plan || (id != SVGA3D_INVALID_ID && id >= entry_count)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {id, true, true, true};
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Fills every slot of the table, not just the first COUNT. With a count of 1, slot 0 comes from
// the caller and the rest become inactive with an invalid id, so binding the plan also drops
// targets left in later slots. A count of 0 needs no array.
uint32_t vmsvga3d_d3d10_so_targets_plan(uint32_t count, const SVGA3dSoTarget *targets,
                                        VMSVGA3DD3D10SOTargetsPlan *plan)
{
    if (!plan || count > SVGA3D_DX_MAX_SOTARGETS || (count && !targets)) {
        return 0;
    }
    *plan = {};
    plan->count = count;
    plan->native_target_count = SVGA3D_DX_MAX_SOTARGETS;
    // Becomes the context's target count once the bind has succeeded.
    plan->backend_remembered_count = count;
    plan->shadow_update = plan->shadow_update_before_backend = true;
    plan->shadow_stores_only_surface_ids = plan->shadow_clears_unspecified_slots = true;
    plan->prepare_targets_sequentially = plan->size_in_bytes_ignored = true;
    plan->bind_full_native_table = plan->immediate_bind = true;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_SOTARGETS; i++) {
        VMSVGA3DD3D10SOTarget &b = plan->targets[i];
        b.sid = plan->shadow_targets[i] = i < count ? targets[i].sid : SVGA3D_INVALID_ID;
        if (i < count) {
            // Kept for the record only: the bind passes surfaces and offsets to the host, not this
            // size.
            b.size_in_bytes = targets[i].sizeInBytes;
            // An invalid id inside the count is an empty slot, so it stays inactive with offset 0.
            if (b.sid != SVGA3D_INVALID_ID) {
                b.active = b.ensure_stream_output_buffer = true;
                b.offset = targets[i].offset;
            }
        }
    }
    return 1;
}

// Builds a plan from bare surface ids, for when the offsets the guest gave are no longer at hand.
uint32_t vmsvga3d_d3d10_so_targets_restore_plan(const uint32_t *ids,
                                                VMSVGA3DD3D10SOTargetsPlan *plan)
{
    if (!ids || !plan) {
        return 0;
    }
    SVGA3dSoTarget targets[SVGA3D_DX_MAX_SOTARGETS];
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_SOTARGETS; i++) {
        // Restored targets append where their buffers left off.
        targets[i] = {ids[i], ids[i] != SVGA3D_INVALID_ID ? SVGA3D_INVALID_ID : 0, 0};
    }
    // The count passed is always the full table, so binding a restored plan makes the context
    // remember that count even if some slots are empty.
    if (!vmsvga3d_d3d10_so_targets_plan(SVGA3D_DX_MAX_SOTARGETS, targets, plan)) {
        return 0;
    }
    // A restore binds ids again and is not a new setting, so the flags asking for a shadow update
    // are turned off.
    plan->shadow_update = plan->shadow_update_before_backend = false;
    return 1;
}

// Matches each declaration to the shader outputs by register and components. It returns false only
// for an unusable entry or missing arrays. A declaration that finds no output is still written,
// without a semantic, and clears all_semantics_resolved, so callers must look at that flag as well
// as the result.
bool vmsvga3d_d3d10_stream_output_plan(const SVGACOTableDXStreamOutputEntry *entry,
                                       const SVGA3dStreamOutputDeclarationEntry *decls,
                                       const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                                       uint32_t output_count, VMSVGA3DD3D10StreamOutputPlan *plan)
{
    if (!entry || !plan || !entry_counts_valid(entry)) {
        return false;
    }
    uint32_t count = entry->numOutputStreamEntries;
    // A MOB entry needs a bound MOB, an inline one must keep to the smaller inline limit, and both
    // need a list unless the count is zero.
    if (entry->usesMob ? entry->mobid == SVGA3D_INVALID_ID || (count && !decls)
                       : count > VMSVGA3D_DX_MAX_SO_INLINE_DECLS || (count && !decls)) {
        return false;
    }
    if (count && output_count && !outputs) {
        return false;
    }
    *plan = VMSVGA3DD3D10StreamOutputPlan();
    memcpy(plan->strides, entry->streamOutputStrideInBytes, sizeof(plan->strides));
    plan->stride_count = entry->numOutputStreamStrides;
    plan->rasterized_stream = entry->rasterizedStream;
    // A stride count of zero means that the strides copied above are not to be used.
    plan->use_explicit_strides = plan->stride_count != 0;
    plan->uses_mob = entry->usesMob != 0;
    plan->all_semantics_resolved = true;
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dStreamOutputDeclarationEntry &d = decls[i];
        uint32_t f, l;
        mask_bits(d.registerMask, &f, &l);
        VMSVGA3DD3D10StreamOutputDecl one;
        one.stream = d.stream;
        one.output_slot = (uint8_t)d.outputSlot;
        // Turns the 1-based bits into a 0-based start and a length: mask 0xC gives bits 3 and 4,
        // so start 2 and count 2. An empty mask gives 0 and 0.
        one.start_component = (uint8_t)(f ? f - 1 : 0);
        one.component_count = (uint8_t)(f ? l - f + 1 : 0);
        // The start stays the register's component: an element's own
        // components are counted in the register, not from its first.
        const VMSVGA3DD3D10ShaderOutputSemantic *match =
            output_with(outputs, output_count, d.registerIndex, d.registerMask & 0xF);
        if (match) {
            // Only the pointer is copied, so the names in OUTPUTS must live as long as the plan is
            // used.
            one.semantic_name = match->semantic_name;
            one.semantic_index = match->semantic_index;
            plan->declarations[made++] = one;
            continue;
        }
        // Components of a register that holds several outputs, streamed
        // together: one entry for the run of each output, in the
        // register's order.
        VMSVGA3DD3D10StreamOutputDecl runs[4];
        uint32_t run_count = 0;
        // Goes from the first to the last component and opens a run at each output it meets. Mask
        // 0xF over outputs 0x3 and 0xC gives a run at 0 of 2 components and one at 2 of 2. Each
        // run takes at least the component that was matched, so the walk moves on and four runs
        // are enough.
        for (uint32_t c = one.start_component; f && c < l; run_count++) {
            match = output_with(outputs, output_count, d.registerIndex, 1u << c);
            if (!match) {
                // One component without a named output drops the whole split, so a declaration is
                // never streamed in part.
                run_count = 0;
                break;
            }
            runs[run_count] = one;
            runs[run_count].semantic_name = match->semantic_name;
            runs[run_count].semantic_index = match->semantic_index;
            runs[run_count].start_component = (uint8_t)c;
            for (; c < l && (match->mask >> c & 1); c++) {
                runs[run_count].component_count =
                    (uint8_t)(c + 1 - runs[run_count].start_component);
            }
        }
        // Keeps one free slot for each declaration still to come. With the maximum number of
        // declarations, splitting the first into 2 would leave too few, so it is written whole and
        // unresolved. This is why the single writes to the list need no check of their own.
        if (run_count < 2 || made + run_count > VMSVGA3D_DX_MAX_SO_DECLS - (count - 1 - i)) {
            plan->all_semantics_resolved = false;
            plan->declarations[made++] = one;
            continue;
        }
        for (uint32_t r = 0; r < run_count; r++) {
            plan->declarations[made++] = runs[r];
        }
    }
    // Can be higher than the entry's own count, because a split declaration takes several places.
    plan->declaration_count = made;
    return true;
}

// Gives the plan for SOID against the outputs of SOURCE, from the host's cache or built anew. True
// with an invalid id in soid_out means that no stream output is selected. On failure soid_out is
// invalid as well, so the result has to be tested.
bool vmsvga3d_d3d10_stream_output_prepare_live(vmsvga_state_s *s, uint32_t soid, uint32_t cid,
                                               const VMSVGA3DD3D10ShaderInfo *source,
                                               uint32_t *soid_out,
                                               VMSVGA3DD3D10StreamOutputPlan *plan)
{
    if (!soid_out || !plan) {
        return false;
    }
    *plan = VMSVGA3DD3D10StreamOutputPlan();
    *soid_out = SVGA3D_INVALID_ID;
    if (soid == SVGA3D_INVALID_ID) {
        return true;
    }
    const auto *table_entry = static_cast<const SVGACOTableDXStreamOutputEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_STREAMOUTPUT, soid));
    if (!table_entry || !source) {
        return false;
    }
    SVGACOTableDXStreamOutputEntry entry;
    // The checks and reads below use this copy, so a change to the table entry meanwhile cannot
    // put the counts outside the limits just checked.
    memcpy(&entry, table_entry, sizeof(entry));
    if (!entry_counts_valid(&entry)) {
        return false;
    }
    VMSVGA3DD3D10ShaderOutputSemantic outputs[32];
    uint32_t output_count = 0;
    if (!vmsvga3d_d3d10_shader_output_semantics(source, outputs, 32, &output_count)) {
        return false;
    }
    // The outputs are part of the lookup because the same entry gives other semantics with another
    // shader. A hit returns before the MOB is looked at.
    if (vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(stream_output_cached), s->dxvk, cid, soid,
                              (const VMSVGA3DD3D10ShaderOutputSemantic *)outputs, output_count,
                              plan)) {
        *soid_out = soid;
        return true;
    }
    uint32_t count = entry.numOutputStreamEntries;
    SVGA3dStreamOutputDeclarationEntry *from_mob = nullptr;
    const SVGA3dStreamOutputDeclarationEntry *decls = entry.decl;
    if (entry.usesMob) {
        VMSVGA3DMob *mob =
            entry.mobid != SVGA3D_INVALID_ID ? vmsvga3d_mob_get(s, entry.mobid) : nullptr;
        uint64_t bytes = (uint64_t)count * kDeclBytes;
        // The offset is compared first so that the subtraction cannot wrap. An offset equal to the
        // MOB's size passes only when there are no declarations to read.
        if (!mob || entry.offsetInBytes > mob->gbo.size ||
            mob->gbo.size - entry.offsetInBytes < bytes) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "vmvga: DX stream output %u: %u declarations at %u outside MOB %u\n",
                          soid, count, entry.offsetInBytes, entry.mobid);
            return false;
        }
        // With no declarations nothing is allocated and the list stays null, which the plan
        // accepts for a count of zero.
        from_mob = count ? g_try_new(SVGA3dStreamOutputDeclarationEntry, count) : nullptr;
        if (count && (!from_mob ||
                      !vmsvga3d_mob_read(s, mob, entry.offsetInBytes, from_mob, (uint32_t)bytes))) {
            g_free(from_mob);
            return false;
        }
        decls = from_mob;
    }
    bool ok = vmsvga3d_d3d10_stream_output_plan(&entry, decls, outputs, output_count, plan);
    // The plan holds its own copies of the declaration fields, so the list can go whether or not
    // the plan was made.
    g_free(from_mob);
    if (!ok) {
        return false;
    }
    // The result is not tested: the plan is already complete, and storing it only spares later
    // work.
    vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(stream_output_cache), s->dxvk, cid, soid,
                          (const VMSVGA3DD3D10ShaderOutputSemantic *)outputs, output_count,
                          (const VMSVGA3DD3D10StreamOutputPlan *)plan);
    *soid_out = soid;
    return true;
}

// Collects all surfaces and offsets first and then hands them over in one call. A target that
// cannot be used returns before that call, so the host is never given part of a table.
bool vmsvga3d_d3d10_so_targets_bind_live(vmsvga_state_s *s, uint32_t cid,
                                         const VMSVGA3DD3D10SOTargetsPlan *plan)
{
    VMSVGA3DDxvk *renderer = vmsvga3d_dx_pipeline_renderer(s);
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!renderer || !plan || !c || plan->native_target_count != SVGA3D_DX_MAX_SOTARGETS ||
        plan->backend_remembered_count > SVGA3D_DX_MAX_SOTARGETS) {
        return false;
    }
    // Inactive slots stay null and are passed on as such, which makes the call replace the full
    // table.
    const VMSVGA3DDxvkSurface *hosts[SVGA3D_DX_MAX_SOTARGETS] = {};
    uint32_t offsets[SVGA3D_DX_MAX_SOTARGETS] = {};
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_SOTARGETS; i++) {
        const VMSVGA3DD3D10SOTarget &b = plan->targets[i];
        if (!b.active) {
            continue;
        }
        VMSVGA3DSurface *surface = b.ensure_stream_output_buffer && b.sid <= 0x7FFF
                                       ? vmsvga3d_dx_pipeline_surface(s, b.sid)
                                       : nullptr;
        // The host surface is read only after the buffer has been materialized for stream output,
        // so this test must come before the lines below.
        if (!surface || !(surface->surface_flags & kSurfaceBindStreamOutput) ||
            !vmsvga3d_dx_pipeline_buffer_materialize_live(
                s, surface, VMSVGA3D_D3D10_RESOURCE_USE_STREAM_OUTPUT_BUFFER)) {
            return false;
        }
        hosts[i] = surface->dxvk_surface;
        offsets[i] = b.offset;
    }
    if (!vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_stream_output_targets), renderer, hosts,
                               (const uint32_t *)offsets)) {
        return false;
    }
    // Changed only after the host took the table, so a failed bind leaves the remembered count
    // alone.
    c->stream_output_target_count = plan->backend_remembered_count;
    return true;
}

// Takes surface SID out of the context's stream output targets before it is bound as an input. It
// returns true with rebound false when SID is not a target, so callers can tell whether the target
// table was bound again.
bool vmsvga3d_d3d10_deferred_so_realize_before_sid(vmsvga_state_s *s, uint32_t cid, uint32_t sid,
                                                   bool *rebound)
{
    if (rebound) {
        *rebound = false;
    }
    if (sid == SVGA3D_INVALID_ID) {
        return true;
    }
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return false;
    }
    // Edited in place of the shadow, which must keep its ids until the host has accepted the new
    // table.
    uint32_t copy[SVGA3D_DX_MAX_SOTARGETS];
    bool named = false;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_SOTARGETS; i++) {
        copy[i] = c->shadow.streamOut.targets[i];
        // There is no early exit, so a surface named in several slots leaves all of them. For
        // targets 7 and 9, removing 9 keeps 7 in its slot and empties the other.
        if (copy[i] == sid) {
            copy[i] = SVGA3D_INVALID_ID;
            named = true;
        }
    }
    if (!named) {
        return true;
    }
    // Targets not yet given to the host are bound in full first, SID included. The restore plan
    // below only appends, so an offset the guest set, such as 256, would otherwise be lost.
    if (c->pending_so_targets_valid || (c->renderer_dirty & VMSVGA3D_DX_DIRTY_SO_TARGETS)) {
        VMSVGA3DD3D10SOTargetsPlan pending;
        // The pending plan still has the guest's offsets. With only the dirty bit set there are
        // just the ids, so the targets append.
        if (c->pending_so_targets_valid) {
            pending = c->pending_so_targets;
        } else if (!vmsvga3d_d3d10_so_targets_restore_plan(c->shadow.streamOut.targets, &pending)) {
            return false;
        }
        // The state still to be bound that names one of the plan's targets
        // goes first, so the host never sees a buffer as both.
        bool inputs_named = false;
        for (const VMSVGA3DD3D10SOTarget &t : pending.targets) {
            inputs_named |= t.active;
        }
        // A pending plan without active targets binds no buffer as output, so nothing has to be
        // flushed ahead of it.
        if (inputs_named) {
            vmsvga3d_d3d10_pipeline_output_targets_live(s, cid);
            vmsvga3d_d3d11_pipeline_cs_uavs_live(s, cid);
            vmsvga3d_d3d10_pipeline_vertex_buffers_live(s, cid);
            vmsvga3d_d3d10_pipeline_index_buffer_live(s, cid);
            vmsvga3d_d3d10_pipeline_shader_resources_live(s, cid);
        }
        // Returning here leaves the pending flag, the dirty bit and the shadow as they were.
        if (!vmsvga3d_d3d10_so_targets_bind_live(s, cid, &pending)) {
            return false;
        }
    }
    VMSVGA3DD3D10SOTargetsPlan restore;
    // Binds the table again without SID, which releases the buffer as a target while the others
    // carry on where they stopped.
    if (!vmsvga3d_d3d10_so_targets_restore_plan(copy, &restore) ||
        !vmsvga3d_d3d10_so_targets_bind_live(s, cid, &restore)) {
        return false;
    }
    // Reached only when the host holds the new table. Clearing both marks keeps an old pending
    // plan from binding SID again, and the shadow copy keeps a later restore from doing so.
    c->pending_so_targets_valid = false;
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_SO_TARGETS;
    memcpy(c->shadow.streamOut.targets, copy, sizeof(copy));
    if (rebound) {
        *rebound = true;
    }
    return true;
}
