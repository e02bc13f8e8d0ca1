// The package's functions for computations split over processes
// (hv.dask): bundle plans, partial bundles and learner parts, which travel
// as the byte forms of hv/split/split_records.h. Each function reads its forms,
// runs the library inside a CallFrame and answers a new form (bytes) or a
// package object; bad forms and arguments become the package's exceptions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ext/bridge/arguments.h"
#include "ext/bridge/containers.h"
#include "ext/native_ext/native_ext.h"
#include "ext/native_ext/run.h"
#include "hv/kinds/learner.h"
#include "hv/split/bundle_plan.h"
#include "hv/split/learner_part.h"
#include "hv/split/segment_mask.h"
#include "hv/split/split_records.h"

namespace ext {

namespace {

// The bytes of a buffer argument, copied; false with an exception set.
bool FormArg(PyObject* object, std::string* out) {
  // The bytes are copied so the form outlives the buffer, and the lock-free frames read no
  // Python-owned memory.
  Py_buffer buffer;
  if (PyObject_GetBuffer(object, &buffer, PyBUF_C_CONTIGUOUS) < 0) return false;
  out->assign(static_cast<const char*>(buffer.buf), static_cast<size_t>(buffer.len));
  PyBuffer_Release(&buffer);
  return true;
}

// A sequence of numbers as doubles (floats) or int32s; false with an
// exception set.
template <typename T>
bool NumbersArg(PyObject* object, const char* what, std::vector<T>* out) {
  // PySequence_Fast accepts any iterable as a list or tuple. what becomes the TypeError text when
  // object can't be iterated.
  PyObject* items = PySequence_Fast(object, what);
  if (items == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  // Sized first, then filled in place. An empty sequence leaves out empty.
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    // The double case goes through PyFloat_AsDouble, which also takes ints. On failure it answers
    // -1.0 with an exception set.
    if constexpr (std::is_same_v<T, double>) {
      (*out)[static_cast<size_t>(i)] = PyFloat_AsDouble(item);
    } else {
      int value = 0;
      // ToInt stores only on success, so a failed item leaves 0 and an exception for the check
      // below.
      if (ToInt(item, &value)) (*out)[static_cast<size_t>(i)] = value;
    }
    // A valid -1.0 is told apart from a failure only by the pending exception, which is why every
    // item is checked.
    if (PyErr_Occurred()) {
      Py_DECREF(items);
      return false;
    }
  }
  Py_DECREF(items);
  return true;
}

// The learner of a package object; null with TypeError set.
std::shared_ptr<hv::Learner> LearnerArg(PyObject* object) {
  // VectorArg has already set TypeError for anything that is not a package vector.
  std::shared_ptr<hv::HyperBinary> v = VectorArg(object, "the learner");
  if (v == nullptr) return nullptr;
  // Any other kind of vector fails the dynamic cast and is refused with a TypeError of its own.
  auto learner = std::dynamic_pointer_cast<hv::Learner>(v);
  if (learner == nullptr) PyErr_SetString(PyExc_TypeError, "the learner must be a hv.Learner");
  return learner;
}

// Runs `make` (answering StatusOr<std::string>) in a frame and answers the
// form as bytes.
template <typename Make>
PyObject* RunForForm(const char* function, Make&& make) {
  // Filled inside the frame. It is turned into bytes only after the frame reports no exception.
  std::string form;
  {
    // The library runs without the interpreter lock. A failing StatusOr becomes the package's
    // exception once the frame's scope ends.
    CallFrame frame(function, Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>([&]() -> base::Status {
      HV_ASSIGN_OR_RETURN(form, make());
      return base::OkStatus();
    });
  }
  if (PyErr_Occurred()) return nullptr;
  return PyBytes_FromStringAndSize(form.data(), static_cast<Py_ssize_t>(form.size()));
}

// Reads a form in a frame with `read` (answering a Status, filling the
// caller's fields) and answers `build()` (a new reference) once it read.
template <typename Read, typename Build>
PyObject* RunForFields(const char* function, Read&& read, Build&& build) {
  {
    // read's Status is the frame's result, so a malformed form raises the package's exception
    // instead of reaching build.
    CallFrame frame(function, Gil::kRelease, Errors::kPackage);
    frame.Invoke<Nothing>(std::forward<Read>(read));
  }
  if (PyErr_Occurred()) return nullptr;
  // build runs with the lock held again, after a clean read, so it may make Python objects from
  // the filled fields.
  return build();
}

// bundle_plan_fields(plan) -> (model, count): the form read and checked.
PyObject* PlanFields(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_plan_fields", nargs, 1)) return nullptr;
  std::string form;
  if (!FormArg(args[0], &form)) return nullptr;
  int model = 0;
  long long count = 0;
  // The form is fully parsed and checked, not just peeked at, and only model and count are
  // returned.
  return RunForFields(
      "bundle_plan_fields",
      [&]() -> base::Status {
        HV_ASSIGN_OR_RETURN(hv::BundlePlan plan, hv::PlanFromForm(form));
        model = static_cast<int>(plan.model());
        count = plan.count();
        return base::OkStatus();
      },
      [&] { return Py_BuildValue("(iL)", model, count); });
}

// partial_bundle_fields(partial) -> (model, owned segments)
PyObject* PartialFields(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("partial_bundle_fields", nargs, 1)) return nullptr;
  std::string form;
  if (!FormArg(args[0], &form)) return nullptr;
  int model = 0;
  long long owned = 0;
  return RunForFields(
      "partial_bundle_fields",
      [&]() -> base::Status {
        HV_ASSIGN_OR_RETURN(hv::PartialBundle partial, hv::PartialFromForm(form));
        model = static_cast<int>(partial.model);
        // MaskCount answers the number of segments the partial's owned mask marks. For example, a
        // mask marking 3 segments gives 3.
        owned = hv::MaskCount(partial.owned);
        return base::OkStatus();
      },
      [&] { return Py_BuildValue("(iL)", model, owned); });
}

// learner_part_fields(part) -> (model, first, end, start_age, age)
PyObject* PartFields(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("learner_part_fields", nargs, 1)) return nullptr;
  std::string form;
  if (!FormArg(args[0], &form)) return nullptr;
  int model = 0, start_age = 0, age = 0;
  long long first = 0, end = 0;
  return RunForFields(
      "learner_part_fields",
      [&]() -> base::Status {
        // Every field is copied out while part is alive inside the frame, and the tuple is built
        // after it.
        HV_ASSIGN_OR_RETURN(hv::LearnerPart part, hv::LearnerPartFromForm(form));
        model = static_cast<int>(part.model());
        first = part.first();
        end = part.end();
        start_age = part.start_age();
        age = part.age();
        return base::OkStatus();
      },
      [&] { return Py_BuildValue("(iLLii)", model, first, end, start_age, age); });
}

// bundle_plan(model, seed_high, seed_low, count, weights or None, sequence)
// -> plan form
PyObject* Plan(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_plan", nargs, 6)) return nullptr;
  // Read first. -1 means truthiness raised.
  const int sequence = PyObject_IsTrue(args[5]);
  if (sequence < 0) return nullptr;
  int model;
  // The 128-bit seed arrives as two unsigned 64-bit halves that Seed128 joins, high first.
  unsigned long long high, low;
  long long count;
  if (!ToInt(args[0], &model) || !ToUint64(args[1], &high) || !ToUint64(args[2], &low) ||
      !ToInt64(args[3], &count)) {
    return nullptr;
  }
  std::vector<double> weights;
  // None means unweighted. weights then stays empty and Make receives nullptr.
  const bool weighted = args[4] != Py_None;
  if (weighted && !NumbersArg(args[4], "the weights must be a sequence of numbers", &weights)) {
    return nullptr;
  }
  return RunForForm("bundle_plan", [&]() -> base::StatusOr<std::string> {
    HV_ASSIGN_OR_RETURN(
        hv::BundlePlan plan,
        hv::BundlePlan::Make(static_cast<hv::Model>(model), hv::Seed128(high, low), count,
                             weighted ? &weights : nullptr,
                             sequence ? hv::BundleOf::kSequence : hv::BundleOf::kParcelOrSet));
    return hv::PlanForm(plan);
  });
}

// bundle_contribute(plan, rows, first_row) -> partial form
PyObject* Contribute(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_contribute", nargs, 3)) return nullptr;
  std::string plan_form;
  // BlockArg is called only after the plan bytes were read, so at most one exception is set.
  const hv::Block* rows = FormArg(args[0], &plan_form) ? BlockArg(args[1], "the rows") : nullptr;
  long long first_row;
  if (rows == nullptr || !ToInt64(args[2], &first_row)) return nullptr;
  return RunForForm("bundle_contribute", [&]() -> base::StatusOr<std::string> {
    HV_ASSIGN_OR_RETURN(hv::BundlePlan plan, hv::PlanFromForm(plan_form));
    // first_row tells ContributeToBundle where these rows start among all rows of the plan.
    HV_ASSIGN_OR_RETURN(hv::PartialBundle partial, hv::ContributeToBundle(plan, *rows, first_row));
    return hv::PartialForm(partial);
  });
}

// bundle_merge(a, b) -> partial form of their union
PyObject* Merge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_merge", nargs, 2)) return nullptr;
  std::string a, b;
  if (!FormArg(args[0], &a) || !FormArg(args[1], &b)) return nullptr;
  return RunForForm("bundle_merge", [&]() -> base::StatusOr<std::string> {
    HV_ASSIGN_OR_RETURN(hv::PartialBundle pa, hv::PartialFromForm(a));
    HV_ASSIGN_OR_RETURN(hv::PartialBundle pb, hv::PartialFromForm(b));
    // Both partials are parsed and checked before the merge. The first one that fails ends the
    // call with its Status.
    HV_ASSIGN_OR_RETURN(hv::PartialBundle merged, hv::MergePartialBundles(pa, pb));
    return hv::PartialForm(merged);
  });
}

