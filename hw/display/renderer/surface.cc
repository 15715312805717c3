// Host surfaces of the real renderer: the record of one SVGA3D surface's
// host objects, its place on its renderer's list, eviction, and the
// Direct3D 9 resource made from a resource plan with its creation ladder
// (primary, fallback, bounce, then a plain depth surface). Also the access
// to one level as a surface, mipmap generation, and the binding-cache
// entries that must forget a resource when it goes away.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"

#include <glib.h>

#include <new>

namespace
{

// These types mirror the Direct3D 9 methods as plain functions with the object as an explicit
// first argument. VMSVGA3D_DXVK_METHOD fills such pointers in, so the parameter order must match
// the interface method exactly.
typedef HRESULT (*CreateDepthStencilSurfaceFn)(void *self, UINT width, UINT height,
                                               D3DFORMAT format, D3DMULTISAMPLE_TYPE ms,
                                               DWORD quality, BOOL discard,
                                               IDirect3DSurface9 **surface, HANDLE *shared);
typedef HRESULT (*CreateTextureFn)(void *self, UINT width, UINT height, UINT levels, DWORD usage,
                                   D3DFORMAT format, D3DPOOL pool, IDirect3DTexture9 **texture,
                                   HANDLE *shared);
typedef HRESULT (*CreateVolumeTextureFn)(void *self, UINT width, UINT height, UINT depth,
                                         UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                         IDirect3DVolumeTexture9 **texture, HANDLE *shared);
typedef HRESULT (*CreateCubeTextureFn)(void *self, UINT edge, UINT levels, DWORD usage,
                                       D3DFORMAT format, D3DPOOL pool,
                                       IDirect3DCubeTexture9 **texture, HANDLE *shared);
typedef HRESULT (*CreateVertexBufferFn)(void *self, UINT length, DWORD usage, DWORD fvf,
                                        D3DPOOL pool, IDirect3DVertexBuffer9 **buffer,
                                        HANDLE *shared);
typedef HRESULT (*CreateIndexBufferFn)(void *self, UINT length, DWORD usage, D3DFORMAT format,
                                       D3DPOOL pool, IDirect3DIndexBuffer9 **buffer,
                                       HANDLE *shared);
typedef HRESULT (*GetSurfaceLevelFn)(void *self, UINT level, IDirect3DSurface9 **surface);
typedef HRESULT (*GetCubeMapSurfaceFn)(void *self, D3DCUBEMAP_FACES face, UINT level,
                                       IDirect3DSurface9 **surface);
typedef HRESULT (*SetAutoGenFilterTypeFn)(void *self, D3DTEXTUREFILTERTYPE filter);
typedef void (*GenerateMipSubLevelsFn)(void *self);

// These three types derive from IDirect3DBaseTexture9 and so have SetAutoGenFilterType and
// GenerateMipSubLevels. Surfaces and buffers do not, so callers test this before they look those
// methods up.
bool is_texture_type(VMSVGA3DD3D9HostResourceType type)
{
    return type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE ||
           type == VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE ||
           type == VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE;
}

void release(void **object)
{
    vmsvga3d_dxvk_release(object);
}

// The host type a texture use of a primary of RESOURCE_TYPE gives.
VMSVGA3DD3D9HostResourceType texture_host_type(uint32_t resource_type)
{
    switch (resource_type) {
    case uint32_t(D3DRTYPE_TEXTURE):
        return VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
    case uint32_t(D3DRTYPE_CUBETEXTURE):
        return VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE;
    case uint32_t(D3DRTYPE_VOLUMETEXTURE):
        return VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE;
    case uint32_t(D3DRTYPE_SURFACE):
        return VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE;
    default:
        return VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
    }
}

// Whether the resident resource of SURFACE already serves PLAN.
bool resident_fits(const VMSVGA3DDxvkSurface *surface, const VMSVGA3DD3D9ResourcePlan *plan)
{
    const VMSVGA3DD3D9CreateDesc &primary = plan->primary;
    VMSVGA3DD3D9HostResourceType type = surface->d3d9_resource_type;
    // Depth targets are judged before the common format test below, because a resident plain depth
    // surface may have the format of the surface fallback instead of the primary's.
    if (plan->use == VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET) {
        if (!(surface->d3d9_usage & D3DUSAGE_DEPTHSTENCIL)) {
            return false;
        }
        if (primary.resource_type == uint32_t(D3DRTYPE_TEXTURE)) {
            if (type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE &&
                surface->d3d9_format == primary.format) {
                return true;
            }
            // The result of an earlier fallback counts as a fit. If an INTZ texture could not be
            // made and a plain surface took its place, the next call with the same plan matches
            // here; otherwise it would evict that surface and try the failing texture again.
            return plan->has_surface_fallback && plan->surface_fallback.valid &&
                   type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE &&
                   surface->d3d9_format == plan->surface_fallback.format;
        }
        return primary.resource_type == uint32_t(D3DRTYPE_SURFACE) &&
               type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE &&
               surface->d3d9_format == primary.format;
    }
    // From here on the format must match exactly. A texture made from the plan's fallback still
    // passes, since the create functions accept a fallback only with the primary's format.
    if (surface->d3d9_format != primary.format) {
        return false;
    }
    switch (plan->use) {
    case VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE:
        // The second test matters when the primary itself is a plain surface: texture_host_type
        // then gives SURFACE and the types would agree, but a plain surface cannot be sampled as a
        // texture.
        return type == texture_host_type(primary.resource_type) &&
               type != VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE;
    case VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET:
        if (!(surface->d3d9_usage & D3DUSAGE_RENDERTARGET)) {
            return false;
        }
        // A cube plan needs a cube, because its faces are addressed through the level number. For
        // other color targets a render-target texture serves as well as a plain surface, so a
        // surface already resident as a texture is not rebuilt.
        if (primary.resource_type == uint32_t(D3DRTYPE_CUBETEXTURE)) {
            return type == VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE;
        }
        return type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE ||
               type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
    case VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER:
        // The length compared is the recorded d3d9_length, not d3d9_host_length, which may be
        // larger. A vertex buffer of 4096 bytes does not serve a plan for 2048.
        return type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER &&
               surface->d3d9_length == primary.length;
    case VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER:
        return type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER &&
               surface->d3d9_length == primary.length;
    default:
        return false;
    }
}

// Tells whether B can stand in for A, or be copied to and from it level by level. Usage and pool
// are not compared, so a fallback or bounce may differ there, and the caller must check usage
// itself. Only B's valid flag is tested; materialize has already checked the primary's. Depth
// counts for volumes alone.
bool same_texture_shape(const VMSVGA3DD3D9CreateDesc &a, const VMSVGA3DD3D9CreateDesc &b,
                        bool volume)
{
    return b.valid && a.resource_type == b.resource_type && a.width == b.width &&
           a.height == b.height && a.levels == b.levels && a.format == b.format &&
           (!volume || a.depth == b.depth);
}

// One attempt at creating a resource of the plan: what it made, with the
// description that made it.
struct Created {
    // Both references belong to this record until materialize moves them into the surface. A
    // create function that returns false has already released whatever it made.
    void *resource = nullptr;
    void *bounce = nullptr;
    VMSVGA3DD3D9HostResourceType type = VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
    // Points into the caller's plan, so the plan must outlive this record. It names the
    // description that succeeded, which may be a fallback, and the surface's usage, format and
    // levels are taken from it.
    const VMSVGA3DD3D9CreateDesc *desc = nullptr;
    bool used_surface_fallback = false;
};

// Calls CREATE, reporting a failure (or a success without an object) as
// OPERATION; true when *OBJECT is set.
template <typename F>
bool created(const char *operation, uint32_t sid, const VMSVGA3DD3D9CreateDesc &desc, void **object,
             F create)
{
    *object = nullptr;
    HRESULT hr = create(object);
    // An object handed back together with a failure code is released here, so a false return
    // leaves the caller nothing to free. A success code without an object is traced as E_FAIL, so
    // the trace does not show a success value for a failure.
    if (!vmsvga3d_dxvk_succeeded(hr) || !*object) {
        if (*object) {
            release(object);
        }
        vmsvga3d_dxvk_trace_d3d9_create_failure_sid(operation, sid, &desc,
                                                    vmsvga3d_dxvk_succeeded(hr) ? E_FAIL : hr);
        return false;
    }
    return true;
}

// Makes a depth surface without a bounce, or a render target with one when it is not multisampled.
// A description with neither usage is refused.
bool create_surface(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                    const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    void *device = dxvk->d3d9_device;
    out->desc = &p;
    out->type = VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE;
    if (p.usage & D3DUSAGE_DEPTHSTENCIL) {
        IDirect3DSurface9 *depth = nullptr;
        if (!vmsvga3d_dxvk_create_depth_surface(dxvk, surface, &p, &depth)) {
            return false;
        }
        out->resource = depth;
        return true;
    }
    if (!(p.usage & D3DUSAGE_RENDERTARGET)) {
        return false;
    }
    VMSVGA3DDxvkCreateRenderTarget create_rt = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_rt, device, IDirect3DDevice9, CreateRenderTarget) ||
        !created("CreateRenderTarget", surface->sid, p, &out->resource, [&](void **o) {
            return create_rt(device, p.width, p.height, D3DFORMAT(p.format),
                             D3DMULTISAMPLE_TYPE(p.multisample_type), p.multisample_quality,
                             p.lockable, reinterpret_cast<IDirect3DSurface9 **>(o), nullptr);
        })) {
        return false;
    }
    if (p.multisample_type != D3DMULTISAMPLE_NONE) {
        return true; // a multisampled target is never locked: no bounce
    }
    // The bounce has the target's size and format and lives in system memory, because
    // GetRenderTargetData copies only into a system-memory surface that matches the target in
    // both.
    VMSVGA3DDxvkCreateOffscreenPlainSurface create_plain = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_plain, device, IDirect3DDevice9,
                              CreateOffscreenPlainSurface) ||
        !created("CreateOffscreenPlainSurface", surface->sid, p, &out->bounce, [&](void **o) {
            return create_plain(device, p.width, p.height, D3DFORMAT(p.format), D3DPOOL_SYSTEMMEM,
                                reinterpret_cast<IDirect3DSurface9 **>(o), nullptr);
        })) {
        // Target and bounce are made together or not at all. The caller returns at once on failure
        // without releasing anything, so the target would leak if it were kept here.
        release(&out->resource);
        return false;
    }
    return true;
}

