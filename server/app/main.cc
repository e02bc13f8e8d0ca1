// hv-memory-server: serves a chunk memory over gRPC and HTTP until SIGTERM
// or SIGINT (see server/app/config.h for its arguments and docs/service.md
// for what it serves).
//
// Start-up: the arguments and config are read, the store is opened and the
// search structures rebuilt from it, both transports bind their ports, and
// only then one line of JSON goes to standard output:
//   {"grpc": "127.0.0.1:40117", "http": "127.0.0.1:40119"}
// Every error before that goes to standard error with exit status 2 (bad
// arguments) or 1 (anything else).
//
// `hv-memory-server --check --data DIR` only checks a store: it opens it
// (which fails while a server holds it), runs the store's integrity check
// and reads every chunk once, prints one line and exits 0 when the store is
// sound, 1 otherwise. Nothing is served and nothing written.
//
// Signals are blocked in every thread and taken by the main thread with
// sigtimedwait, which also wakes it for the expiry collector: no work is
// done in a signal handler.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "hv/core/library_init.h"
#include "server/access/tokens.h"
#include "server/app/config.h"
#include "server/app/logger.h"
#include "server/memory/chunk_memory.h"
#include "server/store/chunk_store.h"
#include "server/transport/grpc_service.h"
#include "server/transport/http_routes.h"

namespace hv::server {
namespace {

// How long a shutdown waits for calls in flight.
constexpr int kShutdownSeconds = 10;
// The most bytes of one gRPC message either way.
constexpr int kMostMessageBytes = 16 << 20;
constexpr int kMostResponseBytes = 64 << 20;

std::string ReadAll(const std::string& path, bool& ok) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  ok = f != nullptr;
  std::string text;
  if (!ok) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int Fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "hv-memory-server: %s\n", message.c_str());
  return code;
}

// The check of --check: the store's own integrity check, then a full scan
// (a damaged row often shows only when read).
int Check(const std::string& dir) {
  auto store = OpenSqliteStore(dir);
  if (!store.ok()) return Fail(store.status().message());
  base::Status sound = (*store)->CheckIntegrity();
  if (!sound.ok()) return Fail(sound.message());
  int64_t chunks = 0;
  int64_t expiring = 0;
  base::Status scanned = (*store)->Scan([&](const StoredChunk& chunk) {
    ++chunks;
    if (chunk.expires != 0) ++expiring;
    return base::OkStatus();
  });
  if (!scanned.ok()) return Fail(scanned.message());
  std::printf("store %s is sound: %lld chunks (%lld of them expire)\n", dir.c_str(),
              static_cast<long long>(chunks), static_cast<long long>(expiring));
  return 0;
}

// Reads `--check --data DIR` (in either order); false when `args` are not
// a check's.
bool CheckArguments(const std::vector<std::string>& args, std::string& dir, std::string& error) {
  bool check = false;
  for (const std::string& arg : args) check = check || arg == "--check";
  if (!check) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check") continue;
    if (args[i] == "--data" && i + 1 < args.size() && dir.empty()) {
      dir = args[++i];
      continue;
    }
    error = "--check takes only --data DIR, not " + args[i];
    return true;
  }
  if (dir.empty()) error = "--check needs --data DIR";
  return true;
}

