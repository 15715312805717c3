// Helpers of the CUE image tests.
#include "cue-test-util.h"

#include <fstream>
#include <sstream>

// Writes CUE sheets and image files into the test directory, opens them through cdrom_cue_open and
// turns the resulting layout into text a test can compare. cue_test_open_text stores a sheet and
// hands its path to cue_test_open, which gives an image, or null and a message. The digest and the
// invariant check only read such an image. cue_test_run starts programs in that same directory, so
// relative names in their arguments resolve to files written here.
std::string cue_test_path(const std::string &name)
{
    return zuvo_test_tmpdir() + "/" + name;
}

void cue_test_write(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    // A failed assertion leaves only this helper; a caller such as cue_test_open_text still goes
    // on to open the path.
    ASSERT_TRUE(f.good()) << path;
}

std::string cue_test_read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string cue_test_pattern(size_t size, int tag)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // The block number makes neighbouring 2048-byte blocks differ: with tag 1, byte 2053 is (1
        // + 1) ^ 5 = 7.
        s[i] = (char)((((i / 2048) + (size_t)tag) & 0xFF) ^ (i & 0x7F));
    }
    return s;
}

CdromCueImage *cue_test_open(const std::string &path, std::string *msg)
{
    Error *err = nullptr;
    CdromCueImage *img = cdrom_cue_open(path.c_str(), &err);
    if (img) {
        EXPECT_EQ(err, nullptr);
        msg->clear();
    } else {
        EXPECT_NE(err, nullptr) << "failure without a message";
        *msg = err ? error_get_pretty(err) : "";
        // The message text belongs to err, so it is copied into *msg before this.
        error_free(err);
    }
    return img;
}

CdromCueImage *cue_test_open_text(const std::string &sheet, std::string *msg,
                                  const std::string &name)
{
    std::string path = cue_test_path(name);
    cue_test_write(path, sheet);
    return cue_test_open(path, msg);
}

std::string cue_test_digest(const CdromCueImage *img)
{
    std::string d;
    char buf[160];
    for (int i = 0; i < img->nb_tracks; i++) {
        const CdromCueTrack *t = &img->tracks[i];
        snprintf(buf, sizeof(buf), "%sT%02u m%u [%u,%u,%u)", i ? " " : "", t->number,
                 (unsigned)t->mode, t->start_lba, t->index1_lba, t->end_lba);
        d += buf;
    }
    d += " |";
    for (int i = 0; i < img->nb_extents; i++) {
        const CdromCueExtent *e = &img->extents[i];
        // A negative file_idx marks an extent with no file behind it, so there is no offset to
        // print.
        if (e->file_idx < 0) {
            snprintf(buf, sizeof(buf), " %u.%u@%u+%u:g", e->track_num, e->index_num, e->disc_lba,
                     e->length);
        } else {
            snprintf(buf, sizeof(buf), " %u.%u@%u+%u:f%d/%lld", e->track_num, e->index_num,
                     e->disc_lba, e->length, e->file_idx, (long long)e->file_offset);
        }
        d += buf;
        d += e->is_pregap ? "P" : "";
        d += e->is_postgap ? "Q" : "";
    }
    return d;
}

std::string cue_test_check_invariants(const CdromCueImage *img)
{
    if (img->nb_tracks < 1 || img->nb_tracks > CDROM_CUE_MAX_TRACKS) {
        return "track count";
    }
    uint32_t lba = 0;
    for (int i = 0; i < img->nb_tracks; i++) {
        const CdromCueTrack *t = &img->tracks[i];
        // Tracks must join without gaps and none may be empty; index1_lba may equal end_lba but
        // not pass it.
        if (!t->has_index1 || t->start_lba != lba || t->start_lba >= t->end_lba ||
            t->index1_lba < t->start_lba || t->index1_lba > t->end_lba) {
            return "track " + std::to_string(t->number);
        }
        lba = t->end_lba;
    }
    if (lba != img->total_sectors) {
        return "total_sectors";
    }
    uint32_t next = 0;
    for (int i = 0; i < img->nb_extents; i++) {
        const CdromCueExtent *e = &img->extents[i];
        const CdromCueTrack *t = cdrom_cue_find_track(img, e->disc_lba);
        // The null test on t has to come before its fields are read. The sum is widened to 64 bits
        // so that a huge length cannot wrap and pass.
        if (e->disc_lba != next || e->length == 0 || !t || t->number != e->track_num ||
            (uint64_t)e->disc_lba + e->length > t->end_lba) {
            return "extent " + std::to_string(i);
        }
        if (e->file_idx >= 0) {
            if (e->file_idx >= img->nb_files) {
                return "extent file " + std::to_string(i);
            }
            const CdromCueFile *f = &img->files[e->file_idx];
            // One past the last byte: 10 sectors of 2352 bytes from offset 0 end at 23520.
            int64_t end = e->file_offset + (int64_t)e->length * e->sector_size;
            if (e->file_offset < f->data_offset || end > f->data_offset + f->data_size) {
                return "extent range " + std::to_string(i);
            }
        }
        // Both edge sectors must find this very extent; length is known to be nonzero here, so the
        // subtraction stays inside it.
        if (cdrom_cue_find_extent(img, e->disc_lba) != e ||
            cdrom_cue_find_extent(img, e->disc_lba + e->length - 1) != e) {
            return "extent lookup " + std::to_string(i);
        }
        next += e->length;
    }
    if (next != img->total_sectors || cdrom_cue_find_extent(img, next) != nullptr) {
        return "extent cover";
    }
    return "";
}

bool cue_test_run(const std::vector<std::string> &argv, std::string *out)
{
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    // g_spawn_sync finds the end of the arguments by this null.
    args.push_back(nullptr);
    char *sout = nullptr, *serr = nullptr;
    int status = 0;
    GError *gerr = nullptr;
    bool ok = g_spawn_sync(zuvo_test_tmpdir().c_str(), args.data(), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, &sout, &serr, &status, &gerr);
    if (!ok) {
        ADD_FAILURE() << argv[0] << ": " << gerr->message;
        g_error_free(gerr);
        return false;
    }
    // A successful spawn only means the program ran; its exit status is judged here.
    ok = g_spawn_check_wait_status(status, nullptr);
    if (!ok) {
        ADD_FAILURE() << argv[0] << " failed: " << serr;
    }
    if (out) {
        *out = sout;
    }
    g_free(sout);
    g_free(serr);
    return ok;
}

bool cue_test_have(const char *tool)
{
    char *p = g_find_program_in_path(tool);
    bool found = p != nullptr;
    g_free(p);
    if (!found) {
        ADD_FAILURE() << tool << " is not installed (scripts/install-deps installs it)";
    }
    return found;
}

std::string cue_test_fixture(const std::string &rel)
{
    return zuvo_test_source_path("tests/fixtures/cdrom/" + rel);
}
