// The 16550A through COM1's ports with a recording character device:
// reset values, line parameters and frame time, the receive FIFO with its
// trigger levels and character timeout on the virtual clock, the IIR
// priority, loopback, breaks, the transmit retries on the device's watch,
// the modem lines; the loaded-state checks; then COM2 on the real ring
// buffer, file and UNIX-socket back ends (socat as the peer) with bulk
// random data both ways; the COM ports' ACPI description.
#include "hw/char/serial-isa.h"
#include "chardev/char-ringbuf.h"
#include "hw/char/aml-peer.h"
#include <sys/prctl.h>
#include <sys/wait.h>
#include "hw/char/isa-fixture.h"
#include "hw/char/rec-chardev.h"
#include "hw/core/zdev-properties-system.h"
#include "test-util.h"
#include "system/system.h"
#include "util/config-file.h"

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace
{
enum {
    RBR = 0,
    THR = 0,
    DLL = 0,
    IER = 1,
    DLM = 1,
    IIR = 2,
    FCR = 2,
    LCR = 3,
    MCR = 4,
    LSR = 5,
    MSR = 6,
    SCR = 7
};

RecState rec;

struct Port {
    ISASerialState *isa = nullptr;
    uint16_t base = 0;
    int irq = 0;
    SerialState *s() const { return &isa->state; }
    void out(int reg, uint8_t v) const { cpu_outb(base + reg, v); }
    uint8_t in(int reg) const { return cpu_inb(base + reg); }
    bool line() const { return isa_lines.level[irq] != 0; }
};

Port make_port(int index, const char *chardev)
{
    ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
    zdev_prop_set_uint32(DEVICE(dev), "index", index);
    zdev_prop_set_string(DEVICE(dev), "chardev", chardev);
    EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
    Port p;
    p.isa = ISA_SERIAL(dev);
    p.base = (uint16_t)p.isa->iobase;
    p.irq = (int)p.isa->isairq;
    return p;
}
} // namespace

class SerialTest : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static Port made;
        if (!made.isa) {
            zuvo_add_opts(&zuvo_chardev_opts);
            rec_chardev_new("com1-rec", &rec);
            zuvo_chr_new("park", "null", nullptr);
            made = make_port(0, "com1-rec");
        }
        com1 = made;
        rec = RecState{};
        // A reset keeps FCR: every test starts without FIFOs.
        com1.out(FCR, 0x00);
        serial_reset(com1.s());
        run_main_context();
        rec.requests.clear();
        isa_lines.changes.clear();
    }

    // Receives BYTES through the device as a back end delivers them.
    static void deliver(const std::string &bytes)
    {
        zuvo_chr_be_write(zuvo_chr_find("com1-rec"),
                          reinterpret_cast<const uint8_t *>(bytes.data()), (int)bytes.size());
    }
    static int can_take() { return zuvo_chr_be_can_write(zuvo_chr_find("com1-rec")); }

    Port com1;
};

TEST_F(SerialTest, ResetValues)
{
    rec.lines = CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR;
    serial_reset(com1.s());
    struct {
        int reg;
        uint8_t value;
    } rows[] = {{LSR, 0x60}, {IIR, 0x01}, {MCR, 0x08}, {LCR, 0x00},
                {IER, 0x00}, {SCR, 0x00}, {MSR, 0xb0}};
    for (auto r : rows) {
        EXPECT_EQ(com1.in(r.reg), r.value) << "register " << r.reg;
    }
    EXPECT_EQ(com1.s()->char_transmit_time, 1041660u);
    EXPECT_FALSE(com1.line());
    EXPECT_TRUE(rec.requests.empty()) << "a reset passes no line parameters";
    com1.out(LCR, 0x80);
    EXPECT_EQ(com1.in(DLL), 12);
    EXPECT_EQ(com1.in(DLM), 0);

    // FCR and its trigger level survive a reset; the IIR FIFO bits do not.
    com1.out(FCR, 0x81);
    serial_reset(com1.s());
    EXPECT_EQ(com1.s()->fcr, 0x81);
    EXPECT_EQ(com1.s()->recv_fifo_itl, 8);
    EXPECT_EQ(com1.in(IIR), 0x01);

    // The host lines replace the reset value, without delta bits.
    rec.lines = CHR_TIOCM_RI;
    serial_reset(com1.s());
    EXPECT_EQ(com1.in(MSR), 0x40);
}

