// The "luks" format driver.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_crypto_luks;
