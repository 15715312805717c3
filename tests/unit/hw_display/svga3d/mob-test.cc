// Guest-backed memory through the FIFO of a 3D adapter: memory objects
// defined from page tables in guest RAM (every format and depth, good and
// hostile), the runs they make, transfers across runs and at the edges,
// the MOB object-table entries, GB_MOB_FENCE, and the object tables with
// their entry accessors, growth and refusals.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace
{
// Builds memory objects the way a guest would: it writes page tables straight into guest RAM,
// pushes SVGA3D commands through the FIFO, then compares the device's records with the bytes in
// RAM. The fixture first places a MOB object table at page 1, because a definition must be able to
// write its table entry before it is accepted. Each test then lays out its tables, runs the
// command and looks at three places: the MOB record, the guest's table entry and the data pages.
// Bases in the commands are page numbers, so base 40 means guest address 40 * 4096.
constexpr uint64_t kPage = 4096;
// Guest RAM pages: 1 the MOB table, 2..15 page tables, 16.. data.
constexpr uint64_t kMobTablePage = 1;
// Three pages from here on, 2 to 4, are enough for the deepest case of the definition test: a root
// and two level-1 pages.
constexpr uint64_t kTablePage = 2;

// A 64-bit base travels as two FIFO words, low word first; lo and hi split it for the packet
// builders below.
uint32_t lo(uint64_t v)
{
    return (uint32_t)v;
}
uint32_t hi(uint64_t v)
{
    return (uint32_t)(v >> 32);
}

class VmvgaMobTest : public VmvgaGuestMemoryTest
{
  protected:
    // The recording renderer and the headless setting must be in place before start(): the test
    // further down that starts without them gets an adapter with svga3d_capable false. The MOB
    // table set last is 4096 bytes of 16-byte entries, which gives room for ids 0 to 255.
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096, 0, SVGA3D_MOBFMT_RANGE);
    }

  public:
    // The helpers are public because the case tables hold lambdas that call them through a
    // VmvgaMobTest pointer, which C++ does not allow for protected members from a test's derived
    // class.
    void put32(uint64_t addr, uint32_t v) { memcpy(ram() + addr, &v, 4); }
    void put64(uint64_t addr, uint64_t v) { memcpy(ram() + addr, &v, 8); }
    uint32_t get32(uint64_t addr)
    {
        uint32_t v;
        memcpy(&v, ram() + addr, 4);
        return v;
    }
    // Runs one packet to completion: a command word, the payload length in bytes, then the
    // payload. The check that the stop pointer has caught up with the next-command pointer proves
    // that even a refused packet was consumed whole. An ASSERT here leaves only this helper, and
    // the calling test goes on.
    void run(const std::vector<uint32_t> &words)
    {
        push(words);
        sync();
        ASSERT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD)) << "the ring ran dry";
    }
    // The payload is six words, hence 24 bytes, and the base is a page number. The same layout
    // serves SET_OTABLE_BASE64 and GROW_OTABLE, so the growth tests only change the command.
    void set_otable(uint32_t type, uint64_t ppn, uint32_t size, uint32_t valid, uint32_t format,
                    uint32_t cmd = SVGA_3D_CMD_SET_OTABLE_BASE64)
    {
        run({cmd, 24, type, lo(ppn), hi(ppn), size, valid, format});
    }
    // Five payload words, hence 20 bytes. What the base names depends on the format: the data page
    // itself for the depth-0 formats, the first data page for RANGE, the root table page for the
    // others.
    void define(uint32_t id, uint32_t format, uint64_t base, uint32_t size,
                uint32_t cmd = SVGA_3D_CMD_DEFINE_GB_MOB64)
    {
        run({cmd, 20, id, format, lo(base), hi(base), size});
    }
    // Null when the id has no MOB, which is how the tests tell a refused or destroyed definition.
    VMSVGA3DMob *mob(uint32_t id) { return vmsvga3d_mob_get(s, id); }
    // Reads the guest's copy of the entry from RAM rather than the device's record, so the two can
    // be compared. Id 4, for instance, lies at 4096 + 64. It looks only at page 1 and no longer
    // applies once a test moves the MOB table.
    SVGAOTableMobEntry entry(uint32_t id)
    {
        SVGAOTableMobEntry e;
        memcpy(&e, ram() + kMobTablePage * kPage + 16 * id, sizeof(e));
        return e;
    }
    // A PT_1 / PT64_1 table at page TABLE listing PAGES.
    void table(uint64_t at_page, const std::vector<uint64_t> &pages, bool wide)
    {
        // Narrow entries take 4 bytes and wide ones 8, so one page holds 1024 or 512 of them. A
        // longer list would spill into the following page.
        for (size_t i = 0; i < pages.size(); i++) {
            if (wide) {
                put64(at_page * kPage + 8 * i, pages[i]);
            } else {
                put32(at_page * kPage + 4 * i, (uint32_t)pages[i]);
            }
        }
    }
    std::vector<uint64_t> ascending(uint64_t first, size_t n)
    {
        std::vector<uint64_t> v(n);
        std::iota(v.begin(), v.end(), first);
        return v;
    }
};

