// The PCI parts of the ACPI tables: the generic initiator and generic port
// objects with their SRAT structures, MCFG, a host bridge's _OSC, the EDSM
// helper and the AML of PCI-to-PCI bridges.
//
// The generic-affinity objects are checked when they are completed (node
// below the machine's node count, a path of the right type) and refuse
// through the caller's error, so that neither "object-add" nor a table
// rebuild at reset can end the process over a bad object.
#include "util/osdep.h"
#include "hw/acpi/pci.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/numa-tables.h"
#include "hw/acpi/pcihp.h"
#include "hw/core/boards.h"
#include "hw/core/numa.h"
#include "hw/pci/pci_bridge.h"
#include "zapi/visitor.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/module.h"

// Ties user-created objects to NUMA nodes and writes PCI-related ACPI structures and methods. A
// property setter stores each value, the complete hook then checks it against the machine and the
// object tree, and build_srat_generic_affinity_structures later walks that tree and resolves the
// paths afresh, because the objects keep a path string and no reference to the device or bus. The
// remaining builders do not depend on these objects: they append bytes to a table or build AML
// nodes within a larger tree.
#define TYPE_PXB_CXL_BUS "pxb-cxl-bus"

typedef struct AcpiGenericInitiator {
    Object parent = {};
    // Owned copy of the device's path, replaced by the setter and freed in finalize. While it is
    // null the complete hook refuses the object.
    char *pci_dev = nullptr;
    uint32_t node = MAX_NODES;
} AcpiGenericInitiator;

typedef struct AcpiGenericPort {
    Object parent = {};
    // Owned path of the bus. It is resolved at completion and again when the table is built, so a
    // bus that has gone is noticed and no dangling pointer is left behind.
    char *pci_bus = nullptr;
    uint32_t node = MAX_NODES;
} AcpiGenericPort;

DECLARE_INSTANCE_CHECKER(AcpiGenericInitiator, ACPI_GENERIC_INITIATOR, TYPE_ACPI_GENERIC_INITIATOR)
DECLARE_INSTANCE_CHECKER(AcpiGenericPort, ACPI_GENERIC_PORT, TYPE_ACPI_GENERIC_PORT)

static NumaState *machine_numa_state(void)
{
    // Null while no machine exists, which callers have to expect.
    return current_machine ? static_cast<NumaState *>(current_machine->numa_state) : nullptr;
}

static int machine_numa_nodes(void)
{
    // Without a machine or NUMA state the count is zero, so the range checks that use it refuse
    // every node, node 0 included.
    NumaState *ns = machine_numa_state();
    return ns ? ns->num_nodes : 0;
}

// Stores a "node" below MAX_NODES into *NODE; false with ERRP set otherwise.
static bool acpi_generic_set_node(Object *obj, Visitor *v, const char *name, uint32_t *node,
                                  Error **errp)
{
    uint32_t value;
    // On failure value was never initialised, so return before reading it; *NODE keeps what it
    // had.
    if (!visit_type_uint32(v, name, &value, errp)) {
        return false;
    }
    // The limit here is MAX_NODES only. The machine's own, tighter node count is applied by the
    // complete hooks and once more by the SRAT builders.
    if (value >= MAX_NODES) {
        error_setg(errp, "%s: Invalid NUMA node specified", object_get_typename(obj));
        return false;
    }
    *node = value;
    return true;
}

static void acpi_generic_initiator_set_node(Object *obj, Visitor *v, const char *name, void *,
                                            Error **errp)
{
    AcpiGenericInitiator *gi = ACPI_GENERIC_INITIATOR(obj);
    if (acpi_generic_set_node(obj, v, name, &gi->node, errp)) {
        NumaState *ns = machine_numa_state();
        // Reached only after the range check, so the index is below MAX_NODES. The node is marked
        // as soon as the property is set, not at completion.
        if (ns) {
            ns->nodes[gi->node].has_gi = true;
        }
    }
}

static void acpi_generic_port_set_node(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    // Unlike the initiator's setter, this one leaves the machine's node array untouched.
    acpi_generic_set_node(obj, v, name, &ACPI_GENERIC_PORT(obj)->node, errp);
}

