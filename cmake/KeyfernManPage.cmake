# SPDX-License-Identifier: GPL-3.0-or-later
# Manual pages made from the programs' own --help and --version output, so a page can never
# say something the program does not. help2man runs each program at build time.
#
#   keyfern_add_man_page(<target> DESCRIPTION <one line> [INCLUDE <file.h2m>] [SECTION <n>])
#
# builds <name>.<n>.gz in <build>/man (name: the target's output name) as part of `all` and
# installs it into share/man/man<n>. INCLUDE adds help2man sections that --help does not
# carry (FILES, EXAMPLES, SEE ALSO). With KEYFERN_MAN_PAGES off the call does nothing.
include_guard(GLOBAL)
include(GNUInstallDirs)

option(KEYFERN_MAN_PAGES "Build and install the manual pages (needs help2man)" ON)
if(KEYFERN_MAN_PAGES)
  find_program(KEYFERN_HELP2MAN help2man)
  find_program(KEYFERN_GZIP gzip)
  if(NOT KEYFERN_HELP2MAN OR NOT KEYFERN_GZIP)
    message(FATAL_ERROR "The manual pages need help2man and gzip (Debian packages help2man and gzip); "
                        "scripts/setup.sh installs them, or configure with -DKEYFERN_MAN_PAGES=OFF.")
  endif()
endif()

function(keyfern_add_man_page target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;INCLUDE;SECTION" "" ${ARGN})
  if(NOT KEYFERN_MAN_PAGES)
    return()
  endif()
  if(NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "keyfern_add_man_page(${target}): DESCRIPTION is required")
  endif()
  if(NOT ARG_SECTION)
    set(ARG_SECTION 1)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()

  set(page ${CMAKE_BINARY_DIR}/man/${name}.${ARG_SECTION})
  set(include_args "")
  set(include_file "")
  if(ARG_INCLUDE)
    get_filename_component(include_file ${ARG_INCLUDE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(include_args "--include=${include_file}")
  endif()
  # LC_ALL=C keeps help2man's headings untranslated. No display: a program must answer
  # --help and --version without opening a window.
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY LC_ALL=C
            ${KEYFERN_HELP2MAN} --no-info --no-discard-stderr --section=${ARG_SECTION} --name=${ARG_DESCRIPTION}
            ${include_args} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KEYFERN_GZIP} -9nf ${page}
    DEPENDS ${target} ${include_file}
    COMMENT "Manual page ${name}(${ARG_SECTION})"
    VERBATIM)
  add_custom_target(${name}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${ARG_SECTION})
endfunction()
