#include <gtest/gtest.h>
#include <openssl/bio.h>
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

struct Pem {
  std::string cert, key;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A fresh self-signed certificate and its PKCS#8 key, as the service is given them.
Pem selfSigned() {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Deleter<X509_free>> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, Deleter<BIO_free>> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Deleter<BIO_free>> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(cert_bio.get()), bioText(key_bio.get())};
}

TEST(GetCertificateTest, AcceptsOnlyAMatchingPemPair) {
  const Pem mine = selfSigned();
  const Pem other = selfSigned();
  ASSERT_TRUE(mine.key.starts_with("-----BEGIN PRIVATE KEY-----"));

  const auto ok = getCertificate({"\n" + mine.cert, "\n" + mine.key, "u", "p"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->cert_pem, "\n" + mine.cert);
  EXPECT_EQ(ok->key_pem, "\n" + mine.key);
  // The server is handed the parsed pair, so it must be this very pair.
  ASSERT_TRUE(ok->cert && ok->key);
  EXPECT_EQ(X509_check_private_key(ok->cert.get(), ok->key.get()), 1);
  std::unique_ptr<BIO, Deleter<BIO_free>> again(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(again.get(), ok->cert.get());
  EXPECT_EQ(bioText(again.get()), mine.cert);

  const struct {
    std::string name, cert, key;
  } kBad[] = {
      {"key of another certificate", mine.cert, other.key},
      {"certificate where the key belongs", mine.cert, mine.cert},
      {"key where the certificate belongs", mine.key, mine.key},
      {"not PEM", "certificate", mine.key},
      {"truncated certificate", mine.cert.substr(0, mine.cert.size() / 2), mine.key},
      {"empty key", mine.cert, ""},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    const auto got = getCertificate({c.cert, c.key, "u", "p"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("tls: ")) << got.error().text();
    // The error text reaches the log: it must not carry the key material.
    EXPECT_EQ(got.error().text().find("PRIVATE KEY-----"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::api