static void acpi_generic_initiator_set_pci_device(Object *obj, const char *val, Error **)
{
    AcpiGenericInitiator *gi = ACPI_GENERIC_INITIATOR(obj);
    // Dropping the earlier copy lets the property be set repeatedly without a leak; g_free accepts
    // the null of the first call.
    g_free(gi->pci_dev);
    gi->pci_dev = g_strdup(val);
}

static void acpi_generic_port_set_pci_bus(Object *obj, const char *val, Error **)
{
    AcpiGenericPort *gp = ACPI_GENERIC_PORT(obj);
    g_free(gp->pci_bus);
    gp->pci_bus = g_strdup(val);
}

static Object *resolve_typed(const char *path, const char *type)
{
    // Null stands both for an unset path and for one that does not resolve to an object of TYPE,
    // so callers need a single test.
    return path ? object_resolve_path_type(path, type, nullptr) : nullptr;
}

static void acpi_generic_initiator_complete(UserCreatable *uc, Error **errp)
{
    AcpiGenericInitiator *gi = ACPI_GENERIC_INITIATOR(uc);
    const char *type = object_get_typename(OBJECT(uc));
    // With two nodes configured, 0 and 1 pass and 2 is refused. The return matters: the next check
    // could otherwise set a second error on an errp that already holds one.
    if ((int)gi->node >= machine_numa_nodes()) {
        error_setg(errp, "%s: Specified node %d is invalid.", type, (int)gi->node);
        return;
    }
    // The resolved pointer is used as a yes-or-no answer and dropped; build_acpi_generic_initiator
    // looks the device up again.
    if (!resolve_typed(gi->pci_dev, TYPE_PCI_DEVICE)) {
        error_setg(errp, "%s: Specified device must be a PCI device.", type);
    }
}

static void acpi_generic_port_complete(UserCreatable *uc, Error **errp)
{
    AcpiGenericPort *gp = ACPI_GENERIC_PORT(uc);
    const char *type = object_get_typename(OBJECT(uc));
    if ((int)gp->node >= machine_numa_nodes()) {
        error_setg(errp, "%s: node %d is invalid.", type, (int)gp->node);
        return;
    }
    // An ordinary PCI bus fails here just like a missing one. build_acpi_generic_port relies on
    // the same type when it reads acpi_uid.
    if (!resolve_typed(gp->pci_bus, TYPE_PXB_CXL_BUS)) {
        error_setg(errp, "%s: device must be a CXL host bridge.", type);
    }
}

static void acpi_generic_initiator_finalize(Object *obj)
{
    g_free(ACPI_GENERIC_INITIATOR(obj)->pci_dev);
}

static void acpi_generic_port_finalize(Object *obj)
{
    g_free(ACPI_GENERIC_PORT(obj)->pci_bus);
}

static void acpi_generic_initiator_class_init(ObjectClass *oc, const void *)
{
    // The null getter makes the path write-only as a property.
    object_class_property_add_str(oc, "pci-dev", nullptr, acpi_generic_initiator_set_pci_device);
    object_class_property_set_description(oc, "pci-dev", "PCI device to associate with the node");
    object_class_property_add(oc, "node", "uint32", nullptr, nullptr,
                              acpi_generic_initiator_set_node, nullptr, nullptr);
    object_class_property_set_description(oc, "node", "NUMA node associated with the PCI device");
    USER_CREATABLE_CLASS(oc)->complete = acpi_generic_initiator_complete;
}

static void acpi_generic_port_class_init(ObjectClass *oc, const void *)
{
    object_class_property_add_str(oc, "pci-bus", nullptr, acpi_generic_port_set_pci_bus);
    object_class_property_set_description(
        oc, "pci-bus", "PCI Bus of the host bridge associated with this GP affinity structure");
    object_class_property_add(oc, "node", "uint32", nullptr, nullptr, acpi_generic_port_set_node,
                              nullptr, nullptr);
    object_class_property_set_description(
        oc, "node", "The NUMA node like ID to index HMAT/SLIT NUMA properties involving GP");
    USER_CREATABLE_CLASS(oc)->complete = acpi_generic_port_complete;
}

