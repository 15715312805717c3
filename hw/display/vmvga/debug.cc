// The adapter's diagnostic switches ("debug", "debug-log", "debug-detail")
// and the process-wide count of capturing adapters that gates every
// VMVGA line.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/svga3d_protocol_ids.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/thread.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <memory>

#include <unistd.h>

std::atomic<uint32_t> vmvga_trace_debug_capture_devices{0};

namespace
{
// The capture's lines are formatted into one buffer and written to
// standard error in large pieces while a FIFO run batches them; outside a
// batch each line is written at once. The adapters share the buffer (the
// gate is process-wide) under its lock, so lines keep their order across
// threads; a line written at once, a report or the log first writes out
// what the buffer holds, and so do a capture's stop and the process's exit.
// The buffer is written with write(2), never through the stdio lock, so
// holding its lock cannot wait on a thread that holds the stream.
constexpr size_t kTraceBufferBytes = 64 * 1024;

struct TraceOut {
    ZuvoMutex lock;
    std::atomic<bool> pending{false};
    size_t used = 0;
    char data[kTraceBufferBytes];
};

thread_local int trace_batch_depth;

void write_all(const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return; // standard error is gone: the lines with it
        }
        p += w;
        n -= size_t(w);
    }
}

void trace_out_flush_locked(TraceOut *o)
{
    write_all(o->data, o->used);
    o->used = 0;
    o->pending.store(false, std::memory_order_relaxed);
}

TraceOut *trace_out(void)
{
    static TraceOut *out = [] {
        auto *o = new TraceOut;
        zuvo_mutex_init(&o->lock);
        error_set_stderr_pending(vmsvga_trace_flush);
        atexit(vmsvga_trace_flush);
        return o;
    }();
    return out;
}
} // namespace

