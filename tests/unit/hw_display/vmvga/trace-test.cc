// The adapter's diagnostic record as a capture sees it on standard error:
// first occurrences and counts of FIFO commands, the flight report's rate
// limit, the GMR2 page monitor, superseded readbacks, and the field order
// of each line against its documented format.
#include "guest-memory-fixture.h"
#include "util/error-report.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// TAG may hold several words, as "VMVGA-GMR-DIAG g2s" does. The space added to it keeps a longer
// tag out: "VMVGA-SCREEN-READBACK" does not pick up the "VMVGA-SCREEN-READBACK-STATS" lines. The
// lines come back in the order printed, without their newlines, and a tag that was not printed
// gives an empty vector.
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
    // The first word, the tag, has already been read and dropped. A word without '=' is skipped,
    // so "VMVGA-FLIGHT reason=fmt seq=1" gives {"reason", "seq"}.
    while (in >> w) {
        size_t eq = w.find('=');
        if (eq != std::string::npos) {
            out.push_back(w.substr(0, eq));
        }
    }
    return out;
}

// The pattern a printf format prints: each conversion becomes what it can
// print (the formats here use %u, %d, %llu, %lld, %zu, %s, %p and %08x).
std::string format_pattern(const std::string &fmt)
{
    // For example, "seq=%llu base=0x%08x\n" becomes "seq=[0-9]+ base=0x[0-9a-f]{8}". The newline
    // is dropped because lines_of() returns lines without one.
    std::string re;
    for (size_t i = 0; i < fmt.size(); i++) {
        char c = fmt[i];
        if (c == '%') {
            std::string width;
            size_t j = i + 1;
            // The width is kept as text because it matters just for %x, where "08" fixes the
            // number of digits.
            while (j < fmt.size() && isdigit((unsigned char)fmt[j])) {
                width += fmt[j++];
            }
            // Length letters are passed over: the pattern of a number depends on its signedness
            // and base, not on its size.
            while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'z')) {
                j++;
            }
            // A '%' at the very end leaves j equal to the size, where a std::string reads as '\0',
            // so it falls to the default case and fails the test instead of reading out of bounds.
            switch (fmt[j]) {
            case 'u':
                re += "[0-9]+";
                break;
            case 'd':
                re += "-?[0-9]+";
                break;
            case 'x':
                re += width == "08" ? "[0-9a-f]{8}" : "[0-9a-f]+";
                break;
            case 'p':
                // The C library here prints a null pointer as "(nil)", so both spellings are
                // accepted.
                re += "(?:0x[0-9a-f]+|\\(nil\\))";
                break;
            case 's':
                // A string must print as one nonempty word. An empty one, or one with a space in
                // it, fails the match, as it would also upset field() and keys_of().
                re += "[^ ]+";
                break;
            default:
                ADD_FAILURE() << "conversion %" << fmt[j] << " in " << fmt;
            }
            // Leaves i on the conversion letter, and the loop's own step then moves past it.
            i = j;
        } else if (strchr(".^$|()[]{}*+?\\", c)) {
            re += '\\';
            re += c;
        } else if (c != '\n') {
            re += c;
        }
    }
    return re;
}

// The whole line must match, so extra words at either end fail as well as missing ones.
bool prints_as(const std::string &line, const std::string &fmt)
{
    return std::regex_match(line, std::regex(format_pattern(fmt)));
}

// Returns the text after the first "KEY=" up to the next space. The '=' is part of the comparison,
// so asking for "fifo" does not find "fifo_busy". A missing key and an empty value both give "".
std::string field(const std::string &line, const std::string &key)
{
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        if (w.rfind(key + "=", 0) == 0) {
            return w.substr(key.size() + 1);
        }
    }
    return "";
}

