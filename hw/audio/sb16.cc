// "sb16": a Creative Sound Blaster 16 on the ISA bus.  The DSP takes
// commands and their parameter bytes at base + 0xC and answers through a
// reply stack read at base + 0xA; base + 0x6 resets it.  The mixer is a
// 256-byte register file behind an index and a data port.  Playback runs
// on an 8-bit or a 16-bit ISA DMA channel: while the card holds the
// channel's request, the controller calls SB_read_DMA, which copies what
// the voice last reported free and raises the interrupt at each block end.
// Both byte stacks are last-in first-out, as the DSP protocol expects:
// parameters are popped from the end and replies are pushed in reverse.
// Kept on purpose: recording commands are accepted and ignored, volume
// registers change nothing, guest misuse is logged and otherwise ignored.
#include "util/osdep.h"
#include "audio/audio.h"
#include "hw/audio/model.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/ioport.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

#include <algorithm>

// Turns guest port writes into sample playback. A byte written to the DSP goes through dsp_write
// to command, which either acts at once or sets needed_bytes and leaves the work to complete. Play
// commands settle the format, rate and block size, open the voice and call control to hold the DMA
// request. From then on the DMA controller drives SB_read_DMA and the voice drives
// SB_audio_callback, and the two meet in audio_free. A block end is recorded in mixer register
// 0x82 and acknowledged by a DSP status read. Realize has to bind the DMA channels and the
// interrupt line before the ports go live.
#define TYPE_SB16 "sb16"

// The reply of command 0xE3, read in this order and followed by a 0.
static const char e3_text[] = "ZUVO EMULATED SOUND BLASTER SIXTEEN DSP CHIP";
// 44 characters plus the terminating 0, which is sent too. The whole reply has to fit the 50-byte
// reply stack, because dsp_out_data drops what does not fit.
static_assert(sizeof(e3_text) == 45);

// The commands here ask for at most three parameter bytes, so ten leaves room. Both stacks are
// saved whole by the migration table, so changing either size changes the saved layout.
constexpr int in_stack_size = 10;
constexpr int out_stack_size = 50;
// Bounds the stack buffer of write_audio; longer copies take several rounds.
constexpr int chunk_bytes = 4096;

// Everything the device remembers. parent_obj has to stay first, since the object model casts
// between the device and its parent type.
struct SB16State {
    ISADevice parent_obj = {};
    AudioBackend *audio_be = nullptr;
    zuvo_irq pic = nullptr;
    uint32_t irq = 0;
    uint32_t dma = 0;
    uint32_t hdma = 0;
    uint32_t port = 0;
    uint32_t ver = 0;
    IsaDma *isa_dma = nullptr;
    IsaDma *isa_hdma = nullptr;

    // Counts of bytes held in in2_data and out_data. They double as the index of the next free
    // slot, so a value equal to the stack size means full and is legal.
    int in_index = 0;
    int out_data_len = 0;
    int fmt_stereo = 0;
    int fmt_signed = 0;
    int fmt_bits = 0;
    AudioFormat fmt = AUDIO_FORMAT_U8;
    // Nonzero keeps the transfer going across block ends; zero makes SB_read_DMA drop the request
    // at the next one.
    int dma_auto = 0;
    // Bytes between two interrupts. Zero or less means no valid block, and SB_read_DMA then moves
    // nothing.
    int block_size = 0;
    int fifo = 0;
    // Frames per second. It is -1 between the command that announces a new rate and the moment the
    // rate is known.
    int freq = 0;
    // The last time constant byte, or -1 when freq already holds the rate to use.
    int time_const = 0;
    int speaker = 0;
    // Parameter bytes the current command takes in total; 0 means the next byte written is a new
    // command.
    int needed_bytes = 0;
    // The command waiting for its parameters, or -1 when none is.
    int cmd = 0;
    int use_hdma = 0;
    int highspeed = 0;
    int can_write = 0;
    // Last value remembered from the reset port. A reset needs 1 here followed by a write of 0.
    int v2x6 = 0;

    uint8_t csp_param = 0;
    uint8_t csp_value = 0;
    uint8_t csp_mode = 0;
    uint8_t csp_regs[256] = {};
    uint8_t csp_index = 0;
    uint8_t csp_reg83[4] = {};
    // Positions in csp_reg83, used modulo 4. By the code, csp_reg83r advances when the guest
    // stores into register 0x83 and csp_reg83w when it reads the register back.
    int csp_reg83r = 0;
    int csp_reg83w = 0;

    uint8_t in2_data[in_stack_size] = {};
    uint8_t out_data[out_stack_size] = {};
    uint8_t test_reg = 0;
    // Returned again when the guest reads the reply port while the stack is empty.
    uint8_t last_read_byte = 0;
    int nzero = 0;
    // Bytes still to play before the next interrupt; it may pass below zero inside SB_read_DMA,
    // which brings it back into range.
    int left_till_irq = 0;
    // Mirrors the last argument of control, so that a restored device knows whether to hold its
    // request again.
    int dma_running = 0;
    int bytes_per_second = 0;
    // Frame size in bytes minus one, used as a mask: 3 for 16-bit stereo, 0 for 8-bit mono.
    int align = 0;
    // Bytes the voice last said it can take. Each report replaces the one before, and the value is
    // not part of the saved state.
    int audio_free = 0;
    SWVoiceOut *voice = nullptr;
    ZUVOTimer *aux_ts = nullptr;
    int mixer_nreg = 0;
    uint8_t mixer_regs[256] = {};
    PortioList portio_list = {};
};
// The property and migration tables address fields by offset, which the language fully defines
// just for standard-layout types.
static_assert(std::is_standard_layout_v<SB16State>);

