#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A file put into the read-only data by the assembler at build time, as
// asm(EMBEDDED_FILE(symbol, "/path/of/the/file")) with the path a string
// literal; declare it with DECLARE_EMBEDDED_FILE(symbol) and read it with
// embedded_bytes(symbol, symbol##_size). Each is a start label and a 64-bit size.
#define EMBEDDED_FILE(symbol, path)                  \
    ".section .rodata\n"                             \
    ".balign 16\n"                                   \
    ".hidden " #symbol "\n"                          \
    ".globl " #symbol "\n" #symbol ":\n"             \
    ".incbin \"" path "\"\n" #symbol "_end:\n"       \
    ".balign 8\n"                                    \
    ".hidden " #symbol "_size\n"                     \
    ".globl " #symbol "_size\n" #symbol "_size:\n"   \
    ".quad " #symbol "_end - " #symbol "\n"          \
    ".previous\n"

#define DECLARE_EMBEDDED_FILE(symbol)              \
    extern "C" const unsigned char symbol[];       \
    extern "C" const std::uint64_t symbol##_size

namespace nimbrel::http {

inline std::string_view embedded_bytes(const unsigned char* start, std::uint64_t size) {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(size)};
}

}  // namespace nimbrel::http
