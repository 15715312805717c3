// Line editor.  Input arrives one byte at a time; escape sequences are
// decoded by a small state machine; after every byte the line is redrawn by
// comparing it with what was last drawn, so only changes reach the terminal.
#include "util/osdep.h"
#include "util/readline.h"
#include "util/cutils.h"

#include <ctype.h>

#include <new>

enum {
    IS_NORM = 0,
    IS_ESC = 1,
    IS_CSI = 2,
    IS_SS3 = 3,
};

// Enough digits for any parameter we act on; longer runs must not overflow.
#define ESC_PARAM_MAX 100000

void readline_show_prompt(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "%s", rs->prompt);
    rs->flush_func(rs->opaque);
    rs->last_cmd_buf_index = 0;
    rs->last_cmd_buf_size = 0;
    rs->esc_state = IS_NORM;
}

static void readline_update(ReadLineState *rs)
{
    if (rs->cmd_buf_size != rs->last_cmd_buf_size ||
        memcmp(rs->cmd_buf, rs->last_cmd_buf, rs->cmd_buf_size) != 0) {
        for (int i = 0; i < rs->last_cmd_buf_index; i++) {
            rs->printf_func(rs->opaque, "\033[D");
        }
        rs->cmd_buf[rs->cmd_buf_size] = '\0';
        if (rs->read_password) {
            for (int i = 0; i < rs->cmd_buf_size; i++) {
                rs->printf_func(rs->opaque, "*");
            }
        } else {
            rs->printf_func(rs->opaque, "%s", rs->cmd_buf);
        }
        rs->printf_func(rs->opaque, "\033[K");
        memcpy(rs->last_cmd_buf, rs->cmd_buf, rs->cmd_buf_size);
        rs->last_cmd_buf_size = rs->cmd_buf_size;
        rs->last_cmd_buf_index = rs->cmd_buf_size;
    }
    if (rs->cmd_buf_index != rs->last_cmd_buf_index) {
        int delta = rs->cmd_buf_index - rs->last_cmd_buf_index;
        const char *move = delta > 0 ? "\033[C" : "\033[D";
        for (int i = 0; i < abs(delta); i++) {
            rs->printf_func(rs->opaque, "%s", move);
        }
        rs->last_cmd_buf_index = rs->cmd_buf_index;
    }
    rs->flush_func(rs->opaque);
}

static void readline_insert_char(ReadLineState *rs, int ch)
{
    assert(rs->cmd_buf_index <= rs->cmd_buf_size);
    if (rs->cmd_buf_size >= READLINE_CMD_BUF_SIZE - 1) {
        return;
    }
    memmove(rs->cmd_buf + rs->cmd_buf_index + 1, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf[rs->cmd_buf_index] = ch;
    rs->cmd_buf_size++;
    rs->cmd_buf_index++;
}

static void readline_backward_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        rs->cmd_buf_index--;
    }
}

static void readline_forward_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        rs->cmd_buf_index++;
    }
}

// Removes the characters START .. cursor - 1.
static void readline_cut_before_cursor(ReadLineState *rs, int start)
{
    int n = rs->cmd_buf_index - start;
    memmove(rs->cmd_buf + start, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf_size -= n;
    rs->cmd_buf_index = start;
}

static void readline_delete_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        memmove(rs->cmd_buf + rs->cmd_buf_index, rs->cmd_buf + rs->cmd_buf_index + 1,
                rs->cmd_buf_size - rs->cmd_buf_index - 1);
        rs->cmd_buf_size--;
    }
}

static void readline_backspace(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        readline_backward_char(rs);
        readline_delete_char(rs);
    }
}

