// USB descriptors and the standard requests: device, configuration,
// qualifier, other-speed, string, BOS and Microsoft OS descriptors as bytes,
// configuration and interface selection, and serial numbers.
#include "usb-fixture.h"
#include "hw/core/zdev-properties.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace
{
// Each character is followed by a zero high byte, so "AB" gives 41 00 42 00. This holds for ASCII
// text only, and no terminator is added.
std::vector<uint8_t> utf16(const char *s)
{
    std::vector<uint8_t> b;
    for (; *s; s++) {
        b.push_back((uint8_t)*s);
        b.push_back(0);
    }
    return b;
}
} // namespace

TEST_F(UsbTest, DeviceDescriptor)
{
    USBDevice *u = ready_dev();
    Result r = control_in(u, 0x8006, 0x0100, 0, 18);
    ASSERT_EQ(r.status, 0);
    // Two-byte fields have the low byte first: 0x10, 0x01 is version 0x0110 and 0x34, 0x12 is
    // vendor 0x1234. Near the end, 1, 2, 3 are string indexes, and the final 1 is the number of
    // configurations.
    EXPECT_THAT(r.data, ElementsAre(18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 0x00,
                                    0x01, 1, 2, 3, 1));
    // wLength 8: the first eight bytes only.
    Result eight = control_in(u, 0x8006, 0x0100, 0, 8);
    EXPECT_THAT(eight.data, ElementsAre(18, 1, 0x10, 0x01, 0, 0, 0, 8));
    test_usb_host_free(host);
}

TEST_F(UsbTest, ConfigurationDescriptor)
{
    USBDevice *u = ready_dev();
    Result r = control_in(u, 0x8006, 0x0200, 0, 255);
    ASSERT_EQ(r.status, 0);
    // The total length in bytes 2 and 3 covers the whole block: 9 + 9 + 9 + 7 + 9 + 14 + 9 + 7 =
    // 73. The interface count is 2 although three interface descriptors follow, since an alternate
    // setting is not counted as another interface.
    std::vector<uint8_t> want = {
        9, 2,    73,   0, 2,  1,    4,    0xe0, 50,                    // configuration
        9, 4,    0,    0, 1,  3,    0,    0,    0,                     // interface 0
        9, 0x21, 1,    0, 0,  1,    0x22, 0x20, 0,                     // its class descriptor
        7, 5,    0x81, 3, 8,  0,    10,                                // interrupt IN 1
        9, 4,    1,    0, 2,  0xff, 0,    0,    0,                     // interface 1 alt 0
        7, 5,    0x82, 2, 64, 0,    0,    7,    5,  0x02, 2, 64, 0, 0, // bulk IN 2, OUT 2
        9, 4,    1,    1, 1,  0xff, 0,    0,    0,                     // interface 1 alt 1
        7, 5,    0x83, 2, 64, 0,    0,                                 // bulk IN 3
    };
    // Checks the table above, not the device, so a slip in typing it shows up as such.
    ASSERT_EQ(want.size(), 73u);
    EXPECT_EQ(r.data, want);
    // Index beyond bNumConfigurations stalls.
    EXPECT_EQ(control_in(u, 0x8006, 0x0201, 0, 255).status, USB_RET_STALL);
    test_usb_host_free(host);
}

TEST_F(UsbTest, BuildersRefuseSmallBuffers)
{
    USBDevice *u = ready_dev();
    uint8_t buf[128];
    const USBDescConfig *conf = &u->device->confs[0];
    int full = usb_desc_config(conf, 0, buf, sizeof(buf));
    ASSERT_EQ(full, 73);
    // The lengths fall at different places: 0 and 8 are too short for the 9-byte header, 9 holds
    // just the header, 30 ends inside the first endpoint descriptor (bytes 27 to 33), and 72 is
    // one byte short. Each must give -1 and not a partial length.
    for (size_t len : {0u, 8u, 9u, 30u, 72u}) {
        EXPECT_EQ(usb_desc_config(conf, 0, buf, len), -1) << len;
    }
    // One byte less than the 18 of a device descriptor; the qualifier below likewise gets 9 of its
    // 10.
    EXPECT_EQ(usb_desc_device(&usb_device_get_usb_desc(u)->id, u->device, false, buf, 17), -1);
    EXPECT_EQ(usb_desc_device_qualifier(u->device, buf, 9), -1);
    // Three bytes hold the two-byte header but not one UTF-16 character.
    EXPECT_EQ(usb_desc_string(u, 1, buf, 3), -1);
    test_usb_host_free(host);
}

