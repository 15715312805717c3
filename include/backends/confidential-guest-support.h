// The abstract "confidential-guest-support" type a machine links to for
// memory encryption.  No technology is registered here; the base refuses
// every service with a clear error.
#pragma once

#include "exec/hwaddr.h"
#include "zom/object.h"

#define TYPE_CONFIDENTIAL_GUEST_SUPPORT "confidential-guest-support"

// No value means "none": a zeroed variable reads as plain SEV, so callers have to set the platform
// explicitly.
typedef enum ConfidentialGuestPlatformType {
    CGS_PLATFORM_SEV = 0,
    CGS_PLATFORM_SEV_ES = 1,
    CGS_PLATFORM_SEV_SNP = 2,
} ConfidentialGuestPlatformType;

typedef enum ConfidentialGuestPageType {
    CGS_PAGE_TYPE_NORMAL = 0,
    CGS_PAGE_TYPE_VMSA = 1,
    CGS_PAGE_TYPE_ZERO = 2,
    CGS_PAGE_TYPE_UNMEASURED = 3,
    CGS_PAGE_TYPE_SECRETS = 4,
    CGS_PAGE_TYPE_CPUID = 5,
    CGS_PAGE_TYPE_REQUIRED_MEMORY = 6,
} ConfidentialGuestPageType;

typedef enum ConfidentialGuestMemoryType {
    CGS_MEM_RAM = 0,
    CGS_MEM_RESERVED = 1,
    CGS_MEM_ACPI = 2,
    CGS_MEM_NVS = 3,
    CGS_MEM_UNUSABLE = 4,
} ConfidentialGuestMemoryType;

// One guest-physical range starting at gpa: gpa 0x100000 with size 0x1000 ends at 0x100fff. A
// default entry is an empty RAM range at address 0.
typedef struct ConfidentialGuestMemoryMapEntry {
    uint64_t gpa = 0;
    uint64_t size = 0;
    ConfidentialGuestMemoryType type = CGS_MEM_RAM;
} ConfidentialGuestMemoryMapEntry;

typedef struct ConfidentialGuestSupport {
    // Kept first so that a pointer to this struct is also a valid Object pointer.
    Object parent = {};
    bool require_guest_memfd = false;
    bool ready = false; // set by a technology once the guest may run
} ConfidentialGuestSupport;

typedef struct ConfidentialGuestSupportClass {
    ObjectClass parent = {};
    int (*kvm_init)(ConfidentialGuestSupport *cgs, Error **errp) = nullptr;
    int (*kvm_reset)(ConfidentialGuestSupport *cgs, Error **errp) = nullptr;
    // Takes no errp, so a false result carries no reason and the caller has to word its own error.
    bool (*check_support)(ConfidentialGuestPlatformType platform, uint16_t platform_version,
                          uint8_t highest_vtl, uint64_t shared_gpa_boundary) = nullptr;
    // Unlike the two KVM hooks, this and the hooks below get no object pointer; an implementation
    // has to find its instance by itself.
    int (*set_guest_state)(hwaddr gpa, uint8_t *ptr, uint64_t len,
                           ConfidentialGuestPageType memory_type, uint16_t cpu_index,
                           Error **errp) = nullptr;
    int (*set_guest_policy)(ConfidentialGuestPlatformType policy_type, uint64_t policy,
                            Error **errp) = nullptr;
    int (*get_guest_policy)(ConfidentialGuestPlatformType policy_type, uint64_t *policy,
                            Error **errp) = nullptr;
    // Two separate buffers, each with its own length, as the bare pointers carry none.
    int (*set_id_block)(const uint8_t *id_block, uint32_t id_block_len, const uint8_t *id_auth,
                        uint32_t id_auth_len, Error **errp) = nullptr;
    // Yields the map one entry per call, selected by index, into a record the caller provides.
    int (*get_mem_map_entry)(int index, ConfidentialGuestMemoryMapEntry *entry,
                             Error **errp) = nullptr;
    // A class-wide flag, not a hook: it is shared by every instance and stays false unless a
    // technology's class sets it.
    bool can_rebuild_guest_state = false;
} ConfidentialGuestSupportClass;

DECLARE_OBJ_CHECKERS(ConfidentialGuestSupport, ConfidentialGuestSupportClass,
                     CONFIDENTIAL_GUEST_SUPPORT, TYPE_CONFIDENTIAL_GUEST_SUPPORT)