// A plain depth surface in place of a texture that could not be made.
bool create_surface_fallback(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                             const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &f = plan->surface_fallback;
    // The replacement must have the primary's size: a 1024x768 texture plan with a 512x512 surface
    // fallback is refused rather than made at the wrong size.
    if (!plan->has_surface_fallback || !f.valid || f.width != plan->primary.width ||
        f.height != plan->primary.height) {
        return false;
    }
    IDirect3DSurface9 *depth = nullptr;
    if (!vmsvga3d_dxvk_create_depth_surface(dxvk, surface, &f, &depth)) {
        return false;
    }
    out->resource = depth;
    out->bounce = nullptr;
    out->type = VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE;
    // The record now describes the fallback, so the surface later stores its format and usage, and
    // resident_fits can recognise it on the next call.
    out->desc = &f;
    out->used_surface_fallback = true;
    return true;
}

// Tries the primary texture, then the fallback texture, then the bounce that goes with whichever
// was made. When no complete set results, the plain depth surface is the last resort.
bool create_texture(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                    const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    void *device = dxvk->d3d9_device;
    // A depth texture in the INTZ format may be created without a bounce. The plan must ask for
    // stencil as texture, and the description must carry depth-stencil usage and an explicit level
    // count.
    bool intz = plan->stencil_as_texture && p.format == D3DFMT_INTZ &&
                (p.usage & D3DUSAGE_DEPTHSTENCIL) && p.levels > 0;
    // A level count of zero asks Direct3D for a full mip chain, which would leave the real number
    // of levels unknown to the level arithmetic elsewhere, so it is refused here.
    bool bounce_ok =
        plan->has_bounce && p.levels != 0 && same_texture_shape(p, plan->bounce, false);
    CreateTextureFn create_tex = nullptr;
    // A plan that has a bounce of the wrong shape opens neither side of this test. With a primary
    // of 9 levels and a bounce of 1, no texture is attempted and control goes straight to the
    // surface fallback.
    if ((bounce_ok || (intz && !plan->has_bounce)) &&
        VMSVGA3D_DXVK_METHOD(create_tex, device, IDirect3DDevice9, CreateTexture)) {
        auto make = [&](const VMSVGA3DD3D9CreateDesc &d) {
            // The description is captured by value because the returned function runs after make
            // has returned; the device and the method pointer are locals of the enclosing function
            // and are still alive then.
            return [&, d](void **o) {
                return create_tex(device, d.width, d.height, d.levels, d.usage, D3DFORMAT(d.format),
                                  D3DPOOL(d.pool), reinterpret_cast<IDirect3DTexture9 **>(o),
                                  nullptr);
            };
        };
        out->desc = &p;
        bool ok = created("CreateTexturePrimary", surface->sid, p, &out->resource, make(p));
        // The fallback must match the primary's shape, since the bounce was checked against the
        // primary and has to fit the fallback as well.
        if (!ok && plan->has_fallback && same_texture_shape(p, plan->fallback, false)) {
            out->desc = &plan->fallback;
            ok = created("CreateTextureFallback", surface->sid, plan->fallback, &out->resource,
                         make(plan->fallback));
        }
        // A texture that should have a bounce is useless without it, so it is dropped and control
        // moves on to the surface fallback below.
        if (ok && bounce_ok &&
            !created("CreateTextureBounce", surface->sid, plan->bounce, &out->bounce,
                     make(plan->bounce))) {
            release(&out->resource);
            ok = false;
        }
        if (ok) {
            out->type = VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
            return true;
        }
    }
    // Reached both when no texture was attempted and when an attempt failed. By then the record
    // owns nothing. A plan without a surface fallback, such as one for an ordinary color texture,
    // gets false from here.
    return create_surface_fallback(dxvk, surface, plan, out);
}

