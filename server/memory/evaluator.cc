// Selectors are evaluated depth first into a list of found chunks, each
// with how it was found (for `debug`) and, when a near search ranked it, its
// overlap. How many results a consumer wants travels down with the
// evaluation, so that a near search under a RANGE or a paged request ranks
// only as many chunks as will be read.
//
// Vectors from requests are loaded under a budget of the server's (smaller
// than the library's default: one request must not take the memory of the
// process) and must be of the memory's model.
#include "server/memory/evaluator.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "google/rpc/error_details.pb.h"
#include "hv/kinds/learner.h"
#include "hv/kinds/octopus.h"
#include "hv/kinds/set.h"
#include "hv/kinds/sparkle.h"
#include "hv/records/load_budget.h"
#include "hv/records/reader.h"
#include "server/memory/decode.h"

namespace hv::server {

using orvane::api::Chunk;
using orvane::api::ChunkProducerProto;
using orvane::api::ChunkSelectorProto;
using orvane::api::HyperBinaryProto;

// The status code is passed over as its number, with the message; no details are added here.
void ToRpcStatus(const base::Status& status, google::rpc::Status* out) {
  out->set_code(static_cast<int32_t>(status.code()));
  out->set_message(status.message());
}

namespace {

// A result of one selector. It is carried up through the nested selectors until Get pages it into
// the response.
struct Found {
  Chunk chunk;
  // Set only where a search or attractor scored the chunk. Get turns it into a SelectorExtra
  // weight at the result's index within the page.
  std::optional<int32_t> overlap;
  // A line for the debug stack. Get prefixes it with the result's index in the page.
  std::string how;
  // The code as a vector when it is at hand already (a literal was loaded
  // to check it, a sparkle was made here): loaded once, not again by its
  // consumer.
  HyperBinaryPtr code_vector;
};

// Passed by value down the recursion, so each selector decides what its inner selectors receive.
struct Scope {
  // Set by NOT_FOUND_LABELLER for its whole subtree. With it set, answers that are not found
  // become chunks noted "not found" instead of NOT_FOUND errors.
  bool label_missing = false;
  int64_t want = -1;  // results the consumer reads; -1 for all
};

const base::ContextPtr& RequestContext() {
  // Built on first use and shared by every request and thread. The initialization of a
  // function-local static runs once even when threads race to it.
  static const base::ContextPtr ctx = [] {
    LoadBudget budget;
    // 256 << 20 is 268,435,456 bytes, the most one loaded vector may take.
    budget.max_bytes = int64_t{256} << 20;
    budget.max_members = 65536;
    budget.max_depth = 64;
    // The budget rides on the background context that every loader in this file passes to the
    // unloaders.
    return *WithLoadBudget(base::Context::Background(), budget);
  }();
  return ctx;
}

// Nesting bounds the depth of a request, not its breadth: a SELECTORS of a
// million WITH_SPARKLE children fits in a 16 MiB request and took over a
// GiB and seconds of one thread to answer (a near search of as many
// attractors, a top-k scan of the index each). One request therefore makes
// or reads at most kMostChunks chunks, counted wherever a chunk comes into
// being (a literal, a sparkle, a stored chunk read, a near search's hit, a
// chunk produced), and ranks for at most kMostAttractors attractors.
base::Status Nesting(int depth) {
  // Select and Produce check the depth on entry. Get and PrepareSet start at depth 1, so depth
  // kMaxNesting is the deepest level allowed.
  if (depth > kMaxNesting) {
    return HV_RESOURCE_EXHAUSTED("selectors and producers nest more than %d levels", kMaxNesting);
  }
  return base::OkStatus();
}

// The number of results a RANGE of `start` and `limit` must read from its
// inner selector for a consumer that wants `want`.
int64_t InnerWant(int64_t want, int64_t start, int64_t limit) {
  // With a limit, the inner selector must yield start + min(limit, want); a limit of 0 means no
  // limit, and `want` passes through. For example, want 10, start 5 and limit 20 give 5 + 10 = 15,
  // while want -1 with limit 0 gives -1, which means all.
  int64_t take = limit > 0 ? (want >= 0 ? std::min(limit, want) : limit) : want;
  return take < 0 ? -1 : start + take;
}

}  // namespace

// The state of one request's evaluation. The chunk count, the cleanup count and the written keys
// are shared by all of the request's selectors and producers, so the limits hold for the request
// as a whole.
class Evaluator::Run {
 public:
  // `before_read` is kept by reference. A Run is made and used only within Get or PrepareSet,
  // whose caller owns the function.
  Run(Evaluator& evaluator, int64_t now, const std::function<void()>& before_read)
      : memory_(evaluator.memory_),
        decoded_(evaluator.decoded_),
        domain_id_(evaluator.domain_id_),
        now_(now),
        before_read_(before_read) {}

  base::Status Select(const ChunkSelectorProto& s, int depth, Scope scope, std::vector<Found>& out);
  base::Status Produce(const ChunkProducerProto& p, int depth, int64_t expiration, PreparedSet& out,
                       bool primary);
  // Get sets this from its session, and any selector's session may also turn it on. Once set, it
  // stays set for the rest of the request.
  bool debug = false;

 private:
  // Counts chunks wherever they come into being. For example, a near search with 40 hits adds 40,
  // and the request fails as soon as the running total passes kMostChunks.
  base::Status Made(size_t n) {
    made_ += static_cast<int64_t>(n);
    if (made_ > kMostChunks) {
      return HV_RESOURCE_EXHAUSTED("the request makes or reads more than %d chunks", kMostChunks);
    }
    return base::OkStatus();
  }
  // Calls `before_read_` once, before the request's first read of the memory. A request that never
  // reads the memory never calls it.
  void Touch() {
    if (!touched_ && before_read_) before_read_();
    touched_ = true;
  }
  base::StatusOr<HyperBinaryPtr> Load(const HyperBinaryProto& record,
                                      const std::string& what) const;
  base::StatusOr<HyperBinaryPtr> NameOf(const orvane::api::Domain& domain,
                                        const orvane::api::Pod& pod) const;
  base::StatusOr<hv::Domain> DomainOf(const orvane::api::Domain& domain) const;
  base::StatusOr<std::vector<HyperBinaryPtr>> CodesOf(const ChunkSelectorProto& s, int depth,
                                                      const std::string& role);
  base::Status SelectKey(const ChunkSelectorProto::ItemMemoryKey& key, Scope scope,
                         std::vector<Found>& out);
  base::Status SelectNear(const ChunkSelectorProto::NearNeighborSearch& near, int depth,
                          Scope scope, std::vector<Found>& out);
  base::Status SelectStructured(const ChunkSelectorProto& s, int depth, Scope scope,
                                std::vector<Found>& out);
  base::Status SelectAttractor(const ChunkSelectorProto& s, int depth, Scope scope,
                               std::vector<Found>& out);
  base::Status SelectPicker(const ChunkSelectorProto::ProducerPicker& picker, int depth,
                            std::vector<Found>& out);
  base::Status ProduceUpdate(const ChunkProducerProto& p, int depth, int64_t expiration,
                             PreparedSet& out, bool primary);

  // An input of a structured selector: a chunk with its code loaded.
  struct Input {
    Found* found;
    HyperBinaryPtr code;
  };
  // The chunks `s` yields, each with its code. A chunk without code is
  // INVALID_ARGUMENT, except a chunk labelled missing under a labeller,
  // which the caller passes on in its place (code left null).
  base::StatusOr<std::vector<Input>> Inputs(const ChunkSelectorProto& s, int depth, Scope scope,
                                            const std::string& role, std::vector<Found>& storage);
  // The live chunks of a candidate domain that have a code.
  struct Candidate {
    Chunk chunk;
    HyperBinaryPtr code;
  };
  base::StatusOr<std::vector<Candidate>> Candidates(const orvane::api::Domain& domain,
                                                    const std::string& what);
  // The significant chunks of the whole memory for `probe`, best first, at
  // most `k`.
  base::StatusOr<std::vector<Found>> Cleanup(const SparseSegmented& probe, int64_t k,
                                             const std::string& how);
  // A single answer: the best significant chunk of `probe`, else NOT_FOUND
  // (or, under a labeller, a chunk labelled missing).
  base::Status One(const SparseSegmented& probe, Scope scope, const std::string& how,
                   std::vector<Found>& out);
  base::Status Missing(Scope scope, const std::string& how, std::vector<Found>& out) const;

