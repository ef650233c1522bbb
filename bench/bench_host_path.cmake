# The whole host path runs in the built plug-in, loaded from an install folder with the test
# overlay library (a part of the test build).
if(TARGET qel_fake_overlay_support AND TARGET QelHelper)
  add_library(qel_bench_rig STATIC bench_rig.cpp)
  target_include_directories(qel_bench_rig PUBLIC ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(qel_bench_rig PUBLIC qel_fake_overlay_support qel_core qel_platform)
  target_compile_definitions(qel_bench_rig PRIVATE QEL_PLUGIN_FILE="$<TARGET_FILE:QelHelper>")
  add_dependencies(qel_bench_rig QelHelper)
  qel_warnings(qel_bench_rig)

  qel_benchmark(bench_host_path SOURCES bench_host_path.cpp DEPS qel_bench_rig)
endif()
