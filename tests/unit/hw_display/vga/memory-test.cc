// The legacy window: write modes against the latch, read modes, chain-4,
// odd/even, word and doubleword addressing, the memory maps, the chain-4
// alias and the bound of the memory behind vram_ptr.
#include "fixture.h"

#include <vector>

namespace
{
// Checks where a guest access at 0xA0000 lands in VRAM and what it does to the bytes there, by
// programming registers, accessing the window and looking at s->vram_ptr. A planar address counts
// words of four bytes, one byte per plane, so word 0x100 starts at byte 0x400. An access takes one
// of two paths: the handler, which applies the modes, latch and plane mask and records
// plane_updated, or the chain-4 alias, which maps the window straight onto VRAM. Tests assert
// has_chain4_alias where the path matters, since the same offset can land on different bytes.
constexpr uint8_t kLatch[4] = {0x0f, 0xf0, 0x3c, 0xa5};
// Differs from kLatch in every plane, so a byte left alone can be told from one written back from
// the latch.
constexpr uint8_t kOld[4] = {0x11, 0x22, 0x33, 0x44};

uint8_t ror(uint8_t v, int n)
{
    // The & 7 turns the left shift into 0 when n is 0, which gives v back unchanged. For 0x96 and
    // n = 3: 0x12 | 0xc0 = 0xd2.
    return (uint8_t)((v >> n) | (v << ((8 - n) & 7)));
}

// One plane's byte after a write, bit by bit as the hardware computes it.
uint8_t expected_plane(int p, int mode, int func, uint8_t val, int rot, uint8_t set_reset,
                       uint8_t enable, uint8_t bit_mask)
{
    uint8_t latch = kLatch[p];
    // Write mode 1 copies the latch whole: the CPU byte, the function and the bit mask play no
    // part.
    if (mode == 1) {
        return latch;
    }
    uint8_t data, mask = bit_mask;
    uint8_t sr_byte = (set_reset >> p) & 1 ? 0xff : 0x00;
    if (mode == 0) {
        // With enable 0x06 and set/reset 0x05, plane 1 gets 0x00 and plane 2 gets 0xff, while
        // planes 0 and 3 get the rotated CPU byte 0xd2.
        data = (enable >> p) & 1 ? sr_byte : ror(val, rot);
    } else if (mode == 2) {
        data = (val >> p) & 1 ? 0xff : 0x00;
    } else {
        data = sr_byte;
        // In mode 3 the rotated CPU byte narrows the bit mask instead of supplying data: 0x5a &
        // 0xd2 leaves 0x52.
        mask = bit_mask & ror(val, rot);
    }
    uint8_t out = 0;
    for (int b = 0; b < 8; b++) {
        int d = (data >> b) & 1, l = (latch >> b) & 1;
        int r = func == 0 ? d : func == 1 ? (d & l) : func == 2 ? (d | l) : (d ^ l);
        // Bits outside the mask come from the latch, not from the old VRAM byte. Mode 0, XOR, mask
        // 0x5a, plane 0: 0xd2 ^ 0x0f = 0xdd, of which 0x58 is kept, plus 0x05 from the latch,
        // gives 0x5d.
        out |= (uint8_t)((((mask >> b) & 1) ? r : l) << b);
    }
    return out;
}
} // namespace

class VgaPlanarTest : public VgaTest
{
  protected:
    void SetUp() override
    {
        VgaTest::SetUp();
        sr_write(VGA_SEQ_MEMORY_MODE, 0x06); // sequential, no chain-4
        sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
        gr_write(VGA_GFX_MISC, 0x01); // graphics, 128 KiB at 0xA0000
        gr_write(VGA_GFX_BIT_MASK, 0xff);
    }
    // Only a guest read fills the latch, so the pattern is put straight into VRAM and then read
    // through the window. The read needs read mode 0 to return a plane's byte, so this overwrites
    // the mode register: callers set their own mode afterwards.
    void load_latch()
    {
        memcpy(s->vram_ptr + 0x100 * 4, kLatch, 4);
        gr_write(VGA_GFX_MODE, 0x00);
        gr_write(VGA_GFX_PLANE_READ, 1);
        ASSERT_EQ(rdmem(0x100), kLatch[1]);
    }
};

