// Which pages of guest RAM the host has never backed.  In private
// anonymous memory a page that is neither present nor swapped out (never
// written since the mapping was made, or discarded) reads as zero, so its
// content is known without reading it, and reading it would only make the
// host map it.  The host's page tables tell, through /proc/self/pagemap.
#pragma once

#include <stddef.h>
#include <stdint.h>

class PagemapWindow
{
  public:
    PagemapWindow() = default;
    ~PagemapWindow();
    PagemapWindow(const PagemapWindow &) = delete;
    PagemapWindow &operator=(const PagemapWindow &) = delete;

    // Opens the page-table view; false when the host offers none, and
    // every later question is then answered "not known".
    bool open();
    void close();
    bool is_open() const { return fd_ >= 0; }
    // Drops what was read: from here on it may no longer hold.
    void forget() { count_ = 0; }
    // True when every host page of [HOST, HOST + LEN) was neither present
    // nor swapped out when its entries were read.  Entries not held are
    // read now, from HOST's page on and no further than LIMIT.  The caller
    // answers for the memory being private anonymous and for nothing having
    // written it since the entries it asks about were read (see forget and
    // backed).
    bool unbacked(const uint8_t *host, size_t len, const uint8_t *limit);
    // The caller wrote [HOST, HOST + LEN): the entries held for it now say
    // present.
    void backed(const uint8_t *host, size_t len);

  private:
    // 16 MiB of 4 KiB pages a read.
    static constexpr size_t kEntries = 4096;
    int fd_ = -1;
    unsigned shift_ = 12;
    uintptr_t first_ = 0;
    size_t count_ = 0;
    uint64_t entries_[kEntries] = {};
};
