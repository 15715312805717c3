// The renderer's Direct3D 11 shaders of DX contexts: one record per (context,
// shader id) that owns the DX layer's parsed shader, up to four compiled
// variants recognised by their DXBC bytes and stream-output id, each with up
// to four pipeline configurations and the linkage they were realised with;
// the stream-output records, the geometry-shader proxies that give a vertex
// shader stream output, and the input layouts.
//
// Deliberate behaviour: a realisation that finds identical DXBC makes no
// device call; the active variant is never evicted; every container passes
// the layer's validator here first, so a refusal names its reason and
// offset (the compiler behind the layer aborts on some malformed streams).
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "compat/d3d/dxbc-validate.h"

#include <glib.h>

#include <cstring>
#include <new>

// create_with_stream_output passes the plan's declarations to Direct3D through a reinterpret_cast,
// without converting them. Equal size and equal offsets of the name and the output slot are what
// make that cast hold, so a field added or reordered on one side must stop the build here.
static_assert(sizeof(VMSVGA3DD3D10StreamOutputDecl) == sizeof(D3D11_SO_DECLARATION_ENTRY));
static_assert(offsetof(VMSVGA3DD3D10StreamOutputDecl, semantic_name) ==
              offsetof(D3D11_SO_DECLARATION_ENTRY, SemanticName));
static_assert(offsetof(VMSVGA3DD3D10StreamOutputDecl, output_slot) ==
              offsetof(D3D11_SO_DECLARATION_ENTRY, OutputSlot));

namespace
{

namespace D = zuvo_slot::ID3D11Device1;
namespace C = zuvo_slot::ID3D11DeviceContext1;

// These function types spell out the COM methods as plain functions: the first void * is the
// interface the method is called on. They must match the real signatures argument for argument,
// because the pointers are looked up at run time and the compiler cannot check them.
typedef HRESULT (*CreateShaderFn)(void *, const void *bytecode, SIZE_T length, void *linkage,
                                  void **shader);
typedef HRESULT (*CreateGsSoFn)(void *, const void *bytecode, SIZE_T length,
                                const D3D11_SO_DECLARATION_ENTRY *entries, UINT count,
                                const UINT *strides, UINT stride_count, UINT rasterized,
                                void *linkage, void **shader);
typedef HRESULT (*CreateInputLayoutFn)(void *, const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                                       const void *bytecode, SIZE_T length, void **layout);
typedef void (*SetShaderFn)(void *, void *shader, void *const *instances, UINT count);
typedef void (*SetInputLayoutFn)(void *, void *layout);

// Stands for "none" in several places: no shader to bind, no input layout, no stream output on a
// variant, and no proxy on a shader.
constexpr uint32_t INVALID_ID = 0xFFFFFFFFu;
// Limit per shader. variants_evict applies it after a new variant has been linked in, so the list
// briefly holds five.
constexpr uint32_t MAX_VARIANTS = 4;
// Limit of remembered pipeline configurations per variant; past it variant_key_record reuses the
// slots in turn.
constexpr uint32_t MAX_KEYS = 4;

// By SVGA3D shader type 1..6: the creation and binding methods.
struct ShaderMethods {
    // Method slots within the device and the context interface, handed to vmsvga3d_dxvk_get_method
    // to fetch the function.
    unsigned create, set;
};
constexpr ShaderMethods shader_methods[7] = {
    {0, 0},
    {D::CreateVertexShader, C::VSSetShader},
    {D::CreatePixelShader, C::PSSetShader},
    {D::CreateGeometryShader, C::GSSetShader},
    {D::CreateHullShader, C::HSSetShader},
    {D::CreateDomainShader, C::DSSetShader},
    {D::CreateComputeShader, C::CSSetShader},
};
// The pipeline key's stage order: vertex, pixel, geometry, hull, domain.
constexpr uint32_t key_stage_types[5] = {1, 2, 3, 4, 5};

// Must hold before shader_methods is indexed: it rejects type 0, whose table entry is only a
// placeholder, and anything past the last entry.
bool type_valid(uint32_t type)
{
    return type >= 1 && type <= 6;
}

// For operations that create objects. Binding goes through the context and is guarded by
// context_ready; setting a stream-output proxy does both and so needs both pointers.
bool device_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_device;
}

bool context_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_context;
}

const char *name_or_null(const char *name)
{
    return name ? name : "<null>";
}

// A new generation; never 0.
uint64_t next_serial(VMSVGA3DDxvk *dxvk)
{
    // The counter is shared by all shaders of the device, so a shader that is destroyed and
    // defined again under the same id gets a different generation. Zero is skipped on wrap-around
    // because shader_generation reads a zero serial as "not defined".
    if (++dxvk->d3d11_shader_definition_serial == 0) {
        dxvk->d3d11_shader_definition_serial = 1;
    }
    return dxvk->d3d11_shader_definition_serial;
}

// Saves the part of the info that depends on the pipeline the shader was linked into. A shader has
// one info but many variants, so each variant key keeps its own copy of these fields.
// linkage_to_info is the exact reverse: a field added to one must be added to the other, or
// activating a cached variant leaves the info half restored.
void linkage_from_info(const VMSVGA3DD3D10ShaderInfo &i, VMSVGA3DDxvkShaderLinkageState *l)
{
    l->semantics_complete = i.semantics_complete;
    l->match_masks_covered = i.match_masks_covered;
    l->input_signature_synthesized = i.input_signature_synthesized;
    l->output_signature_synthesized = i.output_signature_synthesized;
    l->pipeline_linked_input_semantic_mask = i.pipeline_linked_input_semantic_mask;
    l->pipeline_linked_input_component_mask = i.pipeline_linked_input_component_mask;
    l->pipeline_linked_output_component_mask = i.pipeline_linked_output_component_mask;
    l->pipeline_linked_patch_component_mask = i.pipeline_linked_patch_component_mask;
    l->input_signature_count = i.input_signature_count;
    l->output_signature_count = i.output_signature_count;
    l->patch_signature_count = i.patch_signature_count;
    memcpy(l->input_signature, i.input_signature, sizeof(l->input_signature));
    memcpy(l->output_signature, i.output_signature, sizeof(l->output_signature));
    memcpy(l->patch_signature, i.patch_signature, sizeof(l->patch_signature));
    memcpy(l->input_semantic, i.input_semantic, sizeof(l->input_semantic));
    memcpy(l->output_semantic, i.output_semantic, sizeof(l->output_semantic));
    memcpy(l->patch_semantic, i.patch_semantic, sizeof(l->patch_semantic));
}