bool create_volume(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                   const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    void *device = dxvk->d3d9_device;
    CreateVolumeTextureFn create_vol = nullptr;
    // A volume needs a bounce of the same shape, depth included, and has no plain surface to fall
    // back on. Materialize has checked width and height but not depth, so a zero depth is caught
    // here.
    if (!p.levels || !p.width || !p.height || !p.depth || !plan->has_bounce ||
        !same_texture_shape(p, plan->bounce, true) ||
        !VMSVGA3D_DXVK_METHOD(create_vol, device, IDirect3DDevice9, CreateVolumeTexture)) {
        return false;
    }
    auto make = [&](const VMSVGA3DD3D9CreateDesc &d) {
        return [&, d](void **o) {
            return create_vol(device, d.width, d.height, d.depth, d.levels, d.usage,
                              D3DFORMAT(d.format), D3DPOOL(d.pool),
                              reinterpret_cast<IDirect3DVolumeTexture9 **>(o), nullptr);
        };
    };
    out->desc = &p;
    bool ok = created("CreateVolumeTexturePrimary", surface->sid, p, &out->resource, make(p));
    if (!ok && plan->has_fallback && same_texture_shape(p, plan->fallback, true)) {
        out->desc = &plan->fallback;
        ok = created("CreateVolumeTextureFallback", surface->sid, plan->fallback, &out->resource,
                     make(plan->fallback));
    }
    if (ok && !created("CreateVolumeTextureBounce", surface->sid, plan->bounce, &out->bounce,
                       make(plan->bounce))) {
        release(&out->resource);
        ok = false;
    }
    // Set even on failure, which is harmless because materialize reads the record only after
    // success.
    out->type = VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE;
    return ok;
}