TEST_F(VgaPlanarTest, WriteModesFunctionsAndBitMasksAgainstTheLatch)
{
    const uint8_t val = 0x96, set_reset = 0x05, enable = 0x06;
    const int rot = 3;
    const uint8_t map_mask = 0x0b; // plane 2 keeps its old byte
    for (int mode = 0; mode < 4; mode++) {
        for (int func = 0; func < 4; func++) {
            for (uint8_t bit_mask : {0x00, 0xff, 0x5a}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " func " << func
                                                << " bit mask 0x" << std::hex << int(bit_mask));
                load_latch();
                // Placed directly in VRAM, past the write logic, so the starting bytes do not
                // depend on the registers left by the previous round.
                memcpy(s->vram_ptr + 0x200 * 4, kOld, 4);
                gr_write(VGA_GFX_SR_VALUE, set_reset);
                gr_write(VGA_GFX_SR_ENABLE, enable);
                gr_write(VGA_GFX_DATA_ROTATE, (uint8_t)(func << 3 | rot));
                gr_write(VGA_GFX_BIT_MASK, bit_mask);
                gr_write(VGA_GFX_MODE, (uint8_t)mode);
                sr_write(VGA_SEQ_PLANE_WRITE, map_mask);
                s->plane_updated = 0;
                wrmem(0x200, val);
                for (int p = 0; p < 4; p++) {
                    uint8_t want = (map_mask >> p) & 1 ? expected_plane(p, mode, func, val, rot,
                                                                        set_reset, enable, bit_mask)
                                                       : kOld[p];
                    EXPECT_EQ(s->vram_ptr[0x200 * 4 + p], want) << "plane " << p;
                }
                // Holds even for bit mask 0x00 and write mode 1: planes are recorded by the map
                // mask, not by whether their data changed.
                EXPECT_EQ(s->plane_updated, map_mask);
                sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
            }
        }
    }
}

TEST_F(VgaPlanarTest, WritesMarkTheirWordDirtyForTheDisplay)
{
    // This first snapshot is taken only to clear dirty bits left from before the write.
    DirtyBitmapSnapshot *snap =
        memory_region_snapshot_and_clear_dirty(&s->vram, 0, 64 * KiB, DIRTY_MEMORY_VGA);
    g_free(snap);
    wrmem(0x2000, 0x12); // word 0x2000 = byte 0x8000, page 8
    snap = memory_region_snapshot_and_clear_dirty(&s->vram, 0, 64 * KiB, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(memory_region_snapshot_get_dirty(&s->vram, snap, 0x8000, 4));
    EXPECT_FALSE(memory_region_snapshot_get_dirty(&s->vram, snap, 0, 0x8000));
    // Covers pages 9 to 15, the rest of the 64 KiB, so together with the check before it only page
    // 8 may be dirty.
    EXPECT_FALSE(memory_region_snapshot_get_dirty(&s->vram, snap, 0x9000, 0x7000));
    g_free(snap);
}

TEST_F(VgaPlanarTest, ReadModesAndColourCompare)
{
    load_latch();
    for (int plane = 0; plane < 4; plane++) {
        gr_write(VGA_GFX_PLANE_READ, (uint8_t)plane);
        EXPECT_EQ(rdmem(0x100), kLatch[plane]) << "read mode 0, plane " << plane;
    }
    gr_write(VGA_GFX_MODE, VGA_GR05_READ_MODE1);
    gr_write(VGA_GFX_COMPARE_MASK, 0x00);
    for (uint8_t colour : {0x00, 0x05, 0x0f}) {
        gr_write(VGA_GFX_COMPARE_VALUE, colour);
        // With no plane taking part, nothing can mismatch, so all eight pixels match whatever the
        // colour.
        EXPECT_EQ(rdmem(0x100), 0xff) << "no plane compared";
    }
    for (uint8_t cmask : {0x0f, 0x03, 0x08}) {
        for (uint8_t colour : {0x00, 0x05, 0x0a, 0x0f}) {
            gr_write(VGA_GFX_COMPARE_MASK, cmask);
            gr_write(VGA_GFX_COMPARE_VALUE, colour);
            uint8_t want = 0;
            for (int b = 0; b < 8; b++) {
                bool match = true;
                for (int p = 0; p < 4; p++) {
                    if ((cmask >> p) & 1) {
                        // A pixel's bit is set when every compared plane equals the colour's bit.
                        // Mask 0x03 and colour 0x05 want plane 0 set and plane 1 clear: 0x0f &
                        // ~0xf0 = 0x0f.
                        match &= ((kLatch[p] >> b) & 1) == ((colour >> p) & 1);
                    }
                }
                want |= (uint8_t)(match << b);
            }
            EXPECT_EQ(rdmem(0x100), want) << "mask " << int(cmask) << " colour " << int(colour);
        }
    }
    // Plane 0 sits in the low byte of the latch, so kLatch reads backwards here.
    EXPECT_EQ(s->latch, 0xa53cf00fu) << "every read loads the latch";
}

TEST_F(VgaPlanarTest, MemoryMapsDropWhatLiesOutsideTheirWindow)
{
    struct Row {
        uint8_t gr06;
        uint32_t offset;
        // Counted from the start of the selected map, not from 0xA0000: under GR06 0x0d the map
        // starts at 0x18000, so offset 0x1fffc is word 0x7ffc.
        int32_t vram_word; // -1: dropped
    } rows[] = {
        {0x01, 0x1fffc, 0x1fffc}, {0x05, 0x0fffc, 0x0fffc}, {0x05, 0x10000, -1},
        {0x09, 0x0fffc, -1},      {0x09, 0x10010, 0x10},    {0x09, 0x18000, -1},
        {0x0d, 0x17ffc, -1},      {0x0d, 0x18010, 0x10},    {0x0d, 0x1fffc, 0x7ffc},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "GR06 " << int(r.gr06) << " offset " << r.offset);
        // 0x80000 bytes is four planes of 128 KiB, everything the window can reach without a bank,
        // so the count below would find a stray write.
        memset(s->vram_ptr, 0, 0x80000);
        gr_write(VGA_GFX_MISC, r.gr06);
        wrmem(r.offset, 0x6b);
        if (r.vram_word < 0) {
            EXPECT_EQ(rdmem(r.offset), 0xff);
            EXPECT_EQ(std::count(s->vram_ptr, s->vram_ptr + 0x80000, 0x6b), 0);
        } else {
            EXPECT_EQ(s->vram_ptr[r.vram_word * 4], 0x6b);
            EXPECT_EQ(s->vram_ptr[r.vram_word * 4 + 3], 0x6b);
            EXPECT_EQ(rdmem(r.offset), 0x6b);
        }
    }
}

