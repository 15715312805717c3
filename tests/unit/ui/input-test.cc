// The input core: handler choice by kind, console and activation, LED and
// mouse-mode notification, the run-state gate, pointer scaling, touch
// slots, and the key queue that spaces keys apart in guest time.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "main-loop-util.h"
#include "test-devtypes.h"
#include "ui/input.h"
#include "ui/kbd-state.h"
#include "zapi/zapi-commands-ui.h"
#include "trace-capture.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/timer.h"

#include <string>
#include <vector>

namespace
{
// Shared log of what reached the handlers, in arrival order. record_event and record_sync append
// to it, take and keys_only empty it, and SetUp clears it so a test starts without entries from
// the one before.
std::vector<std::string> received;

// Takes the place of a real device. Its address is cast to DeviceState * for registration and cast
// back in the recorders, so the pointer must stay opaque in between.
struct Dev {
    const char *name;
};

// Turns one event into a line such as "any:rel 0=5 @0". Keys, buttons and axes appear as raw
// numbers, and the "@index" part is present only when the event came with a console.
void record_event(DeviceState *dev, ZuvoConsole *src, ZuvoInputEvent *evt)
{
    const char *who = reinterpret_cast<Dev *>(dev)->name;
    std::string s = std::string(who) + ":";
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY:
        s += "key " + std::to_string(evt->key.key) + (evt->key.down ? " down" : " up");
        break;
    case INPUT_EVENT_KIND_BTN:
        s += "btn " + std::to_string(evt->btn.button) + (evt->btn.down ? " down" : " up");
        break;
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS:
        s += std::string(evt->type == INPUT_EVENT_KIND_REL ? "rel " : "abs ") +
             std::to_string(evt->move.axis) + "=" + std::to_string(evt->move.value);
        break;
    case INPUT_EVENT_KIND_MTT:
        s += "mtt " + std::to_string(evt->mtt.type) + " slot " + std::to_string(evt->mtt.slot) +
             " id " + std::to_string(evt->mtt.tracking_id);
        // Only a data event carries an axis and a value. A begin therefore reads "t:mtt 0 slot 3
        // id 3", while a position reads "t:mtt 4 slot 3 id 3 0=16383".
        if (evt->mtt.type == INPUT_MULTI_TOUCH_TYPE_DATA) {
            s += " " + std::to_string(evt->mtt.axis) + "=" + std::to_string(evt->mtt.value);
        }
        break;
    default:
        break;
    }
    if (src) {
        s += " @" + std::to_string(zuvo_console_get_index(src));
    }
    received.push_back(s);
}

// A sync callback receives no console, so these lines have no "@index" even when the events before
// them did.
void record_sync(DeviceState *dev)
{
    received.push_back(std::string(reinterpret_cast<Dev *>(dev)->name) + ":sync");
}

// The initializers are positional: name, mask of accepted event kinds, event callback, sync
// callback.
const ZuvoInputHandler keyboard = {"kbd", INPUT_EVENT_MASK_KEY, record_event, record_sync};
const ZuvoInputHandler mouse = {"mouse", INPUT_EVENT_MASK_REL | INPUT_EVENT_MASK_BTN, record_event,
                                record_sync};
// With a null sync callback no ":sync" lines are logged for this handler, which is why the tablet
// tests expect events alone.
const ZuvoInputHandler tablet = {"tablet", INPUT_EVENT_MASK_ABS | INPUT_EVENT_MASK_BTN,
                                 record_event, nullptr};
const ZuvoInputHandler touch = {"touch", INPUT_EVENT_MASK_MTT | INPUT_EVENT_MASK_BTN, record_event,
                                nullptr};

// Joins the log with "; " and empties it, so each call returns just what arrived since the
// previous one.
std::string take()
{
    std::string s;
    for (const std::string &e : received) {
        s += s.empty() ? e : "; " + e;
    }
    received.clear();
    return s;
}

// The guest's clock, stepped by the tests.
int64_t virtual_ns;
// SetUp does not reset the time behind this. It carries on from test to test and only moves
// forward, so tests rely on differences in time and not on absolute values.
int64_t test_virtual_clock()
{
    return virtual_ns;
}

class InputTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        test_devtypes_machine();
        // Static storage keeps the table valid after SetUp returns, because it is registered by
        // address.
        static AccelOpsClass ops = {};
        ops.get_virtual_clock = test_virtual_clock;
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        cpus_register_accel(&ops);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        runstate_init();
        // Input passes in this state, so each test starts with the gate open; tests that pause the
        // machine do it themselves.
        runstate_set(RUN_STATE_RUNNING);
        received.clear();
    }
    void TearDown() override
    {
        // The Dev objects are locals of the test body and are gone by now. Unregistering takes the
        // handlers that refer to them off the list before the next test sends anything.
        for (ZuvoInputHandlerState *s : states) {
            zuvo_input_handler_unregister(s);
        }
    }

    // Registers the handler and remembers its state for TearDown. A handler registered without
    // this helper would stay on the list after the test.
    ZuvoInputHandlerState *add(Dev *dev, const ZuvoInputHandler *h)
    {
        states.push_back(zuvo_input_handler_register(reinterpret_cast<DeviceState *>(dev), h));
        return states.back();
    }

    // Moves the clock first and then runs the timers that have come due, so whatever they send is
    // in the log when this returns.
    static void step_ms(int64_t ms)
    {
        virtual_ns += ms * SCALE_MS;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }

    std::vector<ZuvoInputHandlerState *> states;
};

TEST_F(InputTest, FirstHandlerOfAKindUntilAnotherIsActivated)
{
    Dev k1{"k1"}, k2{"k2"};
    // Static because the notifier callbacks are captureless lambdas, which cannot reach ordinary
    // locals.
    static int led_notes, mode_notes;
    Notifier leds = {}, modes = {};
    leds.notify = [](Notifier *, void *) { led_notes++; };
    modes.notify = [](Notifier *, void *) { mode_notes++; };
    zuvo_input_led_notifier_add(&leds);
    zuvo_add_mouse_mode_change_notifier(&modes);

    ZuvoInputHandlerState *s1 = add(&k1, &keyboard);
    ZuvoInputHandlerState *s2 = add(&k2, &keyboard);
    // Each registration of a keyboard notifies both lists once, giving 2 and 2.
    EXPECT_EQ(led_notes, 2);
    EXPECT_EQ(mode_notes, 2);
    zuvo_input_event_send_key_linux(nullptr, 30, true);
    // Sending a key also syncs, and the sync goes to the handler that got an event: k2 has a sync
    // callback too but logs nothing.
    EXPECT_EQ(take(), "k1:key 30 down; k1:sync");

    // Activation puts s2 ahead of s1 in the search order, so the next key goes to k2. It also
    // counts as one LED and one mouse-mode notification.
    zuvo_input_handler_activate(s2);
    EXPECT_EQ(led_notes, 3);
    zuvo_input_event_send_key_linux(nullptr, 30, false);
    EXPECT_EQ(take(), "k2:key 30 up; k2:sync");

    // Each keyboard keeps its own LEDs; the chosen one's are the console's.
    zuvo_input_handler_set_leds_mask(s1, ZUVO_CAPS_LOCK_LED);
    zuvo_input_handler_set_leds_mask(s2, ZUVO_NUM_LOCK_LED);
    // Both mask changes notify, also the one on s1, which is not the chosen keyboard at this
    // point: 3 + 2 = 5.
    EXPECT_EQ(led_notes, 5);
    EXPECT_EQ(zuvo_input_get_leds_mask(nullptr), uint32_t(ZUVO_NUM_LOCK_LED));
    // Deactivation moves s2 behind s1, so the lookup finds s1 and its caps-lock mask again.
    zuvo_input_handler_deactivate(s2);
    EXPECT_EQ(zuvo_input_get_leds_mask(nullptr), uint32_t(ZUVO_CAPS_LOCK_LED));

    // A pointer change tells only the mouse-mode listeners.
    Dev m{"m"};
    add(&m, &mouse);
    // LED count: 5 plus the deactivation is 6, and the mouse adds nothing. Mode count: two
    // keyboards, activate, deactivate and the mouse make 5.
    EXPECT_EQ(led_notes, 6);
    EXPECT_EQ(mode_notes, 5);
    // Both notifiers live on this stack frame, so they must leave the lists before the test
    // returns.
    zuvo_input_led_notifier_remove(&leds);
    zuvo_remove_mouse_mode_change_notifier(&modes);
    // The last state added is the mouse, whose mask has no key bit, and setting LEDs on it must
    // abort. The statement runs in a child process, so this process keeps its state.
    EXPECT_DEATH(zuvo_input_handler_set_leds_mask(states.back(), 1), "INPUT_EVENT_MASK_KEY");
}

