// "isa-pcspk": the PC speaker's control register.  Bit 0 is the gate of the
// interval timer's channel 2 and bit 1 enables the speaker data; a read also
// shows channel 2's output in bit 5 and a refresh bit in bit 4 that flips on
// every read.  Firmware and kernels time short delays and calibrate their
// clocks by polling bit 5 while channel 2 counts down.
//
// Sound needs an audio back end named by "audiodev"; until one exists the
// speaker is silent, exactly as with the property unset.
#include "util/osdep.h"
#include "hw/audio/pcspk.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/isa/isa.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"
#include "trace/trace-hw_audio.h"

struct AudioBackend;

struct PCSpkState {
    ISADevice parent_obj = {};
    MemoryRegion ioport = {};
    uint32_t iobase = 0;
    AudioBackend *audio_be = nullptr;
    PITCommonState *pit = nullptr;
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
