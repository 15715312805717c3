// The test protocol server: a line protocol on a character device that lets
// a test driver read and write guest memory and I/O ports, raise and watch
// device lines and step the virtual clock.
//
// The peer gets the whole machine, so the server listens only where no
// other host can reach it: a UNIX socket or a TCP address on a loopback
// host (or the null device of an in-process driver).  Every request is
// checked before it touches the machine: sizes are bounded, numbers must
// parse, and anything malformed gets a "FAIL" reply.
#include "util/osdep.h"
#include "system/ztest.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/cpu-timers.h"
#include "system/ioport.h"
#include "system/memory-access.h"
#include "chardev/char-fe.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/gpio.h"
#include "hw/core/irq.h"
#include "hw/core/zdev.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"
#include "zobject/zobject.h"
#include "zom/object_interfaces.h"
#include "block/zuvo-io.h"
#include "zapi/zapi-commands-block.h"
#include "accel/dummy-cpus.h"

#include <gio/gio.h>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// The largest SIZE a memory request may name, and the longest line a valid
// request can be ("write", an address, a size and the hex digits of the
// largest size, with room for the longest spellings of the numbers).
constexpr uint64_t ztest_max_size = 64 * 1024 * 1024;
constexpr size_t ztest_max_line = 2 * ztest_max_size + 128;

struct ZTest {
    Object parent = {};
    bool has_machine_link = false;
    char *chr_name = nullptr;
    Chardev *chr = nullptr;
    CharFrontend ztest_chr = {};
    char *log = nullptr;
    // The device was made here from an address checked before.
    bool peer_checked = false;
};

struct IrqInterceptState {
    std::vector<int> irq_levels;
};

ZTest *ztest;
FILE *ztest_log_fp;
bool ztest_log_is_file;
bool ztest_opened;
GTimer *timer;
GString *inbuf;
bool inbuf_discarding;
GString *gstr;
ZTestSendFunc *ztest_server_send;
void *ztest_server_send_opaque;
ZTestCommandCb *process_command_cb;
DeviceState *irq_intercept_dev;
IrqInterceptState irq_intercept_state;

DECLARE_INSTANCE_CHECKER(ZTest, ZTEST, TYPE_ZTEST)

bool ztest_accel(void)
{
    return ztest_allowed;
}

double elapsed(void)
{
    return timer ? g_timer_elapsed(timer, nullptr) : 0;
}

bool logging_connected(void)
{
    return ztest_log_fp && ztest_opened;
}

// ---- Replies -------------------------------------------------------------------------

void ztest_server_char_be_send(void *opaque, const char *str)
{
    size_t len = strlen(str);
    CharFrontend *chr = static_cast<CharFrontend *>(opaque);
    zuvo_chr_fe_write_all(chr, reinterpret_cast<const uint8_t *>(str), int(len));
    if (logging_connected()) {
        fprintf(ztest_log_fp, "%s", str);
    }
}

void ztest_send(CharFrontend *, const std::string &str)
{
    if (ztest_server_send) {
        ztest_server_send(ztest_server_send_opaque, str.c_str());
    }
}

G_GNUC_PRINTF_CHECK(2, 3) void ztest_sendf(CharFrontend *chr, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *buf = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    if (logging_connected()) {
        fprintf(ztest_log_fp, "[S +%.06f] ", elapsed());
    }
    ztest_send(chr, buf);
}

// ---- Lines ---------------------------------------------------------------------------

void ztest_irq_handler(void *opaque, int n, int level)
{
    (void)opaque;
    assert(n >= 0 && size_t(n) < irq_intercept_state.irq_levels.size());
    if (irq_intercept_state.irq_levels[n] != level) {
        irq_intercept_state.irq_levels[n] = level;
        CharFrontend *chr = ztest ? &ztest->ztest_chr : nullptr;
        ztest_sendf(chr, "IRQ %s %d\n", level ? "raise" : "lower", n);
    }
}