// The sizes come from the linkage state here too, so both directions copy the same number of bytes
// and only the linkage part of the info is overwritten.
void linkage_to_info(const VMSVGA3DDxvkShaderLinkageState &l, VMSVGA3DD3D10ShaderInfo *i)
{
    i->semantics_complete = l.semantics_complete;
    i->match_masks_covered = l.match_masks_covered;
    i->input_signature_synthesized = l.input_signature_synthesized;
    i->output_signature_synthesized = l.output_signature_synthesized;
    i->pipeline_linked_input_semantic_mask = l.pipeline_linked_input_semantic_mask;
    i->pipeline_linked_input_component_mask = l.pipeline_linked_input_component_mask;
    i->pipeline_linked_output_component_mask = l.pipeline_linked_output_component_mask;
    i->pipeline_linked_patch_component_mask = l.pipeline_linked_patch_component_mask;
    i->input_signature_count = l.input_signature_count;
    i->output_signature_count = l.output_signature_count;
    i->patch_signature_count = l.patch_signature_count;
    memcpy(i->input_signature, l.input_signature, sizeof(l.input_signature));
    memcpy(i->output_signature, l.output_signature, sizeof(l.output_signature));
    memcpy(i->patch_signature, l.patch_signature, sizeof(l.patch_signature));
    memcpy(i->input_semantic, l.input_semantic, sizeof(l.input_semantic));
    memcpy(i->output_semantic, l.output_semantic, sizeof(l.output_semantic));
    memcpy(i->patch_semantic, l.patch_semantic, sizeof(l.patch_semantic));
}

// Compares raw bytes, so any padding in the key counts as well. Keys should be zeroed before their
// fields are filled in, otherwise two equal configurations may fail to match.
bool keys_equal(const VMSVGA3DD3D10PipelineVariantKey &a, const VMSVGA3DD3D10PipelineVariantKey &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Frees only the variant itself. The caller must have unlinked it from the shader's list and must
// make sure it is not the active one, since the shader record holds unowned copies of its shader
// and bytecode pointers.
void variant_free(VMSVGA3DDxvkShaderVariant *v)
{
    vmsvga3d_dxvk_release(&v->shader);
    g_free(v->bytecode);
    delete v;
}

// Resetting the id together with the pointer keeps a later proxy_set or stream_output_destroy from
// taking the record for one that still has a proxy.
void proxy_release(VMSVGA3DDxvkShader *sh)
{
    vmsvga3d_dxvk_release(&sh->stream_output_proxy);
    sh->stream_output_proxy_id = INVALID_ID;
}

// Makes VARIANT (or nothing) the active one; SLOT's linkage goes back into
// the info.
void variant_activate_key(VMSVGA3DDxvkShader *sh, VMSVGA3DDxvkShaderVariant *v,
                          const VMSVGA3DDxvkShaderVariantKey *slot)
{
    // The proxy was compiled from the active variant's bytecode, so it goes stale when another
    // variant takes over. Activating the same variant again keeps it.
    if (v != sh->active_variant) {
        proxy_release(sh);
    }
    sh->active_variant = v;
    // Deactivating clears only the borrowed pointers. The variants stay in the list and the info
    // stays valid, so a later realisation can find the same bytes again without a device call.
    if (!v) {
        sh->shader = nullptr;
        sh->bytecode = nullptr;
        sh->bytecode_size = 0;
        sh->stream_output_id = INVALID_ID;
        return;
    }
    // The serial grows before it is stored, so the first activation gets 1 and a variant never
    // activated has 0. variants_evict uses these numbers as its order of age.
    v->last_used = ++sh->variant_serial;
    // These four fields mirror the active variant so that binding, layout creation and the proxies
    // need not look at the variant list. The variant keeps ownership.
    sh->shader = v->shader;
    sh->bytecode = v->bytecode;
    sh->bytecode_size = v->bytecode_size;
    sh->stream_output_id = v->stream_output_id;
    // Without a slot the info is left as it is, which is right when it already describes the
    // pipeline this variant was just built for.
    if (slot && sh->info_valid) {
        linkage_to_info(slot->linkage, &sh->info);
    }
}

// The slot of KEY on VARIANT, recorded now with the info's linkage when it
// is new (the oldest slot goes once all four are used).
const VMSVGA3DDxvkShaderVariantKey *variant_key_record(VMSVGA3DDxvkShader *sh,
                                                       VMSVGA3DDxvkShaderVariant *v,
                                                       const VMSVGA3DD3D10PipelineVariantKey *key)
{
    // Without a valid info there is no linkage worth saving, and without a key nothing to file it
    // under; the null result then tells variant_activate_key to leave the info alone.
    if (!key || !sh->info_valid) {
        return nullptr;
    }
    // A known key returns its stored slot untouched. The linkage saved when the key was first seen
    // wins over what the info holds now, and activation copies it back.
    for (uint32_t i = 0; i < v->pipeline_key_count; i++) {
        if (keys_equal(v->pipeline_keys[i].key, *key)) {
            return &v->pipeline_keys[i];
        }
    }
    uint32_t slot;
    if (v->pipeline_key_count < MAX_KEYS) {
        slot = v->pipeline_key_count++;
    } else {
        // Round robin over full slots: the fifth distinct key replaces slot 0, the sixth slot 1,
        // and the ninth slot 0 again. The order is by recording, not by use, so a key in frequent
        // use can be replaced too.
        slot = v->pipeline_key_next++ % MAX_KEYS;
    }
    VMSVGA3DDxvkShaderVariantKey *k = &v->pipeline_keys[slot];
    *k = {};
    k->key = *key;
    linkage_from_info(sh->info, &k->linkage);
    return k;
}

// The read-only counterpart of variant_key_record. The pointer refers into the variant, so it
// lasts only until that slot is reused or the variant is freed.
const VMSVGA3DDxvkShaderVariantKey *variant_key_find(const VMSVGA3DDxvkShaderVariant *v,
                                                     const VMSVGA3DD3D10PipelineVariantKey &key)
{
    for (uint32_t i = 0; i < v->pipeline_key_count; i++) {
        if (keys_equal(v->pipeline_keys[i].key, key)) {
            return &v->pipeline_keys[i];
        }
    }
    return nullptr;
}

// Deactivation comes before the frees so that the record never points at a freed variant.
// Resetting the serial is possible because no variant is left whose last_used could be compared
// with it.
void variants_release(VMSVGA3DDxvkShader *sh)
{
    proxy_release(sh);
    variant_activate_key(sh, nullptr, nullptr);
    while (VMSVGA3DDxvkShaderVariant *v = sh->variants) {
        sh->variants = v->next;
        variant_free(v);
    }
    sh->variant_count = 0;
    sh->variant_serial = 0;
}

void info_release(VMSVGA3DDxvkShader *sh)
{
    // Assigning an empty info drops what the old one held; the flag then makes realisation and the
    // info queries refuse this shader until a new info is bound.
    if (sh->info_valid) {
        sh->info = {};
        sh->info_valid = false;
    }
}

// The caller unlinks the record first; the list helpers do this when they use it as their deleter.
void shader_free(VMSVGA3DDxvkShader *sh)
{
    variants_release(sh);
    info_release(sh);
    delete sh;
}

VMSVGA3DDxvkShaderVariant *variant_find(VMSVGA3DDxvkShader *sh, uint32_t stream_output_id,
                                        const uint8_t *dxbc, uint32_t size)
{
    for (VMSVGA3DDxvkShaderVariant *v = sh->variants; v; v = v->next) {
        // The cheap comparisons come first, and equal sizes are needed before memcmp may read size
        // bytes from both. The same bytes made for another stream output do not match, because the
        // native object differs.
        if (v->stream_output_id == stream_output_id && v->bytecode_size == size &&
            memcmp(v->bytecode, dxbc, size) == 0) {
            return v;
        }
    }
    return nullptr;
}

// Drops the least recently activated variants other than the active one
// until at most four remain.
void variants_evict(VMSVGA3DDxvkShader *sh)
{
    while (sh->variant_count > MAX_VARIANTS) {
        // The victim is kept as the address of the link that points at it, so the head of the list
        // and a middle element are unlinked in the same way.
        VMSVGA3DDxvkShaderVariant **victim = nullptr;
        for (VMSVGA3DDxvkShaderVariant **link = &sh->variants; *link; link = &(*link)->next) {
            // With last_used values 3, 5, 2 and 7 and the active variant at 8, the one with 2 is
            // dropped. On a tie the earlier one in the list stays the victim, as the comparison is
            // strict.
            if (*link != sh->active_variant &&
                (!victim || (*link)->last_used < (*victim)->last_used)) {
                victim = link;
            }
        }
        // Only the active variant could be left here; stopping keeps the loop from running for
        // ever.
        if (!victim) {
            return;
        }
        VMSVGA3DDxvkShaderVariant *v = *victim;
        *victim = v->next;
        sh->variant_count--;
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SHADER-VARIANT cid=%u shid=%u type=%u action=evict soid=%u "
                              "bytes=%u variants=%u\n",
                              sh->cid, sh->shader_id, sh->shader_type, v->stream_output_id,
                              v->bytecode_size, sh->variant_count);
        }
        variant_free(v);
    }
}

