// Layout of the framework string, which crosses module boundaries inside
// records, and its named copy entries.
#include <cstddef>

#include <yra/string.h>

namespace yra {

namespace detail {
struct StringLayoutCheck {
  template <class S>
  static constexpr bool Check() {
    static_assert(sizeof(S) == 48);
    static_assert(offsetof(S, data_) == 0);
    static_assert(offsetof(S, size_) == 8);
    static_assert(offsetof(S, capacity_) == 16);
    static_assert(offsetof(S, allocator_) == 24);
    static_assert(offsetof(S, inline_) == 32);
    return true;
  }
};
static_assert(StringLayoutCheck::Check<string8_t>());
static_assert(StringLayoutCheck::Check<string16_t>());
}  // namespace detail

template class basic_string_t<char>;
template class basic_string_t<char16_t>;

string16_t CopyWideString(const string16_t& source) { return string16_t(source); }
string16_t CopyWideStringForward(const string16_t& source) { return CopyWideString(source); }
string8_t CopyNarrowString(const string8_t& source) { return string8_t(source); }

}  // namespace yra
