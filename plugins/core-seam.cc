// The vCPU side of the plug-in layer until the plug-in core lands.  No
// plug-in can be loaded in this build ("-plugin" is refused at start-up),
// so no callback is ever registered: a vCPU's state stays empty and its
// creation and removal have nobody to tell.  The plug-in core replaces
// this file with the registry, the event lists and their runners.
#include "util/osdep.h"
#include "plugins/plugin.h"
#include "hw/core/cpu.h"

CPUPluginState *zuvo_plugin_create_vcpu_state(void)
{
    return g_new0(CPUPluginState, 1);
}

void zuvo_plugin_vcpu_init_hook(CPUState *) {}

void zuvo_plugin_vcpu_exit_hook(CPUState *cpu)
{
    // Raised before the vCPU leaves the CPU list.
    assert(cpu->cpu_index != UNASSIGNED_CPU_INDEX);
}