TEST_F(VgaPlanarTest, OddEvenWordAndDoublewordAddressing)
{
    // Text layout: odd/even, chained map at 0xB8000, byte mode.
    sr_write(VGA_SEQ_MEMORY_MODE, 0x02);
    gr_write(VGA_GFX_MISC, 0x0e);
    gr_write(VGA_GFX_MODE, VGA_GR05_HOST_ODD_EVEN);
    cr_write(VGA_CRTC_MODE, VGA_CR17_BYTE_MODE);
    // Even addresses write planes 0 and 2, odd ones planes 1 and 3 of the same word. Address bit 0
    // only picks the planes, so 0x18002 is word 2, bytes 8 to 11, and word 1 stays empty.
    wrmem(0x18000, 'A');
    wrmem(0x18001, 0x07);
    wrmem(0x18002, 'B');
    EXPECT_EQ(std::vector<uint8_t>(s->vram_ptr, s->vram_ptr + 12),
              (std::vector<uint8_t>{'A', 0x07, 'A', 0x07, 0, 0, 0, 0, 'B', 0, 'B', 0}));
    EXPECT_EQ(rdmem(0x18000), 'A');
    EXPECT_EQ(rdmem(0x18001), 0x07);
    EXPECT_EQ(rdmem(0x18002), 'B');

    // Word mode halves the offset.
    memset(s->vram_ptr, 0, 64);
    cr_write(VGA_CRTC_MODE, 0x00);
    // Offset 2 now becomes word 1, which is bytes 4 to 7.
    wrmem(0x18002, 'C');
    wrmem(0x18003, 0x1e);
    EXPECT_EQ(std::vector<uint8_t>(s->vram_ptr + 4, s->vram_ptr + 8),
              (std::vector<uint8_t>{'C', 0x1e, 'C', 0x1e}));
    EXPECT_EQ(rdmem(0x18003), 0x1e);

    // Doubleword mode quarters it, whatever the other modes say.
    memset(s->vram_ptr, 0, 64);
    sr_write(VGA_SEQ_MEMORY_MODE, 0x06);
    gr_write(VGA_GFX_MISC, 0x01);
    gr_write(VGA_GFX_MODE, 0x00);
    cr_write(VGA_CRTC_UNDERLINE, VGA_CR14_DOUBLEWORD);
    // 0x0b / 4 is word 2, bytes 8 to 11. Unscaled it would have been byte 0x2c, which is checked
    // to be still 0.
    wrmem(0x0b, 0x33);
    EXPECT_EQ(std::vector<uint8_t>(s->vram_ptr + 8, s->vram_ptr + 12),
              (std::vector<uint8_t>{0x33, 0x33, 0x33, 0x33}));
    EXPECT_EQ(s->vram_ptr[0x0b], 0x33);
    EXPECT_EQ(s->vram_ptr[0x2c], 0);
    EXPECT_EQ(rdmem(0x08), 0x33);
}

