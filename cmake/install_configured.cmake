# Run by `cmake --install` (install(SCRIPT)): the manual pages and the systemd units with the
# paths of this installation written in, so that `--prefix` given at install time is the one
# they name. Set before it runs: HELI_SOURCE_DIR, HELI_BINARY_DIR, HELI_VERSION,
# HELI_UNIT_DIR, HELI_BINDIR_REL, HELI_MANDIR_REL, HELI_DOCDIR_REL, HELI_SYSCONFDIR_REL.
set(prefix "${CMAKE_INSTALL_PREFIX}")
function(heli_full_dir rel out)
  if(IS_ABSOLUTE "${rel}")
    set(${out} "${rel}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${rel}" PARENT_SCOPE)
  endif()
endfunction()
heli_full_dir("${HELI_BINDIR_REL}" HELI_BINDIR)
heli_full_dir("${HELI_DOCDIR_REL}" HELI_DOCDIR)
heli_full_dir("${HELI_UNIT_DIR}" HELI_UNITDIR)
heli_full_dir("${HELI_MANDIR_REL}" mandir)
# The configuration lives under /etc for the system's prefix, as GNUInstallDirs has it.
if(prefix STREQUAL "/usr" AND HELI_SYSCONFDIR_REL STREQUAL "etc")
  set(HELI_SYSCONFDIR "/etc")
elseif(prefix MATCHES "^/opt/(.*)" AND HELI_SYSCONFDIR_REL STREQUAL "etc")
  set(HELI_SYSCONFDIR "/etc/opt/${CMAKE_MATCH_1}")
else()
  heli_full_dir("${HELI_SYSCONFDIR_REL}" HELI_SYSCONFDIR)
endif()

set(staged "${HELI_BINARY_DIR}/install-staged")
file(REMOVE_RECURSE "${staged}")
foreach(page helicorder helisite tavserver)
  configure_file("${HELI_SOURCE_DIR}/docs/man/${page}.1.in" "${staged}/man/${page}.1" @ONLY)
  execute_process(COMMAND gzip -9 -n -f "${staged}/man/${page}.1" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${staged}/man/${page}.1")
  endif()
  file(INSTALL "${staged}/man/${page}.1.gz" DESTINATION "${mandir}/man1"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
foreach(unit helisite.service helisite-every.service)
  configure_file("${HELI_SOURCE_DIR}/docs/systemd/${unit}.in" "${staged}/systemd/${unit}" @ONLY)
endforeach()
file(INSTALL "${staged}/systemd/helisite.service" "${staged}/systemd/helisite-every.service"
             "${HELI_SOURCE_DIR}/docs/systemd/helisite.timer"
     DESTINATION "${HELI_UNITDIR}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The package's changelog and copyright, where Debian keeps them.
configure_file("${HELI_SOURCE_DIR}/cmake/debian/changelog.in" "${staged}/doc/changelog" @ONLY)
execute_process(COMMAND gzip -9 -n -f "${staged}/doc/changelog" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${staged}/doc/changelog")
endif()
file(INSTALL "${staged}/doc/changelog.gz" "${HELI_SOURCE_DIR}/cmake/debian/copyright"
     DESTINATION "${HELI_DOCDIR}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
