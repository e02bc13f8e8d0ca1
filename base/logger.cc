/*
 * Keeps one process-wide Logger, made on the first InitLogger or GetLogger call, never freed,
 * whose sink drops every record.
 */
#include "base/logger.h"

namespace base {

namespace {

class DiscardSink : public LogSink {
 public:
  void Write(LogLevel, std::string_view, std::initializer_list<LogField>) override {}
};

Logger* logger = nullptr;

}  // namespace

void InitLogger() {
  if (logger == nullptr) logger = new Logger(std::make_unique<DiscardSink>(), LogLevel::kDebug);
}

Logger& GetLogger() {
  InitLogger();
  return *logger;
}

}  // namespace base