TEST_F(InputTest, BoundHandlersTakeOnlyTheirConsole)
{
    TestGraphicDev *d0 = test_graphic_dev_create("screen0", 1);
    TestGraphicDev *d1 = test_graphic_dev_create("screen1", 1);
    // The expected strings below contain "@0" and "@1", so these two consoles must hold indexes 0
    // and 1 in that order.
    ZuvoConsole *c0 = d0->fakes[0].con, *c1 = d1->fakes[0].con;
    Dev any{"any"}, one{"one"};
    add(&any, &mouse);
    ZuvoInputHandlerState *bound = add(&one, &mouse);
    zuvo_input_handler_bind(bound, "screen1", 0, &error_abort);

    // A handler bound to the event's console wins over unbound ones. Events for c0 find no bound
    // handler and fall to "any", c1 has "one", and an event without a console goes to the unbound
    // mouse.
    zuvo_input_queue_rel(c0, INPUT_AXIS_X, 5);
    zuvo_input_queue_rel(c1, INPUT_AXIS_X, 6);
    zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, 7);
    EXPECT_EQ(take(), "any:rel 0=5 @0; one:rel 0=6 @1; any:rel 1=7");
    // Queued motion is not synced by itself. This one call syncs both mice, since each has
    // received events since its last sync.
    zuvo_input_event_sync();
    EXPECT_EQ(take(), "any:sync; one:sync");

    // Activation does not carry a bound handler to other consoles.
    zuvo_input_handler_activate(bound);
    zuvo_input_queue_rel(c0, INPUT_AXIS_X, 1);
    EXPECT_EQ(take(), "any:rel 0=1 @0");

    // A failed bind leaves the binding as it was.
    Error *err = nullptr;
    zuvo_input_handler_bind(bound, "nosuch", 0, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nosuch' not found");
    error_free(err);
    zuvo_input_queue_rel(c1, INPUT_AXIS_X, 2);
    EXPECT_EQ(take(), "one:rel 0=2 @1");
    // The answer comes from the handler that would take pointer events for the console; for c1
    // that is still the bound relative mouse.
    EXPECT_FALSE(zuvo_input_is_absolute(c1));
    Dev t{"t"};
    ZuvoInputHandlerState *ts = add(&t, &tablet);
    // The tablet is unbound, so activating it puts it ahead of "any" for c0 but cannot displace
    // the mouse bound to c1.
    zuvo_input_handler_activate(ts);
    EXPECT_TRUE(zuvo_input_is_absolute(c0));
    EXPECT_FALSE(zuvo_input_is_absolute(c1)); // its bound mouse comes first
}

TEST_F(InputTest, NothingPassesUnlessTheMachineRunsOrIsSuspended)
{
    Dev k{"k"}, m{"m"};
    add(&k, &keyboard);
    add(&m, &mouse);
    struct Case {
        RunState state;
        bool passes;
    } cases[] = {{RUN_STATE_PAUSED, false},
                 {RUN_STATE_PRELAUNCH, false},
                 {RUN_STATE_SUSPENDED, true},
                 {RUN_STATE_RUNNING, true}};
    // The case order matters at the end: the last state is running, so the key code 0 check after
    // the loop meets an open gate.
    for (const Case &c : cases) {
        runstate_set(c.state);
        // The button is queued without a sync, and the key's sync then covers the mouse as well.
        // When the gate is closed neither the events nor the sync get through, so the log stays
        // empty.
        zuvo_input_queue_btn(nullptr, INPUT_BUTTON_RIGHT, true);
        zuvo_input_event_send_key_linux(nullptr, 2, true);
        // The sync goes to each handler in list order.
        EXPECT_EQ(take(), c.passes ? "m:btn 2 down; k:key 2 down; k:sync; m:sync" : "") << c.state;
    }
    // Key code 0 is no key.
    zuvo_input_event_send_key_linux(nullptr, 0, true);
    // The gate is open here, so the empty log is due to the key code alone, and no sync is sent
    // either.
    EXPECT_EQ(take(), "");
}

TEST_F(InputTest, TraceLinesNameKeysButtonsAndAxes)
{
    Dev k{"k"}, m{"m"}, t{"t"};
    add(&k, &keyboard);
    add(&m, &mouse);
    add(&t, &touch);
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    TraceCapture cap("input_event_*");
    zuvo_input_event_send_key_linux(g.con, 103, true);
    zuvo_input_queue_btn(nullptr, INPUT_BUTTON_TOUCH, false);
    // Button 10 equals INPUT_BUTTON__MAX and has no name. The trace must print "invalid" instead
    // of reading past the name table, and the same goes for axis 2 below.
    zuvo_input_queue_btn(nullptr, InputButton(10), true);
    zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, -3);
    zuvo_input_queue_rel(nullptr, InputAxis(2), 1);
    // No handler here accepts absolute events, yet a trace line is expected, so tracing does not
    // depend on finding a handler. Absolute values print in hex: 255 becomes 0xff.
    ZuvoInputEvent abs = {.type = INPUT_EVENT_KIND_ABS,
                          .move = {.axis = INPUT_AXIS_X, .value = 255}};
    zuvo_input_event_send(nullptr, &abs);
    // The value 1 in the range 0 to 2 is scaled before it is traced: 1 * 32767 / 2 = 16383, or
    // 0x3fff.
    zuvo_input_queue_mtt_abs(nullptr, INPUT_AXIS_Y, 1, 0, 2, 0, 0);
    std::string idx = std::to_string(zuvo_console_get_index(g.con));
    EXPECT_EQ(cap.text(), "input_event_key_zcode con " + idx +
                              ", key zcode up, down 1\n"
                              "input_event_sync \n"
                              "input_event_btn con -1, button touch, down 0\n"
                              "input_event_btn con -1, button invalid, down 1\n"
                              "input_event_rel con -1, axis y, value -3\n"
                              "input_event_rel con -1, axis invalid, value 1\n"
                              "input_event_abs con -1, axis x, value 0xff\n"
                              "input_event_mtt con -1, axis y, value 0x3fff\n");
    take();
}

