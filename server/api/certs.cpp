// The server's certificate: parsed from the PEM settings before anything listens, so a bad pair
// ends the start with the TLS layer's own explanation.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "server/api/server.h"

namespace qv::api {

namespace {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// The oldest queued OpenSSL error, or `fallback` when OpenSSL queued none; clears the queue.
std::string tlsError(std::string_view context, std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text(context);
  if (code == 0) {
    text.append(fallback);
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(buf);
  }
  ERR_clear_error();
  return text;
}

// An encrypted key would otherwise make OpenSSL prompt on the terminal for a pass phrase.
int noPassphrase(char*, int, int, void*) { return -1; }

BioPtr memoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

util::Result<Certificate> getCertificate(const Settings& settings) {
  ERR_clear_error();
  const BioPtr cert_bio = memoryBio(settings.certData);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, noPassphrase, nullptr));
  if (!cert) {
    return util::Error(tlsError("tls: failed to read certificate: ", "no PEM certificate found"));
  }
  const BioPtr key_bio = memoryBio(settings.keyData);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return util::Error(tlsError("tls: failed to read private key: ", "no PEM private key found"));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return util::Error(
        tlsError("tls: private key does not match public key: ", "key values mismatch"));
  }
  return Certificate{settings.certData, settings.keyData,
                     std::shared_ptr<X509>(cert.release(), X509_free),
                     std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
}

}  // namespace qv::api
