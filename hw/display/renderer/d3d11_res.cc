// The renderer's Direct3D 11 resources of DX surfaces, and the views and
// state objects of DX contexts, keyed by (kind, context id, object id).
//
// Deliberate behaviour the DX layer relies on: an ensure or define of a key
// that already exists keeps the first object whatever description comes
// now (a redefinition destroys first); an ensure with a null description is
// a pure existence test; a destroy of an unknown key succeeds; a resident
// surface is never re-created, even with another description.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"

#include <glib.h>

#include <cstring>

// Creates Direct3D 11 resources, views and state objects through method pointers fetched from the
// device, and keeps the views and states in two linked lists hanging off the renderer. A surface
// has to be materialized first, because each view ensure needs its resource; the ensure then looks
// up the key, translates the description, calls the device and stores the result. Clears and mip
// generation find their view by the same key and issue the call on the immediate context. A stored
// node owns its native object, while a view node merely points at its surface, so the surface's
// views must be removed before the surface itself goes away. State descriptions skip translation
// and reach the device as raw memory, which the layout checks here make possible.
static_assert(sizeof(VMSVGA3DDxvkSubresourceData) == sizeof(D3D11_SUBRESOURCE_DATA));
// Equal size alone would not catch swapped fields. With 8-byte pointers the pitch sits at offset 8
// of 16 bytes, and surface_materialize casts whole arrays of this type, so a mismatch would
// corrupt each entry.
static_assert(offsetof(VMSVGA3DDxvkSubresourceData, row_pitch) ==
              offsetof(D3D11_SUBRESOURCE_DATA, SysMemPitch));
// The state descriptions below are passed to the device through a const void pointer, so the
// compiler checks no types at the call. These size checks are what stops a field added on one side
// from shifting what the device reads.
static_assert(sizeof(VMSVGA3DD3D10BlendDesc) == sizeof(D3D11_BLEND_DESC));
static_assert(sizeof(VMSVGA3DD3D11BlendDesc) == sizeof(D3D11_BLEND_DESC1));
static_assert(sizeof(VMSVGA3DD3D10DepthStencilDesc) == sizeof(D3D11_DEPTH_STENCIL_DESC));
// Two one-byte stencil masks come before this field, followed by two bytes of padding: four 4-byte
// fields make 16, the masks end at 18, and FrontFace starts at 20. A packed or widened mask would
// move it.
static_assert(offsetof(VMSVGA3DD3D10DepthStencilDesc, front_face) ==
              offsetof(D3D11_DEPTH_STENCIL_DESC, FrontFace));
static_assert(sizeof(VMSVGA3DD3D10RasterizerDesc) == sizeof(D3D11_RASTERIZER_DESC));
// The newer rasterizer description has one more 4-byte field than the older one, 44 bytes against
// 40, so the two are not interchangeable and each needs its own check.
static_assert(sizeof(VMSVGA3DD3D11RasterizerDesc) == sizeof(D3D11_RASTERIZER_DESC1));
static_assert(sizeof(VMSVGA3DD3D10SamplerDesc) == sizeof(D3D11_SAMPLER_DESC));
// The border colour follows seven 4-byte fields, at offset 28. Checking it as well as the size
// shows that nothing before it has grown while something after it shrank.
static_assert(offsetof(VMSVGA3DD3D10SamplerDesc, border_color) ==
              offsetof(D3D11_SAMPLER_DESC, BorderColor));

