// The diagnostic log capture: standard error redirected into a fresh log
// file while the adapter's diagnostics, the capture's trace events and the
// performance counters write there; in full mode a PNG of the guest display
// beside it and the log compressed by a detached worker.  Standard error is
// redirected exactly while a capture runs: every failure path points it
// back (or keeps the capture running) and removes what it half wrote.
#include "util/osdep.h"

#include "compat/win32/crt.h"
#include "trace/control.h"
#include "ui/sdl2.h"
#include "ui/sdl2-log-capture.h"
#include "ui/sdl2-seams.h"
#include "ui/surface.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/perf-stat.h"
#include "util/thread.h"
#include "util/timer.h"
#include "zom/object.h"

#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <ctime>

namespace
{
// ---- Module state (one capture per process) ----

bool sdl_log_capture_enabled;
// The mode chosen at the start. The stop goes by this value, so changing the adapter's detail
// property during a capture does not alter how it ends.
bool sdl_log_capture_full;
// A duplicate of the original descriptor 2, or -1 before the first capture. It is kept open
// afterwards and serves every later capture.
int sdl_log_capture_saved_stderr = -1;
// The descriptor behind the stderr stream. It can differ from 2, in which case both have to be
// redirected.
int sdl_log_capture_stderr_stream = -1;
// Owned here while a capture runs; the stop either hands it to the compression worker or frees it.
char *sdl_log_capture_filename;
// The console that started the capture, null when none runs.
sdl2_console *sdl_log_capture_console;
// Created by the first full capture and reused by later ones.
ZUVOTimer *sdl_log_capture_timer;
ZuvoMutex sdl_log_compress_mutex;
ZuvoCond sdl_log_compress_cond;
bool sdl_log_compress_sync_initialized;
// Workers that have not finished, guarded by the mutex; each one signals the condition as it
// leaves.
unsigned sdl_log_compress_workers;

// Optional replacements for the capture's calls; null selects the real ones. Of its callbacks,
// full_capture_enabled is called without a test and must be set.
const Sdl2CaptureDouble *capture_double;

// Only a full capture switches these events on; a simple one switches them off at its start.
constexpr const char *capture_trace_patterns[] = {"vmware_*", "vmport_*", "vdagent*"};
constexpr int64_t full_capture_ms = 2000;
constexpr size_t snapshot_limit = 0x4000000; // 64 MiB of RGB
constexpr size_t compress_chunk = 65536;
constexpr mode_t capture_file_mode = 0666; // before the process mask

Object *vmvga_lookup(void)
{
    return object_resolve_path_type("", "vmvga", nullptr);
}

// Replaceable through sdl_log_capture_set_adapter_lookup, where null brings this default back.
Object *(*adapter_lookup)(void) = vmvga_lookup;

// A new file NAME for writing; fails with EEXIST when the name is taken.
int create_exclusive(const char *name)
{
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, capture_file_mode);
}

void set_capture_trace_events(bool state)
{
    for (const char *pattern : capture_trace_patterns) {
        TraceEventIter iter;
        trace_event_iter_init_pattern(&iter, pattern);
        while (TraceEvent *ev = trace_event_iter_next(&iter)) {
            trace_event_set_state_dynamic(ev, state);
        }
    }
}

// Points the stream's descriptor and descriptor 2 at FD; false when
// either duplication failed.
bool point_stderr_at(int fd)
{
    int stream = sdl_log_capture_stderr_stream;
    // The stream comes first. If the second duplication fails, the stream has already moved, so a
    // caller has to put it back itself.
    if (dup2(fd, stream) < 0) {
        return false;
    }
    return stream == 2 || dup2(fd, 2) >= 0;
}

void arm_capture_timer(void)
{
    // Sets the deadline anew, 2000 ms from now, even when the timer is already pending.
    timer_mod(sdl_log_capture_timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + full_capture_ms);
}

void update_caption(sdl2_console *scon)
{
    if (scon) {
        sdl_update_caption(scon);
    }
}

// ---- Start ----