bool create_cube(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                 const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    void *device = dxvk->d3d9_device;
    CreateCubeTextureFn create_cube_fn = nullptr;
    const VMSVGA3DD3D9CreateDesc &b = plan->bounce;
    // The edge of a cube is taken from width alone, so height is not compared and
    // same_texture_shape is not used. The bounce must agree in type, levels, edge and format,
    // since copies go face by face and level by level.
    if (!p.levels || !p.width || !plan->has_bounce || !b.valid ||
        b.resource_type != uint32_t(D3DRTYPE_CUBETEXTURE) || b.levels != p.levels ||
        b.width != p.width || b.format != p.format ||
        !VMSVGA3D_DXVK_METHOD(create_cube_fn, device, IDirect3DDevice9, CreateCubeTexture)) {
        return false;
    }
    auto make = [&](const VMSVGA3DD3D9CreateDesc &d) {
        return [&, d](void **o) {
            return create_cube_fn(device, d.width, d.levels, d.usage, D3DFORMAT(d.format),
                                  D3DPOOL(d.pool), reinterpret_cast<IDirect3DCubeTexture9 **>(o),
                                  nullptr);
        };
    };
    const VMSVGA3DD3D9CreateDesc &f = plan->fallback;
    out->desc = &p;
    bool ok = created("CreateCubeTexturePrimary", surface->sid, p, &out->resource, make(p));
    // The same tests as for the bounce, applied to the fallback, so a bounce that fits the primary
    // also fits the cube made in its place.
    if (!ok && plan->has_fallback && f.valid && f.resource_type == uint32_t(D3DRTYPE_CUBETEXTURE) &&
        f.levels == p.levels && f.width == p.width && f.format == p.format) {
        out->desc = &f;
        ok = created("CreateCubeTextureFallback", surface->sid, f, &out->resource, make(f));
    }
    if (ok && !created("CreateCubeTextureBounce", surface->sid, b, &out->bounce, make(b))) {
        release(&out->resource);
        ok = false;
    }
    out->type = VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE;
    return ok;
}

// Materialize calls this for the two buffer types alone, so whatever is not a vertex buffer is
// treated as an index buffer. Buffers get no bounce.
bool create_buffer(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                   const VMSVGA3DD3D9ResourcePlan *plan, Created *out)
{
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    void *device = dxvk->d3d9_device;
    out->desc = &p;
    if (p.resource_type == uint32_t(D3DRTYPE_VERTEXBUFFER)) {
        CreateVertexBufferFn create_vb = nullptr;
        out->type = VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER;
        return VMSVGA3D_DXVK_METHOD(create_vb, device, IDirect3DDevice9, CreateVertexBuffer) &&
               created("CreateVertexBuffer", surface->sid, p, &out->resource, [&](void **o) {
                   // A vertex format of zero makes a buffer not tied to a fixed layout; the layout
                   // then comes from the vertex declaration in use when drawing.
                   return create_vb(device, p.length, p.usage, 0, D3DPOOL(p.pool),
                                    reinterpret_cast<IDirect3DVertexBuffer9 **>(o), nullptr);
               });
    }
    CreateIndexBufferFn create_ib = nullptr;
    out->type = VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER;
    return VMSVGA3D_DXVK_METHOD(create_ib, device, IDirect3DDevice9, CreateIndexBuffer) &&
           created("CreateIndexBuffer", surface->sid, p, &out->resource, [&](void **o) {
               return create_ib(device, p.length, p.usage, D3DFORMAT(p.format), D3DPOOL(p.pool),
                                reinterpret_cast<IDirect3DIndexBuffer9 **>(o), nullptr);
           });
}

void push(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface)
{
    vmsvga3d_dxvk_surface_link(dxvk, surface);
}

} // namespace

VMSVGA3DDxvkSurface *vmsvga3d_dxvk_renderer_surface_create(VMSVGA3DDxvk *dxvk, uint32_t sid)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return nullptr;
    }
    // Unlike g_malloc0, this returns null when memory runs out instead of ending the process, so
    // the caller must be ready for a null surface.
    void *memory = g_try_malloc0(sizeof(VMSVGA3DDxvkSurface));
    if (!memory) {
        return nullptr;
    }
    // The constructor runs in place so that the member initialisers take effect. Destroy gives the
    // memory back with g_free and runs no destructor, so a member that needs one must not be added
    // without changing that too.
    auto *surface = new (memory) VMSVGA3DDxvkSurface{};
    surface->sid = sid;
    push(dxvk, surface);
    surface->vb_ring_profile_enabled = dxvk->vb_ring_profile_enabled;
    surface->vb_ring_profile_detail = dxvk->vb_ring_profile_detail;
    return surface;
}

