// The SVGA3D layer's protocol tables against the vmwgfx driver's published
// device headers (kept under vmwgfx/): command ids and names, capability
// names, surface formats and descriptors agree row for row; and the layer's
// image layouts agree with the driver's own arithmetic for a surface's
// backing, for every format.
#include "vmvga-fixture.h"
#include "vmvga-3d-kernel-helpers.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace
{
// Returns a driver header with its comments blanked, so the parsers see code alone. A file that
// can't be opened is reported here and yields empty text.
std::string read_header(const char *name)
{
    std::ifstream f(std::string(ZUVO_VMWGFX_DIR) + "/device_include/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // Block comments go first, since a // inside one could otherwise take its closing mark away. A
    // space is left so that the words on either side do not join.
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    return std::regex_replace(text, std::regex(R"(//[^\n]*)"), " ");
}

// The (name, value) pairs of "typedef enum ... { ... } NAME;", in order.
std::vector<std::pair<std::string, int64_t>> parse_enum(const std::string &text,
                                                        const std::string &name)
{
    std::vector<std::pair<std::string, int64_t>> out;
    // The search starts from the closing name and takes the nearest opening brace before it, which
    // is the enum's own because an enum body nests none.
    size_t end = text.find("} " + name + ";");
    size_t begin = text.rfind('{', end);
    EXPECT_NE(end, std::string::npos) << name;
    if (end == std::string::npos || begin == std::string::npos) {
        return out;
    }
    // Counting follows C, and earlier names are kept because an enumerator may be set from one of
    // them: "A, B = 5, C, D = B" gives 0, 5, 6, 5.
    std::map<std::string, int64_t> known;
    int64_t next = 0;
    std::stringstream body(text.substr(begin + 1, end - begin - 1));
    std::string item;
    static const std::regex assign(R"(\s*(\w+)\s*=\s*(\w+)\s*)"), plain(R"(\s*(\w+)\s*)");
    while (std::getline(body, item, ',')) {
        std::smatch m;
        if (std::regex_match(item, m, assign)) {
            std::string v = m[2];
            // Base 0 lets stoll read decimal and 0x values alike; a name not seen before makes it
            // throw.
            next = known.count(v) ? known[v] : std::stoll(v, nullptr, 0);
        } else if (!std::regex_match(item, m, plain)) {
            // The blank text after a trailing comma lands here and must not advance the count.
            continue;
        }
        known[m[1]] = next;
        out.emplace_back(m[1], next++);
    }
    return out;
}

TEST(Vmvga3dTablesTest, CommandIdsAndNamesAgreeWithTheHeaders)
{
    auto cmds = parse_enum(read_header("svga3d_cmd.h"), "SVGAFifo3dCmdId");
    ASSERT_GT(cmds.size(), 250u);
    // One id can carry several names, since a range bound may share its value with a command.
    std::map<int64_t, std::set<std::string>> names;
    for (const auto &[name, v] : cmds) {
        names[v].insert(name);
    }
    // This table may leave ids out, but each row must use a header id and one of that id's names.
    for (const vmsvga3d_command_info_s &row : vmsvga3d_commands) {
        ASSERT_TRUE(names.count(row.id)) << row.id;
        EXPECT_TRUE(names[row.id].count(row.name)) << row.id << " " << row.name;
    }
    // The generated id-to-name list covers every id of the headers once, and
    // names the aliased ids by their command, not the range bound.
    size_t i = 0;
    // The map runs in ascending id order, so the generated list must be sorted the same way with
    // one row for each id. The bound check stops a short list from being read past its end, and
    // the count after the loop catches a long one.
    for (const auto &[v, set] : names) {
        ASSERT_LT(i, std::size(svga3d_cmd_names));
        EXPECT_EQ(svga3d_cmd_names[i].id, v);
        EXPECT_TRUE(set.count(svga3d_cmd_names[i].name)) << v;
        i++;
    }
    EXPECT_EQ(i, std::size(svga3d_cmd_names));
    // The set checks accept any alias of an id, so a few exact names are fixed here.
    EXPECT_STREQ(vmsvga3d_command_info(1040)->name, "SVGA_3D_CMD_SURFACE_DEFINE");
    EXPECT_STREQ(vmsvga3d_command_info(1143)->name, "SVGA_3D_CMD_DX_DEFINE_CONTEXT");
    EXPECT_STREQ(vmsvga3d_command_info(1227)->name, "SVGA_3D_CMD_SCREEN_COPY");
}

TEST(Vmvga3dTablesTest, CapabilityNamesAgreeWithTheHeaders)
{
    std::string text = read_header("svga3d_devcaps.h");
    // Matches only defines with a plain decimal value at the end of the line; a stripped comment
    // leaves just trailing space.
    static const std::regex def(R"(#define\s+(SVGA3D_DEVCAP_\w+)\s+(\d+)\s*\n)");
    std::map<int, std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] != "SVGA3D_DEVCAP_MAX") {
            names.emplace(std::stoi((*it)[2]), (*it)[1]);
        }
    }
    // With 262 distinct values, the loop from 0 to 261 also finds gaps: operator[] adds an empty
    // name for a missing index, which then fails the comparison.
    ASSERT_EQ(names.size(), 262u);
    for (uint32_t i = 0; i < 262; i++) {
        EXPECT_EQ(names[i], vmsvga3d_devcap_name(i)) << i;
    }
    EXPECT_STREQ(vmsvga3d_devcap_name(62), "SVGA3D_DEVCAP_MISSING62");
    EXPECT_EQ(vmsvga3d_devcap_name(262), nullptr);
    // Each format capability describes the format of its name.
    auto formats = parse_enum(read_header("svga3d_types.h"), "SVGA3dSurfaceFormat");
    std::map<std::string, int64_t> format_value(formats.begin(), formats.end());
    for (uint32_t i = 0; i < 262; i++) {
        for (std::string prefix : {"SVGA3D_DEVCAP_SURFACEFMT_", "SVGA3D_DEVCAP_DXFMT_"}) {
            // rfind at position 0 is a starts-with test. The rest of the name picks the format, so
            // a name ending in DXFMT_A8R8G8B8 must describe SVGA3D_A8R8G8B8; at() throws if there
            // is no such format.
            if (names[i].rfind(prefix, 0) == 0) {
                uint32_t expect = format_value.at("SVGA3D_" + names[i].substr(prefix.size()));
                // The prefix length tells the two lookups apart: 25 characters for SURFACEFMT, 20
                // for DXFMT.
                uint32_t got = prefix.size() > 20 ? vmsvga3d_legacy_devcap_format(i)
                                                  : vmsvga3d_dx_devcap_format(i);
                EXPECT_EQ(got, expect) << names[i];
            }
        }
    }
}

