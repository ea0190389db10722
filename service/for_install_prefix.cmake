# Run by `cmake --install`: copies the configured unit, activation, policy
# and sysusers files from FROM to TO with every folder of the configure-time
# prefix CONFIGURED_FOR moved to the install prefix CMAKE_INSTALL_PREFIX.
# FOLDERS lists KIND=DIR, the GNUInstallDirs folders as configured; absolute
# ones stay where they are.  Callers may then move their own configured
# paths with for_install_prefix().
function(full_dir prefix kind dir out)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(kind MATCHES "^(SYSCONFDIR|LOCALSTATEDIR)$" AND prefix MATCHES "^/(usr/?)?$")
    # GNUInstallDirs: /etc and /var for the prefixes / and /usr.
    set(full "/${dir}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  string(REGEX REPLACE "/+" "/" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# TEXT with the configure-time folders in it moved to the install prefix.
function(for_install_prefix text out)
  if(NOT configured_for STREQUAL CMAKE_INSTALL_PREFIX)
    foreach(folder IN LISTS folders)
      string(REGEX MATCH "^[^=]*" kind "${folder}")
      string(REGEX REPLACE "^[^=]*=" "" dir "${folder}")
      full_dir("${configured_for}" ${kind} "${dir}" old)
      full_dir("${CMAKE_INSTALL_PREFIX}" ${kind} "${dir}" new)
      string(REPLACE "${old}/" "${new}/" text "${text}")
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${to}")
foreach(file IN LISTS files)
  file(READ "${from}/${file}" text)
  for_install_prefix("${text}" text)
  file(WRITE "${to}/${file}" "${text}")
endforeach()
