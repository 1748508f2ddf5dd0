// Layouts of the framework records that cross module boundaries (the string
// inside records, the service triple inside objects), and the string's named
// copy entries.
#include <cstddef>

#include <yra/interface_query.h>
#include <yra/string.h>
#include <yra/text.h>

namespace yra {

namespace detail {
// A template member makes the checks depend on S, so one list serves both string types; each
// assert names its own offset when it fails.
struct StringLayoutCheck {
  template <class S>
  static constexpr bool Check() {
    // Four 8-byte fields fill offsets 0 to 31, so inline_ at 32 has the last 16 bytes of the 48.
    static_assert(sizeof(S) == 48);
    static_assert(offsetof(S, data_) == 0);
    static_assert(offsetof(S, size_) == 8);
    static_assert(offsetof(S, capacity_) == 16);
    static_assert(offsetof(S, allocator_) == 24);
    static_assert(offsetof(S, inline_) == 32);
    return true;
  }
};
// Calling Check instantiates it; without these two uses the asserts inside the template would not
// be evaluated for either character type.
static_assert(StringLayoutCheck::Check<string8_t>());
static_assert(StringLayoutCheck::Check<string16_t>());
}  // namespace detail

static_assert(sizeof(string8_t::TempBuffer) == 24);
static_assert(sizeof(text::FormatSpec) == 24);
// Six fields at steps of 4 bytes, 0 to 20, fill the 24 bytes without padding.
static_assert(offsetof(text::FormatSpec, width) == 0);
static_assert(offsetof(text::FormatSpec, radix) == 4);
static_assert(offsetof(text::FormatSpec, precision) == 8);
static_assert(offsetof(text::FormatSpec, adjust) == 12);
static_assert(offsetof(text::FormatSpec, fill) == 16);
static_assert(offsetof(text::FormatSpec, showbase) == 20);
static_assert(sizeof(LocatorServices) == 24);
static_assert(offsetof(LocatorServices, allocator) == 0);
static_assert(offsetof(LocatorServices, tracer) == 8);
static_assert(offsetof(LocatorServices, locator) == 16);

// Explicit instantiation emits the class's members in this object file, for both character types.
template class basic_string_t<char>;
template class basic_string_t<char16_t>;

string16_t CopyWideString(const string16_t& source) { return string16_t(source); }
string16_t CopyWideStringForward(const string16_t& source) { return CopyWideString(source); }
string8_t CopyNarrowString(const string8_t& source) { return string8_t(source); }

}  // namespace yra
