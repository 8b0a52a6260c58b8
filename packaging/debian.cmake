# The Debian package "bootgate" (scripts/package.sh builds it with CPack): the
# gateway as shipped, its systemd unit and manual page from the install rules,
# and here the copyright file, the changelog and the maintainer scripts
# (packaging/debian/), which set the service up as Debian's service packages
# do. The library dependencies are read from the binary by dpkg-shlibdeps.

# The version is the changelog's latest entry, as in any Debian package.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog latest_entry LIMIT_COUNT 1)
if(NOT latest_entry MATCHES "^bootgate \\(([^) ]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog must begin with \"bootgate (VERSION) ...\"")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/bootgate)
execute_process(COMMAND gzip -9n INPUT_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${doc_dir})

set(BOOTGATE_PACKAGE_MAINTAINER "bootgate developers <bootgate@example.org>" CACHE STRING
  "The Debian package's Maintainer field")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bootgate)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The unit names the binary by its installed path, which the install rules
# take from the prefix: the package is staged with DESTDIR, so the prefix is
# the one the package installs into.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The backend's root may redirect the check of the backend to an https
# address, whose certificate is checked against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOOTGATE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway and waiting page in front of a slowly booting web application")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "bootgate listens for browsers on ${BOOTGATE_LISTEN_ADDR} in front of a web application that
takes minutes to boot, the backend, on ${BOOTGATE_BACKEND_HOST}:${BOOTGATE_BACKEND_PORT}. It runs the
backend's launch script and keeps everything the script prints; while the
backend does not answer, browsers get a waiting page that shows the
script's output and reloads itself once the backend is up. From then on
every request, WebSocket included, is relayed to the backend.
.
Launch script: ${BOOTGATE_SCRIPT_PATH}
.
The package enables and starts the bootgate service.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
