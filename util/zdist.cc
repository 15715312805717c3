// Value distributions and their text histograms.  The few distinct values
// statistics collect make re-sorting on insertion cheap; printing re-bins
// into equal-width bins and scales each bin to one of eight block heights.
#include "util/osdep.h"
#include "util/zdist.h"

#include <math.h>

// U+2581 (lower one-eighth block) .. U+2588 (full block).
static const char *const zdist_blocks[] = {
    "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588",
};

void zdist_init(struct zdist *dist)
{
    // Capacity starts at 1 because zdist_add grows by doubling, which would never leave 0.
    dist->size = 1;
    dist->entries = g_new(struct zdist_entry, dist->size);
    dist->n = 0;
}

// Leaves a capacity of 0, so zdist_init must run again before anything is added.
void zdist_destroy(struct zdist *dist)
{
    g_free(dist->entries);
    dist->entries = nullptr;
    dist->n = 0;
    dist->size = 0;
}

static int zdist_cmp(const void *ap, const void *bp)
{
    const struct zdist_entry *a = static_cast<const struct zdist_entry *>(ap);
    const struct zdist_entry *b = static_cast<const struct zdist_entry *>(bp);

    // Compares rather than subtracts: a difference such as 0.7 - 0.2 would truncate to 0 as an int
    // and merge distinct values.
    if (a->x == b->x) {
        return 0;
    }
    return a->x < b->x ? -1 : 1;
}

// Keeps the entries sorted by x with no value twice, which bsearch, zdist_xmin, zdist_xmax and the
// binning depend on. A count of 0 still creates an entry, and the binning uses that for empty
// bins.
void zdist_add(struct zdist *dist, double x, int32_t count)
{
    if (dist->n) {
        struct zdist_entry key = {.x = x, .count = 0};
        struct zdist_entry *found = static_cast<struct zdist_entry *>(
            bsearch(&key, dist->entries, dist->n, sizeof(key), zdist_cmp));
        if (found) {
            found->count += count;
            return;
        }
    }
    if (unlikely(dist->n == dist->size)) {
        dist->size *= 2;
        // The array may move here, so pointers to entries must not be kept across a call.
        dist->entries = g_renew(struct zdist_entry, dist->entries, dist->size);
    }
    dist->entries[dist->n].x = x;
    dist->entries[dist->n].count = count;
    dist->n++;
    qsort(dist->entries, dist->n, sizeof(*dist->entries), zdist_cmp);
}

void zdist_inc(struct zdist *dist, double x)
{
    zdist_add(dist, x, 1);
}

double zdist_xmin(const struct zdist *dist)
{
    return dist->n ? dist->entries[0].x : NAN;
}

double zdist_xmax(const struct zdist *dist)
{
    return dist->n ? dist->entries[dist->n - 1].x : NAN;
}

size_t zdist_unique_entries(const struct zdist *dist)
{
    return dist->n;
}

uint32_t zdist_sample_count(const struct zdist *dist)
{
    uint32_t count = 0;
    for (size_t i = 0; i < dist->n; i++) {
        count += dist->entries[i].count;
    }
    return count;
}

// Pairwise summation keeps the rounding error of long sums small.
static double zdist_pairwise_avg(const struct zdist *dist, size_t index, size_t n, uint32_t count)
{
    if (n <= 8) {
        double ret = 0;
        for (size_t i = 0; i < n; i++) {
            const struct zdist_entry *e = &dist->entries[index + i];
            // Each term is divided by the total count, so partial sums are already shares of the
            // average and can simply be added.
            ret += e->x * e->count / count;
        }
        return ret;
    }
    // Nine entries split into 4 and 5, both small enough for the plain loop.
    size_t n2 = n / 2;
    return zdist_pairwise_avg(dist, index, n2, count) +
           zdist_pairwise_avg(dist, index + n2, n - n2, count);
}

double zdist_avg(const struct zdist *dist)
{
    uint32_t count = zdist_sample_count(dist);
    // Catches the empty distribution as well as one whose counts are all 0, before the division by
    // count.
    if (!count) {
        return NAN;
    }
    return zdist_pairwise_avg(dist, 0, dist->n, count);
}

static void zdist_copy(struct zdist *to, const struct zdist *from)
{
    to->n = from->n;
    to->size = from->size;
    to->entries = g_new(struct zdist_entry, to->size);
    memcpy(to->entries, from->entries, sizeof(*to->entries) * to->n);
}

