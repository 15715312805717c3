// The PM1 event/control blocks, PM timer, GPE block and SCI as the guest
// drives them through ports, and the "-acpitable" store.
#include "util/osdep.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/peer-run.h"
#include "system/access-fixture.h"
#include "system/cpu-timers.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/timer.h"
#include "system/ioport.h"
#include "system/runstate.h"
#include "monitor/event-seam.h"
#include "zapi/zapi-events.h"
#include "util/config-file.h"
#include "util/module.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-test.h"
#include "hw/core/zdev.h"

#include "hw/acpi/child-check.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPm = 0x600;

struct Sci {
    int level = -1;
    static void set(void *opaque, int level) { static_cast<Sci *>(opaque)->level = level; }
    AcpiSciLine line() { return {.set_level = set, .opaque = this}; }
};

ACPIREGS *regs;
Sci sci;
AcpiSciLine sci_line;

void update_sci(ACPIREGS *ar)
{
    acpi_update_sci(ar, &sci_line);
}

class AcpiPm : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        if (!regs) {
            regs = new ACPIREGS();
            sci_line = sci.line();
            MemoryRegion *block = g_new0(MemoryRegion, 1);
            memory_region_init(block, nullptr, "pm", 64);
            acpi_pm_tmr_init(regs, update_sci, block);
            acpi_pm1_evt_init(regs, update_sci, block);
            acpi_pm1_cnt_init(regs, block, false, false, 2, false);
            acpi_gpe_init(regs, 4);
            memory_region_add_subregion(get_system_io(), kPm, block);
        }
        acpi_pm1_evt_reset(regs);
        acpi_pm1_cnt_reset(regs);
        acpi_pm_tmr_reset(regs);
        acpi_gpe_reset(regs);
    }
};

// What one PM1_CNT write did, as bits of the child's exit status: the events
// run control emits once its main loop has handled the requests.
enum : int { DID_SHUTDOWN = 1, DID_SUSPEND = 2, DID_S4_EVENT = 4, SHOWS_SLP_EN = 8 };
int events_seen;

void watch_event(ZAPIEvent event, ZDict *)
{
    if (event == ZAPI_EVENT_SHUTDOWN) {
        events_seen |= DID_SHUTDOWN;
    } else if (event == ZAPI_EVENT_SUSPEND) {
        events_seen |= DID_SUSPEND;
    } else if (event == ZAPI_EVENT_SUSPEND_DISK) {
        events_seen |= DID_S4_EVENT;
    }
}

[[noreturn]] void sleep_write(uint16_t value, bool high_byte_only)
{
    zapi_event_set_watcher(watch_event);
    runstate_init();
    cpu_outw(kPm + 4, ACPI_BITMASK_SCI_ENABLE);
    if (high_byte_only) {
        cpu_outb(kPm + 5, value >> 8);
    } else {
        cpu_outw(kPm + 4, value);
    }
    uint16_t back = cpu_inw(kPm + 4);
    int status = 0;
    main_loop_should_exit(&status);
    int did = events_seen | (back & ACPI_BITMASK_SLEEP_ENABLE ? SHOWS_SLP_EN : 0);
    // The low byte (SCI_EN) survives every write here.
    exit((back & ACPI_BITMASK_SCI_ENABLE) ? did : 64);
}

TEST_F(AcpiPm, SleepTypesActOnTheMachine)
{
    const struct {
        uint16_t value;
        bool high_byte_only;
        int did;
    } cases[] = {
        {0x2000 | ACPI_BITMASK_SCI_ENABLE, false, DID_SHUTDOWN},                // S5, soft off
        {0x2400 | ACPI_BITMASK_SCI_ENABLE, false, DID_SUSPEND},                 // S3
        {0x2800 | ACPI_BITMASK_SCI_ENABLE, false, DID_S4_EVENT | DID_SHUTDOWN}, // s4_val 2
        {0x2C00 | ACPI_BITMASK_SCI_ENABLE, false, 0},                           // no such state
        {0x0400 | ACPI_BITMASK_SCI_ENABLE, false, 0},                           // SLP_EN clear
        {0x2000, true, DID_SHUTDOWN}, // byte write, merged
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(sleep_write(c.value, c.high_byte_only), testing::ExitedWithCode(c.did), "")
            << std::hex << c.value;
    }
}

