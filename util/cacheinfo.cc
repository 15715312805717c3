// Level-1 cache-line sizes of the host, found once at start-up.
#include "util/osdep.h"

#include "compat/win32/win32.h"
#include "util/host-facts.h"

int32_t zuvo_icache_linesize;
int32_t zuvo_icache_linesize_log;
int32_t zuvo_dcache_linesize;
int32_t zuvo_dcache_linesize_log;

namespace {

void sys_cache_info(int *isize, int *dsize)
{
    DWORD size = 0;
    if (GetLogicalProcessorInformation(nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        size == 0) {
        return;
    }
    size_t n = size / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    auto *buf = g_new0(SYSTEM_LOGICAL_PROCESSOR_INFORMATION, n);
    if (GetLogicalProcessorInformation(buf, &size)) {
        for (size_t i = 0; i < n; i++) {
            if (buf[i].Relationship != RelationCache || buf[i].Cache.Level != 1) {
                continue;
            }
            switch (buf[i].Cache.Type) {
            case CacheUnified:
                *isize = *dsize = buf[i].Cache.LineSize;
                break;
            case CacheInstruction:
                *isize = buf[i].Cache.LineSize;
                break;
            case CacheData:
                *dsize = buf[i].Cache.LineSize;
                break;
            default:
                break;
            }
        }
    }
    g_free(buf);
}

__attribute__((constructor)) void init_cache_info()
{
    int isize = 0, dsize = 0;
    sys_cache_info(&isize, &dsize);
    if (isize == 0) {
        isize = dsize;
    }
    if (dsize == 0) {
        dsize = isize;
    }
    if (isize == 0) {
        isize = dsize = 64;
    }
    g_assert((isize & (isize - 1)) == 0);
    g_assert((dsize & (dsize - 1)) == 0);
    zuvo_icache_linesize = isize;
    zuvo_icache_linesize_log = __builtin_ctz(unsigned(isize));
    zuvo_dcache_linesize = dsize;
    zuvo_dcache_linesize_log = __builtin_ctz(unsigned(dsize));
}

} // namespace
