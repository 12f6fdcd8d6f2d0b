# Cross build for the camera box, read by armhf-toolchain.cmake and
# arm64-toolchain.cmake once they set `triplet` and the processor: Debian's
# cross compiler for that triplet and a sysroot of the box's own libraries
# (scripts/make-sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

# try_compile projects read this file again and need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVO_SYSROOT)
if(NOT ZELVO_SYSROOT OR NOT EXISTS "${ZELVO_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "ZELVO_SYSROOT must name a sysroot made by scripts/make-sysroot")
endif()
set(CMAKE_SYSROOT "${ZELVO_SYSROOT}")
set(sysroot "${ZELVO_SYSROOT}")

# The cross compiler ships a newer C library of its own (headers, start files,
# libc.so) and searches it before the sysroot. Headers, start files and
# libraries must all be the box's, so the header search is spelled out and the
# sysroot's library directories come first.
file(GLOB cxx_include_dirs LIST_DIRECTORIES true "${sysroot}/usr/include/c++/*")
list(GET cxx_include_dirs 0 cxx_include)
get_filename_component(cxx_version "${cxx_include}" NAME)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(c_includes
  "-isystem ${gcc_include} -isystem ${sysroot}/usr/include/${triplet} -isystem ${sysroot}/usr/include")
set(cxx_includes
  "-isystem ${cxx_include} -isystem ${sysroot}/usr/include/${triplet}/c++/${cxx_version} -isystem ${cxx_include}/backward")
# A release whose libraries moved to 64-bit time_t (their packages renamed
# with t64, as trixie's armhf ones) needs it here too, else structures the
# programs share with GLib differ in layout; that release's own compiler adds
# it by default, the cross compiler does not.
set(time64 "")
if(EXISTS "${sysroot}.apt/dpkg/status")
  file(STRINGS "${sysroot}.apt/dpkg/status" t64_packages REGEX "^Package: lib.*t64$")
  if(t64_packages)
    set(time64 "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
  endif()
endif()
set(CMAKE_C_FLAGS_INIT "-nostdinc ${c_includes} ${time64}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${cxx_includes} ${c_includes} ${time64}")

# -B: the sysroot's start files (crt1.o, crti.o); zelvo-cxx holds only the box's
# libstdc++.a, linked in statically like libgcc so that the box needs neither
# the newer compiler's runtime nor its own.
set(link_init
  "-B${sysroot}/usr/lib/${triplet}/ -L${sysroot}/usr/lib/zelvo-cxx -L${sysroot}/lib/${triplet} -L${sysroot}/usr/lib/${triplet} -static-libstdc++ -static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_init}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_init}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_init}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the box's .pc files and puts the sysroot in front of their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${sysroot}/usr/lib/${triplet}/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
