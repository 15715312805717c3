// A channel that discards writes and reads as end of stream.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_NULL "zio-channel-null"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelNull, ZIO_CHANNEL_NULL)

struct ZIOChannelNull {
    ZIOChannel parent = {};
    bool closed = false;
};

ZIOChannelNull *zio_channel_null_new(void);
