# Manual pages, bash completion and the documentation folders of the Debian packages. Debian
# wants man pages and changelogs compressed with gzip -9n (no name or time stamp inside).
find_program(KVAT_GZIP gzip REQUIRED)
find_program(KVAT_MD2MAN go-md2man)

set(doc_root ${CMAKE_INSTALL_DATAROOTDIR}/doc)
set(out ${CMAKE_CURRENT_BINARY_DIR})

# gzip_file(SOURCE GZ): adds the rule that makes GZ from SOURCE.
function(gzip_file source gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND ${KVAT_GZIP} -9n -c ${source} > ${gz}
        DEPENDS ${source}
        VERBATIM)
endfunction()

set(generated)
if(KVAT_MD2MAN)
    foreach(page kvat.1 kvat-sim.1 kvat-demo.1)
        # The sources stay readable Markdown; only the version and its date are filled in.
        configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.md ${out}/man/${page}.md @ONLY)
        add_custom_command(OUTPUT ${out}/man/${page}
            COMMAND ${KVAT_MD2MAN} -in ${out}/man/${page}.md -out ${out}/man/${page}
            DEPENDS ${out}/man/${page}.md
            VERBATIM)
        gzip_file(${out}/man/${page} ${out}/man/${page}.gz)
        list(APPEND generated ${out}/man/${page}.gz)
        install(FILES ${out}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
                COMPONENT tools)
    endforeach()
else()
    message(STATUS "go-md2man not found: the manual pages are not built or installed")
endif()

install(FILES completion/kvat.bash RENAME kvat
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)

# The copyright file in Debian's machine-readable format, its licence text taken from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE is not the MIT licence text this build expects")
endif()
set(KVAT_COPYRIGHT ${CMAKE_MATCH_1})
string(REPLACE "\n" "\n " KVAT_LICENSE_TEXT " ${CMAKE_MATCH_2}")
string(REPLACE "\n \n" "\n .\n" KVAT_LICENSE_TEXT "${KVAT_LICENSE_TEXT}")
configure_file(debian/copyright.in ${out}/copyright @ONLY)

execute_process(COMMAND date -u -R -d "${KVAT_RELEASE_DATE} 12:00"
    OUTPUT_VARIABLE KVAT_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
configure_file(debian/changelog.in ${out}/changelog @ONLY)
gzip_file(${out}/changelog ${out}/changelog.gz)
list(APPEND generated ${out}/changelog.gz)
add_custom_target(kvat_dist_files ALL DEPENDS ${generated})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${out}/copyright ${out}/changelog.gz
        DESTINATION ${doc_root}/kvat COMPONENT tools)
install(FILES ${out}/copyright ${out}/changelog.gz
        DESTINATION ${doc_root}/libkvat-dev COMPONENT engine)
# The recipe format, which `man kvat` points to, with its example and the files it pins, and how
# to set up a line of stations on one database.
install(FILES ${PROJECT_SOURCE_DIR}/docs/recipes.md ${PROJECT_SOURCE_DIR}/docs/line.md
        DESTINATION ${doc_root}/kvat COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples/ DESTINATION ${doc_root}/kvat/examples
        COMPONENT tools)
