// Guest-backed legacy contexts: the five commands over the context object
// table, and the conversion between a legacy context and the guest's
// 16 KiB context image in a MOB. The image is read field by field at fixed
// offsets; every count and value that sizes or indexes anything is checked
// before the live context is replaced, so that a bad image leaves the old
// context in place.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <vector>

namespace
{
// Offsets of the context image's fields.
constexpr uint32_t kViewport = 0, kScissor = 16, kZRange = 32, kRenderTargets = 40;
// The 32 vertex elements lie in three separate ranges: 4 at 160, 18 at 580 and 10 at 2792. Many
// tables touch their neighbour, so raising a count in legacy.h would run into the next field: 99
// render states of 4 bytes from 184 end at 580, exactly where the second element range begins.
constexpr uint32_t kDecl1 = 160, kRenderStates = 184, kDecl2 = 580, kMaterialFace = 696;
constexpr uint32_t kMaterial = 700, kClipPlanes = 768, kMatrices = 864, kLightEnabled = 1824;
constexpr uint32_t kLightData = 1856, kShaders = 2784, kDecl3 = 2792, kOccQueryActive = 2864;
constexpr uint32_t kOccQueryValue = 2868, kPixelInts = 2872, kVertexInts = 3128;
constexpr uint32_t kPixelBools = 3384, kVertexBools = 3386, kStreams = 3388, kDivisors = 3708;
constexpr uint32_t kNumDecls = 3836, kNumStreams = 3840, kNumDivisors = 3844;
constexpr uint32_t kColorKey = 3968, kTextureStages = 4096, kColorKeyEnable = 8064;
// The two float banks fill the end of the image: 256 registers of 16 bytes from 12288 end at
// 16384, the image size.
constexpr uint32_t kPixelFloats = 8192, kVertexFloats = 12288;
constexpr uint32_t kStageNames = 31, kColorKeyEnableName = 31, kColorKeyName = 32;
constexpr uint32_t kFaceFront = 2, kFaceBack = 3, kFaceFrontBack = 4;
constexpr uint32_t kVertex = 0, kPixel = 1;

// Copies bytewise because fields need not be aligned: stream records are 10 bytes long, so the
// second one starts at 3398. The offset is not checked here, and T must have exactly the image's
// layout for that field.
template <typename T> void put(uint8_t *image, uint32_t offset, const T &v)
{
    memcpy(image + offset, &v, sizeof(T));
}

// The counterpart of put, with the same lack of a bounds check; callers pass fixed offsets or
// indices already limited to a table's size.
template <typename T> T get(const uint8_t *image, uint32_t offset)
{
    T v;
    memcpy(&v, image + offset, sizeof(T));
    return v;
}

// Where vertex element I lies.
uint32_t element_offset(uint32_t i)
{
    return i < 4 ? kDecl1 + 6 * i : i < 22 ? kDecl2 + 6 * (i - 4) : kDecl3 + 6 * (i - 22);
}

// Names 0 to 30 share one table of 31 words per stage, so stage 2, name 5 is at 4096 + 4 * 67 =
// 4364. The two colour key names have arrays of their own; without these branches name 31 would
// land on name 0 of the next stage.
uint32_t stage_offset(uint32_t stage, uint32_t name)
{
    if (name == kColorKeyEnableName) {
        return kColorKeyEnable + 4 * stage;
    }
    if (name == kColorKeyName) {
        return kColorKey + 4 * stage;
    }
    return kTextureStages + 4 * (stage * kStageNames + name);
}

// Used in both directions, so a snapshot never writes an element that restore would refuse. The
// limits on method and usage also guarantee that each fits the four bits it gets in the image.
bool element_valid(uint32_t type, uint32_t method, uint32_t usage)
{
    return type <= 16 && method <= 6 && usage <= 13;
}

void trace_render_states(const char *phase, uint32_t cid, const VMSVGA3DContext *c,
                         const uint8_t *image)
{
    // Relaxed order is enough, as the flag only switches diagnostics and guards no other data.
    if (!vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
        return;
    }
    static constexpr struct {
        uint32_t state;
        const char *name;
    } states[] = {{68, "CLIPPING"}, {1, "ZENABLE"}, {2, "ZWRITEENABLE"},     {9, "LIGHTINGENABLE"},
                  {35, "CULLMODE"}, {36, "ZFUNC"},  {47, "COLORWRITEENABLE"}};
    for (const auto &st : states) {
        const VMSVGA3DStateValue &v = c->render_state[st.state];
        vmsvga_trace_line("VMVGA-GB-CONTEXT phase=%s cid=%u state=%s(%u) cached-valid=%u "
                          "cached=0x%08x mob=0x%08x\n",
                          phase, cid, st.name, st.state, v.valid, v.value,
                          get<uint32_t>(image, kRenderStates + 4 * st.state));
    }
}

void copy_constants(uint8_t *image, uint32_t offset, const VMSVGA3DShaderConstant *regs,
                    uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        // A register that was never set is skipped and keeps the zeros the snapshot filled the
        // image with.
        if (regs[i].valid) {
            memcpy(image + offset + 16 * i, regs[i].values, 16);
        }
    }
}

