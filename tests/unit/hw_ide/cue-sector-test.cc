// CUE image sectors: EDC and the Q sub-channel CRC against crcmod, raw
// sectors against an independent ECMA-130 encoder (crcmod EDC, parity solved
// from the Reed-Solomon syndromes), stored sectors checked, READ CD lengths
// and field order, and real images: an ISO from xorriso, a raw BIN from the
// encoder, and a mixed BIN split by bchunk.
#include "cue-test-util.h"

#include <random>
#include <sstream>
#include <unistd.h>

namespace
{

const char *python = "/usr/bin/python3";

// The script takes a sub-command as its first argument; the tests use "edc", "encode", "check" and
// "qcrc". It is the outside reference for the sector code, so expected values don't come from the
// code under test.
std::string encoder()
{
    return cue_test_fixture("ecma130.py");
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be reproduced. Each character takes the low 8 bits of one draw.
std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = (char)rng();
    }
    return s;
}

// getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives two
// strings. The comparisons with the script's output depend on that count.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) {
        out.push_back(l);
    }
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two hex digits and the terminating NUL.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Every raw sector of IMG from FIRST to the end, concatenated.
std::string raw_sectors(CdromCueImage *img, uint32_t first, uint32_t count)
{
    std::string out;
    uint8_t raw[2352];
    for (uint32_t lba = first; lba < first + count; lba++) {
        int r = cdrom_cue_read_raw_sector(img, lba, raw);
        // ASSERT can't be used in a function that returns a value. A failed read is reported and
        // the loop goes on, so sector FIRST + i stays at offset i * 2352.
        EXPECT_EQ(r, 0) << lba;
        out.append((const char *)raw, sizeof(raw));
    }
    return out;
}

// The encoder's verdict on raw sectors of KIND starting at FIRST_LBA.
void expect_valid(const std::string &sectors, const char *kind, uint32_t first_lba)
{
    // The name depends on KIND alone, so a later check of the same kind overwrites the file. That
    // is fine because the script has finished by the time this returns.
    std::string path = cue_test_path(std::string("check-") + kind + ".bin");
    cue_test_write(path, sectors);
    std::string out;
    // The LBA is needed because every sector header holds its own address; valid sectors checked
    // from the wrong start would not match.
    EXPECT_TRUE(
        cue_test_run({python, encoder(), "check", kind, path, std::to_string(first_lba)}, &out));
    EXPECT_EQ(out, "ok " + std::to_string(sectors.size() / 2352) + "\n") << kind;
}

// Returns null after reporting the parser's message, so callers assert on the result before using
// it. The caller closes the image. NAME becomes a file in the test directory, so sheets that must
// exist side by side need different names.
CdromCueImage *open_sheet(const std::string &sheet, const std::string &name = "disc.cue")
{
    std::string msg;
    CdromCueImage *img = cue_test_open_text(sheet, &msg, name);
    EXPECT_NE(img, nullptr) << msg;
    return img;
}

// The single track starts at the first byte of the file with no pregap, so LBA n is the n-th
// stored sector.
std::string one_track(const std::string &file, const char *mode)
{
    return "FILE \"" + file + "\" BINARY\nTRACK 01 " + mode + "\nINDEX 01 00:00:00\n";
}

TEST(CueSector, EdcAgainstCrcmod)
{
    std::vector<std::string> records;
    // Short ones through the table, the others through folding: every
    // length class of the folding loops and the tail.
    for (size_t n : {0,  1,  7,   8,   9,   15,  16,  17,   63,   64,   65,   79,
                     80, 95, 127, 128, 129, 191, 200, 1000, 2056, 2064, 2332, 2352}) {
        // The length doubles as the seed, so records differ in content as well as size. 2056, 2064
        // and 2332 are the spans the EDC covers in form 1 (8 + 2048), mode 1 (12 + 4 + 2048) and
        // form 2 (8 + 2324) sectors.
        records.push_back(random_bytes(n, (uint32_t)n));
    }
    records.push_back(std::string(2064, '\0'));
    records.push_back(std::string(2064, '\xff'));
    std::string file;
    for (const auto &r : records) {
        uint32_t n = (uint32_t)r.size();
        // Each record is a 4-byte length in host byte order followed by its bytes. The empty
        // record is therefore just four zero bytes, and still gets a line of output.
        file.append((const char *)&n, 4);
        file += r;
    }
    std::string path = cue_test_path("edc.rec");
    cue_test_write(path, file);
    std::string out;
    ASSERT_TRUE(cue_test_run({python, encoder(), "edc", path}, &out));
    std::vector<std::string> want = lines(out);
    // This must stop the test on a mismatch, because the loop below indexes want by record number.
    ASSERT_EQ(want.size(), records.size());
    for (size_t i = 0; i < records.size(); i++) {
        char got[9];
        snprintf(got, sizeof(got), "%08x",
                 cue_edc_compute((const uint8_t *)records[i].data(), records[i].size()));
        EXPECT_EQ(got, want[i]) << "record " << i << " of " << records[i].size() << " bytes";
        // The table version is called directly here, so it is also checked at the long lengths
        // that cue_edc_compute handles by folding.
        snprintf(got, sizeof(got), "%08x",
                 cue_edc_compute_table((const uint8_t *)records[i].data(), records[i].size()));
        EXPECT_EQ(got, want[i]) << "table, record " << i;
    }
    // The table as defined: entry 1 and the polynomial's reflected form.
    EXPECT_EQ(cue_edc_table[0x80], 0xD8018001u);
    // This CRC works from the most significant bit, so its polynomial appears at entry 1. The EDC
    // is reflected, which moves its polynomial to entry 0x80.
    EXPECT_EQ(cue_subq_crc16_table[1], 0x1021);
    for (int i = 0; i < 256; i++) {
        // The b table undoes x ^ f[x]. Holding for all 256 values also proves that x ^ f[x] never
        // gives the same result twice, without which the parity equations would have no unique
        // solution.
        EXPECT_EQ(cue_ecc_b_lut[i ^ cue_ecc_f_lut[i]], i);
    }
}

