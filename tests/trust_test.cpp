// The system's CA store without a CA of the caller's: its hashed directory first and, once a
// handshake finds an issuer the directory lacks, its bundle for the rest of the process. Over
// real TLS against the fake service, with the "system" store made of temporary files: a bundle
// file and a directory hashed by `openssl rehash`, as update-ca-certificates leaves them.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_service.h"
#include "last_error.h"
#include "result_doc.h"
#include "seam.h"
#include "state.h"

using fakesvc::FakeService;
using fakesvc::LeafKind;

namespace {

using Store = fakesvc::SystemStore;
using fakesvc::make_system_store;

// Handshakes that gave no connection since the log was cleared, when the service had seen
// `hellos` ClientHellos: those beyond the connections that carried a request.
int failed_handshakes(const FakeService &svc, int hellos = 0) {
  std::set<int> conns;
  for (const fakesvc::LogEntry &e : svc.log()) conns.insert(e.remote_port);
  return svc.handshakes() - hellos - static_cast<int>(conns.size());
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(velomet_init(), 0);
    other_ca_ = fakesvc::make_other_ca(dir_.path());  // stands for the system's own CAs
    velomet::g_system_bundle = false;
  }
  void TearDown() override {
    velomet::vl_set_service_override(nullptr, nullptr, nullptr);
    velomet::vl_set_system_trust(nullptr, nullptr);
    velomet::g_system_bundle = false;
    velomet_cleanup();
  }

  // A fake whose certificate is `kind`, serving two paced targets; the library is pointed at
  // it with no CA of its own, so that only the system store can make it trusted.
  std::unique_ptr<FakeService> service(const std::string &root, LeafKind kind) {
    pki_ = fakesvc::make_pki(root, kind);
    auto svc = std::make_unique<FakeService>(pki_);
    for (int t = 0; t < 2; t++) svc->set_target(t, fakesvc::paced());
    svc->set_api_answer(fakesvc::kDefaultToken, svc->accept_answer(2));
    velomet::vl_set_service_override(svc->host_port().c_str(), svc->host_port().c_str(), nullptr);
    return svc;
  }

  static velomet_options short_run() {
    velomet_options o;
    velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
    o.min_seconds = o.max_seconds = 1;
    o.stable_stop = 0;
    o.connections = 2;
    return o;
  }

  fakesvc::TempDir dir_;
  std::string other_ca_;
  fakesvc::Pki pki_;
};

// Where the service's CA sits in the system store, and what a run makes of it. `retries`:
// handshakes that failed on the directory and were made again on the bundle, in the first run
// of the process; the second run never repeats one.
struct Layout {
  const char *name;
  bool dir, in_dir, bundle, in_bundle;
  bool trusted;
  int retries;
};
const Layout kLayouts[] = {
    {"in both", true, true, true, true, true, 0},
    {"only in the directory", true, true, true, false, true, 0},
    {"only in the directory, no bundle", true, true, false, false, true, 0},
    {"only in the bundle, no directory", false, false, true, true, true, 0},
    {"only in the bundle: a stale directory", true, false, true, true, true, 1},
    {"in neither", true, false, true, false, false, -1},
};

Store layout_store(const Layout &l, const std::string &root, const std::string &own,
                   const std::string &other) {
  const std::vector<std::string> with{other, own}, without{other};
  return make_system_store(root, l.dir ? (l.in_dir ? &with : &without) : nullptr,
                           l.bundle ? (l.in_bundle ? &with : &without) : nullptr);
}

// Every transfer kind of a run (fetches, probe, download slots, the loaded-latency prober)
// trusts the system's CAs through either part of the store; a stale directory costs one failed
// handshake per process, not one per transfer or per run.
TEST_F(Trust, EveryLayoutOfTheSystemStore) {
  for (const Layout &l : kLayouts) {
    SCOPED_TRACE(l.name);
    fakesvc::TempDir root;
    auto svc = service(root.path(), LeafKind::kLocal);
    const Store store = layout_store(l, root.path(), pki_.ca_file, other_ca_);
    velomet::vl_set_system_trust(store.dir.c_str(), store.bundle.c_str());
    velomet::g_system_bundle = false;  // a new process, as far as the store goes
    for (int run = 0; run < 2; run++) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      svc->clear_log();
      const int hellos = svc->handshakes();
      const velomet_options o = short_run();
      if (!l.trusted) {
        EXPECT_EQ(velomet_run_ex(&o), -1);
        EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
        continue;
      }
      ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
      ASSERT_TRUE(svc->wait_until_finished("/t/", std::chrono::seconds(5)));
      const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
      EXPECT_EQ(d.status, "complete");
      EXPECT_GT(d.bytes, 0u);
      EXPECT_GT(d.loaded_samples, 0);
      EXPECT_EQ(failed_handshakes(*svc, hellos), run == 0 ? l.retries : 0);
    }
  }
}

