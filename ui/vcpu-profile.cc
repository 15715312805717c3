// The vCPU sampling profiler: the sampling thread, the timeline of the
// execution counters, the program's own symbols and the report.
#include "util/osdep.h"
#include "ui/vcpu-profile.h"

#include "compat/win32/win32.h"
#include "exec/cpu-common.h"
#include "exec/translation-block.h"
#include "hw/core/cpu.h"
#include "tcg/region.h"
#include "util/perf-stat.h"
#include "util/rcu.h"

#include <elf.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Finds out where the thread of an emulated CPU spends its time and prints the result to stderr.
// Starting a capture opens that thread and creates a sampler, which about once a millisecond
// suspends it, copies its registers and part of its stack, resumes it and stores a sample; the
// same loop books the growth of the execution counters per second. Stopping joins the sampler
// before it takes the last snapshot and prints the report, so samples and timeline need no lock.
// The report turns addresses into names through the program's symbol table, then dbghelp, then
// plain module offsets, and counts them in buckets.
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
// The two macros must be used as a pair: between them the thread sanitizer ignores the reads of
// the calling thread. In other builds they expand to an empty statement, so a use still takes its
// semicolon.
#define PROF_IGNORE_READS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define PROF_IGNORE_READS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
#define PROF_IGNORE_READS_BEGIN()                                                                  \
    do {                                                                                           \
    } while (0)
#define PROF_IGNORE_READS_END()                                                                    \
    do {                                                                                           \
    } while (0)
#endif

// The one state that start, the sampler, stop and the report share. Its active flag is read and
// written without atomics or a lock, so start and stop must not run at the same time.
VcpuProfState vcpu_prof;

// A landmark for the symbol loader: its address at run time is known, and pe_sym_table_load looks
// up its name in the file to learn how symbol values relate to addresses. The attributes and the
// empty asm keep it as a real function. Renaming it means changing the two strings compared there.
extern "C" __attribute__((noinline, used)) void vcpu_profile_symbol_anchor(void)
{
    __asm__ volatile("");
}

namespace
{

// The execution counters of the timeline, in order.
constexpr ZuvoPerfStat tcg_counters[VCPU_PROF_TCG_COUNTERS] = {
    ZUVO_PERF_TCG_TB_GEN_CODE,   ZUVO_PERF_TCG_TB_EXEC_LOOPS, ZUVO_PERF_TCG_CPU_EXCEPTION,
    ZUVO_PERF_TCG_CPU_INTERRUPT, ZUVO_PERF_TCG_TLB_FILL,      ZUVO_PERF_TCG_MMIO_BZL_WAIT,
    ZUVO_PERF_TCG_PIO_IN,        ZUVO_PERF_TCG_PIO_OUT,
};
// Index of the last timeline row. Later seconds are folded into this row instead of running past
// the arrays.
constexpr uint32_t last_sec = VCPU_PROF_TIMELINE_SECS - 1;

int64_t now_us(void)
{
    return g_get_monotonic_time();
}

// The address is shifted back by tcg_splitwx_diff before the range test. This also runs while the
// vCPU is suspended, so nothing that locks or allocates may be added here.
bool in_translated_code(uint64_t addr)
{
    return in_code_gen_buffer((const void *)(uintptr_t)(addr - (uint64_t)tcg_splitwx_diff));
}

// The ranges are half-open: an address equal to end is outside. When find_image found no range,
// the answer is false for each address.
bool in_exe_ranges(const VcpuProfState *st, uint64_t addr)
{
    for (size_t i = 0; i < st->exe_range_count; i++) {
        if (addr >= st->exe_ranges[i].start && addr < st->exe_ranges[i].end) {
            return true;
        }
    }
    return false;
}

// Copies WORDS words of another thread's live stack (that thread stopped).
// Not instrumented, and word by word rather than through memcpy: the words
// lie in the other thread's frames, red zones included, which the
// sanitizers would take for bad reads of this thread's.
__attribute__((noinline, no_sanitize("address", "thread"))) void
copy_stopped_stack(uint64_t *dst, const uint64_t *src, size_t words)
{
    // volatile makes the compiler do each load as written; otherwise it could turn the loop into a
    // call to memcpy, which the sanitizers watch.
    const volatile uint64_t *from = src;
    for (size_t i = 0; i < words; i++) {
        dst[i] = from[i];
    }
}

// The image's range and its executable segments, from the ELF header and
// program headers mapped at the program's module base.
void find_image(VcpuProfState *st)
{
    // The module handle doubles as the address of the mapped ELF header. Each early return below
    // leaves st as it was, so a capture can go on without the image's range.
    auto base = (uintptr_t)GetModuleHandleA(nullptr);
    if (!base) {
        return;
    }
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_phentsize != sizeof(Elf64_Phdr) || eh->e_phnum == 0) {
        return;
    }
    // The program headers must lie in the first page, which is mapped
    // whenever the header is.
    if (eh->e_phoff > 4096 || (uint64_t)eh->e_phnum * sizeof(Elf64_Phdr) > 4096 - eh->e_phoff) {
        // The offset is tested first, so that 4096 - e_phoff cannot wrap. With e_phoff at 64 and
        // entries of 56 bytes, up to 72 program headers fit.
        return;
    }
    const auto *ph = reinterpret_cast<const Elf64_Phdr *>(base + eh->e_phoff);
    uint64_t link_base = UINT64_MAX, link_end = 0;
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type == PT_LOAD) {
            link_base = std::min<uint64_t>(link_base, ph[i].p_vaddr);
            link_end = std::max<uint64_t>(link_end, ph[i].p_vaddr + ph[i].p_memsz);
        }
    }
    if (link_base == UINT64_MAX) {
        return;
    }
    // Segments are mapped by whole pages, so the module base stands for the start of the page that
    // holds the lowest segment. A lowest address of 0x400040 becomes 0x400000, and a segment
    // linked at 0x401000 then starts at base + 0x1000.
    link_base &= ~(uint64_t)0xfff;
    st->exe_base = base;
    st->exe_end = base + (link_end - link_base);
    for (unsigned i = 0; i < eh->e_phnum && st->exe_range_count < VCPU_PROF_EXEC_RANGES; i++) {
        // Executable segments beyond VCPU_PROF_EXEC_RANGES are left out; the loop condition keeps
        // the array from overflowing.
        if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X) && ph[i].p_memsz) {
            VcpuProfExecRange &r = st->exe_ranges[st->exe_range_count++];
            r.start = base + (ph[i].p_vaddr - link_base);
            r.end = r.start + ph[i].p_memsz;
        }
    }
}

