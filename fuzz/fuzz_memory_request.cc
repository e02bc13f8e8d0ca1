// The memory service's requests from arbitrary bytes.
//
// The bytes are decoded as a GetRequest, a SetRequest and a StreamRequest,
// in the binary form (as gRPC hands them over) and as protobuf JSON (as the
// HTTP routes take them); every request that decodes is evaluated by an
// Evaluator over a ChunkMemory of MODEL_64K_8BIT on a SQLite store, and a
// Set's chunks are committed. Whatever the bytes, nothing may crash: every
// answer is a status, an OK Set has written a chunk that a lookup then
// finds, a failed one has written nothing of it.
//
// The store lives in a temporary directory made once per process (removed
// at exit) and is emptied now and then, so that it stays small.
#include <google/protobuf/util/json_util.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "orvane/api/calyxor.pb.h"
#include "server/memory/chunk_memory.h"
#include "server/memory/evaluator.h"
#include "server/store/chunk_store.h"

namespace {

// Inputs above this are skipped: a request that large only costs time.
constexpr size_t kMostInputBytes = 64 << 10;
// The store is emptied (a new directory) after this many writes.
constexpr int kWritesPerStore = 2000;
// A fixed clock, so that an input's expiries mean the same on every run.
constexpr int64_t kNow = 1'800'000'000;

std::string dir;
std::unique_ptr<hv::server::ChunkMemory> memory;
int writes = 0;

void OpenMemory() {
  memory.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  char pattern[] = "/tmp/hv_fuzz_memory_XXXXXX";
  HV_CHECK(mkdtemp(pattern) != nullptr, "no temporary directory");
  dir = pattern;
  auto store = HV_MUST(hv::server::OpenSqliteStore(dir, hv::server::SqliteOptions{false}));
  memory = HV_MUST(hv::server::ChunkMemory::Open(std::move(store), hv::Model::k64K8Bit));
  writes = 0;
}

void Cleanup() {
  memory.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void CheckStatus(const google::rpc::Status& status) {
  HV_CHECK(status.code() >= 0 && status.code() <= 16, "status code %d", status.code());
}

void EvaluateGet(hv::server::Evaluator& evaluator, const orvane::api::GetRequest& request) {
  orvane::api::GetResponse response;
  evaluator.Get(request, kNow, &response);
  CheckStatus(response.status());
  if (response.status().code() != 0) {
    HV_CHECK(response.read_size() == 0, "a failed Get returned %d chunks", response.read_size());
  }
  std::string bytes;
  HV_CHECK(response.SerializeToString(&bytes), "a response does not encode");
}

void EvaluateSet(hv::server::Evaluator& evaluator, const orvane::api::SetRequest& request) {
  auto prepared = evaluator.PrepareSet(request, kNow);
  if (!prepared.ok()) {
    HV_CHECK(prepared.status().code() != base::Code::kOk, "a failure with an OK status");
    return;
  }
  HV_CHECK(!prepared->batch.empty(), "an OK Set with nothing to write");
  const hv::server::StoredChunk primary = prepared->batch.front().stored;
  bool updates = false;
  for (const auto& chunk : prepared->batch) updates = updates || static_cast<bool>(chunk.update);
  auto before = HV_MUST(memory->store().Get(primary.key));
  base::Status committed = memory->Commit(std::move(prepared->batch)).get();
  // Only an update can fail at commit (on what the store holds then, such
  // as a learner's age); it then writes nothing.
  HV_CHECK(committed.ok() || updates, "commit: %s", committed.Text().c_str());
  if (!committed.ok()) {
    auto after = HV_MUST(memory->store().Get(primary.key));
    HV_CHECK(before.has_value() == after.has_value() && (!before || before->code == after->code),
             "a failed update changed the store");
    return;
  }
  ++writes;
  // The primary chunk is stored, and found unless it expired already.
  HV_CHECK(HV_MUST(memory->store().Get(primary.key)).has_value(),
           "an acknowledged chunk is missing");
  auto found = HV_MUST(memory->Lookup(primary.key, kNow));
  HV_CHECK(found.has_value() == (primary.expires == 0 || primary.expires > kNow),
           "a lookup disagrees with the chunk's expiry");
}

template <typename Message>
bool FromJson(const std::string& text, Message* message) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  return google::protobuf::util::JsonStringToMessage(text, message, options).ok();
}

void Evaluate(hv::server::Evaluator& evaluator, const orvane::api::StreamRequest& request) {
  if (request.has_get()) EvaluateGet(evaluator, request.get());
  if (request.has_set()) EvaluateSet(evaluator, request.set());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hv_fuzz::InitOrDie();
  OpenMemory();
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMostInputBytes) return 0;
  if (writes >= kWritesPerStore) OpenMemory();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  hv::server::Evaluator evaluator(*memory, 0);

  orvane::api::GetRequest get;
  if (get.ParseFromString(bytes)) EvaluateGet(evaluator, get);
  orvane::api::SetRequest set;
  if (set.ParseFromString(bytes)) EvaluateSet(evaluator, set);
  orvane::api::StreamRequest stream;
  if (stream.ParseFromString(bytes)) Evaluate(evaluator, stream);

  get.Clear();
  if (FromJson(bytes, &get)) EvaluateGet(evaluator, get);
  set.Clear();
  if (FromJson(bytes, &set)) EvaluateSet(evaluator, set);
  stream.Clear();
  if (FromJson(bytes, &stream)) Evaluate(evaluator, stream);
  return 0;
}
