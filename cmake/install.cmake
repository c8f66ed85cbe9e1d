# Installation: headers, the SONAME'd libraries, a pkg-config file, a CMake
# package config and the manual pages. tavostat installs itself from cli/.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/man/tavostat.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/libtavosample.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

install(FILES ${PROJECT_SOURCE_DIR}/include/tavosample.h ${PROJECT_SOURCE_DIR}/include/tavoenergy.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tavosample tavoenergy EXPORT tavosampleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tavosampleTargets NAMESPACE tavosample::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavosample)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavosampleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavosampleConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavosample)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavosampleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavosampleConfig.cmake
  ${PROJECT_BINARY_DIR}/tavosampleConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavosample)

# The .pc file finds its prefix from where it lies, so an installed tree can
# be moved (or installed with --prefix elsewhere) and still be found.
file(RELATIVE_PATH TAVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavosample.pc.in ${PROJECT_BINARY_DIR}/tavosample.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavosample.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The deployment kit: a systemd unit, Prometheus rules with their unit tests,
# a Grafana dashboard and the default name rules.
configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/tavostat-exporter.service.in
  ${PROJECT_BINARY_DIR}/deploy/tavostat-exporter.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/deploy/tavostat-exporter.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/tavostat-rules.yml
  ${PROJECT_SOURCE_DIR}/deploy/prometheus/tavostat-rules.test.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tavostat/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/grafana/tavostat-dashboard.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tavostat/grafana)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/process-names.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tavostat)