namespace
{

// These types describe device and context methods as plain functions whose first argument is the
// object itself. The pointers are fetched at run time, so a wrong signature here would still
// compile and would pass wrong arguments.
typedef HRESULT (*CreateBufferFn)(void *, const D3D11_BUFFER_DESC *, const D3D11_SUBRESOURCE_DATA *,
                                  void **);
typedef HRESULT (*CreateTexture1DFn)(void *, const D3D11_TEXTURE1D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
typedef HRESULT (*CreateTexture2DFn)(void *, const D3D11_TEXTURE2D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
typedef HRESULT (*CreateTexture3DFn)(void *, const D3D11_TEXTURE3D_DESC *,
                                     const D3D11_SUBRESOURCE_DATA *, void **);
// One type serves the four view creations, since they differ just in the description type and the
// interface returned, both of which are passed as untyped pointers.
typedef HRESULT (*CreateViewFn)(void *, void *resource, const void *desc, void **view);
typedef HRESULT (*CreateStateFn)(void *, const void *desc, void **state);
typedef void (*ClearRtvFn)(void *, void *view, const float color[4]);
typedef void (*ClearDsvFn)(void *, void *view, UINT flags, FLOAT depth, UINT8 stencil);
typedef void (*ClearUavUintFn)(void *, void *view, const UINT values[4]);
typedef void (*ClearUavFloatFn)(void *, void *view, const FLOAT values[4]);
typedef void (*GenerateMipsFn)(void *, void *view);

// Reserved as "no view": view_ensure and clear_target refuse it before any lookup, so no view is
// created or cleared under this id by them.
constexpr uint32_t INVALID_ID = 0xFFFFFFFFu;

// Gate for the calls that reach the device. The immediate context is not part of the test, so
// clear_target checks that one separately.
bool ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_device;
}

// Called when the device was asked and gave no usable object; descriptions refused earlier leave
// no line. The HRESULT is printed unsigned so that it reads in its usual form, for example
// E_INVALIDARG as 0x80070057.
void trace_create_failure(const VMSVGA3DDxvkSurface *surface, const VMSVGA3DD3D10CreateDesc *d,
                          HRESULT hr)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    vmsvga_trace_line("VMVGA-D3D11-DXVK result=FAIL operation=CREATE_RESOURCE sid=%u resource=%u "
                      "size=%ux%ux%u mips=%u arrays=%u bytes=%u format=%u usage=%u bind=0x%08x "
                      "cpu=0x%08x misc=0x%08x samples=%u quality=%u hr=0x%08x\n",
                      surface->sid, d->resource_dimension, d->width, d->height, d->depth,
                      d->mip_levels, d->array_size, d->byte_width, d->format, d->usage,
                      d->bind_flags, d->cpu_access_flags, d->misc_flags, d->sample_count,
                      d->sample_quality, unsigned(hr));
}

// The creation call of D's dimension; false, with no call, for a
// description the dimension's rules refuse before the device sees it.
bool create_resource(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D10CreateDesc *d,
                     const D3D11_SUBRESOURCE_DATA *init, HRESULT *hr, void **out)
{
    // A true return says that the device was called, not that it succeeded: the caller must still
    // look at HR and OUT. False also covers a method that could not be fetched, and then both are
    // left as the caller set them.
    void *device = dxvk->d3d11_device;
    switch (d->resource_dimension) {
    case D3D11_RESOURCE_DIMENSION_BUFFER: {
        CreateBufferFn create = nullptr;
        // The size is tested first, so an empty buffer is refused without fetching the method. The
        // texture fields of the description are ignored for buffers.
        if (!d->byte_width || !VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateBuffer)) {
            return false;
        }
        const D3D11_BUFFER_DESC bd = {d->byte_width, D3D11_USAGE(d->usage),
                                      d->bind_flags, d->cpu_access_flags,
                                      d->misc_flags, d->structure_byte_stride};
        *hr = create(device, &bd, init, out);
        return true;
    }
    case D3D11_RESOURCE_DIMENSION_TEXTURE1D: {
        CreateTexture1DFn create = nullptr;
        // Direct3D takes a mip count of 0 as a request for the full chain, so a width of 256 would
        // get 9 levels while the stored description still said 0. Refusing zero keeps the two in
        // agreement.
        if (!d->width || !d->mip_levels || !d->array_size ||
            !VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateTexture1D)) {
            return false;
        }
        const D3D11_TEXTURE1D_DESC td = {d->width,
                                         d->mip_levels,
                                         d->array_size,
                                         DXGI_FORMAT(d->format),
                                         D3D11_USAGE(d->usage),
                                         d->bind_flags,
                                         d->cpu_access_flags,
                                         d->misc_flags};
        *hr = create(device, &td, init, out);
        return true;
    }
    case D3D11_RESOURCE_DIMENSION_TEXTURE2D: {
        CreateTexture2DFn create = nullptr;
        // A sample count of 0 is refused here too; a texture without multisampling has to say 1.
        if (!d->width || !d->height || !d->mip_levels || !d->array_size || !d->sample_count) {
            return false;
        }
        // Single-sample textures skip the support query. For higher counts the format and the
        // count are checked as a pair, since a format may support 4 samples but not 8.
        if (d->sample_count != 1 &&
            !vmsvga3d_dxvk_d3d11_multisample_format_supported(dxvk, d->format, d->sample_count)) {
            return false;
        }
        if (!VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateTexture2D)) {
            return false;
        }
        D3D11_TEXTURE2D_DESC td = {};
        td.Width = d->width;
        td.Height = d->height;
        td.MipLevels = d->mip_levels;
        td.ArraySize = d->array_size;
        td.Format = DXGI_FORMAT(d->format);
        td.SampleDesc.Count = d->sample_count;
        td.SampleDesc.Quality = d->sample_quality;
        td.Usage = D3D11_USAGE(d->usage);
        td.BindFlags = d->bind_flags;
        td.CPUAccessFlags = d->cpu_access_flags;
        td.MiscFlags = d->misc_flags;
        *hr = create(device, &td, init, out);
        return true;
    }
    case D3D11_RESOURCE_DIMENSION_TEXTURE3D: {
        CreateTexture3DFn create = nullptr;
        // The array size and sample fields are not looked at, because a 3D texture description has
        // no place for them.
        if (!d->width || !d->height || !d->depth || !d->mip_levels ||
            !VMSVGA3D_DXVK_METHOD(create, device, ID3D11Device1, CreateTexture3D)) {
            return false;
        }
        const D3D11_TEXTURE3D_DESC td = {d->width,
                                         d->height,
                                         d->depth,
                                         d->mip_levels,
                                         DXGI_FORMAT(d->format),
                                         D3D11_USAGE(d->usage),
                                         d->bind_flags,
                                         d->cpu_access_flags,
                                         d->misc_flags};
        *hr = create(device, &td, init, out);
        return true;
    }
    // The unknown dimension, 0, lands here as well, so a zeroed description creates nothing.
    default:
        return false;
    }
}

// ---- The view list ----

VMSVGA3DDxvkView **view_link(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                             uint32_t view_id)
{
    // Returns the address of the pointer that leads to the node, not the node, so that a caller
    // can unlink it without searching for its predecessor. The kind is part of the key: a shader
    // resource view 3 and a render target view 3 of one context are separate entries.
    return vmsvga3d_dxvk_list_find(&dxvk->d3d11_views, [&](const VMSVGA3DDxvkView *v) {
        return v->kind == kind && v->cid == cid && v->view_id == view_id;
    });
}

// Drops the list's reference to the native view, then the node. It does not unlink, because the
// list removal helper uses it as its callback; a direct caller must take the node out of the list
// first.
void view_free(VMSVGA3DDxvkView *v)
{
    vmsvga3d_dxvk_release(&v->view);
    g_free(v);
}

