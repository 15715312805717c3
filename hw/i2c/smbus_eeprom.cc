// SMBus EEPROMs: a write transfer sets the current offset from its first
// byte and stores the rest; each byte read returns the byte at the offset
// and moves on, wrapping from 255 to 0.  A reset reloads the creator's
// image, so what the guest wrote is lost at every machine reset.
#include "util/osdep.h"
#include "hw/i2c/smbus_eeprom.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "hw/core/zdev-properties.h"
#include "util/module.h"

static uint8_t eeprom_receive_byte(SMBusDevice *dev)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    uint8_t val = eeprom->data[eeprom->offset++];
    eeprom->accessed = true;
    return val;
}

static int eeprom_write_data(SMBusDevice *dev, uint8_t *buf, uint8_t len)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    eeprom->accessed = true;
    eeprom->offset = buf[0];
    for (int i = 1; i < len; i++) {
        eeprom->data[eeprom->offset++] = buf[i];
    }
    return 0;
}

bool smbus_eeprom_vmstate_needed(SMBusEEPROMDevice *eeprom)
{
    return eeprom->accessed || smbus_vmstate_needed(&eeprom->smbusdev);
}

static bool smbus_eeprom_vmstate_needed_cb(void *opaque)
{
    return smbus_eeprom_vmstate_needed(static_cast<SMBusEEPROMDevice *>(opaque));
}

static const VMStateField vmstate_smbus_eeprom_fields[] = {
    {.name = "smbusdev",
     .offset = offsetof(SMBusEEPROMDevice, smbusdev),
     .size = sizeof(SMBusDevice),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_smbus_device},
    {.name = "data",
     .offset = offsetof(SMBusEEPROMDevice, data),
     .size = sizeof(uint8_t),
     .num = SMBUS_EEPROM_SIZE,
     .info = &vmstate_info_uint8,
     .flags = VMS_ARRAY},
    VMSTATE_UINT8(offset, SMBusEEPROMDevice),
    VMSTATE_BOOL(accessed, SMBusEEPROMDevice),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_smbus_eeprom = {
    .name = "smbus-eeprom",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = smbus_eeprom_vmstate_needed_cb,
    .fields = vmstate_smbus_eeprom_fields,
};

static void smbus_eeprom_reset(DeviceState *dev)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    memcpy(eeprom->data, eeprom->init_data, SMBUS_EEPROM_SIZE);
    eeprom->offset = 0;
}

static void smbus_eeprom_realize(DeviceState *dev, Error **errp)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    if (!eeprom->init_data) {
        error_setg(errp, "init_data cannot be NULL");
        return;
    }
    smbus_eeprom_reset(dev);
}

static void smbus_eeprom_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);
    dc->realize = smbus_eeprom_realize;
    device_class_set_legacy_reset(dc, smbus_eeprom_reset);
    sc->receive_byte = eeprom_receive_byte;
    sc->write_data = eeprom_write_data;
    dc->vmsd = &vmstate_smbus_eeprom;
    dc->user_creatable = false;
}

static void smbus_eeprom_register_types(void)
{
    static const TypeInfo smbus_eeprom_types[] = {
        {.name = TYPE_SMBUS_EEPROM,
         .parent = TYPE_SMBUS_DEVICE,
         .instance_size = sizeof(SMBusEEPROMDevice),
         .class_init = smbus_eeprom_class_initfn},
    };
    type_register_static_array(smbus_eeprom_types, ARRAY_SIZE(smbus_eeprom_types));
}

type_init(smbus_eeprom_register_types)

    void smbus_eeprom_init_one(I2CBus *smbus, uint8_t address, uint8_t *eeprom_buf)
{
    DeviceState *dev = zdev_new(TYPE_SMBUS_EEPROM);
    zdev_prop_set_uint8(dev, "address", address);
    SMBUS_EEPROM(dev)->init_data = eeprom_buf;
    zdev_realize_and_unref(dev, BUS(smbus), &error_fatal);
}

