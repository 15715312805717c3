// fw_cfg and the machine's boot configuration: the items and files made at
// realize (no graphics, boot menu, menu wait, splash picture, reboot
// timeout), "bootorder" and "bios-geometry" rebuilt at every reset, and the
// device's saved-state description.  Each machine is one process, so every
// case runs in a child.
#include "fw-cfg-fixture.h"
#include "hw/core/boards.h"
#include "hw/core/resettable.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/loader.h"
#include "util/module.h"
#include "util/log.h"
#include "trace/control.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"

#include "hw/acpi/child-check.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using Bytes = std::vector<uint8_t>;

class FwCfgBoot : public FwCfgTest
{
  protected:
    // A machine object in the tree (a fresh process gets one before the
    // memory fixture would put a plain container there); the device is made
    // in each child, after its machine is set up.
    void SetUp() override
    {
        module_call_init(MODULE_INIT_ZOM);
        Object *root = object_get_root();
        if (!object_resolve_path_component(root, "machine")) {
            Object *ms = object_new(TYPE_NONE_MACHINE);
            object_property_add_child(root, "machine", ms);
            object_unref(ms);
        }
        MemoryAccessTest::SetUp();
    }

    static MachineState *machine()
    {
        Object *obj = object_dynamic_cast(zdev_get_machine(), TYPE_MACHINE);
        MachineState *ms = obj ? MACHINE(obj) : MACHINE(object_new(TYPE_NONE_MACHINE));
        current_machine = ms;
        return ms;
    }
    void make_device()
    {
        add_ram_for_test();
        s = fw_cfg_init_io_dma(0x510, &address_space_memory);
    }
    static Bytes read_item(uint16_t key, size_t n)
    {
        select(key);
        return port_read(n);
    }
    // A file's bytes through DMA, or "<none>" when the directory lacks it.
    static std::string read_file(const std::string &name)
    {
        auto dir = directory();
        const DirEntry *e = find(dir, name);
        if (!e) {
            return "<none>";
        }
        fill(kBuf, 0, e->size + 1);
        uint32_t control =
            dma(e->select << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ, e->size, kBuf);
        if (control) {
            return "<dma error>";
        }
        Bytes b = ram(kBuf, e->size);
        return std::string(b.begin(), b.end());
    }
    static void write_file(const std::string &path, const Bytes &b)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()), b.size());
    }
};

std::string le(std::initializer_list<uint8_t> b)
{
    return std::string(b.begin(), b.end());
}

