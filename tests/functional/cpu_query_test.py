#!/usr/bin/env python3
"""The CPU model queries through the real program's JSON monitor on
standard input and output: the definition list in its order, the static
and full expansion of a model with and without property changes, and the
errors of an unknown model, a bad property and bad arguments."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, desc, failures  # noqa: E402

PROG = sys.argv[1]
ARGS = ["-nodefaults", "-display", "none", "-S", "-zmp", "stdio"]


def expansion(kind, model, props=None):
    m = {"name": model}
    if props is not None:
        m["props"] = props
    return {"execute": "query-cpu-model-expansion", "arguments": {"type": kind, "model": m}}


def props_of(r):
    return r.get("return", {}).get("model", {}).get("props", {})


# (request, check of the answer, what the row shows)
ROWS = [
    ({"execute": "query-cpu-definitions"},
     lambda r: [(d["name"], d["typename"], d["static"], d["migration-safe"], d.get("alias-of"),
                 d["deprecated"], d["unavailable-features"]) for d in r["return"]] == [
         ("max", "max-i386-cpu", False, False, None, False, []),
         ("base", "base-i386-cpu", True, True, None, False, []),
         ("xp-p4-v1", "xp-p4-v1-i386-cpu", False, True, None, False, []),
         ("xp-p4", "xp-p4-i386-cpu", False, True, "xp-p4-v1", False, [])],
     "the definitions, last model first"),
    (expansion("static", "xp-p4"),
     lambda r: r["return"]["model"]["name"] == "base" and
     {k: props_of(r)[k] for k in ("vendor", "family", "model", "stepping", "pni", "sse2")} ==
     {"vendor": "GenuineIntel", "family": 15, "model": 2, "stepping": 9, "pni": False,
      "sse2": True} and "tsc-frequency" not in props_of(r),
     "static expansion of xp-p4"),
    (expansion("static", "xp-p4", {"pni": True, "family": 6}),
     lambda r: props_of(r)["pni"] is True and props_of(r)["family"] == 6,
     "static expansion with props"),
    (expansion("full", "xp-p4"),
     lambda r: r["return"]["model"]["name"] == "xp-p4" and props_of(r)["family"] == 15 and
     "tsc-frequency" in props_of(r) and "hotplugged" not in props_of(r) and
     "unavailable-features" not in props_of(r),
     "full expansion of xp-p4"),
    (expansion("full", "xp-p4", {"stepping": 3}),
     lambda r: props_of(r)["stepping"] == 3, "full expansion with props"),
    (expansion("static", "max"),
     lambda r: r["return"]["model"]["name"] == "base" and props_of(r)["avx2"] is True,
     "static expansion of max"),
    (expansion("static", "pentium9"),
     lambda r: r["error"]["class"] == "GenericError" and
     desc(r) == "CPU model 'pentium9' not found", "unknown model"),
    (expansion("static", "xp-p4", {"no-such": 1}),
     lambda r: desc(r) == "Property 'xp-p4-i386-cpu.no-such' not found", "unknown property"),
    (expansion("partial", "xp-p4"),
     lambda r: desc(r) == "Parameter 'type' does not accept value 'partial'", "a type that is neither static nor full"),
    ({"execute": "query-cpu-model-expansion", "arguments": {"type": "static"}},
     lambda r: desc(r) == "Parameter 'model' is missing", "a missing model"),
]


def main():
    p = subprocess.Popen([PROG] + ARGS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        requests = [{"execute": "zmp_capabilities"}] + [row[0] for row in ROWS]
        for i, req in enumerate(requests):
            req["id"] = i
        data = b"".join(json.dumps(r).encode() + b"\n" for r in requests)
        out, err = p.communicate(data + b'{"execute": "quit"}\n', timeout=120)
        replies = {}
        for line in out.splitlines():
            msg = json.loads(line)
            if "id" in msg:
                replies[msg["id"]] = msg
        check(replies.get(0) == {"id": 0, "return": {}}, "negotiation: %r %r" % (replies.get(0),
                                                                                 err[-500:]))
        for i, (_, ok, what) in enumerate(ROWS, 1):
            r = replies.get(i)
            try:
                good = r is not None and ok(r)
            except (KeyError, TypeError) as e:
                good = False
                what += " (%r)" % e
            check(good, "%s: %s" % (what, json.dumps(r)[:2000]))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    print("%d rows, %d failed" % (len(ROWS), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
