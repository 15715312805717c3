// The loader's page writes with their first-write faults taken ahead (see
// the header).
#include "util/osdep.h"
#include "migration/page-write-queue.h"

#include <algorithm>
#include <chrono>
#include <string.h>
#include <thread>

namespace
{

// The host backs large committed memory a huge page at a time where it
// can: one fault-in ahead serves the page records of such a span.
constexpr uintptr_t kFaultSpan = uintptr_t(2) << 20;
// The loader spins this long on a fault-in a worker is doing, and then
// lets other threads run between its looks (the worker may be waiting for
// a CPU).
constexpr auto kSpinWait = std::chrono::milliseconds(4);

} // namespace

PageWriteQueue::PageWriteQueue(size_t page_size, size_t slots, ZeroFn zero, WrittenFn written,
                               void *opaque, FaultFn fault, size_t workers)
    : page_size_(page_size), slots_(slots ? slots : 1), zero_(zero), written_(written),
      fault_(fault ? fault : touch_for_write), opaque_(opaque),
      max_workers_(workers ? workers : 1), capacity_(slots_ * kRecordsPerSlot),
      chunk_slots_(std::max<size_t>(1, kFaultSpan / page_size)),
      chunks_((slots_ + chunk_slots_ - 1) / chunk_slots_), chunk_taken_back_(new bool[chunks_]),
      entries_(std::make_unique_for_overwrite<Entry[]>(capacity_)),
      chunk_done_(new std::atomic<bool>[chunks_])
{
    threads_.reserve(max_workers_);
    zuvo_mutex_init(&mutex_);
    zuvo_cond_init(&work_cond_);
}

PageWriteQueue::~PageWriteQueue()
{
    stop();
    zuvo_cond_destroy(&work_cond_);
    zuvo_mutex_destroy(&mutex_);
}

bool PageWriteQueue::touch_for_write(void *host, size_t len)
{
    // A compare-and-swap is a write even when it stores what it read: an
    // atomic add or or of zero may be compiled into a fenced load, which
    // would map the shared zero page and leave the fault to the loader.
    // One byte in every 4 KiB reaches every page of a host whose pages are
    // no smaller.
    constexpr uintptr_t kStep = 4096;
    uint8_t *p = static_cast<uint8_t *>(host);
    for (uintptr_t at = uintptr_t(p); at < uintptr_t(p) + len; at = (at | (kStep - 1)) + 1) {
        uint8_t *b = reinterpret_cast<uint8_t *>(at);
        uint8_t v = __atomic_load_n(b, __ATOMIC_RELAXED);
        while (!__atomic_compare_exchange_n(b, &v, v, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
        }
    }
    return true;
}

void PageWriteQueue::StagingFree::operator()(uint8_t *p) const
{
    VirtualFree(p, 0, MEM_RELEASE);
}

void *PageWriteQueue::worker_main(void *opaque)
{
    static_cast<PageWriteQueue *>(opaque)->worker();
    return nullptr;
}

void PageWriteQueue::worker()
{
    zuvo_mutex_lock(&mutex_);
    for (;;) {
        while (requests_.empty() && !stopping_) {
            idle_++;
            zuvo_cond_wait(&work_cond_, &mutex_);
            idle_--;
        }
        if (requests_.empty()) {
            break;
        }
        Request r = requests_.front();
        requests_.pop_front();
        const bool chunk = r.ticket & kChunkAsk;
        if (!chunk) {
            in_flight_.push_back(r.ticket);
            started_.store(r.ticket, std::memory_order_release);
        }
        zuvo_mutex_unlock(&mutex_);
        // Where the host cannot, the loader's own write takes the fault.
        fault_(r.host, r.len);
        zuvo_mutex_lock(&mutex_);
        finished_.fetch_add(1, std::memory_order_release);
        if (chunk) {
            chunk_done_[r.ticket & ~kChunkAsk].store(true, std::memory_order_release);
            continue;
        }
        in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), r.ticket));
        // Every ticket below the oldest still in flight is finished.
        uint64_t low = started_.load(std::memory_order_relaxed);
        for (uint64_t t : in_flight_) {
            low = std::min(low, t - 1);
        }
        done_.store(low, std::memory_order_release);
    }
    zuvo_mutex_unlock(&mutex_);
}

uint64_t PageWriteQueue::request(uint8_t *host)
{
    uintptr_t span = uintptr_t(host) & ~(kFaultSpan - 1);
    auto it = requested_.find(span);
    if (it != requested_.end()) {
        return it->second;
    }
    uint64_t ticket = ++next_ticket_;
    taken_back_.resize(ticket + 1, false);
    ask(host, page_size_, ticket);
    requested_.emplace(span, ticket);
    return ticket;
}

void PageWriteQueue::ask(uint8_t *host, size_t len, uint64_t ticket)
{
    zuvo_mutex_lock(&mutex_);
    requests_.push_back(Request{host, len, ticket});
    bool more = requests_.size() > idle_ && threads_.size() < max_workers_;
    zuvo_cond_signal(&work_cond_);
    zuvo_mutex_unlock(&mutex_);
    if (more) {
        threads_.emplace_back();
        zuvo_thread_create(&threads_.back(), "mig/dst/fault", worker_main, this,
                           ZUVO_THREAD_JOINABLE);
    }
}

