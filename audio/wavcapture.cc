// WAV captures: a back end's mixed playback recorded into a WAV file, and
// the human monitor's "wavcapture", "stopcapture" and "info capture".
// The byte count is 64-bit and the header's 32-bit lengths saturate, as
// the WAV driver writes them.  A capture whose back end goes away is
// completed and leaves the monitor's list with it.
#include "util/osdep.h"
#include "audio/audio_int.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zobject/zdict.h"

// Records a back end's audio into a WAV file and lets the monitor start, list and stop such
// recordings. wav_start_capture writes a 44-byte header and registers three callbacks; from then
// on wav_capture appends samples, and wav_destroy patches the lengths in once the byte total is
// known. A listed CaptureState and its WAVState point at each other, and the side that starts the
// teardown decides who frees them. With rec set, wav_destroy unlinks and frees both; the monitor's
// stop path clears rec first and frees them itself.
typedef struct WAVState {
    FILE *f = nullptr;
    uint64_t bytes = 0;
    char *path = nullptr;
    int freq = 0;
    int bits = 0;
    int nchannels = 0;
    AudioBackend *audio_be = nullptr;
    // Set once the back end has accepted the capture and cleared by wav_destroy, so
    // wav_capture_destroy can tell whether there is still something to remove.
    CaptureVoiceOut *cap = nullptr;
    // The monitor's record while it is listed; the state and the record
    // go together when the back end ends the capture.
    CaptureState *rec = nullptr;
} WAVState;

static ZLIST_HEAD(capture_list_head,
                  CaptureState) capture_head = ZLIST_HEAD_INITIALIZER(capture_head);

static void wav_notify(void *, audcnotification_e) {}

static void wav_capture(void *opaque, const void *buf, int size)
{
    WAVState *wav = static_cast<WAVState *>(opaque);
    // A size of zero must leave early: fwrite returns 0 for an empty item, which the test below
    // would report as an error. A negative size would turn into a huge size_t.
    if (size <= 0) {
        return;
    }
    if (fwrite(buf, static_cast<size_t>(size), 1, wav->f) != 1) {
        error_report("wav_capture: fwrite error: %s", strerror(errno));
    }
    wav->bytes += static_cast<uint64_t>(size);
}

