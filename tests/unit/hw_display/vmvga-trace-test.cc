// The adapter's diagnostic record as a capture sees it on standard error:
// first occurrences and counts of FIFO commands, the flight report's rate
// limit, the GMR2 page monitor, superseded readbacks, and the field order
// of each line against its documented format.
#include "vmvga-guest-memory-fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// The lines of TEXT that begin with TAG followed by a space, in order. The space ends the tag, so
// that asking for VMVGA-SCREEN-READBACK does not also return the VMVGA-SCREEN-READBACK-STATS
// lines.
std::vector<std::string> lines_of(const std::string &text, const std::string &tag)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(tag + " ", 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// The keys of a line's key=value words, in order.
std::vector<std::string> keys_of(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    in >> w;
    // The read before the loop has dropped the tag. Words without an equals sign, such as "remap"
    // in a GMR2 monitor line, are passed over, so the result holds keys alone and can be compared
    // as a whole with a format's list.
    while (in >> w) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) {
            out.push_back(w.substr(0, eq));
        }
    }
    return out;
}

// The value of KEY in LINE, from the first word that starts with it. An absent key gives the same
// empty string as an empty value, so an expected value should be non-empty.
std::string field(const std::string &line, const std::string &key)
{
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        // Matching from the start of the word, equals sign included, keeps "sid" from finding
        // "first-sid=10" and "stop" from finding "fifo-stop=".
        if (w.rfind(key + "=", 0) == 0) {
            return w.substr(key.size() + 1);
        }
    }
    return "";
}

