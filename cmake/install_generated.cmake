# Run at install time (see src/app/CMakeLists.txt): writes the man pages and the bash and zsh
# completions, under DESTDIR when it is set.
#   - skelvar_exporter(1): the options from the built exporter's own --help-man, so they
#     cannot fall behind its flags, then DESCRIPTION, FILES, SIGNALS, EXIT STATUS and SEE
#     ALSO from skelvar_exporter.1.sections beside this file;
#   - skelvar-exporter.yaml(5) and skelvar-exporter-consumer.conf(5): the parts of
#     docs/configuration.md marked for them, through go-md2man (skipped with a warning
#     where it is not installed; the Debian package build-depends on it).
#
# In: SKELVAR_BIN (the built exporter), SKELVAR_MANDIR, SKELVAR_DATADIR (absolute paths, below
# the prefix of this install), SKELVAR_SCRATCH (a directory of the build tree).

# The install script runs with the policies of old CMake versions; this file wants today's.
cmake_policy(VERSION 3.25)

set(source_dir "${CMAKE_CURRENT_LIST_DIR}/..")

# The exporter reads its collector settings at start-up, before it looks at its flags:
# point it at a file that does not exist, so the settings of the building machine are not
# read (its complaint about the missing file goes to standard error, which is dropped).
set(ENV{SKELVAR_COLLECTOR_CONFIG} "${SKELVAR_SCRATCH}/no-collector-settings.yaml")

function(skelvar_install_text text destination)
  set(path "$ENV{DESTDIR}${destination}")
  message(STATUS "Installing: ${path}")
  file(WRITE "${path}" "${text}")
endfunction()

function(skelvar_output flag out_var)
  execute_process(COMMAND "${SKELVAR_BIN}" ${flag}
                  OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${SKELVAR_BIN} ${flag} failed (status ${rc})")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The marked parts of docs/configuration.md for `page`: each part runs from a line
# "<!-- man PAGE... -->" to "<!-- /man -->". Its "## " heading becomes a section (the first
# one DESCRIPTION; go-md2man makes "#" and "##" sections, "###" subsections); links keep
# their text only, since their targets are other files.
function(skelvar_man5_markdown page out_var)
  file(READ "${source_dir}/docs/configuration.md" rest)
  set(body "")
  set(first TRUE)
  while(TRUE)
    string(FIND "${rest}" "<!-- man " start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "-->" close)
    math(EXPR names_length "${close} - 9")
    string(SUBSTRING "${rest}" 9 ${names_length} names)
    separate_arguments(names)
    list(FIND names "${page}" wanted)
    string(FIND "${rest}" "<!-- /man -->" stop)
    if(stop EQUAL -1)
      message(FATAL_ERROR "docs/configuration.md: a man part has no <!-- /man -->")
    endif()
    math(EXPR part_start "${close} + 3")
    math(EXPR part_length "${stop} - ${part_start}")
    string(SUBSTRING "${rest}" ${part_start} ${part_length} part)
    math(EXPR after "${stop} + 13")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    if(wanted EQUAL -1)
      continue()
    endif()
    string(REGEX MATCH "\n## ([^\n]*)" heading "${part}")
    if(first)
      set(title "DESCRIPTION")
      set(first FALSE)
    else()
      string(TOUPPER "${CMAKE_MATCH_1}" title)
    endif()
    string(REGEX REPLACE "\n## [^\n]*" "\n# ${title}" part "${part}")
    string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^)\n]*\\)" "\\1" part "${part}")
    string(APPEND body "${part}")
  endwhile()
  if(body STREQUAL "")
    message(FATAL_ERROR "docs/configuration.md has no part for ${page}")
  endif()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

