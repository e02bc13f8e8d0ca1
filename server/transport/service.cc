// Credentials are checked before anything is decoded further or read: a
// refused request reads and writes nothing. The privilege a method needs is
// read from the schema's method annotations at start, so the schema stays
// the one place that says it.
#include "server/transport/service.h"

#include <chrono>
#include <limits>

#include "google/protobuf/descriptor.h"
#include "orvane/api/annotations.pb.h"

namespace hv::server {

namespace {

// Finds the method in the CalyxorService of the file that declares GetRequest and returns the
// largest privilege among its metadata's capabilities, or 0 when it lists none; capabilities of 1
// and 3 give 3.
int32_t MethodPrivilege(const char* method) {
  const google::protobuf::ServiceDescriptor* service =
      orvane::api::GetRequest::descriptor()->file()->FindServiceByName("CalyxorService");
  const google::protobuf::MethodDescriptor* m = service->FindMethodByName(method);
  const orvane::api::MethodMetadata& metadata = m->options().GetExtension(orvane::api::metadata);
  int32_t privilege = 0;
  for (const orvane::api::Capability& c : metadata.capabilities()) {
    privilege = std::max<int32_t>(privilege, c.privilege());
  }
  return privilege;
}

// Whole seconds since the Unix epoch, by the wall clock.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The static is initialised once, on first use, so the descriptor lookup runs once per process and
// C++ makes that first call thread-safe.
int32_t GetPrivilege() {
  static const int32_t privilege = MethodPrivilege("Get");
  return privilege;
}

int32_t SetPrivilege() {
  static const int32_t privilege = MethodPrivilege("Set");
  return privilege;
}

// A refused request gets a cleared response carrying only the refusal status, and the evaluator is
// never called.
void Service::Get(const std::string& authorization, const orvane::api::GetRequest& request,
                  orvane::api::GetResponse* response) {
  base::Status allowed = tokens_.Check(authorization, GetPrivilege());
  if (!allowed.ok()) {
    response->Clear();
    ToRpcStatus(allowed, response->mutable_status());
    return;
  }
  evaluator_.Get(request, Now(), response);
}

// The response is cleared first, so on any failure it carries only the status written at the end.
void Service::Set(const std::string& authorization, const orvane::api::SetRequest& request,
                  orvane::api::SetResponse* response) {
  response->Clear();
  base::Status status = tokens_.Check(authorization, SetPrivilege());
  if (status.ok()) {
    auto prepared = evaluator_.PrepareSet(request, Now());
    if (prepared.ok()) {
      // Waits here until the batch is committed, so a unary Set answers only after its write is
      // done; `written_later`, when present, replaces `written`.
      status = memory_.Commit(std::move(prepared->batch)).get();
      if (status.ok()) {
        *response->mutable_written() = prepared->written_later ? std::move(*prepared->written_later)
                                                               : std::move(prepared->written);
      }
    } else {
      status = prepared.status();
    }
  }
  ToRpcStatus(status, response->mutable_status());
}

base::Status Service::Stats(const std::string& authorization, orvane::api::MemoryStats* stats) {
  HV_RETURN_IF_ERROR(tokens_.Check(authorization, GetPrivilege()));
  HV_ASSIGN_OR_RETURN(MemoryCounts counts, memory_.Counts(Now()));
  // Counts above INT32_MAX report INT32_MAX: a store of 3221225472 bytes shows 2147483647.
  auto clamp = [](int64_t value) {
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
  };
  stats->Clear();
  stats->set_item_entry_count(clamp(counts.chunks));
  stats->set_item_disk_size_in_bytes(clamp(counts.store_bytes));
  stats->set_index_entry_count(clamp(counts.searchable));
  // The index lives in memory, rebuilt at start: nothing of it is on disk.
  stats->set_index_disk_size_in_bytes(0);
  (*stats->mutable_count())["chunks"] = clamp(counts.chunks);
  (*stats->mutable_count())["searchable"] = clamp(counts.searchable);
  (*stats->mutable_size())["store_bytes"] = clamp(counts.store_bytes);
  (*stats->mutable_size())["index_memory_bytes"] = clamp(counts.index_bytes);
  return base::OkStatus();
}

// Waits for every commit this session started, both those still listed in `writes_` and those held
// by slots not yet popped, before the members are destroyed.
StreamSession::~StreamSession() {
  for (auto& write : writes_) write.wait();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& slot : slots_) {
    if (slot.commit.valid()) slot.commit.wait();
  }
}

// Blocks until every commit pushed so far has finished; passed as `before_read`, it lets a later
// get or set of the stream see earlier sets of the same stream.
void StreamSession::WaitForWrites() {
  while (!writes_.empty()) {
    writes_.front().wait();
    writes_.pop_front();
  }
}

// Bounds the queue: the pushing side blocks while kMostInFlight slots wait, until Pop takes one
// and notifies.
void StreamSession::Enqueue(Slot slot) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return slots_.size() < kMostInFlight; });
  slots_.push_back(std::move(slot));
  cv_.notify_all();
}