// Each definition from its tables, accepted or refused, with the pages
// and runs it makes.
TEST_F(VmvgaMobTest, DefinitionsFromPageTables)
{
    // The page and run counts are compared for accepted cases only, and the second page's address
    // only when there is more than one page; elsewhere the zeros are placeholders.
    struct Case {
        const char *what;
        std::function<void(VmvgaMobTest *)> tables;
        uint32_t format;
        uint64_t base;
        uint32_t size;
        bool accepted;
        uint32_t pages, runs;
        // Page 1's address when accepted with pages.
        uint64_t second_page_gpa;
    };
    // The list is captured by value, since the returned function runs later, in the loop, when the
    // argument is long gone.
    auto pt1 = [](std::vector<uint64_t> pages, bool wide) {
        return [pages, wide](VmvgaMobTest *t) { t->table(kTablePage, pages, wide); };
    };
    auto none = [](VmvgaMobTest *) {};
    // Sizes round up to whole pages, so 4097 bytes need two. A run is a stretch of consecutive
    // ascending pages: 20 to 27 make one, while a repeated page never extends a run, so 1024 zero
    // entries give 1024 runs of page 0. In the masking case 0x000FF00000000040 is cut to page
    // 0x40, which 0x41 follows, hence one run.
    const Case cases[] = {
        {"4097 bytes PT_1: two pages from the first two entries", pt1({40, 77, 99}, false),
         SVGA3D_MOBFMT_PT_1, kTablePage, 4097, true, 2, 2, 77 * kPage},
        {"4097 bytes PT_0 refused", none, SVGA3D_MOBFMT_PT_0, 40, 4097, false, 0, 0, 0},
        {"4096 bytes PT64_0", none, SVGA3D_MOBFMT_PT64_0, 40, 4096, true, 1, 1, 0},
        {"PT_1 of 1024 pages", pt1(std::vector<uint64_t>(1024, 0), false), SVGA3D_MOBFMT_PT_1,
         kTablePage, 1024 * 4096, true, 1024, 1024, 0},
        {"PT_1 of 1025 pages refused", none, SVGA3D_MOBFMT_PT_1, kTablePage, 1025 * 4096, false, 0,
         0, 0},
        {"PT64_1 of 512 pages", pt1(std::vector<uint64_t>(512, 0), true), SVGA3D_MOBFMT_PT64_1,
         kTablePage, 512 * 4096, true, 512, 512, 0},
        {"PT64_1 of 513 pages refused", none, SVGA3D_MOBFMT_PT64_1, kTablePage, 513 * 4096, false,
         0, 0, 0},
        {"RANGE of 0x8000000 bytes", none, SVGA3D_MOBFMT_RANGE, 16, 0x8000000, true, 0x8000, 1,
         17 * kPage},
        {"RANGE of 0x8000001 bytes refused", none, SVGA3D_MOBFMT_RANGE, 16, 0x8000001, false, 0, 0,
         0},
        {"ascending pages make one run", pt1(ascending(20, 8), false), SVGA3D_MOBFMT_PT_1,
         kTablePage, 8 * 4096, true, 8, 1, 21 * kPage},
        {"descending pages make one run each", pt1({27, 26, 25, 24, 23, 22, 21, 20}, false),
         SVGA3D_MOBFMT_PT_1, kTablePage, 8 * 4096, true, 8, 8, 26 * kPage},
        {"the same page over and over", pt1(std::vector<uint64_t>(64, 30), true),
         SVGA3D_MOBFMT_PT64_1, kTablePage, 64 * 4096, true, 64, 64, 30 * kPage},
        {"page numbers masked to 44-bit addresses", pt1({0x000FF00000000040ull, 0x41}, true),
         SVGA3D_MOBFMT_PT64_1, kTablePage, 8192, true, 2, 1, 0x41 * kPage},
        {"PT64_2 of 513 pages over two level-1 pages",
         [](VmvgaMobTest *t) {
             // The root at page 2 lists pages 3 and 4. Page 3 is filled with 512 entries for pages
             // 100 to 611, and the 513th page, 700, has to come from page 4. The gap between 611
             // and 700 makes the second run.
             t->table(kTablePage, {kTablePage + 1, kTablePage + 2}, true);
             t->table(
                 kTablePage + 1, [&] { return t->ascending(100, 512); }(), true);
             t->table(kTablePage + 2, {700}, true);
         },
         SVGA3D_MOBFMT_PT64_2, kTablePage, 513 * 4096, true, 513, 2, 101 * kPage},
        {"PT_2 whose second level is beyond guest RAM",
         [](VmvgaMobTest *t) { t->table(kTablePage, {0xFFFFFFF0u}, false); }, SVGA3D_MOBFMT_PT_2,
         kTablePage, 8192, false, 0, 0, 0},
        {"PT_1 table beyond guest RAM", none, SVGA3D_MOBFMT_PT_1, 0xFFFFFFF0u, 8192, false, 0, 0,
         0},
        {"EMPTY with size 0 and base 1", none, SVGA3D_MOBFMT_EMPTY, 1, 0, true, 0, 0, 0},
        {"EMPTY with base 0 refused", none, SVGA3D_MOBFMT_EMPTY, 0, 0, false, 0, 0, 0},
        {"EMPTY with a size refused", none, SVGA3D_MOBFMT_EMPTY, 1, 4096, false, 0, 0, 0},
        {"size 0 PT_1 refused", none, SVGA3D_MOBFMT_PT_1, kTablePage, 0, false, 0, 0, 0},
        {"format 8 refused", none, 8, kTablePage, 4096, false, 0, 0, 0},
    };
    // The id advances after refused cases too, so no case meets a MOB or an entry left by an
    // earlier one.
    uint32_t id = 3;
    for (const Case &c : cases) {
        // Clears the root and both level-1 pages, so that a case which writes no table sees zeros
        // and not its predecessor's entries.
        memset(ram() + kTablePage * kPage, 0, 3 * kPage);
        c.tables(this);
        // The filler makes a write visible: a refused definition must leave all 16 bytes of the
        // entry alone, and the base is checked for it.
        memset(ram() + kMobTablePage * kPage + 16 * id, 0x5A, 16);
        define(id, c.format, c.base, c.size);
        VMSVGA3DMob *m = mob(id);
        ASSERT_EQ(m != nullptr, c.accepted) << c.what;
        SVGAOTableMobEntry e = entry(id);
        if (!c.accepted) {
            EXPECT_EQ(e.base, 0x5A5A5A5A5A5A5A5Aull) << c.what << ": entry untouched";
            id++;
            continue;
        }
        EXPECT_EQ(m->gbo.page_count, c.pages) << c.what;
        EXPECT_EQ(m->gbo.run_count, c.runs) << c.what;
        EXPECT_EQ(e.ptDepth, c.format) << c.what;
        EXPECT_EQ(e.sizeInBytes, c.size) << c.what;
        // The entry keeps the base as the guest gave it, a page number and not an address.
        EXPECT_EQ(e.base, c.base) << c.what;
        uint64_t gpa = 0;
        if (c.pages > 1) {
            ASSERT_TRUE(vmsvga3d_gbo_page_gpa(&m->gbo, 1, &gpa)) << c.what;
            EXPECT_EQ(gpa, c.second_page_gpa) << c.what;
        }
        // The page index equal to the count is the first one out of range; for the EMPTY object
        // that is page 0.
        EXPECT_FALSE(vmsvga3d_gbo_page_gpa(&m->gbo, c.pages, &gpa)) << c.what;
        id++;
    }
}

