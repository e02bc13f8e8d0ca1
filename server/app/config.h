// The server's configuration: its command line and its JSON config file.
//
//   hv-memory-server --data DIR [--grpc HOST:PORT] [--http HOST:PORT]
//                    --tokens FILE --config FILE
//                    [--tls-cert FILE --tls-key FILE] [--insecure-listen]
//
// The config file is a JSON object with `memory`, a MemoryOpt in protobuf
// JSON (its model is required), and optionally `logger`, a LoggerConfig.
// Unknown keys are refused, so a misspelt option is never silently ignored.
#ifndef HV_SERVER_APP_CONFIG_H_
#define HV_SERVER_APP_CONFIG_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "orvane/api/memory.pb.h"
#include "orvane/api/misc.pb.h"

namespace hv::server {

struct ServerConfig {
  std::string data_dir;
  std::string grpc_address;  // empty: no gRPC
  std::string http_address;  // empty: no HTTP
  std::string tokens_file;
  std::string config_file;
  std::string tls_cert;
  std::string tls_key;
  bool insecure_listen = false;
  orvane::api::MemoryOpt memory;
  orvane::api::LoggerConfig logger;
};

// Reads the arguments (without the program name) and the config file they
// name. Every mistake is InvalidArgument with a message for the user.
base::StatusOr<ServerConfig> ParseServerConfig(const std::vector<std::string>& args);

// Reads the config file's JSON text into `config`.
base::Status ParseConfigJson(const std::string& text, ServerConfig& config);

// Splits "host:port" or "[v6]:port"; the port must be 0 to 65535.
base::Status SplitAddress(const std::string& address, std::string& host, int& port);

// Whether `host` is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);

}  // namespace hv::server

#endif  // HV_SERVER_APP_CONFIG_H_
