// Direct3D 9 over Vulkan: the IDirect3D9 object, the device with its
// targets, viewport, scissor and clears, textures, surfaces, buffers and
// their locks, the copies between them, state blocks and queries.
//
// Quirks kept from Direct3D 9 because the renderer relies on them:
// SetRenderTarget(0, ...) resets the viewport and scissor to the whole
// target; Clear is clipped to the viewport and, when enabled, the scissor;
// BeginScene twice or EndScene without a begin fail; locks are permissive
// (default-pool levels, depth textures and non-lockable render targets can
// be read through staging); refused StretchRect combinations answer
// D3DERR_INVALIDCALL.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "compat/d3d/d3d.h"
#include "compat/d3d/d3d9-draw.h"
#include "compat/d3d/d3d9-state.h"
#include "compat/d3d/objects.h"
#include "compat/d3d/sm3-validate.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/window.h"

namespace zuvo_d3d
{

namespace
{

// Implements the Direct3D 9 COM objects on a shared VkCore. Direct3D9 answers capability queries
// through a probe core and opens another core for a device it creates; textures, surfaces and
// buffers hold shared pointers to their core. Most Set calls store into Device9::state, whose
// counted references keep bound objects alive and which state blocks copy whole; render targets,
// the depth surface and the scene flag sit beside it. A draw passes through draw_inputs, which
// turns the bound interfaces back into the classes here and collects their storage, then goes to
// D3D9Renderer. These downcasts are unchecked, so the interfaces handed in must be objects created
// here.
constexpr HRESULT stub_failure = D3DERR_INVALIDCALL;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Each ZUVO_D3D_STUBS line yields a base class named after the interface plus "Stubs", from which
// the classes below derive. An interface method with no override below is answered by its stub.
// Interfaces that inherit list the method sets of their parents too: a texture needs the resource,
// base-texture and texture sets. Parameters go unused in such bodies, hence the silenced warning.
ZUVO_D3D_STUBS(IDirect3D9, ZUVO_IDirect3D9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DDevice9, ZUVO_IDirect3DDevice9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DTexture9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                      ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_D3D_STUB)
                                          ZUVO_IDirect3DTexture9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DCubeTexture9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                          ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_D3D_STUB)
                                              ZUVO_IDirect3DCubeTexture9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DVolumeTexture9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                            ZUVO_IDirect3DBaseTexture9_METHODS(ZUVO_D3D_STUB)
                                                ZUVO_IDirect3DVolumeTexture9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DSurface9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                      ZUVO_IDirect3DSurface9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DVertexBuffer9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                           ZUVO_IDirect3DVertexBuffer9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DIndexBuffer9, ZUVO_IDirect3DResource9_METHODS(ZUVO_D3D_STUB)
                                          ZUVO_IDirect3DIndexBuffer9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DStateBlock9, ZUVO_IDirect3DStateBlock9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DQuery9, ZUVO_IDirect3DQuery9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DVertexDeclaration9, ZUVO_IDirect3DVertexDeclaration9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DVertexShader9, ZUVO_IDirect3DShader9_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(IDirect3DPixelShader9, ZUVO_IDirect3DShader9_METHODS(ZUVO_D3D_STUB))
#pragma GCC diagnostic pop

const GUID iid_query9 = {
    0xd9771460, 0xa695, 0x4f26, {0xbb, 0xd3, 0x27, 0xb8, 0x40, 0xb5, 0x41, 0xcc}};

// Named early because StateBlock9 holds a pointer to the device before the class is defined.
class Device9;

// What a Direct3D 9 resource was created as.
struct Resource9Info {
    // Kept as the Direct3D format, not the Vulkan one. UpdateSurface, UpdateTexture and
    // GetRenderTargetData compare it exactly, so two formats with the same storage still do not
    // match there.
    D3DFORMAT format = D3DFMT_UNKNOWN;
    // The D3DUSAGE bits. They are read again after creation: SetRenderTarget and
    // SetDepthStencilSurface test them, buffer locks look for DYNAMIC, and mip generation looks
    // for AUTOGENMIPMAP.
    DWORD usage = 0;
    // Decides which copies accept the resource: UpdateSurface and UpdateTexture go from SYSTEMMEM
    // to DEFAULT, GetRenderTargetData goes the other way, and StretchRect stays within DEFAULT.
    D3DPOOL pool = D3DPOOL_DEFAULT;
    // Direct3D gives the CPU no access to it (a lock is still allowed).
    bool no_cpu_side = false;
};

// ---- Surfaces --------------------------------------------------------------

class Surface9 final : public IDirect3DSurface9Stubs
{
  public:
    // One level and layer of STORAGE. CONTAINER is the texture that owns the surface, or null for
    // a surface made on its own by create_surface. It is stored without taking a reference: the
    // texture owns its surfaces, so counted pointers back to it would keep the texture from ever
    // reaching zero.
    Surface9(std::shared_ptr<VkCore> core, std::shared_ptr<Texture> storage, uint32_t level,
             uint32_t layer, IUnknown *container, const Resource9Info &info,
             D3DMULTISAMPLE_TYPE samples, DWORD quality)
        : core_(std::move(core)), storage_(std::move(storage)), level_(level), layer_(layer),
          container_(container), info_(info), samples_(samples), quality_(quality)
    {
    }

    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_IDirect3DSurface9});
    }
    // A texture's surfaces live as long as the texture.
    ULONG AddRef() override { return container_ ? container_->AddRef() : ++refs_; }
    // With a container the count is the texture's. The last release there destroys the texture and
    // this surface with it, so no member may be touched after container_->Release() returns. A
    // surface without a container counts in refs_ and deletes itself at zero.
    ULONG Release() override
    {
        if (container_) {
            return container_->Release();
        }
        ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
    HRESULT GetDesc(D3DSURFACE_DESC *desc) override
    {
        ZUVO_D3D_ENTER("IDirect3DSurface9", "GetDesc", "%s", "");
        if (!desc) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        *desc = {info_.format, D3DRTYPE_SURFACE, info_.usage, info_.pool,
                 samples_,     quality_,         width(),     height()};
        ZUVO_D3D_RETURN(D3D_OK);
    }
    HRESULT LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags) override;
    HRESULT UnlockRect() override;

    // The size of the surface's own level, not of level 0: for level 2 of a 256-texel-wide texture
    // this is 64. Target, viewport and clear bounds are taken from here.
    uint32_t width() const { return storage_->width(level_); }
    uint32_t height() const { return storage_->height(level_); }
    Texture *storage() const { return storage_.get(); }
    uint32_t level() const { return level_; }
    uint32_t layer() const { return layer_; }
    const Resource9Info &info() const { return info_; }
    bool locked() const { return lock_.active; }

  private:
    // Declared before storage_, which was built with a raw pointer to this core. Members are
    // destroyed in reverse order, so the storage goes while the core is still held.
    std::shared_ptr<VkCore> core_;
    // Shared with the owning texture and its other surfaces; level_ and layer_ pick this surface's
    // part of it.
    std::shared_ptr<Texture> storage_;
    uint32_t level_, layer_;
    // Null for a standalone surface. AddRef and Release choose the counter by this pointer.
    IUnknown *container_;
    Resource9Info info_;
    D3DMULTISAMPLE_TYPE samples_;
    DWORD quality_;
    // Starts at one, the reference handed to the creator. It is not used when container_ is set.
    std::atomic<ULONG> refs_{1};
    // The record of this surface's lock. While it is active a second LockRect is refused, and so
    // are the copies that name the surface.
    TextureLock lock_;
};

// Turns a caller's interface pointer back into the class that implements it. A null pointer stays
// null, which SetRenderTarget and SetDepthStencilSurface use to unbind.
Surface9 *as_surface(IDirect3DSurface9 *s)
{
    return static_cast<Surface9 *>(s);
}

// RECT (or the whole level) as a box; false when outside.
bool rect_box(const Texture *t, uint32_t level, const RECT *rect, Box *box)
{
    // Null stands for the whole level, as in Direct3D 9 calls that take an optional rectangle.
    if (!rect) {
        *box = t->whole(level);
        return true;
    }
    // The signs are tested before the casts below, where a left of -1 would turn into 4294967295.
    // Empty and inverted rectangles are refused too: {8, 8, 8, 16} has no width and fails even
    // when it lies inside the level.
    if (rect->left < 0 || rect->top < 0 || rect->right <= rect->left || rect->bottom <= rect->top) {
        return false;
    }
    *box = {uint32_t(rect->left),  uint32_t(rect->top),    0,
            uint32_t(rect->right), uint32_t(rect->bottom), 1};
    // The right and bottom edges have not been compared with the level yet; box_valid does that.
    // The box covers the single slice 0..1.
    return t->box_valid(level, *box);
}

// Reports a lock of a resource that Direct3D 9 would not let the CPU reach. It only reports:
// lock_level goes on and performs the lock, so callers get their data either way.
void check_cpu_side(const Resource9Info &info, const char *what)
{
    if (info.no_cpu_side) {
        char buf[160];
        snprintf(buf, sizeof(buf), "lock of a %s with no CPU side (format %u, usage 0x%x, pool %u)",
                 what, unsigned(info.format), unsigned(info.usage), unsigned(info.pool));
        hook_contract(buf);
    }
}

// Maps the lock helper's outcome to the HRESULT a Direct3D 9 caller expects. Busy becomes
// D3DERR_WASSTILLDRAWING, which callers using DONOTWAIT take as "try again"; results without a
// case of their own become D3DERR_INVALIDCALL.
HRESULT lock_result(LockResult r)
{
    switch (r) {
    case LockResult::ok:
        return D3D_OK;
    case LockResult::busy:
        return D3DERR_WASSTILLDRAWING;
    case LockResult::out_of_memory:
        return E_OUTOFMEMORY;
    default:
        return D3DERR_INVALIDCALL;
    }
}

// The lock of one level (and face or slice range) of a texture, shared by
// surfaces, textures and volume textures.
HRESULT lock_level(VkCore *core, Texture *t, uint32_t level, uint32_t layer, const Box &box,
                   DWORD flags, const Resource9Info &info, TextureLock *lock, void **bits)
{
    // Comes before the lock, so the contract report is made even when the lock then fails or is
    // busy.
    check_cpu_side(info, "surface");
    // The Direct3D flags are split into separate arguments here. DONOTWAIT is passed inverted, so
    // a lock without that flag may wait for the device.
    LockResult r = texture_lock(core, t, level, layer, box, flags & D3DLOCK_DISCARD,
                                flags & D3DLOCK_READONLY, !(flags & D3DLOCK_DONOTWAIT), lock, bits);
    return lock_result(r);
}

// Locks a rectangle of this surface's level, or all of it when RECT is null. A null LOCKED, a lock
// already held and a rectangle outside the level are refused before the storage is touched. The
// lock is recorded in lock_, which UnlockRect needs to finish it.
HRESULT Surface9::LockRect(D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags)
{
    ZUVO_D3D_ENTER("IDirect3DSurface9", "LockRect", "rect=%d,%d,%d,%d flags=0x%x",
                   rect ? rect->left : -1, rect ? rect->top : -1, rect ? rect->right : -1,
                   rect ? rect->bottom : -1, unsigned(flags));
    Box box;
    if (!locked || lock_.active || !rect_box(storage_.get(), level_, rect, &box)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    void *bits = nullptr;
    HRESULT hr =
        lock_level(core_.get(), storage_.get(), level_, layer_, box, flags, info_, &lock_, &bits);
    // The caller's structure is filled on success only; after a failure or a busy answer it keeps
    // what it held.
    if (hr == D3D_OK) {
        locked->pBits = bits;
        locked->Pitch = INT(lock_.row_pitch);
    }
    ZUVO_D3D_RETURN(hr);
}

// Ends the lock recorded in lock_. Without an active lock the call is refused, so an unlock too
// many has no effect on the storage. A failure in texture_unlock is reported as out of memory.
HRESULT Surface9::UnlockRect()
{
    ZUVO_D3D_ENTER("IDirect3DSurface9", "UnlockRect", "%s", "");
    if (!lock_.active) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    ZUVO_D3D_RETURN(texture_unlock(storage_.get(), &lock_) ? D3D_OK : E_OUTOFMEMORY);
}

// ---- Textures ---------------------------------------------------------------

// The parts all three texture kinds share.
template <class Stubs> class TextureBase : public Counted<Stubs>
{
  public:
    // FACES is 6 for a cube and 1 otherwise. VISIBLE_LEVELS may be smaller than the storage's
    // level count: a texture with automatic mipmaps shows one level and keeps the rest to itself.
    TextureBase(std::shared_ptr<VkCore> core, std::shared_ptr<Texture> storage,
                const Resource9Info &info, uint32_t faces, uint32_t visible_levels)
        : core_(std::move(core)), storage_(std::move(storage)), info_(info), faces_(faces),
          visible_levels_(visible_levels)
    {
        // Surfaces are made up front, all levels of face 0, then all of face 1, and so on.
        // surface() depends on this order for its index. Since they exist as long as the texture,
        // asking twice for a level gives the same pointer.
        for (uint32_t face = 0; face < faces; face++) {
            for (uint32_t level = 0; level < visible_levels; level++) {
                surfaces_.push_back(std::make_unique<Surface9>(core_, storage_, level, face, this,
                                                               info_, D3DMULTISAMPLE_NONE, 0));
            }
        }
        // One lock record for each face and level, in the same order as surfaces_. The vector is
        // sized once and not resized later, so a reference into it stays good during a lock.
        locks_.resize(size_t(faces) * visible_levels);
    }
    // The levels a caller may name, not those stored: 1 for a texture with automatic mipmaps,
    // however long its chain is.
    DWORD GetLevelCount() override { return visible_levels_; }
    HRESULT SetAutoGenFilterType(D3DTEXTUREFILTERTYPE filter) override
    {
        ZUVO_D3D_ENTER(name(), "SetAutoGenFilterType", "filter=%u", unsigned(filter));
        if (filter != D3DTEXF_POINT && filter != D3DTEXF_LINEAR && filter != D3DTEXF_NONE) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        // NONE is stored as LINEAR, so filter_ holds POINT or LINEAR and nothing else, and
        // GetAutoGenFilterType reports LINEAR after NONE was set.
        filter_ = filter == D3DTEXF_NONE ? D3DTEXF_LINEAR : filter;
        ZUVO_D3D_RETURN(D3D_OK);
    }
    D3DTEXTUREFILTERTYPE GetAutoGenFilterType() override { return filter_; }
    void GenerateMipSubLevels() override
    {
        // The method returns nothing, so hook_enter is called directly: a failure it injects
        // cannot be reported and just leaves the mipmaps as they are.
        if (hook_enter(name(), "GenerateMipSubLevels", "%s", "") != S_OK) {
            return;
        }
        // Covers every stored level, including those hidden from the caller. On a texture made
        // without AUTOGENMIPMAP the call does nothing.
        if (info_.usage & D3DUSAGE_AUTOGENMIPMAP) {
            storage_->generate_mips(0, storage_->levels(), filter_ == D3DTEXF_LINEAR);
        }
    }
    D3DRESOURCETYPE GetType() override { return type(); }
    // Supplied by the derived class. texture_view chooses its downcast by this value, so it must
    // name the class that really implements the object.
    virtual D3DRESOURCETYPE type() const = 0;
    virtual const char *name() const = 0;

    Texture *storage() const { return storage_.get(); }
    const Resource9Info &info() const { return info_; }
    uint32_t visible_levels() const { return visible_levels_; }

  protected:
    // Describes a level as a surface. Format, usage and pool are the same for all levels and only
    // the size changes: level 3 of a 64x32 texture reports 8x4. Textures are never multisampled,
    // so those two fields are constant.
    HRESULT level_desc(UINT level, D3DSURFACE_DESC *desc)
    {
        if (!desc || level >= visible_levels_) {
            return D3DERR_INVALIDCALL;
        }
        *desc = {info_.format,
                 D3DRTYPE_SURFACE,
                 info_.usage,
                 info_.pool,
                 D3DMULTISAMPLE_NONE,
                 0,
                 storage_->width(level),
                 storage_->height(level)};
        return D3D_OK;
    }
    // Hands out a surface made by the constructor. Face and level are checked against what the
    // caller may see, so hidden mipmap levels cannot be reached this way.
    HRESULT surface(UINT face, UINT level, IDirect3DSurface9 **out)
    {
        if (!out || face >= faces_ || level >= visible_levels_) {
            return D3DERR_INVALIDCALL;
        }
        // Face-major index: in a cube with 4 visible levels, face 2 level 1 is entry 2 * 4 + 1 =
        // 9.
        Surface9 *s = surfaces_[face * visible_levels_ + level].get();
        // Raises the texture's count, since the surface forwards to its container. The caller's
        // surface reference therefore keeps the whole texture alive.
        s->AddRef();
        *out = s;
        return D3D_OK;
    }
    // The shared lock path of the texture classes. Volume textures pass a box, the others a
    // rectangle or null for the whole level; when a box is given RECT is not looked at. SLICE may
    // be null for textures that have no slice pitch to report.
    HRESULT lock(UINT face, UINT level, const Box *box_or_null, const RECT *rect, DWORD flags,
                 void **bits, INT *pitch, INT *slice)
    {
        // Checked first, as LEVEL is used below to measure the box and both values index locks_.
        if (face >= faces_ || level >= visible_levels_) {
            return D3DERR_INVALIDCALL;
        }
        Box box;
        // A box goes to box_valid as it is, while the rectangle path gets the same check inside
        // rect_box.
        if (box_or_null) {
            box = *box_or_null;
            if (!storage_->box_valid(level, box)) {
                return D3DERR_INVALIDCALL;
            }
        } else if (!rect_box(storage_.get(), level, rect, &box)) {
            return D3DERR_INVALIDCALL;
        }
        TextureLock &l = locks_[face * visible_levels_ + level];
        HRESULT hr =
            lock_level(core_.get(), storage_.get(), level, face, box, flags, info_, &l, bits);
        // The pitches come from the lock record, which describes the mapping only once the lock
        // has succeeded.
        if (hr == D3D_OK) {
            *pitch = INT(l.row_pitch);
            if (slice) {
                *slice = INT(l.slice_pitch);
            }
        }
        return hr;
    }
    // Finishes the lock kept for this face and level. An index out of range or a level that is not
    // locked is refused; a failed texture_unlock is reported as out of memory.
    HRESULT unlock(UINT face, UINT level)
    {
        if (face >= faces_ || level >= visible_levels_) {
            return D3DERR_INVALIDCALL;
        }
        TextureLock &l = locks_[face * visible_levels_ + level];
        if (!l.active) {
            return D3DERR_INVALIDCALL;
        }
        if (!texture_unlock(storage_.get(), &l)) {
            return E_OUTOFMEMORY;
        }
        return D3D_OK;
    }

    // Declared ahead of storage_ and surfaces_, so the device core is released after them.
    std::shared_ptr<VkCore> core_;
    std::shared_ptr<Texture> storage_;
    Resource9Info info_;
    // The bounds for each face and level argument and the stride of the surfaces_ and locks_
    // index. Changing visible_levels_ after construction would break that index.
    uint32_t faces_, visible_levels_;
    D3DTEXTUREFILTERTYPE filter_ = D3DTEXF_LINEAR;
    // Owns the surfaces. References given to callers count on the texture instead, so these
    // pointers go only when the texture does.
    std::vector<std::unique_ptr<Surface9>> surfaces_;
    std::vector<TextureLock> locks_;
};

// The plain 2D texture: a single face, so its calls pass face 0 to the shared code and leave the
// slice pitch out.
class Texture9 final : public TextureBase<IDirect3DTexture9Stubs>
{
  public:
    using TextureBase::TextureBase;
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_IDirect3DTexture9});
    }
    D3DRESOURCETYPE type() const override { return D3DRTYPE_TEXTURE; }
    const char *name() const override { return "IDirect3DTexture9"; }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC *desc) override
    {
        ZUVO_D3D_ENTER(name(), "GetLevelDesc", "level=%u", level);
        ZUVO_D3D_RETURN(level_desc(level, desc));
    }
    HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9 **out) override
    {
        ZUVO_D3D_ENTER(name(), "GetSurfaceLevel", "level=%u", level);
        ZUVO_D3D_RETURN(surface(0, level, out));
    }
    HRESULT LockRect(UINT level, D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags) override
    {
        ZUVO_D3D_ENTER(name(), "LockRect", "level=%u flags=0x%x", level, unsigned(flags));
        if (!locked) {
            // A null structure has to be refused here, since the call below takes the addresses of
            // its members.
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        ZUVO_D3D_RETURN(
            lock(0, level, nullptr, rect, flags, &locked->pBits, &locked->Pitch, nullptr));
    }
    HRESULT UnlockRect(UINT level) override
    {
        ZUVO_D3D_ENTER(name(), "UnlockRect", "level=%u", level);
        ZUVO_D3D_RETURN(unlock(0, level));
    }
};

