/*
 * Gives char and wchar_t strings one set of helpers, and lets the one-pointer constructor,
 * assignment and append take null. Text of the other character type is converted through STRCONV
 * on construction, so either kind of string can be built from the other. Positions and lengths
 * count units of T, not characters, and the int results use -1 for "not found".
 */
#pragma once
// The shared string class template: a std::basic_string with a few helpers
// and no data of its own, passed by value across the libraries.
#include "logging/StrConv.h"
#include "platform/text/Format.h"

#include <cstdarg>
#include <locale>
#include <string>
#include <type_traits>

namespace QVN {

template <typename T>
class basic_stringex : public std::basic_string<T> {
    // With T limited to these two, other_char is exactly the opposite type, and Convert needs no
    // third case.
    static_assert(std::is_same_v<T, wchar_t> || std::is_same_v<T, char>,
                  "basic_stringex holds wchar_t or char");
    using other_char = std::conditional_t<std::is_same_v<T, wchar_t>, char, wchar_t>;

public:
    using base_type = std::basic_string<T>;
    using size_type = typename base_type::size_type;

    basic_stringex() = default;
    basic_stringex(const basic_stringex&) = default;
    basic_stringex(basic_stringex&&) noexcept = default;
    basic_stringex(const base_type& s) : base_type(s) {}
    basic_stringex(base_type&& s) noexcept : base_type(std::move(s)) {}
    // Null gives the empty string; std::basic_string itself requires a non-null pointer here.
    basic_stringex(const T* p) : base_type(p ? p : Empty()) {}
    basic_stringex(const T* p, size_type n) : base_type(p, n) {}
    basic_stringex(size_type n, T ch) : base_type(n, ch) {}
    // The UTF-16 form of UTF-8 text, or the UTF-8 form of wide text.
    basic_stringex(const std::basic_string<other_char>& other) : base_type(Convert(other)) {}

    basic_stringex& operator=(const basic_stringex& s)
    {
        if (this != &s)
            base_type::assign(s);
        return *this;
    }
    basic_stringex& operator=(basic_stringex&&) noexcept = default;
    basic_stringex& operator=(const base_type& s)
    {
        base_type::assign(s);
        return *this;
    }
    // Null clears the text here, while in operator+= it leaves the text as it was.
    basic_stringex& operator=(const T* p)
    {
        if (p)
            base_type::assign(p);
        else
            base_type::clear();
        return *this;
    }
    basic_stringex& operator+=(const T* p)
    {
        if (p)
            base_type::append(p);
        return *this;
    }
    basic_stringex& operator+=(const base_type& s)
    {
        base_type::append(s);
        return *this;
    }
    basic_stringex& operator+=(T ch)
    {
        base_type::push_back(ch);
        return *this;
    }

    // printf-style formatting, cut to its first 999 units. Wide formats take
    // "%s" as a wide argument (see Platform::TranslateWideFormat).
    void Format(const T* format, ...)
    {
        va_list args;
        va_start(args, format);
        // Built aside and swapped in at the end, so an argument may point into this string's own
        // text, as in s.Format("%s!", s.c_str()).
        base_type text;
        Platform::VFormat(text, kFormatMax, format, args);
        va_end(args);
        base_type::swap(text);
    }

    // A negative count gives the empty string, and substr cuts a count beyond the end: Left(10) of
    // "abc" is "abc".
    basic_stringex Left(int n) const
    {
        if (n < 0)
            return basic_stringex();
        return basic_stringex(base_type::substr(0, static_cast<size_type>(n)));
    }

    basic_stringex Right(int n) const
    {
        if (n <= 0)
            return basic_stringex();
        const size_type len = base_type::size();
        // Tested before the subtraction, which is unsigned and would wrap for n above len. For
        // "log.txt" and 3, substr starts at 7 - 3 = 4 and gives "txt".
        if (static_cast<size_type>(n) >= len)
            return *this;
        return basic_stringex(base_type::substr(len - static_cast<size_type>(n)));
    }

    // The index of the last ch, or -1 when there is none: 3 for "a.b.c" and '.'.
    int ReverseFind(T ch) const
    {
        const size_type pos = base_type::find_last_of(ch);
        return pos == base_type::npos ? -1 : static_cast<int>(pos);
    }

    // 0 when equal ignoring case, else 1: this is no ordering.
    int CompareNoCase(const T* text) const
    {
        const base_type other(text ? text : Empty());
        // Different lengths settle the answer early and let the loop index both texts with one
        // bound.
        if (other.size() != base_type::size())
            return 1;
        // The global C++ locale decides the case mapping, one unit at a time.
        const auto& ct = std::use_facet<std::ctype<T>>(std::locale());
        for (size_type i = 0; i < other.size(); ++i) {
            if (ct.toupper((*this)[i]) != ct.toupper(other[i]))
                return 1;
        }
        return 0;
    }

    static constexpr size_type kFormatMax = 999;

private:
    // One zero unit, made from T() because the prefix of a literal would depend on T.
    static const T* Empty()
    {
        static const T empty[1] = {T()};
        return empty;
    }
    static base_type Convert(const std::basic_string<other_char>& other)
    {
        if constexpr (std::is_same_v<T, wchar_t>)
            return STRCONV::ToWide(other);
        else
            return STRCONV::ToUtf8(other);
    }
};

// Returns a basic_stringex, where the standard operator would give its base class and lose the
// helpers.
template <typename T>
basic_stringex<T> operator+(const basic_stringex<T>& a, const basic_stringex<T>& b)
{
    basic_stringex<T> r(a);
    r.append(b);
    return r;
}

// A null right operand adds nothing.
template <typename T>
basic_stringex<T> operator+(const basic_stringex<T>& a, const T* b)
{
    basic_stringex<T> r(a);
    if (b)
        r.append(b);
    return r;
}

using stringex = basic_stringex<char>;
using wstringex = basic_stringex<wchar_t>;

} // namespace QVN
