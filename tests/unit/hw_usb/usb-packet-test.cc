// USB packets: the control machine's stages, submission with NAK, queues
// and halts, asynchronous completion, endpoint sizes, copying, mapping
// onto guest memory and the combining of pipelined bulk input.
#include "usb-fixture.h"
#include "system/dma.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "system/bzl.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

// Drives the USB core's packet path through a test device on a test host, and checks token
// statuses, packet states, endpoint halts and the host's log. Each test takes a device from
// ready_dev(), then either sends control tokens through the helpers or submits its own Packet with
// usb_handle_packet(), and frees the host at the end. dev->mode decides whether the device answers
// at once, with NAK, later or by queueing. When the answer comes later the test plays the device:
// it sets status and actual_length, then calls the completion function. Tests that send data
// through endpoints select configuration 1 first.
TEST_F(UsbTest, ControlReadStages)
{
    USBDevice *u = ready_dev();
    TestUSBDev *t = dev;
    // GET_DESCRIPTOR(device) in 8-byte packets: 18 bytes over three INs.
    Result r = control_in(u, 0x8006, 0x0100, 0, 18, 8);
    ASSERT_EQ(r.status, USB_RET_SUCCESS);
    EXPECT_EQ(r.data.size(), 18u);
    // IDLE shows that control_in() ran the status stage as well; after the data stage alone the
    // state would be ACK.
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);

    // wLength 0: straight to the status stage, which is the OUT token.
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqIn, 0, 0, 0)).status, 0);
    EXPECT_EQ(u->setup_state, SETUP_STATE_ACK);
    EXPECT_EQ(token(u, USB_TOKEN_OUT, 0, {}).status, 0);
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);

    // A short read: the data stage ends at what the device produced, and
    // the next IN is the acknowledged stage with no data.
    t->reply_len = 5;
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqIn, 0, 0, 64)).status, 0);
    // setup_len drops from the requested 64 to the 5 bytes produced, so the single IN below
    // exhausts the data and moves the state to ACK.
    EXPECT_EQ(u->setup_len, 5);
    Result in = token(u, USB_TOKEN_IN, 0, {}, 64);
    EXPECT_THAT(in.data, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(u->setup_state, SETUP_STATE_ACK);
    // An IN in the ACK state succeeds with no bytes and leaves the state alone, so the OUT after
    // it can still finish the transfer.
    Result again = token(u, USB_TOKEN_IN, 0, {}, 64);
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(again.data.empty());
    EXPECT_EQ(token(u, USB_TOKEN_OUT, 0, {}).status, 0);
    // An OUT in the data stage of a read stalls and ends the transfer.
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqIn, 0, 0, 64)).status, 0);
    EXPECT_EQ(token(u, USB_TOKEN_OUT, 0, {1}).status, USB_RET_STALL);
    // Back in IDLE, the next SETUP is accepted as usual, and the two tokens below really are sent
    // outside a transfer.
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);
    // Outside a transfer, data tokens stall.
    EXPECT_EQ(token(u, USB_TOKEN_IN, 0, {}, 8).status, USB_RET_STALL);
    EXPECT_EQ(token(u, USB_TOKEN_OUT, 0, {}).status, USB_RET_STALL);
    test_usb_host_free(host);
}

// The OUT tokens of a control write only gather data; the device's handler runs once, when the IN
// of the status stage arrives. A device that acted on the first OUT would see 8 of the 10 bytes.
TEST_F(UsbTest, ControlWriteReachesTheDeviceAtTheStatusStage)
{
    USBDevice *u = ready_dev();
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqOut, 0, 0, 10)).status, 0);
    ASSERT_EQ(token(u, USB_TOKEN_OUT, 0, {1, 2, 3, 4, 5, 6, 7, 8}).status, 0);
    EXPECT_EQ(u->setup_state, SETUP_STATE_DATA);
    ASSERT_EQ(token(u, USB_TOKEN_OUT, 0, {9, 10}).status, 0);
    // 8 + 2 bytes reach the wLength of 10, which ends the data stage; after the first token the
    // count was 8 and the state stayed DATA.
    EXPECT_EQ(u->setup_state, SETUP_STATE_ACK);
    // An extra OUT changes nothing.
    EXPECT_EQ(token(u, USB_TOKEN_OUT, 0, {}).status, 0);
    EXPECT_EQ(dev->out_calls, 0);
    EXPECT_EQ(token(u, USB_TOKEN_IN, 0, {}, 0).status, 0);
    // The status IN triggers the one call, and it carries both OUT payloads joined in order.
    EXPECT_EQ(dev->out_calls, 1);
    ASSERT_EQ(dev->last_out_len, 10);
    EXPECT_EQ(std::vector<uint8_t>(dev->last_out, dev->last_out + 10), data);
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);
    // An IN in the data stage of a write stalls.
    ASSERT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqOut, 0, 0, 4)).status, 0);
    EXPECT_EQ(token(u, USB_TOKEN_IN, 0, {}, 8).status, USB_RET_STALL);
    test_usb_host_free(host);
}

