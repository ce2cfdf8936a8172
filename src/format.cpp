#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace umbra {

namespace {

// Non-finite values share one spelling in every form.
bool non_finite(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class... Args>
std::string chars(double v, Args... args) {
  char buf[400];  // fixed notation of the largest double needs 309 digits plus sign
  auto r = std::to_chars(buf, buf + sizeof buf, v, args...);
  return std::string(buf, r.ptr);
}

// "2.5e-07" -> "2.5e-7", "1e+16" -> "1e16".
std::string compact_exponent(const std::string& s) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string out = s.substr(0, e + 1);
  size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out += '-';
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out.append(s, i, std::string::npos);
  return out;
}

}  // namespace

std::string display(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  return chars(v, std::chars_format::fixed);
}

std::string debug(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return compact_exponent(chars(v, std::chars_format::scientific));
  out = chars(v, std::chars_format::fixed);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string short_sci(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  return compact_exponent(chars(v, std::chars_format::scientific, 3));
}

std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape_code = [&](std::string& out, unsigned cp) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      unsigned d = (cp >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    out += '}';
  };
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(out, c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F, two bytes in UTF-8
      escape_code(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {
template <class S>
std::string bracketed(std::span<const S> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string bracketed_list(std::span<const std::string> names) { return bracketed(names); }
std::string bracketed_list(std::span<const std::string_view> names) { return bracketed(names); }

}  // namespace umbra
