// Memory to hand to another process of this host by file descriptor: the
// creator keeps a writable view, while the descriptor is sealed so that
// whoever receives it can map it for reading only and can neither grow
// nor shrink it (a peer's mapping never faults on a cut file).  This host's
// counterpart of a section handle duplicated into a peer.
#pragma once

#include <stddef.h>

// A new sealed memory file of SIZE bytes: *FD (close-on-exec, the
// caller's to close) and a shared writable view of it (to release with
// zuvo_sealed_memory_unmap); null with errno set on failure.
void *zuvo_sealed_memory_new(size_t size, int *fd);
void zuvo_sealed_memory_unmap(void *view, size_t size);
