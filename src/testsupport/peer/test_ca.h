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
  ~TestCA();

  const std::string& cert_pem() const { return cert_pem_; }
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
