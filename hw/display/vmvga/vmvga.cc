// The vmvga PCI function: type and class, realize, unrealize and reset, the
// capability words per vgpu generation, the backdoor's capability answer,
// the GART aperture over BAR1 and the device lock.
//
// Quirks kept on purpose: BAR0 takes 4-byte accesses only (unaligned ones
// too), as the interface's drivers issue them; the adapter's own window at
// 0xA0000 sits above the VGA core's and the core's chain-4 alias stays off,
// so every legacy access can be redirected to the shadow; VRAM, the FIFO
// RAM and the console survive a reset.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/vga/draw.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/boards.h"
#include "hw/core/resettable.h"
#include "hw/i386/vmport.h"
#include "exec/cpu-common.h"
#include "system/address-spaces.h"
#include "system/iommu.h"
#include "system/ramblock.h"
#include "ui/console.h"
#include "ui/surface.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/timer.h"

#include <string_view>

// Wires an emulated SVGA display adapter into the PCI bus and the machine. Realize validates the
// options, fills config space and BAR0, then has vmsvga_init build the VGA core, FIFO RAM, bottom
// halves and timers; after that the renderer comes up, the capability answer is offered to vmport,
// and BAR1 and BAR2 are registered. Unrealize and reset quiesce the command queue and the 3D state
// under the device lock, which is a no-op without TCG. The chip state is embedded in the PCI
// device, so this conversion is plain pointer arithmetic, valid only for a chip that lives there.
pci_vmsvga_state_s *vmsvga_pci_of(vmsvga_state_s *s)
{
    return reinterpret_cast<pci_vmsvga_state_s *>(reinterpret_cast<char *>(s) -
                                                  offsetof(pci_vmsvga_state_s, chip));
}
// offsetof is only guaranteed for standard-layout types, and both the chip-to-device conversion
// and the vmport notifier depend on it. A virtual method or a non-standard-layout member added to
// the struct stops the build here.
static_assert(std::is_standard_layout_v<pci_vmsvga_state_s>);

// ---- Capabilities ----

bool vmsvga_vgpu_parse(const char *value, vmsvga_vgpu_generation_e *out)
{
    // Rows match on the whole string, so "1" does not pass for "10". "auto" and "11" give the same
    // generation.
    static constexpr struct {
        std::string_view text;
        vmsvga_vgpu_generation_e generation;
    } table[] = {{"auto", VMSVGA_VGPU_11},
                 {"9", VMSVGA_VGPU_9},
                 {"10", VMSVGA_VGPU_10},
                 {"11", VMSVGA_VGPU_11}};
    // An unset "vgpu" property arrives as null and counts as "auto".
    if (!value) {
        *out = VMSVGA_VGPU_11;
        return true;
    }
    for (const auto &row : table) {
        if (row.text == value) {
            *out = row.generation;
            return true;
        }
    }
    // *out stays unwritten on failure, so a caller must check the result before reading it.
    return false;
}

// Generation 9 has its DX flag cleared by vmsvga_vgpu_apply. This test lets
// vmsvga_command_buffers_capable tell that deliberate case from a 3D renderer that merely lacks
// DX.
bool vmsvga_vgpu9_modern_3d_capable(vmsvga_state_s *s)
{
    return s->svga3d_capable && s->vgpu_generation == VMSVGA_VGPU_9;
}

bool vmsvga_command_buffers_capable(vmsvga_state_s *s)
{
    // Without a layer that serves guest-backed objects on the CPU, or with
    // "x-guest-backed" turned off (it is on by default), the adapter
    // advertises the pre-guest-backed device, so a driver uses the FIFO,
    // GMR2 and screen objects instead.
    if (!vmsvga3d_get_layer()->guest_backed || !s->enable_guest_backed) {
        return false;
    }
    // Past the first test, only one combination is refused: 3D without DX on generation 10 or 11.
    // For example, 3D on, DX off and vgpu 11 gives false, the same with vgpu 9 gives true, and 3D
    // off gives true for any generation.
    return !(s->svga3d_capable && !s->svga3d_dx_capable && !vmsvga_vgpu9_modern_3d_capable(s));
}

// Computed afresh from the current flags on every call, so the answer is final only once realize
// has run vmsvga_vgpu_apply. The vmport answer for type 0 comes from here too, which keeps the two
// in step.
uint32_t vmsvga_get_capabilities(vmsvga_state_s *s)
{
    uint32_t caps = SVGA_CAPS_ALWAYS;
    if (s->svga3d_capable) {
        caps |= SVGA_CAP_3D;
    }
    if (vmsvga_command_buffers_capable(s)) {
        caps |= SVGA_CAPS_GUEST_BACKED;
    }
    if (s->svga3d_dx_capable) {
        caps |= SVGA_CAP_DX;
    }
    return caps;
}

