# Makes the release files in DIST, from scratch builds of their own under
# WORK (the `release` target, run by `cmake --workflow --preset release`):
#
#   orvantis_<version>_amd64.deb       the program with the C library shared
#   orvantis-<version>-Linux.tar.gz    the program as a static PIE
#   orvantis-<version>-win64.zip       orvantis.exe, cross-compiled with MinGW-w64,
#                                      the documents as Windows text, the manual
#                                      page among them, and the README's pictures
#   SHA256SUMS                         for sha256sum -c
#
#   cmake -DSOURCE_DIR=... -DWORK=... -DDIST=... -DGENERATOR=... -P release.cmake
#
# The files are the same bytes wherever and whenever they are built, from
# the same commit: every time in them is SOURCE_DATE_EPOCH (the time of the
# last commit, unless it is set already), the programs carry no path of the
# trees, and the archives list their members sorted by name, owned by root,
# with modes 0644 and 0755 whatever the umask.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK DIST GENERATOR)
  if(NOT ${var})
    message(FATAL_ERROR "release.cmake needs -D${var}=...")
  endif()
endforeach()

# run(<what> COMMAND ...): runs the command and stops on a failure.
function(run what)
  execute_process(${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

# need(<variable> <program> <package>): finds a program or stops and says
# which package has it.
function(need var program package)
  find_program(${var} ${program})
  if(NOT ${var})
    message(FATAL_ERROR "the release needs ${program} (Debian: ${package})")
  endif()
endfunction()

need(GIT git git)
need(TAR tar tar)
need(GZIP gzip gzip)
need(ZIP zip zip)
need(GROFF groff groff-base)
need(MINGW_CXX x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix)

if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no time for the release files: ${SOURCE_DIR} is not a git "
                        "clone with a commit, and SOURCE_DATE_EPOCH is not set")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
message(STATUS "Release files at SOURCE_DATE_EPOCH=${epoch}")
# The builds below are started from inside make: they must not take its
# jobserver for their own, and they get as many jobs as the build was asked
# for, or one a processor.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
if(NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} ${cores})
endif()
# Whatever the caller's umask, what the packagers create is 0644 or 0755.
set(umask022 sh -c "umask 022 && exec \"$@\"" sh)

# build(<name> <cmake arguments>...): configures and builds WORK/<name>.
function(build name)
  message(STATUS "Release: building ${name}")
  run("configuring ${name}" COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/${name}
      -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
      -DORVANTIS_REPRODUCIBLE=ON ${ARGN} OUTPUT_QUIET)
  run("building ${name}" COMMAND ${CMAKE_COMMAND} --build ${WORK}/${name} --target orvantis)
endfunction()

# cpack_one(<generator> <build name> <glob> <variable>): packs a build into
# WORK/pack-<build name> and sets <variable> to the one file made.
function(cpack_one generator name glob out)
  set(dir ${WORK}/pack-${name})
  file(REMOVE_RECURSE ${dir})
  run("cpack -G ${generator}" COMMAND ${umask022} cpack -G ${generator}
      --config ${WORK}/${name}/CPackConfig.cmake -B ${dir} OUTPUT_QUIET)
  file(GLOB made ${dir}/${glob})
  list(LENGTH made count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack -G ${generator} made '${made}'")
  endif()
  set(${out} ${made} PARENT_SCOPE)
endfunction()

build(deb)
file(STRINGS ${WORK}/deb/CMakeCache.txt version REGEX "^CMAKE_PROJECT_VERSION:")
string(REGEX REPLACE "^[^=]*=" "" version "${version}")

# A release says what it is: the changelog's newest section is the version
# being built, dated, and no [Unreleased] section stands above it.
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md headings REGEX "^## ")
list(GET headings 0 newest)
string(REPLACE "." "\\." version_pattern "${version}")
if(NOT newest MATCHES "^## \\[${version_pattern}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md: the newest section is '${newest}', not the version "
                      "being built, ${version}, with its date: see docs/releasing.md")
endif()

build(tgz -DORVANTIS_STATIC_PIE=ON)
build(windows --toolchain ${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake)

file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})

