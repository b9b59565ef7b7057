# The application state and the base-image installation: plain C++ on the
# engine, no Qt, so headless commands and tests link it without a display.
add_library(halcyte_app_state STATIC
  app/app_state.cpp
  app/app_state_installation.cpp
  app/app_state_maintenance.cpp
  app/app_state_managed_sync.cpp
  app/app_state_setup_preview.cpp
  app/image_catalog_source.cpp
  app/installation_console.cpp
  app/installation_engine.cpp
  app/linux_installation_engine.cpp
  app/managed_sync_service.cpp)
target_link_libraries(halcyte_app_state PUBLIC halcyte_engine PRIVATE halcyte_options)
halcyte_precompile(halcyte_app_state)

halcyte_add_tests(app_state_tests
  SOURCES app/app_state_test.cpp app/app_state_installation_test.cpp app/app_state_maintenance_test.cpp
    app/app_state_managed_sync_test.cpp app/app_state_setup_preview_test.cpp
  LIBS halcyte_app_state)
