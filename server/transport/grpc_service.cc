// A stream is read by the call's thread and written by one thread of its
// own, so that reading request n + 1 overlaps the commit of request n; gRPC
// allows one read and one write in flight on a stream at once.
//
// The methods are registered by hand, as the generated code registers its
// own, with bytes for messages (gRPC's ByteBuffer handlers).
#include "server/transport/grpc_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/method_handler.h>

#include <thread>
#include <vector>

namespace hv::server {

namespace {

using grpc::ByteBuffer;

constexpr char kGet[] = "/orvane.api.CalyxorService/Get";
constexpr char kSet[] = "/orvane.api.CalyxorService/Set";
constexpr char kStream[] = "/orvane.api.CalyxorService/Stream";

// Protobuf decodes messages nested up to 100 deep; a request nested deeper
// (every level of selectors is one or two of messages) is decoded once more
// with room up to kDeepestDecoded, only to tell "too deep" from "not a
// request". Beyond that it is not decoded at all: a deeper parse would take
// the thread's stack.
constexpr int kProtobufDepth = 100;
constexpr int kDeepestDecoded = 1000;

std::string Authorization(const grpc::ServerContext* context) {
  const auto& metadata = context->client_metadata();
  auto it = metadata.find("authorization");
  if (it == metadata.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

base::Status Decode(const ByteBuffer& buffer, google::protobuf::Message* message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return HV_INVALID_ARGUMENT("the request could not be read");
  std::string bytes;
  for (const grpc::Slice& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  auto parse = [&](int depth) {
    google::protobuf::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    coded.SetRecursionLimit(depth);
    message->Clear();
    return message->ParseFromCodedStream(&coded);
  };
  if (parse(kProtobufDepth)) return base::OkStatus();
  bool deep = parse(kDeepestDecoded);
  message->Clear();
  if (deep) {
    return HV_RESOURCE_EXHAUSTED(
        "the %s nests deeper than %d levels of messages (selectors and producers nest at most %d)",
        message->GetTypeName().c_str(), kProtobufDepth, kMaxNesting);
  }
  return HV_INVALID_ARGUMENT("the request does not decode as a %s", message->GetTypeName().c_str());
}

ByteBuffer Encode(const google::protobuf::Message& message) {
  ByteBuffer buffer;
  bool own = false;
  grpc::Status status =
      grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &buffer, &own);
  (void)status;  // only a message beyond 2 GiB fails; responses are bounded far below
  return buffer;
}

template <typename Request, typename Response, typename Call>
grpc::Status Unary(grpc::ServerContext* context, const ByteBuffer* in, ByteBuffer* out, Call call) {
  Request request;
  Response response;
  base::Status decoded = Decode(*in, &request);
  if (decoded.ok()) {
    call(Authorization(context), request, &response);
  } else {
    ToRpcStatus(decoded, response.mutable_status());
  }
  if (response.status().code() == 0) *out = Encode(response);
  return ToGrpcStatus(response.status());
}

}  // namespace

grpc::Status ToGrpcStatus(const google::rpc::Status& status) {
  if (status.code() == 0) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message(),
                      status.SerializeAsString());
}

GrpcService::GrpcService(hv::server::Service& service) : service_(service) {
  using grpc::internal::RpcMethod;
  using grpc::internal::RpcServiceMethod;
  AddMethod(new RpcServiceMethod(
      kGet, RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<GrpcService, ByteBuffer, ByteBuffer>(
          [](GrpcService* self, grpc::ServerContext* context, const ByteBuffer* in,
             ByteBuffer* out) { return self->Get(context, in, out); },
          this)));
  AddMethod(new RpcServiceMethod(
      kSet, RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<GrpcService, ByteBuffer, ByteBuffer>(
          [](GrpcService* self, grpc::ServerContext* context, const ByteBuffer* in,
             ByteBuffer* out) { return self->Set(context, in, out); },
          this)));
  AddMethod(new RpcServiceMethod(
      kStream, RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<GrpcService, ByteBuffer, ByteBuffer>(
          [](GrpcService* self, grpc::ServerContext* context,
             grpc::ServerReaderWriter<ByteBuffer, ByteBuffer>* stream) {
            return self->Stream(context, stream);
          },
          this)));
}

grpc::Status GrpcService::Get(grpc::ServerContext* context, const ByteBuffer* request,
                              ByteBuffer* response) {
  return Unary<orvane::api::GetRequest, orvane::api::GetResponse>(
      context, request, response,
      [this](const std::string& auth, const auto& in, auto* out) { service_.Get(auth, in, out); });
}

grpc::Status GrpcService::Set(grpc::ServerContext* context, const ByteBuffer* request,
                              ByteBuffer* response) {
  return Unary<orvane::api::SetRequest, orvane::api::SetResponse>(
      context, request, response,
      [this](const std::string& auth, const auto& in, auto* out) { service_.Set(auth, in, out); });
}

grpc::Status GrpcService::Stream(grpc::ServerContext* context,
                                 grpc::ServerReaderWriter<ByteBuffer, ByteBuffer>* stream) {
  StreamSession session(service_, Authorization(context));
  bool broken = false;
  std::thread writer([&] {
    orvane::api::StreamResponse response;
    while (session.Pop(&response)) {
      if (!broken && !stream->Write(Encode(response)))
        broken = true;  // the client went away: drain
    }
  });
  ByteBuffer bytes;
  orvane::api::StreamRequest request;
  while (!context->IsCancelled() && stream->Read(&bytes)) {
    base::Status decoded = Decode(bytes, &request);
    if (decoded.ok()) {
      session.Push(request);
    } else {
      session.PushFailure(decoded);
    }
  }
  session.Close();
  writer.join();
  if (context->IsCancelled())
    return grpc::Status(grpc::StatusCode::CANCELLED, "the stream was cancelled");
  return grpc::Status::OK;
}

grpc::Status GrpcAdmin::Stats(grpc::ServerContext* context, const google::protobuf::Empty*,
                              orvane::api::MemoryStats* response) {
  google::rpc::Status status;
  ToRpcStatus(service_.Stats(Authorization(context), response), &status);
  return ToGrpcStatus(status);
}

}  // namespace hv::server