TEST_F(AcpiPm, TimerStatusLatchesAtOverflowAndClearsByWritingOne)
{
    cpu_enable_ticks();
    // Overflow time 0 has passed: TMR_STS reads set.
    EXPECT_TRUE(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS);
    cpu_outw(kPm, ACPI_BITMASK_TIMER_STATUS);
    EXPECT_FALSE(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS);
    // The next overflow is the next multiple of 2^23 ticks.
    EXPECT_EQ(regs->tmr.overflow_time % 0x800000, 0);
    EXPECT_GT(regs->tmr.overflow_time, (int64_t)acpi_pm_tmr_get(regs));
    // Once the clock has passed it, the status latches again.
    regs->tmr.overflow_time = 1;
    EXPECT_TRUE(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS);
    // Writing 0 leaves it; the counter reads 24 bits and never goes back.
    cpu_outw(kPm, 0);
    EXPECT_TRUE(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS);
    uint32_t a = cpu_inl(kPm + 8), b = cpu_inl(kPm + 8);
    EXPECT_LE(a, 0xFFFFFFu);
    EXPECT_LE(b, 0xFFFFFFu);
    EXPECT_TRUE(b >= a || a - b > 0x800000) << a << " " << b;
    cpu_outl(kPm + 8, 0); // writes are ignored
    EXPECT_GE(cpu_inl(kPm + 8), b);
    cpu_disable_ticks();
}

// The virtual clock under the test's control, as with the test accelerator.
void take_the_clock()
{
    ObjectClass *oc = object_class_by_name("ztest-accel-ops");
    cpus_register_accel(reinterpret_cast<AccelOpsClass *>(oc));
    zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
}

// The first nanosecond at which the counter has counted TICKS.
int64_t at_tick(uint64_t ticks)
{
    return (int64_t)((ticks * NANOSECONDS_PER_SECOND + ACPI_PM_TIMER_FREQUENCY - 1) /
                     ACPI_PM_TIMER_FREQUENCY);
}

[[noreturn]] void pm_timer_wraps()
{
    take_the_clock();
    cpus_set_virtual_clock(at_tick(0xFFFFF0));
    acpi_pm_tmr_reset(regs);
    CHILD_CHECK(cpu_inl(kPm + 8) == 0xFFFFF0);
    // Clear the latched status (the first overflow time, 0, has passed) and
    // enable the timer's SCI: the line is low until the next bit-23 flip.
    cpu_outw(kPm, ACPI_BITMASK_TIMER_STATUS);
    cpu_outw(kPm + 2, ACPI_BITMASK_TIMER_ENABLE);
    CHILD_CHECK(!(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS) && sci.level == 0);
    // The 24-bit counter wraps to small values; the overflow timer fires at
    // 2^24 ticks, latching the status and raising the SCI.
    zuvo_clock_advance_virtual_time(at_tick(0x1000005));
    CHILD_CHECK(cpu_inl(kPm + 8) == 5 && sci.level == 1);
    CHILD_CHECK(cpu_inw(kPm) & ACPI_BITMASK_TIMER_STATUS);
    // Writing 1 clears it and drops the line; the next flip is at 2^24 + 2^23.
    cpu_outw(kPm, ACPI_BITMASK_TIMER_STATUS);
    CHILD_CHECK(sci.level == 0 && regs->tmr.overflow_time == 0x1800000);
    zuvo_clock_advance_virtual_time(at_tick(0x17FFFFF));
    CHILD_CHECK(sci.level == 0);
    zuvo_clock_advance_virtual_time(at_tick(0x1800000));
    CHILD_CHECK(sci.level == 1 && cpu_inl(kPm + 8) == 0x800000);
    exit(0);
}

