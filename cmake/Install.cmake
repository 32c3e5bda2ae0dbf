# cmake --install build/release --prefix DIR: the cairn program, the platform library and the bundle beside it (the
# graph finds the bundle next to the platform library), and what a host embeds: the graph library and the public
# headers, below include/cairn.
include(GNUInstallDirs)
set(CMAKE_INSTALL_LIBDIR lib)  # cairn's run path is $ORIGIN/../lib

install(TARGETS cairn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS CairnPlatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS CairnUnits LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES $<TARGET_FILE:Graph> DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/Platform ${PROJECT_SOURCE_DIR}/src/Graph
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cairn FILES_MATCHING PATTERN "*.h")