// The parity block as written in the format's annex, one major at a time:
// the lane-parallel version must agree for every parameter set it takes.
void reference_ecc(uint8_t *parity, const uint8_t *data, uint32_t major_count, uint32_t minor_count,
                   uint32_t major_mult, uint32_t minor_inc, bool mask)
{
    // The number of bytes one block covers, and the point where indexes wrap: 86 * 24 = 2064 for
    // P, 52 * 43 = 2236 for Q.
    uint32_t size = major_count * minor_count;
    for (uint32_t m = 0; m < major_count; m++) {
        // Even and odd majors are the two bytes of a 16-bit word. With a multiplier of 2 the start
        // is simply m; with Q's 86, major 3 starts at 1 * 86 + 1 = 87.
        uint32_t index = (m >> 1) * major_mult + (m & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t j = 0; j < minor_count; j++) {
            // With MASK the first four bytes count as zero. The block starts at the sector header,
            // so this leaves the address and mode out of the parity, as mode 2 form 1 requires.
            uint8_t t = mask && index < 4 ? 0 : data[index];
            index += minor_inc;
            // Q runs along diagonals and wraps inside the block: major 0 steps by 88, and its 26th
            // step reaches 2288, which becomes 52. One subtraction is enough, since neither the
            // index nor the step exceeds the size.
            if (index >= size) {
                index -= size;
            }
            a ^= t;
            b ^= t;
            // a is a weighted sum built one step at a time, each byte passing through the f table
            // once for every later position, while b is the plain XOR of the bytes.
            a = cue_ecc_f_lut[a];
        }
        // Solves for the first parity byte. The second is a ^ b, so the data bytes and both parity
        // bytes of a major XOR to zero. The two are stored major_count apart, which makes the
        // output 2 * major_count bytes long.
        a = cue_ecc_b_lut[cue_ecc_f_lut[a] ^ b];
        parity[m] = a;
        parity[m + major_count] = a ^ b;
    }
}

TEST(CueSector, EccBlockAgainstTheAnnexLoop)
{
    // reference_ecc reads the lookup tables directly and no image is opened in this test, so they
    // are set up here first.
    cue_init_ecc_tables();
    // The first two rows are the real P and Q layouts. The others use different shapes, with up to
    // 96 majors and as few as one minor, to exercise the lanes of the parallel version.
    static const struct {
        uint32_t major, minor, mult, inc;
    } params[] = {{86, 24, 2, 86}, {52, 43, 86, 88}, {20, 10, 6, 22}, {96, 2, 2, 96}, {2, 1, 2, 2}};
    for (uint32_t seed = 0; seed < 20; seed++) {
        // 2240 bytes are enough for the largest block, Q with 2236.
        std::string data = random_bytes(2240, seed);
        for (const auto &p : params) {
            for (bool mask : {false, true}) {
                // 192 is twice the largest major count in the table, 96.
                uint8_t want[192] = {}, got[192] = {};
                reference_ecc(want, (const uint8_t *)data.data(), p.major, p.minor, p.mult, p.inc,
                              mask);
                cue_compute_ecc_block(got, (const uint8_t *)data.data(), p.major, p.minor, p.mult,
                                      p.inc, mask);
                EXPECT_EQ(hex(got, 2 * p.major), hex(want, 2 * p.major))
                    << p.major << "/" << p.minor << " mask " << mask << " seed " << seed;
            }
        }
    }
}

