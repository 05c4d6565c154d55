# Checks what `cmake --install` puts in place, in a DESTDIR tree of its own.
#
#   MODE=install: installs BINARY_DIR into DESTDIR and checks the agent, the queue tool
#                 (a link to the agent, which must run as the tool), the unit, the example configuration, the copyright
#                 file, the changelog and the manual pages, and that the unit starts the
#                 installed agent.
#   MODE=unit:    runs `systemd-analyze verify` and `security` on the installed unit with
#                 DESTDIR as the root, so ExecStart must name the agent installed there.
#
# SBINDIR, UNITDIR, DOCDIR and MANDIR are the full install paths (without DESTDIR).
cmake_minimum_required(VERSION 3.25)

foreach(v MODE BINARY_DIR DESTDIR SBINDIR UNITDIR DOCDIR MANDIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_check.cmake: ${v} is not set")
  endif()
endforeach()
set(agent "${SBINDIR}/kelvara")
set(tool "${SBINDIR}/kelvara-queue")
set(unit "${DESTDIR}${UNITDIR}/kelvara.service")
set(watch "${DESTDIR}${UNITDIR}/kelvara-config.path")
set(again "${DESTDIR}${UNITDIR}/kelvara-config.service")
set(retry "${DESTDIR}${UNITDIR}/kelvara-config.timer")

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE "${DESTDIR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DESTDIR} ${CMAKE_COMMAND} --install "${BINARY_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
  endif()
  foreach(f "${DESTDIR}${agent}" "${DESTDIR}${tool}" "${DESTDIR}${MANDIR}/man8/kelvara-queue.8.gz" "${unit}" "${watch}" "${again}" "${retry}" "${DESTDIR}${DOCDIR}/config.yaml.example" "${DESTDIR}${DOCDIR}/copyright"
            "${DESTDIR}${DOCDIR}/changelog.Debian.gz" "${DESTDIR}${MANDIR}/man8/kelvara.8.gz")
    if(NOT EXISTS "${f}" OR IS_DIRECTORY "${f}")
      message(FATAL_ERROR "not installed: ${f}\n${out}")
    endif()
  endforeach()
  foreach(program "${DESTDIR}${agent}" "${DESTDIR}${tool}")
    execute_process(COMMAND test -x "${program}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "not executable: ${program}")
    endif()
  endforeach()
  # The tool is the agent's own program under a second name: a relative link beside it.
  file(READ_SYMLINK "${DESTDIR}${tool}" target)
  if(NOT IS_SYMLINK "${DESTDIR}${tool}" OR NOT target STREQUAL "kelvara")
    message(FATAL_ERROR "${DESTDIR}${tool} is not a link to kelvara beside it: '${target}'")
  endif()
  # The agent's program runs only in the test namespace (NS_RUNNER), whatever name it has.
  # The installed tool runs and reads a working directory (an empty queue) read-only.
  set(workdir "${DESTDIR}/workdir")
  file(MAKE_DIRECTORY "${workdir}")
  file(TOUCH "${workdir}/kelvara.lock")
  execute_process(COMMAND ${NS_RUNNER} "${DESTDIR}${tool}" --json "${workdir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\"waiting\":0")
    message(FATAL_ERROR "${DESTDIR}${tool} --json ${workdir} (exit ${rc}): ${out}${err}")
  endif()
  execute_process(COMMAND ${NS_RUNNER} "${DESTDIR}${tool}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^kelvara-queue \\(kelvara\\) ")
    message(FATAL_ERROR "${DESTDIR}${tool} --version (exit ${rc}): ${out}${err}")
  endif()
  # A configuration that cannot be loaded (status 1) is not restarted every few seconds;
  # a change of config.yaml starts the agent again.
  file(STRINGS "${unit}" prevent REGEX "^RestartPreventExitStatus=1$")
  file(STRINGS "${watch}" watched REGEX "^PathChanged=/var/lib/kelvara/config.yaml$")
  if(NOT prevent OR NOT watched)
    message(FATAL_ERROR "${unit} must not restart on status 1 and ${watch} must watch /var/lib/kelvara/config.yaml")
  endif()
  file(STRINGS "${unit}" exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${agent}")
    message(FATAL_ERROR "${unit}: '${exec}' does not start the installed agent ${agent}")
  endif()
  # Certificates are checked against the clock: where the board synchronises its time,
  # the agent starts after that.
  file(STRINGS "${unit}" after REGEX "^After=.*time-sync\\.target")
  if(NOT after)
    message(FATAL_ERROR "${unit}: not ordered after time-sync.target")
  endif()

elseif(MODE STREQUAL "unit")
  find_program(SYSTEMD_ANALYZE systemd-analyze)
  if(NOT SYSTEMD_ANALYZE)
    message(FATAL_ERROR "systemd-analyze not found (Debian package systemd; scripts/setup installs it)")
  endif()
  if(NOT EXISTS "${unit}")
    message(FATAL_ERROR "${unit} is missing: the install check runs first")
  endif()
  # The unit is ordered against the system's targets; give the root this machine's own.
  foreach(d /usr/lib/systemd/system /lib/systemd/system)
    if(IS_DIRECTORY ${d})
      file(GLOB targets ${d}/*.target)
      file(COPY ${targets} DESTINATION "${DESTDIR}/usr/lib/systemd/system")
      break()
    endif()
  endforeach()

  # kelvara-config.service runs the system's systemctl, which verify wants to find in the root.
  find_program(SYSTEMCTL systemctl PATHS /bin /usr/bin NO_DEFAULT_PATH)
  if(NOT SYSTEMCTL)
    message(FATAL_ERROR "systemctl not found (Debian package systemd; scripts/setup installs it)")
  endif()
  file(REAL_PATH "${SYSTEMCTL}" systemctl_file)
  file(COPY "${systemctl_file}" DESTINATION "${DESTDIR}/bin")

  # verify reports unknown keys and bad values on its output but still exits 0. It also
  # looks up the unit's man: documentation, which must be the manual page installed here.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${DESTDIR}${MANDIR}
                          ${SYSTEMD_ANALYZE} verify --root=${DESTDIR} "${unit}" "${watch}" "${again}" "${retry}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${unit} ${watch} ${again} ${retry} (exit ${rc}):\n${out}")
  endif()

  # The sandbox must leave the agent what it needs, and stay tight otherwise:
  # an overall exposure above 3.0 (of 10) means a protection was dropped.
  execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --root=${DESTDIR} --json=short --threshold=30 "${unit}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE json ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --root=${DESTDIR} "${unit}" OUTPUT_VARIABLE table ERROR_VARIABLE table)
    message(FATAL_ERROR "systemd-analyze security ${unit} (exit ${rc}): exposure above 3.0\n${err}\n${table}")
  endif()
  # "set" false: the service is not protected from this, i.e. it may do it.
  set(needed
      SystemCallFilter_reboot              # reboot(2) after failed provisioning
      CapabilityBoundingSet_CAP_SYS_BOOT   # ... which needs this capability
      CapabilityBoundingSet_CAP_NET_ADMIN  # ip addr add / ip link set
      RestrictAddressFamilies_AF_NETLINK   # ... which talk netlink
      RestrictAddressFamilies_AF_INET_INET6 # receiver, server, port 5119
      PrivateNetwork)                      # the host's eth0, not a private one
  string(JSON count LENGTH "${json}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON field GET "${json}" ${i} json_field)
    string(JSON set GET "${json}" ${i} set)
    list(FIND needed "${field}" at)
    if(at GREATER -1)
      list(REMOVE_AT needed ${at})
      if(set)
        message(FATAL_ERROR "${unit}: the sandbox takes away what the agent needs: ${field}")
      endif()
    endif()
  endforeach()
  if(needed)
    message(FATAL_ERROR "systemd-analyze security reported nothing on: ${needed}")
  endif()

else()
  message(FATAL_ERROR "install_check.cmake: unknown MODE '${MODE}'")
endif()