// The cube texture. The face is passed on as the layer of the storage, and the shared code refuses
// faces from 6 up.
class CubeTexture9 final : public TextureBase<IDirect3DCubeTexture9Stubs>
{
  public:
    using TextureBase::TextureBase;
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    D3DRESOURCETYPE type() const override { return D3DRTYPE_CUBETEXTURE; }
    const char *name() const override { return "IDirect3DCubeTexture9"; }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC *desc) override
    {
        ZUVO_D3D_ENTER(name(), "GetLevelDesc", "level=%u", level);
        ZUVO_D3D_RETURN(level_desc(level, desc));
    }
    HRESULT GetCubeMapSurface(D3DCUBEMAP_FACES face, UINT level, IDirect3DSurface9 **out) override
    {
        ZUVO_D3D_ENTER(name(), "GetCubeMapSurface", "face=%u level=%u", unsigned(face), level);
        // The face enumeration is used directly as an index from 0 to 5; surface() checks its
        // range.
        ZUVO_D3D_RETURN(surface(face, level, out));
    }
    HRESULT LockRect(D3DCUBEMAP_FACES face, UINT level, D3DLOCKED_RECT *locked, const RECT *rect,
                     DWORD flags) override
    {
        ZUVO_D3D_ENTER(name(), "LockRect", "face=%u level=%u flags=0x%x", unsigned(face), level,
                       unsigned(flags));
        if (!locked) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        ZUVO_D3D_RETURN(
            lock(face, level, nullptr, rect, flags, &locked->pBits, &locked->Pitch, nullptr));
    }
    HRESULT UnlockRect(D3DCUBEMAP_FACES face, UINT level) override
    {
        ZUVO_D3D_ENTER(name(), "UnlockRect", "face=%u level=%u", unsigned(face), level);
        ZUVO_D3D_RETURN(unlock(face, level));
    }
};

// The volume texture. It is locked by box rather than by rectangle and reports a slice pitch as
// well as a row pitch.
class VolumeTexture9 final : public TextureBase<IDirect3DVolumeTexture9Stubs>
{
  public:
    using TextureBase::TextureBase;
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    D3DRESOURCETYPE type() const override { return D3DRTYPE_VOLUMETEXTURE; }
    const char *name() const override { return "IDirect3DVolumeTexture9"; }
    HRESULT GetLevelDesc(UINT level, D3DVOLUME_DESC *desc) override
    {
        ZUVO_D3D_ENTER(name(), "GetLevelDesc", "level=%u", level);
        // level_desc cannot be used here, as a volume level has a depth and its own description
        // type.
        if (!desc || level >= visible_levels_) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        *desc = {info_.format,           D3DRTYPE_VOLUME,         info_.usage,           info_.pool,
                 storage_->width(level), storage_->height(level), storage_->depth(level)};
        ZUVO_D3D_RETURN(D3D_OK);
    }
    HRESULT LockBox(UINT level, D3DLOCKED_BOX *locked, const D3DBOX *box, DWORD flags) override
    {
        ZUVO_D3D_ENTER(name(), "LockBox", "level=%u box=%s flags=0x%x", level, box ? "set" : "null",
                       unsigned(flags));
        // The level is checked here although lock() checks it again, because the whole-level box
        // is measured before lock() is reached.
        if (!locked || level >= visible_levels_) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        Box b = storage_->whole(level);
        if (box) {
            // D3DBOX orders its fields Left, Top, Right, Bottom, Front, Back, while Box takes the
            // three minimums first and then the three maximums, hence the reordering. Its bounds
            // are checked in lock().
            b = {box->Left, box->Top, box->Front, box->Right, box->Bottom, box->Back};
        }
        ZUVO_D3D_RETURN(lock(0, level, &b, nullptr, flags, &locked->pBits, &locked->RowPitch,
                             &locked->SlicePitch));
    }
    HRESULT UnlockBox(UINT level) override
    {
        ZUVO_D3D_ENTER(name(), "UnlockBox", "level=%u", level);
        ZUVO_D3D_RETURN(unlock(0, level));
    }
};

// The storage and level offset behind any Direct3D 9 texture.
struct TextureView {
    // Borrowed from the texture, as is INFO; both are good only while the texture is alive, so a
    // view should not be kept beyond the call that made it.
    Texture *storage;
    const Resource9Info *info;
    D3DRESOURCETYPE type;
    // The levels visible to the caller. UpdateTexture pairs levels by this count, and draws are
    // given it beside the storage.
    uint32_t levels;
};

// Finds out which of the three classes stands behind a base-texture pointer and reads its storage.
// GetType selects the cast. Null and other resource types give false and leave OUT untouched,
// which draw_inputs uses to skip empty samplers.
bool texture_view(IDirect3DBaseTexture9 *t, TextureView *out)
{
    if (!t) {
        return false;
    }
    D3DRESOURCETYPE type = t->GetType();
    if (type == D3DRTYPE_TEXTURE) {
        auto *x = static_cast<Texture9 *>(t);
        *out = {x->storage(), &x->info(), type, x->visible_levels()};
    } else if (type == D3DRTYPE_CUBETEXTURE) {
        auto *x = static_cast<CubeTexture9 *>(t);
        *out = {x->storage(), &x->info(), type, x->visible_levels()};
    } else if (type == D3DRTYPE_VOLUMETEXTURE) {
        auto *x = static_cast<VolumeTexture9 *>(t);
        *out = {x->storage(), &x->info(), type, x->visible_levels()};
    } else {
        return false;
    }
    return true;
}

// ---- Buffers ---------------------------------------------------------------

template <class Stubs, class Desc> class Buffer9 final : public Counted<Stubs>
{
  public:
    // buffer_ is built from core_ rather than from the parameter, which has been moved from by
    // then. This needs core_ to be declared before buffer_, since members are initialised in
    // declaration order.
    Buffer9(std::shared_ptr<VkCore> core, const Resource9Info &info, DWORD fvf)
        : core_(std::move(core)), buffer_(core_.get()), info_(info), fvf_(fvf)
    {
    }
    // Separate from the constructor because allocation can fail and a constructor has no result to
    // say so. The device calls it before handing the buffer out and drops the object if it fails.
    bool create(uint64_t size) { return buffer_.create(size); }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    D3DRESOURCETYPE GetType() override
    {
        // The format tells the two buffer kinds apart: vertex buffers are created with
        // D3DFMT_VERTEXDATA, and CreateIndexBuffer admits only INDEX16 and INDEX32.
        return info_.format == D3DFMT_VERTEXDATA ? D3DRTYPE_VERTEXBUFFER : D3DRTYPE_INDEXBUFFER;
    }
    const char *name() const
    {
        return info_.format == D3DFMT_VERTEXDATA ? "IDirect3DVertexBuffer9"
                                                 : "IDirect3DIndexBuffer9";
    }
    // Gives the caller a pointer OFFSET bytes into the buffer. The usage bits decide which flags
    // count, then the range, the contract and the busy state are checked, and only then is the
    // buffer mapped. Locks nest: each successful call raises locks_ by one.
    HRESULT Lock(UINT offset, UINT size, void **data, DWORD flags) override
    {
        ZUVO_D3D_ENTER(name(), "Lock", "offset=%u size=%u flags=0x%x", offset, size,
                       unsigned(flags));
        if (!data) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        *data = nullptr;
        // A size of 0 means the rest of the buffer: offset 64 in 256 bytes gives 64 + 192 = 256.
        // The min keeps the subtraction from wrapping for an offset past the end, and the 64-bit
        // sum keeps OFFSET plus SIZE from wrapping.
        uint64_t end = uint64_t(offset) +
                       (size ? size : buffer_.size() - std::min<uint64_t>(offset, buffer_.size()));
        // Touching the end is allowed, passing it is not. Offset 300 in 256 bytes is refused even
        // with size 0, where END comes out as 300.
        if (offset > buffer_.size() || end > buffer_.size()) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        // DISCARD and NOOVERWRITE take effect on DYNAMIC buffers alone; on other buffers they are
        // dropped and the lock behaves like a plain one.
        bool discard = (flags & D3DLOCK_DISCARD) && (info_.usage & D3DUSAGE_DYNAMIC);
        bool no_overwrite = (flags & D3DLOCK_NOOVERWRITE) && (info_.usage & D3DUSAGE_DYNAMIC);
        // NOOVERWRITE is the caller's promise not to touch data a draw still reads. A range that
        // overlaps such reads is reported, but the lock is still granted.
        if (no_overwrite && buffer_.overlaps_draw_reads(offset, end - offset)) {
            char buf[160];
            snprintf(buf, sizeof(buf),
                     "NOOVERWRITE lock of bytes %u..%llu that a submitted draw still reads", offset,
                     (unsigned long long)end);
            hook_contract(buf);
        }
        // With DONOTWAIT a busy buffer is answered at once instead of being waited for. DISCARD
        // and NOOVERWRITE locks skip this, as they do not need the earlier work to finish.
        if ((flags & D3DLOCK_DONOTWAIT) && !discard && !no_overwrite && buffer_.pending()) {
            // Submits the recorded work before answering. Without it a caller that retries in a
            // loop could wait for a batch nobody has sent to the device.
            core_->flush();
            ZUVO_D3D_RETURN(D3DERR_WASSTILLDRAWING);
        }
        // The base of the whole buffer; the caller's offset is added below.
        uint8_t *base = buffer_.lock(discard, no_overwrite);
        if (!base) {
            ZUVO_D3D_RETURN(E_OUTOFMEMORY);
        }
        locks_++;
        *data = base + offset;
        ZUVO_D3D_RETURN(D3D_OK);
    }
    HRESULT Unlock() override
    {
        ZUVO_D3D_ENTER(name(), "Unlock", "%s", "");
        // Refuses an unlock without a lock. Otherwise only the count drops, and three locks take
        // three unlocks.
        if (locks_ == 0) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        locks_--;
        ZUVO_D3D_RETURN(D3D_OK);
    }
    HRESULT GetDesc(Desc *desc) override
    {
        if (!desc) {
            return D3DERR_INVALIDCALL;
        }
        *desc = {};
        desc->Format = info_.format;
        desc->Type = GetType();
        desc->Usage = info_.usage;
        desc->Pool = info_.pool;
        desc->Size = UINT(buffer_.size());
        // Only the vertex buffer description has an FVF member, so this must be settled at compile
        // time; a run-time test would not compile for index buffers.
        if constexpr (std::is_same_v<Desc, D3DVERTEXBUFFER_DESC>) {
            desc->FVF = fvf_;
        }
        return D3D_OK;
    }
    // Gives draws and buffer9_note_draw_read the storage itself, without a reference: the bound
    // interface pointer is what keeps it alive.
    Buffer &buffer() { return buffer_; }

  private:
    std::shared_ptr<VkCore> core_;
    Buffer buffer_;
    Resource9Info info_;
    // The vertex format given at creation, kept just for GetDesc. Index buffers store 0.
    DWORD fvf_;
    // Successful locks not yet unlocked.
    unsigned locks_ = 0;
};

using VertexBuffer9 = Buffer9<IDirect3DVertexBuffer9Stubs, D3DVERTEXBUFFER_DESC>;
using IndexBuffer9 = Buffer9<IDirect3DIndexBuffer9Stubs, D3DINDEXBUFFER_DESC>;

// ---- Queries ---------------------------------------------------------------

class Query9 final : public Counted<IDirect3DQuery9Stubs>
{
  public:
    // Whatever is not an occlusion query becomes an event query, so CreateQuery has to turn away
    // other types before it gets here.
    Query9(std::shared_ptr<VkCore> core, D3DQUERYTYPE type)
        : query_(std::move(core), type == D3DQUERYTYPE_OCCLUSION ? QueryCore::Kind::occlusion
                                                                 : QueryCore::Kind::event),
          type_(type)
    {
    }
    bool create() { return query_.create(); }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&iid_query9});
    }
    D3DQUERYTYPE GetType() override { return type_; }
    // Both supported types answer with one 32-bit value, and GetData writes exactly that many
    // bytes.
    DWORD GetDataSize() override { return 4; }
    HRESULT Issue(DWORD flags) override
    {
        ZUVO_D3D_ENTER("IDirect3DQuery9", "Issue", "type=%u flags=0x%x", unsigned(type_),
                       unsigned(flags));
        // The flags are compared as whole values, so BEGIN and END together, or neither, are
        // refused.
        if (flags != D3DISSUE_BEGIN && flags != D3DISSUE_END) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        if (flags == D3DISSUE_BEGIN) {
            query_.begin();
        } else {
            query_.end();
        }
        ZUVO_D3D_RETURN(D3D_OK);
    }
    // Polls for the result. S_FALSE means not ready yet and D3DERR_INVALIDCALL means misuse. A
    // size of 0 asks for the status without copying anything.
    HRESULT GetData(void *data, DWORD size, DWORD flags) override
    {
        ZUVO_D3D_ENTER("IDirect3DQuery9", "GetData", "type=%u size=%u flags=0x%x", unsigned(type_),
                       unsigned(size), unsigned(flags));
        // A size needs a buffer behind it and must hold the full 4 bytes; size 2 is refused. A
        // larger buffer is accepted, and only its first 4 bytes are written.
        if ((size && !data) || (size && size < GetDataSize())) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        // A query that has begun but not ended answers "not ready"; one that was never started is
        // an error, since no wait would ever bring a result.
        if (!query_.issued()) {
            ZUVO_D3D_RETURN(query_.active() ? S_FALSE : D3DERR_INVALIDCALL);
        }
        uint64_t value = 0;
        // hook_take_pending is asked first and can force a "not ready" answer, in which case the
        // real query is not polled. The FLUSH flag is handed on to the poll.
        if (hook_take_pending(this) || !query_.poll(flags & D3DGETDATA_FLUSH, &value)) {
            ZUVO_D3D_RETURN(S_FALSE);
        }
        if (size) {
            // An event reports 1 once it has passed. An occlusion count is held to 32 bits:
            // 5000000000 samples are returned as 4294967295 rather than wrapped to a small number.
            uint32_t v = type_ == D3DQUERYTYPE_EVENT ? 1u
                         : value > UINT32_MAX        ? UINT32_MAX
                                                     : uint32_t(value);
            memcpy(data, &v, 4);
        }
        ZUVO_D3D_RETURN(S_OK);
    }

  private:
    QueryCore query_;
    D3DQUERYTYPE type_;
};

