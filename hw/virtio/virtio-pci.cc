// The VirtIO PCI transport: type family registration, realize and plug
// (identity, capabilities, BARs 0, 1, 2 and 4, MSI-X), the legacy I/O
// block, the modern common/ISR/device/notify windows, the configuration
// access capability, resets, the saved transport state, and the interrupt
// and notifier paths (INTx, MSI-X vectors, guest and host notifiers).
//
// Quirks kept on purpose: the legacy header is 24 bytes while the driver
// has MSI-X enabled and 20 otherwise, looked up at every access; a legacy
// status write of exactly 3 turns on bus mastering for drivers that start
// DMA without it; the configuration-access capability ignores its "bar"
// byte and aligns its offset down; a refused vector reads back as 0xFFFF.
// In-kernel interrupt routes do not exist here: the route paths answer
// "not supported", so guest notifiers always go through their handlers.
#include "util/osdep.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/boards.h"
#include "accel/accel-stubs.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "replay/replay.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/module.h"
#include "util/host-utils.h"
#include "trace/trace-hw_virtio.h"

#define VIRTIO_PCI_QUEUE_ADDR_SHIFT_BITS 12
#define VIRTIO_PCI_REGION_SIZE(dev) (msix_present(dev) ? 24 : 20)
#define VIRTIO_PCI_CONFIG_SIZE(dev) (msix_enabled(dev) ? 24 : 20)
#define VIRTIO_PCI_PM_NO_SOFT_RESET 0x0008
#define VIRTIO_PCI_AER_VERSION 2
#define VIRTIO_PCI_AER_SIZE 0x48
#define VIRTIO_PCI_CAP_ID_VNDR 0x09

static constexpr VirtIOPCIIDInfo virtio_pci_id_info[] = {
    {.vdev_id = 20, .trans_devid = 0, .class_id = 0x00ff},
    {.vdev_id = 26, .trans_devid = 0, .class_id = 0x0180},
    {.vdev_id = 1, .trans_devid = 0x1000, .class_id = 0x0200},
    {.vdev_id = 2, .trans_devid = 0x1001, .class_id = 0x0100},
    {.vdev_id = 3, .trans_devid = 0x1003, .class_id = 0x0780},
    {.vdev_id = 8, .trans_devid = 0x1004, .class_id = 0x0100},
    {.vdev_id = 9, .trans_devid = 0x1009, .class_id = 0x0002},
    {.vdev_id = 5, .trans_devid = 0x1002, .class_id = 0x00ff},
    {.vdev_id = 4, .trans_devid = 0x1005, .class_id = 0x00ff},
};

static const VirtIOPCIIDInfo &virtio_pci_get_id_info(uint16_t vdev_id)
{
    for (const auto &info : virtio_pci_id_info) {
        if (info.vdev_id == vdev_id) {
            return info;
        }
    }
    error_report("Invalid virtio device(id %u)", vdev_id);
    abort();
}

uint16_t virtio_pci_get_trans_devid(uint16_t device_id)
{
    return virtio_pci_get_id_info(device_id).trans_devid;
}

uint16_t virtio_pci_get_class_id(uint16_t device_id)
{
    return virtio_pci_get_id_info(device_id).class_id;
}

bool virtio_pci_modern(VirtIOPCIProxy *proxy)
{
    return !proxy->disable_modern;
}

bool virtio_pci_legacy(VirtIOPCIProxy *proxy)
{
    return proxy->disable_legacy == ON_OFF_AUTO_OFF;
}

uint32_t virtio_pci_queue_mem_mult(VirtIOPCIProxy *proxy)
{
    return (proxy->flags & VIRTIO_PCI_FLAG_PAGE_PER_VQ) ? 0x1000 : 4;
}

static VirtIOPCIProxy *to_virtio_pci_proxy(DeviceState *d)
{
    return VIRTIO_PCI(d);
}

static bool virtio_pci_ioeventfd_enabled(DeviceState *d)
{
    return (to_virtio_pci_proxy(d)->flags & VIRTIO_PCI_FLAG_USE_IOEVENTFD) != 0;
}

static void virtio_pci_start_ioeventfd(VirtIOPCIProxy *proxy)
{
    (void)virtio_bus_start_ioeventfd(&proxy->bus);
}

static void virtio_pci_stop_ioeventfd(VirtIOPCIProxy *proxy)
{
    virtio_bus_stop_ioeventfd(&proxy->bus);
}

// ---- Interrupts ---------------------------------------------------------------------------

static void virtio_pci_notify(DeviceState *d, uint16_t vector)
{
    // The bus's parent is its proxy: no checked cast on every interrupt.
    VirtIOPCIProxy *proxy = container_of(d, VirtIOPCIProxy, pci_dev.zdev);
    if (msix_enabled(&proxy->pci_dev)) {
        if (vector != VIRTIO_NO_VECTOR) {
            msix_notify(&proxy->pci_dev, vector);
        }
        return;
    }
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    int level = zatomic_read(&vdev->isr) & 1;
    // Every completion after the first one finds the pin already raised.
    if (!pci_irq_at_level(&proxy->pci_dev, level)) {
        pci_set_irq(&proxy->pci_dev, level);
    }
}

// Routes exist only with an in-kernel interrupt controller.
static bool virtio_pci_irqfd_routes(VirtIOPCIProxy *proxy)
{
    return msix_enabled(&proxy->pci_dev) && (kvm_msi_via_irqfd_allowed || mshv_allowed);
}

static bool virtio_pci_guest_notifier_masking(VirtIODevice *vdev)
{
    return vdev->use_guest_notifier_mask && VIRTIO_DEVICE_GET_CLASS(vdev)->guest_notifier_mask;
}

static int virtio_pci_get_notifier(VirtIOPCIProxy *proxy, int queue_no, EventNotifier **n,
                                   unsigned int *vector)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!proxy->vector_irqfd && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return -1;
    }
    if (queue_no == -1) {
        *n = virtio_config_get_guest_notifier(vdev);
        *vector = vdev->config_vector;
        return 0;
    }
    if (!virtio_queue_get_num(vdev, queue_no)) {
        return -1;
    }
    *vector = virtio_queue_vector(vdev, queue_no);
    *n = virtio_queue_get_guest_notifier(virtio_get_queue(vdev, queue_no));
    return 0;
}

static int kvm_virtio_pci_vector_use_one(VirtIOPCIProxy *proxy, int queue_no)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    EventNotifier *n;
    unsigned int vector;
    int ret = virtio_pci_get_notifier(proxy, queue_no, &n, &vector);
    if (ret < 0) {
        return ret;
    }
    if (vector >= msix_nr_vectors_allocated(&proxy->pci_dev)) {
        return 0;
    }
    VirtIOIRQFD *irqfd = &proxy->vector_irqfd[vector];
    if (irqfd->users == 0) {
        KVMRouteChange c = accel_irqchip_begin_route_changes();
        ret = accel_irqchip_add_msi_route(&c, vector, &proxy->pci_dev);
        if (ret < 0) {
            return ret;
        }
        accel_irqchip_commit_route_changes(&c);
        irqfd->virq = ret;
    }
    irqfd->users++;
    if (virtio_pci_guest_notifier_masking(vdev)) {
        ret = accel_irqchip_add_irqfd_notifier_gsi(n, nullptr, irqfd->virq);
        if (ret < 0) {
            if (--irqfd->users == 0) {
                accel_irqchip_release_virq(irqfd->virq);
            }
            return ret;
        }
    }
    return 0;
}

static void kvm_virtio_pci_vector_release_one(VirtIOPCIProxy *proxy, int queue_no)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    EventNotifier *n;
    unsigned int vector;
    if (virtio_pci_get_notifier(proxy, queue_no, &n, &vector) < 0) {
        return;
    }
    if (vector >= msix_nr_vectors_allocated(&proxy->pci_dev)) {
        return;
    }
    VirtIOIRQFD *irqfd = &proxy->vector_irqfd[vector];
    if (virtio_pci_guest_notifier_masking(vdev)) {
        int ret = accel_irqchip_remove_irqfd_notifier_gsi(n, irqfd->virq);
        assert(ret == 0);
    }
    if (--irqfd->users == 0) {
        accel_irqchip_release_virq(irqfd->virq);
    }
}

void virtio_pci_set_vector(VirtIODevice *vdev, VirtIOPCIProxy *proxy, int queue_no,
                           uint16_t old_vector, uint16_t new_vector)
{
    bool routes = (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) && virtio_pci_irqfd_routes(proxy) &&
                  proxy->vector_irqfd;
    if (old_vector == new_vector) {
        return;
    }
    if (routes && old_vector != VIRTIO_NO_VECTOR) {
        kvm_virtio_pci_vector_release_one(proxy, queue_no);
    }
    if (queue_no == -1) {
        vdev->config_vector = new_vector;
    } else {
        virtio_queue_set_vector(vdev, queue_no, new_vector);
    }
    if (routes && new_vector != VIRTIO_NO_VECTOR) {
        (void)kvm_virtio_pci_vector_use_one(proxy, queue_no);
    }
}