TEST_F(SerialTest, LineParametersAndFrameTime)
{
    struct {
        uint8_t lcr;
        uint16_t divisor;
        const char *request;
        uint64_t frame_ns;
    } rows[] = {
        {0x03, 12, "params 9600 N 8 1", 1041666}, {0x03, 1, "params 115200 N 8 1", 86805},
        {0x1f, 12, "params 9600 E 8 2", 1249999}, {0x0a, 12, "params 9600 O 7 1", 1041666},
        {0x04, 12, "params 9600 N 5 2", 833333},  {0x03, 0, "params 3500 N 8 1", 2857142},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.request);
        com1.out(LCR, 0x80);
        com1.out(DLL, r.divisor & 0xff);
        com1.out(DLM, r.divisor >> 8);
        rec.requests.clear();
        com1.out(LCR, r.lcr);
        ASSERT_EQ(rec.requests.size(), 1u);
        EXPECT_EQ(rec.requests[0], r.request);
        // Single precision, truncated: within one ns of the exact frame time.
        EXPECT_NEAR((double)com1.s()->char_transmit_time, (double)r.frame_ns, 1.0);
    }
}

TEST_F(SerialTest, BreakIsPassedOnlyWhenItChanges)
{
    com1.out(LCR, 0x43);
    com1.out(LCR, 0x43);
    com1.out(LCR, 0x03);
    std::vector<std::string> breaks;
    for (const std::string &r : rec.requests) {
        if (r.rfind("break", 0) == 0) {
            breaks.push_back(r);
        }
    }
    EXPECT_EQ(breaks, (std::vector<std::string>{"break 1", "break 0"}));
}