// Moves the surface to another renderer's list, or off any list when DXVK is null. Host objects
// are not evicted here, so a caller that needs them gone must evict before the move, while the old
// owner can still be told. Setting the present renderer again does nothing.
void vmsvga3d_dxvk_renderer_surface_set_renderer(VMSVGA3DDxvkSurface *surface, VMSVGA3DDxvk *dxvk)
{
    if (!surface || surface->renderer == dxvk) {
        return;
    }
    vmsvga3d_dxvk_surface_unlink(surface);
    if (!dxvk) {
        surface->vb_ring_profile_detail = false;
        return;
    }
    surface->vb_ring_profile_detail = dxvk->vb_ring_profile_detail;
    push(dxvk, surface);
    // Profiling spreads both ways: if either the surface or the renderer has it on, both have it
    // on afterwards. Detaching clears the detail flag but not this one, so a profiled surface
    // switches it on in the next renderer it joins.
    bool active = surface->vb_ring_profile_enabled || dxvk->vb_ring_profile_enabled;
    surface->vb_ring_profile_enabled = active;
    dxvk->vb_ring_profile_enabled = active;
}

// Puts the buffer bookkeeping in the state of a buffer with nothing dirty, nothing in flight and
// no discard pending. The discard count is left alone, so eviction resets it separately.
void vmsvga3d_dxvk_surface_buffer_fresh(VMSVGA3DDxvkSurface *surface)
{
    surface->d3d9_buffer_dirty = surface->d3d9_buffer_full_dirty_pending = false;
    surface->d3d9_buffer_dirty_start = surface->d3d9_buffer_dirty_end = 0;
    surface->d3d9_buffer_dirty_updates = 0;
    surface->d3d9_buffer_inflight_count = 0;
    surface->d3d9_buffer_nooverwrite_bytes = 0;
    surface->d3d9_buffer_discard_pending = false;
    surface->d3d9_buffer_last_was_overlap_discard = false;
}

// Drops the Direct3D 9 half of a surface and leaves it ready to be materialized again. The
// contents of the host resource are lost. It may be called on a surface that has no resource or no
// renderer.
void vmsvga3d_dxvk_surface_evict_d3d9(VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    VMSVGA3DDxvk *owner = surface->renderer;
    if (owner) {
        // This must come before the releases below, because stream and index entries are matched
        // by the resource pointer. With that pointer gone the call would return early and leave
        // stale entries behind.
        vmsvga3d_dxvk_d3d9_binding_cache_invalidate_surface(owner, surface);
        for (unsigned i = 0; i < 8; i++) {
            // Target slots hold the surface record, not its Direct3D object, so they are compared
            // with the surface. The loop runs through all slots, as the same surface may stand in
            // more than one.
            if (owner->d3d9_bound_render_target[i] == surface) {
                owner->d3d9_bound_render_target[i] = nullptr;
                owner->d3d9_bound_render_target_level[i] = 0;
                owner->d3d9_bound_render_target_valid[i] = false;
            }
        }
        if (owner->d3d9_bound_depth_stencil == surface) {
            owner->d3d9_bound_depth_stencil = nullptr;
            owner->d3d9_bound_depth_stencil_level = 0;
            owner->d3d9_bound_depth_stencil_valid = false;
        }
    }
    release(&surface->d3d9_readback_staging);
    release(&surface->d3d9_readback_render_target);
    release(&surface->d3d9_bounce);
    release(&surface->d3d9_resource);
    // A host buffer wider than the recorded length has its extra bytes taken off the owner's
    // total. With length 4096 and host length 65536 that is 61440; a total of 50000 becomes 0
    // rather than wrapping around. This has to happen before both lengths are cleared below.
    if (owner && surface->d3d9_host_length > surface->d3d9_length) {
        uint64_t widening = surface->d3d9_host_length - surface->d3d9_length;
        owner->d3d9_ring_vb_extra_bytes = owner->d3d9_ring_vb_extra_bytes > widening
                                              ? owner->d3d9_ring_vb_extra_bytes - widening
                                              : 0;
    }
    surface->d3d9_readback_width = surface->d3d9_readback_height = 0;
    surface->d3d9_resident = false;
    surface->d3d9_has_bounce = false;
    vmsvga3d_dxvk_surface_buffer_fresh(surface);
    surface->d3d9_buffer_discard_count = 0;
    surface->d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
    surface->d3d9_usage = surface->d3d9_format = 0;
    surface->d3d9_length = surface->d3d9_host_length = 0;
    surface->d3d9_ring_base = surface->d3d9_ring_high = 0;
    surface->d3d9_levels = 0;
}