class VmvgaTraceTest : public VmvgaGuestMemoryTest
{
  protected:
    // Switches the adapter's capture off while the device still exists, which also takes it out of
    // the process-wide count of capturing devices before the next test reads that count. The
    // device pointer is tested first because a test may end before it has created one.
    void TearDown() override
    {
        if (dev && s->debug_log) {
            object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
        }
        VmvgaGuestMemoryTest::TearDown();
    }
    void capture_on()
    {
        // Diagnostics go on before standard error is redirected, so lines printed by the switch
        // itself stay out of the text that a test counts.
        diagnostics_on();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    // Ends the redirection and returns what it gathered. Googletest allows one capture of standard
    // error at a time, so a test must take the text before it starts the next capture.
    std::string take()
    {
        capturing = false;
        return testing::internal::GetCapturedStderr();
    }
    bool capturing = false;
};

TEST_F(VmvgaTraceTest, FirstOccurrencesAndCounts)
{
    start();
    capture_on();
    // The same id twice: one first-occurrence line, but a count of 2. The two flags after the id
    // show up in that line as class and supported3d, as the 1040 record below proves.
    vmsvga_trace_fifo_record(s, SVGA_CMD_FENCE, false, false);
    vmsvga_trace_fifo_record(s, SVGA_CMD_FENCE, false, false);
    vmsvga_trace_fifo_record(s, 47, false, false);
    vmsvga_trace_fifo_record(s, 1040, true, true);
    // 253 more distinct ids fill the table (256 in all); the 257th is
    // reported each time it comes and never counted.
    for (uint32_t id = 2000; id < 2253; id++) {
        vmsvga_trace_fifo_record(s, id, true, false);
    }
    vmsvga_trace_fifo_record(s, 9999, true, false);
    vmsvga_trace_fifo_record(s, 9999, true, false);
    vmsvga_trace_final_report(s, "test");
    std::string err = take();
    auto first = lines_of(err, "VMVGA-FIFO-FIRST");
    ASSERT_EQ(first.size(), 3u + 253 + 2);
    EXPECT_EQ(field(first[0], "name"), "SVGA_CMD_FENCE");
    EXPECT_EQ(field(first[0], "class"), "2D");
    EXPECT_EQ(field(first[1], "name"), "UNKNOWN");
    EXPECT_EQ(field(first[2], "name"), "SVGA3D");
    EXPECT_EQ(field(first[2], "class"), "3D");
    EXPECT_EQ(field(first[2], "supported3d"), "1");
    EXPECT_EQ(field(first.back(), "cmd"), "9999");
    // The last two lines are both for 9999: an id that found no room in the table is not
    // remembered, so its second arrival is reported like its first.
    EXPECT_EQ(field(first[first.size() - 2], "cmd"), "9999");
    auto counts = lines_of(err, "VMVGA-FIFO-COUNT");
    ASSERT_EQ(counts.size(), 256u);
    EXPECT_EQ(counts[0], "VMVGA-FIFO-COUNT cmd=30 name=SVGA_CMD_FENCE count=2");
    // The count lines give 47 and 1040 the same name, while their first-occurrence lines tell them
    // apart as UNKNOWN and SVGA3D.
    EXPECT_EQ(counts[1], "VMVGA-FIFO-COUNT cmd=47 name=SVGA3D/UNKNOWN count=1");
    EXPECT_EQ(counts[2], "VMVGA-FIFO-COUNT cmd=1040 name=SVGA3D/UNKNOWN count=1");
    // Searches for the count line's spelling of the name, because "cmd=9999" alone does occur in
    // the first-occurrence lines.
    EXPECT_EQ(err.find("cmd=9999 name=SVGA3D/UNKNOWN"), std::string::npos);
    // The totals do not depend on room in the table: 4 + 253 + 2 = 259 commands, with both records
    // of 9999 included.
    EXPECT_EQ(s->trace_now.fifo_cmds, 4u + 253 + 2);
    EXPECT_EQ(s->trace_now.fifo_fences, 2u);
    EXPECT_EQ(s->trace_now.fifo_3d_cmds, 1u + 253 + 2);
}

// Five reports are asked for and two are printed. An unforced report needs activity since the last
// printed one and a second's distance from it; a forced one ignores the distance. The test relies
// on its calls running within a second.
TEST_F(VmvgaTraceTest, FlightReportRateLimit)
{
    start();
    capture_on();
    vmsvga_trace_flight_report(s, "nothing-yet", false);
    vmsvga_trace_fifo_record(s, SVGA_CMD_NOP, false, false);
    vmsvga_trace_flight_report(s, "first", false);
    vmsvga_trace_flight_report(s, "no-activity", false);
    vmsvga_trace_fifo_record(s, SVGA_CMD_NOP, false, false);
    vmsvga_trace_flight_report(s, "within-a-second", false);
    vmsvga_trace_flight_report(s, "forced", true);
    std::string err = take();
    auto flights = lines_of(err, "VMVGA-FLIGHT");
    ASSERT_EQ(flights.size(), 2u) << err;
    EXPECT_EQ(field(flights[0], "reason"), "first");
    EXPECT_EQ(field(flights[1], "reason"), "forced");
    EXPECT_EQ(field(flights[0], "fifo"), "1(+1)");
    // The increase is measured from the last printed report. The suppressed "within-a-second" call
    // did not move that base; had it done so, this would read 2(+0).
    EXPECT_EQ(field(flights[1], "fifo"), "2(+1)");
    EXPECT_EQ(lines_of(err, "VMVGA-SYNC-STATS").size(), 2u);
    // Off: nothing at all.
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    // Capturing starts after the property is cleared, since switching a capture off prints a final
    // report of its own. From then on even a forced report must stay silent.
    testing::internal::CaptureStderr();
    vmsvga_trace_flight_report(s, "off", true);
    vmsvga_trace_fifo_record(s, 5, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VmvgaTraceTest, Gmr2Monitor)
{
    start();
    capture_on();
    // Remapping GMR 1 before its definition gives a line with state=undefined. The definition of
    // GMR 2 after it gives none, which is why five commands in this test leave four monitor lines.
    push({SVGA_CMD_REMAP_GMR2, 1, 0, 0, 1, 5});
    push({SVGA_CMD_DEFINE_GMR2, 2, 10});
    push({SVGA_CMD_DEFINE_GMR2, 1, 20000});
    // 64-bit page numbers: 2^52 is invalid, 5 is page 5.
    push({SVGA_CMD_REMAP_GMR2, 1, SVGA_REMAP_GMR2_PPN64, 0, 2, 0, 1u << 20, 5, 0});
    sync();
    // GMR 1 has 20000 pages, but the monitor follows the first 16384 and marks the definition as
    // truncated.
    EXPECT_EQ(s->trace_gmr2_tracked_pages, 16384u);
    // All ones stands for a page without a usable address, whether its number was refused or it
    // was never remapped. Page number 2^52 shifted left by 12 would be 2^64, which a 64-bit entry
    // cannot hold.
    EXPECT_EQ(s->trace_gmr2_gpa[0], ~uint64_t(0));
    EXPECT_EQ(s->trace_gmr2_gpa[1], 5u << 12);
    EXPECT_EQ(s->trace_gmr2_gpa[2], ~uint64_t(0)) << "not remapped";
    // One 32-bit page number for three pages from page 10.
    push({SVGA_CMD_REMAP_GMR2, 1, SVGA_REMAP_GMR2_SINGLE_PPN, 10, 3, 7});
    sync();
    // The single page number is repeated, not counted up: pages 10, 11 and 12 all map to 0x7000.
    for (uint32_t p = 10; p < 13; p++) {
        EXPECT_EQ(s->trace_gmr2_gpa[p], 7u << 12) << p;
    }
    std::string err = take();
    auto mon = lines_of(err, "VMVGA-GMR2-MONITOR");
    ASSERT_EQ(mon.size(), 4u) << err;
    EXPECT_EQ(mon[0], "VMVGA-GMR2-MONITOR remap id=1 state=undefined offset=0 pages=1 "
                      "flags=0x00000000");
    EXPECT_EQ(mon[1], "VMVGA-GMR2-MONITOR define id=1 pages=20000 tracked=16384 truncated=1");
    EXPECT_EQ(field(mon[2], "mapped"), "1");
    EXPECT_EQ(field(mon[2], "invalid"), "1");
    EXPECT_EQ(field(mon[2], "first-gpa"), "0x5000");
    EXPECT_EQ(field(mon[3], "tracked-remap"), "3");
    EXPECT_EQ(field(mon[3], "ppn-bytes"), "4");
    // The command itself is untouched by the monitor: it was consumed.
    EXPECT_EQ(stop(), next);
    vmsvga_trace_gmr2_clear(s);
    EXPECT_EQ(s->trace_gmr2_gpa, nullptr);
    EXPECT_EQ(s->trace_gmr2_id, 0xFFFFFFFFu);
}

TEST_F(VmvgaTraceTest, ReadbackSupersede)
{
    start();
    capture_on();
    // Seven events over six surfaces. Separate counts are kept for the first four ids, 10, 11, 12
    // and 13; 14 and 15 arrive when those places are taken and are summed as other-sid-events=2.
    // With the totals line that makes five statistics lines.
    for (uint32_t sid : {10u, 11u, 10u, 12u, 13u, 14u, 15u}) {
        vmsvga_trace_screen_readback_supersede(s, sid);
    }
    vmsvga_trace_final_report(s, "test");
    std::string err = take();
    EXPECT_EQ(lines_of(err, "VMVGA-SCREEN-READBACK").size(), 2u) << "two events without detail";
    auto stats = lines_of(err, "VMVGA-SCREEN-READBACK-STATS");
    ASSERT_EQ(stats.size(), 5u);
    EXPECT_EQ(stats[0], "VMVGA-SCREEN-READBACK-STATS reason=test supersede-flip=7 first-sid=10 "
                        "last-sid=15 event-lines=2 other-sid-events=2");
    EXPECT_EQ(stats[1], "VMVGA-SCREEN-READBACK-STATS sid=10 count=2");
    EXPECT_EQ(stats[4], "VMVGA-SCREEN-READBACK-STATS sid=13 count=1");
}

// Each line's keys in the documented order, from a state with a screen,
// a FIFO and activity.
TEST_F(VmvgaTraceTest, LineFormats)
{
    start();
    capture_on();
    vmsvga_screen_define(s, 0, 1, 64, 32, 0, 0, false, VMSVGA_GMR_NONE, 0, 0, 0, false);
    // Without a recorded command there would be no VMVGA-FIFO-FIRST line to check.
    vmsvga_trace_fifo_record(s, SVGA_CMD_DEFINE_SCREEN, false, false);
    vmsvga_trace_flight_report(s, "fmt", true);
    vmsvga_trace_resource_snapshot(s, "fmt");
    vmsvga_trace_vga_state(s, "fmt");
    std::string err = take();
    struct Format {
        const char *tag;
        std::vector<std::string> keys;
    };
    const Format formats[] = {
        {"VMVGA-FIFO-FIRST", {"cmd", "name", "class", "supported3d", "stop", "next", "sync"}},
        {"VMVGA-FLIGHT",
         {"reason", "seq", "fifo", "2d", "3d", "update", "surface2d", "screenblit", "gmr",
          "fence", "sync", "busyread", "stalls", "prefilter", "dirtypages", "damage", "pending",
          "fifo_busy", "min", "max", "stop", "next", "fifo_caps", "sync_state"}},
        {"VMVGA-SYNC-STATS", {"zero", "one", "unavailable"}},
        {"VMVGA-SCREEN-STATS",
         {"define", "destroy", "gmrfb", "g2s", "s2g", "annotation_fill", "annotation_copy",
          "surface_to_screen"}},
        {"VMVGA-RESOURCE",
         {"reason", "pci-command", "bar0", "bar1", "bar2", "vram-advertised", "vram-mr",
          "fb-size", "memory-size", "surface-budget", "fifo-advertised", "fifo-mr", "fifo-min",
          "fifo-max", "fifo-stop", "fifo-next", "fifo-caps", "scratch", "gmr-ids", "gmr-pages",
          "gmr-desc", "screen-bytes", "screen-backing"}},
        {"VMVGA-VGA-STATE",
         {"reason", "enable", "config", "hidden", "surface", "surface-vram-off", "surface-mode",
          "vram-ptr", "real-vram", "vram-size", "legacy-ptr", "legacy-size", "render-mode",
          "render-line", "render-start", "render-compare", "render-hpel", "render-hpel-split",
          "cached-line", "cached-start", "cached-compare", "cached-hpel", "cached-hpel-split",
          "last", "graphic", "shift", "double-scan", "bank-offset"}},
        {"VMVGA-VGA-VBE",
         {"reason", "index", "id", "xres", "yres", "bpp", "enable", "bank", "virt", "offset",
          "line", "start", "bank-mask"}},
        {"VMVGA-VGA-REGS",
         {"reason", "msr", "fcr", "st00", "st01", "sr-idx", "sr", "srvbe", "gr-idx", "gr",
          "ar-idx", "ar10", "ar12", "ar13", "ar14", "cr-idx", "cr00", "cr01", "cr06", "cr07",
          "cr09", "cr0c", "cr0d", "cr12", "cr13", "cr17", "cr18"}},
        {"VMVGA-FRONTEND-SNAPSHOT",
         {"phase", "data", "size", "bpp", "stride", "hash", "hash-valid", "nonzero-rows",
          "invalidated", "screen", "bound", "deferred"}},
    };
    for (const Format &f : formats) {
        SCOPED_TRACE(f.tag);
        auto lines = lines_of(err, f.tag);
        ASSERT_FALSE(lines.empty()) << err;
        // Whole lists are compared, so a missing, added or moved key fails alike. A change to a
        // line's fields therefore needs the same change in the table above.
        EXPECT_EQ(keys_of(lines.back()), f.keys) << lines.back();
    }
    // The string is copied out, because the vector it comes from is a temporary that ends with
    // this statement.
    auto res = lines_of(err, "VMVGA-RESOURCE").back();
    EXPECT_EQ(field(res, "screen-bytes"), "0x2000") << "32 rows of 256 bytes";
    EXPECT_EQ(field(res, "bar2"), "0xf0000000/0x200000/0x8");
    auto snap = lines_of(err, "VMVGA-FRONTEND-SNAPSHOT").back();
    EXPECT_EQ(field(snap, "size"), "64x32");
    EXPECT_EQ(field(snap, "hash-valid"), "1");
}
} // namespace

namespace
{
TEST_F(VmvgaTraceTest, Gmr2ActivitySample)
{
    start();
    capture_on();
    // Two commands in one push: GMR 1 is defined with two pages, then mapped to guest pages 1 and
    // 2, the 0x2000 bytes filled below.
    push({SVGA_CMD_DEFINE_GMR2, 1, 2, SVGA_CMD_REMAP_GMR2, 1, 0, 0, 2, 1, 2});
    sync();
    memset(ram() + 0x1000, 0x11, 0x2000);
    vmsvga_trace_gmr2_sample(s);
    vmsvga_trace_gmr2_sample(s); // within a second: nothing
    // Flips one bit at 0x2345, inside guest page 2, so that one of the two pages counts as
    // changed.
    ram()[0x2345] ^= 1;
    // Clearing the time of the last sample lets the next one through without a second's wait.
    s->trace_gmr2_last_sample_us = 0;
    vmsvga_trace_gmr2_sample(s);
    std::string err = take();
    auto a = lines_of(err, "VMVGA-GMR2-ACTIVITY");
    ASSERT_EQ(a.size(), 2u) << err;
    EXPECT_EQ(field(a[0], "mapped-pages"), "2");
    EXPECT_EQ(field(a[0], "readable-pages"), "2");
    EXPECT_EQ(field(a[0], "gmr2-changed"), "0");
    EXPECT_EQ(field(a[1], "changed-pages"), "1");
    EXPECT_EQ(field(a[1], "gmr2-changed"), "1");
    EXPECT_EQ(field(a[1], "previous"), field(a[0], "gmr2-hash"));
    // The running hash: FNV-1a over each page hash's four bytes, low first.
    auto fnv = [](uint32_t h, const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            h = (h ^ p[i]) * 16777619u;
        }
        return h;
    };
    // Recomputed from guest RAM after the flip, hence compared with the second line. Pages are
    // taken in the GMR's order, and each page hash is split into bytes by shifts, so the result
    // does not depend on the host's byte order.
    uint32_t run = 0x811c9dc5u;
    for (uint32_t page = 1; page <= 2; page++) {
        uint32_t ph = fnv(0x811c9dc5u, ram() + page * 4096, 4096);
        uint8_t le[4] = {uint8_t(ph), uint8_t(ph >> 8), uint8_t(ph >> 16), uint8_t(ph >> 24)};
        run = fnv(run, le, 4);
    }
    char want[16];
    snprintf(want, sizeof(want), "0x%08x", run);
    EXPECT_EQ(field(a[1], "gmr2-hash"), want);
}

TEST_F(VmvgaTraceTest, VersionsAndDirtyRuns)
{
    start();
    capture_on();
    // The expected line below shows where each value lands: register 288 is printed as guest, 7 as
    // host and 17 as revised.
    fifo_write(288, 0x20000);
    fifo_write(7, 0x30000);
    vmsvga_trace_3d_versions(s);
    vmsvga_trace_3d_versions(s);
    fifo_write(17, 0x40000);
    vmsvga_trace_3d_versions(s);
    auto versions = lines_of(testing::internal::GetCapturedStderr(), "VMVGA-3D-VERSION");
    ASSERT_EQ(versions.size(), 2u) << "once, then on the change";
    EXPECT_EQ(versions[0], "VMVGA-3D-VERSION guest=0x00020000 host=0x00030000 "
                           "revised=0x00000000 capable=0");
    EXPECT_EQ(field(versions[1], "revised"), "0x00040000");
    testing::internal::CaptureStderr();
    // A 16-bit mode (no hand-off) shown from VRAM with dirty logging: the
    // pages written come as runs.
    reg_write(SVGA_REG_WIDTH, 1024);
    reg_write(SVGA_REG_HEIGHT, 768);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 16);
    reg_write(SVGA_REG_TRACES, 1);
    vmsvga_update_display(s);
    vmsvga_update_display(s);
    // Output of the two scans that bring the mode up is thrown away, leaving the pages written
    // below as the ones reported.
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    for (uint32_t off : {0x9000u, 0xa010u, 0x14000u}) {
        mem_writeb(kVmvgaFbBase + off, 1);
    }
    vmsvga_update_display(s);
    std::string err = take();
    auto d = lines_of(err, "VMVGA-DIRTY");
    ASSERT_EQ(d.size(), 2u) << err;
    // Pages 0x9000 and 0xa000 touch and merge into one run; the end address is exclusive, the last
    // row inclusive. At 2048 bytes a row, 0x9000 is row 18 and 0xb000 would be row 22, giving
    // 18..21.
    EXPECT_EQ(d[0], "VMVGA-DIRTY pages=[0x9000,0xb000) y=18..21 stride=2048 bypp=2");
    EXPECT_EQ(d[1], "VMVGA-DIRTY pages=[0x14000,0x15000) y=40..41 stride=2048 bypp=2");
    EXPECT_EQ(s->trace_now.dirty_pages, 3u);
}
} // namespace