// Adds a standard error capture to the guest memory fixture. A test calls start(), then
// capture_on(), does its work and reads the text with take(). GoogleTest allows one standard error
// capture at a time, so the text has to be fetched before another capture begins.
class VmvgaTraceTest : public VmvgaGuestMemoryTest
{
  protected:
    // The log is switched off while the adapter still exists, since the property is set on it.
    // Testing dev first keeps s from being used when there is no adapter.
    void TearDown() override
    {
        if (dev && s->debug_log) {
            object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
        }
        VmvgaGuestMemoryTest::TearDown();
    }
    // Diagnostics go on before standard error is redirected, so anything written at once by
    // switching them on stays out of the text a test examines.
    void capture_on()
    {
        diagnostics_on();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    // Ends the redirection but leaves debug-log on. A test that wants the adapter's capture
    // stopped has to set the property itself.
    std::string take()
    {
        capturing = false;
        return testing::internal::GetCapturedStderr();
    }
    bool capturing = false;
};

// The third argument of vmsvga_trace_fifo_record() marks a command as 3D and the fourth as
// supported. The expectations below show how both reach the name, class and supported3d fields.
TEST_F(VmvgaTraceTest, FirstOccurrencesAndCounts)
{
    start();
    capture_on();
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
    // One line each for the fence, 47 and 1040, then the 253 filling ids, then two for 9999. The
    // second fence adds none, because its id is already in the table.
    ASSERT_EQ(first.size(), 3u + 253 + 2);
    EXPECT_EQ(field(first[0], "name"), "SVGA_CMD_FENCE");
    EXPECT_EQ(field(first[0], "class"), "2D");
    // The first-occurrence line knows whether the command was 3D, so an id without a name prints
    // as UNKNOWN for 47 and as SVGA3D for 2000. The count report gives both the same
    // "SVGA3D/UNKNOWN".
    EXPECT_EQ(field(first[1], "name"), "UNKNOWN");
    EXPECT_EQ(field(first[2], "name"), "SVGA_3D_CMD_SURFACE_DEFINE");
    EXPECT_EQ(field(first[2], "class"), "3D");
    EXPECT_EQ(field(first[3], "name"), "SVGA3D");
    EXPECT_EQ(field(first[2], "supported3d"), "1");
    EXPECT_EQ(field(first.back(), "cmd"), "9999");
    EXPECT_EQ(field(first[first.size() - 2], "cmd"), "9999");
    auto counts = lines_of(err, "VMVGA-FIFO-COUNT");
    // 3 + 253 ids, which is the table exactly full.
    ASSERT_EQ(counts.size(), 256u);
    EXPECT_EQ(counts[0], "VMVGA-FIFO-COUNT cmd=30 name=SVGA_CMD_FENCE count=2");
    EXPECT_EQ(counts[1], "VMVGA-FIFO-COUNT cmd=47 name=SVGA3D/UNKNOWN count=1");
    EXPECT_EQ(counts[2], "VMVGA-FIFO-COUNT cmd=1040 name=SVGA_3D_CMD_SURFACE_DEFINE count=1");
    EXPECT_EQ(counts[3], "VMVGA-FIFO-COUNT cmd=2000 name=SVGA3D/UNKNOWN count=1");
    // This is the text a count line would hold. The first-occurrence lines of 9999 say
    // name=SVGA3D, so they do not trip the search.
    EXPECT_EQ(err.find("cmd=9999 name=SVGA3D/UNKNOWN"), std::string::npos);
    // The running totals do not depend on room in the table: all 259 calls are counted, including
    // both of 9999.
    EXPECT_EQ(s->trace_now.fifo_cmds, 4u + 253 + 2);
    EXPECT_EQ(s->trace_now.fifo_fences, 2u);
    // The id 1040, the 253 filling ids and 9999 twice were passed as 3D; the two fences and 47
    // were not.
    EXPECT_EQ(s->trace_now.fifo_3d_cmds, 1u + 253 + 2);
}

TEST_F(VmvgaTraceTest, CountsNameEverySvga3dCommandByItsProtocolName)
{
    // Every id of the SVGA3D layer's command table, legacy and DX, in the
    // first-occurrence lines and the count report at a reset.
    start();
    capture_on();
    // The sizes compared below agree only while the command table has no repeated id and fits in
    // the 256 entries of the count table. A larger command table would make this test fail on the
    // count lines.
    for (const vmsvga3d_command_info_s &row : vmsvga3d_commands) {
        vmsvga_trace_fifo_record(s, row.id, true, row.supported);
    }
    vmsvga_trace_final_report(s, "test");
    std::string err = take();
    auto first = lines_of(err, "VMVGA-FIFO-FIRST");
    auto counts = lines_of(err, "VMVGA-FIFO-COUNT");
    ASSERT_EQ(first.size(), vmsvga3d_commands.size());
    ASSERT_EQ(counts.size(), vmsvga3d_commands.size());
    for (size_t i = 0; i < vmsvga3d_commands.size(); i++) {
        const vmsvga3d_command_info_s &row = vmsvga3d_commands[i];
        EXPECT_EQ(field(first[i], "name"), row.name) << row.id;
        // The count report keeps the order in which ids first came, which is why row i can be
        // compared with line i.
        EXPECT_EQ(counts[i], "VMVGA-FIFO-COUNT cmd=" + std::to_string(row.id) + " name=" +
                                 row.name + " count=1");
    }
    // The ids of each frame of a DX guest, by name.
    for (const char *want : {"cmd=1152 name=SVGA_3D_CMD_DX_DRAW ",
                             "cmd=1176 name=SVGA_3D_CMD_DX_CLEAR_RENDERTARGET_VIEW ",
                             "cmd=1127 name=SVGA_3D_CMD_UPDATE_GB_SCREENTARGET "}) {
        // The space at the end of each wanted text closes the name, so a longer name that starts
        // the same way cannot satisfy the search.
        EXPECT_NE(err.find(std::string("VMVGA-FIFO-COUNT ") + want), std::string::npos) << want;
    }
}

// An unforced report needs both activity since the last one printed and a second's distance from
// it; a forced one skips the wait. The reasons passed in say which case each call is, and the two
// that survive are "first" and "forced".
TEST_F(VmvgaTraceTest, FlightReportRateLimit)
{
    start();
    capture_on();
    vmsvga_trace_flight_report(s, "nothing-yet", false);
    vmsvga_trace_fifo_record(s, SVGA_CMD_NOP, false, false);
    vmsvga_trace_flight_report(s, "first", false);
    vmsvga_trace_flight_report(s, "no-activity", false);
    vmsvga_trace_fifo_record(s, SVGA_CMD_NOP, false, false);
    // There is new activity here, so the time limit alone holds this report back. The test relies
    // on reaching this call within a second of the first report.
    vmsvga_trace_flight_report(s, "within-a-second", false);
    vmsvga_trace_flight_report(s, "forced", true);
    std::string err = take();
    auto flights = lines_of(err, "VMVGA-FLIGHT");
    ASSERT_EQ(flights.size(), 2u) << err;
    EXPECT_EQ(field(flights[0], "reason"), "first");
    EXPECT_EQ(field(flights[1], "reason"), "forced");
    EXPECT_EQ(field(flights[0], "fifo"), "1(+1)");
    // The number in brackets is the growth since the last printed report. It is still +1 here,
    // which shows that the report held back did not use up the second command.
    EXPECT_EQ(field(flights[1], "fifo"), "2(+1)");
    // A statistics line accompanies each printed flight report, and none is printed for those held
    // back.
    EXPECT_EQ(lines_of(err, "VMVGA-SYNC-STATS").size(), 2u);
    // Off: nothing at all.
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    // With the log off, even the forced report must stay silent, and a FIFO command not seen
    // before prints no first-occurrence line.
    testing::internal::CaptureStderr();
    vmsvga_trace_flight_report(s, "off", true);
    vmsvga_trace_fifo_record(s, 5, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VmvgaTraceTest, Gmr2Monitor)
{
    start();
    capture_on();
    // Id 1 has not been defined yet, so the monitor reports the remap with state=undefined. The
    // four lines expected below show that the 10-page definition of id 2 prints nothing.
    push({SVGA_CMD_REMAP_GMR2, 1, 0, 0, 1, 5});
    push({SVGA_CMD_DEFINE_GMR2, 2, 10});
    // More pages than the monitor follows: it tracks the first 16384 and reports truncated=1.
    push({SVGA_CMD_DEFINE_GMR2, 1, 20000});
    // 64-bit page numbers: 2^52 is invalid, 5 is page 5.
    push({SVGA_CMD_REMAP_GMR2, 1, SVGA_REMAP_GMR2_PPN64, 0, 2, 0, 1u << 20, 5, 0});
    sync();
    EXPECT_EQ(s->trace_gmr2_tracked_pages, 16384u);
    // All ones stands for a page without a usable address. An invalid page number and a page not
    // remapped yet look the same in this array; the mapped and invalid fields of the line tell
    // them apart.
    EXPECT_EQ(s->trace_gmr2_gpa[0], ~uint64_t(0));
    // An entry is the page number shifted by 12 bits, so page 5 is stored as 0x5000, the first-gpa
    // printed below.
    EXPECT_EQ(s->trace_gmr2_gpa[1], 5u << 12);
    EXPECT_EQ(s->trace_gmr2_gpa[2], ~uint64_t(0)) << "not remapped";
    // One 32-bit page number for three pages from page 10.
    push({SVGA_CMD_REMAP_GMR2, 1, SVGA_REMAP_GMR2_SINGLE_PPN, 10, 3, 7});
    sync();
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
    // Clearing drops the page array and sets the tracked id to all ones, so no defined GMR is left
    // to follow.
    vmsvga_trace_gmr2_clear(s);
    EXPECT_EQ(s->trace_gmr2_gpa, nullptr);
    EXPECT_EQ(s->trace_gmr2_id, 0xFFFFFFFFu);
}

TEST_F(VmvgaTraceTest, ReadbackSupersede)
{
    start();
    capture_on();
    // The ids 10, 11, 12 and 13 take the four places for separate counts. 14 and 15 come too late
    // for a place and are counted together as other-sid-events=2, though 15 is still recorded as
    // last-sid.
    for (uint32_t sid : {10u, 11u, 10u, 12u, 13u, 14u, 15u}) {
        vmsvga_trace_screen_readback_supersede(s, sid);
    }
    vmsvga_trace_final_report(s, "test");
    std::string err = take();
    EXPECT_EQ(lines_of(err, "VMVGA-SCREEN-READBACK").size(), 2u) << "two events without detail";
    auto stats = lines_of(err, "VMVGA-SCREEN-READBACK-STATS");
    // One summary line and one line for each of the four ids.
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
    vmsvga_trace_fifo_record(s, SVGA_CMD_DEFINE_SCREEN, false, false);
    vmsvga_trace_flight_report(s, "fmt", true);
    vmsvga_trace_resource_snapshot(s, "fmt");
    vmsvga_trace_vga_state(s, "fmt");
    // A blit from a 32-bit GMRFB in VRAM and a legacy framebuffer update
    // of the unbacked screen.
    push({SVGA_CMD_DEFINE_GMRFB, VMSVGA_GMR_FRAMEBUFFER, 0x10000, 256, 0x1820});
    sync();
    vmsvga_update_display(s); // the console shows the host buffer: damage is queued
    // The source starts at x 1, y 2. The rectangle is left, top, right, bottom with the last two
    // exclusive: 4,4 to 20,12 is 16 pixels by 8 rows, the width and rows expected from the blit
    // line.
    SVGASignedPoint p{1, 2};
    SVGASignedRect r{4, 4, 20, 12};
    ASSERT_TRUE(vmsvga_screen_blit_gmrfb_to_screen(s, &p, &r, 0));
    ASSERT_TRUE(vmsvga_screen_update_from_legacy_gfb(s, 2, 3, 8, 4));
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
        // The last line of a tag is the one compared, since some of these lines can be printed
        // more than once. The order of the keys counts, so moving a field in a line means changing
        // its list here.
        EXPECT_EQ(keys_of(lines.back()), f.keys) << lines.back();
    }
    // The sampled blit lines, each against its format string.
    static const struct {
        const char *tag, *format;
    } printed[] = {
        {"VMVGA-GMR-DIAG g2s", "VMVGA-GMR-DIAG g2s seq=%llu source=%s gmr=%u base=0x%08x pitch=%u "
                           "format=0x%08x src=%d,%d dst-id=%u dst=%d,%d-%d,%d local=%d,%d-%d,%d\n"},
        {"VMVGA-SCREEN-BLIT",
         "VMVGA-SCREEN-BLIT seq=%llu target=%s source=%s gmr=%u rect=%lld,%lld-%lld,%lld "
         "rows=%u width=%u before=0x%08x source-hash=0x%08x after=0x%08x "
         "source-nonzero-rows=%u changed-rows=%u\n"},
        {"VMVGA-SCREEN-DAMAGE",
         "VMVGA-SCREEN-DAMAGE seq=%llu surface=%p data=%p size=%dx%d stride=%d scanout=%p "
         "scanout-match=%u rect=%lld,%lld-%lld,%lld handoff=%u bound=%u queued=1\n"},
        {"VMVGA-PRESENT",
         "VMVGA-PRESENT seq=%llu reason=%s frontend=%p frontend-bar1-off=%lld "
         "frontend-size=%ux%u/%u frontend-hash=0x%08x frontend-hash-valid=%u "
         "backing=%u:0x%08x/%u backing-hash=0x%08x backing-hash-valid=%u mirror=%p "
         "mirror-hash=0x%08x mirror-hash-valid=%u gmrfb=%u:0x%08x/%u handoff=%u bound=%u\n"},
        {"VMVGA-SCREEN-UPDATE",
         "VMVGA-SCREEN-UPDATE mode=v1-unbacked source=gfb x=%u y=%u w=%u h=%u stride=%u\n"},
    };
    for (const auto &f : printed) {
        SCOPED_TRACE(f.tag);
        auto lines = lines_of(err, f.tag);
        // The screen has seen a single blit and a single update since the capture began, and both
        // are among those sampled, so each tag must appear exactly once.
        ASSERT_EQ(lines.size(), 1u) << err;
        EXPECT_TRUE(prints_as(lines[0], f.format)) << lines[0];
    }
    // The checks from here on tie values to the calls above, where the patterns check only the
    // shape of the lines.
    auto g2s = lines_of(err, "VMVGA-GMR-DIAG g2s")[0];
    EXPECT_EQ(field(g2s, "source"), "framebuffer");
    EXPECT_EQ(field(g2s, "base"), "0x00010000");
    EXPECT_EQ(field(g2s, "src"), "1,2");
    EXPECT_EQ(field(g2s, "local"), "4,4-20,12");
    auto blit = lines_of(err, "VMVGA-SCREEN-BLIT")[0];
    EXPECT_EQ(field(blit, "target"), "backing");
    EXPECT_EQ(field(blit, "rows"), "8");
    EXPECT_EQ(field(blit, "width"), "16");
    auto present = lines_of(err, "VMVGA-PRESENT")[0];
    EXPECT_EQ(field(present, "reason"), "g2s");
    EXPECT_EQ(field(present, "frontend-hash-valid"), "1");
    EXPECT_EQ(field(present, "mirror-hash-valid"), "1");
    EXPECT_EQ(field(present, "backing-hash-valid"), "0") << "the screen has no backing";
    // The stride is that of the 64-pixel screen at 4 bytes a pixel: 64 * 4 = 256.
    EXPECT_EQ(lines_of(err, "VMVGA-SCREEN-UPDATE")[0],
              "VMVGA-SCREEN-UPDATE mode=v1-unbacked source=gfb x=2 y=3 w=8 h=4 stride=256");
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
    // Two commands in one push: define GMR 1 with two pages, then map them to guest pages 1 and 2.
    push({SVGA_CMD_DEFINE_GMR2, 1, 2, SVGA_CMD_REMAP_GMR2, 1, 0, 0, 2, 1, 2});
    sync();
    // Guest pages 1 and 2 are the bytes 0x1000 to 0x2fff. Both get known content before the first
    // sample hashes them.
    memset(ram() + 0x1000, 0x11, 0x2000);
    vmsvga_trace_gmr2_sample(s);
    vmsvga_trace_gmr2_sample(s); // within a second: nothing
    // Flips one bit in guest page 2 (0x2345 >> 12 is 2), so one of the two mapped pages differs at
    // the next sample.
    ram()[0x2345] ^= 1;
    // Resetting the time of the last sample lifts the one-second limit without the test having to
    // wait.
    s->trace_gmr2_last_sample_us = 0;
    vmsvga_trace_gmr2_sample(s);
    std::string err = take();
    auto a = lines_of(err, "VMVGA-GMR2-ACTIVITY");
    ASSERT_EQ(a.size(), 2u) << err;
    EXPECT_EQ(field(a[0], "mapped-pages"), "2");
    EXPECT_EQ(field(a[0], "readable-pages"), "2");
    // The first sample has nothing to compare with and reports no change.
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
    // Each page is hashed from the starting value on its own, and its four hash bytes are then fed
    // into the running hash. Memory has not changed since the second sample, so the result is
    // comparable with a[1].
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
    // The expected line shows where the two values go: index 288 is printed as the guest version
    // and index 7 as the host version. Index 17, written later, is printed as the revised one.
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
    // Two updates run first and their output is thrown away, so that what the mode change itself
    // causes is not mixed with the three writes under test.
    vmsvga_update_display(s);
    vmsvga_update_display(s);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The first two offsets lie in the neighbouring pages 0x9000 and 0xa000, which join into one
    // run. 0x14000 stands apart and makes a run of its own.
    for (uint32_t off : {0x9000u, 0xa010u, 0x14000u}) {
        mem_writeb(kVmvgaFbBase + off, 1);
    }
    vmsvga_update_display(s);
    std::string err = take();
    auto d = lines_of(err, "VMVGA-DIRTY");
    ASSERT_EQ(d.size(), 2u) << err;
    // The end of the page range is exclusive and the last row is inclusive: 0x9000 / 2048 = 18,
    // and 0xb000 / 2048 = 22, so the last row touched is 21.
    EXPECT_EQ(d[0], "VMVGA-DIRTY pages=[0x9000,0xb000) y=18..21 stride=2048 bypp=2");
    EXPECT_EQ(d[1], "VMVGA-DIRTY pages=[0x14000,0x15000) y=40..41 stride=2048 bypp=2");
    // The counter is in pages, not in runs: two for the first run and one for the second.
    EXPECT_EQ(s->trace_now.dirty_pages, 3u);
}
} // namespace