DECLARE_INSTANCE_CHECKER(SB16State, SB16, TYPE_SB16)

enum { DMA8_AUTO = 1, DMA8_HIGH = 2 };

static void SB_audio_callback(void *opaque, int free);

static int magic_of_irq(uint32_t irq)
{
    switch (irq) {
    case 5:
        return 2;
    case 7:
        return 4;
    case 9:
        return 1;
    case 10:
        return 8;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "bad irq %d\n", int(irq));
        return 2;
    }
}

static int irq_of_magic(int magic)
{
    switch (magic) {
    case 1:
        return 9;
    case 2:
        return 5;
    case 4:
        return 7;
    case 8:
        return 10;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "bad irq magic %d\n", magic);
        return -1;
    }
}

static void note(int cmd, int params)
{
    zuvo_log_mask(LOG_UNIMP, "warning: command 0x%x,%d is not truly understood yet\n", cmd, params);
}

// Opens the voice, handing in the current one and keeping whatever comes back. Samples are
// little-endian whatever the host is. The result can be null, and SB_read_DMA copes with that.
static void open_voice(SB16State *s, int freq, int nchannels, AudioFormat fmt)
{
    audsettings as = {.freq = freq, .nchannels = nchannels, .fmt = fmt, .big_endian = false};
    s->voice = audio_be_open_out(s->audio_be, s->voice, "sb16", s, SB_audio_callback, &as);
}

// Starts or stops the transfer: it holds or releases the DMA request and switches the voice along
// with it. The channel is picked from use_hdma, so a play command has to set that field first.
static void control(SB16State *s, int hold)
{
    int dma = s->use_hdma ? int(s->hdma) : int(s->dma);
    IsaDma *isa_dma = s->use_hdma ? s->isa_hdma : s->isa_dma;
    IsaDmaClass *k = ISADMA_GET_CLASS(isa_dma);
    s->dma_running = hold;
    if (hold) {
        k->hold_DREQ(isa_dma, dma);
        audio_be_set_active_out(s->audio_be, s->voice, true);
    } else {
        k->release_DREQ(isa_dma, dma);
        audio_be_set_active_out(s->audio_be, s->voice, false);
    }
}

// Runs when the pause set up by silence is over.
static void aux_timer(void *opaque)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    s->can_write = 1;
    zuvo_irq_raise(s->pic);
}

// The rate of a time constant (0-255).
static int tc_rate(int time_const)
{
    // A constant of 211 gives 256 - 211 = 45, and (1000000 + 22) / 45 = 22222. Adding half the
    // divisor rounds to nearest. A constant of 256 would divide by zero, which is why
    // sb16_post_load bounds it.
    int tmp = 256 - time_const;
    return (1000000 + tmp / 2) / tmp;
}

// Keeps a rate within 5000 to 45000, both included, and logs when it has to change it.
static int clamp_rate(int freq)
{
    if (freq < 5000) {
        zuvo_log_mask(LOG_GUEST_ERROR, "sampling range too low: %d, increasing to %u\n", freq,
                      5000u);
        return 5000;
    }
    if (freq > 45000) {
        zuvo_log_mask(LOG_GUEST_ERROR, "sampling range too high: %d, decreasing to %u\n", freq,
                      45000u);
        return 45000;
    }
    return freq;
}

static void check_alignment(SB16State *s)
{
    // Works because align is a power of two minus one: with 16-bit stereo, 2050 & 3 is 2, so the
    // block ends inside a frame. The block is still played as given.
    if (s->block_size & s->align) {
        zuvo_log_mask(LOG_GUEST_ERROR, "warning: misaligned block size %d, alignment %d\n",
                      s->block_size, s->align + 1);
    }
}

// Starts or resumes with the format already in the state. A rate that is not positive leaves the
// voice as it is and just holds the request again.
static void continue_dma8(SB16State *s)
{
    if (s->freq > 0) {
        // Forget the space reported for the earlier settings before opening, so that a report
        // arriving later is not overwritten and no stale count is used.
        s->audio_free = 0;
        open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
    }
    control(s, 1);
}

// Sets up the older 8-bit unsigned commands. A dma_len of -1 keeps the block size set beforehand
// by command 0x48. The steps build on each other: stereo decides the block size and rate, and
// those decide the byte counts and the alignment.
static void dma_cmd8(SB16State *s, int mask, int dma_len)
{
    s->fmt = AUDIO_FORMAT_U8;
    s->use_hdma = 0;
    s->fmt_bits = 8;
    s->fmt_signed = 0;
    // These commands carry no mode byte, so stereo comes from bit 1 of mixer register 0x0E.
    s->fmt_stereo = (s->mixer_regs[0x0E] & 2) != 0;
    if (s->time_const != -1) {
        // The time constant stays in place, so later 8-bit commands reuse it until a rate command
        // replaces it.
        s->freq = clamp_rate(tc_rate(s->time_const));
    } else if (s->freq <= 0) {
        s->freq = 11025;
    } else {
        s->freq = clamp_rate(s->freq);
    }
    if (dma_len != -1) {
        s->block_size = dma_len << s->fmt_stereo;
    } else {
        // Stereo needs whole sample pairs.
        s->block_size &= ~s->fmt_stereo;
    }
    // In stereo the given rate counts single samples of both channels, so it is halved per frame.
    // A constant of 233 gives 43478, hence 21739 frames and again 43478 bytes per second.
    s->freq >>= s->fmt_stereo;
    s->left_till_irq = s->block_size;
    s->bytes_per_second = s->freq << s->fmt_stereo;
    s->dma_auto = (mask & DMA8_AUTO) != 0;
    s->align = (1 << s->fmt_stereo) - 1;
    check_alignment(s);
    continue_dma8(s);
    s->speaker = 1;
}

