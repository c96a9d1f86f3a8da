/*
 * Parses a fixed XML list description and applies the resulting element tree to the list
 * inventory, returning the first error from either step.
 */
#include "kit/localdb/testkit/list_description.h"

#include "kit/localdb/inventory.h"
#include "kit/runtime/xml.h"

namespace localdb_testkit {

namespace {

constexpr const char* kDescription =
    "<D><LANGUAGES><LANGUAGE EXT_ID=\"eng\" ID=\"1\">English</LANGUAGE>"
    "<LANGUAGE EXT_ID=\"jpn\" ID=\"44\" DEFAULT=\"TRUE\">Japanese</LANGUAGE></LANGUAGES>"
    "<HIERARCHIES><HIERARCHY LIST_ID=\"jps\" DEFAULT=\"TRUE\"><LANGUAGE "
    "EXT_ID=\"eng\"><DESCRIPTION>e</DESCRIPTION>"
    "</LANGUAGE><LANGUAGE "
    "EXT_ID=\"jpn\"><DESCRIPTION>j</DESCRIPTION></LANGUAGE></HIERARCHY></HIERARCHIES></D>";

}  // namespace

mk_error apply_list_description() {
    mk_xml_elem* d = nullptr;
    mk_error e = mk_xml_elem_parse_text(kDescription, nullptr, &d);
    // Applying is skipped when parsing failed, so the caller gets the parse error.
    if (e == MK_OK) e = mk_list_inventory_apply_description(d);
    // The parsed tree is released on both paths once applying has finished with it.
    mk_xml_elem_free_ref(&d);
    return e;
}

}  // namespace localdb_testkit
