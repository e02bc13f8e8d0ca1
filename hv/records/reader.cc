#include "hv/records/reader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <functional>

#include "hv/core/deep_stack.h"
#include "hv/kinds/cyclone.h"
#include "hv/kinds/knot.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/parcel.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/records/load_budget.h"

namespace hv {

using base::Status;
using base::StatusOr;
using orvane::api::HyperBinaryProto;
using orvane::api::HyperBinarySetProto;

// The loaders proper, once the record's cost has been checked; they call
// each other for the records nested in a record.
static StatusOr<HyperBinaryPtr> LoadRecord(const base::ContextPtr& ctx,
                                           const HyperBinaryProto* record);
static StatusOr<HyperBinarySetPtr> LoadCollection(const base::ContextPtr& ctx,
                                                  const HyperBinarySetProto* record);

const base::ContextKey& ModelKey() {
  static const base::ContextKey* key = new base::ContextKey{base::KeyType::kContextKey, "model"};
  return *key;
}

namespace {

// The name of an enumeration value, or its decimal number.
template <typename Enum>
std::string ValueName(const google::protobuf::EnumDescriptor* type, Enum value) {
  const auto* named = type->FindValueByNumber(static_cast<int>(value));
  return named ? named->name() : std::to_string(static_cast<int>(value));
}

hv::Model ModelFor(const base::ContextPtr& ctx, const HyperBinaryProto& record) {
  if (const std::any* value = base::Context::Value(ctx, ModelKey())) {
    if (const auto* model = std::any_cast<hv::Model>(value)) return *model;
  }
  return static_cast<hv::Model>(record.model());
}

Status HashCheck(const HyperBinary& object, uint64_t recorded) {
  uint64_t computed = object.StableHash();
  if (recorded != 0 && recorded != computed) {
    return HV_FAILED_PRECONDITION("inconsistent hash? expect 0x%016" PRIx64 ", found 0x%016" PRIx64,
                                  computed, recorded);
  }
  return base::OkStatus();
}

// The common tail: the recorded exponent re-applied, then the hash check.
StatusOr<HyperBinaryPtr> Finish(HyperBinaryPtr object, const HyperBinaryProto& record) {
  if (record.has_exponent()) {
    HV_ASSIGN_OR_RETURN(object, object->Power(record.exponent()));
  }
  HV_RETURN_IF_ERROR(HashCheck(*object, record.stable_hash()));
  return object;
}

// One loader per kind (named Load<Class> after hv/kinds/kinds.inc, which
// dispatches to them), each given the record and its decoded naming records.
struct Input {
  const base::ContextPtr& ctx;
  hv::Model model;
  const hv::Domain& d;
  const hv::Pod& pod;
  const HyperBinaryProto& record;
};

StatusOr<HyperBinaryPtr> LoadSparkle(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, record] = in;
  HyperBinaryPtr sparkle;
  if (record.has_exponent() && record.exponent() == 0) {
    HV_ASSIGN_OR_RETURN(Sparkle identity, Sparkle::Identity(model, d, pod));
    sparkle = std::make_shared<Sparkle>(std::move(identity));
  } else {
    HV_ASSIGN_OR_RETURN(Sparkle base, Sparkle::FromDomainPod(model, d, pod));
    sparkle = std::make_shared<Sparkle>(std::move(base));
    if (record.has_exponent()) {
      HV_ASSIGN_OR_RETURN(sparkle, sparkle->Power(record.exponent()));
    }
  }
  if (record.stable_hash() != 0 && record.stable_hash() != sparkle->StableHash()) {
    return HV_FAILED_PRECONDITION("inconsistent hash?");
  }
  return sparkle;
}

StatusOr<HyperBinaryPtr> LoadSparseSegmented(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, record] = in;
  const std::string& bytes = record.offsets();
  PackedBytes packed;
  if (!bytes.empty()) {
    std::shared_ptr<uint8_t> copy(new uint8_t[bytes.size()], std::default_delete<uint8_t[]>());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    packed = std::move(copy);
  }
  HV_ASSIGN_OR_RETURN(SparseSegmented vector, SparseSegmented::New(model, packed, bytes.size()));
  auto object = std::make_shared<SparseSegmented>(std::move(vector));
  HV_RETURN_IF_ERROR(HashCheck(*object, record.stable_hash()));
  return HyperBinaryPtr(object);
}

