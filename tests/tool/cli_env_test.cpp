// The real tool's command line and the CA store from the environment: SSL_CERT_FILE and
// SSL_CERT_DIR become the run's ca_file and ca_path as curl's tool reads them, --ca-file
// overrides both, and a value that cannot work exits 2 naming the variable. Parsed only: the
// real tool would measure against the real service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_service.h"

extern "C" {
#include "cli.h"
}

namespace {

struct Parsed {
  int rc;
  std::string ca_file, ca_path, err;
};

Parsed parse(std::vector<std::string> args, const char *file, const char *dir) {
  for (const auto &[name, value] : {std::pair{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", dir}}) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  args.insert(args.begin(), "velomet");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  struct cli o;
  testing::internal::CaptureStderr();
  Parsed p;
  p.rc = cli_parse(static_cast<int>(args.size()), argv.data(), &o);
  p.err = testing::internal::GetCapturedStderr();
  // The options point into the environment, which the next case changes.
  p.ca_file = o.opts.ca_file ? o.opts.ca_file : "";
  p.ca_path = o.opts.ca_path ? o.opts.ca_path : "";
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  return p;
}

TEST(CliEnvironment, CaStoreFromTheEnvironment) {
  fakesvc::TempDir tmp;
  const std::string d = tmp.path();
  const fakesvc::Pki pki = fakesvc::make_pki(d);
  const std::string hashed = fakesvc::make_hashed_dir(pki.ca_file, d + "/hashed");
  const std::string list = "/nonexistent:" + hashed;
  const std::string missing = d + "/none.pem";
  const char *const none = nullptr;
  struct Case {
    const char *name;
    const char *file, *dir;
    std::vector<std::string> flags;
    int rc;
    std::string ca_file, ca_path, message;  // message: stderr's first line for rc 2
  } const cases[] = {
      {"neither set", none, none, {}, -1, "", "", ""},
      {"a file", pki.ca_file.c_str(), none, {}, -1, pki.ca_file, "", ""},
      {"a directory", none, hashed.c_str(), {}, -1, "", hashed, ""},
      {"both count", pki.ca_file.c_str(), hashed.c_str(), {}, -1, pki.ca_file, hashed, ""},
      {"a list of directories", none, list.c_str(), {}, -1, "", list, ""},
      {"empty means unset", "", "", {}, -1, "", "", ""},
      {"--ca-file overrides both, unread",
       missing.c_str(),
       d.c_str(),
       {"--ca-file", pki.ca_file},
       -1,
       pki.ca_file,
       "",
       ""},
      {"unreadable file",
       missing.c_str(),
       none,
       {},
       2,
       "",
       "",
       "velomet: SSL_CERT_FILE: cannot read " + missing + ": No such file or directory\n"},
      {"a file without a certificate",
       "/etc/hostname",
       none,
       {},
       2,
       "",
       "",
       "velomet: SSL_CERT_FILE: no PEM certificate in /etc/hostname\n"},
      {"a directory without hashed names",
       none,
       d.c_str(),
       {},
       2,
       "",
       "",
       "velomet: SSL_CERT_DIR: no directory of hashed CA certificates (openssl rehash) in " + d +
           "\n"},
      {"bad flags are told first",
       missing.c_str(),
       none,
       {"-c", "9"},
       2,
       "",
       "",
       "velomet: -c/--connections: must be a whole number from 1 to 8: 9\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.flags, c.file, c.dir);
    EXPECT_EQ(p.rc, c.rc) << p.err;
    if (c.rc == -1) {
      EXPECT_EQ(p.ca_file, c.ca_file);
      EXPECT_EQ(p.ca_path, c.ca_path);
      EXPECT_EQ(p.err, "");
    } else {
      EXPECT_EQ(p.err.substr(0, p.err.find('\n') + 1), c.message);
    }
  }
}

}  // namespace