TEST_F(AcpiPm, TimerWrapsAndOverflowRaisesTheSci)
{
    EXPECT_EXIT(pm_timer_wraps(), testing::ExitedWithCode(0), "");
}

TEST_F(AcpiPm, SciFromEnabledStatusAndGpeByteZeroOnly)
{
    // PM timer status with TMR_EN raises it; clearing the status drops it.
    cpu_enable_ticks();
    cpu_outw(kPm + 2, ACPI_BITMASK_TIMER_ENABLE);
    EXPECT_EQ(sci.level, 1);
    cpu_outw(kPm, ACPI_BITMASK_TIMER_STATUS);
    EXPECT_EQ(sci.level, 0);
    cpu_outw(kPm + 2, 0);
    cpu_disable_ticks();

    // GPE: offsets 0-1 status (write 1 to clear), 2-3 enable.
    acpi_gpe_ioport_writeb(regs, 2, 0x02);
    acpi_gpe_ioport_writeb(regs, 3, 0x02);
    EXPECT_EQ(acpi_gpe_ioport_readb(regs, 3), 0x02u);
    regs->gpe.sts[1] = 0x02; // the second byte never takes part
    acpi_update_sci(regs, &sci_line);
    EXPECT_EQ(sci.level, 0);
    acpi_send_gpe_event(regs, &sci_line, ACPI_PCI_HOTPLUG_STATUS);
    EXPECT_EQ(sci.level, 1);
    acpi_gpe_ioport_writeb(regs, 0, 0x01); // other bits stay
    EXPECT_EQ(acpi_gpe_ioport_readb(regs, 0), 0x02u);
    acpi_gpe_ioport_writeb(regs, 0, 0x02);
    EXPECT_EQ(acpi_gpe_ioport_readb(regs, 0), 0x00u);
    acpi_update_sci(regs, &sci_line);
    EXPECT_EQ(sci.level, 0);

    // Power button: only when enabled.
    acpi_pm1_evt_power_down(regs);
    EXPECT_FALSE(cpu_inw(kPm) & ACPI_BITMASK_POWER_BUTTON_STATUS);
    cpu_outw(kPm + 2, ACPI_BITMASK_POWER_BUTTON_ENABLE);
    acpi_pm1_evt_power_down(regs);
    EXPECT_TRUE(cpu_inw(kPm) & ACPI_BITMASK_POWER_BUTTON_STATUS);
    EXPECT_EQ(sci.level, 1);
}

TEST_F(AcpiPm, WakeUpReasonsSetTheirStatus)
{
    const struct {
        WakeupReason reason;
        uint16_t sts;
    } cases[] = {{ZUVO_WAKEUP_REASON_RTC, 0x8400},
                 {ZUVO_WAKEUP_REASON_PMTIMER, 0x8001},
                 {ZUVO_WAKEUP_REASON_OTHER, 0x8100},
                 {ZUVO_WAKEUP_REASON_NONE, 0}};
    for (const auto &c : cases) {
        regs->pm1.evt.sts = 0;
        WakeupReason reason = c.reason;
        // What run control's wake-up notifiers get when the machine wakes.
        regs->wakeup.notify(&regs->wakeup, &reason);
        EXPECT_EQ(regs->pm1.evt.sts, c.sts) << c.reason;
    }
    EXPECT_TRUE(zuvo_wakeup_suspend_enabled());
}

