// The device-state stream reader: header and configuration checks, load
// setup, the record loop with its footer checks, the commands, the load
// threads, and the description after the end byte.  The stream is
// outside input: every count and length is checked before it is used,
// and a nested packaged stream costs no more memory than its bytes.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "hw/core/boards.h"
#include "io/channel-buffer.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/coroutine.h"
#include "util/lockable.h"
#include "util/thread-pool.h"
#include "zom/object.h"

namespace
{
// The index is the command number, so the order of the names has to follow the MIG_CMD_ constants
// and match command_lengths below entry by entry. process_command takes a name from here for its
// bad-length message, after checking that the number lies inside both tables.
const char *const command_names[MIG_CMD_MAX] = {
    "INVALID",      "OPEN_RETURN_PATH",     "PING",     "POSTCOPY_ADVISE", "POSTCOPY_LISTEN",
    "POSTCOPY_RUN", "POSTCOPY_RAM_DISCARD", "PACKAGED", "ENABLE_COLO",     "POSTCOPY_RESUME",
    "RECV_BITMAP",  "SWITCHOVER_START",
};
// Payload lengths of the fixed-length commands; -1 for variable.
const int command_lengths[MIG_CMD_MAX] = {-1, 0, 4, -1, 0, 0, -1, 4, 0, 0, -1, 0};

// A packaged body is read in pieces of this size, so that the buffer
// grows with the bytes that actually arrive.
constexpr size_t kPackagedChunk = 64 * 1024;
// How often a package waiting for the preempt channel looks again.
constexpr int64_t kPreemptPollNs = 1000 * 1000;

// A footer is the byte ZUVO_VM_SECTION_FOOTER followed by the section id once more, compared here
// with the id stored in the entry by load_start_or_full. A loader that took too few or too many
// bytes therefore shows up right after its own section. The details go to error_report, and the
// callers turn a false result into an Error and -EINVAL.
bool check_section_footer(ZUVOFile *f, SaveStateEntry *se)
{
    // Without the footer setting the stream has no such bytes, so nothing may be read here: a byte
    // taken now would be the type of the next record.
    if (!migrate_send_section_footer()) {
        return true;
    }
    int b = zuvo_get_byte(f);
    if (zuvo_file_get_error(f)) {
        error_report("%s: Read section footer failed: %d", "check_section_footer",
                     zuvo_file_get_error(f));
        return false;
    }
    if (b != ZUVO_VM_SECTION_FOOTER) {
        error_report("Missing section footer for %s", zuvo_savevm_entry_idstr(se));
        return false;
    }
    uint32_t id = zuvo_get_be32(f);
    if (id != (uint32_t)zuvo_savevm_entry_load_section_id(se)) {
        error_report("Mismatched section id in footer for %s - read 0x%x expected 0x%x",
                     zuvo_savevm_entry_idstr(se), id, zuvo_savevm_entry_load_section_id(se));
        return false;
    }
    return true;
}

// A return path that is already open is reported but does not fail the load, and the existing file
// stays in use. mis->from_src_file is preferred to f because f may be the in-memory reader that
// handle_packaged made, which has no peer to answer.
int handle_open_return_path(ZUVOFile *f, MigrationIncomingState *mis, Error **errp)
{
    {
        // The test and the assignment of to_src_file stand under one hold of the mutex, so two
        // openers cannot both set it. The inner block ends the hold before the acknowledgement
        // below is sent.
        ZUVO_LOCK_GUARD(&mis->rp_mutex);
        if (mis->to_src_file) {
            error_report("CMD_OPEN_RETURN_PATH called when RP already open");
        } else {
            mis->to_src_file =
                zuvo_file_get_return_path(mis->from_src_file ? mis->from_src_file : f);
        }
    }
    // In the legacy scheme zuvo_loadvm_approve_switchover sends the acknowledgement when the
    // pending count drops to zero. A count that is zero already has nothing left to drop, so the
    // acknowledgement goes out at once, now that a path exists to carry it.
    if (migrate_switchover_ack() && mis->switchover_ack_legacy &&
        !mis->switchover_ack_pending_num_legacy) {
        int ret = migrate_send_rp_switchover_ack(mis);
        if (ret) {
            error_setg_errno(errp, -ret, "Could not send switchover ack RP MSG");
            return ret;
        }
    }
    return 0;
}

int handle_ping(ZUVOFile *f, MigrationIncomingState *mis, Error **errp)
{
    // The value is read before the return path is tested, so that the error message can name it.
    // Without a path the ping fails the load instead of being dropped.
    uint32_t value = zuvo_get_be32(f);
    if (!mis->to_src_file) {
        error_setg(errp, "CMD_PING (0x%x) received with no return path", value);
        return -1;
    }
    migrate_send_rp_pong(mis, value);
    return 0;
}

// The payload length tells the two variants apart: 0 bytes belongs to RAM postcopy switched off
// and 16 bytes to it switched on, and a stream that disagrees with the local setting is refused.
// The state becomes ADVISE on entry, so after a 0-byte advice a second one fails.
int handle_postcopy_advise(ZUVOFile *f, MigrationIncomingState *mis, unsigned len, Error **errp)
{
    PostcopyState ps = postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    if (ps != POSTCOPY_INCOMING_NONE) {
        error_setg(errp, "CMD_POSTCOPY_ADVISE in wrong postcopy state (%d)", ps);
        return -1;
    }
    if (len == 0) {
        if (migrate_postcopy_ram()) {
            error_setg(errp, "RAM postcopy is enabled but have 0 byte advise");
            return -EINVAL;
        }
        return 0;
    }
    if (len != 16) {
        error_setg(errp, "CMD_POSTCOPY_ADVISE invalid length (%d)", (int)len);
        return -EINVAL;
    }
    if (!migrate_postcopy_ram()) {
        error_setg(errp, "RAM postcopy is disabled but have 16 byte advise");
        return -EINVAL;
    }
    // The two 64-bit values make up the 16 bytes and are dropped. The state goes back to NONE
    // before the host is asked, so a refusal does not leave it at ADVISE.
    zuvo_get_be64(f);
    zuvo_get_be64(f);
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    if (!postcopy_ram_supported_by_host(mis, errp)) {
        return -1;
    }
    g_assert_not_reached();
}

int handle_postcopy_discard(ZUVOFile *f, MigrationIncomingState *mis, unsigned len, Error **errp)
{
    PostcopyState ps = postcopy_state_get();
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (%d)", ps);
        return -1;
    }
    // The payload is checked before anything acts on it.
    if (len < 20) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", (int)len);
        return -1;
    }
    int version = zuvo_get_byte(f);
    if (version != 0) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid version (%d)", version);
        return -1;
    }
    char name[256];
    size_t name_len = zuvo_get_counted_string(f, name);
    if (!name_len) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD Failed to read RAMBlock ID");
        return -1;
    }
    // Version byte, name length byte and closing zero make up the 3. A 6-byte name gives 9 bytes
    // before the 16-byte entries, so lengths of 25 or 41 fit, while 30 leaves 21 and a remainder
    // of 5. The lower bound is tested first because the unsigned subtraction would otherwise wrap.
    if (len < name_len + 3 || (len - name_len - 3) % 16) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", (int)len);
        return -1;
    }
    int nil = zuvo_get_byte(f);
    if (nil != 0) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD missing nil (%d)", nil);
        return -1;
    }
    return postcopy_ram_prepare_discard(mis, errp);
}

