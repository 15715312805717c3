// The image reader's view of a zcow2 file's reference counts, for the
// tests that rewrite whole images: the mismatches of its recount split into
// corruptions (more references than the count says) and leaks, and every
// stored count outside the refcount structure itself (whose clusters move
// when the structure is rebuilt).
#pragma once

#include <string>

namespace zcow2_test
{

inline const char *const counts_script = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import zcow2img
r = zcow2img.Reader(sys.argv[2])
cs = r.cs
meta = set(range(r.rt_off // cs, r.rt_off // cs + r.rt_clusters))
meta |= {(e & ~0x1FF) // cs for e in r.reftable() if e & ~0x1FF}
bad = r.recount()
corrupt = [b for b in bad if not isinstance(b[1], str) and b[1] > b[2]]
leaks = [b for b in bad if not isinstance(b[1], str) and b[1] < b[2]]
counts = sorted((c, n) for c, n in r.stored_counts().items() if c not in meta)
print(len(corrupt), len(leaks), json.dumps(counts))
)";

// The same for many images at once, one line each: "order corruptions
// leaks" and digests of the counts and of the flattened guest disk.
inline const char *const batch_counts_script = R"(
import hashlib, json, sys
sys.path.insert(0, sys.argv[1])
import zcow2img
for p in sys.argv[2:]:
    r = zcow2img.Reader(p)
    cs = r.cs
    meta = set(range(r.rt_off // cs, r.rt_off // cs + r.rt_clusters))
    meta |= {(e & ~0x1FF) // cs for e in r.reftable() if e & ~0x1FF}
    bad = r.recount()
    corrupt = sum(1 for b in bad if not isinstance(b[1], str) and b[1] > b[2])
    leaks = sum(1 for b in bad if not isinstance(b[1], str) and b[1] < b[2])
    counts = sorted((c, n) for c, n in r.stored_counts().items() if c not in meta)
    print(r.refcount_order, corrupt, leaks, max((n for c, n in counts), default=0),
          hashlib.sha256(json.dumps(counts).encode()).hexdigest()[:16],
          hashlib.sha256(r.flatten()).hexdigest()[:16])
)";

// "corruptions leaks [[cluster, count], ...]" of the image at PATH, from
// the script written to SCRIPT_PATH; RUN runs a shell command and returns
// its output.
template <typename Run>
std::string reader_counts(Run run, const std::string &script_path, const std::string &path)
{
    return run("python3 '" + script_path + "' " ZUVO_SOURCE_DIR "/tests/functional '" + path + "'");
}

} // namespace zcow2_test
