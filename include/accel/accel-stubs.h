// Entry points of hypervisor accelerators and of in-kernel interrupt
// routing, which this program does not contain: they refuse with -ENOSYS or
// do nothing, and every capability query answers no.
#pragma once

#include "util/osdep.h"

typedef struct Notifier Notifier;
typedef struct EventNotifier EventNotifier;
typedef struct CPUState CPUState;
typedef struct MSIMessage MSIMessage;
typedef struct PCIDevice PCIDevice;
typedef struct Error Error;
typedef struct KVMRouteChange {
    void *s = nullptr;
    int changes = 0;
} KVMRouteChange;

void kvm_flush_coalesced_mmio_buffer(void);
void kvm_init_irq_routing(void *s);
void kvm_irqchip_release_virq(void *s, int virq);
void kvm_irqchip_commit_routes(void *s);
void kvm_irqchip_add_change_notifier(Notifier *n);
void kvm_irqchip_remove_change_notifier(Notifier *n);
void kvm_irqchip_change_notify(void);
void kvm_vmfd_add_change_notifier(Notifier *n);
void kvm_vmfd_remove_change_notifier(Notifier *n);
void kvm_vcpufd_add_change_notifier(Notifier *n);
void kvm_vcpufd_remove_change_notifier(Notifier *n);
bool kvm_has_sync_mmu(void);
bool kvm_arm_supports_user_irq(void);
bool kvm_dirty_ring_enabled(void);
bool kvm_hwpoisoned_mem(void);
bool kvm_private_memory_attribute_supported(void);
unsigned int kvm_get_max_memslots(void);
unsigned int kvm_get_free_memslots(void);
uint32_t kvm_dirty_ring_size(void);
int kvm_on_sigbus_vcpu(CPUState *cpu, int code, void *addr);
int kvm_on_sigbus(int code, void *addr);
int kvm_irqchip_add_msi_route(KVMRouteChange *c, int vector, PCIDevice *dev);
int kvm_irqchip_update_msi_route(void *s, int virq, const MSIMessage *msg, PCIDevice *dev);
int kvm_irqchip_add_irqfd_notifier_gsi(void *s, EventNotifier *n, EventNotifier *rn, int virq);
int kvm_irqchip_remove_irqfd_notifier_gsi(void *s, EventNotifier *n, int virq);
int kvm_create_guest_memfd(uint64_t size, uint64_t flags, Error **errp);

int mshv_irqchip_add_msi_route(int vector, PCIDevice *dev);
int mshv_irqchip_update_msi_route(int virq, const MSIMessage *msg, PCIDevice *dev);
int mshv_irqchip_add_irqfd_notifier_gsi(const EventNotifier *n, const EventNotifier *rn, int virq);
int mshv_irqchip_remove_irqfd_notifier_gsi(const EventNotifier *n, int virq);
void mshv_irqchip_release_virq(int virq);
void mshv_irqchip_commit_routes(void);

// In-kernel interrupt routing of the accelerator in use: none exists.
// Whether MSI messages can be routed to event notifiers in the kernel: never.
inline constexpr bool kvm_msi_via_irqfd_allowed = false;
inline constexpr bool mshv_allowed = false;
int accel_irqchip_add_msi_route(KVMRouteChange *c, int vector, PCIDevice *dev);
int accel_irqchip_update_msi_route(int vector, const MSIMessage *msg, PCIDevice *dev);
int accel_irqchip_add_irqfd_notifier_gsi(EventNotifier *n, EventNotifier *rn, int virq);
int accel_irqchip_remove_irqfd_notifier_gsi(EventNotifier *n, int virq);
void accel_irqchip_commit_route_changes(KVMRouteChange *c);
void accel_irqchip_commit_routes(void);
void accel_irqchip_release_virq(int virq);
// Aborts: a route change needs an in-kernel interrupt controller.
[[noreturn]] KVMRouteChange accel_irqchip_begin_route_changes(void);

// The accelerator blocker: operations that call into a hypervisor count
// themselves in, and an inhibitor waits until none is in progress.
void accel_blocker_init(void);
void accel_ioctl_begin(void);
void accel_ioctl_end(void);
void accel_cpu_ioctl_begin(CPUState *cpu);
void accel_cpu_ioctl_end(CPUState *cpu);
void accel_ioctl_inhibit_begin(void);
void accel_ioctl_inhibit_end(void);
