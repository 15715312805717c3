// Legacy shaders and shader constants: each context keeps its own vertex
// and pixel shaders (guest byte code, stored as the guest sent it and never
// parsed here) within one budget for all contexts, its bindings and its
// constant registers; guest-backed shaders live in the shader object table
// and a MOB and are copied into a context when it first binds one. Like the
// state commands these only record and mark what the renderer's legacy
// draw has to create or upload.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace
{
// The index of a shader type (vertex 1, pixel 2), or -1.
int type_index(uint32_t type)
{
    return type == 1 || type == 2 ? (int)type - 1 : -1;
}

// Byte code comes in whole 32-bit words, so the smallest size that passes is 4.
bool code_size_ok(uint64_t size)
{
    return size >= 1 && size <= VMSVGA3D_SHADER_MEMORY && size % 4 == 0;
}

// Sets two marks: one tells the draw that some shader changed, the other which type. T must be 0
// or 1, so pixel shaders, at index 1, set the value 2.
void mark_shader(VMSVGA3DContext *c, int t)
{
    c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_SHADERS;
    c->legacy_shader_dirty |= 1u << t;
}

bool read_entry(vmsvga_state_s *s, uint32_t shid, SVGAOTableShaderEntry *e)
{
    return vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, shid, sizeof(*e), e, sizeof(*e));
}

bool write_entry(vmsvga_state_s *s, uint32_t shid, const SVGAOTableShaderEntry &e)
{
    return vmsvga3d_otable_write(s, SVGA_OTABLE_SHADER, shid, sizeof(e), &e, sizeof(e));
}

// The MOB MOBID holds SIZE bytes at OFFSET.
VMSVGA3DMob *mob_range(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, uint32_t size)
{
    VMSVGA3DMob *mob = s->svga3d ? vmsvga3d_mob_get(s, mobid) : nullptr;
    // OFFSET is tested first so that the subtraction cannot wrap. In a MOB of 4096 bytes, offset
    // 4000 leaves 96: a size of 96 fits and 97 does not.
    return mob && offset <= mob->gbo.size && size <= mob->gbo.size - offset ? mob : nullptr;
}

// Copies guest-backed shader SHID of TYPE into context CID.
bool gb_shader_materialize(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type)
{
    SVGAOTableShaderEntry e;
    // A destroyed entry has type 0 and a defined but unbound one has no MOB; both end here. The
    // size is tested before it is used to allocate the buffer below.
    if (!read_entry(s, shid, &e) || e.type != type || e.mobid == SVGA3D_INVALID_ID ||
        !code_size_ok(e.sizeInBytes)) {
        return false;
    }
    // BIND checked this range too, but the id may name a different or smaller MOB by now.
    VMSVGA3DMob *mob = mob_range(s, e.mobid, e.offsetInBytes, e.sizeInBytes);
    if (!mob) {
        return false;
    }
    std::vector<uint8_t> code(e.sizeInBytes);
    if (!vmsvga3d_mob_read(s, mob, e.offsetInBytes, code.data(), e.sizeInBytes)) {
        return false;
    }
    // The context receives its own copy of the code, so later writes to the MOB do not change a
    // shader that has been copied already.
    return vmsvga3d_state_shader_define(s, cid, shid, type, e.sizeInBytes, code.data());
}
} // namespace

// Frees the shader with its native object, but does not touch the shared byte budget. A caller
// that takes a shader out of a slot has to correct shader_bytes itself.
void vmsvga3d_shader_free(VMSVGA3DShader *shader)
{
    if (!shader) {
        return;
    }
    vmsvga3d_d3d9_shader_release(shader->d3d9_native_shader);
    g_free(shader->bytecode);
    delete shader;
}

// Drops the native objects but keeps byte code, bindings and budget, so the shaders can be created
// again from what the contexts hold.
void vmsvga3d_layer_shader_native_reset_all(vmsvga_state_s *s)
{
    if (!s->svga3d) {
        return;
    }
    for (VMSVGA3DContext *c : s->svga3d->contexts) {
        // The context table has empty places, which the test of C skips.
        for (uint32_t t = 0; c && t < 2; t++) {
            for (VMSVGA3DShader *shader : c->shader[t]) {
                if (shader) {
                    vmsvga3d_d3d9_shader_release(shader->d3d9_native_shader);
                    // Cleared so that a later free or reset does not release the same object
                    // twice.
                    shader->d3d9_native_shader = nullptr;
                }
            }
        }
    }
}