TEST_F(InputTest, ButtonsAndAbsoluteScaling)
{
    Dev t{"t"};
    add(&t, &tablet);
    // Indexed by button number; each entry is that button's bit in the caller's masks. A zero
    // entry can never show a change.
    static const uint32_t map[INPUT_BUTTON__MAX] = {1, 4, 2, 8, 16, 0, 0, 0, 0, 0};
    // Only bits that differ send an event. From 0x9 to 0xa, bit 0x1 clears (button 0 up), bit 0x2
    // sets (button 2 down), and 0x8 is held in both and stays silent.
    zuvo_input_update_buttons(nullptr, map, 0x1 | 0x8, 0x2 | 0x8);
    EXPECT_EQ(take(), "t:btn 0 up; t:btn 2 down");
    zuvo_input_queue_abs(nullptr, INPUT_AXIS_X, 640, 0, 640);
    // The input range 7 to 7 is empty, so there is nothing to divide by and the result is the
    // middle of the output range, 32767 / 2 = 16383.
    zuvo_input_queue_abs(nullptr, INPUT_AXIS_Y, 5, 7, 7);
    zuvo_input_queue_abs(nullptr, INPUT_AXIS_X, -10, 0, 640);
    EXPECT_EQ(take(), "t:abs 0=32767; t:abs 1=16383; t:abs 0=-511");

    struct Case {
        // Expected is (v - min_in) * (max_out - min_out) / (max_in - min_in) + min_out, truncated
        // toward zero: -10 * 32767 / 640 = -511.98 gives -511. An empty or reversed input range
        // gives the output middle, so 9 to 2 onto 10 to 20 is 15. The INT_MIN to INT_MAX rows span
        // 4294967295, which overflows int arithmetic.
        int v, min_in, max_in, min_out, max_out, expect;
    } cases[] = {
        {640, 0, 640, 0, 0x7fff, 0x7fff},
        {0, 0, 640, 0, 0x7fff, 0},
        {320, 0, 640, 0, 0x7fff, 0x3fff},
        {3, 9, 9, 0, 0x7fff, 0x3fff},
        {3, 9, 2, 10, 20, 15},
        {-10, 0, 640, 0, 0x7fff, -511},
        {INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX},
        {0, INT_MIN, INT_MAX, 0, 0x7fff, 0x3fff},
        {700, 0, 640, 0, 0x7fff, 35838}, // not clamped
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zuvo_input_scale_axis(c.v, c.min_in, c.max_in, c.min_out, c.max_out), c.expect)
            << c.v << " in [" << c.min_in << "," << c.max_in << "]";
    }
}

