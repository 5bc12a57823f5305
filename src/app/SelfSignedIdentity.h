#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// Where "-tls" without "-cert" keeps its pair: $XDG_CONFIG_HOME/quorvalis/tls
// when that variable holds an absolute path, else ~/.config/quorvalis/tls.
// Empty when neither variable gives a place.
std::string selfSignedIdentityFolder(const char* xdgConfigHome, const char* home);

struct StoredCertificatePair {
  std::string certificateFile;
  std::string keyFile;
  // Made by this call, not found from an earlier start.
  bool created = false;
  // An expired pair was moved aside (to names ending in ".expired") first.
  bool renewed = false;
};

// The self-signed pair in `folder`, made there on first use: an ECDSA P-256
// key and a certificate for `hostNames` and `addresses` (both in the subject
// alternative names), valid for 825 days (the most Apple's systems accept
// for a server certificate) with a random serial. The folder is created with
// mode 700; the key is written with mode 600 from its first byte, and each
// file appears whole under its name or not at all. A pair found there is
// used as it is: whether it is usable is for the loader to say. Only one of
// the two files present is an error, as is a folder that cannot be made or
// written; `error` says which and what to do.
std::optional<StoredCertificatePair> prepareSelfSignedPair(
    const std::string& folder, const std::vector<std::string>& hostNames,
    const std::vector<std::string>& addresses, std::string* error);

}  // namespace qv
