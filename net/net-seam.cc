// Network client lookup until networking exists: no back end has been
// created, so no id names a client, and no adapter request exists ("-nic"
// and "-net" are refused at start-up).
#include "util/osdep.h"
#include "net/net.h"

int zuvo_find_net_clients_except(const char *, NetClientState **, NetClientDriver, int)
{
    return 0;
}

NICInfo *zuvo_find_nic_info(const char *, bool, const char *)
{
    return nullptr;
}

void zuvo_create_nic_bus_devices(BusState *, const char *, const char *, const char *, const char *)
{
}