static int virtio_pci_one_vector_unmask(VirtIOPCIProxy *proxy, unsigned int queue_no,
                                        unsigned int vector, MSIMessage msg, EventNotifier *n)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    int ret = 0;
    if (proxy->vector_irqfd) {
        VirtIOIRQFD *irqfd = &proxy->vector_irqfd[vector];
        if (irqfd->msg.data != msg.data || irqfd->msg.address != msg.address) {
            ret = accel_irqchip_update_msi_route(irqfd->virq, &msg, &proxy->pci_dev);
            if (ret < 0) {
                return ret;
            }
            accel_irqchip_commit_routes();
        }
    }
    if (virtio_pci_guest_notifier_masking(vdev)) {
        k->guest_notifier_mask(vdev, (int)queue_no, false);
        // An event that came while masked is not lost.
        if (k->guest_notifier_pending && k->guest_notifier_pending(vdev, (int)queue_no)) {
            event_notifier_set(n);
        }
    } else if (proxy->vector_irqfd) {
        ret = accel_irqchip_add_irqfd_notifier_gsi(n, nullptr, proxy->vector_irqfd[vector].virq);
    }
    return ret;
}

static void virtio_pci_one_vector_mask(VirtIOPCIProxy *proxy, unsigned int queue_no,
                                       unsigned int vector, EventNotifier *n)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (virtio_pci_guest_notifier_masking(vdev)) {
        k->guest_notifier_mask(vdev, (int)queue_no, true);
    } else if (proxy->vector_irqfd) {
        accel_irqchip_remove_irqfd_notifier_gsi(n, proxy->vector_irqfd[vector].virq);
    }
}

static int virtio_pci_vector_unmask(PCIDevice *dev, unsigned vector, MSIMessage msg)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(dev);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    VirtQueue *vq = virtio_vector_first_queue(vdev, vector);
    int unmasked = 0, ret = 0;

    while (vq) {
        int index = virtio_get_queue_index(vq);
        if (!virtio_queue_get_num(vdev, index)) {
            break;
        }
        if (index < proxy->nvqs_with_notifiers) {
            ret = virtio_pci_one_vector_unmask(proxy, index, vector, msg,
                                               virtio_queue_get_guest_notifier(vq));
            if (ret < 0) {
                goto undo;
            }
            ++unmasked;
        }
        vq = virtio_vector_next_queue(vq);
    }
    if (vector == vdev->config_vector) {
        ret = virtio_pci_one_vector_unmask(proxy, (unsigned)-1, vector, msg,
                                           virtio_config_get_guest_notifier(vdev));
        if (ret < 0) {
            goto undo_config;
        }
    }
    return 0;

undo_config:
    virtio_pci_one_vector_mask(proxy, (unsigned)-1, vector, virtio_config_get_guest_notifier(vdev));
undo:
    vq = virtio_vector_first_queue(vdev, vector);
    while (vq && unmasked >= 0) {
        int index = virtio_get_queue_index(vq);
        if (index < proxy->nvqs_with_notifiers) {
            virtio_pci_one_vector_mask(proxy, index, vector, virtio_queue_get_guest_notifier(vq));
            --unmasked;
        }
        vq = virtio_vector_next_queue(vq);
    }
    return ret;
}

static void virtio_pci_vector_mask(PCIDevice *dev, unsigned vector)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(dev);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    for (VirtQueue *vq = virtio_vector_first_queue(vdev, vector); vq;
         vq = virtio_vector_next_queue(vq)) {
        int index = virtio_get_queue_index(vq);
        if (!virtio_queue_get_num(vdev, index)) {
            break;
        }
        if (index < proxy->nvqs_with_notifiers) {
            virtio_pci_one_vector_mask(proxy, index, vector, virtio_queue_get_guest_notifier(vq));
        }
    }
    if (vector == vdev->config_vector) {
        virtio_pci_one_vector_mask(proxy, (unsigned)-1, vector,
                                   virtio_config_get_guest_notifier(vdev));
    }
}

static void virtio_pci_poll_one(VirtIOPCIProxy *proxy, int queue_no, EventNotifier *notifier,
                                unsigned int vector, unsigned int vector_start,
                                unsigned int vector_end)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (vector < vector_start || vector >= vector_end || !msix_is_masked(&proxy->pci_dev, vector)) {
        return;
    }
    bool pending = k->guest_notifier_pending ? k->guest_notifier_pending(vdev, queue_no)
                                             : event_notifier_test_and_clear(notifier);
    if (pending) {
        msix_set_pending(&proxy->pci_dev, vector);
    }
}

static void virtio_pci_vector_poll(PCIDevice *dev, unsigned int vector_start,
                                   unsigned int vector_end)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(dev);
    EventNotifier *notifier;
    unsigned int vector;
    for (int queue_no = 0; queue_no < proxy->nvqs_with_notifiers; queue_no++) {
        if (virtio_pci_get_notifier(proxy, queue_no, &notifier, &vector) < 0) {
            break;
        }
        virtio_pci_poll_one(proxy, queue_no, notifier, vector, vector_start, vector_end);
    }
    if (virtio_pci_get_notifier(proxy, -1, &notifier, &vector) == 0) {
        virtio_pci_poll_one(proxy, -1, notifier, vector, vector_start, vector_end);
    }
}

static int virtio_pci_set_guest_notifier(DeviceState *d, int n, bool assign, bool with_irqfd)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    int r = virtio_set_guest_notifier(vdev, n, assign, with_irqfd);
    if (r < 0) {
        return r;
    }
    if (!msix_enabled(&proxy->pci_dev) && virtio_pci_guest_notifier_masking(vdev)) {
        VIRTIO_DEVICE_GET_CLASS(vdev)->guest_notifier_mask(vdev, n, !assign);
    }
    return 0;
}

static bool virtio_pci_query_guest_notifiers(DeviceState *d)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    if (msix_enabled(&proxy->pci_dev)) {
        return true;
    }
    return pci_get_word(proxy->pci_dev.config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE;
}

static void virtio_pci_release_routes(VirtIOPCIProxy *proxy, int nvqs)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    for (int q = 0; q < nvqs; q++) {
        if (!virtio_queue_get_num(vdev, q)) {
            break;
        }
        kvm_virtio_pci_vector_release_one(proxy, q);
    }
    kvm_virtio_pci_vector_release_one(proxy, -1);
}

static int virtio_pci_set_guest_notifiers(DeviceState *d, int nvqs, bool assign)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    bool with_irqfd = virtio_pci_irqfd_routes(proxy);
    bool masking = virtio_pci_guest_notifier_masking(vdev);
    int r = 0, n;

    nvqs = MIN(nvqs, VIRTIO_QUEUE_MAX);
    if (!assign) {
        if (!proxy->nvqs_with_notifiers) {
            return 0;
        }
        assert(assign || nvqs == proxy->nvqs_with_notifiers);
        if (proxy->vector_irqfd || masking) {
            msix_unset_vector_notifiers(&proxy->pci_dev);
            if (proxy->vector_irqfd) {
                virtio_pci_release_routes(proxy, nvqs);
                g_free(proxy->vector_irqfd);
                proxy->vector_irqfd = nullptr;
            }
        }
        for (n = 0; n < nvqs; n++) {
            if (!virtio_queue_get_num(vdev, n)) {
                break;
            }
            r = virtio_pci_set_guest_notifier(d, n, false, with_irqfd);
            assert(r >= 0);
        }
        r = virtio_pci_set_guest_notifier(d, -1, false, with_irqfd);
        assert(r >= 0);
        return 0;
    }

    proxy->nvqs_with_notifiers = nvqs;
    for (n = 0; n < nvqs; n++) {
        if (!virtio_queue_get_num(vdev, n)) {
            break;
        }
        r = virtio_pci_set_guest_notifier(d, n, true, with_irqfd);
        if (r < 0) {
            goto assign_error;
        }
    }
    r = virtio_pci_set_guest_notifier(d, -1, true, with_irqfd);
    if (r < 0) {
        goto assign_error;
    }
    if (with_irqfd) {
        proxy->vector_irqfd = g_new0(VirtIOIRQFD, msix_nr_vectors_allocated(&proxy->pci_dev));
        int q;
        for (q = 0; q < nvqs; q++) {
            if (!virtio_queue_get_num(vdev, q)) {
                r = -1;
                break;
            }
            r = kvm_virtio_pci_vector_use_one(proxy, q);
            if (r < 0) {
                break;
            }
        }
        if (r >= 0) {
            r = kvm_virtio_pci_vector_use_one(proxy, -1);
        }
        if (r < 0) {
            virtio_pci_release_routes(proxy, q);
        }
    }
    if (r >= 0 && (with_irqfd || masking)) {
        r = msix_set_vector_notifiers(&proxy->pci_dev, virtio_pci_vector_unmask,
                                      virtio_pci_vector_mask, virtio_pci_vector_poll);
        if (r < 0 && with_irqfd) {
            virtio_pci_release_routes(proxy, nvqs);
        }
    }
    if (r >= 0) {
        return 0;
    }
    virtio_pci_set_guest_notifier(d, -1, false, with_irqfd);
