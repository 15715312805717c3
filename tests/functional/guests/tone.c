/* Plays a tone through ALSA's raw PCM interface (the kernel's ioctls, no
 * library): 16-bit little-endian stereo (or mono), interleaved, at the rate
 * asked, a sine wave of the frequency asked:
 *   tone [DEVICE [RATE [HZ [MS [PERIOD [CHANNELS]]]]]]
 *        (/dev/snd/pcmC0D0p 48000 440 250 -1 2)
 *   ZUVO-TONE-DONE frames=N rate=R channels=C period=P buffer=B crc32=X
 * The CRC covers the samples written, so a host test can compare it with
 * what a sound card's back end received.  Before it plays it turns the
 * card's "Master" and "PCM" playback switches on and their volumes to the
 * top (a codec comes up muted), through the control device of the PCM's
 * card; a card without them is left as it is.  PERIOD asks for periods of
 * exactly that many frames; 0 leaves the period to the kernel; without it
 * (or with -1) periods are of at least 1024 frames.  A mono tone is the
 * stereo tone's left channel. */
#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "guest-util.h"

static struct snd_mask *mask(struct snd_pcm_hw_params *p, int n)
{
    return &p->masks[n - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

static struct snd_interval *interval(struct snd_pcm_hw_params *p, int n)
{
    return &p->intervals[n - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

static void mask_only(struct snd_mask *m, unsigned bit)
{
    memset(m, 0, sizeof(*m));
    m->bits[bit / 32] = 1u << (bit % 32);
}

static void interval_only(struct snd_interval *i, unsigned value)
{
    memset(i, 0, sizeof(*i));
    i->min = i->max = value;
    i->integer = 1;
}

/* Sample I of channel C: a sine wave at half the full scale, by Bhaskara's
 * approximation in integers only (within 0.2 % of the sine, and the same
 * samples on every machine), the right channel inverted. */
static int16_t sample(uint64_t i, unsigned rate, unsigned hz, int c)
{
    uint64_t phase = (i * hz * 65536 / rate) & 0xFFFF;
    int64_t p = phase & 0x7FFF, q = 32768 - p;
    int64_t v = 16383 * (4 * p * q) / (5 * 32768LL * 32768 / 4 - p * q);
    if (phase >= 32768)
        v = -v;
    return (int16_t)(c ? -v : v);
}

/* Switches on and turns to the top every playback switch and volume of
 * the control device CTL named "Master ..." or "PCM ...". */
static void unmute(const char *ctl)
{
    int fd = open(ctl, O_RDWR);
    if (fd < 0)
        return;
    struct snd_ctl_elem_list list;
    memset(&list, 0, sizeof(list));
    if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0)
        guest_fail("TONE", "SNDRV_CTL_IOCTL_ELEM_LIST");
    unsigned count = list.count;
    struct snd_ctl_elem_id *ids = calloc(count ? count : 1, sizeof(*ids));
    if (!ids)
        guest_fail("TONE", "calloc");
    list.space = count;
    list.pids = ids;
    if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) < 0)
        guest_fail("TONE", "SNDRV_CTL_IOCTL_ELEM_LIST");
    static const char *const names[] = {"Master Playback Switch", "Master Playback Volume",
                                        "PCM Playback Switch", "PCM Playback Volume"};
    for (unsigned k = 0; k < list.used; k++) {
        int wanted = 0;
        for (unsigned n = 0; n < sizeof(names) / sizeof(names[0]); n++)
            wanted |= strcmp((const char *)ids[k].name, names[n]) == 0;
        if (!wanted)
            continue;
        struct snd_ctl_elem_info info;
        memset(&info, 0, sizeof(info));
        info.id = ids[k];
        if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) < 0)
            guest_fail("TONE", "SNDRV_CTL_IOCTL_ELEM_INFO");
        if (info.type != SNDRV_CTL_ELEM_TYPE_BOOLEAN && info.type != SNDRV_CTL_ELEM_TYPE_INTEGER)
            continue;
        struct snd_ctl_elem_value v;
        memset(&v, 0, sizeof(v));
        v.id = ids[k];
        long top = info.type == SNDRV_CTL_ELEM_TYPE_BOOLEAN ? 1 : info.value.integer.max;
        for (unsigned c = 0; c < info.count && c < 128; c++)
            v.value.integer.value[c] = top;
        if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_WRITE, &v) < 0)
            guest_fail("TONE", "SNDRV_CTL_IOCTL_ELEM_WRITE");
        marker("ZUVO-TONE-MIXER %s=%ld", (const char *)ids[k].name, top);
    }
    free(ids);
    close(fd);
}

