// What the DMA helpers and the node graph use of backends: the whole
// backend interface and its I/O statistics.
#pragma once

#include "util/osdep.h"
#include "block/accounting.h"
#include "block/block-backend.h"
