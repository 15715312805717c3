// Cross-stage signature linking: a consumer's generic inputs take the
// producer's semantic indices and types, a geometry shader without
// signatures takes its neighbours', and every change is marked so that it
// can be undone when the bound shaders change.
#include "hw/display/svga3d/dx/shader.h"

#include <string.h>

namespace
{

// The callers accept only results 1 to 3, so a conflict (5) or an ambiguous integer (4) leaves the
// entry untyped.
uint8_t combine(uint8_t c, uint8_t t)
{
    return shader_infer_type_combine(c, t);
}

// Copies FROM's input or output list whole into TO's input or output list.
void copy_list(VMSVGA3DD3D10ShaderInfo *to, bool to_input, const VMSVGA3DD3D10ShaderInfo *from,
               bool from_input)
{
    const SVGA3dDXShaderSignatureEntry *se =
        from_input ? from->input_signature : from->output_signature;
    const VMSVGA3DD3D10ShaderSemantic *ss =
        from_input ? from->input_semantic : from->output_semantic;
    uint32_t n = from_input ? from->input_signature_count : from->output_signature_count;
    SVGA3dDXShaderSignatureEntry *de = to_input ? to->input_signature : to->output_signature;
    VMSVGA3DD3D10ShaderSemantic *ds = to_input ? to->input_semantic : to->output_semantic;
    // The count is clamped before the copies because both lists are walked as 32 entries
    // throughout. Entries of the destination past n keep their old contents and are hidden by the
    // new count.
    n = n > 32 ? 32 : n;
    memcpy(de, se, sizeof(*se) * n);
    memcpy(ds, ss, sizeof(*ss) * n);
    // A register_less code carried over from the source would override the entry's own code in
    // system_value().
    for (uint32_t i = 0; i < n; i++) {
        ds[i].register_less = 0;
    }
    (to_input ? to->input_signature_count : to->output_signature_count) = n;
}

void clear_list(VMSVGA3DD3D10ShaderInfo *info, bool input)
{
    SVGA3dDXShaderSignatureEntry *e = input ? info->input_signature : info->output_signature;
    VMSVGA3DD3D10ShaderSemantic *s = input ? info->input_semantic : info->output_semantic;
    memset(e, 0, sizeof(info->input_signature));
    // All 32 semantics are reset, not just the counted ones, so nothing of the neighbour's list
    // stays behind after unlinking.
    for (uint32_t i = 0; i < 32; i++) {
        s[i] = {};
    }
    (input ? info->input_signature_count : info->output_signature_count) = 0;
}

// Gives untyped generic patch constants of the domain shader the hull shader's types in two
// passes: first an entry with the same register and mask, then, if that gave no type, all entries
// on the register that share a component.
void type_patch_constants(VMSVGA3DD3D10ShaderInfo *ds, const VMSVGA3DD3D10ShaderInfo *hs)
{
    for (uint32_t i = 0; i < ds->patch_signature_count && i < 32; i++) {
        SVGA3dDXShaderSignatureEntry &e = ds->patch_signature[i];
        // Only entries whose type is 0 are filled, which is why unlink can restore them by writing
        // 0 back.
        if (e.semanticName || e.componentType) {
            continue;
        }
        uint8_t t = 0;
        bool exact = false;
        for (uint32_t j = 0; j < hs->patch_signature_count && j < 32; j++) {
            const SVGA3dDXShaderSignatureEntry &p = hs->patch_signature[j];
            if (!p.semanticName && p.registerIndex == e.registerIndex && p.mask == e.mask) {
                if (p.componentType) {
                    t = uint8_t(p.componentType);
                    exact = true;
                }
                // The first entry with the same register and mask ends this pass even when it has
                // no type; exact then stays false and the overlap pass runs.
                break;
            }
        }
        if (!exact) {
            // With a domain entry of mask 0xf on register 2, hull entries of masks 0x3 and 0xc on
            // that register both contribute.
            for (uint32_t j = 0; j < hs->patch_signature_count && j < 32; j++) {
                const SVGA3dDXShaderSignatureEntry &p = hs->patch_signature[j];
                if (!p.semanticName && p.registerIndex == e.registerIndex && (p.mask & e.mask) &&
                    p.componentType) {
                    t = combine(t, uint8_t(p.componentType));
                }
            }
        }
        if (t >= 1 && t <= 3) {
            e.componentType = t;
            // Bit i is the only record that this type was borrowed; without it unlink would keep
            // it as the shader's own.
            ds->pipeline_linked_patch_component_mask |= 1u << i;
        }
    }
}

} // namespace

