// Decoding and loading a vector record from arbitrary bytes.
//
// bytes -> UnmarshalHyperBinaryProto -> UnloadHyperBinary. Whatever the
// bytes, neither step may crash; a loaded object must answer its queries
// and text forms, and writing it, encoding, decoding and loading again must
// give an equal object (same kind, model, stable hash and exponent) whose
// record is stable from then on. The decoded record also goes through the
// record validator, which must answer without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "hv/core/deep_stack.h"
#include "hv/ops/similarity.h"
#include "tools/validator/proto_validator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = hv::UnmarshalHyperBinaryProto(bytes);
  if (!decoded.ok()) return 0;
  const orvane::api::HyperBinaryProto& record = **decoded;

  // The validator reads any record; its answer is not judged here. It walks
  // the record recursively, and hostile records nest far deeper than any
  // object can: it runs on a deep stack, as the library's own deep walks do.
  HV_CHECK(hv::RunOnDeepStack([&] {
             validator::ProtoValidator::Default()->Validate(record).IgnoreError();
           }).ok(),
           "no thread for a deep walk");

  // Loaded once more with a model in the call context, as a collection
  // loads its members: the kinds that take their model from the context
  // must then have that model.
  const auto ctx_model = static_cast<hv::Model>(size % 7);
  auto in_context = hv::UnloadHyperBinary(
      base::Context::WithValue(hv_fuzz::FuzzLoadContext(), hv::ModelKey(), ctx_model), &record);
  if (in_context.ok()) {
    const hv::Hint hint = (*in_context)->Hint();
    if (hint == hv::Hint::kSparkle || hint == hv::Hint::kSparseSegmented ||
        hint == hv::Hint::kLearner || hint == hv::Hint::kCyclone) {
      HV_CHECK((*in_context)->Model() == ctx_model,
               "kind %d loaded in model %d, not the context's %d", static_cast<int>(hint),
               static_cast<int>((*in_context)->Model()), static_cast<int>(ctx_model));
    }
    hv_fuzz::TouchTexts(**in_context);
  }

  auto loaded = hv::UnloadHyperBinary(hv_fuzz::FuzzLoadContext(), &record);
  if (!loaded.ok()) {
    HV_CHECK(!loaded.status().Text().empty(), "an error without text");
    return 0;
  }
  const hv::HyperBinaryPtr& hb = *loaded;
  HV_CHECK(hb != nullptr, "a successful load gave no object");
  HV_CHECK(hv::IsKnownModel(hb->Model()), "a loaded object of model %d",
           static_cast<int>(hb->Model()));
  HV_CHECK(static_cast<int32_t>(hb->Hint()) == record.hint(), "loaded kind %d from hint %d",
           static_cast<int>(hb->Hint()), record.hint());
  if (record.stable_hash() != 0) {
    HV_CHECK(hb->StableHash() == record.stable_hash(), "hash check passed with %s vs %s",
             hv_fuzz::Hex64(hb->StableHash()).c_str(),
             hv_fuzz::Hex64(record.stable_hash()).c_str());
  }
  hv_fuzz::TouchTexts(*hb);
  HV_CHECK(hb->Depth() >= 0 && hb->Depth() <= hv::kMaxNesting, "depth %d", hb->Depth());
  int32_t self = HV_MUST(hv::Overlap(*hb, *hb));
  HV_CHECK(self == hb->Cardinality(), "self overlap %d of %d segments", self, hb->Cardinality());
  HV_CHECK(hv::Equal(*hb, *hb), "an object unequal to itself");

  hv::HyperBinaryPtr again = hv_fuzz::CheckRoundTrip(*hb);
  HV_CHECK(again != nullptr, "the record of a loaded object was refused");
  HV_CHECK(hv::Equal(*hb, *again), "the reloaded object is unequal");

  // Written with the validator in the context, a loaded object's record
  // must satisfy the schema's own rules.
  auto validated = hv::WriteRecord(
      *hb, base::WithValidator(base::Context::Background(), validator::ProtoValidator::Default()));
  HV_CHECK(validated.ok(), "the record of a loaded object fails validation: %s",
           validated.status().Text().c_str());
  return 0;
}
