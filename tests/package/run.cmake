# Installs a configured and built tree into a fresh prefix, then configures, builds and runs
# the consumer project against it, the way a client of the package would.
#   cmake -DBUILD_DIR=.. -DWORK_DIR=.. -DCONSUMER_DIR=.. -DGENERATOR=.. -DBUILD_TYPE=..
#         -DMODULES=a,b,.. [-DCXX=..] [-DTOOLCHAIN=.. -DSYSROOT=..] -P run.cmake
foreach(v BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR MODULES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run.cmake: ${v} not set")
  endif()
endforeach()
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(args -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DROBOT_MODULES=${MODULES})
if(EXAMPLES_DIR)
  list(APPEND args -DROBOT_EXAMPLES_DIR=${EXAMPLES_DIR})
endif()
if(BUILD_TYPE)
  list(APPEND args -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
endif()
if(TOOLCHAIN)
  # The prefix joins the search roots, or the cross build would look only in the sysroot.
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DROBOT_ARM_SYSROOT=${SYSROOT}
       -DCMAKE_FIND_ROOT_PATH=${prefix})
elseif(CXX)
  list(APPEND args -DCMAKE_CXX_COMPILER=${CXX})
endif()
step(${CMAKE_COMMAND} ${args})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# ctest runs the programs through the cross emulator when there is one.
step(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build --output-on-failure)
message(STATUS "installed package found, linked and ran: ${MODULES}")