TEST_F(VgaPlanarTest, ChainFourThroughTheHandlerSkipsDisabledPlanes)
{
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0d); // plane 1 off: no alias, the handler runs
    sr_write(VGA_SEQ_MEMORY_MODE, 0x08);
    cr_write(VGA_CRTC_MODE, VGA_CR17_BYTE_MODE);
    ASSERT_FALSE(s->has_chain4_alias);
    s->plane_updated = 0;
    wrmem(5, 0x55); // plane 1
    wrmem(6, 0x66); // plane 2, offset 4: byte 4 * 4 + 2
    wrmem(0, 0x10);
    EXPECT_EQ(s->vram_ptr[17], 0);
    // Byte 5 is where the alias would have put this write, byte 17 where the handler would have
    // with plane 1 enabled.
    EXPECT_EQ(s->vram_ptr[5], 0);
    EXPECT_EQ(s->vram_ptr[18], 0x66);
    EXPECT_EQ(s->vram_ptr[0], 0x10);
    EXPECT_EQ(s->plane_updated, 0x05u);
    s->latch = 0x12345678;
    EXPECT_EQ(rdmem(6), 0x66);
    EXPECT_EQ(rdmem(5), 0);
    EXPECT_EQ(s->latch, 0x12345678u) << "chain-4 reads leave the latch";
}

TEST_F(VgaPlanarTest, ChainFourAliasFollowsTheSequencerAndTheMemoryMap)
{
    cr_write(VGA_CRTC_MODE, VGA_CR17_BYTE_MODE);
    sr_write(VGA_SEQ_MEMORY_MODE, 0x08);
    ASSERT_TRUE(s->has_chain4_alias);
    // Through the alias offset 5 is VRAM byte 5; the handler would put it
    // at byte 17.
    wrmem(5, 0x77);
    EXPECT_EQ(s->vram_ptr[5], 0x77);
    EXPECT_EQ(s->vram_ptr[17], 0);
    EXPECT_EQ(s->plane_updated, 0u) << "the handler never ran";
    wrmem(0x1ffff, 0x78);
    EXPECT_EQ(s->vram_ptr[0x1ffff], 0x78) << "map 0: the whole 128 KiB";

    struct Row {
        uint8_t gr06;
        uint32_t window_offset;
        uint32_t vram;
    } rows[] = {{0x09, 0x10004, 4}, {0x0d, 0x18008, 8}, {0x05, 0x0000c, 12}};
    for (const Row &r : rows) {
        SCOPED_TRACE(int(r.gr06));
        memset(s->vram_ptr, 0, 64);
        // The alias has to move along with the map: each offset below is the map's start plus a
        // small distance, which is the VRAM byte expected.
        gr_write(VGA_GFX_MISC, r.gr06);
        ASSERT_TRUE(s->has_chain4_alias);
        wrmem(r.window_offset, 0x42);
        EXPECT_EQ(s->vram_ptr[r.vram], 0x42);
        EXPECT_EQ(rdmem(r.window_offset), 0x42);
    }
    gr_write(VGA_GFX_MISC, 0x09); // map 2: 0xA0000 is outside the alias and the map
    EXPECT_EQ(rdmem(0x0000c), 0xff);

    s->plane_updated = 0;
    // The alias needs all four planes enabled, as a direct mapping cannot hold back a disabled
    // one.
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0e);
    EXPECT_FALSE(s->has_chain4_alias);
    EXPECT_EQ(s->plane_updated, 0x0fu) << "removing the alias counts as a write to every plane";
    sr_write(VGA_SEQ_PLANE_WRITE, 0x0f);
    EXPECT_TRUE(s->has_chain4_alias);
    sr_write(VGA_SEQ_MEMORY_MODE, 0x06);
    EXPECT_FALSE(s->has_chain4_alias);

    // An owner without a legacy address space gets no alias at all.
    s->legacy_address_space = nullptr;
    sr_write(VGA_SEQ_MEMORY_MODE, 0x08);
    EXPECT_FALSE(s->has_chain4_alias);
}