// Reads and writes across runs, with and without a cursor, match guest
// RAM byte for byte; the bounds are checked in 64 bits.
TEST_F(VmvgaMobTest, TransfersAcrossRunsAndAtTheEdges)
{
    // Pages 40, 41 (one run), then 60, then 50: three runs.
    table(kTablePage, {40, 41, 60, 50}, false);
    // 100 bytes short of four pages, so the object ends at 16284, inside its last page. The bounds
    // checks below therefore test the byte size and not the page end.
    define(7, SVGA3D_MOBFMT_PT_1, kTablePage, 4 * 4096 - 100);
    VMSVGA3DMob *m = mob(7);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->gbo.run_count, 3u);
    // All three runs lie in guest RAM and count as direct; the next test shows a run that does
    // not.
    EXPECT_EQ(m->gbo.direct_run_count, 3u);
    const uint64_t page_of[] = {40, 41, 60, 50};
    // The page index is added because 4096 * 7 is a multiple of 256: without it all four pages
    // would hold the same bytes and a mix-up of pages would go unseen.
    for (uint32_t i = 0; i < 4 * 4096; i++) {
        ram()[page_of[i / 4096] * kPage + i % 4096] = (uint8_t)(i * 7 + i / 4096);
    }
    auto object_byte = [&](uint32_t i) { return (uint8_t)(i * 7 + i / 4096); };
    uint32_t size = m->gbo.size;
    std::vector<uint8_t> got(size);
    ASSERT_TRUE(vmsvga3d_gbo_read(s, &m->gbo, 0, got.data(), size));
    for (uint32_t i = 0; i < size; i++) {
        ASSERT_EQ(got[i], object_byte(i)) << i;
    }
    // Rows read in order through a cursor, and one going back.
    VMSVGA3DGBOCursor cursor = {};
    // The rows at 8190 and 12000 straddle the seams at 8192 and 12288. The last one, at 300, goes
    // back to the first run with a cursor that has already moved on to the third.
    for (uint32_t at : {100u, 5000u, 8190u, 12000u, 300u}) {
        uint8_t row[700];
        ASSERT_TRUE(
            vmsvga3d_gbo_transfer_cursor(s, &m->gbo, &cursor, at, nullptr, row, sizeof(row), false))
            << at;
        for (uint32_t i = 0; i < sizeof(row); i++) {
            ASSERT_EQ(row[i], object_byte(at + i)) << at << "+" << i;
        }
    }
    // A write across the 41/60 and 60/50 seams lands in the right pages.
    std::vector<uint8_t> pattern(5000, 0xC3);
    // Bytes 8000 to 12999: 192 at the end of page 41, all 4096 of page 60 and 712 at the start of
    // page 50. The checks below look at both ends and at the byte just outside each.
    ASSERT_TRUE(vmsvga3d_gbo_write(s, &m->gbo, 8000, pattern.data(), pattern.size()));
    EXPECT_EQ(ram()[41 * kPage + 8000 - 4096], 0xC3);
    EXPECT_EQ(ram()[41 * kPage + 8000 - 4096 - 1], object_byte(7999));
    EXPECT_EQ(ram()[60 * kPage + 4095], 0xC3);
    EXPECT_EQ(ram()[50 * kPage + 12999 - 12288], 0xC3);
    EXPECT_EQ(ram()[50 * kPage + 13000 - 12288], object_byte(13000));

    uint8_t b[2] = {};
    EXPECT_TRUE(vmsvga3d_gbo_read(s, &m->gbo, size, b, 0)) << "0 bytes at the end";
    EXPECT_FALSE(vmsvga3d_gbo_read(s, &m->gbo, size, b, 1)) << "1 byte at the end";
    EXPECT_FALSE(vmsvga3d_gbo_read(s, &m->gbo, size - 1, b, 2));
    // In 32 bits 0xFFFFFFFF + 2 would come to 1 and pass a check against the size; the next line
    // wraps the same way through the length. The buffer holds 2 bytes, so the refusal must come
    // before any copying.
    EXPECT_FALSE(vmsvga3d_gbo_read(s, &m->gbo, 0xFFFFFFFFu, b, 2)) << "offset + length wraps";
    EXPECT_FALSE(vmsvga3d_gbo_read(s, &m->gbo, 1, b, 0xFFFFFFFFu));
    EXPECT_FALSE(vmsvga3d_gbo_read(nullptr, &m->gbo, 0, b, 1)) << "no adapter";

    define(8, SVGA3D_MOBFMT_EMPTY, 1, 0);
    ASSERT_NE(mob(8), nullptr);
    EXPECT_EQ(mob(8)->gbo.run_count, 0u);
    EXPECT_TRUE(vmsvga3d_gbo_read(s, &mob(8)->gbo, 0, b, 0));
    EXPECT_FALSE(vmsvga3d_gbo_read(s, &mob(8)->gbo, 0, b, 1));
}

