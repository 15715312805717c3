// CUE sheets: the block layer opens the sheet raw, the CD model reads the
// tracks it names.
#pragma once

// True when FILENAME ends in ".cue" in any letter case.
bool cdrom_cue_filename_is_cue(const char *filename);
