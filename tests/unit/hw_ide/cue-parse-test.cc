// CUE sheets: each sheet of the table either opens with the expected tracks
// and extents or fails with exactly the expected message; FILE names are
// found only inside the sheet's directory; the layout keeps 64-bit file
// offsets and refuses a disc past 32-bit sector numbers; damaged sheets fail
// cleanly or still meet the layout's invariants.
#include "cue-test-util.h"

#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// One row is a whole test case: the track files to create, the text of the sheet, and the one
// string the result is compared with. A row with no files describes a sheet that must be refused
// before a track file matters, or because that file is absent.
struct SheetRow {
    const char *name;
    // Name and size in bytes. The first letter of the name also selects the fill pattern, so a.bin
    // and b.bin are filled from different arguments.
    std::vector<std::pair<std::string, size_t>> files;
    std::string sheet;
    // A digest, or "!" and the message with %C for the sheet's path.
    std::string expect;
};

// Puts the sheet's path in place of each %C, because the path is known only at run time. An empty
// replacement simply removes the marker.
std::string subst(std::string s, const std::string &cue)
{
    // The search starts again from the front after each replacement, so the loop ends only as long
    // as the replacement text does not itself contain %C.
    for (size_t p; (p = s.find("%C")) != std::string::npos;) {
        s.replace(p, 2, cue);
    }
    return s;
}

const std::string H = "FILE \"a.bin\" BINARY\n";
const std::string HT = H + "TRACK 01 AUDIO\n";
// A digest lists the tracks, then the extents. Here track 1 has mode 3, starts at sector 0, has
// INDEX 01 at 0 and ends before 10. Its only extent is track 1 index 1, at disc sector 0 for 10
// sectors, read from file 0 at byte 0.
const std::string ONE = "T01 m3 [0,0,10) | 1.1@0+10:f0/0";
// Ten raw sectors, 23520 bytes. That number comes back in the messages about offsets past the end
// of the file.
const size_t S10 = 2352 * 10;

// Builds the expectation of a refused sheet: the leading ! is what run_row tests for, and the rest
// is the exact message once %C is filled in.
std::string m(const std::string &text)
{
    return "!cdrom-cue: " + text;
}

