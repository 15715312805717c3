"""Running a job through the JSON monitor: send the command that starts
it, wait (with a time-out) for its JOB_STATUS_CHANGE "concluded", read its
query-jobs entry and dismiss it.  Events that arrive meanwhile are kept so
that rows can check the whole status sequence."""
import json
import socket
import time


class JobClient:
    """Wraps a harness Client, keeping the events its replies skip."""

    def __init__(self, client):
        self.c = client
        self.events = []

    def _next(self, deadline=None):
        if deadline is not None:
            self.c.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            return json.loads(self.c.line())
        finally:
            if deadline is not None:
                self.c.sock.settimeout(None)

    def cmd(self, execute, args=None):
        req = {"execute": execute}
        if args is not None:
            req["arguments"] = args
        self.c.send(req)
        while True:
            msg = self._next()
            if "event" in msg:
                self.events.append(msg)
            else:
                return msg

    def statuses(self, job_id):
        """The statuses JOB_ID reported so far, in order."""
        return [e["data"]["status"] for e in self.events
                if e["event"] == "JOB_STATUS_CHANGE" and e["data"]["id"] == job_id]

    def wait_status(self, job_id, status, timeout=60):
        deadline = time.monotonic() + timeout
        while status not in self.statuses(job_id):
            try:
                msg = self._next(deadline)
            except socket.timeout:
                raise TimeoutError("job %s did not reach %r in %d s (saw %r)" %
                                   (job_id, status, timeout, self.statuses(job_id)))
            if "event" in msg:
                self.events.append(msg)

    def run(self, execute, args, job_id, timeout=60):
        """Starts the job; returns (command reply, query-jobs entry or None,
        statuses).  A refused command returns its error and no entry."""
        r = self.cmd(execute, args)
        if "error" in r:
            return r, None, self.statuses(job_id)
        self.wait_status(job_id, "concluded", timeout)
        jobs = self.cmd("query-jobs").get("return", [])
        entry = next((j for j in jobs if j["id"] == job_id), None)
        d = self.cmd("job-dismiss", {"id": job_id})
        if "error" in d:
            raise AssertionError("job-dismiss %s: %r" % (job_id, d))
        return r, entry, self.statuses(job_id)