assign_error:
    while (--n >= 0) {
        virtio_pci_set_guest_notifier(d, n, false, with_irqfd);
    }
    g_free(proxy->vector_irqfd);
    proxy->vector_irqfd = nullptr;
    return r;
}

static int virtio_pci_set_host_notifier_mr(DeviceState *d, int n, MemoryRegion *mr, bool assign)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    if (n >= VIRTIO_QUEUE_MAX || !virtio_pci_modern(proxy) ||
        virtio_pci_queue_mem_mult(proxy) != memory_region_size(mr)) {
        return -1;
    }
    if (assign) {
        hwaddr offset = virtio_pci_queue_mem_mult(proxy) * (hwaddr)n;
        memory_region_add_subregion_overlap(&proxy->notify.mr, offset, mr, 1);
    } else {
        memory_region_del_subregion(&proxy->notify.mr, mr);
    }
    return 0;
}

static int virtio_pci_ioeventfd_assign(DeviceState *d, EventNotifier *notifier, int n, bool assign)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    bool legacy = virtio_pci_legacy(proxy);
    bool modern = virtio_pci_modern(proxy);
    bool modern_pio = proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY;
    hwaddr modern_addr = virtio_pci_queue_mem_mult(proxy) * (hwaddr)n;

    if (assign) {
        if (modern) {
            memory_region_add_eventfd(&proxy->notify.mr, modern_addr, 0, false, n, notifier);
            if (modern_pio) {
                memory_region_add_eventfd(&proxy->notify_pio.mr, 0, 2, true, n, notifier);
            }
        }
        if (legacy) {
            memory_region_add_eventfd(&proxy->bar, VIRTIO_PCI_QUEUE_NOTIFY, 2, true, n, notifier);
        }
        return 0;
    }
    if (modern) {
        memory_region_del_eventfd(&proxy->notify.mr, modern_addr, 0, false, n, notifier);
        if (modern_pio) {
            memory_region_del_eventfd(&proxy->notify_pio.mr, 0, 2, true, n, notifier);
        }
    }
    if (legacy) {
        memory_region_del_eventfd(&proxy->bar, VIRTIO_PCI_QUEUE_NOTIFY, 2, true, n, notifier);
    }
    return 0;
}

static bool virtio_pci_queue_enabled(DeviceState *d, int n)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return proxy->vqs[n].enabled;
    }
    return virtio_queue_enabled_legacy(vdev, n);
}

static void virtio_pci_vmstate_change(DeviceState *d, bool running)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!running) {
        virtio_pci_stop_ioeventfd(proxy);
        return;
    }
    // Old snapshots could carry a running driver with bus mastering off.
    if ((proxy->flags & VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION) &&
        (vdev->status & VIRTIO_CONFIG_S_DRIVER) &&
        !(proxy->pci_dev.config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        pci_default_write_config(&proxy->pci_dev, PCI_COMMAND,
                                 proxy->pci_dev.config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
    }
    virtio_pci_start_ioeventfd(proxy);
}

// ---- Vectors and status, shared by both layouts --------------------------------------------

// Releases the use of OLD and takes one on WANTED when it exists; the vector now in force.
static uint16_t virtio_pci_switch_vector(VirtIOPCIProxy *proxy, uint16_t old, uint32_t wanted)
{
    if (old != VIRTIO_NO_VECTOR) {
        msix_vector_unuse(&proxy->pci_dev, old);
    }
    if (wanted < proxy->nvectors) {
        msix_vector_use(&proxy->pci_dev, wanted);
        return (uint16_t)wanted;
    }
    return VIRTIO_NO_VECTOR;
}

static void virtio_pci_write_status(VirtIOPCIProxy *proxy, VirtIODevice *vdev, uint32_t val)
{
    if (!(val & VIRTIO_CONFIG_S_DRIVER_OK)) {
        virtio_pci_stop_ioeventfd(proxy);
    }
    (void)virtio_set_status(vdev, val & 0xff);
    if (val & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_pci_start_ioeventfd(proxy);
    }
    if (vdev->status == 0) {
        virtio_pci_reset(DEVICE(proxy));
    }
}

// ---- Legacy register block ----------------------------------------------------------------

static void virtio_ioport_write(VirtIOPCIProxy *proxy, uint32_t addr, uint32_t val)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    switch (addr) {
    case VIRTIO_PCI_GUEST_FEATURES:
        if (val & (1u << VIRTIO_F_BAD_FEATURE)) {
            val = (uint32_t)virtio_bus_get_vdev_bad_features(&proxy->bus);
        }
        virtio_set_features(vdev, val);
        break;
    case VIRTIO_PCI_QUEUE_PFN: {
        hwaddr pa = (hwaddr)val << VIRTIO_PCI_QUEUE_ADDR_SHIFT_BITS;
        if (pa == 0) {
            virtio_pci_reset(DEVICE(proxy));
        } else {
            virtio_queue_set_addr(vdev, vdev->queue_sel, pa);
        }
        break;
    }
    case VIRTIO_PCI_QUEUE_SEL:
        if (val < VIRTIO_QUEUE_MAX) {
            vdev->queue_sel = val;
        }
        break;
    case VIRTIO_PCI_QUEUE_NOTIFY: {
        uint32_t q = val & 0xffff;
        if (q < VIRTIO_QUEUE_MAX && virtio_queue_get_num(vdev, q)) {
            if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFICATION_DATA)) {
                virtio_queue_set_shadow_avail_idx(virtio_get_queue(vdev, q), val >> 16);
            }
            virtio_queue_notify(vdev, q);
        }
        break;
    }
    case VIRTIO_PCI_STATUS:
        virtio_pci_write_status(proxy, vdev, val);
        // Drivers that start DMA before enabling bus mastering.
        if (val == (VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER)) {
            pci_default_write_config(&proxy->pci_dev, PCI_COMMAND,
                                     proxy->pci_dev.config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
        }
        break;
    case VIRTIO_MSI_CONFIG_VECTOR:
        vdev->config_vector = virtio_pci_switch_vector(proxy, vdev->config_vector, val);
        break;
    case VIRTIO_MSI_QUEUE_VECTOR:
        virtio_queue_set_vector(
            vdev, vdev->queue_sel,
            virtio_pci_switch_vector(proxy, virtio_queue_vector(vdev, vdev->queue_sel), val));
        break;
    default:
        zuvo_log_mask(LOG_GUEST_ERROR, "%s: unexpected address 0x%x value 0x%x\n",
                      "virtio_ioport_write", addr, val);
        break;
    }
}

static uint32_t virtio_ioport_read(VirtIOPCIProxy *proxy, uint32_t addr)
{
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    switch (addr) {
    case VIRTIO_PCI_HOST_FEATURES:
        return (uint32_t)vdev->host_features;
    case VIRTIO_PCI_GUEST_FEATURES:
        return (uint32_t)vdev->guest_features;
    case VIRTIO_PCI_QUEUE_PFN:
        return (uint32_t)(virtio_queue_get_addr(vdev, vdev->queue_sel) >>
                          VIRTIO_PCI_QUEUE_ADDR_SHIFT_BITS);
    case VIRTIO_PCI_QUEUE_NUM:
        return virtio_queue_get_num(vdev, vdev->queue_sel);
    case VIRTIO_PCI_QUEUE_SEL:
        return vdev->queue_sel;
    case VIRTIO_PCI_STATUS:
        return vdev->status;
    case VIRTIO_PCI_ISR: {
        uint32_t ret = zatomic_xchg(&vdev->isr, (uint8_t)0);
        pci_set_irq(&proxy->pci_dev, 0);
        return ret;
    }
    case VIRTIO_MSI_CONFIG_VECTOR:
        return vdev->config_vector;
    case VIRTIO_MSI_QUEUE_VECTOR:
        return virtio_queue_vector(vdev, vdev->queue_sel);
    default:
        return UINT32_MAX;
    }
}

static bool virtio_is_big_endian(VirtIODevice *vdev)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return false;
    }
    assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN);
    return vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

static uint64_t virtio_pci_config_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return UINT64_MAX;
    }
    uint32_t header = VIRTIO_PCI_CONFIG_SIZE(&proxy->pci_dev);
    if (addr < header) {
        return virtio_ioport_read(proxy, (uint32_t)addr) & (UINT64_MAX >> (64 - 8 * size));
    }
    addr -= header;
    bool swap = virtio_is_big_endian(vdev);
    switch (size) {
    case 1:
        return virtio_config_readb(vdev, (uint32_t)addr);
    case 2: {
        uint16_t v = (uint16_t)virtio_config_readw(vdev, (uint32_t)addr);
        return swap ? __builtin_bswap16(v) : v;
    }
    case 4: {
        uint32_t v = virtio_config_readl(vdev, (uint32_t)addr);
        return swap ? __builtin_bswap32(v) : v;
    }
    default:
        return 0;
    }
}

