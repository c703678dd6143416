# Run by cpack after it made the package (CPACK_POST_BUILD_SCRIPTS): the
# package must not list /usr/local (see unlist_local.py).
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND /usr/bin/python3 ${CPACK_QX_UNLIST_LOCAL} ${deb} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot rewrite ${deb}")
  endif()
endforeach()
