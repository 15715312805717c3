// Guessing the CHS geometry of a hard disk: the driver's hint, else what
// the partition table of the first sector implies, else the standard
// 16-head, 63-sector geometry.  Also the firmware translation that goes
// with a geometry.
#include "util/osdep.h"
#include "hw/block/block.h"
#include "block/block-backend.h"
#include "block/block_int.h"

namespace
{
struct PartitionEntry {
    uint8_t boot_ind;
    uint8_t head;
    uint8_t sector;
    uint8_t cyl;
    uint8_t sys_ind;
    uint8_t end_head;
    uint8_t end_sector;
    uint8_t end_cyl;
    uint32_t start_sect;
    uint32_t nr_sects;
} __attribute__((packed));
static_assert(sizeof(PartitionEntry) == 16);

// Heads and sectors of the standard geometry; cylinders follow from the size.
void guess_chs_for_size(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs)
{
    uint64_t nb_sectors = 0;
    blk_get_geometry(blk, &nb_sectors);
    uint64_t cylinders = nb_sectors / (16 * 63);
    if (cylinders > 16383) {
        cylinders = 16383;
    } else if (cylinders < 2) {
        cylinders = 2;
    }
    *pcyls = (uint32_t)cylinders;
    *pheads = 16;
    *psecs = 63;
}
} // namespace

int guess_disk_lchs(BlockBackend *blk, int *pcylinders, int *pheads, int *psectors)
{
    uint8_t buf[512];
    uint64_t nb_sectors = 0;
    blk_get_geometry(blk, &nb_sectors);

    if (blk_pread(blk, 0, sizeof(buf), buf, 0) < 0) {
        return -1;
    }
    if (buf[510] != 0x55 || buf[511] != 0xaa) {
        return -1;
    }
    for (int i = 0; i < 4; i++) {
        PartitionEntry p;
        memcpy(&p, buf + 0x1be + i * 16, sizeof(p));
        uint32_t nr_sects = p.nr_sects; // little-endian, as the host
        if (nr_sects && p.end_head) {
            int heads = p.end_head + 1;
            int sectors = p.end_sector & 63;
            if (sectors == 0) {
                continue;
            }
            // The low 32 bits of the quotient, as the firmware computes it.
            uint32_t cylinders = (uint32_t)(nb_sectors / (uint64_t)(heads * sectors));
            if (cylinders < 1 || cylinders > 16383) {
                continue;
            }
            *pheads = heads;
            *psectors = sectors;
            *pcylinders = (int)cylinders;
            return 0;
        }
    }
    return -1;
}

void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       int *ptrans)
{
    int cylinders, heads, secs, translation;
    HDGeometry geo = {};

    if (!blk_probe_geometry(blk, &geo)) {
        *pcyls = geo.cylinders;
        *psecs = geo.sectors;
        *pheads = geo.heads;
        translation = BIOS_ATA_TRANSLATION_NONE;
    } else if (guess_disk_lchs(blk, &cylinders, &heads, &secs) < 0) {
        // No usable partition table.
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = hd_bios_chs_auto_trans(*pcyls, *pheads, *psecs);
    } else if (heads > 16) {
        // The table was written by a translating firmware: keep the
        // standard geometry and say which translation it used.
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = *pcyls * *pheads <= 131072 ? BIOS_ATA_TRANSLATION_LARGE
                                                 : BIOS_ATA_TRANSLATION_LBA;
    } else {
        *pheads = heads;
        *pcyls = cylinders;
        *psecs = secs;
        translation = BIOS_ATA_TRANSLATION_NONE;
    }
    if (ptrans) {
        if (*ptrans == BIOS_ATA_TRANSLATION_AUTO) {
            *ptrans = translation;
        }
    }
}

int hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs)
{
    return cyls <= 1024 && heads <= 16 && secs <= 63 ? BIOS_ATA_TRANSLATION_NONE
                                                     : BIOS_ATA_TRANSLATION_LBA;
}
