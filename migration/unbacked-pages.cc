// The platform layer's answers on guest RAM pages, a window at a time.
#include "util/osdep.h"
#include "migration/unbacked-pages.h"
#include "compat/win32/memory-pages.h"

// Keeps a window of per-page answers and serves range queries from it, asking the platform layer
// again when a range is not wholly inside. Page numbers are addresses shifted by the system page
// size, so opening accepts only a power of two; otherwise queries answer false. A count_ of zero
// means that no answers are held, which is how opening, closing and a refill discard the window.
void UnbackedPages::open()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    uint64_t page = si.dwPageSize;
    count_ = 0;
    open_ = page && !(page & (page - 1));
    if (open_) {
        shift_ = unsigned(__builtin_ctzll(page));
    }
}

void UnbackedPages::close()
{
    open_ = false;
    count_ = 0;
}

bool UnbackedPages::unbacked(const uint8_t *host, size_t len, const uint8_t *limit)
{
    if (!open_ || len == 0) {
        return false;
    }
    uintptr_t first = uintptr_t(host) >> shift_;
    uintptr_t last = (uintptr_t(host) + len - 1) >> shift_;
    if (last - first >= kEntries) {
        return false;
    }
    if (first < first_ || last >= first_ + count_) {
        count_ = 0;
        uintptr_t end = (uintptr_t(limit) + (uintptr_t(1) << shift_) - 1) >> shift_;
        // Reads ahead towards limit, capped at kEntries: for pages 10 to 11 with a limit just
        // after page 5000, it asks for 4096 pages, not 4991.
        size_t want = end > last ? end - first : last - first + 1;
        want = want < kEntries ? want : kEntries;
        size_t got = zuvo_win32_unbacked_pages(reinterpret_cast<const void *>(first << shift_),
                                               want, never_backed_);
        if (got < last - first + 1) {
            return false;
        }
        first_ = first;
        count_ = got;
    }
    for (uintptr_t p = first; p <= last; p++) {
        if (!never_backed_[p - first_]) {
            return false;
        }
    }
    return true;
}

void UnbackedPages::backed(const uint8_t *host, size_t len)
{
    if (!count_ || len == 0) {
        return;
    }
    uintptr_t first = uintptr_t(host) >> shift_;
    uintptr_t last = (uintptr_t(host) + len - 1) >> shift_;
    for (uintptr_t p = first; p <= last; p++) {
        if (p >= first_ && p < first_ + count_) {
            never_backed_[p - first_] = false;
        }
    }
}
