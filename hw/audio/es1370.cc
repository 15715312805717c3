// "ES1370": an Ensoniq AudioPCI ES1370.  Three channels, DAC1 and DAC2 for
// playback and the ADC for capture, each walk a circular buffer in guest
// memory counted in longwords; data moves only when the channel's voice
// asks for it, and a channel's sample counter raises its interrupt bit when
// it expires.  The registers sit in a 256-byte I/O BAR and behave as 32-bit
// registers whatever the access width: a narrower write stores its value
// zero-extended, a narrower read gives the low bytes.
// Kept on purpose: DMA results are not checked, a current index beyond the
// buffer size stops the channel, non-looping mode only warns.  Every host
// copy is bounded by the 4096-byte chunk.
#include "util/osdep.h"
#include "audio/audio.h"
#include "hw/audio/model.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/memory-access.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-hw_audio.h"

#include <algorithm>

// Turns guest register writes into host audio voices and moves samples between those voices and
// guest memory. A control or serial register write goes through es1370_update_voices, which opens,
// starts or stops voices by comparing the new values with the stored ones. The audio back end then
// calls a channel's callback, and es1370_run_channel and es1370_transfer_audio copy data, advance
// the channel's counters and may raise its status bit. update_status ties the three status bits to
// one interrupt line, and the guest drops a bit by clearing that channel's interrupt enable.
// Voices are not part of the saved state, so loading one runs the same voice update again.
#define TYPE_ES1370 "ES1370"

// Offsets below 0x100 are plain BAR offsets. The 0xCxx and 0xDxx values are the memory page in
// bits 8 and up joined with a BAR offset from 0x30 to 0x3F, so page 0xC and offset 0x34 give
// 0xC34.
enum {
    ES_CTL = 0x00,
    ES_STATUS = 0x04,
    ES_MEMPAGE = 0x0C,
    ES_CODEC = 0x10,
    ES_SCTL = 0x20,
    ES_DAC1_SCOUNT = 0x24,
    ES_DAC2_SCOUNT = 0x28,
    ES_ADC_SCOUNT = 0x2C,
    ES_DAC1_FRAMEADR = 0xC30,
    ES_DAC1_FRAMECNT = 0xC34,
    ES_DAC2_FRAMEADR = 0xC38,
    ES_DAC2_FRAMECNT = 0xC3C,
    ES_ADC_FRAMEADR = 0xD30,
    ES_ADC_FRAMECNT = 0xD34,
};

enum {
    STAT_INTR = 1u << 31,
    STAT_INT_BITS = 7,
    CTL_PCLKDIV_SHIFT = 16,
    CTL_PCLKDIV_MASK = 0x1FFF,
    CTL_WTSRSEL_SHIFT = 12,
};

// The order matters: it indexes es1370_chan_bits and the saved channel array, and it matches the
// order of the sample count registers, from which the channel number is computed.
enum { DAC1_CHANNEL, DAC2_CHANNEL, ADC_CHANNEL, NB_CHANNELS };

constexpr uint32_t chunk_bytes = 4096;
constexpr uint32_t dac1_rates[4] = {5512, 11025, 22050, 44100};

// Per-channel position and counters. They are saved with the device, and transfers rely on shift
// being at most 2 and leftover at most 3.
struct chan {
    // Log2 of the bytes in one sample frame: 0 for 8-bit mono, 2 for 16-bit stereo.
    uint32_t shift = 0;
    // Bytes already moved within the current longword, 0 to 3, because frame_cnt can only count
    // whole longwords.
    uint32_t leftover = 0;
    // High half: samples still to go, minus one. Low half: the value reloaded into the high half
    // on expiry.
    uint32_t scount = 0;
    uint32_t frame_addr = 0;
    // High half: current longword index. Low half: index of the last longword, so the buffer holds
    // one more longword than this value.
    uint32_t frame_cnt = 0;
};