// ---- Vertex declarations and shaders ---------------------------------------

const GUID iid_vertex_declaration9 = {
    0xdd13c59c, 0x36fa, 0x4098, {0xa8, 0xfb, 0xc7, 0xed, 0x39, 0xdc, 0x85, 0x46}};
const GUID iid_vertex_shader9 = {
    0xefc5557e, 0x6265, 0x4613, {0x8a, 0x94, 0x43, 0x85, 0x78, 0x89, 0xeb, 0x36}};
const GUID iid_pixel_shader9 = {
    0x6d3bdbdc, 0x5b02, 0x4415, {0xb8, 0x52, 0xce, 0x5e, 0x8b, 0xcc, 0xb2, 0x89}};

// Answers GetDevice for the objects a device creates.
HRESULT device_of(IDirect3DDevice9 *device, IDirect3DDevice9 **out)
{
    // OUT is checked before the reference is taken, so a refused call leaves the device's count
    // alone. On success the caller owns one reference.
    if (!out) {
        return D3DERR_INVALIDCALL;
    }
    device->AddRef();
    *out = device;
    return D3D_OK;
}

class VertexDeclaration9 final : public Counted<IDirect3DVertexDeclaration9Stubs>
{
  public:
    // ELEMENTS holds the elements and the end marker.
    VertexDeclaration9(IDirect3DDevice9 *device, const D3DVERTEXELEMENT9 *elements, uint32_t count)
        : device_(device), elements_(elements, elements + count + 1)
    {
    }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&iid_vertex_declaration9});
    }
    HRESULT GetDevice(IDirect3DDevice9 **out) override { return device_of(device_, out); }
    // The count includes the end marker; null ELEMENTS asks for it.
    HRESULT GetDeclaration(D3DVERTEXELEMENT9 *elements, UINT *count) override
    {
        if (!count) {
            return D3DERR_INVALIDCALL;
        }
        // The caller's array must have room for all the elements and the end marker; the incoming
        // *COUNT is not read as a capacity. Asking first with a null ELEMENTS gives the size
        // needed.
        if (elements) {
            memcpy(elements, elements_.data(), elements_.size() * sizeof elements_[0]);
        }
        *count = UINT(elements_.size());
        return D3D_OK;
    }
    // The elements without the end marker, the form in which draws read them. The constructor
    // stores at least the marker, so the subtraction cannot go below zero.
    std::span<const D3DVERTEXELEMENT9> elements() const
    {
        return {elements_.data(), elements_.size() - 1};
    }

  private:
    IDirect3DDevice9 *device_;
    // With 3 elements there are 4 entries, the last being the end marker.
    std::vector<D3DVERTEXELEMENT9> elements_;
};

// A guest program the token check accepted, kept as given (the
// up-converter reads it from here).
template <class Interface> class Shader9 final : public Counted<Interface>
{
  public:
    // The interface id is passed in because one template serves vertex and pixel shaders. Only its
    // address is kept, so it must refer to a constant that outlives the shader.
    Shader9(IDirect3DDevice9 *device, std::span<const uint32_t> tokens, const Sm3Program &program,
            const GUID *iid)
        : device_(device), code_(tokens, program), iid_(iid)
    {
    }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {iid_});
    }
    HRESULT GetDevice(IDirect3DDevice9 **out) override { return device_of(device_, out); }
    // The stream's bytes; null DATA asks for the size.
    HRESULT GetFunction(void *data, UINT *size) override
    {
        if (!size) {
            return D3DERR_INVALIDCALL;
        }
        UINT bytes = UINT(code_.tokens().size() * 4);
        if (data) {
            // Too small a buffer is refused before anything is copied, and *SIZE keeps the
            // caller's value.
            if (*size < bytes) {
                return D3DERR_INVALIDCALL;
            }
            memcpy(data, code_.tokens().data(), bytes);
        }
        *size = bytes;
        return D3D_OK;
    }
    // Not const, because draw_inputs puts the address of the program into the draw's inputs.
    D3D9Program &code() { return code_; }

  private:
    IDirect3DDevice9 *device_;
    D3D9Program code_;
    const GUID *iid_;
};

using VertexShader9 = Shader9<IDirect3DVertexShader9Stubs>;
using PixelShader9 = Shader9<IDirect3DPixelShader9Stubs>;

// ---- State blocks ----------------------------------------------------------

class StateBlock9 final : public Counted<IDirect3DStateBlock9Stubs>
{
  public:
    // Starts out as a copy of the device's state, so Apply is meaningful without a Capture in
    // between. Copying also takes a reference on each bound object.
    StateBlock9(Device9 *device, const DeviceState9 &state) : device_(device), state_(state) {}
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    HRESULT Capture() override;
    HRESULT Apply() override;

  private:
    Device9 *device_;
    // Its counted references keep the captured textures, buffers and shaders alive after the
    // device has moved on to others.
    DeviceState9 state_;
};

// ---- The device ------------------------------------------------------------

class Direct3D9;

// The device. Creation calls build resources on core_, Set calls store into STATE, and draws
// collect both into inputs for renderer_. It holds a reference on the Direct3D9 object that made
// it.
class Device9 final : public Counted<IDirect3DDevice9Stubs>
{
  public:
    Device9(Direct3D9 *parent, std::shared_ptr<VkCore> core, DWORD behaviour, HWND window);
    ~Device9() override;
    HRESULT init(const D3DPRESENT_PARAMETERS &params);

    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_IDirect3DDevice9});
    }
    HRESULT GetDirect3D(IDirect3D9 **out) override;
    HRESULT GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS *p) override
    {
        if (!p) {
            return D3DERR_INVALIDCALL;
        }
        *p = {0, D3DDEVTYPE_HAL, window_, behaviour_};
        return D3D_OK;
    }
    BOOL GetSoftwareVertexProcessing() override
    {
        return (behaviour_ & D3DCREATE_SOFTWARE_VERTEXPROCESSING) ? TRUE : FALSE;
    }
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                          D3DPOOL pool, IDirect3DTexture9 **texture, HANDLE *shared) override;
    HRESULT CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels, DWORD usage,
                                D3DFORMAT format, D3DPOOL pool, IDirect3DVolumeTexture9 **texture,
                                HANDLE *shared) override;
    HRESULT CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DCubeTexture9 **texture, HANDLE *shared) override;
    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                               IDirect3DVertexBuffer9 **buffer, HANDLE *shared) override;
    HRESULT CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                              IDirect3DIndexBuffer9 **buffer, HANDLE *shared) override;
    HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                               D3DMULTISAMPLE_TYPE samples, DWORD quality, BOOL lockable,
                               IDirect3DSurface9 **surface, HANDLE *shared) override;
    HRESULT CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                      D3DMULTISAMPLE_TYPE samples, DWORD quality, BOOL discard,
                                      IDirect3DSurface9 **surface, HANDLE *shared) override;
    HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9 **surface, HANDLE *shared) override;
    HRESULT UpdateSurface(IDirect3DSurface9 *source, const RECT *source_rect,
                          IDirect3DSurface9 *dest, const POINT *dest_point) override;
    HRESULT UpdateTexture(IDirect3DBaseTexture9 *source, IDirect3DBaseTexture9 *dest) override;
    HRESULT GetRenderTargetData(IDirect3DSurface9 *render_target, IDirect3DSurface9 *dest) override;
    HRESULT StretchRect(IDirect3DSurface9 *source, const RECT *source_rect, IDirect3DSurface9 *dest,
                        const RECT *dest_rect, D3DTEXTUREFILTERTYPE filter) override;
    HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9 *surface) override;
    HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9 **surface) override;
    HRESULT SetDepthStencilSurface(IDirect3DSurface9 *surface) override;
    HRESULT GetDepthStencilSurface(IDirect3DSurface9 **surface) override;
    HRESULT BeginScene() override;
    HRESULT EndScene() override;
    HRESULT Clear(DWORD count, const D3DRECT *rects, DWORD flags, D3DCOLOR color, float z,
                  DWORD stencil) override;
    HRESULT SetViewport(const D3DVIEWPORT9 *viewport) override;
    HRESULT GetViewport(D3DVIEWPORT9 *viewport) override;
    HRESULT SetScissorRect(const RECT *rect) override;
    HRESULT GetScissorRect(RECT *rect) override;
    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD *value) override;
    HRESULT CreateStateBlock(D3DSTATEBLOCKTYPE type, IDirect3DStateBlock9 **block) override;
    HRESULT CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9 **query) override;

    HRESULT SetTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX *matrix) override;
    HRESULT GetTransform(D3DTRANSFORMSTATETYPE type, D3DMATRIX *matrix) override;
    HRESULT MultiplyTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX *matrix) override;
    HRESULT SetMaterial(const D3DMATERIAL9 *material) override;
    HRESULT GetMaterial(D3DMATERIAL9 *material) override;
    HRESULT SetLight(DWORD index, const D3DLIGHT9 *light) override;
    HRESULT GetLight(DWORD index, D3DLIGHT9 *light) override;
    HRESULT LightEnable(DWORD index, BOOL enable) override;
    HRESULT GetLightEnable(DWORD index, BOOL *enable) override;
    HRESULT SetClipPlane(DWORD index, const float *plane) override;
    HRESULT GetClipPlane(DWORD index, float *plane) override;
    HRESULT SetTexture(DWORD sampler, IDirect3DBaseTexture9 *texture) override;
    HRESULT GetTexture(DWORD sampler, IDirect3DBaseTexture9 **texture) override;
    HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override;
    HRESULT GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD *value) override;
    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override;
    HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD *value) override;
    HRESULT CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                    IDirect3DVertexDeclaration9 **declaration) override;
    HRESULT SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration) override;
    HRESULT GetVertexDeclaration(IDirect3DVertexDeclaration9 **declaration) override;
    HRESULT SetFVF(DWORD fvf) override;
    HRESULT GetFVF(DWORD *fvf) override;
    HRESULT CreateVertexShader(const DWORD *function, IDirect3DVertexShader9 **shader) override;
    HRESULT SetVertexShader(IDirect3DVertexShader9 *shader) override;
    HRESULT GetVertexShader(IDirect3DVertexShader9 **shader) override;
    HRESULT CreatePixelShader(const DWORD *function, IDirect3DPixelShader9 **shader) override;
    HRESULT SetPixelShader(IDirect3DPixelShader9 *shader) override;
    HRESULT GetPixelShader(IDirect3DPixelShader9 **shader) override;
    HRESULT SetVertexShaderConstantF(UINT start, const float *data, UINT count) override;
    HRESULT GetVertexShaderConstantF(UINT start, float *data, UINT count) override;
    HRESULT SetVertexShaderConstantI(UINT start, const int *data, UINT count) override;
    HRESULT GetVertexShaderConstantI(UINT start, int *data, UINT count) override;
    HRESULT SetVertexShaderConstantB(UINT start, const BOOL *data, UINT count) override;
    HRESULT GetVertexShaderConstantB(UINT start, BOOL *data, UINT count) override;
    HRESULT SetPixelShaderConstantF(UINT start, const float *data, UINT count) override;
    HRESULT GetPixelShaderConstantF(UINT start, float *data, UINT count) override;
    HRESULT SetPixelShaderConstantI(UINT start, const int *data, UINT count) override;
    HRESULT GetPixelShaderConstantI(UINT start, int *data, UINT count) override;
    HRESULT SetPixelShaderConstantB(UINT start, const BOOL *data, UINT count) override;
    HRESULT GetPixelShaderConstantB(UINT start, BOOL *data, UINT count) override;
    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9 *buffer, UINT offset,
                            UINT stride) override;
    HRESULT GetStreamSource(UINT stream, IDirect3DVertexBuffer9 **buffer, UINT *offset,
                            UINT *stride) override;
    HRESULT SetStreamSourceFreq(UINT stream, UINT setting) override;
    HRESULT GetStreamSourceFreq(UINT stream, UINT *setting) override;
    HRESULT SetIndices(IDirect3DIndexBuffer9 *buffer) override;
    HRESULT GetIndices(IDirect3DIndexBuffer9 **buffer) override;
    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start_vertex, UINT primitives) override;
    HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT base_vertex, UINT min_vertex,
                                 UINT vertex_count, UINT start_index, UINT primitives) override;
    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitives, const void *data,
                            UINT stride) override;
    HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_vertex, UINT vertex_count,
                                   UINT primitives, const void *index_data, D3DFORMAT index_format,
                                   const void *vertex_data, UINT stride) override;

    // Public so that StateBlock9 can copy it out and back. What a state block should save and
    // restore belongs in here; render targets, the depth surface and the scene flag are device
    // members instead and stay as they are when a block is applied.
    DeviceState9 state;

  private:
    HRESULT create_texture(D3DRESOURCETYPE type, UINT width, UINT height, UINT depth, UINT levels,
                           DWORD usage, D3DFORMAT format, D3DPOOL pool, void **out);
    HRESULT create_surface(UINT width, UINT height, D3DFORMAT format, D3DMULTISAMPLE_TYPE samples,
                           DWORD quality, DWORD usage, D3DPOOL pool, bool no_cpu_side,
                           Surface9 **out);

    // Counted by hand: the constructor adds a reference and the destructor drops it.
    Direct3D9 *parent_;
    std::shared_ptr<VkCore> core_;
    DWORD behaviour_;
    // The device window, or the focus window when none was given. init() measures it when the back
    // buffer has no size of its own.
    HWND window_;
    // Resolves the bound objects for a draw; false (logged) when the
    // state cannot draw.  FVF_ELEMENTS holds the declaration an FVF
    // stands for.
    bool draw_inputs(D3D9DrawInputs *in, std::vector<D3DVERTEXELEMENT9> *fvf_elements);
    HRESULT draw(D3D9DrawInputs &in, const D3D9DrawRange &range);

    // Each non-null entry holds one reference. Slot 0 starts as the back buffer and cannot be set
    // to null by SetRenderTarget; the others may be empty. Clear covers all eight, while draws use
    // the first four.
    Surface9 *targets_[8] = {};
    // Holds one reference, or null when no depth surface is bound. Depth and stencil clears are
    // then refused.
    Surface9 *depth_stencil_ = nullptr;
    // Guards the pairing of BeginScene and EndScene.
    bool in_scene_ = false;
    // Built with a raw pointer to the core, so the destructor resets it by hand once the device is
    // idle.
    std::unique_ptr<D3D9Renderer> renderer_;
};

// A Direct3D 9 multisample type as a sample count (0 when unsupported).
uint32_t sample_count(D3DMULTISAMPLE_TYPE type)
{
    // NONMASKABLE is taken as one sample. Types without a case give 0, which create_surface and
    // CheckDeviceMultiSampleType both turn into a refusal.
    switch (type) {
    case D3DMULTISAMPLE_NONE:
    case D3DMULTISAMPLE_NONMASKABLE:
        return 1;
    case D3DMULTISAMPLE_4_SAMPLES:
        return 4;
    default:
        return 0;
    }
}

// The 8-bit colour formats are made with views of their sRGB twins, for
// SRGBTEXTURE and SRGBWRITEENABLE.
bool srgb_views(const FormatInfo *f, bool host)
{
    // Host textures, those in SYSTEMMEM or SCRATCH, get no second view, nor do formats for which
    // format_cpu_authoritative holds.
    return !host && !format_cpu_authoritative(f) &&
           (f->vk == VK_FORMAT_B8G8R8A8_UNORM || f->vk == VK_FORMAT_R8G8B8A8_UNORM);
}

// Texture creation speaks in its own codes. Out of memory becomes Direct3D's video-memory error,
// and other failures an invalid call.
HRESULT creation_result(int32_t r)
{
    if (r == S_OK) {
        return D3D_OK;
    }
    return r == E_OUTOFMEMORY ? D3DERR_OUTOFVIDEOMEMORY : D3DERR_INVALIDCALL;
}

