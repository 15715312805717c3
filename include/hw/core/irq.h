// Interrupt lines: an input line object carries a handler; setting an
// output calls the connected input's handler at once on the caller's thread.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

#define TYPE_IRQ "irq"

typedef struct IRQState *zuvo_irq;
typedef void (*zuvo_irq_handler)(void *opaque, int n, int level);

struct IRQState {
    Object parent_obj = {};
    zuvo_irq_handler handler = nullptr;
    void *opaque = nullptr;
    int n = 0;
    zuvo_irq_handler observer = nullptr;
};
typedef struct IRQState IRQState;
DECLARE_INSTANCE_CHECKER(IRQState, IRQ, TYPE_IRQ)

static inline void zuvo_set_irq(zuvo_irq irq, int level)
{
    if (!irq) {
        return;
    }
    irq->handler(irq->opaque, irq->n, level);
    if (irq->observer) {
        irq->observer(irq->opaque, irq->n, level);
    }
}

static inline void zuvo_irq_raise(zuvo_irq irq)
{
    zuvo_set_irq(irq, 1);
}
static inline void zuvo_irq_lower(zuvo_irq irq)
{
    zuvo_set_irq(irq, 0);
}
static inline void zuvo_irq_pulse(zuvo_irq irq)
{
    zuvo_set_irq(irq, 1);
    zuvo_set_irq(irq, 0);
}

zuvo_irq zuvo_allocate_irq(zuvo_irq_handler handler, void *opaque, int n);
zuvo_irq *zuvo_allocate_irqs(zuvo_irq_handler handler, void *opaque, int n);
zuvo_irq *zuvo_extend_irqs(zuvo_irq *old, int n_old, zuvo_irq_handler handler, void *opaque, int n);
void zuvo_init_irq(IRQState *irq, zuvo_irq_handler handler, void *opaque, int n);
void zuvo_init_irq_child(Object *parent, const char *propname, IRQState *irq,
                         zuvo_irq_handler handler, void *opaque, int n);
void zuvo_init_irqs(IRQState irq[], size_t count, zuvo_irq_handler handler, void *opaque);
void zuvo_free_irq(zuvo_irq irq);
void zuvo_free_irqs(zuvo_irq *s, int n);
// A new line that drives IRQ with the inverted level; IRQ is raised at once.
zuvo_irq zuvo_irq_invert(zuvo_irq irq);
void zuvo_irq_set_observer(zuvo_irq *irqs, zuvo_irq_handler handler, int n);
