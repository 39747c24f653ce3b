# The window as a static library, so that the widget tests link the same code as the program,
# and the program itself, a thin main over it.
add_library(tessel_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AskDownloadDialog.h
  ${CMAKE_CURRENT_LIST_DIR}/AskDownloadDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BrowserRows.h
  ${CMAKE_CURRENT_LIST_DIR}/BrowserRows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Conversions.h
  ${CMAKE_CURRENT_LIST_DIR}/Conversions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Destination.h
  ${CMAKE_CURRENT_LIST_DIR}/Destination.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadJob.h
  ${CMAKE_CURRENT_LIST_DIR}/DownloadJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Downloads.h
  ${CMAKE_CURRENT_LIST_DIR}/Downloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MetalinkFetch.h
  ${CMAKE_CURRENT_LIST_DIR}/MetalinkFetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Notifier.h
  ${CMAKE_CURRENT_LIST_DIR}/Notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParametersPage.h
  ${CMAKE_CURRENT_LIST_DIR}/ParametersPage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QueuePage.h
  ${CMAKE_CURRENT_LIST_DIR}/QueuePage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RemoteControl.h
  ${CMAKE_CURRENT_LIST_DIR}/RemoteControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestSettings.h
  ${CMAKE_CURRENT_LIST_DIR}/RequestSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecretStore.h
  ${CMAKE_CURRENT_LIST_DIR}/SecretStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SingleWindow.h
  ${CMAKE_CURRENT_LIST_DIR}/SingleWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrayIcon.h
  ${CMAKE_CURRENT_LIST_DIR}/TrayIcon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/umain.h
  ${CMAKE_CURRENT_LIST_DIR}/umain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/umain.ui
  ${CMAKE_CURRENT_LIST_DIR}/qnlibcurldll.h)
set_target_properties(tessel_ui PROPERTIES AUTOMOC ON AUTOUIC ON)
# umain.h includes the header that uic generates from umain.ui.
target_include_directories(tessel_ui PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_BINARY_DIR}/tessel_ui_autogen/include)
target_link_libraries(tessel_ui PUBLIC qnlibcurl tessel_platform tessel_session tessel_browser
                                       tessel_rpc_server Qt6::Widgets Qt6::DBus Qt6::Network
                               PRIVATE PkgConfig::LIBSECRET)
target_compile_definitions(tessel_ui PRIVATE TESSEL_VERSION="${PROJECT_VERSION}")

add_executable(tessel ${CMAKE_CURRENT_LIST_DIR}/tessel.cpp)
target_link_libraries(tessel PRIVATE tessel_ui)
target_compile_definitions(tessel PRIVATE TESSEL_VERSION="${PROJECT_VERSION}")
install(TARGETS tessel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# In the build tree too, the installed run path ($ORIGIN/../lib, where the library's build puts
# a link to it): CMake's own build-tree run path ends in an empty entry, which the loader reads
# as the folder the program was started from. Installed under /usr there is none to share.
if(CMAKE_INSTALL_RPATH)
  set_target_properties(tessel PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
endif()

# The screen grabber behind scripts/screenshot; built only when the script asks for it.
add_executable(tessel_screengrab EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/app/ScreenGrab.cpp)
target_link_libraries(tessel_screengrab PRIVATE Qt6::Gui)
