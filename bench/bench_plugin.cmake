# The loaded plug-in's login ticket round trip and unload.
if(TARGET qel_bench_rig)
  qel_benchmark(bench_plugin SOURCES bench_plugin.cpp DEPS qel_bench_rig qel_ipc)
endif()
