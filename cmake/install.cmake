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

# Written at install time so that `cmake --install --prefix DIR` is honoured;
# relative install dirs stay relative to ${prefix}.
install(CODE "
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  foreach(pair LIBDIR=${CMAKE_INSTALL_LIBDIR} INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR})
    string(REPLACE = \";\" pair \"\${pair}\")
    list(GET pair 0 kind)
    list(GET pair 1 dir)
    if(IS_ABSOLUTE \"\${dir}\")
      set(TAVRIN_PC_\${kind} \"\${dir}\")
    else()
      set(TAVRIN_PC_\${kind} \"\\\${prefix}/\${dir}\")
    endif()
  endforeach()
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/tavrin.pc.in]]
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tavrin.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tavrin.pc\")
")