// Pairs the consumer's generic inputs with the producer's generic outputs by register number.
// Returns false when a paired output lacks a component that the input declares; an input without a
// partner does not change the result.
bool shader_match_input(VMSVGA3DD3D10ShaderInfo *consumer, const VMSVGA3DD3D10ShaderInfo *producer)
{
    bool covered = true;
    for (uint32_t j = 0; j < consumer->input_signature_count && j < 32; j++) {
        SVGA3dDXShaderSignatureEntry &in = consumer->input_signature[j];
        if (in.semanticName) {
            continue;
        }
        const SVGA3dDXShaderSignatureEntry *match = nullptr;
        uint32_t at = 0;
        for (uint32_t i = 0; i < producer->output_signature_count && i < 32; i++) {
            const SVGA3dDXShaderSignatureEntry &o = producer->output_signature[i];
            if (o.semanticName || o.registerIndex != in.registerIndex) {
                continue;
            }
            // An output with the same mask wins at once. Failing that, the last generic output on
            // the register is used.
            if (o.mask == in.mask) {
                match = &o;
                at = i;
                break;
            }
            match = &o;
            at = i;
        }
        if (!match) {
            continue;
        }
        // The old index is overwritten without being saved; the mark tells unlink to work it out
        // again.
        consumer->input_semantic[j].semantic_index = producer->output_semantic[at].semantic_index;
        consumer->pipeline_linked_input_semantic_mask |= 1u << j;
        // An input of mask 0x3 against an output of 0xf leaves 0 and is covered; an input of 0xf
        // against 0x3 leaves 0xc and is not.
        if ((in.mask & ~match->mask) != 0) {
            covered = false;
        }
        if (in.componentType == 0 && match->componentType != 0) {
            in.componentType = match->componentType;
            consumer->pipeline_linked_input_component_mask |= 1u << j;
        }
    }
    return covered;
}

// type runs from 1 to 6 here, while program_type runs from 0 to 5. Links made for earlier
// neighbours must be undone with vmsvga3d_d3d10_shader_unlink() first, since entries that already
// have a type or a copied list are taken as the shader's own. Returns 0 for a null info or a type
// out of range.
uint32_t vmsvga3d_d3d10_shader_match_signatures(uint32_t type, VMSVGA3DD3D10ShaderInfo *info,
                                                const VMSVGA3DD3D10ShaderInfo *vs,
                                                const VMSVGA3DD3D10ShaderInfo *hs,
                                                const VMSVGA3DD3D10ShaderInfo *ds,
                                                const VMSVGA3DD3D10ShaderInfo *gs,
                                                const VMSVGA3DD3D10ShaderInfo *ps)
{
    if (!info || type < 1 || type > 6) {
        return 0;
    }
    // Stays true for a stage that has no producer to compare with.
    info->match_masks_covered = true;
    switch (type) {
    case 1:
        for (uint32_t i = 0; i < info->input_signature_count && i < 32; i++) {
            // Vertex inputs have no producer stage, so the register number serves as the index:
            // register 3 gets index 3. This is not marked, and unlink leaves it alone; doing it
            // again gives the same value.
            if (!info->input_signature[i].semanticName) {
                info->input_semantic[i].semantic_index = info->input_signature[i].registerIndex;
            }
        }
        break;
    case 2: {
        // The producer is the nearest bound stage before the pixel shader: geometry, else domain,
        // else vertex.
        const VMSVGA3DD3D10ShaderInfo *producer = gs ? gs : ds ? ds : vs;
        if (producer) {
            info->match_masks_covered = shader_match_input(info, producer);
        }
        break;
    }
    case 3: {
        const VMSVGA3DD3D10ShaderInfo *producer = ds ? ds : vs;
        if (producer) {
            // A geometry shader that declares inputs is matched entry by entry. One without any
            // gets the producer's outputs as its input list, which needs no mask check because the
            // masks are the same.
            if (info->input_signature_count) {
                info->match_masks_covered = shader_match_input(info, producer);
            } else {
                copy_list(info, true, producer, false);
                // Tells unlink to drop the whole list; the count has to return to 0 for the next
                // link to copy again.
                info->input_signature_synthesized = true;
            }
        }
        // The outputs are decided separately from the inputs, so a geometry shader may have one
        // list copied and the other its own.
        if (ps && info->output_signature_count == 0) {
            copy_list(info, false, ps, true);
            info->output_signature_synthesized = true;
        }
        break;
    }
    case 4:
        if (vs) {
            info->match_masks_covered = shader_match_input(info, vs);
        }
        break;
    case 5:
        if (hs) {
            info->match_masks_covered = shader_match_input(info, hs);
            type_patch_constants(info, hs);
        }
        break;
    default:
        break;
    }
    return type <= 3 ? 1 : 3;
}