namespace
{
TEST_F(VmvgaTraceTest, VramStatisticsOfAScreenShownFromVram)
{
    start();
    capture_on();
    // The screen's rows lie in VRAM from 0x100000, 2560 bytes each (640 pixels of 4 bytes), so 480
    // rows end at 0x22c000. The second write below, at 0x3000000, is well past that.
    ASSERT_TRUE(vmsvga_screen_define(s, 0, 1, 640, 480, 0, 0, true, VMSVGA_GMR_FRAMEBUFFER,
                                     0x100000, 2560, 0, false));
    vmsvga_screen_handoff_complete(s, "test");
    reg_write(SVGA_REG_TRACES, 1);
    vmsvga_update_display(s);
    vmsvga_update_display(s);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // One byte in the visible rows, one far outside them.
    mem_writeb(kVmvgaFbBase + 0x100000 + 2560 * 10, 7);
    mem_writeb(kVmvgaFbBase + 0x3000000, 7);
    vmsvga_update_display(s);
    std::string err = take();
    auto d = lines_of(err, "VMVGA-BAR1-DIRTY");
    ASSERT_EQ(d.size(), 1u) << err;
    EXPECT_EQ(field(d[0], "visible-pages"), "1");
    // Row 10 starts 25600 (0x6400) bytes into the screen, at 0x106400, whose page is 0x106000. The
    // BAR's count of 2 takes in this page as well, and bar1-last is the end of the last page, not
    // its start.
    EXPECT_EQ(field(d[0], "visible-first"), "0x106000");
    EXPECT_EQ(field(d[0], "bar1-pages"), "2");
    EXPECT_EQ(field(d[0], "bar1-last"), "0x3001000");
    EXPECT_EQ(field(d[0], "visible-base"), "0x100000");
    EXPECT_EQ(field(d[0], "hash-valid"), "1") << "hashed on the scans before";
    auto probe = lines_of(err, "VMVGA-BAR1-PROBE");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(field(probe[0], "size"), "0x400000");
}
} // namespace

