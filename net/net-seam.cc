// Network client lookup until networking exists: no back end has been
// created, so no id names a client.
#include "util/osdep.h"
#include "net/net.h"

int zuvo_find_net_clients_except(const char *, NetClientState **, NetClientDriver, int)
{
    return 0;
}
