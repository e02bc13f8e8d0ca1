#include "hv/batch/encode_rows.h"

#include <cstring>
#include <functional>

#include "hv/core/bit_ops.h"
#include "hv/core/parallel.h"
#include "hv/core/pcg.h"
#include "hv/core/random_offsets.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/ops/bundle.h"

namespace hv {

using base::Status;
using base::StatusOr;

namespace {

// A block of `count` rows of model m, row i the core `make(i)` answers,
// made over threads; the first failing row's error otherwise.
StatusOr<Block> EachRow(hv::Model m, int64_t count, int threads,
                        const std::function<StatusOr<SparseSegmented>(int64_t)>& make) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (!IsKnownModel(m)) return UnknownModelError();
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, count, &out));
  const size_t row_bytes = result.row_bytes();
  // Each part keeps the first error of its rows; the parts are in row order,
  // so the first part with an error holds the first failing row's error.
  std::vector<Status> errors(static_cast<size_t>(PartCount(count, threads)));
  ForEachPart(count, threads, [&](int64_t part, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      StatusOr<SparseSegmented> core = make(i);
      if (!core.ok()) {
        errors[static_cast<size_t>(part)] = core.status();
        return;
      }
      uint8_t* row = out + static_cast<size_t>(i) * row_bytes;
      if (core->packed() != nullptr) {
        std::memcpy(row, core->packed().get(), row_bytes);
      } else {
        std::memset(row, 0, row_bytes);
      }
    }
  });
  for (const Status& error : errors) HV_RETURN_IF_ERROR(error);
  return result;
}

// The sparkles of the words in the domain.
StatusOr<std::vector<HyperBinaryPtr>> SparklesOf(hv::Model m, const hv::Domain& domain,
                                                 const std::vector<std::string>& words) {
  std::vector<HyperBinaryPtr> out;
  out.reserve(words.size());
  for (const std::string& word : words) {
    HV_ASSIGN_OR_RETURN(Sparkle sparkle, Sparkle::WithWord(m, domain, word));
    out.push_back(std::make_shared<Sparkle>(std::move(sparkle)));
  }
  return out;
}

// The cores of OctopusRows without building a record per row. A record's
// core is the bundle of its key/value knots, drawn with the stream of
// (domain, pod), bound with the record marker; the draws of that bundle do
// not depend on the knots, so which key wins each segment is the same for
// every row (BundleChoices). A row then needs only its value sparkles and,
// in each segment, key + value of the winning key + marker. Fails, for the
// caller to take the one-at-a-time path, on anything that path would
// refuse (it reports the error exactly).
StatusOr<Block> GatheredOctopusRows(hv::Model m, const hv::Domain& domain, const hv::Pod& pod,
                                    const std::vector<std::string>& keys,
                                    const std::vector<std::vector<std::string>>& labels,
                                    const hv::Domain& values_domain, int threads) {
  const size_t n = keys.size();
  if (n == 0) return HV_FAILED_PRECONDITION("no values?");
  HV_RETURN_IF_ERROR(CheckNameText("domain name", values_domain.Name()));
  // Keys without a name are bundled as their values alone: no key buffer.
  std::vector<SparseSegmented> key_cores(n);
  std::vector<const uint8_t*> key_bytes(n, nullptr);
  for (size_t j = 0; j < n; ++j) {
    HV_RETURN_IF_ERROR(CheckNameText(("key " + std::to_string(j)).c_str(), keys[j]));
    if (keys[j].empty()) continue;
    HV_ASSIGN_OR_RETURN(Sparkle key, Sparkle::WithWord(m, domain, keys[j]));
    key_cores[j] = key.Core();
    key_bytes[j] = key_cores[j].packed().get();
  }
  HV_ASSIGN_OR_RETURN(Sparkle mark, Sparkle::WithPrewired(m, domain, kPrewiredOctopusMarker));
  const SparseSegmented mark_core = mark.Core();
  const std::vector<double> weights(n, 1.0 / static_cast<double>(n));
  HV_ASSIGN_OR_RETURN(std::vector<int32_t> choices,
                      BundleChoices(m, PcgGenerator(domain.ID(), pod.Seed()), weights));
  for (const std::vector<std::string>& row : labels) {
    for (const std::string& label : row) HV_RETURN_IF_ERROR(CheckNameText("pod word", label));
  }

  // What a segment gets besides its value: the marker's offset plus the
  // winning key's (nothing from a segment no key wins, past the last
  // anchor).
  const size_t segments = static_cast<size_t>(Cardinality(m));
  const BitOps* ops = BitOpsFor(m);
  std::vector<uint32_t> fixed(segments);
  for (size_t seg = 0; seg < segments; ++seg) {
    const auto s = static_cast<int32_t>(seg);
    const auto w = static_cast<size_t>(choices[seg]);
    uint32_t offset = mark_core.IsIdentity() ? 0 : ops->RawGetOffset(mark_core.packed().get(), s);
    if (w < n && key_bytes[w] != nullptr) offset += ops->RawGetOffset(key_bytes[w], s);
    fixed[seg] = offset;
  }

  const auto count = static_cast<int64_t>(labels.size());
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, count, &out, false));
  const size_t row_bytes = result.row_bytes();
  // A value sparkle's offsets are its stream's draws, one per group of four
  // segments, 16 bits each from the top (hv/core/random_offsets.h): the draws
  // serve as the values, never packed.
  const size_t groups = segments / 4;
  std::vector<uint64_t> draws;
  try {
    draws.resize(static_cast<size_t>(PartCount(count, threads)) * n * groups);
  } catch (const std::bad_alloc&) {
    return HV_RESOURCE_EXHAUSTED("no memory for the values of %d keys", static_cast<int>(n));
  }
  DispatchModel(m, [&](auto model) {
    constexpr Model M = decltype(model)::value;
    using P = PackingOf<M>;
    ForEachPart(count, threads, [&](int64_t part, int64_t begin, int64_t end) {
      uint64_t* values = draws.data() + static_cast<size_t>(part) * n * groups;
      for (int64_t i = begin; i < end; ++i) {
        const std::vector<std::string>& row = labels[static_cast<size_t>(i)];
        for (size_t j = 0; j < n; ++j) {
          PcgGenerator(values_domain.ID(), hv::Pod::ByWord(row[j]).Seed())
              .Fill(values + j * groups, groups);
        }
        uint8_t* target = out + static_cast<size_t>(i) * row_bytes;
        uint32_t o[4];
        for (size_t g = 0; g < groups; ++g) {
          for (size_t k = 0; k < 4; ++k) {
            const size_t seg = 4 * g + k;
            const auto w = static_cast<size_t>(choices[seg]);
            const uint32_t value =
                w < n ? static_cast<uint32_t>(values[w * groups + g] >> (48 - 16 * k)) & 0xFFFF : 0;
            o[k] = fixed[seg] + value;
          }
          P::Set(target, static_cast<int32_t>(4 * g), o[0], o[1], o[2], o[3]);
        }
      }
    });
  });
  return result;
}

}  // namespace