// Generated sectors (MODE1/2048, MODE2/2048, MODE2/2324 and gaps) are
// valid ECMA-130 sectors for the independent checker, and equal what the
// encoder makes of the same user data.
TEST(CueSector, GeneratedSectorsMatchTheEncoder)
{
    // kind is the encoder's name for the sector type and also the stem of the user data file that
    // the sheet refers to.
    static const struct {
        const char *kind, *mode;
        size_t user;
    } kinds[] = {
        {"mode1", "MODE1/2048", 2048},
        {"form1", "MODE2/2048", 2048},
        {"form2", "MODE2/2324", 2324},
    };
    const uint32_t n = 12;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        std::string user = random_bytes(k.user * n, 7);
        std::string bin = cue_test_path(std::string(k.kind) + ".user");
        cue_test_write(bin, user);
        std::string encoded = cue_test_path(std::string(k.kind) + ".enc");
        // The encoder must start at LBA 150 as well, or the headers would differ: they hold the
        // LBA plus 150 frames, so the first sector carries 00:04:00.
        ASSERT_TRUE(cue_test_run({python, encoder(), "encode", k.kind, bin, encoded, "150"}));
        // A 2-second pregap puts the first stored sector at LBA 150.
        CdromCueImage *img = open_sheet("FILE \"" + std::string(k.kind) +
                                        ".user\" BINARY\n"
                                        "TRACK 01 " +
                                        k.mode +
                                        "\nPREGAP 00:02:00\n"
                                        "INDEX 01 00:00:00\n");
        ASSERT_NE(img, nullptr);
        std::string ours = raw_sectors(img, 150, n);
        // Compared through EXPECT_TRUE so that a mismatch doesn't print 28224 bytes of binary
        // data.
        EXPECT_TRUE(ours == cue_test_read(encoded)) << "raw sectors differ from the encoder's";
        expect_valid(ours, k.kind, 150);
        for (uint32_t i = 0; i < n; i++) {
            // The same MODE2/2352 track mode is passed for all three kinds, and mode 1 sectors
            // must validate under it too.
            EXPECT_EQ(cue_validate_raw_data_sector((const uint8_t *)ours.data() + i * 2352,
                                                   CDROM_TRACK_MODE2_2352),
                      0);
        }
        // Gap sectors: zero user data in a valid sector of the track's kind.
        std::string gap = raw_sectors(img, 0, 3) + raw_sectors(img, 149, 1);
        // The gap holds LBAs 0 to 2 and then 149. The checker expects consecutive addresses, so
        // the two runs are checked separately. A form 2 track has form 1 sectors in its gap.
        expect_valid(gap.substr(0, 3 * 2352), k.kind == std::string("mode1") ? "mode1" : "form1",
                     0);
        expect_valid(gap.substr(3 * 2352), k.kind == std::string("mode1") ? "mode1" : "form1", 149);
        uint8_t data[2048];
        // LBA 155 is stored sector 5 behind the 150-sector pregap. A data read returns 2048 bytes,
        // so a track with 2324 user bytes per sector refuses it.
        if (k.user == 2048) {
            ASSERT_EQ(cdrom_cue_read_data_sector(img, 0, data), 0);
            EXPECT_EQ(std::string((const char *)data, 2048), std::string(2048, '\0'));
            ASSERT_EQ(cdrom_cue_read_data_sector(img, 155, data), 0);
            EXPECT_TRUE(std::string((const char *)data, 2048) == user.substr(5 * 2048, 2048));
        } else {
            EXPECT_EQ(cdrom_cue_read_data_sector(img, 155, data), CDROM_CUE_EINVAL);
        }
        cdrom_cue_close(img);
    }
}