// A run beyond guest RAM fails the transfer after the bytes before it.
TEST_F(VmvgaMobTest, UnreachableRunFailsAfterTheBytesBeforeIt)
{
    // The second entry is a page number far above guest RAM, yet the definition is accepted: data
    // pages are not checked until a transfer reaches them, unlike the table pages, whose absence
    // refuses the definition.
    table(kTablePage, {40, 0x7FFFF000ull}, true);
    define(9, SVGA3D_MOBFMT_PT64_1, kTablePage, 8192);
    VMSVGA3DMob *m = mob(9);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->gbo.run_count, 2u);
    EXPECT_LT(m->gbo.direct_run_count, 2u);
    EXPECT_TRUE(s->gbo_has_non_direct);
    memset(ram() + 40 * kPage, 0x77, kPage);
    std::vector<uint8_t> got(8192, 0);
    uint8_t expect_first[4096];
    memset(expect_first, 0x77, sizeof(expect_first));
    bool ok = vmsvga3d_gbo_read(s, &m->gbo, 0, got.data(), got.size());
    // Checked whatever the result: a failed read may already have filled the front of the buffer,
    // so a caller cannot take it as untouched.
    EXPECT_EQ(memcmp(got.data(), expect_first, 4096), 0);
    // Unassigned memory either faults (the transfer fails) or reads as
    // nothing; it never reaches RAM.
    if (ok) {
        EXPECT_EQ(got[4096], 0u);
    }
}

