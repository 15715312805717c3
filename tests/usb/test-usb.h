// Test doubles of the USB tests and benchmarks: a host controller with
// root ports of chosen speed masks that records what the core tells it,
// and device models with full-, high- and super-speed tables whose answers
// (synchronous, asynchronous, NAK, STALL, queued) a test chooses.
#pragma once

#include "hw/usb/usb.h"

#include <string>
#include <vector>

#define TYPE_TEST_USB_HOST "test-usb-host"
#define TYPE_TEST_USB_DEV "test-usb-dev"
// Full speed only; full and high; high only; full, high and super; full
// speed with Microsoft OS descriptors; full speed with a settable "attached".
#define TYPE_TEST_USB_FULL "test-usb-full"
#define TYPE_TEST_USB_FULLHIGH "test-usb-fullhigh"
#define TYPE_TEST_USB_HIGH "test-usb-high"
#define TYPE_TEST_USB_SUPER "test-usb-super"
#define TYPE_TEST_USB_MSOS "test-usb-msos"
#define TYPE_TEST_USB_ATTACHABLE "test-usb-attachable"

constexpr int kTestUsbMaxPorts = 8;

typedef struct TestUSBHost {
    DeviceState parent_obj;
    USBBus bus;
    USBPort ports[kTestUsbMaxPorts];
    int nports;
    int speedmask[kTestUsbMaxPorts];
    bool companion_support;
} TestUSBHost;

// How the device answers a packet on a data endpoint.
enum TestUsbMode {
    TEST_USB_SYNC,
    TEST_USB_NAK,
    TEST_USB_STALL,
    TEST_USB_ASYNC,
    TEST_USB_QUEUE,
};

// Vendor requests of the test devices.
constexpr int kTestReqOut = 0x4001;      // host-to-device, data recorded
constexpr int kTestReqIn = 0xc002;       // device-to-host, reply_len bytes 0, 1, 2, ...
constexpr int kTestReqAsyncIn = 0xc003;  // device-to-host, answered later
constexpr int kTestReqAsyncOut = 0x4003; // host-to-device, answered later

typedef struct TestUSBDev {
    USBDevice parent_obj;
    int mode;
    int reply_len;
    uint8_t last_out[USB_CTRL_BUF_SIZE];
    int last_out_len;
    int out_calls;
    int control_calls;
    int data_calls;
    int cancel_calls;
    USBPacket *pending;
} TestUSBDev;

DECLARE_INSTANCE_CHECKER(TestUSBHost, TEST_USB_HOST, TYPE_TEST_USB_HOST)
DECLARE_INSTANCE_CHECKER(TestUSBDev, TEST_USB_DEV, TYPE_TEST_USB_DEV)

// What the test controller was told, oldest first: "attach 1", "detach 1",
// "child_detach 1", "wakeup 1", "complete ID STATUS LENGTH",
// "companion COUNT FIRST".
std::vector<std::string> &test_usb_log();
// The packets handed to the controller's complete, in order.
std::vector<USBPacket *> &test_usb_completed();

// Registers the types and the machine containers; call in SetUp.
void test_usb_init(void);
// A realized controller with one root port per mask.
TestUSBHost *test_usb_host_new(const std::vector<int> &masks, bool companion_support = false);
void test_usb_host_free(TestUSBHost *host);
// A device of TYPE realized on HOST's bus (on PORT when given); null with
// ERRP set when realize fails.
TestUSBDev *test_usb_dev_new(TestUSBHost *host, const char *type, const char *port = nullptr,
                             Error **errp = nullptr, const char *serial = nullptr,
                             const char *pcap = nullptr);
// Resets the device's port, so that the device takes packets (state 3).
void test_usb_dev_reset(TestUSBDev *dev);