// Ctrl-W: back over white space, then over the word before it.
static void readline_backword(ReadLineState *rs)
{
    if (rs->cmd_buf_index == 0 || rs->cmd_buf_index > rs->cmd_buf_size) {
        return;
    }
    int start = rs->cmd_buf_index - 1;
    while (start >= 0 && isspace((unsigned char)rs->cmd_buf[start])) {
        start--;
    }
    while (start >= 0 && !isspace((unsigned char)rs->cmd_buf[start])) {
        start--;
    }
    readline_cut_before_cursor(rs, start + 1);
}

static void readline_bol(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
}

static void readline_eol(ReadLineState *rs)
{
    rs->cmd_buf_index = rs->cmd_buf_size;
}

static void readline_kill_line(ReadLineState *rs)
{
    readline_cut_before_cursor(rs, 0);
}

static void readline_clear_screen(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "\033[2J\033[1;1H");
    readline_show_prompt(rs);
}

static void readline_load_entry(ReadLineState *rs, const char *entry)
{
    pstrcpy(rs->cmd_buf, sizeof(rs->cmd_buf), entry);
    rs->cmd_buf_index = rs->cmd_buf_size = strlen(rs->cmd_buf);
}

static void readline_up_char(ReadLineState *rs)
{
    if (rs->hist_entry == 0) {
        return;
    }
    if (rs->hist_entry == -1) {
        // From no selection: one past the newest entry.
        int idx = 0;
        while (idx < READLINE_MAX_CMDS && rs->history[idx]) {
            idx++;
        }
        rs->hist_entry = idx;
    }
    rs->hist_entry--;
    if (rs->hist_entry >= 0) {
        readline_load_entry(rs, rs->history[rs->hist_entry]);
    }
}

static void readline_down_char(ReadLineState *rs)
{
    if (rs->hist_entry == -1) {
        return;
    }
    if (rs->hist_entry < READLINE_MAX_CMDS - 1 && rs->history[rs->hist_entry + 1]) {
        rs->hist_entry++;
        readline_load_entry(rs, rs->history[rs->hist_entry]);
    } else {
        // Past the newest: an empty line and no selection.
        rs->hist_entry = -1;
        readline_load_entry(rs, "");
    }
}

// Moves entry IDX to the newest position.
static void readline_hist_move_to_end(ReadLineState *rs, int idx)
{
    if (idx == READLINE_MAX_CMDS - 1) {
        return;
    }
    char *entry = rs->history[idx];
    memmove(&rs->history[idx], &rs->history[idx + 1],
            (READLINE_MAX_CMDS - (idx + 1)) * sizeof(char *));
    rs->history[READLINE_MAX_CMDS - 1] = nullptr;
    int last = idx;
    while (last < READLINE_MAX_CMDS && rs->history[last]) {
        last++;
    }
    rs->history[last] = entry;
}

static void readline_hist_add(ReadLineState *rs, const char *cmdline)
{
    if (cmdline[0] == '\0') {
        return;
    }

    int found = -1;
    if (rs->hist_entry != -1 && strcmp(rs->history[rs->hist_entry], cmdline) == 0) {
        found = rs->hist_entry;
    }
    int idx = 0;
    for (; found < 0 && idx < READLINE_MAX_CMDS && rs->history[idx]; idx++) {
        if (strcmp(rs->history[idx], cmdline) == 0) {
            found = idx;
        }
    }
    if (found >= 0) {
        readline_hist_move_to_end(rs, found);
        return;
    }

    if (idx == READLINE_MAX_CMDS) {
        // Full: the oldest goes.
        g_free(rs->history[0]);
        memmove(rs->history, &rs->history[1], (READLINE_MAX_CMDS - 1) * sizeof(char *));
        rs->history[READLINE_MAX_CMDS - 1] = nullptr;
        idx = READLINE_MAX_CMDS - 1;
    }
    rs->history[idx] = g_strdup(cmdline);
}

