#include "hv/encode_rows.h"

#include <cstring>
#include <functional>

#include "hv/octopus.h"
#include "hv/parallel.h"
#include "hv/set.h"
#include "hv/sparkle.h"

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

}  // namespace

StatusOr<Block> RecordRows(hv::Model m, const hv::Domain& domain, const hv::Pod& pod,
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