// Redefinition swaps the backing, destruction clears the entry even of an
// unknown id, and a later definition of the same id replaces the MOB.
TEST_F(VmvgaMobTest, RedefineDestroyAndReplace)
{
    define(4, SVGA3D_MOBFMT_RANGE, 40, 4096, SVGA_3D_CMD_DEFINE_GB_MOB64);
    VMSVGA3DMob *m = mob(4);
    ASSERT_NE(m, nullptr);
    define(4, SVGA3D_MOBFMT_RANGE, 50, 8192, SVGA_3D_CMD_REDEFINE_GB_MOB64);
    // The same record with new backing, so the pointer taken before the redefinition stays usable
    // in the checks that follow.
    EXPECT_EQ(mob(4), m) << "the record is kept";
    EXPECT_EQ(m->gbo.size, 8192u);
    EXPECT_EQ(entry(4).base, 50u);
    // A refused redefinition changes nothing.
    define(4, SVGA3D_MOBFMT_PT_0, 60, 8192, SVGA_3D_CMD_REDEFINE_GB_MOB64);
    EXPECT_EQ(m->gbo.base, 50u);
    EXPECT_EQ(entry(4).base, 50u);
    // A redefinition of a missing id defines it.
    define(5, SVGA3D_MOBFMT_RANGE, 70, 4096, SVGA_3D_CMD_REDEFINE_GB_MOB64);
    ASSERT_NE(mob(5), nullptr);
    // The 32-bit form.
    run({SVGA_3D_CMD_DEFINE_GB_MOB, 16, 6, SVGA3D_MOBFMT_RANGE, 80, 4096});
    // The older command carries the base in one word, hence 16 bytes of payload, and leaves the
    // same kind of entry.
    ASSERT_NE(mob(6), nullptr);
    EXPECT_EQ(entry(6).base, 80u);
    // Destroy clears the entry; an unknown id's entry too.
    memset(ram() + kMobTablePage * kPage + 16 * 200, 0x12, 16);
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 200});
    EXPECT_EQ(entry(200).base, 0u);
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 4, 4});
    EXPECT_EQ(mob(4), nullptr);
    EXPECT_EQ(entry(4).base, 0u);
    EXPECT_EQ(entry(4).sizeInBytes, 0u);
    // Short payloads and SVGA3D_INVALID_ID are consumed without effect.
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 16, 10, SVGA3D_MOBFMT_RANGE, 40, 0});
    // The header announces 16 bytes where the command needs 20. run() has also checked that the
    // ring moved past the packet.
    EXPECT_EQ(mob(10), nullptr);
    define(SVGA3D_INVALID_ID, SVGA3D_MOBFMT_RANGE, 40, 4096);
    EXPECT_EQ(mob(SVGA3D_INVALID_ID), nullptr);
    run({SVGA_3D_CMD_DESTROY_GB_MOB, 0});
    EXPECT_NE(mob(5), nullptr);
    // An id beyond the MOB table cannot get its entry: refused.
    define(256, SVGA3D_MOBFMT_RANGE, 40, 4096);
    // The table holds 4096 / 16 = 256 entries, so 255 is the last id that can be defined.
    EXPECT_EQ(mob(256), nullptr);
}

