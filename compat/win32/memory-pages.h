// What the layer itself offers on the pages of memory VirtualAlloc
// committed, with no platform counterpart: which of them the host never
// backed, and whether huge pages back them.
#pragma once

#include "compat/win32/memory.h"

// The layer's own, with no platform counterpart: for the N pages from the
// page-aligned ADDRESS, sets NEVER_BACKED[i] when page i, of memory
// VirtualAlloc committed, has no page frame now: never written since it
// was committed, or its contents dropped; it reads as zero.  Returns how
// many pages it answered for, fewer than N (0 where the host cannot tell)
// when it cannot tell past some page.
size_t zuvo_win32_unbacked_pages(const void *address, size_t n, bool *never_backed);
// The layer's own: whether the pages of [ADDRESS, ADDRESS + SIZE), inside
// one allocation VirtualAlloc committed, get huge pages where they are
// first written from now on (pages backed already stay as they are).  The
// layer asks for them on committed allocations of 2 MiB or more and ignores
// the call on others.  FALSE with the last error set for a range outside
// an allocation.
BOOL zuvo_win32_set_huge_pages(void *address, size_t size, BOOL on);
