# What `make install` puts under the prefix: the executable and the
# completion scripts, in the folders where bash-completion, zsh and fish look
# for them. The scripts come from the built `vel` itself, so they always
# match its grammar.
#
# Every rule belongs to the component "vel": a test installs that component
# into a folder of its own (its manifest is install_manifest_vel.txt), which
# leaves install_manifest.txt of a real `make install` alone.
include(GNUInstallDirs)

set(vel_completion_dir ${PROJECT_BINARY_DIR}/completions)
set(vel_completion_files)
foreach(shell bash zsh fish)
  set(file ${vel_completion_dir}/vel.${shell})
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -DVEL=$<TARGET_FILE:vel> -DSHELL_NAME=${shell} -DOUTPUT=${file}
            -P ${PROJECT_SOURCE_DIR}/cmake/completion_script.cmake
    DEPENDS vel ${PROJECT_SOURCE_DIR}/cmake/completion_script.cmake
    COMMENT "Writing the ${shell} completions of vel"
    VERBATIM)
  list(APPEND vel_completion_files ${file})
endforeach()
add_custom_target(vel_completions ALL DEPENDS ${vel_completion_files})

install(TARGETS vel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vel)
install(FILES ${vel_completion_dir}/vel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vel COMPONENT vel)
install(FILES ${vel_completion_dir}/vel.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _vel COMPONENT vel)
install(FILES ${vel_completion_dir}/vel.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT vel)
