/* Conditional block callbacks on a per-vCPU execution count: each block adds
 * 1 to the count inline, then has one callback for each of the conditions
 * LT, EQ and GE against "limit=N" (default 10), one ALWAYS and one NEVER.
 * At exit: "cond: blocks=B lt=L eq=E ge=G always=A never=0". */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

enum { LT, EQ, GE, ALWAYS, NEVER, N };
static const char *const names[N] = {"lt", "eq", "ge", "always", "never"};
static const enum zuvo_plugin_cond conds[N] = {ZUVO_PLUGIN_COND_LT, ZUVO_PLUGIN_COND_EQ,
                                               ZUVO_PLUGIN_COND_GE, ZUVO_PLUGIN_COND_ALWAYS,
                                               ZUVO_PLUGIN_COND_NEVER};
static uint64_t fired[N];
static uint64_t limit = 10;
static struct zuvo_plugin_scoreboard *score;

static void on_cond(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    __atomic_fetch_add(&fired[(intptr_t)userdata], 1, __ATOMIC_RELAXED);
}

static void tb_trans(struct zuvo_plugin_tb *tb, void *userdata)
{
    (void)userdata;
    zuvo_plugin_u64 blocks = {score, 0};
    zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(tb, ZUVO_PLUGIN_INLINE_ADD_U64, blocks, 1);
    for (intptr_t c = 0; c < N; c++) {
        zuvo_plugin_register_vcpu_tb_exec_cond_cb(tb, on_cond, ZUVO_PLUGIN_CB_NO_REGS, conds[c],
                                                  blocks, limit, (void *)c);
    }
}

static void report(void *userdata)
{
    (void)userdata;
    zuvo_plugin_u64 blocks = {score, 0};
    fprintf(stderr, "cond: blocks=%" PRIu64, zuvo_plugin_u64_sum(blocks));
    for (int c = 0; c < N; c++) {
        fprintf(stderr, " %s=%" PRIu64, names[c], fired[c]);
    }
    fprintf(stderr, "\n");
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "limit=", 6)) {
            limit = strtoull(argv[i] + 6, NULL, 0);
        } else {
            fprintf(stderr, "cond: unknown argument %s\n", argv[i]);
            return 1;
        }
    }
    score = zuvo_plugin_scoreboard_new(sizeof(uint64_t));
    zuvo_plugin_register_vcpu_tb_trans_cb(id, tb_trans, NULL);
    zuvo_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
