// Loading a collection record from arbitrary bytes.
//
// bytes -> HyperBinarySetProto -> UnloadHyperBinarySet. A loaded collection
// must have members of one known model, weights that match them, working
// measures and text form, and must write a record that loads to the same
// members again.
#include <google/protobuf/io/coded_stream.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "hv/ops/frame.h"

// Runs once before any input, so every call of LLVMFuzzerTestOneInput finds the library
// initialised.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

namespace {

// Decodes with the nesting limit of the vector decoder.
bool Parse(const uint8_t* data, size_t size, orvane::api::HyperBinarySetProto* record) {
  // The stream takes the size as an int. Parsing succeeds only if the message decodes and the
  // stream ends where the message ends; a failed or partial parse makes Parse false.
  google::protobuf::io::CodedInputStream input(data, static_cast<int>(size));
  input.SetRecursionLimit(4 * hv::kMaxNesting + 100);
  return record->ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
}

// Used for the records the target writes itself, so they are decoded under the same nesting limit
// as the fuzzed input.
bool Parse(const std::string& bytes, orvane::api::HyperBinarySetProto* record) {
  return Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), record);
}

// Loads in the background context rather than the fuzz load context. Through HV_MUST, a record
// written from a loaded collection that then fails to load stops the target as a finding instead
// of being skipped.
hv::HyperBinarySetPtr LoadSet(const orvane::api::HyperBinarySetProto& record) {
  return HV_MUST(hv::UnloadHyperBinarySet(base::Context::Background(), &record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::api::HyperBinarySetProto record;
  // Bytes that do not decode, and collections the loader refuses just below, are allowed outcomes,
  // not findings.
  if (!Parse(data, size, &record)) return 0;

  auto loaded = hv::UnloadHyperBinarySet(hv_fuzz::FuzzLoadContext(), &record);
  if (!loaded.ok()) return 0;
  const hv::HyperBinarySet& set = **loaded;

  HV_CHECK(CheckMembers(set).ok(), "loaded collection fails its member check: %s",
           CheckMembers(set).Text().c_str());
  // Each contains entry of the record must become exactly one member.
  HV_CHECK(set.Count() == record.contains_size(), "%d members from %d records", set.Count(),
           record.contains_size());
  HV_CHECK(hv::IsKnownModel(set.Model()), "collection of model %d", static_cast<int>(set.Model()));
  HV_CHECK(set.IsWeighted() == (record.hint() == orvane::api::HyperBinarySetProto::WEIGHTED_SET),
           "weighted flag differs from the hint");
  std::vector<hv::HyperBinaryPtr> members = set.Members();
  std::vector<double> weights = set.Weights();
  HV_CHECK(weights.size() == members.size(), "%zu weights for %zu members", weights.size(),
           members.size());
  for (const hv::HyperBinaryPtr& m : members) {
    HV_CHECK(m != nullptr && m->Model() == set.Model(), "member of another model");
  }
  // A checksum of 0 is taken as absent; only a present one is compared with the sum of the
  // members' hashes.
  if (record.checksum() != 0) {
    HV_CHECK(hv_fuzz::MemberHashSum(set) == record.checksum(), "checksum check passed wrongly");
  }

  set.String();
  // Each measure runs on the collection and its first member; through HV_MUST any error fails the
  // target.
  HV_MUST(set.InnerProd(*members[0]));
  HV_MUST(hv::FrameCoefficient(set, *members[0]));
  HV_MUST(hv::FrameInnerProduct(set, set));
  HV_MUST(hv::FrameCross(set, set));
  HV_MUST(hv::FrameCorrelation(set, set));
  HV_MUST(hv::FrameCrossNoise(set, set));
  HV_MUST(set.Clone());

  // Written and loaded again: the same members in the same order. Weights
  // may be normalised once on the way; after that they are stable.
  hv::SetProtoPtr written = HV_MUST(set.ToProto(base::Context::Background()));
  std::string bytes;
  HV_CHECK(written->SerializeToString(&bytes), "cannot encode a collection record");
  orvane::api::HyperBinarySetProto decoded;
  HV_CHECK(Parse(bytes, &decoded), "cannot decode a written collection record");
  hv::HyperBinarySetPtr again = LoadSet(decoded);
  HV_CHECK(again->Count() == set.Count(), "count %d -> %d", set.Count(), again->Count());
  HV_CHECK(again->IsWeighted() == set.IsWeighted(), "kind of collection changed");
  std::vector<hv::HyperBinaryPtr> again_members = again->Members();
  // Members are compared by position, so a reordering fails even if the same members come back;
  // the counts were checked equal just above.
  for (size_t i = 0; i < members.size(); ++i) {
    HV_CHECK(again_members[i]->StableHash() == members[i]->StableHash(),
             "member %zu changed its hash", i);
    HV_CHECK(again_members[i]->Hint() == members[i]->Hint(), "member %zu changed its kind", i);
  }
  // A third load and write: bytes2 comes from the second load and bytes3 from the third, so a
  // normalisation of the weights in the first write does not count against stability.
  hv::SetProtoPtr rewritten = HV_MUST(again->ToProto(base::Context::Background()));
  std::string bytes2;
  HV_CHECK(rewritten->SerializeToString(&bytes2), "cannot encode a collection record");
  orvane::api::HyperBinarySetProto decoded2;
  HV_CHECK(Parse(bytes2, &decoded2), "cannot decode a written collection record");
  hv::HyperBinarySetPtr third = LoadSet(decoded2);
  hv::SetProtoPtr rewritten2 = HV_MUST(third->ToProto(base::Context::Background()));
  std::string bytes3;
  HV_CHECK(rewritten2->SerializeToString(&bytes3), "cannot encode a collection record");
  HV_CHECK(bytes2 == bytes3, "the record of a loaded collection is not stable");
  return 0;
}