// Zero whenever the guest-backed capabilities are withheld from the first word. With them and DX
// present, generation 10 yields BASE and DX2, and generation 11 adds DX3; generation 9 yields BASE
// alone, because its DX flag has been cleared.
uint32_t vmsvga_get_cap2(vmsvga_state_s *s)
{
    if (!vmsvga_command_buffers_capable(s)) {
        return 0;
    }
    uint32_t cap2 = SVGA_CAP2_BASE;
    if (s->svga3d_dx_capable) {
        cap2 |= SVGA_CAP2_DX2;
        if (s->vgpu_generation == VMSVGA_VGPU_11) {
            cap2 |= SVGA_CAP2_DX3;
        }
    }
    return cap2;
}

// opaque is the chip state handed over at registration. Type 0 returns the capability word, type 1
// the FIFO capabilities and type 2 a 3D value that is zero without 3D. For other types it returns
// false and leaves *value untouched.
bool vmsvga_vmport_get_capabilities(void *opaque, uint32_t type, uint32_t *value)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    uint32_t v;
    switch (type) {
    case 0:
        v = vmsvga_get_capabilities(s);
        break;
    case 1:
        v = s->fc;
        break;
    case 2:
        v = s->svga3d_capable ? 0x20001 : 0;
        break;
    default:
        vmsvga_trace_line("VMVGA-VMPORT-CAPS type=%u result=unsupported\n", type);
        return false;
    }
    *value = v;
    vmsvga_trace_line("VMVGA-VMPORT-CAPS type=%u value=0x%08x\n", type, v);
    return true;
}

// Sets only the cached values. Reset calls this before vmsvga_publish_fifo_registers, so that the
// publishing step runs with the defaults in place.
void vmsvga_set_fifo_capabilities(vmsvga_state_s *s)
{
    s->fc = SVGA_FIFO_CAPS_DEFAULT;
    s->ff = 0;
}

// ---- GART aperture ----

IOMMUTLBEntry vmsvga_gart_iommu_translate(IOMMUMemoryRegion *iommu_mr, hwaddr addr,
                                          IOMMUAccessFlags, int)
{
    auto *gart = reinterpret_cast<VMSVGAGartIOMMUMemoryRegion *>(iommu_mr);
    // Translation works on whole 4 KiB pages: address 0x5123 gives page 0x5000, mask 0xfff and
    // table index 5. The memory core adds the offset 0x123 back itself.
    hwaddr page = addr & ~(hwaddr)4095;
    IOMMUTLBEntry entry = {};
    entry.iova = page;
    entry.addr_mask = 4095;
    pci_vmsvga_state_s *d = gart->pci_vmsvga;
    // The back pointer is filled in only after the region has been initialised. Until then a
    // translation grants no access instead of following a null pointer.
    if (!d) {
        entry.target_as = &address_space_memory;
        entry.translated_addr = 0;
        entry.perm = IOMMU_NONE;
        return entry;
    }
    uint64_t gpa = UINT64_MAX;
    // Unrealize swaps the table out under this same lock before freeing it. Pointer, count and
    // entry must therefore be read in one critical section; only the copied address is used
    // afterwards.
    zuvo_spin_lock(&d->gart_iommu_lock);
    uint64_t index = addr / 4096;
    if (d->gart_iommu_gpas && index < d->gart_iommu_page_count) {
        gpa = d->gart_iommu_gpas[index];
    }
    zuvo_spin_unlock(&d->gart_iommu_lock);
    entry.perm = IOMMU_RW;
    // UINT64_MAX marks a page without a GART mapping, and is also what remains when there is no
    // table or the index is past its end.
    if (gpa != UINT64_MAX) {
        entry.target_as = &address_space_memory;
        entry.translated_addr = gpa;
    } else {
        // Unmapped pages fall through to VRAM at the same offset. The target is the address space
        // rooted directly at VRAM, not BAR1, so the access does not come back through this
        // translation.
        entry.target_as = &d->bar1_vram_as;
        entry.translated_addr = page;
    }
    return entry;
}

namespace
{
// Matches the 4095 mask that translate returns; the two have to change together.
uint64_t vmsvga_gart_iommu_get_min_page_size(IOMMUMemoryRegion *)
{
    return 4096;
}
// Translate ignores the transaction attributes, so one index serves every access and the count
// below is 1.
int vmsvga_gart_iommu_attrs_to_index(IOMMUMemoryRegion *, MemTxAttrs)
{
    return 0;
}
int vmsvga_gart_iommu_num_indexes(IOMMUMemoryRegion *)
{
    return 1;
}

void vmsvga_gart_iommu_class_init(ObjectClass *klass, const void *)
{
    IOMMUMemoryRegionClass *imrc = reinterpret_cast<IOMMUMemoryRegionClass *>(klass);
    imrc->translate = vmsvga_gart_iommu_translate;
    imrc->get_min_page_size = vmsvga_gart_iommu_get_min_page_size;
    imrc->attrs_to_index = vmsvga_gart_iommu_attrs_to_index;
    imrc->num_indexes = vmsvga_gart_iommu_num_indexes;
}
} // namespace

// ---- Device lock ----

