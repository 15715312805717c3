// Value distributions: a small sorted histogram of (value, count) pairs that
// statistics code fills, and its rendering as a one-line text histogram of
// Unicode block characters with optional range labels.
#pragma once

#include "util/osdep.h"

// Print options of zdist_pr.
#define ZDIST_PR_BORDER (1u << 0)
#define ZDIST_PR_LABELS (1u << 1)
// The following need ZDIST_PR_LABELS.
#define ZDIST_PR_NODECIMAL (1u << 2)
#define ZDIST_PR_PERCENT (1u << 3)
#define ZDIST_PR_100X (1u << 4)
#define ZDIST_PR_NOBINRANGE (1u << 5)

// Counts are 32 bits wide, as on the system's reference host.
struct zdist_entry {
    double x = 0;
    uint32_t count = 0;
};

// Entries sorted by x, ascending, with unique x values.
struct zdist {
    struct zdist_entry *entries = nullptr;
    size_t n = 0;
    size_t size = 0;
};

void zdist_init(struct zdist *dist);
void zdist_destroy(struct zdist *dist);

void zdist_add(struct zdist *dist, double x, int32_t count);
void zdist_inc(struct zdist *dist, double x);
double zdist_xmin(const struct zdist *dist);
double zdist_xmax(const struct zdist *dist);
double zdist_avg(const struct zdist *dist);
uint32_t zdist_sample_count(const struct zdist *dist);
size_t zdist_unique_entries(const struct zdist *dist);

// Both return a new string, freed with g_free.
char *zdist_pr_plain(const struct zdist *dist, size_t n_groups);
char *zdist_pr(const struct zdist *dist, size_t n_groups, uint32_t opt);

// Re-bins FROM into N equal-width bins in the fresh TO (first step of printing).
void zdist_bin__internal(struct zdist *to, const struct zdist *from, size_t n);
