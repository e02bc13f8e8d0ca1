/*
 * Builds the two plane and dictionary composites. NewOctopus snapshots and checks its values,
 * binds each keyed value to its key's sparkle through a Knot, and bundles the parts with equal
 * weights under the octopus marker. NewDart turns two coordinates into bundle weights for two axes
 * and an origin. Both store the inputs they were built from, not the bound parts, and Repr and
 * ToProto work from those inputs.
 */
#include "hv/kinds/octopus.h"

#include <cmath>

#include "hv/core/library_init.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bundle.h"
#include "hv/records/header.h"
#include "hv/records/text_form.h"

namespace hv {

using base::StatusOr;

StatusOr<std::shared_ptr<Octopus>> NewOctopus(const hv::Domain& domain, const hv::Pod& pod,
                                              base::List<std::string> keys,
                                              base::List<HyperBinaryPtr> values) {
  std::vector<HyperBinaryPtr> all = SnapshotParts(values.ToVector());
  std::vector<std::string> names = keys.ToVector();
  // An empty value list is refused before the key count is compared, so two empty lists report "no
  // values?".
  if (all.empty()) return HV_FAILED_PRECONDITION("no values?");
  if (names.size() != all.size()) return HV_FAILED_PRECONDITION("mismatched keys-values?");
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == nullptr) return HV_FAILED_PRECONDITION("absent value %d?", static_cast<int>(i));
    // The label names the key's position, e.g. "key 2 contains a NUL character?".
    HV_RETURN_IF_ERROR(CheckNameText(("key " + std::to_string(i)).c_str(), names[i]));
  }
  // The first value fixes the model that every key sparkle is made in.
  hv::Model model = all[0]->Model();
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf(all));
  std::vector<HyperBinaryPtr> parts;
  parts.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // A value with an empty key joins the bundle unbound, so it cannot be released by key from the
    // vector.
    if (names[i].empty()) {
      parts.push_back(all[i]);
      continue;
    }
    // The key is a word of the record's own domain, while the knot binding it to the value uses
    // the default domain and pod.
    HV_ASSIGN_OR_RETURN(Sparkle key, Sparkle::WithWord(model, domain, names[i]));
    HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> knot,
                        NewKnot(hv::Domain(), hv::Pod(),
                                base::List<HyperBinaryPtr>(std::vector<HyperBinaryPtr>{
                                    std::make_shared<Sparkle>(std::move(key)), all[i]})));
    parts.push_back(std::move(knot));
  }
  // Every part weighs the same, e.g. 4 parts give 0.25 each, whether or not it is bound to a key.
  std::vector<double> weights(parts.size(), 1.0 / static_cast<double>(parts.size()));
  HV_ASSIGN_OR_RETURN(SparseSegmented core,
                      BundleWithMarker(model, domain, pod, parts, weights, kPrewiredOctopusMarker));
  auto octopus = std::make_shared<Octopus>();
  octopus->depth_ = depth;
  octopus->core_ = std::move(core);
  octopus->domain_ = domain;
  octopus->pod_ = pod;
  octopus->exp_ = hv::Exp(1);
  octopus->keys_ = base::List<std::string>(names);
  // The record keeps the snapshotted values, not the knots, and keeps empty keys too, so key i
  // always pairs with value i.
  octopus->values_ = base::List<HyperBinaryPtr>(all);
  return octopus;
}

HyperBinaryPtr Octopus::ValueByKey(const std::string& key) const {
  std::vector<std::string> names = keys_.ToVector();
  for (size_t i = 0; i < names.size(); ++i) {
    // A learner value is handed out as a copy: training it must not change
    // what the record describes.
    if (names[i] == key) return i < values_.size() ? SnapshotPart(values_.Get(i)) : nullptr;
  }
  return nullptr;
}

std::string Octopus::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  std::string out = KindSymbol(static_cast<int>(Hint::kOctopus));
  out += "{";
  std::vector<std::string> names = keys_.ToVector();
  std::vector<HyperBinaryPtr> all = values_.ToVector();
  // Only as many pairs as the shorter list are shown. Once ReprFull reports the text full, an
  // ellipsis ends it.
  for (size_t i = 0; i < names.size() && i < all.size(); ++i) {
    if (i > 0) out += ", ";
    if (ReprFull(out)) {
      out += "\u2026";
      break;
    }
    out += names[i] + ":(" + PartRepr(all[i].get(), opts) + ")";
  }
  if (!domain_.IsDefault()) domain_.AppendRepr(out, opts);
  out += "}";
  return out;
}

