// Registers the ACPI device interfaces and answers the OSPM status query
// from the single object that implements "acpi-device-interface".
#include "util/osdep.h"
#include "hw/acpi/acpi-interfaces.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-commands-acpi.h"
#include "zapi/zapi-commands-acpi-hest.h"

void acpi_send_event(Object *dev, AcpiEventStatusBits event)
{
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_GET_CLASS(dev);
    if (adevc->send_event) {
        adevc->send_event(reinterpret_cast<AcpiDeviceIf *>(dev), event);
    }
}

ACPIOSTInfoList *zmp_query_acpi_ospm_status(Error **errp)
{
    bool ambig;
    ACPIOSTInfoList *head = nullptr;
    ACPIOSTInfoList **prev = &head;
    Object *obj = object_resolve_path_type("", TYPE_ACPI_DEVICE_IF, &ambig);
    if (!obj) {
        error_setg(errp, "command is not supported, missing ACPI device");
        return nullptr;
    }
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_GET_CLASS(obj);
    if (adevc->ospm_status) {
        adevc->ospm_status(reinterpret_cast<AcpiDeviceIf *>(obj), &prev);
    }
    return head;
}

// This machine has no hardware error source table to inject into.
void zmp_inject_ghes_v2_error(const char *, Error **errp)
{
    error_setg(errp, "GHES ZMP error inject is not compiled in");
}

static const TypeInfo acpi_dev_if_info = {
    .name = TYPE_ACPI_DEVICE_IF,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(AcpiDeviceIfClass),
};

static const TypeInfo acpi_dev_aml_if_info = {
    .name = TYPE_ACPI_DEV_AML_IF,
    .parent = TYPE_INTERFACE,
    .class_size = sizeof(AcpiDevAmlIfClass),
};

static void acpi_interfaces_register_types(void)
{
    type_register_static(&acpi_dev_if_info);
    type_register_static(&acpi_dev_aml_if_info);
}
type_init(acpi_interfaces_register_types)
