// Volume and video uploads of the real renderer on the layer (lavapipe):
// every slice of a volume level lands at its place, video images of each
// format reach the device in their own format and convert there exactly
// as the renderer's converters do, and guest shapes that do not fit are
// refused before anything is locked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/display/include/svga3d_protocol_ids.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "vmvga-d3d9-buffer-fixture.h"

namespace
{

constexpr uint32_t ARGB = 21; // D3DFMT_A8R8G8B8

VMSVGA3DD3D9CreateDesc desc(uint32_t type, uint32_t w, uint32_t h, uint32_t depth, uint32_t levels,
                            uint32_t usage, uint32_t format, uint32_t pool)
{
    VMSVGA3DD3D9CreateDesc d = {};
    d.valid = true;
    d.resource_type = type;
    d.width = w;
    d.height = h;
    d.depth = depth;
    d.levels = levels;
    d.usage = usage;
    d.format = format;
    d.pool = pool;
    return d;
}

class TransferTest : public D3D9BufferFixture
{
  protected:
    TransferTest() : D3D9BufferFixture(70) {}
    VMSVGA3DDxvkSurface *make(const VMSVGA3DD3D9ResourcePlan &plan)
    {
        VMSVGA3DDxvkSurface *h =
            vmsvga3d_dxvk_renderer_surface_create(dxvk, first_sid + uint32_t(hosts.size()));
        hosts.push_back(h);
        if (!vmsvga3d_dxvk_surface_materialize(dxvk, h, &plan)) {
            return nullptr;
        }
        zuvo_d3d_test::call_log_take();
        return h;
    }
    // A sampled texture of TYPE (3 texture, 4 volume) with a twin.
    VMSVGA3DDxvkSurface *texture(uint32_t type, uint32_t w, uint32_t h, uint32_t depth,
                                 uint32_t levels, uint32_t format)
    {
        VMSVGA3DD3D9ResourcePlan p = {};
        p.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
        p.primary = desc(type, w, h, depth, levels, 0, format, 0);
        p.bounce = desc(type, w, h, depth, levels, 0, format, 2);
        p.has_bounce = true;
        return make(p);
    }
    VMSVGA3DDxvkSurface *target(uint32_t w, uint32_t h)
    {
        VMSVGA3DD3D9ResourcePlan p = {};
        p.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
        p.primary = desc(1, w, h, 1, 1, 1, ARGB, 0);
        return make(p);
    }
    // The locks, unlocks and device updates since the last look.
    static std::vector<std::string> methods()
    {
        std::vector<std::string> out;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            if (c.method.rfind("Lock", 0) == 0 || c.method.rfind("Unlock", 0) == 0 ||
                c.method.rfind("Update", 0) == 0) {
                out.push_back(c.method);
            }
        }
        return out;
    }
};

typedef HRESULT (*LockBoxFn)(void *self, UINT level, D3DLOCKED_BOX *locked, const D3DBOX *box,
                             DWORD flags);
typedef HRESULT (*UnlockBoxFn)(void *self, UINT level);

// The bytes of level LEVEL of a volume texture (the resource or its twin),
// DEPTH slices of ROWS rows of ROW_BYTES.
std::vector<uint8_t> volume_bytes(void *texture, uint32_t level, uint32_t row_bytes, uint32_t rows,
                                  uint32_t depth)
{
    LockBoxFn lock = nullptr;
    UnlockBoxFn unlock = nullptr;
    std::vector<uint8_t> out;
    if (!VMSVGA3D_DXVK_METHOD(lock, texture, IDirect3DVolumeTexture9, LockBox) ||
        !VMSVGA3D_DXVK_METHOD(unlock, texture, IDirect3DVolumeTexture9, UnlockBox)) {
        return out;
    }
    D3DLOCKED_BOX box = {};
    if (lock(texture, level, &box, nullptr, D3DLOCK_READONLY) != S_OK) {
        return out;
    }
    for (uint32_t z = 0; z < depth; z++) {
        for (uint32_t y = 0; y < rows; y++) {
            const uint8_t *row = static_cast<const uint8_t *>(box.pBits) +
                                 size_t(z) * box.SlicePitch + size_t(y) * box.RowPitch;
            out.insert(out.end(), row, row + row_bytes);
        }
    }
    unlock(texture, level);
    return out;
}

