// Adapter requests until the command line creates them: no "-nic" or
// "-net nic" request exists ("-nic" and "-net" are refused at start-up), so
// no bus finds one to create.
#include "util/osdep.h"
#include "net/net.h"

NICInfo *zuvo_find_nic_info(const char *, bool, const char *)
{
    return nullptr;
}

void zuvo_create_nic_bus_devices(BusState *, const char *, const char *, const char *, const char *)
{
}
