// The descriptors as an independent decoder reads them: our answers to
// GET_DESCRIPTOR, wrapped into usbmon records of a pcap file, decoded by
// tshark, field by field as the tables give them.  (tshark leaves the BOS
// descriptor undecoded; its bytes are checked in the descriptor tests.)
#include "usb-fixture.h"

#include <cstdio>
#include <sstream>

namespace
{
// Two lower-case digits for each byte and no separators: {0x12, 0x01} gives "1201". The buffer of
// three holds two digits and the terminator.
std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x", x);
        s += t;
    }
    return s;
}

// What tshark prints for the control-IN answers given as
// "type:request:value:index:hex" arguments.
std::string decode(const std::vector<std::string> &requests)
{
    // The capture name is relative, so it refers to the directory the test runs in.
    std::string cmd =
        std::string("python3 ") + ZUVO_SOURCE_DIR + "/tests/usb/usbmon-decode.py usb.pcap";
    // The arguments go into a shell command unquoted. That works because request() puts nothing
    // but hexadecimal digits and colons into them.
    for (const std::string &r : requests) {
        cmd += " " + r;
    }
    // Error output joins the normal output, so a failing script explains itself in the message of
    // the check below.
    cmd += " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before closing; a child blocked on a full pipe would never
    // exit.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    // pclose returns the command's exit status. The check does not stop the function, so the
    // caller still gets whatever was printed.
    EXPECT_EQ(pclose(f), 0) << out;
    return out;
}

// Each of LINES appears in OUT, in this order.
void expect_in_order(const std::string &out, const std::vector<std::string> &lines)
{
    size_t pos = 0;
    for (const std::string &l : lines) {
        // The search goes on from the end of the last match. A text listed twice, such as "STRING
        // DESCRIPTOR", must therefore occur twice, while other lines may stand between the
        // matches.
        size_t at = out.find(l, pos);
        // A failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_NE(at, std::string::npos) << "missing after offset " << pos << ": " << l << "\n"
                                         << out.substr(pos);
        pos = at + l.size();
    }
}

std::string request(int value, int index, const std::vector<uint8_t> &data)
{
    char head[32];
    // 0x80 and 0x06 are the two halves of the 0x8006 passed to control_in. Value 0x0301 with index
    // 0x0409 gives "80:06:0301:0409:" before the data.
    snprintf(head, sizeof(head), "80:06:%04x:%04x:", value, index);
    return head + hex(data);
}
} // namespace

TEST_F(UsbTest, TsharkDecodesTheDescriptors)
{
    // A missing tshark fails the test instead of skipping it, so the decoding cannot drop out
    // unnoticed.
    if (system("command -v tshark > /dev/null 2>&1") != 0) {
        FAIL() << "tshark is needed (scripts/install-deps installs it)";
    }
    // This type has tables for two speeds. It runs at full speed and so has a qualifier to show.
    USBDevice *u = ready_dev(TYPE_TEST_USB_FULLHIGH);
    std::vector<std::string> reqs;
    // The order matters: device, configuration, language list, string 1 and qualifier are expected
    // below in the same sequence.
    for (auto [value, index] : std::vector<std::pair<int, int>>{
             {0x0100, 0}, {0x0200, 0}, {0x0300, 0}, {0x0301, 0x0409}, {0x0600, 0}}) {
        Result r = control_in(u, 0x8006, value, index, 255);
        // A stalled request has no descriptor to decode, so the test stops here.
        ASSERT_EQ(r.status, 0);
        reqs.push_back(request(value, index, r.data));
    }
    std::string out = decode(reqs);
    // Some values look different from the raw bytes: maximum power counts in units of 2 mA, so 50
    // is 100 mA. The last block describes high speed, hence 0x0200 and 64 where the device
    // descriptor at the top has 0x0110 and 8.
    expect_in_order(out, {
                             "DEVICE DESCRIPTOR",
                             "bLength: 18",
                             "bcdUSB: 0x0110",
                             "bMaxPacketSize0: 8",
                             "(0x1234)",
                             "(0x5678)",
                             "bcdDevice: 0x0100",
                             "iManufacturer: 1",
                             "iProduct: 2",
                             "iSerialNumber: 3",
                             "bNumConfigurations: 1",
                             "CONFIGURATION DESCRIPTOR",
                             "wTotalLength: 73",
                             "bNumInterfaces: 2",
                             "bConfigurationValue: 1",
                             "iConfiguration: 4",
                             "bMaxPower: 50  (100mA)",
                             "INTERFACE DESCRIPTOR (0.0)",
                             "bNumEndpoints: 1",
                             "HID DESCRIPTOR",
                             "bcdHID: 0x0001",
                             "ENDPOINT DESCRIPTOR",
                             "bEndpointAddress: 0x81",
                             "wMaxPacketSize: 8",
                             "bInterval: 10",
                             "INTERFACE DESCRIPTOR (1.0)",
                             "bNumEndpoints: 2",
                             "bEndpointAddress: 0x82",
                             "wMaxPacketSize: 64",
                             "bEndpointAddress: 0x02",
                             "INTERFACE DESCRIPTOR (1.1)",
                             "bEndpointAddress: 0x83",
                             "STRING DESCRIPTOR",
                             "wLANGID: English (United States) (0x0409)",
                             "STRING DESCRIPTOR",
                             "bString: ZUVO",
                             "DEVICE QUALIFIER",
                             "bcdUSB: 0x0200",
                             "bMaxPacketSize0: 64",
                             "bNumConfigurations: 1",
                         });
    // The expected lines could all be present while tshark still rejects part of a packet, so its
    // marker is looked for separately.
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    test_usb_host_free(host);

    u = ready_dev(TYPE_TEST_USB_SUPER, 0xf);
    // The super-speed form: each endpoint followed by its companion.
    Result conf = control_in(u, 0x8006, 0x0200, 0, 255, 512);
    ASSERT_EQ(conf.status, 0);
    out = decode({request(0x0200, 0, conf.data)});
    // 97 is the 73 bytes of the full-speed form plus four companions of 6 bytes. The companion
    // heading is listed after each of the four endpoint addresses, which ties each one to its
    // endpoint.
    expect_in_order(out, {"wTotalLength: 97", "bEndpointAddress: 0x81",
                          "SUPERSPEED ENDPOINT COMPANION DESCRIPTOR", "bMaxBurst: 0",
                          "wBytesPerInterval: 8", "bEndpointAddress: 0x82", "wMaxPacketSize: 1024",
                          "SUPERSPEED ENDPOINT COMPANION DESCRIPTOR", "bMaxBurst: 3",
                          "bEndpointAddress: 0x02", "SUPERSPEED ENDPOINT COMPANION DESCRIPTOR",
                          "bEndpointAddress: 0x83", "SUPERSPEED ENDPOINT COMPANION DESCRIPTOR"});
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    test_usb_host_free(host);
}
