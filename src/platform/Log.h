#pragma once

#include <fmt/format.h>

#include <string>

namespace qv {

enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Verbose = 4 };

// Levelled logging to the console sink. Error lines are written before the
// call returns; the others go through a writer thread so that logging never
// blocks a queue. Each source file sets its own threshold (see the macros).
class Log {
 public:
  static void emit(LogLevel level, std::string message);
  // Writes out every pending line; called before exit and on assertion failure.
  static void flush();
  // Adds the console sink (standard error). Until then nothing is written.
  static void addConsoleSink();
  static bool hasConsoleSink();
  // The console line layout: local time with milliseconds, process name,
  // process and thread identifiers, the message, a line feed.
  static std::string formatLine(const std::string& message);
  // Writes one line in the console layout straight to standard error, outside
  // the levelled facility (the start-up line).
  static void console(const std::string& message);
};

}  // namespace qv

// A source file that logs names its threshold once, after its includes:
//   #define QV_LOG_LEVEL Warn
// (Off, Error, Warn, Info or Verbose); statements above it are dropped at
// compile time. It is a macro rather than a constant so that files batched into
// one unity translation unit keep their own thresholds: the unity build
// undefines it after each file (cmake/UnityBuild.cmake), and a file that
// logs without naming one fails to compile.
#define QV_LOG_AT(level, ...)                                                      \
  do {                                                                             \
    if (static_cast<int>(level) <= static_cast<int>(::qv::LogLevel::QV_LOG_LEVEL)) \
      ::qv::Log::emit(level, ::fmt::format(__VA_ARGS__));                          \
  } while (0)
#define QV_LOG_ERROR(...) QV_LOG_AT(::qv::LogLevel::Error, __VA_ARGS__)
#define QV_LOG_WARN(...) QV_LOG_AT(::qv::LogLevel::Warn, __VA_ARGS__)
#define QV_LOG_INFO(...) QV_LOG_AT(::qv::LogLevel::Info, __VA_ARGS__)
#define QV_LOG_VERBOSE(...) QV_LOG_AT(::qv::LogLevel::Verbose, __VA_ARGS__)
