// Costs on the input core's hot paths: a key through the core into the
// PS/2 keyboard's queue, against delivering the same key straight to the
// chosen handler in the same run (goal: within 3x), and a layout lookup
// against a std::unordered_map lookup of the same pairs (goal: within 1.5x).
#include "util/osdep.h"
#include "hw/core/sysbus.h"
#include "hw/input/ps2.h"
#include "system/runstate.h"
#include "test-devtypes.h"
#include "ui/input.h"
#include "ui/keymaps.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <unordered_map>
#include <vector>

namespace
{
// Times two pairs of rival operations by hand, adding up clock differences over all iterations so
// that each ratio comes from a single run. For keys, a PS/2 keyboard made once on the first call
// receives the event from both paths, and its queue is emptied after each, outside the timed
// spans. For layouts, a generated file and a hash map hold the same 26 pairs and answer the same
// lookups.
PS2KbdState *keyboard()
{
    static PS2KbdState *kbd;
    if (!kbd) {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        test_devtypes_machine();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        DeviceState *dev = zdev_new(TYPE_PS2_KBD_DEVICE);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
        kbd = PS2_KBD_DEVICE(dev);
        device_cold_reset(dev);
    }
    return kbd;
}

// Reads until the queue is empty, however many bytes a key produced, so that neither path starts
// with leftovers from the other.
void drain(PS2KbdState *kbd)
{
    while (!ps2_queue_empty(&kbd->parent_obj)) {
        benchmark::DoNotOptimize(ps2_read_data(&kbd->parent_obj));
    }
}

void BM_KeyThroughTheCoreVersusDelivery(benchmark::State &state)
{
    PS2KbdState *kbd = keyboard();
    using clock = std::chrono::steady_clock;
    clock::duration core{}, direct{};
    bool down = true;
    for (auto _ : state) {
        auto t0 = clock::now();
        zuvo_input_event_send_key_linux(nullptr, 30, down);
        auto t1 = clock::now();
        drain(kbd);
        // Built before the clock is read, so the direct path is charged for delivery and sync
        // only.
        ZuvoInputEvent evt = {.type = INPUT_EVENT_KIND_KEY, .key = {.key = 30, .down = down}};
        auto t2 = clock::now();
        zuvo_input_event_send_impl(nullptr, &evt);
        zuvo_input_event_sync_impl();
        auto t3 = clock::now();
        drain(kbd);
        core += t1 - t0;
        direct += t3 - t2;
        // Both paths send a press in one iteration and a release in the next.
        down = !down;
    }
    double ratio = double(core.count()) / double(direct.count());
    state.counters["core_per_delivery"] = ratio;
    state.counters["goal_max"] = 3;
    state.SetLabel(ratio <= 3 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_KeyThroughTheCoreVersusDelivery);

void BM_LayoutLookupVersusUnorderedMap(benchmark::State &state)
{
    // Every letter of a layout, looked up by keysym.
    std::vector<std::pair<int, int>> pairs;
    std::vector<name2keysym_t> table;
    // The table keeps pointers to these names. Static storage is zeroed, so the second byte of
    // each already ends the string.
    static char names[26][2];
    {
        // The inner scope closes the stream, which puts the whole file on disk before
        // kbd_layout_new reads it.
        std::ofstream f("bench-layout");
        for (int i = 0; i < 26; i++) {
            names[i][0] = char('a' + i);
            table.push_back({names[i], 'a' + i});
            pairs.emplace_back('a' + i, 0x10 + i);
            // The addition binds tighter than the shift, so i = 10 writes "k 0x1a".
            f << names[i] << " 0x" << std::hex << 0x10 + i << "\n";
        }
    }
    // The null name marks the end of the table, which is passed without a length.
    table.push_back({nullptr, 0});
    kbd_layout_t *k = kbd_layout_new(table.data(), "bench-layout", &error_abort);
    std::unordered_map<int, int> map(pairs.begin(), pairs.end());
    using clock = std::chrono::steady_clock;
    clock::duration layout{}, reference{};
    for (auto _ : state) {
        auto t0 = clock::now();
        for (const auto &p : pairs) {
            benchmark::DoNotOptimize(keysym2scancode(k, p.first, nullptr, true));
        }
        auto t1 = clock::now();
        for (const auto &p : pairs) {
            // Every keysym looked up was inserted above, so find does not return end() here.
            benchmark::DoNotOptimize(map.find(p.first)->second);
        }
        auto t2 = clock::now();
        layout += t1 - t0;
        reference += t2 - t1;
    }
    kbd_layout_free(k);
    double ratio = double(layout.count()) / double(reference.count());
    state.counters["layout_per_map"] = ratio;
    state.counters["goal_max"] = 1.5;
    state.SetLabel(ratio <= 1.5 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_LayoutLookupVersusUnorderedMap);
} // namespace
