# Script mode (cmake -P): writes OUTPUT, a C++ source defining the build identity of the
# checkout in SOURCE_DIR. Runs on every build; the file is only rewritten when a value
# changed, so an unchanged checkout rebuilds nothing.
set(commit "0000000000000000000000000000000000000000")
set(dirty "false")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --verify HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE head_rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(head_rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" head_length)
    if(head_length EQUAL 40)
      set(commit "${head}")
    endif()
  endif()
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE status RESULT_VARIABLE status_rc ERROR_QUIET)
  if(status_rc EQUAL 0 AND NOT status STREQUAL "")
    set(dirty "true")
  endif()
endif()
file(SHA256 ${SOURCE_DIR}/dependencies.lock lock_hash)

set(content "// Generated at build time; do not edit.
#include \"backend/build_identity.hpp\"

namespace lumetra::backend {

BuildIdentity build_identity() {
  return BuildIdentity{
      .git_commit = \"${commit}\",
      .git_dirty = ${dirty},
      .lock_hash = \"${lock_hash}\",
      .app_version = \"${APP_VERSION}\",
  };
}

}  // namespace lumetra::backend
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
else()
  set(previous "")
endif()
if(NOT previous STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
