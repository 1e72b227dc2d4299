# duz_ensure_web_workspace(SOURCE_DIR)
# The page build needs the npm workspace installed in SOURCE_DIR. A fresh clone has none:
# install it from the lock file (npm ci) rather than leave the pages out, and when that cannot
# be done stop configuring with the command to run. An install counts once npm has written its
# record of the installed tree (node_modules/.package-lock.json, written last), so that a
# broken-off install is done again rather than taken for a workspace. Sets DUZ_NPM to the npm
# found.
function(duz_ensure_web_workspace source_dir)
  find_program(DUZ_NPM npm)
  if(NOT DUZ_NPM)
    message(FATAL_ERROR "The pages need Node.js and npm: run scripts/setup, or configure with -DDUZ_BUILD_WEB=OFF "
                        "for a program without pages")
  endif()
  if(NOT EXISTS ${source_dir}/node_modules/.package-lock.json)
    message(STATUS "DuzivurOveri: installing the web workspace (npm ci)")
    execute_process(COMMAND ${DUZ_NPM} ci --no-audit --no-fund --loglevel=error
                    WORKING_DIRECTORY ${source_dir} RESULT_VARIABLE npm_ci)
    if(NOT npm_ci EQUAL 0)
      message(FATAL_ERROR "Installing the web workspace failed. Run `cd ${source_dir} && npm ci` and "
                          "configure again, or configure with -DDUZ_BUILD_WEB=OFF for a program without pages")
    endif()
  endif()
  set(DUZ_NPM ${DUZ_NPM} PARENT_SCOPE)
endfunction()
