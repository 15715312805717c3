// The in-memory ring: the newest bytes written to the device, read by the
// ring-buffer commands.
#pragma once

#include "chardev/char.h"

struct RingBufChardev {
    Chardev parent;
    size_t size = 0;
    size_t prod = 0;
    size_t cons = 0;
    uint8_t *cbuf = nullptr;
};
typedef struct RingBufChardev RingBufChardev;

DECLARE_INSTANCE_CHECKER(RingBufChardev, RINGBUF_CHARDEV, TYPE_CHARDEV_RINGBUF)

// Bytes held now.
size_t ringbuf_count(const Chardev *chr);
// Takes up to LEN held bytes, oldest first, under the write lock; returns
// how many.
int ringbuf_chr_read(Chardev *chr, uint8_t *buf, int len);