struct ES1370State {
    PCIDevice dev = {};
    AudioBackend *audio_be = nullptr;
    MemoryRegion io = {};
    struct chan chan[NB_CHANNELS] = {};
    SWVoiceOut *dac_voice[2] = {};
    SWVoiceIn *adc_voice = nullptr;
    uint32_t ctl = 0;
    uint32_t status = 0;
    uint32_t mempage = 0;
    uint32_t codec = 0;
    uint32_t sctl = 0;
};
// The saved-state and property tables find members by offset, and casts between the device and its
// PCIDevice need that member first; both rely on standard layout.
static_assert(std::is_standard_layout_v<ES1370State>);

DECLARE_INSTANCE_CHECKER(ES1370State, ES1370, TYPE_ES1370)

struct chan_bits {
    uint32_t ctl_en;
    uint32_t stat_int;
    // Zero for the ADC, which makes its pause test in chan_running false whatever the guest
    // writes.
    uint32_t sctl_pause;
    uint32_t sctl_inten;
    uint32_t sctl_fmt_shift;
    uint32_t sctl_loopsel;
    uint32_t (*rate)(uint32_t ctl);
};

static uint32_t dac1_rate(uint32_t ctl)
{
    return dac1_rates[(ctl >> CTL_WTSRSEL_SHIFT) & 3];
}

// The divider field plus 2 never reaches zero, so the division is defined for every register
// value. A field of 30 gives 1411200 / 32 = 44100 Hz; the extremes are 705600 and 172 Hz.
static uint32_t pclk_rate(uint32_t ctl)
{
    return 1411200 / (((ctl >> CTL_PCLKDIV_SHIFT) & CTL_PCLKDIV_MASK) + 2);
}

static const chan_bits es1370_chan_bits[NB_CHANNELS] = {
    {0x40, 0x4, 0x0800, 0x0100, 0, 0x2000, dac1_rate},
    {0x20, 0x2, 0x1000, 0x0200, 2, 0x4000, pclk_rate},
    {0x10, 0x1, 0, 0x0400, 4, 0x8000, pclk_rate},
};

static void es1370_dac1_callback(void *opaque, int free);
static void es1370_dac2_callback(void *opaque, int free);
static void es1370_adc_callback(void *opaque, int avail);

// Stores the status with its summary bit recomputed and drives the interrupt line from the same
// test, so the two agree. The channels share the line: clearing bit 0x2 while 0x4 is still set
// leaves it raised.
static void update_status(ES1370State *s, uint32_t new_status)
{
    uint32_t level = new_status & STAT_INT_BITS;
    s->status = level ? (new_status | STAT_INTR) : (new_status & ~STAT_INTR);
    pci_set_irq(&s->dev, level != 0);
}

