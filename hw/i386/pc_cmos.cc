// The CMOS bytes the PC BIOS reads the machine's shape from: boot order,
// disk geometry and translation, floppy types, memory sizes and the
// equipment byte.  The boot order is written while the legacy devices are
// made and whenever it changes; the rest once, when the machine is done.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/i386/pc-cmos.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/ide/ide-internal.h"
#include "zom/object.h"
#include "util/error.h"
#include "util/error-report.h"

// Zero doubles as the error value: set_boot_dev treats it as an unknown letter. Both floppy
// letters give the same code, so the firmware cannot tell A from B here.
static int boot_device2nibble(char boot_device)
{
    switch (boot_device) {
    case 'a':
    case 'b':
        return PC_CMOS_BOOT_FLOPPY;
    case 'c':
        return PC_CMOS_BOOT_DISK;
    case 'd':
        return PC_CMOS_BOOT_CDROM;
    case 'n':
        return PC_CMOS_BOOT_NETWORK;
    }
    return 0;
}

// Accepts up to three boot letters and packs one code into each nibble. All letters are checked
// before the first write, so a bad order leaves CMOS as it was.
void set_boot_dev(PCMachineState *pcms, MC146818RtcState *s, const char *boot_device, Error **errp)
{
#define PC_MAX_BOOT_DEVICES 3
    int nbds = (int)strlen(boot_device);
    if (nbds > PC_MAX_BOOT_DEVICES) {
        error_setg(errp, "Too many boot devices for PC");
        return;
    }
    int bds[3] = {0, 0, 0};
    for (int i = 0; i < nbds; i++) {
        bds[i] = boot_device2nibble(boot_device[i]);
        if (bds[i] == 0) {
            error_setg(errp, "Invalid boot device for PC: '%c'", boot_device[i]);
            return;
        }
    }
    // The first device sits in the low nibble. For "cad", 0x3d holds the floppy code above the
    // disk code, and the high nibble of 0x38 holds the CD-ROM code. Unused places stay zero.
    mc146818rtc_set_cmos_data(s, 0x3d, (bds[1] << 4) | bds[0]);
    // Bit 0 is inverted: setting it turns the floppy signature check off.
    mc146818rtc_set_cmos_data(s, 0x38, (bds[2] << 4) | (pcms->fd_bootchk ? 0x0 : 0x1));
}

void pc_boot_set(void *opaque, const char *boot_device, Error **errp)
{
    PCMachineState *pcms = static_cast<PCMachineState *>(opaque);
    // Finds the RTC through the machine, so x86ms->rtc must be set before the boot order is
    // changed this way.
    set_boot_dev(pcms, MC146818_RTC(X86_MACHINE(pcms)->rtc), boot_device, errp);
}

void cmos_init_hd(MC146818RtcState *s, int type_ofs, int info_ofs, int cylinders, int heads,
                  int sectors)
{
    // Type 47 means a user-defined geometry, which the BIOS then reads from the bytes at info_ofs.
    mc146818rtc_set_cmos_data(s, type_ofs, 47);
    // Cylinders are stored low byte first: 1000 is 0x3e8, giving 0xe8 and then 0x03.
    mc146818rtc_set_cmos_data(s, info_ofs, cylinders);
    mc146818rtc_set_cmos_data(s, info_ofs + 1, cylinders >> 8);
    mc146818rtc_set_cmos_data(s, info_ofs + 2, heads);
    mc146818rtc_set_cmos_data(s, info_ofs + 3, 0xff);
    mc146818rtc_set_cmos_data(s, info_ofs + 4, 0xff);
    // Bit 3 marks more than eight heads, so 16 heads give 0xc8 and 8 heads give 0xc0.
    mc146818rtc_set_cmos_data(s, info_ofs + 5, 0xc0 | ((heads > 8) << 3));
    mc146818rtc_set_cmos_data(s, info_ofs + 6, cylinders);
    mc146818rtc_set_cmos_data(s, info_ofs + 7, cylinders >> 8);
    mc146818rtc_set_cmos_data(s, info_ofs + 8, sectors);
}

// Only the two primary disks get a type and geometry, while the translation byte covers all four
// units.
void pc_cmos_init_disks(MC146818RtcState *s, const PCCmosDisk disks[4])
{
    static const struct {
        int type_ofs, info_ofs;
        uint8_t present;
    } primary[2] = {{0x19, 0x1b, 0xf0}, {0x1a, 0x24, 0x0f}};
    uint8_t disk_byte = 0;
    for (int i = 0; i < 2; i++) {
        if (disks[i].present) {
            cmos_init_hd(s, primary[i].type_ofs, primary[i].info_ofs, disks[i].cylinders,
                         disks[i].heads, disks[i].sectors);
            disk_byte |= primary[i].present;
        }
    }
    mc146818rtc_set_cmos_data(s, 0x12, disk_byte);

    uint8_t translation = 0;
    for (int i = 0; i < 4; i++) {
        if (disks[i].present) {
            // Zero would become -1 after the subtraction and set the bits of every later disk too.
            g_assert(disks[i].translation >= 1 && disks[i].translation <= 4);
            // Two bits per disk: translation 2 on disk 0 and 3 on disk 2 give 1 | (2 << 4) = 0x21.
            // An absent disk reads the same as translation 1.
            translation |= (disks[i].translation - 1) << (i * 2);
        }
    }
    mc146818rtc_set_cmos_data(s, 0x39, translation);
}