  ChunkMemory& memory_;
  DecodedCache& decoded_;
  uint64_t domain_id_;
  int64_t now_;
  const std::function<void()>& before_read_;
  bool touched_ = false;
  int64_t made_ = 0;                           // chunks made or read so far
  int cleanups_ = 0;                           // probes cleaned up so far
  // Keys of the chunks this request will write, used to refuse a second write of the same key.
  // SelectPicker swaps in an empty set around its producer.
  std::unordered_set<uint64_t> written_keys_;  // keys of the chunks a Set writes
};

namespace {

// A pod of a request. The library takes any prewired number (it names a
// seed), but a request's enum value the schema does not know is a caller's
// mistake, refused like an unknown hint rather than answered with the chunk
// of a symbol nobody can name.
base::StatusOr<hv::Pod> PodOf(const orvane::api::Pod& record) {
  if (!orvane::api::Prewired::E_IsValid(record.prewired())) {
    return HV_INVALID_ARGUMENT("unknown prewired symbol %d", static_cast<int>(record.prewired()));
  }
  auto pod = UnloadPod(RequestContext(), &record);
  // Any other failure of the library's pod loader is reported as the caller's mistake,
  // InvalidArgument.
  if (!pod.ok()) return base::Status(base::Code::kInvalidArgument, pod.status().message());
  return pod;
}

}  // namespace

base::StatusOr<HyperBinaryPtr> Evaluator::Run::Load(const HyperBinaryProto& record,
                                                    const std::string& what) const {
  // Loads under the request's budget. A budget overrun stays ResourceExhausted so the caller sees
  // which limit was hit; any other failure becomes InvalidArgument, prefixed with `what`.
  auto vector = UnloadHyperBinary(RequestContext(), &record);
  if (!vector.ok()) {
    base::Code code = vector.status().code() == base::Code::kResourceExhausted
                          ? base::Code::kResourceExhausted
                          : base::Code::kInvalidArgument;
    return base::Status(code, what + ": " + vector.status().message());
  }
  // A vector of another model is refused, because its offsets could not be bound with or compared
  // against the memory's vectors.
  if ((*vector)->Model() != memory_.model()) {
    return HV_INVALID_ARGUMENT("%s is of model %s; the memory's is %s", what.c_str(),
                               ModelName((*vector)->Model()).c_str(),
                               ModelName(memory_.model()).c_str());
  }
  return vector;
}

base::StatusOr<hv::Domain> Evaluator::Run::DomainOf(const orvane::api::Domain& record) const {
  auto domain = UnloadDomain(RequestContext(), &record);
  if (!domain.ok()) return base::Status(base::Code::kInvalidArgument, domain.status().message());
  // A request's default domain stands for the evaluator's own domain when domain_id_ is nonzero.
  // When domain_id_ is 0, the default domain is kept as given.
  if (domain->IsDefault() && domain_id_ != 0) return hv::Domain::ByID(domain_id_);
  return domain;
}

base::StatusOr<HyperBinaryPtr> Evaluator::Run::NameOf(const orvane::api::Domain& domain_record,
                                                      const orvane::api::Pod& pod_record) const {
  HV_ASSIGN_OR_RETURN(hv::Domain domain, DomainOf(domain_record));
  HV_ASSIGN_OR_RETURN(hv::Pod pod, PodOf(pod_record));
  // A chunk's name is the sparkle of its domain and pod in the memory's model. SelectKey and
  // Produce use its StableHash as the chunk's key in the store.
  auto sparkle = Sparkle::FromDomainPod(memory_.model(), domain, pod);
  if (!sparkle.ok()) return base::Status(base::Code::kInvalidArgument, sparkle.status().message());
  return HyperBinaryPtr(std::make_shared<Sparkle>(*std::move(sparkle)));
}

namespace {

base::Status ToRecord(const HyperBinaryPtr& vector, HyperBinaryProto* out) {
  HV_ASSIGN_OR_RETURN(ProtoPtr record, vector->ToProto(base::Context::Background()));
  // Swap moves the built record into `out` without copying it; the old contents of `out` go to the
  // temporary.
  out->Swap(record.get());
  return base::OkStatus();
}

base::StatusOr<Chunk> ChunkOf(const StoredChunk& stored) {
  Chunk chunk;
  // The id is always parsed. The code and the extra are parsed only when their stored bytes are
  // non-empty. Any parse failure is DataLoss, naming the key in hex.
  if (!chunk.mutable_id()->ParseFromString(stored.id) ||
      (!stored.code.empty() && !chunk.mutable_code()->ParseFromString(stored.code)) ||
      (!stored.extra.empty() && !chunk.mutable_extra()->ParseFromString(stored.extra))) {
    return HV_ERROR(base::Code::kDataLoss, "stored chunk %016llx does not decode",
                    static_cast<unsigned long long>(stored.key));
  }
  // Keeps has_code() false for a chunk stored without code; selectors test has_code() to skip such
  // chunks or to refuse them.
  if (stored.code.empty()) chunk.clear_code();
  chunk.set_note(stored.note);
  return chunk;
}

}  // namespace

base::Status Evaluator::Run::SelectKey(const ChunkSelectorProto::ItemMemoryKey& key, Scope scope,
                                       std::vector<Found>& out) {
  // Counted before the lookup, so a key that is not found still counts as one chunk.
  HV_RETURN_IF_ERROR(Made(1));
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr id, NameOf(key.domain(), key.pod()));
  Touch();
  // The key is the StableHash of the name, and it is looked up at the request's time, now_.
  HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> stored, memory_.Lookup(id->StableHash(), now_));
  if (!stored) {
    // Without a labeller, a missing key fails the whole request. With one, a chunk that carries
    // the asked-for id and the note "not found" takes its place; Inputs recognizes such a chunk by
    // that note.
    if (!scope.label_missing)
      return HV_ERROR(base::Code::kNotFound, "no chunk %s", id->String().c_str());
    Found found;
    HV_RETURN_IF_ERROR(ToRecord(id, found.chunk.mutable_id()));
    found.chunk.set_note("not found");
    found.how = "ITEM_MEMORY_KEY " + id->String() + ": not found, labelled";
    out.push_back(std::move(found));
    return base::OkStatus();
  }
  HV_ASSIGN_OR_RETURN(Chunk chunk, ChunkOf(*stored));
  out.push_back({std::move(chunk), std::nullopt, "ITEM_MEMORY_KEY " + id->String()});
  return base::OkStatus();
}

base::Status Evaluator::Run::SelectNear(const ChunkSelectorProto::NearNeighborSearch& near,
                                        int depth, Scope scope, std::vector<Found>& out) {
  std::vector<Found> attractors;
  for (const ChunkSelectorProto& a : near.attractors()) {
    // Attractors are selected in full (want -1), because the consumer's want limits the search's
    // hits, not its inputs. Only the labeller flag passes down.
    HV_RETURN_IF_ERROR(Select(a, depth + 1, Scope{scope.label_missing, -1}, attractors));
  }
  std::vector<SparseSegmented> queries;
  for (size_t i = 0; i < attractors.size(); ++i) {
    // Attractors without code, such as labelled misses, are skipped rather than refused.
    if (!attractors[i].chunk.has_code()) continue;
    // Checked before each query is added, so at most kMostAttractors queries reach the search.
    if (queries.size() == kMostAttractors) {
      return HV_RESOURCE_EXHAUSTED("near search: more than %d attractors with a code",
                                   kMostAttractors);
    }
    // A code already loaded by a literal or made as a sparkle is reused instead of being loaded
    // again.
    HyperBinaryPtr code = attractors[i].code_vector;
    if (!code) {
      HV_ASSIGN_OR_RETURN(
          code, Load(attractors[i].chunk.code(), base::Format("attractor %zu's code", i)));
    }
    queries.push_back(code->Core());
  }
  // If no attractor has code, the search fails, even under a labeller.
  if (queries.empty()) return HV_INVALID_ARGUMENT("near search: no attractor has a code");
  // k is the consumer's want capped at kMostNearResults, or kDefaultNearResults when the consumer
  // reads everything. For example, a want of 15 asks for 15 hits.
  int64_t k =
      scope.want >= 0 ? std::min<int64_t>(scope.want, kMostNearResults) : kDefaultNearResults;
  Touch();
  HV_ASSIGN_OR_RETURN(std::vector<NearHit> hits, memory_.Near(queries, static_cast<int>(k), now_));
  // Every hit counts toward kMostChunks, including hits skipped below.
  HV_RETURN_IF_ERROR(Made(hits.size()));
  for (const NearHit& hit : hits) {
    HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> stored, memory_.Lookup(hit.key, now_));
    if (!stored) continue;  // replaced or expired since it was ranked
    HV_ASSIGN_OR_RETURN(Chunk chunk, ChunkOf(*stored));
    out.push_back({std::move(chunk), hit.overlap,
                   base::Format("NEAR_NEIGHBOR_SEARCH: overlap %d with attractor %d", hit.overlap,
                                hit.attractor)});
  }
  return base::OkStatus();
}