bool vmsvga_device_lock_active(const vmsvga_state_s *s)
{
    // Under other accelerators both lock functions do nothing. The second condition makes them
    // harmless before vmsvga_init has created the mutex and after unrealize has destroyed it.
    return tcg_allowed && s->device_lock_initialized;
}

void vmsvga_io_lock(vmsvga_state_s *s)
{
    if (!vmsvga_device_lock_active(s)) {
        return;
    }
    // While the flag shows the BZL released, the thread counts itself in io_waiters before it
    // blocks, so that waiting threads are visible to others. It takes itself off the count once it
    // holds the mutex.
    if (s->bzl_released.load(std::memory_order_acquire)) {
        s->io_waiters.fetch_add(1, std::memory_order_acq_rel);
        zuvo_mutex_lock(&s->device_lock);
        s->io_waiters.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        zuvo_mutex_lock(&s->device_lock);
    }
    // Set after the mutex is taken and cleared before it is given back, so the flag is true only
    // while some thread holds the lock through these functions.
    s->device_lock_owned.store(true, std::memory_order_release);
}

void vmsvga_io_unlock(vmsvga_state_s *s)
{
    if (!vmsvga_device_lock_active(s)) {
        return;
    }
    s->device_lock_owned.store(false, std::memory_order_release);
    zuvo_mutex_unlock(&s->device_lock);
}

// ---- Life cycle ----

namespace
{
constexpr uint8_t kPciCapVendorSpecific = 0x09;

const MemoryRegionOps vmsvga_io_ops = {
    .read = vmsvga_io_read,
    .write = vmsvga_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = true},
};