class AcpiTableOption : public testing::Test
{
  protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_OPTS);
        acpi_tables_reset_for_test();
    }
    void TearDown() override { acpi_tables_reset_for_test(); }
    static std::string add(const char *arg)
    {
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("acpi"), arg, true, &err);
        if (opts) {
            acpi_table_add(opts, &err);
            zuvo_opts_del(opts);
        }
        std::string s = err ? error_get_pretty(err) : "";
        if (err) {
            error_free(err);
        }
        return s;
    }
    static unsigned count()
    {
        unsigned n = 0;
        for (uint8_t *t = acpi_table_first(); t; t = acpi_table_next(t)) {
            n++;
        }
        return n;
    }
};

TEST_F(AcpiTableOption, ErrorsAddNothing)
{
    peer_write_file("short.aml", "12345678901234567890", 20);
    std::string big(65500, 'b');
    peer_write_file("big.dat", big.data(), big.size());
    const struct {
        const char *arg;
        const char *error;
    } cases[] = {
        {"file=short.aml,data=short.aml", "'-acpitable' requires one of 'data' or 'file'"},
        {"sig=TEST", "'-acpitable' requires one of 'data' or 'file'"},
        {"file=short.aml",
         "ACPI table claiming to have header is too short, available: 20, expected: 36"},
        {"data=big.dat", "ACPI table too big, requested: 65536, max: 65535"},
        {"data=missing.dat", "missing.dat"},
        {"rev=300,data=short.aml", "rev"},
    };
    for (const auto &c : cases) {
        std::string err = add(c.arg);
        EXPECT_NE(err.find(c.error), std::string::npos) << c.arg << ": " << err;
    }
    EXPECT_EQ(count(), 0u);
}

TEST_F(AcpiTableOption, HeadersFromOptionsFilesAndDefaults)
{
    peer_write_file("empty.dat", "", 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(add("data=empty.dat"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ACPI table: no headers are specified"),
              std::string::npos);
    uint8_t *t = acpi_table_first();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(acpi_table_len(t), 36u);
    EXPECT_EQ(memcmp(t, "ZUVO\x24\0\0\0\x01", 9), 0);
    EXPECT_EQ(memcmp(t + 10, "ZUVOZUZUVOZUVO\x01\0\0\0ZUVO\x01\0\0\0", 26), 0);
    EXPECT_EQ(acpi_checksum(t, 36), 0);

    // A whole table from two files; its wrong length is corrected, with a warning.
    Bytes head(36, 0);
    memcpy(head.data(), "SSDT\x99\0\0\0\x02", 9);
    peer_write_file("part1", head.data(), head.size());
    peer_write_file("part2", "\x10\x20", 2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(add("file=part1:part2,oem_id=LONGOEMID,oem_table_id=T,oem_rev=7,"
                  "asl_compiler_id=AB,asl_compiler_rev=9,rev=3"),
              "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ACPI table has wrong length, header says 153, actual size 38 bytes"),
              std::string::npos);
    t = acpi_table_next(acpi_table_first());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(acpi_table_len(t), 38u);
    EXPECT_EQ(memcmp(t, "SSDT\x26\0\0\0\x03", 9), 0);
    EXPECT_EQ(memcmp(t + 10, "LONGOET\0\0\0\0\0\0\0\x07\0\0\0AB\0\0\x09\0\0\0\x10\x20", 28), 0);
    EXPECT_EQ(acpi_checksum(t, 38), 0);
    EXPECT_EQ(acpi_table_next(t), nullptr);
}

// The first table signed SLIC names the OEM; its ids end at their first
// zero byte, as the table writers take them.
TEST_F(AcpiTableOption, SlicOemIds)
{
    AcpiSlicOem oem;
    EXPECT_FALSE(acpi_get_slic_oem(&oem));
    peer_write_file("body.dat", "\x01\x02", 2);
    ASSERT_EQ(add("sig=SLIT,oem_id=NOTME,oem_table_id=NOTME,data=body.dat"), "");
    ASSERT_EQ(add("sig=SSDT,oem_id=NOTME,data=body.dat"), "");
    EXPECT_FALSE(acpi_get_slic_oem(&oem));
    EXPECT_STREQ(oem.id, "");
    ASSERT_EQ(add("sig=SLIC,oem_id=LENOVO,oem_table_id=TP-R0W,data=body.dat"), "");
    ASSERT_EQ(add("sig=SLIC,oem_id=SECOND,oem_table_id=SECONDID,data=body.dat"), "");
    ASSERT_TRUE(acpi_get_slic_oem(&oem));
    EXPECT_STREQ(oem.id, "LENOVO");
    EXPECT_STREQ(oem.table_id, "TP-R0W");

    // Ids that fill their fields whole.
    acpi_tables_reset_for_test();
    Bytes head(36, 0);
    memcpy(head.data(), "SLIC\x24\0\0\0\x01\0ABCDEFGHIJKLMN", 24);
    peer_write_file("slic.aml", head.data(), head.size());
    ASSERT_EQ(add("file=slic.aml"), "");
    ASSERT_TRUE(acpi_get_slic_oem(&oem));
    EXPECT_STREQ(oem.id, "ABCDEF");
    EXPECT_STREQ(oem.table_id, "GHIJKLMN");
}

TEST_F(AcpiTableOption, TotalSizeIsBoundedByTheTableBlob)
{
    // Tables of 65535 bytes each: the 32nd would pass 2 MiB in total.
    std::string body(65535 - 36, 'x');
    peer_write_file("max.dat", body.data(), body.size());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 31; i++) {
        ASSERT_EQ(add("sig=TBIG,data=max.dat"), "") << i;
    }
    std::string err = add("sig=TBIG,data=max.dat");
    testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ACPI tables too big in total, requested: 2097186, max: 2097152"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(), 31u);
}

} // namespace

