// The SVGA3D layer's protocol tables against the vmwgfx driver's published
// device headers (fetched from Debian's kernel source with the test guests):
// every command id, capability index, surface format and block description
// name with its number, the name tables, and the surface descriptors row for
// row; and the layer's image layouts against the driver's own arithmetic for
// a surface's backing, for every format.
#include "hw_display/vmvga/fixture.h"
#include "kernel-helpers.h"
#include "hw/display/include/svga3d_surfacedefs.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace
{
// Where fetch-test-guests --vmwgfx puts the driver's headers.
std::string vmwgfx_dir()
{
    return ZUVO_VMWGFX_DIR;
}

std::string missing_headers_why()
{
    // Shared by the header reader, the helper build and SetUp, so that each of them fails with the
    // same way to get the headers.
    return "the vmwgfx driver's headers are not in " + vmwgfx_dir() +
           ": the fetch-test-guests test fetches them from Debian's linux-source-6.1 "
           "(scripts/fetch-test-guests --vmwgfx " +
           std::string(ZUVO_BUILD_DIR) +
           "/test-guests); it has not run or could not get the package, see its output";
}

// A header's text without its comments; empty, and the test failed with the
// reason, when the header is not there.
std::string read_header(const char *name)
{
    std::ifstream f(vmwgfx_dir() + "/device_include/" + name);
    if (!f.good()) {
        ADD_FAILURE() << name << ": " << missing_headers_why();
        return {};
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Comments go first because parse_enum splits at commas and looks for braces, and either may
    // occur in a comment. [\s\S] is used since a dot does not match a newline here. Each comment
    // becomes a space, so the words around it do not run together.
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    return std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
}

// An enumerator's value: numbers, earlier names, "A << B" and "|" of those.
int64_t eval_enum_value(const std::string &expr, const std::map<std::string, int64_t> &known)
{
    int64_t v = 0;
    // Parentheses can be dropped because the only operators handled are a shift inside a term and
    // "|" between terms: "(1 << 2) | (1 << 4)" is read as the terms 1 << 2 and 1 << 4, giving 20.
    std::stringstream terms(std::regex_replace(expr, std::regex(R"([()])"), " "));
    std::string term;
    static const std::regex shift(R"(\s*(\w+)\s*<<\s*(\w+)\s*)"), word(R"(\s*(\w+)\s*)");
    while (std::getline(terms, term, '|')) {
        std::smatch m;
        if (std::regex_match(term, m, shift)) {
            // Base 0 lets stoll take decimal, hexadecimal and octal as C writes them. Both
            // operands of a shift have to be numbers; names are looked up in the branch below.
            v |= std::stoll(m[1], nullptr, 0) << std::stoll(m[2], nullptr, 0);
        } else if (std::regex_match(term, m, word)) {
            auto it = known.find(m[1]);
            // A word that is not an earlier enumerator has to be a number. stoll throws on any
            // other word, which fails the test instead of giving a wrong value.
            v |= it != known.end() ? it->second : std::stoll(m[1], nullptr, 0);
        } else {
            ADD_FAILURE() << "cannot read the enumerator value '" << expr << "'";
        }
    }
    return v;
}

// The (name, value) pairs of "typedef enum ... { ... } NAME;", in order.
std::vector<std::pair<std::string, int64_t>> parse_enum(const std::string &text,
                                                        const std::string &name)
{
    std::vector<std::pair<std::string, int64_t>> out;
    // The enum is found from its closing "} NAME;" and the nearest "{" before it, which works
    // because an enum body has no braces of its own. When the end is missing, begin is set to npos
    // as well and the result is empty.
    size_t end = text.find("} " + name + ";");
    size_t begin = end == std::string::npos ? end : text.rfind('{', end);
    EXPECT_NE(end, std::string::npos) << name;
    if (end == std::string::npos || begin == std::string::npos) {
        return out;
    }
    std::map<std::string, int64_t> known;
    // Follows C's numbering: an enumerator without a value is one more than the one before it, and
    // the first is 0. "A, B = 5, C" gives 0, 5 and 6.
    int64_t next = 0;
    std::stringstream body(text.substr(begin + 1, end - begin - 1));
    std::string item;
    static const std::regex assign(R"(\s*(\w+)\s*=([^=]+))"), plain(R"(\s*(\w+)\s*)");
    while (std::getline(body, item, ',')) {
        std::smatch m;
        if (std::regex_match(item, m, assign)) {
            next = eval_enum_value(m[2], known);
        } else if (!std::regex_match(item, m, plain)) {
            // An item that is neither form, such as the blank after a trailing comma, is skipped
            // without using up a number.
            continue;
        }
        // Remembered so that later values in the same enum can refer to this name.
        known[m[1]] = next;
        out.emplace_back(m[1], next++);
    }
    return out;
}

using NameValues = std::map<std::string, int64_t>;

// Both sides hold the same names, each with the same number.
void expect_same_names(const NameValues &ours, const NameValues &theirs, const char *what)
{
    // This pass finds names missing on our side and numbers that differ; the second one needs to
    // look only for names the headers lack, since the shared ones are compared already.
    for (const auto &[name, v] : theirs) {
        auto it = ours.find(name);
        if (it == ours.end()) {
            ADD_FAILURE() << what << ": the headers' " << name << " (" << v << ") is missing";
        } else {
            EXPECT_EQ(it->second, v) << what << ": " << name;
        }
    }
    for (const auto &[name, v] : ours) {
        EXPECT_TRUE(theirs.count(name))
            << what << ": " << name << " (" << v << ") is not in the headers";
    }
}

// The guest driver's surface helpers, built from the fetched headers as a
// shared object (they are C, and only exist once the headers are fetched)
// and loaded into the test.
struct KernelHelpers {
    // decltype takes the types from the declarations in kernel-helpers.h without calling or
    // linking the functions, so the test program builds without them. The pointers may be used
    // only when error is empty.
    decltype(&zuvo_kernel_surface_desc_count) desc_count = nullptr;
    decltype(&zuvo_kernel_surface_desc) desc = nullptr;
    decltype(&zuvo_kernel_serialized_size) serialized_size = nullptr;
    decltype(&zuvo_kernel_image_offset) image_offset = nullptr;
    std::string error;
};

// Runs a command found through PATH with its output going to the log file. Returns the exit
// status, or -1 when the command could not be started, was not reaped or was ended by a signal.
int run_compiler(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<char *> argv;
    for (const std::string &a : args) {
        // posix_spawnp wants non-const pointers, hence the cast. They point into the caller's
        // strings, which outlive the call, and the list must end with a null pointer.
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added: stdout is opened on the log first, then stderr
    // is made a copy of it. The other way round the compiler's messages would miss the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // The error number is the return value here, not errno.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (!zuvo_test_reap_child(pid, 120, &status)) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const KernelHelpers &kernel_helpers()
{
    // A static local, so the helpers are built and loaded once per process. A failure is kept as
    // well, and each test that asks gets the same message without another compiler run.
    static const KernelHelpers helpers = [] {
        KernelHelpers h;
        if (access((vmwgfx_dir() + "/vmw_surface_cache.h").c_str(), R_OK) != 0) {
            h.error = missing_headers_why();
            return h;
        }
        std::string dir = zuvo_test_tmpdir();
        std::string so = dir + "/vmwgfx-helpers.so", log = dir + "/vmwgfx-helpers.log";
        std::string unit = zuvo_test_source_path("tests/unit/hw_display/svga3d");
        // Include directories are searched in the order given: the fetched headers, then the shim
        // directory, then this test's own. -shared and -fPIC make an object that dlopen can load,
        // and -w silences warnings so that the log holds errors.
        int rc = run_compiler({ZUVO_TEST_CC, "-std=gnu11", "-shared", "-fPIC", "-O1", "-w",
                               "-I" + vmwgfx_dir(), "-I" + unit + "/vmwgfx/shim", "-I" + unit,
                               unit + "/kernel-helpers.c", "-o", so},
                              log);
        if (rc != 0) {
            // The compiler's output becomes part of the error, so the test report shows why the
            // build failed.
            std::ifstream f(log);
            std::stringstream ss;
            ss << f.rdbuf();
            h.error = "building the driver's surface helpers from " + vmwgfx_dir() + " failed (" +
                      std::to_string(rc) + "):\n" + ss.str();
            return h;
        }
        // RTLD_NOW resolves the object's functions at load, so an unresolved one is reported here
        // and not in the middle of a test. The handle is not closed, because the pointers taken
        // from it are used for the rest of the process.
        void *lib = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            h.error = std::string("cannot load the driver's surface helpers: ") + dlerror();
            return h;
        }
        h.desc_count = (decltype(h.desc_count))dlsym(lib, "zuvo_kernel_surface_desc_count");
        h.desc = (decltype(h.desc))dlsym(lib, "zuvo_kernel_surface_desc");
        h.serialized_size = (decltype(h.serialized_size))dlsym(lib, "zuvo_kernel_serialized_size");
        h.image_offset = (decltype(h.image_offset))dlsym(lib, "zuvo_kernel_image_offset");
        // One null pointer is enough to reject the set, since the tests call the helpers without
        // checking each one.
        if (!h.desc_count || !h.desc || !h.serialized_size || !h.image_offset) {
            h.error = "the driver's surface helpers lack a function";
        }
        return h;
    }();
    return helpers;
}

class Vmvga3dTablesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        bool present = access((vmwgfx_dir() + "/device_include/svga3d_cmd.h").c_str(), R_OK) == 0;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing download
        // gives one clear message instead of many follow-on failures. One header stands for the
        // package here; read_header reports any other that is absent.
        ASSERT_TRUE(present) << missing_headers_why();
    }
    // The driver's helpers; the test fails with the reason when they
    // cannot be had.
    const KernelHelpers &helpers()
    {
        const KernelHelpers &h = kernel_helpers();
        // An ASSERT cannot be used in a function that returns a value, so this only records the
        // failure. Callers have to check that error is empty before they use a pointer.
        EXPECT_EQ(h.error, "");
        return h;
    }
};

TEST_F(Vmvga3dTablesTest, CommandIdsAndNamesAgreeWithTheHeaders)
{
    auto cmds = parse_enum(read_header("svga3d_cmd.h"), "SVGAFifo3dCmdId");
    // A parse that finds little or nothing must not pass as agreement.
    ASSERT_GT(cmds.size(), 250u);
    // Every enumerator, bounds included, under the same name and id.
    NameValues ours = {{"SVGA_3D_CMD_BASE", SVGA_3D_CMD_BASE},
                       {"SVGA_3D_CMD_DX_MIN", SVGA_3D_CMD_DX_MIN},
                       {"SVGA_3D_CMD_DX_MAX", SVGA_3D_CMD_DX_MAX}};
// Expands to one entry per row of the command list, with the name spelled as in the headers and
// the value taken from our enumerator.
#define ZUVO_TEST_CMD(name, id) ours.emplace("SVGA_3D_CMD_" #name, SVGA_3D_CMD_##name);
    ZUVO_SVGA3D_COMMANDS(ZUVO_TEST_CMD)
#undef ZUVO_TEST_CMD
    expect_same_names(ours, NameValues(cmds.begin(), cmds.end()), "command ids");
    // A set per id, because a range bound and a command can share one number.
    std::map<int64_t, std::set<std::string>> names;
    for (const auto &[name, v] : cmds) {
        names[v].insert(name);
    }
    for (const vmsvga3d_command_info_s &row : vmsvga3d_commands) {
        // Has to stop the test: the [] below would add a missing id with an empty set, and the
        // walk over names further down would then count it.
        ASSERT_TRUE(names.count(row.id)) << row.id;
        EXPECT_TRUE(names[row.id].count(row.name)) << row.id << " " << row.name;
    }
    // The id-to-name list covers every id of the headers once, and names
    // the ids that a range bound shares by their command.
    size_t i = 0;
    // The map is walked in ascending order, so this also requires svga3d_cmd_names to be sorted by
    // id, without gaps or repeats against the headers. The count after the loop catches extra rows
    // at the end.
    for (const auto &[v, set] : names) {
        ASSERT_LT(i, std::size(svga3d_cmd_names));
        EXPECT_EQ(svga3d_cmd_names[i].id, v);
        EXPECT_TRUE(set.count(svga3d_cmd_names[i].name)) << v;
        i++;
    }
    EXPECT_EQ(i, std::size(svga3d_cmd_names));
    // The sets above would accept a bound's name as well; these pin the lookup to the command's
    // own name.
    EXPECT_STREQ(vmsvga3d_command_info(1040)->name, "SVGA_3D_CMD_SURFACE_DEFINE");
    EXPECT_STREQ(vmsvga3d_command_info(1143)->name, "SVGA_3D_CMD_DX_DEFINE_CONTEXT");
    EXPECT_STREQ(vmsvga3d_command_info(1227)->name, "SVGA_3D_CMD_SCREEN_COPY");
}

TEST_F(Vmvga3dTablesTest, CapabilityNamesAgreeWithTheHeaders)
{
    std::string text = read_header("svga3d_devcaps.h");
    // Takes only defines whose value is a plain decimal number at the end of the line.
    static const std::regex def(R"(#define\s+(SVGA3D_DEVCAP_\w+)\s+(\d+)\s*\n)");
    NameValues theirs;
    std::map<int, std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def);
         it != std::sregex_iterator(); ++it) {
        theirs.emplace((*it)[1], std::stoi((*it)[2]));
        // The maximum is a bound and not a capability. It is compared by name with the others but
        // kept out of the list by index, which must hold exactly 262 names.
        if ((*it)[1] != "SVGA3D_DEVCAP_MAX") {
            names.emplace(std::stoi((*it)[2]), (*it)[1]);
        }
    }
    ASSERT_EQ(names.size(), 262u);
    // Every constant under the same name and index.
    NameValues ours = {{"SVGA3D_DEVCAP_MAX", SVGA3D_DEVCAP_MAX}};