void load_constants(VMSVGA3DShaderConstant *regs, const uint8_t *image, uint32_t offset,
                    uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        memcpy(regs[i].values, image + offset + 16 * i, 16);
        // The image has no per-register valid flag, so every register counts as set after a load,
        // also those that were unset when the image was made.
        regs[i].valid = true;
    }
}

uint16_t bool_mask(const VMSVGA3DShaderConstant *regs)
{
    uint16_t mask = 0;
    for (uint32_t j = 0; j < VMSVGA3D_SHADER_BOOLS; j++) {
        // Only the first of a register's four words counts, and any nonzero value is true. With
        // registers 0 and 3 true the mask is 0x0009; an unset register gives 0, the same as false.
        mask |= regs[j].valid && regs[j].values[0] ? 1u << j : 0;
    }
    return mask;
}
} // namespace

bool vmsvga3d_gb_context_snapshot(vmsvga_state_s *s, uint32_t cid, uint8_t *image)
{
    const VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    if (!c || !image) {
        return false;
    }
    // Must come before any field is written: everything skipped below as not valid, and every gap
    // between fields, is left as zero instead of stale bytes.
    memset(image, 0, VMSVGA3D_GB_CONTEXT_IMAGE_SIZE);
    if (c->viewport_valid) {
        put(image, kViewport, c->viewport);
    }
    if (c->scissor_valid) {
        put(image, kScissor, c->scissor);
    }
    if (c->z_range_valid) {
        put(image, kZRange, c->z_range);
    }
    memcpy(image + kRenderTargets, c->render_targets, sizeof(c->render_targets));
    for (uint32_t i = 0; i < VMSVGA3D_RENDER_STATES; i++) {
        if (c->render_state[i].valid) {
            put(image, kRenderStates + 4 * i, c->render_state[i].value);
        }
    }
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        for (uint32_t name = 0; name < VMSVGA3D_TEXTURE_STATES; name++) {
            if (c->texture_state[stage][name].valid) {
                put(image, stage_offset(stage, name), c->texture_state[stage][name].value);
            }
        }
    }
    // The image has room for one material, so the first valid face in this order is taken and the
    // others are not stored. With none valid the face stays 0, which restore matches to no face.
    for (uint32_t face : {kFaceFront, kFaceFrontBack, kFaceBack}) {
        if (c->material[face].valid) {
            put(image, kMaterialFace, face);
            put(image, kMaterial, c->material[face].material);
            break;
        }
    }
    for (uint32_t t = 0; t < VMSVGA3D_TRANSFORMS; t++) {
        if (c->transform[t].valid) {
            memcpy(image + kMatrices + 64 * t, c->transform[t].matrix, 64);
        }
    }
    for (uint32_t i = 0; i < VMSVGA3D_CLIP_PLANES; i++) {
        if (c->clip_plane[i].valid) {
            memcpy(image + kClipPlanes + 16 * i, c->clip_plane[i].plane, 16);
        }
    }
    for (uint32_t i = 0; i < VMSVGA3D_LIGHTS; i++) {
        // A light's switch and its data are tracked apart, since either may have been set without
        // the other.
        if (c->light[i].enabled_valid) {
            put(image, kLightEnabled + 4 * i, c->light[i].enabled);
        }
        if (c->light[i].data_valid) {
            put(image, kLightData + (uint32_t)sizeof(SVGA3dLightData) * i, c->light[i].data);
        }
    }
    put(image, kShaders, c->bound_shader[kVertex]);
    put(image, kShaders + 4, c->bound_shader[kPixel]);
    put(image, kVertexBools, bool_mask(c->shader_bool[kVertex]));
    put(image, kPixelBools, bool_mask(c->shader_bool[kPixel]));
    copy_constants(image, kVertexInts, c->shader_int[kVertex], VMSVGA3D_SHADER_INTS);
    copy_constants(image, kPixelInts, c->shader_int[kPixel], VMSVGA3D_SHADER_INTS);
    copy_constants(image, kVertexFloats, c->shader_float[kVertex], VMSVGA3D_SHADER_FLOATS);
    copy_constants(image, kPixelFloats, c->shader_float[kPixel], VMSVGA3D_SHADER_FLOATS);
    // The limit keeps the loops and the divisor copy inside both the context's arrays and the
    // image: 32 divisors from 3708 end at 3836, where the counts begin.
    uint32_t decls = std::min(c->num_vertex_decls, VMSVGA3D_VERTEX_ARRAYS);
    uint32_t streams = std::min(c->num_vertex_streams, VMSVGA3D_VERTEX_ARRAYS);
    uint32_t divisors = std::min(c->num_vertex_divisors, VMSVGA3D_VERTEX_ARRAYS);
    put(image, kNumDecls, decls);
    put(image, kNumStreams, streams);
    put(image, kNumDivisors, divisors);
    for (uint32_t i = 0; i < decls; i++) {
        const SVGA3dVertexElement &e = c->vertex_decls[i];
        // Failing here leaves IMAGE partly filled, so callers must look at the result before using
        // it.
        if (!element_valid(e.type, e.method, e.usage)) {
            return false;
        }
        uint8_t *p = image + element_offset(i);
        put(p, 0, e.streamOffset);
        p[2] = e.stream;
        p[3] = e.type;
        // Method goes into the low four bits and usage into the high four: method 2 with usage 5
        // gives 0x52.
        p[4] = (uint8_t)(e.method | e.usage << 4);
        p[5] = e.usageIndex;
    }
    for (uint32_t i = 0; i < streams; i++) {
        const SVGA3dVertexStream &v = c->vertex_streams[i];
        // The image holds the stride in 16 bits; a larger one is refused because the cast below
        // would cut it, turning 0x10010 into 0x10.
        if (v.stride > 0xFFFF) {
            return false;
        }
        put(image, kStreams + 10 * i, v.sid);
        put(image, kStreams + 10 * i + 4, (uint16_t)v.stride);
        put(image, kStreams + 10 * i + 6, v.offset);
    }
    memcpy(image + kDivisors, c->vertex_divisors, 4 * divisors);
    // Active means a query that is both defined and still building; an issued or signaled query is
    // stored as inactive, with its result kept in the next field.
    put(image, kOccQueryActive,
        (uint32_t)(c->occlusion.defined && c->occlusion.state == VMSVGA3D_QUERY_BUILDING));
    put(image, kOccQueryValue, c->occlusion.result);
    trace_render_states("snapshot", cid, c, image);
    return true;
}

