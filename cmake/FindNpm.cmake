# npm, the Node.js package manager: sets NPM_EXECUTABLE and Npm_FOUND.
find_program(NPM_EXECUTABLE npm)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Npm REQUIRED_VARS NPM_EXECUTABLE)
mark_as_advanced(NPM_EXECUTABLE)
