# Run by `cmake --install`: writes the D-Bus service file that starts the
# installed program as a bus service (so that a D-Bus activatable desktop
# entry can hand it links over the session bus), naming the program by its
# path under the prefix of this install. Set before: TL_APP_ID, TL_BINDIR and
# TL_DATADIR (as GNUInstallDirs gives them), TL_SERVICE_STAGE (a folder of the
# build tree the file is written in first).
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${TL_${dir}}")
    set(${dir} "${TL_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${TL_${dir}}")
  endif()
endforeach()
set(program "${BINDIR}/tessellane-link")
# The Exec value: the path in double quotes with ", `, $ and \ escaped, as
# the bus splits it into arguments; then every \ doubled, as the bus reads
# the file.
set(exec "${program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
set(exec "\"${exec}\"")
string(REPLACE "\\" "\\\\" exec "${exec}")
file(WRITE "${TL_SERVICE_STAGE}/${TL_APP_ID}.service"
     "[D-BUS Service]\nName=${TL_APP_ID}\nExec=${exec} --gapplication-service\n")
file(INSTALL DESTINATION "${DATADIR}/dbus-1/services" TYPE FILE
     FILES "${TL_SERVICE_STAGE}/${TL_APP_ID}.service")