TEST_F(UsbTest, QualifierAndOtherSpeed)
{
    // Full speed only: no qualifier, no other-speed configuration.
    USBDevice *u = ready_dev();
    EXPECT_EQ(control_in(u, 0x8006, 0x0600, 0, 10).status, USB_RET_STALL);
    EXPECT_EQ(control_in(u, 0x8006, 0x0700, 0, 255).status, USB_RET_STALL);
    test_usb_host_free(host);

    // Full and high at full speed: the high-speed qualifier.
    u = ready_dev(TYPE_TEST_USB_FULLHIGH);
    EXPECT_EQ(u->speed, USB_SPEED_FULL);
    // The device descriptor is the one of the speed the device runs at.
    EXPECT_THAT(control_in(u, 0x8006, 0x0100, 0, 8).data,
                ElementsAre(18, 1, 0x10, 0x01, 0, 0, 0, 8));
    // The qualifier tells what the device would be at its other speed: version 0x0200, a control
    // packet size of 64 and one configuration.
    EXPECT_THAT(control_in(u, 0x8006, 0x0600, 0, 10).data,
                ElementsAre(10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0));
    Result other = control_in(u, 0x8006, 0x0700, 0, 255);
    ASSERT_EQ(other.status, 0);
    // The layout is that of a configuration, but the type byte is 7 and not 2.
    EXPECT_EQ(other.data[1], 7);
    EXPECT_EQ(other.data[2] | (other.data[3] << 8), 73);
    // The high-speed bulk size, 512.
    EXPECT_EQ(other.data[9 + 9 + 9 + 7 + 9 + 4], 0x00);
    // The sum walks over the configuration, interface 0, its class descriptor, the interrupt
    // endpoint and interface 1 to the bulk endpoint at 43. Its packet size is at 47 and 48, so
    // 0x00 and 0x02 make 0x0200.
    EXPECT_EQ(other.data[9 + 9 + 9 + 7 + 9 + 5], 0x02);
    test_usb_host_free(host);

    // The same device at high speed: the full-speed tables are the other.
    host = test_usb_host_new({USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH});
    // The port offers full and high, and negotiation takes the faster, so the roles of the two
    // tables swap.
    dev = test_usb_dev_new(host, TYPE_TEST_USB_FULLHIGH, "1", &error_abort);
    test_usb_dev_reset(dev);
    u = &dev->parent_obj;
    EXPECT_EQ(u->speed, USB_SPEED_HIGH);
    EXPECT_THAT(control_in(u, 0x8006, 0x0100, 0, 8).data,
                ElementsAre(18, 1, 0x00, 0x02, 0, 0, 0, 64));
    // The reverse of the qualifier above: now full speed is the other one, with 0x0110 and 8.
    EXPECT_THAT(control_in(u, 0x8006, 0x0600, 0, 10).data,
                ElementsAre(10, 6, 0x10, 0x01, 0, 0, 0, 8, 1, 0));
    test_usb_host_free(host);
}

TEST_F(UsbTest, Strings)
{
    USBDevice *u = ready_dev();
    // String 0 is the list of languages. It holds one entry, 0x0409, low byte first.
    EXPECT_THAT(control_in(u, 0x8006, 0x0300, 0x0409, 255).data, ElementsAre(4, 3, 9, 4));
    // The length byte counts the header too: 2 + 4 * 2 = 10.
    std::vector<uint8_t> want = {10, 3};
    for (uint8_t b : utf16("ZUVO")) {
        want.push_back(b);
    }
    EXPECT_EQ(control_in(u, 0x8006, 0x0301, 0x0409, 255).data, want);
    // Cut to wLength.
    EXPECT_THAT(control_in(u, 0x8006, 0x0301, 0x0409, 4).data, ElementsAre(10, 3, 'Z', 0));
    // An index without a string: an empty answer, not a stall.
    Result none = control_in(u, 0x8006, 0x0377, 0x0409, 255);
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.data.empty());
    // A runtime string overrides the table's.
    usb_desc_set_string(u, 1, "AB");
    // Setting an index again replaces its string. "AB" must not show in the answer, whose length
    // is 2 + 2 * 2 = 6.
    usb_desc_set_string(u, 1, "XY");
    EXPECT_THAT(control_in(u, 0x8006, 0x0301, 0x0409, 255).data, ElementsAre(6, 3, 'X', 0, 'Y', 0));
    usb_desc_set_string(u, 9, "");
    EXPECT_THAT(control_in(u, 0x8006, 0x0309, 0x0409, 255).data, ElementsAre(2, 3));
    test_usb_host_free(host);
}