int main(int argc, char **argv)
{
    const char *dev = argc > 1 ? argv[1] : "/dev/snd/pcmC0D0p";
    unsigned rate = argc > 2 ? strtoul(argv[2], NULL, 0) : 48000;
    unsigned hz = argc > 3 ? strtoul(argv[3], NULL, 0) : 440;
    unsigned ms = argc > 4 ? strtoul(argv[4], NULL, 0) : 250;
    long asked = argc > 5 ? strtol(argv[5], NULL, 0) : -1;
    unsigned channels = argc > 6 ? strtoul(argv[6], NULL, 0) : 2;
    if (rate < 4000 || rate > 192000 || hz == 0 || hz >= rate / 2 || ms == 0 || ms > 60000 ||
        asked > 65536 || (channels != 1 && channels != 2)) {
        marker("ZUVO-TONE-ERROR usage: tone [DEVICE [RATE [HZ [MS [PERIOD [CHANNELS]]]]]]");
        return 2;
    }
    unsigned card, pcm;
    const char *base = strrchr(dev, '/');
    if (sscanf(base ? base + 1 : dev, "pcmC%uD%up", &card, &pcm) == 2) {
        char ctl[64];
        snprintf(ctl, sizeof(ctl), "/dev/snd/controlC%u", card);
        unmute(ctl);
    }
    int fd = open(dev, O_WRONLY);
    if (fd < 0)
        guest_fail("TONE", "open");

    struct snd_pcm_hw_params hw;
    memset(&hw, 0, sizeof(hw));
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_MASK; n <= SNDRV_PCM_HW_PARAM_LAST_MASK; n++)
        memset(mask(&hw, n), 0xFF, sizeof(struct snd_mask));
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; n <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; n++)
        interval(&hw, n)->max = ~0u;
    mask_only(mask(&hw, SNDRV_PCM_HW_PARAM_ACCESS), SNDRV_PCM_ACCESS_RW_INTERLEAVED);
    mask_only(mask(&hw, SNDRV_PCM_HW_PARAM_FORMAT), SNDRV_PCM_FORMAT_S16_LE);
    mask_only(mask(&hw, SNDRV_PCM_HW_PARAM_SUBFORMAT), SNDRV_PCM_SUBFORMAT_STD);
    interval_only(interval(&hw, SNDRV_PCM_HW_PARAM_CHANNELS), channels);
    interval_only(interval(&hw, SNDRV_PCM_HW_PARAM_RATE), rate);
    interval_only(interval(&hw, SNDRV_PCM_HW_PARAM_SAMPLE_BITS), 16);
    interval_only(interval(&hw, SNDRV_PCM_HW_PARAM_FRAME_BITS), 16 * channels);
    /* Periods of at least 1024 frames: left open, a kernel may pick a few
     * frames a period, more interrupts than a card's descriptor ring keeps
     * up with. */
    if (asked > 0) {
        interval_only(interval(&hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE), (unsigned)asked);
    } else if (asked < 0) {
        interval(&hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min = 1024;
        interval(&hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->integer = 1;
    }
    hw.rmask = ~0u;
    /* The kernel refines what is left open and chooses the period and
     * buffer sizes. */
    if (ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &hw) < 0)
        guest_fail("TONE", "SNDRV_PCM_IOCTL_HW_PARAMS");
    unsigned period = interval(&hw, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min;
    unsigned buffer = interval(&hw, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->min;
    if (ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) < 0)
        guest_fail("TONE", "SNDRV_PCM_IOCTL_PREPARE");

    uint64_t frames = (uint64_t)rate * ms / 1000, done = 0;
    int16_t chunk[1024 * 2];
    uint32_t crc = 0;
    while (done < frames) {
        unsigned n = frames - done < 1024 ? frames - done : 1024;
        for (unsigned i = 0; i < n; i++) {
            for (unsigned c = 0; c < channels; c++)
                chunk[channels * i + c] = sample(done + i, rate, hz, (int)c);
        }
        unsigned off = 0;
        while (off < n) {
            struct snd_xferi x = {.buf = chunk + channels * off, .frames = n - off};
            if (ioctl(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) < 0) {
                if (errno == EPIPE) { /* an underrun: start again where it stopped */
                    if (ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) < 0)
                        guest_fail("TONE", "SNDRV_PCM_IOCTL_PREPARE after an underrun");
                    continue;
                }
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                guest_fail("TONE", "SNDRV_PCM_IOCTL_WRITEI_FRAMES");
            }
            off += x.result;
        }
        crc = crc32_update(crc, chunk, n * 2 * channels);
        done += n;
    }
    if (ioctl(fd, SNDRV_PCM_IOCTL_DRAIN) < 0)
        guest_fail("TONE", "SNDRV_PCM_IOCTL_DRAIN");
    close(fd);
    marker("ZUVO-TONE-DONE frames=%llu rate=%u channels=%u period=%u buffer=%u crc32=%08x",
           (unsigned long long)done, rate, channels, period, buffer, crc);
    return 0;
}
