/*
 * Gives tests a scratch folder with helpers that take paths relative to it, plus a whole-file
 * reader and a count of open descriptors. The folder's name is fixed at construction, and the
 * destructor removes the tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"

namespace qv::test {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char templ[] = "/tmp/qvtest.XXXXXX";
  const char* made = ::mkdtemp(templ);
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(file(relative)).parent_path());
  std::ofstream out(file(relative), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempDir::read(const std::string& relative) const {
  return readWholeFile(file(relative));
}

bool TempDir::exists(const std::string& relative) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still exists here.
  return std::filesystem::exists(std::filesystem::symlink_status(file(relative), ec));
}

void TempDir::mkdir(const std::string& relative) const {
  std::filesystem::create_directories(file(relative));
}

int openDescriptorCount() {
  int n = 0;
  // The iterator's own descriptor is listed too, so compare two counts rather than rely on one.
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace qv::test
