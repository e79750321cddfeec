# Shared build rules of the Corvane targets.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# Areas in subsystem order; each library links only the ones before it.
set(CORVANE_AREAS platform store twitch signals strategy live reports shorts dashboard app)
set(CORVANE_LIBRARIES "")

# corvane_area(<name> [LIBS <extra link libraries>...])
# Builds every .cpp in src/corvane/<name>/ (except main files) into corvane_<name>.
function(corvane_area name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(main|desktop_main)\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(corvane_${name} STATIC ${sources})
  target_include_directories(corvane_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(corvane_${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_${name} PUBLIC ${CORVANE_LIBRARIES} ${ARG_LIBS})
  target_precompile_headers(corvane_${name} PRIVATE <string> <vector> <optional> <nlohmann/json.hpp>)
  set(CORVANE_LIBRARIES ${CORVANE_LIBRARIES} corvane_${name} PARENT_SCOPE)
endfunction()
