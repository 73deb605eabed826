# Read by cpack for each generator. The .deb installs under /usr; the .tar.gz holds
# bin/ and share/ at its top, ready to unpack into any prefix. The files that name
# where the program lies (the service's unit) name /usr/local for the .tar.gz, where
# one unpacked by hand usually goes: cpack runs the install in its own process, so
# the install script sees this variable.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(ENV{FLASHTOOL_ARCHIVE_PREFIX} /usr/local)
else()
  unset(ENV{FLASHTOOL_ARCHIVE_PREFIX})
endif()
