// The "raw" format driver.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_raw;
