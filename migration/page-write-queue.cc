// The loader's page writes with their first-write faults taken ahead (see
// the header).
#include "util/osdep.h"
#include "migration/page-write-queue.h"
#include "compat/win32/memory-pages.h"

#include <chrono>
#include <string.h>

namespace
{

// The host backs large committed memory a huge page at a time where it
// can: one fault-in ahead serves the page records of such a span.
constexpr uintptr_t kFaultSpan = uintptr_t(2) << 20;
// The longest the loader waits on a fault-in the worker is doing: about
// what the fault would cost the loader itself on a slow host.
constexpr auto kLongestWait = std::chrono::milliseconds(4);

} // namespace

PageWriteQueue::PageWriteQueue(size_t page_size, size_t slots, ZeroFn zero, WrittenFn written,
                               void *opaque, FaultFn fault)
    : page_size_(page_size), slots_(slots ? slots : 1), zero_(zero), written_(written),
      fault_(fault ? fault : zuvo_win32_fault_in_for_write), opaque_(opaque), entries_(slots_)
{
    zuvo_mutex_init(&mutex_);
    zuvo_cond_init(&work_cond_);
}

PageWriteQueue::~PageWriteQueue()
{
    stop();
    zuvo_cond_destroy(&work_cond_);
    zuvo_mutex_destroy(&mutex_);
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
            zuvo_cond_wait(&work_cond_, &mutex_);
        }
        if (requests_.empty()) {
            break;
        }
        Request r = requests_.front();
        requests_.pop_front();
        zuvo_mutex_unlock(&mutex_);
        started_.store(r.ticket, std::memory_order_release);
        // Where the host cannot, the loader's own write takes the fault.
        fault_(r.host, page_size_);
        done_.store(r.ticket, std::memory_order_release);
        zuvo_mutex_lock(&mutex_);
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
    if (!worker_started_) {
        zuvo_thread_create(&thread_, "mig/dst/fault", worker_main, this, ZUVO_THREAD_JOINABLE);
        worker_started_ = true;
    }
    zuvo_mutex_lock(&mutex_);
    requests_.push_back(Request{host, ticket});
    zuvo_cond_signal(&work_cond_);
    zuvo_mutex_unlock(&mutex_);
    return ticket;
}

void PageWriteQueue::apply_head()
{
    // A fault-in the worker is doing is waited for (spinning: sleeping
    // would add a wake-up's latency), a while at most; one it has not
    // started is not, and the record takes the fault here, as without the
    // worker.
    Entry &e = entries_[head_];
    if (!ready(e.ticket) && started_.load(std::memory_order_acquire) >= e.ticket) {
        auto until = std::chrono::steady_clock::now() + kLongestWait;
        unsigned spins = 0;
        while (!ready(e.ticket) &&
               (++spins % 1024 || std::chrono::steady_clock::now() < until)) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    if (e.kind == Kind::Page) {
        written_(opaque_, e.host);
        memcpy(e.host, slot_bytes_.data() + head_ * page_size_, page_size_);
    } else {
        zero_(opaque_, e.block, e.host);
    }
    head_ = (head_ + 1) % slots_;
    count_--;
}

void PageWriteQueue::apply_ready()
{
    while (count_ && ready(entries_[head_].ticket)) {
        apply_head();
    }
}

PageWriteQueue::Entry &PageWriteQueue::push()
{
    if (count_ == slots_) {
        apply_head();
    }
    size_t at = (head_ + count_) % slots_;
    count_++;
    return entries_[at];
}

uint8_t *PageWriteQueue::page_target(RAMBlock *block, uint8_t *host, bool fault_ahead)
{
    apply_ready();
    uint64_t ticket = fault_ahead ? request(host) : 0;
    if (!count_ && ready(ticket)) {
        written_(opaque_, host);
        return host;
    }
    if (slot_bytes_.empty()) {
        slot_bytes_.resize(slots_ * page_size_);
    }
    Entry &e = push();
    e = Entry{Kind::Page, block, host, ticket};
    return slot_bytes_.data() + size_t(&e - entries_.data()) * page_size_;
}

void PageWriteQueue::zero(RAMBlock *block, uint8_t *host)
{
    apply_ready();
    if (!count_) {
        zero_(opaque_, block, host);
        return;
    }
    Entry &e = push();
    e = Entry{Kind::Zero, block, host, 0};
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
    if (worker_started_) {
        zuvo_mutex_lock(&mutex_);
        stopping_ = true;
        zuvo_cond_signal(&work_cond_);
        zuvo_mutex_unlock(&mutex_);
        zuvo_thread_join(&thread_);
        worker_started_ = false;
        stopping_ = false;
    }
    requested_.clear();
    next_ticket_ = 0;
    done_.store(0, std::memory_order_relaxed);
    started_.store(0, std::memory_order_relaxed);
    head_ = 0;
    std::vector<uint8_t>().swap(slot_bytes_);
}
