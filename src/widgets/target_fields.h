#pragma once
// How the target row and the target dialog show the fields of one OSC target object, including
// a record from an older file that lacks some of them or holds a value of another type.
// Thread contract: plain value code, any thread.

#include <QString>

#include "config/config.h"

namespace ritmora::target_fields {

// A text field: a string as it is, a number in decimal, anything else in its JSON form;
// `missing` when the key is absent (or the record is no object).
QString text(const Json& target, const char* key, const QString& missing);
// A flag: a boolean, or a number (non-zero is true); `missing` otherwise.
bool flag(const Json& target, const char* key, bool missing);
// The protocol text; "udp" when it is missing or no text, as the sender then sends over UDP.
QString protocol(const Json& target);
// A number for an entry that keeps its fraction: an integer as "20", another number as "20.0".
QString number(const Json& target, const char* key, double missing);

}  // namespace ritmora::target_fields