// Shifts the value out low byte first, so the result does not depend on the host's byte order:
// 0x01020304 is stored as 04 03 02 01.
static void le_store32(uint8_t p[4], uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Completes the header and closes the file.
static void wav_destroy(void *opaque)
{
    WAVState *wav = static_cast<WAVState *>(opaque);
    if (wav->f) {
        uint32_t rlen, dlen;
        wav_header_lengths(wav->bytes, 1, &rlen, &dlen);
        uint8_t rbuf[4], dbuf[4];
        le_store32(rbuf, rlen);
        le_store32(dbuf, dlen);
        // The RIFF length sits at offset 4 and the data length at offset 40. After the first
        // 4-byte write the position is 8, so skipping 32 lands on 40. The chain stops at the first
        // failure, as a later relative seek would start from the wrong place.
        if (fseek(wav->f, 4, SEEK_SET)) {
            error_report("wav_destroy: rlen fseek failed: %s", strerror(errno));
        } else if (fwrite(rbuf, 4, 1, wav->f) != 1) {
            error_report("wav_destroy: rlen fwrite failed: %s", strerror(errno));
        } else if (fseek(wav->f, 32, SEEK_CUR)) {
            error_report("wav_destroy: dlen fseek failed: %s", strerror(errno));
        } else if (fwrite(dbuf, 4, 1, wav->f) != 1) {
            error_report("wav_destroy: dlen fwrite failed: %s", strerror(errno));
        }
        // The file is closed even when patching failed. The result is checked because buffered
        // samples may reach the disk only here.
        if (fclose(wav->f)) {
            error_report("wav_destroy: fclose failed: %s", strerror(errno));
        }
        wav->f = nullptr;
    }
    g_free(wav->path);
    wav->path = nullptr;
    // Tells a later wav_capture_destroy that the back end has already let go of this capture.
    wav->cap = nullptr;
    if (wav->rec) {
        // The back end is going: the monitor's record goes with it.
        ZLIST_REMOVE(wav->rec, entries);
        g_free(wav->rec);
        g_free(wav);
    }
}

static void wav_capture_info(void *opaque)
{
    WAVState *wav = static_cast<WAVState *>(opaque);
    MonitorHMP *mon = monitor_cur_hmp();
    // wav_destroy clears the path, and a null must not reach %s.
    const char *path = wav->path ? wav->path : "<not available>";
    if (mon) {
        monitor_hmp_printf(mon, "Capturing audio(%d,%d,%d) to %s: %" PRIu64 " bytes\n", wav->freq,
                           wav->bits, wav->nchannels, path, wav->bytes);
    }
}

static void wav_capture_destroy(void *opaque)
{
    WAVState *wav = static_cast<WAVState *>(opaque);
    // Cleared before the removal, so that a wav_destroy run by the back end during it completes
    // the file but frees neither structure. The record still belongs to the caller, and wav is
    // freed below.
    wav->rec = nullptr;
    if (wav->cap) {
        audio_be_del_capture(wav->audio_be, wav->cap, wav);
    }
    g_free(wav);
}

// Returns 0 with the record filled in, or -1 after reporting the reason, with the record untouched
// so that the caller can simply free it. The arguments are checked before the file is opened,
// because "wb" truncates an existing file.
int wav_start_capture(AudioBackend *be, CaptureState *s, const char *path, int freq, int bits,
                      int nchannels)
{
    if (bits != 8 && bits != 16) {
        error_report("incorrect bit count %d, must be 8 or 16", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        error_report("incorrect channel count %d, must be 1 or 2", nchannels);
        return -1;
    }
    if (freq < 1 || freq > 384000) {
        error_report("invalid frequency %d, must be between 1 and 384000", freq);
        return -1;
    }
    audsettings as = {.freq = freq,
                      .nchannels = nchannels,
                      .fmt = bits == 16 ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8,
                      .big_endian = false};
    struct audio_capture_ops ops = {
        .notify = wav_notify, .capture = wav_capture, .destroy = wav_destroy};
    uint8_t hdr[44];
    wav_build_header(hdr, freq, nchannels, bits);

    FILE *f = fopen(path, "wb");
    if (!f) {
        error_report("Failed to open wave file `%s': %s", path, strerror(errno));
        return -1;
    }
    WAVState *wav = g_new0(WAVState, 1);
    wav->f = f;
    wav->audio_be = be;
    wav->path = g_strdup(path);
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;
    wav->bytes = 0;

    CaptureVoiceOut *cap = nullptr;
    if (fwrite(hdr, sizeof(hdr), 1, f) != 1) {
        error_report("Failed to write header: %s", strerror(errno));
    } else {
        cap = audio_be_add_capture(be, &as, &ops, wav);
        if (!cap) {
            error_report("Failed to add audio capture");
        }
    }
    // Reached without a capture after a failed header write as well as after a refused
    // registration; both undo the same three things by hand.
    if (!cap) {
        g_free(wav->path);
        if (fclose(f)) {
            error_report("Failed to close wave file: %s", strerror(errno));
        }
        g_free(wav);
        return -1;
    }
    s->opaque = wav;
    s->ops.info = wav_capture_info;
    s->ops.destroy = wav_capture_destroy;
    wav->cap = cap;
    return 0;
}

// Monitor arguments are 64-bit: values an int cannot hold saturate, so the
// checks above refuse them rather than see them wrapped.
static int int_arg(const ZDict *zdict, const char *key, int def)
{
    // Cut to 32 bits, 4294967304 would become 8 and pass as a bit count. Clamped to 2147483647 it
    // is refused.
    int64_t v = zdict_get_try_int(zdict, key, def);
    return static_cast<int>(CLAMP(v, INT_MIN, INT_MAX));
}

void hmp_wavcapture(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_str(zdict, "path");
    const char *id = zdict_get_str(zdict, "audiodev");
    int freq = int_arg(zdict, "freq", 44100);
    int bits = int_arg(zdict, "bits", 16);
    int nchannels = int_arg(zdict, "nchannels", 2);
    Error *err = nullptr;
    AudioBackend *be = audio_be_by_name(id, &err);
    warn_report_once("'wavcapture' is deprecated since v10.2, to be removed");
    if (!be) {
        error_report_err(err);
        return;
    }
    CaptureState *s = g_new0(CaptureState, 1);
    if (wav_start_capture(be, s, path, freq, bits, nchannels)) {
        monitor_hmp_printf(mon, "Failed to add wave capture\n");
        g_free(s);
        return;
    }
    // The back pointer and the list entry belong together: wav_destroy takes a set rec to mean
    // that the record is on the list and unlinks it.
    static_cast<WAVState *>(s->opaque)->rec = s;
    ZLIST_INSERT_HEAD(&capture_head, s, entries);
}

// The index counts from the head, where new captures are inserted, so a number shown by "info
// capture" moves up by one when another capture starts. An index that matches nothing ends without
// a message.
void hmp_stopcapture(MonitorHMP *, const ZDict *zdict)
{
    int64_t n = zdict_get_int(zdict, "n");
    warn_report_once("'stopcapture' is deprecated since v10.2, to be removed");
    int64_t i = 0;
    CaptureState *s;
    ZLIST_FOREACH(s, &capture_head, entries)
    {
        if (i++ == n) {
            // Returning straight after the removal keeps the loop from stepping on through a freed
            // record.
            ZLIST_REMOVE(s, entries);
            s->ops.destroy(s->opaque);
            g_free(s);
            return;
        }
    }
}

void hmp_info_capture(MonitorHMP *mon, const ZDict *)
{
    warn_report_once("'info capture' is deprecated since v10.2, to be removed");
    int i = 0;
    CaptureState *s;
    ZLIST_FOREACH(s, &capture_head, entries)
    {
        monitor_hmp_printf(mon, "[%d]: ", i++);
        s->ops.info(s->opaque);
    }
}