static void virtio_pci_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return;
    }
    uint32_t header = VIRTIO_PCI_CONFIG_SIZE(&proxy->pci_dev);
    if (addr < header) {
        virtio_ioport_write(proxy, (uint32_t)addr, (uint32_t)val);
        return;
    }
    addr -= header;
    bool swap = virtio_is_big_endian(vdev);
    switch (size) {
    case 1:
        virtio_config_writeb(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 2:
        virtio_config_writew(vdev, (uint32_t)addr,
                             swap ? __builtin_bswap16((uint16_t)val) : (uint16_t)val);
        break;
    case 4:
        virtio_config_writel(vdev, (uint32_t)addr,
                             swap ? __builtin_bswap32((uint32_t)val) : (uint32_t)val);
        break;
    default:
        break;
    }
}

static const MemoryRegionOps virtio_pci_config_ops = {
    .read = virtio_pci_config_read,
    .write = virtio_pci_config_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Modern windows ---------------------------------------------------------------------

// Feature words shown through the modern layout: 4 once the device offers
// anything above bit 63.
static unsigned virtio_pci_feature_words(VirtIODevice *vdev)
{
    return vdev->host_features_ex[1] ? 4 : 2;
}

static uint64_t virtio_pci_common_read(void *opaque, hwaddr addr, unsigned)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return UINT64_MAX;
    }
    VirtIOPCIQueue *q = &proxy->vqs[vdev->queue_sel];
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        return proxy->dfselect;
    case VIRTIO_PCI_COMMON_DF: {
        if (proxy->dfselect >= virtio_pci_feature_words(vdev)) {
            return 0;
        }
        unsigned w = proxy->dfselect;
        uint32_t val = (uint32_t)(vdev->host_features_ex[w / 2] >> (32 * (w % 2)));
        if (w <= 1) {
            val &= ~(uint32_t)(VIRTIO_DEVICE_GET_CLASS(vdev)->legacy_features >> (32 * w));
        }
        return val;
    }
    case VIRTIO_PCI_COMMON_GFSELECT:
        return proxy->gfselect;
    case VIRTIO_PCI_COMMON_GF:
        return proxy->gfselect < virtio_pci_feature_words(vdev)
                   ? proxy->guest_features[proxy->gfselect]
                   : 0;
    case VIRTIO_PCI_COMMON_MSIX:
        return vdev->config_vector;
    case VIRTIO_PCI_COMMON_NUMQ: {
        uint32_t val = 0;
        for (int i = 0; i < VIRTIO_QUEUE_MAX; ++i) {
            if (virtio_queue_get_num(vdev, i)) {
                val = i + 1;
            }
        }
        return val;
    }
    case VIRTIO_PCI_COMMON_STATUS:
        return vdev->status;
    case VIRTIO_PCI_COMMON_CFGGENERATION:
        return vdev->generation & 0xff;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        return vdev->queue_sel;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        return virtio_queue_get_num(vdev, vdev->queue_sel);
    case VIRTIO_PCI_COMMON_Q_MSIX:
        return virtio_queue_vector(vdev, vdev->queue_sel);
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        return q->enabled;
    case VIRTIO_PCI_COMMON_Q_NOFF:
        return vdev->queue_sel;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        return q->desc[0];
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        return q->desc[1];
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        return q->avail[0];
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        return q->avail[1];
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        return q->used[0];
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        return q->used[1];
    case VIRTIO_PCI_COMMON_Q_RESET:
        return q->reset;
    default:
        return 0;
    }
}

static hwaddr virtio_pci_queue_addr(const uint32_t *words)
{
    return ((hwaddr)words[1] << 32) | words[0];
}

static void virtio_pci_queue_enable_write(VirtIOPCIProxy *proxy, VirtIODevice *vdev, uint64_t val)
{
    uint16_t sel = vdev->queue_sel;
    VirtIOPCIQueue *q = &proxy->vqs[sel];
    if (val != 1) {
        virtio_error(vdev, "wrong value for queue_enable %llx", (unsigned long long)val);
        return;
    }
    if (q->enabled) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "%s: queue %d already enabled - reset queue before re-enabling\n",
                      "virtio_pci_common_write", sel);
        return;
    }
    virtio_queue_set_num(vdev, sel, q->num);
    virtio_queue_set_rings(vdev, sel, virtio_pci_queue_addr(q->desc),
                           virtio_pci_queue_addr(q->avail), virtio_pci_queue_addr(q->used));
    q->enabled = true;
    q->reset = false;
    virtio_queue_enable(vdev, sel);
}

static void virtio_pci_common_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return;
    }
    uint16_t sel = vdev->queue_sel;
    VirtIOPCIQueue *q = &proxy->vqs[sel];
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        proxy->dfselect = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_GFSELECT:
        proxy->gfselect = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_GF:
        if (proxy->gfselect < virtio_pci_feature_words(vdev)) {
            proxy->guest_features[proxy->gfselect] = (uint32_t)val;
            uint64_t features[VIRTIO_FEATURES_NU64S] = {
                ((uint64_t)proxy->guest_features[1] << 32) | proxy->guest_features[0],
                ((uint64_t)proxy->guest_features[3] << 32) | proxy->guest_features[2],
            };
            virtio_set_features_ex(vdev, features);
        }
        break;
    case VIRTIO_PCI_COMMON_MSIX: {
        uint16_t old = vdev->config_vector;
        uint16_t vector = virtio_pci_switch_vector(proxy, old, (uint32_t)val);
        virtio_pci_set_vector(vdev, proxy, -1, old, vector);
        break;
    }
    case VIRTIO_PCI_COMMON_STATUS:
        virtio_pci_write_status(proxy, vdev, (uint32_t)val);
        break;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        if (val < VIRTIO_QUEUE_MAX) {
            vdev->queue_sel = (uint16_t)val;
        }
        break;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        q->num = (uint16_t)val;
        virtio_queue_set_num(vdev, sel, q->num);
        virtio_init_region_cache(vdev, sel);
        break;
    case VIRTIO_PCI_COMMON_Q_MSIX: {
        uint16_t old = virtio_queue_vector(vdev, sel);
        uint16_t vector = virtio_pci_switch_vector(proxy, old, (uint32_t)val);
        virtio_pci_set_vector(vdev, proxy, sel, old, vector);
        break;
    }
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        virtio_pci_queue_enable_write(proxy, vdev, val);
        break;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        q->desc[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        q->desc[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        q->avail[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        q->avail[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        q->used[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        q->used[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_RESET:
        if (val == 1) {
            q->reset = true;
            virtio_queue_reset(vdev, sel);
            q->reset = false;
            q->enabled = false;
        }
        break;
    default:
        break;
    }
}

static uint64_t virtio_pci_notify_read(void *opaque, hwaddr, unsigned)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    return virtio_bus_get_device(&proxy->bus) ? 0 : UINT64_MAX;
}

static void virtio_pci_notify_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    hwaddr queue = addr / virtio_pci_queue_mem_mult(proxy);
    if (vdev && queue < VIRTIO_QUEUE_MAX) {
        trace_virtio_pci_notify_write(addr, val, size);
        virtio_queue_notify(vdev, (int)queue);
    }
}

static void virtio_pci_notify_write_pio(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    uint64_t queue = val & 0xffffffffu;
    if (vdev && queue < VIRTIO_QUEUE_MAX) {
        trace_virtio_pci_notify_write_pio(addr, val, size);
        virtio_queue_notify(vdev, (int)queue);
    }
}

static uint64_t virtio_pci_isr_read(void *opaque, hwaddr, unsigned)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return UINT64_MAX;
    }
    uint64_t val = zatomic_xchg(&vdev->isr, (uint8_t)0);
    pci_set_irq(&proxy->pci_dev, 0);
    return val;
}

static void virtio_pci_isr_write(void *, hwaddr, uint64_t, unsigned) {}

static uint64_t virtio_pci_device_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return UINT64_MAX;
    }
    switch (size) {
    case 1:
        return virtio_config_modern_readb(vdev, (uint32_t)addr);
    case 2:
        return virtio_config_modern_readw(vdev, (uint32_t)addr);
    case 4:
        return virtio_config_modern_readl(vdev, (uint32_t)addr);
    default:
        return 0;
    }
}

