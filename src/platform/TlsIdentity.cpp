#include "platform/TlsIdentity.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace qv {
namespace {

// The reason of the oldest error OpenSSL has queued, then the queue cleared.
std::string openSslReason() {
  unsigned long code = ERR_peek_error();
  std::string reason;
  if (const char* text = code ? ERR_reason_error_string(code) : nullptr) reason = text;
  ERR_clear_error();
  return reason.empty() ? "unknown OpenSSL error" : reason;
}

bool readable(const std::string& path, const char* what, std::string* error) {
  std::ifstream file(path);
  if (file) return true;
  *error = std::string("cannot read the ") + what + " file " + path + ": " + std::strerror(errno);
  return false;
}

EVP_PKEY* readPrivateKey(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return nullptr;
  // An encrypted key would make OpenSSL prompt on the terminal; refuse it instead.
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
}

// Where the context finds the identity whose ticket keys it uses.
int identityIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Fetched once: OpenSSL 3 otherwise looks the cipher up by name on every
// ticket sealed or opened, that is on every handshake.
const EVP_CIPHER* ticketCipher() {
  static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return kCipher;
}

// Seals (enc = 1) or opens a session ticket: AES-256-CBC and HMAC-SHA256
// under the key the ticket names. 0 for a ticket under no key kept (the
// client then shakes hands in full), 2 to replace one (under the previous
// key, or any over TLS 1.3).
int sealOrOpenTicket(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac, int enc) {
  auto* identity =
      static_cast<TlsIdentity*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), identityIndex()));
  const EVP_CIPHER* cipherType = ticketCipher();
  if (!identity || !cipherType) return -1;
  TlsTicketKeys::Key key;
  int result = 1;
  if (enc == 1) {
    key = identity->ticketKeys().current();
    std::memcpy(name, key.name.data(), key.name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipherType)) != 1) return -1;
  } else {
    bool renew = false;
    auto found = identity->ticketKeys().find(name, renew);
    if (!found) return 0;
    key = *found;
    // A TLS 1.3 client may use each ticket once (browsers do): a resumed
    // session gets a fresh one, so that its next visit resumes as well.
    result = renew || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac.data(), key.mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  if (EVP_CipherInit_ex(cipher, cipherType, nullptr, key.cipher.data(), iv, enc) != 1) return -1;
  return result;
}

}  // namespace

std::string TlsIdentity::certificateFingerprint() {
  X509* certificate = SSL_CTX_get0_certificate(context_.native_handle());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TlsIdentity::TlsIdentity() : context_(asio::ssl::context::tls_server) {}

std::shared_ptr<TlsIdentity> TlsIdentity::load(const std::string& certificateFile,
                                               const std::string& keyFile, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!readable(certificateFile, "certificate", error) || !readable(keyFile, "key", error))
    return nullptr;

  // Like the pool's own set-up: no exit-time cleanup, since pool threads may
  // still be inside OpenSSL while the process exits.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  ERR_clear_error();
  auto identity = std::shared_ptr<TlsIdentity>(new TlsIdentity());
  SSL_CTX* ctx = identity->context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation and no compression: neither is needed, both have been
  // the way in for attacks.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The server's order also picks the key exchange of TLS 1.2: the fast,
  // widely offered groups first (as browsers offer them), so a handshake
  // does not cost a P-384 exchange where the client offers X25519.
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  // A session between records holds no record buffers: keep-alive connections
  // mostly wait, and each buffer is some 16 KiB.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Tickets (TLS 1.2 and 1.3) let a client resume without the server keeping
  // anything per session: no cache to grow with the clients.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // One TLS 1.3 ticket per handshake is what a reconnecting client needs (a
  // fresh one comes with every resumption); each more costs a sealing and a
  // send on every full handshake.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_ex_data(ctx, identityIndex(), identity.get());
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, sealOrOpenTicket);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
    *error = "no usable PEM certificate in " + certificateFile + ": " + openSslReason();
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readPrivateKey(keyFile), EVP_PKEY_free);
  if (!key) {
    *error = "no usable PEM private key (unencrypted) in " + keyFile + ": " + openSslReason();
    return nullptr;
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    ERR_clear_error();
    *error = "the private key in " + keyFile + " does not belong to the certificate in " +
             certificateFile;
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    *error = "cannot use the private key in " + keyFile + ": " + openSslReason();
    return nullptr;
  }
  return identity;
}

}  // namespace qv