TEST_F(FwCfgBoot, BootConfigurationItemsAndFiles)
{
    struct Case {
        const char *what;
        bool graphics;
        int menu;               // -1: not given
        int64_t splash_time;    // INT64_MIN: not given
        int64_t reboot_timeout; // INT64_MIN: not given
        uint16_t nographic, boot_menu;
        std::string menu_wait, fail_wait;
    } cases[] = {
        {"defaults", true, -1, INT64_MIN, INT64_MIN, 0, 0, "<none>", le({0xff, 0xff, 0xff, 0xff})},
        {"menu off", true, 0, INT64_MIN, INT64_MIN, 0, 0, "<none>", le({0xff, 0xff, 0xff, 0xff})},
        {"all set", false, 1, 2500, 1000, 1, 1, le({0xc4, 0x09}), le({0xe8, 0x03, 0, 0})},
        {"bounds", true, 1, 0xffff, 0xffff, 0, 1, le({0xff, 0xff}), le({0xff, 0xff, 0, 0})},
        {"lower bounds", true, 1, 0, -1, 0, 1, le({0, 0}), le({0xff, 0xff, 0xff, 0xff})},
    };
    for (const Case &c : cases) {
        auto child = [&] {
            MachineState *ms = machine();
            ms->enable_graphics = c.graphics;
            BootConfiguration &b = ms->boot_config;
            b.has_menu = c.menu >= 0;
            b.menu = c.menu == 1;
            b.has_splash_time = c.splash_time != INT64_MIN;
            b.splash_time = c.splash_time;
            b.has_reboot_timeout = c.reboot_timeout != INT64_MIN;
            b.reboot_timeout = c.reboot_timeout;
            make_device();
            CHILD_CHECK(read_item(FW_CFG_NOGRAPHIC, 2) == (Bytes{(uint8_t)c.nographic, 0}));
            CHILD_CHECK(read_item(FW_CFG_BOOT_MENU, 2) == (Bytes{(uint8_t)c.boot_menu, 0}));
            CHILD_CHECK(read_file("etc/boot-menu-wait") == c.menu_wait);
            CHILD_CHECK(read_file("etc/boot-fail-wait") == c.fail_wait);
            // The id comes after the boot files, with DMA.
            CHILD_CHECK(read_item(FW_CFG_ID, 4) == (Bytes{3, 0, 0, 0}));
            exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.what;
    }

    // Out-of-range values end start-up with their messages.
    const struct {
        int64_t splash_time, reboot_timeout;
        const char *error;
    } bad[] = {
        {65536, INT64_MIN, "splash-time is invalid,it should be a value between 0 and 65535"},
        {-1, INT64_MIN, "splash-time is invalid,it should be a value between 0 and 65535"},
        {INT64_MIN, -2, "reboot timeout is invalid,it should be a value between -1 and 65535"},
        {INT64_MIN, 65536, "reboot timeout is invalid,it should be a value between -1 and 65535"},
    };
    for (const auto &c : bad) {
        auto child = [&] {
            BootConfiguration &b = machine()->boot_config;
            b.has_splash_time = c.splash_time != INT64_MIN;
            b.splash_time = c.splash_time;
            b.has_reboot_timeout = c.reboot_timeout != INT64_MIN;
            b.reboot_timeout = c.reboot_timeout;
            make_device();
            exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(1), c.error);
    }
}

TEST_F(FwCfgBoot, SplashPictures)
{
    Bytes jpeg(40, 0x11);
    jpeg[0] = 0xff;
    jpeg[1] = 0xd8;
    Bytes bmp24(54, 0x22), bmp16(54, 0x22);
    bmp24[0] = bmp16[0] = 'B';
    bmp24[1] = bmp16[1] = 'M';
    bmp24[28] = 24;
    bmp24[29] = bmp16[29] = 0;
    bmp16[28] = 16;
    Bytes short_jpeg(jpeg.begin(), jpeg.begin() + 29);
    // Death-test children run this body again, without the test's own
    // directory: they take the parent's from the environment.
    const char *from_parent = getenv("ZUVO_SPLASH_DIR");
    const std::string dir = from_parent ? from_parent : zuvo_test_tmpdir();
    if (!from_parent) {
        write_file(dir + "/a.jpg", jpeg);
        write_file(dir + "/b.bmp", bmp24);
        write_file(dir + "/c.bmp", bmp16);
        write_file(dir + "/d.jpg", short_jpeg);
        setenv("ZUVO_SPLASH_DIR", dir.c_str(), 1);
    }
    const struct {
        std::string file;
        const char *fw_name; // null: left out
        const Bytes *contents;
        std::string message;
    } cases[] = {
        {dir + "/a.jpg", "bootsplash.jpg", &jpeg, ""},
        {dir + "/b.bmp", "bootsplash.bmp", &bmp24, ""},
        {dir + "/c.bmp", nullptr, nullptr, "format not recognized; must be JPEG or 24 bit BMP"},
        {dir + "/d.jpg", nullptr, nullptr, "format not recognized; must be JPEG or 24 bit BMP"},
        {dir + "/none.jpg", nullptr, nullptr, "failed to find file '.*/none.jpg'"},
    };
    for (const auto &c : cases) {
        auto child = [&] {
            machine()->boot_config.splash = g_strdup(c.file.c_str());
            make_device();
            // Problems are reported and start-up goes on without a picture.
            std::string jpg = read_file("bootsplash.jpg"), bmp = read_file("bootsplash.bmp");
            if (!c.fw_name) {
                CHILD_CHECK(jpg == "<none>" && bmp == "<none>");
            } else {
                std::string want(c.contents->begin(), c.contents->end());
                CHILD_CHECK(read_file(c.fw_name) == want);
                CHILD_CHECK((jpg == "<none>") != (bmp == "<none>"));
            }
            exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), c.message) << c.file;
    }
    unsetenv("ZUVO_SPLASH_DIR");
}

TEST_F(FwCfgBoot, BootOrderAndGeometryAtEveryReset)
{
    auto child = [&] {
        machine();
        make_device();
        // Nothing before the machine is ready: the files appear at reset.
        CHILD_CHECK(read_file("bootorder") == "<none>");
        s->machine_ready.notify(&s->machine_ready, nullptr);
        zuvo_devices_reset(RESET_TYPE_COLD);
        // No boot devices: both files exist and are empty.
        CHILD_CHECK(read_file("bootorder") == "");
        CHILD_CHECK(read_file("bios-geometry") == "");

        add_boot_device_path(2, nullptr, "/rom@genroms/pxe.rom");
        add_boot_device_path(1, nullptr, "/pci@i0cf8/ide@1,1/drive@0/disk@0");
        // Still the old contents until the next reset.
        CHILD_CHECK(read_file("bootorder") == "");
        zuvo_devices_reset(RESET_TYPE_COLD);
        CHILD_CHECK(read_file("bootorder") ==
                    std::string("/pci@i0cf8/ide@1,1/drive@0/disk@0\n/rom@genroms/pxe.rom") + '\0');
        CHILD_CHECK(read_file("bios-geometry") == "");
        // Geometries likewise, one line per disk.
        add_boot_device_lchs(nullptr, "/pci@i0cf8/ide@1,1/drive@0/disk@0", 1024, 16, 63);
        zuvo_devices_reset(RESET_TYPE_COLD);
        CHILD_CHECK(read_file("bios-geometry") ==
                    std::string("/pci@i0cf8/ide@1,1/drive@0/disk@0 1024 16 63") + '\0');
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(FwCfgBoot, SavedStateDescription)
{
    auto child = [&] {
        machine();
        make_device();
        // The device class carries the description, version 2 from 1.
        const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(s));
        CHILD_CHECK(vmsd == &vmstate_fw_cfg && !strcmp(vmsd->name, "fw_cfg"));
        CHILD_CHECK(vmsd->version_id == 2 && vmsd->minimum_version_id == 1);
        // cur_entry, then cur_offset as 16 bits only in version-1 streams, then 32 bits.
        const VMStateField *f = vmsd->fields;
        CHILD_CHECK(!strcmp(f[0].name, "cur_entry") && f[0].info == &vmstate_info_uint16);
        CHILD_CHECK(!strcmp(f[1].name, "cur_offset") &&
                    !strcmp(f[1].info->name, "int32_as_uint16") && f[1].field_exists(s, 1) &&
                    !f[1].field_exists(s, 2));
        CHILD_CHECK(f[2].info == &vmstate_info_uint32 && f[2].version_id == 2);
        CHILD_CHECK(f[3].flags == VMS_END);

        // The DMA subsection with DMA on; the table sizes only when one is
        // not a whole number of host pages.
        const VMStateDescription *dma = vmsd->subsections[0], *acpi = vmsd->subsections[1];
        CHILD_CHECK(!strcmp(dma->name, "fw_cfg/dma") && dma->needed(s));
        CHILD_CHECK(!strcmp(acpi->name, "fw_cfg/acpi_mr") && acpi->version_id == 1);
        CHILD_CHECK(vmsd->subsections[2] == nullptr);
        CHILD_CHECK(!acpi->needed(s));
        static uint8_t tables[100], loader[4096];
        fw_cfg_add_file(s, "etc/table-loader", loader, sizeof(loader));
        CHILD_CHECK(s->linker_mr_size == 4096 && !acpi->needed(s));
        fw_cfg_add_file(s, "etc/acpi/tables", tables, sizeof(tables));
        CHILD_CHECK(s->table_mr_size == 100 && acpi->needed(s));
        s->acpi_mr_restore = false;
        CHILD_CHECK(!acpi->needed(s));

        // A loaded selection must name a slot, or nothing.
        const struct {
            uint16_t entry;
            int result;
        } loads[] = {{FW_CFG_INVALID, 0},
                     {FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS_DFLT - 1, 0},
                     {FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS_DFLT, -EINVAL},
                     {FW_CFG_ARCH_LOCAL | 0x3fff, -EINVAL}};
        for (const auto &l : loads) {
            s->cur_entry = l.entry;
            CHILD_CHECK(vmsd->post_load(s, 2) == l.result);
        }
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(FwCfgBoot, RomFilesAndTableBlobs)
{
    auto child = [&] {
        machine();
        make_device();
        rom_set_fw(s);
        g_autofree char *tmp = g_dir_make_tmp("fw-cfg-rom-XXXXXX", nullptr);
        const std::string sub = std::string(tmp) + "/sub", pxe = sub + "/pxe.rom";
        mkdir(sub.c_str(), 0700);
        write_file(pxe, Bytes{0x55, 0xaa, 1, 2});
        // An option ROM: file "genroms/<base name>" and its boot path at the index.
        CHILD_CHECK(rom_add_option(pxe.c_str(), 2) == 0);
        CHILD_CHECK(rom_add_vga(pxe.c_str()) == 0);
        CHILD_CHECK(read_file("genroms/pxe.rom") == le({0x55, 0xaa, 1, 2}));
        CHILD_CHECK(read_file("vgaroms/pxe.rom") == le({0x55, 0xaa, 1, 2}));
        size_t n = 0;
        g_autofree char *order = get_boot_devices_list(&n);
        CHILD_CHECK(order && std::string(order) == "/rom@genroms/pxe.rom");
        unlink(pxe.c_str());
        rmdir(sub.c_str());
        rmdir(tmp);

        // A table blob lives in a RAM region of its own, which the file serves.
        GArray *blob = g_array_new(false, true, 1);
        g_array_append_vals(blob, "TABLES", 6);
        MemoryRegion *mr = acpi_add_rom_blob(nullptr, nullptr, blob, ACPI_BUILD_TABLE_FILE);
        CHILD_CHECK(mr && memory_region_size(mr) == 6);
        CHILD_CHECK(read_file(ACPI_BUILD_TABLE_FILE) == "TABLES");
        memcpy(memory_region_get_ram_ptr(mr), "tables", 6);
        CHILD_CHECK(read_file(ACPI_BUILD_TABLE_FILE) == "tables");
        // Resizing the region resizes the file, keeping its key.
        uint16_t key = find(directory(), ACPI_BUILD_TABLE_FILE)->select;
        memory_region_ram_resize(mr, 4, &error_abort);
        CHILD_CHECK(read_file(ACPI_BUILD_TABLE_FILE) == "tabl");
        CHILD_CHECK(find(directory(), ACPI_BUILD_TABLE_FILE)->select == key);
        // An incoming size for the blob restores the region and the file.
        s->table_mr_size = 5;
        CHILD_CHECK(vmstate_fw_cfg.subsections[1]->post_load(s, 1) == 0);
        CHILD_CHECK(memory_region_size(mr) == 5 && read_file(ACPI_BUILD_TABLE_FILE) == "table");
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Trace lines name the keys: generic ones from the device's table, the
// board's own from its lookup, the rest "unknown".
TEST_F(FwCfgBoot, TraceLinesNameTheKeys)
{
    auto child = [&] {
        machine();
        make_device();
        module_call_init(MODULE_INIT_TRACE);
        trace_enable_events("fw_cfg_add_i32");
        trace_enable_events("fw_cfg_select");
        zuvo_set_log(LOG_TRACE, &error_abort);
        fw_cfg_add_i32(s, FW_CFG_ARCH_LOCAL | 2, 1);
        fw_cfg_add_i32(s, FW_CFG_KERNEL_ADDR, 0x100000);
        fw_cfg_add_i32(s, FW_CFG_ARCH_LOCAL | 9, 0);
        select(0x4000 | FW_CFG_FILE_DIR);
        exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0),
                "fw_cfg_add_i32 key 0x8002 'irq0_override', value 0x1\n"
                "(.|\n)*fw_cfg_add_i32 key 0x0007 'kernel_addr', value 0x100000\n"
                "(.|\n)*fw_cfg_add_i32 key 0x8009 'unknown', value 0x0\n"
                "(.|\n)*fw_cfg_select 0x[0-9a-f]+ key 0x4019 'file_dir', ret: 1");
}

// The old 16-bit offset kind is load-only: saving with it says so.
TEST_F(FwCfgBoot, SixteenBitOffsetIsNeverSaved)
{
    const VMStateField *f = &vmstate_fw_cfg.fields[1];
    testing::internal::CaptureStderr();
    f->info->put(nullptr, nullptr, 4, f, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "uint32_as_uint16 is only used for backward compatibility.\n"
              "This functions shouldn't be called.\n");
}

} // namespace
