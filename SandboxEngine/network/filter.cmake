# The per-VM frame filter and what surrounds it: DNS snooping, the port
# allow-list, the DHCP DNS rewrite, the LAN tap, host network watching, the
# guest refresh channel and network repair.
target_sources(halcyte_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_dns_override.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns_snoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_network_watcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lan_tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_healer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_refresh_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_allow_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtnetlink_path_source.cpp)

halcyte_add_tests(engine_network_filter_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dhcp_dns_override_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dns_snoop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_network_watcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lan_tap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_healer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/network_refresh_bridge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_allow_list_test.cpp
  LIBS halcyte_engine)

# The parser needs nothing else of the engine, so the fuzzer builds only it.
halcyte_add_fuzzer(dns_response_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_response_fuzzer.cpp ${CMAKE_CURRENT_LIST_DIR}/dns_snoop.cpp)