// Checks what a SETUP token may ask for: wLength up to and including 4096, and a token of exactly
// 8 bytes. Whatever breaks these limits is refused before the device's control handler is called.
TEST_F(UsbTest, SetupLengthLimits)
{
    USBDevice *u = ready_dev();
    dev->reply_len = 4096;
    // 4096 bytes are taken.
    Result r = control_in(u, kTestReqIn, 0, 0, 4096);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data.size(), 4096u);
    // The reply pattern is the byte's index cut to 8 bits, so index 4095 = 15 * 256 + 255 holds
    // 255.
    EXPECT_EQ(r.data[4095], (uint8_t)4095);
    // One more is stalled with the message, and the device is not called.
    int calls = dev->control_calls;
    // Starts from a known state, so that the IDLE check below shows the refused SETUP opened no
    // transfer.
    u->setup_state = SETUP_STATE_IDLE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(token(u, USB_TOKEN_SETUP, 0, setup_bytes(kTestReqIn, 0, 0, 4097)).status,
              USB_RET_STALL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "usb_generic_handle_packet: ctrl buffer too small (4097 > 4096)\n");
    EXPECT_EQ(dev->control_calls, calls);
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);
    // A SETUP token must be exactly 8 bytes.
    for (size_t n : {7u, 9u, 0u}) {
        std::vector<uint8_t> s = setup_bytes(0x8006, 0x100, 0, 18);
        s.resize(n);
        EXPECT_EQ(token(u, USB_TOKEN_SETUP, 0, s).status, USB_RET_STALL) << n;
    }
    EXPECT_EQ(dev->control_calls, calls);
    // A PID that is no token stalls on the control endpoint.
    Packet pk;
    pk.setup(u, USB_TOKEN_IN, 0, 8);
    // The PID is overwritten only after setup() has found the endpoint with a valid one, so the
    // packet still reaches the control endpoint's handling.
    pk.p.pid = 0x5a;
    usb_handle_packet(u, &pk.p);
    EXPECT_EQ(pk.p.status, USB_RET_STALL);
    test_usb_host_free(host);
}

// A control request that the device answers later keeps its SETUP packet in flight.
// usb_generic_async_ctrl_complete() then moves the transfer to its data stage, or back to IDLE on
// failure.
TEST_F(UsbTest, AsynchronousControl)
{
    USBDevice *u = ready_dev();
    Packet setup;
    setup.setup(u, USB_TOKEN_SETUP, 0, 8, 77);
    setup.buf = setup_bytes(kTestReqAsyncIn, 0, 0, 32);
    // Assigning a new vector to buf may replace its storage, so the packet's buffer entry has to
    // be pointed at the new bytes; otherwise it would still refer to the old ones.
    setup.p.iov.iov[0].iov_base = setup.buf.data();
    usb_handle_packet(u, &setup.p);
    ASSERT_EQ(setup.p.status, USB_RET_ASYNC);
    EXPECT_EQ(setup.p.state, USB_PACKET_ASYNC);
    // The state stays SETUP while the answer is outstanding, because the length of the data stage
    // is not known yet.
    EXPECT_EQ(u->setup_state, SETUP_STATE_SETUP);
    // The device produces 3 of the 32 bytes later.
    memcpy(u->data_buf, "abc", 3);
    // Here actual_length carries the size of the reply; the completion turns it into setup_len,
    // which falls from 32 to 3.
    setup.p.actual_length = 3;
    setup.p.status = USB_RET_SUCCESS;
    usb_generic_async_ctrl_complete(u, &setup.p);
    EXPECT_EQ(u->setup_state, SETUP_STATE_DATA);
    EXPECT_EQ(u->setup_len, 3);
    // Log entries read id, status, actual length. The SETUP packet reports its own 8 bytes, not
    // the 3 bytes of reply. The attach and detach entries come from preparing the device, as the
    // log was not cleared.
    EXPECT_THAT(test_usb_log(), ElementsAre("attach 1", "detach 1", "attach 1", "complete 77 0 8"));
    // The IN is served from data_buf, which the test filled above, so the device is not asked
    // again.
    Result in = token(u, USB_TOKEN_IN, 0, {}, 64);
    EXPECT_EQ(std::string(in.data.begin(), in.data.end()), "abc");

    // A failed asynchronous request ends the transfer.
    Packet s2;
    s2.setup(u, USB_TOKEN_SETUP, 0, 8, 78);
    s2.buf = setup_bytes(kTestReqAsyncIn, 0, 0, 32);
    s2.p.iov.iov[0].iov_base = s2.buf.data();
    usb_handle_packet(u, &s2.p);
    s2.p.status = USB_RET_STALL;
    usb_generic_async_ctrl_complete(u, &s2.p);
    EXPECT_EQ(u->setup_state, SETUP_STATE_IDLE);
    // -3 is the stall status set above; a failed SETUP reports no bytes.
    EXPECT_EQ(test_usb_log().back(), "complete 78 -3 0");
    // The halt of the control endpoint clears on the next submission.
    EXPECT_TRUE(u->ep_ctl.halted);
    EXPECT_EQ(control_in(u, 0x8006, 0x0100, 0, 18).data.size(), 18u);
    EXPECT_FALSE(u->ep_ctl.halted);
    test_usb_host_free(host);
}

