// The server's log: one line per event,
//
//   2026-12-17T18:02:11.512Z INFO  grpc listening on 127.0.0.1:40117
//
// on standard error, or in `log_file` with rotation by size (the file is
// renamed <file>.1, older ones shift up, at most `max_backups` kept) and by
// age (backups older than `max_age_in_days` are deleted at each rotation),
// as LoggerConfig asks. Messages never contain tokens: callers log what a
// request did, not its credentials.
//
// A message is written on one line: its control characters (newlines
// included) are escaped as \xNN.
//
// Thread-safety: Log() may be called from any thread.
#ifndef HV_SERVER_APP_LOGGER_H_
#define HV_SERVER_APP_LOGGER_H_

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/status.h"
#include "orvane/api/misc.pb.h"

namespace hv::server {

class Logger {
 public:
  // The most backups a configuration may keep.
  static constexpr int kMostBackups = 1000;

  using Level = orvane::api::LoggerConfig::LoggingLevel;

  // Checks the configuration (a log file's directory must exist) and opens
  // the file.
  static base::StatusOr<std::unique_ptr<Logger>> Open(const orvane::api::LoggerConfig& config);
  ~Logger();

  bool Enabled(Level level) const { return level >= config_.level(); }
  void Log(Level level, const std::string& message);
  void Info(const std::string& message) { Log(orvane::api::LoggerConfig::INFO, message); }
  void Warn(const std::string& message) { Log(orvane::api::LoggerConfig::WARN, message); }
  void Error(const std::string& message) { Log(orvane::api::LoggerConfig::ERROR, message); }
  void Debug(const std::string& message) { Log(orvane::api::LoggerConfig::DEBUG, message); }

 private:
  explicit Logger(orvane::api::LoggerConfig config) : config_(std::move(config)) {}
  void RotateLocked();

  orvane::api::LoggerConfig config_;
  std::mutex mu_;
  FILE* file_ = nullptr;  // null: standard error
  int64_t written_ = 0;
};

}  // namespace hv::server

#endif  // HV_SERVER_APP_LOGGER_H_
