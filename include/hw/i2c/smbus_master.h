// SMBus master operations over an I2C bus; a negative result means the
// slave did not acknowledge.
#pragma once

#include "hw/i2c/i2c.h"

int smbus_quick_command(I2CBus *bus, uint8_t addr, int read);
int smbus_receive_byte(I2CBus *bus, uint8_t addr);
int smbus_send_byte(I2CBus *bus, uint8_t addr, uint8_t data);
int smbus_read_byte(I2CBus *bus, uint8_t addr, uint8_t command);
int smbus_write_byte(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t data);
int smbus_read_word(I2CBus *bus, uint8_t addr, uint8_t command);
int smbus_write_word(I2CBus *bus, uint8_t addr, uint8_t command, uint16_t data);
int smbus_read_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len,
                     bool recv_len, bool send_cmd);
int smbus_write_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len,
                      bool send_len);