TEST_F(TransferTest, VolumeLevelsLandSliceBySlice)
{
    constexpr uint32_t W = 8, H = 4, D = 3;
    VMSVGA3DDxvkSurface *vol = texture(4, W, H, D, 2, ARGB);
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(vol->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE);
    // Guest slices padded past their rows.
    constexpr uint32_t row = W * 4, slice = row * H + 24;
    std::vector<uint8_t> guest(slice * D);
    for (size_t i = 0; i < guest.size(); i++) {
        guest[i] = uint8_t(i * 41 + 9);
    }
    ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 0, guest.data(), row, H, D, slice));
    EXPECT_EQ(methods(), (std::vector<std::string>{"LockBox", "UnlockBox", "UpdateTexture"}));
    std::vector<uint8_t> want;
    for (uint32_t z = 0; z < D; z++) {
        want.insert(want.end(), guest.begin() + z * slice, guest.begin() + z * slice + row * H);
    }
    EXPECT_EQ(volume_bytes(vol->d3d9_bounce, 0, row, H, D), want);
    // The device copy, read through the layer's permissive lock of a
    // default-pool level (which its contract checker would report).
    zuvo_d3d_test::contract_checker_enable(false);
    EXPECT_EQ(volume_bytes(vol->d3d9_resource, 0, row, H, D), want) << "on the device";
    // Level 1 (4 x 2 x 1).
    ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 1, guest.data(), 16, 2, 1, 32));
    EXPECT_EQ(volume_bytes(vol->d3d9_resource, 1, 16, 2, 1),
              std::vector<uint8_t>(guest.begin(), guest.begin() + 32));
    zuvo_d3d_test::contract_checker_enable(true);
    methods();
    // Refused before a lock: a level past the count, slices closer than
    // their rows. Rows wider than the locked pitch: locked, unlocked,
    // refused, nothing moved to the device.
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 2, guest.data(), 16, 2, 1, 32));
    EXPECT_FALSE(
        vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 0, guest.data(), row, H, D, row * H - 1));
    // More slices or rows than the level holds, checked against the level.
    EXPECT_FALSE(
        vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 0, guest.data(), row, H, D + 1, slice));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 1, guest.data(), 16, 3, 1, 48));
    EXPECT_TRUE(methods().empty());
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, vol, 1, guest.data(), 64, 2, 1, 128));
    EXPECT_EQ(methods(), (std::vector<std::string>{"LockBox", "UnlockBox"}));
}

// A row count past the level (block rows for a block format) is refused
// before the lock, on the upload and on the readback.
TEST_F(TransferTest, RowsPastTheLevelAreRefused)
{
    constexpr uint32_t DXT1 = 0x31545844;
    VMSVGA3DDxvkSurface *plain = texture(3, 16, 8, 1, 1, ARGB);
    VMSVGA3DDxvkSurface *block = texture(3, 16, 8, 1, 1, DXT1);
    VMSVGA3DDxvkSurface *rt = target(16, 8);
    ASSERT_TRUE(plain && block && rt);
    std::vector<uint8_t> data(64 * 16);
    methods();
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, plain, 0, data.data(), 64, 9, 1, 64 * 9));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_level(dxvk, block, 0, data.data(), 32, 3, 1, 96));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_readback_level(dxvk, rt, 0, data.data(), 64, 9));
    EXPECT_TRUE(methods().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, plain, 0, data.data(), 64, 8, 1, 64 * 8));
    EXPECT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk, block, 0, data.data(), 32, 2, 1, 64));
    EXPECT_TRUE(vmsvga3d_dxvk_surface_readback_level(dxvk, rt, 0, data.data(), 64, 8));
}

// A guest video image of FORMAT with a pattern, pitch PITCH.
struct Video {
    Video(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch)
    {
        uint64_t size = vmsvga3d_video_bytes_needed(format, w, h, pitch);
        bytes.resize(size);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = uint8_t(i * 89 + 7 + i / 5);
        }
        image.size = {w, h, 1};
        image.pitch = pitch;
        image.plane_size = uint32_t(size);
        image.data_size = uint32_t(size);
        image.data = bytes.data();
    }
    std::vector<uint8_t> bytes;
    VMSVGA3DSurfaceImage image;
};