static int completion_comp(const void *a, const void *b)
{
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

static void readline_print_candidates(ReadLineState *rs, int max_width)
{
    int nb_cols = 80 / max_width;
    int j = 0;
    for (int i = 0; i < rs->nb_completions; i++) {
        rs->printf_func(rs->opaque, "%-*s", max_width, rs->completions[i]);
        if (++j == nb_cols || i == rs->nb_completions - 1) {
            rs->printf_func(rs->opaque, "\n");
            j = 0;
        }
    }
}

static void readline_completion(ReadLineState *rs)
{
    rs->nb_completions = 0;
    if (rs->completion_finder) {
        char *cmdline = g_strndup(rs->cmd_buf, rs->cmd_buf_index);
        rs->completion_finder(rs->opaque, cmdline);
        g_free(cmdline);
    }
    if (rs->nb_completions <= 0) {
        return;
    }

    if (rs->nb_completions == 1) {
        const char *c = rs->completions[0];
        int len = strlen(c);
        for (int i = rs->completion_index; i < len; i++) {
            readline_insert_char(rs, c[i]);
        }
        // A blank for the next argument, but not after a directory.
        if (len > 0 && c[len - 1] != '/') {
            readline_insert_char(rs, ' ');
        }
    } else {
        qsort(rs->completions, rs->nb_completions, sizeof(char *), completion_comp);
        rs->printf_func(rs->opaque, "\n");
        int max_width = 0;
        int max_prefix = 0;
        for (int i = 0; i < rs->nb_completions; i++) {
            int len = strlen(rs->completions[i]);
            if (i == 0) {
                max_prefix = len;
            } else {
                max_prefix = MIN(max_prefix, len);
                for (int j = 0; j < max_prefix; j++) {
                    if (rs->completions[i][j] != rs->completions[0][j]) {
                        max_prefix = j;
                    }
                }
            }
            max_width = MAX(max_width, len);
        }
        for (int i = rs->completion_index; i < max_prefix; i++) {
            readline_insert_char(rs, rs->completions[0][i]);
        }
        max_width = MIN(MAX(max_width + 2, 10), 80);
        readline_print_candidates(rs, max_width);
        readline_show_prompt(rs);
    }

    for (int i = 0; i < rs->nb_completions; i++) {
        g_free(rs->completions[i]);
        rs->completions[i] = nullptr;
    }
    rs->nb_completions = 0;
}

static void readline_finish_line(ReadLineState *rs)
{
    rs->cmd_buf[rs->cmd_buf_size] = '\0';
    bool secret =
        rs->read_password || (rs->hist_filter && !rs->hist_filter(rs->opaque, rs->cmd_buf));
    if (!secret) {
        readline_hist_add(rs, rs->cmd_buf);
    }
    rs->hist_entry = -1;
    rs->printf_func(rs->opaque, "\n");
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
    rs->last_cmd_buf_index = 0;
    rs->last_cmd_buf_size = 0;
    rs->readline_func(rs->opaque, rs->cmd_buf, rs->readline_opaque);
    if (secret) {
        // A password, or a line that carries one: none of it stays behind.
        memset(rs->cmd_buf + rs->cmd_buf_size, 0, sizeof(rs->cmd_buf) - rs->cmd_buf_size);
        memset(rs->last_cmd_buf + rs->last_cmd_buf_size, 0,
               sizeof(rs->last_cmd_buf) - rs->last_cmd_buf_size);
    }
}

static void readline_handle_normal(ReadLineState *rs, int ch)
{
    switch (ch) {
    case 1:
        readline_bol(rs);
        break;
    case 4:
        readline_delete_char(rs);
        break;
    case 5:
        readline_eol(rs);
        break;
    case 8:
    case 127:
        readline_backspace(rs);
        break;
    case 9:
        readline_completion(rs);
        break;
    case 10:
    case 13:
        readline_finish_line(rs);
        break;
    case 12:
        readline_clear_screen(rs);
        break;
    case 14:
        readline_down_char(rs);
        break;
    case 16:
        readline_up_char(rs);
        break;
    case 21:
        readline_kill_line(rs);
        break;
    case 23:
        readline_backword(rs);
        break;
    case 27:
        rs->esc_state = IS_ESC;
        break;
    case 155:
        rs->esc_state = IS_CSI;
        rs->esc_param = 0;
        break;
    default:
        if (ch >= 32) {
            readline_insert_char(rs, ch);
        }
        break;
    }
}

static void readline_handle_csi(ReadLineState *rs, int ch)
{
    if (ch >= '0' && ch <= '9') {
        if (rs->esc_param < ESC_PARAM_MAX) {
            rs->esc_param = rs->esc_param * 10 + (ch - '0');
        }
        return;
    }
    switch (ch) {
    case 'A':
    case 'F':
        readline_up_char(rs);
        break;
    case 'B':
    case 'E':
        readline_down_char(rs);
        break;
    case 'C':
        readline_forward_char(rs);
        break;
    case 'D':
        readline_backward_char(rs);
        break;
    case '~':
        switch (rs->esc_param) {
        case 1:
            readline_bol(rs);
            break;
        case 3:
            readline_delete_char(rs);
            break;
        case 4:
            readline_eol(rs);
            break;
        }
        break;
    default:
        break;
    }
    rs->esc_state = IS_NORM;
}

void readline_handle_byte(ReadLineState *rs, int ch)
{
    switch (rs->esc_state) {
    case IS_NORM:
        readline_handle_normal(rs, ch);
        break;
    case IS_ESC:
        if (ch == '[') {
            rs->esc_state = IS_CSI;
            rs->esc_param = 0;
        } else if (ch == 'O') {
            rs->esc_state = IS_SS3;
            rs->esc_param = 0;
        } else {
            rs->esc_state = IS_NORM;
        }
        break;
    case IS_CSI:
        readline_handle_csi(rs, ch);
        break;
    case IS_SS3:
        if (ch == 'F') {
            readline_eol(rs);
        } else if (ch == 'H') {
            readline_bol(rs);
        }
        rs->esc_state = IS_NORM;
        break;
    }
    readline_update(rs);
}

void readline_start(ReadLineState *rs, const char *prompt, int read_password,
                    ReadLineFunc *readline_func, void *readline_opaque)
{
    pstrcpy(rs->prompt, sizeof(rs->prompt), prompt);
    rs->readline_func = readline_func;
    rs->readline_opaque = readline_opaque;
    rs->read_password = read_password;
    readline_restart(rs);
}

void readline_restart(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
}

const char *readline_get_history(ReadLineState *rs, unsigned int index)
{
    if (index >= READLINE_MAX_CMDS) {
        return nullptr;
    }
    return rs->history[index];
}

void readline_add_completion(ReadLineState *rs, const char *str)
{
    if (rs->nb_completions >= READLINE_MAX_COMPLETIONS) {
        return;
    }
    for (int i = 0; i < rs->nb_completions; i++) {
        if (strcmp(rs->completions[i], str) == 0) {
            return;
        }
    }
    rs->completions[rs->nb_completions++] = g_strdup(str);
}

void readline_add_completion_of(ReadLineState *rs, const char *pfx, const char *str)
{
    if (strncmp(str, pfx, strlen(pfx)) == 0) {
        readline_add_completion(rs, str);
    }
}

void readline_set_completion_index(ReadLineState *rs, int completion_index)
{
    rs->completion_index = completion_index;
}

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder)
{
    ReadLineState *rs = new (g_malloc(sizeof(ReadLineState))) ReadLineState();
    rs->hist_entry = -1;
    rs->opaque = opaque;
    rs->printf_func = printf_func;
    rs->flush_func = flush_func;
    rs->completion_finder = completion_finder;
    return rs;
}

void readline_free(ReadLineState *rs)
{
    if (!rs) {
        return;
    }
    for (char *h : rs->history) {
        g_free(h);
    }
    g_free(rs);
}
