# Installs the built plug-in folder into a temporary prefix and runs the
# development host against it.
string(RANDOM LENGTH 8 suffix)
set(prefix "${BUILD_DIR}/demo-install-${suffix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${DEVHOST} --own-jack-server ${prefix}/org.tonekey.midi.klPlugin RESULT_VARIABLE result)
file(REMOVE_RECURSE ${prefix})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "devhost failed: ${result}")
endif()