void trace_fail(const VMSVGA3DDxvkShader *sh, const char *reason)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-SHADER-REALIZE cid=%u shid=%u type=%u result=FAIL reason=%s\n",
                          sh->cid, sh->shader_id, sh->shader_type, reason);
    }
}

// The layer's verdict on a container, before any device call.
bool dxbc_acceptable(const VMSVGA3DDxvkShader *sh, const uint8_t *dxbc, uint32_t size)
{
    // The stage is taken from the parsed program type, not from the shader's declared type. The
    // parsed program result is not used further; only the verdict matters.
    zuvo_d3d::DxbcProgram program;
    zuvo_d3d::DxbcVerdict v =
        zuvo_d3d::dxbc_validate(dxbc, size, zuvo_d3d::ShaderStage(sh->info.program_type), &program);
    if (v.ok()) {
        return true;
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-SHADER-REALIZE cid=%u shid=%u type=%u result=FAIL reason=dxbc "
                          "refusal=%s offset=%u%s\n",
                          sh->cid, sh->shader_id, sh->shader_type,
                          zuvo_d3d::dxbc_reason_name(v.reason), v.offset,
                          v.in_program ? " (tokens)" : "");
    }
    // The shader keeps its previous state on a refusal: no variant is added and none is activated.
    return false;
}

void trace_so_decls(const char *tag, const char *who, uint32_t cid, uint32_t shader_id,
                    uint32_t stream_output_id, const VMSVGA3DD3D10StreamOutputPlan *plan)
{
    // Tracing runs before create_with_stream_output has checked the count, so the loop needs its
    // own bound and cannot rely on that check.
    for (uint32_t i = 0; i < plan->declaration_count && i < 512; i++) {
        const VMSVGA3DD3D10StreamOutputDecl &d = plan->declarations[i];
        vmsvga_trace_line("%s cid=%u %s=%u soid=%u index=%u stream=%u semantic=%s "
                          "semantic-index=%u start=%u count=%u slot=%u\n",
                          tag, cid, who, shader_id, stream_output_id, i, d.stream,
                          name_or_null(d.semantic_name), d.semantic_index, d.start_component,
                          d.component_count, d.output_slot);
    }
}

// A geometry shader with stream output from DXBC.
HRESULT create_with_stream_output(VMSVGA3DDxvk *dxvk, const uint8_t *dxbc, uint32_t size,
                                  const VMSVGA3DD3D10StreamOutputPlan *plan, void **out)
{
    CreateGsSoFn create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1,
                              CreateGeometryShaderWithStreamOutput)) {
        return E_NOTIMPL;
    }
    uint32_t count = plan->declaration_count;
    uint32_t strides = plan->stride_count;
    // These are Direct3D 11's own upper limits for declaration entries and stream-output buffers.
    // An oversized plan is turned into an ordinary failure code, which the callers trace and
    // handle like any refusal by the device.
    if (count > 512 || strides > 4) {
        return E_INVALIDARG;
    }
    // The stride array is passed only if the plan has explicit strides. The null before the last
    // argument means no class linkage, as in the plain creation call.
    return create(dxvk->d3d11_device, dxbc, size,
                  reinterpret_cast<const D3D11_SO_DECLARATION_ENTRY *>(plan->declarations), count,
                  plan->use_explicit_strides ? plan->strides : nullptr, strides,
                  plan->rasterized_stream, nullptr, out);
}

bool stream_output_args_valid(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D10ShaderOutputSemantic *outputs,
                              uint32_t output_count, const void *plan)
{
    // A null output array is accepted only together with a count of zero. The upper bound of 32 is
    // checked before anything is compared with or copied into a record's output array.
    return dxvk && plan && output_count <= 32 && (outputs || output_count == 0);
}

bool output_equal(const VMSVGA3DD3D10ShaderOutputSemantic &a,
                  const VMSVGA3DD3D10ShaderOutputSemantic &b)
{
    if (a.register_index != b.register_index || a.mask != b.mask ||
        a.semantic_index != b.semantic_index) {
        return false;
    }
    // strcmp must not see a null pointer. When at least one name is null, the pointer comparison
    // is true only if both are.
    if (!a.semantic_name || !b.semantic_name) {
        return a.semantic_name == b.semantic_name;
    }
    return strcmp(a.semantic_name, b.semantic_name) == 0;
}

// Returns the link rather than the record so that a caller can unlink it in place. The link must
// not be kept across changes to the list.
VMSVGA3DDxvkStreamOutput **stream_output_find(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stream_output_id)
{
    return vmsvga3d_dxvk_list_find(&dxvk->d3d11_stream_outputs, [&](VMSVGA3DDxvkStreamOutput *n) {
        return n->cid == cid && n->stream_output_id == stream_output_id;
    });
}

