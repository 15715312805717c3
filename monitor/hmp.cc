// "monitor-hmp": the human monitor.  One command per line on a character
// device, edited by the line editor (prompt "(zuvo) ", history, completion)
// or, without it, one NUL-terminated command per chunk.  A line is looked up
// in the command tables, its arguments parsed into a dictionary by the
// row's args_type and the row's handler run with this monitor current.
// Lines that carry secrets stay out of the history and the trace log.
#include "util/osdep.h"

#include "hmp-internal.h"
#include "hw/core/cpu.h"
#include "hw/core/zdev.h"
#include "accel/target-info.h"
#include "monitor/monitor-hmp-new.h"
#include "system/cpus.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-types-common.h"
#include "util/atomic.h"
#include "zobject/zdict.h"
#include "zom/object_interfaces.h"

#include "trace/trace-monitor.h"

#include <ctype.h>
#include <dirent.h>
#include <sys/stat.h>

namespace
{

const char kPrompt[] = "(zuvo) ";

// isspace is undefined for negative values other than EOF, and a plain char may be negative for
// bytes from 0x80 up, so the byte is widened as unsigned.
bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c));
}

} // namespace

Monitor *monitor_hmp_base(MonitorHMP *mon)
{
    return &mon->parent_obj;
}

// ---- Output ----------------------------------------------------------------------------

int monitor_hmp_vprintf(MonitorHMP *mon, const char *fmt, va_list ap)
{
    if (!mon) {
        return -1;
    }
    g_autofree char *buf = g_strdup_vprintf(fmt, ap);
    return monitor_puts(&mon->parent_obj, buf);
}

int monitor_hmp_printf(MonitorHMP *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = monitor_hmp_vprintf(mon, fmt, ap);
    va_end(ap);
    return ret;
}

// Prints c as a quoted C character constant: 65 gives 'A', 10 gives '\n', and 7, which is neither
// printable nor listed, gives '\x07'.
void monitor_hmp_printc(MonitorHMP *mon, int c)
{
    monitor_hmp_printf(mon, "'");
    switch (c) {
    case '\'':
        monitor_hmp_printf(mon, "\\'");
        break;
    case '\\':
        monitor_hmp_printf(mon, "\\\\");
        break;
    case '\n':
        monitor_hmp_printf(mon, "\\n");
        break;
    case '\r':
        monitor_hmp_printf(mon, "\\r");
        break;
    default:
        if (c >= 32 && c <= 126) {
            monitor_hmp_printf(mon, "%c", c);
        } else {
            monitor_hmp_printf(mon, "\\x%02x", c);
        }
        break;
    }
    monitor_hmp_printf(mon, "'");
}

MonitorHMP *monitor_cur_hmp(void)
{
    Monitor *cur = monitor_cur();
    if (!cur || !object_dynamic_cast(OBJECT(cur), TYPE_MONITOR_HMP)) {
        return nullptr;
    }
    return MONITOR_HMP(cur);
}

// Reports err and consumes it, returning true so that callers can stop there. The monitor
// parameter is not used: the text goes to whatever monitor is current for the running coroutine,
// so that has to be set first, as run_handler does.
bool hmp_handle_error(MonitorHMP *, Error *err)
{
    if (!err) {
        return false;
    }
    // The error printer writes to the current human monitor.
    error_reportf_err(err, "Error: ");
    return true;
}

// Splits into a list in input order; a,,b gives three items with an empty one in the middle, while
// null or empty input gives a null list. tail points at the link to fill next, so appending needs
// no walk.
strList *hmp_split_at_comma(const char *str)
{
    if (!str || !*str) {
        return nullptr;
    }
    char **split = g_strsplit(str, ",", -1);
    strList *res = nullptr;
    strList **tail = &res;
    for (int i = 0; split[i]; i++) {
        strList *item = g_new0(strList, 1);
        item->value = split[i];
        *tail = item;
        tail = &item->next;
    }
    // Frees the array alone. The strings now belong to the list items, and g_strfreev would
    // release them while they are still in use.
    g_free(split);
    return res;
}

