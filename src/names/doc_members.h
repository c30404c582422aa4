/* The result document's members, in the order the library writes them: the one list that the
 * builder, the fallback text, the tool's outputs and the tests read. Plain C, so that the tool
 * shares it with the library.
 *
 * X(key, kind, plain): the member's key, its JSON type and its value in the fallback text. The
 * first member and the rest are apart so that the idle text can be one string literal. A new
 * member goes at the end of VL_DOC_EXTENDED (velomet_run's document never changes). */
#ifndef VELOMET_DOC_MEMBERS_H
#define VELOMET_DOC_MEMBERS_H

#define VL_DOC_FIRST(X) X(engine, TEXT, ENGINE)
#define VL_DOC_RUN_REST(X)          \
  X(download_mbps, REAL, ZERO_REAL) \
  X(ping_ms, REAL, ZERO_REAL)       \
  X(jitter_ms, REAL, ZERO_REAL)     \
  X(duration_ms, SINT, DURATION)    \
  X(client, CLIENT, EMPTY_CLIENT)   \
  X(target_count, SINT, COUNT)      \
  X(status, TEXT, STATUS)
/* velomet_run_ex's document adds these. */
#define VL_DOC_EXTENDED(X)                \
  X(download_mbps_phase, REAL, ZERO_REAL) \
  X(download_bytes, UINT, ZERO)           \
  X(download_ms, SINT, ZERO)              \
  X(loaded_ping_ms, REAL, ZERO_REAL)      \
  X(loaded_jitter_ms, REAL, ZERO_REAL)    \
  X(loaded_samples, SINT, ZERO)           \
  X(stop, TEXT, STOP)                     \
  X(connections, SINT, CONNECTIONS)       \
  X(servers, SERVERS, EMPTY_LIST)         \
  X(timestamp, TEXT, TIMESTAMP)           \
  X(error, ERROR, ERROR)                  \
  X(client_limited, BOOL, FALSE)          \
  X(loaded_samples_ms, SAMPLES, EMPTY_LIST)
/* At the end, only when the run measured them: the grade with latency under load, the rest with
 * the responsiveness option. The fallback text leaves them out. */
#define VL_DOC_MEASURED(X)                    \
  X(bufferbloat_grade, TEXT, ABSENT)          \
  X(responsiveness_rpm, REAL, ABSENT)         \
  X(responsiveness_foreign_rpm, REAL, ABSENT) \
  X(responsiveness_loaded_rpm, REAL, ABSENT)  \
  X(responsiveness_class, TEXT, ABSENT)       \
  X(responsiveness_confidence, TEXT, ABSENT)  \
  X(responsiveness_tcp_ms, REAL, ABSENT)      \
  X(responsiveness_tls_ms, REAL, ABSENT)      \
  X(responsiveness_http_ms, REAL, ABSENT)     \
  X(responsiveness_self_ms, REAL, ABSENT)     \
  X(responsiveness_probes, SINT, ABSENT)
#define VL_DOC_MEMBERS(X) VL_DOC_FIRST(X) VL_DOC_RUN_REST(X) VL_DOC_EXTENDED(X) VL_DOC_MEASURED(X)

/* "client": X(key), each a string. */
#define VL_CLIENT_FIRST(X) X(ip)
#define VL_CLIENT_REST(X) X(isp) X(asn) X(city) X(country)
#define VL_CLIENT_MEMBERS(X) VL_CLIENT_FIRST(X) VL_CLIENT_REST(X)
/* Each object of "servers": X(key), each a string. */
#define VL_SERVER_MEMBERS(X) X(city) X(country)

#define VL_DOC_ID(key, kind, plain) VL_DOC_##key,
enum vl_doc_id { VL_DOC_MEMBERS(VL_DOC_ID) VL_DOC_COUNT };
#undef VL_DOC_ID
/* velomet_run's document is the members before the first extended one. */
#define VL_DOC_RUN_COUNT VL_DOC_download_mbps_phase

/* JSON types; ERROR is null for a complete run, else an object. */
enum vl_doc_kind {
  VL_KIND_TEXT,
  VL_KIND_REAL,
  VL_KIND_SINT,
  VL_KIND_UINT,
  VL_KIND_BOOL,
  VL_KIND_CLIENT,
  VL_KIND_SERVERS,
  VL_KIND_ERROR,
  VL_KIND_SAMPLES /* an array of [integer, real] pairs */
};

/* Values of the fallback text: fixed ones, or the run's own where it has them. */
enum vl_doc_plain {
  VL_PLAIN_ENGINE,
  VL_PLAIN_ZERO_REAL, /* 0.00 */
  VL_PLAIN_ZERO,
  VL_PLAIN_DURATION,
  VL_PLAIN_EMPTY_CLIENT, /* every client text empty */
  VL_PLAIN_COUNT,
  VL_PLAIN_STATUS,
  VL_PLAIN_STOP,
  VL_PLAIN_CONNECTIONS,
  VL_PLAIN_EMPTY_LIST,
  VL_PLAIN_TIMESTAMP,
  VL_PLAIN_ERROR,
  VL_PLAIN_FALSE,
  VL_PLAIN_ABSENT /* left out */
};

struct vl_doc_row {
  const char *key;
  enum vl_doc_kind kind;
  enum vl_doc_plain plain;
};

static inline const struct vl_doc_row *vl_doc_member(enum vl_doc_id id) {
#define VL_DOC_ROW(key, kind, plain) {#key, VL_KIND_##kind, VL_PLAIN_##plain},
  static const struct vl_doc_row k_members[] = {VL_DOC_MEMBERS(VL_DOC_ROW)};
#undef VL_DOC_ROW
  return &k_members[id];
}

/* The key of a member named in code: VL_DOC_KEY(status) is "status", and a misspelt name does
 * not compile. */
#define VL_DOC_KEY(name) (vl_doc_member(VL_DOC_##name)->key)

#endif /* VELOMET_DOC_MEMBERS_H */
