// Receive-side steering of the virtio network adapter by an eBPF program
// in the host kernel.  This host has no eBPF: the program is never loaded
// and every load is refused, so the adapter steers in software.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;

// Per-device steering context; the operations never touch it here.
typedef struct EBPFRSSContext {
    void *obj = nullptr;
    int program_fd = -1;
    int map_configuration = -1;
    int map_toeplitz_key = -1;
    int map_indirections_table = -1;
} EBPFRSSContext;

struct EBPFRSSConfig;

void ebpf_rss_init(EBPFRSSContext *ctx);
bool ebpf_rss_is_loaded(EBPFRSSContext *ctx);
bool ebpf_rss_load(EBPFRSSContext *ctx, Error **errp);
bool ebpf_rss_load_fds(EBPFRSSContext *ctx, int program_fd, int config_fd, int toeplitz_fd,
                       int table_fd, Error **errp);
// Never called: no program is ever loaded.
bool ebpf_rss_set_all(EBPFRSSContext *ctx, struct EBPFRSSConfig *config,
                      uint16_t *indirections_table, uint8_t *toeplitz_key);
void ebpf_rss_unload(EBPFRSSContext *ctx);