// The duplicate of descriptor 2 and the stream's descriptor, made once.
bool save_stderr_once(void)
{
    // Later captures must not duplicate descriptor 2 again, and the saved copy still refers to the
    // original target.
    if (sdl_log_capture_saved_stderr != -1) {
        return true;
    }
    sdl_log_capture_saved_stderr = dup(2);
    if (sdl_log_capture_saved_stderr < 0) {
        sdl_log_capture_saved_stderr = -1;
        error_report("Could not save stderr for diagnostic capture: %s", strerror(errno));
        return false;
    }
    // A program without a console can have a stderr stream with no descriptor behind it. Reopening
    // it on the null device provides one that can be redirected.
    if (fileno(stderr) < 0 && !freopen("/dev/null", "w", stderr)) {
        // errno is kept because close may overwrite it. Resetting the saved descriptor to -1 lets
        // the next capture try again from the beginning.
        int err = errno;
        close(sdl_log_capture_saved_stderr);
        sdl_log_capture_saved_stderr = -1;
        error_report("Could not initialize the Windows stderr stream: %s", strerror(err));
        return false;
    }
    int stream = fileno(stderr);
    if (stream < 0) {
        int err = errno;
        close(sdl_log_capture_saved_stderr);
        sdl_log_capture_saved_stderr = -1;
        error_report("Could not get the stderr stream descriptor: %s", strerror(err));
        return false;
    }
    sdl_log_capture_stderr_stream = stream;
    return true;
}

// Creates the log, "ombrix-log-<local time>.log" or, when that exists,
// the first free "-<n>" of it.  Its descriptor, with *NAME owned by the
// caller; -1 (and a message) on failure.
int create_log_file(char **name)
{
    // Stays empty when the local time is unavailable, and the name is then "ombrix-log-.log".
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) {
        strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    }
    char *candidate = g_strdup_printf("ombrix-log-%s.log", stamp);
    // Tries the plain name, then "-1", "-2" and so on. Creating with O_EXCL tests and claims a
    // name in one step, so two processes cannot end up with the same log.
    for (unsigned suffix = 1;; suffix++) {
        int fd = create_exclusive(candidate);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        // Only a taken name is worth another try; any other error would recur with each name. A
        // suffix of 0 means that the counter has wrapped round, which ends the search.
        if (errno != EEXIST || suffix == 0) {
            error_report("Could not create %s: %s", candidate, strerror(errno));
            g_free(candidate);
            return -1;
        }
        g_free(candidate);
        candidate = g_strdup_printf("ombrix-log-%s-%u.log", stamp, suffix);
    }
}

// The log's first lines: one written straight to descriptor 2, one through
// the stream, and what each step of the second reported.
void write_probes(void)
{
    static const char fd_probe[] = "OMBRIX-DIAG fd_probe=redirected\n";
    ssize_t written = write(2, fd_probe, sizeof(fd_probe) - 1);
    // A short or failed raw write is reported through the stream, which may still work.
    if (written < ssize_t(sizeof(fd_probe) - 1)) {
        int err = errno;
        fprintf(stderr, "OMBRIX-DIAG fd_probe_write_failed bytes=%zd errno=%d\n", written, err);
        fflush(stderr);
    }

    int stream = fileno(stderr);
    int before = ferror(stderr) != 0;
    // The two handles show whether descriptor 2 and the stream ended up on the same file.
    long long fd2_handle = _get_osfhandle(2);
    long long stream_handle = _get_osfhandle(stream);
    // Cleared before each call so that the number recorded afterwards belongs to that call.
    errno = 0;
    int printed = fprintf(stderr, "OMBRIX-DIAG stdio_probe=written\n");
    int print_errno = errno;
    int print_error = ferror(stderr) != 0;
    errno = 0;
    int flushed = fflush(stderr);
    int flush_errno = errno;
    int flush_error = ferror(stderr) != 0;
    char line[320];
    int n = snprintf(line, sizeof(line),
                     "OMBRIX-DIAG stdio_probe_result=fd:%d fd2_handle:%lld stream_handle:%lld "
                     "before:%d fprintf:%d/%d/%d fflush:%d/%d/%d\n",
                     stream, fd2_handle, stream_handle, before, printed, print_errno, print_error,
                     flushed, flush_errno, flush_error);
    if (n > 0) {
        // snprintf returns the length it wanted, which can exceed the buffer, so the count is
        // capped at what the buffer holds. Writing straight to the descriptor gets the result out
        // even when the stream is the part that failed.
        ssize_t ignored = write(2, line, std::min(size_t(n), sizeof(line) - 1));
        (void)ignored;
    }
}

