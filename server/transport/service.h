// The service's methods as both transports call them: credentials first,
// then the evaluator, then the store. gRPC (grpc_service) and HTTP
// (http_routes) only translate messages and codes.
//
// A Stream is a StreamSession: requests are pushed in order and their
// responses popped in the same order, by another thread if the transport
// wishes. A Set is evaluated as soon as it is pushed and committed in the
// background, so one stream keeps many writes in flight and gains from
// group commit; a request that reads the memory first waits for the
// stream's earlier writes, so that it sees them.
//
// Thread-safety: Service is shared by every call. A StreamSession admits one
// pushing thread and one popping thread at once.
#ifndef HV_SERVER_TRANSPORT_SERVICE_H_
#define HV_SERVER_TRANSPORT_SERVICE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "orvane/api/calyxor.pb.h"
#include "server/access/tokens.h"
#include "server/app/logger.h"
#include "server/memory/chunk_memory.h"
#include "server/memory/evaluator.h"

namespace hv::server {

// The privileges of the methods, from the schema's annotations.
int32_t GetPrivilege();
int32_t SetPrivilege();

class Service {
 public:
  Service(ChunkMemory& memory, const Tokens& tokens, uint64_t domain_id, Logger& logger)
      : memory_(memory), tokens_(tokens), evaluator_(memory, domain_id), logger_(logger) {}

  // `authorization` is the caller's header ("Bearer <token>"), empty when
  // absent. The response's status says how it went.
  void Get(const std::string& authorization, const orvane::api::GetRequest& request,
           orvane::api::GetResponse* response);
  void Set(const std::string& authorization, const orvane::api::SetRequest& request,
           orvane::api::SetResponse* response);

  // The memory's statistics (READER_CLASS).
  base::Status Stats(const std::string& authorization, orvane::api::MemoryStats* stats);

  ChunkMemory& memory() { return memory_; }
  Logger& logger() { return logger_; }

 private:
  friend class StreamSession;
  ChunkMemory& memory_;
  const Tokens& tokens_;
  Evaluator evaluator_;
  Logger& logger_;
};

class StreamSession {
 public:
  // The most requests of one stream in flight; Push waits beyond.
  static constexpr size_t kMostInFlight = 1024;

  StreamSession(Service& service, std::string authorization)
      : service_(service), authorization_(std::move(authorization)) {}
  // Waits for the writes still in flight (their outcome is not reported).
  ~StreamSession();

  void Push(const orvane::api::StreamRequest& request);
  // A request that did not decode: answered in its place with `status`.
  void PushFailure(const base::Status& status);
  // Says that no more requests come: Pop returns false once all are popped.
  void Close();
  // The next response in order; false when the stream is closed and every
  // response was popped.
  bool Pop(orvane::api::StreamResponse* response);

 private:
  struct Slot {
    orvane::api::StreamResponse response;  // ready unless `commit` is pending
    std::shared_future<base::Status> commit;
    std::shared_ptr<orvane::api::Chunk> written_later;  // see PreparedSet
  };
  void Enqueue(Slot slot);
  void WaitForWrites();

  Service& service_;
  std::string authorization_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> slots_;
  bool closed_ = false;
  // Futures of this stream's writes not yet known to be done, pushed by the
  // pushing thread only.
  std::deque<std::shared_future<base::Status>> writes_;
};

}  // namespace hv::server

#endif  // HV_SERVER_TRANSPORT_SERVICE_H_
