// "virtio-net-pci": the virtio network adapter on the PCI transport.
#include "util/osdep.h"
#include "hw/virtio/virtio-net.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

// Wraps the virtio network adapter in a PCI device. Registration creates the type variants from
// one description, instance setup embeds the network device in the proxy, and realize picks a
// vector count, names the inner device and realizes it on the proxy's virtio bus. Class setup must
// install the realize hook and properties before instances can use them.
static void virtio_net_pci_realize(VirtIOPCIProxy *vpci_dev, Error **errp)
{
    DeviceState *zdev = DEVICE(vpci_dev);
    auto *dev = reinterpret_cast<VirtIONetPCI *>(vpci_dev);
    DeviceState *vdev = DEVICE(&dev->vdev);
    VirtIONet *net = VIRTIO_NET(vdev);
    // UINT32_MAX is the property's default and means no count was given. Four queue pairs yield 10
    // vectors; zero queues count as one pair and yield 4. An explicit value, even 0, is kept.
    if (vpci_dev->nvectors == UINT32_MAX) {
        // A receive and a transmit vector per pair, the control queue and
        // configuration changes.
        vpci_dev->nvectors = 2 * MAX(net->nic_conf.peers.queues, 1) + 2;
    }
    // The inner device takes the proxy's id and type name, and must have them before it is
    // realized.
    virtio_net_set_netclient_name(net, zdev->id, object_get_typename(OBJECT(zdev)));
    if (!zdev_realize(vdev, BUS(&vpci_dev->bus), errp)) {
        return;
    }
}

static const Property virtio_net_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtIOPCIProxy, nvectors, UINT32_MAX),
};

// Fills in the PCI identity, with device and class ids looked up from the virtio device number,
// and installs the realize hook that the transport calls.
static void virtio_net_pci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    VirtioPCIClass *vpciklass = VIRTIO_PCI_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = virtio_pci_get_trans_devid(VIRTIO_ID_NET);
    k->revision = 0;
    k->class_id = virtio_pci_get_class_id(VIRTIO_ID_NET);
    k->sriov_vf_user_creatable = true;
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
    device_class_set_props(dc, virtio_net_pci_properties);
    vpciklass->realize = virtio_net_pci_realize;
}

// Initialises the network device inside the proxy's own memory. The alias lets "bootindex" be set
// on the PCI device although the inner device holds it.
static void virtio_net_pci_instance_init(Object *obj)
{
    auto *dev = reinterpret_cast<VirtIONetPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_NET);
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex");
}

// One description for the base, generic, transitional and non-transitional names; they share this
// instance size and both init functions.
static const VirtioPCIDeviceTypeInfo virtio_net_pci_info = {
    .base_name = TYPE_VIRTIO_NET_PCI_BASE,
    .generic_name = TYPE_VIRTIO_NET_PCI,
    .transitional_name = TYPE_VIRTIO_NET_PCI_TRANSITIONAL,
    .non_transitional_name = TYPE_VIRTIO_NET_PCI_NON_TRANSITIONAL,
    .instance_size = sizeof(VirtIONetPCI),
    .instance_init = virtio_net_pci_instance_init,
    .class_init = virtio_net_pci_class_init,
};

static void virtio_net_pci_register(void)
{
    virtio_pci_types_register(&virtio_net_pci_info);
}

type_init(virtio_net_pci_register)
