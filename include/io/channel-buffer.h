// A growable in-memory byte array with one read/write offset.  The fields
// are public: users may fill data and usage themselves and seek back to
// replay them.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_BUFFER "zio-channel-buffer"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelBuffer, ZIO_CHANNEL_BUFFER)

struct ZIOChannelBuffer {
    ZIOChannel parent = {};
    size_t capacity = 0; // bytes allocated
    size_t usage = 0;    // bytes that hold data
    size_t offset = 0;   // read/write position
    uint8_t *data = nullptr;
};

ZIOChannelBuffer *zio_channel_buffer_new(size_t capacity);
