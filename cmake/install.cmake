# Install rules: the library and its links, the header, a pkg-config file and
# a CMake package that gives the imported target tavrin::tavrin.
include(CMakePackageConfigHelpers)

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)

install(TARGETS tavrin EXPORT tavrin-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tavrin-targets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrin-config.cmake.in
  ${PROJECT_BINARY_DIR}/tavrin-config.cmake INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrin-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavrin-config.cmake
              ${PROJECT_BINARY_DIR}/tavrin-config-version.cmake
        DESTINATION ${TAVRIN_CMAKE_DIR})

# pkg-config file.  Its directories are spelled from a literal prefix, as
# pkg-config expects: a native install gives /usr/include and the libdir,
# which pkg-config recognises as system folders and leaves out, and
# PKG_CONFIG_SYSROOT_DIR puts a sysroot in front of them.  The prefix is the
# one given at install time (`cmake --install --prefix DIR`); a copy moved
# elsewhere afterwards is used with `pkg-config --define-variable=prefix=DIR`.
# Only the shared library is shipped, so a consumer needs no other -dev
# package.
set(TAVRIN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TAVRIN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TAVRIN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(TAVRIN_PC_PREFIX @TAVRIN_PC_PREFIX@) # filled in when installing
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrin.pc.in ${PROJECT_BINARY_DIR}/tavrin.pc.in @ONLY)
install(CODE "
  set(TAVRIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/tavrin.pc.in\" \"${PROJECT_BINARY_DIR}/tavrin.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/tavrin.pc DESTINATION ${TAVRIN_PC_DIR})

# Section-3 manual pages; the client-layer names are links to their pages.
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/man/libtavrin.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_get_metadata.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_play_clip.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_stop_clip.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_dbus_client_get_metadata.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_dbus_client_play_clip.3
  ${PROJECT_SOURCE_DIR}/docs/man/tavrin_dbus_client_stop_clip.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The library in one of the dynamic linker's folders (/usr/local/lib, after
# `cmake --install build --prefix /usr/local`) is found only once its cache
# knows it: a real install as root runs ldconfig then, as the system's own
# packages do.  A staged install (DESTDIR), one into another folder, or one
# by another user leaves the cache alone.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
      set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    else()
      set(libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    endif()
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ldconfig -N -v OUTPUT_VARIABLE searched ERROR_QUIET)
    string(REGEX MATCH \"(^|\\n)\${libdir}:\" linker_folder \"\${searched}\")
    if(uid STREQUAL \"0\" AND linker_folder)
      message(STATUS \"Running ldconfig for \${libdir}\")
      execute_process(COMMAND ldconfig)
    endif()
  endif()")