// Puts back what linking changed, guided by the synthesized flags and the marks. Calling it on an
// unlinked shader changes nothing.
void vmsvga3d_d3d10_shader_unlink(VMSVGA3DD3D10ShaderInfo *info)
{
    if (info->input_signature_synthesized) {
        clear_list(info, true);
        info->input_signature_synthesized = false;
    } else {
        for (uint32_t i = 0; i < info->input_signature_count && i < 32; i++) {
            if (info->pipeline_linked_input_component_mask >> i & 1) {
                info->input_signature[i].componentType = 0;
            }
            if (info->pipeline_linked_input_semantic_mask >> i & 1) {
                // The index is rebuilt as the number of earlier entries with the same name: for
                // names A, B, A the third entry gets 1. An entry without a name gets 0.
                uint32_t index = 0;
                for (uint32_t j = 0; j < i; j++) {
                    const char *a = info->input_semantic[j].semantic_name,
                               *b = info->input_semantic[i].semantic_name;
                    if (a && b && strcmp(a, b) == 0) {
                        index++;
                    }
                }
                info->input_semantic[i].semantic_index = index;
            }
        }
    }
    if (info->output_signature_synthesized) {
        clear_list(info, false);
        info->output_signature_synthesized = false;
    } else {
        // Output types are borrowed from the consumer by
        // shader_infer_propagate_output_from_consumer(); the outputs' semantic indices are not
        // touched by linking, so only types are undone.
        for (uint32_t i = 0; i < info->output_signature_count && i < 32; i++) {
            if (info->pipeline_linked_output_component_mask >> i & 1) {
                info->output_signature[i].componentType = 0;
            }
        }
    }
    // These marks come from type_patch_constants() for a domain shader and from the propagation
    // below for a hull shader.
    for (uint32_t i = 0; i < info->patch_signature_count && i < 32; i++) {
        if (info->pipeline_linked_patch_component_mask >> i & 1) {
            info->patch_signature[i].componentType = 0;
        }
    }
    // Cleared last, since the loops above read them. A stale bit would wipe a type the next time.
    info->pipeline_linked_input_semantic_mask = 0;
    info->pipeline_linked_input_component_mask = 0;
    info->pipeline_linked_output_component_mask = 0;
    info->pipeline_linked_patch_component_mask = 0;
}

// The reverse direction of shader_match_input(): the types inferred for the consumer's inputs fill
// the producer's untyped generic entries. consumer_types runs parallel to consumer, and each
// filled entry sets its bit in *mark.
void shader_infer_propagate_signature_from_consumer(SVGA3dDXShaderSignatureEntry *producer,
                                                    uint32_t producer_count,
                                                    const SVGA3dDXShaderSignatureEntry *consumer,
                                                    const uint8_t *consumer_types,
                                                    uint32_t consumer_count, uint32_t *mark)
{
    for (uint32_t i = 0; i < producer_count && i < 32; i++) {
        SVGA3dDXShaderSignatureEntry &e = producer[i];
        if (e.semanticName || e.componentType) {
            continue;
        }
        uint8_t t = 0;
        for (uint32_t j = 0; j < consumer_count && j < 32; j++) {
            if (!consumer[j].semanticName && consumer[j].registerIndex == e.registerIndex &&
                consumer[j].mask == e.mask) {
                t = consumer_types[j];
                break;
            }
        }
        // Runs only if the exact match gave nothing. An exact match whose type is ambiguous or in
        // conflict skips this pass, and the entry stays untyped.
        if (!t) {
            for (uint32_t j = 0; j < consumer_count && j < 32; j++) {
                if (consumer[j].semanticName || consumer[j].registerIndex != e.registerIndex ||
                    !(consumer[j].mask & e.mask) || !consumer_types[j]) {
                    continue;
                }
                t = combine(t, consumer_types[j]);
                // A conflict is not accepted below, so the remaining entries need no look.
                if (t == 5) {
                    break;
                }
            }
        }
        if (t >= 1 && t <= 3) {
            e.componentType = t;
            *mark |= 1u << i;
        }
    }
}

void shader_infer_propagate_output_from_consumer(VMSVGA3DD3D10ShaderInfo *producer,
                                                 const VMSVGA3DD3D10ShaderInfo *consumer,
                                                 const ShaderTypeInference *consumer_state)
{
    shader_infer_propagate_signature_from_consumer(
        producer->output_signature, producer->output_signature_count, consumer->input_signature,
        consumer_state->input, consumer->input_signature_count,
        &producer->pipeline_linked_output_component_mask);
    // Patch constants pass only from a hull to a domain shader, so any other pair has just the
    // output list to fill.
    if (producer->program_type == VMSVGA3D_HS && consumer->program_type == VMSVGA3D_DS) {
        shader_infer_propagate_signature_from_consumer(
            producer->patch_signature, producer->patch_signature_count, consumer->patch_signature,
            consumer_state->patch, consumer->patch_signature_count,
            &producer->pipeline_linked_patch_component_mask);
    }
}