// Sets up commands 0xB0-0xCF, whose format is split between the command and its mode byte. For
// 0xB6 with mode 0x30 and length 0x03FF the result is 16-bit signed stereo, auto-initialized, with
// a block of 1024 << 1 = 2048 bytes and an alignment mask of 3.
static void dma_cmd(SB16State *s, int cmd, int d0, int dma_len)
{
    s->use_hdma = cmd < 0xC0;
    s->fifo = (cmd >> 1) & 1;
    s->dma_auto = (cmd >> 2) & 1;
    s->fmt_signed = (d0 >> 4) & 1;
    s->fmt_stereo = (d0 >> 5) & 1;
    s->fmt_bits = (cmd >> 4) == 0xB ? 16 : 8;
    if (s->time_const != -1) {
        s->freq = tc_rate(s->time_const);
        // The constant is used up here: the rate now lives in freq, and a later command without a
        // new rate keeps it.
        s->time_const = -1;
    }
    int wide = s->fmt_bits == 16;
    // The length counts samples minus one; wide doubles it to bytes.
    s->block_size = (dma_len + 1) << wide;
    if (!s->dma_auto) {
        // A single transfer is scaled by the channel count as well: the same 1024 with 16-bit
        // stereo gives 4096 bytes.
        s->block_size <<= s->fmt_stereo;
    }
    // A rate still waiting for its bytes is -1: count it as 0 here.
    s->bytes_per_second = std::max(s->freq, 0) << s->fmt_stereo << wide;
    s->left_till_irq = s->block_size;
    if (wide) {
        s->fmt = s->fmt_signed ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U16;
    } else {
        s->fmt = s->fmt_signed ? AUDIO_FORMAT_S8 : AUDIO_FORMAT_U8;
    }
    s->highspeed = 0;
    s->align = (1 << (s->fmt_stereo + wide)) - 1;
    check_alignment(s);
    if (s->freq) {
        s->audio_free = 0;
        open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
    }
    control(s, 1);
    s->speaker = 1;
}

// Pushes one reply byte, the last pushed being the first read. A full stack drops the byte
// silently.
static void dsp_out_data(SB16State *s, uint8_t val)
{
    if (s->out_data_len < out_stack_size) {
        s->out_data[s->out_data_len++] = val;
    }
}

// Pops the parameter written last. An empty stack warns and yields 0, so callers need no check of
// their own.
static uint8_t dsp_get_data(SB16State *s)
{
    if (s->in_index > 0) {
        return s->in2_data[--s->in_index];
    }
    warn_report("sb16: buffer underflow");
    return 0;
}

// The length of the two parameter bytes, low byte written first.
static int dsp_get_lohi(SB16State *s)
{
    // Bytes written as 0xFF, 0x03 pop as 0x03 then 0xFF and give 0x03FF. The two pops have to stay
    // separate statements, since their order decides which byte is high.
    uint8_t hi = dsp_get_data(s);
    uint8_t lo = dsp_get_data(s);
    return (hi << 8) | lo;
}

// The value of the two parameter bytes, high byte written first.
static int dsp_get_hilo(SB16State *s)
{
    // Here the low byte was written last: 0xAC, 0x44 gives 0xAC44, which is 44100.
    uint8_t lo = dsp_get_data(s);
    uint8_t hi = dsp_get_data(s);
    return (hi << 8) | lo;
}

