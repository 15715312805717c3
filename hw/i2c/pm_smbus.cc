// The PM SMBus host controller.  Transactions complete inside the register
// access that starts them.  Quirks kept on purpose: without the interrupt
// enable a started transaction waits for the next status read (a polling
// guest sees "host busy" once, then the result); a device error blocks every
// later transaction until the guest clears it; block transfers run either
// through the 32-byte buffer or byte by byte with byte-done handshakes.
#include "util/osdep.h"
#include "hw/i2c/pm_smbus.h"
#include "hw/i2c/smbus_master.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "trace/trace-hw_i2c.h"

enum {
    SMBHSTSTS = 0x00,
    SMBHSTCNT = 0x02,
    SMBHSTCMD = 0x03,
    SMBHSTADD = 0x04,
    SMBHSTDAT0 = 0x05,
    SMBHSTDAT1 = 0x06,
    SMBBLKDAT = 0x07,
    SMBAUXCTL = 0x0d,
};

enum {
    STS_HOST_BUSY = 0x01,
    STS_INTR = 0x02,
    STS_DEV_ERR = 0x04,
    STS_FAILED = 0x10,
    STS_BYTE_DONE = 0x80,
};

enum {
    CTL_INTREN = 0x01,
    CTL_KILL = 0x02,
    CTL_LAST_BYTE = 0x20,
    CTL_START = 0x40,
};

enum {
    PROT_QUICK = 0,
    PROT_BYTE = 1,
    PROT_BYTE_DATA = 2,
    PROT_WORD_DATA = 3,
    PROT_BLOCK_DATA = 5,
    PROT_I2C_BLOCK_READ = 6,
};

enum { AUX_BLK = 0x02 };

static uint8_t smb_protocol(PMSMBus *s)
{
    return (s->smb_ctl >> 2) & 0x07;
}

// Ends an I2C block read that holds the bus between bytes.
static void smb_end_i2c_block_read(PMSMBus *s)
{
    if (s->in_i2c_block_read) {
        i2c_end_transfer(s->smbus);
        s->in_i2c_block_read = false;
    }
}

static void smb_done(PMSMBus *s)
{
    s->op_done = true;
    s->smb_index = 0;
    s->smb_stat &= ~STS_HOST_BUSY;
    s->smb_stat |= STS_INTR;
}

// A block transfer; false on a device error.
static bool smb_block_transaction(PMSMBus *s, uint8_t addr, bool read)
{
    I2CBus *bus = s->smbus;
    if (smb_protocol(s) == PROT_I2C_BLOCK_READ) {
        // The read bit does not matter: this protocol only reads.
        if (i2c_start_send(bus, addr)) {
            return false;
        }
        i2c_send(bus, s->smb_data1);
        if (i2c_start_recv(bus, addr)) {
            i2c_end_transfer(bus);
            return false;
        }
        s->in_i2c_block_read = true;
        s->smb_blkdata = i2c_recv(bus);
        s->op_done = false;
        s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
        return true;
    }
    if (read) {
        int ret = smbus_read_block(bus, addr, s->smb_cmd, s->smb_data, sizeof(s->smb_data),
                                   !s->i2c_enable, !s->i2c_enable);
        if (ret < 0) {
            return false;
        }
        s->smb_index = 0;
        s->op_done = false;
        if (s->smb_auxctl & AUX_BLK) {
            s->smb_stat |= STS_INTR;
        } else {
            s->smb_blkdata = s->smb_data[0];
            s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
        }
        s->smb_data0 = (uint8_t)ret;
        return true;
    }
    if (!(s->smb_auxctl & AUX_BLK)) {
        // The bytes follow one by one through byte-done acknowledgements.
        s->op_done = false;
        s->smb_stat |= STS_HOST_BUSY | STS_BYTE_DONE;
        s->smb_data[0] = s->smb_blkdata;
        s->smb_index = 0;
        return true;
    }
    if (s->smb_index != s->smb_data0) {
        s->smb_index = 0;
        return false;
    }
    s->smb_index = 0;
    if (smbus_write_block(bus, addr, s->smb_cmd, s->smb_data, s->smb_data0, !s->i2c_enable) < 0) {
        return false;
    }
    s->op_done = true;
    s->smb_stat |= STS_INTR;
    s->smb_stat &= ~STS_HOST_BUSY;
    return true;
}