namespace
{
TEST_F(VmvgaTraceTest, TwoCapturingAdaptersShareTheGate)
{
    start();
    // The count is shared by the whole process, so the checks are made relative to its value here.
    uint32_t before = vmvga_trace_debug_capture_devices.load();
    DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
    zdev_prop_set_int32(d, "addr", PCI_DEVFN(5, 0));
    object_property_parse(OBJECT(d), "romfile", "", &error_abort);
    // Realizing drops the reference from creation. This extra one keeps the pointer valid until
    // the unref at the end of the test.
    object_ref(OBJECT(d));
    ASSERT_TRUE(zdev_realize_and_unref(d, BUS(chipset->bus), &error_abort));
    for (Object *o : {OBJECT(dev), OBJECT(d)}) {
        object_property_set_bool(o, "debug", true, &error_abort);
        object_property_set_bool(o, "debug-log", true, &error_abort);
    }
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before + 2);
    // Stopping one prints its final report; the other keeps the lines on.
    testing::internal::CaptureStderr();
    object_property_set_bool(OBJECT(d), "debug-log", false, &error_abort);
    // This call names no adapter, so whether it prints depends on the shared gate, which the
    // fixture's own adapter still holds open.
    vmsvga_trace_line("VMVGA-TEST still=on\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-FLIGHT reason=capture-stop"), std::string::npos) << err;
    EXPECT_NE(err.find("VMVGA-TEST still=on"), std::string::npos);
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before + 1);
    object_unparent(OBJECT(d));
    object_unref(OBJECT(d));
    // Parts of a removed device are released through RCU callbacks; waiting for them here keeps
    // that work from running into the fixture's tear-down.
    drain_call_rcu();
}
} // namespace
