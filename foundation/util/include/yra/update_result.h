// UpdateResultDescription: the text of an update result code, as the update
// events and traces show it. Codes of the updater have their own texts; any
// other code gets its standard text (yra::FormatResultCode).
// std::bad_alloc is the only failure; any thread.
#pragma once

#include <yra/result.h>
#include <yra/string.h>

yra::string16_t UpdateResultDescription(yra::result_t code);
