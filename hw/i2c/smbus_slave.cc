// The SMBus slave layer: one slave's I2C events, bytes sent and bytes read
// become SMBus quick commands, data writes and byte receives.  A master that
// breaks the protocol is reported on standard error and leaves the slave
// confused until the transfer finishes.
#include "util/osdep.h"
#include "hw/i2c/smbus_slave.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

static void smbus_error(SMBusDevice *dev, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

static void smbus_error(SMBusDevice *dev, const char *fmt, ...)
{
    char *path = object_get_canonical_path(OBJECT(dev));
    va_list ap;
    va_start(ap, fmt);
    char *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s: smbus: error: %s", path, msg);
    g_free(msg);
    g_free(path);
}

static void smbus_do_quick_cmd(SMBusDevice *dev, int recv)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (sc->quick_cmd) {
        sc->quick_cmd(dev, (uint8_t)recv);
    }
}

static void smbus_do_write(SMBusDevice *dev)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (sc->write_data) {
        sc->write_data(dev, dev->data_buf, (uint8_t)dev->data_len);
    }
}

static int smbus_i2c_event(I2CSlave *s, enum i2c_event event)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_WRITE_DATA;
        } else {
            smbus_error(dev, "Unexpected send start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_RECV:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_READ_DATA;
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            if (dev->data_len == 0) {
                smbus_error(dev, "Read after write with no data\n");
                dev->mode = SMBUS_CONFUSED;
            } else {
                smbus_do_write(dev);
                dev->mode = SMBUS_READ_DATA;
            }
        } else {
            smbus_error(dev, "Unexpected recv start condition in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_FINISH:
        if (dev->data_len == 0) {
            if (dev->mode == SMBUS_WRITE_DATA || dev->mode == SMBUS_READ_DATA) {
                smbus_do_quick_cmd(dev, dev->mode == SMBUS_READ_DATA);
            }
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            smbus_do_write(dev);
        } else if (dev->mode == SMBUS_READ_DATA) {
            smbus_error(dev, "Unexpected stop during receive\n");
        }
        dev->mode = SMBUS_IDLE;
        dev->data_len = 0;
        break;
    case I2C_NACK:
        if (dev->mode == SMBUS_READ_DATA) {
            dev->mode = SMBUS_DONE;
        } else if (dev->mode != SMBUS_DONE) {
            smbus_error(dev, "Unexpected NACK in state %d\n", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    default:
        return -1;
    }
    return 0;
}

static uint8_t smbus_i2c_recv(I2CSlave *s)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);
    if (dev->mode == SMBUS_READ_DATA) {
        return sc->receive_byte ? sc->receive_byte(dev) : 0xff;
    }
    smbus_error(dev, "Unexpected read in state %d\n", dev->mode);
    dev->mode = SMBUS_CONFUSED;
    return 0xff;
}

static int smbus_i2c_send(I2CSlave *s, uint8_t data)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);
    if (dev->mode != SMBUS_WRITE_DATA) {
        smbus_error(dev, "Unexpected write in state %d\n", dev->mode);
    } else if (dev->data_len < SMBUS_DATA_MAX_LEN) {
        dev->data_buf[dev->data_len++] = data;
    } else {
        smbus_error(dev, "Too many bytes sent\n");
    }
    return 0;
}

bool smbus_vmstate_needed(SMBusDevice *dev)
{
    return dev->mode != SMBUS_IDLE;
}

bool smbus_device_post_load_check(SMBusDevice *dev, Error **errp)
{
    if (dev->data_len < 0 || dev->data_len > SMBUS_DATA_MAX_LEN) {
        error_setg(errp, "smbus-device: invalid data_len %d", dev->data_len);
        return false;
    }
    if (dev->mode < SMBUS_CONFUSED || dev->mode > SMBUS_DONE) {
        error_setg(errp, "smbus-device: invalid mode %d", dev->mode);
        return false;
    }
    return true;
}

static bool smbus_device_post_load(void *opaque, int, Error **errp)
{
    return smbus_device_post_load_check(static_cast<SMBusDevice *>(opaque), errp);
}

static const VMStateField vmstate_smbus_device_fields[] = {
    {.name = "i2c",
     .offset = offsetof(SMBusDevice, i2c),
     .size = sizeof(I2CSlave),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_i2c_slave},
    VMSTATE_INT32(mode, SMBusDevice),
    VMSTATE_INT32(data_len, SMBusDevice),
    {.name = "data_buf",
     .offset = offsetof(SMBusDevice, data_buf),
     .size = sizeof(uint8_t),
     .num = SMBUS_DATA_MAX_LEN,
     .info = &vmstate_info_uint8,
     .flags = VMS_ARRAY},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_smbus_device = {
    .name = TYPE_SMBUS_DEVICE,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = smbus_device_post_load,
    .fields = vmstate_smbus_device_fields,
};

static void smbus_device_class_init(ObjectClass *klass, const void *)
{
    I2CSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    sc->event = smbus_i2c_event;
    sc->zuvo_recv_wrap = smbus_i2c_recv;
    sc->zuvo_send_wrap = smbus_i2c_send;
}

static void smbus_device_register_types(void)
{
    static const TypeInfo smbus_device_type_info = {
        .name = TYPE_SMBUS_DEVICE,
        .parent = TYPE_I2C_SLAVE,
        .instance_size = sizeof(SMBusDevice),
        .abstract = true,
        .class_size = sizeof(SMBusDeviceClass),
        .class_init = smbus_device_class_init,
    };
    type_register_static(&smbus_device_type_info);
}

type_init(smbus_device_register_types)