namespace
{
TEST_F(VmvgaTraceTest, VramStatisticsOfAScreenShownFromVram)
{
    start();
    capture_on();
    // The screen is backed by VRAM from 0x100000 with 640 * 4 = 2560 bytes a row, so its 480 rows
    // end at 0x22c000.
    ASSERT_TRUE(vmsvga_screen_define(s, 0, 1, 640, 480, 0, 0, true, VMSVGA_GMR_FRAMEBUFFER,
                                     0x100000, 2560, 0, false));
    vmsvga_screen_handoff_complete(s, "test");
    reg_write(SVGA_REG_TRACES, 1);
    // The scans before the writes set up the hashes that the measured scan compares with, as
    // hash-valid below requires. Their output is discarded.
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
    EXPECT_EQ(field(d[0], "visible-first"), "0x106000");
    EXPECT_EQ(field(d[0], "bar1-pages"), "2");
    // The end is exclusive: the byte at 0x3000000 dirties the page that ends at 0x3001000. The
    // visible count leaves this page out, while bar1-pages counts both.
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
    // The count is shared by all adapters in the process, so the checks compare with its value at
    // the start rather than with fixed numbers.
    uint32_t before = vmvga_trace_debug_capture_devices.load();
    DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
    zdev_prop_set_int32(d, "addr", PCI_DEVFN(5, 0));
    object_property_parse(OBJECT(d), "romfile", "", &error_abort);
    // Realizing the device gives up the reference it was created with. This extra one keeps D
    // usable until the object_unref() at the end.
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
    // This call names no adapter, so whether the line appears depends on the shared gate alone. It
    // must appear because the fixture's own adapter is still capturing.
    vmsvga_trace_line("VMVGA-TEST still=on\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-FLIGHT reason=capture-stop"), std::string::npos) << err;
    EXPECT_NE(err.find("VMVGA-TEST still=on"), std::string::npos);
    EXPECT_EQ(vmvga_trace_debug_capture_devices.load(), before + 1);
    // The second adapter is taken down here because the fixture's TearDown handles only dev.
    // Waiting for the RCU callbacks lets deferred freeing finish within this test.
    object_unparent(OBJECT(d));
    object_unref(OBJECT(d));
    drain_call_rcu();
}
} // namespace

