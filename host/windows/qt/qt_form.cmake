# The production vostel_mail.exe: the Win32 host with the Qt engine form. Needs Qt 6.4+ for Windows
# and QCoro (for the engine's method channel); the application library is built by the main
# project on the same toolchain and installed as data\app.so beside the executable (docs/windows.md).
set(CMAKE_AUTOMOC ON)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets)
find_package(QCoro6 REQUIRED COMPONENTS Core)
qcoro_enable_coroutines()

add_library(vostel_win_engine SHARED
  ${VOSTEL_ROOT}/engine/engine_export.h
  ${VOSTEL_ROOT}/engine/messenger.h ${VOSTEL_ROOT}/engine/messenger.cpp
  ${VOSTEL_ROOT}/engine/method_channel.h ${VOSTEL_ROOT}/engine/method_channel.cpp
  ${VOSTEL_ROOT}/engine/plugin_registrar.h ${VOSTEL_ROOT}/engine/plugin_registrar.cpp
  ${VOSTEL_ROOT}/engine/view_controller.h ${VOSTEL_ROOT}/engine/view_controller.cpp
  ${VOSTEL_ROOT}/engine/app_entry_abi.h)
set_target_properties(vostel_win_engine PROPERTIES OUTPUT_NAME engine)
target_compile_definitions(vostel_win_engine PRIVATE ENGINE_BUILDING)
target_include_directories(vostel_win_engine PUBLIC ${VOSTEL_ROOT}/engine)
target_link_libraries(vostel_win_engine PUBLIC vostel_win_core Qt6::Core Qt6::Gui Qt6::Widgets QCoro6::Core)

add_executable(vostel_mail WIN32 main.cpp qt/qt_view_controller.cpp ${VOSTEL_WIN_RESOURCES})
target_link_libraries(vostel_mail PRIVATE vostel_win_host vostel_win_engine)
vostel_windows_warnings(vostel_mail)
if(MINGW)
  target_link_options(vostel_mail PRIVATE -municode)
endif()
