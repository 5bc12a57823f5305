#include <cctype>
#include <climits>

#include "app/AppDelegate.h"

namespace qv {

int64_t integerValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  if (negative)
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(value);
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

OptionScan scanOptions(const std::vector<std::string>& arguments) {
  OptionScan scan;
  size_t i = 0;
  while (i < arguments.size()) {
    const std::string& word = arguments[i];
    if (word == "-h" || word == "--help") {
      scan.help = true;
      return scan;
    }
    if (word == "--version") {
      scan.version = true;
      return scan;
    }
    if (word == "-readonly" || word == "-tls") {
      (word == "-tls" ? scan.options.tls : scan.options.readOnly) = true;
      ++i;
      continue;
    }
    std::string* target = nullptr;
    bool isPort = false;
    if (word == "-port") {
      isPort = true;
    } else if (word == "-root") {
      target = &scan.options.documentRoot;
    } else if (word == "-user") {
      target = &scan.options.user;
    } else if (word == "-pwd") {
      target = &scan.options.password;
    } else if (word == "-pwdfile") {
      target = &scan.options.passwordFile;
    } else if (word == "-cert") {
      target = &scan.options.certificateFile;
    } else if (word == "-key") {
      target = &scan.options.keyFile;
    } else if (word == "-accesslog") {
      target = &scan.options.accessLogFile;
    } else {
      ++i;
      continue;
    }
    ++i;
    if (i >= arguments.size()) {
      scan.error = "option " + word + " needs a value";
      return scan;
    }
    // The value element is examined again as a possible option word.
    if (arguments[i].empty()) {
      // An empty value is the same as not giving the option.
    } else if (isPort) {
      scan.options.port = integerValue(arguments[i]);
    } else {
      *target = arguments[i];
    }
  }
  if (scan.options.certificateFile.empty() != scan.options.keyFile.empty())
    scan.error = "options -cert and -key must be given together";
  return scan;
}

std::string usageText(const std::string& programName) {
  return "usage: " + programName +
         " [-root DIR] [-port N] [-user NAME] [-pwd PASSWORD | -pwdfile FILE]\n"
         "       [-tls] [-cert FILE -key FILE] [-readonly] [-accesslog FILE]\n"
         "\n"
         "Shares DIR over WebDAV on TCP port N (0: any free port) and announces it on the\n"
         "local network. Every request must carry HTTP Digest credentials for NAME and\n"
         "PASSWORD; without them no request is served. Over HTTPS (-tls, or -cert and\n"
         "-key) Basic credentials are accepted as well.\n"
         "\n"
         "  -root DIR       folder to share (default ~/Sites)\n"
         "  -port N         TCP port (default 8080)\n"
         "  -user NAME      the user name clients must present\n"
         "  -pwd PASSWORD   the password clients must present (visible to local users\n"
         "                  in the process list: prefer -pwdfile or QUORVALIS_PASSWORD)\n"
         "  -pwdfile FILE   read the password from the first line of FILE\n"
         "  -tls            serve HTTPS; without -cert and -key, with a self-signed\n"
         "                  certificate made on first use and kept in\n"
         "                  $XDG_CONFIG_HOME/quorvalis/tls (default ~/.config/quorvalis/tls);\n"
         "                  its SHA-256 fingerprint is printed under the addresses\n"
         "  -cert FILE      serve HTTPS with this PEM certificate (chain); needs -key\n"
         "  -key FILE       the PEM private key of the certificate (unencrypted)\n"
         "  -readonly       share for reading only: listing and download; every method\n"
         "                  that would change the share is answered 403 Forbidden\n"
         "  -accesslog FILE append a line per request to FILE (- for standard output)\n"
         "                  in the combined log format plus the microseconds taken;\n"
         "                  SIGHUP opens FILE again (after log rotation moved it)\n"
         "  -h, --help      show this text\n"
         "  --version       show the version and the library versions\n"
         "\n"
         "Environment: QUORVALIS_PASSWORD holds the password when neither -pwd nor\n"
         "-pwdfile is given. QUORVALIS_INTERFACE limits listening to one address or\n"
         "interface (for example 127.0.0.1). QUORVALIS_READONLY=1 is -readonly and\n"
         "QUORVALIS_TLS=1 is -tls. The server runs until SIGINT or SIGTERM.\n";
}

}  // namespace qv