TEST_F(UsbTest, SerialNumbers)
{
    host = test_usb_host_new({3, 3});
    TestUSBDev *a = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort);
    // Only b is given a serial. The default for a joins the table's "TEST-SERIAL" and its port
    // path "1" with a dash, which keeps two devices of one type apart.
    TestUSBDev *b = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "2", &error_abort, "my serial");
    // The controller has no device path of its own here: "%s-%s".
    EXPECT_STREQ(usb_desc_get_string(&a->parent_obj, 3), "TEST-SERIAL-1");
    // A serial that was set is used as it stands, with no port added.
    EXPECT_STREQ(usb_desc_get_string(&b->parent_obj, 3), "my serial");
    test_usb_host_free(host);
}

TEST_F(UsbTest, LongSerialGivesAValidDescriptor)
{
    host = test_usb_host_new({3});
    std::string serial(200, 's');
    // Marks the last character that fits. The length is a single byte and the total is even, so
    // 254 is the most: 2 + 126 * 2, which keeps characters 0 to 125.
    serial[125] = 'e';
    dev = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort, serial.c_str());
    test_usb_dev_reset(dev);
    USBDevice *u = &dev->parent_obj;
    // The requested length is far above 254, so the cut seen below is made by the descriptor code
    // and not by the request.
    Result r = control_in(u, 0x8006, 0x0303, 0x0409, 4096);
    ASSERT_EQ(r.status, 0);
    // 126 characters: the length byte counts every byte sent.
    ASSERT_EQ(r.data.size(), 254u);
    EXPECT_EQ(r.data[0], 254);
    EXPECT_EQ(r.data[1], 3);
    // Character 125 starts at 2 + 125 * 2 = 252. Finding the marker there shows that neither too
    // much nor too little was cut.
    EXPECT_EQ(r.data[252], 'e');
    EXPECT_EQ(r.data[253], 0);
    test_usb_host_free(host);
}