// The vCPU thread's information block, when the query gives a sound one.
const NT_TIB *find_tib(HANDLE thread)
{
    HMODULE ntdll = LoadLibraryA("ntdll.dll");
    if (!ntdll) {
        return nullptr;
    }
    auto query = reinterpret_cast<NTSTATUS (*)(HANDLE, THREADINFOCLASS, void *, ULONG, ULONG *)>(
        GetProcAddress(ntdll, "NtQueryInformationThread"));
    const NT_TIB *tib = nullptr;
    THREAD_BASIC_INFORMATION tbi = {};
    // A status of 0 means success. The function is looked up by name, so a missing one leads to a
    // null result, and samples are then taken without a stack.
    if (query && query(thread, ThreadBasicInformation, &tbi, sizeof(tbi), nullptr) == 0 &&
        tbi.TebBaseAddress) {
        const auto *t = static_cast<const NT_TIB *>(tbi.TebBaseAddress);
        // A thread information block stores its own address in Self, so a mismatch shows that the
        // pointer is not such a block. The stack grows down from StackBase towards StackLimit,
        // hence the required order.
        if (t->Self == t && t->StackLimit < t->StackBase) {
            tib = t;
        }
    }
    FreeLibrary(ntdll);
    return tib;
}

// What a sample reads of the vCPU while it stands still.
struct StoppedVcpu {
    uint64_t rip;
    uint64_t rsp;
    // Words from rsp upwards, the most recent first. Just the first "words" entries are filled;
    // the rest is uninitialised.
    uint64_t stack[VCPU_PROF_STACK_BYTES / 8];
    size_t words;
    bool in_jit;
    uint32_t guest_pc;
};

// Suspends the vCPU, reads its registers, its stack (for rip outside the
// image, with valid bounds) and, in translated code, its guest pc, then
// resumes it; false when it could not be suspended.  Between suspend and
// resume nothing may take a lock or allocate: the vCPU may hold the
// allocator's lock.  The guest pc is read before the resume so that it
// belongs to the moment of rip: the resumed vCPU runs on while the sampler
// looks up the block and may by then have entered or left the kernel.
bool read_stopped_vcpu(VcpuProfState *st, StoppedVcpu *v)
{
    if (SuspendThread(st->vcpu_handle) == (DWORD)-1) {
        return false;
    }
    CONTEXT ctx;
    // Asks for the control registers alone, the group that holds rip and rsp.
    ctx.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(st->vcpu_handle, &ctx)) {
        // Without this resume the vCPU would stay suspended after a failed read.
        ResumeThread(st->vcpu_handle);
        return false;
    }
    v->rip = ctx.Rip;
    v->rsp = ctx.Rsp;
    v->words = 0;
    v->in_jit = in_translated_code(v->rip);
    v->guest_pc = 0;
    // The stack serves to name the caller of code outside the program, and the report looks at
    // callers for such samples alone. Inside the image the copy is skipped, which keeps the
    // suspension short.
    bool walk = st->vcpu_tib && !(v->rip >= st->exe_base && v->rip < st->exe_end);
    if (walk) {
        auto limit = (uint64_t)(uintptr_t)st->vcpu_tib->StackLimit;
        auto base = (uint64_t)(uintptr_t)st->vcpu_tib->StackBase;
        uint64_t rsp = v->rsp;
        // rsp must be aligned and lie within the thread's stack before it is read through.
        // Translated code is left out, as its samples are labelled by guest address and not by
        // caller.
        if (!v->in_jit && (rsp & 7) == 0 && rsp >= limit && rsp < base) {
            // The copy ends at the stack's base: with 40 bytes between rsp and the base, 5 words
            // are taken, however large the buffer is.
            v->words = std::min<uint64_t>(base - rsp, VCPU_PROF_STACK_BYTES) / 8;
            copy_stopped_stack(v->stack, reinterpret_cast<const uint64_t *>(rsp), v->words);
        }
    }
    // Plain loads of the CPU's state (the class's get_pc).
    CPUClass *cc = st->cpu->cc;
    if (v->in_jit && cc && cc->get_pc) {
        v->guest_pc = (uint32_t)cc->get_pc(st->cpu);
    }
    ResumeThread(st->vcpu_handle);
    return true;
}

// One sample; false when none was taken.
bool take_sample(VcpuProfState *st, uint32_t sec, VcpuProfSample *out)
{
    CPUState *cpu = st->cpu;
    // The running count of presented frames, cut to 32 bits. The report compares it between
    // seconds to tell fast seconds from slow ones.
    uint32_t frame = (uint32_t)zuvo_perf_stats_get_count(ZUVO_PERF_VMVGA_SCREEN_TARGET_PRESENT);
    // The vCPU writes its halted flag and registers without atomics: what
    // the sampler reads of them is approximate by design, and the thread
    // sanitizer is told so, outside the suspension (its runtime has locks
    // of its own).
    PROF_IGNORE_READS_BEGIN();
    uint32_t halted = __atomic_load_n(&cpu->halted, __ATOMIC_RELAXED);
    StoppedVcpu v;
    bool stopped = read_stopped_vcpu(st, &v);
    PROF_IGNORE_READS_END();
    if (!stopped) {
        return false;
    }
    uint64_t rip = v.rip;
    uint64_t caller = 0;
    bool caller_in_jit = false;
    const uint64_t *stack = v.stack;
    size_t words = v.words;
    if (words > 0) {
        // The top word is the fallback, used when the scan below finds no address in the program
        // or in translated code.
        caller = stack[0];
        // No unwind data is used. The scan goes from the newest word to older ones and takes the
        // first that points into executable code as the return address, so the caller is an
        // estimate: a leftover value can match as well.
        for (size_t i = 0; i < words; i++) {
            if (in_exe_ranges(st, stack[i])) {
                caller = stack[i];
                break;
            }
            if (in_translated_code(stack[i])) {
                caller = stack[i];
                caller_in_jit = true;
                break;
            }
        }
    }
    if (rip == 0) {
        return false;
    }
    bool in_jit = v.in_jit;
    uint32_t guest_pc = v.guest_pc;
    // Level 3 is assumed when the block cannot be found, for example because it was dropped after
    // the vCPU resumed. Otherwise the two lowest bits of the block's flags give the level.
    uint8_t cpl = 3;
    if (in_jit) {
        // The lookup runs after the resume, when locks are allowed again, and inside an RCU read
        // section; for that the sampling thread registers itself with RCU before its loop.
        RCU_READ_LOCK_GUARD();
        TranslationBlock *tb = tcg_tb_lookup((uintptr_t)rip);
        cpl = tb ? (uint8_t)(tb->flags & 3) : 3;
    }
    *out = VcpuProfSample{
        .rip = rip,
        .caller_rip = caller,
        .guest_pc = guest_pc,
        .frame = frame,
        .sec = (uint16_t)sec,
        .in_jit = in_jit,
        .caller_in_jit = caller_in_jit,
        .cpl = cpl,
        .halted = halted != 0,
    };
    return true;
}

