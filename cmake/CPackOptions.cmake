# Read by cpack for each generator. The .deb installs under /usr; the .tar.gz holds
# bin/ and share/ at its top, ready to unpack into any prefix.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