// A control packet whose parameter is set carries the 8 setup bytes in that value, so a single IN
// or OUT does the whole request without a SETUP token or a separate status stage.
TEST_F(UsbTest, ParameterPath)
{
    USBDevice *u = ready_dev();
    dev->reply_len = 18;
    auto param = [](int request, int value, int index, int length) {
        std::vector<uint8_t> b = setup_bytes(request, value, index, length);
        uint64_t v = 0;
        // Packs the bytes in little-endian order by starting with the last one. GET_DESCRIPTOR
        // with value 0x0100 and length 18 has the bytes 80 06 00 01 00 00 12 00 and becomes
        // 0x0012000001000680.
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | b[(size_t)i];
        }
        return v;
    };
    Packet pk;
    pk.setup(u, USB_TOKEN_IN, 0, 64);
    pk.p.parameter = param(0x8006, 0x0100, 0, 64);
    usb_handle_packet(u, &pk.p);
    EXPECT_EQ(pk.p.status, 0);
    // The packet offers 64 bytes and the device produced 18; actual_length reports what came, not
    // what was asked for.
    EXPECT_EQ(pk.p.actual_length, 18);
    EXPECT_EQ(pk.buf[0], 18);
    EXPECT_EQ(pk.buf[1], USB_DT_DEVICE);
    EXPECT_EQ(u->setup_state, SETUP_STATE_PARAM);

    // A packet smaller than wLength is a guest error and stalls.
    Packet small;
    // 8 bytes of room for a wLength of 18: the reply could not fit, so the request is refused.
    small.setup(u, USB_TOKEN_IN, 0, 8);
    small.p.parameter = param(0x8006, 0x0100, 0, 18);
    usb_handle_packet(u, &small.p);
    EXPECT_EQ(small.p.status, USB_RET_STALL);

    // OUT data is copied before the device sees the request.
    Packet out;
    out.setup(u, USB_TOKEN_OUT, 0, 3);
    out.buf = {7, 8, 9};
    out.p.iov.iov[0].iov_base = out.buf.data();
    out.p.parameter = param(kTestReqOut, 0, 0, 3);
    usb_handle_packet(u, &out.p);
    EXPECT_EQ(out.p.status, 0);
    // The data is with the device as soon as usb_handle_packet() returns, since no status token
    // follows on this path.
    EXPECT_EQ(dev->last_out_len, 3);
    EXPECT_EQ(dev->last_out[2], 9);
    test_usb_host_free(host);
}