// Each format in its own device format: the device's conversion of what
// was uploaded equals the renderer's conversion of the guest image, pixel
// for pixel, with padded guest pitches.
TEST_F(TransferTest, VideoImagesReachTheDeviceInTheirOwnFormat)
{
    struct Case {
        uint32_t format;
        uint32_t w, h, pitch;
    };
    const Case cases[] = {
        {SVGA3D_YUY2, 16, 6, 40}, {SVGA3D_UYVY, 8, 4, 16},  {SVGA3D_NV12, 16, 8, 20},
        {SVGA3D_NV12, 6, 6, 6},   {SVGA3D_YV12, 16, 8, 24}, {SVGA3D_YV12, 8, 6, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.format << " " << c.w << "x" << c.h << " pitch " << c.pitch);
        uint32_t d3d9 = vmsvga3d_d3d9_surface_format(c.format);
        VMSVGA3DDxvkSurface *tex = texture(3, c.w, c.h, 1, 1, d3d9);
        ASSERT_NE(tex, nullptr);
        VMSVGA3DDxvkSurface *rt = target(c.w, c.h);
        ASSERT_NE(rt, nullptr);
        Video v(c.format, c.w, c.h, c.pitch);
        ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_video(dxvk, tex, c.format, c.w, c.h,
                                                       v.bytes.data(), c.pitch, v.bytes.size()));
        ASSERT_TRUE(vmsvga3d_dxvk_surface_stretch_rect(dxvk, tex, 0, nullptr, rt, 0, nullptr, 0));
        std::vector<uint8_t> device(size_t(c.w) * c.h * 4);
        ASSERT_TRUE(vmsvga3d_dxvk_surface_readback_level(dxvk, rt, 0, device.data(), c.w * 4, c.h));
        std::vector<uint8_t> want(device.size());
        ASSERT_TRUE(vmsvga3d_video_to_bgra(c.format, &v.image, want.data(), want.size()));
        EXPECT_EQ(device, want);
        // The image path of the runtime takes the same road.
        ASSERT_TRUE(vmsvga3d_dxvk_upload_image(dxvk, tex, c.format, 0, &v.image));
    }
}

// Shapes the guest controls, all checked in 64 bits before a lock.
TEST_F(TransferTest, VideoShapesThatDoNotFitAreRefusedBeforeALock)
{
    VMSVGA3DDxvkSurface *nv12 = texture(3, 16, 8, 1, 1, vmsvga3d_d3d9_surface_format(SVGA3D_NV12));
    VMSVGA3DDxvkSurface *yuy2 = texture(3, 16, 8, 1, 1, vmsvga3d_d3d9_surface_format(SVGA3D_YUY2));
    VMSVGA3DDxvkSurface *argb = texture(3, 16, 8, 1, 1, ARGB);
    ASSERT_TRUE(nv12 && yuy2 && argb);
    std::vector<uint8_t> data(64 * 1024);
    struct Bad {
        const char *why;
        VMSVGA3DDxvkSurface *host;
        uint32_t format, w, h, pitch;
        uint64_t size;
    };
    const Bad cases[] = {
        {"odd width", yuy2, SVGA3D_YUY2, 15, 8, 32, 256},
        {"pitch below the row", yuy2, SVGA3D_YUY2, 16, 8, 31, 4096},
        {"data short by one byte", yuy2, SVGA3D_YUY2, 16, 8, 32, 255},
        {"odd planar height", nv12, SVGA3D_NV12, 16, 7, 16, 4096},
        {"odd planar pitch", nv12, SVGA3D_NV12, 16, 8, 17, 4096},
        {"planar data short by one byte", nv12, SVGA3D_NV12, 16, 8, 16, 191},
        {"planar size past 32 bits", nv12, SVGA3D_NV12, 16, 0x10000, 0x10000, 1ull << 40},
        {"zero height", nv12, SVGA3D_NV12, 16, 0, 16, 4096},
        {"wider than the texture", yuy2, SVGA3D_YUY2, 32, 8, 64, 4096},
        {"taller than the texture", nv12, SVGA3D_NV12, 16, 16, 16, 4096},
        {"format the texture does not hold", nv12, SVGA3D_YUY2, 16, 8, 32, 4096},
        {"not a video format", argb, SVGA3D_A8R8G8B8, 16, 8, 64, 4096},
    };
    methods();
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.why);
        EXPECT_FALSE(vmsvga3d_dxvk_surface_upload_video(dxvk, b.host, b.format, b.w, b.h,
                                                        data.data(), b.pitch, b.size));
        EXPECT_TRUE(methods().empty());
    }
}

} // namespace