// Overwrites TO without freeing it, so TO must not own entries yet. The result has one entry per
// bin, with the bin's left edge as x.
void zdist_bin__internal(struct zdist *to, const struct zdist *from, size_t n)
{
    zdist_init(to);
    if (from->n == 0) {
        return;
    }
    // Zero bins means one per distinct value. A single value spans no width, so it gets one bin
    // whatever was asked.
    if (n == 0 || from->n == 1) {
        n = from->n;
    }

    double xmin = zdist_xmin(from);
    double xmax = zdist_xmax(from);
    double step = (xmax - xmin) / n;

    // A single value gives a step of 0, matches xmin and is copied unchanged.
    if (n == from->n) {
        bool evenly_spaced = true;
        for (size_t i = 0; i < from->n; i++) {
            if (from->entries[i].x != xmin + i * step) {
                evenly_spaced = false;
                break;
            }
        }
        if (evenly_spaced) {
            // Frees the array from zdist_init above, which zdist_copy would otherwise overwrite
            // and leak.
            zdist_destroy(to);
            zdist_copy(to, from);
            return;
        }
    }

    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        double left = xmin + i * step;
        double right = xmin + (i + 1) * step;
        // Bins exclude their right edge, except the last, which takes all that remains so that
        // xmax is counted. With values 0, 1, 2, 3 and two bins the step is 1.5: 0 and 1 go to the
        // first bin, 2 and 3 to the last.
        bool last = i == n - 1;

        // The empty entry first, so that empty bins show.
        zdist_add(to, left, 0);
        while (j < from->n && (last || from->entries[j].x < right)) {
            zdist_add(to, left, from->entries[j].count);
            j++;
        }
    }
}

// The histogram of an already binned distribution.
static char *zdist_pr_internal(const struct zdist *dist)
{
    GString *s = g_string_new("");

    if (dist->n == 1) {
        g_string_append(s, dist->entries[0].count ? zdist_blocks[7] : " ");
        return g_string_free(s, FALSE);
    }

    // Reads the first entry unchecked; zdist_pr_plain returns early for an empty distribution.
    uint32_t min = dist->entries[0].count;
    uint32_t max = min;
    for (size_t i = 1; i < dist->n; i++) {
        min = MIN(min, dist->entries[i].count);
        max = MAX(max, dist->entries[i].count);
    }

    for (size_t i = 0; i < dist->n; i++) {
        uint32_t count = dist->entries[i].count;
        if (!count) {
            g_string_append_c(s, ' ');
            continue;
        }
        // Equal non-zero counts have no scale; they print as full blocks.
        int index = 7;
        if (max != min) {
            // Counts 0, 5, 10 give a blank, index 3 (3.5 truncated) and index 7. Only the maximum
            // reaches the full block.
            double frac = (double)(count - min) / (max - min);
            index = (int)(frac * 7);
        }
        g_string_append(s, zdist_blocks[index]);
    }
    return g_string_free(s, FALSE);
}

char *zdist_pr_plain(const struct zdist *dist, size_t n)
{
    if (dist->n == 0) {
        return g_strdup("(empty)");
    }
    struct zdist binned;
    zdist_bin__internal(&binned, dist, n);
    char *ret = zdist_pr_internal(&binned);
    zdist_destroy(&binned);
    return ret;
}

static char *zdist_pr_label(const struct zdist *dist, size_t n_bins, uint32_t opt, bool is_left)
{
    if (!(opt & ZDIST_PR_LABELS)) {
        return g_strdup("");
    }

    int dec = opt & ZDIST_PR_NODECIMAL ? 0 : 1;
    const char *suffix = opt & ZDIST_PR_PERCENT ? "%" : "";
    // Follows the binning's rule for 0 bins. For a single value the step is 0 whatever n is, so
    // the label still agrees with the one bin drawn.
    size_t n = n_bins ? n_bins : dist->n;
    double x = is_left ? zdist_xmin(dist) : zdist_xmax(dist);
    double step = (zdist_xmax(dist) - zdist_xmin(dist)) / n;

    // Scales the step together with x, or the printed range would not match the bin width.
    if (opt & ZDIST_PR_100X) {
        x *= 100.0;
        step *= 100.0;
    }

    GString *s = g_string_new("");
    if (opt & ZDIST_PR_NOBINRANGE) {
        g_string_append_printf(s, "%s%.*f", "", dec, x);
    } else if (is_left) {
        // The brackets mirror the bins: half-open at the left end, closed at the right. Values
        // from 0 to 10 in five bins give "[0.0,2.0)" and "[8.0,10.0]".
        g_string_append_printf(s, "%s%.*f", "[", dec, x);
        g_string_append_printf(s, ",%.*f%s", dec, x + step, ")");
    } else {
        g_string_append_printf(s, "%s%.*f", "[", dec, x - step);
        g_string_append_printf(s, ",%.*f%s", dec, x, "]");
    }
    // The suffix follows the closing bracket, as in "[0,25)%".
    g_string_append(s, suffix);
    return g_string_free(s, FALSE);
}

// The caller frees the returned string with g_free. An empty distribution yields "(empty)" with
// neither labels nor borders.
char *zdist_pr(const struct zdist *dist, size_t n_bins, uint32_t opt)
{
    if (dist->n == 0) {
        return g_strdup("(empty)");
    }

    const char *border = opt & ZDIST_PR_BORDER ? "|" : "";
    char *llabel = zdist_pr_label(dist, n_bins, opt, true);
    char *rlabel = zdist_pr_label(dist, n_bins, opt, false);
    char *hgram = zdist_pr_plain(dist, n_bins);
    char *ret = g_strdup_printf("%s%s%s%s%s", llabel, border, hgram, border, rlabel);
    g_free(llabel);
    g_free(rlabel);
    g_free(hgram);
    return ret;
}
