#include "app/SelfSignedIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/Uuid.h"
#include "support/FileAttributes.h"

namespace qv {
namespace {

constexpr long kValidDays = 825;
// A little before now, so that a client whose clock is behind still accepts it.
constexpr long kBackdateSeconds = 60 * 60;
constexpr const char* kCertificateName = "cert.pem";
constexpr const char* kKeyName = "key.pem";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string systemError(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

std::string openSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return what + ": " + (reason ? reason : "unknown OpenSSL error");
}

bool exists(const std::string& path) {
  return fileAttributesAtPath(path, FollowLinks::No).has_value();
}

// Creates each missing folder of `path`, the last ones with mode 700.
bool makeFolders(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = systemError("cannot create the folder " + prefix, errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  std::optional<FileAttributes> info = fileAttributesAtPath(path);
  if (!info || !info->isFolder()) {
    *error = path + " is not a folder";
    return false;
  }
  return true;
}

// Writes `text` to `path` with `mode` from the start: a fresh file under a
// temporary name, synced, then renamed over the name.
bool writeAtomically(const std::string& path, const std::string& text, mode_t mode,
                     std::string* error) {
  std::string temporary = path + ".tmp-" + uuidString();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = systemError("cannot create " + temporary, errno);
    return false;
  }
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  int failure = written == text.size() ? 0 : errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    *error = systemError("cannot write " + path, failure);
    return false;
  }
  return true;
}

std::string pemOf(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// "DNS:name,IP:address,...", without names the syntax cannot hold.
std::string alternativeNames(const std::vector<std::string>& hostNames,
                             const std::vector<std::string>& addresses) {
  std::string names;
  auto add = [&](const std::string& kind, const std::string& value) {
    if (value.empty() || value.find_first_of(",\n\r") != std::string::npos) return;
    std::string entry = kind + ":" + value;
    if (names.find(entry) != std::string::npos) return;
    if (!names.empty()) names += ",";
    names += entry;
  };
  for (const auto& host : hostNames) add("DNS", host);
  for (const auto& address : addresses) {
    unsigned char binary[sizeof(in6_addr)];
    bool valid = ::inet_pton(address.find(':') == std::string::npos ? AF_INET : AF_INET6,
                             address.c_str(), binary) == 1;
    if (valid) add("IP", address);
  }
  return names;
}

bool setRandomSerial(X509* certificate) {
  // 159 random bits: positive, at most 20 bytes, as RFC 5280 asks.
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

CertificatePtr makeCertificate(EVP_PKEY* key, const std::vector<std::string>& hostNames,
                               const std::vector<std::string>& addresses) {
  CertificatePtr certificate(X509_new());
  if (!certificate) return nullptr;
  X509* x = certificate.get();
  std::string commonName = "Quorvalis on " + (hostNames.empty() ? "localhost" : hostNames.front());
  if (commonName.size() > 64) commonName.resize(64);  // the longest a common name may be
  X509_NAME* name = X509_get_subject_name(x);
  bool ok = X509_set_version(x, 2) == 1 && setRandomSerial(x) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -kBackdateSeconds) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), kValidDays, 0, nullptr) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
            addExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(x, NID_key_usage, "critical,digitalSignature") &&
            addExtension(x, NID_ext_key_usage, "serverAuth") &&
            addExtension(x, NID_subject_key_identifier, "hash");
  std::string names = alternativeNames(hostNames, addresses);
  if (ok && !names.empty()) ok = addExtension(x, NID_subject_alt_name, names);
  if (!ok || X509_sign(x, key, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

// Whether the certificate at `path` has expired; false when it cannot be
// read (the loader then says what is wrong with it).
bool hasExpired(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return false;
  CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate && X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0;
}

bool createPair(const StoredCertificatePair& pair, const std::vector<std::string>& hostNames,
                const std::vector<std::string>& addresses, std::string* error) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    *error = openSslError("cannot make a key");
    return false;
  }
  CertificatePtr certificate = makeCertificate(key.get(), hostNames, addresses);
  if (!certificate) {
    *error = openSslError("cannot make a certificate");
    return false;
  }
  std::string keyText = pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string certificateText =
      pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  if (keyText.empty() || certificateText.empty()) {
    *error = openSslError("cannot encode the new pair");
    return false;
  }
  // The key first: a certificate on disk always has its key beside it.
  return writeAtomically(pair.keyFile, keyText, 0600, error) &&
         writeAtomically(pair.certificateFile, certificateText, 0644, error);
}

}  // namespace

std::string selfSignedIdentityFolder(const char* xdgConfigHome, const char* home) {
  // The XDG base directory rules ignore a relative value.
  if (xdgConfigHome && xdgConfigHome[0] == '/')
    return std::string(xdgConfigHome) + "/quorvalis/tls";
  if (home && home[0] == '/') return std::string(home) + "/.config/quorvalis/tls";
  return {};
}

std::optional<StoredCertificatePair> prepareSelfSignedPair(
    const std::string& folder, const std::vector<std::string>& hostNames,
    const std::vector<std::string>& addresses, std::string* error) {
  if (folder.empty()) {
    *error = "no folder for the certificate: set HOME or XDG_CONFIG_HOME, or give -cert and -key";
    return std::nullopt;
  }
  if (!makeFolders(folder, error)) return std::nullopt;
  StoredCertificatePair pair{folder + "/" + kCertificateName, folder + "/" + kKeyName};
  bool haveCertificate = exists(pair.certificateFile);
  bool haveKey = exists(pair.keyFile);
  if (haveCertificate != haveKey) {
    *error = "only " + (haveCertificate ? pair.certificateFile : pair.keyFile) +
             " is there, without its " + (haveCertificate ? "key " : "certificate ") +
             (haveCertificate ? pair.keyFile : pair.certificateFile) +
             "; remove it to have a new pair made";
    return std::nullopt;
  }
  if (haveCertificate && hasExpired(pair.certificateFile)) {
    // Kept, not overwritten: someone may want to see what was trusted before.
    for (const std::string* file : {&pair.certificateFile, &pair.keyFile}) {
      if (::rename(file->c_str(), (*file + ".expired").c_str()) != 0) {
        *error = systemError("cannot move the expired " + *file + " aside", errno);
        return std::nullopt;
      }
    }
    pair.renewed = true;
    haveCertificate = false;
  }
  if (!haveCertificate) {
    if (!createPair(pair, hostNames, addresses, error)) return std::nullopt;
    pair.created = true;
  }
  return pair;
}

}  // namespace qv
