// Legacy SVGA3D contexts: definition and destruction, and the state
// commands. Handlers only record: each compares the new value with the
// stored one bit for bit and, when it changed (or was never set), stores it
// and sets the dirty bits that tell the renderer's legacy draw what to
// replay. Malformed payloads and out-of-range indices are consumed and
// ignored without a message, as the device does.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <cstring>
#include <new>

namespace
{
// Stores VALUE in STORED when it differs bit for bit or was never set.
template <typename T> bool record(T &stored, bool &valid, const T &value)
{
    // VALID is tested first, so the first write is recorded even when it equals the zero the field
    // started with. The comparison is on bytes, not numbers: for floats, 0.0 and -0.0 count as
    // different, while a NaN with the same bits counts as unchanged.
    if (valid && memcmp(&stored, &value, sizeof(T)) == 0) {
        return false;
    }
    // A copy by bytes rather than an assignment, because T can be an array, such as the float[16]
    // of a transform, which cannot be assigned.
    memcpy(&stored, &value, sizeof(T));
    valid = true;
    return true;
}

bool record_state(VMSVGA3DStateValue &v, uint32_t value)
{
    return record(v.value, v.valid, value);
}

// Sets bit BIT in an array of 64-bit words. Render state 87, for example, lands in word 1 (87 /
// 64) at bit 23 (87 % 64). The array must be long enough for BIT, which callers ensure by checking
// the state name first.
void set_bit(uint64_t *words, uint32_t bit)
{
    // The constant is 64 bits wide because the shift can go up to 63.
    words[bit / 64] |= 1ull << (bit % 64);
}

// Reads the payload, hands it to FN with its size, releases it.
// The context named by the payload's first word, when SIZE is acceptable.
VMSVGA3DContext *payload_context(vmsvga_state_s *s, const uint8_t *p, uint32_t size)
{
    uint32_t cid;
    // A null result covers both an unusable payload and a context id that names nothing, so
    // callers need one test for the two.
    return vmsvga3d_payload_as(p, size, &cid) ? vmsvga3d_legacy_context(s, cid) : nullptr;
}

// Marks render-target slot TYPE for replay.
void mark_target(VMSVGA3DContext *c, uint32_t type)
{
    c->legacy_target_dirty |= 1u << type;
    c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_TARGETS;
    // Slots 2 to 5 also replay the viewport and the scissor, even when the guest left both alone,
    // because setting a render target in Direct3D 9 can reset them. FIXED is raised too, the same
    // bit the viewport and scissor commands raise with their flags.
    if (type >= 2 && type <= 5) {
        c->legacy_viewport_dirty = c->legacy_scissor_dirty = true;
        c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
    }
}

// Requests a replay of the texture bound to STAGE, whether or not the stored surface id changed.
// STAGE must be below VMSVGA3D_TEXTURE_STAGES, as it indexes the array unchecked.
void mark_texture_binding(VMSVGA3DContext *c, uint32_t stage)
{
    // Bit 1 is the bit of kBindTexture, the same one the texture state command sets with 1ull <<
    // name.
    c->legacy_texture_state_dirty[stage] |= 1ull << 1;
    c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_TEXTURES;
}

// Index of the bound surface id within a stage's texture states. It is the one texture state whose
// value is checked against the surface table.
constexpr uint32_t kBindTexture = 1;
// Render states that are replayed in pairs: a change of the first of each pair also marks the
// second, see vmsvga3d_handle_set_render_state.
constexpr uint32_t kFogMode = 28, kRangeFogEnable = 46;
constexpr uint32_t kVertexMaterialEnable = 48, kIndexedVertexBlendEnable = 87;

// Visits every slot of every context that binds SID.
template <typename F> void for_each_binding(vmsvga3d_state_s *state, uint32_t sid, F fn)
{
    // A full scan over the contexts, as surfaces keep no list of their users. FN gets true and a
    // target slot, or false and a texture stage, and may change the slot it is given. SID should
    // be a real surface id: SVGA3D_INVALID_ID would match the empty target slots.
    for (VMSVGA3DContext *c : state->contexts) {
        if (!c) {
            continue;
        }
        for (uint32_t t = 0; t < VMSVGA3D_RENDER_TARGETS; t++) {
            // Targets need no valid flag, since a new context fills these slots with
            // SVGA3D_INVALID_ID.
            if (c->render_targets[t].sid == sid) {
                fn(c, true, t);
            }
        }
        for (uint32_t stage = 0; stage < VMSVGA3D_TEXTURE_STAGES; stage++) {
            const VMSVGA3DStateValue &v = c->texture_state[stage][kBindTexture];
            // The valid flag matters for surface 0: a stage that was never set holds the value 0
            // and would otherwise pass for a binding of that surface.
            if (v.valid && v.value == sid) {
                fn(c, false, stage);
            }
        }
    }
}

// One of the fixed-size records: exactly SIZE bytes, a context, and INDEX
// (the payload's second word) below LIMIT.
template <typename F>
bool indexed_record(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, uint32_t size,
                    uint32_t first, uint32_t limit, F fn)
{
    // The return value is that of the payload helper. FN's outcome does not reach the caller, so a
    // rejected record and an accepted one look alike to it.
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t n) {
        VMSVGA3DContext *c = n == size ? payload_context(s, p, n) : nullptr;
        // Without a context the payload may be too short to hold a second word, so the index is
        // read after the size has matched. The 0 used instead is not acted on, because the next
        // test asks for the context again.
        uint32_t index = c ? vmsvga3d_payload_word(p, 1) : 0;
        if (c && index >= first && index < limit) {
            // FN receives the data after the two leading words, the context id and the index. Its
            // length is SIZE - 8, which the exact size test above guarantees.
            fn(c, index, p + 8);
        }
    });
}