TEST_F(InputTest, TouchSlots)
{
    Dev t{"t"};
    add(&t, &touch);
    touch_slot slots[INPUT_EVENT_SLOTS_MAX];
    for (touch_slot &s : slots) {
        // A tracking id of -1 marks a slot as free. The caller owns the array and must set this
        // before the first touch event.
        s.tracking_id = -1;
    }
    // The arguments after the slot are width, height, x and y. Both 50 of 100 and 100 of 200 are
    // halfway and scale to 16383. The begin takes the slot number as its tracking id and is
    // followed by the touch button and one data event per axis.
    zuvo_input_touch_event(nullptr, slots, 3, 100, 200, 50, 100, INPUT_MULTI_TOUCH_TYPE_BEGIN,
                           &error_abort);
    EXPECT_EQ(take(), "t:mtt 0 slot 3 id 3; t:btn 9 down; t:mtt 4 slot 3 id 3 0=16383; "
                      "t:mtt 4 slot 3 id 3 1=16383");
    // An end sends a single event with id -1 and no position, and leaves the slot free again.
    zuvo_input_touch_event(nullptr, slots, 3, 100, 200, 0, 0, INPUT_MULTI_TOUCH_TYPE_END,
                           &error_abort);
    EXPECT_EQ(take(), "t:mtt 2 slot 3 id -1");
    EXPECT_EQ(slots[3].tracking_id, -1);
    // An end for a slot already free sends nothing.
    zuvo_input_touch_event(nullptr, slots, 4, 100, 200, 0, 0, INPUT_MULTI_TOUCH_TYPE_END,
                           &error_abort);
    EXPECT_EQ(take(), "");
    Error *err = nullptr;
    // Slot 10 is one past the last valid slot, 9, so the number has to be rejected before it is
    // used as an index into slots.
    zuvo_input_touch_event(nullptr, slots, 10, 100, 200, 0, 0, INPUT_MULTI_TOUCH_TYPE_BEGIN, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unexpected touch slot number:  10 >= 10");
    error_free(err);
}

TEST_F(InputTest, KeysWaitBehindDelaysInGuestTime)
{
    Dev k{"k"};
    add(&k, &keyboard);
    // A key combination as send-key types it: presses, then releases in
    // reverse, each followed by the default delay.
    const unsigned keys[] = {29, 56, 111};
    for (unsigned key : keys) {
        zuvo_input_event_send_key_linux(nullptr, key, true);
        // A delay of 0 selects the default, which the steps below show to be 10 ms.
        zuvo_input_event_send_key_delay(0);
    }
    for (int i = 2; i >= 0; i--) {
        zuvo_input_event_send_key_linux(nullptr, keys[i], false);
        zuvo_input_event_send_key_delay(0);
    }
    // The first key met an empty queue and went straight out. Its delay then started the queue,
    // and the five later key events line up behind it.
    EXPECT_EQ(take(), "k:key 29 down; k:sync");
    // A key sent directly now waits its turn too.
    zuvo_input_event_send_key_linux(nullptr, 2, true);
    // One millisecond short of the first delay, so nothing may have moved yet.
    step_ms(9);
    EXPECT_EQ(take(), "");
    const char *steps[] = {"k:key 56 down; k:sync", "k:key 111 down; k:sync",
                           "k:key 111 up; k:sync",  "k:key 56 up; k:sync",
                           "k:key 29 up; k:sync",   "k:key 2 down; k:sync"};
    step_ms(1);
    // Each 10 ms step releases one key with its sync and then stops at the next delay. The
    // directly sent key 2 comes last, after the delay that follows the final release.
    for (const char *expect : steps) {
        EXPECT_EQ(take(), expect);
        step_ms(10);
    }
    EXPECT_EQ(take(), "");
    // The queue is empty again: keys go at once.
    zuvo_input_event_send_key_linux(nullptr, 3, true);
    EXPECT_EQ(take(), "k:key 3 down; k:sync");
    // Keys sent by key number go through the key-number table.
    zuvo_input_event_send_key_number(nullptr, 0xc8, true);
    EXPECT_EQ(take(), "k:key 103 down; k:sync");
}

TEST_F(InputTest, TheKeyQueueHoldsAbout1024Items)
{
    Dev k{"k"};
    add(&k, &keyboard);
    // With a delay pending, the keys below are queued and not sent directly, which is what makes
    // the limit visible.
    zuvo_input_event_send_key_delay(5); // 1 item
    for (int i = 0; i < 600; i++) {
        // Each key takes two items, the key event and its sync.
        zuvo_input_event_send_key_linux(nullptr, 30, i % 2 == 0); // 2 items each
    }
    // A key is queued while at most 1023 items wait: 1 + 2 x 511 = 1023, so
    // the 512th still goes in and the rest is dropped.
    step_ms(5);
    // No delays lie between the queued keys, so the one 5 ms delay releases the 512 accepted keys
    // together.
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const std::string &s) { return s.rfind("k:key", 0) == 0; }),
              512);
    received.clear();
    // Draining must also bring the item count back to zero; otherwise this key would be queued or
    // dropped instead of sent at once.
    zuvo_input_event_send_key_linux(nullptr, 4, true);
    EXPECT_EQ(take(), "k:key 4 down; k:sync");
}
} // namespace