namespace
{
// The sampled lines of GMRFB-to-screen blits: which blits print them, the
// hashes against an independent FNV-1a, and nothing without a capture.
class VmvgaBlitSampleTest : public VmvgaTraceTest
{
  protected:
    // An unbacked 64 x 32 screen on display, a 16/16 GMRFB in VRAM at
    // 0x10000 with pitch 128.
    void screen()
    {
        // The GMRFB fields are set directly instead of through the FIFO, so no command is traced
        // for them. The display update comes first so that the console shows the host buffer
        // before any blit. Tests call this before capture_on(), which keeps the set-up out of
        // their output.
        start();
        vmsvga_screen_define(s, 0, 1, 64, 32, 0, 0, false, VMSVGA_GMR_NONE, 0, 0, 0, false);
        vmsvga_update_display(s);
        s->gmrfb_defined = true;
        s->gmrfb_gmr_id = VMSVGA_GMR_FRAMEBUFFER;
        s->gmrfb_offset = 0x10000;
        s->gmrfb_bytes_per_line = 128;
        s->gmrfb_format = 0x1010;
    }
    // R is left, top, right, bottom with exclusive ends, so {0, 0, 8, 4} moves 8 pixels by 4 rows.
    // The result is the blit's own, false when it is rejected.
    bool blit(int32_t sx, int32_t sy, SVGASignedRect r)
    {
        SVGASignedPoint p{sx, sy};
        return vmsvga_screen_blit_gmrfb_to_screen(s, &p, &r, 0);
    }
    // The rows W bytes wide, STRIDE apart, as one byte string.
    static std::string rows(const uint8_t *p, uint32_t stride, uint32_t w, uint32_t h)
    {
        // The padding between rows is left out: the result is exactly W * H bytes, the same bytes
        // in the same order as a hash carried from row to row would see.
        std::string out;
        for (uint32_t y = 0; y < h; y++) {
            out.append(reinterpret_cast<const char *>(p) + size_t(y) * stride, w);
        }
        return out;
    }
};

// FNV-1a of each byte string, computed by python3 from files.
std::vector<std::string> python_fnv(const std::vector<std::string> &blobs)
{
    // All strings go through one Python process, and the paths are passed in the order of BLOBS,
    // so result i belongs to string i. A failed run gives fewer results, which the caller has to
    // check before indexing.
    std::vector<std::string> paths;
    std::string cmd = "python3 -c 'import sys\n"
                      "for p in sys.argv[1:]:\n"
                      "    h = 0x811c9dc5\n"
                      "    for b in open(p, \"rb\").read():\n"
                      "        h = ((h ^ b) * 16777619) & 0xffffffff\n"
                      "    print(\"0x%08x\" % h)'";
    for (const std::string &b : blobs) {
        // mkstemp() replaces the X characters in place, so this has to be a writable array, fresh
        // for each file.
        char path[] = "/tmp/vmvga-fnv-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
        close(fd);
        paths.push_back(path);
        cmd += std::string(" ") + path;
    }
    std::vector<std::string> out;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    char line[64];
    while (f && fgets(line, sizeof(line), f)) {
        out.emplace_back(line, strcspn(line, "\n"));
    }
    if (f) {
        // pclose() waits for Python to end, so the files are removed only after they have been
        // read.
        EXPECT_EQ(pclose(f), 0);
    }
    for (const std::string &p : paths) {
        unlink(p.c_str());
    }
    return out;
}

TEST_F(VmvgaBlitSampleTest, SampledBlitsAndUpdates)
{
    screen();
    capture_on();
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(blit(0, 0, {0, 0, 8, 4}));
        ASSERT_TRUE(vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 4, 2));
    }
    // A blit rejected before its storage is looked at still counts.
    ASSERT_FALSE(blit(0, 0, {0, 0, 0, 4}));
    std::string err = take();
    // ERR is captured by reference, so after it is assigned the second capture's text the same
    // helper reads that one.
    auto seqs = [&](const std::string &tag) {
        std::vector<uint64_t> out;
        for (const std::string &l : lines_of(err, tag)) {
            out.push_back(std::stoull(field(l, "seq")));
        }
        return out;
    };
    std::vector<uint64_t> first12, sampled;
    for (uint64_t i = 1; i <= 12; i++) {
        first12.push_back(i);
    }
    for (uint64_t i = 1; i <= 200; i++) {
        // The first 16 blits are sampled and then each one whose number is a multiple of 64. For
        // 200 blits that adds 64, 128 and 192, 19 in all.
        if (i <= 16 || i % 64 == 0) {
            sampled.push_back(i);
        }
    }
    // The g2s line follows a different rule from the other blit lines: it stops after 12 and does
    // not come back at 64.
    EXPECT_EQ(seqs("VMVGA-GMR-DIAG g2s"), first12);
    EXPECT_EQ(seqs("VMVGA-SCREEN-BLIT"), sampled);
    EXPECT_EQ(seqs("VMVGA-SCREEN-DAMAGE"), sampled);
    EXPECT_EQ(seqs("VMVGA-PRESENT"), sampled);
    EXPECT_EQ(lines_of(err, "VMVGA-SCREEN-UPDATE").size(), 16u);
    EXPECT_EQ(s->trace_now.gmrfb_to_screen, 201u);
    // The next capture starts counting again.
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    capture_on();
    ASSERT_TRUE(blit(0, 0, {0, 0, 8, 4}));
    ASSERT_TRUE(vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 4, 2));
    err = take();
    // The sequence restarts at 1, which also makes the first blit of the new capture a sampled
    // one.
    EXPECT_EQ(seqs("VMVGA-SCREEN-BLIT"), std::vector<uint64_t>{1});
    EXPECT_EQ(lines_of(err, "VMVGA-SCREEN-UPDATE").size(), 1u);
}