bool vmsvga3d_gb_context_restore(vmsvga_state_s *s, uint32_t cid, const uint8_t *image)
{
    if (!image) {
        return false;
    }
    // The counts come from the guest, so they are limited rather than trusted: a count of 40 is
    // read as 32.
    uint32_t decls = std::min(get<uint32_t>(image, kNumDecls), VMSVGA3D_VERTEX_ARRAYS);
    uint32_t streams = std::min(get<uint32_t>(image, kNumStreams), VMSVGA3D_VERTEX_ARRAYS);
    uint32_t divisors = std::min(get<uint32_t>(image, kNumDivisors), VMSVGA3D_VERTEX_ARRAYS);
    // Elements are decoded into a local array first, because one of them may still be refused and
    // the live context must not have been touched by then.
    SVGA3dVertexElement elements[VMSVGA3D_VERTEX_ARRAYS] = {};
    for (uint32_t i = 0; i < decls; i++) {
        const uint8_t *p = image + element_offset(i);
        uint32_t method = p[4] & 0xF, usage = p[4] >> 4;
        if (!element_valid(p[3], method, usage)) {
            return false;
        }
        elements[i] = {get<uint16_t>(p, 0), p[2], p[3], (uint8_t)method, (uint8_t)usage, p[5], 0};
    }
    // The last step that can fail. Everything after it fills in the new context and has no way
    // back to the old one.
    if (cid >= SVGA3D_MAX_CONTEXT_IDS || !vmsvga3d_state_context_define(s, cid)) {
        return false;
    }
    // Looked up only after the define, so that the pointer refers to the context just set up.
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    c->viewport = get<SVGA3dRect>(image, kViewport);
    c->scissor = get<SVGA3dRect>(image, kScissor);
    c->z_range = get<SVGA3dZRange>(image, kZRange);
    // The image does not record which values were set, so all are marked valid here and in the
    // loops below.
    c->viewport_valid = c->scissor_valid = c->z_range_valid = true;
    memcpy(c->render_targets, image + kRenderTargets, sizeof(c->render_targets));
    for (uint32_t i = 0; i < VMSVGA3D_RENDER_STATES; i++) {
        c->render_state[i] = {get<uint32_t>(image, kRenderStates + 4 * i), true};
    }
    for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
        for (uint32_t name = 0; name < VMSVGA3D_TEXTURE_STATES; name++) {
            c->texture_state[stage][name] = {get<uint32_t>(image, stage_offset(stage, name)), true};
        }
    }
    for (uint32_t t = 0; t < VMSVGA3D_TRANSFORMS; t++) {
        memcpy(c->transform[t].matrix, image + kMatrices + 64 * t, 64);
        c->transform[t].valid = true;
    }
    for (uint32_t i = 0; i < VMSVGA3D_CLIP_PLANES; i++) {
        memcpy(c->clip_plane[i].plane, image + kClipPlanes + 16 * i, 16);
        c->clip_plane[i].valid = true;
    }
    for (uint32_t i = 0; i < VMSVGA3D_LIGHTS; i++) {
        VMSVGA3DLightState &l = c->light[i];
        l.enabled = get<uint32_t>(image, kLightEnabled + 4 * i);
        l.data = get<SVGA3dLightData>(image, kLightData + (uint32_t)sizeof(SVGA3dLightData) * i);
        l.enabled_valid = l.data_valid = true;
    }
    uint32_t face = get<uint32_t>(image, kMaterialFace);
    // The face is a guest value used as an index into five materials, so a value such as 7 must
    // not get through. Any other value leaves the materials as the define made them.
    if (face == kFaceFront || face == kFaceBack || face == kFaceFrontBack) {
        c->material[face] = {get<SVGA3dMaterial>(image, kMaterial), true};
    }
    // Only the shader ids are in the image, not their byte code.
    c->bound_shader[kVertex] = get<uint32_t>(image, kShaders);
    c->bound_shader[kPixel] = get<uint32_t>(image, kShaders + 4);
    for (uint32_t t : {kVertex, kPixel}) {
        // The image stores the pixel block before the vertex block, while the context's arrays
        // have vertex at index 0, hence the choice by type here and for the integers and floats.
        uint16_t mask = get<uint16_t>(image, t == kVertex ? kVertexBools : kPixelBools);
        for (uint32_t j = 0; j < VMSVGA3D_SHADER_BOOLS; j++) {
            c->shader_bool[t][j] = {{(mask >> j) & 1u, 0, 0, 0}, true};
        }
        load_constants(c->shader_int[t], image, t == kVertex ? kVertexInts : kPixelInts,
                       VMSVGA3D_SHADER_INTS);
        load_constants(c->shader_float[t], image, t == kVertex ? kVertexFloats : kPixelFloats,
                       VMSVGA3D_SHADER_FLOATS);
    }
    bool active = get<uint32_t>(image, kOccQueryActive) != 0;
    // An inactive query comes back as undefined but keeps its stored result.
    c->occlusion = {active ? VMSVGA3D_QUERY_BUILDING : VMSVGA3D_QUERY_NULL,
                    get<uint32_t>(image, kOccQueryValue), active};
    // Copies the whole array, so elements past the count are zero.
    memcpy(c->vertex_decls, elements, sizeof(elements));
    for (uint32_t i = 0; i < streams; i++) {
        c->vertex_streams[i] = {get<uint32_t>(image, kStreams + 10 * i),
                                get<uint16_t>(image, kStreams + 10 * i + 4),
                                get<uint32_t>(image, kStreams + 10 * i + 6)};
    }
    memcpy(c->vertex_divisors, image + kDivisors, 4 * divisors);
    c->num_vertex_decls = decls;
    c->num_vertex_streams = streams;
    c->num_vertex_divisors = divisors;
    trace_render_states("restore", cid, c, image);
    return true;
}