void hmp_info_human_readable_text(MonitorHMP *mon, HMPTextHandler *handler)
{
    Error *err = nullptr;
    HumanReadableText *info = handler(&err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    // The text goes out through monitor_puts, not as a format string, so a percent sign in it is
    // printed as it is.
    monitor_puts(&mon->parent_obj, info->human_readable_text);
    zapi_free_HumanReadableText(info);
}

namespace
{

void G_GNUC_PRINTF(2, 3) monitor_readline_printf(void *opaque, const char *fmt, ...)
{
    MonitorHMP *mon = static_cast<MonitorHMP *>(opaque);
    va_list ap;
    va_start(ap, fmt);
    monitor_hmp_vprintf(mon, fmt, ap);
    va_end(ap);
}

void monitor_readline_flush(void *opaque)
{
    monitor_flush(&static_cast<MonitorHMP *>(opaque)->parent_obj);
}

} // namespace

// ---- The command tables ------------------------------------------------------------------

HMPCommand *hmp_cmds_for_target(bool info)
{
    return info ? hmp_info_cmds : hmp_cmds;
}

// True if name equals one of the alternatives separated by | in list. For help|? both help and ?
// match but hel does not, since lengths are compared before bytes.
bool hmp_compare_cmd(const char *name, const char *list)
{
    const char *p = list;
    size_t len = strlen(name);
    for (;;) {
        const char *pstart = p;
        p = strchr(p, '|');
        const char *pend = p ? p : pstart + strlen(pstart);
        if (size_t(pend - pstart) == len && memcmp(pstart, name, len) == 0) {
            return true;
        }
        if (!p) {
            return false;
        }
        p++;
    }
}

namespace
{

bool cmd_can_preconfig(const HMPCommand *cmd)
{
    return cmd->flags && strchr(cmd->flags, 'p');
}

// A row with an arch_bitmask of 0 fits every target; otherwise the bit numbered target_arch() must
// be set. Before the machine is ready, rows must also carry the p flag. Lookup, completion and
// help use this test, so they agree on what exists.
bool cmd_available(const HMPCommand *cmd)
{
    if (cmd->arch_bitmask && !(cmd->arch_bitmask & (UINT64_C(1) << target_arch()))) {
        return false;
    }
    return phase_check(PHASE_MACHINE_READY) || cmd_can_preconfig(cmd);
}

const HMPCommand *search_dispatch_table(const HMPCommand *table, const char *cmdname)
{
    for (const HMPCommand *cmd = table; cmd->name; cmd++) {
        if (hmp_compare_cmd(cmdname, cmd->name)) {
            return cmd;
        }
    }
    return nullptr;
}

// Compares the whole name field, unlike search_dispatch_table: to register a handler for the row
// help|? the caller has to pass help|? itself.
HMPCommand *find_row(const char *name, bool info)
{
    for (HMPCommand *cmd = hmp_cmds_for_target(info); cmd->name; cmd++) {
        if (!strcmp(cmd->name, name)) {
            return cmd;
        }
    }
    return nullptr;
}

// A handler may be put into an existing row that has none yet. An unknown name or a second
// registration is a programming error and aborts the process.
HMPCommand *row_to_register(const char *name, bool info)
{
    HMPCommand *cmd = find_row(name, info);
    if (!cmd || cmd->cmd || cmd->cmd_info_hrt) {
        fprintf(stderr, "monitor_register_hmp: internal error: no free row '%s'\n", name);
        abort();
    }
    return cmd;
}

int compare_cmd(const void *a, const void *b)
{
    return strcmp(static_cast<const HMPCommand *>(a)->name,
                  static_cast<const HMPCommand *>(b)->name);
}

// Sorts the rows in front of the null-named end row, which must stay last because the table walks
// stop at it. Sorting moves rows, so a row pointer taken earlier may point at a different command
// afterwards.
void sort_table(HMPCommand *table)
{
    size_t n = 0;
    while (table[n].name) {
        n++;
    }
    qsort(table, n, sizeof(*table), compare_cmd);
}

void sortcmdlist(void)
{
    sort_table(hmp_cmds);
    sort_table(hmp_info_cmds);
}

} // namespace

void monitor_register_hmp(const char *name, bool info, HMPHandler *cmd)
{
    row_to_register(name, info)->cmd = cmd;
}

void monitor_register_hmp_info_hrt(const char *name, HMPTextHandler *handler)
{
    row_to_register(name, true)->cmd_info_hrt = handler;
}

// ---- Running a line ---------------------------------------------------------------------

namespace
{

// Looks the command up from *CMDP, following sub-tables; null after the
// reason was printed (or for an empty line).
const HMPCommand *monitor_parse_command(MonitorHMP *mon, const char *cmdp_start,
                                        const char **cmdp, HMPCommand *table)
{
    // For info stats vcpu, with info having a sub-table, the first pass finds info and switches
    // tables, the second finds stats, and *cmdp is left at vcpu. cmdp_start stays at the start of
    // the line so that messages can quote the words read so far.
    const char *p = *cmdp;
    for (;;) {
        while (is_space(*p)) {
            p++;
        }
        if (*p == '\0') {
            return nullptr;
        }
        const char *pstart = p;
        // A slash ends the word too, so print/x is looked up as print and /x is left for the
        // argument parser.
        while (*p != '\0' && *p != '/' && !is_space(*p)) {
            p++;
        }
        size_t len = size_t(p - pstart);
        char cmdname[256];
        if (len > sizeof(cmdname) - 1) {
            len = sizeof(cmdname) - 1;
        }
        memcpy(cmdname, pstart, len);
        cmdname[len] = '\0';

        const HMPCommand *cmd = search_dispatch_table(table, cmdname);
        int span = int(p - cmdp_start);
        if (!cmd) {
            monitor_hmp_printf(mon, "unknown command: '%.*s'\n", span, cmdp_start);
            return nullptr;
        }
        if (!cmd_available(cmd)) {
            monitor_hmp_printf(mon,
                               "Command '%.*s' not available until machine initialization "
                               "has completed.\n",
                               span, cmdp_start);
            return nullptr;
        }
        while (is_space(*p)) {
            p++;
        }
        *cmdp = p;
        // A sub-table is entered only if more text follows. A command typed without a further word
        // returns its own row, even if that row has a sub-table.
        if (cmd->sub_table && *p != '\0') {
            table = cmd->sub_table;
            continue;
        }
        return cmd;
    }
}

struct HandleHmpCommandCo {
    MonitorHMP *mon;
    const HMPCommand *cmd;
    ZDict *zdict;
    bool done;
};

void coroutine_fn handle_hmp_command_co(void *opaque)
{
    auto *data = static_cast<HandleHmpCommandCo *>(opaque);
    data->cmd->cmd(data->mon, data->zdict);
    monitor_set_cur(zuvo_coroutine_self(), nullptr);
    // Last access to data: it lives on the stack of run_handler, which may return once this is
    // true.
    data->done = true;
}

void run_handler(MonitorHMP *mon, const HMPCommand *cmd, ZDict *zdict)
{
    // A plain command runs in the call; so does a coroutine command whose
    // caller is a coroutine already. Lines sent through
    // human-monitor-command run outside any coroutine, so their coroutine
    // commands get one of their own below.
    if (!cmd->coroutine || zuvo_in_coroutine()) {
        // The previous monitor is put back afterwards, as these settings nest: monitor_read has
        // already made a monitor current when a typed line gets here.
        Monitor *old = monitor_set_cur(zuvo_coroutine_self(), &mon->parent_obj);
        if (cmd->cmd_info_hrt) {
            hmp_info_human_readable_text(mon, cmd->cmd_info_hrt);
        } else {
            cmd->cmd(mon, zdict);
        }
        monitor_set_cur(zuvo_coroutine_self(), old);
        return;
    }
    HandleHmpCommandCo data = {.mon = mon, .cmd = cmd, .zdict = zdict, .done = false};
    Coroutine *co = zuvo_coroutine_create(handle_hmp_command_co, &data);
    monitor_set_cur(co, &mon->parent_obj);
    aio_co_enter(zuvo_get_aio_context(), co);
    // Runs the event loop until the handler is done, which makes a coroutine command look
    // synchronous to handle_hmp_command; zdict and data stay valid for it meanwhile.
    AIO_WAIT_WHILE(nullptr, !data.done);
}

} // namespace

// Runs one line in three steps: monitor_parse_command finds the row and moves cmdline to the
// arguments, hmp_parse_arguments turns them into a dictionary, run_handler makes the call. A
// failure in either of the first two ends the line, and an empty line ends it silently.
void handle_hmp_command(MonitorHMP *mon, const char *cmdline)
{
    if (trace_event_get_state_handle_hmp_command()) {
        g_autofree char *shown = nullptr;
        hmp_line_is_secret(cmdline, &shown);
        trace_handle_hmp_command(mon, shown);
    }

    const char *cmd_start = cmdline;
    const HMPCommand *cmd = monitor_parse_command(mon, cmdline, &cmdline, hmp_cmds);
    if (!cmd) {
        return;
    }
    if (!cmd->cmd && !cmd->cmd_info_hrt) {
        monitor_hmp_printf(mon, "Command \"%.*s\" is not available.\n",
                           int(cmdline - cmd_start), cmd_start);
        return;
    }
    const char *args_start = cmdline;
    ZDict *zdict = hmp_parse_arguments(mon, &cmdline, cmd);
    if (!zdict) {
        // Walks back over the blanks between command and arguments, so that the quoted command
        // ends at its last letter and the closing quote follows it directly.
        const char *end = args_start;
        while (end > cmd_start && is_space(end[-1])) {
            end--;
        }
        monitor_hmp_printf(mon, "Try \"help %.*s\" for more information\n",
                           int(end - cmd_start), cmd_start);
        return;
    }
    run_handler(mon, cmd, zdict);
    // run_handler has waited for the handler, so the dictionary can go; a handler whose work
    // continues later, like the dump, has to copy what it needs first.
    zobject_unref(zdict);
}

// ---- Input -----------------------------------------------------------------------------------

namespace
{

void monitor_command_cb(void *opaque, const char *cmdline, void *)
{
    MonitorHMP *mon = static_cast<MonitorHMP *>(opaque);
    // Holds off input while the command runs; the resume below brings back the prompt through
    // monitor_hmp_accept_input. If the handler suspended the monitor once more, as
    // hmp_dump_guest_memory does, the count goes from 2 to 1 there and the prompt waits for the
    // second resume.
    monitor_suspend(&mon->parent_obj);
    handle_hmp_command(mon, cmdline);
    monitor_resume(&mon->parent_obj);
}

void monitor_read(void *opaque, const uint8_t *buf, int size)
{
    MonitorHMP *mon = static_cast<MonitorHMP *>(opaque);
    Monitor *old = monitor_set_cur(zuvo_coroutine_self(), &mon->parent_obj);
    if (mon->rs) {
        for (int i = 0; i < size; i++) {
            readline_handle_byte(mon->rs, buf[i]);
        }
    } else if (size == 0 || buf[size - 1] != 0) {
        // Without the line editor a chunk has to end in NUL, as it is used as a C string directly.
        // The size test comes first because buf[size - 1] does not exist for an empty chunk.
        monitor_hmp_printf(mon, "corrupted command\n");
    } else {
        handle_hmp_command(mon, reinterpret_cast<const char *>(buf));
    }
    monitor_set_cur(zuvo_coroutine_self(), old);
}

void monitor_event(void *opaque, ZUVOChrEvent event)
{
    MonitorHMP *mon = static_cast<MonitorHMP *>(opaque);
    Monitor *base = &mon->parent_obj;

    switch (event) {
    case CHR_EVENT_OPENED: {
        monitor_hmp_printf(mon, "ZUVO %s monitor - type 'help' for more information\n",
                           "11.1.90");
        ZUVO_LOCK_GUARD(&base->mon_lock);
        if (mon->rs && mon->reset_seen) {
            // A new peer: what an earlier one left half-typed goes now,
            // before the new peer's first byte arrives.  (A device that is
            // open from the start, like stdio, may deliver bytes before its
            // first event; those are kept.)
            readline_restart(mon->rs);
        }
        // Until this is set, monitor_hmp_accept_input draws no prompt and MUX_OUT prints no
        // newline, so the greeting comes out first.
        mon->reset_seen = 1;
        if (!base->mux_out && mon->rs) {
            // Through accept_input this draws a fresh prompt.
            monitor_suspend(base);
            monitor_resume(base);
        }
        break;
    }
    case CHR_EVENT_MUX_IN: {
        bool resume = false;
        {
            ZUVO_LOCK_GUARD(&base->mon_lock);
            // mux_out makes the event count once: a repeated MUX_IN or MUX_OUT changes nothing, so
            // the suspend made on MUX_OUT is matched by one resume here. Both depend on mon->rs,
            // which keeps the pair balanced.
            if (base->mux_out) {
                base->mux_out = 0;
                resume = mon->rs != nullptr;
                monitor_flush_locked(base);
            }
        }
        if (resume) {
            monitor_resume(base);
        }
        break;
    }
    case CHR_EVENT_MUX_OUT: {
        ZUVO_LOCK_GUARD(&base->mon_lock);
        if (!base->mux_out) {
            // An idle monitor has its prompt on the screen, and the newline ends that line before
            // other output takes over; otherwise flushing is enough.
            if (mon->reset_seen && !zatomic_read(&base->suspend_cnt)) {
                monitor_puts_locked(base, "\n");
            } else {
                monitor_flush_locked(base);
            }
            if (mon->rs) {
                monitor_suspend(base);
            }
            base->mux_out = 1;
        }
        break;
    }
    case CHR_EVENT_CLOSED:
        monitor_fdsets_cleanup();
        break;
    case CHR_EVENT_BREAK:
    case CHR_EVENT_RESIZE:
        break;
    }
}

void monitor_hmp_accept_input(Monitor *base)
{
    MonitorHMP *mon = MONITOR_HMP(base);
    bool redraw = false;
    {
        ZUVO_LOCK_GUARD(&base->mon_lock);
        // Input typed ahead while the prompt was pending stays in the line.
        redraw = mon->reset_seen && mon->rs;
        zuvo_chr_fe_accept_input(&base->chr);
    }
    if (redraw) {
        // Done after the lock is released, because drawing the prompt prints through
        // monitor_readline_printf and monitor_puts, which, unlike monitor_puts_locked, is called
        // without mon_lock held.
        readline_show_prompt(mon->rs);
    }
}

// Lines with secrets never enter the history.
bool monitor_history_filter(void *, const char *cmdline)
{
    return !hmp_line_is_secret(cmdline, nullptr);
}

} // namespace

ReadLineState *monitor_hmp_readline(MonitorHMP *mon)
{
    return mon->rs;
}

void monitor_hmp_read_command(MonitorHMP *mon, bool show_prompt)
{
    if (!mon->rs) {
        return;
    }
    readline_start(mon->rs, kPrompt, 0, monitor_command_cb, nullptr);
    if (show_prompt) {
        readline_show_prompt(mon->rs);
    }
}

// Reads a line with readline_func in place of monitor_command_cb; monitor_hmp_read_command puts
// the command callback back. Without the line editor it returns -ENOTTY and the callback is not
// called.
int monitor_hmp_read_password(MonitorHMP *mon, ReadLineFunc *readline_func, void *opaque)
{
    if (!mon->rs) {
        monitor_hmp_printf(mon, "terminal does not support password prompting\n");
        return -ENOTTY;
    }
    readline_start(mon->rs, "Password: ", 1, readline_func, opaque);
    // Prompt for password input.
    readline_show_prompt(mon->rs);
    return 0;
}

// ---- Completion ---------------------------------------------------------------------------

namespace
{

void file_completion(ReadLineState *rs, const char *input)
{
    char path[1024], file_prefix[1024];
    const char *p = strrchr(input, '/');
    if (!p) {
        pstrcpy(file_prefix, sizeof(file_prefix), input);
        pstrcpy(path, sizeof(path), ".");
    } else {
        // The directory part keeps its slash, so /ab is searched in / and not in an empty path.
        // For /tmp/ab the length is 5, path is /tmp/ and file_prefix is ab.
        size_t input_path_len = size_t(p - input + 1);
        memcpy(path, input, MIN(input_path_len, sizeof(path) - 1));
        path[MIN(input_path_len, sizeof(path) - 1)] = '\0';
        pstrcpy(file_prefix, sizeof(file_prefix), p + 1);
    }
    size_t typed_dir_len = p ? size_t(p - input + 1) : 0;

    DIR *ffs = opendir(path);
    if (!ffs) {
        return;
    }
    while (struct dirent *d = readdir(ffs)) {
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) {
            continue;
        }
        if (!strstart(d->d_name, file_prefix, nullptr)) {
            continue;
        }
        char file[1024];
        snprintf(file, sizeof(file), "%.*s%s", int(MIN(typed_dir_len, sizeof(file) - 1)), input,
                 d->d_name);
        g_autofree char *full = g_strdup_printf("%s/%s", path, d->d_name);
        struct stat sb;
        if (stat(full, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            pstrcat(file, sizeof(file), "/");
        }
        readline_add_completion(rs, file);
    }
    closedir(ffs);
}

// Completes the last word in args. One word or none is matched against command names; otherwise
// the row's sub-table is searched with the first word dropped, or its own completion function
// runs, or the type letter of the argument decides.
void monitor_find_completion_by_table(MonitorHMP *mon, const HMPCommand *cmd_table, char **args,
                                      int nb_args)
{
    ReadLineState *rs = mon->rs;
    if (nb_args <= 1) {
        // The command name itself.
        const char *cmdname = nb_args == 0 ? "" : args[0];
        readline_set_completion_index(rs, int(strlen(cmdname)));
        for (const HMPCommand *cmd = cmd_table; cmd->name; cmd++) {
            if (!cmd_available(cmd)) {
                continue;
            }
            g_auto(GStrv) names = g_strsplit(cmd->name, "|", -1);
            for (int i = 0; names[i]; i++) {
                char name[127];
                pstrcpy(name, sizeof(name), names[i]);
                readline_add_completion_of(rs, cmdname, name);
            }
        }
        return;
    }

    const HMPCommand *cmd = nullptr;
    for (const HMPCommand *c = cmd_table; c->name; c++) {
        if (hmp_compare_cmd(args[0], c->name) && cmd_available(c)) {
            cmd = c;
            break;
        }
    }
    if (!cmd) {
        return;
    }
    if (cmd->sub_table) {
        monitor_find_completion_by_table(mon, cmd->sub_table, &args[1], nb_args - 1);
        return;
    }
    if (cmd->command_completion) {
        cmd->command_completion(rs, nb_args, args[nb_args - 1]);
        return;
    }

    const char *ptype = strchr(cmd->args_type, ':');
    ptype = ptype ? ptype + 1 : cmd->args_type + strlen(cmd->args_type);
    auto next_arg_type = [](const char *typestr) {
        const char *p = strchr(typestr, ':');
        return p ? p + 1 : typestr;
    };
    // args[0] is the command and the last entry is still being typed, so nb_args - 2 arguments are
    // complete and their types are stepped over. With three entries that is one step.
    for (int i = 0; i < nb_args - 2; i++) {
        if (*ptype != '\0') {
            ptype = next_arg_type(ptype);
            while (*ptype == '?') {
                ptype = next_arg_type(ptype);
            }
        }
    }
    const char *str = args[nb_args - 1];
    // Flag types are passed over to reach a value to complete: from detach:-d,filename:F the
    // pointer moves from -d to F. next_arg_type returns its input when no colon is left, and the
    // check for that keeps a trailing flag from looping forever.
    while (*ptype == '-') {
        const char *moved = next_arg_type(ptype);
        if (moved == ptype) {
            break;
        }
        ptype = moved;
    }
    switch (*ptype) {
    case 'F':
        readline_set_completion_index(rs, int(strlen(str)));
        file_completion(rs, str);
        break;
    case 'B':
        // No block backends exist in this build.
        readline_set_completion_index(rs, int(strlen(str)));
        break;
    case 's':
    case 'S':
        if (!strcmp(cmd->name, "help|?")) {
            monitor_find_completion_by_table(mon, cmd_table, &args[1], nb_args - 1);
        }
        break;
    default:
        break;
    }
}

} // namespace

void monitor_find_completion(void *opaque, const char *cmdline)
{
    MonitorHMP *mon = static_cast<MonitorHMP *>(opaque);
    char *args[16];
    int nb_args;
    if (!hmp_parse_cmdline(cmdline, &nb_args, args)) {
        return;
    }
    size_t len = strlen(cmdline);
    // A trailing blank means a new word has begun: info with a blank after it becomes two
    // arguments, the second empty, so the next word is completed instead of info itself. The array
    // holds 16, so a full one leaves no room and completion is dropped.
    if (len > 0 && is_space(cmdline[len - 1])) {
        if (nb_args >= 16) {
            hmp_free_cmdline_args(args, nb_args);
            return;
        }
        args[nb_args++] = g_strdup("");
    }
    monitor_find_completion_by_table(mon, hmp_cmds, args, nb_args);
    hmp_free_cmdline_args(args, nb_args);
}

// ---- Help ------------------------------------------------------------------------------------

namespace
{

void help_cmd_dump_one(MonitorHMP *mon, const HMPCommand *cmd, char **prefix_args,
                       int prefix_args_nb)
{
    for (int i = 0; i < prefix_args_nb; i++) {
        monitor_hmp_printf(mon, "%s ", prefix_args[i]);
    }
    monitor_hmp_printf(mon, "%s %s -- %s\n", cmd->name, cmd->params, cmd->help);
}

// Follows args down the sub-tables by recursion, arg_index being the depth. When the words run out
// the current table is listed, otherwise a single row is printed with the words before it as
// prefix; for info stats that prefix is info.
void help_cmd_dump(MonitorHMP *mon, const HMPCommand *cmds, char **args, int nb_args,
                   int arg_index)
{
    if (arg_index >= nb_args) {
        for (const HMPCommand *cmd = cmds; cmd->name; cmd++) {
            if (cmd_available(cmd)) {
                help_cmd_dump_one(mon, cmd, args, arg_index);
            }
        }
        return;
    }
    for (const HMPCommand *cmd = cmds; cmd->name; cmd++) {
        if (!hmp_compare_cmd(args[arg_index], cmd->name) || !cmd_available(cmd)) {
            continue;
        }
        if (cmd->sub_table) {
            help_cmd_dump(mon, cmd->sub_table, args, nb_args, arg_index + 1);
        } else {
            help_cmd_dump_one(mon, cmd, args, arg_index);
        }
        return;
    }
    monitor_hmp_printf(mon, "unknown command: '");
    for (int i = 0; i <= arg_index; i++) {
        monitor_hmp_printf(mon, "%s%s", args[i], i == arg_index ? "'\n" : " ");
    }
}

} // namespace

void hmp_help_cmd(MonitorHMP *mon, const char *name)
{
    char *args[16];
    int nb_args = 0;

    if (name && !strcmp(name, "log")) {
        monitor_hmp_printf(mon, "Log items (comma separated):\n");
        monitor_hmp_printf(mon, "%-15s %s\n", "none", "remove all logs");
        for (const ZUVOLogItem *item = zuvo_log_items; item->mask != 0; item++) {
            monitor_hmp_printf(mon, "%-15s %s\n", item->name, item->help);
        }
        monitor_hmp_printf(mon, "trace:PATTERN   enable trace events\n");
        monitor_hmp_printf(mon, "\nUse \"log trace:help\" to get a list of trace events.\n\n");
        return;
    }
    if (name && !hmp_parse_cmdline(name, &nb_args, args)) {
        return;
    }
    help_cmd_dump(mon, hmp_cmds, args, nb_args, 0);
    hmp_free_cmdline_args(args, nb_args);
}

// ---- The current CPU --------------------------------------------------------------------------

int monitor_hmp_set_cpu(MonitorHMP *mon, int cpu_index)
{
    CPUState *cpu = zuvo_get_cpu(cpu_index);
    if (!cpu) {
        return -1;
    }
    g_free(mon->mon_cpu_path);
    // Stores the path instead of a pointer, so a CPU that is removed later is noticed when
    // monitor_hmp_get_cpu_sync resolves it. A bad index has returned before this and left the old
    // choice alone.
    mon->mon_cpu_path = object_get_canonical_path(OBJECT(cpu));
    return 0;
}

// Resolves the chosen CPU. A path that no longer resolves is dropped, and then, as with no choice
// made yet, the first CPU is chosen and remembered; null means there are no CPUs. The index lookup
// passes synchronize as false, because the number needs no register state.
CPUState *monitor_hmp_get_cpu_sync(MonitorHMP *mon, bool synchronize)
{
    CPUState *cpu = nullptr;
    if (mon->mon_cpu_path) {
        Object *obj = object_resolve_path_type(mon->mon_cpu_path, TYPE_CPU, nullptr);
        if (!obj) {
            g_free(mon->mon_cpu_path);
            mon->mon_cpu_path = nullptr;
        } else {
            cpu = reinterpret_cast<CPUState *>(obj);
        }
    }
    if (!mon->mon_cpu_path) {
        CPUState *first = ZTAILQ_FIRST(&cpus_queue);
        if (!first) {
            return nullptr;
        }
        monitor_hmp_set_cpu(mon, first->cpu_index);
        cpu = first;
    }
    assert(cpu);
    if (synchronize) {
        cpu_synchronize_state(cpu);
    }
    return cpu;
}

CPUState *monitor_hmp_get_cpu(MonitorHMP *mon)
{
    return monitor_hmp_get_cpu_sync(mon, true);
}

int monitor_hmp_get_cpu_index(MonitorHMP *mon)
{
    CPUState *cs = monitor_hmp_get_cpu_sync(mon, false);
    return cs ? cs->cpu_index : -1;
}

// ---- Life cycle ----------------------------------------------------------------------------------

namespace
{

void monitor_hmp_complete(UserCreatable *uc, Error **errp)
{
    MonitorHMP *mon = MONITOR_HMP(uc);
    Monitor *base = &mon->parent_obj;
    Error *err = nullptr;

    monitor_complete(OBJECT(uc), &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    if (!base->chr.chr) {
        // Only collects output.
        return;
    }
    if (mon->use_readline) {
        // The line editor has to exist before the handlers are set, because from then on bytes and
        // events may arrive and both callbacks look at mon->rs.
        mon->rs = readline_init(monitor_readline_printf, monitor_readline_flush, mon,
                                monitor_find_completion);
        mon->rs->hist_filter = monitor_history_filter;
        monitor_hmp_read_command(mon, false);
    }
    zuvo_chr_fe_set_handlers(&base->chr, monitor_can_read, monitor_read, monitor_event, nullptr,
                             mon, nullptr, true);
    monitor_list_append(base);
}

bool monitor_hmp_prepare_delete(UserCreatable *, Error **errp)
{
    error_setg(errp, "Deleting HMP monitors is not supported");
    return false;
}

bool monitor_hmp_get_readline(Object *obj, Error **)
{
    return MONITOR_HMP(obj)->use_readline;
}

void monitor_hmp_set_readline(Object *obj, bool value, Error **)
{
    MONITOR_HMP(obj)->use_readline = value;
}

void monitor_hmp_init(Object *obj)
{
    MONITOR_HMP(obj)->use_readline = true;
}

void monitor_hmp_finalize(Object *obj)
{
    MonitorHMP *mon = MONITOR_HMP(obj);
    g_free(mon->mon_cpu_path);
    readline_free(mon->rs);
}

void monitor_hmp_class_init(ObjectClass *oc, const void *)
{
    MonitorClass *mc = MONITOR_CLASS(oc);
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    mc->accept_input = monitor_hmp_accept_input;
    ucc->complete = monitor_hmp_complete;
    ucc->prepare_delete = monitor_hmp_prepare_delete;
    object_class_property_add_bool(oc, "readline", monitor_hmp_get_readline,
                                   monitor_hmp_set_readline);
}

void register_types(void)
{
    static const TypeInfo monitor_hmp_info = {
        .name = TYPE_MONITOR_HMP,
        .parent = TYPE_MONITOR,
        .instance_size = sizeof(MonitorHMP),
        .instance_init = monitor_hmp_init,
        .instance_finalize = monitor_hmp_finalize,
        .class_init = monitor_hmp_class_init,
    };
    type_register_static(&monitor_hmp_info);
}

} // namespace

type_init(register_types);

// Runs before main, so the tables are sorted by the time a line is looked up; registration finds
// rows by name and does not depend on the order.
__attribute__((constructor)) static void hmp_sort_tables(void)
{
    sortcmdlist();
}

bool monitor_new_hmp(const char *id, const char *chardev, bool use_readline, Error **errp)
{
    g_autofree char *compat_id = id ? nullptr : monitor_compat_id();
    Object *obj = object_new_with_props(TYPE_MONITOR_HMP, object_get_objects_root(),
                                        id ? id : compat_id, errp, "chardev", chardev,
                                        "readline", use_readline ? "on" : "off", nullptr);
    return obj != nullptr;
}

// Creates the object without completing it: no device, no line editor although use_readline is
// true, and no entry in the monitor list. Output gathers in the buffer for
// monitor_hmp_take_output, and the caller holds the reference and must drop it.
MonitorHMP *monitor_hmp_new_detached(void)
{
    return MONITOR_HMP(object_new(TYPE_MONITOR_HMP));
}

char *monitor_hmp_take_output(MonitorHMP *mon)
{
    Monitor *base = &mon->parent_obj;
    ZUVO_LOCK_GUARD(&base->mon_lock);
    return g_strdup(base->outbuf->str);
}
