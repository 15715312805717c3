// CUE sheets: reading and checking the sheet, finding and opening the track
// files it names, and laying the tracks out as disc sectors.
//
// Deliberate behaviour: every sheet problem is a refusal with one message
// naming the line, never a guess; positions in a file count sectors of the
// track before them, so one BIN may mix 2048- and 2352-byte tracks.  A FILE
// name is looked up only inside the sheet's directory: an absolute name or
// one that climbs with ".." is never opened as written, only its last
// component beside the sheet (sheets written on other machines often carry
// absolute paths), so a downloaded sheet cannot make the guest read any
// file the user can read.
#include "util/osdep.h"
#include "util/error.h"
#include "hw/ide/cdrom-cue-int.h"

#include <string>
#include <string_view>
#include <vector>

// The length test comes first so that the pointer to the last four characters never starts before
// the string. A bare ".cue" passes, ".CUE" matches too, and null is simply not a sheet.
bool cdrom_cue_filename_is_cue(const char *filename)
{
    if (!filename) {
        return false;
    }
    size_t len = strlen(filename);
    return len >= 4 && g_ascii_strcasecmp(filename + len - 4, ".cue") == 0;
}

namespace
{

// One row per track mode a sheet may name. sector_size is the stride of the track in its file,
// data_offset the bytes to skip in each stored sector before its user data, and control the
// starting value that FLAGS may add bits to.
struct ModeInfo {
    const char *keyword;
    CdromTrackMode mode;
    uint16_t sector_size;
    uint16_t data_offset;
    uint8_t control;
};

// A raw 2352-byte MODE1 sector has 12 sync and 4 header bytes before its data, hence 16; MODE2
// adds an 8-byte subheader, hence 24. The 2336-byte forms lack sync and header and keep just the
// subheader, hence 8. Every data row has bit 0x04 in control and the two audio rows do not.
constexpr ModeInfo mode_table[] = {
    {"AUDIO", CDROM_TRACK_AUDIO, 2352, 0, 0x10},
    {"CDG", CDROM_TRACK_CDG, 2448, 0, 0x10},
    {"MODE1/2048", CDROM_TRACK_MODE1_2048, 2048, 0, 0x14},
    {"MODE1/2352", CDROM_TRACK_MODE1_2352, 2352, 16, 0x14},
    {"MODE2/2048", CDROM_TRACK_MODE2_2048, 2048, 0, 0x14},
    {"MODE2/2324", CDROM_TRACK_MODE2_2324, 2324, 0, 0x14},
    {"MODE2/2336", CDROM_TRACK_MODE2_2336, 2336, 8, 0x14},
    {"MODE2/2352", CDROM_TRACK_MODE2_2352, 2352, 24, 0x14},
    {"CDI/2336", CDROM_TRACK_CDI_2336, 2336, 8, 0x14},
    {"CDI/2352", CDROM_TRACK_CDI_2352, 2352, 24, 0x14},
};

// A flag feeds two separate bit sets: control is merged into the track's control byte, flags into
// its own mask. The values differ: 4CH is 0x08 in one and 0x04 in the other, and SCMS adds nothing
// to control.
struct FlagInfo {
    const char *keyword;
    uint8_t control;
    uint8_t flags;
};

constexpr FlagInfo flag_table[] = {
    {"PRE", 0x01, 0x01},
    {"DCP", 0x02, 0x02},
    {"4CH", 0x08, 0x04},
    {"SCMS", 0x00, 0x08},
};

struct FileTypeInfo {
    const char *keyword;
    CdromCueFileType type;
};

constexpr FileTypeInfo file_type_table[] = {
    {"BINARY", CDROM_CUE_FILE_BINARY},
    {"MOTOROLA", CDROM_CUE_FILE_MOTOROLA},
    {"WAVE", CDROM_CUE_FILE_WAVE},
    {"AIFF", CDROM_CUE_FILE_AIFF},
};

// The sizes are compared first, so the view, which has no terminator of its own, is never read
// past its end and a mere prefix such as "TRA" does not match "TRACK". Folding is ASCII only and
// does not depend on the locale.
bool iequals(std::string_view a, const char *b)
{
    size_t n = strlen(b);
    return a.size() == n && g_ascii_strncasecmp(a.data(), b, n) == 0;
}

// One token of a sheet line.  View into the line; valid while it is.
struct Token {
    // False only when the line had nothing left. An empty quoted string is present with empty
    // text, so callers that need a value test both.
    bool present = false;
    bool quoted = false;
    bool unterminated = false;
    std::string_view text;

    std::string str() const { return std::string(text); }
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_line_end(char c)
{
    return c == '\0' || c == '\r' || c == '\n';
}

// A cursor over one line (no line break inside).
struct LineCursor {
    std::string_view line;
    size_t pos = 0;

    // Reads past the end give NUL, which is_line_end accepts, so scanning loops need no separate
    // bounds check before they look at a character.
    char at(size_t i) const { return i < line.size() ? line[i] : '\0'; }

    void skip_blanks()
    {
        while (pos < line.size() && is_blank(line[pos])) {
            pos++;
        }
    }

    // Takes the next blank-separated word or quoted string and leaves pos just after it. Quotes
    // are stripped and there are no escapes, so a quoted string ends at the next quote. For FILE
    // "my disc.bin" BINARY the successive texts are FILE, my disc.bin and BINARY.
    Token cue_next_token()
    {
        Token t;
        skip_blanks();
        if (is_line_end(at(pos))) {
            return t;
        }
        t.present = true;
        if (line[pos] == '"') {
            t.quoted = true;
            size_t start = ++pos;
            while (!is_line_end(at(pos)) && line[pos] != '"') {
                pos++;
            }
            t.text = line.substr(start, pos - start);
            if (at(pos) == '"') {
                pos++;
            } else {
                // The text still holds everything up to the line end, so the flag is the only sign
                // that the closing quote was absent. Callers have to test it before they use the
                // text.
                t.unterminated = true;
            }
            return t;
        }
        size_t start = pos;
        while (!is_line_end(at(pos)) && !is_blank(line[pos])) {
            pos++;
        }
        t.text = line.substr(start, pos - start);
        return t;
    }

    // Moves pos over blanks but consumes no token, so it can be called right after the last
    // expected argument to refuse a line with extra words.
    bool cue_has_trailing_tokens()
    {
        skip_blanks();
        return !is_line_end(at(pos));
    }

