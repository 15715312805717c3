// The pieces of the PC's CMOS set-up, one per group of bytes.
#pragma once

#include "util/osdep.h"

typedef struct MC146818RtcState MC146818RtcState;

#define REG_EQUIPMENT_BYTE 0x14

// One IDE unit as CMOS describes it; translation: none 1, LBA 2, large 3,
// RECHS 4.
typedef struct PCCmosDisk {
    bool present = false;
    int cylinders = 0;
    int heads = 0;
    int sectors = 0;
    int translation = 0;
} PCCmosDisk;

// Units in the order primary master, primary slave, secondary master and
// slave: bytes 0x12, 0x19-0x2C and 0x39.
void pc_cmos_init_disks(MC146818RtcState *s, const PCCmosDisk disks[4]);
// Byte 0x10 from the two drive-type codes; returns the equipment-byte bits.
uint8_t pc_cmos_init_floppy(MC146818RtcState *s, int fd0_code, bool fd0_present, int fd1_code,
                            bool fd1_present);
