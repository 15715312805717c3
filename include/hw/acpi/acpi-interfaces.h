// The two interfaces through which devices take part in ACPI: raising
// events and reporting OSPM status ("acpi-device-interface"), and adding
// their own AML to a scope ("acpi-dev-aml-interface").
#pragma once

#include "util/osdep.h"
#include "zom/object.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/aml-build.h"
#include "zapi/zapi-types-acpi.h"

#define TYPE_ACPI_DEVICE_IF "acpi-device-interface"
#define TYPE_ACPI_DEV_AML_IF "acpi-dev-aml-interface"

typedef struct AcpiDeviceIf AcpiDeviceIf;
typedef struct AcpiDevAmlIf AcpiDevAmlIf;

struct AcpiDeviceIfClass {
    InterfaceClass parent_class = {};
    void (*ospm_status)(AcpiDeviceIf *adev, ACPIOSTInfoList ***list) = nullptr;
    void (*send_event)(AcpiDeviceIf *adev, AcpiEventStatusBits ev) = nullptr;
};
typedef struct AcpiDeviceIfClass AcpiDeviceIfClass;

struct AcpiDevAmlIfClass {
    InterfaceClass parent_class = {};
    void (*build_dev_aml)(AcpiDevAmlIf *adev, Aml *scope) = nullptr;
};
typedef struct AcpiDevAmlIfClass AcpiDevAmlIfClass;

DECLARE_CLASS_CHECKERS(AcpiDeviceIfClass, ACPI_DEVICE_IF, TYPE_ACPI_DEVICE_IF)
DECLARE_CLASS_CHECKERS(AcpiDevAmlIfClass, ACPI_DEV_AML_IF, TYPE_ACPI_DEV_AML_IF)

void acpi_send_event(Object *dev, AcpiEventStatusBits event);
ACPIOSTInfoList *zmp_query_acpi_ospm_status(Error **errp);