// Removes every variant SH made for STREAM_OUTPUT_ID (detaching an active
// one first).
void variants_remove_stream_output(VMSVGA3DDxvkShader *sh, uint32_t stream_output_id)
{
    VMSVGA3DDxvkShaderVariant **link = &sh->variants;
    while (*link) {
        VMSVGA3DDxvkShaderVariant *v = *link;
        // The link moves on only past a variant that is kept. After a removal it already points at
        // the next candidate, so neighbouring matches are all removed.
        if (v->stream_output_id != stream_output_id) {
            link = &v->next;
            continue;
        }
        // Must come before the free, since the shader record still holds this variant's pointers.
        // The shader is then unrealised until the next realise or pipeline activation.
        if (v == sh->active_variant) {
            proxy_release(sh);
            variant_activate_key(sh, nullptr, nullptr);
        }
        *link = v->next;
        sh->variant_count--;
        variant_free(v);
    }
}

VMSVGA3DDxvkInputLayout **input_layout_find(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t layout_id)
{
    return vmsvga3d_dxvk_list_find(&dxvk->d3d11_input_layouts, [&](VMSVGA3DDxvkInputLayout *n) {
        return n->cid == cid && n->layout_id == layout_id;
    });
}

void input_layout_free(VMSVGA3DDxvkInputLayout *n)
{
    vmsvga3d_dxvk_release(&n->layout);
    delete n;
}

// The record of a vertex shader with non-empty active DXBC, or null.
// A vertex or domain shader (the stages that stream without a geometry
// shader) with its bytecode.
VMSVGA3DDxvkShader *vertex_shader_with_dxbc(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id)
{
    // The record's bytecode mirrors the active variant. A shader that was defined and bound but
    // not yet realised, or that was invalidated, therefore gives null here: realise it before
    // making a layout or a proxy from it.
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    return sh && (sh->shader_type == 1 || sh->shader_type == 5) && sh->bytecode && sh->bytecode_size
               ? sh
               : nullptr;
}

} // namespace

// The returned record stays owned by the list and is valid until the shader, its context or the
// whole set is destroyed. Ids are unique per context only, so both parts of the key are compared.
VMSVGA3DDxvkShader *vmsvga3d_dxvk_d3d11_shader_find(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t shader_id)
{
    if (!dxvk) {
        return nullptr;
    }
    VMSVGA3DDxvkShader **link =
        vmsvga3d_dxvk_list_find(&dxvk->d3d11_shaders, [&](VMSVGA3DDxvkShader *n) {
            return n->cid == cid && n->shader_id == shader_id;
        });
    return link ? *link : nullptr;
}

bool vmsvga3d_dxvk_renderer_d3d11_shader_object_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t shader_id, uint32_t shader_type)
{
    // Defining an id that is already in use fails and leaves the existing shader alone;
    // shader_bind destroys the old record first when the type changes.
    if (!dxvk || !type_valid(shader_type) ||
        vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id)) {
        return false;
    }
    auto *sh = new (std::nothrow) VMSVGA3DDxvkShader{};
    if (!sh) {
        return false;
    }
    sh->cid = cid;
    sh->shader_id = shader_id;
    sh->shader_type = shader_type;
    // The object has a generation from the start, though it cannot be realised until bind_info
    // supplies the parsed shader.
    sh->definition_serial = next_serial(dxvk);
    sh->next = dxvk->d3d11_shaders;
    dxvk->d3d11_shaders = sh;
    return true;
}

// The type pointer is optional and is written only when the shader exists.
bool vmsvga3d_dxvk_renderer_d3d11_shader_object_exists(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t shader_id, uint32_t *shader_type)
{
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (sh && shader_type) {
        *shader_type = sh->shader_type;
    }
    return sh != nullptr;
}

// Takes the contents of the caller's info by move and leaves it empty on success. If the shader is
// unknown the info is not touched and remains the caller's to dispose of.
bool vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t shader_id,
                                                   VMSVGA3DD3D10ShaderInfo *info)
{
    VMSVGA3DDxvkShader *sh = info ? vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id) : nullptr;
    if (!sh) {
        return false;
    }
    // The variants were compiled from the old info, so all of them go, not just the active one.
    // The new serial lets anyone who remembered the generation see that the definition changed.
    variants_release(sh);
    info_release(sh);
    sh->definition_serial = next_serial(dxvk);
    sh->info = std::move(*info);
    sh->info_valid = true;
    *info = {};
    return true;
}

// Asking with the wrong type is treated like an unknown shader. The generation changes on define
// and bind_info, but not when variants are realised, activated or evicted.
bool vmsvga3d_dxvk_renderer_d3d11_shader_generation(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t shader_id, uint32_t shader_type,
                                                    uint64_t *generation)
{
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh || sh->shader_type != shader_type || !sh->definition_serial) {
        return false;
    }
    if (generation) {
        *generation = sh->definition_serial;
    }
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_shader_info(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                              uint32_t shader_type,
                                              const VMSVGA3DD3D10ShaderInfo **info)
{
    // Cleared first so that a caller who ignores the result does not use an old pointer. The info
    // handed out lives inside the record and changes in place when a variant with other linkage is
    // activated.
    if (info) {
        *info = nullptr;
    }
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh || sh->shader_type != shader_type || !sh->info_valid) {
        return false;
    }
    if (info) {
        *info = &sh->info;
    }
    return true;
}

// Hands out the info for modification, for linking before the DXBC is built. The result has three
// forms: false for no usable shader, true with a pointer when there is something to build, and
// true with null when a variant is already active and its info must not be altered.
bool vmsvga3d_dxvk_renderer_d3d11_shader_info_for_realize(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                          uint32_t shader_id, uint32_t shader_type,
                                                          VMSVGA3DD3D10ShaderInfo **info)
{
    if (info) {
        *info = nullptr;
    }
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh || sh->shader_type != shader_type || !sh->info_valid) {
        return false;
    }
    if (info && !sh->active_variant) {
        *info = &sh->info;
    }
    return true;
}

