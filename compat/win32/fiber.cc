// Fibers on a small x86-64 context switch.  A switch saves the callee-saved
// registers, the SSE control/status word and the x87 control word on the
// old stack and the stack pointer in the old fiber, then restores the same
// from the new one.  Sanitizer builds are told about every stack change.
#include "compat/win32/fiber.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef ZUVO_SANITIZE_ADDRESS
#include <sanitizer/asan_interface.h>
#endif
#ifdef ZUVO_SANITIZE_THREAD
#include <sanitizer/tsan_interface.h>
#endif

struct ZuvoFiber {
    void *sp = nullptr;            // saved stack pointer while not running
    void *param = nullptr;
    LPFIBER_START_ROUTINE start = nullptr;
    void *map = nullptr;           // guard page + stack, null for a thread's fiber
    size_t map_size = 0;
    const void *stack_bottom = nullptr; // lowest usable byte, for the sanitizers
    size_t stack_size = 0;
    void *tsan_fiber = nullptr;
    void *asan_fake_stack = nullptr; // this fiber's fake frames while switched out
};

extern "C" {
// zuvo_fiber_switch (&old_sp, new_sp): save into *old_sp, resume new_sp.
void zuvo_fiber_switch(void **old_sp, void *new_sp);
void zuvo_fiber_trampoline(void);
[[noreturn]] void zuvo_fiber_entry(ZuvoFiber *fiber);
}

asm(R"(
    .text
    .globl zuvo_fiber_switch
    .type zuvo_fiber_switch, @function
zuvo_fiber_switch:
    .cfi_startproc
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size zuvo_fiber_switch, .-zuvo_fiber_switch

    .globl zuvo_fiber_trampoline
    .type zuvo_fiber_trampoline, @function
zuvo_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    endbr64
    movq %r12, %rdi
    call zuvo_fiber_entry
    ud2
    .cfi_endproc
    .size zuvo_fiber_trampoline, .-zuvo_fiber_trampoline
    .section .note.GNU-stack,"",@progbits
    .text
)");

namespace {

thread_local ZuvoFiber *current_fiber;
thread_local ZuvoFiber *thread_fiber;
#ifdef ZUVO_SANITIZE_ADDRESS
thread_local ZuvoFiber *fiber_switched_from;
#endif

void thread_stack_bounds(ZuvoFiber *f)
{
    pthread_attr_t attr;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    f->stack_bottom = addr;
    f->stack_size = size;
}

void before_switch(ZuvoFiber *from, ZuvoFiber *to)
{
    (void)from;
    (void)to;
#ifdef ZUVO_SANITIZE_ADDRESS
    fiber_switched_from = from;
    __sanitizer_start_switch_fiber(&from->asan_fake_stack, to->stack_bottom, to->stack_size);
#endif
#ifdef ZUVO_SANITIZE_THREAD
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
}

void after_switch(ZuvoFiber *self)
{
    (void)self;
#ifdef ZUVO_SANITIZE_ADDRESS
    // Learn the bounds of the stack we came from (matters for a thread's
    // fiber, whose bounds the sanitizer knows better than we do).
    const void *bottom;
    size_t size;
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &size);
    if (fiber_switched_from && !fiber_switched_from->map) {
        fiber_switched_from->stack_bottom = bottom;
        fiber_switched_from->stack_size = size;
    }
#endif
}

} // namespace

extern "C" void zuvo_fiber_entry(ZuvoFiber *fiber)
{
    after_switch(fiber);
    fiber->start(fiber->param);
    fprintf(stderr, "fiber start routine returned\n");
    abort();
}

void *ConvertThreadToFiber(void *parameter)
{
    if (thread_fiber) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *f = new ZuvoFiber;
    f->param = parameter;
    thread_stack_bounds(f);
#ifdef ZUVO_SANITIZE_THREAD
    f->tsan_fiber = __tsan_get_current_fiber();
#endif
    thread_fiber = current_fiber = f;
    return f;
}

BOOL ConvertFiberToThread(void)
{
    if (!thread_fiber || current_fiber != thread_fiber) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete thread_fiber;
    thread_fiber = current_fiber = nullptr;
    return TRUE;
}

void *CreateFiber(size_t stack_size, LPFIBER_START_ROUTINE start, void *parameter)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (stack_size == 0) {
        stack_size = ZUVO_FIBER_DEFAULT_STACK;
    }
    stack_size = (stack_size + page - 1) & ~(page - 1);
    size_t map_size = stack_size + page;
    void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                     -1, 0);
    if (map == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The lowest page is the guard: an overflow faults instead of writing
    // into whatever lies below.
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, map_size);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *f = new ZuvoFiber;
    f->param = parameter;
    f->start = start;
    f->map = map;
    f->map_size = map_size;
    f->stack_bottom = static_cast<char *>(map) + page;
    f->stack_size = stack_size;
#ifdef ZUVO_SANITIZE_THREAD
    f->tsan_fiber = __tsan_create_fiber(0);
#endif

    // Initial frame as zuvo_fiber_switch leaves it: control words, six
    // registers (r12 carries the fiber), then the return address.  The
    // trampoline's call then finds the 16-byte alignment the ABI wants.
    auto *top = reinterpret_cast<uint64_t *>(static_cast<char *>(map) + map_size);
    uint64_t *sp = top - 2; // one spare slot keeps the alignment right
    *--sp = reinterpret_cast<uint64_t>(&zuvo_fiber_trampoline);
    *--sp = 0;                                   // rbp
    *--sp = 0;                                   // rbx
    *--sp = reinterpret_cast<uint64_t>(f);       // r12
    *--sp = 0;                                   // r13
    *--sp = 0;                                   // r14
    *--sp = 0;                                   // r15
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    *--sp = uint64_t(mxcsr) | (uint64_t(fpucw) << 32);
    f->sp = sp;
    return f;
}

void SwitchToFiber(void *fiber)
{
    auto *to = static_cast<ZuvoFiber *>(fiber);
    ZuvoFiber *from = current_fiber;
    if (!from) {
        fprintf(stderr, "SwitchToFiber from a thread that is not a fiber\n");
        abort();
    }
    if (to == from) {
        return;
    }
    current_fiber = to;
    before_switch(from, to);
    zuvo_fiber_switch(&from->sp, to->sp);
    after_switch(from);
}

void DeleteFiber(void *fiber)
{
    auto *f = static_cast<ZuvoFiber *>(fiber);
    if (!f) {
        return;
    }
    if (f == current_fiber) {
        // Deleting the running fiber ends its thread on Windows; nothing
        // in this program does that.
        fprintf(stderr, "DeleteFiber of the running fiber\n");
        abort();
    }
    if (f == thread_fiber) {
        thread_fiber = nullptr;
    }
#ifdef ZUVO_SANITIZE_THREAD
    if (f->map) {
        __tsan_destroy_fiber(f->tsan_fiber);
    }
#endif
    if (f->map) {
        munmap(f->map, f->map_size);
    }
    delete f;
}

void *GetCurrentFiber(void) { return current_fiber; }

void *GetFiberData(void) { return current_fiber ? current_fiber->param : nullptr; }