// Goes from redirecting stderr through the probes to the adapter, the trace events and the
// counters. The module state is set only after the last step that can abandon the start, so an
// abandoned one leaves the capture marked as not running.
void log_capture_start(Object *adapter, sdl2_console *scon, bool full)
{
    if (!save_stderr_once()) {
        return;
    }
    char *name = nullptr;
    int fd = create_log_file(&name);
    if (fd < 0) {
        return;
    }

    // Text still buffered belongs to the old target and would otherwise land in the log.
    fflush(stderr);
    if (!point_stderr_at(fd)) {
        int err = errno;
        // One of the two descriptors may have moved already. Both go back before the message is
        // printed, so that it reaches the original stderr.
        point_stderr_at(sdl_log_capture_saved_stderr);
        close(fd);
        error_report("Could not redirect stderr to %s: %s", name, strerror(err));
        g_free(name);
        return;
    }
    // The stream and descriptor 2 hold their own duplicates, which keep the log open.
    close(fd);
    // Drops an error flag left from the old target, which the probes would otherwise report as the
    // log's.
    clearerr(stderr);

    write_probes();

    Error *err = nullptr;
    if (!object_property_set_bool(adapter, "debug-log", true, &err)) {
        // The flush puts buffered text into the log while stderr still points there; the error
        // itself is printed after the restore.
        fflush(stderr);
        point_stderr_at(sdl_log_capture_saved_stderr);
        clearerr(stderr);
        error_report_err(err);
        g_free(name);
        return;
    }

    set_capture_trace_events(full);
    zuvo_perf_stats_start();

    fprintf(stderr, "OMBRIX-DIAG capture_mode=%s\n", full ? "on" : "simple");
    if (fflush(stderr) != 0) {
        error_report("Could not flush diagnostic capture header: %s", strerror(errno));
    }

    if (full) {
        fprintf(stderr, "OMBRIX-DIAG pixel_snapshot=one_png_on_stop source=cpu-display-surface\n");
        fflush(stderr);
    }
    // From here the toggle stops instead of starting, and the logging calls write.
    sdl_log_capture_enabled = true;
    sdl_log_capture_full = full;
    sdl_log_capture_console = scon;
    sdl_log_capture_filename = name;
    if (full) {
        // The timer carries no argument, because its callback finds the console in the module
        // state.
        if (!sdl_log_capture_timer) {
            sdl_log_capture_timer =
                timer_new_ms(ZUVO_CLOCK_REALTIME, sdl_log_capture_timeout, nullptr);
        }
        arm_capture_timer();
    }
    update_caption(scon);
}

// ---- Stop ----

void append_snapshot_result(const char *log_name, bool saved)
{
    // By now stderr no longer points at the log, so it is opened again by name. This must happen
    // before compression starts, as the worker reads the file and then deletes it.
    FILE *f = fopen(log_name, "ab");
    if (!f) {
        error_report("Could not append PNG snapshot status to %s: %s", log_name, strerror(errno));
        return;
    }
    int printed =
        fprintf(f, "OMBRIX-DIAG pixel_snapshot_result=%s\n", saved ? "saved" : "not-saved");
    int err = errno;
    // fclose stands first so that the file is closed even when the print failed. The print's errno
    // was saved above because fclose can change it.
    if (fclose(f) != 0 || printed < 0) {
        error_report("Could not finish PNG snapshot status in %s: %s", log_name,
                     strerror(printed < 0 ? err : errno));
    }
}