// Makes a variant for the wanted stream output active. It settles on candidate bytes, looks for
// them among the existing variants, and only on a miss validates them and asks the device. Each
// failure returns before a variant is linked in or activated, so an earlier active variant
// survives a failed attempt.
bool vmsvga3d_dxvk_renderer_d3d11_shader_realize(
    VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id, uint32_t stream_output_id,
    const VMSVGA3DD3D10StreamOutputPlan *plan, const VMSVGA3DD3D10PipelineVariantKey *pipeline_key)
{
    if (!device_ready(dxvk)) {
        return false;
    }
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh || !sh->info_valid || !type_valid(sh->shader_type)) {
        return false;
    }
    const bool geometry = sh->shader_type == 3;
    // Only geometry shaders carry stream output in their own variants; vertex and domain shaders
    // use a separate proxy. Ignoring the id for other types keeps them from getting needless
    // duplicates of the same bytecode.
    const uint32_t wanted = geometry ? stream_output_id : INVALID_ID;

    // The candidate DXBC: the active variant's own when only the stream
    // output differs, else a container built from the info now.
    std::vector<uint8_t> built;
    const uint8_t *dxbc;
    uint32_t size;
    if (sh->active_variant) {
        // For non-geometry shaders both ids are INVALID_ID here, so an active variant always ends
        // the call at once. To have the bytes built from a changed info, the shader must be
        // invalidated first.
        if (sh->active_variant->stream_output_id == wanted) {
            return true;
        }
        // Example: a geometry shader active with stream output 7 is wanted with 9. The bytes are
        // reused as they are, the lookup is made for 9, and a miss creates a second native shader
        // from the same container.
        dxbc = sh->active_variant->bytecode;
        size = sh->active_variant->bytecode_size;
    } else {
        // Must run before the container is built, as it settles the component types in the info
        // that the signatures are written from.
        if (!vmsvga3d_d3d10_shader_resolve_component_types(&sh->info)) {
            trace_fail(sh, "signature-types");
            return false;
        }
        ShaderError err;
        // The size must fit 32 bits because variants and the validator keep it as uint32_t;
        // without the check the cast below could cut it short.
        if (!vmsvga3d_d3d10_shader_create_dxbc(&sh->info, &built, &err) || built.empty() ||
            built.size() > 0xFFFFFFFFu) {
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-DX-SHADER-REALIZE cid=%u shid=%u type=%u result=FAIL "
                                  "reason=dxbc refusal=%s offset=%u\n",
                                  sh->cid, sh->shader_id, sh->shader_type,
                                  shader_refusal_name(err.reason), err.offset);
            }
            return false;
        }
        // Points into the local vector, which is declared outside this branch so that the bytes
        // live until they have been copied.
        dxbc = built.data();
        size = uint32_t(built.size());
    }

    // The key is recorded or found before activation. For a known key the linkage stored with it
    // is written back to the info; for a new key the info's present linkage is saved and written
    // back unchanged.
    if (VMSVGA3DDxvkShaderVariant *hit = variant_find(sh, wanted, dxbc, size)) {
        variant_activate_key(sh, hit, variant_key_record(sh, hit, pipeline_key));
        return true;
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-SHADER-VARIANT cid=%u shid=%u type=%u action=miss soid=%u "
                          "bytes=%u variants=%u\n",
                          sh->cid, sh->shader_id, sh->shader_type, wanted, size, sh->variant_count);
    }
    // Only misses are checked, since the bytes of a hit passed this test when their variant was
    // made.
    if (!dxbc_acceptable(sh, dxbc, size)) {
        return false;
    }

    void *native = nullptr;
    HRESULT hr;
    if (geometry && wanted != INVALID_ID) {
        // The probe only tests that the method is there, so that a missing one fails before the
        // plan is traced; create_with_stream_output looks it up again for the call. A missing plan
        // is refused as well, since it supplies the declarations.
        CreateGsSoFn probe = nullptr;
        if (!plan || !VMSVGA3D_DXVK_METHOD(probe, dxvk->d3d11_device, ID3D11Device1,
                                           CreateGeometryShaderWithStreamOutput)) {
            return false;
        }
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SO-REALIZE cid=%u shid=%u guest-type=%u program-type=%u "
                              "soid=%u decls=%u stride-count=%u explicit=%u rasterized=%u "
                              "resolved=%u\n",
                              sh->cid, sh->shader_id, sh->shader_type, sh->info.program_type,
                              wanted, plan->declaration_count, plan->stride_count,
                              plan->use_explicit_strides, plan->rasterized_stream,
                              plan->all_semantics_resolved);
            trace_so_decls("VMVGA-DX-SO-REALIZE-DECL", "shid", sh->cid, sh->shader_id, wanted,
                           plan);
        }
        hr = create_with_stream_output(dxvk, dxbc, size, plan, &native);
    } else {
        // Also taken by a geometry shader without stream output, whose wanted id is INVALID_ID.
        CreateShaderFn create = nullptr;
        if (!vmsvga3d_dxvk_get_method(dxvk->d3d11_device, shader_methods[sh->shader_type].create,
                                      &create, sizeof(create))) {
            trace_fail(sh, "missing-method");
            return false;
        }
        hr = create(dxvk->d3d11_device, dxbc, size, nullptr, &native);
    }
    // A success code alone is not enough: a null shader would later be bound as "no shader"
    // without anyone noticing.
    bool ok = vmsvga3d_dxvk_succeeded(hr) && native;
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-SHADER-REALIZE cid=%u shid=%u type=%u dxbc=%u hr=0x%08x "
                          "native=%u result=%s\n",
                          sh->cid, sh->shader_id, sh->shader_type, size, unsigned(hr),
                          native ? 1u : 0u, ok ? "OK" : "FAIL");
    }
    if (!ok) {
        vmsvga3d_dxvk_release(&native);
        return false;
    }
    auto *v = new (std::nothrow) VMSVGA3DDxvkShaderVariant{};
    // The variant needs its own copy, because the source is either the local vector, gone at
    // return, or the bytes of another variant that may be evicted first. One test of copy covers
    // both allocations, and deleting a null variant is harmless.
    uint8_t *copy = v ? static_cast<uint8_t *>(g_try_malloc(size)) : nullptr;
    if (!copy) {
        delete v;
        vmsvga3d_dxvk_release(&native);
        return false;
    }
    memcpy(copy, dxbc, size);
    v->shader = native;
    v->bytecode = copy;
    v->bytecode_size = size;
    v->stream_output_id = wanted;
    v->next = sh->variants;
    sh->variants = v;
    sh->variant_count++;
    // No slot is passed to the activation because the info already holds the linkage just
    // recorded.
    variant_key_record(sh, v, pipeline_key);
    variant_activate_key(sh, v, nullptr);
    // Must follow the activation. Until then the new variant has last_used 0 and is not the active
    // one, so with five in the list it would be the first to go.
    variants_evict(sh);
    return true;
}

// Switches all graphics stages of a pipeline to variants already compiled for exactly this key,
// without building DXBC or calling the device. It works in two passes: the first only looks things
// up, so if, say, the vertex shader matches but the pixel shader has no slot for the key, the
// result is false and no shader has changed.
bool vmsvga3d_dxvk_renderer_d3d11_pipeline_variant_activate(
    VMSVGA3DDxvk *dxvk, uint32_t cid, const VMSVGA3DD3D10PipelineVariantKey *key,
    uint32_t stream_output_id)
{
    if (!vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) || !key) {
        return false;
    }
    VMSVGA3DDxvkShader *shaders[5] = {};
    VMSVGA3DDxvkShaderVariant *variants[5] = {};
    const VMSVGA3DDxvkShaderVariantKey *slots[5] = {};
    for (uint32_t stage = 0; stage < 5; stage++) {
        uint32_t id = key->shader_ids[stage];
        // An unused stage is skipped and needs no variant. The function does not unbind anything;
        // binding is the job of shader_set.
        if (id == INVALID_ID) {
            continue;
        }
        uint32_t type = key_stage_types[stage];
        VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, id);
        if (!sh || !sh->info_valid || sh->shader_type != type) {
            return false;
        }
        // The stream output is not looked up in the key but compared separately, and only for the
        // geometry stage; the other stages match variants without one.
        uint32_t wanted = type == 3 ? stream_output_id : INVALID_ID;
        // Stops at the first variant that has a slot for the key.
        for (VMSVGA3DDxvkShaderVariant *v = sh->variants; v && !variants[stage]; v = v->next) {
            const VMSVGA3DDxvkShaderVariantKey *slot =
                v->stream_output_id == wanted ? variant_key_find(v, *key) : nullptr;
            if (slot) {
                variants[stage] = v;
                slots[stage] = slot;
            }
        }
        if (!variants[stage]) {
            return false;
        }
        shaders[stage] = sh;
    }
    // The slot pointers from the first pass are still good, because nothing in between records
    // keys or evicts variants. Each activation also restores that stage's linkage and renews its
    // last_used.
    for (uint32_t stage = 0; stage < 5; stage++) {
        if (shaders[stage]) {
            variant_activate_key(shaders[stage], variants[stage], slots[stage]);
        }
    }
    return true;
}

