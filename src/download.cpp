// Download phase: up to five parallel 25 MB ranged transfers, restarted as they finish,
// until the deadline, with a smoothed live rate.
#include <cstdlib>

#include "handles.h"
#include "velomet_internal.h"

namespace velomet {

namespace {

constexpr const char *kRange = "0-24999999";
constexpr double kTickSeconds = 0.1;

struct SlotsFree {
  void operator()(dl_slot *slots) const { free(slots); }
};

// The multi handle and the slots; whatever is still attached is released on every path.
class Transfers {
 public:
  Transfers() = default;
  Transfers(const Transfers &) = delete;
  Transfers &operator=(const Transfers &) = delete;
  ~Transfers() {
    for (int i = 0; i < n; i++) retire(i);
  }
  void retire(int i) {
    if (!slots.get()[i].easy) return;
    curl_multi_remove_handle(multi.get(), slots.get()[i].easy);
    curl_easy_cleanup(slots.get()[i].easy);
    slots.get()[i].easy = nullptr;
  }
  dl_slot &operator[](int i) { return slots.get()[i]; }

  CurlMulti multi;
  std::unique_ptr<dl_slot, SlotsFree> slots;
  int n = 0;
};

void aim(dl_slot &slot, int index) {
  curl_easy_setopt(slot.easy, CURLOPT_URL, g_targets[index % g_target_count]);
  curl_easy_setopt(slot.easy, CURLOPT_RANGE, kRange);
  slot.body_ok = -1;
}

}  // namespace

size_t vl_down_cb(char *, size_t size, size_t nmemb, void *userdata) {
  if (vl_cancelled()) return 0;
  dl_slot *slot = static_cast<dl_slot *>(userdata);
  // An error page is no download data: only bodies of 2xx answers count.
  if (slot->body_ok < 0) {
    long code = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
    slot->body_ok = code >= 200 && code < 300;
  }
  if (slot->body_ok) slot->bytes += size * nmemb;
  return size * nmemb;
}

double vl_mbps(uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) * 8.0 / (seconds * 1e6) : 0.0;
}

double vl_smooth(double smoothed, double inst) {
  return smoothed <= 0.0 ? inst : 0.5 * smoothed + 0.5 * inst;
}

int vl_download_percent(double now, double base, double deadline) {
  int pct = 30 + static_cast<int>((now - base) / (deadline - base) * 70.0);
  return pct > 99 ? 99 : pct;
}

int vl_download(double deadline, double base, uint64_t *total_out, double *end) {
  *total_out = 0;
  *end = vl_now();
  Transfers t;
  t.multi.reset(curl_multi_init());
  if (!t.multi) {
    set_last_error("curl_multi_init failed");
    return -1;
  }
  int n = g_target_count < 1 ? 1 : (g_target_count > kMaxSlots ? kMaxSlots : g_target_count);
  t.slots.reset(static_cast<dl_slot *>(calloc(n, sizeof(dl_slot))));
  if (!t.slots) {
    set_last_error("Out of memory");
    return -1;
  }
  for (int i = 0; i < n; i++) {
    CURL *h = curl_easy_init();
    if (!h) {
      set_last_error("curl_easy_init failed");
      return -1;
    }
    dl_slot &slot = t[i];
    slot.easy = h;
    t.n = i + 1;
    aim(slot, i);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, vl_down_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    vl_apply_transport(h);
    curl_multi_add_handle(t.multi.get(), h);
  }

  double last_tick = vl_now();
  vl_report("download", 30, 0.0);
  uint64_t total = 0;
  uint64_t last_seen = 0;  // credited plus in flight at the previous rate update
  double smoothed = 0.0;
  bool multi_failed = false;

  for (;;) {
    int running = 0;
    double now = vl_now();
    if (vl_cancelled() || now >= deadline) break;
    CURLMcode mc = curl_multi_perform(t.multi.get(), &running);
    if (mc != CURLM_OK) {
      set_last_error("curl_multi_perform: %s", curl_multi_strerror(mc));
      multi_failed = true;
      break;
    }
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(t.multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (int i = 0; i < t.n; i++) {
        dl_slot &slot = t[i];
        if (slot.easy != msg->easy_handle) continue;
        total += slot.bytes;
        slot.bytes = 0;
        curl_multi_remove_handle(t.multi.get(), slot.easy);
        // The transfer's outcome does not matter: finished, failed or timed out, it restarts.
        if (vl_cancelled() || vl_now() >= deadline) {
          t.retire(i);
        } else {
          aim(slot, i);
          curl_multi_add_handle(t.multi.get(), slot.easy);
        }
        break;
      }
    }

    now = vl_now();
    double dt = now - last_tick;
    if (dt >= kTickSeconds && !vl_cancelled()) {
      // The live rate counts bytes as they arrive, not only those of finished transfers.
      uint64_t seen = total;
      for (int i = 0; i < t.n; i++) seen += t[i].bytes;
      double inst = static_cast<double>(static_cast<int64_t>(seen - last_seen)) * 8.0 / (dt * 1e6);
      if (inst < 0.0) inst = 0.0;
      smoothed = vl_smooth(smoothed, inst);
      last_tick = now;
      vl_report("download", vl_download_percent(now, base, deadline), smoothed);
      last_seen = seen;
    }

    if (running >= 1 && !vl_cancelled() && vl_now() < deadline) {
      curl_multi_wait(t.multi.get(), nullptr, 0, 10, nullptr);
    }
  }
  *end = vl_now();

  if (!multi_failed) {
    // Transfers cut off at the stop still count what they received.
    for (int i = 0; i < t.n; i++) {
      if (!t[i].easy) continue;
      total += t[i].bytes;
      t[i].bytes = 0;
      t.retire(i);
    }
  }
  *total_out = total;
  if (vl_cancelled()) {
    set_last_error("Cancelled by user");
    return -1;
  }
  if (total == 0) {
    set_last_error("Download phase: zero bytes received from OCA targets");
    return -1;
  }
  return 0;
}

}  // namespace velomet
