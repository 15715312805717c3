// Named GPIO line lists of a device: inputs are child properties, outputs
// link properties, both "%s[%u]" after the list's name.
#pragma once

#include "hw/core/irq.h"

typedef struct DeviceState DeviceState;

void zdev_init_gpio_in_named_with_opaque(DeviceState *dev, zuvo_irq_handler handler, void *opaque,
                                         const char *name, int n);
void zdev_init_gpio_in(DeviceState *dev, zuvo_irq_handler handler, int n);
static inline void zdev_init_gpio_in_named(DeviceState *dev, zuvo_irq_handler handler,
                                           const char *name, int n)
{
    zdev_init_gpio_in_named_with_opaque(dev, handler, dev, name, n);
}
void zdev_init_gpio_out_named(DeviceState *dev, zuvo_irq *pins, const char *name, int n);
void zdev_init_gpio_out(DeviceState *dev, zuvo_irq *pins, int n);
zuvo_irq zdev_get_gpio_in_named(DeviceState *dev, const char *name, int n);
zuvo_irq zdev_get_gpio_in(DeviceState *dev, int n);
void zdev_connect_gpio_out_named(DeviceState *dev, const char *name, int n, zuvo_irq input_pin);
void zdev_connect_gpio_out(DeviceState *dev, int n, zuvo_irq input_pin);
zuvo_irq zdev_get_gpio_out_connector(DeviceState *dev, const char *name, int n);
zuvo_irq zdev_intercept_gpio_out(DeviceState *dev, zuvo_irq icpt, const char *name, int n);
void zdev_pass_gpios(DeviceState *dev, DeviceState *container, const char *name);

// Used by device finalisation.
void zdev_free_gpio_lists(DeviceState *dev);
