// Legacy context state application on the Direct3D 9 device.
#include "hw/display/vmware_vga_d3d9_state.h"

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_d3d9_shader_normalize.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace
{

// Marks an id that names nothing. It is compared with surface ids, where it means an empty target
// or sampler, and also with shader ids, where it means no shader is bound.
constexpr uint32_t NO_SID = 0xFFFFFFFFu;
// Indices into the context's render_targets array and, at the same time, bit positions in
// legacy_target_dirty. Colour target i sits at RT_COLOR0 + i, so colour target 3 is slot 5 and
// dirty bit 5.
constexpr uint32_t RT_DEPTH = 0, RT_STENCIL = 1, RT_COLOR0 = 2;
constexpr uint32_t FACE_FRONT = 2, FACE_BACK = 3, FACE_FRONT_BACK = 4;
// Names of the two guest texture states that feed a single device state. The texture pass holds
// them back from its general loop for stages 0 to 7 and merges them afterwards.
constexpr uint32_t TS_TEXCOORDINDEX = 14, TS_TEXCOORDGEN = 16;
constexpr uint32_t D3DTSS_TEXCOORDINDEX = 11;
// Highest surface id passed to the device callbacks. Because NO_SID is larger, a plain comparison
// with this limit also rejects the empty id.
constexpr uint32_t MAX_SURFACE_ID = 0x7FFF;
// The token that closes a Direct3D 9 shader token stream.
constexpr uint32_t END_TOKEN = 0x0000FFFF;
// The creation result reported when the device was not asked.
constexpr uint32_t NO_CALL_HR = 0xFFFFFFFFu;

// Host objects get a serial in creation order, for diagnostics.
uint64_t next_serial = 0;

// Tests bit n of a mask spread over 64-bit words, lowest bit first: n = 70 reads bit 6 of
// words[1]. There is no bounds check, so the caller must keep n within the array.
bool bit(const uint64_t *words, uint32_t n)
{
    return words[n / 64] >> (n % 64) & 1;
}

// Declared separately from its definition because GCC does not accept the format attribute after
// the declarator of a function definition. The attribute lets the compiler check the arguments
// against the format.
void trace(const VMSVGA3DD3D9StateDevice *dev, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void trace(const VMSVGA3DD3D9StateDevice *dev, const char *fmt, ...)
{
    // A null trace stream turns the messages off. The arguments have already been evaluated by
    // then, so a call with costly arguments needs its own check beforehand.
    if (!dev->trace) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(dev->trace, fmt, ap);
    va_end(ap);
}

// Same output stream as trace, but it also needs the detail flag. Failures go through trace, while
// the step-by-step progress of successful work goes through here.
void detail(const VMSVGA3DD3D9StateDevice *dev, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void detail(const VMSVGA3DD3D9StateDevice *dev, const char *fmt, ...)
{
    if (!dev->trace || !dev->detail) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(dev->trace, fmt, ap);
    va_end(ap);
}

// Looks up the serial of the host object behind one level of a surface, for log lines only. A
// failed lookup gives 0, so it shows up as #0 instead of stopping the work being logged.
unsigned long long host_serial(const VMSVGA3DD3D9StateDevice *dev, uint32_t sid, uint32_t level)
{
    VMSVGA3DD3D9StateSurface f = {};
    return dev->surface(dev->opaque, sid, level, &f) ? f.host_serial : 0;
}

// One render-target slot: the image the id names, made resident for USE
// and bound at its level.
bool bind_target(const VMSVGA3DD3D9StateDevice *dev, const SVGA3dSurfaceImageId &id,
                 VMSVGA3DD3D9ResourceUse use, uint32_t color_index, bool depth, bool allow_unbind)
{
    const char *set_stage = depth ? "set-depth" : "set-color";
    if (id.sid == NO_SID) {
        // An empty id is a failure for a slot that must stay filled. Colour target 0 is called
        // this way, whereas colour targets 1 to 3 and the depth slot may be emptied.
        if (!allow_unbind) {
            return false;
        }
        if (!dev->bind_target(dev->opaque, NO_SID, 0, color_index, depth)) {
            trace(dev, "VMVGA-D3D9-TARGET fail sid=%u stage=%s\n", id.sid, set_stage);
            return false;
        }
        return true;
    }
    if (id.sid > MAX_SURFACE_ID) {
        return false;
    }
    // Tested here as well as inside detail, because host_serial calls into the device while the
    // arguments are being built. Without this check each bind would pay for that lookup with
    // logging off. Level 0 is used since the real level is not yet resolved.
    if (dev->trace && dev->detail) {
        detail(dev, "VMVGA-D3D9-TARGET bind sid=%u face=%u mip=%u use=%u depth=%u surface=#%llu\n",
               id.sid, id.face, id.mipmap, unsigned(use), unsigned(depth),
               host_serial(dev, id.sid, 0));
    }
    uint32_t level = 0;
    // Turns the face and mipmap pair into the single level index that the bind and the later
    // serial lookup take. A pair that has no such index ends the bind before the surface is made
    // resident.
    if (!dev->image_level(dev->opaque, id.sid, id.face, id.mipmap, &level)) {
        trace(dev, "VMVGA-D3D9-TARGET fail sid=%u stage=surface-level-index\n", id.sid);
        return false;
    }
    detail(dev, "VMVGA-D3D9-TARGET image sid=%u level=%u image=%u\n", id.sid, level, level);
    // Must come before the bind, which needs the host object in place for this use. If it fails,
    // the slot keeps whatever was bound to it before.
    if (!dev->materialize(dev->opaque, id.sid, use)) {
        trace(dev, "VMVGA-D3D9-TARGET fail sid=%u stage=materialize\n", id.sid);
        return false;
    }
    // The serial is looked up again, now at the resolved level, so that the log shows the host
    // object as it stands after materialize.
    if (dev->trace && dev->detail) {
        detail(dev, "VMVGA-D3D9-TARGET materialized sid=%u dxvk_surface=#%llu\n", id.sid,
               host_serial(dev, id.sid, level));
    }
    if (!dev->bind_target(dev->opaque, id.sid, level, color_index, depth)) {
        trace(dev, "VMVGA-D3D9-TARGET fail sid=%u stage=%s\n", id.sid, set_stage);
        return false;
    }
    return true;
}

// The sampler binding of one texture stage: surface SID made resident as
// a texture and bound, or the sampler emptied.
bool bind_texture(const VMSVGA3DD3D9StateDevice *dev, uint32_t sampler, uint32_t sid)
{
    // Emptying a sampler skips the lookup and materialize steps below, as there is no surface to
    // prepare.
    if (sid == NO_SID) {
        if (!dev->set_texture(dev->opaque, sampler, NO_SID)) {
            trace(dev, "VMVGA-D3D9-TEXTURE stage=unbind sampler=%u result=FAIL\n", sampler);
            return false;
        }
        detail(dev, "VMVGA-D3D9-TEXTURE stage=unbind sampler=%u result=OK\n", sampler);
        return true;
    }
    VMSVGA3DD3D9StateSurface f = {};
    // The range test comes first so that an oversized id never reaches the surface callback. The
    // description that is filled in also supplies the format for the failure messages further
    // down.
    if (sid > MAX_SURFACE_ID || !dev->surface(dev->opaque, sid, 0, &f)) {
        trace(dev, "VMVGA-D3D9-TEXTURE stage=lookup sampler=%u sid=%u result=FAIL\n", sampler,
              sid);
        return false;
    }
    if (!dev->materialize(dev->opaque, sid, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE)) {
        trace(dev, "VMVGA-D3D9-TEXTURE stage=materialize sampler=%u sid=%u format=%u result=FAIL\n",
              sampler, sid, f.format);
        return false;
    }
    if (!dev->set_texture(dev->opaque, sampler, sid)) {
        trace(dev, "VMVGA-D3D9-TEXTURE stage=bind sampler=%u sid=%u format=%u result=FAIL\n",
              sampler, sid, f.format);
        return false;
    }
    // The description is read again because the first copy was taken before materialize and may no
    // longer match the surface's host storage. Residency, host type and host format print as 0
    // unless the surface is marked as described.
    if (dev->trace && dev->detail) {
        dev->surface(dev->opaque, sid, 0, &f);
        detail(dev,
               "VMVGA-D3D9-TEXTURE stage=bind sampler=%u sid=%u format=%u size=%ux%ux%u pitch=%u "
               "data=%u mips=%u storage=%llu resident=%u host_type=%u host_format=%u result=OK\n",
               sampler, sid, f.format, f.width, f.height, f.depth, f.pitch, f.data_size,
               f.image_count, (unsigned long long)f.storage_bytes, f.described && f.resident,
               f.described ? f.host_type : 0, f.described ? f.host_format : 0);
    }
    return true;
}

// Sends the runs of consecutive registers that are valid (and dirty unless
// FULL) in one call each.
bool send_constants(const VMSVGA3DD3D9StateDevice *dev, uint32_t cid, VMSVGA3DD3D9ShaderStage stage,
                    VMSVGA3DD3D9ShaderConstTarget target, const VMSVGA3DShaderConstant *regs,
                    uint32_t count, const uint64_t *dirty, bool full, uint32_t words_per_reg)
{
    // Holds 1024 words, which is 256 registers of four words or 1024 of one word. A longer run is
    // not cut short: the outer loop starts another call at the register where this one stopped.
    uint32_t buf[1024];
    for (uint32_t r = 0; r < count;) {
        // A register without a valid value is skipped even when it is dirty or FULL is set, so the
        // device is never given contents the guest did not supply.
        auto take = [&](uint32_t i) { return regs[i].valid && (full || bit(dirty, i)); };
        if (!take(r)) {
            ++r;
            continue;
        }
        uint32_t first = r, n = 0;
        // Packs a run until the first register that should not go, the end of the file or a full
        // buffer. With registers 2, 3 and 5 eligible, the device gets one call for first 2, count
        // 2 and another for first 5, count 1. The test above guarantees that at least one register
        // is taken, so the outer loop moves forward.
        while (r < count && take(r) && (n + 1) * words_per_reg <= std::size(buf)) {
            memcpy(buf + n * words_per_reg, regs[r].values, words_per_reg * 4);
            ++n;
            ++r;
        }
        // A refused run stops the stage at once. Runs sent before it stay on the device, and since
        // the caller has not cleared the dirty bits yet, they are sent again next time.
        if (!dev->shader_constants(dev->opaque, target, first, n, buf)) {
            trace(dev, "VMVGA-D3D9-SHADER const-fail cid=%u stage=%u target=%u reg=%u count=%u\n",
                  cid, stage, target, first, n);
            return false;
        }
    }
    return true;
}

// The draw's vertex declarations a refused shader was normalised against,
// on one line.
void trace_decls(const VMSVGA3DD3D9StateDevice *dev, const SVGA3dVertexDecl *decls,
                 uint32_t decl_count)
{
    // The text is collected in a string and written by a single trace call, which keeps the whole
    // list together in the log. A null decls pointer yields an empty list whatever the count says.
    std::string line = "VMVGA-D3D9-SHADER decls=";
    for (uint32_t i = 0; decls && i < decl_count; ++i) {
        const SVGA3dVertexDecl &d = decls[i];
        char item[128];
        snprintf(item, sizeof(item), "%s[%u:u=%u.%u t=%u m=%u off=%u str=%u]", i ? " " : "", i,
                 d.usage, d.usageIndex, d.type, d.method, d.offset, d.stride);
        line += item;
    }
    trace(dev, "%s\n", line.c_str());
}

// Cheap test of a whole dirty mask, used to skip a register or state loop when nothing in it has
// changed.
bool any(const uint64_t *words, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (words[i]) {
            return true;
        }
    }
    return false;
}

} // namespace

// Builds the value of the Direct3D 9 texture coordinate index state, which holds the coordinate
// set in its low bits and the generation mode in bits 16 to 19. A missing index falls back to the
// stage number, which is the device's own default. For stage 3 with no index and gen 1 the result
// is 0x20003.
uint32_t vmsvga3d_d3d9_texcoord_index_value(uint32_t stage, bool index_valid, uint32_t index,
                                            bool gen_valid, uint32_t gen)
{
    // Indexed by the guest's generation mode. The order differs from the device's numbering: mode
    // 1 is 0x20000 and mode 2 is 0x10000, so the entries cannot be replaced by a shift.
    static const uint32_t modes[5] = {0, 0x20000, 0x10000, 0x30000, 0x40000};
    uint32_t value = index_valid ? index : stage;
    if (gen_valid) {
        // The mode bits of the index are cleared first so that a valid generation mode replaces
        // them instead of mixing with them. A mode of 5 or more selects no generation. Without a
        // valid mode, the index passes through unchanged.
        value = (value & ~0xF0000u) | (gen < 5 ? modes[gen] : 0);
    }
    return value;
}

// Binds the colour targets and then the depth target from the context. FULL binds all of them
// regardless of dirty bits; otherwise only marked slots are touched. The dirty bits are cleared
// only after every bind has succeeded, so after a failure the next call repeats the work,
// including the binds that had gone through.
bool vmsvga3d_d3d9_apply_targets(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                 bool full)
{
    if (!dev || !ctx) {
        return false;
    }
    if (!full && !(ctx->legacy_pipeline_dirty & VMSVGA3D_LEGACY_DIRTY_TARGETS)) {
        return true;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t slot = RT_COLOR0 + i;
        // The last argument allows an empty id for i = 1 to 3 only. Colour target 0 must name a
        // surface, or the whole call fails.
        if ((full || (ctx->legacy_target_dirty >> slot & 1)) &&
            !bind_target(dev, ctx->render_targets[slot], VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, i,
                         false, i != 0)) {
            return false;
        }
    }
    // Mask 0x3 covers the depth and stencil bits together, because both guest slots end up in the
    // one depth-stencil slot of the device. A change to either one binds both again in order.
    if (full || (ctx->legacy_target_dirty & 0x3)) {
        if (!bind_target(dev, ctx->render_targets[RT_DEPTH],
                         VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, 0, true, true)) {
            return false;
        }
        // Runs after the depth bind and goes to the same device slot, so a stencil image that is
        // present ends up as the bound one. An empty stencil id is passed over here, since
        // unbinding would undo the depth bind just made.
        if (ctx->render_targets[RT_STENCIL].sid != NO_SID &&
            !bind_target(dev, ctx->render_targets[RT_STENCIL],
                         VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, 0, true, false)) {
            return false;
        }
    }
    ctx->legacy_target_dirty = 0;
    ctx->legacy_pipeline_dirty &= ~VMSVGA3D_LEGACY_DIRTY_TARGETS;
    return true;
}

// Sends viewport, scissor, transforms, render states, material, lights and clip planes, in that
// order. Values never set by the guest are skipped even under FULL, which leaves the device's own
// value in place. The first failure returns at once with all dirty bits intact, so the next call
// sends the same set again.
bool vmsvga3d_d3d9_apply_fixed_state(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                     bool full)
{
    if (!dev || !ctx) {
        return false;
    }
    if (!full && !(ctx->legacy_pipeline_dirty & VMSVGA3D_LEGACY_DIRTY_FIXED)) {
        return true;
    }
    if (full || ctx->legacy_viewport_dirty) {
        VMSVGA3DD3D9Viewport vp = {};
        bool set = false;
        // A guest viewport is taken as it is. With only a depth range set, a rectangle is still
        // needed to carry it, because the device sets both in one call, so the size of colour
        // target 0 is used. With neither set, nothing is sent.
        if (ctx->viewport_valid) {
            vmsvga3d_d3d9_apply_viewport(&vp, ctx->viewport.x, ctx->viewport.y, ctx->viewport.w,
                                         ctx->viewport.h);
            set = true;
        } else if (ctx->z_range_valid) {
            // The size of the image colour target 0 names.
            const SVGA3dSurfaceImageId &rt = ctx->render_targets[RT_COLOR0];
            uint32_t level = 0;
            VMSVGA3DD3D9StateSurface f = {};
            // The range test also catches an empty colour target 0, as NO_SID lies above the
            // limit. The size is that of the selected mip level: if the target names a level of
            // 128x64, the viewport becomes 128x64 at 0,0.
            if (rt.sid > MAX_SURFACE_ID ||
                !dev->image_level(dev->opaque, rt.sid, rt.face, rt.mipmap, &level) ||
                !dev->surface(dev->opaque, rt.sid, level, &f)) {
                trace(dev, "VMVGA-D3D9-FIXED fail stage=viewport\n");
                return false;
            }
            vmsvga3d_d3d9_apply_viewport(&vp, 0, 0, f.width, f.height);
            set = true;
        }
        if (set) {
            if (ctx->z_range_valid) {
                uint32_t lo, hi;
                // The range helper takes the two limits as raw 32-bit words, so the bits of the
                // floats are copied over. A plain assignment would convert the numbers instead and
                // turn 0.5 into 0.
                memcpy(&lo, &ctx->z_range.min, 4);
                memcpy(&hi, &ctx->z_range.max, 4);
                vmsvga3d_d3d9_apply_z_range(&vp, lo, hi);
            } else {
                // Without a guest depth range the full range 0 to 1 applies. The zero-initialised
                // structure alone would put all depth at 0.
                vp.min_z = 0.0f;
                vp.max_z = 1.0f;
            }
            // An empty rectangle counts as a failure here and is not passed to the device.
            if (vp.width == 0 || vp.height == 0 || !dev->set_viewport(dev->opaque, &vp)) {
                trace(dev, "VMVGA-D3D9-FIXED fail stage=viewport\n");
                return false;
            }
        }
    }
    if ((full || ctx->legacy_scissor_dirty) && ctx->scissor_valid) {
        VMSVGA3DD3D9Rect rect;
        vmsvga3d_d3d9_rect(&ctx->scissor, &rect);
        if (!dev->set_scissor(dev->opaque, &rect)) {
            trace(dev, "VMVGA-D3D9-FIXED fail stage=scissor rect=%d,%d-%d,%d\n", rect.left,
                  rect.top, rect.right, rect.bottom);
            return false;
        }
    }
    // Starts at 1, so index 0 is never sent. A marked transform whose matrix was never set is
    // skipped, and its bit is cleared with the others at the end.
    for (uint32_t t = 1; t < VMSVGA3D_TRANSFORMS; ++t) {
        if (!(full || (ctx->legacy_transform_dirty >> t & 1)) || !ctx->transform[t].valid) {
            continue;
        }
        uint32_t d3d;
        if (!vmsvga3d_d3d9_transform_type(t, &d3d)) {
            trace(dev, "VMVGA-D3D9-FIXED fail stage=transform-translate svga_transform=%u\n", t);
            return false;
        }
        if (!dev->set_transform(dev->opaque, d3d, ctx->transform[t].matrix)) {
            trace(dev,
                  "VMVGA-D3D9-FIXED fail stage=transform-set svga_transform=%u d3d_transform=%u\n",
                  t, d3d);
            return false;
        }
    }
    if (full || any(ctx->legacy_render_state_dirty, 2)) {
        for (uint32_t rs = 1; rs < VMSVGA3D_RENDER_STATES; ++rs) {
            if (!(full || bit(ctx->legacy_render_state_dirty, rs)) ||
                !ctx->render_state[rs].valid) {
                continue;
            }
            uint32_t value = ctx->render_state[rs].value;
            VMSVGA3DD3D9RenderStatePlan plan;
            // One guest state can become several device states, listed in the plan, or none. An
            // invalid translation fails the whole call, while an ignored one counts as handled and
            // loses its dirty bit with the rest.
            VMSVGA3DD3D9TranslateResult res = vmsvga3d_d3d9_render_state(rs, value, &plan);
            if (res == VMSVGA3D_D3D9_TRANSLATE_INVALID) {
                trace(dev,
                      "VMVGA-D3D9-FIXED fail stage=render-translate svga_state=%u value=0x%08x\n",
                      rs, value);
                return false;
            }
            if (res == VMSVGA3D_D3D9_TRANSLATE_IGNORE) {
                continue;
            }
            for (uint32_t k = 0; k < plan.count; ++k) {
                if (!dev->set_render_state(dev->opaque, plan.ops[k].state, plan.ops[k].value)) {
                    trace(dev,
                          "VMVGA-D3D9-FIXED fail stage=render-set svga_state=%u svga_value=0x%08x "
                          "d3d_state=%u "
                          "d3d_value=0x%08x op=%u/%u\n",
                          rs, value, plan.ops[k].state, plan.ops[k].value, k, plan.count);
                    return false;
                }
            }
        }
    }
    if (full || ctx->legacy_material_dirty) {
        // Direct3D 9 has a single material, so the first valid face in this order is sent and the
        // loop ends. If both the front and the front-and-back materials are set, the front one
        // wins, whichever of them changed last.
        for (uint32_t face : {FACE_FRONT, FACE_FRONT_BACK, FACE_BACK}) {
            if (!ctx->material[face].valid) {
                continue;
            }
            VMSVGA3DD3D9Material m;
            if (!vmsvga3d_d3d9_material(face, &ctx->material[face].material, &m) ||
                !dev->set_material(dev->opaque, &m)) {
                trace(dev, "VMVGA-D3D9-FIXED fail stage=material-set face=%u\n", face);
                return false;
            }
            break;
        }
    }
    if (full || ctx->legacy_light_data_dirty || ctx->legacy_light_enable_dirty) {
        for (uint32_t i = 0; i < VMSVGA3D_LIGHTS; ++i) {
            const VMSVGA3DLightState &l = ctx->light[i];
            // Properties and on/off state have separate dirty masks, so switching a light does not
            // send its data again. The data goes first, so that a light being turned on already
            // has its current properties.
            if (l.data_valid && (full || (ctx->legacy_light_data_dirty >> i & 1))) {
                VMSVGA3DD3D9Light light;
                if (!vmsvga3d_d3d9_light(&l.data, &light)) {
                    trace(dev, "VMVGA-D3D9-FIXED fail stage=light-translate index=%u\n", i);
                    return false;
                }
                if (!dev->set_light(dev->opaque, i, &light)) {
                    trace(dev, "VMVGA-D3D9-FIXED fail stage=light-set index=%u\n", i);
                    return false;
                }
            }
            if (l.enabled_valid && (full || (ctx->legacy_light_enable_dirty >> i & 1)) &&
                !dev->light_enable(dev->opaque, i, l.enabled != 0)) {
                trace(dev, "VMVGA-D3D9-FIXED fail stage=light-enable index=%u enabled=%u\n", i,
                      l.enabled != 0);
                return false;
            }
        }
    }
    if (full || ctx->legacy_clip_plane_dirty) {
        for (uint32_t i = 0; i < VMSVGA3D_CLIP_PLANES; ++i) {
            if (ctx->clip_plane[i].valid && (full || (ctx->legacy_clip_plane_dirty >> i & 1)) &&
                !dev->set_clip_plane(dev->opaque, i, ctx->clip_plane[i].plane)) {
                trace(dev, "VMVGA-D3D9-FIXED fail stage=clip-plane index=%u\n", i);
                return false;
            }
        }
    }
    // Reached only when every step above has succeeded. The clearing also covers bits of entries
    // that were skipped as not valid.
    ctx->legacy_transform_dirty = 0;
    ctx->legacy_render_state_dirty[0] = ctx->legacy_render_state_dirty[1] = 0;
    ctx->legacy_material_dirty = ctx->legacy_light_data_dirty = ctx->legacy_light_enable_dirty = 0;
    ctx->legacy_clip_plane_dirty = 0;
    ctx->legacy_viewport_dirty = ctx->legacy_scissor_dirty = false;
    ctx->legacy_pipeline_dirty &= ~VMSVGA3D_LEGACY_DIRTY_FIXED;
    return true;
}

// Walks each texture stage, translating its states into stage states, sampler states or texture
// binds, and then sends the merged coordinate index. Dirty bits of all stages are cleared together
// at the end, so a failure in a late stage makes the next call repeat the earlier ones too.
bool vmsvga3d_d3d9_apply_textures(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                  bool full)
{
    if (!dev || !ctx) {
        return false;
    }
    if (!full && !(ctx->legacy_pipeline_dirty & VMSVGA3D_LEGACY_DIRTY_TEXTURES)) {
        return true;
    }
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; ++stage) {
        uint64_t dirty = ctx->legacy_texture_state_dirty[stage];
        // One bit per state name. FULL sets every bit except bit 0, which matches the loop below
        // starting at 1; with 5 names, for example, the mask would be 0x1E.
        uint64_t names =
            full ? ~uint64_t(1) & ((uint64_t(1) << VMSVGA3D_TEXTURE_STATES) - 1) : dirty;
        if (stage < 8) {
            // Taken out of the general loop because each of the two states holds only part of the
            // device value. Sending them one by one would let the second overwrite the first.
            // Stages from 8 up keep them in the loop and leave the decision to the translation.
            names &= ~(uint64_t(1) << TS_TEXCOORDINDEX | uint64_t(1) << TS_TEXCOORDGEN);
        }
        for (uint32_t name = 1; name < VMSVGA3D_TEXTURE_STATES; ++name) {
            const VMSVGA3DStateValue &sv = ctx->texture_state[stage][name];
            if (!(names >> name & 1) || !sv.valid) {
                continue;
            }
            VMSVGA3DD3D9TextureStatePlan plan;
            // Anything but an emit result is skipped without an error, unlike render states, where
            // an invalid translation fails the call.
            if (vmsvga3d_d3d9_texture_state(stage, name, sv.value, &plan) !=
                VMSVGA3D_D3D9_TRANSLATE_EMIT) {
                continue;
            }
            bool ok = true;
            switch (plan.action) {
            case VMSVGA3D_D3D9_TEXTURE_ACTION_STAGE_STATE:
                ok = dev->set_texture_stage_state(dev->opaque, plan.stage, plan.state, plan.value);
                break;
            case VMSVGA3D_D3D9_TEXTURE_ACTION_SAMPLER_STATE:
                ok = dev->set_sampler_state(dev->opaque, plan.stage, plan.state, plan.value);
                break;
            case VMSVGA3D_D3D9_TEXTURE_ACTION_BIND:
                // The plan supplies only the sampler number. The surface id comes from the guest
                // value itself, and bind_texture brings the surface to the host before binding it.
                ok = bind_texture(dev, plan.stage, sv.value);
                break;
            default:
                break;
            }
            if (!ok) {
                return false;
            }
        }
        if (stage < 8) {
            const VMSVGA3DStateValue &idx = ctx->texture_state[stage][TS_TEXCOORDINDEX];
            const VMSVGA3DStateValue &gen = ctx->texture_state[stage][TS_TEXCOORDGEN];
            bool idx_dirty = dirty >> TS_TEXCOORDINDEX & 1, gen_dirty = dirty >> TS_TEXCOORDGEN & 1;
            // Decides whether the merged value must go out. A dirty index counts if it is valid, a
            // dirty mode if it is valid, and an invalid index that is dirty does not hold back a
            // valid dirty mode. The value uses both states even if one changed: on stage 2, a new
            // mode 2 with an older index 5 gives 0x10005.
            bool set = full ? (idx.valid || gen.valid)
                            : (idx_dirty && idx.valid) ||
                                  (idx_dirty && gen_dirty && !idx.valid && gen.valid) ||
                                  (!idx_dirty && gen_dirty && gen.valid);
            if (set && !dev->set_texture_stage_state(
                           dev->opaque, stage, D3DTSS_TEXCOORDINDEX,
                           vmsvga3d_d3d9_texcoord_index_value(stage, idx.valid, idx.value,
                                                              gen.valid, gen.value))) {
                return false;
            }
        }
    }
    for (uint64_t &w : ctx->legacy_texture_state_dirty) {
        w = 0;
    }
    ctx->legacy_pipeline_dirty &= ~VMSVGA3D_LEGACY_DIRTY_TEXTURES;
    return true;
}