// bundle_finish(plan, partial) -> SparseSegmented
PyObject* Finish(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("bundle_finish", nargs, 2)) return nullptr;
  std::string plan_form, partial_form;
  if (!FormArg(args[0], &plan_form) || !FormArg(args[1], &partial_form)) return nullptr;
  // Nothing is weighed here, since the inputs are byte copies. With Gil::kRelease, RunForVector
  // runs this without the lock and answers the SparseSegmented as a package object.
  return RunForVector("bundle_finish", Gil::kRelease,
                      [&]() -> base::StatusOr<std::shared_ptr<hv::SparseSegmented>> {
                        HV_ASSIGN_OR_RETURN(hv::BundlePlan plan, hv::PlanFromForm(plan_form));
                        HV_ASSIGN_OR_RETURN(hv::PartialBundle partial,
                                            hv::PartialFromForm(partial_form));
                        HV_ASSIGN_OR_RETURN(hv::SparseSegmented v, hv::FinishBundle(plan, partial));
                        return std::make_shared<hv::SparseSegmented>(std::move(v));
                      });
}

// learner_part_start(learner, observations_before, age_before) -> part form
PyObject* PartStart(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("learner_part_start", nargs, 3)) return nullptr;
  // The shared_ptr keeps the learner alive while the lock is released, even if Python lets go of
  // it.
  std::shared_ptr<hv::Learner> learner = LearnerArg(args[0]);
  long long before;
  int age;
  if (learner == nullptr || !ToInt64(args[1], &before) || !ToInt(args[2], &age)) return nullptr;
  return RunForForm("learner_part_start", [&]() -> base::StatusOr<std::string> {
    // before is the count of observations and age the learner's age as this part starts.
    HV_ASSIGN_OR_RETURN(hv::LearnerPart part, hv::LearnerPart::StartOf(*learner, before, age));
    return hv::LearnerPartForm(part);
  });
}

