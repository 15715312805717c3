// The DXBC container of a parsed shader: input, output and (hull and
// domain shaders) patch-constant signature chunks with inferred component
// types, then the rewritten program, sealed with the container checksum.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/shader.h"
#include "hw/display/vmware_vga.h"
#include "util/dxbc.h"

#include <stdio.h>

#include <memory>

namespace
{

// The container's system-value code of an entry's code.
uint32_t system_value(const SVGA3dDXShaderSignatureEntry &e, const VMSVGA3DD3D10ShaderSemantic &s)
{
    // record_signature() sets register_less for pixel shader outputs that have no register number
    // and leaves their semanticName at 0, so this test has to come first: a depth output returns
    // 65 here and would otherwise end as 0.
    if (s.register_less) {
        return s.register_less;
    }
    uint32_t c = e.semanticName;
    if (c >= 1 && c <= 10) {
        return c;
    }
    // Several entry codes share one container code from here on: 11 to 14 all give 11, 15 and 16
    // give 12, and 17 to 19 give 13. The last three codes map one to one, so 20 becomes 14 and 22
    // becomes 16.
    if (c >= 11 && c <= 14) {
        return 11;
    }
    if (c == 15 || c == 16) {
        return 12;
    }
    if (c >= 17 && c <= 19) {
        return 13;
    }
    if (c == 20) {
        return 14;
    }
    if (c == 21) {
        return 15;
    }
    if (c == 22) {
        return 16;
    }
    // Code 0, a generic entry, and codes above 22 end here. elements() takes 0 as "no system
    // value" when it chooses the component type.
    return 0;
}

const char *inference_name(uint8_t t)
{
    return t == 4 ? "integer-ambiguous" : t == 5 ? "conflict" : "invalid";
}

// 0 input, 1 output, 2 patch constants.
bool elements(const VMSVGA3DD3D10ShaderInfo *info, int kind, const uint8_t *inferred,
              std::vector<zuvo_dxbc::Element> *out, ShaderError *err)
{
    // The entry list, the semantic list and the inferred types are parallel and share the index i,
    // so the caller has to pass the inferred array that belongs to kind.
    const SVGA3dDXShaderSignatureEntry *e = kind == 0   ? info->input_signature
                                            : kind == 1 ? info->output_signature
                                                        : info->patch_signature;
    const VMSVGA3DD3D10ShaderSemantic *s = kind == 0   ? info->input_semantic
                                           : kind == 1 ? info->output_semantic
                                                       : info->patch_semantic;
    uint32_t n = kind == 0   ? info->input_signature_count
                 : kind == 1 ? info->output_signature_count
                             : info->patch_signature_count;
    uint32_t tag = kind == 0   ? zuvo_dxbc::tag_isgn
                   : kind == 1 ? zuvo_dxbc::tag_osgn
                               : zuvo_dxbc::tag_pcsg;
    if (n > 32) {
        return false;
    }
    for (uint32_t i = 0; i < n; i++) {
        zuvo_dxbc::Element el = {};
        // An entry left unnamed (a code the table does not know) cannot be
        // described to the compiler.
        if (!s[i].semantic_name) {
            if (err) {
                *err = {ShaderRefusal::BAD_DECLARATION, 0};
            }
            return false;
        }
        el.name = s[i].semantic_name;
        el.semantic_index = s[i].semantic_index;
        el.system_value = system_value(e[i], s[i]);
        el.reg = e[i].registerIndex;
        el.mask = uint8_t(e[i].mask & 0xf);
        // The type is chosen in falling order of certainty: the type the entry already has (its
        // own or a linked one), then a definite inferred type 1 to 3, then the fallbacks. An entry
        // with no type and an inferred 2 is written as 2.
        if (e[i].componentType) {
            el.component_type = e[i].componentType;
        } else if (inferred[i] >= 1 && inferred[i] <= 3) {
            el.component_type = inferred[i];
        } else if (inferred[i] == 4) {
            // Integer moves only (a value copied from a constant or an
            // integer input): the bits are the same either way, so
            // unsigned, as stream output and flat inputs read them.
            if (vmsvga_trace_enabled()) {
                fprintf(stderr,
                        "VMVGA-DX-SIGNATURE-FALLBACK program=%u blob=0x%08x index=%u reg=%u "
                        "mask=0x%02x inference=integer-ambiguous fallback=UINT32\n",
                        info->program_type, tag, i, e[i].registerIndex, e[i].mask);
            }
            // 1 is the container's UINT32, as the trace text above says.
            el.component_type = 1;
        } else if (el.system_value) {
            // This test stands before the unknown and conflict cases, so a system value whose
            // inference ended in a conflict is written with type 0 and does not refuse the shader.
            el.component_type = 0;
        } else if (inferred[i] == 0) {
            if (vmsvga_trace_enabled()) {
                fprintf(stderr,
                        "VMVGA-DX-SIGNATURE-FALLBACK program=%u blob=0x%08x index=%u reg=%u "
                        "mask=0x%02x inference=unknown fallback=FLOAT32\n",
                        info->program_type, tag, i, e[i].registerIndex, e[i].mask);
            }
            el.component_type = 3;
        } else {
            if (vmsvga_trace_enabled()) {
                fprintf(stderr,
                        "VMVGA-DX-SIGNATURE-REJECT program=%u blob=0x%08x index=%u reg=%u "
                        "mask=0x%02x inference=%s\n",
                        info->program_type, tag, i, e[i].registerIndex, e[i].mask,
                        inference_name(inferred[i]));
            }
            // For this refusal the offset field carries the index of the signature element, not a
            // token position.
            if (err) {
                *err = {ShaderRefusal::SIGNATURE_TYPE, i};
            }
            return false;
        }
        // blob_info() sets bytecode_size from the guest header, so 0 means the masks did not come
        // from a parsed program and are taken from the semantic. Otherwise they are derived:
        // inputs count as read in full, while for outputs the container wants the components that
        // are not written, so mask 0x3 gives 0xc.
        if (info->bytecode_size == 0) {
            el.rw_mask = uint8_t(s[i].read_write_mask);
        } else if (kind == 0) {
            el.rw_mask = el.mask;
        } else if (kind == 1) {
            el.rw_mask = uint8_t(~el.mask & 0xf);
        } else {
            el.rw_mask = 0;
        }
        out->push_back(el);
    }
    return true;
}

} // namespace

