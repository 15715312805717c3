// The USB keyboard, mouse and tablet: the HID core's queues and reports as
// the guest polls them, the idle timer, the state checks, and the USB side
// (tables, class requests, the interrupt endpoint).
#include "usb-fixture.h"
#include "accel/dummy-cpus.h"
#include "hw/core/zdev-properties.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "ui/input.h"
#include "util/timer.h"

#include <gmock/gmock.h>
#include <linux/input-event-codes.h>

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace
{

constexpr int kGetDescriptor = 0x8006;
constexpr int kGetInterfaceDescriptor = 0x8106;
constexpr int kGetReport = 0xa101;
constexpr int kGetProtocol = 0xa103;
constexpr int kSetReport = 0x2109;
constexpr int kSetIdle = 0x210a;
constexpr int kSetProtocol = 0x210b;

const std::vector<uint8_t> kTabletReport = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x35, 0x00,
    0x46, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7F, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};

class UsbHidTest : public UsbTest
{
  protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        static bool once;
        if (!once) {
            once = true;
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
            // Input reaches devices only while the machine runs.
            runstate_init();
            runstate_set(RUN_STATE_RUNNING);
        }
    }
    void TearDown() override
    {
        if (host) {
            test_usb_host_free(host);
        }
    }

    // A HID device of TYPE on a full- and high-speed port, reset; null with
    // ERRP set when realize fails.
    USBDevice *hid(const char *type, int usb_version = 2, Error **errp = &error_abort)
    {
        if (!host) {
            host = test_usb_host_new({3, 3, 3, 3, 3, 3});
        }
        DeviceState *d = zdev_new(type);
        zdev_prop_set_string(d, "port", std::to_string(++next_port).c_str());
        object_property_set_uint(OBJECT(d), "usb_version", uint64_t(usb_version), &error_abort);
        // A failed realize drops the device's last reference: keep one of
        // our own until it is unparented.
        object_ref(OBJECT(d));
        if (!zdev_realize_and_unref(d, &host->bus.zbus, errp)) {
            object_unparent(OBJECT(d));
            object_unref(OBJECT(d));
            return nullptr;
        }
        object_unref(OBJECT(d));
        USBDevice *u = USB_DEVICE(d);
        usb_port_reset(u->port);
        return u;
    }

    static Result intr(USBDevice *u, size_t size = 8)
    {
        return token(u, USB_TOKEN_IN, 1, {}, size);
    }
    static void rel(int dx, int dy)
    {
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_X, dx);
        zuvo_input_queue_rel(nullptr, INPUT_AXIS_Y, dy);
        zuvo_input_event_sync();
    }
    static void key(unsigned lnx, bool down)
    {
        zuvo_input_event_send_key_linux(nullptr, lnx, down);
        zuvo_input_event_sync();
    }

    int next_port = 0;
};

} // namespace

TEST_F(UsbHidTest, MousePollsClampAndConsume)
{
    USBDevice *m = hid("usb-mouse");
    EXPECT_EQ(intr(m).status, USB_RET_NAK);
    rel(300, -5);
    // +300 arrives as 127, 127, 46; the entry is used up by the third.
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0, 127, 0xfb, 0));
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0, 127, 0, 0));
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0, 46, 0, 0));
    EXPECT_EQ(intr(m).status, USB_RET_NAK);

    // A held button with nothing queued: GET_REPORT repeats it without
    // movement; the wheel reports up as +1.
    zuvo_input_queue_btn(nullptr, INPUT_BUTTON_RIGHT, true);
    zuvo_input_event_sync();
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0x02, 0, 0, 0));
    EXPECT_THAT(control_in(m, kGetReport, 0, 0, 4).data, ElementsAre(0x02, 0, 0, 0));
    zuvo_input_queue_btn(nullptr, INPUT_BUTTON_WHEEL_UP, true);
    zuvo_input_queue_btn(nullptr, INPUT_BUTTON_WHEEL_UP, false);
    zuvo_input_event_sync();
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0x02, 0, 0, 1));
    // Cut to the length asked.
    EXPECT_THAT(control_in(m, kGetReport, 0, 0, 2).data, ElementsAre(0x02, 0));
}