// The common path for back buffers, render targets, depth surfaces and offscreen surfaces. It
// checks format, samples, usage and pool together, creates a one-level storage, and wraps it in a
// surface without a container. The early refusals do not write OUT, so callers set their pointer
// to null first.
HRESULT Device9::create_surface(UINT width, UINT height, D3DFORMAT format,
                                D3DMULTISAMPLE_TYPE samples, DWORD quality, DWORD usage,
                                D3DPOOL pool, bool no_cpu_side, Surface9 **out)
{
    const FormatInfo *f = format_d3d9(format);
    uint32_t count = sample_count(samples);
    // Quality must be 0 with one sample or several. This agrees with CheckDeviceMultiSampleType,
    // which reports a single quality level, so 0 is the only valid index.
    if (!f || count == 0 || (count == 1 && quality != 0) || (count > 1 && quality >= 1)) {
        return D3DERR_INVALIDCALL;
    }
    // A depth surface needs a depth format, and the next test keeps depth and video formats from
    // becoming colour targets.
    if ((usage & D3DUSAGE_DEPTHSTENCIL) && !(f->flags & FORMAT_DEPTH)) {
        return D3DERR_INVALIDCALL;
    }
    if ((usage & D3DUSAGE_RENDERTARGET) && (f->flags & (FORMAT_DEPTH | FORMAT_YUV))) {
        return D3DERR_INVALIDCALL;
    }
    TextureDesc d;
    d.format = f;
    d.width = width;
    d.height = height;
    d.samples = count;
    // SYSTEMMEM and SCRATCH live on the CPU side. Such storage cannot be drawn to or multisampled,
    // which is refused below.
    d.host = pool == D3DPOOL_SYSTEMMEM || pool == D3DPOOL_SCRATCH;
    d.render_target = usage & D3DUSAGE_RENDERTARGET;
    d.depth_stencil = usage & D3DUSAGE_DEPTHSTENCIL;
    d.mutable_format = srgb_views(f, d.host);
    if (d.host && (d.render_target || d.depth_stencil || count > 1)) {
        return D3DERR_INVALIDCALL;
    }
    auto storage = std::make_shared<Texture>(core_.get());
    HRESULT hr = creation_result(storage->create(d));
    if (hr != D3D_OK) {
        return hr;
    }
    // Keeps the caller's values rather than the derived ones, as GetDesc has to report them
    // unchanged.
    Resource9Info info{format, usage, pool, no_cpu_side};
    *out = new (std::nothrow)
        Surface9(core_, std::move(storage), 0, 0, nullptr, info, samples, quality);
    return *out ? D3D_OK : E_OUTOFMEMORY;
}

Device9::Device9(Direct3D9 *parent, std::shared_ptr<VkCore> core, DWORD behaviour, HWND window)
    : parent_(parent), core_(std::move(core)), behaviour_(behaviour), window_(window),
      renderer_(std::make_unique<D3D9Renderer>(core_.get()))
{
    // Direct3D9 is only declared at this point, so the compiler cannot convert the pointer by
    // itself; the cast reaches AddRef through IUnknown. The reference keeps the parent alive as
    // long as the device.
    reinterpret_cast<IUnknown *>(parent_)->AddRef();
}

// Drops the targets and the depth surface, waits for the device to go idle, and only then destroys
// the renderer, whose objects submitted work may still be using. The parent is released last.
// References held in STATE go afterwards, when the members are destroyed.
Device9::~Device9()
{
    for (auto *&t : targets_) {
        safe_release(t);
        t = nullptr;
    }
    safe_release(depth_stencil_);
    core_->idle();
    renderer_.reset();
    reinterpret_cast<IUnknown *>(parent_)->Release();
}

// Creates the back buffer and, on request, a depth surface of the same size and sample count, then
// fills in the default state. A failure may leave the device half set up; CreateDevice then
// releases it, and the destructor frees what was made.
HRESULT Device9::init(const D3DPRESENT_PARAMETERS &p)
{
    uint32_t width = p.BackBufferWidth, height = p.BackBufferHeight;
    // A missing dimension is taken from the window and falls back to 1 if the window has none
    // either. With 0x720 requested and a 1280x800 window the result is 1280x720: only the zero is
    // replaced.
    if (width == 0 || height == 0) {
        uint32_t ww = 0, wh = 0;
        zuvo_win32_window_size(p.hDeviceWindow ? p.hDeviceWindow : window_, &ww, &wh);
        width = width ? width : (ww ? ww : 1);
        height = height ? height : (wh ? wh : 1);
    }
    // An unknown format means "the display's", and that is X8R8G8B8 here, the one adapter format
    // CheckDeviceFormat accepts.
    D3DFORMAT format = p.BackBufferFormat == D3DFMT_UNKNOWN ? D3DFMT_X8R8G8B8 : p.BackBufferFormat;
    Surface9 *back = nullptr;
    HRESULT hr = create_surface(width, height, format, p.MultiSampleType, p.MultiSampleQuality,
                                D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT,
                                !(p.Flags & 1 /* D3DPRESENTFLAG_LOCKABLE_BACKBUFFER */), &back);
    if (hr != D3D_OK) {
        return hr;
    }
    // Stored before the depth surface is attempted, so that the destructor releases the back
    // buffer if that step fails. The creation reference becomes the device's own.
    targets_[0] = back;
    if (p.EnableAutoDepthStencil) {
        hr = create_surface(width, height, p.AutoDepthStencilFormat, p.MultiSampleType,
                            p.MultiSampleQuality, D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, true,
                            &depth_stencil_);
        if (hr != D3D_OK) {
            return hr;
        }
    }
    // The defaults the renderer's pristine block captures.
    d3d9_default_state(&state, p.EnableAutoDepthStencil);
    // The viewport and scissor cover the whole back buffer, just as SetRenderTarget(0, ...) leaves
    // them for a new target.
    state.viewport = {0, 0, width, height, 0.0f, 1.0f};
    state.scissor = {0, 0, int32_t(width), int32_t(height)};
    return D3D_OK;
}

// Builds textures of all three kinds. DEPTH is 1 except for volumes. OUT receives an untyped
// pointer that the caller reads as the interface matching TYPE, so TYPE and the caller's pointer
// type must agree.
HRESULT Device9::create_texture(D3DRESOURCETYPE type, UINT width, UINT height, UINT depth,
                                UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                void **out)
{
    if (!out) {
        return D3DERR_INVALIDCALL;
    }
    *out = nullptr;
    const FormatInfo *f = format_d3d9(format);
    if (!f || width == 0 || height == 0 || depth == 0) {
        return D3DERR_INVALIDCALL;
    }
    bool host = pool == D3DPOOL_SYSTEMMEM || pool == D3DPOOL_SCRATCH;
    // Targets and automatic mipmaps need storage on the device, so they are refused for the
    // SYSTEMMEM and SCRATCH pools.
    if ((usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_AUTOGENMIPMAP)) &&
        host) {
        return D3DERR_INVALIDCALL;
    }
    if (((usage & D3DUSAGE_DEPTHSTENCIL) && !(f->flags & FORMAT_DEPTH)) ||
        ((usage & D3DUSAGE_RENDERTARGET) && (f->flags & (FORMAT_DEPTH | FORMAT_YUV)))) {
        return D3DERR_INVALIDCALL;
    }
    // With automatic mipmaps the caller sees one level, so asking for more contradicts the flag. 0
    // and 1 are accepted.
    bool autogen = usage & D3DUSAGE_AUTOGENMIPMAP;
    if (autogen && levels > 1) {
        return D3DERR_INVALIDCALL;
    }
    TextureDesc d;
    d.format = f;
    d.kind = type == D3DRTYPE_VOLUMETEXTURE ? TextureKind::tex3d : TextureKind::tex2d;
    d.width = width;
    d.height = height;
    d.depth = depth;
    // 0 leaves the length of the chain to the storage; the real count is read back through
    // levels() below. Automatic mipmaps take that path whether the caller passed 0 or 1.
    d.levels = autogen ? 0 : levels;
    // A cube is a 2D image with six layers, one for each face, marked as a cube for viewing.
    d.layers = type == D3DRTYPE_CUBETEXTURE ? 6 : 1;
    d.cube = type == D3DRTYPE_CUBETEXTURE;
    d.host = host;
    d.render_target = usage & D3DUSAGE_RENDERTARGET;
    d.depth_stencil = usage & D3DUSAGE_DEPTHSTENCIL;
    d.mutable_format = srgb_views(f, host);
    auto storage = std::make_shared<Texture>(core_.get());
    HRESULT hr = creation_result(storage->create(d));
    if (hr != D3D_OK) {
        return hr;
    }
    // Direct3D 9 lets the CPU lock a DEFAULT texture only if it is DYNAMIC. Others are marked so
    // that a lock is reported, though still carried out.
    bool no_cpu = pool == D3DPOOL_DEFAULT && !(usage & D3DUSAGE_DYNAMIC);
    Resource9Info info{format, usage, pool, no_cpu};
    // The full chain stays in the storage while the texture object exposes just level 0 of it. For
    // other textures the two counts are equal.
    uint32_t visible = autogen ? 1 : storage->levels();
    uint32_t faces = type == D3DRTYPE_CUBETEXTURE ? 6 : 1;
    // The object is converted to its interface pointer before it becomes a void pointer. The
    // caller reads the value back as that interface, so the address stored must be that of the
    // interface part. A failed allocation stays null through the cast.
    switch (type) {
    case D3DRTYPE_TEXTURE:
        *out = static_cast<IDirect3DTexture9 *>(
            new (std::nothrow) Texture9(core_, std::move(storage), info, faces, visible));
        break;
    case D3DRTYPE_CUBETEXTURE:
        *out = static_cast<IDirect3DCubeTexture9 *>(
            new (std::nothrow) CubeTexture9(core_, std::move(storage), info, faces, visible));
        break;
    default:
        *out = static_cast<IDirect3DVolumeTexture9 *>(
            new (std::nothrow) VolumeTexture9(core_, std::move(storage), info, faces, visible));
        break;
    }
    return *out ? D3D_OK : E_OUTOFMEMORY;
}

HRESULT Device9::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                               D3DPOOL pool, IDirect3DTexture9 **texture, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateTexture",
                   "%ux%u levels=%u usage=0x%x format=%u pool=%u", width, height, levels,
                   unsigned(usage), unsigned(format), unsigned(pool));
    // Sharing a resource through a handle is not offered, so any non-null SHARED is refused by the
    // creation calls.
    if (shared) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // A null TEXTURE is caught inside create_texture, which checks its OUT argument first.
    ZUVO_D3D_RETURN(create_texture(D3DRTYPE_TEXTURE, width, height, 1, levels, usage, format, pool,
                                   reinterpret_cast<void **>(texture)));
}

HRESULT Device9::CreateVolumeTexture(UINT width, UINT height, UINT depth, UINT levels, DWORD usage,
                                     D3DFORMAT format, D3DPOOL pool,
                                     IDirect3DVolumeTexture9 **texture, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateVolumeTexture",
                   "%ux%ux%u levels=%u usage=0x%x format=%u pool=%u", width, height, depth, levels,
                   unsigned(usage), unsigned(format), unsigned(pool));
    // Volumes cannot be render targets or depth surfaces, so these usages are refused before the
    // shared path sees them.
    if (shared || (usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL))) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    ZUVO_D3D_RETURN(create_texture(D3DRTYPE_VOLUMETEXTURE, width, height, depth, levels, usage,
                                   format, pool, reinterpret_cast<void **>(texture)));
}

HRESULT Device9::CreateCubeTexture(UINT edge, UINT levels, DWORD usage, D3DFORMAT format,
                                   D3DPOOL pool, IDirect3DCubeTexture9 **texture, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateCubeTexture",
                   "edge=%u levels=%u usage=0x%x format=%u pool=%u", edge, levels, unsigned(usage),
                   unsigned(format), unsigned(pool));
    if (shared) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Faces are square, so the edge serves as both width and height.
    ZUVO_D3D_RETURN(create_texture(D3DRTYPE_CUBETEXTURE, edge, edge, 1, levels, usage, format, pool,
                                   reinterpret_cast<void **>(texture)));
}

HRESULT Device9::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                    IDirect3DVertexBuffer9 **buffer, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateVertexBuffer",
                   "length=%u usage=0x%x fvf=0x%x pool=%u", length, unsigned(usage), unsigned(fvf),
                   unsigned(pool));
    if (!buffer || shared || length == 0) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // D3DFMT_VERTEXDATA marks the object as a vertex buffer for GetType and GetDesc.
    auto *b = new (std::nothrow)
        VertexBuffer9(core_, Resource9Info{D3DFMT_VERTEXDATA, usage, pool, false}, fvf);
    // Allocation of the object and of its storage can fail separately. safe_release covers both
    // cases, and *BUFFER is written only once the buffer is usable.
    if (!b || !b->create(length)) {
        safe_release(b);
        ZUVO_D3D_RETURN(D3DERR_OUTOFVIDEOMEMORY);
    }
    *buffer = b;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                   IDirect3DIndexBuffer9 **buffer, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateIndexBuffer",
                   "length=%u usage=0x%x format=%u pool=%u", length, unsigned(usage),
                   unsigned(format), unsigned(pool));
    // Only the two index formats are let in. Draws depend on that: draw_inputs takes anything
    // other than INDEX32 as 2 bytes per index.
    if (!buffer || shared || length == 0 ||
        (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    auto *b = new (std::nothrow) IndexBuffer9(core_, Resource9Info{format, usage, pool, false}, 0);
    if (!b || !b->create(length)) {
        safe_release(b);
        ZUVO_D3D_RETURN(D3DERR_OUTOFVIDEOMEMORY);
    }
    *buffer = b;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::CreateRenderTarget(UINT width, UINT height, D3DFORMAT format,
                                    D3DMULTISAMPLE_TYPE samples, DWORD quality, BOOL lockable,
                                    IDirect3DSurface9 **surface, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateRenderTarget",
                   "%ux%u format=%u samples=%u quality=%u lockable=%d", width, height,
                   unsigned(format), unsigned(samples), unsigned(quality), int(lockable));
    if (!surface || shared) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Null beforehand, so that *SURFACE becomes null when creation is refused.
    Surface9 *s = nullptr;
    // A target that was not asked to be lockable is marked as having no CPU side; locking it works
    // but is reported.
    HRESULT hr = create_surface(width, height, format, samples, quality, D3DUSAGE_RENDERTARGET,
                                D3DPOOL_DEFAULT, !lockable, &s);
    *surface = s;
    ZUVO_D3D_RETURN(hr);
}

HRESULT Device9::CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                           D3DMULTISAMPLE_TYPE samples, DWORD quality, BOOL,
                                           IDirect3DSurface9 **surface, HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateDepthStencilSurface", "%ux%u format=%u samples=%u",
                   width, height, unsigned(format), unsigned(samples));
    if (!surface || shared) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    const FormatInfo *f = format_d3d9(format);
    // Only the two formats with LOCKABLE in their name count as having a CPU side. Other depth
    // formats can still be locked, with a report.
    bool lockable = f && (format == D3DFMT_D16_LOCKABLE || format == D3DFMT_D32F_LOCKABLE);
    Surface9 *s = nullptr;
    HRESULT hr = create_surface(width, height, format, samples, quality, D3DUSAGE_DEPTHSTENCIL,
                                D3DPOOL_DEFAULT, !lockable, &s);
    *surface = s;
    ZUVO_D3D_RETURN(hr);
}

HRESULT Device9::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                             D3DPOOL pool, IDirect3DSurface9 **surface,
                                             HANDLE *shared)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateOffscreenPlainSurface", "%ux%u format=%u pool=%u",
                   width, height, unsigned(format), unsigned(pool));
    // Offscreen surfaces exist in the other pools, but Direct3D 9 does not offer them in MANAGED.
    if (!surface || shared || pool == D3DPOOL_MANAGED) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    const FormatInfo *f = format_d3d9(format);
    if (f && (f->flags & FORMAT_DEPTH)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Surface9 *s = nullptr;
    // No usage bits: the surface can take part in copies, but SetRenderTarget and
    // SetDepthStencilSurface will refuse it.
    HRESULT hr = create_surface(width, height, format, D3DMULTISAMPLE_NONE, 0, 0, pool, false, &s);
    *surface = s;
    ZUVO_D3D_RETURN(hr);
}

// SOURCE_RECT at DEST_POINT from a SYSTEMMEM surface into a DEFAULT one.
HRESULT Device9::UpdateSurface(IDirect3DSurface9 *source, const RECT *source_rect,
                               IDirect3DSurface9 *dest, const POINT *dest_point)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "UpdateSurface", "rect=%s point=%s",
                   source_rect ? "set" : "null", dest_point ? "set" : "null");
    if (!source || !dest || source == dest) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Surface9 *s = as_surface(source), *d = as_surface(dest);
    // An upload goes from SYSTEMMEM to DEFAULT between surfaces of one format. Multisampled and
    // depth surfaces are left out, and neither side may be locked by its surface while the copy is
    // made.
    if (s->info().pool != D3DPOOL_SYSTEMMEM || d->info().pool != D3DPOOL_DEFAULT ||
        s->info().format != d->info().format || s->storage()->desc().samples > 1 ||
        d->storage()->desc().samples > 1 || (s->storage()->format()->flags & FORMAT_DEPTH) ||
        s->locked() || d->locked()) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Box box;
    if (!rect_box(s->storage(), s->level(), source_rect, &box)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Signed 64-bit, so that a negative destination is still recognised as such and adding the
    // width cannot wrap.
    int64_t x = dest_point ? dest_point->x : 0, y = dest_point ? dest_point->y : 0;
    Box dbox = {uint32_t(x),
                uint32_t(y),
                0,
                uint32_t(x + (box.x1 - box.x0)),
                uint32_t(y + (box.y1 - box.y0)),
                1};
    // The negative tests come first, since the casts in dbox would have turned such values into
    // large ones. A rectangle 32 wide placed at x = 100 in a 128-wide surface ends at 132 and is
    // refused; nothing is clipped.
    if (x < 0 || y < 0 || x + (box.x1 - box.x0) > d->width() ||
        y + (box.y1 - box.y0) > d->height() || !d->storage()->box_valid(d->level(), dbox)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    bool ok = texture_copy(core_.get(), d->storage(), d->level(), d->layer(), uint32_t(x),
                           uint32_t(y), 0, s->storage(), s->level(), s->layer(), box);
    ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_INVALIDCALL);
}