// One good fence, then four that must write nothing: a short payload, an unknown MOB, a word
// passing the end and the invalid id. The results are read from RAM and from the diagnostics,
// which have to be switched on before the commands run.
TEST_F(VmvgaMobTest, MobFenceWritesOneWordOrNothing)
{
    diagnostics_on();
    define(3, SVGA3D_MOBFMT_RANGE, 40, 4096);
    testing::internal::CaptureStderr();
    run({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0xABCD1234, 3, 0x10});
    // Taken between the two fences, this is where the short packet will begin; its rejection
    // message reports that FIFO position.
    uint32_t fifo_short = next;
    run({SVGA_3D_CMD_GB_MOB_FENCE, 8, 0x11111111, 3});
    run({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0x22222222, 4, 0});
    // 4093 + 4 is 4097, one byte past the object; 4092 is the last offset that fits a word.
    run({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0x33333333, 3, 4093});
    run({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0x44444444, SVGA3D_INVALID_ID, 0});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(get32(40 * kPage + 0x10), 0xABCD1234u);
    EXPECT_EQ(get32(40 * kPage), 0u);
    EXPECT_EQ(get32(40 * kPage + 4092), 0u);
    EXPECT_NE(err.find("VMVGA-GB-MOB-FENCE value=0xabcd1234 mobid=3 offset=0x00000010 result=OK"),
              std::string::npos)
        << err;
    char line[128];
    snprintf(line, sizeof(line),
             "VMVGA-GB-MOB-FENCE result=REJECT reason=PACKET_SHORT fifo=0x%08x bytes=8 "
             "expected=12",
             fifo_short);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("mobid=4 offset=0x00000000 result=REJECT"), std::string::npos) << err;
    EXPECT_NE(err.find("mobid=3 offset=0x00000ffd result=REJECT"), std::string::npos) << err;
    EXPECT_NE(err.find("mobid=4294967295 offset=0x00000000 result=REJECT"), std::string::npos)
        << err;
}

// An adapter without a host renderer runs the same fence under its own tag.
TEST_F(VmvgaGuestMemoryTest, MobFenceWithout3D)
{
    start();
    ASSERT_FALSE(s->svga3d_capable);
    diagnostics_on();
    // Built by hand, as the packet helpers belong to the 3D fixture. The three packets rely on
    // their order: the table, the MOB whose entry goes into it, then the fence into that MOB.
    push({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, 1, 0, 4096, 0, SVGA3D_MOBFMT_RANGE});
    push({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 3, SVGA3D_MOBFMT_RANGE, 40, 0, 4096});
    testing::internal::CaptureStderr();
    push({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0x600DF00D, 3, 8});
    sync();
    std::string err = testing::internal::GetCapturedStderr();
    uint32_t v;
    memcpy(&v, ram() + 40 * 4096 + 8, 4);
    EXPECT_EQ(v, 0x600DF00Du);
    EXPECT_NE(err.find("VMVGA-2D-GB-MOB-FENCE value=0x600df00d mobid=3 offset=0x00000008 "
                       "result=OK"),
              std::string::npos)
        << err;
}

// The layer table's MOB entries answer from the hash table.
TEST_F(VmvgaMobTest, LayerTableReadsMobs)
{
    define(12, SVGA3D_MOBFMT_RANGE, 40, 100);
    // Written to RAM after the definition and still seen by the read below: the object refers to
    // the guest's pages and holds no copy of them.
    memcpy(ram() + 40 * kPage + 96, "wxyz", 4);
    uint32_t size = 0;
    ASSERT_TRUE(vmsvga3d_mob_size(s, 12, &size));
    EXPECT_EQ(size, 100u);
    char buf[4];
    ASSERT_TRUE(vmsvga3d_mob_read(s, 12u, 96, buf, 4));
    EXPECT_EQ(memcmp(buf, "wxyz", 4), 0);
    // 97 + 4 passes the object's 100 bytes, although the page behind it goes on.
    EXPECT_FALSE(vmsvga3d_mob_read(s, 12u, 97, buf, 4));
    EXPECT_FALSE(vmsvga3d_mob_size(s, 13, &size));
    EXPECT_FALSE(vmsvga3d_mob_size(s, SVGA3D_INVALID_ID, &size));
}

