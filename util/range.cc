// Comparison without wrap-around, the sorted merging range list and its
// inverse over a window.
#include "util/osdep.h"
#include "util/range.h"

int range_compare(Range *a, Range *b)
{
    assert(!range_is_empty(a) && !range_is_empty(b));

    // lob - 1 only where lob is not 0, so [x, 2^64-1] and [0, y] never wrap.
    if (b->lob && b->lob - 1 > a->upb) {
        return -1;
    }
    if (a->lob && a->lob - 1 > b->upb) {
        return 1;
    }
    return 0;
}

GList *range_list_insert(GList *list, Range *data)
{
    assert(!range_is_empty(data));

    GList *l;
    for (l = list; l && range_compare(static_cast<Range *>(l->data), data) < 0; l = l->next) {
    }

    if (!l || range_compare(static_cast<Range *>(l->data), data) > 0) {
        return g_list_insert_before(list, l, data);
    }

    Range *merged = static_cast<Range *>(l->data);
    range_extend(merged, data);
    g_free(data);

    while (l->next && range_compare(merged, static_cast<Range *>(l->next->data)) == 0) {
        GList *next = l->next;
        range_extend(merged, static_cast<Range *>(next->data));
        g_free(next->data);
        GList *new_l = g_list_delete_link(list, next);
        assert(new_l == list);
    }
    return list;
}

static void range_list_append_piece(GList **out, uint64_t lob, uint64_t upb)
{
    Range *piece = g_new(Range, 1);
    range_set_bounds(piece, lob, upb);
    *out = g_list_append(*out, piece);
}

void range_inverse_array(GList *in_ranges, GList **out_ranges, uint64_t low, uint64_t high)
{
    GList *out = *out_ranges;
    GList *l = in_ranges;

    while (l && range_upb(static_cast<Range *>(l->data)) < low) {
        l = l->next;
    }
    if (!l) {
        range_list_append_piece(&out, low, high);
        *out_ranges = out;
        return;
    }

    Range *r = static_cast<Range *>(l->data);
    if (range_lob(r) > low) {
        range_list_append_piece(&out, low, MIN(range_lob(r) - 1, high));
    }

    for (; l->next; l = l->next) {
        r = static_cast<Range *>(l->data);
        Range *rn = static_cast<Range *>(l->next->data);
        // Nothing of the window lies beyond a range that reaches high.
        if (range_upb(r) >= high) {
            *out_ranges = out;
            return;
        }
        if (range_compare(r, rn)) {
            range_list_append_piece(&out, range_upb(r) + 1, MIN(range_lob(rn) - 1, high));
        }
    }

    r = static_cast<Range *>(l->data);
    if (range_upb(r) < high) {
        range_list_append_piece(&out, range_upb(r) + 1, high);
    }
    *out_ranges = out;
}