// Returns the shader level, 1 or 3, or 0 on failure. The program must already have been rewritten;
// the signature types are inferred anew on each call, so changes made by linking show up in the
// next container.
uint32_t vmsvga3d_d3d10_shader_create_dxbc(const VMSVGA3DD3D10ShaderInfo *info,
                                           std::vector<uint8_t> *dxbc, ShaderError *err)
{
    if (!dxbc) {
        return 0;
    }
    dxbc->clear();
    if (!info || info->rewritten_bytecode.empty() || info->program_type > 5) {
        return 0;
    }
    // Leaves 4096 bytes for everything besides the program and keeps the sum within 24 bits:
    // 4193279 tokens still pass, one more is refused.
    if (info->rewritten_bytecode.size() * 4 + 4096 > 0xFFFFFF) {
        if (err) {
            *err = {ShaderRefusal::WRITER_CAP, 0};
        }
        return 0;
    }
    std::unique_ptr<ShaderTypeInference> st(new ShaderTypeInference);
    shader_infer_run(info, st.get());
    std::vector<zuvo_dxbc::Element> in, out, patch;
    bool with_patch = info->program_type == VMSVGA3D_HS || info->program_type == VMSVGA3D_DS;
    // The first list that fails ends the chain, so err describes that one. Patch constants are
    // built for hull and domain shaders only.
    if (!elements(info, 0, st->input, &in, err) || !elements(info, 1, st->output, &out, err) ||
        (with_patch && !elements(info, 2, st->patch, &patch, err))) {
        return 0;
    }
    // ps only points into the vector's storage, so patch must not change before write_container()
    // returns. A hull or domain shader without patch constants passes an empty signature, other
    // stages pass null.
    zuvo_dxbc::Signature ps = {patch.data(), patch.size()};
    if (!zuvo_dxbc::write_container({in.data(), in.size()}, {out.data(), out.size()},
                                    with_patch ? &ps : nullptr, info->rewritten_bytecode.data(),
                                    info->rewritten_bytecode.size(), dxbc)) {
        if (err) {
            *err = {ShaderRefusal::WRITER_CAP, 0};
        }
        return 0;
    }
    return info->program_type <= VMSVGA3D_GS ? 1 : 3;
}