// Binds the active variant's native shader, or unbinds the stage when the id is INVALID_ID. A
// shader that exists but is not realised is refused, and the stage keeps what was bound before.
bool vmsvga3d_dxvk_renderer_d3d11_shader_set(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                             uint32_t shader_type)
{
    if (!context_ready(dxvk) || !type_valid(shader_type)) {
        return false;
    }
    void *native = nullptr;
    if (shader_id != INVALID_ID) {
        VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
        if (!sh || sh->shader_type != shader_type || !sh->shader) {
            return false;
        }
        native = sh->shader;
    }
    SetShaderFn set = nullptr;
    if (!vmsvga3d_dxvk_get_method(dxvk->d3d11_context, shader_methods[shader_type].set, &set,
                                  sizeof(set))) {
        return false;
    }
    set(dxvk->d3d11_context, native, nullptr, 0);
    return true;
}

// Forgets which variant is active but keeps all compiled ones, so the next realise builds the DXBC
// anew from the info and reuses a variant if the bytes come out the same. An unknown shader counts
// as success.
bool vmsvga3d_dxvk_renderer_d3d11_shader_invalidate(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t shader_id)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id)) {
        proxy_release(sh);
        variant_activate_key(sh, nullptr, nullptr);
    }
    return true;
}

// The bytes belong to the active variant, so the pointer must not be kept across a realise,
// invalidate or rebind. Both outputs are optional.
bool vmsvga3d_dxvk_renderer_d3d11_shader_bytecode(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t shader_id, uint32_t shader_type,
                                                  const void **bytecode, uint32_t *size)
{
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh || sh->shader_type != shader_type || !sh->shader || !sh->bytecode ||
        !sh->bytecode_size) {
        return false;
    }
    if (bytecode) {
        *bytecode = sh->bytecode;
    }
    if (size) {
        *size = sh->bytecode_size;
    }
    return true;
}

// Destroying an unknown shader succeeds, so the call may be repeated. Input layouts made against
// the shader stay in their own list and are not touched.
bool vmsvga3d_dxvk_renderer_d3d11_shader_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t shader_id)
{
    if (!dxvk) {
        return false;
    }
    VMSVGA3DDxvkShader **link =
        vmsvga3d_dxvk_list_find(&dxvk->d3d11_shaders, [&](VMSVGA3DDxvkShader *n) {
            return n->cid == cid && n->shader_id == shader_id;
        });
    if (link) {
        VMSVGA3DDxvkShader *sh = *link;
        *link = sh->next;
        shader_free(sh);
    }
    return true;
}

// Removes everything filed under the context id from the three lists. Objects of other contexts
// are kept, even if they use the same shader or layout ids.
void vmsvga3d_dxvk_renderer_d3d11_shader_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (!dxvk) {
        return;
    }
    vmsvga3d_dxvk_d3d11_input_layout_context_destroy(dxvk, cid);
    vmsvga3d_dxvk_list_remove_if(
        &dxvk->d3d11_stream_outputs, [&](VMSVGA3DDxvkStreamOutput *n) { return n->cid == cid; },
        [](VMSVGA3DDxvkStreamOutput *n) { delete n; });
    vmsvga3d_dxvk_list_remove_if(
        &dxvk->d3d11_shaders, [&](VMSVGA3DDxvkShader *n) { return n->cid == cid; }, shader_free);
}

void vmsvga3d_dxvk_d3d11_shaders_purge(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    // The generic parameter lets this one predicate serve three lists with different record types.
    auto all = [](auto *) { return true; };
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_input_layouts, all, input_layout_free);
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_stream_outputs, all,
                                 [](VMSVGA3DDxvkStreamOutput *n) { delete n; });
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_shaders, all, shader_free);
}

// ---- Stream output ----

bool vmsvga3d_dxvk_renderer_d3d11_stream_output_cached(
    VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stream_output_id,
    const VMSVGA3DD3D10ShaderOutputSemantic *outputs, uint32_t output_count,
    VMSVGA3DD3D10StreamOutputPlan *plan)
{
    if (!stream_output_args_valid(dxvk, outputs, output_count, plan)) {
        return false;
    }
    VMSVGA3DDxvkStreamOutput **link = stream_output_find(dxvk, cid, stream_output_id);
    if (!link) {
        return false;
    }
    const VMSVGA3DDxvkStreamOutput *so = *link;
    // A record without declarations counts as a miss, as does any difference in the outputs. The
    // plan maps shader outputs to declarations, so it is valid only for the very outputs it was
    // made from.
    if (!so->plan.declaration_count || so->output_count != output_count) {
        return false;
    }
    for (uint32_t i = 0; i < output_count; i++) {
        if (!output_equal(so->outputs[i], outputs[i])) {
            return false;
        }
    }
    *plan = so->plan;
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_stream_output_cache(
    VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stream_output_id,
    const VMSVGA3DD3D10ShaderOutputSemantic *outputs, uint32_t output_count,
    const VMSVGA3DD3D10StreamOutputPlan *plan)
{
    if (!stream_output_args_valid(dxvk, outputs, output_count, plan)) {
        return false;
    }
    VMSVGA3DDxvkStreamOutput **link = stream_output_find(dxvk, cid, stream_output_id);
    // An existing record is overwritten in place, so there is one plan per stream output, for the
    // outputs used last. Caching again with other outputs makes lookups with the earlier ones
    // miss.
    VMSVGA3DDxvkStreamOutput *so = link ? *link : nullptr;
    if (!so) {
        so = new (std::nothrow) VMSVGA3DDxvkStreamOutput{};
        if (!so) {
            return false;
        }
        so->cid = cid;
        so->stream_output_id = stream_output_id;
        so->next = dxvk->d3d11_stream_outputs;
        dxvk->d3d11_stream_outputs = so;
    }
    so->output_count = output_count;
    // Entries beyond the count are zeroed so that nothing from a longer, earlier list remains.
    memset(so->outputs, 0, sizeof(so->outputs));
    if (output_count) {
        // This copies the semantic name pointers, not the strings, so the strings must live as
        // long as the record; output_equal reads them again on later lookups.
        memcpy(so->outputs, outputs, output_count * sizeof(*outputs));
    }
    so->plan = *plan;
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_stream_output_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                        uint32_t stream_output_id)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkStreamOutput **link = stream_output_find(dxvk, cid, stream_output_id)) {
        VMSVGA3DDxvkStreamOutput *so = *link;
        *link = so->next;
        delete so;
    }
    // Native shaders compiled for this stream output must go too. Otherwise a new stream output
    // defined under the same id would be served by shaders with the old declarations.
    for (VMSVGA3DDxvkShader *sh = dxvk->d3d11_shaders; sh; sh = sh->next) {
        if (sh->cid != cid) {
            continue;
        }
        if (sh->stream_output_proxy_id == stream_output_id) {
            proxy_release(sh);
        }
        // Other types never have a stream output id on their variants; for them releasing the
        // proxy above is enough.
        if (sh->shader_type == 3) {
            variants_remove_stream_output(sh, stream_output_id);
        }
    }
    return true;
}

