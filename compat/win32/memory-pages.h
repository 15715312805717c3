// What the layer itself offers on the pages of memory VirtualAlloc
// committed, with no platform counterpart: which of them the host never
// backed, and having the host back pages ahead of a write.
#pragma once

#include "compat/win32/memory.h"

// The layer's own, with no platform counterpart: for the N pages from the
// page-aligned ADDRESS, sets NEVER_BACKED[i] when page i, of memory
// VirtualAlloc committed, has no page frame now: never written since it
// was committed, or its contents dropped; it reads as zero.  Returns how
// many pages it answered for, fewer than N (0 where the host cannot tell)
// when it cannot tell past some page.
size_t zuvo_win32_unbacked_pages(const void *address, size_t n, bool *never_backed);

// The layer's own, with no platform counterpart: has the host back the
// pages of [ADDRESS, ADDRESS + LEN), of memory VirtualAlloc committed, as a
// write to each would (a page frame, a huge one where the write would get
// one), without changing what they hold.  False, with nothing done, where
// the host cannot.
bool zuvo_win32_fault_in_for_write(void *address, size_t len);

// The layer's own, with no platform counterpart: whether the host may back
// the pages of [ADDRESS, ADDRESS + LEN), of memory VirtualAlloc committed,
// with huge pages when they are first written (VirtualAlloc allows it for
// large blocks).  Pages already backed keep their frames.  False, with
// nothing changed, where the host cannot.
bool zuvo_win32_allow_huge_pages(void *address, size_t len, bool allow);