// Handles the first byte of a command. Commands without parameters finish here; the others set
// needed_bytes and are carried on by complete.
static void command(SB16State *s, uint8_t cmd)
{
    if (cmd > 0xAF && cmd < 0xD0) {
        if (cmd & 8) {
            zuvo_log_mask(LOG_UNIMP, "ADC not yet supported (command 0x%x)\n", cmd);
        }
        // One mode byte and two length bytes, the low one first.
        s->needed_bytes = 3;
    } else {
        s->needed_bytes = 0;
        switch (cmd) {
        case 0x03:
            dsp_out_data(s, 0x10);
            note(cmd, 0);
            break;
        case 0x04:
            s->needed_bytes = 1;
            note(cmd, 1);
            break;
        case 0x05:
        case 0x0E:
            s->needed_bytes = 2;
            note(cmd, 2);
            break;
        case 0x08:
            note(cmd, 0);
            break;
        case 0x09:
            dsp_out_data(s, 0xF8);
            note(cmd, 0);
            break;
        case 0x0F:
        case 0x10:
        case 0xE2:
        case 0xF9:
            s->needed_bytes = 1;
            note(cmd, 1);
            break;
        case 0x14:
            s->needed_bytes = 2;
            // Until the length arrives there is no valid block, so a transfer still running moves
            // nothing meanwhile.
            s->block_size = 0;
            break;
        case 0x1C:
            dma_cmd8(s, DMA8_AUTO, -1);
            break;
        case 0x20:
            dsp_out_data(s, 0xFF);
            note(cmd, 0);
            break;
        case 0x35:
            zuvo_log_mask(LOG_UNIMP, "0x35 - MIDI command not implemented\n");
            break;
        case 0x40:
            // The rate stays unknown until a play command turns the new time constant into one.
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 1;
            break;
        case 0x41:
        case 0x42:
            s->freq = -1;
            s->time_const = -1;
            s->needed_bytes = 2;
            if (cmd == 0x42) {
                note(cmd, 2);
            }
            break;
        case 0x45:
            dsp_out_data(s, 0xAA);
            note(cmd, 0);
            break;
        case 0x47:
            break;
        case 0x48:
        case 0x80:
            s->needed_bytes = 2;
            break;
        case 0x74:
        case 0x75:
        case 0x76:
        case 0x77:
            s->needed_bytes = 2;
            zuvo_log_mask(LOG_UNIMP, "0x%x - ADPCM output not implemented\n", cmd);
            break;
        case 0x7D:
            zuvo_log_mask(LOG_UNIMP, "0x7d - Autio-Initialize DMA DAC, 4-bit ADPCM Reference\n");
            zuvo_log_mask(LOG_UNIMP, "not implemented\n");
            break;
        case 0x7F:
            zuvo_log_mask(LOG_UNIMP, "0x7f - Autio-Initialize DMA DAC, 2.6-bit ADPCM Reference\n");
            zuvo_log_mask(LOG_UNIMP, "not implemented\n");
            break;
        case 0x90:
        case 0x91:
            // An even command gives 1, which is DMA8_AUTO: 0x90 repeats its block, 0x91 plays it
            // once.
            dma_cmd8(s, ((cmd & 1) == 0) | DMA8_HIGH, -1);
            break;
        case 0xD0:
        case 0xD5:
            control(s, 0);
            break;
        case 0xD1:
            s->speaker = 1;
            break;
        case 0xD3:
            s->speaker = 0;
            break;
        case 0xD4:
            // Unlike 0xD6 below, which just holds the request again, this also reopens the voice.
            continue_dma8(s);
            break;
        case 0xD6:
            control(s, 1);
            break;
        case 0xD9:
        case 0xDA:
            // The current block still plays to its end, where SB_read_DMA sees the flag and stops.
            s->dma_auto = 0;
            break;
        case 0xE0:
        case 0xE4:
            s->needed_bytes = 1;
            break;
        case 0xE1:
            // The low byte goes in first so that the guest reads the high one first: 0x0405 is
            // read as 4, then 5.
            dsp_out_data(s, uint8_t(s->ver & 0xFF));
            dsp_out_data(s, uint8_t(s->ver >> 8));
            break;
        case 0xE3:
            // Pushed from the end so that it reads forwards, with the final 0 read last.
            for (int i = int(sizeof(e3_text)) - 1; i >= 0; i--) {
                dsp_out_data(s, uint8_t(e3_text[i]));
            }
            break;
        case 0xE7:
            zuvo_log_mask(LOG_UNIMP, "Attempt to probe for ESS (0xe7)?\n");
            break;
        case 0xE8:
            dsp_out_data(s, s->test_reg);
            break;
        case 0xF2:
        case 0xF3:
            dsp_out_data(s, 0xAA);
            // Records the cause before raising the line: bit 0 for the 8-bit side, bit 1 for the
            // 16-bit side. The matching status read clears it.
            s->mixer_regs[0x82] |= cmd == 0xF2 ? 1 : 2;
            zuvo_irq_raise(s->pic);
            break;
        case 0xFA:
        case 0xFC:
            dsp_out_data(s, 0);
            note(cmd, 0);
            break;
        default:
            zuvo_log_mask(LOG_UNIMP, "Unrecognized command 0x%x\n", cmd);
            break;
        }
    }
    // dsp_read uses this to tell a read made too early from one with nothing pending.
    s->cmd = s->needed_bytes ? cmd : -1;
}

// Plays nothing for the requested length, then interrupts. Without a known rate it counts at
// 11025.
static void silence(SB16State *s)
{
    int freq = s->freq > 0 ? s->freq : 11025;
    int samples = dsp_get_lohi(s) + 1;
    int bytes = samples << s->fmt_stereo << (s->fmt_bits == 16);
    int64_t ticks = int64_t(muldiv64(uint64_t(bytes), NANOSECONDS_PER_SECOND, uint32_t(freq)));
    // Pauses under 976562 ns skip the timer. In 8-bit mono at 11025, 10 samples last 907029 ns and
    // interrupt at once, while 11 last 997732 ns and are timed.
    if (ticks < NANOSECONDS_PER_SECOND / 1024) {
        zuvo_irq_raise(s->pic);
    } else {
        timer_mod(s->aux_ts, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL) + ticks);
    }
}

// The counters of CSP register 0x83 only ever pick one of its four slots:
// they wrap within the non-negative ints, keeping the slot order, instead
// of overflowing into values a saved state could not carry.
static int csp_count_next(int count)
{
    // From 0x7FFFFFFF, slot 3, the next value is 0, slot 0, so the rotation goes on unbroken.
    return int((uint32_t(count) + 1) & 0x7FFFFFFF);
}

