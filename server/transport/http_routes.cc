// JSON goes through protobuf's own conversion, so the HTTP routes take and
// give exactly the protobuf JSON of the messages, unknown fields refused.
// The stream route reads its whole body before answering: cpp-httplib hands
// a body over once it is complete, which also bounds a stream by the body
// limit.
#include "server/transport/http_routes.h"

#include <google/protobuf/util/json_util.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace hv::server {

namespace {

using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

std::string Authorization(const httplib::Request& request) {
  return request.get_header_value("Authorization");
}

template <typename Message>
base::Status FromJson(const std::string& text, Message* message) {
  if (text.size() > kMostRequestBytes) {
    return HV_RESOURCE_EXHAUSTED("a request of %zu bytes; at most %zu", text.size(),
                                 kMostRequestBytes);
  }
  JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(text, message, options);
  if (!status.ok()) {
    // Protobuf's JSON parser stops at 100 levels of messages and says so
    // only in its message; such a request is too deep, not malformed, as
    // on gRPC.
    std::string message(status.message());
    base::Code code = message.find("Max recursion depth") != std::string::npos
                          ? base::Code::kResourceExhausted
                          : base::Code::kInvalidArgument;
    return base::Status(code, "invalid JSON request: " + message);
  }
  return base::OkStatus();
}

// A response as protobuf JSON; false when it does not convert: a chunk's
// extra of a type this server does not know (an Any, written through gRPC)
// has no JSON form, nor has a note that is not UTF-8.
bool ToJson(const google::protobuf::Message& message, std::string* out) {
  out->clear();
  JsonPrintOptions options;
  return google::protobuf::util::MessageToJsonString(message, out, options).ok();
}

constexpr char kUnprintable[] =
    "the response does not convert to JSON (an extra of a type this server does not know?)";

// The same message without its results, saying that it did not convert.
template <typename Response>
std::string UnprintableJson() {
  Response failure;
  failure.mutable_status()->set_code(static_cast<int32_t>(base::Code::kInternal));
  failure.mutable_status()->set_message(kUnprintable);
  std::string out;
  ToJson(failure, &out);
  return out;
}

std::string StreamLine(const orvane::api::StreamResponse& response) {
  std::string out;
  if (ToJson(response, &out)) return out;
  orvane::api::StreamResponse failure;
  google::rpc::Status* status = response.has_set() ? failure.mutable_set()->mutable_status()
                                                   : failure.mutable_get()->mutable_status();
  status->set_code(static_cast<int32_t>(base::Code::kInternal));
  status->set_message(kUnprintable);
  ToJson(failure, &out);
  return out;
}

template <typename Request, typename Response, typename Call>
void Unary(const httplib::Request& http_request, httplib::Response& http_response, Call call) {
  Request request;
  Response response;
  base::Status parsed = FromJson(http_request.body, &request);
  if (parsed.ok()) {
    call(Authorization(http_request), request, &response);
  } else {
    ToRpcStatus(parsed, response.mutable_status());
  }
  std::string body;
  if (ToJson(response, &body)) {
    http_response.status = HttpStatusOf(response.status().code());
  } else {
    // Answered 500 like any INTERNAL, never 200 with a failure inside.
    http_response.status = 500;
    body = UnprintableJson<Response>();
  }
  http_response.set_content(body, "application/json");
}

// cpp-httplib serves each connection on a thread of its task queue for as
// long as the connection lasts (up to its read timeout when silent). Its
// default queue is a pool of max(8, cores - 1) threads: eight idle
// connections held every other client waiting for up to the timeout. This
// queue starts a thread per connection when it comes, up to
// kMostConnectionThreads at once; beyond, connections wait their turn.
// Finished threads are joined by the next enqueue and by shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  static constexpr size_t kMostConnectionThreads = 512;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked();
    if (running_ >= kMostConnectionThreads) {
      waiting_.push_back(std::move(fn));
      return;
    }
    ++running_;
    threads_.emplace_front();
    auto self = threads_.begin();
    // The thread records itself as finished under mu_, which is held here
    // until its std::thread is in place.
    *self = std::thread([this, self, fn = std::move(fn)]() mutable { Work(std::move(fn), self); });
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
    ReapLocked();
  }

 private:
  using Self = std::list<std::thread>::iterator;

  void Work(std::function<void()> fn, Self self) {
    for (;;) {
      fn();
      std::lock_guard<std::mutex> lock(mu_);
      if (waiting_.empty()) {
        --running_;
        finished_.push_back(self);
        done_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  // Joins the threads that said they finished: each has left mu_ for good
  // and only returns.
  void ReapLocked() {
    for (Self thread : finished_) {
      thread->join();
      threads_.erase(thread);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
  std::list<std::thread> threads_;
  std::vector<Self> finished_;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace

int HttpStatusOf(int32_t code) {
  switch (static_cast<base::Code>(code)) {
    case base::Code::kOk: return 200;
    case base::Code::kInvalidArgument:
    case base::Code::kFailedPrecondition:
    case base::Code::kOutOfRange: return 400;
    case base::Code::kUnauthenticated: return 401;
    case base::Code::kPermissionDenied: return 403;
    case base::Code::kNotFound: return 404;
    case base::Code::kAlreadyExists:
    case base::Code::kAborted: return 409;
    case base::Code::kResourceExhausted: return 429;
    case base::Code::kCanceled: return 499;
    case base::Code::kUnimplemented: return 501;
    case base::Code::kUnavailable: return 503;
    case base::Code::kDeadlineExceeded: return 504;
    default: return 500;
  }
}

void AddHttpRoutes(httplib::Server& server, Service& service) {
  server.new_task_queue = [] { return new ConnectionThreads(); };
  server.set_payload_max_length(kMostRequestBytes);
  // A client that sends nothing for this long loses its connection.
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_timeout(10);
  server.set_keep_alive_max_count(1000);

  server.Post("/api/v1/get", [&service](const httplib::Request& req, httplib::Response& res) {
    Unary<orvane::api::GetRequest, orvane::api::GetResponse>(
        req, res, [&service](const std::string& auth, const auto& request, auto* response) {
          service.Get(auth, request, response);
        });
  });
  server.Post("/api/v1/set", [&service](const httplib::Request& req, httplib::Response& res) {
    Unary<orvane::api::SetRequest, orvane::api::SetResponse>(
        req, res, [&service](const std::string& auth, const auto& request, auto* response) {
          service.Set(auth, request, response);
        });
  });
  server.Post("/api/v1/stream", [&service](const httplib::Request& req, httplib::Response& res) {
    StreamSession session(service, Authorization(req));
    std::string out;
    // The pushing and popping sides take turns here; popping after each
    // push would wait for every commit in turn, so responses are popped
    // only when the session holds many, and at the end.
    size_t pending = 0;
    auto drain = [&](size_t keep) {
      orvane::api::StreamResponse response;
      while (pending > keep && session.Pop(&response)) {
        out += StreamLine(response);
        out += '\n';
        --pending;
      }
    };
    size_t at = 0;
    const std::string& body = req.body;
    while (at < body.size()) {
      size_t end = body.find('\n', at);
      if (end == std::string::npos) end = body.size();
      std::string line = body.substr(at, end - at);
      at = end + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      orvane::api::StreamRequest request;
      base::Status parsed = FromJson(line, &request);
      if (parsed.ok()) {
        session.Push(request);
      } else {
        session.PushFailure(parsed);
      }
      if (++pending >= StreamSession::kMostInFlight) drain(StreamSession::kMostInFlight / 2);
    }
    session.Close();
    drain(0);
    res.status = 200;
    res.set_content(out, "application/x-ndjson");
  });
  server.Get("/api/v1/stats", [&service](const httplib::Request& req, httplib::Response& res) {
    orvane::api::MemoryStats stats;
    base::Status status = service.Stats(Authorization(req), &stats);
    res.status = HttpStatusOf(static_cast<int32_t>(status.code()));
    std::string body;
    if (status.ok()) {
      ToJson(stats, &body);  // numbers and names only: always converts
    } else {
      orvane::api::GetResponse failure;
      ToRpcStatus(status, failure.mutable_status());
      ToJson(failure, &body);
    }
    res.set_content(body, "application/json");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    int32_t code = res.status == 413   ? static_cast<int32_t>(base::Code::kResourceExhausted)
                   : res.status == 404 ? static_cast<int32_t>(base::Code::kNotFound)
                   : res.status == 405 ? static_cast<int32_t>(base::Code::kUnimplemented)
                                       : static_cast<int32_t>(base::Code::kInvalidArgument);
    std::string message = res.status == 413   ? "the request is larger than 16 MiB"
                          : res.status == 404 ? "no such route"
                                              : "bad request";
    res.set_content(
        "{\"status\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}}",
        "application/json");
  });
}

}  // namespace hv::server