// Gives a vertex or domain shader stream output without a geometry shader of the guest. Direct3D
// 11 accepts such bytecode in CreateGeometryShaderWithStreamOutput, and the result is bound to the
// geometry stage, replacing whatever was there.
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                          uint32_t source_shader_id,
                                                          uint32_t stream_output_id,
                                                          const VMSVGA3DD3D10StreamOutputPlan *plan)
{
    if (!device_ready(dxvk) || !dxvk->d3d11_context || !plan || stream_output_id == INVALID_ID) {
        return false;
    }
    VMSVGA3DDxvkShader *sh = vertex_shader_with_dxbc(dxvk, cid, source_shader_id);
    if (!sh) {
        return false;
    }
    SetShaderFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d11_context, ID3D11DeviceContext1, GSSetShader)) {
        return false;
    }
    // The proxy is reused as long as the stream output id is the same. A change of the source
    // bytecode needs no test here, since variant_activate_key releases the proxy whenever the
    // active variant changes.
    if (!sh->stream_output_proxy || sh->stream_output_proxy_id != stream_output_id) {
        // One proxy is kept per shader, so switching between two stream outputs creates it anew
        // each time. If the creation fails, the shader has none and the next call tries again.
        proxy_release(sh);
        CreateGsSoFn probe = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(probe, dxvk->d3d11_device, ID3D11Device1,
                                  CreateGeometryShaderWithStreamOutput)) {
            return false;
        }
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SO-PROXY-REALIZE cid=%u source-shid=%u source-type=%u "
                              "program-type=%u soid=%u decls=%u stride-count=%u explicit=%u "
                              "rasterized=%u resolved=%u\n",
                              cid, source_shader_id, sh->shader_type, sh->info.program_type,
                              stream_output_id, plan->declaration_count, plan->stride_count,
                              plan->use_explicit_strides, plan->rasterized_stream,
                              plan->all_semantics_resolved);
            trace_so_decls("VMVGA-DX-SO-PROXY-DECL", "source-shid", cid, source_shader_id,
                           stream_output_id, plan);
        }
        void *proxy = nullptr;
        HRESULT hr = create_with_stream_output(dxvk, sh->bytecode, sh->bytecode_size, plan, &proxy);
        bool ok = vmsvga3d_dxvk_succeeded(hr) && proxy;
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SO-PROXY-REALIZE-RESULT cid=%u source-shid=%u soid=%u "
                              "dxbc=%u hr=0x%08x native=%u result=%s\n",
                              cid, source_shader_id, stream_output_id, sh->bytecode_size,
                              unsigned(hr), proxy ? 1u : 0u, ok ? "OK" : "FAIL");
        }
        if (!ok) {
            // The record takes ownership only on success, so a pointer returned along with a
            // failure code has to be released here.
            vmsvga3d_dxvk_release(&proxy);
            return false;
        }
        sh->stream_output_proxy = proxy;
        sh->stream_output_proxy_id = stream_output_id;
    }
    set(dxvk->d3d11_context, sh->stream_output_proxy, nullptr, 0);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line(
            "VMVGA-DX-SO-PROXY-BIND cid=%u source-shid=%u soid=%u native=1 result=OK\n", cid,
            source_shader_id, stream_output_id);
    }
    return true;
}

// ---- Input layouts ----

bool vmsvga3d_dxvk_renderer_d3d11_input_layout_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t layout_id, uint32_t shader_id,
                                                      const VMSVGA3DD3D10HostInputElement *elements,
                                                      uint32_t element_count)
{
    if (!device_ready(dxvk) || element_count > 32 || (element_count && !elements)) {
        return false;
    }
    // An existing layout is accepted by id alone; the elements and the shader are not compared. To
    // change a layout's contents, destroy it first, otherwise the old one stays in use.
    if (input_layout_find(dxvk, cid, layout_id)) {
        return true;
    }
    VMSVGA3DDxvkShader *vs = vertex_shader_with_dxbc(dxvk, cid, shader_id);
    const bool trace = vmsvga_trace_enabled();
    if (!vs) {
        if (trace) {
            vmsvga_trace_line("VMVGA-DX-LAYOUT-REALIZE cid=%u layout=%u vs=%u result=FAIL "
                              "reason=missing-vs-dxbc\n",
                              cid, layout_id, shader_id);
        }
        return false;
    }
    CreateInputLayoutFn create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateInputLayout)) {
        if (trace) {
            vmsvga_trace_line("VMVGA-DX-LAYOUT-REALIZE cid=%u layout=%u vs=%u result=FAIL "
                              "reason=missing-method\n",
                              cid, layout_id, shader_id);
        }
        return false;
    }
    // An empty layout is allowed, but GLib returns null for a zero-sized allocation, which would
    // look like running out of memory. Asking for at least one element avoids that.
    auto *descs = static_cast<VMSVGA3DDxvkD3D11InputElementDesc *>(g_try_malloc0_n(
        element_count ? element_count : 1, sizeof(VMSVGA3DDxvkD3D11InputElementDesc)));
    if (!descs) {
        return false;
    }
    for (uint32_t i = 0; i < element_count; i++) {
        const VMSVGA3DD3D10HostInputElement &e = elements[i];
        // All elements share one semantic name and are told apart by the index alone:
        // semantic_index 3 matches ATTRIB3 in the shader's input signature. Direct3D checks the
        // elements against that signature, so the bytecode must use the same naming.
        descs[i] = {"ATTRIB",
                    e.semantic_index,
                    DXGI_FORMAT(e.format),
                    e.input_slot,
                    e.aligned_byte_offset,
                    e.input_slot_class,
                    e.instance_data_step_rate};
        if (trace) {
            vmsvga_trace_line("VMVGA-DX-LAYOUT-ELEM cid=%u layout=%u elem=%u semantic=%s%u "
                              "format=%u slot=%u offset=%u class=%u step=%u\n",
                              cid, layout_id, i, "ATTRIB", e.semantic_index, e.format, e.input_slot,
                              e.aligned_byte_offset, e.input_slot_class, e.instance_data_step_rate);
        }
    }
    void *layout = nullptr;
    HRESULT hr =
        create(dxvk->d3d11_device, descs, element_count, vs->bytecode, vs->bytecode_size, &layout);
    // The device does not need the descriptions after the call, so they are freed before the
    // result is examined and no later return has to care.
    g_free(descs);
    bool ok = vmsvga3d_dxvk_succeeded(hr) && layout;
    if (trace) {
        vmsvga_trace_line("VMVGA-DX-LAYOUT-REALIZE cid=%u layout=%u vs=%u elements=%u dxbc=%u "
                          "hr=0x%08x native=%u result=%s\n",
                          cid, layout_id, shader_id, element_count, vs->bytecode_size, unsigned(hr),
                          layout ? 1u : 0u, ok ? "OK" : "FAIL");
    }
    if (!ok) {
        vmsvga3d_dxvk_release(&layout);
        return false;
    }
    auto *n = new (std::nothrow) VMSVGA3DDxvkInputLayout{};
    // At this point the native layout has no other owner, so it must be released when the record
    // cannot be allocated.
    if (!n) {
        vmsvga3d_dxvk_release(&layout);
        return false;
    }
    n->cid = cid;
    n->layout_id = layout_id;
    n->layout = layout;
    n->next = dxvk->d3d11_input_layouts;
    dxvk->d3d11_input_layouts = n;
    return true;
}