void view_unlink_free(VMSVGA3DDxvkView **link)
{
    // LINK must be a non-null result of view_link. The node is saved before the link is
    // overwritten, as it is reachable through nothing else afterwards: in A, B, C with LINK inside
    // A, the list becomes A, C and B is freed.
    VMSVGA3DDxvkView *v = *link;
    *link = v->next;
    view_free(v);
}

// Unlinks and frees every view MATCH selects.
template <typename Match> void views_remove_if(VMSVGA3DDxvk *dxvk, Match match)
{
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_views, match, view_free);
}

// The common steps of the four ensures around the translation (FILL
// writes the Direct3D 11 description) and the device method.
template <typename NativeDesc, typename Fill>
bool view_ensure(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, unsigned method, uint32_t cid,
                 uint32_t view_id, VMSVGA3DDxvkSurface *surface, bool have_desc, Fill fill)
{
    // The surface is checked before the key is looked up, so even an existence test with no
    // description fails unless it comes with a resident surface.
    if (!ready(dxvk) || view_id == INVALID_ID || !surface || !surface->d3d11_resident ||
        !surface->d3d11_resource) {
        return false;
    }
    // Neither the surface nor the description is compared with the stored view. To point an id at
    // another surface, destroy the view first.
    if (view_link(dxvk, kind, cid, view_id)) {
        return true;
    }
    // This must come before the translation, because the FILL callbacks read through the
    // description pointer without testing it.
    if (!have_desc) {
        return false;
    }
    // Zeroed first, since a callback fills just the union member of its dimension and some
    // dimensions have nothing to fill.
    NativeDesc native = {};
    if (!fill(&native)) {
        return false;
    }
    CreateViewFn create = nullptr;
    if (!vmsvga3d_dxvk_get_method(dxvk->d3d11_device, method, &create, sizeof(create))) {
        return false;
    }
    void *view = nullptr;
    HRESULT hr = create(dxvk->d3d11_device, surface->d3d11_resource, &native, &view);
    // A success code without an object counts as failure, so a null view never gets into the list
    // from here.
    if (!vmsvga3d_dxvk_succeeded(hr) || !view) {
        vmsvga3d_dxvk_release(&view);
        return false;
    }
    // The list takes over the reference only when the store succeeds. On refusal, such as failed
    // allocation of the node, it is still held here and would leak without the release.
    if (!vmsvga3d_dxvk_d3d11_view_store(dxvk, kind, cid, view_id, surface, view)) {
        vmsvga3d_dxvk_release(&view);
        return false;
    }
    return true;
}

// ---- The state list ----

VMSVGA3DDxvkState **state_link(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid,
                               uint32_t state_id)
{
    // Works like view_link on the other list. State ids are separate per kind, so blend state 1
    // and sampler state 1 of one context do not collide.
    return vmsvga3d_dxvk_list_find(&dxvk->d3d11_states, [&](const VMSVGA3DDxvkState *s) {
        return s->kind == kind && s->cid == cid && s->state_id == state_id;
    });
}

// The counterpart of view_free: it releases the object and frees the node, and leaves unlinking to
// the caller or to the list helper.
void state_free(VMSVGA3DDxvkState *s)
{
    vmsvga3d_dxvk_release(&s->state);
    g_free(s);
}

void state_unlink_free(VMSVGA3DDxvkState **link)
{
    // LINK must not be null. The list is repaired before the node is freed, because the node holds
    // the pointer to the rest of it.
    VMSVGA3DDxvkState *s = *link;
    *link = s->next;
    state_free(s);
}

// The six defines: DEVICE's METHOD with DESC unchanged, and the realize
// line named TAG (none for samplers).
bool state_define(VMSVGA3DDxvk *dxvk, void *device, unsigned method, VMSVGA3DDxvkStateKind kind,
                  uint32_t cid, uint32_t state_id, const void *desc, const char *tag)
{
    // The lookup has to come before the creation. vmsvga3d_dxvk_d3d11_state_store replaces an
    // existing entry, so without this return a repeated define would swap out the first object.
    if (state_link(dxvk, kind, cid, state_id)) {
        return true;
    }
    // DEVICE and METHOD must belong together: the two newer creation methods are called on the
    // separately acquired device1, the others on the base device.
    CreateStateFn create = nullptr;
    if (!vmsvga3d_dxvk_get_method(device, method, &create, sizeof(create))) {
        return false;
    }
    void *state = nullptr;
    HRESULT hr = create(device, desc, &state);
    bool ok = vmsvga3d_dxvk_succeeded(hr) && state;
    // Written before the result is acted on, so failed creations are logged too. The native field
    // tells a failing HRESULT apart from a success that returned no object.
    if (tag && vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-%s-REALIZE cid=%u id=%u hr=0x%08x native=%u result=%s\n", tag,
                          cid, state_id, unsigned(hr), state ? 1u : 0u, ok ? "OK" : "FAIL");
    }
    if (!ok) {
        vmsvga3d_dxvk_release(&state);
        return false;
    }
    // As with views, the reference passes to the list on success and has to be dropped here on
    // failure.
    if (!vmsvga3d_dxvk_d3d11_state_store(dxvk, kind, cid, state_id, state)) {
        vmsvga3d_dxvk_release(&state);
        return false;
    }
    return true;
}

// The view of KIND a clear or mip generation works on, with the immediate
// context and its METHOD; null when any is missing.
void *clear_target(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid, uint32_t view_id,
                   unsigned method, void *fn, size_t fn_size)
{
    // A non-null return promises that the context exists and that FN has been filled, so callers
    // need to test just the returned view before they call. FN must point to a function pointer of
    // the type that matches METHOD.
    if (!ready(dxvk) || !dxvk->d3d11_context || view_id == INVALID_ID) {
        return nullptr;
    }
    void *view = vmsvga3d_dxvk_d3d11_view_object(dxvk, kind, cid, view_id);
    if (!view || !vmsvga3d_dxvk_get_method(dxvk->d3d11_context, method, fn, fn_size)) {
        return nullptr;
    }
    return view;
}

} // namespace

