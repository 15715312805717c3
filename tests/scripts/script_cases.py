"""What the tests of the repository's own scripts share: writing stand-in
programs, and running a table of cases against a script's exit status and
output."""
import os


def write(path, text):
    """Writes TEXT to PATH as an executable, making its directory."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run_cases(cases):
    """Runs each (what, run, exit status, lines) case: RUN gives the finished
    process, which must end with that status and print, each at the start of
    a line of its own (leading blanks aside), every one of the lines.  Prints
    one line a case and the count; 1 when any failed."""
    failed = 0
    for what, run, want_status, want_lines in cases:
        r = run()
        lines = [l.strip() for l in r.stdout.splitlines()]
        problems = []
        if r.returncode != want_status:
            problems.append(f"exit status {r.returncode}, not {want_status}")
        problems += [f"no line {l!r}" for l in want_lines
                     if not any(s.startswith(l) for s in lines)]
        if problems:
            failed += 1
            print(f"FAIL {what}: {'; '.join(problems)}\nstdout {r.stdout}\nstderr {r.stderr}")
        else:
            print(f"ok   {what}")
    print(f"{len(cases) - failed}/{len(cases)} passed")
    return 1 if failed else 0