void vmsvga3d_dxvk_renderer_surface_evict(VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    vmsvga3d_dxvk_surface_evict_d3d9(surface);
    // The Direct3D 11 half: the views, present views and screen-readback
    // slots made on this surface, through the entries that own them.
    const VMSVGA3DRendererOps *ops = vmsvga3d_get_renderer();
    // These entries need the owner, so they are skipped for a detached surface. Each entry is
    // optional in the operations table and is tested before use.
    if (surface->renderer) {
        if (ops->d3d11_view_surface_destroy) {
            ops->d3d11_view_surface_destroy(surface->renderer, surface);
        }
        if (ops->d3d11_present_views_destroy) {
            ops->d3d11_present_views_destroy(surface->renderer, surface);
        }
        if (ops->d3d11_shadow_readback_release) {
            ops->d3d11_shadow_readback_release(surface->renderer, surface);
        }
    }
    if (ops->screen_readback_discard) {
        ops->screen_readback_discard(surface);
    }
    vmsvga3d_dxvk_release(&surface->d3d11_readback_staging_2d);
    surface->d3d11_readback_staging_width = 0;
    surface->d3d11_readback_staging_height = 0;
    surface->d3d11_readback_staging_format = 0;
    // Released after the views and readback slots made on it have been dropped through their
    // owners above.
    vmsvga3d_dxvk_release(&surface->d3d11_resource);
    surface->d3d11_desc = {};
    surface->d3d11_resident = false;
}

void vmsvga3d_dxvk_renderer_surface_destroy(VMSVGA3DDxvkSurface *surface)
{
    if (!surface) {
        return;
    }
    // Evicted while still linked, so the owner's bindings forget it.
    vmsvga3d_dxvk_renderer_surface_evict(surface);
    // Unlinked after the eviction, which reads the owner from the surface, and before the memory
    // is freed, so the renderer's list does not keep a dangling pointer.
    vmsvga3d_dxvk_surface_unlink(surface);
    g_free(surface);
}

// Creates a depth-stencil surface from a plain surface description; both the primary and the
// surface fallback come through here. SURFACE may be null, since it serves only to name the sid in
// a failure trace, which then shows 0. On success the caller owns the reference in OUT.
bool vmsvga3d_dxvk_create_depth_surface(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                                        const VMSVGA3DD3D9CreateDesc *desc, IDirect3DSurface9 **out)
{
    if (!out) {
        return false;
    }
    *out = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !desc || !desc->valid ||
        desc->resource_type != uint32_t(D3DRTYPE_SURFACE) ||
        !(desc->usage & D3DUSAGE_DEPTHSTENCIL)) {
        return false;
    }
    void *device = dxvk->d3d9_device;
    CreateDepthStencilSurfaceFn create_ds = nullptr;
    // Creation goes through this local pointer, so OUT stays null on every failure path.
    void *object = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_ds, device, IDirect3DDevice9, CreateDepthStencilSurface) ||
        !created("CreateDepthStencilSurface", surface ? surface->sid : 0, *desc, &object,
                 [&](void **o) {
                     return create_ds(device, desc->width, desc->height, D3DFORMAT(desc->format),
                                      D3DMULTISAMPLE_TYPE(desc->multisample_type),
                                      desc->multisample_quality, desc->discard,
                                      reinterpret_cast<IDirect3DSurface9 **>(o), nullptr);
                 })) {
        return false;
    }
    *out = static_cast<IDirect3DSurface9 *>(object);
    return true;
}

