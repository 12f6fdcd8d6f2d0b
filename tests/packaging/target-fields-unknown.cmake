cmake_minimum_required(VERSION 3.16)
# Run by target-fields-test.cmake: the fields of a package with encoder ENCODER.
include(${TOP}/packaging/package-fields.cmake)
zelvo_plugin_packages("v4l2h264enc;${ENCODER}" depends recommends)
