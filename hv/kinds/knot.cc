#include "hv/kinds/knot.h"

#include <utility>

#include "hv/core/library_init.h"
#include "hv/core/packed_bind.h"
#include "hv/kinds/hyper_binary_set.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::List;
using base::Status;
using base::StatusOr;

namespace {

// The first absent entry of a snapshot of parts, or of a model that differs
// from the first part's.
Status CheckParts(const std::vector<HyperBinaryPtr>& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == nullptr) {
      return HV_FAILED_PRECONDITION("absent part %d?", static_cast<int>(i));
    }
  }
  hv::Model first = parts[0]->Model();
  for (const HyperBinaryPtr& part : parts) {
    if (part->Model() != first) return InconsistentModelError(first, part->Model());
  }
  return base::OkStatus();
}

}  // namespace

// ---- Knot ----------------------------------------------------------------

StatusOr<std::shared_ptr<Knot>> NewKnot(const hv::Domain& domain, const hv::Pod& pod,
                                        List<HyperBinaryPtr> parts) {
  // One snapshot, so that the checks and the core see the same parts.
  std::vector<HyperBinaryPtr> snapshot = SnapshotParts(parts.ToVector());
  if (snapshot.empty()) return HV_FAILED_PRECONDITION("no parts?");
  HV_RETURN_IF_ERROR(CheckParts(snapshot));
  std::vector<SparseSegmented> cores;
  cores.reserve(snapshot.size());
  for (const HyperBinaryPtr& part : snapshot) cores.push_back(part->Core());
  HV_ASSIGN_OR_RETURN(SparseSegmented core, BindDirect(cores));
  // The knot keeps its own copy of the part list (sharing the parts), so
  // that no later write to the caller's list can change what it describes.
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(snapshot));
  std::shared_ptr<Knot> knot(
      new Knot(std::move(core), domain, pod, List<HyperBinaryPtr>(snapshot)));
  knot->depth_ = depth;
  return knot;
}

std::string Knot::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kKnot));
  out += "{";
  std::vector<HyperBinaryPtr> snapshot = parts_.ToVector();
  for (size_t i = 0; i < snapshot.size(); ++i) {
    if (i > 0) out += " x ";
    if (ReprFull(out)) {
      out += "\u2026";
      break;
    }
    out += PartRepr(snapshot[i].get(), opts);
  }
  int32_t e = exp_.Exponent();
  if (e != 0 && e != 1) {
    out += ",";
    AppendExponent(out, e);
  }
  out += "}";
  return out;
}

StatusOr<ProtoPtr> Knot::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> parts, NewUniformSet(parts_));
        HV_ASSIGN_OR_RETURN(SetProtoPtr parts_record, parts->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        // A knot's naming never reaches its record: only the exponent does.
        FillHeader(*record, Hint(), core_, nullptr, nullptr, &exp_);
        record->mutable_knot()->set_allocated_parts(parts_record.release());
        return record;
      });
}

}  // namespace hv