// The vertex layout arrays: 8 + STRIDE * count bytes, count ≤ 32.
template <typename T>
bool vertex_array(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start,
                  T *(*array)(VMSVGA3DContext *), uint32_t VMSVGA3DContext::*count)
{
    // ARRAY picks the array within the context and COUNT the member that holds its length, so one
    // body serves streams, declarations and divisors. Unlike the state commands, this one replaces
    // the contents without a comparison and sets no dirty bit.
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        VMSVGA3DContext *c = size >= 8 ? payload_context(s, p, size) : nullptr;
        uint32_t n = c ? vmsvga3d_payload_word(p, 1) : 0;
        // The size must match the count exactly: three uint32_t divisors need 8 + 4 * 3 = 20
        // bytes. The limit on n is also what keeps the copy below within the array.
        if (!c || n > VMSVGA3D_VERTEX_ARRAYS || size != 8 + sizeof(T) * (uint64_t)n) {
            return;
        }
        T *a = array(c);
        // The whole array is cleared first, so entries beyond the new count do not keep values of
        // an earlier, longer command.
        memset(a, 0, sizeof(T) * VMSVGA3D_VERTEX_ARRAYS);
        memcpy(a, p + 8, sizeof(T) * n);
        c->*count = n;
    });
}
} // namespace

// Looks up a context by guest id. A missing device state, an id out of range and an undefined
// context each give null. The pointer is owned by the table and dies with the next define or
// destroy of the same id.
VMSVGA3DContext *vmsvga3d_legacy_context(vmsvga_state_s *s, uint32_t cid)
{
    return s && s->svga3d && cid < SVGA3D_MAX_CONTEXT_IDS ? s->svga3d->contexts[cid] : nullptr;
}

// ---- Definition and destruction ----

void vmsvga3d_context_free(vmsvga3d_state_s *state, VMSVGA3DContext *context)
{
    // Null is accepted, so define and destroy can pass a table slot without looking whether it is
    // occupied.
    if (!context) {
        return;
    }
    // The context owns the shaders in its slots, and they go with it.
    for (auto &slots : context->shader) {
        for (VMSVGA3DShader *&shader : slots) {
            if (shader) {
                // The total is unsigned, so the subtraction is capped at what is left: with 100
                // bytes counted and a shader of 120, the total becomes 0 instead of wrapping
                // round.
                state->shader_bytes -= std::min<size_t>(state->shader_bytes, shader->bytecode_size);
                vmsvga3d_shader_free(shader);
                shader = nullptr;
            }
        }
    }
    delete context;
}