StatusOr<HyperBinaryPtr> LoadLearner(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, record] = in;
  if (!record.has_learner()) return HV_FAILED_PRECONDITION("nil payload?");
  if (record.has_exponent()) return HV_FAILED_PRECONDITION("exponent not nil?");
  const auto& payload = record.learner();
  std::shared_ptr<Learner> learner;
  if (payload.age() != 0) {
    if (payload.buffer().size() != static_cast<size_t>(OffsetsTotalByte(model))) {
      return HV_FAILED_PRECONDITION("buffer size mismatch?");
    }
    auto pcg = PcgGenerator::UnmarshalState(payload.rng_state());
    if (!pcg.ok()) return HV_FAILED_PRECONDITION("invalid rng_state?");
    std::vector<uint8_t> buffer(payload.buffer().begin(), payload.buffer().end());
    HV_ASSIGN_OR_RETURN(learner, Learner::Full(model, d, pod, payload.age(), *pcg, buffer));
  } else {
    if (!payload.buffer().empty()) return HV_FAILED_PRECONDITION("buffer not empty?");
    HV_ASSIGN_OR_RETURN(learner, Learner::New(model, d, pod));
  }
  HV_RETURN_IF_ERROR(HashCheck(*learner, record.stable_hash()));
  return HyperBinaryPtr(learner);
}

StatusOr<HyperBinaryPtr> LoadDart(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, record] = in;
  if (!record.has_dart()) return HV_FAILED_PRECONDITION("nil Dart payload?");
  const auto& payload = record.dart();
  if (!payload.has_origin() || !payload.has_axis_x() || !payload.has_axis_y()) {
    return HV_FAILED_PRECONDITION("nil Dart axes/origin?");
  }
  // Coordinates outside [0, 1] doom the record: refused before its points
  // are built, with the error the constructor would give.
  for (double coordinate : {payload.coord_x(), payload.coord_y()}) {
    if (!(coordinate >= 0.0 && coordinate <= 1.0)) {
      return HV_OUT_OF_RANGE("out-of-bound value (%f) found", coordinate);
    }
  }
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr origin, LoadRecord(ctx, &payload.origin()));
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr axis_x, LoadRecord(ctx, &payload.axis_x()));
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr axis_y, LoadRecord(ctx, &payload.axis_y()));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Dart> dart, NewDart(d, pod, origin, axis_x, axis_y,
                                                          payload.coord_x(), payload.coord_y()));
  return Finish(dart, record);
}

StatusOr<HyperBinaryPtr> LoadSet(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_set()) return HV_FAILED_PRECONDITION("nil payload?");
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr members,
                      LoadCollection(ctx, r.set().has_members() ? &r.set().members() : nullptr));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Set> set, NewSetFull(d, pod, members));
  return Finish(set, r);
}

StatusOr<HyperBinaryPtr> LoadSequence(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_sequence()) return HV_FAILED_PRECONDITION("nil payload?");
  HV_ASSIGN_OR_RETURN(
      HyperBinarySetPtr members,
      LoadCollection(ctx, r.sequence().has_members() ? &r.sequence().members() : nullptr));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Sequence> sequence,
                      NewSequenceFull(d, pod, r.sequence().start(), members));
  return Finish(sequence, r);
}

StatusOr<HyperBinaryPtr> LoadOctopus(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_octopus()) return HV_FAILED_PRECONDITION("nil payload?");
  const auto& payload = r.octopus();
  // So does a key count that differs from the value count.
  if (payload.has_values() && payload.values().contains_size() > 0 &&
      payload.keys_size() != payload.values().contains_size()) {
    return HV_FAILED_PRECONDITION("mismatched keys-values?");
  }
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr values,
                      LoadCollection(ctx, payload.has_values() ? &payload.values() : nullptr));
  std::vector<std::string> keys(payload.keys().begin(), payload.keys().end());
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Octopus> octopus,
                      NewOctopus(d, pod, base::List<std::string>(keys),
                                 base::List<HyperBinaryPtr>(values->Members())));
  return Finish(octopus, r);
}

StatusOr<HyperBinaryPtr> LoadKnot(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_knot()) return HV_INVALID_ARGUMENT("empty Knot payload");
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr parts,
                      LoadCollection(ctx, r.knot().has_parts() ? &r.knot().parts() : nullptr));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Knot> knot,
                      NewKnot(d, pod, base::List<HyperBinaryPtr>(parts->Members())));
  return Finish(knot, r);
}

