// The ring arithmetic of the firmware's memory debug log.  The header's
// offsets are the guest's: they are checked against the ring's size before
// they bound anything.  (On this i386 target the query never finds a log:
// the firmware that keeps one is a 64-bit one.)
#include "util/osdep.h"
#include "hw/nvram/firmware-log.h"

int firmware_log_pieces(uint64_t head, uint64_t tail, uint64_t ring_size, uint64_t max_size,
                        FirmwareLogPiece pieces[2])
{
    if (head > ring_size || tail > ring_size) {
        return -1;
    }
    uint64_t h = head;
    if (h > tail) {
        // Wrapped: [h, size) and then [0, tail).
        if (tail > max_size) {
            h = tail - max_size;
        } else {
            uint64_t c = max_size - tail;
            if (ring_size > c && h < ring_size - c) {
                h = ring_size - c;
            }
        }
    } else if (tail > max_size && h < tail - max_size) {
        h = tail - max_size;
    }
    int n = 0;
    if (h > tail) {
        if (ring_size > h) {
            pieces[n++] = {h, ring_size - h};
        }
        if (tail) {
            pieces[n++] = {0, tail};
        }
    } else if (tail > h) {
        pieces[n++] = {h, tail - h};
    }
    return n;
}
