# Compiler options shared by every target of the tree, carried by one
# interface library instead of global flags.
add_library(kv_options INTERFACE)
target_compile_options(kv_options INTERFACE -Wall -Wextra -Wshadow)
if(WIN32)
  # Static runtime so the executables run from a folder with no DLLs.
  target_link_options(kv_options INTERFACE -static -static-libgcc -static-libstdc++)
  target_compile_definitions(kv_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0501)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(kv_options INTERFACE Threads::Threads)
endif()
if(KV_SANITIZE)
  target_compile_options(kv_options INTERFACE -fsanitize=${KV_SANITIZE} -fno-omit-frame-pointer -g)
  target_link_options(kv_options INTERFACE -fsanitize=${KV_SANITIZE})
endif()
if(KV_FUZZ)
  target_compile_options(kv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -g)
  target_link_options(kv_options INTERFACE -fsanitize=address,undefined)
endif()

# kv_library(name sources...): one library per subsystem folder.
function(kv_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC kv_options)
endfunction()
