// Direct3D 9 shader fixtures: hand-assembled programs of every version,
// and one generated program per opcode-table row and version, so that
// every opcode the check accepts is accepted somewhere.
#pragma once

#include <string>
#include <vector>

#include "sm3-asm.h"

struct Sm3Fixture {
    std::string name;
    sm3_asm::Tokens tokens;
};

const std::vector<Sm3Fixture> &sm3_hand_fixtures();
// One program per (row, version) of the opcode table.
std::vector<Sm3Fixture> sm3_opcode_fixtures();
