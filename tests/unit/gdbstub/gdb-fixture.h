// Shared set-up of the debugger-stub tests: run control with two test
// CPUs on vCPU threads, the BZL held as the main loop holds it, the stub
// started without a connection, and a transport that captures what the
// stub writes.  Packets go in as bytes through gdb_read_byte.
#pragma once

#include "util/osdep.h"
#include "gdbstub/internals.h"
#include "test-cpu.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "main-loop-util.h"

#include <gtest/gtest.h>
#include <string>

class GdbTest : public testing::Test
{
  protected:
    static inline TestCPU *cpu0, *cpu1;
    static inline std::string out;

    static void capture(void *, const uint8_t *buf, size_t len)
    {
        out.append(reinterpret_cast<const char *>(buf), len);
    }

    static void SetUpTestSuite()
    {
        static bool once;
        if (!once) {
            once = true;
            zuvo_test_init_main_loop();
            runstate_init();
            zuvo_add_opts(&zuvo_chardev_opts);
        }
    }

    void SetUp() override
    {
        bzl_lock();
        if (!cpu0) {
            cpu0 = test_cpu_new();
            cpu1 = test_cpu_new();
            ASSERT_TRUE(gdbserver_start("none", &error_abort));
        }
        gdbserver_state.multiprocess = false;
        g_byte_array_set_size(gdbserver_state.last_packet, 0);
        gdb_attach_transport(capture, nullptr);
        gdbserver_state.c_cpu->singlestep_flags = 0;
        cpu1->parent_obj.singlestep_flags = 0;
        out.clear();
    }

    void TearDown() override
    {
        // Leave the machine stopped for the next test.
        gdb_stop_machine_paused();
        gdb_detach_transport();
        bzl_unlock();
    }

    static std::string frame(const std::string &body)
    {
        unsigned sum = 0;
        for (unsigned char c : body) {
            sum += c;
        }
        char csum[3];
        snprintf(csum, sizeof(csum), "%02x", sum & 0xff);
        return "$" + body + "#" + csum;
    }

    static void feed(const std::string &bytes)
    {
        for (unsigned char c : bytes) {
            gdb_read_byte(c);
        }
    }

    // Sends BODY as a packet and acknowledges the reply; returns all the
    // stub wrote, acknowledgement of the request included.
    static std::string exchange(const std::string &body)
    {
        out.clear();
        feed(frame(body));
        std::string got = out;
        feed("+");
        return got;
    }

    // The reply packet to BODY: the payload only, checked for framing.
    static std::string reply(const std::string &body)
    {
        std::string got = exchange(body);
        EXPECT_GE(got.size(), 5u) << got;
        if (got.size() < 5 || got[0] != '+' || got[1] != '$') {
            ADD_FAILURE() << "unframed reply to " << body << ": " << got;
            return got;
        }
        std::string payload = got.substr(2, got.size() - 5);
        EXPECT_EQ(got.substr(got.size() - 3), frame(payload).substr(frame(payload).size() - 3));
        return payload;
    }

    static std::string hex(const std::string &s)
    {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : s) {
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        return h;
    }
};