    // The position is clamped because substr throws when it starts beyond the end of the view.
    std::string_view rest() const { return line.substr(MIN(pos, line.size())); }
};

// Decimal digits only, at least one, value in [MIN_VALUE, 99].
bool cue_parse_uint_range(std::string_view s, unsigned min_value, unsigned *out)
{
    if (s.empty()) {
        return false;
    }
    unsigned v = 0;
    for (char c : s) {
        if (!g_ascii_isdigit(c)) {
            return false;
        }
        v = v * 10 + (unsigned)(c - '0');
        // Testing inside the loop stops a long digit string before v can overflow. Leading zeros
        // do no harm: "007" gives 7, while "100" is refused at its third digit.
        if (v > 99) {
            return false;
        }
    }
    if (v < min_value) {
        return false;
    }
    *out = v;
    return true;
}

bool msf_part(std::string_view s, unsigned max, unsigned *out)
{
    // Seven digits give at most 9999999, which fits in an unsigned, so the loop needs no overflow
    // check. The empty case refuses strings such as "00::00".
    if (s.empty() || s.size() > 7) {
        return false;
    }
    unsigned v = 0;
    for (char c : s) {
        if (!g_ascii_isdigit(c)) {
            return false;
        }
        v = v * 10 + (unsigned)(c - '0');
    }
    if (v > max) {
        return false;
    }
    *out = v;
    return true;
}

// "MM:SS:FF" in sectors.
bool cue_parse_msf(std::string_view s, uint32_t *frames)
{
    size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) {
        return false;
    }
    size_t c2 = s.find(':', c1 + 1);
    // Exactly two colons are required: one is too few, and a third makes the string malformed
    // instead of being ignored.
    if (c2 == std::string_view::npos || s.find(':', c2 + 1) != std::string_view::npos) {
        return false;
    }
    unsigned m, sec, f;
    if (!msf_part(s.substr(0, c1), 999, &m) || !msf_part(s.substr(c1 + 1, c2 - c1 - 1), 59, &sec) ||
        !msf_part(s.substr(c2 + 1), 74, &f)) {
        // One second is 75 sectors and one minute 60 * 75 = 4500. "00:02:00" gives 150 and
        // "03:10:05" gives 13500 + 750 + 5 = 14255. The largest accepted value, 999:59:74, is
        // 4499999, far inside 32 bits.
        return false;
    }
    *frames = m * 4500 + sec * 75 + f;
    return true;
}

// State carried from line to line while one sheet is parsed. Each parse method returns false with
// errp set, and may by then have changed img in part; cdrom_cue_open answers a failure by closing
// the whole image, so the methods undo nothing.
struct CueParser {
    CdromCueImage *img;
    const char *cue_path;
    // Allocated by cdrom_cue_open, which also frees it once parsing and layout are over.
    char *cue_dir;
    int line_no = 0;
    // Index into img->files of the latest FILE, or -1 before the first one. parse_track refuses to
    // run while it is negative, so an INDEX always has a file to refer to.
    int cur_file = -1;
    // The track that per-track directives apply to, pointing into img->tracks. Null before the
    // first TRACK and again after most FILE lines, and TITLE and the like then describe the disc.
    CdromCueTrack *cur_track = nullptr;
    Error **errp;

