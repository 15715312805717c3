// The screen readback ring against plain Vulkan on lavapipe: 300 frames
// of 1024 x 768, each a clear plus 100 triangles drawn on the renderer's
// Direct3D 11 device, submitted as one full-frame readback, polled without
// waiting and reaped into a fake scan-out buffer as BGRX pixels; the
// reference, in the same run, renders the same frame through plain Vulkan,
// copies it into a host-visible buffer, waits on a fence and copies it out.
// Reported: the ring's frame rate over the reference's (the goal is 0.8 or
// more) and the time the submit and poll calls themselves take per frame
// over the reference's frame time (the goal is below 0.1), and that time
// split into the submit, the poll that reaps the frame (the copy out of the
// staging) and the polls that found it still pending, with how many of
// those a frame took: the loop below polls again after every yield, far
// more often than once per display refresh. Each call is timed on its own,
// so each carries the cost of one clock reading too; that cost, measured
// in the same run as an empty interval timed after a yield, is reported
// with the share of the reference frame the calls take without it.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <vector>

#include "d3d11-scene.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"

namespace
{

using namespace d3d11_scene;
using Clock = std::chrono::steady_clock;

constexpr int frames = 300;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds spent in the ring's calls, by kind.
struct Cost {
    double submit = 0, ready = 0, pending = 0;
    double pending_polls = 0;
    double total() const { return submit + ready + pending; }
};

// The renderer with one host surface whose Direct3D 11 resource is the
// scene's target.
struct Ring {
    VMSVGA3DDxvk *dxvk = nullptr;
    VMSVGA3DDxvkSurface *host = nullptr;
    LayerScene scene{1};
    bool open()
    {
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(0, 0, false, &err);
        if (!dxvk || !vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) ||
            !scene.open(static_cast<ID3D11Device *>(dxvk->d3d11_device),
                        static_cast<ID3D11DeviceContext *>(dxvk->d3d11_context))) {
            return false;
        }
        host = vmsvga3d_dxvk_renderer_surface_create(dxvk, 1);
        if (!host) {
            return false;
        }
        scene.target()->AddRef();
        host->d3d11_resource = scene.target();
        host->d3d11_resident = true;
        VMSVGA3DD3D10CreateDesc &d = host->d3d11_desc;
        d.valid = true;
        d.resource_dimension = 3;
        d.width = W;
        d.height = H;
        d.mip_levels = 1;
        d.array_size = 1;
        d.format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.sample_count = 1;
        return true;
    }
    ~Ring()
    {
        if (host) {
            vmsvga3d_dxvk_release(&host->d3d11_resource);
            vmsvga3d_dxvk_renderer_surface_destroy(host);
        }
        vmsvga3d_dxvk_renderer_destroy(dxvk);
    }
    // One frame rendered, submitted and reaped into SCANOUT; the seconds
    // spent in the submit and poll calls are added to *COST.
    bool frame(std::vector<uint8_t> &scanout, Cost *cost)
    {
        scene.frame(false);
        const VMSVGA3DD3D9Rect full = {0, 0, int32_t(W), int32_t(H)};
        uint64_t seq = 0;
        Clock::time_point t0 = Clock::now();
        if (vmsvga3d_dxvk_renderer_d3d11_screen_readback_submit(
                dxvk, host, 0, &full, 1, W, H, &seq) != VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED) {
            return false;
        }
        cost->submit += since(t0);
        VMSVGA3DScreenReadbackTarget target = {scanout.data(), 4, W * 4, scanout.size()};
        VMSVGA3DD3D9Rect rects[32];
        for (;;) {
            uint32_t count = 0;
            uint64_t done = 0;
            t0 = Clock::now();
            VMSVGA3DDxvkScreenReadbackPollResult r =
                vmsvga3d_dxvk_renderer_d3d11_screen_readback_poll_internal(
                    dxvk, host, false, &target, rects, 32, &count, seq, &done, true);
            double spent = since(t0);
            if (r == VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY) {
                cost->ready += spent;
                return true;
            }
            cost->pending += spent;
            cost->pending_polls++;
            if (r != VMSVGA3D_DXVK_SCREEN_READBACK_POLL_PENDING) {
                return false;
            }
            g_thread_yield();
        }
    }
};

// Seconds one empty interval timed as the calls are takes, right after a
// yield as most polls are.
double timer_overhead()
{
    constexpr int samples = 20000;
    double spent = 0;
    for (int i = 0; i < samples; i++) {
        g_thread_yield();
        Clock::time_point t0 = Clock::now();
        spent += since(t0);
    }
    return spent / samples;
}

void BM_ScreenReadbackRingAgainstPlainVulkan(benchmark::State &state)
{
    Ring ring;
    PlainScene plain(1, true);
    if (!ring.open() || !plain.open()) {
        state.SkipWithError("no device");
        return;
    }
    std::vector<uint8_t> scanout(size_t(W) * H * 4), reference(size_t(W) * H * 4);
    Cost cost;
    // Warm: pipelines and the staging texture exist before timing.
    if (!ring.frame(scanout, &cost)) {
        state.SkipWithError("readback failed");
        return;
    }
    plain.frame(reference.data());
    double ring_s = 0, plain_s = 0;
    cost = {};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < frames; i++) {
            if (!ring.frame(scanout, &cost)) {
                state.SkipWithError("readback failed");
                return;
            }
        }
        ring_s += since(t0);
        t0 = Clock::now();
        for (int i = 0; i < frames; i++) {
            plain.frame(reference.data());
        }
        plain_s += since(t0);
    }
    const double n = double(frames) * double(state.iterations());
    state.counters["ring_fps"] = n / ring_s;
    state.counters["plain_fps"] = n / plain_s;
    state.counters["fps_ratio"] = plain_s / ring_s;
    state.counters["submit_poll_us_per_frame"] = 1e6 * cost.total() / n;
    state.counters["submit_poll_share_of_plain_frame"] = cost.total() / plain_s;
    state.counters["submit_us_per_frame"] = 1e6 * cost.submit / n;
    state.counters["reaping_poll_us_per_frame"] = 1e6 * cost.ready / n;
    state.counters["pending_polls_us_per_frame"] = 1e6 * cost.pending / n;
    state.counters["pending_polls_per_frame"] = cost.pending_polls / n;
    // Every frame times one submit, one reaping poll and its pending polls.
    const double timer = timer_overhead();
    const double untimed = cost.total() - timer * (2 * n + cost.pending_polls);
    state.counters["timer_ns_per_timed_call"] = 1e9 * timer;
    state.counters["submit_poll_us_per_frame_without_timer"] = 1e6 * untimed / n;
    state.counters["submit_poll_share_of_plain_frame_without_timer"] = untimed / plain_s;
}
BENCHMARK(BM_ScreenReadbackRingAgainstPlainVulkan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace
