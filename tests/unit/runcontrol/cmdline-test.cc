// The command line in-process: the option table, the debugger shorthand,
// monitors on existing character devices, configuration files, "-set",
// firmware-configuration blobs, the launcher's vector, the preferences and
// the process-wide settings.
#include "fixture.h"
#include "system/launcher.h"
#include "system/system.h"
#include "system/vl-internal.h"
#include "system/vl-options.h"
#include "hw/ide/cdrom-cue.h"
#include "ui/preferences.h"
#include "util/config-file.h"
#include "util/option.h"
#include "zapi/zapi-commands-ui.h"
#include "zapi/zapi-types-zom.h"
#include "zom/object.h"
#include "test-util.h"
#include "hw/nvram/fw_cfg.h"
#include "system/access-fixture.h"
#include "system/ioport.h"

#include <fstream>
#include <set>
#include <tuple>

namespace
{

class CmdlineTest : public RunControlTest
{
  protected:
    void SetUp() override
    {
        RunControlTest::SetUp();
        zuvo_register_option_groups();
        zuvo_test_enter_tmpdir();
        zuvo_set_default_config_file((zuvo_test_tmpdir() + "/zuvo.conf").c_str());
    }

    void TearDown() override
    {
        zuvo_set_default_config_file(nullptr);
        zuvo_test_leave_tmpdir();
        RunControlTest::TearDown();
    }

    // Parses ARGS after the program name.
    static void parse(std::vector<std::string> args)
    {
        static std::vector<std::vector<std::string>> keep; // values stay referenced
        args.insert(args.begin(), "zuvo-system-i386");
        keep.push_back(args);
        std::vector<char *> argv;
        for (std::string &s : keep.back()) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        zuvo_parse_command_line(int(argv.size() - 1), argv.data());
    }

    static void write_file(const std::string &name, const std::string &text)
    {
        std::ofstream(name) << text;
    }
};

using CmdlineDeathTest = CmdlineTest;

TEST(OptionTable, NamesIndicesAndTargets)
{
    EXPECT_EQ(zuvo_options_count, 107u);
    EXPECT_EQ(zuvo_options[107].name, nullptr);
    std::set<std::string> names;
    int next_index = 0;
    for (size_t i = 0; i < zuvo_options_count; i++) {
        const ZUVOOption &o = zuvo_options[i];
        EXPECT_TRUE(names.insert(o.name).second) << o.name;
        // Indices run in table order; only "help" shares one, with "h".
        if (!strcmp(o.name, "help")) {
            EXPECT_EQ(o.index, 0);
        } else {
            EXPECT_EQ(o.index, next_index++) << o.name;
        }
    }
    EXPECT_EQ(next_index, 106);
    std::set<std::string> no_arg = {"h",
                                    "help",
                                    "version",
                                    "f",
                                    "mem-prealloc",
                                    "snapshot",
                                    "usb",
                                    "nographic",
                                    "full-screen",
                                    "win2k-hack",
                                    "no-fd-bootchk",
                                    "preconfig",
                                    "S",
                                    "s",
                                    "enable-kvm",
                                    "no-reboot",
                                    "no-shutdown",
                                    "only-migratable",
                                    "nodefaults",
                                    "semihosting",
                                    "no-user-config",
                                    "enable-sync-profile"};
    std::set<std::string> other_targets = {"g", "prom-env", "semihosting", "semihosting-config"};
    for (size_t i = 0; i < zuvo_options_count; i++) {
        const ZUVOOption &o = zuvo_options[i];
        EXPECT_EQ(!(o.flags & HAS_ARG), no_arg.count(o.name) == 1) << o.name;
        EXPECT_EQ(!zuvo_arch_available(o.arch_mask), other_targets.count(o.name) == 1) << o.name;
    }
    EXPECT_TRUE(zuvo_arch_available(0x1fffffff));
    EXPECT_FALSE(zuvo_arch_available(0x1fffffff & ~(1ull << 6)));
}

// "-s" listens on the loopback interface only; "-gdb" is taken as given.
TEST_F(CmdlineTest, DebuggerShorthandListensOnLoopbackOnly)
{
    parse({"-s", "-gdb", "tcp::4444"});
    std::vector<std::string> gdb;
    DeviceConfig *conf;
    ZTAILQ_FOREACH(conf, &device_configs, next)
    {
        if (conf->type == DEV_GDB) {
            gdb.push_back(conf->cmdline);
        }
    }
    ASSERT_GE(gdb.size(), 2u);
    EXPECT_EQ(gdb[gdb.size() - 2], "tcp:127.0.0.1:1234");
    EXPECT_EQ(gdb.back(), "tcp::4444");
}

// The monitor attaches to the named device, not to one whose name shares
// the first 31 characters.
TEST_F(CmdlineTest, MonitorOnAnExistingCharacterDeviceUsesTheWholeName)
{
    std::string name = "serial-console-of-the-second-machine-room";
    parse({"-monitor", "chardev:" + name, "-zmp-pretty", "chardev:" + name + "-zmp"});
    ZuvoOpts *mon = zuvo_opts_find(zuvo_find_opts("mon"), name.c_str());
    ASSERT_NE(mon, nullptr);
    EXPECT_STREQ(zuvo_opt_get(mon, "chardev"), name.c_str());
    EXPECT_STREQ(zuvo_opt_get(mon, "mode"), "readline");
    EXPECT_EQ(zuvo_opt_get(mon, "pretty"), nullptr);
    ZuvoOpts *zmp = zuvo_opts_find(zuvo_find_opts("mon"), (name + "-zmp").c_str());
    ASSERT_NE(zmp, nullptr);
    EXPECT_STREQ(zuvo_opt_get(zmp, "mode"), "control");
    EXPECT_TRUE(zuvo_opt_get_bool(zmp, "pretty", false));
}

TEST_F(CmdlineDeathTest, ErrorsNameTheOptionAndEndWithStatusOne)
{
    error_init("zuvo-system-i386");
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-set", "drive.nodrive.file=a"},
         "-set drive.nodrive.file=a: there is no drive \"nodrive\""},
        {{"-set", "nodots"}, "can't parse: \"nodots\""},
        {{"-set", "nosuch.x.y=1"}, "There is no option group 'nosuch'"},
        {{"-overcommit", "mem-lock=maybe"},
         "parameter 'mem-lock' expects one of 'on', 'off', 'on-fault'"},
        {{"-uuid", "not-a-uuid"}, "failed to parse UUID string: wrong format"},
        {{"-option-rom", "bootindex=1"}, "Option ROM file is not specified"},
        {{"-object", "id=x"}, "Parameter 'zom-type' is missing"},
        {{"-dump-vmstate", "a.json", "-dump-vmstate", "b.json"},
         "only one '-dump-vmstate' option may be given"},
        {{"-monitor", "nosuch:x"}, "could not connect monitor device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(CmdlineTest, SetChangesAnOptionOfADefinedSet)
{
    parse({"-drive", "id=d0,file=x.img", "-set", "drive.d0.file=y.img"});
    ZuvoOpts *d0 = zuvo_opts_find(zuvo_find_opts("drive"), "d0");
    ASSERT_NE(d0, nullptr);
    EXPECT_STREQ(zuvo_opt_get(d0, "file"), "y.img");
}

TEST_F(CmdlineTest, ShorthandDrivesBecomeDriveSets)
{
    parse({"-hdb", "b.img", "-cdrom", "c,d.iso", "bare.img", "-fdb", "f.img", "-sd", "s.img"});
    std::vector<std::string> drives;
    ZuvoOpts *opts;
    ZTAILQ_FOREACH(opts, &zuvo_find_opts("drive")->head, next)
    {
        auto get = [&](const char *k) {
            const char *v = zuvo_opt_get(opts, k);
            return std::string(v ? v : "-");
        };
        drives.push_back(get("if") + " " + get("index") + " " + get("media") + " " + get("file"));
    }
    std::vector<std::string> tail(drives.end() - 5, drives.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"- 1 disk b.img", "- 2 cdrom c,d.iso", "- 0 disk bare.img",
                                        "floppy 1 - f.img", "sd - - s.img"}));
}

TEST_F(CmdlineTest, DebugModeSetsBothGlobalProperties)
{
    parse({"-ombrixdebugmode", "on"});
    std::map<std::string, std::string> vmvga;
    ZuvoOpts *opts;
    ZTAILQ_FOREACH(opts, &zuvo_find_opts("global")->head, next)
    {
        if (!g_strcmp0(zuvo_opt_get(opts, "driver"), "vmvga")) {
            vmvga[zuvo_opt_get(opts, "property")] = zuvo_opt_get(opts, "value");
        }
    }
    EXPECT_EQ(vmvga["debug"], "on");
    EXPECT_EQ(vmvga["debug-detail"], "on");
}

TEST_F(CmdlineTest, FullScreenSwitchWinsOverTheDisplayOption)
{
    parse({"-f", "-display", "sdl,full-screen=off"});
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_SDL);
    EXPECT_TRUE(dpy.has_full_screen);
    EXPECT_TRUE(dpy.full_screen);
    // The query returns a copy: changing it leaves the options in effect.
    DisplayOptions *copy = zmp_query_display_options(&error_abort);
    EXPECT_EQ(copy->type, DISPLAY_TYPE_SDL);
    copy->type = DISPLAY_TYPE_NONE;
    EXPECT_EQ(dpy.type, DISPLAY_TYPE_SDL);
    zapi_free_DisplayOptions(copy);
}

// ---- Configuration files ----

TEST_F(CmdlineTest, MissingDefaultConfigurationFileIsSilent)
{
    Error *err = nullptr;
    EXPECT_EQ(zuvo_read_config_file_in("no-such-zuvo.conf", &err), 0);
    EXPECT_EQ(err, nullptr);
    write_file("bad.conf", "guest = \"outside any section\"\n");
    EXPECT_LT(zuvo_read_config_file_in("bad.conf", &err), 0);
    ASSERT_NE(err, nullptr);
    error_free(err);
}

TEST_F(CmdlineDeathTest, NoUserConfigGivenLateStillSuppressesTheDefaultFile)
{
    write_file("zuvo.conf", "[name]\n  guest = \"from-the-file\"\n");
    auto run = [&](std::vector<std::string> args) {
        parse(args);
        const char *guest = zuvo_opt_get(zuvo_find_opts_singleton("name"), "guest");
        fprintf(stderr, "name=%s\n", guest ? guest : "(none)");
        _exit(0);
    };
    EXPECT_EXIT(run({"-S"}), testing::ExitedWithCode(0), "name=from-the-file");
    EXPECT_EXIT(run({"-S", "-no-user-config"}), testing::ExitedWithCode(0), "name=\\(none\\)");
}

TEST_F(CmdlineTest, ReadconfigObjectSectionIsQueuedAndCreatedLikeAnOption)
{
    write_file("objects.conf", "[object \"io-from-file\"]\n  zom-type = \"iothread\"\n");
    parse({"-readconfig", "objects.conf", "-object", "iothread,id=io-from-option"});
    std::vector<std::string> ids;
    ObjectOption *opt;
    ZTAILQ_FOREACH(opt, &object_opts, next)
    {
        ids.push_back(opt->opts->id);
    }
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[ids.size() - 2], "io-from-file");
    EXPECT_EQ(ids.back(), "io-from-option");
    object_option_foreach_add(object_create_early);
    EXPECT_NE(object_resolve_path("/objects/io-from-file", nullptr), nullptr);
    EXPECT_NE(object_resolve_path("/objects/io-from-option", nullptr), nullptr);
    EXPECT_TRUE(ZTAILQ_EMPTY(&object_opts));
}

TEST(ObjectCreationOrder, LateTypesWaitForTheirBackEnds)
{
    EXPECT_TRUE(object_create_pre_sandbox("thread-context"));
    EXPECT_FALSE(object_create_early("thread-context"));
    for (const char *late : {"rng-egd", "monitor-zmp", "filter-replay", "memory-backend-ram"}) {
        EXPECT_TRUE(object_create_late(late)) << late;
        EXPECT_FALSE(object_create_early(late)) << late;
    }
    EXPECT_TRUE(object_create_early("iothread"));
    EXPECT_FALSE(object_create_late("memory-backend"));
}

// ---- Firmware configuration ----

// The machine's real fw_cfg device; the blobs are read back through its
// directory and data ports as the firmware reads them.
class FwCfgOptionTest : public MemoryAccessTest
{
  protected:
    static FWCfgState *device()
    {
        static FWCfgState *made;
        if (!made) {
            made = fw_cfg_init_io_dma(0x510, &address_space_memory);
        }
        return made;
    }

    // name -> contents of every file in the directory.
    static std::map<std::string, std::string> files()
    {
        std::map<std::string, std::string> out;
        cpu_outw(0x510, FW_CFG_FILE_DIR);
        auto read = [](size_t n) {
            std::string v(n, '\0');
            for (size_t i = 0; i < n; i++) {
                v[i] = char(cpu_inb(0x511));
            }
            return v;
        };
        std::string c = read(4);
        uint32_t count =
            uint8_t(c[0]) << 24 | uint8_t(c[1]) << 16 | uint8_t(c[2]) << 8 | uint8_t(c[3]);
        std::vector<std::tuple<std::string, uint16_t, uint32_t>> dir;
        for (uint32_t i = 0; i < count; i++) {
            std::string f = read(64);
            auto b = [&](int k) { return uint32_t(uint8_t(f[k])); };
            dir.emplace_back(std::string(f.c_str() + 8), uint16_t(b(4) << 8 | b(5)),
                             b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
        }
        for (const auto &[name, key, size] : dir) {
            cpu_outw(0x510, key);
            out[name] = read(size);
        }
        return out;
    }
};

TEST_F(FwCfgOptionTest, BlobsFromOptionSets)
{
    zuvo_register_option_groups();
    zuvo_test_enter_tmpdir();
    FWCfgState *dev = device();
    std::string name55 = "opt/" + std::string(51, 'n');
    std::string name56 = name55 + "x";
    std::ofstream("blob.bin") << std::string("\x01\x00\x02", 3);
    struct {
        std::string text;
        const char *error; // null: accepted
    } cases[] = {
        {"opt/abc,string=abc", nullptr},
        {name55 + ",string=x", nullptr},
        {name56 + ",string=x", "name too long (max. 55 char)"},
        {"opt/file,file=blob.bin", nullptr},
        {"opt/none", "name, plus exactly one of file, string and gen_id, are needed"},
        {"opt/two,string=a,file=blob.bin",
         "name, plus exactly one of file, string and gen_id, are needed"},
        {"opt/missing,file=no-such-file", "can't load no-such-file: "},
        {"opt/gen,gen_id=obj", "Cannot find object ID 'obj'"},
        {"noprefix,string=ok", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ZuvoOpts *opts =
            zuvo_opts_parse(zuvo_find_opts("fw_cfg"), c.text.c_str(), true, &error_abort);
        Error *err = nullptr;
        int ret = parse_fw_cfg(dev, opts, &err);
        if (c.error) {
            EXPECT_EQ(ret, -1);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(std::string(error_get_pretty(err)).rfind(c.error, 0), 0u)
                << error_get_pretty(err);
            error_free(err);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(err, nullptr);
        }
        zuvo_opts_del(opts);
    }
    std::map<std::string, std::string> f = files();
    EXPECT_EQ(f["opt/abc"], "abc") << "three bytes, no terminating zero";
    EXPECT_EQ(f["opt/file"], std::string("\x01\x00\x02", 3));
    EXPECT_EQ(f.count(name55), 1u);
    EXPECT_EQ(f.count(name56), 0u);
    EXPECT_EQ(f.count("noprefix"), 1u) << "only a warning";

    ZuvoOpts *opts =
        zuvo_opts_parse(zuvo_find_opts("fw_cfg"), "opt/x,string=y", true, &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(parse_fw_cfg(nullptr, opts, &err), -1);
    EXPECT_STREQ(error_get_pretty(err), "fw_cfg device not available");
    error_free(err);
    zuvo_opts_del(opts);
    zuvo_test_leave_tmpdir();
}

// ---- The launcher ----

std::vector<std::string> launcher_vector(std::vector<std::string> args, const char *hdd,
                                         const char *floppy, bool validate = true)
{
    args.insert(args.begin(), "zuvo-system-i386");
    std::vector<char *> argv;
    for (std::string &s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    LauncherImages images;
    images.hdd_image = g_strdup(hdd);
    images.floppy_image = g_strdup(floppy);
    EXPECT_TRUE(launcher_scan_switches(int(args.size()), argv.data(), &images));
    if (validate) {
        launcher_validate_images(&images);
    }
    int n;
    char **v = launcher_build_argv(int(args.size()), argv.data(), &images, &n);
    std::vector<std::string> out(v, v + n);
    EXPECT_EQ(v[n], nullptr);
    // The drive strings are the builder's (the process keeps them for good).
    g_free(v[10]);
    g_free(v[12]);
    if (n >= 17 && !strcmp(v[13], "-drive")) {
        g_free(v[14]);
    }
    g_free(v);
    launcher_images_free(&images);
    return out;
}

const std::vector<std::string> launcher_head = {
    "zuvo-system-i386",
    "-audiodev",
    "sdl,id=audio0,in.voices=0",
    "-device",
    "AC97,audiodev=audio0",
    "-netdev",
    "user,id=net0",
    "-device",
    "virtio-net-pci,netdev=net0",
};

TEST_F(CmdlineTest, LauncherVectorWithoutAnySystemDisk)
{
    std::vector<std::string> expected = launcher_head;
    expected.insert(expected.end(), {"-drive", "id=cdrom,if=ide,index=2,media=cdrom,readonly=on",
                                     "-drive", "id=floppy,if=floppy,index=0", "-S"});
    EXPECT_EQ(launcher_vector({}, nullptr, nullptr), expected);
    EXPECT_EQ(expected.size(), 14u);
}

TEST_F(CmdlineTest, LauncherVectorWithASystemDiskWhosePathHasAComma)
{
    write_file("xp,1.img", "disk");
    std::string disk = zuvo_test_tmpdir() + "/xp,1.img";
    std::vector<std::string> v = launcher_vector({}, disk.c_str(), nullptr);
    ASSERT_EQ(v.size(), 17u);
    EXPECT_EQ(v[13], "-drive");
    std::string escaped = zuvo_test_tmpdir() + "/xp,,1.img";
    EXPECT_EQ(v[14], "id=system,if=none,file=" + escaped + ",format=zcow2");
    EXPECT_EQ(v[15], "-device");
    EXPECT_EQ(v[16], "virtio-blk-pci,drive=system");
    // A preference disk that is not a regular file falls back to "-S".
    EXPECT_EQ(launcher_vector({}, zuvo_test_tmpdir().c_str(), nullptr).back(), "-S");
}

TEST_F(CmdlineTest, LauncherSwitches)
{
    struct {
        std::vector<std::string> args;
        std::string cdrom, floppy;
        std::vector<std::string> tail;
    } cases[] = {
        {{"-cdvd", "/img/Disc.CUE"},
         "id=cdrom,if=ide,index=2,media=cdrom,readonly=on,file=/img/Disc.CUE,format=raw",
         "id=floppy,if=floppy,index=0",
         {}},
        {{"-cdvd", "/img/a,b.iso"},
         "id=cdrom,if=ide,index=2,media=cdrom,readonly=on,file=/img/a,,b.iso",
         "id=floppy,if=floppy,index=0",
         {}},
        {{"-cdvd", "first.iso", "-cdvd", "second.iso"},
         "id=cdrom,if=ide,index=2,media=cdrom,readonly=on,file=second.iso",
         "id=floppy,if=floppy,index=0",
         {}},
        // A floppy given with -fd is used even though it does not exist.
        {{"-fd", "no-such-floppy.img"},
         "id=cdrom,if=ide,index=2,media=cdrom,readonly=on",
         "id=floppy,if=floppy,index=0,file=no-such-floppy.img",
         {}},
        {{"-m", "1024", "-fd", "a.img"},
         "id=cdrom,if=ide,index=2,media=cdrom,readonly=on",
         "id=floppy,if=floppy,index=0,file=a.img",
         {"-m", "1024"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> expected = launcher_head;
        expected.insert(expected.end(), {"-drive", c.cdrom, "-drive", c.floppy, "-S"});
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(launcher_vector(c.args, nullptr, "missing-preference-floppy.img"), expected);
    }
}

TEST_F(CmdlineTest, LauncherPassesOtherCommandLinesThrough)
{
    // "-m 1024" alone sees no switch: the command line goes to start-up
    // unchanged.
    char arg0[] = "zuvo", arg1[] = "-m", arg2[] = "1024";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    LauncherImages images;
    EXPECT_TRUE(launcher_scan_switches(3, argv, &images));
    EXPECT_FALSE(images.switch_seen);
    // A switch's path is not another option; the scan also looks into
    // the values of other options.
    char s1[] = "-cdvd", s2[] = "-S";
    char *bad[] = {arg0, s1, s2, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(launcher_scan_switches(3, bad, &images));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ombrix: -cdvd requires an image path.\n");
    launcher_images_free(&images);
}

TEST(Launcher, EscapeAndCueNames)
{
    char *e = ombrix_escape_drive_path("a,b,,c");
    EXPECT_STREQ(e, "a,,b,,,,c");
    g_free(e);
    struct {
        const char *name;
        bool cue;
    } cases[] = {{nullptr, false}, {"cue", false},       {".cue", true},
                 {"a.CuE", true},  {"a.cue.iso", false}, {"acue", false}};
    for (const auto &c : cases) {
        EXPECT_EQ(cdrom_cue_filename_is_cue(c.name), c.cue) << (c.name ? c.name : "(null)");
    }
}

TEST_F(CmdlineTest, PreferencePathsAreAbsoluteAndCanonical)
{
    std::string dir = zuvo_test_tmpdir();
    EXPECT_EQ(ombrix_preferences_read_path(dir.c_str(), "HDDImage"), nullptr) << "no file";
    write_file("preferences.ini", "[System]\nHDDImage=disks/../xp.img\nFloppyImage=\n"
                                  "Other=/abs/./f.img\n");
    char *hdd = ombrix_preferences_read_path(dir.c_str(), "HDDImage");
    EXPECT_STREQ(hdd, (dir + "/xp.img").c_str());
    g_free(hdd);
    EXPECT_EQ(ombrix_preferences_read_path(dir.c_str(), "FloppyImage"), nullptr) << "empty";
    EXPECT_EQ(ombrix_preferences_read_path(dir.c_str(), "Missing"), nullptr);
    char *abs = ombrix_preferences_read_path(dir.c_str(), "Other");
    EXPECT_STREQ(abs, "/abs/f.img");
    g_free(abs);
}

// ---- Process-wide settings ----

TEST_F(CmdlineTest, PidFileIsRemovedByItsResolvedPathOnce)
{
    write_file("zuvo.pid", "123\n");
    std::string path = zuvo_test_tmpdir() + "/zuvo.pid";
    zuvo_set_pidfile_path(path.c_str());
    zuvo_unlink_pidfile();
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
    // The path is forgotten: a file made later under that name stays.
    write_file("zuvo.pid", "456\n");
    zuvo_unlink_pidfile();
    EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

TEST(Settings, SerialPortsByIndex)
{
    Chardev *fake = reinterpret_cast<Chardev *>(0x1000);
    serial_hds_add(fake);
    serial_hds_add(nullptr); // "-serial none"
    EXPECT_EQ(serial_hd(0), fake);
    EXPECT_EQ(serial_hd(1), nullptr);
    EXPECT_EQ(serial_hd(2), nullptr);
    EXPECT_DEATH(serial_hd(-1), "i >= 0");
    EXPECT_TRUE(should_mlock(MLOCK_ON_FAULT));
    EXPECT_FALSE(should_mlock(MLOCK_OFF));
    EXPECT_TRUE(is_mlock_on_fault(MLOCK_ON_FAULT));
    EXPECT_FALSE(is_mlock_on_fault(MLOCK_ON));
}

} // namespace