// The one-byte implementation size makes the memory core split wider guest accesses, so the
// handlers see single bytes in ascending address order.
const MemoryRegionOps vmsvga_legacy_vga_ops = {
    .read = vmsvga_legacy_vga_read,
    .write = vmsvga_legacy_vga_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Steps common to realize and reset: the register defaults.
void vmsvga_register_defaults(vmsvga_state_s *s)
{
    // Covers the values that realize and reset share. Enable, config, hidden, index, the scratch
    // registers and the FIFO size are not touched here; reset handles those itself.
    s->new_width = s->new_height = 0;
    s->new_depth = 32;
    s->active_valid = false;
    s->active_width = s->active_height = s->active_depth = s->active_stride = 0;
    s->num_gd = 1;
    s->disp_prim = s->disp_x = s->disp_y = s->disp_width = s->disp_height = 0;
    s->devcap_val = s->gmrdesc = s->gmrid = s->gmrpage = s->traces = 0;
    s->cmd_low = s->cmd_high = s->cmd_prepend_low = s->cmd_prepend_high = 0;
    s->guest = 0;
    s->svgaid = SVGA_ID_2;
    s->thread = 0;
    s->sync.store(0);
    s->cb_queue_depth_max = 0;
    s->cb_queue_drains = 0;
    s->irq_mask = s->irq_status = s->display_id = s->pitchlock = 0;
    s->cursor = s->cursor_x = s->cursor_y = s->cursor_on = 0;
    s->cursor_x_valid = s->cursor_y_valid = s->cursor_id_pending = false;
    s->mob_cursor_active = false;
    s->active_cursor = s->active_cursor_x = s->active_cursor_y = s->active_cursor_on = 0;
    s->active_cursor_position_valid = false;
    // The one flag here that starts out true: the cursor state has just been replaced, so whatever
    // was shown before counts as stale.
    s->cursor_dirty = true;
    s->damage_count = 0;
    s->fence = s->fence_goal = 0;
    s->invalidated = s->svga_surface_bound = false;
}

void vmsvga_handoff_clear(vmsvga_state_s *s)
{
    s->legacy_handoff_active = false;
    s->legacy_handoff_rebind = false;
    s->legacy_handoff_timeout_armed = false;
    s->legacy_handoff_hold_frames = 0;
}

// Builds the chip in numbered steps whose order matters: lock and guard come before the bottom
// halves, and the VGA core before the window and the VRAM renaming that build on it. A VGA core
// failure ends the process, so realize has no partly built chip to undo.
void vmsvga_init(pci_vmsvga_state_s *d, vmsvga_state_s *s, PCIBus *bus, Error **errp)
{
    DeviceState *dev = DEVICE(d);
    // Step 4.
    s->scratch_size = VMSVGA_SCRATCH_SIZE;
    memset(s->scratch, 0, sizeof(s->scratch));
    memset(s->cursor_cache, 0, sizeof(s->cursor_cache));
    memset(s->cursor_source, 0, sizeof(s->cursor_source));
    s->mob_cursor_cache = nullptr;
    s->mob_cursor_source = nullptr;
    s->mob_cursor_migration = {};
    // Step 5.
    s->vga.con = zuvo_graphic_console_create(dev, 0, &vmsvga_ops, s);
    s->hidden = false;
    // Step 6.
    s->fifo_size = SVGA_FIFO_SIZE;
    zuvo_mutex_init(&s->device_lock);
    // From here on vmsvga_io_lock really locks under TCG.
    s->device_lock_initialized = true;
    s->device_lock_owned.store(false);
    s->bzl_released.store(false);
    s->gbo_has_non_direct = false;
    // Handing the device's own guard to both bottom halves extends the protection to them: DMA
    // they start cannot re-enter this device's MMIO handlers.
    s->reentrancy_guard = &dev->mem_reentrancy_guard;
    s->fifo_stop_deferred = false;
    s->saved_engaged_in_io = false;
    s->io_waiters.store(0);
    // Step 7.
    s->fifo_bh = zuvo_bh_new_full(vmsvga_fifo_bh, s, "vmsvga_fifo_bh", s->reentrancy_guard);
    s->cb_bh = zuvo_bh_new_full(vmsvga3d_command_buffer_bh, s, "vmsvga3d_command_buffer_bh",
                                s->reentrancy_guard);
    // Both timers run on the virtual clock, which stands still while the machine is paused. The
    // start timer, in nanoseconds, shares its callback with cb_bh, so command buffer work can
    // begin from either.
    s->cb_retry_timer = timer_new_ms(ZUVO_CLOCK_VIRTUAL, vmsvga3d_command_buffer_retry_timer, s);
    s->cb_start_timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, vmsvga3d_command_buffer_bh, s);
    // Step 8.
    s->trace_display_path = 0;
    s->trace_frame_id = 0;
    vmsvga_trace_gmr2_clear(s);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_reset(s);
    }
    // Step 9.
    memory_region_init_ram(&s->fifo_ram, OBJECT(d), "vmvga.fifo", s->fifo_size, &error_fatal);
    // A direct host pointer into the RAM that realize later exposes as BAR2, so guest and device
    // work on the same bytes.
    s->fifo = static_cast<uint32_t *>(memory_region_get_ram_ptr(&s->fifo_ram));
    // Step 10.
    if (!vga_common_init(&s->vga, OBJECT(d), errp)) {
        error_report_err(*errp);
        exit(1);
    }
    s->vga.hw_ops = &vga_ops;
    vga_init(&s->vga, OBJECT(d), bus->address_space_mem, bus->address_space_io, true);
    s->dirty_log_enabled = true;
    // Step 11.
    s->legacy_vga_ptr = static_cast<uint8_t *>(g_malloc0(SVGA_LEGACY_VGA_SHADOW));
    // The buffer always has its full SVGA_LEGACY_VGA_SHADOW capacity; this field is separate from
    // that and starts at zero.
    s->legacy_vga_size = 0;
    vmsvga_handoff_clear(s);
    // The window is 128 KiB long, so from 0xA0000 it runs up to 0xBFFFF.
    memory_region_init_io(&s->legacy_vga_mem, OBJECT(d), &vmsvga_legacy_vga_ops, s,
                          "vmsvga.vga-lowmem", 0x20000);
    memory_region_set_flush_coalesced(&s->legacy_vga_mem);
    memory_region_add_subregion_overlap(bus->address_space_mem, 0xa0000, &s->legacy_vga_mem, 2);
    s->vga.legacy_address_space = nullptr;
    RAMBlock *block = s->vga.vram.ram_block;
    // The block already has a name from the VGA core, and a new one may be set only once the old
    // is cleared. This name identifies the VRAM in the migration stream, so changing it breaks
    // migration with existing streams. With global_vmstate set, no device path is put in front.
    zuvo_ram_unset_idstr(block);
    zuvo_ram_set_idstr(block, "vmvga.vram", s->vga.global_vmstate ? nullptr : dev);
    // Step 12.
    vmsvga_register_defaults(s);
    s->cb_active_work = nullptr;
    s->cb_queue_count = 0;
    s->cb_fifo_scratch_in_use = s->d3d_payload_scratch_in_use = false;
    s->traces = 0;
    // Step 13.
    vmsvga_screen_reset(s);
    memset(s->svgapalettebase, 0, sizeof(s->svgapalettebase));
    vmsvga_fifo_upload_reset(s);
    // Comes after the palette registers are zeroed, as in reset, so that the rebuild does not
    // start from old entries.
    vmsvga_palette_rebuild(s);
    vmsvga_set_fifo_capabilities(s);
}

// Can only take the DX flag away, never grant it. It has to run after the renderer is realized, so
// that the restriction has the last word.
void vmsvga_vgpu_apply(vmsvga_state_s *s)
{
    // DX contexts live in guest-backed objects: the pre-guest-backed
    // device has none.
    if (s->vgpu_generation == VMSVGA_VGPU_9 || !s->enable_guest_backed) {
        s->svga3d_dx_capable = false;
    }
}

