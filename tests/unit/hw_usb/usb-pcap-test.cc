// Traffic captures of a USB device: the file header, the submission and
// completion records of control requests and data packets with their
// usbmon fields, the data cut at the snapshot lengths, one submission
// for a packet however often it was NAKed, the statuses, the file's mode
// and tshark reading a capture.
#include "usb-fixture.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace
{

// Reads a device's capture file back into Rec values and compares them with the traffic that was
// sent. capturing_dev() creates a device that writes to path, the test sends requests or packets,
// and records() parses the whole file again, checking the header and the framing on the way. A
// request or packet gives two records, 'S' at submission and 'C' at completion, so tests find
// theirs by position, counting from the records already present. Most tests read the file while
// the device still exists; the last one frees it first and gives the file to tshark.
struct Rec {
    uint32_t incl_len, orig_len;
    uint64_t id;
    char type;
    uint8_t xfer_type, epnum, devnum;
    uint8_t flag_setup, flag_data;
    int32_t status;
    uint32_t length, len_cap;
    std::vector<uint8_t> setup, data;
};

uint32_t le32(const uint8_t *p)
{
    // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24
    // would not fit an int. The bytes 0x40, 0x10, 0, 0 give 0x1040.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

class UsbPcapTest : public UsbTest
{
  protected:
    std::string dir, path;

    void SetUp() override
    {
        UsbTest::SetUp();
        // mkdtemp() replaces the X characters in place, so this has to be a writable array. Each
        // test gets a directory of its own and cannot meet another's capture.
        char tmpl[] = "/tmp/zuvo-pcap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/usb.pcap";
    }
    void TearDown() override
    {
        // The file goes first, since rmdir() removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    USBDevice *capturing_dev()
    {
        host = test_usb_host_new({3});
        dev = test_usb_dev_new(host, TYPE_TEST_USB_FULL, "1", &error_abort, nullptr,
                               path.c_str());
        // The reset comes before any request, so captures start with the device at address 0.
        test_usb_dev_reset(dev);
        return &dev->parent_obj;
    }

    // The file's records after its header (which is checked).
    std::vector<Rec> records()
    {
        std::ifstream f(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
        EXPECT_GE(b.size(), 24u);
        static const uint8_t header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0, 4, 0, 0, 0, 0, 0,
                                           0,    0,    0,    0,    0x40, 0x10, 0, 0, 220, 0, 0, 0};
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 24),
                  std::vector<uint8_t>(header, header + 24));
        std::vector<Rec> out;
        size_t at = 24;
        // A record is a 16-byte pcap header and at least the 64-byte usbmon header, so 80 bytes
        // must remain. A smaller rest ends the loop and is caught by the check for trailing bytes.
        while (at + 16 + 64 <= b.size()) {
            const uint8_t *h = &b[at], *m = h + 16;
            Rec r;
            // The first 8 bytes of the record header are its time stamp, which varies from run to
            // run and is not compared.
            r.incl_len = le32(h + 8);
            r.orig_len = le32(h + 12);
            r.id = le32(m) | uint64_t(le32(m + 4)) << 32;
            r.type = char(m[8]);
            r.xfer_type = m[9];
            r.epnum = m[10];
            r.devnum = m[11];
            r.flag_setup = m[14];
            r.flag_data = m[15];
            r.status = int32_t(le32(m + 28));
            r.length = le32(m + 32);
            r.len_cap = le32(m + 36);
            r.setup.assign(m + 40, m + 48);
            EXPECT_GE(r.incl_len, 64u);
            EXPECT_LE(at + 16 + r.incl_len, b.size()) << "a record past the file's end";
            // A failed EXPECT does not stop the function, so the end is also bounded by what the
            // file holds. incl_len counts from m, hence the data starts 64 bytes in.
            r.data.assign(m + 64, m + std::min<size_t>(r.incl_len, b.size() - at - 16));
            // Both the usbmon and the record header count the 64 bytes.
            EXPECT_EQ(r.len_cap, r.incl_len);
            // orig_len counts the data before any cut, so it can exceed incl_len.
            EXPECT_EQ(r.orig_len, r.length + 64);
            out.push_back(r);
            // A record with incl_len 82 moves the position on by 98 bytes.
            at += 16 + r.incl_len;
        }
        EXPECT_EQ(at, b.size()) << "trailing bytes";
        return out;
    }
};

// One control request makes one submission and one completion, however many tokens carry it. The
// data sits with the submission for a write and with the completion for a read.
TEST_F(UsbPcapTest, ControlRequestsAreRecordedWithTheirSetupAndData)
{
    USBDevice *u = capturing_dev();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the capture holds what is typed: owner only";

    // GET_DESCRIPTOR(device), 18 bytes in 8-byte packets.
    Result d = control_in(u, 0x8006, 0x0100, 0, 18, 8);
    ASSERT_EQ(d.status, USB_RET_SUCCESS);
    // SET_ADDRESS 5: no data, the device sees it at the status stage.
    ASSERT_EQ(control_out(u, 0x0005, 5, 0, {}), 0);
    // A vendor write of 10 bytes.
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(control_out(u, kTestReqOut, 0, 0, out, 8), 0);

    std::vector<Rec> r = records();
    // Three requests with two records each.
    ASSERT_EQ(r.size(), 6u);
    const std::vector<uint8_t> get_desc = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    // Submission of the read: setup bytes, no data.
    EXPECT_EQ(r[0].type, 'S');
    EXPECT_EQ(r[0].incl_len, 64u);
    // 0 marks the setup bytes as present; '-' in the completion says there are none, and its setup
    // field is all zeros.
    EXPECT_EQ(r[0].flag_setup, 0);
    EXPECT_EQ(r[0].flag_data, '<');
    // The top bit marks the IN direction, the rest is endpoint 0.
    EXPECT_EQ(r[0].epnum, 0x80);
    EXPECT_EQ(r[0].xfer_type, 2);
    EXPECT_EQ(r[0].id, 0u);
    EXPECT_EQ(r[0].length, 0u);
    EXPECT_EQ(r[0].setup, get_desc);
    // Its completion: the 18 descriptor bytes.
    EXPECT_EQ(r[1].type, 'C');
    // 64 bytes of header and 18 of descriptor, with nothing cut.
    EXPECT_EQ(r[1].incl_len, 82u);
    EXPECT_EQ(r[1].orig_len, 82u);
    EXPECT_EQ(r[1].flag_setup, '-');
    EXPECT_EQ(r[1].flag_data, '=');
    EXPECT_EQ(r[1].status, 0);
    EXPECT_EQ(r[1].data, d.data);
    EXPECT_EQ(r[1].setup, std::vector<uint8_t>(8, 0));
    // SET_ADDRESS: "=" with length 0 at submission, ">" at completion.
    EXPECT_EQ(r[2].type, 'S');
    EXPECT_EQ(r[2].flag_data, '=');
    EXPECT_EQ(r[2].length, 0u);
    EXPECT_EQ(r[2].epnum, 0);
    EXPECT_EQ(r[2].devnum, 0);
    EXPECT_EQ(r[3].type, 'C');
    EXPECT_EQ(r[3].flag_data, '>');
    EXPECT_EQ(r[3].length, 0u);
    EXPECT_EQ(r[3].devnum, 5) << "the request's completion comes from the new address";
    // The vendor write: its data with the submission.
    EXPECT_EQ(r[4].flag_data, '=');
    // The write went out as OUT tokens of 8 and 2 bytes but is recorded as a single block of 10.
    EXPECT_EQ(r[4].length, 10u);
    EXPECT_EQ(r[4].data, out);
    EXPECT_EQ(r[4].devnum, 5);
    EXPECT_EQ(r[5].flag_data, '>');
    EXPECT_TRUE(r[5].data.empty());
    test_usb_host_free(host);
}

// A reply of 4096 bytes, the largest a control request may ask for, is recorded in full, unlike
// the data packets below, which keep 256 bytes.
TEST_F(UsbPcapTest, ControlDataIsCutAt4096Bytes)
{
    USBDevice *u = capturing_dev();
    dev->reply_len = 4096;
    ASSERT_EQ(control_in(u, kTestReqIn, 0, 0, 4096).status, 0);
    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].length, 4096u);
    ASSERT_EQ(r[1].data.size(), 4096u);
    EXPECT_EQ(r[1].data[4095], uint8_t(4095));
    test_usb_host_free(host);
}