// Unlike shader_set, an unknown layout id is no error: null is bound and the call returns true,
// and only the trace tells it apart from a wanted unbind. This way the previous layout does not
// stay bound under a draw it was not meant for.
bool vmsvga3d_dxvk_renderer_d3d11_set_input_layout(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t layout_id)
{
    SetInputLayoutFn set = nullptr;
    if (!context_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d11_context, ID3D11DeviceContext1, IASetInputLayout)) {
        return false;
    }
    void *native = nullptr;
    if (layout_id != INVALID_ID) {
        VMSVGA3DDxvkInputLayout **link = input_layout_find(dxvk, cid, layout_id);
        native = link ? (*link)->layout : nullptr;
    }
    set(dxvk->d3d11_context, native);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-LAYOUT-BIND cid=%u layout=%u native=%u result=%s\n", cid,
                          layout_id, native ? 1u : 0u,
                          layout_id != INVALID_ID && !native ? "NULL" : "OK");
    }
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_input_layout_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t layout_id)
{
    if (!dxvk) {
        return false;
    }
    vmsvga3d_dxvk_list_remove_if(
        &dxvk->d3d11_input_layouts,
        [&](VMSVGA3DDxvkInputLayout *n) { return n->cid == cid && n->layout_id == layout_id; },
        input_layout_free);
    return true;
}

void vmsvga3d_dxvk_renderer_d3d11_input_layout_context_invalidate(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    vmsvga3d_dxvk_d3d11_input_layout_context_destroy(dxvk, cid);
}

void vmsvga3d_dxvk_d3d11_input_layout_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (!dxvk) {
        return;
    }
    vmsvga3d_dxvk_list_remove_if(
        &dxvk->d3d11_input_layouts, [&](VMSVGA3DDxvkInputLayout *n) { return n->cid == cid; },
        input_layout_free);
}

// ---- The table's forms of these operations ----

bool vmsvga3d_dxvk_renderer_d3d11_shader_bind(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t shader_id,
                                              uint32_t shader_type,
                                              const VMSVGA3DD3D10ShaderInfo *info)
{
    // Also checks the type before anything is destroyed, so a bad call cannot cost an existing
    // shader its record.
    if (!dxvk || !info || !type_valid(shader_type)) {
        return false;
    }
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    // A record's type is fixed at definition, so a change of type means a new record. With the
    // same type the record stays, and bind_info drops its variants and renews the generation.
    if (sh && sh->shader_type != shader_type) {
        vmsvga3d_dxvk_renderer_d3d11_shader_destroy(dxvk, cid, shader_id);
        sh = nullptr;
    }
    if (!sh &&
        !vmsvga3d_dxvk_renderer_d3d11_shader_object_define(dxvk, cid, shader_id, shader_type)) {
        return false;
    }
    // bind_info empties the info it is given, so a copy is handed over and the caller's const
    // original stays intact.
    VMSVGA3DD3D10ShaderInfo copy = *info;
    return vmsvga3d_dxvk_renderer_d3d11_shader_bind_info(dxvk, cid, shader_id, &copy);
}

// Returns the record's own info for modification, whether or not a variant is active;
// shader_info_for_realize is the form that withholds it. Null can mean no shader or no bound info,
// but the type is written whenever the shader exists.
VMSVGA3DD3D10ShaderInfo *vmsvga3d_dxvk_renderer_d3d11_shader_record_info(VMSVGA3DDxvk *dxvk,
                                                                         uint32_t cid,
                                                                         uint32_t shader_id,
                                                                         uint32_t *shader_type)
{
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    if (!sh) {
        return nullptr;
    }
    if (shader_type) {
        *shader_type = sh->shader_type;
    }
    return sh->info_valid ? &sh->info : nullptr;
}

bool vmsvga3d_dxvk_renderer_d3d11_shader_record_generation(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t shader_id, uint64_t *generation)
{
    VMSVGA3DDxvkShader *sh = vmsvga3d_dxvk_d3d11_shader_find(dxvk, cid, shader_id);
    // Passing the record's own type makes the type test in shader_generation succeed, which leaves
    // only the existence and the serial to decide.
    return sh && vmsvga3d_dxvk_renderer_d3d11_shader_generation(dxvk, cid, shader_id,
                                                                sh->shader_type, generation);
}

// Uses the plan cached earlier for this stream output, so stream_output_cache must have run for
// it. The null test is made here because stream_output_find reads the list head through the
// pointer at once.
bool vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_bind(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t vertex_shader_id,
                                                           uint32_t stream_output_id)
{
    VMSVGA3DDxvkStreamOutput **link =
        dxvk ? stream_output_find(dxvk, cid, stream_output_id) : nullptr;
    return link && vmsvga3d_dxvk_renderer_d3d11_stream_output_proxy_set(
                       dxvk, cid, vertex_shader_id, stream_output_id, &(*link)->plan);
}

// Layouts are made against the vertex shader given at their creation and
// dropped by the DX layer when its signatures change.
bool vmsvga3d_dxvk_renderer_d3d11_set_input_layout_of(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t layout_id, uint32_t)
{
    // The shader id in the last parameter is deliberately unnamed and ignored; binding needs only
    // the layout's own id.
    return vmsvga3d_dxvk_renderer_d3d11_set_input_layout(dxvk, cid, layout_id);
}

#endif