// ---- The commands ----

namespace
{
// Queries are held in two places, the pending guest-backed list and the Direct3D 9 renderer; both
// must let go of the context's queries when it is replaced or removed.
void drop_queries(vmsvga_state_s *s, uint32_t cid, const char *reason)
{
    vmsvga3d_gb_query_cancel_context(s, cid, reason);
    vmsvga3d_dxvk_d3d9_query_context_destroy(s->dxvk, cid);
}

bool read_entry(vmsvga_state_s *s, uint32_t cid, SVGAOTableContextEntry *entry)
{
    return vmsvga3d_otable_read(s, SVGA_OTABLE_CONTEXT, cid, sizeof(*entry), entry, sizeof(*entry));
}

bool write_entry(vmsvga_state_s *s, uint32_t cid, SVGAOTableContextEntry entry)
{
    return vmsvga3d_otable_write(s, SVGA_OTABLE_CONTEXT, cid, sizeof(entry), &entry, sizeof(entry));
}

// The context's image written into MOB MOBID at offset 0; false when the
// snapshot or the write failed (nothing is written for a failed snapshot).
bool save_into(vmsvga_state_s *s, uint32_t cid, uint32_t mobid, bool *snapshot_ok)
{
    // SNAPSHOT_OK lets the caller tell a context that could not be represented from a MOB that was
    // absent or could not be written.
    std::vector<uint8_t> image(VMSVGA3D_GB_CONTEXT_IMAGE_SIZE);
    *snapshot_ok = vmsvga3d_gb_context_snapshot(s, cid, image.data());
    VMSVGA3DMob *mob = *snapshot_ok ? vmsvga3d_mob_get(s, mobid) : nullptr;
    return mob && vmsvga3d_mob_write(s, mob, 0, image.data(), VMSVGA3D_GB_CONTEXT_IMAGE_SIZE);
}

void bind_context(vmsvga_state_s *s, uint32_t cid, uint32_t mobid, uint32_t valid_contents)
{
    SVGAOTableContextEntry entry;
    if (!read_entry(s, cid, &entry)) {
        return;
    }
    uint32_t old = entry.mobid;
    // The new MOB is checked before anything is saved, restored or recorded, so a bad id leaves
    // the old binding whole. The invalid id passes, as it means unbinding.
    if (mobid != SVGA3D_INVALID_ID &&
        (!s->svga3d || !s->svga3d->mobs || !vmsvga3d_mob_get(s, mobid))) {
        return;
    }
    vmsvga_trace_line("VMVGA-GB-CONTEXT phase=bind cid=%u old-mob=%u new-mob=%u "
                      "validContents=%u\n",
                      cid, old, mobid, valid_contents);
    // The live state goes to the outgoing MOB before a restore can replace it. When the same MOB
    // is bound again nothing is saved, so with valid contents the MOB's image replaces the live
    // state.
    if (old != SVGA3D_INVALID_ID && old != mobid) {
        bool snapshot_ok;
        bool wrote = save_into(s, cid, old, &snapshot_ok);
        // Traced only when a write was really tried, that is, when the snapshot succeeded and the
        // old MOB exists.
        if (snapshot_ok && vmsvga3d_mob_get(s, old)) {
            vmsvga_trace_line("VMVGA-GB-CONTEXT phase=snapshot-write cid=%u mob=%u result=%s\n",
                              cid, old, wrote ? "OK" : "FAIL");
        }
    }
    // Without valid contents the MOB's bytes are not read and the live context carries on
    // unchanged.
    if (mobid != SVGA3D_INVALID_ID && valid_contents) {
        std::vector<uint8_t> image(VMSVGA3D_GB_CONTEXT_IMAGE_SIZE);
        if (vmsvga3d_mob_read(s, vmsvga3d_mob_get(s, mobid), 0, image.data(),
                              VMSVGA3D_GB_CONTEXT_IMAGE_SIZE)) {
            bool ok = vmsvga3d_gb_context_restore(s, cid, image.data());
            vmsvga_trace_line("VMVGA-GB-CONTEXT phase=restore-read cid=%u mob=%u result=%s\n", cid,
                              mobid, ok ? "OK" : "FAIL");
        }
    }
    // The binding is recorded last and does not depend on the restore: if the image was refused,
    // the old state stays live under the new MOB.
    write_entry(s, cid, {entry.cid, mobid});
}
} // namespace

