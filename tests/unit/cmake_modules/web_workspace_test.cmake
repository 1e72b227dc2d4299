# Configure's install of the web workspace (cmake/DuzWebWorkspace.cmake), run in a fresh cmake
# for each case over a scratch source folder, with PATH holding only a fake npm (or nothing).
cmake_minimum_required(VERSION 3.25)
set(work ${WORK})
set(source ${work}/clone)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/bin ${work}/empty ${source})

# The fake records where and how it was called, then installs (ok) or fails (fail).
file(WRITE ${work}/bin/npm [=[#!/bin/sh
PATH=/usr/bin:/bin
printf '%s|%s\n' "$PWD" "$*" >>"$FAKE_NPM_LOG"
case "$FAKE_NPM" in
  ok) mkdir -p node_modules/vite && : >node_modules/.package-lock.json ;;
  *) echo "npm error network request failed" >&2; exit 1 ;;
esac
]=])
file(CHMOD ${work}/bin/npm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE ${work}/configure.cmake "
list(APPEND CMAKE_MODULE_PATH ${MODULE_DIR})
include(DuzWebWorkspace)
duz_ensure_web_workspace(${source})
message(STATUS \"npm is \${DUZ_NPM}\")
")

# configure(<PATH> <fake's mode>): sets `result`, `output` and `calls` (the fake's log lines).
macro(configure path mode)
  file(REMOVE ${work}/npm.log)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${path} FAKE_NPM=${mode} FAKE_NPM_LOG=${work}/npm.log
                          ${CMAKE_COMMAND} -P ${work}/configure.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(calls)
  if(EXISTS ${work}/npm.log)
    file(STRINGS ${work}/npm.log calls)
  endif()
endmacro()

function(fail what)
  message(FATAL_ERROR "${case}: ${what}\nresult: ${result}\nnpm calls: ${calls}\noutput:\n${output}")
endfunction()
function(expect_success ok)
  if(ok AND NOT result EQUAL 0)
    fail("configuring failed")
  elseif(NOT ok AND result EQUAL 0)
    fail("configuring went on")
  endif()
endfunction()
# The fake's calls, one "folder|arguments" each, joined by ";".
function(expect_calls want)
  if(NOT "${calls}" STREQUAL "${want}")
    fail("npm was called as `${calls}`, not `${want}`")
  endif()
endfunction()
# CMake wraps a message's lines, so words are compared with the spacing made single.
function(expect_said what)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${output}")
  string(FIND "${said}" "${what}" at)
  if(at EQUAL -1)
    fail("`${what}` not said")
  endif()
endfunction()

set(ci "${source}|ci --no-audit --no-fund --loglevel=error")

set(case "a fresh clone installs the workspace from the lock file")
configure(${work}/bin ok)
expect_success(TRUE)
expect_calls("${ci}")
expect_said("installing the web workspace (npm ci)")
expect_said("npm is ${work}/bin/npm")

set(case "an installed workspace is left as it is")
configure(${work}/bin ok)
expect_success(TRUE)
expect_calls("")

set(case "an install that broke off is done again")
file(REMOVE ${source}/node_modules/.package-lock.json)
configure(${work}/bin ok)
expect_success(TRUE)
expect_calls("${ci}")

set(case "a failing install stops configuring with the command to run")
file(REMOVE_RECURSE ${source}/node_modules)
configure(${work}/bin fail)
expect_success(FALSE)
expect_calls("${ci}")
expect_said("Installing the web workspace failed. Run `cd ${source} && npm ci` and configure again")
expect_said("-DDUZ_BUILD_WEB=OFF")

set(case "without npm configuring stops and says how to get it")
configure(${work}/empty ok)
expect_success(FALSE)
expect_calls("")
expect_said("The pages need Node.js and npm: run scripts/setup, or configure with -DDUZ_BUILD_WEB=OFF")