namespace
{
// Appends V in BASE (10 or 16, lower case) with SIGN, padded to WIDTH with
// zeros (after the sign) or spaces (before it); false when ROOM is short.
inline __attribute__((always_inline)) bool put_number(char *&out, char *end,
                                                     unsigned long long v, unsigned base,
                                                     bool negative, unsigned width, bool zero)
{
    static const char kPairs[] = "0001020304050607080910111213141516171819"
                                 "2021222324252627282930313233343536373839"
                                 "4041424344454647484950515253545556575859"
                                 "6061626364656667686970717273747576777879"
                                 "8081828384858687888990919293949596979899";
    // The digits fill DIGITS from its end; constant divisors, which the
    // compiler turns into multiplies, two decimal digits a step.
    char digits[24];
    char *first = digits + sizeof(digits);
    if (base == 16) {
        do {
            *--first = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
    } else {
        while (v >= 100) {
            first -= 2;
            memcpy(first, kPairs + 2 * (v % 100), 2);
            v /= 100;
        }
        if (v >= 10) {
            first -= 2;
            memcpy(first, kPairs + 2 * v, 2);
        } else {
            *--first = char('0' + v);
        }
    }
    unsigned n = unsigned(digits + sizeof(digits) - first);
    unsigned len = n + negative;
    unsigned pad = width > len ? width - len : 0;
    if (size_t(end - out) <= len + pad) {
        return false;
    }
    if (!zero) {
        out = std::fill_n(out, pad, ' ');
    }
    if (negative) {
        *out++ = '-';
    }
    if (zero) {
        out = std::fill_n(out, pad, '0');
    }
    // A few digits: a loop, not a call.
    for (const char *d = first; d < digits + sizeof(digits); d++) {
        *out++ = *d;
    }
    return true;
}

// One piece of a format: the text up to a conversion, at TEXT from the
// format's start, and the conversion after it (kEnd after the last text).
enum class Conv : uint8_t { kEnd, kUnsigned, kHex, kSigned, kString, kPointer, kPercent };

struct FormatPiece {
    uint32_t text;
    uint32_t text_len;
    Conv conv;
    bool zero;
    bool size;
    uint8_t longs;
    uint16_t width;
};

// Reads the piece at F into P and moves F past it; false for a
// conversion, flag or length the formatter leaves to the C library.
bool parse_piece(const char *base, const char *&f, FormatPiece *p)
{
    const char *lit = strchrnul(f, '%');
    *p = {};
    p->text = uint32_t(f - base);
    p->text_len = uint32_t(lit - f);
    f = lit;
    if (!*f) {
        p->conv = Conv::kEnd;
        return true;
    }
    f++;
    p->zero = *f == '0';
    f += p->zero;
    while (*f >= '0' && *f <= '9' && p->width < 1000) {
        p->width = uint16_t(p->width * 10 + unsigned(*f++ - '0'));
    }
    if (*f == 'z') {
        p->size = true;
        f++;
    } else {
        while (*f == 'l' && p->longs < 2) {
            p->longs++;
            f++;
        }
    }
    bool plain = !p->zero && !p->width && !p->longs && !p->size;
    switch (*f++) {
    case 'd':
        p->conv = Conv::kSigned;
        return true;
    case 'u':
        p->conv = Conv::kUnsigned;
        return true;
    case 'x':
        p->conv = Conv::kHex;
        return true;
    case 's':
        p->conv = Conv::kString;
        return !p->zero && !p->longs && !p->size;
    case 'p':
        p->conv = Conv::kPointer;
        return plain;
    case '%':
        p->conv = Conv::kPercent;
        return plain;
    default:
        return false; // precision, other flags or conversions: vsnprintf's
    }
}

// Text pieces up to this long are copied in one fixed-size copy from a
// compiled format's padded text.
constexpr size_t kPieceCopy = 32;

// A format taken apart once, with its text (which a later format at the
// same address must equal) padded for the fixed-size copies. Longer
// formats and those of more pieces are read piece by piece each time.
struct CompiledFormat {
    const char *fmt;
    bool usable;
    bool refused;
    FormatPiece piece[24];
    char text[256 + kPieceCopy];
};

void compile_format(const char *fmt, CompiledFormat *c)
{
    c->fmt = fmt;
    c->usable = c->refused = false;
    size_t len = strlen(fmt);
    if (len >= sizeof(c->text) - kPieceCopy) {
        c->fmt = nullptr;
        return;
    }
    memcpy(c->text, fmt, len + 1);
    const char *f = c->text;
    for (FormatPiece &p : c->piece) {
        if (!parse_piece(c->text, f, &p)) {
            c->refused = true;
            return;
        }
        if (p.conv == Conv::kEnd) {
            c->usable = true;
            return;
        }
    }
}

// FMT's entry in this thread's cache (usable, refused, or neither when the
// format has more pieces than it holds), or null for a longer format.
const CompiledFormat *compiled_format(const char *fmt)
{
    constexpr size_t kEntries = 64;
    static thread_local std::unique_ptr<CompiledFormat[]> cache;
    if (!cache) {
        cache = std::make_unique<CompiledFormat[]>(kEntries);
    }
    CompiledFormat &c = cache[(uintptr_t(fmt) >> 3) % kEntries];
    if (c.fmt != fmt || strcmp(c.text, fmt) != 0) {
        compile_format(fmt, &c);
    }
    return c.fmt ? &c : nullptr;
}
} // namespace

int vmsvga_trace_format(char *dst, size_t room, const char *fmt, va_list ap)
{
    const CompiledFormat *c = compiled_format(fmt);
    if (c && c->refused) {
        return -1;
    }
    // The pieces come from the compiled form or, for a format it does not
    // hold, are read one at a time.
    const FormatPiece *next = c && c->usable ? c->piece : nullptr;
    const char *f = fmt;
    FormatPiece read;
    char *out = dst, *end = dst + room;
    for (;;) {
        const FormatPiece *p = next;
        const char *text;
        bool padded = next;
        if (next) {
            next++;
            text = c->text + p->text;
        } else {
            if (!parse_piece(fmt, f, &read)) {
                return -1;
            }
            p = &read;
            text = fmt + p->text;
        }
        size_t left = size_t(end - out);
        if (left <= p->text_len) {
            return -1;
        }
        if (padded && p->text_len <= kPieceCopy && left > kPieceCopy) {
            // The bytes past the text are overwritten next.
            memcpy(out, text, kPieceCopy);
        } else {
            memcpy(out, text, p->text_len);
        }
        out += p->text_len;
        bool ok = true;
        switch (p->conv) {
        case Conv::kEnd:
            *out = 0;
            return int(out - dst);
        case Conv::kSigned: {
            long long v = p->size         ? (long long)va_arg(ap, ssize_t)
                          : p->longs == 2 ? va_arg(ap, long long)
                          : p->longs == 1 ? (long long)va_arg(ap, long)
                                          : (long long)va_arg(ap, int);
            unsigned long long mag = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
            ok = put_number(out, end, mag, 10, v < 0, p->width, p->zero);
            break;
        }
        case Conv::kUnsigned:
        case Conv::kHex: {
            unsigned long long v = p->size         ? (unsigned long long)va_arg(ap, size_t)
                                   : p->longs == 2 ? va_arg(ap, unsigned long long)
                                   : p->longs == 1 ? (unsigned long long)va_arg(ap, unsigned long)
                                                   : (unsigned long long)va_arg(ap, unsigned);
            ok = p->conv == Conv::kHex ? put_number(out, end, v, 16, false, p->width, p->zero)
                                       : put_number(out, end, v, 10, false, p->width, p->zero);
            break;
        }
        case Conv::kString: {
            const char *sv = va_arg(ap, const char *);
            sv = sv ? sv : "(null)";
            size_t len = strlen(sv), pad = p->width > len ? p->width - len : 0;
            ok = size_t(end - out) > len + pad;
            if (ok) {
                out = std::fill_n(out, pad, ' ');
                out = std::copy_n(sv, len, out);
            }
            break;
        }
        case Conv::kPointer: {
            const void *pv = va_arg(ap, const void *);
            if (!pv) {
                ok = end - out > 5;
                if (ok) {
                    out = std::copy_n("(nil)", 5, out);
                }
                break;
            }
            ok = end - out > 2;
            if (ok) {
                *out++ = '0';
                *out++ = 'x';
                ok = put_number(out, end, uintptr_t(pv), 16, false, 0, false);
            }
            break;
        }
        case Conv::kPercent:
            ok = end - out > 1;
            if (ok) {
                *out++ = '%';
            }
            break;
        }
        if (!ok) {
            return -1;
        }
    }
}

void vmsvga_trace_flush(void)
{
    static_assert(std::atomic<bool>::is_always_lock_free);
    TraceOut *o = trace_out();
    if (!o->pending.load(std::memory_order_relaxed)) {
        return;
    }
    zuvo_mutex_lock(&o->lock);
    trace_out_flush_locked(o);
    zuvo_mutex_unlock(&o->lock);
}

void vmsvga_trace_batch_begin(void)
{
    trace_batch_depth++;
}

void vmsvga_trace_batch_end(void)
{
    if (--trace_batch_depth == 0) {
        vmsvga_trace_flush();
    }
}

void vmsvga_trace_line(const char *fmt, ...)
{
    if (!vmsvga_trace_enabled()) {
        return;
    }
    TraceOut *o = trace_out();
    zuvo_mutex_lock(&o->lock);
    for (int attempt = 0;; attempt++) {
        size_t room = kTraceBufferBytes - o->used;
        va_list ap;
        va_start(ap, fmt);
        int n = vmsvga_trace_format(o->data + o->used, room, fmt, ap);
        va_end(ap);
        if (n < 0) {
            va_start(ap, fmt);
            n = vsnprintf(o->data + o->used, room, fmt, ap);
            va_end(ap);
        }
        if (n < 0) {
            break;
        }
        if (size_t(n) < room) {
            o->used += size_t(n);
            o->pending.store(o->used != 0, std::memory_order_relaxed);
            break;
        }
        // The line does not fit behind what is held: write that out and
        // format again at the start; a line longer than the buffer is
        // written on its own.
        trace_out_flush_locked(o);
        if (attempt) {
            va_start(ap, fmt);
            g_autofree char *line = g_strdup_vprintf(fmt, ap);
            va_end(ap);
            write_all(line, strlen(line));
            break;
        }
    }
    if (trace_batch_depth == 0 || o->used > kTraceBufferBytes - 1024) {
        trace_out_flush_locked(o);
    }
    zuvo_mutex_unlock(&o->lock);
}

bool vmsvga_trace_detail_enabled(vmsvga_state_s *s)
{
    return s && s->debug_log && s->debug_detail;
}

namespace
{
vmsvga_state_s *chip_of(Object *obj)
{
    return &VMWARE_SVGA(obj)->chip;
}

bool vmsvga_get_debug(Object *obj, Error **)
{
    return chip_of(obj)->debug;
}

bool vmsvga_get_debug_log(Object *obj, Error **)
{
    return chip_of(obj)->debug_log;
}

bool vmsvga_get_debug_detail(Object *obj, Error **)
{
    return chip_of(obj)->debug_detail;
}

void vmsvga_set_debug(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    if (!value && s->debug_log) {
        error_setg(errp, "Cannot disable Ombrix diagnostics during an active capture");
        return;
    }
    s->debug = value;
}

void vmsvga_set_debug_detail(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    if (s->debug_log && value != s->debug_detail) {
        error_setg(errp, "Cannot change Ombrix diagnostic detail during an active capture");
        return;
    }
    s->debug_detail = value;
}

void vmsvga_set_debug_log(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    if (value) {
        if (!s->debug) {
            error_setg(errp, "Ombrix diagnostics are disabled; launch with -ombrixdebugmode "
                             "simple or on");
            return;
        }
        if (!s->debug_log) {
            s->debug_log = true;
            vmvga_trace_debug_capture_devices.fetch_add(1);
            vmsvga_trace_gmr2_clear(s);
            s->trace_frame_id = 0;
            vmsvga_trace_reset(s);
        }
        vmsvga3d_dxvk_vb_ring_profile_capture(s->dxvk, true, s->debug_detail);
        return;
    }
    if (!s->debug_log) {
        return;
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_final_report(s, "capture-stop");
    }
    // Whoever stops a capture may point standard error elsewhere next:
    // every line up to the stop goes where the capture went.
    vmsvga_trace_flush();
    vmsvga3d_dxvk_vb_ring_profile_capture(s->dxvk, false, false);
    s->debug_log = false;
    uint32_t before = vmvga_trace_debug_capture_devices.fetch_sub(1);
    assert(before > 0);
}
} // namespace

void vmsvga_debug_properties_add(ObjectClass *klass)
{
    object_class_property_add_bool(klass, "debug-log", vmsvga_get_debug_log, vmsvga_set_debug_log);
    object_class_property_add_bool(klass, "debug", vmsvga_get_debug, vmsvga_set_debug);
    object_class_property_add_bool(klass, "debug-detail", vmsvga_get_debug_detail,
                                   vmsvga_set_debug_detail);
}

const char *vmsvga_trace_fifo_cmd_name(uint32_t cmd)
{
    static constexpr struct {
        uint32_t id;
        const char *name;
    } names[] = {
        {1, "SVGA_CMD_UPDATE"},
        {2, "SVGA_CMD_RECT_FILL"},
        {3, "SVGA_CMD_RECT_COPY"},
        {19, "SVGA_CMD_DEFINE_CURSOR"},
        {22, "SVGA_CMD_DEFINE_ALPHA_CURSOR"},
        {25, "SVGA_CMD_UPDATE_VERBOSE"},
        {26, "SVGA_CMD_SURFACE_FILL"},
        {27, "SVGA_CMD_SURFACE_COPY"},
        {28, "SVGA_CMD_SURFACE_ALPHA_BLEND"},
        {30, "SVGA_CMD_FENCE"},
        {33, "SVGA_CMD_ESCAPE"},
        {34, "SVGA_CMD_DEFINE_SCREEN"},
        {35, "SVGA_CMD_DESTROY_SCREEN"},
        {36, "SVGA_CMD_DEFINE_GMRFB"},
        {37, "SVGA_CMD_BLIT_GMRFB_TO_SCREEN"},
        {38, "SVGA_CMD_BLIT_SCREEN_TO_GMRFB"},
        {39, "SVGA_CMD_ANNOTATION_FILL"},
        {40, "SVGA_CMD_ANNOTATION_COPY"},
        {41, "SVGA_CMD_DEFINE_GMR2"},
        {42, "SVGA_CMD_REMAP_GMR2"},
    };
    for (const auto &n : names) {
        if (n.id == cmd) {
            return n.name;
        }
    }
    // The SVGA3D ids by their protocol names, whichever layer serves them.
    for (const svga3d_cmd_name_s &n : svga3d_cmd_names) {
        if (n.id == cmd) {
            return n.name;
        }
    }
    return nullptr;
}

const char *vmsvga_trace_reg_name(uint32_t index)
{
    static constexpr struct {
        uint32_t index;
        const char *name;
    } names[] = {
        {0, "SVGA_REG_ID"},
        {1, "SVGA_REG_ENABLE"},
        {2, "SVGA_REG_WIDTH"},
        {3, "SVGA_REG_HEIGHT"},
        {4, "SVGA_REG_MAX_WIDTH"},
        {5, "SVGA_REG_MAX_HEIGHT"},
        {7, "SVGA_REG_BITS_PER_PIXEL"},
        {12, "SVGA_REG_BYTES_PER_LINE"},
        {13, "SVGA_REG_FB_START"},
        {14, "SVGA_REG_FB_OFFSET"},
        {15, "SVGA_REG_VRAM_SIZE"},
        {16, "SVGA_REG_FB_SIZE"},
        {17, "SVGA_REG_CAPABILITIES"},
        {18, "SVGA_REG_MEM_START"},
        {19, "SVGA_REG_MEM_SIZE"},
        {20, "SVGA_REG_CONFIG_DONE"},
        {23, "SVGA_REG_GUEST_ID"},
        {29, "SVGA_REG_SCRATCH_SIZE"},
        {30, "SVGA_REG_MEM_REGS"},
        {32, "SVGA_REG_PITCHLOCK"},
        {33, "SVGA_REG_IRQMASK"},
        {41, "SVGA_REG_GMR_ID"},
        {42, "SVGA_REG_GMR_DESCRIPTOR"},
        {43, "SVGA_REG_GMR_MAX_IDS"},
        {44, "SVGA_REG_GMR_MAX_DESCRIPTOR_LENGTH"},
        {45, "SVGA_REG_TRACES"},
        {46, "SVGA_REG_GMRS_MAX_PAGES"},
        {47, "SVGA_REG_MEMORY_SIZE"},
        {48, "SVGA_REG_COMMAND_LOW"},
        {49, "SVGA_REG_COMMAND_HIGH"},
        {50, "SVGA_REG_MAX_PRIMARY_BOUNDING_BOX_MEM"},
        {51, "SVGA_REG_SUGGESTED_GBOBJECT_MEM_SIZE_KB"},
        {52, "SVGA_REG_DEV_CAP"},
        {53, "SVGA_REG_CMD_PREPEND_LOW"},
        {54, "SVGA_REG_CMD_PREPEND_HIGH"},
        {57, "SVGA_REG_MOB_MAX_SIZE"},
        {59, "SVGA_REG_CAP2"},
        {68, "SVGA_REG_FIFO_CAPS"},
        {69, "SVGA_REG_FENCE"},
        {75, "SVGA_REG_SCREENDMA"},
        {76, "SVGA_REG_GBOBJECT_MEM_SIZE_KB"},
        {84, "SVGA_REG_FENCE_GOAL"},
    };
    for (const auto &n : names) {
        if (n.index == index) {
            return n.name;
        }
    }
    return nullptr;
}