void smbus_eeprom_init(I2CBus *smbus, int nb_eeprom, const uint8_t *eeprom_spd, int eeprom_spd_size)
{
    assert(nb_eeprom <= 8 && "at most 8 EEPROMs");
    assert(eeprom_spd_size <= 8 * SMBUS_EEPROM_SIZE && "the image fits the 8 EEPROMs");
    // Lives as long as the program: the EEPROMs reload from it at reset.
    uint8_t *eeprom_buf = static_cast<uint8_t *>(g_malloc0(8 * SMBUS_EEPROM_SIZE));
    if (eeprom_spd_size > 0) {
        memcpy(eeprom_buf, eeprom_spd, eeprom_spd_size);
    }
    for (int i = 0; i < nb_eeprom; i++) {
        smbus_eeprom_init_one(smbus, (uint8_t)(0x50 + i), eeprom_buf + i * SMBUS_EEPROM_SIZE);
    }
}

uint8_t *spd_data_generate(enum sdram_type type, uint64_t ram_size)
{
    int min_log2, max_log2;
    switch (type) {
    case SDR:
        min_log2 = 2;
        max_log2 = 9;
        break;
    case DDR:
        min_log2 = 5;
        max_log2 = 12;
        break;
    case DDR2:
        min_log2 = 7;
        max_log2 = 14;
        break;
    default:
        g_assert_not_reached();
    }
    uint64_t size_mib = ram_size >> 20;
    assert(size_mib && is_power_of_2(size_mib) && (size_mib << 20) == ram_size &&
           "the size is a power of two MiB");
    int sz_log2 = ctz64(size_mib);
    assert(sz_log2 >= min_log2 && sz_log2 <= max_log2 + 3 && "the size is in the type's range");

    int nbanks = 1;
    if (sz_log2 > max_log2) {
        while (sz_log2 > max_log2 && nbanks < 8) {
            sz_log2--;
            nbanks *= 2;
        }
    } else if (sz_log2 > min_log2) {
        sz_log2--;
        nbanks = 2;
    }

    uint16_t density = (uint16_t)(1 << (sz_log2 - 2));
    switch (type) {
    case DDR2:
        density = (density & 0xe0) | ((density >> 8) & 0x1f);
        break;
    case DDR:
        density = (density & 0xf8) | ((density >> 8) & 0x07);
        break;
    default:
        density &= 0xff;
        break;
    }

    uint8_t *spd = static_cast<uint8_t *>(g_malloc0(SMBUS_EEPROM_SIZE));
    const bool ddr2 = type == DDR2;
    const struct {
        uint8_t byte, value;
    } bytes[] = {
        {0, 0x80},
        {1, 0x08},
        {2, (uint8_t)type},
        {3, 0x0d},
        {4, 0x0a},
        {5, (uint8_t)(ddr2 ? nbanks - 1 : nbanks)},
        {6, 0x40},
        {8, 0x04},
        {9, 0x25},
        {10, 0x01},
        {12, 0x82},
        {13, 0x08},
        {15, (uint8_t)(ddr2 ? 0 : 1)},
        {16, 0x0c},
        {17, 0x04},
        {18, 0x0c},
        {19, (uint8_t)(ddr2 ? 0 : 1)},
        {20, 0x02},
        {21, (uint8_t)(ddr2 ? 0 : 0x20)},
        {23, 0x12},
        {27, 0x14},
        {28, 0x0f},
        {29, 0x14},
        {30, 0x2d},
        {31, (uint8_t)density},
        {32, 0x14},
        {33, 0x08},
        {34, 0x14},
        {35, 0x08},
        {36, (uint8_t)(ddr2 ? 0x34 : 0)},
    };
    for (const auto &b : bytes) {
        spd[b.byte] = b.value;
    }
    uint8_t sum = 0;
    for (int i = 0; i < 63; i++) {
        sum += spd[i];
    }
    spd[63] = sum;
    return spd;
}
