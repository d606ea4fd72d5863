# Installs a build into a scratch DESTDIR and checks that the programs land where the installed
# service unit and autostart entry start them.
#   cmake -DBUILD=<build folder> -DSTAGE=<scratch folder> -DBINARIES=<binaries folder>
#         -DUNITS=<unit folder> -DAUTOSTART=<autostart folder> -P CheckInstallLayout.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}" ${CMAKE_COMMAND} --install "${BUILD}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(program Halcyra Minstrove)
    if(NOT EXISTS "${STAGE}${BINARIES}/${program}" OR IS_DIRECTORY "${STAGE}${BINARIES}/${program}")
        message(FATAL_ERROR "${program} is not installed in ${BINARIES}")
    endif()
endforeach()
file(STRINGS "${STAGE}${UNITS}/KelvaneHalcyra.service" execStart REGEX "^ExecStart=")
if(NOT execStart STREQUAL "ExecStart=${BINARIES}/Halcyra --service")
    message(FATAL_ERROR "the installed unit starts '${execStart}', not the installed Halcyra")
endif()
file(STRINGS "${STAGE}${AUTOSTART}/Orvessa.Kelvane.Minstrove.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=\"${BINARIES}/Minstrove\"")
    message(FATAL_ERROR "the installed autostart entry starts '${exec}', not the installed Minstrove")
endif()
file(REMOVE_RECURSE "${STAGE}")
