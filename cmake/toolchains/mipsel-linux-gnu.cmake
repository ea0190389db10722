# Cross build for 32-bit little-endian MIPS (o32).
#
#   cmake -S . -B build-mipsel \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake \
#     -DTAVRIN_SYSROOT=/path/to/sysroot
#
# TAVRIN_SYSROOT      a sysroot with the target's libc, libsystemd and GLib
#                     (scripts/cross-test builds one from Debian's packages).
# TAVRIN_CROSS_PREFIX compiler prefix, default "mipsel-linux-gnu-" (Debian's
#                     g++-mipsel-linux-gnu); a vendor SDK's prefix otherwise.
# TAVRIN_SOFT_FLOAT   ON: build with -msoft-float, as the shipped build does
#                     (needs a soft-float sysroot, e.g. the device SDK's, to
#                     run; see docs/cross-building.md).
# Every value may also come from the environment of the same name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

foreach(setting TAVRIN_SYSROOT TAVRIN_CROSS_PREFIX TAVRIN_SOFT_FLOAT)
  if(NOT DEFINED ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
endforeach()
if(NOT DEFINED TAVRIN_CROSS_PREFIX)
  set(TAVRIN_CROSS_PREFIX mipsel-linux-gnu-)
endif()
if(NOT TAVRIN_SYSROOT)
  message(FATAL_ERROR "set TAVRIN_SYSROOT to the target sysroot (see scripts/cross-test)")
endif()
# try_compile projects re-read this file; hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  TAVRIN_SYSROOT TAVRIN_CROSS_PREFIX TAVRIN_SOFT_FLOAT)

set(CMAKE_C_COMPILER ${TAVRIN_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TAVRIN_CROSS_PREFIX}g++)
set(CMAKE_SYSROOT ${TAVRIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's headers appear in the debug info as the target's /usr/include,
# wherever the sysroot is on the build machine.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=${TAVRIN_SYSROOT}=")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=${TAVRIN_SYSROOT}=")
if(TAVRIN_SOFT_FLOAT)
  string(APPEND CMAKE_C_FLAGS_INIT " -msoft-float")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -msoft-float")
  # Shared libraries link from their own objects and the shared C library
  # alone: no start files (the library has no constructors, so crti.o and
  # crtbeginS.o add nothing it uses) and no libgcc or libstdc++ (it calls
  # neither).  So a sysroot's hard-float start files cannot make the library
  # hard float, and a soft-float SDK's would add nothing.
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-nostartfiles -nodefaultlibs")
  set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lc")
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lc")
endif()

# Debian's multiarch folders first, then a plain SDK layout.
set(link_flags "")
set(pkg_config_dirs "")
foreach(dir lib/mipsel-linux-gnu usr/lib/mipsel-linux-gnu lib usr/lib)
  if(IS_DIRECTORY ${TAVRIN_SYSROOT}/${dir})
    string(APPEND link_flags " -Wl,-rpath-link,${TAVRIN_SYSROOT}/${dir}")
    if(IS_DIRECTORY ${TAVRIN_SYSROOT}/${dir}/pkgconfig)
      list(APPEND pkg_config_dirs ${TAVRIN_SYSROOT}/${dir}/pkgconfig)
    endif()
  endif()
endforeach()
list(APPEND pkg_config_dirs ${TAVRIN_SYSROOT}/usr/share/pkgconfig)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
list(JOIN pkg_config_dirs : pkg_config_path)
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_path}")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVRIN_SYSROOT}")

# ctest runs target programs under user-mode emulation, unchanged.
find_program(TAVRIN_QEMU qemu-mipsel)
if(TAVRIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_QEMU} -L ${TAVRIN_SYSROOT})
endif()