// BYTECODE is copied and stays the caller's. Every check and allocation comes before the first
// change, so on failure the slot keeps its old shader and the budget its old value.
bool vmsvga3d_state_shader_define(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type,
                                  uint32_t bytecode_size, const void *bytecode)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    int t = type_index(type);
    if (!c || shid >= VMSVGA3D_SHADER_SLOTS || t < 0 || !code_size_ok(bytecode_size)) {
        return false;
    }
    vmsvga3d_state_s *state = s->svga3d;
    size_t budget = state->shader_bytes;
    VMSVGA3DShader *&slot = c->shader[t][shid];
    // A replaced shader gives its bytes back before the new one is counted. With 1000 bytes in
    // use, 400 of them in this slot, and 600 new ones, the total becomes 1000 - 400 + 600 = 1200.
    if (slot) {
        if (slot->bytecode_size > budget) {
            return false;
        }
        budget -= slot->bytecode_size;
    }
    // Comparing with the room that is left avoids a sum that could overflow, and the first half
    // keeps that subtraction from wrapping.
    if (budget > VMSVGA3D_SHADER_MEMORY || bytecode_size > VMSVGA3D_SHADER_MEMORY - budget) {
        return false;
    }
    auto *shader = new (std::nothrow) VMSVGA3DShader{};
    uint32_t *code = shader ? static_cast<uint32_t *>(g_try_malloc(bytecode_size)) : nullptr;
    if (!code) {
        delete shader;
        return false;
    }
    memcpy(code, bytecode, bytecode_size);
    shader->shid = shid;
    shader->type = type;
    shader->bytecode_size = bytecode_size;
    shader->bytecode = code;
    // The old shader goes only now that its replacement is complete.
    vmsvga3d_shader_free(slot);
    slot = shader;
    state->shader_bytes = budget + bytecode_size;
    // The bound id has not changed, so binding it again would mark nothing. Without this mark the
    // draw would not learn that the code behind the id is new.
    if (c->bound_shader[t] == shid) {
        mark_shader(c, t);
    }
    return true;
}

bool vmsvga3d_state_shader_destroy(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    int t = type_index(type);
    if (!c || t < 0 || shid >= VMSVGA3D_SHADER_SLOTS || !c->shader[t][shid]) {
        return false;
    }
    VMSVGA3DShader *&slot = c->shader[t][shid];
    // The subtraction is capped at what is counted, so the total stops at 0 and cannot wrap to a
    // huge value that would block all later definitions.
    s->svga3d->shader_bytes -= std::min<size_t>(s->svga3d->shader_bytes, slot->bytecode_size);
    vmsvga3d_shader_free(slot);
    slot = nullptr;
    // The binding keeps the id. If the guest defines a shader under it again, that shader is in
    // effect without another SET_SHADER.
    if (c->bound_shader[t] == shid) {
        mark_shader(c, t);
    }
    return true;
}

bool vmsvga3d_state_set_shader(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t shid)
{
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    int t = type_index(type);
    if (!c || t < 0) {
        return false;
    }
    // The binding is recorded even when the context has no such shader; the return value tells the
    // caller so. Setting the id that is already bound marks nothing.
    if (c->bound_shader[t] != shid) {
        c->bound_shader[t] = shid;
        mark_shader(c, t);
    }
    // Unbinding with the invalid id counts as success. The slot limit is tested before the id is
    // used as an index.
    return shid == SVGA3D_INVALID_ID || (shid < VMSVGA3D_SHADER_SLOTS && c->shader[t][shid]);
}