StatusOr<Block> SparkleRows(hv::Model m, uint64_t domain_id, const std::vector<uint64_t>& pod_seeds,
                            int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (!IsKnownModel(m)) return UnknownModelError();
  const auto count = static_cast<int64_t>(pod_seeds.size());
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, count, &out, false));
  const size_t row_bytes = result.row_bytes();
  // Each row is drawn from its own stream, so rows are independent and any
  // split over threads gives the same bytes.
  ForEachPart(count, threads, [&](int64_t, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      RandomOffsetsInto(m, domain_id, pod_seeds[static_cast<size_t>(i)], 1,
                        out + static_cast<size_t>(i) * row_bytes);
    }
  });
  return result;
}

StatusOr<Block> OctopusRows(hv::Model m, const hv::Domain& domain, const hv::Pod& pod,
                            const std::vector<std::string>& keys,
                            const std::vector<std::vector<std::string>>& labels,
                            const hv::Domain& values_domain, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (!IsKnownModel(m)) return UnknownModelError();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].size() != keys.size()) {
      return HV_INVALID_ARGUMENT("row %d has %d labels for %d keys?", static_cast<int>(i),
                                 static_cast<int>(labels[i].size()), static_cast<int>(keys.size()));
    }
  }
  StatusOr<Block> gathered =
      GatheredOctopusRows(m, domain, pod, keys, labels, values_domain, threads);
  if (gathered.ok()) return gathered;
  // The one-at-a-time path refuses what the gathered one did, with the
  // error of the first failing row.
  const base::List<std::string> key_list(keys);
  return EachRow(
      m, static_cast<int64_t>(labels.size()), threads, [&](int64_t i) -> StatusOr<SparseSegmented> {
        HV_ASSIGN_OR_RETURN(std::vector<HyperBinaryPtr> values,
                            SparklesOf(m, values_domain, labels[static_cast<size_t>(i)]));
        HV_ASSIGN_OR_RETURN(
            std::shared_ptr<Octopus> record,
            NewOctopus(domain, pod, key_list, base::List<HyperBinaryPtr>(std::move(values))));
        return record->Core();
      });
}

StatusOr<Block> SequenceRows(hv::Model m, const hv::Domain& domain,
                             const std::vector<std::vector<std::string>>& words,
                             const hv::Domain& words_domain, int threads) {
  return EachRow(
      m, static_cast<int64_t>(words.size()), threads, [&](int64_t i) -> StatusOr<SparseSegmented> {
        HV_ASSIGN_OR_RETURN(std::vector<HyperBinaryPtr> members,
                            SparklesOf(m, words_domain, words[static_cast<size_t>(i)]));
        HV_ASSIGN_OR_RETURN(
            std::shared_ptr<Sequence> sequence,
            NewSequence(domain, hv::Pod(), base::List<HyperBinaryPtr>(std::move(members))));
        return sequence->Core();
      });
}

}  // namespace hv