// The Linux driver's order: every object table with SET_OTABLE_BASE64,
// then a MOB of a depth-2 PT64 table, then a fence into it.
TEST_F(VmvgaMobTest, DriverOrderReplay)
{
    // Tables at pages 200.. (RANGE), each the driver's size for its type.
    const uint32_t sizes[] = {16 * 256, 64 * 256, 8 * 256, 16 * 256, 64 * 64, 8 * 256};
    uint64_t ppn = 200;
    for (uint32_t type = 0; type < 6; type++) {
        set_otable(type, ppn, sizes[type], 0, SVGA3D_MOBFMT_RANGE);
        // Each table starts on a fresh page, so sizes round up: type 1 takes 16384 bytes, or pages
        // 201 to 204, and type 2 with its 2048 bytes still uses up page 205.
        ppn += (sizes[type] + kPage - 1) / kPage;
    }
    // A MOB of 600 pages: root at 300, level-1 at 301 and 302, data from 400.
    table(300, {301, 302}, true);
    // 512 entries for pages 400 to 911 fill the first level-1 page; the other 88 continue at 912.
    // As the numbers go on without a gap, the step from one table page to the next does not split
    // the run.
    table(301, ascending(400, 512), true);
    table(302, ascending(912, 88), true);
    define(1, SVGA3D_MOBFMT_PT64_2, 300, 600 * 4096);
    run({SVGA_3D_CMD_GB_MOB_FENCE, 12, 0xFEEDF00D, 1, 599 * 4096 + 8});
    SVGAOTableMobEntry e;
    // The loop moved the MOB table from page 1 to page 200, so the entry of id 1 is read there
    // directly and not through entry().
    memcpy(&e, ram() + 200 * kPage + 16, sizeof(e));
    EXPECT_EQ(e.ptDepth, SVGA3D_MOBFMT_PT64_2);
    EXPECT_EQ(e.sizeInBytes, 600u * 4096);
    EXPECT_EQ(e.base, 300u);
    // Offset 599 * 4096 + 8 falls in the last page, 999, which is reachable only through the
    // second level-1 page.
    EXPECT_EQ(get32((400 + 599) * kPage + 8), 0xFEEDF00Du);
    ASSERT_NE(mob(1), nullptr);
    EXPECT_EQ(mob(1)->gbo.run_count, 1u);
    for (uint32_t type = 0; type < 6; type++) {
        EXPECT_EQ(s->svga3d->otables[type].size, sizes[type]) << type;
    }
}

// ---- Object tables ----

TEST_F(VmvgaMobTest, ObjectTableEntriesAndSizes)
{
    // A table of 100 bytes read as 16-byte entries: 6 of them.
    set_otable(SVGA_OTABLE_SHADER, 100, 100, 0, SVGA3D_MOBFMT_RANGE);
    // The bytes count up, so a value read back tells its offset: entry 5 of 16 bytes begins at 80.
    for (uint32_t i = 0; i < 100; i++) {
        ram()[100 * kPage + i] = (uint8_t)i;
    }
    uint8_t e[16];
    ASSERT_TRUE(vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, 5, 16, e, 16));
    EXPECT_EQ(e[0], 80);
    EXPECT_FALSE(vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, 6, 16, e, 16));
    // Entry 0xFFFFFFFF of 16 bytes would end at 0 in 32-bit arithmetic and seem to fit.
    EXPECT_FALSE(vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, 0xFFFFFFFFu, 16, e, 16));
    EXPECT_FALSE(vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, 0, 8, e, 16))
        << "more data than the entry holds";
    // The caller gives the entry size with each call, so the same table now serves as 8-byte
    // entries: number 11 covers bytes 88 to 95, and number 12 would end at 104.
    ASSERT_TRUE(vmsvga3d_otable_write(s, SVGA_OTABLE_SHADER, 11, 8, "ABCDEFGH", 8));
    EXPECT_EQ(memcmp(ram() + 100 * kPage + 88, "ABCDEFGH", 8), 0);
    EXPECT_FALSE(vmsvga3d_otable_write(s, SVGA_OTABLE_SHADER, 12, 8, "ABCDEFGH", 8))
        << "entry 12 of 8 bytes would pass 100";
    EXPECT_EQ(ram()[100 * kPage + 100], 0) << "nothing past the table";
    EXPECT_FALSE(vmsvga3d_otable_read(s, SVGA_OTABLE_CONTEXT, 0, 8, e, 8)) << "no table set";

    // SET64 with size 0 removes the table.
    set_otable(SVGA_OTABLE_SHADER, 0, 0, 0, SVGA3D_MOBFMT_RANGE);
    EXPECT_FALSE(vmsvga3d_otable_read(s, SVGA_OTABLE_SHADER, 0, 16, e, 16));

    // Refusals keep the table in place.
    set_otable(SVGA_OTABLE_SHADER, 100, 100, 0, SVGA3D_MOBFMT_RANGE);
    diagnostics_on();
    testing::internal::CaptureStderr();
    set_otable(SVGA_OTABLE_SHADER, 110, 64, 65, SVGA3D_MOBFMT_RANGE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-OTABLE op=SET64 type=3 base=0x000000000000006e size=64 valid=65 "
                       "ptDepth=3 result=REJECT"),
              std::string::npos)
        << err;
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SHADER].base, 100u) << "valid above size";
    set_otable(SVGA_OTABLE_SHADER, 110, 64, 0, SVGA3D_MOBFMT_PT_0 + 9);
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SHADER].base, 100u) << "bad format";
    set_otable(SVGA_OTABLE_DX_MAX, 110, 64, 0, SVGA3D_MOBFMT_RANGE);
    set_otable(SVGA_OTABLE_DX_MAX, 110, 64, 0, SVGA3D_MOBFMT_RANGE, SVGA_3D_CMD_GROW_OTABLE);
    // A refused type must not land in another table's slot either, so all of them are searched for
    // the base 110.
    for (const VMSVGA3DGBO &t : s->svga3d->otables) {
        EXPECT_NE(t.base, 110u) << "type 6 refused";
    }
    // The 32-bit form.
    run({SVGA_3D_CMD_SET_OTABLE_BASE, 20, SVGA_OTABLE_CONTEXT, 120, 64, 0, SVGA3D_MOBFMT_RANGE});
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_CONTEXT].size, 64u);
}

