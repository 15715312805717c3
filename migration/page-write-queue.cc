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
      entries_(capacity_)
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
        in_flight_.push_back(r.ticket);
        started_.store(r.ticket, std::memory_order_release);
        zuvo_mutex_unlock(&mutex_);
        // Where the host cannot, the loader's own write takes the fault.
        fault_(r.host, page_size_);
        zuvo_mutex_lock(&mutex_);
        in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), r.ticket));
        // Every ticket below the oldest still in flight is finished.
        uint64_t low = started_.load(std::memory_order_relaxed);
        for (uint64_t t : in_flight_) {
            low = std::min(low, t - 1);
        }
        done_.store(low, std::memory_order_release);
        finished_.fetch_add(1, std::memory_order_release);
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
    requested_.emplace(span, ticket);
    taken_back_.resize(ticket + 1, false);
    zuvo_mutex_lock(&mutex_);
    requests_.push_back(Request{host, ticket});
    bool more = requests_.size() > idle_ && threads_.size() < max_workers_;
    zuvo_cond_signal(&work_cond_);
    zuvo_mutex_unlock(&mutex_);
    if (more) {
        threads_.emplace_back();
        zuvo_thread_create(&threads_.back(), "mig/dst/fault", worker_main, this,
                           ZUVO_THREAD_JOINABLE);
    }
    return ticket;
}

void PageWriteQueue::apply_head()
{
    // An ask no worker has started is taken back, and the record takes the
    // fault here, as without the workers; a fault-in a worker is doing is
    // waited for (spinning at first: sleeping would add a wake-up's
    // latency).  The loader never writes where a worker may still touch.
    Entry &e = entries_[head_];
    if (!settled(e.ticket)) {
        zuvo_mutex_lock(&mutex_);
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [&](const Request &r) { return r.ticket == e.ticket; });
        if (it != requests_.end()) {
            requests_.erase(it);
            taken_back_[e.ticket] = true;
        }
        zuvo_mutex_unlock(&mutex_);
    }
    if (!settled(e.ticket)) {
        auto until = std::chrono::steady_clock::now() + kSpinWait;
        unsigned spins = 0;
        while (!settled(e.ticket)) {
            if (++spins % 1024 == 0 && std::chrono::steady_clock::now() >= until) {
                std::this_thread::yield();
                continue;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    if (e.kind == Kind::Page) {
        written_(opaque_, e.host);
        memcpy(e.host, slot_bytes_.get() + size_t(e.slot) * page_size_, page_size_);
        free_slots_.push_back(e.slot);
        records_--;
    } else {
        for (uint32_t i = 0; i < e.slot; i++) {
            zero_(opaque_, e.block, e.host + size_t(i) * page_size_);
        }
        records_ -= e.slot;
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

void PageWriteQueue::allocate_slots()
{
    if (slot_bytes_) {
        return;
    }
    // Not cleared: a slot's bytes are always read from the stream before
    // they are used.
    slot_bytes_.reset(new uint8_t[slots_ * page_size_]);
    free_slots_.clear();
    for (size_t i = slots_; i-- > 0;) {
        free_slots_.push_back(uint32_t(i));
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
    allocate_slots();
    // Every slot taken: the records up to the oldest page record go first.
    while (free_slots_.empty()) {
        apply_head();
    }
    Entry &e = push();
    records_++;
    uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    e = Entry{Kind::Page, block, host, ticket, slot};
    return slot_bytes_.get() + size_t(slot) * page_size_;
}

void PageWriteQueue::zero(RAMBlock *block, uint8_t *host)
{
    apply_ready();
    if (!count_) {
        zero_(opaque_, block, host);
        return;
    }
    records_++;
    Entry &last = entries_[(head_ + count_ - 1) % capacity_];
    if (last.kind == Kind::Zero && last.block == block &&
        last.host + size_t(last.slot) * page_size_ == host && last.slot < UINT32_MAX) {
        last.slot++;
        return;
    }
    Entry &e = push();
    e = Entry{Kind::Zero, block, host, 0, 1};
}

void PageWriteQueue::prepare()
{
    allocate_slots();
    // Slots in use keep their bytes: the fault-in changes none.
    touch_for_write(slot_bytes_.get(), slots_ * page_size_);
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
    records_ = 0;
    done_.store(0, std::memory_order_relaxed);
    started_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    head_ = 0;
    slot_bytes_.reset();
    free_slots_.clear();
}
