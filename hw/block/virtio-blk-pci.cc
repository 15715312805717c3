// "virtio-blk-pci": the virtio disk on the PCI transport.
#include "util/osdep.h"
#include "hw/virtio/virtio-blk.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Settles the two automatic defaults and then realizes the virtio disk embedded in the proxy. Both
// must be settled before zdev_realize, which brings the child up on the proxy's bus with the
// configuration as it stands.
static void virtio_blk_pci_realize(VirtIOPCIProxy *vpci_dev, Error **errp)
{
    auto *dev = reinterpret_cast<VirtIOBlkPCI *>(vpci_dev);
    DeviceState *vdev = DEVICE(&dev->vdev);
    VirtIOBlkConf *conf = &dev->vdev.conf;

    if (conf->num_queues == VIRTIO_BLK_AUTO_NUM_QUEUES) {
        conf->num_queues = (uint16_t)virtio_pci_optimal_num_queues(0);
    }
    // Depends on num_queues being resolved just above: 4 queues give 5 vectors. A value set by the
    // user is left as it is.
    if (vpci_dev->nvectors == UINT32_MAX) {
        // One vector per queue and one for configuration changes.
        vpci_dev->nvectors = conf->num_queues + 1u;
    }
    // A failure is in *ERRP for the caller.
    (void)zdev_realize(vdev, BUS(&vpci_dev->bus), errp);
}

// The default for "vectors" is the marker that realize replaces; it is not a usable count.
static const Property virtio_blk_pci_properties[] = {
    DEFINE_PROP_UINT32("class", VirtIOPCIProxy, class_code, 0),
    DEFINE_PROP_BIT("ioeventfd", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtIOPCIProxy, nvectors, UINT32_MAX),
};

static void virtio_blk_pci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);

    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
    device_class_set_props(dc, virtio_blk_pci_properties);
    // Class setup just installs the hook; values that differ between devices are worked out when
    // it runs.
    k->realize = virtio_blk_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = virtio_pci_get_trans_devid(VIRTIO_ID_BLOCK);
    pcidev_k->revision = 0;
    pcidev_k->class_id = virtio_pci_get_class_id(VIRTIO_ID_BLOCK);
}

static void virtio_blk_pci_instance_init(Object *obj)
{
    auto *dev = reinterpret_cast<VirtIOBlkPCI *>(obj);
    // The child lives inside the proxy's own memory, so instance_size below has to cover all of
    // VirtIOBlkPCI.
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_BLK);
    // Must follow the child's initialisation, since the alias forwards to a property of that
    // child.
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex");
}

static const VirtioPCIDeviceTypeInfo virtio_blk_pci_info = {
    .base_name = TYPE_VIRTIO_BLK_PCI_BASE,
    .generic_name = TYPE_VIRTIO_BLK_PCI,
    .transitional_name = TYPE_VIRTIO_BLK_PCI_TRANSITIONAL,
    .non_transitional_name = TYPE_VIRTIO_BLK_PCI_NON_TRANSITIONAL,
    .instance_size = sizeof(VirtIOBlkPCI),
    .instance_init = virtio_blk_pci_instance_init,
    .class_init = virtio_blk_pci_class_init,
};

static void virtio_blk_pci_register(void)
{
    virtio_pci_types_register(&virtio_blk_pci_info);
}

type_init(virtio_blk_pci_register)