int handle_postcopy_listen(MigrationIncomingState *mis, Error **errp)
{
    PostcopyState ps = postcopy_state_get();
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_setg(errp, "CMD_POSTCOPY_LISTEN in wrong postcopy state (%d)", ps);
        return -1;
    }
    // The listen thread reads the rest of an incoming migration's main
    // stream: a snapshot file that asks for one has no such stream, and
    // RAM postcopy was refused at the advice.
    if (!mis->from_src_file || migrate_postcopy_ram()) {
        error_setg(errp, "CMD_POSTCOPY_LISTEN outside a postcopy of an incoming migration");
        return -EINVAL;
    }
    // The state changes before the setup runs, so whatever the setup starts finds LISTENING, the
    // one state in which handle_postcopy_run accepts its command.
    postcopy_state_set(POSTCOPY_INCOMING_LISTENING);
    return postcopy_incoming_setup(mis, errp);
}

// The machine starts while the listen thread loads what still follows.
void postcopy_run_bh(void *)
{
    // With a listen thread zuvo_loadvm_state returns before its own call of this function, so the
    // call is made here, ahead of vm_start.
    cpu_synchronize_all_post_init();
    migration_incoming_announce();
    dirty_bitmap_mig_before_vm_start();
    if (!autostart) {
        runstate_set(RUN_STATE_PAUSED);
        return;
    }
    Error *err = nullptr;
    // The machine starts only if the block devices could be activated. A bottom half has no caller
    // that could take an Error, so a failure is reported here and the machine stays stopped.
    if (migration_block_activate(&err)) {
        vm_start();
    } else {
        error_report_err(err);
    }
}

