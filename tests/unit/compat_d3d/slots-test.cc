// Method slots: every method of the device interfaces is called through
// its slot number in the object's method table, as the renderer calls them,
// with null and zero arguments.  Implemented methods must log themselves
// under their own name (so the slot reaches the right method) and refuse
// the empty arguments without a crash; unused ones answer their failure.
#include <algorithm>
#include <type_traits>

#include "d3d-test-util.h"

namespace
{

// Calls the method in SLOT with value-initialised arguments of the types
// of the method the slot should hold.
template <class I> struct SlotCaller {
    template <class C, class R, class... A>
    static R call(void *object, unsigned slot, R (C::*)(A...))
    {
        // The member pointer supplies only the signature and is never called. The function comes
        // from the table and takes the object as an ordinary first argument.
        auto fn = reinterpret_cast<R (*)(void *, A...)>(zuvo_com_method(object, slot));
        // Removing const and references lets a parameter such as REFIID be built as a zeroed
        // temporary; pointers become null and numbers 0.
        return fn(object, std::remove_cvref_t<A>{}...);
    }
};

// Collects the names of the methods that logged a call, for the tests to compare with the names
// they require.
struct SlotCheck {
    std::vector<std::string> implemented;
    void after(const char *name)
    {
        // This relies on each take returning only what was logged since the last one; an older
        // entry in front would be compared with the wrong name.
        auto log = zuvo_d3d_test::call_log_take();
        if (!log.empty()) {
            // Only the first entry counts, so a method may call other logging methods as long as
            // it logs itself first. An empty log is no failure here; the lists in the tests catch
            // a required method that stayed silent.
            EXPECT_EQ(log.front().method, name);
            implemented.push_back(name);
        }
    }
};

bool contains(const std::vector<std::string> &v, const char *s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Expanded once for each entry of a method list. The place of use must provide Iface, Slots,
// object and check; ret and params are ignored, since the signature comes from the member pointer.
#define CALL_ONE(ret, name, params)                                                                \
    SlotCaller<Iface>::call(object, Slots::name, &Iface::name);                                    \
    check.after(#name);

TEST_F(D3D9Test, EveryDeviceMethodIsReachedThroughItsSlot)
{
    // Logging must be on before the first call, or every log would be empty and the required names
    // would be missing.
    zuvo_d3d_test::call_log_enable(true);
    SlotCheck check;
    {
        using Iface = IDirect3DDevice9;
        namespace Slots = zuvo_slot::IDirect3DDevice9;
        void *object = device;
        ZUVO_IDirect3DDevice9_METHODS(CALL_ONE)
    }
    // Without this list, a method that stopped logging would pass as an unused one.
    for (const char *m : {"CreateTexture",
                          "CreateVolumeTexture",
                          "CreateCubeTexture",
                          "CreateVertexBuffer",
                          "CreateIndexBuffer",
                          "CreateRenderTarget",
                          "CreateDepthStencilSurface",
                          "UpdateSurface",
                          "UpdateTexture",
                          "GetRenderTargetData",
                          "StretchRect",
                          "CreateOffscreenPlainSurface",
                          "SetRenderTarget",
                          "GetRenderTarget",
                          "SetDepthStencilSurface",
                          "GetDepthStencilSurface",
                          "BeginScene",
                          "EndScene",
                          "Clear",
                          "SetViewport",
                          "GetViewport",
                          "SetRenderState",
                          "CreateStateBlock",
                          "SetScissorRect",
                          "GetScissorRect",
                          "CreateQuery"}) {
        EXPECT_TRUE(contains(check.implemented, m)) << m;
    }
    {
        using Iface = IDirect3D9;
        namespace Slots = zuvo_slot::IDirect3D9;
        void *object = d3d9;
        // Drops the device's names so that they can't satisfy the list for the other interface.
        check.implemented.clear();
        // The expansion already ends in a semicolon, so the loop follows it as a separate
        // statement.
        ZUVO_IDirect3D9_METHODS(CALL_ONE) for (const char *m :
                                               {"CheckDeviceFormat", "CheckDepthStencilMatch",
                                                "CheckDeviceFormatConversion", "CreateDevice"})
        {
            EXPECT_TRUE(contains(check.implemented, m)) << m;
        }
    }
}

// The slot numbers are literals here, independent of the zuvo_slot constants, and the calls carry
// real arguments. An order that is wrong in both the constants and the table would therefore still
// show.
TEST_F(D3D9Test, PinnedMethodsWorkThroughTheirSlots)
{
    IDirect3DSurface9 *target = nullptr;
    // The TRUE argument makes the target lockable, which the LockRect call below needs.
    auto create_rt =
        reinterpret_cast<HRESULT (*)(void *, UINT, UINT, D3DFORMAT, D3DMULTISAMPLE_TYPE, DWORD,
                                     BOOL, IDirect3DSurface9 **, HANDLE *)>(
            zuvo_com_method(device, 28));
    ASSERT_EQ(
        create_rt(device, 4, 4, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &target, nullptr),
        D3D_OK);
    auto set_rt = reinterpret_cast<HRESULT (*)(void *, DWORD, IDirect3DSurface9 *)>(
        zuvo_com_method(device, 37));
    // Clear works on the bound target, so the surface must be bound before it is cleared and read
    // back.
    ASSERT_EQ(set_rt(device, 0, target), D3D_OK);
    auto set_rs = reinterpret_cast<HRESULT (*)(void *, DWORD, DWORD)>(zuvo_com_method(device, 57));
    // With the scissor test on, the clear could be limited to a rectangle that misses the pixel
    // read below.
    EXPECT_EQ(set_rs(device, D3DRS_SCISSORTESTENABLE, 0), D3D_OK);
    auto clear = reinterpret_cast<HRESULT (*)(void *, DWORD, const D3DRECT *, DWORD, D3DCOLOR,
                                              float, DWORD)>(zuvo_com_method(device, 43));
    // No rectangles and a count of 0 clear the whole target.
    EXPECT_EQ(clear(device, 0, nullptr, D3DCLEAR_TARGET, 0xff00ff00, 1.0f, 0), D3D_OK);
    // IUnknown takes slots 0 to 2 and the eight resource methods 3 to 10; GetContainer and GetDesc
    // follow, so LockRect is 13 and UnlockRect 14.
    auto lock = reinterpret_cast<HRESULT (*)(void *, D3DLOCKED_RECT *, const RECT *, DWORD)>(
        zuvo_com_method(target, 13));
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(lock(target, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    uint32_t v;
    memcpy(&v, lr.pBits, 4);
    // An A8R8G8B8 pixel has the layout of a D3DCOLOR, so the clear colour comes back as the same
    // word.
    EXPECT_EQ(v, 0xff00ff00u);
    auto unlock = reinterpret_cast<HRESULT (*)(void *)>(zuvo_com_method(target, 14));
    EXPECT_EQ(unlock(target), D3D_OK);
    auto release = reinterpret_cast<ULONG (*)(void *)>(zuvo_com_method(target, 2));
    release(target);
    // The draw entry is there, answering its failure until the pipeline comes.
    auto draw = reinterpret_cast<HRESULT (*)(void *, DWORD, INT, UINT, UINT, UINT, UINT)>(
        zuvo_com_method(device, 82));
    // The arguments describe one primitive over three vertices, so they are not the empty ones of
    // the slot walk.
    EXPECT_EQ(draw(device, 4, 0, 0, 3, 0, 1), D3DERR_INVALIDCALL);
}

TEST_F(D3D11Test, EveryDeviceAndContextMethodIsReachedThroughItsSlot)
{
    ID3D11Device1 *d1 = nullptr;
    // Each successful QueryInterface adds a reference, given back at the end of the test.
    ASSERT_EQ(device->QueryInterface(IID_ID3D11Device1, reinterpret_cast<void **>(&d1)), S_OK);
    ID3D11DeviceContext1 *c1 = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_ID3D11DeviceContext1, reinterpret_cast<void **>(&c1)),
              S_OK);
    zuvo_d3d_test::call_log_enable(true);
    SlotCheck check;
    {
        using Iface = ID3D11Device1;
        namespace Slots = zuvo_slot::ID3D11Device1;
        void *object = d1;
        // The table of ID3D11Device1 begins with that of ID3D11Device, so both lists run on the
        // same object.
        ZUVO_ID3D11Device_METHODS(CALL_ONE) ZUVO_ID3D11Device1_METHODS(CALL_ONE)
    }
    for (const char *m :
         {"CreateBuffer", "CreateTexture1D", "CreateTexture2D", "CreateTexture3D",
          "CreateShaderResourceView", "CreateUnorderedAccessView", "CreateRenderTargetView",
          "CreateDepthStencilView", "CreateQuery", "CheckFormatSupport",
          "CheckMultisampleQualityLevels", "CheckFeatureSupport"}) {
        EXPECT_TRUE(contains(check.implemented, m)) << m;
    }
    // From here on only names logged by the context may count.
    check.implemented.clear();
    {
        using Iface = ID3D11DeviceContext1;
        namespace Slots = zuvo_slot::ID3D11DeviceContext1;
        void *object = c1;
        // The lists follow the inheritance chain, so the inherited slots are called through the
        // context's own table too.
        ZUVO_ID3D11DeviceChild_METHODS(CALL_ONE) ZUVO_ID3D11DeviceContext_METHODS(CALL_ONE)
            ZUVO_ID3D11DeviceContext1_METHODS(CALL_ONE)
    }
    for (const char *m : {"Map", "Unmap", "Begin", "End", "GetData", "OMSetRenderTargets",
                          "RSSetViewports", "RSSetScissorRects", "CopySubresourceRegion",
                          "CopyResource", "UpdateSubresource", "ResolveSubresource", "GenerateMips",
                          "ClearRenderTargetView", "ClearUnorderedAccessViewUint",
                          "ClearUnorderedAccessViewFloat", "ClearDepthStencilView", "Flush"}) {
        EXPECT_TRUE(contains(check.implemented, m)) << m;
    }
    // Map at slot 14 maps a dynamic buffer.
    D3D11_BUFFER_DESC d = {
        64, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *b = nullptr;
    // D3D11_MAP_WRITE_DISCARD is allowed only on a dynamic resource with CPU write access, as
    // described above.
    ASSERT_EQ(device->CreateBuffer(&d, nullptr, &b), S_OK);
    auto map = reinterpret_cast<HRESULT (*)(void *, ID3D11Resource *, UINT, D3D11_MAP, UINT,
                                            D3D11_MAPPED_SUBRESOURCE *)>(zuvo_com_method(c1, 14));
    D3D11_MAPPED_SUBRESOURCE m = {};
    EXPECT_EQ(map(c1, b, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    EXPECT_NE(m.pData, nullptr);
    auto unmap =
        reinterpret_cast<void (*)(void *, ID3D11Resource *, UINT)>(zuvo_com_method(c1, 15));
    unmap(c1, b, 0);
    // IUnknown has three methods, the device child four and the resource three, so the buffer's
    // own GetDesc is slot 10.
    auto get_desc = reinterpret_cast<void (*)(void *, D3D11_BUFFER_DESC *)>(zuvo_com_method(b, 10));
    // Starting from zero means the 64 checked below can only have been written by the call.
    D3D11_BUFFER_DESC got = {};
    get_desc(b, &got);
    EXPECT_EQ(got.ByteWidth, 64u);
    b->Release();
    c1->Release();
    d1->Release();
}

} // namespace