TEST_F(SerialTest, CanReceiveFollowsTheTriggerLevel)
{
    struct {
        uint8_t fcr;
        std::vector<int> answers; // after 0, 1, ... bytes held
    } rows[] = {
        {0x01, {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {0x41, {4, 3, 2, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {0x81, {8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0}},
        {0xc1, {14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 0}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.fcr);
        com1.out(FCR, 0x07);
        com1.out(FCR, r.fcr);
        for (size_t held = 0; held < r.answers.size(); held++) {
            EXPECT_EQ(can_take(), r.answers[held]) << held << " bytes held";
            deliver("x");
        }
        com1.out(FCR, 0x00);
    }
    // Without FIFOs one byte at a time, until it is read.
    EXPECT_EQ(can_take(), 1);
    deliver("a");
    EXPECT_EQ(can_take(), 0);
    com1.in(RBR);
    EXPECT_EQ(can_take(), 1);
}

TEST_F(SerialTest, TriggerEightAndTheCharacterTimeout)
{
    com1.out(FCR, 0x81);
    com1.out(IER, UART_IER_RDI);
    deliver("1234567");
    EXPECT_EQ(com1.in(IIR), 0xc1) << "seven bytes are below the trigger";
    EXPECT_FALSE(com1.line());
    advance(4 * com1.s()->char_transmit_time - 1);
    EXPECT_EQ(com1.in(IIR), 0xc1);
    advance(1);
    EXPECT_EQ(com1.in(IIR), 0xcc) << "four frame times later: character timeout";
    EXPECT_TRUE(com1.line());

    // A read ends the timeout and restarts its timer.
    EXPECT_EQ(com1.in(RBR), '1');
    EXPECT_EQ(com1.in(IIR), 0xc1);
    EXPECT_FALSE(com1.line());
    deliver("89");
    EXPECT_EQ(com1.in(IIR), 0xc4) << "eight bytes reach the trigger at once";
    EXPECT_TRUE(com1.line());
    std::string got;
    while (com1.in(LSR)&UART_LSR_DR) {
        got += (char)com1.in(RBR);
    }
    EXPECT_EQ(got, "23456789");
    EXPECT_EQ(com1.in(IIR), 0xc1);
    advance(10 * com1.s()->char_transmit_time);
    EXPECT_EQ(com1.in(IIR), 0xc1) << "an empty FIFO never times out";
}

TEST_F(SerialTest, ReadingIirClearsThrEmptyAndTheNextByteRaisesItAgain)
{
    com1.out(IER, UART_IER_THRI);
    EXPECT_TRUE(com1.line());
    EXPECT_EQ(com1.in(IIR), 0x02);
    EXPECT_FALSE(com1.line());
    EXPECT_EQ(com1.in(IIR), 0x01);
    com1.out(THR, 'z');
    EXPECT_EQ(rec.written, "z");
    EXPECT_TRUE(com1.line());
    EXPECT_EQ(com1.in(IIR), 0x02);
}

TEST_F(SerialTest, IirPriority)
{
    // Every source at once, then each taken away in priority order.
    com1.out(FCR, 0x01);
    com1.out(IER, 0x0f);           // THR empty pending from here
    deliver(std::string(17, 'q')); // one too many: overrun
    rec.lines = CHR_TIOCM_CTS;
    advance(SERIAL_MSL_POLL_NS); // the poll sees the change; the FIFO has timed out too
    struct {
        const char *what;
        uint8_t iir;
        std::function<void()> clear;
    } steps[] = {
        {"line status", 0xc6, [&] { com1.in(LSR); }},
        {"character timeout", 0xcc, [&] { com1.out(FCR, 0x03); }},
        {"thr empty", 0xc2, [] {}}, // reading IIR took it away
        {"modem status", 0xc0, [&] { com1.in(MSR); }},
        {"none", 0xc1, [] {}},
    };
    for (auto &st : steps) {
        EXPECT_EQ(com1.in(IIR), st.iir) << st.what;
        EXPECT_EQ(com1.line(), st.iir != 0xc1) << st.what;
        st.clear();
    }
    // Received data below the timeout: identity 0x04.
    deliver("r");
    EXPECT_EQ(com1.in(IIR), 0xc4);
    com1.out(IER, 0);
}

TEST_F(SerialTest, FcrToggleClearsBothFifos)
{
    com1.out(FCR, 0x01);
    deliver("abc");
    rec.busy_writes = -1;
    rec.watch_ready = false;
    com1.out(THR, '1');
    com1.out(THR, '2'); // queued behind the byte waiting for a retry
    EXPECT_EQ(com1.in(LSR) & (UART_LSR_DR | UART_LSR_THRE), UART_LSR_DR);
    com1.out(FCR, 0x00); // bits 1 and 2 clear, the enable bit changes
    EXPECT_EQ(com1.in(LSR) & (UART_LSR_DR | UART_LSR_THRE), UART_LSR_THRE);
    EXPECT_EQ(com1.in(IIR)&0xc0, 0);
    rec.busy_writes = 0;
    rec.watch_ready = true;
    run_main_context();
    EXPECT_EQ(rec.written, "1") << "only the byte already in the shift register leaves";
    EXPECT_EQ(com1.in(LSR)&UART_LSR_TEMT, UART_LSR_TEMT);
}

TEST_F(SerialTest, LoopbackWithFifos)
{
    com1.out(FCR, 0x01);
    com1.out(MCR, 0x1f);
    rec.requests.clear();
    com1.out(THR, 'h');
    com1.out(THR, 'i');
    EXPECT_EQ(rec.written, "");
    EXPECT_EQ(com1.in(RBR), 'h');
    EXPECT_EQ(com1.in(RBR), 'i');
    EXPECT_EQ(com1.in(MSR), 0xf0);
    com1.out(MCR, 0x12); // RTS only
    EXPECT_EQ(com1.in(MSR), 0x10);
    com1.out(MCR, 0x19); // DTR and OUT2
    EXPECT_EQ(com1.in(MSR), 0xa0);
    EXPECT_TRUE(rec.requests.empty()) << "loopback keeps the host lines";
}

TEST_F(SerialTest, HostBreak)
{
    zuvo_chr_be_event(zuvo_chr_find("com1-rec"), CHR_EVENT_BREAK);
    EXPECT_EQ(com1.in(LSR), 0x71);
    EXPECT_EQ(com1.in(LSR), 0x61) << "reading LSR clears the break, not data-ready";
    EXPECT_EQ(com1.in(RBR), 0);
    EXPECT_EQ(com1.in(LSR), 0x60);
}

TEST_F(SerialTest, OverrunWithoutFifos)
{
    // Paced delivery never overruns; loopback does.
    com1.out(IER, UART_IER_RLSI);
    com1.out(MCR, UART_MCR_LOOP);
    com1.out(THR, 'a');
    com1.out(THR, 'b');
    EXPECT_EQ(com1.in(IIR), 0x06);
    EXPECT_TRUE(com1.line());
    EXPECT_EQ(com1.in(LSR), 0x63);
    EXPECT_FALSE(com1.line());
    EXPECT_EQ(com1.in(RBR), 'b');
}

TEST_F(SerialTest, BusyDeviceGetsFiveWritesThenTheByteIsDropped)
{
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "busy as 0 bytes" : "busy as EAGAIN");
        rec = RecState{};
        rec.busy_writes = -1;
        rec.busy_returns_zero = zero;
        com1.out(THR, 'x');
        EXPECT_EQ(rec.writes, 1);
        EXPECT_EQ(com1.in(LSR)&UART_LSR_TEMT, 0);
        run_main_context();
        EXPECT_EQ(rec.writes, 5);
        EXPECT_EQ(rec.watches, 4);
        EXPECT_EQ(com1.in(LSR), 0x60) << "dropped: the transmitter is empty again";
        rec.busy_writes = 0;
        com1.out(THR, 'y');
        EXPECT_EQ(rec.written, "y");
    }
}

TEST_F(SerialTest, ByteWaitsUntilThePeerUnblocksAndIsSentOnce)
{
    rec.busy_writes = -1;
    rec.watch_ready = false;
    com1.out(FCR, 0x01);
    com1.out(THR, 'a');
    for (char c = 'b'; c <= 'r'; c++) {
        com1.out(THR, c); // 17 behind 'a': the oldest queued byte ('b') is dropped
    }
    run_main_context();
    EXPECT_EQ(rec.writes, 1);
    EXPECT_EQ(com1.in(LSR) & (UART_LSR_TEMT | UART_LSR_THRE), 0);
    rec.busy_writes = 0;
    rec.watch_ready = true;
    run_main_context();
    EXPECT_EQ(rec.written, "acdefghijklmnopqr");
    EXPECT_EQ(com1.in(LSR), 0x60);

    // Without a watch the byte is dropped at once.
    rec.written.clear();
    rec.busy_writes = 1;
    rec.can_watch = false;
    com1.out(THR, 's');
    EXPECT_EQ(rec.written, "");
    EXPECT_EQ(com1.in(LSR), 0x60);
}

// Every byte has four watch retries of its own: the count starts again after
// each byte that goes out, however many retries the one before used, and a
// byte is dropped only at its fifth busy write.
TEST_F(SerialTest, EachByteGetsItsOwnFourRetries)
{
    struct Row {
        const char *name;
        bool fifo;
        std::vector<int> busy; // busy answers before each byte of "abcdefgh"
        const char *arrives;
    };
    const Row rows[] = {
        {"no FIFO, none busy", false, {0, 0, 0, 0, 0, 0, 0, 0}, "abcdefgh"},
        {"no FIFO, four each", false, {4, 4, 4, 4, 4, 4, 4, 4}, "abcdefgh"},
        {"no FIFO, five on c and f", false, {4, 0, 5, 4, 3, 5, 4, 1}, "abdegh"},
        {"FIFO, four each", true, {4, 4, 4, 4, 4, 4, 4, 4}, "abcdefgh"},
        {"FIFO, five on b and c", true, {0, 5, 5, 4, 0, 4, 4, 4}, "adefgh"},
        {"FIFO, five on the last", true, {4, 4, 4, 4, 4, 4, 4, 5}, "abcdefg"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec = RecState{};
        int writes = 0, watches = 0;
        for (int b : r.busy) {
            rec.busy_script.insert(rec.busy_script.end(), b, true);
            if (b < 5) {
                rec.busy_script.push_back(false);
            }
            writes += std::min(b, 4) + 1;
            watches += std::min(b, 4);
        }
        com1.out(FCR, r.fifo ? 0x07 : 0x00);
        for (char c : std::string("abcdefgh")) {
            // The FIFO takes all eight at once; without it the guest waits
            // for THR empty, which a byte waiting in the shift register allows.
            for (int i = 0; i < 100 && !(com1.in(LSR)&UART_LSR_THRE); i++) {
                g_main_context_iteration(nullptr, false);
            }
            com1.out(THR, (uint8_t)c);
        }
        run_main_context();
        EXPECT_EQ(rec.written, r.arrives);
        EXPECT_EQ(rec.writes, writes);
        EXPECT_EQ(rec.watches, watches);
        EXPECT_EQ(com1.s()->tsr_retry, 0u);
        EXPECT_EQ(com1.in(LSR), 0x60);
    }

    // The guest clearing the transmit FIFO while a byte waits for the device
    // loses what it had queued, not the byte already in the shift register:
    // a sender that reprograms the FIFOs waits for "transmitter empty" first.
    rec = RecState{};
    rec.busy_script = {true, true, false, false};
    com1.out(FCR, 0x07);
    com1.out(THR, 'a');
    com1.out(THR, 'b');
    com1.out(FCR, 0x07);
    run_main_context();
    EXPECT_EQ(rec.written, "a");
    EXPECT_EQ(com1.in(LSR), 0x60);
}

TEST_F(SerialTest, ModemStatusPollingAndDeltas)
{
    rec.lines = 0;
    serial_reset(com1.s());
    EXPECT_EQ(com1.in(MSR), 0x00);
    com1.out(IER, UART_IER_MSI);
    struct {
        int lines;
        uint8_t msr; // as read after the poll
    } rows[] = {
        {CHR_TIOCM_CTS, 0x11},
        {CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR, 0xba},
        {CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR | CHR_TIOCM_RI, 0xf0},
        {CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR, 0xb4}, // RI falls: trailing edge
        {0, 0x0b},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.msr);
        rec.lines = r.lines;
        advance(SERIAL_MSL_POLL_NS - 1);
        bool early = com1.line();
        advance(1);
        EXPECT_FALSE(early);
        EXPECT_EQ(com1.line(), (r.msr & 0x0f) != 0);
        EXPECT_EQ(com1.in(MSR), r.msr);
        EXPECT_FALSE(com1.line());
    }
    com1.out(IER, 0);
    rec.lines = CHR_TIOCM_CTS;
    advance(5 * SERIAL_MSL_POLL_NS);
    EXPECT_EQ(com1.s()->msr, 0x00) << "no polling while the interrupt is off";
}

TEST_F(SerialTest, DeviceWithoutLinesStopsPollingForGood)
{
    rec.has_lines = false;
    serial_reset(com1.s());
    EXPECT_EQ(com1.s()->poll_msl, -1);
    com1.out(IER, UART_IER_MSI);
    EXPECT_FALSE(timer_pending(com1.s()->modem_status_poll));
    EXPECT_EQ(com1.in(MSR), 0xb0);
    com1.out(MCR, 0x0b);
    EXPECT_TRUE(rec.requests.empty());
}

TEST_F(SerialTest, McrSetsDtrAndRtsKeepingTheOtherLines)
{
    rec.lines = CHR_TIOCM_CTS | CHR_TIOCM_RI;
    com1.out(MCR, 0x0b);
    EXPECT_EQ(rec.requests, (std::vector<std::string>{"set-lines 0x0a6"}));
    com1.out(MCR, 0x0b);
    EXPECT_EQ(rec.requests.size(), 1u) << "an unchanged value passes nothing";
    com1.out(MCR, 0x08);
    EXPECT_EQ(rec.requests.back(), "set-lines 0x0a0");
}

TEST_F(SerialTest, LoadedStateIsCheckedAndNormalised)
{
    SerialState *s = com1.s();
    struct {
        const char *what;
        uint32_t tsr_retry;
        uint8_t lsr;
        int version;
        const char *error; // nullptr: loads
    } rows[] = {
        {"retry with an empty transmitter", 1, 0x60, 3,
         "inconsistent state in serial device (tsr empty, tsr_retry=1"},
        {"busy transmitter without retry", 0, 0x00, 3,
         "inconsistent state in serial device (tsr not empty, tsr_retry=0"},
        {"retry count above the limit", 9, 0x20, 3, nullptr},
        {"version 2 stream", 0, 0x60, 2, nullptr},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.what);
        serial_reset(s);
        serial_pre_load(s);
        s->tsr_retry = r.tsr_retry;
        s->lsr = r.lsr;
        s->fcr_vmstate = 0xc1;
        s->iir = 0x02;
        Error *err = nullptr;
        bool ok = vmstate_serial.post_load_errp(s, r.version, &err);
        if (r.error) {
            ASSERT_FALSE(ok);
            EXPECT_STREQ(error_get_pretty(err), r.error);
            error_free(err);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(s->thr_ipending, 1) << "derived from the IIR identity";
        if (r.version < 3) {
            EXPECT_EQ(s->fcr, 0);
            EXPECT_EQ(s->iir & 0xc0, 0);
        } else {
            EXPECT_EQ(s->fcr, 0xc1);
            EXPECT_EQ(s->recv_fifo_itl, 14);
            EXPECT_EQ(s->tsr_retry, 4u);
            EXPECT_NE(s->watch_tag, 0u);
        }
    }
    serial_reset(s);
}

TEST(Fifo8State, LoadedIndexesMustFitTheBuffer)
{
    struct {
        uint32_t head, num;
        bool ok;
    } rows[] = {{0, 0, true},   {15, 16, true}, {0, 16, true},
                {16, 0, false}, {0, 17, false}, {0xffffffff, 1, false}};
    for (auto r : rows) {
        Fifo8 f;
        fifo8_create(&f, 16);
        f.head = r.head;
        f.num = r.num;
        Error *err = nullptr;
        EXPECT_EQ(vmstate_fifo8.post_load_errp(&f, 1, &err), r.ok) << r.head << " " << r.num;
        if (!r.ok) {
            EXPECT_NE(std::string(error_get_pretty(err)).find("Fifo8"), std::string::npos);
            error_free(err);
        }
        fifo8_destroy(&f);
    }
}

// ---- COM2 on the real back ends --------------------------------------------------------

class SerialBackendTest : public SerialTest
{
  protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        static Port made;
        if (!made.isa) {
            made = make_port(1, "park");
        }
        com2 = made;
    }
    void TearDown() override
    {
        zdev_prop_set_string(DEVICE(com2.isa), "chardev", "park");
        if (Chardev *chr = zuvo_chr_find("be")) {
            object_unparent(OBJECT(chr));
        }
        SerialTest::TearDown();
    }
    // SPEC: "-chardev" options without the id.
    Chardev *attach(const std::string &spec)
    {
        ZuvoOpts *opts =
            zuvo_opts_parse(&zuvo_chardev_opts, (spec + ",id=be").c_str(), true, &error_abort);
        Chardev *chr = zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
        zuvo_opts_del(opts);
        zdev_prop_set_string(DEVICE(com2.isa), "chardev", "be");
        serial_reset(com2.s());
        return chr;
    }
    // The guest side: send everything through THR, polling LSR as a driver does.
    // A back end that may push back (a socket whose peer reads slowly) gets
    // the main loop run while the transmitter is busy, as it runs beside the
    // vCPU in the program.
    void guest_send(const std::string &data, bool fifo, bool may_push_back = false)
    {
        com2.out(FCR, fifo ? 0x07 : 0x00);
        for (char c : data) {
            if (!wait_lsr(UART_LSR_THRE, may_push_back, "the transmitter stays busy")) {
                return;
            }
            com2.out(THR, (uint8_t)c);
        }
        // Done when the transmitter is empty, as a driver waits before it
        // reprograms the FIFOs: the last bytes may still wait for the back
        // end, and clearing the transmit FIFO would lose them.
        wait_lsr(UART_LSR_TEMT, may_push_back, "the transmitter does not empty");
    }
    // Waits until LSR has BIT, running the main loop when the back end may
    // push back; false (a failure saying WHY) when it does not come.
    bool wait_lsr(uint8_t bit, bool may_push_back, const char *why)
    {
        gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!(com2.in(LSR)&bit)) {
            if (!may_push_back || g_get_monotonic_time() > deadline) {
                ADD_FAILURE() << why;
                return false;
            }
            if (!g_main_context_iteration(nullptr, false)) {
                g_usleep(100);
            }
        }
        return true;
    }
    Port com2;
};

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = (char)(gen() & 0xff);
    }
    return s;
}

