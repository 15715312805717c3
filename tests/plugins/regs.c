/* Registers from an instruction callback.  At vCPU start it reports how
 * the register list describes the pc: "regs: eip readonly=R odd=O".  With
 * "addr=A" (hex) the instruction at A gets a callback at "level=" none, r
 * or rw (default rw) that reads EAX ("regs: eax=V" or "regs: read
 * refused"), with "ebx=V" writes EBX ("regs: ebx written" or "regs: write
 * refused"), and with "skip=on" goes on after the instruction by setting
 * the pc, so that the instruction does not run. */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static uint64_t hook_addr = UINT64_MAX;
static int have_ebx, skip;
static uint32_t ebx_value;
static enum zuvo_plugin_cb_flags level = ZUVO_PLUGIN_CB_RW_REGS;
static struct zuvo_plugin_register *eax, *ebx;

static struct zuvo_plugin_register *find(GArray *regs, const char *name, bool *readonly)
{
    for (guint i = 0; i < regs->len; i++) {
        zuvo_plugin_reg_descriptor *d = &g_array_index(regs, zuvo_plugin_reg_descriptor, i);
        if (!strcmp(d->name, name)) {
            if (readonly) {
                *readonly = d->is_readonly;
            }
            return d->handle;
        }
    }
    return NULL;
}

static void vcpu_init(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index, (void)userdata;
    GArray *regs = zuvo_plugin_get_registers();
    bool ro = false;
    struct zuvo_plugin_register *eip = find(regs, "eip", &ro);
    eax = find(regs, "eax", NULL);
    ebx = find(regs, "ebx", NULL);
    fprintf(stderr, "regs: eip readonly=%d odd=%d\n", ro, (int)((uintptr_t)eip & 1));
    g_array_free(regs, TRUE);
}

static void at_insn(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    GByteArray *buf = g_byte_array_new();
    if (zuvo_plugin_read_register(eax, buf) && buf->len == 4) {
        uint32_t v;
        memcpy(&v, buf->data, 4);
        fprintf(stderr, "regs: eax=%08" PRIx32 "\n", v);
    } else {
        fprintf(stderr, "regs: read refused\n");
    }
    if (have_ebx) {
        g_byte_array_set_size(buf, 0);
        g_byte_array_append(buf, (const guint8 *)&ebx_value, 4);
        fprintf(stderr, "regs: %s\n",
                zuvo_plugin_write_register(ebx, buf) ? "ebx written" : "write refused");
    }
    g_byte_array_free(buf, TRUE);
    if (skip) {
        zuvo_plugin_set_pc(hook_addr + (uintptr_t)userdata);
    }
}

static void tb_trans(struct zuvo_plugin_tb *tb, void *userdata)
{
    (void)userdata;
    for (size_t i = 0, n = zuvo_plugin_tb_n_insns(tb); i < n; i++) {
        struct zuvo_plugin_insn *insn = zuvo_plugin_tb_get_insn(tb, i);
        if (zuvo_plugin_insn_vaddr(insn) == hook_addr) {
            zuvo_plugin_register_vcpu_insn_exec_cb(insn, at_insn, level,
                                                   (void *)zuvo_plugin_insn_size(insn));
        }
    }
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "regs: bad argument %s\n", argv[i]);
            return 1;
        }
        *eq = 0;
        const char *val = eq + 1;
        bool on;
        if (!strcmp(argv[i], "addr")) {
            hook_addr = strtoull(val, NULL, 16);
        } else if (!strcmp(argv[i], "ebx")) {
            ebx_value = strtoul(val, NULL, 16);
            have_ebx = 1;
        } else if (!strcmp(argv[i], "skip") && zuvo_plugin_bool_parse(argv[i], val, &on)) {
            skip = on;
        } else if (!strcmp(argv[i], "level") && !strcmp(val, "none")) {
            level = ZUVO_PLUGIN_CB_NO_REGS;
        } else if (!strcmp(argv[i], "level") && !strcmp(val, "r")) {
            level = ZUVO_PLUGIN_CB_R_REGS;
        } else if (!strcmp(argv[i], "level") && !strcmp(val, "rw")) {
            level = ZUVO_PLUGIN_CB_RW_REGS;
        } else {
            fprintf(stderr, "regs: unknown argument %s=%s\n", argv[i], val);
            return 1;
        }
    }
    zuvo_plugin_register_vcpu_init_cb(id, vcpu_init, NULL);
    zuvo_plugin_register_vcpu_tb_trans_cb(id, tb_trans, NULL);
    return 0;
}