// Creates context CID, replacing an existing one with the same id. The new context is complete
// before the old one is touched, so a failed allocation leaves the old context in place.
bool vmsvga3d_state_context_define(vmsvga_state_s *s, uint32_t cid)
{
    if (cid >= SVGA3D_MAX_CONTEXT_IDS) {
        return false;
    }
    // The empty braces zero the context, which leaves the valid flags false. The first value of
    // each recorded state is therefore stored and marked dirty, whatever it is.
    auto *c = new (std::nothrow) VMSVGA3DContext{};
    if (!c) {
        return false;
    }
    // The device state is created on first use, so this can fail as well. The new context is not
    // in the table yet and has to be deleted here.
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state) {
        delete c;
        return false;
    }
    c->cid = cid;
    // Zero is a usable surface id, so the zeroed slots must be set to the invalid id explicitly.
    // Otherwise each target would appear bound to surface 0.
    for (SVGA3dSurfaceImageId &rt : c->render_targets) {
        rt.sid = SVGA3D_INVALID_ID;
    }
    c->bound_shader[0] = c->bound_shader[1] = SVGA3D_INVALID_ID;
    // A new context has nothing applied on the renderer side, so its first draw starts with the
    // four low pipeline bits set and a full replay requested.
    c->legacy_pipeline_dirty = 0xF;
    c->legacy_full_replay = true;
    // When the active context is redefined, the id stays the same but its state does not.
    // Forgetting the active id keeps the new context from being taken for the one already in
    // effect.
    if (state->active_legacy_context_id == cid) {
        state->active_legacy_context_id = SVGA3D_INVALID_ID;
    }
    vmsvga3d_context_free(state, state->contexts[cid]);
    state->contexts[cid] = c;
    return true;
}

// Returns true for an id in range even when no context was defined there. False means that there
// is no device state or that the id is out of range.
bool vmsvga3d_state_context_destroy(vmsvga_state_s *s, uint32_t cid)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state || cid >= SVGA3D_MAX_CONTEXT_IDS) {
        return false;
    }
    if (state->active_legacy_context_id == cid) {
        state->active_legacy_context_id = SVGA3D_INVALID_ID;
    }
    vmsvga3d_context_free(state, state->contexts[cid]);
    state->contexts[cid] = nullptr;
    // Looks for a surviving context. One is enough to leave the present state untouched.
    for (VMSVGA3DContext *c : state->contexts) {
        if (c) {
            return true;
        }
    }
    // The last context is gone: the legacy present ends with it.
    if (state->legacy_present_pending) {
        // A present still waiting goes out before the reset below, so the order of the two calls
        // matters.
        vmsvga3d_layer_legacy_present_flush_live(s);
    }
    vmsvga3d_layer_legacy_present_reset_live(s);
    vmsvga_legacy_handoff_arm_timeout(s);
    return true;
}

// The queries that belonged to the id are cancelled after the definition has succeeded. They refer
// to the previous holder of the id, and a failed definition, which keeps that context, keeps them
// too.
bool vmsvga3d_handle_context_define(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        uint32_t cid;
        if (vmsvga3d_payload_as(p, size, &cid) && vmsvga3d_state_context_define(s, cid)) {
            vmsvga3d_gb_query_cancel_context(s, cid, "context-define");
            vmsvga3d_dxvk_d3d9_query_context_destroy(s->dxvk, cid);
        }
    });
}

// Queries are dropped both from the guest-backed bookkeeping and from the Direct3D 9 side, so a
// later context with the same id does not inherit them.
bool vmsvga3d_handle_context_destroy(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        uint32_t cid;
        if (vmsvga3d_payload_as(p, size, &cid) && vmsvga3d_state_context_destroy(s, cid)) {
            vmsvga3d_gb_query_cancel_context(s, cid, "context-destroy");
            vmsvga3d_dxvk_d3d9_query_context_destroy(s->dxvk, cid);
        }
    });
}

// ---- Surface bindings ----

uint64_t vmsvga3d_legacy_binding_resets = 0;

// Unbinds surface SID wherever a legacy context has it as a target or texture, and marks those
// slots so that the next draw takes the unbinding over. STATE must not be null.
void vmsvga3d_surface_clear_legacy_bindings(vmsvga3d_state_s *state, uint32_t sid)
{
    for_each_binding(state, sid, [](VMSVGA3DContext *c, bool target, uint32_t slot) {
        if (target) {
            c->render_targets[slot] = {SVGA3D_INVALID_ID, 0, 0};
            mark_target(c, slot);
        } else {
            // The valid flag stays set, so the stage now holds an explicit unbinding to be
            // replayed, not a state that was never set.
            c->texture_state[slot][kBindTexture].value = SVGA3D_INVALID_ID;
            mark_texture_binding(c, slot);
        }
    });
    // Counts calls, including those that found no binding.
    vmsvga3d_legacy_binding_resets++;
}

