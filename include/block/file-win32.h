// The host file and host device protocol drivers.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_file;
extern BlockDriver bdrv_host_device;