TEST_F(VmvgaBlitSampleTest, HashesOfTheRowsMoved)
{
    screen();
    // Source rows 0-5 at (2, 1) of the GMRFB: rows 1 and 4 all zero, the
    // others patterned. The destination rows hold 0x33 bytes except row 1
    // (already zero) and row 2 (already the converted source), so rows 0,
    // 3, 4 and 5 change.
    uint8_t *gmrfb = vram() + 0x10000;
    for (uint32_t y = 0; y < 6; y++) {
        for (uint32_t x = 0; x < 10; x++) {
            uint16_t v = (y == 1 || y == 4) ? 0 : uint16_t(0x1234 * (y + 1) + x * 0x0841);
            memcpy(gmrfb + (1 + y) * 128 + (2 + x) * 2, &v, 2);
        }
    }
    // The destination (5, 3) in the host buffer, at 4 bytes a pixel. Ten pixels make the 40 bytes
    // used for each row below.
    uint8_t *dst = s->screen_base + 3 * s->screen_stride + 5 * 4;
    for (uint32_t y = 0; y < 6; y++) {
        memset(dst + y * s->screen_stride, y == 1 ? 0 : 0x33, 40);
    }
    vmsvga_screen_gmrfb_to_bgrx(dst + 2 * s->screen_stride, gmrfb + 3 * 128 + 4, 10, 16, 16);
    // Both copies are taken before the blit, since it overwrites the destination.
    std::string before = rows(dst, s->screen_stride, 40, 6);
    std::string source = rows(gmrfb + 128 + 4, 128, 20, 6);
    capture_on();
    ASSERT_TRUE(blit(2, 1, {5, 3, 15, 9}));
    std::string err = take();
    std::string after = rows(dst, s->screen_stride, 40, 6);
    // The mirror hash covers the whole screen, 32 rows of 64 * 4 = 256 bytes, not just the
    // rectangle moved.
    std::string mirror = rows(s->screen_base, s->screen_stride, 256, 32);
    auto want = python_fnv({before, source, after, mirror});
    ASSERT_EQ(want.size(), 4u);
    auto blit_line = lines_of(err, "VMVGA-SCREEN-BLIT");
    ASSERT_EQ(blit_line.size(), 1u) << err;
    EXPECT_EQ(field(blit_line[0], "before"), want[0]);
    EXPECT_EQ(field(blit_line[0], "source-hash"), want[1]);
    EXPECT_EQ(field(blit_line[0], "after"), want[2]);
    // Both counts are 4 but for different rows: the nonzero source rows are 0, 2, 3 and 5, while
    // the changed rows are 0, 3, 4 and 5. Row 4 changes because zeros replace 0x33.
    EXPECT_EQ(field(blit_line[0], "source-nonzero-rows"), "4");
    EXPECT_EQ(field(blit_line[0], "changed-rows"), "4");
    EXPECT_EQ(field(blit_line[0], "rect"), "5,3-15,9");
    auto present = lines_of(err, "VMVGA-PRESENT");
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(field(present[0], "mirror-hash"), want[3]);
    EXPECT_EQ(field(present[0], "frontend-hash"), want[3]) << "the console shows the host buffer";
}