static void virtio_pci_device_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (!vdev) {
        return;
    }
    switch (size) {
    case 1:
        virtio_config_modern_writeb(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 2:
        virtio_config_modern_writew(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 4:
        virtio_config_modern_writel(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    default:
        break;
    }
}

#define VIRTIO_PCI_MODERN_OPS(read_fn, write_fn)                                                   \
    MemoryRegionOps                                                                                \
    {                                                                                              \
        .read = (read_fn), .write = (write_fn), .endianness = DEVICE_LITTLE_ENDIAN,                \
        .valid = {.min_access_size = 1, .max_access_size = 4},                                     \
        .impl = {.min_access_size = 1, .max_access_size = 4},                                      \
    }

static const MemoryRegionOps common_ops =
    VIRTIO_PCI_MODERN_OPS(virtio_pci_common_read, virtio_pci_common_write);
static const MemoryRegionOps isr_ops =
    VIRTIO_PCI_MODERN_OPS(virtio_pci_isr_read, virtio_pci_isr_write);
static const MemoryRegionOps device_ops =
    VIRTIO_PCI_MODERN_OPS(virtio_pci_device_read, virtio_pci_device_write);
static const MemoryRegionOps notify_ops =
    VIRTIO_PCI_MODERN_OPS(virtio_pci_notify_read, virtio_pci_notify_write);
static const MemoryRegionOps notify_pio_ops =
    VIRTIO_PCI_MODERN_OPS(virtio_pci_notify_read, virtio_pci_notify_write_pio);

static void virtio_pci_modern_regions_init(VirtIOPCIProxy *proxy, const char *vdev_name)
{
    static const struct {
        VirtIOPCIRegion VirtIOPCIProxy::*region;
        const MemoryRegionOps *ops;
        const char *prefix;
    } windows[] = {
        {&VirtIOPCIProxy::common, &common_ops, "virtio-pci-common"},
        {&VirtIOPCIProxy::isr, &isr_ops, "virtio-pci-isr"},
        {&VirtIOPCIProxy::device, &device_ops, "virtio-pci-device"},
        {&VirtIOPCIProxy::notify, &notify_ops, "virtio-pci-notify"},
        {&VirtIOPCIProxy::notify_pio, &notify_pio_ops, "virtio-pci-notify-pio"},
    };
    for (const auto &w : windows) {
        VirtIOPCIRegion *region = &(proxy->*w.region);
        g_autofree char *name = g_strdup_printf("%s-%s", w.prefix, vdev_name);
        memory_region_init_io(&region->mr, OBJECT(proxy), w.ops, proxy, name, region->size);
    }
}

static int virtio_pci_add_mem_cap(VirtIOPCIProxy *proxy, virtio_pci_cap *cap)
{
    PCIDevice *dev = &proxy->pci_dev;
    assert(cap->cap_len >= sizeof(*cap));
    int offset = pci_add_capability(dev, VIRTIO_PCI_CAP_ID_VNDR, 0, cap->cap_len, &error_abort);
    memcpy(dev->config + offset + 2, &cap->cap_len, cap->cap_len - 2);
    return offset;
}

static void virtio_pci_modern_region_map(VirtIOPCIProxy *proxy, VirtIOPCIRegion *region,
                                         virtio_pci_cap *cap, MemoryRegion *mr, uint8_t bar)
{
    memory_region_add_subregion(mr, region->offset, &region->mr);
    cap->cfg_type = (uint8_t)region->type;
    cap->bar = bar;
    cap->offset = region->offset;
    cap->length = region->size;
    virtio_pci_add_mem_cap(proxy, cap);
}

int virtio_pci_add_shm_cap(VirtIOPCIProxy *proxy, uint8_t bar, uint64_t offset, uint64_t length,
                           uint8_t id)
{
    virtio_pci_cap64 cap = {};
    cap.cap.cap_len = sizeof(cap);
    cap.cap.cfg_type = VIRTIO_PCI_CAP_SHARED_MEMORY_CFG;
    cap.cap.bar = bar;
    cap.cap.id = id;
    cap.cap.length = (uint32_t)length;
    cap.length_hi = (uint32_t)(length >> 32);
    cap.cap.offset = (uint32_t)offset;
    cap.offset_hi = (uint32_t)(offset >> 32);
    return virtio_pci_add_mem_cap(proxy, &cap.cap);
}

// ---- Configuration-access capability --------------------------------------------------------

// The first window holding [*OFF, *OFF + LEN), with *OFF made relative to it.
static MemoryRegion *virtio_address_space_lookup(VirtIOPCIProxy *proxy, hwaddr *off, int len)
{
    for (auto member : virtio_pci_regs) {
        VirtIOPCIRegion *reg = &(proxy->*member);
        if (*off >= reg->offset && *off + len <= (hwaddr)reg->offset + reg->size) {
            assert(*off + len <= (hwaddr)reg->offset + memory_region_size(&reg->mr));
            *off -= reg->offset;
            return &reg->mr;
        }
    }
    return nullptr;
}

static virtio_pci_cfg_cap *virtio_pci_cfg(VirtIOPCIProxy *proxy)
{
    return reinterpret_cast<virtio_pci_cfg_cap *>(proxy->pci_dev.config + proxy->config_cap);
}

static bool virtio_pci_cfg_access(VirtIOPCIProxy *proxy, uint32_t address, int len, hwaddr *off,
                                  unsigned *width)
{
    if (!proxy->config_cap ||
        !pci_ranges_overlap(address, len,
                            proxy->config_cap + offsetof(virtio_pci_cfg_cap, pci_cfg_data), 4)) {
        return false;
    }
    virtio_pci_cfg_cap *cfg = virtio_pci_cfg(proxy);
    uint32_t l = pci_get_long(reinterpret_cast<uint8_t *>(&cfg->cap.length));
    if (l != 1 && l != 2 && l != 4) {
        return false;
    }
    *width = l;
    *off = pci_get_long(reinterpret_cast<uint8_t *>(&cfg->cap.offset)) & ~(hwaddr)(l - 1);
    return true;
}

static void virtio_write_config(PCIDevice *pci_dev, uint32_t address, uint32_t val, int len)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);

    pci_default_write_config(pci_dev, address, val, len);
    if (proxy->flags & VIRTIO_PCI_FLAG_INIT_FLR) {
        pcie_cap_flr_write_config(pci_dev, address, val, len);
    }
    if ((proxy->flags & VIRTIO_PCI_FLAG_ATS) && vdev) {
        uint16_t ats_cap = pci_dev->exp.ats_cap;
        if (ats_cap && pci_ranges_overlap(address, len, ats_cap + 7, 1)) {
            vdev->device_iotlb_enabled = val & (1u << 15);
            VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
            if (k->toggle_device_iotlb) {
                k->toggle_device_iotlb(vdev);
            }
        }
    }
    if (pci_ranges_overlap(address, len, PCI_COMMAND, 1) && vdev) {
        if (!(pci_dev->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
            if (vdev->use_disabled_flag) {
                vdev->disabled = true;
            }
            virtio_pci_stop_ioeventfd(proxy);
            (void)virtio_set_status(vdev, vdev->status & ~VIRTIO_CONFIG_S_DRIVER_OK);
        } else if (vdev->use_disabled_flag) {
            vdev->disabled = false;
        }
    }
    hwaddr off;
    unsigned width;
    if (virtio_pci_cfg_access(proxy, address, len, &off, &width)) {
        MemoryRegion *mr = virtio_address_space_lookup(proxy, &off, (int)width);
        if (mr) {
            uint64_t data = 0;
            memcpy(&data, virtio_pci_cfg(proxy)->pci_cfg_data, width);
            memory_region_dispatch_write(mr, off, data, (MemOp)(size_memop(width) | MO_LE),
                                         MEMTXATTRS_UNSPECIFIED);
        }
    }
}

static uint32_t virtio_read_config(PCIDevice *pci_dev, uint32_t address, int len)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    hwaddr off;
    unsigned width;
    if (virtio_pci_cfg_access(proxy, address, len, &off, &width)) {
        MemoryRegion *mr = virtio_address_space_lookup(proxy, &off, (int)width);
        if (mr) {
            uint64_t data = 0;
            memory_region_dispatch_read(mr, off, &data, (MemOp)(size_memop(width) | MO_LE),
                                        MEMTXATTRS_UNSPECIFIED);
            memcpy(virtio_pci_cfg(proxy)->pci_cfg_data, &data, width);
        }
    }
    return pci_default_read_config(pci_dev, address, len);
}

// ---- Plugging ---------------------------------------------------------------------------

static int virtio_pci_query_nvectors(DeviceState *d)
{
    return (int)to_virtio_pci_proxy(d)->nvectors;
}

static AddressSpace *virtio_pci_get_dma_as(DeviceState *d)
{
    return pci_get_address_space(&to_virtio_pci_proxy(d)->pci_dev);
}

static bool virtio_pci_iommu_enabled(DeviceState *d)
{
    return pci_device_iommu_address_space(&to_virtio_pci_proxy(d)->pci_dev) !=
           &address_space_memory;
}

static void virtio_pci_pre_plugged(DeviceState *d, Error **)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    virtio_features_set(vdev->host_features_ex, VIRTIO_F_BAD_FEATURE);
    if (virtio_pci_modern(proxy)) {
        virtio_features_set(vdev->host_features_ex, VIRTIO_F_VERSION_1);
    }
}

