# Windows build: every executable gets the DLLs it needs beside it (Qt, the TLS plugin, the mingw
# runtime), so that its output folder is what a Windows machine would be given.

function(kelvane_find_mingw_runtime out)
    set(dlls)
    foreach(name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
            message(FATAL_ERROR "mingw runtime ${name} not found")
        endif()
        list(APPEND dlls "${path}")
    endforeach()
    set(${out} ${dlls} PARENT_SCOPE)
endfunction()

# Every executable target of a folder and its sub-folders.
function(kelvane_collect_executables directory out)
    set(found)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        kelvane_collect_executables("${subdirectory}" more)
        list(APPEND found ${more})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# One step after every executable is linked copies the runtime into each executable's folder.
function(kelvane_deploy_windows_runtime_in directory)
    kelvane_find_mingw_runtime(runtime)
    kelvane_collect_executables("${directory}" executables)
    set(qtBin "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
    set(tlsPlugin "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/tls/qschannelbackend.dll")
    set(commands)
    foreach(target IN LISTS executables)
        set(folder "$<TARGET_FILE_DIR:${target}>")
        list(APPEND commands
            COMMAND ${CMAKE_COMMAND} -E copy_if_different
                    ${runtime} "${qtBin}/Qt6Core.dll" "${qtBin}/Qt6Network.dll" "${folder}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}/tls"
            COMMAND ${CMAKE_COMMAND} -E copy_if_different "${tlsPlugin}" "${folder}/tls")
    endforeach()
    add_custom_target(kelvane_windows_runtime ALL ${commands} VERBATIM)
    add_dependencies(kelvane_windows_runtime ${executables})
endfunction()
