# Installs the build into a fresh prefix and checks what lands there.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed: ${result}")
endif()
foreach(file bin/orvantis share/man/man1/orvantis.1 share/doc/orvantis/README.md
             share/doc/orvantis/CHANGELOG.md share/doc/orvantis/copyright)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/orvantis" RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 255 OR NOT err STREQUAL "Usage: ${PREFIX}/bin/orvantis input.wal output.tga\n")
  message(FATAL_ERROR "the installed program answered ${status}: ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
