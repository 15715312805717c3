// "isa-pcspk": the PC speaker's control register.  Bit 0 is the gate of the
// interval timer's channel 2 and bit 1 enables the speaker data; a read also
// shows channel 2's output in bit 5 and a refresh bit in bit 4 that flips on
// every read.  Firmware and kernels time short delays and calibrate their
// clocks by polling bit 5 while channel 2 counts down.
//
// With an audio back end named by "audiodev" the speaker plays channel 2's
// square wave: one 32 kHz unsigned 8-bit mono voice fed from a table that
// holds a whole number of wave periods, rebuilt when the guest changes the
// channel's reload value.  Without the property the speaker is silent.
#include "util/osdep.h"
#include "hw/audio/pcspk.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/isa/isa.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "audio/audio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-hw_audio.h"

#include <algorithm>

constexpr int pcspk_sample_rate = 32000;
constexpr unsigned pcspk_buf_len = 1792;
constexpr uint32_t pit_freq = 1193182;
// The smallest reload value whose tone stays at or below half the sample
// rate; lower ones play as silence.
constexpr unsigned pcspk_min_count = 75;

struct PCSpkState {
    ISADevice parent_obj = {};
    MemoryRegion ioport = {};
    uint32_t iobase = 0;
    uint8_t sample_buf[pcspk_buf_len] = {};
    AudioBackend *audio_be = nullptr;
    SWVoiceOut *voice = nullptr;
    PITCommonState *pit = nullptr;
    unsigned pit_count = 0;
    unsigned samples = 0;
    unsigned play_pos = 0;
    uint8_t data_on = 0;
    uint8_t dummy_refresh_clock = 0;
};
typedef struct PCSpkState PCSpkState;
static_assert(std::is_standard_layout_v<PCSpkState>);

DECLARE_INSTANCE_CHECKER(PCSpkState, PC_SPEAKER, TYPE_PC_SPEAKER)

enum {
    PCSPK_GATE = 0x01,
    PCSPK_DATA = 0x02,
    PCSPK_REFRESH = 0x10,
    PCSPK_OUT2 = 0x20,
};

// Fills the table with whole periods of the square wave of reload value N
// (0: silence) and returns its length in bytes.
static unsigned pcspk_get_samples(PCSpkState *s, unsigned n)
{
    if (!n) {
        memset(s->sample_buf, 128, pcspk_buf_len);
        return pcspk_buf_len;
    }
    // n is 75..65536: m, the whole periods and the table's length (at
    // most its 1792 bytes) all fit the 32-bit arithmetic.
    uint32_t m = uint32_t(pcspk_sample_rate) * n;
    uint32_t step = uint32_t((uint64_t{pit_freq} << 32) / m);
    uint32_t total = pcspk_buf_len * pit_freq;
    unsigned samples = ((total - total % m) / (pit_freq >> 1) + 1) >> 1;
    for (unsigned i = 0; i < samples; i++) {
        s->sample_buf[i] = (uint32_t(step * i) >> 31) ? 32 : 224;
    }
    return samples;
}

static void pcspk_callback(void *opaque, int free)
{
    PCSpkState *s = static_cast<PCSpkState *>(opaque);
    PITChannelInfo ch;
    pit_get_channel_info(ISA_DEVICE(s->pit), 2, &ch);
    if (ch.mode != 3) {
        return;
    }
    unsigned n = unsigned(ch.initial_count);
    if (n < pcspk_min_count) {
        n = 0;
    }
    if (n != s->pit_count) {
        s->pit_count = n;
        s->play_pos = 0;
        s->samples = pcspk_get_samples(s, n);
    }
    while (free > 0) {
        unsigned len = std::min(s->samples - s->play_pos, unsigned(free));
        size_t taken = audio_be_write(s->audio_be, s->voice, &s->sample_buf[s->play_pos], len);
        if (!taken) {
            break;
        }
        s->play_pos = unsigned((s->play_pos + taken) % s->samples);
        free -= int(taken);
    }
}

static uint64_t pcspk_io_read(void *opaque, hwaddr, unsigned)
{
    PCSpkState *s = static_cast<PCSpkState *>(opaque);
    PITChannelInfo ch;
    pit_get_channel_info(ISA_DEVICE(s->pit), 2, &ch);
    s->dummy_refresh_clock ^= PCSPK_REFRESH;
    uint8_t val = (uint8_t)((ch.gate ? PCSPK_GATE : 0) | (s->data_on ? PCSPK_DATA : 0) |
                            s->dummy_refresh_clock | (ch.out ? PCSPK_OUT2 : 0));
    trace_pcspk_io_read(s->iobase, val);
    return val;
}

static void pcspk_io_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    PCSpkState *s = static_cast<PCSpkState *>(opaque);
    trace_pcspk_io_write(s->iobase, (uint8_t)val);
    s->data_on = (val >> 1) & 1;
    pit_set_gate(ISA_DEVICE(s->pit), 2, (int)(val & 1));
    if (s->voice) {
        if (val & 1) {
            s->play_pos = 0;
        }
        audio_be_set_active_out(s->audio_be, s->voice, (val & 1) && s->data_on);
    }
}

static const MemoryRegionOps pcspk_io_ops = {
    .read = pcspk_io_read,
    .write = pcspk_io_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static void pcspk_initfn(Object *obj)
{
    PCSpkState *s = PC_SPEAKER(obj);
    memory_region_init_io(&s->ioport, obj, &pcspk_io_ops, s, "pcspk", 1);
}

static void pcspk_realizefn(DeviceState *dev, Error **errp)
{
    PCSpkState *s = PC_SPEAKER(dev);
    if (!s->pit) {
        error_setg(errp, "pcspk: No \"pit\" set or available");
        return;
    }
    isa_register_ioport(ISA_DEVICE(dev), &s->ioport, s->iobase);
    if (!s->audio_be) {
        return;
    }
    if (!audio_be_check(&s->audio_be, errp)) {
        return;
    }
    if (!s->voice) {
        audsettings as = {.freq = pcspk_sample_rate, .nchannels = 1, .fmt = AUDIO_FORMAT_U8};
        s->voice = audio_be_open_out(s->audio_be, nullptr, "pcspk", s, pcspk_callback, &as);
        if (!s->voice) {
            error_report("pcspk: Could not open voice");
        }
    }
}

static const VMStateField vmstate_spk_fields[] = {
    VMSTATE_UINT8(data_on, PCSpkState),
    VMSTATE_UINT8(dummy_refresh_clock, PCSpkState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_spk = {
    .name = "pcspk",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_spk_fields,
};

static const Property pcspk_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", PCSpkState, audio_be),
    DEFINE_PROP_UINT32("iobase", PCSpkState, iobase, 0x61),
    DEFINE_PROP_LINK("pit", PCSpkState, pit, TYPE_PIT_COMMON, PITCommonState *),
};

static void pcspk_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = pcspk_realizefn;
    set_bit(DEVICE_CATEGORY_SOUND, dc->categories);
    dc->vmsd = &vmstate_spk;
    device_class_set_props(dc, pcspk_properties);
    // The board creates the one speaker and links it to its timer.
    dc->user_creatable = false;
}

static void pcspk_register(void)
{
    static const TypeInfo pcspk_info = {
        .name = TYPE_PC_SPEAKER,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(PCSpkState),
        .instance_init = pcspk_initfn,
        .class_init = pcspk_class_initfn,
    };
    type_register_static(&pcspk_info);
}

type_init(pcspk_register)
