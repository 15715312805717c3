// Pieces of the human monitor shared by its files: the token reader, the
// expression evaluator and the argument parser, exposed for the tests.
#pragma once

#include "monitor-internal.h"
#include "monitor/hmp.h"

// One token of a command line into BUF (at most BUF_SIZE - 1 characters
// kept); false at the end of the line or on a bad quoted token.
bool hmp_get_str(char *buf, int buf_size, const char **pp);
// Splits CMDLINE into at most 16 tokens; false (and nothing kept) on a 17th
// token or a bad one.
bool hmp_parse_cmdline(const char *cmdline, int *pnb_args, char **args);
void hmp_free_cmdline_args(char **args, int nb_args);

// Evaluates the expression at *PP, leaving *PP after it; false with the
// message printed on MON.
bool hmp_get_expr(MonitorHMP *mon, int64_t *pval, const char **pp);
// A register of MON's current CPU by the name that follows "$".
bool hmp_get_register(MonitorHMP *mon, const char *name, int64_t *pval);

// Arguments of CMD from *ENDP into a new dictionary; null after printing the
// reason.
ZDict *hmp_parse_arguments(MonitorHMP *mon, const char **endp, const HMPCommand *cmd);

// The memory-dump defaults remembered between commands.
extern int default_fmt_format;
extern int default_fmt_size;

// The line editor's completion callback.
void monitor_find_completion(void *opaque, const char *cmdline);

// Whether the line carries a secret; TRACED gets the line as the trace log
// may show it.
bool hmp_line_is_secret(const char *cmdline, char **traced);
