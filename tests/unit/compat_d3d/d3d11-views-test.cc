// View creation of the four kinds from one table: every dimension against
// resources that have it and resources that do not, ranges one past the
// resource, buffer flags (raw, append, counter) and read-only depth flags.
#include "d3d-test-util.h"

namespace
{

// Checks which view descriptions a Direct3D 11 device accepts, and that a clear through a volume
// view reaches just the slices it names. The first three tests build the same six resources with
// one bind flag, then walk a table whose rows give a resource, a dimension, the words of the
// description and the expected HRESULT. Res links the rows to the resources: it is the index under
// which make stores each one in Resources, which holds the references until the test ends. The
// last test makes its own volumes and reads them back through staging copies.
enum Res { tex1d_array, tex2d_array, tex2d_cube, tex3d, buf_raw, buf_structured };

struct Resources {
    // Indexed by Res, so a new enumerator needs a larger array. The slots start null, which lets
    // the destructor clean up after a make that stopped halfway.
    ID3D11Resource *r[6] = {};
    ~Resources()
    {
        for (ID3D11Resource *x : r) {
            if (x) {
                x->Release();
            }
        }
    }
};

// The sizes made here are what the tables' limits are computed from, so changing one means
// recomputing rows. A failed ASSERT returns from this helper alone, not from the test, hence the
// ASSERT_NO_FATAL_FAILURE around each call.
void make(ID3D11Device *device, UINT bind, Resources *out)
{
    // 3 mip levels and 4 array slices: the valid mips are 0 to 2, the valid slices 0 to 3. The 2D
    // array below has the same counts.
    D3D11_TEXTURE1D_DESC t1 = {16,   3, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
                               bind, 0, 0};
    ID3D11Texture1D *a = nullptr;
    ASSERT_EQ(device->CreateTexture1D(&t1, nullptr, &a), S_OK);
    out->r[tex1d_array] = a;
    D3D11_TEXTURE2D_DESC t2 = {
        16, 16, 3, 4, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, bind, 0, 0};
    ID3D11Texture2D *b = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&t2, nullptr, &b), S_OK);
    out->r[tex2d_array] = b;
    // Twelve slices are two cubes of six faces. The pointer b can be reused because rs already
    // holds the reference to the first texture.
    t2.ArraySize = 12;
    t2.MiscFlags = D3D11_RESOURCE_MISC_TEXTURECUBE;
    ASSERT_EQ(device->CreateTexture2D(&t2, nullptr, &b), S_OK);
    out->r[tex2d_cube] = b;
    // Depth halves with each level: 8 slices in mip 0, 4 in mip 1.
    D3D11_TEXTURE3D_DESC t3 = {8,    8, 8, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
                               bind, 0, 0};
    ID3D11Texture3D *c = nullptr;
    ASSERT_EQ(device->CreateTexture3D(&t3, nullptr, &c), S_OK);
    out->r[tex3d] = c;
    D3D11_BUFFER_DESC bd = {
        256, D3D11_USAGE_DEFAULT, bind, 0, D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS, 0};
    ID3D11Buffer *d = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &d), S_OK);
    out->r[buf_raw] = d;
    bd.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
    // 256 bytes at a stride of 16 give 16 structures, while the raw buffer holds 64 words of 4
    // bytes.
    bd.StructureByteStride = 16;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &d), S_OK);
    out->r[buf_structured] = d;
}

struct SrvRow {
    Res res;
    D3D11_SRV_DIMENSION dim;
    // For textures these are first mip, mip count, first slice and slice count (cubes for a cube
    // array); for buffers first element, element count and, with BUFFEREX, flags.
    UINT a, b, c, d; // the union's words in order
    DXGI_FORMAT format;
    HRESULT want;
};

