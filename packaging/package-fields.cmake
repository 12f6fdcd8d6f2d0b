# What a package's fields follow from, apart from the programs themselves (whose
# libraries dpkg-shlibdeps reads when the package is made): the architecture it
# is built for, the H.264 encoders its recorders may use, the release it is
# built for. package.cmake uses these; tests/packaging reads them with cmake -P.

set(ZELVO_BASE_VERSION 0.1.0)
# The plug-ins whose elements every recorder uses, whatever its encoder.
set(ZELVO_PLUGIN_DEPENDS
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-alsa gstreamer1.0-x)

# OUT: the Debian architecture of a cross compiler's TRIPLET.
function(zelvo_debian_architecture triplet out)
  if(triplet STREQUAL "arm-linux-gnueabihf")
    set(${out} armhf PARENT_SCOPE)
  elseif(triplet STREQUAL "aarch64-linux-gnu")
    set(${out} arm64 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "No Debian architecture known for ${triplet}")
  endif()
endfunction()

# The package of each encoder's plug-in: Debian's, so a dependency; or the
# Pi's OpenMAX plug-in, which only Raspberry Pi OS up to buster has, so a
# recommendation that apt leaves out where there is none.
set(ZELVO_ENCODER_PACKAGE_v4l2h264enc gstreamer1.0-plugins-good)
set(ZELVO_ENCODER_PACKAGE_x264enc gstreamer1.0-plugins-ugly)
set(ZELVO_ENCODER_RECOMMENDS_omxh264enc gstreamer1.0-omx-rpi)

# DEPENDS_OUT: the plug-in packages of the package's Depends, ", " between;
# RECOMMENDS_OUT: its Recommends, for the encoder list ENCODERS.
function(zelvo_plugin_packages encoders depends_out recommends_out)
  set(depends ${ZELVO_PLUGIN_DEPENDS})
  set(recommends)
  foreach(encoder ${encoders})
    if(DEFINED ZELVO_ENCODER_PACKAGE_${encoder})
      list(APPEND depends ${ZELVO_ENCODER_PACKAGE_${encoder}})
    elseif(DEFINED ZELVO_ENCODER_RECOMMENDS_${encoder})
      list(APPEND recommends ${ZELVO_ENCODER_RECOMMENDS_${encoder}})
    else()
      message(FATAL_ERROR "No Debian package known for the H.264 encoder ${encoder}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES depends)
  list(JOIN depends ", " depends)
  list(JOIN recommends ", " recommends)
  set(${depends_out} "${depends}" PARENT_SCOPE)
  set(${recommends_out} "${recommends}" PARENT_SCOPE)
endfunction()