// A MODE1/2352 BIN from the encoder: its user data reads back, the stored
// sectors are the ones a MODE1/2048 file of the same data yields, and
// damage is caught where the format covers it.
TEST(CueSector, StoredRawSectorsChecked)
{
    const uint32_t n = 8;
    std::string user = random_bytes(2048 * n, 11);
    cue_test_write(cue_test_path("u.iso"), user);
    ASSERT_TRUE(cue_test_run(
        {python, encoder(), "encode", "mode1", cue_test_path("u.iso"), cue_test_path("m1.bin")}));
    std::string form_user = random_bytes(2048 * 2, 12) + random_bytes(2324 * 2, 13);
    cue_test_write(cue_test_path("f1.user"), form_user.substr(0, 4096));
    cue_test_write(cue_test_path("f2.user"), form_user.substr(4096));
    ASSERT_TRUE(cue_test_run(
        {python, encoder(), "encode", "form1", cue_test_path("f1.user"), cue_test_path("f1.bin")}));
    // Encoding starts at LBA 2 so that f1.bin followed by f2.bin has continuous addresses 0 to 3.
    ASSERT_TRUE(cue_test_run({python, encoder(), "encode", "form2", cue_test_path("f2.user"),
                              cue_test_path("f2.bin"), "2"}));
    std::string m1 = cue_test_read(cue_test_path("m1.bin"));
    ASSERT_EQ(m1.size(), 2352u * n);

    // Both images are open at once, so this sheet gets its own name instead of the default
    // disc.cue.
    CdromCueImage *cooked = open_sheet(one_track("u.iso", "MODE1/2048"), "cooked.cue");
    ASSERT_NE(cooked, nullptr);
    CdromCueImage *img = open_sheet(one_track("m1.bin", "MODE1/2352"));
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(raw_sectors(img, 0, n) == raw_sectors(cooked, 0, n));
    for (uint32_t lba = 0; lba < n; lba++) {
        uint8_t a[2048];
        ASSERT_EQ(cdrom_cue_read_data_sector(img, lba, a), 0);
        EXPECT_TRUE(std::string((const char *)a, 2048) == user.substr(lba * 2048, 2048)) << lba;
    }
    cdrom_cue_close(img);
    cdrom_cue_close(cooked);

    // One changed byte per row, in sector 3 of a copy of the BIN.
    static const struct {
        const char *what;
        // Offset within the 2352-byte sector: sync 0, header 12, user data 16, EDC 2064, reserved
        // 2068, P 2076, Q 2248. The mode byte at 15 is 1, so XOR with 2 makes it 3 and XOR with 1
        // makes it 0.
        size_t offset;
        uint8_t value; // XORed in
        int want;
        bool reparity = false; // P and Q recomputed over the change
    } damage[] = {
        {"user data", 16 + 1000, 0x01, CDROM_CUE_ERR_EDC_ECC},
        {"header", 13, 0x01, CDROM_CUE_ERR_EDC_ECC},
        {"EDC", 2065, 0x80, CDROM_CUE_ERR_EDC_ECC},
        {"P parity", 2076 + 100, 0x01, CDROM_CUE_ERR_EDC_ECC},
        {"Q parity", 2248 + 103, 0x40, CDROM_CUE_ERR_EDC_ECC},
        {"reserved zero bytes", 2070, 0x55, CDROM_CUE_ERR_EDC_ECC},
        {"reserved bytes under their parity", 2070, 0x55, 0, true},
        {"sync", 5, 0x01, CDROM_CUE_ERR_SYNC},
        {"mode byte 3", 15, 0x02, CDROM_CUE_ERR_SYNC},
        {"mode byte 0", 15, 0x01, CDROM_CUE_ERR_SYNC},
    };
    for (const auto &d : damage) {
        SCOPED_TRACE(d.what);
        std::string bad = m1;
        bad[3 * 2352 + d.offset] ^= (char)d.value;
        // The reserved bytes lie after the span the EDC covers but inside that of the parity. Once
        // the parity fits the changed byte nothing contradicts it, and the sector passes.
        if (d.reparity) {
            uint8_t *s3 = (uint8_t *)&bad[3 * 2352];
            // P has to come first: Q covers 2236 bytes from offset 12, up to 2247, and so includes
            // the P bytes just written. Mode 1 parity covers the header, hence no mask.
            cue_compute_ecc_block(s3 + 2076, s3 + 12, 86, 24, 2, 86, false);
            cue_compute_ecc_block(s3 + 2248, s3 + 12, 52, 43, 86, 88, false);
        }
        cue_test_write(cue_test_path("bad.bin"), bad);
        img = open_sheet(one_track("bad.bin", "MODE1/2352"));
        ASSERT_NE(img, nullptr);
        uint8_t buf[CDROM_CUE_READ_CD_MAX];
        int len = 0;
        EXPECT_EQ(cdrom_cue_read_raw_sector(img, 3, buf), d.want);
        EXPECT_EQ(cdrom_cue_read_data_sector(img, 3, buf), d.want);
        EXPECT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x10, 0, buf, &len), d.want);
        // Only the Q sub-channel is asked for, yet damage in the main data is still reported: the
        // sector is checked whichever fields are returned.
        EXPECT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x00, 2, buf, &len), d.want);
        // The intact neighbour still reads, so the error stays with the damaged sector.
        EXPECT_EQ(cdrom_cue_read_data_sector(img, 2, buf), 0);
        cdrom_cue_close(img);
    }

    // Mode 2: form 1 and form 2 sectors on a MODE2/2352 track.
    std::string f1 = cue_test_read(cue_test_path("f1.bin"));
    std::string f2 = cue_test_read(cue_test_path("f2.bin"));
    ASSERT_EQ(f1.size() + f2.size(), 4u * 2352);
    // Sectors 0 and 1 are form 1, 2 and 3 are form 2. The track mode matters too: the same damaged
    // form 2 sector fails on a MODE2/2352 track and passes on a MODE1/2352 one.
    static const struct {
        const char *what;
        int sector;
        size_t offset;
        uint8_t value;
        const char *mode;
        int want;
    } m2[] = {
        {"intact", 0, 0, 0, "MODE2/2352", 0},
        {"form 1 data", 1, 500, 0x01, "MODE2/2352", CDROM_CUE_ERR_EDC_ECC},
        {"form 1 header (not covered)", 1, 12, 0x01, "MODE2/2352", 0},
        {"form 1 parity", 0, 2300, 0x01, "CDI/2352", CDROM_CUE_ERR_EDC_ECC},
        {"form 2 data", 2, 600, 0x01, "MODE2/2352", CDROM_CUE_ERR_EDC_ECC},
        {"form 2 data on a MODE1/2352 track", 2, 600, 0x01, "MODE1/2352", 0},
        {"differing submodes", 1, 22, 0x01, "MODE2/2352", 0},
        {"form 2 sync", 3, 1, 0x01, "MODE2/2352", CDROM_CUE_ERR_SYNC},
    };
    for (const auto &d : m2) {
        SCOPED_TRACE(d.what);
        std::string bin = f1 + f2;
        bin[d.sector * 2352 + d.offset] ^= (char)d.value;
        // Byte 22 is the second copy of the submode at byte 18. When the copies disagree the form
        // is unclear, and neither EDC nor parity is applied.
        if (d.sector == 1 && d.offset == 22) {
            bin[1 * 2352 + 600] ^= 0x10; // unchecked, so the data damage passes too
        }
        cue_test_write(cue_test_path("m2.bin"), bin);
        img = open_sheet(one_track("m2.bin", d.mode));
        ASSERT_NE(img, nullptr);
        uint8_t raw[2352];
        EXPECT_EQ(cdrom_cue_read_raw_sector(img, (uint32_t)d.sector, raw), d.want);
        cdrom_cue_close(img);
    }
    // A form 2 sector without EDC (0) passes; with a wrong one it does not.
    std::string bin = f1 + f2;
    // The form 2 EDC sits at 2348, after 16 + 8 + 2324 bytes. Sector 3 also gets a changed data
    // byte, which shows that a zero EDC switches the check off; sector 2 keeps a nonzero EDC with
    // one bit flipped.
    memset(&bin[3 * 2352 + 2348], 0, 4);
    bin[3 * 2352 + 100] ^= 0x01;
    bin[2 * 2352 + 2349] ^= 0x01;
    cue_test_write(cue_test_path("m2.bin"), bin);
    img = open_sheet(one_track("m2.bin", "MODE2/2352"));
    ASSERT_NE(img, nullptr);
    uint8_t raw[2352], data[2048];
    EXPECT_EQ(cdrom_cue_read_raw_sector(img, 3, raw), 0);
    EXPECT_EQ(cdrom_cue_read_raw_sector(img, 2, raw), CDROM_CUE_ERR_EDC_ECC);
    ASSERT_EQ(cdrom_cue_read_data_sector(img, 0, data), 0);
    EXPECT_TRUE(std::string((const char *)data, 2048) == form_user.substr(0, 2048));
    cdrom_cue_close(img);
}