// ---- Resources ----

bool vmsvga3d_dxvk_renderer_d3d11_surface_materialize(
    VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface, const VMSVGA3DD3D10CreateDesc *desc,
    const VMSVGA3DDxvkSubresourceData *initial_data, uint32_t initial_data_count)
{
    // A surface that already lives on the Direct3D 9 side is refused, so this function never gives
    // one surface resources on both.
    if (!ready(dxvk) || !surface || surface->d3d9_resident) {
        return false;
    }
    // Comes before the description is examined, so a resident surface succeeds even with a null
    // description and its initial data is not uploaded again.
    if (surface->d3d11_resident) {
        return surface->d3d11_resource != nullptr;
    }
    // The caller must supply exactly the number of entries that the description announces. If it
    // announces 6, passing 5 is refused, because the device would read a sixth entry past the end
    // of the array.
    if (!desc || !desc->valid || initial_data_count != desc->initial_subresource_count ||
        (initial_data_count && !initial_data)) {
        return false;
    }
    // One entry without a data pointer refuses the whole creation, before anything has been
    // allocated.
    for (uint32_t i = 0; i < initial_data_count; i++) {
        if (!initial_data[i].data) {
            return false;
        }
    }
    const auto *init = reinterpret_cast<const D3D11_SUBRESOURCE_DATA *>(initial_data);
    // A defined failure value until the device overwrites it, so the check after the call never
    // reads an uninitialised result.
    HRESULT hr = E_INVALIDARG;
    void *resource = nullptr;
    // With no entries the device gets a null pointer rather than an empty array, which means
    // creation without initial contents.
    if (!create_resource(dxvk, desc, initial_data_count ? init : nullptr, &hr, &resource)) {
        return false;
    }
    if (!vmsvga3d_dxvk_succeeded(hr) || !resource) {
        vmsvga3d_dxvk_release(&resource);
        trace_create_failure(surface, desc, hr);
        return false;
    }
    // The surface is written to only after success, so a failed attempt leaves it as it was and
    // can be repeated. The description is copied because later queries, such as the native format,
    // read it from the surface.
    surface->d3d11_resource = resource;
    surface->d3d11_desc = *desc;
    surface->d3d11_resident = true;
    return true;
}

// Tests the flag, not the resource pointer; a null surface counts as not resident.
bool vmsvga3d_dxvk_d3d11_surface_resident(const VMSVGA3DDxvkSurface *surface)
{
    return surface && surface->d3d11_resident;
}

// 0 is DXGI_FORMAT_UNKNOWN and also the answer for a null or non-resident surface. A buffer
// created with format 0 gives the same result, so use the residency test to tell them apart.
uint32_t vmsvga3d_dxvk_d3d11_surface_native_format(const VMSVGA3DDxvkSurface *surface)
{
    return vmsvga3d_dxvk_d3d11_surface_resident(surface) ? surface->d3d11_desc.format : 0;
}

// ---- Views ----

VMSVGA3DDxvkView *vmsvga3d_dxvk_d3d11_view_find(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind,
                                                uint32_t cid, uint32_t view_id)
{
    // The returned node still belongs to the list and is valid until the view is destroyed,
    // whether by key, with its context, with its surface or in a purge.
    VMSVGA3DDxvkView **link = dxvk ? view_link(dxvk, kind, cid, view_id) : nullptr;
    return link ? *link : nullptr;
}

// The object is borrowed: no reference is added, so the caller must neither release it nor keep it
// past the destruction of the view.
void *vmsvga3d_dxvk_d3d11_view_object(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                      uint32_t view_id)
{
    VMSVGA3DDxvkView *v = vmsvga3d_dxvk_d3d11_view_find(dxvk, kind, cid, view_id);
    return v ? v->view : nullptr;
}

// Passes view_ensure a callback that picks the union member by dimension. The callback captures
// the raw description pointer, which is fine because it runs before this call returns and only
// when the pointer is not null.
bool vmsvga3d_dxvk_renderer_d3d11_shader_resource_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                     const VMSVGA3DD3D11SRVDesc *desc)
{
    return view_ensure<D3D11_SHADER_RESOURCE_VIEW_DESC>(
        dxvk, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE,
        zuvo_slot::ID3D11Device1::CreateShaderResourceView, cid, view_id, surface, desc != nullptr,
        [desc](D3D11_SHADER_RESOURCE_VIEW_DESC *n) {
            n->Format = DXGI_FORMAT(desc->format);
            n->ViewDimension = desc->view_dimension;
            switch (desc->view_dimension) {
            case D3D11_SRV_DIMENSION_BUFFER:
                n->Buffer = {desc->first_element, desc->num_elements};
                return true;
            case D3D11_SRV_DIMENSION_TEXTURE1D:
            case D3D11_SRV_DIMENSION_TEXTURE2D:
            case D3D11_SRV_DIMENSION_TEXTURE3D:
            case D3D11_SRV_DIMENSION_TEXTURECUBE:
                // The 1D, 3D and cube members of the union have the same two fields in the same
                // order, first mip and mip count, so writing the 2D member fills each of them
                // correctly.
                n->Texture2D = {desc->most_detailed_mip, desc->mip_levels};
                return true;
            case D3D11_SRV_DIMENSION_TEXTURE1DARRAY:
            case D3D11_SRV_DIMENSION_TEXTURE2DARRAY:
            case D3D11_SRV_DIMENSION_TEXTURECUBEARRAY:
                // Shared in the same way by the array forms. For a cube array the last two fields
                // are read as first face and number of cubes, so an array size of 2 there covers
                // 12 faces.
                n->Texture2DArray = {desc->most_detailed_mip, desc->mip_levels,
                                     desc->first_array_slice, desc->array_size};
                return true;
            // A multisampled texture has a single mip level and this form a single slice, so there
            // is nothing to select beyond format and dimension.
            case D3D11_SRV_DIMENSION_TEXTURE2DMS:
                return true;
            case D3D11_SRV_DIMENSION_TEXTURE2DMSARRAY:
                n->Texture2DMSArray = {desc->first_array_slice, desc->array_size};
                return true;
            // Differs from the plain buffer form by the flags, which are passed on unchanged.
            case D3D11_SRV_DIMENSION_BUFFEREX:
                n->BufferEx = {desc->first_element, desc->num_elements, desc->flags};
                return true;
            // An unknown dimension stops here, and view_ensure then returns false without calling
            // the device.
            default:
                return false;
            }
        });
}