// A NAKed packet goes back to the state it had before submission and is not kept on the endpoint's
// queue, so the caller may submit the same object again without another setup().
TEST_F(UsbTest, NakLeavesThePacketForTheRetry)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0); // SET_CONFIGURATION 1
    dev->mode = TEST_USB_NAK;
    Packet pk;
    pk.setup(u, USB_TOKEN_IN, 2, 64, 5);
    usb_handle_packet(u, &pk.p);
    EXPECT_EQ(pk.p.status, USB_RET_NAK);
    // Had it been left COMPLETE, the retry would fail the state check in usb_handle_packet().
    EXPECT_EQ(pk.p.state, USB_PACKET_SETUP);
    EXPECT_TRUE(ZTAILQ_EMPTY(&pk.p.ep->queue));
    // The same packet again, now answered.
    dev->mode = TEST_USB_SYNC;
    usb_handle_packet(u, &pk.p);
    EXPECT_EQ(pk.p.status, 0);
    EXPECT_EQ(pk.p.state, USB_PACKET_COMPLETE);
    EXPECT_EQ(pk.p.actual_length, 64);
    // Byte 1 of a reply on endpoint 2 is 1 + 2 = 3.
    EXPECT_EQ(pk.buf[1], 3); // i + endpoint number
    // One call for the NAK and one for the answer: each submission asks the device again.
    EXPECT_EQ(dev->data_calls, 2);
    // No device at the address: NODEV.
    Packet none;
    // setup() still needs a real device to find the endpoint; only the submission below goes to a
    // null one.
    none.setup(u, USB_TOKEN_IN, 2, 8);
    usb_handle_packet(nullptr, &none.p);
    EXPECT_EQ(none.p.status, USB_RET_NODEV);
    test_usb_host_free(host);
}

// While one packet is with the device, later ones for the same endpoint wait in its queue. If the
// first one fails, the endpoint halts and the waiting packets are handed back instead of being
// run.
TEST_F(UsbTest, HaltHandsQueuedPacketsBack)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    dev->mode = TEST_USB_ASYNC;
    Packet a, b, c;
    a.setup(u, USB_TOKEN_IN, 2, 64, 1);
    b.setup(u, USB_TOKEN_IN, 2, 64, 2);
    c.setup(u, USB_TOKEN_IN, 2, 64, 3);
    usb_handle_packet(u, &a.p);
    usb_handle_packet(u, &b.p);
    usb_handle_packet(u, &c.p);
    EXPECT_EQ(a.p.state, USB_PACKET_ASYNC);
    EXPECT_EQ(b.p.state, USB_PACKET_QUEUED);
    // A queued packet also reports ASYNC; only its state tells it apart from the one the device
    // holds.
    EXPECT_EQ(c.p.status, USB_RET_ASYNC);
    EXPECT_EQ(usb_ep_find_packet_by_id(u, USB_TOKEN_IN, 2, 3), &c.p);
    // The lookup needs a matching id: 3 is in the queue, 4 was never submitted.
    EXPECT_EQ(usb_ep_find_packet_by_id(u, USB_TOKEN_IN, 2, 4), nullptr);
    // Only the first packet reached the device; b and c wait behind it.
    EXPECT_EQ(dev->data_calls, 1);
    test_usb_log().clear();
    a.p.status = USB_RET_STALL;
    usb_packet_complete(u, &a.p);
    // The stalled packet completes first with -3, then the two waiting ones in queue order with -8
    // and no data.
    EXPECT_THAT(test_usb_log(),
                ElementsAre("complete 1 -3 0", "complete 2 -8 0", "complete 3 -8 0"));
    EXPECT_TRUE(a.p.ep->halted);
    EXPECT_TRUE(ZTAILQ_EMPTY(&a.p.ep->queue));
    EXPECT_EQ(b.p.state, USB_PACKET_CANCELED);
    // The next submission with an empty queue clears the halt.
    dev->mode = TEST_USB_SYNC;
    a.setup(u, USB_TOKEN_IN, 2, 64, 4);
    usb_handle_packet(u, &a.p);
    EXPECT_EQ(a.p.status, 0);
    EXPECT_FALSE(a.p.ep->halted);
    test_usb_host_free(host);
}

// Completing the packet at the head submits the next one from inside the same call, which keeps
// the transfers of an endpoint in submission order.
TEST_F(UsbTest, QueuedPacketsRunInOrderAfterCompletion)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    dev->mode = TEST_USB_ASYNC;
    Packet a, b;
    a.setup(u, USB_TOKEN_OUT, 2, 4, 1);
    b.setup(u, USB_TOKEN_OUT, 2, 4, 2);
    usb_handle_packet(u, &a.p);
    usb_handle_packet(u, &b.p);
    // The device answers the second at once when its turn comes.
    dev->mode = TEST_USB_SYNC;
    test_usb_log().clear();
    a.p.status = 0;
    a.p.actual_length = 4;
    usb_packet_complete(u, &a.p);
    // Both completions are logged by the one call above, a before b, although b was answered
    // without delay.
    EXPECT_THAT(test_usb_log(), ElementsAre("complete 1 0 4", "complete 2 0 4"));
    EXPECT_EQ(b.p.state, USB_PACKET_COMPLETE);

    // ADD_TO_QUEUE queues the packet without an answer.
    dev->mode = TEST_USB_QUEUE;
    a.setup(u, USB_TOKEN_OUT, 2, 4, 3);
    usb_handle_packet(u, &a.p);
    EXPECT_EQ(a.p.status, USB_RET_ASYNC);
    EXPECT_EQ(a.p.state, USB_PACKET_QUEUED);
    // Cancelling takes the packet off the queue.
    usb_cancel_packet(&a.p);
    EXPECT_EQ(a.p.state, USB_PACKET_CANCELED);
    // A queued packet was never with the device: no cancel call.
    EXPECT_EQ(dev->cancel_calls, 0);
    test_usb_host_free(host);
}

