#include "format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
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

// The shortest round-trip digits of v written positionally. Fixed notation would print the
// exact binary value of a large magnitude (1e23 as 99999999999999991611392); the shortest
// scientific digits padded with zeros read back to the same double (100000000000000000000000).
std::string positional_shortest(double v) {
  std::string sci = chars(v, std::chars_format::scientific);  // "-1.2345e+22"
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  int exponent = std::stoi(sci.substr(e + 1));
  // digits d0 d1 d2 ... mean d0.d1d2... x 10^exponent: an integer for every magnitude from 2^53.
  if (exponent < 0 || static_cast<size_t>(exponent) + 1 < digits.size())
    return chars(v, std::chars_format::fixed);
  std::string out = sci[0] == '-' ? "-" : "";
  out += digits;
  out.append(static_cast<size_t>(exponent + 1) - digits.size(), '0');
  return out;
}

}  // namespace

std::string display(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  // From 2^53 on every double is an integer and the shortest digits may stop before the units.
  if (std::fabs(v) >= 9007199254740992.0) return positional_shortest(v);
  return chars(v, std::chars_format::fixed);
}

std::string debug(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return compact_exponent(chars(v, std::chars_format::scientific));
  out = display(v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string fixed(double v, int decimals) {
  std::string out;
  if (non_finite(v, out)) return out;
  out.resize(330 + static_cast<size_t>(std::max(decimals, 0)));  // 309 digits, sign, point, decimals
  auto r = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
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
