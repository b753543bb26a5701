# The Debian package of the server (`make deb`, i.e. `ninja deb`):
# build/velloranapi-mcp_<version>_amd64.deb with the program, its systemd
# template unit, the example settings, a man page made from --help, the
# copyright file and a changelog. Only the `server` install component goes in:
# the stand-in, the tests and the benchmarks install nothing.

set(VELLORAN_DEB_MAINTAINER "velloran-mcp maintainers <maintainers@velloranapi.com>"
    CACHE STRING "Maintainer field (and changelog signature) of the Debian package")
set(pkg_name velloranapi-mcp)
set(pkg_dir ${PROJECT_BINARY_DIR}/package)
set(doc_dir share/doc/${pkg_name})

# The unit in deploy/ starts /usr/local/bin/velloranapi-mcp (a hand install);
# the package's copy starts the packaged /usr/bin/velloranapi-mcp.
set(unit_source ${PROJECT_SOURCE_DIR}/deploy/velloranapi-mcp@.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source})
file(READ ${unit_source} unit_text)
string(FIND "${unit_text}" "ExecStart=/usr/local/bin/velloranapi-mcp " exec_at)
if(exec_at EQUAL -1)
  message(FATAL_ERROR "deploy/velloranapi-mcp@.service: no ExecStart=/usr/local/bin/velloranapi-mcp line to point at /usr/bin")
endif()
string(REPLACE "ExecStart=/usr/local/bin/velloranapi-mcp " "ExecStart=/usr/bin/velloranapi-mcp " unit_text "${unit_text}")
file(CONFIGURE OUTPUT ${pkg_dir}/velloranapi-mcp@.service CONTENT "${unit_text}" @ONLY)

# The changelog a Debian package carries: one entry for this version, dated
# now (or SOURCE_DATE_EPOCH for a reproducible build).
string(TIMESTAMP VELLORAN_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${pkg_dir}/changelog @ONLY)

find_program(HELP2MAN_PROGRAM help2man)
find_program(GZIP_PROGRAM gzip)
if(HELP2MAN_PROGRAM AND GZIP_PROGRAM)
  # gzip -n: no name or time stamp inside, so the same input packs the same.
  add_custom_command(
    OUTPUT ${pkg_dir}/velloranapi-mcp.1.gz ${pkg_dir}/changelog.gz
    COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
            --name "MCP server for the Velloran API (domains, DNS, IP data)"
            --output=${pkg_dir}/velloranapi-mcp.1 $<TARGET_FILE:velloranapi-mcp>
    COMMAND ${GZIP_PROGRAM} -9nf ${pkg_dir}/velloranapi-mcp.1
    COMMAND ${GZIP_PROGRAM} -9nkf ${pkg_dir}/changelog
    DEPENDS velloranapi-mcp ${pkg_dir}/changelog
    COMMENT "Writing the man page (help2man) and the package changelog"
    VERBATIM)
  add_custom_target(velloran_package_files DEPENDS ${pkg_dir}/velloranapi-mcp.1.gz ${pkg_dir}/changelog.gz)
else()
  add_custom_target(velloran_package_files
    COMMAND ${CMAKE_COMMAND} -E echo "the Debian package needs help2man and gzip: run scripts/bootstrap"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()

install(TARGETS velloranapi-mcp RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${pkg_dir}/velloranapi-mcp.1.gz DESTINATION share/man/man1 COMPONENT server)
# Debian 12 keeps system units in /lib/systemd/system (lintian refuses /usr/lib there).
install(FILES ${pkg_dir}/velloranapi-mcp@.service DESTINATION /lib/systemd/system COMPONENT server)
# env.example is documentation, not configuration: the operator copies it to
# /etc/velloranapi/env with mode 0600 and fills in secrets. Shipped under /etc it
# would be a conffile readable by everyone that invites editing in place.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/env.example DESTINATION ${doc_dir}/examples COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${pkg_dir}/changelog.gz
        DESTINATION ${doc_dir} COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${pkg_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP server for the Velloran API")
set(CPACK_PACKAGE_DESCRIPTION
    "Gives AI assistants the tools of the Velloran API family (domain registration
records, DNS, IP data, threat data, bulk jobs) over the Model Context Protocol,
on standard input and output or as a hosted HTTP service with an OAuth2 facade.
The systemd template unit runs one hosted replica per port.")
set(CPACK_PACKAGE_CONTACT "${VELLORAN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELLORAN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the shared libraries the program links (dpkg-shlibdeps), and
# libcurl, which it opens at its first upstream call instead of linking.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Packing ${pkg_name}_${PROJECT_VERSION}_amd64.deb"
  VERBATIM)
add_dependencies(deb velloranapi-mcp velloran_package_files)