// The notifier is embedded in the PCI device, so the device is found by subtracting the member's
// offset. A second failure is only traced: the adapter works on without answering through vmport.
void vmsvga_vmport_retry(Notifier *n, void *)
{
    pci_vmsvga_state_s *d = reinterpret_cast<pci_vmsvga_state_s *>(
        reinterpret_cast<char *>(n) - offsetof(pci_vmsvga_state_s, vmport_retry));
    if (!vmport_register_svga_capability_provider(vmsvga_vmport_get_capabilities, &d->chip)) {
        vmsvga_trace_line("VMVGA-VMPORT-CAPS registration unavailable\n");
    }
}

// The error returns all come before vmsvga_init, while there is no lock, timer, console or VGA
// core to take down. A new check that can fail belongs up there, or it needs its own cleanup.
void pci_vmsvga_realize(PCIDevice *dev, Error **errp)
{
    pci_vmsvga_state_s *d = VMWARE_SVGA(dev);
    vmsvga_state_s *s = &d->chip;

    // Step 1.
    vmsvga_vgpu_generation_e generation;
    if (!vmsvga_vgpu_parse(s->vgpu, &generation)) {
        error_setg(errp, "invalid vgpu value '%s' (expected auto, 9, 10, or 11)", s->vgpu);
        return;
    }
    s->vgpu_generation = generation;
    if (s->dx_shader_dump_dir && !g_file_test(s->dx_shader_dump_dir, G_FILE_TEST_IS_DIR)) {
        error_setg(errp, "x-dx-shader-dump: '%s' is not a directory", s->dx_shader_dump_dir);
        return;
    }
    // Step 2.
    uint8_t *c = dev->config;
    c[PCI_INTERRUPT_PIN] = 1;
    c[PCI_INTERRUPT_LINE] = 0xff;
    c[0x0d] = 0x40; // latency timer
    c[PCI_CACHE_LINE_SIZE] = 8;
    // Reports fast back-to-back support and medium DEVSEL timing. This overwrites the whole status
    // word, so it must precede pci_add_capability, which sets the capability list bit in it:
    // 0x0280 becomes 0x0290. The other order would hide the list from the guest.
    pci_set_word(c + PCI_STATUS, 0x0280);
    if (pci_add_capability(dev, kPciCapVendorSpecific, 0x40, 4, errp) < 0) {
        return;
    }
    // Step 3.
    memory_region_init_io(&d->io_bar, OBJECT(d), &vmsvga_io_ops, s, "vmsvga-io", 16);
    memory_region_set_flush_coalesced(&d->io_bar);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &d->io_bar);
    // Steps 4-13.
    vmsvga_init(d, s, pci_get_bus(dev), errp);
    // Steps 14-15.
    // This build's DX layer serves the adapter for its lifetime, unless
    // another one was put in place before.
    s->dx_layer_owned = vmsvga3d_get_dx_layer() == &vmsvga3d_no_dx_layer;
    // The layer is global, not per device. dx_layer_owned records whether this adapter installed
    // it, so that unrealize removes only what was installed here.
    if (s->dx_layer_owned) {
        vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
    }
    vmsvga3d_renderer_realize(s);
    vmsvga_vgpu_apply(s);
    // Step 16.
    if (!vmport_register_svga_capability_provider(vmsvga_vmport_get_capabilities, s)) {
        // Once the machine is ready there is no later point worth waiting for. Before that, the
        // provider side may simply not exist yet, so the registration is tried again when machine
        // setup is done.
        if (phase_check(PHASE_MACHINE_READY)) {
            vmsvga_trace_line("VMVGA-VMPORT-CAPS registration unavailable\n");
        } else {
            d->vmport_retry.notify = vmsvga_vmport_retry;
            // Remembered so that unrealize takes the notifier off the list; otherwise the list
            // would keep a pointer into the freed device.
            d->vmport_retry_armed = true;
            zuvo_add_machine_init_done_notifier(&d->vmport_retry);
        }
    }
    // Step 17.
    uint32_t vram_size = s->vga.vram_size;
    memory_region_init(&d->bar1, OBJECT(d), "vmsvga-bar1", vram_size);
    // BAR1 is a container and VRAM enters it as an alias. That leaves room to lay the GART region
    // over the same offsets later without moving VRAM itself.
    memory_region_init_alias(&d->bar1_vram, OBJECT(d), "vmsvga-bar1-vram", &s->vga.vram, 0,
                             vram_size);
    memory_region_add_subregion(&d->bar1, 0, &d->bar1_vram);
    zuvo_spin_init(&d->gart_iommu_lock);
    // Both flags are cleared before the TCG test, so that unrealize skips the GART teardown under
    // other accelerators.
    d->bar1_gart_iommu_init = false;
    d->bar1_gart_iommu_attached = false;
    if (tcg_allowed) {
        address_space_init(&d->bar1_vram_as, &s->vga.vram, "vmsvga-bar1-vram");
        // Only created here, not mapped: bar1_gart_iommu_attached stays false and BAR1 shows plain
        // VRAM. Its size equals the alias's, so an offset means the same page in both.
        memory_region_init_iommu(&d->bar1_gart_iommu, sizeof(d->bar1_gart_iommu),
                                 TYPE_VMSVGA_GART_IOMMU_MEMORY_REGION, OBJECT(d),
                                 "vmsvga-bar1-gart", vram_size);
        d->bar1_gart_iommu.pci_vmsvga = d;
        d->bar1_gart_iommu_init = true;
    }
    // Step 18.
    // 32-bit memory BARs (type bits 0), prefetchable.
    uint8_t mem_type = PCI_BASE_ADDRESS_MEM_PREFETCH;
    pci_register_bar(dev, 1, mem_type, &d->bar1);
    pci_register_bar(dev, 2, mem_type, &s->fifo_ram);
    // Step 19.
    vmsvga_trace_resource_snapshot(s, "realize");
}