// Same path as the shader resource view, but a render target selects one mip level instead of a
// range, so the mip count is absent.
bool vmsvga3d_dxvk_renderer_d3d11_render_target_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                   const VMSVGA3DD3D10RTVDesc *desc)
{
    return view_ensure<D3D11_RENDER_TARGET_VIEW_DESC>(
        dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, zuvo_slot::ID3D11Device1::CreateRenderTargetView,
        cid, view_id, surface, desc != nullptr, [desc](D3D11_RENDER_TARGET_VIEW_DESC *n) {
            n->Format = DXGI_FORMAT(desc->format);
            n->ViewDimension = D3D11_RTV_DIMENSION(desc->view_dimension);
            switch (desc->view_dimension) {
            case D3D11_RTV_DIMENSION_BUFFER:
                n->Buffer = {desc->first_element, desc->num_elements};
                return true;
            case D3D11_RTV_DIMENSION_TEXTURE1D:
            case D3D11_RTV_DIMENSION_TEXTURE2D:
                n->Texture2D = {desc->mip_slice};
                return true;
            case D3D11_RTV_DIMENSION_TEXTURE1DARRAY:
            case D3D11_RTV_DIMENSION_TEXTURE2DARRAY:
                n->Texture2DArray = {desc->mip_slice, desc->first_array_slice, desc->array_size};
                return true;
            case D3D11_RTV_DIMENSION_TEXTURE2DMS:
                return true;
            case D3D11_RTV_DIMENSION_TEXTURE2DMSARRAY:
                n->Texture2DMSArray = {desc->first_array_slice, desc->array_size};
                return true;
            case D3D11_RTV_DIMENSION_TEXTURE3D:
                // The W range counts depth slices of the chosen mip level, not of the whole
                // texture: a texture 16 deep has 8 slices at mip 1.
                n->Texture3D = {desc->mip_slice, desc->first_w_slice, desc->w_size};
                return true;
            default:
                return false;
            }
        });
}

// Depth views have no buffer or 3D form in Direct3D 11, so those dimensions end in the default
// case and are refused.
bool vmsvga3d_dxvk_renderer_d3d11_depth_stencil_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                   uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                                   const VMSVGA3DD3D10DSVDesc *desc)
{
    return view_ensure<D3D11_DEPTH_STENCIL_VIEW_DESC>(
        dxvk, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, zuvo_slot::ID3D11Device1::CreateDepthStencilView,
        cid, view_id, surface, desc != nullptr, [desc](D3D11_DEPTH_STENCIL_VIEW_DESC *n) {
            n->Format = DXGI_FORMAT(desc->format);
            n->ViewDimension = D3D11_DSV_DIMENSION(desc->view_dimension);
            // Set for each dimension, as the flags lie outside the union and apply to the view as
            // a whole.
            n->Flags = desc->flags;
            switch (desc->view_dimension) {
            case D3D11_DSV_DIMENSION_TEXTURE1D:
            case D3D11_DSV_DIMENSION_TEXTURE2D:
                n->Texture2D = {desc->mip_slice};
                return true;
            case D3D11_DSV_DIMENSION_TEXTURE1DARRAY:
            case D3D11_DSV_DIMENSION_TEXTURE2DARRAY:
                n->Texture2DArray = {desc->mip_slice, desc->first_array_slice, desc->array_size};
                return true;
            case D3D11_DSV_DIMENSION_TEXTURE2DMS:
                return true;
            case D3D11_DSV_DIMENSION_TEXTURE2DMSARRAY:
                n->Texture2DMSArray = {desc->first_array_slice, desc->array_size};
                return true;
            default:
                return false;
            }
        });
}

// Unordered access views also select a single mip level, and there are no multisampled forms,
// which therefore fall to the default case.
bool vmsvga3d_dxvk_renderer_d3d11_unordered_access_view_ensure(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t view_id,
                                                      VMSVGA3DDxvkSurface *surface,
                                                      const VMSVGA3DD3D11UAVDesc *desc)
{
    return view_ensure<D3D11_UNORDERED_ACCESS_VIEW_DESC>(
        dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS,
        zuvo_slot::ID3D11Device1::CreateUnorderedAccessView, cid, view_id, surface, desc != nullptr,
        [desc](D3D11_UNORDERED_ACCESS_VIEW_DESC *n) {
            n->Format = DXGI_FORMAT(desc->format);
            n->ViewDimension = desc->view_dimension;
            switch (desc->view_dimension) {
            case D3D11_UAV_DIMENSION_BUFFER:
                n->Buffer = {desc->first_element, desc->num_elements, desc->flags};
                return true;
            case D3D11_UAV_DIMENSION_TEXTURE1D:
            case D3D11_UAV_DIMENSION_TEXTURE2D:
                n->Texture2D = {desc->mip_slice};
                return true;
            case D3D11_UAV_DIMENSION_TEXTURE1DARRAY:
            case D3D11_UAV_DIMENSION_TEXTURE2DARRAY:
                n->Texture2DArray = {desc->mip_slice, desc->first_array_slice, desc->array_size};
                return true;
            // Dimension 0 goes to the device as given, filled like 3D.
            case 0:
            case D3D11_UAV_DIMENSION_TEXTURE3D:
                n->Texture3D = {desc->mip_slice, desc->first_w_slice, desc->w_size};
                return true;
            default:
                return false;
            }
        });
}

