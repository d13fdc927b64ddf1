#include "foundation/Logger.h"

#include <cstdarg>
#include <cstdio>

namespace quendix {

Logger& Logger::instance() {
  static Logger* logger = new Logger();  // never destroyed: late threads may still log
  return *logger;
}

void Logger::setLevel(int level) { level_.store(level); }

void Logger::logMessage(int level, const char* tag, const char* format, ...) {
  if (level > level_.load()) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (testSink_) testSink_(level, tag, text);
}

void Logger::readEnvironment() {}
void Logger::initLogDirectory() {}
bool Logger::openLogFile() { return false; }
void Logger::startWriterThread() {}
void Logger::shutdown() {}
void Logger::setTestSink(TestSink sink) { testSink_ = std::move(sink); }

}  // namespace quendix