// learner_part_observe(part, rows, weights or None) -> the part after the rows
PyObject* PartObserve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("learner_part_observe", nargs, 3)) return nullptr;
  std::string form;
  // Chained like Contribute: the rows are read only once the part bytes are copied.
  const hv::Block* rows = FormArg(args[0], &form) ? BlockArg(args[1], "the rows") : nullptr;
  if (rows == nullptr) return nullptr;
  std::vector<int32_t> weights;
  const bool weighted = args[2] != Py_None;
  // Observation weights are int32 integers, unlike the plan's double weights.
  if (weighted && !NumbersArg(args[2], "the weights must be a sequence of integers", &weights)) {
    return nullptr;
  }
  return RunForForm("learner_part_observe", [&]() -> base::StatusOr<std::string> {
    HV_ASSIGN_OR_RETURN(hv::LearnerPart part, hv::LearnerPartFromForm(form));
    // The rows are folded into the parsed part, which is then written back as a new form. The
    // argument's bytes are never changed.
    HV_RETURN_IF_ERROR(part.ObserveRows(*rows, weighted ? &weights : nullptr));
    return hv::LearnerPartForm(part);
  });
}

// learner_part_merge(earlier, later) -> part form
PyObject* PartMerge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("learner_part_merge", nargs, 2)) return nullptr;
  std::string a, b;
  if (!FormArg(args[0], &a) || !FormArg(args[1], &b)) return nullptr;
  return RunForForm("learner_part_merge", [&]() -> base::StatusOr<std::string> {
    // Per the docstring, the order is earlier then later, and it is passed through as given to
    // MergeLearnerParts.
    HV_ASSIGN_OR_RETURN(hv::LearnerPart pa, hv::LearnerPartFromForm(a));
    HV_ASSIGN_OR_RETURN(hv::LearnerPart pb, hv::LearnerPartFromForm(b));
    HV_ASSIGN_OR_RETURN(hv::LearnerPart merged, hv::MergeLearnerParts(pa, pb));
    return hv::LearnerPartForm(merged);
  });
}