// Copies a SYSTEMMEM texture into a DEFAULT one of the same type and format, for all faces and
// levels. The destination may have fewer levels than the source. With 9 levels from 256 down to 1
// and a destination of 7 levels starting at 64, SKIP is 2 and source level 2 goes to level 0.
HRESULT Device9::UpdateTexture(IDirect3DBaseTexture9 *source, IDirect3DBaseTexture9 *dest)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "UpdateTexture", "%s", "");
    TextureView s, d;
    if (!texture_view(source, &s) || !texture_view(dest, &d) || s.type != d.type ||
        s.info->pool != D3DPOOL_SYSTEMMEM || d.info->pool != D3DPOOL_DEFAULT ||
        s.info->format != d.info->format || s.levels < d.levels) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Levels pair up by size: extra source levels are the largest ones.
    uint32_t skip = s.levels - d.levels;
    // The levels match only if the first copied source level has exactly the destination's top
    // size. The smaller levels then follow by halving.
    if (s.storage->width(skip) != d.storage->width(0) ||
        s.storage->height(skip) != d.storage->height(0) ||
        s.storage->depth(skip) != d.storage->depth(0)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    bool autogen = d.info->usage & D3DUSAGE_AUTOGENMIPMAP;
    uint32_t copy_levels = autogen ? 1 : d.levels;
    // Six layers for a cube and one otherwise. Each copy takes the whole box of its source level,
    // which for a volume includes the depth.
    for (uint32_t layer = 0; layer < d.storage->layers(); layer++) {
        for (uint32_t level = 0; level < copy_levels; level++) {
            if (!texture_copy(core_.get(), d.storage, level, layer, 0, 0, 0, s.storage,
                              level + skip, layer, s.storage->whole(level + skip))) {
                ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
            }
        }
    }
    // The levels below the first are not visible to the caller and got no data of their own, so
    // they are rebuilt from level 0, with linear filtering.
    if (autogen) {
        d.storage->generate_mips(0, d.storage->levels(), true);
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

// Reads a target back into system memory: the reverse of UpdateSurface, but for whole surfaces of
// equal size and format. Multisampled targets are refused and have to be resolved with StretchRect
// first.
HRESULT Device9::GetRenderTargetData(IDirect3DSurface9 *render_target, IDirect3DSurface9 *dest)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "GetRenderTargetData", "%s", "");
    if (!render_target || !dest || render_target == dest) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Surface9 *s = as_surface(render_target), *d = as_surface(dest);
    if (s->info().pool != D3DPOOL_DEFAULT || d->info().pool != D3DPOOL_SYSTEMMEM ||
        s->info().format != d->info().format || s->width() != d->width() ||
        s->height() != d->height() || s->storage()->desc().samples > 1 || s->locked() ||
        d->locked()) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    bool ok = texture_copy(core_.get(), d->storage(), d->level(), d->layer(), 0, 0, 0, s->storage(),
                           s->level(), s->layer(), s->storage()->whole(s->level()));
    ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_INVALIDCALL);
}

// Copies between DEFAULT surfaces, taking one of several paths. Depth is tested first, then
// compressed and unsupported formats, then a multisampled destination, then a multisampled source,
// and what remains is a blit. The order matters: the later branches rely on the earlier ones
// having taken their cases out.
HRESULT Device9::StretchRect(IDirect3DSurface9 *source, const RECT *source_rect,
                             IDirect3DSurface9 *dest, const RECT *dest_rect,
                             D3DTEXTUREFILTERTYPE filter)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "StretchRect", "src=%d,%d,%d,%d dst=%d,%d,%d,%d filter=%u",
                   source_rect ? source_rect->left : -1, source_rect ? source_rect->top : -1,
                   source_rect ? source_rect->right : -1, source_rect ? source_rect->bottom : -1,
                   dest_rect ? dest_rect->left : -1, dest_rect ? dest_rect->top : -1,
                   dest_rect ? dest_rect->right : -1, dest_rect ? dest_rect->bottom : -1,
                   unsigned(filter));
    // Accepts NONE, POINT and LINEAR, the filters numbered up to D3DTEXF_LINEAR; the others are
    // refused.
    if (!source || !dest || filter > D3DTEXF_LINEAR) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Surface9 *s = as_surface(source), *d = as_surface(dest);
    Texture *st = s->storage(), *dt = d->storage();
    Box sb, db;
    // sb and db are filled in by rect_box as part of this condition and may be read only after it
    // has passed.
    if (s->info().pool != D3DPOOL_DEFAULT || d->info().pool != D3DPOOL_DEFAULT || s->locked() ||
        d->locked() || !rect_box(st, s->level(), source_rect, &sb) ||
        !rect_box(dt, d->level(), dest_rect, &db)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    const FormatInfo *sf = st->format(), *df = dt->format();
    // Within one surface the rectangles may touch but not overlap. Columns 0..64 to 64..128 pass,
    // because the edges are exclusive; 0..64 to 32..96 in the same rows is refused.
    if (source == dest && !(sb.x1 <= db.x0 || db.x1 <= sb.x0 || sb.y1 <= db.y0 || db.y1 <= sb.y0)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    uint32_t sw = sb.x1 - sb.x0, sh = sb.y1 - sb.y0, dw = db.x1 - db.x0, dh = db.y1 - db.y0;
    bool ok;
    if ((sf->flags | df->flags) & FORMAT_DEPTH) {
        // Depth-stencil: whole surfaces of one format, unscaled.
        if (sf != df || source_rect || dest_rect || filter != D3DTEXF_NONE ||
            st->desc().samples != dt->desc().samples || st->desc().samples > 1) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        ok = texture_copy(core_.get(), dt, d->level(), d->layer(), 0, 0, 0, st, s->level(),
                          s->layer(), sb);
    } else if (format_cpu_authoritative(df) || (sf->flags & FORMAT_COMPRESSED) ||
               (df->flags & FORMAT_COMPRESSED)) {
        ok = false;
    } else if (dt->desc().samples > 1) {
        // Into a multisampled target: only from one of as many samples
        // held in the same Vulkan format, unscaled, sample by sample.
        ok = st->desc().samples == dt->desc().samples && sw == dw && sh == dh &&
             filter == D3DTEXF_NONE && st->vk_format() == dt->vk_format() &&
             texture_copy(core_.get(), dt, d->level(), d->layer(), db.x0, db.y0, 0, st, s->level(),
                          s->layer(), sb);
    } else if (st->desc().samples > 1) {
        // The resolve: same size and format only.
        ok = sw == dw && sh == dh && st->vk_format() == dt->vk_format() &&
             texture_resolve(core_.get(), dt, d->level(), d->layer(), db.x0, db.y0, st, s->layer(),
                             sb);
    } else {
        // The device is asked whether both formats can be blitted, and for linear filtering
        // whether the source can be sampled that way. Integer sources are refused outright. The
        // blit itself runs only when all of this holds, as && stops at the first failure.
        VkFormatFeatureFlags sfeat = format_features(core_.get(), st->vk_format());
        VkFormatFeatureFlags dfeat = format_features(core_.get(), dt->vk_format());
        bool linear = filter == D3DTEXF_LINEAR;
        ok = (sfeat & VK_FORMAT_FEATURE_BLIT_SRC_BIT) && (dfeat & VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
             (!linear || (sfeat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) &&
             !(sf->flags & FORMAT_INTEGER) &&
             texture_blit(core_.get(), dt, d->level(), d->layer(), db, st, s->level(), s->layer(),
                          sb, linear);
    }
    ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_INVALIDCALL);
}

HRESULT Device9::SetRenderTarget(DWORD index, IDirect3DSurface9 *surface)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetRenderTarget", "index=%u surface=%p", unsigned(index),
                   static_cast<void *>(surface));
    // Slot 0 must always have a target, since SetViewport and the reset below read its size. The
    // other slots can be emptied with null.
    if (index >= 8 || (index == 0 && !surface)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    Surface9 *s = as_surface(surface);
    if (s && !(s->info().usage & D3DUSAGE_RENDERTARGET)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // The new surface gains its reference before the old one is dropped. When both are the same
    // surface, the opposite order could destroy it in between.
    if (s) {
        s->AddRef();
    }
    safe_release(targets_[index]);
    targets_[index] = s;
    if (index == 0) {
        // As Direct3D 9 does: the viewport and scissor become the whole target.
        state.viewport = {0, 0, s->width(), s->height(), 0.0f, 1.0f};
        state.scissor = {0, 0, int32_t(s->width()), int32_t(s->height())};
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetRenderTarget(DWORD index, IDirect3DSurface9 **surface)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "GetRenderTarget", "index=%u", unsigned(index));
    if (!surface || index >= 8) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *surface = targets_[index];
    // An empty slot is not misuse: the caller gets null and D3DERR_NOTFOUND, and no reference is
    // taken.
    if (!targets_[index]) {
        ZUVO_D3D_RETURN(D3DERR_NOTFOUND);
    }
    targets_[index]->AddRef();
    ZUVO_D3D_RETURN(D3D_OK);
}

// Null unbinds the depth surface. Otherwise it must have been created with DEPTHSTENCIL usage. As
// in SetRenderTarget, the new reference is taken before the old one is released. The viewport and
// scissor stay as they are.
HRESULT Device9::SetDepthStencilSurface(IDirect3DSurface9 *surface)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetDepthStencilSurface", "surface=%p",
                   static_cast<void *>(surface));
    Surface9 *s = as_surface(surface);
    if (s && !(s->info().usage & D3DUSAGE_DEPTHSTENCIL)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    if (s) {
        s->AddRef();
    }
    safe_release(depth_stencil_);
    depth_stencil_ = s;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetDepthStencilSurface(IDirect3DSurface9 **surface)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "GetDepthStencilSurface", "%s", "");
    if (!surface) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *surface = depth_stencil_;
    // Without a depth surface the answer is null with D3DERR_NOTFOUND; otherwise the caller
    // receives a reference to release.
    if (!depth_stencil_) {
        ZUVO_D3D_RETURN(D3DERR_NOTFOUND);
    }
    depth_stencil_->AddRef();
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::BeginScene()
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "BeginScene", "%s", "");
    // Scenes do not nest. The flag is set only by a successful begin, so a refused one leaves the
    // open scene as it was.
    if (in_scene_) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    in_scene_ = true;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::EndScene()
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "EndScene", "%s", "");
    if (!in_scene_) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    in_scene_ = false;
    // The scene's work starts now when the device has nothing else to do;
    // while an earlier batch runs it stays open for the scenes after it,
    // so that a stream of small scenes is not a submission and a rendering
    // each. Whatever waits for its results submits it.
    if (core_->completed_serial() + 1 >= core_->recording_serial()) {
        // With batch 8 being recorded and 7 completed, 7 + 1 >= 8 holds and the scene is
        // submitted. With only 6 completed, batch 7 is still running and batch 8 stays open.
        core_->flush();
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

// Intersects A with B into A; false when empty.
bool intersect(VkRect2D *a, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    // Works in 64 bits because offset plus extent may exceed the 32-bit range. Edges are
    // exclusive, so areas that merely touch have nothing in common. When the result is empty, A
    // keeps its old value and the caller has to go by the return value.
    int64_t ax0 = std::max<int64_t>(a->offset.x, x0), ay0 = std::max<int64_t>(a->offset.y, y0);
    int64_t ax1 = std::min<int64_t>(int64_t(a->offset.x) + a->extent.width, x1);
    int64_t ay1 = std::min<int64_t>(int64_t(a->offset.y) + a->extent.height, y1);
    if (ax1 <= ax0 || ay1 <= ay0) {
        return false;
    }
    *a = {{int32_t(ax0), int32_t(ay0)}, {uint32_t(ax1 - ax0), uint32_t(ay1 - ay0)}};
    return true;
}

// Clears the bound targets, the depth surface or both within the viewport, the scissor when
// enabled, and the given rectangles. Arguments are checked in full before any surface is touched.
// An area that turns out empty is a success with nothing cleared.
HRESULT Device9::Clear(DWORD count, const D3DRECT *rects, DWORD flags, D3DCOLOR color, float z,
                       DWORD stencil)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "Clear", "count=%u flags=0x%x color=0x%08x z=%g stencil=%u",
                   unsigned(count), unsigned(flags), unsigned(color), double(z), unsigned(stencil));
    // At least one known flag and no unknown ones. The depth test is written as a negated range so
    // that NaN, for which each comparison is false, is refused as well.
    if (!(flags & (D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) ||
        (flags & ~DWORD(D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) ||
        (count && !rects) || !(z >= 0.0f && z <= 1.0f)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Asking for depth or stencil without a depth surface fails the whole call, including a colour
    // clear requested with it. This also protects the dereference just below.
    if ((flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) && !depth_stencil_) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    if ((flags & D3DCLEAR_STENCIL) &&
        !(depth_stencil_->storage()->format()->flags & FORMAT_STENCIL)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    if (!rects) {
        count = 0;
    }
    // The area: the viewport, then the scissor when it is on, then each rectangle.
    const D3DVIEWPORT9 &vp = state.viewport;
    VkRect2D area = {{int32_t(vp.X), int32_t(vp.Y)}, {vp.Width, vp.Height}};
    if (state.render_states[D3DRS_SCISSORTESTENABLE] &&
        !intersect(&area, state.scissor.left, state.scissor.top, state.scissor.right,
                   state.scissor.bottom)) {
        ZUVO_D3D_RETURN(D3D_OK);
    }
    std::vector<VkRect2D> clipped;
    // No rectangles means the whole area, which is different from rectangles that all fall outside
    // it: then CLIPPED stays empty and nothing is cleared.
    if (count == 0) {
        clipped.push_back(area);
    }
    for (DWORD i = 0; i < count; i++) {
        // Starts from the full area each time, so one rectangle does not narrow the next.
        VkRect2D r = area;
        if (intersect(&r, rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2)) {
            clipped.push_back(r);
        }
    }
    // The viewport follows target 0, but other targets and the depth surface can be smaller, so
    // the rectangles are cut again to the size of each surface.
    auto clip_to = [&](const Surface9 *s) {
        std::vector<VkRect2D> out;
        for (VkRect2D r : clipped) {
            if (intersect(&r, 0, 0, s->width(), s->height())) {
                out.push_back(r);
            }
        }
        return out;
    };
    bool ok = true;
    if (flags & D3DCLEAR_TARGET) {
        // D3DCOLOR is packed as alpha, red, green, blue from the top byte down. 0x80ff0000 becomes
        // red 1, green 0, blue 0 and alpha 128 / 255, about 0.5.
        float rgba[4] = {((color >> 16) & 0xff) / 255.0f, ((color >> 8) & 0xff) / 255.0f,
                         (color & 0xff) / 255.0f, (color >> 24) / 255.0f};
        for (Surface9 *t : targets_) {
            if (!t) {
                continue;
            }
            auto r = clip_to(t);
            if (!r.empty()) {
                // Failures are collected instead of returned, so the remaining targets are still
                // cleared and the call reports the error at the end.
                ok &= t->storage()->clear_color(t->level(), t->layer(), 1, rgba, r.data(),
                                                uint32_t(r.size()));
            }
        }
    }
    if (flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) {
        // Depth and stencil are cleared in one call with the chosen aspects, so an aspect that was
        // not asked for keeps its contents. The stencil value is cut to its low 8 bits.
        VkImageAspectFlags aspects = ((flags & D3DCLEAR_ZBUFFER) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) |
                                     ((flags & D3DCLEAR_STENCIL) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
        auto r = clip_to(depth_stencil_);
        if (!r.empty()) {
            ok &= depth_stencil_->storage()->clear_depth_stencil(
                depth_stencil_->level(), depth_stencil_->layer(), 1, aspects, z, stencil & 0xff,
                r.data(), uint32_t(r.size()));
        }
    }
    ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_INVALIDCALL);
}

HRESULT Device9::SetViewport(const D3DVIEWPORT9 *vp)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetViewport", "%u,%u %ux%u", vp ? unsigned(vp->X) : 0,
                   vp ? unsigned(vp->Y) : 0, vp ? unsigned(vp->Width) : 0,
                   vp ? unsigned(vp->Height) : 0);
    // The viewport must lie inside target 0. The sums are made in 64 bits: X = 0xfffffff0 with a
    // width of 0x20 would wrap to 0x10 in 32 bits and appear to fit. NaN depths fail the negated
    // range tests. MinZ above MaxZ is accepted.
    if (!vp || !targets_[0] || vp->Width == 0 || vp->Height == 0 ||
        uint64_t(vp->X) + vp->Width > targets_[0]->width() ||
        uint64_t(vp->Y) + vp->Height > targets_[0]->height() || !(vp->MinZ >= 0 && vp->MinZ <= 1) ||
        !(vp->MaxZ >= 0 && vp->MaxZ <= 1)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.viewport = *vp;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetViewport(D3DVIEWPORT9 *vp)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "GetViewport", "%s", "");
    if (!vp) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *vp = state.viewport;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::SetScissorRect(const RECT *rect)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetScissorRect", "%d,%d,%d,%d", rect ? rect->left : 0,
                   rect ? rect->top : 0, rect ? rect->right : 0, rect ? rect->bottom : 0);
    if (!rect) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Stored as given, without comparing it with the target. Clear intersects it with the viewport
    // area, so parts outside simply have no effect there.
    state.scissor = *rect;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetScissorRect(RECT *rect)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "GetScissorRect", "%s", "");
    if (!rect) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *rect = state.scissor;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::SetRenderState(D3DRENDERSTATETYPE s, DWORD value)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetRenderState", "state=%u value=0x%x", unsigned(s),
                   unsigned(value));
    // Keeps the index inside the 256-entry table. Neither the state number nor the value is
    // checked further here, so an unknown state is stored and can be read back.
    if (s >= 256) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.render_states[s] = value;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetRenderState(D3DRENDERSTATETYPE s, DWORD *value)
{
    if (!value || s >= 256) {
        return D3DERR_INVALIDCALL;
    }
    *value = state.render_states[s];
    return D3D_OK;
}

