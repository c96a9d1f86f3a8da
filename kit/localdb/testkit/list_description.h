// A list description for the tests and fuzz targets of the list records: two languages, English
// (id 1) and Japanese (id 44, the default), and one default hierarchy with a description in each.
#pragma once

#include "kit/runtime/error.h"

namespace localdb_testkit {

// Parses the description and applies it to the list inventory, which must be started.
mk_error apply_list_description();

}  // namespace localdb_testkit
