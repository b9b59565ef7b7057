halcyte_add_benchmark(filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp LIBS halcyte_engine halcyte_testing)