// The new block receives a copy of the current state at once. Its bound objects gain references
// through that copy and stay alive as long as the block holds them.
HRESULT Device9::CreateStateBlock(D3DSTATEBLOCKTYPE type, IDirect3DStateBlock9 **block)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateStateBlock", "type=%u", unsigned(type));
    if (!block || type < D3DSBT_ALL || type > D3DSBT_VERTEXSTATE) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *block = new (std::nothrow) StateBlock9(this, state);
    ZUVO_D3D_RETURN(*block ? D3D_OK : E_OUTOFMEMORY);
}

// Overwrites the block with the device's present state. The assignment takes references on the
// newly captured objects and drops those on the old ones.
HRESULT StateBlock9::Capture()
{
    ZUVO_D3D_ENTER("IDirect3DStateBlock9", "Capture", "%s", "");
    state_ = device_->state;
    ZUVO_D3D_RETURN(D3D_OK);
}

// Puts the saved state back in one assignment, with the viewport and scissor as captured. Render
// targets and the depth surface are not part of it, so a block applied after a target change can
// restore a viewport meant for the earlier target.
HRESULT StateBlock9::Apply()
{
    ZUVO_D3D_ENTER("IDirect3DStateBlock9", "Apply", "%s", "");
    device_->state = state_;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9 **query)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateQuery", "type=%u", unsigned(type));
    // Other query types are reported as unavailable even when only support is being asked for, so
    // this test has to come before the null check.
    if (type != D3DQUERYTYPE_EVENT && type != D3DQUERYTYPE_OCCLUSION) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // A null pointer asks whether the type is supported.
    if (!query) {
        ZUVO_D3D_RETURN(D3D_OK);
    }
    auto *q = new (std::nothrow) Query9(core_, type);
    // Covers both a failed allocation and a query that could not be created; safe_release frees
    // the object in the second case.
    if (!q || !q->create()) {
        safe_release(q);
        *query = nullptr;
        ZUVO_D3D_RETURN(E_OUTOFMEMORY);
    }
    *query = q;
    ZUVO_D3D_RETURN(D3D_OK);
}

// ---- Fixed-function state ---------------------------------------------------

HRESULT Device9::SetTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX *matrix)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetTransform", "type=%u", unsigned(type));
    // The type numbers are sparse, with VIEW, PROJECTION, the texture matrices and the world
    // matrices far apart. They are mapped to a dense slot, and -1 marks a type that has none.
    int slot = d3d9_transform_slot(type);
    if (slot < 0 || !matrix) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.transforms[slot] = *matrix;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetTransform(D3DTRANSFORMSTATETYPE type, D3DMATRIX *matrix)
{
    int slot = d3d9_transform_slot(type);
    if (slot < 0 || !matrix) {
        return D3DERR_INVALIDCALL;
    }
    *matrix = state.transforms[slot];
    return D3D_OK;
}

// The current matrix becomes MATRIX times the current one.
HRESULT Device9::MultiplyTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX *matrix)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "MultiplyTransform", "type=%u", unsigned(type));
    int slot = d3d9_transform_slot(type);
    if (slot < 0 || !matrix) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // The product is built in R because each entry needs a full row of A and a full column of B.
    // Direct3D 9 treats vectors as rows, so with MATRIX on the left its effect comes before that
    // of the matrix already stored.
    const D3DMATRIX a = *matrix, b = state.transforms[slot];
    D3DMATRIX r = {};
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float sum = 0.0f;
            for (int k = 0; k < 4; k++) {
                sum += a.m[i][k] * b.m[k][j];
            }
            r.m[i][j] = sum;
        }
    }
    state.transforms[slot] = r;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::SetMaterial(const D3DMATERIAL9 *material)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetMaterial", "%s", "");
    if (!material) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.material = *material;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetMaterial(D3DMATERIAL9 *material)
{
    if (!material) {
        return D3DERR_INVALIDCALL;
    }
    *material = state.material;
    return D3D_OK;
}

namespace
{

constexpr uint32_t light_point = 1, light_directional = 3;

// The light at INDEX, created when CREATE and missing (lights may be set
// at any index below the cap).
D3D9Light *light_at(DeviceState9 *state, DWORD index, bool create)
{
    // The cap bounds how far an index given by the caller can make the vector grow.
    if (index >= d3d9_light_index_cap) {
        return nullptr;
    }
    if (index >= state->lights.size()) {
        if (!create) {
            return nullptr;
        }
        // Setting light 5 in an empty list makes 6 entries, and 0 to 4 stay marked as not set.
        // Growing may move the vector, so pointers returned earlier must not be used after another
        // call with CREATE.
        state->lights.resize(index + 1);
    }
    return &state->lights[index];
}

} // namespace

HRESULT Device9::SetLight(DWORD index, const D3DLIGHT9 *light)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetLight", "index=%u", unsigned(index));
    // The type is checked before light_at, so a refused light does not enlarge the list.
    if (!light || light->Type < light_point || light->Type > light_directional) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9Light *l = light_at(&state, index, true);
    if (!l) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    l->light = *light;
    // Marks the entry as a real light, not just a gap filled by resizing. A new description leaves
    // the enabled flag alone.
    l->set = true;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetLight(DWORD index, D3DLIGHT9 *light)
{
    D3D9Light *l = light_at(&state, index, false);
    // Gaps below the highest light used exist in the list but were never set, and they are refused
    // like an index past its end.
    if (!light || !l || !l->set) {
        return D3DERR_INVALIDCALL;
    }
    *light = l->light;
    return D3D_OK;
}

// Enabling a light never set gives Direct3D's default light: white,
// directional, pointing along +z.
HRESULT Device9::LightEnable(DWORD index, BOOL enable)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "LightEnable", "index=%u enable=%d", unsigned(index),
                   int(enable));
    // Creates the entry if needed, even when the call disables it. After LightEnable(3, FALSE)
    // light 3 counts as set, and GetLight returns the default.
    D3D9Light *l = light_at(&state, index, true);
    if (!l) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    if (!l->set) {
        l->light = {};
        l->light.Type = light_directional;
        l->light.Diffuse = {1.0f, 1.0f, 1.0f, 0.0f};
        l->light.Direction = {0.0f, 0.0f, 1.0f};
        l->set = true;
    }
    // Any non-zero BOOL counts as enabled; GetLightEnable then answers with plain TRUE or FALSE.
    l->enabled = enable != FALSE;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetLightEnable(DWORD index, BOOL *enable)
{
    D3D9Light *l = light_at(&state, index, false);
    if (!enable || !l || !l->set) {
        return D3DERR_INVALIDCALL;
    }
    *enable = l->enabled ? TRUE : FALSE;
    return D3D_OK;
}

HRESULT Device9::SetClipPlane(DWORD index, const float *plane)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetClipPlane", "index=%u", unsigned(index));
    if (index >= d3d9_clip_planes || !plane) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // PLANE must point to the four coefficients of the plane equation; the size comes from the
    // array row, 4 floats.
    memcpy(state.clip_planes[index], plane, sizeof state.clip_planes[index]);
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetClipPlane(DWORD index, float *plane)
{
    if (index >= d3d9_clip_planes || !plane) {
        return D3DERR_INVALIDCALL;
    }
    memcpy(plane, state.clip_planes[index], sizeof state.clip_planes[index]);
    return D3D_OK;
}

// ---- Textures, samplers and stages -------------------------------------------

HRESULT Device9::SetTexture(DWORD sampler, IDirect3DBaseTexture9 *texture)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetTexture", "sampler=%u texture=%p", unsigned(sampler),
                   static_cast<void *>(texture));
    // Sampler indices have a gap between the pixel samplers and the vertex samplers. They are
    // mapped to 20 consecutive slots, with -1 for an index in between or beyond.
    int slot = d3d9_sampler_slot(sampler);
    TextureView view;
    // The view is made just to confirm that the object is one of the three texture kinds; its
    // contents are not used. Null is accepted and empties the slot.
    if (slot < 0 || (texture && !texture_view(texture, &view))) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // The new reference exists before the assignment drops the old one, so binding a texture again
    // to its own slot cannot free it. From then on the application may release its own reference.
    state.textures[slot] = D3D9Ref<IDirect3DBaseTexture9>(texture);
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetTexture(DWORD sampler, IDirect3DBaseTexture9 **texture)
{
    // An empty slot is a success with a null texture, in contrast to GetRenderTarget, which
    // answers D3DERR_NOTFOUND.
    int slot = d3d9_sampler_slot(sampler);
    if (slot < 0 || !texture) {
        return D3DERR_INVALIDCALL;
    }
    *texture = state.textures[slot].get();
    if (*texture) {
        (*texture)->AddRef();
    }
    return D3D_OK;
}

// Values are checked when a draw reads them; only the slot is checked here.
HRESULT Device9::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetTextureStageState", "stage=%u type=%u value=0x%x",
                   unsigned(stage), unsigned(type), unsigned(value));
    // The lookup accepts only known state types, and that also keeps TYPE within the columns of
    // the table indexed below.
    if (stage >= d3d9_stages || !d3d9_stage_state_info(type)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.stage_states[stage][type] = value;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD *value)
{
    if (stage >= d3d9_stages || !d3d9_stage_state_info(type) || !value) {
        return D3DERR_INVALIDCALL;
    }
    *value = state.stage_states[stage][type];
    return D3D_OK;
}

HRESULT Device9::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetSamplerState", "sampler=%u type=%u value=0x%x",
                   unsigned(sampler), unsigned(type), unsigned(value));
    int slot = d3d9_sampler_slot(sampler);
    // Slot and type are both settled before the table is indexed; the value itself is stored
    // unchecked until a draw.
    if (slot < 0 || !d3d9_sampler_state_info(type)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    state.sampler_states[slot][type] = value;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD *value)
{
    int slot = d3d9_sampler_slot(sampler);
    if (slot < 0 || !d3d9_sampler_state_info(type) || !value) {
        return D3DERR_INVALIDCALL;
    }
    *value = state.sampler_states[slot][type];
    return D3D_OK;
}

// ---- Declarations and shaders -------------------------------------------------

HRESULT Device9::CreateVertexDeclaration(const D3DVERTEXELEMENT9 *elements,
                                         IDirect3DVertexDeclaration9 **declaration)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateVertexDeclaration", "%s", "");
    if (!elements || !declaration) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *declaration = nullptr;
    uint32_t count = 0;
    // The check also counts the elements up to the end marker. That count is what lets the
    // declaration copy the array, which arrives without a length. The reason for a refusal is
    // logged, since the caller gets just D3DERR_INVALIDCALL.
    if (const char *why = d3d9_check_declaration(elements, &count)) {
        fprintf(stderr, "d3d9: vertex declaration refused: %s\n", why);
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    *declaration = new (std::nothrow) VertexDeclaration9(this, elements, count);
    ZUVO_D3D_RETURN(*declaration ? D3D_OK : E_OUTOFMEMORY);
}

HRESULT Device9::SetVertexDeclaration(IDirect3DVertexDeclaration9 *declaration)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetVertexDeclaration", "declaration=%p",
                   static_cast<void *>(declaration));
    // A null declaration is accepted. draw_inputs then finds none bound and goes back to the FVF
    // even though draws_fvf is false.
    state.declaration = D3D9Ref<IDirect3DVertexDeclaration9>(declaration);
    state.draws_fvf = false;
    ZUVO_D3D_RETURN(D3D_OK);
}

namespace
{

// Hands out a bound object with a reference, as the Get calls do.
template <class T> HRESULT get_bound(const D3D9Ref<T> &bound, T **out)
{
    // An empty binding gives null and success, so the caller has to test the pointer before using
    // it.
    if (!out) {
        return D3DERR_INVALIDCALL;
    }
    *out = bound.get();
    if (*out) {
        (*out)->AddRef();
    }
    return D3D_OK;
}

// Direct3D 9 passes a shader without its length: the stream runs to its
// end token, which the caller's buffer must hold.  Reading stops at the
// first end-token word, so a comment or literal equal to it cuts the
// stream short (and the check then refuses it) rather than letting a
// comment's length carry the walk past the buffer.
constexpr uint32_t max_shader_tokens = 1u << 20;

std::span<const uint32_t> shader_stream(const DWORD *function)
{
    // The limit is tested before the word is read, so the walk covers at most 1048576 tokens even
    // if no end token turns up.
    uint32_t n = 0;
    while (n < max_shader_tokens && function[n] != SM3_OP_END) {
        n++;
    }
    // The end token is part of the result: a version word, one more word and the end token give n
    // = 2 and a span of 3. If the limit was reached there is no such token to add.
    return {function, n < max_shader_tokens ? n + 1 : n};
}

template <class Shader, class Interface>
HRESULT create_shader(IDirect3DDevice9 *device, const DWORD *function, bool pixel, const GUID *iid,
                      Interface **out)
{
    if (!function || !out) {
        return D3DERR_INVALIDCALL;
    }
    *out = nullptr;
    std::span<const uint32_t> tokens = shader_stream(function);
    Sm3Program program;
    Sm3Verdict v = sm3_validate(tokens, &program);
    // A valid program of the wrong kind, such as a vertex shader given to CreatePixelShader, is
    // turned into a version error at token 0 so that the refusal below handles and logs it too.
    if (v.ok() && program.pixel != pixel) {
        v = {Sm3Reason::BAD_VERSION, 0};
    }
    // The log names the reason and the token at which checking stopped, which the plain
    // D3DERR_INVALIDCALL cannot tell the application.
    if (!v.ok()) {
        fprintf(stderr, "d3d9: shader refused: %s at token %u\n", sm3_reason_name(v.reason),
                unsigned(v.offset));
        return D3DERR_INVALIDCALL;
    }
    *out = new (std::nothrow) Shader(device, tokens.first(program.end_offset + 1), program, iid);
    return *out ? D3D_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT Device9::GetVertexDeclaration(IDirect3DVertexDeclaration9 **declaration)
{
    return get_bound(state.declaration, declaration);
}

HRESULT Device9::SetFVF(DWORD fvf)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetFVF", "fvf=0x%x", unsigned(fvf));
    // The declaration stays bound and GetVertexDeclaration still returns it; draws_fvf just makes
    // draws pass over it until SetVertexDeclaration is called again.
    state.fvf = fvf;
    state.draws_fvf = true;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetFVF(DWORD *fvf)
{
    if (!fvf) {
        return D3DERR_INVALIDCALL;
    }
    *fvf = state.fvf;
    return D3D_OK;
}

HRESULT Device9::CreateVertexShader(const DWORD *function, IDirect3DVertexShader9 **shader)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreateVertexShader", "%s", "");
    // The extra parentheses keep the macro from splitting the template call at its commas. FALSE
    // here and true in CreatePixelShader say which kind of program is accepted.
    ZUVO_D3D_RETURN(
        (create_shader<VertexShader9>(this, function, false, &iid_vertex_shader9, shader)));
}

HRESULT Device9::CreatePixelShader(const DWORD *function, IDirect3DPixelShader9 **shader)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "CreatePixelShader", "%s", "");
    ZUVO_D3D_RETURN(
        (create_shader<PixelShader9>(this, function, true, &iid_pixel_shader9, shader)));
}