// Keeps the bindings of SID and merely requests their replay. This differs from
// vmsvga3d_surface_clear_legacy_bindings, which also removes them.
void vmsvga3d_legacy_surface_bindings_dirty(vmsvga_state_s *s, uint32_t sid)
{
    if (!s->svga3d) {
        return;
    }
    for_each_binding(s->svga3d, sid, [](VMSVGA3DContext *c, bool target, uint32_t slot) {
        if (target) {
            mark_target(c, slot);
        } else {
            mark_texture_binding(c, slot);
        }
    });
}

// ---- State commands ----

bool vmsvga3d_handle_set_transform(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    // 72 bytes are the two leading words and a matrix of 16 floats (8 + 64). The lower limit of 1
    // refuses transform type 0.
    return indexed_record(s, len, fifo_start, 72, 1, VMSVGA3D_TRANSFORMS,
                          [](VMSVGA3DContext *c, uint32_t type, const uint8_t *v) {
                              float m[16];
                              // The matrix is copied out of the payload first, so no float is read
                              // through a byte pointer that may not be aligned for it.
                              memcpy(m, v, sizeof(m));
                              VMSVGA3DTransformState &t = c->transform[type];
                              if (record(t.matrix, t.valid, m)) {
                                  c->legacy_transform_dirty |= 1ull << type;
                                  c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
                              }
                          });
}

bool vmsvga3d_handle_set_z_range(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // There is no index here, so the context is looked up directly. The 12 bytes are the
        // context id and the two floats of the range.
        VMSVGA3DContext *c = size == 12 ? payload_context(s, p, size) : nullptr;
        SVGA3dZRange z;
        if (c) {
            memcpy(&z, p + 4, sizeof(z));
            if (record(c->z_range, c->z_range_valid, z)) {
                // The depth range has no flag of its own. In Direct3D 9 it is part of the viewport
                // structure, so changing it means setting the viewport again.
                c->legacy_viewport_dirty = true;
                c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
            }
        }
    });
}

bool vmsvga3d_handle_set_render_state(vmsvga_state_s *s, uint32_t, int32_t *len,
                                      uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // A context id followed by any number of name and value pairs: 20 bytes carry two pairs.
        // Four bytes alone are accepted and change nothing.
        VMSVGA3DContext *c =
            size >= 4 && (size - 4) % 8 == 0 ? payload_context(s, p, size) : nullptr;
        for (uint32_t i = 0; c && i < (size - 4) / 8; i++) {
            // Pair i sits in words 1 + 2i and 2 + 2i, so the second pair is in words 3 and 4.
            uint32_t name = vmsvga3d_payload_word(p, 1 + 2 * i),
                     value = vmsvga3d_payload_word(p, 2 + 2 * i);
            // An unknown name ends the command. The pairs before it stay recorded, those after it
            // are not looked at.
            if (name >= VMSVGA3D_RENDER_STATES) {
                break;
            }
            if (!record_state(c->render_state[name], value)) {
                continue;
            }
            set_bit(c->legacy_render_state_dirty, name);
            c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
            // A new fog mode also replays range fog, although that value did not change itself. A
            // range fog state that was never set is left out, as there is no value to replay.
            if (name == kFogMode && c->render_state[kRangeFogEnable].valid) {
                set_bit(c->legacy_render_state_dirty, kRangeFogEnable);
            }
            // The same pairing for vertex material and indexed vertex blending.
            if (name == kVertexMaterialEnable && c->render_state[kIndexedVertexBlendEnable].valid) {
                set_bit(c->legacy_render_state_dirty, kIndexedVertexBlendEnable);
            }
        }
    });
}

