// The driver that keeps several children with the same data and votes
// on their reads.
#pragma once

#include "block/block_int.h"

extern BlockDriver bdrv_quorum;
