// USB core costs: a GET_DESCRIPTOR(device) control transfer (SETUP, IN and
// OUT tokens) and a 512-byte bulk IN through usb_handle_packet on a test
// device, each beside a memcpy of the same bytes plus one indirect call in
// the same run.  Goals (guesses): control within 20x, bulk within 3x of
// its reference.
#include "util/osdep.h"
#include "test-usb.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{
struct Setup {
    TestUSBHost *host = nullptr;
    USBDevice *dev = nullptr;
    Setup()
    {
        test_usb_init();
        host = test_usb_host_new({USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH});
        dev = &test_usb_dev_new(host, TYPE_TEST_USB_FULLHIGH, "1", &error_abort)->parent_obj;
        usb_port_reset(dev->port);
        // SET_CONFIGURATION 1, so that the bulk endpoints exist.
        uint8_t setup[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
        run(USB_TOKEN_SETUP, 0, setup, 8);
        run(USB_TOKEN_IN, 0, nullptr, 0);
    }
    int run(int pid, int ep, uint8_t *buf, size_t len)
    {
        usb_packet_setup(&p, pid, usb_ep_get(dev, pid, ep), 0, 0, false, false);
        usb_packet_addbuf(&p, buf, len);
        usb_handle_packet(dev, &p);
        return p.status;
    }
    USBPacket p;
    struct Init {
        explicit Init(USBPacket *p) { usb_packet_init(p); }
    } init{&p};
};

Setup &setup()
{
    static Setup s;
    return s;
}

void BM_ControlGetDescriptor(benchmark::State &state)
{
    Setup &s = setup();
    uint8_t req[8] = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
    uint8_t data[64];
    for (auto _ : state) {
        s.run(USB_TOKEN_SETUP, 0, req, 8);
        s.run(USB_TOKEN_IN, 0, data, sizeof(data));
        s.run(USB_TOKEN_OUT, 0, nullptr, 0);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_ControlGetDescriptor);

void BM_BulkIn512(benchmark::State &state)
{
    Setup &s = setup();
    uint8_t data[512];
    for (auto _ : state) {
        s.run(USB_TOKEN_IN, 2, data, sizeof(data));
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 512);
}
BENCHMARK(BM_BulkIn512);

// The references: the same bytes copied behind one indirect call.
__attribute__((noinline)) void copy_bytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    memcpy(dst, src, n);
}
void (*volatile copy_fn)(uint8_t *, const uint8_t *, size_t) = copy_bytes;

template <size_t kBytes> void BM_MemcpyReference(benchmark::State &state)
{
    static uint8_t src[kBytes], dst[kBytes];
    for (auto _ : state) {
        copy_fn(dst, src, kBytes);
        benchmark::DoNotOptimize(dst);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}
BENCHMARK(BM_MemcpyReference<18>);
BENCHMARK(BM_MemcpyReference<512>);
} // namespace