function(skelvar_install_man5 md2man version page summary synopsis)
  skelvar_man5_markdown(${page} body)
  string(TOUPPER "${page}" upper)
  set(markdown "% ${upper} 5 \"\" \"skelvar_exporter ${version}\" \"File Formats Manual\"\n\n")
  string(APPEND markdown "# NAME\n\n${page} \\- ${summary}\n\n# SYNOPSIS\n\n${synopsis}\n")
  string(APPEND markdown "${body}\n")
  string(APPEND markdown "# SEE ALSO\n\n**skelvar_exporter**(1), **skelvar-exporter.yaml**(5), "
                         "**skelvar-exporter-consumer.conf**(5), "
                         "*/usr/share/doc/skelvar-exporter/docs/*\n")
  set(in "${SKELVAR_SCRATCH}/${page}.5.md")
  file(WRITE "${in}" "${markdown}")
  execute_process(COMMAND "${md2man}" -in "${in}" -out "${in}.roff" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "go-md2man failed on ${in} (status ${rc})")
  endif()
  file(READ "${in}.roff" roff)
  # go-md2man lets a table cell run on one line unless its first words are long; the last
  # column holds sentences, so every row's last cell becomes a text block that wraps.
  string(REPLACE "\tT{\n" "\t" roff "${roff}")
  string(REPLACE "\nT}\n" "\n" roff "${roff}")
  string(REGEX REPLACE "\n([^\n]*\t)([^\t\n]+)" "\n\\1T{\n\\2\nT}" roff "${roff}")
  # ... and that column takes the width the others leave.
  string(REGEX REPLACE "(\nallbox;\n[^\n]*)l \n([^\n]*)l \\.\n" "\\1lx \n\\2lx .\n"
         roff "${roff}")
  # A text line that starts with "." or "'" would be read as a request.
  if(roff MATCHES "\n(\\.[^A-Za-z]|')")
    message(FATAL_ERROR "${page}.5: a line of docs/configuration.md starts with \".\" or "
                        "\"'\"; reflow it (${in}.roff)")
  endif()
  skelvar_install_text("${roff}" "${SKELVAR_MANDIR}/man5/${page}.5")
endfunction()

skelvar_output(--help-man man1)
# whatis, apropos and lintian read the NAME section as "name \- summary".
string(REPLACE ".SH NAME\nskelvar_exporter\n"
       ".SH NAME\nskelvar_exporter \\- Prometheus exporter and RabbitMQ queue worker\n"
       man1 "${man1}")
file(READ "${CMAKE_CURRENT_LIST_DIR}/skelvar_exporter.1.sections" sections)
skelvar_install_text("${man1}${sections}" "${SKELVAR_MANDIR}/man1/skelvar_exporter.1")

skelvar_output(--completion-script-bash bash)
skelvar_install_text("${bash}" "${SKELVAR_DATADIR}/bash-completion/completions/skelvar_exporter")
skelvar_output(--completion-script-zsh zsh)
skelvar_install_text("${zsh}" "${SKELVAR_DATADIR}/zsh/vendor-completions/_skelvar_exporter")

find_program(SKELVAR_MD2MAN go-md2man)
if(NOT SKELVAR_MD2MAN)
  message(WARNING "go-md2man not found (Debian package go-md2man): the man pages "
                  "skelvar-exporter.yaml(5) and skelvar-exporter-consumer.conf(5) are not "
                  "installed")
  return()
endif()
file(STRINGS "${source_dir}/CMakeLists.txt" project_line REGEX "^project\\(")
string(REGEX MATCH "VERSION ([0-9.]+)" _ "${project_line}")
set(version "${CMAKE_MATCH_1}")
skelvar_install_man5("${SKELVAR_MD2MAN}" "${version}" skelvar-exporter.yaml
  "settings file of skelvar_exporter"
  "*/etc/vexa-exporter/skelvar-exporter.yaml* (or the file named by **--config**)")
skelvar_install_man5("${SKELVAR_MD2MAN}" "${version}" skelvar-exporter-consumer.conf
  "consumer configuration file of skelvar_exporter"
  "the file named by the key **configuration** of **skelvar-exporter.yaml**(5), for example \
*/etc/vexa-exporter/consumer.conf*")
