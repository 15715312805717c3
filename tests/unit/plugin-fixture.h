// Loading the test plug-ins (tests/plugins) into a unit-test binary that
// exports the plug-in interface, and making a test vCPU known to the
// plug-in layer.
#pragma once

#include "plugins/plugin-core.h"
#include "accel/tcg/cpu-work.h"
#include "hw/core/cpu.h"
#include "util/error.h"

#include <string>
#include <vector>

// The path of test plug-in NAME as the build makes it.
inline std::string test_plugin_path(const std::string &name)
{
    return std::string(ZUVO_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

// Frees the descriptions still on LIST (those of plug-ins not loaded).
inline void test_plugin_list_free(ZuvoPluginList *list)
{
    struct zuvo_plugin_desc *desc;
    while ((desc = ZTAILQ_FIRST(list))) {
        ZTAILQ_REMOVE(list, desc, entry);
        plugin_desc_free(desc);
    }
}

// Loads test plug-in NAME with ARGS (key=value) as "-plugin" would; 0
// with ERRP set when loading fails, else the new plug-in's id.
inline zuvo_plugin_id_t test_plugin_load(const std::string &name,
                                         const std::vector<std::string> &args = {},
                                         Error **errp = &error_abort)
{
    ZuvoPluginList list = ZTAILQ_HEAD_INITIALIZER(list);
    struct zuvo_plugin_parse_arg arg = {};
    arg.head = &list;
    std::string path = test_plugin_path(name);
    plugin_add(&arg, "file", path.c_str(), &error_abort);
    for (const auto &a : args) {
        size_t eq = a.find('=');
        plugin_add(&arg, a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), &error_abort);
    }
    if (zuvo_plugin_load_list(&list, errp)) {
        test_plugin_list_free(&list);
        return 0;
    }
    ZUVO_LOCK_GUARD(&plugin.lock);
    return ZTAILQ_LAST(&plugin.ctxs)->id;
}

// Runs the vCPU's queued work (its plug-in start among it) on this thread
// as its own thread would.
inline void test_plugin_run_cpu_work(CPUState *cs)
{
    CPUState *saved = current_cpu;
    current_cpu = cs;
    process_queued_cpu_work(cs);
    current_cpu = saved;
}

// Makes CS known to the plug-in layer as a vCPU created under the JIT is:
// its plug-in state (made here when the test built it without one) and
// its start work, run at once.
inline void test_plugin_start_vcpu(CPUState *cs)
{
    if (!cs->plugin_state) {
        cs->plugin_state = zuvo_plugin_create_vcpu_state();
        zuvo_plugin_vcpu_init_hook(cs);
    }
    test_plugin_run_cpu_work(cs);
}

// The end of CS for the plug-in layer; its state goes too.
inline void test_plugin_stop_vcpu(CPUState *cs)
{
    zuvo_plugin_vcpu_exit_hook(cs);
    test_plugin_run_cpu_work(cs);
    g_free(cs->plugin_state);
    cs->plugin_state = nullptr;
}