TEST_F(UsbHidTest, PointerMergesWhileButtonsStayAndStopsWhenFull)
{
    USBDevice *m = hid("usb-mouse");
    rel(1, 0);
    rel(2, 0); // same buttons: merged into the waiting entry
    zuvo_input_queue_btn(nullptr, INPUT_BUTTON_LEFT, true);
    zuvo_input_event_sync();
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0, 3, 0, 0));
    EXPECT_THAT(intr(m, 4).data, ElementsAre(1, 0, 0, 0));
    EXPECT_EQ(intr(m).status, USB_RET_NAK);

    // Alternating buttons publish an entry each, until 15 wait; after that
    // only the gathered entry changes.
    for (int i = 0; i < 20; i++) {
        zuvo_input_queue_btn(nullptr, INPUT_BUTTON_LEFT, i % 2 == 1);
        zuvo_input_event_sync();
    }
    int reports = 0;
    while (intr(m).status == USB_RET_SUCCESS) {
        reports++;
    }
    EXPECT_EQ(reports, 15);
}

TEST_F(UsbHidTest, TabletReportsAbsolutePositionLittleEndian)
{
    USBDevice *t = hid("usb-tablet");
    zuvo_input_queue_abs(nullptr, INPUT_AXIS_X, 0x4000, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    zuvo_input_queue_abs(nullptr, INPUT_AXIS_Y, 0x1234, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
    zuvo_input_event_sync();
    EXPECT_THAT(intr(t).data, ElementsAre(0, 0x00, 0x40, 0x34, 0x12, 0));
    EXPECT_EQ(intr(t).status, USB_RET_NAK);
    // The position stays when nothing moved.
    EXPECT_THAT(control_in(t, kGetReport, 0, 0, 6).data, ElementsAre(0, 0x00, 0x40, 0x34, 0x12, 0));
}

TEST_F(UsbHidTest, KeyboardUsagesModifiersAndRollOver)
{
    USBDevice *k = hid("usb-kbd");
    auto report = [&]() { return intr(k).data; };
    auto drain = [&]() {
        std::vector<uint8_t> last;
        for (Result r = intr(k); r.status == USB_RET_SUCCESS; r = intr(k)) {
            last = r.data;
        }
        return last;
    };
    struct Row {
        unsigned key;
        std::vector<uint8_t> held; // report after the press
    } rows[] = {
        {KEY_A, {0, 0, 0x04, 0, 0, 0, 0, 0}},
        {KEY_ESC, {0, 0, 0x29, 0, 0, 0, 0, 0}},
        {KEY_F11, {0, 0, 0x44, 0, 0, 0, 0, 0}},
        {KEY_KPENTER, {0, 0, 0x58, 0, 0, 0, 0, 0}},   // e0 1c
        {KEY_UP, {0, 0, 0x52, 0, 0, 0, 0, 0}},        // e0 48
        {KEY_COMPOSE, {0, 0, 0x65, 0, 0, 0, 0, 0}},   // e0 5d
        {KEY_LEFTCTRL, {0x01, 0, 0, 0, 0, 0, 0, 0}},  // 1d
        {KEY_RIGHTCTRL, {0x10, 0, 0, 0, 0, 0, 0, 0}}, // e0 1d
        {KEY_RIGHTALT, {0x40, 0, 0, 0, 0, 0, 0, 0}},  // e0 38
        {KEY_LEFTMETA, {0x08, 0, 0, 0, 0, 0, 0, 0}},  // e0 5b
        {KEY_PAUSE, {0, 0, 0x48, 0, 0, 0, 0, 0}},     // e1 1d 45: no Ctrl left over
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        key(row.key, true);
        EXPECT_EQ(drain(), row.held);
        key(row.key, false);
        std::vector<uint8_t> up = drain();
        if (row.key != KEY_PAUSE) { // Pause has no break codes
            EXPECT_THAT(up, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
        }
    }
    // Pause left its key down (it sends no release); clear by reset.
    usb_device_reset(k);

    // Seven keys: the report says error roll-over.
    const unsigned seven[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U};
    for (unsigned c : seven) {
        key(c, true);
    }
    EXPECT_THAT(drain(), ElementsAre(0, 0, 1, 1, 1, 1, 1, 1));
    // A release puts the last held key in its place.
    key(KEY_W, false);
    EXPECT_THAT(drain(), ElementsAre(0, 0, 0x14, 0x18, 0x08, 0x15, 0x17, 0x1c));
    EXPECT_THAT(report(), ElementsAre()); // NAK: nothing queued
}

TEST_F(UsbHidTest, KeyboardQueueDropsWholeEvents)
{
    USBDevice *k = hid("usb-kbd");
    // Five 3-byte presses fill 15 of 16 bytes; the sixth (needs 3) is dropped.
    for (int i = 0; i < 6; i++) {
        key(KEY_PAUSE, true);
    }
    int reports = 0;
    while (intr(k).status == USB_RET_SUCCESS) {
        reports++;
    }
    EXPECT_EQ(reports, 15);
}

TEST_F(UsbHidTest, KeyboardLedsReachTheConsoleMask)
{
    USBDevice *k = hid("usb-kbd");
    struct {
        uint8_t report;
        uint32_t mask;
    } rows[] = {{0x01, ZUVO_NUM_LOCK_LED},
                {0x02, ZUVO_CAPS_LOCK_LED},
                {0x04, ZUVO_SCROLL_LOCK_LED},
                {0x07, ZUVO_NUM_LOCK_LED | ZUVO_CAPS_LOCK_LED | ZUVO_SCROLL_LOCK_LED},
                {0x00, 0}};
    for (auto &row : rows) {
        EXPECT_EQ(control_out(k, kSetReport, 0x0200, 0, {row.report}), USB_RET_SUCCESS);
        EXPECT_EQ(zuvo_input_get_leds_mask(nullptr), row.mask) << int(row.report);
    }
    // Mouse and tablet take no output report.
    USBDevice *m = hid("usb-mouse");
    EXPECT_EQ(control_out(m, kSetReport, 0x0200, 0, {1}), USB_RET_STALL);
}

TEST_F(UsbHidTest, IdleRateRepeatsEveryFourMilliseconds)
{
    USBDevice *k = hid("usb-kbd");
    EXPECT_EQ(control_out(k, kSetIdle, 0x0100, 0, {}), USB_RET_SUCCESS);
    EXPECT_THAT(control_in(k, 0xa102, 0, 0, 1).data, ElementsAre(1));
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    EXPECT_EQ(intr(k).status, USB_RET_NAK);
    for (int period = 1; period <= 3; period++) {
        zuvo_clock_advance_virtual_time(now + period * 4000000 - 1);
        EXPECT_EQ(intr(k).status, USB_RET_NAK) << period;
        zuvo_clock_advance_virtual_time(now + period * 4000000);
        Result r = intr(k);
        EXPECT_EQ(r.status, USB_RET_SUCCESS) << period;
        EXPECT_THAT(r.data, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
        // The report re-armed the timer from this moment.
        now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) - period * 4000000;
    }
    // Idle 0: changes only.
    EXPECT_EQ(control_out(k, kSetIdle, 0x0000, 0, {}), USB_RET_SUCCESS);
    zuvo_clock_advance_virtual_time(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + 100000000);
    EXPECT_EQ(intr(k).status, USB_RET_NAK);
}

TEST_F(UsbHidTest, Tables)
{
    Error *err = nullptr;
    EXPECT_EQ(hid("usb-tablet", 3, &err), nullptr);
    EXPECT_EQ(error_text(err), "Invalid usb version 3 for usb hid device");

    USBDevice *t2 = hid("usb-tablet");
    // Full speed, tables at 0x0100, reported as 0x0200 with the Microsoft
    // OS descriptors on.
    EXPECT_THAT(
        control_in(t2, kGetDescriptor, 0x0100, 0, 18).data,
        ElementsAre(18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x27, 0x06, 0x01, 0x00, 0, 0, 1, 3, 10, 1));
    EXPECT_THAT(control_in(t2, kGetDescriptor, 0x0200, 0, 255).data,
                ElementsAre(9, 2, 34, 0, 1, 1, 7, 0xa0, 50, 9, 4, 0, 0, 1, 3, 0, 0, 0, 9, 0x21,
                            0x01, 0x00, 0x00, 0x01, 0x22, 74, 0, 7, 5, 0x81, 3, 8, 0, 10));
    EXPECT_EQ(control_in(t2, kGetDescriptor, 0x0600, 0, 10).status, USB_RET_SUCCESS);
    EXPECT_EQ(control_in(t2, kGetDescriptor, 0x0700, 0, 255).data[33], 4);
    USBDevice *t1 = hid("usb-tablet", 1);
    EXPECT_EQ(control_in(t1, kGetDescriptor, 0x0600, 0, 10).status, USB_RET_STALL);

    // The report descriptor, cut to wLength.
    EXPECT_EQ(control_in(t2, kGetInterfaceDescriptor, 0x2200, 0, 255).data, kTabletReport);
    EXPECT_THAT(control_in(t2, kGetInterfaceDescriptor, 0x2200, 0, 0x40).data,
                ElementsAreArray(kTabletReport.begin(), kTabletReport.begin() + 64));
    EXPECT_EQ(control_in(t2, kGetInterfaceDescriptor, 0x2300, 0, 255).status, USB_RET_STALL);
    EXPECT_EQ(control_in(t2, 0x8006, 0x03ee, 0, 255).data.size(), 18u);
    Result props = control_in(t2, 0xc051, 0, 5, 4096);
    ASSERT_GE(props.data.size(), 10u + 14 + 48 + 4);
    EXPECT_EQ(props.data[8], 1); // one property: SelectiveSuspendEnabled
    EXPECT_THAT(std::vector<uint8_t>(props.data.end() - 4, props.data.end()),
                ElementsAre(1, 0, 0, 0));

    // Strings and the other two kinds' descriptors.
    USBDevice *m = hid("usb-mouse");
    USBDevice *k = hid("usb-kbd");
    struct {
        USBDevice *dev;
        int product, serial, config;
        const char *name;
        std::vector<uint8_t> iface_and_hid_and_ep; // at full speed
        uint8_t high_interval;
    } kinds[] = {
        {m,
         2,
         9,
         6,
         "ZUVO USB Mouse",
         {9, 4, 0, 0, 1, 3, 1, 2, 0, 9, 0x21, 1, 0, 0, 1, 0x22, 52, 0, 7, 5, 0x81, 3, 4, 0, 10},
         7},
        {k,
         4,
         11,
         8,
         "ZUVO USB Keyboard",
         {9, 4, 0, 0, 1, 3, 1, 1, 0, 9, 0x21, 0x11, 1, 0, 1, 0x22, 63, 0, 7, 5, 0x81, 3, 8, 0, 10},
         7},
    };
    for (auto &kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<uint8_t> conf = control_in(kind.dev, kGetDescriptor, 0x0200, 0, 255).data;
        ASSERT_EQ(conf.size(), 34u);
        EXPECT_EQ(conf[6], kind.config);
        EXPECT_EQ(std::vector<uint8_t>(conf.begin() + 9, conf.end()), kind.iface_and_hid_and_ep);
        // The high-speed configuration, as the other-speed one.
        std::vector<uint8_t> other = control_in(kind.dev, kGetDescriptor, 0x0700, 0, 255).data;
        ASSERT_EQ(other.size(), 34u);
        EXPECT_EQ(other[1], 7);
        EXPECT_EQ(other[33], kind.high_interval);
        std::vector<uint8_t> d = control_in(kind.dev, kGetDescriptor, 0x0100, 0, 18).data;
        EXPECT_EQ(d[15], kind.product);
        EXPECT_EQ(d[16], kind.serial);
        std::vector<uint8_t> s =
            control_in(kind.dev, kGetDescriptor, 0x0300 | kind.product, 0x0409, 255).data;
        std::string text;
        for (size_t i = 2; i < s.size(); i += 2) {
            text += char(s[i]);
        }
        EXPECT_EQ(text, kind.name);
    }
}

TEST_F(UsbHidTest, ClassRequests)
{
    USBDevice *t = hid("usb-tablet");
    USBDevice *m = hid("usb-mouse");
    USBDevice *k = hid("usb-kbd");
    EXPECT_EQ(control_out(t, kSetProtocol, 0, 0, {}), USB_RET_STALL);
    EXPECT_EQ(control_in(t, kGetProtocol, 0, 0, 1).status, USB_RET_STALL);
    for (USBDevice *d : {m, k}) {
        EXPECT_THAT(control_in(d, kGetProtocol, 0, 0, 1).data, ElementsAre(1));
        EXPECT_EQ(control_out(d, kSetProtocol, 0, 0, {}), USB_RET_SUCCESS);
        EXPECT_THAT(control_in(d, kGetProtocol, 0, 0, 1).data, ElementsAre(0));
    }
    EXPECT_EQ(control_in(m, 0xa1ff, 0, 0, 1).status, USB_RET_STALL);
    // Only IN on endpoint 1.
    EXPECT_EQ(token(m, USB_TOKEN_OUT, 1, {0}).status, USB_RET_STALL);
}

TEST_F(UsbHidTest, StateRoundTripAndCraftedStatesRefused)
{
    USBDevice *k = hid("usb-kbd");
    key(KEY_A, true);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(k)->vmsd;
    ASSERT_STREQ(vmsd->name, "usb-kbd");
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, k, nullptr, &error_abort); });
    usb_device_reset(k);
    saved.push_back(0);
    ZUVOFile *f = zuvo_test_input(saved);
    EXPECT_EQ(vmstate_load_state(f, vmsd, k, 1, &error_abort), 0);
    zuvo_fclose(f);
    // The queued bytes came back: the press is reported.
    EXPECT_THAT(intr(k).data, ElementsAre(0, 0, 0x04, 0, 0, 0, 0, 0));

    // The keyboard's head, n and keys sit after its 16 key codes; the
    // device part is what precedes them.
    size_t dev_len = saved.size() - 1 - (16 * 4 + 4 + 4 + 2 + 1 + 16 + 4 + 4 + 1);
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8),
        b[at + 3] = uint8_t(v);
    };
    size_t head_at = dev_len + 64, n_at = head_at + 4, keys_at = n_at + 4 + 2 + 1 + 16;
    struct {
        size_t at;
        uint32_t value;
    } bad[] = {{head_at, 16}, {n_at, 17}, {keys_at, 17}, {keys_at, 0xffffffff}};
    for (auto &b : bad) {
        std::vector<uint8_t> crafted = saved;
        put32(crafted, b.at, b.value);
        ZUVOFile *g = zuvo_test_input(crafted);
        Error *err = nullptr;
        EXPECT_NE(vmstate_load_state(g, vmsd, k, 1, &err), 0) << b.at << " " << b.value;
        EXPECT_NE(error_text(err).find("HID keyboard state out of range"), std::string::npos);
        zuvo_fclose(g);
    }

    // A pointer stream with all 16 entries waiting keeps only the oldest.
    USBDevice *m = hid("usb-mouse");
    const VMStateDescription *pvmsd = DEVICE_GET_CLASS(m)->vmsd;
    rel(5, 6);
    std::vector<uint8_t> psaved = zuvo_test_save_bytes(
        [&](ZUVOFile *g) { vmstate_save_state(g, pvmsd, m, nullptr, &error_abort); });
    size_t pdev = psaved.size() - (16 * 16 + 4 + 4 + 4 + 1);
    size_t phead = pdev + 256, pn = phead + 4;
    std::vector<uint8_t> full = psaved;
    put32(full, pn, 16);
    full.push_back(0);
    ZUVOFile *g = zuvo_test_input(full);
    EXPECT_EQ(vmstate_load_state(g, pvmsd, m, 1, &error_abort), 0);
    zuvo_fclose(g);
    // The mouse's kept entry loses its movement.
    EXPECT_THAT(intr(m, 4).data, ElementsAre(0, 0, 0, 0));
    EXPECT_EQ(intr(m).status, USB_RET_NAK);
    for (uint32_t n : {17u, 0x80000000u}) {
        std::vector<uint8_t> crafted = psaved;
        put32(crafted, pn, n);
        crafted.push_back(0);
        ZUVOFile *h = zuvo_test_input(crafted);
        Error *err = nullptr;
        EXPECT_NE(vmstate_load_state(h, pvmsd, m, 1, &err), 0);
        EXPECT_NE(error_text(err).find("HID pointer state out of range"), std::string::npos);
        zuvo_fclose(h);
    }
}