// The Q sub-channel of every kind of sector, its CRC from crcmod.
TEST(CueSector, QSubchannel)
{
    cue_test_write(cue_test_path("a.bin"), cue_test_pattern(2048 * 10 + 2352 * 20));
    CdromCueImage *img = open_sheet(
        "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
        "FLAGS DCP PRE\nPREGAP 00:00:03\nINDEX 00 00:00:10\nINDEX 01 00:00:14\nINDEX 02 00:00:20\n"
        "POSTGAP 00:00:02\n");
    ASSERT_NE(img, nullptr);
    // Pins the layout the rows below rely on. The three generated pregap sectors shift what
    // follows, so file times 14 and 20 become LBA 17 and 23, and the postgap takes 33 and 34.
    ASSERT_EQ(cue_test_digest(img), "T01 m2 [0,0,10) T02 m0 [10,17,35) | 1.1@0+10:f0/0 "
                                    "2.0@10+3:gP 2.0@13+4:f0/20480P 2.1@17+6:f0/29888 "
                                    "2.2@23+10:f0/44000 2.2@33+2:gQ");
    static const struct {
        uint32_t lba;
        // Control and ADR, track, index, relative MSF, a zero byte, absolute MSF, all in BCD. At
        // LBA 13 the relative time is 17 - 13 = 4 frames, and the absolute one is 13 + 150 = 163
        // frames, 00:02:13.
        const char *q; // bytes 0-9 in hex
        bool p;
    } rows[] = {
        {0, "41010100000000000200", false},  {9, "41010100000900000209", false},
        {10, "31020000000700000210", true}, // generated pregap counts down
        {13, "31020000000400000213", true}, // stored INDEX 00
        {16, "31020000000100000216", true},  {17, "31020100000000000217", false},
        {22, "31020100000500000222", false}, {23, "31020200000600000223", false},
        {34, "31020200001700000234", false}, // postgap keeps the last index
    };
    std::vector<std::string> argv = {python, encoder(), "qcrc"};
    std::vector<std::string> got;
    for (const auto &r : rows) {
        uint8_t q[12];
        // Starts as the opposite of the expected flag, so a call that leaves it unset fails.
        bool p = !r.p;
        cue_build_q_subchannel(img, cdrom_cue_find_extent(img, r.lba), r.lba, q, &p);
        EXPECT_EQ(hex(q, 10), r.q) << r.lba;
        EXPECT_EQ(p, r.p) << r.lba;
        // The ten-byte prefixes are gathered for a single run of the script, which answers with
        // one CRC per line in the same order as got.
        argv.push_back(hex(q, 10));
        got.push_back(hex(q + 10, 2));
        if (r.lba == 0) {
            // One complete value is written out, so the CRC's byte order is pinned without the
            // script as well.
            EXPECT_EQ(hex(q, 12), "410101000000000002002832");
        }
    }
    std::string out;
    ASSERT_TRUE(cue_test_run(argv, &out));
    EXPECT_EQ(lines(out), got);

    // An LBA far into a long disc keeps its MSF.
    CdromCueExtent far = img->extents[0];
    uint8_t q[12];
    // The disc has only 35 sectors, so a copied extent stands in for a lookup. The absolute frame
    // is 4500 * 75 + 1, or 75:00:01, and a null P flag pointer is accepted.
    cue_build_q_subchannel(img, &far, 4500 * 75 - 150 + 1, q, nullptr);
    EXPECT_EQ(hex(q + 7, 3), "750001");
    cdrom_cue_close(img);
}