// Runs a command once its parameters are in. They pop in reverse order of writing, so the order of
// the dsp_get_data calls in each case is part of the protocol.
static void complete(SB16State *s)
{
    if (s->cmd > 0xAF && s->cmd < 0xD0) {
        int d2 = dsp_get_data(s);
        int d1 = dsp_get_data(s);
        int d0 = dsp_get_data(s);
        if (s->cmd & 8) {
            warn_report("sb16: ADC params cmd = 0x%x d0 = %d, d1 = %d, d2 = %d", s->cmd, d0, d1,
                        d2);
        } else {
            dma_cmd(s, s->cmd, d0, d1 + (d2 << 8));
        }
    } else {
        switch (s->cmd) {
        case 0x04:
            s->csp_mode = dsp_get_data(s);
            // Both positions in register 0x83 start over at slot 0.
            s->csp_reg83r = 0;
            s->csp_reg83w = 0;
            break;
        case 0x05:
            s->csp_param = dsp_get_data(s);
            s->csp_value = dsp_get_data(s);
            break;
        case 0x0E: {
            uint8_t value = dsp_get_data(s);
            uint8_t reg = dsp_get_data(s);
            if (reg == 0x83) {
                s->csp_reg83[uint32_t(s->csp_reg83r) & 3] = value;
                s->csp_reg83r = csp_count_next(s->csp_reg83r);
            } else {
                s->csp_regs[reg] = value;
            }
            break;
        }
        case 0x0F: {
            uint8_t reg = dsp_get_data(s);
            if (reg == 0x83) {
                dsp_out_data(s, s->csp_reg83[uint32_t(s->csp_reg83w) & 3]);
                s->csp_reg83w = csp_count_next(s->csp_reg83w);
            } else {
                dsp_out_data(s, s->csp_regs[reg]);
            }
            break;
        }
        case 0x10:
            warn_report("sb16: cmd 0x10 d0=0x%x", dsp_get_data(s));
            break;
        case 0x14:
            dma_cmd8(s, 0, dsp_get_lohi(s) + 1);
            break;
        case 0x40:
            s->time_const = dsp_get_data(s);
            break;
        case 0x41:
        case 0x42:
            s->freq = clamp_rate(dsp_get_hilo(s));
            break;
        case 0x48:
            s->block_size = dsp_get_lohi(s) + 1;
            break;
        case 0x80:
            silence(s);
            break;
        case 0xE0: {
            uint8_t d0 = dsp_get_data(s);
            // Pending replies are discarded, so the inverted byte is the next one read: 0xAA comes
            // back as 0x55.
            s->out_data_len = 0;
            dsp_out_data(s, uint8_t(~d0));
            break;
        }
        case 0xE4:
            s->test_reg = dsp_get_data(s);
            break;
        case 0xF9: {
            uint8_t d0 = dsp_get_data(s);
            dsp_out_data(s, d0 == 0x0E ? 0xFF : d0 == 0x0F ? 0x07 : d0 == 0x37 ? 0x38 : 0x00);
            break;
        }
        default:
            // 0x74-0x77 and 0xE2: the bytes are ignored.
            break;
        }
    }
    // Also drops parameters that a case left unread, so they cannot leak into the next command.
    s->in_index = 0;
    s->cmd = -1;
}

static void legacy_reset(SB16State *s)
{
    s->freq = 11025;
    s->fmt_signed = 0;
    s->fmt_bits = 8;
    s->fmt_stereo = 0;
    open_voice(s, 11025, 1, AUDIO_FORMAT_U8);
}

// Returns the DSP to idle and leaves 0xAA as the sole reply, which a guest reads to detect the
// card. Mixer settings other than the interrupt status are kept.
static void reset(SB16State *s)
{
    zuvo_irq_lower(s->pic);
    if (s->dma_auto) {
        // An auto-initialized transfer that is cut off gives one last pulse and leaves the line
        // low.
        zuvo_irq_raise(s->pic);
        zuvo_irq_lower(s->pic);
    }
    s->mixer_regs[0x82] = 0;
    s->dma_auto = 0;
    s->in_index = 0;
    s->out_data_len = 0;
    s->left_till_irq = 0;
    s->needed_bytes = 0;
    s->block_size = -1;
    s->nzero = 0;
    s->highspeed = 0;
    s->v2x6 = 0;
    s->cmd = -1;
    // Has to follow the clearing of out_data_len above, or it would be lost.
    dsp_out_data(s, 0xAA);
    s->speaker = 0;
    control(s, 0);
    legacy_reset(s);
}

// Receives absolute port numbers and subtracts the base. The reset port works as a small state
// machine: 1 or 3 arms it, 0 then resets, and 0xC6 disarms it.
static void dsp_write(void *opaque, uint32_t nport, uint32_t val)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    switch (nport - s->port) {
    case 0x06:
        switch (val) {
        case 0x00:
            if (s->v2x6 == 1) {
                reset(s);
            }
            s->v2x6 = 0;
            break;
        case 0x01:
        case 0x03:
            s->v2x6 = 1;
            break;
        case 0xC6:
            s->v2x6 = 0;
            break;
        case 0xB8:
            reset(s);
            break;
        case 0x39:
            dsp_out_data(s, 0x38);
            reset(s);
            s->v2x6 = 0x39;
            break;
        default:
            s->v2x6 = int(val & 0xFF);
            break;
        }
        break;
    case 0x0C:
        // The same port takes commands and parameters; needed_bytes alone tells which is expected.
        if (s->needed_bytes == 0) {
            command(s, uint8_t(val));
        } else if (s->in_index == in_stack_size) {
            warn_report("sb16: in data overrun");
        } else {
            s->in2_data[s->in_index++] = uint8_t(val);
            if (s->in_index == s->needed_bytes) {
                // Cleared first, so the byte after this one is taken as a command again.
                s->needed_bytes = 0;
                complete(s);
            }
        }
        break;
    default:
        break;
    }
}

// Reads here can have effects: 0x0A pops a reply, and 0x0E and 0x0F acknowledge interrupts.
static uint32_t dsp_read(void *opaque, uint32_t nport)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    switch (nport - s->port) {
    case 0x06:
        return 0xFF;
    case 0x0A:
        if (s->out_data_len) {
            s->last_read_byte = s->out_data[--s->out_data_len];
        } else if (s->cmd != -1) {
            warn_report("sb16: empty output buffer for command 0x%x", s->cmd);
        }
        return s->last_read_byte;
    case 0x0C:
        // Bit 7 set means busy.
        return s->can_write ? 0 : 0x80;
    case 0x0D:
        return 0;
    case 0x0E: {
        // Bit 7 tells the guest that a reply is waiting. The same read acknowledges the 8-bit
        // interrupt.
        uint32_t retval = (!s->out_data_len || s->highspeed) ? 0 : 0x80;
        if (s->mixer_regs[0x82] & 1) {
            s->mixer_regs[0x82] &= ~1;
            zuvo_irq_lower(s->pic);
        }
        return retval;
    }
    case 0x0F:
        if (s->mixer_regs[0x82] & 2) {
            s->mixer_regs[0x82] &= ~2;
            zuvo_irq_lower(s->pic);
        }
        return 0xFF;
    default:
        return 0xFF;
    }
}

