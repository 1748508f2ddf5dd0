// Reading the test switches of the stand-ins.
//
// Contract
// - A switch text holds "name=value" entries separated by ';'. Spaces and
//   tabs around entries, names and values are dropped; an entry without '='
//   is skipped. Names are not interpreted here: each stand-in keeps its own.
// - The number readers take the whole value or nothing: an empty value,
//   anything after the digits or a value out of range gives no number.
// - FromEnvironment reads the variable only; an unset variable reads as an
//   empty text, so every switch stays off.
// - Threading: pure (FromEnvironment reads the process environment).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace standin {

struct SwitchEntry {
  std::string_view name;
  std::string_view value;
};

// The text of the environment variable `variable`, empty when unset.
std::string_view FromEnvironment(const char* variable);

// The entries of a switch text, in order; views into `text`.
std::vector<SwitchEntry> SwitchEntries(std::string_view text);

// The items of a comma-separated list, trimmed; views into `list`.
std::vector<std::string_view> ListItems(std::string_view list);

// `s` without leading and trailing spaces and tabs.
std::string_view Trim(std::string_view s);

// Decimal numbers (a leading '-' is taken by SignedDecimal only).
std::optional<std::uint32_t> Decimal(std::string_view s);
std::optional<std::int32_t> SignedDecimal(std::string_view s);

// A hexadecimal number, "0x" or "0X" optional.
std::optional<std::uint32_t> Hex(std::string_view s);

// A result code: hexadecimal as above, any value.
std::optional<std::int32_t> ResultCode(std::string_view s);

// A failure code: a result code with the failure (top) bit set.
std::optional<std::int32_t> FailureCode(std::string_view s);

}  // namespace standin
