// Pointer events through the HID core: a relative move routed by the input
// core into the mouse's queue, its sync, and the poll that turns it into a
// report, against pushing and popping the same records through a plain
// 16-entry ring in the same run (goal: at least a fifth of its rate).
#include "util/osdep.h"
#include "hw/input/hid.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

namespace
{

int changed;

HIDState *mouse()
{
    static HIDState hs;
    static bool ready;
    if (!ready) {
        ready = true;
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        hid_init(&hs, HID_MOUSE, [](HIDState *) { changed++; });
        hid_reset(&hs);
    }
    return &hs;
}

void BM_HidPointerEventSyncPoll(benchmark::State &state)
{
    HIDState *hs = mouse();
    uint8_t report[4];
    int i = 0;
    for (auto _ : state) {
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_X, (i & 7) + 1);
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, -((i & 3) + 1));
        // Alternate the left button so that every batch is its own entry.
        zuvo_input_queue_btn(nullptr, INPUT_BUTTON_LEFT, i & 1);
        zuvo_input_event_sync();
        benchmark::DoNotOptimize(hid_pointer_poll(hs, report, sizeof report));
        benchmark::DoNotOptimize(report);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidPointerEventSyncPoll);

void BM_PlainRingPushPop(benchmark::State &state)
{
    HIDPointerEvent ring[16] = {};
    unsigned head = 0, n = 0;
    uint8_t report[4];
    int i = 0;
    for (auto _ : state) {
        HIDPointerEvent &e = ring[(head + n) & 15];
        e.xdx = (i & 7) + 1;
        e.ydy = -((i & 3) + 1);
        e.buttons_state = i & 1;
        n++;
        benchmark::DoNotOptimize(ring);
        const HIDPointerEvent &out = ring[head & 15];
        report[0] = uint8_t(out.buttons_state);
        report[1] = uint8_t(out.xdx);
        report[2] = uint8_t(out.ydy);
        report[3] = 0;
        head++;
        n--;
        benchmark::DoNotOptimize(report);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRingPushPop);

} // namespace