// Restores the defaults but leaves 0x7F to 0x82 alone, so the interrupt and DMA settings and the
// pending status outlive a guest reset of the mixer.
static void reset_mixer(SB16State *s)
{
    memset(s->mixer_regs, 0xFF, 0x7F);
    memset(s->mixer_regs + 0x83, 0xFF, sizeof(s->mixer_regs) - 0x83);
    s->mixer_regs[0x02] = 4;
    s->mixer_regs[0x06] = 4;
    s->mixer_regs[0x08] = 0;
    s->mixer_regs[0x0A] = 0;
    s->mixer_regs[0x0C] = 0;
    s->mixer_regs[0x0E] = 0;
    s->mixer_regs[0x04] = 0x88;
    s->mixer_regs[0x22] = 0x88;
    s->mixer_regs[0x26] = 0x88;
    for (int i = 0x30; i < 0x48; i++) {
        s->mixer_regs[i] = 0x20;
    }
}

static void mixer_write_indexb(void *opaque, uint32_t, uint32_t val)
{
    static_cast<SB16State *>(opaque)->mixer_nreg = int(val & 0xFF);
}

// Most cases just check or log and then fall out to the common store at the end, so even an
// ignored setting reads back as written. Register 0x82 returns early and stays read-only.
static void mixer_write_datab(void *opaque, uint32_t, uint32_t val)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    val &= 0xFF;
    switch (s->mixer_nreg) {
    case 0x00:
        reset_mixer(s);
        break;
    case 0x80:
        // The interrupt line in use stays; the guest only reads this back.
        (void)irq_of_magic(int(val));
        break;
    case 0x81: {
        // Each half of the byte holds one bit per channel: 0x22 means channel 1 for 8-bit and
        // channel 5 for 16-bit.
        int dma = ctz32(val & 0xF);
        int hdma = ctz32(val & 0xF0);
        if (dma != int(s->dma) || hdma != int(s->hdma)) {
            zuvo_log_mask(LOG_GUEST_ERROR,
                          "attempt to change DMA 8bit %d(%d), 16bit %d(%d) (val=0x%x)\n", dma,
                          int(s->dma), hdma, int(s->hdma), val);
        }
        break;
    }
    case 0x82:
        zuvo_log_mask(LOG_GUEST_ERROR, "attempt to write into IRQ status register (val=0x%x)\n",
                      val);
        return;
    default:
        break;
    }
    s->mixer_regs[s->mixer_nreg & 0xFF] = uint8_t(val);
}

static uint32_t mixer_read(void *opaque, uint32_t)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    return s->mixer_regs[s->mixer_nreg & 0xFF];
}

// Moves up to len bytes from guest memory to the voice and returns how many it took. The caller
// must pass a positive dma_len and a dma_pos below it.
static int write_audio(SB16State *s, int nchan, int dma_pos, int dma_len, int len)
{
    IsaDma *isa_dma = nchan == int(s->dma) ? s->isa_dma : s->isa_hdma;
    IsaDmaClass *k = ISADMA_GET_CLASS(isa_dma);
    uint8_t tmpbuf[chunk_bytes];
    int temp = len, net = 0;
    while (temp > 0) {
        // Stops at the end of the guest buffer and wraps in the next round: with position 2000,
        // buffer 2048 and length 100 it copies 48 bytes, then 52 from the start.
        int to_copy = std::min({temp, dma_len - dma_pos, chunk_bytes});
        int copied = k->read_memory(isa_dma, nchan, tmpbuf, dma_pos, to_copy);
        // From here copied is what the voice accepted. The position moves by that amount alone, so
        // refused bytes are read again later.
        copied = int(audio_be_write(s->audio_be, s->voice, tmpbuf, size_t(std::max(copied, 0))));
        if (!copied) {
            break;
        }
        temp -= copied;
        dma_pos = (dma_pos + copied) % dma_len;
        net += copied;
    }
    return net;
}

// Called by the DMA controller while the request is held; returns the new position in the guest
// buffer. An unchanged position means that nothing was played.
static int SB_read_DMA(void *opaque, int nchan, int dma_pos, int dma_len)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    if (s->block_size <= 0) {
        zuvo_log_mask(LOG_GUEST_ERROR, "invalid block size=%d nchan=%d dma_pos=%d dma_len=%d\n",
                      s->block_size, nchan, dma_pos, dma_len);
        return dma_pos;
    }
    if (dma_len <= 0 || dma_pos < 0 || dma_pos >= dma_len) {
        return dma_pos;
    }
    if (s->left_till_irq < 0) {
        s->left_till_irq = s->block_size;
    }
    int free;
    if (s->voice) {
        // Whole frames only: with 16-bit stereo, 1027 free bytes become 1024.
        free = s->audio_free & ~s->align;
        if (free <= 0) {
            return dma_pos;
        }
    } else {
        // With no voice the data is still consumed, so the guest keeps getting its interrupts.
        free = dma_len;
    }
    int copy = free;
    if (s->left_till_irq <= copy && !s->dma_auto) {
        // A single transfer must not read past its block. An auto-initialized one may, and the
        // overrun is settled below.
        copy = s->left_till_irq;
    }
    int written = write_audio(s, nchan, dma_pos, dma_len, copy);
    dma_pos = (dma_pos + written) % dma_len;
    s->left_till_irq -= written;
    if (s->left_till_irq <= 0) {
        // Channels 4 to 7 are the 16-bit ones, so channel 5 sets bit 1 and channel 1 sets bit 0.
        s->mixer_regs[0x82] |= (nchan & 4) ? 2 : 1;
        zuvo_irq_raise(s->pic);
        if (!s->dma_auto) {
            control(s, 0);
            s->speaker = 0;
        }
        // What is left of the next block: the same as adding the block
        // size until the count is positive again.
        s->left_till_irq %= s->block_size;
        if (s->left_till_irq <= 0) {
            s->left_till_irq += s->block_size;
        }
    }
    return dma_pos;
}