bool vmsvga3d_handle_gb_context(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    // A return inside the function ends only the handler, so the payload is still released
    // afterwards.
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        uint32_t cid;
        if (!vmsvga3d_payload_as(p, size, &cid)) {
            return;
        }
        switch (cmd) {
        case SVGA_3D_CMD_DEFINE_GB_CONTEXT:
            // The table entry comes first, with no MOB bound; if it cannot be written no live
            // context is made. Queries are dropped only once the new context exists.
            if (write_entry(s, cid, {cid, SVGA3D_INVALID_ID}) && cid < SVGA3D_MAX_CONTEXT_IDS &&
                vmsvga3d_state_context_define(s, cid)) {
                drop_queries(s, cid, "gb-context-define");
            }
            break;
        case SVGA_3D_CMD_DESTROY_GB_CONTEXT:
            // Clears the entry to zero, so its mobid is 0 and not the invalid id. A later readback
            // then passes the mobid test and stops at the snapshot, which finds no context.
            write_entry(s, cid, {0, 0});
            if (vmsvga3d_state_context_destroy(s, cid)) {
                drop_queries(s, cid, "gb-context-destroy");
            }
            break;
        case SVGA_3D_CMD_BIND_GB_CONTEXT:
            // Three words are needed: context id, MOB id and the valid contents flag. The word
            // reader does no size check of its own.
            if (size >= 12) {
                bind_context(s, cid, vmsvga3d_payload_word(p, 1), vmsvga3d_payload_word(p, 2));
            }
            break;
        case SVGA_3D_CMD_READBACK_GB_CONTEXT: {
            SVGAOTableContextEntry entry;
            bool snapshot_ok;
            // The live context and its binding stay as they are; only the MOB receives the current
            // state.
            if (read_entry(s, cid, &entry) && entry.mobid != SVGA3D_INVALID_ID) {
                save_into(s, cid, entry.mobid, &snapshot_ok);
            }
            break;
        }
        case SVGA_3D_CMD_INVALIDATE_GB_CONTEXT:
            // Destroying and defining again resets the live state without saving it. The table
            // entry is not touched, so the MOB stays bound.
            if (vmsvga3d_state_context_destroy(s, cid) && vmsvga3d_state_context_define(s, cid)) {
                drop_queries(s, cid, "gb-context-invalidate");
            }
            break;
        default:
            break;
        }
    });
}