// The capability list has three kinds of row, and each macro adds the prefix of its kind: none,
// SURFACEFMT_ or DXFMT_.
#define ZUVO_TEST_CAP(index, name) ours.emplace("SVGA3D_DEVCAP_" #name, SVGA3D_DEVCAP_##name);
#define ZUVO_TEST_FMT(index, format)                                                               \
    ours.emplace("SVGA3D_DEVCAP_SURFACEFMT_" #format, SVGA3D_DEVCAP_SURFACEFMT_##format);
#define ZUVO_TEST_DXFMT(index, format)                                                             \
    ours.emplace("SVGA3D_DEVCAP_DXFMT_" #format, SVGA3D_DEVCAP_DXFMT_##format);
    ZUVO_SVGA3D_DEVCAPS(ZUVO_TEST_CAP, ZUVO_TEST_FMT, ZUVO_TEST_DXFMT)
#undef ZUVO_TEST_CAP
#undef ZUVO_TEST_FMT
#undef ZUVO_TEST_DXFMT
    expect_same_names(ours, theirs, "capabilities");
    for (uint32_t i = 0; i < 262; i++) {
        // The table and the lookup function are checked separately, and both must give the
        // headers' name.
        EXPECT_EQ(names[i], svga3d_devcap_names[i]) << i;
        EXPECT_EQ(names[i], vmsvga3d_devcap_name(i)) << i;
    }
    EXPECT_STREQ(vmsvga3d_devcap_name(62), "SVGA3D_DEVCAP_MISSING62");
    // One past the last index gives null.
    EXPECT_EQ(vmsvga3d_devcap_name(262), nullptr);
    // Each format capability describes the format of its name, and the
    // others none.
    auto formats = parse_enum(read_header("svga3d_types.h"), "SVGA3dSurfaceFormat");
    std::map<std::string, int64_t> format_value(formats.begin(), formats.end());
    for (uint32_t i = 0; i < 262; i++) {
        // Stays 0 for a capability that names no format, which is what the table has to hold for
        // it.
        uint32_t expect = 0;
        for (std::string prefix : {"SVGA3D_DEVCAP_SURFACEFMT_", "SVGA3D_DEVCAP_DXFMT_"}) {
            // A starts-with test. The rest of the name is then looked up as a format: a capability
            // ending in DXFMT_A8R8G8B8 would stand for SVGA3D_A8R8G8B8.
            if (names[i].rfind(prefix, 0) == 0) {
                auto it = format_value.find("SVGA3D_" + names[i].substr(prefix.size()));
                ASSERT_NE(it, format_value.end()) << names[i] << " names no format";
                expect = it->second;
                // The two prefixes are 25 and 20 characters long, so the length tells the legacy
                // one from the DX one. Renaming a prefix means looking at this test again.
                uint32_t got = prefix.size() > 20 ? vmsvga3d_legacy_devcap_format(i)
                                                  : vmsvga3d_dx_devcap_format(i);
                EXPECT_EQ(got, expect) << names[i];
            }
        }
        EXPECT_EQ(svga3d_devcap_named_format[i], expect) << names[i];
    }
}

TEST_F(Vmvga3dTablesTest, SurfaceFormatsAndDescriptorsAgreeWithTheHeaders)
{
    auto formats = parse_enum(read_header("svga3d_types.h"), "SVGA3dSurfaceFormat");
    std::map<int64_t, std::string> names;
    for (const auto &[name, v] : formats) {
        // The bounds are left out so that each number maps to a real format's name; 154 remain,
        // numbered 0 to 153 in the loop below.
        if (name != "SVGA3D_FORMAT_MAX" && name != "SVGA3D_FORMAT_MIN") {
            names.emplace(v, name);
        }
    }
    ASSERT_EQ(names.size(), 154u);
    // Every enumerator, bounds included, under the same name and value.
    NameValues ours = {{"SVGA3D_FORMAT_MIN", SVGA3D_FORMAT_MIN},
                       {"SVGA3D_FORMAT_MAX", SVGA3D_FORMAT_MAX}};
#define ZUVO_TEST_FORMAT(name, value) ours.emplace("SVGA3D_" #name, SVGA3D_##name);
    ZUVO_SVGA3D_FORMATS(ZUVO_TEST_FORMAT)
#undef ZUVO_TEST_FORMAT
    expect_same_names(ours, NameValues(formats.begin(), formats.end()), "surface formats");
    const KernelHelpers &k = helpers();
    // helpers() only records a failure, so the test has to stop here before it calls through a
    // null pointer.
    ASSERT_TRUE(k.error.empty());
    ASSERT_EQ(k.desc_count(), 154u);
    for (uint32_t f = 0; f < 154; f++) {
        SCOPED_TRACE(names[f]);
        EXPECT_EQ(svga3d_surface_format_names[f], names[f]);
        // The driver's row as 15 numbers. They must come in the order of ours_row: format, block
        // description, block size, the two byte counts, then depths and offsets, each as blue,
        // green, red, alpha.
        uint32_t kd[15];
        k.desc(f, kd);
        const svga3d_surface_desc &d = svga3d_surface_descs[f];
        uint32_t ours_row[15] = {
            d.format,           d.block_desc,      d.block_size.width,      d.block_size.height,
            d.block_size.depth, d.bytes_per_block, d.pitch_bytes_per_block, d.bitDepth.blue,
            d.bitDepth.green,   d.bitDepth.red,    d.bitDepth.alpha,        d.bitOffset.blue,
            d.bitOffset.green,  d.bitOffset.red,   d.bitOffset.alpha};
        // Compared as vectors, so that a mismatch prints both rows in full.
        EXPECT_EQ(std::vector<uint32_t>(ours_row, ours_row + 15),
                  std::vector<uint32_t>(kd, kd + 15));
    }
    // The rows the layer depends on.
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_A8R8G8B8].bytes_per_block, 4u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_DXT1].block_size.width, 4u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_DXT1].bytes_per_block, 8u);
    // A block of 2x2 texels takes 6 bytes, of which 2 count towards the pitch. A 64x64 image is
    // therefore 32 x 32 blocks: a pitch of 64 bytes and 6144 bytes in all.
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].block_size.height, 2u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].bytes_per_block, 6u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].pitch_bytes_per_block, 2u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_BUFFER].bytes_per_block, 1u);
}

