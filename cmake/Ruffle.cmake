# Ruffle's self-hosted web files, which ship with flashtool-host: the npm package
# pinned in packaging/ruffle/package-lock.json, fetched with `npm ci` when the
# build runs and copied to <build>/ruffle, where the host in the build tree finds it
# and from where it is installed. Without npm the host is built and installed
# without Ruffle and then needs --ruffle DIR.
option(FLASHTOOL_RUFFLE "Fetch Ruffle's web files with npm to ship with flashtool-host" ON)

set(FLASHTOOL_RUFFLE_BUILD_DIR "${CMAKE_BINARY_DIR}/ruffle")
set(FLASHTOOL_HAS_RUFFLE OFF)
if(FLASHTOOL_RUFFLE)
  list(APPEND CMAKE_MODULE_PATH "${PROJECT_SOURCE_DIR}/cmake")
  find_package(Npm)
  if(Npm_FOUND)
    set(FLASHTOOL_HAS_RUFFLE ON)
  else()
    message(STATUS "npm not found (Debian: npm): Ruffle is not fetched, and flashtool-host "
                   "is installed without it (it then needs --ruffle DIR)")
  endif()
endif()

if(FLASHTOOL_HAS_RUFFLE)
  set(npm_dir "${CMAKE_BINARY_DIR}/ruffle-npm")
  set(pin "${PROJECT_SOURCE_DIR}/packaging/ruffle")
  file(MAKE_DIRECTORY "${npm_dir}")
  # The package's files carry npm's fixed 1985 time, so a stamp marks the fetch.
  add_custom_command(
    OUTPUT "${npm_dir}/fetched.stamp"
    COMMAND ${CMAKE_COMMAND} -E copy "${pin}/package.json" "${pin}/package-lock.json" "${npm_dir}"
    COMMAND "${NPM_EXECUTABLE}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${FLASHTOOL_RUFFLE_BUILD_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${npm_dir}/node_modules/@ruffle-rs/ruffle"
            "${FLASHTOOL_RUFFLE_BUILD_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${npm_dir}/fetched.stamp"
    DEPENDS "${pin}/package.json" "${pin}/package-lock.json"
    WORKING_DIRECTORY "${npm_dir}"
    COMMENT "Fetching Ruffle's web files (npm ci, packaging/ruffle)"
    VERBATIM)
  add_custom_target(ruffle ALL DEPENDS "${npm_dir}/fetched.stamp")
endif()