// A successful but short answer to a packet with short_not_ok halts the endpoint, so that packets
// queued behind it do not run on as if the transfer had been full.
TEST_F(UsbTest, ShortPacketWithShortNotOkHalts)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    dev->mode = TEST_USB_ASYNC;
    Packet a;
    a.setup(u, USB_TOKEN_IN, 2, 64, 1, true);
    usb_handle_packet(u, &a.p);
    a.p.status = 0;
    // 10 of 64 bytes with a success status: the length alone causes the halt.
    a.p.actual_length = 10;
    usb_packet_complete(u, &a.p);
    EXPECT_TRUE(a.p.ep->halted);
    test_usb_host_free(host);
}

// Checks how raw descriptor values turn into endpoint sizes and stream counts, and how endpoint
// numbers map to the device's endpoint tables.
TEST_F(UsbTest, EndpointSizesAndStreams)
{
    USBDevice *u = ready_dev();
    // Bits 0 to 10 hold the size and bits 11 and 12 the extra transactions per microframe. 0x0840
    // is 64 * 2 = 128 and 0x1400 is 1024 * 3 = 3072. In 0x1c00 the two bits hold 3, which counts
    // as a single transaction, so the result is 1024. Higher bits are ignored: 0xe008 gives 8.
    struct {
        uint16_t raw;
        int size;
    } sizes[] = {{0x0040, 64},   {0x07ff, 2047}, {0x0840, 128},
                 {0x1400, 3072}, {0x1c00, 1024}, {0xe008, 8}};
    for (const auto &c : sizes) {
        usb_ep_set_max_packet_size(u, USB_TOKEN_IN, 4, c.raw);
        EXPECT_EQ(usb_ep_get(u, USB_TOKEN_IN, 4)->max_packet_size, c.size) << c.raw;
    }
    // The low five bits are an exponent, with 0 meaning no streams: 4 gives 1 << 4 = 16. 0x20 has
    // only a bit above those five and gives 0, while 0x3f leaves 31.
    struct {
        uint8_t raw;
        int streams;
    } streams[] = {{0, 0}, {1, 2}, {4, 16}, {0x20, 0}, {0x3f, 1 << 31}};
    for (const auto &c : streams) {
        usb_ep_set_max_streams(u, USB_TOKEN_OUT, 15, c.raw);
        EXPECT_EQ(usb_ep_get(u, USB_TOKEN_OUT, 15)->max_streams, c.streams) << (int)c.raw;
    }
    // Endpoint 0 is the control endpoint for either direction.
    EXPECT_EQ(usb_ep_get(u, USB_TOKEN_OUT, 0), &u->ep_ctl);
    EXPECT_EQ(usb_ep_get(u, USB_TOKEN_IN, 0), &u->ep_ctl);
    // The tables leave out endpoint 0, so endpoint n sits at index n - 1 and 15 is the last one.
    EXPECT_EQ(usb_ep_get(u, USB_TOKEN_OUT, 15), &u->ep_out[14]);
    // Death tests run the statement in a child process, so the failed assertion leaves this
    // process and its device usable.
    EXPECT_DEATH(usb_ep_get(u, USB_TOKEN_IN, 16), "ep > 0 && ep <= USB_MAX_ENDPOINTS");
    EXPECT_DEATH(usb_ep_get(u, USB_TOKEN_SETUP, 1), "pid == USB_TOKEN_IN");
    test_usb_host_free(host);
}

