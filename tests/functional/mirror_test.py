#!/usr/bin/env python3
"""The mirror job through the real program's monitors, without a guest:
"drive-mirror" to a new raw and a new zcow2 file (BLOCK_JOB_READY,
"block-job-complete", the backend then on the target, the bytes equal),
"blockdev-mirror" onto a node added with "blockdev-add" with a soft
cancel after ready (BLOCK_JOB_COMPLETED, no switch-over), "enospc" on a
blkdebug target that fails with ENOSPC once (paused with io-status
"nospace" until "block-job-resume"), the argument refusals (none leaving a
job or a node), and the human monitor's rows.  Arguments: the program."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, run_tests, stop  # noqa: E402
import blockdev_test  # noqa: E402
from jobs import JobClient  # noqa: E402
import zcow2img  # noqa: E402

SIZE = 8 << 20


def source(tmp, name="src.raw"):
    path = os.path.join(tmp, name)
    data = bytearray(SIZE)
    # Data in every other 512 KiB, holes between.
    block = os.urandom(512 << 10)
    for off in range(0, SIZE, 1 << 20):
        data[off:off + len(block)] = block
    with open(path, "wb") as f:
        f.write(data)
    return path, bytes(data)


def start(tmp, src, extra=()):
    p, c = blockdev_test.start(tmp, ["-drive", "if=none,id=vd0,file=%s,format=raw" % src]
                               + list(extra))
    return p, JobClient(c)


def wait_event(j, name, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        for e in j.events:
            if e["event"] == name:
                j.events.remove(e)
                return e
        try:
            msg = j._next(deadline)
        except socket.timeout:
            raise TimeoutError("no %s in %d s (saw %r)" % (name, timeout, j.events))
        if "event" in msg:
            j.events.append(msg)


def desc(r):
    return r.get("error", {}).get("desc")


def root_file(j, device="vd0"):
    for b in j.cmd("query-block")["return"]:
        if b["device"] == device:
            return b["inserted"]["file"]
    return None


def test_drive_mirror_to_new_files(tmp):
    src, data = source(tmp)
    p, j = start(tmp, src)
    try:
        for fmt in ("raw", "zcow2"):
            target = os.path.join(tmp, "t." + fmt)
            r = j.cmd("drive-mirror", {"device": "vd0", "target": target, "format": fmt,
                                       "sync": "full"})
            check(r == {"return": {}}, "drive-mirror %s: %r" % (fmt, r))
            ready = wait_event(j, "BLOCK_JOB_READY")
            check(ready["data"]["device"] == "vd0" and ready["data"]["type"] == "mirror" and
                  ready["data"]["len"] == ready["data"]["offset"] == SIZE,
                  "%s ready: %r" % (fmt, ready["data"]))
            jobs = j.cmd("query-block-jobs")["return"]
            check(len(jobs) == 1 and jobs[0]["ready"] and
                  jobs[0]["actively-synced"] is False and jobs[0]["io-status"] == "ok",
                  "%s listing: %r" % (fmt, jobs))
            r = j.cmd("block-job-complete", {"device": "vd0"})
            check(r == {"return": {}}, "complete: %r" % r)
            done = wait_event(j, "BLOCK_JOB_COMPLETED")
            check("error" not in done["data"], "%s completed: %r" % (fmt, done["data"]))
            check(root_file(j) == target, "%s: vd0 on the target: %r" % (fmt, root_file(j)))
            if fmt == "raw":
                with open(target, "rb") as f:
                    check(f.read() == data, "raw target equals the source")
            else:
                img = zcow2img.Reader(target)
                check(img.flatten() == data, "zcow2 target reads as the source")
        j.c.close()
    finally:
        stop(p)


def test_blockdev_mirror_soft_cancel_after_ready(tmp):
    src, data = source(tmp)
    tgt = os.path.join(tmp, "tgt.raw")
    with open(tgt, "wb") as f:
        f.truncate(SIZE)
    p, j = start(tmp, src, ["-blockdev", "driver=file,node-name=tf,filename=%s" % tgt,
                            "-blockdev", "driver=raw,node-name=tgt,file=tf"])
    try:
        r = j.cmd("blockdev-mirror", {"job-id": "m", "device": "vd0", "target": "tgt",
                                      "sync": "full"})
        check(r == {"return": {}}, "blockdev-mirror: %r" % r)
        wait_event(j, "BLOCK_JOB_READY")
        r = j.cmd("block-job-cancel", {"device": "m"})
        check(r == {"return": {}}, "soft cancel: %r" % r)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check("error" not in done["data"], "completed: %r" % done["data"])
        check(root_file(j) == src, "vd0 still on the source: %r" % root_file(j))
        with open(tgt, "rb") as f:
            check(f.read() == data, "target equals the source")
        check(j.cmd("query-block-jobs") == {"return": []}, "no job left")
        j.c.close()
    finally:
        stop(p)


def test_no_space_pauses_until_resumed(tmp):
    src, data = source(tmp)
    tgt = os.path.join(tmp, "tgt.raw")
    with open(tgt, "wb") as f:
        f.truncate(SIZE)
    p, j = start(tmp, src)
    try:
        r = j.cmd("blockdev-add", {
            "driver": "raw", "node-name": "tgt",
            "file": {"driver": "blkdebug",
                     "image": {"driver": "file", "filename": tgt},
                     "inject-error": [{"event": "none", "iotype": "write", "errno": 28,
                                       "once": True}]}})
        check(r == {"return": {}}, "blockdev-add: %r" % r)
        r = j.cmd("blockdev-mirror", {"job-id": "m", "device": "vd0", "target": "tgt",
                                      "sync": "full", "on-target-error": "enospc"})
        check(r == {"return": {}}, "blockdev-mirror: %r" % r)
        err = wait_event(j, "BLOCK_JOB_ERROR")
        check(err["data"] == {"device": "m", "operation": "write", "action": "stop"},
              "error event: %r" % err["data"])
        jobs = j.cmd("query-block-jobs")["return"]
        check(jobs[0]["paused"] and jobs[0]["io-status"] == "nospace", "paused: %r" % jobs)
        r = j.cmd("block-job-resume", {"device": "m"})
        check(r == {"return": {}}, "resume: %r" % r)
        wait_event(j, "BLOCK_JOB_READY")
        jobs = j.cmd("query-block-jobs")["return"]
        check(jobs[0]["io-status"] == "ok", "status reset: %r" % jobs)
        r = j.cmd("block-job-complete", {"device": "m"})
        check(r == {"return": {}}, "complete: %r" % r)
        wait_event(j, "BLOCK_JOB_COMPLETED")
        with open(tgt, "rb") as f:
            check(f.read() == data, "target equals the source")
        j.c.close()
    finally:
        stop(p)


def test_refusals_leave_no_job(tmp):
    src, _ = source(tmp)
    small = os.path.join(tmp, "small.raw")
    with open(small, "wb") as f:
        f.truncate(SIZE // 2)
    p, j = start(tmp, src, ["-blockdev", "driver=file,node-name=sf,filename=%s" % small,
                            "-blockdev", "driver=raw,node-name=small,file=sf"])
    try:
        nodes = sorted(n["node-name"] for n in j.cmd("query-named-block-nodes")["return"])
        base = {"device": "vd0", "target": "small", "sync": "full", "job-id": "m"}
        rows = [
            ("blockdev-mirror", {"granularity": 65535},
             "Parameter 'granularity' expects a power of 2", "GenericError"),
            ("blockdev-mirror", {"granularity": 256},
             "Parameter 'granularity' expects a value in range [512B, 64MB]", "GenericError"),
            ("blockdev-mirror", {"buf-size": -1}, "Invalid parameter 'buf-size'", "GenericError"),
            ("blockdev-mirror", {"sync": "incremental"}, "Sync mode 'incremental' not supported",
             "GenericError"),
            ("blockdev-mirror", {"target": "vd0"}, "Can't mirror node into itself",
             "GenericError"),
            ("blockdev-mirror", {"device": "\u00e9" * 5},
             "Cannot find device='%s' nor node-name='%s'" % ("\u00e9" * 5, "\u00e9" * 5),
             "GenericError"),
            ("blockdev-mirror", {"speed": -1},
             "Parameter 'speed' expects a non-negative value", "GenericError"),
            ("drive-mirror", {"target": os.path.join(tmp, "x.raw"), "replaces": "small"},
             "a node-name must be provided when replacing a named node of the graph",
             "GenericError"),
            ("drive-mirror", {"target": os.path.join(tmp, "nodir", "x.raw"), "format": "raw"},
             None, "GenericError"),
            ("block-job-set-speed", {"device": "x" * 1000, "speed": 1},
             "Block job '%s' not found" % ("x" * 1000), "DeviceNotActive"),
            ("block-job-cancel", {"device": "nosuch"}, "Block job 'nosuch' not found",
             "DeviceNotActive"),
            ("block-job-change", {"id": "nosuch", "type": "mirror", "copy-mode": "background"},
             "Block job 'nosuch' not found", "DeviceNotActive"),
        ]
        for command, extra, want, cls in rows:
            if command.startswith("block-job"):
                args = extra
            else:
                args = dict(base)
                args.update(extra)
                if command == "drive-mirror":
                    args.pop("job-id")
            r = j.cmd(command, args)
            check("error" in r and (want is None or desc(r) == want) and
                  r["error"]["class"] == cls, "%s %r: %r" % (command, extra, r))
            check(j.cmd("query-block-jobs") == {"return": []}, "no job after %r" % extra)
            now = sorted(n["node-name"] for n in j.cmd("query-named-block-nodes")["return"])
            check(now == nodes, "no new node after %r: %r" % (extra, now))
        # A target of another size fails at run time, leaving the source.
        r = j.cmd("blockdev-mirror", base)
        check(r == {"return": {}}, "started: %r" % r)
        done = wait_event(j, "BLOCK_JOB_COMPLETED")
        check(done["data"].get("error") == "Source and target image have different sizes",
              "size error: %r" % done["data"])
        check(root_file(j) == src, "vd0 still on the source")
        j.c.close()
    finally:
        stop(p)


def test_human_monitor_rows(tmp):
    src, data = source(tmp)
    p, j = start(tmp, src)
    try:
        target = os.path.join(tmp, "t.raw")
        out = j.c.hmp("drive_mirror -f vd0 %s raw" % target)
        check(out == "", "drive_mirror: %r" % out)
        wait_event(j, "BLOCK_JOB_READY")
        out = j.c.hmp("info block-jobs")
        want = "Type mirror, device vd0: Completed %d of %d bytes, speed limit 0 bytes/s\n" % (
            SIZE, SIZE)
        check(out == want, "info block-jobs: %r" % out)
        out = j.c.hmp("block_job_set_speed vd0 1M")
        check(out == "", "set speed: %r" % out)
        out = j.c.hmp("info block-jobs")
        check("speed limit 1048576 bytes/s" in out, "the new limit: %r" % out)
        out = j.c.hmp("block_job_pause vd0")
        check(out == "", "pause: %r" % out)
        out = j.c.hmp("block_job_cancel vd0")
        check(out == "The block job for device 'vd0' is currently paused\n"
              or "currently paused" in str(out), "soft cancel of a paused job: %r" % out)
        out = j.c.hmp("block_job_resume vd0")
        check(out == "", "resume: %r" % out)
        out = j.c.hmp("block_job_complete vd0")
        check(out == "", "block_job_complete: %r" % out)
        wait_event(j, "BLOCK_JOB_COMPLETED")
        out = j.c.hmp("info block-jobs")
        check(out == "No active jobs\n", "after the job: %r" % out)
        with open(target, "rb") as f:
            check(f.read() == data, "target equals the source")
        out = j.c.hmp("drive_mirror vd0")
        check("drive_mirror: string expected" in str(out), "missing target: %r" % out)
        check(j.cmd("query-block-jobs") == {"return": []}, "no job started")
        j.c.close()
    finally:
        stop(p)


if __name__ == "__main__":
    run_tests("mirror-test-", [test_drive_mirror_to_new_files,
                               test_blockdev_mirror_soft_cancel_after_ready,
                               test_no_space_pauses_until_resumed, test_refusals_leave_no_job,
                               test_human_monitor_rows])