    bool fail_line(const char *what);
    bool parse_line(std::string_view line);
    bool parse_catalog(LineCursor &lc);
    bool parse_cdtextfile(LineCursor &lc);
    bool parse_text(LineCursor &lc, std::string_view keyword);
    bool parse_file(LineCursor &lc);
    bool parse_track(LineCursor &lc);
    bool track_directive(const char *kw, bool CdromCueTrack::*seen, bool before_index);
    bool parse_flags(LineCursor &lc);
    bool parse_isrc(LineCursor &lc);
    bool parse_gap(LineCursor &lc, bool pregap);
    bool parse_index(LineCursor &lc);
};

// A single token argument that is present, terminated and last on the line.
bool single_token(LineCursor &lc, Token *t)
{
    *t = lc.cue_next_token();
    // The token is stored even when the test fails, so its text may be used only after a true
    // result.
    return t->present && !t->unterminated && !lc.cue_has_trailing_tokens();
}

bool CueParser::parse_catalog(LineCursor &lc)
{
    if (cur_track) {
        error_setg(errp, "cdrom-cue: CATALOG inside TRACK at line %d of '%s'", line_no, cue_path);
        return false;
    }
    if (img->has_catalog) {
        error_setg(errp, "cdrom-cue: duplicate CATALOG at line %d of '%s'", line_no, cue_path);
        return false;
    }
    Token t;
    // ok also guards the loop below, which ends at the first character that is not a digit. The
    // length of 13 has to hold before the copy, since memcpy takes exactly that many bytes.
    bool ok = single_token(lc, &t) && t.text.size() == 13;
    for (size_t i = 0; ok && i < t.text.size(); i++) {
        ok = g_ascii_isdigit(t.text[i]);
    }
    if (!ok) {
        error_setg(errp, "cdrom-cue: CATALOG must be 13 digits at line %d of '%s'", line_no,
                   cue_path);
        return false;
    }
    memcpy(img->catalog, t.text.data(), 13);
    img->catalog[13] = '\0';
    img->has_catalog = true;
    return true;
}

bool CueParser::parse_cdtextfile(LineCursor &lc)
{
    if (cur_track) {
        error_setg(errp, "cdrom-cue: CDTEXTFILE inside TRACK at line %d of '%s'", line_no,
                   cue_path);
        return false;
    }
    if (img->cdtextfile) {
        error_setg(errp, "cdrom-cue: duplicate CDTEXTFILE at line %d of '%s'", line_no, cue_path);
        return false;
    }
    Token t;
    if (!single_token(lc, &t) || t.text.empty()) {
        error_setg(errp, "cdrom-cue: malformed CDTEXTFILE at line %d of '%s'", line_no, cue_path);
        return false;
    }
    img->cdtextfile = g_strndup(t.text.data(), t.text.size());
    return true;
}

// Handles three directives that take free text. A quoted value must be the last thing on the line;
// an unquoted one runs to the line end, so TITLE My Song keeps both words. An empty value is
// refused either way.
bool CueParser::parse_text(LineCursor &lc, std::string_view keyword)
{
    std::string_view value;
    lc.skip_blanks();
    bool ok;
    if (lc.at(lc.pos) == '"') {
        Token t = lc.cue_next_token();
        ok = !t.unterminated && !lc.cue_has_trailing_tokens();
        value = t.text;
    } else {
        value = lc.rest();
        while (!value.empty() &&
               (is_blank(value.back()) || value.back() == '\r' || value.back() == '\n')) {
            value.remove_suffix(1);
        }
        ok = true;
    }
    if (!ok || value.empty()) {
        error_setg(errp, "cdrom-cue: malformed %.*s at line %d of '%s'", (int)keyword.size(),
                   keyword.data(), line_no, cue_path);
        return false;
    }
    char **field;
    if (iequals(keyword, "TITLE")) {
        field = cur_track ? &cur_track->title : &img->title;
    } else if (iequals(keyword, "PERFORMER")) {
        field = cur_track ? &cur_track->performer : &img->performer;
    } else {
        // parse_line sends only TITLE, PERFORMER and SONGWRITER here, so the last branch needs no
        // test. A new text directive would need a branch of its own, or it would overwrite the
        // songwriter.
        field = cur_track ? &cur_track->songwriter : &img->songwriter;
    }
    // A repeated directive is not an error: the later value replaces the earlier one, which has to
    // be freed first.
    g_free(*field);
    *field = g_strndup(value.data(), value.size());
    return true;
}

// True for a name that must not be opened as written: absolute on either
// kind of host ("/x", "\x", "\\server\share", "C:...") or climbing out of
// the sheet's directory with "..".
bool name_escapes_sheet_dir(const std::string &slashed)
{
    if (!slashed.empty() && slashed[0] == '/') {
        return true;
    }
    // A drive letter counts even without a slash after it, because "C:a.bin" is relative to the
    // current directory of that drive and not to the sheet.
    if (slashed.size() >= 2 && g_ascii_isalpha(slashed[0]) && slashed[1] == ':') {
        return true;
    }
    size_t start = 0;
    // Compares whole components, so "a/../b" and "a/.." are caught while "a..b.bin" is not. The
    // bound includes the size itself so that the last component, even an empty one, is looked at;
    // start then becomes size + 1 and the loop ends.
    while (start <= slashed.size()) {
        size_t end = slashed.find('/', start);
        if (end == std::string::npos) {
            end = slashed.size();
        }
        if (slashed.compare(start, end - start, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// What follows the last "/" or "\" of NAME.
const char *cue_cross_basename(const char *name)
{
    // Both separators count whatever the host, so "D:\rips/game.bin" gives "game.bin". A name that
    // ends in a separator gives an empty string, which the caller has to test for.
    const char *base = name;
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// Takes ownership of the candidate: it comes back to the caller when it names a regular file and
// is freed otherwise. That lets the g_build_filename result be passed straight in. Directories are
// refused as well as absent names.
char *existing_regular(char *candidate)
{
    if (g_file_test(candidate, G_FILE_TEST_IS_REGULAR)) {
        return candidate;
    }
    g_free(candidate);
    return nullptr;
}

// The host path of a FILE name, or null when no candidate exists as a
// regular file.  Sheets use either separator; this host's is "/".
char *cue_resolve_file_path(const char *cue_dir, const char *name)
{
    std::string slashed(name);
    for (char &c : slashed) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (!name_escapes_sheet_dir(slashed)) {
        std::string_view rest(slashed);
        // Drops any run of leading "./", so "././a.bin" is looked up as "a.bin".
        while (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/') {
            rest.remove_prefix(2);
        }
        if (!rest.empty()) {
            std::string r(rest);
            if (char *p = existing_regular(g_build_filename(cue_dir, r.c_str(), nullptr))) {
                return p;
            }
        }
    }
    const char *base = cue_cross_basename(name);
    if (!*base) {
        return nullptr;
    }
    if (char *p = existing_regular(g_build_filename(cue_dir, base, nullptr))) {
        return p;
    }
    GDir *dir = g_dir_open(cue_dir, 0, nullptr);
    if (!dir) {
        return nullptr;
    }
    char *found = nullptr;
    // The first matching entry that is a regular file wins, so a directory of the same name does
    // not end the search. Where several entries differ only in case, the order of the directory
    // listing decides.
    while (const char *entry = g_dir_read_name(dir)) {
        if (g_ascii_strcasecmp(entry, base) == 0) {
            found = existing_regular(g_build_filename(cue_dir, entry, nullptr));
            if (found) {
                break;
            }
        }
    }
    g_dir_close(dir);
    return found;
}

bool cue_file_open(CdromCueFile *file, Error **errp)
{
    // A path that is not valid UTF-8 has no UTF-16 form, so the conversion gives null and the
    // bytes go to the ANSI call as they are.
    gunichar2 *wide = g_utf8_to_utf16(file->path, -1, nullptr, nullptr, nullptr);
    if (wide) {
        file->handle = CreateFileW(reinterpret_cast<const WCHAR *>(wide), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        g_free(wide);
    } else {
        file->handle = CreateFileA(file->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file->handle == INVALID_HANDLE_VALUE) {
        error_setg(errp, "cdrom-cue: cannot open '%s' (Windows error %lu)", file->path,
                   (unsigned long)GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size) || size.QuadPart < 0) {
        error_setg(errp, "cdrom-cue: cannot get size of '%s' (Windows error %lu)", file->path,
                   (unsigned long)GetLastError());
        CloseHandle(file->handle);
        // The reset matters because cdrom_cue_close closes every handle that is neither null nor
        // this value; without it the handle would be closed twice.
        file->handle = INVALID_HANDLE_VALUE;
        return false;
    }
    // Until told otherwise the whole file counts as sector data. cue_build_layout checks index
    // offsets against data_size and adds data_offset to get real file positions, so the two fields
    // must describe the same span.
    file->file_size = size.QuadPart;
    file->data_size = size.QuadPart;
    file->data_offset = 0;
    return true;
}

bool CueParser::parse_file(LineCursor &lc)
{
    Token name = lc.cue_next_token();
    bool ok = name.present && !name.unterminated && !name.text.empty();
    Token type;
    if (ok) {
        type = lc.cue_next_token();
        ok = type.present && !type.unterminated && !lc.cue_has_trailing_tokens();
    }
    if (!ok) {
        error_setg(errp, "cdrom-cue: malformed FILE at line %d of '%s'", line_no, cue_path);
        return false;
    }
    const FileTypeInfo *ft = nullptr;
    for (const auto &row : file_type_table) {
        if (iequals(type.text, row.keyword)) {
            ft = &row;
        }
    }
    if (!ft) {
        if (iequals(type.text, "MP3")) {
            error_setg(errp,
                       "cdrom-cue: FILE type 'MP3' is not supported at line %d of '%s' (use "
                       "BINARY, MOTOROLA, WAVE, or AIFF)",
                       line_no, cue_path);
        } else {
            error_setg(errp, "cdrom-cue: invalid FILE type '%s' at line %d of '%s'",
                       type.str().c_str(), line_no, cue_path);
        }
        return false;
    }
    // Tested before the name is looked up, so the slot taken below is sure to lie inside
    // img->files.
    if (img->nb_files >= CDROM_CUE_MAX_FILES) {
        error_setg(errp, "cdrom-cue: too many FILE entries in '%s'", cue_path);
        return false;
    }
    std::string written = name.str();
    char *path = cue_resolve_file_path(cue_dir, written.c_str());
    if (!path) {
        error_setg(errp, "cdrom-cue: referenced file '%s' not found for '%s'", written.c_str(),
                   cue_path);
        return false;
    }
    // The slot is claimed and the path stored before the file is opened. If the open or a header
    // check then fails, cdrom_cue_close finds the path and any open handle in img and releases
    // them.
    cur_file = img->nb_files++;
    CdromCueFile *file = &img->files[cur_file];
    file->path = path;
    file->type = ft->type;
    file->swap_audio_bytes = ft->type == CDROM_CUE_FILE_MOTOROLA;
    if (!cue_file_open(file, errp)) {
        return false;
    }
    if (ft->type == CDROM_CUE_FILE_WAVE && !cue_parse_wave(file, file->path, errp)) {
        return false;
    }
    if (ft->type == CDROM_CUE_FILE_AIFF && !cue_parse_aiff(file, file->path, errp)) {
        return false;
    }
    // A track whose INDEX 00 ends the previous file continues into this one.
    if (cur_track && !(cur_track->nb_indices > 0 && !cur_track->has_index1)) {
        cur_track = nullptr;
    }
    return true;
}

bool CueParser::parse_track(LineCursor &lc)
{
    if (cur_file < 0) {
        error_setg(errp, "cdrom-cue: TRACK before FILE at line %d of '%s'", line_no, cue_path);
        return false;
    }
    // A new TRACK closes the one before it, so this is where a track that never reached its INDEX
    // 01 is normally found.
    if (cur_track && !cur_track->has_index1) {
        error_setg(errp, "cdrom-cue: track %02u missing INDEX 01 in '%s'", cur_track->number,
                   cue_path);
        return false;
    }
    Token num = lc.cue_next_token();
    Token mode;
    bool ok = num.present && !num.unterminated;
    if (ok) {
        mode = lc.cue_next_token();
        ok = mode.present && !mode.unterminated && !lc.cue_has_trailing_tokens();
    }
    if (!ok) {
        error_setg(errp, "cdrom-cue: malformed TRACK at line %d of '%s'", line_no, cue_path);
        return false;
    }
    unsigned number;
    if (!cue_parse_uint_range(num.text, 1, &number)) {
        error_setg(errp, "cdrom-cue: invalid TRACK number '%s' at line %d of '%s'",
                   num.str().c_str(), line_no, cue_path);
        return false;
    }
    // Only the step matters, not the start: a sheet may begin with TRACK 05, but 06 has to follow.
    // This is why a track's number is not its array index plus one.
    if (img->nb_tracks > 0) {
        unsigned expected = img->tracks[img->nb_tracks - 1].number + 1u;
        if (number != expected) {
            error_setg(errp,
                       "cdrom-cue: non-sequential TRACK %02u (expected %02u) at line %d of "
                       "'%s'",
                       number, expected, line_no, cue_path);
            return false;
        }
    }
    // Sequential numbers from at least 1 keep the disc within its slots.
    assert(img->nb_tracks < CDROM_CUE_MAX_TRACKS);
    // The slot is counted before the mode is checked, so a bad mode leaves a half-filled track
    // behind. That is harmless only because a failure discards the whole image.
    CdromCueTrack *t = &img->tracks[img->nb_tracks++];
    t->number = (uint8_t)number;
    const ModeInfo *mi = nullptr;
    for (const auto &row : mode_table) {
        if (iequals(mode.text, row.keyword)) {
            mi = &row;
        }
    }
    if (!mi) {
        error_setg(errp, "cdrom-cue: unsupported track mode '%s' at line %d of '%s'",
                   mode.str().c_str(), line_no, cue_path);
        return false;
    }
    t->mode = mi->mode;
    t->sector_size = mi->sector_size;
    t->data_offset = mi->data_offset;
    t->control = mi->control;
    cur_track = t;
    return true;
}

// The checks shared by the per-track directives: inside a TRACK, once per
// track, and (where BEFORE_INDEX) ahead of the track's first INDEX.
bool CueParser::track_directive(const char *kw, bool CdromCueTrack::*seen, bool before_index)
{
    if (!cur_track) {
        error_setg(errp, "cdrom-cue: %s outside TRACK at line %d of '%s'", kw, line_no, cue_path);
        return false;
    }
    if (cur_track->*seen) {
        error_setg(errp, "cdrom-cue: duplicate %s for track %02u at line %d of '%s'", kw,
                   cur_track->number, line_no, cue_path);
        return false;
    }
    if (before_index && cur_track->nb_indices > 0) {
        error_setg(errp, "cdrom-cue: %s must appear before INDEX at line %d of '%s'", kw, line_no,
                   cue_path);
        return false;
    }
    return true;
}

bool CueParser::parse_flags(LineCursor &lc)
{
    if (!track_directive("FLAGS", &CdromCueTrack::has_flags, true)) {
        return false;
    }
    int seen = 0;
    for (Token t = lc.cue_next_token(); t.present; t = lc.cue_next_token()) {
        if (t.unterminated) {
            // Clearing the count sends an unterminated flag to the same message as a line with no
            // flags, even when valid flags came before it.
            seen = 0;
            break;
        }
        const FlagInfo *fi = nullptr;
        for (const auto &row : flag_table) {
            if (iequals(t.text, row.keyword)) {
                fi = &row;
            }
        }
        if (!fi) {
            error_setg(errp, "cdrom-cue: unknown FLAG '%s' at line %d of '%s'", t.str().c_str(),
                       line_no, cue_path);
            return false;
        }
        // Bits are added to what the mode set: an AUDIO track starts at 0x10 and FLAGS PRE 4CH
        // makes it 0x10 | 0x01 | 0x08 = 0x19. Naming a flag twice changes nothing.
        cur_track->control |= fi->control;
        cur_track->flags |= fi->flags;
        seen++;
    }
    if (!seen) {
        error_setg(errp, "cdrom-cue: malformed FLAGS at line %d of '%s'", line_no, cue_path);
        return false;
    }
    cur_track->has_flags = true;
    return true;
}

bool CueParser::parse_isrc(LineCursor &lc)
{
    if (!track_directive("ISRC", &CdromCueTrack::has_isrc, true)) {
        return false;
    }
    Token t;
    if (!single_token(lc, &t) || t.text.size() != 12) {
        error_setg(errp, "cdrom-cue: ISRC must be 12 alphanumeric characters at line %d of '%s'",
                   line_no, cue_path);
        return false;
    }
    for (char c : t.text) {
        if (!g_ascii_isalnum(c)) {
            error_setg(errp, "cdrom-cue: invalid ISRC '%s' at line %d of '%s'", t.str().c_str(),
                       line_no, cue_path);
            return false;
        }
    }
    memcpy(cur_track->isrc, t.text.data(), 12);
    cur_track->isrc[12] = '\0';
    cur_track->has_isrc = true;
    return true;
}

// Both gaps are stretches of disc with no bytes in any file; cue_build_layout gives them extents
// with file index -1. They differ in place: PREGAP must come before the first INDEX, POSTGAP after
// INDEX 01, and parse_index then refuses any further INDEX.
bool CueParser::parse_gap(LineCursor &lc, bool pregap)
{
    const char *kw = pregap ? "PREGAP" : "POSTGAP";
    if (!track_directive(kw, pregap ? &CdromCueTrack::has_pregap : &CdromCueTrack::has_postgap,
                         pregap)) {
        return false;
    }
    if (!pregap && !cur_track->has_index1) {
        error_setg(errp, "cdrom-cue: POSTGAP must appear after INDEX 01 at line %d of '%s'",
                   line_no, cue_path);
        return false;
    }
    Token t;
    uint32_t frames;
    if (!single_token(lc, &t) || !cue_parse_msf(t.text, &frames)) {
        error_setg(errp, "cdrom-cue: invalid %s MSF at line %d of '%s'", kw, line_no, cue_path);
        return false;
    }
    if (pregap) {
        cur_track->pregap_sectors = frames;
        cur_track->has_pregap = true;
    } else {
        cur_track->postgap_sectors = frames;
        cur_track->has_postgap = true;
    }
    return true;
}

bool CueParser::parse_index(LineCursor &lc)
{
    if (!cur_track) {
        error_setg(errp, "cdrom-cue: INDEX outside TRACK at line %d of '%s'", line_no, cue_path);
        return false;
    }
    if (cur_track->has_postgap) {
        error_setg(errp, "cdrom-cue: INDEX after POSTGAP at line %d of '%s'", line_no, cue_path);
        return false;
    }
    Token num = lc.cue_next_token();
    Token msf;
    bool ok = num.present && !num.unterminated;
    if (ok) {
        msf = lc.cue_next_token();
        ok = msf.present && !msf.unterminated && !lc.cue_has_trailing_tokens();
    }
    if (!ok) {
        error_setg(errp, "cdrom-cue: malformed INDEX at line %d of '%s'", line_no, cue_path);
        return false;
    }
    unsigned number;
    uint32_t frame;
    if (!cue_parse_uint_range(num.text, 0, &number) || !cue_parse_msf(msf.text, &frame)) {
        error_setg(errp, "cdrom-cue: invalid INDEX at line %d of '%s'", line_no, cue_path);
        return false;
    }
    CdromCueTrack *t = cur_track;
    // The first index may be 00 or 01, and from then on numbers must rise. Gaps are allowed after
    // 01, so 01, 03 passes, but 00 can be followed only by 01.
    if (t->nb_indices == 0) {
        if (number > 1) {
            error_setg(errp,
                       "cdrom-cue: first INDEX of track %02u must be 00 or 01 at line %d "
                       "of '%s'",
                       t->number, line_no, cue_path);
            return false;
        }
    } else {
        const CdromCueIndex *prev = &t->indices[t->nb_indices - 1];
        if (number <= prev->number) {
            error_setg(errp, "cdrom-cue: non-ascending INDEX %02u at line %d of '%s'", number,
                       line_no, cue_path);
            return false;
        }
        if (prev->number == 0 && number != 1) {
            error_setg(errp, "cdrom-cue: INDEX 00 must be followed by INDEX 01 at line %d of '%s'",
                       line_no, cue_path);
            return false;
        }
        // Times restart with each file, so they are compared only within one. Equal times are
        // accepted and give the earlier index no sectors. Order between neighbouring tracks is
        // checked later, in cue_build_layout.
        if (prev->file_idx == cur_file && frame < prev->file_frame) {
            error_setg(errp,
                       "cdrom-cue: INDEX %02u timestamp precedes previous INDEX at line %d "
                       "of '%s'",
                       number, line_no, cue_path);
            return false;
        }
    }
    // Ascending numbers from 0 or 1 keep a track within its 100 entries.
    assert(t->nb_indices < CDROM_CUE_MAX_INDICES);
    // The full array is allocated at the first INDEX and never resized, so pointers to its entries
    // stay valid; cue_build_layout keeps such pointers between its passes.
    if (!t->indices) {
        t->indices = g_new0(CdromCueIndex, CDROM_CUE_MAX_INDICES);
    }
    CdromCueIndex *idx = &t->indices[t->nb_indices++];
    idx->number = (uint8_t)number;
    idx->file_idx = cur_file;
    idx->file_frame = frame;
    if (number == 1) {
        t->has_index1 = true;
    }
    return true;
}

bool CueParser::parse_line(std::string_view line)
{
    LineCursor lc{line};
    Token kw = lc.cue_next_token();
    // Blank lines are accepted and skipped, but cdrom_cue_open has already counted them, so later
    // messages still name the right line.
    if (!kw.present) {
        return true;
    }
    if (kw.unterminated) {
        error_setg(errp, "cdrom-cue: unterminated string at line %d of '%s'", line_no, cue_path);
        return false;
    }
    // Only the first word is read before this test, so a remark may hold anything, even an
    // unbalanced quote.
    if ((kw.quoted && kw.text.empty()) || iequals(kw.text, "REM")) {
        return true;
    }
    if (iequals(kw.text, "CATALOG")) {
        return parse_catalog(lc);
    }
    if (iequals(kw.text, "CDTEXTFILE")) {
        return parse_cdtextfile(lc);
    }
    if (iequals(kw.text, "TITLE") || iequals(kw.text, "PERFORMER") ||
        iequals(kw.text, "SONGWRITER")) {
        return parse_text(lc, kw.text);
    }
    if (iequals(kw.text, "FILE")) {
        return parse_file(lc);
    }
    if (iequals(kw.text, "TRACK")) {
        return parse_track(lc);
    }
    if (iequals(kw.text, "FLAGS")) {
        return parse_flags(lc);
    }
    if (iequals(kw.text, "ISRC")) {
        return parse_isrc(lc);
    }
    if (iequals(kw.text, "PREGAP")) {
        return parse_gap(lc, true);
    }
    if (iequals(kw.text, "POSTGAP")) {
        return parse_gap(lc, false);
    }
    if (iequals(kw.text, "INDEX")) {
        return parse_index(lc);
    }
    error_setg(errp, "cdrom-cue: unknown directive '%s' at line %d of '%s'", kw.str().c_str(),
               line_no, cue_path);
    return false;
}

// The sheet's bytes, at most the size limit plus one so that a longer one
// is seen; false with ERRP set when it cannot be read.
bool read_sheet(const char *cue_path, std::string *text, Error **errp)
{
    GError *gerr = nullptr;
    GIOChannel *ch = g_io_channel_new_file(cue_path, "r", &gerr);
    if (ch) {
        // A null encoding makes the channel hand over raw bytes. With the default one GLib would
        // check for UTF-8 and fail on sheets written in another character set.
        g_io_channel_set_encoding(ch, nullptr, nullptr);
        char buf[65536];
        // Whole buffers are appended, so the text can pass the limit by up to one buffer. The loop
        // then stops, and the caller sees the excess from the size; a huge file is never read in
        // full.
        while (text->size() <= CDROM_CUE_MAX_SHEET_SIZE) {
            gsize n = 0;
            GIOStatus st = g_io_channel_read_chars(ch, buf, sizeof(buf), &n, &gerr);
            text->append(buf, n);
            if (st != G_IO_STATUS_NORMAL) {
                break;
            }
        }
        g_io_channel_unref(ch);
    }
    if (gerr || !ch) {
        error_setg(errp, "cdrom-cue: failed to read '%s': %s", cue_path,
                   gerr && gerr->message ? gerr->message : "unknown error");
        if (gerr) {
            g_error_free(gerr);
        }
        return false;
    }
    return true;
}

} // namespace

// Turns parsed indexes into disc positions in two passes: the first finds where each index starts
// in its file and how many sectors it covers, the second strings them together with the gaps. It
// needs all files open and all tracks parsed. The image receives its extent list and total only on
// success.
bool cue_build_layout(CdromCueImage *img, const char *cue_path, Error **errp)
{
    // Pass 1: byte offsets and lengths of every INDEX, in sheet order.
    struct Ref {
        CdromCueTrack *track;
        CdromCueIndex *index;
        // In sectors of the track that owns the index, not bytes.
        int64_t length;
    };
    std::vector<Ref> seq;
    for (int t = 0; t < img->nb_tracks; t++) {
        for (int i = 0; i < img->tracks[t].nb_indices; i++) {
            seq.push_back({&img->tracks[t], &img->tracks[t].indices[i], 0});
        }
    }
    size_t n = seq.size();
    for (size_t k = 0; k < n; k++) {
        CdromCueIndex *ik = seq[k].index;
        CdromCueTrack *tk = seq[k].track;
        assert(ik->file_idx >= 0 && ik->file_idx < img->nb_files);
        const CdromCueFile *f = &img->files[ik->file_idx];
        int64_t offset;
        // Steps on from the previous index using the sector size of the track that fills the space
        // between. With MODE1/2048 from frame 0 and AUDIO at frame 750 of one file, the audio
        // starts at 750 * 2048 = 1536000, not at 750 * 2352.
        if (k > 0 && seq[k - 1].index->file_idx == ik->file_idx) {
            const CdromCueIndex *prev = seq[k - 1].index;
            offset =
                prev->file_byte_offset + ((int64_t)ik->file_frame - (int64_t)prev->file_frame) *
                                             seq[k - 1].track->sector_size;
        } else {
            // The first index in a file has nothing before it to measure by, so its own track's
            // sector size is used.
            offset = (int64_t)ik->file_frame * tk->sector_size;
        }
        if (offset < 0 || offset > f->data_size) {
            error_setg(errp,
                       "cdrom-cue: track %02u INDEX %02u offset (%lld) exceeds backing file "
                       "size (%lld) in '%s'",
                       tk->number, ik->number, (long long)offset, (long long)f->data_size,
                       cue_path);
            return false;
        }
        ik->file_byte_offset = offset;
        int64_t length;
        // An index runs up to the next one in the same file, whether that belongs to this track or
        // the following one. The last index of a file takes whatever data remains.
        if (k + 1 < n && seq[k + 1].index->file_idx == ik->file_idx) {
            const CdromCueIndex *next = seq[k + 1].index;
            if (next->file_frame < ik->file_frame) {
                error_setg(errp, "cdrom-cue: overlapping INDEX timestamps at track %02u in '%s'",
                           tk->number, cue_path);
                return false;
            }
            length = (int64_t)next->file_frame - ik->file_frame;
            if (length * tk->sector_size > f->data_size - offset) {
                error_setg(errp, "cdrom-cue: backing file truncated for track %02u in '%s'",
                           tk->number, cue_path);
                return false;
            }
        } else {
            // The division rounds down, so a partial sector at the end of the file is dropped:
            // 23620 bytes of 2352-byte sectors give 10, and the last 100 bytes are not used.
            length = (f->data_size - offset) / tk->sector_size;
        }
        seq[k].length = length;
    }

    // Pass 2: track ranges and extents with a running LBA.
    CdromCueExtent *extents = g_new0(CdromCueExtent, n + 2 * (size_t)img->nb_tracks + 1);
    int nb = 0;
    uint64_t lba = 0;
    size_t k = 0;
    // Appends one extent and moves the running position on. Empty stretches are not stored, so the
    // list has neither gaps nor zero-length entries, which the binary search in
    // cdrom_cue_find_extent depends on. False means the disc would outgrow 32 bits; no error is
    // set here, the code after the loop does that.
    auto add = [&](const CdromCueTrack *t, uint64_t length, uint8_t index_num, int file_idx,
                   int64_t file_offset, bool pregap, bool postgap) {
        if (lba + length > UINT32_MAX) {
            return false;
        }
        if (length) {
            extents[nb++] = {
                .track_num = t->number,
                .index_num = index_num,
                .disc_lba = (uint32_t)lba,
                .length = (uint32_t)length,
                .file_idx = file_idx,
                .file_offset = file_offset,
                .sector_size = t->sector_size,
                .data_offset = t->data_offset,
                .mode = t->mode,
                .is_pregap = pregap,
                .is_postgap = postgap,
            };
        }
        lba += length;
        return true;
    };
    bool ok = true;
    for (int ti = 0; ok && ti < img->nb_tracks; ti++) {
        CdromCueTrack *t = &img->tracks[ti];
        // Taken before the pregap is added, so a track's range includes its own gap. With a PREGAP
        // of 150 sectors on the first track, start_lba is 0 and index1_lba is 150.
        t->start_lba = (uint32_t)lba;
        if (t->has_pregap) {
            ok = add(t, t->pregap_sectors, 0, -1, 0, true, false);
        }
        for (int i = 0; ok && i < t->nb_indices; i++, k++) {
            CdromCueIndex *idx = &t->indices[i];
            // This loop must visit the indexes in the same order as the first pass, with k running
            // on across tracks, or lengths would go to the wrong index.
            assert(seq[k].index == idx);
            idx->disc_lba = (uint32_t)lba;
            if (idx->number == 1) {
                t->index1_lba = (uint32_t)lba;
            }
            // The file's data_offset is added only here; until now offsets counted from the start
            // of the sector data. INDEX 00 is marked as pregap like a PREGAP line, but it has a
            // real file index and so real bytes.
            ok = add(t, (uint64_t)seq[k].length, idx->number, idx->file_idx,
                     idx->file_byte_offset + img->files[idx->file_idx].data_offset,
                     idx->number == 0, false);
        }
        if (ok && t->has_postgap) {
            // A postgap carries the number of the track's last index, while a pregap carries 0.
            uint8_t last = t->nb_indices ? t->indices[t->nb_indices - 1].number : 0;
            ok = add(t, t->postgap_sectors, last, -1, 0, false, true);
        }
        if (!ok) {
            break;
        }
        t->end_lba = (uint32_t)lba;
        // Each track must own at least one sector, so in a finished image start_lba is always
        // below end_lba and the track ranges follow one another without overlap.
        if (t->end_lba <= t->start_lba) {
            error_setg(errp, "cdrom-cue: track %02u has zero length in '%s'", t->number, cue_path);
            g_free(extents);
            return false;
        }
    }
    if (!ok) {
        error_setg(errp, "cdrom-cue: disc sector count overflow in '%s'", cue_path);
        g_free(extents);
        return false;
    }
    g_free(img->extents);
    img->extents = extents;
    img->nb_extents = nb;
    img->total_sectors = (uint32_t)lba;
    return true;
}

CdromCueImage *cdrom_cue_open(const char *cue_path, Error **errp)
{
    if (!cue_path || !*cue_path) {
        error_setg(errp, "cdrom-cue: empty CUE path");
        return nullptr;
    }
    std::string text;
    if (!read_sheet(cue_path, &text, errp)) {
        return nullptr;
    }
    if (text.empty()) {
        error_setg(errp, "cdrom-cue: CUE file '%s' is empty", cue_path);
        return nullptr;
    }
    if (text.size() > CDROM_CUE_MAX_SHEET_SIZE) {
        error_setg(errp, "cdrom-cue: '%s' exceeds maximum CUE sheet size", cue_path);
        return nullptr;
    }
    // The scanner treats NUL as the end of a line, so anything after one would be dropped without
    // a message; such a sheet is refused before parsing.
    if (text.find('\0') != std::string::npos) {
        error_setg(errp, "cdrom-cue: '%s' contains NUL bytes (not a text CUE sheet)", cue_path);
        return nullptr;
    }
    cue_init_ecc_tables();

    CdromCueImage *img = g_new0(CdromCueImage, 1);
    // Zeroed memory is not enough here: slots that are never opened need the marker that
    // cue_file_open and cdrom_cue_close use for "no handle".
    for (auto &f : img->files) {
        f.handle = INVALID_HANDLE_VALUE;
    }
    CueParser p{
        .img = img, .cue_path = cue_path, .cue_dir = g_path_get_dirname(cue_path), .errp = errp};
    std::string_view rest(text);
    // A UTF-8 byte order mark would otherwise become part of the first keyword and make it
    // unknown.
    if (rest.size() > 2 && rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    bool ok = true;
    while (ok && !rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            // CR LF counts as one break, a lone CR or LF as one each, so line numbers agree with
            // what an editor shows for any of the three styles.
            size_t brk = rest.substr(end, 2) == "\r\n" ? 2 : 1;
            rest.remove_prefix(end + brk);
        }
        p.line_no++;
        ok = p.parse_line(line);
    }
    if (ok && img->nb_tracks == 0) {
        error_setg(errp, "cdrom-cue: no tracks found in '%s'", cue_path);
        ok = false;
    }
    // Catches what parse_track cannot: the last track of the sheet, which no further TRACK closes,
    // and a track that a FILE line ended early.
    for (int t = 0; ok && t < img->nb_tracks; t++) {
        if (!img->tracks[t].has_index1) {
            error_setg(errp, "cdrom-cue: track %02u missing INDEX 01 in '%s'",
                       img->tracks[t].number, cue_path);
            ok = false;
        }
    }
    ok = ok && cue_build_layout(img, cue_path, errp);
    g_free(p.cue_dir);
    if (!ok) {
        cdrom_cue_close(img);
        return nullptr;
    }
    return img;
}

// Also releases an image that failed halfway, which is how cdrom_cue_open cleans up. It walks
// every slot and not just the used ones; unused slots hold null pointers, which g_free ignores,
// and no handle.
void cdrom_cue_close(CdromCueImage *img)
{
    if (!img) {
        return;
    }
    for (auto &f : img->files) {
        if (f.handle != INVALID_HANDLE_VALUE && f.handle) {
            CloseHandle(f.handle);
        }
        g_free(f.path);
    }
    for (auto &t : img->tracks) {
        g_free(t.indices);
        g_free(t.title);
        g_free(t.performer);
        g_free(t.songwriter);
    }
    g_free(img->extents);
    g_free(img->cdtextfile);
    g_free(img->title);
    g_free(img->performer);
    g_free(img->songwriter);
    g_free(img);
}

// Reads count bytes at an absolute position, looping over short reads. Returns 0 or a negative
// errno. Reaching the end of the file is not an error: the rest of the buffer is zeroed and the
// call succeeds, so a caller cannot tell such bytes from real zeros.
int cue_file_pread(CdromCueFile *file, void *buf, size_t count, int64_t offset)
{
    if (offset < 0) {
        return -EINVAL;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (count > 0) {
        // ReadFile takes a 32-bit length, so a larger request is cut into pieces.
        DWORD chunk = (DWORD)MIN(count, (size_t)0x7fffffff);
        // The position travels with each call, split into two 32-bit halves, so a read does not
        // depend on where an earlier one left the file pointer.
        OVERLAPPED ov = {};
        ov.Offset = (DWORD)((uint64_t)offset & 0xffffffffu);
        ov.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
        DWORD got = 0;
        if (!ReadFile(file->handle, p, chunk, &got, &ov)) {
            // A read that starts at or past the end can report this error when a position is
            // passed in this way; it is treated the same as a read of zero bytes.
            if (GetLastError() != ERROR_HANDLE_EOF) {
                return -EIO;
            }
            got = 0;
        }
        if (got == 0) {
            memset(p, 0, count);
            return 0;
        }
        p += got;
        count -= got;
        offset += got;
    }
    return 0;
}

// ---- Lookups ------------------------------------------------------------------------------

const CdromCueExtent *cdrom_cue_find_extent(const CdromCueImage *img, uint32_t lba)
{
    if (!img || img->nb_extents == 0 || lba >= img->total_sectors) {
        return nullptr;
    }
    int low = 0, high = img->nb_extents - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        const CdromCueExtent *e = &img->extents[mid];
        if (lba < e->disc_lba) {
            high = mid - 1;
        } else if (lba - e->disc_lba < e->length) {
            return e;
        } else {
            low = mid + 1;
        }
    }
    return nullptr;
}

// Works like the extent search, with half-open ranges: end_lba already belongs to the next track.
// A sector in a pregap yields the track that follows the gap, and one past the disc yields null.
const CdromCueTrack *cdrom_cue_find_track(const CdromCueImage *img, uint32_t lba)
{
    if (!img || img->nb_tracks == 0) {
        return nullptr;
    }
    int low = 0, high = img->nb_tracks - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        const CdromCueTrack *t = &img->tracks[mid];
        if (lba < t->start_lba) {
            high = mid - 1;
        } else if (lba < t->end_lba) {
            return t;
        } else {
            low = mid + 1;
        }
    }
    return nullptr;
}

const CdromCueTrack *cdrom_cue_find_track_by_number(const CdromCueImage *img, uint8_t number)
{
    if (!img) {
        return nullptr;
    }
    // A linear search, because numbering may start above 1 and the number then says nothing about
    // the position in the array.
    for (int i = 0; i < img->nb_tracks; i++) {
        if (img->tracks[i].number == number) {
            return &img->tracks[i];
        }
    }
    return nullptr;
}

bool cdrom_cue_track_is_audio(CdromTrackMode mode)
{
    return mode == CDROM_TRACK_AUDIO || mode == CDROM_TRACK_CDG;
}

// Gives 0 for audio, 1 for MODE1 and 2 for everything else. The last case includes both CDI modes,
// and any new data mode would fall into it by default.
uint8_t cdrom_cue_track_data_mode(CdromTrackMode mode)
{
    if (cdrom_cue_track_is_audio(mode)) {
        return 0;
    }
    return mode == CDROM_TRACK_MODE1_2048 || mode == CDROM_TRACK_MODE1_2352 ? 1 : 2;
}

bool cdrom_cue_lba_is_audio(const CdromCueImage *img, uint32_t lba)
{
    const CdromCueTrack *t = cdrom_cue_find_track(img, lba);
    return t && cdrom_cue_track_is_audio(t->mode);
}

namespace
{

// Calls FN on every track overlapping [LBA, LBA + COUNT) in disc order
// until it returns false; false then.
template <typename Fn>
bool for_each_overlapping_track(const CdromCueImage *img, uint32_t lba, uint32_t count, Fn fn)
{
    // Computed in 64 bits, since a start near the top of the range plus a count would wrap to a
    // small number and the loop would stop too early.
    uint64_t end = (uint64_t)lba + count;
    for (int i = 0; i < img->nb_tracks; i++) {
        const CdromCueTrack *t = &img->tracks[i];
        if (t->end_lba <= lba) {
            continue;
        }
        if (t->start_lba >= end) {
            break;
        }
        if (!fn(t)) {
            return false;
        }
    }
    return true;
}

bool range_has(const CdromCueImage *img, uint32_t lba, uint32_t count, bool audio)
{
    if (!img || count == 0) {
        return false;
    }
    // The callback asks to go on while a track is of the other kind, so a walk cut short means a
    // match was found; hence the negation. A range with no track under it has neither audio nor
    // data.
    return !for_each_overlapping_track(img, lba, count, [audio](const CdromCueTrack *t) {
        return cdrom_cue_track_is_audio(t->mode) != audio;
    });
}

} // namespace

bool cdrom_cue_range_has_audio(const CdromCueImage *img, uint32_t lba, uint32_t count)
{
    return range_has(img, lba, count, true);
}

bool cdrom_cue_range_has_data(const CdromCueImage *img, uint32_t lba, uint32_t count)
{
    return range_has(img, lba, count, false);
}

bool cdrom_cue_range_matches_expected(const CdromCueImage *img, uint32_t lba, uint32_t count,
                                      uint8_t expected_type)
{
    // Type 0 accepts any sector, and an empty range or a disc without tracks has nothing to
    // contradict the request.
    if (!img || count == 0 || expected_type == 0 || img->nb_tracks == 0) {
        return true;
    }
    // Every track touched has to agree, so a range from a MODE1 track into an audio track fails
    // for types 1 and 2 alike. Sectors past the last track are not visited and do not cause a
    // mismatch.
    return for_each_overlapping_track(img, lba, count, [expected_type](const CdromCueTrack *t) {
        switch (cdrom_cue_track_data_mode(t->mode)) {
        case 0:
            return expected_type == 1;
        case 1:
            return expected_type == 2;
        default:
            // Types 3 to 5 are not told apart: any of them accepts any mode 2 or CDI track. Values
            // above 5 match no track at all.
            return expected_type >= 3 && expected_type <= 5;
        }
    });
}
