// A deliberately plain model of the accumulator's two update rules, for
// checking the library's bundles bit for bit.
//
// Offsets are kept unpacked, one uint32_t per segment; dials come straight
// from a PcgGenerator seeded with (high, low): one 64-bit draw per group of
// four segments, its 16-bit fields from the most significant down. Nothing
// here shares code with hv/kinds/learner.cc beyond the generator itself.
#ifndef HV_TESTS_CPP_BUNDLE_REFERENCE_H_
#define HV_TESTS_CPP_BUNDLE_REFERENCE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "hv/core/pcg.h"
#include "hv/core/sparse_segmented.h"

namespace hv_reference {

// Truncation toward zero; anything that does not fit 32 bits (NaN
// included) reads as INT32_MIN.
inline int32_t Truncate32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

inline uint16_t Low16(int32_t v) {
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu);
}

inline int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A segment takes a single observation of weight `multiple` when its dial is
// below this.
inline uint16_t Threshold(int32_t multiple, int32_t age) {
  const double share = static_cast<double>(multiple) / static_cast<double>(Add32(multiple, age));
  return Low16(Truncate32(share * 65535.0));
}

// Member i of a collection wins the dials up to anchors[i] that no earlier
// member won.
inline std::vector<uint16_t> Anchors(const std::vector<double>& weights, int32_t multiple,
                                     int32_t age) {
  const double total = static_cast<double>(Add32(multiple, age));
  std::vector<uint16_t> anchors;
  double running = 0.0;
  for (double w : weights) {
    running += w * static_cast<double>(multiple);
    anchors.push_back(Low16(Truncate32(running / total * 65535.0)));
  }
  return anchors;
}

// The dials of one update over `segments` segments.
inline std::vector<uint16_t> DrawDials(hv::PcgGenerator& pcg, size_t segments) {
  std::vector<uint16_t> dials;
  dials.reserve(segments);
  for (size_t group = 0; group < segments / 4; ++group) {
    const uint64_t r = pcg.Uint64();
    dials.push_back(static_cast<uint16_t>(r >> 48));
    dials.push_back(static_cast<uint16_t>(r >> 32));
    dials.push_back(static_cast<uint16_t>(r >> 16));
    dials.push_back(static_cast<uint16_t>(r));
  }
  return dials;
}

class Accumulator {
 public:
  Accumulator(size_t segments, hv::Seed128 seed)
      : offsets_(segments, 0), pcg_(seed.High(), seed.Low()) {}

  const std::vector<uint32_t>& offsets() const { return offsets_; }
  int32_t age() const { return age_; }
  const hv::PcgGenerator& pcg() const { return pcg_; }
  // The dials of the latest update that drew (empty before the first).
  const std::vector<uint16_t>& dials() const { return dials_; }

  void Revitalize(int32_t age) { age_ = age; }

  // A single observation. An empty accumulator takes it whole (an identity
  // observation, all zeros, leaves it as it is) and draws nothing.
  void Observe(const std::vector<uint32_t>& observed, int32_t multiple) {
    if (age_ == 0) {
      if (std::any_of(observed.begin(), observed.end(), [](uint32_t o) { return o != 0; })) {
        offsets_ = observed;
      }
    } else {
      const uint16_t threshold = Threshold(multiple, age_);
      dials_ = DrawDials(pcg_, offsets_.size());
      for (size_t seg = 0; seg < offsets_.size(); ++seg) {
        if (dials_[seg] < threshold) offsets_[seg] = observed[seg];
      }
    }
    age_ = Add32(age_, multiple);
  }

  // A weighted collection counted as one observation of weight `multiple`.
  void ObserveSet(const std::vector<std::vector<uint32_t>>& members,
                  const std::vector<double>& weights, int32_t multiple) {
    const std::vector<uint16_t> anchors = Anchors(weights, multiple, age_);
    dials_ = DrawDials(pcg_, offsets_.size());
    for (size_t seg = 0; seg < offsets_.size(); ++seg) {
      size_t low = 0, high = anchors.size();
      while (low < high) {
        const size_t middle = (low + high) / 2;
        if (anchors[middle] < dials_[seg]) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      if (low < anchors.size()) offsets_[seg] = members[low][seg];
    }
    age_ = Add32(age_, multiple);
  }

 private:
  std::vector<uint32_t> offsets_;
  int32_t age_ = 0;
  hv::PcgGenerator pcg_;
  std::vector<uint16_t> dials_;
};

// The bundle of a collection: the set rule once on an empty accumulator.
inline std::vector<uint32_t> BundleOffsets(hv::Seed128 seed,
                                           const std::vector<std::vector<uint32_t>>& members,
                                           const std::vector<double>& weights) {
  Accumulator acc(members.at(0).size(), seed);
  acc.ObserveSet(members, weights, 1);
  return acc.offsets();
}

// Packs offsets of `bits` bits four at a time, big-endian, bits/2 bytes a
// group.
inline std::vector<uint8_t> Pack(int bits, const std::vector<uint32_t>& offsets) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const size_t stride = static_cast<size_t>(bits / 2);
  std::vector<uint8_t> out(offsets.size() / 4 * stride);
  for (size_t group = 0; group < offsets.size() / 4; ++group) {
    uint64_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << bits) | (offsets[4 * group + k] & mask);
    for (size_t b = 0; b < stride; ++b) {
      out[group * stride + b] = static_cast<uint8_t>(v >> (8 * (stride - 1 - b)));
    }
  }
  return out;
}

// A plain vector of the model with the given offsets.
inline hv::SparseSegmented VectorOf(hv::Model model, const std::vector<uint32_t>& offsets) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(Pack(hv::SparsityOffset(model), offsets));
  return *hv::SparseSegmented::New(model, hv::PackedBytes(bytes, bytes->data()), bytes->size());
}

// The first seed (high, 0), (high, 1), ... whose first update over
// `segments` segments shows every one of `wanted` among its dials; the zero
// seed if none is found within `limit` seeds.
inline hv::Seed128 FindSeedWithDials(size_t segments, const std::vector<uint16_t>& wanted,
                                     uint64_t high = 0x5EED, uint64_t limit = uint64_t{1} << 22) {
  for (uint64_t low = 0; low < limit; ++low) {
    hv::PcgGenerator pcg(high, low);
    const std::vector<uint16_t> dials = DrawDials(pcg, segments);
    bool all = true;
    for (uint16_t w : wanted) {
      if (std::find(dials.begin(), dials.end(), w) == dials.end()) {
        all = false;
        break;
      }
    }
    if (all) return hv::Seed128(high, low);
  }
  return hv::Seed128();
}

}  // namespace hv_reference

#endif  // HV_TESTS_CPP_BUNDLE_REFERENCE_H_
