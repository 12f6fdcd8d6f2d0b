# The recorders, once. The build, the service units, the package, the tests,
# the scripts and the benches read this list; the graph tests keep expected
# values of their own, written by hand, as a check of the programs against it.
# A row:
#   NAME         the program (programs/NAME.cpp holds its graph and settings)
#   SHORT        its name in test targets and test names
#   OUTPUT       the directory it writes to, under the prefix
#   PERIOD       seconds per file
#   FILE_PREFIX  what its file names start with, before the date
#   EXTENSION    of its files
#   KEY_NOTICE   what it prints when "p" is typed
#   CAMERA       it records the camera (H.264 video)
#   MICROPHONE   it records the microphone (Vorbis audio)
#   USER         who runs its service: "box" (ZELVO_BOX_USER) or "root"
#   ABOUT        its service unit's description
set(ZELVO_RECORDERS "")
set(ZELVO_RECORDER_FIELDS SHORT OUTPUT PERIOD FILE_PREFIX EXTENSION KEY_NOTICE USER ABOUT)
macro(zelvo_recorder_row name)
  cmake_parse_arguments(zelvo_row "CAMERA;MICROPHONE" "${ZELVO_RECORDER_FIELDS}" "" ${ARGN})
  list(APPEND ZELVO_RECORDERS ${name})
  foreach(field ${ZELVO_RECORDER_FIELDS} CAMERA MICROPHONE)
    set(ZELVO_RECORDER_${name}_${field} "${zelvo_row_${field}}")
  endforeach()
endmacro()

zelvo_recorder_row(zelvo-rec-av-c270 SHORT c270 OUTPUT /home/pi/camera/video PERIOD 3600
  FILE_PREFIX gstreamer-av- EXTENSION .mkv KEY_NOTICE "P button pressed" CAMERA MICROPHONE
  USER box ABOUT "camera and microphone, a file an hour")
zelvo_recorder_row(zelvo-rec-av-c910-2 SHORT c910 OUTPUT /home/pi/camera/video PERIOD 10
  FILE_PREFIX gstreamer-av- EXTENSION .mkv KEY_NOTICE "P button pressed" CAMERA MICROPHONE
  USER box ABOUT "camera and microphone, a file every 10 s")
# It writes next to root's script in /home/www/scripts, a directory that must
# stay root's alone for the launcher that runs that script.
zelvo_recorder_row(zelvo-rec-video SHORT video OUTPUT /home/www/scripts PERIOD 8
  FILE_PREFIX "" EXTENSION .mkv KEY_NOTICE "P button pressed-----------------" CAMERA
  USER root ABOUT "camera only, a file every 8 s")
zelvo_recorder_row(zelvo-rec-audio SHORT audio OUTPUT /home/pi/camera/audio PERIOD 3600
  FILE_PREFIX "" EXTENSION .mka KEY_NOTICE "P button pressed-----------------" MICROPHONE
  USER box ABOUT "microphone only, a file an hour")

# What goes on the box besides the recorders.
set(ZELVO_LAUNCHERS sensor-switch-wrapper rec-video-wrapper)
set(ZELVO_DELIVERABLES ${ZELVO_RECORDERS} ${ZELVO_LAUNCHERS} zelvo-recordings)

# Every output directory once, in the order of the rows, and the directories
# the box's install makes for them: each output directory with its parents
# below the owner's home (/home/pi for the box's user; root's under /home).
set(ZELVO_OUTPUT_DIRECTORIES "")
set(ZELVO_BOX_USER_DIRECTORIES "")
set(ZELVO_ROOT_DIRECTORIES "")
foreach(recorder ${ZELVO_RECORDERS})
  set(dir ${ZELVO_RECORDER_${recorder}_OUTPUT})
  list(APPEND ZELVO_OUTPUT_DIRECTORIES ${dir})
  if(ZELVO_RECORDER_${recorder}_USER STREQUAL "box")
    set(owned ZELVO_BOX_USER_DIRECTORIES)
    set(home_depth 2) # /home/pi is the user's own
  else()
    set(owned ZELVO_ROOT_DIRECTORIES)
    set(home_depth 1)
  endif()
  string(REGEX MATCHALL "[^/]+" parts "${dir}")
  set(path "")
  set(depth 0)
  foreach(part ${parts})
    string(APPEND path "/${part}")
    math(EXPR depth "${depth} + 1")
    if(depth GREATER home_depth)
      list(APPEND ${owned} ${path})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES ZELVO_OUTPUT_DIRECTORIES)
