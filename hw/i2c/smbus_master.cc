// SMBus master transactions as bus sequences.  Only the starts decide the
// result: the slaves' answers to the individual bytes do not.
#include "util/osdep.h"
#include "hw/i2c/smbus_master.h"

int smbus_quick_command(I2CBus *bus, uint8_t addr, int read)
{
    if (i2c_start_transfer(bus, addr, read)) {
        return -1;
    }
    i2c_end_transfer(bus);
    return 0;
}

int smbus_receive_byte(I2CBus *bus, uint8_t addr)
{
    if (i2c_start_recv(bus, addr)) {
        return -1;
    }
    uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_send_byte(I2CBus *bus, uint8_t addr, uint8_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

// Starts a write of COMMAND and turns the transfer round for reading.
static int smbus_start_command_read(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    if (i2c_start_recv(bus, addr)) {
        i2c_end_transfer(bus);
        return -1;
    }
    return 0;
}

int smbus_read_byte(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (smbus_start_command_read(bus, addr, command)) {
        return -1;
    }
    uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_byte(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_word(I2CBus *bus, uint8_t addr, uint8_t command)
{
    if (smbus_start_command_read(bus, addr, command)) {
        return -1;
    }
    uint16_t data = i2c_recv(bus);
    data |= i2c_recv(bus) << 8;
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_write_word(I2CBus *bus, uint8_t addr, uint8_t command, uint16_t data)
{
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, data & 0xff);
    i2c_send(bus, data >> 8);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len,
                     bool recv_len, bool send_cmd)
{
    if (send_cmd) {
        if (smbus_start_command_read(bus, addr, command)) {
            return -1;
        }
    } else if (i2c_start_recv(bus, addr)) {
        return -1;
    }
    if (recv_len) {
        int rlen = i2c_recv(bus);
        if (rlen > len) {
            i2c_nack(bus);
            i2c_end_transfer(bus);
            return 0;
        }
        len = rlen;
    }
    for (int i = 0; i < len; i++) {
        data[i] = i2c_recv(bus);
    }
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return len;
}

int smbus_write_block(I2CBus *bus, uint8_t addr, uint8_t command, uint8_t *data, int len,
                      bool send_len)
{
    if (len > 32) {
        len = 32;
    }
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    if (send_len) {
        i2c_send(bus, (uint8_t)len);
    }
    for (int i = 0; i < len; i++) {
        i2c_send(bus, data[i]);
    }
    i2c_end_transfer(bus);
    return 0;
}
