/*
 * Builds throwaway certificate authorities for tests: each has an EC P-256 key and a self-signed
 * CA certificate, and signs short-lived server certificates that it hands back as PEM. Create
 * makes a fresh authority and Load rebuilds one from a PEM certificate and key pair. Both fill a
 * shared Impl whose key, certificate and serial counter Issue then uses. TrustedTestCA keeps one
 * process-wide authority and points gRPC's default root file at its certificate.
 */
#include "testsupport/peer/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace strova::testsupport {
namespace {

// Runs the writer into a memory BIO and copies the BIO's buffer into a string before freeing it,
// because data points into BIO-owned memory. The writer's return value is not checked.
std::string PemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  return PemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
}

std::string KeyPem(EVP_PKEY* key) {
  return PemOf(
      [](BIO* b, void* k) {
        // With no cipher and no password, the key comes out as unencrypted PEM.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key);
}

// Turns an OpenSSL config string such as "critical,CA:TRUE" into an extension. The issuer lets
// "keyid" find the issuer's key identifier, and the subject lets "hash" hash its key. The built
// extension is freed here whether or not adding it succeeded.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Version 2 encodes X.509 v3. notBefore is one hour in the past so slightly slow clocks still
// accept the certificate, and notAfter is 7 * 24 * 3600 = 604800 seconds ahead. The caller sets
// the issuer, extensions and signature.
X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Starts at 2 because Create gives the CA certificate serial 1. It is mutable so the const Issue
  // can advance it.
  mutable long next_serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::~TestCA() = default;

// Signing comes last because the signature covers the issuer name and every extension added before
// it.
Result<std::unique_ptr<TestCA>> TestCA::Create(const std::string& name) {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->impl_ = std::make_unique<Impl>();
  Impl& im = *ca->impl_;
  im.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (im.key == nullptr) return Error::New("test CA: key generation failed");
  im.cert = NewCert(im.key, name, 1);
  X509_set_issuer_name(im.cert, X509_get_subject_name(im.cert));
  if (!AddExt(im.cert, im.cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(im.cert, im.cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(im.cert, im.cert, NID_subject_key_identifier, "hash") ||
      X509_sign(im.cert, im.key, EVP_sha256()) == 0) {
    return Error::New("test CA: self-signing failed");
  }
  ca->cert_pem_ = CertPem(im.cert);
  return ca;
}

Result<std::unique_ptr<TestCA>> TestCA::Load(const std::string& cert_pem,
                                            const std::string& key_pem) {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->impl_ = std::make_unique<Impl>();
  Impl& im = *ca->impl_;
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  im.cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  im.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Both reads finish before either check, and the Impl destructor frees whichever one loaded.
  if (im.cert == nullptr) return Error::New("test CA: the certificate cannot be read");
  if (im.key == nullptr) return Error::New("test CA: the key cannot be read");
  if (X509_check_private_key(im.cert, im.key) != 1) {
    return Error::New("test CA: the key does not belong to the certificate");
  }
  // Serials above any this authority may have issued before (one per second
  // of the clock), so a client never sees two certificates with one serial.
  im.next_serial = static_cast<long>(time(nullptr));
  ca->cert_pem_ = CertPem(im.cert);
  return ca;
}

std::string TestCA::key_pem() const { return KeyPem(impl_->key); }

// Returns true only if the CA's notAfter is later than now plus seconds. For example, seconds =
// 3600 against a CA expiring in 30 minutes gives false.
bool TestCA::ValidFor(long seconds) const {
  time_t when = time(nullptr) + seconds;
  return X509_cmp_time(X509_get0_notAfter(impl_->cert), &when) > 0;
}

Result<ServerCertificate> TestCA::Issue(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ips) const {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return Error::New("test CA: key generation failed");
  // For dns_names {"a","b"} and no IPs, san becomes "DNS:a,DNS:b". When san is empty, the
  // extension is skipped.
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509* cert = NewCert(key, dns_names.empty() ? "test peer" : dns_names[0], impl_->next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  bool ok = AddExt(cert, impl_->cert, NID_basic_constraints, "CA:FALSE") &&
            AddExt(cert, impl_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExt(cert, impl_->cert, NID_ext_key_usage, "serverAuth") &&
            AddExt(cert, impl_->cert, NID_authority_key_identifier, "keyid") &&
            (san.empty() || AddExt(cert, impl_->cert, NID_subject_alt_name, san)) &&
            X509_sign(cert, impl_->key, EVP_sha256()) != 0;
  // The certificate and key are freed on both paths, and out is returned only when every step
  // succeeded.
  ServerCertificate out;
  if (ok) {
    out.cert_pem = CertPem(cert);
    out.key_pem = KeyPem(key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Error::New("test CA: issuing failed");
  return out;
}

const TestCA& TrustedTestCA() {
  // The lambda runs once, on the first call. Any failure aborts the process. The authority is
  // released and never freed, so the returned reference stays valid until exit.
  static const TestCA* ca = [] {
    auto [made, err] = TestCA::Create("strova test roots");
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::abort();
    }
    char path[] = "/tmp/strova-test-roots-XXXXXX";
    // mkstemp replaces the XXXXXX in path in place with a unique name.
    int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, made->cert_pem().data(), made->cert_pem().size()) < 0) std::abort();
    ::close(fd);
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", path, 1);
    // gRPC reads the file once, at the first TLS credentials; remove it when
    // the process ends.
    static std::string file = path;
    // atexit takes a plain function pointer, so the lambda captures nothing and reaches the path
    // through the static file.
    std::atexit([] { ::unlink(file.c_str()); });
    return made.release();
  }();
  return *ca;
}

}  // namespace strova::testsupport