TEST_F(D3D11Test, ShaderResourceViewsOfEveryDimension)
{
    Resources rs;
    ASSERT_NO_FATAL_FAILURE(make(device, D3D11_BIND_SHADER_RESOURCE, &rs));
    const auto U = DXGI_FORMAT_R8G8B8A8_UNORM;
    const auto T = DXGI_FORMAT_R32_TYPELESS;
    const auto F = DXGI_FORMAT_R32_FLOAT;
    // Rows mostly come in pairs around a limit. Mips 1 with count 3 would end at 4 of 3 levels;
    // slices 3+1 fit in 4 and 3+2 do not; R32 elements 60+4 fill the 64 and 61+4 overrun them.
    // UINT32_MAX as a mip count means all the remaining levels, while a count of 0 is refused. For
    // the cube array, 0x2aaaaaab cubes times 6 faces is 2^32 + 2, which wraps to 2 in 32 bits, so
    // a check that multiplies in UINT would wrongly accept it.
    const SrvRow rows[] = {
        {tex1d_array, D3D11_SRV_DIMENSION_TEXTURE1D, 0, 3, 0, 0, U, S_OK},
        {tex1d_array, D3D11_SRV_DIMENSION_TEXTURE1D, 1, 3, 0, 0, U, E_INVALIDARG},
        {tex1d_array, D3D11_SRV_DIMENSION_TEXTURE1DARRAY, 1, UINT32_MAX, 1, 3, U, S_OK},
        {tex1d_array, D3D11_SRV_DIMENSION_TEXTURE1DARRAY, 0, 1, 1, 4, U, E_INVALIDARG},
        {tex1d_array, D3D11_SRV_DIMENSION_TEXTURE2D, 0, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE2D, 2, 1, 0, 0, U, S_OK},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE2D, 3, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE2DARRAY, 0, 3, 3, 1, U, S_OK},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE2DARRAY, 0, 3, 3, 2, U, E_INVALIDARG},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE2DARRAY, 0, 0, 0, 1, U, E_INVALIDARG},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURE3D, 0, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_array, D3D11_SRV_DIMENSION_TEXTURECUBE, 0, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_cube, D3D11_SRV_DIMENSION_TEXTURECUBE, 0, 3, 0, 0, U, S_OK},
        {tex2d_cube, D3D11_SRV_DIMENSION_TEXTURECUBEARRAY, 0, 3, 6, 1, U, S_OK},
        {tex2d_cube, D3D11_SRV_DIMENSION_TEXTURECUBEARRAY, 0, 3, 6, 2, U, E_INVALIDARG},
        {tex2d_cube, D3D11_SRV_DIMENSION_TEXTURECUBEARRAY, 0, 3, 0, 0x2aaaaaab, U, E_INVALIDARG},
        {tex3d, D3D11_SRV_DIMENSION_TEXTURE3D, 1, 1, 0, 0, U, S_OK},
        {tex3d, D3D11_SRV_DIMENSION_TEXTURE3D, 0, 3, 0, 0, U, E_INVALIDARG},
        {tex3d, D3D11_SRV_DIMENSION_TEXTURE2DARRAY, 0, 1, 0, 1, U, E_INVALIDARG},
        {tex3d, D3D11_SRV_DIMENSION_BUFFER, 0, 1, 0, 0, U, E_INVALIDARG},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFER, 60, 4, 0, 0, F, S_OK},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFER, 61, 4, 0, 0, F, E_INVALIDARG},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFER, 0, 0, 0, 0, F, E_INVALIDARG},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFEREX, 0, 64, D3D11_BUFFEREX_SRV_FLAG_RAW, 0, T, S_OK},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFEREX, 0, 64, D3D11_BUFFEREX_SRV_FLAG_RAW, 0, F,
         E_INVALIDARG},
        {buf_raw, D3D11_SRV_DIMENSION_BUFFEREX, 0, 64, 2, 0, T, E_INVALIDARG},
        {buf_structured, D3D11_SRV_DIMENSION_BUFFEREX, 0, 64, D3D11_BUFFEREX_SRV_FLAG_RAW, 0, T,
         E_INVALIDARG},
        {buf_raw, D3D11_SRV_DIMENSION_TEXTURE2D, 0, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_array, 0, 0, 1, 0, 0, U, E_INVALIDARG},
        {tex2d_array, 12, 0, 1, 0, 0, U, E_INVALIDARG},
    };
    for (const SrvRow &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "resource " << row.res << " dimension " << row.dim << " words " << row.a
                     << "," << row.b << "," << row.c << "," << row.d);
        D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
        d.Format = row.format;
        d.ViewDimension = row.dim;
        UINT words[4] = {row.a, row.b, row.c, row.d};
        // TextureCubeArray has four UINTs, so copying through it sets all the words whichever
        // dimension the row names. The assertion stops the build if the two sizes ever differ.
        static_assert(sizeof(d.TextureCubeArray) == sizeof(words));
        memcpy(&d.TextureCubeArray, words, sizeof(words));
        if (row.dim == D3D11_SRV_DIMENSION_BUFFEREX) {
            d.BufferEx = {row.a, row.b, row.c};
        }
        ID3D11ShaderResourceView *v = nullptr;
        EXPECT_EQ(device->CreateShaderResourceView(rs.r[row.res], &d, &v), row.want);
        // A refused call must leave the pointer null, not just return an error.
        EXPECT_EQ(v != nullptr, row.want == S_OK);
        if (v) {
            D3D11_SHADER_RESOURCE_VIEW_DESC back;
            v->GetDesc(&back);
            // The whole structure is compared, including words the dimension doesn't use, so
            // GetDesc must return the description as given: a mip count of UINT32_MAX comes back
            // as UINT32_MAX, not as the resolved number.
            EXPECT_EQ(memcmp(&back, &d, sizeof(d)), 0);
            v->Release();
        }
    }
    // Without a description: the whole texture; a buffer needs one.
    ID3D11ShaderResourceView *v = nullptr;
    EXPECT_EQ(device->CreateShaderResourceView(rs.r[tex2d_cube], nullptr, &v), S_OK);
    v->Release();
    EXPECT_EQ(device->CreateShaderResourceView(rs.r[buf_raw], nullptr, &v), E_INVALIDARG);
}