NamedGPIOList *find_gpio_list(DeviceState *dev, const char *name)
{
    NamedGPIOList *ngl;
    ZLIST_FOREACH(ngl, &dev->gpios, node)
    {
        if (g_strcmp0(ngl->name, name) == 0) {
            return ngl;
        }
    }
    return nullptr;
}

// ---- Arguments -----------------------------------------------------------------------

using Words = std::vector<std::string>;

bool parse_u64(const std::string &s, uint64_t *v)
{
    return zuvo_strtou64(s.c_str(), nullptr, 0, v) == 0;
}

bool parse_i64(const std::string &s, int64_t *v)
{
    return zuvo_strtoi64(s.c_str(), nullptr, 0, v) == 0;
}

bool parse_int(const std::string &s, int *v)
{
    return zuvo_strtoi(s.c_str(), nullptr, 0, v) == 0;
}

bool parse_port(const std::string &s, uint32_t *v)
{
    return zuvo_strtoul(s.c_str(), nullptr, 0, v) == 0 && *v <= 0xffff;
}

AddressSpace *ztest_as(void)
{
    CPUState *cpu = ZTAILQ_FIRST(&cpus_queue);
    return cpu && cpu->as ? cpu->as : &address_space_memory;
}

// ADDR and SIZE of a memory request: both numbers, SIZE within bounds and
// the range not wrapping.  MIN_SIZE is 0 where an empty request is allowed.
bool parse_range(const Words &words, uint64_t *addr, uint64_t *size, uint64_t min_size)
{
    return words.size() >= 3 && parse_u64(words[1], addr) && parse_u64(words[2], size) &&
           *size >= min_size && *size <= ztest_max_size && *addr + *size >= *addr;
}

// ---- Commands ------------------------------------------------------------------------

void ztest_intercept(CharFrontend *chr, const Words &words, bool out)
{
    if (words.size() < 2) {
        ztest_sendf(chr, "FAIL Missing device path\n");
        return;
    }
    Object *obj = object_resolve_path(words[1].c_str(), nullptr);
    if (!obj) {
        ztest_sendf(chr, "FAIL Unknown device\n");
        return;
    }
    DeviceState *dev = reinterpret_cast<DeviceState *>(object_dynamic_cast(obj, TYPE_DEVICE));
    if (!dev) {
        ztest_sendf(chr, "FAIL Not a device\n");
        return;
    }
    const char *name = words.size() > 2 ? words[2].c_str() : nullptr;
    if (!out && name) {
        ztest_sendf(chr, "FAIL Interception of named in-GPIOs not yet supported\n");
        return;
    }
    if (irq_intercept_dev) {
        ztest_sendf(chr,
                    irq_intercept_dev == dev ? "OK\n" : "FAIL IRQ intercept already enabled\n");
        return;
    }
    NamedGPIOList *ngl = find_gpio_list(dev, name);
    int count = !ngl ? 0 : out ? ngl->num_out : ngl->num_in;
    if (!count) {
        ztest_sendf(chr, "FAIL No intercepts installed\n");
        return;
    }
    irq_intercept_state.irq_levels.assign(size_t(count), 0);
    if (out) {
        for (int i = 0; i < count; i++) {
            zuvo_irq icpt = zuvo_allocate_irq(ztest_irq_handler, nullptr, i);
            zdev_intercept_gpio_out(dev, icpt, ngl->name, i);
        }
    } else {
        zuvo_irq_set_observer(ngl->in, ztest_irq_handler, count);
    }
    irq_intercept_dev = dev;
    ztest_sendf(chr, "OK\n");
}