StatusOr<ProtoPtr> Octopus::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        // The values go out as a uniform set and the keys as a separate list in the same order,
        // which is what keeps the pairs together.
        HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> values, NewUniformSet(values_));
        HV_ASSIGN_OR_RETURN(SetProtoPtr collection, values->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        auto* payload = record->mutable_octopus();
        for (const std::string& key : keys_.ToVector()) payload->add_keys(key);
        payload->set_allocated_values(collection.release());
        return record;
      });
}

namespace {

// The weight of a coordinate: half of it, for a coordinate in [0, 1].
StatusOr<double> CoordinateWeight(double coordinate) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(coordinate >= 0.0 && coordinate <= 1.0)) {
    return HV_OUT_OF_RANGE("out-of-bound value (%f) found", coordinate);
  }
  // Example: 0.6 gives 0.3, so each axis weighs at most 0.5.
  return coordinate * 0.5;
}

}  // namespace

StatusOr<std::shared_ptr<Dart>> NewDart(const hv::Domain& domain, const hv::Pod& pod,
                                        HyperBinaryPtr origin, HyperBinaryPtr axis_x,
                                        HyperBinaryPtr axis_y, double x, double y) {
  if (origin == nullptr || axis_x == nullptr || axis_y == nullptr) {
    return HV_FAILED_PRECONDITION("absent origin or axis?");
  }
  // The snapshots are taken only after the null check.
  origin = SnapshotPart(origin);
  axis_x = SnapshotPart(axis_x);
  axis_y = SnapshotPart(axis_y);
  HV_ASSIGN_OR_RETURN(double wx, CoordinateWeight(x));
  HV_ASSIGN_OR_RETURN(double wy, CoordinateWeight(y));
  // The origin gets the remainder, never below 0. Example: x=1, y=0.4 gives 0.5, 0.2 and 0.3.
  double wo = 1.0 - wx - wy;
  HV_ASSIGN_OR_RETURN(int32_t depth, NestingOf({origin, axis_x, axis_y}));
  hv::Model model = origin->Model();
  if (!IsKnownModel(model)) return UnknownModelError();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<WeightedSet> axes,
                      NewWeightedSet(base::List<double>(std::vector<double>{wx, wy, wo}),
                                     base::List<HyperBinaryPtr>(
                                         std::vector<HyperBinaryPtr>{axis_x, axis_y, origin})));
  // The members go in the order axis_x, axis_y, origin. The stream is seeded from the domain id
  // and pod seed, so equal names and inputs give the same vector.
  HV_ASSIGN_OR_RETURN(
      SparseSegmented core,
      BundleCores(model, PcgGenerator(domain.ID(), pod.Seed()), axes->Members(), axes->Weights()));
  auto dart = std::make_shared<Dart>();
  dart->depth_ = depth;
  dart->core_ = std::move(core);
  dart->domain_ = domain;
  dart->pod_ = pod;
  dart->exp_ = hv::Exp(1);
  dart->origin_ = std::move(origin);
  dart->axis_x_ = std::move(axis_x);
  dart->axis_y_ = std::move(axis_y);
  dart->x_ = x;
  dart->y_ = y;
  return dart;
}

std::string Dart::Repr(ReprOptions opts) const {
  std::string deep;
  if (ShowOnDeepStack(
          Depth(), [&] { return Repr(opts); }, &deep))
    return deep;
  ReprWalk walk;
  return "?O'" + (origin_ ? PartString(origin_.get()) : std::string()) + "'?";
}

StatusOr<ProtoPtr> Dart::ToProto(const base::ContextPtr& ctx) const {
  return base::MaybeValidate<orvane::api::HyperBinaryProto>(
      ctx, [this](const base::ContextPtr& inner) -> StatusOr<ProtoPtr> {
        // Guards records whose parts are absent, such as a default-constructed Dart.
        if (origin_ == nullptr || axis_x_ == nullptr || axis_y_ == nullptr) {
          return HV_FAILED_PRECONDITION("absent origin or axis?");
        }
        HV_ASSIGN_OR_RETURN(ProtoPtr origin, origin_->ToProto(inner));
        HV_ASSIGN_OR_RETURN(ProtoPtr axis_x, axis_x_->ToProto(inner));
        HV_ASSIGN_OR_RETURN(ProtoPtr axis_y, axis_y_->ToProto(inner));
        auto record = std::make_unique<orvane::api::HyperBinaryProto>();
        FillHeader(*record, *this);
        auto* payload = record->mutable_dart();
        payload->set_allocated_origin(origin.release());
        payload->set_allocated_axis_x(axis_x.release());
        payload->set_allocated_axis_y(axis_y.release());
        payload->set_coord_x(x_);
        payload->set_coord_y(y_);
        return record;
      });
}

}  // namespace hv