TEST(CueSector, ReadCdLengthsAndFields)
{
    // Mode 1 0-9, MODE2/2048 10-14, MODE2/2324 15-19, audio 20-29, CDG 30-33.
    std::string a = cue_test_pattern(2048 * 10 + 2048 * 5 + 2324 * 5 + 2352 * 10, 1);
    // A CDG sector is stored as 2352 bytes of audio followed by 96 bytes of subcode.
    std::string cdg = cue_test_pattern(2448 * 4, 9);
    cue_test_write(cue_test_path("a.bin"), a);
    cue_test_write(cue_test_path("g.bin"), cdg);
    CdromCueImage *img = open_sheet(
        "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE2/2048\n"
        "INDEX 01 00:00:10\nTRACK 03 MODE2/2324\nINDEX 01 00:00:15\nTRACK 04 AUDIO\n"
        "INDEX 01 00:00:20\nFILE \"g.bin\" BINARY\nTRACK 05 CDG\nINDEX 01 00:00:00\n");
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->total_sectors, 34u);
    static const struct {
        uint32_t lba, count;
        // Flag bits select sync (0x80), sub-header (0x40), header (0x20), user data (0x10), EDC
        // and parity (0x08) and C2 (0x06). 0xB0 on mode 1 is thus 12 + 4 + 2048 = 2064. subch adds
        // 96 bytes for 1 or 4 and 16 for 2.
        uint8_t flags, subch;
        // Bytes per sector, not for the whole range, or a negative error. A range may cross tracks
        // while the lengths agree: LBAs 9 and 10 both have 2048 user bytes, but 14 and 15 have
        // 2048 and 2324.
        int len;
    } rows[] = {
        {0, 10, 0xF8, 0, 2352},
        {0, 10, 0x10, 0, 2048},
        {0, 10, 0x08, 0, CDROM_CUE_EINVAL},
        {0, 10, 0x06, 0, CDROM_CUE_EINVAL}, // C2 code 11
        {0, 10, 0x10, 3, CDROM_CUE_EINVAL},
        {0, 10, 0x10, 5, CDROM_CUE_EINVAL},
        {0, 10, 0x40, 0, 8},
        {0, 10, 0x48, 0, 296},
        {0, 10, 0xB0, 0, 2064},
        {0, 10, 0xFA, 1, 2352 + 294 + 96},
        {0, 10, 0xFC, 2, 2352 + 296 + 16},
        {0, 10, 0x00, 4, 96},
        {0, 10, 0x00, 0, 0},
        {9, 2, 0x10, 0, 2048},
        {14, 2, 0x10, 0, CDROM_CUE_ERR_MIXED_LENGTH},
        {9, 2, 0xF8, 0, 2352},
        {10, 5, 0xF8, 0, 2352},
        {10, 5, 0x58, 0, 2336},
        {10, 5, 0x50, 0, 2056},
        {15, 5, 0xF8, 0, 2352},
        {15, 5, 0x58, 0, 2336},
        {15, 5, 0x18, 0, 2328},
        {19, 2, 0x10, 0, CDROM_CUE_ERR_MIXED_LENGTH},
        {20, 10, 0x10, 0, 2352},
        {20, 14, 0x08, 2, 2368},
        {20, 10, 0x00, 1, 96},
        {34, 1, 0x10, 0, CDROM_CUE_EINVAL},
        {0, 0, 0x10, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(cdrom_cue_calc_read_cd_len(img, r.lba, r.count, r.flags, r.subch), r.len)
            << r.lba << "+" << r.count << " flags " << std::hex << (int)r.flags << " subch "
            << (int)r.subch;
    }
    EXPECT_EQ(cdrom_cue_calc_read_cd_len(nullptr, 0, 1, 0x10, 0), 0);

    // Every flag combination: the sector composed is as long as computed.
    uint8_t buf[CDROM_CUE_READ_CD_MAX + 64];
    // One sector from each of the five tracks.
    for (uint32_t lba : {0u, 12u, 17u, 25u, 31u}) {
        // Steps by 2 because bit 0 selects no field.
        for (int flags = 0; flags < 256; flags += 2) {
            for (uint8_t subch : {0, 1, 2, 4}) {
                int want = cdrom_cue_calc_read_cd_len(img, lba, 1, (uint8_t)flags, subch);
                // The fill value lets the check of buf[len] below catch a write just past the
                // reported length.
                memset(buf, 0xAB, sizeof(buf));
                int len = -1;
                int r = cdrom_cue_read_cd_sector(img, lba, (uint8_t)flags, subch, buf, &len);
                // Refusal by both is agreement, whatever the codes. If only one refuses, the
                // checks below fail.
                if (want < 0 && r < 0) {
                    continue;
                }
                if ((flags & 0xF8) == 0x08 && !cdrom_cue_lba_is_audio(img, lba)) {
                    continue; // refused by the length; composed as asked
                }
                ASSERT_EQ(r, 0) << lba << " " << flags << " " << (int)subch;
                EXPECT_EQ(len, want) << lba << " " << flags << " " << (int)subch;
                EXPECT_EQ(buf[len], 0xAB);
            }
        }
    }

    // Field order and contents.
    uint8_t raw[2352], data[2048];
    int len;
    ASSERT_EQ(cdrom_cue_read_raw_sector(img, 3, raw), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 3, 0xF8, 0, buf, &len), 0);
    EXPECT_EQ(memcmp(buf, raw, 2352), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x48, 0, buf, &len), 0);
    // Mode 1 has no sub-header, so 0x40 returns the first 8 bytes of user data. The 288 bytes that
    // follow are the EDC, the reserved bytes and both parities.
    EXPECT_EQ(memcmp(buf, raw + 16, 8), 0);
    EXPECT_EQ(memcmp(buf + 8, raw + 2064, 288), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x30, 0, buf, &len), 0);
    EXPECT_EQ(memcmp(buf, raw + 12, 4), 0);
    ASSERT_EQ(cdrom_cue_read_data_sector(img, 3, data), 0);
    EXPECT_EQ(memcmp(buf + 4, data, 2048), 0);
    EXPECT_EQ(memcmp(data, a.data() + 3 * 2048, 2048), 0);
    ASSERT_EQ(cdrom_cue_read_raw_sector(img, 12, raw), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 12, 0x58, 0, buf, &len), 0);
    EXPECT_EQ(memcmp(buf, raw + 16, 2056), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 12, 0x08, 0, buf, &len), 0);
    // The EDC bit alone is refused by the length calculation for data sectors but composed here: 4
    // bytes of EDC and 276 of parity.
    EXPECT_EQ(memcmp(buf, raw + 2072, 280), 0);
    // LBA 12 is the third sector of track 2, whose data follows the ten mode 1 sectors in the
    // file. The 24 bytes before it are sync, header and sub-header.
    EXPECT_EQ(memcmp(raw + 24, a.data() + 10 * 2048 + 2 * 2048, 2048), 0);
    ASSERT_EQ(cdrom_cue_read_raw_sector(img, 17, raw), 0);
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 17, 0x18, 0, buf, &len), 0);
    EXPECT_EQ(memcmp(buf, raw + 24, 2328), 0);
    EXPECT_EQ(memcmp(raw + 24, a.data() + 15 * 2048 + 2 * 2324, 2324), 0);

    // C2 bytes are zero; Q is 12 bytes, three zeros and the P flag; raw P-W
    // interleaves P and Q bit by bit over R-W.
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 25, 0x14, 2, buf, &len), 0);
    ASSERT_EQ(len, 2352 + 296 + 16);
    // Audio starts in the file at 15 * 2048 + 5 * 2324 = 42340.
    EXPECT_EQ(memcmp(buf, a.data() + 42340 + 5 * 2352, 2352), 0);
    EXPECT_EQ(std::string((const char *)buf + 2352, 296), std::string(296, '\0'));
    uint8_t q[12];
    cue_build_q_subchannel(img, cdrom_cue_find_extent(img, 25), 25, q, nullptr);
    // Sub-channel data comes last, after 2352 bytes of audio and 296 of C2.
    EXPECT_EQ(memcmp(buf + 2648, q, 12), 0);
    EXPECT_EQ(hex(buf + 2660, 4), "00000000");
    for (uint32_t lba : {25u, 31u}) {
        ASSERT_EQ(cdrom_cue_read_cd_sector(img, lba, 0x00, 1, buf, &len), 0);
        ASSERT_EQ(len, 96);
        cue_build_q_subchannel(img, cdrom_cue_find_extent(img, lba), lba, q, nullptr);
        const uint8_t *rw = (const uint8_t *)cdg.data() + (lba - 30) * 2448 + 2352;
        for (int i = 0; i < 96; i++) {
            // Each of the 96 bytes carries one Q bit in bit 6, most significant first: byte 9
            // takes bit 6 of q[1]. Bit 7 is P, which is clear because neither sector is in a
            // pregap.
            uint8_t want = (uint8_t)(((q[i / 8] >> (7 - i % 8)) & 1) << 6);
            // The mask drops the stored P and Q bits in favour of the generated ones. The plain
            // audio track has no subcode and contributes zeros.
            want |= lba >= 30 ? rw[i] & 0x3F : 0;
            EXPECT_EQ(buf[i], want) << lba << " byte " << i;
        }
        ASSERT_EQ(cdrom_cue_read_cd_sector(img, lba, 0x00, 4, buf, &len), 0);
        // Selection 4 gives the 96 stored bytes unchanged, upper two bits included.
        EXPECT_EQ(std::string((const char *)buf, 96),
                  lba >= 30 ? std::string((const char *)rw, 96) : std::string(96, '\0'));
    }
    // The CD+G sector itself is the 2352 bytes before its subcode.
    ASSERT_EQ(cdrom_cue_read_cd_sector(img, 32, 0x10, 0, buf, &len), 0);
    EXPECT_EQ(memcmp(buf, cdg.data() + 2 * 2448, 2352), 0);
    EXPECT_EQ(cdrom_cue_read_cd_sector(img, 34, 0x10, 0, buf, &len), CDROM_CUE_EINVAL);
    EXPECT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x16, 0, buf, &len), CDROM_CUE_EINVAL);
    EXPECT_EQ(cdrom_cue_read_cd_sector(img, 3, 0x10, 3, buf, &len), CDROM_CUE_EINVAL);
    EXPECT_EQ(cdrom_cue_read_data_sector(img, 25, data), CDROM_CUE_EINVAL);
    EXPECT_EQ(cdrom_cue_read_raw_sector(img, 34, raw), CDROM_CUE_EINVAL);
    cdrom_cue_close(img);
}