void ztest_set_irq_in(CharFrontend *chr, const Words &words)
{
    int num, level;
    if (words.size() < 5 || !parse_int(words[3], &num) || !parse_int(words[4], &level)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    DeviceState *dev = reinterpret_cast<DeviceState *>(
        object_resolve_path_type(words[1].c_str(), TYPE_DEVICE, nullptr));
    if (!dev) {
        ztest_sendf(chr, "FAIL Unknown device\n");
        return;
    }
    const char *name = words[2] == "unnamed-gpio-in" ? nullptr : words[2].c_str();
    NamedGPIOList *ngl = find_gpio_list(dev, name);
    if (!ngl || num < 0 || num >= ngl->num_in) {
        ztest_sendf(chr, "FAIL No such input line\n");
        return;
    }
    zuvo_set_irq(zdev_get_gpio_in_named(dev, name, num), level);
    ztest_sendf(chr, "OK\n");
}

void ztest_port(CharFrontend *chr, const Words &words, char op, char width)
{
    uint32_t port, value = 0;
    bool ok = words.size() >= 2 && parse_port(words[1], &port);
    if (op == 'o') {
        ok = ok && words.size() >= 3 && zuvo_strtoul(words[2].c_str(), nullptr, 0, &value) == 0;
    }
    if (!ok) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    if (op == 'o') {
        switch (width) {
        case 'b':
            cpu_outb(port, value);
            break;
        case 'w':
            cpu_outw(port, value);
            break;
        default:
            cpu_outl(port, value);
        }
        ztest_sendf(chr, "OK\n");
        return;
    }
    switch (width) {
    case 'b':
        value = cpu_inb(port);
        break;
    case 'w':
        value = cpu_inw(port);
        break;
    default:
        value = cpu_inl(port);
    }
    ztest_sendf(chr, "OK 0x%04x\n", value);
}

unsigned width_bytes(char width)
{
    switch (width) {
    case 'b':
        return 1;
    case 'w':
        return 2;
    case 'l':
        return 4;
    default:
        return 8;
    }
}

void ztest_mem_word(CharFrontend *chr, const Words &words, bool write, char width)
{
    uint64_t addr, value = 0;
    bool ok = words.size() >= 2 && parse_u64(words[1], &addr);
    if (write) {
        ok = ok && words.size() >= 3 && parse_u64(words[2], &value);
    }
    unsigned len = width_bytes(width);
    if (!ok || addr + len < addr) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    uint8_t buf[8] = {};
    if (write) {
        // Little-endian target.
        for (unsigned i = 0; i < len; i++) {
            buf[i] = uint8_t(value >> (8 * i));
        }
        address_space_write(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
        ztest_sendf(chr, "OK\n");
        return;
    }
    address_space_read(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
    for (unsigned i = 0; i < len; i++) {
        value |= uint64_t(buf[i]) << (8 * i);
    }
    ztest_sendf(chr, "OK 0x%016llx\n", (unsigned long long)value);
}

void ztest_read(CharFrontend *chr, const Words &words, bool base64)
{
    uint64_t addr, size;
    if (!parse_range(words, &addr, &size, 1)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    std::vector<uint8_t> data(size);
    address_space_read(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, data.data(), size);
    if (base64) {
        g_autofree char *enc = g_base64_encode(data.data(), size);
        ztest_sendf(chr, "OK %s\n", enc);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    std::string reply = "OK 0x";
    reply.reserve(2 * size + 6);
    for (uint8_t b : data) {
        reply += hex[b >> 4];
        reply += hex[b & 15];
    }
    reply += '\n';
    ztest_sendf(chr, "%s", reply.c_str());
}

void ztest_write(CharFrontend *chr, const Words &words)
{
    uint64_t addr, size;
    if (words.size() < 4 || !parse_range(words, &addr, &size, 1)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    const std::string &data = words[3];
    if (data.size() < 3) {
        ztest_sendf(chr, "ERR invalid argument size\n");
        return;
    }
    if (data[0] != '0' || (data[1] != 'x' && data[1] != 'X')) {
        ztest_sendf(chr, "FAIL Invalid hex data\n");
        return;
    }
    std::vector<uint8_t> bytes(size, 0);
    size_t digits = data.size() - 2;
    for (size_t i = 0; i < size && 2 * i < digits; i++) {
        int hi = g_ascii_xdigit_value(data[2 + 2 * i]);
        int lo = 2 * i + 1 < digits ? g_ascii_xdigit_value(data[3 + 2 * i]) : 0;
        if (hi < 0 || lo < 0) {
            ztest_sendf(chr, "FAIL Invalid hex data\n");
            return;
        }
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    address_space_write(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, bytes.data(), size);
    ztest_sendf(chr, "OK\n");
}

void ztest_memset(CharFrontend *chr, const Words &words)
{
    uint64_t addr, size, value;
    if (words.size() < 4 || !parse_range(words, &addr, &size, 0) || !parse_u64(words[3], &value)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    if (size) {
        std::vector<uint8_t> bytes(size, uint8_t(value));
        address_space_write(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, bytes.data(), size);
    }
    ztest_sendf(chr, "OK\n");
}

void ztest_b64write(CharFrontend *chr, const Words &words)
{
    uint64_t addr, size;
    if (words.size() < 4 || !parse_range(words, &addr, &size, 1)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    if (words[3].size() < 3) {
        ztest_sendf(chr, "ERR invalid argument size\n");
        return;
    }
    gsize out_len = 0;
    g_autofree guchar *bytes = g_base64_decode(words[3].c_str(), &out_len);
    uint64_t len = size;
    if (out_len != size) {
        if (ztest_log_fp) {
            fprintf(ztest_log_fp, "b64write: data length mismatch (told %llu, found %zu)\n",
                    (unsigned long long)size, size_t(out_len));
        }
        len = MIN(uint64_t(out_len), size);
    }
    address_space_write(ztest_as(), addr, MEMTXATTRS_UNSPECIFIED, bytes, len);
    ztest_sendf(chr, "OK\n");
}

void ztest_clock_step(CharFrontend *chr, const Words &words)
{
    int64_t old_ns = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    int64_t ns, dest;
    if (words.size() >= 2) {
        // A step past the end of the clock is refused before it is taken.
        if (!parse_i64(words[1], &ns) || ns < 0 || __builtin_add_overflow(old_ns, ns, &dest)) {
            ztest_sendf(chr, "FAIL Invalid arguments\n");
            return;
        }
    } else {
        ns = zuvo_clock_deadline_ns_all(ZUVO_CLOCK_VIRTUAL, ZUVO_TIMER_ATTR_ALL);
        if (ns < 0) {
            ztest_sendf(chr, "FAIL cannot advance clock to the next deadline because there is "
                             "no pending deadline\n");
            return;
        }
        // The deadline is a timer's expiry, which the clock can reach.
        dest = old_ns + ns;
    }
    int64_t new_ns = zuvo_clock_advance_virtual_time(dest);
    if (new_ns > old_ns) {
        ztest_sendf(chr, "OK %lli\n", (long long)new_ns);
    } else {
        ztest_sendf(chr, "FAIL could not advance time\n");
    }
}

void ztest_clock_set(CharFrontend *chr, const Words &words)
{
    int64_t ns;
    if (words.size() < 2 || !parse_i64(words[1], &ns)) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    int64_t now = zuvo_clock_advance_virtual_time(ns);
    ztest_sendf(chr, "%s %lli\n", now == ns ? "OK" : "FAIL", (long long)now);
}

void ztest_module_load(CharFrontend *chr, const Words &words)
{
    if (words.size() < 3) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    Error *local_err = nullptr;
    int rv = module_load(words[1].c_str(), words[2].c_str(), &local_err);
    if (rv > 0) {
        ztest_sendf(chr, "OK\n");
        return;
    }
    if (rv < 0) {
        error_report_err(local_err);
    }
    ztest_sendf(chr, "FAIL\n");
}

void zom_tests_property(Object *obj, ObjectProperty *prop)
{
    const char *type = object_get_typename(obj);
    Error *err = nullptr;
    ZObject *value = object_property_get_zobject(obj, prop->name, &err);
    if (!value) {
        error_report("zom-tests: %s.%s: get failed: %s", type, prop->name,
                     err ? error_get_pretty(err) : "no value");
        error_free(err);
        return;
    }
    if (prop->set && !object_property_set_zobject(obj, prop->name, value, &err)) {
        error_report("zom-tests: %s.%s: set failed: %s", type, prop->name, error_get_pretty(err));
        error_free(err);
    }
    zobject_unref(value);
}

void ztest_zom_tests(CharFrontend *chr)
{
    GSList *classes = object_class_get_list(TYPE_OBJECT, false);
    for (GSList *el = classes; el; el = el->next) {
        Object *obj = object_new_with_class(static_cast<ObjectClass *>(el->data));
        ObjectPropertyIterator iter;
        object_property_iter_init(&iter, obj);
        while (ObjectProperty *prop = object_property_iter_next(&iter)) {
            if (prop->get) {
                zom_tests_property(obj, prop);
            }
        }
        object_unref(obj);
    }
    g_slist_free(classes);
    ztest_sendf(chr, "OK\n");
}

void ztest_zuvo_io(CharFrontend *chr, const Words &words)
{
    if (words.size() < 3) {
        ztest_sendf(chr, "FAIL Invalid arguments\n");
        return;
    }
    std::string cmd;
    for (size_t i = 2; i < words.size(); i++) {
        cmd += (i > 2 ? " " : "") + words[i];
    }
    Error *err = nullptr;
    zmp_x_zuvo_io(words[1].c_str(), nullptr, cmd.c_str(), &err);
    if (err) {
        ztest_sendf(chr, "FAIL %s\n", error_get_pretty(err));
        error_free(err);
        return;
    }
    ztest_sendf(chr, "OK\n");
}

// The command names of the memory and port families: the operation and
// the width letter.
bool match_family(const std::string &cmd, std::string_view stem, const char *widths, char *width)
{
    if (cmd.size() != stem.size() + 1 || cmd.compare(0, stem.size(), stem) != 0) {
        return false;
    }
    *width = cmd.back();
    return strchr(widths, *width) != nullptr;
}

void ztest_process_command(CharFrontend *chr, const Words &words)
{
    if (ztest_log_fp) {
        fprintf(ztest_log_fp, "[R +%.06f]", elapsed());
        for (const std::string &w : words) {
            fprintf(ztest_log_fp, " %s", w.c_str());
        }
        fprintf(ztest_log_fp, "\n");
    }
    if (words.empty() || words[0].empty() || words[0][0] == '#') {
        return;
    }
    const std::string &cmd = words[0];
    char width;
    if (cmd == "irq_intercept_out" || cmd == "irq_intercept_in") {
        ztest_intercept(chr, words, cmd == "irq_intercept_out");
    } else if (cmd == "set_irq_in") {
        ztest_set_irq_in(chr, words);
    } else if (match_family(cmd, "out", "bwl", &width)) {
        ztest_port(chr, words, 'o', width);
    } else if (match_family(cmd, "in", "bwl", &width)) {
        ztest_port(chr, words, 'i', width);
    } else if (match_family(cmd, "write", "bwlq", &width)) {
        ztest_mem_word(chr, words, true, width);
    } else if (match_family(cmd, "read", "bwlq", &width)) {
        ztest_mem_word(chr, words, false, width);
    } else if (cmd == "read" || cmd == "b64read") {
        ztest_read(chr, words, cmd == "b64read");
    } else if (cmd == "write") {
        ztest_write(chr, words);
    } else if (cmd == "memset") {
        ztest_memset(chr, words);
    } else if (cmd == "b64write") {
        ztest_b64write(chr, words);
    } else if (cmd == "endianness") {
        ztest_sendf(chr, "OK little\n");
    } else if (cmd == "clock_step" && ztest_accel()) {
        ztest_clock_step(chr, words);
    } else if (cmd == "module_load") {
        ztest_module_load(chr, words);
    } else if (cmd == "clock_set" && ztest_accel()) {
        ztest_clock_set(chr, words);
    } else if (cmd == "zom-tests") {
        ztest_zom_tests(chr);
    } else if (cmd == "zuvo-io") {
        ztest_zuvo_io(chr, words);
    } else {
        std::vector<char *> argv;
        for (const std::string &w : words) {
            argv.push_back(const_cast<char *>(w.c_str()));
        }
        argv.push_back(nullptr);
        if (!process_command_cb || !process_command_cb(chr, argv.data())) {
            ztest_sendf(chr, "FAIL Unknown command '%s'\n", cmd.c_str());
        }
    }
}

Words split_words(std::string_view line)
{
    Words words;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        words.emplace_back(line.substr(start, blank - start));
        if (blank == std::string_view::npos) {
            return words;
        }
        start = blank + 1;
    }
}

// Adds DATA to the partial line in BUF and runs each line it completes.
// A line longer than any valid request is refused without being run, and
// so is its rest when it has not ended yet.  Only the new bytes are
// searched, so a long line costs linear time.
void ztest_feed(CharFrontend *chr, GString *buf, const char *data, size_t size)
{
    while (size) {
        const char *nl = static_cast<const char *>(memchr(data, '\n', size));
        size_t chunk = nl ? size_t(nl - data) + 1 : size;
        if (!inbuf_discarding) {
            g_string_append_len(buf, data, gssize(chunk));
        }
        data += chunk;
        size -= chunk;
        if (!nl) {
            if (!inbuf_discarding && buf->len > ztest_max_line) {
                ztest_sendf(chr, "FAIL Request too long\n");
                inbuf_discarding = true;
                g_string_truncate(buf, 0);
            }
            return;
        }
        if (inbuf_discarding) {
            inbuf_discarding = false;
            continue;
        }
        size_t len = buf->len - 1;
        if (len > ztest_max_line) {
            ztest_sendf(chr, "FAIL Request too long\n");
        } else {
            ztest_process_command(chr, split_words(std::string_view(buf->str, len)));
        }
        g_string_truncate(buf, 0);
    }
}

int ztest_can_read(void *)
{
    return 1024;
}

void ztest_read_cb(void *opaque, const uint8_t *buf, int size)
{
    ztest_feed(static_cast<CharFrontend *>(opaque), inbuf, reinterpret_cast<const char *>(buf),
               size_t(size));
}

void ztest_event(void *, ZUVOChrEvent event)
{
    switch (event) {
    case CHR_EVENT_OPENED:
        for (int &level : irq_intercept_state.irq_levels) {
            level = 0;
        }
        if (timer) {
            g_timer_destroy(timer);
        }
        timer = g_timer_new();
        ztest_opened = true;
        if (ztest_log_fp) {
            fprintf(ztest_log_fp, "[I %.06f] OPENED\n", elapsed());
        }
        break;
    case CHR_EVENT_CLOSED:
        if (!ztest_opened) {
            break;
        }
        ztest_opened = false;
        if (ztest_log_fp) {
            fprintf(ztest_log_fp, "[I +%.06f] CLOSED\n", elapsed());
        }
        g_timer_destroy(timer);
        timer = nullptr;
        break;
    default:
        break;
    }
}

// ---- Where the peer may be -----------------------------------------------------------

bool loopback_host(const char *host)
{
    if (!strcmp(host, "localhost") || !strcmp(host, "ip6-localhost")) {
        return true;
    }
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    GInetAddress *addr = g_inet_address_new_from_string(bare.c_str());
    bool loopback = addr && g_inet_address_get_is_loopback(addr);
    if (addr) {
        g_object_unref(addr);
    }
    return loopback;
}

// The options a character device was made from: a UNIX socket, a TCP
// address on a loopback host, or the null device of an in-process driver.
bool ztest_check_peer_opts(ZuvoOpts *opts, const char *what, Error **errp)
{
    const char *backend = zuvo_opt_get(opts, "backend");
    if (backend && !strcmp(backend, "null")) {
        return true;
    }
    if (backend && !strcmp(backend, "socket")) {
        if (zuvo_opt_get(opts, "path")) {
            return true;
        }
        const char *host = zuvo_opt_get(opts, "host");
        if (host && *host && loopback_host(host)) {
            return true;
        }
    }
    error_setg(errp, "ztest accepts only a UNIX socket or a TCP address on a loopback host: \"%s\"",
               what);
    return false;
}

bool ztest_check_peer(ZTest *s, Error **errp)
{
    if (s->peer_checked || object_dynamic_cast(OBJECT(s->chr), TYPE_CHARDEV_NULL)) {
        return true;
    }
    const char *label = s->chr->label;
    ZuvoOpts *opts = zuvo_opts_find(zuvo_find_opts("chardev"), label);
    if (!opts) {
        error_setg(errp, "ztest cannot tell where character device '%s' listens", label);
        return false;
    }
    return ztest_check_peer_opts(opts, label, errp);
}

// ---- The object ----------------------------------------------------------------------

bool ztest_server_start(ZTest *s, Error **errp)
{
    ERRP_GUARD();
    if (!ztest_check_peer(s, errp)) {
        return false;
    }
    if (!s->log) {
        ztest_log_fp = stderr;
    } else if (strcmp(s->log, "none") != 0) {
        ztest_log_fp = fopen(s->log, "w+");
        if (!ztest_log_fp) {
            error_setg_errno(errp, errno, "Could not open ztest log file '%s'", s->log);
            return false;
        }
        ztest_log_is_file = true;
    }
    if (!zuvo_chr_fe_init(&s->ztest_chr, s->chr, errp)) {
        if (ztest_log_is_file) {
            fclose(ztest_log_fp);
        }
        ztest_log_fp = nullptr;
        ztest_log_is_file = false;
        return false;
    }
    zuvo_chr_fe_set_handlers(&s->ztest_chr, ztest_can_read, ztest_read_cb, ztest_event, nullptr,
                             &s->ztest_chr, nullptr, true);
    zuvo_chr_fe_set_echo(&s->ztest_chr, true);
    inbuf = g_string_new("");
    inbuf_discarding = false;
    if (!ztest_server_send) {
        ztest_server_set_send_handler(ztest_server_char_be_send, &s->ztest_chr);
    }
    ztest = s;
    return true;
}

void ztest_complete(UserCreatable *uc, Error **errp)
{
    ZTest *s = ZTEST(OBJECT(uc));
    if (ztest) {
        error_setg(errp, "Only one instance of ztest can be created");
        return;
    }
    if (!s->chr_name) {
        error_setg(errp, "No backend specified");
        return;
    }
    if (OBJECT(uc)->parent != zdev_get_machine()) {
        s->has_machine_link = true;
        object_property_add_const_link(zdev_get_machine(), "ztest", OBJECT(uc));
    }
    if (!ztest_server_start(s, errp) && s->has_machine_link) {
        object_property_del(zdev_get_machine(), "ztest");
        s->has_machine_link = false;
    }
}

void ztest_unparent(Object *obj)
{
    ZTest *s = ZTEST(obj);
    if (ztest == s) {
        zuvo_chr_fe_disconnect(&s->ztest_chr);
        assert(!ztest_opened);
        zuvo_chr_fe_deinit(&s->ztest_chr, false);
        if (ztest_log_is_file) {
            fclose(ztest_log_fp);
        }
        ztest_log_fp = nullptr;
        ztest_log_is_file = false;
        if (ztest_server_send == ztest_server_char_be_send) {
            ztest_server_send = nullptr;
            ztest_server_send_opaque = nullptr;
        }
        ztest = nullptr;
    }
    if (s->has_machine_link) {
        object_property_del(zdev_get_machine(), "ztest");
        s->has_machine_link = false;
    }
}

void ztest_set_log(Object *obj, const char *value, Error **errp)
{
    ZTest *s = ZTEST(obj);
    if (ztest == s) {
        error_setg(errp, "Property 'log' can not be set now");
        return;
    }
    g_free(s->log);
    s->log = g_strdup(value);
}

char *ztest_get_log(Object *obj, Error **)
{
    return g_strdup(ZTEST(obj)->log);
}

void ztest_set_chardev(Object *obj, const char *value, Error **errp)
{
    ZTest *s = ZTEST(obj);
    if (ztest == s) {
        error_setg(errp, "Property 'chardev' can not be set now");
        return;
    }
    Chardev *chr = zuvo_chr_find(value);
    if (!chr) {
        error_setg(errp, "Cannot find character device '%s'", value);
        return;
    }
    g_free(s->chr_name);
    s->chr_name = g_strdup(value);
    if (s->chr) {
        object_unref(OBJECT(s->chr));
    }
    s->chr = CHARDEV(object_ref(OBJECT(chr)));
}

char *ztest_get_chardev(Object *obj, Error **)
{
    return g_strdup(ZTEST(obj)->chr_name);
}

void ztest_finalize(Object *obj)
{
    ZTest *s = ZTEST(obj);
    g_free(s->chr_name);
    g_free(s->log);
    if (s->chr) {
        object_unref(OBJECT(s->chr));
    }
}

void ztest_class_init(ObjectClass *oc, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    oc->unparent = ztest_unparent;
    ucc->complete = ztest_complete;
    object_class_property_add_str(oc, "chardev", ztest_get_chardev, ztest_set_chardev);
    object_class_property_add_str(oc, "log", ztest_get_log, ztest_set_log);
}

void register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo ztest_info = {
        .name = TYPE_ZTEST,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZTest),
        .instance_finalize = ztest_finalize,
        .class_init = ztest_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&ztest_info);
}

} // namespace

type_init(register_types);

bool ztest_server_init(const char *ztest_chrdev, const char *ztest_log, Error **errp)
{
    ERRP_GUARD();
    ZuvoOpts *opts = zuvo_chr_parse_compat("ztest", ztest_chrdev, false);
    if (!opts || !ztest_check_peer_opts(opts, ztest_chrdev, errp)) {
        if (opts) {
            zuvo_opts_del(opts);
        } else {
            error_setg(errp, "Failed to initialize device for ztest: \"%s\"", ztest_chrdev);
        }
        return false;
    }
    zuvo_opts_del(opts);
    Chardev *chr = zuvo_chr_new("ztest", ztest_chrdev, nullptr);
    if (!chr) {
        error_setg(errp, "Failed to initialize device for ztest: \"%s\"", ztest_chrdev);
        return false;
    }
    Object *obj = object_new(TYPE_ZTEST);
    ZTest *s = ZTEST(obj);
    // The address was checked above; the device made from it has no
    // option set left to look at.
    object_property_set_str(obj, "chardev", chr->label, &error_fatal);
    if (ztest_log) {
        object_property_set_str(obj, "log", ztest_log, &error_fatal);
    }
    object_property_add_child(zdev_get_machine(), "ztest", obj);
    s->peer_checked = true;
    if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
        object_unparent(obj);
    }
    object_unref(OBJECT(chr));
    object_unref(obj);
    return !*errp;
}

bool ztest_driver(void)
{
    return ztest && zuvo_chr_fe_backend_connected(&ztest->ztest_chr);
}

void ztest_set_command_cb(ZTestCommandCb *pc_cb)
{
    assert(!process_command_cb);
    process_command_cb = pc_cb;
}

void ztest_server_set_send_handler(ZTestSendFunc *send, void *opaque)
{
    ztest_server_send = send;
    ztest_server_send_opaque = opaque;
}

void ztest_server_inproc_recv(void *, const char *buf)
{
    if (!gstr) {
        gstr = g_string_new(nullptr);
    }
    g_string_append(gstr, buf);
    if (gstr->len && gstr->str[gstr->len - 1] == '\n') {
        GString *line = g_string_new(nullptr);
        ztest_feed(nullptr, line, gstr->str, gstr->len);
        g_string_free(line, true);
        g_string_truncate(gstr, 0);
    }
}
