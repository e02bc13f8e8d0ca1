// A small logger of our own: the schema's LoggerConfig asks for size and
// age rotation, which is a few renames, and a logging library would be one
// more dependency for the wheel to carry.
#include "server/app/logger.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace hv::server {

namespace {

const char* LevelName(Logger::Level level) {
  switch (level) {
    case orvane::api::LoggerConfig::DEBUG: return "DEBUG";
    case orvane::api::LoggerConfig::INFO: return "INFO ";
    case orvane::api::LoggerConfig::WARN: return "WARN ";
    case orvane::api::LoggerConfig::ERROR: return "ERROR";
    case orvane::api::LoggerConfig::DPANIC: return "DPANIC";
    case orvane::api::LoggerConfig::PANIC: return "PANIC";
    case orvane::api::LoggerConfig::FATAL: return "FATAL";
    default: return "?";
  }
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return std::string(text) + base::Format(".%03dZ", millis);
}

// A message on one line whatever it holds: control characters (a newline
// in a name a client sent, say) are written as \xNN, so that no message can
// forge or split a line of the log.
std::string OneLine(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += base::Format("\\x%02x", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::StatusOr<std::unique_ptr<Logger>> Logger::Open(const orvane::api::LoggerConfig& config) {
  if (!orvane::api::LoggerConfig::LoggingLevel_IsValid(config.level())) {
    return HV_INVALID_ARGUMENT("logger: unknown level %d", static_cast<int>(config.level()));
  }
  // Each rotation renames every backup: a bound keeps it a few renames.
  if (config.max_backups() > static_cast<uint32_t>(kMostBackups)) {
    return HV_INVALID_ARGUMENT("logger: max_backups %u is above %d", config.max_backups(),
                               kMostBackups);
  }
  std::unique_ptr<Logger> logger(new Logger(config));
  if (!config.log_file().empty()) {
    logger->file_ = std::fopen(config.log_file().c_str(), "ae");
    if (logger->file_ == nullptr) {
      return HV_INVALID_ARGUMENT("logger: cannot open %s: %s", config.log_file().c_str(),
                                 std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fileno(logger->file_), &info) == 0) logger->written_ = info.st_size;
  }
  return logger;
}

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

void Logger::Log(Level level, const std::string& message) {
  if (!Enabled(level)) return;
  std::string line = Now() + " " + LevelName(level) + " " + OneLine(message) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  FILE* out = file_ != nullptr ? file_ : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (file_ == nullptr) return;
  written_ += static_cast<int64_t>(line.size());
  if (config_.max_size_in_mb() > 0 && written_ >= int64_t{config_.max_size_in_mb()} << 20)
    RotateLocked();
}

void Logger::RotateLocked() {
  const std::string& path = config_.log_file();
  std::fclose(file_);
  file_ = nullptr;
  int keep = static_cast<int>(config_.max_backups());
  if (keep == 0) {
    std::remove(path.c_str());
  } else {
    std::remove((path + "." + std::to_string(keep)).c_str());
    for (int i = keep - 1; i >= 1; --i) {
      std::rename((path + "." + std::to_string(i)).c_str(),
                  (path + "." + std::to_string(i + 1)).c_str());
    }
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  if (config_.max_age_in_days() > 0) {
    std::time_t oldest = std::time(nullptr) - std::time_t{config_.max_age_in_days()} * 86400;
    for (int i = 1; i <= keep; ++i) {
      std::string backup = path + "." + std::to_string(i);
      struct stat info {};
      if (stat(backup.c_str(), &info) == 0 && info.st_mtime < oldest) std::remove(backup.c_str());
    }
  }
  file_ = std::fopen(path.c_str(), "ae");
  written_ = 0;
}

}  // namespace hv::server