static void virtio_pci_modern_caps_init(VirtIOPCIProxy *proxy, VirtIODevice *vdev)
{
    virtio_pci_modern_regions_init(proxy, vdev->name);

    virtio_pci_cap cap = {};
    cap.cap_len = sizeof(cap);
    virtio_pci_modern_region_map(proxy, &proxy->common, &cap, &proxy->modern_bar,
                                 (uint8_t)proxy->modern_mem_bar_idx);
    virtio_pci_modern_region_map(proxy, &proxy->isr, &cap, &proxy->modern_bar,
                                 (uint8_t)proxy->modern_mem_bar_idx);
    virtio_pci_modern_region_map(proxy, &proxy->device, &cap, &proxy->modern_bar,
                                 (uint8_t)proxy->modern_mem_bar_idx);
    virtio_pci_notify_cap notify = {};
    notify.cap.cap_len = sizeof(notify);
    notify.notify_off_multiplier = virtio_pci_queue_mem_mult(proxy);
    virtio_pci_modern_region_map(proxy, &proxy->notify, &notify.cap, &proxy->modern_bar,
                                 (uint8_t)proxy->modern_mem_bar_idx);

    if (proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY) {
        memory_region_init(&proxy->io_bar, OBJECT(proxy), "virtio-pci-io", 4);
        address_space_init(&proxy->modern_cfg_io_as, &proxy->io_bar, "virtio-pci-cfg-io-as");
        pci_register_bar(&proxy->pci_dev, (int)proxy->modern_io_bar_idx, PCI_BASE_ADDRESS_SPACE_IO,
                         &proxy->io_bar);
        virtio_pci_notify_cap notify_pio = {};
        notify_pio.cap.cap_len = sizeof(notify_pio);
        virtio_pci_modern_region_map(proxy, &proxy->notify_pio, &notify_pio.cap, &proxy->io_bar,
                                     (uint8_t)proxy->modern_io_bar_idx);
    }
    pci_register_bar(&proxy->pci_dev, (int)proxy->modern_mem_bar_idx,
                     PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64,
                     &proxy->modern_bar);

    virtio_pci_cfg_cap cfg = {};
    cfg.cap.cap_len = sizeof(cfg);
    cfg.cap.cfg_type = VIRTIO_PCI_CAP_PCI_CFG;
    proxy->config_cap = virtio_pci_add_mem_cap(proxy, &cfg.cap);
    uint8_t *mask = proxy->pci_dev.wmask + proxy->config_cap;
    mask[offsetof(virtio_pci_cap, bar)] = 0xff;
    pci_set_long(mask + offsetof(virtio_pci_cap, offset), 0xffffffff);
    pci_set_long(mask + offsetof(virtio_pci_cap, length), 0xffffffff);
    pci_set_long(mask + offsetof(virtio_pci_cfg_cap, pci_cfg_data), 0xffffffff);
}

static void virtio_pci_device_plugged(DeviceState *d, Error **errp)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtioBusState *bus = &proxy->bus;
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    bool legacy = virtio_pci_legacy(proxy);
    uint8_t *config = proxy->pci_dev.config;

    if (!virtio_host_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        proxy->disable_modern = true;
        if (!legacy) {
            error_setg(errp, "Device doesn't support modern mode, and legacy mode is disabled");
            error_append_hint(errp, "Set disable-legacy to off\n");
            return;
        }
    }
    bool modern = virtio_pci_modern(proxy);
    if (proxy->class_code) {
        pci_set_word(config + PCI_CLASS_DEVICE, (uint16_t)proxy->class_code);
    }
    if (legacy) {
        if (!virtio_legacy_allowed(vdev)) {
            if (virtio_legacy_check_disabled(vdev)) {
                warn_report("device is modern-only, but for backward compatibility legacy is "
                            "allowed");
            } else {
                error_setg(errp, "device is modern-only, use disable-legacy=on");
                return;
            }
        }
        if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            error_setg(errp, "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor "
                             "transitional device");
            return;
        }
        pci_set_word(config + PCI_SUBSYSTEM_ID, virtio_bus_get_vdev_id(bus));
        if (proxy->trans_devid) {
            pci_set_word(config + PCI_DEVICE_ID, proxy->trans_devid);
        }
    } else {
        pci_set_word(config + PCI_VENDOR_ID, PCI_VENDOR_ID_REDHAT_QUMRANET);
        pci_set_word(config + PCI_DEVICE_ID,
                     PCI_DEVICE_ID_VIRTIO_10_BASE + virtio_bus_get_vdev_id(bus));
        config[PCI_REVISION_ID] = 1;
    }
    config[PCI_INTERRUPT_PIN] = 1;

    if (modern) {
        virtio_pci_modern_caps_init(proxy, vdev);
    }
    if (proxy->nvectors) {
        int err = msix_init_exclusive_bar(&proxy->pci_dev, (unsigned short)proxy->nvectors,
                                          (uint8_t)proxy->msix_bar_idx, nullptr);
        if (err) {
            if (err != -ENOTSUP) {
                warn_report("unable to init msix vectors to %" PRIu32, proxy->nvectors);
            }
            proxy->nvectors = 0;
        }
    }
    proxy->pci_dev.config_write = virtio_write_config;
    proxy->pci_dev.config_read = virtio_read_config;

    if (legacy) {
        uint64_t size =
            pow2ceil(VIRTIO_PCI_REGION_SIZE(&proxy->pci_dev) + virtio_bus_get_vdev_config_len(bus));
        memory_region_init_io(&proxy->bar, OBJECT(proxy), &virtio_pci_config_ops, proxy,
                              "virtio-pci", size);
        pci_register_bar(&proxy->pci_dev, (int)proxy->legacy_io_bar_idx, PCI_BASE_ADDRESS_SPACE_IO,
                         &proxy->bar);
    }
    if (pci_is_express(&proxy->pci_dev)) {
        if (pci_is_vf(&proxy->pci_dev)) {
            pcie_ari_init(&proxy->pci_dev, proxy->last_pcie_cap_offset);
            proxy->last_pcie_cap_offset += 8;
        } else {
            int16_t added = pcie_sriov_pf_init_from_user_created_vfs(
                &proxy->pci_dev, proxy->last_pcie_cap_offset, errp);
            if (added < 0) {
                return;
            }
            if (added > 0) {
                proxy->last_pcie_cap_offset += added;
                virtio_features_set(vdev->host_features_ex, VIRTIO_F_SR_IOV);
            }
        }
    }
}

static void virtio_pci_device_unplugged(DeviceState *d)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    virtio_pci_stop_ioeventfd(proxy);
    if (!virtio_pci_modern(proxy)) {
        return;
    }
    memory_region_del_subregion(&proxy->modern_bar, &proxy->common.mr);
    memory_region_del_subregion(&proxy->modern_bar, &proxy->isr.mr);
    memory_region_del_subregion(&proxy->modern_bar, &proxy->device.mr);
    memory_region_del_subregion(&proxy->modern_bar, &proxy->notify.mr);
    if (proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY) {
        memory_region_del_subregion(&proxy->io_bar, &proxy->notify_pio.mr);
    }
}

static bool virtio_pci_on_express_port(PCIDevice *pci_dev)
{
    PCIBus *bus = pci_get_bus(pci_dev);
    return pci_bus_is_express(bus) && !pci_bus_is_root(bus);
}

static bool virtio_pci_express_init(VirtIOPCIProxy *proxy, Error **errp)
{
    PCIDevice *pci_dev = &proxy->pci_dev;
    proxy->last_pcie_cap_offset = PCI_CONFIG_SPACE_SIZE;
    int pos = pcie_endpoint_cap_init(pci_dev, 0);
    assert(pos > 0);
    pos = pci_pm_init(pci_dev, 0, errp);
    if (pos < 0) {
        return false;
    }
    // Power management version 1.2.
    pci_set_word(pci_dev->config + pos + PCI_PM_PMC, 0x3);
    if (proxy->flags & VIRTIO_PCI_FLAG_AER) {
        if (pcie_aer_init(pci_dev, VIRTIO_PCI_AER_VERSION, proxy->last_pcie_cap_offset,
                          VIRTIO_PCI_AER_SIZE, errp) < 0) {
            return false;
        }
        proxy->last_pcie_cap_offset += VIRTIO_PCI_AER_SIZE;
    }
    pcie_cap_deverr_init(pci_dev);
    pcie_cap_lnkctl_init(pci_dev);
    if (proxy->flags & VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET) {
        pci_set_word(pci_dev->config + pos + PCI_PM_CTRL, VIRTIO_PCI_PM_NO_SOFT_RESET);
    }
    pci_set_word(pci_dev->wmask + pos + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
    if (proxy->flags & VIRTIO_PCI_FLAG_ATS) {
        pcie_ats_init(pci_dev, proxy->last_pcie_cap_offset,
                      proxy->flags & VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED);
        proxy->last_pcie_cap_offset += PCI_EXT_CAP_ATS_SIZEOF;
    }
    if (proxy->flags & VIRTIO_PCI_FLAG_INIT_FLR) {
        pcie_cap_flr_init(pci_dev);
    }
    return true;
}

static void virtio_pci_realize(PCIDevice *pci_dev, Error **errp)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    VirtioPCIClass *k = VIRTIO_PCI_GET_CLASS(pci_dev);
    bool pcie_port = virtio_pci_on_express_port(pci_dev);

    if (replay_mode != REPLAY_MODE_NONE) {
        proxy->flags &= ~VIRTIO_PCI_FLAG_USE_IOEVENTFD;
    }
    uint32_t mult = virtio_pci_queue_mem_mult(proxy);
    proxy->common = {.offset = 0x0, .size = 0x1000, .type = VIRTIO_PCI_CAP_COMMON_CFG};
    proxy->isr = {.offset = 0x1000, .size = 0x1000, .type = VIRTIO_PCI_CAP_ISR_CFG};
    proxy->device = {.offset = 0x2000, .size = 0x1000, .type = VIRTIO_PCI_CAP_DEVICE_CFG};
    proxy->notify = {
        .offset = 0x3000, .size = mult * VIRTIO_QUEUE_MAX, .type = VIRTIO_PCI_CAP_NOTIFY_CFG};
    proxy->notify_pio = {.offset = 0x0, .size = 0x4, .type = VIRTIO_PCI_CAP_NOTIFY_CFG};
    proxy->legacy_io_bar_idx = 0;
    proxy->msix_bar_idx = 1;
    proxy->modern_io_bar_idx = 2;
    proxy->modern_mem_bar_idx = 4;

    memory_region_init(&proxy->modern_bar, OBJECT(proxy), "virtio-pci",
                       pow2ceil((uint64_t)proxy->notify.offset + proxy->notify.size));
    address_space_init(&proxy->modern_cfg_mem_as, &proxy->modern_bar, "virtio-pci-cfg-mem-as");

    if (proxy->disable_legacy == ON_OFF_AUTO_AUTO) {
        proxy->disable_legacy = pcie_port ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    if (!virtio_pci_modern(proxy) && !virtio_pci_legacy(proxy)) {
        error_setg(errp, "device cannot work as neither modern nor legacy mode is enabled");
        error_append_hint(errp, "Set either disable-modern or disable-legacy to off\n");
        address_space_destroy(&proxy->modern_cfg_mem_as);
        return;
    }
    if (pcie_port && pci_is_express(pci_dev)) {
        if (!virtio_pci_express_init(proxy, errp)) {
            address_space_destroy(&proxy->modern_cfg_mem_as);
            return;
        }
    } else {
        // A conventional function: 256 bytes of configuration space.
        pci_dev->cap_present &= ~ZUVO_PCI_CAP_EXPRESS;
    }
    zbus_init(&proxy->bus, sizeof(proxy->bus), TYPE_VIRTIO_PCI_BUS, DEVICE(proxy), "virtio-bus");
    if (k->realize) {
        k->realize(proxy, errp);
    }
}

static void virtio_pci_exit(PCIDevice *pci_dev)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    pcie_sriov_pf_exit(pci_dev);
    msix_uninit_exclusive_bar(pci_dev);
    if ((proxy->flags & VIRTIO_PCI_FLAG_AER) && virtio_pci_on_express_port(pci_dev) &&
        pci_is_express(pci_dev)) {
        pcie_aer_exit(pci_dev);
    }
    address_space_destroy(&proxy->modern_cfg_mem_as);
    if (proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY) {
        address_space_destroy(&proxy->modern_cfg_io_as);
    }
}

