// JSON goes through protobuf's own conversion, so the HTTP routes take and
// give exactly the protobuf JSON of the messages, unknown fields refused.
// The stream route reads its whole body before answering: cpp-httplib hands
// a body over once it is complete, which also bounds a stream by the body
// limit.
#include "server/transport/http_routes.h"

#include <google/protobuf/util/json_util.h>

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
    return HV_RESOURCE_EXHAUSTED("a request of %zu bytes; at most %zu", text.size(), kMostRequestBytes);
  }
  JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(text, message, options);
  if (!status.ok()) {
    return base::Status(base::Code::kInvalidArgument, "invalid JSON request: " + std::string(status.message()));
  }
  return base::OkStatus();
}

std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  JsonPrintOptions options;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    // Only a response holding a string that is not UTF-8 (a note stored
    // through gRPC) fails to print; say so rather than send half a message.
    return "{\"status\":{\"code\":13,\"message\":\"the response does not convert to JSON\"}}";
  }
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
  http_response.status = HttpStatusOf(response.status().code());
  http_response.set_content(ToJson(response), "application/json");
}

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
        out += ToJson(response);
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
    if (status.ok()) {
      res.set_content(ToJson(stats), "application/json");
    } else {
      orvane::api::GetResponse failure;
      ToRpcStatus(status, failure.mutable_status());
      res.set_content(ToJson(failure), "application/json");
    }
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    int32_t code = res.status == 413 ? static_cast<int32_t>(base::Code::kResourceExhausted)
                   : res.status == 404 ? static_cast<int32_t>(base::Code::kNotFound)
                   : res.status == 405 ? static_cast<int32_t>(base::Code::kUnimplemented)
                                       : static_cast<int32_t>(base::Code::kInvalidArgument);
    std::string message = res.status == 413 ? "the request is larger than 16 MiB"
                          : res.status == 404 ? "no such route"
                                              : "bad request";
    res.set_content("{\"status\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}}",
                    "application/json");
  });
}

}  // namespace hv::server
