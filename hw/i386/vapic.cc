// The virtual-APIC patcher ("kvmvapic").  Its option ROM announces a state
// block through port 0x7E; the device maps the ROM writable, relinks it for
// the guest kernel's view, and rewrites each reported TPR access of a
// 32-bit Windows kernel into a call of a ROM handler that keeps the TPR in
// a per-CPU virtual APIC record.
//
// The ROM lies in guest memory, so everything in its state block and fixup
// table is guest-controlled: the fixup table, every pointer it names and
// the virtual APIC area must lie inside the ROM, or the ROM stays unlinked.
// Every failure is silent: the access stays unpatched and the guest keeps
// using the APIC page.
#include "util/osdep.h"
#include "hw/i386/vapic.h"

#include "accel/tcg/cpu-work.h"
#include "exec/cpu-common.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/i386/x86-loader.h"
#include "hw/intc/apic.h"
#include "migration/vmstate.h"
#include "system/cpus.h"
#include "system/memory-access.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

#include <cstring>

// Moves through three states: inactive, standby once the ROM has announced its block, and active
// once a CPU uses its virtual APIC slot; a reset goes back to inactive. Port writes are told apart
// by their size and drive announcement, set-up and interrupt polling. Reported TPR accesses come
// in separately: the instruction is decoded, the ROM is relinked if needed, the CPU's slot is
// enabled, and the patch is queued as safe work. All of these share rom_state_paddr and a copy of
// the guest's state block, which stays in little-endian form and must be converted wherever it is
// used.
#define VAPIC_IO_PORT 0x7e
#define ROM_BLOCK_SIZE 512
// Rounds down to a 512-byte boundary: a state block at 0xC9030 gives a ROM start of 0xC9000. This
// holds as long as the block lies in the first 512 bytes of the ROM.
#define ROM_BLOCK_MASK (~(ROM_BLOCK_SIZE - 1))
#define VAPIC_PAGE 4096
// Each CPU owns 128 bytes of the virtual APIC area, so CPU 3 starts at 3 << 7 = 384.
#define VAPIC_SLOT_SHIFT 7
#define VAPIC_SLOT_SIZE (1 << VAPIC_SLOT_SHIFT)
#define VAPIC_ENABLED_BYTE 4
#define APIC_DEFAULT_ADDRESS 0xfee00000u

// The second byte must encode a plain 32-bit absolute address, with no base or index register.
#define TPR_INSTR_ABS_MODRM 0x1
// The middle three ModRM bits extend the opcode here and must equal modrm_reg.
#define TPR_INSTR_MATCH_MODRM_REG 0x2

struct TPRInstruction {
    uint8_t opcode;
    uint8_t modrm_reg;
    unsigned flags;
    TPRAccess access;
    size_t length;
    // Where the 32-bit address operand starts, counted from the opcode: 1 without a ModRM byte, 2
    // with one.
    off_t addr_offset;
};

// Tried in this order; the first match is taken.
static constexpr TPRInstruction tpr_instr[] = {
    {0xa1, 0, 0, TPR_ACCESS_READ, 5, 1},                    // mov eax, [abs]
    {0xa3, 0, 0, TPR_ACCESS_WRITE, 5, 1},                   // mov [abs], eax
    {0x89, 0, TPR_INSTR_ABS_MODRM, TPR_ACCESS_WRITE, 6, 2}, // mov [abs], r32
    {0x8b, 0, TPR_INSTR_ABS_MODRM, TPR_ACCESS_READ, 6, 2},  // mov r32, [abs]
    {0xff, 6, TPR_INSTR_ABS_MODRM | TPR_INSTR_MATCH_MODRM_REG, TPR_ACCESS_READ, 6, 2},   // push
    {0xc7, 0, TPR_INSTR_ABS_MODRM | TPR_INSTR_MATCH_MODRM_REG, TPR_ACCESS_WRITE, 10, 2}, // mov imm
};

static constexpr uint8_t vmcall_pattern[] = {0xb8, 0x1, 0, 0, 0, 0xf, 0x1, 0xc1};
// Has the same length as vmcall_pattern and the same first five bytes, so a hypercall can be
// replaced in place by rewriting the last three.
static constexpr uint8_t outl_pattern[] = {0xb8, 0x1, 0, 0, 0, 0x90, 0xe7, 0x7e};
// As long as out_al, so overwriting one with the other moves no code.
static constexpr uint8_t nop2[] = {0x66, 0x90};
static constexpr uint8_t out_al[] = {0xe6, 0x7e};

// Allocated per patch and owned by the queued work, which frees it. The handler table is held by
// value, so later re-reads of rom_state cannot change it; its entries are still little-endian.
struct PatchInfo {
    VAPICHandlers handler;
    uint32_t ip;
};

struct VAPICEnableTPRReporting {
    DeviceState *apic;
    bool enable;
};

// The start of the Windows processor control region.
struct [[gnu::packed]] KPCR {
    uint8_t pad0[0x1c];
    // Holds the linear address of the record itself, which lets vapic_enable tell a real control
    // region from other memory that FS may point to.
    uint32_t self;
    uint8_t pad1[0x51 - 0x20];
    // Processor number, used as the index of the CPU's slot.
    uint8_t number;
};
static_assert(sizeof(KPCR) == 82);
static_assert(offsetof(KPCR, self) == 0x1c && offsetof(KPCR, number) == 0x51);