StatusOr<HyperBinaryPtr> LoadParcel(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_parcel()) return HV_FAILED_PRECONDITION("nil payload?");
  HV_ASSIGN_OR_RETURN(HyperBinarySetPtr parts,
                      LoadCollection(ctx, r.parcel().has_parts() ? &r.parcel().parts() : nullptr));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Parcel> parcel, NewParcelWithParts(d, pod, parts));
  return Finish(parcel, r);
}

StatusOr<HyperBinaryPtr> LoadCyclone(const Input& in) {
  [[maybe_unused]] const auto& [ctx, model, d, pod, r] = in;
  if (!r.has_cyclone()) return HV_FAILED_PRECONDITION("nil payload?");
  CycloneResult result = NewCyclone(model, d, pod, r.cyclone().period());
  HV_RETURN_IF_ERROR(result.status);
  return Finish(result.cyclone, r);
}

}  // namespace

StatusOr<hv::Domain> UnloadDomain(const base::ContextPtr&, const orvane::api::Domain* record) {
  if (record == nullptr) return hv::Domain();
  HV_RETURN_IF_ERROR(CheckNameText("domain name", record->name()));
  if (!record->name().empty()) return hv::Domain::ByName(record->name());
  return hv::Domain::ByID(record->id());
}

StatusOr<hv::Pod> UnloadPod(const base::ContextPtr&, const orvane::api::Pod* record) {
  if (record == nullptr) return hv::Pod();
  HV_RETURN_IF_ERROR(CheckNameText("pod word", record->word()));
  if (record->prewired() != 0) return hv::Pod::ByPrewired(record->prewired());
  if (!record->word().empty()) return hv::Pod::ByWord(record->word());
  return hv::Pod::BySeed(record->seed());
}

static StatusOr<HyperBinaryPtr> LoadRecord(const base::ContextPtr& ctx,
                                           const HyperBinaryProto* record) {
  if (record == nullptr) return HV_INVALID_ARGUMENT("hv.UnloadHyperBinary: nil found");
  const HyperBinaryProto& r = *record;
  hv::Model model = ModelFor(ctx, r);
  HV_ASSIGN_OR_RETURN(hv::Domain d, UnloadDomain(ctx, r.has_domain() ? &r.domain() : nullptr));
  HV_ASSIGN_OR_RETURN(hv::Pod pod, UnloadPod(ctx, r.has_pod() ? &r.pod() : nullptr));
  const Input in{ctx, model, d, pod, r};
  switch (r.hint()) {
    // clang-format off
#define HV_KIND(Class, WIRE_NAME) case HyperBinaryProto::WIRE_NAME: return Load##Class(in);
#include "hv/kinds/kinds.inc"
    // clang-format on
    default:
      return HV_FAILED_PRECONDITION(
          "hv.UnloadHyperBinary: unknown hint (%s)",
          ValueName(orvane::api::HyperBinaryProto_Hint_descriptor(), r.hint()).c_str());
  }
}

static StatusOr<HyperBinarySetPtr> LoadCollection(const base::ContextPtr& ctx,
                                                  const HyperBinarySetProto* record) {
  if (record == nullptr) {
    return HV_INVALID_ARGUMENT("hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found");
  }
  const HyperBinarySetProto& r = *record;
  bool weighted = r.hint() == HyperBinarySetProto::WEIGHTED_SET;
  if (!weighted && r.hint() != HyperBinarySetProto::UNIFORM_SET) {
    return HV_FAILED_PRECONDITION(
        "hv.UnloadHyperBinarySet: unknown hint (%s)",
        ValueName(orvane::api::HyperBinarySetProto_Hint_descriptor(), r.hint()).c_str());
  }
  if (weighted && r.weights_size() != r.contains_size()) {
    return HV_INTERNAL("malformed api.HyperBinarySetProto");
  }
  // Weights that no collection may have doom the record: refused before
  // its members are built.
  std::vector<double> weights;
  if (weighted && r.contains_size() > 0) {
    HV_ASSIGN_OR_RETURN(
        weights, LoadableWeights(std::vector<double>(r.weights().begin(), r.weights().end())));
  }
  base::ContextPtr member_ctx =
      base::Context::WithValue(ctx, ModelKey(), static_cast<hv::Model>(r.model()));
  std::vector<HyperBinaryPtr> members;
  members.reserve(static_cast<size_t>(r.contains_size()));
  uint64_t sum = 0;
  for (const HyperBinaryProto& member : r.contains()) {
    HV_ASSIGN_OR_RETURN(HyperBinaryPtr loaded, LoadRecord(member_ctx, &member));
    sum += loaded->StableHash();
    members.push_back(std::move(loaded));
  }
  if (r.checksum() != 0 && r.checksum() != sum) {
    return HV_FAILED_PRECONDITION(
        "inconsistent checksum? expect 0x%016" PRIx64 ", found 0x%016" PRIx64, sum, r.checksum());
  }
  if (members.empty()) return HV_FAILED_PRECONDITION("member validation failed?");
  for (const HyperBinaryPtr& member : members) {
    if (member->Model() != members[0]->Model()) {
      return HV_FAILED_PRECONDITION("member validation failed?");
    }
  }
  if (!weighted) {
    HV_ASSIGN_OR_RETURN(std::shared_ptr<UniformSet> uniform,
                        NewUniformSet(base::List<HyperBinaryPtr>(members)));
    return HyperBinarySetPtr(std::move(uniform));
  }
  // The weights as LoadableWeights left them: stored normalised, they are
  // used as recorded (normalising them again could move them by a rounding
  // step and change the bundle the record describes).
  return HyperBinarySetPtr(std::make_shared<WeightedSet>(base::List<double>(weights),
                                                         base::List<HyperBinaryPtr>(members)));
}

