// Key/value vectors (Octopus) and points of a plane spanned by two axes (Dart).
//
// An Octopus binds each value with the sparkle of its key (a word of the
// record's own domain), bundles the bound pairs and binds the bundle with
// the OCTOPUS_MARKER sparkle; a value with an empty key enters the bundle
// as it is. A value can be read back by key from the record, and
// approximately from the vector alone by releasing the marker and the key.
//
// A Dart is a weighted bundle of an origin and two axes, with weights from
// the point's coordinates in [0, 1]: x/2 and y/2 for the axes, the rest for
// the origin, so nearby points give similar vectors. It has no marker.
#ifndef HV_KINDS_OCTOPUS_H_
#define HV_KINDS_OCTOPUS_H_

#include <memory>
#include <string>

#include "base/list.h"
#include "hv/kinds/composite.h"

namespace hv {

class Octopus final : public Composite {
 public:
  Octopus() = default;  // the empty record of the module's _CTor
  const base::List<std::string>& keys() const { return keys_; }
  const base::List<HyperBinaryPtr>& values() const { return values_; }
  // The value under the first key whose bytes equal `key`; null if none. A
  // learner value comes back as a copy (see SnapshotPart).
  HyperBinaryPtr ValueByKey(const std::string& key) const;

  hv::Hint Hint() const override { return Hint::kOctopus; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Octopus>> NewOctopus(const hv::Domain&, const hv::Pod&,
                                                             base::List<std::string>,
                                                             base::List<HyperBinaryPtr>);
  base::List<std::string> keys_;
  base::List<HyperBinaryPtr> values_;
};

class Dart final : public Composite {
 public:
  Dart() = default;  // the empty record of the module's _CTor
  const HyperBinaryPtr& origin() const { return origin_; }
  const HyperBinaryPtr& axis_x() const { return axis_x_; }
  const HyperBinaryPtr& axis_y() const { return axis_y_; }
  double x() const { return x_; }
  double y() const { return y_; }

  hv::Hint Hint() const override { return Hint::kDart; }
  base::StatusOr<HyperBinaryPtr> Power(int32_t p) const override { return PowerOf(*this, p); }
  // "?O'<origin's short text>'?"; the options are not used.
  std::string Repr(ReprOptions opts) const override;
  base::StatusOr<ProtoPtr> ToProto(const base::ContextPtr& ctx) const override;

 private:
  friend class Restorer;  // hv/records/restore.cc
  friend base::StatusOr<std::shared_ptr<Dart>> NewDart(const hv::Domain&, const hv::Pod&,
                                                       HyperBinaryPtr, HyperBinaryPtr,
                                                       HyperBinaryPtr, double, double);
  HyperBinaryPtr origin_, axis_x_, axis_y_;
  double x_ = 0, y_ = 0;
};

// Fails with "no values?", "mismatched keys-values?", and for values of
// different models with "inconsistent model, %s vs. %s".
base::StatusOr<std::shared_ptr<Octopus>> NewOctopus(const hv::Domain& domain, const hv::Pod& pod,
                                                    base::List<std::string> keys,
                                                    base::List<HyperBinaryPtr> values);

// Coordinates outside [0, 1], and NaN, fail with OutOfRange "out-of-bound
// value (%f) found" (x is tested first); origin and axes of different
// models with "inconsistent model, %s vs. %s".
base::StatusOr<std::shared_ptr<Dart>> NewDart(const hv::Domain& domain, const hv::Pod& pod,
                                              HyperBinaryPtr origin, HyperBinaryPtr axis_x,
                                              HyperBinaryPtr axis_y, double x, double y);

}  // namespace hv

#endif  // HV_KINDS_OCTOPUS_H_