// A certificate for another name, or one that has expired, is refused whichever part of the
// store holds its CA, also after the retry on the bundle; always as a TLS error.
TEST_F(Trust, WrongHostAndExpiredFailInEveryLayout) {
  for (const LeafKind kind : {LeafKind::kWrongHost, LeafKind::kExpired}) {
    for (const Layout &l : kLayouts) {
      SCOPED_TRACE(std::string(kind == LeafKind::kWrongHost ? "wrong host, " : "expired, ") +
                   l.name);
      fakesvc::TempDir root;
      auto svc = service(root.path(), kind);
      const Store store = layout_store(l, root.path(), pki_.ca_file, other_ca_);
      velomet::vl_set_system_trust(store.dir.c_str(), store.bundle.c_str());
      velomet::g_system_bundle = false;
      const velomet_options o = short_run();
      EXPECT_EQ(velomet_run_ex(&o), -1);
      EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
      EXPECT_TRUE(svc->log().empty());  // no request ever got through
    }
  }
}

// Targets whose CA only the bundle has, behind a web front and API that the directory trusts:
// the download's own transfers (not only the fetches) move to the bundle, and the run
// completes with every target.
TEST_F(Trust, DownloadTransfersRetryOnTheBundle) {
  fakesvc::TempDir front_dir, target_dir;
  auto front = service(front_dir.path(), LeafKind::kLocal);
  const std::string front_ca = pki_.ca_file;
  const fakesvc::Pki target_pki = fakesvc::make_pki(target_dir.path());
  FakeService targets(target_pki);
  targets.set_target(0, fakesvc::paced());
  targets.set_target(1, fakesvc::paced());
  // Target 0, the one probed, is on the front's service; target 1 on the other one.
  front->set_api_answer(fakesvc::kDefaultToken,
                        FakeService::accept_answer({front->target_url(0), targets.target_url(1)}));
  const std::vector<std::string> in_dir{other_ca_, front_ca},
      in_bundle{other_ca_, front_ca, target_pki.ca_file};
  const Store store = make_system_store(dir_.path(), &in_dir, &in_bundle);
  velomet::vl_set_system_trust(store.dir.c_str(), store.bundle.c_str());
  const velomet_options o = short_run();
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  ASSERT_TRUE(targets.wait_until_finished("/t/", std::chrono::seconds(5)));
  EXPECT_FALSE(targets.log("/t/1").empty());
  EXPECT_EQ(failed_handshakes(targets), 1);
  EXPECT_EQ(failed_handshakes(*front), 0);
  EXPECT_TRUE(velomet::g_system_bundle);
}

// A caller's CA file or directory replaces the system store: a stale system directory is then
// never asked, and nothing moves the process to the bundle.
TEST_F(Trust, TheCallersStoreNeverRetries) {
  fakesvc::TempDir root;
  auto svc = service(root.path(), LeafKind::kLocal);
  const std::vector<std::string> without{other_ca_};
  const Store system = make_system_store(root.path(), &without, &without);
  velomet::vl_set_system_trust(system.dir.c_str(), system.bundle.c_str());
  const std::string other_dir = fakesvc::make_hashed_dir(other_ca_, dir_.path() + "/other");
  velomet_options o = short_run();
  o.ca_path = other_dir.c_str();
  EXPECT_EQ(velomet_run_ex(&o), -1);
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
  EXPECT_FALSE(velomet::g_system_bundle);
}

// A caller's file and directory together are trusted as one store, as libcurl trusts both: the
// directory alone first (so that the file is not parsed at every handshake), both once the
// directory lacked an issuer, for the rest of that run only.
TEST_F(Trust, TheCallersFileAndDirectoryTogether) {
  struct Case {
    const char *name;
    bool in_dir, in_file, trusted;
    int retries;  // per run
  } const cases[] = {{"in the directory", true, false, true, 0},
                     {"only in the file", false, true, true, 1},
                     {"in neither", false, false, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakesvc::TempDir root, system_root;
    auto svc = service(root.path(), LeafKind::kLocal);
    const std::vector<std::string> with{other_ca_, pki_.ca_file}, without{other_ca_};
    const Store given =
        make_system_store(root.path(), c.in_dir ? &with : &without, c.in_file ? &with : &without);
    // A system store that would trust the service: it must not be asked.
    const Store system = make_system_store(system_root.path(), &with, &with);
    velomet::vl_set_system_trust(system.dir.c_str(), system.bundle.c_str());
    for (int run = 0; run < 2; run++) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      svc->clear_log();
      const int hellos = svc->handshakes();
      velomet_options o = short_run();
      o.ca_file = given.bundle.c_str();
      o.ca_path = given.dir.c_str();
      if (!c.trusted) {
        EXPECT_EQ(velomet_run_ex(&o), -1);
        EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
        continue;
      }
      ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
      ASSERT_TRUE(svc->wait_until_finished("/t/", std::chrono::seconds(5)));
      EXPECT_EQ(failed_handshakes(*svc, hellos), c.retries);
    }
    EXPECT_FALSE(velomet::g_system_bundle);
  }
}

}  // namespace