TEST_F(VmvgaBlitSampleTest, NothingWithoutACapture)
{
    // The counter is static so that the lambda needs no capture; a lambda with captures could not
    // be stored in the hash function pointer.
    static int calls;
    calls = 0;
    auto *real = vmsvga_diag_hash_update;
    vmsvga_diag_hash_update = [](uint32_t h, const uint8_t *p, size_t n) {
        calls++;
        // The real hash step still runs, so the lines of the captured blit are printed as usual.
        return vmsvga_diag_hash_step(h, p, n);
    };
    screen();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; i++) {
        blit(0, 0, {0, 0, 8, 4});
        vmsvga_screen_update_from_legacy_gfb(s, 0, 0, 4, 2);
    }
    std::string off = testing::internal::GetCapturedStderr();
    // The number is saved before the captured blit adds to the same counter.
    int off_calls = calls;
    capture_on();
    blit(0, 0, {0, 0, 8, 4});
    std::string on = take();
    // Put back before the checks, because the pointer is global and later tests hash through it
    // too.
    vmsvga_diag_hash_update = real;
    EXPECT_EQ(off, "");
    EXPECT_EQ(off_calls, 0);
    EXPECT_GT(calls, 0) << "the stand-in is the one the blit hashes through";
    EXPECT_EQ(lines_of(on, "VMVGA-SCREEN-BLIT").size(), 1u);
    // The 20 blits made without a capture leave no trace in the total, so the single captured blit
    // makes it 1.
    EXPECT_EQ(s->trace_now.gmrfb_to_screen, 1u) << "blits without a capture are not counted";
}
} // namespace

namespace
{
// A FIFO run holds its lines and writes them in large pieces: what else
// reaches standard error meanwhile, and a capture's stop, still see them
// in order and complete.
class VmvgaTraceBatchTest : public VmvgaTraceTest
{
  protected:
    void TearDown() override
    {
        // The log mask belongs to the process, not to the adapter, so it has to be cleared for the
        // tests that follow.
        zuvo_set_log(0, &error_abort);
        VmvgaTraceTest::TearDown();
    }
    // The first words of the lines of TEXT that are the fills', their guest
    // errors' or the test's report.
    static std::vector<std::string> ordered(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("VMVGA-RECT_FILL ", 0) == 0 || l.rfind("VMVGA-WARN RECT_FILL", 0) == 0 ||
                l.rfind("vmvga: RECT_FILL", 0) == 0 || l.rfind("zuvo-report ", 0) == 0) {
                // Only the text before the first space is kept. A guest error therefore shows up
                // as "vmvga:", an adapter warning as "VMVGA-WARN", and the comparison is about
                // order rather than content.
                out.push_back(l.substr(0, l.find(' ')));
            }
        }
        return out;
    }
};

