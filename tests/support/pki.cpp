// Test PKI made at test time, plus small filesystem and socket helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_service.h"

namespace fakesvc {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a false result into a runtime_error prefixed "pki: ". The condition is an ordinary
// argument, so calls written inside it have already run and their side effects count.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "EC key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax: a leading "critical," marks the extension critical,
// and commas separate list items.
void add_ext(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so ours is freed here, before the check that may throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

// The validity bounds are offsets in seconds from the moment of creation. By default a certificate
// is valid from an hour ago, which tolerates small clock differences, until ten days ahead.
struct CertParams {
  std::string cn;
  bool is_ca = false;
  std::string san;  // empty for CAs
  long not_before_s = -3600;
  long not_after_s = 10L * 24 * 3600;
};

// Signs with issuer/issuer_key, or self-signs when issuer is null.
CertPtr make_cert(EVP_PKEY *key, const CertParams &params, X509 *issuer, EVP_PKEY *issuer_key) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509 *x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  check(X509_set_version(x, 2) == 1, "version");

  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  serial_bytes[0] &= 0x7f;  // keep it positive
  BIGNUM *bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(bn);

  check(X509_gmtime_adj(X509_getm_notBefore(x), params.not_before_s) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), params.not_after_s) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "pubkey");

  // This points into the certificate, so the entries added below change its subject directly. They
  // must be in place before the issuer name is set, because a self-signed certificate copies its
  // issuer from here.
  X509_NAME *name = X509_get_subject_name(x);
  const auto add_name = [&](const char *field, const std::string &value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                     0) == 1,
          "subject");
  };
  add_name("O", "velomet test");
  add_name("CN", params.cn);
  check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to take key identifiers from. A
  // self-signed certificate is its own issuer, so x fills both roles.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (params.is_ca) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, params.san);
  }
  // The order matters for a self-signed CA: its authority identifier is read from the subject
  // identifier added here. "always" makes a missing one an error. The hash is of the public key,
  // so that had to be set earlier.
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");

  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test for more than zero.
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void write_cert(const std::string &path, X509 *cert) {
  FILE *f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open cert file");
  const int ok = PEM_write_X509(f, cert);
  // fclose runs first, so the file is closed even when the PEM write failed, and an error while
  // flushing is caught too.
  check(std::fclose(f) == 0 && ok == 1, "write cert");
}

void write_key(const std::string &path, EVP_PKEY *key) {
  FILE *f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  const int ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  check(std::fclose(f) == 0 && ok == 1, "write key");
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so it needs a writable,
// NUL-terminated copy of the template.
TempDir::TempDir(const std::string &prefix) {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

// `dir` must already exist. Each call makes new keys and overwrites the four files, so
// certificates from an earlier call do not chain to the new CA.
Pki make_pki(const std::string &dir, LeafKind kind, const std::vector<std::string> &dns_names) {
  Pki pki{dir, dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};
  KeyPtr ca_key = new_key();
  CertParams ca_params;
  ca_params.cn = "velomet test CA";
  ca_params.is_ca = true;
  CertPtr ca = make_cert(ca_key.get(), ca_params, nullptr, nullptr);

  KeyPtr leaf_key = new_key();
  CertParams leaf_params;
  leaf_params.cn = kind == LeafKind::kWrongHost ? "wrong.invalid" : "127.0.0.1";
  leaf_params.san =
      kind == LeafKind::kWrongHost ? "DNS:wrong.invalid" : "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string &name : dns_names) leaf_params.san += ",DNS:" + name;
  // The window runs from two days ago to one day ago, so it is well formed but over. The CA keeps
  // its default dates, which leaves the server certificate as the only expired one.
  if (kind == LeafKind::kExpired) {
    leaf_params.not_before_s = -2L * 24 * 3600;
    leaf_params.not_after_s = -24L * 3600;
  }
  CertPtr leaf = make_cert(leaf_key.get(), leaf_params, ca.get(), ca_key.get());

  write_cert(pki.ca_file, ca.get());
  write_key(pki.ca_key_file, ca_key.get());
  write_cert(pki.cert_file, leaf.get());
  write_key(pki.key_file, leaf_key.get());
  return pki;
}

std::string make_other_ca(const std::string &dir) {
  KeyPtr key = new_key();
  CertParams params;
  params.cn = "velomet unrelated CA";
  params.is_ca = true;
  CertPtr ca = make_cert(key.get(), params, nullptr, nullptr);
  const std::string path = dir + "/other-ca.pem";
  write_cert(path, ca.get());
  write_key(dir + "/other-ca-key.pem", key.get());
  return path;
}

SystemStore make_system_store(const std::string &root, const std::vector<std::string> *in_dir,
                              const std::vector<std::string> *in_bundle) {
  SystemStore s;
  if (in_dir) {
    s.dir = root + "/certs";
    std::filesystem::create_directories(s.dir);
    int n = 0;
    for (const std::string &ca : *in_dir) {
      // Copies are numbered ca0.pem, ca1.pem and so on, so inputs sharing a file name do not
      // collide. copy_file throws if the destination exists, so `root` should be fresh.
      std::filesystem::copy_file(ca, s.dir + "/ca" + std::to_string(n++) + ".pem");
    }
    const std::string cmd = "openssl rehash " + s.dir;
    check(std::system(cmd.c_str()) == 0, "openssl rehash");
  }
  if (in_bundle) {
    s.bundle = root + "/ca-certificates.crt";
    std::ofstream out(s.bundle, std::ios::binary);
    for (const std::string &ca : *in_bundle) {
      std::ifstream in(ca, std::ios::binary);
      check(in.good(), "open CA file");
      // An empty input file inserts nothing, which sets failbit on `out` and makes the check after
      // the loop throw.
      out << in.rdbuf();
    }
    check(out.good(), "write the bundle");
  }
  return s;
}

std::string make_hashed_dir(const std::string &ca_file, const std::string &dir) {
  std::filesystem::create_directories(dir);
  FILE *f = std::fopen(ca_file.c_str(), "r");
  check(f != nullptr, "open CA file");
  // One file per certificate, named by subject hash as `openssl rehash` names its links.
  int written = 0;
  while (X509 *raw = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    CertPtr cert(raw, X509_free);
    char name[32];
    const unsigned long hash = X509_subject_name_hash(cert.get());
    // Certificates with the same subject share a hash, so the suffix counts up to the first free
    // name: 1a2b3c4d.0, then 1a2b3c4d.1. OpenSSL tries suffixes from 0 until one is missing, so
    // there must be no gaps.
    for (int n = 0;; n++) {
      std::snprintf(name, sizeof name, "%08lx.%d", hash, n);
      if (!std::filesystem::exists(dir + "/" + name)) break;
    }
    write_cert(dir + "/" + name, cert.get());
    written++;
  }
  std::fclose(f);
  check(written > 0, "no certificate in CA file");
  return dir;
}

std::string closed_port_url(const std::string &path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then writes it back into `addr`. The
  // socket never listens.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("bind failed");
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

}  // namespace fakesvc
