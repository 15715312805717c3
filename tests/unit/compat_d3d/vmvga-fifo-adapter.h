// An adapter state with 3D and a FIFO of its own, outside any machine:
// each command runs straight from the ring, with the diagnostic capture on,
// and what it printed is returned.
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vmware_vga.h"
#include "compat/d3d/test-hooks.h"
#include "hw/display/svga3d/svga3d.h"
#include "util/error.h"

constexpr uint32_t kFifoMin = 64, kFifoMax = 64 + 64 * 4096;

class FifoAdapter
{
  public:
    FifoAdapter()
        : d(std::make_unique<pci_vmsvga_state_s>()), s(&d->chip),
          words(std::make_unique<uint32_t[]>(kFifoMax / 4))
    {
        s->fifo = words.get();
        s->fifo_size = kFifoMax;
        s->fifo_min = kFifoMin;
        s->fifo_max = kFifoMax;
        s->fifo[SVGA_FIFO_MIN] = kFifoMin;
        s->fifo[SVGA_FIFO_MAX] = kFifoMax;
        s->fifo_stop = kFifoMin;
    }
    ~FifoAdapter()
    {
        vmsvga3d_layer_reset(s);
        g_free(s->d3d_payload_scratch);
    }
    // Runs one command with its payload; what it printed.
    std::string run(uint32_t cmd, const std::vector<uint32_t> &payload)
    {
        std::vector<uint32_t> w = {cmd, uint32_t(4 * payload.size())};
        w.insert(w.end(), payload.begin(), payload.end());
        for (size_t i = 0; i < w.size(); i++) {
            s->fifo[kFifoMin / 4 + i] = w[i];
        }
        s->fifo_stop = kFifoMin;
        int32_t len = int32_t(w.size());
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        uint32_t id = vmsvga_fifo_read(s);
        EXPECT_TRUE(vmsvga3d_fifo_command_impl(s, 0xFFFFFFFFu, id, &len, kFifoMin));
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        return testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<pci_vmsvga_state_s> d;
    vmsvga_state_s *s;

  private:
    std::unique_ptr<uint32_t[]> words;
};

// The adapter with the build's renderer made for it and the layer's test
// hooks reset around each test.
class FifoRendererTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vmsvga3d_set_renderer(nullptr);
        zuvo_d3d_test::reset();
        a.s->svga3d_capable = true;
        Error *err = nullptr;
        a.s->dxvk = vmsvga3d_dxvk_create(0, 0, false, &err);
        ASSERT_NE(a.s->dxvk, nullptr) << (err ? error_get_pretty(err) : "");
    }
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        vmsvga3d_reset(a.s);
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        a.s->dxvk = nullptr;
        zuvo_d3d_test::reset();
    }
    // A one-level surface defined by the SVGA3D command, as a guest does.
    void define_surface(uint32_t sid, uint32_t format, uint32_t flags, uint32_t w, uint32_t h)
    {
        a.run(SVGA_3D_CMD_SURFACE_DEFINE, {sid, flags, format, 1, 0, 0, 0, 0, 0, w, h, 1});
        ASSERT_NE(surface(sid), nullptr);
    }
    VMSVGA3DSurface *surface(uint32_t sid) { return a.s->svga3d->surfaces[sid]; }

    FifoAdapter a;
};
