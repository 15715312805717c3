// The network adapter tests' check of sent frames by scapy (Debian's
// python3-scapy on the system interpreter).
#pragma once

#include <cstdint>
#include <vector>

// Whether scapy finds the IPv4 and TCP/UDP checksums of every frame valid:
// one entry per frame.
std::vector<bool> scapy_checksums_valid(const std::vector<std::vector<uint8_t>> &frames);
