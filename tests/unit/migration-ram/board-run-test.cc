// The whole machine through a stream and back while a guest program runs:
// the default PC board with 128 MiB of RAM and the JIT accelerator runs a
// small 32-bit program that fills windows of RAM with patterns round after
// round and writes each round's number to a port.  Stopped in the middle,
// its state (devices and RAM) goes into a temporary file as a snapshot
// writes it; the machine is reset, its RAM cleared and the file loaded.
// Then the same with the state saved while the program runs, as a
// migration does: pages the guest's translated code stores into after
// they were sent must travel again after the final dirty sync.
// RAM must equal what was saved, and the program must go on to its end as
// if nothing had happened: every round number once, in order, and the
// final patterns where the program leaves them.  The independent decoder
// of the stream rebuilds the same RAM from the file.  A board can be built once
// per process, so everything runs in one child.
#include "util/osdep.h"
#include "accel/accel.h"
#include "exec/cpu-common.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/i386/pc.h"
#include "io/channel-file.h"
#include "migration/global_state.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "target/i386/cpu.h"
#include "target/i386/gdbstub.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/main-loop.h"
#include "util/yank.h"
#include "zom/object.h"

#include "hw_i386/board-fixture.h"
#include "migration/board-build.h"
#include "target-i386-run/run-machine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t kRamSize = 128u << 20;
constexpr uint16_t kOutPort = 0xe9;
constexpr int kRounds = 160;
constexpr uint32_t kWindowBase = 16u << 20;
constexpr uint32_t kWindowSize = 4u << 20;
constexpr int kWindows = 8;

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "%s\n", why.c_str());
    exit(2);
}

// What the program wrote to its port.
std::mutex out_lock;
std::vector<uint8_t> out_bytes;

std::vector<uint8_t> output()
{
    std::lock_guard<std::mutex> g(out_lock);
    return out_bytes;
}

const MemoryRegionOps out_port_ops = {
    .read = [](void *, hwaddr, unsigned) -> uint64_t { return 0xff; },
    .write =
        [](void *, hwaddr, uint64_t data, unsigned) {
            std::lock_guard<std::mutex> g(out_lock);
            out_bytes.push_back(uint8_t(data));
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Round r fills window r % 8 (4 MiB from 16 MiB up) with the dwords
// address ^ r * 0x01010101, then writes r to the port; after the last
// round the CPU halts with interrupts off.
std::string program()
{
    return boot_prologue() + R"(
main:
    xor ebx, ebx
round:
    mov edi, ebx
    and edi, 7
    shl edi, 22
    add edi, 0x1000000
    mov edx, ebx
    imul edx, edx, 0x01010101
    mov ecx, 0x100000
fill:
    mov eax, edi
    xor eax, edx
    mov [edi], eax
    add edi, 4
    dec ecx
    jnz fill
    mov al, bl
    out 0xe9, al
    inc ebx
    cmp ebx, )" + std::to_string(kRounds) +
           R"(
    jb round
    cli
halt:
    hlt
    jmp halt
)";
}

// The default PC board at 128 MiB as start-up builds it, with the JIT
// accelerator, so that its CPU runs; the big lock stays taken.
void build_running_board()
{
    build_board(kRamSize, true);

    MemoryRegion *port = g_new0(MemoryRegion, 1);
    memory_region_init_io(port, nullptr, &out_port_ops, nullptr, "test-out", 1);
    memory_region_add_subregion_overlap(get_system_io(), kOutPort, port, 10);
}

CPUX86State *board_cpu()
{
    CPUState *cs = ZTAILQ_FIRST(&cpus_queue);
    if (!cs) {
        fail("the board has no CPU");
    }
    return &X86_CPU(cs)->env;
}

RAMBlock *guest_ram()
{
    RAMBlock *rb = zuvo_ram_block_by_name("pc.ram");
    if (!rb || rb->used_length != kRamSize) {
        fail("no 128 MiB block \"pc.ram\"");
    }
    return rb;
}

// Lets the vCPU run (the big lock released) until PRED holds or about
// SECONDS pass; the machine stays running.
template <typename Pred> bool run_until(Pred pred, int seconds)
{
    for (int i = 0; i < seconds * 2000; i++) {
        if (pred()) {
            return true;
        }
        bzl_unlock();
        g_usleep(500);
        bzl_lock();
        main_loop_wait(true);
    }
    return pred();
}

// The vCPU thread owns its halted flag and EFLAGS while the machine runs;
// they are read here only with the machine stopped (the stop waits until
// the vCPU has left guest code).
bool halted()
{
    CPUState *cs = ZTAILQ_FIRST(&cpus_queue);
    return cs->halted && !(board_cpu()->eflags & IF_MASK);
}

// While the machine runs: the program has written its last round and,
// with the machine stopped to look, halted with interrupts off.  Leaves
// the machine stopped when it has.
bool ended()
{
    if (output().size() < size_t(kRounds)) {
        return false;
    }
    vm_stop(RUN_STATE_PAUSED);
    if (halted()) {
        return true;
    }
    vm_start();
    return false;
}