// The start itself is left to postcopy_run_bh, scheduled here to run later. The result 1 is not an
// error: it makes loadvm_state_main return, travels up through handle_packaged and ends the outer
// loop too.
int handle_postcopy_run(MigrationIncomingState *mis, Error **errp)
{
    PostcopyState ps = postcopy_state_get();
    if (ps != POSTCOPY_INCOMING_LISTENING) {
        error_setg(errp, "CMD_POSTCOPY_RUN in wrong postcopy state (%d)", ps);
        return -1;
    }
    postcopy_state_set(POSTCOPY_INCOMING_RUNNING);
    migration_bh_schedule(postcopy_run_bh, nullptr);
    // The package ends with this command: the device state is loaded.
    migrate_set_state(&mis->state, MIGRATION_STATUS_POSTCOPY_DEVICE,
                      MIGRATION_STATUS_POSTCOPY_ACTIVE);
    return 1;
}

int handle_packaged(ZUVOFile *f, MigrationIncomingState *mis, int depth, bool running,
                    Error **errp);

int handle_recv_bitmap(ZUVOFile *f, unsigned len, Error **errp)
{
    char name[256];
    size_t n = zuvo_get_counted_string(f, name);
    if (!n) {
        error_setg(errp, "failed to read block name");
        return -EINVAL;
    }
    int ret = zuvo_file_get_error(f);
    if (ret) {
        error_setg(errp, "loadvm failed: stream error: %d", ret);
        return ret;
    }
    // The payload is one length byte and the n bytes of the name: for "ram0" n is 4 and len has to
    // be 5.
    if (len != n + 1) {
        error_setg(errp, "invalid payload length (%d)", (int)len);
        return -EINVAL;
    }
    if (!zuvo_ram_block_by_name(name)) {
        error_setg(errp, "block '%s' not found", name);
        return -EINVAL;
    }
    migrate_send_rp_recv_bitmap(migration_incoming_get_current(), name);
    return 0;
}

int handle_switchover_start(Error **errp)
{
    int ret = 0;
    zuvo_savevm_foreach([&](SaveStateEntry *se) {
        const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
        if (ops && ops->switchover_start) {
            ret = ops->switchover_start(zuvo_savevm_entry_opaque(se));
        }
        // A false result stops the walk, so ret keeps the first failure and the handlers after it
        // are not called.
        return ret >= 0;
    });
    if (ret < 0) {
        error_setg(errp, "Switchover start failed: %d", ret);
        return ret;
    }
    // A handler's positive result is turned into 0 here. Passed on as it is, a 1 would make
    // loadvm_state_main stop as if a postcopy run command had come.
    return 0;
}

// The header is a 16-bit command number and a 16-bit payload length. The result steers
// loadvm_state_main: 0 goes on with the next record, 1 ends the loop without an error, and a
// negative value fails the load. depth and running matter to handle_packaged alone, which starts a
// nested loop.
int process_command(ZUVOFile *f, MigrationIncomingState *mis, int depth, bool running, Error **errp)
{
    unsigned cmd = zuvo_get_be16(f);
    unsigned len = zuvo_get_be16(f);
    if (zuvo_file_get_error(f)) {
        error_setg(errp, "Failed to load VM process command: stream error: %d",
                   zuvo_file_get_error(f));
        return zuvo_file_get_error(f);
    }
    // This range check has to come before the two tables are indexed, since cmd can be as large as
    // 65535 in the stream.
    if (cmd == MIG_CMD_INVALID || cmd >= MIG_CMD_MAX) {
        error_setg(errp, "MIG_CMD 0x%x unknown (len 0x%x)", cmd, len);
        return -EINVAL;
    }
    // Fixed lengths are settled here, so those handlers need not look at len; the variable ones
    // that run get it as an argument. PACKAGED counts just the 4 bytes of its size field: the body
    // follows outside the command's length, which as a 16-bit number could not describe more than
    // 65535 bytes.
    if (command_lengths[cmd] >= 0 && (int)len != command_lengths[cmd]) {
        error_setg(errp, "%s received with bad length - expecting %zu, got %d", command_names[cmd],
                   (size_t)command_lengths[cmd], (int)len);
        return -ERANGE;
    }
    switch (cmd) {
    case MIG_CMD_OPEN_RETURN_PATH:
        return handle_open_return_path(f, mis, errp);
    case MIG_CMD_PING:
        return handle_ping(f, mis, errp);
    case MIG_CMD_POSTCOPY_ADVISE:
        return handle_postcopy_advise(f, mis, len, errp);
    case MIG_CMD_POSTCOPY_LISTEN:
        return handle_postcopy_listen(mis, errp);
    case MIG_CMD_POSTCOPY_RUN:
        return handle_postcopy_run(mis, errp);
    case MIG_CMD_POSTCOPY_RAM_DISCARD:
        return handle_postcopy_discard(f, mis, len, errp);
    case MIG_CMD_POSTCOPY_RESUME:
        // Only a postcopy being recovered can resume, and none runs here.
        warn_report("%s: illegal resume received", "loadvm_postcopy_handle_resume");
        return 0;
    case MIG_CMD_PACKAGED:
        return handle_packaged(f, mis, depth, running, errp);
    case MIG_CMD_ENABLE_COLO:
        error_setg(errp, "MIG_CMD 0x%x deprecated (len 0x%x)", cmd, len);
        return -EINVAL;
    case MIG_CMD_RECV_BITMAP:
        return handle_recv_bitmap(f, len, errp);
    case MIG_CMD_SWITCHOVER_START:
        return handle_switchover_start(errp);
    default:
        g_assert_not_reached();
    }
}