void *vcpu_profile_thread_fn(void *opaque)
{
    auto *st = static_cast<VcpuProfState *>(opaque);
    rcu_register_thread();
    HMODULE winmm = LoadLibraryA("winmm.dll");
    MMRESULT (*end_period)(UINT) = nullptr;
    if (winmm) {
        // A timer period of 1 ms lets Sleep(1) last about that long instead of a much coarser
        // default tick. end_period is set just when the request succeeded, so that each begin has
        // its matching end.
        auto begin = reinterpret_cast<MMRESULT (*)(UINT)>(GetProcAddress(winmm, "timeBeginPeriod"));
        auto end = reinterpret_cast<MMRESULT (*)(UINT)>(GetProcAddress(winmm, "timeEndPeriod"));
        if (begin && end && begin(1) == TIMERR_NOERROR) {
            end_period = end;
        }
    }
    while (__atomic_load_n(&st->running, __ATOMIC_ACQUIRE)) {
        Sleep(1);
        // Tested again after the sleep, so that a stop during the sleep ends the loop without one
        // more sample.
        if (!__atomic_load_n(&st->running, __ATOMIC_ACQUIRE)) {
            break;
        }
        int64_t now = now_us();
        // Whole seconds since the start: 2500000 microseconds give second 2. A clock reading not
        // later than the start counts as second 0.
        uint32_t sec = now > st->start_us
                           ? (uint32_t)std::min<int64_t>((now - st->start_us) / 1000000, UINT32_MAX)
                           : 0;
        if (sec > last_sec) {
            sec = last_sec;
            st->timeline_cap_hit = true;
        }
        // Comes before the test of the sample cap, so the timeline goes on after the sample buffer
        // is full.
        vcpu_profile_tcg_snapshot(st, sec, false);
        if (st->sample_count >= VCPU_PROF_SAMPLE_CAP) {
            st->sample_cap_hit = true;
            continue;
        }
        VcpuProfSample s;
        if (take_sample(st, sec, &s)) {
            // The sampler is the one writer of the buffer and the count while it runs; stop reads
            // them after the join.
            st->samples[st->sample_count++] = s;
        }
    }
    if (end_period) {
        end_period(1);
    }
    if (winmm) {
        FreeLibrary(winmm);
    }
    rcu_unregister_thread();
    return nullptr;
}

void status(const char *line)
{
    fputs(line, stderr);
}

} // namespace

// Books the growth since the previous snapshot under the second of that snapshot. If the last call
// was in second 4 and this one is in second 5, the growth goes to row 4. After a jump from 4 to 7
// it still goes to row 4, and rows 5 and 6 stay zero. The sampler calls this while it runs, and
// stop calls it after the join, so two calls do not overlap.
void vcpu_profile_tcg_snapshot(VcpuProfState *st, uint32_t sec, bool force)
{
    // The baseline is zero and not the present counts, so the first booked row receives the full
    // value the counters hold by then.
    if (!st->tcg_snapshot_started) {
        memset(st->tcg_last_count, 0, sizeof(st->tcg_last_count));
        st->tcg_last_exec_work = 0;
        st->tcg_last_sec = 0;
        st->tcg_snapshot_started = true;
    }
    uint32_t s = std::min(sec, last_sec);
    // Makes the frequent calls within one second cheap. force is for the end of a capture, when
    // the unfinished second must be booked although no new one has begun.
    if (!force && st->tcg_last_sec >= s) {
        return;
    }
    uint32_t row = st->tcg_last_sec;
    for (int i = 0; i < VCPU_PROF_TCG_COUNTERS; i++) {
        uint64_t v = zuvo_perf_stats_get_count(tcg_counters[i]);
        st->tcg_sec_delta[row][i] += v - st->tcg_last_count[i];
        st->tcg_last_count[i] = v;
    }
    uint64_t work = zuvo_perf_stats_get_work_units(ZUVO_PERF_TCG_TB_EXEC_LOOPS);
    st->tcg_sec_exec_work[row] += work - st->tcg_last_exec_work;
    st->tcg_last_exec_work = work;
    st->tcg_last_sec = s;
}

// Each refusal prints a status line with its reason and returns before the state is reset, so the
// profiler stays inactive and the next call can try again. A call during a capture does nothing.
void vcpu_profile_start(void)
{
    VcpuProfState *st = &vcpu_prof;
    if (st->active) {
        return;
    }
    if (!tcg_allowed) {
        status("OMBRIX-PROF-STATUS available=0 reason=not_tcg\n");
        return;
    }
    // The first CPU in the queue is the one profiled; samples of other vCPU threads are not taken.
    CPUState *cpu = ZTAILQ_FIRST(&cpus_queue);
    if (!cpu || !cpu->thread) {
        status("OMBRIX-PROF-STATUS available=0 reason=no_vcpu_thread\n");
        return;
    }
    DWORD tid = cpu->thread->tid ? cpu->thread->tid : cpu->thread_id;
    if (!tid) {
        status("OMBRIX-PROF-STATUS available=0 reason=no_thread_id\n");
        return;
    }
    HANDLE handle = OpenThread(
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, tid);
    if (!handle) {
        fprintf(stderr, "OMBRIX-PROF-STATUS available=0 reason=open_thread_failed winerr=%lu\n",
                (unsigned long)GetLastError());
        return;
    }
    *st = VcpuProfState{};
    st->vcpu_handle = handle;
    st->cpu = cpu;
    find_image(st);
    st->vcpu_tib = find_tib(handle);
    // Allocated at full size up front, so the sampling loop has just to store into it and no
    // growth can move the samples.
    st->samples = g_new(VcpuProfSample, VCPU_PROF_SAMPLE_CAP);
    st->sample_count = 0;
    st->start_us = now_us();
    // Must be set before the thread is created, because its loop ends at once when it finds 0
    // here. The same holds for the other fields the sampler reads, such as the handle, the start
    // time and the buffer.
    st->running = 1;
    st->active = true;
    zuvo_thread_create(&st->sampler_thread, "vcpu-prof", vcpu_profile_thread_fn, st,
                       ZUVO_THREAD_JOINABLE);
    status("OMBRIX-PROF-STATUS available=1 sampler=windows_x64_tcg\n");
}

// The order matters: the sampler is joined before its thread handle is closed and before its
// samples are read, and the buffer is freed after the report. A call without a capture does
// nothing.
void vcpu_profile_stop(void)
{
    VcpuProfState *st = &vcpu_prof;
    if (!st->active) {
        return;
    }
    // Taken before the join, so that waiting for the sampler does not count as capture time.
    st->stop_us = now_us();
    // Pairs with the acquire loads in the sampling loop.
    __atomic_store_n(&st->running, 0, __ATOMIC_RELEASE);
    zuvo_thread_join(&st->sampler_thread);
    int64_t lasted = st->stop_us > st->start_us ? st->stop_us - st->start_us : 0;
    if (lasted > 599999999) {
        st->timeline_cap_hit = true;
    }
    // Books the rest of the last second. The row index is limited again inside, so a long capture
    // ends in the last row.
    vcpu_profile_tcg_snapshot(st, (uint32_t)std::min<int64_t>(lasted / 1000000, UINT32_MAX), true);
    CloseHandle(st->vcpu_handle);
    st->vcpu_handle = nullptr;
    vcpu_profile_report(st);
    g_free(st->samples);
    st->samples = nullptr;
    st->active = false;
    st->sample_count = 0;
}

void vcpu_profile_register_hooks(void)
{
    zuvo_perf_stats_set_vcpu_profile_hooks(vcpu_profile_start, vcpu_profile_stop);
}

// ---- The program's symbols, from its own file ---------------------------------------