// Owns the name it is given. The count drops only after compression and the free are done, so a
// waiter that sees 0 knows that the work is finished.
void *sdl_log_compress_worker(void *opaque)
{
    char *name = static_cast<char *>(opaque);
    sdl_compress_log_capture(name);
    g_free(name);
    zuvo_mutex_lock(&sdl_log_compress_mutex);
    g_assert(sdl_log_compress_workers > 0);
    sdl_log_compress_workers--;
    zuvo_cond_broadcast(&sdl_log_compress_cond);
    zuvo_mutex_unlock(&sdl_log_compress_mutex);
    return nullptr;
}

// Runs before the first worker starts. The flag also tells sdl_log_capture_cleanup whether there
// is a mutex to lock at all.
void compress_sync_init(void)
{
    if (!sdl_log_compress_sync_initialized) {
        zuvo_mutex_init(&sdl_log_compress_mutex);
        zuvo_cond_init(&sdl_log_compress_cond);
        sdl_log_compress_sync_initialized = true;
    }
}

// Hands NAME (owned) to a new detached compression worker.
void start_compress_worker(char *name)
{
    compress_sync_init();
    zuvo_mutex_lock(&sdl_log_compress_mutex);
    // Counted before the thread exists: counting inside the worker would let a cleanup in between
    // see 0 and return too early.
    sdl_log_compress_workers++;
    zuvo_mutex_unlock(&sdl_log_compress_mutex);
    ZuvoThread thread;
    zuvo_thread_create(&thread, "sdl-log-compress", sdl_log_compress_worker, name,
                       ZUVO_THREAD_DETACHED);
}

// Undoes the start in steps that can fail. If the adapter refuses or stderr cannot be restored,
// the capture stays on and, in full mode, its timer is set again, so the stop can be repeated.
void log_capture_stop(Object *adapter, sdl2_console *scon)
{
    bool full = sdl_log_capture_full;
    if (sdl_log_capture_timer) {
        // Stops the timeout from firing for a capture that is already ending.
        timer_del(sdl_log_capture_timer);
    }
    fflush(stderr);

    Error *err = nullptr;
    if (!object_property_set_bool(adapter, "debug-log", false, &err)) {
        error_report_err(err);
        if (full && sdl_log_capture_timer) {
            arm_capture_timer();
        }
        return;
    }
    // Events are silenced while stderr is still the log, so that none of them reaches the original
    // stderr.
    set_capture_trace_events(false);
    zuvo_perf_stats_stop();

    static const char restore_probe[] = "OMBRIX-DIAG fd_probe=before_restore\n";
    ssize_t ignored = write(2, restore_probe, sizeof(restore_probe) - 1);
    (void)ignored;
    fflush(stderr);

    if (!point_stderr_at(sdl_log_capture_saved_stderr)) {
        int e = errno;
        if (sdl_log_capture_stderr_stream != 2) {
            // If only the second duplication failed, the stream has already left the log while
            // descriptor 2 still points to it. Copying 2 onto the stream brings them together
            // again.
            dup2(2, sdl_log_capture_stderr_stream);
        }
        // The error pointer is still null here, because the earlier property call succeeded.
        if (!object_property_set_bool(adapter, "debug-log", true, &err)) {
            error_report_err(err);
        }
        set_capture_trace_events(full);
        zuvo_perf_stats_start();
        if (full && sdl_log_capture_timer) {
            arm_capture_timer();
        }
        // Printed after the stream is back on the log, so the message is recorded there.
        error_report("Could not restore stderr after diagnostic capture: %s", strerror(e));
        return;
    }
    clearerr(stderr);
    sdl_log_capture_enabled = false;
    sdl_log_capture_full = false;
    // Must follow the clearing of the flags, since the latch is kept while a full capture counts
    // as enabled.
    sdl_log_capture_hotkey_maybe_unlatch();

    // The snapshot shows the console that started the capture, even if another one stopped it.
    sdl2_console *console = sdl_log_capture_console ? sdl_log_capture_console : scon;
    char *name = sdl_log_capture_filename;
    sdl_log_capture_console = nullptr;
    sdl_log_capture_filename = nullptr;
    if (full && name) {
        // The snapshot comes first, then its result is appended to the log, and the worker starts
        // last because it takes over both the name and the file.
        bool saved = sdl_save_log_capture_png(name, console);
        append_snapshot_result(name, saved);
        start_compress_worker(name);
    } else {
        g_free(name);
    }
    update_caption(console);
}

