# Removes the source maps from the folder DIR.
file(GLOB maps "${DIR}/*.map")
if(maps)
  file(REMOVE ${maps})
endif()
