// Shared set-up of the USB core tests: the recording controller with its
// root ports, test devices on them, and packets driven through the core the
// way a controller drives them.
#pragma once

#include "util/osdep.h"
#include "test-usb.h"
#include "main-loop-util.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class UsbTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The hub's power timer needs the clocks.
        zuvo_test_init_main_loop();
        test_usb_init();
    }

    static std::string error_text(Error *&err)
    {
        std::string s = err ? error_get_pretty(err) : "";
        error_free(err);
        err = nullptr;
        return s;
    }

    // A packet with its own buffer of SIZE bytes, set up for PID on the
    // endpoint EP of DEV.
    struct Packet {
        USBPacket p;
        std::vector<uint8_t> buf;
        Packet() { usb_packet_init(&p); }
        ~Packet()
        {
            if (!usb_packet_is_inflight(&p)) {
                usb_packet_cleanup(&p);
            }
        }
        void setup(USBDevice *dev, int pid, int ep, size_t size, uint64_t id = 0,
                   bool short_not_ok = false)
        {
            buf.assign(size, 0);
            usb_packet_setup(&p, pid, usb_ep_get(dev, pid, ep), 0, id, short_not_ok, false);
            usb_packet_addbuf(&p, buf.data(), size);
        }
    };

    // One token on DEV's endpoint; OUT and SETUP send DATA, IN reads up to
    // SIZE bytes into the result.  The status and what came back.
    struct Result {
        int status;
        std::vector<uint8_t> data;
    };
    static Result token(USBDevice *dev, int pid, int ep, const std::vector<uint8_t> &data,
                        size_t size = 0)
    {
        Packet pk;
        pk.setup(dev, pid, ep, pid == USB_TOKEN_IN ? size : data.size());
        if (pid != USB_TOKEN_IN) {
            pk.buf = data;
            pk.p.iov.iov[0].iov_base = pk.buf.data();
        }
        usb_handle_packet(dev, &pk.p);
        Result r{pk.p.status, {}};
        if (pid == USB_TOKEN_IN && pk.p.actual_length > 0) {
            r.data.assign(pk.buf.begin(), pk.buf.begin() + pk.p.actual_length);
        } else if (pid != USB_TOKEN_IN) {
            r.data.assign((size_t)pk.p.actual_length, 0);
        }
        return r;
    }

    static std::vector<uint8_t> setup_bytes(int request, int value, int index, int length)
    {
        return {(uint8_t)(request >> 8), (uint8_t)request,      (uint8_t)value,
                (uint8_t)(value >> 8),   (uint8_t)index,        (uint8_t)(index >> 8),
                (uint8_t)length,         (uint8_t)(length >> 8)};
    }

    // A whole device-to-host control transfer in packets of MPS bytes: its
    // data, or the status of the first token that failed.
    static Result control_in(USBDevice *dev, int request, int value, int index, int length,
                             size_t mps = 64)
    {
        Result s = token(dev, USB_TOKEN_SETUP, 0, setup_bytes(request, value, index, length));
        if (s.status != USB_RET_SUCCESS) {
            return s;
        }
        std::vector<uint8_t> all;
        while (dev->setup_state == SETUP_STATE_DATA) {
            Result r = token(dev, USB_TOKEN_IN, 0, {}, mps);
            if (r.status != USB_RET_SUCCESS) {
                return r;
            }
            all.insert(all.end(), r.data.begin(), r.data.end());
        }
        Result ack = token(dev, USB_TOKEN_OUT, 0, {});
        return {ack.status, all};
    }

    // A whole host-to-device control transfer, its data in packets of MPS.
    static int control_out(USBDevice *dev, int request, int value, int index,
                           const std::vector<uint8_t> &data, size_t mps = 64)
    {
        Result s =
            token(dev, USB_TOKEN_SETUP, 0, setup_bytes(request, value, index, (int)data.size()));
        if (s.status != USB_RET_SUCCESS) {
            return s.status;
        }
        for (size_t off = 0; off < data.size(); off += mps) {
            size_t n = std::min(mps, data.size() - off);
            Result r = token(dev, USB_TOKEN_OUT, 0,
                             std::vector<uint8_t>(data.begin() + off, data.begin() + off + n));
            if (r.status != USB_RET_SUCCESS) {
                return r.status;
            }
        }
        return token(dev, USB_TOKEN_IN, 0, {}, 0).status;
    }

    // A device of TYPE on a one-port full-speed controller, reset and ready.
    USBDevice *ready_dev(const char *type = TYPE_TEST_USB_FULL, int mask = 3)
    {
        host = test_usb_host_new({mask});
        dev = test_usb_dev_new(host, type, "1", &error_abort);
        test_usb_dev_reset(dev);
        return &dev->parent_obj;
    }

    TestUSBHost *host = nullptr;
    TestUSBDev *dev = nullptr;
};
