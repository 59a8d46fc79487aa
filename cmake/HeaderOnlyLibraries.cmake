# CLI11 and nlohmann-json, the header-only libraries of the command line, the station and the
# records: found once here, for every folder.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # CLI11 and nlohmann-json are header-only: the build host's headers serve the Windows build as
  # they are. A folder of links to those two alone, so that nothing else of the host's
  # /usr/include can reach a Windows program.
  set(kcw_header_only ${CMAKE_BINARY_DIR}/header-only/include)
  file(MAKE_DIRECTORY ${kcw_header_only})
  foreach(headers IN ITEMS CLI nlohmann)
    if(NOT IS_DIRECTORY /usr/include/${headers})
      message(FATAL_ERROR "/usr/include/${headers} is missing: install libcli11-dev and nlohmann-json3-dev")
    endif()
    file(CREATE_LINK /usr/include/${headers} ${kcw_header_only}/${headers} SYMBOLIC)
  endforeach()
  foreach(library IN ITEMS CLI11::CLI11 nlohmann_json::nlohmann_json)
    add_library(${library} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${library} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kcw_header_only})
  endforeach()
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
endif()
