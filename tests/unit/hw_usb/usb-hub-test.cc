// The hub: its port range and chain depth, its tables, the hub-class
// requests, the status-change endpoint, port reset and power, and devices
// found by address through enabled ports.
#include "usb-fixture.h"
#include "hw/core/zdev-properties.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

namespace
{
USBDevice *new_hub(TestUSBHost *host, const char *port, int nports, Error **errp,
                   bool port_power = false)
{
    DeviceState *d = zdev_new("usb-hub");
    if (port) {
        zdev_prop_set_string(d, "port", port);
    }
    object_property_set_uint(OBJECT(d), "ports", (uint64_t)nports, &error_abort);
    object_property_set_bool(OBJECT(d), "port-power", port_power, &error_abort);
    // A failed realize drops the creation's reference: ours keeps the
    // device until it is unparented.
    object_ref(OBJECT(d));
    if (!zdev_realize_and_unref(d, &host->bus.zbus, errp)) {
        object_unparent(OBJECT(d));
        object_unref(OBJECT(d));
        return nullptr;
    }
    object_unref(OBJECT(d));
    return USB_DEVICE(d);
}

constexpr int kGetPortStatus = 0xa300;
constexpr int kSetPortFeature = 0x2303;
constexpr int kClearPortFeature = 0x2301;
} // namespace

