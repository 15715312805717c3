// A channel over the VM-state area of a block node: the stream of an
// internal snapshot is written into, and read back from, that area.
#pragma once

#include "io/channel.h"

typedef struct BlockDriverState BlockDriverState;

#define TYPE_ZIO_CHANNEL_BLOCK "zio-channel-block"
OBJECT_DECLARE_SIMPLE_TYPE(ZIOChannelBlock, ZIO_CHANNEL_BLOCK)

struct ZIOChannelBlock {
    ZIOChannel parent = {};
    // The node whose VM-state area is read or written; the channel holds
    // one reference until it is closed.
    BlockDriverState *bs = nullptr;
    // The position within the VM-state area.
    int64_t offset = 0;
    // What the last read fetched ahead: LEN bytes of the area from POS.
    uint8_t *readahead = nullptr;
    int64_t readahead_pos = 0;
    size_t readahead_len = 0;
};

// A seekable channel over BS's VM-state area, holding a reference on BS.
ZIOChannelBlock *zio_channel_block_new(BlockDriverState *bs);
