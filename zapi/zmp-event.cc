// The envelope common to every management event.
#include "util/osdep.h"

#include "zapi/zmp-dispatch.h"
#include "zobject/zdict.h"
#include "zobject/json-parser.h"

ZDict *zmp_event_build_dict(const char *event_name)
{
    int64_t now = g_get_real_time();
    ZDict *dict = zdict_new();
    zdict_put_str(dict, "event", event_name);
    ZDict *stamp = zdict_from_jsonf_nofail("{ 'seconds': %lld, 'microseconds': %lld }",
                                           (long long)(now / G_USEC_PER_SEC),
                                           (long long)(now % G_USEC_PER_SEC));
    zdict_put(dict, "timestamp", stamp);
    return dict;
}
