/* Uninstalls itself from a thread of its own once the guest has taken 100
 * discontinuities.  The completion callback joins that thread, so that no
 * code of the library runs once it is closed. */
#include <plugins/zuvo-plugin.h>

#include <stdio.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static zuvo_plugin_id_t self;
static GThread *thread;
static int events;

static void on_discon(unsigned int vcpu_index, enum zuvo_plugin_discon_type type, uint64_t from,
                      uint64_t to, void *userdata)
{
    (void)vcpu_index, (void)type, (void)from, (void)to, (void)userdata;
    __atomic_fetch_add(&events, 1, __ATOMIC_RELAXED);
}

static void on_uninstalled(void *userdata)
{
    (void)userdata;
    if (g_thread_self() != thread) {
        g_thread_join(thread);
    }
    fprintf(stderr, "uninstaller: uninstalled after %d events\n",
            __atomic_load_n(&events, __ATOMIC_RELAXED));
}

static gpointer uninstall_thread(gpointer data)
{
    (void)data;
    while (__atomic_load_n(&events, __ATOMIC_RELAXED) < 100) {
        g_usleep(1000);
    }
    zuvo_plugin_uninstall(self, on_uninstalled, NULL);
    return NULL;
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info, (void)argc, (void)argv;
    self = id;
    zuvo_plugin_register_vcpu_discon_cb(id, ZUVO_PLUGIN_DISCON_ALL, on_discon, NULL);
    thread = g_thread_new("uninstaller", uninstall_thread, NULL);
    return 0;
}
