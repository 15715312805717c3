#!/usr/bin/env python3
"""The SCSI layer's management answer through the real program's JSON
monitor: "query-pr-managers" lists no manager (none can be configured),
and the schema knows the command, its record and its event."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, failures  # noqa: E402

PROG = sys.argv[1]


def ask(extra, requests):
    p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-zmp", "stdio"] + extra,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        reqs = [{"execute": "zmp_capabilities"}] + requests
        for i, r in enumerate(reqs):
            r["id"] = i
        data = b"".join(json.dumps(r).encode() + b"\n" for r in reqs)
        out, err = p.communicate(data + b'{"execute": "quit"}\n', timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    replies = {}
    for line in out.splitlines():
        msg = json.loads(line)
        if "id" in msg:
            replies[msg["id"]] = msg
    check(replies.get(0) == {"id": 0, "return": {}}, "negotiation: %r %r" % (replies.get(0),
                                                                             err[-500:]))
    return [replies.get(i) for i in range(1, len(reqs))]


def main():
    r = ask(["-S"], [{"execute": "query-pr-managers"}])
    check(r[0] == {"id": 1, "return": []}, "no manager: %r" % r[0])

    r = ask(["-S"], [{"execute": "query-zmp-schema"}])
    schema = r[0]["return"] if r[0] and "return" in r[0] else []
    names = {e.get("name") for e in schema}
    check("query-pr-managers" in names, "the command is in the schema")
    check("PR_MANAGER_STATUS_CHANGED" in names, "the event is in the schema")
    cmd = [e for e in schema if e.get("name") == "query-pr-managers"]
    if cmd:
        ret = [e for e in schema if e.get("name") == cmd[0].get("ret-type")]
        elem = ret[0].get("element-type") if ret else None
        rec = [e for e in schema if e.get("name") == elem]
        members = [(m["name"], m["type"]) for m in rec[0]["members"]] if rec else []
        check(members == [("id", "str"), ("connected", "bool")],
              "the record's members: %r" % members)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
