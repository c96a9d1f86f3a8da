// The installation settings: keys and service identities that the program must not carry as
// literals. One file of "name = value" lines; "#" starts a comment line; names and values are
// trimmed; binary values are written in hexadecimal.
//
// The file is the one given to mk_settings_load, else $SONORAK_SETTINGS, else settings.conf
// beside the running program. Getting a value before any load loads that default once. Values
// are secrets: nothing here prints or logs them, and error reports name the line, never its text.
//
// Codes (module 0x0D): 0x900D0002 no such name; 0x900D0003 the file cannot be read; 0x900D0004 a
// bad argument; 0x900D000A the caller's buffer is too small; 0x900D000B a malformed line (the load
// reports its number) or a value that is not what the getter asks for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/runtime/error.h"

// Loads a settings file, replacing what was loaded before. path may be null for the default
// places. On a malformed line *bad_line (when given) receives its number, counted from 1; it is 0
// otherwise. On failure nothing stays loaded.
mk_error mk_settings_load(const char* path, uint32_t* bad_line);

// Copies the text of a value with a terminator into out (capacity bytes); *length, when given,
// receives its length without the terminator. Names are case-sensitive.
mk_error mk_settings_get_text(const char* name, char* out, size_t capacity, size_t* length);

// Decodes a hexadecimal value into exactly `length` bytes: the value must be 2 x length hex
// digits and nothing else.
mk_error mk_settings_get_bytes(const char* name, uint8_t* out, size_t length);

// Forgets every loaded value (their memory is wiped first).
void mk_settings_clear();