// Makes sure the surface has a Direct3D 9 resource that serves PLAN, keeping the resident one if
// it fits. A newly made resource does not hold the earlier contents, so the caller has to fill it.
// A surface resident in Direct3D 11 is refused, and must be evicted there first.
bool vmsvga3d_dxvk_surface_materialize(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                       const VMSVGA3DD3D9ResourcePlan *plan)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !surface || !plan || !plan->primary.valid ||
        surface->d3d11_resident) {
        return false;
    }
    const VMSVGA3DD3D9CreateDesc &p = plan->primary;
    bool buffer = p.resource_type == uint32_t(D3DRTYPE_VERTEXBUFFER) ||
                  p.resource_type == uint32_t(D3DRTYPE_INDEXBUFFER);
    // Buffers are measured by length and everything else by width and height, so a vertex buffer
    // description with zero width is fine while one with zero length is not.
    if (buffer ? p.length == 0 : (p.width == 0 || p.height == 0)) {
        return false;
    }
    if (surface->d3d9_resident && surface->d3d9_resource) {
        if (resident_fits(surface, plan)) {
            return true;
        }
        // The old resource goes before the new one is attempted. If creation then fails, the
        // surface is left with no Direct3D 9 resource rather than with the unsuitable one.
        vmsvga3d_dxvk_surface_evict_d3d9(surface);
    }
    Created made;
    bool ok = false;
    switch (p.resource_type) {
    case uint32_t(D3DRTYPE_SURFACE):
        ok = create_surface(dxvk, surface, plan, &made);
        break;
    case uint32_t(D3DRTYPE_TEXTURE):
        ok = create_texture(dxvk, surface, plan, &made);
        break;
    case uint32_t(D3DRTYPE_VOLUMETEXTURE):
        ok = create_volume(dxvk, surface, plan, &made);
        break;
    case uint32_t(D3DRTYPE_CUBETEXTURE):
        ok = create_cube(dxvk, surface, plan, &made);
        break;
    case uint32_t(D3DRTYPE_VERTEXBUFFER):
    case uint32_t(D3DRTYPE_INDEXBUFFER):
        ok = create_buffer(dxvk, surface, plan, &made);
        break;
    default:
        break;
    }
    if (!ok) {
        return false;
    }
    const VMSVGA3DD3D9CreateDesc *used = made.desc;
    // The shape tests do not look at usage, so a fallback can succeed and still be unable to
    // serve. A color target whose fallback lacks D3DUSAGE_RENDERTARGET is caught here, and both
    // objects are released because the surface does not own them yet.
    if ((plan->use == VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET &&
         !(used->usage & D3DUSAGE_RENDERTARGET)) ||
        (plan->use == VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET &&
         !(used->usage & D3DUSAGE_DEPTHSTENCIL))) {
        release(&made.bounce);
        release(&made.resource);
        return false;
    }
    surface->d3d9_resource_type = made.type;
    surface->d3d9_bounce = made.bounce;
    surface->d3d9_resource = made.resource;
    surface->d3d9_has_bounce = made.bounce != nullptr;
    surface->d3d9_usage = used->usage;
    surface->d3d9_format = used->format;
    // Both lengths start equal, so eviction has no widening to subtract unless the host length is
    // raised later.
    surface->d3d9_length = surface->d3d9_host_length = used->length;
    surface->d3d9_ring_base = surface->d3d9_ring_high = 0;
    surface->d3d9_levels = used->levels;
    surface->d3d9_resident = true;
    // Counters tied to the old buffer start over, but the dirty flag and dirty range are not
    // touched here, unlike in vmsvga3d_dxvk_surface_buffer_fresh.
    surface->d3d9_buffer_inflight_count = 0;
    surface->d3d9_buffer_discard_count = 0;
    surface->d3d9_buffer_nooverwrite_bytes = 0;
    surface->d3d9_buffer_discard_pending = false;
    surface->d3d9_buffer_last_was_overlap_discard = false;
    if (vmsvga_trace_enabled()) {
        if (plan->use == VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET && p.multisample_type) {
            vmsvga_trace_line("VMVGA-D3D9-MSAA sid=%u samples=%u quality=%u bounce=%u\n",
                              surface->sid, p.multisample_type, p.multisample_quality,
                              unsigned(surface->d3d9_has_bounce));
        } else if (plan->use == VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET) {
            bool intz =
                plan->stencil_as_texture && made.type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
            vmsvga_trace_line("VMVGA-D3D9-DEPTH sid=%u format=%u plan=%s fallback=%u bounce=%u\n",
                              surface->sid, plan->requested_format, intz ? "intz" : "surface",
                              unsigned(made.used_surface_fallback),
                              unsigned(surface->d3d9_has_bounce));
        }
    }
    // Done after the surface has taken the resource, so that a failure can be undone by an
    // ordinary eviction. A plan that wants a filter but ended up with a plain depth surface fails
    // here, because a surface has no such method.
    if (plan->set_autogen_filter) {
        SetAutoGenFilterTypeFn set_filter = nullptr;
        if (!is_texture_type(surface->d3d9_resource_type) ||
            !VMSVGA3D_DXVK_METHOD(set_filter, surface->d3d9_resource, IDirect3DBaseTexture9,
                                  SetAutoGenFilterType)) {
            vmsvga3d_dxvk_surface_evict_d3d9(surface);
            return false;
        }
        set_filter(surface->d3d9_resource, D3DTEXTUREFILTERTYPE(plan->autogen_filter));
    }
    return true;
}

// Gives one level of the resource, or of its bounce, as a surface. On success the caller holds its
// own reference and must release it, whatever the resource type; on failure OUT is null if it was
// given at all.
bool vmsvga3d_dxvk_surface_level_acquire(VMSVGA3DDxvkSurface *surface, bool bounce, uint32_t level,
                                         IDirect3DSurface9 **out)
{
    if (!out) {
        return false;
    }
    *out = nullptr;
    if (!surface || !surface->d3d9_resident) {
        return false;
    }
    // The bounce is read with the resource's own type below. That holds because the create
    // functions make the bounce of a texture, cube or surface as the same kind of object.
    void *object = bounce ? surface->d3d9_bounce : surface->d3d9_resource;
    if (!object) {
        return false;
    }
    HRESULT hr = E_FAIL;
    switch (surface->d3d9_resource_type) {
    case VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE: {
        GetSurfaceLevelFn get_level = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(get_level, object, IDirect3DTexture9, GetSurfaceLevel)) {
            return false;
        }
        hr = get_level(object, level, out);
        break;
    }
    case VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE: {
        uint32_t levels = surface->d3d9_levels;
        // For a cube, LEVEL counts through the mips of face 0, then face 1, and so on. With 9
        // levels, 20 means face 2, mip 2, and 54 would be face 6 and is refused. The zero test
        // also guards the divisions.
        if (levels == 0 || level / levels > 5) {
            return false;
        }
        GetCubeMapSurfaceFn get_face = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(get_face, object, IDirect3DCubeTexture9, GetCubeMapSurface)) {
            return false;
        }
        hr = get_face(object, D3DCUBEMAP_FACES(level / levels), level % levels, out);
        break;
    }
    case VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE:
        if (level != 0) {
            return false;
        }
        // GetSurfaceLevel and GetCubeMapSurface return an added reference, so one is added here
        // too. Without it the caller's release would take away the surface's own reference.
        vmsvga3d_dxvk_addref(object);
        *out = static_cast<IDirect3DSurface9 *>(object);
        return true;
    default:
        return false;
    }
    if (!vmsvga3d_dxvk_succeeded(hr) || !*out) {
        if (*out) {
            void *o = *out;
            release(&o);
            *out = nullptr;
        }
        return false;
    }
    return true;
}