// For the vertex stage and then the pixel stage, binds the shader, creating the host object on
// first use, and sends the float, int and bool constants. The declarations matter only when a
// shader has to be normalised or its failure logged. As in the other passes, dirty bits survive
// any failure.
bool vmsvga3d_d3d9_apply_shaders(const VMSVGA3DD3D9StateDevice *dev, VMSVGA3DContext *ctx,
                                 bool full, const SVGA3dVertexDecl *decls, uint32_t decl_count)
{
    if (!dev || !ctx) {
        return false;
    }
    if (!full && !(ctx->legacy_pipeline_dirty & VMSVGA3D_LEGACY_DIRTY_SHADERS)) {
        return true;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        VMSVGA3DD3D9ShaderStage stage =
            i == 0 ? VMSVGA3D_D3D9_SHADER_STAGE_VERTEX : VMSVGA3D_D3D9_SHADER_STAGE_PIXEL;
        uint32_t shid = ctx->bound_shader[i];
        if (full || (ctx->legacy_shader_dirty >> i & 1)) {
            void *native = nullptr;
            VMSVGA3DShader *sh = nullptr;
            if (shid != NO_SID) {
                // The slot range is checked before the table is read. At least four bytes of
                // bytecode are required because the first word, the version token, is read when a
                // failure is logged.
                sh = shid < VMSVGA3D_SHADER_SLOTS ? ctx->shader[i][shid] : nullptr;
                if (!sh || !sh->bytecode || sh->bytecode_size < 4) {
                    trace(dev, "VMVGA-D3D9-SHADER missing cid=%u shid=%u stage=%u\n", ctx->cid,
                          shid, stage);
                    return false;
                }
                if (!dev->trace) {
                    // While logging is off, the mark is reset, so turning it on later reports a
                    // shader that still fails once more.
                    sh->d3d9_failure_traced = false;
                }
                // The host object is kept in the shader record, so creation and normalising happen
                // once and later binds reuse it. Nothing is stored on failure, which means the
                // next attempt starts from the beginning.
                if (!sh->d3d9_native_shader) {
                    uint32_t src_dwords = sh->bytecode_size / 4;
                    // raw_hr keeps this marker if the bytecode is never offered as sent, which
                    // tells that case apart in the log from a refusal by the device.
                    uint32_t raw_hr = NO_CALL_HR, norm_hr = 0, norm_dwords = 0;
                    bool norm_tried = false;
                    // The device reads a stream up to its end token: one
                    // without an end token in its own words is not handed
                    // over as sent.
                    void *made = nullptr;
                    if (std::find(sh->bytecode, sh->bytecode + src_dwords, END_TOKEN) !=
                        sh->bytecode + src_dwords) {
                        made = dev->shader_create(dev->opaque, stage, sh->bytecode, src_dwords,
                                                  &raw_hr);
                    }
                    // Declared outside the fallback block because the failure report below still
                    // prints the normalised words. The buffer is released when creation is
                    // finished.
                    std::unique_ptr<uint32_t[]> norm;
                    // Second attempt, made if the original was refused or withheld. It needs at
                    // least two whole words of bytecode, and the output may grow by up to 64
                    // words: a shader of 100 words gets room for 164.
                    if (!made && sh->bytecode_size > 7) {
                        uint32_t cap = src_dwords + 64;
                        norm.reset(new uint32_t[cap]);
                        if (vmsvga3d_d3d9_normalize_legacy_shader_bytecode(
                                stage, sh->bytecode, src_dwords, decls, decl_count, norm.get(), cap,
                                &norm_dwords)) {
                            norm_tried = true;
                            made = dev->shader_create(dev->opaque, stage, norm.get(), norm_dwords,
                                                      &norm_hr);
                            if (made) {
                                trace(dev,
                                      "VMVGA-D3D9-SHADER normalized cid=%u shid=%u stage=%u "
                                      "raw_hr=0x%08x "
                                      "src_dwords=%u dst_dwords=%u\n",
                                      ctx->cid, shid, stage, raw_hr, src_dwords, norm_dwords);
                            }
                        }
                    }
                    if (!made) {
                        // A failing shader is tried again on later calls as its dirty bit stays
                        // set, so the report is written once per shader to keep the log from
                        // filling with copies.
                        if (dev->trace && !sh->d3d9_failure_traced) {
                            sh->d3d9_failure_traced = true;
                            trace(
                                dev,
                                "VMVGA-D3D9-SHADER create-fail cid=%u shid=%u stage=%u "
                                "raw_hr=0x%08x norm_tried=%u "
                                "norm_hr=0x%08x src_dwords=%u norm_dwords=%u ver=0x%08x decls=%u\n",
                                ctx->cid, shid, stage, raw_hr, norm_tried, norm_hr, src_dwords,
                                norm_dwords, sh->bytecode[0], decl_count);
                            trace_decls(dev, decls, decl_count);
                            vmsvga3d_dxvk_trace_shader_bytecode_to(dev->trace, "raw", sh->bytecode,
                                                                   src_dwords, 512);
                            if (norm_tried) {
                                vmsvga3d_dxvk_trace_shader_bytecode_to(
                                    dev->trace, "norm", norm.get(), norm_dwords, 512);
                            }
                        }
                        return false;
                    }
                    sh->d3d9_native_shader = made;
                    // Incremented before use, so real serials begin at 1 and 0 stays free to mean
                    // that there is no host object.
                    sh->d3d9_native_serial = ++next_serial;
                }
                native = sh->d3d9_native_shader;
            }
            // An empty shader id arrives here with a null handle, which unbinds the stage. If the
            // bind fails, a newly created object stays cached, and the next call only has to
            // repeat the bind.
            if (!dev->shader_bind(dev->opaque, stage, native)) {
                trace(dev, "VMVGA-D3D9-SHADER bind-fail cid=%u shid=%u stage=%u native=#%llu\n",
                      ctx->cid, shid, stage, (unsigned long long)(sh ? sh->d3d9_native_serial : 0));
                return false;
            }
        }
        // The stage argument of the target lookup is i + 1, so 1 for vertex and 2 for pixel, and
        // the second argument picks float, int or bool. Constants are checked even when the shader
        // itself is unchanged. Float registers need four mask words, while the int and bool masks
        // are tested through their first word.
        if ((full || any(ctx->legacy_shader_float_dirty[i], 4)) &&
            !send_constants(dev, ctx->cid, stage, vmsvga3d_d3d9_shader_const_target(i + 1, 0),
                            ctx->shader_float[i], VMSVGA3D_SHADER_FLOATS,
                            ctx->legacy_shader_float_dirty[i], full, 4)) {
            return false;
        }
        if ((full || ctx->legacy_shader_int_dirty[i][0]) &&
            !send_constants(dev, ctx->cid, stage, vmsvga3d_d3d9_shader_const_target(i + 1, 1),
                            ctx->shader_int[i], VMSVGA3D_SHADER_INTS,
                            ctx->legacy_shader_int_dirty[i], full, 4)) {
            return false;
        }
        // Bool registers take one word each, where float and int registers take four. The last
        // argument must match this, as it sets both the packing and the number of bytes read per
        // register.
        if ((full || ctx->legacy_shader_bool_dirty[i][0]) &&
            !send_constants(dev, ctx->cid, stage, vmsvga3d_d3d9_shader_const_target(i + 1, 2),
                            ctx->shader_bool[i], VMSVGA3D_SHADER_BOOLS,
                            ctx->legacy_shader_bool_dirty[i], full, 1)) {
            return false;
        }
    }
    // Both stages share these masks, so they are cleared only after the pixel stage is done as
    // well. Clearing the vertex part earlier would drop nothing from the device but would split
    // the retry rule that the other passes follow.
    ctx->legacy_shader_dirty = 0;
    memset(ctx->legacy_shader_float_dirty, 0, sizeof(ctx->legacy_shader_float_dirty));
    memset(ctx->legacy_shader_int_dirty, 0, sizeof(ctx->legacy_shader_int_dirty));
    memset(ctx->legacy_shader_bool_dirty, 0, sizeof(ctx->legacy_shader_bool_dirty));
    ctx->legacy_pipeline_dirty &= ~VMSVGA3D_LEGACY_DIRTY_SHADERS;
    return true;
}