// COUNT is in registers and VALUES must hold four words for each, whatever the constant type.
// Types 0, 1 and 2 select the float, integer and boolean registers.
bool vmsvga3d_state_set_shader_const(vmsvga_state_s *s, uint32_t cid, uint32_t reg, uint32_t type,
                                     uint32_t ctype, uint32_t count, const uint32_t *values)
{
    static constexpr uint32_t limits[3] = {VMSVGA3D_SHADER_FLOATS, VMSVGA3D_SHADER_INTS,
                                           VMSVGA3D_SHADER_BOOLS};
    VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cid);
    int t = type_index(type);
    // REG is known to be below the limit when it is subtracted, so a huge COUNT cannot wrap past
    // the check. The order also keeps CTYPE from indexing the limits out of range.
    if (!c || ctype > 2 || t < 0 || reg >= limits[ctype] || count > limits[ctype] - reg) {
        return false;
    }
    VMSVGA3DShaderConstant *regs = ctype == 0   ? c->shader_float[t]
                                   : ctype == 1 ? c->shader_int[t]
                                                : c->shader_bool[t];
    uint64_t *dirty = ctype == 0   ? c->legacy_shader_float_dirty[t]
                      : ctype == 1 ? c->legacy_shader_int_dirty[t]
                                   : c->legacy_shader_bool_dirty[t];
    for (uint32_t i = 0; i < count; i++) {
        VMSVGA3DShaderConstant &r = regs[reg + i];
        // Skips registers that already hold these values, which saves the upload. VALID sets apart
        // a register that was never written: its first write is marked dirty even if it matches
        // the initial contents.
        if (r.valid && memcmp(r.values, values + 4 * i, sizeof(r.values)) == 0) {
            continue;
        }
        memcpy(r.values, values + 4 * i, sizeof(r.values));
        r.valid = true;
        // One bit per register in 64-bit words: register 70 is bit 6 of word 1.
        dirty[(reg + i) / 64] |= 1ull << ((reg + i) % 64);
        c->legacy_pipeline_dirty |= VMSVGA3D_LEGACY_DIRTY_SHADERS;
    }
    return true;
}

bool vmsvga3d_handle_shader_define(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // Context, shader id and type take 12 bytes and the rest is byte code. Its size comes from
        // the command's length, and the define refuses a length that is not a multiple of 4.
        if (size > 12) {
            vmsvga3d_state_shader_define(s, vmsvga3d_payload_word(p, 0),
                                         vmsvga3d_payload_word(p, 1), vmsvga3d_payload_word(p, 2),
                                         size - 12, p + 12);
        }
    });
}

bool vmsvga3d_handle_shader_destroy(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size == 12) {
            vmsvga3d_state_shader_destroy(s, vmsvga3d_payload_word(p, 0),
                                          vmsvga3d_payload_word(p, 1), vmsvga3d_payload_word(p, 2));
        }
    });
}

bool vmsvga3d_handle_set_shader(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size != 12) {
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), type = vmsvga3d_payload_word(p, 1),
                 shid = vmsvga3d_payload_word(p, 2);
        // The first call records the binding and fails if the context has no such shader. If the
        // cause is not a bad context, type or id, the guest-backed table is tried. As the binding
        // is already in place, the copy that follows marks the shader for the draw.
        if (!vmsvga3d_state_set_shader(s, cid, type, shid) && shid != SVGA3D_INVALID_ID &&
            vmsvga3d_legacy_context(s, cid) && type_index(type) >= 0 &&
            shid < VMSVGA3D_SHADER_SLOTS && gb_shader_materialize(s, cid, shid, type)) {
            vmsvga3d_state_set_shader(s, cid, type, shid);
        }
    });
}

bool vmsvga3d_handle_set_shader_const(vmsvga_state_s *s, uint32_t, int32_t *len,
                                      uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        // A 16-byte header and then 16 bytes per register: a payload of 48 bytes gives 48 / 16 - 1
        // = 2 registers. The minimum of 32 means at least one.
        if (size < 32 || size % 16) {
            return;
        }
        std::vector<uint32_t> values((size - 16) / 4);
        memcpy(values.data(), p + 16, size - 16);
        vmsvga3d_state_set_shader_const(s, vmsvga3d_payload_word(p, 0), vmsvga3d_payload_word(p, 1),
                                        vmsvga3d_payload_word(p, 2), vmsvga3d_payload_word(p, 3),
                                        size / 16 - 1, values.data());
    });
}

