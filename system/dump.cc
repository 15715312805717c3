// Guest memory dumps as the management interface sees them: the checks of
// "dump-guest-memory", the dump status and the formats.  The dump writer
// itself is not built yet: a request that passes the checks is refused
// before any file is opened, and the status stays "none".
#include "util/osdep.h"
#include "system/runstate.h"
#include "util/error.h"
#include "zapi/zapi-commands-dump.h"

#include <initializer_list>

namespace
{

bool dump_format_is_kdump(DumpGuestMemoryFormat format)
{
    return format != DUMP_GUEST_MEMORY_FORMAT_ELF && format != DUMP_GUEST_MEMORY_FORMAT_WIN_DMP;
}

} // namespace

void zmp_dump_guest_memory(bool paging, const char *protocol, bool, bool, bool has_begin, int64_t,
                           bool has_length, int64_t length, bool has_format,
                           DumpGuestMemoryFormat format, Error **errp)
{
    if (!has_format) {
        format = DUMP_GUEST_MEMORY_FORMAT_ELF;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "Dump not allowed during migration.");
        return;
    }
    // No dump ever runs, so none is in progress.
    if (dump_format_is_kdump(format) && (paging || has_begin || has_length)) {
        error_setg(errp, "kdump-compressed format doesn't support paging or filter");
        return;
    }
    if (has_begin && !has_length) {
        error_setg(errp, "Parameter '%s' is missing", "length");
        return;
    }
    if (!has_begin && has_length) {
        error_setg(errp, "Parameter '%s' is missing", "begin");
        return;
    }
    switch (format) {
    case DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO:
    case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO:
        error_setg(errp, "kdump-lzo is not available now");
        return;
    case DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY:
    case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_SNAPPY:
        error_setg(errp, "kdump-snappy is not available now");
        return;
    case DUMP_GUEST_MEMORY_FORMAT_WIN_DMP:
        error_setg(errp, "x86-64 Windows guest dump not built-in");
        return;
    default:
        break;
    }
    if (!g_str_has_prefix(protocol, "file:") && !g_str_has_prefix(protocol, "fd:")) {
        error_setg(errp, "parameter 'protocol' must start with 'file:' or 'fd:'");
        return;
    }
    if (has_length && length == 0) {
        error_setg(errp, "parameter 'length' expects a non-zero size");
        return;
    }
    error_setg(errp, "guest memory dumps are not available yet");
}

DumpQueryResult *zmp_query_dump(Error **)
{
    DumpQueryResult *result = g_new0(DumpQueryResult, 1);
    result->status = DUMP_STATUS_NONE;
    return result;
}

DumpGuestMemoryCapability *zmp_query_dump_guest_memory_capability(Error **)
{
    DumpGuestMemoryCapability *cap = g_new0(DumpGuestMemoryCapability, 1);
    // Built back to front: the list reads elf, kdump-zlib, kdump-raw-zlib.
    for (DumpGuestMemoryFormat f :
         {DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB, DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB,
          DUMP_GUEST_MEMORY_FORMAT_ELF}) {
        DumpGuestMemoryFormatList *node = g_new0(DumpGuestMemoryFormatList, 1);
        node->value = f;
        node->next = cap->formats;
        cap->formats = node;
    }
    return cap;
}
