// The HTTPS service the point-of-sale page talks to: settings, start-up and serving.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "server/pkg/util/result.h"

namespace qv::api {

// Supplied at start through the environment; never logged or echoed.
struct Settings {
  std::string certData;      // QV_CERT_FILE: PEM certificate, sent without a chain
  std::string keyData;       // QV_KEY_FILE: its PKCS#8 private key
  std::string authUser;      // QV_AUTH_USER
  std::string authPassword;  // QV_AUTH_PASSWORD
};

// Reads the four settings; a missing or empty one (or an unreadable file) is fatal, naming it.
Settings SettingsFromEnvironment();

// Arms the interrupt watcher, creates the registry and starts its first refresh, builds the
// server and serves on localhost:10443. Ends the process through fatal or the interrupt.
[[noreturn]] void StartServer(Settings settings);

// The certificate and key the server presents, checked to be PEM and to belong together.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<X509> cert;  // the two above, parsed
  std::shared_ptr<EVP_PKEY> key;
};
// The error carries the TLS layer's own text.
util::Result<Certificate> getCertificate(const Settings& settings);

}  // namespace qv::api