static void SB_audio_callback(void *opaque, int free)
{
    static_cast<SB16State *>(opaque)->audio_free = free;
}

// Checks a restored state before it is used, then rebuilds what is not saved. A nonzero return
// rejects the state.
static int sb16_post_load(void *opaque, int)
{
    SB16State *s = static_cast<SB16State *>(opaque);
    // The unsigned casts make negative values huge, so one comparison covers both ends.
    if (unsigned(s->in_index) > in_stack_size || unsigned(s->out_data_len) > out_stack_size) {
        return -1;
    }
    // The mixer index selects one of 256 registers, the counters of the
    // CSP register 0x83 count up from 0, a time constant is a byte (256
    // would divide by zero) and the stereo flag is a shift count.
    if (unsigned(s->mixer_nreg) > 255 || s->csp_reg83r < 0 || s->csp_reg83w < 0 ||
        s->time_const < -1 || s->time_const > 255 || unsigned(s->fmt_stereo) > 1) {
        return -1;
    }
    uint32_t fmt;
    // Copied as raw bytes, because the loaded value may lie outside the enumeration and should be
    // checked before it is used as one.
    memcpy(&fmt, &s->fmt, sizeof(fmt));
    if (fmt >= AUDIO_FORMAT__MAX) {
        return -1;
    }
    // The voice belongs to the settings from before the load, so it is closed and opened anew if
    // playback was under way.
    audio_be_close_out(s->audio_be, s->voice);
    s->voice = nullptr;
    if (s->dma_running) {
        if (s->freq) {
            s->audio_free = 0;
            open_voice(s, s->freq, 1 << s->fmt_stereo, s->fmt);
        }
        control(s, 1);
    }
    return 0;
}

