// The hooks through which an IOMMU model below a PCI bus gives the functions
// their DMA address space and translation services, and the wrappers the
// functions call (each falls back when no IOMMU is there).
#pragma once

#include "hw/pci/pci.h"
#include "system/iommu.h"

typedef enum IOMMUPRIResponseCode {
    IOMMU_PRI_RESP_SUCCESS,
    IOMMU_PRI_RESP_INVALID_REQUEST,
    IOMMU_PRI_RESP_FAILURE,
} IOMMUPRIResponseCode;

typedef struct IOMMUPRIResponse {
    IOMMUPRIResponseCode response_code = IOMMU_PRI_RESP_SUCCESS;
    uint16_t prgi = 0;
} IOMMUPRIResponse;

typedef struct IOMMUPRINotifier IOMMUPRINotifier;
typedef void (*IOMMUPRINotify)(IOMMUPRINotifier *notifier, IOMMUPRIResponse *response);
struct IOMMUPRINotifier {
    IOMMUPRINotify notify = nullptr;
};

// A host IOMMU's view of a passed-through function: the bus and devfn its
// requests appear to come from, filled in when it is handed to the IOMMU.
typedef struct HostIOMMUDevice {
    PCIBus *aliased_bus = nullptr;
    int aliased_devfn = -1;
} HostIOMMUDevice;

typedef struct PCIIOMMUOps {
    bool (*supports_address_space)(PCIBus *bus, void *opaque, int devfn, Error **errp) = nullptr;
    AddressSpace *(*get_address_space)(PCIBus *bus, void *opaque, int devfn) = nullptr;
    bool (*set_iommu_device)(PCIBus *bus, void *opaque, int devfn, HostIOMMUDevice *dev,
                             Error **errp) = nullptr;
    void (*unset_iommu_device)(PCIBus *bus, void *opaque, int devfn) = nullptr;
    uint64_t (*get_viommu_flags)(void *opaque) = nullptr;
    uint64_t (*get_host_iommu_quirks)(uint32_t type, void *caps, uint32_t size) = nullptr;
    void (*get_iotlb_info)(void *opaque, uint8_t *addr_width, uint32_t *min_page_size) = nullptr;
    void (*init_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, IOMMUNotifier *n,
                                IOMMUNotify fn, void *user_opaque) = nullptr;
    void (*register_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                    IOMMUNotifier *n) = nullptr;
    void (*unregister_iotlb_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                      IOMMUNotifier *n) = nullptr;
    ssize_t (*ats_request_translation)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                       bool priv_req, bool exec_req, hwaddr addr, size_t length,
                                       bool no_write, IOMMUTLBEntry *result, size_t result_length,
                                       uint32_t *err_count) = nullptr;
    void (*pri_register_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid,
                                  IOMMUPRINotifier *notifier) = nullptr;
    void (*pri_unregister_notifier)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid) = nullptr;
    int (*pri_request_page)(PCIBus *bus, void *opaque, int devfn, uint32_t pasid, bool priv_req,
                            bool exec_req, hwaddr addr, bool lpig, uint16_t prgi, bool is_read,
                            bool is_write) = nullptr;
    uint64_t (*get_msi_direct_gpa)(PCIBus *bus, void *opaque, int devfn) = nullptr;
} PCIIOMMUOps;

// No PASID: the request is not tied to a process address space.
#define PCI_NO_PASID UINT32_MAX

void pci_setup_iommu(PCIBus *bus, const PCIIOMMUOps *ops, void *opaque);
[[nodiscard]] bool pci_setup_iommu_per_bus(PCIBus *bus, const PCIIOMMUOps *ops, void *opaque,
                                           Error **errp);
// The bus whose hooks serve DEV and the bus and devfn its requests appear
// to come from; the result says whether that is another function's.
bool pci_device_get_iommu_bus_devfn(PCIDevice *dev, PCIBus **piommu_bus, PCIBus **aliased_bus,
                                    int *aliased_devfn);
bool pci_bus_bypass_iommu(PCIBus *bus);
// Whether the IOMMU above DEV accepts it (realize asks before registering).
bool pci_device_iommu_supports_address_space(PCIDevice *dev, Error **errp);

bool pci_device_iommu_msi_direct_gpa(PCIDevice *dev, hwaddr *out_doorbell);
uint64_t pci_device_get_viommu_flags(PCIDevice *dev);
// Hands the host IOMMU device HIOD of DEV to the IOMMU above it (true when
// there is none to refuse it), and takes it back.
bool pci_device_set_iommu_device(PCIDevice *dev, HostIOMMUDevice *hiod, Error **errp);
void pci_device_unset_iommu_device(PCIDevice *dev);
// The quirks the IOMMU above DEV sees in host IOMMU capabilities CAPS
// (SIZE bytes of kind TYPE); 0 without such an IOMMU.
uint64_t pci_device_get_host_iommu_quirks(PCIDevice *dev, uint32_t type, void *caps,
                                          uint32_t size);
int pci_iommu_get_iotlb_info(PCIDevice *dev, uint8_t *addr_width, uint32_t *min_page_size);
int pci_iommu_init_iotlb_notifier(PCIDevice *dev, IOMMUNotifier *n, IOMMUNotify fn, void *opaque);
int pci_iommu_register_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IOMMUNotifier *n);
int pci_iommu_unregister_iotlb_notifier(PCIDevice *dev, uint32_t pasid, IOMMUNotifier *n);
ssize_t pci_ats_request_translation(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req,
                                    hwaddr addr, size_t length, bool no_write,
                                    IOMMUTLBEntry *result, size_t result_length,
                                    uint32_t *err_count);
int pci_pri_register_notifier(PCIDevice *dev, uint32_t pasid, IOMMUPRINotifier *notifier);
void pci_pri_unregister_notifier(PCIDevice *dev, uint32_t pasid);
int pci_pri_request_page(PCIDevice *dev, uint32_t pasid, bool priv_req, bool exec_req, hwaddr addr,
                         bool lpig, uint16_t prgi, bool is_read, bool is_write);
