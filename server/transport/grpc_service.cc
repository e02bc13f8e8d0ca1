// A stream is read by the call's thread and written by one thread of its
// own, so that reading request n + 1 overlaps the commit of request n; gRPC
// allows one read and one write in flight on a stream at once.
#include "server/transport/grpc_service.h"

#include <thread>

namespace hv::server {

namespace {

std::string Authorization(const grpc::ServerContext* context) {
  const auto& metadata = context->client_metadata();
  auto it = metadata.find("authorization");
  if (it == metadata.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

grpc::Status ToGrpcStatus(const google::rpc::Status& status) {
  if (status.code() == 0) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message(), status.SerializeAsString());
}

grpc::Status GrpcService::Get(grpc::ServerContext* context, const orvane::api::GetRequest* request,
                              orvane::api::GetResponse* response) {
  service_.Get(Authorization(context), *request, response);
  return ToGrpcStatus(response->status());
}

grpc::Status GrpcService::Set(grpc::ServerContext* context, const orvane::api::SetRequest* request,
                              orvane::api::SetResponse* response) {
  service_.Set(Authorization(context), *request, response);
  return ToGrpcStatus(response->status());
}

grpc::Status GrpcService::Stream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<orvane::api::StreamResponse, orvane::api::StreamRequest>* stream) {
  StreamSession session(service_, Authorization(context));
  bool broken = false;
  std::thread writer([&] {
    orvane::api::StreamResponse response;
    while (session.Pop(&response)) {
      if (!broken && !stream->Write(response)) broken = true;  // the client went away: drain
    }
  });
  orvane::api::StreamRequest request;
  while (!context->IsCancelled() && stream->Read(&request)) session.Push(request);
  session.Close();
  writer.join();
  if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "the stream was cancelled");
  return grpc::Status::OK;
}

grpc::Status GrpcAdmin::Stats(grpc::ServerContext* context, const google::protobuf::Empty*,
                              orvane::api::MemoryStats* response) {
  google::rpc::Status status;
  ToRpcStatus(service_.Stats(Authorization(context), response), &status);
  return ToGrpcStatus(status);
}

}  // namespace hv::server
