// The virtio diagnostic commands' decoders and device lookup, shared by the
// management commands and the human monitor's items.
#pragma once

#include "hw/virtio/virtio.h"
#include "zapi/zapi-types-virtio.h"

// One named bit (or, in the status table, mask) of a decoding table; a
// table ends with a virtio_bit of -1.
typedef struct zmp_virtio_feature_map_t {
    int virtio_bit;
    const char *feature_desc;
} zmp_virtio_feature_map_t;

// The device-feature table of DEVICE_ID; an id no device of this system can
// have is a broken invariant.
const zmp_virtio_feature_map_t *zmp_virtio_device_feature_map(uint16_t device_id);

// Decoders: each set bit that a table names puts its text in front of the
// list (so lists come out in the reverse of table order); the bits left
// over are reported as unknown.
VirtioDeviceStatus *zmp_decode_status(uint8_t bitmap);
VhostDeviceProtocols *zmp_decode_protocols(uint64_t bitmap);
// BITMAP holds VIRTIO_FEATURES_NU64S words, bits 0-63 first.
VirtioDeviceFeatures *zmp_decode_features(uint16_t device_id, const uint64_t *bitmap);

// The realized virtio device at the object path PATH, or null.
VirtIODevice *zmp_find_virtio_device(const char *path);
