// CalyxorService over gRPC (the synchronous API: one thread per call in
// flight, from gRPC's own pool).
//
// A unary call's transport status is its response's status; a failed call
// also carries the response's google.rpc.Status as the standard binary
// error details (trailer grpc-status-details-bin), since gRPC sends no
// response message with a failure. A stream's transport status is OK unless
// the stream itself breaks: each request's outcome is in its response.
#ifndef HV_SERVER_TRANSPORT_GRPC_SERVICE_H_
#define HV_SERVER_TRANSPORT_GRPC_SERVICE_H_

#include "admin.grpc.pb.h"
#include "orvane/api/calyxor.grpc.pb.h"
#include "server/transport/service.h"

namespace hv::server {

class GrpcService final : public orvane::api::CalyxorService::Service {
 public:
  explicit GrpcService(hv::server::Service& service) : service_(service) {}

  grpc::Status Get(grpc::ServerContext* context, const orvane::api::GetRequest* request,
                   orvane::api::GetResponse* response) override;
  grpc::Status Set(grpc::ServerContext* context, const orvane::api::SetRequest* request,
                   orvane::api::SetResponse* response) override;
  grpc::Status Stream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<orvane::api::StreamResponse, orvane::api::StreamRequest>* stream) override;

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