TEST_F(SerialBackendTest, BulkTransmitIntoTheRingBuffer)
{
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "no FIFO");
        Chardev *chr = attach("ringbuf,size=131072");
        std::string data = random_bytes(64 * 1024, fifo ? 2 : 1);
        guest_send(data, fifo);
        std::string got(data.size() + 1, '\0');
        int n = ringbuf_chr_read(chr, reinterpret_cast<uint8_t *>(got.data()), (int)got.size());
        got.resize(n > 0 ? n : 0);
        EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
        TearDown();
        SetUp();
    }
}

TEST_F(SerialBackendTest, BulkTransmitIntoAFileIsByteExact)
{
    std::string path = zuvo_test_tmpdir() + "/com2.out";
    attach("file,path=" + path);
    std::string data = random_bytes(64 * 1024, 3);
    guest_send(data, true);
    zdev_prop_set_string(DEVICE(com2.isa), "chardev", "park");
    object_unparent(OBJECT(zuvo_chr_find("be")));
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_TRUE(ss.str() == data) << "file holds " << ss.str().size() << " bytes";
}

TEST_F(SerialBackendTest, BulkReceivePacedByTheDevice)
{
    // A back end hands over at most what the UART says it can take; the
    // guest drains as a polling driver does.
    for (uint8_t fcr : {0x00, 0x01, 0x81, 0xc1}) {
        SCOPED_TRACE(int(fcr)); // a number, not a character
        Chardev *chr = attach("null");
        com2.out(FCR, 0x06);
        com2.out(FCR, fcr);
        std::string data = random_bytes(64 * 1024, 10 + fcr);
        std::string got;
        size_t sent = 0;
        int stalls = 0;
        while (got.size() < data.size() && stalls < 4) {
            int room = zuvo_chr_be_can_write(chr);
            if (room > 0 && sent < data.size()) {
                int n = (int)std::min<size_t>(room, data.size() - sent);
                zuvo_chr_be_write(chr, reinterpret_cast<const uint8_t *>(data.data() + sent), n);
                sent += n;
            }
            bool took = false;
            // A driver drains what the trigger or the timeout announced.
            for (int i = 0; i < 3 && (com2.in(LSR)&UART_LSR_DR); i++) {
                got += (char)com2.in(RBR);
                took = true;
            }
            if (!took && room == 0) {
                advance(4 * com2.s()->char_transmit_time);
                stalls++;
            } else {
                stalls = 0;
            }
        }
        EXPECT_EQ(com2.in(LSR)&UART_LSR_OE, 0) << "pacing never overruns";
        EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
        TearDown();
        SetUp();
    }
}

