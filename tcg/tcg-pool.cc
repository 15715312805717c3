// Label relocations and the per-block constant pool, deduplicated by
// keeping the entries sorted.
#include "tcg/tcg-pool.h"

#include <cstring>

#include "tcg/x86_64/tcg-target.h"

void tcg_out_reloc(TCGContext *s, tcg_insn_unit *code_ptr, int type, TCGLabel *l, intptr_t addend)
{
    (void)s;
    TCGRelocation *r = (TCGRelocation *)tcg_malloc(sizeof(TCGRelocation));
    r->type = type;
    r->ptr = code_ptr;
    r->addend = addend;
    r->next = nullptr;
    TCGRelocation **p = &l->relocs;
    while (*p) {
        p = &(*p)->next;
    }
    *p = r;
}

void tcg_out_label(TCGContext *s, TCGLabel *l)
{
    tcg_debug_assert(!l->has_value);
    l->has_value = 1;
    l->u.value_ptr = s->code_ptr;
}

static int pool_cmp(const TCGLabelPoolData *a, const TCGLabelPoolData *b)
{
    if (a->nlong > b->nlong) {
        return 1;
    }
    if (a->nlong < b->nlong) {
        return -1;
    }
    return memcmp(a->data, b->data, a->nlong * sizeof(uint64_t));
}

static void new_pool_insert(TCGContext *s, TCGLabelPoolData *n)
{
    TCGLabelPoolData *i, **pp;
    // Sorted by size, then data, both descending: equal values are neighbours.
    for (pp = &s->pool_labels; (i = *pp) && pool_cmp(n, i) < 0; pp = &i->next) {
        continue;
    }
    n->next = *pp;
    *pp = n;
}

static void new_pool_words(TCGContext *s, const uint64_t *d, unsigned nlong, int rtype,
                           tcg_insn_unit *label, intptr_t addend)
{
    TCGLabelPoolData *n =
        (TCGLabelPoolData *)tcg_malloc(sizeof(TCGLabelPoolData) + nlong * sizeof(uint64_t));
    n->label = label;
    n->addend = addend;
    n->rtype = rtype;
    n->nlong = nlong;
    memcpy(n->data, d, nlong * sizeof(uint64_t));
    new_pool_insert(s, n);
}

void new_pool_label(TCGContext *s, uint64_t d, int rtype, tcg_insn_unit *label, intptr_t addend)
{
    new_pool_words(s, &d, 1, rtype, label, addend);
}

void new_pool_l2(TCGContext *s, int rtype, tcg_insn_unit *label, intptr_t addend, uint64_t d0,
                 uint64_t d1)
{
    const uint64_t d[2] = {d0, d1};
    new_pool_words(s, d, 2, rtype, label, addend);
}

int tcg_out_pool_finalize(TCGContext *s)
{
    TCGLabelPoolData *p = s->pool_labels;
    TCGLabelPoolData *l = nullptr;
    void *a;

    if (p == nullptr) {
        return 0;
    }
    // The largest entry comes first: align the data to its size.
    size_t size = sizeof(uint64_t) * p->nlong;
    a = (void *)ROUND_UP((uintptr_t)s->code_ptr, size);
    tcg_out_nop_fill(s->code_ptr, (tcg_insn_unit *)a - s->code_ptr);
    s->data_gen_ptr = a;

    for (; p != nullptr; p = p->next) {
        size = sizeof(uint64_t) * p->nlong;
        if (!l || l->nlong != p->nlong || memcmp(l->data, p->data, size)) {
            if ((char *)a > (char *)s->code_gen_highwater) {
                return -1;
            }
            memcpy(a, p->data, size);
            a = (char *)a + size;
            l = p;
        }
        if (!patch_reloc(p->label, p->rtype, (intptr_t)a - size, p->addend)) {
            return -2;
        }
    }
    s->code_ptr = (tcg_insn_unit *)a;
    return 0;
}

bool tcg_resolve_relocs(TCGContext *s)
{
    bool ok = true;
    for (TCGLabel *l = s->labels; l; l = l->next) {
        if (!l->relocs) {
            continue;
        }
        // Branches to a label that was never placed are malformed IR.
        tcg_debug_assert(l->has_value);
        uintptr_t value = l->u.value;
        for (TCGRelocation *r = l->relocs; r; r = r->next) {
            ok &= patch_reloc(r->ptr, r->type, value, r->addend);
        }
    }
    return ok;
}
