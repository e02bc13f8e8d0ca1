"""The handle registry and the frame functions."""

import os

import pytest

from conftest import run_python


def test_handles_start_at_one_and_are_never_reused():
    result = run_python(
        "import _hv\n"
        "assert _hv.NumHandles() == 0\n"
        "a = _hv.Slice_int_CTor(); b = _hv.Slice_int_CTor(); c = _hv.hv_Background()\n"
        "assert (a, b, c) == (1, 2, 3), (a, b, c)\n"
        "assert _hv.NumHandles() == 3\n"
        "_hv.IncRef(c); _hv.DecRef(c)\n"
        "assert _hv.NumHandles() == 2\n"
        "assert _hv.hv_Background() == 4\n"
        "print('ok')\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_counts_need_one_decref_per_incref(hv):
    start = hv.NumHandles()
    h = hv.Slice_int_CTor()
    assert hv.NumHandles() == start + 1
    hv.IncRef(h)
    hv.IncRef(h)
    hv.DecRef(h)
    assert hv.NumHandles() == start + 1
    hv.DecRef(h)
    assert hv.NumHandles() == start
    # A released handle behaves like one never issued.
    assert hv.Slice_int_len(h) == 0
    with pytest.raises(TypeError, match=f"handle {h} names no object"):
        hv.Slice_int_append(h, 1)


@pytest.mark.parametrize("handle", [0, -1, -5, 2**62])
def test_incref_and_decref_ignore_handles_that_name_nothing(hv, handle):
    start = hv.NumHandles()
    hv.IncRef(handle)
    hv.DecRef(handle)
    assert hv.NumHandles() == start


def test_decref_below_zero_is_a_caller_error_that_changes_nothing(hv):
    h = hv.Slice_int_CTor()
    start = hv.NumHandles()
    with pytest.raises(ValueError, match=f"DecRef: handle {h} has no reference left"):
        hv.DecRef(h)
    assert hv.NumHandles() == start
    hv.IncRef(h)
    hv.DecRef(h)
    assert hv.NumHandles() == start - 1


def test_registering_the_same_object_twice_issues_two_handles(hv):
    # Every call of hv_Background registers the one background context anew.
    ctx1, ctx2 = hv.hv_Background(), hv.hv_Background()
    assert ctx1 != ctx2
    hv.IncRef(ctx1)
    hv.IncRef(ctx2)
    hv.DecRef(ctx1)
    # The other registration still names the context.
    with pytest.raises(TypeError, match=f"handle {ctx2} is a Context"):
        hv.Slice_int_len(ctx2)
    hv.DecRef(ctx2)
    assert hv.Slice_int_len(ctx2) == 0


def test_unknown_receivers_answer_the_zero_result(hv):
    for handle in (0, -1, 10**12):
        assert hv.Slice_int_len(handle) == 0
        assert hv.Slice_string_len(handle) == 0


def test_receiver_of_the_wrong_kind_is_a_type_error(hv):
    ctx = hv.hv_Background()
    with pytest.raises(TypeError, match=f"Slice_int_len: handle: handle {ctx} is a Context, not a Slice_int"):
        hv.Slice_int_len(ctx)


def test_module_frame_properties(hv):
    assert hv.__name__ == "_hv"
    assert hv.__doc__ is None
    assert hv.ModuleInit() is None
    assert hv.ModuleInit.__doc__ == "ModuleInit()\n\n"
    with pytest.raises(TypeError):
        hv.ModuleInit(1)
    with pytest.raises(TypeError):
        hv.NumHandles(handle=1)


def test_registry_trace_goes_to_standard_error():
    env = dict(os.environ, HV_TRACE_HANDLES="1")
    result = run_python("import _hv\nh = _hv.Slice_int_CTor(); _hv.IncRef(h); _hv.DecRef(h)\n", env=env)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert lines == [
        "hv-registry: register handle=1 kind=Slice_int count=0",
        "hv-registry: incref handle=1 kind=Slice_int count=1",
        "hv-registry: release handle=1 kind=Slice_int count=0",
    ]
    quiet = run_python("import _hv\n_hv.Slice_int_CTor()\n")
    assert quiet.stderr == ""
