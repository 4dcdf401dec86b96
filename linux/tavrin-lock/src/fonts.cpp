// The two built-in faces, embedded into the program when it is built.
#include <cstdint>
#include <span>

#include "tavrin/lock/render.hpp"

// The assembler places each face file's bytes in read-only data between a begin and an end symbol,
// each block 16-byte aligned; the two file paths come from macros set at build time.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global tavrin_lock_face_regular_begin\n"
    "tavrin_lock_face_regular_begin:\n"
    ".incbin \"" TAVRIN_LOCK_FONT_REGULAR_FILE "\"\n"
    ".global tavrin_lock_face_regular_end\n"
    "tavrin_lock_face_regular_end:\n"
    ".balign 16\n"
    ".global tavrin_lock_face_bold_begin\n"
    "tavrin_lock_face_bold_begin:\n"
    ".incbin \"" TAVRIN_LOCK_FONT_BOLD_FILE "\"\n"
    ".global tavrin_lock_face_bold_end\n"
    "tavrin_lock_face_bold_end:\n"
    ".previous\n");

// Only the addresses of these symbols are used: a begin symbol marks the first byte and its end
// symbol marks one past the last.
extern "C" const std::uint8_t tavrin_lock_face_regular_begin[];
extern "C" const std::uint8_t tavrin_lock_face_regular_end[];
extern "C" const std::uint8_t tavrin_lock_face_bold_begin[];
extern "C" const std::uint8_t tavrin_lock_face_bold_end[];

namespace tavrin::lock {

// The span covers bytes that live for the whole run, so Font::parse can read them without keeping
// an owner.
std::span<const std::uint8_t> builtin_regular_face() {
  return {tavrin_lock_face_regular_begin, tavrin_lock_face_regular_end};
}

std::span<const std::uint8_t> builtin_bold_face() {
  return {tavrin_lock_face_bold_begin, tavrin_lock_face_bold_end};
}

}  // namespace tavrin::lock