TEST_F(SerialBackendTest, BackEndChangeReplaysTheLineState)
{
    RecState second;
    serial_reset(com2.s());
    com2.out(MCR, 0x0b); // DTR, RTS: the parked device has no lines to take them
    com2.out(LCR, 0x43); // break on, 8N1
    com2.out(IER, UART_IER_MSI);
    rec_chardev_new("be", &second);
    second.lines = CHR_TIOCM_CTS;
    rec.requests.clear();
    zdev_prop_set_string(DEVICE(com2.isa), "chardev", "be");
    EXPECT_EQ(second.requests,
              (std::vector<std::string>{"params 9600 N 8 1", "break 1", "set-lines 0x026"}));
    EXPECT_EQ(com2.s()->poll_msl, 1);
    EXPECT_EQ(com2.in(MSR)&0xf0, 0x10);
    com2.out(THR, 'k');
    EXPECT_EQ(second.written, "k");
    com2.out(LCR, 0x03);
    com2.out(IER, 0);
}

// ---- The ISA port --------------------------------------------------------------------

TEST_F(SerialTest, RealizeRefusesBadResources)
{
    struct {
        const char *what;
        uint32_t index, iobase, irq, baudbase;
        const char *error;
    } rows[] = {
        {"fifth port", 4, UINT32_MAX, UINT32_MAX, 115200,
         "Max. supported number of ISA serial ports is 4."},
        {"irq 16", 3, 0x1000, 16, 115200, "Maximum value for \"irq\" is: 15"},
        {"irq far out", 3, 0x1000, 0x80000000, 115200, "Maximum value for \"irq\" is: 15"},
        {"iobase past the port space", 3, 0xfffa, 5, 115200,
         "iobase 0xfffa leaves no room for the 8 ports"},
        {"baudbase 0", 3, 0x1000, 5, 0, "baudbase must not be 0"},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.what);
        ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
        zdev_prop_set_uint32(DEVICE(dev), "index", r.index);
        zdev_prop_set_uint32(DEVICE(dev), "iobase", r.iobase);
        zdev_prop_set_uint32(DEVICE(dev), "irq", r.irq);
        zdev_prop_set_uint32(DEVICE(dev), "baudbase", r.baudbase);
        expect_realize_error(dev, r.error);
    }
}