// ---- Snapshot ----

// Encodes HEIGHT rows of ROW bytes at RGB into FP; false after an error
// inside libpng.  Nothing here may need a destructor: libpng leaves
// through longjmp.
bool encode_png(png_structp png, png_infop info, FILE *fp, const uint8_t *rgb, int width,
                int height, size_t row)
{
    // setjmp returns 0 on the first pass and something else when libpng jumps back after an error.
    // The caller still owns the structures and the stream in both cases.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) {
        png_write_row(png, rgb + size_t(y) * row);
    }
    png_write_end(png, info);
    return true;
}

// Writes the RGB image into a new file PNG_NAME; false (file deleted and a
// message) on any failure.
bool write_png_file(const char *png_name, const uint8_t *rgb, int width, int height, size_t row)
{
    // An existing file is never overwritten, so the deletions below only affect a file made here.
    int fd = create_exclusive(png_name);
    if (fd < 0) {
        error_report("Could not create diagnostic PNG %s: %s", png_name, strerror(errno));
        return false;
    }
    FILE *fp = fdopen(fd, "wb");
    if (!fp) {
        int err = errno;
        // A failed fdopen leaves the descriptor with the caller, so it has to be closed by hand.
        close(fd);
        unlink(png_name);
        error_report("Could not open diagnostic PNG stream %s: %s", png_name, strerror(err));
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        fclose(fp);
        unlink(png_name);
        error_report("Could not initialize libpng for diagnostic snapshot.");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        fclose(fp);
        unlink(png_name);
        error_report("Could not allocate libpng snapshot metadata.");
        return false;
    }
    bool encoded = encode_png(png, info, fp, rgb, width, height, row);
    // Destroyed before the result is examined, so success and failure share one release.
    png_destroy_write_struct(&png, &info);
    if (!encoded) {
        fclose(fp);
        unlink(png_name);
        error_report("Failed while encoding diagnostic PNG %s.", png_name);
        return false;
    }
    // Closing writes out the last buffered bytes, so a full disk may show up only here. errno is
    // reported before unlink can change it.
    if (fclose(fp) != 0) {
        error_report("Could not finish diagnostic PNG %s: %s", png_name, strerror(errno));
        unlink(png_name);
        return false;
    }
    return true;
}

char *snapshot_name(const char *log_name)
{
    size_t len = strlen(log_name);
    // "ombrix-log-1.log" is cut from 16 to 12 characters and becomes "ombrix-log-1.png"; a name
    // without the ending just gets ".png" added.
    if (g_str_has_suffix(log_name, ".log")) {
        len -= 4;
    }
    return g_strdup_printf("%.*s.png", int(len), log_name);
}
} // namespace

// ---- The window's calls ----

void sdl2_capture_set_double(const Sdl2CaptureDouble *d)
{
    // Only the pointer is kept, so the object must outlive its use here.
    capture_double = d;
}

Object *sdl_log_capture_find_adapter(void)
{
    return adapter_lookup();
}

void sdl_log_capture_set_adapter_lookup(Object *(*lookup)(void))
{
    adapter_lookup = lookup ? lookup : vmvga_lookup;
}

bool ombrix_sdl_diagnostic_capture_active(void)
{
    if (capture_double && capture_double->capture_active) {
        return capture_double->capture_active();
    }
    return sdl_log_capture_enabled;
}

bool ombrix_sdl_full_capture_enabled(void)
{
    if (capture_double) {
        return capture_double->full_capture_enabled();
    }
    return sdl_log_capture_enabled && sdl_log_capture_full;
}