bool vmsvga3d_handle_set_render_target(vmsvga_state_s *s, uint32_t, int32_t *len,
                                       uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // Longer payloads are accepted and the bytes after the fifth word ignored.
        VMSVGA3DContext *c = size >= 20 ? payload_context(s, p, size) : nullptr;
        if (!c) {
            return;
        }
        uint32_t type = vmsvga3d_payload_word(p, 1);
        SVGA3dSurfaceImageId target = {vmsvga3d_payload_word(p, 2), vmsvga3d_payload_word(p, 3),
                                       vmsvga3d_payload_word(p, 4)};
        if (type >= VMSVGA3D_RENDER_TARGETS) {
            return;
        }
        // The invalid id unbinds the slot and skips the checks. Any other id must name a surface
        // that has the requested face and mipmap. The device state is known to exist here, as the
        // context was found in it.
        if (target.sid != SVGA3D_INVALID_ID) {
            VMSVGA3DSurface *surface =
                target.sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[target.sid] : nullptr;
            VMSVGA3DSurfaceImage *image;
            // IMAGE is fetched merely to prove that the face and mipmap exist. Slots 0 and 1
            // further accept nothing but face 0, mipmap 0.
            if (!surface || !vmsvga3d_surface_image(surface, &target, &image) ||
                (type <= 1 && (target.face || target.mipmap))) {
                return;
            }
        }
        SVGA3dSurfaceImageId &rt = c->render_targets[type];
        // No valid flag is needed: a new context already holds the invalid id with face and mipmap
        // 0, so unbinding an untouched slot that way marks nothing.
        if (memcmp(&rt, &target, sizeof(rt)) != 0) {
            rt = target;
            mark_target(c, type);
        }
    });
}

bool vmsvga3d_handle_set_texture_state(vmsvga_state_s *s, uint32_t, int32_t *len,
                                       uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // A context id and at least one triple of stage, name and value. 28 bytes carry two
        // triples, the second in words 4 to 6.
        VMSVGA3DContext *c =
            size >= 16 && (size - 4) % 12 == 0 ? payload_context(s, p, size) : nullptr;
        for (uint32_t i = 0; c && i < (size - 4) / 12; i++) {
            uint32_t stage = vmsvga3d_payload_word(p, 1 + 3 * i),
                     name = vmsvga3d_payload_word(p, 2 + 3 * i),
                     value = vmsvga3d_payload_word(p, 3 + 3 * i);
            // A bad stage or name skips its triple, whereas a binding to a surface that does not
            // exist ends the command at the break below.
            if (stage >= VMSVGA3D_TEXTURE_STAGES) {
                continue;
            }
            if (name == kBindTexture) {
                // The invalid id is let through because it unbinds the stage.
                if (value != SVGA3D_INVALID_ID &&
                    (value >= SVGA3D_MAX_SURFACE_IDS || !s->svga3d->surfaces[value])) {
                    break;
                }
            } else if (name == 0 || name >= VMSVGA3D_TEXTURE_STATES) {
                continue;
            }
            if (record_state(c->texture_state[stage][name], value)) {
                c->legacy_texture_state_dirty[stage] |= 1ull << name;
                c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_TEXTURES;
            }
        }
    });
}

bool vmsvga3d_handle_set_material(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    // 76 bytes leave 68 for the material after the two leading words. Index 0 is valid here,
    // unlike for transforms.
    return indexed_record(s, len, fifo_start, 76, 0, VMSVGA3D_MATERIALS,
                          [](VMSVGA3DContext *c, uint32_t face, const uint8_t *v) {
                              SVGA3dMaterial m;
                              memcpy(&m, v, sizeof(m));
                              VMSVGA3DMaterialState &st = c->material[face];
                              if (record(st.material, st.valid, m)) {
                                  c->legacy_material_dirty |= 1u << face;
                                  c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
                              }
                          });
}

bool vmsvga3d_handle_set_light_data(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return indexed_record(s, len, fifo_start, 124, 0, VMSVGA3D_LIGHTS,
                          [](VMSVGA3DContext *c, uint32_t index, const uint8_t *v) {
                              SVGA3dLightData d;
                              // The type is checked before anything is stored, so a light of
                              // another type leaves the previous data of this index as it was.
                              memcpy(&d, v, sizeof(d));
                              // Point, first spot and directional lights.
                              if (d.type != 1 && d.type != 2 && d.type != 4) {
                                  return;
                              }
                              // Data and the enabled flag have separate valid flags and dirty
                              // masks, so the guest can send them in either order.
                              VMSVGA3DLightState &l = c->light[index];
                              if (record(l.data, l.data_valid, d)) {
                                  c->legacy_light_data_dirty |= 1u << index;
                                  c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
                              }
                          });
}

