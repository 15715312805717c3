// The 256-byte serial EEPROMs where memory modules keep their SPD data, and
// the generator of JEDEC SPD images for SDR, DDR and DDR2 modules.
#pragma once

#include "hw/i2c/smbus_slave.h"

#define TYPE_SMBUS_EEPROM "smbus-eeprom"
#define SMBUS_EEPROM_SIZE 256

typedef struct SMBusEEPROMDevice {
    SMBusDevice smbusdev = {};
    uint8_t data[SMBUS_EEPROM_SIZE] = {};
    // The image copied in at realize and reset; owned by the creator.
    uint8_t *init_data = nullptr;
    uint8_t offset = 0;
    bool accessed = false;
} SMBusEEPROMDevice;

DECLARE_INSTANCE_CHECKER(SMBusEEPROMDevice, SMBUS_EEPROM, TYPE_SMBUS_EEPROM)

enum sdram_type { SDR = 0x4, DDR = 0x7, DDR2 = 0x8 };

void smbus_eeprom_init_one(I2CBus *bus, uint8_t address, uint8_t *eeprom_buf);
// NB_EEPROM (at most 8) EEPROMs at 0x50 upward over one zero-filled image
// that starts with EEPROM_SPD_SIZE (at most 2048) bytes of EEPROM_SPD.
void smbus_eeprom_init(I2CBus *bus, int nb_eeprom, const uint8_t *eeprom_spd, int eeprom_spd_size);
// A new 256-byte SPD image for a module of SIZE bytes (a power of two MiB in
// the type's range); the caller frees it.
uint8_t *spd_data_generate(enum sdram_type type, uint64_t size);
// Whether the EEPROM's state has to travel with a snapshot.
bool smbus_eeprom_vmstate_needed(SMBusEEPROMDevice *eeprom);