namespace
{

TEST(AcpiOspm, QueryWithoutAnAcpiDeviceFails)
{
    module_call_init(MODULE_INIT_ZOM);
    Error *err = nullptr;
    EXPECT_EQ(zmp_query_acpi_ospm_status(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "command is not supported, missing ACPI device");
    error_free(err);
    EXPECT_NE(object_class_by_name(TYPE_ACPI_DEV_AML_IF), nullptr);
}

// The reply of the whole command table to one request.
std::string run_command(const char *request)
{
    ZmpCommandList cmds;
    ZTAILQ_INIT(&cmds);
    zmp_init_marshal(&cmds);
    std::string out = zmp_test_run(&cmds, request);
    ZmpCommand *c, *next;
    ZTAILQ_FOREACH_SAFE(c, &cmds, node, next)
    {
        g_free(c);
    }
    return out;
}

// The firmware commands through the dispatcher, as a management client
// sends them: without an ACPI device, and the error injection this machine
// does not have.
[[noreturn]] void firmware_commands()
{
    module_call_init(MODULE_INIT_ZOM);
    // Both wait for the ready machine.
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
          PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
        phase_advance(p);
    }
    const struct {
        const char *request, *reply;
    } cases[] = {
        {R"({"execute": "query-acpi-ospm-status"})",
         R"({"error": {"class": "GenericError", "desc": "command is not supported, missing ACPI device"}})"},
        {R"({"execute": "inject-ghes-v2-error", "arguments": {"cper": "AAAA"}})",
         R"({"error": {"class": "GenericError", "desc": "GHES ZMP error inject is not compiled in"}})"},
        {R"({"execute": "inject-ghes-v2-error"})",
         R"({"error": {"class": "GenericError", "desc": "Parameter 'cper' is missing"}})"},
    };
    for (const auto &c : cases) {
        std::string reply = run_command(c.request);
        if (reply != c.reply) {
            fprintf(stderr, "%s gave %s\n", c.request, reply.c_str());
            exit(1);
        }
    }
    exit(0);
}

TEST(AcpiOspm, FirmwareCommandsThroughTheDispatcher)
{
    EXPECT_EXIT(firmware_commands(), testing::ExitedWithCode(0), "");
}

} // namespace