namespace
{
// Only the keyboard's key and sync lines.
std::string keys_only()
{
    std::string s;
    for (const std::string &e : received) {
        // Keeps entries that start with "k:key" and drops the rest, sync lines included, although
        // the whole log is cleared. The keyboard's Dev must therefore be named "k"; substr(2) cuts
        // "k:" off, leaving "key 30 down".
        if (e.rfind("k:key", 0) == 0) {
            s += s.empty() ? e.substr(2) : "; " + e.substr(2);
        }
    }
    received.clear();
    return s;
}

TEST_F(InputTest, KeyboardStateTracksHeldKeysAndModifiers)
{
    Dev k{"k"};
    add(&k, &keyboard);
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    std::string at = " @" + std::to_string(zuvo_console_get_index(g.con));
    ZKbdState *kbd = zkbd_state_init(g.con);

    // A release of a key that is not held is swallowed, so the guest sees no up without a down.
    zkbd_state_key_event(kbd, 30, false); // never pressed
    EXPECT_EQ(keys_only(), "");
    zkbd_state_key_event(kbd, 30, true);
    zkbd_state_key_event(kbd, 30, true); // auto-repeat passes
    EXPECT_EQ(keys_only(), "key 30 down" + at + "; key 30 down" + at);
    EXPECT_TRUE(zkbd_state_key_get(kbd, 30));
    // Linux key codes end at 767, so 768 is neither tracked nor sent.
    zkbd_state_key_event(kbd, 768, true);
    EXPECT_FALSE(zkbd_state_key_get(kbd, 768));
    EXPECT_EQ(keys_only(), "");

    // Each step sends one key event and then checks one modifier. Shift and ctrl stay on until
    // both of their keys are up: after 42 goes up, 54 still holds shift. Alt (56) and AltGr (100)
    // are separate. Caps lock and num lock flip on press and ignore the release.
    struct Step {
        unsigned key;
        bool down;
        ZKbdModifier mod;
        bool expect;
    } steps[] = {
        {42, true, Z_KBD_MODIFIER_SHIFT, true},     {54, true, Z_KBD_MODIFIER_SHIFT, true},
        {42, false, Z_KBD_MODIFIER_SHIFT, true},    {54, false, Z_KBD_MODIFIER_SHIFT, false},
        {97, true, Z_KBD_MODIFIER_CTRL, true},      {29, true, Z_KBD_MODIFIER_CTRL, true},
        {97, false, Z_KBD_MODIFIER_CTRL, true},     {29, false, Z_KBD_MODIFIER_CTRL, false},
        {56, true, Z_KBD_MODIFIER_ALT, true},       {100, true, Z_KBD_MODIFIER_ALTGR, true},
        {56, false, Z_KBD_MODIFIER_ALT, false},     {100, false, Z_KBD_MODIFIER_ALTGR, false},
        {58, true, Z_KBD_MODIFIER_CAPSLOCK, true},  {58, false, Z_KBD_MODIFIER_CAPSLOCK, true},
        {58, true, Z_KBD_MODIFIER_CAPSLOCK, false}, {58, false, Z_KBD_MODIFIER_CAPSLOCK, false},
        {69, true, Z_KBD_MODIFIER_NUMLOCK, true},   {69, false, Z_KBD_MODIFIER_NUMLOCK, true},
    };
    for (const Step &s : steps) {
        zkbd_state_key_event(kbd, s.key, s.down);
        EXPECT_EQ(zkbd_state_modifier_get(kbd, s.mod), s.expect) << s.key << " " << s.down;
    }
    keys_only();

    // Letting go of everything goes in ascending code order.
    zkbd_state_key_event(kbd, 56, true);
    zkbd_state_key_event(kbd, 29, true);
    keys_only();
    zkbd_state_lift_all_keys(kbd);
    // Key 30 is still held from the auto-repeat check above, so it appears between 29 and 56.
    EXPECT_EQ(keys_only(), "key 29 up" + at + "; key 30 up" + at + "; key 56 up" + at);
    EXPECT_FALSE(zkbd_state_modifier_get(kbd, Z_KBD_MODIFIER_CTRL));

    // A console switch lets go on the old console first.
    FakeGraphic g2;
    fake_graphic_attach(&g2, nullptr, 0);
    std::string at2 = " @" + std::to_string(zuvo_console_get_index(g2.con));
    zkbd_state_key_event(kbd, 2, true);
    // The up for key 2 must carry the old console's index. Sent to the new console, it would leave
    // the key held down on the old one.
    zkbd_state_switch_console(kbd, g2.con);
    zkbd_state_key_event(kbd, 3, true);
    EXPECT_EQ(keys_only(), "key 2 down" + at + "; key 2 up" + at + "; key 3 down" + at2);

    // Without a graphic console the state is kept but nothing is sent.
    zkbd_state_switch_console(kbd, nullptr);
    // Switching away released key 3 on g2's console; that line is discarded before the check.
    keys_only();
    zkbd_state_key_event(kbd, 4, true);
    EXPECT_TRUE(zkbd_state_key_get(kbd, 4));
    EXPECT_EQ(keys_only(), "");
    zkbd_state_free(kbd);
}

TEST_F(InputTest, KeyboardStateDelaysItsKeys)
{
    Dev k{"k"};
    add(&k, &keyboard);
    FakeGraphic g;
    fake_graphic_attach(&g, nullptr, 0);
    ZKbdState *kbd = zkbd_state_init(g.con);
    zkbd_state_set_delay(kbd, 5);
    // The press finds an empty queue and goes out at once, followed by a 5 ms delay; the release
    // has to wait behind that delay.
    zkbd_state_key_event(kbd, 30, true);
    zkbd_state_key_event(kbd, 30, false);
    // The cut to 11 characters, the length of "key 30 down", leaves off the console suffix. The 9
    // below does the same for "key 30 up".
    EXPECT_EQ(keys_only().substr(0, 11), "key 30 down");
    step_ms(4);
    EXPECT_EQ(keys_only(), "");
    step_ms(1);
    EXPECT_EQ(keys_only().substr(0, 9), "key 30 up");
    // Lets the delay queued after the release run out, so the key queue is empty when the next
    // test sends keys.
    step_ms(5);
    zkbd_state_free(kbd);
}
} // namespace