TEST(Vmvga3dTablesTest, SurfaceFormatsAndDescriptorsAgreeWithTheHeaders)
{
    auto formats = parse_enum(read_header("svga3d_types.h"), "SVGA3dSurfaceFormat");
    std::map<int64_t, std::string> names;
    for (const auto &[name, v] : formats) {
        // The MAX enumerator is a bound, not a format; emplace keeps the first name where several
        // share a value.
        if (name != "SVGA3D_FORMAT_MAX") {
            names.emplace(v, name);
        }
    }
    ASSERT_EQ(names.size(), 154u);
    ASSERT_EQ(zuvo_kernel_surface_desc_count(), 154u);
    for (uint32_t f = 0; f < 154; f++) {
        SCOPED_TRACE(names[f]);
        EXPECT_EQ(svga3d_surface_format_names[f], names[f]);
        uint32_t k[15];
        zuvo_kernel_surface_desc(f, k);
        const svga3d_surface_desc &d = svga3d_surface_descs[f];
        // These 15 values are compared with the helper's by position, so both must keep this
        // order, with blue before green, red and alpha.
        uint32_t ours[15] = {
            d.format,           d.block_desc,      d.block_size.width,      d.block_size.height,
            d.block_size.depth, d.bytes_per_block, d.pitch_bytes_per_block, d.bitDepth.blue,
            d.bitDepth.green,   d.bitDepth.red,    d.bitDepth.alpha,        d.bitOffset.blue,
            d.bitOffset.green,  d.bitOffset.red,   d.bitOffset.alpha};
        EXPECT_EQ(std::vector<uint32_t>(ours, ours + 15), std::vector<uint32_t>(k, k + 15));
    }
    // The rows the layer depends on.
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_A8R8G8B8].bytes_per_block, 4u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_DXT1].block_size.width, 4u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_DXT1].bytes_per_block, 8u);
    // An NV12 block spans two rows: four luma bytes and one chroma pair make 6 bytes, but a row
    // advances by only 2 bytes a block, hence the separate pitch size.
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].block_size.height, 2u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].bytes_per_block, 6u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_NV12].pitch_bytes_per_block, 2u);
    EXPECT_EQ(svga3d_surface_descs[SVGA3D_BUFFER].bytes_per_block, 1u);
}