// A retry after NAK is the same packet to the capture: its submission is written once, and the
// completion only when the device answers.
TEST_F(UsbPcapTest, DataPacketsOneSubmissionEvenAfterNaks)
{
    USBDevice *u = capturing_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0); // SET_CONFIGURATION 1
    // SET_CONFIGURATION has left records of its own, so the ones checked below are counted from
    // here.
    size_t before = records().size();

    // A bulk IN of 512 bytes NAKed three times, then answered in full.
    dev->mode = TEST_USB_NAK;
    Packet in;
    in.setup(u, USB_TOKEN_IN, 2, 512, 41);
    for (int i = 0; i < 3; i++) {
        usb_handle_packet(u, &in.p);
        ASSERT_EQ(in.p.status, USB_RET_NAK);
    }
    dev->mode = TEST_USB_SYNC;
    usb_handle_packet(u, &in.p);
    ASSERT_EQ(in.p.status, 0);
    ASSERT_EQ(in.p.actual_length, 512);

    // A bulk OUT of 300 bytes.
    Packet outp;
    outp.setup(u, USB_TOKEN_OUT, 1, 300, 42);
    for (size_t i = 0; i < 300; i++) {
        // The pattern repeats only after 256 bytes, so data recorded from a wrong offset within
        // the first 256 would show.
        outp.buf[i] = uint8_t(i * 3);
    }
    usb_handle_packet(u, &outp.p);
    ASSERT_EQ(outp.p.status, 0);

    std::vector<Rec> r = records();
    // Two records for the IN and two for the OUT. A record for each NAK would raise the count.
    ASSERT_EQ(r.size(), before + 4);
    const Rec &s = r[before], &c = r[before + 1];
    EXPECT_EQ(s.type, 'S');
    EXPECT_EQ(s.id, 41u);
    // 0x80 for the IN direction plus endpoint 2.
    EXPECT_EQ(s.epnum, 0x82);
    EXPECT_EQ(s.xfer_type, 3);
    EXPECT_EQ(s.flag_setup, '-');
    EXPECT_EQ(s.flag_data, '<');
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(c.type, 'C');
    EXPECT_EQ(c.id, 41u);
    EXPECT_EQ(c.flag_data, '=');
    // 64 + 256 bytes are stored, while orig_len keeps the full 64 + 512 = 576.
    EXPECT_EQ(c.incl_len, 320u);
    EXPECT_EQ(c.orig_len, 576u);
    EXPECT_EQ(c.data, std::vector<uint8_t>(in.buf.begin(), in.buf.begin() + 256));
    const Rec &os = r[before + 2], &oc = r[before + 3];
    EXPECT_EQ(os.epnum, 0x01);
    EXPECT_EQ(os.flag_data, '=');
    // length gives all 300 bytes of the packet although only the first 256 follow.
    EXPECT_EQ(os.length, 300u);
    EXPECT_EQ(os.data, std::vector<uint8_t>(outp.buf.begin(), outp.buf.begin() + 256));
    EXPECT_EQ(oc.flag_data, '>');
    EXPECT_EQ(oc.length, 0u);
    EXPECT_TRUE(oc.data.empty());
    test_usb_host_free(host);
}