TEST_F(UsbTest, ConfigurationAndInterfaces)
{
    USBDevice *u = ready_dev();
    // Unconfigured: GET_CONFIGURATION 0, GET_STATUS from the first config.
    EXPECT_THAT(control_in(u, 0x8008, 0, 0, 1).data, ElementsAre(0));
    EXPECT_THAT(control_in(u, 0x8000, 0, 0, 2).data, ElementsAre(1, 0));
    // With no configuration set there are no interfaces to ask about or select, so both interface
    // requests stall.
    EXPECT_EQ(control_in(u, 0x810a, 0, 0, 1).status, USB_RET_STALL);
    EXPECT_EQ(control_out(u, 0x010b, 0, 1, {}), USB_RET_STALL);

    // The value is matched with bConfigurationValue and is not an index into the table.
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    EXPECT_THAT(control_in(u, 0x8008, 0, 0, 1).data, ElementsAre(1));
    EXPECT_EQ(u->ninterfaces, 2);
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 1), USB_ENDPOINT_XFER_INT);
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 2), USB_ENDPOINT_XFER_BULK);
    // Each endpoint records the interface it belongs to.
    EXPECT_EQ(usb_ep_get(u, USB_TOKEN_OUT, 2)->ifnum, 1);
    // IN 3 exists in alternate setting 1 of interface 1 only, and setting 0 is in use now.
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 3), USB_ENDPOINT_XFER_INVALID);
    // GET_INTERFACE: index below ninterfaces only.
    EXPECT_THAT(control_in(u, 0x810a, 0, 1, 1).data, ElementsAre(0));
    // The highest valid index is 1, so 2 is the first one past the end.
    EXPECT_EQ(control_in(u, 0x810a, 0, 2, 1).status, USB_RET_STALL);
    // An alternate setting rebuilds the endpoint table.
    ASSERT_EQ(control_out(u, 0x010b, 1, 1, {}), 0);
    EXPECT_THAT(control_in(u, 0x810a, 0, 1, 1).data, ElementsAre(1));
    // IN 2 belongs to setting 0 alone, so it has to disappear. Left in the table, it would accept
    // packets for a setting no longer chosen.
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 2), USB_ENDPOINT_XFER_INVALID);
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 3), USB_ENDPOINT_XFER_BULK);
    // Interface 0 was not touched, so its endpoint must survive the rebuild.
    EXPECT_EQ(usb_ep_get_type(u, USB_TOKEN_IN, 1), USB_ENDPOINT_XFER_INT);
    // No such setting.
    EXPECT_EQ(control_out(u, 0x010b, 2, 1, {}), USB_RET_STALL);
    // Here the setting number is one that exists, but there is no interface 5.
    EXPECT_EQ(control_out(u, 0x010b, 0, 5, {}), USB_RET_STALL);
    // An unknown configuration is accepted and keeps the current one.
    ASSERT_EQ(control_out(u, 0x0009, 7, 0, {}), 0);
    // The request for configuration 7 reported success, so only reading the value back shows that
    // nothing changed.
    EXPECT_THAT(control_in(u, 0x8008, 0, 0, 1).data, ElementsAre(1));
    EXPECT_EQ(u->ninterfaces, 2);
    // Configuration 0 unconfigures.
    ASSERT_EQ(control_out(u, 0x0009, 0, 0, {}), 0);
    // The interface pointers are cleared along with the configuration, so none is left pointing at
    // a setting that is no longer in use.
    EXPECT_EQ(u->config, nullptr);
    EXPECT_EQ(u->ifaces[1], nullptr);
    test_usb_host_free(host);
}

TEST_F(UsbTest, SetConfigurationTakesTheLastMatch)
{
    host = test_usb_host_new({USB_SPEED_MASK_HIGH});
    dev = test_usb_dev_new(host, TYPE_TEST_USB_HIGH, "1", &error_abort);
    test_usb_dev_reset(dev);
    USBDevice *u = &dev->parent_obj;
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    // The request named value 1, and the second table entry is the one in use. A search that
    // stopped at the first match would give confs[0].
    EXPECT_EQ(u->config, &u->device->confs[1]);
    // The interface count is taken from the entry that was chosen.
    EXPECT_EQ(u->ninterfaces, 1);
    // Not self-powered: GET_STATUS bit 0 clear.
    EXPECT_THAT(control_in(u, 0x8000, 0, 0, 2).data, ElementsAre(0, 0));
    test_usb_host_free(host);
}

TEST_F(UsbTest, FeaturesAndAddress)
{
    USBDevice *u = ready_dev();
    // Feature 1 is remote wakeup, the one device feature that can be set here; selector 2 stalls.
    ASSERT_EQ(control_out(u, 0x0003, 1, 0, {}), 0);
    EXPECT_EQ(u->remote_wakeup, 1);
    // Bit 0 is self-powered and bit 1 remote wakeup, so 1 + 2 = 3.
    EXPECT_THAT(control_in(u, 0x8000, 0, 0, 2).data, ElementsAre(3, 0));
    EXPECT_EQ(control_out(u, 0x0003, 2, 0, {}), USB_RET_STALL);
    ASSERT_EQ(control_out(u, 0x0001, 1, 0, {}), 0);
    EXPECT_EQ(u->remote_wakeup, 0);
    EXPECT_EQ(control_out(u, 0x0001, 0, 0, {}), USB_RET_STALL);
    // SET_SEL is a super-speed request.
    EXPECT_EQ(control_out(u, 0x0030, 0, 0, {}), USB_RET_STALL);
    // The address applies at the status stage.
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(0x0005, 0x0123, 0, 0)).status, 0);
    // The setup stage alone must not change the address: the host still sends the status stage to
    // the old one.
    EXPECT_EQ(u->addr, 0);
    // The empty IN packet is the status stage that completes the request.
    ASSERT_EQ(token(u, USB_TOKEN_IN, 0, {}, 0).status, 0);
    // The high byte of the value is dropped, so 0x0123 gives 0x23.
    EXPECT_EQ(u->addr, 0x23);
    test_usb_host_free(host);
}

