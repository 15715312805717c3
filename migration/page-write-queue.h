// The loader's writes of RAM page records, with the host's first-write
// faults taken ahead by a worker thread.  A write into memory the host has
// not backed yet makes the host find, clear and map a page frame (a huge
// one for most guest RAM), which can cost far more than the copy itself.
// When a page record arrives for memory where faulting ahead is allowed,
// a worker is asked to fault in exactly that page for write (the host
// backs what the write itself would have made it back, and changes no
// byte), and the record's payload waits in a staging slot until that is
// done, while the loader goes on reading the stream.  Several workers take
// the asks in turn, so that the faults of the spans the stream reaches one
// after another overlap (a host short of free memory makes each slow, but
// takes several at once about as fast as one).  When the slots are full,
// or the records must be applied now, the loader waits for a fault-in a
// worker is doing, and takes back one no worker has started, its write
// then taking the fault: a worker never touches memory the loader may be
// writing.  Every record's
// effect on guest RAM happens on the loader's thread and in stream order:
// once anything is staged, later page and zero records queue behind it.
// Only pages the stream writes are ever faulted in.
#pragma once

#include "util/thread.h"

#include <atomic>
#include <deque>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <unordered_map>
#include <vector>

struct RAMBlock;

class PageWriteQueue
{
  public:
    // ZERO applies a zero record of BLOCK at HOST; WRITTEN is told of each
    // page a page record is about to write (before its bytes are there,
    // with nothing else in between on the loader's thread).
    using ZeroFn = void (*)(void *opaque, RAMBlock *block, uint8_t *host);
    using WrittenFn = void (*)(void *opaque, uint8_t *host);
    // Faults LEN bytes at HOST in for write, on the worker; false where the
    // host cannot (the loader's write then takes the fault).
    using FaultFn = bool (*)(void *host, size_t len);

    // The fault-in used unless another is given: each page of the range
    // takes the fault a write takes, by an atomic compare-and-swap of one
    // of its bytes with the value it holds, so no byte changes.  A write
    // fault locks only the mapping it is in.  A call that populates a range
    // instead holds the whole address space's lock for reading while the
    // host clears each page.  Any thread mapping or protecting memory
    // meanwhile (a new thread's stack, the allocator) then waits for it,
    // and so does every fault-in asked after that thread, so the workers
    // end up one at a time.
    static bool touch_for_write(void *host, size_t len);

    // FAULT: touch_for_write unless given; WORKERS: the most worker
    // threads, started as asks find none idle.
    PageWriteQueue(size_t page_size, size_t slots, ZeroFn zero, WrittenFn written, void *opaque,
                   FaultFn fault = nullptr, size_t workers = 1);
    ~PageWriteQueue();
    PageWriteQueue(const PageWriteQueue &) = delete;
    PageWriteQueue &operator=(const PageWriteQueue &) = delete;

    // Where the payload of a page record for HOST (one page, in BLOCK) is to
    // be read now: HOST itself, or a staging slot written to HOST later in
    // stream order.  FAULT_AHEAD: HOST is memory where the page may be
    // faulted in ahead of the write.
    uint8_t *page_target(RAMBlock *block, uint8_t *host, bool fault_ahead);
    // A zero record for HOST, applied after everything staged before it.
    void zero(RAMBlock *block, uint8_t *host);
    // Applies every staged record now.
    void drain();
    // Allocates the staging memory and has the host back all of it now,
    // instead of slot by slot as the load first uses them: for a queue
    // whose load is still to come (a destination waiting for its source),
    // so that on a host slow to back fresh memory the load does not wait
    // for it.  The memory stays until stop().
    void prepare();
    // drain(), then ends the worker and forgets which memory was faulted in.
    void stop();

    // Records staged (page and zero records), and the page records among
    // them: a zero record holds no staging slot, so up to
    // kRecordsPerSlot records a slot may wait, and the loader reads as far
    // ahead through the zero records between pages.  A zero record for the
    // page after the one of the zero record staged just before it, in the
    // same block, joins that one's run and counts against no bound: the
    // loader reads on through the unused memory between a guest's pages.
    static constexpr size_t kRecordsPerSlot = 4;
    size_t staged() const { return records_; }
    size_t pages_staged() const { return slot_bytes_ ? slots_ - free_slots_.size() : 0; }
    // Queue entries in use: one a page record, one a zero record or a run
    // of them; never more than kRecordsPerSlot a slot.
    size_t entries_staged() const { return count_; }
    // Pages the workers were asked to fault in since the last stop().
    uint64_t fault_requests() const { return next_ticket_; }
    // Worker threads running now, and the fault-ins they have finished
    // since the last stop().
    size_t workers_running() const { return threads_.size(); }
    uint64_t fault_ins_finished() const { return finished_.load(std::memory_order_acquire); }

  private:
    enum class Kind : uint8_t { Page, Zero };
    struct Entry {
        Kind kind = Kind::Page;
        RAMBlock *block = nullptr;
        uint8_t *host = nullptr;
        uint64_t ticket = 0;
        // The staging slot of a page record; the pages of a zero record's
        // run, from HOST up.
        uint32_t slot = 0;
    };
    struct Request {
        uint8_t *host;
        uint64_t ticket;
    };

    uint64_t request(uint8_t *host);
    bool ready(uint64_t ticket) const { return ticket <= done_.load(std::memory_order_acquire); }
    // Ready, or taken back from the workers before any started it.
    bool settled(uint64_t ticket) const
    {
        return ready(ticket) || (ticket < taken_back_.size() && taken_back_[ticket]);
    }
    void apply_ready();
    void apply_head();
    Entry &push();
    void allocate_slots();
    static void *worker_main(void *opaque);
    void worker();

    const size_t page_size_;
    const size_t slots_;
    const ZeroFn zero_;
    const WrittenFn written_;
    const FaultFn fault_;
    void *const opaque_;
    const size_t max_workers_;
    const size_t capacity_;

    // The loader's thread only.  Staging memory is touched as slots are
    // first used, and a freed slot is the next one taken, so only as many
    // slots as were ever in use at once cost the host memory (all of them
    // after prepare()).
    std::unique_ptr<uint8_t[]> slot_bytes_;
    std::vector<uint32_t> free_slots_;
    std::vector<Entry> entries_;
    size_t head_ = 0;
    size_t count_ = 0;
    size_t records_ = 0;
    uint64_t next_ticket_ = 0;
    std::unordered_map<uintptr_t, uint64_t> requested_;
    // By ticket: asks the loader took back.
    std::vector<bool> taken_back_;
    std::vector<ZuvoThread> threads_;

    // Shared with the workers, under mutex_: requests_, stopping_, idle_
    // (workers waiting for an ask) and in_flight_ (tickets being faulted
    // in).  Workers take tickets in order (the loader takes some back);
    // done_ is the last ticket up to which every one is finished or taken
    // back, started_ the last one a worker took.
    ZuvoMutex mutex_;
    ZuvoCond work_cond_;
    std::deque<Request> requests_;
    bool stopping_ = false;
    size_t idle_ = 0;
    std::vector<uint64_t> in_flight_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> started_{0};
    std::atomic<uint64_t> finished_{0};
};
