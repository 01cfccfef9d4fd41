# SPDX-License-Identifier: MIT OR Apache-2.0
# Writes the header that `quenbar --version` prints from: the project's version and the commit
# the build was made from. Run at every build (cmake -P), it rewrites the header only when its
# text changes, so an unchanged commit rebuilds nothing.
#
# Input: SOURCE_DIR, OUTPUT, VERSION, GIT (the git program, may be empty).
# The commit comes from, in turn:
#   - the git checkout that SOURCE_DIR is the top of (with a note when tracked files are changed);
#   - cmake/source-commit.txt as `git archive` expands it (a tarball made by git archive);
#   - nothing: a tree without git history says that it does not know.
set(commit "")
set(origin "unknown")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_result ERROR_QUIET)
  if(top_result EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  # Only the checkout whose top is the source folder: a tarball unpacked inside another
  # repository's folder must not take that repository's commit.
  if(top_result EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0)
      set(origin "git")
      # --no-optional-locks: a build must not take the index lock from a git command the
      # developer runs at the same time.
      execute_process(COMMAND ${GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
                              --untracked-files=no
        OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
      if(result EQUAL 0 AND NOT changes STREQUAL "")
        set(origin "git-modified")
      endif()
    else()
      set(commit "")
    endif()
  endif()
endif()
if(origin STREQUAL "unknown" AND EXISTS ${SOURCE_DIR}/cmake/source-commit.txt)
  file(STRINGS ${SOURCE_DIR}/cmake/source-commit.txt archived LIMIT_COUNT 1)
  if(archived MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
    set(commit "${archived}")
    set(origin "archive")
  endif()
endif()

set(text "/* Written by cmake/WriteVersion.cmake at build time. */
#define QUENBAR_BUILD_VERSION \"${VERSION}\"
/* The full commit hash, or empty when the source tree does not know it. */
#define QUENBAR_BUILD_COMMIT \"${commit}\"
/* git: a clean checkout; git-modified: a checkout with changed tracked files; archive: a source
   archive made by git archive; unknown: a tree without git history. */
#define QUENBAR_BUILD_ORIGIN \"${origin}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
