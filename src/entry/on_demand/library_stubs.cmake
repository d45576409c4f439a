# Writes the assembly of the entry points of a library the program opens on
# first use (image_library.cpp, network_library.cpp): one stub per function the
# libraries export whose name PATTERN takes (its first group), each jumping
# through its slot. A slot first leads to STEM_first_call (first_call.S), which
# opens the libraries and fills every slot with the real address. VOPTION lays
# out the one piece of libvips-cpp data the program's inline code needs.
#   cmake -DNM=... -DLIBRARIES="a.so|b.so" -DSTEM=kestrune_image_library -DPATTERN=... [-DVOPTION=ON]
#         -DOUT=stubs.S -P library_stubs.cmake
cmake_minimum_required(VERSION 3.25)
set(names "")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND "${NM}" -D --defined-only "${library}" OUTPUT_VARIABLE listing
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${library}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "address type name": only code (T, and i for indirect functions) of the
    # library's own names. Weak definitions are inline C++ the program has a
    # copy of; data cannot be reached through a jump. A versioned library's
    # names carry their version ("@@CURL_OPENSSL_4"), which dlsym needs not.
    if(line MATCHES "^[0-9a-f]+ [Ti] ${PATTERN}(@@?[A-Za-z0-9_.]+)?$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no functions found in ${LIBRARIES}")
endif()

set(text "/* Made by library_stubs.cmake from the installed library. */\n")
string(APPEND text "\t.section .note.GNU-stack,\"\",@progbits\n")
string(APPEND text "\t.data\n\t.balign 8\n\t.globl ${STEM}_slots\n\t.hidden ${STEM}_slots\n")
string(APPEND text "${STEM}_slots:\n\t.rept ${count}\n\t.quad ${STEM}_first_call\n\t.endr\n")
string(APPEND text "\t.section .rodata\n\t.globl ${STEM}_count\n\t.hidden ${STEM}_count\n")
string(APPEND text "\t.balign 4\n${STEM}_count:\n\t.long ${count}\n")
string(APPEND text "\t.globl ${STEM}_names\n\t.hidden ${STEM}_names\n")
string(APPEND text "${STEM}_names:\n")
foreach(name IN LISTS names)
  string(APPEND text "\t.asciz \"${name}\"\n")
endforeach()
string(APPEND text "\t.text\n")
set(index 0)
foreach(name IN LISTS names)
  math(EXPR offset "${index} * 8")
  string(APPEND text "\t.p2align 4\n\t.globl ${name}\n\t.hidden ${name}\n\t.type ${name},@function\n${name}:\n")
  string(APPEND text "\tmovl $${index}, %r11d\n\tjmp *${STEM}_slots+${offset}(%rip)\n")
  string(APPEND text "\t.size ${name},.-${name}\n")
  math(EXPR index "${index} + 1")
endforeach()

if(VOPTION)
# vips::VOption has its destructor, the one virtual function, out of line, so
# its vtable and type information are data of libvips-cpp, which no jump can
# reach; the program builds option sets (inline code of the headers), so they
# are laid out here as the C++ ABI lays them out, the destructors being stubs
# above like any function.
foreach(destructor _ZN4vips7VOptionD1Ev _ZN4vips7VOptionD0Ev)
  if(NOT destructor IN_LIST names)
    message(FATAL_ERROR "libvips-cpp has no ${destructor}")
  endif()
endforeach()
string(APPEND text "\t.section .data.rel.ro\n\t.balign 8\n")
string(APPEND text "\t.globl _ZTVN4vips7VOptionE\n\t.hidden _ZTVN4vips7VOptionE\n\t.type _ZTVN4vips7VOptionE,@object\n")
string(APPEND text "_ZTVN4vips7VOptionE:\n\t.quad 0\n\t.quad _ZTIN4vips7VOptionE\n")
string(APPEND text "\t.quad _ZN4vips7VOptionD1Ev\n\t.quad _ZN4vips7VOptionD0Ev\n\t.size _ZTVN4vips7VOptionE,32\n")
string(APPEND text "\t.globl _ZTIN4vips7VOptionE\n\t.hidden _ZTIN4vips7VOptionE\n\t.type _ZTIN4vips7VOptionE,@object\n")
string(APPEND text "_ZTIN4vips7VOptionE:\n\t.quad _ZTVN10__cxxabiv117__class_type_infoE+16\n\t.quad _ZTSN4vips7VOptionE\n")
string(APPEND text "\t.size _ZTIN4vips7VOptionE,16\n")
string(APPEND text "\t.section .rodata\n\t.globl _ZTSN4vips7VOptionE\n\t.hidden _ZTSN4vips7VOptionE\n")
string(APPEND text "_ZTSN4vips7VOptionE:\n\t.asciz \"N4vips7VOptionE\"\n")
endif()

# Rewritten only when it changes, so a reconfigure rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
