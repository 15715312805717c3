// The PC floppy controller on the ISA bus and what the board asks of it:
// creating the drives from the legacy drive options, the drive types for
// CMOS and the controller's port base and enable switch for the super I/O.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-block-core.h"

typedef struct ISADevice ISADevice;
typedef struct DriveInfo DriveInfo;

#define TYPE_ISA_FDC "isa-fdc"
#define MAX_FD 2

// Creates a "floppy" device on the controller's bus for each non-null
// entry of FDS (slot 0 and 1); a failure ends the program.
void isa_fdc_init_drives(ISADevice *fdc, DriveInfo **fds);
// The resolved type of the drive in slot I; NONE for an empty slot.
FloppyDriveType isa_fdc_get_drive_type(ISADevice *fdc, int i);
// Moves the registers to IOBASE + 1..5 and IOBASE + 7.
void isa_fdc_set_iobase(ISADevice *fdc, hwaddr iobase);
void isa_fdc_set_enabled(ISADevice *fdc, bool enabled);
// The CMOS drive-type nibble: 144 -> 4, 288 -> 5, 120 -> 2, else 0.
int cmos_get_fd_drive_type(FloppyDriveType fd0);
