#include "app/PasswordSource.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv {
namespace {

PasswordLookup readFirstLine(const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return PasswordLookup{{}, "cannot read the password file " + path + ": " + reason};
  };
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return failure(std::strerror(errno));
  char* line = nullptr;
  size_t capacity = 0;
  errno = 0;
  ssize_t length = ::getline(&line, &capacity, file.get());
  int readError = errno;
  std::string text = length > 0 ? std::string(line, static_cast<size_t>(length)) : std::string();
  std::free(line);
  if (length < 0 && readError != 0) return failure(std::strerror(readError));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return failure("its first line is empty");
  return PasswordLookup{text, std::nullopt};
}

}  // namespace

PasswordLookup lookUpPassword(const LaunchOptions& options, const char* environmentValue) {
  if (!options.password.empty()) return PasswordLookup{options.password, std::nullopt};
  if (!options.passwordFile.empty()) return readFirstLine(options.passwordFile);
  if (environmentValue != nullptr) return PasswordLookup{environmentValue, std::nullopt};
  return PasswordLookup{};
}

}  // namespace qv
