// Fixture of the legacy 3D command tests: an adapter with 3D over a FIFO of
// its own, the recording renderer as its host renderer, and a framebuffer
// of 64 KiB standing in for guest memory (GMR 0xFFFFFFFE).
#pragma once

#include "hw_display/vmvga/fixture.h"
#include "hw_display/svga3d/recording-renderer.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class VmvgaLegacyTest : public ::testing::Test
{
  protected:
    static constexpr uint32_t kMin = 64, kMax = 64 + 64 * 4096;
    static constexpr uint32_t kFramebuffer = 64 * 1024;

    void SetUp() override
    {
        RecordingRenderer::install();
        a.s->svga3d_capable = true;
        a.s->dxvk = vmsvga3d_dxvk_create(0, 0, false, nullptr);
        a.s->vga.vram_ptr = fb.data();
        a.s->vga.vram_ptr_size = fb.size();
        a.s->vga.vram_size = fb.size();
    }
    void TearDown() override
    {
        vmsvga3d_reset(a.s.get());
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        a.s->dxvk = nullptr;
        a.s->vga.vram_ptr = nullptr;
        vmsvga3d_set_renderer(nullptr);
        EXPECT_EQ(RecordingRenderer::live_surfaces, 0);
    }

    // Runs command CMD with PAYLOAD, announced as SIZE bytes (default: the
    // payload's); what it printed.
    std::string send(uint32_t cmd, const std::vector<uint32_t> &payload, int64_t size = -1)
    {
        uint32_t bytes = size >= 0 ? (uint32_t)size : (uint32_t)(4 * payload.size());
        std::vector<uint32_t> w = {cmd, bytes};
        w.insert(w.end(), payload.begin(), payload.end());
        w.resize(2 + (bytes + 3) / 4);
        a.place(kMin, w);
        int32_t len = 0;
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(a.dispatch(kMin, (int32_t)w.size(), &len));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(len, 0) << err;
        return err;
    }
    // A one-level 2D surface SID of FORMAT.
    VMSVGA3DSurface *define(uint32_t sid, uint32_t format, uint32_t w, uint32_t h,
                            uint32_t flags = 0)
    {
        send(SVGA_3D_CMD_SURFACE_DEFINE, {sid, flags, format, 1, 0, 0, 0, 0, 0, w, h, 1});
        return surface(sid);
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        return a.s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? a.s->svga3d->surfaces[sid] : nullptr;
    }

    FakeFifoAdapter a{kMin, kMax};
    std::vector<uint8_t> fb = std::vector<uint8_t>(kFramebuffer);
};
