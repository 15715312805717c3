// The operand edges every integer test of the op emitters and helpers runs.
#pragma once

#include <cstdint>

inline constexpr uint64_t tcg_op_edges[] = {0,
                                            1,
                                            2,
                                            ~0ull,
                                            0x7fffffffffffffffull,
                                            0x8000000000000000ull,
                                            0x7fffffff,
                                            0x80000000,
                                            0xffffffff,
                                            0x100000000ull,
                                            0xffffffff80000000ull,
                                            0xff,
                                            0x100,
                                            0xffff,
                                            0x00ff00ff00ff00ffull,
                                            0x123456789abcdef0ull};