// Bytes past the end of a track file (a file cut while the image is open)
// read as zeros; a failing host read is -5.
TEST(CueSector, ShortFilesAndFailedReads)
{
    std::string path = cue_test_path("a.bin");
    cue_test_write(path, cue_test_pattern(2048 * 10, 4));
    CdromCueImage *img = open_sheet(one_track("a.bin", "MODE1/2048"));
    ASSERT_NE(img, nullptr);
    // The image was opened at its full ten sectors, so its layout doesn't change. The cut leaves
    // 100 bytes of sector 5 and nothing of sector 9.
    ASSERT_EQ(truncate(path.c_str(), 2048 * 5 + 100), 0);
    uint8_t data[2048];
    // A nonzero fill shows that the zeros come from the reader and were not there before.
    memset(data, 0xAB, sizeof(data));
    ASSERT_EQ(cdrom_cue_read_data_sector(img, 5, data), 0);
    EXPECT_EQ(std::string((const char *)data + 100, 1948), std::string(1948, '\0'));
    EXPECT_EQ(memcmp(data, cue_test_pattern(2048 * 10, 4).data() + 5 * 2048, 100), 0);
    ASSERT_EQ(cdrom_cue_read_data_sector(img, 9, data), 0);
    EXPECT_EQ(std::string((const char *)data, 2048), std::string(2048, '\0'));

    CloseHandle(img->files[0].handle);
    // On Linux this file opens normally, but reading it at offset 0 fails because nothing is
    // mapped there. That gives a real host read error without any mock.
    img->files[0].handle = CreateFileA("/proc/self/mem", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(img->files[0].handle, INVALID_HANDLE_VALUE);
    uint8_t buf[CDROM_CUE_READ_CD_MAX];
    int len;
    EXPECT_EQ(cdrom_cue_read_data_sector(img, 0, data), CDROM_CUE_EIO);
    EXPECT_EQ(cdrom_cue_read_raw_sector(img, 0, buf), CDROM_CUE_EIO);
    // No field is requested and the result would be empty, yet the sector is still read and the
    // failure reported.
    EXPECT_EQ(cdrom_cue_read_cd_sector(img, 0, 0x00, 0, buf, &len), CDROM_CUE_EIO);
    cdrom_cue_close(img);
}

// An ISO made by xorriso reads back byte for byte as a MODE1/2048 track.
TEST(CueRealImages, XorrisoIso)
{
    // Without the tool the test returns early and counts as passed.
    if (!cue_test_have("xorriso")) {
        return;
    }
    std::string tree = cue_test_path("tree");
    ASSERT_EQ(g_mkdir_with_parents((tree + "/dir").c_str(), 0755), 0);
    cue_test_write(tree + "/readme.txt", "a file on a CD\n");
    cue_test_write(tree + "/dir/big.bin", random_bytes(300000, 5));
    std::string iso = cue_test_path("x.iso");
    ASSERT_TRUE(
        cue_test_run({"xorriso", "-as", "mkisofs", "-quiet", "-V", "ZUVO_CUE", "-o", iso, tree}));
    std::string bytes = cue_test_read(iso);
    ASSERT_EQ(bytes.size() % 2048, 0u);
    CdromCueImage *img = open_sheet(one_track("x.iso", "MODE1/2048"));
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->total_sectors, bytes.size() / 2048);
    std::string back;
    uint8_t data[2048];
    for (uint32_t lba = 0; lba < img->total_sectors; lba++) {
        ASSERT_EQ(cdrom_cue_read_data_sector(img, lba, data), 0);
        back.append((const char *)data, 2048);
    }
    EXPECT_TRUE(back == bytes);
    // Sector 16 holds the first ISO 9660 volume descriptor: a type byte, then this identifier. It
    // shows that xorriso produced a real file system.
    EXPECT_EQ(back.substr(16 * 2048 + 1, 5), "CD001");
    cdrom_cue_close(img);
}

