# Builds the Debian package and the archive and checks that both hold the
# program, its manual page and its documents, that the Debian package
# depends on what the program links, and that lintian finds nothing in it.
#   cmake -DBUILD_DIR=... -DOUT=... -DSTATIC_RUNTIME=ON|OFF -DHARDENED=ON|OFF
#         -DCOMPILER=<CMAKE_CXX_COMPILER_ID> -P package_check.cmake
cmake_minimum_required(VERSION 3.25)
set(doc share/doc/orvantis)
set(common bin/orvantis share/man/man1/orvantis.1.gz ${doc}/README.md ${doc}/copyright)
set(tgz_files ${common} ${doc}/CHANGELOG.md)
set(deb_files ${common} ${doc}/changelog.gz)
# Info tags of lintian that are explained in the "Packaging" section of
# docs/releasing.md and so accepted where they apply; every other tag fails the test.
# The release build, by g++, has none.
set(explained_tags "")
if(NOT HARDENED)
  # A build without the hardening flags (a sanitizer build, or ORVANTIS_HARDEN off).
  list(APPEND explained_tags hardening-no-bindnow hardening-no-fortify-functions)
elseif(COMPILER STREQUAL "Clang")
  # The C library's headers fortify no printf-like call under clang.
  list(APPEND explained_tags hardening-no-fortify-functions)
endif()

file(REMOVE_RECURSE "${OUT}")
foreach(generator DEB TGZ)
  execute_process(COMMAND cpack -G ${generator} --config "${BUILD_DIR}/CPackConfig.cmake" -B "${OUT}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack -G ${generator} failed:\n${output}")
  endif()
endforeach()
file(GLOB deb "${OUT}/*.deb")
file(GLOB tgz "${OUT}/*.tar.gz")
if(NOT deb OR NOT tgz)
  message(FATAL_ERROR "missing package: '${deb}' '${tgz}'")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tzf ${tgz} OUTPUT_VARIABLE tgz_list)
foreach(file IN LISTS tgz_files)
  if(NOT tgz_list MATCHES "/${file}\n")
    message(FATAL_ERROR "the archive lacks ${file}:\n${tgz_list}")
  endif()
endforeach()
# The licence itself, not only a file of that name.
file(MAKE_DIRECTORY "${OUT}/tgz")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf ${tgz} WORKING_DIRECTORY "${OUT}/tgz")
file(GLOB_RECURSE copyright "${OUT}/tgz/*/${doc}/copyright")
file(READ "${copyright}" text)
if(NOT text MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT text MATCHES "\nLicense: Expat\n Permission is hereby granted, free of charge,")
  message(FATAL_ERROR "the copyright file does not hold the licence:\n${text}")
endif()

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message("dpkg-deb is not installed")
  return()
endif()
execute_process(COMMAND ${DPKG_DEB} --contents ${deb} OUTPUT_VARIABLE deb_list RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-deb cannot read ${deb}")
endif()
foreach(file IN LISTS deb_files)
  if(NOT deb_list MATCHES "\\./usr/${file}\n")
    message(FATAL_ERROR "the Debian package lacks /usr/${file}:\n${deb_list}")
  endif()
endforeach()

# With the C++ runtime linked in, the C library is the only dependency.
execute_process(COMMAND ${DPKG_DEB} --field ${deb} Depends OUTPUT_VARIABLE depends
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(STATIC_RUNTIME)
  set(expected "^libc6( \\([^)]*\\))?$")
else()
  set(expected "libstdc\\+\\+6")
endif()
if(NOT depends MATCHES "${expected}")
  message(FATAL_ERROR "the Debian package depends on '${depends}', expected '${expected}'")
endif()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message("lintian is not installed")
  return()
endif()
execute_process(COMMAND ${LINTIAN} -I --pedantic ${deb}
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
string(REGEX MATCHALL "(^|\n)[EWIPX]: [^\n]*" tags "${report}")
set(failed "")
foreach(line IN LISTS tags)
  string(STRIP "${line}" line)
  if(line MATCHES "^[IPX]: [^ ]+ ([^ ]+)" AND CMAKE_MATCH_1 IN_LIST explained_tags)
    continue()
  endif()
  string(APPEND failed "${line}\n")
endforeach()
if(failed OR NOT result EQUAL 0)
  message(FATAL_ERROR "lintian (status ${result}):\n${failed}\n${report}")
endif()
file(REMOVE_RECURSE "${OUT}")
