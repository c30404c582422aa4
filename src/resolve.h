// Target resolution: the API with the built-in token, and when that fails, the current token
// scraped from the web front end (landing page -> app bundle -> "token:").
#ifndef VELOMET_RESOLVE_H
#define VELOMET_RESOLVE_H

#include <cstddef>

#include "run_state.h"

namespace velomet {

// The app bundle name that the landing page names after its first "app-"; false if none.
bool vl_bundle_name(const char *page, char *out, size_t size);
// The API token after the bundle's first "token:"; false if none.
bool vl_bundle_token(const char *bundle, char *out, size_t size);
// Fills run.found from the service. 0, or -1 with the last error set.
int vl_resolve(Run &run);

}  // namespace velomet

#endif  // VELOMET_RESOLVE_H
