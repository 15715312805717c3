// Line editor of the human monitor: edits a command line in place from the
// monitor's input bytes (cursor keys, Emacs-style control keys), keeps a
// history, completes with TAB through a callback, reads passwords without
// echo, and redraws on a VT100-compatible terminal.  All output goes
// through the owner's print and flush callbacks.
#pragma once

#include "util/osdep.h"

#define READLINE_CMD_BUF_SIZE 4096
#define READLINE_MAX_CMDS 64
#define READLINE_MAX_COMPLETIONS 256

typedef void G_GNUC_PRINTF(2, 3) ReadLinePrintfFunc(void *opaque, const char *fmt, ...);
typedef void ReadLineFlushFunc(void *opaque);
typedef void ReadLineFunc(void *opaque, const char *str, void *readline_opaque);
typedef void ReadLineCompletionFunc(void *opaque, const char *cmdline);
// False keeps a finished line out of the history (neither added nor moved).
typedef bool ReadLineHistoryFilter(void *opaque, const char *cmdline);

typedef struct ReadLineState {
    char cmd_buf[READLINE_CMD_BUF_SIZE] = {};
    int32_t cmd_buf_index = 0;
    int32_t cmd_buf_size = 0;

    // The line as last drawn.
    char last_cmd_buf[READLINE_CMD_BUF_SIZE] = {};
    int32_t last_cmd_buf_index = 0;
    int32_t last_cmd_buf_size = 0;

    int32_t esc_state = 0;  // 0 normal, 1 after ESC, 2 CSI, 3 SS3
    int32_t esc_param = 0;

    char *history[READLINE_MAX_CMDS] = {};  // oldest first
    int32_t hist_entry = 0;                 // -1 when none is selected

    ReadLineCompletionFunc *completion_finder = nullptr;
    char *completions[READLINE_MAX_COMPLETIONS] = {};
    int32_t nb_completions = 0;
    int32_t completion_index = 0;  // leading characters already typed

    ReadLineFunc *readline_func = nullptr;
    void *readline_opaque = nullptr;
    int32_t read_password = 0;
    ReadLineHistoryFilter *hist_filter = nullptr;
    char prompt[256] = {};

    ReadLinePrintfFunc *printf_func = nullptr;
    ReadLineFlushFunc *flush_func = nullptr;
    void *opaque = nullptr;
} ReadLineState;

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder);
void readline_free(ReadLineState *rs);

void readline_start(ReadLineState *rs, const char *prompt, int read_password,
                    ReadLineFunc *readline_func, void *readline_opaque);
void readline_restart(ReadLineState *rs);
void readline_show_prompt(ReadLineState *rs);
void readline_handle_byte(ReadLineState *rs, int ch);

const char *readline_get_history(ReadLineState *rs, unsigned int index);

void readline_add_completion(ReadLineState *rs, const char *str);
void readline_add_completion_of(ReadLineState *rs, const char *pfx, const char *str);
void readline_set_completion_index(ReadLineState *rs, int completion_index);