// The dump lists the active alternate setting of each interface. Endpoint 3 is absent because it
// needs alternate setting 1 of interface 1, which the pipelining tests select.
TEST_F(UsbTest, EndpointDump)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    testing::internal::CaptureStderr();
    usb_ep_dump(u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Device \"ZUVO test device\", config 1\n"
                                                      "  Interface 0, alternative 0\n"
                                                      "    Endpoint 1, IN, int, 8 max\n"
                                                      "  Interface 1, alternative 0\n"
                                                      "    Endpoint 2, IN, bulk, 64 max\n"
                                                      "    Endpoint 2, OUT, bulk, 64 max\n"
                                                      "--\n");
    test_usb_host_free(host);
}

TEST_F(UsbTest, PacketStateNamesAndChecks)
{
    EXPECT_STREQ(usb_packet_state_name(USB_PACKET_UNDEFINED), "undef");
    EXPECT_STREQ(usb_packet_state_name(USB_PACKET_CANCELED), "canceled");
    // 6 lies outside the named states and must give a fixed string instead of an index past the
    // names.
    EXPECT_STREQ(usb_packet_state_name((USBPacketState)6), "INVALID");
    USBDevice *u = ready_dev();
    Packet pk;
    pk.setup(u, USB_TOKEN_IN, 0, 8);
    pk.p.state = USB_PACKET_COMPLETE;
    EXPECT_DEATH(usb_handle_packet(u, &pk.p), "usb packet state check failed");
    // The parent's packet still has the forced state, since only the child died; it is set back
    // before the packet goes away.
    pk.p.state = USB_PACKET_SETUP;
    test_usb_host_free(host);
}

// usb_packet_copy() and usb_packet_skip() both go on from actual_length, so one logical offset
// runs across all buffers of the packet. The PID sets the direction: IN writes into the buffers,
// OUT reads from them.
TEST_F(UsbTest, CopyAndSkipOverSeveralBuffers)
{
    USBDevice *u = ready_dev();
    uint8_t a[3] = {}, b[5] = {};
    USBPacket p;
    usb_packet_init(&p);
    usb_packet_setup(&p, USB_TOKEN_IN, &u->ep_ctl, 0, 0, false, false);
    usb_packet_addbuf(&p, a, sizeof(a));
    usb_packet_addbuf(&p, b, sizeof(b));
    // A non-zero fill makes the zeros written by the skip visible and shows which bytes stay
    // untouched.
    memset(b, 0xee, sizeof(b));
    EXPECT_EQ(usb_packet_size(&p), 8u);
    const uint8_t src[] = {1, 2, 3, 4};
    // 3 bytes fill a and the fourth lands in b[0]. The cast is needed because one function serves
    // both directions and takes a plain pointer.
    usb_packet_copy(&p, (void *)src, 4);
    // On an IN packet skipping writes zeros, here to b[1] and b[2], and counts them: 4 + 2 = 6.
    usb_packet_skip(&p, 2);
    EXPECT_EQ(p.actual_length, 6);
    EXPECT_THAT(std::vector<uint8_t>(a, a + 3), ElementsAre(1, 2, 3));
    EXPECT_THAT(std::vector<uint8_t>(b, b + 5), ElementsAre(4, 0, 0, 0xee, 0xee));
    // 6 + 3 = 9 bytes would pass the total of 8, which the copy asserts against.
    EXPECT_DEATH(usb_packet_copy(&p, (void *)src, 3), "actual_length \\+ bytes <= iov->size");
    // OUT copies from the packet.
    usb_packet_setup(&p, USB_TOKEN_OUT, &u->ep_ctl, 0, 0, false, false);
    usb_packet_addbuf(&p, a, sizeof(a));
    uint8_t dst[3] = {};
    usb_packet_copy(&p, dst, 3);
    EXPECT_THAT(std::vector<uint8_t>(dst, dst + 3), ElementsAre(1, 2, 3));
    usb_packet_cleanup(&p);
    test_usb_host_free(host);
}

namespace
{
// Regions with callbacks have no host memory behind them, so mapping them for DMA goes through the
// address space's bounce buffer. The contents do not matter here.
uint64_t mmio_read(void *, hwaddr, unsigned)
{
    return 0;
}
void mmio_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};
} // namespace