// The table is built on the first call and then shared by reference, so a caller must not expect a
// copy of its own.
const std::vector<SheetRow> &sheet_rows()
{
    // Sheets that open come first, refused ones after. In the two-file row INDEX 00 at frame 8
    // leaves two of a.bin's ten sectors, so track 2 starts at 8, has INDEX 01 at 10 where b.bin
    // begins, and ends at 14. A digest marks pregap extents with P, postgap extents with Q, and
    // gaps with no file behind them with g. The seven-digit MSF row gives (999 * 60 + 59) * 75 +
    // 74 = 4499999 frames, times 2352 is byte 10583997648, which no 32-bit offset could hold.
    static const std::vector<SheetRow> rows = {
        {"plain", {{"a.bin", S10}}, H + "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n", ONE},
        {"bom crlf lower-case rem",
         {{"a.bin", S10}},
         "\xEF\xBB\xBFREM a comment\r\nfile \"a.bin\" binary\r\n  track 01 mode1/2352\r\n\r\n"
         "    index 01 00:00:00\r\n",
         ONE},
        {"cr only, unquoted name",
         {{"a.bin", S10}},
         "FILE a.bin BINARY\rTRACK 01 MODE1/2352\rINDEX 01 00:00:00",
         ONE},
        {"empty quoted first token skips the line",
         {{"a.bin", S10}},
         "\"\" anything at all\n" + H + "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         ONE},
        {"MODE1/2352 and AUDIO in one BIN",
         {{"a.bin", 2352 * 15}},
         H + "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         "T01 m3 [0,0,10) T02 m0 [10,10,15) | 1.1@0+10:f0/0 2.1@10+5:f0/23520"},
        {"MODE1/2048 and AUDIO in one BIN",
         {{"a.bin", 2048 * 10 + 2352 * 5}},
         H + "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         "T01 m2 [0,0,10) T02 m0 [10,10,15) | 1.1@0+10:f0/0 2.1@10+5:f0/20480"},
        {"INDEX 00 ends file 1, INDEX 01 opens file 2",
         {{"a.bin", S10}, {"b.bin", 2352 * 4}},
         HT + "INDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:00:08\nFILE \"b.bin\" BINARY\n"
              "INDEX 01 00:00:00\n",
         "T01 m0 [0,0,8) T02 m0 [8,10,14) | 1.1@0+8:f0/0 2.0@8+2:f0/18816P 2.1@10+4:f1/0"},
        {"PREGAP 00:02:00",
         {{"a.bin", S10}},
         H + "TRACK 01 MODE1/2352\nPREGAP 00:02:00\nINDEX 01 00:00:00\n",
         "T01 m3 [0,150,160) | 1.0@0+150:gP 1.1@150+10:f0/0"},
        {"zero-length INDEX 00",
         {{"a.bin", S10}},
         HT + "INDEX 00 00:00:00\nINDEX 01 00:00:00\n",
         "T01 m0 [0,0,10) | 1.1@0+10:f0/0"},
        {"tracks 05 to 07",
         {{"a.bin", S10}},
         H + "TRACK 05 AUDIO\nINDEX 01 00:00:00\nTRACK 06 AUDIO\nINDEX 01 00:00:03\n"
             "TRACK 07 AUDIO\nINDEX 01 00:00:06\n",
         "T05 m0 [0,0,3) T06 m0 [3,3,6) T07 m0 [6,6,10) | 5.1@0+3:f0/0 6.1@3+3:f0/7056 "
         "7.1@6+4:f0/14112"},
        {"INDEX 02, POSTGAP, partial last sector dropped",
         {{"a.bin", S10 + 100}},
         "CATALOG 1234567890123\nTITLE \"Disc\"\n" + HT +
             "FLAGS DCP pre\nISRC USABC1234567\nINDEX 01 00:00:00\nINDEX 02 00:00:04\n"
             "POSTGAP 00:00:02\n",
         "T01 m0 [0,0,12) | 1.1@0+4:f0/0 1.2@4+6:f0/9408 1.2@10+2:gQ"},
        {"CDG and MODE2/2336 sectors",
         {{"a.bin", 2448 * 4 + 2336 * 3}},
         H + "TRACK 01 CDG\nINDEX 01 00:00:00\nTRACK 02 MODE2/2336\nINDEX 01 00:00:04\n",
         "T01 m1 [0,0,4) T02 m6 [4,4,7) | 1.1@0+4:f0/0 2.1@4+3:f0/9792"},

        {"NUL byte",
         {},
         H + std::string(1, '\0'),
         m("'%C' contains NUL bytes (not a text CUE sheet)")},
        {"empty sheet", {}, "", m("CUE file '%C' is empty")},
        {"byte-order mark alone", {}, "\xEF\xBB\xBF", m("no tracks found in '%C'")},
        {"two bytes are no byte-order mark",
         {},
         "\xEF\xBB",
         m("unknown directive '\xEF\xBB' at line 1 of '%C'")},
        {"no tracks", {}, "REM nothing\n\n", m("no tracks found in '%C'")},
        {"track without INDEX 01 at the end",
         {{"a.bin", S10}},
         HT + "INDEX 00 00:00:00\n",
         m("track 01 missing INDEX 01 in '%C'")},
        {"track without INDEX 01 before TRACK",
         {{"a.bin", S10}},
         HT + "TRACK 02 AUDIO\n",
         m("track 01 missing INDEX 01 in '%C'")},
        {"unterminated keyword", {}, "\"FILE a.bin\n", m("unterminated string at line 1 of '%C'")},
        {"CATALOG in a track",
         {{"a.bin", S10}},
         HT + "CATALOG 1234567890123\n",
         m("CATALOG inside TRACK at line 3 of '%C'")},
        {"CATALOG twice",
         {},
         "CATALOG 1234567890123\nCATALOG 1234567890123\n",
         m("duplicate CATALOG at line 2 of '%C'")},
        {"CATALOG short",
         {},
         "CATALOG 123456789012\n",
         m("CATALOG must be 13 digits at line 1 of '%C'")},
        {"CATALOG letter",
         {},
         "CATALOG 123456789012X\n",
         m("CATALOG must be 13 digits at line 1 of '%C'")},
        {"CATALOG trailing",
         {},
         "CATALOG 1234567890123 4\n",
         m("CATALOG must be 13 digits at line 1 of '%C'")},
        {"CDTEXTFILE in a track",
         {{"a.bin", S10}},
         HT + "CDTEXTFILE x.cdt\n",
         m("CDTEXTFILE inside TRACK at line 3 of '%C'")},
        {"CDTEXTFILE twice",
         {},
         "CDTEXTFILE a.cdt\nCDTEXTFILE b.cdt\n",
         m("duplicate CDTEXTFILE at line 2 of '%C'")},
        {"CDTEXTFILE empty", {}, "CDTEXTFILE \"\"\n", m("malformed CDTEXTFILE at line 1 of '%C'")},
        {"TITLE without text", {}, "title   \t\n", m("malformed title at line 1 of '%C'")},
        {"PERFORMER trailing a quote",
         {},
         "PERFORMER \"x\" y\n",
         m("malformed PERFORMER at line 1 of '%C'")},
        {"SONGWRITER unterminated",
         {},
         "SONGWRITER \"x\n",
         m("malformed SONGWRITER at line 1 of '%C'")},
        {"FLAGS outside", {}, "FLAGS DCP\n", m("FLAGS outside TRACK at line 1 of '%C'")},
        {"FLAGS twice",
         {{"a.bin", S10}},
         HT + "FLAGS DCP\nFLAGS PRE\n",
         m("duplicate FLAGS for track 01 at line 4 of '%C'")},
        {"FLAGS after INDEX",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nFLAGS DCP\n",
         m("FLAGS must appear before INDEX at line 4 of '%C'")},
        {"FLAGS unknown",
         {{"a.bin", S10}},
         HT + "FLAGS DCP XYZ\n",
         m("unknown FLAG 'XYZ' at line 3 of '%C'")},
        {"FLAGS none", {{"a.bin", S10}}, HT + "FLAGS\n", m("malformed FLAGS at line 3 of '%C'")},
        {"FLAGS unterminated",
         {{"a.bin", S10}},
         HT + "FLAGS \"DCP\n",
         m("malformed FLAGS at line 3 of '%C'")},
        {"ISRC outside", {}, "ISRC USABC1234567\n", m("ISRC outside TRACK at line 1 of '%C'")},
        {"ISRC twice",
         {{"a.bin", S10}},
         HT + "ISRC USABC1234567\nISRC USABC1234567\n",
         m("duplicate ISRC for track 01 at line 4 of '%C'")},
        {"ISRC after INDEX",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nISRC USABC1234567\n",
         m("ISRC must appear before INDEX at line 4 of '%C'")},
        {"ISRC short",
         {{"a.bin", S10}},
         HT + "ISRC USABC123456\n",
         m("ISRC must be 12 alphanumeric characters at line 3 of '%C'")},
        {"ISRC punctuation",
         {{"a.bin", S10}},
         HT + "ISRC USABC-234567\n",
         m("invalid ISRC 'USABC-234567' at line 3 of '%C'")},
        {"PREGAP outside", {}, "PREGAP 00:02:00\n", m("PREGAP outside TRACK at line 1 of '%C'")},
        {"PREGAP twice",
         {{"a.bin", S10}},
         HT + "PREGAP 00:02:00\nPREGAP 00:02:00\n",
         m("duplicate PREGAP for track 01 at line 4 of '%C'")},
        {"PREGAP after INDEX",
         {{"a.bin", S10}},
         HT + "INDEX 00 00:00:00\nPREGAP 00:02:00\n",
         m("PREGAP must appear before INDEX at line 4 of '%C'")},
        {"PREGAP seconds 60",
         {{"a.bin", S10}},
         HT + "PREGAP 00:60:00\n",
         m("invalid PREGAP MSF at line 3 of '%C'")},
        {"POSTGAP outside", {}, "POSTGAP 00:02:00\n", m("POSTGAP outside TRACK at line 1 of '%C'")},
        {"POSTGAP twice",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nPOSTGAP 00:00:01\nPOSTGAP 00:00:01\n",
         m("duplicate POSTGAP for track 01 at line 5 of '%C'")},
        {"POSTGAP before INDEX 01",
         {{"a.bin", S10}},
         HT + "INDEX 00 00:00:00\nPOSTGAP 00:00:01\n",
         m("POSTGAP must appear after INDEX 01 at line 4 of '%C'")},
        {"POSTGAP two parts",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nPOSTGAP 1:2\n",
         m("invalid POSTGAP MSF at line 4 of '%C'")},
        {"unknown directive",
         {},
         "ARRANGER x\n",
         m("unknown directive 'ARRANGER' at line 1 of '%C'")},
        {"FILE without type",
         {{"a.bin", S10}},
         "FILE \"a.bin\"\n",
         m("malformed FILE at line 1 of '%C'")},
        {"FILE empty name", {}, "FILE \"\" BINARY\n", m("malformed FILE at line 1 of '%C'")},
        {"FILE trailing",
         {{"a.bin", S10}},
         "FILE \"a.bin\" BINARY x\n",
         m("malformed FILE at line 1 of '%C'")},
        {"FILE MP3",
         {{"a.bin", S10}},
         "FILE \"a.bin\" mp3\n",
         m("FILE type 'MP3' is not supported at line 1 of '%C' (use BINARY, MOTOROLA, WAVE, or "
           "AIFF)")},
        {"FILE OGG",
         {{"a.bin", S10}},
         "FILE \"a.bin\" OGG\n",
         m("invalid FILE type 'OGG' at line 1 of '%C'")},
        {"FILE missing",
         {},
         "FILE \"missing.bin\" BINARY\n",
         m("referenced file 'missing.bin' not found for '%C'")},
        {"TRACK before FILE", {}, "TRACK 01 AUDIO\n", m("TRACK before FILE at line 1 of '%C'")},
        {"TRACK without mode",
         {{"a.bin", S10}},
         H + "TRACK 01\n",
         m("malformed TRACK at line 2 of '%C'")},
        {"TRACK trailing",
         {{"a.bin", S10}},
         H + "TRACK 01 AUDIO x\n",
         m("malformed TRACK at line 2 of '%C'")},
        {"TRACK 00",
         {{"a.bin", S10}},
         H + "TRACK 00 AUDIO\n",
         m("invalid TRACK number '00' at line 2 of '%C'")},
        {"TRACK 100",
         {{"a.bin", S10}},
         H + "TRACK 100 AUDIO\n",
         m("invalid TRACK number '100' at line 2 of '%C'")},
        {"TRACK 1a",
         {{"a.bin", S10}},
         H + "TRACK 1a AUDIO\n",
         m("invalid TRACK number '1a' at line 2 of '%C'")},
        {"TRACK 01 then 03",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nTRACK 03 AUDIO\n",
         m("non-sequential TRACK 03 (expected 02) at line 4 of '%C'")},
        {"TRACK mode unknown",
         {{"a.bin", S10}},
         H + "TRACK 01 MODE3/2352\n",
         m("unsupported track mode 'MODE3/2352' at line 2 of '%C'")},
        {"INDEX outside",
         {{"a.bin", S10}},
         H + "INDEX 01 00:00:00\n",
         m("INDEX outside TRACK at line 2 of '%C'")},
        {"INDEX after POSTGAP",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nPOSTGAP 00:00:01\nINDEX 02 00:00:05\n",
         m("INDEX after POSTGAP at line 5 of '%C'")},
        {"INDEX without MSF",
         {{"a.bin", S10}},
         HT + "INDEX 01\n",
         m("malformed INDEX at line 3 of '%C'")},
        {"INDEX trailing",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00 x\n",
         m("malformed INDEX at line 3 of '%C'")},
        {"INDEX 100",
         {{"a.bin", S10}},
         HT + "INDEX 100 00:00:00\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX frame 75",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:75\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX minute 1000",
         {{"a.bin", S10}},
         HT + "INDEX 01 1000:00:00\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX one colon",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX three colons",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00:00\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX eight digits",
         {{"a.bin", S10}},
         HT + "INDEX 01 00000000:00:00\n",
         m("invalid INDEX at line 3 of '%C'")},
        {"INDEX last MSF in seven digits",
         {{"a.bin", S10}},
         HT + "INDEX 01 0000999:0000059:0000074\n",
         m("track 01 INDEX 01 offset (10583997648) exceeds backing file size (23520) in '%C'")},
        {"INDEX 02 first",
         {{"a.bin", S10}},
         HT + "INDEX 02 00:00:00\n",
         m("first INDEX of track 01 must be 00 or 01 at line 3 of '%C'")},
        {"INDEX repeated",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nINDEX 01 00:00:01\n",
         m("non-ascending INDEX 01 at line 4 of '%C'")},
        {"INDEX 00 then 02",
         {{"a.bin", S10}},
         HT + "INDEX 00 00:00:00\nINDEX 02 00:00:01\n",
         m("INDEX 00 must be followed by INDEX 01 at line 4 of '%C'")},
        {"INDEX going back",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:05\nINDEX 02 00:00:04\n",
         m("INDEX 02 timestamp precedes previous INDEX at line 4 of '%C'")},
        {"short file",
         {{"a.bin", 2352 * 10}, {"b.bin", 2352 * 5}},
         H + "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\nFILE \"b.bin\" BINARY\nTRACK 02 AUDIO\n"
             "INDEX 01 00:00:10\n",
         m("track 02 INDEX 01 offset (23520) exceeds backing file size (11760) in '%C'")},
        {"next track before this one",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 01 00:00:02\n",
         m("overlapping INDEX timestamps at track 01 in '%C'")},
        {"INDEX 02 past the file",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nINDEX 02 00:00:20\n",
         m("backing file truncated for track 01 in '%C'")},
        {"track of no sectors",
         {{"a.bin", S10}},
         HT + "INDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         m("track 02 has zero length in '%C'")},
    };
    return rows;
}

// Runs one row from creating its files to removing them. The checks in here are all non-fatal, so
// the clean-up at the end is reached even when the row fails, and the next row starts without
// these files.
void run_row(const SheetRow &row)
{
    SCOPED_TRACE(row.name);
    for (const auto &[name, size] : row.files) {
        cue_test_write(cue_test_path(name), cue_test_pattern(size, name[0]));
    }
    std::string msg;
    CdromCueImage *img = cue_test_open_text(row.sheet, &msg);
    // The expected messages name the sheet by this path, so it has to be the one the sheet was
    // opened under.
    std::string cue = cue_test_path("disc.cue");
    if (row.expect[0] == '!') {
        EXPECT_EQ(img, nullptr);
        // The marker is cut off before the comparison; the whole message must match, not just a
        // part of it.
        EXPECT_EQ(msg, subst(row.expect.substr(1), cue));
    } else if (img) {
        EXPECT_EQ(cue_test_digest(img), row.expect);
        EXPECT_EQ(cue_test_check_invariants(img), "");
    } else {
        // The sheet should have opened. The parser's own message is reported, as there is no image
        // to take a digest from.
        ADD_FAILURE() << msg;
    }
    // This is also reached with a null image after each refused sheet, so the close has to accept
    // null.
    cdrom_cue_close(img);
    for (const auto &f : row.files) {
        // Removed so that a later row finds only the files it lists itself.
        unlink(cue_test_path(f.first).c_str());
    }
}

TEST(CueSheet, Table)
{
    for (const auto &row : sheet_rows()) {
        run_row(row);
    }
}

// Checks what a digest does not show: the text fields, the flags, and the properties each track
// mode brings with it.
TEST(CueSheet, StoredValues)
{
    cue_test_write(cue_test_path("a.bin"), cue_test_pattern(S10));
    std::string msg;
    // The sheet mixes quoted and unquoted text, upper and lower case flags, and directives both
    // before and after TRACK, so one parse covers how each is stored.
    CdromCueImage *img = cue_test_open_text(
        "CATALOG 1234567890123\nTITLE   Disc of  tunes  \nPERFORMER \"Band\"\n"
        "CDTEXTFILE \"x.cdt\"\n" +
            HT +
            "FLAGS DCP pre 4ch SCMS\nISRC USABC1234567\nTITLE \"One\"\nTITLE \"Two\"\n"
            "INDEX 01 00:00:00\nSONGWRITER Someone\n",
        &msg);
    ASSERT_NE(img, nullptr) << msg;
    EXPECT_TRUE(img->has_catalog);
    EXPECT_STREQ(img->catalog, "1234567890123");
    // Unquoted text runs to the end of the line: the blanks around it are dropped, but the double
    // blank inside stays.
    EXPECT_STREQ(img->title, "Disc of  tunes");
    EXPECT_STREQ(img->performer, "Band");
    EXPECT_STREQ(img->cdtextfile, "x.cdt");
    const CdromCueTrack *t = &img->tracks[0];
    // The four flag words each leave a bit in flags, giving 0x0F, but only three bits reach
    // control: 0x0B on top of the 0x10 that a plain audio track has in the table below.
    EXPECT_EQ(t->control, 0x1B);
    EXPECT_EQ(t->flags, 0x0F);
    EXPECT_TRUE(t->has_flags);
    EXPECT_STREQ(t->isrc, "USABC1234567");
    // A repeated TITLE is no error, unlike a repeated CATALOG or ISRC; the last one wins.
    EXPECT_STREQ(t->title, "Two");
    EXPECT_STREQ(t->songwriter, "Someone");
    // SONGWRITER came after TRACK, so it belongs to the track and the disc's own field stays null.
    // It is also accepted after INDEX, where FLAGS and ISRC are not.
    EXPECT_EQ(img->songwriter, nullptr);
    EXPECT_EQ(img->files[0].type, CDROM_CUE_FILE_BINARY);
    EXPECT_FALSE(img->files[0].swap_audio_bytes);
    cdrom_cue_close(img);

    // The mode table: sector size, data offset and control of every mode.
    static const struct {
        const char *kw;
        CdromTrackMode mode;
        // The size is the length of one sector in the file, and the offset is where user data
        // begins within it. A raw Mode 1 sector has 12 sync and 4 header bytes first, hence 16;
        // raw Mode 2 adds an 8-byte subheader, hence 24; a 2336-byte sector begins with that
        // subheader, hence 8.
        unsigned size, offset, control;
    } modes[] = {
        {"AUDIO", CDROM_TRACK_AUDIO, 2352, 0, 0x10},
        {"cdg", CDROM_TRACK_CDG, 2448, 0, 0x10},
        {"MODE1/2048", CDROM_TRACK_MODE1_2048, 2048, 0, 0x14},
        {"MODE1/2352", CDROM_TRACK_MODE1_2352, 2352, 16, 0x14},
        {"MODE2/2048", CDROM_TRACK_MODE2_2048, 2048, 0, 0x14},
        {"MODE2/2324", CDROM_TRACK_MODE2_2324, 2324, 0, 0x14},
        {"MODE2/2336", CDROM_TRACK_MODE2_2336, 2336, 8, 0x14},
        {"MODE2/2352", CDROM_TRACK_MODE2_2352, 2352, 24, 0x14},
        {"cdi/2336", CDROM_TRACK_CDI_2336, 2336, 8, 0x14},
        {"CDI/2352", CDROM_TRACK_CDI_2352, 2352, 24, 0x14},
    };
    for (const auto &row : modes) {
        // The same ten raw sectors are read under each mode in turn, and the lower-case keywords
        // among the rows show that case does not matter.
        img = cue_test_open_text(H + "TRACK 01 " + row.kw + "\nINDEX 01 00:00:00\n", &msg);
        // Fatal, because the lines below dereference the image.
        ASSERT_NE(img, nullptr) << row.kw << ": " << msg;
        t = &img->tracks[0];
        EXPECT_EQ(t->mode, row.mode) << row.kw;
        EXPECT_EQ(t->sector_size, row.size) << row.kw;
        EXPECT_EQ(t->data_offset, row.offset) << row.kw;
        EXPECT_EQ(t->control, row.control) << row.kw;
        // The division rounds down, as a partial last sector is not counted: 23520 / 2048 gives 11
        // sectors with 992 bytes left over, and 23520 / 2448 gives 9.
        EXPECT_EQ(img->total_sectors, S10 / row.size) << row.kw;
        cdrom_cue_close(img);
    }
}

// Both limits are tested from each side: the largest accepted value must open, and one more must
// be refused with its own message.
TEST(CueSheet, LimitsOfFilesAndSize)
{
    cue_test_write(cue_test_path("a.bin"), cue_test_pattern(S10));
    std::string files;
    for (int i = 0; i < CDROM_CUE_MAX_FILES; i++) {
        // The same file is named again and again. Entries are counted, not distinct files, so a
        // single file on disk is enough to reach the limit.
        files += H;
    }
    std::string msg;
    CdromCueImage *img = cue_test_open_text(files + "TRACK 01 AUDIO\nINDEX 01 00:00:00\n", &msg);
    ASSERT_NE(img, nullptr) << msg;
    EXPECT_EQ(img->nb_files, CDROM_CUE_MAX_FILES);
    // A track reads from the FILE most recently named, which is the last of the entries here.
    EXPECT_EQ(img->extents[0].file_idx, CDROM_CUE_MAX_FILES - 1);
    cdrom_cue_close(img);
    std::string cue = cue_test_path("disc.cue");
    // There is no TRACK in this sheet, yet the message is about the FILE count, so the limit must
    // be reported before the check for missing tracks.
    EXPECT_EQ(cue_test_open_text(files + H, &msg), nullptr);
    EXPECT_EQ(msg, "cdrom-cue: too many FILE entries in '" + cue + "'");

    // Exactly the limit still parses; one byte more is refused.
    std::string body = H + "TRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    // Filler of exactly the length that brings filler and body together to the limit.
    std::string pad(CDROM_CUE_MAX_SHEET_SIZE - body.size(), ' ');
    // Turns the filler into REM lines of 100 bytes, newline included, so that the parser skips it
    // as comments. The MIN keeps the newline of a shorter last line inside the string.
    for (size_t i = 0; i + 1 < pad.size(); i += 100) {
        pad.replace(i, 4, "REM ");
        pad[MIN(i + 99, pad.size() - 1)] = '\n';
    }
    // Without a newline here the FILE line of the body would be swallowed by the last REM.
    pad.back() = '\n';
    img = cue_test_open_text(pad + body, &msg);
    ASSERT_NE(img, nullptr) << msg;
    cdrom_cue_close(img);
    // The extra newline would be harmless to the parse, so only the size can be the reason for the
    // refusal.
    EXPECT_EQ(cue_test_open_text(pad + body + "\n", &msg), nullptr);
    EXPECT_EQ(msg, "cdrom-cue: '" + cue + "' exceeds maximum CUE sheet size");
}

// Paths that give no sheet text at all. Null and empty share one message, while a missing file and
// a directory carry the system's reason.
TEST(CueSheet, UnreadableSheets)
{
    std::string msg;
    Error *err = nullptr;
    // Called directly with an Error of its own, since a null path cannot be passed as a
    // std::string.
    EXPECT_EQ(cdrom_cue_open(nullptr, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "cdrom-cue: empty CUE path");
    error_free(err);
    // error_free gets the pointer by value and cannot clear it, so it is reset here before being
    // handed out as an output again.
    err = nullptr;
    EXPECT_EQ(cdrom_cue_open("", &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "cdrom-cue: empty CUE path");
    error_free(err);

    std::string none = cue_test_path("none.cue");
    EXPECT_EQ(cue_test_open(none, &msg), nullptr);
    EXPECT_EQ(msg, "cdrom-cue: failed to read '" + none + "': No such file or directory");
    // The test directory itself serves as the path: it exists but cannot be read as a file.
    EXPECT_EQ(cue_test_open(zuvo_test_tmpdir(), &msg), nullptr);
    EXPECT_EQ(msg, "cdrom-cue: failed to read '" + zuvo_test_tmpdir() + "': Is a directory");
}

// A track file that exists but cannot be opened reports the Windows error
// (5, access denied).  Run as a user the file denies, in a child.
TEST(CueSheet, TrackFileThatDoesNotOpen)
{
    char tmpl[] = "/tmp/cue-denied-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // mkdtemp creates the directory for its owner alone. Other users must be able to pass through
    // it, or the child would already fail at the sheet and never get as far as the track file.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string bin = dir + "/a.bin", cue = dir + "/disc.cue";
    cue_test_write(bin, cue_test_pattern(S10));
    cue_test_write(cue, HT + "INDEX 01 00:00:00\n");
    // Mode 0 denies an ordinary user, even the owner, but not root. That is why the child below
    // gives up root first.
    ASSERT_EQ(chmod(bin.c_str(), 0), 0);
    // Set explicitly so that the child can read the sheet whatever the umask was; only the track
    // file is meant to be denied.
    ASSERT_EQ(chmod(cue.c_str(), 0644), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The change of user is permanent for the process, so it happens in a child and the test
        // program keeps its own rights. Exit code 2 means the change itself failed, as opposed to
        // 1 for a wrong result.
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        Error *err = nullptr;
        CdromCueImage *img = cdrom_cue_open(cue.c_str(), &err);
        std::string want = "cdrom-cue: cannot open '" + bin + "' (Windows error 5)";
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be written twice. Code 0 needs all three: no image, an error set,
        // and the exact message.
        _exit(!img && err && want == error_get_pretty(err) ? 0 : 1);
    }
    ZuvoTestChild child(pid);
    int status = 0;
    // The status is only meaningful once the child has been collected, so a failure here ends the
    // test.
    ASSERT_TRUE(child.reap(30, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The files go first, because rmdir removes only an empty directory.
    unlink(bin.c_str());
    unlink(cue.c_str());
    rmdir(dir.c_str());
}

// FILE names: the bytes read are always those of a file inside the sheet's
// directory.
TEST(CueSheet, FileNamesStayInTheSheetDirectory)
{
    // The sheet lives one level below the root, so that there is a real x.bin above it and another
    // in a sibling directory for a stray name to hit.
    std::string root = zuvo_test_tmpdir();
    std::string sheetdir = root + "/sheets";
    ASSERT_EQ(g_mkdir_with_parents((sheetdir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents((root + "/elsewhere").c_str(), 0755), 0);
    // Each candidate holds its own tag in every byte.
    auto put = [](const std::string &path, char tag) {
        // Two 2048-byte sectors, so that sector 1 exists to be read back below.
        cue_test_write(path, std::string(2048 * 2, tag));
    };
    // Tags U and E are expected by no row: reading either one would mean that the lookup had left
    // the sheet's directory.
    put(root + "/x.bin", 'U');           // ../x.bin from the sheet
    put(root + "/elsewhere/x.bin", 'E'); // an absolute path elsewhere
    put(sheetdir + "/sub/y.bin", 'S');
    // Mixed case on disk, for the rows that spell the name in other cases.
    put(sheetdir + "/Mixed.BIN", 'M');
    static const struct {
        // The name as the sheet gives it. Where it leads outside, only its last component is
        // looked for beside the sheet: ..\\x.bin is not found while x.bin is missing there, though
        // one exists a level up, and gives B once it is present. A relative name such as
        // sub\\y.bin is followed into the subdirectory, with either kind of slash.
        const char *name;
        bool beside; // x.bin present beside the sheet
        char tag;    // 0: not found
    } rows[] = {
        {"ROOT/elsewhere/x.bin", false, 0},
        {"ROOT/elsewhere/x.bin", true, 'B'},
        {"C:\\Music\\x.bin", false, 0},
        {"C:\\Music\\x.bin", true, 'B'},
        {"c:x.bin", false, 0},
        {"..\\x.bin", false, 0},
        {"..\\x.bin", true, 'B'},
        {"../x.bin", true, 'B'},
        {"sub/../../x.bin", true, 'B'},
        {"\\\\server\\share\\x.bin", false, 0},
        {"\\\\server\\share\\x.bin", true, 'B'},
        {"\\x.bin", true, 'B'},
        {"sub/y.bin", false, 'S'},
        {"sub\\y.bin", false, 'S'},
        {".\\.\\sub\\y.bin", false, 'S'},
        {"./x.bin", true, 'B'},
        {".\\x.bin", true, 'B'},
        {"mixed.bin", false, 'M'},
        {"other\\MIXED.bin", false, 'M'},
        {"sub/", false, 0},
    };
    std::string cue = sheetdir + "/disc.cue";
    for (const auto &row : rows) {
        // No name in the table contains %C, so this only makes a string of it.
        std::string name = subst(row.name, "");
        // ROOT stands for the temporary directory, which the static table cannot know. The test is
        // for a name that starts with those four letters, and they are then cut off.
        if (name.rfind("ROOT", 0) == 0) {
            name = root + name.substr(4);
        }
        SCOPED_TRACE(name + (row.beside ? " (with x.bin beside)" : ""));
        if (row.beside) {
            put(sheetdir + "/x.bin", 'B');
        } else {
            // An earlier row may have left x.bin behind, which would turn a row that expects no
            // match into a hit.
            unlink((sheetdir + "/x.bin").c_str());
        }
        cue_test_write(cue,
                       "FILE \"" + name + "\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n");
        std::string msg;
        CdromCueImage *img = cue_test_open(cue, &msg);
        if (!row.tag) {
            EXPECT_EQ(img, nullptr);
            // The message quotes the name just as the sheet wrote it, backslashes and drive letter
            // included, not the path that was tried.
            EXPECT_EQ(msg, "cdrom-cue: referenced file '" + name + "' not found for '" + cue + "'");
            cdrom_cue_close(img);
            continue;
        }
        ASSERT_NE(img, nullptr) << msg;
        uint8_t buf[2048];
        ASSERT_EQ(cdrom_cue_read_data_sector(img, 1, buf), 0);
        // The byte read tells which of the candidates was really opened, whatever the stored path
        // says. The last byte is checked as well, to cover the whole sector.
        EXPECT_EQ(buf[0], (uint8_t)row.tag) << img->files[0].path;
        EXPECT_EQ(buf[2047], (uint8_t)row.tag);
        // The slash is part of the prefix, so a neighbouring directory whose name merely begins
        // the same way would not pass.
        EXPECT_EQ(std::string(img->files[0].path).rfind(sheetdir + "/", 0), 0u)
            << img->files[0].path;
        cdrom_cue_close(img);
    }
}

// A track file named by bytes that are not UTF-8 opens through the narrow call.
TEST(CueSheet, FileNameThatIsNotUtf8)
{
    // The bytes FF and FE never occur in valid UTF-8, so this name cannot be converted as UTF-8.
    cue_test_write(cue_test_path("\xff\xfe.bin"), std::string(2048, 'N'));
    std::string msg;
    CdromCueImage *img = cue_test_open_text(
        "FILE \"\xff\xfe.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", &msg);
    ASSERT_NE(img, nullptr) << msg;
    uint8_t buf[2048];
    ASSERT_EQ(cdrom_cue_read_data_sector(img, 0, buf), 0);
    EXPECT_EQ(buf[100], 'N');
    cdrom_cue_close(img);
}

// The layout builder over track lists no sheet of a test's size can hold.
TEST(CueLayout, SixtyFourBitOffsetsAndTheSectorCountLimit)
{
    // Makes an image of one track with INDEX 01 at frame 0, where the file is nothing but a
    // claimed size; the layout is worked out from the numbers alone. The caller owns the image and
    // ends it with cdrom_cue_close.
    auto make = [](int64_t data_size, CdromTrackMode mode, uint16_t sector_size) {
        CdromCueImage *img = g_new0(CdromCueImage, 1);
        for (auto &f : img->files) {
            // g_new0 leaves zero here, which is not the Windows mark for a file that is not open,
            // so each slot is given that mark before the image can reach the close.
            f.handle = INVALID_HANDLE_VALUE;
        }
        img->nb_files = 1;
        img->files[0].data_size = data_size;
        img->files[0].file_size = data_size;
        img->nb_tracks = 1;
        CdromCueTrack *t = &img->tracks[0];
        t->number = 1;
        t->mode = mode;
        t->sector_size = sector_size;
        t->has_index1 = true;
        // Room for the full number of indices, not just the one set here, so that a test can fill
        // in a second one.
        t->indices = g_new0(CdromCueIndex, CDROM_CUE_MAX_INDICES);
        t->nb_indices = 1;
        t->indices[0] = {.number = 1, .file_idx = 0, .file_frame = 0};
        return img;
    };
    Error *err = nullptr;

    // Frame 4,499,999 of 2448-byte sectors lies beyond 32 bits of bytes.
    CdromCueImage *img = make(4499999LL * 2448 + 2448 * 10, CDROM_TRACK_CDG, 2448);
    img->tracks[0].indices[0].number = 0;
    img->tracks[0].indices[0].file_frame = 0;
    img->tracks[0].indices[1] = {.number = 1, .file_idx = 0, .file_frame = 4499999};
    img->tracks[0].nb_indices = 2;
    ASSERT_TRUE(cue_build_layout(img, "synthetic.cue", &err));
    // The product is 11015997552. Cut to 32 bits it would be 2426062960, still a plausible place
    // in the file, so the exact value has to be compared.
    EXPECT_EQ(img->tracks[0].indices[1].file_byte_offset, 4499999LL * 2448);
    EXPECT_EQ(cue_test_digest(img),
              "T01 m1 [0,4499999,4500009) | 1.0@0+4499999:f0/0P 1.1@4499999+10:f0/11015997552");
    cdrom_cue_close(img);

    // 2^32 - 1 sectors fit; one more does not, wherever it comes from.
    const int64_t max_sectors = UINT32_MAX;
    img = make(max_sectors * 2048, CDROM_TRACK_MODE1_2048, 2048);
    ASSERT_TRUE(cue_build_layout(img, "synthetic.cue", &err));
    EXPECT_EQ(img->total_sectors, UINT32_MAX);
    // Sector numbers count from zero, so the last valid one is UINT32_MAX - 1, and UINT32_MAX,
    // equal to the total, is already past the end.
    EXPECT_EQ(cdrom_cue_find_extent(img, UINT32_MAX - 1), &img->extents[0]);
    EXPECT_EQ(cdrom_cue_find_extent(img, UINT32_MAX), nullptr);
    cdrom_cue_close(img);

    static const struct {
        const char *name;
        int64_t sectors;
        // A single gap sector on top of a file that just fits must tip the sum over the limit, so
        // gaps have to be counted in the same check as file sectors. In 32 bits, the index length
        // row would wrap to 0 and the huge file to 4294967292, which looks like a valid count.
        uint32_t pregap, postgap;
    } over[] = {
        {"index length", max_sectors + 1, 0, 0},
        {"pregap", max_sectors, 1, 0},
        {"postgap", max_sectors, 0, 1},
        {"huge file", max_sectors * 4, 0, 0},
    };
    for (const auto &row : over) {
        img = make(row.sectors * 2048, CDROM_TRACK_MODE1_2048, 2048);
        img->tracks[0].pregap_sectors = row.pregap;
        // The flag follows the length, so a row with zero describes a track without that
        // directive, not one with a gap of no length.
        img->tracks[0].has_pregap = row.pregap != 0;
        img->tracks[0].postgap_sectors = row.postgap;
        img->tracks[0].has_postgap = row.postgap != 0;
        EXPECT_FALSE(cue_build_layout(img, "synthetic.cue", &err)) << row.name;
        ASSERT_NE(err, nullptr) << row.name;
        EXPECT_STREQ(error_get_pretty(err),
                     "cdrom-cue: disc sector count overflow in 'synthetic.cue'")
            << row.name;
        error_free(err);
        // Cleared for the next round, which passes the same pointer again and checks that it has
        // been set.
        err = nullptr;
        // A refused layout must leave no extent list behind; the image itself is still the
        // caller's to close.
        EXPECT_EQ(img->extents, nullptr);
        cdrom_cue_close(img);
    }
}

TEST(CueLayout, LookupsAndRanges)
{
    cue_test_write(cue_test_path("a.bin"), cue_test_pattern(2352 * 30));
    std::string msg;
    // Audio 0-9, data 10-19 (with a 5-sector pregap from LBA 10), audio 20-34.
    CdromCueImage *img = cue_test_open_text(
        HT + "INDEX 01 00:00:00\nTRACK 02 MODE1/2352\nPREGAP 00:00:05\nINDEX 01 00:00:10\n"
             "TRACK 03 AUDIO\nINDEX 01 00:00:20\n",
        &msg);
    ASSERT_NE(img, nullptr) << msg;
    // The exact layout is fixed first, as the sector numbers below depend on it. The pregap takes
    // up disc sectors but no file bytes: track 2 covers 10 to 24 and track 3 covers 25 to 34, yet
    // track 3 still reads from byte 20 * 2352 = 47040.
    ASSERT_EQ(cue_test_digest(img), "T01 m0 [0,0,10) T02 m3 [10,15,25) T03 m0 [25,25,35) | "
                                    "1.1@0+10:f0/0 2.0@10+5:gP 2.1@15+10:f0/23520 "
                                    "3.1@25+10:f0/47040");
    // Runs one sector past the end, since 35 is the first that belongs to no track.
    for (uint32_t lba = 0; lba < 36; lba++) {
        const CdromCueTrack *t = cdrom_cue_find_track(img, lba);
        // The pregap sectors 10 to 14 count as track 2, and so as data, though no file stands
        // behind them.
        uint8_t want = lba < 10 ? 1 : lba < 25 ? 2 : lba < 35 ? 3 : 0;
        EXPECT_EQ(t ? t->number : 0, want) << lba;
        EXPECT_EQ(cdrom_cue_lba_is_audio(img, lba), want == 1 || want == 3) << lba;
        const CdromCueExtent *e = cdrom_cue_find_extent(img, lba);
        EXPECT_EQ(e != nullptr, lba < 35) << lba;
        if (e) {
            EXPECT_TRUE(lba >= e->disc_lba && lba < e->disc_lba + e->length) << lba;
        }
    }
    EXPECT_EQ(cdrom_cue_find_track_by_number(img, 2), &img->tracks[1]);
    EXPECT_EQ(cdrom_cue_find_track_by_number(img, 4), nullptr);
    // Lookups without an image answer as if nothing was found.
    EXPECT_EQ(cdrom_cue_find_extent(nullptr, 0), nullptr);
    EXPECT_EQ(cdrom_cue_find_track(nullptr, 0), nullptr);

    static const struct {
        uint32_t lba, count;
        bool audio, data;
        // Audio alone matches types 0 and 1 (0x03), data alone types 0 and 2 (0x05), and a mixture
        // only type 0 (0x01). A range that touches no sector of the disc, being empty or past the
        // end, contradicts nothing and matches all six (0x3F).
        uint8_t ok_types; // bit n: expected type n matches
    } ranges[] = {
        {0, 10, true, false, 0x03},  {9, 1, true, false, 0x03},  {9, 2, true, true, 0x01},
        {10, 15, false, true, 0x05}, {24, 1, false, true, 0x05}, {24, 2, true, true, 0x01},
        {0, 35, true, true, 0x01},   {0, 0, false, false, 0x3F}, {35, 5, false, false, 0x3F},
        {12, 3, false, true, 0x05},
    };
    for (const auto &r : ranges) {
        // The range 9+2 covers sector 9 of track 1 and sector 10 of the pregap, so both questions
        // are answered yes; 9+1 stops before the border and is audio alone.
        EXPECT_EQ(cdrom_cue_range_has_audio(img, r.lba, r.count), r.audio)
            << r.lba << "+" << r.count;
        EXPECT_EQ(cdrom_cue_range_has_data(img, r.lba, r.count), r.data) << r.lba << "+" << r.count;
        for (uint8_t type = 0; type < 6; type++) {
            bool want = (r.ok_types >> type) & 1;
            EXPECT_EQ(cdrom_cue_range_matches_expected(img, r.lba, r.count, type), want)
                << r.lba << "+" << r.count << " type " << (int)type;
        }
    }
    // Without an image the type check lets everything pass, while the question about audio is
    // answered no.
    EXPECT_TRUE(cdrom_cue_range_matches_expected(nullptr, 0, 1, 2));
    EXPECT_FALSE(cdrom_cue_range_has_audio(nullptr, 0, 1));
    EXPECT_EQ(cdrom_cue_track_data_mode(CDROM_TRACK_CDG), 0);
    EXPECT_EQ(cdrom_cue_track_data_mode(CDROM_TRACK_MODE1_2048), 1);
    EXPECT_EQ(cdrom_cue_track_data_mode(CDROM_TRACK_CDI_2336), 2);
    cdrom_cue_close(img);

    // Only the last suffix decides, in either case. A name that is nothing but the suffix counts;
    // the word without its dot does not.
    EXPECT_TRUE(cdrom_cue_filename_is_cue("a.CuE"));
    EXPECT_TRUE(cdrom_cue_filename_is_cue(".cue"));
    EXPECT_FALSE(cdrom_cue_filename_is_cue("cue"));
    EXPECT_FALSE(cdrom_cue_filename_is_cue("a.cue.bin"));
    EXPECT_FALSE(cdrom_cue_filename_is_cue(nullptr));
}

// Damaged sheets: every one fails with a message of ours or opens into a
// layout that meets the invariants, and its sectors read without harm.
TEST(CueSheet, DamagedSheets)
{
    // Forty raw sectors and 77 bytes more, so a partial sector at the end is always in play.
    cue_test_write(cue_test_path("a.bin"), cue_test_pattern(2352 * 40 + 77));
    cue_test_write(cue_test_path("b.bin"), cue_test_pattern(2048 * 12, 3));
    // Between them the two sheets use both kinds of pregap, a postgap, several sector sizes in one
    // file, a first track other than 01 and an INDEX 00 in a different file from its INDEX 01.
    const std::string bases[] = {
        "CATALOG 1234567890123\nFILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nFLAGS DCP\n"
        "PREGAP 00:00:03\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nISRC USABC1234567\n"
        "INDEX 00 00:00:10\nINDEX 01 00:00:12\nINDEX 02 00:00:20\nPOSTGAP 00:00:02\n",
        "FILE \"a.bin\" BINARY\nTRACK 03 AUDIO\nINDEX 01 00:00:00\nTRACK 04 CDG\n"
        "INDEX 00 00:00:30\nFILE \"b.bin\" BINARY\nINDEX 01 00:00:00\nTRACK 05 MODE1/2048\n"
        "INDEX 01 00:00:05\n",
    };
    // Fragments with meaning to the parser. Dropped in anywhere, they get further than random
    // bytes would: a lone quote, a line break inside a directive, the largest two-digit MSF.
    const char *words[] = {"FILE",       "TRACK",    "INDEX", "PREGAP", "POSTGAP", "\"",
                           "00:00:00",   "99:59:74", "01",    "00",     "99",      "AUDIO",
                           "MODE2/2352", "\n",       "\r",    "b.bin",  "a.bin",   " ",
                           ":",          "REM",      "FLAGS", "ISRC",   "CDG",     "WAVE"};
    // The seed is fixed and the C++ standard defines the output of mt19937, so a failing round can
    // be repeated. The values are reduced with % because the library's distributions may differ
    // between implementations.
    std::mt19937 rng(20261228);
    int opened = 0;
    for (int round = 0; round < 1000; round++) {
        std::string s = bases[round % 2];
        int edits = 1 + (int)(rng() % 3);
        for (int e = 0; e < edits; e++) {
            // The position may equal the length, which is valid for insert and makes erase do
            // nothing; only the overwrite below has to check for it.
            size_t pos = rng() % (s.size() + 1);
            switch (rng() % 8) {
            case 0:
                s.erase(pos, 1 + rng() % 8);
                break;
            case 1:
                s.insert(pos, words[rng() % G_N_ELEMENTS(words)]);
                break;
            case 2:
                if (pos < s.size()) {
                    // Values run from 1 to 255. A NUL would have the sheet refused for that alone,
                    // before the rest of it was looked at.
                    s[pos] = (char)(rng() % 255 + 1);
                }
                break;
            case 3: {
                // This needs a sheet that is not empty, which holds: three edits can erase 24
                // bytes at the most, far less than either base contains.
                size_t a = rng() % s.size(), len = rng() % 40;
                s.insert(pos, s.substr(a, len));
                break;
            }
            // Four of the eight draws come here, so about half of the edits change a digit.
            default: {
                // A digit changed: mostly still a sheet, with other positions.
                std::vector<size_t> digits;
                for (size_t i = 0; i < s.size(); i++) {
                    if (g_ascii_isdigit(s[i])) {
                        digits.push_back(i);
                    }
                }
                if (!digits.empty()) {
                    s[digits[rng() % digits.size()]] = (char)('0' + rng() % 10);
                }
            }
            }
        }
        // The damaged sheet goes into the trace itself, so a failure shows the input that caused
        // it.
        SCOPED_TRACE("round " + std::to_string(round) + ": " + s);
        std::string msg;
        CdromCueImage *img = cue_test_open_text(s, &msg);
        if (!img) {
            // The prefix shows that the refusal came with a proper message; which one depends on
            // the damage and is not fixed here.
            EXPECT_EQ(msg.rfind("cdrom-cue: ", 0), 0u) << msg;
            continue;
        }
        opened++;
        EXPECT_EQ(cue_test_check_invariants(img), "") << cue_test_digest(img);
        uint8_t buf[CDROM_CUE_READ_CD_MAX];
        for (int i = 0; i < img->nb_extents; i++) {
            const CdromCueExtent *ext = &img->extents[i];
            // The first and last sector of each extent, where a wrong offset or length would show
            // up first. The subtraction relies on no extent being empty.
            for (uint32_t lba : {ext->disc_lba, ext->disc_lba + ext->length - 1}) {
                int len = 0;
                int r = cdrom_cue_read_cd_sector(img, lba, 0xF8, 1, buf, &len);
                // The files hold a test pattern and not real CD sectors, so a failed checksum or
                // sync check is a legitimate answer. Other errors, such as a read past the end of
                // the file, are not.
                EXPECT_TRUE(r == 0 || r == CDROM_CUE_ERR_EDC_ECC || r == CDROM_CUE_ERR_SYNC) << r;
                r = cdrom_cue_read_data_sector(img, lba, buf);
                // The data read may also refuse the sector with CDROM_CUE_EINVAL, an answer the
                // read above is not allowed to give.
                EXPECT_TRUE(r == 0 || r == CDROM_CUE_EINVAL || r == CDROM_CUE_ERR_EDC_ECC ||
                            r == CDROM_CUE_ERR_SYNC)
                    << r;
            }
        }
        cdrom_cue_close(img);
    }
    // The damage leaves a fair share of sheets usable, so both outcomes are seen.
    RecordProperty("opened", opened);
    // The bounds are wide on purpose. They only catch a run in which nearly all the sheets are
    // refused, so that the layout checks see little, or nearly none are, so that the error paths
    // go unused.
    EXPECT_GT(opened, 50);
    EXPECT_LT(opened, 950);
}

} // namespace