TEST_F(VmvgaTraceBatchTest, OtherOutputKeepsItsPlace)
{
    start();
    // Without this mask the guest errors are not logged, and the "vmvga:" entries expected below
    // would be missing.
    ASSERT_TRUE(zuvo_set_log(LOG_GUEST_ERROR, &error_abort));
    capture_on();
    // Fills inside the screen print their line; one past the edge prints
    // the guest error (through the log) and then the adapter's warning.
    std::vector<std::string> want;
    for (uint32_t i = 0; i < 6; i++) {
        if (i == 2 || i == 4) {
            push({SVGA_CMD_RECT_FILL, i, 700, 0, 8, 8});
            want.insert(want.end(), {"VMVGA-RECT_FILL", "vmvga:", "VMVGA-WARN"});
        } else {
            push({SVGA_CMD_RECT_FILL, i, 0, 0, 8, 8});
            want.push_back("VMVGA-RECT_FILL");
        }
    }
    sync();
    // A report written while a run holds lines comes after them.
    vmsvga_trace_batch_begin();
    push({SVGA_CMD_RECT_FILL, 7, 0, 0, 8, 8});
    sync();
    // This goes to standard error by another way than the trace lines. The held fill has to be
    // written out first, or the report would overtake it.
    error_printf("zuvo-report after the held fill\n");
    vmsvga_trace_batch_end();
    want.insert(want.end(), {"VMVGA-RECT_FILL", "zuvo-report"});
    std::string err = take();
    EXPECT_EQ(ordered(err), want) << err;
}

TEST_F(VmvgaTraceBatchTest, StopMidStreamKeepsEveryLine)
{
    start();
    capture_on();
    // The capture stops while a run is still holding lines (a batch around
    // the runs, as the stop lands in the middle of a stream).
    vmsvga_trace_batch_begin();
    for (uint32_t i = 0; i < 3000; i++) {
        push({SVGA_CMD_RECT_FILL, i, (i % 64) * 8, 0, 8, 8});
        // The commands run in groups of 500, which is 12,000 bytes of FIFO at six words each, so
        // the 3000 commands are not all queued at once.
        if (i % 500 == 499) {
            sync();
        }
    }
    sync();
    // The batch is still open at this point, so stopping has to write the held lines itself,
    // before its final report.
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    std::string err = take();
    // What comes after the stop, with standard error pointed elsewhere,
    // holds none of the capture's lines.
    testing::internal::CaptureStderr();
    // Closing the batch after the stop must find nothing left to write.
    vmsvga_trace_batch_end();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto fills = lines_of(err, "VMVGA-RECT_FILL");
    ASSERT_EQ(fills.size(), 3000u);
    for (uint32_t i = 0; i < 3000; i++) {
        char color[16];
        snprintf(color, sizeof(color), "0x%08x", i);
        // The color is the index of the fill, so this finds a lost, repeated or misplaced line and
        // not just a wrong total.
        ASSERT_EQ(field(fills[i], "color"), color) << i;
    }
    size_t last_fill = err.rfind("VMVGA-RECT_FILL ");
    size_t stop = err.find("VMVGA-FLIGHT reason=capture-stop");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(last_fill, stop) << "the stop's report follows every line before it";
    EXPECT_GT(err.size(), size_t(64 * 1024)) << "enough lines to fill the buffer more than once";
}
} // namespace

