/* Declares its API version but no install function. */
#include <plugins/zuvo-plugin.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;
