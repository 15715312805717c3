// "audio-wav": the mixed playback recorded into a 44-byte-header WAV file at
// the "out" options' fixed settings, paced by the virtual clock.  The file
// is completed when its host voice is released or the back end finalized.
// Lengths are counted in 64 bits and the header's 32-bit fields saturate,
// so a recording longer than the format can describe stays readable.
#include "util/osdep.h"
#include "audio/audio_int.h"
#include "util/error-report.h"
#include "util/module.h"

// Implements a playback-only back end that streams samples to disk and fills in the header's
// lengths afterwards. Init writes a header with zero lengths, the write hook appends the bytes the
// rate control grants and counts their frames, and completion seeks back to patch both length
// fields from that count. The list of open files links the two ways to complete: releasing the
// voice patches and closes its file, while the exit path patches the listed files and leaves them
// open.
#define TYPE_AUDIO_WAV "audio-wav"

typedef struct WAVVoiceOut {
    HWVoiceOut hw;
    FILE *f;
    RateCtl rate;
    // Counts frames, not single channel values: a stereo pair adds one.
    uint64_t total_samples;
} WAVVoiceOut;

static_assert(std::is_standard_layout_v<WAVVoiceOut> && offsetof(WAVVoiceOut, hw) == 0);

// Files still being written, so that an exit with a card's voice still open
// leaves them complete.
static GSList *open_files;

static WAVVoiceOut *wav_voice(HWVoiceOut *hw)
{
    return reinterpret_cast<WAVVoiceOut *>(hw);
}

