// CalyxorService over gRPC (the synchronous API: one thread per call in
// flight, from gRPC's own pool).
//
// A unary call's transport status is its response's status; a failed call
// also carries the response's google.rpc.Status as the standard binary
// error details (trailer grpc-status-details-bin), since gRPC sends no
// response message with a failure. A stream's transport status is OK unless
// the stream itself breaks: each request's outcome is in its response.
//
// The service's methods take their messages as bytes and decode them here,
// so that a request that does not decode is answered like any other bad
// request (INVALID_ARGUMENT, or RESOURCE_EXHAUSTED when it nests deeper than
// protobuf decodes) instead of gRPC's bare INTERNAL, and a stream goes on
// after one such request.
#ifndef HV_SERVER_TRANSPORT_GRPC_SERVICE_H_
#define HV_SERVER_TRANSPORT_GRPC_SERVICE_H_

#include <grpcpp/support/byte_buffer.h>

#include "admin.grpc.pb.h"
#include "orvane/api/calyxor.grpc.pb.h"
#include "server/transport/service.h"

namespace hv::server {

class GrpcService final : public grpc::Service {
 public:
  explicit GrpcService(hv::server::Service& service);

  grpc::Status Get(grpc::ServerContext* context, const grpc::ByteBuffer* request,
                   grpc::ByteBuffer* response);
  grpc::Status Set(grpc::ServerContext* context, const grpc::ByteBuffer* request,
                   grpc::ByteBuffer* response);
  grpc::Status Stream(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream);

 private:
  hv::server::Service& service_;
};

// The server's own calls (hv.memory.Admin).
class GrpcAdmin final : public hv::memory::Admin::Service {
 public:
  explicit GrpcAdmin(hv::server::Service& service) : service_(service) {}
  grpc::Status Stats(grpc::ServerContext* context, const google::protobuf::Empty* request,
                     orvane::api::MemoryStats* response) override;

 private:
  hv::server::Service& service_;
};

// The gRPC status of a response's google.rpc.Status.
grpc::Status ToGrpcStatus(const google::rpc::Status& status);

}  // namespace hv::server

#endif  // HV_SERVER_TRANSPORT_GRPC_SERVICE_H_