// usb_packet_map() maps all pieces of a scatter list or none. On failure it must release what it
// has already mapped, or the bounce buffer would stay taken and later mappings of device memory
// would fail.
TEST_F(UsbTest, MappingFailureHalfWayLeavesNothingMapped)
{
    USBDevice *u = ready_dev();
    // Memory regions change under the big lock.
    bzl_lock();
    static uint8_t ram[0x10000];
    // The address space outlives the test: deferred reclamation may still
    // read its memory map after the test returns.
    static MemoryRegion root, ramr, mmio;
    static AddressSpace as;
    memory_region_init(&root, nullptr, "usb-root", UINT64_MAX);
    memory_region_init_ram_ptr(&ramr, nullptr, "usb-ram", sizeof(ram), ram);
    memory_region_init_io(&mmio, nullptr, &mmio_ops, nullptr, "usb-mmio", 0x10000);
    memory_region_add_subregion(&root, 0, &ramr);
    // Placed well past the 64 KiB of RAM, so the two ranges never overlap.
    memory_region_add_subregion(&root, 0x100000, &mmio);
    address_space_init(&as, &root, "usb-as");

    ZUVOSGList sgl;
    zuvo_sglist_init(&sgl, nullptr, 4, &as);
    zuvo_sglist_add(&sgl, 0x1000, 0x200);
    zuvo_sglist_add(&sgl, 0x2000, 0x100);
    // A marker in guest RAM; finding it through the packet's second entry shows that the entry
    // points at that memory.
    ram[0x2000] = 0x5a;
    USBPacket p;
    usb_packet_init(&p);
    usb_packet_setup(&p, USB_TOKEN_OUT, &u->ep_ctl, 0, 0, false, false);
    ASSERT_EQ(usb_packet_map(&p, &sgl), 0);
    EXPECT_EQ(p.iov.niov, 2);
    EXPECT_EQ(usb_packet_size(&p), 0x300u);
    EXPECT_EQ(static_cast<uint8_t *>(p.iov.iov[1].iov_base)[0], 0x5a);
    usb_packet_unmap(&p, &sgl);
    EXPECT_EQ(p.iov.niov, 0);
    zuvo_sglist_destroy(&sgl);

    // RAM, then device memory larger than the bounce buffer: the second
    // piece of the device range cannot be mapped.
    zuvo_sglist_init(&sgl, nullptr, 4, &as);
    zuvo_sglist_add(&sgl, 0x1000, 0x200);
    zuvo_sglist_add(&sgl, 0x100000, 0x8000);
    usb_packet_setup(&p, USB_TOKEN_IN, &u->ep_ctl, 0, 0, false, false);
    // The RAM piece and the first part of the device range are mapped by the time the failure
    // occurs, so there is something to undo.
    EXPECT_EQ(usb_packet_map(&p, &sgl), -1);
    EXPECT_EQ(p.iov.niov, 0);
    // Zero means that no part of the bounce buffer is still held.
    EXPECT_EQ(zatomic_read(&as.bounce_buffer_size), 0u);
    // With the bounce buffer free again, a device range that fits maps.
    zuvo_sglist_destroy(&sgl);
    zuvo_sglist_init(&sgl, nullptr, 4, &as);
    zuvo_sglist_add(&sgl, 0x100000, 0x100);
    usb_packet_setup(&p, USB_TOKEN_IN, &u->ep_ctl, 0, 0, false, false);
    EXPECT_EQ(usb_packet_map(&p, &sgl), 0);
    usb_packet_unmap(&p, &sgl);
    zuvo_sglist_destroy(&sgl);
    usb_packet_cleanup(&p);
    bzl_unlock();
    test_usb_host_free(host);
}

