// The source's share of postcopy that needs no host support: the batches
// of page-discard commands sent for each RAM block when postcopy starts.
#pragma once

#include "util/osdep.h"

typedef struct MigrationState MigrationState;

// Ranges one discard command carries at most.
inline constexpr unsigned kMaxDiscardsPerCommand = 12;

// Starts a batch for the RAM block NAME.
void postcopy_discard_send_init(MigrationState *ms, const char *name);
// Adds COUNT target pages from page FIRST; every twelfth range sends a
// command on the main stream.
void postcopy_discard_send_range(MigrationState *ms, unsigned long first, unsigned long count);
// Sends the ranges still buffered.
void postcopy_discard_send_finish(MigrationState *ms);
// The ranges and commands the current batch has sent.
void postcopy_discard_send_counts(uint32_t *nsentwords, uint32_t *nsentcmds);
