# Builds the Windows installer with wixl: cmake -P build-msi.cmake with
#   -DVERSION=1.0.0 -DPROGRAM=kestro-pos.exe -DLOADER=WebView2Loader.dll -DCLI=kestro-pos-cli.exe
#   -DSQLITE=e_sqlite3.dll
#   -DICON=icon.ico -DOUTPUT=kestro-pos-1.0.0-x64.msi
# The `msi` target of a Windows build runs it; the installer tests run it with their own inputs.
cmake_minimum_required(VERSION 3.25)

# Never changes: it is how a newer package finds the installed one and replaces it.
set(upgrade_code A08C24DC-B9F6-4151-9FE3-5476FE452F85)

foreach(_var VERSION PROGRAM LOADER CLI SQLITE ICON OUTPUT)
  if("${${_var}}" STREQUAL "")
    message(FATAL_ERROR "build-msi.cmake: ${_var} is not given")
  endif()
endforeach()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "build-msi.cmake: an installer version is major.minor.build up to 255.255.65535, "
                      "not ${VERSION}")
endif()
foreach(_var PROGRAM LOADER CLI SQLITE ICON)
  if(NOT EXISTS "${${_var}}")
    message(FATAL_ERROR "build-msi.cmake: ${_var} ${${_var}} does not exist")
  endif()
endforeach()

# One product code per version, the same on every build of it: each release is a
# new product (a major upgrade), and the code of a version can be written down.
string(UUID product_code NAMESPACE ${upgrade_code} NAME "kestro-pos ${VERSION} x64" TYPE SHA1 UPPER)

find_program(WIXL wixl REQUIRED)
# wixl takes source files only by relative path, so they are named from the output's folder.
get_filename_component(_out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_out_dir}")
set(_defines)
# The licence and the notices are the repository's own, the same in every build.
get_filename_component(LICENSE "${CMAKE_CURRENT_LIST_DIR}/../../LICENSE" ABSOLUTE)
set(NOTICES "${CMAKE_CURRENT_LIST_DIR}/THIRD-PARTY-NOTICES.txt")
foreach(_pair "ProgramExe;PROGRAM" "WebView2Loader;LOADER" "CliExe;CLI" "Sqlite;SQLITE" "IconFile;ICON" "LicenseFile;LICENSE"
              "NoticesFile;NOTICES")
  list(GET _pair 0 _name)
  list(GET _pair 1 _var)
  file(REAL_PATH "${${_var}}" _abs)
  file(RELATIVE_PATH _rel "${_out_dir}" "${_abs}")
  list(APPEND _defines -D "${_name}=${_rel}")
endforeach()

execute_process(
  COMMAND ${WIXL} -a x64 -D Version=${VERSION} -D ProductCode=${product_code} -D UpgradeCode=${upgrade_code}
          ${_defines}
          -o "${OUTPUT}" "${CMAKE_CURRENT_LIST_DIR}/kestro-pos.wxs"
  WORKING_DIRECTORY "${_out_dir}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "wixl failed (${_rc})")
endif()

# AUTOSTART=0 turns the start-at-logon feature off: a row of the Condition table,
# which wixl does not write, added with msitools' msibuild.
find_program(MSIBUILD msibuild REQUIRED)
set(_conditions "${OUTPUT}.Condition.idt")
file(WRITE "${_conditions}" "Feature_\tLevel\tCondition\ns38\ti2\tS255\nCondition\tFeature_\tLevel\n"
                            "Autostart\t0\tAUTOSTART = \"0\"\n")
execute_process(COMMAND ${MSIBUILD} "${OUTPUT}" -i "${_conditions}" RESULT_VARIABLE _rc)
file(REMOVE "${_conditions}")
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "msibuild failed (${_rc})")
endif()
message(STATUS "${OUTPUT}: Kestro POS ${VERSION}, product code {${product_code}}")