// An all-2352 sheet (MODE1/2352 from the encoder, then an audio track made
// by sox) split by bchunk gives the bytes our reader gives.
TEST(CueRealImages, BchunkSplitsTheSameBytes)
{
    if (!cue_test_have("bchunk") || !cue_test_have("sox")) {
        return;
    }
    std::string user = random_bytes(2048 * 6, 21);
    cue_test_write(cue_test_path("u.iso"), user);
    ASSERT_TRUE(cue_test_run(
        {python, encoder(), "encode", "mode1", cue_test_path("u.iso"), cue_test_path("d.bin")}));
    // Headerless 16-bit little-endian stereo, the sample layout of an audio track. -D turns dither
    // off, so the samples are the plain sine.
    ASSERT_TRUE(cue_test_run({"sox",   "-D",    "-R",   "-n",
                              "-r",    "44100", "-c",   "2",
                              "-b",    "16",    "-e",   "signed-integer",
                              "-L",    "-t",    "raw",  cue_test_path("a.raw"),
                              "synth", "0.16",  "sine", "300"}));
    std::string audio = cue_test_read(cue_test_path("a.raw"));
    // Trimmed to whole sectors, since a partial last one would not fit the track.
    audio.resize(audio.size() / 2352 * 2352);
    ASSERT_GE(audio.size(), 2352u * 10);
    cue_test_write(cue_test_path("mixed.bin"), cue_test_read(cue_test_path("d.bin")) + audio);
    std::string sheet = "FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    INDEX 01 00:00:06\n";
    // bchunk reads the sheet from disk below, so it needs a known name and both programs work from
    // the same file.
    CdromCueImage *img = open_sheet(sheet, "mixed.cue");
    ASSERT_NE(img, nullptr);
    ASSERT_TRUE(cue_test_run(
        {"bchunk", cue_test_path("mixed.bin"), cue_test_path("mixed.cue"), cue_test_path("out")}));
    // bchunk appends a two-digit track number and an extension that depends on the track type to
    // the base name "out".
    std::string iso = cue_test_read(cue_test_path("out01.iso"));
    std::string cdr = cue_test_read(cue_test_path("out02.cdr"));
    std::string data, sound;
    uint8_t buf[2352];
    for (uint32_t lba = 0; lba < img->total_sectors; lba++) {
        // Track 1 covers LBAs 0 to 5. Its user data is collected because bchunk strips sync,
        // header and parity for the ISO, while audio sectors are kept whole.
        if (lba < 6) {
            ASSERT_EQ(cdrom_cue_read_data_sector(img, lba, buf), 0);
            data.append((const char *)buf, 2048);
        } else {
            ASSERT_EQ(cdrom_cue_read_raw_sector(img, lba, buf), 0);
            sound.append((const char *)buf, 2352);
        }
    }
    EXPECT_TRUE(data == user);
    EXPECT_TRUE(iso == data) << "bchunk's ISO differs: " << iso.size() << " bytes";
    // Without its -s switch bchunk copies the audio samples as stored.
    EXPECT_TRUE(cdr == sound) << "bchunk's audio differs: " << cdr.size() << " bytes";
    // Ties both results to the source, so an error shared by bchunk and the reader would still
    // show.
    EXPECT_TRUE(sound == audio);
    cdrom_cue_close(img);
}

} // namespace