class SerialIndexTest : public IsaDeviceTest
{
};

TEST_F(SerialIndexTest, CounterCountsRealizedPortsNotIndexes)
{
    // The death-test child is a fresh process, where no port was realized yet.
    EXPECT_EXIT(
        {
            auto make = [](int index, uint16_t base) {
                ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
                if (index >= 0) {
                    zdev_prop_set_uint32(DEVICE(dev), "index", index);
                }
                zdev_prop_set_uint32(DEVICE(dev), "iobase", base);
                EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
                return ISA_SERIAL(dev);
            };
            ISASerialState *a = make(2, 0x1000);
            ISASerialState *b = make(-1, 0x1008);
            exit(a->index == 2 && b->index == 1 && b->isairq == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SerialBackendTest, AcpiDescriptionOfTwoPorts)
{
    std::string asl = device_asl({OBJECT(com1.isa), OBJECT(com2.isa)});
    expect_in_order(asl, {"Device (COM1)", "Name (_HID, EisaId (\"PNP0501\")", "Name (_UID, One)",
                          "Name (_STA, 0x0F)", "Name (_CRS, ResourceTemplate ()", "IO (Decode16,",
                          "0x03F8,", "0x03F8,", "0x00,", "0x08,",
                          "IRQ (Level, ActiveLow, Shared, )", "{4}", "Device (COM2)",
                          "Name (_HID, EisaId (\"PNP0501\")", "Name (_UID, 0x02)", "0x02F8,",
                          "0x02F8,", "IRQ (Level, ActiveLow, Shared, )", "{3}"});
}

TEST_F(SerialIndexTest, SerialHostDevicesBecomeComPorts)
{
    // Fresh process: COM1 and COM2 are free there.
    EXPECT_EXIT(
        {
            zuvo_add_opts(&zuvo_chardev_opts);
            Chardev *one = zuvo_chr_new("s0", "null", nullptr);
            serial_hds_add(one);
            serial_hds_add(nullptr); // "none": no port
            RecState st;
            serial_hds_add(rec_chardev_new("s2", &st));
            serial_hds_isa_init(isabus, 0, 4);
            // The third slot is COM3 at 0x3e8, IRQ 4.
            cpu_outb(0x3e8 + IER, UART_IER_THRI);
            bool irq4 = isa_lines.level[4] == 1;
            cpu_outb(0x3e8, 'k');
            bool com1 = cpu_inb(0x3f8 + LSR) == 0x60;
            bool no_com2 = cpu_inb(0x2f8 + LSR) == 0xff;
            exit(irq4 && st.written == "k" && com1 && no_com2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SerialTest, ChardevPropertyErrors)
{
    ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
    struct {
        const char *value;
        const char *error; // nullptr: accepted
    } rows[] = {
        {"nope", "Property 'serial.chardev' can't find value 'nope'"}, // through the alias
        {"com1-rec", "chardev 'com1-rec' is already in use"},
        {"park2", nullptr},
        {"park2", "chardev=park2 conflicts, and override is not implemented"},
    };
    static bool made;
    if (!made) {
        zuvo_chr_new("park2", "null", nullptr);
        made = true;
    }
    for (auto r : rows) {
        SCOPED_TRACE(r.value);
        Error *err = nullptr;
        bool ok = object_property_set_str(OBJECT(dev), "chardev", r.value, &err);
        EXPECT_EQ(ok, r.error == nullptr);
        if (r.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), r.error);
            error_free(err);
        }
    }
    g_autofree char *label = object_property_get_str(OBJECT(dev), "chardev", &error_abort);
    EXPECT_STREQ(label, "park2");
    object_unref(OBJECT(dev)); // never realized: the back end is free again
    EXPECT_EQ(zuvo_chr_find("park2")->fe, nullptr);
}

TEST_F(SerialIndexTest, PortCanBeMovedAndSwitchedOff)
{
    EXPECT_EXIT(
        {
            ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
            isa_realize(dev, isabus, &error_abort);
            bool at_com1 = cpu_inb(0x3f8 + LSR) == 0x60;
            isa_serial_set_iobase(dev, 0x2e8);
            bool moved = cpu_inb(0x3f8 + LSR) == 0xff && cpu_inb(0x2e8 + LSR) == 0x60 &&
                         ISA_SERIAL(dev)->iobase == 0x2e8 && dev->ioport_id == 0x2e8;
            isa_serial_set_enabled(dev, false);
            bool off = cpu_inb(0x2e8 + LSR) == 0xff;
            isa_serial_set_enabled(dev, true);
            bool on = cpu_inb(0x2e8 + LSR) == 0x60;
            exit(at_com1 && moved && off && on ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---- socat as the peer on a UNIX socket ----------------------------------------------

namespace
{
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Whether a UNIX socket bound to PATH listens.  Its file appears at bind(),
// before listen(), so a client that connects as soon as the file is there
// may be refused; the kernel's table of UNIX sockets tells without
// connecting (the peer below takes one connection only).
bool unix_socket_listening(const std::string &path)
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
        std::getline(fields >> std::ws, bound);
        const unsigned long accepting = 0x10000; // __SO_ACCEPTCON
        if (bound == path && (strtoul(flags.c_str(), nullptr, 16) & accepting)) {
            return true;
        }
    }
    return false;
}

bool wait_for_listener(const std::string &path, int seconds)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (unix_socket_listening(path)) {
            return true;
        }
        g_usleep(10000);
    }
    return false;
}

// The peer ends with this process however a test ends: an abort skips its
// owner, and a peer left listening would also keep the test runner waiting
// on the output it inherited.  PARENT is the test's pid: a test that ended
// before the prctl() sends no signal, so the peer then ends itself.
void die_with_the_test(gpointer parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != GPOINTER_TO_INT(parent)) {
        _exit(127);
    }
}

} // namespace

TEST_F(SerialBackendTest, SocatPeerBothWays)
{
    // The peer takes exactly the guest's 64 KiB, then answers with its own
    // 64 KiB, so neither side closes early.
    for (uint8_t fcr : {0x00, 0xc7}) {
        SCOPED_TRACE(int(fcr)); // a number, not a character
        const std::string dir = zuvo_test_tmpdir();
        const std::string sock = dir + "/com2.sock", in = dir + "/in.bin", out = dir + "/out.bin";
        unlink(sock.c_str());
        unlink(out.c_str());
        std::string from_guest = random_bytes(64 * 1024, 20 + fcr);
        std::string from_host = random_bytes(64 * 1024, 30 + fcr);
        peer_write_file(in, from_host.data(), from_host.size());
        std::string script = "head -c 65536 > '" + out + "'; cat '" + in + "'";
        std::vector<std::string> args = {"socat", "-t", "10", "UNIX-LISTEN:" + sock,
                                         "SYSTEM:" + script};
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        GPid pid;
        GError *error = nullptr;
        ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  die_with_the_test, GINT_TO_POINTER(getpid()), &pid, &error))
            << (error ? error->message : "");
        // Ended with the test also when a check below gives up: it would
        // listen for ever.
        ZuvoTestChild socat(pid);
        ASSERT_TRUE(wait_for_listener(sock, 30)) << "socat did not listen";

        attach("socket,path=" + sock);
        com2.out(FCR, 0x06);
        com2.out(FCR, fcr);
        guest_send(from_guest, fcr != 0, true);
        com2.out(FCR, fcr); // guest_send set its own FIFO mode

        std::string got;
        gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (got.size() < from_host.size() && g_get_monotonic_time() < deadline) {
            bool busy = g_main_context_iteration(nullptr, false);
            while (com2.in(LSR)&UART_LSR_DR) {
                got += (char)com2.in(RBR);
                busy = true;
            }
            if (!busy) {
                g_usleep(1000);
            }
        }
        EXPECT_EQ(com2.in(LSR)&UART_LSR_OE, 0) << "no overrun";
        EXPECT_TRUE(got == from_host) << "received " << got.size() << " bytes";
        TearDown(); // closes our end: the peer exits
        EXPECT_TRUE(socat.reap(30)) << "socat did not exit";
        g_spawn_close_pid(pid);
        std::string sent = read_file(out);
        EXPECT_TRUE(sent == from_guest) << "the peer got " << sent.size() << " bytes";
        SetUp();
    }
}