// Takes ownership of NATIVE_VIEW only when it returns true. A key already in use is refused,
// unlike in the state store, which keeps each key unique and leaves the new object with the
// caller.
bool vmsvga3d_dxvk_d3d11_view_store(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                                    uint32_t view_id, VMSVGA3DDxvkSurface *surface,
                                    void *native_view)
{
    if (!dxvk || !surface || view_link(dxvk, kind, cid, view_id)) {
        return false;
    }
    auto *node = static_cast<VMSVGA3DDxvkView *>(g_try_malloc0(sizeof(VMSVGA3DDxvkView)));
    if (!node) {
        return false;
    }
    node->cid = cid;
    node->view_id = view_id;
    node->kind = kind;
    // A plain pointer with no reference taken. The surface's owner has to remove these nodes
    // before freeing the surface, or later comparisons and visits would work with a stale pointer.
    node->surface = surface;
    node->view = native_view;
    // Inserted at the head, so lookups and visits meet the newest view first.
    node->next = dxvk->d3d11_views;
    dxvk->d3d11_views = node;
    return true;
}

// False means a null renderer and nothing else. The return value therefore does not tell whether a
// view existed.
bool vmsvga3d_dxvk_renderer_d3d11_view_destroy(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind,
                                               uint32_t cid, uint32_t view_id)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkView **link = view_link(dxvk, kind, cid, view_id)) {
        view_unlink_free(link);
    }
    return true;
}

// This and the three wrappers after it fix the kind, so a view of another kind under the same id
// and context stays.
bool vmsvga3d_dxvk_d3d11_shader_resource_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t view_id)
{
    return vmsvga3d_dxvk_renderer_d3d11_view_destroy(dxvk, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid,
                                                     view_id);
}

bool vmsvga3d_dxvk_d3d11_render_target_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t view_id)
{
    return vmsvga3d_dxvk_renderer_d3d11_view_destroy(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid,
                                                     view_id);
}

bool vmsvga3d_dxvk_d3d11_depth_stencil_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t view_id)
{
    return vmsvga3d_dxvk_renderer_d3d11_view_destroy(dxvk, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid,
                                                     view_id);
}

bool vmsvga3d_dxvk_d3d11_unordered_access_view_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t view_id)
{
    return vmsvga3d_dxvk_renderer_d3d11_view_destroy(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid,
                                                     view_id);
}

// Removes the views of every kind in one pass. Views that other contexts hold on the same surfaces
// stay, and so do this context's state objects, which have their own teardown function.
void vmsvga3d_dxvk_renderer_d3d11_view_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (dxvk) {
        views_remove_if(dxvk, [cid](const VMSVGA3DDxvkView *v) { return v->cid == cid; });
    }
}

// The renderer argument is ignored and the list is reached through the surface, so a null first
// argument works. Views of all contexts on this surface go; its resource is left alone.
void vmsvga3d_dxvk_renderer_d3d11_view_surface_destroy(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *surface)
{
    if (surface && surface->renderer) {
        views_remove_if(surface->renderer,
                        [surface](const VMSVGA3DDxvkView *v) { return v->surface == surface; });
    }
}

// The presentation objects are fields of the surface and not nodes of the view list, so the list
// teardown does not reach them and they need this separate release.
void vmsvga3d_dxvk_renderer_d3d11_present_views_destroy(VMSVGA3DDxvk *,
                                                        VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    vmsvga3d_dxvk_release(&surface->d3d11_present_srv);
    vmsvga3d_dxvk_release(&surface->d3d11_present_copy_srv);
    vmsvga3d_dxvk_release(&surface->d3d11_present_copy);
    vmsvga3d_dxvk_release(&surface->d3d11_present_rtv);
    // These values describe the objects just released. They are reset together so that no size,
    // format or subresource remains on record for an object that is gone.
    surface->d3d11_present_srv_subresource = 0;
    surface->d3d11_present_srv_format = 0;
    surface->d3d11_present_copy_width = 0;
    surface->d3d11_present_copy_height = 0;
    surface->d3d11_present_copy_resource_format = 0;
    surface->d3d11_present_copy_view_format = 0;
    surface->d3d11_present_rtv_subresource = 0;
    surface->d3d11_present_rtv_format = 0;
}

// Both callees ignore their first argument, which is why null can be passed. The resource and the
// resident flag are untouched, so views can be ensured again afterwards.
void vmsvga3d_dxvk_d3d11_surface_invalidate_views(VMSVGA3DDxvkSurface *surface)
{
    vmsvga3d_dxvk_renderer_d3d11_view_surface_destroy(nullptr, surface);
    vmsvga3d_dxvk_renderer_d3d11_present_views_destroy(nullptr, surface);
}

