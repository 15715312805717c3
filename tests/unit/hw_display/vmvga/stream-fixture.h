// The adapter's saved state through the engine on a memory-backed stream.
#pragma once

#include "stream-util.h"
#include "fixture.h"
#include "migration/vmstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The bytes DEV saves through D; a failure is the test's unless RET takes
// the result.
inline std::vector<uint8_t> vmvga_save_bytes(pci_vmsvga_state_s *dev,
                                             const VMStateDescription *d = &vmstate_vmvga,
                                             int *ret = nullptr)
{
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        Error *err = nullptr;
        int r = vmstate_save_state(f, d, dev, nullptr, &err);
        if (ret) {
            *ret = r;
        } else {
            EXPECT_EQ(r, 0) << (err ? error_get_pretty(err) : "");
        }
        error_free(err);
    });
}

// The error of loading BYTES into DEV, or "" when the load succeeds.
inline std::string vmvga_load_bytes(pci_vmsvga_state_s *dev, std::vector<uint8_t> bytes)
{
    bytes.push_back(0); // the section footer of a real stream
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_vmvga, dev, 1, &err);
    zuvo_fclose(f);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    EXPECT_EQ(ret == 0, msg.empty());
    return msg;
}