// Maps the way a packet ends to the status and length in its completion record. The test completes
// each packet by hand with the status and length of its row.
TEST_F(UsbPcapTest, ShortAnswersAndFailedPackets)
{
    USBDevice *u = capturing_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    size_t before = records().size();
    struct Row {
        int status;
        int actual;
        int32_t recorded;
        uint32_t length;
    } rows[] = {
        {USB_RET_SUCCESS, 10, 0, 10},  // short: the length is what came
        {USB_RET_NODEV, 0, -19, 0},    // the device went away
        {USB_RET_STALL, 0, -121, 0},   // any other failure
        {USB_RET_BABBLE, 0, -121, 0},
    };
    dev->mode = TEST_USB_ASYNC;
    for (const Row &row : rows) {
        Packet in;
        in.setup(u, USB_TOKEN_IN, 2, 64, 7);
        // A failed row halts the endpoint. The queue is empty again by now, so this submission
        // clears the halt and the rows do not affect each other.
        usb_handle_packet(u, &in.p);
        ASSERT_EQ(in.p.status, USB_RET_ASYNC);
        in.p.status = row.status;
        in.p.actual_length = row.actual;
        usb_packet_complete(u, &in.p);
        // The packet is about to go out of scope, so the device must not keep a pointer to it.
        dev->pending = nullptr;
    }
    std::vector<Rec> r = records();
    ASSERT_EQ(r.size(), before + 2 * std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        const Rec &s = r[before + 2 * i], &c = r[before + 2 * i + 1];
        // The submission is written before the outcome is known and so carries status 0 even in
        // the failing rows.
        EXPECT_EQ(s.status, 0) << i;
        EXPECT_EQ(c.status, rows[i].recorded) << i;
        EXPECT_EQ(c.length, rows[i].length) << i;
        EXPECT_EQ(c.data.size(), size_t(rows[i].actual)) << i;
    }
    test_usb_host_free(host);
}

// tshark decodes a capture of a descriptor read without complaint.
TEST_F(UsbPcapTest, TsharkReadsTheCapture)
{
    USBDevice *u = capturing_dev();
    ASSERT_EQ(control_in(u, 0x8006, 0x0100, 0, 18, 8).status, 0);
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    Packet in;
    in.setup(u, USB_TOKEN_IN, 2, 64, 9);
    usb_handle_packet(u, &in.p);
    // The device goes away before tshark starts, so nothing is added to the file while it is read.
    test_usb_host_free(host);
    host = nullptr;

    // Error output is merged into the pipe, so that tshark's complaints appear in the failure
    // message.
    std::string cmd = "tshark -r '" + path + "' -V 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before closing; closing earlier could end tshark on a broken
    // pipe and spoil its exit status.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        text.append(buf, n);
    }
    int rc = pclose(p);
    // pclose() gives the wait status, which is 0 only for a normal exit with code 0. Where tshark
    // is not installed the shell's exit code is not 0 and the test fails here.
    ASSERT_EQ(rc, 0) << text;
    // tshark can exit with 0 and still flag a packet it could not decode, so the text is searched
    // as well.
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("GET DESCRIPTOR"), std::string::npos) << text;
    EXPECT_NE(text.find("bLength: 18"), std::string::npos) << text;
    EXPECT_NE(text.find("SET CONFIGURATION"), std::string::npos) << text;
}

} // namespace