static void le_store(uint8_t *p, uint32_t v, int bytes)
{
    // Lowest byte first whatever the host's byte order: 0xac44 in two bytes is stored as 0x44,
    // 0xac.
    for (int i = 0; i < bytes; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The header's two length fields for FRAMES frames of BYTES_PER_FRAME each,
// each at most 0xFFFFFFFF.
void wav_header_lengths(uint64_t frames, int bytes_per_frame, uint32_t *rlen, uint32_t *dlen)
{
    // The product is formed in 128 bits, so it cannot wrap before the comparison. The RIFF length
    // adds the 36 header bytes that follow its own field: 1000 frames of 4 bytes give 4000 and
    // 4036. Close to the limit it saturates first, as with 0xFFFFFFF0 data bytes.
    unsigned __int128 data = static_cast<unsigned __int128>(frames) * bytes_per_frame;
    *dlen = data > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(data);
    *rlen = data + 36 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(data + 36);
}

// The 44-byte header.  Block alignment is channels × bytes per sample and
// the byte rate frequency × alignment, which for one or two channels are
// the standard's values.
void wav_build_header(uint8_t hdr[44], int freq, int nchannels, int bits)
{
    static const uint8_t tmpl[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W', 'A', 'V',
                                     'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                     2,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1, 2,   0,   4,
                                     0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    memcpy(hdr, tmpl, 44);
    // For 48000 Hz, two channels and 16 bits the alignment is 4 and the byte rate 192000.
    uint32_t align = static_cast<uint32_t>(nchannels) * (bits / 8);
    le_store(hdr + 22, static_cast<uint32_t>(nchannels), 2);
    le_store(hdr + 24, static_cast<uint32_t>(freq), 4);
    le_store(hdr + 28, static_cast<uint32_t>(freq) * align, 4);
    le_store(hdr + 32, align, 2);
    le_store(hdr + 34, static_cast<uint32_t>(bits), 2);
}

static int wav_init_out(HWVoiceOut *hw, audsettings *)
{
    WAVVoiceOut *wav = wav_voice(hw);
    Audiodev *dev = hw->s->dev;
    // The settings passed in by the caller are ignored; the file's own go into hw->info, from
    // which the write hook and the header lengths take the frame size.
    audsettings wav_as = audiodev_to_audsettings(dev->u.wav.out);
    int bits;
    switch (wav_as.fmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8:
        bits = 8;
        break;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16:
        bits = 16;
        break;
    case AUDIO_FORMAT_F32:
        error_report("wav: WAVE files cannot handle float formats");
        return -1;
    default:
        error_report("wav: WAVE files cannot handle 32-bit formats");
        return -1;
    }
    audio_pcm_init_info(&hw->info, &wav_as);
    hw->samples = 1024;

    uint8_t hdr[44];
    wav_build_header(hdr, wav_as.freq, wav_as.nchannels, bits);
    const char *path = dev->u.wav.path ? dev->u.wav.path : "zuvo.wav";
    wav->f = fopen(path, "wb");
    if (!wav->f) {
        error_report("wav: failed to open wave file '%s': %s", path, strerror(errno));
        return -1;
    }
    if (fwrite(hdr, sizeof(hdr), 1, wav->f) != 1) {
        error_report("wav: failed to write header: %s", strerror(errno));
        fclose(wav->f);
        // A null file makes wav_fini_out return early, so it neither patches nor closes this one
        // again.
        wav->f = nullptr;
        return -1;
    }
    wav->total_samples = 0;
    audio_rate_start(&wav->rate);
    // Listed only once the header is on its way, so completion finds an open file with length
    // fields to patch.
    open_files = g_slist_prepend(open_files, wav);
    return 0;
}

static size_t wav_write_out(HWVoiceOut *hw, void *buf, size_t len)
{
    WAVVoiceOut *wav = wav_voice(hw);
    size_t bytes = audio_rate_get_bytes(&wav->rate, &hw->info, len);
    // Whole frames only, otherwise the division below would drop a remainder and the header would
    // fall short of the data.
    assert(bytes % hw->info.bytes_per_frame == 0);
    // Zero bytes must skip the call: fwrite returns 0 for an empty item, which would be reported
    // as a failure.
    if (bytes && fwrite(buf, bytes, 1, wav->f) != 1) {
        error_report("wav: fwrite of %lld bytes failed: %s", static_cast<long long>(bytes),
                     strerror(errno));
    }
    wav->total_samples += bytes / hw->info.bytes_per_frame;
    return bytes;
}

static void wav_enable_out(HWVoiceOut *hw, bool enable)
{
    if (enable) {
        audio_rate_start(&wav_voice(hw)->rate);
    }
}

static bool wav_put_le32(FILE *f, uint32_t v)
{
    uint8_t b[4];
    le_store(b, v, 4);
    return fwrite(b, 4, 1, f) == 1;
}

static void wav_complete(WAVVoiceOut *wav)
{
    uint32_t rlen, dlen;
    wav_header_lengths(wav->total_samples, wav->hw.info.bytes_per_frame, &rlen, &dlen);
    // The RIFF length sits at offset 4. Writing it moves the position to 8, and skipping 32 more
    // reaches the data length at offset 40.
    if (fseek(wav->f, 4, SEEK_SET)) {
        error_report("wav: fseek to rlen failed: %s", strerror(errno));
    } else if (!wav_put_le32(wav->f, rlen)) {
        error_report("wav: failed to write rlen: %s", strerror(errno));
    } else if (fseek(wav->f, 32, SEEK_CUR)) {
        error_report("wav: fseek to dlen failed: %s", strerror(errno));
    } else if (!wav_put_le32(wav->f, dlen)) {
        error_report("wav: failed to write dlen: %s", strerror(errno));
    }
}

static void wav_fini_out(HWVoiceOut *hw)
{
    WAVVoiceOut *wav = wav_voice(hw);
    if (!wav->f) {
        return;
    }
    // Unlinked before the close, so the list never holds a voice whose file is gone.
    open_files = g_slist_remove(open_files, wav);
    wav_complete(wav);
    if (fclose(wav->f)) {
        error_report("wav: fclose failed: %s", strerror(errno));
    }
    wav->f = nullptr;
}

void audio_wav_complete_open_files(void)
{
    for (GSList *l = open_files; l; l = l->next) {
        WAVVoiceOut *wav = static_cast<WAVVoiceOut *>(l->data);
        wav_complete(wav);
        // Patching leaves the position at 44, right after the header. Going back to the end keeps
        // later writes from overwriting the first samples, and the flush hands the buffered data
        // to the system while the file stays open.
        if (fseek(wav->f, 0, SEEK_END) || fflush(wav->f)) {
            error_report("wav: failed to complete the file: %s", strerror(errno));
        }
    }
}

static void audio_wav_class_init(ObjectClass *oc, const void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    // The path comes from the device options, so a second voice would open and truncate the same
    // file.
    k->max_voices_out = 1;
    k->max_voices_in = 0;
    k->voice_size_out = sizeof(WAVVoiceOut);
    k->voice_size_in = 0;
    k->init_out = wav_init_out;
    k->fini_out = wav_fini_out;
    k->write = wav_write_out;
    k->run_buffer_out = audio_generic_run_buffer_out;
    k->buffer_get_free = audio_generic_buffer_get_free;
    k->enable_out = wav_enable_out;
}

static void audio_wav_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_WAV,
        .parent = TYPE_AUDIO_MIXENG_BACKEND,
        .class_init = audio_wav_class_init,
    };
    type_register_static(&info);
}
type_init(audio_wav_register_types)