namespace
{
// Builds the list in argument order by keeping tail on the link to fill next. An empty argument
// list gives null. The caller frees the result with zapi_free_KeyValueList.
KeyValueList *zcode_keys(std::initializer_list<ZKeyCode> codes)
{
    KeyValueList *head = nullptr, **tail = &head;
    for (ZKeyCode z : codes) {
        KeyValue *v = g_new0(KeyValue, 1);
        v->type = KEY_VALUE_KIND_ZCODE;
        v->u.zcode.data = z;
        *tail = g_new0(KeyValueList, 1);
        (*tail)->value = v;
        tail = &(*tail)->next;
    }
    return head;
}

// Links the given events in order without copying them. The list owns them from here on, and
// zapi_free_InputEventList releases them with it.
InputEventList *event_list(std::initializer_list<InputEvent *> events)
{
    InputEventList *head = nullptr, **tail = &head;
    for (InputEvent *e : events) {
        *tail = g_new0(InputEventList, 1);
        (*tail)->value = e;
        tail = &(*tail)->next;
    }
    return head;
}

InputEvent *rel_event(InputAxis axis, int64_t value)
{
    InputEvent *e = g_new0(InputEvent, 1);
    e->type = INPUT_EVENT_KIND_REL;
    // The payload is a separate allocation behind the union pointer, so it must exist before axis
    // and value are set.
    e->u.rel.data = g_new0(InputMoveEvent, 1);
    e->u.rel.data->axis = axis;
    e->u.rel.data->value = value;
    return e;
}

InputEvent *key_event(KeyValueKind kind, int64_t key, bool down)
{
    InputEvent *e = g_new0(InputEvent, 1);
    e->type = INPUT_EVENT_KIND_KEY;
    e->u.key.data = g_new0(InputKeyEvent, 1);
    e->u.key.data->key = g_new0(KeyValue, 1);
    e->u.key.data->key->type = kind;
    // The union member written has to match the kind set above, because the reader picks the
    // member by that kind.
    if (kind == KEY_VALUE_KIND_NUMBER) {
        e->u.key.data->key->u.number.data = key;
    } else {
        e->u.key.data->key->u.zcode.data = ZKeyCode(key);
    }
    e->u.key.data->down = down;
    return e;
}

TEST_F(InputTest, SendKeyPressesThenReleasesInReverseInGuestTime)
{
    Dev k{"k"};
    add(&k, &keyboard);
    KeyValueList *keys = zcode_keys({Z_KEY_CODE_CTRL, Z_KEY_CODE_ALT, Z_KEY_CODE_DELETE});
    // The false flag says that no hold time is given, so the 0 is ignored and the default 10 ms
    // spacing applies.
    zmp_send_key(keys, false, 0, &error_abort);
    // Freed while five key events are still waiting, so the queue must not refer to this list.
    zapi_free_KeyValueList(keys);
    std::vector<std::string> seen;
    seen.push_back(keys_only());
    // Each round checks 9 ms of silence and then takes what the tenth brings. Five rounds yield a
    // key; the sixth only ends the last delay, hence the empty string at the end of seen.
    for (int i = 0; i < 6; i++) {
        step_ms(9);
        EXPECT_EQ(keys_only(), "") << "before step " << i;
        step_ms(1);
        seen.push_back(keys_only());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"key 29 down", "key 56 down", "key 111 down",
                                              "key 111 up", "key 56 up", "key 29 up", ""}));
    // An empty list does nothing.
    zmp_send_key(nullptr, true, 50, &error_abort);
    // Goes beyond the 50 ms hold time, so a key queued by mistake would have shown up.
    step_ms(100);
    EXPECT_EQ(keys_only(), "");
}