// The layer's images of a surface, laid out one after the other in image
// order (element x levels + level), against the driver's offsets and total.
TEST(Vmvga3dTablesTest, LayoutsAgreeWithTheGuestDriversArithmetic)
{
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
        VMSVGA3DSurfaceImage probe = {};
        if (!vmsvga3d_surface_image_layout(f, {1, 1, 1}, 0, &probe)) {
            // Formats without a block size lay out nothing in either.
            EXPECT_EQ(zuvo_kernel_serialized_size(f, 4, 4, 1, 1, 1, 0), 0u)
                << svga3d_surface_format_names[f];
            continue;
        }
        // Counted so that a probe refusing most formats can't let the test pass with little
        // compared.
        formats_compared++;
        for (const auto &sh : shapes) {
            SCOPED_TRACE(std::string(svga3d_surface_format_names[f]) + " " + sh.what);
            uint64_t offset = 0;
            std::vector<VMSVGA3DSurfaceImage> images;
            std::vector<uint64_t> offsets;
            for (uint32_t e = 0; e < sh.layers; e++) {
                for (uint32_t m = 0; m < sh.levels; m++) {
                    // Each level halves the size, rounding down but not below 1: level 2 of 9x5x7
                    // is 2x1x1.
                    SVGA3dSize z = {std::max(1u, sh.base.width >> m),
                                    std::max(1u, sh.base.height >> m),
                                    std::max(1u, sh.base.depth >> m)};
                    VMSVGA3DSurfaceImage im = {};
                    ASSERT_TRUE(vmsvga3d_surface_image_layout(f, z, sh.samples, &im));
                    images.push_back(im);
                    // Images are packed without gaps, so the running sum is noted before this
                    // image's own size is added.
                    offsets.push_back(offset);
                    if (sh.samples <= 1) {
                        // The driver places single-sample images only.
                        ASSERT_EQ(offset, zuvo_kernel_image_offset(f, sh.base.width, sh.base.height,
                                                                   sh.base.depth, sh.levels, e, m))
                            << "element " << e << " level " << m;
                    }
                    offset += im.data_size;
                }
            }
            EXPECT_EQ(offset,
                      zuvo_kernel_serialized_size(f, sh.base.width, sh.base.height, sh.base.depth,
                                                  sh.levels, sh.layers, sh.samples));
            // The same images as subresources of a guest-backed surface in its
            // MOB: at the driver's offsets, or at each one rounded up to 16
            // bytes after the previous one with the alignment flag.
            VMSVGA3DSurface sf = {};
            sf.format = (SVGA3dSurfaceFormat)f;
            sf.face[0].numMipLevels = sh.levels;
            sf.array_elements = sh.layers;
            sf.mip_count = (uint32_t)images.size();
            // The surface borrows the vector's storage, so images must not grow from here on.
            sf.mips = images.data();
            SVGAOTableSurfaceEntry entry = {};
            entry.format = f;
            entry.numMipLevels = sh.levels;
            uint64_t aligned = 0;
            for (uint32_t i = 0; i < sf.mip_count; i++) {
                VMSVGA3DD3D10MobLayout l;
                // The pass before left the alignment flag set, so it is cleared for the packed
                // check.
                entry.surface1Flags = 0;
                ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&entry, &sf, i, &l)) << i;
                ASSERT_EQ(l.subresource_offset, offsets[i]) << "subresource " << i;
                EXPECT_EQ(l.row_pitch, images[i].pitch);
                EXPECT_EQ(l.plane_size, images[i].plane_size);
                entry.surface1Flags = SVGA3D_SURFACE_ALIGN16;
                // Rounding comes before the check and the size is added after it. Images of 60, 8
                // and 4 bytes lie at 0, 60 and 68 when packed, and at 0, 64 and 80 when aligned.
                aligned = (aligned + 15) & ~15ull;
                ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&entry, &sf, i, &l)) << i;
                ASSERT_EQ(l.subresource_offset, aligned) << "aligned subresource " << i;
                // An image's size is the distance to the next packed offset, or to the total for
                // the last one.
                uint64_t next = i + 1 < sf.mip_count ? offsets[i + 1] : offset;
                aligned += next - offsets[i];
            }
        }
    }
    EXPECT_GT(formats_compared, 140);
}
} // namespace