// A plain cast without a type check. Device pointers and opaque pointers both pass through it, so
// the device object must stay at the start of VAPICROMState.
static VAPICROMState *VAPIC(void *obj)
{
    return static_cast<VAPICROMState *>(obj);
}

static AddressSpace *vapic_as(void)
{
    return &address_space_memory;
}

static void phys_read(hwaddr addr, void *buf, size_t len)
{
    address_space_read(vapic_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static void phys_write(hwaddr addr, const void *buf, size_t len)
{
    // The ROM variant of the write also stores into regions that are read-only for the guest,
    // where a normal write would be dropped.
    address_space_write_rom(vapic_as(), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static uint32_t phys_ldl(hwaddr addr)
{
    uint32_t v = 0;
    phys_read(addr, &v, 4);
    return GUINT32_FROM_LE(v);
}

static void phys_stl(hwaddr addr, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    phys_write(addr, &v, 4);
}

// Counts the CPUs that exist now, unlike vapic_max_cpus, which gives the configured limit used for
// sizing the area.
static int vapic_cpu_count(void)
{
    int n = 0;
    CPUState *cs;
    CPU_FOREACH(cs)
    {
        n++;
    }
    return n;
}

static uint32_t vapic_max_cpus(void)
{
    uint32_t n = current_machine ? current_machine->smp.max_cpus : 0;
    return n ? n : 1;
}

// Guest-physical ROM bounds: [start, end).
static hwaddr rom_start(const VAPICROMState *s)
{
    return s->rom_state_paddr & ROM_BLOCK_MASK;
}

static bool in_rom(const VAPICROMState *s, hwaddr paddr, uint64_t len)
{
    hwaddr start = rom_start(s);
    // Comparing len with the size first keeps the subtraction from wrapping. With a ROM of 0x2400
    // bytes and len 4, the last accepted offset is 0x23FC. Before a ROM is mapped, rom_size is 0
    // and every range is refused.
    return s->rom_size && paddr >= start && len <= s->rom_size &&
           paddr - start <= s->rom_size - len;
}

static void read_guest_rom_state(VAPICROMState *s)
{
    phys_read(s->rom_state_paddr, &s->rom_state, sizeof(GuestROMState));
}

static void write_guest_rom_state(VAPICROMState *s)
{
    phys_write(s->rom_state_paddr, &s->rom_state, sizeof(GuestROMState));
}

static void update_guest_rom_state(VAPICROMState *s)
{
    if (!s->rom_state_paddr) {
        return; // no ROM announced: nothing to write into
    }
    // Read first, then change two fields and write back: the guest or the relinking may have
    // altered the block since the last copy, and a stale copy would undo that.
    read_guest_rom_state(s);
    s->rom_state.real_tpr_addr = GUINT32_TO_LE(s->real_tpr_addr);
    s->rom_state.vcpu_shift = GUINT32_TO_LE(VAPIC_SLOT_SHIFT);
    write_guest_rom_state(s);
}

// Finds the guest's TPR address by page-table search, for the set-up request that comes from a ROM
// handler and has no reported instruction to decode. Returns -1 if no page maps the APIC.
static int find_real_tpr_addr(VAPICROMState *s, CPUState *cs)
{
    if (s->state == VAPIC_ACTIVE) {
        return 0;
    }
    // Windows maps the APIC page somewhere in the upper half; the first
    // page from the top that translates to it is taken.
    for (uint64_t addr = 0xfffff000u; addr >= 0x80000000u; addr -= VAPIC_PAGE) {
        TranslateForDebugResult res;
        if (cpu_translate_for_debug(cs, addr, &res) && res.physaddr == APIC_DEFAULT_ADDRESS) {
            // The TPR lies at offset 0x80 of the APIC page: a match at 0xFFFE0000 gives
            // 0xFFFE0080.
            s->real_tpr_addr = (uint32_t)addr + 0x80;
            update_guest_rom_state(s);
            return 0;
        }
    }
    return -1;
}

static uint8_t modrm_reg(uint8_t modrm)
{
    return (modrm >> 3) & 7;
}

static bool is_abs_modrm(uint8_t modrm)
{
    // The mask drops the register bits, so 0x05, 0x0D and 0x35 all pass.
    return (modrm & 0xc7) == 0x05;
}

// Needs two readable bytes. For example FF 35 matches the push entry, since its register field is
// 6, while FF 15 has field 2 and is refused.
static bool opcode_matches(const uint8_t *opcode, const TPRInstruction *instr)
{
    return opcode[0] == instr->opcode &&
           (!(instr->flags & TPR_INSTR_ABS_MODRM) || is_abs_modrm(opcode[1])) &&
           (!(instr->flags & TPR_INSTR_MATCH_MODRM_REG) ||
            modrm_reg(opcode[1]) == instr->modrm_reg);
}

// Decides whether the code at ip is a TPR access that can be patched. On success it also stores
// the address found and writes it to the ROM's state block; on failure nothing is changed.
static int evaluate_tpr_instruction(VAPICROMState *s, X86CPU *cpu, uint32_t ip)
{
    CPUState *cs = &cpu->parent_obj;
    uint32_t top = ip & 0xf0000000u;
    // Accepts code at 0x80000000-0x8FFFFFFF and 0xE0000000-0xEFFFFFFF. The same top four bits
    // later give the address at which the kernel sees the ROM.
    if ((top != 0x80000000u && top != 0xe0000000u) || cpu->env.regs[R_ESP] == 0) {
        return -1;
    }
    uint8_t opcode[2];
    if (cpu_memory_rw_debug(cs, ip, opcode, sizeof(opcode), false) < 0) {
        return -1;
    }
    const TPRInstruction *instr = nullptr;
    for (const TPRInstruction &i : tpr_instr) {
        if (opcode_matches(opcode, &i)) {
            instr = &i;
            break;
        }
    }
    if (!instr) {
        return -1;
    }
    uint32_t real_tpr_addr = 0;
    if (cpu_memory_rw_debug(cs, ip + instr->addr_offset, &real_tpr_addr, 4, false) < 0) {
        return -1;
    }
    real_tpr_addr = GUINT32_FROM_LE(real_tpr_addr);
    // An operand such as 0xFFFE0080 passes; any other page offset is a different APIC register or
    // unrelated data.
    if ((real_tpr_addr & 0xfff) != 0x80) {
        return -1;
    }
    s->real_tpr_addr = real_tpr_addr;
    update_guest_rom_state(s);
    return 0;
}

// Whether the virtual APIC area moves up to the page after the fixup table
// (so that the table's page and the area's do not share translated code);
// the distance in SHIFT.
static bool vapic_area_moves(VAPICROMState *s, CPUState *cs, const GuestROMState &g, uint32_t delta,
                             uint32_t *shift)
{
    *shift = 0;
    if (!tcg_allowed || !s->rom_size) {
        return false;
    }
    // This order keeps the unsigned subtractions below from wrapping and guarantees that the table
    // has a last byte.
    if (!(g.vaddr < g.fixup_end && g.fixup_end <= g.vapic_vaddr)) {
        return false;
    }
    hwaddr fixup_last = s->rom_state_paddr + (g.fixup_end - 1 - g.vaddr);
    hwaddr area = (uint32_t)(s->rom_state_paddr + (g.vapic_vaddr - g.vaddr));
    // When the two already lie on different pages there is nothing to separate.
    if (fixup_last / VAPIC_PAGE != area / VAPIC_PAGE) {
        return false;
    }
    // A last table byte at 0xCA5F3 gives a new start of 0xCB000; an area at 0xCA600 then moves by
    // 0xA00 bytes.
    hwaddr new_start = (fixup_last | (VAPIC_PAGE - 1)) + 1;
    uint32_t distance = (uint32_t)(new_start - area);
    if (distance >= g.vapic_size) {
        return false;
    }
    // What is left after the move must still hold a slot for every possible CPU: 8 CPUs need 1024
    // bytes.
    uint64_t needed = (uint64_t)vapic_max_cpus() * VAPIC_SLOT_SIZE;
    if (g.vapic_size - distance < needed || !in_rom(s, area, g.vapic_size)) {
        return false;
    }
    // Delta is added because the block still holds addresses from before the relinking. The first
    // and the last needed byte must both translate to the expected physical address, or the area
    // stays where it is.
    uint32_t new_vaddr = g.vapic_vaddr + distance + delta;
    TranslateForDebugResult res;
    if (!cpu_translate_for_debug(cs, new_vaddr, &res) || res.physaddr != new_start) {
        return false;
    }
    if (!cpu_translate_for_debug(cs, new_vaddr + needed - 1, &res) ||
        res.physaddr != new_start + needed - 1) {
        return false;
    }
    *shift = distance;
    return true;
}

// The fixup table and the area it relocates must lie in the ROM.
static bool guest_rom_state_in_rom(const VAPICROMState *s, const GuestROMState &g)
{
    // The block's offset in the ROM is below 512 and a mapped ROM has at least 512 bytes, so the
    // subtraction in the next test cannot wrap.
    uint64_t state_off = s->rom_state_paddr - rom_start(s);
    if (!(g.vaddr <= g.fixup_start && g.fixup_start <= g.fixup_end &&
          (uint64_t)g.fixup_end - g.vaddr <= s->rom_size - state_off)) {
        return false;
    }
    // The area's offset from the block may be negative.
    hwaddr area = (uint32_t)(s->rom_state_paddr + (g.vapic_vaddr - g.vaddr));
    return in_rom(s, area, g.vapic_size);
}

// Walks the table of 32-bit offsets and adds delta to the pointer at each place named. Positions
// are addresses from before the relinking, which is why g must be the copy taken before any
// pointer was written.
static int patch_fixups(VAPICROMState *s, const GuestROMState &g, uint32_t delta, bool moves,
                        uint32_t shift)
{
    // A trailing piece shorter than four bytes is ignored; testing pos against the end first keeps
    // the difference from wrapping.
    for (uint32_t pos = g.fixup_start; pos < g.fixup_end && g.fixup_end - pos >= 4; pos += 4) {
        uint32_t offset = phys_ldl(s->rom_state_paddr + pos - g.vaddr);
        // An offset from the state block, possibly negative.
        hwaddr where = (uint32_t)(s->rom_state_paddr + offset);
        if (!in_rom(s, where, 4)) {
            return -1;
        }
        uint32_t ptr = phys_ldl(where);
        uint32_t updated = ptr + delta;
        // Compares the old pointer value, since g holds old addresses. With delta 0x80000000 and
        // shift 0xA00, a pointer to an area at 0xCA600 becomes 0x800CB000, while pointers outside
        // the area get delta alone.
        if (moves && ptr >= g.vapic_vaddr && ptr - g.vapic_vaddr < g.vapic_size) {
            updated += shift;
        }
        phys_stl(where, updated);
    }
    return 0;
}

// Converts the address and size fields needed for relinking. The handler tables, vcpu_shift and
// real_tpr_addr stay little-endian in the result.
static GuestROMState guest_rom_state_host(const GuestROMState &le)
{
    GuestROMState g = le;
    g.vaddr = GUINT32_FROM_LE(le.vaddr);
    g.fixup_start = GUINT32_FROM_LE(le.fixup_start);
    g.fixup_end = GUINT32_FROM_LE(le.fixup_end);
    g.vapic_vaddr = GUINT32_FROM_LE(le.vapic_vaddr);
    g.vapic_size = GUINT32_FROM_LE(le.vapic_size);
    return g;
}

// Links the ROM for the address at which the kernel sees it and works out where the virtual APIC
// area lies. Returns 0 if it is linked, also when that was done before, and -1 when the state, the
// mapping, the signature or the bounds do not fit.
static int update_rom_mapping(VAPICROMState *s, CPUState *cs, uint32_t ip)
{
    if (s->state == VAPIC_ACTIVE) {
        return 0;
    }
    if (s->state == VAPIC_INACTIVE) {
        return -1;
    }
    // With the block at 0xC9030 and ip at 0x80541234 this gives 0x800C9030. The translation below
    // must lead back to 0xC9030, or the kernel does not map the ROM there.
    uint32_t rom_state_vaddr = s->rom_state_paddr + (ip & 0xf0000000u);
    TranslateForDebugResult res;
    if (!cpu_translate_for_debug(cs, rom_state_vaddr, &res) || res.physaddr != s->rom_state_paddr) {
        return -1;
    }
    read_guest_rom_state(s);
    if (memcmp(s->rom_state.signature, "kvm aPiC", 8) != 0) {
        return -1;
    }
    s->rom_state_vaddr = rom_state_vaddr;
    GuestROMState g = guest_rom_state_host(s->rom_state);
    if (rom_state_vaddr == g.vaddr) {
        return 0; // already linked here
    }
    // Must precede the first write, because the table position and the area size come from the
    // guest.
    if (!guest_rom_state_in_rom(s, g)) {
        return -1;
    }
    uint32_t delta = rom_state_vaddr - g.vaddr;
    uint32_t shift = 0;
    bool moves = vapic_area_moves(s, cs, g, delta, &shift);
    if (patch_fixups(s, g, delta, moves, shift) < 0) {
        return -1;
    }
    // The fixups have already shifted the pointers into the area. Its size is no pointer, so it is
    // lowered here: 0x1000 bytes moved by 0xA00 leave 0x600. The new area is cleared so that no
    // slot starts out enabled.
    if (moves) {
        hwaddr new_start = (uint32_t)(s->rom_state_paddr + (g.vapic_vaddr - g.vaddr)) + shift;
        uint32_t new_size = g.vapic_size - shift;
        address_space_set(vapic_as(), new_start, 0, new_size, MEMTXATTRS_UNSPECIFIED);
        phys_stl(s->rom_state_paddr + offsetof(GuestROMState, vapic_size), new_size);
    }
    // The fixups can rewrite fields of the block itself, so it is read again and its bounds are
    // checked a second time before the area address is taken from it.
    read_guest_rom_state(s);
    g = guest_rom_state_host(s->rom_state);
    if (!guest_rom_state_in_rom(s, g)) {
        return -1;
    }
    s->vapic_paddr = (uint32_t)(s->rom_state_paddr + (g.vapic_vaddr - g.vaddr));
    return 0;
}

// Turns the handlers' "finish set-up" notifications into NOPs.
static void vapic_nop_reenable_vtpr(VAPICROMState *s)
{
    const GuestROMState &g = s->rom_state;
    uint32_t rom_vaddr = GUINT32_FROM_LE(g.vaddr);
    struct Site {
        uint32_t handler;
        uint32_t offset;
    };
    // Each entry pairs a handler with the offset of its notification instruction; these offsets
    // depend on the ROM's code and must change with it.
    Site sites[12] = {};
    for (int i = 0; i < 8; i++) {
        sites[i] = {GUINT32_FROM_LE(g.up.get_tpr[i]), 0};
    }
    sites[8] = {GUINT32_FROM_LE(g.up.get_tpr_stack), 0};
    sites[9] = {GUINT32_FROM_LE(g.up.set_tpr), 3};
    sites[10] = {GUINT32_FROM_LE(g.mp.get_tpr[0]), 2};
    sites[11] = {GUINT32_FROM_LE(g.mp.set_tpr), 6};
    for (const Site &site : sites) {
        if (!site.handler || site.handler < rom_vaddr) {
            continue;
        }
        hwaddr paddr = (hwaddr)s->rom_state_paddr + (site.handler - rom_vaddr) + site.offset;
        if (paddr < s->rom_state_paddr || !in_rom(s, paddr, 2)) {
            continue;
        }
        uint8_t bytes[2];
        phys_read(paddr, bytes, 2);
        // Bytes are replaced only where the port write is still present, so a repeated call
        // changes nothing.
        if (!memcmp(bytes, out_al, 2)) {
            phys_write(paddr, nop2, 2);
        }
    }
}

// Under the JIT the notifications end once the ROM is known.
static void vapic_nop_reenable_vtpr_jit(VAPICROMState *s)
{
    if (tcg_allowed && s->rom_state_paddr && s->rom_size) {
        vapic_nop_reenable_vtpr(s);
    }
}

// Hands the CPU's slot at PADDR to its local APIC.
static void vapic_activate(VAPICROMState *s, X86CPU *cpu, hwaddr paddr)
{
    uint8_t enabled = 1;
    // The slot is marked enabled in guest memory before the APIC starts to use it. The state is
    // shared by all CPUs, although just this CPU's slot is enabled here.
    phys_write(paddr + VAPIC_ENABLED_BYTE, &enabled, 1);
    apic_enable_vapic(cpu->apic_state, paddr);
    s->state = VAPIC_ACTIVE;
    vapic_nop_reenable_vtpr_jit(s);
}

// Finds the CPU's slot through the control region at its FS base, so it works while the guest runs
// kernel code with FS set that way. Otherwise it returns -1 and a later access can try again.
static int vapic_enable(VAPICROMState *s, X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    uint32_t fs_base = (uint32_t)cpu->env.segs[R_FS].base;
    KPCR kpcr = {};
    if (!cpu->apic_state || cpu_memory_rw_debug(cs, fs_base, &kpcr, sizeof(kpcr), false) < 0 ||
        GUINT32_FROM_LE(kpcr.self) != fs_base) {
        return -1;
    }
    // The slot must lie in the area, which lies in the ROM.
    uint32_t vapic_size = GUINT32_FROM_LE(s->rom_state.vapic_size);
    // Processor 2 needs (2 + 1) * 128 = 384 bytes of area, and its slot starts at offset 256.
    if (((uint32_t)kpcr.number + 1) * VAPIC_SLOT_SIZE > vapic_size) {
        return -1;
    }
    vapic_activate(s, cpu, s->vapic_paddr + ((hwaddr)kpcr.number << VAPIC_SLOT_SHIFT));
    return 0;
}

static void patch_byte(CPUState *cs, uint32_t addr, uint8_t byte)
{
    cpu_memory_rw_debug(cs, addr, &byte, 1, true);
}

static void patch_call(CPUState *cs, uint32_t ip, uint32_t target)
{
    uint8_t call[5] = {0xe8};
    // The call offset counts from the end of the five-byte instruction: from 0x80001000 to
    // 0x80003000 it is 0x1FFB. For a target below ip the 32-bit wrap gives the negative offset.
    uint32_t offset = GUINT32_TO_LE(target - (ip + 5));
    memcpy(call + 1, &offset, 4);
    cpu_memory_rw_debug(cs, ip, call, sizeof(call), true);
}

// Rewrites the instruction as safe work, while no CPU is executing guest code. Each replacement
// fills the old length exactly: 5 bytes for A1 and A3, 1 + 5 for the six-byte forms and 5 + 5 for
// C7.
static void do_patch_instruction(CPUState *cs, run_on_cpu_data data)
{
    PatchInfo *info = static_cast<PatchInfo *>(data.host_ptr);
    const VAPICHandlers &h = info->handler;
    uint32_t ip = info->ip;
    uint8_t opcode[2];
    // Read again, because the work runs later than the report and another CPU's patch may have
    // changed this place already; a call opcode then falls to the default case.
    if (cpu_memory_rw_debug(cs, ip, opcode, sizeof(opcode), false) == 0) {
        switch (opcode[0]) {
        case 0x89: // mov [abs], r32 -> push r32; call set_tpr
            patch_byte(cs, ip, 0x50 + modrm_reg(opcode[1]));
            patch_call(cs, ip + 1, GUINT32_FROM_LE(h.set_tpr));
            break;
        case 0x8b: // mov r32, [abs] -> nop; call get_tpr[r32]
            patch_byte(cs, ip, 0x90);
            patch_call(cs, ip + 1, GUINT32_FROM_LE(h.get_tpr[modrm_reg(opcode[1])]));
            break;
        case 0xa1: // mov eax, [abs] -> call get_tpr[eax]
            patch_call(cs, ip, GUINT32_FROM_LE(h.get_tpr[0]));
            break;
        case 0xa3: // mov [abs], eax -> call set_tpr_eax
            patch_call(cs, ip, GUINT32_FROM_LE(h.set_tpr_eax));
            break;
        case 0xc7: { // mov [abs], imm32 -> push imm32; call set_tpr
            uint32_t imm = 0;
            // The immediate sits at ip + 6 to ip + 9, which the call written at ip + 5 overwrites,
            // so it is saved first. It is copied as raw bytes and needs no byte swap.
            cpu_memory_rw_debug(cs, ip + 6, &imm, 4, false);
            patch_byte(cs, ip, 0x68);
            cpu_memory_rw_debug(cs, ip + 1, &imm, 4, true);
            patch_call(cs, ip + 5, GUINT32_FROM_LE(h.set_tpr));
            break;
        }
        case 0xff: // push [abs] -> push eax; call get_tpr_stack
            patch_byte(cs, ip, 0x50);
            patch_call(cs, ip + 1, GUINT32_FROM_LE(h.get_tpr_stack));
            break;
        default:
            break; // not what was reported: leave it
        }
    }
    // Reached on every path, including a failed read, since this function owns the record.
    g_free(info);
}

// Entry point for a reported TPR access. The registers are synchronized first because the checks
// read ESP and the FS base from env.
void vapic_report_tpr_access(DeviceState *dev, CPUState *cs, uint32_t ip, TPRAccess)
{
    VAPICROMState *s = VAPIC(dev);
    X86CPU *cpu = X86_CPU(cs);
    cpu_synchronize_state(cs);
    if (evaluate_tpr_instruction(s, cpu, ip) < 0) {
        // Even when this instruction cannot be patched, the CPU may still lack its slot, for
        // instance a second CPU after the first one made the state active.
        if (s->state == VAPIC_ACTIVE) {
            vapic_enable(s, cpu);
        }
        return;
    }
    if (update_rom_mapping(s, cs, ip) < 0 || vapic_enable(s, cpu) < 0) {
        return;
    }
    PatchInfo *info = g_new(PatchInfo, 1);
    // The single-CPU handlers are chosen when one CPU exists at this moment, otherwise the
    // multiprocessor set.
    info->handler = vapic_cpu_count() == 1 ? s->rom_state.up : s->rom_state.mp;
    info->ip = ip;
    // Deferred because the instruction being replaced is the one this CPU is executing, and other
    // CPUs may be running the same code.
    async_safe_run_on_cpu(cs, do_patch_instruction, RUN_ON_CPU_HOST_PTR(info));
}

static void vapic_do_enable_tpr_reporting(CPUState *, run_on_cpu_data data)
{
    VAPICEnableTPRReporting *info = static_cast<VAPICEnableTPRReporting *>(data.host_ptr);
    apic_enable_tpr_access_reporting(info->apic, info->enable);
}

static void vapic_enable_tpr_reporting(bool enable)
{
    CPUState *cs;
    CPU_FOREACH(cs)
    {
        X86CPU *cpu = X86_CPU(cs);
        if (!cpu->apic_state) {
            continue;
        }
        VAPICEnableTPRReporting info = {.apic = cpu->apic_state, .enable = enable};
        // run_on_cpu waits for the work to finish, which is why the record may live on this stack
        // frame.
        run_on_cpu(cs, vapic_do_enable_tpr_reporting, RUN_ON_CPU_HOST_PTR(&info));
    }
}

static void vapic_reset(DeviceState *dev)
{
    VAPICROMState *s = VAPIC(dev);
    // The writable mapping is left in place; the next vapic_map_rom_writable removes it before
    // making a new one.
    s->state = VAPIC_INACTIVE;
    s->rom_state_paddr = 0;
    vapic_enable_tpr_reporting(false);
}

// Overlays the ROM with an alias of the RAM behind it, so that writes to it take effect, and sets
// rom_size. It must succeed before any in_rom test can pass.
static int vapic_map_rom_writable(VAPICROMState *s)
{
    hwaddr rom_paddr = rom_start(s);
    // The ROM must start between 0xC0000 and 0xDFFFF, the window for option ROMs.
    if (rom_paddr < 0xc0000 || rom_paddr >= 0xe0000) {
        return -1;
    }
    MemoryRegion *as = get_system_memory();
    if (s->rom_mapped_writable) {
        memory_region_del_subregion(as, &s->rom);
        object_unparent(OBJECT(&s->rom));
        s->rom_mapped_writable = false;
    }

    // The ROM's size byte, read from the RAM behind the shadowed ROM.
    MemoryRegionSection section = memory_region_find(as, 0, 1);
    MemoryRegion *ram = section.mr;
    if (!ram) {
        return -1;
    }
    hwaddr ram_base = section.offset_within_address_space - section.offset_within_region;
    uint64_t ram_size = memory_region_size(ram);
    bool ok = memory_region_is_ram(ram) && rom_paddr + 2 >= ram_base &&
              rom_paddr + 2 - ram_base < ram_size;
    size_t rom_size = 0;
    if (ok) {
        const uint8_t *ram_ptr = static_cast<const uint8_t *>(memory_region_get_ram_ptr(ram));
        // Byte 2 of an option ROM gives its size in 512-byte units: 0x12 means 0x2400 bytes. Zero
        // is refused, as is a ROM that runs past 0xE0000 or past the RAM region.
        rom_size = (size_t)ram_ptr[rom_paddr + 2 - ram_base] * ROM_BLOCK_SIZE;
        ok = rom_size != 0 && rom_paddr + rom_size <= 0xe0000 &&
             rom_paddr + rom_size - ram_base <= ram_size;
    }
    if (!ok) {
        memory_region_unref(ram);
        return -1;
    }
    s->rom_size = rom_size;

    // The alias covers whole pages: a ROM at 0xC9200 with 0x2400 bytes gives an alias at 0xC9000
    // of 0x3000 bytes.
    hwaddr page_off = rom_paddr & (VAPIC_PAGE - 1);
    hwaddr alias_paddr = rom_paddr - page_off;
    uint64_t alias_size = ROUND_UP(rom_size + page_off, (uint64_t)VAPIC_PAGE);
    memory_region_init_alias(&s->rom, OBJECT(s), "kvmvapic-rom", ram, alias_paddr - ram_base,
                             alias_size);
    // The high priority puts the alias above the other mappings of this range.
    memory_region_add_subregion_overlap(as, alias_paddr, &s->rom, 1000);
    s->rom_mapped_writable = true;
    memory_region_unref(ram);
    return 0;
}

// Turns the ROM's hypercalls into port writes that reach vapic_write. The search uses a private
// copy, while the changes go to guest memory.
static void patch_hypercalls(VAPICROMState *s)
{
    hwaddr rom_paddr = rom_start(s);
    uint8_t *rom = static_cast<uint8_t *>(g_malloc(s->rom_size));
    phys_read(rom_paddr, rom, s->rom_size);
    for (size_t pos = 0; pos + 8 < s->rom_size; pos++) {
        // The last byte tells the vmcall and vmmcall encodings apart; both are replaced in the
        // same way.
        if (!memcmp(rom + pos, vmcall_pattern, 7) &&
            (rom[pos + 7] == 0xc1 || rom[pos + 7] == 0xd9)) {
            phys_write(rom_paddr + pos + 5, outl_pattern + 5, 3);
        }
    }
    g_free(rom);
}

// The order is fixed: the mapping provides rom_size and makes the ROM writable for the patching,
// and accesses are reported only once both are done.
static int vapic_prepare(VAPICROMState *s)
{
    if (vapic_map_rom_writable(s) < 0) {
        return -1;
    }
    patch_hypercalls(s);
    vapic_enable_tpr_reporting(true);
    return 0;
}

static uint64_t vapic_read(void *, hwaddr, unsigned)
{
    return 0xffffffff;
}

// The width of the write selects the command; the value matters only for the two-byte form.
// Without a current CPU there are no registers to work from, so the write is ignored.
static void vapic_write(void *opaque, hwaddr, uint64_t data, unsigned size)
{
    VAPICROMState *s = VAPIC(opaque);
    CPUState *cs = current_cpu;
    if (!cs) {
        return;
    }
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;
    cpu_synchronize_state(cs);

    switch (size) {
    case 2: // the ROM announces its state block
        if (s->state == VAPIC_INACTIVE) {
            // The announcing code runs inside the ROM's first block: at 0xC902A with data 0x30 the
            // state block is at 0xC9000 + 0x30 = 0xC9030. A repeated announcement keeps the first
            // address and just runs the preparation again.
            uint32_t here = (uint32_t)(env->segs[R_CS].base + env->eip);
            s->rom_state_paddr = (here & ROM_BLOCK_MASK) + (uint32_t)data;
            s->state = VAPIC_STANDBY;
        }
        if (vapic_prepare(s) < 0) {
            s->state = VAPIC_INACTIVE;
            s->rom_state_paddr = 0;
        }
        break;
    case 1: // a handler asks to finish the set-up for this CPU
        if (s->state == VAPIC_ACTIVE) {
            vapic_nop_reenable_vtpr_jit(s);
            break;
        }
        // Of eip only the top four bits are used, to find the kernel's view of the ROM.
        if (update_rom_mapping(s, cs, (uint32_t)env->eip) < 0) {
            break;
        }
        if (find_real_tpr_addr(s, cs) < 0) {
            break;
        }
        vapic_enable(s, cpu);
        break;
    default: // a TPR write unmasked a request
        apic_poll_irq(cpu->apic_state);
        break;
    }
}

static const MemoryRegionOps vapic_ops = {
    .read = vapic_read,
    .write = vapic_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void do_vapic_enable(CPUState *cs, run_on_cpu_data data)
{
    VAPICROMState *s = VAPIC(data.host_ptr);
    // Uses the start of the area, which is slot 0, so this is for a machine with a single CPU.
    vapic_activate(s, X86_CPU(cs), s->vapic_paddr);
}

// Finishes a state load at the moment the machine first runs, then removes itself. With several
// CPUs the area is cleared instead, and each CPU gets its slot back through a later reported
// access.
static void vapic_vm_state_change(void *opaque, bool running, RunState)
{
    VAPICROMState *s = VAPIC(opaque);
    if (!running) {
        return;
    }
    if (s->state == VAPIC_ACTIVE) {
        if (vapic_cpu_count() == 1) {
            run_on_cpu(ZTAILQ_FIRST(&cpus_queue), do_vapic_enable, RUN_ON_CPU_HOST_PTR(s));
        } else {
            uint32_t size = GUINT32_FROM_LE(s->rom_state.vapic_size);
            address_space_set(vapic_as(), s->vapic_paddr, 0, size, MEMTXATTRS_UNSPECIFIED);
        }
    }
    zuvo_del_vm_change_state_handler(s->vmsentry);
    s->vmsentry = nullptr;
}

// The writable mapping and rom_size are not part of the saved state, so they are rebuilt here from
// the saved block address. If that fails, the load fails.
static int vapic_post_load(void *opaque, int)
{
    VAPICROMState *s = VAPIC(opaque);
    if (s->state == VAPIC_INACTIVE && s->rom_state_paddr != 0) {
        s->state = VAPIC_STANDBY;
    }
    if (s->state != VAPIC_INACTIVE && vapic_prepare(s) < 0) {
        return -1;
    }
    // Keeps a second load before the machine runs from registering the handler twice.
    if (!s->vmsentry) {
        s->vmsentry = zuvo_add_vm_change_state_handler(vapic_vm_state_change, s);
    }
    return 0;
}

static void vapic_realize(DeviceState *dev, Error **errp)
{
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    VAPICROMState *s = VAPIC(dev);
    // Without the ROM image the device is useless, so the error is passed on before any port is
    // claimed.
    if (!x86_option_rom_append(nullptr, "kvmvapic.bin", -1, errp)) {
        return;
    }
    memory_region_init_io(&s->io, OBJECT(s), &vapic_ops, s, "kvmvapic", 2);
    memory_region_add_subregion(get_system_io(), VAPIC_IO_PORT, &s->io);
    sysbus_init_ioports(sbd, VAPIC_IO_PORT, 2);
}

// ---- saved state ----

#define U32(field, type)                                                                           \
    {                                                                                              \
        .name = #field, .offset = offsetof(type, field), .size = 4, .info = &vmstate_info_uint32,  \
        .flags = VMS_SINGLE                                                                        \
    }

// The order, sizes and count of these entries define the saved format; changing them breaks
// loading of existing states.
static const VMStateField vmstate_handlers_fields[] = {
    U32(set_tpr, VAPICHandlers),
    U32(set_tpr_eax, VAPICHandlers),
    {.name = "get_tpr",
     .offset = offsetof(VAPICHandlers, get_tpr),
     .size = 4,
     .num = 8,
     .info = &vmstate_info_uint32,
     .flags = VMS_ARRAY},
    U32(get_tpr_stack, VAPICHandlers),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_handlers = {
    .name = "kvmvapic-handlers",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_handlers_fields,
};

// The signature's eight bytes are skipped on load. That is enough because update_rom_mapping reads
// the block from guest memory again before it compares them.
static const VMStateField vmstate_guest_rom_fields[] = {
    VMSTATE_UNUSED(8), // signature
    U32(vaddr, GuestROMState),
    U32(fixup_start, GuestROMState),
    U32(fixup_end, GuestROMState),
    U32(vapic_vaddr, GuestROMState),
    U32(vapic_size, GuestROMState),
    U32(vcpu_shift, GuestROMState),
    U32(real_tpr_addr, GuestROMState),
    {.name = "up",
     .offset = offsetof(GuestROMState, up),
     .size = sizeof(VAPICHandlers),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_handlers},
    {.name = "mp",
     .offset = offsetof(GuestROMState, mp),
     .size = sizeof(VAPICHandlers),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_handlers},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_guest_rom = {
    .name = "kvmvapic-guest-rom",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_guest_rom_fields,
};

// The state is saved as a 32-bit value, so its type must stay four bytes wide.
static const VMStateField vmstate_vapic_fields[] = {
    {.name = "rom_state",
     .offset = offsetof(VAPICROMState, rom_state),
     .size = sizeof(GuestROMState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_guest_rom},
    U32(state, VAPICROMState),
    U32(real_tpr_addr, VAPICROMState),
    U32(rom_state_vaddr, VAPICROMState),
    U32(vapic_paddr, VAPICROMState),
    U32(rom_state_paddr, VAPICROMState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_vapic = {
    .name = "kvm-tpr-opt",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = vapic_post_load,
    .fields = vmstate_vapic_fields,
};

static void vapic_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, vapic_reset);
    dc->vmsd = &vmstate_vapic;
    dc->realize = vapic_realize;
}

static void vapic_register(void)
{
    static const TypeInfo vapic_type = {
        .name = TYPE_VAPIC,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(VAPICROMState),
        .class_init = vapic_class_init,
    };
    type_register_static(&vapic_type);
}

type_init(vapic_register)
