# Fails when a source file under src/ includes a header of a room above its
# own. The rooms, from the bottom: each may include its own room and the
# rooms below it, never one above.
#   cmake -DSOURCE_DIR=<repository>/src -P scripts/check-arrows.cmake
set(rooms base platform perch spool delivery host live cli)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "set SOURCE_DIR to the src directory")
endif()

set(up "")
set(checked 0)
foreach(room IN LISTS rooms)
  list(FIND rooms ${room} own)
  file(GLOB files "${SOURCE_DIR}/${room}/*.cpp" "${SOURCE_DIR}/${room}/*.hpp")
  if(NOT files)
    message(FATAL_ERROR "no sources in ${SOURCE_DIR}/${room}")
  endif()
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND rooms ${target} their)
      if(their GREATER own)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(STRIP "${line}" line)
        list(APPEND up "${shown} (${room}) includes a header of ${target}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(up)
  list(JOIN up "\n" text)
  message(FATAL_ERROR "include arrows pointing up:\n${text}")
endif()
message(STATUS "${checked} files: every include points to the same room or one below")