// On a pipelined endpoint submission only queues. usb_ep_combine_input_packets() then joins the
// queued packets into one transfer led by the first, and usb_combined_input_packet_complete()
// shares the result out among the members.
TEST_F(UsbTest, PipelinedBulkInIsCombinedAndSplitBack)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    ASSERT_EQ(control_out(u, 0x010b, 1, 1, {}), 0); // SET_INTERFACE 1 alt 1
    // Looked up after the alternate setting is selected, since that is what gives endpoint 3 its
    // type and size.
    USBEndpoint *ep = usb_ep_get(u, USB_TOKEN_IN, 3);
    ASSERT_EQ(ep->type, USB_ENDPOINT_XFER_BULK);
    ASSERT_EQ(ep->max_packet_size, 64);
    ep->pipeline = true;
    Packet a, b, c;
    a.setup(u, USB_TOKEN_IN, 3, 64, 1, true);
    b.setup(u, USB_TOKEN_IN, 3, 64, 2, true);
    c.setup(u, USB_TOKEN_IN, 3, 64, 3, true);
    for (Packet *pk : {&a, &b, &c}) {
        usb_handle_packet(u, &pk->p);
        EXPECT_EQ(pk->p.state, USB_PACKET_QUEUED);
    }
    usb_ep_combine_input_packets(ep);
    // The device receives only a, whose size is now that of all three members: 3 * 64 = 192. The
    // others turn ASYNC as well, though the device never sees them as packets.
    ASSERT_EQ(dev->pending, &a.p);
    ASSERT_NE(a.p.combined, nullptr);
    EXPECT_EQ(usb_packet_size(&a.p), 192u);
    EXPECT_EQ(c.p.state, USB_PACKET_ASYNC);
    // The device answers 100 bytes for the whole transfer.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i + 1);
    }
    // Writes through the combined transfer, so the bytes run on from a's buffer into b's, and
    // actual_length becomes 100.
    usb_packet_copy(&a.p, data.data(), data.size());
    a.p.status = 0;
    test_usb_log().clear();
    usb_combined_input_packet_complete(u, &a.p);
    // 100 bytes split into 64 for a and 36 for b. As b came up short with short_not_ok set,
    // nothing can follow it, and c is handed back with -8.
    EXPECT_THAT(test_usb_log(),
                ElementsAre("complete 1 0 64", "complete 2 0 36", "complete 3 -8 0"));
    EXPECT_EQ(a.buf[63], 64);
    EXPECT_EQ(b.buf[0], 65);
    // b starts with value 65, so its 36th and last byte is 65 + 35 = 100.
    EXPECT_EQ(b.buf[35], 100);
    EXPECT_EQ(b.p.combined, nullptr);
    EXPECT_EQ(c.p.state, USB_PACKET_CANCELED);
    EXPECT_TRUE(ZTAILQ_EMPTY(&ep->queue));
    // The short member halted the endpoint.
    EXPECT_TRUE(ep->halted);
    test_usb_host_free(host);
}

TEST_F(UsbTest, CombiningStopsAtTheInterruptBoundary)
{
    USBDevice *u = ready_dev();
    ASSERT_EQ(control_out(u, 0x0009, 1, 0, {}), 0);
    ASSERT_EQ(control_out(u, 0x010b, 1, 1, {}), 0);
    USBEndpoint *ep = usb_ep_get(u, USB_TOKEN_IN, 3);
    ep->pipeline = true;
    // 16344 and 4 are both multiples of 4, so neither packet looks short; with the usual 64, 16344
    // would leave a remainder of 24.
    ep->max_packet_size = 4;
    // 16344 + 4 bytes, the second with an interrupt request, reach 16348:
    // that transfer goes to the device without the third packet.
    Packet a, b, c;
    a.setup(u, USB_TOKEN_IN, 3, 16344, 1, true);
    b.p.int_req = true;
    b.buf.assign(4, 0);
    // Set up directly rather than through the helper, so that the interrupt request can be passed
    // along with short_not_ok.
    usb_packet_setup(&b.p, USB_TOKEN_IN, ep, 0, 2, true, true);
    usb_packet_addbuf(&b.p, b.buf.data(), 4);
    c.setup(u, USB_TOKEN_IN, 3, 4, 3, true);
    for (Packet *pk : {&a, &b, &c}) {
        usb_handle_packet(u, &pk->p);
    }
    usb_ep_combine_input_packets(ep);
    ASSERT_NE(a.p.combined, nullptr);
    EXPECT_EQ(usb_packet_size(&a.p), 16348u);
    EXPECT_EQ(b.p.state, USB_PACKET_ASYNC);
    // c waits: b has short_not_ok and is still with the device.
    EXPECT_EQ(c.p.state, USB_PACKET_QUEUED);
    EXPECT_EQ(c.p.combined, nullptr);
    a.p.actual_length = 16348;
    a.p.status = USB_RET_SUCCESS;
    usb_combined_input_packet_complete(u, &a.p);
    // The log was not cleared, so it also holds entries from attaching and configuring; only the
    // presence of these two is checked.
    EXPECT_THAT(test_usb_log(), testing::IsSupersetOf({"complete 1 0 16344", "complete 2 0 4"}));
    // Then c is handed to the device on its own.
    EXPECT_EQ(c.p.state, USB_PACKET_ASYNC);
    EXPECT_EQ(dev->pending, &c.p);
    c.p.actual_length = 4;
    c.p.status = USB_RET_SUCCESS;
    // The same function completes a packet that was never combined; it then reports its own
    // length.
    usb_combined_input_packet_complete(u, &c.p);
    EXPECT_EQ(test_usb_log().back(), "complete 3 0 4");
    test_usb_host_free(host);
}
