// The interactive I/O test command set on a block device.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;

// Runs COMMAND_LINE on the block device DEVICE.
void zmp_x_zuvo_io(const char *device, const char *command_line, Error **errp);