struct UavRow {
    Res res;
    D3D11_UAV_DIMENSION dim;
    // For buffers first element, element count and flags; for arrays and volumes mip, first slice
    // and slice count. There is no mip count, since such a view covers a single level.
    UINT a, b, c;
    DXGI_FORMAT format;
    HRESULT want;
};

TEST_F(D3D11Test, UnorderedAccessViewsWithBufferFlags)
{
    Resources rs;
    ASSERT_NO_FATAL_FAILURE(make(device, D3D11_BIND_UNORDERED_ACCESS, &rs));
    const auto U = DXGI_FORMAT_R8G8B8A8_UNORM;
    const auto T = DXGI_FORMAT_R32_TYPELESS;
    const auto N = DXGI_FORMAT_UNKNOWN;
    // Raw elements are 4-byte words, so 0+64 fits and 1+64 does not. Structured rows use the
    // UNKNOWN format, the stride giving the element size; append and counter pass singly but not
    // together, and 8 lies past the defined flag bits. Mip 1 of the volume has 4 slices, so a
    // count of 5 fails, while UINT32_MAX from slice 7 of mip 0 takes the one slice left.
    const UavRow rows[] = {
        {buf_raw, D3D11_UAV_DIMENSION_BUFFER, 0, 64, D3D11_BUFFER_UAV_FLAG_RAW, T, S_OK},
        {buf_raw, D3D11_UAV_DIMENSION_BUFFER, 1, 64, D3D11_BUFFER_UAV_FLAG_RAW, T, E_INVALIDARG},
        {buf_structured, D3D11_UAV_DIMENSION_BUFFER, 0, 64, D3D11_BUFFER_UAV_FLAG_RAW, T,
         E_INVALIDARG},
        {buf_structured, D3D11_UAV_DIMENSION_BUFFER, 0, 16, D3D11_BUFFER_UAV_FLAG_APPEND, N, S_OK},
        {buf_structured, D3D11_UAV_DIMENSION_BUFFER, 0, 16, D3D11_BUFFER_UAV_FLAG_COUNTER, N, S_OK},
        {buf_structured, D3D11_UAV_DIMENSION_BUFFER, 0, 16,
         D3D11_BUFFER_UAV_FLAG_APPEND | D3D11_BUFFER_UAV_FLAG_COUNTER, N, E_INVALIDARG},
        {buf_raw, D3D11_UAV_DIMENSION_BUFFER, 0, 16, D3D11_BUFFER_UAV_FLAG_COUNTER, N,
         E_INVALIDARG},
        {buf_raw, D3D11_UAV_DIMENSION_BUFFER, 0, 16, 8, N, E_INVALIDARG},
        {tex2d_array, D3D11_UAV_DIMENSION_TEXTURE2DARRAY, 2, 0, 4, U, S_OK},
        {tex2d_array, D3D11_UAV_DIMENSION_TEXTURE2DARRAY, 2, 1, 4, U, E_INVALIDARG},
        {tex3d, D3D11_UAV_DIMENSION_TEXTURE3D, 1, 0, 4, U, S_OK},
        {tex3d, D3D11_UAV_DIMENSION_TEXTURE3D, 1, 0, 5, U, E_INVALIDARG},
        {tex3d, D3D11_UAV_DIMENSION_TEXTURE3D, 0, 7, UINT32_MAX, U, S_OK},
        {tex1d_array, D3D11_UAV_DIMENSION_TEXTURE3D, 0, 0, 1, U, E_INVALIDARG},
        {tex1d_array, D3D11_UAV_DIMENSION_TEXTURE1DARRAY, 0, 3, 1, U, S_OK},
    };
    for (const UavRow &row : rows) {
        SCOPED_TRACE(testing::Message() << "resource " << row.res << " dimension " << row.dim
                                        << " words " << row.a << "," << row.b << "," << row.c);
        D3D11_UNORDERED_ACCESS_VIEW_DESC d = {};
        d.Format = row.format;
        d.ViewDimension = row.dim;
        // Filled by position for textures as well: {2, 0, 4} lands in the union as mip 2, first
        // slice 0, 4 slices.
        d.Buffer = {row.a, row.b, row.c};
        ID3D11UnorderedAccessView *v = nullptr;
        EXPECT_EQ(device->CreateUnorderedAccessView(rs.r[row.res], &d, &v), row.want);
        EXPECT_EQ(v != nullptr, row.want == S_OK);
        if (v) {
            v->Release();
        }
    }
}

