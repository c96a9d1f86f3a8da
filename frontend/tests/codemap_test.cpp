#include "frontend/codemap.h"

#include <gtest/gtest.h>

namespace {

struct MapCase {
    mk_error code;
    mk_api_result core;
    mk_api_result protocol;
};

// Each row is one kit code and what the two maps make of it; together they reach every row of both
// tables, the module-dependent rows through more than one module.
const MapCase k_cases[] = {
    {0, MK_API_OK, MK_API_OK},
    {0x90110000, MK_API_OK, MK_API_OK},
    {0x90100001, MK_API_NOMEM, MK_API_NOMEM},
    {0x90170002, MK_API_KIT, MK_API_OK},  // not found: success for a lookup
    {0x90110002, MK_API_IO, MK_API_OK},
    {0x90080003, MK_API_IO, MK_API_CONNECT},  // short I/O in the network layer
    {0x90110003, MK_API_IO, MK_API_IO},
    {0x90020003, MK_API_IO, MK_API_BAD_ARG},
    {0x90110047, MK_API_IO, MK_API_IO},
    {0x9011004C, MK_API_IO, MK_API_IO},
    {0x90020047, MK_API_IO, MK_API_BAD_ARG},
    {0x90170403, MK_API_IO, MK_API_IO},
    {0x90080404, MK_API_IO, MK_API_IO},
    {0x90310005, MK_API_KIT, MK_API_KIT},  // already started
    {0x90080006, MK_API_KIT, MK_API_KIT},
    {0x90110048, MK_API_IO, MK_API_IO},  // kit file system, not found
    {0x90110049, MK_API_IO, MK_API_IO},
    {0x90030361, MK_API_KIT, MK_API_CONNECT},  // XML syntax
    {0x90080127, MK_API_KIT, MK_API_CONNECT},  // socket time-out
    {0x90090010, MK_API_KIT, MK_API_CONNECT},
    {0x90170129, MK_API_KIT, MK_API_BAD_DATA},
    {0x9017049B, MK_API_KIT, MK_API_BAD_DATA},
    {0x900304A0, MK_API_KIT, MK_API_BAD_DATA},
    {0x90170556, MK_API_KIT, MK_API_BAD_ARG},
    {0x90170557, MK_API_KIT, MK_API_BAD_ARG},
    {0x90020004, MK_API_KIT, MK_API_BAD_ARG},
    {0x9031000B, MK_API_KIT, MK_API_BAD_ARG},
    {0x90170013, MK_API_KIT, MK_API_CONNECT},
    {0xFFFFFFFF, MK_API_KIT, MK_API_BAD_ARG},
};

TEST(CodeMap, BothMapsFollowTheirTables) {
    for (const auto& c : k_cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.code);
        EXPECT_EQ(mk_api_map_core(c.code), c.core);
        EXPECT_EQ(mk_api_map_protocol(c.code), c.protocol);
    }
}

}  // namespace
