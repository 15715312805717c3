// Native I/O of the "file" driver: overlapped transfers on the node's
// handle, completed through a completion port whose event wakes the
// node's AioContext.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "compat/win32/win32.h"

typedef struct ZUVOWin32AIOState ZUVOWin32AIOState;

enum {
    ZUVO_AIO_READ = 0x0001,
    ZUVO_AIO_WRITE = 0x0002,
    ZUVO_AIO_FLUSH = 0x0008,
    ZUVO_AIO_TYPE_MASK = 0x07ff,
};

// A new state with its own port, bound to no handle; null on failure.
ZUVOWin32AIOState *win32_aio_init(void);
void win32_aio_cleanup(ZUVOWin32AIOState *aio);
// Binds HFILE to the state's port: 0 or -EINVAL.
[[nodiscard]] int win32_aio_attach(ZUVOWin32AIOState *aio, HANDLE hfile);
void win32_aio_detach_aio_context(ZUVOWin32AIOState *aio, AioContext *old_context);
void win32_aio_attach_aio_context(ZUVOWin32AIOState *aio, AioContext *new_context);
// A read or write of BYTES at OFFSET; null when it cannot be started.
BlockAIOCB *win32_aio_submit(BlockDriverState *bs, ZUVOWin32AIOState *aio, HANDLE hfile,
                             uint64_t offset, uint64_t bytes, ZUVOIOVector *qiov,
                             BlockCompletionFunc *cb, void *opaque, int type);
// Whether the host can transfer QIOV's elements in place: always through
// the host cache; unbuffered only when every element's address and length
// are multiples of the node's memory alignment (its volume's sector).
bool win32_aio_iov_is_aligned(BlockDriverState *bs, ZUVOIOVector *qiov);
// The errno value a failed transfer of this kind completes with: -ENOSPC
// for a full disk; a failed write -EIO otherwise (the error policies tell
// only these apart), a failed read the closest errno (-EIO by default).
int win32_aio_transfer_error(DWORD err, bool is_read);