// Reports the key of each view and not the native object. The visitor must not destroy the view it
// is being told about, because the loop reads that node's next pointer after the callback returns.
void vmsvga3d_dxvk_renderer_d3d11_surface_visit_views(VMSVGA3DDxvk *, VMSVGA3DDxvkSurface *surface,
                                                      VMSVGA3DDxvkViewVisitor visitor, void *opaque)
{
    if (!surface || !visitor || !surface->renderer) {
        return;
    }
    for (VMSVGA3DDxvkView *v = surface->renderer->d3d11_views; v; v = v->next) {
        if (v->surface == surface) {
            visitor(opaque, v->kind, v->cid, v->view_id);
        }
    }
}

// A readback still pending is abandoned: its flag is cleared along with the staging resource, and
// nothing is copied out first. The size, format and subresource are reset because they described
// that resource.
void vmsvga3d_dxvk_renderer_d3d11_shadow_readback_release(VMSVGA3DDxvk *,
                                                          VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    vmsvga3d_dxvk_release(&surface->d3d11_shadow_readback_staging);
    surface->d3d11_shadow_readback_pending = false;
    surface->d3d11_shadow_readback_width = 0;
    surface->d3d11_shadow_readback_height = 0;
    surface->d3d11_shadow_readback_format = 0;
    surface->d3d11_shadow_readback_subresource = 0;
}

// ---- Clears ----

bool vmsvga3d_dxvk_renderer_d3d11_clear_render_target_view(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t view_id, const float color[4])
{
    // Stays null unless clear_target succeeds, and it is called only after the view has been
    // tested.
    ClearRtvFn clear = nullptr;
    void *view = color ? clear_target(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, view_id,
                                      zuvo_slot::ID3D11DeviceContext1::ClearRenderTargetView,
                                      &clear, sizeof(clear))
                       : nullptr;
    if (!view) {
        return false;
    }
    // The device method returns nothing, so true means that the clear was issued on the context,
    // not that it has finished.
    clear(dxvk->d3d11_context, view, color);
    return true;
}

// The flags choose depth, stencil or both and are passed on unfiltered, as are the two values.
// There is no array argument here and so no null test before the lookup.
bool vmsvga3d_dxvk_renderer_d3d11_clear_depth_stencil_view(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                           uint32_t view_id, uint32_t clear_flags,
                                                           float depth, uint8_t stencil)
{
    ClearDsvFn clear = nullptr;
    void *view =
        clear_target(dxvk, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid, view_id,
                     zuvo_slot::ID3D11DeviceContext1::ClearDepthStencilView, &clear, sizeof(clear));
    if (!view) {
        return false;
    }
    clear(dxvk->d3d11_context, view, clear_flags, depth, stencil);
    return true;
}

// Both unordered access clears look up the same kind of view; the caller chooses the integer or
// float form, and the view's format is not compared with that choice. Null values are refused
// before the lookup.
bool vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_uint(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                                   uint32_t view_id,
                                                                   const uint32_t values[4])
{
    ClearUavUintFn clear = nullptr;
    void *view = values
                     ? clear_target(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid, view_id,
                                    zuvo_slot::ID3D11DeviceContext1::ClearUnorderedAccessViewUint,
                                    &clear, sizeof(clear))
                     : nullptr;
    if (!view) {
        return false;
    }
    clear(dxvk->d3d11_context, view, values);
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d11_clear_unordered_access_view_float(VMSVGA3DDxvk *dxvk,
                                                                    uint32_t cid, uint32_t view_id,
                                                                    const float values[4])
{
    ClearUavFloatFn clear = nullptr;
    void *view = values
                     ? clear_target(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid, view_id,
                                    zuvo_slot::ID3D11DeviceContext1::ClearUnorderedAccessViewFloat,
                                    &clear, sizeof(clear))
                     : nullptr;
    if (!view) {
        return false;
    }
    clear(dxvk->d3d11_context, view, values);
    return true;
}

// Works on a shader resource view. Direct3D generates nothing if the resource was not created with
// the mip generation flag, and it reports no error, so true says just that the call was made.
bool vmsvga3d_dxvk_renderer_d3d11_generate_mips(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t view_id)
{
    GenerateMipsFn generate = nullptr;
    void *view =
        clear_target(dxvk, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid, view_id,
                     zuvo_slot::ID3D11DeviceContext1::GenerateMips, &generate, sizeof(generate));
    if (!view) {
        return false;
    }
    generate(dxvk->d3d11_context, view);
    return true;
}

// ---- State objects ----

VMSVGA3DDxvkState *vmsvga3d_dxvk_d3d11_state_find(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind,
                                                  uint32_t cid, uint32_t state_id)
{
    // The node stays owned by the list. Its state pointer can change if another object is stored
    // under the same key, so read it afresh instead of caching it.
    VMSVGA3DDxvkState **link = dxvk ? state_link(dxvk, kind, cid, state_id) : nullptr;
    return link ? *link : nullptr;
}

// The description goes to the device byte for byte, relying on the size checks at the top. The
// readiness and null tests come first because state_define does neither.
bool vmsvga3d_dxvk_renderer_d3d11_blend_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t state_id,
                                                     const VMSVGA3DD3D10BlendDesc *desc)
{
    return ready(dxvk) && desc &&
           state_define(dxvk, dxvk->d3d11_device, zuvo_slot::ID3D11Device1::CreateBlendState,
                        VMSVGA3D_DXVK_STATE_BLEND, cid, state_id, desc, "BLEND");
}

// The operand order matters: device1 has to be acquired before its pointer is read as an argument.
// Both blend forms share one kind, so if id 5 was already defined through the older form, this
// call succeeds and keeps that object.
bool vmsvga3d_dxvk_renderer_d3d11_blend_state1_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                      uint32_t state_id,
                                                      const VMSVGA3DD3D11BlendDesc *desc)
{
    return ready(dxvk) && desc && vmsvga3d_dxvk_d3d11_device1_acquire(dxvk) &&
           state_define(dxvk, dxvk->d3d11_device1, zuvo_slot::ID3D11Device1::CreateBlendState1,
                        VMSVGA3D_DXVK_STATE_BLEND, cid, state_id, desc, "BLEND1");
}

