// Without eBPF on this host the steering program is never loaded.
#include "util/osdep.h"
#include "ebpf/ebpf_rss.h"
#include "util/error.h"

// Both load functions set an error and return false, init and unload do nothing, and the loaded
// query answers false, so a caller that checks it never reaches ebpf_rss_set_all, where g_error
// aborts the process.
void ebpf_rss_init(EBPFRSSContext *) {}

bool ebpf_rss_is_loaded(EBPFRSSContext *)
{
    return false;
}

bool ebpf_rss_load(EBPFRSSContext *, Error **errp)
{
    error_setg(errp, "eBPF support is not compiled in");
    return false;
}

bool ebpf_rss_load_fds(EBPFRSSContext *, int, int, int, int, Error **errp)
{
    error_setg(errp, "eBPF support is not compiled in");
    return false;
}

bool ebpf_rss_set_all(EBPFRSSContext *, struct EBPFRSSConfig *, uint16_t *, uint8_t *)
{
    g_error("ebpf_rss_set_all called without a loaded program");
}

void ebpf_rss_unload(EBPFRSSContext *) {}