// The pointers are cleared so that the next open starts from no voice instead of handing a closed
// one back to the back end.
static void close_voices(ES1370State *s)
{
    for (int i = 0; i < 2; i++) {
        audio_be_close_out(s->audio_be, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    audio_be_close_in(s->audio_be, s->adc_voice);
    s->adc_voice = nullptr;
}

static void es1370_reset(ES1370State *s)
{
    s->sctl = 0;
    s->ctl = 1;
    s->status = 0x60;
    s->mempage = 0;
    s->codec = 0;
    for (struct chan &d : s->chan) {
        d.leftover = 0;
        d.scount = 0;
    }
    close_voices(s);
    pci_set_irq(&s->dev, 0);
}

static bool chan_running(const chan_bits *b, uint32_t ctl, uint32_t sctl)
{
    return (ctl & b->ctl_en) && !(sctl & b->sctl_pause);
}

// Applies new register values to the voices. Callers must leave s->ctl and s->sctl untouched
// beforehand, since every decision here compares them with the arguments.
static void es1370_update_voices(ES1370State *s, uint32_t ctl, uint32_t sctl)
{
    for (int i = 0; i < NB_CHANNELS; i++) {
        struct chan *d = &s->chan[i];
        const chan_bits *b = &es1370_chan_bits[i];
        uint32_t old_freq = b->rate(s->ctl), new_freq = b->rate(ctl);
        uint32_t old_fmt = (s->sctl >> b->sctl_fmt_shift) & 3;
        uint32_t new_fmt = (sctl >> b->sctl_fmt_shift) & 3;
        if (new_fmt != old_fmt || new_freq != old_freq) {
            // The two format bits are stereo and 16-bit, and each doubles the frame size: format 3
            // gives 1 + 1 = 2, so 4 bytes a frame.
            d->shift = (new_fmt & 1) + (new_fmt >> 1);
            trace_es1370_stream_format(i, new_freq, (new_fmt & 2) ? "s16" : "u8",
                                       (new_fmt & 1) ? "stereo" : "mono", d->shift);
            if (new_freq) {
                audsettings as = {.freq = int(new_freq),
                                  .nchannels = 1 << (new_fmt & 1),
                                  .fmt = (new_fmt & 2) ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8,
                                  .big_endian = false};
                if (i == ADC_CHANNEL) {
                    // The existing voice is passed in and the returned pointer must replace it, as
                    // the old one may no longer be valid.
                    s->adc_voice = audio_be_open_in(s->audio_be, s->adc_voice, "es1370.adc", s,
                                                    es1370_adc_callback, &as);
                } else {
                    s->dac_voice[i] = audio_be_open_out(
                        s->audio_be, s->dac_voice[i], i ? "es1370.dac2" : "es1370.dac1", s,
                        i ? es1370_dac2_callback : es1370_dac1_callback, &as);
                }
            }
        }
        // The XOR picks out changed enable or pause bits, so rewriting a register with the same
        // value does not touch a running voice.
        if (((ctl ^ s->ctl) & b->ctl_en) || ((sctl ^ s->sctl) & b->sctl_pause)) {
            bool on = chan_running(b, ctl, sctl);
            if (i == ADC_CHANNEL) {
                audio_be_set_active_in(s->audio_be, s->adc_voice, on);
            } else {
                audio_be_set_active_out(s->audio_be, s->dac_voice[i], on);
            }
        }
    }
    // Stored only after the loop, because each channel's comparison needs the old values.
    s->ctl = ctl;
    s->sctl = sctl;
}

// The channel whose frame registers sit at the page offset ADDR.
static struct chan *frame_chan(ES1370State *s, uint32_t addr)
{
    switch (addr) {
    case ES_DAC1_FRAMEADR:
    case ES_DAC1_FRAMECNT:
        return &s->chan[DAC1_CHANNEL];
    case ES_DAC2_FRAMEADR:
    case ES_DAC2_FRAMECNT:
        return &s->chan[DAC2_CHANNEL];
    case ES_ADC_FRAMEADR:
    case ES_ADC_FRAMECNT:
        return &s->chan[ADC_CHANNEL];
    default:
        return nullptr;
    }
}

static uint64_t es1370_read(void *opaque, hwaddr addr, unsigned)
{
    ES1370State *s = static_cast<ES1370State *>(opaque);
    switch (addr) {
    case ES_CTL:
        return s->ctl;
    case ES_STATUS:
        return s->status;
    case ES_MEMPAGE:
        return s->mempage;
    case ES_CODEC:
        return s->codec;
    case ES_SCTL:
        return s->sctl;
    case ES_DAC1_SCOUNT:
    case ES_DAC2_SCOUNT:
    case ES_ADC_SCOUNT: {
        // The three count registers are adjacent: 0x28 - 0x24 = 4, divided by 4, is channel 1.
        int i = int(addr - ES_DAC1_SCOUNT) / 4;
        uint32_t v = s->chan[i].scount;
        trace_es1370_sample_count_rd(i, v >> 16, v & 0xFFFF);
        return v;
    }
    default:
        break;
    }
    // Only the window from 0x30 to 0x3F is paged. Other unhandled offsets, including odd bytes
    // inside a register, read as all ones.
    if (addr < 0x30 || addr > 0x3F) {
        return 0xFFFFFFFF;
    }
    uint32_t paged = (s->mempage << 8) | uint32_t(addr);
    struct chan *d = frame_chan(s, paged);
    if (!d) {
        return 0xFFFFFFFF;
    }
    // The channel number is recovered from the pointer's position in the array, so frame_chan must
    // return an element of s->chan.
    int i = int(d - s->chan);
    // In each address and count pair, the count register is the one with bit 2 set, as in 0xC34
    // against 0xC30.
    if (paged & 4) {
        trace_es1370_frame_count_rd(i, d->frame_cnt >> 16, d->frame_cnt & 0xFFFF);
        return d->frame_cnt;
    }
    trace_es1370_frame_address_rd(i, d->frame_addr);
    return d->frame_addr;
}

static void es1370_write(void *opaque, hwaddr addr, uint64_t val64, unsigned)
{
    ES1370State *s = static_cast<ES1370State *>(opaque);
    uint32_t val = uint32_t(val64);
    switch (addr) {
    case ES_CTL:
        es1370_update_voices(s, val, s->sctl);
        return;
    case ES_MEMPAGE:
        s->mempage = val & 0xF;
        return;
    case ES_SCTL: {
        uint32_t new_status = s->status;
        // Clearing an interrupt enable that was set is how the guest acknowledges that channel.
        // This needs the old s->sctl, so it comes before es1370_update_voices stores the new
        // value.
        for (const chan_bits &b : es1370_chan_bits) {
            if ((s->sctl & b.sctl_inten) && !(val & b.sctl_inten)) {
                new_status &= ~b.stat_int;
            }
        }
        if (new_status != s->status) {
            update_status(s, new_status);
        }
        es1370_update_voices(s, s->ctl, val);
        return;
    }
    case ES_DAC1_SCOUNT:
    case ES_DAC2_SCOUNT:
    case ES_ADC_SCOUNT: {
        int i = int(addr - ES_DAC1_SCOUNT) / 4;
        // Multiplying by 0x10001 copies the low half into the high half, so the count restarts at
        // once: 0x01FF becomes 0x01FF01FF, or 512 samples.
        s->chan[i].scount = (val & 0xFFFF) * 0x10001u;
        trace_es1370_sample_count_wr(i, val & 0xFFFF, val & 0xFFFF);
        return;
    }
    default:
        break;
    }
    if (addr < 0x30 || addr > 0x3F) {
        return;
    }
    uint32_t paged = (s->mempage << 8) | uint32_t(addr);
    struct chan *d = frame_chan(s, paged);
    if (!d) {
        return;
    }
    int i = int(d - s->chan);
    if (paged & 4) {
        d->frame_cnt = val;
        // A new count moves the index, so a byte offset left from the old position no longer
        // applies.
        d->leftover = 0;
        trace_es1370_frame_count_wr(i, val >> 16, val & 0xFFFF);
    } else {
        d->frame_addr = val;
        trace_es1370_frame_address_wr(i, val);
    }
}

// Moves at most max bytes for channel i. On entry *irq says whether its interrupt is still
// pending; after a transfer it says whether the sample count expired.
static void es1370_transfer_audio(ES1370State *s, int i, uint32_t loop_sel, uint32_t max, bool *irq)
{
    struct chan *d = &s->chan[i];
    uint32_t size = d->frame_cnt & 0xFFFF;
    uint32_t index = d->frame_cnt >> 16;
    // *irq stays as passed in. If it is true the status bit is already set, so es1370_run_channel
    // changes nothing.
    if (size < index) {
        return;
    }
    // A count of 0x01FF in 16-bit stereo gives 512 << 2 = 2048 bytes until expiry.
    uint32_t csc_bytes = ((d->scount >> 16) + 1) << d->shift;
    uint32_t left = ((size - index + 1) << 2) + d->leftover;
    // Stopping at the nearest of the three limits means one call never passes both a count expiry
    // and a buffer wrap; what remains waits for a later callback.
    uint32_t to_transfer = std::min({max, csc_bytes, left});
    uint32_t addr = d->frame_addr + (index << 2) + d->leftover;
    AddressSpace *as = pci_get_address_space(&s->dev);
    uint8_t buf[chunk_bytes];
    uint32_t transferred = 0;
    if (i == ADC_CHANNEL) {
        while (transferred < to_transfer) {
            uint32_t want = std::min(to_transfer - transferred, chunk_bytes);
            // The back end may deliver less than asked, so the address and total advance by got;
            // zero ends the loop.
            size_t got = audio_be_read(s->audio_be, s->adc_voice, buf, want);
            if (!got) {
                break;
            }
            (void)address_space_write(as, addr, MEMTXATTRS_UNSPECIFIED, buf, got);
            addr += uint32_t(got);
            transferred += uint32_t(got);
        }
    } else {
        SWVoiceOut *voice = s->dac_voice[i];
        while (transferred < to_transfer) {
            uint32_t want = std::min(to_transfer - transferred, chunk_bytes);
            (void)address_space_read(as, addr, MEMTXATTRS_UNSPECIFIED, buf, want);
            // Bytes the voice did not take are read from guest memory again, because addr moves
            // only by the accepted amount.
            size_t copied = audio_be_write(s->audio_be, voice, buf, want);
            if (!copied) {
                break;
            }
            addr += uint32_t(copied);
            transferred += uint32_t(copied);
        }
    }
    // Reaching zero reloads the high half of the count from the low half, whether or not the
    // channel's interrupt is enabled.
    if (transferred == csc_bytes) {
        if (*irq) {
            trace_es1370_lost_interrupt(i);
        }
        *irq = true;
        d->scount = (d->scount & 0xFFFF) * 0x10001u;
    } else {
        *irq = false;
        // Stores the remaining samples minus one, rounding a partial sample up. With 2048 bytes
        // due and 1024 moved at shift 2, (1023 >> 2) = 255 stands for 256 samples.
        d->scount = (d->scount & 0xFFFF) | (((csc_bytes - transferred - 1) >> d->shift) << 16);
    }
    if (!(s->sctl & loop_sel)) {
        // Earlier leftover bytes count toward whole longwords: 3 left over plus 6 moved is 9
        // bytes, so the index advances by 2 and 1 byte remains.
        index += (transferred + d->leftover) >> 2;
        if (index > size) {
            // Writing only the size clears the high half, which puts the index back at the start
            // of the buffer.
            d->frame_cnt = size;
        } else {
            d->frame_cnt = (index << 16) | size;
        }
    } else {
        warn_report("es1370: non looping mode");
    }
    // Must follow the index update, which still needs the old remainder.
    d->leftover = (transferred + d->leftover) & 3;
    trace_es1370_transfer_audio(i, d->frame_cnt >> 16, d->frame_cnt & 0xFFFF, d->scount >> 16,
                                d->scount & 0xFFFF, d->leftover, *irq);
}

// Shared body of the three callbacks. The test for zero or less also guards the cast below, where
// a negative count would turn into a huge one.
static void es1370_run_channel(ES1370State *s, int i, int free_or_avail)
{
    const chan_bits *b = &es1370_chan_bits[i];
    if (!chan_running(b, s->ctl, s->sctl) || free_or_avail <= 0) {
        return;
    }
    // Rounds down to whole frames: 1023 bytes at shift 2 become 1020. Less than one frame moves
    // nothing.
    uint32_t max = uint32_t(free_or_avail) & ~((1u << s->chan[i].shift) - 1);
    if (!max) {
        return;
    }
    bool irq = (s->sctl & b->sctl_inten) && (s->status & b->stat_int);
    es1370_transfer_audio(s, i, b->sctl_loopsel, max, &irq);
    // With the enable bit clear, an expiry reloads the count but leaves the status alone.
    if (irq && (s->sctl & b->sctl_inten)) {
        uint32_t new_status = s->status | b->stat_int;
        if (new_status != s->status) {
            update_status(s, new_status);
        }
    }
}

static void es1370_dac1_callback(void *opaque, int free)
{
    es1370_run_channel(static_cast<ES1370State *>(opaque), DAC1_CHANNEL, free);
}

static void es1370_dac2_callback(void *opaque, int free)
{
    es1370_run_channel(static_cast<ES1370State *>(opaque), DAC2_CHANNEL, free);
}

static void es1370_adc_callback(void *opaque, int avail)
{
    es1370_run_channel(static_cast<ES1370State *>(opaque), ADC_CHANNEL, avail);
}

// The implemented access sizes equal the valid ones, so the handlers see each access at the
// guest's own width instead of having it split or widened.
static const MemoryRegionOps es1370_io_ops = {
    .read = es1370_read,
    .write = es1370_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// Rebuilds the host voices from the loaded registers; a bad channel value fails the load before
// any voice is touched.
static int es1370_post_load(void *opaque, int)
{
    ES1370State *s = static_cast<ES1370State *>(opaque);
    for (const struct chan &d : s->chan) {
        // A shift beyond 16-bit stereo or a longword remainder of 4 or more
        // would break the byte arithmetic of every later transfer.
        if (d.shift > 2 || d.leftover > 3) {
            return -EINVAL;
        }
    }
    close_voices(s);
    uint32_t ctl = s->ctl, sctl = s->sctl;
    // With the stored registers zeroed, es1370_update_voices sees the loaded rates, formats and
    // enable bits as changes from zero. It also stores the real values back.
    s->ctl = 0;
    s->sctl = 0;
    es1370_update_voices(s, ctl, sctl);
    return 0;
}

static void es1370_on_reset(DeviceState *dev)
{
    es1370_reset(ES1370(dev));
}

static void es1370_realize(PCIDevice *dev, Error **errp)
{
    ES1370State *s = ES1370(dev);
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    uint8_t *c = dev->config;
    // Upper byte of the 16-bit status register: this sets bit 10, which PCI defines as slow DEVSEL
    // timing.
    c[PCI_STATUS + 1] = 0x04;
    // Pin 1 is INTA#, the line that pci_set_irq drives.
    c[PCI_INTERRUPT_PIN] = 0x01;
    c[PCI_INTERRUPT_PIN + 1] = 0x0C; // minimum grant
    c[PCI_INTERRUPT_PIN + 2] = 0x80; // maximum latency
    memory_region_init_io(&s->io, OBJECT(s), &es1370_io_ops, s, "es1370", 256);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    es1370_reset(s);
}

static void es1370_exit(PCIDevice *dev)
{
    close_voices(ES1370(dev));
}

// The order of entries is the layout of the saved stream, so reordering or inserting fields breaks
// loading of existing states.
static const VMStateField vmstate_es1370_channel_fields[] = {
    VMSTATE_UINT32(shift, struct chan),     VMSTATE_UINT32(leftover, struct chan),
    VMSTATE_UINT32(scount, struct chan),    VMSTATE_UINT32(frame_addr, struct chan),
    VMSTATE_UINT32(frame_cnt, struct chan), VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_es1370_channel = {
    .name = "es1370_channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_es1370_channel_fields,
};

static const VMStateField vmstate_es1370_fields[] = {
    VMSTATE_PCI_DEVICE(dev, ES1370State),
    VMSTATE_STRUCT_ARRAY(chan, ES1370State, NB_CHANNELS, 2, vmstate_es1370_channel, struct chan),
    VMSTATE_UINT32(ctl, ES1370State),
    VMSTATE_UINT32(status, ES1370State),
    VMSTATE_UINT32(mempage, ES1370State),
    VMSTATE_UINT32(codec, ES1370State),
    VMSTATE_UINT32(sctl, ES1370State),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_es1370 = {
    .name = "es1370",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = es1370_post_load,
    .fields = vmstate_es1370_fields,
};

// Fills audio_be from the user's setting before es1370_realize checks it.
static const Property es1370_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", ES1370State, audio_be),
};

static void es1370_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = es1370_realize;
    k->exit = es1370_exit;
    k->vendor_id = 0x1274;
    k->device_id = 0x5000;
    k->revision = 0;
    k->class_id = 0x0401;
    k->subsystem_vendor_id = 0x4942;
    k->subsystem_id = 0x4C4C;
    set_bit(DEVICE_CATEGORY_SOUND, dc->categories);
    dc->desc = "ENSONIQ AudioPCI ES1370";
    dc->vmsd = &vmstate_es1370;
    device_class_set_props(dc, es1370_properties);
    device_class_set_legacy_reset(dc, es1370_on_reset);
}

static void es1370_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    // Static because the type system may refer to it for as long as the type is registered.
    static const TypeInfo info = {
        .name = TYPE_ES1370,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(ES1370State),
        .class_init = es1370_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
    audio_register_model("es1370", "ENSONIQ AudioPCI ES1370", TYPE_ES1370);
}
type_init(es1370_register_types)