base::Status Evaluator::Run::Missing(Scope scope, const std::string& how,
                                     std::vector<Found>& out) const {
  // Used after cleanups and attractors. Unlike SelectKey's placeholder, this one has no id, since
  // no name was asked for.
  if (!scope.label_missing)
    return HV_ERROR(base::Code::kNotFound, "%s: no stored chunk is near enough", how.c_str());
  Found found;
  found.chunk.set_note("not found");
  found.how = how + ": not found, labelled";
  out.push_back(std::move(found));
  return base::OkStatus();
}

base::StatusOr<std::vector<Evaluator::Run::Input>> Evaluator::Run::Inputs(
    const ChunkSelectorProto& s, int depth, Scope scope, const std::string& role,
    std::vector<Found>& storage) {
  // `storage` is cleared and then filled by the inner selector. The returned Input pointers point
  // into it, so it must not be changed while they are in use.
  storage.clear();
  // Each input gives its own answers, so the inner selector is asked for all of its results.
  HV_RETURN_IF_ERROR(Select(s, depth + 1, Scope{scope.label_missing, -1}, storage));
  std::vector<Input> inputs;
  inputs.reserve(storage.size());
  for (size_t i = 0; i < storage.size(); ++i) {
    Found& found = storage[i];
    if (!found.chunk.has_code()) {
      // The note tells a labelled placeholder from a chunk that was selected without code; only
      // the placeholder is passed on.
      if (scope.label_missing && found.chunk.note() == "not found") {
        inputs.push_back({&found, nullptr});
        continue;
      }
      // The index counts the inner selector's results, placeholders included.
      return HV_INVALID_ARGUMENT("%s %zu has no code", role.c_str(), i);
    }
    HyperBinaryPtr code = found.code_vector;
    if (!code) {
      HV_ASSIGN_OR_RETURN(code, Load(found.chunk.code(), base::Format("%s %zu", role.c_str(), i)));
    }
    inputs.push_back({&found, std::move(code)});
  }
  return inputs;
}

base::StatusOr<std::vector<Evaluator::Run::Candidate>> Evaluator::Run::Candidates(
    const orvane::api::Domain& domain_record, const std::string& what) {
  HV_ASSIGN_OR_RETURN(hv::Domain domain, DomainOf(domain_record));
  Touch();
  // DomainKeys lists each live chunk of the domain with its seq. The seq is the write for which a
  // cached decoding is valid.
  const std::vector<std::pair<uint64_t, int64_t>> keys = memory_.DomainKeys(domain.ID(), now_);
  // Every listed key counts toward kMostChunks, whether or not it is cached.
  HV_RETURN_IF_ERROR(Made(keys.size()));
  std::vector<Candidate> candidates;
  candidates.reserve(keys.size());
  for (const auto& [key, seq] : keys) {
    // A hit is returned only when the cached entry was decoded from the same write (seq) that is
    // listed now.
    std::shared_ptr<const DecodedChunk> decoded = decoded_.Find(key, seq);
    if (decoded == nullptr) {
      HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> stored, memory_.Lookup(key, now_));
      // Chunks without code are not candidates and are skipped, like chunks that have expired
      // since the listing.
      if (!stored || stored->code.empty()) continue;  // expired since
      auto entry = std::make_shared<DecodedChunk>();
      entry->seq = stored->seq;
      HV_ASSIGN_OR_RETURN(entry->chunk, ChunkOf(*stored));
      // Stored codes are unloaded under the same budget as request vectors. A failure here is
      // DataLoss, because the bytes come from the store rather than from the request.
      auto code = UnloadHyperBinary(RequestContext(), &entry->chunk.code());
      if (!code.ok()) {
        return HV_ERROR(base::Code::kDataLoss, "%s: stored chunk %016llx: %s", what.c_str(),
                        static_cast<unsigned long long>(key), code.status().message().c_str());
      }
      entry->code = *std::move(code);
      // The records, the core, and about as much again for a composite's
      // parts.
      entry->bytes = entry->chunk.ByteSizeLong() +
                     4 * static_cast<size_t>(OffsetsTotalByte(memory_.model())) + 256;
      // A chunk written since the keys were listed is used, not cached
      // under the older seq.
      if (entry->seq == seq) decoded_.Put(key, entry);
      decoded = std::move(entry);
    }
    // Each candidate copies the chunk proto and shares the code pointer with the cache entry.
    candidates.push_back({decoded->chunk, decoded->code});
  }
  return candidates;
}

base::StatusOr<std::vector<Found>> Evaluator::Run::Cleanup(const SparseSegmented& probe, int64_t k,
                                                           const std::string& how) {
  std::vector<Found> out;
  // A k of 0 or less asks for nothing: it neither counts as a cleanup nor touches the memory. For
  // example, a set with no members takes this path.
  if (k <= 0) return out;
  // Counted per probe, so a selector over many inputs can exhaust the limit on its own.
  if (++cleanups_ > kMostCleanups) {
    return HV_RESOURCE_EXHAUSTED("the request cleans up more than %d probes", kMostCleanups);
  }
  Touch();
  HV_ASSIGN_OR_RETURN(
      std::vector<NearHit> hits,
      memory_.Near({probe}, static_cast<int>(std::min<int64_t>(k, kMostNearResults)), now_));
  HV_RETURN_IF_ERROR(Made(hits.size()));
  for (const NearHit& hit : hits) {
    if (hit.overlap < kSignificantOverlap) break;  // hits come best first
    HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> stored, memory_.Lookup(hit.key, now_));
    // For example, with hits of overlap 30, 15 and 11, the 11 ends the loop, and only the first
    // two are looked up.
    if (!stored) continue;  // replaced or expired since it was ranked
    HV_ASSIGN_OR_RETURN(Chunk chunk, ChunkOf(*stored));
    out.push_back(
        {std::move(chunk), hit.overlap,
         base::Format("%s: overlap %d of %d", how.c_str(), hit.overlap, probe.Cardinality())});
  }
  return out;
}

base::Status Evaluator::Run::One(const SparseSegmented& probe, Scope scope, const std::string& how,
                                 std::vector<Found>& out) {
  // A single hit is asked for. A probe with no hit at kSignificantOverlap or more goes to Missing,
  // which fails or labels according to the scope.
  HV_ASSIGN_OR_RETURN(std::vector<Found> best, Cleanup(probe, 1, how));
  if (best.empty()) return Missing(scope, how, out);
  out.push_back(std::move(best.front()));
  return base::OkStatus();
}

namespace {

// Several answers: as many as the consumer reads, at most the near search's
// cap.
int64_t AllWanted(const Scope& scope) {
  // For example, a want of -1 gives kMostNearResults and a want of 3 gives 3.
  return scope.want >= 0 ? std::min<int64_t>(scope.want, kMostNearResults) : kMostNearResults;
}

// Orders scored answers best first; ties keep the order they came in (the
// order of writes).
void Rank(std::vector<Found>& found, int64_t k) {
  // Every element must have its overlap set, because the comparison dereferences it. The attractor
  // path pushes only scored answers.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return *a.overlap > *b.overlap; });
  if (static_cast<int64_t>(found.size()) > k) found.resize(static_cast<size_t>(k));
}

}  // namespace