TEST_F(UsbTest, HubPortsRange)
{
    host = test_usb_host_new({3, 3, 3});
    for (int n : {0, 9}) {
        Error *err = nullptr;
        EXPECT_EQ(new_hub(host, nullptr, n, &err), nullptr);
        EXPECT_EQ(error_text(err), "num_ports (" + std::to_string(n) + ") out of range (1..8)");
    }
    EXPECT_EQ(host->bus.nfree, 3);
    ASSERT_NE(new_hub(host, "1", 1, &error_abort), nullptr);
    EXPECT_EQ(host->bus.nfree, 3);
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubChainDepth)
{
    host = test_usb_host_new({3});
    std::string port = "1";
    for (int depth = 1; depth <= 5; depth++) {
        SCOPED_TRACE(depth);
        ASSERT_NE(new_hub(host, port.c_str(), 2, &error_abort), nullptr);
        port += ".1";
    }
    EXPECT_EQ(port, "1.1.1.1.1.1");
    Error *err = nullptr;
    EXPECT_EQ(new_hub(host, port.c_str(), 2, &err), nullptr);
    EXPECT_EQ(error_text(err), "usb hub chain too deep");
    // A device still fits behind the fifth hub.
    TestUSBDev *d = test_usb_dev_new(host, TYPE_TEST_USB_FULL, port.c_str(), &error_abort);
    EXPECT_EQ(d->parent_obj.port->hubcount, 5);
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubTables)
{
    host = test_usb_host_new({3});
    USBDevice *hub = new_hub(host, "1", 8, &error_abort);
    usb_port_reset(hub->port);
    EXPECT_THAT(
        control_in(hub, 0x8006, 0x0100, 0, 18).data,
        ElementsAre(18, 1, 0x10, 0x01, 9, 0, 0, 8, 0x09, 0x04, 0xaa, 0x55, 0x01, 0x01, 1, 2, 3, 1));
    EXPECT_THAT(control_in(hub, 0x8006, 0x0200, 0, 64).data,
                ElementsAre(9, 2, 25, 0, 1, 1, 0, 0xe0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3,
                            2, 0, 0xff));
    Result product = control_in(hub, 0x8006, 0x0302, 0x0409, 255);
    EXPECT_EQ(product.data.size(), 2u + 2 * strlen("ZUVO USB Hub"));
    EXPECT_EQ(product.data[2], 'Z');
    EXPECT_STREQ(usb_desc_get_string(hub, 3), "314159-1");
    EXPECT_STREQ(hub->product_desc, "ZUVO USB Hub");
    // The hub descriptor: 8 ports, two removable bytes, one power mask.
    EXPECT_THAT(control_in(hub, 0xa006, 0, 0, 64).data,
                ElementsAre(10, 0x29, 8, 0x0a, 0, 1, 0, 0, 0, 0xff));
    EXPECT_THAT(control_in(hub, 0xa000, 0, 0, 4).data, ElementsAre(0, 0, 0, 0));
    test_usb_host_free(host);

    host = test_usb_host_new({3});
    hub = new_hub(host, "1", 1, &error_abort, true);
    usb_port_reset(hub->port);
    EXPECT_THAT(control_in(hub, 0xa006, 0, 0, 64).data,
                ElementsAre(9, 0x29, 1, 0x09, 0, 1, 0, 0, 0xff));
    g_autofree char *fw = usb_get_fw_dev_path(DEVICE(hub));
    EXPECT_STREQ(fw, "hub@1");
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubPortStatusResetAndStatusEndpoint)
{
    host = test_usb_host_new({3});
    USBDevice *hub = new_hub(host, "1", 8, &error_abort);
    usb_port_reset(hub->port);
    ASSERT_EQ(control_out(hub, 0x0009, 1, 0, {}), 0);
    // No changes: the status endpoint NAKs.
    EXPECT_EQ(token(hub, USB_TOKEN_IN, 1, {}, 2).status, USB_RET_NAK);
    // Power on, nothing connected.
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 1, 4).data, ElementsAre(0x00, 0x01, 0, 0));

    TestUSBDev *d = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1.8", &error_abort);
    USBDevice *u = &d->parent_obj;
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 8, 4).data, ElementsAre(0x01, 0x01, 1, 0));
    // Port 8 is bit 8: in the second byte of a 2-byte poll, absent from a
    // 1-byte poll.
    EXPECT_THAT(token(hub, USB_TOKEN_IN, 1, {}, 2).data, ElementsAre(0x00, 0x01));
    EXPECT_THAT(token(hub, USB_TOKEN_IN, 1, {}, 1).data, ElementsAre(0x00));
    EXPECT_EQ(token(hub, USB_TOKEN_IN, 1, {}, 0).status, USB_RET_BABBLE);
    // Only IN on endpoint 1.
    EXPECT_EQ(token(hub, USB_TOKEN_OUT, 1, {0}).status, USB_RET_STALL);

    // Not enabled yet: the device is not found by address.
    EXPECT_EQ(usb_find_device(hub->port, 0), hub);
    hub->addr = 1;
    EXPECT_EQ(usb_find_device(hub->port, 0), nullptr);
    u->addr = 9;
    ASSERT_EQ(control_out(hub, kSetPortFeature, 4, 8, {}), 0); // reset
    EXPECT_EQ(u->addr, 0);
    EXPECT_EQ(u->state, USB_STATE_DEFAULT);
    // Connection, enable and reset changes; enabled and connected.
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 8, 4).data, ElementsAre(0x03, 0x01, 0x13, 0x00));
    EXPECT_EQ(usb_find_device(hub->port, 0), u);
    // Clearing the change bits one by one empties the bitmap.
    for (int f : {16, 17, 20}) {
        ASSERT_EQ(control_out(hub, kClearPortFeature, f, 8, {}), 0) << f;
    }
    EXPECT_EQ(token(hub, USB_TOKEN_IN, 1, {}, 2).status, USB_RET_NAK);
    // Port numbers outside 1..8 and unknown selectors stall.
    EXPECT_EQ(control_in(hub, kGetPortStatus, 0, 9, 4).status, USB_RET_STALL);
    EXPECT_EQ(control_in(hub, kGetPortStatus, 0, 0, 4).status, USB_RET_STALL);
    EXPECT_EQ(control_out(hub, kSetPortFeature, 3, 1, {}), USB_RET_STALL);
    EXPECT_EQ(control_out(hub, kClearPortFeature, 0, 1, {}), USB_RET_STALL);
    EXPECT_EQ(control_out(hub, 0x2003, 2, 0, {}), USB_RET_STALL);
    EXPECT_EQ(control_out(hub, 0x2003, 1, 0, {}), 0);
    EXPECT_EQ(control_out(hub, 0x0201, 0, 0x82, {}), USB_RET_STALL);
    EXPECT_EQ(control_out(hub, 0x0201, 0, 0x81, {}), 0);

    // Disabling hides the device again.
    ASSERT_EQ(control_out(hub, kClearPortFeature, 1, 8, {}), 0);
    EXPECT_EQ(usb_find_device(hub->port, 0), nullptr);
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubDetachAndSuspend)
{
    host = test_usb_host_new({3});
    USBDevice *hub = new_hub(host, "1", 2, &error_abort);
    usb_port_reset(hub->port);
    TestUSBDev *d = test_usb_dev_new(host, TYPE_TEST_USB_ATTACHABLE, "1.2", &error_abort);
    ASSERT_EQ(control_out(hub, kSetPortFeature, 4, 2, {}), 0);
    ASSERT_EQ(control_out(hub, kSetPortFeature, 2, 2, {}), 0); // suspend
    for (int f : {16, 17, 20}) {
        ASSERT_EQ(control_out(hub, kClearPortFeature, f, 2, {}), 0);
    }
    test_usb_log().clear();
    object_property_set_bool(OBJECT(d), "attached", false, &error_abort);
    // The controller hears of the device behind the hub.
    EXPECT_THAT(test_usb_log(), ElementsAre("child_detach 1"));
    // Connection, enable and suspend dropped, each with its change bit.
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 2, 4).data, ElementsAre(0x00, 0x01, 0x07, 0));
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubPortPower)
{
    host = test_usb_host_new({3});
    USBDevice *hub = new_hub(host, "1", 2, &error_abort, true);
    usb_port_reset(hub->port);
    test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1.1", &error_abort);
    // Power off clears connection and the change bits, keeps low speed.
    ASSERT_EQ(control_out(hub, kClearPortFeature, 8, 1, {}), 0);
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 1, 4).data, ElementsAre(0, 0, 0, 0));
    ASSERT_EQ(control_out(hub, kSetPortFeature, 8, 1, {}), 0);
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 1, 4).data, ElementsAre(0x00, 0x01, 0, 0));
    test_usb_host_free(host);

    // Without port power switching, power requests change nothing.
    host = test_usb_host_new({3});
    hub = new_hub(host, "1", 2, &error_abort);
    usb_port_reset(hub->port);
    test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1.1", &error_abort);
    ASSERT_EQ(control_out(hub, kClearPortFeature, 8, 1, {}), 0);
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 1, 4).data, ElementsAre(0x01, 0x01, 1, 0));
    test_usb_host_free(host);
}

TEST_F(UsbTest, HubSavedStateHasEightPorts)
{
    host = test_usb_host_new({3});
    USBDevice *hub = new_hub(host, "1", 2, &error_abort);
    usb_port_reset(hub->port);
    test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1.2", &error_abort);
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(hub));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "usb-hub");
    std::vector<uint8_t> saved = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { vmstate_save_state(f, vmsd, hub, nullptr, &error_abort); });
    // The device record, then 8 ports of status and change, big-endian;
    // without port power no subsection follows.
    ASSERT_EQ(saved.size(), 29u + 8 * 4);
    EXPECT_THAT(std::vector<uint8_t>(saved.begin() + 29, saved.begin() + 37),
                ElementsAre(0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01));
    // Loading it back restores the port words.
    control_out(hub, 0x2301, 16, 2, {});
    // The stream may end right after the fields: no subsection follows.
    ZUVOFile *f = zuvo_test_input(saved);
    EXPECT_EQ(vmstate_load_state(f, vmsd, hub, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_THAT(control_in(hub, kGetPortStatus, 0, 2, 4).data, ElementsAre(0x01, 0x01, 1, 0));
    test_usb_host_free(host);
}