namespace
{

// Reads LEN bytes at OFF of a file of SIZE bytes; false when they are not
// all there.
bool read_at(FILE *f, uint64_t size, uint64_t off, void *buf, uint64_t len)
{
    // Testing off first keeps size - off from wrapping. In a file of 100 bytes, 20 bytes at offset
    // 90 are refused because 10 are left.
    if (off > size || len > size - off) {
        return false;
    }
    if (len == 0) {
        return true;
    }
    return fseeko(f, (off_t)off, SEEK_SET) == 0 && fread(buf, 1, len, f) == len;
}

// Filters out names that would not help in a report: empty ones, those starting with a dot, and
// the "__imp_" names of import pointers.
bool listed_name(const char *name)
{
    return name[0] && name[0] != '.' && strncmp(name, "__imp_", 6) != 0;
}

} // namespace

// Fills t with function starts sorted by their offset from the image base. t is reset without
// being freed, so it must not own arrays from an earlier load. Failures are reported through
// self_check and an empty table, not through a return value, and t must be released with
// pe_sym_table_free.
void pe_sym_table_load(PeSymTable *t, const char *path, uint64_t module_base, uint64_t anchor_rva)
{
    *t = PeSymTable{};
    FILE *f = fopen(path, "rb");
    if (!f) {
        return;
    }
    // These variables stand before the first goto because C++ does not allow a jump forward past
    // an initialisation into its scope.
    std::vector<Elf64_Shdr> sh;
    std::vector<Elf64_Sym> syms;
    char *strings = nullptr;
    uint64_t strings_len = 0;
    uint64_t size = 0, link_base = UINT64_MAX, link_end = 0;
    Elf64_Ehdr eh;
    const Elf64_Shdr *symtab = nullptr;
    bool adj = false;
    std::vector<PeSymEntry> list;

    if (fseeko(f, 0, SEEK_END) != 0 || ftello(f) < 0) {
        goto out;
    }
    size = (uint64_t)ftello(f);
    // The header is read in the middle of this condition, so the tests after it depend on the
    // order. Class, byte order and entry sizes must match because the file's structures are read
    // straight into the host's own.
    if (size < 128 || !read_at(f, size, 0, &eh, sizeof(eh)) ||
        memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_shnum == 0 || eh.e_phnum == 0) {
        goto out;
    }
    {
        std::vector<Elf64_Phdr> ph(eh.e_phnum);
        if (!read_at(f, size, eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) {
            goto out;
        }
        for (const Elf64_Phdr &p : ph) {
            if (p.p_type == PT_LOAD) {
                link_base = std::min<uint64_t>(link_base, p.p_vaddr);
                link_end = std::max<uint64_t>(link_end, p.p_vaddr + p.p_memsz);
            }
        }
    }
    if (link_base == UINT64_MAX || link_end <= link_base) {
        goto out;
    }
    // Rounded in the same way as in find_image, so that offsets from the file and offsets from the
    // loaded module have the same origin.
    link_base &= ~(uint64_t)0xfff;
    sh.resize(eh.e_shnum);
    if (!read_at(f, size, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) {
        sh.clear();
        goto out;
    }
    t->exe_base = module_base;
    t->exe_end = module_base + (link_end - link_base);

    for (const Elf64_Shdr &s : sh) {
        if (s.sh_type == SHT_SYMTAB) {
            symtab = &s;
            break;
        }
    }
    if (!symtab) {
        // A stripped file is told apart from a damaged one: the cleanup at the end keeps this
        // label and replaces the others by "NONE" when no entries were made.
        t->self_check = "NO_COFF";
        goto out;
    }
    // sh_link is the index of the section with the symbols' names. It is checked against the
    // section count before it is used as an index.
    if (symtab->sh_entsize != sizeof(Elf64_Sym) || symtab->sh_link == 0 ||
        symtab->sh_link >= sh.size() || sh[symtab->sh_link].sh_type != SHT_STRTAB) {
        goto out;
    }
    syms.resize(symtab->sh_size / sizeof(Elf64_Sym));
    strings_len = sh[symtab->sh_link].sh_size;
    if (!read_at(f, size, symtab->sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym)) ||
        strings_len == 0 || strings_len > size) {
        goto out;
    }
    strings = static_cast<char *>(g_malloc(strings_len));
    if (!read_at(f, size, sh[symtab->sh_link].sh_offset, strings, strings_len)) {
        goto out;
    }
    // Every name must end inside the table.
    strings[strings_len - 1] = '\0';

    for (size_t i = 0; i < sh.size() && t->exec_range_count < VCPU_PROF_EXEC_RANGES; i++) {
        if ((sh[i].sh_flags & SHF_EXECINSTR) && (sh[i].sh_flags & SHF_ALLOC) && sh[i].sh_size &&
            sh[i].sh_addr >= link_base) {
            // Ranges are kept as offsets from link_base. The test of sh_addr before this keeps the
            // subtraction from wrapping.
            VcpuProfExecRange &r = t->exec_ranges[t->exec_range_count++];
            r.start = sh[i].sh_addr - link_base;
            r.end = r.start + sh[i].sh_size;
        }
    }

    // Stays in place when the anchor is not found or fits neither reading below. The table is
    // still built then, but resolve_host_rip does not use it.
    t->self_check = "MISS";
    for (const Elf64_Sym &s : syms) {
        if (s.st_shndx == 0 || s.st_shndx >= sh.size() || s.st_name >= strings_len) {
            continue;
        }
        const char *name = strings + s.st_name;
        if (strcmp(name, "vcpu_profile_symbol_anchor") != 0 &&
            strcmp(name, "_vcpu_profile_symbol_anchor") != 0) {
            continue;
        }
        uint64_t value = s.st_value - link_base;
        // The anchor decides how symbol values are read. With a section address of 0x1000 and a
        // value of 0x234, "OK" means that the anchor really lies at 0x1234, so section and value
        // are added.
        if (sh[s.st_shndx].sh_addr + value == anchor_rva) {
            t->self_check = "OK";
            break;
        }
        // With the same numbers, an anchor at 0x234 means that the value is already an offset from
        // the image base. adj then applies this reading to each function below.
        if (value == anchor_rva) {
            t->self_check = "ADJ";
            adj = true;
            break;
        }
    }

    list.reserve(4096);
    for (const Elf64_Sym &s : syms) {
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == 0 || s.st_shndx >= sh.size() ||
            s.st_name >= strings_len || !(sh[s.st_shndx].sh_flags & SHF_EXECINSTR)) {
            continue;
        }
        const char *name = strings + s.st_name;
        if (!listed_name(name)) {
            continue;
        }
        uint64_t value = s.st_value - link_base;
        uint64_t rva = adj ? value : sh[s.st_shndx].sh_addr + value;
        if (rva < link_end - link_base) {
            // The entry points into the string table instead of copying the name, so the strings
            // must live as long as the entries.
            list.push_back(PeSymEntry{rva, name});
        }
    }
    if (list.size() >= 2) {
        // Equal addresses are ordered by name, so the choice among aliases is the same in each
        // run: of "foo" and "bar" at one address, "bar" stays.
        std::stable_sort(list.begin(), list.end(), [](const PeSymEntry &a, const PeSymEntry &b) {
            return a.rva != b.rva ? a.rva < b.rva : strcmp(a.name, b.name) < 0;
        });
        // Compacts the list in place: the first entry is kept, and each later one just when its
        // address differs from the last one kept. The size test above guarantees that a first
        // entry exists.
        size_t kept = 1;
        for (size_t i = 1; i < list.size(); i++) {
            if (list[i].rva != list[kept - 1].rva) {
                list[kept++] = list[i];
            }
        }
        list.resize(kept);
    }
    // Room for at least one entry, because g_new returns null for zero elements and the cleanup
    // below takes null entries for an unusable file.
    t->entries = g_new(PeSymEntry, std::max<size_t>(list.size(), 1));
    std::copy(list.begin(), list.end(), t->entries);
    t->count = list.size();
    t->strings = strings;
    // The table owns the strings now; clearing the local pointer turns the g_free below into a
    // no-op. On the failure paths that call releases them.
    strings = nullptr;
out:
    if (!t->entries && strcmp(t->self_check, "NO_COFF") != 0) {
        // Nothing usable: an odd or truncated file.
        t->self_check = "NONE";
        t->exec_range_count = 0;
    }
    g_free(strings);
    fclose(f);
}