// Carries a region pointer to the RCU callback. call_rcu requires the rcu_head at offset zero, so
// it has to stay the first member.
struct RetiredRegion {
    struct rcu_head rcu;
    MemoryRegion *mr;
};

void retired_region_free(RetiredRegion *r)
{
    g_free(r->mr);
    g_free(r);
}

// Undoes what vga_init and vmsvga_init hooked into the machine: memory windows, I/O ports and the
// core's reset handler. It must run before the chip state is freed, since these hooks point into
// it.
void vmsvga_vga_core_detach(pci_vmsvga_state_s *d, PCIBus *bus)
{
    vmsvga_state_s *s = &d->chip;
    MemoryRegion *mem = bus->address_space_mem;
    memory_region_del_subregion(mem, &s->legacy_vga_mem);
    MemoryRegion *sub, *core_window = nullptr;
    ZTAILQ_FOREACH(sub, &mem->subregions, subregions_link)
    {
        // The name alone would also match another VGA device's window in the same address space,
        // so the owner is compared too. The region is removed only after the loop, which keeps the
        // list intact while it is walked.
        if (sub->owner == OBJECT(d) && !strcmp(sub->name, "vga-lowmem")) {
            core_window = sub;
            break;
        }
    }
    if (core_window) {
        memory_region_del_subregion(mem, core_window);
        // The core allocated the region; flat views still being read may
        // point at it until a grace period has passed.
        object_unparent(OBJECT(core_window));
        RetiredRegion *r = g_new0(RetiredRegion, 1);
        r->mr = core_window;
        call_rcu(r, retired_region_free, rcu);
    }
    // Each list is unmapped first and then destroyed; destroying frees the regions, which must no
    // longer be mapped by then.
    portio_list_del(&s->vga.vga_port_list);
    portio_list_destroy(&s->vga.vga_port_list);
    portio_list_del(&s->vga.vbe_port_list);
    portio_list_destroy(&s->vga.vbe_port_list);
    zuvo_unregister_reset(vga_reset, &s->vga);
}