base::Status Evaluator::Run::SelectStructured(const ChunkSelectorProto& s, int depth, Scope scope,
                                              std::vector<Found>& out) {
  const std::string& name = ChunkSelectorProto::Hint_Name(s.hint());
  auto missing = [&name] {
    return HV_INVALID_ARGUMENT("%s selector without its payload", name.c_str());
  };
  // Holds the inner selector's results while the Input pointers are used. Labelled placeholders
  // are moved out of it into `out`.
  std::vector<Found> storage;
  switch (s.hint()) {
    case ChunkSelectorProto::SET_MEMBERS_ATTRACTOR: {
      if (!s.has_set_members()) return missing();
      HV_ASSIGN_OR_RETURN(auto sets, Inputs(s.set_members().set(), depth, scope, "set", storage));
      for (size_t i = 0; i < sets.size(); ++i) {
        // A labelled miss passes through as its own answer, so each input still yields an answer.
        if (!sets[i].code) {
          out.push_back(std::move(*sets[i].found));
          continue;
        }
        int32_t members = 0;
        HV_ASSIGN_OR_RETURN(
            SparseSegmented probe,
            SetProbe(sets[i].code, base::Format("%s: set %zu", name.c_str(), i), &members));
        // As many answers as the set has members, capped by what the consumer reads. For example,
        // a 5-member set with a want of 3 cleans up with k 3.
        HV_ASSIGN_OR_RETURN(std::vector<Found> found,
                            Cleanup(probe, std::min<int64_t>(members, AllWanted(scope)),
                                    base::Format("%s set %zu member", name.c_str(), i)));
        for (Found& f : found) out.push_back(std::move(f));
      }
      return base::OkStatus();
    }
    case ChunkSelectorProto::SEQUENCE_MEMBERS:
    case ChunkSelectorProto::SEQUENCE_MEMBER_ATTRACTOR: {
      const bool all = s.hint() == ChunkSelectorProto::SEQUENCE_MEMBERS;
      if (all ? !s.has_sequence_members() : !s.has_sequence_member()) return missing();
      const ChunkSelectorProto& inner =
          all ? s.sequence_members().sequence() : s.sequence_member().sequence();
      HV_ASSIGN_OR_RETURN(auto sequences, Inputs(inner, depth, scope, "sequence", storage));
      for (size_t i = 0; i < sequences.size(); ++i) {
        if (!sequences[i].code) {
          out.push_back(std::move(*sequences[i].found));
          continue;
        }
        const std::string what = base::Format("%s: sequence %zu", name.c_str(), i);
        // For a single member, the start is the requested pos and the count is 1. For
        // SEQUENCE_MEMBERS, both are replaced by the sequence's own range.
        int32_t start = s.sequence_member().pos(), count = 1;
        if (all) HV_RETURN_IF_ERROR(SequencePositions(sequences[i].code, what, &start, &count));
        for (int32_t k = 0; k < count; ++k) {
          // Positions wrap like the sequence's own numbering does.
          const int32_t pos =
              static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(k));
          // For example, start 2147483647 with count 2 probes 2147483647 and then -2147483648.
          HV_ASSIGN_OR_RETURN(SparseSegmented probe, SequenceProbe(sequences[i].code, pos, what));
          // Each position gives one answer or one miss, in position order.
          HV_RETURN_IF_ERROR(
              One(probe, scope, base::Format("%s position %d", name.c_str(), pos), out));
        }
      }
      return base::OkStatus();
    }
    case ChunkSelectorProto::TENTACLE_ATTRACTOR: {
      if (!s.has_tentacle()) return missing();
      HV_ASSIGN_OR_RETURN(auto records,
                          Inputs(s.tentacle().octopus(), depth, scope, "record", storage));
      for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i].code) {
          out.push_back(std::move(*records[i].found));
          continue;
        }
        HV_ASSIGN_OR_RETURN(SparseSegmented probe,
                            TentacleProbe(records[i].code, s.tentacle().key(),
                                          base::Format("%s: record %zu", name.c_str(), i)));
        // The debug line names the key rather than the record's index.
        HV_RETURN_IF_ERROR(One(
            probe, scope, base::Format("%s %s", name.c_str(), s.tentacle().key().c_str()), out));
      }
      return base::OkStatus();
    }
    case ChunkSelectorProto::ANALOGICAL_REASONER_ATTRACTOR: {
      if (!s.has_analogical_reasoner()) return missing();
      const auto& analogy = s.analogical_reasoner();
      if (!analogy.has_src() || !analogy.has_feature()) {
        return HV_INVALID_ARGUMENT("%s: src and feature are required", name.c_str());
      }
      // src and feature come directly from the request and are loaded once for all dst inputs.
      HV_ASSIGN_OR_RETURN(HyperBinaryPtr src, Load(analogy.src(), name + ": src"));
      HV_ASSIGN_OR_RETURN(HyperBinaryPtr feature, Load(analogy.feature(), name + ": feature"));
      HV_ASSIGN_OR_RETURN(auto dsts, Inputs(analogy.dst(), depth, scope, "dst", storage));
      for (const Input& dst : dsts) {
        if (!dst.code) {
          out.push_back(std::move(*dst.found));
          continue;
        }
        // The segments where dst and src agree are left out first; when
        // nothing stands out in the others, the two agree on the part asked
        // for too, and the whole probe answers (the feature itself).
        HV_ASSIGN_OR_RETURN(SparseSegmented masked,
                            AnalogyProbe(dst.code, src, feature, /*masked=*/true));
        // Each dst may take two cleanups, and both count toward kMostCleanups.
        HV_ASSIGN_OR_RETURN(std::vector<Found> best, Cleanup(masked, 1, name));
        if (!best.empty()) {
          out.push_back(std::move(best.front()));
          continue;
        }
        // The unmasked probe goes through One, so a miss here follows the labeller rule.
        HV_ASSIGN_OR_RETURN(SparseSegmented probe, AnalogyProbe(dst.code, src, feature));
        HV_RETURN_IF_ERROR(One(probe, scope, name, out));
      }
      return base::OkStatus();
    }
    case ChunkSelectorProto::LEARNER_SAMPLER: {
      if (!s.has_learner_sampler()) return missing();
      HV_ASSIGN_OR_RETURN(auto learners,
                          Inputs(s.learner_sampler().learner(), depth, scope, "learner", storage));
      for (size_t i = 0; i < learners.size(); ++i) {
        Found& source = *learners[i].found;
        if (!learners[i].code) {
          out.push_back(std::move(source));
          continue;
        }
        HV_ASSIGN_OR_RETURN(
            std::shared_ptr<Learner> learner,
            LearnerOf(learners[i].code, base::Format("%s: learner %zu", name.c_str(), i)));
        // The core is copied out of the learner, so the answer's code is a plain vector rather
        // than the learner itself.
        auto core = std::make_shared<SparseSegmented>(learner->Core());
        Found found;
        *found.chunk.mutable_id() = source.chunk.id();
        // The answer keeps the learner chunk's id and note. Its code is the serialized core, also
        // kept as code_vector so that consumers need not load it again.
        HV_RETURN_IF_ERROR(ToRecord(core, found.chunk.mutable_code()));
        found.chunk.set_note(source.chunk.note());
        found.how = base::Format("%s: age %d", name.c_str(), learner->Age());
        found.code_vector = core;
        out.push_back(std::move(found));
      }
      return base::OkStatus();
    }
    case ChunkSelectorProto::PRODUCER_PICKER:
      if (!s.has_producer_picker()) return missing();
      // The picker's chunks are all passed on; the scope's want and labeller do not reach it.
      return SelectPicker(s.producer_picker(), depth, out);
    // Any hint not handled above goes to SelectAttractor, which refuses hints it does not know.
    default: return SelectAttractor(s, depth, scope, out);
  }
}