namespace {

// Runs a loader after the walk of the load budget has accepted the record:
// where it stands when the record is shallow, on a deep stack otherwise.
template <typename T>
StatusOr<T> LoadWithin(const LoadCost& cost, const std::function<StatusOr<T>()>& load) {
  if (!NeedsDeepStack(cost.depth)) return load();
  StatusOr<T> out = HV_INTERNAL("the deep walk did not run");
  HV_RETURN_IF_ERROR(RunOnDeepStack([&] { out = load(); }));
  return out;
}

}  // namespace

StatusOr<HyperBinaryPtr> UnloadHyperBinary(const base::ContextPtr& ctx,
                                           const HyperBinaryProto* record) {
  if (record == nullptr) return HV_INVALID_ARGUMENT("hv.UnloadHyperBinary: nil found");
  HV_ASSIGN_OR_RETURN(LoadCost cost,
                      CheckLoadCost(LoadBudgetOf(ctx), ModelFor(ctx, *record), record, nullptr));
  return LoadWithin<HyperBinaryPtr>(cost, [&] { return LoadRecord(ctx, record); });
}

StatusOr<HyperBinarySetPtr> UnloadHyperBinarySet(const base::ContextPtr& ctx,
                                                 const HyperBinarySetProto* record) {
  if (record == nullptr) {
    return HV_INVALID_ARGUMENT("hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found");
  }
  HV_ASSIGN_OR_RETURN(LoadCost cost,
                      CheckLoadCost(LoadBudgetOf(ctx), hv::Model::kUnknown, nullptr, record));
  return LoadWithin<HyperBinarySetPtr>(cost, [&] { return LoadCollection(ctx, record); });
}

// ---- bytes -----------------------------------------------------------------

namespace {
// A record nests three messages per level of composite nesting (record,
// payload, collection), and a few more at the leaves; the decoder must
// accept every record the library writes.
constexpr int kRecordNestingLimit = 4 * kMaxNesting + 100;

// The runtime's last log message on this thread: the runtime reports why
// it refused a record (or a string that is not UTF-8) through its log, and
// that text is more useful to a caller than a bare failure.
thread_local std::string last_protobuf_message;

void RecordProtobufMessage(google::protobuf::LogLevel level, const char*, int,
                           const std::string& message) {
  if (level == google::protobuf::LOGLEVEL_FATAL) return;  // the runtime aborts after it
  last_protobuf_message = message;
}
}  // namespace

void CaptureProtobufLog() { google::protobuf::SetLogHandler(&RecordProtobufMessage); }

StatusOr<std::string> MarshalHyperBinaryProto(const HyperBinaryProto* record) {
  if (record == nullptr) return std::string();
  std::string bytes;
  last_protobuf_message.clear();
  if (!record->SerializeToString(&bytes)) {
    return Status::Foreign("proto: cannot encode the record (is it larger than 2 GiB?)");
  }
  // The encoder writes a string field that is not UTF-8 and only logs it;
  // the decoder then refuses the record. Refuse it here, where the caller
  // still has the object, rather than write bytes that never load.
  if (!last_protobuf_message.empty()) return Status::Foreign("proto: " + last_protobuf_message);
  return bytes;
}