// Tears down from the active parts to the passive ones: work sources and 3D state first, then the
// GART, then storage, then the VGA core's hooks, and last the lock and console. Pointers and
// counts are cleared along the way, so nothing stale is left behind.
void pci_vmsvga_uninit(PCIDevice *dev)
{
    pci_vmsvga_state_s *d = VMWARE_SVGA(dev);
    vmsvga_state_s *s = &d->chip;

    // Step 1.
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_final_report(s, "uninit");
    }
    vmsvga_trace_gmr2_clear(s);
    vmsvga3d_dx_shader_dump_free(s);
    // Step 2, under the adapter's lock like a reset.
    vmsvga_io_lock(s);
    zuvo_bh_cancel(s->fifo_bh);
    zuvo_bh_delete(s->fifo_bh);
    s->fifo_bh = nullptr;
    // Queued command buffers are dropped while the timers and cb_bh still exist; these are freed
    // only afterwards.
    vmsvga3d_command_buffer_discard(s, false, "unrealize");
    timer_free(s->cb_retry_timer);
    s->cb_retry_timer = nullptr;
    timer_free(s->cb_start_timer);
    s->cb_start_timer = nullptr;
    zuvo_bh_delete(s->cb_bh);
    s->cb_bh = nullptr;
    // Step 3.
    if (s->screen_direct_active) {
        vmsvga_screen_direct_detach(s, "unrealize");
    }
    vmsvga3d_reset(s);
    // The reverse of realize: the renderer goes down before the DX layer is withdrawn, because it
    // was brought up with that layer in place.
    vmsvga3d_renderer_unrealize(s);
    if (s->dx_layer_owned) {
        vmsvga3d_set_dx_layer(nullptr);
        s->dx_layer_owned = false;
    }
    vmsvga_io_unlock(s);
    // Step 4.
    if (d->bar1_gart_iommu_attached) {
        // The overlay leaves BAR1 before the table and the VRAM address space go away, since
        // translate uses both.
        memory_region_transaction_begin();
        memory_region_del_subregion(&d->bar1, &d->bar1_gart_iommu.parent_obj.parent_obj);
        memory_region_transaction_commit();
        d->bar1_gart_iommu_attached = false;
    }
    if (d->bar1_gart_iommu_init) {
        zuvo_spin_lock(&d->gart_iommu_lock);
        // Only the pointer swap happens under the spinlock. A translation running at the same time
        // has either copied its entry already or sees no table, so the free can take place outside
        // the lock.
        uint64_t *table = d->gart_iommu_gpas;
        d->gart_iommu_gpas = nullptr;
        d->gart_iommu_page_count = 0;
        zuvo_spin_unlock(&d->gart_iommu_lock);
        g_free(table);
        address_space_destroy(&d->bar1_vram_as);
        d->bar1_gart_iommu_init = false;
    }
    // Step 5.
    vmsvga_gmrs_free(s);
    vmsvga_screen_reset(s);
    vmsvga_handoff_clear(s);
    vmsvga_migration_buffers_clear(s);
    // Step 6.
    vmsvga_cursors_free(s);
    vmsvga_objects_free(s);
    s->object_bytes = 0;
    g_free(s->cb_fifo_scratch);
    s->cb_fifo_scratch = nullptr;
    s->cb_fifo_scratch_capacity = 0;
    s->cb_fifo_scratch_in_use = false;
    g_free(s->cb_shadow_journal);
    s->cb_shadow_journal = nullptr;
    s->cb_shadow_journal_count = s->cb_shadow_journal_capacity = 0;
    s->cb_shadow_packet_valid = false;
    g_free(s->d3d_payload_scratch);
    s->d3d_payload_scratch = nullptr;
    s->d3d_payload_scratch_capacity = 0;
    s->d3d_payload_scratch_in_use = false;
    // The windows, ports and reset of the embedded VGA core go with the
    // device: nothing may reach the freed state afterwards.
    vmsvga_vga_core_detach(d, pci_get_bus(dev));
    // Freed only now that the low-memory window, whose accesses are redirected to this buffer, has
    // been unmapped.
    g_free(s->legacy_vga_ptr);
    s->legacy_vga_ptr = nullptr;
    s->legacy_vga_size = 0;
    // Step 7.
    if (s->debug_log) {
        vmsvga_trace_flush();
        // fetch_sub returns the count before the decrement. The counter is shared between devices,
        // so a zero here would mean that this device had not been counted.
        uint32_t before = vmvga_trace_debug_capture_devices.fetch_sub(1);
        assert(before > 0);
        s->debug_log = false;
    }
    if (d->vmport_retry_armed) {
        zuvo_remove_machine_init_done_notifier(&d->vmport_retry);
        d->vmport_retry_armed = false;
    }
    // Step 8.
    if (s->device_lock_initialized) {
        // Clearing the flag turns any later vmsvga_io_lock into a no-op instead of a use of a
        // destroyed mutex.
        zuvo_mutex_destroy(&s->device_lock);
        s->device_lock_initialized = false;
    }
    if (s->vga.con) {
        zuvo_graphic_console_close(s->vga.con);
        s->vga.con = nullptr;
    }
}

// Replaces the default handler and must call it itself, or BAR and command register writes would
// be lost. Since such writes can move or disable the BARs, they are serialised with other holders
// of the device lock.
void pci_vmsvga_write_config(PCIDevice *dev, uint32_t address, uint32_t value, int len)
{
    vmsvga_state_s *s = &VMWARE_SVGA(dev)->chip;
    vmsvga_io_lock(s);
    pci_default_write_config(dev, address, value, len);
    vmsvga_io_unlock(s);
}

