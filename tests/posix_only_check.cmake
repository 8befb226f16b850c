# Fails where a source file meant for every POSIX system includes a Linux
# header or names a Linux-only call, flag or file. The build compiles the
# portable backend as strict POSIX besides; this also catches what glibc
# declares in every mode (the attribute calls, statfs, ioctl's requests) and
# what the other modules use outside their `#ifdef __linux__` parts.
#
#   cmake -DSOURCE_DIR=<top of the tree> -P tests/posix_only_check.cmake
#
# Scanned: every file under src/ except the Linux and Windows rooms
# (src/os/linux/ and src/os/windows/) and the
# Windows entry point, comments and the parts inside `#ifdef __linux__` left
# out. With FILES set (a list), those files instead.

if(NOT DEFINED FILES)
  file(GLOB_RECURSE FILES ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h)
  list(FILTER FILES EXCLUDE REGEX "/src/[^/]+/(linux|windows)/")
  list(FILTER FILES EXCLUDE REGEX "/src/driver/main_windows\\.cpp$")
endif()

# Headers that Linux alone has, and names of calls, flags and files that
# POSIX.1-2008 does not define (fdatasync, posix_fadvise and
# posix_fallocate are POSIX, and allowed).
set(headers
    "linux/" "asm/" "sys/statfs\\.h" "sys/vfs\\.h" "sys/xattr\\.h" "sys/ioctl\\.h"
    "sys/syscall\\.h" "sys/sendfile\\.h" "sys/prctl\\.h" "sys/capability\\.h"
    "sys/inotify\\.h" "sys/epoll\\.h" "sys/eventfd\\.h" "sys/mount\\.h" "sys/sysmacros\\.h")
set(names
    statx STATX_[A-Z_]+ renameat2 RENAME_[A-Z_]+ O_TMPFILE O_PATH O_DIRECT O_NOATIME
    AT_EMPTY_PATH sync_file_range fallocate FALLOC_FL_[A-Z_]+ copy_file_range splice tee
    sendfile capget capset syscall SYS_[a-z_0-9]+ FS_IOC_[A-Z_]+ FS_[A-Z]+_FL ioctl
    statfs fstatfs "[lf]?(get|set|list|remove)xattr" pipe2 dup3 accept4 memfd_create
    name_to_handle_at open_by_handle_at syncfs SEEK_DATA SEEK_HOLE MADV_HUGEPAGE
    [A-Z_]+_SUPER_MAGIC)

set(failures "")
foreach(source IN LISTS FILES)
  file(READ ${source} text)
  # Comments may speak of Linux; the guarded parts are Linux's own.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "#ifdef __linux__([^#]|#[^e])*#e" "" text "${text}")
  string(REGEX REPLACE "#if defined\\(__linux__\\)([^#]|#[^e])*#e" "" text
                       "${text}")
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
  foreach(header IN LISTS headers)
    if(text MATCHES "#[ \t]*include[ \t]*<(${header}[^>]*)>")
      list(APPEND failures "${shown}: includes <${CMAKE_MATCH_1}>")
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(text MATCHES "(^|[^A-Za-z0-9_])(${name})([^A-Za-z0-9_]|$)")
      list(APPEND failures "${shown}: names ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(text MATCHES "\"/proc/")
    list(APPEND failures "${shown}: uses /proc")
  endif()
endforeach()

list(LENGTH FILES count)
if(failures)
  list(JOIN failures "\n  " shown_failures)
  message(FATAL_ERROR "Linux-only in the portable sources:\n  ${shown_failures}")
endif()
message(STATUS "${count} portable source files, none with a Linux-only header or call")
