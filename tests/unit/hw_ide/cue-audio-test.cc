// Audio track files: WAVE, AIFF and AIFC files written by sox are taken and
// read back as the samples sox itself decodes; files of another format are
// refused with their values; crafted chunk layouts and sizes are walked
// within the file.
#include "cue-test-util.h"

#include <unistd.h>

namespace
{

// A sine of 0.1 s (17640 bytes of stereo 16-bit: seven whole sectors).
bool sox_make(const std::string &name, int rate = 44100, int channels = 2, int bits = 16,
              const std::vector<std::string> &type = {})
{
    std::vector<std::string> argv = {"sox", "-D",
                                     "-R",  "-n",
                                     "-r",  std::to_string(rate),
                                     "-c",  std::to_string(channels),
                                     "-b",  std::to_string(bits)};
    argv.insert(argv.end(), type.begin(), type.end());
    argv.insert(argv.end(), {cue_test_path(name), "synth", "0.1", "sine", "440", "sine", "660"});
    return cue_test_run(argv);
}

// The little-endian samples sox decodes from NAME.
std::string sox_pcm(const std::string &name)
{
    std::string raw = cue_test_path(name + ".raw");
    EXPECT_TRUE(cue_test_run({"sox", "-D", "-R", cue_test_path(name), "-t", "raw", "-e",
                              "signed-integer", "-b", "16", "-L", raw}));
    return cue_test_read(raw);
}

std::string sheet_for(const std::string &name, const char *type)
{
    return "FILE \"" + name + "\" " + type + "\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
}

// Every sector of the disc as READ CD delivers it.
std::string read_all_audio(CdromCueImage *img)
{
    std::string out;
    uint8_t buf[CDROM_CUE_READ_CD_MAX];
    for (uint32_t lba = 0; lba < img->total_sectors; lba++) {
        int len = 0;
        EXPECT_EQ(cdrom_cue_read_cd_sector(img, lba, 0xF8, 0, buf, &len), 0) << lba;
        EXPECT_EQ(len, 2352);
        out.append((const char *)buf, (size_t)len);
    }
    return out;
}

void le16(std::string &s, unsigned v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
}

void le32(std::string &s, uint32_t v)
{
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

void be16(std::string &s, unsigned v)
{
    s += (char)(v >> 8);
    s += (char)(v & 0xFF);
}

void be32(std::string &s, uint32_t v)
{
    be16(s, v >> 16);
    be16(s, v & 0xFFFF);
}

struct Chunk {
    std::string id, body;
    int64_t size = -1; // the size field; -1: the body's
};

std::string riff(const char *form, const std::vector<Chunk> &chunks, bool big_endian)
{
    std::string body = form;
    for (const auto &c : chunks) {
        body += c.id;
        uint32_t size = c.size < 0 ? (uint32_t)c.body.size() : (uint32_t)c.size;
        if (big_endian) {
            be32(body, size);
        } else {
            le32(body, size);
        }
        body += c.body;
        if (c.body.size() & 1) {
            body += '\0';
        }
    }
    std::string out = big_endian ? "FORM" : "RIFF";
    if (big_endian) {
        be32(out, (uint32_t)body.size());
    } else {
        le32(out, (uint32_t)body.size());
    }
    return out + body;
}

std::string fmt_body(unsigned tag, unsigned ch, uint32_t rate, unsigned bits, bool ext_pcm = true)
{
    std::string b;
    le16(b, tag);
    le16(b, ch);
    le32(b, rate);
    le32(b, rate * ch * bits / 8);
    le16(b, ch * bits / 8);
    le16(b, bits);
    if (tag == 0xFFFE) {
        le16(b, 22);
        le16(b, bits);
        le32(b, 3);
        const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        std::string guid((const char *)pcm, 16);
        if (!ext_pcm) {
            guid[0] = 3; // IEEE float
        }
        b += guid;
    }
    return b;
}

const std::string cd_fmt = fmt_body(1, 2, 44100, 16);
const std::string pcm = cue_test_pattern(2352 * 3);

std::string ext80(uint16_t se, uint64_t mantissa)
{
    std::string s;
    be16(s, se);
    be32(s, (uint32_t)(mantissa >> 32));
    be32(s, (uint32_t)mantissa);
    return s;
}

std::string comm_body(unsigned ch, uint32_t rate, unsigned bits, const char *compression = nullptr)
{
    std::string b;
    be16(b, ch);
    be32(b, 2352 * 3 / 4);
    be16(b, bits);
    // rate = mantissa >> (63 - exponent) with the leading bit at the top
    int e = 31;
    while (e > 0 && !(rate >> e)) {
        e--;
    }
    b += ext80((uint16_t)(16383 + e), (uint64_t)rate << (63 - e));
    if (compression) {
        b += compression;
        b += '\0';
    }
    return b;
}

std::string ssnd_body(uint32_t offset, const std::string &data)
{
    std::string b;
    be32(b, offset);
    be32(b, 0);
    return b + std::string(offset, 'x') + data;
}

TEST(CueAudio, SoxFilesReadAsTheirSamples)
{
    if (!cue_test_have("sox")) {
        return;
    }
    ASSERT_TRUE(sox_make("a.wav"));
    ASSERT_TRUE(sox_make("a.aiff"));
    ASSERT_TRUE(sox_make("a.aifc", 44100, 2, 16, {"-t", "aifc"}));
    // sox writes big-endian AIFC ("NONE") only: the "sowt" form is made from
    // it by relabelling and swapping the samples, and checked by sox reading it.
    std::string aifc = cue_test_read(cue_test_path("a.aifc"));
    size_t none = aifc.find("NONE");
    size_t ssnd = aifc.find("SSND");
    ASSERT_NE(none, std::string::npos);
    ASSERT_NE(ssnd, std::string::npos);
    std::string sowt = aifc;
    sowt.replace(none, 4, "sowt");
    for (size_t i = ssnd + 16; i + 1 < sowt.size(); i += 2) {
        std::swap(sowt[i], sowt[i + 1]);
    }
    cue_test_write(cue_test_path("s.aifc"), sowt);

    std::string samples = sox_pcm("a.wav");
    ASSERT_EQ(samples.size(), 17640u);
    static const struct {
        const char *name, *type;
        bool swapped;
    } rows[] = {
        {"a.wav", "WAVE", false},
        {"a.aiff", "AIFF", true},
        {"a.aifc", "AIFF", true},
        {"s.aifc", "AIFF", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(sox_pcm(row.name) == samples) << "sox decodes other samples";
        std::string msg;
        CdromCueImage *img = cue_test_open_text(sheet_for(row.name, row.type), &msg);
        ASSERT_NE(img, nullptr) << msg;
        EXPECT_EQ(img->files[0].swap_audio_bytes, row.swapped);
        EXPECT_EQ(img->files[0].data_size, 17640);
        EXPECT_EQ(img->total_sectors, 7u); // the partial eighth sector dropped
        EXPECT_TRUE(read_all_audio(img) == samples.substr(0, 7 * 2352)) << "other samples";
        cdrom_cue_close(img);
    }

    // The same samples as big-endian raw audio.
    std::string motorola = samples;
    for (size_t i = 0; i + 1 < motorola.size(); i += 2) {
        std::swap(motorola[i], motorola[i + 1]);
    }
    cue_test_write(cue_test_path("m.bin"), motorola);
    std::string msg;
    CdromCueImage *m = cue_test_open_text(sheet_for("m.bin", "MOTOROLA"), &msg, "m.cue");
    ASSERT_NE(m, nullptr) << msg;
    CdromCueImage *w = cue_test_open_text(sheet_for("a.wav", "WAVE"), &msg, "w.cue");
    ASSERT_NE(w, nullptr) << msg;
    ASSERT_EQ(m->total_sectors, w->total_sectors);
    for (uint8_t flags : {0xF8, 0x10, 0x00}) {
        for (uint32_t lba = 0; lba < m->total_sectors; lba++) {
            uint8_t a[CDROM_CUE_READ_CD_MAX], b[CDROM_CUE_READ_CD_MAX];
            int la = 0, lb = 0;
            ASSERT_EQ(cdrom_cue_read_cd_sector(m, lba, flags, 2, a, &la), 0);
            ASSERT_EQ(cdrom_cue_read_cd_sector(w, lba, flags, 2, b, &lb), 0);
            ASSERT_EQ(la, lb);
            EXPECT_EQ(memcmp(a, b, (size_t)la), 0) << lba;
        }
    }
    cdrom_cue_close(m);
    cdrom_cue_close(w);
}

TEST(CueAudio, OtherFormatsRefusedWithTheirValues)
{
    if (!cue_test_have("sox")) {
        return;
    }
    static const struct {
        const char *name;
        int rate, channels, bits;
        const char *got;
    } rows[] = {
        {"mono.wav", 44100, 1, 16, "fmt=1 ch=1 rate=44100 bits=16"},
        {"48k.wav", 48000, 2, 16, "fmt=1 ch=2 rate=48000 bits=16"},
        {"8bit.wav", 44100, 2, 8, "fmt=1 ch=2 rate=44100 bits=8"},
        {"mono.aiff", 44100, 1, 16, "ch=1 rate=44100 bits=16"},
        {"48k.aiff", 48000, 2, 16, "ch=2 rate=48000 bits=16"},
        {"8bit.aiff", 44100, 2, 8, "ch=2 rate=44100 bits=8"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sox_make(row.name, row.rate, row.channels, row.bits));
        bool wave = g_str_has_suffix(row.name, ".wav");
        std::string msg;
        EXPECT_EQ(cue_test_open_text(sheet_for(row.name, wave ? "WAVE" : "AIFF"), &msg), nullptr);
        EXPECT_EQ(msg, std::string("cdrom-cue: ") + (wave ? "WAVE" : "AIFF") + " '" +
                           cue_test_path(row.name) + "' must be 44100 Hz 16-bit stereo PCM (got " +
                           row.got + ")");
    }
}

TEST(CueAudio, WaveChunkWalk)
{
    std::string zero_data = riff("WAVE", {{"fmt ", cd_fmt}, {"data", pcm}}, false);
    static const auto list = Chunk{"LIST", std::string(26, 'i')};
    const struct {
        const char *name;
        std::string file;
        // data_offset and data_size, or the message after "'path' "/"in 'path'"
        int64_t offset, size;
        const char *msg;
    } rows[] = {
        {"plain", riff("WAVE", {{"fmt ", cd_fmt}, {"data", pcm}}, false), 44, 7056, nullptr},
        {"data before fmt", riff("WAVE", {{"data", pcm}, {"fmt ", cd_fmt}}, false), 20, 7056,
         nullptr},
        {"LIST between", riff("WAVE", {{"fmt ", cd_fmt}, list, {"data", pcm}}, false), 78, 7056,
         nullptr},
        {"odd chunk padded",
         riff("WAVE", {{"junk", "abc"}, {"fmt ", cd_fmt}, {"data", pcm}}, false), 56, 7056,
         nullptr},
        {"extensible PCM",
         riff("WAVE", {{"fmt ", fmt_body(0xFFFE, 2, 44100, 16)}, {"data", pcm}}, false), 68, 7056,
         nullptr},
        {"data longer than the file",
         riff("WAVE", {{"fmt ", cd_fmt}, {"data", pcm, 0x7FFFFFF0}}, false), 44, 7056, nullptr},
        {"extensible float",
         riff("WAVE", {{"fmt ", fmt_body(0xFFFE, 2, 44100, 16, false)}, {"data", pcm}}, false), 0,
         0, "WAVE '%P' must be 44100 Hz 16-bit stereo PCM (got fmt=65534 ch=2 rate=44100 bits=16)"},
        {"zero-size chunk before fmt",
         riff("WAVE", {{"junk", ""}, {"fmt ", cd_fmt}, {"data", pcm}}, false), 0, 0,
         "WAVE '%P' missing fmt or data chunk"},
        {"no data", riff("WAVE", {{"fmt ", cd_fmt}, list, list}, false), 0, 0,
         "WAVE '%P' missing fmt or data chunk"},
        {"fmt chunk of 14", riff("WAVE", {{"fmt ", cd_fmt.substr(0, 14)}, {"data", pcm}}, false), 0,
         0, "truncated WAVE fmt chunk in '%P'"},
        {"fmt past the end",
         riff("WAVE", {{"junk", std::string(20, 'j')}, {"fmt ", cd_fmt.substr(0, 4), 16}}, false),
         0, 0, "truncated WAVE fmt chunk in '%P'"},
        {"43 bytes", zero_data.substr(0, 43), 0, 0, "'%P' is too small to be a valid WAVE file"},
        {"RIFX", "RIFX" + zero_data.substr(4), 0, 0, "'%P' does not have a RIFF/WAVE header"},
        {"AVI", zero_data.substr(0, 8) + "AVI " + zero_data.substr(12), 0, 0,
         "'%P' does not have a RIFF/WAVE header"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = cue_test_path("t.wav");
        cue_test_write(path, row.file);
        std::string msg;
        CdromCueImage *img = cue_test_open_text(sheet_for("t.wav", "WAVE"), &msg);
        if (row.msg) {
            EXPECT_EQ(img, nullptr);
            std::string want = std::string("cdrom-cue: ") + row.msg;
            want.replace(want.find("%P"), 2, path);
            EXPECT_EQ(msg, want);
        } else if (img) {
            EXPECT_EQ(img->files[0].data_offset, row.offset);
            EXPECT_EQ(img->files[0].data_size, row.size);
            EXPECT_EQ(img->extents[0].file_offset, row.offset);
            EXPECT_EQ(img->total_sectors, 3u);
            uint8_t raw[2352];
            ASSERT_EQ(cdrom_cue_read_raw_sector(img, 2, raw), 0);
            EXPECT_EQ(memcmp(raw, pcm.data() + 2 * 2352, 2352), 0);
        } else {
            ADD_FAILURE() << msg;
        }
        cdrom_cue_close(img);
    }

    // The walk ends after 1024 chunks.
    std::vector<Chunk> many(1024, Chunk{"junk", "ab"});
    many.push_back({"fmt ", cd_fmt});
    many.push_back({"data", pcm});
    cue_test_write(cue_test_path("t.wav"), riff("WAVE", many, false));
    std::string msg;
    EXPECT_EQ(cue_test_open_text(sheet_for("t.wav", "WAVE"), &msg), nullptr);
    EXPECT_EQ(msg, "cdrom-cue: WAVE '" + cue_test_path("t.wav") + "' missing fmt or data chunk");
    many.erase(many.begin(), many.begin() + 2); // fmt and data are chunks 1023 and 1024
    cue_test_write(cue_test_path("t.wav"), riff("WAVE", many, false));
    CdromCueImage *img = cue_test_open_text(sheet_for("t.wav", "WAVE"), &msg);
    EXPECT_NE(img, nullptr) << msg;
    cdrom_cue_close(img);
}

TEST(CueAudio, AiffChunkWalkAndRate)
{
    static const struct {
        uint16_t se;
        uint64_t mantissa;
        uint32_t value;
    } rates[] = {
        {16398, 0xAC44ull << 48, 44100},        {16398 | 0x8000, 0xAC44ull << 48, 0}, // negative
        {16382, 0x8000000000000000ull, 0}, // 0.5: exponent -1
        {16383, 0x8000000000000000ull, 1},      {16383 + 31, 0xFFFFFFFF00000000ull, 0xFFFFFFFF},
        {16383 + 32, 0x8000000000000000ull, 0}, // 2^32
        {0x7FFF, 0xC000000000000000ull, 0},     // NaN
    };
    for (const auto &r : rates) {
        std::string b = ext80(r.se, r.mantissa);
        EXPECT_EQ(aiff_parse_ext80_u32((const uint8_t *)b.data()), r.value) << r.se;
    }

    const std::string comm = comm_body(2, 44100, 16);
    const std::string ssnd = ssnd_body(0, pcm);
    const struct {
        const char *name;
        std::string file;
        int64_t offset, size;
        bool swapped;
        const char *msg;
    } rows[] = {
        {"plain", riff("AIFF", {{"COMM", comm}, {"SSND", ssnd}}, true), 54, 7056, true, nullptr},
        {"SSND first with an offset",
         riff("AIFF", {{"SSND", ssnd_body(6, pcm)}, {"COMM", comm}}, true), 34, 7056, true,
         nullptr},
        {"AIFC NONE",
         riff("AIFC", {{"COMM", comm_body(2, 44100, 16, "NONE")}, {"SSND", ssnd}}, true), 60, 7056,
         true, nullptr},
        {"AIFC sowt",
         riff("AIFC", {{"COMM", comm_body(2, 44100, 16, "sowt")}, {"SSND", ssnd}}, true), 60, 7056,
         false, nullptr},
        {"SSND longer than the file",
         riff("AIFF", {{"COMM", comm}, {"SSND", ssnd, 0x7FFFFFF0}}, true), 54, 7056, true, nullptr},
        {"AIFC ima4",
         riff("AIFC", {{"COMM", comm_body(2, 44100, 16, "ima4")}, {"SSND", ssnd}}, true), 0, 0,
         false, "unsupported compressed AIFC in '%P'"},
        {"negative rate",
         riff(
             "AIFF",
             {{"COMM", comm.substr(0, 8) + ext80(16398 | 0x8000, 0xAC44ull << 48)}, {"SSND", ssnd}},
             true),
         0, 0, false, "AIFF '%P' must be 44100 Hz 16-bit stereo PCM (got ch=2 rate=0 bits=16)"},
        {"COMM of 16", riff("AIFF", {{"COMM", comm.substr(0, 16)}, {"SSND", ssnd}}, true), 0, 0,
         false, "truncated AIFF COMM chunk in '%P'"},
        {"AIFC COMM of 18", riff("AIFC", {{"COMM", comm}, {"SSND", ssnd}}, true), 0, 0, false,
         "truncated AIFF COMM chunk in '%P'"},
        {"SSND of 6", riff("AIFF", {{"COMM", comm}, {"SSND", ssnd.substr(0, 6)}}, true), 0, 0,
         false, "truncated AIFF SSND chunk in '%P'"},
        {"SSND offset beyond the chunk",
         riff("AIFF", {{"COMM", comm}, {"SSND", ssnd_body(0, "abcd")}}, true)
             .replace(46, 4, std::string("\0\0\0\5", 4)),
         0, 0, false, "invalid AIFF SSND offset in '%P'"},
        {"SSND offset past the end",
         riff("AIFF", {{"COMM", comm}, {"SSND", ssnd_body(0, "abcd"), 0x100000}}, true)
             .replace(46, 4, std::string("\0\0\1\0", 4)),
         0, 0, false, "AIFF SSND offset past EOF in '%P'"},
        {"no SSND", riff("AIFF", {{"COMM", comm}, {"MARK", std::string(30, 'm')}}, true), 0, 0,
         false, "AIFF '%P' missing COMM or SSND chunk"},
        {"zero-size chunk first",
         riff("AIFF", {{"MARK", ""}, {"COMM", comm}, {"SSND", ssnd}}, true), 0, 0, false,
         "AIFF '%P' missing COMM or SSND chunk"},
        {"45 bytes", riff("AIFF", {{"COMM", comm}, {"SSND", ssnd}}, true).substr(0, 45), 0, 0,
         false, "'%P' is too small to be a valid AIFF file"},
        {"8SVX",
         std::string("FORM\0\0\0\x40"
                     "8SVX",
                     12) +
             std::string(60, '\0'),
         0, 0, false, "'%P' does not have a FORM/AIFF header"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = cue_test_path("t.aiff");
        cue_test_write(path, row.file);
        std::string msg;
        CdromCueImage *img = cue_test_open_text(sheet_for("t.aiff", "AIFF"), &msg);
        if (row.msg) {
            EXPECT_EQ(img, nullptr);
            std::string want = std::string("cdrom-cue: ") + row.msg;
            want.replace(want.find("%P"), 2, path);
            EXPECT_EQ(msg, want);
        } else if (img) {
            EXPECT_EQ(img->files[0].data_offset, row.offset);
            EXPECT_EQ(img->files[0].data_size, row.size);
            EXPECT_EQ(img->files[0].swap_audio_bytes, row.swapped);
            EXPECT_EQ(img->total_sectors, 3u);
            uint8_t raw[2352];
            ASSERT_EQ(cdrom_cue_read_raw_sector(img, 1, raw), 0);
            std::string want = pcm.substr(2352, 2352);
            if (row.swapped) {
                for (size_t i = 0; i < want.size(); i += 2) {
                    std::swap(want[i], want[i + 1]);
                }
            }
            EXPECT_TRUE(std::string((const char *)raw, 2352) == want) << "other samples";
        } else {
            ADD_FAILURE() << msg;
        }
        cdrom_cue_close(img);
    }
}

// Host read failures: a file whose reads fail gives -5, never data.
TEST(CueAudio, FailedHostReads)
{
    CdromCueFile f;
    // Offsets of this file are addresses; nothing is mapped at 0.
    f.handle = CreateFileA("/proc/self/mem", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(f.handle, INVALID_HANDLE_VALUE);
    uint8_t buf[16];
    EXPECT_EQ(cue_file_pread(&f, buf, sizeof(buf), 0), -EIO);
    EXPECT_EQ(cue_file_pread(&f, buf, sizeof(buf), -1), -EINVAL);
    static const char text[16] = "mapped bytes";
    ASSERT_EQ(cue_file_pread(&f, buf, sizeof(buf), (int64_t)(uintptr_t)text), 0);
    EXPECT_STREQ((const char *)buf, text);
    f.file_size = 1 << 20;
    Error *err = nullptr;
    EXPECT_FALSE(cue_parse_wave(&f, "mem.wav", &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "cdrom-cue: 'mem.wav' is too small to be a valid WAVE file");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(cue_parse_aiff(&f, "mem.aiff", &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "cdrom-cue: 'mem.aiff' is too small to be a valid AIFF file");
    error_free(err);
    CloseHandle(f.handle);
}

// Reads that fail part way through a header: a pipe holds the first bytes
// and then ends, which the file layer reports as a broken pipe.
TEST(CueAudio, HeaderReadsThatFail)
{
    std::string wave_head = riff("WAVE", {}, false).substr(0, 12);
    std::string aiff_head = riff("AIFF", {}, true).substr(0, 12);
    std::string fmt_hdr = "fmt ", comm_hdr = "COMM", ssnd_hdr = "SSND";
    le32(fmt_hdr, 16);
    be32(comm_hdr, 18);
    be32(ssnd_hdr, 100);
    const struct {
        bool wave;
        std::string bytes;
        const char *msg;
    } rows[] = {
        {true, wave_head, "I/O error reading WAVE 'p.wav'"},
        {true, wave_head + fmt_hdr, "I/O error reading WAVE fmt in 'p.wav'"},
        {false, aiff_head, "I/O error reading AIFF 'p.aiff'"},
        {false, aiff_head + comm_hdr, "I/O error reading AIFF COMM in 'p.aiff'"},
        {false, aiff_head + ssnd_hdr, "I/O error reading AIFF SSND in 'p.aiff'"},
    };
    for (const auto &row : rows) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], row.bytes.data(), row.bytes.size()), (ssize_t)row.bytes.size());
        close(fds[1]);
        CdromCueFile f;
        f.handle = zuvo_win32_file_from_fd(fds[0]);
        f.file_size = 4096;
        Error *err = nullptr;
        bool ok = row.wave ? cue_parse_wave(&f, "p.wav", &err) : cue_parse_aiff(&f, "p.aiff", &err);
        EXPECT_FALSE(ok);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)), std::string("cdrom-cue: ") + row.msg);
        error_free(err);
        CloseHandle(f.handle);
    }
}

} // namespace