TEST_F(VmvgaMobTest, GrowKeepsTheValidBytes)
{
    set_otable(SVGA_OTABLE_SURFACE, 100, 256, 0, SVGA3D_MOBFMT_RANGE);
    for (uint32_t i = 0; i < 256; i++) {
        // The two pages get different contents, so the checks can tell copied bytes from those
        // already at the new place.
        ram()[100 * kPage + i] = (uint8_t)(i + 1);
        ram()[110 * kPage + i] = 0xEE;
    }
    // Growth to a table at 110 keeping 128 bytes.
    set_otable(SVGA_OTABLE_SURFACE, 110, 512, 128, SVGA3D_MOBFMT_RANGE, SVGA_3D_CMD_GROW_OTABLE);
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SURFACE].base, 110u);
    for (uint32_t i = 0; i < 128; i++) {
        ASSERT_EQ(ram()[110 * kPage + i], (uint8_t)(i + 1)) << i;
    }
    EXPECT_EQ(ram()[110 * kPage + 128], 0xEE) << "the rest is the guest's";
    // A valid size beyond the current table is refused and changes nothing.
    set_otable(SVGA_OTABLE_SURFACE, 120, 4096, 1024, SVGA3D_MOBFMT_RANGE, SVGA_3D_CMD_GROW_OTABLE);
    // The limit is the current table's 512 bytes: 1024 valid bytes would fit the new table but
    // cannot be taken from the old one.
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SURFACE].base, 110u);
    // A new size smaller than the valid size is refused.
    set_otable(SVGA_OTABLE_SURFACE, 120, 64, 128, SVGA3D_MOBFMT_RANGE, SVGA_3D_CMD_GROW_OTABLE);
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SURFACE].base, 110u);
    EXPECT_EQ(s->svga3d->otables[SVGA_OTABLE_SURFACE].size, 512u);
}

// A reset drops the whole 3D state, with the MOBs and the object tables in it, and a lookup on the
// bare adapter still answers null. The guest has to set its MOB table again before it can define
// anything, even an id that worked before.
TEST_F(VmvgaMobTest, ResetDropsMobsAndTables)
{
    define(3, SVGA3D_MOBFMT_RANGE, 40, 4096);
    ASSERT_NE(mob(3), nullptr);
    vmsvga3d_reset(s);
    EXPECT_EQ(s->svga3d, nullptr);
    EXPECT_EQ(mob(3), nullptr);
    // Without a MOB table the definition cannot write its entry.
    define(3, SVGA3D_MOBFMT_RANGE, 40, 4096);
    EXPECT_EQ(mob(3), nullptr);
}

} // namespace