TEST_F(D3D11Test, TargetAndDepthViewsTakeOnlyTheirDimensions)
{
    Resources rs;
    ASSERT_NO_FATAL_FAILURE(make(device, D3D11_BIND_RENDER_TARGET, &rs));
    // Slices 2+2 fit in the array's 4 and 2+3 do not; mip 1 of the volume ends at slice 3, so
    // starting at 4 fails. The buffer row's four elements lie well inside its 256 bytes, so its
    // refusal is not about range.
    struct Row {
        Res res;
        D3D11_RTV_DIMENSION dim;
        UINT a, b, c;
        HRESULT want;
    } rows[] = {
        {tex2d_array, D3D11_RTV_DIMENSION_TEXTURE2DARRAY, 1, 2, 2, S_OK},
        {tex2d_array, D3D11_RTV_DIMENSION_TEXTURE2DARRAY, 1, 2, 3, E_INVALIDARG},
        {tex2d_array, D3D11_RTV_DIMENSION_TEXTURE1D, 0, 0, 0, E_INVALIDARG},
        {tex3d, D3D11_RTV_DIMENSION_TEXTURE3D, 1, 3, 1, S_OK},
        {tex3d, D3D11_RTV_DIMENSION_TEXTURE3D, 1, 4, 1, E_INVALIDARG},
        {tex3d, D3D11_RTV_DIMENSION_TEXTURE2D, 0, 0, 0, E_INVALIDARG},
        {tex1d_array, D3D11_RTV_DIMENSION_TEXTURE1DARRAY, 2, 0, 4, S_OK},
        {buf_raw, D3D11_RTV_DIMENSION_BUFFER, 0, 4, 0, E_INVALIDARG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "resource " << row.res << " dimension " << row.dim);
        D3D11_RENDER_TARGET_VIEW_DESC d = {};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = row.dim;
        d.Texture3D = {row.a, row.b, row.c};
        ID3D11RenderTargetView *v = nullptr;
        EXPECT_EQ(device->CreateRenderTargetView(rs.r[row.res], &d, &v), row.want);
        if (v) {
            v->Release();
        }
    }

    ID3D11Texture2D *depth = texture(DXGI_FORMAT_D24_UNORM_S8_UINT, 16, 16, D3D11_USAGE_DEFAULT,
                                     D3D11_BIND_DEPTH_STENCIL, 0);
    ASSERT_NE(depth, nullptr);
    // 1 is read-only depth and 2 read-only stencil, so 0 to 3 are all their combinations and 4 is
    // the first undefined bit.
    for (UINT flags : {0u, 1u, 2u, 3u, 4u}) {
        D3D11_DEPTH_STENCIL_VIEW_DESC d = {};
        d.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
        d.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
        d.Flags = flags;
        ID3D11DepthStencilView *v = nullptr;
        EXPECT_EQ(device->CreateDepthStencilView(depth, &d, &v), flags < 4 ? S_OK : E_INVALIDARG)
            << flags;
        if (v) {
            v->Release();
        }
    }
    depth->Release();
}