std::string temp_path()
{
    char path[] = "/tmp/ram-board-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        fail("no temporary file");
    }
    close(fd);
    return path;
}

// A stream over the file at PATH, for writing (truncated) or reading.
ZUVOFile *open_stream(const std::string &path, bool output)
{
    Error *err = nullptr;
    ZIOChannelFile *ioc = zio_channel_file_new_path(
        path.c_str(), output ? O_WRONLY | O_TRUNC : O_RDONLY, 0600, &err);
    if (!ioc) {
        fail(std::string("cannot open the stream file: ") + error_get_pretty(err));
    }
    ZUVOFile *f = output ? zuvo_file_new_output(ZIO_CHANNEL(ioc))
                         : zuvo_file_new_input(ZIO_CHANNEL(ioc));
    object_unref(OBJECT(ioc));
    return f;
}

void save_to(const std::string &path)
{
    Error *err = nullptr;
    ZUVOFile *f = open_stream(path, true);
    global_state_store();
    bool ok = zuvo_savevm_state_all(f, &err);
    if (zuvo_fclose(f) < 0 || !ok) {
        fail(std::string("save failed: ") + (err ? error_get_pretty(err) : "close"));
    }
}

void load_from(const std::string &path)
{
    Error *err = nullptr;
    ZUVOFile *f = open_stream(path, false);
    // As an incoming migration from a file does: the channel can be cut
    // by "yank", so it is registered and unregistered with the stream.
    if (!yank_register_instance(migration_yank_instance(), &err)) {
        fail(error_get_pretty(err));
    }
    migration_ioc_register_yank(zuvo_file_get_ioc(f));
    MigrationIncomingState *mis = migration_incoming_get_current();
    mis->from_src_file = f;
    int ret = zuvo_loadvm_state(f, &err);
    migration_incoming_state_destroy();
    if (ret < 0) {
        fail(std::string("load failed: ") + (err ? error_get_pretty(err) : "?"));
    }
}

// The dword the program leaves at ADDR of window W after all rounds.
uint32_t final_dword(int w, uint32_t addr)
{
    int last = w + (kRounds - 1 - w) / kWindows * kWindows;
    return addr ^ uint32_t(last) * 0x01010101u;
}

// Starts the program from its first instruction: real mode at
// 0:RUN_BOOT_ORIGIN instead of the firmware's reset vector.
void start_program()
{
    {
        std::lock_guard<std::mutex> g(out_lock);
        out_bytes.clear();
    }
    zuvo_system_reset(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET);
    CPUX86State *env = board_cpu();
    cpu_x86_load_seg_cache(env, R_CS, 0, 0, 0xffff,
                           DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_R_MASK | DESC_A_MASK);
    env->eip = RUN_BOOT_ORIGIN;
    vm_start();
}

// The stopped machine reset, its RAM cleared, PATH loaded: RAM must equal
// SAVED and the CPU's round counter EBX.
void reset_clear_and_load(const std::string &path, const std::vector<uint8_t> &saved,
                          uint32_t ebx)
{
    RAMBlock *ram = guest_ram();
    CPUX86State *env = board_cpu();
    zuvo_system_reset(SHUTDOWN_CAUSE_SNAPSHOT_LOAD);
    if (env->eip != 0xfff0) {
        fail("the reset left the CPU as it was");
    }
    memset(ram->host, 0, kRamSize);
    load_from(path);
    unlink(path.c_str());
    if (memcmp(ram->host, saved.data(), kRamSize) != 0) {
        size_t at = 0;
        while (ram->host[at] == saved[at]) {
            at++;
        }
        fail("RAM differs after the load at 0x" + std::to_string(at));
    }
    if (uint32_t(env->regs[R_EBX]) != ebx) {
        fail("the CPU's registers did not come back");
    }
}

// Runs the loaded machine to the program's end: every round written once
// and in order over the save, and the final patterns in place.
void goes_on_to_the_end()
{
    vm_start();
    if (!run_until(ended, 300)) {
        fail("the program did not end after the load: " + std::to_string(output().size()) +
             " rounds");
    }
    std::vector<uint8_t> out = output();
    std::vector<uint8_t> want;
    for (int r = 0; r < kRounds; r++) {
        want.push_back(uint8_t(r));
    }
    if (out != want) {
        std::string got;
        for (uint8_t b : out) {
            got += std::to_string(b) + " ";
        }
        fail("the rounds written: " + got);
    }
    RAMBlock *ram = guest_ram();
    for (int w = 0; w < kWindows; w++) {
        uint32_t base = kWindowBase + uint32_t(w) * kWindowSize;
        for (uint32_t a = base; a < base + kWindowSize; a += 4) {
            uint32_t v;
            memcpy(&v, ram->host + a, 4);
            if (v != final_dword(w, a)) {
                fail("window " + std::to_string(w) + " holds a wrong pattern at " +
                     std::to_string(a));
            }
        }
    }
}

