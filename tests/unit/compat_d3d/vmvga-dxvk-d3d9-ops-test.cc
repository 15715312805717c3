// The draw path's Direct3D 9 bindings on the real layer (lavapipe), as the
// layer's call log sees them: stream sources at the vertex-buffer ring's
// window, the binding cache skipping repeats, index buffers, stream
// frequencies and the vertex-declaration cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmvga-d3d9-buffer-fixture.h"

namespace
{

class D3D9OpsTest : public D3D9BufferFixture
{
  protected:
    D3D9OpsTest() : D3D9BufferFixture(20) {}
    VMSVGA3DDxvkSurface *buffer(uint32_t length, bool index)
    {
        return D3D9BufferFixture::buffer(length, kDynamic | kWriteOnly, index);
    }
    // The calls of METHOD since the last look, with their arguments.
    static std::vector<std::string> calls(const char *method)
    {
        std::vector<std::string> out;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            if (c.method == method) {
                out.push_back(c.arguments);
            }
        }
        return out;
    }
    static std::string stream_args(uint32_t stream, const void *buffer, uint32_t offset,
                                   uint32_t stride)
    {
        char b[160];
        snprintf(b, sizeof(b), "stream=%u buffer=%p offset=%u stride=%u", stream, buffer, offset,
                 stride);
        return b;
    }
};

// The guest's offset lands in the ring's current window; a repeat makes no
// call, a moved window does.
TEST_F(D3D9OpsTest, StreamSourceFollowsTheRingWindow)
{
    VMSVGA3DDxvkSurface *vb = buffer(65536, false);
    std::vector<uint8_t> shadow(65536);
    auto rewrite = [&] {
        ASSERT_TRUE(vmsvga3d_dxvk_surface_defer_buffer_range(vb, 0, 65536));
        ASSERT_TRUE(vmsvga3d_dxvk_renderer_surface_flush_buffer_range_bounded(
            dxvk, vb, shadow.data(), shadow.size(), true, VMSVGA3D_DXVK_BUFFER_FLUSH_DRAW, 0));
        vmsvga3d_dxvk_surface_mark_buffer_drawn_all(vb);
    };
    for (int i = 0; i < 6; i++) {
        rewrite();
    }
    ASSERT_EQ(vb->d3d9_ring_base, 65536u);
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    rewrite();
    void *resource = vb->d3d9_resource;
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, vb, 12, 32));
    EXPECT_EQ(calls("SetStreamSource"),
              (std::vector<std::string>{stream_args(0, resource, 65548, 32),
                                        stream_args(0, resource, 131084, 32)}));
    // An offset that wraps past 32 bits with the ring base, an index
    // buffer, and a buffer no longer resident fail without a call.
    VMSVGA3DDxvkSurface *ib = buffer(4096, true);
    VMSVGA3DDxvkSurface *gone = buffer(4096, false);
    vmsvga3d_dxvk_renderer_surface_evict(gone);
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, vb, 0xFFFFFFF0u, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, ib, 0, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 1, gone, 0, 32));
    EXPECT_TRUE(calls("SetStreamSource").empty());
    // Null unbinds; streams 32 and up are called every time (the layer
    // refuses them, and nothing is recorded).
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_source(dxvk, 0, nullptr, 0, 0));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 40, vb, 0, 32));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_source(dxvk, 40, vb, 0, 32));
    EXPECT_EQ(calls("SetStreamSource").size(), 3u);
    EXPECT_FALSE(dxvk->d3d9_bound_stream_source[0]);
}

TEST_F(D3D9OpsTest, IndicesAndFrequencyAreFilteredAndFailuresForgotten)
{
    VMSVGA3DDxvkSurface *ib = buffer(4096, true);
    VMSVGA3DDxvkSurface *vb = buffer(4096, false);
    zuvo_d3d_test::call_log_take();
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_FALSE(vmsvga3d_dxvk_set_indices(dxvk, vb));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, nullptr));
    EXPECT_EQ(calls("SetIndices").size(), 2u);
    // A divider of 0 is refused by the device: the entry is forgotten and
    // the next call is made again.
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_FALSE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 0));
    EXPECT_TRUE(vmsvga3d_dxvk_set_stream_frequency(dxvk, 1, 1));
    EXPECT_EQ(calls("SetStreamSourceFreq").size(), 3u);
    // A failed index binding is forgotten the same way.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "SetIndices", 1, E_FAIL);
    EXPECT_FALSE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_TRUE(vmsvga3d_dxvk_set_indices(dxvk, ib));
    EXPECT_EQ(calls("SetIndices").size(), 2u);
}

// Position as FLOAT3 at OFFSET, then the end marker.
std::vector<VMSVGA3DD3D9VertexElement> position(uint16_t offset)
{
    return {{0, offset, 2, 0, 0, 0}, {0xFF, 0, 17, 0, 0, 0}};
}

TEST_F(D3D9OpsTest, DeclarationCacheMakesEachListOnce)
{
    auto a = position(0), b = position(4);
    void *da = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data());
    void *db = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, b.data());
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(da, db);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data()), da);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data()), da);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, b.data()), db);
    EXPECT_EQ(calls("CreateVertexDeclaration").size(), 2u);
    // Bytes past the end marker are not part of the key.
    std::vector<VMSVGA3DD3D9VertexElement> tail = a;
    tail.push_back({3, 3, 3, 3, 3, 3});
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, tail.data()), da);
    // No end marker within 33 elements: nothing made.
    std::vector<VMSVGA3DD3D9VertexElement> endless(40, {0, 0, 2, 0, 0, 0});
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, endless.data()), nullptr);
    EXPECT_TRUE(calls("CreateVertexDeclaration").empty());
    // Binding twice makes one call.
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, da));
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, da));
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, db));
    EXPECT_EQ(calls("SetVertexDeclaration").size(), 2u);
    // Past 256 declarations the cache starts again, and the binding cache
    // forgets the declaration it held.
    for (uint16_t i = 2; i < 256; i++) {
        ASSERT_NE(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, position(4 * i).data()),
                  nullptr);
    }
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_cache_size(dxvk), 256u);
    ASSERT_NE(vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, position(2000).data()), nullptr);
    EXPECT_EQ(vmsvga3d_dxvk_vertex_declaration_cache_size(dxvk), 1u);
    EXPECT_FALSE(dxvk->d3d9_bound_vertex_declaration_valid);
    calls("");
    void *again = vmsvga3d_dxvk_vertex_declaration_get_cached(dxvk, a.data());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(calls("CreateVertexDeclaration").size(), 1u);
    EXPECT_TRUE(vmsvga3d_dxvk_vertex_declaration_bind(dxvk, again));
    EXPECT_EQ(calls("SetVertexDeclaration").size(), 1u);
}

} // namespace
