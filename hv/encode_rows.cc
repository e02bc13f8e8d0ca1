#include "hv/encode_rows.h"

#include <cstring>

#include "hv/octopus.h"
#include "hv/parallel.h"
#include "hv/sparkle.h"

namespace hv {

using base::Status;
using base::StatusOr;

StatusOr<Block> RecordRows(hv::Model m, const hv::Domain& domain, const hv::Pod& pod,
                           const std::vector<std::string>& keys,
                           const std::vector<std::vector<std::string>>& labels,
                           const hv::Domain& values_domain, int threads) {
  HV_RETURN_IF_ERROR(CheckThreads(threads));
  if (!IsKnownModel(m)) return UnknownModelError();
  const auto count = static_cast<int64_t>(labels.size());
  for (int64_t i = 0; i < count; ++i) {
    if (labels[static_cast<size_t>(i)].size() != keys.size()) {
      return HV_INVALID_ARGUMENT("row %d has %d labels for %d keys?", static_cast<int>(i),
                                 static_cast<int>(labels[static_cast<size_t>(i)].size()),
                                 static_cast<int>(keys.size()));
    }
  }
  uint8_t* out = nullptr;
  HV_ASSIGN_OR_RETURN(Block result, Block::Allocate(m, count, &out));
  const size_t row_bytes = result.row_bytes();
  const base::List<std::string> key_list(keys);
  // Each part keeps the first error of its rows; the parts are in row order,
  // so the first part with an error holds the first failing row's error.
  std::vector<Status> errors(static_cast<size_t>(PartCount(count, threads)));
  ForEachPart(count, threads, [&](int64_t part, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      Status status = [&]() -> Status {
        std::vector<HyperBinaryPtr> values;
        values.reserve(keys.size());
        for (const std::string& label : labels[static_cast<size_t>(i)]) {
          HV_ASSIGN_OR_RETURN(Sparkle value, Sparkle::WithWord(m, values_domain, label));
          values.push_back(std::make_shared<Sparkle>(std::move(value)));
        }
        HV_ASSIGN_OR_RETURN(
            std::shared_ptr<Octopus> record,
            NewOctopus(domain, pod, key_list, base::List<HyperBinaryPtr>(std::move(values))));
        SparseSegmented core = record->Core();
        uint8_t* row = out + static_cast<size_t>(i) * row_bytes;
        if (core.packed() != nullptr) {
          std::memcpy(row, core.packed().get(), row_bytes);
        } else {
          std::memset(row, 0, row_bytes);
        }
        return base::OkStatus();
      }();
      if (!status.ok()) {
        errors[static_cast<size_t>(part)] = std::move(status);
        return;
      }
    }
  });
  for (const Status& error : errors) HV_RETURN_IF_ERROR(error);
  return result;
}

}  // namespace hv