// Releases names and entries together, since the entries point into the names. It also works on an
// empty table, as g_free accepts null, and the reset makes a second call harmless.
void pe_sym_table_free(PeSymTable *t)
{
    g_free(t->entries);
    g_free(t->strings);
    *t = PeSymTable{};
}

// Loads dbghelp at run time, so the program works without it. Either the three needed functions
// are found and the session starts, which sets ready, or d is left empty.
void vcpu_dbghelp_init(VcpuDbgHelp *d)
{
    *d = VcpuDbgHelp{};
    d->module = LoadLibraryA("dbghelp.dll");
    if (!d->module) {
        return;
    }
    auto set_options =
        reinterpret_cast<DWORD (*)(DWORD)>(GetProcAddress(d->module, "SymSetOptions"));
    d->SymInitialize = reinterpret_cast<BOOL (*)(HANDLE, const char *, BOOL)>(
        GetProcAddress(d->module, "SymInitialize"));
    d->SymFromAddr = reinterpret_cast<BOOL (*)(HANDLE, ULONGLONG, ULONGLONG *, SYMBOL_INFO *)>(
        GetProcAddress(d->module, "SymFromAddr"));
    d->SymCleanup = reinterpret_cast<BOOL (*)(HANDLE)>(GetProcAddress(d->module, "SymCleanup"));
    if (!d->SymInitialize || !d->SymFromAddr || !d->SymCleanup) {
        FreeLibrary(d->module);
        *d = VcpuDbgHelp{};
        return;
    }
    if (set_options) {
        // Set before SymInitialize, which with TRUE goes through the loaded modules at once.
        // Deferred loading postpones reading their symbols until an address needs them, and names
        // come undecorated.
        set_options(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    }
    if (d->SymInitialize(GetCurrentProcess(), nullptr, TRUE)) {
        d->ready = true;
    } else {
        FreeLibrary(d->module);
        *d = VcpuDbgHelp{};
    }
}

void vcpu_dbghelp_fini(VcpuDbgHelp *d)
{
    // The session is closed while the library is still loaded, because SymCleanup lives in it.
    if (d->ready) {
        d->SymCleanup(GetCurrentProcess());
    }
    if (d->module) {
        FreeLibrary(d->module);
    }
    *d = VcpuDbgHelp{};
}

// Tries the program's own table, then dbghelp, then a module offset, and ends at the first that
// works. The last one needs no symbols, so out has a name in each case. rva becomes the start of
// the named piece, not the sampled address, so that samples from one function look alike.
void resolve_host_rip(const PeSymTable *t, VcpuDbgHelp *d, uint64_t rip, ResolvedSym *out)
{
    *out = ResolvedSym{};
    snprintf(out->mod, sizeof(out->mod), "unknown");
    out->rva = rip;
    HMODULE module = nullptr;
    // The address itself is passed in place of a module name. The handle comes without a
    // reference, so there is none to give back.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<const char *>(rip), &module)) {
        out->is_exe = module == GetModuleHandleA(nullptr);
        out->rva = rip - (uint64_t)(uintptr_t)module;
        char path[4096];
        if (GetModuleFileNameA(module, path, sizeof(path)) > 0) {
            const char *slash = strrchr(path, '/');
            const char *bslash = strrchr(path, '\\');
            // Takes the part after the last separator of either kind: both pointers lie in the
            // same path, and the larger one is further right. Without a separator the whole path
            // is the name.
            const char *name = std::max(slash ? slash + 1 : path, bslash ? bslash + 1 : path);
            snprintf(out->mod, sizeof(out->mod), "%.47s", name);
        }
    }
    // Means "not the program itself", so it is also set when no module was found for the address.
    out->is_os = !out->is_exe;

    if (out->is_exe && t && t->count > 0 && rip >= t->exe_base && rip < t->exe_end &&
        strcmp(t->self_check, "MISS") != 0) {
        uint64_t rva = rip - t->exe_base;
        bool in_range = false;
        for (size_t i = 0; i < t->exec_range_count; i++) {
            in_range |= rva >= t->exec_ranges[i].start && rva < t->exec_ranges[i].end;
        }
        if (in_range) {
            const PeSymEntry *begin = t->entries, *end = t->entries + t->count;
            // Finds the first function that starts after rva; the one before it is the last that
            // starts at or below. With starts at 0x1000 and 0x1400, 0x1234 stops at the second and
            // steps back to the first.
            const PeSymEntry *it = std::upper_bound(
                begin, end, rva, [](uint64_t v, const PeSymEntry &e) { return v < e.rva; });
            if (it != t->entries) {
                --it;
                // The table holds no sizes, so a start more than 0x10000 bytes away is not trusted
                // to contain the address, and dbghelp gets its turn.
                if (rva - it->rva <= 0x10000) {
                    snprintf(out->sym, sizeof(out->sym), "%.95s", it->name);
                    out->rva = it->rva;
                    out->resolution_kind = RESOLVED_PE_SYMBOL;
                    return;
                }
            }
        }
    }

    if (d && d->ready) {
        alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 256];
        auto *info = reinterpret_cast<SYMBOL_INFO *>(buf);
        memset(buf, 0, sizeof(buf));
        // The name is written behind the structure, which is why the buffer has 256 extra bytes.
        // This field must give the size of the structure alone, without them.
        info->SizeOfStruct = sizeof(SYMBOL_INFO);
        info->MaxNameLen = 256;
        ULONGLONG disp = 0;
        if (d->SymFromAddr(GetCurrentProcess(), rip, &disp, info) && info->Name[0]) {
            uint64_t base = out->rva >= disp ? out->rva - disp : 0;
            // Far from the nearest symbol the name alone would mislead, so the distance is added,
            // rounded down to 256 bytes to keep samples grouped. A distance of 0x345 becomes
            // "+0x300", while 0x1ff still gives the plain name.
            if (disp > 511) {
                uint64_t rounded = disp & ~(uint64_t)255;
                snprintf(out->sym, sizeof(out->sym), "%.72s+0x%llx", info->Name,
                         (unsigned long long)rounded);
                out->rva = base + rounded;
            } else {
                snprintf(out->sym, sizeof(out->sym), "%.95s", info->Name);
                out->rva = base;
            }
            out->resolution_kind = RESOLVED_DBGHELP;
            return;
        }
    }

    // Cells of 64 bytes let nearby samples share a bucket: offset 0x12f7 becomes 0x12c0. Without a
    // module this is the rounded address itself.
    out->rva &= ~(uint64_t)63;
    snprintf(out->sym, sizeof(out->sym), "%s+0x%llx", out->mod, (unsigned long long)out->rva);
    out->resolution_kind = RESOLVED_MODULE_OFFSET;
}

