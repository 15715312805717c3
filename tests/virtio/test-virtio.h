// A test-only virtio device ("virtio-test-device", VirtIO id 4) that records
// what the transport and the driver do to it, serves echo queues (each
// request's driver-readable bytes are copied into its device-writable
// buffers) and, with an I/O thread, serves its queues there as a block
// device does; and its PCI family ("virtio-test-pci" and siblings).
#pragma once

#include "hw/virtio/virtio-pci.h"
#include "backends/iothread.h"

#include <atomic>
#include <vector>

#define TYPE_VIRTIO_TEST_DEVICE "virtio-test-device"
#define TYPE_VIRTIO_TEST_PCI_BASE "virtio-test-pci-base"
#define TYPE_VIRTIO_TEST_PCI "virtio-test-pci"
#define TYPE_VIRTIO_TEST_PCI_TRANSITIONAL "virtio-test-pci-transitional"
#define TYPE_VIRTIO_TEST_PCI_NON_TRANSITIONAL "virtio-test-pci-non-transitional"
// A family registered without a base name (its base is "<generic>-base-type").
#define TYPE_VIRTIO_TEST_PCI_NOBASE "virtio-test-nobase-pci"

#define VIRTIO_ID_TEST 4
// What bad_features answers.
#define VIRTIO_TEST_BAD_FEATURES (1u << VIRTIO_F_ANY_LAYOUT)

typedef struct VirtIOTestDevice {
    VirtIODevice parent_obj = {};
    // Properties.
    uint32_t config_size = 0;
    uint32_t num_queues = 0;
    uint32_t queue_size = 0;
    uint64_t features_hi = 0;    // offered in word 1 (bits 64-127)
    uint64_t features_extra = 0; // offered in word 0 besides the common ones
    char *iothread_id = nullptr;
    // Recordings.
    unsigned get_config_calls = 0;
    unsigned set_config_calls = 0;
    unsigned reset_calls = 0;
    unsigned set_features_calls = 0;
    uint64_t told_features[2] = {};
    std::vector<uint8_t> *status_seen = nullptr;
    std::vector<int> *queue_enabled = nullptr;
    std::vector<int> *queue_reset = nullptr;
    int validate_result = 0;
    int set_status_result = 0;
    std::atomic<unsigned> requests = 0;
    std::atomic<unsigned> handler_runs = 0;
    std::atomic<unsigned> handler_done = 0; // runs that have also notified
    std::atomic<bool> served_in_iothread = false;
    std::atomic<bool> served_off_iothread = false;
    bool masked[VIRTIO_QUEUE_MAX + 1] = {};
    // I/O-thread mode.
    IOThread *iothread = nullptr;
    bool dataplane_started = false;
} VirtIOTestDevice;

DECLARE_INSTANCE_CHECKER(VirtIOTestDevice, VIRTIO_TEST_DEVICE, TYPE_VIRTIO_TEST_DEVICE)

typedef struct VirtIOTestPCI {
    VirtIOPCIProxy parent_obj = {};
    VirtIOTestDevice vdev = {};
} VirtIOTestPCI;

void virtio_test_register_types(void);
// Hooks a test installs in the class in place of the 128-bit feature hook
// and to support guest-notifier masking.
void virtio_test_set_features(VirtIODevice *vdev, uint64_t val);
void virtio_test_guest_notifier_mask(VirtIODevice *vdev, int n, bool mask);
