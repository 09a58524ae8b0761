# Windows-side test programs, included by host/windows/CMakeLists.txt (the cross build).
set(VOSTEL_WINE_TESTS ${VOSTEL_ROOT}/tests/wine)

add_library(vostel_wine_support STATIC
  ${VOSTEL_WINE_TESTS}/support/test_log.h ${VOSTEL_WINE_TESTS}/support/test_log.cpp
  ${VOSTEL_WINE_TESTS}/support/test_files.h ${VOSTEL_WINE_TESTS}/support/test_files.cpp)
target_link_libraries(vostel_wine_support PUBLIC shell32 ole32)
target_include_directories(vostel_wine_support PUBLIC ${VOSTEL_WINE_TESTS}/support)
vostel_windows_warnings(vostel_wine_support)

add_library(vostel_wine_check STATIC
  ${VOSTEL_WINE_TESTS}/support/wine_check.h ${VOSTEL_WINE_TESTS}/support/wine_check.cpp)
target_include_directories(vostel_wine_check PUBLIC ${VOSTEL_WINE_TESTS}/support)
vostel_windows_warnings(vostel_wine_check)

# The stand-in engine form: native test view, in-process messenger, stand-in application.
file(GLOB VOSTEL_TEST_ENGINE_SOURCES CONFIGURE_DEPENDS ${VOSTEL_WINE_TESTS}/test_engine/*.cpp ${VOSTEL_WINE_TESTS}/test_engine/*.h)
add_library(vostel_test_engine OBJECT ${VOSTEL_TEST_ENGINE_SOURCES})
target_include_directories(vostel_test_engine PUBLIC ${VOSTEL_WINE_TESTS}/test_engine)
target_link_libraries(vostel_test_engine PUBLIC vostel_win_host vostel_wine_support)
vostel_windows_warnings(vostel_test_engine)

# The host with the stand-in engine and the program's own resources.
add_executable(vostel_mail_testhost WIN32 ${VOSTEL_WINE_TESTS}/test_host_main.cpp ${VOSTEL_WIN_RESOURCES})
target_link_libraries(vostel_mail_testhost PRIVATE vostel_test_engine)
vostel_windows_warnings(vostel_mail_testhost)

foreach(program host_unit_test secret_file_store_test host_process_test)
  add_executable(${program} ${VOSTEL_WINE_TESTS}/${program}.cpp)
  target_link_libraries(${program} PRIVATE vostel_test_engine vostel_wine_check version)
  vostel_windows_warnings(${program})
endforeach()
add_dependencies(host_process_test vostel_mail_testhost)
add_dependencies(host_unit_test vostel_mail_testhost)

if(MINGW)
  # wmain/wWinMain entry points.
  target_link_options(vostel_mail_testhost PRIVATE -municode)
endif()