HRESULT Device9::SetVertexShader(IDirect3DVertexShader9 *shader)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetVertexShader", "shader=%p", static_cast<void *>(shader));
    // Takes a reference on the new shader before dropping the old one. Null unbinds it, and
    // draw_inputs then leaves the draw's vertex program unset.
    state.vertex_shader = D3D9Ref<IDirect3DVertexShader9>(shader);
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetVertexShader(IDirect3DVertexShader9 **shader)
{
    return get_bound(state.vertex_shader, shader);
}

HRESULT Device9::SetPixelShader(IDirect3DPixelShader9 *shader)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetPixelShader", "shader=%p", static_cast<void *>(shader));
    state.pixel_shader = D3D9Ref<IDirect3DPixelShader9>(shader);
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetPixelShader(IDirect3DPixelShader9 **shader)
{
    return get_bound(state.pixel_shader, shader);
}

// ---- Shader constants ---------------------------------------------------------

namespace
{

// Copies COUNT registers of WIDTH values between TABLE (N registers) and
// DATA, from register START; false when the range is outside TABLE.
template <class T>
bool copy_constants(T *table, uint32_t n, uint32_t width, UINT start, T *data, UINT count, bool set)
{
    // Written as a subtraction so that START plus COUNT is never formed and cannot wrap. With 256
    // registers, start 250 leaves room for 6, so a count of 10 is refused. The first test keeps n
    // - start from going below zero. Start 256 with count 0 is allowed.
    if (start > n || count > n - start || (count && !data)) {
        return false;
    }
    // DATA may be null when nothing is copied, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (count == 0) {
        return true;
    }
    // START counts registers, not values: float register 10 begins at value 40 with a width of 4.
    T *at = table + size_t(start) * width;
    size_t bytes = size_t(count) * width * sizeof(T);
    if (set) {
        memcpy(at, data, bytes);
    } else {
        memcpy(data, at, bytes);
    }
    return true;
}

// Boolean constants are stored as TRUE or FALSE: any non-zero is true.
bool set_bools(BOOL *table, UINT start, const BOOL *data, UINT count)
{
    // The same wrap-proof range test as in copy_constants, which cannot be used for setting
    // because each value has to be normalised.
    if (start > d3d9_bool_constants || count > d3d9_bool_constants - start || (count && !data)) {
        return false;
    }
    for (UINT i = 0; i < count; i++) {
        table[start + i] = data[i] ? TRUE : FALSE;
    }
    return true;
}

HRESULT answer(bool ok)
{
    return ok ? D3D_OK : D3DERR_INVALIDCALL;
}

} // namespace

// Defines the six constant calls of one shader stage. STAGE goes into the method name as Vertex or
// Pixel, and the lower-case argument picks the state arrays, such as vs_float. The const_cast is
// there because copy_constants takes one pointer type for both directions; when setting, it only
// reads through it. Booleans are already normalised when stored, so reading them is a plain copy.
#define ZUVO_D3D9_CONSTANTS(Stage, stage)                                                          \
    HRESULT Device9::Set##Stage##ShaderConstantF(UINT start, const float *data, UINT count)        \
    {                                                                                              \
        ZUVO_D3D_ENTER("IDirect3DDevice9", "Set" #Stage "ShaderConstantF", "start=%u count=%u",    \
                       unsigned(start), unsigned(count));                                          \
        ZUVO_D3D_RETURN(answer(copy_constants(&state.stage##_float[0][0], d3d9_float_constants, 4, \
                                              start, const_cast<float *>(data), count, true)));    \
    }                                                                                              \
    HRESULT Device9::Get##Stage##ShaderConstantF(UINT start, float *data, UINT count)              \
    {                                                                                              \
        return answer(copy_constants(&state.stage##_float[0][0], d3d9_float_constants, 4, start,   \
                                     data, count, false));                                         \
    }                                                                                              \
    HRESULT Device9::Set##Stage##ShaderConstantI(UINT start, const int *data, UINT count)          \
    {                                                                                              \
        ZUVO_D3D_ENTER("IDirect3DDevice9", "Set" #Stage "ShaderConstantI", "start=%u count=%u",    \
                       unsigned(start), unsigned(count));                                          \
        ZUVO_D3D_RETURN(answer(copy_constants(&state.stage##_int[0][0], d3d9_int_constants, 4,     \
                                              start, const_cast<int *>(data), count, true)));      \
    }                                                                                              \
    HRESULT Device9::Get##Stage##ShaderConstantI(UINT start, int *data, UINT count)                \
    {                                                                                              \
        return answer(copy_constants(&state.stage##_int[0][0], d3d9_int_constants, 4, start, data, \
                                     count, false));                                               \
    }                                                                                              \
    HRESULT Device9::Set##Stage##ShaderConstantB(UINT start, const BOOL *data, UINT count)         \
    {                                                                                              \
        ZUVO_D3D_ENTER("IDirect3DDevice9", "Set" #Stage "ShaderConstantB", "start=%u count=%u",    \
                       unsigned(start), unsigned(count));                                          \
        ZUVO_D3D_RETURN(answer(set_bools(state.stage##_bool, start, data, count)));                \
    }                                                                                              \
    HRESULT Device9::Get##Stage##ShaderConstantB(UINT start, BOOL *data, UINT count)               \
    {                                                                                              \
        return answer(copy_constants(state.stage##_bool, d3d9_bool_constants, 1, start, data,      \
                                     count, false));                                               \
    }

// Produces the vertex calls over the vs_ arrays; the line after it does the same for pixel shaders
// and ps_.
ZUVO_D3D9_CONSTANTS(Vertex, vs)
ZUVO_D3D9_CONSTANTS(Pixel, ps)
#undef ZUVO_D3D9_CONSTANTS

// ---- Streams and indices ------------------------------------------------------

HRESULT Device9::SetStreamSource(UINT stream, IDirect3DVertexBuffer9 *buffer, UINT offset,
                                 UINT stride)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetStreamSource", "stream=%u buffer=%p offset=%u stride=%u",
                   unsigned(stream), static_cast<void *>(buffer), unsigned(offset),
                   unsigned(stride));
    if (stream >= d3d9_streams) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9Stream &s = state.streams[stream];
    // Null is accepted and leaves the stream without a buffer. Offset and stride are stored as
    // given and are not compared with the buffer's size here. The frequency is a separate setting
    // and keeps its value.
    s.buffer = D3D9Ref<IDirect3DVertexBuffer9>(buffer);
    s.offset = offset;
    s.stride = stride;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetStreamSource(UINT stream, IDirect3DVertexBuffer9 **buffer, UINT *offset,
                                 UINT *stride)
{
    // OFFSET and STRIDE are required; BUFFER is checked in get_bound. A stream with no buffer
    // succeeds and returns null.
    if (stream >= d3d9_streams || !offset || !stride) {
        return D3DERR_INVALIDCALL;
    }
    *offset = state.streams[stream].offset;
    *stride = state.streams[stream].stride;
    return get_bound(state.streams[stream].buffer, buffer);
}

// Instancing: stream 0 may carry INDEXEDDATA with the instance count, the
// other streams INSTANCEDATA with their step; both flags at once, a zero
// divider or INSTANCEDATA on stream 0 are refused.
HRESULT Device9::SetStreamSourceFreq(UINT stream, UINT setting)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetStreamSourceFreq", "stream=%u setting=0x%x",
                   unsigned(stream), unsigned(setting));
    // The two top bits are flags and the other 30 are the number. (1 << 30) | 100 splits into
    // INDEXEDDATA and a divider of 100, which on stream 0 asks for 100 instances.
    uint32_t flags = setting & (D3D9_STREAMSOURCE_INDEXEDDATA | D3D9_STREAMSOURCE_INSTANCEDATA);
    uint32_t divider = setting & ~(D3D9_STREAMSOURCE_INDEXEDDATA | D3D9_STREAMSOURCE_INSTANCEDATA);
    bool both = flags == (D3D9_STREAMSOURCE_INDEXEDDATA | D3D9_STREAMSOURCE_INSTANCEDATA);
    if (stream >= d3d9_streams || both || divider == 0 ||
        (stream == 0 && flags == D3D9_STREAMSOURCE_INSTANCEDATA)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Stored whole, flags included, so GetStreamSourceFreq returns what was set and the draw can
    // still tell the two meanings apart.
    state.streams[stream].frequency = setting;
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetStreamSourceFreq(UINT stream, UINT *setting)
{
    if (stream >= d3d9_streams || !setting) {
        return D3DERR_INVALIDCALL;
    }
    *setting = state.streams[stream].frequency;
    return D3D_OK;
}

HRESULT Device9::SetIndices(IDirect3DIndexBuffer9 *buffer)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "SetIndices", "buffer=%p", static_cast<void *>(buffer));
    state.indices = D3D9Ref<IDirect3DIndexBuffer9>(buffer);
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Device9::GetIndices(IDirect3DIndexBuffer9 **buffer)
{
    return get_bound(state.indices, buffer);
}

// ---- Draws ---------------------------------------------------------------------

bool Device9::draw_inputs(D3D9DrawInputs *in, std::vector<D3DVERTEXELEMENT9> *fvf_elements)
{
    // A pointer, not a copy: the UP draws change the offset and stride of stream 0 after this call
    // and count on the renderer seeing the change.
    in->state = &state;
    if (state.vertex_shader.get()) {
        in->vs = &static_cast<VertexShader9 *>(state.vertex_shader.get())->code();
    }
    if (state.pixel_shader.get()) {
        in->ps = &static_cast<PixelShader9 *>(state.pixel_shader.get())->code();
    }
    auto *d = static_cast<VertexDeclaration9 *>(state.declaration.get());
    // A bound declaration is used unless SetFVF came after it. With no declaration the FVF is used
    // in any case.
    if (d && !state.draws_fvf) {
        in->declaration = d->elements();
    } else {
        const char *why = nullptr;
        // An FVF that cannot be expressed as a declaration refuses the draw, and the reason goes
        // to the log.
        if (!d3d9_fvf_declaration(state.fvf, fvf_elements, &why)) {
            fprintf(stderr, "d3d9: draw refused: FVF 0x%x: %s\n", unsigned(state.fvf), why);
            return false;
        }
        in->declaration = *fvf_elements;
    }
    for (uint32_t i = 0; i < d3d9_streams; i++) {
        // Streams without a buffer are left as IN was initialised.
        if (auto *b = static_cast<VertexBuffer9 *>(state.streams[i].buffer.get())) {
            in->streams[i] = &b->buffer();
        }
    }
    if (auto *b = static_cast<IndexBuffer9 *>(state.indices.get())) {
        D3DINDEXBUFFER_DESC desc;
        b->GetDesc(&desc);
        in->indices = &b->buffer();
        // Creation allows just the 16-bit and 32-bit formats, so anything but INDEX32 means 2
        // bytes.
        in->index_bytes = desc.Format == D3DFMT_INDEX32 ? 4 : 2;
    }
    for (uint32_t i = 0; i < d3d9_samplers; i++) {
        TextureView v;
        // Fails for an empty sampler, which leaves that entry of IN unset.
        if (texture_view(state.textures[i].get(), &v)) {
            in->textures[i] = {v.storage, v.type, v.levels};
        }
    }
    // Only the first four target slots reach the renderer, although the device stores eight.
    for (uint32_t i = 0; i < 4; i++) {
        if (Surface9 *t = targets_[i]) {
            in->targets[i] = {t->storage(), t->level(), t->layer(), nullptr};
        }
    }
    if (depth_stencil_) {
        in->depth = {depth_stencil_->storage(), depth_stencil_->level(), depth_stencil_->layer(),
                     nullptr};
    }
    return true;
}

// The pipeline marks what the draw reads and writes as used by the batch
// being recorded, so that locks wait for it.
HRESULT Device9::draw(D3D9DrawInputs &in, const D3D9DrawRange &range)
{
    // State validation is left to the renderer; its result goes back to the application unchanged.
    return renderer_->draw(in, range);
}

HRESULT Device9::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start_vertex, UINT primitives)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "DrawPrimitive", "type=%u start=%u count=%u", unsigned(type),
                   unsigned(start_vertex), unsigned(primitives));
    D3D9DrawInputs in;
    // Declared next to IN because IN may refer to these elements until the draw has returned.
    std::vector<D3DVERTEXELEMENT9> fvf;
    if (!draw_inputs(&in, &fvf)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9DrawRange range;
    range.type = type;
    range.start = start_vertex;
    range.primitives = primitives;
    ZUVO_D3D_RETURN(draw(in, range));
}

HRESULT Device9::DrawIndexedPrimitive(D3DPRIMITIVETYPE type, INT base_vertex, UINT min_vertex,
                                      UINT vertex_count, UINT start_index, UINT primitives)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "DrawIndexedPrimitive",
                   "type=%u base=%d min=%u vertices=%u start=%u count=%u", unsigned(type),
                   int(base_vertex), unsigned(min_vertex), unsigned(vertex_count),
                   unsigned(start_index), unsigned(primitives));
    D3D9DrawInputs in;
    std::vector<D3DVERTEXELEMENT9> fvf;
    if (!draw_inputs(&in, &fvf)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // An indexed draw needs an index buffer. It is tested after draw_inputs, which is what looks
    // the buffer up.
    if (!in.indices) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9DrawRange range;
    range.type = type;
    // For an indexed draw the start counts indices; in DrawPrimitive it counts vertices.
    // base_vertex is signed and may be negative.
    range.start = start_index;
    range.primitives = primitives;
    range.indexed = true;
    range.base_vertex = base_vertex;
    ZUVO_D3D_RETURN(draw(in, range));
}

// The UP draws read the caller's memory: it is copied for the draw, and
// stream 0 and the indices are unset afterwards, as Direct3D 9 does.
HRESULT Device9::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT primitives, const void *data,
                                 UINT stride)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "DrawPrimitiveUP", "type=%u count=%u stride=%u",
                   unsigned(type), unsigned(primitives), unsigned(stride));
    // The number of vertices the primitives take: 2 separate triangles need 6. It decides how much
    // of the caller's memory is read.
    uint32_t vertices = 0;
    if (!data || stride == 0 || !d3d9_vertex_count(type, primitives, &vertices)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9DrawInputs in;
    std::vector<D3DVERTEXELEMENT9> fvf;
    // Emptied before the inputs are collected, so that a buffer bound earlier does not end up in
    // IN. It stays empty on the failure returns below as well.
    state.streams[0] = {};
    if (!draw_inputs(&in, &fvf)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    HRESULT hr = D3D_OK;
    // With no vertices there is nothing to upload or draw, and the call succeeds after unsetting
    // stream 0.
    if (vertices) {
        uint32_t offset = 0;
        // Copies the caller's vertices into memory the renderer supplies and returns where in that
        // buffer they start. The product is made in 64 bits.
        in.streams[0] = renderer_->upload(data, uint64_t(vertices) * stride, &offset);
        if (!in.streams[0]) {
            ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
        }
        // Written to the state because the renderer reads stream offsets and strides there,
        // through in.state. That is why stream 0 is emptied again after the draw.
        state.streams[0].offset = offset;
        state.streams[0].stride = stride;
        D3D9DrawRange range;
        range.type = type;
        range.primitives = primitives;
        hr = draw(in, range);
    }
    state.streams[0] = {};
    ZUVO_D3D_RETURN(hr);
}

HRESULT Device9::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT min_vertex, UINT vertex_count,
                                        UINT primitives, const void *index_data,
                                        D3DFORMAT index_format, const void *vertex_data,
                                        UINT stride)
{
    ZUVO_D3D_ENTER("IDirect3DDevice9", "DrawIndexedPrimitiveUP",
                   "type=%u min=%u vertices=%u count=%u format=%u stride=%u", unsigned(type),
                   unsigned(min_vertex), unsigned(vertex_count), unsigned(primitives),
                   unsigned(index_format), unsigned(stride));
    // How many indices the primitives take. The vertices are sized separately, from MIN_VERTEX and
    // VERTEX_COUNT.
    uint32_t indices = 0;
    if (!index_data || !vertex_data || stride == 0 ||
        (index_format != D3DFMT_INDEX16 && index_format != D3DFMT_INDEX32) ||
        !d3d9_vertex_count(type, primitives, &indices)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    D3D9DrawInputs in;
    std::vector<D3DVERTEXELEMENT9> fvf;
    // Stream 0 and the index buffer are unset before the inputs are collected, so IN starts
    // without them and the uploads below take their place.
    state.streams[0] = {};
    state.indices = {};
    if (!draw_inputs(&in, &fvf)) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    HRESULT hr = D3D_OK;
    if (indices) {
        // The vertices the indices may name: MIN_VERTEX up to VERTEX_COUNT
        // past it; an index beyond reads zeros, never other memory.
        const uint32_t index_bytes = index_format == D3DFMT_INDEX32 ? 4 : 2;
        uint32_t voffset = 0, ioffset = 0;
        // Vertex data starts at vertex 0 of the caller's array, so the vertices before MIN_VERTEX
        // are uploaded too and the indices need no adjustment. With MIN_VERTEX 10, 20 vertices and
        // a stride of 32 this is 30 * 32 = 960 bytes.
        const uint64_t vbytes = (uint64_t(min_vertex) + vertex_count) * stride;
        in.streams[0] = renderer_->upload(vertex_data, vbytes, &voffset);
        in.indices = renderer_->upload(index_data, uint64_t(indices) * index_bytes, &ioffset);
        // Either upload can fail. An empty vertex range is not an error: the call succeeds and
        // draws nothing.
        if (!in.streams[0] || !in.indices || vbytes == 0) {
            state.streams[0] = {};
            ZUVO_D3D_RETURN(vbytes == 0 ? D3D_OK : D3DERR_INVALIDCALL);
        }
        // draw_inputs saw no index buffer, so the index size and the place of the upload have to
        // be given here.
        in.index_bytes = index_bytes;
        in.index_offset = ioffset;
        // Read by the renderer through in.state, as in DrawPrimitiveUP, and cleared again after
        // the draw.
        state.streams[0].offset = voffset;
        state.streams[0].stride = stride;
        D3D9DrawRange range;
        range.type = type;
        range.primitives = primitives;
        range.indexed = true;
        hr = draw(in, range);
    }
    state.streams[0] = {};
    ZUVO_D3D_RETURN(hr);
}

// ---- IDirect3D9 ------------------------------------------------------------

class Direct3D9 final : public Counted<IDirect3D9Stubs>
{
  public:
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_IDirect3D9});
    }
    // One adapter is reported, so the other methods accept adapter 0 and nothing else.
    UINT GetAdapterCount() override { return 1; }
    HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, DWORD usage,
                              D3DRESOURCETYPE resource_type, D3DFORMAT check_format) override;
    HRESULT CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type, D3DFORMAT format,
                                       BOOL windowed, D3DMULTISAMPLE_TYPE samples,
                                       DWORD *quality_levels) override;
    HRESULT CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format,
                                   D3DFORMAT render_target_format,
                                   D3DFORMAT depth_stencil_format) override;
    HRESULT CheckDeviceFormatConversion(UINT adapter, D3DDEVTYPE type, D3DFORMAT source_format,
                                        D3DFORMAT target_format) override;
    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window, DWORD behaviour,
                         D3DPRESENT_PARAMETERS *parameters, IDirect3DDevice9 **device) override;

    // The capability queries need a device to ask; it is opened once.
    VkCore *probe_core();

  private:
    // Used for capability queries alone; CreateDevice opens its own core for a device.
    std::shared_ptr<VkCore> probe_;
    // Remembers a failed attempt, so that the queries after it answer at once instead of trying to
    // open the device again.
    bool probe_failed_ = false;
};

