// Message formatting shared by every error type: "{}" templates filled left to
// right, counts in plain decimal, reals in the shortest plain decimal form that
// reads back to the same double (or the shortest exponent form where a message
// asks for it).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <initializer_list>

namespace zorv_core::format {

std::string count(uint64_t v);
// The same for a 128-bit value (the true product of two 64-bit sizes).
std::string count_wide(unsigned __int128 v);
std::string real(double v);       // 0.5, 1, -0, 0.0000001, NaN, inf, -inf
std::string real_exp(double v);   // 1.2e-4, 3e0, -2.5e1, 0e0, NaN, inf

// `s` in double quotes, with \" \\ \n \r \t \0 escaped and every other
// control character written as \u{hex}.
std::string quoted(std::string_view s);
// Fills each "{}" of `tmpl` with the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace zorv_core::format