base::Status Evaluator::Run::SelectAttractor(const ChunkSelectorProto& s, int depth, Scope scope,
                                             std::vector<Found>& out) {
  const std::string& name = ChunkSelectorProto::Hint_Name(s.hint());
  auto missing = [&name] {
    return HV_INVALID_ARGUMENT("%s selector without its payload", name.c_str());
  };
  std::vector<Found> storage;
  // The probes compared with the candidates' decoded parts, and how a
  // candidate's score combines their overlaps.
  std::vector<HyperBinaryPtr> probes;
  bool holds_all = true;  // a candidate's score is the smallest overlap; else the largest
  const ChunkSelectorProto* inner = nullptr;
  const orvane::api::Domain* candidate = nullptr;
  std::string role;
  switch (s.hint()) {
    case ChunkSelectorProto::SET_ATTRACTOR:
      if (!s.has_set_attractor()) return missing();
      inner = &s.set_attractor().member();
      candidate = &s.set_attractor().candidate();
      role = "member";
      break;
    case ChunkSelectorProto::SEQUENCE_ATTRACTOR:
      if (!s.has_sequence_attractor()) return missing();
      inner = &s.sequence_attractor().member();
      candidate = &s.sequence_attractor().candidate();
      role = "member";
      break;
    case ChunkSelectorProto::OCTOPUS_ATTRACTOR:
      if (!s.has_octopus_attractor()) return missing();
      inner = &s.octopus_attractor().value();
      candidate = &s.octopus_attractor().candidate();
      role = "value";
      // A record has one value under a key, so it scores by its best-matching given value. Sets
      // and sequences score by their worst, so every given part must show in the probe.
      holds_all = false;
      break;
    case ChunkSelectorProto::LEARNING_TENTACLE_ATTRACTOR:
      if (!s.has_learning_tentacle()) return missing();
      inner = &s.learning_tentacle().cluster();
      candidate = &s.learning_tentacle().candidate();
      role = "learner";
      break;
    default: return HV_INVALID_ARGUMENT("unknown selector hint %d", static_cast<int>(s.hint()));
  }
  // Labelled misses come back as inputs without code. This branch passes them on as answers; the
  // ones below drop them.
  HV_ASSIGN_OR_RETURN(auto inputs, Inputs(*inner, depth, scope, role, storage));

  if (s.hint() == ChunkSelectorProto::LEARNING_TENTACLE_ATTRACTOR) {
    // One answer per learner, cleaned up against the candidates.
    std::vector<Candidate> candidates;
    bool read = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!inputs[i].code) {
        out.push_back(std::move(*inputs[i].found));
        continue;
      }
      HV_ASSIGN_OR_RETURN(SparseSegmented probe,
                          LearnerTentacleProbe(inputs[i].code, s.learning_tentacle().key(),
                                               base::Format("%s: learner %zu", name.c_str(), i)));
      // The candidates are read once, and only when some learner has code. A request whose
      // learners are all labelled misses reads none.
      if (!read) {
        HV_ASSIGN_OR_RETURN(candidates, Candidates(*candidate, name));
        read = true;
      }
      const std::string how = name + " " + s.learning_tentacle().key();
      // best starts at -1, so any overlap beats it. The strict > keeps the earliest candidate on a
      // tie. With no candidates, best stays -1 and the learner goes to Missing.
      int32_t best = -1;
      size_t best_at = 0;
      for (size_t c = 0; c < candidates.size(); ++c) {
        HV_ASSIGN_OR_RETURN(int32_t overlap, probe.Overlap(candidates[c].code->Core()));
        if (overlap > best) best = overlap, best_at = c;
      }
      if (best < kSignificantOverlap) {
        HV_RETURN_IF_ERROR(Missing(scope, how, out));
        continue;
      }
      // The answer keeps the candidate's decoded code as code_vector, shared with the cache.
      out.push_back({candidates[best_at].chunk, best,
                     base::Format("%s: overlap %d of %d", how.c_str(), best, probe.Cardinality()),
                     candidates[best_at].code});
    }
    return base::OkStatus();
  }

  std::vector<SparseSegmented> parts;  // the members or values, as plain vectors
  for (const Input& input : inputs) {
    // Parts without code (labelled misses) are left out here and give no answer of their own.
    if (input.code) parts.push_back(input.code->Core());
  }
  if (parts.empty())
    return HV_INVALID_ARGUMENT("%s: no %s with a code", name.c_str(), role.c_str());
  if (parts.size() > kMostAttractors) {
    return HV_RESOURCE_EXHAUSTED("%s: more than %zu %ss", name.c_str(), kMostAttractors,
                                 role.c_str());
  }
  HV_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, Candidates(*candidate, name));
  // The product is taken in 64 bits. For example, 10,000 candidates and 50 parts make 500,000
  // comparisons.
  if (static_cast<int64_t>(candidates.size()) * static_cast<int64_t>(parts.size()) >
      kMostComparisons) {
    return HV_RESOURCE_EXHAUSTED("%s: %zu candidates and %zu %ss make more than %lld comparisons",
                                 name.c_str(), candidates.size(), parts.size(), role.c_str(),
                                 static_cast<long long>(kMostComparisons));
  }
  std::vector<Found> found;
  for (Candidate& c : candidates) {
    // Candidates of another kind are passed over: a domain may hold the
    // composites and the values they name.
    base::StatusOr<SparseSegmented> probe = base::Status(base::Code::kInvalidArgument, "");
    // probe starts as an error, so it can be declared before the switch. Each case that does not
    // skip a candidate assigns it.
    switch (s.hint()) {
      case ChunkSelectorProto::SET_ATTRACTOR:
        if (c.code->Hint() != Hint::kSet) continue;
        probe = SetProbe(c.code, name);
        break;
      case ChunkSelectorProto::SEQUENCE_ATTRACTOR:
        if (c.code->Hint() != Hint::kSequence) continue;
        // Every sequence is probed at the one position the selector asks for.
        probe = SequenceProbe(c.code, s.sequence_attractor().pos(), name);
        break;
      // Only OCTOPUS_ATTRACTOR reaches here, because LEARNING_TENTACLE_ATTRACTOR returned above.
      default:
        if (c.code->Hint() != Hint::kOctopus) continue;
        probe = TentacleProbe(c.code, s.octopus_attractor().key(), name);
        break;
    }
    // A probe that fails on a candidate of the right kind fails the whole selector.
    HV_RETURN_IF_ERROR(probe.status());
    // The score starts at the identity of min or of max. For example, overlaps 20 and 9 score 9
    // for a set, which is dropped, and 20 for a record, which is kept.
    int32_t score = holds_all ? std::numeric_limits<int32_t>::max() : -1;
    for (const SparseSegmented& part : parts) {
      HV_ASSIGN_OR_RETURN(int32_t overlap, probe->Overlap(part));
      score = holds_all ? std::min(score, overlap) : std::max(score, overlap);
    }
    if (score < kSignificantOverlap) continue;
    found.push_back(
        {std::move(c.chunk), score,
         base::Format("%s: overlap %d of %d", name.c_str(), score, probe->Cardinality()),
         std::move(c.code)});
  }
  // Sorted best first and cut to what the consumer reads.
  Rank(found, AllWanted(scope));
  for (Found& f : found) out.push_back(std::move(f));
  return base::OkStatus();
}

