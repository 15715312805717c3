// Helpers of the CUE image tests: files in the test's directory, sheets
// opened with their message, a text digest of a layout, and the peers
// (python3, sox, xorriso, bchunk) run without a shell.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/osdep.h"
#include "util/error.h"
#include "hw/ide/cdrom-cue-int.h"
#include "test-util.h"

std::string cue_test_path(const std::string &name);
void cue_test_write(const std::string &path, const std::string &bytes);
std::string cue_test_read(const std::string &path);
// A file of SIZE bytes, byte i = (i / 2048 + TAG) & 0xFF ^ i & 0x7F.
std::string cue_test_pattern(size_t size, int tag = 0);

// Opens SHEET written as NAME in the test directory; *MSG gets the error
// text ("" on success).
CdromCueImage *cue_test_open_text(const std::string &sheet, std::string *msg,
                                  const std::string &name = "disc.cue");
CdromCueImage *cue_test_open(const std::string &path, std::string *msg);

// "T01 m3 [0,150,160) ... | 1.0@0+150:gP 1.1@150+10:f0/0 ..."
std::string cue_test_digest(const CdromCueImage *img);
// The invariants every opened image must meet; "" when met, else which failed.
std::string cue_test_check_invariants(const CdromCueImage *img);

// Runs ARGV (argv[0] looked up on PATH); true when it exits 0.  *OUT gets
// its standard output.
bool cue_test_run(const std::vector<std::string> &argv, std::string *out = nullptr);
// Fails the test with a message when TOOL is not on PATH.
bool cue_test_have(const char *tool);
std::string cue_test_fixture(const std::string &rel);
