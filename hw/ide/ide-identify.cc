// What an IDE drive tells the guest about itself: the IDENTIFY DEVICE data
// of hard disks and CompactFlash cards, the IDENTIFY PACKET DEVICE data of
// CD drives, and the SMART command with its attributes, thresholds and
// logs.  The data is built once per drive and then changed in place by the
// commands that change what it describes.
#include "util/osdep.h"
#include "hw/ide/ide-internal.h"
#include "block/block-backend.h"
#include "block/block-backend-io.h"

namespace
{
void put_le16(uint16_t *p, unsigned v)
{
    *p = (uint16_t)v;
}

// A string field of LEN bytes, space padded, each pair of characters
// swapped so the first of a pair is the high byte of its word.
void padstr(char *str, const char *src, int len)
{
    for (int i = 0; i < len; i++) {
        char v = *src ? *src++ : ' ';
        str[i ^ 1] = v;
    }
}

void ide_identify_build(IDEState *s)
{
    IDEDevice *dev = s->unit ? s->bus->slave : s->bus->master;
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    unsigned oldsize;

    memset(p, 0, sizeof(s->identify_data));
    put_le16(p + 0, 0x0040);
    put_le16(p + 1, (unsigned)s->cylinders);
    put_le16(p + 3, (unsigned)s->drive_heads);
    put_le16(p + 4, 512 * (unsigned)s->drive_sectors);
    put_le16(p + 5, 512);                               
    put_le16(p + 6, (unsigned)s->drive_sectors);
    padstr(reinterpret_cast<char *>(p + 10), s->drive_serial_str, 20); // serial number
    put_le16(p + 20, 3);
    put_le16(p + 21, 512); // cache size in sectors
    put_le16(p + 22, 4); // ecc bytes
    padstr(reinterpret_cast<char *>(p + 23), s->version, 8); // firmware
    padstr(reinterpret_cast<char *>(p + 27), s->drive_model_str, 40); // model
    put_le16(p + 47, 0x8000 | IDE_DMA_BUF_SECTORS / 16);
    put_le16(p + 48, 1); // dword I/O
    put_le16(p + 49, (1 << 11) | (1 << 9) | (1 << 8)); // DMA and LBA supported
    put_le16(p + 51, 0x200); // PIO transfer cycle
    put_le16(p + 52, 0x200); // DMA transfer cycle
    put_le16(p + 53, 1 | (1 << 1) | (1 << 2)); // words 54-58,64-70,88 are valid
    put_le16(p + 54, (unsigned)s->cylinders);
    put_le16(p + 55, (unsigned)s->heads);
    put_le16(p + 56, (unsigned)s->sectors);
    oldsize = (unsigned)s->cylinders * s->heads * s->sectors;
    put_le16(p + 57, oldsize);
    put_le16(p + 58, oldsize >> 16);
    if (s->mult_sectors) {
        put_le16(p + 59, 0x100 | (unsigned)s->mult_sectors);
    }
    // *(p + 60) := nb_sectors       -- see ide_identify_size
    // *(p + 61) := nb_sectors >> 16 -- see ide_identify_size
    put_le16(p + 62, 0x07); // single word dma0-2 supported
    put_le16(p + 63, 0x07); // mdma0-2 supported
    put_le16(p + 64, 0x03); // pio3-4 supported
    put_le16(p + 65, 120);
    put_le16(p + 66, 120);
    put_le16(p + 67, 120);
    put_le16(p + 68, 120);
    if (dev && dev->conf.discard_granularity) {
        put_le16(p + 69, (1 << 14)); // determinate TRIM behavior
    }
    put_le16(p + 80, 0xf0); // ata3 -> ata6 supported
    put_le16(p + 81, 0x16); // conforms to ata5
    // 14=NOP supported, 5=WCACHE supported, 0=SMART supported
    put_le16(p + 82, (1 << 14) | (1 << 5) | 1);
    // 13=flush_cache_ext,12=flush_cache,10=lba48
    put_le16(p + 83, (1 << 14) | (1 << 13) | (1 << 12) | (1 << 10));
    // 14=set to 1, 8=has WWN, 1=SMART self test, 0=SMART error logging
    put_le16(p + 84, s->wwn ? (1 << 14) | 0x100 : (1 << 14));
    // 14 = NOP supported, 5=WCACHE enabled, 0=SMART feature set enabled
    if (s->blk && blk_enable_write_cache(s->blk)) {
        put_le16(p + 85, (1 << 14) | (1 << 5) | 1);
    } else {
        put_le16(p + 85, (1 << 14) | 1);
    }
    // 13=flush_cache_ext,12=flush_cache,10=lba48
    put_le16(p + 86, (1 << 13) | (1 << 12) | (1 << 10));
    // 14=set to 1, 8=has WWN, 1=SMART self test, 0=SMART error logging
    put_le16(p + 87, s->wwn ? (1 << 14) | 0x100 : (1 << 14));
    put_le16(p + 88, 0x3f | (1 << 13)); // udma5 set and supported
    put_le16(p + 93, 1 | (1 << 14) | 0x2000);
    // *(p + 100) := nb_sectors       -- see ide_identify_size
    // *(p + 101) := nb_sectors >> 16 -- see ide_identify_size
    // *(p + 102) := nb_sectors >> 32 -- see ide_identify_size
    // *(p + 103) := nb_sectors >> 48 -- see ide_identify_size
    if (dev && dev->conf.physical_block_size) {
        unsigned ratio = dev->conf.physical_block_size / dev->conf.logical_block_size;
        unsigned log2 = 0;
        while ((1u << (log2 + 1)) <= ratio) {
            log2++;
        }
        put_le16(p + 106, 0x6000 | log2);
    }
    if (s->wwn) {
        // LU identifier of the drive: the WWN, high word first.
        put_le16(p + 108, (unsigned)(s->wwn >> 48));
        put_le16(p + 109, (unsigned)(s->wwn >> 32));
        put_le16(p + 110, (unsigned)(s->wwn >> 16));
        put_le16(p + 111, (unsigned)s->wwn);
    }
    if (dev && dev->conf.discard_granularity) {
        put_le16(p + 169, 1); // TRIM support
    }
    if (dev) {
        put_le16(p + 217, dev->rotation_rate); // Nominal media rotation rate
    }

    int64_t nb_sectors_lba28 = s->nb_sectors;
    if (nb_sectors_lba28 >= 1 << 28) {
        nb_sectors_lba28 = (1 << 28) - 1;
    }
    put_le16(p + 60, (unsigned)nb_sectors_lba28);
    put_le16(p + 61, (unsigned)(nb_sectors_lba28 >> 16));
    put_le16(p + 100, (unsigned)s->nb_sectors);
    put_le16(p + 101, (unsigned)(s->nb_sectors >> 16));
    put_le16(p + 102, (unsigned)(s->nb_sectors >> 32));
    put_le16(p + 103, (unsigned)(s->nb_sectors >> 48));
}

void ide_atapi_identify_build(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    memset(p, 0, sizeof(s->identify_data));
    // Removable CDROM, 50us response, 12 byte packets
    put_le16(p + 0, (2 << 14) | (5 << 8) | (1 << 7) | (2 << 5) | (0 << 0));
    padstr(reinterpret_cast<char *>(p + 10), s->drive_serial_str, 20); // serial number
    put_le16(p + 20, 3);   // buffer type
    put_le16(p + 21, 512); // cache size in sectors
    put_le16(p + 22, 4);   // ecc bytes
    padstr(reinterpret_cast<char *>(p + 23), s->version, 8); // firmware version
    padstr(reinterpret_cast<char *>(p + 27), s->drive_model_str, 40); // model
    put_le16(p + 48, 1); // dword I/O
    put_le16(p + 49, 1 << 9 | 1 << 8); // DMA and LBA supported
    put_le16(p + 53, 7);               // words 64-70, 54-58, 88 valid
    put_le16(p + 62, 7);               // single word dma0-2 supported
    put_le16(p + 63, 7);               // mdma0-2 supported
    put_le16(p + 64, 3);               // pio3-4 supported
    put_le16(p + 65, 0xb4);            // minimum DMA multiword tx cycle time
    put_le16(p + 66, 0xb4);            // recommended DMA multiword tx cycle time
    put_le16(p + 67, 0x12c);           // minimum PIO cycle time without flow control
    put_le16(p + 68, 0xb4);            // minimum PIO cycle time with IORDY flow control
    put_le16(p + 71, 30);              // in ns
    put_le16(p + 72, 30);              // in ns
    put_le16(p + 80, 0x70);            // ATA/ATAPI-4 to -6
    if (s->wwn) {
        put_le16(p + 84, (1 << 8)); // supports WWN for words 108-111
        put_le16(p + 87, (1 << 8)); // WWN enabled
    }
    put_le16(p + 88, 0x3f | (1 << 13)); // udma5 set and supported
    put_le16(p + 93, 1 | (1 << 14) | 0x2000 | 0xe);
    if (s->wwn) {
        put_le16(p + 108, (unsigned)(s->wwn >> 48));
        put_le16(p + 109, (unsigned)(s->wwn >> 32));
        put_le16(p + 110, (unsigned)(s->wwn >> 16));
        put_le16(p + 111, (unsigned)s->wwn);
    }
}

void ide_cfata_identify_build(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    memset(p, 0, sizeof(s->identify_data));
    uint32_t cur_sec = (uint32_t)s->cylinders * s->heads * s->sectors;

    put_le16(p + 0, 0x848a); // CF Storage Card signature
    put_le16(p + 1, (unsigned)s->cylinders);   // Default cylinders
    put_le16(p + 3, (unsigned)s->drive_heads); // Default heads
    put_le16(p + 6, (unsigned)s->drive_sectors); // Default sectors per track
    // *(p + 7) := nb_sectors >> 16 -- see ide_cfata_identify_size
    // *(p + 8) := nb_sectors       -- see ide_cfata_identify_size
    padstr(reinterpret_cast<char *>(p + 10), s->drive_serial_str, 20); // serial number
    put_le16(p + 22, 0x0004); // ECC bytes
    padstr(reinterpret_cast<char *>(p + 23), s->version, 8); // Firmware Revision
    padstr(reinterpret_cast<char *>(p + 27), s->drive_model_str, 40); // Model number
    put_le16(p + 47, 0x8000 | IDE_DMA_BUF_SECTORS / 16);
    put_le16(p + 49, 0x0f00); // Capabilities
    put_le16(p + 51, 0x0002); // PIO cycle timing mode
    put_le16(p + 52, 0x0001); // DMA cycle timing mode
    put_le16(p + 53, 0x0003); // Translation params valid
    put_le16(p + 54, (unsigned)s->cylinders); // Current cylinders
    put_le16(p + 55, (unsigned)s->heads);     // Current heads
    put_le16(p + 56, (unsigned)s->sectors);   // Current sectors
    put_le16(p + 57, cur_sec);                // Current capacity
    put_le16(p + 58, cur_sec >> 16);          // Current capacity
    if (s->mult_sectors) { // Multiple sector setting
        put_le16(p + 59, 0x100 | (unsigned)s->mult_sectors);
    }
    // *(p + 60) := nb_sectors       -- see ide_cfata_identify_size
    // *(p + 61) := nb_sectors >> 16 -- see ide_cfata_identify_size
    put_le16(p + 63, 0x0203); // Multiword DMA capability
    put_le16(p + 64, 0x0001); // Flow Control PIO support
    put_le16(p + 65, 0x0096); // Min. Multiword DMA cycle
    put_le16(p + 66, 0x0096); // Rec. Multiword DMA cycle
    put_le16(p + 68, 0x00b4); // Min. PIO cycle time
    put_le16(p + 82, 0x400c); // Command Set supported
    put_le16(p + 83, 0x7068); // Command Set supported
    put_le16(p + 84, 0x4000); // Features supported
    put_le16(p + 85, 0x000c); // Command Set enabled
    put_le16(p + 86, 0x7044); // Command Set enabled
    put_le16(p + 87, 0x4000); // Features enabled
    put_le16(p + 91, 0x4060); // Current APM level
    put_le16(p + 129, 0x0002); // Current features option
    put_le16(p + 130, 0x0005); // Reassigned sectors
    put_le16(p + 131, 0x0001); // Initial power mode
    put_le16(p + 132, 0x0000); // User signature
    put_le16(p + 160, 0x8100); // Power requirement
    put_le16(p + 161, 0x8001); // CF command set

    put_le16(p + 7, (unsigned)(s->nb_sectors >> 16));
    put_le16(p + 8, (unsigned)s->nb_sectors);
    put_le16(p + 60, (unsigned)s->nb_sectors);
    put_le16(p + 61, (unsigned)(s->nb_sectors >> 16));
}

// Offers the 512 bytes of IDENTIFY data by PIO.
void ide_identify_offer(IDEState *s)
{
    memcpy(s->io_buffer, s->identify_data, sizeof(s->identify_data));
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 512, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
}

const uint8_t smart_attributes[][12] = {
    // id,  flags, hflags, val, wrst, raw (6 bytes), threshold
    // raw read error rate
    {0x01, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06},
    // spin up
    {0x03, 0x03, 0x00, 0x64, 0x64, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // start stop count
    {0x04, 0x02, 0x00, 0x64, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14},
    // remapped sectors
    {0x05, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24},
    // power on hours
    {0x09, 0x03, 0x00, 0x64, 0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // power cycle count
    {0x0c, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    // airflow-temperature-celsius
    {190, 0x03, 0x00, 0x45, 0x45, 0x1f, 0x00, 0x1f, 0x1f, 0x00, 0x00, 0x32},
};

// Byte 511 makes the block sum to 0.
void smart_checksum(uint8_t *buf)
{
    uint8_t sum = 0;
    for (int n = 0; n < 511; n++) {
        sum = (uint8_t)(sum + buf[n]);
    }
    buf[511] = (uint8_t)(0x100 - sum);
}

void smart_offer(IDEState *s)
{
    smart_checksum(s->io_buffer);
    s->status = READY_STAT | SEEK_STAT;
    ide_transfer_start(s, s->io_buffer, 0x200, ide_transfer_stop);
    ide_bus_set_irq(s->bus);
}
} // namespace

void ide_identify_set_words_54_58(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    unsigned capacity = (unsigned)s->cylinders * s->heads * s->sectors;
    put_le16(p + 54, (unsigned)s->cylinders);
    put_le16(p + 55, (unsigned)s->heads);
    put_le16(p + 56, (unsigned)s->sectors);
    put_le16(p + 57, capacity);
    put_le16(p + 58, capacity >> 16);
}

bool cmd_identify(IDEState *s, uint8_t)
{
    if (s->blk && s->drive_kind != IDE_CD) {
        if (!s->identify_set) {
            if (s->drive_kind == IDE_CFATA) {
                ide_cfata_identify_build(s);
            } else {
                ide_identify_build(s);
            }
            s->identify_set = 1;
        }
        ide_identify_offer(s);
        return false;
    }
    if (s->drive_kind == IDE_CD) {
        // The packet signature tells the guest to ask the other way.
        s->select &= 0xf0;
        s->nsector = 1;
        s->sector = 1;
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    }
    ide_abort_command(s);
    return true;
}

bool cmd_identify_packet(IDEState *s, uint8_t)
{
    if (!s->identify_set) {
        ide_atapi_identify_build(s);
        s->identify_set = 1;
    }
    ide_identify_offer(s);
    return false;
}

bool cmd_smart(IDEState *s, uint8_t)
{
    if (s->hcyl != 0xc2 || s->lcyl != 0x4f) {
        goto abort_cmd;
    }
    if (!s->smart_enabled && s->feature != 0xd8) {
        goto abort_cmd;
    }

    switch (s->feature) {
    case 0xd9: // SMART DISABLE
        s->smart_enabled = 0;
        return true;
    case 0xd8: // SMART ENABLE
        s->smart_enabled = 1;
        return true;
    case 0xd2: // SMART AUTOSAVE
        switch (s->sector) {
        case 0x00:
            s->smart_autosave = 0;
            break;
        case 0xf1:
            s->smart_autosave = 1;
            break;
        default:
            goto abort_cmd;
        }
        return true;
    case 0xda: // SMART RETURN STATUS
        if (!s->smart_errors) {
            s->hcyl = 0xc2;
            s->lcyl = 0x4f;
        } else {
            s->hcyl = 0x2c;
            s->lcyl = 0xf4;
        }
        return true;
    case 0xd1: // SMART READ THRESHOLDS
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01; // smart struct version
        for (size_t n = 0; n < ARRAY_SIZE(smart_attributes); n++) {
            s->io_buffer[2 + 0 + (n * 12)] = smart_attributes[n][0];
            s->io_buffer[2 + 1 + (n * 12)] = smart_attributes[n][11];
        }
        smart_offer(s);
        return false;
    case 0xd0: // SMART READ DATA
        memset(s->io_buffer, 0, 0x200);
        s->io_buffer[0] = 0x01; // smart struct version
        for (size_t n = 0; n < ARRAY_SIZE(smart_attributes); n++) {
            for (int i = 0; i < 11; i++) {
                s->io_buffer[2 + i + (n * 12)] = smart_attributes[n][i];
            }
        }
        s->io_buffer[362] = (uint8_t)(0x02 | (s->smart_autosave ? 0x80 : 0x00));
        if (s->smart_selftest_count == 0) {
            s->io_buffer[363] = 0;
        } else {
            s->io_buffer[363] = s->smart_selftest_data[3 + (s->smart_selftest_count - 1) * 24];
        }
        s->io_buffer[364] = 0x20;
        s->io_buffer[365] = 0x01;
        // offline data collection capacity: execute + self-test
        s->io_buffer[367] = (1 << 4 | 1 << 3 | 1);
        s->io_buffer[368] = 0x03; // smart capability (1)
        s->io_buffer[369] = 0x00; // smart capability (2)
        s->io_buffer[370] = 0x01; // error logging supported
        s->io_buffer[372] = 0x02; // minutes for poll short test
        s->io_buffer[373] = 0x36; // minutes for poll ext test
        s->io_buffer[374] = 0x01; // minutes for poll conveyance
        smart_offer(s);
        return false;
    case 0xd5: // SMART READ LOG
        switch (s->sector) {
        case 0x01: // summary smart error log
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            s->io_buffer[1] = 0x00;     // no error entries
            s->io_buffer[452] = (uint8_t)(s->smart_errors & 0xff);
            s->io_buffer[453] = (uint8_t)((s->smart_errors & 0xff00) >> 8);
            break;
        case 0x06: // smart self test log
            memset(s->io_buffer, 0, 0x200);
            s->io_buffer[0] = 0x01;
            if (s->smart_selftest_count == 0) {
                s->io_buffer[508] = 0;
            } else {
                s->io_buffer[508] = s->smart_selftest_count;
                for (int n = 2; n < 506; n++) {
                    s->io_buffer[n] = s->smart_selftest_data[n];
                }
            }
            break;
        default:
            goto abort_cmd;
        }
        smart_offer(s);
        return false;
    case 0xd4: // SMART EXECUTE OFFLINE
        switch (s->sector) {
        case 0: // off-line routine
        case 1: // short self test
        case 2: // extended self test
            s->smart_selftest_count++;
            if (s->smart_selftest_count > 21) {
                s->smart_selftest_count = 1;
            }
            {
                int n = 2 + (s->smart_selftest_count - 1) * 24;
                s->smart_selftest_data[n] = s->sector;
                s->smart_selftest_data[n + 1] = 0x00; // OK and finished
                s->smart_selftest_data[n + 2] = 0x34; // hour count lsb
                s->smart_selftest_data[n + 3] = 0x12; // hour count msb
            }
            break;
        default:
            goto abort_cmd;
        }
        return true;
    }

abort_cmd:
    ide_abort_command(s);
    return true;
}
