/* Counts executed instructions and blocks.  "inline=on" counts with inline
 * additions, otherwise with a callback per instruction and per block.
 * Each "range=LO-HI" (hex guest addresses, HI excluded; up to eight) also
 * counts the instructions executed from that range.  At exit it prints
 * "insn: insns=N blocks=M" and "insn: range LO-HI N" for each range; with
 * "check=on" also the first instruction's disassembly and symbol, as the
 * translation queries return them ("insn: disas='...' symbol=null"). */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each translated block is instrumented once in tb_trans, and the counting then happens whenever
   that code executes. All counters sit in one struct per vCPU inside the scoreboard, and a counter
   is named by its byte offset in that struct, which field() pairs with the scoreboard. The same
   offset serves the inline additions, the callback's userdata and the sums taken at exit. Install
   has to parse the options and create the scoreboard before the translation callback is
   registered, since tb_trans relies on both. */
ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

#define MAX_RANGES 8

/* Layout of one vCPU's scoreboard entry. With 8-byte members insns is at offset 0, blocks at 8 and
   range[r] at 16 + 8 * r, so range[1] is at 24. */
struct counts {
    uint64_t insns, blocks;
    uint64_t range[MAX_RANGES];
};

static struct zuvo_plugin_scoreboard *score;
static int use_inline, check_queries, checked;
static int nranges;
static uint64_t range_lo[MAX_RANGES], range_hi[MAX_RANGES];
static char first_disas[128];
static const char *first_symbol = "";

static zuvo_plugin_u64 field(size_t offset)
{
    zuvo_plugin_u64 f = {score, offset};
    return f;
}

/* The userdata is not a pointer to anything: it carries the counter's byte offset, put there by
   count(). */
static void count_cb(unsigned int vcpu_index, void *userdata)
{
    zuvo_plugin_u64_add(field((size_t)(uintptr_t)userdata), vcpu_index, 1);
}

/* Arranges for one counter to grow by 1 per execution. A null insn selects the whole block tb,
   otherwise the addition hangs on that instruction and tb is unused. */
static void count(struct zuvo_plugin_insn *insn, struct zuvo_plugin_tb *tb, size_t offset)
{
    if (use_inline) {
        if (insn) {
            zuvo_plugin_register_vcpu_insn_exec_inline_per_vcpu(insn, ZUVO_PLUGIN_INLINE_ADD_U64,
                                                                field(offset), 1);
        } else {
            zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(tb, ZUVO_PLUGIN_INLINE_ADD_U64,
                                                              field(offset), 1);
        }
    } else if (insn) {
        zuvo_plugin_register_vcpu_insn_exec_cb(insn, count_cb, ZUVO_PLUGIN_CB_NO_REGS,
                                               (void *)(uintptr_t)offset);
    } else {
        zuvo_plugin_register_vcpu_tb_exec_cb(tb, count_cb, ZUVO_PLUGIN_CB_NO_REGS,
                                             (void *)(uintptr_t)offset);
    }
}

static void check_first(struct zuvo_plugin_insn *insn)
{
    char *d = zuvo_plugin_insn_disas(insn);
    const char *sym = zuvo_plugin_insn_symbol(insn);
    /* The text is copied, cut to 127 characters if longer, because the string is freed right
       after; g_free accepts null. */
    snprintf(first_disas, sizeof(first_disas), "%s", d ? d : "(null)");
    g_free(d);
    first_symbol = sym;
    checked = 1;
}

static void tb_trans(struct zuvo_plugin_tb *tb, void *userdata)
{
    (void)userdata;
    count(NULL, tb, offsetof(struct counts, blocks));
    for (size_t i = 0, n = zuvo_plugin_tb_n_insns(tb); i < n; i++) {
        struct zuvo_plugin_insn *insn = zuvo_plugin_tb_get_insn(tb, i);
        uint64_t pc = zuvo_plugin_insn_vaddr(insn);
        count(insn, tb, offsetof(struct counts, insns));
        /* Ranges are tested independently, so an instruction inside two overlapping ranges counts
           in both. The test is made at translation, which leaves no address comparison for run
           time. */
        for (int r = 0; r < nranges; r++) {
            if (pc >= range_lo[r] && pc < range_hi[r]) {
                count(insn, tb, offsetof(struct counts, range) + r * sizeof(uint64_t));
            }
        }
        if (check_queries && !checked) {
            check_first(insn);
        }
    }
}

static void report(void *userdata)
{
    (void)userdata;
    fprintf(stderr, "insn: insns=%" PRIu64 " blocks=%" PRIu64 "\n",
            zuvo_plugin_u64_sum(field(offsetof(struct counts, insns))),
            zuvo_plugin_u64_sum(field(offsetof(struct counts, blocks))));
    for (int r = 0; r < nranges; r++) {
        fprintf(stderr, "insn: range %" PRIx64 "-%" PRIx64 " %" PRIu64 "\n", range_lo[r],
                range_hi[r],
                zuvo_plugin_u64_sum(field(offsetof(struct counts, range) + r * sizeof(uint64_t))));
    }
    if (checked) {
        fprintf(stderr, "insn: disas='%s' symbol=%s\n", first_disas,
                first_symbol ? first_symbol : "null");
    }
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "insn: bad argument %s\n", argv[i]);
            return 1;
        }
        *eq = 0;
        const char *val = eq + 1;
        bool on;
        /* A key with an unparsable value fails its whole condition and falls through to the error
           branch, as does a ninth range. */
        if (!strcmp(argv[i], "inline") && zuvo_plugin_bool_parse(argv[i], val, &on)) {
            use_inline = on;
        } else if (!strcmp(argv[i], "check") && zuvo_plugin_bool_parse(argv[i], val, &on)) {
            check_queries = on;
        } else if (!strcmp(argv[i], "range") && nranges < MAX_RANGES &&
                   sscanf(val, "%" SCNx64 "-%" SCNx64, &range_lo[nranges], &range_hi[nranges]) ==
                       2) {
            /* The slot is claimed only after both bounds were read. "range=1000-1010" gives 0x1000
               to 0x1010, so an instruction at 0x1010 is not counted. */
            nranges++;
        } else {
            fprintf(stderr, "insn: unknown argument %s=%s\n", argv[i], val);
            return 1;
        }
    }
    score = zuvo_plugin_scoreboard_new(sizeof(struct counts));
    zuvo_plugin_register_vcpu_tb_trans_cb(id, tb_trans, NULL);
    zuvo_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
