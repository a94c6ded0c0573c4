# Run by ctest before its tests (the build folder's CTestCustom.cmake): empties the tests' private
# homes and makes one for each test named in LIST, a home and a runtime folder that only this user
# may enter, as a login's runtime folder is.
#   cmake -DHOMES=<build>/test-homes -DLIST=<build>/test-homes.list -P BrindlexTestHomes.cmake
if(NOT HOMES OR NOT LIST)
  message(FATAL_ERROR "usage: cmake -DHOMES=<folder> -DLIST=<file of test names> -P BrindlexTestHomes.cmake")
endif()
file(REMOVE_RECURSE "${HOMES}")
file(STRINGS "${LIST}" tests)
foreach(test IN LISTS tests)
  file(MAKE_DIRECTORY "${HOMES}/${test}/home" "${HOMES}/${test}/runtime")
  file(CHMOD "${HOMES}/${test}/runtime" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