TEST_F(UsbTest, UnknownDescriptorTypes)
{
    USBDevice *u = ready_dev();
    // Has to start before the requests, as the messages are written while they are handled.
    testing::internal::CaptureStderr();
    EXPECT_EQ(control_in(u, 0x8006, 0x0a00, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(control_in(u, 0x8006, 0x2200, 0, 64).status, USB_RET_STALL);
    EXPECT_EQ(control_in(u, 0x8006, 0x0500, 0, 7).status, USB_RET_STALL);
    // Three requests stall but two leave a message. The type is the high byte of the value,
    // printed in decimal: 0x22 is 34 and 0x05 is 5. Type 0x0a stalls silently.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "usb_desc_get_descriptor: 0 unknown type 34 (len 64)\n"
              "usb_desc_get_descriptor: 0 unknown type 5 (len 7)\n");
    test_usb_host_free(host);
}

TEST_F(UsbTest, BinaryObjectStore)
{
    // Full speed only: just the header.
    USBDevice *u = ready_dev();
    // Length 5, type 15, total length 5 and no capabilities.
    EXPECT_THAT(control_in(u, 0x8006, 0x0f00, 0, 255).data, ElementsAre(5, 15, 5, 0, 0));
    test_usb_host_free(host);
    u = ready_dev(TYPE_TEST_USB_SUPER, 0xf);
    // The total length 22 is the header and both capabilities: 5 + 7 + 10.
    EXPECT_THAT(control_in(u, 0x8006, 0x0f00, 0, 255).data,
                ElementsAre(5, 15, 22, 0, 2,                      // header
                            7, 0x10, 2, 2, 0, 0, 0,               // USB 2.0 extension
                            10, 0x10, 3, 0, 0x0e, 0, 1, 10, 32, 0 // SuperSpeed
                            ));
    test_usb_host_free(host);
}

TEST_F(UsbTest, SuperSpeedConfigurationHasCompanions)
{
    USBDevice *u = ready_dev(TYPE_TEST_USB_SUPER, 0xf);
    ASSERT_EQ(u->speed, USB_SPEED_SUPER);
    Result r = control_in(u, 0x8006, 0x0200, 0, 255, 512);
    ASSERT_EQ(r.status, 0);
    // Four endpoints, six companion bytes each.
    EXPECT_EQ(r.data.size(), 73u + 4 * 6);
    // The companions move everything behind them. The first is at 9 + 9 + 9 + 7 = 34, interface 1
    // follows at 40, and bulk IN 2 starts at 49 and not at 43.
    EXPECT_EQ(r.data[2], 97);
    // Interrupt IN 1's companion follows it: burst 0, bytes per interval 8.
    EXPECT_THAT(std::vector<uint8_t>(r.data.begin() + 34, r.data.begin() + 40),
                ElementsAre(6, 0x30, 0, 0, 8, 0));
    // Bulk IN 2: size 1024, burst 3.
    EXPECT_THAT(std::vector<uint8_t>(r.data.begin() + 49, r.data.begin() + 62),
                ElementsAre(7, 5, 0x82, 2, 0x00, 0x04, 0, 6, 0x30, 3, 0, 0, 0));
    // The same request stalls on the full-speed device in FeaturesAndAddress.
    ASSERT_EQ(control_out(u, 0x0030, 0, 0, {}), 0);
    test_usb_host_free(host);
}

TEST_F(UsbTest, MicrosoftOsDescriptors)
{
    USBDevice *u = ready_dev(TYPE_TEST_USB_MSOS);
    // Full speed at 0x0110 in the tables, reported as 0x0200.
    Result d = control_in(u, 0x8006, 0x0100, 0, 18);
    // Version 0x0200 in place of the table's 0x0110: Windows asks for the string at index 0xee
    // only from 2.00 on.
    EXPECT_EQ(d.data[2], 0x00);
    EXPECT_EQ(d.data[3], 0x02);
    // 2 + 8 * 2 = 18. The last character of the string, 'Q', is 0x51, and that is the request code
    // the vendor requests below use.
    std::vector<uint8_t> want = {18, 3};
    for (uint8_t b : utf16("MSFT100Q")) {
        want.push_back(b);
    }
    EXPECT_EQ(control_in(u, 0x8006, 0x03ee, 0, 255).data, want);

    // Index 4 asks for the compatible IDs and index 5, further down, for the extended properties.
    Result compat = control_in(u, 0xc051, 0, 4, 255);
    ASSERT_EQ(compat.status, 0);
    // A 16-byte header and one 24-byte section make 40. The ID "WINUSB" starts at byte 18, two
    // bytes into the section, and is padded with zeros.
    const std::vector<uint8_t> compat_want = {
        40,  0,   0,   0,   0x00, 0x01, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'W', 'I',
        'N', 'U', 'S', 'B', 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0};
    EXPECT_EQ(compat.data, compat_want);
    // Cut to wLength.
    EXPECT_EQ(control_in(u, 0xc151, 0, 4, 16).data.size(), 16u);

    Result props = control_in(u, 0xc051, 0, 5, 4096);
    ASSERT_EQ(props.status, 0);
    const std::vector<uint8_t> &p = props.data;
    ASSERT_GE(p.size(), 10u);
    // The length field at the front must agree with the number of bytes really sent.
    EXPECT_EQ(p[0] | (p[1] << 8), (int)p.size());
    // The header repeats the index that was asked for.
    EXPECT_EQ(p[6], 5);
    EXPECT_EQ(p[8], 2); // two properties
    // "Label": size 14 + 12 + 10, type 1, the name and "Test" in UTF-16.
    size_t off = 10;
    EXPECT_EQ(p[off], 36);
    EXPECT_EQ(p[off + 4], MSOS_REG_SZ);
    // The name length counts the terminator: (5 + 1) * 2 = 12.
    EXPECT_EQ(p[off + 8], 12);
    std::vector<uint8_t> label = utf16("Label");
    // utf16 leaves out the terminator that the stored name has.
    label.push_back(0), label.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + off + 10, p.begin() + off + 22), label);
    // The data length follows the name, at 10 + 12 = 22 from the start of the property. "Test"
    // with its terminator takes 10 bytes.
    EXPECT_EQ(p[off + 22], 10);
    off += 36;
    // "SelectiveSuspendEnabled": a 32-bit 1.
    size_t namelen = 48;
    // The name has 23 letters, so with the terminator it takes 24 * 2 = 48 bytes. The property is
    // then 14 + 48 + 4 = 66 bytes long.
    EXPECT_EQ(p[off], 14 + namelen + 4);
    EXPECT_EQ(p[off + 4], MSOS_REG_DWORD_LE);
    EXPECT_EQ(p[off + 8], namelen);
    EXPECT_EQ(p[off + 10 + namelen], 4);
    // Comparing up to the end also shows that nothing follows the second property.
    EXPECT_THAT(std::vector<uint8_t>(p.begin() + off + 14 + namelen, p.end()),
                ElementsAre(1, 0, 0, 0));
    // Another index: no data.
    Result other = control_in(u, 0xc051, 0, 6, 64);
    EXPECT_EQ(other.status, 0);
    EXPECT_TRUE(other.data.empty());
    test_usb_host_free(host);
}

TEST_F(UsbTest, MicrosoftOsDescriptorsCanBeTurnedOff)
{
    host = test_usb_host_new({3});
    DeviceState *d = zdev_new(TYPE_TEST_USB_MSOS);
    zdev_prop_set_string(d, "port", "1");
    // The property is set before realize, which is why the device is built by hand here and not by
    // ready_dev.
    ASSERT_TRUE(object_property_set_bool(OBJECT(d), "msos-desc", false, &error_abort));
    ASSERT_TRUE(zdev_realize_and_unref(d, &host->bus.zbus, &error_abort));
    dev = TEST_USB_DEV(d);
    test_usb_dev_reset(dev);
    USBDevice *u = &dev->parent_obj;
    // The version is the table's 0x0110 again, as it is raised only while these descriptors are
    // on.
    EXPECT_EQ(control_in(u, 0x8006, 0x0100, 0, 18).data[2], 0x10);
    EXPECT_EQ(control_in(u, 0xc051, 0, 4, 255).status, USB_RET_STALL);
    test_usb_host_free(host);
}
