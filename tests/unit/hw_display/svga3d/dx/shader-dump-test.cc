// The shader dump of x-dx-shader-dump: each distinct shader's guest bytes
// in a file of its own, named from the counters and the shader's numbers,
// nothing written twice, nothing without the property.
#include "hw/display/svga3d/dx/pipeline.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace
{

std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        return out;
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        out[name] = s.str();
    }
    closedir(d);
    return out;
}

TEST(VmvgaDxShaderDump, EachDistinctShaderOnceInAFileOfItsOwn)
{
    auto dev = std::make_unique<pci_vmsvga_state_s>();
    vmsvga_state_s *s = &dev->chip;
    std::string dir = zuvo_test_tmpdir() + "/shader-dump";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

    const uint8_t a[] = {0x40, 0x00, 0x01, 0x00, 7, 0, 0, 0};
    const uint8_t b[] = {0x40, 0x00, 0x00, 0x00, 9, 0, 0, 0, 0x12, 0x2d, 0xa9, 0x08};
    // Without the property nothing is written.
    vmsvga3d_dx_shader_dump(s, 1, 2, 1, a, sizeof(a));
    EXPECT_TRUE(files_in(dir).empty());
    EXPECT_EQ(s->dx_shader_dump, nullptr);

    s->dx_shader_dump_dir = g_strdup(dir.c_str());
    vmsvga3d_dx_shader_dump(s, 1, 2, 1, a, sizeof(a));
    vmsvga3d_dx_shader_dump(s, 3, 5, 1, a, sizeof(a)); // the same bytes again
    vmsvga3d_dx_shader_dump(s, 1, 4, 2, b, sizeof(b));
    vmsvga3d_dx_shader_dump(s, 1, 4, 2, b, 0);         // nothing to write
    vmsvga3d_dx_shader_dump(s, 1, 6, 2, b, sizeof(b) - 4); // a prefix is its own shader
    std::map<std::string, std::string> got = files_in(dir);
    std::map<std::string, std::string> want = {
        {"shader-00000-cid1-shid2-type1.bin", std::string((const char *)a, sizeof(a))},
        {"shader-00001-cid1-shid4-type2.bin", std::string((const char *)b, sizeof(b))},
        {"shader-00002-cid1-shid6-type2.bin", std::string((const char *)b, sizeof(b) - 4)},
    };
    EXPECT_EQ(got, want);

    // A directory that went away: a warning, no crash, nothing counted.
    for (const auto &f : got) {
        unlink((dir + "/" + f.first).c_str());
    }
    rmdir(dir.c_str());
    const uint8_t c[] = {1, 2, 3, 4};
    vmsvga3d_dx_shader_dump(s, 1, 7, 1, c, sizeof(c));
    EXPECT_TRUE(files_in(dir).empty());

    vmsvga3d_dx_shader_dump_free(s);
    EXPECT_EQ(s->dx_shader_dump, nullptr);
    g_free(s->dx_shader_dump_dir);
    s->dx_shader_dump_dir = nullptr;
}

} // namespace