namespace {

// The parser keeps a field whose wire type does not match its declaration
// as an unknown field. For fields the schema declares that can only be a
// damaged record (one flipped bit in a tag does it), which would otherwise
// load as a different object: report it as a decoding error instead.
// Fields of numbers the schema does not declare stay, as they should.
Status CheckDeclaredFields(const google::protobuf::Message& record) {
  // A walk over every message of the record with a list of its own rather
  // than recursion: a record nests three messages per level, and the
  // calling thread's stack may be small.
  std::vector<const google::protobuf::Message*> pending{&record};
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  while (!pending.empty()) {
    const google::protobuf::Message& message = *pending.back();
    pending.pop_back();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
      const google::protobuf::FieldDescriptor* field =
          descriptor->FindFieldByNumber(unknown.field(i).number());
      if (field != nullptr) {
        return Status::Foreign("proto: field " + field->full_name() + " has the wrong wire type");
      }
    }
    fields.clear();
    reflection->ListFields(message, &fields);
    // Children go on the list last first, so that they are checked in
    // field order and the first damaged field found is the first in the
    // record.
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
      if ((*field)->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if ((*field)->is_repeated()) {
        for (int j = reflection->FieldSize(message, *field) - 1; j >= 0; --j) {
          pending.push_back(&reflection->GetRepeatedMessage(message, *field, j));
        }
      } else {
        pending.push_back(&reflection->GetMessage(message, *field));
      }
    }
  }
  return base::OkStatus();
}

}  // namespace

namespace {

// How deeply messages nest in `bytes` read as a `type` message, found from
// tags and lengths alone, without recursion: the parser recurses once per
// nested message, and a record nests three messages per level of its
// composites. Bytes that are not a valid encoding answer the nesting seen
// so far (the parser refuses them afterwards).
int MessageNesting(const std::string& bytes, const google::protobuf::Descriptor* type) {
  struct Open {
    size_t end;
    const google::protobuf::Descriptor* type;
  };
  std::vector<Open> open{{bytes.size(), type}};
  size_t deepest = 1;
  size_t pos = 0;
  auto varint = [&](uint64_t* out) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(bytes[pos++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  };
  while (!open.empty()) {
    if (pos >= open.back().end) {
      open.pop_back();
      continue;
    }
    uint64_t tag = 0, value = 0;
    if (!varint(&tag)) break;
    switch (tag & 7) {
      case 0:
        if (!varint(&value)) return static_cast<int>(deepest);
        break;
      case 1: pos += 8; break;
      case 5: pos += 4; break;
      case 2: {
        if (!varint(&value) || value > open.back().end - pos) return static_cast<int>(deepest);
        const google::protobuf::FieldDescriptor* field =
            open.back().type->FindFieldByNumber(static_cast<int>(tag >> 3));
        if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
          open.push_back({pos + value, field->message_type()});
          deepest = std::max(deepest, open.size());
        } else {
          pos += value;
        }
        break;
      }
      default:  // groups, and wire types that do not exist
        return static_cast<int>(deepest);
    }
  }
  return static_cast<int>(deepest);
}

StatusOr<std::unique_ptr<HyperBinaryProto>> Parse(const std::string& bytes) {
  auto record = std::make_unique<HyperBinaryProto>();
  last_protobuf_message.clear();
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kRecordNestingLimit);
  if (bytes.size() > static_cast<size_t>(INT_MAX) || !record->ParseFromCodedStream(&input) ||
      !input.ConsumedEntireMessage()) {
    std::string reason = "proto: cannot parse invalid wire-format data";
    if (!last_protobuf_message.empty()) {
      reason = "proto: " + last_protobuf_message;
    }
    return Status::Foreign(reason);
  }
  HV_RETURN_IF_ERROR(CheckDeclaredFields(*record));
  return record;
}

}  // namespace

StatusOr<std::unique_ptr<HyperBinaryProto>> UnmarshalHyperBinaryProto(const std::string& bytes) {
  // Deep records are parsed on a stack of their own, like deep loads.
  if (!NeedsDeepStack(MessageNesting(bytes, HyperBinaryProto::descriptor()) / 3)) {
    return Parse(bytes);
  }
  StatusOr<std::unique_ptr<HyperBinaryProto>> out = HV_INTERNAL("the deep walk did not run");
  HV_RETURN_IF_ERROR(RunOnDeepStack([&] { out = Parse(bytes); }));
  return out;
}

}  // namespace hv
