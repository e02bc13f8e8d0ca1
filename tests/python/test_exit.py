"""The interpreter exits cleanly while daemon threads are inside module calls.

A daemon thread still running a call when the interpreter finalises must
neither abort the process (a thread ended by CPython while it re-takes the
interpreter lock) nor crash it (state torn down under a running call). Each
case runs a child interpreter that starts daemon threads hammering the
library with the largest model, lets them get going and exits in the middle
of their calls; it must end with the status it chose and nothing on
standard error. The race is timing-dependent, so each case runs a few times.
"""

import subprocess
import sys

import pytest

RUNS = 5

PRELUDE = r'''
import sys, threading, time
import _hv as hv

hv.ModuleInit()
M = 5  # MODEL_4G_16BIT, whose calls are the longest
d = hv.hv_NewDomainByName("exit")
p = hv.hv_NewPodByWord("pod")
words = [hv.hv_NewSparkleWithWord(M, d, w) for w in "abcdef"]
operands = hv.Slice_hv_HyperBinary_CTor()
for w in words:
    hv.Slice_hv_HyperBinary_append(operands, w)
seed = hv.hv_NewSeed128(1, 2)
ready = threading.Barrier(THREADS + 1)


def bundles():
    ready.wait()
    while True:
        h = hv.hv_Bundle(seed, operands)
        hv.IncRef(h)
        hv.DecRef(h)


def learner_updates():
    learner = hv.hv_NewLearner(M, d, p)
    ready.wait()
    i = 0
    while True:
        hv.hv_Learner_BundleMultiple(learner, words[i % len(words)], 1 + i % 3)
        i += 1


for i in range(THREADS):
    threading.Thread(target=(bundles, learner_updates)[i % 2], daemon=True).start()
ready.wait()
time.sleep(0.05)
'''

# How the main thread ends, and the status the process must end with.
ENDINGS = [("", 0), ("sys.exit(3)", 3)]


@pytest.mark.parametrize("ending,status", ENDINGS, ids=["end of script", "sys.exit"])
def test_exit_with_calls_in_flight_is_clean(ending, status):
    code = "THREADS = 4\n" + PRELUDE + ending + "\n"
    for run in range(RUNS):
        try:
            proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"run {run}: the interpreter did not exit within 60 s")
        assert (proc.returncode, proc.stderr) == (status, ""), f"run {run}"