int loadvm_state_main(ZUVOFile *f, MigrationIncomingState *mis, int depth, bool running,
                      Error **errp);

// The body is collected in memory and then run through loadvm_state_main as a stream of its own.
// That loop's result is passed up unchanged: after 0 the outer loop goes on behind the package,
// and after 1 it ends too. A body cut short gives the stream's error or, if there is none,
// -EAGAIN.
int handle_packaged(ZUVOFile *f, MigrationIncomingState *mis, int depth, bool running, Error **errp)
{
    size_t length = zuvo_get_be32(f);
    if (depth > 0) {
        // A sender packages the device state once; a package inside a
        // package would only nest the reader without bound.
        error_setg(errp, "CMD_PACKAGED inside a packaged stream");
        return -EINVAL;
    }
    ZIOChannelBuffer *bioc = zio_channel_buffer_new(MIN(length, kPackagedChunk));
    zio_channel_set_name(ZIO_CHANNEL(bioc), "migration-loadvm-buffer");
    size_t got = 0;
    while (got < length) {
        size_t want = MIN(length - got, kPackagedChunk);
        // Capacity doubles up to the announced length. For 200 KiB it starts at 64 KiB, becomes
        // 128 KiB for the second piece and 200 KiB for the third, since twice 128 is above the
        // length; the last 8 KiB then fit without another step.
        if (bioc->capacity < got + want) {
            bioc->capacity = MAX(got + want, MIN(length, bioc->capacity * 2));
            bioc->data = static_cast<uint8_t *>(g_realloc(bioc->data, bioc->capacity));
        }
        size_t n = zuvo_get_buffer(f, bioc->data + got, want);
        got += n;
        // usage follows what has arrived, so it does not count bytes that are allocated but not
        // yet filled.
        bioc->usage = got;
        if (n < want) {
            break;
        }
    }
    if (got != length) {
        int err = zuvo_file_get_error(f);
        int ret = err < 0 ? err : -EAGAIN;
        error_setg(errp, "CMD_PACKAGED: Buffer receive fail ret=%d length=%zu", (int)got, length);
        object_unref(OBJECT(bioc));
        return ret;
    }
    // With postcopy preempt the pages the running machine asks for come on
    // the preempt channel: the package (whose run command starts the
    // machine) waits until that channel is there.
    while (migrate_postcopy_preempt() && !zatomic_load_acquire(&mis->postcopy_zuvofile_dst)) {
        // A coroutine must not block its thread, so it sleeps 1 ms at a time and looks again.
        // Elsewhere the semaphore blocks until the channel is there; posting it again right after
        // the wait gives the token back, so a later waiter gets through as well.
        if (zuvo_in_coroutine()) {
            zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, kPreemptPollNs);
        } else {
            zuvo_sem_wait(&mis->postcopy_zuvofile_dst_done);
            zuvo_sem_post(&mis->postcopy_zuvofile_dst_done);
        }
    }
    ZUVOFile *packf = zuvo_file_new_input(ZIO_CHANNEL(bioc));
    object_unref(OBJECT(bioc));
    int ret = loadvm_state_main(packf, mis, depth + 1, running, errp);
    zuvo_fclose(packf);
    return ret;
}