void PageWriteQueue::settle(uint64_t ticket)
{
    // An ask no worker has started is taken back, and the loader's own
    // write takes the fault, as without the workers; a fault-in a worker
    // is doing is waited for (spinning at first: sleeping would add a
    // wake-up's latency).  The loader never writes where a worker may
    // still touch.
    if (settled(ticket)) {
        return;
    }
    zuvo_mutex_lock(&mutex_);
    auto it = std::find_if(requests_.begin(), requests_.end(),
                           [&](const Request &r) { return r.ticket == ticket; });
    if (it != requests_.end()) {
        requests_.erase(it);
        if (ticket & kChunkAsk) {
            chunk_taken_back_[ticket & ~kChunkAsk] = true;
        } else {
            taken_back_[ticket] = true;
        }
    }
    zuvo_mutex_unlock(&mutex_);
    if (!settled(ticket)) {
        auto until = std::chrono::steady_clock::now() + kSpinWait;
        unsigned spins = 0;
        while (!settled(ticket)) {
            if (++spins % 1024 == 0 && std::chrono::steady_clock::now() >= until) {
                std::this_thread::yield();
                continue;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

void PageWriteQueue::apply_head()
{
    Entry &e = entries_[head_];
    settle(e.ticket);
    if (e.kind == Kind::Page) {
        written_(opaque_, e.host);
        memcpy(e.host, slot_bytes_.get() + size_t(e.slot) * page_size_, page_size_);
        free_slots_.push_back(e.slot);
    } else {
        zero_(opaque_, e.block, e.host);
    }
    head_ = (head_ + 1) % capacity_;
    count_--;
}

void PageWriteQueue::apply_ready()
{
    while (count_ && settled(entries_[head_].ticket)) {
        apply_head();
    }
}

PageWriteQueue::Entry &PageWriteQueue::push()
{
    if (count_ == capacity_) {
        apply_head();
    }
    size_t at = (head_ + count_) % capacity_;
    count_++;
    return entries_[at];
}

uint8_t *PageWriteQueue::page_target(RAMBlock *block, uint8_t *host, bool fault_ahead)
{
    apply_ready();
    uint64_t ticket = fault_ahead ? request(host) : 0;
    if (!count_ && settled(ticket)) {
        written_(opaque_, host);
        return host;
    }
    if (!slot_bytes_) {
        allocate_slots();
    }
    // Every slot taken: the records up to the oldest page record go first.
    while (free_slots_.empty()) {
        apply_head();
    }
    Entry &e = push();
    uint32_t slot = take_slot();
    e = Entry{Kind::Page, block, host, ticket, slot};
    return slot_bytes_.get() + size_t(slot) * page_size_;
}

void PageWriteQueue::allocate_slots()
{
    // Never read before a record's bytes are written there.  Committed
    // memory of a huge page span or more may be backed a huge page at a
    // time: on a host where new memory is slow to get, one fault per chunk
    // costs far less than one per slot.
    void *p = VirtualAlloc(nullptr, slots_ * page_size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) {
        g_error("cannot allocate %zu bytes to stage page records", slots_ * page_size_);
    }
    slot_bytes_.reset(static_cast<uint8_t *>(p));
    free_slots_.clear();
    for (size_t i = slots_; i-- > 0;) {
        free_slots_.push_back(uint32_t(i));
    }
}

void PageWriteQueue::prepare()
{
    if (slot_bytes_) {
        return;
    }
    allocate_slots();
    chunks_asked_ = 0;
    chunks_settled_ = 0;
    ask_chunks(0);
}

void PageWriteQueue::ask_chunks(size_t last)
{
    for (; chunks_asked_ <= last; chunks_asked_++) {
        size_t first = chunks_asked_ * chunk_slots_;
        size_t n = std::min(chunk_slots_, slots_ - first);
        chunk_done_[chunks_asked_].store(false, std::memory_order_relaxed);
        chunk_taken_back_[chunks_asked_] = false;
        ask(slot_bytes_.get() + first * page_size_, n * page_size_, kChunkAsk | chunks_asked_);
    }
}

uint32_t PageWriteQueue::take_slot()
{
    uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    if (slot >= slots_used_) {
        // Slots never used come in order.  The chunk a whole chunk ahead
        // of this one is asked for now, so that its fault-in has the time
        // the loader takes to fill a chunk of slots.
        slots_used_ = size_t(slot) + 1;
        ask_chunks(std::min(chunks_ - 1, (size_t(slot) + chunk_slots_) / chunk_slots_));
    }
    for (size_t chunk = slot / chunk_slots_; chunks_settled_ <= chunk; chunks_settled_++) {
        settle(kChunkAsk | chunks_settled_);
    }
    return slot;
}

void PageWriteQueue::zero(RAMBlock *block, uint8_t *host)
{
    apply_ready();
    if (!count_) {
        zero_(opaque_, block, host);
        return;
    }
    Entry &e = push();
    e = Entry{Kind::Zero, block, host, 0, 0};
}

void PageWriteQueue::drain()
{
    while (count_) {
        apply_head();
    }
}

void PageWriteQueue::stop()
{
    drain();
    if (!threads_.empty()) {
        zuvo_mutex_lock(&mutex_);
        // Every record is applied, so what is left to do is the fault-in
        // of staging chunks never used: dropped.
        requests_.clear();
        stopping_ = true;
        zuvo_cond_broadcast(&work_cond_);
        zuvo_mutex_unlock(&mutex_);
        for (ZuvoThread &t : threads_) {
            zuvo_thread_join(&t);
        }
        threads_.clear();
        stopping_ = false;
    }
    requested_.clear();
    taken_back_.clear();
    next_ticket_ = 0;
    done_.store(0, std::memory_order_relaxed);
    started_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    head_ = 0;
    slot_bytes_.reset();
    free_slots_.clear();
    slots_used_ = 0;
    chunks_asked_ = 1;
    chunks_settled_ = 1;
}
