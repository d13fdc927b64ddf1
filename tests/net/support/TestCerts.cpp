/*
 * Builds a throwaway certificate chain with OpenSSL and stores it as PEM files. The constructor
 * makes three keys, signs a CA with its own key, signs both server certificates with that CA and
 * writes the files last; it returns at the first failed step, leaving ok() false. The destructor
 * removes the folder in either case, so the paths are valid only while the object lives.
 */
#include "net/support/TestCerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace quendix::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context gives the extension code both certificates; "hash" reads the subject's public key
// from it, so the key must be set before this call. X509_add_ext stores a copy, hence the free
// whether or not it succeeded.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate its own issuer, and issuerKey must then be its own key.
// altNames is used only when isCa is false. The result is null when an extension or the signature
// fails.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 const char* altNames, bool isCa, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a slightly different clock, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 2);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCa) {
    ok &= addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok &= addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok &= addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    ok &= addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok &= addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
    return CertPtr(nullptr, X509_free);
  return cert;
}

bool writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose runs first so that the file is closed even after a failed write, and its own result
  // reports data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCerts::TestCerts() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quendix-certs-XXXXXX").string();
  // mkdtemp fills in the X characters in place. dir_ is set only once the folder exists, so the
  // destructor has nothing to remove after a failure here.
  if (!mkdtemp(pattern.data())) return;
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  serverCert_ = dir_ + "/server.pem";
  serverKey_ = dir_ + "/server.key";
  wrongCert_ = dir_ + "/wrong.pem";
  wrongKey_ = dir_ + "/wrong.key";
  KeyPtr caKey = newKey(), serverKey = newKey(), wrongKey = newKey();
  if (!caKey || !serverKey || !wrongKey) return;
  CertPtr ca = makeCert(caKey.get(), "Quendix Test CA", nullptr, caKey.get(), nullptr, true, 1);
  if (!ca) return;
  CertPtr server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(),
                            "DNS:localhost,IP:127.0.0.1", false, 2);
  CertPtr wrong = makeCert(wrongKey.get(), "wrong.example", ca.get(), caKey.get(),
                           "DNS:wrong.example", false, 3);
  if (!server || !wrong) return;
  ok_ = writeCert(caFile_, ca.get()) && writeCert(serverCert_, server.get()) &&
        writeKey(serverKey_, serverKey.get()) && writeCert(wrongCert_, wrong.get()) &&
        writeKey(wrongKey_, wrongKey.get());
}

TestCerts::~TestCerts() {
  if (dir_.empty()) return;
  // Taking an error code keeps remove_all from throwing out of the destructor when the removal
  // fails.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quendix::test