// Once the machine runs, only what follows a switch to postcopy may still
// arrive: the postcopy sections, and the END records by which the source
// completes its live sections (which load beside the running machine under
// their own locks).  Device state belongs in the package, which the main
// thread loads before the machine starts; loading it now would change
// devices under the running guest without the big lock.
bool section_allowed_while_running(SaveStateEntry *se, bool running, bool start, Error **errp)
{
    if (!running) {
        return true;
    }
    const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
    if (ops && ops->has_postcopy && ops->has_postcopy(zuvo_savevm_entry_opaque(se))) {
        return true;
    }
    if (!start && ops && ops->load_state) {
        return true;
    }
    error_setg(errp,
               "Section '%s' is not a postcopy section and cannot load while the machine runs",
               zuvo_savevm_entry_idstr(se));
    return false;
}

// START and FULL records share this header: section id, name, instance and version. The ids stored
// in the entry outlast the call: load_part_or_end finds later records of the section by the id,
// and check_section_footer compares with it.
int load_start_or_full(ZUVOFile *f, bool running, Error **errp)
{
    uint32_t section_id = zuvo_get_be32(f);
    char idstr[256];
    if (!zuvo_get_counted_string(f, idstr)) {
        error_setg(errp, "Unable to read ID string for section %u", section_id);
        return -EINVAL;
    }
    uint32_t instance_id = zuvo_get_be32(f);
    uint32_t version_id = zuvo_get_be32(f);
    int ret = zuvo_file_get_error(f);
    if (ret) {
        error_setg(errp, "Failed to read instance/version ID: %d", ret);
        return ret;
    }
    SaveStateEntry *se = zuvo_savevm_find_section(idstr, instance_id);
    if (!se) {
        error_setg(errp,
                   "Unknown section or instance '%s' %u. Make sure that your current VM "
                   "setup matches your saved VM setup, including any hotplugged devices",
                   idstr, instance_id);
        return -EINVAL;
    }
    // The comparison is made in 64 bits so that a version of 0xffffffff stays 4294967295 and is
    // refused; cut down to int it would be -1 and pass as an old version. Older versions are
    // accepted and noted in the entry.
    if ((int64_t)version_id > zuvo_savevm_entry_version_id(se)) {
        error_setg(errp, "unsupported version %d for '%s' v%d", (int)version_id, idstr,
                   zuvo_savevm_entry_version_id(se));
        return -EINVAL;
    }
    if (!section_allowed_while_running(se, running, true, errp)) {
        return -EINVAL;
    }
    // The ids have to be in the entry before the load and the footer check, because the footer
    // check reads the section id back from there.
    zuvo_savevm_entry_set_load_ids(se, (int)version_id, (int)section_id);
    ret = zuvo_savevm_entry_load(f, se, errp);
    if (ret < 0) {
        error_prepend(errp,
                      "error while loading state for instance 0x%x of device '%s': ", instance_id,
                      idstr);
        return ret;
    }
    if (!check_section_footer(f, se)) {
        error_setg(errp, "Section footer error, section_id: %d", (int)section_id);
        return -EINVAL;
    }
    return 0;
}

// PART and END records carry just the section id, so an earlier START or FULL must have put it
// into an entry. An id that no record introduced is refused as unknown.
int load_part_or_end(ZUVOFile *f, bool running, Error **errp)
{
    uint32_t section_id = zuvo_get_be32(f);
    int ret = zuvo_file_get_error(f);
    if (ret) {
        error_setg(errp, "Failed to read section ID: %d", ret);
        return ret;
    }
    SaveStateEntry *se = zuvo_savevm_find_loaded_section((int)section_id);
    if (!se) {
        error_setg(errp, "Unknown section %d", (int)section_id);
        return -EINVAL;
    }
    // With start false, a section that has a load_state handler may still finish beside the
    // running machine.
    if (!section_allowed_while_running(se, running, false, errp)) {
        return -EINVAL;
    }
    ret = zuvo_savevm_entry_load(f, se, errp);
    if (ret < 0) {
        return ret;
    }
    if (!check_section_footer(f, se)) {
        error_setg(errp, "Section footer error, section_id: %d", (int)section_id);
        return -EINVAL;
    }
    return 0;
}

