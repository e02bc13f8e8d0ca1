// The library's structured logger.
//
// Set up once at load with a sink that discards everything, and offered
// through a small structured-logging interface at the most verbose level.
// The library logs nothing through it today; it exists so that diagnostics
// can be added without changing every caller.
#ifndef HV_BASE_LOGGER_H_
#define HV_BASE_LOGGER_H_

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace base {

enum class LogLevel { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

using LogField = std::pair<std::string_view, std::string_view>;

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(LogLevel level, std::string_view message,
                     std::initializer_list<LogField> fields) = 0;
};

class Logger {
 public:
  explicit Logger(std::unique_ptr<LogSink> sink, LogLevel level)
      : sink_(std::move(sink)), level_(level) {}
  bool Enabled(LogLevel level) const { return level >= level_; }
  void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {}) {
    if (Enabled(level)) sink_->Write(level, message, fields);
  }

 private:
  std::unique_ptr<LogSink> sink_;
  LogLevel level_;
};

// Installs the discarding logger; called once during load.
void InitLogger();
// The process-wide logger (valid after InitLogger).
Logger& GetLogger();

}  // namespace base

#endif  // HV_BASE_LOGGER_H_
