#include <cstdlib>
#include <stdexcept>

#include "TestSupport.h"

namespace qv::test {

CertificatePair makeSelfSignedPair(const TempDir& dir, const std::string& name) {
  CertificatePair pair{dir.file(name + "-cert.pem"), dir.file(name + "-key.pem")};
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      pair.keyFile + "' -out '" + pair.certificateFile + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make a self-signed pair");
  return pair;
}

}  // namespace qv::test
