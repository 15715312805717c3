// Hypervisor accelerators and in-kernel interrupt routing do not exist in
// this program; their entry points refuse or do nothing, so that shared code
// can call them unconditionally.
#include "util/osdep.h"
#include "accel/accel-stubs.h"
#include "util/error.h"

void kvm_flush_coalesced_mmio_buffer(void) {}
void kvm_init_irq_routing(void *) {}
void kvm_irqchip_release_virq(void *, int) {}
void kvm_irqchip_commit_routes(void *) {}
void kvm_irqchip_add_change_notifier(Notifier *) {}
void kvm_irqchip_remove_change_notifier(Notifier *) {}
void kvm_irqchip_change_notify(void) {}
void kvm_vmfd_add_change_notifier(Notifier *) {}
void kvm_vmfd_remove_change_notifier(Notifier *) {}
void kvm_vcpufd_add_change_notifier(Notifier *) {}
void kvm_vcpufd_remove_change_notifier(Notifier *) {}

bool kvm_has_sync_mmu(void)
{
    return false;
}

bool kvm_arm_supports_user_irq(void)
{
    return false;
}

bool kvm_dirty_ring_enabled(void)
{
    return false;
}

bool kvm_hwpoisoned_mem(void)
{
    return false;
}

bool kvm_private_memory_attribute_supported(void)
{
    return false;
}

unsigned int kvm_get_max_memslots(void)
{
    return 0;
}

unsigned int kvm_get_free_memslots(void)
{
    return 0;
}

uint32_t kvm_dirty_ring_size(void)
{
    return 0;
}

int kvm_on_sigbus_vcpu(CPUState *, int, void *)
{
    return 1;
}

int kvm_on_sigbus(int, void *)
{
    return 1;
}

int kvm_irqchip_add_msi_route(KVMRouteChange *, int, PCIDevice *)
{
    return -ENOSYS;
}

int kvm_irqchip_update_msi_route(void *, int, const MSIMessage *, PCIDevice *)
{
    return -ENOSYS;
}

int kvm_irqchip_add_irqfd_notifier_gsi(void *, EventNotifier *, EventNotifier *, int)
{
    return -ENOSYS;
}

int kvm_irqchip_remove_irqfd_notifier_gsi(void *, EventNotifier *, int)
{
    return -ENOSYS;
}

int kvm_create_guest_memfd(uint64_t, uint64_t, Error **errp)
{
    error_setg(errp, "KVM is not enabled");
    return -ENOSYS;
}

int mshv_irqchip_add_msi_route(int, PCIDevice *)
{
    return -ENOSYS;
}

int mshv_irqchip_update_msi_route(int, const MSIMessage *, PCIDevice *)
{
    return -ENOSYS;
}

int mshv_irqchip_add_irqfd_notifier_gsi(const EventNotifier *, const EventNotifier *, int)
{
    return -ENOSYS;
}

int mshv_irqchip_remove_irqfd_notifier_gsi(const EventNotifier *, int)
{
    return -ENOSYS;
}

void mshv_irqchip_release_virq(int) {}
void mshv_irqchip_commit_routes(void) {}

// ---- In-kernel interrupt routing of the accelerator in use --------------------

int accel_irqchip_add_msi_route(KVMRouteChange *, int, PCIDevice *)
{
    return -ENOSYS;
}

int accel_irqchip_update_msi_route(int, const MSIMessage *, PCIDevice *)
{
    return -ENOSYS;
}

int accel_irqchip_add_irqfd_notifier_gsi(EventNotifier *, EventNotifier *, int)
{
    return -ENOSYS;
}

int accel_irqchip_remove_irqfd_notifier_gsi(EventNotifier *, int)
{
    return -ENOSYS;
}

void accel_irqchip_commit_route_changes(KVMRouteChange *c)
{
    c->changes = 0;
}

void accel_irqchip_commit_routes(void) {}
void accel_irqchip_release_virq(int) {}

KVMRouteChange accel_irqchip_begin_route_changes(void)
{
    fprintf(stderr, "can't initiate route change, no accel irqchip available\n");
    abort();
}

bool kvm_allowed = false;
