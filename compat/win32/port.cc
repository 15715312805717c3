// Completion ports on worker threads.  The workers start as transfers
// arrive, up to the port's cap, and stay until the port goes away; a
// finished transfer's packet joins the queue before its event is set, so a
// handler woken by the event always finds it.  While packets with the same
// event wait, the event is set once for all of them.
#include "compat/win32/port.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "compat/win32/event.h"

namespace
{

constexpr DWORD default_workers = 16;

struct Packet {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *ov = nullptr;
    DWORD error = 0;
    HANDLE event = nullptr;
};

struct PortObject {
    ZWin32Object head;
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable packet_ready;
    std::deque<ZWin32PortJob> jobs;
    std::deque<Packet> packets;
    std::vector<std::thread> workers;
    DWORD max_workers = default_workers;
    DWORD idle = 0;
    bool stopping = false;
    // The handle's reference and one per bound file.
    std::atomic<int> refs{1};
};

void port_destroy(ZWin32Object *obj);

const ZWin32ObjectOps port_ops = {
    .try_acquire = nullptr,
    .destroy = port_destroy,
};

PortObject *port_object(HANDLE h)
{
    ZWin32Object *obj = zuvo_win32_object(h);
    if (!obj || obj->ops != &port_ops) {
        return nullptr;
    }
    return reinterpret_cast<PortObject *>(obj);
}

void worker_main(PortObject *p)
{
    std::unique_lock<std::mutex> guard(p->lock);
    for (;;) {
        while (p->jobs.empty() && !p->stopping) {
            p->idle++;
            p->work_ready.wait(guard);
            p->idle--;
        }
        if (p->jobs.empty()) {
            return;
        }
        ZWin32PortJob job = p->jobs.front();
        p->jobs.pop_front();
        guard.unlock();

        DWORD done = 0;
        DWORD err =
            zuvo_win32_file_transfer(job.fd, job.is_read, job.buf, job.len, job.offset, &done);
        job.ov->InternalHigh = done;
        std::atomic_ref<uintptr_t>(job.ov->Internal).store(err);
        HANDLE event = job.ov->hEvent;

        guard.lock();
        // A packet still queued with the same event has set it already (or
        // is about to), and whoever drains the port takes both.
        bool signalled = !p->packets.empty() && p->packets.back().event == event;
        p->packets.push_back(
            {.bytes = done, .key = job.key, .ov = job.ov, .error = err, .event = event});
        p->packet_ready.notify_one();
        guard.unlock();
        // After this the request belongs to its owner again.
        if (event && !signalled) {
            SetEvent(event);
        }
        guard.lock();
    }
}

void port_release(PortObject *p)
{
    if (p->refs.fetch_sub(1) != 1) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->stopping = true;
    }
    p->work_ready.notify_all();
    for (std::thread &t : p->workers) {
        t.join();
    }
    delete p;
}

void port_destroy(ZWin32Object *obj)
{
    port_release(reinterpret_cast<PortObject *>(obj));
}

} // namespace

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads)
{
    if (existing) {
        if (!port_object(existing)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (file == INVALID_HANDLE_VALUE || !zuvo_win32_file_bind_port(file, existing, key)) {
            if (file == INVALID_HANDLE_VALUE) {
                SetLastError(ERROR_INVALID_PARAMETER);
            }
            return nullptr;
        }
        return existing;
    }
    PortObject *p = new (std::nothrow) PortObject;
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    zuvo_win32_object_init(&p->head, &port_ops, -1);
    if (threads) {
        p->max_workers = threads;
    }
    if (file != INVALID_HANDLE_VALUE && !zuvo_win32_file_bind_port(file, &p->head, key)) {
        DWORD err = GetLastError();
        CloseHandle(&p->head);
        SetLastError(err);
        return nullptr;
    }
    return &p->head;
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *key, OVERLAPPED **ov, DWORD ms)
{
    PortObject *p = port_object(port);
    if (!p || !bytes || !key || !ov) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *ov = nullptr;
    std::unique_lock<std::mutex> guard(p->lock);
    auto has_packet = [p] { return !p->packets.empty(); };
    // A zero time-out only looks: the timed wait would still make a
    // system call to find its deadline passed.
    if (ms == INFINITE) {
        p->packet_ready.wait(guard, has_packet);
    } else if (ms == 0 ? !has_packet()
                       : !p->packet_ready.wait_for(guard, std::chrono::milliseconds(ms),
                                                   has_packet)) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    Packet pk = p->packets.front();
    p->packets.pop_front();
    guard.unlock();
    *bytes = pk.bytes;
    *key = pk.key;
    *ov = pk.ov;
    if (pk.error != ERROR_SUCCESS) {
        SetLastError(pk.error);
        return FALSE;
    }
    return TRUE;
}

bool zuvo_win32_port_queue(HANDLE port, const ZWin32PortJob &job)
{
    PortObject *p = port_object(port);
    if (!p) {
        return false;
    }
    std::lock_guard<std::mutex> guard(p->lock);
    try {
        p->jobs.push_back(job);
        if (p->idle < p->jobs.size() && p->workers.size() < p->max_workers) {
            p->workers.emplace_back(worker_main, p);
        }
    } catch (...) {
        if (!p->jobs.empty() && p->workers.empty()) {
            p->jobs.pop_back();
            return false;
        }
    }
    p->work_ready.notify_one();
    return true;
}

void zuvo_win32_port_ref(HANDLE port)
{
    port_object(port)->refs.fetch_add(1);
}

void zuvo_win32_port_unref(HANDLE port)
{
    // The handle may be closed already: the object lives on its references.
    port_release(reinterpret_cast<PortObject *>(port));
}