base::Status Evaluator::Run::SelectPicker(const ChunkSelectorProto::ProducerPicker& picker,
                                          int depth, std::vector<Found>& out) {
  if (!picker.has_producer()) {
    return HV_INVALID_ARGUMENT("PRODUCER_PICKER selector without its producer");
  }
  // Copied, so that the picker's domain and pod can override the producer's args without changing
  // the request.
  ChunkProducerProto producer = picker.producer();
  if (picker.has_domain()) *producer.mutable_args()->mutable_domain() = picker.domain();
  if (picker.has_pod()) *producer.mutable_args()->mutable_pod() = picker.pod();
  // What the producer makes is not written: its chunks are its own, apart
  // from those of the request around it.
  PreparedSet made;
  std::unordered_set<uint64_t> outer = std::move(written_keys_);
  written_keys_.clear();
  // Expiration 0 and primary true: the producer's chunks are only shown, so no expiry is
  // inherited. The outer keys are restored below even when Produce fails.
  base::Status status = Produce(producer, depth + 1, 0, made, true);
  written_keys_ = std::move(outer);
  HV_RETURN_IF_ERROR(status);
  for (PreparedChunk& chunk : made.batch) {
    // An updater's chunk holds only a deferred update. Here it runs against the currently stored
    // learner to fill in the chunk that is picked, and nothing is written.
    if (chunk.update) {
      Touch();
      HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> current,
                          memory_.Lookup(chunk.stored.key, now_));
      HV_RETURN_IF_ERROR(chunk.update(current, chunk));
    }
    HV_ASSIGN_OR_RETURN(Chunk picked, ChunkOf(chunk.stored));
    out.push_back({std::move(picked), std::nullopt, "PRODUCER_PICKER"});
  }
  return base::OkStatus();
}

base::Status Evaluator::Run::ProduceUpdate(const ChunkProducerProto& p, int depth,
                                           int64_t expiration, PreparedSet& out, bool primary) {
  const bool cluster = p.hint() == ChunkProducerProto::CLUSTER_UPDATER;
  const std::string& name = ChunkProducerProto::Hint_Name(p.hint());
  if (cluster ? !p.has_cluster_update() : !p.has_semantic_update()) {
    return HV_INVALID_ARGUMENT("%s producer without its payload", name.c_str());
  }
  const ChunkSelectorProto& learner_selector =
      cluster ? p.cluster_update().learner() : p.semantic_update().learner();
  const ChunkSelectorProto& observed_selector =
      cluster ? p.cluster_update().observed() : p.semantic_update().observed();
  const bool has_multiple =
      cluster ? p.cluster_update().has_multiple() : p.semantic_update().has_multiple();
  // When multiple is not given, it is 1.
  const int32_t multiple = !has_multiple ? 1
                           : cluster     ? p.cluster_update().multiple()
                                         : p.semantic_update().multiple();
  if (multiple < 1)
    return HV_INVALID_ARGUMENT("%s: multiple %d is below 1", name.c_str(), multiple);
  // The learner's chunk counts as one, whatever the selectors below count.
  HV_RETURN_IF_ERROR(Made(1));

  std::vector<Found> learners;
  // Scope{} means no labeller and all results, so a missing learner is NOT_FOUND here rather than
  // a placeholder.
  HV_RETURN_IF_ERROR(Select(learner_selector, depth + 1, Scope{}, learners));
  if (learners.size() != 1) {
    return HV_INVALID_ARGUMENT("%s: the learner selector yields %zu chunks, not one learner",
                               name.c_str(), learners.size());
  }
  const Chunk& target = learners.front().chunk;
  if (!target.has_id() || !target.has_code()) {
    return HV_INVALID_ARGUMENT("%s: the learner has no %s", name.c_str(),
                               target.has_id() ? "code" : "id");
  }
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr id, Load(target.id(), name + ": the learner's id"));
  HyperBinaryPtr code = learners.front().code_vector;
  if (!code) {
    HV_ASSIGN_OR_RETURN(code, Load(target.code(), name + ": the learner's code"));
  }
  // Only checks that the code is a learner and discards the copy; the update itself works on the
  // stored learner when it is committed.
  HV_RETURN_IF_ERROR(LearnerOf(code, name + ": the learner").status());
  const ChunkProducerProto::Args& args = p.args();
  if (args.has_domain() || args.has_pod()) {
    HV_ASSIGN_OR_RETURN(HyperBinaryPtr named, NameOf(args.domain(), args.pod()));
    // Args that name a chunk must name this learner, compared by key.
    if (named->StableHash() != id->StableHash()) {
      return HV_INVALID_ARGUMENT("%s: args name %s, not the learner %s", name.c_str(),
                                 named->String().c_str(), id->String().c_str());
    }
  }
  HV_ASSIGN_OR_RETURN(std::vector<HyperBinaryPtr> observed,
                      CodesOf(observed_selector, depth, "observation"));
  // The chunk is filed under the domain of the learner's own id.
  HV_ASSIGN_OR_RETURN(hv::Domain domain, DomainOf(target.id().domain()));

  PreparedChunk prepared;
  prepared.stored.key = id->StableHash();
  prepared.stored.expires = expiration;
  prepared.stored.note = args.note();
  if (args.has_extra() && !args.extra().SerializeToString(&prepared.stored.extra)) {
    return HV_INVALID_ARGUMENT("%s: the extra does not encode", name.c_str());
  }
  prepared.domain = domain.ID();
  // Checked before the store is read, so writing one learner twice fails without a lookup.
  if (!written_keys_.insert(prepared.stored.key).second) {
    return HV_INVALID_ARGUMENT("%s: the request writes %s twice", name.c_str(),
                               id->String().c_str());
  }
  // The learner must be stored now (a clear answer before the write is
  // queued); the committer checks again against what it holds then.
  Touch();
  HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> stored, memory_.Lookup(prepared.stored.key, now_));
  const std::string label = id->String();
  if (!stored)
    return HV_ERROR(base::Code::kNotFound, "%s: no learner %s", name.c_str(), label.c_str());

  // Filled in by the update when it runs; only the primary producer exposes it, as written_later.
  std::shared_ptr<Chunk> written = primary ? std::make_shared<Chunk>() : nullptr;
  const LearnerUpdate how = cluster ? LearnerUpdate::kCluster : LearnerUpdate::kSemantic;
  // Empty args keep the stored note and extra; given ones replace them.
  const bool keep_note = args.note().empty(), keep_extra = !args.has_extra();
  const bool indexing = args.semantic_indexing();
  const int64_t now = now_;
  // Captures everything by value, including `observed` and `name`, because it runs later against
  // whatever the store then holds.
  prepared.update = [=](const std::optional<StoredChunk>& current,
                        PreparedChunk& chunk) -> base::Status {
    // The stored learner must still exist and be unexpired at the request's time; otherwise the
    // update is NOT_FOUND.
    if (!current || (current->expires != 0 && current->expires <= now)) {
      return HV_ERROR(base::Code::kNotFound, "%s: no learner %s", name.c_str(), label.c_str());
    }
    auto record = UnmarshalHyperBinaryProto(current->code);
    if (!record.ok()) {
      return HV_ERROR(base::Code::kDataLoss, "%s: the stored learner %s does not decode",
                      name.c_str(), label.c_str());
    }
    auto vector = UnloadHyperBinary(base::Context::Background(), record->get());
    if (!vector.ok()) {
      return HV_ERROR(base::Code::kDataLoss, "%s: the stored learner %s: %s", name.c_str(),
                      label.c_str(), vector.status().message().c_str());
    }
    HV_ASSIGN_OR_RETURN(std::shared_ptr<Learner> learner,
                        LearnerOf(*vector, name + ": the stored " + label));
    // The update works on a fresh copy decoded from the current bytes, so concurrent requests each
    // build on the stored learner.
    HV_RETURN_IF_ERROR(UpdateLearner(*learner, how, observed, multiple));
    HV_ASSIGN_OR_RETURN(ProtoPtr updated, learner->ToProto(base::Context::Background()));
    if (!updated->SerializeToString(&chunk.stored.code)) {
      return HV_ERROR(base::Code::kInternal, "%s: the learner does not encode", name.c_str());
    }
    // The id, note and extra come from the current stored chunk, not from the selected one.
    chunk.stored.id = current->id;
    if (keep_note) chunk.stored.note = current->note;
    if (keep_extra) chunk.stored.extra = current->extra;
    chunk.stored.searchable = indexing;
    // Only an indexed learner hands its core to the search structures; otherwise any code left
    // from before is cleared.
    if (indexing) {
      chunk.code = learner->Core();
    } else {
      chunk.code.reset();
    }
    if (written) {
      HV_ASSIGN_OR_RETURN(Chunk made, ChunkOf(chunk.stored));
      *written = std::move(made);
    }
    return base::OkStatus();
  };
  if (primary) out.written_later = written;
  out.batch.push_back(std::move(prepared));
  return base::OkStatus();
}

