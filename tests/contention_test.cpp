// Calls that meet a run: every caller reads its own outcome, a refused call changes nothing of
// the run in progress, readers see whole texts, and velomet_cleanup waits for the run's end.
// The ThreadSanitizer stage of scripts/run.sh runs these too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "result_doc.h"
#include "service_fixture.h"

using namespace velomet;
using fakesvc::paced;
using fakesvc::TargetBehaviour;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBusy = "A run is already in progress";

// What a caller reads right after its call returns.
struct Outcome {
  int rc = 0;
  int code = -1;
  std::string message;
  bool operator==(const Outcome &o) const {
    return rc == o.rc && code == o.code && message == o.message;
  }
};
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{rc " << o.rc << ", code " << o.code << ", \"" << o.message << "\"}";
}
Outcome read_outcome(int rc) { return {rc, velomet_last_error_code(), velomet_last_error()}; }

bool final_phase(const char *phase) {
  return strcmp(phase, "complete") == 0 || strcmp(phase, "error") == 0 ||
         strcmp(phase, "cancelled") == 0;
}

// The kinds of run a caller can have: it completes, its targets answer 404, or its own
// callback cancels it in the download phase.
enum class Kind { kComplete, kFail, kCancel };
struct KindCase {
  const char *name;
  Kind kind;
  const char *status;
};
const KindCase kKinds[] = {
    {"complete", Kind::kComplete, "complete"},
    {"fail", Kind::kFail, "error"},
    {"cancel", Kind::kCancel, "cancelled"},
};

// One velomet_run_ex call with its own progress callback; `on_first` runs inside the first
// report, `on_download` inside the second of the download phase (transfers are under way) and
// `on_final` inside the final one.
struct Caller {
  Kind kind = Kind::kComplete;
  std::function<void()> on_first, on_download, on_final;
  int finals = 0;
  bool first = true;
  int downloads = 0;

  static void progress(void *user, const char *phase, int percent, double) {
    Caller &c = *static_cast<Caller *>(user);
    if (c.first && c.on_first) c.on_first();
    c.first = false;
    if (strcmp(phase, "download") == 0 && ++c.downloads == 2 && c.on_download) c.on_download();
    if (c.kind == Kind::kCancel && strcmp(phase, "download") == 0 && percent > 30) {
      velomet_cancel();
    }
    if (final_phase(phase)) {
      c.finals++;
      if (c.on_final) c.on_final();
    }
  }
  Outcome run() {
    velomet_options o;
    velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
    o.min_seconds = o.max_seconds = 1;
    o.stable_stop = 0;
    o.loaded_latency = 0;
    o.progress = &Caller::progress;
    o.progress_user = this;
    finals = 0;
    first = true;
    downloads = 0;
    return read_outcome(velomet_run_ex(&o));
  }
};

class Contention : public vltest::ServiceTest {
 protected:
  void serve(Kind kind) {
    TargetBehaviour b = paced();
    if (kind == Kind::kFail) b.status = 404;
    for (int i = 0; i < 2; i++) svc().set_target(i, b);
    svc().set_api_answer(fakesvc::kDefaultToken, svc().accept_answer(2));
  }
  // The outcome of a run of `kind` that nothing disturbs.
  Outcome reference(Kind kind) {
    serve(kind);
    Caller c;
    c.kind = kind;
    return c.run();
  }
};

std::string status_now() {
  std::optional<vltest::ResultDoc> d = vltest::read_result();
  return d ? d->status : "(unreadable)";
}