namespace
{
// The lines' formatter against the C library's on every conversion, length,
// flag and width it takes, and the formats it leaves to the library.
int ours(char *dst, size_t room, const char *fmt, ...)
{
    // Gives vmsvga_trace_format(), which takes a va_list, the calling form of snprintf(). The
    // result is the length without the terminator, or -1 when the format or the room is refused.
    va_list ap;
    va_start(ap, fmt);
    int n = vmsvga_trace_format(dst, room, fmt, ap);
    va_end(ap);
    return n;
}

// Formats V with both functions and compares length and text. T has to be the exact type the
// format names, because both read the argument from a variable argument list and a wrong size
// would be misread.
template <typename T> void same_as_libc(const std::vector<std::string> &formats, T v)
{
    for (const std::string &f : formats) {
        char want[128], got[128];
        int wn = snprintf(want, sizeof(want), f.c_str(), v);
        int gn = ours(got, sizeof(got), f.c_str(), v);
        ASSERT_EQ(gn, wn) << f << " " << +v;
        EXPECT_STREQ(got, want) << f;
        // One byte short of the text and its terminator: refused.
        EXPECT_EQ(ours(got, size_t(wn), f.c_str(), v), -1) << f;
    }
}

// Each conversion with every length its type takes, without and with the
// zero flag and widths below, at and above the digits.
std::vector<std::string> formats_for(const char *length, const char *conversions)
{
    std::vector<std::string> out;
    for (const char *c = conversions; *c; c++) {
        // Nine variants for each conversion letter: length "ll" with "ux" gives 18 formats, among
        // them "a=%08llx z". The text on both sides also checks that literals before and after a
        // number are copied.
        for (const char *flag_width : {"", "2", "8", "16", "02", "08", "016", "1", "30"}) {
            out.push_back(std::string("a=%") + flag_width + length + *c + " z");
        }
    }
    return out;
}

TEST(VmvgaTraceFormat, MatchesTheLibraryOnEveryConversion)
{
    // The smallest value of each signed type is in these lists because its magnitude does not fit
    // in the type, so simply negating it would overflow.
    for (int v : {0, 1, -1, 9, 10, 255, -256, INT32_MAX, INT32_MIN, 0x1234567}) {
        same_as_libc(formats_for("", "d"), v);
    }
    for (unsigned v : {0u, 1u, 9u, 10u, 15u, 16u, 0xFFFFFFFEu, UINT32_MAX, 0xDEADBEEFu}) {
        same_as_libc(formats_for("", "ux"), v);
    }
    for (long v : {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L}) {
        same_as_libc(formats_for("l", "d"), v);
    }
    for (unsigned long v : {0UL, ULONG_MAX, 0x123456789abcUL}) {
        same_as_libc(formats_for("l", "ux"), v);
    }
    for (long long v : {0LL, -1LL, LLONG_MAX, LLONG_MIN, -987654321LL}) {
        same_as_libc(formats_for("ll", "d"), v);
    }
    for (unsigned long long v : {0ULL, 1ULL, ULLONG_MAX, 0xFEDCBA9876543210ULL}) {
        same_as_libc(formats_for("ll", "ux"), v);
    }
    for (ssize_t v : {ssize_t(0), ssize_t(-5), ssize_t(SSIZE_MAX)}) {
        same_as_libc(formats_for("z", "d"), v);
    }
    for (size_t v : {size_t(0), size_t(32768), SIZE_MAX}) {
        same_as_libc(formats_for("z", "ux"), v);
    }
    // Strings, with widths, and the null string.
    for (const char *v : {"", "gmr-v1", "framebuffer", (const char *)nullptr}) {
        same_as_libc<const char *>({"%s", "[%s]", "%1s|", "%12s|", "%30s"}, v);
    }
    // Pointers, null and not, and the percent sign.
    int x;
    for (const void *v : {(const void *)nullptr, (const void *)&x, (const void *)uintptr_t(1),
                          (const void *)UINTPTR_MAX}) {
        same_as_libc<const void *>({"%p", "p=%p end"}, v);
    }
    // "%%" takes no argument, so the 7 must still reach the %d after it.
    same_as_libc<int>({"100%% of %d"}, 7);
    // A real line with mixed arguments.
    char want[256], got[256];
    const char *fmt = "VMVGA-SCREEN-BLIT seq=%llu target=%s rect=%lld,%lld-%lld,%lld rows=%u "
                      "before=0x%08x bytes=%zu at=%p\n";
    snprintf(want, sizeof(want), fmt, 18446744073709551615ull, "backing", -3ll, 4ll, 5ll, 6ll,
             7u, 0xabcu, size_t(9), (void *)&x);
    ASSERT_GT(ours(got, sizeof(got), fmt, 18446744073709551615ull, "backing", -3ll, 4ll, 5ll, 6ll,
                   7u, 0xabcu, size_t(9), (void *)&x),
              0);
    EXPECT_STREQ(got, want);
}

// Formats are taken apart once per address and text: a new format written
// where an old one was is read anew; formats with more pieces or text than
// that keeps are read piece by piece, with the same result and the same
// refusal when the room is one byte short.
TEST(VmvgaTraceFormat, NewTextAtAnOldAddressAndLongFormats)
{
    char fmt[512], want[1024], got[1024];
    strcpy(fmt, "a=%u b=%s\n");
    ASSERT_GT(ours(got, sizeof(got), fmt, 5u, "x"), 0);
    EXPECT_STREQ(got, "a=5 b=x\n");
    // The new text needs the same kind of arguments in a different shape. If the pieces kept for
    // this address were used again, the result would still read "a=" and "b=".
    strcpy(fmt, "c=%08x %d%%\n");
    ASSERT_GT(ours(got, sizeof(got), fmt, 0xabcu, -7), 0);
    EXPECT_STREQ(got, "c=00000abc -7%\n");
    strcpy(fmt, "%p");
    // A null pointer prints as "(nil)", which is 5 characters.
    EXPECT_EQ(ours(got, sizeof(got), fmt, nullptr), 5);
    strcpy(fmt, "%X");
    // An uppercase hex format is one the formatter does not take, and the refusal must hold at
    // this reused address too.
    EXPECT_EQ(ours(got, sizeof(got), fmt, 1u), -1);

    std::string many;
    // Thirty conversions, so the call to check() below must pass exactly thirty values. Change
    // both together.
    for (int i = 0; i < 30; i++) {
        many += "v" + std::to_string(i) + "=%u ";
    }
    many += "end\n";
    std::string long_text = std::string(300, 't') + " n=%d s=%s\n";
    auto check = [&](const char *f, auto... args) {
        int wn = snprintf(want, sizeof(want), f, args...);
        // The second pass repeats the format at the same address, so both a first reading and a
        // repeated one are compared with the library.
        for (int pass = 0; pass < 2; pass++) {
            ASSERT_EQ(ours(got, sizeof(got), f, args...), wn) << f;
            EXPECT_STREQ(got, want);
            EXPECT_EQ(ours(got, size_t(wn), f, args...), -1) << f;
            // Nothing is written past the room given.
            std::vector<char> exact(size_t(wn) + 1 + 64, '#');
            ASSERT_EQ(ours(exact.data(), size_t(wn) + 1, f, args...), wn) << f;
            EXPECT_STREQ(exact.data(), want);
            EXPECT_EQ(std::string(exact.data() + wn + 1, 64), std::string(64, '#')) << f;
        }
    };
    check(many.c_str(), 0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u,
          17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u);
    check(long_text.c_str(), -12345, "tail");
    check("a %s with a piece of text longer than the fixed copy, then %u\n", "line", 77u);
    check("x=%u y=%u\n", 1u, 2u);
    check("%s=%u end\n", "a string long enough for the fixed copy of the first text", 5u);
}

TEST(VmvgaTraceFormat, LeavesOtherFormatsToTheLibrary)
{
    char buf[64];
    for (const char *f : {"%.3f", "%-5d", "%+d", "% d", "%#x", "%X", "%c", "%5.2s", "%hd", "%*d",
                          "%lf", "%08s", "%8p", "%jd", "%ls", "%"}) {
        // The same int is passed for all these formats, whatever type they name. That works
        // because a refused format must not use its argument: following 1 as the address of a
        // string for "%ls" would be an invalid read.
        EXPECT_EQ(ours(buf, sizeof(buf), f, 1), -1) << f;
    }
    EXPECT_EQ(ours(buf, 0, "x"), -1) << "no room for the terminator";
    // The smallest success: an empty format in one byte of room, which holds just the terminator,
    // gives length 0.
    EXPECT_EQ(ours(buf, 1, ""), 0);
}
} // namespace