// An owner may point vram_ptr at a smaller buffer: no bank, map or mode
// reaches outside it.
TEST_F(VgaPlanarTest, AccessesStayInsideTheMemoryBehindVramPtr)
{
    constexpr uint32_t kShadow = 512 * KiB;
    uint8_t *shadow = static_cast<uint8_t *>(g_malloc(kShadow));
    memset(shadow, 0x5e, kShadow);
    uint8_t *vram = s->vram_ptr;
    s->vram_ptr = shadow;
    s->vram_ptr_size = kShadow;

    gr_write(VGA_GFX_MISC, 0x05); // map 1
    vbe_write(VBE_DISPI_INDEX_BANK, 100);
    // Bank 100 begins at byte 6,553,600, far past the 524,288 bytes of the shadow.
    ASSERT_EQ(s->bank_offset, 100 * 65536);
    struct Row {
        const char *what;
        uint8_t sr04, cr14, cr17;
    } rows[] = {
        {"planar, doubleword", 0x06, VGA_CR14_DOUBLEWORD, 0x00},
        {"odd/even, word mode", 0x02, 0x00, 0x00},
        {"chain-4 by the handler", 0x08, VGA_CR14_DOUBLEWORD, VGA_CR17_BYTE_MODE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Chain-4 with all planes on would bring up the alias and bypass the handler under test,
        // so that row turns plane 0 off.
        sr_write(VGA_SEQ_PLANE_WRITE, r.sr04 == 0x08 ? 0x0e : 0x0f);
        sr_write(VGA_SEQ_MEMORY_MODE, r.sr04);
        cr_write(VGA_CRTC_UNDERLINE, r.cr14);
        cr_write(VGA_CRTC_MODE, r.cr17);
        ASSERT_FALSE(s->has_chain4_alias);
        for (uint32_t off : {0u, 1u, 0x1001u, 0xfffcu, 0xffffu}) {
            wrmem(off, 0xc3);
            EXPECT_EQ(rdmem(off), 0xff) << off;
        }
    }
    EXPECT_EQ(std::count(shadow, shadow + kShadow, 0x5e), (long)kShadow);
    // The real VRAM is searched too, in case a write went there instead of through the replaced
    // pointer.
    EXPECT_EQ(std::count(vram, vram + 16 * MiB, 0xc3), 0);

    // The device gets its own memory and size back before the buffer is freed, so it is never left
    // pointing at freed memory.
    s->vram_ptr = vram;
    s->vram_ptr_size = s->vram_size;
    g_free(shadow);
}

// With VBE on, the handler addresses through the VBE bank of the sequencer
// but a read decides on chain-4 by the VGA bank: it goes through the latch.
TEST_F(VgaTest, VbeBankDrivesTheHandlerButNotTheFinalReadTest)
{
    s->legacy_address_space = nullptr; // no alias: every access takes the handler
    set_vbe_mode(640, 480, 8, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    ASSERT_EQ(s->sr[VGA_SEQ_MEMORY_MODE], 0);
    wrmem(5, 0xcd); // plane 1, offset 4 halved by the VBE bank's odd/even: byte 9
    EXPECT_EQ(s->vram_ptr[9], 0xcd);
    // Bytes 16 to 19 are word 4: the read at 5 uses offset 4 without halving it, unlike the write
    // above, and returns the plane 1 byte.
    memcpy(s->vram_ptr + 16, "\x10\xab\x30\x40", 4);
    s->latch = 0;
    EXPECT_EQ(rdmem(5), 0xab);
    // A chain-4 read would have left the latch at 0; the loaded word shows that the read took the
    // planar path.
    EXPECT_EQ(s->latch, 0x4030ab10u);
}