// Mode 2 turns detail on and mode 1 turns it off; both enable debugging, which the toggle
// requires. Refused while a capture runs or without an adapter.
bool ombrix_sdl_set_diagnostic_mode(int mode)
{
    if (capture_double && capture_double->set_diagnostic_mode) {
        return capture_double->set_diagnostic_mode(mode);
    }
    if ((mode != 1 && mode != 2) || sdl_log_capture_enabled) {
        return false;
    }
    Object *adapter = sdl_log_capture_find_adapter();
    if (!adapter) {
        return false;
    }
    Error *err = nullptr;
    // The second property is set only if the first succeeded, so the error pointer receives at
    // most one failure.
    if (!object_property_set_bool(adapter, "debug-detail", mode == 2, &err) ||
        !object_property_set_bool(adapter, "debug", true, &err)) {
        error_report_err(err);
        return false;
    }
    return true;
}

// Takes ownership of msg and frees it whether or not it was written.
void ombrix_sdl_log_full_capture_message(char *msg)
{
    if (msg && ombrix_sdl_full_capture_enabled()) {
        if (capture_double && capture_double->log_full_capture_message) {
            capture_double->log_full_capture_message(msg);
        } else {
            fprintf(stderr, "%s\n", msg);
        }
    }
    g_free(msg);
}

void ombrix_sdl_log_capture_message(const char *msg)
{
    // Writes in simple and full mode alike, leaves msg with the caller and does not consult the
    // double.
    if (msg && sdl_log_capture_enabled) {
        fprintf(stderr, "%s\n", msg);
    }
}

void sdl_toggle_log_capture(sdl2_console *scon)
{
    Object *adapter = sdl_log_capture_find_adapter();
    // Without an adapter, or with its debugging off, the call does nothing in either direction.
    if (!adapter || !object_property_get_bool(adapter, "debug", nullptr)) {
        return;
    }
    bool full = object_property_get_bool(adapter, "debug-detail", nullptr);
    if (!sdl_log_capture_enabled) {
        log_capture_start(adapter, scon, full);
    } else {
        log_capture_stop(adapter, scon);
    }
}

void sdl_log_capture_timeout(void *)
{
    if (sdl_log_capture_enabled && sdl_log_capture_console) {
        // Reported before the toggle, while stderr still leads to the log, so the log says why it
        // ended.
        error_report("Full diagnostic capture reached its 2-second limit; stopping and "
                     "compressing the log.");
        sdl_toggle_log_capture(sdl_log_capture_console);
    }
}

// Keeps the hotkey latched until its keys are released and no full capture is running, so that one
// long press counts once.
void sdl_log_capture_hotkey_maybe_unlatch(void)
{
    Sdl2CaptureHotkey &h = sdl2_capture_hotkey;
    if (!h.latched || ombrix_sdl_full_capture_enabled()) {
        return;
    }
    // The modifiers that count follow the grab setting: right control for ctrl_grab; left shift,
    // control or alt for alt_grab; otherwise left control or alt. One still held is enough to keep
    // the latch.
    bool mod_down = ctrl_grab  ? h.rctrl
                    : alt_grab ? h.lshift || h.lctrl || h.lalt
                               : h.lctrl || h.lalt;
    if (!h.l && !mod_down) {
        h.latched = false;
    }
}