// A volume's render-target view clears its own depth slices of its own
// level, the whole level only when it names every slice.
TEST_F(D3D11Test, VolumeTargetViewClearsOnlyItsSlices)
{
    constexpr UINT kSize = 4, kDepth = 4, kMips = 2;
    struct Row {
        UINT mip, first, count;
    };
    // Mip 0 has 4 slices and mip 1 has 2, so {0, 0, 4} and {1, 0, 2} name whole levels and the
    // others part of one.
    const Row rows[] = {{0, 1, 2}, {0, 3, 1}, {0, 0, kDepth}, {1, 1, 1}, {1, 0, 2}};
    for (const Row &row : rows) {
        // A new volume for each row keeps one row's clear out of the next one's result. No initial
        // data is given, yet texels outside the view are expected to read 0.
        D3D11_TEXTURE3D_DESC td = {kSize, kSize, kDepth, kMips, DXGI_FORMAT_R8G8B8A8_UNORM,
                                   D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0};
        ID3D11Texture3D *t = nullptr;
        ASSERT_EQ(device->CreateTexture3D(&td, nullptr, &t), S_OK);
        D3D11_RENDER_TARGET_VIEW_DESC d = {};
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE3D;
        d.Texture3D = {row.mip, row.first, row.count};
        ID3D11RenderTargetView *v = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(t, &d, &v), S_OK);
        const FLOAT red[4] = {1, 0, 0, 1};
        context->ClearRenderTargetView(v, red);
        // The same description is reused because CopyResource needs matching size, levels and
        // format. A staging resource may have no bind flags and needs CPU read access to be
        // mapped.
        td.Usage = D3D11_USAGE_STAGING;
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture3D *staging = nullptr;
        ASSERT_EQ(device->CreateTexture3D(&td, nullptr, &staging), S_OK);
        context->CopyResource(staging, t);
        for (UINT mip = 0; mip < kMips; mip++) {
            D3D11_MAPPED_SUBRESOURCE m;
            // A volume has no array slices, so its subresource index is simply the mip level.
            ASSERT_EQ(context->Map(staging, mip, D3D11_MAP_READ, 0, &m), S_OK);
            const UINT size = kSize >> mip, depth = kDepth >> mip;
            for (UINT z = 0; z < depth; z++) {
                // The other level is checked too, and must stay 0 throughout. For {1, 1, 1} only
                // slice 1 of mip 1 may be red.
                bool cleared = mip == row.mip && z >= row.first && z < row.first + row.count;
                for (UINT y = 0; y < size; y++) {
                    // Rows and slices may be padded in mapped memory, so offsets come from the
                    // returned pitches, not from the texel size.
                    const uint8_t *p = static_cast<const uint8_t *>(m.pData) +
                                       z * m.DepthPitch + y * m.RowPitch;
                    for (UINT x = 0; x < size; x++) {
                        uint32_t got;
                        memcpy(&got, p + x * 4, 4);
                        // Red is stored as bytes ff 00 00 ff in R, G, B, A order, which reads as
                        // 0xff0000ff in a little-endian word.
                        ASSERT_EQ(got, cleared ? 0xff0000ffu : 0u)
                            << "view " << row.mip << "/" << row.first << "/" << row.count
                            << " mip " << mip << " slice " << z << " texel " << x << "," << y;
                    }
                }
            }
            context->Unmap(staging, mip);
        }
        staging->Release();
        v->Release();
        t->Release();
    }
}

} // namespace
