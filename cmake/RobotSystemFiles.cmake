# Run at install time (install(CODE)): the files of the robot's system, placed by the prefix of
# the install, not of the configure. A /usr install (the Debian package) puts them where the
# system looks for them: /etc, /lib/systemd/system, /lib/udev/rules.d. Any other prefix P
# keeps them under P, for a look or a copy by hand.
# Set by the caller: ROBOT_SOURCE_DIR, ROBOT_BINARY_DIR, ROBOT_INSTALL_PORT, ROBOT_LOG_MAX_MB,
# ROBOT_BINDIR_REL, ROBOT_UNITS (unit templates), ROBOT_DOCDIR_REL.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_root "")
else()
  set(_root "${CMAKE_INSTALL_PREFIX}")
endif()
set(ROBOT_BINDIR "${CMAKE_INSTALL_PREFIX}/${ROBOT_BINDIR_REL}")
set(ROBOT_DOCDIR "${CMAKE_INSTALL_PREFIX}/${ROBOT_DOCDIR_REL}")
set(ROBOT_CONFIG_FILE "${_root}/etc/robot-level0/level0.conf")
set(ROBOT_UDEV_RULE "${_root}/lib/udev/rules.d/60-robot-controller.rules")
set(ROBOT_PACKAGE_PORT "${ROBOT_INSTALL_PORT}")

set(_out "${ROBOT_BINARY_DIR}/system-files")
file(REMOVE_RECURSE "${_out}")
foreach(unit IN LISTS ROBOT_UNITS)
  get_filename_component(_name "${unit}" NAME_WLE)
  configure_file("${unit}" "${_out}/units/${_name}" @ONLY)
endforeach()
configure_file("${ROBOT_SOURCE_DIR}/tools/package/level0.conf.in" "${_out}/level0.conf" @ONLY)

file(GLOB _units "${_out}/units/*")
file(INSTALL DESTINATION "${_root}/lib/systemd/system" TYPE FILE FILES ${_units})
file(INSTALL DESTINATION "${_root}/etc/robot-level0" TYPE FILE FILES "${_out}/level0.conf")
file(INSTALL DESTINATION "${_root}/lib/udev/rules.d" TYPE FILE
     FILES "${ROBOT_SOURCE_DIR}/tools/package/60-robot-controller.rules")
