/* velomet_options as each ABI lays it out, for the header checks: the offsets of the members
 * that move with the pointer size, where version 1 ends (the end of stable_stop), where version 2
 * ends and the size of version 3. The first five members are ints at 0, 4, 8, 12 and 16 everywhere.
 */
#ifndef VELOMET_OPTIONS_LAYOUT_H
#define VELOMET_OPTIONS_LAYOUT_H

#if defined(__LP64__)
/* x86-64, arm64 and the other 64-bit Linux ABIs: 8-byte pointers, padding before them. */
#define LAYOUT_ABI "LP64"
#define LAYOUT_INTERFACE 24
#define LAYOUT_CA_FILE 32
#define LAYOUT_LOADED_LATENCY 40
#define LAYOUT_STABLE_STOP 44
#define LAYOUT_V1_END 48
#define LAYOUT_MAX_BYTES 48
#define LAYOUT_PROGRESS 56
#define LAYOUT_PROGRESS_USER 64
#define LAYOUT_V2_END 72
#define LAYOUT_CA_PATH 72
#define LAYOUT_RESPONSIVENESS 80
#define LAYOUT_THREADS 84
#define LAYOUT_V3_SIZE 88
#elif defined(__i386__)
/* i386: 4-byte pointers; a long long member is only 4-byte aligned. */
#define LAYOUT_ABI "i386"
#define LAYOUT_INTERFACE 20
#define LAYOUT_CA_FILE 24
#define LAYOUT_LOADED_LATENCY 28
#define LAYOUT_STABLE_STOP 32
#define LAYOUT_V1_END 36
#define LAYOUT_MAX_BYTES 36
#define LAYOUT_PROGRESS 44
#define LAYOUT_PROGRESS_USER 48
#define LAYOUT_V2_END 52
#define LAYOUT_CA_PATH 52
#define LAYOUT_RESPONSIVENESS 56
#define LAYOUT_THREADS 60
#define LAYOUT_V3_SIZE 64
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARM_PCS_VFP)
/* armhf: 4-byte pointers; a long long member is 8-byte aligned, so 4 bytes of padding follow
 * version 1. */
#define LAYOUT_ABI "armhf"
#define LAYOUT_INTERFACE 20
#define LAYOUT_CA_FILE 24
#define LAYOUT_LOADED_LATENCY 28
#define LAYOUT_STABLE_STOP 32
#define LAYOUT_V1_END 36
#define LAYOUT_MAX_BYTES 40
#define LAYOUT_PROGRESS 48
#define LAYOUT_PROGRESS_USER 52
#define LAYOUT_V2_END 56
#define LAYOUT_CA_PATH 56
#define LAYOUT_RESPONSIVENESS 60
#define LAYOUT_THREADS 64
#define LAYOUT_V3_SIZE 72
#else
#error "no pinned velomet_options layout for this ABI: add it to tests/c/options_layout.h"
#endif

#endif /* VELOMET_OPTIONS_LAYOUT_H */