// Each request is checked and prepared in arrival order, and its slot is queued in that order, so
// responses come out in request order while commits run behind.
void StreamSession::Push(const orvane::api::StreamRequest& request) {
  // Forget writes already done, so that the list stays short.
  while (!writes_.empty() &&
         writes_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    writes_.pop_front();
  }
  Slot slot;
  auto before_read = [this] { WaitForWrites(); };
  if (request.has_get()) {
    orvane::api::GetResponse* response = slot.response.mutable_get();
    base::Status allowed = service_.tokens_.Check(authorization_, GetPrivilege());
    if (allowed.ok()) {
      service_.evaluator_.Get(request.get(), Now(), response, before_read);
    } else {
      ToRpcStatus(allowed, response->mutable_status());
    }
  } else if (request.has_set()) {
    orvane::api::SetResponse* response = slot.response.mutable_set();
    base::Status status = service_.tokens_.Check(authorization_, SetPrivilege());
    if (status.ok()) {
      auto prepared = service_.evaluator_.PrepareSet(request.set(), Now(), before_read);
      if (prepared.ok()) {
        // Shared, so that both the slot and `writes_` can wait on the same commit.
        slot.commit = service_.memory_.Commit(std::move(prepared->batch)).share();
        writes_.push_back(slot.commit);
        *response->mutable_written() = std::move(prepared->written);
        slot.written_later = std::move(prepared->written_later);
      } else {
        status = prepared.status();
      }
    }
    // When a commit was started, its status is written by Pop once the commit's result is known.
    if (!slot.commit.valid()) ToRpcStatus(status, response->mutable_status());
  } else {
    // A request with neither field is answered in the get slot.
    ToRpcStatus(HV_INVALID_ARGUMENT("StreamRequest: one of get and set is required"),
                slot.response.mutable_get()->mutable_status());
  }
  Enqueue(std::move(slot));
}

void StreamSession::PushFailure(const base::Status& status) {
  Slot slot;
  // A request that did not decode still takes a slot, so the responses after it keep their places.
  ToRpcStatus(status, slot.response.mutable_get()->mutable_status());
  Enqueue(std::move(slot));
}

void StreamSession::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Returns false only when the session is closed and no slot is left, so slots queued before Close
// are still delivered.
bool StreamSession::Pop(orvane::api::StreamResponse* response) {
  Slot slot;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slots_.empty(); });
    if (slots_.empty()) return false;
    slot = std::move(slots_.front());
    slots_.pop_front();
    cv_.notify_all();
  }
  // The commit is awaited outside the lock, so Push can keep queuing meanwhile; a failed commit
  // clears `written`, a successful one puts `written_later` in its place when present.
  if (slot.commit.valid()) {
    base::Status status = slot.commit.get();
    orvane::api::SetResponse* set = slot.response.mutable_set();
    if (!status.ok()) {
      set->clear_written();
    } else if (slot.written_later) {
      *set->mutable_written() = std::move(*slot.written_later);
    }
    ToRpcStatus(status, set->mutable_status());
  }
  *response = std::move(slot.response);
  return true;
}

}  // namespace hv::server