# The Debian package as CPack makes it: it takes its times from
# SOURCE_DATE_EPOCH and sorts its members itself.
cpack_one(DEB deb "*.deb" deb)
get_filename_component(name ${deb} NAME)
file(COPY_FILE ${deb} ${DIST}/${name})

# The archive packed again: CPack's keeps the times of the files and the
# order of the directories on disk.
cpack_one(TGZ tgz "*.tar.gz" tgz)
get_filename_component(name ${tgz} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" top ${name})
set(tree ${WORK}/tgz-tree)
file(REMOVE_RECURSE ${tree})
file(MAKE_DIRECTORY ${tree})
run("unpacking ${name}" COMMAND ${TAR} -xzf ${tgz} -C ${tree})
if(NOT IS_DIRECTORY ${tree}/${top})
  message(FATAL_ERROR "${name} does not hold ${top}/")
endif()
run("packing ${name}"
    COMMAND ${TAR} --sort=name --format=gnu --mtime=@${epoch} --owner=0 --group=0
            --numeric-owner --mode=u=rwX,go=rX -C ${tree} -cf - ${top}
    COMMAND ${GZIP} -9n
    OUTPUT_FILE ${DIST}/${name})

# The zip for Windows: the program, and the documents as text that Windows
# opens, with CR LF line ends, a UTF-8 byte-order mark and a .txt name, their
# links led to those names; the manual page rendered as plain text by groff.
# The zip has no directory entries and no extra fields, and its DOS times are
# taken in UTC.
include(${SOURCE_DIR}/cmake/relink.cmake)
set(top orvantis-${version}-win64)
set(stage ${WORK}/zip)
file(REMOVE_RECURSE ${stage})
run("installing the Windows build"
    COMMAND ${CMAKE_COMMAND} --install ${WORK}/windows --prefix ${stage}/install --strip
    OUTPUT_QUIET)
file(MAKE_DIRECTORY ${stage}/${top}/docs)
file(COPY_FILE ${stage}/install/bin/orvantis.exe ${stage}/${top}/orvantis.exe)
string(ASCII 239 187 191 bom)
# windows_text(<text> <member>): writes the text as Windows text.
function(windows_text text member)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${stage}/${top}/${member} "${bom}${text}")
endfunction()
set(texts README.md:README.txt LICENSE:LICENSE.txt CHANGELOG.md:CHANGELOG.txt
    CONTRIBUTING.md:CONTRIBUTING.txt docs/output.md:docs/output.txt
    docs/performance.md:docs/performance.txt docs/releasing.md:docs/releasing.txt)
set(docs docs/orvantis.txt)
foreach(pair IN LISTS texts)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  list(APPEND docs ${to})
  file(READ ${SOURCE_DIR}/${from} text)
  string(REGEX REPLACE "(\\]\\([^):#]*)\\.md([)#])" "\\1.txt\\2" text "${text}")
  orvantis_relink(text LICENSE=LICENSE.txt docs/orvantis.1=docs/orvantis.txt)
  windows_text("${text}" ${to})
endforeach()
execute_process(COMMAND ${GROFF} -t -man -Tutf8 -P-cbou ${SOURCE_DIR}/docs/orvantis.1
                OUTPUT_VARIABLE page RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff ${SOURCE_DIR}/docs/orvantis.1 failed (${result})")
endif()
windows_text("${page}" docs/orvantis.txt)
foreach(picture docs/example.png docs/performance.svg)
  file(COPY_FILE ${SOURCE_DIR}/${picture} ${stage}/${top}/${picture})
  list(APPEND docs ${picture})
endforeach()
set(members ${docs} orvantis.exe)
list(SORT members)
list(TRANSFORM members PREPEND ${top}/)
file(CHMOD ${stage}/${top}/orvantis.exe PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(doc IN LISTS docs)
  file(CHMOD ${stage}/${top}/${doc} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
run("dating the zip's members" COMMAND touch -d @${epoch} ${members} WORKING_DIRECTORY ${stage})
run("packing ${top}.zip"
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${ZIP} -X -D -9 -q ${DIST}/${top}.zip ${members}
    WORKING_DIRECTORY ${stage})

# The sums, in the format of sha256sum, sorted by name.
file(GLOB files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 ${DIST}/${file} sum)
  string(APPEND sums "${sum}  ${file}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
message(STATUS "Release files in ${DIST}:\n${sums}")