// A nested call in the final report is refused, reads its own BUSY, and leaves the reporting
// run its outcome and its document.
TEST_F(Contention, NestedCallInTheFinalReport) {
  for (const KindCase &k : kKinds) {
    SCOPED_TRACE(k.name);
    const Outcome want = reference(k.kind);
    ASSERT_EQ(want.rc, k.kind == Kind::kComplete ? 0 : -1) << want;

    Caller c;
    c.kind = k.kind;
    Outcome nested_run, nested_ex;
    std::string status_in_final;
    c.on_final = [&] {
      status_in_final = status_now();
      nested_run = read_outcome(velomet_run(1));
      nested_ex = read_outcome(velomet_run_ex(nullptr));
    };
    Outcome got = c.run();
    EXPECT_EQ(got, want);
    EXPECT_EQ(nested_run, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    EXPECT_EQ(nested_ex, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    EXPECT_EQ(c.finals, 1);
    EXPECT_EQ(status_in_final, k.status);
    EXPECT_EQ(status_now(), k.status);
  }
}

// Thread A has runs that complete, fail and are cancelled while thread B calls velomet_run and
// velomet_run_ex in a loop, and thread C, which never calls, reads the document and the last
// error. A reads its own outcome every round, each of B's calls reads BUSY, and C only ever
// sees whole documents and outcomes of finished runs.
TEST_F(Contention, AnotherThreadCallingInALoop) {
  Outcome want[3];
  for (int i = 0; i < 3; i++) want[i] = reference(kKinds[i].kind);

  // B calls only while A's run is between its first and final report; A's final report waits
  // until B has no call in flight, so every call of B meets a run in progress.
  std::atomic<bool> in_run{false}, stop{false};
  std::atomic<int> inflight{0}, b_calls{0}, b_wrong{0};
  std::string b_first_wrong;
  std::thread b([&] {
    for (int i = 0; !stop; i++) {
      if (!in_run) {
        std::this_thread::yield();
        continue;
      }
      inflight++;
      if (!in_run) {
        inflight--;
        continue;
      }
      Outcome got = read_outcome(i % 2 ? velomet_run(1) : velomet_run_ex(nullptr));
      inflight--;
      b_calls++;
      if (!(got == Outcome{-1, VELOMET_ERR_BUSY, kBusy}) && b_wrong++ == 0) {
        std::ostringstream os;
        os << got;
        b_first_wrong = os.str();
      }
    }
  });
  std::atomic<int> c_reads{0}, c_torn{0}, c_foreign{0};
  std::thread c([&] {
    while (!stop) {
      std::string doc = velomet_result_json();
      if (!vltest::parse_result(doc)) c_torn++;
      std::string msg = velomet_last_error();
      bool known = false;
      for (const Outcome &w : want) known |= msg == w.message;
      if (!known) c_foreign++;
      c_reads++;
    }
  });

  const int kRounds = 2;
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(std::string(kKinds[i].name) + " round " + std::to_string(round));
      serve(kKinds[i].kind);
      Caller a;
      a.kind = kKinds[i].kind;
      a.on_first = [&] { in_run = true; };
      a.on_final = [&] {
        in_run = false;
        auto until = Clock::now() + std::chrono::seconds(5);
        while (inflight > 0 && Clock::now() < until) std::this_thread::yield();
      };
      EXPECT_EQ(a.run(), want[i]);
      EXPECT_EQ(status_now(), kKinds[i].status);
    }
  }
  stop = true;
  b.join();
  c.join();
  EXPECT_GT(b_calls.load(), 0);
  EXPECT_EQ(b_wrong.load(), 0) << "first: " << b_first_wrong;
  EXPECT_GT(c_reads.load(), 0);
  EXPECT_EQ(c_torn.load(), 0);
  EXPECT_EQ(c_foreign.load(), 0);
}

// A thread that never called reads the process's last outcome; a refused call does not make
// it the process's outcome.
TEST_F(Contention, AThreadThatNeverCalledReadsTheLastFinishedCall) {
  const Outcome failed = reference(Kind::kFail);
  ASSERT_EQ(failed.code, VELOMET_ERR_NO_DATA) << failed;
  serve(Kind::kComplete);
  Caller c;
  Outcome refused;
  c.on_first = [&] { std::thread([&] { refused = read_outcome(velomet_run(1)); }).join(); };
  Outcome mine = c.run();
  EXPECT_EQ(mine, (Outcome{0, VELOMET_ERR_NONE, ""}));
  EXPECT_EQ(refused, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
  Outcome seen;
  std::thread([&] { seen = read_outcome(-1); }).join();
  EXPECT_EQ(seen, (Outcome{-1, VELOMET_ERR_NONE, ""}));

  // This thread's own record stays its own after another thread's failing run.
  serve(Kind::kFail);
  std::thread([] { Caller().run(); }).join();
  EXPECT_EQ(read_outcome(0), (Outcome{0, VELOMET_ERR_NONE, ""}));
  std::thread([&] { seen = read_outcome(-1); }).join();
  EXPECT_EQ(seen, (Outcome{-1, failed.code, failed.message}));
}

// velomet_cleanup during a run, from the callback or another thread, waits for the run's end;
// a velomet_init after it, still during the run, undoes it. Leaks show under ASan/LSan.
TEST_F(Contention, CleanupDuringARunWaitsForItsEnd) {
  struct Case {
    const char *name;
    bool other_thread;
    bool init_after;
  } const cases[] = {
      {"callback", false, false},
      {"other thread", true, false},
      {"callback, then init", false, true},
      {"other thread, then init", true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(velomet_init(), 0);
    serve(Kind::kComplete);
    Caller c;
    Outcome init_outcome{1, -1, "unset"};
    c.on_download = [&] {
      auto calls = [&] {
        velomet_cleanup();
        if (k.init_after) init_outcome = read_outcome(velomet_init());
      };
      if (k.other_thread) {
        std::thread(calls).join();
      } else {
        calls();
      }
    };
    EXPECT_EQ(c.run(), (Outcome{0, VELOMET_ERR_NONE, ""}));
    EXPECT_EQ(status_now(), "complete");
    EXPECT_EQ(g_initialized, k.init_after ? 1 : 0);
    if (k.init_after) {
      EXPECT_EQ(init_outcome, (Outcome{0, VELOMET_ERR_NONE, ""}));
    }
    // The next run starts from whatever the deferred calls left.
    EXPECT_EQ(c.run(), (Outcome{0, VELOMET_ERR_NONE, ""}));
  }
}

// velomet_init during a run leaves the run's cancel request alone.
TEST_F(Contention, InitDuringARunKeepsItsCancelRequest) {
  serve(Kind::kComplete);
  Caller c;
  Outcome init_outcome{1, -1, "unset"};
  c.on_first = [&] {
    velomet_cancel();
    init_outcome = read_outcome(velomet_init());
  };
  EXPECT_EQ(c.run(), (Outcome{-1, VELOMET_ERR_CANCELLED, "Cancelled by user"}));
  EXPECT_EQ(init_outcome, (Outcome{0, VELOMET_ERR_NONE, ""}));
  EXPECT_EQ(status_now(), "cancelled");
}

}  // namespace