namespace
{
// The caller holds the device lock. Pending work is discarded first, then the 3D state, guest
// memory and objects are released, and only then are registers and FIFO published again. Tables
// and buffers are emptied but the allocations made in vmsvga_init stay.
void reset_locked(DeviceState *dev, vmsvga_state_s *s)
{
    // Sampled before any step can change it; the dirty log and FIFO step below depends on the
    // state the guest left.
    bool was_enabled = s->enable;

    // Step 1.
    zuvo_bh_cancel(s->fifo_bh);
    vmsvga3d_command_buffer_discard(s, true, "device-reset");
    // Step 2.
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-RESET enable=%u config=%u hidden=%u sync=%u\n", s->enable,
                          s->config, s->hidden, s->sync.load());
        // The report needs the counters that vmsvga_trace_reset is about to clear, and is skipped
        // if nothing was recorded since the last reset.
        if (s->trace_activity_seq) {
            vmsvga_trace_final_report(s, "reset");
        }
        vmsvga_trace_reset(s);
    }
    vmsvga_trace_gmr2_clear(s);
    s->trace_frame_id = 0;
    // Step 3.
    vmsvga_console_hide_cursor(s);
    // Step 4.
    if (s->screen_direct_active) {
        vmsvga_screen_direct_detach(s, "device-reset");
    }
    vmsvga3d_reset(s);
    s->gbo_has_non_direct = false;
    s->fifo_stop_deferred = false;
    // Step 5.
    vmsvga_gmrs_free(s);
    vmsvga_screen_reset(s);
    vmsvga_handoff_clear(s);
    // Step 6.
    s->index = 0;
    s->scratch_size = VMSVGA_SCRATCH_SIZE;
    s->fifo_size = SVGA_FIFO_SIZE;
    // Step 7.
    if (was_enabled) {
        vmsvga_set_dirty_log(s, true);
        vmsvga_fifo_discard_pending(s);
    }
    // Step 8.
    s->vga.vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
    // Pointer and size are set together: the VGA core is put back on real VRAM, whatever it was
    // reading from before.
    s->vga.vram_ptr_size = s->vga.vram_size;
    s->enable = s->config = 0;
    s->hidden = false;
    vmsvga_register_defaults(s);
    if (vmsvga_trace_enabled()) {
        s->trace_display_path = 0;
    }
    // Step 9.
    s->legacy_vga_size = 0;
    memset(s->svgapalettebase, 0, sizeof(s->svgapalettebase));
    memset(s->legacy_vga_ptr, 0, SVGA_LEGACY_VGA_SHADOW);
    vmsvga_fifo_upload_reset(s);
    // Step 10.
    vmsvga_cursors_free(s);
    vmsvga_objects_free(s);
    // The objects are gone, so the running total of their memory has to return to zero with them.
    s->object_bytes = 0;
    // Step 11.
    vmsvga_palette_rebuild(s);
    vmsvga_set_fifo_capabilities(s);
    memset(s->scratch, 0, sizeof(s->scratch));
    // Step 12.
    if (s->fifo) {
        // The FIFO RAM keeps its old contents across a reset, so the register values in it must be
        // written anew. This follows the register and capability defaults, so that the fresh
        // values are the ones published.
        vmsvga_publish_fifo_registers(s);
        vmsvga_fifo_set_busy(s, 0);
    }
    // Step 13.
    vmsvga_update_dirty_log(s);
    // irq_status was cleared with the register defaults; without lowering the line, the guest
    // would see an interrupt with no cause to acknowledge.
    pci_set_irq(PCI_DEVICE(dev), 0);
}
} // namespace

void vmsvga_reset(DeviceState *dev)
{
    vmsvga_state_s *s = &VMWARE_SVGA(dev)->chip;
    // Not beside a screen readback that released the BZL: the reset frees
    // the storage and the 3D state the readback works on.
    vmsvga_io_lock(s);
    reset_locked(dev, s);
    vmsvga_io_unlock(s);
}

// "vgpu" and "x-dx-shader-dump" have no default and stay null when not given: the first then means
// generation 11, the second skips the directory check in realize.
const Property vga_vmware_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", pci_vmsvga_state_s, chip.vga.vram_size_mb, 128),
    DEFINE_PROP_BOOL("3d", pci_vmsvga_state_s, chip.enable_3d, true),
    DEFINE_PROP_STRING("vgpu", pci_vmsvga_state_s, chip.vgpu),
    DEFINE_PROP_STRING("x-dx-shader-dump", pci_vmsvga_state_s, chip.dx_shader_dump_dir),
    DEFINE_PROP_BOOL("x-guest-backed", pci_vmsvga_state_s, chip.enable_guest_backed, true),
    DEFINE_PROP_UINT32("x-query-wait-ms", pci_vmsvga_state_s, chip.query_wait_limit_ms, 1000),
};

void vmsvga_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    vmsvga_debug_properties_add(klass);
    k->realize = pci_vmsvga_realize;
    k->exit = pci_vmsvga_uninit;
    k->config_write = pci_vmsvga_write_config;
    k->romfile = "vgabios-vmware.bin";
    k->vendor_id = 0x15ad;
    k->device_id = 0x0405;
    k->revision = 0;
    // PCI class 03, subclass 00: a VGA-compatible controller, which firmware looks for when it
    // picks a boot display.
    k->class_id = 0x0300;
    k->subsystem_vendor_id = 0x15ad;
    k->subsystem_id = 0x0405;
    device_class_set_legacy_reset(dc, vmsvga_reset);
    device_class_set_props(dc, vga_vmware_properties);
    dc->vmsd = &vmstate_vmvga;
    set_bit(DEVICE_CATEGORY_DISPLAY, dc->categories);
    // The device can be neither added to nor removed from a running machine, although an exit
    // handler exists.
    dc->hotpluggable = false;
}

void vmsvga_register_types(void)
{
    // The empty entry ends the list; the type system reads on until it finds one.
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo infos[] = {
        {
            .name = TYPE_VMWARE_SVGA,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(pci_vmsvga_state_s),
            .class_init = vmsvga_class_init,
            .interfaces = interfaces,
        },
        {
            .name = TYPE_VMSVGA_GART_IOMMU_MEMORY_REGION,
            .parent = TYPE_IOMMU_MEMORY_REGION,
            .instance_size = sizeof(VMSVGAGartIOMMUMemoryRegion),
            .class_size = sizeof(IOMMUMemoryRegionClass),
            .class_init = vmsvga_gart_iommu_class_init,
        },
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}
} // namespace

// Runs the registration from a constructor at program start, so that both types are known before a
// machine is built.
type_init(vmsvga_register_types)