bool vmsvga3d_handle_gb_shader(vmsvga_state_s *s, uint32_t cmd, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        SVGAOTableShaderEntry e;
        switch (cmd) {
        case SVGA_3D_CMD_DEFINE_GB_SHADER:
            // A new entry has offset 0 and no MOB, so it cannot be copied into a context until a
            // BIND. The type is stored as sent and is compared when a context asks for the shader.
            if (size >= 12 && vmsvga3d_payload_word(p, 0) < VMSVGA3D_SHADER_SLOTS &&
                code_size_ok(vmsvga3d_payload_word(p, 2))) {
                write_entry(s, vmsvga3d_payload_word(p, 0),
                            {vmsvga3d_payload_word(p, 1), vmsvga3d_payload_word(p, 2), 0,
                             SVGA3D_INVALID_ID});
            }
            break;
        case SVGA_3D_CMD_DESTROY_GB_SHADER:
            // The old entry is read before it is cleared because its type is needed to find the
            // copies in the contexts.
            if (size >= 4 && read_entry(s, vmsvga3d_payload_word(p, 0), &e)) {
                uint32_t shid = vmsvga3d_payload_word(p, 0);
                write_entry(s, shid, {0, 0, 0, SVGA3D_INVALID_ID});
                // Contexts that do not exist or hold no copy make the destroy return false, which
                // is harmless here, so the loop runs over all ids without looking first.
                for (uint32_t cid = 0; cid < SVGA3D_MAX_CONTEXT_IDS; cid++) {
                    vmsvga3d_state_shader_destroy(s, cid, shid, e.type);
                }
            }
            break;
        case SVGA_3D_CMD_BIND_GB_SHADER:
            if (size >= 12 && read_entry(s, vmsvga3d_payload_word(p, 0), &e)) {
                uint32_t mobid = vmsvga3d_payload_word(p, 1), offset = vmsvga3d_payload_word(p, 2);
                // Unbinding with the invalid id has no range to check. Otherwise the code, at the
                // size given by DEFINE, must lie wholly inside the MOB, or the old binding stays.
                if (mobid == SVGA3D_INVALID_ID || mob_range(s, mobid, offset, e.sizeInBytes)) {
                    write_entry(s, vmsvga3d_payload_word(p, 0),
                                {e.type, e.sizeInBytes, offset, mobid});
                }
            }
            break;
        }
    });
}

bool vmsvga3d_handle_set_gb_shader_consts_inline(vmsvga_state_s *s, uint32_t, int32_t *len,
                                                 uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        if (size < 16) {
            // Words that the short payload does not contain are traced as 0 and are not read.
            vmsvga_trace_line("VMVGA-GB-SHADER-CONSTS cid=%u reg=%u shader=%u ctype=%u count=0 "
                              "result=IGNORED\n",
                              size >= 4 ? vmsvga3d_payload_word(p, 0) : 0,
                              size >= 8 ? vmsvga3d_payload_word(p, 1) : 0,
                              size >= 12 ? vmsvga3d_payload_word(p, 2) : 0, 0u);
            return;
        }
        uint32_t cid = vmsvga3d_payload_word(p, 0), reg = vmsvga3d_payload_word(p, 1),
                 type = vmsvga3d_payload_word(p, 2), ctype = vmsvga3d_payload_word(p, 3);
        uint32_t n = size - 16, count = 0;
        std::vector<uint32_t> values;
        if ((ctype == 0 || ctype == 1) && n > 0 && size % 16 == 0) {
            // Float and integer registers take four words each: a payload of 48 bytes leaves n =
            // 32 and so 2 registers.
            count = n / 16;
            values.resize(4 * count);
            memcpy(values.data(), p + 16, n);
        } else if (ctype == 2 && n > 0 && size % 4 == 0 && n / 4 <= 16) {
            // Booleans arrive as one word each, at most 16 to a command: a payload of 24 bytes
            // leaves n = 8 and so 2 registers.
            count = n / 4;
            values.resize(4 * count);
            // Spreads the words to the four-word stride that the constant setter expects. The
            // resize has zeroed the other three words, so sending the same boolean again compares
            // equal and is not marked dirty.
            for (uint32_t i = 0; i < count; i++) {
                values[4 * i] = vmsvga3d_payload_word(p, 4 + i);
            }
        }
        // COUNT is still 0 for an unknown constant type, an empty list or a size that does not
        // divide evenly. These are ignored just like a range the context refuses.
        if (!count ||
            !vmsvga3d_state_set_shader_const(s, cid, reg, type, ctype, count, values.data())) {
            vmsvga_trace_line("VMVGA-GB-SHADER-CONSTS cid=%u reg=%u shader=%u ctype=%u count=%u "
                              "result=IGNORED\n",
                              cid, reg, type, ctype, count);
        }
    });
}