int Run(const ServerConfig& config) {
  base::Status init = InitLibrary();
  if (!init.ok()) return Fail("the library did not start: " + init.Text());
  auto logger_or = Logger::Open(config.logger);
  if (!logger_or.ok()) return Fail(logger_or.status().message(), 2);
  Logger& log = **logger_or;

  auto tokens = Tokens::Load(config.tokens_file);
  if (!tokens.ok()) return Fail(tokens.status().message(), 2);
  if (tokens->size() == 0) log.Warn("the tokens file holds no token: every call will be refused");

  auto store = OpenSqliteStore(config.data_dir);
  if (!store.ok()) return Fail(store.status().message());
  Model model = static_cast<Model>(config.memory.model());
  auto started = std::chrono::steady_clock::now();
  auto memory = ChunkMemory::Open(std::move(store).value(), model);
  if (!memory.ok()) return Fail(memory.status().message());
  auto counts = (*memory)->Counts(0);
  log.Info(base::Format(
      "memory %s (%s) opened with %lld chunks in %.3f s", config.memory.name().c_str(),
      ModelName(model).c_str(), counts.ok() ? static_cast<long long>(counts->chunks) : -1LL,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));

  Service service(**memory, *tokens, config.memory.seed1(), log);
  bool tls = !config.tls_cert.empty();
  std::string cert, key;
  if (tls) {
    bool ok_cert = false, ok_key = false;
    cert = ReadAll(config.tls_cert, ok_cert);
    key = ReadAll(config.tls_key, ok_key);
    if (!ok_cert || !ok_key) return Fail("cannot read the TLS certificate or key", 2);
  }

  // gRPC.
  GrpcService grpc_service(service);
  GrpcAdmin grpc_admin(service);
  std::unique_ptr<grpc::Server> grpc_server;
  std::string grpc_bound;
  if (!config.grpc_address.empty()) {
    std::string host;
    int port = 0;
    base::Status split = SplitAddress(config.grpc_address, host, port);
    if (!split.ok()) return Fail(split.message(), 2);
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions options;
      options.pem_key_cert_pairs.push_back({key, cert});
      credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    int selected = 0;
    builder.AddListeningPort(Bracketed(host) + ":" + std::to_string(port), credentials, &selected);
    builder.SetMaxReceiveMessageSize(kMostMessageBytes);
    builder.SetMaxSendMessageSize(kMostResponseBytes);
    // A client silent for long is dropped; one that never finishes its
    // stream is held only while it keeps the connection alive.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, 5 * 60 * 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60 * 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
    builder.RegisterService(&grpc_service);
    builder.RegisterService(&grpc_admin);
    grpc_server = builder.BuildAndStart();
    if (!grpc_server || selected == 0)
      return Fail("cannot listen on " + config.grpc_address + " (gRPC)");
    grpc_bound = Bracketed(host) + ":" + std::to_string(selected);
  }

  // HTTP.
  std::unique_ptr<httplib::Server> http_server;
  std::thread http_thread;
  std::string http_bound;
  if (!config.http_address.empty()) {
    std::string host;
    int port = 0;
    base::Status split = SplitAddress(config.http_address, host, port);
    if (!split.ok()) return Fail(split.message(), 2);
    if (tls) {
      http_server =
          std::make_unique<httplib::SSLServer>(config.tls_cert.c_str(), config.tls_key.c_str());
    } else {
      http_server = std::make_unique<httplib::Server>();
    }
    if (!http_server->is_valid())
      return Fail("cannot set up HTTPS with the certificate and key given", 2);
    AddHttpRoutes(*http_server, service);
    int bound = port == 0 ? http_server->bind_to_any_port(host)
                          : (http_server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return Fail("cannot listen on " + config.http_address + " (HTTP)");
    http_bound = Bracketed(host) + ":" + std::to_string(bound);
    http_thread = std::thread([&] { http_server->listen_after_bind(); });
  }

  if (!config.insecure_listen) {
    log.Info("listening" + (grpc_bound.empty() ? "" : " grpc " + grpc_bound) +
             (http_bound.empty() ? "" : " http " + http_bound) + (tls ? " (TLS)" : ""));
  } else {
    log.Warn("listening without TLS beyond loopback (--insecure-listen):" +
             (grpc_bound.empty() ? "" : " grpc " + grpc_bound) +
             (http_bound.empty() ? "" : " http " + http_bound));
  }
  std::string ready = "{";
  if (!grpc_bound.empty()) ready += "\"grpc\": \"" + grpc_bound + "\"";
  if (!http_bound.empty())
    ready += std::string(grpc_bound.empty() ? "" : ", ") + "\"http\": \"" + http_bound + "\"";
  ready += "}\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);

  int gc_seconds = config.memory.substrate_opt().gc_interval_secs();
  if (gc_seconds <= 0) gc_seconds = 60;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  auto next_gc = std::chrono::steady_clock::now() + std::chrono::seconds(gc_seconds);
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_gc - std::chrono::steady_clock::now());
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    timespec timeout{static_cast<time_t>(wait.count() / 1000),
                     static_cast<long>(wait.count() % 1000) * 1000000};
    int signal = sigtimedwait(&stop, nullptr, &timeout);
    if (signal == SIGTERM || signal == SIGINT) {
      log.Info(signal == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
      break;
    }
    if (std::chrono::steady_clock::now() >= next_gc) {
      auto removed = (*memory)->Collect(std::time(nullptr));
      if (!removed.ok()) {
        log.Error("expiry collector: " + removed.status().message());
      } else if (*removed > 0) {
        log.Info(
            base::Format("expiry collector removed %lld chunks", static_cast<long long>(*removed)));
      }
      next_gc = std::chrono::steady_clock::now() + std::chrono::seconds(gc_seconds);
    }
  }

  if (http_server) http_server->stop();
  if (http_thread.joinable()) http_thread.join();
  if (grpc_server) {
    grpc_server->Shutdown(std::chrono::system_clock::now() +
                          std::chrono::seconds(kShutdownSeconds));
    grpc_server->Wait();
  }
  memory->reset();  // finishes the writes handed over, closes the store
  log.Info("stopped");
  return 0;
}

}  // namespace
}  // namespace hv::server

int main(int argc, char** argv) {
  // Before any thread starts: every thread inherits the blocked signals and
  // only the main thread's sigtimedwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string check_dir, check_error;
  if (hv::server::CheckArguments(args, check_dir, check_error)) {
    if (!check_error.empty()) return hv::server::Fail(check_error, 2);
    return hv::server::Check(check_dir);
  }
  auto config = hv::server::ParseServerConfig(args);
  if (!config.ok()) return hv::server::Fail(config.status().message(), 2);
  return hv::server::Run(*config);
}
