// CalyxorService over HTTP, on the routes of the schema's google.api.http
// annotations: POST /api/v1/get, /api/v1/set (one message in protobuf JSON
// each way) and /api/v1/stream (newline-delimited JSON requests, answered
// by newline-delimited JSON responses in order). The HTTP status is the
// usual mapping of the response's gRPC code (docs/service.md).
#ifndef HV_SERVER_TRANSPORT_HTTP_ROUTES_H_
#define HV_SERVER_TRANSPORT_HTTP_ROUTES_H_

#include <httplib.h>

#include "server/transport/service.h"

namespace hv::server {

// The largest request body (and stream line) the routes take.
inline constexpr size_t kMostRequestBytes = size_t{16} << 20;

// Registers the routes and the server's limits (body size, timeouts for
// silent clients) on `server`.
void AddHttpRoutes(httplib::Server& server, Service& service);

// The HTTP status for a gRPC code.
int HttpStatusOf(int32_t code);

}  // namespace hv::server

#endif  // HV_SERVER_TRANSPORT_HTTP_ROUTES_H_