// Opens the device at the first query and keeps it for the later ones. Returns null once opening
// has failed, which the callers turn into D3DERR_NOTAVAILABLE. The pointer stays owned by this
// object.
VkCore *Direct3D9::probe_core()
{
    if (!probe_ && !probe_failed_) {
        auto core = std::make_shared<VkCore>();
        VkDeviceReport report;
        if (core->open(&report)) {
            probe_ = std::move(core);
        } else {
            probe_failed_ = true;
        }
    }
    return probe_.get();
}

// Defined this far down because converting parent_ to its interface needs the complete Direct3D9
// class. The caller receives a counted reference.
HRESULT Device9::GetDirect3D(IDirect3D9 **out)
{
    if (!out) {
        return D3DERR_INVALIDCALL;
    }
    *out = parent_;
    parent_->AddRef();
    return D3D_OK;
}

// Says whether a format can be used for a resource type with the given usage. Each usage bit adds
// a condition, and the first one that fails answers D3DERR_NOTAVAILABLE. Automatic mipmaps are
// looked at last, because their absence is not a failure.
HRESULT Direct3D9::CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format,
                                     DWORD usage, D3DRESOURCETYPE rtype, D3DFORMAT format)
{
    ZUVO_D3D_ENTER("IDirect3D9", "CheckDeviceFormat",
                   "adapter_format=%u usage=0x%x type=%u format=%u", unsigned(adapter_format),
                   unsigned(usage), unsigned(rtype), unsigned(format));
    if (adapter != 0 || type != D3DDEVTYPE_HAL) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    if (adapter_format != D3DFMT_X8R8G8B8) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    VkCore *core = probe_core();
    if (!core) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // Buffers are answered before the format table is consulted, as their formats describe data
    // and not texels.
    if (rtype == D3DRTYPE_VERTEXBUFFER || rtype == D3DRTYPE_INDEXBUFFER) {
        bool ok = (rtype == D3DRTYPE_VERTEXBUFFER && format == D3DFMT_VERTEXDATA) ||
                  (rtype == D3DRTYPE_INDEXBUFFER &&
                   (format == D3DFMT_INDEX16 || format == D3DFMT_INDEX32));
        ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_NOTAVAILABLE);
    }
    const FormatInfo *f = format_d3d9(format);
    // The resource types from SURFACE to CUBETEXTURE are consecutive in Direct3D 9, so a range
    // test covers the image kinds.
    if (!f || rtype < D3DRTYPE_SURFACE || rtype > D3DRTYPE_CUBETEXTURE) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    VkFormatFeatureFlags feat = format_features(core, f->vk);
    // Surfaces and volumes are not sampled directly, so the sampling conditions apply to the three
    // texture types only.
    bool texture = rtype != D3DRTYPE_SURFACE && rtype != D3DRTYPE_VOLUME;
    bool cpu = format_cpu_authoritative(f);
    // Matches what create_surface and create_texture refuse for depth formats, and adds what the
    // device reports for the Vulkan format.
    if ((usage & D3DUSAGE_RENDERTARGET) &&
        (cpu || (f->flags & FORMAT_DEPTH) || !(feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if ((usage & D3DUSAGE_DEPTHSTENCIL) &&
        (!(f->flags & FORMAT_DEPTH) || !(feat & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if (texture && (!(feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) || (f->flags & FORMAT_YUV))) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // Being able to sample a format does not imply that 3D images of it exist, so the device is
    // asked for exactly that combination: an optimally tiled 3D image that is sampled and written
    // by copies.
    if (rtype == D3DRTYPE_VOLUMETEXTURE) {
        VkImageFormatProperties p;
        if ((f->flags & FORMAT_DEPTH) ||
            vkGetPhysicalDeviceImageFormatProperties(
                core->physical, f->vk, VK_IMAGE_TYPE_3D, VK_IMAGE_TILING_OPTIMAL,
                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0,
                &p) != VK_SUCCESS) {
            ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
        }
    }
    if ((usage & D3DUSAGE_QUERY_FILTER) &&
        !(feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if ((usage & D3DUSAGE_QUERY_POSTPIXELSHADER_BLENDING) &&
        !(feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if ((usage & (D3DUSAGE_QUERY_VERTEXTEXTURE | D3DUSAGE_QUERY_WRAPANDMIP)) &&
        !(feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if (usage & (D3DUSAGE_QUERY_SRGBREAD | D3DUSAGE_QUERY_SRGBWRITE)) {
        // Only the 8-bit BGRA formats have an sRGB twin here.
        VkFormatFeatureFlags s = format_features(core, VK_FORMAT_B8G8R8A8_SRGB);
        bool twin = f->vk == VK_FORMAT_B8G8R8A8_UNORM && !cpu;
        if (!twin ||
            ((usage & D3DUSAGE_QUERY_SRGBREAD) && !(s & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) ||
            ((usage & D3DUSAGE_QUERY_SRGBWRITE) && !(s & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))) {
            ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
        }
    }
    // Legacy bump mapping is tied to the three signed formats that hold du and dv, so the Direct3D
    // format is compared here rather than its Vulkan counterpart.
    if ((usage & D3DUSAGE_QUERY_LEGACYBUMPMAP) &&
        !(format == D3DFMT_V8U8 || format == D3DFMT_L6V5U5 || format == D3DFMT_X8L8V8U8)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // Displacement maps are not offered for any format.
    if (usage & D3DUSAGE_DMAP) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // D3DOK_NOAUTOGEN is a success code: the texture can be created but its mipmaps will not be
    // generated. Since this branch returns either way, the tests that can fail have to stand above
    // it.
    if (usage & D3DUSAGE_AUTOGENMIPMAP) {
        bool mips = texture && !cpu && !(f->flags & (FORMAT_DEPTH | FORMAT_COMPRESSED)) &&
                    (feat & VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
                    (feat & VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
                    (feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
        ZUVO_D3D_RETURN(mips ? D3D_OK : D3DOK_NOAUTOGEN);
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Direct3D9::CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type, D3DFORMAT format, BOOL,
                                              D3DMULTISAMPLE_TYPE samples, DWORD *quality_levels)
{
    ZUVO_D3D_ENTER("IDirect3D9", "CheckDeviceMultiSampleType", "format=%u samples=%u",
                   unsigned(format), unsigned(samples));
    // Set to zero first, so that each refusal below leaves a defined value. It becomes 1 only on
    // success.
    if (quality_levels) {
        *quality_levels = 0;
    }
    if (adapter != 0 || type != D3DDEVTYPE_HAL) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    const FormatInfo *f = format_d3d9(format);
    VkCore *core = probe_core();
    uint32_t count = sample_count(samples);
    // A sample type that sample_count does not know gives 0 and ends here, as do unknown formats
    // and a device that could not be opened.
    if (!f || !core || count == 0 || format_cpu_authoritative(f)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    VkImageFormatProperties p;
    VkImageUsageFlags use = (f->flags & FORMAT_DEPTH) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Vulkan's sample-count bits have the value of the count they stand for, with 4 samples being
    // bit value 4, so COUNT can be tested against the mask directly.
    if (vkGetPhysicalDeviceImageFormatProperties(core->physical, f->vk, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, use, 0,
                                                 &p) != VK_SUCCESS ||
        !(p.sampleCounts & count)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    if (quality_levels) {
        *quality_levels = 1;
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Direct3D9::CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type, D3DFORMAT,
                                          D3DFORMAT render_target_format,
                                          D3DFORMAT depth_stencil_format)
{
    ZUVO_D3D_ENTER("IDirect3D9", "CheckDepthStencilMatch", "rt=%u ds=%u",
                   unsigned(render_target_format), unsigned(depth_stencil_format));
    if (adapter != 0 || type != D3DDEVTYPE_HAL) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    const FormatInfo *rt = format_d3d9(render_target_format);
    const FormatInfo *ds = format_d3d9(depth_stencil_format);
    VkCore *core = probe_core();
    // No pair of formats is treated as conflicting: each one has to be usable by itself, the first
    // as a colour target and the second as a depth attachment.
    if (!rt || !ds || !core || !(ds->flags & FORMAT_DEPTH) || (rt->flags & FORMAT_DEPTH) ||
        format_cpu_authoritative(rt) ||
        !(format_features(core, rt->vk) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) ||
        !(format_features(core, ds->vk) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    ZUVO_D3D_RETURN(D3D_OK);
}

HRESULT Direct3D9::CheckDeviceFormatConversion(UINT adapter, D3DDEVTYPE type, D3DFORMAT source,
                                               D3DFORMAT target)
{
    ZUVO_D3D_ENTER("IDirect3D9", "CheckDeviceFormatConversion", "source=%u target=%u",
                   unsigned(source), unsigned(target));
    if (adapter != 0 || type != D3DDEVTYPE_HAL) {
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // Either pointer is null for an unknown format, and the core is null if it could not be
    // opened; the condition below tests all three before it reads through them.
    const FormatInfo *s = format_d3d9(source), *t = format_d3d9(target);
    VkCore *core = probe_core();
    // What StretchRect accepts: a blittable source (video formats are RGB
    // on the device) into a blittable colour target.
    bool ok = s && t && core && !((s->flags | t->flags) & (FORMAT_DEPTH | FORMAT_COMPRESSED)) &&
              !format_cpu_authoritative(t) && !(s->flags & FORMAT_INTEGER) &&
              (format_features(core, s->vk) & VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
              (format_features(core, t->vk) & VK_FORMAT_FEATURE_BLIT_DST_BIT);
    ZUVO_D3D_RETURN(ok ? D3D_OK : D3DERR_NOTAVAILABLE);
}

HRESULT Direct3D9::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window, DWORD behaviour,
                                D3DPRESENT_PARAMETERS *params, IDirect3DDevice9 **device)
{
    // Called directly and not through the entry macro, because an injected failure must also leave
    // a creation error behind. PARAMS may be null at this point, so each field is read behind a
    // test.
    HRESULT injected = hook_enter(
        "IDirect3D9", "CreateDevice",
        "adapter=%u type=%u behaviour=0x%x focus=%s back=%ux%u format=%u count=%u ms=%u/%u swap=%u "
        "window=%s windowed=%d autodepth=%d flags=0x%x refresh=%u interval=0x%x",
        adapter, unsigned(type), unsigned(behaviour), focus_window ? "set" : "null",
        params ? params->BackBufferWidth : 0, params ? params->BackBufferHeight : 0,
        params ? unsigned(params->BackBufferFormat) : 0, params ? params->BackBufferCount : 0,
        params ? unsigned(params->MultiSampleType) : 0, params ? params->MultiSampleQuality : 0,
        params ? unsigned(params->SwapEffect) : 0,
        params && params->hDeviceWindow
            ? (params->hDeviceWindow == focus_window ? "focus" : "other")
            : "null",
        params ? params->Windowed : 0, params ? params->EnableAutoDepthStencil : 0,
        params ? params->Flags : 0, params ? params->FullScreen_RefreshRateInHz : 0,
        params ? params->PresentationInterval : 0);
    if (injected != S_OK) {
        char buf[96];
        snprintf(buf, sizeof(buf), "CreateDevice failed by fault injection (HRESULT 0x%08x)",
                 unsigned(injected));
        set_creation_error(buf);
        return injected;
    }
    if (device) {
        *device = nullptr;
    }
    // Exactly one of the three vertex-processing modes must be chosen. The masked value is
    // compared with each flag as a whole, so two modes at once match none of them and are refused,
    // as is giving no mode.
    DWORD vp = behaviour & (D3DCREATE_SOFTWARE_VERTEXPROCESSING |
                            D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MIXED_VERTEXPROCESSING);
    if (!device || !params || adapter != 0 || type != D3DDEVTYPE_HAL ||
        (vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING && vp != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
         vp != D3DCREATE_MIXED_VERTEXPROCESSING)) {
        set_creation_error("invalid CreateDevice arguments");
        ZUVO_D3D_RETURN(D3DERR_INVALIDCALL);
    }
    // A new core for this device, separate from the probe's. The device and its resources share
    // it, and it closes when the last of them is gone.
    auto core = std::make_shared<VkCore>();
    VkDeviceReport report;
    if (!core->open(&report)) {
        set_creation_error(report.reason);
        ZUVO_D3D_RETURN(D3DERR_NOTAVAILABLE);
    }
    // The device window wins over the focus window, which is only the fallback.
    HWND window = params->hDeviceWindow ? params->hDeviceWindow : focus_window;
    auto *d = new (std::nothrow) Device9(this, std::move(core), behaviour, window);
    if (!d) {
        set_creation_error("out of memory");
        ZUVO_D3D_RETURN(E_OUTOFMEMORY);
    }
    HRESULT hr = d->init(*params);
    if (hr != D3D_OK) {
        // Runs the destructor, which frees whatever init() had created and gives back the
        // reference on this object.
        d->Release();
        set_creation_error("the back buffer could not be created");
        ZUVO_D3D_RETURN(hr);
    }
    set_creation_error("");
    *device = d;
    ZUVO_D3D_RETURN(D3D_OK);
}

} // namespace

// Lets code outside this file record that a draw reads SIZE bytes at OFFSET of a buffer. It stands
// outside the unnamed namespace because the buffer classes cannot be named elsewhere. Lock asks
// about such reads when it checks a NOOVERWRITE range. Null and other resource types give false.
bool buffer9_note_draw_read(IDirect3DResource9 *r, uint64_t offset, uint64_t size)
{
    if (!r) {
        return false;
    }
    D3DRESOURCETYPE type = r->GetType();
    Buffer *b = nullptr;
    if (type == D3DRTYPE_VERTEXBUFFER) {
        // Goes down in two steps, from the resource to the buffer interface and then to the class.
        // GetType has already told which of the two buffer classes it is.
        b = &static_cast<VertexBuffer9 *>(static_cast<IDirect3DVertexBuffer9 *>(r))->buffer();
    } else if (type == D3DRTYPE_INDEXBUFFER) {
        b = &static_cast<IndexBuffer9 *>(static_cast<IDirect3DIndexBuffer9 *>(r))->buffer();
    } else {
        return false;
    }
    b->note_draw_read(offset, size);
    return true;
}

} // namespace zuvo_d3d

IDirect3D9 *Direct3DCreate9(UINT sdk_version)
{
    // There is no HRESULT to return, so an injected failure and a version other than
    // D3D_SDK_VERSION both give null, with the reason left as the creation error.
    if (zuvo_d3d::hook_enter("d3d9", "Direct3DCreate9", "sdk=%u", sdk_version) != S_OK ||
        sdk_version != D3D_SDK_VERSION) {
        zuvo_d3d::set_creation_error("Direct3DCreate9 refused");
        return nullptr;
    }
    // The caller owns the object and releases it. Null is returned if memory runs out, as the
    // allocation does not throw.
    return new (std::nothrow) zuvo_d3d::Direct3D9;
}