static void acpi_generic_register_types(void)
{
    // The empty entry ends the list. TYPE_USER_CREATABLE is the interface whose complete hook both
    // class_init functions fill in.
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_ACPI_GENERIC_INITIATOR,
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(AcpiGenericInitiator),
         .instance_finalize = acpi_generic_initiator_finalize,
         .class_init = acpi_generic_initiator_class_init,
         .interfaces = interfaces},
        {.name = TYPE_ACPI_GENERIC_PORT,
         .parent = TYPE_OBJECT,
         .instance_size = sizeof(AcpiGenericPort),
         .instance_finalize = acpi_generic_port_finalize,
         .class_init = acpi_generic_port_class_init,
         .interfaces = interfaces},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(acpi_generic_register_types)

    static int build_acpi_generic_initiator(Object *obj, void *opaque)
{
    GArray *table_data = static_cast<GArray *>(opaque);
    // The walk passes in every kind of object. Returning 0 moves on to the next one, whereas a
    // non-zero value would end the walk early.
    if (!object_dynamic_cast(obj, TYPE_ACPI_GENERIC_INITIATOR)) {
        return 0;
    }
    AcpiGenericInitiator *gi = ACPI_GENERIC_INITIATOR(obj);
    // Checked when created; a device removed since then is left out.
    Object *o = resolve_typed(gi->pci_dev, TYPE_PCI_DEVICE);
    if (!o || (int)gi->node >= machine_numa_nodes()) {
        return 0;
    }
    PCIDevice *pci_dev = PCI_DEVICE(o);
    // devfn packs slot and function into eight bits, so slot 3, function 2 is 0x1A. The cast below
    // would silently cut a larger value.
    assert(pci_dev->devfn < 256 && "devfn < 256");
    build_srat_pci_generic_initiator(table_data, gi->node, 0,
                                     (uint8_t)pci_bus_num(pci_get_bus(pci_dev)),
                                     (uint8_t)pci_dev->devfn);
    return 0;
}

static int build_acpi_generic_port(Object *obj, void *opaque)
{
    GArray *table_data = static_cast<GArray *>(opaque);
    if (!object_dynamic_cast(obj, TYPE_ACPI_GENERIC_PORT)) {
        return 0;
    }
    AcpiGenericPort *gp = ACPI_GENERIC_PORT(obj);
    Object *o = resolve_typed(gp->pci_bus, TYPE_PXB_CXL_BUS);
    // A bus that no longer resolves, or a node out of range, yields no structure and no error.
    if (!o || (int)gp->node >= machine_numa_nodes()) {
        return 0;
    }
    // The lookup above has confirmed the bus type, so a failure to read the property is treated as
    // a programming error and aborts.
    uint32_t uid = (uint32_t)object_property_get_uint(o, "acpi_uid", &error_abort);
    build_srat_acpi_generic_port(table_data, gp->node, "ACPI0016", uid);
    return 0;
}

void build_srat_generic_affinity_structures(GArray *table_data)
{
    // Two separate walks place all initiator structures ahead of all port structures, whatever
    // order the objects were created in.
    object_child_foreach_recursive(object_get_root(), build_acpi_generic_initiator, table_data);
    object_child_foreach_recursive(object_get_root(), build_acpi_generic_port, table_data);
}

// ---- MCFG, _OSC, EDSM, bridges --------------------------------------------------------------