// The independent decoder rebuilds the guest RAM from the stream at PATH
// and compares it with RAM dumped as pmemsave writes it (from address 0).
void decoder_agrees(const std::string &path, const std::vector<uint8_t> &ram)
{
    const std::string dump = temp_path();
    FILE *fh = fopen(dump.c_str(), "wb");
    if (!fh || fwrite(ram.data(), 1, kRamSize, fh) != kRamSize || fclose(fh)) {
        fail("cannot write the memory dump");
    }
    std::string cmd = std::string("/usr/bin/python3 " ZUVO_SOURCE_DIR
                                  "/tests/functional/migration_stream.py --ram-compare pc.ram ") +
                      dump + " " + path + " >&2";
    int status = system(cmd.c_str());
    unlink(dump.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the decoder's status is " + std::to_string(status));
    }
}

// A save while the program runs, as a migration writes it: setup and
// iterations with the vCPU storing into RAM through translated code, then
// the stop, the final exact query (the last dirty sync) and completion.
// Returns the rounds the program wrote during the iterations.
size_t save_live_to(const std::string &path, std::vector<uint8_t> *ram_at_stop, uint32_t *ebx)
{
    Error *err = nullptr;
    ZUVOFile *f = open_stream(path, true);
    MigrationState *ms = migrate_get_current();
    if (migrate_init(ms, &err) < 0) {
        fail(error_get_pretty(err));
    }
    ms->to_dst_file = f;
    migration_rate_set(0);
    SaveVMOptions opts;
    global_state_store();
    if (!zuvo_savevm_state_header(f, &opts, &err) || zuvo_savevm_state_do_setup(f, &err) < 0) {
        fail(std::string("setup failed: ") + error_get_pretty(err));
    }
    const size_t at_setup = output().size();
    int iterations = 0;
    while (iterations < 2 || output().size() < at_setup + 4) {
        if (iterations > 100000 || output().size() >= size_t(kRounds)) {
            fail("the program ended during the iterations");
        }
        zuvo_savevm_state_iterate(f, false);
        iterations++;
        bzl_unlock();
        g_usleep(200);
        bzl_lock();
    }
    const size_t during = output().size() - at_setup;
    vm_stop(RUN_STATE_FINISH_MIGRATE);
    *ebx = uint32_t(board_cpu()->regs[R_EBX]);
    ram_at_stop->assign(guest_ram()->host, guest_ram()->host + kRamSize);
    MigPendingData pending;
    if (!zuvo_savevm_query_pending_final(&pending, &err) ||
        !zuvo_savevm_state_complete_precopy(f, &err)) {
        fail(std::string("completion failed: ") + (err ? error_get_pretty(err) : "?"));
    }
    zuvo_savevm_state_cleanup();
    migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_COMPLETED);
    ms->to_dst_file = nullptr;
    if (zuvo_fclose(f) < 0) {
        fail("the stream file did not close");
    }
    if (pending.precopy_bytes == 0) {
        fail("the final sync found no page written after its send");
    }
    return during;
}

void run_save_reset_load()
{
    build_running_board();
    RAMBlock *ram = guest_ram();
    std::string error;
    std::vector<uint8_t> code = nasm_assemble_in(g_get_tmp_dir(), program(), &error);
    if (code.empty()) {
        fail(error);
    }
    memcpy(ram->host + RUN_BOOT_ORIGIN, code.data(), code.size());

    // A snapshot of the stopped machine.
    start_program();
    if (!run_until([] { return output().size() >= 6; }, 120)) {
        fail("the program wrote " + std::to_string(output().size()) + " rounds");
    }
    vm_stop(RUN_STATE_SAVE_VM);
    const size_t rounds_before = output().size();
    if (rounds_before >= size_t(kRounds) || halted()) {
        fail("the program ended before the save");
    }
    const uint32_t ebx = uint32_t(board_cpu()->regs[R_EBX]);
    const std::vector<uint8_t> saved_ram(ram->host, ram->host + kRamSize);
    const std::string path = temp_path();
    save_to(path);
    struct stat st;
    stat(path.c_str(), &st);
    decoder_agrees(path, saved_ram);
    reset_clear_and_load(path, saved_ram, ebx);
    goes_on_to_the_end();

    // The same program saved while it runs.
    start_program();
    if (!run_until([] { return output().size() >= 2; }, 120)) {
        fail("the program wrote " + std::to_string(output().size()) + " rounds");
    }
    std::vector<uint8_t> ram_at_stop;
    uint32_t live_ebx = 0;
    const std::string live_path = temp_path();
    size_t during = save_live_to(live_path, &ram_at_stop, &live_ebx);
    if (output().size() >= size_t(kRounds)) {
        fail("the program ended before the live save completed");
    }
    reset_clear_and_load(live_path, ram_at_stop, live_ebx);
    goes_on_to_the_end();

    fprintf(stderr,
            "saved after %zu of %d rounds, %lld bytes of stream; %zu rounds written during a "
            "live save\n",
            rounds_before, kRounds, (long long)st.st_size, during);
    exit(0);
}

} // namespace

TEST(RamBoardDeathTest, RunningProgramGoesOnAfterSaveResetAndLoad)
{
    EXPECT_EXIT(run_save_reset_load(), testing::ExitedWithCode(0), "saved after [0-9]+ of 160 rounds, [0-9]+ bytes of stream; [0-9]+ rounds written during a live save");
}
