// Named GPIO lists of devices: declaring inputs and outputs as properties,
// connecting, intercepting and passing them to a container device.
#include "util/osdep.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev.h"
#include "util/error.h"

static const char *gpio_in_name(const char *name)
{
    return name ? name : "unnamed-gpio-in";
}

static const char *gpio_out_name(const char *name)
{
    return name ? name : "unnamed-gpio-out";
}

static NamedGPIOList *zdev_get_named_gpio_list(DeviceState *dev, const char *name)
{
    NamedGPIOList *ngl;
    ZLIST_FOREACH(ngl, &dev->gpios, node)
    {
        // Two null names are equal.
        if (g_strcmp0(name, ngl->name) == 0) {
            return ngl;
        }
    }
    ngl = g_new0(NamedGPIOList, 1);
    ngl->name = g_strdup(name);
    ZLIST_INSERT_HEAD(&dev->gpios, ngl, node);
    return ngl;
}

void zdev_init_gpio_in_named_with_opaque(DeviceState *dev, zuvo_irq_handler handler, void *opaque,
                                         const char *name, int n)
{
    NamedGPIOList *gpio_list = zdev_get_named_gpio_list(dev, name);

    assert(gpio_list->num_out == 0 || !name);
    gpio_list->in = zuvo_extend_irqs(gpio_list->in, gpio_list->num_in, handler, opaque, n);
    for (int i = gpio_list->num_in; i < gpio_list->num_in + n; i++) {
        g_autofree char *propname = g_strdup_printf("%s[%u]", gpio_in_name(name), i);
        object_property_add_child(OBJECT(dev), propname, OBJECT(gpio_list->in[i]));
    }
    gpio_list->num_in += n;
}

void zdev_init_gpio_in(DeviceState *dev, zuvo_irq_handler handler, int n)
{
    zdev_init_gpio_in_named(dev, handler, nullptr, n);
}

void zdev_init_gpio_out_named(DeviceState *dev, zuvo_irq *pins, const char *name, int n)
{
    NamedGPIOList *gpio_list = zdev_get_named_gpio_list(dev, name);

    assert(gpio_list->num_in == 0 || !name);
    for (int i = 0; i < n; ++i) {
        g_autofree char *propname =
            g_strdup_printf("%s[%u]", gpio_out_name(name), gpio_list->num_out + i);
        pins[i] = nullptr;
        object_property_add_link(OBJECT(dev), propname, TYPE_IRQ, (Object **)&pins[i],
                                 object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    }
    gpio_list->num_out += n;
}

void zdev_init_gpio_out(DeviceState *dev, zuvo_irq *pins, int n)
{
    zdev_init_gpio_out_named(dev, pins, nullptr, n);
}

zuvo_irq zdev_get_gpio_in_named(DeviceState *dev, const char *name, int n)
{
    NamedGPIOList *gpio_list = zdev_get_named_gpio_list(dev, name);
    assert(n >= 0 && n < gpio_list->num_in && "n >= 0 && n < gpio_list->num_in");
    return gpio_list->in[n];
}

zuvo_irq zdev_get_gpio_in(DeviceState *dev, int n)
{
    return zdev_get_gpio_in_named(dev, nullptr, n);
}

void zdev_connect_gpio_out_named(DeviceState *dev, const char *name, int n, zuvo_irq input_pin)
{
    g_autofree char *propname = g_strdup_printf("%s[%d]", gpio_out_name(name), n);
    if (input_pin && !OBJECT(input_pin)->parent) {
        // A loose line is parented so that it stays reachable and alive.
        object_property_add_child(machine_get_container("unattached"), "non-zdev-gpio[*]",
                                  OBJECT(input_pin));
    }
    object_property_set_link(OBJECT(dev), propname, OBJECT(input_pin), &error_abort);
}

void zdev_connect_gpio_out(DeviceState *dev, int n, zuvo_irq input_pin)
{
    zdev_connect_gpio_out_named(dev, nullptr, n, input_pin);
}

zuvo_irq zdev_get_gpio_out_connector(DeviceState *dev, const char *name, int n)
{
    g_autofree char *propname = g_strdup_printf("%s[%d]", gpio_out_name(name), n);
    return (zuvo_irq)object_property_get_link(OBJECT(dev), propname, nullptr);
}

zuvo_irq zdev_intercept_gpio_out(DeviceState *dev, zuvo_irq icpt, const char *name, int n)
{
    g_autofree char *propname = g_strdup_printf("%s[%d]", gpio_out_name(name), n);
    zuvo_irq disconnected = (zuvo_irq)object_property_get_link(OBJECT(dev), propname, nullptr);
    if (disconnected) {
        // Keep the old line alive across the link's reference drop; the
        // caller forwards to it.
        object_ref(OBJECT(disconnected));
        object_property_set_link(OBJECT(dev), propname, nullptr, &error_abort);
        object_unref(OBJECT(disconnected));
    }
    if (!OBJECT(icpt)->parent) {
        object_property_add_child(machine_get_container("unattached"), "non-zdev-gpio[*]",
                                  OBJECT(icpt));
    }
    object_property_set_link(OBJECT(dev), propname, OBJECT(icpt), &error_abort);
    return disconnected;
}

static void zdev_pass_gpio_aliases(DeviceState *dev, DeviceState *container, const char *listname,
                                   int count)
{
    for (int i = 0; i < count; i++) {
        g_autofree char *propname = g_strdup_printf("%s[%d]", listname, i);
        object_property_add_alias(OBJECT(container), propname, OBJECT(dev), propname);
    }
}

void zdev_pass_gpios(DeviceState *dev, DeviceState *container, const char *name)
{
    NamedGPIOList *ngl = zdev_get_named_gpio_list(dev, name);

    zdev_pass_gpio_aliases(dev, container, gpio_in_name(name), ngl->num_in);
    zdev_pass_gpio_aliases(dev, container, gpio_out_name(name), ngl->num_out);
    ZLIST_REMOVE(ngl, node);
    ZLIST_INSERT_HEAD(&container->gpios, ngl, node);
}

void zdev_free_gpio_lists(DeviceState *dev)
{
    NamedGPIOList *ngl, *next;
    ZLIST_FOREACH_SAFE(ngl, &dev->gpios, node, next)
    {
        ZLIST_REMOVE(ngl, node);
        // The list's own references; the child properties hold the others.
        zuvo_free_irqs(ngl->in, ngl->num_in);
        g_free(ngl->name);
        g_free(ngl);
    }
}
