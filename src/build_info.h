#pragma once

// Identity of this build, filled in by the build system in one generated file so that a new
// revision recompiles only that file.
namespace build_info {

// The source revision the binary was built from (7 hex digits, "0000000" outside git).
extern const char* const commit;

}  // namespace build_info
