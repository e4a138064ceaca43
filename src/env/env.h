// What the environment room offers the rooms above it beside the C API.
#pragma once

#include <utility>
#include <vector>

namespace upfw::env {

// Whether an environment is loaded (env_init succeeded and no env_deinit since).
bool loaded();

// Whether the last env_init failed: the environment could not be read (rather than never
// asked for).
bool load_failed();

// Whether an environment is loaded; when not, the cause (a read that failed, or env_init never
// called) is noted for the job's report and, with say, told on standard error in one line.
bool require_loaded(bool say = true);

// Whether the loaded environment is the built-in default one: neither copy on flash is valid.
bool defaults_in_use();

// Sets several variables as hs_setenv would, all in one save: either every change reaches
// flash together or none does. While a job is only checked (util::Rehearsal), the changes are
// made in a copy and nothing is saved: 0 tells that they would fit. 0 or -1.
int set_together(const std::vector<std::pair<const char *, const char *>> &vars);

}  // namespace upfw::env