bool vmsvga3d_handle_set_light_enabled(vmsvga_state_s *s, uint32_t, int32_t *len,
                                       uint32_t fifo_start)
{
    return indexed_record(s, len, fifo_start, 12, 0, VMSVGA3D_LIGHTS,
                          [](VMSVGA3DContext *c, uint32_t index, const uint8_t *v) {
                              uint32_t enabled;
                              memcpy(&enabled, v, 4);
                              VMSVGA3DLightState &l = c->light[index];
                              // The raw word is compared: going from 1 to 2 counts as a change
                              // although both are nonzero.
                              if (record(l.enabled, l.enabled_valid, enabled)) {
                                  c->legacy_light_enable_dirty |= 1u << index;
                                  c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
                              }
                          });
}

bool vmsvga3d_handle_set_clip_plane(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    // 24 bytes are the two leading words and the four floats of the plane.
    return indexed_record(s, len, fifo_start, 24, 0, VMSVGA3D_CLIP_PLANES,
                          [](VMSVGA3DContext *c, uint32_t index, const uint8_t *v) {
                              float plane[4];
                              memcpy(plane, v, sizeof(plane));
                              VMSVGA3DClipPlaneState &cp = c->clip_plane[index];
                              if (record(cp.plane, cp.valid, plane)) {
                                  c->legacy_clip_plane_dirty |= 1u << index;
                                  c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
                              }
                          });
}

namespace
{
// Viewport and scissor: a rectangle after the cid, at least 20 bytes.
bool rect_state(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, bool viewport)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        VMSVGA3DContext *c = size >= 20 ? payload_context(s, p, size) : nullptr;
        if (!c) {
            return;
        }
        SVGA3dRect r;
        memcpy(&r, p + 4, sizeof(r));
        // The conditional evaluates one side only, so the other rectangle and its valid flag stay
        // untouched.
        if (viewport ? record(c->viewport, c->viewport_valid, r)
                     : record(c->scissor, c->scissor_valid, r)) {
            (viewport ? c->legacy_viewport_dirty : c->legacy_scissor_dirty) = true;
            c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_FIXED;
        }
    });
}
} // namespace

bool vmsvga3d_handle_set_viewport(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return rect_state(s, len, fifo_start, true);
}

bool vmsvga3d_handle_set_scissor(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return rect_state(s, len, fifo_start, false);
}

bool vmsvga3d_handle_set_vertex_streams(vmsvga_state_s *s, uint32_t, int32_t *len,
                                        uint32_t fifo_start)
{
    // The template works out array and count from the two accessors: the lambda returns the
    // array's first element, the member pointer names the length.
    return vertex_array<SVGA3dVertexStream>(
        s, len, fifo_start, [](VMSVGA3DContext *c) { return c->vertex_streams; },
        &VMSVGA3DContext::num_vertex_streams);
}

bool vmsvga3d_handle_set_vertex_decls(vmsvga_state_s *s, uint32_t, int32_t *len,
                                      uint32_t fifo_start)
{
    return vertex_array<SVGA3dVertexElement>(
        s, len, fifo_start, [](VMSVGA3DContext *c) { return c->vertex_decls; },
        &VMSVGA3DContext::num_vertex_decls);
}

bool vmsvga3d_handle_set_vertex_divisors(vmsvga_state_s *s, uint32_t, int32_t *len,
                                         uint32_t fifo_start)
{
    return vertex_array<uint32_t>(
        s, len, fifo_start, [](VMSVGA3DContext *c) { return c->vertex_divisors; },
        &VMSVGA3DContext::num_vertex_divisors);
}

// ---- Mipmaps ----

bool vmsvga3d_handle_generate_mipmaps(vmsvga_state_s *s, uint32_t, int32_t *len,
                                      uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        vmsvga3d_state_s *state = s->svga3d;
        // No context is looked up here, so the device state has to be tested by hand before the
        // surface table is used.
        if (size != 8 || !state) {
            return;
        }
        uint32_t sid = vmsvga3d_payload_word(p, 0), filter = vmsvga3d_payload_word(p, 1);
        VMSVGA3DSurface *surface = sid < SVGA3D_MAX_SURFACE_IDS ? state->surfaces[sid] : nullptr;
        if (!surface || filter > 7) {
            return;
        }
        // The mipmaps are made on the Direct3D 9 side.
        if (!vmsvga3d_legacy_surface_leave_d3d11(s, surface)) {
            return;
        }
        // The filter is remembered once the surface has left Direct3D 11. A failed move returns
        // earlier and keeps the old filter.
        surface->autogen_filter = filter;
        vmsvga3d_d3d9_runtime_generate_mipmaps(s, surface, filter);
    });
}
