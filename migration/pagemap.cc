// The page-table view of guest RAM, a window of entries at a time.
#include "util/osdep.h"
#include "migration/pagemap.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Entry bits: the page is present, swapped out (or any other swap-type
// entry: migration, markers), or a guard region.
constexpr uint64_t kPresent = 1ull << 63;
constexpr uint64_t kSwapped = 1ull << 62;
constexpr uint64_t kGuard = 1ull << 58;
// One of these bits is enough for unbacked() to answer false.
constexpr uint64_t kBacked = kPresent | kSwapped | kGuard;

} // namespace

PagemapWindow::~PagemapWindow()
{
    close();
}

bool PagemapWindow::open()
{
    close();
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || (page & (page - 1))) {
        return false;
    }
    // The page size is a power of two here, so its trailing zero count is the shift: 4096 gives
    // 12.
    shift_ = unsigned(__builtin_ctzl(uint64_t(page)));
    fd_ = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

void PagemapWindow::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    count_ = 0;
}

bool PagemapWindow::unbacked(const uint8_t *host, size_t len, const uint8_t *limit)
{
    if (fd_ < 0 || len == 0) {
        return false;
    }
    uintptr_t first = uintptr_t(host) >> shift_;
    // Inclusive: the last byte's page, so a range ending on a page boundary does not take in the
    // next page.
    uintptr_t last = (uintptr_t(host) + len - 1) >> shift_;
    if (last - first >= kEntries) {
        return false;
    }
    if (first < first_ || last >= first_ + count_) {
        // The window is emptied before its entries are overwritten, so a failed or short read
        // cannot leave new entries under the old first_.
        count_ = 0;
        uintptr_t end = (uintptr_t(limit) + (uintptr_t(1) << shift_) - 1) >> shift_;
        // With 4 KiB pages, HOST 0x100000, LEN 0x1000 and LIMIT 0x200000 give first 0x100 and end
        // 0x200, so 256 entries are read. A LIMIT inside or below the range still reads the whole
        // range asked about.
        size_t want = end > last ? end - first : last - first + 1;
        want = want < kEntries ? want : kEntries;
        ssize_t got;
        do {
            got = pread(fd_, entries_, want * sizeof(uint64_t), off_t(first * sizeof(uint64_t)));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            // The view stopped answering: no more questions to it.
            close();
            return false;
        }
        size_t n = size_t(got) / sizeof(uint64_t);
        if (n < last - first + 1) {
            return false;
        }
        first_ = first;
        count_ = n;
    }
    for (uintptr_t p = first; p <= last; p++) {
        if (entries_[p - first_] & kBacked) {
            return false;
        }
    }
    return true;
}

void PagemapWindow::backed(const uint8_t *host, size_t len)
{
    if (!count_ || len == 0) {
        return;
    }
    uintptr_t first = uintptr_t(host) >> shift_;
    uintptr_t last = (uintptr_t(host) + len - 1) >> shift_;
    for (uintptr_t p = first; p <= last; p++) {
        // Pages outside the window need no mark: a later question about them reads their entries
        // afresh.
        if (p >= first_ && p < first_ + count_) {
            entries_[p - first_] |= kPresent;
        }
    }
}