bool vmsvga3d_dxvk_d3d11_depth_stencil_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                    uint32_t state_id,
                                                    const VMSVGA3DD3D10DepthStencilDesc *desc)
{
    return ready(dxvk) && desc &&
           state_define(dxvk, dxvk->d3d11_device, zuvo_slot::ID3D11Device1::CreateDepthStencilState,
                        VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, cid, state_id, desc, "DEPTH");
}

bool vmsvga3d_dxvk_d3d11_rasterizer_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t state_id,
                                                 const VMSVGA3DD3D10RasterizerDesc *desc)
{
    return ready(dxvk) && desc &&
           state_define(dxvk, dxvk->d3d11_device, zuvo_slot::ID3D11Device1::CreateRasterizerState,
                        VMSVGA3D_DXVK_STATE_RASTERIZER, cid, state_id, desc, "RASTER");
}

// Shares its kind with the older rasterizer form, so a lookup or destroy by id need not know which
// of the two created the object.
bool vmsvga3d_dxvk_d3d11_rasterizer_state1_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t state_id,
                                                  const VMSVGA3DD3D11RasterizerDesc *desc)
{
    return ready(dxvk) && desc && vmsvga3d_dxvk_d3d11_device1_acquire(dxvk) &&
           state_define(dxvk, dxvk->d3d11_device1, zuvo_slot::ID3D11Device1::CreateRasterizerState1,
                        VMSVGA3D_DXVK_STATE_RASTERIZER, cid, state_id, desc, "RASTER1");
}

// The null tag turns off the realize line, so a failed sampler creation shows only in the return
// value.
bool vmsvga3d_dxvk_d3d11_sampler_state_define(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id,
                                              const VMSVGA3DD3D10SamplerDesc *desc)
{
    return ready(dxvk) && desc &&
           state_define(dxvk, dxvk->d3d11_device, zuvo_slot::ID3D11Device1::CreateSamplerState,
                        VMSVGA3D_DXVK_STATE_SAMPLER, cid, state_id, desc, nullptr);
}

// On true the list owns NATIVE_STATE; on false, for a null renderer or failed allocation, it stays
// with the caller.
bool vmsvga3d_dxvk_d3d11_state_store(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid,
                                     uint32_t state_id, void *native_state)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkState **link = state_link(dxvk, kind, cid, state_id)) {
        // The old object is released before its pointer is overwritten, otherwise its reference
        // would be lost. The node keeps its place in the list, so pointers to the node remain
        // valid.
        vmsvga3d_dxvk_release(&(*link)->state);
        (*link)->state = native_state;
        return true;
    }
    auto *node = static_cast<VMSVGA3DDxvkState *>(g_try_malloc0(sizeof(VMSVGA3DDxvkState)));
    if (!node) {
        return false;
    }
    node->cid = cid;
    node->state_id = state_id;
    node->kind = kind;
    node->state = native_state;
    node->next = dxvk->d3d11_states;
    dxvk->d3d11_states = node;
    return true;
}

// Follows the rule of the view destroy: an unknown key is still a success, and false means a null
// renderer.
bool vmsvga3d_dxvk_d3d11_state_destroy(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid,
                                       uint32_t state_id)
{
    if (!dxvk) {
        return false;
    }
    if (VMSVGA3DDxvkState **link = state_link(dxvk, kind, cid, state_id)) {
        state_unlink_free(link);
    }
    return true;
}

bool vmsvga3d_dxvk_d3d11_blend_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id)
{
    return vmsvga3d_dxvk_d3d11_state_destroy(dxvk, VMSVGA3D_DXVK_STATE_BLEND, cid, state_id);
}

bool vmsvga3d_dxvk_d3d11_depth_stencil_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                     uint32_t state_id)
{
    return vmsvga3d_dxvk_d3d11_state_destroy(dxvk, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, cid,
                                             state_id);
}

// Covers rasterizer states from both define functions, since they are stored under the same kind.
bool vmsvga3d_dxvk_d3d11_rasterizer_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t state_id)
{
    return vmsvga3d_dxvk_d3d11_state_destroy(dxvk, VMSVGA3D_DXVK_STATE_RASTERIZER, cid, state_id);
}

bool vmsvga3d_dxvk_d3d11_sampler_state_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id)
{
    return vmsvga3d_dxvk_d3d11_state_destroy(dxvk, VMSVGA3D_DXVK_STATE_SAMPLER, cid, state_id);
}

// Handles state objects of every kind for one context. Views are on a different list, so a full
// context teardown also needs the view counterpart.
void vmsvga3d_dxvk_renderer_d3d11_state_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (dxvk) {
        vmsvga3d_dxvk_list_remove_if(
            &dxvk->d3d11_states, [cid](const VMSVGA3DDxvkState *s) { return s->cid == cid; },
            state_free);
    }
}

// Empties the three lists for all contexts at once, including the constant buffers, which have a
// free function of their own. Surface resources and the presentation objects kept on surfaces are
// not touched here.
void vmsvga3d_dxvk_d3d11_objects_purge(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    // Taking a const void pointer lets the one predicate accept the node types of all three lists.
    auto all = [](const void *) { return true; };
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_states, all, state_free);
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_constant_buffers, all,
                                 vmsvga3d_dxvk_d3d11_constant_buffer_free);
    vmsvga3d_dxvk_list_remove_if(&dxvk->d3d11_views, all, view_free);
}

#endif
