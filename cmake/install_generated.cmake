# Run at install time (see src/app/CMakeLists.txt): writes the man page and the bash and zsh
# completions from the built exporter's own output, under DESTDIR when it is set.
#
# In: SKELVAR_BIN (the built exporter), SKELVAR_MANDIR, SKELVAR_DATADIR (absolute install
# paths), SKELVAR_SCRATCH (a directory of the build tree).

# The exporter reads its collector settings at start-up, before it looks at its flags:
# point it at a file that does not exist, so the settings of the building machine are not
# read (its complaint about the missing file goes to standard error, which is dropped).
set(ENV{SKELVAR_COLLECTOR_CONFIG} "${SKELVAR_SCRATCH}/no-collector-settings.yaml")

function(skelvar_write_output flag destination)
  execute_process(COMMAND "${SKELVAR_BIN}" ${flag}
                  OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${SKELVAR_BIN} ${flag} failed (status ${rc})")
  endif()
  if(flag STREQUAL "--help-man")
    # whatis, apropos and lintian read the NAME section as "name \- summary".
    string(REPLACE ".SH NAME\nskelvar_exporter\n"
           ".SH NAME\nskelvar_exporter \\- Prometheus exporter and RabbitMQ queue worker\n"
           text "${text}")
  endif()
  set(path "$ENV{DESTDIR}${destination}")
  message(STATUS "Installing: ${path}")
  file(WRITE "${path}" "${text}")
endfunction()

skelvar_write_output(--help-man "${SKELVAR_MANDIR}/man1/skelvar_exporter.1")
skelvar_write_output(--completion-script-bash
                     "${SKELVAR_DATADIR}/bash-completion/completions/skelvar_exporter")
skelvar_write_output(--completion-script-zsh
                     "${SKELVAR_DATADIR}/zsh/vendor-completions/_skelvar_exporter")