// The order and width of these entries are the saved format, so reordering them breaks loading of
// existing states.
static const VMStateField vmstate_sb16_fields[] = {
    VMSTATE_UNUSED(20),
    VMSTATE_INT32(in_index, SB16State),
    VMSTATE_INT32(out_data_len, SB16State),
    VMSTATE_INT32(fmt_stereo, SB16State),
    VMSTATE_INT32(fmt_signed, SB16State),
    VMSTATE_INT32(fmt_bits, SB16State),
    VMSTATE_UINT32(fmt, SB16State),
    VMSTATE_INT32(dma_auto, SB16State),
    VMSTATE_INT32(block_size, SB16State),
    VMSTATE_INT32(fifo, SB16State),
    VMSTATE_INT32(freq, SB16State),
    VMSTATE_INT32(time_const, SB16State),
    VMSTATE_INT32(speaker, SB16State),
    VMSTATE_INT32(needed_bytes, SB16State),
    VMSTATE_INT32(cmd, SB16State),
    VMSTATE_INT32(use_hdma, SB16State),
    VMSTATE_INT32(highspeed, SB16State),
    VMSTATE_INT32(can_write, SB16State),
    VMSTATE_INT32(v2x6, SB16State),
    VMSTATE_UINT8(csp_param, SB16State),
    VMSTATE_UINT8(csp_value, SB16State),
    VMSTATE_UINT8(csp_mode, SB16State),
    VMSTATE_UINT8(csp_param, SB16State),
    VMSTATE_BUFFER(csp_regs, SB16State),
    VMSTATE_UINT8(csp_index, SB16State),
    VMSTATE_BUFFER(csp_reg83, SB16State),
    VMSTATE_INT32(csp_reg83r, SB16State),
    VMSTATE_INT32(csp_reg83w, SB16State),
    VMSTATE_BUFFER(in2_data, SB16State),
    VMSTATE_BUFFER(out_data, SB16State),
    VMSTATE_UINT8(test_reg, SB16State),
    VMSTATE_UINT8(last_read_byte, SB16State),
    VMSTATE_INT32(nzero, SB16State),
    VMSTATE_INT32(left_till_irq, SB16State),
    VMSTATE_INT32(dma_running, SB16State),
    VMSTATE_INT32(bytes_per_second, SB16State),
    VMSTATE_INT32(align, SB16State),
    VMSTATE_INT32(mixer_nreg, SB16State),
    VMSTATE_BUFFER(mixer_regs, SB16State),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_sb16 = {
    .name = "sb16",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = sb16_post_load,
    .fields = vmstate_sb16_fields,
};

// Offsets from the base port. The entry at 13 spans three ports, so dsp_read also serves both
// status ports, 14 and 15.
static const MemoryRegionPortio sb16_ioport_list[] = {
    {.offset = 4, .len = 1, .size = 1, .write = mixer_write_indexb},
    {.offset = 5, .len = 1, .size = 1, .read = mixer_read, .write = mixer_write_datab},
    {.offset = 6, .len = 1, .size = 1, .read = dsp_read, .write = dsp_write},
    {.offset = 10, .len = 1, .size = 1, .read = dsp_read},
    {.offset = 12, .len = 1, .size = 1, .read = dsp_read, .write = dsp_write},
    {.offset = 13, .len = 3, .size = 1, .read = dsp_read},
    PORTIO_END_OF_LIST(),
};

static void sb16_initfn(Object *obj)
{
    // 0 would count as a command waiting for parameters, so the idle value has to be set
    // explicitly.
    SB16(obj)->cmd = -1;
}

// The ports the card decodes: BASE + 4 to BASE + 15.
constexpr uint32_t kSb16FirstPort = 4, kSb16EndPort = 16;

// The device decoding MR: its owner, or for a port list's region (owned by
// the list) the device it is a child of.
static DeviceState *region_device(MemoryRegion *mr)
{
    // The direct owner is tried first; either candidate may be null or something other than a
    // device.
    for (Object *o : {mr->owner, OBJECT(mr)->parent}) {
        if (o && object_dynamic_cast(o, TYPE_DEVICE)) {
            return DEVICE(o);
        }
    }
    return nullptr;
}

// The lowest of the card's ports at BASE that another sound device on the
// ISA I/O space already decodes, with that device in *CLAIMANT; -1 when
// none does. Two cards at one base would silently shadow each other.
static int64_t sound_port_claimed(ISADevice *isadev, uint32_t base, DeviceState **claimant)
{
    MemoryRegion *io = isa_address_space_io(isadev);
    // Widened to 64 bits before adding, so a high base cannot wrap. Base 0x220 gives the range
    // 0x224 up to but not including 0x230.
    uint64_t lo = uint64_t(base) + kSb16FirstPort, hi = uint64_t(base) + kSb16EndPort;
    int64_t found = -1;
    MemoryRegion *mr;
    ZTAILQ_FOREACH(mr, &io->subregions, subregions_link)
    {
        DeviceState *owner = region_device(mr);
        if (!owner || owner == DEVICE(isadev) ||
            !test_bit(DEVICE_CATEGORY_SOUND, DEVICE_GET_CLASS(owner)->categories)) {
            continue;
        }
        uint64_t start = mr->addr, end = start + int128_get64(mr->size);
        // Both ranges exclude their end, so regions that merely touch do not clash. One covering
        // 0x220-0x22F is reported at 0x224, the first port shared.
        if (start < hi && lo < end) {
            int64_t port = int64_t(std::max(start, lo));
            if (found < 0 || port < found) {
                found = port;
                *claimant = owner;
            }
        }
    }
    return found;
}

// Makes the configured card live. The checks that can fail come first, so an error leaves no port,
// channel or timer registered.
static void sb16_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISABus *bus = isa_bus_from_device(isadev);
    SB16State *s = SB16(dev);
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    DeviceState *claimant = nullptr;
    int64_t clash = sound_port_claimed(isadev, uint16_t(s->port), &claimant);
    if (clash >= 0) {
        error_setg(errp, "I/O port 0x%" PRIx64 " is already in use by %s", uint64_t(clash),
                   object_get_typename(OBJECT(claimant)));
        return;
    }
    // Channels beyond the two controllers' eight do not exist either.
    if (s->dma > 7 || s->hdma > 7) {
        error_setg(errp, "ISA controller does not support DMA");
        return;
    }
    s->isa_hdma = isa_bus_get_dma(bus, int(s->hdma));
    s->isa_dma = isa_bus_get_dma(bus, int(s->dma));
    if (!s->isa_dma || !s->isa_hdma) {
        error_setg(errp, "ISA controller does not support DMA");
        return;
    }
    s->pic = isa_bus_get_irq(bus, s->irq);
    s->mixer_regs[0x80] = uint8_t(magic_of_irq(s->irq));
    s->mixer_regs[0x81] = uint8_t((1u << s->dma) | (1u << s->hdma));
    s->mixer_regs[0x82] = 2 << 5;
    s->csp_regs[5] = 1;
    s->csp_regs[9] = 0xF8;
    reset_mixer(s);
    // Created before the ports are registered, since a silence command uses it without checking.
    s->aux_ts = timer_new_ns(ZUVO_CLOCK_VIRTUAL, aux_timer, s);
    isa_register_portio_list(isadev, &s->portio_list, uint16_t(s->port), sb16_ioport_list, s,
                             "sb16");
    IsaDmaClass *k = ISADMA_GET_CLASS(s->isa_hdma);
    // Both channels share one callback, which tells them apart by the channel number it is given.
    k->register_channel(s->isa_hdma, int(s->hdma), SB_read_DMA, s);
    k = ISADMA_GET_CLASS(s->isa_dma);
    k->register_channel(s->isa_dma, int(s->dma), SB_read_DMA, s);
    s->can_write = 1;
}

// The high byte of the version is the major number, so the default reports DSP 4.05.
static const Property sb16_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", SB16State, audio_be),
    DEFINE_PROP_UINT32("version", SB16State, ver, 0x0405),
    DEFINE_PROP_UINT32("iobase", SB16State, port, 0x220),
    DEFINE_PROP_UINT32("irq", SB16State, irq, 5),
    DEFINE_PROP_UINT32("dma", SB16State, dma, 1),
    DEFINE_PROP_UINT32("dma16", SB16State, hdma, 5),
};

static void sb16_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sb16_realizefn;
    set_bit(DEVICE_CATEGORY_SOUND, dc->categories);
    dc->desc = "Creative Sound Blaster 16";
    dc->vmsd = &vmstate_sb16;
    device_class_set_props(dc, sb16_properties);
}

// Registers the device type and also lists it as a sound card model under the same name.
static void sb16_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_SB16,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(SB16State),
        .instance_init = sb16_initfn,
        .class_init = sb16_class_initfn,
    };
    type_register_static(&info);
    audio_register_model("sb16", "Creative Sound Blaster 16", TYPE_SB16);
}
type_init(sb16_register_types)
