# Warning and sanitizer flags, applied per target.

function(oskvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wshadow -Wpedantic -Wold-style-cast
    -Woverloaded-virtual -Wnon-virtual-dtor -Werror)
  # Clang's -Wconversion also takes in -Wsign-conversion, which GCC's leaves out for C++: one set of
  # warnings for both compilers, so that code clean under the one is clean under the other.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    # A plug-in's get_providers returns a C++ object under C linkage, by design: host and plug-in
    # share compiler and library, and the plain name is what the host looks up.
    target_compile_options(${target} PRIVATE -Wno-return-type-c-linkage)
  endif()
endfunction()

function(oskvel_sanitizers target)
  if(OSKVEL_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(OSKVEL_SANITIZE STREQUAL "thread")
    # -Wno-tsan: asio's headers use atomic_thread_fence, which TSan does not model; at worst that
    # gives a false report, never a hidden race.
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(NOT OSKVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "OSKVEL_SANITIZE must be empty, address or thread, not '${OSKVEL_SANITIZE}'")
  endif()
endfunction()

function(oskvel_target target)
  oskvel_warnings(${target})
  oskvel_sanitizers(${target})
  target_link_libraries(${target} PRIVATE oskvel_deps)
endfunction()

# Two plug-ins in one host process keep apart, with every symbol still exported at default
# visibility: GCC's unique symbols (the inline statics of headers and templates) would be one copy
# for the whole process, and keep the first library that defined them mapped after dlclose;
# -Bsymbolic binds the library's references to its own definitions, so a second build, loaded
# RTLD_GLOBAL or after the host's own copies, runs its own template code and reads its own tables.
# -Bsymbolic-functions leaves data (virtual tables, inline tables) to the first definition and
# -Bsymbolic-non-weak-functions leaves template code too: test_plugin_isolation measures all three.
# Clang makes no unique symbols.
function(oskvel_plugin_isolation target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE "LINKER:-Bsymbolic")
  endif()
endfunction()
