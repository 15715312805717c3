// Interrupt line objects: allocation, in-place initialisation, inversion
// and observers.  Setting a line is the inline zuvo_set_irq.
#include "util/osdep.h"
#include "hw/core/irq.h"
#include "util/module.h"

void zuvo_init_irq(IRQState *irq, zuvo_irq_handler handler, void *opaque, int n)
{
    object_initialize(irq, sizeof(*irq), TYPE_IRQ);
    irq->handler = handler;
    irq->opaque = opaque;
    irq->n = n;
}

void zuvo_init_irq_child(Object *parent, const char *propname, IRQState *irq,
                         zuvo_irq_handler handler, void *opaque, int n)
{
    object_initialize_child_internal(parent, propname, irq, sizeof(*irq), TYPE_IRQ);
    irq->handler = handler;
    irq->opaque = opaque;
    irq->n = n;
}

void zuvo_init_irqs(IRQState irq[], size_t count, zuvo_irq_handler handler, void *opaque)
{
    for (size_t i = 0; i < count; i++) {
        zuvo_init_irq(&irq[i], handler, opaque, (int)i);
    }
}

zuvo_irq zuvo_allocate_irq(zuvo_irq_handler handler, void *opaque, int n)
{
    IRQState *irq = IRQ(object_new(TYPE_IRQ));
    irq->handler = handler;
    irq->opaque = opaque;
    irq->n = n;
    return irq;
}

zuvo_irq *zuvo_extend_irqs(zuvo_irq *old, int n_old, zuvo_irq_handler handler, void *opaque, int n)
{
    assert(n >= 0);
    zuvo_irq *s = old ? g_renew(zuvo_irq, old, n + n_old) : g_new(zuvo_irq, n);
    for (int i = n_old; i < n + n_old; i++) {
        s[i] = zuvo_allocate_irq(handler, opaque, i);
    }
    return s;
}

zuvo_irq *zuvo_allocate_irqs(zuvo_irq_handler handler, void *opaque, int n)
{
    return zuvo_extend_irqs(nullptr, 0, handler, opaque, n);
}

void zuvo_free_irq(zuvo_irq irq)
{
    object_unref(OBJECT(irq));
}

void zuvo_free_irqs(zuvo_irq *s, int n)
{
    for (int i = 0; i < n; i++) {
        zuvo_free_irq(s[i]);
    }
    g_free(s);
}

static void zuvo_notirq(void *opaque, int, int level)
{
    zuvo_set_irq(static_cast<zuvo_irq>(opaque), !level);
}

zuvo_irq zuvo_irq_invert(zuvo_irq irq)
{
    // The new line starts low, so its target starts high.
    zuvo_irq_raise(irq);
    return zuvo_allocate_irq(zuvo_notirq, irq, 0);
}

void zuvo_irq_set_observer(zuvo_irq *irqs, zuvo_irq_handler handler, int n)
{
    for (int i = 0; i < n; i++) {
        irqs[i]->observer = handler;
    }
}

static void irq_register_types(void)
{
    static const TypeInfo irq_type_info = {
        .name = TYPE_IRQ,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(IRQState),
    };
    type_register_static(&irq_type_info);
}
type_init(irq_register_types)