void virtio_pci_reset(DeviceState *zdev)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(zdev);
    virtio_bus_reset(&proxy->bus);
    msix_unuse_all_vectors(&proxy->pci_dev);
    memset(proxy->guest_features, 0, sizeof(proxy->guest_features));
    for (auto &q : proxy->vqs) {
        q = VirtIOPCIQueue{};
    }
}

// An Express function in D3hot that asked for No_Soft_Reset keeps its state.
static bool virtio_pci_no_soft_reset(PCIDevice *dev)
{
    if (!pci_is_express(dev) || !(dev->cap_present & ZUVO_PCI_CAP_PM)) {
        return false;
    }
    uint16_t pmcsr = pci_get_word(dev->config + dev->pm_cap + PCI_PM_CTRL);
    return (pmcsr & 0xb) == 0xb;
}

static void virtio_pci_bus_reset_hold(Object *obj, ResetType)
{
    PCIDevice *dev = PCI_DEVICE(obj);
    if (virtio_pci_no_soft_reset(dev)) {
        return;
    }
    virtio_pci_reset(DEVICE(dev));
    if (pci_is_express(dev)) {
        pcie_cap_deverr_reset(dev);
        pcie_cap_lnkctl_reset(dev);
        if (dev->cap_present & ZUVO_PCI_CAP_PM) {
            uint8_t *ctrl = dev->config + dev->pm_cap + PCI_PM_CTRL;
            pci_set_word(ctrl, pci_get_word(ctrl) & ~PCI_PM_CTRL_STATE_MASK);
        }
    }
}

static void virtio_pci_dc_realize(DeviceState *zdev, Error **errp)
{
    VirtioPCIClass *vpciklass = VIRTIO_PCI_GET_CLASS(zdev);
    VirtIOPCIProxy *proxy = VIRTIO_PCI(zdev);
    if (virtio_pci_modern(proxy)) {
        proxy->pci_dev.cap_present |= ZUVO_PCI_CAP_EXPRESS;
    }
    vpciklass->parent_dc_realize(zdev, errp);
}

static bool virtio_pci_sync_config(DeviceState *dev, Error **errp)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(dev);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    DeviceClass *dc = DEVICE_GET_CLASS(vdev);
    if (!dc->sync_config) {
        error_setg(errp, "device does not support config sync");
        return false;
    }
    return dc->sync_config(DEVICE(vdev), errp);
}

// ---- Saved state ------------------------------------------------------------------------

static void virtio_pci_save_config(DeviceState *d, ZUVOFile *f)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    pci_device_save(&proxy->pci_dev, f);
    msix_save(&proxy->pci_dev, f);
    if (msix_present(&proxy->pci_dev)) {
        zuvo_put_be16(f, vdev->config_vector);
    }
}

// A saved vector, checked against the vectors this function has.
static int virtio_pci_load_vector(VirtIOPCIProxy *proxy, ZUVOFile *f, uint16_t *vector)
{
    *vector = VIRTIO_NO_VECTOR;
    if (!msix_present(&proxy->pci_dev)) {
        return 0;
    }
    uint16_t v = (uint16_t)zuvo_get_be16(f);
    if (v != VIRTIO_NO_VECTOR) {
        if (v >= proxy->nvectors) {
            return -EINVAL;
        }
        msix_vector_use(&proxy->pci_dev, v);
    }
    *vector = v;
    return 0;
}

static int virtio_pci_load_config(DeviceState *d, ZUVOFile *f)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    int ret = pci_device_load(&proxy->pci_dev, f);
    if (ret) {
        return ret;
    }
    msix_unuse_all_vectors(&proxy->pci_dev);
    msix_load(&proxy->pci_dev, f);
    uint16_t vector;
    ret = virtio_pci_load_vector(proxy, f, &vector);
    vdev->config_vector = ret ? VIRTIO_NO_VECTOR : vector;
    return ret;
}

static void virtio_pci_save_queue(DeviceState *d, int n, ZUVOFile *f)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    if (msix_present(&proxy->pci_dev)) {
        zuvo_put_be16(f, virtio_queue_vector(vdev, n));
    }
}

static int virtio_pci_load_queue(DeviceState *d, int n, ZUVOFile *f)
{
    VirtIOPCIProxy *proxy = to_virtio_pci_proxy(d);
    VirtIODevice *vdev = virtio_bus_get_device(&proxy->bus);
    uint16_t vector;
    int ret = virtio_pci_load_vector(proxy, f, &vector);
    if (ret) {
        return ret;
    }
    virtio_queue_set_vector(vdev, n, vector);
    return 0;
}

static const VMStateDescription vmstate_virtio_pci_modern_queue_state = {
    .name = "virtio_pci/modern_queue_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT16(num, VirtIOPCIQueue),
            VMSTATE_UNUSED(1),
            VMSTATE_BOOL(enabled, VirtIOPCIQueue),
            VMSTATE_UINT32_ARRAY(desc, VirtIOPCIQueue, 2),
            VMSTATE_UINT32_ARRAY(avail, VirtIOPCIQueue, 2),
            VMSTATE_UINT32_ARRAY(used, VirtIOPCIQueue, 2),
            VMSTATE_END_OF_LIST(),
        },
};

static bool virtio_pci_modern_state_features128_needed(void *opaque)
{
    auto *proxy = static_cast<VirtIOPCIProxy *>(opaque);
    return proxy->guest_features[2] || proxy->guest_features[3];
}

static const VMStateDescription vmstate_virtio_pci_modern_state_features128 = {
    .name = "virtio_pci/modern_state/features128",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = virtio_pci_modern_state_features128_needed,
    .fields =
        (const VMStateField[]){
            VMStateField{
                .name = "guest_features",
                .offset = offsetof(VirtIOPCIProxy, guest_features) + 2 * sizeof(uint32_t),
                .size = sizeof(uint32_t),
                .num = 2,
                .info = &vmstate_info_uint32,
                .flags = VMS_ARRAY,
            },
            VMSTATE_END_OF_LIST(),
        },
};

static bool virtio_pci_modern_state_needed(void *opaque)
{
    return virtio_pci_modern(static_cast<VirtIOPCIProxy *>(opaque));
}

