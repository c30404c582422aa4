// What /proc says about this process, for tests that look for leaks across runs (Linux only).
#ifndef VELOMET_TESTS_SUPPORT_PROC_SELF_H_
#define VELOMET_TESTS_SUPPORT_PROC_SELF_H_

namespace vltest {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", ...), -1 when missing.
long proc_status_kib(const char *field);
// Open file descriptors of this process, -1 when /proc/self/fd cannot be read.
int open_fds();
// Restarts the peak resident size (VmHWM) from the current one (Linux 4.0 and later); false
// when the kernel refuses.
bool reset_peak_rss();

}  // namespace vltest

#endif  // VELOMET_TESTS_SUPPORT_PROC_SELF_H_
