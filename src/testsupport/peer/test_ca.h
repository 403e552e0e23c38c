// Certificate authorities made at test time, and the process-wide one that
// TLS clients of the process trust instead of the system's roots.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace strova::testsupport {

struct ServerCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A new authority with its own key (ECDSA P-256, SHA-256 signatures).
  static Result<std::unique_ptr<TestCA>> Create(const std::string& name);
  // An authority kept from an earlier Create (its cert_pem() and key_pem()).
  // Fails unless the key belongs to the certificate.
  static Result<std::unique_ptr<TestCA>> Load(const std::string& cert_pem,
                                              const std::string& key_pem);
  ~TestCA();

  const std::string& cert_pem() const { return cert_pem_; }
  // The authority's private key, for keeping it; a secret.
  std::string key_pem() const;
  // Whether the authority's certificate is still valid `seconds` from now.
  bool ValidFor(long seconds) const;
  // A server certificate for the given DNS names and IP addresses.
  Result<ServerCertificate> Issue(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ips) const;

 private:
  TestCA() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// The authority that every TLS client of this process trusts as its system
// roots. The first call makes it and points gRPC's root store at it, so it
// must come before the process creates any TLS channel credentials.
const TestCA& TrustedTestCA();

}  // namespace strova::testsupport
