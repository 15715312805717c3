// The FADT contents of a PC (PIIX4 power management at 0x600, GPE0 at
// 0xAFE0, reset through 0xCF9), shared by the table tests.
#pragma once

#include "hw/acpi/acpi-tables.h"

inline AcpiFadtData pc_fadt(uint8_t rev)
{
    AcpiFadtData f = {};
    f.rev = rev;
    f.flags = 0x4A5;
    f.smi_cmd = 0xB2;
    f.sci_int = 9;
    f.int_model = 1;
    f.acpi_enable_cmd = 0xF1;
    f.acpi_disable_cmd = 0xF0;
    f.rtc_century = 0x32;
    f.plvl2_lat = 0xFFF;
    f.plvl3_lat = 0xFFF;
    f.iapc_boot_arch = 2;
    f.pm1a_evt = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .address = 0x600};
    f.pm1a_cnt = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 16, .address = 0x604};
    f.pm_tmr = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .address = 0x608};
    f.gpe0_blk = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 32, .address = 0xAFE0};
    f.reset_reg = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 8, .address = 0xCF9};
    f.reset_val = 0xF;
    f.sleep_ctl = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 8, .address = 0x620};
    f.sleep_sts = {.space_id = AML_AS_SYSTEM_IO, .bit_width = 8, .address = 0x621};
    f.minor_ver = 1;
    f.arm_boot_arch = 0x3;
    return f;
}
