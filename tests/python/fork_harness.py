"""Forking while other threads are inside library calls, in a child
interpreter under a timeout.

A fork copies only the forking thread; a lock another thread held at that
moment would stay held in the child for ever. A workload starts threads
that call the library without pause, then calls `fork_children`, which
forks over and over; each child runs the workload's `child()` and exits
with its status (0 when everything it touched works and is whole). A child
that does not finish in time is killed and counted as hung. The workload
ends by printing, on its first line, the failures (a list of (fork,
status)), whether its threads kept going and whether any is still alive:
"[] True False" when all went well.
"""

import os
import subprocess
import sys

FORK_CHILDREN = r'''
import os, signal, sys, time


def fork_children(forks, child, child_seconds=10, pause=0.0):
    """Forks `forks` times; answers the (fork, status) of every child that
    did not exit with status 0 within `child_seconds` ("hung" if killed)."""
    failures = []
    for n in range(forks):
        pid = os.fork()
        if pid == 0:
            try:
                status = child()
            except BaseException as e:  # noqa: B902
                print("child:", repr(e), file=sys.stderr)
                status = 9
            os._exit(status)
        deadline = time.monotonic() + child_seconds
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                status = "hung"
                break
            time.sleep(0.002)
        if status != 0:
            failures.append((n, status))
        time.sleep(pause)
    return failures
'''


def run_fork_workload(workload: str, *args: str) -> None:
    """Runs the workload (with `fork_children` defined) in a fresh
    interpreter that finds the modules this one finds, and checks that no
    child failed or hung, that the threads kept going and that they stopped
    when told."""
    proc = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c",
                           FORK_CHILDREN + workload, *args], capture_output=True, text=True, timeout=240,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[0] == "[] True False", proc.stdout[-3000:] + proc.stderr[-3000:]
