#!/usr/bin/env python3
"""Jobs through the real program: the refusals of "blockdev-create" and
"x-blockdev-amend" (none leaving a job), "Job not found" for every job
command, the compatibility policy on the unstable amendment command, and
the empty block job listings.  Arguments: the
program."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402


JOB_COMMANDS = ["job-pause", "job-resume", "job-cancel", "job-complete", "job-dismiss",
                "job-finalize"]


def start(tmp, extra):
    p, c = blockdev_test.start(tmp, extra)
    return p, JobClient(c)


def desc(r):
    return r.get("error", {}).get("desc")


def test_refusals_leave_no_job(tmp):
    disk = os.path.join(tmp, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(1 << 20)
    p, j = start(tmp, ["-blockdev", "driver=file,node-name=f0,filename=%s" % disk,
                       "-blockdev", "driver=raw,node-name=r0,file=f0"])
    try:
        rows = [
            ({"driver": "ssh", "location": {"server": {"host": "h", "port": "22"}, "path": "/p"},
              "size": 1 << 20}, "Block driver 'ssh' not found or not supported"),
            ({"driver": "ssh"}, "Parameter 'options.location' is missing"),
            ({"driver": "raw"}, "Driver does not support blockdev-create"),
            ({"driver": "file", "filename": disk, "size": 1 << 20},
             "Driver does not support blockdev-create"),
            ({"driver": "file", "filename": disk, "size": 1, "bogus": 1},
             "Parameter 'options.bogus' is unexpected"),
        ]
        for options, want in rows:
            r, entry, statuses = j.run("blockdev-create", {"job-id": "c0", "options": options},
                                       "c0")
            check(desc(r) == want, "%r: %r" % (options, r))
            check(entry is None and statuses == [], "no job for %r" % options)
        r = j.cmd("query-jobs")
        check(r == {"return": []}, "query-jobs is empty: %r" % r)

        r = j.cmd("x-blockdev-amend", {"job-id": "a0", "node-name": "r0",
                                       "options": {"driver": "raw"}})
        check(desc(r) == "Driver does not support x-blockdev-amend", "amend raw: %r" % r)
        r = j.cmd("x-blockdev-amend", {"job-id": "a0", "node-name": "r0",
                                       "options": {"driver": "file"}})
        check(desc(r) == "x-blockdev-amend doesn't support changing the block driver",
              "amend with another driver: %r" % r)
        r = j.cmd("x-blockdev-amend", {"job-id": "a0", "node-name": "nx",
                                       "options": {"driver": "raw"}})
        check(desc(r) == "Cannot find device='' nor node-name='nx'", "amend unknown: %r" % r)

        for command in JOB_COMMANDS:
            r = j.cmd(command, {"id": "nosuch"})
            check(desc(r) == "Job not found", "%s: %r" % (command, r))
        check(j.cmd("query-jobs") == {"return": []}, "still no job")
        check(j.cmd("query-block-jobs") == {"return": []}, "no block job")
        out = j.c.hmp("info block-jobs")
        check(out == "No active jobs\n", "info block-jobs: %r" % out)
        check(j.events == [], "no job event at all: %r" % j.events)
        j.c.close()
    finally:
        stop(p)


def test_unstable_command_policy(tmp):
    p, j = start(tmp, ["-compat", "unstable-input=reject"])
    try:
        r = j.cmd("x-blockdev-amend", {"job-id": "a0", "node-name": "r0",
                                       "options": {"driver": "raw"}})
        check(r.get("error", {}).get("class") == "CommandNotFound" or
              "disabled" in (desc(r) or ""), "unstable command refused: %r" % r)
        j.c.close()
    finally:
        stop(p)

    # The commands' pre-configuration flags are checked in the unit rows
    # of the job commands.


if __name__ == "__main__":
    run_tests("job-test-", [test_refusals_leave_no_job, test_unstable_command_policy])
