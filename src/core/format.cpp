/*
 * Turns numbers and text into the pieces of messages and joins them with fill. real and real_exp
 * both go through special first, so NaN and the infinities read the same in either form.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace zorv_core::format {

std::string count(uint64_t v) { return std::to_string(v); }

std::string count_wide(unsigned __int128 v) {
  // This path also takes zero, for which the loop below would write no digit.
  if (v <= UINT64_MAX) return std::to_string(uint64_t(v));
  char buf[40];
  char* p = buf + sizeof buf;
  // Digits come out last first, so they fill buf from its end; 2^128 - 1 has 39 of them.
  while (v != 0) {
    *--p = char('0' + unsigned(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

static bool special(double v, std::string& out) {
  if (std::isnan(v)) { out = "NaN"; return true; }
  if (std::isinf(v)) { out = v > 0 ? "inf" : "-inf"; return true; }
  return false;
}

std::string real(double v) {
  std::string out;
  if (special(v, out)) return out;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string real_exp(double v) {
  std::string out;
  if (special(v, out)) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // to_chars writes e+00 / e-04; the messages use e0 / e-4.
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  size_t i = 0;
  // For 0.00012, to_chars gives 1.2e-04: the sign is noted and the leading zero dropped, which
  // leaves 1.2e-4. The loop below stops at the last digit, so e+00 keeps one 0.
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) { neg = exp[i] == '-'; ++i; }
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  std::string digits = exp.substr(i);
  if (digits == "0") neg = false;
  return mant + "e" + (neg ? "-" : "") + digits;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Arguments are appended without being scanned, so braces inside them stay as text. Once they
    // run out, further {} are copied literally; surplus arguments are dropped.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values below
  // 0x20, and pass through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\u{";
          if (ch >= 16) out += hex[ch >> 4];
          out += hex[ch & 15];
          out += '}';
        } else {
          out += char(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zorv_core::format
