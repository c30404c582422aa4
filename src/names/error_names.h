/* The lowercase names of velomet_error_code values, as velomet_run_ex's document ("error"
 * object) and the tool's outputs write them. Plain C, so that the tool, which otherwise sees
 * only the public header, shares this one table with the library. */
#ifndef VELOMET_ERROR_NAMES_H
#define VELOMET_ERROR_NAMES_H

#include "velomet.h"

/* Every code has its case (the compiler's -Wswitch asks for a new one); values outside the
 * enumeration read as "internal". */
static inline const char *vl_error_name(int code) {
  switch ((velomet_error_code)code) {
    case VELOMET_ERR_NONE:
      return "none";
    case VELOMET_ERR_INIT:
      return "init";
    case VELOMET_ERR_NETWORK:
      return "network";
    case VELOMET_ERR_TLS:
      return "tls";
    case VELOMET_ERR_REFUSED:
      return "refused";
    case VELOMET_ERR_ANSWER:
      return "answer";
    case VELOMET_ERR_NO_DATA:
      return "no_data";
    case VELOMET_ERR_CANCELLED:
      return "cancelled";
    case VELOMET_ERR_BUSY:
      return "busy";
    case VELOMET_ERR_INVALID_OPTIONS:
      return "invalid_options";
    case VELOMET_ERR_INTERNAL:
      return "internal";
  }
  return "internal";
}

#endif /* VELOMET_ERROR_NAMES_H */
