/*
 * Resolves named switches from a map private to the calling thread, then from the process
 * environment. var and is_on see both layers, env skips the map, and limit_override reads the map
 * alone. ScopedOverride puts an entry back as it found it, so nested scopes on one name must end
 * in reverse order, on the thread that opened them.
 */
#include "device/abflag.hpp"

#include <cstdlib>
#include <map>

namespace zorv_device::abflag {

namespace {
// name -> value; a present key with nullopt means "unset on this thread".
thread_local std::map<std::string, std::optional<std::string>, std::less<>> t_overrides;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1f; }
    else if ((c >> 4) == 0xe) { n = 2; cp = c & 0x0f; }
    else if ((c >> 3) == 0x1e) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the last continuation byte, so a sequence cut short by the end of the text fails
    // here.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 has valid bit patterns
    // but decodes to 0, which fits in one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

std::optional<std::string> var(std::string_view name) {
  if (auto it = t_overrides.find(name); it != t_overrides.end()) return it->second;
  return env(name);
}

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

bool is_on(std::string_view name) {
  auto v = var(name);
  return v && *v == "1";
}

void set_override(std::string_view name, std::optional<std::string> value) {
  t_overrides.insert_or_assign(std::string(name), std::move(value));
}

void clear_override(std::string_view name) {
  if (auto it = t_overrides.find(name); it != t_overrides.end()) t_overrides.erase(it);
}

void clear_overrides() { t_overrides.clear(); }

uint64_t limit_override(std::string_view name, uint64_t actual) {
  auto it = t_overrides.find(name);
  if (it == t_overrides.end() || !it->second) return actual;
  char* end = nullptr;
  unsigned long long v = std::strtoull(it->second->c_str(), &end, 10);
  // The whole text has to be a number: with actual 1000, "256" gives 256, while "4096" and "12x"
  // both give 1000.
  if (end == it->second->c_str() || *end) return actual;
  return v < actual ? v : actual;
}

ScopedOverride::ScopedOverride(std::string_view name, std::optional<std::string> value) : name_(name) {
  auto it = t_overrides.find(name_);
  // Kept apart from old_, since an entry holding nullopt hides the environment while a missing
  // entry lets it through.
  had_ = it != t_overrides.end();
  if (had_) old_ = it->second;
  set_override(name_, std::move(value));
}

ScopedOverride::~ScopedOverride() {
  if (had_) set_override(name_, old_);
  else clear_override(name_);
}

}  // namespace zorv_device::abflag
