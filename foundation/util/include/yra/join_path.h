// Joining two paths: a copy of the first with the second appended by the
// framework's path rule (a "/" between them unless the first is empty or
// already ends in "/"; an empty second leaves the first as it is).
//
// JoinPathUtf8 does the same on UTF-8 texts, through UTF-16 and back.
// Errors: std::bad_alloc; JoinPathUtf8 throws yra::CheckResultFailedException
// 0x80000046 for a text that is not UTF-8. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <yra/string.h>

yra::string16_t JoinPath(const yra::string16_t& first, const yra::string16_t& second);
std::string JoinPathUtf8(std::string_view first, std::string_view second);
