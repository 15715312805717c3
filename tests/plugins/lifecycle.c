/* Counts the life events of the vCPUs and the discontinuities they take,
 * and prints the counts at exit.  "pc=ADDR" also counts the interrupts and
 * exceptions taken from guest address ADDR, "range=LO-HI" those taken from
 * guest addresses LO to HI - 1, "mark=ADDR" prints the interrupt and exception
 * counts whenever an exception is raised from ADDR; "uninstall=now" asks for its own
 * uninstall from the install function (a bug the emulator stops on). */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The emulator's callbacks all end in count(), which bumps one slot of a global array shared by
   the vCPUs. The enum value is the common key: it selects the counter, its printed name and,
   passed as userdata, the event that the shared on_vcpu handler records. Discontinuities have
   their own handler, which can raise several counters for one event. The address filters are set
   while install parses its arguments, before any callback is registered. */
ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

enum {
    INIT,
    EXIT,
    IDLE,
    RESUME,
    FLUSH,
    INTERRUPT,
    EXCEPTION,
    AT_PC_INTERRUPT,
    AT_PC_EXCEPTION,
    IN_RANGE_INTERRUPT,
    IN_RANGE_EXCEPTION,
    N
};
/* Must keep the order of the enum above, since report_at_exit pairs names[i] with counts[i]. */
static const char *const names[N] = {"init",
                                     "exit",
                                     "idle",
                                     "resume",
                                     "flush",
                                     "interrupt",
                                     "exception",
                                     "interrupt_at_pc",
                                     "exception_at_pc",
                                     "interrupt_in_range",
                                     "exception_in_range"};
static uint64_t counts[N];
/* The default range has its low bound above its high bound, so it matches no address until
   "range=" is given. */
static uint64_t watched_pc = UINT64_MAX, range_lo = 1, range_hi = 0, mark_pc = UINT64_MAX;

static void count(int what)
{
    /* Atomic, so that vCPUs running in parallel lose no increments. Relaxed order is enough
       because the counters guard no other data. */
    __atomic_fetch_add(&counts[what], 1, __ATOMIC_RELAXED);
}

static void on_vcpu(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    count((int)(intptr_t)userdata);
}

static void on_flush(void *userdata)
{
    (void)userdata;
    count(FLUSH);
}

static void on_discon(unsigned int vcpu_index, enum zuvo_plugin_discon_type type, uint64_t from,
                      uint64_t to, void *userdata)
{
    (void)vcpu_index, (void)to, (void)userdata;
    /* Registration asks for all discontinuity types, and whatever is not an interrupt is counted
       as an exception here. */
    int interrupt = type == ZUVO_PLUGIN_DISCON_INTERRUPT;
    count(interrupt ? INTERRUPT : EXCEPTION);
    if (from == watched_pc) {
        count(interrupt ? AT_PC_INTERRUPT : AT_PC_EXCEPTION);
    }
    /* Independent of the test above: an interrupt from an address that is both watched and in
       range raises INTERRUPT, AT_PC_INTERRUPT and IN_RANGE_INTERRUPT by 1 each. */
    if (from >= range_lo && from < range_hi) {
        count(interrupt ? IN_RANGE_INTERRUPT : IN_RANGE_EXCEPTION);
    }
    /* Runs after the counting, so the printed total includes the exception that triggered it; if
       that is the first one, the line says exception=1. The two loads are separate and may
       straddle another vCPU's update. */
    if (!interrupt && from == mark_pc) {
        fprintf(stderr, "lifecycle: mark interrupt=%" PRIu64 " exception=%" PRIu64 "\n",
                __atomic_load_n(&counts[INTERRUPT], __ATOMIC_RELAXED),
                __atomic_load_n(&counts[EXCEPTION], __ATOMIC_RELAXED));
    }
}

static void report_at_exit(void *userdata)
{
    (void)userdata;
    fprintf(stderr, "lifecycle:");
    for (int i = 0; i < N; i++) {
        fprintf(stderr, " %s=%" PRIu64, names[i], __atomic_load_n(&counts[i], __ATOMIC_RELAXED));
    }
    fprintf(stderr, "\n");
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "pc=", 3) == 0) {
            watched_pc = strtoull(argv[i] + 3, NULL, 0);
        } else if (strncmp(argv[i], "mark=", 5) == 0) {
            mark_pc = strtoull(argv[i] + 5, NULL, 0);
        } else if (strncmp(argv[i], "range=", 6) == 0) {
            char *end;
            range_lo = strtoull(argv[i] + 6, &end, 0);
            /* Without a '-' right after the first number the high bound becomes 0 and the range is
               empty. Base 0 means hex needs its 0x: "range=0x1000-0x1010" covers 0x1000 to 0x100f. */
            range_hi = *end == '-' ? strtoull(end + 1, NULL, 0) : 0;
        } else if (strcmp(argv[i], "uninstall=now") == 0) {
            zuvo_plugin_uninstall(id, NULL, NULL);
        } else {
            fprintf(stderr, "lifecycle: unknown argument %s\n", argv[i]);
            return 1;
        }
    }
    zuvo_plugin_register_vcpu_init_cb(id, on_vcpu, (void *)(intptr_t)INIT);
    zuvo_plugin_register_vcpu_exit_cb(id, on_vcpu, (void *)(intptr_t)EXIT);
    zuvo_plugin_register_vcpu_idle_cb(id, on_vcpu, (void *)(intptr_t)IDLE);
    zuvo_plugin_register_vcpu_resume_cb(id, on_vcpu, (void *)(intptr_t)RESUME);
    zuvo_plugin_register_flush_cb(id, on_flush, NULL);
    zuvo_plugin_register_vcpu_discon_cb(id, ZUVO_PLUGIN_DISCON_ALL, on_discon, NULL);
    zuvo_plugin_register_atexit_cb(id, report_at_exit, NULL);
    return 0;
}