base::Status Evaluator::Run::Select(const ChunkSelectorProto& s, int depth, Scope scope,
                                    std::vector<Found>& out) {
  // Every selector checks its depth first, so a too-deep request fails before doing any work.
  HV_RETURN_IF_ERROR(Nesting(depth));
  if (s.session().debug()) debug = true;
  if (!ChunkSelectorProto::Hint_IsValid(s.hint()) || s.hint() == ChunkSelectorProto::UNKNOWN) {
    return HV_INVALID_ARGUMENT("unknown selector hint %d", static_cast<int>(s.hint()));
  }
  const std::string& name = ChunkSelectorProto::Hint_Name(s.hint());
  auto missing = [&name] {
    return HV_INVALID_ARGUMENT("%s selector without its payload", name.c_str());
  };
  switch (s.hint()) {
    case ChunkSelectorProto::LITERAL: {
      if (!s.has_literal()) return missing();
      HV_RETURN_IF_ERROR(Made(1));
      const Chunk& chunk = s.literal().chunk();
      // The id is loaded only to check it; the chunk is passed on as the request gave it.
      if (chunk.has_id()) HV_RETURN_IF_ERROR(Load(chunk.id(), "the literal's id").status());
      HyperBinaryPtr code;
      if (chunk.has_code()) {
        HV_ASSIGN_OR_RETURN(code, Load(chunk.code(), "the literal's code"));
      }
      out.push_back({chunk, std::nullopt, "LITERAL", std::move(code)});
      return base::OkStatus();
    }
    case ChunkSelectorProto::WITH_SPARKLE: {
      if (!s.has_with_sparkle()) return missing();
      HV_RETURN_IF_ERROR(Made(1));
      HV_ASSIGN_OR_RETURN(HyperBinaryPtr sparkle,
                          NameOf(s.with_sparkle().domain(), s.with_sparkle().pod()));
      Found found;
      // A sparkle is both the id and the code of its chunk.
      HV_RETURN_IF_ERROR(ToRecord(sparkle, found.chunk.mutable_id()));
      *found.chunk.mutable_code() = found.chunk.id();
      found.how = "WITH_SPARKLE " + sparkle->String();
      found.code_vector = sparkle;
      out.push_back(std::move(found));
      return base::OkStatus();
    }
    case ChunkSelectorProto::ITEM_MEMORY_KEY:
      if (!s.has_item_memory_key()) return missing();
      return SelectKey(s.item_memory_key(), scope, out);
    case ChunkSelectorProto::SELECTORS:
      if (s.selectors().empty()) return missing();
      // Every child gets the whole scope, so each may yield up to `want` results; the total is cut
      // further up.
      for (const ChunkSelectorProto& inner : s.selectors()) {
        HV_RETURN_IF_ERROR(Select(inner, depth + 1, scope, out));
      }
      return base::OkStatus();
    case ChunkSelectorProto::NOT_FOUND_LABELLER:
      if (!s.has_not_found()) return missing();
      // The labeller keeps the consumer's want and turns on labelling for the whole subtree.
      return Select(s.not_found().inner(), depth + 1, Scope{true, scope.want}, out);
    case ChunkSelectorProto::RANGE: {
      if (!s.has_range()) return missing();
      int64_t start = s.range().start(), limit = s.range().limit();
      if (start < 0 || limit < 0)
        return HV_INVALID_ARGUMENT("RANGE: start %lld and limit %lld must not be negative",
                                   static_cast<long long>(start), static_cast<long long>(limit));
      std::vector<Found> inner;
      HV_RETURN_IF_ERROR(Select(s.range().inner(), depth + 1,
                                Scope{scope.label_missing, InnerWant(scope.want, start, limit)},
                                inner));
      // A limit of 0 means everything from start. For example, 7 inner results with start 5 and
      // limit 10 give results 5 and 6.
      size_t from = std::min<size_t>(start, inner.size());
      size_t to = limit > 0 ? std::min<size_t>(from + limit, inner.size()) : inner.size();
      for (size_t i = from; i < to; ++i) out.push_back(std::move(inner[i]));
      return base::OkStatus();
    }
    case ChunkSelectorProto::NEAR_NEIGHBOR_SEARCH:
      if (!s.has_near()) return missing();
      return SelectNear(s.near(), depth, scope, out);
    default: return SelectStructured(s, depth, scope, out);
  }
}

base::StatusOr<std::vector<HyperBinaryPtr>> Evaluator::Run::CodesOf(const ChunkSelectorProto& s,
                                                                    int depth,
                                                                    const std::string& role) {
  std::vector<Found> found;
  // Scope{} means no labeller, so a missing chunk fails here; every selected chunk must have code.
  HV_RETURN_IF_ERROR(Select(s, depth + 1, Scope{}, found));
  std::vector<HyperBinaryPtr> codes;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].chunk.has_code()) {
      return HV_INVALID_ARGUMENT("%s %zu has no code", role.c_str(), i);
    }
    HyperBinaryPtr code = found[i].code_vector;
    if (!code) {
      HV_ASSIGN_OR_RETURN(code,
                          Load(found[i].chunk.code(), base::Format("%s %zu", role.c_str(), i)));
    }
    codes.push_back(std::move(code));
  }
  // An empty selection is refused, so a set, sequence, record or update always gets at least one
  // code.
  if (codes.empty()) return HV_INVALID_ARGUMENT("no %ss", role.c_str());
  return codes;
}

