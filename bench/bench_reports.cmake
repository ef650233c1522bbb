# Quality reports through a connected client channel, against plain wakes and writes.
if(TARGET qel_bench_rig)
  qel_benchmark(bench_reports SOURCES bench_reports.cpp DEPS qel_bench_rig qel_ipc qel_qos)
endif()