static void smb_transaction(PMSMBus *s)
{
    uint8_t prot = smb_protocol(s);
    bool read = s->smb_addr & 0x01;
    uint8_t cmd = s->smb_cmd;
    uint8_t addr = s->smb_addr >> 1;
    I2CBus *bus = s->smbus;
    int ret = -1;

    trace_smbus_transaction(addr, prot);
    if (s->smb_stat & STS_DEV_ERR) {
        s->smb_stat |= STS_DEV_ERR;
        return;
    }
    switch (prot) {
    case PROT_QUICK:
        ret = smbus_quick_command(bus, addr, read);
        break;
    case PROT_BYTE:
        if (read) {
            ret = smbus_receive_byte(bus, addr);
            if (ret >= 0) {
                s->smb_data0 = (uint8_t)ret;
            }
        } else {
            ret = smbus_send_byte(bus, addr, cmd);
        }
        break;
    case PROT_BYTE_DATA:
        if (read) {
            ret = smbus_read_byte(bus, addr, cmd);
            if (ret >= 0) {
                s->smb_data0 = (uint8_t)ret;
            }
        } else {
            ret = smbus_write_byte(bus, addr, cmd, s->smb_data0);
        }
        break;
    case PROT_WORD_DATA:
        if (read) {
            ret = smbus_read_word(bus, addr, cmd);
            if (ret >= 0) {
                s->smb_data0 = (uint8_t)ret;
                s->smb_data1 = (uint8_t)(ret >> 8);
            }
        } else {
            ret = smbus_write_word(bus, addr, cmd, (uint16_t)(s->smb_data1 << 8 | s->smb_data0));
        }
        break;
    case PROT_BLOCK_DATA:
    case PROT_I2C_BLOCK_READ:
        if (!smb_block_transaction(s, addr, read)) {
            s->smb_stat |= STS_DEV_ERR;
        }
        return;
    default:
        // Process call and the reserved protocol are not supported.
        break;
    }
    if (ret < 0) {
        s->smb_stat |= STS_DEV_ERR;
        return;
    }
    s->smb_stat |= STS_INTR;
}

static void smb_transaction_start(PMSMBus *s)
{
    if (s->smb_ctl & CTL_INTREN) {
        smb_transaction(s);
        s->start_transaction_on_status_read = false;
    } else {
        // Run the transaction when the status is read, so that a polling
        // guest sees the busy bit once.
        s->smb_stat |= STS_HOST_BUSY;
        s->start_transaction_on_status_read = true;
    }
}

static bool smb_irq_value(PMSMBus *s)
{
    return (s->smb_stat & ~STS_HOST_BUSY) != 0 && (s->smb_ctl & CTL_INTREN);
}

// The guest acknowledged byte done with a block operation open.
static void smb_byte_done_ack(PMSMBus *s)
{
    if (s->in_i2c_block_read) {
        s->smb_index = (s->smb_index + 1) % PM_SMBUS_MAX_MSG_SIZE;
        s->smb_blkdata = i2c_recv(s->smbus);
        if (s->smb_ctl & CTL_LAST_BYTE) {
            i2c_nack(s->smbus);
            smb_end_i2c_block_read(s);
            smb_done(s);
        } else {
            s->smb_stat |= STS_BYTE_DONE;
        }
        return;
    }
    if (s->smb_auxctl & AUX_BLK) {
        return;
    }
    s->smb_index = (s->smb_index + 1) % PM_SMBUS_MAX_MSG_SIZE;
    if (s->smb_addr & 0x01) {
        s->smb_blkdata = s->smb_data[s->smb_index];
        if (s->smb_ctl & CTL_LAST_BYTE) {
            smb_done(s);
        } else {
            s->smb_stat |= STS_BYTE_DONE;
        }
        return;
    }
    if (s->smb_index != s->smb_data0) {
        s->smb_data[s->smb_index] = s->smb_blkdata;
        s->smb_stat |= STS_BYTE_DONE;
        return;
    }
    if (smb_protocol(s) == PROT_I2C_BLOCK_READ ||
        smbus_write_block(s->smbus, s->smb_addr >> 1, s->smb_cmd, s->smb_data, s->smb_data0,
                          !s->i2c_enable) < 0) {
        s->smb_stat |= STS_DEV_ERR;
        return;
    }
    smb_done(s);
}

static void smb_ioport_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    PMSMBus *s = static_cast<PMSMBus *>(opaque);
    uint8_t v = (uint8_t)val;
    trace_smbus_ioport_writeb((uint16_t)addr, v);
    switch (addr) {
    case SMBHSTSTS: {
        bool clear_byte_done = s->smb_stat & v & STS_BYTE_DONE;
        s->smb_stat &= (uint8_t) ~(v & ~STS_HOST_BUSY);
        if (clear_byte_done && !s->op_done) {
            smb_byte_done_ack(s);
            if (s->set_irq) {
                s->set_irq(s, s->smb_ctl & CTL_INTREN);
            }
        }
        break;
    }
    case SMBHSTCNT:
        s->smb_ctl = v & ~CTL_START;
        if (v & CTL_START) {
            if (!s->op_done) {
                s->smb_index = 0;
                s->op_done = true;
                smb_end_i2c_block_read(s);
            }
            smb_transaction_start(s);
        }
        if (s->smb_ctl & CTL_KILL) {
            // A killed I2C block read lets go of the bus as well; left open,
            // it would keep the slave in every later transfer.
            smb_end_i2c_block_read(s);
            s->op_done = true;
            s->smb_index = 0;
            s->smb_stat |= STS_FAILED;
            s->smb_stat &= ~STS_HOST_BUSY;
            if (s->set_irq) {
                s->set_irq(s, s->smb_ctl & CTL_INTREN);
            }
        }
        break;
    case SMBHSTCMD:
        s->smb_cmd = v;
        break;
    case SMBHSTADD:
        s->smb_addr = v;
        break;
    case SMBHSTDAT0:
        s->smb_data0 = v;
        break;
    case SMBHSTDAT1:
        s->smb_data1 = v;
        break;
    case SMBBLKDAT:
        if (s->smb_index >= PM_SMBUS_MAX_MSG_SIZE) {
            s->smb_index = 0;
        }
        if (s->smb_auxctl & AUX_BLK) {
            s->smb_data[s->smb_index++] = v;
        } else {
            s->smb_blkdata = v;
        }
        break;
    case SMBAUXCTL:
        s->smb_auxctl = v & 0x03;
        break;
    default:
        break;
    }
    if (s->set_irq) {
        s->set_irq(s, smb_irq_value(s));
    }
}

