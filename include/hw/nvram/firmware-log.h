// The firmware's memory debug log: which parts of its ring buffer a query
// returns.
#pragma once

#include "util/osdep.h"

// One run of ring bytes, as an offset from the ring's start and a length.
typedef struct FirmwareLogPiece {
    uint64_t offset;
    uint64_t length;
} FirmwareLogPiece;

// The runs holding the newest MAX_SIZE bytes of a ring of RING_SIZE bytes
// whose oldest byte is at HEAD and whose newest ends before TAIL: their
// count (0 to 2, oldest first), or -1 when HEAD or TAIL lies past the ring
// ("firmware log buffer header is invalid").
int firmware_log_pieces(uint64_t head, uint64_t tail, uint64_t ring_size, uint64_t max_size,
                        FirmwareLogPiece pieces[2]);