// One record is read per turn, its type byte first, until the end byte (0), a postcopy run command
// (1) or an error (negative). The public entry points call this with depth 0, and handle_packaged
// calls it again with depth + 1 on the package's own reader. The callers test for these three
// outcomes, so a handler result other than 1 and above zero simply continues the loop.
int loadvm_state_main(ZUVOFile *f, MigrationIncomingState *mis, int depth, bool running,
                      Error **errp)
{
    for (;;) {
        int type = zuvo_get_byte(f);
        Error *stream_err = nullptr;
        // The stream is checked before the type is looked at, because a failed read leaves no
        // meaningful byte. The preempt channel is included once it exists, so an error there stops
        // this loop too.
        int ret = zuvo_file_get_error_obj_any(f, zatomic_load_acquire(&mis->postcopy_zuvofile_dst),
                                              &stream_err);
        if (ret) {
            error_setg(errp, "Failed to load section ID: stream error: %d%s%s", ret,
                       stream_err ? ": " : "", stream_err ? error_get_pretty(stream_err) : "");
            error_free(stream_err);
            return ret;
        }
        switch (type) {
        case ZUVO_VM_EOF:
            return 0;
        case ZUVO_VM_SECTION_START:
        case ZUVO_VM_SECTION_FULL:
            ret = load_start_or_full(f, running, errp);
            break;
        case ZUVO_VM_SECTION_PART:
        case ZUVO_VM_SECTION_END:
            ret = load_part_or_end(f, running, errp);
            break;
        case ZUVO_VM_COMMAND:
            ret = process_command(f, mis, depth, running, errp);
            if (ret == 1) {
                return 1;
            }
            break;
        default:
            error_setg(errp, "Unknown section type %d", type);
            ret = -EINVAL;
            break;
        }
        if (ret < 0) {
            // Postcopy, which would pause here instead, never runs in this
            // build.  The bitmaps that came so far are dropped.
            dirty_bitmap_mig_cancel_incoming();
            // The code is kept in the file too, where a later zuvo_file_get_error finds it. A
            // failure inside a package marks the package's reader first and then, as the result
            // travels up, the outer stream.
            zuvo_file_set_error(f, ret);
            return ret;
        }
    }
}

// Runs the load_setup handlers of the active entries, before the first record is read. The first
// failure ends the walk and marks the stream; entries set up earlier are not undone here but
// through load_cleanup in zuvo_loadvm_state_cleanup.
int loadvm_state_setup(ZUVOFile *f, Error **errp)
{
    int ret = 0;
    zuvo_savevm_foreach([&](SaveStateEntry *se) {
        const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
        if (!ops || !ops->load_setup || !zuvo_savevm_entry_active(se)) {
            return true;
        }
        Error *local = nullptr;
        if (ops->load_setup(f, zuvo_savevm_entry_opaque(se), &local) < 0) {
            error_propagate_prepend(
                errp, local, "Load state of device %s failed: ", zuvo_savevm_entry_idstr(se));
            zuvo_file_set_error(f, -EINVAL);
            ret = -EINVAL;
            return false;
        }
        return true;
    });
    return ret;
}

// Runs FN with the big lock released, when the caller holds it.
template <typename Fn> void without_bzl(Fn fn)
{
    // The lock is taken back only if it was held on entry, so callers with and without it can use
    // this. If it stayed held during a wait for the load threads, a thread that needs the lock and
    // this one would wait for each other.
    bool held = bzl_locked();
    if (held) {
        bzl_unlock();
    }
    fn();
    if (held) {
        bzl_lock();
    }
}

// The call that one load thread makes. zuvo_loadvm_start_load_thread allocates it and gives
// load_thread_free to the pool along with it for the release.
struct LoadThreadData {
    bool (*function)(void *opaque, bool *abort_flag, Error **errp);
    void *opaque;
};

// A failure has no caller to return to, so it is recorded in the migration state, where
// zuvo_loadvm_state looks after waiting for the pool. The function also gets a pointer to the
// abort flag, which it can poll to stop early.
void load_thread_run(void *data, void *)
{
    auto *d = static_cast<LoadThreadData *>(data);
    MigrationIncomingState *mis = migration_incoming_get_current();
    Error *err = nullptr;
    if (!d->function(d->opaque, &mis->load_threads_abort, &err)) {
        assert(err && "a failed load thread reports why");
        migrate_set_error(migrate_get_current(), err);
        error_free(err);
    }
}

void load_thread_free(void *data)
{
    delete static_cast<LoadThreadData *>(data);
}