static uint64_t smb_ioport_readb(void *opaque, hwaddr addr, unsigned)
{
    PMSMBus *s = static_cast<PMSMBus *>(opaque);
    uint8_t val = 0;
    switch (addr) {
    case SMBHSTSTS:
        val = s->smb_stat;
        if (s->start_transaction_on_status_read) {
            s->start_transaction_on_status_read = false;
            s->smb_stat &= ~STS_HOST_BUSY;
            smb_transaction(s);
        }
        break;
    case SMBHSTCNT:
        val = s->smb_ctl & 0x1f;
        break;
    case SMBHSTCMD:
        val = s->smb_cmd;
        break;
    case SMBHSTADD:
        val = s->smb_addr;
        break;
    case SMBHSTDAT0:
        val = s->smb_data0;
        break;
    case SMBHSTDAT1:
        val = s->smb_data1;
        break;
    case SMBBLKDAT:
        if ((s->smb_auxctl & AUX_BLK) && !s->in_i2c_block_read) {
            s->smb_index = s->smb_index < PM_SMBUS_MAX_MSG_SIZE ? s->smb_index + 1 : 1;
            val = s->smb_data[s->smb_index - 1];
            if (!s->op_done && s->smb_index == s->smb_data0) {
                s->op_done = true;
                s->smb_index = 0;
                s->smb_stat &= ~STS_HOST_BUSY;
            }
        } else {
            val = s->smb_blkdata;
        }
        break;
    case SMBAUXCTL:
        val = s->smb_auxctl;
        break;
    default:
        break;
    }
    trace_smbus_ioport_readb((uint16_t)addr, val);
    if (s->set_irq) {
        s->set_irq(s, smb_irq_value(s));
    }
    return val;
}

static const MemoryRegionOps pm_smbus_ops = {
    .read = smb_ioport_readb,
    .write = smb_ioport_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pm_smbus_reset(PMSMBus *s)
{
    s->op_done = true;
    s->smb_index = 0;
    s->smb_stat = 0;
}

void pm_smbus_init(DeviceState *parent, PMSMBus *smb, bool force_aux_blk)
{
    smb->op_done = true;
    smb->reset = pm_smbus_reset;
    smb->smbus = i2c_init_bus(parent, "i2c");
    if (force_aux_blk) {
        smb->smb_auxctl |= AUX_BLK;
    }
    memory_region_init_io(&smb->io, OBJECT(parent), &pm_smbus_ops, smb, "pm-smbus", 64);
}

bool pm_smbus_post_load_check(PMSMBus *s, Error **errp)
{
    if (s->smb_index > PM_SMBUS_MAX_MSG_SIZE) {
        error_setg(errp, "pmsmb: invalid smb_index %u", s->smb_index);
        return false;
    }
    return true;
}

static bool pm_smbus_post_load(void *opaque, int, Error **errp)
{
    return pm_smbus_post_load_check(static_cast<PMSMBus *>(opaque), errp);
}

static const VMStateField pmsmb_fields[] = {
    VMSTATE_UINT8(smb_stat, PMSMBus),
    VMSTATE_UINT8(smb_ctl, PMSMBus),
    VMSTATE_UINT8(smb_cmd, PMSMBus),
    VMSTATE_UINT8(smb_addr, PMSMBus),
    VMSTATE_UINT8(smb_data0, PMSMBus),
    VMSTATE_UINT8(smb_data1, PMSMBus),
    VMSTATE_UINT32(smb_index, PMSMBus),
    {.name = "smb_data",
     .offset = offsetof(PMSMBus, smb_data),
     .size = sizeof(uint8_t),
     .num = PM_SMBUS_MAX_MSG_SIZE,
     .info = &vmstate_info_uint8,
     .flags = VMS_ARRAY},
    VMSTATE_UINT8(smb_auxctl, PMSMBus),
    VMSTATE_UINT8(smb_blkdata, PMSMBus),
    VMSTATE_BOOL(i2c_enable, PMSMBus),
    VMSTATE_BOOL(op_done, PMSMBus),
    VMSTATE_BOOL(in_i2c_block_read, PMSMBus),
    VMSTATE_BOOL(start_transaction_on_status_read, PMSMBus),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription pmsmb_vmstate = {
    .name = "pmsmb",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = pm_smbus_post_load,
    .fields = pmsmb_fields,
};
