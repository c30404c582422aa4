// Calls that meet a run: every caller reads its own outcome, a refused call changes nothing of
// the run in progress, readers see whole texts, and velomet_cleanup waits for the run's end.
// The ThreadSanitizer stage of scripts/run.sh runs these too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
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
  int connections = VELOMET_DEFAULT_CONNECTIONS;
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
    o.connections = connections;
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

// What a thread reads: its outcome and the document, with the pointers it was handed.
struct View {
  Outcome outcome;
  std::string doc;
  const char *doc_ptr = nullptr;
  const char *error_ptr = nullptr;
};
View read_view(const Outcome &outcome);
View read_view(int rc) { return read_view(read_outcome(rc)); }
View read_view(const Outcome &outcome) {
  View v;
  v.outcome = outcome;
  v.error_ptr = velomet_last_error();
  v.doc_ptr = velomet_result_json();
  v.doc = v.doc_ptr;
  return v;
}
// What a thread that has never called into the library reads.
View fresh_thread_view() {
  View v;
  std::thread([&] { v = read_view(-1); }).join();
  return v;
}

// A thread that stays alive between the tasks it is given, so that its last call into the
// library is the one the test says. run() waits until the task is done.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(const std::function<void()> &task) {
    std::unique_lock<std::mutex> hold(mu_);
    task_ = &task;
    cv_.notify_all();
    cv_.wait(hold, [&] { return task_ == nullptr; });
  }
  template <typename T>
  T get(const std::function<T()> &f) {
    T out;
    run([&] { out = f(); });
    return out;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      cv_.wait(hold, [&] { return quit_ || task_ != nullptr; });
      if (task_ != nullptr) {
        const std::function<void()> *task = task_;
        hold.unlock();
        (*task)();
        hold.lock();
        task_ = nullptr;
        cv_.notify_all();
      } else if (quit_) {
        return;
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()> *task_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
};

std::string status_now() {
  std::optional<vltest::ResultDoc> d = vltest::read_result();
  return d ? d->status : "(unreadable)";
}

// A nested call in a report of the download or in the final report is refused, reads its own
// BUSY, and leaves the reporting run its outcome and its document, also as the process's last.
TEST_F(Contention, NestedCallInAReport) {
  for (const KindCase &k : kKinds) {
    SCOPED_TRACE(k.name);
    const Outcome want = reference(k.kind);
    ASSERT_EQ(want.rc, k.kind == Kind::kComplete ? 0 : -1) << want;

    Caller c;
    c.kind = k.kind;
    Outcome nested_run, nested_ex, nested_download;
    std::string status_in_final;
    c.on_download = [&] { nested_download = read_outcome(velomet_run(1)); };
    c.on_final = [&] {
      status_in_final = status_now();
      nested_run = read_outcome(velomet_run(1));
      nested_ex = read_outcome(velomet_run_ex(nullptr));
    };
    Outcome got = c.run();
    EXPECT_EQ(got, want);
    EXPECT_EQ(nested_run, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    EXPECT_EQ(nested_ex, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    if (k.kind != Kind::kFail) {  // a run against 404 targets has no download reports
      EXPECT_EQ(nested_download, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    }
    const View fresh = fresh_thread_view();
    EXPECT_EQ(fresh.outcome.code, want.code);
    EXPECT_EQ(fresh.outcome.message, want.message);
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

// The outcome rule over real runs. A thread whose last call was a run reads that run's error,
// code and document, whichever runs finish later; a thread that made no run since its last
// velomet_init, or none at all, reads the last finished run of the process.
TEST_F(Contention, EachRunnerKeepsItsOwnOutcomeAndDocument) {
  const KindCase &complete = kKinds[0], &fail = kKinds[1];
  struct Case {
    const KindCase &a, &b;
  } const cases[] = {{complete, fail}, {fail, complete}, {complete, complete}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string("A ") + k.a.name + ", then B " + k.b.name);
    Worker a, b;
    auto run_in = [&](Worker &w, const KindCase &kind, int connections) {
      serve(kind.kind);
      return w.get<View>([&] {
        Caller c;
        c.kind = kind.kind;
        c.connections = connections;
        return read_view(c.run());
      });
    };
    const View a_own = run_in(a, k.a, 5);
    const View b_own = run_in(b, k.b, 3);
    std::optional<vltest::ResultDoc> a_doc = vltest::parse_result(a_own.doc);
    std::optional<vltest::ResultDoc> b_doc = vltest::parse_result(b_own.doc);
    ASSERT_TRUE(a_doc && b_doc) << a_own.doc << b_own.doc;
    EXPECT_EQ(a_doc->status, k.a.status);
    EXPECT_EQ(b_doc->status, k.b.status);
    // "connections" counts the slots that carried data: none in a failed run.
    auto carried = [](const KindCase &kind, int asked) {
      return kind.kind == Kind::kComplete ? asked : 0;
    };
    EXPECT_EQ(a_doc->connections, carried(k.a, 5));
    EXPECT_EQ(b_doc->connections, carried(k.b, 3));

    // A still reads its own run, through new calls and through the pointers it kept.
    const View a_later = a.get<View>([] { return read_view(0); });
    EXPECT_EQ(a_later.outcome.code, a_own.outcome.code);
    EXPECT_EQ(a_later.outcome.message, a_own.outcome.message);
    EXPECT_EQ(a_later.doc, a_own.doc);
    EXPECT_STREQ(a_own.doc_ptr, a_own.doc.c_str());
    EXPECT_STREQ(a_own.error_ptr, a_own.outcome.message.c_str());

    // The main thread (its last call: velomet_init) and a new thread read B's run.
    const View main_view = read_view(b_own.outcome.rc);
    EXPECT_EQ(main_view.outcome, b_own.outcome);
    EXPECT_EQ(main_view.doc, b_own.doc);
    const View fresh = fresh_thread_view();
    EXPECT_EQ(fresh.outcome.code, b_own.outcome.code);
    EXPECT_EQ(fresh.outcome.message, b_own.outcome.message);
    EXPECT_EQ(fresh.doc, b_own.doc);

    // velomet_init takes A back to the process's last run.
    const View a_init = a.get<View>([] { return read_view(velomet_init()); });
    EXPECT_EQ(a_init.outcome.code, b_own.outcome.code);
    EXPECT_EQ(a_init.outcome.message, b_own.outcome.message);
    EXPECT_EQ(a_init.doc, b_own.doc);
  }
}

// A host that initialises in main and runs in a worker reads the worker's run in main, also
// when main ran before; main's own run is its own until its next velomet_init.
TEST_F(Contention, MainInitialisesAndAWorkerRuns) {
  ASSERT_EQ(velomet_init(), 0);
  Worker w;
  auto worker_run = [&](Kind kind) {
    serve(kind);
    return w.get<View>([&] {
      Caller c;
      c.kind = kind;
      return read_view(c.run());
    });
  };
  const View failed = worker_run(Kind::kFail);
  ASSERT_EQ(failed.outcome.code, VELOMET_ERR_NO_DATA) << failed.outcome;
  View seen = read_view(-1);
  EXPECT_EQ(seen.outcome, failed.outcome);
  EXPECT_EQ(seen.doc, failed.doc);

  serve(Kind::kComplete);
  Caller mine;
  const View own = read_view(mine.run());
  ASSERT_EQ(own.outcome, (Outcome{0, VELOMET_ERR_NONE, ""}));
  const View failed_again = worker_run(Kind::kFail);
  ASSERT_EQ(failed_again.outcome.code, VELOMET_ERR_NO_DATA) << failed_again.outcome;
  seen = read_view(0);
  EXPECT_EQ(seen.outcome, own.outcome);
  EXPECT_EQ(seen.doc, own.doc);
  EXPECT_EQ(vltest::parse_result(seen.doc)->status, "complete");

  ASSERT_EQ(velomet_init(), 0);
  seen = read_view(-1);
  EXPECT_EQ(seen.outcome, failed_again.outcome);
  EXPECT_EQ(seen.doc, failed_again.doc);
}

// A refused call reads BUSY beside the process's last document and changes nothing else: the
// run in progress keeps its outcome, and the process's last run stays the last finished one.
TEST_F(Contention, ARefusedCallReadsBusyBesideTheProcesssLastDocument) {
  Worker a, b;
  serve(Kind::kComplete);
  const View a_own = a.get<View>([] { return read_view(Caller().run()); });
  serve(Kind::kFail);
  const View b_own = b.get<View>([] {
    Caller c;
    c.kind = Kind::kFail;
    return read_view(c.run());
  });
  ASSERT_NE(a_own.doc, b_own.doc);

  serve(Kind::kComplete);
  Caller c;
  c.connections = 2;
  View refused_run, refused_ex;
  c.on_download = [&] {
    refused_run = a.get<View>([] { return read_view(velomet_run(1)); });
    refused_ex = a.get<View>([] { return read_view(velomet_run_ex(nullptr)); });
  };
  Worker runner;
  const View c_own = runner.get<View>([&] { return read_view(c.run()); });
  EXPECT_EQ(c_own.outcome, (Outcome{0, VELOMET_ERR_NONE, ""}));
  EXPECT_EQ(vltest::parse_result(c_own.doc)->connections, 2);
  for (const View *v : {&refused_run, &refused_ex}) {
    EXPECT_EQ(v->outcome, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
    // The process's last document at that moment: B's, not A's own.
    EXPECT_EQ(v->doc, b_own.doc);
  }
  // After the run it reads BUSY still, beside the process's last document, now C's.
  const View a_after = a.get<View>([] { return read_view(-1); });
  EXPECT_EQ(a_after.outcome, (Outcome{-1, VELOMET_ERR_BUSY, kBusy}));
  EXPECT_EQ(a_after.doc, c_own.doc);
  const View fresh = fresh_thread_view();
  EXPECT_EQ(fresh.outcome, (Outcome{-1, VELOMET_ERR_NONE, ""}));
  EXPECT_EQ(fresh.doc, c_own.doc);
}

// The texts a thread was handed stay whole after it exits, also while later threads come and
// go, and are never freed (AddressSanitizer sees any read of freed memory). A pointer a thread
// keeps across its own next run shows that run's document, as the library's pointers always
// did.
TEST_F(Contention, PointersOutliveTheirThread) {
  serve(Kind::kFail);
  const char *doc_ptr = nullptr, *error_ptr = nullptr;
  std::string doc, error;
  std::thread([&] {
    Caller c;
    c.kind = Kind::kFail;
    c.run();
    doc_ptr = velomet_result_json();
    error_ptr = velomet_last_error();
    doc = doc_ptr;
    error = error_ptr;
  }).join();
  ASSERT_FALSE(error.empty());
  ASSERT_TRUE(vltest::parse_result(doc)) << doc;

  // Later threads read, fail and run while another reads the handed-over texts: they stay as
  // they were (ThreadSanitizer would see any write to them).
  serve(Kind::kComplete);
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (doc != doc_ptr || error != error_ptr) changed++;
      reads++;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 6; i++) {
    std::thread([i] {
      if (i == 0) {
        Caller().run();
      } else if (i % 2) {
        velomet_options o;
        velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
        o.connections = VELOMET_MAX_CONNECTIONS + 1;
        velomet_run_ex(&o);
      }
      std::string copy = velomet_result_json();
      copy += velomet_last_error();
    }).join();
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(std::string(doc_ptr), doc);
  EXPECT_EQ(std::string(error_ptr), error);

  // Across its own run, this thread's kept pointer follows its document.
  const char *mine = velomet_result_json();
  const std::string before = mine;
  Caller c;
  c.connections = 4;
  ASSERT_EQ(c.run().rc, 0);
  EXPECT_NE(std::string(mine), before);
  EXPECT_EQ(std::string(mine), std::string(velomet_result_json()));
  EXPECT_EQ(vltest::parse_result(mine)->connections, 4);

  // Many more threads: the memory stays valid and holds whole texts.
  for (int i = 0; i < 40; i++) {
    std::thread([] { std::string copy = velomet_last_error(); }).join();
  }
  EXPECT_TRUE(vltest::parse_result(doc_ptr)) << doc_ptr;
  EXPECT_LT(strlen(error_ptr), size_t{512});
}

}  // namespace