// The description after the end byte: read and dropped.
void skip_vmdesc(ZUVOFile *f)
{
    int b = zuvo_get_byte(f);
    // A missing description is reported but does not fail the load, since the device state is
    // complete by then.
    if (b != ZUVO_VM_VMDESCRIPTION) {
        error_report("Expected vmdescription section, but got %d", b);
        return;
    }
    uint32_t len = zuvo_get_be32(f);
    uint8_t buf[4096];
    while (len && !zuvo_file_get_error(f)) {
        // The announced length costs no memory beyond the fixed buffer: 10000 bytes are read as
        // 4096, 4096 and 1808. A short read or a stream error ends the loop early.
        uint32_t n = MIN(len, (uint32_t)sizeof(buf));
        if (zuvo_get_buffer(f, buf, n) != n) {
            break;
        }
        len -= n;
    }
}
} // namespace

int zuvo_loadvm_state_main(ZUVOFile *f, MigrationIncomingState *mis, Error **errp)
{
    return loadvm_state_main(f, mis, 0, false, errp);
}

int zuvo_loadvm_state_postcopy(ZUVOFile *f, MigrationIncomingState *mis, Error **errp)
{
    // running is true here, so section_allowed_while_running refuses sections that may not load
    // beside the guest.
    return loadvm_state_main(f, mis, 0, true, errp);
}

void zuvo_loadvm_start_load_thread(bool (*function)(void *opaque, bool *abort_flag, Error **errp),
                                   void *opaque)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    // Threads can be started from the moment zuvo_loadvm_state has made the pool until the abort
    // flag is raised at its end or in the cleanup. A call outside that window is a programming
    // error and stops the process where assertions are enabled.
    assert(mis->load_threads && !mis->load_threads_abort);
    thread_pool_submit_immediate(mis->load_threads, load_thread_run,
                                 new LoadThreadData{function, opaque}, load_thread_free);
}

void zuvo_loadvm_state_cleanup(MigrationIncomingState *mis)
{
    zuvo_savevm_foreach([](SaveStateEntry *se) {
        const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
        if (ops && ops->load_cleanup) {
            ops->load_cleanup(zuvo_savevm_entry_opaque(se));
        }
        return true;
    });
    // The flag goes up before the pool is freed, so that load functions which poll it can leave
    // early.
    mis->load_threads_abort = true;
    if (mis->load_threads) {
        ThreadPool *pool = mis->load_threads;
        // The pointer is cleared before without_bzl may release the lock, so code that runs
        // meanwhile does not find a pool that is being freed. A second cleanup finds null and
        // skips this part.
        mis->load_threads = nullptr;
        without_bzl([&] { thread_pool_free(pool); });
    }
}

// The steps run in stream order: header, configuration, load set-up, records, then the wait for
// the load threads and the description. An early error leaves the pool in place, so
// zuvo_loadvm_state_cleanup has to run before the next load, or the assertion below fails.
int zuvo_loadvm_state(ZUVOFile *f, Error **errp)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (zuvo_savevm_state_blocked(errp)) {
        return -EINVAL;
    }
    assert(!mis->load_threads && "the previous load was cleaned up");
    mis->load_threads = thread_pool_new();
    mis->load_threads_abort = false;
    // The sections' load set-up counts the acknowledgements they will give.
    mis->switchover_ack_legacy = migrate_switchover_ack_legacy();
    mis->switchover_ack_pending_num_legacy = 0;

    uint32_t magic = zuvo_get_be32(f);
    if (magic != ZUVO_VM_FILE_MAGIC) {
        error_setg(errp, "Not a migration stream, magic: %x != %x", magic, ZUVO_VM_FILE_MAGIC);
        return -EINVAL;
    }
    uint32_t version = zuvo_get_be32(f);
    if (version == 2) {
        error_setg(errp, "SaveVM v2 format is obsolete and no longer supported");
        return -ENOTSUP;
    }
    if (version != ZUVO_VM_FILE_VERSION) {
        error_setg(errp, "Unsupported migration stream version, file version %x != %x", version,
                   ZUVO_VM_FILE_VERSION);
        return -ENOTSUP;
    }
    if (migrate_send_configuration()) {
        int section = zuvo_get_byte(f);
        if (section != ZUVO_VM_CONFIGURATION) {
            error_setg(errp, "Configuration section missing, %x != %x", section,
                       ZUVO_VM_CONFIGURATION);
            return -EINVAL;
        }
        // Not a device's state: a failure ends the whole load, so nothing
        // is kept to put back.
        if (!vmstate_load_vmsd(f, &vmstate_configuration, zuvo_savevm_configuration(), 0, errp)) {
            return -EINVAL;
        }
    }
    int ret = loadvm_state_setup(f, errp);
    if (ret) {
        return ret;
    }

    cpu_synchronize_all_pre_loadvm();
    ret = zuvo_loadvm_state_main(f, mis, errp);
    // The event is set whatever the loop returned, so that a waiter is released after a failure as
    // well.
    zuvo_event_set(&mis->main_thread_load_event);
    // With a listen thread the remaining stream belongs to that thread, so the description is not
    // read and the pool not waited for here. postcopy_run_bh makes the CPU call that this return
    // skips.
    if (mis->have_listen_thread) {
        return ret;
    }
    if (!ret) {
        MigrationState *s = migrate_get_current();
        auto migration_error = [&] {
            if (!migrate_has_error(s)) {
                return false;
            }
            error_setg(errp, "Error while loading vmstate");
            return true;
        };
        // The error is tested twice: first to avoid waiting for threads when the load has already
        // failed, then after the wait to see what the threads recorded up to their end. The
        // stream's own error is looked at last.
        if (migration_error()) {
            ret = -EINVAL;
        } else {
            without_bzl([&] { thread_pool_wait(mis->load_threads); });
            if (migration_error()) {
                ret = -EINVAL;
            } else if ((ret = zuvo_file_get_error(f))) {
                error_setg(errp, "Error while loading vmstate: stream error: %d", ret);
            }
        }
        // With suppress_vmdesc nothing is read after the end byte. Without a current machine the
        // description is expected.
        if (!ret && !(current_machine && current_machine->suppress_vmdesc)) {
            skip_vmdesc(f);
        }
    }
    // From here the assertion in zuvo_loadvm_start_load_thread rejects new threads. After a failed
    // load, threads still running can see the flag and give up.
    mis->load_threads_abort = true;
    cpu_synchronize_all_post_init();
    return ret;
}