list(REMOVE_DUPLICATES ZELVO_BOX_USER_DIRECTORIES)
list(REMOVE_DUPLICATES ZELVO_ROOT_DIRECTORIES)

# The same list for the tests (C++), the benches (Python, JSON) and the
# scripts (shell, a line a recorder), written into the build directory.
# Written only when changed, so that nothing built from them is rebuilt.
function(zelvo_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

function(zelvo_write_recorder_lists)
  set(cpp "// Made by CMake from recorders.cmake: edit that, not this.\n#pragma once\n\n")
  string(APPEND cpp "struct RecorderRow {\n  const char *name, *shortName;\n"
                    "  const char *outputDirectory; // under the prefix, ending in '/'\n"
                    "  int periodSeconds;\n  const char *filePrefix, *extension, *keyNotice;\n"
                    "  bool usesCamera, usesMicrophone;\n};\n\ninline constexpr RecorderRow recorderRows[] = {\n")
  set(json "{\n  \"recorders\": [\n")
  set(text "")
  set(separator "")
  foreach(r ${ZELVO_RECORDERS})
    foreach(field ${ZELVO_RECORDER_FIELDS})
      set(${field} "${ZELVO_RECORDER_${r}_${field}}")
    endforeach()
    set(camera false)
    set(microphone false)
    if(ZELVO_RECORDER_${r}_CAMERA)
      set(camera true)
    endif()
    if(ZELVO_RECORDER_${r}_MICROPHONE)
      set(microphone true)
    endif()
    string(APPEND cpp "    {\"${r}\", \"${SHORT}\", \"${OUTPUT}/\", ${PERIOD}, \"${FILE_PREFIX}\", \"${EXTENSION}\", "
                      "\"${KEY_NOTICE}\\n\", ${camera}, ${microphone}},\n")
    string(APPEND json "${separator}    {\"name\": \"${r}\", \"short\": \"${SHORT}\", \"output\": \"${OUTPUT}\", "
                       "\"period\": ${PERIOD}, \"file_prefix\": \"${FILE_PREFIX}\", \"extension\": \"${EXTENSION}\", "
                       "\"key_notice\": \"${KEY_NOTICE}\\n\", \"camera\": ${camera}, \"microphone\": ${microphone}}")
    set(separator ",\n")
    string(APPEND text "${r} ${SHORT} ${OUTPUT}\n")
  endforeach()
  string(APPEND cpp "};\n\ninline constexpr const char *outputDirectories[] = {\n")
  string(APPEND json "\n  ],\n  \"output_directories\": [")
  set(separator "")
  foreach(dir ${ZELVO_OUTPUT_DIRECTORIES})
    string(APPEND cpp "    \"${dir}\",\n")
    string(APPEND json "${separator}\"${dir}\"")
    set(separator ", ")
  endforeach()
  string(APPEND cpp "};\n")
  string(APPEND json "],\n  \"deliverables\": [")
  set(separator "")
  foreach(name ${ZELVO_DELIVERABLES})
    string(APPEND json "${separator}\"${name}\"")
    set(separator ", ")
  endforeach()
  string(APPEND json "]\n}\n")
  string(REPLACE ";" "\n" deliverables "${ZELVO_DELIVERABLES}")
  zelvo_write_if_changed(${CMAKE_BINARY_DIR}/generated/recorder_list.h "${cpp}")
  zelvo_write_if_changed(${CMAKE_BINARY_DIR}/recorders.json "${json}")
  zelvo_write_if_changed(${CMAKE_BINARY_DIR}/recorders.txt "${text}")
  zelvo_write_if_changed(${CMAKE_BINARY_DIR}/deliverables.txt "${deliverables}\n")
endfunction()
zelvo_write_recorder_lists()