void build_mcfg(GArray *table_data, BIOSLinker *linker, AcpiMcfgInfo *info, const char *oem_id,
                const char *oem_table_id)
{
    AcpiTable table = {.sig = "MCFG", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    build_append_int_noprefix(table_data, 0, 8);                               // reserved
    build_append_int_noprefix(table_data, info->base, 8);                      // base address
    build_append_int_noprefix(table_data, 0, 2);                               // PCI segment group
    build_append_int_noprefix(table_data, 0, 1);                               // start bus
    // Each bus takes 1 MiB of the window, so the last bus number comes from the offset of the last
    // byte: 256 MiB gives 0x0FFFFFFF >> 20 = 255, and 64 MiB gives 63.
    build_append_int_noprefix(table_data, ((info->size - 1) >> 20) & 0xff, 1); // end bus
    build_append_int_noprefix(table_data, 0, 4);                               // reserved
    acpi_table_end(linker, &table);
}

Aml *build_pci_host_bridge_osc_method(bool enable_native_pcie_hotplug)
{
    Aml *method = aml_method("_OSC", 4, AML_NOTSERIALIZED);
    Aml *a_cwd1 = aml_name("CDW1");
    Aml *a_ctrl = aml_local(0);
    // Declared outside the UUID test because both branches report status bits through this dword.
    aml_append(method, aml_create_dword_field(aml_arg(3), aml_int(0), "CDW1"));

    Aml *if_ctx = aml_if(aml_equal(aml_arg(0), aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766")));
    aml_append(if_ctx, aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2"));
    aml_append(if_ctx, aml_create_dword_field(aml_arg(3), aml_int(8), "CDW3"));
    // Masking works on a local copy, which keeps the OS's original request in CDW3 for the
    // comparison further down.
    aml_append(if_ctx, aml_store(aml_name("CDW3"), a_ctrl));
    // PME, AER, SHPC and capability-structure control are always granted.
    aml_append(if_ctx,
               aml_and(a_ctrl, aml_int(0x1E | (enable_native_pcie_hotplug ? 0x1 : 0)), a_ctrl));
    Aml *if_ctx2 = aml_if(aml_lnot(aml_equal(aml_arg(1), aml_int(1))));
    aml_append(if_ctx2, aml_or(a_cwd1, aml_int(0x08), a_cwd1)); // unknown revision
    aml_append(if_ctx, if_ctx2);
    // This test has to precede the store into CDW3, or the two would always be equal. A request of
    // 0x1F without native hot-plug is masked to 0x1E, differs, and so sets 0x10.
    if_ctx2 = aml_if(aml_lnot(aml_equal(aml_name("CDW3"), a_ctrl)));
    aml_append(if_ctx2, aml_or(a_cwd1, aml_int(0x10), a_cwd1)); // capabilities masked
    aml_append(if_ctx, if_ctx2);
    aml_append(if_ctx, aml_store(a_ctrl, aml_name("CDW3")));
    aml_append(method, if_ctx);

    Aml *else_ctx = aml_else();
    aml_append(else_ctx, aml_or(a_cwd1, aml_int(4), a_cwd1)); // unrecognised UUID
    aml_append(method, else_ctx);
    // The fields above are views into argument 3, so the caller gets its own buffer back with the
    // status and control dwords updated.
    aml_append(method, aml_return(aml_arg(3)));
    return method;
}

Aml *build_pci_bridge_edsm(void)
{
    Aml *zero = aml_int(0);
    Aml *func = aml_arg(2);
    Aml *ret = aml_local(0);
    Aml *aidx = aml_local(1);
    Aml *params = aml_arg(4);
    Aml *method = aml_method("EDSM", 5, AML_SERIALIZED);

    Aml *ifctx = aml_if(aml_equal(func, zero));
    // The helper makes the method return early for a foreign UUID or too low a revision, so the
    // bitmap stored below is seen only by a matching caller.
    build_append_pci_dsm_func0_common(ifctx, ret);
    // Functions 0 and 7 are supported.
    aml_append(ifctx, aml_store(aml_int(0x81), aml_index(ret, zero)));
    aml_append(ifctx, aml_return(ret));
    aml_append(method, ifctx);

    ifctx = aml_if(aml_equal(func, aml_int(7)));
    Aml *pkg = aml_package(2);
    aml_append(pkg, zero);
    aml_append(pkg, aml_string("%s", ""));
    aml_append(ifctx, aml_store(pkg, ret));
    // Element 0 of the caller's package is the acpi-index, as laid out by
    // build_append_pci_bus_devices. It takes the place of the zero in the returned pair.
    aml_append(ifctx, aml_store(aml_derefof(aml_index(params, aml_int(0))), aidx));
    aml_append(ifctx, aml_store(aidx, aml_index(ret, zero)));
    aml_append(ifctx, aml_return(ret));
    aml_append(method, ifctx);
    return method;
}

void build_pci_bridge_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    PCIBridge *br = PCI_BRIDGE(adev);
    // Nothing behind a bridge plugged in at run time is described, which agrees with
    // acpi_pcihp_bus_selectable refusing such buses a selector.
    if (DEVICE(br)->hotplugged) {
        return;
    }
    PCIBus *sec_bus = pci_bridge_get_sec_bus(br);
    // Has to run before build_append_pcihp_slots, which reopens by name the Device objects created
    // here.
    build_append_pci_bus_devices(scope, sec_bus);
    if (acpi_pcihp_get_bsel(sec_bus) >= 0) {
        build_append_pcihp_slots(scope, sec_bus);
    }
}