// learner_part_apply(learner, part) -> a new Learner
PyObject* PartApply(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!ArgCount("learner_part_apply", nargs, 2)) return nullptr;
  std::shared_ptr<hv::Learner> learner = LearnerArg(args[0]);
  std::string form;
  if (learner == nullptr || !FormArg(args[1], &form)) return nullptr;
  return RunForVector("learner_part_apply", Gil::kRelease,
                      [&]() -> base::StatusOr<std::shared_ptr<hv::Learner>> {
                        HV_ASSIGN_OR_RETURN(hv::LearnerPart part, hv::LearnerPartFromForm(form));
                        // ApplyLearnerPart answers a new Learner, which RunForVector wraps as a
                        // package object.
                        return hv::ApplyLearnerPart(*learner, part);
                      });
}

}  // namespace

// The table of the split functions, ended by its all-null row.
PyMethodDef kPackageSplit[] = {
    HV_FAST("bundle_plan", Plan,
            "bundle_plan(model, seed_high, seed_low, count, weights or None, sequence) -> plan "
            "bytes."),
    HV_FAST("bundle_contribute", Contribute,
            "bundle_contribute(plan, rows, first_row) -> partial bundle bytes."),
    HV_FAST("bundle_merge", Merge, "bundle_merge(a, b) -> partial bundle bytes of the union."),
    HV_FAST("bundle_finish", Finish, "bundle_finish(plan, partial) -> SparseSegmented."),
    HV_FAST("bundle_plan_fields", PlanFields,
            "bundle_plan_fields(plan) -> (model, count), the plan's bytes checked."),
    HV_FAST("partial_bundle_fields", PartialFields,
            "partial_bundle_fields(partial) -> (model, owned segments), the bytes checked."),
    HV_FAST("learner_part_fields", PartFields,
            "learner_part_fields(part) -> (model, first, end, start_age, age), the bytes "
            "checked."),
    HV_FAST("learner_part_start", PartStart,
            "learner_part_start(learner, observations_before, age_before) -> part bytes."),
    HV_FAST("learner_part_observe", PartObserve,
            "learner_part_observe(part, rows, weights or None) -> part bytes."),
    HV_FAST("learner_part_merge", PartMerge, "learner_part_merge(earlier, later) -> part bytes."),
    HV_FAST("learner_part_apply", PartApply,
            "learner_part_apply(learner, part) -> Learner: a new learner after the part."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ext