uint8_t pc_cmos_init_floppy(MC146818RtcState *s, int fd0_code, bool fd0_present, int fd1_code,
                            bool fd1_present)
{
    mc146818rtc_set_cmos_data(s, 0x10, (fd0_code << 4) | fd1_code);
    int nb = (int)fd0_present + (int)fd1_present;
    // These are equipment bits for the caller to merge: bit 0 says a drive exists, and bits 6 and
    // 7 hold the count minus one.
    return nb == 2 ? 0x41 : nb == 1 ? 0x01 : 0x00;
}

// Writes the sizes in three units: KiB up to 640, KiB above 1 MiB, and 64 KiB blocks above 16 MiB.
// With 2 GiB, base is 640, ext is capped at 0xffff, and high is 32768 - 256 = 0x7f00.
void pc_cmos_init_memory(MC146818RtcState *s, uint64_t below_4g_mem_size)
{
    uint64_t base = MIN(below_4g_mem_size / KiB, 640);
    mc146818rtc_set_cmos_data(s, 0x15, (int)base);
    mc146818rtc_set_cmos_data(s, 0x16, (int)(base >> 8));
    uint64_t ext = 0;
    // The test keeps the unsigned subtraction from wrapping when there is less than 1 MiB.
    if (below_4g_mem_size > 1 * MiB) {
        ext = MIN(below_4g_mem_size / KiB - 1024, 0xffff);
    }
    mc146818rtc_set_cmos_data(s, 0x17, (int)ext);
    mc146818rtc_set_cmos_data(s, 0x18, (int)(ext >> 8));
    // The same extended size is stored a second time, so both pairs must stay equal.
    mc146818rtc_set_cmos_data(s, 0x30, (int)ext);
    mc146818rtc_set_cmos_data(s, 0x31, (int)(ext >> 8));
    uint64_t high = 0;
    if (below_4g_mem_size > 16 * MiB) {
        high = MIN(below_4g_mem_size / (64 * KiB) - 256, 0xffff);
    }
    mc146818rtc_set_cmos_data(s, 0x34, (int)high);
    mc146818rtc_set_cmos_data(s, 0x35, (int)(high >> 8));
    // Nothing is mapped above 4 GiB.
    mc146818rtc_set_cmos_data(s, 0x5b, 0);
    mc146818rtc_set_cmos_data(s, 0x5c, 0);
    mc146818rtc_set_cmos_data(s, 0x5d, 0);
}

typedef struct check_fdc_state {
    Object *floppy = nullptr;
    bool multiple = false;
} CheckFdcState;

// Always returns 0, because any other value would end the walk before a second controller could be
// noticed.
static int check_fdc(Object *obj, void *opaque)
{
    CheckFdcState *state = static_cast<CheckFdcState *>(opaque);
    if (!object_dynamic_cast(obj, "isa-fdc")) {
        return 0;
    }
    Error *err = nullptr;
    uint64_t iobase = object_property_get_uint(obj, "iobase", &err);
    // A controller whose base port cannot be read is passed over, and the error is freed here.
    if (err) {
        error_free(err);
        return 0;
    }
    if (iobase != 0x3f0) {
        return 0;
    }
    if (state->floppy) {
        state->multiple = true;
    } else {
        state->floppy = obj;
    }
    return 0;
}

// The floppy controller at 0x3F0 whose drives CMOS describes, or null.
static Object *pc_find_fdc0(void)
{
    static const char *const fdc_container_path[] = {"unattached", "peripheral", "peripheral-anon"};
    // One state is shared by all three containers, so duplicates are noticed even when they sit in
    // different ones. The first found is kept.
    CheckFdcState state;
    for (const char *path : fdc_container_path) {
        Object *container = object_resolve_path_component(zdev_get_machine(), path);
        if (container) {
            object_child_foreach(container, check_fdc, &state);
        }
    }
    if (state.multiple) {
        warn_report("multiple floppy disk controllers with iobase=0x3f0 have been found");
        error_printf("the one being picked for CMOS setup might not reflect your intent");
    }
    return state.floppy;
}

void pc_cmos_init_late(PCMachineState *pcms)
{
    X86MachineState *x86ms = X86_MACHINE(pcms);
    MC146818RtcState *s = MC146818_RTC(x86ms->rtc);

    // The four IDE units in order: primary master and slave, then the
    // secondary channel's.
    PCCmosDisk disks[4] = {};
    // i / 2 selects the channel and i % 2 the unit, so i = 3 is the secondary slave.
    for (int i = 0; i < 4; i++) {
        BusState *idebus = pcms->idebus[i / 2];
        int16_t cylinders;
        int8_t heads, sectors;
        // The three locals hold values only after success; a missing bus or a negative result
        // leaves the disk marked absent.
        if (idebus && ide_get_geometry(idebus, i % 2, &cylinders, &heads, &sectors) >= 0) {
            disks[i].present = true;
            disks[i].cylinders = (uint16_t)cylinders;
            // The unsigned cast keeps values above 127 from turning negative when widened.
            disks[i].heads = (uint8_t)heads;
            disks[i].sectors = (uint8_t)sectors;
            disks[i].translation = ide_get_bios_chs_trans(idebus, i % 2);
        }
    }
    pc_cmos_init_disks(s, disks);

    // A floppy controller, when one exists, has no drives before the drive
    // layer does.
    (void)pc_find_fdc0();
    uint8_t floppy_bits = pc_cmos_init_floppy(s, 0, false, 0, false);

    pc_cmos_init_memory(s, x86ms->below_4g_mem_size);
    mc146818rtc_set_cmos_data(s, REG_EQUIPMENT_BYTE, 0x06 | floppy_bits);
}