TEST_F(InputTest, InputSendEventChecksEverythingBeforeSending)
{
    Dev m{"m"};
    add(&m, &mouse);
    // The motion has a handler but the key does not. The whole list is checked first, so the
    // motion must not go out either. The same list is sent again below, so the calls must leave it
    // intact.
    InputEventList *events = event_list(
        {rel_event(INPUT_AXIS_X, 3), key_event(KEY_VALUE_KIND_ZCODE, Z_KEY_CODE_A, true)});
    Error *err = nullptr;
    zmp_input_send_event(nullptr, false, 0, events, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Input handler not found for event type key");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(take(), "");

    Dev k{"k"};
    add(&k, &keyboard);
    runstate_set(RUN_STATE_PAUSED);
    zmp_input_send_event(nullptr, false, 0, events, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "VM not running");
    error_free(err);
    err = nullptr;
    EXPECT_EQ(take(), "");

    runstate_set(RUN_STATE_RUNNING);
    zmp_input_send_event(nullptr, false, 0, events, &error_abort);
    // Events go out in list order with one sync round at the end, not a sync after each event.
    EXPECT_EQ(take(), "m:rel 0=3; k:key 30 down; m:sync; k:sync");
    zapi_free_InputEventList(events);

    // Keys by number; a number beyond the table is left out.
    InputEventList *by_number = event_list({key_event(KEY_VALUE_KIND_NUMBER, 0xc8, true),
                                            key_event(KEY_VALUE_KIND_NUMBER, 300, true)});
    zmp_input_send_event(nullptr, false, 0, by_number, &error_abort);
    // 0xc8 maps to key 103. The number 300 raises no error and adds no line, since the rest of the
    // list is still sent.
    EXPECT_EQ(take(), "k:key 103 down; k:sync");
    zapi_free_InputEventList(by_number);

    // A device names a console; its lookup errors are passed on.
    InputEventList *one = event_list({rel_event(INPUT_AXIS_Y, 1)});
    zmp_input_send_event("nosuch", true, 0, one, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Device 'nosuch' not found");
    error_free(err);
    TestGraphicDev *d = test_graphic_dev_create("screen", 1);
    // The false flag leaves the head unspecified, and the device name alone finds the console.
    zmp_input_send_event("screen", false, 0, one, &error_abort);
    EXPECT_EQ(take(),
              "m:rel 1=1 @" + std::to_string(zuvo_console_get_index(d->fakes[0].con)) + "; m:sync");
    zapi_free_InputEventList(one);
}

TEST_F(InputTest, QueryMiceListsTheCurrentMouseLast)
{
    Dev ps2{"ps2"}, tab{"tab"}, k{"k"};
    add(&k, &keyboard);
    // Static because the handlers stay registered until TearDown, which runs after this function's
    // locals are gone. The query reports these names and not the Dev names.
    static const ZuvoInputHandler ps2_mouse = {"ZUVO PS/2 Mouse", INPUT_EVENT_MASK_REL,
                                               record_event, nullptr};
    static const ZuvoInputHandler tablet_h = {"ZUVO Tablet", INPUT_EVENT_MASK_ABS, record_event,
                                              nullptr};
    ZuvoInputHandlerState *p = add(&ps2, &ps2_mouse);
    ZuvoInputHandlerState *t = add(&tab, &tablet_h);
    // Puts the tablet first in the search order. The result lists it last, which is where the
    // current mouse is expected; the keyboard is left out, so two entries remain.
    zuvo_input_handler_activate(t);
    MouseInfoList *mice = zmp_query_mice(&error_abort);
    ASSERT_NE(mice, nullptr);
    ASSERT_NE(mice->next, nullptr);
    EXPECT_EQ(mice->next->next, nullptr);
    EXPECT_STREQ(mice->value->name, "ZUVO PS/2 Mouse");
    EXPECT_FALSE(mice->value->current);
    EXPECT_FALSE(mice->value->absolute);
    EXPECT_STREQ(mice->next->value->name, "ZUVO Tablet");
    EXPECT_TRUE(mice->next->value->current);
    EXPECT_TRUE(mice->next->value->absolute);
    // Copied out because the list is freed before the index is used. Indexes grow in registration
    // order, so this one is lower than the tablet's.
    int ps2_index = int(mice->value->index);
    EXPECT_LT(ps2_index, int(mice->next->value->index));
    zapi_free_MouseInfoList(mice);

    // Selecting a mouse by index activates it; a keyboard is no mouse.
    EXPECT_TRUE(zuvo_mouse_set(ps2_index, &error_abort));
    // The earlier result was a snapshot, so a new query is needed to see the PS/2 mouse move to
    // the end as the current one.
    mice = zmp_query_mice(&error_abort);
    EXPECT_TRUE(mice->next->value->current);
    EXPECT_STREQ(mice->next->value->name, "ZUVO PS/2 Mouse");
    zapi_free_MouseInfoList(mice);
    Error *err = nullptr;
    // The keyboard was registered just before the PS/2 mouse, so its index is one lower. It exists
    // but takes no pointer events, which gives a different error from an unknown index.
    EXPECT_FALSE(zuvo_mouse_set(ps2_index - 1, &err));
    EXPECT_STREQ(error_get_pretty(err), "Input device 'kbd' is not a mouse");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(zuvo_mouse_set(9999, &err));
    EXPECT_STREQ(error_get_pretty(err), "Mouse at index '9999' not found");
    error_free(err);
    (void)p;
}
} // namespace