// ---- The report ---------------------------------------------------------------

namespace
{

struct SymBucket {
    char sym[96];
    char mod[48];
    uint64_t rva;
    uint32_t count;
};

// Buckets keyed by symbol, in the order they were first met.
struct SymBuckets {
    std::vector<SymBucket> list;
    std::unordered_map<std::string, size_t> index;
};

// The index maps a name to a position in the list and not to a pointer, because the list moves
// when it grows. A new name gets the present list size, which is the slot filled next. Symbols
// with the same name in two modules share a bucket and show the module and rva met first.
void sym_bucket_add(SymBuckets *b, const char *sym, const char *mod, uint64_t rva)
{
    auto [it, fresh] = b->index.try_emplace(sym, b->list.size());
    if (fresh) {
        SymBucket nb = {};
        snprintf(nb.sym, sizeof(nb.sym), "%s", sym);
        snprintf(nb.mod, sizeof(nb.mod), "%s", mod);
        nb.rva = rva;
        b->list.push_back(nb);
    }
    b->list[it->second].count++;
}

struct OsCallerBucket {
    char call[256];
    uint32_t count;
};

struct JitPcBucket {
    uint64_t key;
    uint32_t guest_pc;
    uint8_t cpl;
    uint32_t count;
};

struct JitBuckets {
    std::vector<JitPcBucket> list;
    std::unordered_map<uint64_t, size_t> index;
};

void jit_bucket_add(JitBuckets *b, uint32_t guest_pc, uint8_t cpl)
{
    // Level and address together form the key, so one guest address at two levels gives two
    // buckets. Level 3 at 0x401230 becomes 0x300401230; the cast widens the level before the
    // shift.
    uint64_t key = (uint64_t)cpl << 32 | guest_pc;
    auto [it, fresh] = b->index.try_emplace(key, b->list.size());
    if (fresh) {
        b->list.push_back(JitPcBucket{key, guest_pc, cpl, 0});
    }
    b->list[it->second].count++;
}

// Larger counts first, then by name. Names are unique within a set of buckets, so the order is
// fixed although std::sort is not stable.
bool sym_bucket_before(const SymBucket &a, const SymBucket &b)
{
    if (a.count != b.count) {
        return a.count > b.count;
    }
    return strcmp(a.sym, b.sym) < 0;
}

bool os_caller_before(const OsCallerBucket &a, const OsCallerBucket &b)
{
    if (a.count != b.count) {
        return a.count > b.count;
    }
    return strcmp(a.call, b.call) < 0;
}

bool jit_bucket_before(const JitPcBucket &a, const JitPcBucket &b)
{
    if (a.count != b.count) {
        return a.count > b.count;
    }
    return a.guest_pc < b.guest_pc;
}

double pct(uint64_t part, uint64_t whole)
{
    return whole ? 100.0 * (double)part / whole : 0.0;
}

// Sorts a copy, so the buckets keep the order in which they were met. A null phase stands for the
// whole capture, and total is the base of the percentages.
void print_top_buckets(const SymBuckets &b, uint64_t total, const char *prefix, const char *phase,
                       size_t limit)
{
    std::vector<SymBucket> sorted = b.list;
    std::sort(sorted.begin(), sorted.end(), sym_bucket_before);
    for (size_t i = 0; i < std::min(limit, sorted.size()); i++) {
        const SymBucket &e = sorted[i];
        if (phase) {
            fprintf(stderr, "%s phase=%s rank=%zu samples=%u pct=%.2f%% sym=%s mod=%s rva=0x%llx\n",
                    prefix, phase, i + 1, e.count, pct(e.count, total), e.sym, e.mod,
                    (unsigned long long)e.rva);
        } else {
            fprintf(stderr, "%s rank=%zu samples=%u pct=%.2f%% sym=%s mod=%s rva=0x%llx\n", prefix,
                    i + 1, e.count, pct(e.count, total), e.sym, e.mod, (unsigned long long)e.rva);
        }
    }
}

void print_top_jit(const JitBuckets &b, uint64_t jit_total, uint64_t phase_total, const char *phase)
{
    if (b.list.empty() || jit_total == 0) {
        return;
    }
    std::vector<JitPcBucket> sorted = b.list;
    std::sort(sorted.begin(), sorted.end(), jit_bucket_before);
    for (size_t i = 0; i < std::min<size_t>(15, sorted.size()); i++) {
        const JitPcBucket &e = sorted[i];
        fprintf(stderr,
                "OMBRIX-PROF-JIT phase=%s rank=%zu samples=%u pct_jit=%.2f%% pct_all=%.2f%% "
                "cpl=%u guest_pc=0x%08x\n",
                phase, i + 1, e.count, pct(e.count, jit_total), pct(e.count, phase_total),
                (unsigned)e.cpl, e.guest_pc);
    }
}

struct SecSummary {
    uint32_t samples = 0;
    uint32_t jit = 0;
    uint32_t jit_cpl0 = 0;
    uint32_t zuvo_c = 0;
    uint32_t os_dll = 0;
    // Starts at the largest value, so that the first sample of the second replaces it.
    uint32_t frame_min = 0xFFFFFFFFu;
    uint32_t frame_max = 0;
    // Frames presented in this second. The report sorts seconds into fast and slow by this number.
    uint32_t df = 0;
    SymBuckets syms;
};

struct PhaseCounts {
    uint32_t samples = 0;
    uint32_t jit = 0;
    uint32_t jit_cpl0 = 0;
    uint32_t zuvo_c = 0;
    uint32_t os_dll = 0;
};

// The two biggest buckets of a second; an earlier bucket keeps its place
// on equal counts.
void top_two(const SymBuckets &b, const SymBucket **first, const SymBucket **second)
{
    *first = *second = nullptr;
    for (const SymBucket &e : b.list) {
        // A new leader pushes the old one to second place. Counts of 5, 9 and 7 give 5, then 9 and
        // 5, then 9 and 7. The results point into the list, so it must not grow while they are in
        // use.
        if (!*first || e.count > (*first)->count) {
            *second = *first;
            *first = &e;
        } else if (!*second || e.count > (*second)->count) {
            *second = &e;
        }
    }
}

void print_phase(const char *phase, uint32_t secs, uint64_t frames, const PhaseCounts &c)
{
    fprintf(stderr,
            "OMBRIX-PROF-PHASE phase=%s secs=%u frames=%u samples=%u jit=%.1f%% cpl0=%.1f%% "
            "zuvo_c=%.1f%% os=%.1f%%\n",
            phase, secs, (unsigned)frames, c.samples, pct(c.jit, c.samples),
            pct(c.jit_cpl0, c.samples), pct(c.zuvo_c, c.samples), pct(c.os_dll, c.samples));
}

} // namespace