bool vmsvga3d_dxvk_surface_generate_mipmaps(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                            uint32_t filter)
{
    // The texture must belong to this renderer and be resident in Direct3D 9. Buffers and plain
    // surfaces are turned away, as they have no mip chain to generate.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !surface || surface->renderer != dxvk ||
        surface->d3d11_resident || !surface->d3d9_resident || !surface->d3d9_resource ||
        !is_texture_type(surface->d3d9_resource_type)) {
        return false;
    }
    SetAutoGenFilterTypeFn set_filter = nullptr;
    GenerateMipSubLevelsFn generate = nullptr;
    void *texture = surface->d3d9_resource;
    // Both methods are looked up before either is called, so a missing one leaves the texture's
    // filter unchanged.
    if (!VMSVGA3D_DXVK_METHOD(set_filter, texture, IDirect3DBaseTexture9, SetAutoGenFilterType) ||
        !VMSVGA3D_DXVK_METHOD(generate, texture, IDirect3DBaseTexture9, GenerateMipSubLevels)) {
        return false;
    }
    // The filter goes first because GenerateMipSubLevels uses the one currently set on the
    // texture. It stays set afterwards.
    set_filter(texture, D3DTEXTUREFILTERTYPE(filter));
    generate(texture);
    return true;
}

// Copies what the transfer code needs to know without requiring residency. For an evicted surface
// it still returns true, with type NONE, zero usage and format, and resident false, so callers
// must look at the resident field.
bool vmsvga3d_dxvk_surface_info(const VMSVGA3DDxvkSurface *surface,
                                VMSVGA3DD3D9TransferSurface *info)
{
    if (!surface || !info) {
        return false;
    }
    info->resource_type = surface->d3d9_resource_type;
    info->usage = surface->d3d9_usage;
    info->format = surface->d3d9_format;
    info->resident = surface->d3d9_resident;
    info->has_bounce = surface->d3d9_has_bounce;
    return true;
}

// Tells whether the resident buffer can be used as it is for the given length, which must match
// exactly. FORMAT counts for index buffers alone and is ignored for vertex buffers.
bool vmsvga3d_dxvk_d3d9_buffer_compatible(const VMSVGA3DDxvkSurface *surface, bool index_buffer,
                                          uint32_t length, uint32_t format)
{
    if (!surface || !surface->d3d9_resident || !surface->d3d9_resource || surface->d3d11_resident ||
        surface->d3d9_length != length) {
        return false;
    }
    if (index_buffer) {
        return surface->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER &&
               surface->d3d9_format == format;
    }
    return surface->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER;
}

// Forgets all cached targets at once, whereas eviction clears just the entries of one surface. It
// changes the cache and makes no device call, so whatever is bound on the device stays bound.
void vmsvga3d_dxvk_d3d9_target_cache_invalidate(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    for (unsigned i = 0; i < 8; i++) {
        dxvk->d3d9_bound_render_target[i] = nullptr;
        dxvk->d3d9_bound_render_target_level[i] = 0;
        dxvk->d3d9_bound_render_target_valid[i] = false;
    }
    dxvk->d3d9_bound_depth_stencil = nullptr;
    dxvk->d3d9_bound_depth_stencil_level = 0;
    dxvk->d3d9_bound_depth_stencil_valid = false;
}

void vmsvga3d_dxvk_d3d9_binding_cache_invalidate_surface(VMSVGA3DDxvk *dxvk,
                                                         const VMSVGA3DDxvkSurface *surface)
{
    // Entries are matched by resource pointer, so a surface without one has nothing to look for; a
    // null would otherwise be compared with the slots.
    if (!dxvk || !surface || !surface->d3d9_resource) {
        return;
    }
    for (unsigned i = 0; i < 32; i++) {
        // The loop goes on after a match, since one vertex buffer can feed several streams. An
        // entry left behind could later match a new buffer created at the same address and pass
        // for already bound.
        if (dxvk->d3d9_bound_stream_source_valid[i] &&
            dxvk->d3d9_bound_stream_source[i] == surface->d3d9_resource) {
            dxvk->d3d9_bound_stream_source[i] = nullptr;
            dxvk->d3d9_bound_stream_offset[i] = 0;
            dxvk->d3d9_bound_stream_stride[i] = 0;
            dxvk->d3d9_bound_stream_source_valid[i] = false;
        }
    }
    if (dxvk->d3d9_bound_index_buffer_valid &&
        dxvk->d3d9_bound_index_buffer == surface->d3d9_resource) {
        dxvk->d3d9_bound_index_buffer = nullptr;
        dxvk->d3d9_bound_index_buffer_valid = false;
    }
}

bool vmsvga3d_dxvk_d3d9_software_vp(const VMSVGA3DDxvk *dxvk)
{
    // A null renderer counts as not using software vertex processing.
    return dxvk && dxvk->d3d9_software_vp;
}

#endif