bool sdl_save_log_capture_png(const char *log_name, sdl2_console *scon)
{
    DisplaySurface *surface = scon ? scon->surface : nullptr;
    if (!surface || !surface->image) {
        error_report("Full diagnostic PNG snapshot skipped: no CPU-backed display surface is "
                     "available.");
        return false;
    }
    int width = surface_width(surface);
    int height = surface_height(surface);
    if (width < 1 || height < 1) {
        error_report("Full diagnostic PNG snapshot skipped: invalid display-surface dimensions.");
        return false;
    }
    size_t row = size_t(width) * 3;
    // 1920 by 1080 needs 6220800 bytes and passes; 8192 by 4096 needs 100663296 and is refused.
    // Exactly 64 MiB is still allowed.
    if (row * size_t(height) > snapshot_limit) {
        error_report("Full diagnostic PNG snapshot skipped: display surface exceeds the 64 MiB "
                     "safety limit.");
        return false;
    }
    // g_try_malloc returns null where g_malloc would end the program, so a large display costs
    // only the snapshot.
    uint8_t *rgb = static_cast<uint8_t *>(g_try_malloc(row * size_t(height)));
    // In b8g8r8 red occupies the lowest byte, so on a little-endian machine the bytes lie in
    // memory as red, green, blue, the order the PNG rows need.
    pixman_image_t *linebuf = rgb ? zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, width) : nullptr;
    if (!rgb || !linebuf) {
        g_free(rgb);
        error_report("Full diagnostic PNG snapshot skipped: could not allocate the RGB conversion "
                     "row.");
        return false;
    }
    const uint8_t *line = reinterpret_cast<const uint8_t *>(pixman_image_get_data(linebuf));
    for (int y = 0; y < height; y++) {
        zuvo_pixman_linebuf_fill(linebuf, surface->image, width, 0, y);
        // Copies the pixels without the padding that ends the line buffer: at width 5 that is 15
        // of its 16 bytes.
        memcpy(rgb + size_t(y) * row, line, row);
    }
    pixman_image_unref(linebuf);

    char *png_name = snapshot_name(log_name);
    bool saved = write_png_file(png_name, rgb, width, height, row);
    g_free(rgb);
    if (saved) {
        error_report("Saved Full-mode guest display snapshot: %s", png_name);
    }
    g_free(png_name);
    return saved;
}

// Replaces the log by its compressed copy. The log is deleted only when reading, writing and both
// closes succeeded; otherwise the partial copy is deleted and the log stays.
void sdl_compress_log_capture(const char *log_name)
{
    char *gz_name = g_strdup_printf("%s.gz", log_name);
    int fd = create_exclusive(gz_name);
    // If the compressed name is taken, both files are left as they are.
    if (fd < 0) {
        g_free(gz_name);
        return;
    }
    bool done = false;
    gzFile gz = gzdopen(fd, "wb9");
    if (!gz) {
        // gzdopen takes over the descriptor only when it succeeds; after that gzclose closes it.
        close(fd);
    } else if (FILE *in = fopen(log_name, "rb")) {
        uint8_t *buf = static_cast<uint8_t *>(g_malloc(compress_chunk));
        bool copied = true;
        for (;;) {
            size_t n = fread(buf, 1, compress_chunk, in);
            if (n > 0 && gzwrite(gz, buf, unsigned(n)) != int(n)) {
                copied = false;
                break;
            }
            // A short read means the end or an error, and ferror tells which. A log of exactly
            // 131072 bytes ends with a third read that returns 0.
            if (n < compress_chunk) {
                copied = !ferror(in);
                break;
            }
        }
        g_free(buf);
        bool closed_in = fclose(in) == 0;
        // gzclose writes the remaining compressed data, so its result decides whether the copy is
        // complete. Both files are closed before the results are combined, so neither close is
        // skipped.
        bool closed_gz = gzclose(gz) == Z_OK;
        done = copied && closed_in && closed_gz;
    } else {
        gzclose(gz);
    }
    if (done) {
        unlink(log_name);
    } else {
        unlink(gz_name);
    }
    g_free(gz_name);
}

// Ends a running capture and then waits for the workers. The wait must come second because the
// stop can start another worker, which would be cut off if the process ended first.
void sdl_log_capture_cleanup(sdl2_console *scon)
{
    if (sdl_log_capture_enabled) {
        if (Object *adapter = sdl_log_capture_find_adapter()) {
            log_capture_stop(adapter, scon);
        }
    }
    if (!sdl_log_compress_sync_initialized) {
        return;
    }
    zuvo_mutex_lock(&sdl_log_compress_mutex);
    // The loop tests the count again after each wake-up, since a wait can return early and each
    // finishing worker wakes it.
    while (sdl_log_compress_workers > 0) {
        zuvo_cond_wait(&sdl_log_compress_cond, &sdl_log_compress_mutex);
    }
    zuvo_mutex_unlock(&sdl_log_compress_mutex);
}
