# What `cmake --install` puts in place besides the agent, and the Debian package (CPack).
# Included at the end of the top-level CMakeLists.txt.
#
#   <prefix>/sbin/kelvara                          the agent (installed by CMakeLists.txt)
#   <prefix>/lib/systemd/system/kelvara.service    runs it in /var/lib/kelvara
#   <prefix>/lib/systemd/system/kelvara-config.path    starts it again once a config.yaml
#   <prefix>/lib/systemd/system/kelvara-config.service that stopped it is changed
#   <prefix>/lib/systemd/system/kelvara-config.timer   and tries a failed one every 15 min
#   <prefix>/share/doc/kelvara/config.yaml.example copied by hand to /var/lib/kelvara/config.yaml
#   <prefix>/share/doc/kelvara/copyright           licences (Debian's machine-readable format)
#   <prefix>/share/doc/kelvara/changelog.Debian.gz the package's history
#   <prefix>/sbin/kelvara-queue                    what a queue holds: a link to the agent (CMakeLists.txt)
#   <prefix>/share/man/man8/kelvara.8.gz           the manual pages
#   <prefix>/share/man/man8/kelvara-queue.8.gz
#
# The live config.yaml is not installed: the agent reads and rewrites it in its working
# directory, and nothing under /etc would survive that rename-in-place.

# systemd also reads units from /usr/local/lib/systemd/system, so this suits both prefixes.
set(KELVARA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where kelvara.service is installed, relative to CMAKE_INSTALL_PREFIX or absolute")

if(IS_ABSOLUTE "${KELVARA_SYSTEMD_UNIT_DIR}")
  set(KELVARA_SYSTEMD_UNIT_FULL_DIR "${KELVARA_SYSTEMD_UNIT_DIR}")
else()
  set(KELVARA_SYSTEMD_UNIT_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${KELVARA_SYSTEMD_UNIT_DIR}")
endif()

# The unit's working directory is the field tool's default (CMakeLists.txt); systemd makes
# it as StateDirectory=, which is relative to /var/lib.
if(NOT KELVARA_WORKING_DIR MATCHES "^/var/lib/([^/]+)$")
  message(FATAL_ERROR "KELVARA_WORKING_DIR (${KELVARA_WORKING_DIR}) must be a directory of /var/lib: the unit's StateDirectory=")
endif()
set(KELVARA_STATE_DIRECTORY ${CMAKE_MATCH_1})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kelvara.service.in ${PROJECT_BINARY_DIR}/packaging/kelvara.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kelvara.service ${PROJECT_SOURCE_DIR}/packaging/kelvara-config.path
              ${PROJECT_SOURCE_DIR}/packaging/kelvara-config.service ${PROJECT_SOURCE_DIR}/packaging/kelvara-config.timer
        DESTINATION ${KELVARA_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml.example ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants both compressed with gzip -9n (no name or time stamp: reproducible).
find_program(KELVARA_GZIP gzip REQUIRED)
set(KELVARA_COMPRESSED_DOCS)
foreach(pair "kelvara.8;kelvara.8.gz" "kelvara-queue.8;kelvara-queue.8.gz" "debian/changelog;changelog.Debian.gz")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/${output}
    COMMAND ${KELVARA_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/${source} > ${PROJECT_BINARY_DIR}/packaging/${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source}
    VERBATIM)
  list(APPEND KELVARA_COMPRESSED_DOCS ${PROJECT_BINARY_DIR}/packaging/${output})
endforeach()
add_custom_target(kelvara_docs ALL DEPENDS ${KELVARA_COMPRESSED_DOCS})
install(FILES ${PROJECT_BINARY_DIR}/packaging/kelvara.8.gz ${PROJECT_BINARY_DIR}/packaging/kelvara-queue.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's overrides for the package, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kelvara)

# The package's version is the top entry of its changelog: the upstream version, which must
# be the project's, and the Debian revision.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog KELVARA_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KELVARA_CHANGELOG_TOP MATCHES "^kelvara \\(([^-]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: the top line must read \"kelvara (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog names version ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

set(KELVARA_PACKAGE_MAINTAINER "Kelvara maintainers <maintainers@kelvara.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvara)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVARA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "alarm relay agent for the receiver board")
set(CPACK_PACKAGE_DESCRIPTION "\
Kelvara runs unattended on the board beside the local alarm receiver.
It fetches the board's registration from the management server, sets up
eth0, keeps a TCP link to the receiver, decodes each alarm frame and posts
it as an HTML form to the management server. Two GPIO lines show the
server and receiver link state; port 5119 takes a new phone number.
The service starts once /var/lib/kelvara/config.yaml exists.")
# The unit and ExecStart name the configured prefix, so the package must use the same one.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries come from dpkg-shlibdeps; these are the programs and data the agent relies on:
# `ip` for eth0 and the trusted roots for https.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

if(CMAKE_CROSSCOMPILING)
  # CPack would name the build machine's architecture; take the target's from its triplet.
  if(NOT CMAKE_LIBRARY_ARCHITECTURE)
    message(FATAL_ERROR "a cross build needs CMAKE_LIBRARY_ARCHITECTURE (see cmake/toolchain-*.cmake)")
  endif()
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE KELVARA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT KELVARA_DEB_ARCH)
    message(FATAL_ERROR "dpkg-architecture (package dpkg-dev) found no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  # dpkg-shlibdeps needs no more: it finds the target's libraries through the multiarch
  # paths that the target's libc6 adds to ld.so.conf.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KELVARA_DEB_ARCH})
endif()

include(CPack)
