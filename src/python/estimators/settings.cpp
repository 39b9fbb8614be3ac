// The default texts of the settings (declared in settings.hpp).
#include "python/estimators/settings.hpp"

#include <cstdlib>

namespace zorv_py::estimators::common {

std::string float_text(double v) {
  // The shortest digits that read back as v, in exponent form: "d.ddde±x".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.' && c != '-') digits += c;
  const std::string sign = v < 0 ? "-" : "";
  std::string fixed;
  if (exp >= 0) {
    while (digits.size() < size_t(exp) + 1) digits += '0';
    fixed = digits.substr(0, size_t(exp) + 1) + "." + (digits.size() > size_t(exp) + 1 ? digits.substr(size_t(exp) + 1) : "0");
    return sign + fixed;
  }
  fixed = "0." + std::string(size_t(-exp - 1), '0') + digits;
  const std::string mantissa = digits.size() == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  const std::string exponent = mantissa + "e-" + std::to_string(-exp);
  return sign + (exponent.size() < fixed.size() ? exponent : fixed);
}

}  // namespace zorv_py::estimators::common
