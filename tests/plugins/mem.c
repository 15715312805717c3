/* Logs the memory accesses of the instructions in "range=LO-HI" (hex guest
 * addresses, HI excluded; default every instruction), one line each:
 * "mem: KIND ADDR SIZE sign=S be=B value=V" with KIND "ld" or "st", and with
 * "hwaddr=on" also "ram PA" or "io PA DEVICE" from the hardware-address
 * queries.  Lines go to "out=PATH" (default stderr); "limit=N" logs only the
 * first N accesses.  At exit it prints "mem: accesses=N" (all that were
 * watched) on stderr. */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Translation selects the instructions by address and attaches on_access to them, for loads and
   stores alike. On each access the handler formats the value and, if asked, the hardware address
   into local buffers, then takes the lock to count the access and write its line. The output
   stream, the limit and the range are settled in install before translation callbacks can use
   them. */
ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static uint64_t range_lo = 0, range_hi = UINT64_MAX;
static uint64_t limit = UINT64_MAX, accesses;
static int want_hwaddr;
static FILE *out;
/* Guards accesses and the order of lines in out. A static GMutex needs no initialisation call. */
static GMutex lock;

static void value_text(char *buf, size_t len, zuvo_plugin_meminfo_t info)
{
    zuvo_plugin_mem_value v = zuvo_plugin_mem_get_value(info);
    switch (v.type) {
    case ZUVO_PLUGIN_MEM_VALUE_U8:
        snprintf(buf, len, "%" PRIx8, v.data.u8);
        break;
    case ZUVO_PLUGIN_MEM_VALUE_U16:
        snprintf(buf, len, "%" PRIx16, v.data.u16);
        break;
    case ZUVO_PLUGIN_MEM_VALUE_U32:
        snprintf(buf, len, "%" PRIx32, v.data.u32);
        break;
    case ZUVO_PLUGIN_MEM_VALUE_U64:
        snprintf(buf, len, "%" PRIx64, v.data.u64);
        break;
    case ZUVO_PLUGIN_MEM_VALUE_U128:
        /* The low half is padded to 16 digits so that its leading zeros survive: high 1 and low 2
           print as 1, fifteen zeros and 2. The longest result, 32 digits and the terminator, fits
           the caller's 40 bytes. */
        snprintf(buf, len, "%" PRIx64 "%016" PRIx64, v.data.u128.high, v.data.u128.low);
        break;
    }
}

static void on_access(unsigned int vcpu_index, zuvo_plugin_meminfo_t info, uint64_t vaddr,
                      void *userdata)
{
    (void)vcpu_index, (void)userdata;
    char value[40], where[96] = "";
    value_text(value, sizeof(value), info);
    if (want_hwaddr) {
        struct zuvo_plugin_hwaddr *hw = zuvo_plugin_get_hwaddr(info, vaddr);
        /* A null result is logged as "nohw" instead of an address. */
        if (!hw) {
            snprintf(where, sizeof(where), " nohw");
        } else if (zuvo_plugin_hwaddr_is_io(hw)) {
            snprintf(where, sizeof(where), " io %" PRIx64 " %s", zuvo_plugin_hwaddr_phys_addr(hw),
                     zuvo_plugin_hwaddr_device_name(hw));
        } else {
            /* RAM lines carry a device name after the address too, in the same form as I/O lines. */
            snprintf(where, sizeof(where), " ram %" PRIx64 " %s", zuvo_plugin_hwaddr_phys_addr(hw),
                     zuvo_plugin_hwaddr_device_name(hw));
        }
    }
    g_mutex_lock(&lock);
    /* The count goes up for every watched access, logged or not. With limit=2 the old values 0 and
       1 pass and the third access is only counted; limit=0 logs nothing. */
    if (accesses++ < limit) {
        fprintf(out, "mem: %s %" PRIx64 " %u sign=%d be=%d value=%s%s\n",
                zuvo_plugin_mem_is_store(info) ? "st" : "ld", vaddr,
                1u << zuvo_plugin_mem_size_shift(info), zuvo_plugin_mem_is_sign_extended(info),
                zuvo_plugin_mem_is_big_endian(info), value, where);
    }
    g_mutex_unlock(&lock);
}

static void tb_trans(struct zuvo_plugin_tb *tb, void *userdata)
{
    (void)userdata;
    for (size_t i = 0, n = zuvo_plugin_tb_n_insns(tb); i < n; i++) {
        struct zuvo_plugin_insn *insn = zuvo_plugin_tb_get_insn(tb, i);
        uint64_t pc = zuvo_plugin_insn_vaddr(insn);
        /* Instructions outside the range get no callback, so their accesses are missing from the
           final total as well as from the log. */
        if (pc >= range_lo && pc < range_hi) {
            zuvo_plugin_register_vcpu_mem_cb(insn, on_access, ZUVO_PLUGIN_CB_NO_REGS,
                                             ZUVO_PLUGIN_MEM_RW, NULL);
        }
    }
}

static void report(void *userdata)
{
    (void)userdata;
    /* Pushes out lines still buffered for an "out=" file, which is not closed here. */
    fflush(out);
    fprintf(stderr, "mem: accesses=%" PRIu64 "\n", accesses);
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    /* Assigned at run time because C does not promise that stderr is a constant initializer. */
    out = stderr;
    for (int i = 0; i < argc; i++) {
        char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "mem: bad argument %s\n", argv[i]);
            return 1;
        }
        *eq = 0;
        const char *val = eq + 1;
        bool on;
        /* The empty body is intended: sscanf has already stored both bounds. They are read as hex
           even without 0x, whereas "limit=" takes decimal unless prefixed. A value without two
           bounds ends in the error branch. */
        if (!strcmp(argv[i], "range") &&
            sscanf(val, "%" SCNx64 "-%" SCNx64, &range_lo, &range_hi) == 2) {
        } else if (!strcmp(argv[i], "hwaddr") && zuvo_plugin_bool_parse(argv[i], val, &on)) {
            want_hwaddr = on;
        } else if (!strcmp(argv[i], "limit")) {
            limit = strtoull(val, NULL, 0);
        } else if (!strcmp(argv[i], "out")) {
            out = fopen(val, "w");
            if (!out) {
                fprintf(stderr, "mem: cannot open %s\n", val);
                return 1;
            }
        } else {
            fprintf(stderr, "mem: unknown argument %s=%s\n", argv[i], val);
            return 1;
        }
    }
    zuvo_plugin_register_vcpu_tb_trans_cb(id, tb_trans, NULL);
    zuvo_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
