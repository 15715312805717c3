#!/usr/bin/env python3
"""The JSON monitor's snapshot jobs on the Debian 686 kernel running
memsum with a zcow2 scratch drive: "snapshot-save" at pass 3 and
"snapshot-load" at pass 6 as jobs (the passes after the load are those
that followed pass 3), each reporting its JOB_STATUS_CHANGE events up to
"concluded" and waiting in query-jobs until "job-dismiss"; a duplicate job
id refused; "snapshot-delete", then a load of the deleted name concluding
with its error while the machine stays in "restore-vm".  Arguments: the
program, the fetch script, the guest directory and the kit's cache
directory."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Row, run_rows  # noqa: E402
from jobs import JobClient  # noqa: E402
from snapshot_test import (LOAD_AT, MEMORY, PROG, SAVE_AT, assets, check_passes,  # noqa: E402
                           run_state, zcow2_image)

OK = ["created", "running", "waiting", "pending", "concluded", "null"]
FAILED = ["created", "running", "aborting", "concluded", "null"]


def run_job(j, command, job_id, args, status=OK, error=None):
    """Runs one job to "concluded", checks its entry, dismisses it and checks
    its whole event sequence."""
    r, entry, statuses = j.run(command, dict({"job-id": job_id, "tag": "s1", "devices": ["n0"]},
                                             **args), job_id, timeout=300)
    assert r == {"return": {}}, f"{command}: {r}"
    assert entry is not None, f"{command}: no query-jobs entry"
    assert entry["type"] == command and entry["status"] == "concluded", entry
    assert entry["current-progress"] == 1 and entry["total-progress"] == 1, entry
    assert entry.get("error") == error, f"{command}: {entry}"
    assert statuses == status, f"{command}: {statuses}"
    assert j.cmd("query-jobs") == {"return": []}, "the job is gone after job-dismiss"


def row_jobs(tmp):
    with Row("snapshot-jobs", PROG, tmp) as row:
        a = assets()
        scratch = zcow2_image(os.path.join(row.dir, "scratch.zcow2"))
        m = row.boot(a["kernel"], a["memsum"], memory=MEMORY, zmp=True,
                     extra=["-drive", f"file={scratch},format=zcow2,if=none,id=s0,node-name=n0"])
        j = JobClient(m.zmp())
        check_passes(m, 1, SAVE_AT)
        run_job(j, "snapshot-save", "save0", {"vmstate": "n0"})
        assert run_state(m) == "running", run_state(m)

        # A concluded job keeps its id until it is dismissed.
        r = j.cmd("snapshot-save", {"job-id": "dup", "tag": "s2", "vmstate": "n0",
                                    "devices": ["n0"]})
        assert r == {"return": {}}, r
        r = j.cmd("snapshot-delete", {"job-id": "dup", "tag": "s2", "devices": ["n0"]})
        assert r.get("error", {}).get("desc") == "Job ID 'dup' already in use", r
        j.wait_status("dup", "concluded", 300)
        assert j.cmd("job-dismiss", {"id": "dup"}) == {"return": {}}
        run_job(j, "snapshot-delete", "del2", {"tag": "s2"})

        check_passes(m, SAVE_AT + 1, LOAD_AT)
        run_job(j, "snapshot-load", "load0", {"vmstate": "n0"})
        assert run_state(m) == "running", run_state(m)
        check_passes(m, SAVE_AT + 1, SAVE_AT + 3)

        run_job(j, "snapshot-delete", "del0", {})
        run_job(j, "snapshot-load", "load1", {"vmstate": "n0"}, status=FAILED,
                error="Snapshot 's1' does not exist in one or more devices")
        assert run_state(m) == "restore-vm", run_state(m)
        m.stop()


if __name__ == "__main__":
    sys.exit(run_rows([("jobs", row_jobs)], prefix="zuvo-snapshot-jobs-"))
