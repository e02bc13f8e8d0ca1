// The config file is read with protobuf's JSON conversion into one message
// of two fields, `memory` (MemoryOpt) and `logger` (LoggerConfig), so the
// parts are the schema's own messages with their JSON names and enum names,
// and an unknown key is refused. That message is described at run time over
// the generated pool rather than compiled, so the config file's shape lives
// here beside its reader.
//
// It was read through google.protobuf.Struct before: Struct keeps every JSON
// number as a double, so a 64-bit seed written as a number (`"seed1":
// 18364758544493064721`) lost its low bits silently and the memory answered
// with another domain.
#include "server/app/config.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <utility>

namespace hv::server {

namespace {

base::StatusOr<std::string> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return HV_INVALID_ARGUMENT("cannot read the %s %s", what, path.c_str());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The message of the whole file, or null when it cannot be described (it
// always can: its parts are compiled into the program).
const google::protobuf::Descriptor* ConfigFileDescriptor() {
  using google::protobuf::FieldDescriptorProto;
  static const google::protobuf::Descriptor* const descriptor = [] {
    static google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::generated_pool());
    google::protobuf::FileDescriptorProto file;
    file.set_name("hv/server/config_file.proto");
    file.set_package("hv.server");
    file.set_syntax("proto3");
    google::protobuf::DescriptorProto* message = file.add_message_type();
    message->set_name("ConfigFile");
    int number = 0;
    for (const auto& [name, type] :
         {std::pair{"memory", orvane::api::MemoryOpt::descriptor()},
          std::pair{"logger", orvane::api::LoggerConfig::descriptor()}}) {
      file.add_dependency(type->file()->name());
      FieldDescriptorProto* field = message->add_field();
      field->set_name(name);
      field->set_json_name(name);
      field->set_number(++number);
      field->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      field->set_type(FieldDescriptorProto::TYPE_MESSAGE);
      field->set_type_name("." + type->full_name());
    }
    const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
    return built != nullptr ? built->message_type(0) : nullptr;
  }();
  return descriptor;
}

}  // namespace

base::Status ParseConfigJson(const std::string& text, ServerConfig& config) {
  const google::protobuf::Descriptor* descriptor = ConfigFileDescriptor();
  if (descriptor == nullptr)
    return HV_ERROR(base::Code::kInternal, "config: the file's message is not described");
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> root(factory.GetPrototype(descriptor)->New());
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto parsed = google::protobuf::util::JsonStringToMessage(text, root.get(), options);
  if (!parsed.ok()) {
    return HV_INVALID_ARGUMENT("config: %s (expected a JSON object of memory and logger)",
                               std::string(parsed.message()).c_str());
  }
  // The parts are copied out by their encoding: the dynamic message's
  // fields are of the generated types, but not the generated classes.
  const google::protobuf::Reflection* reflection = root->GetReflection();
  for (const auto& [name, out] :
       {std::pair<const char*, google::protobuf::Message*>{"memory", &config.memory},
        std::pair<const char*, google::protobuf::Message*>{"logger", &config.logger}}) {
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (!reflection->HasField(*root, field)) continue;
    if (!out->ParseFromString(reflection->GetMessage(*root, field).SerializeAsString())) {
      return HV_INVALID_ARGUMENT("config: %s does not convert", name);
    }
  }
  const orvane::api::MemoryOpt& memory = config.memory;
  if (memory.model() == orvane::api::MODEL_UNKNOWN || !orvane::api::Model_IsValid(memory.model())) {
    return HV_INVALID_ARGUMENT(
        "config: memory.model is required (one of MODEL_64K_8BIT ... MODEL_4G_16BIT)");
  }
  if (memory.substrate_opt().gc_interval_secs() < 0 ||
      memory.substrate_opt().index_ttl_secs() < 0) {
    return HV_INVALID_ARGUMENT("config: memory.substrateOpt intervals must not be negative");
  }
  if (!orvane::api::LoggerConfig::LoggingLevel_IsValid(config.logger.level())) {
    return HV_INVALID_ARGUMENT("config: unknown logger level");
  }
  return base::OkStatus();
}

base::Status SplitAddress(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return HV_INVALID_ARGUMENT("address %s: expected HOST:PORT", address.c_str());
  }
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string digits = address.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(digits) > 65535) {
    return HV_INVALID_ARGUMENT("address %s: the port must be 0 to 65535", address.c_str());
  }
  port = std::stoi(digits);
  return base::OkStatus();
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::StatusOr<ServerConfig> ParseServerConfig(const std::vector<std::string>& args) {
  ServerConfig config;
  // The flags that take a value, and where it goes.
  const std::pair<const char*, std::string ServerConfig::*> kValued[] = {
      {"--data", &ServerConfig::data_dir},      {"--grpc", &ServerConfig::grpc_address},
      {"--http", &ServerConfig::http_address},  {"--tokens", &ServerConfig::tokens_file},
      {"--config", &ServerConfig::config_file}, {"--tls-cert", &ServerConfig::tls_cert},
      {"--tls-key", &ServerConfig::tls_key}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--insecure-listen") {
      config.insecure_listen = true;
      continue;
    }
    auto valued = std::find_if(std::begin(kValued), std::end(kValued),
                               [&flag](const auto& entry) { return flag == entry.first; });
    if (valued == std::end(kValued))
      return HV_INVALID_ARGUMENT("unknown argument %s", flag.c_str());
    if (i + 1 >= args.size()) return HV_INVALID_ARGUMENT("%s needs a value", flag.c_str());
    config.*(valued->second) = args[++i];
  }
  if (config.data_dir.empty()) return HV_INVALID_ARGUMENT("--data DIR is required");
  if (config.tokens_file.empty()) return HV_INVALID_ARGUMENT("--tokens FILE is required");
  if (config.config_file.empty()) return HV_INVALID_ARGUMENT("--config FILE is required");
  if (config.grpc_address.empty() && config.http_address.empty()) {
    return HV_INVALID_ARGUMENT(
        "nothing to listen on: give --grpc HOST:PORT, --http HOST:PORT or both");
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    return HV_INVALID_ARGUMENT("--tls-cert and --tls-key go together");
  }
  for (const std::string* address : {&config.grpc_address, &config.http_address}) {
    if (address->empty()) continue;
    std::string host;
    int port = 0;
    HV_RETURN_IF_ERROR(SplitAddress(*address, host, port));
    if (!IsLoopback(host) && config.tls_cert.empty() && !config.insecure_listen) {
      return HV_INVALID_ARGUMENT(
          "%s is not a loopback address: listening there needs --tls-cert and --tls-key, or "
          "--insecure-listen",
          address->c_str());
    }
  }
  HV_ASSIGN_OR_RETURN(std::string text, ReadFile(config.config_file, "config file"));
  HV_RETURN_IF_ERROR(ParseConfigJson(text, config));
  return config;
}

}  // namespace hv::server
