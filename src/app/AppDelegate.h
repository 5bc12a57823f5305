#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class AccessLog;
class HTTPServer;
class TlsIdentity;

// The values the command line sets.
struct LaunchOptions {
  std::string documentRoot = "~/Sites";
  int64_t port = 8080;
  std::string user;
  std::string password;
  // "-pwdfile": a file whose first line is the password; read at start-up.
  std::string passwordFile;
  // PEM files of the TLS certificate (chain) and its key; both or neither.
  std::string certificateFile;
  std::string keyFile;
  // "-accesslog": where a line per request goes ("-": standard output).
  std::string accessLogFile;
  // "-readonly": clients may list and download, nothing else.
  bool readOnly = false;
  // "-tls": HTTPS; without certificateFile, with a self-signed certificate
  // made on first use and kept in the user's configuration folder.
  bool tls = false;
};

// The outcome of scanning the command line: options to start with, or a
// request for help or for the version, or a usage error (an option word with
// no value after it, or only one of "-cert" and "-key").
struct OptionScan {
  LaunchOptions options;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;
};

// Scans the full argument list (program path first) for "-port", "-root",
// "-user", "-pwd", "-pwdfile", "-cert", "-key" and "-accesslog", and the
// switches "-readonly" and "-tls", which take no value; a value element is
// itself examined as an option word in its turn, and a later occurrence
// replaces an earlier one.
OptionScan scanOptions(const std::vector<std::string>& arguments);
// The "-port" value as a signed 64-bit integer: leading white space, an
// optional sign, decimal digits up to the first other character; no digits: 0.
int64_t integerValue(const std::string& text);
std::string usageText(const std::string& programName);

// Starts the server from the command line and stops it at termination.
class AppDelegate {
 public:
  // False when the server cannot be set up at all (an unusable TLS
  // certificate or key); the reason has been logged and the process should
  // exit with status 1.
  bool applicationDidFinishLaunching(const LaunchOptions& options);
  void applicationWillTerminate();
  // SIGHUP: files the server appends to are opened again by name, so that
  // log rotation can move them away.
  void reopenLogFiles();
  const std::shared_ptr<HTTPServer>& httpServer() const { return httpServer_; }

 private:
  // After the start-up line, on standard output: where clients find the
  // share, the certificate's fingerprint over TLS, and a QR code of the
  // first address when a person is watching.
  void printClientAddresses(bool secure, const std::string& fingerprint);
  // "-tls" without a pair given: the self-signed pair in the user's
  // configuration folder, made there on first use. Null when it cannot be
  // had; the reason has been logged.
  std::shared_ptr<TlsIdentity> loadSelfSignedIdentity();

  std::shared_ptr<HTTPServer> httpServer_;
  std::shared_ptr<AccessLog> accessLog_;
};

}  // namespace qv