int zuvo_load_device_state(ZUVOFile *f, Error **errp)
{
    int ret = zuvo_loadvm_state_main(f, migration_incoming_get_current(), errp);
    // A result of 1 counts as success here and becomes 0. This entry takes records directly: it
    // reads no header or configuration and makes no thread pool.
    if (ret < 0) {
        return ret;
    }
    cpu_synchronize_all_post_init();
    return 0;
}

bool zuvo_loadvm_state_buffer_accepted(const char *idstr, uint32_t instance_id, Error **errp)
{
    SaveStateEntry *se = zuvo_savevm_find_section(idstr, instance_id);
    if (!se) {
        error_setg(errp, "Unknown idstr %s or instance id %u for load state buffer", idstr,
                   instance_id);
        return false;
    }
    const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
    if (!ops || !ops->load_state_buffer) {
        error_setg(errp, "idstr %s / instance %u has no load state buffer operation", idstr,
                   instance_id);
        return false;
    }
    return true;
}

bool zuvo_loadvm_load_state_buffer(const char *idstr, uint32_t instance_id, char *buf, size_t len,
                                   Error **errp)
{
    // Called on the channels' threads, without the BZL, while the main
    // thread may unplug the section's device.
    zuvo_savevm_sections_lock();
    bool ok = zuvo_loadvm_state_buffer_accepted(idstr, instance_id, errp);
    if (ok) {
        // The second lookup needs no null test: the sections lock is held over both, so the entry
        // accepted just before is still in the list.
        SaveStateEntry *se = zuvo_savevm_find_section(idstr, instance_id);
        const SaveVMHandlers *ops = zuvo_savevm_entry_ops(se);
        ok = ops->load_state_buffer(zuvo_savevm_entry_opaque(se), buf, len, errp);
    }
    zuvo_savevm_sections_unlock();
    return ok;
}

// In the legacy scheme the calls are counted: with 2 pending, the first call returns 0 and leaves
// 1, and the second brings the count to 0 and sends the acknowledgement. A further call gets
// -EINVAL, which also keeps the count from passing below zero. In the newer scheme the call sends
// at once, and without the capability it does nothing.
int zuvo_loadvm_approve_switchover(const char *)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (!migrate_switchover_ack()) {
        return 0;
    }
    if (!mis->switchover_ack_legacy) {
        return migrate_send_rp_switchover_ack(mis);
    }
    if (!mis->switchover_ack_pending_num_legacy) {
        return -EINVAL;
    }
    if (--mis->switchover_ack_pending_num_legacy == 0) {
        return migrate_send_rp_switchover_ack(mis);
    }
    return 0;
}
