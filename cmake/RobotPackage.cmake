# What a robot installs, and the Debian packages that carry it (make deb):
#   robot-level0      the programs, their units, the robot's settings, the udev rule, the docs
#   robot-level0-dev  the headers, the static libraries and the CMake package
# Installs without a component (the libraries' and headers' in robot_module) are the dev
# component; everything a robot runs is named runtime here.

# The port the installed units and settings name: the udev rule's stable name, never a build
# tree's pseudo-terminal link.
set(ROBOT_INSTALL_PORT "/dev/robot-controller" CACHE STRING
    "Serial port named by the installed settings and units")
set(ROBOT_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/robot-level0)

# Programs of the robot package. A program that is not built here (l0bridge without the
# Mosquitto library, say) is left out. A new program joins this list, and its unit, if any,
# ROBOT_UNIT_TEMPLATES below.
set(ROBOT_PACKAGED_PROGRAMS level0_node l0ctl l0bridge l0ros l0view motion_sim dirprobe l0rec)
foreach(p IN LISTS ROBOT_PACKAGED_PROGRAMS)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

set(ROBOT_UNIT_TEMPLATES ${PROJECT_SOURCE_DIR}/tools/node/level0_node.service.in)
if(TARGET l0bridge)
  list(APPEND ROBOT_UNIT_TEMPLATES ${PROJECT_SOURCE_DIR}/tools/bridge/l0bridge.service.in)
endif()
if(TARGET l0ros)
  list(APPEND ROBOT_UNIT_TEMPLATES ${PROJECT_SOURCE_DIR}/tools/ros/l0ros.service.in)
endif()
if(TARGET l0view)
  list(APPEND ROBOT_UNIT_TEMPLATES ${PROJECT_SOURCE_DIR}/tools/view/l0view.service.in)
endif()

install(CODE "
  set(ROBOT_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ROBOT_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(ROBOT_INSTALL_PORT \"${ROBOT_INSTALL_PORT}\")
  set(ROBOT_LOG_MAX_MB 64)
  set(ROBOT_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
  set(ROBOT_DOCDIR_REL \"${ROBOT_INSTALL_DOCDIR}\")
  set(ROBOT_UNITS \"${ROBOT_UNIT_TEMPLATES}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/RobotSystemFiles.cmake\")"
  COMPONENT runtime)

# Debian wants a copyright file and a compressed changelog in each package's doc folder.
set(_pkgdoc ${PROJECT_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${_pkgdoc})
string(TIMESTAMP ROBOT_PACKAGE_YEAR "%Y" UTC)
configure_file(${PROJECT_SOURCE_DIR}/tools/package/copyright ${_pkgdoc}/copyright @ONLY)
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_pkgdoc}/changelog.Debian
     "robot-level0 (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Built from the robot_level0 tree.\n\n"
     " -- Robot Level-0 Developers <level0@robot.invalid>  ${_date}\n")
add_custom_command(OUTPUT ${_pkgdoc}/changelog.gz
                   COMMAND gzip -n -9 -c changelog.Debian > changelog.gz
                   DEPENDS ${_pkgdoc}/changelog.Debian WORKING_DIRECTORY ${_pkgdoc})
add_custom_target(robot_package_doc ALL DEPENDS ${_pkgdoc}/changelog.gz)

# INSTALL.md is how to set the robot up, not how to build: SETUP.md on the robot.
install(FILES ${PROJECT_SOURCE_DIR}/docs/INSTALL.md DESTINATION ${ROBOT_INSTALL_DOCDIR}
        RENAME SETUP.md COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/MQTT.md
              ${PROJECT_SOURCE_DIR}/docs/ROS2.md ${PROJECT_SOURCE_DIR}/docs/LIVEVIEW.md
              ${_pkgdoc}/copyright ${_pkgdoc}/changelog.gz
        DESTINATION ${ROBOT_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${_pkgdoc}/copyright ${_pkgdoc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/robot-level0-dev COMPONENT dev)
# The warnings that stay, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/tools/package/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME robot-level0
        COMPONENT runtime)

# CPack: one .deb per component, named robot-level0_<version>_<arch>.deb and
# robot-level0-dev_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME robot-level0)
set(CPACK_PACKAGE_VENDOR "Robot Level-0 Developers")
set(CPACK_PACKAGE_CONTACT "Robot Level-0 Developers <level0@robot.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with DESTDIR and the real prefix, so /etc and /lib land where they belong
# and the units name /usr/bin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME robot-level0)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME robot-level0-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Level-0 node of a two-wheeled robot, its tools and services\n"
    "The node bridges the serial line of the robot's motion controller and the POSIX\n"
    "channels of the robot's other programs. With it: l0ctl (the node from a shell),\n"
    "l0bridge (the node on an MQTT broker), l0ros (the node on ROS 2, in the amd64\n"
    "package), l0view (the node live for Foxglove and Lichtblick), motion_sim (a\n"
    "simulated controller), l0rec (what the node's flight recordings hold) and\n"
    "dirprobe, systemd units for the node, l0bridge, l0ros and l0view, the robot's\n"
    "settings in /etc/robot-level0 and a udev rule that names the controller's port.")
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "Level-0 libraries of a two-wheeled robot: development files\n"
    "Headers, static libraries and the CMake package, find_package(robot_level0),\n"
    "of the robot's records, serial link, motion, grid-map and image modules.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/tools/package/postinst ${PROJECT_SOURCE_DIR}/tools/package/postrm
    ${PROJECT_SOURCE_DIR}/tools/package/conffiles)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot read the target's libraries here: the ARM build names them.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
      "adduser, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  if(TARGET l0bridge)
    string(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ", libmosquitto1")
  endif()
else()
  # Merged with what the programs link.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "udev, systemd")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libopencv-core-dev, libopencv-imgproc-dev")
include(CPack)
