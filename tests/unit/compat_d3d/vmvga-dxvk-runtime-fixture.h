// The adapter with the real renderer on lavapipe, a framebuffer for its
// DMA and the helpers the legacy runtime tests share: surfaces defined
// through the FIFO, the device's bytes of a level.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmvga-fifo-adapter.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga_dxvk.h"

inline constexpr uint32_t kFb = VMSVGA_GMR_FRAMEBUFFER;

inline constexpr uint32_t kHintTexture = 0x20, kHintRenderTarget = 0x40, kHintVertexBuffer = 0x10;
inline constexpr uint32_t kAutogenMipmaps = 0x400;

class VmvgaDxvkRuntimeTest : public FifoRendererTest
{
  protected:
    void SetUp() override
    {
        FifoRendererTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        a.s->vga.vram_ptr = fb.data();
        a.s->vga.vram_ptr_size = fb.size();
        a.s->vga.vram_size = fb.size();
    }
    void TearDown() override
    {
        FifoRendererTest::TearDown();
        a.s->vga.vram_ptr = nullptr;
    }
    std::string send(uint32_t cmd, const std::vector<uint32_t> &payload)
    {
        return a.run(cmd, payload);
    }
    VMSVGA3DSurface *define_sized(uint32_t sid, uint32_t format, uint32_t flags,
                                  const std::vector<SVGA3dSize> &sizes)
    {
        std::vector<uint32_t> p = {sid, flags, format, uint32_t(sizes.size()), 0, 0, 0, 0, 0};
        for (const SVGA3dSize &size : sizes) {
            p.insert(p.end(), {size.width, size.height, size.depth});
        }
        send(SVGA_3D_CMD_SURFACE_DEFINE, p);
        return surface(sid);
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        return a.s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? a.s->svga3d->surfaces[sid] : nullptr;
    }
    // The command of a DMA between the framebuffer at offset 0 (pitch PITCH)
    // and image 0 of SID.
    static SVGA3dCmdSurfaceDMA dma_cmd(uint32_t sid, uint32_t transfer, uint32_t pitch)
    {
        SVGA3dCmdSurfaceDMA cmd = {};
        cmd.guest.gmrId = kFb;
        cmd.guest.offset = 0;
        cmd.guest.pitch = pitch;
        cmd.host = {sid, 0, 0};
        cmd.transfer = transfer;
        return cmd;
    }
    // Image 0 of HOST straight from the device: ROWS rows of ROW_BYTES.
    std::vector<uint8_t> device_bytes(VMSVGA3DDxvkSurface *host, uint32_t level, uint32_t row_bytes,
                                      uint32_t rows)
    {
        std::vector<uint8_t> out(size_t(row_bytes) * rows);
        EXPECT_TRUE(vmsvga3d_dxvk_surface_readback_level(a.s->dxvk, host, level, out.data(),
                                                         row_bytes, rows));
        return out;
    }
    VMSVGA3DDxvk *dxvk() { return a.s->dxvk; }

    std::vector<uint8_t> fb = std::vector<uint8_t>(64 * 1024);
};