static const VMStateDescription vmstate_virtio_pci_modern_state_sub = {
    .name = "virtio_pci/modern_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = virtio_pci_modern_state_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(dfselect, VirtIOPCIProxy),
            VMSTATE_UINT32(gfselect, VirtIOPCIProxy),
            VMStateField{
                .name = "guest_features",
                .offset = offsetof(VirtIOPCIProxy, guest_features),
                .size = sizeof(uint32_t),
                .num = 2,
                .info = &vmstate_info_uint32,
                .flags = VMS_ARRAY,
            },
            VMStateField{
                .name = "vqs",
                .offset = offsetof(VirtIOPCIProxy, vqs),
                .size = sizeof(VirtIOPCIQueue),
                .num = VIRTIO_QUEUE_MAX,
                .flags = VMS_STRUCT | VMS_ARRAY,
                .vmsd = &vmstate_virtio_pci_modern_queue_state,
            },
            VMSTATE_END_OF_LIST(),
        },
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_virtio_pci_modern_state_features128,
            nullptr,
        },
};

static const VMStateDescription vmstate_virtio_pci = {
    .name = "virtio_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_END_OF_LIST(),
        },
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_virtio_pci_modern_state_sub,
            nullptr,
        },
};

static bool virtio_pci_has_extra_state(DeviceState *)
{
    return true;
}

static void virtio_pci_save_extra_state(DeviceState *d, ZUVOFile *f)
{
    Error *err = nullptr;
    if (vmstate_save_state(f, &vmstate_virtio_pci, to_virtio_pci_proxy(d), nullptr, &err) < 0) {
        error_report_err(err);
    }
}

static int virtio_pci_load_extra_state(DeviceState *d, ZUVOFile *f)
{
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_virtio_pci, to_virtio_pci_proxy(d), 1, &err);
    if (ret < 0) {
        error_report_err(err);
    }
    return ret;
}

// ---- Types ------------------------------------------------------------------------------

static const Property virtio_pci_properties[] = {
    DEFINE_PROP_BIT("virtio-pci-bus-master-bug-migration", VirtIOPCIProxy, flags,
                    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT, false),
    DEFINE_PROP_BIT("modern-pio-notify", VirtIOPCIProxy, flags,
                    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT, false),
    DEFINE_PROP_BIT("page-per-vq", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT, false),
    DEFINE_PROP_BIT("ats", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_ATS_BIT, false),
    DEFINE_PROP_BIT("x-ats-page-aligned", VirtIOPCIProxy, flags,
                    VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT, true),
    DEFINE_PROP_BIT("x-pcie-pm-no-soft-reset", VirtIOPCIProxy, flags,
                    VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET_BIT, false),
    DEFINE_PROP_BIT("x-pcie-flr-init", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_INIT_FLR_BIT, true),
    DEFINE_PROP_BIT("aer", VirtIOPCIProxy, flags, VIRTIO_PCI_FLAG_AER_BIT, false),
};

static void virtio_pci_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    VirtioPCIClass *vpciklass = VIRTIO_PCI_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);

    device_class_set_props(dc, virtio_pci_properties);
    k->realize = virtio_pci_realize;
    k->exit = virtio_pci_exit;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = 0x00ff;
    device_class_set_parent_realize(dc, virtio_pci_dc_realize, &vpciklass->parent_dc_realize);
    rc->phases.hold = virtio_pci_bus_reset_hold;
    dc->sync_config = virtio_pci_sync_config;
}

static const TypeInfo virtio_pci_info = {
    .name = TYPE_VIRTIO_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(VirtIOPCIProxy),
    .abstract = true,
    .class_size = sizeof(VirtioPCIClass),
    .class_init = virtio_pci_class_init,
};

static const Property virtio_pci_generic_properties[] = {
    DEFINE_PROP_ON_OFF_AUTO("disable-legacy", VirtIOPCIProxy, disable_legacy, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BOOL("disable-modern", VirtIOPCIProxy, disable_modern, false),
};

static void virtio_pci_base_class_init(ObjectClass *klass, const void *data)
{
    auto *t = static_cast<const VirtioPCIDeviceTypeInfo *>(data);
    if (t->class_init) {
        t->class_init(klass, nullptr);
    }
}

static void virtio_pci_generic_class_init(ObjectClass *klass, const void *)
{
    device_class_set_props(DEVICE_CLASS(klass), virtio_pci_generic_properties);
}

static void virtio_pci_transitional_instance_init(Object *obj)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(obj);
    proxy->disable_legacy = ON_OFF_AUTO_OFF;
    proxy->disable_modern = false;
}

static void virtio_pci_non_transitional_instance_init(Object *obj)
{
    VirtIOPCIProxy *proxy = VIRTIO_PCI(obj);
    proxy->disable_legacy = ON_OFF_AUTO_ON;
    proxy->disable_modern = false;
}

void virtio_pci_types_register(const VirtioPCIDeviceTypeInfo *t)
{
    static const InterfaceInfo both_interfaces[] = {
        {.type = INTERFACE_PCIE_DEVICE},
        {.type = INTERFACE_CONVENTIONAL_PCI_DEVICE},
        {},
    };
    static const InterfaceInfo conventional_interfaces[] = {
        {.type = INTERFACE_CONVENTIONAL_PCI_DEVICE},
        {},
    };
    // The type table keeps its own copies of these records.
    g_autofree char *base_name =
        t->base_name ? nullptr : g_strdup_printf("%s-base-type", t->generic_name);
    TypeInfo base_type_info = {
        .name = t->base_name ? t->base_name : base_name,
        .parent = t->parent ? t->parent : TYPE_VIRTIO_PCI,
        .instance_size = t->instance_size,
        .instance_init = t->instance_init,
        .instance_finalize = t->instance_finalize,
        .abstract = true,
        .class_size = t->class_size,
        .class_init = virtio_pci_base_class_init,
        .class_data = t,
        .interfaces = t->interfaces,
    };
    TypeInfo generic_type_info = {
        .name = t->generic_name,
        .parent = base_type_info.name,
        .class_init = virtio_pci_generic_class_init,
        .interfaces = both_interfaces,
    };
    if (!t->base_name) {
        // No base name: the generic type carries the family's class set-up.
        assert(t->generic_name);
        base_type_info.class_init = virtio_pci_generic_class_init;
        base_type_info.class_data = nullptr;
        generic_type_info.class_init = virtio_pci_base_class_init;
        generic_type_info.class_data = t;
        assert(!t->non_transitional_name);
        assert(!t->transitional_name);
    }
    type_register_static(&base_type_info);
    if (t->generic_name) {
        type_register_static(&generic_type_info);
    }
    if (t->non_transitional_name) {
        TypeInfo info = {
            .name = t->non_transitional_name,
            .parent = base_type_info.name,
            .instance_init = virtio_pci_non_transitional_instance_init,
            .interfaces = both_interfaces,
        };
        type_register_static(&info);
    }
    if (t->transitional_name) {
        TypeInfo info = {
            .name = t->transitional_name,
            .parent = base_type_info.name,
            .instance_init = virtio_pci_transitional_instance_init,
            .interfaces = conventional_interfaces,
        };
        type_register_static(&info);
    }
}

unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues)
{
    // Bounded by the CPUs, the MSI-X table (one vector kept for
    // configuration changes) and the queue slots.
    unsigned cpus = current_machine ? (unsigned)current_machine->smp.cpus : 1;
    return MIN(MIN(cpus, PCI_MSIX_MAX_VECTORS - 1 - fixed_queues),
               (unsigned)VIRTIO_QUEUE_MAX - fixed_queues);
}

static void virtio_pci_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *bus_class = BUS_CLASS(klass);
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    bus_class->max_dev = 1;
    k->notify = virtio_pci_notify;
    k->save_config = virtio_pci_save_config;
    k->load_config = virtio_pci_load_config;
    k->save_queue = virtio_pci_save_queue;
    k->load_queue = virtio_pci_load_queue;
    k->save_extra_state = virtio_pci_save_extra_state;
    k->load_extra_state = virtio_pci_load_extra_state;
    k->has_extra_state = virtio_pci_has_extra_state;
    k->query_guest_notifiers = virtio_pci_query_guest_notifiers;
    k->set_guest_notifiers = virtio_pci_set_guest_notifiers;
    k->set_host_notifier_mr = virtio_pci_set_host_notifier_mr;
    k->vmstate_change = virtio_pci_vmstate_change;
    k->pre_plugged = virtio_pci_pre_plugged;
    k->device_plugged = virtio_pci_device_plugged;
    k->device_unplugged = virtio_pci_device_unplugged;
    k->query_nvectors = virtio_pci_query_nvectors;
    k->ioeventfd_enabled = virtio_pci_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_pci_ioeventfd_assign;
    k->queue_enabled = virtio_pci_queue_enabled;
    k->get_dma_as = virtio_pci_get_dma_as;
    k->iommu_enabled = virtio_pci_iommu_enabled;
}

static const TypeInfo virtio_pci_bus_info = {
    .name = TYPE_VIRTIO_PCI_BUS,
    .parent = TYPE_VIRTIO_BUS,
    .instance_size = sizeof(VirtioBusState),
    .class_size = sizeof(VirtioBusClass),
    .class_init = virtio_pci_bus_class_init,
};

static void virtio_pci_register_types(void)
{
    type_register_static(&virtio_pci_info);
    type_register_static(&virtio_pci_bus_info);
}

type_init(virtio_pci_register_types)
