# Writes the launcher's desktop entry at install time, so that its Exec line names the
# program where this install puts it (also with `cmake --install --prefix` and under
# DESTDIR or CPack's staging folder). Inputs: KELVO_DESKTOP_TEMPLATE, KELVO_BINDIR
# (relative to the prefix), KELVO_DATADIR (the same).
set(program "${CMAKE_INSTALL_PREFIX}/${KELVO_BINDIR}/kelvon")

# Exec as the Desktop Entry specification quotes an argument: in double quotes, with
# ", `, $ and \ escaped by a backslash; then the string escape of the file doubles
# every backslash. No shell reads the line.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" KELVO_DESKTOP_EXEC "\"${quoted}\"")
# TryExec is a plain string value: only its backslashes are escaped.
string(REPLACE "\\" "\\\\" KELVO_DESKTOP_TRYEXEC "${program}")

set(applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KELVO_DATADIR}/applications")
configure_file("${KELVO_DESKTOP_TEMPLATE}" "${applications}/kelvo.desktop" @ONLY)
message(STATUS "Installing: ${applications}/kelvo.desktop")

# A direct install refreshes the desktop's handler cache, so kelvo: links reach the
# program at once; a staged install (a package) leaves that to the system's triggers.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${applications}" RESULT_VARIABLE ignored)
  endif()
endif()