base::Status Evaluator::Run::Produce(const ChunkProducerProto& p, int depth, int64_t expiration,
                                     PreparedSet& out, bool primary) {
  HV_RETURN_IF_ERROR(Nesting(depth));
  if (!ChunkProducerProto::Hint_IsValid(p.hint()) || p.hint() == ChunkProducerProto::UNKNOWN) {
    return HV_INVALID_ARGUMENT("unknown producer hint %d", static_cast<int>(p.hint()));
  }
  // A session expiration of 0 keeps the inherited one; any other value replaces it for this
  // producer and those below it.
  if (p.session().expiration() != 0) expiration = p.session().expiration();
  if (expiration < 0)
    return HV_INVALID_ARGUMENT("expiration %lld is negative", static_cast<long long>(expiration));
  const std::string& name = ChunkProducerProto::Hint_Name(p.hint());
  auto missing = [&name] {
    return HV_INVALID_ARGUMENT("%s producer without its payload", name.c_str());
  };

  if (p.hint() == ChunkProducerProto::PRODUCERS) {
    if (!p.has_producers() || !p.producers().has_primary()) return missing();
    // The primary part inherits this producer's primary flag; the others are never primary, so
    // only one chunk becomes `written`.
    HV_RETURN_IF_ERROR(Produce(p.producers().primary(), depth + 1, expiration, out, primary));
    for (const ChunkProducerProto& other : p.producers().others()) {
      HV_RETURN_IF_ERROR(Produce(other, depth + 1, expiration, out, false));
    }
    return base::OkStatus();
  }

  if (p.hint() == ChunkProducerProto::CLUSTER_UPDATER ||
      p.hint() == ChunkProducerProto::SEMANTIC_UPDATER) {
    return ProduceUpdate(p, depth, expiration, out, primary);
  }
  HV_RETURN_IF_ERROR(Made(1));
  const ChunkProducerProto::Args& args = p.args();
  // The id's domain is where the chunk is filed. The bundle domain and pod, taken from bundle_seed
  // when it is given, seed the composite and fix the markers used to read it back.
  HV_ASSIGN_OR_RETURN(HyperBinaryPtr id, NameOf(args.domain(), args.pod()));
  HV_ASSIGN_OR_RETURN(hv::Domain id_domain, DomainOf(args.domain()));
  HV_ASSIGN_OR_RETURN(
      hv::Domain bundle_domain,
      DomainOf(args.has_bundle_seed() ? args.bundle_seed().domain() : args.domain()));
  HV_ASSIGN_OR_RETURN(hv::Pod bundle_pod,
                      PodOf(args.has_bundle_seed() ? args.bundle_seed().pod() : args.pod()));

  HyperBinaryPtr code;
  // Composites are always searchable; a learner is searchable only with semantic indexing.
  bool searchable = true;
  // Turns a library failure into InvalidArgument prefixed with the producer's name, and otherwise
  // keeps the made vector as the chunk's code.
  auto made = [&](auto result) -> base::Status {
    if (!result.ok())
      return base::Status(base::Code::kInvalidArgument, name + ": " + result.status().message());
    code = *std::move(result);
    return base::OkStatus();
  };
  switch (p.hint()) {
    // A terminal chunk is its own name: its code is its id.
    case ChunkProducerProto::TERMINAL: code = id; break;
    case ChunkProducerProto::SET: {
      if (!p.has_set()) return missing();
      HV_ASSIGN_OR_RETURN(auto members, CodesOf(p.set().members(), depth, "member"));
      HV_RETURN_IF_ERROR(
          made(NewSet(bundle_domain, bundle_pod, base::List<HyperBinaryPtr>(members))));
      break;
    }
    case ChunkProducerProto::SEQUENCE: {
      if (!p.has_sequence()) return missing();
      HV_ASSIGN_OR_RETURN(auto members, CodesOf(p.sequence().members(), depth, "member"));
      // The members are weighted uniformly before they are made into a sequence starting at the
      // requested number.
      HV_ASSIGN_OR_RETURN(auto uniform, NewUniformSet(base::List<HyperBinaryPtr>(members)));
      HV_RETURN_IF_ERROR(
          made(NewSequenceFull(bundle_domain, bundle_pod, p.sequence().start(), uniform)));
      break;
    }
    case ChunkProducerProto::OCTOPUS: {
      if (!p.has_octopus()) return missing();
      HV_ASSIGN_OR_RETURN(auto values, CodesOf(p.octopus().values(), depth, "value"));
      std::vector<std::string> keys(p.octopus().keys().begin(), p.octopus().keys().end());
      // Keys and values pair by index, so their counts must match.
      if (keys.size() != values.size()) {
        return HV_INVALID_ARGUMENT("OCTOPUS: %zu keys and %zu values", keys.size(), values.size());
      }
      HV_RETURN_IF_ERROR(made(NewOctopus(bundle_domain, bundle_pod, base::List<std::string>(keys),
                                         base::List<HyperBinaryPtr>(values))));
      break;
    }
    case ChunkProducerProto::LEARNER: {
      // A new learner starts empty in the bundle domain; it gets its content from later updates.
      auto learner = Learner::New(memory_.model(), bundle_domain, bundle_pod);
      if (!learner.ok())
        return base::Status(base::Code::kInvalidArgument, learner.status().message());
      code = *learner;
      searchable = args.semantic_indexing();
      break;
    }
    default: return HV_INVALID_ARGUMENT("unknown producer hint %d", static_cast<int>(p.hint()));
  }

  Chunk chunk;
  HV_RETURN_IF_ERROR(ToRecord(id, chunk.mutable_id()));
  HV_RETURN_IF_ERROR(ToRecord(code, chunk.mutable_code()));
  chunk.set_note(args.note());
  if (args.has_extra()) *chunk.mutable_extra() = args.extra();

  PreparedChunk prepared;
  prepared.stored.key = id->StableHash();
  // Filed under the id's domain, even when the bundle was seeded from another one.
  prepared.domain = id_domain.ID();
  if (!chunk.id().SerializeToString(&prepared.stored.id) ||
      !chunk.code().SerializeToString(&prepared.stored.code) ||
      (args.has_extra() && !args.extra().SerializeToString(&prepared.stored.extra))) {
    return HV_INVALID_ARGUMENT("%s: the chunk does not encode", name.c_str());
  }
  prepared.stored.note = args.note();
  prepared.stored.expires = expiration;
  prepared.stored.searchable = searchable;
  // Only searchable chunks hand their core to the memory's search structures.
  if (searchable) prepared.code = code->Core();

  // One request writes a chunk once: two parts of a PRODUCERS naming the
  // same chunk would leave which one wins to the store, and the memory's
  // search structures took the second as a replacement of a row not yet
  // added (the write failed after the store had kept it).
  if (!written_keys_.insert(prepared.stored.key).second) {
    return HV_INVALID_ARGUMENT("%s: the request writes %s twice", name.c_str(),
                               id->String().c_str());
  }
  // A stored chunk of the same key must have the same id.
  HV_ASSIGN_OR_RETURN(std::optional<StoredChunk> existing,
                      memory_.store().Get(prepared.stored.key));
  // The same key with different id bytes means two names share a hash; the new chunk is refused,
  // not stored over the old one.
  if (existing && existing->id != prepared.stored.id) {
    return HV_ERROR(base::Code::kAlreadyExists, "another id with the hash of %s is stored",
                    id->String().c_str());
  }
  // Only the primary producer's chunk is reported as written.
  if (primary) out.written = chunk;
  out.batch.push_back(std::move(prepared));
  return base::OkStatus();
}

void Evaluator::Get(const orvane::api::GetRequest& request, int64_t now,
                    orvane::api::GetResponse* response, const std::function<void()>& before_read) {
  response->Clear();
  // A failure clears whatever chunks were already added, so a failed response holds only its
  // status.
  auto fail = [&](const base::Status& status) {
    response->Clear();
    ToRpcStatus(status, response->mutable_status());
  };
  if (!request.has_selector()) return fail(HV_INVALID_ARGUMENT("GetRequest: selector is required"));
  const orvane::api::Session& session = request.session();
  int64_t start = session.has_start() ? session.start() : 0;
  // -1 means no limit.
  int64_t limit = session.has_limit() ? session.limit() : -1;
  if (start < 0 || (session.has_limit() && limit < 0)) {
    return fail(HV_INVALID_ARGUMENT("session: start and limit must not be negative"));
  }
  Run run(*this, now, before_read);
  run.debug = session.debug();
  std::vector<Found> found;
  Scope scope;
  // For example, start 20 with limit 10 gives a want of 30, so the selectors rank no more than the
  // page needs.
  scope.want = limit >= 0 ? start + limit : -1;
  base::Status status = run.Select(request.selector(), 1, scope, found);
  if (!status.ok()) return fail(status);
  // Paged after evaluation: results before `start` are produced and then dropped.
  size_t from = std::min<size_t>(start, found.size());
  size_t to = limit >= 0 ? std::min<size_t>(from + limit, found.size()) : found.size();
  google::rpc::DebugInfo debug;
  for (size_t i = from; i < to; ++i) {
    // Indexes in SelectorExtra and in the debug lines count from the first result of the page.
    int idx = static_cast<int>(i - from);
    if (found[i].overlap) {
      orvane::api::SelectorExtra extra;
      extra.set_idx(idx);
      extra.set_weight(*found[i].overlap);
      response->mutable_status()->add_details()->PackFrom(extra);
    }
    if (run.debug) debug.add_stack_entries(base::Format("#%d ", idx) + found[i].how);
    *response->add_read() = std::move(found[i].chunk);
  }
  if (run.debug) response->mutable_status()->add_details()->PackFrom(debug);
  // The transports bound what they send (gRPC at 64 MiB, with its own
  // message; HTTP not at all): a response too large is refused here, the
  // same way on both, with the service's status.
  size_t bytes = response->ByteSizeLong();
  if (bytes > kMostResponseBytes) {
    return fail(HV_RESOURCE_EXHAUSTED("the response would take %zu bytes; at most %zu", bytes,
                                      kMostResponseBytes));
  }
  // Set last, so that a refused response carries only its error.
  ToRpcStatus(base::OkStatus(), response->mutable_status());
}

base::StatusOr<PreparedSet> Evaluator::PrepareSet(const orvane::api::SetRequest& request,
                                                  int64_t now,
                                                  const std::function<void()>& before_read) {
  if (!request.has_producer()) return HV_INVALID_ARGUMENT("SetRequest: producer is required");
  Run run(*this, now, before_read);
  PreparedSet out;
  // The session's expiration is the default for every producer; a nested producer's own session
  // may replace it.
  HV_RETURN_IF_ERROR(run.Produce(request.producer(), 1, request.session().expiration(), out, true));
  return out;
}

}  // namespace hv::server