TEST_F(Vmvga3dTablesTest, BlockDescriptionsAgreeWithTheHeaders)
{
    auto descs = parse_enum(read_header("svga3d_surfacedefs.h"), "SVGA3dBlockDesc");
    // Guards against a parse that silently came back almost empty.
    ASSERT_GT(descs.size(), 100u);
    NameValues ours;
#define ZUVO_TEST_BLOCK_DESC(name, bits)                                                           \
    ours.emplace("SVGA3DBLOCKDESC_" #name, SVGA3DBLOCKDESC_##name);
    ZUVO_SVGA3D_BLOCK_DESCS(ZUVO_TEST_BLOCK_DESC)
#undef ZUVO_TEST_BLOCK_DESC
    expect_same_names(ours, NameValues(descs.begin(), descs.end()), "block descriptions");
    // The evaluation of the headers' expressions is itself right.
    EXPECT_EQ(ours["SVGA3DBLOCKDESC_COLOR"], 1 << 18);
    EXPECT_EQ(ours["SVGA3DBLOCKDESC_RGBA_UNORM"], 0x4c00f);
}

// The layer's images of a surface, laid out one after the other in image
// order (element x levels + level), against the driver's offsets and total.
TEST_F(Vmvga3dTablesTest, LayoutsAgreeWithTheGuestDriversArithmetic)
{
    const KernelHelpers &k = helpers();
    ASSERT_TRUE(k.error.empty());
    // The sizes include ones that do not divide into whole blocks, such as 5x3, 33x17 and 9x5x7,
    // because rounding up is where two ways of computing could part. Samples of 0 mean a surface
    // without multisampling.
    static const struct {
        const char *what;
        SVGA3dSize base;
        uint32_t levels, layers, samples;
    } shapes[] = {
        {"1x1", {1, 1, 1}, 1, 1, 0},
        {"5x3 full chain", {5, 3, 1}, 3, 1, 0},
        {"4096 square", {4096, 4096, 1}, 1, 1, 0},
        {"4096 square, 13 levels", {4096, 4096, 1}, 13, 1, 0},
        {"cube 8x8, 4 levels", {8, 8, 1}, 4, 6, 0},
        {"array of 3, 33x17", {33, 17, 1}, 6, 3, 0},
        {"volume 9x5x7 full chain", {9, 5, 7}, 4, 1, 0},
        {"multisampled 64x64 x4", {64, 64, 1}, 1, 1, 4},
        {"multisampled array 30x10 x8", {30, 10, 1}, 1, 2, 8},
    };
    int formats_compared = 0;
    for (uint32_t f = 0; f < 154; f++) {
        // A 1x1x1 image is the smallest question the layout can be asked, so a refusal here is due
        // to the format and not to the size.
        VMSVGA3DSurfaceImage probe = {};
        if (!vmsvga3d_surface_image_layout(f, {1, 1, 1}, 0, &probe)) {
            // Formats without a block size lay out nothing in either.
            EXPECT_EQ(k.serialized_size(f, 4, 4, 1, 1, 1, 0), 0u) << svga3d_surface_format_names[f];
            continue;
        }
        formats_compared++;
        for (const auto &sh : shapes) {
            SCOPED_TRACE(std::string(svga3d_surface_format_names[f]) + " " + sh.what);
            // Running sum of the image sizes: before each image it is that image's offset, and
            // after the loops the size of the whole surface.
            uint64_t offset = 0;
            std::vector<VMSVGA3DSurfaceImage> images;
            std::vector<uint64_t> offsets;
            for (uint32_t e = 0; e < sh.layers; e++) {
                for (uint32_t m = 0; m < sh.levels; m++) {
                    // Halved per level and held at 1, so 9x5x7 goes 9x5x7, 4x2x3, 2x1x1, 1x1x1.
                    SVGA3dSize z = {std::max(1u, sh.base.width >> m),
                                    std::max(1u, sh.base.height >> m),
                                    std::max(1u, sh.base.depth >> m)};
                    VMSVGA3DSurfaceImage im = {};
                    ASSERT_TRUE(vmsvga3d_surface_image_layout(f, z, sh.samples, &im));
                    images.push_back(im);
                    offsets.push_back(offset);
                    if (sh.samples <= 1) {
                        // The driver places single-sample images only.
                        ASSERT_EQ(offset, k.image_offset(f, sh.base.width, sh.base.height,
                                                         sh.base.depth, sh.levels, e, m))
                            << "element " << e << " level " << m;
                    }
                    offset += im.data_size;
                }
            }
            // Multisampled shapes skip the offset check above, so for them this total is the
            // comparison with the driver.
            EXPECT_EQ(offset, k.serialized_size(f, sh.base.width, sh.base.height, sh.base.depth,
                                                sh.levels, sh.layers, sh.samples));
            // The same images as subresources of a guest-backed surface in its
            // MOB: at the driver's offsets, or at each one rounded up to 16
            // bytes after the previous one with the alignment flag.
            VMSVGA3DSurface sf = {};
            // A surface with just the fields set here and no pixel data. Its images belong to the
            // vector, which lives until the end of this shape.
            sf.format = (SVGA3dSurfaceFormat)f;
            sf.face[0].numMipLevels = sh.levels;
            sf.array_elements = sh.layers;
            sf.mip_count = (uint32_t)images.size();
            sf.mips = images.data();
            SVGAOTableSurfaceEntry entry = {};
            entry.format = f;
            entry.numMipLevels = sh.levels;
            uint64_t aligned = 0;
            // Each subresource is asked for twice, packed and aligned. In DXT1 the 5x3 chain has
            // images of 16, 8 and 8 bytes: packed they start at 0, 16 and 24, and with the flag at
            // 0, 16 and 32.
            for (uint32_t i = 0; i < sf.mip_count; i++) {
                VMSVGA3DD3D10MobLayout l;
                // Cleared on each round, because the aligned half of the round before left its
                // flag set.
                entry.surface1Flags = 0;
                ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&entry, &sf, i, &l)) << i;
                ASSERT_EQ(l.subresource_offset, offsets[i]) << "subresource " << i;
                EXPECT_EQ(l.row_pitch, images[i].pitch);
                EXPECT_EQ(l.plane_size, images[i].plane_size);
                entry.surface1Flags = SVGA3D_SURFACE_ALIGN16;
                // Rounds up to the next multiple of 16 and leaves a multiple as it is: 24 becomes
                // 32, 16 stays 16.
                aligned = (aligned + 15) & ~15ull;
                ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&entry, &sf, i, &l)) << i;
                ASSERT_EQ(l.subresource_offset, aligned) << "aligned subresource " << i;
                // The image's size is the distance to the next packed offset; the last image has
                // no next one and uses the total instead.
                uint64_t next = i + 1 < sf.mip_count ? offsets[i + 1] : offset;
                aligned += next - offsets[i];
            }
        }
    }
    // Makes sure that most formats went through the shapes, so a layout that refused nearly
    // everything could not pass.
    EXPECT_GT(formats_compared, 140);
}
} // namespace