// Runs after the sampler has ended. The counter timeline is printed first, as it does not depend
// on samples. One pass over the samples then finds the frame range of each second, from which the
// frame counts follow; a second pass needs these counts to assign each sample to a fast or slow
// phase while it fills the buckets.
void vcpu_profile_report(VcpuProfState *st)
{
    long long duration_ms = st->stop_us > st->start_us ? (st->stop_us - st->start_us) / 1000 : 0;
    PeSymTable table;
    {
        HMODULE main_module = GetModuleHandleA(nullptr);
        auto anchor = (uint64_t)(uintptr_t)&vcpu_profile_symbol_anchor;
        char path[4096];
        if (main_module && anchor >= (uint64_t)(uintptr_t)main_module &&
            GetModuleFileNameA(main_module, path, sizeof(path)) > 0) {
            // The anchor's offset from the module base goes along, so that the loader can check
            // the file's symbols against the running program.
            pe_sym_table_load(&table, path, (uint64_t)(uintptr_t)main_module,
                              anchor - (uint64_t)(uintptr_t)main_module);
        }
    }
    VcpuDbgHelp dbghelp;
    vcpu_dbghelp_init(&dbghelp);

    // The last booked second is included: after second 7 there are 8 rows.
    uint32_t secs = std::min<uint32_t>(st->tcg_last_sec + 1, VCPU_PROF_TIMELINE_SECS);
    for (uint32_t s = 0; s < secs; s++) {
        const uint64_t *d = st->tcg_sec_delta[s];
        bool any = st->tcg_sec_exec_work[s] != 0;
        for (int i = 0; i < VCPU_PROF_TCG_COUNTERS; i++) {
            any |= d[i] != 0;
        }
        if (any) {
            // The positions in d follow tcg_counters; a change of order there needs the same
            // change here.
            fprintf(stderr,
                    "OMBRIX-PROF-TCG-SEC sec=%u tb_gen=%llu tb_exec_loops=%llu tb_exec_work=%llu "
                    "cpu_exception=%llu cpu_interrupt=%llu tlb_fill=%llu mmio_bzl_wait=%llu "
                    "pio_in=%llu pio_out=%llu\n",
                    s, (unsigned long long)d[0], (unsigned long long)d[1],
                    (unsigned long long)st->tcg_sec_exec_work[s], (unsigned long long)d[2],
                    (unsigned long long)d[3], (unsigned long long)d[4], (unsigned long long)d[5],
                    (unsigned long long)d[6], (unsigned long long)d[7]);
        }
    }

    const uint32_t n = st->sample_count;
    if (n == 0) {
        fprintf(stderr,
                "OMBRIX-PROF-META samples=0 duration_ms=%lld sample_cap=%u sample_cap_hit=%u "
                "timeline_cap_secs=%u timeline_cap_hit=%u sampled_sec_max=none pe_syms=%zu "
                "self_check=%s dbghelp=%d\n",
                duration_ms, VCPU_PROF_SAMPLE_CAP, (unsigned)st->sample_cap_hit,
                VCPU_PROF_TIMELINE_SECS, (unsigned)st->timeline_cap_hit, table.count,
                table.self_check, dbghelp.ready ? 1 : 0);
        vcpu_dbghelp_fini(&dbghelp);
        pe_sym_table_free(&table);
        return;
    }

    uint32_t max_sec = 0;
    for (uint32_t i = 0; i < n; i++) {
        max_sec = std::max<uint32_t>(max_sec, st->samples[i].sec);
    }
    max_sec = std::min(max_sec, last_sec);
    std::vector<SecSummary> sec(max_sec + 1);
    std::vector<bool> has(max_sec + 1, false);
    for (uint32_t i = 0; i < n; i++) {
        const VcpuProfSample &s = st->samples[i];
        uint32_t k = std::min<uint32_t>(s.sec, max_sec);
        has[k] = true;
        sec[k].frame_min = std::min(sec[k].frame_min, s.frame);
        sec[k].frame_max = std::max(sec[k].frame_max, s.frame);
    }
    {
        bool seen = false;
        uint32_t prev_max = 0;
        for (uint32_t k = 0; k <= max_sec; k++) {
            if (!has[k]) {
                continue;
            }
            // Second 0 has no predecessor, so its frames are the span between its own lowest and
            // highest number.
            if (k == 0) {
                sec[k].df = sec[k].frame_max - sec[k].frame_min;
            } else {
                // Counts from the highest frame of the last second that has samples: 120 there and
                // 165 here give 45. Frames of skipped seconds in between are added to this one,
                // and a count that went backwards gives 0.
                uint32_t prev = seen ? prev_max : 0;
                sec[k].df = sec[k].frame_max > prev ? sec[k].frame_max - prev : 0;
            }
            seen = true;
            prev_max = sec[k].frame_max;
        }
    }

    uint32_t jit = 0, jit_cpl0 = 0, jit_cpl3 = 0, zuvo_c = 0, os_dll = 0, halted = 0;
    uint32_t host_pe = 0, host_dbghelp = 0, host_unresolved = 0, jit_pc_zero = 0;
    SymBuckets all, high, low;
    JitBuckets jit_all, jit_low;
    std::vector<OsCallerBucket> callers;
    std::unordered_map<std::string, size_t> caller_index;
    PhaseCounts high_c, low_c;
    std::unordered_map<uint64_t, ResolvedSym> cache;
    auto resolve = [&](uint64_t rip) -> const ResolvedSym & {
        // Each address is resolved once. References into an unordered_map stay valid when it
        // grows, so handing one out is fine while more addresses are added.
        auto [it, fresh] = cache.try_emplace(rip);
        if (fresh) {
            resolve_host_rip(&table, &dbghelp, rip, &it->second);
        }
        return it->second;
    };

    for (uint32_t i = 0; i < n; i++) {
        const VcpuProfSample &s = st->samples[i];
        SecSummary &ss = sec[std::min<uint32_t>(s.sec, max_sec)];
        // More than 4 frames in the second is the fast phase, fewer is the slow one. Samples from
        // a second with exactly 4 belong to neither but still count in the totals. pc and pb must
        // use the same limits.
        PhaseCounts *pc = ss.df > 4 ? &high_c : ss.df < 4 ? &low_c : nullptr;
        SymBuckets *pb = ss.df > 4 ? &high : ss.df < 4 ? &low : nullptr;
        ss.samples++;
        if (pc) {
            pc->samples++;
        }
        halted += s.halted != 0;
        if (s.in_jit) {
            jit++;
            ss.jit++;
            jit_pc_zero += s.guest_pc == 0;
            // Translated code has no host symbol, so these two labels take the place of a name and
            // its samples skip the resolver.
            const char *label = s.cpl == 0 ? "[TCG_JIT_CPL0]" : "[TCG_JIT_CPL3]";
            if (s.cpl == 0) {
                jit_cpl0++;
                ss.jit_cpl0++;
            } else {
                jit_cpl3++;
            }
            if (pc) {
                pc->jit++;
                pc->jit_cpl0 += s.cpl == 0;
            }
            sym_bucket_add(&all, label, "tcg-jit", 0);
            sym_bucket_add(&ss.syms, label, "tcg-jit", 0);
            if (pb) {
                sym_bucket_add(pb, label, "tcg-jit", 0);
            }
            // Groups guest addresses by 16 bytes: 0x8010123f counts under 0x80101230.
            jit_bucket_add(&jit_all, s.guest_pc & ~15u, s.cpl);
            if (pb == &low) {
                jit_bucket_add(&jit_low, s.guest_pc & ~15u, s.cpl);
            }
            continue;
        }
        const ResolvedSym r = resolve(s.rip);
        host_pe += r.resolution_kind == RESOLVED_PE_SYMBOL;
        host_dbghelp += r.resolution_kind == RESOLVED_DBGHELP;
        host_unresolved += r.resolution_kind == RESOLVED_MODULE_OFFSET;
        if (r.is_exe) {
            zuvo_c++;
            ss.zuvo_c++;
            if (pc) {
                pc->zuvo_c++;
            }
        } else {
            os_dll++;
            ss.os_dll++;
            if (pc) {
                pc->os_dll++;
            }
            // Zero when the stack was not read, for instance because the information block was not
            // found; the sample then counts without a caller.
            if (s.caller_rip) {
                char call[256];
                if (s.caller_in_jit) {
                    snprintf(call, sizeof(call), "%.40s!%.80s<-TCG_JIT", r.mod, r.sym);
                } else {
                    const ResolvedSym &c = resolve(s.caller_rip);
                    if (c.is_exe) {
                        snprintf(call, sizeof(call), "%.40s!%.80s<-%.80s", r.mod, r.sym, c.sym);
                    } else {
                        // The precisions add up to at most 228 characters with the separators, so
                        // the line fits into its 256 bytes uncut.
                        snprintf(call, sizeof(call), "%.40s!%.72s<-%.40s!%.72s", r.mod, r.sym,
                                 c.mod, c.sym);
                    }
                }
                auto [it, fresh] = caller_index.try_emplace(call, callers.size());
                if (fresh) {
                    OsCallerBucket b = {};
                    snprintf(b.call, sizeof(b.call), "%s", call);
                    callers.push_back(b);
                }
                callers[it->second].count++;
            }
        }
        sym_bucket_add(&all, r.sym, r.mod, r.rva);
        sym_bucket_add(&ss.syms, r.sym, r.mod, r.rva);
        if (pb) {
            sym_bucket_add(pb, r.sym, r.mod, r.rva);
        }
    }

    uint32_t high_secs = 0, low_secs = 0;
    uint64_t high_frames = 0, low_frames = 0;
    // Applies the same limit of 4 as the sample pass, so the seconds and frames of a phase match
    // its samples.
    for (uint32_t k = 0; k <= max_sec; k++) {
        if (sec[k].samples == 0) {
            continue;
        }
        if (sec[k].df > 4) {
            high_secs++;
            high_frames += sec[k].df;
        } else if (sec[k].df < 4) {
            low_secs++;
            low_frames += sec[k].df;
        }
    }

    fprintf(stderr,
            "OMBRIX-PROF-META samples=%u duration_ms=%lld jit=%u(%.1f%%) jit_cpl0=%u(%.1f%%) "
            "jit_cpl3=%u(%.1f%%) zuvo_c=%u(%.1f%%) os_dll=%u(%.1f%%) halted=%u(%.1f%%) "
            "host_pe=%u host_dbghelp=%u host_unresolved=%u jit_guest_pc_zero=%u sample_cap=%u "
            "sample_cap_hit=%u timeline_cap_secs=%u timeline_cap_hit=%u sampled_sec_max=%u "
            "pe_syms=%zu self_check=%s dbghelp=%d\n",
            n, duration_ms, jit, pct(jit, n), jit_cpl0, pct(jit_cpl0, n), jit_cpl3,
            pct(jit_cpl3, n), zuvo_c, pct(zuvo_c, n), os_dll, pct(os_dll, n), halted,
            pct(halted, n), host_pe, host_dbghelp, host_unresolved, jit_pc_zero,
            VCPU_PROF_SAMPLE_CAP, (unsigned)st->sample_cap_hit, VCPU_PROF_TIMELINE_SECS,
            (unsigned)st->timeline_cap_hit, max_sec, table.count, table.self_check,
            dbghelp.ready ? 1 : 0);

    for (uint32_t k = 0; k <= max_sec; k++) {
        const SecSummary &ss = sec[k];
        if (ss.samples == 0) {
            continue;
        }
        const SymBucket *t1, *t2;
        top_two(ss.syms, &t1, &t2);
        fprintf(stderr,
                "OMBRIX-PROF-SEC sec=%u df=%u samples=%u jit=%.1f%% cpl0=%.1f%% zuvo_c=%.1f%% "
                "os=%.1f%% top1=%s(%.1f%%) top2=%s(%.1f%%)\n",
                k, ss.df, ss.samples, pct(ss.jit, ss.samples), pct(ss.jit_cpl0, ss.samples),
                pct(ss.zuvo_c, ss.samples), pct(ss.os_dll, ss.samples), t1 ? t1->sym : "none",
                t1 ? pct(t1->count, ss.samples) : 0.0, t2 ? t2->sym : "none",
                t2 ? pct(t2->count, ss.samples) : 0.0);
    }

    print_top_buckets(all, n, "OMBRIX-PROF-TOP", nullptr, 30);

    // The first percentage is a share of the whole capture, the second a share of the samples
    // outside the program.
    if (!callers.empty() && os_dll > 0) {
        std::sort(callers.begin(), callers.end(), os_caller_before);
        for (size_t i = 0; i < std::min<size_t>(15, callers.size()); i++) {
            fprintf(stderr,
                    "OMBRIX-PROF-OS-CALLER rank=%zu samples=%u pct=%.2f%% os_pct=%.2f%% call=%s\n",
                    i + 1, callers[i].count, pct(callers[i].count, n),
                    pct(callers[i].count, os_dll), callers[i].call);
        }
    }

    if (high_c.samples) {
        print_phase("high_fps", high_secs, high_frames, high_c);
        print_top_buckets(high, high_c.samples, "OMBRIX-PROF-PHASE-TOP", "high_fps", 15);
    }
    if (low_c.samples) {
        print_phase("low_fps", low_secs, low_frames, low_c);
        print_top_buckets(low, low_c.samples, "OMBRIX-PROF-PHASE-TOP", "low_fps", 15);
        // The table for the whole capture is printed in both branches; with slow seconds it comes
        // after their summary and before their own table.
        print_top_jit(jit_all, jit, n, "all");
        if (low_c.jit) {
            print_top_jit(jit_low, low_c.jit, low_c.samples, "low_fps");
        }
    } else {
        print_top_jit(jit_all, jit, n, "all");
    }

    // The buckets and the cache hold copies of the names, but resolving needs both objects, so
    // they are released after the last lookup.
    vcpu_dbghelp_fini(&dbghelp);
    pe_sym_table_free(&table);
}
