// Which pages of guest RAM the host has never backed.  In memory the
// platform layer committed, a page never given a page frame (never
// written since it was committed, or its contents dropped) reads as zero,
// so its content is known without reading it, and reading it would only
// make the host back it.  The layer answers for a window of pages at a
// time; this keeps the window's answers and knows when they stop holding.
#pragma once

#include <stddef.h>
#include <stdint.h>

class UnbackedPages
{
  public:
    // Starts asking the layer; until then every question is answered
    // "not known".
    void open();
    void close();
    bool is_open() const { return open_; }
    // Drops the answers held: from here on they may no longer hold.
    void forget() { count_ = 0; }
    // True when every host page of [HOST, HOST + LEN) was never backed when
    // its answer was given.  Answers not held are asked for now, from
    // HOST's page on and no further than LIMIT.  The caller answers for the
    // memory being the layer's own private memory and for nothing having
    // written it since the answers it asks about were given (see forget
    // and backed).
    bool unbacked(const uint8_t *host, size_t len, const uint8_t *limit);
    // The caller wrote [HOST, HOST + LEN): the answers held for it now say
    // backed.
    void backed(const uint8_t *host, size_t len);

  private:
    // 16 MiB of 4 KiB pages an ask.
    static constexpr size_t kEntries = 4096;
    bool open_ = false;
    unsigned shift_ = 12;
    uintptr_t first_ = 0;
    size_t count_ = 0;
    bool never_backed_[kEntries] = {};
};
