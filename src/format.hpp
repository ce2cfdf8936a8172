#pragma once
//! Number and name formatting used by messages and reprs.

#include <span>
#include <string>
#include <string_view>

namespace umbra {

//! Display form: shortest round-trip decimal, positional, never an exponent ("1", "0.00001").
std::string display(double v);

//! Debug form: like display, but integral values keep ".0" and magnitudes below 1e-4 or of at
//! least 1e16 use the shortest mantissa with an exponent ("1.0", "1e-5", "1e16").
std::string debug(double v);

//! Short scientific form: d.ddd and an exponent, rounded half to even ("7.958e-6", "1.000e0").
std::string short_sci(double v);

//! Fixed form with `decimals` digits after the point, correctly rounded ("10.383"); NaN and
//! infinities as "NaN", "inf", "-inf".
std::string fixed(double v, int decimals);

//! A name between double quotes with backslash escapes for quotes, backslashes and control
//! characters.
std::string quoted(std::string_view s);

//! "[" then the quoted names separated by ", " then "]".
std::string bracketed_list(std::span<const std::string> names);
std::string bracketed_list(std::span<const std::string_view> names);

}  // namespace umbra
